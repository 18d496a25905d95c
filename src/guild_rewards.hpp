#pragma once
// The guild reader's observation: the guild entry of the open battle menu, a reward popup's
// skip control, and the guild page with its tabs, contribution, reset countdown and chests.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "missions.hpp"
#include "screen_controls.hpp"

namespace guild_rewards {

struct Chest {
  std::uint32_t milestone = 0;  // 100, 250, 500 or 750
  missions::RewardState state = missions::RewardState::unknown;
  std::optional<screen_controls::Target> target;  // only for a chest that can be claimed
  bool operator==(const Chest&) const = default;
};

// Every field keeps its empty value unless the screen it belongs to was read.
struct Observation {
  std::optional<screen_controls::Target> entry;  // the guild entry of the open battle menu
  bool notification = false;
  bool in_guild = false;
  std::optional<screen_controls::Target> members_tab;
  std::optional<screen_controls::Target> chat_tab;
  bool chat_notification = false;
  bool members_selected = false;
  bool chat_selected = false;
  std::optional<std::uint32_t> contribution;
  std::optional<std::uint32_t> reset_in_secs;  // 1 to 2,678,400
  std::vector<Chest> chests;                   // ascending by milestone
  std::optional<screen_controls::Target> return_to_game;
  std::optional<screen_controls::Target> reward_skip;  // taken from the missions reading
  bool operator==(const Observation&) const = default;
};

// Keys in declaration order; targets {"bounds", "confidence"}.
nlohmann::ordered_json to_json(const Chest& chest);
nlohmann::ordered_json to_json(const Observation& observation);

}  // namespace guild_rewards
