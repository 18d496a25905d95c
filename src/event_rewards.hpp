#pragma once
// The event missions reader's observation: the events entry of the open battle menu, and
// the event missions page with its medal count and mission cards.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "screen_controls.hpp"
#include "workshop.hpp"

namespace event_rewards {

struct Claim {
  screen_controls::Target target;  // the box to tap
  std::uint64_t medals = 0;        // 1 to 5000
  bool operator==(const Claim&) const = default;
};

// One mission card.
struct Quest {
  std::string key;  // identifies the mission
  std::uint32_t tier = 0;
  std::uint32_t tiers = 0;
  workshop::Bounds bounds;
  std::optional<Claim> claim;  // none: nothing to claim on this card
  bool operator==(const Quest&) const = default;
};

// Every field keeps its empty value unless the screen it belongs to was read.
struct Observation {
  std::optional<screen_controls::Target> entry;  // the events entry of the open battle menu
  bool notification = false;                     // the entry carries a numbered badge
  bool in_events = false;
  bool missions_selected = false;
  std::optional<screen_controls::Target> missions_tab;
  std::optional<std::uint64_t> medals;  // 0 to 1,000,000,000
  std::optional<std::string> medal_display;
  std::optional<screen_controls::Target> return_to_game;
  std::optional<workshop::Bounds> viewport;  // the visible part of the mission list
  std::uint64_t layout = 0;          // fingerprint of the visible list
  std::vector<Quest> quests;         // top to bottom
  bool operator==(const Observation&) const = default;
};

// Keys in declaration order; targets {"bounds", "confidence"}, boxes {"x", "y", "width", "height"}.
nlohmann::ordered_json to_json(const Claim& claim);
nlohmann::ordered_json to_json(const Quest& quest);
nlohmann::ordered_json to_json(const Observation& observation);

}  // namespace event_rewards
