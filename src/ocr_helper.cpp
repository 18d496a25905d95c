#include "ocr_helper.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "health/health.hpp"
#include "process.hpp"
#include "resources.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/png.hpp"

namespace ocr_helper {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "app_lib::ocr_helper";
constexpr std::uint32_t FAULT_LIMIT = 3;
constexpr Seconds FIRST_BACKOFF{60};
constexpr Seconds BACKOFF_CAP{1800};
constexpr Seconds BACKOFF_MEMORY{1800};
constexpr std::chrono::seconds START_WAIT{5};
// Test fixtures that only need a running child may wait longer on a busy machine.
std::atomic<std::chrono::seconds::rep> g_start_wait{START_WAIT.count()};
std::atomic<std::chrono::seconds::rep> g_call_floor{0};

std::atomic<testing::ClockFn> g_clock{nullptr};

Instant now() {
  auto fn = g_clock.load(std::memory_order_acquire);
  return fn ? fn() : Clock::now();
}

std::string os_error(int code) { return std::system_category().message(code); }

// Whole reads on raw descriptors, retrying interruptions.
bool read_all(int fd, char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// ---- queues between the parent thread and a child's reader and writer ----------------

template <class T>
class Queue {
 public:
  enum class Pop { Item, Closed, TimedOut };

  bool push(T value) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(value));
    cv_.notify_one();
    return true;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }
  // Items queued before the close are still handed out.
  Pop pop_until(std::optional<Clock::time_point> deadline, T& out) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return !items_.empty() || closed_; };
    if (deadline) {
      if (!cv_.wait_until(lock, *deadline, ready)) return Pop::TimedOut;
    } else {
      cv_.wait(lock, ready);
    }
    if (items_.empty()) return Pop::Closed;
    out = std::move(items_.front());
    items_.pop_front();
    return Pop::Item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

using Answer = std::expected<Frame, std::string>;

struct Channels {
  Queue<std::string> requests;
  Queue<Answer> answers;
  Queue<bool> ready;
};

// ---- the child's C interface, resolved by name -----------------------------------------

struct Api {
  void* (*create)() = nullptr;
  int (*init3)(void*, const char*, const char*) = nullptr;
  void (*set_page_seg_mode)(void*, int) = nullptr;
  void (*set_image2)(void*, void*) = nullptr;
  int (*recognize)(void*, void*) = nullptr;
  char* (*get_utf8_text)(void*) = nullptr;
  char* (*get_tsv_text)(void*, int) = nullptr;
  void (*delete_text)(const char*) = nullptr;
  void (*clear)(void*) = nullptr;
  void (*clear_adaptive_classifier)(void*) = nullptr;
  void* (*pix_read_mem)(const unsigned char*, std::size_t) = nullptr;
  void (*pix_destroy)(void**) = nullptr;
};

template <class F>
std::expected<void, std::string> resolve(const Library& lib, const char* name, F& slot) {
  auto sym = lib.symbol(name);
  if (!sym) return std::unexpected(sym.error());
  slot = reinterpret_cast<F>(*sym);
  return {};
}

std::string frame(std::uint8_t status, std::string_view payload) {
  std::string out = "MV";
  out.push_back(static_cast<char>(status));
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

// Recognises one image; the text or an error message for the answer.
std::expected<std::string, std::string> recognise_one(const Api& api, void* handle, char kind, std::uint8_t mode,
                                                      const std::string& image) {
  void* pix = api.pix_read_mem(reinterpret_cast<const unsigned char*>(image.data()), image.size());
  if (!pix) return std::unexpected(std::string("Image could not be decoded"));
  std::expected<std::string, std::string> result;
  api.set_page_seg_mode(handle, mode);
  api.set_image2(handle, pix);
  if (api.recognize(handle, nullptr) < 0) {
    result = std::unexpected(std::string("Recognition failed"));
  } else {
    char* text = kind == 't' ? api.get_tsv_text(handle, 0) : api.get_utf8_text(handle);
    if (!text) {
      result = std::unexpected(std::string("Recognition produced no text"));
    } else {
      std::string copy = kind == 't' ? std::string(TSV_HEADER) : std::string();
      copy.append(text);
      api.delete_text(text);
      result = std::move(copy);
    }
  }
  // Nothing learnt from one request may change the next.
  api.clear(handle);
  api.clear_adaptive_classifier(handle);
  api.pix_destroy(&pix);
  return result;
}

std::expected<std::pair<Api, void*>, std::string> open_tesseract(const std::vector<std::string>& args,
                                                                 std::vector<Library>& keep) {
  auto tess = load_library(args[1]);
  if (!tess) return std::unexpected(tess.error());
  // Leptonica by a bare name: the other bare name when this one is missing.
  const bool bare = std::find(std::begin(LEPTONICA_NAMES), std::end(LEPTONICA_NAMES), args[2]) != std::end(LEPTONICA_NAMES);
  auto lept = load_library(args[2]);
  for (std::size_t i = 0; !lept && bare && i < std::size(LEPTONICA_NAMES); ++i) {
    if (LEPTONICA_NAMES[i] == args[2]) continue;
    if (auto other = load_library(std::string(LEPTONICA_NAMES[i]))) lept.emplace(std::move(*other));
  }
  if (!lept) return std::unexpected(lept.error());
  Api api;
  if (auto r = resolve(*tess, "TessBaseAPICreate", api.create); !r) return std::unexpected(r.error());
  if (auto r = resolve(*tess, "TessBaseAPIInit3", api.init3); !r) return std::unexpected(r.error());
  void* handle = api.create();
  if (!handle) return std::unexpected(std::string("TessBaseAPICreate failed"));
  const char* data = args[0] == "-" ? nullptr : args[0].c_str();
  if (api.init3(handle, data, "eng") != 0) return std::unexpected(std::string("Tesseract could not load eng"));
  std::expected<void, std::string> r;
  if (!(r = resolve(*tess, "TessBaseAPISetPageSegMode", api.set_page_seg_mode)) ||
      !(r = resolve(*tess, "TessBaseAPISetImage2", api.set_image2)) ||
      !(r = resolve(*tess, "TessBaseAPIRecognize", api.recognize)) ||
      !(r = resolve(*tess, "TessBaseAPIGetUTF8Text", api.get_utf8_text)) ||
      !(r = resolve(*tess, "TessBaseAPIGetTsvText", api.get_tsv_text)) ||
      !(r = resolve(*tess, "TessDeleteText", api.delete_text)) ||
      !(r = resolve(*tess, "TessBaseAPIClear", api.clear)) ||
      !(r = resolve(*tess, "TessBaseAPIClearAdaptiveClassifier", api.clear_adaptive_classifier)) ||
      !(r = resolve(*lept, "pixReadMem", api.pix_read_mem)) || !(r = resolve(*lept, "pixDestroy", api.pix_destroy)))
    return std::unexpected(r.error());
  keep.push_back(std::move(*tess));
  keep.push_back(std::move(*lept));
  return std::pair{api, handle};
}

}  // namespace

// ---- write-once executable path --------------------------------------------------------

ExePath HELPER_EXE;

bool ExePath::set(stdfs::path path) {
  // Never freed: readers on never-joined threads may hold it until exit.
  auto* fresh = new stdfs::path(std::move(path));
  const stdfs::path* expected = nullptr;
  if (path_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

std::optional<stdfs::path> ExePath::get() const {
  auto* p = path_.load(std::memory_order_acquire);
  if (!p) return std::nullopt;
  return *p;
}

// ---- libraries -------------------------------------------------------------------------

Library::~Library() {
  if (handle_) ::dlclose(handle_);
}

std::expected<void*, std::string> Library::symbol(const char* name) const {
  ::dlerror();
  void* sym = ::dlsym(handle_, name);
  if (!sym) {
    const char* err = ::dlerror();
    return std::unexpected(err ? std::string(err) : fmt::format("symbol {} not found", name));
  }
  return sym;
}

std::expected<Library, std::string> load_library(const std::string& path) {
  ::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    const char* err = ::dlerror();
    return std::unexpected(err ? std::string(err) : fmt::format("{} could not be loaded", path));
  }
  return Library(handle);
}

std::optional<stdfs::path> library_named(const stdfs::path& dir, const std::vector<std::string>& prefixes) {
  std::vector<std::string> names;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (util::is_valid_utf8(name)) names.push_back(std::move(name));
  }
  std::stable_sort(names.begin(), names.end());
  for (const auto& prefix : prefixes) {
    auto found = std::find_if(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); });
    if (found == names.end()) continue;
    stdfs::path path = dir / *found;
    if (stdfs::is_regular_file(path, ec)) return path;
  }
  return std::nullopt;
}

// ---- the child -------------------------------------------------------------------------

std::optional<RequestHeader> parse_request_header(std::string_view six) {
  if (six.size() != 6) return std::nullopt;
  RequestHeader h{six[0], static_cast<std::uint8_t>(six[1]), get_u32(six.data() + 2)};
  if (h.kind != 't' && h.kind != 'x') return std::nullopt;
  if (h.length > FRAME_LIMIT) return std::nullopt;
  return h;
}

int helper_main(const std::vector<std::string>& args) {
  if (args.size() != 3) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  // The protocol gets a descriptor of its own; whatever the libraries print on standard
  // output goes to standard error instead of into a frame.
  int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;

  std::vector<Library> libraries;
  auto opened = open_tesseract(args, libraries);
  if (!opened) {
    std::string line = opened.error() + "\n";
    util::fs::write_all(STDERR_FILENO, line);
    return 1;
  }
  const auto& [api, handle] = *opened;
  if (!util::fs::write_all(out, HELLO)) return 1;

  for (;;) {
    char header[6];
    if (!read_all(STDIN_FILENO, header, sizeof header)) return 0;
    auto request = parse_request_header(std::string_view(header, sizeof header));
    if (!request) return 2;
    std::string image(request->length, '\0');
    if (!read_all(STDIN_FILENO, image.data(), request->length)) return 0;
    auto result = recognise_one(api, handle, request->kind, request->mode, image);
    std::string answer = result ? frame(0, *result) : frame(1, result.error());
    if (!util::fs::write_all(out, answer)) return 0;
  }
}

// ---- the parent ------------------------------------------------------------------------

std::expected<std::string, std::string> FrameReader::read_exact(std::size_t n) {
  std::string out;
  out.reserve(std::min<std::size_t>(n, 1 << 20));
  while (out.size() < n) {
    if (begin_ == end_) {
      ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno));
      }
      if (got == 0) return std::unexpected(std::string("failed to fill whole buffer"));
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
    std::size_t take = std::min(n - out.size(), end_ - begin_);
    out.append(buffer_.data() + begin_, take);
    begin_ += take;
  }
  return out;
}

std::expected<Frame, std::string> read_frame(FrameReader& reader) {
  auto header = reader.read_exact(7);
  if (!header) return std::unexpected(header.error());
  if ((*header)[0] != 'M' || (*header)[1] != 'V') return std::unexpected(std::string("OCR helper wrote an unexpected frame"));
  std::uint32_t length = get_u32(header->data() + 3);
  if (length > FRAME_LIMIT) return std::unexpected(std::string("OCR helper frame is too large"));
  auto payload = reader.read_exact(length);
  if (!payload) return std::unexpected(payload.error());
  return Frame{static_cast<std::uint8_t>((*header)[2]), std::move(*payload)};
}

class Helper {
 public:
  // The threads get descriptors of their own, so each closes its end when it stops while
  // the child handle stays with this object.
  explicit Helper(process::Child child) : child_(std::move(child)), channels_(std::make_shared<Channels>()) {
    int to_child = ::fcntl(child_.stdin_fd(), F_DUPFD_CLOEXEC, 3);
    int from_child = ::fcntl(child_.stdout_fd(), F_DUPFD_CLOEXEC, 3);
    child_.close_stdin();
    child_.close_stdout();
    if (to_child < 0 || from_child < 0) {
      int code = errno;
      if (to_child >= 0) ::close(to_child);
      if (from_child >= 0) ::close(from_child);
      stop();
      throw std::system_error(code, std::system_category());
    }
    auto ch = channels_;
    try {
      writer_ = std::thread([ch, to_child] { write_loop(*ch, to_child); });
    } catch (...) {
      ::close(to_child);
      ::close(from_child);
      stop();
      throw;
    }
    try {
      reader_ = std::thread([ch, from_child] { read_loop(*ch, from_child); });
    } catch (...) {
      ::close(from_child);
      stop();
      throw;
    }
  }
  ~Helper() { stop(); }

  pid_t pid() const { return child_.pid(); }
  Channels& channels() { return *channels_; }

 private:
  static void write_loop(Channels& ch, int fd) {
    std::string request;
    while (ch.requests.pop_until(std::nullopt, request) == Queue<std::string>::Pop::Item) {
      if (!util::fs::write_all(fd, request)) break;
    }
    ch.requests.close();
    // End of input tells the child to exit.
    ::close(fd);
  }

  static void read_loop(Channels& ch, int fd) {
    FrameReader reader(fd);
    auto hello = reader.read_exact(HELLO.size());
    bool ok = hello && *hello == HELLO;
    ch.ready.push(ok);
    if (ok) {
      for (;;) {
        auto answer = read_frame(reader);
        bool failed = !answer.has_value();
        if (!ch.answers.push(std::move(answer)) || failed) break;
      }
    }
    ::close(fd);
    ch.answers.close();
  }

  void stop() {
    child_.kill_and_reap();
    channels_->requests.close();
    channels_->answers.close();
    channels_->ready.close();
    // Both threads end promptly: the writer's queue is closed and the dead child no longer
    // holds either pipe.
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
  }

  process::Child child_;
  std::shared_ptr<Channels> channels_;
  std::thread writer_;
  std::thread reader_;
};

namespace {

std::string timeout_text(std::chrono::nanoseconds limit) {
  return fmt::format("Command timed out after {:.1f}s", std::chrono::duration<double>(limit).count());
}

}  // namespace

ThreadHelper::ThreadHelper() = default;
ThreadHelper::~ThreadHelper() = default;
ThreadHelper& ThreadHelper::operator=(ThreadHelper&&) noexcept = default;

std::optional<pid_t> ThreadHelper::child_pid() const {
  if (!helper_) return std::nullopt;
  return helper_->pid();
}

void ThreadHelper::drop() { helper_.reset(); }

Outcome ThreadHelper::serve(Instant start, const stdfs::path& exe, std::string_view image, std::uint8_t mode,
                            bool plain_text, std::chrono::nanoseconds limit) {
  if (backoff_ && start < retry_at_) return Unavailable{};

  if (!helper_) {
    // The child starts in the OCR folder, so nothing it is handed may be relative to ours.
    std::error_code ec;
    auto absolute = [&](const stdfs::path& p) {
      auto a = stdfs::absolute(p, ec);
      return ec ? p : a;
    };
    auto dir = resources::ocr_dir();
    if (dir) dir = absolute(*dir);
    std::string tess_lib(DEFAULT_TESSERACT_LIB), lept_lib(DEFAULT_LEPTONICA_LIB);
    std::string data = "-";
    if (dir && stdfs::is_regular_file(*dir / "tesseract", ec)) {
      auto tess = library_named(*dir, {"libtesseract.so."});
      auto lept = library_named(*dir, {"libleptonica.so.", "liblept.so."});
      if (tess && lept) {
        tess_lib = tess->string();
        lept_lib = lept->string();
      }
    }
    if (dir && stdfs::is_regular_file(*dir / "tessdata" / "eng.traineddata", ec)) data = (*dir / "tessdata").string();

    process::Command command;
    // A bare name is still looked up on the search path.
    // A bare name is still looked up on the search path.
    command.program = exe.has_parent_path() ? absolute(exe).string() : exe.string();
    command.args = {"--ocr-helper", data, tess_lib, lept_lib};
    command.env = {{"OMP_THREAD_LIMIT", "1"}};
    if (dir && stdfs::is_directory(*dir, ec)) command.cwd = *dir;
    auto child = process::spawn(command, process::SpawnOptions{process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Null});
    if (!child) {
      fault(start, fmt::format("OCR helper unavailable: {}", child.error().message), logging::Level::Warn);
      return Unavailable{};
    }
    try {
      helper_ = std::make_unique<Helper>(std::move(*child));
    } catch (const std::exception& e) {
      // The half-built helper has killed and reaped the child; only the fault remains.
      fault(start, fmt::format("OCR helper unavailable: {}", e.what()), logging::Level::Warn);
      return Unavailable{};
    }
    bool ready = false;
    auto got = helper_->channels().ready.pop_until(Clock::now() + std::chrono::seconds(g_start_wait.load()), ready);
    if (got != Queue<bool>::Pop::Item || !ready) {
      drop();
      fault(start, "OCR helper unavailable: OCR helper did not start", logging::Level::Warn);
      return Unavailable{};
    }
  }

  std::string request;
  request.reserve(6 + image.size());
  request.push_back(plain_text ? 'x' : 't');
  request.push_back(static_cast<char>(mode));
  put_u32(request, static_cast<std::uint32_t>(std::min<std::size_t>(image.size(), UINT32_MAX)));
  request.append(image);

  std::string error;
  if (!helper_->channels().requests.push(std::move(request))) {
    error = "OCR helper stopped";
  } else {
    Answer answer;
    auto got = helper_->channels().answers.pop_until(Clock::now() + limit, answer);
    if (got == Queue<Answer>::Pop::TimedOut) {
      drop();
      fault(start, "OCR helper timed out", logging::Level::Debug);
      return Failure{timeout_text(limit)};
    }
    if (got == Queue<Answer>::Pop::Closed) {
      error = "OCR helper stopped";
    } else if (!answer) {
      error = answer.error();
    } else {
      faults_ = 0;
      if (backoff_) {
        last_backoff_ = backoff_;
        resumed_at_ = start;
        backoff_.reset();
        logging::info(TARGET, "OCR helper works again; the Tesseract CLI is no longer used");
      }
      if (answer->status == 0) return Text{std::move(answer->payload)};
      return Unavailable{};
    }
  }
  drop();
  fault(start, fmt::format("OCR helper failed: {}", error), logging::Level::Warn);
  return Unavailable{};
}

void ThreadHelper::fault(Instant start, std::string_view reason, logging::Level level) {
  if (!backoff_) {
    ++faults_;
    if (faults_ < FAULT_LIMIT) {
      logging::log(level, TARGET, "{} ({}/{})", reason, faults_, FAULT_LIMIT);
      return;
    }
    Seconds delay = FIRST_BACKOFF;
    if (last_backoff_ && start - resumed_at_ < BACKOFF_MEMORY) delay = std::min(*last_backoff_ * 2, BACKOFF_CAP);
    faults_ = 0;
    backoff_ = delay;
    retry_at_ = start + delay;
    logging::warn(TARGET, "{}; {} faults in a row, using the Tesseract CLI and retrying the helper in {}s", reason,
                  FAULT_LIMIT, delay.count());
    return;
  }
  Seconds delay = std::min(*backoff_ * 2, BACKOFF_CAP);
  backoff_ = delay;
  retry_at_ = start + delay;
  logging::info(TARGET, "{}; still using the Tesseract CLI, next helper retry in {}s", reason, delay.count());
}

std::optional<std::uint8_t> parse_mode(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

namespace {
thread_local ThreadHelper HELPER;

std::optional<stdfs::path> helper_exe() {
  if (std::getenv("QUARNIX_TESSERACT") != nullptr) return std::nullopt;
  const char* chosen = std::getenv("MAVRIKON_OCR_HELPER");
  if (chosen && *chosen) {
    if (std::string_view(chosen) == "off") return std::nullopt;
    return stdfs::path(chosen);
  }
  return HELPER_EXE.get();
}
}  // namespace

Outcome recognize(std::string_view image, std::string_view mode_text, bool plain_text, std::chrono::nanoseconds limit) {
  Outcome outcome = Unavailable{};
  auto mode = parse_mode(mode_text);
  if (mode) {
    if (auto exe = helper_exe()) outcome = HELPER.serve(now(), *exe, image, *mode, plain_text, limit);
  }
  health::ocr_finished(std::holds_alternative<Text>(outcome)      ? health::OcrOutcome::Answered
                       : std::holds_alternative<Failure>(outcome) ? health::OcrOutcome::TimedOut
                                                                  : health::OcrOutcome::NotServed);
  return outcome;
}

bool helper_serves() {
  if (!helper_exe()) return false;
  const ThreadHelper& h = HELPER;
  return !h.backoff() || now() >= h.retry_at();
}

std::chrono::seconds call_limit(std::chrono::seconds limit) {
  return std::max(limit, std::chrono::seconds(g_call_floor.load()));
}

namespace testing {
void set_clock(ClockFn clock) { g_clock.store(clock, std::memory_order_release); }
void set_start_wait(std::optional<std::chrono::seconds> wait) { g_start_wait.store(wait.value_or(START_WAIT).count()); }
void set_call_limit(std::optional<std::chrono::seconds> floor) { g_call_floor.store(floor.value_or(std::chrono::seconds(0)).count()); }
ThreadHelper& this_thread() { return HELPER; }
void reset_this_thread() { HELPER = ThreadHelper(); }
}  // namespace testing

}  // namespace ocr_helper

// ---- the OCR entry ----------------------------------------------------------------------

namespace workshop {

std::optional<std::string> OcrCache::get(std::string_view psm, std::string_view png) {
  auto hit = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.psm == psm && e.png == png; });
  if (hit == entries_.end()) return std::nullopt;
  Entry entry = std::move(*hit);
  entries_.erase(hit);
  entries_.push_back(std::move(entry));
  return entries_.back().text;
}

void OcrCache::insert(std::string_view psm, std::string_view png, std::string_view text) {
  const std::size_t size = psm.size() + png.size() + text.size();
  if (size > MAX_BYTES) return;
  while (!entries_.empty() && (entries_.size() >= MAX_ENTRIES || bytes_ + size > MAX_BYTES)) {
    bytes_ -= entries_.front().size();
    entries_.pop_front();
  }
  entries_.push_back(Entry{std::string(psm), std::string(png), std::string(text)});
  bytes_ += size;
}

OcrCache& ocr_cache() {
  thread_local OcrCache OCR_CACHE;
  return OCR_CACHE;
}

namespace {
constexpr auto OCR_LIMIT = std::chrono::seconds(2);
std::chrono::seconds ocr_limit() { return ocr_helper::call_limit(OCR_LIMIT); }
}  // namespace

std::expected<std::string, std::string> tesseract(const cv::Mat& image, std::string_view psm) {
  std::string png;
  try {
    const auto bytes = util::png::encode(image);
    png.assign(bytes.begin(), bytes.end());
  } catch (const cv::Exception& e) {
    return std::unexpected(fmt::format("{} (code: {})", e.err, e.code));
  }

  OcrCache& cache = ocr_cache();
  if (auto hit = cache.get(psm, png)) return std::move(*hit);

  auto outcome = ocr_helper::recognize(png, psm, false, ocr_limit());
  if (auto* text = std::get_if<ocr_helper::Text>(&outcome)) {
    std::string result = util::lossy_utf8(text->bytes);
    cache.insert(psm, png, result);
    return result;
  }
  if (auto* failure = std::get_if<ocr_helper::Failure>(&outcome)) return std::unexpected(failure->error);

  auto command = resources::tesseract_command();
  for (std::string_view arg : {"stdin", "stdout", "-l", "eng", "--psm"}) command.args.emplace_back(arg);
  command.args.emplace_back(psm);
  command.args.emplace_back("-c");
  command.args.emplace_back("tessedit_create_tsv=1");
  auto run = process::output_with_timeout(command, png, ocr_limit());
  if (!run) return std::unexpected(run.error().message);
  if (!run->success()) return std::unexpected(std::string(util::trim(util::lossy_utf8(run->stderr_bytes))));
  std::string result = util::lossy_utf8(run->stdout_bytes);
  cache.insert(psm, png, result);
  return result;
}

}  // namespace workshop
