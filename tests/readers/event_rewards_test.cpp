#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "event_pages.hpp"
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
      // Leading zeros: only the value is bounded, not the length of the text.
      {"00000000001", 1},     {"0001,000,000,000", 1'000'000'000}, {"00001,000,000,001", std::nullopt},
      {"٣", std::nullopt},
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
      // Letters of any script are kept and lower-cased; only ASCII digits drop a word.
      {{"Élite", "Bosses"}, "élite bosses"},
      {{"ÜBER-Wellen", "töten"}, "überwellen töten"},
      {{"Σπάσε", "ΚΎΜΑΤΑ"}, "σπάσε κύματα"},
      {{"Волна", "٣"}, "волна"},
      {{"\xC3", "Win"}, "win"},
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

namespace {

using namespace testing_support;
using Json = nlohmann::ordered_json;

// The event missions page's drawing is shared with the program's lives (event_pages.hpp).
using events::Card;
using events::Page;
using events::card_box;
const std::vector<Card>& CARDS = events::cards();

// The list box between the tab and the return button, from the composed boxes.
cv::Rect list_box(const Screen& s) {
  const cv::Rect tab = s.box("event_missions_tab.png"), ret = s.box("missions_return.png");
  const int top = tab.y + 2 * tab.height, bottom = ret.y - tab.height;
  return cv::Rect(0, top, s.gray.cols, bottom - top);
}

Json page_base(const Screen& s) {
  Json e = event_rewards::to_json(event_rewards::Observation{});
  e["in_events"] = true;
  e["missions_tab"] = target_json(s.box("event_missions_tab.png"));
  e["medals"] = 1250;
  e["medal_display"] = "1,250";
  e["return_to_game"] = target_json(s.box("missions_return.png"));
  return e;
}

Json claimed_quest(const Screen& s, const Card& c, const std::string& key, int tier, bool claim) {
  Json q;
  q["key"] = key;
  q["tier"] = tier;
  q["tiers"] = 3;
  q["bounds"] = bounds_json(card_box(c, s.gray.cols, s.gray.rows));
  if (claim) {
    // The composer keeps the last box of a name: the second card's, one card step lower.
    const int step = static_cast<int>((CARDS[1].top - CARDS[0].top) * s.gray.rows + 0.5);
    const cv::Rect label = s.box("event_claim_word.png") - cv::Point(0, step);
    const cv::Rect icon = s.box("event_claim_medal.png") - cv::Point(0, step);
    const int top = std::min(label.y, icon.y);
    Json target = target_json(cv::Rect(label.x, top, icon.x + icon.width - label.x, std::max(label.height, icon.height)));
    Json cl;
    cl["target"] = target;
    cl["medals"] = std::stoi(c.amount);
    q["claim"] = cl;
  } else {
    q["claim"] = nullptr;
  }
  return q;
}

class EventPage : public ::testing::TestWithParam<int> {};

// Claims need an amount of 1 to 5000; a title of digits only makes no key and the card is
// skipped; the boost page and an unselected tab give no quests.
TEST_P(EventPage, QuestsClaimsAndOtherTabs) {
  const int W = GetParam(), H = W * 20 / 9;
  const std::vector<Card> first_only{CARDS[0]};
  const auto screens = compose({
      {W, H, events::page(Page{})},
      {W, H, events::page(Page{.selected = false})},
      {W, H, events::page(Page{.boost = true, .cards = first_only})},
  });
  {
    const Screen& s = screens[0];
    auto found = event_rewards::observe_found(s.color, s.gray, nullptr, nullptr);
    ASSERT_TRUE(found);
    Json e = page_base(s);
    e["missions_selected"] = true;
    const cv::Rect list = list_box(s), card = card_box(CARDS[0], W, H);
    e["viewport"] = bounds_json(cv::Rect(card.x, list.y, card.width, list.height));
    e["layout"] = found->layout;
    e["quests"] = Json::array({claimed_quest(s, CARDS[0], "kill bosses", 2, true),
                               claimed_quest(s, CARDS[1], "reach wave", 1, false)});
    EXPECT_EQ(json_difference(event_rewards::to_json(*found), e), "") << event_rewards::to_json(*found).dump();
    EXPECT_NE(found->layout, screen_controls::layout_hash(s.gray, list));
  }
  {
    const Screen& s = screens[1];
    auto found = event_rewards::observe_found(s.color, s.gray, nullptr, nullptr);
    ASSERT_TRUE(found);
    Json e = page_base(s);
    e["layout"] = screen_controls::layout_hash(s.gray, list_box(s));
    EXPECT_EQ(json_difference(event_rewards::to_json(*found), e), "") << event_rewards::to_json(*found).dump();
  }
  {
    const Screen& s = screens[2];
    auto found = event_rewards::observe_found(s.color, s.gray, nullptr, nullptr);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->missions_selected);
    EXPECT_TRUE(found->viewport);
    EXPECT_TRUE(found->quests.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, EventPage, ::testing::Values(720, 1080));

// The menu's events entry with a numbered badge; with detections the entry is the model's.
TEST(EventReader, MenuEntry) {
  const auto screens = compose({
      {720, 1600, events::menu_entry(true)},
      {1080, 2400, events::menu_entry(false)},
  });
  missions::Observation open;
  open.menu = screen_controls::Target{cv::Rect(640, 20, 60, 60), 0.95};
  open.menu_open = true;
  auto found = event_rewards::observe_found(screens[0].color, screens[0].gray, &open, nullptr);
  ASSERT_TRUE(found);
  Json e = event_rewards::to_json(event_rewards::Observation{});
  e["entry"] = target_json(screens[0].box("event_menu_star.png"));
  e["notification"] = true;
  EXPECT_EQ(json_difference(event_rewards::to_json(*found), e), "");

  const Screen& plain = screens[1];
  found = event_rewards::observe_found(plain.color, plain.gray, &open, nullptr);
  ASSERT_TRUE(found);
  EXPECT_EQ(json_difference(event_rewards::to_json(*found)["entry"], target_json(plain.box("event_menu_star.png"))), "");
  EXPECT_FALSE(found->notification);
  const cv::Rect model_box(800, 300, 90, 90);
  const auto model = detections({{"event_entry", model_box}});
  found = event_rewards::observe_found(plain.color, plain.gray, &open, &model);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->entry->bounds, model_box);
}

// Without the tab and return templates the page needs the model's boxes; with them it reads
// the same quests. Cards come out top first whatever order the contour search gives.
TEST(EventReader, PageFromDetections) {
  const Screen s = compose_one({720, 1600, events::page(Page{})});
  const auto plain = event_rewards::observe_found(s.color, s.gray, nullptr, nullptr);
  ASSERT_TRUE(plain);
  WithoutTemplate gone({"event_missions_tab.png", "missions_return.png"});
  EXPECT_FALSE(event_rewards::observe_found(s.color, s.gray, nullptr, nullptr));
  const auto model = detections({{"event_missions_tab", s.box("event_missions_tab.png")},
                                 {"return_to_game", s.box("missions_return.png")}});
  auto found = event_rewards::observe_found(s.color, s.gray, nullptr, &model);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->quests.size(), plain->quests.size());
  for (std::size_t i = 0; i < found->quests.size(); ++i) EXPECT_EQ(found->quests[i].key, plain->quests[i].key);
  for (std::size_t i = 1; i < found->quests.size(); ++i)
    EXPECT_LT(found->quests[i - 1].bounds.y, found->quests[i].bounds.y);
}

// The list's fingerprint follows the cards, not the header.
TEST(EventReader, LayoutFollowsTheCards) {
  std::vector<Card> moved = CARDS;
  for (auto& c : moved) c.top += 0.03;
  const auto screens = compose({
      {720, 1600, events::page(Page{})},
      {720, 1600, events::page(Page{.medals = "1,300"})},
      {720, 1600, events::page(Page{.cards = moved})},
  });
  std::vector<std::uint64_t> layouts;
  for (const auto& s : screens) {
    auto found = event_rewards::observe_found(s.color, s.gray, nullptr, nullptr);
    ASSERT_TRUE(found);
    layouts.push_back(found->layout);
  }
  EXPECT_EQ(layouts[0], layouts[1]);
  EXPECT_NE(layouts[0], layouts[2]);
}

}  // namespace
