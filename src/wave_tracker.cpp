#include "wave_tracker.hpp"

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <variant>
#include <vector>

#include "detector/match.hpp"
#include "logging.hpp"
#include "ocr_helper.hpp"
#include "process.hpp"
#include "resources.hpp"
#include "util/text.hpp"
#include "util/png.hpp"

namespace wave_tracker {

namespace {

constexpr std::string_view TARGET = "app_lib::wave_tracker";
constexpr auto OCR_LIMIT = std::chrono::seconds(3);
constexpr std::int64_t MAX_WAVE = 1'000'000;
constexpr std::int64_t MAX_TIER = 100;

// Truncated toward zero, saturated to the int range, NaN as 0.
int to_int(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (value <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

// NaN-safe max/min: a NaN operand gives the other one.
double max_of(double a, double b) { return std::isnan(a) ? b : std::max(a, b); }
double min_of(double a, double b) { return std::isnan(a) ? b : std::min(a, b); }

// The code point and length of the UTF-8 sequence at `i`; an invalid lead byte is one byte.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  char32_t cp = n == 1 ? c : c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (d & 0x3F);
  }
  return {cp, n};
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::uint64_t age_ms(Instant now, Instant then) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::atomic<bool> g_line_pass{true};
std::atomic<const std::string*> g_whole_strip_fault{nullptr};

// The whole strip as sparse text: through the helper, else the command line.
std::expected<std::string, std::string> recognise(const std::string& png) {
  auto outcome = ocr_helper::recognize(png, "11", true, ocr_helper::call_limit(OCR_LIMIT));
  if (auto* text = std::get_if<ocr_helper::Text>(&outcome)) return util::lossy_utf8(text->bytes);
  if (auto* failure = std::get_if<ocr_helper::Failure>(&outcome)) return std::unexpected(failure->error);

  auto command = resources::tesseract_command();
  for (std::string_view arg : {"stdin", "stdout", "-l", "eng", "--psm", "11"}) command.args.emplace_back(arg);
  auto run = process::output_with_timeout(command, png, ocr_helper::call_limit(OCR_LIMIT));
  if (!run) return std::unexpected(run.error().message);
  if (!run->success()) return std::unexpected(std::string(util::trim_unicode(util::lossy_utf8(run->stderr_bytes))));
  return util::lossy_utf8(run->stdout_bytes);
}

// The lines one after the other as single lines (mode 7), each answer on its own line; none
// when the helper cannot serve them (the whole strip then goes the usual way), or when a line
// reads as fewer letters and digits than it has marks: a mark read as nothing may be a digit
// dropped from the wave, which the whole strip's sparse reading keeps.
//
// `known` holds the answers of the last strip's lines by their image bytes: a line whose image
// is the same again (the tier while the wave moves on, or the wave while something else in the
// strip changed) is answered from it; `answered` gets this strip's.
using LineAnswers = std::vector<std::pair<std::string, std::string>>;
std::expected<std::optional<std::string>, std::string> recognise_lines(const std::vector<TextLine>& lines,
                                                                       const LineAnswers& known,
                                                                       LineAnswers& answered) {
  std::string text;
  answered.clear();
  for (const TextLine& line : lines) {
    std::string bytes = line_bytes(line.image);
    std::string read;
    const auto seen = std::find_if(known.begin(), known.end(), [&](const auto& k) { return k.first == bytes; });
    if (seen != known.end() && detector::match::reuse_unchanged()) {
      read = seen->second;
    } else {
      auto outcome = ocr_helper::recognize(bytes, "7", true, ocr_helper::call_limit(OCR_LIMIT));
      if (auto* failure = std::get_if<ocr_helper::Failure>(&outcome)) return std::unexpected(failure->error);
      auto* answer = std::get_if<ocr_helper::Text>(&outcome);
      if (!answer) return std::optional<std::string>();
      read = util::lossy_utf8(answer->bytes);
    }
    answered.emplace_back(std::move(bytes), read);
    const auto marks = std::count_if(read.begin(), read.end(), [](char c) {
      return is_ascii_letter(c) || (c >= '0' && c <= '9');
    });
    if (marks < line.glyphs) return std::optional<std::string>();
    text += read;
    text += '\n';
  }
  return std::optional<std::string>(std::move(text));
}

std::string cv_error(const cv::Exception& e) { return fmt::format("{} (code: {})", e.err, e.code); }

std::string digits_of(std::int64_t n) { return std::to_string(n); }

// `whole` holds every digit of `line` in order and more: the line's reading lost digits.
bool lacks_digits(std::optional<std::int64_t> line, std::optional<std::int64_t> whole) {
  if (!line || !whole) return false;
  const std::string l = digits_of(*line), w = digits_of(*whole);
  if (l.size() >= w.size()) return false;
  std::size_t i = 0;
  for (char c : w)
    if (i < l.size() && c == l[i]) ++i;
  return i == l.size();
}

// The reading a line pass gives after `last`: the same tier and a wave at most MAX_STEP on.
bool follows_on(const Reading& r, const Reading& last) {
  return last.wave && last.tier && r.tier == last.tier && *r.wave >= *last.wave && *r.wave - *last.wave <= MAX_STEP;
}

}  // namespace

// ---- reading ----------------------------------------------------------------------------

std::optional<std::int64_t> WaveTracker::parse::number_after(std::string_view text,
                                                             std::initializer_list<std::string_view> keywords,
                                                             std::int64_t max) {
  const std::string lower = util::to_lower_ascii(text);
  const std::string_view s = lower;
  for (std::size_t pos = 0; pos < s.size(); ++pos) {
    if (pos > 0 && is_ascii_letter(s[pos - 1])) continue;
    for (std::string_view keyword : keywords) {
      if (keyword.empty() || s.substr(pos).substr(0, keyword.size()) != keyword) continue;
      std::size_t i = pos + keyword.size();
      while (i < s.size()) {
        auto [cp, len] = decode_at(s, i);
        if (!util::is_white_space(cp)) break;
        i += len;
      }
      std::int64_t value = 0;
      bool digits = false, overflow = false;
      for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ','); ++i) {
        if (s[i] == ',') continue;
        digits = true;
        const int d = s[i] - '0';
        if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) overflow = true;
        if (!overflow) value = value * 10 + d;
      }
      if (digits && !overflow && value >= 1 && value <= max) return value;
    }
  }
  return std::nullopt;
}

Reading WaveTracker::parse::reading(std::string_view text) {
  return Reading{number_after(text, {"vwave", "vvave", "wave"}, MAX_WAVE), number_after(text, {"tier"}, MAX_TIER)};
}

cv::Rect WaveTracker::strip(cv::Size frame, double top, double bottom) {
  const int width = frame.width, height = frame.height;
  if (width <= 0 || height <= 0) return {};
  const int x0 = std::clamp(to_int(0.49 * width), 0, width);
  const int y0 = std::clamp(to_int(max_of(top - 0.045, 0.0) * height), 0, height);
  int y1 = to_int(min_of(bottom + 0.05, 1.0) * height);
  y1 = std::min(std::max(y1, y0 + 1), height);
  if (width - x0 <= 0 || y1 - y0 <= 0) return {};
  return cv::Rect(x0, y0, width - x0, y1 - y0);
}

// Sizes follow the strip's width, which is half the frame's, as the game's text does.
std::vector<TextLine> text_lines(const cv::Mat& strip) {
  std::vector<TextLine> out;
  if (strip.empty()) return out;
  cv::Mat grey;
  if (strip.channels() == 1) grey = strip;
  else cv::cvtColor(strip, grey, strip.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);

  // The ground is what most of the strip shows: dark ground, light text.
  int histogram[256] = {};
  for (int y = 0; y < grey.rows; ++y)
    for (const auto* p = grey.ptr<std::uint8_t>(y), *end = p + grey.cols; p < end; ++p) ++histogram[*p];
  std::size_t seen = 0;
  int median = 0;
  while (median < 255 && (seen += histogram[median]) * 2 < grey.total()) ++median;
  // A light ground: the text is the dark part, turned here (into a new image: a grey strip
  // handed in is the caller's).
  cv::Mat bright;
  if (median >= 128) cv::bitwise_not(grey, bright);
  else bright = grey;

  // Marks brighter than the ground around them: the ground's slow shading and texture fall
  // away, strokes thinner than the kernel stay.
  const int width = grey.cols;
  const int kernel = std::max(3, width / 30) | 1;
  cv::Mat lifted;
  cv::morphologyEx(bright, lifted, cv::MORPH_TOPHAT, cv::getStructuringElement(cv::MORPH_RECT, {kernel, kernel}));
  constexpr double MIN_CONTRAST = 60;
  cv::Mat ink;
  double level = cv::threshold(lifted, ink, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
  if (level < MIN_CONTRAST) {
    level = MIN_CONTRAST;
    cv::threshold(lifted, ink, level, 255, cv::THRESH_BINARY);
  }

  cv::Mat labels, stats, centres;
  const int count = cv::connectedComponentsWithStats(ink, labels, stats, centres, 8, CV_32S);
  const int min_height = std::max(5, width / 80);
  const int max_height = std::max(min_height, std::min(grey.rows * 3 / 5, width / 4));
  std::vector<cv::Rect> glyphs;
  for (int i = 1; i < count; ++i) {
    const cv::Rect b(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                     stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT));
    // Touching letters may join; frames and bars are too wide or too tall for a glyph.
    if (b.height >= min_height && b.height <= max_height && b.width <= 4 * b.height) glyphs.push_back(b);
  }
  std::sort(glyphs.begin(), glyphs.end(),
            [](const cv::Rect& a, const cv::Rect& b) { return 2 * a.y + a.height < 2 * b.y + b.height; });
  struct Row {
    cv::Rect box;
    int glyphs = 0;
    int tallest = 0;
    std::vector<int> heights;
  };
  std::vector<Row> rows;
  for (const cv::Rect& g : glyphs) {
    auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) {
      const int overlap = std::min(r.box.br().y, g.br().y) - std::max(r.box.y, g.y);
      return 2 * overlap > std::min(r.box.height, g.height);
    });
    if (row == rows.end()) {
      rows.push_back({g, 1, g.height, {g.height}});
    } else {
      row->box |= g;
      ++row->glyphs;
      row->tallest = std::max(row->tallest, g.height);
      row->heights.push_back(g.height);
    }
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.box.y < b.box.y; });

  const cv::Rect inside(0, 0, grey.cols, grey.rows);
  for (const Row& r : rows) {
    if (r.glyphs < 3) continue;
    // A margin for commas, descenders and the marks too small to count as glyphs.
    const int margin = std::max(2, r.box.height / 3);
    const cv::Rect box = cv::Rect(r.box.x - margin, r.box.y - margin, r.box.width + 2 * margin,
                                  r.box.height + 2 * margin) & inside;
    const double scale = static_cast<double>(LINE_CAP) / r.box.height;
    cv::Mat sized;
    cv::resize(lifted(box), sized, cv::Size(), scale, scale, scale > 1.0 ? cv::INTER_CUBIC : cv::INTER_AREA);
    cv::Mat binary;
    cv::threshold(sized, binary, level, 255, cv::THRESH_BINARY_INV);
    // Letters and digits stand at least half as tall as the row's tallest mark; commas and the
    // dots over an i do not.
    const auto letters = std::count_if(r.heights.begin(), r.heights.end(), [&](int h) { return 2 * h >= r.tallest; });
    TextLine line{box, {}, static_cast<int>(letters)};
    const int border = LINE_CAP / 3;
    cv::copyMakeBorder(binary, line.image, border, border, border, border, cv::BORDER_CONSTANT, cv::Scalar(255));
    out.push_back(std::move(line));
  }
  return out;
}

std::string line_bytes(const cv::Mat& image) {
  std::string out = fmt::format("P5\n{} {}\n255\n", image.cols, image.rows);
  out.reserve(out.size() + image.total());
  for (int y = 0; y < image.rows; ++y) out.append(image.ptr<char>(y), static_cast<std::size_t>(image.cols));
  return out;
}

ReadResult WaveTracker::read(const cv::Mat& color, double top, double bottom) {
  return StripReader{}.read(color, top, bottom);
}

ReadResult StripReader::read(const cv::Mat& color, double top, double bottom) {
  const cv::Rect area = WaveTracker::strip(color.size(), top, bottom);
  last_pass_ = Pass::None;
  if (area.empty()) return std::unexpected(std::string("Wave strip is empty"));
  if (!last_strip_.empty() && detector::match::reuse_unchanged() &&
      detector::match::same_pixels(last_strip_, color(area))) {
    last_pass_ = Pass::Reused;
    return last_;
  }

  std::optional<Reading> reading;
  // Without the helper the lines would each cost a command-line run: the whole strip goes
  // straight to it instead.
  if (g_line_pass.load(std::memory_order_relaxed) && ocr_helper::helper_serves()) {
    std::vector<TextLine> lines;
    try {
      lines = text_lines(color(area));
    } catch (const cv::Exception& e) {
      return std::unexpected(cv_error(e));
    }
    if (!lines.empty()) {
      LineAnswers answered;
      auto text = recognise_lines(lines, line_answers_, answered);
      if (!text) return std::unexpected(std::move(text.error()));
      line_answers_ = std::move(answered);
      if (*text) {
        Reading r = WaveTracker::parse::reading(**text);
        if (r.wave && r.tier) reading = r;
      }
    }
    if (reading) last_pass_ = Pass::Lines;
  }

  if (!reading || !follows_on(*reading, last_)) {
    auto text = [&]() -> std::expected<std::string, std::string> {
      if (const auto* error = g_whole_strip_fault.load(std::memory_order_relaxed)) return std::unexpected(*error);
      std::string png;
      try {
        cv::Mat strip;
        cv::resize(color(area), strip, cv::Size(), 2.0, 2.0, cv::INTER_CUBIC);
        const auto bytes = util::png::encode(strip);
        png.assign(bytes.begin(), bytes.end());
      } catch (const cv::Exception& e) {
        return std::unexpected(cv_error(e));
      }
      return recognise(png);
    }();
    if (!text && reading) {
      // The check failed for a reason of its own (a helper out of time under load): the
      // lines' wave stands, their tier unconfirmed is left out. The strip is not kept, so the
      // same one again is checked again, and a tier-less reading never follows on.
      reading->tier.reset();
      last_pass_ = Pass::Unchecked;
      last_ = *reading;
      last_strip_ = cv::Mat();
      return last_;
    }
    if (!text) return std::unexpected(std::move(text.error()));
    const Reading whole = WaveTracker::parse::reading(*text);
    if (reading) {
      if (lacks_digits(reading->wave, whole.wave)) reading->wave = whole.wave;
      // A tier the whole strip does not read alike may be one whose glyphs touch ("Tier 11"
      // read as 1): none, so the tracker waits, rather than a tier at risk that later
      // readings would follow on from.
      if (lacks_digits(reading->tier, whole.tier)) reading->tier = whole.tier;
      else if (reading->tier != whole.tier) reading->tier.reset();
      last_pass_ = Pass::Checked;
    } else {
      reading = whole;
      last_pass_ = Pass::WholeStrip;
    }
  }
  last_ = *reading;
  last_strip_ = color(area).clone();
  return last_;
}

namespace testing {
void set_line_pass(bool on) { g_line_pass.store(on, std::memory_order_relaxed); }
void fail_whole_strip(std::optional<std::string> error) {
  // Never freed: a reader on another thread may still hold the last one.
  g_whole_strip_fault.store(error ? new std::string(std::move(*error)) : nullptr, std::memory_order_relaxed);
}
}  // namespace testing

// ---- tracking ---------------------------------------------------------------------------

void WaveTracker::observe(bool visible, const std::optional<ReadResult>& reading, Instant captured_at) {
  wave_visible = visible;
  if (!visible) {
    pending.reset();
    confirmed_at.reset();
    tier_at.reset();
    return;
  }
  if (!reading) return;
  if (last_read_at && captured_at <= *last_read_at) return;
  last_read_at = captured_at;

  if (!reading->has_value()) {
    const std::string& error = reading->error();
    if (!wave_ocr_error || *wave_ocr_error != error) logging::warn(TARGET, "Wave OCR unavailable: {}", error);
    wave_ocr_error = error;
    return;
  }
  wave_ocr_error.reset();

  const Reading& r = **reading;
  if (!r.wave) {
    pending.reset();
    confirmed_at.reset();
    return;
  }
  const std::int64_t e = *r.wave;
  const std::optional<std::int64_t>& t = r.tier;
  const bool conflict = (wave && e < *wave) || (t && tier && *t != *tier);
  if (conflict) {
    confirmed_at.reset();
    tier_at.reset();
  }
  if (pending) {
    const std::int64_t p = pending->wave;
    const std::optional<std::int64_t>& q = pending->tier;
    const bool recent = captured_at - pending->captured_at <= FRESH_FOR;
    const bool same_side = !wave || ((e < *wave) == (p < *wave));
    const bool close = (e > p ? e - p : p - e) <= MAX_STEP;
    const bool tiers_agree = !t || !q || *t == *q;
    if (recent && same_side && close && tiers_agree) {
      wave = e;
      scheduled_wave = std::min(p, e);
      confirmed_at = captured_at;
      if (conflict) tier.reset();
      if (t && q) {
        tier = t;
        tier_at = captured_at;
      }
    }
  }
  pending = Pending{t, e, captured_at};
}

bool WaveTracker::wave_fresh(Instant now) const {
  return wave_visible && confirmed_at && now - *confirmed_at <= FRESH_FOR;
}

std::optional<std::int64_t> WaveTracker::current_wave(Instant now) const {
  return wave_fresh(now) ? wave : std::nullopt;
}

std::optional<std::int64_t> WaveTracker::current_tier(Instant now) const {
  if (!wave_fresh(now) || !wave || !tier || !tier_at || now - *tier_at > FRESH_FOR) return std::nullopt;
  return tier;
}

std::optional<std::int64_t> WaveTracker::fresh_scheduled_wave(Instant now) const {
  return wave_fresh(now) && wave ? scheduled_wave : std::nullopt;
}

nlohmann::json WaveTracker::status(Instant now) const {
  auto or_null = [](const auto& value) { return value ? nlohmann::json(*value) : nlohmann::json(nullptr); };
  nlohmann::json out = nlohmann::json::object();
  out["current_tier"] = or_null(current_tier(now));
  out["current_wave"] = or_null(current_wave(now));
  out["scheduled_wave"] = or_null(fresh_scheduled_wave(now));
  out["wave_confirmed_age_ms"] =
      confirmed_at ? nlohmann::json(age_ms(now, *confirmed_at)) : nlohmann::json(nullptr);
  out["wave_ocr_error"] = or_null(wave_ocr_error);
  out["wave_ocr_ms"] = or_null(wave_ocr_ms);
  out["wave_read_age_ms"] = last_read_at ? nlohmann::json(age_ms(now, *last_read_at)) : nlohmann::json(nullptr);
  out["wave_visible"] = wave_visible;
  return out;
}

}  // namespace wave_tracker
