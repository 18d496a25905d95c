#pragma once
// A second, plain SQLite connection to a test database: lays out old schemas, plants rows
// with chosen timestamps and reads back what the store wrote.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace storage_test {

class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path);
  ~RawDb();
  RawDb(const RawDb&) = delete;
  // Runs SQL text; fails the test on error.
  void exec(const std::string& sql);
  // Runs SQL text, answering SQLite's error text or "" on success.
  std::string try_exec(const std::string& sql);
  // Every row of a query, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql);
  // The first column of the first row.
  std::string scalar(const std::string& sql);
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// The claim stamp of now plus an offset, "%Y-%m-%dT%H:%M:%S.mmmZ".
std::string stamp_from_now(std::chrono::milliseconds offset);
// SQL text literal.
std::string quoted(const std::string& text);
// The bytes of a file.
std::string file_bytes(const std::filesystem::path& path);
// Permission bits of a path.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace storage_test
