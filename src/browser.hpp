#pragma once
// The observation of the game's web-store page in the device's browser: which page is
// shown, where its controls are, how many gems the weekly gift holds, and whether the
// browser runs in a freeform popup window.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "screen_controls.hpp"
#include "workshop.hpp"

namespace browser {

using Instant = std::chrono::steady_clock::time_point;

enum class Page { unknown, landing, store, login_required, available, unavailable };
std::string_view to_string(Page page);

// One node carrying a control label.
struct ControlEvidence {
  std::string kind;  // "Claim Free Gift", "Already owned", "Claim Now", "Claim" or "Free!"
  std::optional<workshop::Bounds> bounds;
  bool web = false;
  bool enabled = true;
  bool clickable = false;
  bool operator==(const ControlEvidence&) const = default;
};

// What the page decision rested on.
struct Evidence {
  bool weekly_text = false;  // the gift card's heading was read
  bool free_badge = false;
  std::vector<ControlEvidence> controls;  // document order
  bool operator==(const Evidence&) const = default;
};

// The browser's freeform popup window.
struct Popup {
  std::string package;
  std::int32_t root_task = 0;
  std::optional<std::pair<std::int32_t, std::int32_t>> maximize;  // screen pixels
  bool operator==(const Popup&) const = default;
};

struct Observation {
  Page page = Page::unknown;
  std::optional<std::string> origin;  // the host shown, when exactly one of the two is
  std::optional<screen_controls::Target> navigation;
  std::optional<screen_controls::Target> claim;
  std::optional<std::uint32_t> gem_amount;  // 1 to 10,000
  std::optional<workshop::Bounds> viewport;
  std::optional<Evidence> evidence;
  std::optional<Popup> popup;
  std::uint64_t input_epoch = 0;  // the screen epoch when the inspection began
  Instant captured_at{};          // the middle of the screen capture; not serialised
  bool operator==(const Observation&) const = default;

  // Less than 2 s old and no input since the inspection began (the device link's screen
  // epoch still equals input_epoch). The epoch that matches no frame is never current.
  bool current() const;
  bool current_at(Instant now) const;
};

// Keys in declaration order; a page as its word.
nlohmann::ordered_json to_json(const ControlEvidence& control);
nlohmann::ordered_json to_json(const Evidence& evidence);
nlohmann::ordered_json to_json(const Popup& popup);
nlohmann::ordered_json to_json(const Observation& observation);

}  // namespace browser
