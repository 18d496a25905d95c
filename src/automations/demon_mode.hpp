#pragma once
// Demon Mode, built twice: "demon_mode" keeps the ability active whenever it is offered;
// "farm_demon_mode" fires it, waits for the effect to end, then surrenders and restarts the
// run through the game's menu and counts the cycle.
#include <yaml-cpp/yaml.h>

#include <optional>

#include "automations/battle_kit.hpp"

namespace automations::demon_mode {

class DemonModeAutomation : public battle_kit::Kit {
 public:
  DemonModeAutomation(bool farm, ClockPtr clock, InputRoute route = frame_sender);

  std::string_view name() const override { return id(); }
  std::string_view description() const override;
  void set_enabled(bool enabled) override;
  std::vector<Json> settings_schema() const override;
  void configure(const Settings& settings) override;
  void on_device_changed() override;
  Json get_status() const override;

  // The "demon_mode" section of the configuration root: a boolean "enabled" sets the flag,
  // and the section goes through `configure`; no section changes nothing.
  void apply_config_section(const YAML::Node& root);
  // Follows an active effect: marks it observed once its marker is steady.
  std::optional<Json> confirm_active(const run_controls::Observation& obs, bool dry_run);
  // Releases the flow with the reason.
  Json recovery(std::string_view reason) { return *release(reason); }

  bool farm() const { return farm_; }
  bool effect_observed() const { return effect_observed_; }

  double match_threshold = 0.94;
  double action_interval_secs = 1.0;
  double post_click_cooldown = 10.0;

 protected:
  std::string_view id() const override { return farm_ ? "farm_demon_mode" : "demon_mode"; }
  Duration input_delay() const override { return battle_kit::from_secs(action_interval_secs); }
  double threshold() const override { return match_threshold; }
  bool foreign_input_fatal() const override;
  bool ability_evidence() const override;
  bool results_shortcut() const override { return farm_; }
  Duration retry_delay() const override { return std::chrono::seconds(5); }
  void reset_member() override;
  bool lost_screen_releases() override;
  battle_kit::Phase release_phase(bool navigation_was_running) const override;
  std::optional<Json> ability_step(const run_controls::Observation& obs, bool dry_run,
                                   const InputSender& send) override;
  std::optional<std::string_view> sequence_guard(battle_kit::Phase phase) const override;
  bool exit_allowed() const override { return true; }
  bool leave_opening(const run_controls::Observation& obs) override;
  const screen_controls::Target* new_run_control(const run_controls::Observation& obs) const override;
  std::optional<Json> new_run_confirmed() override;
  void leave_recovering() override { phase(battle_kit::Phase::ability); }

 private:
  std::optional<Json> waiting_for_demon_mode(const run_controls::Observation& obs, bool dry_run,
                                             const InputSender& send);
  std::optional<Json> waiting_for_end(const run_controls::Observation& obs, bool dry_run);

  bool farm_;
  bool effect_observed_ = false;
  bool activation_pending_ = false;
};

}  // namespace automations::demon_mode
