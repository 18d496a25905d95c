#pragma once
// The logging facade: every module logs with its module path as target
// ("app_lib::resources"). Records below the global level are dropped before formatting.
#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace logging {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::chrono::system_clock::time_point time;
};

// A destination for records. Implementations must be thread-safe.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
};

// Replaces the destination (nullptr: records are dropped). The sink is kept alive for the
// rest of the process, so records logged by never-joined threads at exit stay safe.
// The first call after hold() writes the held records into the new sink (nullptr drops
// them) and ends the holding.
void set_sink(std::shared_ptr<Sink> sink);
// Keeps the records logged from now on until a destination is installed (at most
// HOLD_RECORDS of them, HOLD_BYTES of text), so the start-up's first lines, written before
// the log file can be opened, are not lost. Each is written at the level then in force.
void hold();
inline constexpr std::size_t HOLD_RECORDS = 1000;
inline constexpr std::size_t HOLD_BYTES = 256 * 1024;
void set_level(Level level);
Level level();
bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);
void flush();

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_word(Level level);

// One log line without its newline: "[2026-03-07][12:00:01][target][INFO] message", with
// CR, LF and other control characters of the message escaped so a record stays one line.
std::string format_line(const Record& record);

// ---- the file back end --------------------------------------------------------------

inline constexpr std::string_view LOG_FILE_NAME = "Mavrikon.log";
inline constexpr std::uintmax_t LOG_FILE_LIMIT = 5 * 1024 * 1024;

// Appends one line per record to `dir`/Mavrikon.log (created 0600). No older copy is kept:
// a file already at or over `limit` is deleted when opened, and a non-empty file that the
// next records would push over the limit is deleted and begun again with them. Each write
// goes out whole, so a crash loses nothing already logged.
std::expected<std::shared_ptr<Sink>, std::string> open_file_sink(const std::filesystem::path& dir,
                                                                 std::uintmax_t limit = LOG_FILE_LIMIT);

template <class... A>
void log(Level lvl, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(lvl)) return;
  write(lvl, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Trace, target, f, std::forward<A>(args)...);
}

}  // namespace logging
