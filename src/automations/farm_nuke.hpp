/*
 * Supplies the Nuke-specific answers that the shared kit asks for through its virtual hooks.
 * `ability_step` hands each observation to one of two private steps, one that waits and taps and
 * one that confirms. They pass control through the phase, while the confirmation flag later
 * permits the exit from the run.
 */
#pragma once
// Farm Nuke: waits until Nuke has been offered for a while, taps it, confirms that it fired,
// then surrenders the run through the game's menu, restarts it and counts the cycle.
#include <optional>

#include "automations/battle_kit.hpp"

namespace automations::farm_nuke {

class FarmNukeAutomation : public battle_kit::Kit {
 public:
  explicit FarmNukeAutomation(ClockPtr clock, InputRoute route = frame_sender);

  std::string_view name() const override { return "farm_nuke"; }
  std::string_view description() const override;
  void set_enabled(bool enabled) override;
  std::vector<Json> settings_schema() const override;
  void configure(const Settings& settings) override;
  void on_device_changed() override { reset(); }
  Json get_status() const override;

  // Releases the flow with the reason.
  Json recover(std::string_view reason) { return *release(reason); }

  // Public so that the settings table in the source file can reach them through member pointers.
  double match_threshold = 0.94;
  double nuke_delay_secs = 60.0;
  double click_delay_secs = 2.0;
  double menu_check_cooldown = 5.0;

 protected:
  std::string_view id() const override { return "farm_nuke"; }
  Duration input_delay() const override { return battle_kit::from_secs(click_delay_secs); }
  double threshold() const override { return match_threshold; }
  bool foreign_input_fatal() const override;
  bool ability_evidence() const override;
  bool results_shortcut() const override { return true; }
  Duration retry_delay() const override { return battle_kit::from_secs(menu_check_cooldown); }
  void reset_member() override;
  bool lost_screen_releases() override;
  // Every release ends in the recovery phase, from which `leave_recovering` returns to `ability`.
  battle_kit::Phase release_phase(bool) const override { return battle_kit::Phase::recovering_screen; }
  std::optional<Json> ability_step(const run_controls::Observation& obs, bool dry_run,
                                   const InputSender& send) override;
  std::optional<std::string_view> sequence_guard(battle_kit::Phase phase) const override;
  // A run whose Nuke is not confirmed may not be given up.
  bool exit_allowed() const override { return nuke_confirmed_; }
  bool leave_opening(const run_controls::Observation&) override { return false; }
  const screen_controls::Target* new_run_control(const run_controls::Observation& obs) const override;
  std::optional<Json> new_run_confirmed() override;
  void leave_recovering() override;

 private:
  std::optional<Json> waiting_for_nuke(const run_controls::Observation& obs, bool dry_run,
                                       const InputSender& send);
  std::optional<Json> confirming_nuke(const run_controls::Observation& obs);

  // Time of the first usable sighting in the current wait; losing the Nuke clears it, so the delay
  // starts again from zero.
  std::optional<Instant> nuke_wait_start_;
  // Set once the control has stayed absent long enough, and cleared by `reset_member`.
  bool nuke_confirmed_ = false;
};

}  // namespace automations::farm_nuke
