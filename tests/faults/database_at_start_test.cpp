// The database at start: held by another process, or damaged on disk. The start fails with a
// message that names the file and says what to do, the file is left exactly as it was (never
// a new empty database over it), and once the other process lets go, or from a backup, the
// records are all there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app.hpp"
#include "db.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Json = util::json::Json;

std::string bytes_of(const fs::path& file) {
  std::ifstream f(file, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// How often `part` appears in `text`: the start message names the file once, with its own
// advice, not the advice a running program gives as well.
std::size_t times(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

struct Stored {
  testing_support::TempDir dir;
  fs::path file = dir / std::string(app::DATABASE_FILE);
  std::int64_t claim = 0;
  Stored() {
    auto db = db::Database::open(file);
    if (!db) throw std::runtime_error(db.error());
    (void)(*db)->set_setting("automation.claim_daily_gems.enabled", true);
    auto c = (*db)->record_claim(Json{{"automation", "static_gem"}, {"gem_amount", 6}, {"dry_run", false}});
    if (!c) throw std::runtime_error(c.error());
    claim = c->id;
    (void)(*db)->checkpoint();
  }
  void expect_all_there(db::Database& db) const {
    EXPECT_EQ(*db.get_setting("automation.claim_daily_gems.enabled"), Json(true));
    auto claims = db.get_claims(10, 0);
    ASSERT_TRUE(claims) << claims.error();
    ASSERT_EQ(claims->size(), 1u);
    EXPECT_EQ((*claims)[0].id, claim);
  }
};

TEST(DatabaseAtStart, HeldByAnotherProcess) {
  Stored stored;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t holder = fork();
  if (holder == 0) {
    sqlite3* c = nullptr;
    if (sqlite3_open(stored.file.c_str(), &c) != SQLITE_OK || sqlite3_exec(c, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
      _exit(2);
    (void)!write(ready[1], "x", 1);
    for (;;) pause();
  }
  char x = 0;
  ASSERT_EQ(read(ready[0], &x, 1), 1);
  const std::string before = bytes_of(stored.file);

  auto opened = db::Database::open(stored.file);
  ASSERT_FALSE(opened) << "opened a database another process holds";
  const std::string message = app::failed_start_message(stored.file, opened.error());
  EXPECT_NE(message.find(stored.file.string()), std::string::npos) << message;
  EXPECT_NE(message.find("database is locked"), std::string::npos) << message;
  EXPECT_NE(message.find("Another program is using the file"), std::string::npos) << message;
  EXPECT_EQ(message.find("move it aside"), std::string::npos) << "a held file is sound: " << message;
  EXPECT_EQ(times(message, stored.file.string()), 1u) << message;
  EXPECT_EQ(bytes_of(stored.file), before);

  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  auto again = db::Database::open(stored.file);
  ASSERT_TRUE(again) << again.error();
  stored.expect_all_there(**again);
}

TEST(DatabaseAtStart, DamagedOnDisk) {
  Stored stored;
  Json backup;
  {
    auto db = db::Database::open(stored.file);
    ASSERT_TRUE(db) << db.error();
    auto exported = (*db)->export_database();
    ASSERT_TRUE(exported) << exported.error();
    backup = *exported;
  }
  {  // every page after the first overwritten, as a failing disk leaves it
    std::fstream f(stored.file, std::ios::binary | std::ios::in | std::ios::out);
    const auto size = fs::file_size(stored.file);
    f.seekp(4096);
    f << std::string(size - 4096, '\xff');
  }
  const std::string damaged = bytes_of(stored.file);

  auto opened = db::Database::open(stored.file);
  ASSERT_FALSE(opened) << "opened a damaged database";
  const std::string message = app::failed_start_message(stored.file, opened.error());
  EXPECT_NE(message.find(stored.file.string()), std::string::npos) << message;
  EXPECT_NE(message.find("move it aside"), std::string::npos) << message;
  EXPECT_EQ(times(message, stored.file.string()), 1u) << message;
  EXPECT_EQ(bytes_of(stored.file), damaged) << "the damaged file was changed";

  // What the message says to do, then the backup.
  fs::rename(stored.file, stored.file.string() + ".damaged");
  auto fresh = db::Database::open(stored.file);
  ASSERT_TRUE(fresh) << fresh.error();
  auto restored = (*fresh)->import_database(backup);
  ASSERT_TRUE(restored) << restored.error();
  stored.expect_all_there(**fresh);
}

}  // namespace
