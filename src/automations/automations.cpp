/*
 * Supplies the steady and wall clock, the guarded input sender, the setting-descriptor helpers and
 * the default frame hooks. An observed frame falls from on_observed_frame to on_frame to on_tick,
 * each step dropping what the next does not take, so an automation overrides only the hook whose
 * detail it needs. If it overrides none, the frame ends as "no event".
 */
#include "automations/automations.hpp"

#include <cmath>
#include <thread>

namespace automations {

namespace {
class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  UtcTime utc() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

void Clock::sleep_for(Duration d) const { std::this_thread::sleep_for(d); }

ClockPtr system_clock() {
  // Never destroyed: threads that are never joined may still read it at exit.
  static const ClockPtr* clock = new ClockPtr(std::make_shared<SystemClock>());
  return *clock;
}

InputSender frame_sender(std::string_view serial, std::uint64_t screen_epoch, bool dry_run) {
  // The serial is copied into the closure because the sender may be called after the caller's
  // string_view has gone.
  return [serial = std::string(serial), screen_epoch, dry_run](const adb::FrameInput& input) {
    return adb::frame_input(serial, screen_epoch, input, dry_run);
  };
}

Json number_descriptor(std::string_view key, std::string_view label, Json value, Json min, Json max, Json step) {
  return Json{{"key", key},           {"label", label},     {"type", "number"},  {"value", std::move(value)},
              {"min", std::move(min)}, {"max", std::move(max)}, {"step", std::move(step)}};
}

Json whole_or_float(double v) {
  // 3.0 becomes the integer 3 and 2.5 stays a float. The bound keeps the cast within int64; NaN
  // fails the first test and infinity the second, so both stay floats.
  if (std::floor(v) == v && std::abs(v) < 9e15) return Json(static_cast<std::int64_t>(v));
  return Json(v);
}

std::optional<Json> Automation::on_tick(const cv::Mat*, std::string_view, bool) { return std::nullopt; }

std::optional<Json> Automation::on_frame(const Frame& frame, std::string_view serial, bool dry_run) {
  return on_tick(&frame.grey, serial, dry_run);
}

std::optional<Json> Automation::on_observed_frame(const Frame& frame, const game_state::Snapshot&,
                                                  std::string_view serial, bool dry_run) {
  return on_frame(frame, serial, dry_run);
}

Json Automation::get_full_info() const {
  Json info = Json::object();
  info["name"] = std::string(name());
  info["description"] = std::string(description());
  info["enabled"] = enabled();
  info["status"] = get_status();
  Json settings = Json::array();
  for (auto& descriptor : settings_schema()) settings.push_back(std::move(descriptor));
  info["settings"] = std::move(settings);
  return info;
}

}  // namespace automations
