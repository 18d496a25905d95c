#pragma once
// A fresh folder under the system's temporary directory, removed with the object.
#include <filesystem>
#include <string>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Removes `dir` when this process exits (a process forked from it leaves it alone): the folder
// of a fixture made once per test process and never destroyed, which would otherwise stay
// behind after every test program's run.
void remove_at_exit(const std::filesystem::path& dir);

}  // namespace testing_support
