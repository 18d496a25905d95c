// Recording into the day held in memory, the day change at UTC midnight, storing, start,
// the sampler, the device probe and the day store's upload listing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "adb.hpp"
#include "fixture.hpp"
#include "log_capture.hpp"

namespace health_tests {
namespace {

using health::testing::held_day;

// Binds the database without calling start(), so no app start is counted and no day is held until
// a test records something.
class Recording : public HealthTest {
 protected:
  void SetUp() override {
    // Goes first, because it resets the health state and opens the database that is bound next.
    HealthTest::SetUp();
    health::testing::bind(db);
  }
  // Runs one statement on a second connection to the same file.
  void sql(const std::string& statement) {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "quarnix.db").c_str(), &c), SQLITE_OK);
    // The connection under test may hold the file's lock for a moment; waiting up to 5 seconds
    // avoids a false failure.
    sqlite3_busy_timeout(c, 5000);
    char* err = nullptr;
    int rc = sqlite3_exec(c, statement.c_str(), nullptr, nullptr, &err);
    // The message is copied before its buffer is freed, and the result is asserted last because a
    // failed ASSERT returns at once and would leave the connection open.
    std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(c);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }
};

// An update changes memory alone. The row appears with flush(), which also clears the dirty mark.
TEST_F(Recording, FirstUpdateMakesADirtyDefaultDayAndStoresNothing) {
  health::engine_run_started();
  auto day = held_day();
  ASSERT_TRUE(day.has_value());
  EXPECT_EQ(day->date, date("2026-03-10"));
  EXPECT_EQ(day->counts.engine_runs, 1u);
  EXPECT_TRUE(day->dirty);
  EXPECT_EQ(row_count(), 0u);
  health::flush();
  auto s = stored("2026-03-10");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->engine_runs, 1u);
  EXPECT_FALSE(held_day()->dirty);
}

// The first update of a day reads its row before counting, so the stored 4 starts survive next to
// the new fault.
TEST_F(Recording, FirstUseLoadsTheStoredDay) {
  ASSERT_TRUE(db->save_health_day("2026-03-10", R"({"app_starts":4,"game":"1.2"})").has_value());
  health::fault_caught();
  auto day = held_day();
  EXPECT_EQ(day->counts.app_starts, 4u);
  EXPECT_EQ(day->counts.panics_caught, 1u);
  EXPECT_EQ(day->counts.game, "1.2");
}

// "x" is no count, so the whole row is unreadable. The day starts from zero, and the next flush
// writes over the row.
TEST_F(Recording, UnreadableStoredDayStartsAgainAndIsReplaced) {
  ASSERT_TRUE(db->save_health_day("2026-03-10", R"({"app_starts":"x"})").has_value());
  health::fault_caught();
  EXPECT_EQ(held_day()->counts.app_starts, 0u);
  health::flush();
  EXPECT_EQ(stored("2026-03-10")->panics_caught, 1u);
}

// The day changes inside the first update after midnight, not through a timer. That update stores
// the old day under its own date, opens the new one and then counts itself there. What describes
// the device, the game and the model is carried over; counters, maps and histograms start empty.
TEST_F(Recording, DayChangeAtUtcMidnightCarriesTheFactsOver) {
  set_time("2026-03-09T23:59:59.900Z");
  adb::DeviceFacts facts;
  facts.kind = "usb_phone";
  facts.screen = std::pair{1080u, 2400u};
  facts.dpi = 420;
  facts.game_version = "27.1";
  health::device_facts_read(facts);
  health::ui_scale_measured(0.87);
  health::vision_started("active", std::nullopt, std::string_view("model-v3"));
  health::adb_dropped();
  health::capture_timed(100);
  health::engine_run_started();
  EXPECT_EQ(row_count(), 0u);

  set_time("2026-03-10T00:00:00.050Z");
  health::detection_timed(1000);

  auto finished = stored("2026-03-09");
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->engine_runs, 1u);
  EXPECT_EQ(finished->device.adb_drops, 1u);
  EXPECT_EQ(finished->device.capture_ms[21], 1u);
  EXPECT_EQ(row_count(), 1u);  // the new day is not stored until a save

  auto day = held_day();
  ASSERT_TRUE(day.has_value());
  EXPECT_EQ(day->date, date("2026-03-10"));
  EXPECT_TRUE(day->dirty);
  const health::Counts& c = day->counts;
  EXPECT_EQ(c.device.kind, "usb_phone");
  EXPECT_EQ(c.device.screen, (std::pair{1080u, 2400u}));
  EXPECT_EQ(c.device.dpi, 420u);
  EXPECT_EQ(c.device.ui_scale, 0.87);
  EXPECT_EQ(c.game, "27.1");
  EXPECT_EQ(c.vision.model_version, "model-v3");
  EXPECT_EQ(c.device.adb_drops, 0u);
  EXPECT_EQ(c.engine_runs, 0u);
  EXPECT_TRUE(c.vision.starts.empty());
  EXPECT_EQ(c.device.capture_ms, health::empty_histogram());
  // The 1000 ms detection that caused the change belongs to the new day: one sample in bucket 31
  // and nothing else.
  auto only_change = health::empty_histogram();
  only_change[31] = 1;
  EXPECT_EQ(c.vision.detect_ms, only_change);
}

// A clock set back and forth again re-enters days that are already stored: they go on
// from their stored counts instead of being overwritten by a fresh day.
TEST_F(Recording, ReenteredStoredDayContinuesItsCounts) {
  health::engine_run_started();
  health::engine_run_started();
  health::flush();
  ASSERT_TRUE(db->save_health_day("2026-03-09", R"({"engine_runs":5,"game":"old"})").has_value());

  // Going back a day loads the stored 5 and makes it 6. The return to the 10th stores that 6 and
  // continues from the 2 flushed above, which gives 3.
  set_time("2026-03-09T18:00:00Z");
  health::engine_run_started();
  EXPECT_EQ(held_day()->counts.engine_runs, 6u);
  EXPECT_EQ(held_day()->counts.game, "old");
  set_time("2026-03-10T12:05:00Z");
  health::engine_run_started();
  EXPECT_TRUE(held_day()->dirty);
  health::flush();
  EXPECT_EQ(stored("2026-03-09")->engine_runs, 6u);
  EXPECT_EQ(stored("2026-03-10")->engine_runs, 3u);
}

TEST_F(Recording, FlushStoresOnlyAChangedDayUnderItsOwnDate) {
  health::flush();  // nothing held
  EXPECT_EQ(row_count(), 0u);
  health::watchdog_restarted();
  health::flush();
  // The row is emptied behind the held day's back. If flush() wrote a clean day again, the count
  // of 1 would return and the next check would fail.
  ASSERT_TRUE(db->save_health_day("2026-03-10", "{}").has_value());  // a clean day is not written again
  health::flush();
  EXPECT_EQ(stored("2026-03-10")->watchdog_game_restarts, 0u);

  health::watchdog_restarted();
  set_time("2026-03-11T00:00:01Z");
  health::flush();  // no day change without an update
  // Memory still held the first restart, so the second makes 2. The row goes under the held day's
  // date although the clock already shows the 11th.
  EXPECT_EQ(stored("2026-03-10")->watchdog_game_restarts, 2u);
  EXPECT_FALSE(stored("2026-03-11").has_value());
}

TEST_F(Recording, FailedStoreKeepsTheDayDirtyForTheNextFlush) {
  testing_support::LogCapture logs;
  health::ocr_finished(health::OcrOutcome::TimedOut);
  // Without its table the save fails. The counts must stay in memory and the day dirty, or the
  // later flush would have nothing to store.
  sql("DROP TABLE health_days");
  health::flush();
  EXPECT_TRUE(held_day()->dirty);
  EXPECT_TRUE(logs.contains("[health] Could not save today's counts: "));
  // The table is made again by hand on the second connection, so the same held day can now be
  // saved.
  sql("CREATE TABLE health_days (day TEXT PRIMARY KEY, state_json TEXT NOT NULL, sent INTEGER NOT NULL DEFAULT 0)");
  health::flush();
  EXPECT_FALSE(held_day()->dirty);
  auto s = stored("2026-03-10");
  // A timeout counts as a read as well, so one call moves both numbers.
  EXPECT_EQ(s->ocr.reads, 1u);
  EXPECT_EQ(s->ocr.timeouts, 1u);
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.target, "app_lib::health");
    EXPECT_EQ(r.level, logging::Level::Warn);
  }
}

TEST_F(Recording, NamedUpdates) {
  // Both outcomes count as reads, and NotServed adds a CLI fallback: 2 reads, 1 fallback.
  health::ocr_finished(health::OcrOutcome::Answered);
  health::ocr_finished(health::OcrOutcome::NotServed);
  health::unrecognized_elapsed(2.5);
  health::unrecognized_elapsed(std::nan(""));  // a NaN total would make the stored day unreadable
  // The model name of 40 characters is cut to 32 when it is recorded.
  health::vision_started("legacy", std::string_view("verify"), std::string_view(std::string(40, 'v')));
  // The stage passed with "standby" is not counted as a failure, so fail_stages holds "verify"
  // alone. The missing model name leaves the earlier one in place.
  health::vision_started("standby", std::string_view("load"), std::nullopt);
  health::vision_stood_by();
  health::capture_timed(-5);
  auto c = held_day()->counts;
  EXPECT_EQ(c.ocr.reads, 2u);
  EXPECT_EQ(c.ocr.cli_fallbacks, 1u);
  EXPECT_EQ(c.ocr.timeouts, 0u);
  EXPECT_EQ(c.unrecognized_secs, 2.5);
  EXPECT_EQ(c.vision.starts, (health::CounterMap{{"legacy", 1}, {"standby", 1}}));
  EXPECT_EQ(c.vision.fail_stages, (health::CounterMap{{"verify", 1}}));
  EXPECT_EQ(c.vision.model_version, std::string(32, 'v'));
  EXPECT_EQ(c.vision.standbys, 1u);
  EXPECT_EQ(c.device.capture_ms, health::empty_histogram());
}

// A later reading that lacks the screen and the dpi must not erase known values: the kind is
// replaced and the other two stay.
TEST_F(Recording, DeviceFactsKeepWhatIsUnknown) {
  adb::DeviceFacts first;
  first.kind = "mumu";
  first.dpi = 320;
  first.screen = std::pair{720u, 1280u};
  health::device_facts_read(first);
  adb::DeviceFacts second;
  second.kind = "network_device";
  health::device_facts_read(second);
  auto c = held_day()->counts;
  EXPECT_EQ(c.device.kind, "network_device");
  EXPECT_EQ(c.device.dpi, 320u);
  EXPECT_EQ(c.device.screen, (std::pair{720u, 1280u}));
}

TEST_F(Recording, AutomationEventsAreClassified) {
  using J = nlohmann::json;
  // An event with its expected counters for "daily" and the expected number of game restarts.
  struct Case {
    J event;
    health::CounterMap counted;
    std::uint32_t restarts;
  };
  // The event name is counted in these cases. A further action_failed needs "ok" to be the boolean
  // false, so 0 does not qualify, and a failed app_recovery does not add it either. A restart
  // needs one of the two launching actions, "ok" true and no dry run; a missing dry_run counts as
  // a real run.
  const std::vector<Case> cases = {
      {{{"event", "daily_gems_action"}, {"automation", "daily"}, {"ok", false}},
       {{"daily_gems_action", 1}, {"action_failed", 1}}, 0},
      {{{"event", "daily_gems_action"}, {"automation", "daily"}, {"ok", true}}, {{"daily_gems_action", 1}}, 0},
      {{{"event", "daily_gems_action"}, {"automation", "daily"}, {"ok", 0}}, {{"daily_gems_action", 1}}, 0},
      {{{"event", "app_recovery"}, {"automation", "daily"}, {"action", "launch_app"}, {"ok", true}, {"dry_run", true}},
       {{"app_recovery", 1}}, 0},
      {{{"event", "app_recovery"}, {"automation", "daily"}, {"action", "launch_app"}, {"ok", true}, {"dry_run", false}},
       {{"app_recovery", 1}}, 1},
      {{{"event", "app_recovery"}, {"automation", "daily"}, {"action", "force_stop_launch"}, {"ok", true}},
       {{"app_recovery", 1}}, 1},
      {{{"event", "app_recovery"}, {"automation", "daily"}, {"action", "tap_home"}, {"ok", true}}, {{"app_recovery", 1}}, 0},
      {{{"event", "app_recovery"}, {"automation", "daily"}, {"action", "launch_app"}, {"ok", false}},
       {{"app_recovery", 1}}, 0},
  };
  for (const auto& c : cases) {
    // Clears the held day, so the counts of one case do not run into the next.
    health::testing::reset();
    health::automation_value(c.event);
    auto day = held_day();
    ASSERT_TRUE(day.has_value()) << c.event.dump();
    EXPECT_EQ(day->counts.automations["daily"], c.counted) << c.event.dump();
    EXPECT_EQ(day->counts.watchdog_game_restarts, c.restarts) << c.event.dump();
  }
  // Both "event" and "automation" must be texts. Anything else, even a value that is no object, is
  // ignored so fully that no day is opened.
  for (const J& ignored : {J{{"event", "claim"}}, J{{"event", 3}, {"automation", "a"}}, J{{"automation", "a"}},
                           J{{"event", "claim"}, {"automation", nullptr}}, J::array()}) {
    health::testing::reset();
    health::automation_value(ignored);
    EXPECT_FALSE(held_day().has_value()) << ignored.dump();
  }
}

// The flush leaves the day clean, and the 49th automation then changes no count. The day still
// turns dirty, so the mark means that an update ran, not that a number differs.
TEST_F(Recording, CappedAutomationStillMarksTheDay) {
  for (int i = 0; i < 48; ++i) health::automation_event("a" + std::to_string(i), "claim");
  health::flush();
  health::automation_event("a48", "claim");
  auto day = held_day();
  EXPECT_TRUE(day->dirty);
  EXPECT_EQ(day->counts.automations.count("a48"), 0u);
}

// An error outranks closing: the last run ends as "error" although CLOSING is set, while the
// third, without an error, becomes "app_closed". The times add up as 1.5 + 2 + 0.5 + 1 = 5
// seconds, so failed runs count too.
TEST_F(Recording, EngineRunEndReasons) {
  health::engine_run_ended(std::chrono::milliseconds(1500), false, false);
  health::engine_run_ended(std::chrono::seconds(2), true, true);
  health::CLOSING = true;
  health::engine_run_ended(std::chrono::nanoseconds(500'000'000), false, false);
  health::engine_run_ended(std::chrono::seconds(1), true, false);
  auto c = held_day()->counts;
  EXPECT_EQ(c.ends, (health::CounterMap{{"app_closed", 1}, {"error", 2}, {"user", 1}}));
  EXPECT_EQ(c.panics_caught, 1u);
  EXPECT_DOUBLE_EQ(c.engine_secs, 5.0);
}

TEST_F(Recording, PoisonedDayLockMakesTelemetryInert) {
  health::engine_run_started();
  // Stored before the lock is poisoned, so a later update that slipped through would show up as 2
  // in the row.
  health::flush();
  health::testing::poison_day_lock();
  health::engine_run_started();
  health::sample_memory(true);
  health::automation_value({{"event", "claim"}, {"automation", "a"}});
  health::flush();
  EXPECT_EQ(stored("2026-03-10")->engine_runs, 1u);
  EXPECT_FALSE(held_day().has_value());
  // unsent_days() gets the database passed in and does not depend on the held day. Two days are
  // stored by now, the 8th and the current 10th, and the listing returns one.
  ASSERT_TRUE(db->save_health_day("2026-03-08", "{}").has_value());
  EXPECT_EQ(health::unsent_days(*db).size(), 1u);  // the listing still works
}

// Sending is on unless the setting is the boolean false. No setting, the text "false", 0 and null
// all leave it on.
TEST_F(Recording, SendingSwitch) {
  using J = nlohmann::json;
  EXPECT_TRUE(health::sending_enabled(*db));
  for (const auto& [value, enabled] : std::vector<std::pair<J, bool>>{
           {J(true), true}, {J("false"), true}, {J(0), true}, {J(nullptr), true}, {J(false), false}}) {
    ASSERT_TRUE(db->set_setting("health_daily_enabled", value).has_value());
    EXPECT_EQ(health::sending_enabled(*db), enabled) << value.dump();
  }
  // The value stored last was false, so the true seen here is the fallback and not something read
  // back.
  db->poison();
  EXPECT_TRUE(health::sending_enabled(*db));
}

// Seven threads share two automation names, so they compete for the same map entries as well as
// the same histogram. 7 times 20000 updates make 140000 in both totals, and a lost one would show
// as a smaller sum. The times stay between 0 and 499 ms, so no sample is dropped for its value.
TEST_F(Recording, SevenThreadsLoseNoUpdate) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 7; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20000; ++i) {
        health::capture_timed(i % 500);
        health::automation_event("worker" + std::to_string(t % 2), "claim");
      }
    });
  }
  for (auto& t : threads) t.join();
  auto c = held_day()->counts;
  std::uint64_t total = 0;
  for (auto n : c.device.capture_ms) total += n;
  EXPECT_EQ(total, 140000u);
  EXPECT_EQ(c.automations["worker0"]["claim"] + c.automations["worker1"]["claim"], 140000u);
}

// ---- start, sampler, probe --------------------------------------------------------------

class Start : public HealthTest {};

// A marker that is already true when the app starts means the last run did not end cleanly. It has
// to be read before start() sets it to true for this run, and the text "true" does not count.
TEST_F(Start, CountsStartsAndUncleanExits) {
  using J = nlohmann::json;
  struct Case {
    std::optional<J> marker;
    std::uint32_t unclean;
  };
  for (const auto& c : std::vector<Case>{{J(true), 1}, {J(false), 0}, {std::nullopt, 0}, {J("true"), 0}}) {
    health::testing::reset();
    // A new folder for the case keeps the marker written by the previous start() out of this one.
    testing_support::TempDir folder;
    auto opened = db::Database::open(folder / "quarnix.db");
    ASSERT_TRUE(opened.has_value());
    auto& d = *opened;
    if (c.marker) {
      ASSERT_TRUE(d->set_setting("health_running", *c.marker).has_value());
    }
    health::start(d);
    auto day = held_day();
    ASSERT_TRUE(day.has_value());
    EXPECT_EQ(day->counts.app_starts, 1u);
    EXPECT_EQ(day->counts.unclean_exits, c.unclean);
    EXPECT_EQ(**d->get_setting("health_running"), J(true));
    EXPECT_EQ(health::database(), d);
  }
}

// A second call neither counts another app start nor switches to the other database.
TEST_F(Start, SecondStartChangesNothing) {
  health::start(db);
  auto other = db::Database::open(dir / "other.db");
  health::start(*other);
  EXPECT_EQ(held_day()->counts.app_starts, 1u);
  EXPECT_EQ(health::database(), db);
}

// From 10 March eight days back is 2 March, which is kept, while 1 March is already too old. The
// rows come back newest first.
TEST_F(Start, PrunesDaysOlderThanEightDays) {
  set_time("2025-03-10T08:00:00Z");
  for (const char* d : {"2025-02-28", "2025-03-01", "2025-03-02", "2025-03-09"})
    ASSERT_TRUE(db->save_health_day(d, "{}").has_value());
  health::start(db);
  auto rows = db->health_days();
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> days;
  for (const auto& r : *rows) days.push_back(r.day);
  EXPECT_EQ(days, (std::vector<std::string>{"2025-03-09", "2025-03-02"}));
}

TEST_F(Start, MemorySamples) {
  health::testing::bind(db);
  health::sample_memory(false);
  auto c = held_day()->counts;
  EXPECT_TRUE(c.memory.private_start.empty());
  EXPECT_GT(c.memory.private_peak, 0u);
  std::uint64_t peak = c.memory.private_peak;
  // Raises both values to 1073741824, far above what the samples are expected to give, to show
  // that sampling keeps the maximum and does not lower it.
  health::record([](health::Counts& k) { k.memory.private_peak = 1u << 30; k.memory.longest_uptime_s = 1u << 30; });
  // One sample more than the list holds: the 49th is left out and the size stays at 48.
  for (int i = 0; i < 49; ++i) health::sample_memory(true);
  c = held_day()->counts;
  EXPECT_EQ(c.memory.private_start.size(), 48u);
  EXPECT_EQ(c.memory.private_start[0], peak);
  EXPECT_EQ(c.memory.private_peak, 1u << 30);
  EXPECT_EQ(c.memory.longest_uptime_s, 1u << 30);
}

std::atomic<int> g_sampler_sleeps{0};
// Created once and not freed, because the sampler thread is not joined and the list must outlive
// the clean-up of static objects.
std::vector<long long>& sampler_waits() {
  static auto* v = new std::vector<long long>();
  return *v;
}
// Lets the sampler run through its first two waits at once and parks it in the third. The wait is
// noted before the counter goes up, so a test that sees 3 can read the full list, which no longer
// grows.
void counting_sleep(std::chrono::seconds d) {
  sampler_waits().push_back(d.count());
  if (g_sampler_sleeps.fetch_add(1) >= 2) park(d);
}

TEST_F(Start, SamplerTakesAStartSampleThenPeaksAndStores) {
  health::testing::set_sleep(&counting_sleep);
  health::start(db);
  // Waits up to 5 seconds for the third sleep. By then the sampler has done the work that follows
  // the 60 s wait and the first 300 s wait, so a start sample and a later one have been taken and
  // stored.
  for (int i = 0; i < 500 && g_sampler_sleeps.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(g_sampler_sleeps.load(), 3);
  EXPECT_EQ(sampler_waits(), (std::vector<long long>{60, 300, 300}));
  auto s = stored("2026-03-10");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->memory.private_start.size(), 1u);
  EXPECT_EQ(s->app_starts, 1u);
  EXPECT_GT(s->memory.private_peak, 0u);
}

// The fixture's sleep parks the sampler in its first wait, so the stored row comes from the calls
// made here. Sampling with false records the peak but no start value.
TEST_F(Start, ShutDownBeforeTheFirstTickStillStoresTheSample) {
  health::start(db);
  health::CLOSING = true;
  health::sample_memory(false);
  health::flush();
  auto s = stored("2026-03-10");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->memory.private_start.empty());
  EXPECT_GT(s->memory.private_peak, 0u);
}

// Holds the readers back until `open` is set and lists the serials that reached them. Both are
// guarded by `m`.
struct ProbeGate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> serials;
};
ProbeGate& gate() {
  static auto* g = new ProbeGate();
  return *g;
}
// Notes the serial, reports its arrival and then blocks until the gate opens. The kind is built
// from both arguments, so the test can tell which request produced the recorded facts.
void gated_reader(const std::string& serial, const std::string& package, adb::DeviceFacts& out) {
  std::unique_lock<std::mutex> l(gate().m);
  gate().serials.push_back(serial);
  gate().cv.notify_all();
  gate().cv.wait(l, [] { return gate().open; });
  out.kind = serial + "/" + package;
}

TEST_F(Recording, ProbesCollapseToOneRunningAndTheLatestPending) {
  health::testing::set_facts_reader(&gated_reader);
  health::probe_device("first", "p");
  {
    std::unique_lock<std::mutex> l(gate().m);
    // The first probe must be inside the reader before more are asked for; otherwise "first" might
    // still be waiting and be replaced itself.
    ASSERT_TRUE(gate().cv.wait_for(l, std::chrono::seconds(5), [] { return gate().serials.size() == 1; }));
  }
  health::probe_device("second", "p");
  // Takes the place of "second", which is still pending, so that one is not read at all.
  health::probe_device("third", "q");
  {
    std::lock_guard<std::mutex> l(gate().m);
    // The gate stays open from here on, so the reader for "third" passes without a stop.
    gate().open = true;
  }
  gate().cv.notify_all();
  // The results arrive from another thread, and "first/p" may be seen for a while, so the loop
  // polls for the last one for up to 5 seconds.
  for (int i = 0; i < 500; ++i) {
    auto day = held_day();
    if (day && day->counts.device.kind == "third/q") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(held_day()->counts.device.kind, "third/q");
  std::lock_guard<std::mutex> l(gate().m);
  EXPECT_EQ(gate().serials, (std::vector<std::string>{"first", "third"}));
  health::testing::set_facts_reader(nullptr);
}

}  // namespace
}  // namespace health_tests
