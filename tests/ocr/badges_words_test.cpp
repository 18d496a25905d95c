// Notification dots, badges, the layout fingerprint, and the words of a rectangle read
// through the real OCR.
#include <gtest/gtest.h>

#include "util/png.hpp"
#include <opencv2/imgproc.hpp>

#include "ocr_support.hpp"
#include "screen_controls.hpp"
#include "test_paths.h"

namespace {

using screen_controls::Word;

// Draws small synthetic pictures and compares what the screen_controls functions find in them with
// a known answer. The notification and badge tests are tables: each case paints on a fresh dark
// frame, and its name is printed when the verdict differs. The layout hash, the TSV parser and the
// upscale factor are checked on hand-made input, with no recognition involved. The RealOcr tests
// read PNG fixtures through a real helper, so the fixture's environment guards have to be in place
// before the first read.
const cv::Scalar DARK(40, 30, 30);
// OpenCV orders these as blue, green, red: 220 is the red part here, with 40 each of green and
// blue.
const cv::Scalar DOT_RED(40, 40, 220);
const cv::Scalar BADGE_ONLY_RED(60, 120, 230);  // a badge red that is no dot red (green too high)
const cv::Scalar BLUE(235, 110, 60);
const cv::Scalar WHITE(255, 255, 255);

cv::Mat frame() { return cv::Mat(600, 600, CV_8UC3, DARK); }

TEST(Notification, DotsAndTheirLookAlikes) {
  // The region starts 10 pixels above and left of the control and is 36 pixels wide. A dot centred
  // on (104, 104) therefore lies in it, while one at (160, 160) with radius 9 begins at 151 and
  // misses it.
  const cv::Rect control(100, 100, 80, 80);  // dot region: x and y 90 … 125
  struct Case {
    std::string name;
    std::function<void(cv::Mat&)> draw;
    bool expected;
  };
  for (const auto& c : std::vector<Case>{
           {"nothing", [](cv::Mat&) {}, false},
           {"big red dot", [](cv::Mat& m) { cv::circle(m, {104, 104}, 9, DOT_RED, cv::FILLED); }, true},
           {"small red dot, a blob smaller than the region", [](cv::Mat& m) { cv::circle(m, {104, 104}, 5, DOT_RED, cv::FILLED); }, true},
           {"blue badge", [](cv::Mat& m) { cv::circle(m, {106, 106}, 6, BLUE, cv::FILLED); }, true},
           {"red button filling the region", [](cv::Mat& m) { cv::rectangle(m, {60, 60, 200, 200}, BADGE_ONLY_RED, cv::FILLED); }, false},
           {"a red line, no round blob", [](cv::Mat& m) { cv::line(m, {90, 110}, {125, 110}, BADGE_ONLY_RED, 2); }, false},
           {"dot far from the corner", [](cv::Mat& m) { cv::circle(m, {160, 160}, 9, DOT_RED, cv::FILLED); }, false},
       }) {
    // Each case gets its own frame, so nothing drawn by one case can decide the next.
    cv::Mat m = frame();
    c.draw(m);
    EXPECT_EQ(screen_controls::notification(m, control), c.expected) << c.name;
  }
}

TEST(Notification, EdgesAndEmptyRegions) {
  cv::Mat m = frame();
  // With the control at the origin, a region 10 pixels up and left would begin at -10. It has to
  // be cut to the image, and the dot, itself clipped by the edge, must still be found.
  cv::circle(m, {3, 3}, 6, DOT_RED, cv::FILLED);
  EXPECT_TRUE(screen_controls::notification(m, {0, 0, 60, 60})) << "the region starts at column 0";
  EXPECT_FALSE(screen_controls::notification(m, {600, 600, 40, 40})) << "empty region";
  // One channel holds no colour, so even an image that is white all over has to give false.
  EXPECT_FALSE(screen_controls::notification(cv::Mat(600, 600, CV_8UC1, cv::Scalar(255)), {0, 0, 60, 60}));
  cv::Mat filled = frame();
  cv::rectangle(filled, {0, 0, 600, 600}, BADGE_ONLY_RED, cv::FILLED);
  // The region passed here is the one that belongs to this control, 90 … 125 on both axes. It is
  // badge-coloured right up to its border, so there is no separate blob inside it.
  EXPECT_FALSE(screen_controls::colored_badge(filled, {100, 100, 80, 80}, {90, 90, 36, 36}, false));
}

TEST(NumberedBadge, NeedsSomeButNotTooMuchWhite) {
  const cv::Rect control(300, 300, 60, 60);
  // The control's top-right corner is (360, 300). The disc spans x 349 … 375 and y 289 … 315, so
  // it straddles that corner.
  auto badge = [](cv::Mat& m, const cv::Scalar& colour) { cv::circle(m, {362, 302}, 13, colour, cv::FILLED); };
  struct Case {
    std::string name;
    std::function<void(cv::Mat&)> draw;
    bool expected;
  };
  for (const auto& c : std::vector<Case>{
           {"red badge with a digit",
            [&](cv::Mat& m) {
              badge(m, DOT_RED);
              // putText takes the lower left end of the text, so the digit rises from y 309 and
              // stays inside the disc. Its thin strokes supply the little white that a numbered
              // badge needs.
              cv::putText(m, "3", {356, 309}, cv::FONT_HERSHEY_SIMPLEX, 0.5, WHITE, 1);
            },
            true},
           {"blue badge with a digit",
            [&](cv::Mat& m) {
              badge(m, BLUE);
              cv::putText(m, "7", {356, 309}, cv::FONT_HERSHEY_SIMPLEX, 0.5, WHITE, 1);
            },
            true},
           {"no digit", [&](cv::Mat& m) { badge(m, DOT_RED); }, false},
           {"mostly white",
            [&](cv::Mat& m) {
              badge(m, DOT_RED);
              // Radius 11 on radius 13 covers about 121/169, or 72 %, of the badge and leaves only
              // a thin red ring.
              cv::circle(m, {362, 302}, 11, WHITE, cv::FILLED);
            },
            false},
           {"badge too far from the control",
            [&](cv::Mat& m) {
              // This badge is drawn like the accepted one, but its centre lies 55 pixels right of
              // and below the control's far corner at (360, 360). Only the distance can make it
              // fail.
              cv::circle(m, {415, 415}, 13, DOT_RED, cv::FILLED);
              cv::putText(m, "3", {409, 422}, cv::FONT_HERSHEY_SIMPLEX, 0.5, WHITE, 1);
            },
            false},
           {"blob too small",
            [&](cv::Mat& m) { cv::circle(m, {362, 302}, 4, DOT_RED, cv::FILLED); },
            false},
       }) {
    cv::Mat m = frame();
    c.draw(m);
    EXPECT_EQ(screen_controls::numbered_badge(m, control), c.expected) << c.name;
  }
}

TEST(LayoutHash, FollowsTheBrightDarkPattern) {
  cv::Mat a(240, 240, CV_8UC1, cv::Scalar(20));
  cv::rectangle(a, {0, 0, 120, 120}, cv::Scalar(250), cv::FILLED);
  cv::Mat b = a.clone();
  cv::rectangle(b, {0, 0, 120, 120}, cv::Scalar(200), cv::FILLED);  // other grey, same pattern
  const cv::Rect all(0, 0, 240, 240);
  EXPECT_EQ(screen_controls::layout_hash(a, all), screen_controls::layout_hash(b, all));
  cv::Mat c = a.clone();
  // at() takes the row first. The 576 cells form a grid of 24 by 24, so each is 10 pixels wide
  // here; the top-right one covers rows 0 … 9 and columns 230 … 239, with its sample at row 5,
  // column 235.
  c.at<std::uint8_t>(5, 235) = 255;  // the centre of the top-right cell
  EXPECT_NE(screen_controls::layout_hash(a, all), screen_controls::layout_hash(c, all));
  cv::Mat d = a.clone();
  // One pixel off the sample in both directions is enough for the change to go unseen.
  d.at<std::uint8_t>(6, 236) = 255;  // not a sampled pixel
  EXPECT_EQ(screen_controls::layout_hash(a, all), screen_controls::layout_hash(d, all));

  // Unreadable cells only multiply: a flat dark image hashes like one that is not there.
  std::uint64_t empty = screen_controls::layout_hash(cv::Mat(), all);
  EXPECT_EQ(screen_controls::layout_hash(cv::Mat(240, 240, CV_8UC1, cv::Scalar(0)), all), empty);
  std::uint64_t expected = 0xcbf29ce484222325ULL;
  // One multiplication for each of the 24 × 24 cells. The product wraps modulo 2^64, which is well
  // defined for unsigned integers.
  for (int i = 0; i < 576; ++i) expected *= 0x100000001b3ULL;
  EXPECT_EQ(empty, expected);
  // Only the quarter from (0, 0) to (119, 119) lies on the image, and that is the bright square,
  // so its cells move the hash away from the value for no image.
  EXPECT_NE(screen_controls::layout_hash(a, {-120, -120, 240, 240}), empty) << "partly outside still gives a value";
}

TEST(OcrWords, TsvRows) {
  const std::string tsv =
      "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n"
      "4\t1\t1\t1\t1\t0\t0\t0\t100\t40\t-1\t\n"
      "5\t1\t1\t1\t1\t1\t7\t9\t40\t30\t70\t 12 \r\n"
      "5\t1\t1\t1\t1\t2\t50\t9\t40\t30\t69.9\tdropped\n"
      "5\t1\t1\t1\t1\t3\t60\t9\t40\t30\t91.5\ta\tb\tc \n"
      "5\t1\t1\t1\t1\t4\tx\t9\t40\t30\t95\tbadbox\n"
      "5\t1\t1\t1\t1\t5\t1\t1\t1\t1\t95\n"
      "5\t1\t1\t1\t1\t6\t1\t1\t1\t1\t95\t\n";
  auto words = screen_controls::parse_words(tsv, 2.0);
  // Kept are the rows with confidence 70 and 91.5 and the last one, whose twelfth field is there
  // but empty. Left out are the header, the level 4 row, confidence 69.9, the box with an x in it
  // and the row with only eleven fields.
  ASSERT_EQ(words.size(), 3u);
  // Boxes are divided by the scale of 2: 7 gives 3.5 and so 4, 9 gives 4.5 and so 5. Rounding
  // halves to even would give 4 for the latter.
  EXPECT_EQ(words[0], (Word{"12", 4, 5, 20, 15})) << "halves round away from zero";
  EXPECT_EQ(words[1].text, "a\tb\tc") << "tabs after the twelfth field stay in the text";
  EXPECT_EQ(words[2].text, "");
}

TEST(OcrWords, UpscaleToAboutSixtyFourPixels) {
  // The factor is 64 divided by the height, held between 1 and 4: 64/16 is 4, 64/8 would be 8 but
  // is cut to 4, and 64/100 is raised to 1 so that nothing is shrunk.
  EXPECT_DOUBLE_EQ(screen_controls::ocr_upscale(16), 4.0);
  EXPECT_DOUBLE_EQ(screen_controls::ocr_upscale(8), 4.0);
  EXPECT_DOUBLE_EQ(screen_controls::ocr_upscale(32), 2.0);
  EXPECT_DOUBLE_EQ(screen_controls::ocr_upscale(100), 1.0);
}

// Real recognition through the helper child of this program (the command line steps in
// when the helper cannot).
struct RealOcr : ::testing::Test {
  ocr_test::EnvVar exe{"MAVRIKON_OCR_HELPER", MAVRIKON_EXE};
  ocr_test::EnvVar no_cli{"QUARNIX_TESSERACT", std::nullopt};
  ocr_test::PatientOcr patient;
  static cv::Mat fixture(const std::string& name) {
    return util::png::read_file((ocr_test::text_fixtures() / (name + ".png")).string(), util::png::Mode::grey);
  }
};

TEST_F(RealOcr, ReadsGameNumbersWithBoxesInTheRectangle) {
  struct Case {
    std::string name, text;
  };
  for (const auto& c : std::vector<Case>{{"light_1234", "1,234"}, {"light_3_40m", "3.40M"}, {"dark_12_5k", "12.5K"}}) {
    cv::Mat crop = fixture(c.name);
    ASSERT_FALSE(crop.empty()) << c.name;
    // The screen takes the crop's corner pixel as its background, so the pasted crop shows no edge
    // that could be read as a stroke. Inverting happens after the paste, so the surroundings flip
    // along with the text.
    cv::Mat screen(400, 500, CV_8UC1, cv::Scalar(crop.at<std::uint8_t>(0, 0)));
    // Away from the origin, so that a box in screen coordinates would differ from one in the
    // rectangle's own by 150 and 220.
    const cv::Rect area(150, 220, crop.cols, crop.rows);
    // screen(area) is a view on the same pixels. copyTo writes through it because size and type
    // agree; otherwise it would allocate new memory and leave the screen untouched.
    crop.copyTo(screen(area));
    if (c.name.starts_with("dark")) cv::bitwise_not(screen, screen);  // the reader's job: light text
    auto words = screen_controls::ocr_words_with_mode(screen, area, "7");
    ASSERT_TRUE(words) << c.name;
    ASSERT_EQ(words->size(), 1u) << c.name;
    const Word& w = words->front();
    EXPECT_EQ(w.text, c.text);
    EXPECT_GE(w.left, 0);
    EXPECT_GE(w.top, 0);
    EXPECT_LE(w.left + w.width, area.width + 1) << "boxes in the rectangle's own pixels";
    EXPECT_LE(w.top + w.height, area.height + 1);
    EXPECT_GT(w.width, area.width / 3);
  }
}

TEST_F(RealOcr, SparseTextJoinsWords) {
  cv::Mat crop = fixture("small_12h");  // 32 pixels high: read at twice its size
  auto text = screen_controls::ocr(crop, {0, 0, crop.cols, crop.rows});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "12h");
  cv::Mat wave = fixture("tall_wave");  // 100 pixels high: read as it is
  auto words = screen_controls::ocr_words_with_mode(wave, {0, 0, wave.cols, wave.rows}, "7");
  ASSERT_TRUE(words);
  ASSERT_EQ(words->size(), 2u);
  EXPECT_EQ((*words)[0].text, "Wave");
  EXPECT_EQ((*words)[1].text, "125");
  // The first box has to end before the second begins, so the words come in reading order with
  // boxes of their own.
  EXPECT_LT((*words)[0].left + (*words)[0].width, (*words)[1].left);
  EXPECT_EQ(screen_controls::ocr(wave, {300, 80, 100, 40}), std::nullopt) << "outside the image";
}

}  // namespace
