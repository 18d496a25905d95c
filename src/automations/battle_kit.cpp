/*
 * Steps a phase machine through leaving a battle run and starting the next one. Each frame passes
 * the checks in advance, which then hands its run controls to ability_step or sequence_step
 * according to the phase. Taps from the sequence go through act, which wants the control at rest
 * on two frames and moves to the next phase only once the input was dispatched. Stretches without
 * usable frames are timed by lost_screen, and release abandons the attempt, clears the progress
 * and sets a retry time. The twin's flags and texts select the variant's order of checks and its
 * wording.
 */
#include "automations/battle_kit.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace automations::battle_kit {

// Pixels a box may drift per coordinate: a fifteenth of its shorter side, but at least 3. A 120x90
// box gives 90 / 15 = 6; a 40x40 box gives 2, raised to 3.
std::int32_t tolerance(const cv::Rect& box) {
  std::int32_t t = std::min(box.width, box.height) / 15;
  return t < 4 ? 3 : t;
}


Kit::Kit(const Twin& twin, ClockPtr clock, InputRoute route)
    : twin_(twin), clock_(std::move(clock)), route_(std::move(route)), phase_start_(clock_->now()) {}

// Also forgets the last sighting, so a control seen under the former phase has to be confirmed
// again. Entering the current phase anew restarts its timer too.
void Kit::phase(Phase next) {
  phase_ = next;
  phase_start_ = now();
  memory_.reset();
  absence_start_.reset();
}

// Each sighting is compared with the previous one, not the first, so a slow drift still counts as
// stable. Another key or a larger jump starts again at 1. The count saturates, since wrapping to 0
// would make a steady control look new.
bool Kit::stable(std::string_view key, const cv::Rect& box) {
  const std::int32_t t = tolerance(box);
  auto near = [t](std::int64_t a, std::int64_t b) { return std::llabs(a - b) <= t; };
  std::uint32_t count = 1;
  if (memory_ && memory_->key == key && near(box.x, memory_->box.x) && near(box.y, memory_->box.y) &&
      near(box.width, memory_->box.width) && near(box.height, memory_->box.height))
    count = memory_->count == std::numeric_limits<std::uint32_t>::max() ? memory_->count : memory_->count + 1;
  memory_ = Memory{std::string(key), box, count};
  return count >= 2;
}

void Kit::reset() {
  phase(Phase::ability);
  navigation_start_.reset();
  capture_lost_since_.reset();
  retry_time_.reset();
  expected_epoch_.reset();
  last_frame_.reset();
  frame_size_.reset();
  run_wave_.reset();
  reset_member();
  state_ = "waiting_for_battle";
  note_.clear();
}

bool Kit::navigation_timed_out() const {
  if (!navigation_start_) return false;
  // The limit grows with the input delay: a delay of 4 s gives 15 + 20 = 35, so the floor of 45 s
  // holds, while 10 s gives 65 s.
  Duration limit = std::max<Duration>(std::chrono::seconds(45), std::chrono::seconds(15) + 5 * input_delay());
  return now() - *navigation_start_ >= limit;
}

bool Kit::needs_input_confirmation() const {
  const Instant t = now();
  if (capture_lost_since_ && t - *capture_lost_since_ >= LOST_SCREEN_LIMIT) return false;
  if (phase_ == Phase::confirming && t - phase_start_ < CONFIRM_LIMIT) return true;
  return navigation_start_ && !navigation_timed_out();
}

std::optional<Json> Kit::release(std::string_view reason) {
  // Read before reset() clears the timer. The phase, retry time, state and note are set after it
  // for the same reason: reset() would overwrite them.
  const bool navigating = navigation_start_.has_value();
  reset();
  Phase target = release_phase(navigating);
  if (target != Phase::ability) phase(target);
  retry_time_ = now() + retry_delay();
  state_ = "recovering_screen";
  note_ = std::string(reason);
  return Json{{"event", twin_.recovery_event}, {"automation", id()}, {"reason", reason}};
}

// Forgetting the sighting keeps frames on either side of a gap from counting as consecutive. The
// loss is timed from the first bad tick and ends when run controls are seen again or on reset().
std::optional<Json> Kit::lost_screen() {
  memory_.reset();
  absence_start_.reset();
  if (!capture_lost_since_) capture_lost_since_ = now();
  if (now() - *capture_lost_since_ < LOST_SCREEN_LIMIT) return std::nullopt;
  if (lost_screen_releases()) return release(twin_.lost_screen_text);
  return std::nullopt;
}

std::optional<Json> Kit::on_tick_without_frame(std::string_view, bool) { return lost_screen(); }

const screen_controls::Target* Kit::seen(const std::optional<screen_controls::Target>& control) const {
  if (!control) return nullptr;
  // Written as a negated >= so that a NaN confidence counts as unseen. The returned pointer refers
  // into the caller's observation and must not outlive it.
  if (twin_.low_confidence_unseen && !(control->confidence >= threshold())) return nullptr;
  return &*control;
}

std::optional<Json> Kit::on_observed_frame(const Frame& frame, const game_state::Snapshot& snapshot,
                                           std::string_view serial, bool dry_run) {
  return advance(frame, snapshot, serial, dry_run, route_(serial, frame.screen_epoch, dry_run));
}

std::optional<Json> Kit::advance(const Frame& frame, const game_state::Snapshot& snapshot, std::string_view,
                                 bool dry_run, const InputSender& send) {
  const Instant t = now();
  const int width = frame.image.cols, height = frame.image.rows;
  // The snapshot must describe this very capture, with the same timestamp and size, because its
  // control bounds are used as tap coordinates. The epoch test turns away a frame taken before the
  // screen last moved.
  const bool usable = t - frame.captured_at <= FRAME_MAX_AGE && snapshot.captured_at &&
                      *snapshot.captured_at == frame.captured_at && snapshot.frame &&
                      static_cast<std::int64_t>(snapshot.frame->width) == width &&
                      static_cast<std::int64_t>(snapshot.frame->height) == height &&
                      frame.screen_epoch == adb::screen_epoch() &&
                      snapshot.visibility == game_state::AppVisibility::foreground;
  if (!usable) {
    state_ = "waiting_for_fresh_screen";
    return lost_screen();
  }
  // A frame delivered twice must not pass for the two sightings that stable() asks for.
  if (last_frame_ && *last_frame_ == *snapshot.frame) return std::nullopt;
  last_frame_ = *snapshot.frame;

  if (frame_size_ && *frame_size_ != std::pair{width, height}) return release(twin_.frame_size_text);
  frame_size_ = std::pair{width, height};

  bool foreign = false;
  // expected_epoch_ is what the kit's own last tap returned, so another value means something else
  // moved the screen. It is cleared at once, so one such change is handled once.
  auto foreign_input = [&]() -> std::optional<Json> {
    if (!expected_epoch_ || frame.screen_epoch == *expected_epoch_) return std::nullopt;
    foreign = true;
    expected_epoch_.reset();
    memory_.reset();
    if (twin_.foreign_clears_absence) absence_start_.reset();
    if (foreign_input_fatal()) return release(twin_.foreign_input_text);
    return std::nullopt;
  };
  auto new_run = [&]() -> std::optional<Json> {
    if (!snapshot.wave || t - snapshot.wave->at > WAVE_MAX_AGE) return std::nullopt;
    // A wave below the remembered one suggests another run: 120 followed by 3 releases, provided
    // there is ability evidence and the kit is not itself confirming a restart. Otherwise 3 simply
    // becomes the new reference.
    if (run_wave_ && snapshot.wave->value < *run_wave_ && phase_ != Phase::confirming_new_run && ability_evidence())
      return release(twin_.new_run_text);
    run_wave_ = snapshot.wave->value;
    return std::nullopt;
  };
  // The order decides which reason is reported when both apply, since the first release ends the
  // step.
  if (twin_.new_run_before_foreign) {
    if (auto e = new_run()) return e;
    if (auto e = foreign_input()) return e;
  } else {
    if (auto e = foreign_input()) return e;
    if (auto e = new_run()) return e;
  }
  if (!(twin_.timeout_skipped_after_foreign && foreign) && navigation_timed_out()) return release(twin_.timeout_text);

  if (!snapshot.run_controls) {
    state_ = "waiting_for_battle";
    return on_tick_without_frame({}, dry_run);
  }
  capture_lost_since_.reset();
  const run_controls::Observation& obs = *snapshot.run_controls;

  // The results screen makes the earlier exit steps pointless, so the sequence jumps ahead. The
  // two excluded phases matter: re-entering restarting_run on every frame would wipe the sighting
  // each time and the restart tap would never become stable.
  if (results_shortcut() && obs.results && phase_ != Phase::restarting_run && phase_ != Phase::confirming_new_run) {
    if (!dry_run && (twin_.results_restarts_navigation || !navigation_start_)) navigation_start_ = t;
    phase(Phase::restarting_run);
  }

  switch (phase_) {
    case Phase::ability:
    case Phase::confirming:
    case Phase::effect_running:
      return ability_step(obs, dry_run, send);
    default:
      return sequence_step(obs, dry_run, send);
  }
}

// Handles one phase per frame. A change of phase without a tap returns, so the new phase is judged
// on the next frame.
std::optional<Json> Kit::sequence_step(const run_controls::Observation& obs, bool dry_run, const InputSender& send) {
  auto guarded = [&](Phase p) -> std::optional<Json> {
    if (auto reason = sequence_guard(p)) return release(*reason);
    return std::nullopt;
  };
  switch (phase_) {
    case Phase::opening_run_menu: {
      state_ = "opening_run_menu";
      if (auto e = guarded(phase_)) return e;
      if (leave_opening(obs)) return std::nullopt;
      // With the menu already open, another tap on its button would close it, as recovering_screen
      // does on purpose.
      if (obs.battle_visible && obs.menu_open) {
        phase(Phase::exiting_battle);
        return std::nullopt;
      }
      if (!obs.battle_visible) return drop();
      if (auto menu = seen(obs.menu)) return act("open_menu", *menu, Phase::exiting_battle, dry_run, send);
      return drop();
    }
    case Phase::exiting_battle: {
      state_ = "exiting_battle";
      if (auto e = guarded(phase_)) return e;
      if (seen(obs.surrender)) {
        phase(Phase::surrendering_run);
        return std::nullopt;
      }
      auto exit = seen(obs.exit_battle);
      if (exit && obs.menu_open && obs.battle_visible && exit_allowed())
        return act("exit_battle", *exit, Phase::surrendering_run, dry_run, send);
      return drop();
    }
    case Phase::surrendering_run: {
      state_ = "surrendering_run";
      if (auto e = guarded(phase_)) return e;
      auto surrender = seen(obs.surrender);
      if (surrender && exit_allowed()) return act("surrender", *surrender, Phase::restarting_run, dry_run, send);
      return drop();
    }
    case Phase::restarting_run: {
      state_ = "restarting_run";
      auto restart = seen(obs.restart);
      if (obs.results && restart) return act("restart", *restart, Phase::confirming_new_run, dry_run, send);
      return drop();
    }
    case Phase::confirming_new_run: {
      state_ = "confirming_new_run";
      auto control = new_run_control(obs);
      if (!control) return drop();
      // A dry run never confirms, because no restart was really tapped.
      if (stable("new_run", control->bounds) && !dry_run) return new_run_confirmed();
      return std::nullopt;
    }
    // Unwinds from the top layer down: first the exit prompt, then the open menu, one tap at a
    // time, and only a plain battle screen leaves this phase.
    case Phase::recovering_screen: {
      state_ = "recovering_screen";
      if (auto cancel = seen(obs.cancel_exit))
        return act("cancel_exit", *cancel, Phase::recovering_screen, dry_run, send);
      if (!obs.battle_visible) return std::nullopt;
      if (obs.menu_open) {
        if (auto menu = seen(obs.menu)) return act("close_menu", *menu, Phase::recovering_screen, dry_run, send);
        return std::nullopt;
      }
      leave_recovering();
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<Json> Kit::act(std::string_view action, const screen_controls::Target& control, Phase next, bool dry_run,
                             const InputSender& send) {
  const Instant t = now();
  // Returns before stable(), so frames within the delay do not count as sightings.
  if (last_action_ && t - *last_action_ < input_delay()) return std::nullopt;

  const cv::Rect& b = control.bounds;
  // The sums are widened to 64 bits so that a huge box cannot overflow and slip past the edge
  // test. A box ending exactly at the frame's edge is valid.
  bool invalid = !frame_size_ || b.width <= 0 || b.height <= 0 || b.x < 0 || b.y < 0 ||
                 static_cast<std::int64_t>(b.x) + b.width > frame_size_->first ||
                 static_cast<std::int64_t>(b.y) + b.height > frame_size_->second;
  if (twin_.act_checks_threshold && !(control.confidence >= threshold())) invalid = true;
  if (invalid) {
    if (twin_.invalid_recovers) return release("Current control bounds are invalid; waiting for a new capture");
    return drop();
  }
  if (!stable(action, b)) return std::nullopt;

  // The phase stays as it is, so the same event repeats on later frames while the control holds
  // still.
  if (dry_run) {
    state_ = "dry_run";
    return Json{{"event", twin_.action_event}, {"automation", id()}, {"action", action}, {"ok", true}, {"dry_run", true}};
  }
  const auto x = static_cast<std::int32_t>(b.x + b.width / 2);
  const auto y = static_cast<std::int32_t>(b.y + b.height / 2);
  Json reply = send(adb::Tap{x, y});
  auto epoch = reply.is_object() ? reply.find("screen_epoch") : reply.end();
  // A non-negative screen_epoch, not "ok", proves the input went out; a reply without one releases
  // and the phase does not advance.
  const bool dispatched = reply.is_object() && epoch != reply.end() &&
                          (epoch->is_number_unsigned() || (epoch->is_number_integer() && epoch->get<std::int64_t>() >= 0));
  if (!dispatched) return release("Input was not dispatched; waiting for a fresh battle screen");
  expected_epoch_ = epoch->get<std::uint64_t>();
  last_action_ = t;
  phase(next);

  auto value = [&reply](const char* key) -> Json {
    auto it = reply.find(key);
    return it == reply.end() ? Json(nullptr) : *it;
  };
  Json ok = value("ok"), error = value("error");
  // The tap was dispatched but not reported as good, so the phase has already advanced and only a
  // note is left. Tapping again could hit whatever the first tap opened.
  if (!(ok.is_boolean() && ok.get<bool>())) {
    if (twin_.reply_error_note && error.is_string()) note_ = error.get<std::string>();
    else note_ = std::string(twin_.uncertain_note);
  }
  return Json{{"event", twin_.action_event}, {"automation", id()}, {"action", action},
              {"ok", ok},                    {"error", error},     {"dry_run", false}};
}

}  // namespace automations::battle_kit
