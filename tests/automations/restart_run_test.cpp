// The restart-run automation on hand-built results snapshots; taps go through the device
// link's guard to a recording route (tap_bed.hpp).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "adb.hpp"
#include "automations/restart_run.hpp"
#include "game_state.hpp"
#include "run_controls.hpp"
#include "tap_bed.hpp"

namespace {

using automations::Frame;
using automations::restart_run::RestartRunAutomation;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Each test stages a capture with capture(), feeds it with step() and moves the manual clock in
// between. The clock, the recording route and the tap list come from TapBed, whose parts exist
// before a_ is built, so a_ can take them in its initialiser.
class Restart : public testing_support::TapBed {
 protected:
  void SetUp() override {
    TapBed::SetUp();
    a_.set_enabled(true);
  }
  // A results screen captured now, its retry button at `box` with `confidence`.
  void capture(cv::Rect box, double confidence = 0.97, bool results = true) {
    // The snapshot takes its time from the frame, because a snapshot even 1 ms away from its frame
    // is refused (see ButtonsNotTaken). Tests that need a mismatch edit snap_ or frame_ after this
    // call.
    frame_ = black_frame();
    snap_ = game_state::Snapshot::empty("test");
    snap_.captured_at = frame_.captured_at;
    snap_.visibility = game_state::AppVisibility::foreground;
    snap_.frame = game_state::FrameIdentity{1, 1, W, H};
    auto obs = std::make_shared<run_controls::Observation>();
    obs->results = results;
    obs->restart = screen_controls::Target{box, confidence};
    snap_.run_controls = obs;
  }
  // Feeds whatever capture() staged last, so two calls without a capture() in between present the
  // same capture twice.
  std::optional<Json> step(bool dry_run = false) { return a_.on_observed_frame(frame_, snap_, SERIAL, dry_run); }
  RestartRunAutomation a_{clock_, route()};
  Frame frame_;
  game_state::Snapshot snap_;
};

TEST_F(Restart, Configure) {
  struct Case {
    Json settings;
    double threshold, delay, cooldown;
  };
  // Out-of-range numbers are clamped: delay to at most 60, cooldown to 0..3600, threshold to
  // 0.1..1.0. A value of the wrong type leaves its default in place, so the text "3" keeps the
  // delay at 2 and true keeps the cooldown at 10.
  const std::vector<Case> cases{
      {{{"delay_secs", 45}}, 0.8, 45, 10},
      {{{"delay_secs", 61.5}}, 0.8, 60, 10},
      {{{"cooldown_secs", 5000}}, 0.8, 2, 3600},
      {{{"cooldown_secs", -1}}, 0.8, 2, 0},
      {{{"match_threshold", 0}}, 0.1, 2, 10},
      {{{"match_threshold", 1.5}, {"delay_secs", "3"}, {"cooldown_secs", true}}, 1.0, 2, 10},
      {Json::object(), 0.8, 2, 10},
  };
  for (const auto& c : cases) {
    RestartRunAutomation a(clock_, route());
    a.configure(c.settings.get<automations::Settings>());
    EXPECT_EQ(a.match_threshold(), c.threshold) << c.settings.dump();
    EXPECT_EQ(a.delay_secs(), c.delay) << c.settings.dump();
    EXPECT_EQ(a.cooldown_secs(), c.cooldown) << c.settings.dump();
  }
}

TEST_F(Restart, TapsASteadyButtonOnce) {
  const cv::Rect box{400, 1800, 280, 120};
  capture(box);
  EXPECT_FALSE(step());
  EXPECT_EQ(a_.get_status()["state"], "waiting_to_restart");
  clock_->advance(1s);
  capture(box + cv::Point(8, -8));  // drift within 8 px keeps the timer
  EXPECT_FALSE(step());
  clock_->advance(1s);
  // This box is 16 px from the first sighting but only 8 px from the previous capture, so drift is
  // measured from one capture to the next. The timer therefore still runs from the first sighting
  // and reaches its 2 s here.
  capture(box + cv::Point(16, -16));
  auto e = step();
  ASSERT_TRUE(e);
  // The tap lands on the centre of the latest box, not the first: left 400 + 16 plus half of 280,
  // top 1800 - 16 plus half of 120.
  EXPECT_EQ(*e, (Json{{"automation", "restart_run"}, {"confidence", 0.97}, {"dry_run", false}, {"event", "claim"},
                      {"gem_type", "restart"}, {"template", "run_retry"}, {"x", 416 + 140}, {"y", 1784 + 60}}));
  EXPECT_EQ(taps(), (std::vector<std::pair<int, int>>{{556, 1844}}));
  EXPECT_EQ(a_.get_status(), (Json{{"restarts", 1}, {"state", "scanning"}}));
  // The cooldown: the button still shown is ignored for 10 s.
  clock_->advance(9s);
  capture(box);
  EXPECT_FALSE(step());
  EXPECT_EQ(a_.get_status()["state"], "scanning");
  // Exactly 10 s after the tap the cooldown is over, but the button is only a new candidate: it
  // has to stay steady for the full delay again before a second tap.
  clock_->advance(1s);
  capture(box);
  EXPECT_FALSE(step());
  EXPECT_EQ(a_.get_status()["state"], "waiting_to_restart");
}

TEST_F(Restart, TimerRestarts) {
  struct Case {
    std::string name;
    cv::Point shift;
    bool move_epoch;
  };
  // One pixel beyond the 8 px tolerance on either axis starts the wait over. The last case leaves
  // the button in place, so only the input sent between the captures can be the cause.
  const std::vector<Case> cases{{"9 px across", {9, 0}, false},
                                {"9 px down", {0, -9}, false},
                                {"another input meanwhile", {0, 0}, true}};
  const cv::Rect box{400, 1800, 280, 120};
  for (const auto& c : cases) {
    RestartRunAutomation a(clock_, route());
    a.set_enabled(true);
    capture(box);
    a.on_observed_frame(frame_, snap_, SERIAL, true);
    clock_->advance(1500ms);
    if (c.move_epoch) other_tap(1, 1);
    capture(box + c.shift);
    EXPECT_FALSE(a.on_observed_frame(frame_, snap_, SERIAL, true)) << c.name;
    clock_->advance(1500ms);
    capture(box + c.shift);
    // 3 s since the first sighting but only 1.5 s since the timer restarted.
    EXPECT_FALSE(a.on_observed_frame(frame_, snap_, SERIAL, true)) << c.name;
    // 1.5 s + 0.5 s makes the 2 s delay, counted from the capture that restarted the timer.
    clock_->advance(500ms);
    capture(box + c.shift);
    EXPECT_TRUE(a.on_observed_frame(frame_, snap_, SERIAL, true)) << c.name;
  }
}

TEST_F(Restart, ButtonsNotTaken) {
  // With no delay a qualifying button would be tapped on its first capture, so a missing event in
  // the cases below means a refusal and not a wait. The low threshold shows that configuring 0.5
  // does not admit a match of 0.93.
  a_.configure({{"delay_secs", 0}, {"match_threshold", 0.5}});
  struct Case {
    std::string name;
    cv::Rect box;
    double confidence;
    bool results = true;
  };
  const std::vector<Case> cases{
      {"confidence 0.93 under threshold 0.5", {400, 1800, 280, 120}, 0.93},
      {"partly right of the frame", {900, 1800, 181, 120}, 0.99},
      {"partly below the frame", {400, 2300, 280, 101}, 0.99},
      {"empty box", {400, 1800, 0, 120}, 0.99},
      {"results not shown", {400, 1800, 280, 120}, 0.99, false},
  };
  for (const auto& c : cases) {
    capture(c.box, c.confidence, c.results);
    EXPECT_FALSE(step()) << c.name;
    EXPECT_EQ(a_.get_status()["state"], "scanning") << c.name;
    // Gives the next case a capture time of its own, so it cannot be passed over as a capture
    // already handled.
    clock_->advance(100ms);
  }
  // Snapshots that are not this capture's, or not of the game in front.
  capture({400, 1800, 280, 120});
  snap_.captured_at = frame_.captured_at - 1ms;
  EXPECT_FALSE(step());
  capture({400, 1800, 280, 120});
  snap_.visibility = game_state::AppVisibility::background;
  EXPECT_FALSE(step());
  capture({400, 1800, 280, 120});
  // The snapshot now describes a frame of another width than the image, so its box coordinates
  // cannot be trusted for a tap.
  snap_.frame->width = 720;
  EXPECT_FALSE(step());
  capture({400, 1800, 280, 120});
  // The capture matches its snapshot but is 1 ms more than 2 s old, too stale to act on.
  clock_->advance(2001ms);
  EXPECT_FALSE(step());
  capture({400, 1800, 280, 120});
  // Both sides hold the same NO_EPOCH value, yet it must not count as a match: without a known
  // epoch nobody can tell whether the screen was touched since the capture.
  adb::testing::set_screen_epoch(adb::NO_EPOCH);
  frame_.screen_epoch = adb::NO_EPOCH;
  EXPECT_FALSE(step());
  adb::testing::set_screen_epoch(5);
  EXPECT_TRUE(taps().empty());
  // At 0.94 and delay 0 the first qualifying capture taps.
  capture({400, 1800, 280, 120}, 0.94);
  EXPECT_TRUE(step());
  EXPECT_EQ(taps().size(), 1u);
}

TEST_F(Restart, SameCaptureOnce) {
  a_.configure({{"delay_secs", 0}});
  capture({400, 1800, 280, 120});
  clock_->advance(100ms);
  ASSERT_TRUE(step(true));
  // Takes the cooldown out of play, leaving the repeated capture as the reason for the refusal.
  a_.configure({{"cooldown_secs", 0}});
  EXPECT_FALSE(step(true));  // the same capture again
  EXPECT_EQ(a_.get_status()["restarts"], 1);
}

TEST_F(Restart, DryRunAndFailure) {
  a_.configure({{"delay_secs", 0}});
  capture({400, 1800, 280, 120});
  auto dry = step(true);
  ASSERT_TRUE(dry);
  EXPECT_EQ((*dry)["dry_run"], true);
  // A dry run counts as a restart and reports its event, but sends no tap.
  EXPECT_EQ(a_.get_status()["restarts"], 1);
  EXPECT_TRUE(taps().empty());

  // A refused tap: the phone's input tool fails.
  clock_->advance(10s);
  refuse_next("input: denied");
  capture({400, 1800, 280, 120});
  auto failed = step();
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["event"], "restart_failed");
  EXPECT_EQ((*failed)["automation"], "restart_run");
  EXPECT_TRUE((*failed)["error"].is_string());
  // The 1 is still the dry run's restart; a refused tap adds nothing. It does start the cooldown,
  // though, which is why the button is still ignored 9 s later and a failing input tool is not
  // hammered.
  EXPECT_EQ(a_.get_status(), (Json{{"restarts", 1}, {"state", "scanning"}}));
  clock_->advance(9s);
  capture({400, 1800, 280, 120});
  EXPECT_FALSE(step());
  EXPECT_EQ(a_.get_status()["state"], "scanning");
}

TEST_F(Restart, ForgetsOnChanges) {
  capture({400, 1800, 280, 120});
  step();
  EXPECT_EQ(a_.get_status()["state"], "waiting_to_restart");
  // A tick without a frame drops the candidate, since nobody saw the button stay in place during
  // the gap.
  a_.on_tick_without_frame(SERIAL, false);
  EXPECT_EQ(a_.get_status()["state"], "scanning");
  step();
  a_.on_device_changed();
  EXPECT_EQ(a_.get_status()["state"], "scanning");
  // After a device change the same capture counts as new again.
  EXPECT_FALSE(step());
  EXPECT_EQ(a_.get_status()["state"], "waiting_to_restart");
  a_.set_enabled(true);  // unchanged: keeps the candidate
  EXPECT_EQ(a_.get_status()["state"], "waiting_to_restart");
  a_.set_enabled(false);
  EXPECT_EQ(a_.get_status()["state"], "scanning");
}

}  // namespace
