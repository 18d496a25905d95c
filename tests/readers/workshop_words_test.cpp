// The workshop reader's tools: OCR word lines, text gathering, colour tests, the header
// bar's bands, cash next to an icon, and one card read from hand-made panel words.
#include <gtest/gtest.h>

#include "util/png.hpp"
#include <opencv2/imgproc.hpp>

#include "screens.hpp"
#include "workshop.hpp"

namespace {

using namespace testing_support;
using workshop::Bounds;
using workshop::Word;

TEST(WorkshopWords, EnlargementGrowsSmallCropsOnly) {
  struct Case {
    int width;
    double scale;
  } cases[] = {{400, 4.0}, {100, 4.0}, {800, 2.0}, {1600, 1.0}, {2000, 1.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(workshop::ocr_scale(c.width), c.scale) << c.width;
}

TEST(WorkshopWords, TsvWordLines) {
  const std::string header = "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n";
  struct Case {
    std::string name;
    std::string line;
    double scale;
    std::vector<Word> words;
  } cases[] = {
      {"a word", "5\t1\t1\t1\t1\t1\t40\t80\t120\t36\t91.5\tDamage\n", 4.0, {{"Damage", 91.5, 10, 20, 30, 9}}},
      {"halves round away from zero", "5\t1\t1\t1\t1\t1\t10\t6\t2\t1\t90\tx\n", 4.0, {{"x", 90, 3, 2, 1, 0}}},
      {"carriage return and padding dropped", "5\t1\t1\t1\t1\t1\t1\t2\t3\t4\t80\t  $1.5K \r\n", 1.0,
       {{"$1.5K", 80, 1, 2, 3, 4}}},
      {"negative confidence kept", "5\t1\t1\t1\t1\t1\t1\t2\t3\t4\t-1\tMax\n", 1.0, {{"Max", -1, 1, 2, 3, 4}}},
      {"eleven fields", "5\t1\t1\t1\t1\t1\t1\t2\t3\t4\tMax\n", 1.0, {}},
      {"thirteen fields", "5\t1\t1\t1\t1\t1\t1\t2\t3\t4\t90\tMax\tx\n", 1.0, {}},
      {"line level", "4\t1\t1\t1\t1\t0\t1\t2\t3\t4\t-1\tMax\n", 1.0, {}},
      {"blank text", "5\t1\t1\t1\t1\t1\t1\t2\t3\t4\t95\t   \n", 1.0, {}},
      {"box not a number", "5\t1\t1\t1\t1\t1\t1.5\t2\t3\t4\t95\tMax\n", 1.0, {}},
      {"confidence not a number", "5\t1\t1\t1\t1\t1\t1\t2\t3\t4\thigh\tMax\n", 1.0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(workshop::parse_words(header + c.line, c.scale), c.words) << c.name;
}

Word w(std::string text, int left, int top, double confidence = 90, int width = 40, int height = 20) {
  return Word{std::move(text), confidence, left, top, width, height};
}

TEST(WorkshopWords, TextInGathersLinesInReadingOrder) {
  const Bounds area{0, 0, 200, 100};
  struct Case {
    std::string name;
    std::vector<Word> words;
    std::string text;
    bool confident;
  } cases[] = {
      {"no words", {}, "", false},
      {"one word below 75", {w("Damage", 10, 10, 74.9)}, "Damage", false},
      {"75 is enough", {w("Damage", 10, 10, 75.0)}, "Damage", true},
      {"one line, left to right", {w("Speed", 60, 12), w("Attack", 10, 10)}, "Attack Speed", true},
      {"tops half the taller height apart: two lines, upper first",
       {w("Chance", 10, 40, 90, 40, 20), w("Critical", 10, 20, 90, 40, 20)}, "Critical Chance", true},
      {"just less than half: one line", {w("b", 50, 29, 90, 40, 20), w("a", 10, 20, 90, 40, 20)}, "a b", true},
      {"centre on the far edge is outside", {w("in", 10, 10), w("out", 180, 10)}, "in", true},
      {"a word outside does not spoil the flag", {w("in", 10, 10), w("low", 10, 150, 10)}, "in", true},
  };
  for (const auto& c : cases) {
    auto line = workshop::text_in(c.words, area);
    EXPECT_EQ(line.text, c.text) << c.name;
    EXPECT_EQ(line.confident, c.confident) << c.name;
  }
}

// A 120 x 48 button (inner area 100 x 32 = 3200 pixels) of one colour with `white` white and
// `grey` grey pixels on its inner area.
cv::Mat button(cv::Vec3b colour, int white, int grey) {
  cv::Mat img(60, 140, CV_8UC3, cv::Scalar(18, 22, 30));
  img(cv::Rect(10, 6, 120, 48)).setTo(cv::Scalar(colour[0], colour[1], colour[2]));
  int n = 0;
  for (int i = 0; i < white; ++i, ++n) img.at<cv::Vec3b>(14 + n / 100, 20 + n % 100) = cv::Vec3b(240, 240, 240);
  for (int i = 0; i < grey; ++i, ++n) img.at<cv::Vec3b>(14 + n / 100, 20 + n % 100) = cv::Vec3b(150, 150, 150);
  return img;
}

TEST(WorkshopWords, PurchaseButtonLook) {
  const cv::Vec3b blue(230, 110, 40), grey(120, 120, 120);
  const Bounds b{10, 6, 120, 48};
  struct Case {
    std::string name;
    cv::Mat image;
    Bounds bounds;
    std::optional<bool> enabled;
  } cases[] = {
      {"white lettering at 0.8%", button(blue, 26, 0), b, true},
      {"white just under 0.8%", button(blue, 25, 0), b, std::nullopt},
      {"white at 0.1%: inconclusive", button(blue, 4, 30), b, std::nullopt},
      {"grey lettering", button(blue, 3, 26), b, false},
      {"too little grey", button(blue, 0, 25), b, std::nullopt},
      {"grey button", button(grey, 30, 0), b, std::nullopt},
      {"blue a little under 55%", button(blue, 0, 1441), b, std::nullopt},
      {"blue at 55%", button(blue, 0, 1440), b, false},
      {"inset leaves nothing", button(blue, 26, 0), Bounds{10, 6, 4, 48}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = workshop::purchase_button_enabled(c.image, c.bounds);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.enabled) << c.name;
  }
  EXPECT_FALSE(workshop::purchase_button_enabled(button(blue, 26, 0), Bounds{100, 30, 120, 48}))
      << "a button leaving the frame is an error";
}

TEST(WorkshopWords, ColourfulRowsAndBands) {
  cv::Mat img(40, 100, CV_8UC3, cv::Scalar(30, 30, 30));
  img.rowRange(5, 9).setTo(cv::Scalar(30, 120, 225));                       // orange: coloured
  img(cv::Rect(0, 12, 70, 3)).setTo(cv::Scalar(30, 120, 225));               // 70 %: not more than 0.7 W
  img(cv::Rect(0, 20, 71, 3)).setTo(cv::Scalar(30, 120, 225));               // 71 %
  img.rowRange(30, 40).setTo(cv::Scalar(150, 156, 100));                     // max 156, spread 56
  img.row(25).setTo(cv::Scalar(100, 100, 160));                              // spread 60, but max 160 ... coloured
  img.row(26).setTo(cv::Scalar(45, 45, 100));                                // max 100: not above 100
  EXPECT_EQ(workshop::color_count(img, 5).value(), 100);
  EXPECT_EQ(workshop::color_count(img, 12).value(), 70);
  EXPECT_EQ(workshop::color_count(img, 26).value(), 0);
  EXPECT_FALSE(workshop::color_count(img, 40));
  using B = std::vector<std::pair<int, int>>;
  EXPECT_EQ(workshop::bands(img, 100, 0, 40), (B{{5, 8}, {20, 22}, {25, 25}, {30, 39}}));
  EXPECT_EQ(workshop::bands(img, 100, 6, 34), (B{{6, 8}, {20, 22}, {25, 25}, {30, 33}}));
  EXPECT_EQ(workshop::bands(img, 200, 0, 40), B{}) << "counted against the given width";
}

TEST(WorkshopWords, HeaderBandMergesCloseBands) {
  // 1080 x 2400: bands of 12 rows or more count, gaps under 80 rows merge, the header is the
  // first merged band with last − first above 24.
  using B = std::vector<std::pair<int, int>>;
  struct Case {
    std::string name;
    B bands;
    std::optional<std::pair<int, int>> header;
  } cases[] = {
      {"one tall band", {{1300, 1360}}, std::pair{1300, 1360}},
      {"gap of 79 rows merges", {{1300, 1315}, {1394, 1410}}, std::pair{1300, 1410}},
      {"gap of 80 rows does not", {{1300, 1315}, {1395, 1430}}, std::pair{1395, 1430}},
      {"11 rows are too few to count", {{1300, 1310}, {1350, 1360}}, std::nullopt},
      {"24 rows apart is not taller than H / 100", {{1300, 1324}}, std::nullopt},
      {"25 rows apart is", {{1300, 1325}}, std::pair{1300, 1325}},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(workshop::header_band(c.bands, 1080, 2400), c.header) << c.name;
}

TEST(WorkshopWords, NeutralWordsReadGreyAndWhiteLetteringOnColour) {
  for (const auto& fill : {nlohmann::json{150, 150, 150}, nlohmann::json{240, 240, 240}}) {
    auto item = text("$2.0K", 0.5, 0.5, 110);
    item["fill"] = fill;
    const Screen s = compose_one({400, 100, {{{"rect", {0, 0, 1, 1}}, {"fill", {40, 110, 230}}}, item}});
    auto words = workshop::neutral_words(s.color, Bounds{0, 0, 400, 100});
    ASSERT_TRUE(words) << words.error();
    auto line = workshop::text_in(*words, Bounds{0, 0, 400, 100});
    EXPECT_EQ(line.text, "$2.0K") << fill.dump();
    EXPECT_TRUE(line.confident) << fill.dump();
  }
  const Screen blank = compose_one({200, 60, {{{"rect", {0, 0, 1, 1}}, {"fill", {40, 110, 230}}}}});
  EXPECT_FALSE(workshop::neutral_words(blank.color, Bounds{150, 0, 100, 60})) << "outside the frame";
}

TEST(WorkshopWords, CashNumberRightOfTheIcon) {
  const cv::Mat icon = util::png::read_file((template_dir() / "cash_currency.png").string(), util::png::Mode::grey);
  ASSERT_FALSE(icon.empty());
  struct Case {
    std::string name;
    double number_x;
    std::optional<double> cash;
  } cases[] = {{"next to the icon", 0.125, 12500.0}, {"more than three half icons away", 0.30, std::nullopt}};
  for (const auto& c : cases) {
    const Screen s = compose_one({540, 120, {control("cash_currency.png", 0.08, 0.5), text("12.5K", c.number_x, 0.5, 40, "lm")}});
    auto got = workshop::cash_number(s.gray, icon, 540 / 1080.0, 130);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.cash) << c.name;
  }
  const Screen plain = compose_one({540, 120, {text("12.5K", 0.2, 0.5, 48, "lm")}});
  EXPECT_EQ(workshop::cash_number(plain.gray, icon, 0.5, 130).value(), std::nullopt) << "no icon";
  EXPECT_EQ(workshop::cash_number(plain.gray, cv::Mat(), 0.5, 130).value(), std::nullopt) << "no template";
}

}  // namespace
