/*
 * Turns a short description of what is on screen into the frame and snapshot the claim reads, and
 * gives tests ways to check the outcome as events, stored settings and phone input. Free functions
 * build observations, Seen bundles them, and see() moves the clock, stamps the capture and hands
 * it to the claim. The walk-through helpers build on each other: the website is opened, then the
 * gift page reached, then the gift claimed. Database, clock and phone belong to the fixture and
 * outlive a claim, so replacing the claim behaves like a restart.
 */
#pragma once
// The weekly gift claim on a manual clock, its records in a real SQLite file and every device
// command through the real adb client to the simulated phone, which has the game, a browser in
// a freeform window and the game's launcher activity.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adb.hpp"
#include "automations/claim_weekly_gems.hpp"
#include "browser.hpp"
#include "daily_gems.hpp"
#include "db.hpp"
#include "game_state.hpp"
#include "missions.hpp"
#include "run_controls.hpp"
#include "simphone.hpp"
#include "temp_dir.hpp"

namespace weekly_tests {

using namespace automations::claim_weekly_gems;
using automations::Frame;
using automations::Json;
using std::chrono::milliseconds;
using std::chrono::seconds;

inline const std::string SERIAL = "SIMWEEK1";
inline const std::string GAME = "com.TechTreeGames.TheTower";
inline const std::string BROWSER = "com.android.chrome";
inline constexpr std::int32_t BROWSER_TASK = 31;
inline constexpr std::int32_t OTHER_TASK = 32;

// The browser starts in the foreground, and both windows are freeform. Having a second window of
// another app lets tests tell a match on task id alone from a match on id and package together.
inline nlohmann::json scenario() {
  return {{"devices",
           {{{"serial", SERIAL},
             {"size", {1080, 2400}},
             {"packages",
              {{GAME, {{"activity", "com.unity3d.player.UnityPlayerActivity"}}},
               {BROWSER, {{"activity", "com.google.android.apps.chrome.Main"}}},
               {"org.notes", {{"activity", ".Main"}}}}},
             {"foreground", {{"package", BROWSER}}},
             {"tasks",
              {{{"id", BROWSER_TASK}, {"package", BROWSER}, {"activity", "com.google.android.apps.chrome.Main"},
                {"mode", "freeform"}, {"bounds", {40, 300, 1040, 1900}}, {"scale", 0.5}},
               {{"id", OTHER_TASK}, {"package", "org.notes"}, {"activity", "org.notes.Main"}, {"mode", "freeform"},
                {"bounds", {100, 200, 900, 1200}}}}}}}}};
}

// The position is the top left corner, whereas taps land in the middle: at(900, 100) with the
// default size is tapped at [940,130].
inline screen_controls::Target at(int x, int y, int w = 80, int h = 60) { return {cv::Rect(x, y, w, h), 0.9}; }

// ---- the game's screens -------------------------------------------------------------------

inline daily_gems::Observation cart_screen() {
  daily_gems::Observation o;
  o.cart = at(900, 100);
  return o;
}
// Calls with the default layout give identical observations, so passing two in a row shows a store
// that stands still.
inline daily_gems::Observation store_page(std::optional<std::uint64_t> layout = 1) {
  daily_gems::Observation o;
  o.in_store = true;
  o.return_to_game = at(20, 40);
  o.store_viewport = workshop::Bounds{0, 400, 1080, 1600};
  o.store_layout = layout;
  return o;
}
inline daily_gems::Observation store_with_card() {
  auto o = store_page();
  o.website = at(300, 1200, 400, 200);
  return o;
}
// An empty amount stands for a reward screen whose gem number could not be read.
inline daily_gems::Observation reward_screen(std::optional<std::int64_t> amount) {
  daily_gems::Observation o;
  o.reward_claim = at(440, 1700, 200, 100);
  o.gem_amount = amount;
  return o;
}

// ---- the web-store page ---------------------------------------------------------------------

inline browser::Observation page(browser::Page kind) {
  browser::Observation o;
  o.page = kind;
  o.origin = "store.example";
  o.viewport = workshop::Bounds{0, 200, 1080, 2000};
  return o;
}
inline browser::Observation landing() {
  auto o = page(browser::Page::landing);
  o.navigation = at(400, 900, 280, 90);
  return o;
}
// Without the card the page is still the store but carries no evidence of the weekly gift. Even
// with it there is no claim control, so the flow has to wait.
inline browser::Observation gift_store(bool card) {
  auto o = page(browser::Page::store);
  if (card) o.evidence = browser::Evidence{.weekly_text = true};
  return o;
}
inline browser::Observation available(std::optional<std::uint32_t> amount = 50) {
  auto o = page(browser::Page::available);
  o.claim = at(460, 1500, 160, 80);
  o.gem_amount = amount;
  return o;
}
// The same gift once it can no longer be claimed. Seen twice after the claim tap, it is what
// confirms the claim.
inline browser::Observation owned(std::optional<std::uint32_t> amount = 50) {
  auto o = page(browser::Page::unavailable);
  o.gem_amount = amount;
  return o;
}
// Works on its own copy of the observation. The popup names the same task and package as the
// phone's browser window, so a recorded popup can later be found and removed there. Without
// maximize there is no point to tap.
inline browser::Observation with_popup(browser::Observation o, bool maximize = true) {
  o.popup = browser::Popup{BROWSER, BROWSER_TASK, maximize ? std::optional(std::pair{1000, 320}) : std::nullopt};
  return o;
}

// What one observation shows.
struct Seen {
  std::optional<daily_gems::Observation> store;
  std::optional<browser::Observation> web;
  std::optional<missions::Observation> missions;
  game_state::Scene scene = game_state::Scene::home;
  bool game = true;        // the game in front and the snapshot of this capture
  bool results = false;    // the run-controls reader reports the results screen
};

class WeeklyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment has to point at the simulated phone before any adb call is made, and device
    // features learned from an earlier test's phone must not carry over.
    phone.apply_env();
    adb::testing::forget_device_features();
    auto opened = db::Database::open(dir.path() / "weekly.db", milliseconds(100));
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
    ASSERT_TRUE(db->set_setting("app_package", GAME));
    claim = fresh_claim();
  }

  // Each claim shares the fixture's database and clock but starts with empty memory. The period
  // source captures the fixture, not a value, so a test that changes `period` affects claims that
  // already exist.
  std::unique_ptr<ClaimWeeklyGems> fresh_claim(bool preview = false) {
    auto c = std::make_unique<ClaimWeeklyGems>(db, clock, [this] { return period; });
    // The action interval equals the default gap of see(), so frames one second apart can each
    // lead to an action.
    c->configure({{"preview_only", preview}, {"action_interval_secs", 1}});
    c->set_enabled(true);
    return c;
  }

  // One observation, `gap` after the last one.
  std::optional<Json> see(const Seen& seen, automations::Duration gap = seconds(1)) {
    // The clock moves before anything is stamped, so the frame carries the time after the gap. A
    // test that compares times must count that first second.
    clock->advance(gap);
    Frame frame;
    frame.screen_epoch = adb::screen_epoch();
    // Setting `captured` holds the capture time still while the clock runs on, which produces an
    // old frame.
    frame.captured_at = captured.value_or(clock->now());
    auto snap = game_state::Snapshot::empty("test");
    // Every call gets a new sequence number, so two frames with equal content still count as
    // separate observations.
    snap.frame = game_state::FrameIdentity{1, ++sequence, 1080, 2400};
    snap.captured_at = frame.captured_at;
    snap.visibility = seen.game ? game_state::AppVisibility::foreground : game_state::AppVisibility::background;
    // The results screen overrides the scene given in Seen, so the scene and the run-controls
    // reading cannot disagree.
    snap.scene = snap.observed_scene = seen.results ? game_state::Scene::results : seen.scene;
    if (seen.store) snap.daily_gems = std::make_shared<daily_gems::Observation>(*seen.store);
    if (seen.missions) snap.missions = std::make_shared<missions::Observation>(*seen.missions);
    if (seen.results) {
      auto rc = std::make_shared<run_controls::Observation>();
      rc->results = true;
      snap.run_controls = rc;
    }
    if (seen.web) {
      auto web = std::make_shared<browser::Observation>(*seen.web);
      // The page reading takes its epoch and capture time from the frame, which makes it belong to
      // the same capture.
      web->input_epoch = frame.screen_epoch;
      web->captured_at = frame.captured_at;
      snap.browser = web;
    }
    if (through_hook) return claim->on_observed_frame(frame, snap, SERIAL, dry_run);
    return claim->advance(frame, snap, SERIAL, dry_run, period, device_runner(db, SERIAL, dry_run));
  }
  std::optional<Json> store(const daily_gems::Observation& o) { return see(Seen{.store = o}); }
  std::optional<Json> web(const browser::Observation& o) { return see(Seen{.web = o, .game = false}); }

  // The event's "action", or "" for no event or another kind.
  static std::string action(const std::optional<Json>& event) {
    if (!event || !event->contains("action")) return "";
    return (*event)["action"].get<std::string>();
  }
  // Expects each event to hold an "event" key: the lookup is on a const object and is not guarded,
  // unlike the one in action().
  static std::string kind(const std::optional<Json>& event) { return event ? (*event)["event"].get<std::string>() : ""; }

  // Cart → store → website card.
  void open_website() {
    EXPECT_FALSE(store(cart_screen()));
    ASSERT_EQ(action(store(cart_screen())), "open_game_store");
    EXPECT_FALSE(store(store_with_card()));
    ASSERT_EQ(action(store(store_with_card())), "open_reward_website");
    ASSERT_EQ(claim->phase(), Phase::Website);
  }
  // … → the web store's landing page → the gift page.
  void reach_gift_page() {
    ASSERT_NO_FATAL_FAILURE(open_website());
    EXPECT_FALSE(web(landing()));
    ASSERT_EQ(action(web(landing())), "navigate_to_free_gift");
    EXPECT_FALSE(web(gift_store(true)));
    EXPECT_EQ(claim->state(), "waiting_for_gift_card");
  }
  // From the gift page to the confirmed claim.
  void claim_on_website(std::uint32_t amount = 50) {
    EXPECT_FALSE(web(available(amount)));
    auto tapped = web(available(amount));
    ASSERT_EQ(action(tapped), "claim_weekly_gift");
    ASSERT_EQ((*tapped)["ok"], true) << tapped->dump();
    EXPECT_FALSE(web(owned(amount)));
    auto confirmed = web(owned(amount));
    ASSERT_EQ(kind(confirmed), "claim") << (confirmed ? confirmed->dump() : "none");
    ASSERT_EQ(claim->phase(), Phase::RestoringFocus);
  }

  // An absent key and a stored JSON null both read as no value, while a failed read is reported as
  // a test failure. Callers therefore need not care how a record was cleared.
  std::optional<Json> stored(const std::string& key) {
    auto value = db->get_setting(key);
    EXPECT_TRUE(value) << value.error();
    if (!value || !*value || (*value)->is_null()) return std::nullopt;
    return **value;
  }
  std::optional<Progress> stored_progress() {
    auto value = stored(progress_key(SERIAL));
    if (!value) return std::nullopt;
    auto decoded = decode_progress(*value);
    EXPECT_TRUE(decoded) << decoded.error();
    return decoded ? std::optional(*decoded) : std::nullopt;
  }

  // The phone's input log as "kind args" lines.
  std::vector<std::string> inputs(bool clear = false) {
    std::vector<std::string> out;
    for (const auto& e : phone.input_log(SERIAL, clear)) out.push_back(e["kind"].get<std::string>() + " " + e["args"].dump());
    return out;
  }
  // Shell commands sent to the phone that contain `text` (a command a fault answered too).
  std::size_t sent(const std::string& text) {
    std::size_t n = 0;
    for (const auto& e : phone.commands(SERIAL))
      if (e["command"].get<std::string>().find(text) != std::string::npos) ++n;
    return n;
  }
  // Counts from the last clearing of the log. The prefix may be a kind such as "tap" or a kind
  // with its arguments.
  std::size_t count(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& line : inputs())
      if (line.starts_with(prefix)) ++n;
    return n;
  }

  // Members are destroyed in reverse order: the claim goes first, then the fixture's database
  // handle, and after it the directory holding the database file. Keep `dir` before `db`.
  testing_support::SimPhone phone{scenario()};
  testing_support::TempDir dir;
  std::shared_ptr<db::Database> db;
  std::shared_ptr<automations::ManualClock> clock = std::make_shared<automations::ManualClock>();
  // Matches the period in the progress records that tests plant, so those records count as
  // belonging to the current week.
  std::optional<std::int64_t> period = 2900;
  bool dry_run = false;
  bool through_hook = false;  // observe through the engine's hook, with the claim's own period source
  std::optional<automations::Instant> captured;  // the capture instant of the next observations, when set
  std::uint64_t sequence = 0;
  std::unique_ptr<ClaimWeeklyGems> claim;
};

// A second connection holding the database's write lock while it lives.
class WriteLock {
 public:
  // BEGIN IMMEDIATE takes the write lock at once, without writing anything; in the meantime other
  // connections cannot write. If another writer is active it fails, so tests check held() before
  // relying on the lock.
  explicit WriteLock(const std::filesystem::path& file) {
    sqlite3_open(file.c_str(), &db_);
    held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~WriteLock() {
    // Ends the transaction before closing, which gives the lock back. Nothing was written, so
    // nothing is undone.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  bool held() const { return held_; }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

}  // namespace weekly_tests
