// The shared vision vocabulary: the published status, the fallback slot, one frame's
// detections by label, and the small rules of the service (median, threads, back-off).
#include "screen_controls.hpp"
#include "vision.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace std::chrono_literals;

TEST(VisionStatus, NullBeforeTheFirstPublication) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(vision::status().is_null() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(VisionStatus, LegacyStatusKeysInOrderAndNulls) {
  vision::publish(vision::legacy_status());
  EXPECT_EQ(vision::status().dump(),
            R"({"chosen":"legacy","active":"legacy","fallback":null,"model":null,"version":null,"mean_ms":null,)"
            R"("check_ms":null,"retry_at_ms":null,"report":null})");
}

TEST(VisionStatus, NonFiniteFloatsAreNull) {
  vision::Status s;
  s.chosen = s.active = vision::Backend::Model;
  s.mean_ms = std::numeric_limits<double>::infinity();
  s.check_ms = 12.5;
  s.retry_at_ms = 1700000000000ull;
  auto j = vision::to_json(s);
  EXPECT_TRUE(j["mean_ms"].is_null());
  EXPECT_EQ(j["check_ms"], 12.5);
  EXPECT_EQ(j["retry_at_ms"], 1700000000000ull);
  EXPECT_EQ(j["chosen"], "model");
}

TEST(VisionStatus, ReportIsKeptOnlyUntilALegacyPublication) {
  vision::publish(vision::legacy_status());
  vision::set_report("filed r-1");
  EXPECT_EQ(vision::status()["report"], "filed r-1");
  EXPECT_EQ(vision::current_report(), "filed r-1");
  vision::publish(vision::legacy_status());
  EXPECT_TRUE(vision::status()["report"].is_null());
}

bool first_registration_wins() {
  // Nothing registered: dropped without error.
  vision::fall_back(vision::Ordered{{"stage", "locate"}});
  int first = 0, second = 0;
  vision::on_fallback([&](vision::Ordered o) { first += o["stage"] == "check"; });
  vision::on_fallback([&](vision::Ordered) { ++second; });
  vision::fall_back(vision::Ordered{{"stage", "check"}});
  return first == 1 && second == 0;
}

TEST(VisionFallback, FirstRegistrationWins) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(first_registration_wins() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

vision::Detection det(std::string label, double score, int x, int y, int w, int h) {
  return vision::Detection{std::move(label), score, x, y, w, h};
}

TEST(VisionDetections, CentreInsideTheArea) {
  vision::Detections d({det("gem", 0.9, 100, 200, 51, 40)});
  // Centre (125, 220): inside (0, 0, 126, 221), outside (0, 0, 125, 220).
  EXPECT_EQ(d.all("gem", cv::Rect(0, 0, 126, 221)).size(), 1u);
  EXPECT_TRUE(d.all("gem", cv::Rect(0, 0, 125, 220)).empty());
  EXPECT_FALSE(d.find("gem", cv::Rect(0, 0, 125, 221)).has_value());
  EXPECT_FALSE(d.find("other", cv::Rect(0, 0, 1000, 1000)).has_value());
  auto t = d.find("gem", cv::Rect(125, 220, 1, 1));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->bounds, cv::Rect(100, 200, 51, 40));
  EXPECT_EQ(t->confidence, 0.9);
}

TEST(VisionDetections, NegativeSizesHalveTowardZero) {
  // Width -3 halves to -1: centre x 9, not 8.
  vision::Detections d({det("a", 0.5, 10, 10, -3, 2)});
  EXPECT_EQ(d.all("a", cv::Rect(9, 11, 1, 1)).size(), 1u);
  EXPECT_TRUE(d.all("a", cv::Rect(8, 11, 1, 1)).empty());
}

TEST(VisionDetections, OrderedByScoreThenListOrder) {
  vision::Detections d({det("a", 0.5, 0, 0, 2, 2), det("b", 0.99, 0, 0, 2, 2), det("a", 0.7, 1, 0, 2, 2),
                        det("a", 0.5, 2, 0, 2, 2), det("a", std::nan(""), 3, 0, 2, 2)});
  auto all = d.all("a", cv::Rect(0, 0, 100, 100));
  ASSERT_EQ(all.size(), 4u);
  // A positive NaN sorts above every number in the total order.
  EXPECT_EQ(all[0].bounds.x, 3);
  EXPECT_EQ(all[1].bounds.x, 1);
  EXPECT_EQ(all[2].bounds.x, 0);
  EXPECT_EQ(all[3].bounds.x, 2);
  EXPECT_EQ(d.find("a", cv::Rect(0, 0, 3, 3))->bounds.x, 1);
}

TEST(VisionDetections, ConversionRoundsAndSaturates) {
  const std::pair<double, std::int32_t> cases[] = {{12.5, 13},     {-12.5, -13},       {12.49, 12},
                                                    {1e12, INT32_MAX}, {-1e12, INT32_MIN}, {std::nan(""), 0},
                                                    {2147483647.4, INT32_MAX}, {-0.4, 0}};
  for (auto [in, want] : cases) EXPECT_EQ(vision::to_pixel(in), want) << in;
  auto d = vision::convert(model::Detection{"gem", {1.5, -2.5, 3.49, 1e12}, 0.25f});
  EXPECT_EQ(d.label, "gem");
  EXPECT_EQ(d.score, 0.25);
  EXPECT_EQ(std::tuple(d.x, d.y, d.width, d.height), std::tuple(2, -3, 3, INT32_MAX));
  // Saturated boxes are searched without overflow.
  vision::Detections big({det("g", 1, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX)});
  EXPECT_TRUE(big.all("g", cv::Rect(0, 0, INT32_MAX, INT32_MAX)).empty());
}

TEST(VisionRules, Median) {
  EXPECT_EQ(vision::median({3, 1, 2, 4}), 2.5);
  EXPECT_EQ(vision::median({5}), 5.0);
  EXPECT_EQ(vision::median({}), std::nullopt);
  EXPECT_EQ(vision::median({700, 900, 810, 820, 650}), 810.0);
}

TEST(VisionRules, IntraOpThreads) {
  const std::pair<unsigned, std::uint32_t> cases[] = {{1, 1}, {3, 1}, {4, 2}, {7, 3}, {8, 4}, {64, 4}, {0, 2}};
  for (auto [n, want] : cases) EXPECT_EQ(vision::enabled::intra_threads_for(n), want) << n;
}

TEST(VisionRules, StandByBackOff) {
  const vision::Instant t0{};
  struct Case {
    std::optional<std::chrono::seconds> recovered_from;
    std::chrono::seconds since_recovery;
    std::chrono::seconds want;
  };
  const Case cases[] = {{std::nullopt, 0s, 600s}, {1200s, 30min, 2400s}, {1200s, 61min, 600s}, {3600s, 10min, 3600s},
                        {600s, 3599s, 1200s},     {600s, 3600s, 600s}};
  for (const auto& c : cases) {
    vision::Health h;
    if (c.recovered_from) h.last_recovery = std::pair{*c.recovered_from, t0};
    const auto now = t0 + c.since_recovery;
    h.stand_by("slow", now);
    ASSERT_TRUE(h.standby.has_value());
    EXPECT_EQ(h.standby->backoff, c.want);
    EXPECT_EQ(h.standby->retry_at, now + c.want);
    EXPECT_EQ(h.standby->reason, "slow");
    EXPECT_EQ(h.last_recovery.has_value(), c.recovered_from.has_value());
  }
}

}  // namespace
