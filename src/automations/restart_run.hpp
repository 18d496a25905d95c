#pragma once
// Restarts a finished run: once the results screen's retry button has stayed in place for a
// while, taps it once and rests for a cooldown.
#include <cstdint>
#include <optional>

#include "automations/automations.hpp"

namespace automations::restart_run {

class RestartRunAutomation final : public Automation {
 public:
  // Inputs leave through `route`: by default the guarded frame input.
  explicit RestartRunAutomation(ClockPtr clock = system_clock(), InputRoute route = frame_sender);

  std::string_view name() const override;
  std::string_view description() const override;
  bool enabled() const override { return enabled_; }
  void set_enabled(bool enabled) override;
  std::vector<Json> settings_schema() const override;
  void configure(const Settings& settings) override;
  std::optional<Json> on_observed_frame(const Frame& frame, const game_state::Snapshot& snapshot,
                                        std::string_view serial, bool dry_run) override;
  std::optional<Json> on_tick_without_frame(std::string_view, bool) override;
  void on_device_changed() override;
  Json get_status() const override;

  double match_threshold() const { return match_threshold_; }
  double delay_secs() const { return delay_secs_; }
  double cooldown_secs() const { return cooldown_secs_; }

 private:
  struct Candidate {
    Instant since;
    std::int32_t x = 0, y = 0;
    std::uint64_t screen_epoch = 0;
  };
  void forget();

  ClockPtr clock_;
  InputRoute route_;
  double match_threshold_ = 0.8;
  double delay_secs_ = 2.0;
  double cooldown_secs_ = 10.0;
  bool enabled_ = false;
  std::optional<Candidate> candidate_;
  std::optional<Instant> last_restart_;
  std::optional<Instant> last_capture_;
  std::uint64_t restarts_ = 0;
};

}  // namespace automations::restart_run
