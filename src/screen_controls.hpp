#pragma once
// The screen-controls kit of the screen readers: templates cut from a reference screen and
// found at whatever size the device draws them (with a per-template scale cache and a
// process-wide list of learned scales), red and blue badges, notification dots, a layout
// fingerprint, and the words of a rectangle read through OCR.
//
// Rectangles are (x, y, width, height) with the top-left corner, in pixels of the image
// given. No operation logs or throws: an OpenCV error is no match, false or no result.
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detector/scales.hpp"
#include "util/sync.hpp"

namespace screen_controls {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr double RETURN_AT_ONCE = 0.97;
inline constexpr double LEARN_THRESHOLD = 0.94;
inline constexpr double LIT_AT_THRESHOLD = 0.85;
inline constexpr auto FULL_SEARCH_SPACING = std::chrono::seconds(5);
inline constexpr std::size_t SHARED_ENTRIES = 8;
inline constexpr double NORMALISED_WIDTH = 1080.0;
inline constexpr std::size_t MAX_ALL = 24;

struct Target {
  cv::Rect bounds;
  double confidence = 0.0;
  bool operator==(const Target&) const = default;
};
// {"bounds": {"x", "y", "width", "height"}, "confidence"} in this order.
nlohmann::ordered_json to_json(const Target& target);

// The size of the screen a template was cut from; values below 1 count as 1.
struct ReferenceSize {
  double width = 1080.0;
  std::optional<double> height;
};

struct ScaleState {
  std::optional<double> scale;  // relative to the template's own size
  Instant searched_at{};        // last full search (or first learning) on this frame size
  std::pair<std::int32_t, std::int32_t> screen{0, 0};
  bool operator==(const ScaleState&) const = default;
};

// When a reading whose scale-cached searches changed no cache answers as a fresh one would on
// the same pixels: while no cache has changed since, the shared scales are the same, and
// before the first full search among the caches it searched falls due.
struct Settled {
  std::uint64_t changes = 0;
  std::vector<std::pair<std::pair<std::int32_t, std::int32_t>, double>> shared;
  Instant due = Instant::max();
  bool holds() const;
};

// Watches the scale-cached searches this thread makes while it lives (one reading's).
class SearchWatch {
 public:
  SearchWatch();
  ~SearchWatch();
  SearchWatch(const SearchWatch&) = delete;
  SearchWatch& operator=(const SearchWatch&) = delete;
  // None when a cache (this reading's or another thread's) or the shared scales changed while
  // it watched.
  std::optional<Settled> settled() const;

  // Noted by each search: whether it changed its cache, and when its cache's next full
  // search falls due where its answer waited on that.
  void searched(bool changed, std::optional<Instant> due);

 private:
  SearchWatch* outer_;
  Settled start_;
  bool changed_ = false;
};

// Learns, per frame size, the scale at which one template matches. The lock covers the
// matching, so one template is never searched twice at once.
class ScaleCache {
 public:
  ScaleCache() = default;
  ScaleCache(const ScaleCache& other);
  ScaleCache& operator=(const ScaleCache& other);

  std::optional<detector::scales::ScaledMatch> match_scaled(const cv::Mat& search, const cv::Mat& templ,
                                                            double threshold, std::int32_t frame_width,
                                                            std::int32_t frame_height, ReferenceSize reference) const;
  // Records a match found elsewhere (the refinement) as if this cache had learned it.
  void remember(std::int32_t frame_width, std::int32_t frame_height, double scale, double score,
                double reference_width) const;
  // A copy of the state (for the readers' diagnostics and the tests).
  std::optional<ScaleState> state() const;

  static void learn(std::optional<ScaleState>& state, const std::optional<ScaleState>& prior,
                    std::int32_t frame_width, std::int32_t frame_height, double scale, double score,
                    double reference_width, Instant now);

 private:
  mutable util::Poisonable<std::optional<ScaleState>> state_;
};

// The normalised scale (scale · reference width / 1080) learned for a frame size, if any.
std::optional<double> shared_scale(std::int32_t frame_width, std::int32_t frame_height);

// One template with the screen size it was cut from.
struct Asset {
  ScaleCache cache;
  cv::Mat templ;  // greyscale
  std::int32_t reference_width = 0;
  std::int32_t reference_height = 0;

  // "templates/{name}" as a resource path; none when it is not a readable image.
  static std::optional<Asset> load(std::string_view name, std::int32_t reference_width,
                                   std::int32_t reference_height);

  std::optional<Target> match_in(const cv::Mat& gray, const cv::Rect& area, double threshold) const;
  std::optional<Target> find(const cv::Mat& gray) const;
  std::optional<Target> find_in_lit(const cv::Mat& gray, const cv::Rect& area) const;
  std::optional<Target> find_in_lit_at(const cv::Mat& gray, const cv::Rect& area) const;
  // Every lit occurrence (at most 24), top to bottom.
  std::vector<Target> find_all_in(const cv::Mat& gray, const cv::Rect& area) const;
  // Occurrences at the threshold, best first (at most 24), each painted out on a copy before
  // the next search, until `more` says stop.
  void each_match(const cv::Mat& gray, const cv::Rect& area, double threshold,
                  const std::function<bool(const Target&)>& more) const;
  // A match below 0.94 is searched again at ±4 % around its size for the best score of at
  // least the threshold; only matches of 0.94 or more teach the scale cache.
  std::optional<Target> refine_in(const cv::Mat& gray, const cv::Rect& area, double threshold,
                                  std::uint8_t lit_level) const;
  // At least 1/25 of the rectangle's pixels are `level` or brighter.
  static bool lit(const cv::Mat& gray, const cv::Rect& area, std::uint8_t level);
};

// ---- helpers of the screen readers ---------------------------------------------------

// A reader's template file with the size of the screen it was cut from.
struct AssetFile {
  const char* name;
  std::int32_t reference_width;
  std::int32_t reference_height;
};
// Loads the files in order; a missing or unreadable one leaves its slot empty.
template <std::size_t N>
std::array<std::optional<Asset>, N> load_assets(const AssetFile (&files)[N]) {
  std::array<std::optional<Asset>, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = Asset::load(files[i].name, files[i].reference_width, files[i].reference_height);
  return out;
}

// The rectangle clipped to the image; empty (zero size) when nothing of it is inside.
cv::Rect clip(const cv::Rect& area, const cv::Mat& image);
// The box grown by half its size on each side, clipped to the image.
cv::Rect around(const cv::Rect& box, const cv::Mat& image);
// The rectangle from x0..x1, y0..y1 (ends excluded) clipped to the image.
cv::Rect span(int x0, int x1, int y0, int y1, const cv::Mat& image);
// The centre of a box, with division truncating toward zero.
inline cv::Point centre(const cv::Rect& box) { return {box.x + box.width / 2, box.y + box.height / 2}; }

// `refine_in` of an asset that may be missing, over a region that may be empty.
std::optional<Target> refine(const Asset* asset, const cv::Mat& gray, const cv::Rect& area, double threshold,
                             std::uint8_t level);
// `match_in` at the threshold whose box then passes `lit` at the level.
std::optional<Target> lit_match(const Asset* asset, const cv::Mat& gray, const cv::Rect& area, double threshold,
                                std::uint8_t level);
// The best-scoring occurrence at the threshold that passes `lit`, past any unlit ones that
// score higher: a greyed copy of a control has the lit one's shape in grey and can outscore it.
std::optional<Target> first_lit_match(const Asset* asset, const cv::Mat& gray, const cv::Rect& area,
                                      double threshold, std::uint8_t level);

// A reader's detector, built on first use under its lock and never destroyed; a test may put
// a fresh, unpoisoned lock in its place (the old one stays alive for any holder).
template <class D>
class DetectorCell {
 public:
  using Lock = util::Poisonable<std::optional<D>>;
  Lock& lock() { return *cell_.load(std::memory_order_acquire); }
  void reset() { cell_.store(new Lock(), std::memory_order_release); }

 private:
  std::atomic<Lock*> cell_{new Lock()};
};

// ---- badges, dots, layout -------------------------------------------------------------

// A red dot near the top-left corner of the control (colour frame, BGR).
bool notification(const cv::Mat& color, const cv::Rect& control);
// A red or blue badge with white digits around the control.
bool numbered_badge(const cv::Mat& color, const cv::Rect& control);
bool colored_badge(const cv::Mat& color, const cv::Rect& anchor, const cv::Rect& region, bool numbered);
// FNV-1a over the bright/dark pattern of a 24 × 24 grid of the rectangle (greyscale).
std::uint64_t layout_hash(const cv::Mat& gray, const cv::Rect& area);

// ---- OCR words ------------------------------------------------------------------------

struct Word {
  std::string text;
  std::int32_t left = 0;  // relative to the rectangle read
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const Word&) const = default;
};

// The word rows (first field "5") of Tesseract TSV split into their 12 fields; tabs after the
// eleventh stay in the text, a trailing carriage return is dropped.
std::vector<std::vector<std::string_view>> tsv_word_rows(std::string_view tsv);
// A TSV number field (confidence, box), else none.
std::optional<double> tsv_number(std::string_view field);

// Text about 64 pixels high: 64 / height, within 1 … 4.
double ocr_upscale(std::int32_t height);
// The word rows of Tesseract TSV with a confidence of at least 70, boxes divided by `factor`.
std::vector<Word> parse_words(std::string_view tsv, double factor);
std::optional<std::vector<Word>> ocr_words_with_mode(const cv::Mat& image, const cv::Rect& area,
                                                     std::string_view mode);
// The words of sparse text ("11") joined without separator.
std::optional<std::string> ocr(const cv::Mat& image, const cv::Rect& area);

namespace testing {
using ClockFn = Instant (*)();
// Replaces the clock of the scale caches (nullptr: the steady clock).
void set_clock(ClockFn clock);
// Empties the shared scale list and clears its poison, as at process start.
void reset_shared();
std::vector<std::pair<std::pair<std::int32_t, std::int32_t>, double>> shared_entries();
void poison_shared();
}  // namespace testing

}  // namespace screen_controls
