// An orderly stop leaves the database whole in its own file: a copy of that file alone (as a
// backup tool or a move to another machine takes it) holds everything written before the stop,
// and the write-ahead log beside it holds nothing more.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "../detector/environment.hpp"
#include "app.hpp"
#include "program_run.hpp"
#include "temp_dir.hpp"

namespace {

using testing_support::ProgramRun;
namespace fs = std::filesystem;

std::string value_in_file_alone(const fs::path& file, const std::string& key) {
  sqlite3* c = nullptr;
  std::string out = "<absent>";
  if (sqlite3_open_v2(file.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(c, "SELECT value_json FROM settings WHERE key = ?1", -1, &q, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(q, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(q) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
    } else {
      out = sqlite3_errmsg(c);
    }
    sqlite3_finalize(q);
  }
  sqlite3_close(c);
  return out;
}

TEST(OrderlyStop, TheDatabaseFileAloneHoldsEverything) {
  detector_fixtures::TemplateEnvironment templates;
  testing_support::SimPhone phone{ProgramRun::scenario()};
  ProgramRun run(phone, templates.config());
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(run.db().set_setting("faults.note." + std::to_string(i), i));
  ASSERT_TRUE(run.db().record_claim(util::json::Json{{"automation", "static_gem"}, {"gem_amount", 6}, {"dry_run", false}}));
  run.shut_down();

  const fs::path file = run.dir() / "data" / std::string(app::DATABASE_FILE);
  const fs::path wal = file.string() + "-wal";
  std::error_code ec;
  EXPECT_EQ(fs::exists(wal, ec) ? fs::file_size(wal, ec) : 0, 0u) << "the write-ahead log still holds pages";
  testing_support::TempDir elsewhere;
  const fs::path copy = elsewhere / "copy.db";
  fs::copy_file(file, copy);
  EXPECT_EQ(value_in_file_alone(copy, "faults.note.199"), "199");
}

}  // namespace
