// The workshop panel read from composed screens with real OCR: the whole reading, cards cut
// off or unreadable, the failures in order, the one-reading cache and the closed panel's tabs.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <thread>

#include "scoped_env.hpp"
#include "screens.hpp"
#include "util/json.hpp"
#include "workshop.hpp"
#include "workshop_panels.hpp"

namespace {

using namespace testing_support;
namespace wp = testing_support::workshop_panels;
using Json = nlohmann::ordered_json;

wp::Panel sized(int width, int height) {
  wp::Panel p;
  p.width = width;
  p.height = height;
  return p;
}

const std::pair<int, int> SIZES[] = {{1080, 2400}, {720, 1600}};

Json expected_upgrade(const wp::Panel& panel, std::size_t i, const std::string& name, const std::string& value,
                      std::optional<double> price, const std::string& price_text, bool maxed,
                      std::optional<bool> enabled) {
  workshop::Upgrade u{name, value, price, price_text, maxed, enabled, workshop::Bounds::from(wp::button_area(panel, i))};
  return workshop::to_json(u);
}

// The reading the three standard cards give.
Json expected_reading(const wp::Panel& panel) {
  const int W = panel.width, p = std::max(W / 180, 2);
  const int header_end = wp::header_bottom(panel);
  // The panel ends a little over half an icon (120 pixels at 1080 wide) above the tab centres.
  const int panel_top = wp::tab_centre(panel, 0).y - static_cast<int>(std::floor(0.55 * (90.0 * W / 1080) / 0.75));
  Json e;
  e["category"] = "attack";
  e["cash"] = 12500.0;
  e["viewport"] = bounds_json({p, header_end, W - 2 * p, panel_top - header_end});
  Json tabs;
  const char* names[] = {"attack", "defense", "utility"};
  for (std::size_t i = 0; i < 3; ++i) tabs[names[i]] = {wp::tab_centre(panel, i).x, wp::tab_centre(panel, i).y};
  e["tabs"] = tabs;
  e["upgrades"] = Json::array({expected_upgrade(panel, 0, "Damage", "125.4", 1500.0, "$1.5K", false, true),
                               expected_upgrade(panel, 1, "Attack Speed", "1.50", 2500.0, "$2.5K", false, false),
                               expected_upgrade(panel, 2, "Critical Chance", "80%", std::nullopt, "Max", true, false)});
  e["complete"] = true;
  return e;
}

TEST(WorkshopPanel, ReadsTheWholePanel) {
  for (auto [w, h] : SIZES) {
    const wp::Panel panel = sized(w, h);
    const Screen s = wp::compose(panel);
    auto got = workshop::observe_panel(s.color);
    ASSERT_TRUE(got) << w << ": " << got.error();
    EXPECT_NEAR(got->first, std::lround(0.53 * h), 2) << "header top";
    EXPECT_EQ(json_difference(workshop::to_json(got->second), expected_reading(panel)), "")
        << w << ": " << util::json::dump(workshop::to_json(got->second));
  }
}

// The tab icons and the "Max" label as the phone draws them, on frames of other sizes and
// shapes (the cards keep theirs; the panel's rows take what height there is). A tab centre is
// known to a pixel.
TEST(WorkshopPanel, ReadsANativelyDrawnPanelAtOtherSizes) {
  for (auto [w, h] : {std::pair{1440, 3200}, std::pair{1080, 2400}, std::pair{720, 1600}, std::pair{1080, 1920},
                      std::pair{720, 1280}}) {
    wp::Panel panel = sized(w, h);
    panel.native = true;
    const Screen s = wp::compose(panel);
    auto got = workshop::observe_panel(s.color);
    ASSERT_TRUE(got) << w << "x" << h << ": " << got.error();
    EXPECT_NEAR(got->first, std::lround(0.53 * h), 2) << "header top";
    const Json actual = workshop::to_json(got->second);
    Json expected = expected_reading(panel);
    for (auto& [name, centre] : expected["tabs"].items())
      for (int i = 0; i < 2; ++i)
        if (std::abs(actual["tabs"][name][i].get<int>() - centre[i].get<int>()) <= 1) centre[i] = actual["tabs"][name][i];
    EXPECT_EQ(json_difference(actual, expected), "") << w << "x" << h << ": " << util::json::dump(actual);
  }
}

std::vector<std::string> names(const workshop::Observation& o) {
  std::vector<std::string> out;
  for (const auto& u : o.upgrades) out.push_back(u.name);
  return out;
}

TEST(WorkshopPanel, CardsCutOffOrUnreadable) {
  using Names = std::vector<std::string>;
  struct Case {
    std::string name;
    wp::Panel panel;
    Names upgrades;
    bool complete;
  } cases[] = {
      {"cut by the header and by the tab row: left out", [] {
         wp::Panel p;
         p.cut_cards = true;
         return p;
       }(), Names{"Damage", "Attack Speed", "Critical Chance"}, true},
      {"no readable name", [] {
         wp::Panel p;
         p.cards[1].name = "";
         return p;
       }(), Names{"Damage", "Critical Chance"}, false},
      {"a level in the name", [] {
         wp::Panel p;
         p.cards[0].name = "Lvl 12";
         return p;
       }(), Names{"Attack Speed", "Critical Chance"}, false},
  };
  std::vector<Layout> layouts;
  for (const auto& c : cases) layouts.push_back(wp::layout(c.panel));
  auto screens = compose(layouts);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto got = workshop::observe_panel(screens[i].color);
    ASSERT_TRUE(got) << cases[i].name << ": " << got.error();
    EXPECT_EQ(names(got->second), cases[i].upgrades) << cases[i].name;
    EXPECT_EQ(got->second.complete, cases[i].complete) << cases[i].name;
  }
}

TEST(WorkshopPanel, CashFromTheWordsOrTheIcon) {
  // Cash drawn as the currency icon and a bare number is found by the icon, and only when the
  // panel has cards; "$12.5K" is read from the words either way.
  const nlohmann::json icon_cash = {control("cash_currency.png", 0.03, 0.05), text("12.5K", 0.055, 0.05, 40, "lm")};
  struct Case {
    std::string name;
    bool cards;
    bool icon;
    std::optional<double> cash;
  } cases[] = {
      {"words, no cards", false, false, 12500.0},
      {"icon, no cards", false, true, std::nullopt},
      {"icon with cards", true, true, 12500.0},
  };
  std::vector<Layout> layouts;
  for (const auto& c : cases) {
    wp::Panel p;
    if (!c.cards) p.cards.clear();
    if (c.icon) {
      p.cash = "";
      p.extra = icon_cash;
    }
    layouts.push_back(wp::layout(p));
  }
  auto screens = compose(layouts);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto got = workshop::observe_panel(screens[i].color);
    ASSERT_TRUE(got) << cases[i].name << ": " << got.error();
    EXPECT_EQ(got->second.cash, cases[i].cash) << cases[i].name;
    if (!cases[i].cards) {
      EXPECT_TRUE(got->second.upgrades.empty()) << cases[i].name;
      EXPECT_FALSE(got->second.complete) << cases[i].name;
    }
  }
}

TEST(WorkshopPanel, FailuresInTheOrderOfTheSteps) {
  wp::Panel reversed;
  reversed.tabs = {"utility_ws.png", "defense_ws.png", "attack_ws.png"};
  wp::Panel no_header;
  no_header.title = "";
  wp::Panel no_title_word;
  no_title_word.title = "Attack";
  wp::Panel no_category;
  no_category.title = "Upgrades";
  wp::Panel low_header;  // the bar just above the tabs
  low_header.title = "";
  low_header.cards.clear();
  low_header.extra = {{{"rect", {0.0, 0.86, 1.0, 0.03}}, {"fill", {225, 125, 30}}},
                      {{"text", "Attack Upgrades"}, {"at", {0.5, 0.875}}, {"px", 44}, {"fill", {240, 240, 240}}}};
  auto screens = compose({wp::layout({}), wp::layout(reversed), wp::layout(no_header), wp::layout(no_title_word),
                          wp::layout(no_category), wp::layout(low_header)});
  struct Case {
    std::string name;
    cv::Mat frame;
    std::string error;
  } cases[] = {
      {"180 x 400", cv::Mat(400, 180, CV_8UC3, cv::Scalar(18, 22, 30)),
       "Screen is too small to read upgrade cards reliably"},
      {"tabs right to left", screens[1].color, "Ambiguous workshop tab icons"},
      {"no header bar", screens[2].color, "Upgrade header bar is not visible"},
      {"no word Upgrades", screens[3].color, "Upgrade header is unreadable"},
      {"no category word", screens[4].color, "Upgrade category is unreadable"},
      {"scroll area too short", screens[5].color, "Upgrade scroll area is too short"},
  };
  for (const auto& c : cases) {
    auto got = workshop::observe_panel(c.frame);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }

  {
    WithoutTemplate gone({"defense_ws.png"});
    auto got = workshop::observe_panel(screens[0].color);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Workshop tabs are not confidently visible");
    EXPECT_EQ(workshop::closed_tabs(screens[0].color), std::nullopt);
  }

  auto grey = workshop::observe_panel(screens[0].gray);
  ASSERT_FALSE(grey) << "a one-channel frame is refused by the colour conversion";
  EXPECT_NE(grey.error().find("OpenCV"), std::string::npos) << grey.error();
}

TEST(WorkshopPanel, OcrFailureCarriesThePrefix) {
  const Screen s = wp::compose({});
  testing_support::Environment env;
  env.set("QUARNIX_TESSERACT", "/nonexistent/tesseract");
  // A fresh thread: its own empty OCR cache and no helper child.
  std::expected<std::pair<std::int32_t, workshop::Observation>, std::string> got;
  std::thread([&] { got = workshop::observe_panel(s.color); }).join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Workshop OCR unavailable: ")) << got.error();
  EXPECT_GT(got.error().size(), std::string("Workshop OCR unavailable: ").size()) << "the entry's own error follows";
}

std::size_t ocr_runs(const std::function<void()>& f) {
  const std::size_t before = workshop::testing::read_words_calls();
  f();
  return workshop::testing::read_words_calls() - before;
}

TEST(WorkshopPanel, ReaderServesAnUnchangedPanelOnce) {
  wp::Panel richer;
  richer.cash = "$99.9K";
  auto screens = compose({wp::layout({}), wp::layout(richer), wp::layout(sized(720, 1600))});
  const cv::Mat& frame = screens[0].color;

  workshop::Reader reader;
  EXPECT_EQ(reader.revalidate(frame), std::nullopt) << "nothing cached yet";
  std::expected<workshop::Observation, std::string> first, again;
  EXPECT_GT(ocr_runs([&] { first = reader.observe(frame); }), 0u);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(ocr_runs([&] { again = reader.observe(frame); }), 0u) << "the same frame is served from the cache";
  EXPECT_EQ(again, first);

  // A copy of the frame inside a wider image: rows with padding after them.
  cv::Mat wide(frame.rows, frame.cols + 16, CV_8UC3, cv::Scalar(0, 0, 255));
  frame.copyTo(wide(cv::Rect(0, 0, frame.cols, frame.rows)));
  const cv::Mat view = wide(cv::Rect(0, 0, frame.cols, frame.rows));
  EXPECT_EQ(reader.revalidate(view), *first) << "a padded view of the same pixels";

  auto cash_only = reader.revalidate(screens[1].color);
  ASSERT_TRUE(cash_only) << "only the cash corner changed";
  EXPECT_EQ(cash_only->cash, 12500.0) << "the first frame's cash is kept";

  const std::int32_t header_top = workshop::observe_panel(frame)->first;
  for (int row : {header_top, frame.rows - 1}) {
    cv::Mat changed = frame.clone();
    changed.at<cv::Vec3b>(row, 3)[1] ^= 1;
    EXPECT_EQ(reader.revalidate(changed), std::nullopt) << "one pixel changed in row " << row;
  }
  cv::Mat above = frame.clone();
  above.at<cv::Vec3b>(header_top - 1, 3)[1] ^= 1;
  EXPECT_TRUE(reader.revalidate(above)) << "a pixel above the header top is not compared";

  std::expected<workshop::Observation, std::string> small;
  EXPECT_GT(ocr_runs([&] { small = reader.observe(screens[2].color); }), 0u) << "another frame size is read again";
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(reader.revalidate(frame), std::nullopt) << "the new reading replaced the old";

  workshop::Reader copy = reader;
  EXPECT_TRUE(copy.revalidate(screens[2].color)) << "a copy keeps the reading";
  reader.clear();
  EXPECT_EQ(reader.revalidate(screens[2].color), std::nullopt);

  auto failed = copy.observe(cv::Mat(2400, 1080, CV_8UC3, cv::Scalar(18, 22, 30)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(copy.revalidate(screens[2].color), std::nullopt) << "a failed reading leaves the cache empty";
}

TEST(WorkshopPanel, ClosedTabs) {
  wp::Panel closed;
  closed.title = "";
  closed.cards.clear();
  wp::Panel reversed = closed;
  reversed.tabs = {"utility_ws.png", "defense_ws.png", "attack_ws.png"};
  for (auto [w, h] : SIZES) {
    closed.width = reversed.width = w;
    closed.height = reversed.height = h;
    wp::Panel open = sized(w, h);
    auto screens = compose({wp::layout(closed), wp::layout(open), wp::layout(reversed)});
    auto tabs = workshop::closed_tabs(screens[0].color);
    ASSERT_TRUE(tabs) << w;
    const workshop::Category order[] = {workshop::Category::Attack, workshop::Category::Defense,
                                        workshop::Category::Utility};
    for (std::size_t i = 0; i < 3; ++i) {
      const cv::Point c = wp::tab_centre(closed, i);
      EXPECT_EQ(tabs->at(order[i]), std::pair(c.x, c.y)) << w << " " << i;
    }
    EXPECT_EQ(workshop::closed_tabs(screens[1].color), std::nullopt) << w << ": the panel is open";
    EXPECT_EQ(workshop::closed_tabs(screens[2].color), std::nullopt) << w << ": right to left";
  }
}

}  // namespace
