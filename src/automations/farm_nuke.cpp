/*
 * Drives the Nuke stage of a farming cycle on top of the shared kit. While waiting, it taps a Nuke
 * that has stayed usable for the configured delay, then watches for the control to vanish before
 * it counts an activation. That confirmation sets `nuke_confirmed_` and moves the phase on to
 * opening the run menu. The same flag then guards the menu sequence and decides whether a new run
 * counts as a finished cycle.
 */
#include "automations/farm_nuke.hpp"

#include <algorithm>
#include <cmath>

#include "automations/identities.hpp"

namespace automations::farm_nuke {

namespace {

using battle_kit::Phase;

const battle_kit::Twin TWIN{
    .action_event = "farm_nuke_action",
    .recovery_event = "farm_nuke_recovery",
    .act_checks_threshold = true,
    .invalid_recovers = false,
    .low_confidence_unseen = false,
    .reply_error_note = false,
    .uncertain_note = "Input reply uncertain; checking the current screen before continuing",
    .new_run_before_foreign = false,
    .foreign_clears_absence = false,
    .timeout_skipped_after_foreign = false,
    .results_restarts_navigation = false,
    .frame_size_text = "Screen geometry changed; reacquiring current run controls",
    .foreign_input_text = "Other input interrupted Farm Nuke; reacquiring current screen",
    .new_run_text = "A different run was observed; previous Nuke evidence was discarded",
    .timeout_text = "Restart navigation timed out; released input and will recheck the current screen",
    .lost_screen_text = "Battle screen unavailable; released input and discarded unconfirmed Nuke evidence",
};

// These bounds are repeated in `settings_schema`, so a range has to be changed in both places.
constexpr battle_kit::NumberSetting<FarmNukeAutomation> SETTINGS[] = {
    {"match_threshold", &FarmNukeAutomation::match_threshold, 0.94, 1.0},
    {"nuke_delay_secs", &FarmNukeAutomation::nuke_delay_secs, 0.0, 300.0},
    {"click_delay_secs", &FarmNukeAutomation::click_delay_secs, 0.0, 30.0},
    {"menu_check_cooldown", &FarmNukeAutomation::menu_check_cooldown, 5.0, 300.0},
};

}  // namespace

FarmNukeAutomation::FarmNukeAutomation(ClockPtr clock, InputRoute route) : Kit(TWIN, std::move(clock), std::move(route)) {}

std::string_view FarmNukeAutomation::description() const { return description_of("farm_nuke"); }

void FarmNukeAutomation::set_enabled(bool enabled) {
  // Repeating the current value leaves a running wait or confirmation untouched.
  if (enabled != enabled_) reset();
  enabled_ = enabled;
}

std::vector<Json> FarmNukeAutomation::settings_schema() const {
  return {
      number_descriptor("match_threshold", "Button Match Threshold", match_threshold, 0.94, 1.0, 0.01),
      number_descriptor("nuke_delay_secs", "Wait before Nuke (s)", nuke_delay_secs, 0.0, 300.0, 5.0),
      number_descriptor("click_delay_secs", "Delay between actions (s)", click_delay_secs, 0.0, 30.0, 0.5),
      number_descriptor("menu_check_cooldown", "Recovery retry interval (s)", menu_check_cooldown, 5.0,
                                    300.0, 5.0),
  };
}

void FarmNukeAutomation::configure(const Settings& settings) {
  battle_kit::configure_numbers(*this, settings, SETTINGS);
}

Json FarmNukeAutomation::get_status() const {
  // Stays null while no wait has started. With a 60 s delay, 45 s of waiting gives 15, and 70 s
  // gives 0 instead of a negative number.
  Json remaining = nullptr;
  if (nuke_wait_start_) remaining = std::max(0.0, nuke_delay_secs - battle_kit::secs(now() - *nuke_wait_start_));
  return Json{{"activations", activations_}, {"cycles", cycles_}, {"delay_remaining_secs", remaining},
              {"note", note_},               {"nuke_confirmed", nuke_confirmed_}, {"state", state_}};
}

bool FarmNukeAutomation::foreign_input_fatal() const {
  return phase_ != Phase::ability && phase_ != Phase::recovering_screen;
}

bool FarmNukeAutomation::ability_evidence() const { return phase_ == Phase::confirming || nuke_confirmed_; }

void FarmNukeAutomation::reset_member() {
  nuke_wait_start_.reset();
  last_action_.reset();
  nuke_confirmed_ = false;
}

// The wait is dropped in either case; the result only tells whether navigation or an unconfirmed
// tap was interrupted.
bool FarmNukeAutomation::lost_screen_releases() {
  nuke_wait_start_.reset();
  return navigation_start_ || phase_ == Phase::confirming;
}

std::optional<Json> FarmNukeAutomation::ability_step(const run_controls::Observation& obs, bool dry_run,
                                                     const InputSender& send) {
  if (phase_ == Phase::confirming) return confirming_nuke(obs);
  return waiting_for_nuke(obs, dry_run, send);
}

std::optional<Json> FarmNukeAutomation::waiting_for_nuke(const run_controls::Observation& obs, bool dry_run,
                                                         const InputSender& send) {
  state_ = "waiting_for_nuke";
  expected_epoch_.reset();
  // Handled before the menu and the Nuke, and the phase stays `ability`, so a later observation
  // resumes here.
  if (obs.cancel_exit) {
    state_ = "recovering_screen";
    return act("cancel_exit", *obs.cancel_exit, Phase::ability, dry_run, send);
  }
  if (obs.battle_visible && obs.menu_open) {
    nuke_wait_start_.reset();
    state_ = "closing_run_menu";
    if (obs.menu) return act("close_menu", *obs.menu, Phase::ability, dry_run, send);
    return std::nullopt;
  }
  // A confidence of 0.93 against a threshold of 0.94 fails here, and the wait below starts over.
  if (obs.nuke_target && obs.battle_visible && obs.nuke == run_controls::NukeState::ready &&
      obs.nuke_target->confidence >= match_threshold) {
    note_.clear();
    // Only the first usable sighting sets the start. With a delay of zero the same observation
    // goes straight on to the tap.
    if (!nuke_wait_start_) nuke_wait_start_ = now();
    if (battle_kit::secs(now() - *nuke_wait_start_) >= nuke_delay_secs) {
      state_ = "click_nuke";
      return act("activate_nuke", *obs.nuke_target, Phase::confirming, dry_run, send);
    }
    state_ = "nuke_delay";
    return std::nullopt;
  }
  // Clearing the start makes the delay measure uninterrupted availability, not total time on
  // offer.
  nuke_wait_start_.reset();
  memory_.reset();
  note_ = "Waiting for an available Nuke. Equip the Nuke card before starting a run.";
  return std::nullopt;
}

std::optional<Json> FarmNukeAutomation::confirming_nuke(const run_controls::Observation& obs) {
  state_ = "confirming_nuke";
  // One missed reading must not pass for a fired Nuke. With absences at 0.0, 0.4 and 1.1 s, the
  // second has the count but not the full second, and the third confirms.
  if (obs.battle_visible && !obs.menu_open && obs.nuke == run_controls::NukeState::absent) {
    if (!absence_start_) {
      absence_start_ = now();
      absence_count_ = 1;
    } else if (++absence_count_ >= 2 && now() - *absence_start_ >= std::chrono::seconds(1)) {
      // The flag has to be set before the menu phase runs, because `sequence_guard` turns that
      // phase away without it.
      nuke_confirmed_ = true;
      ++activations_;
      navigation_start_ = now();
      phase(Phase::opening_run_menu);
      note_.clear();
      return Json{{"event", "farm_nuke_activation_confirmed"}, {"automation", "farm_nuke"},
                  {"activations", activations_}};
    }
  } else {
    // The count needs no clearing, since the next absence sets it back to 1.
    absence_start_.reset();
  }
  if (now() - phase_start_ < battle_kit::CONFIRM_LIMIT) return std::nullopt;
  return recover("Nuke activation was not confirmed; no surrender was sent");
}

std::optional<std::string_view> FarmNukeAutomation::sequence_guard(Phase phase) const {
  if (phase == Phase::opening_run_menu && !nuke_confirmed_) return "No confirmed Nuke for this run; reacquiring battle";
  return std::nullopt;
}

// The returned pointer refers into `obs` and is valid only as long as that observation lives.
const screen_controls::Target* FarmNukeAutomation::new_run_control(const run_controls::Observation& obs) const {
  if (obs.nuke_target && obs.battle_visible && !obs.menu_open && obs.nuke == run_controls::NukeState::ready)
    return &*obs.nuke_target;
  return nullptr;
}

std::optional<Json> FarmNukeAutomation::new_run_confirmed() {
  // Copied before `reset()` starts the flow over; a new run without a confirmed Nuke adds no
  // cycle.
  const bool confirmed = nuke_confirmed_;
  reset();
  if (!confirmed) return std::nullopt;
  ++cycles_;
  return Json{{"event", "farm_nuke_cycle_confirmed"}, {"automation", "farm_nuke"}, {"cycles", cycles_}};
}

// Without a retry time the phase changes at once; otherwise it holds until that time is reached.
void FarmNukeAutomation::leave_recovering() {
  if (retry_time_ && now() < *retry_time_) return;
  phase(Phase::ability);
  expected_epoch_.reset();
}

}  // namespace automations::farm_nuke
