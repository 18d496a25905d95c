#pragma once
// The guild reader's observation: the guild entry of the open battle menu, a reward popup's
// skip control, and the guild page with its tabs, contribution, reset countdown and chests.
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "missions.hpp"
#include "screen_controls.hpp"
#include "vision.hpp"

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

// The reader's templates; a slot stays empty when its file is missing or unreadable.
struct Detector {
  enum Slot : std::size_t {
    menu_banner,
    heading,
    members_tab,
    chat_tab,
    chat_input,
    members_heading,
    chest_available,
    chest_check,
    return_button,
    slot_count
  };
  std::array<std::optional<screen_controls::Asset>, slot_count> assets;

  static Detector load();
  const screen_controls::Asset* asset(Slot slot) const { return assets[slot] ? &*assets[slot] : nullptr; }

  // One frame at the size given; of `missions` the menu, whether it is open and the reward
  // skip control are read.
  std::optional<Observation> observe(const cv::Mat& color, const cv::Mat& gray, const missions::Observation* missions,
                                     const vision::Detections* detections) const;
};

// Portrait frames wider than 720 pixels are read on a copy 720 pixels wide (boxes mapped back
// to the frame), and at full size when that copy shows nothing. None: no guild screen shown.
std::optional<Observation> observe_found(const cv::Mat& color, const cv::Mat& gray,
                                         const missions::Observation* missions,
                                         const vision::Detections* detections);

// "2d5h": units d, h, m, s in strictly falling order, nothing else; 1 s to 31 days.
std::optional<std::uint32_t> reset_countdown(std::string_view text);
// The "Reset in ..." line of the grey frame's region read by itself.
std::optional<std::uint32_t> read_reset(const cv::Mat& gray, const cv::Rect& region);

namespace testing {
// Drops both detectors (built again on next use) and clears their poison.
void reset_detectors();
void poison_detectors();
}  // namespace testing

}  // namespace guild_rewards
