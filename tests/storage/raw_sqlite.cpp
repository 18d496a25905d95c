/*
 * Runs SQL on a connection of its own, so that tests can plant and inspect data without going
 * through the store. SQL errors become test failures, except in try_exec, which hands the text
 * back for tests that expect a refusal.
 */
#include "raw_sqlite.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "util/time.hpp"

namespace storage_test {

RawDb::RawDb(const std::filesystem::path& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    ADD_FAILURE() << "raw open failed: " << sqlite3_errmsg(db_);
  // Waits up to two seconds for a lock held by another connection instead of failing at once.
  sqlite3_busy_timeout(db_, 2000);
}

RawDb::~RawDb() { sqlite3_close_v2(db_); }

std::string RawDb::try_exec(const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return "";
  // The message belongs to SQLite, so it is copied before being freed.
  std::string err = msg ? msg : "error";
  sqlite3_free(msg);
  return err;
}

void RawDb::exec(const std::string& sql) {
  auto err = try_exec(sql);
  EXPECT_EQ(err, "") << sql;
}

std::vector<std::vector<std::string>> RawDb::rows(const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    return out;
  }
  while (sqlite3_step(s) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      // The pointer is valid only until the next step, hence the copy into row.
      auto p = sqlite3_column_text(s, i);
      row.push_back(p ? reinterpret_cast<const char*>(p) : "NULL");
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(s);
  return out;
}

std::string RawDb::scalar(const std::string& sql) {
  auto r = rows(sql);
  // No row gives "", while a NULL value gives "NULL".
  return r.empty() || r[0].empty() ? "" : r[0][0];
}

std::string stamp_from_now(std::chrono::milliseconds offset) {
  return util::time::claim_stamp(util::time::Clock::now() + offset);
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Doubles inner quotes: it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  // A missing path gives 0, which matches no mode the tests expect.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace storage_test
