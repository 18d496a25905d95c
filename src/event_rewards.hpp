#pragma once
// The event missions reader's observation: the events entry of the open battle menu, and
// the event missions page with its medal count and mission cards.
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "missions.hpp"
#include "screen_controls.hpp"
#include "vision.hpp"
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

// Of `missions` only the menu and whether it is open are read. None: neither the open menu's
// events entry nor the event page is shown.
std::optional<Observation> observe_found(const cv::Mat& color, const cv::Mat& gray,
                                         const missions::Observation* missions,
                                         const vision::Detections* detections);

// A header or claim count: digits with optional "," separators, at most 1,000,000,000.
std::optional<std::uint64_t> parse_medals(std::string_view text);
// "2/3": (tier, tiers) with 1 <= tier <= tiers <= 3.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_tier(std::string_view text);
// The boxes (frame pixels) of the whole mission cards inside the list box; t is the tab height.
std::vector<cv::Rect> cards(const cv::Mat& gray, const cv::Rect& list, std::int32_t t);
// Title words to a key: words with a digit dropped, letters only, lower case, one space apart.
std::string quest_key(const std::vector<std::string>& words);

namespace testing {
// Drops the detector (built again on next use) and clears its poison.
void reset_detector();
void poison_detector();
}  // namespace testing

}  // namespace event_rewards
