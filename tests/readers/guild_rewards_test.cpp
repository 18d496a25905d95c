#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "guild_rewards.hpp"
#include "missions.hpp"
#include "screens.hpp"
#include "workshop.hpp"

namespace {

using namespace testing_support;
using Json = nlohmann::ordered_json;

TEST(GuildTexts, ResetCountdowns) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases{
      {"2d5h", 190'800},   {"1s", 1},           {"3h20m", 12'000},   {"1d2h3m4s", 93'784},
      {"31d", 2'678'400},  {"30d23h59m60s", 2'678'400}, {"30d23h59m61s", std::nullopt},          {"30d86401s", std::nullopt},
      {"32d", std::nullopt}, {"0s", std::nullopt}, {"5h2d", std::nullopt}, {"2d 5h", std::nullopt},
      {"2d2d", std::nullopt}, {"", std::nullopt}, {"5", std::nullopt}, {"h", std::nullopt},
      {"2dx", std::nullopt}, {"99999999999999999999d", std::nullopt}, {"2D5H", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(guild_rewards::reset_countdown(text), want) << text;
}

// The guild page at 720 x 1600 fractions: heading, tabs (a red dot on the chat tab), chests
// with their milestone labels, the reset and contribution line, the members heading, return.
struct Page {
  std::string contribution = "480";
  bool total = true;  // "Total 9000" between the reset and the contribution
  bool chat = false;  // the chat input instead of the members list
  bool greyed_750 = false;  // the 750 chest's icon greyed out, as for a chest that cannot be claimed
};

constexpr double LABEL_Y = 0.4325, LINE_Y = 0.5025;
constexpr double CHEST_X[] = {0.15, 0.38, 0.61, 0.84};

// `aspect` is the frame's height / width: the page's upper part keeps its layout in the
// controls' own sizes, the return button and the chat input stay at the bottom.
nlohmann::json page_items(const Page& p, double aspect = 20.0 / 9.0) {
  const double k = (20.0 / 9.0) / aspect;
  auto top = [k](double y) { return y * k; };
  nlohmann::json items = nlohmann::json::array();
  items.push_back(control("guild_heading.png", 0.5, top(0.05)));
  items.push_back(control("guild_members_tab.png", 0.28, top(0.14)));
  items.push_back(control("guild_chat_tab.png", 0.72, top(0.14)));
  items.push_back(dot(0.63, top(0.125), 14));
  items.push_back(control("missions_return.png", 0.5, 0.93));
  if (p.chat) {
    items.push_back(control("guild_chat_input.png", 0.5, 0.82));
    return items;
  }
  items.push_back(control("guild_members_heading.png", 0.5, top(0.55)));
  const char* milestones[] = {"100", "250", "500", "750"};
  for (int i = 0; i < 4; ++i) {
    const bool claimed = i < 2;
    nlohmann::json icon = control(claimed ? "guild_chest_check.png" : "guild_chest_available.png", CHEST_X[i],
                                  top(claimed ? 0.40 : 0.41));
    if (i == 3 && p.greyed_750) icon["look"] = "disabled";
    items.push_back(icon);
    const double label_x = CHEST_X[i] - (claimed ? 40.0 : 30.0) / 720.0;
    nlohmann::json label = text(milestones[i], label_x, top(LABEL_Y), 30, "mt");
    items.push_back(label);
  }
  std::string line = "Reset in 2d5h";
  items.push_back(text(line, 0.04, top(LINE_Y), 30, "lm"));
  if (p.total) items.push_back(text("Total 9000", 0.36, top(LINE_Y), 30, "lm"));
  items.push_back(text("Contribution: " + p.contribution, 0.58, top(LINE_Y), 30, "lm"));
  return items;
}

// Composed boxes scaled the way the reader answers them (boxes of the frame given).
Json chest(std::uint32_t milestone, const std::string& state, const std::optional<cv::Rect>& target = std::nullopt) {
  Json c;
  c["milestone"] = milestone;
  c["state"] = state;
  c["target"] = target ? target_json(*target) : Json(nullptr);
  return c;
}

Json page_base(const Screen& s) {
  Json e = guild_rewards::to_json(guild_rewards::Observation{});
  e["in_guild"] = true;
  e["members_tab"] = target_json(s.box("guild_members_tab.png"));
  e["chat_tab"] = target_json(s.box("guild_chat_tab.png"));
  e["chat_notification"] = true;
  e["return_to_game"] = target_json(s.box("missions_return.png"));
  return e;
}

// Every chest box the composer pasted, in composing order (the last box of a name wins in
// Screen::boxes, so the available chests are found by position).
cv::Rect chest_box(const Screen& s, int i) {
  const cv::Rect last = s.box("guild_chest_available.png");  // the 750 chest
  const int step = static_cast<int>((CHEST_X[3] - CHEST_X[2]) * s.gray.cols + 0.5);
  return i == 3 ? last : cv::Rect(last.x - step, last.y, last.width, last.height);
}

// Frame width and height, and whether the controls are drawn natively at that scale.
struct Frame {
  int width;
  int height;
  bool native;
};
std::ostream& operator<<(std::ostream& out, const Frame& f) {
  return out << f.width << "x" << f.height << (f.native ? " drawn natively" : "");
}

class GuildPage : public ::testing::TestWithParam<Frame> {
 protected:
  Layout layout(const Page& page) const {
    const Frame f = GetParam();
    nlohmann::json items = page_items(page, static_cast<double>(f.height) / f.width);
    return {f.width, f.height, f.native ? drawn_natively(items) : items};
  }
  // Box slack in pixels, for the page read from resized templates.
  int slack(int resized) const { return GetParam().native ? resized + 1 : resized; }
};

TEST_P(GuildPage, MembersContributionResetAndChests) {
  struct Case {
    std::string name;
    Page page;
    std::uint32_t contribution;
    bool available_500;
  };
  const std::vector<Case> cases{
      {"480 below the 500 chest, reset in the page text", {"480", true, false}, 480, false},
      {"500 reaches the 500 chest, reset read by itself", {"500", false, false}, 500, true},
      {"800 past a greyed 750 chest beside the lit 500 one", {"800", true, false, true}, 800, true},
  };
  std::vector<Layout> layouts;
  for (const auto& c : cases) layouts.push_back(layout(c.page));
  const auto screens = compose(layouts);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Screen& s = screens[i];
    auto found = guild_rewards::observe_found(s.color, s.gray, nullptr, nullptr);
    ASSERT_TRUE(found);
    Json e = page_base(s);
    e["members_selected"] = true;
    e["contribution"] = cases[i].contribution;
    e["reset_in_secs"] = 190'800;
    e["chests"] = Json::array({chest(100, "claimed"), chest(250, "claimed"),
                               cases[i].available_500 ? chest(500, "available", chest_box(s, 2)) : chest(500, "unknown"),
                               chest(750, "unknown")});
    EXPECT_EQ(json_difference(guild_rewards::to_json(*found), e, slack(GetParam().width > 720 ? 4 : 3)), "")
        << guild_rewards::to_json(*found).dump();
  }
}

TEST_P(GuildPage, ChatSelected) {
  const Screen s = compose_one(layout(Page{.chat = true}));
  auto found = guild_rewards::observe_found(s.color, s.gray, nullptr, nullptr);
  ASSERT_TRUE(found);
  Json e = page_base(s);
  e["chat_selected"] = true;
  EXPECT_EQ(json_difference(guild_rewards::to_json(*found), e, slack(3)), "") << guild_rewards::to_json(*found).dump();
}

// The reference sizes from resized templates; other sizes with the controls as the phone
// draws them (the heading sits right above the members tab, a look-alike for its refine).
INSTANTIATE_TEST_SUITE_P(Sizes, GuildPage,
                         ::testing::Values(Frame{720, 1600, false}, Frame{1080, 2400, false}, Frame{1080, 1920, true},
                                           Frame{1440, 3200, true}, Frame{720, 1280, true}));

// The menu entry and the reward popup come from the missions reading of the same frame.
TEST(GuildReader, EntryAndRewardSkip) {
  const auto screens = compose({
      {720, 1600, {control("guild_menu_banner.png", 0.75, 0.3), dot(0.889, 0.278, 45), text("3", 0.889, 0.278, 40)}},
      {720, 1600, {control("guild_menu_banner.png", 0.75, 0.3)}},
      {720, 1600, {control("guild_menu_banner.png", 0.25, 0.3)}},
      {1080, 2400, page_items(Page{})},
  });
  missions::Observation open;
  open.menu = screen_controls::Target{cv::Rect(640, 20, 60, 60), 0.95};
  open.menu_open = true;
  missions::Observation closed = open;
  closed.menu_open = false;
  missions::Observation reward;
  reward.reward_skip = screen_controls::Target{cv::Rect(300, 1200, 120, 50), 0.9};

  {
    const Screen& s = screens[0];
    auto found = guild_rewards::observe_found(s.color, s.gray, &open, nullptr);
    ASSERT_TRUE(found);
    Json e = guild_rewards::to_json(guild_rewards::Observation{});
    e["entry"] = target_json(s.box("guild_menu_banner.png"));
    e["notification"] = true;
    EXPECT_EQ(json_difference(guild_rewards::to_json(*found), e), "");
    // The same entry from a model detection; no badge on the plain screen.
    const Screen& plain = screens[1];
    const auto model = detections({{"guild_entry", plain.box("guild_menu_banner.png")}});
    found = guild_rewards::observe_found(plain.color, plain.gray, &open, &model);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->entry->bounds, plain.box("guild_menu_banner.png"));
    EXPECT_FALSE(found->notification);
    EXPECT_FALSE(guild_rewards::observe_found(plain.color, plain.gray, &closed, nullptr));
  }
  // The entry outside the menu's right half is not the entry.
  EXPECT_FALSE(guild_rewards::observe_found(screens[2].color, screens[2].gray, &open, nullptr));
  // With the menu open but no entry, even the guild page gives nothing.
  EXPECT_FALSE(guild_rewards::observe_found(screens[3].color, screens[3].gray, &open, nullptr));
  auto popup = guild_rewards::observe_found(screens[3].color, screens[3].gray, &reward, nullptr);
  ASSERT_TRUE(popup);
  Json e = guild_rewards::to_json(guild_rewards::Observation{});
  e["reward_skip"] = screen_controls::to_json(*reward.reward_skip);
  EXPECT_EQ(guild_rewards::to_json(*popup), e);
}

// A large portrait frame is read at 720 wide; detections are mapped to that copy and every
// answered box back to the frame. A landscape frame is read at its own size.
TEST(GuildReader, DetectionsOnAScaledFrame) {
  const Screen s = compose_one({1080, 2400, page_items(Page{.chat = true})});
  const auto model = detections({{"guild_members_tab", s.box("guild_members_tab.png")},
                                 {"guild_chat_tab", s.box("guild_chat_tab.png")},
                                 {"return_to_game", s.box("missions_return.png")}});
  {
    WithoutTemplate gone({"guild_members_tab.png", "guild_chat_tab.png", "missions_return.png"});
    EXPECT_FALSE(guild_rewards::observe_found(s.color, s.gray, nullptr, nullptr));
    auto found = guild_rewards::observe_found(s.color, s.gray, nullptr, &model);
    ASSERT_TRUE(found);
    Json e = page_base(s);
    e["chat_selected"] = true;
    EXPECT_EQ(json_difference(guild_rewards::to_json(*found), e, 2), "") << guild_rewards::to_json(*found).dump();
  }
  // Tabs out of line are not the guild page.
  cv::Rect low_chat = s.box("guild_chat_tab.png");
  low_chat.y += s.box("guild_members_tab.png").height + 6;
  const auto askew = detections({{"guild_members_tab", s.box("guild_members_tab.png")},
                                 {"guild_chat_tab", low_chat},
                                 {"return_to_game", s.box("missions_return.png")}});
  EXPECT_FALSE(guild_rewards::observe_found(s.color, s.gray, nullptr, &askew));
}

// Boxes that line up only at full size: the 720-wide reading rounds the tabs out of line and
// finds nothing, so the full-size reading answers, with its boxes unscaled.
TEST(GuildReader, FullSizeFallback) {
  const Screen s = compose_one({1080, 2400, page_items(Page{.chat = true})});
  const cv::Rect members(200, 302, 180, 5), chat(700, 307, 150, 5);
  const auto model = detections({{"guild_members_tab", members},
                                 {"guild_chat_tab", chat},
                                 {"return_to_game", s.box("missions_return.png")}});
  auto found = guild_rewards::observe_found(s.color, s.gray, nullptr, &model);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->members_tab->bounds, members);
  EXPECT_EQ(found->chat_tab->bounds, chat);
  EXPECT_EQ(found->return_to_game->bounds, s.box("missions_return.png"));
  EXPECT_TRUE(found->chat_selected);
}

TEST(GuildReader, ReadResetByItself) {
  const auto screens = compose({
      {720, 400, {text("Reset in 2d5h", 0.05, 0.5, 44, "lm")}},
      {720, 400, {text("Ends in 2d5h", 0.05, 0.5, 44, "lm")}},
      {720, 400, {text("Reset in 5h2d", 0.05, 0.5, 44, "lm")}},
  });
  const cv::Rect line(0, 160, 500, 80);
  EXPECT_EQ(guild_rewards::read_reset(screens[0].gray, line), 190'800u);
  EXPECT_EQ(guild_rewards::read_reset(screens[1].gray, line), std::nullopt);
  EXPECT_EQ(guild_rewards::read_reset(screens[2].gray, line), std::nullopt);
  EXPECT_EQ(guild_rewards::read_reset(screens[0].gray, cv::Rect(600, 300, 200, 200)), std::nullopt);
}

// Faint small text: Tesseract still reads a countdown out of it ("25h" for "2d5h"), but with
// a low confidence, and such a reading is no reading. The same size a little brighter reads
// confidently and correctly.
TEST(GuildReader, LowConfidenceWordsAreNoReading) {
  struct Case {
    int grey;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {{84, std::nullopt}, {92, std::nullopt}, {100, 190'800u}};
  std::vector<Layout> layouts;
  for (const auto& c : cases) {
    auto line = text("Reset in 2d5h", 0.05, 0.5, 22, "lm");
    line["fill"] = {c.grey, c.grey, c.grey};
    layouts.push_back({720, 400, {line}});
  }
  const auto screens = compose(layouts);
  const cv::Rect line(0, 160, 500, 80);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].grey);
    if (!cases[i].want) {
      // The fixture: what the reader's own preparation gives Tesseract reads as a countdown,
      // every word above a token confidence and some word below an honest one.
      cv::Mat dark, large;
      cv::threshold(screens[i].gray(line), dark, 80, 255, cv::THRESH_BINARY_INV);
      cv::resize(dark, large, cv::Size(), 2.0, 2.0, cv::INTER_CUBIC);
      auto tsv = workshop::tesseract(large, "7");
      ASSERT_TRUE(tsv) << tsv.error();
      std::string words;
      double lowest = 100.0;
      for (const auto& fields : screen_controls::tsv_word_rows(*tsv)) {
        words += fields[11];
        lowest = std::min(lowest, screen_controls::tsv_number(fields[10]).value_or(0.0));
      }
      ASSERT_TRUE(words.starts_with("Resetin") && guild_rewards::reset_countdown(words.substr(7))) << words;
      ASSERT_GE(lowest, 5.0) << words;
      ASSERT_LT(lowest, 50.0) << words;
    }
    EXPECT_EQ(guild_rewards::read_reset(screens[i].gray, line), cases[i].want);
  }
}

TEST(GuildReader, SmallFramesAndPoisonedLocks) {
  template_dir();
  const cv::Mat color(300, 199, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::Mat gray;
  cv::cvtColor(color, gray, cv::COLOR_BGR2GRAY);
  EXPECT_FALSE(guild_rewards::observe_found(color, gray, nullptr, nullptr));

  const Screen s = compose_one({720, 1600, page_items(Page{.chat = true})});
  guild_rewards::testing::poison_detectors();
  auto found = guild_rewards::observe_found(s.color, s.gray, nullptr, nullptr);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->chat_selected);
  guild_rewards::testing::reset_detectors();
}

}  // namespace

