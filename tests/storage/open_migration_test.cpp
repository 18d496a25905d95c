// Opening the store: file modes, refusal of files it must not touch, and the reward
// migration with its backup copy.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>

#include "db.hpp"
#include "log_capture.hpp"
#include "raw_sqlite.hpp"
#include "temp_dir.hpp"
#include "storage_test_paths.h"

// The tests here plant a database file in a temporary folder, usually through a plain RawDb
// connection, open it with db::Database::open and read the result back past the store. Planted
// connections are scoped or temporary so that they close before the store opens the file, except
// where a held lock is the point. A separate process does the open when a file-size limit is
// needed, as such a limit would bind the test process too. The last test calls the timestamp and
// reward functions directly, without a database.
extern char** environ;

namespace fs = std::filesystem;
using storage_test::file_bytes;
using storage_test::mode_of;
using storage_test::quoted;
using storage_test::RawDb;
using testing_support::TempDir;

namespace {

// Looks for the marker anywhere in the name, so a half-made copy with another ending counts too.
// Only the given folder is searched, not those below it, and the order is unspecified, so callers
// use the count or a sole entry.
std::vector<fs::path> backup_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".before-gem-rewards-") != std::string::npos) out.push_back(e.path());
  return out;
}

// The claims table as it was before gem amounts existed.
void make_legacy(const fs::path& path, const std::vector<std::string>& rows) {
  RawDb raw(path);
  raw.exec(
      "CREATE TABLE claims (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL, automation_name TEXT NOT "
      "NULL, gem_type TEXT NOT NULL, template TEXT, x INTEGER, y INTEGER, confidence REAL, dry_run INTEGER NOT NULL "
      "DEFAULT 0)");
  // Each row is the raw text inside VALUES, in the order of the column list; x, y and confidence
  // stay NULL. Ids start at 1 and follow the list, which lets a test name a row by its position,
  // such as claim 6 for the sixth.
  for (const auto& r : rows)
    raw.exec("INSERT INTO claims (timestamp, automation_name, gem_type, template, dry_run) VALUES (" + r + ")");
}

// Answers the amounts as text in id order, so they line up with the order of insertion and a NULL
// would show up as "NULL" instead of passing for 0.
std::vector<std::string> amounts(const fs::path& path) {
  RawDb raw(path);
  std::vector<std::string> out;
  for (const auto& r : raw.rows("SELECT gem_amount FROM claims ORDER BY id")) out.push_back(r[0]);
  return out;
}

// Must return void, because ASSERT_EQ leaves the function with a plain return. A failure there
// ends only this helper; the calling test goes on.
void expect_current_constraints(const fs::path& path) {
  RawDb raw(path);
  auto info = raw.rows("SELECT \"notnull\" FROM pragma_table_info('claims') WHERE name = 'gem_amount'");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0][0], "1");
  // try_exec answers "" on success, so a non-empty text means the negative amount was refused and
  // no row was added.
  EXPECT_NE(raw.try_exec("INSERT INTO claims (automation_name, gem_type, gem_amount) VALUES ('a', 'b', -1)"), "");
  auto indexes = raw.rows("SELECT name FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'claims' ORDER BY name");
  std::vector<std::string> names;
  for (const auto& r : indexes) names.push_back(r[0]);
  EXPECT_NE(std::find(names.begin(), names.end(), "idx_claims_automation"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "idx_claims_timestamp"), names.end());
}

// Runs the writer helper's "open" mode with a file-size limit; answers its exit code.
int open_with_size_limit(const fs::path& path, std::size_t limit, std::string& output) {
  // Answers -1 when the pipe or the spawn fails and when the helper dies from a signal, which
  // keeps those apart from a real exit code.
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  // argv points into these strings, so they have to stay alive and unchanged until posix_spawn
  // returns.
  std::string exe = STORAGE_WRITER, db = path.string(), lim = std::to_string(limit);
  char* argv[] = {exe.data(), const_cast<char*>("open"), db.data(), lim.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop its own write end, or the read loop below would never see the end of
  // the stream, even after the helper is gone.
  close(out[1]);
  if (rc != 0) return -1;
  // The pipe is drained before waitpid: a helper blocked on a full pipe would not exit, and both
  // sides would wait for each other.
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(Open, CreatesPrivateFolderAndFiles) {
  TempDir tmp;
  // With this mask, default creation modes would give 0755 folders and 0644 files, so the 0700 and
  // 0600 below show that the store narrows them itself. The mask is process-wide and is put back
  // before the first assertion that can leave the test.
  auto old = umask(022);
  auto path = tmp / "data/more/quarnix.db";
  testing_support::LogCapture logs;
  auto db = db::Database::open(path);
  umask(old);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(mode_of(tmp / "data"), 0700u);
  EXPECT_EQ(mode_of(tmp / "data/more"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  ASSERT_TRUE((*db)->set_setting("k", 1));  // forces the WAL and shared-memory files
  // Checked while db is still open, since the last connection to close normally deletes both
  // files.
  EXPECT_EQ(mode_of(path.string() + "-wal"), 0600u);
  EXPECT_EQ(mode_of(path.string() + "-shm"), 0600u);
  EXPECT_TRUE(backup_copies(path.parent_path()).empty());
  EXPECT_TRUE(logs.contains("Database opened: " + path.string()));
  RawDb raw(path);
  // WAL mode is recorded in the database file, so a second connection sees it without setting it.
  EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_schema WHERE name IN ('claims', 'settings', 'health_days')"), "3");
  expect_current_constraints(path);
}

TEST(Open, NameIsAFileNameNotAUri) {
  TempDir tmp;
  auto cwd = fs::current_path();
  // The name is relative, so the file lands in the temporary folder. Read as a URI it would mean a
  // read-only odd.db; the literal file name and the successful write below rule that out. The
  // write comes after the working folder is restored, so the open store must not depend on it.
  fs::current_path(tmp.path());
  auto db = db::Database::open("file:odd.db?mode=ro");
  fs::current_path(cwd);
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(fs::exists(tmp / "file:odd.db?mode=ro"));
  EXPECT_TRUE((*db)->path().is_absolute());
  EXPECT_TRUE((*db)->set_setting("k", true));
}

// Files that must be refused with a clear error and left byte for byte as they were.
TEST(Open, RefusesBadFilesUnchanged) {
  // make lays out the file and error_part is a piece of the expected message. The name is more
  // than a label: "locked" also makes the loop below take a lock.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error_part;
  };
  // 200 rows of 500 random bytes give about 100 kB over many pages. Cutting that in half keeps a
  // valid header but loses pages, which SQLite reports as malformed and not as a file of another
  // kind.
  auto full_db = [](const fs::path& p) {
    RawDb raw(p);
    raw.exec("CREATE TABLE filler (v BLOB)");
    raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
             "INSERT INTO filler SELECT randomblob(500) FROM n");
  };
  std::vector<Case> cases = {
      {"text file",
       [](const fs::path& p) { std::ofstream(p) << std::string(5000, 'x') << "not a database at all\n"; },
       "file is not a database"},
      {"truncated",
       [&](const fs::path& p) {
         full_db(p);
         fs::resize_file(p, fs::file_size(p) / 2);
       },
       "malformed"},
      {"locked", [&](const fs::path& p) { full_db(p); }, "database is locked"},
  };
  // The next schema, and the largest number the header holds.
  for (std::int64_t version : {std::int64_t{db::SCHEMA_VERSION} + 1, std::int64_t{7}, std::int64_t{2147483647}}) {
    // version is captured by value because the lambda runs in the later loop, when this loop
    // variable no longer exists.
    cases.push_back({"newer schema " + std::to_string(version),
                     [&, version](const fs::path& p) {
                       full_db(p);
                       RawDb(p).exec("PRAGMA user_version = " + std::to_string(version));
                     },
                     fmt::format("newer version of Mavrikon (schema {}, this version knows {})", version,
                                 db::SCHEMA_VERSION)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto path = tmp / "quarnix.db";
    c.make(path);
    // Declared outside the if so that the connection, and with it the exclusive lock, lives until
    // the open has been tried.
    std::optional<RawDb> holder;
    if (c.name == "locked") {
      holder.emplace(path);
      holder->exec("BEGIN EXCLUSIVE");
    }
    auto before = file_bytes(path);
    // The short timeout bounds the wait in the locked case to about 200 ms.
    auto db = db::Database::open(path, std::chrono::milliseconds(200));
    ASSERT_FALSE(db);
    EXPECT_NE(db.error().find(c.error_part), std::string::npos) << db.error();
    EXPECT_EQ(file_bytes(path), before);
    EXPECT_FALSE(fs::exists(path.string() + "-wal"));
  }
}

TEST(Migration, LegacyTableGainsAmountsConstraintsAndOneCopy) {
  TempDir tmp;
  auto path = tmp / "quarnix.db";
  make_legacy(path, {
                        "'2026-08-25T23:59:59.999Z', 'static_gem', 'gem', 'Claim Gems Home', 0",
                        "'2026-08-26T00:00:00.000Z', 'static_gem', 'gem', NULL, 0",
                        "'2026-08-26T00:00:00.000Z', 'moving_gem', 'gem', NULL, 0",
                        "'2026-09-26T00:00:00.000Z', 'static_gem', 'gem', NULL, 1",
                        "'2026-09-26T00:00:00.000Z', 'claim_daily_gems', 'gem', NULL, 0",
                        "'yesterday', 'static_gem', 'gem', NULL, 0",
                        "'whenever', 'claim_guild_rewards', 'chest', NULL, 0",
                    });
  testing_support::LogCapture logs;
  auto db = db::Database::open(path);
  ASSERT_TRUE(db) << db.error();
  // Static claims earn 5 before 2026-08-26T00:00Z and 6 from that instant on, so rows 1 and 2
  // differ by one millisecond. Row 3 gets the fixed 2, row 4 is a dry run and gets 0, and row 5
  // has a name that earns nothing. Row 6 needs a date it cannot supply and falls back to 5.
  EXPECT_EQ(amounts(path), (std::vector<std::string>{"5", "6", "2", "0", "0", "5", "0"}));
  expect_current_constraints(path);
  EXPECT_TRUE(logs.contains("Claim 6 skipped by the reward migration (Invalid claim timestamp: yesterday); keeping "
                            "legacy amount"));
  // Row 7 has an unreadable timestamp as well, but its amount is 0 at any date, so it is neither
  // reported nor counted as skipped.
  EXPECT_FALSE(logs.contains("Claim 7 skipped"));
  EXPECT_TRUE(logs.contains("Reward migration skipped 1 claim(s) with unparseable timestamps"));
  EXPECT_TRUE(logs.contains("Claims table rebuilt with the current schema constraints"));

  auto copies = backup_copies(tmp.path());
  ASSERT_EQ(copies.size(), 1u);
  auto name = copies[0].filename().string();
  EXPECT_TRUE(name.starts_with("quarnix.before-gem-rewards-")) << name;
  // The stamp varies with each run, so only its length is compared with a sample of the same
  // shape.
  EXPECT_EQ(name.size(), std::string("quarnix.before-gem-rewards-20260102T030405.123456789Z.db").size()) << name;
  EXPECT_EQ(mode_of(copies[0]), 0600u);
  EXPECT_TRUE(logs.contains("Claim reward migration backup: " + copies[0].string()));
  RawDb old(copies[0]);  // the copy holds the content from before the migration
  EXPECT_EQ(old.scalar("SELECT count(*) FROM pragma_table_info('claims') WHERE name = 'gem_amount'"), "0");
  EXPECT_EQ(old.scalar("SELECT count(*) FROM claims"), "7");

  // New claims continue the id sequence.
  auto claim = (*db)->record_claim({{"automation", "static_gem"}});
  // The rebuild replaces the table, so the id counter has to be carried over: seven old rows make
  // the next id 8.
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->id, 8);
}

// SQLite reads the word now as the current time, which no index may depend on: such a
// stored timestamp must neither fail the open nor the rebuild, and counts as SQLite reads it.
TEST(Migration, TimestampNowOpensAndCounts) {
  TempDir tmp;
  auto path = tmp / "quarnix.db";
  make_legacy(path, {"'now', 'claim_guild_rewards', 'chest', NULL, 0"});
  auto legacy = db::Database::open(path);
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_EQ(amounts(path), (std::vector<std::string>{"0"}));

  TempDir fresh;
  // This first open only creates the current schema; its result is dropped at once. The row is
  // then planted directly, and the second open has to cope with it.
  ASSERT_TRUE(db::Database::open(fresh / "quarnix.db"));
  RawDb(fresh / "quarnix.db").exec("INSERT INTO claims (timestamp, automation_name, gem_type, gem_amount) VALUES "
                                   "('now', 'static_gem', 'gem', 6)");
  auto db = db::Database::open(fresh / "quarnix.db");
  ASSERT_TRUE(db) << db.error();
  auto stats = (*db)->get_stats();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ((*stats)["total_claims"], 1);
  EXPECT_EQ((*stats)["last_24h"], 1);
  EXPECT_TRUE((*db)->record_claim({{"automation", "static_gem"}}));
}

TEST(Migration, NullableColumnIsFilledAndRebuilt) {
  TempDir tmp;
  auto path = tmp / "quarnix.db";
  {
    RawDb raw(path);
    raw.exec("CREATE TABLE claims (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL, automation_name "
             "TEXT NOT NULL, gem_type TEXT NOT NULL, template TEXT, x INTEGER, y INTEGER, confidence REAL, dry_run "
             "INTEGER NOT NULL DEFAULT 0, gem_amount INTEGER)");
    raw.exec("INSERT INTO claims (timestamp, automation_name, gem_type, gem_amount) VALUES "
             "('2026-01-01T00:00:00Z', 'claim_daily_gems', 'gem', NULL), ('2026-01-01T00:00:00Z', 'moving_gem', "
             "'gem', -3), ('2026-01-01T00:00:00Z', 'moving_gem', 'gem', 2)");
  }
  auto db = db::Database::open(path);
  ASSERT_TRUE(db) << db.error();
  // NULL on claim_daily_gems becomes 0, and the invalid -3 also becomes 0, not the usual 2 for
  // moving_gem. The valid 2 is kept.
  EXPECT_EQ(amounts(path), (std::vector<std::string>{"0", "0", "2"}));
  expect_current_constraints(path);
  EXPECT_EQ(backup_copies(tmp.path()).size(), 1u);
}

TEST(Migration, StaticFiveBecomesSixOnceOnlyForTheTwoTemplates) {
  TempDir tmp;
  auto path = tmp / "quarnix.db";
  ASSERT_TRUE(db::Database::open(path));
  {
    RawDb raw(path);
    raw.exec("INSERT INTO claims (timestamp, automation_name, gem_type, template, dry_run, gem_amount) VALUES "
             "('2026-09-01T00:00:00Z', 'static_gem', 'gem', 'Claim Gems Home', 0, 5), "
             "('2026-09-01T00:00:00Z', 'static_gem', 'gem', 'Claim Gems', 0, 5), "
             "('2026-09-01T00:00:00Z', 'static_gem', 'gem', 'Static Gem Claim Button', 1, 5), "
             "('2026-08-01T00:00:00Z', 'static_gem', 'gem', 'Static Gem Claim Button', 0, 5)");
  }
  ASSERT_TRUE(db::Database::open(path));
  // Only row 1 meets every condition. Row 2 has another template, row 3 is a dry run and row 4 is
  // from before the change on 26 August.
  EXPECT_EQ(amounts(path), (std::vector<std::string>{"6", "5", "5", "5"}));
  EXPECT_EQ(backup_copies(tmp.path()).size(), 1u);
  // By now no row is left to correct, so another open must not make a second copy.
  ASSERT_TRUE(db::Database::open(path));
  EXPECT_EQ(backup_copies(tmp.path()).size(), 1u);
}

TEST(Migration, FailedBackupCopyFailsTheOpenAndChangesNothing) {
  TempDir tmp;
  auto path = tmp / "quarnix.db";
  ASSERT_TRUE(db::Database::open(path));
  {
    RawDb raw(path);
    raw.exec("CREATE TABLE filler (v BLOB)");
    raw.exec("INSERT INTO filler VALUES (randomblob(400000))");
    raw.exec("INSERT INTO claims (timestamp, automation_name, gem_type, template, dry_run, gem_amount) VALUES "
             "('2026-09-01T00:00:00Z', 'static_gem', 'gem', 'Claim Gems Home', 0, 5)");
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // Writes past 200 kB fail: the database itself is already larger, its copy cannot be.
  std::string output;
  // Exit code 1 means the helper met the failure and ended by itself; death by a signal would have
  // come back as -1.
  EXPECT_EQ(open_with_size_limit(path, 200000, output), 1) << output;
  EXPECT_TRUE(output.starts_with("error: ")) << output;
  EXPECT_EQ(amounts(path), (std::vector<std::string>{"5"}));
  EXPECT_TRUE(backup_copies(tmp.path()).empty());

  // Without the limit the same file migrates normally, so the failed attempt left nothing that
  // blocks a retry.
  ASSERT_TRUE(db::Database::open(path));
  EXPECT_EQ(amounts(path), (std::vector<std::string>{"6"}));
  EXPECT_EQ(backup_copies(tmp.path()).size(), 1u);
}

TEST(Rewards, TimestampsAndAmounts) {
  struct Ts {
    std::string text;
    std::string utc;  // "" when refused
  };
  // An offset is converted to UTC, and a text without a zone is read as UTC. Digits past
  // microseconds are cut, not rounded: .123456789 gives .123456. Seconds are required, a dot needs
  // digits after it, and the day must exist in its month.
  for (const auto& c : std::vector<Ts>{
           {"2026-08-26T02:00:00+02:00", "2026-08-26T00:00:00.000000Z"},
           {"2026-08-25 23:59:59", "2026-08-25T23:59:59.000000Z"},
           {"2026-08-25 23:59:59.25", "2026-08-25T23:59:59.250000Z"},
           {"2026-08-25T23:59:59.123456789", "2026-08-25T23:59:59.123456Z"},
           {"2026-08-25T23:59:59Z", "2026-08-25T23:59:59.000000Z"},
           {"2026-02-30T00:00:00Z", ""},
           {"2026-08-25T23:59", ""},
           {"2026-08-25 23:59:59.", ""},
           {"yesterday", ""},
           {"", ""},
       }) {
    auto t = db::parse_claim_timestamp(c.text);
    if (c.utc.empty()) {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error(), "Invalid claim timestamp: " + c.text);
    } else {
      ASSERT_TRUE(t) << c.text;
      EXPECT_EQ(util::time::format_rfc3339(*t, 6), c.utc);
    }
  }

  // 02:00 at +02:00 is exactly midnight UTC, the first instant worth 6. A dry run is 0 even with a
  // bad timestamp, names are case-sensitive, and moving_gem needs no readable date.
  EXPECT_EQ(db::historical_reward("static_gem", "2026-08-26T02:00:00+02:00", false).value(), 6);
  EXPECT_EQ(db::historical_reward("static_gem", "2026-08-25 23:59:59", false).value(), 5);
  EXPECT_EQ(db::historical_reward("static_gem", "bad", true).value(), 0);
  EXPECT_FALSE(db::historical_reward("static_gem", "bad", false));
  EXPECT_EQ(db::historical_reward("Static_gem", "2026-09-01T00:00:00Z", false).value(), 0);
  EXPECT_EQ(db::historical_reward("moving_gem", "bad", false).value(), 2);

  const std::string ts = "2026-09-01T00:00:00Z";
  // The JSON type decides, so 3.0 is refused although it is whole. The last value is one above the
  // largest signed 64-bit number, which is itself accepted below.
  for (const char* bad : {"-1", "2.5", "3.0", "\"3\"", "true", "[]", "{}", "9223372036854775808"}) {
    auto r = db::imported_reward({{"gem_amount", db::Json::parse(bad)}}, "moving_gem", ts, false);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "gem_amount must be a non-negative integer");
  }
  // A dry run overrides the given amount, and null counts as no amount, so the historical one is
  // used. A given amount is kept even for an unknown name, apart from the static 5 that becomes 6
  // for the matching template, as in the migration.
  EXPECT_EQ(db::imported_reward({{"gem_amount", 7}}, "moving_gem", ts, true).value(), 0);
  EXPECT_EQ(db::imported_reward({{"gem_amount", nullptr}}, "moving_gem", ts, false).value(), 2);
  EXPECT_EQ(db::imported_reward({{"gem_amount", 9223372036854775807LL}}, "x", ts, false).value(),
            9223372036854775807LL);
  EXPECT_EQ(db::imported_reward({{"gem_amount", 5}, {"template", "Claim Gems Home"}}, "static_gem", ts, false).value(),
            6);
  EXPECT_EQ(db::imported_reward({{"gem_amount", 5}, {"template", "Claim Gems"}}, "static_gem", ts, false).value(), 5);
}
