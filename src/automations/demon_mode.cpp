#include "automations/demon_mode.hpp"

#include <algorithm>
#include <cmath>

#include "automations/identities.hpp"
#include "config.hpp"

namespace automations::demon_mode {

namespace {

using battle_kit::Phase;
using run_controls::DemonState;

const battle_kit::Twin TWIN{
    .action_event = "demon_mode_action",
    .recovery_event = "demon_mode_recovery",
    .act_checks_threshold = false,
    .invalid_recovers = true,
    // A low-confidence "surrender" must never end the player's run.
    .low_confidence_unseen = true,
    .reply_error_note = true,
    .uncertain_note = "Input reply uncertain; checking fresh pixels",
    .new_run_before_foreign = true,
    .foreign_clears_absence = true,
    .timeout_skipped_after_foreign = true,
    .results_restarts_navigation = true,
    .frame_size_text = "Screen geometry changed; reacquiring Demon Mode and battle controls",
    .foreign_input_text = "Other input interrupted the Demon Mode flow; reacquiring current screen",
    .new_run_text = "A different run was observed; previous Demon Mode evidence was discarded",
    .timeout_text = "Restart flow timed out; released navigation and will recheck current screen",
    .lost_screen_text = "Battle screen unavailable; released input ownership and will reacquire",
};

constexpr battle_kit::NumberSetting<DemonModeAutomation> SETTINGS[] = {
    {"match_threshold", &DemonModeAutomation::match_threshold, 0.94, 1.0},
    {"post_click_cooldown", &DemonModeAutomation::post_click_cooldown, 0.0, 120.0},
    {"action_interval_secs", &DemonModeAutomation::action_interval_secs, 0.5, 10.0},
};

}  // namespace

DemonModeAutomation::DemonModeAutomation(bool farm, ClockPtr clock, InputRoute route)
    : Kit(TWIN, std::move(clock), std::move(route)), farm_(farm) {
  enabled_ = !farm;
}

std::string_view DemonModeAutomation::description() const { return description_of(id()); }

void DemonModeAutomation::set_enabled(bool enabled) {
  if (enabled != enabled_) {
    reset();
    last_action_.reset();
  }
  enabled_ = enabled;
}

void DemonModeAutomation::on_device_changed() {
  reset();
  last_action_.reset();
}

std::vector<Json> DemonModeAutomation::settings_schema() const {
  std::vector<Json> out{
      number_descriptor("match_threshold", "Button Match Threshold", match_threshold, 0.94, 1.0, 0.01),
      number_descriptor("action_interval_secs", "Delay between actions (s)", action_interval_secs, 0.5,
                                    10.0, 0.5),
  };
  if (!farm_)
    out.push_back(number_descriptor("post_click_cooldown", "Post-Click Cooldown (s)", post_click_cooldown,
                                                0.0, 120.0, 1.0));
  return out;
}

void DemonModeAutomation::configure(const Settings& settings) {
  battle_kit::configure_numbers(*this, settings, SETTINGS);
}

void DemonModeAutomation::apply_config_section(const YAML::Node& root) {
  YAML::Node section = config::key(root, "demon_mode");
  if (!section.IsMap()) return;
  Json settings = config::to_json(section);
  if (auto flag = util::json::get_bool(settings, "enabled")) set_enabled(*flag);
  configure(settings.get_ref<const Json::object_t&>());
}

Json DemonModeAutomation::get_status() const {
  Json out{{"activations", activations_}, {"effect_observed", effect_observed_}, {"note", note_}, {"state", state_}};
  if (farm_) out["cycles"] = cycles_;
  return out;
}

bool DemonModeAutomation::foreign_input_fatal() const {
  return navigation_start_.has_value() || phase_ == Phase::confirming;
}

bool DemonModeAutomation::ability_evidence() const { return phase_ == Phase::confirming || effect_observed_; }

void DemonModeAutomation::reset_member() {
  effect_observed_ = false;
  activation_pending_ = false;
}

bool DemonModeAutomation::lost_screen_releases() {
  return navigation_start_ || phase_ == Phase::confirming || effect_observed_;
}

Phase DemonModeAutomation::release_phase(bool navigation_was_running) const {
  return farm_ && navigation_was_running ? Phase::recovering_screen : Phase::ability;
}

std::optional<Json> DemonModeAutomation::ability_step(const run_controls::Observation& obs, bool dry_run,
                                                      const InputSender& send) {
  switch (phase_) {
    case Phase::confirming:
      state_ = "confirming_demon_mode";
      if (obs.demon == DemonState::active) return confirm_active(obs, dry_run);
      memory_.reset();
      if (now() - phase_start_ < battle_kit::CONFIRM_LIMIT) return std::nullopt;
      return recovery("Demon Mode activation was not observed; no surrender sent");
    case Phase::effect_running:
      return waiting_for_end(obs, dry_run);
    default:
      return waiting_for_demon_mode(obs, dry_run, send);
  }
}

std::optional<Json> DemonModeAutomation::waiting_for_demon_mode(const run_controls::Observation& obs, bool dry_run,
                                                                const InputSender& send) {
  state_ = "waiting_for_demon_mode";
  if (retry_time_ && now() < *retry_time_) {
    state_ = "recovering_screen";
    return std::nullopt;
  }
  if (farm_) {
    if (auto cancel = seen(obs.cancel_exit)) {
      state_ = "recovering_screen";
      return act("cancel_exit", *cancel, Phase::ability, dry_run, send);
    }
    if (obs.battle_visible && obs.menu_open) {
      state_ = "closing_run_menu";
      if (auto menu = seen(obs.menu)) return act("close_menu", *menu, Phase::ability, dry_run, send);
      return std::nullopt;
    }
  }
  switch (obs.demon) {
    case DemonState::active:
      return confirm_active(obs, dry_run);
    case DemonState::ready: {
      if (!farm_ && last_action_ && now() - *last_action_ < battle_kit::from_secs(post_click_cooldown)) {
        state_ = "cooldown";
        return std::nullopt;
      }
      auto target = seen(obs.demon_target);
      if (!target) return std::nullopt;
      state_ = "activating_demon_mode";
      auto event = act("activate_demon_mode", *target, Phase::confirming, dry_run, send);
      if (!dry_run && event && phase_ == Phase::confirming) {
        effect_observed_ = false;
        activation_pending_ = true;
      }
      return event;
    }
    default:
      return drop();
  }
}

std::optional<Json> DemonModeAutomation::confirm_active(const run_controls::Observation& obs, bool dry_run) {
  if (!obs.demon_marker) return std::nullopt;
  if (!stable("active_effect", obs.demon_marker->rect())) return std::nullopt;
  if (dry_run) {
    state_ = "dry_run";
    return std::nullopt;
  }
  effect_observed_ = true;
  phase(Phase::effect_running);
  note_.clear();
  if (!activation_pending_) return std::nullopt;  // an effect someone else started is followed, not counted
  activation_pending_ = false;
  ++activations_;
  return Json{{"event", "demon_mode_activation_confirmed"}, {"automation", id()}};
}

std::optional<Json> DemonModeAutomation::waiting_for_end(const run_controls::Observation& obs, bool dry_run) {
  state_ = "waiting_for_demon_mode_to_end";
  switch (obs.demon) {
    case DemonState::active:
      absence_start_.reset();
      return std::nullopt;
    case DemonState::ready:
      effect_observed_ = false;
      phase(Phase::ability);
      return std::nullopt;
    case DemonState::absent:
      if (obs.battle_visible && !obs.menu_open) {
        if (!absence_start_) {
          absence_start_ = now();
          absence_count_ = 1;
        } else if (++absence_count_ >= 3 && now() - *absence_start_ >= std::chrono::seconds(2)) {
          if (dry_run) {
            state_ = "dry_run";
          } else if (farm_ && effect_observed_) {
            navigation_start_ = now();
            expected_epoch_.reset();
            phase(Phase::opening_run_menu);
          } else {
            phase(Phase::ability);
            effect_observed_ = false;
          }
        }
        return std::nullopt;
      }
      [[fallthrough]];
    default:
      absence_start_.reset();
      return std::nullopt;
  }
}

std::optional<std::string_view> DemonModeAutomation::sequence_guard(Phase phase) const {
  if (farm_ && effect_observed_) return std::nullopt;
  switch (phase) {
    case Phase::opening_run_menu:
      return "No current Demon Mode effect authorizes a restart";
    case Phase::exiting_battle:
      return "No current Demon Mode effect authorizes an exit";
    case Phase::surrendering_run:
      return "No current Demon Mode effect authorizes surrender";
    default:
      return std::nullopt;
  }
}

bool DemonModeAutomation::leave_opening(const run_controls::Observation& obs) {
  if (!farm_ || obs.demon != DemonState::active) return false;
  navigation_start_.reset();
  phase(Phase::effect_running);
  return true;
}

const screen_controls::Target* DemonModeAutomation::new_run_control(const run_controls::Observation& obs) const {
  if (!obs.battle_visible || obs.demon != DemonState::ready) return nullptr;
  return seen(obs.demon_target);
}

std::optional<Json> DemonModeAutomation::new_run_confirmed() {
  navigation_start_.reset();
  expected_epoch_.reset();
  const bool observed = effect_observed_;
  effect_observed_ = false;
  phase(Phase::ability);
  note_.clear();
  if (!observed) return std::nullopt;
  ++cycles_;
  return Json{{"event", "demon_mode_cycle_confirmed"}, {"automation", id()}, {"cycles", cycles_}};
}

}  // namespace automations::demon_mode
