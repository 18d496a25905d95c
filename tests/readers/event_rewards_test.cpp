#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "event_rewards.hpp"
#include "missions.hpp"
#include "screens.hpp"

namespace {

using Tier = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

TEST(EventTexts, Tiers) {
  const std::vector<std::pair<std::string, Tier>> cases{
      {"2/3", std::pair{2u, 3u}}, {" 1 / 1 ", std::pair{1u, 1u}}, {"3/3", std::pair{3u, 3u}},
      {"0/3", std::nullopt},      {"4/3", std::nullopt},          {"1/4", std::nullopt},
      {"23", std::nullopt},       {"a/3", std::nullopt},          {"/3", std::nullopt},
      {"2/3/3", std::nullopt},    {"4294967297/3", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(event_rewards::parse_tier(text), want) << text;
}

TEST(EventTexts, Medals) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases{
      {"1,250", 1250},        {"0", 0},           {" 5000 ", 5000},
      {"1,000,000,000", 1'000'000'000}, {"1,000,000,001", std::nullopt},
      {"12k", std::nullopt},  {"", std::nullopt}, {",", std::nullopt},
      {"-3", std::nullopt},   {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(event_rewards::parse_medals(text), want) << text;
}

TEST(EventTexts, QuestKeys) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"Kill", "50", "Bosses!"}, "kill bosses"},
      {{"50"}, ""},
      {{"Reach", "wave", "x2"}, "reach wave"},
      {{"--", "Spend", "Gems."}, "spend gems"},
      {{}, ""},
  };
  for (const auto& [words, want] : cases) EXPECT_EQ(event_rewards::quest_key(words), want);
}

// Bright boxes on a dark list: whole cards are kept in contour order, cut ones and wrong
// sizes are not.
TEST(EventCards, WholeCardsOnly) {
  cv::Mat gray(1600, 720, CV_8UC1, cv::Scalar(20));
  const int t = 40;
  const cv::Rect list(0, 300, 720, 1000);
  const std::vector<cv::Rect> drawn{
      {20, 400, 680, 200},   // a card
      {20, 700, 680, 300},   // a card
      {20, 1050, 400, 200},  // too narrow
      {20, 1280, 680, 150},  // runs past the list's end
      {20, 302, 680, 60},    // too low
  };
  for (const auto& r : drawn) cv::rectangle(gray, r, cv::Scalar(230), cv::FILLED);
  auto found = event_rewards::cards(gray, list, t);
  std::sort(found.begin(), found.end(), [](const cv::Rect& a, const cv::Rect& b) { return a.y < b.y; });
  EXPECT_EQ(found, (std::vector<cv::Rect>{drawn[0], drawn[1]}));
}

TEST(EventReader, NothingForSmallFramesOrAClosedMenu) {
  testing_support::template_dir();
  const cv::Mat color(299, 720, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::Mat gray;
  cv::cvtColor(color, gray, cv::COLOR_BGR2GRAY);
  EXPECT_FALSE(event_rewards::observe_found(color, gray, nullptr, nullptr));
  const cv::Mat big(1600, 720, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::Mat big_gray;
  cv::cvtColor(big, big_gray, cv::COLOR_BGR2GRAY);
  missions::Observation closed;
  closed.menu = screen_controls::Target{cv::Rect(600, 10, 60, 60), 0.9};
  EXPECT_FALSE(event_rewards::observe_found(big, big_gray, &closed, nullptr));
  EXPECT_FALSE(event_rewards::observe_found(big, big_gray, nullptr, nullptr));
}

}  // namespace
