// The events of a stream and the page channel they travel on.
#include <string>

#include "scrcpy/internal.hpp"

namespace scrcpy {

using namespace detail;

namespace {
ScreenStreamEvent make_event(std::string name, util::json::Ordered data) { return {std::move(name), std::move(data)}; }
}  // namespace

ScreenStreamEvent ScreenStreamEvent::starting(std::uint16_t port) {
  util::json::Ordered d;
  d["version"] = VERSION;
  d["port"] = port;
  return make_event("starting", std::move(d));
}
ScreenStreamEvent ScreenStreamEvent::started(std::uint16_t port) {
  util::json::Ordered d;
  d["version"] = VERSION;
  d["port"] = port;
  d["control"] = true;
  return make_event("started", std::move(d));
}
ScreenStreamEvent ScreenStreamEvent::video_codec(std::string_view codec, std::uint32_t width, std::uint32_t height) {
  util::json::Ordered d;
  d["codec"] = codec;
  d["width"] = width;
  d["height"] = height;
  return make_event("videoCodec", std::move(d));
}
ScreenStreamEvent ScreenStreamEvent::first_frame(std::uint64_t bytes_read, std::uint64_t elapsed_ms) {
  util::json::Ordered d;
  d["bytesRead"] = bytes_read;
  d["elapsedMs"] = elapsed_ms;
  return make_event("firstFrame", std::move(d));
}
ScreenStreamEvent ScreenStreamEvent::stats(std::uint64_t bytes_read, std::uint64_t frames,
                                           std::uint64_t bytes_per_second, std::uint64_t dropped) {
  util::json::Ordered d;
  d["bytesRead"] = bytes_read;
  d["frames"] = frames;
  d["bytesPerSecond"] = bytes_per_second;
  d["droppedFrames"] = dropped;
  return make_event("stats", std::move(d));
}
ScreenStreamEvent ScreenStreamEvent::error(std::string_view message, const std::optional<std::string>& device_problem) {
  util::json::Ordered d;
  d["error"] = message;
  d["deviceProblem"] = device_problem ? util::json::Ordered(*device_problem) : util::json::Ordered(nullptr);
  return make_event("error", std::move(d));
}
ScreenStreamEvent ScreenStreamEvent::stopped(std::uint64_t bytes_read, std::uint64_t frames) {
  util::json::Ordered d;
  d["bytesRead"] = bytes_read;
  d["frames"] = frames;
  return make_event("stopped", std::move(d));
}

std::string ScreenStreamEvent::to_text() const {
  util::json::Ordered j;
  j["event"] = name;
  j["data"] = data.is_null() ? util::json::Ordered::object() : data;
  std::string text;
  text.reserve(128);
  text += util::json::dump(j);
  return text;
}

std::expected<void, std::string> StreamChannel::send(const ScreenStreamEvent& event) const {
  if (!channel_) return std::unexpected(std::string("channel closed"));
  return channel_->send_text(event.to_text());
}

std::expected<void, std::string> StreamChannel::send_bytes(std::span<const std::uint8_t> bytes) const {
  if (!channel_) return std::unexpected(std::string("channel closed"));
  return channel_->send_bytes(bytes);
}

void StreamChannel::close() const {
  if (channel_) channel_->close();
}

}  // namespace scrcpy
