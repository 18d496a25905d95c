// The moving gem: the battle HUD check, the colour-and-template candidate search, the
// confirmation over frames with the orbit's angular speed, the prediction of the tap
// point, and the model-backend entry.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>

#include "automations/frame.hpp"
#include "detector/detector.hpp"
#include "detector/match.hpp"
#include "detector/moving.hpp"
#include "environment.hpp"
#include "fixtures.hpp"
#include "health/health.hpp"
#include "log_capture.hpp"
#include "vision.hpp"

namespace {

using detector::Clock;
using detector::Fraction;
using detector::GemDetector;
using detector::GemMatch;
namespace fx = detector_fixtures;
namespace mv = detector::moving;
using namespace std::chrono_literals;

constexpr double DEG = M_PI / 180.0;

std::optional<GemMatch> detect(GemDetector& d, const automations::Frame& f) {
  return d.detect_moving(f.image, f.grey, f.captured_at);
}

struct Device {
  int width, height;
};
const Device DEVICES[] = {{1080, 2400}, {720, 1600}, {1440, 3120}};

// A battle frame with the gem on its orbit round (0.5, 0.45) of the frame, radius 300 px of
// the 1080-wide working space.
struct Orbit {
  int width, height;
  cv::Point2d at(double angle) const { return fx::orbit_at({width, height}, angle); }
  automations::Frame frame(const cv::Mat& gem, double angle, Clock::time_point when, bool hud = true,
                        std::uint64_t seed = 5) const {
    cv::Mat color = fx::background({width, height}, seed);
    if (hud) fx::paste_hud(color);
    if (!gem.empty()) fx::paste(color, gem, at(angle), width / 1080.0, true);
    return {color, fx::gray_of(color), 0, when};
  }
};

class MovingGem : public ::testing::TestWithParam<Device> {
 protected:
  fx::TemplateEnvironment env;
  GemDetector detector = GemDetector::from_config(env.config());
  Orbit orbit{GetParam().width, GetParam().height};
  Clock::time_point t0 = Clock::now();
};

TEST_P(MovingGem, OrbitIsConfirmedOnTheSecondFrameAndPredicted) {
  const double speed = 60 * DEG;  // radians per second
  const double a0 = -50 * DEG, a1 = a0 + speed * 0.5;
  auto first = detect(detector, orbit.frame(fx::moving_gem(), a0, t0));
  EXPECT_FALSE(first);
  EXPECT_EQ(detector.status, "confirming_candidate");
  EXPECT_NEAR(detector.hud_scale, 1.0, 0.02);

  const auto t1 = t0 + 500ms;
  auto confirmed = detect(detector, orbit.frame(fx::moving_gem(), a1, t1, true, 6));
  ASSERT_TRUE(confirmed) << detector.status;
  EXPECT_EQ(detector.status, "confirmed");
  EXPECT_EQ(confirmed->gem_amount, 2u);
  EXPECT_EQ(confirmed->label.rfind("orbit_gem@1.00x@", 0), 0u) << confirmed->label;
  const double scale = orbit.width / 1080.0;
  EXPECT_NEAR(confirmed->x, orbit.at(a1).x, 2 * scale);
  EXPECT_NEAR(confirmed->y, orbit.at(a1).y, 2 * scale);
  ASSERT_TRUE(detector.angular_velocity);
  EXPECT_NEAR(*detector.angular_velocity, speed, 0.03);

  // Tap lead 0.2 s on a capture 0.1 s old: the gem will have turned 0.3 s further.
  auto target = detector.predict_moving_target(*confirmed, orbit.width, orbit.height, t1, 0.2, t1 + 100ms);
  cv::Point2d expected = orbit.at(a1 + speed * 0.3);
  EXPECT_NEAR(target.x, expected.x, 2.0);
  EXPECT_NEAR(target.y, expected.y, 2.0);
  EXPECT_EQ(target.label, confirmed->label);

  // The sequence starts again: the next frame only begins a new confirmation.
  EXPECT_FALSE(detect(detector, orbit.frame(fx::moving_gem(), a1 + speed * 0.5, t1 + 500ms)));
  EXPECT_EQ(detector.status, "confirming_candidate");
}

TEST_P(MovingGem, DimCopyLookAlikeAndMissingHudAreRefused) {
  struct Case {
    cv::Mat gem;
    bool hud;
    const char* status;
  } cases[] = {
      {fx::moving_dim(), true, "no_color_candidates"},
      {fx::moving_look_alike(), true, "below_match_threshold"},
      {fx::moving_gem(), false, "battle_hud_not_found"},
      {cv::Mat(), true, "no_color_candidates"},
  };
  for (const auto& c : cases) {
    GemDetector d = detector.clone();
    for (int i = 0; i < 3; ++i) {
      auto frame = orbit.frame(c.gem, -40 * DEG + i * 0.5, t0 + i * 400ms, c.hud, 5 + i);
      EXPECT_FALSE(detect(d, frame)) << c.status;
      EXPECT_EQ(d.status, c.status);
      EXPECT_EQ(d.consecutive, 0u);
    }
  }
}

TEST_P(MovingGem, BattleHudIsRecognisedAndRecorded) {
  auto with = orbit.frame({}, 0, t0);
  EXPECT_TRUE(detector.is_main_screen(with.grey));
  ASSERT_TRUE(detector.last_hud);
  EXPECT_NEAR(detector.last_hud->x, fx::HUD_X, 0.005);
  EXPECT_NEAR(detector.last_hud->y, fx::HUD_Y, 0.005);
  ASSERT_TRUE(detector.dynamic_orbit_center);
  EXPECT_NEAR(detector.dynamic_orbit_center->y, 0.45, 0.005);

  auto without = orbit.frame({}, 0, t0, false);
  EXPECT_FALSE(detector.is_main_screen(without.grey));
  EXPECT_FALSE(detector.last_hud);
  EXPECT_FALSE(detector.dynamic_orbit_center);
  EXPECT_FALSE(detector.is_main_screen(cv::Mat()));
}

INSTANTIATE_TEST_SUITE_P(Devices, MovingGem, ::testing::ValuesIn(DEVICES),
                         [](const auto& info) { return std::to_string(info.param.width) + "x" + std::to_string(info.param.height); });

class MovingSearch : public ::testing::Test {
 protected:
  fx::TemplateEnvironment env;
  GemDetector detector = GemDetector::from_config(env.config());
};

TEST_F(MovingSearch, LargerUiIsFoundAgainAtTheHudScale) {
  // The game drawn 20 % larger: HUD and gem both 1.2 times their templates.
  cv::Mat color = fx::background({1080, 2400});
  fx::paste(color, fx::hud_panel(), {0.87 * 1080, 0.08 * 2400}, 1.2);
  fx::paste(color, fx::moving_gem(), {700, 1000}, 1.2, true);
  automations::Frame frame{color, fx::gray_of(color), 0, Clock::now()};
  detector.confirm_frames = 1;
  health::testing::reset();
  auto m = detect(detector, frame);
  ASSERT_TRUE(m) << detector.status;
  EXPECT_NEAR(detector.hud_scale, 1.2, 0.01);
  // The day's record keeps the HUD's scale to two decimals.
  auto day = health::testing::held_day();
  ASSERT_TRUE(day && day->counts.device.ui_scale);
  EXPECT_EQ(*day->counts.device.ui_scale, std::round(detector.hud_scale * 100.0) / 100.0);
  EXPECT_DOUBLE_EQ(*day->counts.device.ui_scale, 1.2);
  health::testing::reset();
  EXPECT_NEAR(m->x, 700, 3);
  EXPECT_NEAR(m->y, 1000, 3);
  EXPECT_NEAR(m->width, 84, 1);
}

TEST_F(MovingSearch, HudOutsideTheRightQuarterCountsOnlyOnLandscapeImages) {
  cv::Mat portrait = fx::background({1080, 2400});
  fx::paste(portrait, fx::hud_panel(), {300, 200}, 1.0);
  EXPECT_FALSE(detector.main_screen_normalized(fx::gray_of(portrait)));
  cv::Mat landscape = fx::background({1080, 600});
  fx::paste(landscape, fx::hud_panel(), {300, 200}, 1.0);
  EXPECT_TRUE(detector.main_screen_normalized(fx::gray_of(landscape)));
  ASSERT_TRUE(detector.last_hud);
  EXPECT_NEAR(detector.last_hud->x, 300.0 / 1080, 0.003);
}

TEST_F(MovingSearch, ConfiguredTemplateEntry) {
  cv::Mat frame = fx::background({1080, 2400});
  fx::paste(frame, fx::static_gem(), {400, 900}, 1.0);
  auto m = GemDetector::match_configured_template(
      fx::gray_of(frame), YAML::Load("{path: templates/static_gem.png, label: button, gem_amount: 3}"), 0.9);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->label, "button");
  EXPECT_EQ(m->gem_amount, 3u);
  EXPECT_NEAR(m->x, 400, 1);
  EXPECT_FALSE(GemDetector::match_configured_template(fx::gray_of(frame), YAML::Load("{path: templates/none.png}"), 0.9));
}

TEST_F(MovingSearch, WithoutTemplatesOrCapture) {
  auto empty = GemDetector::from_config(YAML::Node());
  EXPECT_FALSE(detect(empty, automations::Frame{fx::background({1080, 2400}), {}, 0, Clock::now()}));
  EXPECT_EQ(empty.status, "templates_missing");
  EXPECT_FALSE(detect(detector, automations::Frame{}));
  EXPECT_EQ(detector.status, "capture_missing");
}

TEST_F(MovingSearch, InvalidRoiAndPrefilterOff) {
  cv::Mat color = fx::background({1080, 600});
  fx::paste(color, fx::moving_gem(), {300, 300}, 1.0, true);
  cv::Mat gray = fx::gray_of(color);
  detector.detection_roi = detector::DetectionRoi{0.6, 0.0, 0.4, 1.0};
  EXPECT_FALSE(detector.find_candidate(color, gray));
  EXPECT_EQ(detector.status, "invalid_roi");
  detector.detection_roi = detector::DetectionRoi{-1, 0, 2, 1};
  EXPECT_EQ(mv::search_area(detector.detection_roi, 1080, 600), cv::Rect(0, 0, 1080, 600));
  EXPECT_EQ(mv::search_area(detector::DetectionRoi{NAN, 0.25, 0.5, 0.75}, 1080, 600), cv::Rect(0, 150, 540, 300));

  // Without the colour test the grey image is searched whole with grey variants.
  auto grey = GemDetector::from_config(
      env.config("  color_prefilter: false\n  rotation_step_deg: 90\n"));
  cv::Mat black = cv::Mat::zeros(600, 1080, CV_8UC3);
  fx::paste(black, fx::moving_gem(), {300, 300}, 1.0, true);
  auto m = grey.find_candidate(black, fx::gray_of(black));
  ASSERT_TRUE(m);
  EXPECT_EQ(grey.status, "below_match_threshold");
  EXPECT_NEAR(m->x, 300, 1);
  EXPECT_FALSE(grey.find_candidate(color, fx::gray_of(fx::background({1080, 600}, 8))));
  EXPECT_EQ(grey.status, "below_match_threshold");
}

TEST_F(MovingSearch, RegionsMergeNearBlobsAndKeepTheLimit) {
  const cv::Rect area(0, 0, 1080, 2400);
  mv::SizeBounds bounds{70, 70};
  std::vector<mv::ColorCandidate> near{{0.1, 500, 500}, {0.2, 520, 500}};
  EXPECT_EQ(mv::search_regions(near, area, bounds, 30).size(), 1u);
  std::vector<mv::ColorCandidate> apart{{0.1, 500, 500}, {0.2, 530, 500}};
  auto regions = mv::search_regions(apart, area, bounds, 30);
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0], cv::Rect(500 - 67, 500 - 67, 67 + 68, 67 + 68));
  EXPECT_EQ(mv::search_regions(apart, area, bounds, 1).size(), 1u);
  // Clipped to the search area.
  EXPECT_EQ(mv::search_regions({{0.0, 10, 10}}, area, bounds, 30)[0], cv::Rect(0, 0, 78, 78));
}

TEST_F(MovingSearch, ColourBlobsOfGemSizeOnly) {
  cv::Mat color = fx::background({600, 600});
  fx::paste(color, fx::moving_gem(), {150, 150}, 1.0, true);
  const cv::Scalar pink(220, 40, 220);
  cv::rectangle(color, {300, 300}, {500, 500}, pink, cv::FILLED);  // far too big
  cv::rectangle(color, {400, 100}, {410, 250}, pink, cv::FILLED);  // a thin bar
  cv::rectangle(color, {100, 400}, {110, 410}, pink, cv::FILLED);  // a speck
  auto bounds = mv::size_bounds(detector.moving_templates);
  EXPECT_EQ(bounds.s_min, 70);
  EXPECT_EQ(bounds.s_max, 70);
  auto blobs = mv::color_candidates(color, {0, 0, 600, 600}, bounds);
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_NEAR(blobs[0].x, 150, 2);
  EXPECT_NEAR(blobs[0].y, 150, 2);
}

// The colour work makes the foreground only where the search reads it: inside every region,
// and every region's half in the half-size copy, it must equal the whole-frame work's.
TEST_F(MovingSearch, ColourWorkMatchesTheWholeFrameWhereItIsRead) {
  struct Case {
    cv::Size frame;
    cv::Rect area;
    std::vector<cv::Point> gems;
  };
  const Case cases[] = {
      {{600, 600}, {0, 0, 600, 600}, {{150, 150}, {420, 300}}},
      {{600, 600}, {33, 17, 501, 521}, {{150, 150}, {500, 480}}},  // odd corners of the area
      {{600, 600}, {0, 0, 600, 600}, {{40, 40}, {560, 560}}},      // regions cut at the frame's edges
      {{601, 599}, {0, 0, 601, 599}, {{300, 300}}},                // odd sides: no cropping
  };
  const auto bounds = mv::size_bounds(detector.moving_templates);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frame << " area " << c.area);
    cv::Mat color = fx::background(c.frame);
    for (const cv::Point& at : c.gems) fx::paste(color, fx::moving_gem(), at, 1.0, true);
    detector::match::set_coarse_to_fine(false);
    const mv::ColourWork whole = mv::colour_work(color, c.area, bounds, 30);
    detector::match::set_coarse_to_fine(true);
    const mv::ColourWork cropped = mv::colour_work(color, c.area, bounds, 30);
    ASSERT_EQ(cropped.regions, whole.regions);
    ASSERT_EQ(cropped.regions.size(), c.gems.size());
    ASSERT_EQ(cropped.foreground.size(), whole.foreground.size());
    ASSERT_EQ(cropped.half_foreground.size(), whole.half_foreground.size());
    for (const cv::Rect& r : whole.regions) {
      EXPECT_EQ(cv::norm(cropped.foreground(r), whole.foreground(r), cv::NORM_INF), 0.0) << r;
      const cv::Rect half(r.x / 2, r.y / 2, r.width / 2, r.height / 2);
      EXPECT_EQ(cv::norm(cropped.half_foreground(half), whole.half_foreground(half), cv::NORM_INF), 0.0) << r;
    }
  }
  EXPECT_EQ(mv::even_cover({{3, 5, 10, 10}, {20, 1, 5, 5}}, {100, 100}), cv::Rect(2, 0, 24, 16));
  EXPECT_EQ(mv::even_cover({{95, 95, 5, 5}}, {100, 100}), cv::Rect(94, 94, 6, 6));
  EXPECT_EQ(mv::even_cover({{3, 5, 10, 10}}, {101, 100}), cv::Rect(0, 0, 101, 100));
}

TEST_F(MovingSearch, CoarseGateDropsOnlyClearMisses) {
  cv::Mat color = fx::background({600, 600});
  fx::paste(color, fx::moving_gem(), {150, 150}, 1.0, true);
  cv::Mat half = detector::match::half_size(mv::foreground(color));
  // A region over plain background: every variant compared and scored low.
  cv::Mat noisy = color.clone();
  cv::randu(noisy(cv::Rect(350, 350, 135, 135)), 150, 255);
  cv::Mat half_noisy = detector::match::half_size(mv::foreground(noisy));
  std::vector<cv::Rect> regions{{83, 83, 135, 135}, {350, 350, 135, 135}};
  auto verdicts = mv::coarse_gate(half_noisy, regions, detector.moving_templates, 0.6, 2);
  EXPECT_EQ(verdicts, (std::vector<bool>{true, false}));
  EXPECT_FALSE(mv::coarse_gate_passes(half, regions[0], {}, 0.6));
  // A region too small for the variants is let through.
  EXPECT_TRUE(mv::coarse_gate_passes(half, {0, 0, 40, 40}, detector.moving_templates, 0.6));
  EXPECT_EQ(mv::gate_chunks(5, 4), (std::pair<std::size_t, std::size_t>{2, 3}));
  EXPECT_EQ(mv::gate_chunks(30, 16), (std::pair<std::size_t, std::size_t>{4, 8}));
  EXPECT_EQ(mv::gate_chunks(3, 0), (std::pair<std::size_t, std::size_t>{3, 1}));
}

// ---- confirmation, prediction, HUD tracking (working-space values, no images) ----------

class Confirmation : public ::testing::Test {
 protected:
  GemDetector d;
  Clock::time_point t = Clock::time_point{} + 100s;
  static GemMatch at(int x, int y) { return GemMatch{2u, "g", 0.9, x, y, 70, 70}; }
  std::optional<GemMatch> see(int x, int y, Clock::time_point when) { return d.confirm_candidate(at(x, y), 1080, 1920, when); }
};

TEST_F(Confirmation, SequencesGapsAndJumps) {
  testing_support::LogCapture logs;
  EXPECT_FALSE(see(500, 800, t));
  EXPECT_EQ(d.status, "confirming_candidate");
  auto c = see(540, 780, t + 500ms);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->x, 540);
  EXPECT_EQ(d.status, "confirmed");
  EXPECT_FALSE(d.previous_candidate);
  EXPECT_TRUE(logs.contains("[moving] Confirmed 'g' at (540, 780) conf=0.900"));

  struct Case {
    int x, y;
    std::chrono::milliseconds gap;
    const char* status;
  } cases[] = {
      {1300, 800, 500ms, "confirmation_inconsistent"},  // 800 px away, default 700
      {510, 800, 4500ms, "confirmation_gap_too_long"},
      {510, 800, 0ms, "confirmation_inconsistent"},
      {510, 800, -100ms, "confirmation_inconsistent"},
  };
  for (const auto& k : cases) {
    GemDetector fresh;
    std::swap(d, fresh);
    see(500, 800, t);
    EXPECT_FALSE(see(k.x, k.y, t + k.gap)) << k.status;
    EXPECT_EQ(d.status, k.status);
    EXPECT_EQ(d.consecutive, 1u);  // the new candidate starts a new sequence
    EXPECT_EQ(d.previous_candidate->x, k.x);
  }
  // No candidate: the track is reset and the search's own word is kept.
  d.status = "below_match_threshold";
  EXPECT_FALSE(d.confirm_candidate(std::nullopt, 1080, 1920, t));
  EXPECT_EQ(d.status, "below_match_threshold");
  EXPECT_FALSE(d.previous_candidate);
  EXPECT_EQ(d.consecutive, 0u);
}

TEST_F(Confirmation, AngularVelocityOnlyWithinPlausibleSpeeds) {
  d.orbit_center = Fraction{0.5, 0.5};  // (540, 960)
  auto on_orbit = [](double deg, double r = 300) {
    return std::pair{int(std::lround(540 + r * std::cos(deg * DEG))), int(std::lround(960 + r * std::sin(deg * DEG)))};
  };
  struct Case {
    double turn_deg, second_radius;
    std::optional<double> omega;
  } cases[] = {{30, 300, 60 * DEG}, {-30, 300, -60 * DEG}, {1, 300, std::nullopt}, {80, 300, std::nullopt},
               {30, 360, std::nullopt}};
  for (const auto& k : cases) {
    GemDetector fresh;
    fresh.orbit_center = d.orbit_center;
    std::swap(d, fresh);
    auto [x0, y0] = on_orbit(10);
    auto [x1, y1] = on_orbit(10 + k.turn_deg, k.second_radius);
    see(x0, y0, t);
    ASSERT_TRUE(see(x1, y1, t + 500ms)) << k.turn_deg;
    if (k.omega) {
      ASSERT_TRUE(d.angular_velocity) << k.turn_deg;
      EXPECT_NEAR(*d.angular_velocity, *k.omega, 0.01);
    } else {
      EXPECT_FALSE(d.angular_velocity) << k.turn_deg << " " << k.second_radius;
    }
  }
}

TEST_F(Confirmation, OneFrameConfirmsAtOnceWithoutSpeed) {
  d.confirm_frames = 1;
  d.orbit_center = Fraction{0.5, 0.5};
  ASSERT_TRUE(see(840, 960, t));
  EXPECT_FALSE(d.angular_velocity);
}

TEST_F(Confirmation, PredictionTurnsAboutTheOrbit) {
  d.orbit_center = Fraction{0.5, 0.5};
  d.angular_velocity = 1.0;
  const GemMatch m = at(840, 960);  // radius 300, angle 0
  auto p = d.predict_moving_target(m, 1080, 1920, t, 0.2, t + 100ms);
  EXPECT_EQ(p.x, int(std::lround(540 + 300 * std::cos(0.3))));
  EXPECT_EQ(p.y, int(std::lround(960 + 300 * std::sin(0.3))));
  auto capped = d.predict_moving_target(m, 1080, 1920, t, 5.0, t);
  EXPECT_EQ(capped.x, int(std::lround(540 + 300 * std::cos(1.0))));
  auto stale = d.predict_moving_target(m, 1080, 1920, t, 1.0, t + 2500ms);
  EXPECT_EQ(stale.x, m.x);
  auto future = d.predict_moving_target(m, 1080, 1920, t + 1s, 0.2, t);
  EXPECT_EQ(future.x, m.x);
  // Off the frame: clamped to the edge pixels.
  d.orbit_center = Fraction{1.0, 0.5};  // (1080, 960); the gem 300 px above it turns right
  auto edge = d.predict_moving_target(at(1080, 660), 1080, 1920, t, 1.0, t);
  EXPECT_EQ(edge.x, 1079);
  EXPECT_EQ(edge.y, int(std::lround(960 - 300 * std::cos(1.0))));
  d.angular_velocity.reset();
  EXPECT_EQ(d.predict_moving_target(m, 1080, 1920, t, 0.2, t).x, m.x);
}

TEST_F(Confirmation, HudMovesTheOrbitCentreAndABigMoveResets) {
  d.orbit_center = Fraction{0.5, 0.4};
  d.hud_y = 0.1;
  EXPECT_TRUE(d.track_hud(Fraction{0.9, 0.14}));
  ASSERT_TRUE(d.dynamic_orbit_center);
  EXPECT_NEAR(d.dynamic_orbit_center->y, 0.42, 1e-9);
  see(500, 800, t);
  EXPECT_EQ(d.consecutive, 1u);
  d.track_hud(Fraction{0.9, 0.145});  // 0.0025 of the height: kept
  EXPECT_EQ(d.consecutive, 1u);
  d.track_hud(Fraction{0.9, 0.2});  // centre 0.45: reset
  EXPECT_EQ(d.consecutive, 0u);
  EXPECT_NEAR(d.dynamic_orbit_center->y, 0.45, 1e-9);
  EXPECT_FALSE(d.track_hud(std::nullopt));
  EXPECT_FALSE(d.dynamic_orbit_center);
}

TEST_F(Confirmation, ModelProposals) {
  d.moving_threshold = 0.55;
  using P = detector::ModelProposal;
  // Frame 1440 x 3200: scale 4/3, working height 2400.
  std::vector<P> proposals{{100, 100, 60, 60, 0.5}, {400, 400, 60, 60, 0.7}, {800, 800, 60, 60, 0.9}};
  d.confirm_frames = 1;
  auto m = d.detect_moving_proposed(1440, 3200, t, Fraction{0.87, 0.08}, proposals);
  ASSERT_TRUE(m);
  EXPECT_DOUBLE_EQ(m->confidence, 0.7);
  EXPECT_EQ(m->label, "model moving_gem");
  // Centre 430 / (4/3) = 322.5 rounds to 323 in the working space, 430.67 back in the frame.
  EXPECT_EQ(m->x, 431);
  EXPECT_EQ(m->y, 431);
  EXPECT_EQ(m->width, 60);

  EXPECT_FALSE(d.detect_moving_proposed(1440, 3200, t, Fraction{0.87, 0.08}, {}));
  EXPECT_EQ(d.status, "no_model_candidate");
  EXPECT_FALSE(d.detect_moving_proposed(1440, 3200, t, std::nullopt, proposals));
  EXPECT_EQ(d.status, "battle_hud_not_found");
  EXPECT_FALSE(d.detect_moving_proposed(0, 3200, t, Fraction{0.87, 0.08}, proposals));
  EXPECT_EQ(d.status, "capture_missing");

  // The frame's model detections give the proposals: "moving_gem" only, in list order.
  vision::Detections seen({{"static_gem_button", 0.95, 10, 10, 80, 80},
                           {"moving_gem", 0.7, 400, 400, 60, 60},
                           {"moving_gem", 0.9, 800, 800, 60, 60}});
  auto from_model = detector::moving_gem_proposals(seen);
  ASSERT_EQ(from_model.size(), 2u);
  EXPECT_EQ(from_model[0].x, 400);
  EXPECT_DOUBLE_EQ(from_model[0].score, 0.7);
  EXPECT_EQ(detector::box_of(seen.items()[0]).width, 80);

  // A centre on the right edge x1 of the search area does not qualify.
  d.detection_roi = detector::DetectionRoi{0.0, 0.0, 0.5, 1.0};  // x1 = 540
  EXPECT_FALSE(d.detect_moving_proposed(1080, 2400, t, Fraction{0.87, 0.08}, {{510, 500, 60, 60, 0.9}}));
  ASSERT_TRUE(d.detect_moving_proposed(1080, 2400, t, Fraction{0.87, 0.08}, {{509, 500, 60, 60, 0.9}}));
  d.detection_roi = detector::DetectionRoi{0.6, 0.0, 0.4, 1.0};
  EXPECT_FALSE(d.detect_moving_proposed(1080, 2400, t, Fraction{0.87, 0.08}, proposals));
  EXPECT_EQ(d.status, "invalid_roi");
}

}  // namespace
