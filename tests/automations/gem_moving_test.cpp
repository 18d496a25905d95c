// The moving gem automation on hand-built frames and gem readings; taps go through the
// device link's guard to a recording route (tap_bed.hpp).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "adb.hpp"
#include "automations/gem_claim.hpp"
#include "tap_bed.hpp"

namespace {

using automations::Frame;
using automations::GemReading;
using automations::gem_claim::ClaimPhase;
using automations::gem_claim::MovingGemAutomation;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Gives the moving gem automation readings made of a detection and a predicted point, each
// followed by a frame, and checks when and where it taps. A confirmed prediction on a fresh frame
// is tapped at the predicted point and starts a cooldown, during which readings are ignored until
// the test moves the clock. Settings also reach the detector that the fixture shares with the
// automation. The helper see posts the reading before the frame because on_frame decides from the
// reading it already holds.
detector::GemMatch at(int x, int y) { return detector::GemMatch{std::nullopt, "moving.png", 0.8765, x, y, 70, 70}; }

class MovingGem : public testing_support::TapBed {
 protected:
  void SetUp() override {
    TapBed::SetUp();
    a_.set_enabled(true);
  }
  std::optional<Json> see(std::optional<detector::GemMatch> detection, std::optional<detector::GemMatch> target,
                          std::string_view status = "confirmed", bool dry_run = false) {
    a_.on_gem_reading(GemReading{detection, std::nullopt, target, std::string(status)});
    // The frame is built at the current clock time, so a reading passed through here is never too
    // old. Tests of stale frames build their own beforehand.
    return a_.on_frame(black_frame(), SERIAL, dry_run);
  }
  automations::gem_claim::SharedDetector detector_ = std::make_shared<util::Poisonable<detector::GemDetector>>();
  // Members are built in the order they are declared, so detector_ has to stay above the
  // automation that takes it.
  MovingGemAutomation a_{detector_, clock_, route()};
};

TEST_F(MovingGem, Configure) {
  struct Case {
    Json settings;
    double threshold, cooldown, lead;
    int confirm;
  };
  // Numbers beyond a limit are clamped: confirm_frames 0 becomes 1 and 40 becomes 10, a lead of 4
  // becomes 1, a cooldown of 90 becomes 60. A count too large for a signed integer and a lead
  // given as text leave the defaults of 2 and 0.12.
  const std::vector<Case> cases{
      {{{"confirm_frames", 0}}, 0.55, 5, 0.12, 1},
      {{{"confirm_frames", 2.5}}, 0.55, 5, 0.12, 2},
      {{{"confirm_frames", 40}}, 0.55, 5, 0.12, 10},
      {{{"confirm_frames", 18446744073709551615ull}}, 0.55, 5, 0.12, 2},
      {{{"match_threshold", 0.3}}, 0.55, 5, 0.12, 2},
      {{{"tap_lead_secs", 4}}, 0.55, 5, 1, 2},
      {{{"post_claim_cooldown", 90}, {"tap_lead_secs", "0.5"}}, 0.55, 60, 0.12, 2},
  };
  for (const auto& c : cases) {
    // A new automation for each case makes the unchanged columns show defaults and not the values
    // of an earlier case.
    MovingGemAutomation a(detector_, clock_, route());
    a.configure(c.settings.get<automations::Settings>());
    EXPECT_EQ(a.match_threshold(), c.threshold) << c.settings.dump();
    EXPECT_EQ(a.post_claim_cooldown(), c.cooldown) << c.settings.dump();
    EXPECT_EQ(a.tap_lead_secs(), c.lead) << c.settings.dump();
    EXPECT_EQ(a.confirm_frames(), c.confirm) << c.settings.dump();
  }
  a_.configure({{"confirm_frames", 4}, {"match_threshold", 0.7}});
  // The detector does the confirming, so a setting that stayed in the automation would have no
  // effect on it.
  EXPECT_EQ(detector_->lock()->confirm_frames, 4u);
  EXPECT_EQ(detector_->lock()->moving_threshold, 0.7);
  EXPECT_EQ(a_.gem_request(), (automations::GemRequest{automations::GemKind::Moving, 0.7, 0.12, 4}));
}

TEST_F(MovingGem, ConfigFileCounts) {
  struct Case {
    std::string yaml;
    int confirm;
  };
  // The file has the same floor of 1 as configure but not its ceiling of 10: an oversized count
  // stops at the largest 32-bit int.
  const std::vector<Case> cases{{"moving_gem: {confirm_frames: 0}", 1},
                                {"moving_gem: {confirm_frames: -5}", 1},
                                {"moving_gem: {confirm_frames: 7}", 7},
                                {"moving_gem: {confirm_frames: 99999999999}", 2147483647}};
  for (const auto& c : cases) {
    MovingGemAutomation a(detector_, clock_, route());
    a.init_from_config(YAML::Load(c.yaml));
    EXPECT_EQ(a.confirm_frames(), c.confirm) << c.yaml;
  }
}

TEST_F(MovingGem, TapsThePredictedPoint) {
  auto e = see(at(500, 900), at(540, 930));
  ASSERT_TRUE(e);
  // The event carries the predicted point, not the detected one at 500, 900. Confidence 0.8765 is
  // rounded to three decimals, and the amount is 2 although the match names none.
  EXPECT_EQ(*e, (Json{{"automation", "moving_gem"}, {"confidence", 0.877}, {"dry_run", false}, {"event", "claim"},
                      {"gem_amount", 2}, {"gem_type", "moving_gem"}, {"template", "moving.png"}, {"x", 540}, {"y", 930}}));
  EXPECT_EQ(taps(), (std::vector<std::pair<int, int>>{{540, 930}}));
  EXPECT_EQ(a_.phase(), ClaimPhase::Cooldown);
  // During the cooldown neither a gem search nor a faster capture is asked for.
  EXPECT_FALSE(a_.gem_request());
  EXPECT_FALSE(a_.capture_refresh_after());
  // Readings during the cooldown are left alone.
  EXPECT_FALSE(see(at(500, 900), at(540, 930)));
  EXPECT_EQ(taps().size(), 1u);
  clock_->advance(5s);
  // The request is back exactly at the 5 s deadline.
  EXPECT_TRUE(a_.gem_request());
  EXPECT_EQ(a_.capture_refresh_after(), std::chrono::duration_cast<automations::Duration>(500ms));
  a_.on_observation_pending();
  EXPECT_EQ(a_.get_status()["state"], "scanning");
  EXPECT_EQ(a_.get_status()["claims"], 1);
}

// A tap whose answer came after the limit reached the phone: claimed once, with a note, and
// the cooldown keeps the next reading from sending it again.
TEST_F(MovingGem, TapWhoseAnswerWasLostIsClaimedOnceNotResent) {
  lose_next_answer();
  auto e = see(at(500, 900), at(540, 930));
  ASSERT_TRUE(e);
  // An ordinary claim has no note at all, so its presence marks the uncertain outcome.
  EXPECT_TRUE((*e)["note"].is_string()) << e->dump();
  EXPECT_EQ(a_.phase(), ClaimPhase::Cooldown);
  EXPECT_FALSE(see(at(500, 900), at(540, 930)));
  EXPECT_EQ(taps().size(), 1u);
  EXPECT_EQ(a_.get_status()["claims"], 1);
}

TEST_F(MovingGem, NoTap) {
  // A match without a predicted point.
  EXPECT_FALSE(see(at(500, 900), std::nullopt, "confirmed"));
  // Still being confirmed: the very next capture is wanted.
  EXPECT_FALSE(see(std::nullopt, std::nullopt, "confirming_candidate"));
  // The flag follows the last status and drops again below, when the frame is found to be expired.
  EXPECT_TRUE(a_.needs_confirmation_frame());
  // An old frame.
  Frame old = black_frame();
  // The limit is 2 s, so the frame is 1 ms too old. The reading is confirmed and has a target,
  // which leaves age as the only reason not to tap.
  clock_->advance(2001ms);
  a_.on_gem_reading(GemReading{at(1, 1), std::nullopt, at(1, 1), "confirmed"});
  EXPECT_FALSE(a_.on_frame(old, SERIAL, false));
  EXPECT_EQ(a_.get_status()["detection_status"], "capture_expired");
  EXPECT_FALSE(a_.needs_confirmation_frame());
  EXPECT_TRUE(taps().empty());
}

TEST_F(MovingGem, RefusedTapRetriedWithoutCooldown) {
  Frame f = black_frame();
  // The frame was captured before this input, so the guard refuses a tap based on it. No cooldown
  // follows, and the next fresh frame can tap at once.
  other_tap(1, 1);  // the screen changes after the capture
  a_.on_gem_reading(GemReading{at(500, 900), std::nullopt, at(540, 930), "confirmed"});
  EXPECT_FALSE(a_.on_frame(f, SERIAL, false));
  EXPECT_EQ(a_.phase(), ClaimPhase::Scanning);
  EXPECT_TRUE(see(at(500, 900), at(545, 935)));
  // The refused point 540, 930 must not appear among the recorded taps.
  EXPECT_EQ(taps(), (std::vector<std::pair<int, int>>{{1, 1}, {545, 935}}));
}

TEST_F(MovingGem, StatusAndResets) {
  Frame f = black_frame();
  clock_->advance(250ms);
  // A rejected reading still updates the status: the reason given becomes the detection status,
  // and the age runs from the capture, here 250 ms.
  a_.on_gem_reading_rejected(f, "scene_changed");
  EXPECT_EQ(a_.get_status(), (Json{{"capture_age_ms", 250}, {"claims", 0}, {"detection_status", "scene_changed"},
                                   {"frame_size", {W, H}}, {"state", "scanning"}}));
  // With no frame, the age and size of the last one are cleared to null so they cannot pass for
  // current values.
  a_.on_tick_without_frame(SERIAL, false);
  EXPECT_EQ(a_.get_status(), (Json{{"capture_age_ms", nullptr}, {"claims", 0}, {"detection_status", "capture_missing"},
                                   {"frame_size", nullptr}, {"state", "scanning"}}));
  auto dry = see(at(500, 900), at(540, 930), "confirmed", true);
  ASSERT_TRUE(dry);
  EXPECT_EQ((*dry)["dry_run"], true);
  EXPECT_EQ(a_.phase(), ClaimPhase::Cooldown);
  EXPECT_TRUE(taps().empty());
  // Enabling an automation that is already enabled still ends its cooldown.
  a_.set_enabled(true);
  EXPECT_EQ(a_.phase(), ClaimPhase::Scanning);
}

}  // namespace
