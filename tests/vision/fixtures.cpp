#include "fixtures.hpp"

#include "bytes.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include "test_paths.h"
#include "vision_test_paths.h"

namespace vision_tests {


stdfs::path ort_library() {
  for (const char* candidate : {VISION_ORT_LIB_BUILD, VISION_ORT_LIB_TREE})
    if (stdfs::exists(candidate)) return candidate;
  ADD_FAILURE() << "ONNX Runtime library missing; run scripts/install-deps.sh (looked at " << VISION_ORT_LIB_BUILD
                << " and " << VISION_ORT_LIB_TREE << ")";
  return VISION_ORT_LIB_BUILD;
}

const stdfs::path& fixtures() {
  static const stdfs::path dir = [] {
    stdfs::path out = VISION_FIXTURES_DIR;
    stdfs::create_directories(out);
    auto script = util::fs::read_file_limited(VISION_FIXTURE_SCRIPT, 1 << 20);
    const std::string stamp_text = util::sha256_hex(script ? *script : "") + " " + ort_library().string();
    int lock = ::open((out / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ::flock(lock, LOCK_EX);
    auto stamp = util::fs::read_file_limited(out / ".stamp", 4096);
    if (!stamp || *stamp != stamp_text) {
      stdfs::remove(out / ".stamp");
      int code = testing_support::run_child({MAVRIKON_PYTHON, VISION_FIXTURE_SCRIPT, "all", out.string(), ort_library().string()});
      if (code == 0) (void)util::fs::write_file_atomic(out / ".stamp", stamp_text);
      else ADD_FAILURE() << "make_fixtures.py failed with " << code;
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return out;
  }();
  return dir;
}

stdfs::path model(const std::string& name) { return fixtures() / name; }

stdfs::path slow_model(const stdfs::path& folder, long steps) {
  int code = testing_support::run_child({MAVRIKON_PYTHON, VISION_FIXTURE_SCRIPT, "slow", folder.string(), ort_library().string(),
                  std::to_string(steps)});
  EXPECT_EQ(code, 0) << "make_fixtures.py slow failed";
  return folder / "slow";
}

void copy_model(const stdfs::path& from, const stdfs::path& to) {
  stdfs::create_directories(to);
  for (const auto& entry : stdfs::directory_iterator(from)) {
    const auto name = entry.path().filename();
    if (entry.is_symlink()) stdfs::create_symlink(stdfs::read_symlink(entry.path()), to / name);
    else stdfs::copy_file(entry.path(), to / name, stdfs::copy_options::overwrite_existing);
  }
}

std::vector<vision::Ordered> Fallbacks::take() {
  std::lock_guard l(m);
  return std::exchange(objects, {});
}

Fallbacks& fallbacks() {
  static Fallbacks* f = [] {
    auto* f = new Fallbacks;
    vision::on_fallback([f](vision::Ordered o) {
      std::lock_guard l(f->m);
      f->objects.push_back(std::move(o));
    });
    return f;
  }();
  return *f;
}

}  // namespace vision_tests
