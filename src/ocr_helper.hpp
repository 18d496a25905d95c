#pragma once
// The OCR helper: a child process (this same executable started with "--ocr-helper") that
// keeps Tesseract loaded and answers framed requests on its standard input and output, and
// the per-thread client that starts, supervises and backs off from it; and on top of it the
// OCR entry that every screen reader calls, with its per-thread result cache.
//
// Protocol. The child writes the hello line once. Request: kind ('t' TSV, 'x' plain text),
// page-segmentation mode byte, u32 LE length, image bytes. Answer: "MV", status (0 text,
// 1 error), u32 LE length, payload. One answer per request, in order.
#include <sys/types.h>

#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "logging.hpp"

namespace ocr_helper {

inline constexpr std::string_view HELLO = "MVOCR01\n";
inline constexpr std::size_t FRAME_LIMIT = 67'108'864;
// The column names of Tesseract's TSV, which its C API leaves out.
inline constexpr std::string_view TSV_HEADER =
    "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n";
// Library names used when the OCR folder does not ship its own: the names Debian installs.
inline constexpr std::string_view DEFAULT_TESSERACT_LIB = "libtesseract.so.5";
inline constexpr std::string_view DEFAULT_LEPTONICA_LIB = "liblept.so.5";
// Leptonica's bare names: Debian's, and the upstream one other systems install. The child
// handed either tries the other when it is missing.
inline constexpr std::string_view LEPTONICA_NAMES[] = {DEFAULT_LEPTONICA_LIB, "libleptonica.so.6"};

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Seconds = std::chrono::seconds;

// ---- the executable's own path, written once at start-up --------------------------------

class ExePath {
 public:
  // The first call wins; later calls change nothing and answer false.
  bool set(std::filesystem::path path);
  std::optional<std::filesystem::path> get() const;

 private:
  std::atomic<const std::filesystem::path*> path_{nullptr};
};
extern ExePath HELPER_EXE;

// ---- the child ----------------------------------------------------------------------

// args: data path (or "-"), Tesseract library, Leptonica library. Exit code 0, 1 or 2.
int helper_main(const std::vector<std::string>& args);

// One request's six-byte header: kind ('t' TSV, 'x' plain text), page-segmentation mode,
// u32 LE image length. nullopt for a header the child refuses (it then exits with 2).
struct RequestHeader {
  char kind = 't';
  std::uint8_t mode = 0;
  std::uint32_t length = 0;
};
std::optional<RequestHeader> parse_request_header(std::string_view six);

// A library opened with lazy binding and local symbols; closed with the object.
class Library {
 public:
  explicit Library(void* handle) : handle_(handle) {}
  Library(Library&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
  Library& operator=(Library&&) = delete;
  ~Library();
  // The symbol or the loader's error text.
  std::expected<void*, std::string> symbol(const char* name) const;

 private:
  void* handle_;
};
std::expected<Library, std::string> load_library(const std::string& path);

// ---- the parent ---------------------------------------------------------------------

struct Frame {
  std::uint8_t status = 0;
  std::string payload;
};

// Reads one answer frame from a descriptor through a small buffer.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd), buffer_(8192) {}
  // Exactly n bytes, or an error ("failed to fill whole buffer" at an early end).
  std::expected<std::string, std::string> read_exact(std::size_t n);

 private:
  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;
};
std::expected<Frame, std::string> read_frame(FrameReader& reader);

// The first file of `dir` (names in byte order) starting with each prefix in turn; the first
// prefix whose first name is a regular file gives the path.
std::optional<std::filesystem::path> library_named(const std::filesystem::path& dir,
                                                   const std::vector<std::string>& prefixes);

// The three outcomes of a request.
struct Text {
  std::string bytes;
};
struct Failure {
  std::string error;
};
struct Unavailable {};
using Outcome = std::variant<Text, Failure, Unavailable>;

// One running child with its reader and writer threads. Destroying it kills the child,
// reaps it and ends both threads.
class Helper;

// The supervisor of one thread's child: fault counting and the doubling back-off.
class ThreadHelper {
 public:
  ThreadHelper();
  ~ThreadHelper();
  ThreadHelper(const ThreadHelper&) = delete;
  ThreadHelper& operator=(const ThreadHelper&) = delete;
  ThreadHelper& operator=(ThreadHelper&&) noexcept;

  Outcome serve(Instant start, const std::filesystem::path& exe, std::string_view image, std::uint8_t mode,
                bool plain_text, std::chrono::nanoseconds limit);
  void fault(Instant start, std::string_view reason, logging::Level level);

  bool running() const { return helper_ != nullptr; }
  std::uint32_t faults() const { return faults_; }
  std::optional<Seconds> backoff() const { return backoff_; }
  Instant retry_at() const { return retry_at_; }
  // The child's process id while one runs.
  std::optional<pid_t> child_pid() const;

 private:
  void drop();

  std::unique_ptr<Helper> helper_;
  std::uint32_t faults_ = 0;
  std::optional<Seconds> backoff_;
  Instant retry_at_{};
  std::optional<Seconds> last_backoff_;
  Instant resumed_at_{};
};

// Parses a mode text: decimal digits with an optional leading '+', 0 to 255.
std::optional<std::uint8_t> parse_mode(std::string_view text);

// The OCR read of the calling thread through its own child. Counts one read in the day's
// health record whatever the outcome.
Outcome recognize(std::string_view image, std::string_view mode, bool plain_text, std::chrono::nanoseconds limit);

// Whether `recognize` on this thread would ask its child now rather than answer unavailable at
// once: the helper is chosen and not suspended by a back-off. Counts nothing.
bool helper_serves();

// The time one OCR call may take: the caller's own limit, unless tests lifted it.
std::chrono::seconds call_limit(std::chrono::seconds limit);

namespace testing {
// Tests that check what a reading says, not how fast, lift every OCR call's limit to at
// least this on a busy machine (nullopt: each caller's own limit).
void set_call_limit(std::optional<std::chrono::seconds> floor);
// Replaces the clock that dates requests (nullptr: the steady clock).
using ClockFn = Instant (*)();
void set_clock(ClockFn clock);
// The calling thread's supervisor, as recognize uses it.
ThreadHelper& this_thread();
// Forgets the calling thread's child and back-off.
void reset_this_thread();
// Replaces how long a new child may take to report ready (nullopt: the product's 5 s).
void set_start_wait(std::optional<std::chrono::seconds> wait);
}  // namespace testing

}  // namespace ocr_helper

// ---- the OCR entry --------------------------------------------------------------------
// Named for the workshop reader, the first that read text; it sits here, below every
// reader, so that the screen-controls kit reaches it without the readers above it.

namespace workshop {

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
