#pragma once
// The wave and tier of the running battle: read by OCR from a strip of the frame, and believed
// only when two readings close in time agree.
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wave_tracker {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// One frame's numbers; either may be missing.
struct Reading {
  std::optional<std::int64_t> wave;
  std::optional<std::int64_t> tier;
  bool operator==(const Reading&) const = default;
};

using ReadResult = std::expected<Reading, std::string>;

// A confirmation lasts this long; exactly this old still counts.
inline constexpr auto FRESH_FOR = std::chrono::seconds(6);
inline constexpr std::int64_t MAX_STEP = 100;

// A plain value; the engine keeps one behind its mutex.
class WaveTracker {
 public:
  struct Pending {
    std::optional<std::int64_t> tier;
    std::int64_t wave = 0;
    Instant captured_at{};
  };

  std::optional<std::int64_t> wave;
  std::optional<std::int64_t> tier;
  std::optional<std::int64_t> scheduled_wave;  // the lower of the two confirming readings
  std::optional<std::uint64_t> wave_ocr_ms;    // written by the engine
  std::optional<Pending> pending;
  std::optional<std::string> wave_ocr_error;
  std::optional<Instant> tier_at;
  std::optional<Instant> last_read_at;
  std::optional<Instant> confirmed_at;
  bool wave_visible = false;

  // Reads the strip of the right half around the wave line, from max(top - 0.045, 0) to
  // min(bottom + 0.05, 1) of the frame height. Keeps no state and takes no lock.
  static ReadResult read(const cv::Mat& color, double top, double bottom);
  // The strip `read` cuts from a frame of this size; empty when nothing of it is inside.
  static cv::Rect strip(cv::Size frame, double top, double bottom);

  // `visible`: the battle screen is shown in the frame just accepted; `reading`: the newest
  // reading, if there is a new one; `captured_at`: when its frame was captured.
  void observe(bool visible, const std::optional<ReadResult>& reading, Instant captured_at);

  bool wave_fresh(Instant now) const;
  std::optional<std::int64_t> current_wave(Instant now) const;
  std::optional<std::int64_t> current_tier(Instant now) const;
  // The wave to schedule on, while the confirmed wave is fresh.
  std::optional<std::int64_t> fresh_scheduled_wave(Instant now) const;
  // Keys sorted.
  nlohmann::json status(Instant now) const;

  struct parse {
    // The first number 1 … max after one of the keywords (at a position not preceded by an
    // ASCII letter, case-insensitive), commas inside the number dropped.
    static std::optional<std::int64_t> number_after(std::string_view text,
                                                    std::initializer_list<std::string_view> keywords,
                                                    std::int64_t max);
    // The wave and tier of recognised text.
    static Reading reading(std::string_view text);
  };
};

// One row of text found in a strip, ready for single-line OCR.
struct TextLine {
  cv::Rect box;   // the row's glyphs with a margin, in strip pixels
  cv::Mat image;  // 8-bit, black text on white, capitals about LINE_CAP pixels tall
  int glyphs = 0;  // the row's marks of letter height (no commas or dots): touching letters count once
};
inline constexpr int LINE_CAP = 30;

// The rows of text in a strip (colour or grey), top to bottom: glyph-sized marks that stand
// out from the ground around them, at least three side by side. Light text on a dark ground
// comes out turned, so the recogniser never has to retry a line inverted.
std::vector<TextLine> text_lines(const cv::Mat& strip);
// A line image as the OCR helper is handed it: a binary PGM, which the child decodes without
// a codec.
std::string line_bytes(const cv::Mat& image);

// `WaveTracker::read` that keeps the last strip it read successfully and its reading: the
// recognised text depends only on the strip's pixels, so the same strip again is answered
// without OCR. A failed read is never kept.
//
// A new strip is read line by line first (`text_lines`, one single-line OCR request each);
// only when that finds no lines, misses the wave or the tier, or reads a line as fewer letters
// and digits than the line has marks (a dropped digit), is the whole strip read as sparse
// text, which also serves when the helper cannot. A line reading is taken alone only when it
// follows on from the last one (the same tier, the wave the same or up to `MAX_STEP` ahead):
// a dropped digit always makes a number smaller or changes the tier, so any other reading is
// checked against the whole strip, whose number wins where the line's lacks digits of it; a
// tier the whole strip does not read alike is left out (the tracker waits for one it can
// confirm), as it is when the check itself fails.
class StripReader {
 public:
  // Checked: the lines' reading checked against the whole strip's; Unchecked: the check
  // failed, the lines' wave stands without a tier.
  enum class Pass { None, Reused, Lines, Checked, Unchecked, WholeStrip };

  ReadResult read(const cv::Mat& color, double top, double bottom);
  // How the last read was answered.
  Pass last_pass() const { return last_pass_; }

 private:
  cv::Mat last_strip_;
  Reading last_;
  // The last line pass's answers by line image bytes (the helper's answer is a function of them).
  std::vector<std::pair<std::string, std::string>> line_answers_;
  Pass last_pass_ = Pass::None;
};

namespace testing {
// Off: every new strip is read whole, as sparse text (the reference for benchmarks and tests).
void set_line_pass(bool on);
// Set: every whole-strip read fails with this text, as a helper out of time would (nullopt:
// read as usual).
void fail_whole_strip(std::optional<std::string> error);
}  // namespace testing

}  // namespace wave_tracker
