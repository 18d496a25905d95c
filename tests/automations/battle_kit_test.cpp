// The shared step design of the battle modes, driven through Farm Nuke (and Demon Mode where
// the twins differ): frame gate, same frame, tap validation and pacing, the stable rule, the
// navigation timeout, the lost screen, new runs, foreign inputs, recoveries and dry run;
// and Farm Nuke's own flow and settings.
#include <gtest/gtest.h>

#include "automations/demon_mode.hpp"
#include "automations/farm_nuke.hpp"
#include "battle_fixture.hpp"

namespace battle_tests {
namespace {

using automations::battle_kit::Phase;
using automations::farm_nuke::FarmNukeAutomation;

struct FarmNukeTest : ::testing::Test {
  Driver d;
  FarmNukeAutomation fn{d.clock};

  void quick() { fn.configure({{"nuke_delay_secs", 0}, {"click_delay_secs", 0}}); }
  // The Nuke tapped and confirmed: the flow is in opening_run_menu.
  void confirm_nuke() {
    ASSERT_FALSE(d.after(500ms, fn, nuke_ready()));
    ASSERT_EQ(action_of(d.after(500ms, fn, nuke_ready())), "activate_nuke");
    ASSERT_FALSE(d.after(500ms, fn, battle()));
    ASSERT_FALSE(d.after(500ms, fn, battle()));
    ASSERT_EQ(event_of(d.after(500ms, fn, battle())), "farm_nuke_activation_confirmed");
    ASSERT_EQ(fn.current_phase(), Phase::opening_run_menu);
  }
};

TEST_F(FarmNukeTest, FrameGateRows) {
  struct Row {
    const char* name;
    FrameOptions opt;
    bool usable;
  };
  FrameOptions old2000, old2001, stale, mismatch, narrow, background;
  old2000.age = 2000ms;
  old2001.age = 2001ms;
  stale.stale_epoch = true;
  mismatch.mismatched_capture = true;
  background.visibility = game_state::AppVisibility::background;
  const Row rows[] = {
      {"2.0 s old", old2000, true},          {"2.001 s old", old2001, false},
      {"stale epoch", stale, false},         {"capture instants differ", mismatch, false},
      {"app in the background", background, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FarmNukeAutomation a{d.clock};
    d.step(a, nuke_ready(), row.opt);
    EXPECT_EQ(a.state(), row.usable ? "nuke_delay" : "waiting_for_fresh_screen");
  }
}

TEST_F(FarmNukeTest, SnapshotOfAnotherSizeFailsTheGate) {
  automations::Frame frame;
  frame.image = d.image;
  frame.captured_at = d.clock->now();
  frame.screen_epoch = adb::screen_epoch();
  game_state::Snapshot snap;
  snap.frame = game_state::FrameIdentity{1, 1, FRAME_W, FRAME_H + 1};
  snap.captured_at = frame.captured_at;
  snap.visibility = game_state::AppVisibility::foreground;
  snap.run_controls = std::make_shared<Observation>(nuke_ready());
  fn.advance(frame, snap, "SIM0001", false, d.sender());
  EXPECT_EQ(fn.state(), "waiting_for_fresh_screen");
  snap.frame.reset();
  fn.advance(frame, snap, "SIM0001", false, d.sender());
  EXPECT_EQ(fn.state(), "waiting_for_fresh_screen");
}

TEST_F(FarmNukeTest, SameFrameIdentityDoesNothing) {
  quick();
  d.step(fn, nuke_ready());
  FrameOptions same;
  same.same_identity = true;
  EXPECT_FALSE(d.after(500ms, fn, nuke_ready(), same));
  EXPECT_TRUE(d.taps.empty());
  EXPECT_EQ(action_of(d.after(500ms, fn, nuke_ready())), "activate_nuke");
}

TEST_F(FarmNukeTest, ControlTouchingTheFrameEdgeIsValidOnePixelMoreIsNot) {
  quick();
  for (int x : {FRAME_W - 90, FRAME_W - 89}) {
    SCOPED_TRACE(x);
    FarmNukeAutomation a{d.clock};
    a.configure({{"nuke_delay_secs", 0}});
    Observation o = nuke_ready();
    o.nuke_target->bounds.x = x;
    d.taps.clear();
    d.after(500ms, a, o);
    auto e = d.after(500ms, a, o);
    if (x + 90 == FRAME_W) {
      EXPECT_EQ(action_of(e), "activate_nuke");
      ASSERT_EQ(d.taps.size(), 1u);
      EXPECT_EQ(d.taps[0].x, x + 45);
      EXPECT_EQ(d.taps[0].y, 845);
    } else {
      EXPECT_FALSE(e);
      EXPECT_TRUE(d.taps.empty());
    }
  }
  // The bottom edge likewise.
  Observation o = nuke_ready();
  o.nuke_target->bounds.y = FRAME_H - 89;
  d.after(500ms, fn, o);
  EXPECT_FALSE(d.after(500ms, fn, o));
  EXPECT_TRUE(d.taps.empty());
}

TEST(BattleKitTest, ToleranceRows) {
  struct Row {
    int w, h, t;
  };
  for (const Row& r : {Row{30, 60, 3}, Row{90, 120, 6}, Row{60, 60, 4}, Row{59, 200, 3}, Row{0, 0, 3}, Row{150, 300, 10}}) {
    SCOPED_TRACE(testing::Message() << r.w << "x" << r.h);
    EXPECT_EQ(automations::battle_kit::tolerance(cv::Rect(0, 0, r.w, r.h)), r.t);
  }
}

TEST_F(FarmNukeTest, StableRuleNeedsTwoAgreeingObservationsOfOneKey) {
  struct Row {
    cv::Rect first, second;
    const char* second_key;
    bool steady;
  };
  const Row rows[] = {
      {{100, 100, 30, 60}, {103, 97, 33, 57}, "a", true},   // tolerance 3
      {{100, 100, 30, 60}, {104, 100, 30, 60}, "a", false},
      {{100, 100, 90, 120}, {106, 94, 96, 114}, "a", true},  // tolerance 6
      {{100, 100, 90, 120}, {107, 100, 90, 120}, "a", false},
      {{100, 100, 30, 60}, {100, 100, 30, 60}, "b", false},  // another key starts over
  };
  for (const auto& row : rows) {
    FarmNukeAutomation a{d.clock};
    EXPECT_FALSE(a.stable("a", row.first));
    EXPECT_EQ(a.stable(row.second_key, row.second), row.steady);
  }
  FarmNukeAutomation a{d.clock};
  a.stable("a", {0, 0, 30, 30});
  a.phase(Phase::ability);  // a new phase forgets the control
  EXPECT_FALSE(a.stable("a", {0, 0, 30, 30}));
  EXPECT_TRUE(a.stable("a", {0, 0, 30, 30}));
  EXPECT_TRUE(a.stable("a", {0, 0, 30, 30}));
}

TEST_F(FarmNukeTest, NavigationTimesOutAfterTheLongerOfTheTwoLimits) {
  struct Row {
    double delay;
    std::chrono::milliseconds limit;
  };
  for (const Row& row : {Row{2, 45s}, Row{10, 65s}}) {
    SCOPED_TRACE(row.delay);
    FarmNukeAutomation a{d.clock};
    a.configure({{"nuke_delay_secs", 0}, {"click_delay_secs", row.delay}});
    d.after(10s, a, nuke_ready());
    d.after(500ms, a, nuke_ready());
    d.after(500ms, a, battle());
    d.after(500ms, a, battle());
    ASSERT_EQ(event_of(d.after(500ms, a, battle())), "farm_nuke_activation_confirmed");
    EXPECT_TRUE(a.needs_input_confirmation());
    // The menu control never shows: the flow waits in opening_run_menu.
    Observation hidden = battle();
    hidden.menu.reset();
    d.after(row.limit - 1ms, a, hidden);
    EXPECT_TRUE(a.needs_input_confirmation());
    EXPECT_EQ(a.current_phase(), Phase::opening_run_menu);
    d.clock->advance(1ms);
    EXPECT_FALSE(a.needs_input_confirmation());
    auto e = d.step(a, hidden);
    EXPECT_EQ(event_of(e), "farm_nuke_recovery");
    EXPECT_EQ(e->value("reason", ""), "Restart navigation timed out; released input and will recheck the current screen");
  }
}

TEST_F(FarmNukeTest, DryRunReportsTheSameActionWithoutAdvancing) {
  quick();
  FrameOptions dry;
  dry.dry_run = true;
  EXPECT_FALSE(d.after(500ms, fn, nuke_ready(), dry));
  for (int i = 0; i < 3; ++i) {
    auto e = d.after(500ms, fn, nuke_ready(), dry);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (Json{{"event", "farm_nuke_action"}, {"automation", "farm_nuke"}, {"action", "activate_nuke"},
                        {"ok", true}, {"dry_run", true}}));
    EXPECT_EQ(fn.state(), "dry_run");
    EXPECT_EQ(fn.current_phase(), Phase::ability);
  }
  EXPECT_TRUE(d.taps.empty());
}

TEST_F(FarmNukeTest, LostScreenKeepsThePhaseFor8Seconds) {
  quick();
  d.after(500ms, fn, nuke_ready());
  d.after(500ms, fn, nuke_ready());
  ASSERT_EQ(fn.current_phase(), Phase::confirming);
  EXPECT_FALSE(fn.on_tick_without_frame("SIM0001", false));
  d.clock->advance(7900ms);
  EXPECT_FALSE(fn.on_tick_without_frame("SIM0001", false));
  EXPECT_EQ(fn.current_phase(), Phase::confirming);
  d.clock->advance(100ms);
  EXPECT_FALSE(fn.needs_input_confirmation());
  auto e = fn.on_tick_without_frame("SIM0001", false);
  EXPECT_EQ(event_of(e), "farm_nuke_recovery");
  EXPECT_EQ(e->value("reason", ""), "Battle screen unavailable; released input and discarded unconfirmed Nuke evidence");
  EXPECT_EQ(fn.current_phase(), Phase::recovering_screen);

  // Without ability evidence the lost screen releases nothing; failed gates count as lost.
  FarmNukeAutomation idle{d.clock};
  FrameOptions stale;
  stale.stale_epoch = true;
  d.step(idle, nuke_ready(), stale);
  EXPECT_FALSE(d.after(9s, idle, nuke_ready(), stale));
  EXPECT_EQ(idle.state(), "waiting_for_fresh_screen");
}

TEST_F(FarmNukeTest, LowerWaveEndsTheConfirmationOnlyWhileFresh) {
  for (auto [age, released] : {std::pair{6000ms, true}, std::pair{6001ms, false}}) {
    SCOPED_TRACE(age.count());
    FarmNukeAutomation a{d.clock};
    a.configure({{"nuke_delay_secs", 0}});
    FrameOptions w100, w50;
    w100.wave = 100;
    w50.wave = 50;
    w50.wave_age = age;
    d.after(10s, a, nuke_ready(), w100);
    d.after(500ms, a, nuke_ready(), w100);
    ASSERT_EQ(a.current_phase(), Phase::confirming);
    auto e = d.after(500ms, a, nuke_ready(), w50);
    EXPECT_EQ(event_of(e), released ? "farm_nuke_recovery" : "");
    if (released) EXPECT_EQ(e->value("reason", ""), "A different run was observed; previous Nuke evidence was discarded");
  }
  // Without evidence a lower wave is just the new marker.
  FarmNukeAutomation a{d.clock};
  FrameOptions w100, w50;
  w100.wave = 100;
  w50.wave = 50;
  d.after(10s, a, battle(), w100);
  EXPECT_FALSE(d.after(500ms, a, battle(), w50));
}

TEST_F(FarmNukeTest, ForeignInputAndNewScreenSizeRelease) {
  quick();
  d.after(500ms, fn, nuke_ready());
  d.after(500ms, fn, nuke_ready());
  ASSERT_EQ(fn.current_phase(), Phase::confirming);
  d.foreign_input();
  auto e = d.after(500ms, fn, battle());
  EXPECT_EQ(e->value("reason", ""), "Other input interrupted Farm Nuke; reacquiring current screen");

  // In the first phase another input after this member's own tap is only forgotten.
  FarmNukeAutomation a{d.clock};
  a.configure({{"click_delay_secs", 0}});
  d.after(500ms, a, menu_open());
  ASSERT_EQ(action_of(d.after(500ms, a, menu_open())), "close_menu");
  d.foreign_input();
  EXPECT_FALSE(d.after(500ms, a, battle()));
  EXPECT_EQ(a.current_phase(), Phase::ability);

  FrameOptions wide;
  wide.width = FRAME_W + 100;
  e = d.after(500ms, a, battle(), wide);
  EXPECT_EQ(e->value("reason", ""), "Screen geometry changed; reacquiring current run controls");
}

TEST_F(FarmNukeTest, InputRepliesDecideOwnership) {
  quick();
  d.reply = Json{{"ok", false}, {"error", "Screen changed after capture or a manual gesture is active"}};
  d.after(500ms, fn, nuke_ready());
  auto e = d.after(500ms, fn, nuke_ready());
  EXPECT_EQ(e->value("reason", ""), "Input was not dispatched; waiting for a fresh battle screen");
  EXPECT_EQ(fn.current_phase(), Phase::recovering_screen);

  // Dispatched but not confirmed by the device: the phase advances with a note.
  FarmNukeAutomation a{d.clock};
  a.configure({{"nuke_delay_secs", 0}});
  d.reply = Json{{"ok", false}, {"error", "device busy"}, {"screen_epoch", adb::screen_epoch()}};
  d.after(500ms, a, nuke_ready());
  e = d.after(500ms, a, nuke_ready());
  EXPECT_EQ(*e, (Json{{"event", "farm_nuke_action"}, {"automation", "farm_nuke"}, {"action", "activate_nuke"},
                      {"ok", false}, {"error", "device busy"}, {"dry_run", false}}));
  EXPECT_EQ(a.current_phase(), Phase::confirming);
  EXPECT_EQ(a.note(), "Input reply uncertain; checking the current screen before continuing");
}

TEST_F(FarmNukeTest, FullCycleEndsConfirmed) {
  fn.configure({{"nuke_delay_secs", 5}, {"click_delay_secs", 2}});
  EXPECT_FALSE(d.after(0ms, fn, nuke_ready()));
  EXPECT_EQ(fn.state(), "nuke_delay");
  EXPECT_FALSE(d.after(4s, fn, nuke_ready()));
  EXPECT_EQ(fn.state(), "nuke_delay");
  EXPECT_FALSE(d.after(1s, fn, nuke_ready()));  // the wait is over; the first steady look
  EXPECT_EQ(fn.state(), "click_nuke");
  EXPECT_EQ(action_of(d.after(500ms, fn, nuke_ready())), "activate_nuke");
  d.after(500ms, fn, battle());
  d.after(500ms, fn, battle());
  auto confirmed = d.after(500ms, fn, battle());
  EXPECT_EQ(*confirmed, (Json{{"event", "farm_nuke_activation_confirmed"}, {"automation", "farm_nuke"}, {"activations", 1}}));

  std::vector<std::string> actions;
  auto run = [&](const Observation& o) {
    auto e = d.after(2s, fn, o);
    if (e && e->value("event", "") == "farm_nuke_action") actions.push_back(e->value("action", ""));
    return e;
  };
  run(battle());
  run(battle());
  EXPECT_EQ(fn.current_phase(), Phase::exiting_battle);
  run(menu_open());
  run(menu_open());
  EXPECT_EQ(fn.current_phase(), Phase::surrendering_run);
  run(exit_dialog());
  run(exit_dialog());
  EXPECT_EQ(fn.current_phase(), Phase::restarting_run);
  run(results());
  run(results());
  EXPECT_EQ(fn.current_phase(), Phase::confirming_new_run);
  run(nuke_ready());
  auto cycle = run(nuke_ready());
  ASSERT_TRUE(cycle);
  EXPECT_EQ(*cycle, (Json{{"event", "farm_nuke_cycle_confirmed"}, {"automation", "farm_nuke"}, {"cycles", 1}}));
  EXPECT_EQ(actions, (std::vector<std::string>{"open_menu", "exit_battle", "surrender", "restart"}));
  ASSERT_EQ(d.taps.size(), 5u);
  const std::pair<int, int> centres[] = {{105, 845}, {40, 40}, {270, 430}, {270, 630}, {270, 850}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(d.taps[i].x, centres[i].first) << i;
    EXPECT_EQ(d.taps[i].y, centres[i].second) << i;
  }
  EXPECT_EQ(fn.current_phase(), Phase::ability);
  Json status = fn.get_status();
  EXPECT_EQ(status["activations"], 1);
  EXPECT_EQ(status["cycles"], 1);
  EXPECT_EQ(status["nuke_confirmed"], false);
  EXPECT_EQ(status["state"], "waiting_for_battle");
}

TEST_F(FarmNukeTest, ConfirmationNeedsTwoAbsencesOverOneSecond) {
  quick();
  d.after(500ms, fn, nuke_ready());
  d.after(500ms, fn, nuke_ready());
  EXPECT_FALSE(d.after(500ms, fn, battle()));
  EXPECT_FALSE(d.after(500ms, fn, battle()));  // two frames 0.5 s apart
  EXPECT_EQ(event_of(d.after(500ms, fn, battle())), "farm_nuke_activation_confirmed");

  // An interrupted absence starts over; 12 s without a confirmation releases.
  FarmNukeAutomation a{d.clock};
  a.configure({{"nuke_delay_secs", 0}});
  d.after(500ms, a, nuke_ready());
  d.after(500ms, a, nuke_ready());
  d.after(500ms, a, battle());
  d.after(500ms, a, menu_open());
  EXPECT_FALSE(d.after(800ms, a, battle()));
  EXPECT_FALSE(d.after(800ms, a, battle()));
  auto e = d.after(9400ms, a, nuke_ready());
  EXPECT_EQ(e->value("reason", ""), "Nuke activation was not confirmed; no surrender was sent");
}

TEST_F(FarmNukeTest, NukeWaitAndNote) {
  fn.configure({{"nuke_delay_secs", 10}});
  EXPECT_EQ(fn.get_status()["delay_remaining_secs"], nullptr);
  d.step(fn, nuke_ready());
  d.after(4s, fn, nuke_ready());
  EXPECT_DOUBLE_EQ(fn.get_status()["delay_remaining_secs"].get<double>(), 6.0);
  // Below the threshold the Nuke is not offered: the wait restarts.
  d.after(1s, fn, nuke_ready(0.93));
  EXPECT_EQ(fn.note(), "Waiting for an available Nuke. Equip the Nuke card before starting a run.");
  EXPECT_EQ(fn.get_status()["delay_remaining_secs"], nullptr);
  d.after(1s, fn, nuke_ready());
  EXPECT_EQ(fn.note(), "");
  d.after(9s, fn, nuke_ready());
  EXPECT_DOUBLE_EQ(fn.get_status()["delay_remaining_secs"].get<double>(), 1.0);
  // An open menu is closed and restarts the wait.
  d.after(1s, fn, menu_open());
  EXPECT_EQ(fn.state(), "closing_run_menu");
  EXPECT_EQ(fn.get_status()["delay_remaining_secs"], nullptr);
  d.after(1s, fn, nuke_ready());
  d.clock->advance(20s);
  EXPECT_EQ(fn.get_status()["delay_remaining_secs"], 0.0);
}

TEST_F(FarmNukeTest, ConfigureClampsFiniteNumbersOnly) {
  struct Row {
    automations::Settings patch;
    double FarmNukeAutomation::*field;
    double want;
  };
  const Row rows[] = {
      {{{"nuke_delay_secs", 1000}}, &FarmNukeAutomation::nuke_delay_secs, 300},
      {{{"menu_check_cooldown", 1}}, &FarmNukeAutomation::menu_check_cooldown, 5},
      {{{"match_threshold", "0.5"}}, &FarmNukeAutomation::match_threshold, 0.94},
      {{{"match_threshold", 0.5}}, &FarmNukeAutomation::match_threshold, 0.94},
      {{{"click_delay_secs", 2.5}}, &FarmNukeAutomation::click_delay_secs, 2.5},
      {{{"click_delay_secs", std::numeric_limits<double>::infinity()}}, &FarmNukeAutomation::click_delay_secs, 2},
      {{{"nuke_delay_secs", -5}}, &FarmNukeAutomation::nuke_delay_secs, 0},
      {{{"nuke_delay_secs", true}}, &FarmNukeAutomation::nuke_delay_secs, 60},
  };
  for (const auto& row : rows) {
    FarmNukeAutomation a{d.clock};
    a.configure(row.patch);
    EXPECT_EQ(a.*row.field, row.want) << Json(row.patch).dump();
  }
  auto schema = fn.settings_schema();
  ASSERT_EQ(schema.size(), 4u);
  EXPECT_EQ(schema[1], (Json{{"key", "nuke_delay_secs"}, {"label", "Wait before Nuke (s)"}, {"type", "number"},
                             {"value", 60.0}, {"min", 0.0}, {"max", 300.0}, {"step", 5.0}}));
  EXPECT_TRUE(schema[3]["min"].is_number_float());
}

TEST_F(FarmNukeTest, ResultScreenRestartsWithoutCountingACycle) {
  fn.configure({{"click_delay_secs", 0}});
  d.step(fn, battle());
  EXPECT_FALSE(d.after(500ms, fn, results()));
  EXPECT_EQ(fn.current_phase(), Phase::restarting_run);
  EXPECT_TRUE(fn.needs_input_confirmation());
  EXPECT_EQ(action_of(d.after(500ms, fn, results())), "restart");
  EXPECT_EQ(fn.current_phase(), Phase::confirming_new_run);
  d.after(500ms, fn, nuke_ready());
  EXPECT_FALSE(d.after(500ms, fn, nuke_ready()));
  EXPECT_EQ(fn.current_phase(), Phase::ability);
  EXPECT_EQ(fn.get_status()["cycles"], 0);

  // In dry run the flow stays in restarting_run, with no navigation running.
  FarmNukeAutomation a{d.clock};
  FrameOptions dry;
  dry.dry_run = true;
  d.after(500ms, a, results(), dry);
  d.after(500ms, a, results(), dry);
  EXPECT_EQ(action_of(d.after(500ms, a, results(), dry)), "restart");
  EXPECT_FALSE(a.needs_input_confirmation());
  d.after(100s, a, battle(), dry);
  EXPECT_EQ(a.current_phase(), Phase::restarting_run);
}

TEST_F(FarmNukeTest, AfterARecoveryOnlyDialogsAreHandledBeforeTheRetryTime) {
  fn.configure({{"nuke_delay_secs", 0}, {"click_delay_secs", 0}, {"menu_check_cooldown", 30}});
  d.after(500ms, fn, nuke_ready());
  d.after(500ms, fn, nuke_ready());
  ASSERT_EQ(event_of(d.after(12s, fn, nuke_ready())), "farm_nuke_recovery");
  d.taps.clear();
  d.after(1s, fn, nuke_ready());
  d.after(1s, fn, nuke_ready());
  EXPECT_EQ(fn.current_phase(), Phase::recovering_screen);
  EXPECT_TRUE(d.taps.empty());
  d.after(1s, fn, exit_dialog());
  EXPECT_EQ(action_of(d.after(1s, fn, exit_dialog())), "cancel_exit");
  d.after(1s, fn, menu_open());
  EXPECT_EQ(action_of(d.after(1s, fn, menu_open())), "close_menu");
  d.after(1s, fn, nuke_ready());
  EXPECT_EQ(fn.current_phase(), Phase::recovering_screen);
  EXPECT_EQ(d.taps.size(), 2u);
  d.after(30s, fn, nuke_ready());
  EXPECT_EQ(fn.current_phase(), Phase::ability);
  d.after(500ms, fn, nuke_ready());
  EXPECT_EQ(action_of(d.after(500ms, fn, nuke_ready())), "activate_nuke");
}

TEST_F(FarmNukeTest, OpeningTheMenuWithoutAConfirmedNukeReleases) {
  quick();
  fn.phase(Phase::opening_run_menu);
  auto e = d.after(500ms, fn, battle());
  EXPECT_EQ(e->value("reason", ""), "No confirmed Nuke for this run; reacquiring battle");
}

TEST_F(FarmNukeTest, EnablingAndDeviceChangesReset) {
  quick();
  fn.set_enabled(true);
  confirm_nuke();
  fn.set_enabled(false);
  EXPECT_EQ(fn.current_phase(), Phase::ability);
  EXPECT_EQ(fn.get_status()["activations"], 1);
  EXPECT_EQ(fn.get_status()["nuke_confirmed"], false);
  fn.set_enabled(true);
  EXPECT_TRUE(fn.enabled());
  confirm_nuke();
  fn.on_device_changed();
  EXPECT_EQ(fn.current_phase(), Phase::ability);
  EXPECT_EQ(fn.get_status()["activations"], 2);
  EXPECT_EQ(fn.description(),
            "Uses Nuke, then surrenders and restarts the run to repeat. Equip the Nuke card and start a run before enabling.");
  EXPECT_EQ(fn.capture_refresh_after(), std::chrono::milliseconds(1500));
  EXPECT_TRUE(fn.needs_battle_abilities());
}

}  // namespace
}  // namespace battle_tests
