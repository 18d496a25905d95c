// The requested stream quality and the status record the window polls.
#include <chrono>
#include <optional>

#include "db.hpp"
#include "scrcpy/internal.hpp"

namespace scrcpy {

using namespace detail;

std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

StreamConfig StreamConfig::from_db(db::Database& database) {
  auto take = [&](std::string_view key, std::uint64_t lo, std::uint64_t hi, std::uint32_t fallback) -> std::uint32_t {
    auto stored = database.get_setting(key);
    if (!stored || !stored->has_value()) return fallback;
    const Json& v = **stored;
    if (!v.is_number_integer()) return fallback;  // 8.0 is a fraction here, not an integer
    std::uint64_t n = 0;
    if (v.is_number_unsigned()) {
      n = v.get<std::uint64_t>();
    } else {
      std::int64_t i = v.get<std::int64_t>();
      if (i < 0) return fallback;
      n = static_cast<std::uint64_t>(i);
    }
    if (n < lo || n > hi) return fallback;
    return static_cast<std::uint32_t>(n);
  };
  StreamConfig c;
  c.max_size = take("stream_max_size", 0, 8192, 0);
  c.max_fps = take("stream_max_fps", 0, 240, 0);
  c.bit_rate_mbps = take("stream_bit_rate_mbps", 1, 256, 64);
  return c;
}

Json StreamConfig::to_json() const {
  return Json{{"maxSize", max_size}, {"maxFps", max_fps}, {"bitRateMbps", bit_rate_mbps}};
}

ScreenStreamStatus ScreenStreamStatus::initial() {
  ScreenStreamStatus s;
  s.stopped_at_ms = now_ms();
  return s;
}

namespace {
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
}  // namespace

Json ScreenStreamStatus::to_json() const {
  Json j = Json::object();
  j["ok"] = ok;
  j["running"] = running;
  j["state"] = state;
  j["version"] = version;
  j["port"] = or_null(port);
  j["controlConnected"] = control_connected;
  j["videoCodec"] = or_null(video_codec);
  j["videoWidth"] = or_null(video_width);
  j["videoHeight"] = or_null(video_height);
  j["bytesRead"] = bytes_read;
  j["frames"] = frames;
  j["bytesPerSecond"] = bytes_per_second;
  j["firstFrameMs"] = or_null(first_frame_ms);
  j["startedAtMs"] = or_null(started_at_ms);
  j["stoppedAtMs"] = or_null(stopped_at_ms);
  j["error"] = or_null(error);
  j["lastServerLog"] = or_null(last_server_log);
  j["deviceProblem"] = or_null(device_problem);
  j["requestedQuality"] = requested_quality.to_json();
  j["droppedFrames"] = dropped_frames;
  return j;
}

ScreenStreamStatus lock_failed_status() {
  ScreenStreamStatus s = ScreenStreamStatus::initial();
  s.ok = false;
  s.state = "error";
  s.error = "Screen stream state lock failed";
  return s;
}

}  // namespace scrcpy
