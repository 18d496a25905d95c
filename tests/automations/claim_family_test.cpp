#include <gtest/gtest.h>

#include "adb.hpp"
#include "automations/claim_family.hpp"
#include "automations/view_exit.hpp"
#include "daily_gems.hpp"
#include "event_rewards.hpp"
#include "guild_rewards.hpp"
#include "missions.hpp"
#include "simphone.hpp"

namespace {

using namespace automations;
using claim_family::Stability;
using game_state::Scene;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ClaimStability, TwoObservationsInPlace) {
  struct Step {
    std::string key;
    cv::Rect box;
    bool stable;
  };
  const std::vector<std::pair<std::string, std::vector<Step>>> cases{
      {"within 3 pixels", {{"menu", {90, 190, 20, 20}, false}, {"menu", {93, 187, 20, 20}, true}}},
      {"4 pixels across", {{"menu", {90, 190, 20, 20}, false}, {"menu", {94, 190, 20, 20}, false}}},
      {"4 pixels down", {{"menu", {90, 190, 20, 20}, false}, {"menu", {90, 194, 20, 20}, false}}},
      {"another key", {{"menu", {90, 190, 20, 20}, false}, {"entry", {90, 190, 20, 20}, false}}},
      {"restarts after a move",
       {{"menu", {90, 190, 20, 20}, false}, {"menu", {94, 190, 20, 20}, false}, {"menu", {94, 190, 20, 20}, true}}},
      {"stays stable", {{"a", {0, 0, 9, 9}, false}, {"a", {0, 0, 9, 9}, true}, {"a", {1, 1, 9, 9}, true}}},
  };
  for (const auto& [name, steps] : cases) {
    std::optional<Stability> memory;
    for (std::size_t i = 0; i < steps.size(); ++i)
      EXPECT_EQ(claim_family::stable(memory, steps[i].key, steps[i].box), steps[i].stable) << name << ", step " << i;
  }
  std::optional<Stability> memory;
  claim_family::stable(memory, "odd", cv::Rect(10, 10, 5, 7));
  EXPECT_EQ(memory, (Stability{"odd", 12, 13, 1}));
  claim_family::stable(memory, "neg", cv::Rect(-5, -5, 5, 5));
  EXPECT_EQ(memory->x, -3) << "halves truncate toward zero";
}

// ---- exit pacing -------------------------------------------------------------------------

const Instant T0 = Instant(std::chrono::hours(100));

TEST(ClaimViewExit, PacingOfExitAttempts) {
  for (const int wait : {6, 8, 10}) {
    SCOPED_TRACE(wait);
    view_exit::ViewExit pacing{seconds(wait)};
    pacing.entered_by_flow = true;
    using A = view_exit::Answer;
    EXPECT_EQ(pacing.step(T0), A{});
    EXPECT_EQ(pacing.step(T0 + seconds(wait) - milliseconds(1)), A{});
    EXPECT_EQ(pacing.step(T0 + seconds(wait)), (A{A::exit, 1}));
    const Instant first = T0 + seconds(wait);
    EXPECT_EQ(pacing.step(first + seconds(6) - milliseconds(1)), A{});
    EXPECT_EQ(pacing.step(first + seconds(6)), (A{A::exit, 2}));
    EXPECT_EQ(pacing.step(first + seconds(12)), (A{A::exit, 3}));
    EXPECT_EQ(pacing.step(first + seconds(17)), A{});
    EXPECT_EQ(pacing.step(first + seconds(18)), (A{A::give_up, 0}));
    pacing.recognised();
    EXPECT_EQ(pacing.step(first + seconds(30)), A{}) << "a recognised screen starts the wait again";
    EXPECT_EQ(pacing.step(first + seconds(30 + wait)), (A{A::exit, 1}));
  }
  view_exit::ViewExit not_ours(seconds(8));
  EXPECT_EQ(not_ours.step(T0), view_exit::Answer{});
  EXPECT_EQ(not_ours.step(T0 + seconds(8)), (view_exit::Answer{view_exit::Answer::release, 0}));
  EXPECT_EQ(not_ours.attempts, 0u);
}

game_state::Snapshot scene(Scene s) {
  auto snap = game_state::Snapshot::empty("test");
  snap.scene = s;
  return snap;
}

TEST(ClaimViewExit, OtherScreens) {
  auto guild_page = scene(Scene::guild);
  guild_page.guild_rewards = std::make_shared<guild_rewards::Observation>(guild_rewards::Observation{.in_guild = true});
  auto guild_unread = scene(Scene::guild);
  guild_unread.guild_rewards = std::make_shared<guild_rewards::Observation>();
  auto missions_page = scene(Scene::missions);
  auto m = std::make_shared<missions::Observation>();
  m->in_missions = true;
  missions_page.missions = m;
  auto events_page = scene(Scene::events);
  events_page.event_rewards = std::make_shared<event_rewards::Observation>(event_rewards::Observation{.in_events = true});
  auto store_reward = scene(Scene::store);
  auto store = std::make_shared<daily_gems::Observation>();
  store->reward_claim = screen_controls::Target{cv::Rect(1, 1, 5, 5), 0.9};
  store_reward.daily_gems = store;

  struct Case {
    std::string name;
    game_state::Snapshot snapshot;
    std::vector<Scene> own;
    bool counts;
  };
  const std::vector<Case> cases{
      {"labs always", scene(Scene::labs), {Scene::store}, true},
      {"battle always", scene(Scene::battle), {Scene::store}, true},
      {"unknown never", scene(Scene::unknown), {Scene::store}, false},
      {"guild read", guild_page, {Scene::store, Scene::missions}, true},
      {"guild without in_guild", guild_unread, {Scene::store}, false},
      {"guild without its reading", scene(Scene::guild), {Scene::store}, false},
      {"own guild", guild_page, {Scene::guild, Scene::store}, false},
      {"missions read", missions_page, {Scene::store}, true},
      {"events read", events_page, {Scene::store}, true},
      {"store reward", store_reward, {Scene::guild}, true},
      {"own store", store_reward, {Scene::store}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view_exit::ViewExit pacing(seconds(6));
    auto ask = [&](const game_state::Snapshot& s) {
      switch (c.own.size()) {
        case 1:
          return pacing.foreign(s, {c.own[0]});
        default:
          return pacing.foreign(s, {c.own[0], c.own[1]});
      }
    };
    EXPECT_FALSE(ask(c.snapshot));
    EXPECT_EQ(pacing.other_screens, c.counts ? 1u : 0u);
    EXPECT_EQ(ask(c.snapshot), c.counts) << "the second counting frame in a row";
    if (c.counts) {
      pacing.entered_by_flow = true;
      EXPECT_EQ(pacing.step(T0 + seconds(60)), view_exit::Answer{}) << "no exit while another screen shows";
      EXPECT_FALSE(ask(scene(Scene::unknown)));
      EXPECT_EQ(pacing.other_screens, 0u);
    }
  }
}

// ---- events, answers and the fresh-screen rule --------------------------------------------

TEST(ClaimEvents, ActionAndRecovery) {
  const Json sent = claim_family::action_event("missions_action", "claim_daily_missions", "Tap(540, 1200)", false,
                                               Json{{"ok", false}, {"error", "Screen changed"}, {"screen_epoch", 4}});
  const std::string want =
      "{\"action\":\"Tap(540, 1200)\",\"automation\":\"claim_daily_missions\",\"dry_run\":false,"
      "\"error\":\"Screen changed\",\"event\":\"missions_action\",\"ok\":false}";
  EXPECT_EQ(sent.dump(), want);
  EXPECT_EQ(claim_family::action_event("a", "b", "Swipe(1, 2, 3, 4, 5)", false, Json::object()),
            (Json{{"action", "Swipe(1, 2, 3, 4, 5)"}, {"automation", "b"}, {"dry_run", false}, {"error", nullptr},
                  {"event", "a"}, {"ok", nullptr}}));
  EXPECT_EQ(claim_family::action_event("a", "b", "Tap(1, 2)", true),
            (Json{{"action", "Tap(1, 2)"}, {"automation", "b"}, {"dry_run", true}, {"event", "a"}, {"ok", true}}));
  EXPECT_EQ(claim_family::recovery_event("guild_rewards_recovery", "claim_guild_rewards", "why"),
            (Json{{"automation", "claim_guild_rewards"}, {"event", "guild_rewards_recovery"}, {"reason", "why"}}));

  const std::vector<std::pair<Json, std::optional<std::uint64_t>>> epochs{
      {Json{{"screen_epoch", 7}}, 7},          {Json{{"screen_epoch", 0}}, 0},
      {Json{{"screen_epoch", -1}}, std::nullopt}, {Json{{"screen_epoch", 5.0}}, std::nullopt},
      {Json{{"screen_epoch", "5"}}, std::nullopt}, {Json::object(), std::nullopt},
      {Json(nullptr), std::nullopt},           {Json{{"screen_epoch", UINT64_MAX}}, UINT64_MAX},
  };
  for (const auto& [answer, want] : epochs) EXPECT_EQ(claim_family::answer_epoch(answer), want) << answer.dump();
  EXPECT_TRUE(claim_family::answer_ok(Json{{"ok", true}}));
  EXPECT_FALSE(claim_family::answer_ok(Json{{"ok", 1}}));
  EXPECT_EQ(claim_family::answer_error(Json{{"error", 3}}, "fallback"), "fallback");
}

TEST(ClaimFreshScreen, Rules) {
  Frame frame;
  frame.captured_at = T0;
  frame.screen_epoch = 9;
  auto good = game_state::Snapshot::empty("test");
  good.captured_at = T0;
  good.frame = game_state::FrameIdentity{1, 1, 1080, 2400};
  good.visibility = game_state::AppVisibility::foreground;
  struct Case {
    std::string name;
    game_state::Snapshot snapshot;
    Instant now;
    std::uint64_t epoch;
    bool fresh;
  };
  auto with = [&](auto change) {
    auto s = good;
    change(s);
    return s;
  };
  const std::vector<Case> cases{
      {"fresh", good, T0 + seconds(2), 9, true},
      {"older than 2 s", good, T0 + seconds(2) + milliseconds(1), 9, false},
      {"screen moved since", good, T0, 10, false},
      {"another capture", with([](auto& s) { s.captured_at = T0 - milliseconds(1); }), T0, 9, false},
      {"no capture", with([](auto& s) { s.captured_at.reset(); }), T0, 9, false},
      {"no frame identity", with([](auto& s) { s.frame.reset(); }), T0, 9, false},
      {"game in the background", with([](auto& s) { s.visibility = game_state::AppVisibility::background; }), T0, 9, false},
  };
  for (const auto& c : cases) EXPECT_EQ(claim_family::fresh(frame, c.snapshot, c.now, c.epoch), c.fresh) << c.name;
}

// The sender bound to a frame goes through the real adb client to the simulated phone and is
// refused once the screen moved after that frame's capture.
TEST(ClaimSender, FrameInputThroughTheDeviceLink) {
  testing_support::SimPhone sim;
  sim.apply_env();
  adb::testing::forget_device_features();
  const std::uint64_t epoch = adb::screen_epoch();
  auto send = automations::frame_sender("SIM0001", epoch, false);
  const Json answer = send(adb::Tap{540, 1200});
  EXPECT_TRUE(claim_family::answer_ok(answer)) << answer.dump();
  ASSERT_TRUE(claim_family::answer_epoch(answer));
  EXPECT_NE(*claim_family::answer_epoch(answer), epoch);
  auto log = sim.input_log();
  ASSERT_EQ(log.size(), 1u) << log.dump();
  EXPECT_EQ(log[0]["kind"], "tap");
  EXPECT_EQ(log[0]["args"], Json::array({540, 1200}));

  const Json stale = send(adb::Tap{10, 10});
  EXPECT_FALSE(claim_family::answer_ok(stale)) << stale.dump();
  EXPECT_EQ(sim.input_log().size(), 1u) << "a tap decided on an older screen is not sent";
  const Json dry = automations::frame_sender("SIM0001", adb::screen_epoch(), true)(adb::Tap{5, 5});
  EXPECT_EQ(sim.input_log().size(), 1u) << dry.dump();
}

}  // namespace
