#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <array>

#include "guild_pages.hpp"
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
  Layout layout(const GuildView& page) const {
    const Frame f = GetParam();
    nlohmann::json items = guild_page(page, static_cast<double>(f.height) / f.width);
    return {f.width, f.height, f.native ? drawn_natively(items) : items};
  }
  // Box slack in pixels, for the page read from resized templates.
  int slack(int resized) const { return GetParam().native ? resized + 1 : resized; }
};

TEST_P(GuildPage, MembersContributionResetAndChests) {
  struct Case {
    std::string name;
    GuildView page;
    std::uint32_t contribution;
    std::array<const char*, 4> states;  // of the chests 100, 250, 500 and 750 as read
  };
  using enum ChestLook;
  const std::vector<Case> cases{
      {"480 below the 500 chest, reset in the page text", {.contribution = "480"}, 480,
       {"claimed", "claimed", "unknown", "unknown"}},
      {"500 reaches the 500 chest, reset read by itself", {.contribution = "500", .total = false}, 500,
       {"claimed", "claimed", "available", "unknown"}},
      {"800 past a greyed 750 chest beside the lit 500 one",
       {.contribution = "800", .chests = {claimed, claimed, lit, greyed}}, 800,
       {"claimed", "claimed", "available", "unknown"}},
      {"320 reaches the lit 250 chest beside a claimed one, not the lit 500 one",
       {.contribution = "320", .chests = {claimed, lit, lit, greyed}}, 320, {"claimed", "available", "unknown", "unknown"}},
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
    e["chests"] = Json::array();
    for (int c = 0; c < 4; ++c) {
      const std::uint32_t milestone = std::array{100u, 250u, 500u, 750u}[c];
      const std::string state = cases[i].states[c];
      e["chests"].push_back(state == "available" ? chest(milestone, state, chest_box(s, cases[i].page, c))
                                                 : chest(milestone, state));
    }
    EXPECT_EQ(json_difference(guild_rewards::to_json(*found), e, slack(GetParam().width > 720 ? 4 : 3)), "")
        << guild_rewards::to_json(*found).dump();
  }
}

TEST_P(GuildPage, ChatSelected) {
  const Screen s = compose_one(layout(GuildView{.chat = true}));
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
      {720, 1600, guild_menu(true)},
      {720, 1600, guild_menu(false)},
      {720, 1600, {control("guild_menu_banner.png", 0.25, 0.3)}},
      {1080, 2400, guild_page()},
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
  const Screen s = compose_one({1080, 2400, guild_page(GuildView{.chat = true})});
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
  const Screen s = compose_one({1080, 2400, guild_page(GuildView{.chat = true})});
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

  const Screen s = compose_one({720, 1600, guild_page(GuildView{.chat = true})});
  guild_rewards::testing::poison_detectors();
  auto found = guild_rewards::observe_found(s.color, s.gray, nullptr, nullptr);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->chat_selected);
  guild_rewards::testing::reset_detectors();
}

}  // namespace

