// The static gem on battle frames of three device sizes: found by the full search, then
// verified on the next frame, confirmed from a model box, and not taken for look-alikes.
#include <gtest/gtest.h>

#include <limits>

#include "detector/detector.hpp"
#include "environment.hpp"
#include "fixtures.hpp"
#include "screen_controls.hpp"

namespace {

using detector::GemDetector;
using detector::Box;
using detector::GemMatch;
namespace fx = detector_fixtures;

struct Device {
  int width, height;
};
const Device DEVICES[] = {{1080, 2400}, {720, 1600}, {1440, 3120}};

class StaticGem : public ::testing::TestWithParam<Device> {
 protected:
  fx::TemplateEnvironment env;
  GemDetector detector = GemDetector::from_config(env.config());
  cv::Point2d at{0.3 * GetParam().width, 0.62 * GetParam().height};
  double scale = GetParam().width / 1080.0;

  void SetUp() override { screen_controls::testing::reset_shared(); }

  cv::Mat frame_with(const cv::Mat& gem, std::uint64_t seed = 5, cv::Point2d shift = {}) {
    cv::Mat frame = fx::background({GetParam().width, GetParam().height}, seed);
    fx::paste_hud(frame);
    if (!gem.empty()) fx::paste(frame, gem, at + shift, scale);
    return fx::gray_of(frame);
  }
};

TEST_P(StaticGem, FoundThenVerifiedOnTheNextFrame) {
  auto found = detector.detect_static(frame_with(fx::static_gem()));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->label, "gem_button");
  EXPECT_EQ(found->gem_amount, 6u);
  EXPECT_GE(found->confidence, 0.9);
  EXPECT_NEAR(found->x, at.x, 2);
  EXPECT_NEAR(found->y, at.y, 2);
  EXPECT_NEAR(found->width, 90 * scale, 1);

  // The next capture: other background noise, the gem a few pixels away.
  auto verified = detector.verify_static(frame_with(fx::static_gem(), 6, {3, -2}), *found);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->label, found->label);
  EXPECT_EQ(verified->width, found->width);
  EXPECT_NEAR(verified->x, at.x + 3, 2);
  EXPECT_NEAR(verified->y, at.y - 2, 2);
  // Gone on the frame after.
  EXPECT_FALSE(detector.verify_static(frame_with(cv::Mat(), 7), *found));

}

TEST_P(StaticGem, ScaleSharedByAReaderIsLearnedAndThenDecides) {
  // A screen reader has learned this device's scale (normalised to 1080-wide references).
  screen_controls::ScaleCache reader;
  reader.remember(GetParam().width, GetParam().height, scale, 0.99, 1080.0);
  auto found = detector.detect_static(frame_with(fx::static_gem()));
  ASSERT_TRUE(found);
  auto state = detector.static_scale_caches[0]->state();
  ASSERT_TRUE(state && state->scale);
  EXPECT_NEAR(*state->scale, scale, 0.01);
  EXPECT_EQ(state->screen, (std::pair{GetParam().width, GetParam().height}));
  // With its own scale known, the cheap check decides: found again, and nothing without it.
  EXPECT_TRUE(detector.detect_static(frame_with(fx::static_gem(), 8)));
  EXPECT_FALSE(detector.detect_static(frame_with(cv::Mat(), 9)));
  EXPECT_FALSE(detector.detect_static(frame_with(fx::static_look_alike(), 10)));
}

TEST_P(StaticGem, ModelBoxIsConfirmed) {
  cv::Mat frame = frame_with(fx::static_gem());
  int side = int(std::lround(90 * scale));
  detector::Box box{int(at.x) - side / 2 + 2, int(at.y) - side / 2 - 1, side, side};
  auto m = detector.confirm_static(frame, box);
  ASSERT_TRUE(m);
  EXPECT_NEAR(m->x, at.x, 2);
  EXPECT_NEAR(m->y, at.y, 2);
  EXPECT_FALSE(detector.confirm_static(frame, {box.x, box.y, 0, 0}));
}

TEST_P(StaticGem, LookAlikeAndDimCopyAreNotGems) {
  EXPECT_FALSE(detector.detect_static(frame_with(fx::static_look_alike())));
  EXPECT_FALSE(detector.detect_static(frame_with(fx::static_dim())));
  EXPECT_FALSE(detector.detect_static(frame_with(cv::Mat())));
}

INSTANTIATE_TEST_SUITE_P(Devices, StaticGem, ::testing::ValuesIn(DEVICES),
                         [](const auto& info) { return std::to_string(info.param.width) + "x" + std::to_string(info.param.height); });

class StaticChecks : public ::testing::Test {
 protected:
  fx::TemplateEnvironment env;
  cv::Mat gem = fx::static_gem();
  cv::Mat frame = fx::gray_of(fx::background({1080, 2400}));
};

TEST_F(StaticChecks, WithoutAnEnabledSectionNothingIsFound) {
  auto d = GemDetector::from_config(YAML::Load("moving_gem: {enabled: false}"));
  gem.copyTo(frame(cv::Rect(100, 100, 90, 90)));
  EXPECT_FALSE(d.detect_static(frame));
  EXPECT_FALSE(d.verify_static(frame, GemMatch{6u, "gem_button", 0, 145, 145, 90, 90}));
  EXPECT_FALSE(d.confirm_static(frame, {100, 100, 90, 90}));
}

TEST_F(StaticChecks, VerifyNeedsTheLabelAndClipsAtTheEdge) {
  auto d = GemDetector::from_config(env.config());
  gem.copyTo(frame(cv::Rect(0, 0, 90, 90)));
  EXPECT_FALSE(d.verify_static(frame, GemMatch{6u, "other", 0, 45, 45, 90, 90}));
  // Centred at (0, 0) the area is only the part inside the frame: the gem at the corner is
  // not there (it would need the area to reach past 90 px), so only a nearby one is seen.
  EXPECT_FALSE(d.verify_static(frame, GemMatch{6u, "gem_button", 0, 0, 0, 90, 90}));
  auto m = d.verify_static(frame, GemMatch{6u, "gem_button", 0, 50, 40, 90, 90});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->x, 45);
  EXPECT_EQ(m->y, 45);
}

TEST_F(StaticChecks, BoxesLargerThanTheFrameAreNoMatch) {
  auto d = GemDetector::from_config(env.config());
  gem.copyTo(frame(cv::Rect(100, 100, 90, 90)));
  for (Box box : {Box{0, 0, 40000, 40000}, Box{-20000, -20000, 40000, 40000},
                  Box{0, 0, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max()},
                  Box{std::numeric_limits<std::int32_t>::min(), 0, std::numeric_limits<std::int32_t>::max(), 90}})
    EXPECT_FALSE(d.confirm_static(frame, box)) << box.x << "," << box.y << " " << box.width << "x" << box.height;
  EXPECT_FALSE(d.verify_static(frame, GemMatch{6u, "gem_button", 0, 145, 145, 5000, 90}));
}

TEST_F(StaticChecks, ThresholdSetByACallerIsKeptInRange) {
  // On uncorrelated noise the best placement scores about 0.05. Unclamped, a threshold of 0
  // or -1 would report that as a gem; brought into 0.1 .. 1 it is refused.
  auto d = GemDetector::from_config(env.config());
  cv::RNG rng(1);
  rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
  GemMatch there{6u, "gem_button", 0, 500, 500, 90, 90};
  for (double threshold : {-1.0, 0.0, double(-INFINITY), double(NAN)}) {
    d.static_threshold = threshold;
    EXPECT_FALSE(d.verify_static(frame, there)) << threshold;
  }
  // A sound threshold still finds a real gem there.
  gem.copyTo(frame(cv::Rect(455, 455, 90, 90)));
  d.static_threshold = 0.8;
  EXPECT_TRUE(d.verify_static(frame, there));
}

}  // namespace
