#pragma once
// The workshop screen, and the one place where the program turns a picture into text.
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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
