#include "automations/automations.hpp"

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
