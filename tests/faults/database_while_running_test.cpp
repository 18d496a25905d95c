// The database while the program runs: held by another process, or damaged on disk. A claim
// flow that meets a held file sends no reward tap whose intent could not be stored, names the
// file and what to do in what the window is told and in the log, and goes on once the other
// process lets go, with nothing stored before lost. A file damaged under the running program
// makes each read and write that meets the damage name the file and what to do; the program
// never puts a new database in its place, and the backup works where the damage lets it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "app.hpp"
#include "claim_lives.hpp"
#include "db.hpp"
#include "engine/engine.hpp"
#include "fake_host.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace faults;
namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class HeldWhileRunning : public ::testing::TestWithParam<std::string> {};

TEST_P(HeldWhileRunning, NoRewardTapWithoutItsStoredIntentAndTheFlowGoesOnOnceLetGo) {
  const Flow& f = flow(GetParam());
  testing_support::SimPhone phone(scenario(f));
  phone.apply_env();
  Folder folder;
  const Kept kept = store_kept(folder.db(), "before the file was held");
  const Holder holder(folder.db());
  Life life = start(f, phone, folder.data, UTC_START,
                    Hazards{.keep_going_frames = 200, .holder = &holder, .lock_on = f.reward_screen});
  ASSERT_TRUE(wait_end(life, LIFE_STALL)) << life.text;
  SCOPED_TRACE("life:\n" + life.text + "phone: " + phone.input_log(SERIAL).dump());

  const double locked = stamp(life, "locked"), unlocked = stamp(life, "unlocked");
  ASSERT_GT(locked, 0) << "the file was never held";
  ASSERT_GT(unlocked, locked) << "the holder never let go";
  for (const auto& t : reward_taps_between(f, phone, locked, unlocked))
    ADD_FAILURE() << "a reward tap sent while its intent could not be stored: " << t.dump();

  // Named where the player looks: the file, and what to do about it.
  std::string told;
  for (const auto& l : life.lines)
    if (told.empty() && l.starts_with("event ") && contains(l, "database is locked")) told = l;
  ASSERT_FALSE(told.empty()) << "no event names the held file";
  EXPECT_TRUE(contains(told, folder.db().string())) << told;
  EXPECT_TRUE(contains(told, "another program") && contains(told, "Close")) << told;
  std::string logged;
  std::istringstream log(folder.log_text());
  for (std::string line; logged.empty() && std::getline(log, line);)
    if (contains(line, "[" + f.id + "]") && contains(line, "database is locked")) logged = line;
  ASSERT_FALSE(logged.empty()) << "the log does not name the failure:\n" << folder.log_text();
  EXPECT_TRUE(contains(logged, folder.db().string())) << logged;
  std::printf("%s: window: %s\n  log: %s\n", f.id.c_str(), told.c_str(), logged.c_str());

  // Once the other process let go, the visit is made, each reward tapped once.
  for (int n : reward_taps(f, phone)) EXPECT_EQ(n, 1);
  EXPECT_EQ(rewards_reported(life.lines), 1);
  expect_nothing_lost(folder, kept, life.stored);
}

INSTANTIATE_TEST_SUITE_P(Flows, HeldWhileRunning, ::testing::ValuesIn(recorded_flow_ids()),
                         [](const auto& info) { return info.param; });

// A gem tap keeps no intent: its claim is stored after the tap, as the engine stores every
// claim. While the file is held that row cannot be written, which the log names with the file
// and what to do; once the other process lets go, the next claim is stored, and nothing stored
// before is lost.
TEST(HeldWhileRunningGemClaim, TheClaimThatCannotBeStoredIsNamedAndTheNextOneIsStored) {
  Folder folder;
  const Kept kept = store_kept(folder.db(), "before the file was held");
  const Holder holder(folder.db());  // before this process holds a connection of its own
  auto opened = db::Database::open(folder.db());
  ASSERT_TRUE(opened) << opened.error();
  db::Database& db = **opened;
  auto app = std::make_shared<testing_support::FakeAppHandle>();
  const Json tapped{{"event", "claim"}, {"automation", "static_gem"}, {"gem_type", "static"}, {"ok", true},
                    {"dry_run", false}, {"x", 540}, {"y", 1200}};

  testing_support::LogCapture log;
  ASSERT_TRUE(holder.take());
  engine::handle_automation_event(db, *app, tapped);
  std::string logged;
  for (const auto& r : log.records())
    if (contains(r.message, "Could not record claim: database is locked")) logged = r.message;
  ASSERT_FALSE(logged.empty()) << "the lost claim is not named in the log";
  EXPECT_TRUE(contains(logged, folder.db().string()) && contains(logged, "Close")) << logged;

  ASSERT_TRUE(holder.let_go());
  engine::handle_automation_event(db, *app, tapped);
  const auto events = app->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[0].second.contains("claim_id")) << "the window was told of a row that was not stored";
  ASSERT_TRUE(events[1].second.contains("claim_id")) << events[1].second.dump();
  const auto claims = folder.claims();
  EXPECT_EQ(claims, (std::vector<std::int64_t>{events[1].second["claim_id"].get<std::int64_t>(), kept.claim}));
  expect_nothing_lost(folder, kept, {});
}

// ---- damaged on disk -------------------------------------------------------------------------

std::string bytes_of(const fs::path& file) {
  std::ifstream f(file, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

ino_t inode_of(const fs::path& file) {
  struct stat st{};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

constexpr std::size_t PAGE = 4096;

// The pages of the file that hold these tables and indexes (each a page of its own while they
// are small); none: every page after the header's.
std::vector<std::size_t> pages_of(const fs::path& file, const std::vector<std::string>& names) {
  std::vector<std::size_t> pages;
  if (names.empty()) {
    for (std::size_t p = 2; p <= fs::file_size(file) / PAGE; ++p) pages.push_back(p);
    return pages;
  }
  sqlite3* c = nullptr;
  sqlite3_open_v2(file.c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
  for (const auto& name : names) {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(c, "SELECT rootpage FROM sqlite_schema WHERE name = ?1", -1, &q, nullptr);
    sqlite3_bind_text(q, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(q) == SQLITE_ROW) pages.push_back(static_cast<std::size_t>(sqlite3_column_int64(q, 0)));
    sqlite3_finalize(q);
  }
  sqlite3_close(c);
  return pages;
}

// Garbage over those pages, as a failing disk leaves them.
void damage(const fs::path& file, const std::vector<std::size_t>& pages) {
  std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
  for (auto p : pages) {
    f.seekp(static_cast<std::streamoff>((p - 1) * PAGE));
    f << std::string(PAGE, '\xff');
  }
}

// Another connection writes the header (the one page left whole): the running program then
// reads the file again rather than the pages it holds in memory, as after any outside write.
void touch_from_outside(const fs::path& file) {
  sqlite3* c = nullptr;
  sqlite3_open(file.c_str(), &c);
  ASSERT_EQ(sqlite3_exec(c, "PRAGMA user_version = 1", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(c);
  sqlite3_close(c);
}

// What the running program does with its store: the window's pages, a claim flow's intent,
// the engine's claim, the health day, the backup and its restore (of one taken earlier).
using Operation = std::function<std::optional<std::string>(db::Database&, const Json& earlier)>;
template <class T>
std::optional<std::string> failure(const std::expected<T, std::string>& r) {
  return r ? std::nullopt : std::optional<std::string>(r.error());
}
const std::vector<std::pair<std::string, Operation>>& operations() {
  static const std::vector<std::pair<std::string, Operation>> all{
      {"read a setting", [](db::Database& db, const Json&) { return failure(db.get_setting("automation.claim_daily_gems.enabled")); }},
      {"store an intent", [](db::Database& db, const Json&) { return failure(db.set_setting("faults.intent", Json{{"pending", 1}})); }},
      {"store a claim",
       [](db::Database& db, const Json&) {
         return failure(db.record_claim(Json{{"automation", "static_gem"}, {"gem_amount", 6}, {"dry_run", false}}));
       }},
      {"list the claims", [](db::Database& db, const Json&) { return failure(db.get_claims(50, 0)); }},
      {"count the gems", [](db::Database& db, const Json&) { return failure(db.get_stats()); }},
      {"save the health day", [](db::Database& db, const Json&) { return failure(db.save_health_day("2026-03-10", "{\"ticks\":2}")); }},
      {"export a backup", [](db::Database& db, const Json&) { return failure(db.export_database()); }},
      {"import a backup", [](db::Database& db, const Json& earlier) { return failure(db.import_database(earlier)); }},
  };
  return all;
}

struct Damage {
  std::string name;
  std::vector<std::string> tables;  // whose pages go bad; none: every page but the header
  std::set<std::string> works;      // the operations the damage does not reach
};

TEST(DamagedWhileRunning, FailuresNameTheFileTheFileIsKeptAndTheBackupWorksWhereItCan) {
  const std::vector<Damage> damages{
      {"every page", {}, {}},
      {"the claims", {"claims", "idx_claims_automation", "idx_claims_timestamp", "idx_claims_kind_time"},
       {"read a setting", "store an intent", "save the health day"}},
      {"the daily health rows", {"health_days", "sqlite_autoindex_health_days_1"},
       {"read a setting", "store an intent", "store a claim", "list the claims", "count the gems", "export a backup",
        "import a backup"}},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    testing_support::TempDir dir;
    const fs::path file = dir / std::string(app::DATABASE_FILE);
    auto opened = db::Database::open(file);
    ASSERT_TRUE(opened) << opened.error();
    db::Database& db = **opened;
    ASSERT_TRUE(db.set_setting("automation.claim_daily_gems.enabled", true));
    ASSERT_TRUE(db.record_claim(Json{{"automation", "static_gem"}, {"gem_amount", 6}, {"dry_run", false}}));
    ASSERT_TRUE(db.save_health_day("2026-03-09", "{\"ticks\":1}"));
    auto earlier = db.export_database();
    ASSERT_TRUE(earlier) << earlier.error();
    ASSERT_TRUE(db.checkpoint());
    const auto pages = pages_of(file, d.tables);
    ASSERT_FALSE(pages.empty());
    damage(file, pages);
    touch_from_outside(file);
    const ino_t inode = inode_of(file);

    std::optional<Json> backup;
    for (const auto& [what, operation] : operations()) {
      SCOPED_TRACE(what);
      const auto failed = operation(db, *earlier);
      if (d.works.contains(what)) {
        EXPECT_FALSE(failed) << *failed;
      } else {
        ASSERT_TRUE(failed) << "met no damage";
        EXPECT_TRUE(contains(*failed, file.string())) << *failed;
        EXPECT_TRUE(contains(*failed, "damaged") && contains(*failed, "move the file aside")) << *failed;
        EXPECT_FALSE(contains(*failed, "another program")) << *failed;
      }
      if (what == "export a backup" && !failed) backup = db.export_database().value_or(Json());
    }
    // The orderly stop's checkpoint, too, leaves the damage for the person to see.
    (void)db.checkpoint();
    opened->reset();

    // The same file, its damage as the disk left it: never a new database in its place.
    EXPECT_EQ(inode_of(file), inode);
    const std::string bytes = bytes_of(file);
    for (auto p : pages) EXPECT_EQ(bytes.substr((p - 1) * PAGE, PAGE), std::string(PAGE, '\xff')) << "page " << p;
    auto next_start = db::Database::open(file);
    ASSERT_FALSE(next_start) << "the next start opened a damaged file";
    EXPECT_TRUE(contains(app::failed_start_message(file, next_start.error()), "move it aside"));
    EXPECT_EQ(bytes_of(file), bytes);

    // What the message says, then the backup taken while the program ran.
    if (!backup) continue;
    fs::rename(file, file.string() + ".damaged");
    auto fresh = db::Database::open(file);
    ASSERT_TRUE(fresh) << fresh.error();
    auto restored = (*fresh)->import_database(*backup);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ((*fresh)->get_setting("automation.claim_daily_gems.enabled").value_or(std::nullopt), Json(true));
    auto claims = (*fresh)->get_claims(10, 0);
    ASSERT_TRUE(claims) << claims.error();
    EXPECT_EQ(claims->size(), 2u) << "the claim from before and the one stored while damaged";
  }
}

}  // namespace
