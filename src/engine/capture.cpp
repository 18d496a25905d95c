// The capture job: the app in front, one still capture, its colour and grey images.
#include <opencv2/imgproc.hpp>

#include <limits>

#include "engine/runtime.hpp"
#include "health/health.hpp"
#include "logging.hpp"
#include "util/png.hpp"

namespace engine {

namespace {

constexpr std::string_view LOG = "app_lib::engine";
constexpr auto FOCUS_FRESH_FOR = std::chrono::seconds(2);
constexpr auto RECONNECT_EVERY = std::chrono::seconds(30);
// Between repairs, how often the reason shown for an unusable phone is read again.
constexpr auto REASON_EVERY = std::chrono::seconds(5);

std::optional<Focus> focus_of(const std::optional<std::string>& foreground, std::string_view package) {
  if (!foreground) return std::nullopt;
  auto value = *foreground == package ? game_state::AppVisibility::foreground : game_state::AppVisibility::background;
  return Focus{value, "android_window_focus", std::nullopt};
}

}  // namespace

cv::Mat FrameBuffers::take(cv::Size size, int type) {
  // At most a few frames are held at once (the jobs' capture, the last ones kept to compare).
  constexpr std::size_t KEPT = 4;
  for (const cv::Mat& m : kept_)
    if (m.u && CV_XADD(&m.u->refcount, 0) == 1 && m.size() == size && m.type() == type) return m;
  cv::Mat fresh(size, type);
  if (kept_.size() < KEPT) {
    kept_.push_back(fresh);
  } else {
    // Every kept image is in use or of another size: the oldest that is free (or none) makes room.
    for (cv::Mat& m : kept_)
      if (!m.u || CV_XADD(&m.u->refcount, 0) == 1) {
        m = fresh;
        break;
      }
  }
  return fresh;
}

std::optional<DecodedScreen> decode_screen(const adb::Screen& screen, FrameBuffers& buffers) {
  try {
    DecodedScreen out;
    if (const auto* png = std::get_if<adb::PngScreen>(&screen)) {
      if (png->bytes.empty() || png->bytes.size() > std::size_t(std::numeric_limits<int>::max())) return std::nullopt;
      out.color = util::png::decode(png->bytes, util::png::Mode::color);
      if (out.color.empty() || out.color.type() != CV_8UC3) return std::nullopt;
      out.grey = buffers.take(out.color.size(), CV_8UC1);
      cv::cvtColor(out.color, out.grey, cv::COLOR_BGR2GRAY);
    } else {
      const auto& raw = std::get<adb::RawScreen>(screen);
      const std::string_view bytes = raw.bytes();
      const int channels = raw.format == adb::RawFormat::Rgb ? 3 : 4;
      // The size is checked before any view of the bytes: a short or long buffer is no frame.
      const std::uint64_t expected = std::uint64_t(raw.width) * raw.height * std::uint64_t(channels);
      if (raw.width == 0 || raw.height == 0 || expected != bytes.size() ||
          expected > std::uint64_t(std::numeric_limits<std::int32_t>::max()))
        return std::nullopt;
      const cv::Mat view(static_cast<int>(raw.height), static_cast<int>(raw.width), CV_8UC(channels),
                         const_cast<char*>(bytes.data()));
      const int to_bgr = raw.format == adb::RawFormat::Rgba  ? cv::COLOR_RGBA2BGR
                         : raw.format == adb::RawFormat::Rgb ? cv::COLOR_RGB2BGR
                                                             : cv::COLOR_BGRA2BGR;
      const int to_grey = raw.format == adb::RawFormat::Rgba  ? cv::COLOR_RGBA2GRAY
                          : raw.format == adb::RawFormat::Rgb ? cv::COLOR_RGB2GRAY
                                                              : cv::COLOR_BGRA2GRAY;
      out.color = buffers.take(view.size(), CV_8UC3);
      out.grey = buffers.take(view.size(), CV_8UC1);
      cv::cvtColor(view, out.color, to_bgr);
      cv::cvtColor(view, out.grey, to_grey);
      if (out.color.cols != static_cast<int>(raw.width)) return std::nullopt;
    }
    if (out.color.empty() || out.color.type() != CV_8UC3 || out.grey.empty()) return std::nullopt;
    return out;
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

std::optional<cv::Mat> decode_screen(const adb::Screen& screen) {
  FrameBuffers fresh;
  auto decoded = decode_screen(screen, fresh);
  if (!decoded) return std::nullopt;
  return std::move(decoded->color);
}

CaptureOutcome capture_with_focus(std::string_view device, std::optional<std::string_view> package,
                                  const automations::Clock& clock) {
  CaptureOutcome out;
  const Instant t0 = clock.now();
  const std::uint64_t epoch0 = adb::screen_epoch();
  // A held gesture (or a broken coordinator) answers the epoch that matches no frame: such a
  // frame could never be acted on.
  if (epoch0 == adb::NO_EPOCH) {
    out.own_input = true;
    return out;
  }
  std::optional<Focus> focus;
  if (package) focus = focus_of(adb::get_foreground_package(device, *package).first, *package);

  const std::uint64_t epoch1 = adb::screen_epoch();
  // The frame is stamped on the engine's clock, like every instant its age is measured against.
  auto captured = adb::capture_frame_timed(device, [&clock] { return clock.now(); });
  if (!captured) {
    logging::debug(LOG, "No frame captured — running frame-less automations only");
    return out;
  }
  // One capture at a time per thread (a worker's jobs run one after another).
  thread_local FrameBuffers buffers;
  auto decoded = decode_screen(captured->screen, buffers);
  if (auto* raw = std::get_if<adb::RawScreen>(&captured->screen)) adb::reuse_capture_storage(std::move(*raw));
  if (!decoded) {
    logging::debug(LOG, "Could not decode frame — running frame-less automations only");
    return out;
  }
  if (epoch1 != epoch0) {
    out.own_input = true;
    return out;
  }
  automations::Frame frame{std::move(decoded->color), std::move(decoded->grey), epoch0, captured->captured_at};
  Instant reference = t0;
  if (captured->fallback_started_at) {
    // The raw capture failed and a slower PNG capture made the image: the focus read before
    // it may be stale, so it is read again for the serial the capture ran on.
    reference = *captured->fallback_started_at;
    focus.reset();
    if (!captured->serial.empty() && package) {
      auto again = adb::get_foreground_package(captured->serial, *package).first;
      if (again && adb::screen_epoch() == epoch0) focus = focus_of(again, *package);
    }
  }
  if (clock.now() - reference > FOCUS_FRESH_FOR) focus.reset();
  out.frame = std::move(frame);
  out.focus = std::move(focus);
  return out;
}

}  // namespace engine

namespace engine::runtime {

namespace {

// What a connection report says when the capture before it hung: a phone listed ready, or a
// device list that could not be read, is a phone that does not answer; a reason the list
// gives (offline, not found) is said as it is.
Json answering(Json report, std::string_view serial) {
  auto error = report.find("error");
  const bool listed = error == report.end() || !error->is_string();
  if (listed) return Json{{"error", not_answering(serial)}};
  if (error->get_ref<const std::string&>().starts_with("Could not list ADB devices"))
    return Json{{"error", not_answering(serial) + " " + error->get<std::string>()}};
  return report;
}

}  // namespace

CaptureResult CaptureJobRunner::operator()(CaptureJob job) {
  const Instant t1 = clock_->now();
  if (watch_) watch_->capture_began(t1, job.key.device);
  CaptureOutcome outcome = capture ? capture(job.key.device, job.key.package)
                                   : capture_with_focus(job.key.device, job.key.package, *clock_);
  if (watch_) watch_->capture_ended();
  if (outcome.frame) {
    if (watch_) watch_->frame_arrived();
    health::capture_timed(std::chrono::duration<double, std::milli>(clock_->now() - t1).count());
    auto shot = std::make_shared<const Capture>(std::move(outcome.focus), job.key, std::move(*outcome.frame),
                                                std::move(job.vision));
    return {std::move(job.key), std::move(shot)};
  }
  // Our own input is no lost device: no drop is counted and no repair started.
  if (!outcome.own_input) {
    const Instant now = clock_->now();
    const bool hung = now - t1 >= NOT_ANSWERING_AFTER;
    if (!last_reconnect_ || now - *last_reconnect_ >= RECONNECT_EVERY) {
      last_reconnect_ = now;
      last_reason_check_ = now;
      health::adb_dropped();
      Json report = check ? check(job.key.device) : adb::connection_with(job.key.device, false);
      if (watch_) watch_->report(hung ? answering(std::move(report), job.key.device) : report);
    } else if (watch_ && (!last_reason_check_ || now - *last_reason_check_ >= REASON_EVERY)) {
      // Between repairs the device list alone says what is wrong now, without connecting:
      // the phone may go offline or away right after a repair, and the cause can change
      // before the next one (adb is back, the phone still away).
      last_reason_check_ = now;
      auto ready = adb::selected_device_serial(job.key.device);
      Json report = ready ? Json::object() : Json{{"error", ready.error()}};
      watch_->report(hung ? answering(std::move(report), job.key.device) : report);
    }
  }
  return {std::move(job.key), nullptr};
}

}  // namespace engine::runtime
