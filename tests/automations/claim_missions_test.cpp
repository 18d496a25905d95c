#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "automations/claim_daily_missions.hpp"
#include "claim_support.hpp"

namespace {

using namespace claim_tests;
using automations::claim_daily_missions::ClaimDailyMissions;
using automations::claim_daily_missions::Phase;
using missions::RewardState;

const auto ENTRY = control(400, 1300);
const auto CLAIM = control(800, 600);
const std::string KEY = "automation.claim_daily_missions.progress.SIM0001";

Screen menu_open() { return menu_with(MenuEntry::missions, ENTRY); }
missions::WeeklyReward reward(std::uint32_t milestone, RewardState state, int slot) {
  return missions::WeeklyReward{milestone, state, control(100 + 150 * slot, 1650), 150 + 150 * slot};
}
Screen page(std::optional<std::uint32_t> completed, bool claim, std::uint64_t layout = 1,
            std::vector<missions::WeeklyReward> weekly = {}) {
  missions::Observation m;
  m.in_missions = true;
  m.completed = completed;
  m.return_to_game = BACK;
  if (claim) m.daily_claim = CLAIM;
  m.daily_viewport = workshop::Bounds{0, 500, 1080, 1000};
  m.daily_layout = layout;
  m.weekly_ribbon = workshop::Bounds{0, 1600, 1000, 200};
  m.weekly_rewards = std::move(weekly);
  return Screen{Scene::missions, std::nullopt, m};
}
Screen splash() {
  missions::Observation m;
  m.reward_skip = SKIP;
  return Screen{Scene::missions, std::nullopt, m};
}

struct MissionsTest : ::testing::Test {
  Bed bed;
  std::shared_ptr<db::Database> db = bed.open();
  ClaimDailyMissions missions{db, bed.clock};
  void SetUp() override { missions.set_enabled(true); }
};

TEST_F(MissionsTest, DailyThenWeeklyClaimsConfirmedOnScreen) {
  bed.before_send = [&](const adb::FrameInput& input) {
    const std::string text = adb::to_string(input);
    Json want;
    if (text == "Tap(850, 630)") want = Json{{"kind", "daily"}, {"before", 4}};
    if (text == "Tap(150, 1680)") want = Json{{"kind", "weekly"}, {"milestone", 5}, {"skip_sent", false}};
    if (text == "Tap(550, 2030)") want = Json{{"kind", "weekly"}, {"milestone", 5}, {"skip_sent", true}};
    if (!want.is_null()) {
      EXPECT_EQ((*bed.stored(KEY))["pending"], want) << text;
    }
  };
  const auto late = std::vector{reward(15, RewardState::available, 0), reward(20, RewardState::locked, 1),
                                reward(25, RewardState::locked, 2), reward(30, RewardState::locked, 3)};
  const auto early = std::vector{reward(5, RewardState::available, 0), reward(10, RewardState::available, 1),
                                 reward(15, RewardState::available, 2)};
  const auto five_claimed = std::vector{reward(5, RewardState::claimed, 0), reward(10, RewardState::available, 1),
                                        reward(15, RewardState::available, 2)};

  const std::vector<Step> steps{
      {"badge", 0ms, home(), "", "", "confirming_menu_notification"},
      {"menu tapped", 0ms, home(), "missions_action", "Tap(70, 50)", ""},
      {"entry seen", 1s, menu_open(), "", "", "opening_daily_missions"},
      {"entry tapped", 0ms, menu_open(), "missions_action", "Tap(450, 1330)", ""},
      {"daily claim seen", 1s, page(4, true), "", "", "claiming_daily_missions"},
      {"daily claim tapped", 0ms, page(4, true), "missions_action", "Tap(850, 630)", ""},
      {"a rise by two is no confirmation", 1s, page(6, false), "", "", "verifying_daily_mission"},
      {"count + 1: receipt seen", 1s, page(5, false), "", "", ""},
      {"daily confirmed", 0ms, page(5, false), "missions_reward_confirmed", "", ""},
      {"no claim: seek the list top", 0ms, page(5, false), "missions_action", "Swipe(180, 700, 180, 1200, 350)",
       "seeking_first_daily_mission"},
      {"list read once", 1s, page(5, false), "", "", ""},
      {"list unmoved: scan down", 0ms, page(5, false), "missions_action", "Swipe(180, 1200, 180, 700, 350)",
       "scanning_daily_missions"},
      {"list read once more", 1s, page(5, false), "", "", ""},
      {"list end both ways: weekly next", 0ms, page(5, false), "", "", ""},
      {"milestone 5 not shown: ribbon back", 0ms, page(12, false, 1, late), "missions_action", "Swipe(200, 1700, 800, 1700, 350)",
       "seeking_first_weekly_reward"},
      {"milestone 5 seen", 1s, page(12, false, 1, early), "", "", "claiming_weekly_milestone"},
      {"milestone 5 tapped", 0ms, page(12, false, 1, early), "missions_action", "Tap(150, 1680)", ""},
      {"own splash: skip seen", 1s, splash(), "", "", "skipping_weekly_reward_splashes"},
      {"skip tapped", 0ms, splash(), "missions_action", "Tap(550, 2030)", ""},
      {"milestone shown claimed", 1s, page(12, false, 1, five_claimed), "", "", ""},
      {"weekly confirmed", 0ms, page(12, false, 1, five_claimed), "missions_reward_confirmed", "", ""},
  };
  run_steps(bed, missions, steps);
  const Json status = missions.get_status();
  EXPECT_EQ(status["daily_claims"], 1);
  EXPECT_EQ(status["weekly_claims"], 1);
  EXPECT_EQ(status["rewards"], 2);
  EXPECT_EQ(status["weekly_milestones_seen"], Json::array({5, 10, 15}));
  EXPECT_EQ(status["daily_scrolls"], 2);
  EXPECT_EQ(status["weekly_scrolls"], 1);
  EXPECT_EQ((*bed.stored(KEY))["pending"], nullptr);
}

// Goes to the weekly ribbon of an open page whose daily list never moves.
void to_weekly(Bed& bed, ClaimDailyMissions& m, std::uint32_t completed = 12) {
  for (int i = 0; i < 8 && m.phase() != Phase::SeekingWeekly; ++i) (void)bed.after(1s, m, page(completed, false));
  ASSERT_EQ(m.phase(), Phase::SeekingWeekly);
}

TEST_F(MissionsTest, WeeklyChoiceWithinTheCompletedCount) {
  to_weekly(bed, missions);
  const auto row = std::vector{reward(5, RewardState::claimed, 0), reward(10, RewardState::claimed, 1),
                               reward(15, RewardState::available, 2), reward(20, RewardState::locked, 3)};
  auto e = bed.after(1s, missions, page(12, false, 1, row));
  EXPECT_EQ(action_of(e), "Swipe(800, 1700, 200, 1700, 350)") << "15 is above 12: the ribbon moves on to the unseen 25";
  EXPECT_EQ(missions.state(), "scanning_weekly_rewards");
  const auto rest = std::vector{reward(20, RewardState::locked, 0), reward(25, RewardState::locked, 1),
                                reward(30, RewardState::locked, 2), reward(35, RewardState::locked, 3)};
  (void)bed.after(1s, missions, page(12, false, 1, rest));
  EXPECT_EQ(missions.phase(), Phase::Returning) << "all seven milestones seen, nothing to claim";
}

TEST_F(MissionsTest, ClaimWeeklyOffReturnsAfterTheDailyList) {
  missions.configure({{"claim_weekly", false}});
  to_weekly(bed, missions);
  (void)bed.after(1s, missions, page(12, false, 1, {reward(5, RewardState::available, 0)}));
  EXPECT_EQ(missions.phase(), Phase::Returning);
}

TEST_F(MissionsTest, ScrollLimits) {
  // A daily list that always moves: the 21st scroll is never sent.
  for (int i = 0; i < 200 && missions.phase() != Phase::SeekingWeekly; ++i)
    (void)bed.after(1s, missions, page(12, false, bed.inputs.size() + 100));
  EXPECT_EQ(bed.inputs.size(), 20u);
  EXPECT_EQ(missions.note(), "Daily list scan reached its limit; continuing with weekly rewards");
  // A ribbon that never shows milestone 5: the 13th move is never sent.
  bed.inputs.clear();
  std::optional<Json> e;
  const auto far = std::vector{reward(15, RewardState::locked, 0), reward(20, RewardState::locked, 1)};
  for (int i = 0; i < 40 && event_of(e) != "missions_recovery"; ++i) e = bed.after(1s, missions, page(12, false, 1, far));
  ASSERT_EQ(event_of(e), "missions_recovery");
  EXPECT_EQ((*e)["reason"], "Weekly ribbon scan reached its limit; will recheck later");
  EXPECT_EQ(bed.inputs.size(), 12u);
}

TEST_F(MissionsTest, UnconfirmedDailyClaimIsNotReplayed) {
  (void)bed.step(missions, page(4, true));
  (void)bed.step(missions, page(4, true));
  ASSERT_EQ(action_of(bed.step(missions, page(4, true))), "Tap(850, 630)");
  std::optional<Json> e;
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(bed.after(1s, missions, page(6, true))) << "20 s to confirm";
  e = bed.after(1s, missions, page(6, true));
  ASSERT_EQ(event_of(e), "missions_recovery");
  EXPECT_EQ((*e)["reason"], "Daily claim was not confirmed; ending this visit without replaying it");
  EXPECT_EQ(bed.inputs.size(), 1u);
}

// The capture is lost right after the entry tap: the unconfirmed entry is recovered 8 s after
// the tap, the way back is held for 30 s and no longer, and a new device is visited at once.
TEST_F(MissionsTest, CaptureLostAfterTheEntryTap) {
  const std::vector<Step> steps{
      {"badge", 0ms, home(), "", "", ""},
      {"menu tapped", 0ms, home(), "missions_action", "Tap(70, 50)", ""},
      {"entry seen", 1s, menu_open(), "", "", ""},
      {"entry tapped", 0ms, menu_open(), "missions_action", "Tap(450, 1330)", ""},
  };
  run_steps(bed, missions, steps);
  ASSERT_EQ(missions.phase(), Phase::DailyList);

  bed.clock->advance(7999ms);
  EXPECT_FALSE(missions.on_tick_without_frame(SERIAL, false)) << "the entry tap is 1 ms short of 8 s old";
  EXPECT_EQ(missions.phase(), Phase::DailyList);
  bed.clock->advance(1ms);
  const auto recovered = missions.on_tick_without_frame(SERIAL, false);
  ASSERT_EQ(event_of(recovered), "missions_recovery");
  EXPECT_EQ((*recovered)["reason"], "Entry was not confirmed before capture loss; returning when a fresh screen is available");
  EXPECT_EQ(missions.phase(), Phase::Returning);

  bed.clock->advance(29999ms);
  EXPECT_TRUE(missions.needs_input_confirmation()) << "the way back 1 ms short of 30 s";
  EXPECT_FALSE(missions.on_tick_without_frame(SERIAL, false));
  EXPECT_EQ(missions.phase(), Phase::Returning);
  bed.clock->advance(1ms);
  EXPECT_FALSE(missions.needs_input_confirmation()) << "the way back at 30 s";
  EXPECT_FALSE(missions.on_tick_without_frame(SERIAL, false));
  EXPECT_EQ(missions.phase(), Phase::Idle);
  EXPECT_EQ(missions.note(), "Return navigation timed out; released input");
  EXPECT_EQ(missions.state(), "cooldown");
  EXPECT_FALSE(missions.claim_observation_due()) << "cooling down";

  missions.on_device_changed();
  EXPECT_TRUE(missions.claim_observation_due()) << "another device is visited at once";
  EXPECT_EQ(missions.state(), "scanning");
  EXPECT_EQ(missions.note(), "");
}

TEST_F(MissionsTest, ResumptionAtLoadAndSplashes) {
  struct Case {
    const char* name;
    Json pending;
    std::int64_t age;
    Phase phase;
  };
  const std::vector<Case> cases{
      {"daily, 20 s", {{"kind", "daily"}, {"before", 3}}, 20, Phase::VerifyingDaily},
      {"daily, 21 s", {{"kind", "daily"}, {"before", 3}}, 21, Phase::Idle},
      {"daily, clock went back", {{"kind", "daily"}, {"before", 3}}, -30, Phase::VerifyingDaily},
      {"weekly, 20 s", {{"kind", "weekly"}, {"milestone", 5}, {"skip_sent", false}}, 20, Phase::VerifyingWeekly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed b;
    b.store(KEY, Json{{"intent_at", b.utc_now() - c.age}, {"pending", c.pending}});
    ClaimDailyMissions m(b.open(), b.clock);
    m.set_enabled(true);
    (void)b.step(m, Screen{Scene::unknown, std::nullopt, missions::Observation{}});
    EXPECT_EQ(m.phase(), c.phase);
    if (c.phase == Phase::Idle) {
      EXPECT_EQ(m.note(), "Previous mission attempt expired; checking current controls again");
      EXPECT_EQ((*b.stored(KEY))["pending"], nullptr);
    }
  }
  // A splash in Idle is never tapped; one shown 61 s after the weekly tap is not this flow's.
  (void)bed.step(missions, splash());
  (void)bed.step(missions, splash());
  EXPECT_EQ(missions.state(), "waiting_for_reward_context");
  Bed b;
  b.store(KEY, Json{{"intent_at", b.utc_now() - 15}, {"pending", {{"kind", "weekly"}, {"milestone", 5}, {"skip_sent", false}}}});
  ClaimDailyMissions m(b.open(), b.clock);
  m.set_enabled(true);
  (void)b.step(m, splash());
  b.clock->set_utc(b.clock->utc() + std::chrono::seconds(46));
  (void)b.step(m, splash());
  (void)b.step(m, splash());
  EXPECT_TRUE(b.inputs.empty()) << "no skip 61 s after the intent";
  EXPECT_EQ(m.phase(), Phase::Returning);
}

// A weekly reward whose splash skip was sent is not skipped again: a splash still shown after
// the skip (the game slow to take it) gets no second tap, whether the flow sent the skip just
// now or a restart found its record.
TEST_F(MissionsTest, ASkipSentIsNeverSentAgain) {
  for (bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "resumed from the record" : "in one visit");
    Bed b;
    b.store(KEY, Json{{"intent_at", b.utc_now() - 5}, {"pending", {{"kind", "weekly"}, {"milestone", 5}, {"skip_sent", resumed}}}});
    ClaimDailyMissions m(b.open(), b.clock);
    m.set_enabled(true);
    std::size_t skips = 0;
    for (int i = 0; i < 6; ++i) {
      (void)b.after(1s, m, splash());
      skips = static_cast<std::size_t>(std::count(b.inputs.begin(), b.inputs.end(), "Tap(550, 2030)"));
    }
    EXPECT_EQ(skips, resumed ? 0u : 1u) << "one skip at most";
    EXPECT_EQ((*b.stored(KEY))["pending"]["skip_sent"], true);
  }
}

TEST(MissionsSettings, SchemaAndClamps) {
  Bed bed;
  ClaimDailyMissions m(bed.open(), bed.clock);
  m.configure({{"check_interval_secs", 10}, {"action_interval_secs", "2"}, {"claim_weekly", 1}});
  const auto schema = m.settings_schema();
  ASSERT_EQ(schema.size(), 3u);
  EXPECT_EQ(schema[0].dump(), R"({"key":"claim_weekly","label":"Claim weekly mission milestones","type":"bool","value":true})");
  EXPECT_EQ(schema[1].dump(),
            R"j({"key":"check_interval_secs","label":"Mission check cooldown (s)","max":3600,"min":30,"step":30,"type":"number","value":30.0})j");
  EXPECT_EQ(schema[2].dump(),
            R"j({"key":"action_interval_secs","label":"Delay between actions (s)","max":10,"min":0.5,"step":0.5,"type":"number","value":1.0})j");
}

// Through the real device link to the simulated phone.
TEST(MissionsEndToEnd, TapsReachThePhoneAndOtherInputEndsTheVisit) {
  Phone phone;
  Bed bed;
  ClaimDailyMissions missions(bed.open(), bed.clock);
  missions.set_enabled(true);
  const std::vector<std::pair<std::chrono::milliseconds, Screen>> frames{
      {0ms, home()}, {0ms, home()}, {1s, menu_open()}, {0ms, menu_open()}, {1s, page(4, true)}, {0ms, page(4, true)},
  };
  for (const auto& [dt, screen] : frames) (void)observe(bed, missions, dt, screen);
  EXPECT_EQ(phone.inputs(), (std::vector<std::string>{"Tap(70, 50)", "Tap(450, 1330)", "Tap(850, 630)"}));
  ASSERT_EQ(missions.phase(), Phase::VerifyingDaily);
  phone.other_input();
  auto e = observe(bed, missions, 1s, page(4, true));
  ASSERT_EQ(event_of(e), "missions_recovery");
  EXPECT_EQ((*e)["reason"], "Other input interrupted missions; returning without replaying reward taps");
  for (int i = 0; i < 3; ++i) (void)observe(bed, missions, 1s, page(4, true));
  const auto sent = phone.inputs();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "Tap(850, 630)"), 1) << "the daily claim is not replayed";
}

TEST(MissionsProperty, RewardTapsFollowTheirRecordAndAreNeverRepeated) {
  for (unsigned seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    Bed b;
    Disturbed<ClaimDailyMissions> run(b, seed);
    auto& rng = run.rng;
    const std::string& serial = run.serial;
    std::set<std::string> tapped;
    Screen shown;
    b.before_send = [&](const adb::FrameInput& input) {
      const std::string text = adb::to_string(input);
      auto record = [&] { return run.record("automation.claim_daily_missions.progress."); };
      if (text == "Tap(850, 630)") {
        const Json r = record();
        ASSERT_TRUE(r.is_object() && r["pending"].is_object()) << "daily tap without its record";
        EXPECT_EQ(r["pending"]["kind"], "daily");
        EXPECT_TRUE(tapped.insert(serial + r.dump()).second) << "a recorded daily intent tapped twice";
      }
      if (text == "Tap(550, 2030)") {
        const Json r = record();
        ASSERT_TRUE(r.is_object() && r["pending"].is_object());
        EXPECT_EQ(r["pending"]["skip_sent"], true) << "skip before its record";
      }
      if (shown.menu)
        for (const auto& w : shown.menu->weekly_rewards)
          if (w.target && text == adb::to_string(adb::FrameInput{automations::claim_family::centre(w.target->bounds)})) {
            const Json r = record();
            ASSERT_TRUE(r.is_object() && r["pending"].is_object()) << "weekly tap without its record";
            EXPECT_EQ(r["pending"]["milestone"], w.milestone);
            EXPECT_TRUE(tapped.insert(serial + r.dump()).second) << "a recorded weekly intent tapped twice";
          }
    };
    const std::vector<RewardState> states{RewardState::available, RewardState::claimed, RewardState::locked};
    for (int i = 0; i < 300; ++i) {
      Screen s;
      switch (rng() % 7) {
        case 0: s = home(rng() % 2); break;
        case 1: s = menu_open(); break;
        case 2:
        case 3: {
          std::vector<missions::WeeklyReward> ws;
          const std::uint32_t first = 5 * (1 + rng() % 4);
          for (int k = 0; k < 4 && first + 5 * k <= 35; ++k) ws.push_back(reward(first + 5 * k, states[rng() % 3], k));
          s = page(rng() % 4 ? std::optional<std::uint32_t>(rng() % 40) : std::nullopt, rng() % 2, rng() % 3, ws);
          break;
        }
        case 4: s = splash(); break;
        case 5: s = Screen{Scene::battle}; break;
        default: s = Screen{Scene::unknown, std::nullopt, missions::Observation{}}; break;
      }
      shown = s;
      run.step(s);
    }
  }
}

}  // namespace
