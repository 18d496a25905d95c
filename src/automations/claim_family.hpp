#pragma once
// What the claim automations share: the stability check a control passes before it is tapped,
// the input sender bound to one observed frame, the action and recovery events, and the
// fresh-screen rule an observation must pass before a claim decision is taken on it.
#include <opencv2/core.hpp>

#include <chrono>
#include <expected>
#include <limits>
#include <type_traits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "adb.hpp"
#include "automations/automations.hpp"
#include "automations/view_exit.hpp"
#include "game_state.hpp"

namespace db {
class Database;
}

namespace automations::claim_family {

// The last control seen: its key, centre (frame pixels) and how many observations in a row.
struct Stability {
  std::string key;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t count = 0;
  bool operator==(const Stability&) const = default;
};

inline constexpr std::int32_t STABLE_SLACK = 3;
inline constexpr auto FRESH_AGE = std::chrono::seconds(2);

// True when the same key was seen within 3 pixels of this box's centre on the observation
// before; remembers this one either way.
bool stable(std::optional<Stability>& memory, std::string_view key, const cv::Rect& box);

// {"action", "automation", "dry_run", "error", "event", "ok"}; in dry run "ok" is true and
// there is no "error".
Json action_event(std::string_view event, std::string_view automation, std::string_view action, bool dry_run,
                  const Json& answer = Json::object());
Json recovery_event(std::string_view event, std::string_view automation, std::string_view reason);

// The answer's "screen_epoch" when it is a non-negative integer.
std::optional<std::uint64_t> answer_epoch(const Json& answer);
bool answer_ok(const Json& answer);
// The answer's "error" when it is text, else the fallback.
std::string answer_error(const Json& answer, std::string_view fallback);

// The capture is at most 2 s old, the snapshot is of that capture and has a frame identity,
// the screen has not moved since (current screen epoch) and the game is in front.
bool fresh(const Frame& frame, const game_state::Snapshot& snapshot, Instant now, std::uint64_t current_epoch);

// Held, and less than `window` has passed since it.
inline bool within(const std::optional<Instant>& since, Instant now, Duration window) {
  return since && now - *since < window;
}

inline std::chrono::nanoseconds seconds(double secs) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
}

// ---- progress records --------------------------------------------------------------------

// Strict reading of a stored record's fields: integers must fit their type (no fractions, no
// negative unsigned values), booleans and texts their own types; the message names the field.
template <class T>
std::expected<T, std::string> field_value(const Json& value, std::string_view key) {
  auto wrong = [&](std::string_view expected) {
    return std::unexpected("invalid type for `" + std::string(key) + "`: expected " + std::string(expected) +
                           ", found " + value.dump());
  };
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return wrong("a boolean");
    return value.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return wrong("a string");
    return value.get<std::string>();
  } else {
    static_assert(std::is_integral_v<T>);
    const std::string_view name = std::is_signed_v<T> ? "a signed integer" : "an unsigned integer";
    if (value.is_number_unsigned()) {
      const auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return wrong(name);
      return static_cast<T>(v);
    }
    if (!value.is_number_integer()) return wrong(name);
    const auto v = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return wrong(name);
    } else {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return wrong(name);
    }
    return static_cast<T>(v);
  }
}

// A field that must be present (and not null).
template <class T>
std::expected<T, std::string> required(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::unexpected("missing field `" + std::string(key) + "`");
  return field_value<T>(*it, key);
}

// A field that is absent when missing or null.
template <class T>
std::expected<std::optional<T>, std::string> optional(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<T>{};
  auto v = field_value<T>(*it, key);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>{*v};
}

// The record must be a JSON object.
std::expected<void, std::string> expect_object(const Json& value, std::string_view what);

// Whole UTC seconds of a wall-clock time.
std::int64_t utc_seconds(UtcTime t);

inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}
// now - then in whole seconds, saturating.
inline std::int64_t age_secs(std::int64_t then, std::int64_t now) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(now, then, &out)) return out;
  return then < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Tells the log what a member does, right after loading its record, with a reward tap that an
// earlier run recorded and may or may not have landed: the player reads there why nothing was
// tapped, or what was checked, after a crash.
void log_recorded_intent(std::string_view id, std::int64_t age_secs, bool resumed);

// A record that holds only the reward tap in flight.
template <class P>
struct PendingProgress {
  std::optional<P> pending;
  bool operator==(const PendingProgress&) const = default;
};

// {"pending": the intent or null}.
template <class P, class ToJson>
Json pending_to_json(const PendingProgress<P>& progress, ToJson to_json) {
  return Json{{"pending", progress.pending ? to_json(*progress.pending) : Json(nullptr)}};
}

// Reads {"pending": object or null}; `decode` reads the object.
template <class P, class Decode>
std::expected<PendingProgress<P>, std::string> decode_pending(const Json& value, std::string_view what, Decode decode) {
  if (auto ok = expect_object(value, what); !ok) return std::unexpected(ok.error());
  auto it = value.find("pending");
  if (it == value.end() || it->is_null()) return PendingProgress<P>{};
  std::expected<P, std::string> pending = decode(*it);
  if (!pending) return std::unexpected(pending.error());
  return PendingProgress<P>{std::move(*pending)};
}

// The stored value of a record (none when never stored), and its write by the member `id`;
// a write that fails is logged under the member's name.
std::expected<std::optional<Json>, std::string> read_record(db::Database& db, std::string_view key);
std::expected<void, std::string> write_record(db::Database& db, std::string_view id, std::string_view key,
                                              const Json& value);

// An unreadable record blocks its member on every frame; its recovery event goes out once
// per device and distinct error text, so the window is not flooded while it stays unreadable.
class ReportedFailures {
 public:
  // True the first time this serial fails with this text.
  bool first(std::string_view serial, std::string_view text);
  // The device's record was read: later failures are new.
  void forget(std::string_view serial);

 private:
  std::set<std::pair<std::string, std::string>> seen_;
};

// ---- settings ----------------------------------------------------------------------------

// A "number" descriptor whose bounds and step are written as integers when they are whole.
Json whole_bounds_descriptor(std::string_view key, std::string_view label, double value, double min, double max,
                             double step);
// The setting when it is a finite JSON number.
std::optional<double> finite_number(const Settings& settings, std::string_view key);

// ---- the members' shared state and steps -------------------------------------------------

// What tells the members apart in the shared steps.
struct Identity {
  std::string_view id;
  std::string_view description;
  std::string_view action_event;
  std::string_view recovery_event;
  Duration visit_window;
  Duration exit_wait;
  std::uint8_t menu_phase;    // second phase; 0 when the member has none
  std::uint8_t entry_phase;   // third phase
  std::uint8_t return_phase;
  std::string_view uncertain_note;  // an input answer that is not ok, without an error text
  bool epoch_fallback_current;      // no "screen_epoch" in the answer: take the device link's
  bool act_starts_visit;
  // Settings: labels, defaults and ranges.
  std::string_view check_label;
  double check_default, check_min, check_max;
  double action_default, action_min, action_max;
};

inline constexpr Duration RETURN_WINDOW = std::chrono::seconds(30);
inline constexpr Duration ENTRY_WAIT = std::chrono::seconds(8);

class Member : public Automation {
 public:
  // Inputs leave through `route`: by default the guarded frame input.
  Member(const Identity& identity, std::shared_ptr<db::Database> db, ClockPtr clock, InputRoute route = frame_sender);

  std::string_view name() const override { return id_.id; }
  std::string_view description() const override { return id_.description; }
  bool enabled() const override { return enabled_; }
  void set_enabled(bool enabled) override;
  std::vector<Json> settings_schema() const override;
  void configure(const Settings& settings) override;
  void on_device_changed() override;
  // The missions, event medals and guild rule; the daily gems member has its own.
  bool needs_input_confirmation() const override;
  bool claim_observation_due() const override;

  struct ExitTexts {
    std::string_view gone;        // another game screen on two frames in a row
    std::string_view not_opened;  // the flow did not open this screen
    std::string_view gave_up;     // three exits did not leave it
    std::string_view no_control;  // no exit control visible
    std::string_view leaving;     // an exit tap
    std::string_view exit_state;  // status word of an exit tap; empty leaves it
  };

  const std::string& state() const { return state_; }
  const std::string& note() const { return note_; }

 protected:
  // The member's per-visit memory, forgotten on a device change.
  virtual void reset_member() {}
  // Extra memory a recovery or an input forgets.
  virtual void forget_on_input() {}

  bool visit_active(Instant now) const;
  bool return_open(Instant now) const { return within(exit_.return_start, now, RETURN_WINDOW); }
  bool return_expired(Instant now) const { return exit_.return_start && !return_open(now); }
  bool check_due(Instant now) const { return !next_check_ || now >= *next_check_; }
  bool stable(std::string_view key, const cv::Rect& box) { return claim_family::stable(stability_, key, box); }
  // The return phase: no entry tap to confirm, the return window opened.
  void enter_return(Instant now);
  Json recover(std::string_view reason, Instant now);
  // A record that could not be read: recover, with the event only the first time.
  virtual std::optional<Json> read_failed(std::string_view serial, std::string_view text, Instant now);
  // Reads the device's record into `into` and adopts the serial; an unreadable record goes to
  // read_failed (its event in `event`) and nothing is adopted.
  template <class Record, class Decode>
  bool read_progress(std::string_view serial, const std::string& key, std::string_view invalid, Decode decode,
                     Record& into, std::optional<Json>& event, Instant now) {
    auto stored = read_record(*db_, key);
    if (!stored) {
      event = read_failed(serial, stored.error(), now);
      return false;
    }
    Record record{};
    if (*stored) {
      auto decoded = decode(**stored);
      if (!decoded) {
        event = read_failed(serial, std::string(invalid) + decoded.error(), now);
        return false;
      }
      record = std::move(*decoded);
    }
    into = std::move(record);
    loaded_serial_ = std::string(serial);
    reported_.forget(serial);
    return true;
  }
  // The shared end of a visit; the next check follows the cooldown.
  void finish_visit(Instant now);
  // The member's end of a visit.
  virtual void finish(Instant now) { finish_visit(now); }

  // A screen the flow cannot read (missions and event medals): finish once another game
  // screen shows twice, else tap the generic exit control as the exit pacing allows.
  std::optional<Json> leave_unrecognised(const game_state::Snapshot& snapshot,
                                         std::initializer_list<game_state::Scene> own, const ExitTexts& texts,
                                         bool dry_run, const InputSender& send, Instant now);
  // One input with the shared phase marks, pacing and event.
  Json act(const adb::FrameInput& input, std::uint8_t next, bool dry_run, const InputSender& send, Instant now);
  Duration action_interval() const { return seconds(action_interval_secs_); }

  const Identity& id_;
  std::shared_ptr<db::Database> db_;
  ClockPtr clock_;
  InputRoute route_;
  bool enabled_ = false;
  std::string state_ = "scanning";
  std::string note_;
  double check_interval_secs_;
  double action_interval_secs_;
  std::optional<std::string> loaded_serial_;
  std::uint8_t phase_ = 0;
  std::optional<Instant> visit_start_;
  std::optional<Instant> next_check_;
  std::optional<Instant> next_action_;
  std::optional<Instant> missing_frame_;
  std::optional<std::uint64_t> expected_epoch_;
  std::optional<game_state::FrameIdentity> last_frame_;
  std::optional<Stability> stability_;
  view_exit::ViewExit exit_;
  ReportedFailures reported_;
};

// The centre of a control's box, halves truncated toward zero.
inline adb::Tap centre(const cv::Rect& box) { return adb::Tap{box.x + box.width / 2, box.y + box.height / 2}; }

}  // namespace automations::claim_family
