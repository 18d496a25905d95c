// Demon Mode and its farming twin: activation, the effect followed to its end, the cooldown
// of "demon_mode", the farming cycle, recoveries, settings and the start-up section.
#include <gtest/gtest.h>

#include "automations/demon_mode.hpp"
#include "battle_fixture.hpp"
#include "config.hpp"

namespace battle_tests {
namespace {

using automations::battle_kit::Phase;
using automations::demon_mode::DemonModeAutomation;

// Drives two automations through hand-built observations: keep, built with false, and farm, built
// with true. The helper run moves the shared clock by dt, hands over one observation and logs the
// resulting event, while activate carries an automation from a visible control to a running
// effect, where several tests begin. From there keep waits to tap again, and farm walks the menus
// to surrender and restart the run. Both share the Driver's clock and recorded taps, so a test
// that counts taps for one stage clears them first.
struct DemonModeTest : ::testing::Test {
  Driver d;
  DemonModeAutomation keep{false, d.clock};
  DemonModeAutomation farm{true, d.clock};
  std::vector<std::string> events;

  std::optional<Json> run(DemonModeAutomation& a, std::chrono::milliseconds dt, const Observation& o,
                          FrameOptions opt = {}) {
    auto e = d.after(dt, a, o, opt);
    // An event with an action is logged as "demon_mode_action:open_menu", one without as its bare
    // name, so a test can compare a whole flow as one list.
    if (e) events.push_back(e->value("event", "") + (e->contains("action") ? ":" + (*e)["action"].get<std::string>() : ""));
    return e;
  }
  // Taps Demon Mode and sees its effect: the flow waits for the end.
  void activate(DemonModeAutomation& a) {
    // A control has to be seen on two frames before it is tapped, so this first frame only begins
    // the count.
    run(a, 1s, demon_ready());
    // An ASSERT in a helper leaves only the helper: after a failure here the calling test still
    // runs on.
    ASSERT_EQ(action_of(run(a, 1s, demon_ready())), "activate_demon_mode");
    ASSERT_EQ(a.current_phase(), Phase::confirming);
    run(a, 1s, demon_active());
    ASSERT_EQ(event_of(run(a, 1s, demon_active())), "demon_mode_activation_confirmed");
    ASSERT_EQ(a.current_phase(), Phase::effect_running);
  }
};

TEST_F(DemonModeTest, ActivationIsConfirmedAndCounted) {
  activate(keep);
  EXPECT_EQ(events, (std::vector<std::string>{"demon_mode_action:activate_demon_mode", "demon_mode_activation_confirmed"}));
  run(keep, 1s, demon_active());
  EXPECT_EQ(keep.get_status(), (Json{{"activations", 1}, {"effect_observed", true}, {"note", ""},
                                     {"state", "waiting_for_demon_mode_to_end"}}));
  // Three active frames followed the tap, and none of them caused another.
  ASSERT_EQ(d.taps.size(), 1u);
  EXPECT_EQ(d.taps[0].x, 245);
  EXPECT_EQ(d.taps[0].y, 845);
}

TEST_F(DemonModeTest, AnEffectAlreadyActiveIsFollowedNotCounted) {
  run(keep, 1s, demon_active());
  EXPECT_FALSE(run(keep, 1s, demon_active()));
  EXPECT_EQ(keep.current_phase(), Phase::effect_running);
  EXPECT_TRUE(keep.effect_observed());
  // Two absent frames 5 s apart do not end it; a third, 2 s or more after the first, does.
  EXPECT_FALSE(run(keep, 1s, battle()));
  // The time condition is already met here, 5 s after the first absence, so only the count of two
  // frames keeps the effect running.
  EXPECT_FALSE(run(keep, 5s, battle()));
  EXPECT_EQ(keep.current_phase(), Phase::effect_running);
  EXPECT_FALSE(run(keep, 1s, battle()));
  EXPECT_EQ(keep.current_phase(), Phase::ability);
  EXPECT_FALSE(keep.effect_observed());
  // Only an activation that follows the automation's own tap is counted, not an effect it found
  // running.
  EXPECT_EQ(keep.get_status()["activations"], 0);
  EXPECT_TRUE(d.taps.empty());
}

TEST_F(DemonModeTest, EndNeedsThreeAbsencesOverTwoSeconds) {
  activate(keep);
  // The absences fall at 0, 0.9, 1.0 and 2.0 s. The third satisfies the count but not the 2 s
  // span, and the fourth satisfies both.
  run(keep, 900ms, battle());
  run(keep, 900ms, battle());
  EXPECT_EQ(keep.current_phase(), Phase::effect_running);  // two frames
  run(keep, 100ms, battle());
  EXPECT_EQ(keep.current_phase(), Phase::effect_running);  // three frames over 1.0 s
  run(keep, 1s, battle());
  EXPECT_EQ(keep.current_phase(), Phase::ability);
  // An active frame in between starts the count again.
  DemonModeAutomation a{false, d.clock};
  activate(a);
  run(a, 1s, battle());
  run(a, 1s, battle());
  // Without this active frame the absences would number four over 4 s and end the effect.
  run(a, 1s, demon_active());
  run(a, 1s, battle());
  run(a, 1s, battle());
  EXPECT_EQ(a.current_phase(), Phase::effect_running);
}

TEST_F(DemonModeTest, KeepTapsAtMostOncePerCooldown) {
  activate(keep);
  // One frame that offers the control again ends the effect at once, with no need for three
  // absences. It comes 4 s after the tap.
  run(keep, 2s, demon_ready());  // the effect ended with the control offered again
  EXPECT_EQ(keep.current_phase(), Phase::ability);
  // 4 s after the tap of a 10 s cooldown.
  run(keep, 0ms, demon_ready());
  EXPECT_EQ(keep.state(), "cooldown");
  run(keep, 5900ms, demon_ready());
  EXPECT_EQ(keep.state(), "cooldown");
  // This is exactly 10 s after the tap, when the cooldown is over. The tap itself comes with the
  // next frame, at 11 s, so the total stays at two.
  run(keep, 100ms, demon_ready());
  EXPECT_EQ(action_of(run(keep, 1s, demon_ready())), "activate_demon_mode");
  EXPECT_EQ(d.taps.size(), 2u);
}

TEST_F(DemonModeTest, ThresholdRows) {
  struct Row {
    double confidence, threshold;
    bool tapped;
  };
  // The threshold is inclusive: 0.96 against 0.96 taps, 0.95 does not.
  for (const Row& row : {Row{0.95, 0.96, false}, Row{0.96, 0.96, true}, Row{0.97, 0.94, true}}) {
    SCOPED_TRACE(testing::Message() << row.confidence << " / " << row.threshold);
    DemonModeAutomation a{false, d.clock};
    a.configure({{"match_threshold", row.threshold}});
    // The Driver outlives each row, so taps of the row before would be counted again.
    d.taps.clear();
    // The second frame taps and the third must not repeat it, hence exactly one tap for an
    // accepted row.
    for (int i = 0; i < 3; ++i) run(a, 1s, demon_ready(row.confidence));
    EXPECT_EQ(d.taps.size(), row.tapped ? 1u : 0u);
    if (!row.tapped) EXPECT_EQ(a.state(), "waiting_for_demon_mode");
  }
}

TEST_F(DemonModeTest, FarmCycleSurrendersAfterTheEffectEnds) {
  farm.set_enabled(true);
  activate(farm);
  // Absences at 0, 1 and 2 s just meet the rule of three frames over 2 s. Where keep would go back
  // to waiting for the control, farm starts to leave the battle.
  run(farm, 1s, battle());
  run(farm, 1s, battle());
  run(farm, 1s, battle());
  EXPECT_EQ(farm.current_phase(), Phase::opening_run_menu);
  EXPECT_TRUE(farm.needs_input_confirmation());
  // Each step of the way out takes two frames of its screen: battle opens the menu, the open menu
  // exits, the dialog surrenders, the results restart.
  run(farm, 1s, battle());
  run(farm, 1s, battle());
  EXPECT_EQ(farm.current_phase(), Phase::exiting_battle);
  run(farm, 1s, menu_open());
  run(farm, 1s, menu_open());
  EXPECT_EQ(farm.current_phase(), Phase::surrendering_run);
  run(farm, 1s, exit_dialog());
  run(farm, 1s, exit_dialog());
  EXPECT_EQ(farm.current_phase(), Phase::restarting_run);
  run(farm, 1s, results());
  run(farm, 1s, results());
  // A restart alone does not count as a cycle. The new run is confirmed once the control has been
  // seen on two frames.
  run(farm, 1s, demon_ready());
  auto cycle = run(farm, 1s, demon_ready());
  ASSERT_TRUE(cycle);
  EXPECT_EQ(*cycle, (Json{{"event", "demon_mode_cycle_confirmed"}, {"automation", "farm_demon_mode"}, {"cycles", 1}}));
  EXPECT_EQ(events, (std::vector<std::string>{"demon_mode_action:activate_demon_mode", "demon_mode_activation_confirmed",
                                              "demon_mode_action:open_menu", "demon_mode_action:exit_battle",
                                              "demon_mode_action:surrender", "demon_mode_action:restart",
                                              "demon_mode_cycle_confirmed"}));
  EXPECT_EQ(farm.get_status(), (Json{{"activations", 1}, {"cycles", 1}, {"effect_observed", false}, {"note", ""},
                                     {"state", "confirming_new_run"}}));
  // The flag raised during navigation must drop once the cycle is confirmed.
  EXPECT_FALSE(farm.needs_input_confirmation());
}

// Farm goes back to the ability phase, not to the run menu, if the control is offered as the
// effect ends. Its second tap comes 5 s after the first, inside the 10 s that keep would wait.
// Farm is never enabled here, and frames handed in directly are still acted on.
TEST_F(DemonModeTest, FarmActivatesAgainWhenTheEffectEndsReady) {
  activate(farm);
  run(farm, 1s, demon_ready());
  EXPECT_EQ(farm.current_phase(), Phase::ability);
  run(farm, 1s, demon_ready());
  EXPECT_EQ(action_of(run(farm, 1s, demon_ready())), "activate_demon_mode");
}

TEST_F(DemonModeTest, LowConfidenceControlsCountAsNotShown) {
  activate(farm);
  for (int i = 0; i < 3; ++i) run(farm, 1s, battle());
  // The phase is set directly to skip the menu and exit steps, so the surrender control is the
  // only one under test.
  farm.phase(Phase::surrendering_run);
  Observation weak = exit_dialog();
  weak.surrender->confidence = 0.5;
  d.taps.clear();
  // Two good frames would be enough to surrender, so three weak ones show that they add nothing to
  // the count.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(run(farm, 1s, weak));
  EXPECT_TRUE(d.taps.empty());
  run(farm, 1s, exit_dialog());
  EXPECT_EQ(action_of(run(farm, 1s, exit_dialog())), "surrender");
}

TEST_F(DemonModeTest, RecoveryKeepsTheFlowIdleForFiveSeconds) {
  run(keep, 1s, demon_ready());
  run(keep, 1s, demon_ready());
  ASSERT_EQ(keep.current_phase(), Phase::confirming);
  // 12 s without the effect gives up on the tap. That also outlasts the 10 s cooldown, so below
  // only the recovery pause can hold back a new tap.
  auto e = run(keep, 12s, battle());
  EXPECT_EQ(*e, (Json{{"event", "demon_mode_recovery"}, {"automation", "demon_mode"},
                      {"reason", "Demon Mode activation was not observed; no surrender sent"}}));
  EXPECT_EQ(keep.current_phase(), Phase::ability);
  d.taps.clear();
  for (int i = 0; i < 4; ++i) {
    run(keep, 1s, demon_ready());
    EXPECT_EQ(keep.state(), "recovering_screen");
  }
  EXPECT_TRUE(d.taps.empty());
  // The fifth frame is 5 s after the recovery, where the pause ends.
  run(keep, 1s, demon_ready());
  EXPECT_NE(keep.state(), "recovering_screen");
}

TEST_F(DemonModeTest, ReleaseRows) {
  // Invalid bounds release the flow; so does a foreign input while confirming.
  Observation off = demon_ready();
  // One frame with the box this close to the right edge is enough to release the flow.
  off.demon_target->bounds.x = FRAME_W - 89;
  auto e = run(keep, 1s, off);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value("reason", ""), "Current control bounds are invalid; waiting for a new capture");

  DemonModeAutomation a{false, d.clock};
  run(a, 1s, demon_ready());
  run(a, 1s, demon_ready());
  // The input has to fall between the automation's own tap and the next frame, while the phase is
  // still confirming.
  d.foreign_input();
  e = run(a, 1s, battle());
  EXPECT_EQ(e->value("reason", ""), "Other input interrupted the Demon Mode flow; reacquiring current screen");

  // Farm variant released while navigating goes to recovering_screen, and leaves it at once.
  activate(farm);
  for (int i = 0; i < 3; ++i) run(farm, 1s, battle());
  ASSERT_EQ(farm.current_phase(), Phase::opening_run_menu);
  FrameOptions wide;
  // The width differs from that of the earlier frames, so positions found on those can no longer
  // be relied on.
  wide.width = FRAME_W + 10;
  e = run(farm, 1s, battle(), wide);
  EXPECT_EQ(e->value("reason", ""), "Screen geometry changed; reacquiring Demon Mode and battle controls");
  EXPECT_EQ(farm.current_phase(), Phase::recovering_screen);
  run(farm, 1s, battle());
  EXPECT_EQ(farm.current_phase(), Phase::ability);

  // The uncertain-reply note is the reply's error.
  DemonModeAutomation b{false, d.clock};
  // The reply has to be in place before the second ready frame, which sends the tap.
  d.reply = Json{{"ok", false}, {"error", "input tool failed"}, {"screen_epoch", adb::screen_epoch()}};
  run(b, 1s, demon_ready());
  run(b, 1s, demon_ready());
  EXPECT_EQ(b.note(), "input tool failed");
  // A failed reply does not prove that the tap missed the phone, so the flow still looks for the
  // effect and does not tap again at once.
  EXPECT_EQ(b.current_phase(), Phase::confirming);
}

TEST_F(DemonModeTest, LostScreenAfterTheEffectReleases) {
  activate(keep);
  keep.on_tick_without_frame("SIM0001", false);
  // Ticks without a frame bypass run, so the clock is moved by hand. The release comes 8 s after
  // the last frame.
  d.clock->advance(8s);
  auto e = keep.on_tick_without_frame("SIM0001", false);
  EXPECT_EQ(e->value("reason", ""), "Battle screen unavailable; released input ownership and will reacquire");
  EXPECT_FALSE(keep.effect_observed());
}

TEST_F(DemonModeTest, DryRunReportsWithoutFollowing) {
  FrameOptions dry;
  dry.dry_run = true;
  run(keep, 1s, demon_ready(), dry);
  // A dry run never enters confirming, so the same action is reported on each further frame.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(action_of(run(keep, 1s, demon_ready(), dry)), "activate_demon_mode");
  // Two active frames would normally mark the effect as observed, but a dry run does not follow
  // it.
  run(keep, 1s, demon_active(), dry);
  run(keep, 1s, demon_active(), dry);
  EXPECT_EQ(keep.state(), "dry_run");
  EXPECT_FALSE(keep.effect_observed());
  EXPECT_TRUE(d.taps.empty());
}

TEST_F(DemonModeTest, SettingsDifferByIdAndTheStartUpSectionAppliesToKeepOnly) {
  EXPECT_EQ(keep.settings_schema().size(), 3u);
  ASSERT_EQ(farm.settings_schema().size(), 2u);
  EXPECT_EQ(farm.settings_schema()[1]["key"], "action_interval_secs");
  // Each value is out of range and is moved to the nearest limit: 500 to 120, 0.1 to 0.5 and 2 to
  // 1.
  farm.configure({{"post_click_cooldown", 500}, {"action_interval_secs", 0.1}, {"match_threshold", 2}});
  EXPECT_EQ(farm.post_click_cooldown, 120);
  EXPECT_EQ(farm.action_interval_secs, 0.5);
  EXPECT_EQ(farm.match_threshold, 1);
  EXPECT_TRUE(keep.enabled());
  EXPECT_FALSE(farm.enabled());
  EXPECT_EQ(keep.name(), "demon_mode");
  EXPECT_EQ(farm.name(), "farm_demon_mode");
  EXPECT_EQ(keep.description(), "Keeps Demon Mode activated whenever it is available.");

  struct Row {
    const char* yaml;
    bool enabled;
    double cooldown;
  };
  // A quoted "yes" is text and not a YAML boolean, so the built-in true stands, as it does with
  // the key or the whole section absent.
  for (const Row& row : {Row{"demon_mode: {enabled: \"yes\"}", true, 10}, Row{"demon_mode: {enabled: false}", false, 10},
                         Row{"demon_mode: {post_click_cooldown: 30}", true, 30}, Row{"other: 1", true, 10}}) {
    SCOPED_TRACE(row.yaml);
    DemonModeAutomation a{false, d.clock};
    a.apply_config_section(config::parse_config(row.yaml, "/t/config.yaml"));
    EXPECT_EQ(a.enabled(), row.enabled);
    EXPECT_EQ(a.post_click_cooldown, row.cooldown);
  }
}

}  // namespace
}  // namespace battle_tests
