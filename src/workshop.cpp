/*
 * Reads the workshop panel out of a BGR frame and holds the bundled catalogue of upgrade names. A
 * panel read locates the three tab icons, the coloured header bar above them and the card outlines
 * in between, then runs OCR once over that strip; a card field is read again from its own crop
 * only where the shared words do not settle it. OpenCV exceptions are turned into error texts at
 * the outer functions, while a detail that merely cannot be recognised comes back as an empty
 * optional. Reader sits on top and answers from its last observation while the pixels from the
 * header down stay identical.
 */
#include "workshop.hpp"

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cmath>
#include <variant>
#include <vector>

#include "detector/detector.hpp"
#include "detector/match.hpp"
#include "resources.hpp"
#include "screen_controls.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/png.hpp"
#include "build_trees.h"

namespace workshop {

nlohmann::ordered_json to_json(const Bounds& bounds) {
  nlohmann::ordered_json out;
  out["x"] = bounds.x;
  out["y"] = bounds.y;
  out["width"] = bounds.width;
  out["height"] = bounds.height;
  return out;
}

}  // namespace workshop

// ---- catalogue and records ---------------------------------------------------------------

// The catalogue text, linked in byte for byte from the front end's copy.
asm(".section .rodata\n"
    ".balign 16\n"
    "mavrikon_workshop_catalog_begin:\n"
    ".incbin \"" MAVRIKON_SOURCE_TREE "/frontend/workshop-upgrades.json\"\n"
    "mavrikon_workshop_catalog_end:\n"
    ".previous\n");
// C linkage keeps these names unmangled, so they match the labels in the assembly block. The end
// label marks the byte after the last one, and no terminating zero is added.
extern "C" const char mavrikon_workshop_catalog_begin[];
extern "C" const char mavrikon_workshop_catalog_end[];

namespace workshop {

// The length comes from the distance between the two labels, as the text has no terminator to
// search for. The view points into the program image and stays valid for the whole run.
std::string_view catalog_text() {
  return {mavrikon_workshop_catalog_begin,
          static_cast<std::size_t>(mavrikon_workshop_catalog_end - mavrikon_workshop_catalog_begin)};
}

std::string_view word(Category category) {
  switch (category) {
    case Category::Attack: return "attack";
    case Category::Defense: return "defense";
    case Category::Utility: return "utility";
  }
  // Reached only by a value outside the enumeration; upgrade_names falls back to attack in the
  // same way.
  return "attack";
}

namespace {

struct Catalog {
  std::vector<std::string> attack, defense, utility;
};

// The catalogue is part of the binary, so a bad one cannot be recovered from at run time and the
// process stops. The precision in the format is needed because a string_view need not end in a
// zero.
[[noreturn]] void broken_catalog(std::string_view why) {
  std::fprintf(stderr, "Bundled workshop upgrade catalog must be valid: %.*s\n", static_cast<int>(why.size()),
               why.data());
  std::abort();
}

// The lambda runs once, on the first call; initialisation of a local static is thread-safe, so
// concurrent first callers wait for it and then share the same object.
const Catalog& catalog() {
  // Never destroyed: read by threads that may outlive static destruction.
  static const Catalog* parsed = [] {
    auto doc = util::json::parse(catalog_text());
    if (!doc) broken_catalog(doc.error());
    if (!doc->is_object()) broken_catalog("the catalogue is not an object");
    auto* c = new Catalog;
    // Copies one list in file order. The strings have to be copied because the parsed document
    // dies when the outer lambda returns.
    auto list = [&](const char* key, std::vector<std::string>& out) {
      auto it = doc->find(key);
      if (it == doc->end() || !it->is_array()) broken_catalog(std::string("missing list \"") + key + "\"");
      for (const auto& name : *it) {
        if (!name.is_string()) broken_catalog(std::string("a name in \"") + key + "\" is not a string");
        out.push_back(name.get<std::string>());
      }
    };
    list("attack", c->attack);
    list("defense", c->defense);
    list("utility", c->utility);
    return c;
  }();
  return *parsed;
}

}  // namespace

// The reference points into the catalogue that is never freed, so callers may keep it.
const std::vector<std::string>& upgrade_names(Category category) {
  const auto& c = catalog();
  switch (category) {
    case Category::Attack: return c.attack;
    case Category::Defense: return c.defense;
    case Category::Utility: return c.utility;
  }
  return c.attack;
}

// Gives a key for comparing names despite OCR differences in case, spacing and punctuation:
// "Attack Speed" and "attack-speed" both become "attackspeed". The percent sign is kept, so
// "Damage" and "Damage %" stay apart; bytes outside ASCII are dropped.
std::string normalize_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char ch : name) {
    if (ch >= 'A' && ch <= 'Z') out.push_back(static_cast<char>(ch - 'A' + 'a'));
    else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '%') out.push_back(static_cast<char>(ch));
  }
  return out;
}

// Parses a price such as "$1.25K" into 1250. White space is removed first, even inside the number,
// and the dollar sign is optional. Anything else unexpected, a comma included, gives nullopt
// rather than a partial number.
std::optional<double> amount(std::string_view text) {
  std::string t = util::remove_white_space(text);
  std::string_view s = t;
  if (s.starts_with('$')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double multiplier = 1.0;
  // Case matters only for the letter q: "2q" is 2e15 and "2Q" is 2e18. The other suffixes accept
  // both cases.
  switch (s.back()) {
    case 'K': case 'k': multiplier = 1e3; break;
    case 'M': case 'm': multiplier = 1e6; break;
    case 'B': case 'b': multiplier = 1e9; break;
    case 'T': case 't': multiplier = 1e12; break;
    case 'q': multiplier = 1e15; break;
    case 'Q': multiplier = 1e18; break;
    // A final digit means no suffix and a multiplier of 1. A final point is refused here, so the
    // point removed further down is one that stood before a suffix, as in "5.K", which gives 5000.
    default:
      if (s.back() < '0' || s.back() > '9') return std::nullopt;
  }
  if (s.back() < '0' || s.back() > '9') s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  // Restricting the characters to digits and one point keeps from_chars from accepting forms it
  // would otherwise parse, such as "1e5", "-3" or "inf".
  int points = 0, digits = 0;
  for (char c : s) {
    if (c == '.') ++points;
    else if (c >= '0' && c <= '9') ++digits;
    else return std::nullopt;
  }
  if (points > 1 || digits == 0) return std::nullopt;
  if (s.back() == '.') s.remove_suffix(1);  // "5." is five; the parser stops before the point
  double number = 0.0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), number);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  double value = number * multiplier;
  // Zero is refused along with infinity, so a returned amount is positive and finite.
  if (!std::isfinite(value) || value <= 0.0) return std::nullopt;
  return value;
}

// Identifies a list of cards by their names and order alone, so a changed price or value leaves it
// the same. Normalising removes any "|" from a name, which keeps the separator unambiguous.
std::string Observation::signature() const {
  std::string out;
  for (std::size_t i = 0; i < upgrades.size(); ++i) {
    if (i) out.push_back('|');
    out += normalize_name(upgrades[i].name);
  }
  return out;
}

nlohmann::ordered_json to_json(Category category) { return std::string(word(category)); }

// An unread price or an undecided button state is written as null, so the keys are present in
// every case and a reader can tell "unknown" from zero or false.
nlohmann::ordered_json to_json(const Upgrade& u) {
  nlohmann::ordered_json out;
  out["name"] = u.name;
  out["value"] = u.value;
  out["price"] = u.price ? nlohmann::ordered_json(*u.price) : nlohmann::ordered_json(nullptr);
  out["price_text"] = u.price_text;
  out["maxed"] = u.maxed;
  out["button_enabled"] = u.button_enabled ? nlohmann::ordered_json(*u.button_enabled) : nlohmann::ordered_json(nullptr);
  out["button"] = to_json(u.button);
  return out;
}

// Starting from an explicit object makes an empty set of tabs come out as {} instead of null. Each
// centre becomes a two-element array, x before y.
nlohmann::ordered_json to_json(const Tabs& tabs) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [category, centre] : tabs) out[std::string(word(category))] = {centre.first, centre.second};
  return out;
}

nlohmann::ordered_json to_json(const Observation& o) {
  nlohmann::ordered_json out;
  out["category"] = to_json(o.category);
  out["cash"] = o.cash ? nlohmann::ordered_json(*o.cash) : nlohmann::ordered_json(nullptr);
  out["viewport"] = to_json(o.viewport);
  out["tabs"] = to_json(o.tabs);
  auto upgrades = nlohmann::ordered_json::array();
  for (const auto& u : o.upgrades) upgrades.push_back(to_json(u));
  out["upgrades"] = std::move(upgrades);
  out["complete"] = o.complete;
  return out;
}

}  // namespace workshop

// ---- OCR words and colour tests ----------------------------------------------------------

namespace workshop {

namespace {

// Raised at the start of read_words_mode, so a read that later fails is counted too. It is atomic
// because reads may run on several threads.
std::atomic<std::size_t> g_read_words_calls{0};

std::string cv_error(const cv::Exception& e) { return std::string(util::trim(e.what())); }

// A region of the image; OpenCV refuses one that leaves it (with its own error text).
cv::Mat region(const cv::Mat& image, const cv::Rect& r) { return cv::Mat(image, r); }

// The whole field must be one integer: an empty field, "12.5" or "12 " gives nullopt, and
// parse_words then drops the row.
std::optional<std::int32_t> tsv_int(std::string_view field) {
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return v;
}

// Lowest and highest channel of a pixel. Their difference serves as a measure of colour: near zero
// for greys and white, large for saturated pixels.
std::pair<int, int> min_max(const cv::Vec3b& px) {
  return {std::min({px[0], px[1], px[2]}), std::max({px[0], px[1], px[2]})};
}

// Dark text on white from the pixels whose channels lie together at `floor` or above.
cv::Mat light_lettering(const cv::Mat& bgr, int floor, int spread) {
  // The image starts all white and only matching pixels are set to black, so coloured or dark
  // ground disappears whatever its exact shade.
  cv::Mat out(bgr.rows, bgr.cols, CV_8UC1, cv::Scalar(255));
  for (int r = 0; r < bgr.rows; ++r) {
    const auto* in = bgr.ptr<cv::Vec3b>(r);
    auto* o = out.ptr<std::uint8_t>(r);
    for (int c = 0; c < bgr.cols; ++c) {
      auto [lo, hi] = min_max(in[c]);
      if (lo >= floor && hi - lo <= spread) o[c] = 0;
    }
  }
  return out;
}

// Pixels above the threshold turn black and the rest white, which makes bright lettering on a
// darker ground into dark text on white.
cv::Mat inverted_threshold(const cv::Mat& gray, int threshold) {
  cv::Mat out;
  cv::threshold(gray, out, threshold, 255, cv::THRESH_BINARY_INV);
  return out;
}

bool has_digit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Bounds whole(const cv::Mat& image) { return {0, 0, image.cols, image.rows}; }

}  // namespace

namespace testing {
std::size_t read_words_calls() { return g_read_words_calls.load(); }
}  // namespace testing

// Narrow images are enlarged towards 1600 pixels before OCR, by at most 4 and never shrunk: a
// width of 640 gives 2.5, 300 gives 4, 2000 gives 1. The first test avoids dividing by zero.
double ocr_scale(int width) {
  if (width <= 0) return 4.0;
  return std::clamp(1600.0 / width, 1.0, 4.0);
}

// Turns the recogniser's TSV rows into words. Rows with blank text, or with a box or confidence
// that does not parse, are skipped and do not fail the read.
std::vector<Word> parse_words(std::string_view tsv, double scale) {
  std::vector<Word> words;
  for (const auto& f : screen_controls::tsv_word_rows(tsv)) {
    if (f[11].find('\t') != std::string_view::npos) continue;  // more than twelve fields
    std::string_view text = util::trim_unicode(f[11]);
    if (text.empty()) continue;
    auto left = tsv_int(f[6]), top = tsv_int(f[7]), width = tsv_int(f[8]), height = tsv_int(f[9]);
    auto conf = screen_controls::tsv_number(f[10]);
    if (!left || !top || !width || !height || !conf) continue;
    // The boxes were measured on the enlarged image; dividing by the scale brings them back to the
    // caller's pixels. At a scale of 2.5, a left edge of 300 becomes 120.
    auto back = [&](std::int32_t v) { return detector::match::round_to_pixel(v / scale); };
    words.push_back(Word{std::string(text), *conf, back(*left), back(*top), back(*width), back(*height)});
  }
  return words;
}

// Common path of the OCR calls here. The psm is Tesseract's page segmentation mode: "6" for a
// block of text, "7" for a single line, "11" for sparse text. The boxes returned are relative to
// the image passed in, so a caller that cropped it must add its own offset.
std::expected<std::vector<Word>, std::string> read_words_mode(const cv::Mat& image, std::string_view psm) {
  g_read_words_calls.fetch_add(1);
  const double s = ocr_scale(image.cols);
  cv::Mat large;
  try {
    if (s == 1.0) large = image;
    else cv::resize(image, large, cv::Size(), s, s, cv::INTER_CUBIC);
  } catch (const cv::Exception& e) {
    return std::unexpected(cv_error(e));
  }
  auto tsv = tesseract(large, psm);
  if (!tsv) return std::unexpected("Workshop OCR unavailable: " + tsv.error());
  return parse_words(*tsv, s);
}

// Joins the words whose centres lie inside the area into one text, line by line. The right and
// bottom edges are exclusive. One doubtful word makes the whole result not confident, which is
// what sends read_card_unchecked to a closer read. The 64-bit sums keep odd boxes from
// overflowing.
Line text_in(const std::vector<Word>& words, const Bounds& area) {
  std::vector<const Word*> kept;
  for (const auto& w : words) {
    const std::int64_t cx = std::int64_t{w.left} + w.width / 2, cy = std::int64_t{w.top} + w.height / 2;
    if (cx >= area.x && cx < std::int64_t{area.x} + area.width && cy >= area.y &&
        cy < std::int64_t{area.y} + area.height)
      kept.push_back(&w);
  }
  if (kept.empty()) return {};
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Word* a, const Word* b) { return std::pair(a->top, a->left) < std::pair(b->top, b->left); });
  std::vector<std::vector<const Word*>> lines;
  for (const Word* w : kept) {
    if (!lines.empty()) {
      const Word* first = lines.back().front();
      const std::int64_t distance = std::abs(std::int64_t{w->top} - first->top);
      // A word joins the line when its top is within half the taller height of the line's first
      // word. With heights 30 and 24 the limit is 15: tops 100 and 114 share a line, 100 and 115
      // do not. Comparing with the first word stops a slanted row from drifting on without end.
      if (distance < std::max(w->height, first->height) / 2) {
        lines.back().push_back(w);
        continue;
      }
    }
    lines.push_back({w});
  }
  Line out;
  out.confident = true;
  for (auto& line : lines) {
    // The first sort went by top, so words of one line that differ by a pixel in height may be out
    // of order; this restores reading order.
    std::stable_sort(line.begin(), line.end(), [](const Word* a, const Word* b) { return a->left < b->left; });
    for (const Word* w : line) {
      if (!out.text.empty()) out.text.push_back(' ');
      out.text += w->text;
      // Written as a negated comparison so that a NaN confidence also counts as doubtful.
      if (!(w->confidence >= 75.0)) out.confident = false;
    }
  }
  return out;
}

// Reads only grey to white lettering, with channels of at least 60 and no more than 35 apart, as
// one line. The word boxes are relative to the area, not to the frame.
std::expected<std::vector<Word>, std::string> neutral_words(const cv::Mat& frame, const Bounds& area) {
  cv::Mat lettering;
  try {
    lettering = light_lettering(region(frame, area.rect()), 60, 35);
  } catch (const cv::Exception& e) {
    return std::unexpected(cv_error(e));
  }
  return read_words_mode(lettering, "7");
}

// Counts the saturated pixels of one row: a pixel with channels 200, 90 and 40 counts, a grey of
// 120 does not. The type is checked first because the row is read through a three-byte pixel
// pointer.
std::expected<int, std::string> color_count(const cv::Mat& image, int row) {
  if (image.type() != CV_8UC3) return std::unexpected(std::string("colour count needs a three-channel 8-bit image"));
  if (row < 0 || row >= image.rows) return std::unexpected(fmt::format("row {} is outside the image", row));
  int n = 0;
  const auto* px = image.ptr<cv::Vec3b>(row);
  for (int c = 0; c < image.cols; ++c) {
    auto [lo, hi] = min_max(px[c]);
    n += hi > 100 && hi - lo > 55;
  }
  return n;
}

// Finds runs of rows in which more than seven tenths of the width is coloured; at a width of 1080
// that takes 757 pixels. Both rows of a pair are inclusive, while the end argument is not. A row
// that cannot be counted is treated as uncoloured.
std::vector<std::pair<int, int>> bands(const cv::Mat& frame, int width, int first, int end) {
  std::vector<std::pair<int, int>> out;
  int start = -1;  // first row of the open run, -1: none
  for (int r = first; r < end; ++r) {
    const std::int64_t count = color_count(frame, r).value_or(0);
    const bool coloured = count * 10 > std::int64_t{width} * 7;
    if (coloured && start < 0) start = r;
    if (!coloured && start >= 0) {
      out.emplace_back(start, r - 1);
      start = -1;
    }
  }
  // A run that reaches the last row has no uncoloured row after it to close it, so it is closed
  // here.
  if (start >= 0) out.emplace_back(start, end - 1);
  return out;
}

// Picks the topmost bar that is tall enough. Thin runs are dropped first so they cannot bridge a
// gap, then close neighbours are merged, which rejoins a bar broken by rows short of colour. In a
// 1080 by 2400 frame, runs under 12 rows are dropped, starts less than 80 rows past the previous
// end are merged, and the last row must lie more than 24 below the first.
std::optional<std::pair<int, int>> header_band(const std::vector<std::pair<int, int>>& found, int width, int height) {
  const int min_height = std::max(width / 90, 3);
  std::vector<std::pair<int, int>> merged;
  for (const auto& band : found) {
    if (band.second - band.first + 1 < min_height) continue;
    if (!merged.empty() && band.first - merged.back().second < height / 30) merged.back().second = band.second;
    else merged.push_back(band);
  }
  for (const auto& band : merged)
    if (band.second - band.first > height / 100) return band;
  return std::nullopt;
}

// Tells a lit button from a dimmed one by its lettering: true for white, false for grey, an empty
// optional when the pixels do not decide. An error is kept for a wrong image type or a button
// outside the frame.
std::expected<std::optional<bool>, std::string> purchase_button_enabled(const cv::Mat& frame, const Bounds& button) {
  // The inset keeps the button's outline out of the counts, since light outline pixels would look
  // like lettering.
  const int dy = std::max(button.height / 6, 2), dx = std::max(button.width / 12, 2);
  const cv::Rect inner(button.x + dx, button.y + dy, button.width - 2 * dx, button.height - 2 * dy);
  if (inner.width <= 0 || inner.height <= 0) return std::optional<bool>();
  if (frame.type() != CV_8UC3) return std::unexpected(std::string("button test needs a three-channel 8-bit frame"));
  cv::Mat area;
  try {
    area = region(frame, inner);
  } catch (const cv::Exception& e) {
    return std::unexpected(cv_error(e));
  }
  std::int64_t blue = 0, white = 0, grey = 0;
  for (int r = 0; r < area.rows; ++r) {
    const auto* px = area.ptr<cv::Vec3b>(r);
    for (int c = 0; c < area.cols; ++c) {
      const int b = px[c][0], g = px[c][1], rd = px[c][2];
      auto [lo, hi] = min_max(px[c]);
      // Integer form of "blue above 1.3 times green and above 1.6 times red", with a floor on
      // green.
      blue += 10 * b > 13 * g && 10 * b > 16 * rd && g >= 26;
      white += lo >= 210 && hi - lo < 36;
      grey += lo >= 80 && lo < 190 && hi - lo < 31;
    }
  }
  const std::int64_t n = std::int64_t{inner.width} * inner.height;
  // The order matters. Of 10000 pixels, 5500 must be blue before lettering is considered; then 80
  // white ones mean enabled, 10 to 79 leave it open, and only below 10 can 80 grey ones mean
  // disabled. Testing grey earlier would let the soft edges of white letters pass for dimmed text.
  if (blue * 100 < 55 * n) return std::optional<bool>();
  if (white * 1000 >= 8 * n) return std::optional<bool>(true);
  if (white * 1000 >= n) return std::optional<bool>();
  if (grey * 1000 >= 8 * n) return std::optional<bool>(false);
  return std::optional<bool>();
}

// Reads the number that stands directly to the right of a currency icon. An icon that is missing
// or not found, or a doubtful number, gives an empty optional; only OpenCV and OCR failures are
// errors.
std::expected<std::optional<double>, std::string> cash_number(const cv::Mat& gray, const cv::Mat& icon,
                                                              double scale_hint, int threshold) {
  if (icon.empty()) return std::optional<double>();
  auto m = detector::GemDetector::match_at_scales_detailed(
      gray, icon, detector::GemDetector::template_scales(scale_hint, std::nullopt), 0.82);
  if (!m) return std::optional<double>();
  // The match position is the icon's centre, so half sizes, rounded up, lead to its edges. An icon
  // 40 wide centred at x = 100 gives a half width of 20: the crop starts at 121 and is at most 400
  // wide.
  const std::int64_t hw = (std::int64_t{m->width} + 1) / 2, hh = (std::int64_t{m->height} + 1) / 2;
  const std::int64_t x0 = std::clamp<std::int64_t>(m->x + hw + 1, 0, std::max(gray.cols - 1, 0));
  const std::int64_t y0 = std::max<std::int64_t>(m->y - hh, 0), y1 = std::min<std::int64_t>(m->y + hh + 2, gray.rows);
  if (y1 <= y0 || gray.cols - x0 <= 4) return std::optional<double>();
  const std::int64_t width = std::min<std::int64_t>(gray.cols - x0, 20 * hw);
  cv::Mat digits;
  try {
    digits = inverted_threshold(region(gray, cv::Rect(static_cast<int>(x0), static_cast<int>(y0),
                                                      static_cast<int>(width), static_cast<int>(y1 - y0))),
                                threshold);
  } catch (const cv::Exception& e) {
    return std::unexpected(cv_error(e));
  }
  auto words = read_words_mode(digits, "7");
  if (!words) return std::unexpected(words.error());
  const Word* first = nullptr;
  for (const auto& w : *words)
    if (!first || w.left < first->left) first = &w;
  // Only the leftmost word is considered, and it must begin within three half widths of the crop's
  // start, so a number further along the row is not taken for this icon's.
  if (!first || first->left >= 3 * hw || !(first->confidence >= 85.0)) return std::optional<double>();
  return amount(first->text);
}

}  // namespace workshop

// ---- upgrade cards -----------------------------------------------------------------------

namespace workshop {

namespace {

struct CardAreas {
  cv::Rect name, button, price, price_icon, value;
};

// Splits a card into name on the left, value at the upper right and button at the lower right, in
// frame pixels. For a 500 by 200 card at the origin with p = 6, the name is 238 by 188 at (6, 6),
// the value 232 by 64 at (256, 56) and the button 244 by 74 at (250, 120). The price areas lie
// inside the button; price_icon is the wider one.
CardAreas card_areas(const cv::Rect& c, int p) {
  CardAreas a;
  a.name = {c.x + p, c.y + p, c.width / 2 - 2 * p, c.height - 2 * p};
  a.button = {c.x + c.width / 2, c.y + (3 * c.height) / 5, c.width / 2 - p, (2 * c.height) / 5 - p};
  a.price = {a.button.x + 2 * p, a.button.y + p, a.button.width - 4 * p, a.button.height - 2 * p};
  a.price_icon = {a.button.x + p, a.button.y + p, a.button.width - 2 * p, a.button.height - 2 * p};
  a.value = {c.x + c.width / 2 + p, c.y + (7 * c.height) / 25, c.width / 2 - 3 * p,
             (3 * c.height) / 5 - (7 * c.height) / 25};
  return a;
}

std::expected<Line, std::string> read_line(const cv::Mat& image, std::string_view psm) {
  auto words = read_words_mode(image, psm);
  if (!words) return std::unexpected(words.error());
  return text_in(*words, whole(image));
}

// The words are relative to the crop, so the area they are gathered from starts at zero, not at
// the crop's place in the frame.
std::expected<Line, std::string> neutral_line(const cv::Mat& frame, const cv::Rect& area) {
  auto words = neutral_words(frame, Bounds::from(area));
  if (!words) return std::unexpected(words.error());
  return text_in(*words, {0, 0, area.width, area.height});
}

// A light grey "Max" on a button that is not lit, read at falling brightness floors.
std::expected<bool, std::string> faint_max(const cv::Mat& frame, const cv::Rect& button, int p) {
  // The strictest floor goes first because it lets in the least background; a lower one is tried
  // only when the word was not read with confidence.
  for (int floor : {80, 70, 60}) {
    // The canvas has the button's full size and stays white outside the inner part, so the outline
    // is left out while the text keeps a margin.
    cv::Mat image(button.height, button.width, CV_8UC1, cv::Scalar(255));
    const cv::Rect inner(2 * p, p, button.width - 4 * p, button.height - 2 * p);
    if (inner.width > 0 && inner.height > 0) {
      const cv::Mat source = region(frame, inner + button.tl());
      light_lettering(source, floor, 35).copyTo(image(inner));
    }
    auto line = read_line(image, "7");
    if (!line) return std::unexpected(line.error());
    if (line->confident && normalize_name(line->text) == "max") return true;
  }
  return false;
}

// Takes each field from the panel-wide words first and runs OCR on a crop only when those are
// doubtful. An empty optional means the name could not be read; OpenCV exceptions pass through to
// read_card.
std::expected<std::optional<Upgrade>, std::string> read_card_unchecked(const cv::Mat& frame, const cv::Mat& gray,
                                                                       const std::vector<Word>& words,
                                                                       const cv::Rect& card, int p, double hint,
                                                                       const CardTemplates& templates) {
  const CardAreas a = card_areas(card, p);
  // Every area is refused here, before anything is read, when it leaves the frame.
  for (const cv::Rect& r : {a.name, a.button, a.price, a.price_icon, a.value}) (void)region(frame, r);

  Upgrade u;
  Line name = text_in(words, Bounds::from(a.name));
  if (!name.confident) {
    // Block mode is used because a name may wrap onto a second line, which single-line mode would
    // not handle.
    auto again = read_line(inverted_threshold(region(gray, a.name), 130), "6");
    if (!again) return std::unexpected(again.error());
    name = *again;
  }
  // A digit is taken as a sign of misread text, and a card without a reliable name is given up as
  // a whole.
  if (!name.confident || has_digit(name.text)) return std::optional<Upgrade>();
  u.name = name.text;

  auto enabled = purchase_button_enabled(frame, Bounds::from(a.button));
  if (!enabled) return std::unexpected(enabled.error());

  Line price = text_in(words, Bounds::from(a.button));
  // The first reading stands only if it is confident and looks like a price: it contains "max", or
  // starts with a dollar sign and parses. Otherwise the button is read again.
  const bool first_ok = price.confident && (util::to_lower_ascii(price.text).find("max") != std::string::npos ||
                                            (price.text.starts_with('$') && amount(price.text)));
  if (!first_ok) {
    const cv::Mat binarised = inverted_threshold(region(gray, a.price), 130);
    // Dimmed grey lettering can lie below the threshold of 130 and vanish, so a button known to be
    // disabled is read through the neutral filter. An undecided button takes the thresholded path,
    // like an enabled one.
    auto again = *enabled == std::optional<bool>(false) ? neutral_line(frame, a.button) : read_line(binarised, "7");
    if (!again) return std::unexpected(again.error());
    price = *again;
  }

  // Three tests for a maxed upgrade: the text just read, then the picture template, then the
  // faint-text search with up to three more OCR calls. That last one is skipped when the button is
  // enabled or a price was parsed.
  bool maxed = price.confident && normalize_name(price.text) == "max";
  if (!maxed && !templates.max.empty())
    maxed = detector::GemDetector::match_single_scaled_sized(region(gray, a.button), templates.max, 0.9, hint)
                .has_value();
  if (!maxed && *enabled != std::optional<bool>(true) && !amount(price.text)) {
    auto faint = faint_max(frame, a.button, p);
    if (!faint) return std::unexpected(faint.error());
    maxed = *faint;
  }

  u.button = Bounds::from(a.button);
  if (maxed) {
    u.price_text = "Max";
    u.maxed = true;
    // A maxed upgrade cannot be bought, so this overrides whatever the button's colours suggested.
    u.button_enabled = false;
  } else {
    u.price_text = price.text;
    u.button_enabled = *enabled;
    if (price.confident && price.text.starts_with('$')) {
      u.price = amount(price.text);
    } else {
      // Without a confident dollar sign the number is sought beside the currency icon. The lower
      // threshold for a disabled button keeps its grey digits.
      auto icon = cash_number(region(gray, a.price_icon), templates.currency, hint,
                              *enabled == std::optional<bool>(false) ? 60 : 130);
      if (!icon) return std::unexpected(icon.error());
      u.price = *icon;
    }
  }

  Line value = text_in(words, Bounds::from(a.value));
  // A maxed card is not worth another OCR call for its value. A value that stays doubtful is left
  // unset and does not cost the card.
  if (!value.confident && !maxed) {
    auto again = neutral_line(frame, a.value);
    if (!again) return std::unexpected(again.error());
    value = *again;
  }
  if (value.confident) u.value = value.text;
  return std::optional<Upgrade>(std::move(u));
}

}  // namespace

// Converts OpenCV exceptions from the card read into an error, so a card whose areas leave the
// frame is reported and not thrown.
std::expected<std::optional<Upgrade>, std::string> read_card(const cv::Mat& frame, const cv::Mat& gray,
                                                             const std::vector<Word>& words, const cv::Rect& card,
                                                             int pad, double scale_hint,
                                                             const CardTemplates& templates) {
  try {
    return read_card_unchecked(frame, gray, words, card, pad, scale_hint, templates);
  } catch (const cv::Exception& e) {
    return std::unexpected(cv_error(e));
  }
}

}  // namespace workshop

// ---- the panel reader --------------------------------------------------------------------

namespace workshop {

namespace {

cv::Mat read_template(const std::string& name) {
  return detector::match::read_image(resources::resolve_path("templates/" + name), util::png::Mode::grey);
}

struct TabMatch {
  std::int32_t x = 0, y = 0;  // centre, frame pixels
  std::int32_t height = 0;    // the matched part: three quarters of the icon
};

// The middle of the category's tab icon searched in the frame's lower half.
std::optional<TabMatch> find_tab(const cv::Mat& gray, Category category, double hint) {
  const cv::Mat icon = read_template(std::string(word(category)) + "_ws.png");
  if (icon.empty()) return std::nullopt;
  // Half the width and three quarters of the height are cut out symmetrically, so the centre of
  // the match is also the centre of the whole icon.
  const cv::Mat middle = region(icon, cv::Rect(icon.cols / 4, icon.rows / 8, icon.cols / 2, icon.rows * 3 / 4));
  const int mid = gray.rows / 2;
  const cv::Mat lower = gray.rowRange(mid, gray.rows);
  auto m = detector::GemDetector::match_at_scales_detailed(
      lower, middle, detector::GemDetector::template_scales(hint, std::nullopt), 0.82);
  if (!m) return std::nullopt;
  // The search ran on the lower half only, so its y needs the half's first row added to become a
  // frame position.
  return TabMatch{m->x, m->y + mid, m->height};
}

// All three tabs must be present: at() throws std::out_of_range for a missing one, which the
// cv::Exception handlers here do not catch. Both callers check that first.
bool left_to_right(const Tabs& tabs) {
  return tabs.at(Category::Attack).first < tabs.at(Category::Defense).first &&
         tabs.at(Category::Defense).first < tabs.at(Category::Utility).first;
}

// Finds card outlines in the bright-pixel mask and returns them in frame coordinates, which is
// what the offset is for. Closing first seals small gaps in an outline. In a 1080 by 2400 frame a
// card must be 271 to 809 wide and 81 to 479 high, and its contour must fill more than 85 percent
// of its box.
std::vector<cv::Rect> find_cards(const cv::Mat& scroll, int offset, int W, int H, int k) {
  cv::Mat closed;
  cv::morphologyEx(scroll, closed, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(k, k)));
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(closed, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE, cv::Point(0, offset));
  std::vector<cv::Rect> candidates;
  for (const auto& c : contours) {
    const cv::Rect r = cv::boundingRect(c);
    if (r.width > W / 4 && r.width < (3 * W) / 4 && r.height > H / 30 && r.height < H / 5 &&
        cv::contourArea(c) > 0.85 * r.width * r.height)
      candidates.push_back(r);
  }
  // One outline can yield both an outer and an inner contour. With the largest first, the outer
  // one is kept and the near-identical inner one is dropped below.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const cv::Rect& a, const cv::Rect& b) { return a.area() > b.area(); });
  std::vector<cv::Rect> kept;
  for (const auto& r : candidates) {
    const bool near = std::any_of(kept.begin(), kept.end(), [&](const cv::Rect& k2) {
      return std::abs(r.x - k2.x) < W / 30 && std::abs(r.y - k2.y) < H / 30;
    });
    if (!near) kept.push_back(r);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const cv::Rect& a, const cv::Rect& b) { return std::pair(a.y, a.x) < std::pair(b.y, b.x); });
  return kept;
}

// Blanks a band 2p wide round each card's edge, so the outlines read as no text.
void erase_outlines(cv::Mat& binary, const std::vector<cv::Rect>& cards, int p) {
  const cv::Rect image(0, 0, binary.cols, binary.rows);
  for (const auto& c : cards) {
    const cv::Rect outer = cv::Rect(c.x - p, c.y - p, c.width + 2 * p, c.height + 2 * p) & image;
    const cv::Rect inner = cv::Rect(c.x + p, c.y + p, c.width - 2 * p, c.height - 2 * p) & image;
    cv::Mat keep;
    // The clone is essential: a plain sub-matrix shares its pixels with the image and would be
    // wiped by the setTo that follows.
    if (inner.area() > 0) keep = binary(inner).clone();
    binary(outer).setTo(0);
    if (inner.area() > 0) keep.copyTo(binary(inner));
  }
}

// The returned pointer refers into the vector, so it holds only while the vector is left
// unchanged. Word tops must already be in frame rows, as header_bottom is.
const Word* header_word(const std::vector<Word>& words, int header_bottom) {
  for (const auto& w : words)
    if (w.top <= header_bottom && w.confidence >= 80.0 && normalize_name(w.text) == "upgrades") return &w;
  return nullptr;
}

// Looks for the category name on the title's line and to its left, as in "ATTACK UPGRADES". Words
// elsewhere in the panel that happen to match are passed over.
std::optional<Category> category_word(const std::vector<Word>& words, const Word& header) {
  for (const auto& w : words) {
    if (std::abs(std::int64_t{w.top} - header.top) >= header.height || w.left >= header.left || w.confidence < 80.0)
      continue;
    const std::string n = normalize_name(w.text);
    for (Category c : CATEGORIES)
      if (n == word(c)) return c;
  }
  return std::nullopt;
}

// Accepts "$1.2M" as one word at a confidence of 80. A lone dollar sign needs only 30, since the
// number is then taken from the nearest word to its right on the same line, which must itself
// reach 80.
std::optional<double> cash_from_words(const std::vector<Word>& words) {
  for (const auto& w : words) {
    if (w.confidence < 30.0 || !w.text.starts_with('$')) continue;
    if (w.text.size() > 1) {
      if (w.confidence < 80.0) continue;
      if (auto v = amount(w.text)) return v;
      continue;
    }
    const Word* next = nullptr;
    for (const auto& o : words)
      if (o.left > w.left && std::abs(std::int64_t{o.top} - w.top) < w.height && o.confidence >= 80.0 &&
          (!next || o.left < next->left))
        next = &o;
    if (next)
      if (auto v = amount(next->text)) return v;
  }
  return std::nullopt;
}

// Returns the observation together with the header's first row, which Reader needs to know where
// the panel begins. The steps build on each other: the tabs bound the header search, and header
// and tabs bound the card search.
std::expected<std::pair<std::int32_t, Observation>, std::string> observe_unchecked(const cv::Mat& frame) {
  cv::Mat gray;
  cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
  const int W = frame.cols, H = frame.rows;
  if (W < 200 || H < 300) return std::unexpected(std::string("Screen is too small to read upgrade cards reliably"));
  const double hint = W / 1080.0;
  const int mid = H / 2;
  int panel_top = H;

  Observation o;
  for (Category c : CATEGORIES) {
    auto tab = find_tab(gray, c, hint);
    if (!tab) continue;
    o.tabs[c] = {tab->x, tab->y};
    // The match covers three quarters of the icon, so dividing by 0.75 restores the full height;
    // 0.55 of that reaches slightly above the icon's top. A match 60 high means an icon of 80 and
    // a limit 44 rows above the centre.
    const int icon_top = tab->y - static_cast<int>(std::floor(0.55 * tab->height / 0.75));
    panel_top = std::min(panel_top, icon_top);
  }
  if (o.tabs.size() < 3) return std::unexpected(std::string("Workshop tabs are not confidently visible"));
  if (!left_to_right(o.tabs)) return std::unexpected(std::string("Ambiguous workshop tab icons"));

  cv::Mat binary;
  cv::threshold(gray, binary, 200, 255, cv::THRESH_BINARY);
  auto header = header_band(bands(frame, W, mid, panel_top), W, H);
  if (!header) return std::unexpected(std::string("Upgrade header bar is not visible"));
  const int header_top = header->first, header_bottom = header->second;

  const int p = std::max(W / 180, 2);
  // Setting the lowest bit makes the closing kernel odd, so it has a centre pixel: a width of 1080
  // gives 6, then 7.
  const int k = std::max(W / 180, 3) | 1;
  std::vector<cv::Rect> cards;
  // With no rows between header and tabs the range would be invalid and rowRange would throw; the
  // list then stays empty.
  if (panel_top > header_bottom + 1)
    cards = find_cards(binary.rowRange(header_bottom + 1, panel_top), header_bottom + 1, W, H, k);
  // The outlines can go only after find_cards has used them, and must go before OCR, which could
  // read them as characters. The inversion after it turns the bright lettering into black on
  // white.
  erase_outlines(binary, cards, p);
  cv::bitwise_not(binary, binary);

  const int words_end = std::max(panel_top, header_top);
  auto words = read_words_mode(binary.rowRange(header_top, words_end), "11");
  if (!words) return std::unexpected(words.error());
  // The strip began at the header, so its rows are shifted to frame rows to be comparable with the
  // card rectangles. The strip spans the full width, so the left edges need no shift.
  for (auto& w : *words) w.top += header_top;
  const Word* title = header_word(*words, header_bottom);
  if (!title) return std::unexpected(std::string("Upgrade header is unreadable"));
  auto category = category_word(*words, *title);
  if (!category) return std::unexpected(std::string("Upgrade category is unreadable"));
  o.category = *category;
  if (panel_top - (header_bottom + 1) < H / 15) return std::unexpected(std::string("Upgrade scroll area is too short"));

  auto corner = read_words_mode(binary(cv::Rect(0, 0, W / 2, H / 6)), "11");
  if (!corner) return std::unexpected(corner.error());
  o.cash = cash_from_words(*corner);
  o.viewport = {p, header_bottom + 1, W - 2 * p, panel_top - header_bottom - 1};
  // A panel without cards is still a valid result; it returns before the icon search for cash and
  // before complete is set.
  if (cards.empty()) return std::pair{header_top, std::move(o)};

  const cv::Mat cash_icon = read_template("cash_currency.png");
  CardTemplates templates{read_template("upgrade_currency.png"), {}};
  // Second attempt at the cash, over a taller corner of the grey image, by finding the currency
  // icon instead of relying on a recognised dollar sign.
  if (!o.cash) {
    auto cash = cash_number(gray(cv::Rect(0, 0, W / 2, H / 3)), cash_icon, hint, 130);
    if (!cash) return std::unexpected(cash.error());
    o.cash = *cash;
  }
  templates.max = read_template("upgrade_max.png");

  o.complete = true;
  for (const auto& card : cards) {
    // A card reaching outside the scroll area is cut off and passed over without affecting
    // complete, which therefore says that every fully visible card found was read.
    if (card.y < header_bottom + 1 || card.y + card.height > panel_top) continue;
    auto read = read_card(frame, gray, *words, card, p, hint, templates);
    if (!read) return std::unexpected(read.error());
    if (*read) o.upgrades.push_back(std::move(**read));
    else o.complete = false;
  }
  return std::pair{header_top, std::move(o)};
}

}  // namespace

std::expected<std::pair<std::int32_t, Observation>, std::string> observe_panel(const cv::Mat& frame) {
  try {
    return observe_unchecked(frame);
  } catch (const cv::Exception& e) {
    return std::unexpected(cv_error(e));
  }
}

// Gives the tab centres when the panel is closed: all three icons are there, in order, and no
// header-like bar lies above them. An open panel, a missing tab and an OpenCV failure all give
// nullopt.
std::optional<Tabs> closed_tabs(const cv::Mat& frame) {
  try {
    cv::Mat gray;
    cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
    const int W = frame.cols, H = frame.rows, mid = H / 2;
    Tabs tabs;
    for (Category c : CATEGORIES) {
      auto tab = find_tab(gray, c, W / 1080.0);
      if (!tab) return std::nullopt;
      tabs[c] = {tab->x, tab->y};
    }
    if (!left_to_right(tabs)) return std::nullopt;
    // The smallest y, so the tab centre highest on the screen. The scan stops H / 40 above it to
    // stay clear of the icons' own colours.
    int lowest = H;
    for (const auto& [c, centre] : tabs) lowest = std::min(lowest, centre.second);
    const int limit = std::max(mid, lowest - H / 40);
    // Twenty rows at a width of 1080, scaled and rounded up: a width of 720 gives 14.
    const int needed = (20 * W + 1079) / 1080;
    int run = 0;
    for (int r = mid; r < limit; ++r) {
      auto count = color_count(frame, r);
      if (!count) return std::nullopt;
      // Only an unbroken run counts; a row below seven tenths coloured sets it back to zero.
      run = std::int64_t{*count} * 10 > std::int64_t{W} * 7 ? run + 1 : 0;
      if (run >= needed) return std::nullopt;
    }
    return tabs;
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

// Clearing before the new read means a failure leaves nothing behind that a later frame could
// match.
std::expected<Observation, std::string> Reader::observe(const cv::Mat& frame) {
  if (auto hit = revalidate(frame)) return std::move(*hit);
  clear();
  auto read = observe_panel(frame);
  if (!read) return std::unexpected(read.error());
  try {
    // A deep copy, because the caller may reuse the frame's buffer. If it cannot be made, the
    // reading is still returned and merely not kept.
    panel_ = frame.rowRange(read->first, frame.rows).clone();
  } catch (const cv::Exception&) {
    return std::move(read->second);
  }
  width_ = frame.cols;
  height_ = frame.rows;
  header_top_ = read->first;
  last_ = read->second;
  return std::move(read->second);
}

// Compares the rows from the header down byte for byte, after checking that size and type agree.
// Rows above the header are not compared, so the cash in a reused observation is the one read with
// the stored panel.
std::optional<Observation> Reader::revalidate(const cv::Mat& frame) const {
  if (!last_) return std::nullopt;
  if (frame.cols != width_ || frame.rows != height_ || frame.type() != panel_.type()) return std::nullopt;
  if (header_top_ < 0 || header_top_ > frame.rows || panel_.rows != frame.rows - header_top_) return std::nullopt;
  const std::size_t row_bytes = static_cast<std::size_t>(frame.cols) * frame.elemSize();
  // Row by row, because a matrix may have padding between its rows and the two may be laid out
  // differently.
  for (int r = 0; r < panel_.rows; ++r)
    if (std::memcmp(frame.ptr(header_top_ + r), panel_.ptr(r), row_bytes) != 0) return std::nullopt;
  return last_;
}

// Resetting last_ is what disables reuse, as revalidate tests it first; releasing the panel frees
// this reference to its pixels.
void Reader::clear() {
  width_ = height_ = 0;
  panel_.release();
  header_top_ = 0;
  last_.reset();
}

}  // namespace workshop
