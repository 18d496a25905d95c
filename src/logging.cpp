#include "logging.hpp"

#include <atomic>
#include <ctime>
#include <mutex>

namespace logging {
namespace {
// Never destroyed: threads that are never joined may log while the process ends.
struct State {
  std::mutex mutex;
  std::shared_ptr<Sink> sink;
  std::atomic<int> level{static_cast<int>(Level::Info)};
};
State& state() {
  static State* s = new State();
  return *s;
}
}  // namespace

void set_sink(std::shared_ptr<Sink> sink) {
  // Keep every sink ever installed alive, so a writer that copied the old pointer is safe.
  static auto* graveyard = new std::vector<std::shared_ptr<Sink>>();
  std::lock_guard<std::mutex> l(state().mutex);
  if (state().sink) graveyard->push_back(state().sink);
  state().sink = std::move(sink);
}

void set_level(Level lvl) { state().level.store(static_cast<int>(lvl)); }
Level level() { return static_cast<Level>(state().level.load()); }
bool enabled(Level lvl) { return lvl != Level::Off && static_cast<int>(lvl) <= state().level.load(); }

void write(Level lvl, std::string_view target, std::string_view message) {
  if (!enabled(lvl)) return;
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard<std::mutex> l(state().mutex);
    sink = state().sink;
  }
  if (!sink) return;
  sink->write(Record{lvl, target, message, std::chrono::system_clock::now()});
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
  out.reserve(out.size() + r.message.size());
  for (unsigned char c : r.message) {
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

}  // namespace logging
