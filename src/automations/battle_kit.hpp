#pragma once
// The step design both battle-ability automations share (Farm Nuke and the two Demon Mode
// ids): which frames are usable, how one tap is chosen, paced, sent and owned, when a
// control counts as steady, how a lost screen, a foreign input, a new screen size or a new
// run is noticed, how the flow is released, and the surrender-and-restart sequence.
//
// Everything the twins do differently is one `Twin` row plus a few member hooks; the kit
// holds the rest once.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "adb.hpp"
#include "automations/automations.hpp"
#include "game_state.hpp"
#include "run_controls.hpp"
#include "screen_controls.hpp"

namespace automations::battle_kit {

// The flow steps. `ability` is each member's first phase, `confirming` the confirmation of
// its ability, `effect_running` Demon Mode's wait for the effect to end.
enum class Phase {
  ability,
  confirming,
  effect_running,
  opening_run_menu,
  exiting_battle,
  surrendering_run,
  restarting_run,
  confirming_new_run,
  recovering_screen,
};

// What tells the twins apart.
struct Twin {
  std::string_view action_event;
  std::string_view recovery_event;
  bool act_checks_threshold;   // farm_nuke: a control below the threshold is invalid in `act`
  bool invalid_recovers;       // Demon Mode: an invalid control releases the flow
  bool low_confidence_unseen;  // Demon Mode: a control below the threshold counts as not shown
  bool reply_error_note;       // Demon Mode: the reply's error text becomes the note
  std::string_view uncertain_note;
  bool new_run_before_foreign;         // preamble order: new run, then foreign input
  bool foreign_clears_absence;         // a foreign input also drops the absence start
  bool timeout_skipped_after_foreign;  // no timeout judged on a frame a foreign input moved
  bool results_restarts_navigation;    // the results shortcut starts the navigation again
  std::string_view frame_size_text;
  std::string_view foreign_input_text;
  std::string_view new_run_text;
  std::string_view timeout_text;
  std::string_view lost_screen_text;
};

inline constexpr auto FRAME_MAX_AGE = std::chrono::seconds(2);
inline constexpr auto WAVE_MAX_AGE = std::chrono::seconds(6);
inline constexpr auto LOST_SCREEN_LIMIT = std::chrono::seconds(8);
inline constexpr auto CONFIRM_LIMIT = std::chrono::seconds(12);
inline constexpr auto CAPTURE_REFRESH = std::chrono::milliseconds(1500);

// A box's tolerance for the stable rule: a fifteenth of its smaller side, 3 below 4.
std::int32_t tolerance(const cv::Rect& box);

class Kit : public Automation {
 public:
  // Inputs leave through `route`: by default the guarded frame input.
  Kit(const Twin& twin, ClockPtr clock, InputRoute route = frame_sender);

  bool enabled() const override { return enabled_; }
  bool needs_input_confirmation() const override;
  std::optional<Duration> capture_refresh_after() const override { return CAPTURE_REFRESH; }
  bool needs_battle_abilities() const override { return true; }
  std::optional<Json> on_observed_frame(const Frame& frame, const game_state::Snapshot& snapshot,
                                        std::string_view serial, bool dry_run) override;
  std::optional<Json> on_tick_without_frame(std::string_view serial, bool dry_run) override;

  // The per-frame step; `send` delivers the taps it chooses.
  std::optional<Json> advance(const Frame& frame, const game_state::Snapshot& snapshot, std::string_view serial,
                              bool dry_run, const InputSender& send);
  // One tap at the control's centre, paced, validated and steady first.
  std::optional<Json> act(std::string_view action, const screen_controls::Target& control, Phase next, bool dry_run,
                          const InputSender& send);
  void phase(Phase next);
  bool stable(std::string_view key, const cv::Rect& box);
  void reset();

  Phase current_phase() const { return phase_; }
  std::string_view state() const { return state_; }
  std::string_view note() const { return note_; }

 protected:
  // Member parts.
  virtual Duration input_delay() const = 0;
  virtual double threshold() const = 0;
  virtual bool foreign_input_fatal() const = 0;
  virtual bool ability_evidence() const = 0;
  virtual bool results_shortcut() const = 0;
  virtual Duration retry_delay() const = 0;
  // Clears the member's ability flags as `reset` does.
  virtual void reset_member() = 0;
  // Whether the lost screen releases the flow (after the member dropped what it must).
  virtual bool lost_screen_releases() = 0;
  // The phase a release leaves the flow in, given whether the navigation was running.
  virtual Phase release_phase(bool navigation_was_running) const = 0;
  // The member's own phases (its first phase and the ability ones).
  virtual std::optional<Json> ability_step(const run_controls::Observation& obs, bool dry_run,
                                           const InputSender& send) = 0;
  // The reason the sequence phase may not go on, else none.
  virtual std::optional<std::string_view> sequence_guard(Phase phase) const = 0;
  // The surrender-and-restart taps after the menu is open need the ability confirmed.
  virtual bool exit_allowed() const = 0;
  // opening_run_menu: a member may leave the sequence here (Demon Mode still active).
  virtual bool leave_opening(const run_controls::Observation& obs) = 0;
  // confirming_new_run: the control that shows a new run, else none.
  virtual const screen_controls::Target* new_run_control(const run_controls::Observation& obs) const = 0;
  virtual std::optional<Json> new_run_confirmed() = 0;
  // recovering_screen with the menu closed.
  virtual void leave_recovering() = 0;

  // The flow release: `reset`, the member's phase, the retry time, the event.
  std::optional<Json> release(std::string_view reason);
  // The lost-screen rule, for a failed gate and for ticks without a frame.
  std::optional<Json> lost_screen();
  bool navigation_timed_out() const;
  // The control when it is shown (Demon Mode: confidently), else null.
  const screen_controls::Target* seen(const std::optional<screen_controls::Target>& control) const;
  // A step's "drop": forget the steady control, no event.
  std::optional<Json> drop() {
    memory_.reset();
    return std::nullopt;
  }
  Instant now() const { return clock_->now(); }

  virtual std::string_view id() const = 0;

  struct Memory {
    std::string key;
    cv::Rect box;
    std::uint32_t count = 0;
  };

  const Twin& twin_;
  ClockPtr clock_;
  InputRoute route_;
  bool enabled_ = false;
  Phase phase_ = Phase::ability;
  Instant phase_start_;
  std::string state_ = "waiting_for_battle";
  std::string note_;
  std::optional<game_state::FrameIdentity> last_frame_;
  std::optional<std::pair<int, int>> frame_size_;
  std::optional<std::uint64_t> expected_epoch_;
  std::optional<std::int64_t> run_wave_;
  std::optional<Memory> memory_;
  std::optional<Instant> last_action_;
  std::optional<Instant> navigation_start_;
  std::optional<Instant> capture_lost_since_;
  std::optional<Instant> absence_start_;
  std::uint32_t absence_count_ = 0;
  std::optional<Instant> retry_time_;
  std::uint64_t activations_ = 0;
  std::uint64_t cycles_ = 0;

 private:
  std::optional<Json> sequence_step(const run_controls::Observation& obs, bool dry_run, const InputSender& send);
};

// A duration in seconds, fractions kept.
inline double secs(Duration d) { return std::chrono::duration<double>(d).count(); }
// Seconds from settings as a duration (non-negative, finite: the settings are clamped).
inline Duration from_secs(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

// One numeric setting of a member: a finite JSON number under `key` is clamped into
// [min, max] and stored; anything else leaves the field as it is.
template <class T>
struct NumberSetting {
  const char* key;
  double T::*field;
  double min, max;
};
template <class T, std::size_t N>
void configure_numbers(T& member, const Settings& settings, const NumberSetting<T> (&rows)[N]) {
  for (const auto& row : rows) {
    auto it = settings.find(row.key);
    if (it == settings.end() || !it->second.is_number()) continue;
    double v = it->second.template get<double>();
    if (std::isfinite(v)) member.*row.field = std::clamp(v, row.min, row.max);
  }
}


}  // namespace automations::battle_kit
