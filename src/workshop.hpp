#pragma once
// The workshop screen: its catalogue, the OCR words and colour tests of its cards, and the
// panel reader. The OCR entry that every reader calls (workshop::tesseract) is in ocr_helper.hpp.
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ocr_helper.hpp"

namespace workshop {

// A rectangle in frame pixels; (x, y) is the top-left corner.
struct Bounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;

  static Bounds from(const cv::Rect& r) { return {r.x, r.y, r.width, r.height}; }
  cv::Rect rect() const { return {x, y, width, height}; }
  bool operator==(const Bounds&) const = default;
};
// {"x", "y", "width", "height"} in this order.
nlohmann::ordered_json to_json(const Bounds& bounds);

// ---- catalogue and the records of one panel reading ------------------------------------

// The workshop tabs; the order is the sort order wherever categories key a map.
enum class Category { Attack, Defense, Utility };
inline constexpr Category CATEGORIES[] = {Category::Attack, Category::Defense, Category::Utility};

// "attack", "defense", "utility".
std::string_view word(Category category);
// The built-in catalogue's text, as the front end serves it.
std::string_view catalog_text();
// The category's names from the built-in catalogue, in catalogue order (the order is each
// name's rank). Parsed once, on first use; a broken catalogue stops the program.
const std::vector<std::string>& upgrade_names(Category category);

// The comparison form of an upgrade name: only ASCII letters, digits and "%", lower-cased
// ("Cash / Wave" → "cashwave").
std::string normalize_name(std::string_view name);

// The game's abbreviated amounts ("$1.5K" → 1500, "$12.7q" → 1.27e16); none unless the
// text is one such amount above zero.
std::optional<double> amount(std::string_view text);

// One upgrade card as read.
struct Upgrade {
  std::string name;   // never empty, never holds an ASCII digit
  std::string value;  // empty when not read with confidence
  std::optional<double> price;
  std::string price_text;  // "Max" when maxed
  bool maxed = false;
  std::optional<bool> button_enabled;  // none: the colours were inconclusive
  Bounds button;                       // the purchase button, frame pixels
  bool operator==(const Upgrade&) const = default;
};

// Tab icon centres (x, y) in frame pixels.
using Tabs = std::map<Category, std::pair<std::int32_t, std::int32_t>>;

// One reading of the workshop panel.
struct Observation {
  Category category = Category::Attack;
  std::optional<double> cash;
  Bounds viewport;  // the scroll area of the card list
  Tabs tabs;
  std::vector<Upgrade> upgrades;  // top to bottom, ties left to right
  bool complete = false;
  bool operator==(const Observation&) const = default;

  // The normalised names of the cards in list order joined with "|": equal signatures mean
  // the same cards are in view.
  std::string signature() const;
};

// Keys in declaration order; a category as its word, "tabs" in category order.
nlohmann::ordered_json to_json(Category category);
nlohmann::ordered_json to_json(const Upgrade& upgrade);
nlohmann::ordered_json to_json(const Tabs& tabs);
nlohmann::ordered_json to_json(const Observation& observation);

// ---- OCR words and colour tests --------------------------------------------------------

// One OCR word, its box in pixels of the image that was read.
struct Word {
  std::string text;  // never empty, trimmed
  double confidence = 0.0;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const Word&) const = default;
};

// The enlargement before OCR: 1600 / width, kept within 1 to 4 (small crops grow, nothing shrinks).
double ocr_scale(int width);
// The word rows of Tesseract's TSV with their boxes divided by `scale`.
std::vector<Word> parse_words(std::string_view tsv, double scale);
// The words of the image read with the page-segmentation mode; an OCR failure reads
// "Workshop OCR unavailable: " and the OCR entry's error.
std::expected<std::vector<Word>, std::string> read_words_mode(const cv::Mat& image, std::string_view psm);

// The words whose box centre lies in the rectangle, line after line, joined by spaces; the
// flag: at least one word and every one of confidence 75 or more.
struct Line {
  std::string text;
  bool confident = false;
};
Line text_in(const std::vector<Word>& words, const Bounds& area);

// The light grey or white lettering of the frame's rectangle, read as dark on white (mode
// "7"); boxes relative to the rectangle.
std::expected<std::vector<Word>, std::string> neutral_words(const cv::Mat& frame, const Bounds& area);

// Colourful pixels (largest channel above 100, largest minus smallest above 55) in one row
// of a three-channel image.
std::expected<int, std::string> color_count(const cv::Mat& image, int row);
// Runs of rows in [first, end) whose colourful count exceeds 0.7 × width, as (first, last)
// inclusive, top to bottom.
std::vector<std::pair<int, int>> bands(const cv::Mat& frame, int width, int first, int end);
// The header bar among the bands of a W × H frame: bands at least max(W / 90, 3) rows tall,
// those closer than H / 30 to the previous one merged into it, the first merged band taller
// than H / 100.
std::optional<std::pair<int, int>> header_band(const std::vector<std::pair<int, int>>& found, int width, int height);

// Whether a purchase button looks enabled (blue with white lettering: true), disabled (blue
// with grey lettering: false), or neither (none). A rectangle leaving the frame is an error.
std::expected<std::optional<bool>, std::string> purchase_button_enabled(const cv::Mat& frame, const Bounds& button);

// The amount printed right of a currency icon in a grey image, or none. `scale_hint` is the
// frame width / 1080; light digits are taken at `threshold`.
std::expected<std::optional<double>, std::string> cash_number(const cv::Mat& gray, const cv::Mat& icon,
                                                              double scale_hint, int threshold);

// ---- upgrade cards and the panel reader --------------------------------------------------

// The card templates: the price's currency icon and the "Max" label (grey; empty: absent).
struct CardTemplates {
  cv::Mat currency;
  cv::Mat max;
};

// One card of the panel: an Upgrade, none when its name is unreadable, or an OpenCV or OCR
// error that ends the panel reading. `words` are the panel words in frame pixels.
std::expected<std::optional<Upgrade>, std::string> read_card(const cv::Mat& frame, const cv::Mat& gray,
                                                             const std::vector<Word>& words, const cv::Rect& card,
                                                             int pad, double scale_hint,
                                                             const CardTemplates& templates);

// Reads the open workshop panel of a BGR frame: the header's top row and the reading.
std::expected<std::pair<std::int32_t, Observation>, std::string> observe_panel(const cv::Mat& frame);

// The tab icons of a closed panel, none when a tab is missing or a panel is open.
std::optional<Tabs> closed_tabs(const cv::Mat& frame);

// The last full reading, served again while the panel's pixels (from the header's top row
// down) stay the same. A copyable value; not shared between threads without a lock.
class Reader {
 public:
  std::expected<Observation, std::string> observe(const cv::Mat& frame);
  // The cached reading when the frame's panel rows equal the cached ones byte for byte.
  std::optional<Observation> revalidate(const cv::Mat& frame) const;
  void clear();

 private:
  int width_ = 0;
  int height_ = 0;
  cv::Mat panel_;  // the frame's rows from the header top down, contiguous
  std::int32_t header_top_ = 0;
  std::optional<Observation> last_;
};

namespace testing {
// Calls of read_words_mode in this process.
std::size_t read_words_calls();
}  // namespace testing

}  // namespace workshop
