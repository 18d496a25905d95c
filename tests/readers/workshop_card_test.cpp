// One upgrade card read from hand-made panel words over a drawn card: what the panel words
// settle without OCR of its own, and what makes a card unreadable, maxed or an error.
#include <gtest/gtest.h>

#include "util/png.hpp"
#include <opencv2/imgproc.hpp>

#include "screens.hpp"
#include "workshop.hpp"

namespace {

using workshop::Bounds;
using workshop::Upgrade;
using workshop::Word;

const cv::Rect CARD(100, 100, 600, 150);
const int PAD = 6;                          // 1080 / 180
const Bounds BUTTON{400, 190, 294, 54};     // right half, lower two fifths, less the pad

// A 1080-wide frame with the card's blue button lit by white lettering.
cv::Mat card_frame() {
  cv::Mat f(400, 1080, CV_8UC3, cv::Scalar(30, 22, 18));
  f(BUTTON.rect()).setTo(cv::Scalar(230, 110, 40));
  f(cv::Rect(530, 210, 30, 10)).setTo(cv::Scalar(240, 240, 240));
  return f;
}

Word name(std::string text, double confidence = 95) { return {std::move(text), confidence, 120, 160, 120, 30}; }
Word price(std::string text, double confidence = 92) { return {std::move(text), confidence, 500, 205, 90, 24}; }
Word value(std::string text, double confidence = 90) { return {std::move(text), confidence, 450, 150, 80, 24}; }

TEST(WorkshopCard, ReadFromThePanelWords) {
  const cv::Mat frame = card_frame();
  cv::Mat gray;
  cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
  struct Case {
    std::string name;
    std::vector<Word> words;
    std::optional<Upgrade> card;
    std::size_t ocr_runs;
  } cases[] = {
      {"all confident: no OCR of its own",
       {name("Damage"), price("$1.5K"), value("125.4")},
       Upgrade{"Damage", "125.4", 1500.0, "$1.5K", false, true, BUTTON},
       0},
      {"a level in the name", {name("Lvl"), {"12", 95, 250, 160, 40, 30}, price("$1.5K")}, std::nullopt, 0},
      {"MAX in capitals on a lit button",
       {name("Damage"), price("MAX"), value("125.4")},
       Upgrade{"Damage", "125.4", std::nullopt, "Max", true, false, BUTTON},
       0},
      {"a maxed card's doubtful value is not read again",
       {name("Damage"), price("MAX"), value("125.4", 50)},
       Upgrade{"Damage", "", std::nullopt, "Max", true, false, BUTTON},
       0},
      {"a doubtful name over a blank name area", {name("Damage", 60), price("$1.5K"), value("125.4")}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    const std::size_t before = workshop::testing::read_words_calls();
    auto got = workshop::read_card(frame, gray, c.words, CARD, PAD, 1.0, {});
    const std::size_t runs = workshop::testing::read_words_calls() - before;
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.card) << c.name;
    EXPECT_EQ(runs, c.ocr_runs) << c.name;
  }
}

// The card's button drawn by the composer on a 1080 x 400 frame: its fill and what lies on it,
// at positions in frame pixels.
using testing_support::Screen;
nlohmann::json at_px(nlohmann::json item, double x, double y) {
  if (item.contains("dot")) item["dot"] = {x / 1080.0, y / 400.0};
  else item["at"] = {x / 1080.0, y / 400.0};
  return item;
}
Screen button_screen(const nlohmann::json& fill, const nlohmann::json& on_it) {
  nlohmann::json items = nlohmann::json::array();
  items.push_back({{"rect", {BUTTON.x / 1080.0, BUTTON.y / 400.0, BUTTON.width / 1080.0, BUTTON.height / 400.0}},
                   {"fill", fill}});
  for (const auto& i : on_it) items.push_back(i);
  return testing_support::compose_one({1080, 400, items});
}
nlohmann::json lettering(const std::string& value, double x, const nlohmann::json& fill, const std::string& anchor = "mm") {
  auto t = at_px(testing_support::text(value, 0, 0, 36, anchor), x, BUTTON.y + BUTTON.height / 2.0);
  t["fill"] = fill;
  return t;
}
nlohmann::json on_button(const std::string& control, double x) {
  return at_px(testing_support::control(control, 0, 0), x, BUTTON.y + BUTTON.height / 2.0);
}

workshop::CardTemplates card_templates() {
  const auto dir = testing_support::template_dir();
  return {util::png::read_file((dir / "upgrade_currency.png").string(), util::png::Mode::grey),
          util::png::read_file((dir / "upgrade_max.png").string(), util::png::Mode::grey)};
}

const nlohmann::json BLUE = {40, 110, 230}, WHITE = {240, 240, 240};
nlohmann::json items_of(std::initializer_list<nlohmann::json> items = {}) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& i : items) out.push_back(i);
  return out;
}

// The maxed rules past the panel words: the "Max" template, and the faint "Max" read at falling
// brightness floors.
TEST(WorkshopCard, MaxedBeyondThePanelWords) {
  const double mid = BUTTON.x + BUTTON.width / 2.0;
  struct Case {
    std::string name;
    nlohmann::json fill;
    nlohmann::json on_it;
    std::vector<Word> words;
    bool templates;
    std::optional<double> price;
    bool maxed;
  } cases[] = {
      // The panel words' amount settles the price text, only the template sees the label.
      {"the Max label found by its template", BLUE, items_of({on_button("upgrade_max.png", mid)}),
       {name("Damage"), price("$1.5K"), value("125.4")}, true, std::nullopt, true},
      {"the same card without the label", BLUE, items_of({lettering("$1.5K", mid, WHITE)}),
       {name("Damage"), price("$1.5K"), value("125.4")}, true, 1500.0, false},
      // Light grey lettering on a grey plate: every pixel passes the neutral reading's floor,
      // only the retry's higher floor leaves the letters alone.
      {"a faint Max on a grey plate", {70, 70, 78}, items_of({lettering("Max", mid, {120, 120, 120})}),
       {name("Damage"), value("125.4")}, false, std::nullopt, true},
      {"a faint Max without the retry's letters", {70, 70, 78}, items_of(),
       {name("Damage"), value("125.4")}, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const Screen s = button_screen(c.fill, c.on_it);
    auto got = workshop::read_card(s.color, s.gray, c.words, CARD, PAD, 1.0,
                                   c.templates ? card_templates() : workshop::CardTemplates{});
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    ASSERT_TRUE(*got) << c.name;
    const Upgrade& u = **got;
    EXPECT_EQ(u.maxed, c.maxed) << c.name << ": price text " << u.price_text;
    EXPECT_EQ(u.price, c.price) << c.name << ": price text " << u.price_text;
    if (c.maxed) {
      EXPECT_EQ(u.price_text, "Max") << c.name;
      EXPECT_EQ(u.button_enabled, std::optional<bool>(false)) << c.name;
    }
  }
}

// The price past the panel words, read again from the button: a number after the currency icon
// (read by OCR as some other mark) comes through the icon; a confident "$" text that is no
// amount gives no price, even with an icon and a number beside it.
TEST(WorkshopCard, PriceBeyondThePanelWords) {
  const double left = BUTTON.x + 60.0;
  struct Case {
    std::string name;
    nlohmann::json on_it;
    std::optional<double> price;
    std::string price_text_start;
  } cases[] = {
      {"the number after the currency icon",
       items_of({on_button("upgrade_currency.png", left + 40), lettering("1.5K", left + 65, WHITE, "lm")}), 1500.0, ""},
      {"a \"$\" text that is no amount before the icon and number",
       items_of({lettering("$x", left, WHITE), on_button("upgrade_currency.png", left + 60),
                 lettering("1.5K", left + 85, WHITE, "lm")}),
       std::nullopt, "$x"},
  };
  for (const auto& c : cases) {
    const Screen s = button_screen(BLUE, c.on_it);
    auto got = workshop::read_card(s.color, s.gray, {name("Damage"), value("125.4")}, CARD, PAD, 1.0, card_templates());
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    ASSERT_TRUE(*got) << c.name;
    const Upgrade& u = **got;
    EXPECT_FALSE(u.maxed) << c.name;
    EXPECT_EQ(u.price, c.price) << c.name << ": price text " << u.price_text;
    EXPECT_TRUE(u.price_text.starts_with(c.price_text_start)) << c.name << ": price text " << u.price_text;
    EXPECT_FALSE(u.price_text.empty()) << c.name << ": the price text stays what was read";
  }
}

TEST(WorkshopCard, AreaOutsideTheFrameIsAnError) {
  const cv::Mat frame = card_frame();
  cv::Mat gray;
  cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
  const std::size_t before = workshop::testing::read_words_calls();
  auto got = workshop::read_card(frame, gray, {name("Damage")}, cv::Rect(700, 300, 600, 150), PAD, 1.0, {});
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().empty());
  EXPECT_EQ(workshop::testing::read_words_calls(), before) << "refused before anything is read";
}

}  // namespace
