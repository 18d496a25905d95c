/*
 * Produces the save files the tests read, by running a Python writer once, and hands out their
 * bytes. realistic_save and cases both go through saves_dir, so the first call in a process may
 * run the writer, and a failure there surfaces as an exception.
 */
#include "saves.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "bytes.hpp"
#include "util/crypto.hpp"
#include "build_trees.h"
#include "test_paths.h"

namespace game_profile_tests {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const fs::path& saves_dir() {
  static const fs::path dir = [] {
    fs::path writer = fs::path(MAVRIKON_TESTS_DIR) / "game_profile" / "nrbf_writer.py";
    // Keyed by the writer's own text, so a changed writer makes fresh files.
    fs::path base = fs::path(MAVRIKON_BUILD_TREE) / "game-profile-saves";
    fs::create_directories(base);
    fs::path out = base / util::sha256_hex(read_file(writer)).substr(0, 16);
    // Other processes block here until the holder closes the descriptor; they then find cases.json
    // and skip the writing.
    int lock = ::open((base / "lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock the save folder");
    if (!fs::exists(out / "cases.json")) {
      // The files are written beside the target and renamed into place, so a writer that stops
      // halfway leaves nothing that passes the cases.json check.
      fs::path tmp = base / ("tmp-" + std::to_string(::getpid()));
      fs::remove_all(tmp);
      int rc = testing_support::run_child({MAVRIKON_PYTHON, writer.string(), tmp.string()});
      if (rc != 0) throw std::runtime_error("the save writer failed");
      fs::remove_all(out);
      fs::rename(tmp, out);
    }
    ::close(lock);
    return out;
  }();
  return dir;
}

std::string realistic_save() { return read_file(saves_dir() / "realistic.dat"); }

nlohmann::json cases() { return nlohmann::json::parse(read_file(saves_dir() / "cases.json")); }

std::string gzip_of(const std::string& stream) { return testing_support::gzip(stream); }

}  // namespace game_profile_tests
