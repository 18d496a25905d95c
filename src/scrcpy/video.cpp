// The video reader: the server's codec and packet headers, and the thread that passes packets on.
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "adb.hpp"
#include "logging.hpp"
#include "scrcpy/internal.hpp"

namespace scrcpy {

using namespace detail;

namespace {

std::string codec_name(std::uint32_t id) {
  switch (id) {
    case 0x68323634: return "h264";
    case 0x68323635: return "h265";
    case 0x00617631: return "av1";
    default: return "unknown";
  }
}

// The end of a stream the reader saw by itself: the server and the forward go first.
void reader_finish(VideoReaderArgs& a, const StreamChannel& channel, std::uint64_t bytes, std::uint64_t frames,
                   const std::optional<std::string>& error) {
  cleanup_child(*a.child);
  (void)remove_forward(a.serial, a.port);
  // A stop under way does not wait for adb.
  const auto problem = error && !a.stop->load() ? device_problem(a.serial) : std::nullopt;
  send_event(channel, error ? ScreenStreamEvent::error(*error, problem) : ScreenStreamEvent::stopped(bytes, frames));
  ScrcpyStreamState::mark_reader_stopped(*a.inner, a.port, bytes, frames, error, problem);
  a.socket.close();
}

}  // namespace

std::optional<std::string> detail::device_problem(std::string_view serial) {
  auto ready = adb::selected_device_serial(serial);
  if (ready) return std::nullopt;
  return ready.error();
}

std::expected<CodecHeader, std::string> parse_codec_header(std::span<const std::uint8_t, 12> bytes) {
  CodecHeader h{codec_name(static_cast<std::uint32_t>(get_be(bytes.data(), 4))),
                static_cast<std::uint32_t>(get_be(bytes.data() + 4, 4)),
                static_cast<std::uint32_t>(get_be(bytes.data() + 8, 4))};
  // A peer that is no scrcpy server, or a broken one: nothing of it reaches the page.
  if (h.width < 1 || h.width > MAX_VIDEO_SIDE || h.height < 1 || h.height > MAX_VIDEO_SIDE)
    return std::unexpected(fmt::format("scrcpy video size {}x{} is implausible", h.width, h.height));
  return h;
}

std::expected<PacketHeader, std::string> parse_packet_header(std::span<const std::uint8_t, 12> bytes) {
  PacketHeader h{get_be(bytes.data(), 8), static_cast<std::uint32_t>(get_be(bytes.data() + 8, 4))};
  if (h.size == 0 || h.size > MAX_PACKET) return std::unexpected(fmt::format("Invalid scrcpy packet size: {}", h.size));
  return h;
}

void read_video_stream(VideoReaderArgs a) {
  using Clock = std::chrono::steady_clock;
  const StreamChannel& channel = *a.channel;
  const std::atomic<bool>& stop = *a.stop;
  while (!a.ready->load()) {
    if (stop.load()) return;  // the socket closes with `a`
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  send_event(channel, ScreenStreamEvent::started(a.port));

  auto quiet = [&](const IoError& e) { return e.kind == IoError::Kind::EndOfStream && stop.load(); };

  std::array<std::uint8_t, 12> header{};
  auto meta = read_exact_interruptible_until(a.socket, header, stop,
                                             Clock::now() + std::chrono::milliseconds(g_metadata_ms.load()));
  if (!meta) {
    if (quiet(meta.error())) return;
    std::string message = meta.error().kind == IoError::Kind::TimedOut
                              ? "timed out waiting for scrcpy video metadata; Android server did not write the codec header"
                              : "scrcpy video codec metadata read failed: " + meta.error().message;
    {
      auto g = a.inner->lock();
      if (!g.poisoned() && g->status.last_server_log && !g->status.last_server_log->empty())
        message += "; last server log: " + *g->status.last_server_log;
    }
    reader_finish(a, channel, 0, 0, message);
    return;
  }

  auto parsed = parse_codec_header(header);
  if (!parsed) {
    reader_finish(a, channel, 0, 0, parsed.error());
    return;
  }
  const auto& [codec, width, height] = *parsed;
  update_status(*a.inner, [&](ScreenStreamStatus& s) {
    s.state = "waiting_first_frame";
    s.video_codec = codec;
    s.video_width = width;
    s.video_height = height;
  });
  send_event(channel, ScreenStreamEvent::video_codec(codec, width, height));

  std::uint64_t bytes = 12, frames = 0;
  bool first_seen = false;
  auto mark = Clock::now();
  std::uint64_t mark_bytes = bytes;
  std::optional<std::string> error;

  while (!stop.load()) {
    auto h = read_exact_interruptible(a.socket, header, stop);
    if (!h) {
      if (!quiet(h.error())) error = "scrcpy video header read failed: " + h.error().message;
      break;
    }
    auto packet = parse_packet_header(header);
    if (!packet) {
      error = packet.error();
      break;
    }
    const std::uint64_t word = packet->word;
    const std::uint32_t size = packet->size;
    std::vector<std::uint8_t> payload(size);
    auto p = read_exact_interruptible(a.socket, payload, stop);
    if (!p) {
      if (!quiet(p.error())) error = "scrcpy video packet read failed: " + p.error().message;
      break;
    }
    bytes += static_cast<std::uint64_t>(size) + 12;
    if (!packet->config()) {
      frames += 1;
      if (!first_seen) {
        first_seen = true;
        auto elapsed = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - a.started).count());
        update_status(*a.inner, [&](ScreenStreamStatus& s) {
          s.running = true;
          s.state = "streaming";
          s.bytes_read = bytes;
          s.frames = 1;
          s.first_frame_ms = elapsed;
        });
        send_event(channel, ScreenStreamEvent::first_frame(bytes, elapsed));
        logging::info(TARGET, "scrcpy stream decoded first packet after {}ms", elapsed);
      }
    }

    std::vector<std::vector<std::uint8_t>> out;
    {
      auto f = a.flow->lock();
      if (f.poisoned()) {
        error = "Video flow lock failed";
        break;
      }
      out = f->admit(word, payload);
    }
    bool sent = true;
    for (const auto& packet : out) {
      if (!channel.send_bytes(packet)) {
        sent = false;
        break;
      }
    }
    if (!sent) {
      error = "scrcpy video channel closed";
      break;
    }

    auto now = Clock::now();
    if (now - mark >= std::chrono::seconds(1)) {
      double secs = std::chrono::duration<double>(now - mark).count();
      double rate = std::round(static_cast<double>(bytes > mark_bytes ? bytes - mark_bytes : 0) / secs);
      std::uint64_t bps = rate >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(rate);
      std::uint64_t dropped = 0;
      {
        auto f = a.flow->lock();
        if (!f.poisoned()) dropped = f->dropped;
      }
      update_status(*a.inner, [&](ScreenStreamStatus& s) {
        s.bytes_read = bytes;
        s.frames = frames;
        s.bytes_per_second = bps;
        s.dropped_frames = dropped;
      });
      send_event(channel, ScreenStreamEvent::stats(bytes, frames, bps, dropped));
      mark = now;
      mark_bytes = bytes;
    }
  }
  reader_finish(a, channel, bytes, frames, error);
}

}  // namespace scrcpy
