// Nuke Fleet: the schedule arithmetic, the last fired wave in a real database file across
// restarts, dry runs and write failures, the claim-visit hold, settings and the tap gate.
#include <gtest/gtest.h>

#include <limits>

#include "automations/nuke_fleet.hpp"
#include "battle_fixture.hpp"
#include "config.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "write_lock.hpp"

namespace battle_tests {
namespace {

using automations::nuke_fleet::LAST_FIRED_KEY;
using automations::nuke_fleet::NukeFleetAutomation;

using testing_support::WriteLock;

struct NukeFleetTest : ::testing::Test {
  testing_support::TempDir dir;
  std::filesystem::path file = dir / "quarnix.db";
  std::shared_ptr<db::Database> db = open();
  automations::nuke_fleet::SharedTracker tracker =
      std::make_shared<util::Poisonable<wave_tracker::WaveTracker>>();
  Driver d;

  std::shared_ptr<db::Database> open() {
    auto opened = db::Database::open(file, std::chrono::milliseconds(50));
    EXPECT_TRUE(opened) << opened.error();
    return *opened;
  }
  std::unique_ptr<NukeFleetAutomation> make(const std::string& yaml = "") {
    return std::make_unique<NukeFleetAutomation>(db, tracker, config::parse_config(yaml, "/t/config.yaml"), d.clock);
  }
  // Two agreeing readings captured just now: the tracker's wave (and tier) are fresh.
  void read(std::int64_t wave, std::optional<std::int64_t> tier = 14) {
    auto guard = tracker->lock();
    d.clock->advance(10ms);
    guard->observe(true, wave_tracker::ReadResult(wave_tracker::Reading{wave, tier}), d.clock->now() - 5ms);
    guard->observe(true, wave_tracker::ReadResult(wave_tracker::Reading{wave, tier}), d.clock->now());
  }
  Json stored() {
    auto v = db->get_setting(LAST_FIRED_KEY);
    EXPECT_TRUE(v);
    return v && *v ? **v : Json("absent");
  }
  // One tap step at wave `wave`.
  std::optional<Json> fire_at(NukeFleetAutomation& a, std::int64_t wave, bool dry_run = false) {
    read(wave);
    return a.tick_with(dry_run, NUKE, adb::Tap{105, 845}, d.sender());
  }
};

TEST_F(NukeFleetTest, NextTargetRows) {
  const auto max = std::numeric_limits<std::int64_t>::max();
  struct Row {
    const char* yaml;
    std::optional<std::int64_t> last_fired;
    std::optional<std::int64_t> target;
  };
  const Row rows[] = {
      {"nuke_fleet: {tier: '14'}", std::nullopt, 2495},
      {"nuke_fleet: {tier: '14'}", 2495, 3495},
      {"nuke_fleet: {tier: '14'}", 11495, 11750},  // the bonus fleet before 12495
      {"nuke_fleet: {tier: '14'}", 11750, 11850},
      {"nuke_fleet: {tier: '14'}", 3600, 4495},  // a late tap: the schedule goes on from it
      {"nuke_fleet: {tier: '14', include_bonus: false}", 11495, 12495},
      {"nuke_fleet: {mode: custom, first_wave: 1000, interval_waves: 500}", std::nullopt, 1000},
      {"nuke_fleet: {mode: custom, first_wave: 1000, interval_waves: 500}", 1003, 1500},
      {"nuke_fleet: {mode: custom, first_wave: 1000, interval_waves: 500}", 1501, 2000},
      {"nuke_fleet: {tier: '20'}", 10255, 10265},
      {"nuke_fleet: {tier: '20', include_bonus: false}", 10255, 10265},
      {"nuke_fleet: {tier: '20'}", 10265, 10275},
      {"nuke_fleet: {tier: '20'}", 10345, 10350},
      {"nuke_fleet: {tier: legends}", 894, 895},
      {"nuke_fleet: {tier: legends}", 895, 925},
      {"nuke_fleet: {tier: '1'}", 1, 15000},
      // Past the 64-bit range there is no target.
      {"nuke_fleet: {mode: custom, first_wave: 1000000, interval_waves: 1000000}", max, std::nullopt},
      {"nuke_fleet: {tier: '21', include_bonus: false}", max - 3, max - 2},
      {"nuke_fleet: {tier: '21', include_bonus: false}", max - 1, std::nullopt},
      {"nuke_fleet: {tier: '21'}", max - 3, std::nullopt},  // only the bonus fleet is out of range
      {"nuke_fleet: {mode: custom, first_wave: 1, interval_waves: 1}", max - 1, max},
      // Without a tier reading the table has no row.
      {"", 2495, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.yaml << " after " << (row.last_fired ? *row.last_fired : 0));
    ASSERT_TRUE(db->set_setting(LAST_FIRED_KEY, row.last_fired ? Json(*row.last_fired) : Json(nullptr)));
    auto a = make(row.yaml);
    EXPECT_EQ(a->next_target(false), row.target);
  }
}

TEST_F(NukeFleetTest, AutomaticTierNeedsAFreshTierReading) {
  auto a = make();
  read(100, 14);
  EXPECT_EQ(a->next_target(false), 2495);
  read(100, 20);  // a conflicting tier is not believed at once
  read(101, 20);
  EXPECT_EQ(a->next_target(false), 5);
  d.clock->advance(7s);
  EXPECT_EQ(a->next_target(false), std::nullopt);
  EXPECT_EQ(a->get_status()["state"], "waiting_for_tier");
  tracker->lock().poison();
  read(102, 20);
  EXPECT_EQ(a->next_target(false), std::nullopt);
}

TEST_F(NukeFleetTest, StoredValueRows) {
  struct Row {
    Json value;
    std::optional<std::int64_t> restored;
  };
  const Row rows[] = {{3495, 3495}, {0, std::nullopt},     {-5, std::nullopt},
                      {3495.0, std::nullopt}, {"3495", std::nullopt}, {nullptr, std::nullopt},
                      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
                      {std::numeric_limits<std::uint64_t>::max(), std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.dump());
    ASSERT_TRUE(db->set_setting(LAST_FIRED_KEY, row.value));
    EXPECT_EQ(make()->last_fired_wave(), row.restored);
  }
}

TEST_F(NukeFleetTest, FiresAtTheScheduledWaveAndRemembersItAcrossARestart) {
  auto a = make("nuke_fleet: {tier: '14'}");
  EXPECT_FALSE(fire_at(*a, 2494));
  auto e = fire_at(*a, 2495);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (Json{{"event", "nuke_fleet_fired"}, {"automation", "nuke_fleet"}, {"wave", 2495}, {"target_wave", 2495},
                      {"x", 105}, {"y", 845}, {"confidence", 0.97}, {"dry_run", false}}));
  EXPECT_EQ(stored(), 2495);
  EXPECT_EQ(a->get_status()["fires"], 1);

  // A new instance over the same file does not fire at that fleet again.
  db.reset();
  db = open();
  auto b = make("nuke_fleet: {tier: '14'}");
  EXPECT_EQ(b->last_fired_wave(), 2495);
  EXPECT_EQ(b->next_target(false), 3495);
  EXPECT_FALSE(fire_at(*b, 2600));
  // A late reading fires once and the schedule goes on from the recorded wave.
  EXPECT_EQ(fire_at(*b, 3600)->value("wave", 0), 3600);
  EXPECT_EQ(b->next_target(false), 4495);
  EXPECT_EQ(stored(), 3600);

  // A reading past the next fleet too: the wave of the tap is recorded, not the fleet it was
  // for, so the skipped fleet is not fired at once more.
  d.clock->advance(6s);
  auto late = fire_at(*b, 5600);
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)["target_wave"], 4495);
  EXPECT_EQ(stored(), 5600);
  EXPECT_EQ(b->last_fired_wave(), 5600);
  d.clock->advance(6s);
  EXPECT_FALSE(fire_at(*b, 5601));
  EXPECT_EQ(b->next_target(false), 6495);
}

TEST_F(NukeFleetTest, LowerWaveStartsTheScheduleAgain) {
  ASSERT_TRUE(db->set_setting(LAST_FIRED_KEY, 3495));
  auto a = make("nuke_fleet: {tier: '14'}");
  EXPECT_FALSE(fire_at(*a, 3500));
  EXPECT_EQ(stored(), 3495);
  EXPECT_FALSE(fire_at(*a, 90));  // a new run
  EXPECT_EQ(stored(), nullptr);
  EXPECT_EQ(a->next_target(false), 2495);
}

// Another tier read at a higher wave is a new run as well: the schedule starts from its first
// fleet at once.
TEST_F(NukeFleetTest, AnotherTierStartsTheScheduleAgain) {
  ASSERT_TRUE(db->set_setting(LAST_FIRED_KEY, 3495));
  auto a = make("nuke_fleet: {tier: '14'}");
  EXPECT_FALSE(fire_at(*a, 3500));
  for (int i = 0; i < 8 && tracker->lock()->current_tier(d.clock->now()) != 15; ++i) read(3600, 15);
  ASSERT_EQ(tracker->lock()->current_tier(d.clock->now()), 15);
  auto e = a->tick_with(false, NUKE, adb::Tap{105, 845}, d.sender());
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["target_wave"], 2495);
  EXPECT_EQ(stored(), 3600);
}

TEST_F(NukeFleetTest, DryRunStoresNothingAndTheRealValueReturnsAfterIt) {
  ASSERT_TRUE(db->set_setting(LAST_FIRED_KEY, 2495));
  auto a = make("nuke_fleet: {tier: '14'}");
  auto e = fire_at(*a, 3495, true);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["dry_run"], true);
  EXPECT_EQ(stored(), 2495);
  EXPECT_EQ(a->next_target(true), 4495);
  // A lower wave in dry run restarts only the dry-run schedule.
  EXPECT_FALSE(fire_at(*a, 100, true));
  EXPECT_EQ(a->next_target(true), 2495);
  EXPECT_EQ(stored(), 2495);
  // Back to real runs: the real last fired wave applies again.
  EXPECT_EQ(a->next_target(false), 3495);
  EXPECT_EQ(a->last_fired_wave(), 2495);
}

TEST_F(NukeFleetTest, DryRunScheduleGoesOnFromItsOwnFleets) {
  ASSERT_TRUE(db->set_setting(LAST_FIRED_KEY, 3495));
  auto a = make("nuke_fleet: {tier: '14'}");
  EXPECT_FALSE(fire_at(*a, 100, true));  // below the real fleet: a new dry-run schedule
  ASSERT_TRUE(fire_at(*a, 2495, true));
  d.clock->advance(6s);
  EXPECT_FALSE(fire_at(*a, 2600, true));
  EXPECT_EQ(a->next_target(true), 3495);
  EXPECT_EQ(stored(), 3495);
  // A late dry-run tap goes on from its own wave too.
  d.clock->advance(6s);
  ASSERT_TRUE(fire_at(*a, 4600, true));
  d.clock->advance(6s);
  EXPECT_FALSE(fire_at(*a, 4601, true));
  EXPECT_EQ(a->next_target(true), 5495);
  EXPECT_EQ(stored(), 3495);
}

TEST_F(NukeFleetTest, WriteFailuresAreLoggedTheTapStillCounts) {
  ASSERT_TRUE(db->set_setting(LAST_FIRED_KEY, 2495));
  auto a = make("nuke_fleet: {tier: '14'}");
  testing_support::LogCapture logs;
  {
    WriteLock lock(file);
    auto e = fire_at(*a, 3495);
    ASSERT_TRUE(e);
    EXPECT_TRUE(logs.contains("Nuke Fleet persistence failed: "));
    EXPECT_EQ(a->last_fired_wave(), 3495);
    // A new run whose clear cannot be stored stops the step and is tried again.
    d.clock->advance(10s);
    EXPECT_FALSE(fire_at(*a, 2495));
    EXPECT_TRUE(logs.contains("Nuke Fleet reset failed: "));
    EXPECT_EQ(a->last_fired_wave(), 3495);
  }
  EXPECT_EQ(stored(), 2495);
  auto e = fire_at(*a, 2495);
  ASSERT_TRUE(e);
  EXPECT_EQ(stored(), 2495);
  EXPECT_EQ(a->next_target(false), 3495);
}

TEST_F(NukeFleetTest, CooldownAfterATapAndConfigureCancelsIt) {
  auto a = make("nuke_fleet: {mode: custom, first_wave: 10, interval_waves: 1}");
  ASSERT_TRUE(fire_at(*a, 10));
  d.clock->advance(4s);
  EXPECT_FALSE(fire_at(*a, 11));
  a->configure({});
  EXPECT_TRUE(fire_at(*a, 12));
  d.clock->advance(5s);
  EXPECT_TRUE(fire_at(*a, 13));
}

TEST_F(NukeFleetTest, FailedTapIsLoggedAndTriedAgain) {
  auto a = make("nuke_fleet: {tier: '14'}");
  testing_support::LogCapture logs;
  d.reply = Json{{"ok", false}, {"error", "Screen changed after capture or a manual gesture is active"}};
  EXPECT_FALSE(fire_at(*a, 2495));
  EXPECT_TRUE(logs.contains("Nuke Fleet tap failed: \"Screen changed after capture or a manual gesture is active\""));
  EXPECT_EQ(stored(), "absent");
  d.reply.reset();
  EXPECT_TRUE(fire_at(*a, 2496));
}

TEST_F(NukeFleetTest, HoldsClaimVisitsNearATarget) {
  auto a = make("nuke_fleet: {enabled: true, tier: '14'}");
  ASSERT_TRUE(db->set_setting(LAST_FIRED_KEY, 2495));
  a = make("nuke_fleet: {enabled: true, tier: '14'}");
  auto frame_at = [&](std::int64_t wave) {
    read(wave);
    auto s = d.shot(battle());
    a->on_observed_frame(s.frame, s.snapshot, "SIM0001", true);
  };
  frame_at(3484);
  EXPECT_FALSE(a->holds_claim_visits());
  testing_support::LogCapture logs;
  frame_at(3485);
  EXPECT_TRUE(a->holds_claim_visits());
  EXPECT_TRUE(logs.contains("Nuke Fleet holding claim visits for wave 3495 (current 3485)"));
  EXPECT_EQ(a->get_status()["holding_claims"], true);
  d.clock->advance(89s);
  frame_at(3486);
  EXPECT_TRUE(a->holds_claim_visits());
  d.clock->advance(1s);
  frame_at(3486);
  EXPECT_FALSE(a->holds_claim_visits());
  a->set_enabled(false);
  EXPECT_FALSE(a->holds_claim_visits());
}

TEST_F(NukeFleetTest, ConfigureRows) {
  auto a = make();
  struct Row {
    automations::Settings patch;
    const char* key;
    Json want;
  };
  const Row rows[] = {
      {{{"first_wave", 2500.0}}, "first_wave", 2500},
      {{{"first_wave", 1200}}, "first_wave", 1200},
      {{{"first_wave", -3}}, "first_wave", 1},
      {{{"interval_waves", 5000000}}, "interval_waves", 1000000},
      {{{"tier", "25"}}, "tier", "auto"},
      {{{"tier", "legends"}}, "tier", "legends"},
      {{{"mode", "weekly"}}, "mode", "fleet_table"},
      {{{"mode", "custom"}}, "mode", "custom"},
      {{{"include_bonus", 1}}, "include_bonus", true},
      {{{"match_threshold", 0.2}}, "match_threshold", 0.5},
      {{{"post_tap_cooldown", 100}}, "post_tap_cooldown", 60.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(Json(row.patch).dump());
    auto b = make();
    b->configure(row.patch);
    bool found = false;
    for (const auto& descriptor : b->settings_schema())
      if (descriptor["key"] == row.key) {
        found = true;
        EXPECT_EQ(descriptor["value"], row.want);
      }
    EXPECT_TRUE(found);
  }
  auto schema = a->settings_schema();
  ASSERT_EQ(schema.size(), 7u);
  EXPECT_EQ(schema[3]["options"].size(), 26u);
  EXPECT_EQ(schema[3]["options"][24], (Json{{"value", "24"}, {"label", "Tier 24"}}));
  EXPECT_EQ(schema[3]["options"][25], (Json{{"value", "legends"}, {"label", "Legends"}}));
  EXPECT_TRUE(schema[1]["value"].is_number_integer());
  EXPECT_TRUE(schema[5]["max"].is_number_integer());
  EXPECT_TRUE(schema[5]["value"].is_number_float());
  EXPECT_EQ(schema[4], (Json{{"key", "include_bonus"}, {"label", "Include Bonus Fleets"}, {"type", "bool"}, {"value", true}}));
  EXPECT_FALSE(a->enabled());
  EXPECT_TRUE(make("nuke_fleet: {enabled: true}")->enabled());
  EXPECT_FALSE(make("nuke_fleet: {enabled: 'yes'}")->enabled());
  EXPECT_EQ(a->capture_refresh_after(), std::chrono::milliseconds(500));
}

TEST_F(NukeFleetTest, TapOnlyOnAUsableBattleFrame) {
  ASSERT_TRUE(db->set_setting(LAST_FIRED_KEY, nullptr));
  struct Row {
    const char* name;
    std::function<void(Driver::Shot&)> change;
    bool fires;
  };
  const Row rows[] = {
      {"usable", [](Driver::Shot&) {}, true},
      {"home scene", [](Driver::Shot& s) { s.snapshot.scene = game_state::Scene::home; }, false},
      {"background", [](Driver::Shot& s) { s.snapshot.visibility = game_state::AppVisibility::background; }, false},
      {"Nuke not ready",
       [](Driver::Shot& s) {
         auto o = std::make_shared<Observation>(*s.snapshot.run_controls);
         o->nuke = NukeState::absent;
         s.snapshot.run_controls = o;
       },
       false},
      {"confidence below the threshold",
       [](Driver::Shot& s) {
         auto o = std::make_shared<Observation>(*s.snapshot.run_controls);
         o->nuke_target->confidence = 0.79;
         s.snapshot.run_controls = o;
       },
       false},
      {"past the frame edge",
       [](Driver::Shot& s) {
         auto o = std::make_shared<Observation>(*s.snapshot.run_controls);
         o->nuke_target->bounds.x = FRAME_W - 89;
         s.snapshot.run_controls = o;
       },
       false},
      {"stale frame", [](Driver::Shot& s) { s.frame.screen_epoch -= 1; }, false},
      {"old frame", [](Driver::Shot& s) { s.frame.captured_at -= 2001ms; s.snapshot.captured_at = s.frame.captured_at; }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto a = make("nuke_fleet: {tier: '14'}");
    read(2495);
    auto s = d.shot(nuke_ready());
    row.change(s);
    auto e = a->on_observed_frame(s.frame, s.snapshot, "SIM0001", true);
    EXPECT_EQ(event_of(e), row.fires ? "nuke_fleet_fired" : "");
  }
}

TEST_F(NukeFleetTest, StatusAndDeviceChange) {
  auto a = make("nuke_fleet: {tier: '14'}");
  EXPECT_EQ(a->get_status(), (Json{{"current_wave", nullptr}, {"fires", 0}, {"holding_claims", false},
                                   {"next_wave", 2495}, {"state", "waiting_for_wave"}}));
  read(2500);
  EXPECT_EQ(a->get_status()["state"], "waiting_for_nuke");
  EXPECT_EQ(a->get_status()["current_wave"], 2500);
  ASSERT_TRUE(fire_at(*a, 2500, true));
  EXPECT_EQ(a->get_status()["next_wave"], 3495);  // the dry-run schedule of the last step
  a->on_device_changed();
  EXPECT_EQ(a->next_target(true), 2495);
}

}  // namespace
}  // namespace battle_tests
