#include "logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "util/sync.hpp"
#include "util/text.hpp"

namespace logging {
namespace {
// A named thread whose body failed is reported here from the start.
void log_thread_failure(std::string_view name, std::string_view what) {
  error("app_lib", "thread {} failed: {}", name, what);
}
[[maybe_unused]] const bool THREAD_FAILURES_LOGGED = (util::set_thread_failure_report(log_thread_failure), true);

// Never destroyed: threads that are never joined may log while the process ends.
struct Held {
  Level level;
  std::string target;
  std::string message;
  std::chrono::system_clock::time_point time;
};

struct State {
  std::mutex mutex;
  std::shared_ptr<Sink> sink;
  std::atomic<int> level{static_cast<int>(Level::Info)};
  bool holding = false;
  std::vector<Held> held;
  std::size_t held_bytes = 0;
  std::size_t dropped = 0;
};
State& state() {
  static State* s = new State();
  return *s;
}
}  // namespace

void set_sink(std::shared_ptr<Sink> sink) {
  // Keep every sink ever installed alive, so a writer that copied the old pointer is safe.
  static auto* graveyard = new std::vector<std::shared_ptr<Sink>>();
  std::vector<Held> held;
  std::size_t dropped = 0;
  {
    std::lock_guard<std::mutex> l(state().mutex);
    if (state().sink) graveyard->push_back(state().sink);
    state().sink = sink;
    state().holding = false;
    held.swap(state().held);
    dropped = std::exchange(state().dropped, 0);
    state().held_bytes = 0;
  }
  if (!sink) return;
  // Records of other threads may come between these; each keeps its own time.
  for (const auto& h : held) {
    if (enabled(h.level)) sink->write(Record{h.level, h.target, h.message, h.time});
  }
  if (dropped > 0 && enabled(Level::Warn)) {
    std::string note = fmt::format("{} log records written before the log file opened were dropped", dropped);
    sink->write(Record{Level::Warn, "app_lib", note, std::chrono::system_clock::now()});
  }
}

void hold() {
  std::lock_guard<std::mutex> l(state().mutex);
  if (!state().sink) state().holding = true;
}

void set_level(Level lvl) { state().level.store(static_cast<int>(lvl)); }
Level level() { return static_cast<Level>(state().level.load()); }
bool enabled(Level lvl) { return lvl != Level::Off && static_cast<int>(lvl) <= state().level.load(); }

void write(Level lvl, std::string_view target, std::string_view message) {
  if (!enabled(lvl)) return;
  const auto now = std::chrono::system_clock::now();
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard<std::mutex> l(state().mutex);
    sink = state().sink;
    if (!sink && state().holding) {
      auto& s = state();
      if (s.held.size() < HOLD_RECORDS && s.held_bytes + target.size() + message.size() <= HOLD_BYTES) {
        s.held.push_back(Held{lvl, std::string(target), std::string(message), now});
        s.held_bytes += target.size() + message.size();
      } else {
        ++s.dropped;
      }
      return;
    }
  }
  if (!sink) return;
  sink->write(Record{lvl, target, message, now});
}

void flush() {
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard<std::mutex> l(state().mutex);
    sink = state().sink;
  }
  if (sink) sink->flush();
}

std::string_view level_word(Level lvl) {
  switch (lvl) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

std::string format_line(const Record& r) {
  std::time_t t = std::chrono::system_clock::to_time_t(r.time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] ", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, r.target, level_word(r.level));
  // Invalid UTF-8 becomes U+FFFD, so no reader decodes a stray byte as a line break.
  const std::string message = util::lossy_utf8(r.message);
  out.reserve(out.size() + message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    const auto next = i + 1 < message.size() ? static_cast<unsigned char>(message[i + 1]) : 0;
    // C1 controls (U+0080..U+009F, NEL among them) and the line and paragraph separators
    // U+2028/U+2029 end lines for many readers too.
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out += fmt::format("\\u{:04x}", next);
      ++i;
      continue;
    }
    if (c == 0xE2 && next == 0x80 && i + 2 < message.size() &&
        (message[i + 2] == '\xA8' || message[i + 2] == '\xA9')) {
      out += fmt::format("\\u{:04x}", 0x2000 + (static_cast<unsigned char>(message[i + 2]) - 0x80));
      i += 2;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

namespace {

class FileSink : public Sink {
 public:
  FileSink(std::filesystem::path path, std::uintmax_t limit) : path_(std::move(path)), limit_(limit) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  std::expected<void, std::string> open() {
    struct stat st{};
    if (::stat(path_.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) >= limit_) ::unlink(path_.c_str());
    return reopen(false);
  }

  void write(const Record& record) override {
    std::lock_guard<std::mutex> l(mutex_);
    buffer_ += format_line(record);
    buffer_ += '\n';
    drain();
  }
  void flush() override {
    std::lock_guard<std::mutex> l(mutex_);
    drain();
  }

 private:
  std::expected<void, std::string> reopen(bool fresh) {
    if (fd_ >= 0) ::close(fd_);
    if (fresh) ::unlink(path_.c_str());
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      unopened_ = fmt::format("Could not open {}: {}", path_.string(), std::strerror(errno));
      return std::unexpected(unopened_);
    }
    struct stat st{};
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
    return {};
  }

  // Writes out the buffer, beginning a new file first when it would not fit. A failing file
  // (a full disk) drops the records; the first line that can be written again says how many
  // were lost and why, since logging has nowhere else to report.
  void drain() {
    if (buffer_.empty()) return;
    // A file that could not be opened is tried again with every write, so the log comes
    // back as soon as its folder takes writes again.
    const bool full = size_ > 0 && size_ + buffer_.size() > limit_;
    if (full || fd_ < 0) (void)reopen(full);
    if (fd_ < 0) {
      lost(buffer_, 0, unopened_);
      return;
    }
    if (lost_lines_ > 0) {
      // A torn line is ended first, so the note stands on a line of its own.
      const std::string note = std::string(torn_ ? "\n" : "") +
          format_line(Record{Level::Warn, "app_lib::logging",
                             fmt::format("{} log line(s) could not be written: {}", lost_lines_, lost_reason_),
                             std::chrono::system_clock::now()}) +
          '\n';
      if (const std::size_t wrote = put(note); wrote < note.size()) {
        torn_ = torn_ || wrote > 0;
        lost(buffer_, 0, std::strerror(errno));
        return;
      }
      lost_lines_ = 0;
      torn_ = false;
    }
    if (const std::size_t done = put(buffer_); done < buffer_.size()) lost(buffer_, done, std::strerror(errno));
    buffer_.clear();
  }

  // Writes as much of `text` as the file takes; the count written.
  std::size_t put(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    size_ += done;
    return done;
  }

  // Counts the lines of `text` from `from` on as lost (a torn one among them), and drops them.
  void lost(std::string& text, std::size_t from, std::string reason) {
    lost_lines_ += static_cast<std::size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), '\n'));
    lost_reason_ = std::move(reason);
    if (from > 0 && text[from - 1] != '\n') torn_ = true;
    text.clear();
  }

  std::mutex mutex_;
  std::filesystem::path path_;
  std::uintmax_t limit_;
  int fd_ = -1;
  std::string unopened_ = "the log file is not open";  // why the file is not open: the last open's error
  std::uintmax_t size_ = 0;
  std::string buffer_;
  std::size_t lost_lines_ = 0;
  std::string lost_reason_;
  bool torn_ = false;
};

}  // namespace

std::expected<std::shared_ptr<Sink>, std::string> open_file_sink(const std::filesystem::path& dir,
                                                                 std::uintmax_t limit) {
  auto sink = std::make_shared<FileSink>(dir / std::string(LOG_FILE_NAME), limit);
  if (auto r = sink->open(); !r) return std::unexpected(r.error());
  return std::shared_ptr<Sink>(std::move(sink));
}

}  // namespace logging
