#pragma once
// Exit pacing for a claim visit that meets a screen its flow cannot read: wait, then tap the
// flow's exit control at most three times, 6 s apart; never leave by a blind tap a screen the
// flow did not open itself; end the visit once another game screen shows on two frames in a row.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "game_state.hpp"

namespace automations::view_exit {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

inline constexpr std::uint32_t MAX_ATTEMPTS = 3;
inline constexpr Duration LATER_WAIT = std::chrono::seconds(6);

struct Answer {
  enum Kind { wait, exit, release, give_up } kind = wait;
  std::uint32_t attempt = 0;  // exit: the attempt number, 1 to 3
  bool operator==(const Answer&) const = default;
};

struct ViewExit {
  Duration exit_wait{};                         // before the first attempt
  std::optional<Instant> first_unrecognised;    // start of the current wait
  std::optional<Instant> entry_tap;             // the entry tap sent and not yet confirmed
  std::optional<Instant> return_start;          // the return navigation began
  std::uint32_t attempts = 0;
  std::uint32_t other_screens = 0;              // consecutive frames of another game screen
  bool entered_by_flow = false;                 // the flow's own inputs opened this screen

  explicit ViewExit(Duration wait = {}) : exit_wait(wait) {}

  // Counts the frame when it shows another recognised game screen; true from the second such
  // frame in a row.
  bool foreign(const game_state::Snapshot& snapshot, std::initializer_list<game_state::Scene> own);
  Answer step(Instant now);
  // A recognised own screen: the wait starts again.
  void recognised();
  // Everything but the exit wait.
  void clear();
};

}  // namespace automations::view_exit
