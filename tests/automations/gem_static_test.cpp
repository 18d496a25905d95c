// The static gem automation on hand-built frames and gem readings; taps go through the
// device link's guard to a recording route (tap_bed.hpp).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "adb.hpp"
#include "automations/gem_claim.hpp"
#include "game_state.hpp"
#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "tap_bed.hpp"
#include "temp_dir.hpp"
#include "vision.hpp"

namespace {

using automations::Frame;
using automations::GemReading;
using automations::gem_claim::ClaimPhase;
using automations::gem_claim::StaticGemAutomation;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Runs the static gem automation through its cycle: a first sighting starts a delay, a later frame
// that still shows the same gem taps it, and a cooldown follows. Each capture is a reading
// followed by a frame, and time passes only when a test moves the clock. Losing sight of the gem
// or of the screen drops the delay, so a tap never rests on an old sighting. The published vision
// status outlives a test, so those that change it put the model back.
detector::GemMatch gem(int x, int y, int w = 60, int h = 60, std::string label = "gem.png") {
  return detector::GemMatch{6, std::move(label), 0.91234, x, y, w, h};
}

class StaticGem : public testing_support::TapBed {
 protected:
  void SetUp() override {
    TapBed::SetUp();
    // The seed makes the random choices repeat from run to run. The edge checks in TapPoints need
    // this, as they expect certain extremes within twelve tries.
    automations::gem_claim::testing::seed(11);
    a_.set_enabled(true);
  }
  // One capture with the static worker's reading (a gem or none).
  std::optional<Json> see(std::optional<detector::GemMatch> match, bool dry_run = false) {
    // A static gem does not move, so the reading has no predicted point and the match itself is
    // the target.
    a_.on_gem_reading(GemReading{match, std::nullopt, std::nullopt, "observed"});
    return a_.on_frame(black_frame(), SERIAL, dry_run);
  }
  // Tests that build further automations pass this same detector, so a template or threshold set
  // through one is seen by the others.
  automations::gem_claim::SharedDetector detector_ = std::make_shared<util::Poisonable<detector::GemDetector>>();
  StaticGemAutomation a_{detector_, clock_, route()};
};

TEST_F(StaticGem, Configure) {
  struct Case {
    Json settings;
    double threshold, lo, hi, cooldown;
    int jitter;
  };
  // Delay bounds in the wrong order are swapped, so 5 and 2 become 2 and 5. Numbers outside the
  // limits are clamped: delays to 0 and 30, jitter to 0 and 200, cooldown to 600. A fractional
  // jitter, a count too large for a signed integer and a number given as text are ignored, which
  // leaves the defaults.
  const std::vector<Case> cases{
      {{{"claim_delay_min", 5}, {"claim_delay_max", 2}}, 0.8, 2, 5, 5, 10},
      {{{"claim_delay_min", -1}, {"claim_delay_max", 99}}, 0.8, 0, 30, 5, 10},
      {{{"click_jitter_px", 7.5}}, 0.8, 1, 3, 5, 10},
      {{{"click_jitter_px", -3}}, 0.8, 1, 3, 5, 0},
      {{{"click_jitter_px", 500}}, 0.8, 1, 3, 5, 200},
      {{{"click_jitter_px", 18446744073709551615ull}}, 0.8, 1, 3, 5, 10},
      {{{"post_claim_cooldown", 1000}}, 0.8, 1, 3, 600, 10},
      {{{"post_claim_cooldown", "7"}}, 0.8, 1, 3, 5, 10},
      // The detector searches within 0.1-1 whatever is asked; the field says what it uses.
      {{{"match_threshold", 0.05}}, 0.1, 1, 3, 5, 10},
      {{{"match_threshold", 0.65}}, 0.65, 1, 3, 5, 10},
  };
  for (const auto& c : cases) {
    StaticGemAutomation a(detector_, clock_, route());
    a.configure(c.settings.get<automations::Settings>());
    EXPECT_EQ(a.match_threshold(), c.threshold) << c.settings.dump();
    EXPECT_EQ(a.claim_delay_min(), c.lo) << c.settings.dump();
    EXPECT_EQ(a.claim_delay_max(), c.hi) << c.settings.dump();
    EXPECT_EQ(a.post_claim_cooldown(), c.cooldown) << c.settings.dump();
    EXPECT_EQ(a.click_jitter_px(), c.jitter) << c.settings.dump();
  }
  a_.configure({{"match_threshold", 0.65}});
  EXPECT_EQ(detector_->lock()->static_threshold, 0.65);
  // The automation, the detector and the request must agree on the threshold, or the search would
  // use another value than the settings show.
  EXPECT_EQ(a_.gem_request()->threshold, 0.65);
  auto schema = a_.settings_schema();
  ASSERT_EQ(schema.size(), 5u);
  // The form offers a jitter of up to 50, while configure accepts up to 200.
  EXPECT_EQ(schema[4], (Json{{"key", "click_jitter_px"}, {"label", "Click Jitter (px)"}, {"type", "number"},
                             {"value", 10}, {"min", 0}, {"max", 50}, {"step", 1}}));
  // The JSON library treats 50 and 50.0 as equal, so the comparison above cannot tell them apart
  // and the number type is checked separately.
  EXPECT_TRUE(schema[4]["max"].is_number_integer());
  EXPECT_TRUE(schema[0]["max"].is_number_float());
}

TEST_F(StaticGem, WithoutTemplatesOnTheLegacyDetectorsTheStatusSaysWhy) {
  // Nothing published yet, or the model in use: the templates are not needed.
  EXPECT_EQ(a_.get_status()["state"], "scanning");
  vision::Status model;
  model.chosen = model.active = vision::Backend::Model;
  vision::publish(model);
  EXPECT_EQ(a_.get_status()["state"], "scanning");

  // The legacy detectors find gems by template and none is loaded, so the state turns from
  // scanning to waiting and the note names the setting to fill in.
  vision::publish(vision::legacy_status());
  auto s = a_.get_status();
  EXPECT_EQ(s["state"], "waiting_for_gem_template");
  EXPECT_NE(s["note"].get<std::string>().find("static_gem: templates: in config.yaml"), std::string::npos) << s.dump();
  automations::gem_claim::MovingGemAutomation moving(detector_, clock_, route());
  EXPECT_EQ(moving.get_status()["state"], "waiting_for_gem_template");
  EXPECT_NE(moving.get_status()["note"].get<std::string>().find("moving_gem: templates:"), std::string::npos);

  // With a template loaded it scans again.
  {
    // The lock is held only inside this block, so it is released before get_status looks at the
    // templates.
    auto g = detector_->lock();
    detector::Template t;
    t.label = "gem";
    t.image = cv::Mat(10, 10, CV_8UC1, cv::Scalar(255));
    g->static_templates.push_back(std::move(t));
  }
  EXPECT_EQ(a_.get_status(), (Json{{"claims", 0}, {"state", "scanning"}}));
  // The status is shared by the whole process, and a legacy one left behind would change the state
  // that later tests read.
  vision::publish(model);
}

TEST_F(StaticGem, WithoutTemplatesAMissingModelIsNamedWithWhereItWasLooked) {
  testing_support::TempDir tmp;
  testing_support::Environment env;
  const auto folder = tmp / "model-runtime";
  // The folder exists but stays empty, so the start fails on the missing model file and not on a
  // missing folder.
  std::filesystem::create_directories(folder);
  // The variable has to be set before start, which looks for the model in this folder.
  env.set("MAVRIKON_MODEL_DIR", folder.string());
  ASSERT_FALSE(vision::enabled::Vision::start().has_value());
  const std::string looked_for = (folder / "model.onnx").string();
  automations::gem_claim::MovingGemAutomation moving(detector_, clock_, route());
  for (const Json& s : {a_.get_status(), moving.get_status()}) {
    EXPECT_EQ(s["state"], "waiting_for_gem_template") << s.dump();
    const auto note = s["note"].get<std::string>();
    EXPECT_NE(note.find(" templates: in config.yaml"), std::string::npos) << note;
    // The note gives the full path that was tried, so a user can see where the file belongs.
    EXPECT_NE(note.find("The detector model, which needs no template, is not in use: model file missing: " + looked_for),
              std::string::npos)
        << note;
  }
  // Templates chosen in the settings: the model is not missed.
  vision::publish(vision::legacy_status());
  EXPECT_EQ(a_.get_status()["note"].get<std::string>().find("detector model"), std::string::npos);
  // The cases after this one read a model in use, as after the case before.
  vision::Status model;
  model.chosen = model.active = vision::Backend::Model;
  vision::publish(model);
}

TEST_F(StaticGem, ConfigFile) {
  // The file's values pass through the same rules as configure: 2.5 is cut to 1.0, and the delays
  // 4 and 1 are swapped.
  a_.init_from_config(YAML::Load("static_gem: {enabled: true, match_threshold: 2.5, claim_delay_min: 4, claim_delay_max: 1}"));
  EXPECT_TRUE(a_.enabled());
  EXPECT_EQ(a_.match_threshold(), 1.0);
  EXPECT_EQ(a_.claim_delay_min(), 1);
  EXPECT_EQ(a_.claim_delay_max(), 4);
  a_.init_from_config(YAML::Load("other: 1"));
  EXPECT_TRUE(a_.enabled());  // no section: unchanged
}

TEST_F(StaticGem, TapsOnceAfterItsDelay) {
  a_.configure({{"claim_delay_min", 2}, {"claim_delay_max", 2}, {"click_jitter_px", 0}});
  // The first sighting only starts the delay, so there is no event yet.
  EXPECT_FALSE(see(gem(500, 1000)));
  EXPECT_EQ(a_.phase(), ClaimPhase::Delay);
  EXPECT_EQ(a_.deadline(), clock_->now() + 2s);  // equal bounds: exactly that delay
  EXPECT_TRUE(a_.needs_input_confirmation());
  clock_->advance(1s);
  EXPECT_FALSE(see(gem(510, 1010)));  // within half its size: still the same gem
  clock_->advance(1s);
  auto e = see(gem(512, 1012));
  ASSERT_TRUE(e);
  // The event reports where the gem was last seen, 512, 1012, not where the delay began at 500,
  // 1000. Confidence 0.91234 is rounded to 0.912.
  EXPECT_EQ(*e, (Json{{"automation", "static_gem"}, {"confidence", 0.912}, {"dry_run", false}, {"event", "claim"},
                      {"gem_amount", 6}, {"gem_type", "static_gem"}, {"template", "gem.png"}, {"x", 512}, {"y", 1012}}));
  auto t = taps();
  ASSERT_EQ(t.size(), 1u);
  // Even with a jitter of 0 the tap may land off the centre by up to a quarter of the gem's size:
  // 60 / 4 = 15 px.
  EXPECT_LE(std::abs(t[0].first - 512), 15);
  EXPECT_LE(std::abs(t[0].second - 1012), 15);
  EXPECT_EQ(a_.phase(), ClaimPhase::Cooldown);
  EXPECT_EQ(a_.get_status(), (Json{{"claims", 1}, {"state", "cooldown"}}));
  EXPECT_FALSE(a_.gem_request());
  // 1 ms before the end of the default 5 s cooldown the phase must hold. The next millisecond ends
  // it.
  clock_->advance(4999ms);
  a_.on_observation_pending();
  EXPECT_EQ(a_.phase(), ClaimPhase::Cooldown);
  clock_->advance(1ms);
  EXPECT_TRUE(a_.gem_request());
  a_.on_observation_pending();
  EXPECT_EQ(a_.phase(), ClaimPhase::Scanning);
  // Mid-input until 2 s past the deadline, and no longer.
  {
    StaticGemAutomation late{detector_, clock_, route()};
    late.set_enabled(true);
    late.configure({{"claim_delay_min", 1}, {"claim_delay_max", 1}});
    late.on_gem_reading(GemReading{gem(500, 1000), std::nullopt, std::nullopt, "observed"});
    late.on_frame(black_frame(), SERIAL, false);
    ASSERT_EQ(late.phase(), ClaimPhase::Delay);
    // The deadline is at 1 s, so the clock now stands exactly 2 s past it, which still counts as
    // mid-input.
    clock_->advance(3s);
    EXPECT_TRUE(late.needs_input_confirmation());
    clock_->advance(1ms);
    EXPECT_FALSE(late.needs_input_confirmation());
  }
}

TEST_F(StaticGem, DelayAbandoned) {
  a_.configure({{"claim_delay_min", 1}, {"claim_delay_max", 1}});
  struct Case {
    std::string name;
    std::optional<detector::GemMatch> next;
    bool move_epoch = false;
  };
  // A 60 px gem may shift by half its size, 30 px. 531 and 969 are both 31 px away from 500 and
  // 1000, just beyond that.
  const std::vector<Case> cases{
      {"moved more than half its width", gem(531, 1000)},
      {"moved more than half its height", gem(500, 969)},
      {"another template", gem(500, 1000, 60, 60, "other.png")},
      {"lost", std::nullopt},
      {"screen changed", gem(500, 1000), true},
  };
  for (const auto& c : cases) {
    see(gem(500, 1000));
    ASSERT_EQ(a_.phase(), ClaimPhase::Delay) << c.name;
    // An input from elsewhere during the delay means the screen may have changed, so the old
    // sighting no longer counts even though the gem shows in the same place.
    if (c.move_epoch) other_tap(1, 1);
    // This is past the 1 s delay, so an unchanged gem would be tapped on the next frame. Only the
    // change in each case prevents it.
    clock_->advance(2s);
    EXPECT_FALSE(see(c.next)) << c.name;
    EXPECT_EQ(a_.phase(), ClaimPhase::Scanning) << c.name;
  }
  // A results snapshot resets an unfinished delay too.
  see(gem(500, 1000));
  Frame f = black_frame();
  auto snap = game_state::Snapshot::empty("test");
  // The snapshot carries the frame's own capture time, so the two describe the same moment.
  snap.captured_at = f.captured_at;
  snap.visibility = game_state::AppVisibility::foreground;
  snap.observed_scene = game_state::Scene::results;
  EXPECT_FALSE(a_.on_observed_frame(f, snap, SERIAL, false));
  EXPECT_EQ(a_.phase(), ClaimPhase::Scanning);
  // A frame older than 2 s as well, even when its reading still shows the gem in place.
  see(gem(500, 1000));
  Frame old = black_frame();
  clock_->advance(2001ms);
  // The reading matches the delayed gem and the deadline has passed, so the age of the frame is
  // the only thing against a tap.
  a_.on_gem_reading(GemReading{gem(500, 1000), std::nullopt, std::nullopt, "observed"});
  EXPECT_FALSE(a_.on_frame(old, SERIAL, false));
  EXPECT_EQ(a_.phase(), ClaimPhase::Scanning);
  // Only the other input of the "screen changed" case reached the phone.
  EXPECT_EQ(taps(), (std::vector<std::pair<int, int>>{{1, 1}}));
}

TEST_F(StaticGem, TapPoints) {
  struct Case {
    std::string name;
    detector::GemMatch match;
    int jitter;
    int min_x, max_x, min_y, max_y;
  };
  // A tap may stray from the centre by a quarter of the gem's size plus the jitter, and is then
  // kept on the screen. An 8 px gem with jitter 50 gives 2 + 50 = 52 px, so around x = 2 the range
  // is 0 to 54, not -50 to 54, and around y = 700 it is 648 to 752. For 6 px without jitter only 1
  // px is left.
  const std::vector<Case> cases{
      {"no jitter, 6 px wide", gem(300, 700, 6, 6), 0, 299, 301, 699, 701},
      {"left edge", gem(2, 700, 8, 8), 50, 0, 54, 648, 752},
      {"right edge kept on screen", gem(1078, 700, 8, 8), 50, 1026, W - 1, 648, 752},
  };
  // With no delay and no cooldown a single capture taps, so every pass of the loop gives one point
  // to check.
  a_.configure({{"claim_delay_min", 0}, {"claim_delay_max", 0}, {"post_claim_cooldown", 0}});
  bool hit_left = false, hit_right = false;
  for (const auto& c : cases) {
    a_.configure({{"click_jitter_px", c.jitter}});
    for (int i = 0; i < 12; ++i) {
      clear_taps();
      auto e = see(c.match);
      ASSERT_TRUE(e) << c.name;
      // The event keeps the gem's own position. The random offset goes only into the tap.
      EXPECT_EQ((*e)["x"], c.match.x) << c.name;
      auto t = taps();
      ASSERT_EQ(t.size(), 1u) << c.name;
      EXPECT_GE(t[0].first, c.min_x) << c.name;
      EXPECT_LE(t[0].first, c.max_x) << c.name;
      EXPECT_GE(t[0].second, c.min_y) << c.name;
      EXPECT_LE(t[0].second, c.max_y) << c.name;
      // Landing exactly on the border shows that points outside were moved to the edge and not
      // dropped.
      hit_left |= t[0].first == 0;
      hit_right |= t[0].first == W - 1;
      clock_->advance(1ms);
      // This takes the automation out of its zero-length cooldown, ready for the next pass.
      a_.on_observation_pending();
    }
  }
  EXPECT_TRUE(hit_left);
  EXPECT_TRUE(hit_right);
}

TEST_F(StaticGem, FailedTapStillCoolsDown) {
  a_.configure({{"claim_delay_min", 0}, {"claim_delay_max", 0}});
  refuse_next("input: denied");
  EXPECT_FALSE(see(gem(500, 1000)));
  // The cooldown starts although nothing was claimed, so a tap that keeps failing is not repeated
  // on each frame.
  EXPECT_EQ(a_.phase(), ClaimPhase::Cooldown);
  EXPECT_EQ(a_.claims(), 0u);
  EXPECT_EQ(a_.deadline(), clock_->now() + 5s);
}

// The phone takes the tap and its answer comes after the 5 s limit: the gem is gone, so the
// tap is a claim with a note, the log says its outcome is unknown rather than failed, and it
// is never sent again. A tap lost before the phone accepted it is still a failure.
TEST_F(StaticGem, TapWhoseAnswerWasLostIsClaimedOnceNotResent) {
  a_.configure({{"claim_delay_min", 0}, {"claim_delay_max", 0}, {"click_jitter_px", 0}, {"post_claim_cooldown", 1}});
  lose_next_answer();
  // The capture has to exist before the tap, or the message about its outcome would be missed.
  testing_support::LogCapture log;
  auto e = see(gem(500, 1000));
  ASSERT_TRUE(e) << "a tap the phone took is a claim";
  EXPECT_EQ((*e)["event"], "claim");
  ASSERT_TRUE((*e)["note"].is_string()) << e->dump();
  EXPECT_TRUE((*e)["note"].get<std::string>().starts_with("Tap outcome unknown: its answer was lost (Command timed out after"))
      << e->dump();
  EXPECT_EQ(a_.claims(), 1u);
  EXPECT_EQ(a_.phase(), ClaimPhase::Cooldown);
  EXPECT_TRUE(log.contains("Tap outcome unknown for 'gem.png'"));
  EXPECT_FALSE(log.contains("Tap failed"));
  // The gem still shows on later frames (the phone's screen here never changes): the cooldown
  // ends, the gem is seen again and tapped anew, once.
  EXPECT_EQ(taps().size(), 1u);
  // Half of the 1 s cooldown has passed, and the gem is still in view to tempt a second tap.
  clock_->advance(500ms);
  EXPECT_FALSE(see(gem(500, 1000)));
  EXPECT_EQ(taps().size(), 1u) << "the lost answer's tap was sent again";

  refuse_next("device offline");
  // Now 1.5 s after the claim, the cooldown is over and the gem is tried again. This tap is
  // refused outright, so the count stays at 1.
  clock_->advance(1s);
  EXPECT_FALSE(see(gem(500, 1000)));
  EXPECT_FALSE(see(gem(500, 1000)));
  EXPECT_EQ(a_.claims(), 1u) << "a tap the phone never accepted is no claim";
  EXPECT_TRUE(log.contains("Tap failed for 'gem.png'"));
}

TEST_F(StaticGem, DryRun) {
  a_.configure({{"claim_delay_min", 0}, {"claim_delay_max", 0}});
  auto e = see(gem(500, 1000), true);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["dry_run"], true);
  // A dry run counts as a claim in the status, although no tap is sent.
  EXPECT_EQ(a_.claims(), 1u);
  EXPECT_TRUE(taps().empty());
}

TEST_F(StaticGem, Requests) {
  // A static gem needs no lead time and only one sighting, hence 0.0 and 1.
  EXPECT_EQ(a_.gem_request(), (automations::GemRequest{automations::GemKind::Static, 0.8, 0.0, 1}));
  a_.set_enabled(false);
  EXPECT_FALSE(a_.gem_request());
  a_.set_enabled(true);
  see(gem(500, 1000));
  EXPECT_EQ(a_.phase(), ClaimPhase::Delay);
  // A lost frame ends the delay at once, since the gem can no longer be known to be there.
  a_.on_tick_without_frame(SERIAL, false);
  EXPECT_EQ(a_.phase(), ClaimPhase::Scanning);
  see(gem(500, 1000));
  // The sighting belongs to the previous device's screen, so it must not lead to a tap on the new
  // one.
  a_.on_device_changed();
  EXPECT_EQ(a_.phase(), ClaimPhase::Scanning);
}

}  // namespace
