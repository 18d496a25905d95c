#include "adb.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "adb/internal.hpp"
#include "logging.hpp"
#include "util/gzip.hpp"
#include "util/sync.hpp"
#include "util/text.hpp"

namespace adb {

// ---- captures -------------------------------------------------------------------------------

namespace {

using SteadyClock = std::chrono::steady_clock;
using Instant = SteadyClock::time_point;

struct RawBackoff {
  std::uint32_t consecutive_failures = 0;
  struct Active {
    Instant retry_at;
    std::uint32_t length;
  };
  std::optional<Active> active;
  struct Restore {
    std::uint32_t length;
    Instant restored_at;
  };
  std::optional<Restore> last_restore;
};

struct CaptureState {
  util::Poisonable<std::unordered_map<std::string, RawBackoff>> backends;
  util::Poisonable<std::optional<std::pair<std::string, Json>>> status;
  std::mutex clock_mutex;
  std::function<Instant()> clock;
};

CaptureState& capture_state() {
  static auto* s = new CaptureState();
  return *s;
}

Instant now() {
  CaptureState& s = capture_state();
  std::lock_guard<std::mutex> l(s.clock_mutex);
  return s.clock ? s.clock() : SteadyClock::now();
}

constexpr std::size_t RAW_CONTENT_LIMIT = 268435456;
constexpr std::uint32_t MAX_BACKOFF = 1800;

std::uint32_t le32(const char* p) {
  auto* u = reinterpret_cast<const unsigned char*>(p);
  return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<std::uint32_t>(u[3]) << 24);
}

}  // namespace

void set_capture_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  CaptureState& s = capture_state();
  std::lock_guard<std::mutex> l(s.clock_mutex);
  s.clock = std::move(clock);
}

void reset_capture_state_for_tests() {
  capture_state().backends.lock()->clear();
  capture_state().status.lock()->reset();
}

std::expected<RawScreen, RawDecodeError> decode_raw_capture(std::string_view output, std::vector<std::uint8_t>& buffer) {
  static const char gzip_magic[] = {'\x1f', '\x8b', '\x08'};
  std::size_t at = find_within(output, std::string_view(gzip_magic, 3), SEARCH_WINDOW);
  if (at == std::string_view::npos) return std::unexpected(RawDecodeError{"raw capture returned no gzip stream", true});
  if (buffer.capacity() < 16777216) buffer.reserve(16777216);
  auto inflated = util::gzip::inflate(
      std::span(reinterpret_cast<const std::uint8_t*>(output.data() + at), output.size() - at), RAW_CONTENT_LIMIT, buffer);
  if (!inflated) {
    const std::string& e = inflated.error();
    // More content than any frame the cap lets through: the pixels could only be a cut-off
    // part of the image, so it is refused whatever its header says.
    if (e == util::gzip::TOO_LARGE)
      return std::unexpected(RawDecodeError{fmt::format("raw capture has more than {} bytes", RAW_CONTENT_LIMIT), true});
    std::string_view why = e;
    if (util::gzip::is_corrupt(why) && why.size() > util::gzip::CORRUPT.size() + 2)
      why.remove_prefix(util::gzip::CORRUPT.size() + 2);
    return std::unexpected(RawDecodeError{fmt::format("raw capture is not intact: {}", why), false});
  }
  const std::size_t produced = buffer.size();
  auto* content = reinterpret_cast<const char*>(buffer.data());
  if (produced < 12) return std::unexpected(RawDecodeError{"raw capture header is truncated", true});
  std::uint32_t w = le32(content), h = le32(content + 4), code = le32(content + 8);
  RawFormat format;
  std::size_t bpp;
  switch (code) {
    case 1:
    case 2: format = RawFormat::Rgba; bpp = 4; break;
    case 3: format = RawFormat::Rgb; bpp = 3; break;
    case 5: format = RawFormat::Bgra; bpp = 4; break;
    default:
      return std::unexpected(RawDecodeError{fmt::format("raw capture pixel format {} is not supported", code), true});
  }
  if (w < 1 || w > 16384 || h < 1 || h > 16384)
    return std::unexpected(RawDecodeError{fmt::format("raw capture size {}x{} is implausible", w, h), true});
  std::size_t pixels = static_cast<std::size_t>(w) * h * bpp;
  if (produced < pixels || (produced - pixels != 12 && produced - pixels != 16))
    return std::unexpected(RawDecodeError{fmt::format("raw capture has {} bytes for {}x{}", produced, w, h), true});
  RawScreen screen;
  screen.width = w;
  screen.height = h;
  screen.format = format;
  screen.pixels.assign(content + (produced - pixels), pixels);
  return screen;
}

void record_capture(std::string_view serial, const Json& status, const std::optional<std::string>& message) {
  auto g = capture_state().status.lock();
  if (g.poisoned()) return;
  auto field = [](const Json& o, const char* k) { return o.contains(k) ? o[k] : Json(nullptr); };
  bool unchanged = g->has_value() && (*g)->first == serial && field((*g)->second, "ok") == field(status, "ok") &&
                   field((*g)->second, "error") == field(status, "error");
  if (message && !unchanged) logging::warn(TARGET, "{}", *message);
  *g = std::make_pair(std::string(serial), status);
}

std::optional<std::pair<std::string, Json>> last_capture_status() {
  auto g = capture_state().status.lock();
  if (g.poisoned()) return std::nullopt;
  return *g;
}

namespace {

// The default device when exactly one is attached and ready.
std::optional<std::string> default_ready_device() {
  AdbOutput out = run_adb("", {"devices", "-l"}, 5);
  if (!out.success) return std::nullopt;
  auto devices = parse_devices(out.stdout_text);
  auto r = resolve_device("", devices);
  if (!r || !listed_ready(*r, devices)) return std::nullopt;
  return *r;
}

// The caller's stamp clock, else the ladder's.
struct Stamp {
  const std::function<Instant()>& clock;
  Instant operator()() const { return clock ? clock() : now(); }
};

struct PngTimed {
  std::expected<std::string, std::string> result;
  Instant start, end;  // on the stamp clock
};

PngTimed png_timed(const std::string& key, const Stamp& stamp) {
  PngTimed t;
  t.start = stamp();
  t.result = capture_screen_result(key);
  t.end = stamp();
  return t;
}

Instant midpoint(Instant a, Instant b) { return a + (b - a) / 2; }

std::uint32_t clamp_len(std::uint64_t v, std::uint32_t floor) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(v, floor), MAX_BACKOFF));
}

}  // namespace

std::expected<Captured, std::string> capture_frame_timed(std::string_view configured,
                                                         const std::function<Instant()>& stamp_clock) {
  const Stamp stamp{stamp_clock};
  auto valid = validate_serial(configured);
  if (!valid) return std::unexpected(valid.error());
  const std::string caller_serial = *valid;
  std::string key = caller_serial;
  CaptureState& st = capture_state();
  bool resolved_default = false;
  if (key.empty()) {
    bool table_has_entries;
    {
      auto g = st.backends.lock();
      table_has_entries = !g->empty();
    }
    if (table_has_entries) {
      resolved_default = true;
      if (auto d = default_ready_device()) {
        st.backends.lock()->erase("");
        key = *d;
      }
    }
  }
  auto label = [&] { return key.empty() ? std::string("the default device") : key; };

  bool probe = false;
  bool skip_raw = false;
  {
    auto g = st.backends.lock();
    auto it = g->find(key);
    if (it != g->end() && it->second.active) {
      Instant t = now();
      if (t < it->second.active->retry_at) {
        skip_raw = true;
      } else {
        probe = true;
        it->second.active->retry_at = t + std::chrono::seconds(it->second.active->length);
      }
    }
  }
  if (skip_raw) {
    PngTimed png = png_timed(key, stamp);
    if (!png.result) return std::unexpected(png.result.error());
    return Captured{key, PngScreen{std::move(*png.result)}, midpoint(png.start, png.end), std::nullopt};
  }

  const Instant stamp_start = stamp();
  RawRun run = run_adb_raw(key, {"exec-out", "screencap | gzip -1"}, probe ? 2.5 : 7.0);
  std::optional<RawDecodeError> failure;
  std::optional<RawScreen> screen;
  if (!run.started) {
    failure = RawDecodeError{run.error, false};
  } else if (!run.exited_ok) {
    failure = RawDecodeError{fmt::format("raw capture failed: {}", util::trim(util::lossy_utf8(run.err))), false};
  } else {
    thread_local std::vector<std::uint8_t> inflate_buffer;
    auto decoded = decode_raw_capture(run.out, inflate_buffer);
    if (decoded) {
      screen = std::move(*decoded);
    } else {
      failure = decoded.error();
    }
  }

  if (screen) {
    const Instant stamp_end = stamp();
    const Instant raw_end = now();
    {
      auto g = st.backends.lock();
      auto it = g->find(key);
      if (it != g->end() && !(it->second.active && !probe)) {
        RawBackoff& e = it->second;
        e.consecutive_failures = 0;
        if (e.active) {
          e.last_restore = RawBackoff::Restore{e.active->length, raw_end};
          e.active.reset();
          logging::info(TARGET, "Screen capture on {}: gzip raw capture works again", label());
        } else if (!e.last_restore || raw_end - e.last_restore->restored_at >= std::chrono::seconds(MAX_BACKOFF)) {
          g->erase(it);
        }
      }
    }
    record_capture(caller_serial,
                   Json{{"ok", true}, {"method", "exec-out-gzip"}, {"bytes", screen->pixels.size()},
                        {"width", screen->width}, {"height", screen->height}},
                   std::nullopt);
    return Captured{key, std::move(*screen), midpoint(stamp_start, stamp_end), std::nullopt};
  }

  // Raw failed: fall back to PNG and keep the back-off books.
  bool first_default_failure = false;
  if (key.empty() && !resolved_default) {
    if (auto d = default_ready_device()) {
      key = *d;
      first_default_failure = true;
    }
  }
  PngTimed png = png_timed(key, stamp);
  {
    auto g = st.backends.lock();
    if (first_default_failure) {
      logging::debug(TARGET, "Screen capture on {}: gzip raw capture failed: {}", label(), failure->text);
      g->erase("");
      (*g)[key] = RawBackoff{};
    } else {
      RawBackoff& e = (*g)[key];
      std::uint32_t first = failure->format_failure && png.result ? 600 : 30;
      Instant t = now();
      if (e.active && !probe) {
        logging::debug(TARGET, "Screen capture on {}: gzip raw capture failed: {}", label(), failure->text);
      } else if (e.active && probe) {
        std::uint32_t len = clamp_len(static_cast<std::uint64_t>(e.active->length) * 2, first);
        e.active = RawBackoff::Active{t + std::chrono::seconds(len), len};
        logging::info(TARGET, "Screen capture on {}: gzip raw capture still failing, staying on PNG; next retry in {}s: {}",
                      label(), len, failure->text);
      } else {
        e.consecutive_failures += 1;
        if (e.consecutive_failures < 3) {
          logging::debug(TARGET, "Screen capture on {}: gzip raw capture failed: {}", label(), failure->text);
        } else {
          std::uint32_t len = first;
          if (e.last_restore && t - e.last_restore->restored_at < std::chrono::seconds(MAX_BACKOFF))
            len = clamp_len(static_cast<std::uint64_t>(e.last_restore->length) * 2, first);
          e.active = RawBackoff::Active{t + std::chrono::seconds(len), len};
          e.consecutive_failures = 0;
          logging::warn(TARGET,
                        "Screen capture on {}: gzip raw capture failed {} times in a row, using PNG; retrying gzip in "
                        "{}s: {}",
                        label(), 3, len, failure->text);
        }
      }
    }
  }
  if (!png.result) return std::unexpected(png.result.error());
  return Captured{key, PngScreen{std::move(*png.result)}, midpoint(png.start, png.end), png.start};
}

}  // namespace adb
