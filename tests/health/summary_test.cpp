// The daily summary, the stored days offered for upload and the preview.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "util/json.hpp"

namespace health_tests {
namespace {

using J = nlohmann::json;

// Every summary here is built for the fixed day 2026-03-09 from counts passed in directly, so the
// database only influences what summary() reads from it: the settings, the claims and the install
// id.
class Summary : public HealthTest {
 protected:
  J of(const health::Counts& c) { return health::summary(*db, date("2026-03-09"), c); }
};

// Each pair is a bucket index and its number of samples, not a time in milliseconds. A repeated
// index overwrites the earlier count instead of adding to it.
health::Counts with_capture(std::initializer_list<std::pair<int, std::uint32_t>> buckets) {
  health::Counts c;
  for (auto [i, n] : buckets) c.device.capture_ms[i] = n;
  return c;
}

TEST_F(Summary, KeysAndFixedValues) {
  J s = of(health::Counts{});
  // nlohmann::json iterates an object in sorted key order, so the expected list is alphabetical
  // and a new key has to be inserted at its sorted place.
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "automations", "cpu", "day", "device", "earned", "features", "game",
                                            "install_id", "memory_mib", "ocr", "os", "panics_caught", "ram_mib",
                                            "schema", "sessions", "unrecognized_screen_s", "vision",
                                            "watchdog_game_restarts"}));
  EXPECT_EQ(s["app"], "1.31.0+0");
  EXPECT_EQ(s["schema"], 1);
  EXPECT_EQ(s["day"], "2026-03-09");
  EXPECT_TRUE(s["game"].is_null());
  // Without samples a percentile is null and not 0, because 0 is a real reading: it is what a
  // sample in bucket 0 reports.
  EXPECT_TRUE(s["device"]["capture_ms_p50"].is_null());
  EXPECT_TRUE(s["vision"]["detect_ms_p95"].is_null());
  EXPECT_TRUE(s["memory_mib"]["private_start_p50"].is_null());
  EXPECT_EQ(s["ocr"], (J{{"cli_fallbacks", 0}, {"reads", 0}, {"timeouts", 0}}));
  std::string os = s["os"];
  EXPECT_FALSE(os.empty());
  EXPECT_NE(os.back(), ' ');
  EXPECT_NE(os.front(), ' ');
  EXPECT_TRUE(s["cpu"].contains("logical_cores"));
  EXPECT_EQ(s["cpu"].size(), 3u);
  EXPECT_TRUE(s["earned"].is_object());
  // The JSON library compares 0 and 0.0 as equal, so only the dumped text can show that these two
  // values stay floating point even when they are whole.
  std::string text = util::json::dump(s);
  EXPECT_NE(text.find("\"unrecognized_screen_s\":0.0"), std::string::npos);
  EXPECT_NE(text.find("\"engine_hours\":0.0"), std::string::npos);
}

TEST_F(Summary, Percentiles) {
  EXPECT_EQ(of(with_capture({{10, 1}}))["device"]["capture_ms_p50"], 8);
  EXPECT_EQ(of(with_capture({{10, 1}}))["device"]["capture_ms_p95"], 8);
  // With ten samples in each bucket, the tenth of twenty is still in bucket 0, so p50 is 0. Taking
  // the eleventh would give 86. The nineteenth, for p95, falls in bucket 20.
  J both = of(with_capture({{0, 10}, {20, 10}}))["device"];
  EXPECT_EQ(both["capture_ms_p50"], 0);
  EXPECT_EQ(both["capture_ms_p95"], 86);
  // The expected values fit 1.25^bucket - 1, rounded to the nearest integer: bucket 6 gives 3.81 -
  // 1 = 2.81, so 3, and bucket 20 gives 86.74 - 1 = 85.74, so 86. Low buckets share results, as 2,
  // 3 and 4 all report 1.
  const std::pair<int, int> values[] = {{0, 0},   {1, 0},     {2, 1},     {3, 1},      {4, 1},      {5, 2},     {6, 3},
                                        {10, 8}, {20, 86}, {30, 807}, {40, 7522}, {50, 70064}, {63, 1274473}};
  for (auto [bucket, value] : values) {
    health::Counts c;
    c.vision.detect_ms[bucket] = 1;
    EXPECT_EQ(of(c)["vision"]["detect_ms_p50"], value) << bucket;
  }
}

TEST_F(Summary, Conversions) {
  health::Counts c;
  // The samples are out of order on purpose: the median is 200 only if they are ordered first,
  // since the middle element as stored is 100.
  c.memory.private_start = {300, 100, 200};
  c.engine_secs = 5400;
  // A half rounds up: 12.5 becomes 13.0, where rounding to even would give 12.0.
  c.unrecognized_secs = 12.5;
  // Hours keep one decimal. 180 s is 0.05 h and rounds up to 0.1, while the 179 s used further
  // down is 0.0497 h and rounds to 0.0.
  c.memory.longest_uptime_s = 180;
  J s = of(c);
  EXPECT_EQ(s["memory_mib"]["private_start_p50"], 200);
  EXPECT_EQ(s["sessions"]["engine_hours"], 1.5);
  EXPECT_EQ(s["unrecognized_screen_s"], 13.0);
  EXPECT_EQ(s["memory_mib"]["longest_uptime_h"], 0.1);
  // With an even number of samples the median is the upper of the middle two, 200, and not their
  // average of 150.
  c.memory.private_start = {100, 200};
  c.engine_secs = 179;
  c.unrecognized_secs = 12.4;
  s = of(c);
  EXPECT_EQ(s["memory_mib"]["private_start_p50"], 200);
  EXPECT_EQ(s["sessions"]["engine_hours"], 0.0);
  EXPECT_EQ(s["unrecognized_screen_s"], 12.0);
  EXPECT_NE(util::json::dump(s).find("\"unrecognized_screen_s\":12.0"), std::string::npos);
}

TEST_F(Summary, InstallIdIsMadeOnceAndKept) {
  std::string first = of({})["install_id"];
  EXPECT_EQ(first.size(), 36u);
  // Index 14 of a 36-character UUID holds the version digit, and 4 marks a random one.
  EXPECT_EQ(first[14], '4');
  EXPECT_EQ(of({})["install_id"], first);
  EXPECT_EQ(**db->get_setting("health_install_id"), J(first));
  // A stored value that is not a string does not count as an id, so the next summary makes a new
  // one.
  ASSERT_TRUE(db->set_setting("health_install_id", 42).has_value());
  std::string replaced = of({})["install_id"];
  EXPECT_NE(replaced, first);
  EXPECT_EQ(replaced.size(), 36u);
  ASSERT_TRUE(db->set_setting("health_install_id", "").has_value());
  EXPECT_EQ(of({})["install_id"], "");
}

TEST_F(Summary, FeaturesFromTheSettings) {
  // Settings must match in type and in case: the string "true" is not the boolean, and "Legacy" is
  // not "legacy", so both features stay false until the exact values are stored below.
  ASSERT_TRUE(db->set_setting("dry_run", "true").has_value());
  ASSERT_TRUE(db->set_setting("detector_backend", "Legacy").has_value());
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(db->set_setting(fmt::format("automation.auto_{:02}.enabled", i), true).has_value());
  J f = of({})["features"];
  EXPECT_EQ(f["dry_run"], false);
  EXPECT_EQ(f["legacy_chosen"], false);
  // Fifty automations are enabled but the list stops at 48, keeping the first by name. The
  // two-digit padding makes name order equal number order, so auto_48 and auto_49 are the ones
  // left out.
  ASSERT_EQ(f["enabled_automations"].size(), 48u);
  EXPECT_EQ(f["enabled_automations"][0], "auto_00");
  EXPECT_EQ(f["enabled_automations"][47], "auto_47");
  ASSERT_TRUE(db->set_setting("dry_run", true).has_value());
  ASSERT_TRUE(db->set_setting("detector_backend", "legacy").has_value());
  f = of({})["features"];
  EXPECT_EQ(f["dry_run"], true);
  EXPECT_EQ(f["legacy_chosen"], true);
}

TEST_F(Summary, AutomationOutcomes) {
  health::Counts c;
  // The event name alone decides which total it joins: ok is claim 3 + workshop_purchase_confirmed
  // 2 = 5, and failed is action_failed 4 + the _timeout name 7 = 11. The action_failed count also
  // appears by itself as actions_failed.
  auto put = [&](const std::string& e, std::uint32_t n) { c.automations["workshop"][e] = n; };
  put("claim", 3);
  put("workshop_purchase_confirmed", 2);
  put("workshop_recovery", 1);
  put("action_failed", 4);
  put("workshop_action", 5);
  put(std::string(49, 'e') + "_timeout", 7);
  J o = of(c)["automations"]["workshop"];
  EXPECT_EQ(o["ok"], 5);
  EXPECT_EQ(o["recovered"], 1);
  EXPECT_EQ(o["failed"], 11);  // the dropped long name still counts
  EXPECT_EQ(o["actions"], 5);
  EXPECT_EQ(o["actions_failed"], 4);
  // Six names went in. The 57-character one is missing from the listed events although its 7 is in
  // the failed total.
  EXPECT_EQ(o["events"].size(), 5u);
  EXPECT_EQ(health::outcomes({{"nuke_fleet_fired", 2}, {"x_failed", 1}})["ok"], 2);
}

TEST_F(Summary, LongTextsAreCutAndBadKeysDropped) {
  health::Counts c;
  c.game = std::string(80, 'g');
  // An id with capitals and a hyphen loses its whole entry, whereas an overlong game name is only
  // shortened, from 80 characters to 64.
  c.automations["Bad-Id"]["claim"] = 1;
  J s = of(c);
  EXPECT_EQ(s["game"], std::string(64, 'g'));
  EXPECT_TRUE(s["automations"].empty());
}

TEST_F(Summary, EarnedGemsOfTheDay) {
  ASSERT_TRUE(db->record_claim({{"event", "claim"}, {"automation", "static_gem"}, {"gem_type", "gem"}}).has_value());
  // The claim is recorded without a date, so the day to ask for comes from the real clock and not
  // from the fixed date used by of().
  auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  J earned = health::summary(*db, today, {})["earned"];
  ASSERT_TRUE(earned.is_object());
  EXPECT_GT(earned.value("gem", 0), 0);
  // A readable store with no claims for the day gives an empty object. Null is kept for a store
  // that cannot be read, as the next test shows.
  EXPECT_EQ(health::summary(*db, today - std::chrono::days(1), {})["earned"], J::object());
}

TEST_F(Summary, UnreadableStoreDegradesOnlyItsKeys) {
  db->poison();
  J s = of({});
  EXPECT_TRUE(s["earned"].is_null());
  EXPECT_EQ(s["features"], (J{{"dry_run", false}, {"enabled_automations", J::array()}, {"legacy_chosen", false}}));
  // An id is still supplied when the settings cannot be read, so the key keeps its usual form.
  EXPECT_EQ(s["install_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(s["sessions"]["app_starts"], 0);
}

// ---- stored days ------------------------------------------------------------------------

class StoredDays : public HealthTest {
 protected:
  // The base set-up has to come first because it provides db. Binding then tells the health module
  // which database to use, which flush() needs as it takes no argument.
  void SetUp() override {
    HealthTest::SetUp();
    health::testing::bind(db);
  }
  // Listing is not a pure read: unsent_days() also stores the current day, so a call can add a row
  // to the table.
  std::vector<std::string> unsent() {
    std::vector<std::string> out;
    for (const auto& d : health::unsent_days(*db)) out.push_back(health::format_date(d.day));
    return out;
  }
};

TEST_F(StoredDays, EmptyOrOnlyToday) {
  EXPECT_TRUE(unsent().empty());
  health::engine_run_started();
  health::flush();
  EXPECT_TRUE(unsent().empty());
  EXPECT_EQ(row_count(), 1u);
}

TEST_F(StoredDays, OldestFirstWithoutSentAndToday) {
  for (const char* d : {"2026-03-01", "2026-03-02", "2026-03-03"})
    ASSERT_TRUE(db->save_health_day(d, R"({"app_starts":1})").has_value());
  ASSERT_TRUE(db->mark_health_day_sent("2026-03-02").has_value());
  set_time("2026-03-04T10:00:00Z");
  EXPECT_EQ(unsent(), (std::vector<std::string>{"2026-03-01", "2026-03-03"}));
  // The clock is about to go back a day, so the module's state is reset and bound again. With
  // 2026-03-03 as today, that row is no longer offered although it is still unsent.
  health::testing::reset();
  health::testing::bind(db);
  set_time("2026-03-03T10:00:00Z");
  EXPECT_EQ(unsent(), (std::vector<std::string>{"2026-03-01"}));
}

TEST_F(StoredDays, DayChangeStoresTheFinishedDayBeforeListing) {
  set_time("2026-03-09T23:59:00Z");
  health::engine_run_started();
  // Midnight passes with nothing flushed, so the run exists only in memory. The listing itself
  // must store it under the 9th before it reads the table, or the finished day would be missing.
  set_time("2026-03-10T00:01:00Z");
  auto days = health::unsent_days(*db);
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].day, date("2026-03-09"));
  EXPECT_EQ(days[0].summary["sessions"]["engine_runs"], 1);
  EXPECT_TRUE(stored("2026-03-10").has_value());  // today's row was written too
}

// Three kinds of row are skipped but not deleted: a date still to come, text that is not JSON, and
// a key in another date format.
TEST_F(StoredDays, FutureAndUnreadableRowsStay) {
  ASSERT_TRUE(db->save_health_day("2026-03-20", "{}").has_value());
  ASSERT_TRUE(db->save_health_day("2026-03-05", "not json").has_value());
  ASSERT_TRUE(db->save_health_day("03/06/2026", "{}").has_value());
  EXPECT_TRUE(unsent().empty());
  EXPECT_EQ(row_count(), 4u);  // today's row was added
}

TEST_F(StoredDays, SentDaySavedAgainIsOfferedAgain) {
  ASSERT_TRUE(db->save_health_day("2026-03-05", "{}").has_value());
  // Marking a date that has no row, here 2026-01-01, does no harm. Saving a day again later clears
  // its sent mark, so the newer counts go out.
  health::mark_sent(*db, {date("2026-03-05"), date("2026-01-01")});
  EXPECT_TRUE(unsent().empty());
  ASSERT_TRUE(db->save_health_day("2026-03-05", R"({"app_starts":2})").has_value());
  auto days = health::unsent_days(*db);
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].summary["sessions"]["app_starts"], 2);
}

TEST_F(StoredDays, Preview) {
  J p = health::preview(*db);
  // Uploading counts as enabled while the setting has never been stored.
  EXPECT_EQ(p, (J{{"days", J::array()}, {"enabled", true}}));
  ASSERT_TRUE(db->save_health_day("2026-03-05", "{}").has_value());
  ASSERT_TRUE(db->save_health_day("2026-03-06", "broken").has_value());
  health::mark_sent(*db, {date("2026-03-05")});
  health::engine_run_started();
  ASSERT_TRUE(db->set_setting("health_daily_enabled", false).has_value());
  p = health::preview(*db);
  EXPECT_EQ(p["enabled"], false);
  // Newest first: today with its live counts, then the 5th. Sent days stay in the preview, unlike
  // in unsent_days(), and the unreadable row of the 6th is left out.
  ASSERT_EQ(p["days"].size(), 2u);
  EXPECT_EQ(p["days"][0]["day"], "2026-03-10");
  EXPECT_EQ(p["days"][0]["sent"], false);
  EXPECT_EQ(p["days"][0]["summary"]["sessions"]["engine_runs"], 1);
  EXPECT_EQ(p["days"][1]["day"], "2026-03-05");
  EXPECT_EQ(p["days"][1]["sent"], true);
  ASSERT_TRUE(db->save_health_day("2026-03-05", "{}").has_value());
  EXPECT_EQ(health::preview(*db)["days"][1]["sent"], false);
}

TEST_F(StoredDays, PreviewShowsADayHeldAcrossMidnightUnderItsOwnDate) {
  set_time("2026-03-09T23:59:00Z");
  health::engine_run_started();
  set_time("2026-03-10T00:01:00Z");
  J p = health::preview(*db);
  // The preview shows the held counts under the 9th and adds no entry for the 10th, whereas
  // unsent_days() in the same situation stores a row for the new day.
  ASSERT_EQ(p["days"].size(), 1u);
  EXPECT_EQ(p["days"][0]["day"], "2026-03-09");
}

}  // namespace
}  // namespace health_tests
