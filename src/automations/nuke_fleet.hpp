#pragma once
// Nuke Fleet: taps Nuke once the run reaches a scheduled fleet wave (the game's table per
// tier, or a custom schedule) and keeps the run going. The last wave it fired at is kept in
// the settings store so that a restart does not fire twice at one fleet; while a fleet is
// close it holds back the claim visits that would leave the battle screen.
#include <yaml-cpp/yaml.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "automations/automations.hpp"
#include "automations/battle_kit.hpp"
#include "db.hpp"
#include "util/sync.hpp"
#include "wave_tracker.hpp"

namespace automations::nuke_fleet {

using SharedTracker = std::shared_ptr<util::Poisonable<wave_tracker::WaveTracker>>;

// One tier's schedule: fleets from `first` every `interval` waves, and from `bonus` also
// every 100 waves.
struct FleetRow {
  std::string_view tier;
  std::uint64_t first;
  std::uint64_t interval;
  std::optional<std::uint64_t> bonus;
};
extern const std::array<FleetRow, 25> FLEET_TABLE;

inline constexpr std::string_view LAST_FIRED_KEY = "automation.nuke_fleet.last_fired_wave";

class NukeFleetAutomation : public Automation {
 public:
  // Inputs leave through `route`: by default the guarded frame input.
  NukeFleetAutomation(std::shared_ptr<db::Database> db, SharedTracker tracker, const YAML::Node& config_root,
                      ClockPtr clock, InputRoute route = frame_sender);

  std::string_view name() const override { return "nuke_fleet"; }
  std::string_view description() const override;
  bool enabled() const override { return enabled_; }
  std::optional<Duration> capture_refresh_after() const override { return std::chrono::milliseconds(500); }
  bool needs_battle_abilities() const override { return true; }
  bool holds_claim_visits() const override;
  void set_enabled(bool enabled) override { enabled_ = enabled; }
  std::vector<Json> settings_schema() const override;
  void configure(const Settings& settings) override;
  std::optional<Json> on_observed_frame(const Frame& frame, const game_state::Snapshot& snapshot,
                                        std::string_view serial, bool dry_run) override;
  void on_device_changed() override;
  Json get_status() const override;

  // The next wave to fire at, else none (no tier, no schedule row, or a target past the
  // 64-bit range).
  std::optional<std::int64_t> next_target(bool dry_run) const;
  // The tap step on a frame that shows a usable Nuke at `point`.
  std::optional<Json> tick_with(bool dry_run, const screen_controls::Target& nuke, adb::Tap point,
                                const InputSender& send);

  std::optional<std::int64_t> last_fired_wave() const { return last_fired_; }

 private:
  Instant now() const { return clock_->now(); }

  std::shared_ptr<db::Database> db_;
  SharedTracker tracker_;
  ClockPtr clock_;
  InputRoute route_;
  bool enabled_ = false;
  std::string mode_ = "fleet_table";
  std::string tier_ = "auto";
  std::uint64_t first_wave_ = 2500;
  std::uint64_t interval_waves_ = 1000;
  bool include_bonus_ = true;
  double match_threshold_ = 0.8;
  double post_tap_cooldown_ = 5.0;
  std::optional<std::int64_t> last_fired_;
  std::optional<std::int64_t> dry_last_fired_;
  bool dry_mode_ = false;
  std::optional<std::int64_t> last_seen_wave_;
  std::optional<std::int64_t> last_seen_tier_;
  Instant next_tap_;
  std::int64_t held_target_ = 0;
  std::optional<Instant> hold_start_;
  std::uint64_t fires_ = 0;
};

}  // namespace automations::nuke_fleet
