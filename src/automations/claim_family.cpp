/*
 * Supplies the steps that reward claiming flows share: deciding when a target or frame can be
 * acted on, building events, storing records, and the Member base class that times visits and
 * sends input. act is where input leaves Member; it then records the expected screen epoch, the
 * next allowed action time and the new phase, which later frames are checked against. recover and
 * enter_return turn a visit towards its way out, and finish_visit puts it back to idle with a
 * cooldown. Derived classes add their own state through reset_member, forget_on_input and finish.
 */
#include "automations/claim_family.hpp"

#include <cmath>
#include <cstdlib>

#include "db.hpp"
#include "logging.hpp"
#include "missions.hpp"

namespace automations::claim_family {

// Returns true from the second matching sighting on. Each call replaces the remembered centre, so
// the slack applies between neighbouring sightings and not from the first one. Another key or a
// larger jump starts again at 1. The differences are taken in 64 bits so that distant coordinates
// cannot overflow.
bool stable(std::optional<Stability>& memory, std::string_view key, const cv::Rect& box) {
  const std::int32_t x = box.x + box.width / 2, y = box.y + box.height / 2;
  std::uint32_t count = 1;
  if (memory && memory->key == key && std::abs(static_cast<std::int64_t>(x) - memory->x) <= STABLE_SLACK &&
      std::abs(static_cast<std::int64_t>(y) - memory->y) <= STABLE_SLACK)
    count = memory->count + 1;
  memory = Stability{std::string(key), x, y, count};
  return count >= 2;
}

void log_recorded_intent(std::string_view id, std::int64_t age_secs, bool resumed) {
  const std::string target = "app_lib::automations::" + std::string(id);
  if (resumed)
    logging::info(target, "[{}] Resuming the reward tap recorded {} s ago: checking its outcome, never sending it again",
                  id, age_secs);
  else
    logging::info(target, "[{}] The reward tap recorded {} s ago is too old to check: left alone, never sent again", id,
                  age_secs);
}

namespace {
// Gives null for a missing key and for an answer that is no object, so callers need only check the
// type of one value.
Json copy_of(const Json& answer, const char* key) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find(key);
  return it == answer.end() ? Json(nullptr) : *it;
}
}  // namespace

// A dry run has no answer to copy, so it reports ok as true and leaves out the error key. A live
// event has both keys, null where the answer lacks them.
Json action_event(std::string_view event, std::string_view automation, std::string_view action, bool dry_run,
                  const Json& answer) {
  Json out{{"event", event}, {"automation", automation}, {"action", action}, {"dry_run", dry_run}};
  if (dry_run) {
    out["ok"] = true;
  } else {
    out["ok"] = copy_of(answer, "ok");
    out["error"] = copy_of(answer, "error");
  }
  return out;
}

Json recovery_event(std::string_view event, std::string_view automation, std::string_view reason) {
  return Json{{"event", event}, {"automation", automation}, {"reason", reason}};
}

// A JSON integer may be held as signed or unsigned, so both forms are accepted. A signed 7 gives
// 7; -1, 7.5 and "7" give nothing.
std::optional<std::uint64_t> answer_epoch(const Json& answer) {
  const Json epoch = copy_of(answer, "screen_epoch");
  if (epoch.is_number_unsigned()) return epoch.get<std::uint64_t>();
  if (epoch.is_number_integer() && epoch.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(epoch.get<std::int64_t>());
  return std::nullopt;
}

// Only a boolean true counts as success; a missing or differently typed value is treated as a
// failure.
bool answer_ok(const Json& answer) {
  const Json ok = copy_of(answer, "ok");
  return ok.is_boolean() && ok.get<bool>();
}

std::string answer_error(const Json& answer, std::string_view fallback) {
  const Json error = copy_of(answer, "error");
  return error.is_string() ? error.get<std::string>() : std::string(fallback);
}

// The matching capture times tie the snapshot to this very frame, and the epoch check rejects a
// picture taken before the latest change of epoch. Requiring snapshot.frame lets callers
// dereference it afterwards.
bool fresh(const Frame& frame, const game_state::Snapshot& snapshot, Instant now, std::uint64_t current_epoch) {
  return now - frame.captured_at <= FRESH_AGE && snapshot.captured_at && *snapshot.captured_at == frame.captured_at &&
         snapshot.frame && frame.screen_epoch == current_epoch &&
         snapshot.visibility == game_state::AppVisibility::foreground;
}

std::expected<void, std::string> expect_object(const Json& value, std::string_view what) {
  if (value.is_object()) return {};
  return std::unexpected("invalid type: " + value.dump() + ", expected " + std::string(what));
}

// Rounds down rather than towards zero, so times before 1970 keep their order: half a second
// before the epoch gives -1, not 0.
std::int64_t utc_seconds(UtcTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::expected<std::optional<Json>, std::string> read_record(db::Database& db, std::string_view key) {
  return db.get_setting(key);
}

std::expected<void, std::string> write_record(db::Database& db, std::string_view id, std::string_view key,
                                              const Json& value) {
  std::string text;
  try {
    // Serialising first turns an exception, such as one for invalid UTF-8 text, into an ordinary
    // error before the database is touched.
    text = value.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  auto written = db.set_setting(key, value);
  // The window sees the member's note until its next one; the log keeps what went wrong.
  if (!written)
    logging::warn("app_lib::automations::" + std::string(id), "[{}] Could not store its progress record {}: {}", id, key,
                  written.error());
  return written;
}

// The set insertion reports whether the pair is new, so the same text is true once per device
// until forget removes that device's entries.
bool ReportedFailures::first(std::string_view serial, std::string_view text) {
  return seen_.emplace(std::string(serial), std::string(text)).second;
}

void ReportedFailures::forget(std::string_view serial) {
  std::erase_if(seen_, [&](const auto& entry) { return entry.first == serial; });
}

Json whole_bounds_descriptor(std::string_view key, std::string_view label, double value, double min, double max,
                             double step) {
  return number_descriptor(key, label, value, whole_or_float(min), whole_or_float(max), whole_or_float(step));
}

// A missing, non-numeric or non-finite setting gives nothing, which makes configure keep the
// current value. NaN has to be stopped here because clamping would let it through.
std::optional<double> finite_number(const Settings& settings, std::string_view key) {
  auto it = settings.find(std::string(key));
  if (it == settings.end() || !it->second.is_number()) return std::nullopt;
  const double v = it->second.get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// ---- Member ------------------------------------------------------------------------------

Member::Member(const Identity& identity, std::shared_ptr<db::Database> db, ClockPtr clock, InputRoute route)
    : id_(identity),
      db_(std::move(db)),
      clock_(clock ? std::move(clock) : system_clock()),
      route_(std::move(route)),
      check_interval_secs_(identity.check_default),
      action_interval_secs_(identity.action_default),
      exit_(identity.exit_wait) {}

// Switching either way drops the visit in progress, while repeating the current value leaves it
// untouched.
void Member::set_enabled(bool enabled) {
  if (enabled != enabled_) on_device_changed();
  enabled_ = enabled;
}

std::vector<Json> Member::settings_schema() const {
  return {whole_bounds_descriptor("check_interval_secs", id_.check_label, check_interval_secs_, id_.check_min, id_.check_max, 30),
          whole_bounds_descriptor("action_interval_secs", "Delay between actions (s)", action_interval_secs_, id_.action_min,
                            id_.action_max, 0.5)};
}

void Member::configure(const Settings& settings) {
  if (auto v = finite_number(settings, "check_interval_secs")) check_interval_secs_ = std::clamp(*v, id_.check_min, id_.check_max);
  if (auto v = finite_number(settings, "action_interval_secs"))
    action_interval_secs_ = std::clamp(*v, id_.action_min, id_.action_max);
}

// Emptying loaded_serial_ makes the next frame read the stored record again, even when the same
// device returns. reset_member lets the derived class clear its own state in the same step.
void Member::on_device_changed() {
  loaded_serial_.reset();
  phase_ = 0;
  visit_start_.reset();
  next_check_.reset();
  next_action_.reset();
  expected_epoch_.reset();
  last_frame_.reset();
  stability_.reset();
  missing_frame_.reset();
  exit_.clear();
  reset_member();
  state_ = "scanning";
  note_.clear();
}

bool Member::visit_active(Instant now) const {
  return within(visit_start_, now, id_.visit_window) || (exit_.entered_by_flow && exit_.first_unrecognised);
}

// Covers an active visit whose return has not run out, and also a return still under way after the
// visit start was cleared.
bool Member::needs_input_confirmation() const {
  const Instant now = clock_->now();
  return (visit_active(now) && !return_expired(now)) || return_open(now);
}

bool Member::claim_observation_due() const {
  return enabled_ && (needs_input_confirmation() || check_due(clock_->now()));
}

void Member::enter_return(Instant now) {
  phase_ = id_.return_phase;
  exit_.entry_tap.reset();
  // A return already being timed keeps its start, so repeated recoveries cannot extend the window:
  // one begun at 0 s and recovered again at 5 s is still measured from 0 s.
  if (!exit_.return_start) exit_.return_start = now;
}

Json Member::recover(std::string_view reason, Instant now) {
  enter_return(now);
  stability_.reset();
  forget_on_input();
  note_ = std::string(reason);
  state_ = "recovering_screen";
  return recovery_event(id_.recovery_event, id_.id, reason);
}

// Recovery takes place on every failure, but its event is passed on only the first time for this
// device and text, so a lasting read error does not flood the output.
std::optional<Json> Member::read_failed(std::string_view serial, std::string_view text, Instant now) {
  Json event = recover(text, now);
  if (!reported_.first(serial, text)) return std::nullopt;
  return event;
}

// next_action_ is kept, so the delay after the last input still applies to the next visit.
// loaded_serial_ is kept too, as the device has not changed.
void Member::finish_visit(Instant now) {
  phase_ = 0;
  visit_start_.reset();
  stability_.reset();
  expected_epoch_.reset();
  missing_frame_.reset();
  exit_.clear();
  next_check_ = now + seconds(check_interval_secs_);
  state_ = "cooldown";
}

std::optional<Json> Member::leave_unrecognised(const game_state::Snapshot& snapshot,
                                               std::initializer_list<game_state::Scene> own, const ExitTexts& texts,
                                               bool dry_run, const InputSender& send, Instant now) {
  // Checked before the exit steps, so a screen that exit_ judges foreign ends the visit without
  // any input being sent.
  if (exit_.foreign(snapshot, own)) {
    finish(now);
    note_ = std::string(texts.gone);
    return std::nullopt;
  }
  switch (exit_.step(now).kind) {
    case view_exit::Answer::wait:
      return std::nullopt;
    case view_exit::Answer::release:
      finish(now);
      note_ = std::string(texts.not_opened);
      return std::nullopt;
    case view_exit::Answer::give_up:
      finish(now);
      note_ = std::string(texts.gave_up);
      return recovery_event(id_.recovery_event, id_.id, texts.gave_up);
    case view_exit::Answer::exit:
      break;
  }
  if (!texts.exit_state.empty()) state_ = std::string(texts.exit_state);
  const missions::Observation* menu = snapshot.missions.get();
  // The settings close control is preferred over the return control when both are visible. With
  // neither, nothing is tapped and a later frame is tried.
  const auto* control = menu ? (menu->settings_close ? &*menu->settings_close
                                                     : menu->return_to_game ? &*menu->return_to_game : nullptr)
                             : nullptr;
  if (!control) {
    note_ = std::string(texts.no_control);
    return std::nullopt;
  }
  note_ = std::string(texts.leaving);
  return act(centre(control->bounds), id_.return_phase, dry_run, send, now);
}

Json Member::act(const adb::FrameInput& input, std::uint8_t next, bool dry_run, const InputSender& send, Instant now) {
  const std::string action = adb::to_string(input);
  // Returns before phase, timers and epoch are touched, so a dry run changes only state_ and can
  // report the same action again.
  if (dry_run) {
    state_ = "dry_run";
    return action_event(id_.action_event, id_.id, action, true);
  }
  // Input sent from idle or from the menu step leads away from the game, so the screen that
  // follows counts as opened by this flow. A menu_phase of 0 means the flow has no menu step.
  if (phase_ == 0 || (id_.menu_phase != 0 && phase_ == id_.menu_phase)) exit_.entered_by_flow = true;
  if (id_.menu_phase != 0 && phase_ == id_.menu_phase && next == id_.entry_phase)
    exit_.entry_tap = now;
  else if (next == id_.return_phase) {
    exit_.entry_tap.reset();
    if (!exit_.return_start) exit_.return_start = now;
  }
  const Json answer = send(input);
  expected_epoch_ = answer_epoch(answer);
  // Without an epoch in the answer, the current one can stand in, so that later outside input is
  // still noticed. Flows without this fallback skip the check after such an answer.
  if (!expected_epoch_ && id_.epoch_fallback_current) expected_epoch_ = adb::screen_epoch();
  next_action_ = now + action_interval();
  stability_.reset();
  forget_on_input();
  // The phase advances even if the send reports an error, because the input may still have reached
  // the device. The error goes into note_, and the next phase checks the screen instead of sending
  // it again.
  phase_ = next;
  if (id_.act_starts_visit && !visit_start_) visit_start_ = now;
  if (!answer_ok(answer)) note_ = answer_error(answer, id_.uncertain_note);
  return action_event(id_.action_event, id_.id, action, false, answer);
}

}  // namespace automations::claim_family
