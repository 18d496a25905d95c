#pragma once
// The battle menu and the Missions page: the menu button and whether the menu is open, the
// Missions entry with its dot, settings and disclaimer panels, the reward popup, and the page
// itself (return and claim buttons, the daily list, the weekly milestones, the completed count).
// Also the poison-tolerant lock that the readers' shared detectors are taken with.
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "screen_controls.hpp"
#include "util/sync.hpp"
#include "vision.hpp"
#include "workshop.hpp"

namespace missions {

enum class RewardState { locked, available, claimed, unknown };
std::string_view to_string(RewardState state);

// One weekly milestone on the ribbon.
struct WeeklyReward {
  std::uint32_t milestone = 0;
  RewardState state = RewardState::unknown;
  std::optional<screen_controls::Target> target;  // none while the state is unknown
  std::int32_t x = 0;                             // centre of the number, frame pixels
  bool operator==(const WeeklyReward&) const = default;
};

// One reading; boxes are pixels of the frame read. Each screen sets its own fields, the rest
// keep their empty values.
struct Observation {
  std::optional<screen_controls::Target> menu;
  bool menu_open = false;
  bool menu_notification = false;
  std::optional<screen_controls::Target> missions_entry;
  bool missions_notification = false;
  bool in_missions = false;
  std::optional<std::uint32_t> completed;
  std::optional<screen_controls::Target> return_to_game;
  std::optional<screen_controls::Target> daily_claim;
  std::optional<workshop::Bounds> daily_viewport;
  std::uint64_t daily_layout = 0;
  std::optional<workshop::Bounds> weekly_ribbon;
  std::vector<WeeklyReward> weekly_rewards;
  std::optional<screen_controls::Target> reward_skip;
  std::optional<screen_controls::Target> settings_close;
  bool operator==(const Observation&) const = default;
};

nlohmann::ordered_json to_json(const WeeklyReward& reward);
// Keys in declaration order.
nlohmann::ordered_json to_json(const Observation& observation);

// The reader's templates; a slot stays empty when its file is missing or unreadable.
struct Detector {
  enum Slot : std::size_t {
    menu_closed,
    menu_close,
    settings_heading,
    disclaimer_heading,
    menu_icon,
    heading,
    heading_native,
    weekly_heading,
    weekly_heading_native,
    completed,
    return_button,
    daily_claim,
    daily_claim_top_native,
    weekly_available,
    weekly_locked,
    weekly_claimed,
    reward_skip,
    reward_next,
    slot_count
  };
  std::array<std::optional<screen_controls::Asset>, slot_count> assets;

  // Loads every template from the template folder.
  static Detector load();
  const screen_controls::Asset* asset(Slot slot) const { return assets[slot] ? &*assets[slot] : nullptr; }

  // The settings panel, the open menu or the closed menu button; none for anything else.
  std::optional<Observation> navigation(const cv::Mat& color, const cv::Mat& gray,
                                        const vision::Detections* detections) const;
  // The reward popup, the return-only screen or the Missions page.
  std::optional<Observation> page(const cv::Mat& gray, const vision::Detections* detections) const;
};

// Navigation first, then the page; none when neither is shown.
std::optional<Observation> observe_found(const cv::Mat& color, const cv::Mat& gray,
                                         const vision::Detections* detections);
// Navigation alone, under its own detector, so it never waits for a page reading.
std::optional<Observation> navigation_found(const cv::Mat& color, const cv::Mat& gray,
                                            const vision::Detections* detections);

// The completed count of the badge text ("completed 12/35" or "12 / 35"): 0 … 1,000 out of 35.
std::optional<std::uint32_t> parse_completed(std::string_view text);
// A milestone number (5, 10 … 35, an optional "+" before it), else none.
std::optional<std::uint32_t> parse_milestone(std::string_view text);

// Warns once per process, for every reader that takes a poisoned detector lock over.
void warn_poisoned_lock();

// Locks a reader's detector; a lock poisoned by an earlier failed holder is taken over, and
// the first takeover in the process logs one warning.
template <class T>
typename util::Poisonable<T>::Guard lock_detector(util::Poisonable<T>& lock) {
  auto guard = lock.lock();
  if (guard.poisoned()) warn_poisoned_lock();
  return guard;
}

namespace testing {
// Drops both detectors (they are built again on next use) and clears their poison.
void reset_detectors();
// Marks the full reading's detector lock poisoned.
void poison_detector();
// Forgets that the poisoned-lock warning was logged.
void reset_poison_warning();
}  // namespace testing

}  // namespace missions
