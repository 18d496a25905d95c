// One upgrade card read from hand-made panel words over a drawn card: what the panel words
// settle without OCR of its own, and what makes a card unreadable, maxed or an error.
#include <gtest/gtest.h>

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
