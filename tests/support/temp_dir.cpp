#include "temp_dir.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <vector>

namespace testing_support {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "mavrikon-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

struct AtExit {
  std::mutex lock;
  std::vector<std::filesystem::path> dirs;
  pid_t owner = 0;
};

AtExit& at_exit() {
  static AtExit* a = new AtExit;  // outlives every static destructor that might still use a folder
  return *a;
}

}  // namespace

void remove_at_exit(const std::filesystem::path& dir) {
  AtExit& a = at_exit();
  std::lock_guard guard(a.lock);
  if (a.owner == 0) {
    a.owner = ::getpid();
    std::atexit([] {
      AtExit& a = at_exit();
      std::lock_guard guard(a.lock);
      if (::getpid() != a.owner) return;  // a forked child's exit: the folders are its parent's
      for (const auto& d : a.dirs) {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
      }
    });
  }
  a.dirs.push_back(dir);
}

}  // namespace testing_support
