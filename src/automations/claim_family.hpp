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
#include <optional>
#include <string>
#include <string_view>

#include "adb.hpp"
#include "automations/automations.hpp"
#include "game_state.hpp"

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

// Sends one input and answers the device link's JSON.
using Sender = std::function<Json(const adb::FrameInput&)>;
// adb::frame_input for the frame's device, screen epoch and dry-run flag.
Sender frame_sender(std::string serial, std::uint64_t screen_epoch, bool dry_run);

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

}  // namespace automations::claim_family
