#pragma once
// The workshop screen, and the one place where the program turns a picture into text.
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// ---- OCR entry and its per-thread result cache -----------------------------------------

// Recent OCR results of one thread, keyed by (mode text, PNG bytes), least recently used
// first; at most 32 entries and 8 MiB (the sum of the three lengths of every entry).
class OcrCache {
 public:
  static constexpr std::size_t MAX_ENTRIES = 32;
  static constexpr std::size_t MAX_BYTES = 8'388'608;

  // A hit becomes the most recently used entry.
  std::optional<std::string> get(std::string_view psm, std::string_view png);
  // A result larger than the whole cache is not stored.
  void insert(std::string_view psm, std::string_view png, std::string_view text);

  std::size_t size() const { return entries_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    std::string psm;
    std::string png;
    std::string text;
    std::size_t size() const { return psm.size() + png.size() + text.size(); }
  };
  std::deque<Entry> entries_;
  std::size_t bytes_ = 0;
};

// The calling thread's cache.
OcrCache& ocr_cache();

// Tesseract's TSV for the image (any 8-bit matrix the PNG encoder takes) read with the
// page-segmentation mode `psm` ("7", "11"...): from this thread's cache, else the OCR
// helper, else the tesseract command line. A failure is a one-line error text.
std::expected<std::string, std::string> tesseract(const cv::Mat& image, std::string_view psm);

}  // namespace workshop
