#include "adb.hpp"

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

#include "adb/capture_ladder.hpp"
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

struct CaptureState {
  util::Poisonable<std::unordered_map<std::string, CaptureLadder>> backends;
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

namespace {

constexpr std::size_t BUFFER_START = 16777216;

struct RawLayout {
  std::uint32_t width, height;
  RawFormat format;
  std::size_t pixels;
};

// The header's verdict on a content of `produced` bytes whose first bytes are `head`.
std::expected<RawLayout, RawDecodeError> raw_layout(const std::uint8_t* head, std::size_t produced) {
  if (produced < 12) return std::unexpected(RawDecodeError{"raw capture header is truncated", true});
  auto* content = reinterpret_cast<const char*>(head);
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
  return RawLayout{w, h, format, pixels};
}

RawDecodeError inflate_error(const std::string& e) {
  // More content than any frame the cap lets through: the pixels could only be a cut-off
  // part of the image, so it is refused whatever its header says.
  if (e == util::gzip::TOO_LARGE)
    return RawDecodeError{fmt::format("raw capture has more than {} bytes", RAW_CONTENT_LIMIT), true};
  std::string_view why = e;
  if (util::gzip::is_corrupt(why) && why.size() > util::gzip::CORRUPT.size() + 2)
    why.remove_prefix(util::gzip::CORRUPT.size() + 2);
  return RawDecodeError{fmt::format("raw capture is not intact: {}", why), false};
}

// A content that cannot be a frame (longer than its header's frame, or a header that names
// none): its length is counted, never held, and the header says why it is refused.
RawDecodeError refused_uncounted(std::span<const std::uint8_t> stream) {
  auto length = util::gzip::inflated_length(stream, RAW_CONTENT_LIMIT);
  if (!length) return inflate_error(length.error());
  auto head = util::gzip::inflate_prefix(stream, 12);
  if (!head) return inflate_error(head.error());
  auto layout = raw_layout(head->data(), head->size() < 12 ? head->size() : *length);
  if (!layout) return layout.error();
  return RawDecodeError{fmt::format("raw capture has {} bytes for {}x{}", *length, layout->width, layout->height), true};
}

// Inflates the member into `buffer` and answers its layout; the pixels are the buffer's last
// `pixels` bytes.
template <class Buffer>
std::expected<RawLayout, RawDecodeError> decode_into(std::span<const std::uint8_t> stream, std::size_t bound,
                                                     Buffer& buffer) {
  if (bound == 0) return std::unexpected(refused_uncounted(stream));
  if (buffer.capacity() < BUFFER_START) buffer.reserve(BUFFER_START);
  auto inflated = util::gzip::inflate(stream, bound, buffer, bound);
  if (!inflated) {
    if (inflated.error() == util::gzip::TOO_LARGE && bound < RAW_CONTENT_LIMIT) return std::unexpected(refused_uncounted(stream));
    return std::unexpected(inflate_error(inflated.error()));
  }
  return raw_layout(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size());
}

// The member after the device's preamble, or the transport failure.
std::expected<std::span<const std::uint8_t>, RawDecodeError> gzip_member(std::string_view output) {
  static const char gzip_magic[] = {'\x1f', '\x8b', '\x08'};
  std::size_t at = find_within(output, std::string_view(gzip_magic, 3), SEARCH_WINDOW);
  if (at == std::string_view::npos) return std::unexpected(RawDecodeError{"raw capture returned no gzip stream", true});
  return std::span(reinterpret_cast<const std::uint8_t*>(output.data() + at), output.size() - at);
}

// No content is longer than the frame its header names (4 bytes a pixel and the longer header
// at most): that sizes the buffer, never the member's length field, which a cut stream does
// not have. 0 when the header names no frame.
std::size_t frame_bound(std::span<const std::uint8_t> stream) {
  auto head = util::gzip::inflate_prefix(stream, 12);
  if (!head || head->size() != 12) return 0;
  auto* h = reinterpret_cast<const char*>(head->data());
  std::uint32_t w = le32(h), rows = le32(h + 4);
  if (w < 1 || w > 16384 || rows < 1 || rows > 16384) return 0;
  return std::min<std::size_t>(RAW_CONTENT_LIMIT, std::size_t(w) * rows * 4 + 16);
}

RawScreen screen_of(const RawLayout& layout) {
  RawScreen screen;
  screen.width = layout.width;
  screen.height = layout.height;
  screen.format = layout.format;
  return screen;
}

// A failed decode keeps no more room than one frame needs.
template <class Buffer>
void shrink_after_failure(Buffer& buffer, std::size_t bound) {
  if (buffer.capacity() > std::max(BUFFER_START, bound + 1)) Buffer().swap(buffer);
}

}  // namespace

namespace {

// The member found, sized by its header's frame and inflated into `buffer`, which keeps no more
// room than one frame after a failure.
template <class Buffer>
std::expected<RawLayout, RawDecodeError> decode_layout(std::string_view output, Buffer& buffer) {
  auto stream = gzip_member(output);
  if (!stream) return std::unexpected(stream.error());
  const std::size_t bound = frame_bound(*stream);
  auto layout = decode_into(*stream, bound, buffer);
  if (!layout) shrink_after_failure(buffer, bound);
  return layout;
}

}  // namespace

std::expected<RawScreen, RawDecodeError> decode_raw_capture(std::string_view output, std::vector<std::uint8_t>& buffer) {
  auto layout = decode_layout(output, buffer);
  if (!layout) return std::unexpected(layout.error());
  RawScreen screen = screen_of(*layout);
  screen.pixels.assign(reinterpret_cast<const char*>(buffer.data()) + (buffer.size() - layout->pixels), layout->pixels);
  return screen;
}

std::expected<RawScreen, RawDecodeError> decode_raw_capture(std::string_view output, std::string&& storage) {
  auto layout = decode_layout(output, storage);
  if (!layout) return std::unexpected(layout.error());
  RawScreen screen = screen_of(*layout);
  screen.offset = storage.size() - layout->pixels;
  screen.pixels = std::move(storage);
  return screen;
}

namespace {
thread_local std::string kept_storage;
}

void reuse_capture_storage(RawScreen&& screen) {
  if (screen.pixels.capacity() > kept_storage.capacity()) kept_storage = std::move(screen.pixels);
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
    if (it != g->end()) {
      CaptureLadder::Method method = it->second.next(now());
      skip_raw = method == CaptureLadder::Method::Png;
      probe = method == CaptureLadder::Method::Probe;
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
    auto decoded = decode_raw_capture(run.out, std::move(kept_storage));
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
      if (it != g->end()) {
        CaptureLadder::Event event = it->second.record(CaptureLadder::Outcome::RawWorked, probe, raw_end);
        if (event == CaptureLadder::Event::Restored) {
          logging::info(TARGET, "Screen capture on {}: gzip raw capture works again", label());
        } else if (event == CaptureLadder::Event::Settled) {
          g->erase(it);
        }
      }
    }
    record_capture(caller_serial,
                   Json{{"ok", true}, {"method", "exec-out-gzip"}, {"bytes", screen->bytes().size()},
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
      (*g)[key] = CaptureLadder{};
    } else {
      CaptureLadder& ladder = (*g)[key];
      auto outcome = failure->format_failure && png.result ? CaptureLadder::Outcome::RawUnreadable
                                                           : CaptureLadder::Outcome::RawFailed;
      switch (ladder.record(outcome, probe, now())) {
        case CaptureLadder::Event::StillFailing:
          logging::info(TARGET, "Screen capture on {}: gzip raw capture still failing, staying on PNG; next retry in {}s: {}",
                        label(), *ladder.back_off(), failure->text);
          break;
        case CaptureLadder::Event::SwitchedToPng:
          logging::warn(TARGET,
                        "Screen capture on {}: gzip raw capture failed {} times in a row, using PNG; retrying gzip in "
                        "{}s: {}",
                        label(), CaptureLadder::FAILURES_BEFORE_PNG, *ladder.back_off(), failure->text);
          break;
        default:
          logging::debug(TARGET, "Screen capture on {}: gzip raw capture failed: {}", label(), failure->text);
      }
    }
  }
  if (!png.result) return std::unexpected(png.result.error());
  return Captured{key, PngScreen{std::move(*png.result)}, midpoint(png.start, png.end), png.start};
}

}  // namespace adb
