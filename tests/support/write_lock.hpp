#pragma once
// A second connection to a database file that holds its write lock (BEGIN EXCLUSIVE) while it
// lives: the code under test meets a database another process is writing.
#include <sqlite3.h>

#include <filesystem>

namespace testing_support {

class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& file) {
    sqlite3_open(file.c_str(), &c_);
    sqlite3_exec(c_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  }
  ~WriteLock() {
    sqlite3_exec(c_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(c_);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  sqlite3* c_ = nullptr;
};

}  // namespace testing_support
