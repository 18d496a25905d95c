#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "detector/match.hpp"
#include "health/health.hpp"
#include "ocr_helper.hpp"
#include "scoped_env.hpp"
#include "screens.hpp"
#include "wave_tracker.hpp"
#include "test_paths.h"

namespace {

using namespace testing_support;
using wave_tracker::Instant;
using wave_tracker::Reading;
using wave_tracker::ReadResult;
using wave_tracker::StripReader;
using wave_tracker::WaveTracker;
using std::chrono::milliseconds;

}  // namespace

namespace wave_tracker {
void PrintTo(const Reading& r, std::ostream* os) {
  *os << "{wave " << (r.wave ? std::to_string(*r.wave) : "none") << ", tier "
      << (r.tier ? std::to_string(*r.tier) : "none") << "}";
}
}  // namespace wave_tracker

namespace {

const Instant T0 = Instant{} + std::chrono::hours(1);
Instant at(int ms) { return T0 + milliseconds(ms); }

TEST(WaveParse, NumberAfterKeyword) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> wave, tier;
  };
  const Case cases[] = {
      {"wave 12,345", 12345, std::nullopt},
      {"Wave 1,234 Tier 7", 1234, 7},
      {"vwave 77 tier 3", 77, 3},
      {"VVAVE 5", 5, std::nullopt},
      {"awave 5", std::nullopt, std::nullopt},
      {"wave 0 wave 9", 9, std::nullopt},
      {"wave 2000000 ... wave 17", 17, std::nullopt},
      {"Wave: 12", std::nullopt, std::nullopt},
      {"Wave 12a", 12, std::nullopt},
      {"wave\u00a0\u2003 42", 42, std::nullopt},
      {"wave 99999999999999999999 wave 3", 3, std::nullopt},
      {"wave ,,", std::nullopt, std::nullopt},
      {"tier 101 tier 100", std::nullopt, 100},
      {"xtier 5", std::nullopt, std::nullopt},
      {"1tier 5", std::nullopt, 5},
      {"\xff\xfewave 8", 8, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WaveTracker::parse::reading(c.text), (Reading{c.wave, c.tier})) << c.text;
  }
  EXPECT_EQ(WaveTracker::parse::number_after("level 5", {"level"}, 4), std::nullopt) << "over the maximum";
}

TEST(WaveStrip, RegionAroundTheWaveLine) {
  struct Case {
    cv::Size frame;
    double top, bottom;
    cv::Rect strip;
  };
  const Case cases[] = {
      {{1000, 2000}, 0.5, 0.5, {490, 910, 510, 190}},
      {{1000, 2000}, 0.01, 0.01, {490, 0, 510, 120}},          // clipped at the top
      {{1000, 2000}, 0.99, 0.99, {490, 1890, 510, 110}},       // clipped at the bottom
      {{1000, 2000}, 1.2, 1.2, {}},                            // wholly below the frame
      {{1000, 2000}, 0.5, 0.3, {490, 910, 510, 1}},            // at least one row
      {{1000, 2000}, std::nan(""), std::nan(""), {490, 0, 510, 2000}},
      {{0, 0}, 0.5, 0.5, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WaveTracker::strip(c.frame, c.top, c.bottom), c.strip) << c.top << " " << c.bottom;
}

// A sequence of observations on injected instants, then what the tracker shows.
struct Step {
  int ms;
  std::optional<ReadResult> reading;
  bool visible = true;
};
ReadResult wave(std::int64_t w, std::optional<std::int64_t> t = std::nullopt) { return Reading{w, t}; }
ReadResult failed(std::string e) { return std::unexpected(std::move(e)); }

TEST(WaveTracking, ConfirmationRules) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int now;
    std::optional<std::int64_t> current, scheduled, tier;
  };
  const Case cases[] = {
      {"two close readings confirm", {{0, wave(12000)}, {1000, wave(12001)}}, 1000, 12001, 12000, std::nullopt},
      {"a step over 100 does not", {{0, wave(12000)}, {1000, wave(12150)}}, 1000, std::nullopt, std::nullopt,
       std::nullopt},
      {"a step of exactly 100 does", {{0, wave(12000)}, {1000, wave(12100)}}, 1000, 12100, 12000, std::nullopt},
      {"readings more than 6 s apart do not", {{0, wave(50)}, {6001, wave(51)}}, 6001, std::nullopt, std::nullopt,
       std::nullopt},
      {"readings exactly 6 s apart do", {{0, wave(50)}, {6000, wave(51)}}, 6000, 51, 50, std::nullopt},
      {"a wave going down clears, the next agreeing reading confirms",
       {{0, wave(499)}, {1000, wave(500)}, {2000, wave(480)}, {3000, wave(481)}}, 3000, 481, 480, std::nullopt},
      {"the wave going down leaves nothing fresh", {{0, wave(499)}, {1000, wave(500)}, {2000, wave(480)}}, 2000,
       std::nullopt, std::nullopt, std::nullopt},
      {"equal tiers confirm the tier", {{0, wave(10, 7)}, {1000, wave(11, 7)}}, 1000, 11, 10, 7},
      {"differing tiers confirm nothing", {{0, wave(10, 7)}, {1000, wave(11, 8)}}, 1000, std::nullopt, std::nullopt,
       std::nullopt},
      {"readings without a tier never set one", {{0, wave(10)}, {1000, wave(11)}, {2000, wave(12)}}, 2000, 12, 11,
       std::nullopt},
      {"one reading with a tier does not set it", {{0, wave(10, 7)}, {1000, wave(11)}}, 1000, 11, 10, std::nullopt},
      {"a changed tier clears the confirmation",
       {{0, wave(10, 7)}, {1000, wave(11, 7)}, {2000, wave(12, 8)}}, 2000, std::nullopt, std::nullopt, std::nullopt},
      {"fresh at exactly 6.000 s", {{0, wave(10, 3)}, {1000, wave(11, 3)}}, 7000, 11, 10, 3},
      {"stale at 6.001 s", {{0, wave(10, 3)}, {1000, wave(11, 3)}}, 7001, std::nullopt, std::nullopt, std::nullopt},
      {"leaving the battle screen clears at once",
       {{0, wave(10, 3)}, {1000, wave(11, 3)}, {1500, std::nullopt, false}}, 1500, std::nullopt, std::nullopt,
       std::nullopt},
      {"a reading older than the last accepted one is dropped",
       {{1000, wave(10)}, {500, wave(11)}}, 1000, std::nullopt, std::nullopt, std::nullopt},
      {"a reading at the same instant is dropped", {{1000, wave(10)}, {1000, wave(11)}}, 1000, std::nullopt,
       std::nullopt, std::nullopt},
      {"a reading without a wave clears the pending one", {{0, wave(10)}, {500, Reading{}}, {1000, wave(11)}}, 1000,
       std::nullopt, std::nullopt, std::nullopt},
      {"an error leaves the confirmation as it was", {{0, wave(10)}, {1000, wave(11)}, {2000, failed("boom")}}, 2000,
       11, 10, std::nullopt},
      {"an error does not drop the pending reading", {{0, wave(10)}, {500, failed("boom")}, {1000, wave(11)}}, 1000,
       11, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    WaveTracker t;
    for (const auto& s : c.steps) t.observe(s.visible, s.reading, at(s.ms));
    EXPECT_EQ(t.current_wave(at(c.now)), c.current) << c.name;
    EXPECT_EQ(t.fresh_scheduled_wave(at(c.now)), c.scheduled) << c.name;
    EXPECT_EQ(t.current_tier(at(c.now)), c.tier) << c.name;
  }
}

TEST(WaveTracking, StatusKeysAndValues) {
  WaveTracker t;
  t.observe(true, wave(99, 4), at(0));
  t.observe(true, wave(100, 4), at(1000));
  t.observe(true, failed("no text"), at(1500));
  t.wave_ocr_ms = 250;
  nlohmann::json expected = {
      {"current_tier", 4},          {"current_wave", 100},    {"scheduled_wave", 99},
      {"wave_confirmed_age_ms", 2000}, {"wave_ocr_error", "no text"}, {"wave_ocr_ms", 250},
      {"wave_read_age_ms", 1500},   {"wave_visible", true}};
  EXPECT_EQ(t.status(at(3000)), expected);
  EXPECT_EQ(t.status(at(3000)).dump().substr(0, 16), R"({"current_tier":)") << "keys sorted";

  t.observe(false, std::nullopt, at(3100));
  nlohmann::json hidden = t.status(at(3200));
  EXPECT_TRUE(hidden["current_wave"].is_null());
  EXPECT_TRUE(hidden["scheduled_wave"].is_null());
  EXPECT_TRUE(hidden["current_tier"].is_null());
  EXPECT_TRUE(hidden["wave_confirmed_age_ms"].is_null());
  EXPECT_EQ(hidden["wave_read_age_ms"], 1700);
  EXPECT_EQ(t.wave, 100) << "the confirmed values stay behind the freshness rule";

  WaveTracker fresh;
  const nlohmann::json initial = fresh.status(at(0));
  for (const auto& [key, value] : initial.items())
    if (key != "wave_visible") EXPECT_TRUE(value.is_null()) << key;
}

TEST(WaveTracking, OneWarningPerDistinctError) {
  testing_support::LogCapture logs;
  WaveTracker t;
  int ms = 0;
  for (const char* e : {"first", "first", "second", "second", "first"}) t.observe(true, failed(e), at(ms += 100));
  t.observe(true, wave(5), at(ms += 100));
  EXPECT_FALSE(t.wave_ocr_error) << "a successful reading clears the error";
  t.observe(true, failed("first"), at(ms += 100));
  EXPECT_EQ(count_messages(logs, "Wave OCR unavailable: first"), 3u);
  EXPECT_EQ(count_messages(logs, "Wave OCR unavailable: second"), 1u);
}

// The battle screen's wave line, read through the helper child and through the command line.
TEST(WaveRead, RealTextThroughHelperAndCommandLine) {
  testing_support::Environment env;
  Screen s = compose_one({1080, 2400, {text("Wave 1,234", 0.52, 0.5, 44, "lm"), text("Tier 7", 0.82, 0.5, 44, "lm")}});
  struct Mode {
    const char* name;
    std::optional<std::string> helper;
  };
  for (const Mode& m : {Mode{"helper", std::string(MAVRIKON_EXE)}, Mode{"command line", std::string("off")}}) {
    env.set("MAVRIKON_OCR_HELPER", *m.helper);
    auto r = WaveTracker::read(s.color, 0.5, 0.5);
    ASSERT_TRUE(r) << m.name << ": " << r.error();
    EXPECT_EQ(*r, (Reading{1234, 7})) << m.name;
  }
  // Nothing where the line should be.
  auto empty = WaveTracker::read(s.color, 0.2, 0.2);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Reading{});
  // A command line that cannot start gives its error; the helper is off while it is named.
  env.set("QUARNIX_TESSERACT", "/no/such/tesseract");
  auto broken = WaveTracker::read(s.color, 0.5, 0.5);
  env.clear("QUARNIX_TESSERACT");
  env.set("MAVRIKON_OCR_HELPER", MAVRIKON_EXE);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().empty());
  EXPECT_FALSE(WaveTracker::read(cv::Mat(), 0.5, 0.5)) << "an empty frame";
}

// A strip the reader has read is answered again without OCR (the command line is broken and
// the helper off from then on); a strip changed by one pixel is read again, and a failed read
// is not kept.
TEST(WaveRead, UnchangedStripAnsweredFromTheLastReading) {
  testing_support::Environment env;
  Screen s = compose_one({1080, 2400, {text("Wave 1,234", 0.52, 0.5, 44, "lm"), text("Tier 7", 0.82, 0.5, 44, "lm")}});
  env.set("MAVRIKON_OCR_HELPER", MAVRIKON_EXE);
  wave_tracker::StripReader reader;
  auto first = reader.read(s.color, 0.5, 0.5);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(*first, (Reading{1234, 7}));

  env.set("MAVRIKON_OCR_HELPER", "off");
  env.set("QUARNIX_TESSERACT", "/no/such/tesseract");
  cv::Mat elsewhere = s.color.clone();
  elsewhere.at<cv::Vec3b>(100, 100) = {255, 255, 255};  // outside the strip
  auto again = reader.read(elsewhere, 0.5, 0.5);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, (Reading{1234, 7}));

  cv::Mat changed = s.color.clone();
  const cv::Rect strip = WaveTracker::strip(changed.size(), 0.5, 0.5);
  changed.at<cv::Vec3b>(strip.br().y - 1, strip.br().x - 1) = {255, 255, 255};  // the strip's last pixel
  EXPECT_FALSE(reader.read(changed, 0.5, 0.5)) << "a changed strip goes to OCR";
  EXPECT_FALSE(reader.read(changed, 0.5, 0.5)) << "a failed read is not kept";
  env.clear("QUARNIX_TESSERACT");
  env.set("MAVRIKON_OCR_HELPER", MAVRIKON_EXE);
  auto back = reader.read(changed, 0.5, 0.5);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, (Reading{1234, 7}));
}


// ---- the strip read line by line --------------------------------------------------------

// A text item of the composer: `px` of a 1080-wide frame, left-aligned at (fx, fy).
nlohmann::json words(const std::string& value, double fx, double fy, int px, bool bold = true,
                     std::vector<int> fill = {240, 240, 240}) {
  return {{"text", value}, {"at", {fx, fy}}, {"px", px}, {"anchor", "lm"}, {"bold", bold}, {"fill", fill}};
}

// Wave lines as the phone draws them at its own size: the wave and tier side by side or one
// above the other, both fonts, numbers with and without thousands separators, a coloured
// tier on a panel, a textured ground, the line near the top of the frame.
struct DrawnStrip {
  const char* name;
  testing_support::Layout layout;
  double y;
  Reading expected;
  bool textured = false;
  bool dark_text = false;
};
const std::vector<DrawnStrip>& drawn_strips() {
  static const std::vector<DrawnStrip> strips = {
      {"1080x2400 side by side", {1080, 2400, {words("Wave 1,234", 0.52, 0.5, 44), words("Tier 7", 0.82, 0.5, 44)}},
       0.5, {1234, 7}},
      {"1080x2400 stacked", {1080, 2400, {words("Wave 1,234", 0.50, 0.08, 36), words("Tier 7", 0.50, 0.115, 36)}},
       0.08, {1234, 7}},
      {"1080x2400 plain, no separator",
       {1080, 2400, {words("Wave 5678", 0.52, 0.3, 44, false), words("Tier 12", 0.80, 0.3, 44, false)}}, 0.3,
       {5678, 12}},
      {"1080x2400 gold tier on a panel",
       {1080, 2400,
        {{{"rect", {0.5, 0.47, 0.5, 0.06}}, {"fill", {40, 30, 60}}}, words("Wave 42", 0.53, 0.5, 40),
         words("Tier 9", 0.80, 0.5, 40, true, {255, 200, 60})}},
       0.5, {42, 9}},
      {"1080x2400 dark text on a light panel",
       {1080, 2400,
        {{{"rect", {0.45, 0.42, 0.55, 0.16}}, {"fill", {225, 225, 225}}},
         words("Wave 7,531", 0.52, 0.5, 44, true, {30, 30, 30}), words("Tier 4", 0.82, 0.5, 44, true, {30, 30, 30})}},
       0.5, {7531, 4}, false, true},
      {"1080x2400 textured ground", {1080, 2400, {words("Wave 3,210", 0.52, 0.5, 44), words("Tier 5", 0.82, 0.5, 44)}},
       0.5, {3210, 5}, true},
      {"1440x3200 side by side",
       {1440, 3200, {words("Wave 12,345", 0.52, 0.5, 40), words("Tier 14", 0.82, 0.5, 40)}}, 0.5, {12345, 14}},
      {"1440x3200 plain stacked",
       {1440, 3200, {words("Wave 1,000,000", 0.50, 0.08, 36, false), words("Tier 1", 0.50, 0.115, 36, false)}}, 0.08,
       {1000000, 1}},
      {"720x1600 plain", {720, 1600, {words("Wave 87", 0.52, 0.5, 44, false), words("Tier 3", 0.82, 0.5, 44, false)}},
       0.5, {87, 3}},
      {"720x1600 near the top", {720, 1600, {words("Wave 300", 0.52, 0.03, 40), words("Tier 25", 0.80, 0.03, 40)}},
       0.03, {300, 25}},
      {"720x1280 stacked", {720, 1280, {words("Wave 999,999", 0.50, 0.5, 40), words("Tier 100", 0.50, 0.535, 40)}},
       0.5, {999999, 100}},
  };
  return strips;
}

const std::vector<Screen>& drawn_screens() {
  static const std::vector<Screen> screens = [] {
    std::vector<testing_support::Layout> layouts;
    for (const auto& c : drawn_strips()) layouts.push_back(c.layout);
    auto out = compose(layouts);
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (!drawn_strips()[i].textured) continue;
      // A ground of fine dark texture under the text, as the battle's backdrop shows.
      cv::Mat grain = testing_support::texture(out[i].color.cols, out[i].color.rows, 11);
      cv::Mat grain3;
      cv::cvtColor(grain, grain3, cv::COLOR_GRAY2BGR);
      cv::scaleAdd(grain3, 0.3, out[i].color, out[i].color);
    }
    return out;
  }();
  return screens;
}

class LinePass : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("MAVRIKON_OCR_HELPER", MAVRIKON_EXE); }
  void TearDown() override {
    wave_tracker::testing::set_line_pass(true);
    wave_tracker::testing::fail_whole_strip(std::nullopt);
  }
  testing_support::Environment env_;
};

// Each drawn strip is read from its lines, to the number the whole-strip pass reads where that
// one is right: checked against the whole strip the first time, alone once it follows on. The
// tier is the right one, or none where the whole strip does not read it alike (a reading
// with no tier never follows on, so the next strip is checked again).
TEST_F(LinePass, DrawnStripsReadFromTheirLines) {
  const auto& screens = drawn_screens();
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const DrawnStrip& c = drawn_strips()[i];
    wave_tracker::testing::set_line_pass(false);
    StripReader whole;
    auto w = whole.read(screens[i].color, c.y, c.y);
    wave_tracker::testing::set_line_pass(true);
    ASSERT_TRUE(w) << c.name << ": " << w.error();
    EXPECT_EQ(whole.last_pass(), StripReader::Pass::WholeStrip) << c.name;
    if (*w != c.expected) std::printf("  (the whole-strip pass misreads %s)\n", c.name);
    const Reading expected{c.expected.wave, w->tier == c.expected.tier ? c.expected.tier : std::nullopt};

    StripReader lines;
    auto r = lines.read(screens[i].color, c.y, c.y);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, expected) << c.name;
    EXPECT_EQ(lines.last_pass(), StripReader::Pass::Checked) << c.name;
    cv::Mat again = screens[i].color.clone();
    const cv::Rect area = WaveTracker::strip(again.size(), c.y, c.y);
    again.at<cv::Vec3b>(area.y, area.x) = {0, 0, 255};  // a pixel in a corner, far from the text
    r = lines.read(again, c.y, c.y);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, expected) << c.name;
    EXPECT_EQ(lines.last_pass(), expected.tier ? StripReader::Pass::Lines : StripReader::Pass::Checked)
        << c.name << ", read again";
  }
}

// The lines handed to the recogniser: every mark of the text inside exactly one line, one
// line per row of text, black text on a white ground with a white margin, nothing but black
// and white; a strip without text has none.
TEST_F(LinePass, LinesHoldAllTheTextTurnedDarkOnLight) {
  const auto& screens = drawn_screens();
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const DrawnStrip& c = drawn_strips()[i];
    const cv::Rect area = WaveTracker::strip(screens[i].color.size(), c.y, c.y);
    const cv::Mat strip = screens[i].color(area);
    const auto lines = wave_tracker::text_lines(strip);
    const bool stacked = std::string_view(c.name).find("stacked") != std::string_view::npos;
    EXPECT_EQ(lines.size(), stacked ? 2u : 1u) << c.name;

    cv::Mat grey;
    cv::cvtColor(strip, grey, cv::COLOR_BGR2GRAY);
    cv::Mat covered(grey.size(), CV_8UC1, cv::Scalar(0));
    for (const auto& line : lines) {
      EXPECT_EQ(cv::countNonZero(covered(line.box)), 0) << c.name << ": lines overlap";
      covered(line.box).setTo(255);
      const cv::Mat& m = line.image;
      ASSERT_EQ(m.type(), CV_8UC1) << c.name;
      EXPECT_EQ(cv::countNonZero(m == 0) + cv::countNonZero(m == 255), static_cast<int>(m.total())) << c.name;
      const int dark = static_cast<int>(m.total()) - cv::countNonZero(m);
      EXPECT_GT(dark, 0) << c.name;
      EXPECT_LT(dark * 3, static_cast<int>(m.total())) << c.name << ": the text is dark, the ground light";
      cv::Mat frame_of = m.clone();
      frame_of(cv::Rect(2, 2, m.cols - 4, m.rows - 4)).setTo(255);
      EXPECT_EQ(cv::countNonZero(frame_of), static_cast<int>(m.total())) << c.name << ": a white margin";
    }
    // The text's pixels: clearly brighter than the ground anywhere near them.
    const cv::Mat text = c.dark_text ? grey < 100 : grey > 160;
    cv::Mat outside = text & ~covered;
    EXPECT_EQ(cv::countNonZero(outside), 0) << c.name << ": text outside every line";
  }
  // Rows of one or two marks (a lone digit, a pair) are no wave lines.
  auto lone = compose({{1080, 2400,
                        {words("Wave 1,234", 0.52, 0.5, 44), words("Tier 7", 0.82, 0.5, 44), words("8", 0.6, 0.465, 44),
                         words("12", 0.9, 0.535, 44)}}});
  const auto rows = wave_tracker::text_lines(lone[0].color(WaveTracker::strip(lone[0].color.size(), 0.5, 0.5)));
  ASSERT_EQ(rows.size(), 1u) << "the wave line alone";
  EXPECT_GE(rows[0].glyphs, 9);
  cv::Mat ground(228, 551, CV_8UC3, cv::Scalar(30, 22, 18));
  EXPECT_TRUE(wave_tracker::text_lines(ground).empty());
  cv::Mat grain = testing_support::texture(551, 228, 3), grain3;
  cv::cvtColor(grain / 3, grain3, cv::COLOR_GRAY2BGR);
  EXPECT_TRUE(wave_tracker::text_lines(ground + grain3).empty()) << "texture alone is no text";
}

// Strips where a single-line reading can lose a digit: the wave's number close against the
// tier's text on one line (a line read as fewer letters and digits than it has marks goes to
// the whole strip), and a tier of two ones in plain type, which the lines read as tier 1 with
// no mark left unread. A first reading is checked against the whole strip, whose number holds
// the digit the line lost; where the whole strip reads no tier, the reading has none: a tier
// nothing confirmed is one at risk.
TEST_F(LinePass, ADigitTheLinesLoseIsReadFromTheWholeStrip) {
  struct Case {
    const char* name;
    testing_support::Layout layout;
    Reading expected;
  };
  const Case cases[] = {
      {"1080x2400 no space", {1080, 2400, {words("Wave 1,000,000Tier 12", 0.50, 0.5, 40)}}, {1000000, 12}},
      {"1080x2400 one space", {1080, 2400, {words("Wave 1,000,000 Tier 12", 0.50, 0.5, 40)}}, {1000000, 12}},
      {"1080x2400 plain, no space", {1080, 2400, {words("Wave 1000000Tier 3", 0.50, 0.5, 42, false)}}, {1000000, 3}},
      {"1440x3200 no space", {1440, 3200, {words("Wave 100,000Tier 7", 0.50, 0.5, 40)}}, {100000, 7}},
      {"720x1600 no space", {720, 1600, {words("Wave 1,000,000Tier 1", 0.50, 0.5, 38)}}, {1000000, 1}},
      {"1080x2400 tight", {1080, 2400, {words("Wave 1,000,000", 0.50, 0.5, 40), words("Tier 12", 0.835, 0.5, 40)}},
       {1000000, 12}},
      {"720x1280 no space, plain", {720, 1280, {words("Wave 900,000Tier 50", 0.50, 0.5, 40, false)}}, {900000, 50}},
      {"1440x3200 tier 11",
       {1440, 3200, {words("Wave 1,234", 0.52, 0.5, 43, false), words("Tier 11", 0.82, 0.5, 43, false)}},
       {1234, 11}},
      {"720x1280 tier 11, the whole strip reading no tier",
       {720, 1280, {words("Wave 1,234", 0.52, 0.5, 43, false), words("Tier 11", 0.82, 0.5, 43, false)}},
       {1234, std::nullopt}},
  };
  std::vector<testing_support::Layout> layouts;
  for (const Case& c : cases) layouts.push_back(c.layout);
  const auto screens = compose(layouts);
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const Case& c = cases[i];
    StripReader reader;
    auto r = reader.read(screens[i].color, 0.5, 0.5);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.name << " (pass " << static_cast<int>(reader.last_pass()) << ")";
  }
}

// A battle whose tier the lines read short and the whole strip not at all ("Tier 11" in plain
// type at 720x1280): every reading is checked again and gives no tier, so the tracker never
// confirms a wrong one, for as long as the battle lasts; the wave is confirmed as usual.
TEST_F(LinePass, ATierNothingConfirmsNeverStandsForTheBattle) {
  std::vector<testing_support::Layout> layouts;
  for (const char* wave : {"Wave 1,234", "Wave 1,235", "Wave 1,236", "Wave 1,237", "Wave 1,238"})
    layouts.push_back({720, 1280, {words(wave, 0.52, 0.5, 43, false), words("Tier 11", 0.82, 0.5, 43, false)}});
  const auto screens = compose(layouts);
  StripReader reader;
  WaveTracker tracker;
  for (std::size_t i = 0; i < screens.size(); ++i) {
    auto r = reader.read(screens[i].color, 0.5, 0.5);
    ASSERT_TRUE(r) << i << ": " << r.error();
    EXPECT_EQ(r->wave, 1234 + static_cast<std::int64_t>(i)) << i;
    EXPECT_TRUE(!r->tier || *r->tier == 11) << i << ": tier " << *r->tier;
    tracker.observe(true, r, at(1000 * static_cast<int>(i)));
    const auto tier = tracker.current_tier(at(1000 * static_cast<int>(i)));
    EXPECT_TRUE(!tier || *tier == 11) << i << ": the tracker stands by tier " << *tier;
  }
  EXPECT_EQ(tracker.current_wave(at(4000)), 1238);
}

// Drawn strips of every size, both fonts, tiers of one to three digits (ones that touch, as
// 11 and 17 do, and 50, whose glyphs run together in bold), each read by one reader as a
// battle of two strips: every reading gives the right wave and the right tier or none.
TEST_F(LinePass, EveryDrawnTierIsRightOrNone) {
  struct Size {
    int width, height;
  };
  const Size sizes[] = {{720, 1280}, {720, 1600}, {1080, 2400}, {1440, 3200}};
  const int tiers[] = {1, 7, 11, 12, 17, 50, 77, 100};
  struct Run {
    Size size;
    int tier;
    bool bold;
  };
  std::vector<Run> runs;
  std::vector<testing_support::Layout> layouts;
  for (const Size& size : sizes)
    for (int tier : tiers)
      for (bool bold : {true, false}) {
        runs.push_back({size, tier, bold});
        for (const char* wave : {"Wave 4,321", "Wave 4,322"})
          layouts.push_back({size.width, size.height,
                             {words(wave, 0.52, 0.5, 43, bold), words(fmt::format("Tier {}", tier), 0.82, 0.5, 43, bold)}});
      }
  const auto screens = compose(layouts);
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const Run& run = runs[k];
    const std::string name = fmt::format("{}x{} tier {} {}", run.size.width, run.size.height, run.tier,
                                         run.bold ? "bold" : "plain");
    StripReader reader;
    for (std::size_t step = 0; step < 2; ++step) {
      auto r = reader.read(screens[2 * k + step].color, 0.5, 0.5);
      ASSERT_TRUE(r) << name << ": " << r.error();
      EXPECT_EQ(r->wave, 4321 + static_cast<std::int64_t>(step)) << name << ", strip " << step;
      EXPECT_TRUE(!r->tier || *r->tier == run.tier) << name << ", strip " << step << ": tier " << *r->tier;
    }
  }
}

// A mark on the wave line that the single-line reading gives no letter or digit for (a sign
// the recogniser reads as punctuation, as it might read a dropped digit): the lines give no
// answer and the whole strip is read instead.
TEST_F(LinePass, ALineWithAMarkReadAsNothingGoesToTheWholeStrip) {
  std::vector<testing_support::Layout> layouts;
  const char* signs[] = {"#", "%", "&"};
  for (const char* sign : signs)
    layouts.push_back({1080, 2400,
                       {words("Wave 1,234", 0.52, 0.5, 44), words(fmt::format("Tier 7 {}", sign), 0.82, 0.5, 44)}});
  const auto screens = compose(layouts);
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const cv::Rect area = WaveTracker::strip(screens[i].color.size(), 0.5, 0.5);
    const auto lines = wave_tracker::text_lines(screens[i].color(area));
    ASSERT_EQ(lines.size(), 1u) << signs[i];
    StripReader reader;
    auto r = reader.read(screens[i].color, 0.5, 0.5);
    ASSERT_TRUE(r) << signs[i] << ": " << r.error();
    EXPECT_EQ(r->wave, 1234) << signs[i];
    EXPECT_EQ(reader.last_pass(), StripReader::Pass::WholeStrip) << signs[i] << ": " << lines[0].glyphs << " marks";
  }
}

// A line reading whose whole-strip check fails for a reason of its own (the helper out of
// time under load) is not thrown away: its wave stands, its tier unconfirmed is left out, and
// the same strip is checked again once the whole strip reads. Without a line reading the
// failure is the answer.
TEST_F(LinePass, ALineReadingOutlivesAFailedCheck) {
  auto screens = compose({{1080, 2400, {words("Wave 2,468", 0.52, 0.5, 44), words("Tier 7", 0.82, 0.5, 44)}},
                          {1080, 2400, {words("Wave 640", 0.52, 0.5, 44)}}});
  StripReader reader;
  wave_tracker::testing::fail_whole_strip("OCR helper timed out after 3 s");
  auto unchecked = reader.read(screens[0].color, 0.5, 0.5);
  auto alone = StripReader{}.read(screens[1].color, 0.5, 0.5);
  wave_tracker::testing::fail_whole_strip(std::nullopt);
  ASSERT_TRUE(unchecked) << unchecked.error();
  EXPECT_EQ(*unchecked, (Reading{2468, std::nullopt}));
  EXPECT_EQ(reader.last_pass(), StripReader::Pass::Unchecked);
  ASSERT_FALSE(alone) << "the wave alone has no line reading";
  EXPECT_EQ(alone.error(), "OCR helper timed out after 3 s");

  auto checked = reader.read(screens[0].color, 0.5, 0.5);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(*checked, (Reading{2468, 7}));
  EXPECT_EQ(reader.last_pass(), StripReader::Pass::Checked) << "the unchecked strip is not kept";
}

// One reader through a run: a line reading stands alone only while it follows on from the last
// (the same tier, the wave the same or up to 100 ahead); a wave further on or behind, another
// tier, or a tier digit the lines lose sends it to the whole strip.
TEST_F(LinePass, OnlyAReadingThatFollowsOnIsTakenFromTheLinesAlone) {
  struct Step {
    const char* wave;
    const char* tier;
    Reading expected;
    StripReader::Pass pass;
  };
  using P = StripReader::Pass;
  const Step steps[] = {
      // A tier the whole strip reads in this type (its "Tier 7" it reads as no tier at all).
      {"Wave 1,234", "Tier 12", {1234, 12}, P::Checked},  // the first reading
      {"Wave 1,235", "Tier 12", {1235, 12}, P::Lines},
      {"Wave 1,335", "Tier 12", {1335, 12}, P::Lines},  // 100 on
      {"Wave 1,436", "Tier 12", {1436, 12}, P::Checked},  // 101 on
      {"Wave 1,400", "Tier 12", {1400, 12}, P::Checked},  // behind
      {"Wave 1,401", "Tier 11", {1401, 11}, P::Checked},  // another tier, a digit lost by the lines
      {"Wave 1,402", "Tier 11", {1402, 11}, P::Checked},  // lost again: tier 1 does not follow on
      {"Wave 1,403", "Tier 5", {1403, 5}, P::Checked},
      {"Wave 1,404", "Tier 5", {1404, 5}, P::Lines},
  };
  std::vector<testing_support::Layout> layouts;
  for (const Step& s : steps)
    layouts.push_back({1440, 3200, {words(s.wave, 0.52, 0.5, 43, false), words(s.tier, 0.82, 0.5, 43, false)}});
  const auto screens = compose(layouts);
  StripReader reader;
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const Step& s = steps[i];
    auto r = reader.read(screens[i].color, 0.5, 0.5);
    ASSERT_TRUE(r) << s.wave << " " << s.tier << ": " << r.error();
    EXPECT_EQ(*r, s.expected) << s.wave << " " << s.tier;
    EXPECT_EQ(reader.last_pass(), s.pass) << s.wave << " " << s.tier;
  }
}

// A line whose image is the same as one of the last strip's is answered without asking the
// helper again: the tier while the wave moves on, both lines when only the ground between them
// changed. A line that changed is asked, and the reference (reuse off) asks every line.
TEST_F(LinePass, ALineSeenInTheLastStripIsNotAskedAgain) {
  struct Step {
    const char* name;
    const char* wave;
    bool speck;  // a pixel of the strip changed, away from the text
    bool reuse;
    Reading expected;
    std::uint64_t asked;
  };
  const Step steps[] = {
      {"first strip", "Wave 1,234", false, true, {1234, 7}, 3},  // both lines, then the whole strip
      {"the wave on", "Wave 1,235", false, true, {1235, 7}, 1},
      {"only the ground changed", "Wave 1,235", true, true, {1235, 7}, 0},
      {"another wave of the same width", "Wave 1,236", false, true, {1236, 7}, 1},
      {"reference", "Wave 1,237", false, false, {1237, 7}, 2},
  };
  std::vector<testing_support::Layout> layouts;
  for (const Step& s : steps)
    layouts.push_back({1080, 2400, {words(s.wave, 0.50, 0.08, 36), words("Tier 7", 0.50, 0.115, 36)}});
  auto screens = compose(layouts);
  StripReader reader;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    cv::Mat frame = screens[i].color;
    const cv::Rect strip = WaveTracker::strip(frame.size(), 0.08, 0.08);
    if (s.speck) frame.at<cv::Vec3b>(strip.y + 1, strip.x + 1) = {255, 255, 255};
    detector::match::set_reuse_unchanged(s.reuse);
    health::testing::reset();
    auto r = reader.read(frame, 0.08, 0.08);
    detector::match::set_reuse_unchanged(true);
    ASSERT_TRUE(r) << s.name << ": " << r.error();
    EXPECT_EQ(*r, s.expected) << s.name;
    const auto day = health::testing::held_day();
    EXPECT_EQ(day ? day->counts.ocr.reads : 0u, s.asked) << s.name;
  }
}

// When the lines do not give both numbers, the whole strip is read as before: text too faint
// for the line search, a strip showing only the wave. Without a helper to read the lines
// (switched off, or suspended after faults) the whole strip goes straight to the command
// line: one OCR request counted, one fallback.
TEST_F(LinePass, TheWholeStripAnswersWhatTheLinesMiss) {
  auto screens = compose({{1080, 2400, {words("Wave 1,234", 0.52, 0.5, 44, true, {62, 66, 74}),
                                        words("Tier 7", 0.82, 0.5, 44, true, {62, 66, 74})}},
                          {1080, 2400, {words("Wave 640", 0.52, 0.5, 44)}},
                          {1080, 2400, {words("Wave 2,468", 0.52, 0.5, 44), words("Tier 11", 0.82, 0.5, 44)}}});
  struct Case {
    const char* name;
    std::size_t screen;
    const char* helper;
    bool suspended;
    Reading expected;
  };
  const Case cases[] = {
      {"faint text", 0, MAVRIKON_EXE, false, {1234, 7}},
      {"the wave alone", 1, MAVRIKON_EXE, false, {640, std::nullopt}},
      {"the helper off", 2, "off", false, {2468, 11}},
      {"the helper suspended", 2, MAVRIKON_EXE, true, {2468, 11}},
  };
  for (const Case& c : cases) {
    env_.set("MAVRIKON_OCR_HELPER", c.helper);
    if (c.suspended)
      for (int i = 0; i < 3; ++i)
        ocr_helper::testing::this_thread().fault(std::chrono::steady_clock::now(), "planted", logging::Level::Debug);
    health::testing::reset();
    StripReader reader;
    auto r = reader.read(screens[c.screen].color, 0.5, 0.5);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.name;
    EXPECT_EQ(reader.last_pass(), StripReader::Pass::WholeStrip) << c.name;
    if (std::string_view(c.helper) == "off" || c.suspended) {
      const auto day = health::testing::held_day();
      ASSERT_TRUE(day) << c.name;
      EXPECT_EQ(day->counts.ocr.reads, 1u) << c.name;
      EXPECT_EQ(day->counts.ocr.cli_fallbacks, 1u) << c.name;
    }
    ocr_helper::testing::reset_this_thread();
  }
}

}  // namespace
