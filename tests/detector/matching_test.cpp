// The stateless template operations: scale lists, the template check, single and
// multi-scale matching and the best of a list.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <string>
#include <thread>
#include <vector>

#include "detector/detector.hpp"
#include "detector/match.hpp"
#include "fixtures.hpp"

namespace {

using detector::GemDetector;
using detector::Template;
namespace fx = detector_fixtures;

TEST(TemplateScales, OrderWithAndWithoutSecondary) {
  auto scales = GemDetector::template_scales(0.5, std::nullopt);
  std::vector<double> expected{0.5, 1.0, 0.45, 0.55, 0.4, 0.625, 0.7, 0.75, 0.325};
  ASSERT_EQ(scales.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(scales[i], expected[i]) << i;

  auto both = GemDetector::template_scales(0.5, 2.0);
  ASSERT_EQ(both.size(), 17u);
  EXPECT_DOUBLE_EQ(both[1], 2.0);
  EXPECT_DOUBLE_EQ(both[2], 1.0);  // sqrt(0.5 * 2)
  EXPECT_DOUBLE_EQ(both[8], 1.3);  // 0.65 * s, and no 1.4 * s before it
  EXPECT_DOUBLE_EQ(both[9], 1.0);
}

TEST(UsableTemplate, RejectsTinyAndFlatImages) {
  EXPECT_FALSE(GemDetector::usable_template(cv::Mat()));
  EXPECT_FALSE(GemDetector::usable_template(fx::texture({2, 40}, 1, 0, 255)));
  EXPECT_FALSE(GemDetector::usable_template(cv::Mat::zeros(20, 20, CV_8U)));
  EXPECT_TRUE(GemDetector::usable_template(fx::texture({3, 3}, 1, 0, 255)));
}

class Matching : public ::testing::Test {
 protected:
  cv::Mat templ = fx::static_gem();
  cv::Mat frame = fx::gray_of(fx::background({400, 300}));
  void SetUp() override { templ.copyTo(frame(cv::Rect(120, 80, templ.cols, templ.rows))); }
};

TEST_F(Matching, SingleTemplateGivesTheCentreAndHonoursTheThreshold) {
  auto m = GemDetector::match_single_template(frame, templ, templ.cols, templ.rows, 0.9);
  ASSERT_TRUE(m);
  EXPECT_NEAR(m->score, 1.0, 1e-4);
  EXPECT_EQ(m->x, 120 + 45);
  EXPECT_EQ(m->y, 80 + 45);
  // Equality matches; a threshold above the score does not.
  EXPECT_TRUE(GemDetector::match_single_template(frame, templ, templ.cols, templ.rows, m->score));
  EXPECT_FALSE(GemDetector::match_single_template(frame, templ, templ.cols, templ.rows, 1.01));
  // A search image smaller than the stated size finds nothing.
  EXPECT_FALSE(GemDetector::match_single_template(frame(cv::Rect(0, 0, 80, 80)), templ, 90, 90, -1));
  EXPECT_FALSE(GemDetector::match_single_template(frame, cv::Mat::zeros(20, 20, CV_8U), 20, 20, -1));
}

TEST_F(Matching, BandedMatchEqualsOneWholeImageMatch) {
  cv::Mat big = fx::gray_of(fx::background({1080, 2400}, 9));
  templ.copyTo(big(cv::Rect(700, 1900, templ.cols, templ.rows)));
  cv::Mat whole;
  cv::matchTemplate(big, templ, whole, cv::TM_CCOEFF_NORMED);
  double best = 0;
  cv::Point at;
  cv::minMaxLoc(whole, nullptr, &best, nullptr, &at);
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    detector::match::set_threads(threads);
    auto p = detector::match::best_placement(big, templ);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->x, at.x);
    EXPECT_EQ(p->y, at.y);
    EXPECT_NEAR(p->score, best, 1e-5);
  }
  detector::match::set_threads(2);
}

TEST_F(Matching, BandSeamsLoseNoPlacement) {
  // A tall narrow frame is cut into many bands; the template sits at the top, the bottom and
  // every few rows between, so some copy lies across every seam.
  const cv::Mat base = fx::gray_of(fx::background({300, 2400}, 9));
  cv::Mat whole;
  const int last = base.rows - templ.rows;
  std::vector<int> rows;
  for (int y = 0; y < last; y += 37) rows.push_back(y);
  rows.push_back(last);
  for (int y : rows) {
    cv::Mat big = base.clone();
    templ.copyTo(big(cv::Rect(100, y, templ.cols, templ.rows)));
    for (unsigned threads : {1u, 2u}) {
      detector::match::set_threads(threads);
      auto p = detector::match::best_placement(big, templ);
      ASSERT_TRUE(p) << y;
      EXPECT_EQ(p->y, y) << threads << " threads";
      EXPECT_EQ(p->x, 100) << y;
      EXPECT_NEAR(p->score, 1.0, 1e-4) << y;
    }
    if (y % 370 == 0) {  // the whole map, row for row
      cv::matchTemplate(big, templ, whole, cv::TM_CCOEFF_NORMED);
      cv::Mat banded = detector::match::correlation_map(big, templ);
      ASSERT_EQ(banded.size(), whole.size());
      EXPECT_LT(cv::norm(banded, whole, cv::NORM_INF), 1e-4) << y;
    }
  }
  detector::match::set_threads(2);
}

TEST_F(Matching, MatchesOnSeveralThreadsAtOnceKeepTheirOwnBands) {
  // The band helpers are shared by every job: three jobs matching at once, each its own frame
  // with the template somewhere else, each get their own whole map and placement back.
  struct Job {
    cv::Mat frame;
    cv::Mat whole;
    int x, y;
  };
  std::vector<Job> jobs;
  for (int k = 0; k < 3; ++k) {
    Job j{fx::gray_of(fx::background({540, 1200}, 20 + k)), {}, 60 + 130 * k, 90 + 400 * k};
    templ.copyTo(j.frame(cv::Rect(j.x, j.y, templ.cols, templ.rows)));
    cv::matchTemplate(j.frame, templ, j.whole, cv::TM_CCOEFF_NORMED);
    jobs.push_back(std::move(j));
  }
  std::vector<std::string> wrong(jobs.size());
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < jobs.size(); ++k)
    threads.emplace_back([&, k] {
      for (int round = 0; round < 6; ++round) {
        auto p = detector::match::best_placement(jobs[k].frame, templ);
        cv::Mat map = detector::match::correlation_map(jobs[k].frame, templ);
        if (!p || p->x != jobs[k].x || p->y != jobs[k].y) wrong[k] += "placement ";
        if (map.size() != jobs[k].whole.size() || cv::norm(map, jobs[k].whole, cv::NORM_INF) > 1e-4) wrong[k] += "map ";
      }
    });
  for (auto& t : threads) t.join();
  for (std::size_t k = 0; k < jobs.size(); ++k) EXPECT_EQ(wrong[k], "") << "job " << k;
}

TEST_F(Matching, MultiScaleFindsAScaledCopyAndSkipsBadScales) {
  cv::Mat big = fx::background({600, 500});
  fx::paste(big, templ, {300, 250}, 1.5);
  cv::Mat grey = fx::gray_of(big);
  auto m = GemDetector::match_at_scales_detailed(grey, templ, {0.5, 1.0, 1.5}, 0.8);
  ASSERT_TRUE(m);
  EXPECT_DOUBLE_EQ(m->scale, 1.5);
  EXPECT_EQ(m->width, 135);
  EXPECT_NEAR(m->x, 300, 1);
  EXPECT_NEAR(m->y, 250, 1);
  // Scales out of 0.1 .. 4 are skipped, as are sizes larger than the image.
  EXPECT_FALSE(GemDetector::match_at_scales_detailed(grey, templ, {5.0, 0.05, NAN}, -1));
  EXPECT_FALSE(GemDetector::match_at_scales_detailed(grey(cv::Rect(0, 0, 60, 60)), templ, {1.0, 1.5}, -1));
}

TEST_F(Matching, ScalesOfTheSameSizeAreTriedOnceFirstWins) {
  // 1.0 and 1.004 both give 90 px: the second is never tried, so the first is reported.
  auto m = GemDetector::match_at_scales_detailed(frame, templ, {1.0, 1.004}, 0.5);
  ASSERT_TRUE(m);
  EXPECT_DOUBLE_EQ(m->scale, 1.0);
}

TEST_F(Matching, BestOfAListPrefersTheLaterOnATie) {
  Template a{std::nullopt, "first", std::nullopt, std::nullopt, templ, {}, templ.cols, templ.rows, false};
  Template b = a;
  b.label = "second";
  auto m = GemDetector::best_match_with_grid(frame, {a, b}, false, 0.8);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->label, "second");
}

TEST_F(Matching, OwnSizeListGivesTheSameAnswerOnOneOrTwoThreads) {
  // The HUD sizes: their pre-checks run together on two threads, the walk stays in order.
  cv::Mat strip = fx::background({270, 1200});
  fx::paste(strip, fx::hud_panel(), {130, 100}, 1.1);
  cv::Mat grey = fx::gray_of(strip);
  std::vector<Template> sizes;
  for (double f : {0.65, 0.8, 0.9, 1.0, 1.1, 1.2, 1.4, 1.5}) {
    cv::Mat img;
    cv::resize(fx::hud_panel(), img, {}, f, f, cv::INTER_CUBIC);
    sizes.push_back(Template{std::nullopt, std::to_string(f), std::nullopt, std::nullopt, img, {}, img.cols, img.rows, false});
  }
  std::optional<detector::GemMatch> answers[2];
  for (unsigned threads : {1u, 2u}) {
    detector::match::set_threads(threads);
    answers[threads - 1] = GemDetector::best_match_with_grid(grey, sizes, false, 0.9);
  }
  detector::match::set_threads(2);
  ASSERT_TRUE(answers[0] && answers[1]);
  EXPECT_EQ(answers[0]->width, 165);
  EXPECT_EQ(answers[1]->label, answers[0]->label);
  EXPECT_EQ(answers[1]->x, answers[0]->x);
  EXPECT_EQ(answers[1]->y, answers[0]->y);
  EXPECT_DOUBLE_EQ(answers[1]->confidence, answers[0]->confidence);
}

TEST_F(Matching, GridFlagDecidesTheScalesOfATemplateWithoutReference) {
  // On a 540-wide image the grid tries the template at 0.5 (540 / 1080) too.
  cv::Mat half = fx::background({540, 400});
  fx::paste(half, templ, {200, 200}, 0.5);
  cv::Mat grey = fx::gray_of(half);
  Template t{std::nullopt, "gem", std::nullopt, std::nullopt, templ, {}, templ.cols, templ.rows, false};
  EXPECT_FALSE(GemDetector::best_match_with_grid(grey, {t}, false, 0.9));
  auto m = GemDetector::best_match_with_grid(grey, {t}, true, 0.9);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->width, 45);
}

TEST_F(Matching, ScreenTemplateAndScaledWrappers) {
  auto m = GemDetector::match_screen_template(frame, templ, 0.9);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->x, 165);
  auto sized = GemDetector::match_single_scaled_sized(frame, templ, 0.9, 1.0);
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->width, 90);
  EXPECT_TRUE(GemDetector::match_single_scaled(frame, templ, 0.9, 1.0));
}

}  // namespace

namespace prepared {

// What OpenCV's matcher gives, for the prepared maps to answer as.
cv::Mat opencv_map(const cv::Mat& image, const cv::Mat& templ) {
  cv::Mat map;
  cv::matchTemplate(image, templ, map, cv::TM_CCOEFF_NORMED);
  return map;
}

// A quarter-size strip with the HUD panel on it, a flat band (whose windows have no spread)
// and a blurred copy of the panel at the top left corner (a near match on the edge).
cv::Mat strip(cv::Size size, std::uint64_t seed) {
  cv::Mat out = fx::gray_of(fx::background(size, seed));
  cv::Mat panel;
  cv::resize(fx::hud_panel(), panel, {}, 0.25, 0.25, cv::INTER_AREA);
  panel.copyTo(out(cv::Rect(size.width - panel.cols - 3, size.height / 3, panel.cols, panel.rows)));
  cv::Mat blurred;
  cv::GaussianBlur(panel, blurred, {5, 5}, 1.5);
  blurred.copyTo(out(cv::Rect(0, 0, panel.cols, panel.rows)));
  out(cv::Rect(0, size.height / 2, size.width, 30)).setTo(90);
  return out;
}

}  // namespace prepared

TEST(PreparedImage, MapsEqualOpenCvsForEveryTemplateAndImageSize) {
  // The HUD sizes at quarter size, each on strips of the three working heights (their
  // transforms differ in size), in turns, so each template's kept spectrum meets an image of
  // another transform size next; and two templates of one size with other pixels.
  std::vector<cv::Mat> templates;
  for (double f : {0.65, 0.8, 1.0, 1.2, 1.5}) {
    cv::Mat t;
    cv::resize(fx::hud_panel(), t, {}, f / 4, f / 4, cv::INTER_AREA);
    templates.push_back(t);
  }
  templates.push_back(fx::texture(templates[2].size(), 77, 20, 200));
  std::vector<cv::Mat> strips;
  for (int rows : {600, 585, 432}) strips.push_back(prepared::strip({67, rows}, 30 + rows));
  for (int round = 0; round < 2; ++round)
    for (const cv::Mat& image : strips) {
      const detector::match::Prepared ready(image);
      for (const cv::Mat& t : templates) {
        SCOPED_TRACE(testing::Message() << t.cols << "x" << t.rows << " on " << image.cols << "x" << image.rows);
        const cv::Mat expected = prepared::opencv_map(image, t);
        const cv::Mat map = ready.correlation_map(t);
        ASSERT_EQ(map.size(), expected.size());
        EXPECT_LT(cv::norm(map, expected, cv::NORM_INF), 1e-4);
        cv::Point at, expected_at;
        cv::minMaxLoc(map, nullptr, nullptr, nullptr, &at);
        cv::minMaxLoc(expected, nullptr, nullptr, nullptr, &expected_at);
        EXPECT_EQ(at, expected_at);
      }
    }
}

TEST(PreparedImage, RefusesWhatItCannotMap) {
  const cv::Mat image = prepared::strip({67, 600}, 3);
  const detector::match::Prepared ready(image);
  EXPECT_TRUE(ready.correlation_map(cv::Mat()).empty());
  EXPECT_TRUE(ready.correlation_map(fx::texture({80, 20}, 1, 0, 255)).empty());  // wider than the image
  cv::Mat colour;
  cv::cvtColor(fx::texture({20, 10}, 1, 0, 255), colour, cv::COLOR_GRAY2BGR);
  EXPECT_TRUE(ready.correlation_map(colour).empty());
  EXPECT_THROW(detector::match::Prepared(cv::Mat()), cv::Exception);
  EXPECT_THROW(detector::match::Prepared(fx::background({67, 600})), cv::Exception);
}
