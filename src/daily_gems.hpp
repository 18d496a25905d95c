#pragma once
// The way to the free daily gems: the store cart on the battle and home screens, the daily
// reward popup, and the store page with its free offer, countdowns and the weekly website card.
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <optional>

#include "screen_controls.hpp"
#include "vision.hpp"
#include "workshop.hpp"

namespace daily_gems {

// One reading; boxes are pixels of the frame passed in. Exactly one of three screens: the cart,
// the reward popup or the store page.
struct Observation {
  std::optional<screen_controls::Target> cart;
  bool notification = false;
  bool in_store = false;
  std::optional<screen_controls::Target> free_offer;
  std::optional<screen_controls::Target> reward_claim;
  std::optional<screen_controls::Target> return_to_game;
  bool unavailable = false;
  std::optional<std::int64_t> gem_amount;
  std::optional<std::uint64_t> available_in_secs;
  std::optional<screen_controls::Target> website;
  std::optional<std::uint64_t> website_available_in_secs;
  std::optional<workshop::Bounds> store_viewport;
  std::optional<std::uint64_t> store_layout;
  bool operator==(const Observation&) const = default;
};

// Keys in declaration order.
nlohmann::ordered_json to_json(const Observation& observation);

inline constexpr std::int32_t WORK_WIDTH = 720;
inline constexpr std::uint64_t DAILY_MAX_SECS = 172'800;
inline constexpr std::uint64_t WEEKLY_MAX_SECS = 604'800;

struct Detector {
  enum Slot : std::size_t {
    cart,
    heading,
    return_button,
    free_offer,
    gem_icon,
    reward_claim,
    reward_gems_label,
    free_label,
    website_label,
    website_label_current,
    website_claim,
    slot_count
  };
  std::array<std::optional<screen_controls::Asset>, slot_count> assets;

  static Detector load();
  const screen_controls::Asset* asset(Slot slot) const { return assets[slot] ? &*assets[slot] : nullptr; }
  // The reading of a frame at most 720 pixels wide; the caller holds the detector lock.
  std::optional<Observation> observe(const cv::Mat& color, const cv::Mat& gray,
                                     const vision::Detections* detections) const;
};

// Frames wider than 720 pixels are read at 720 wide and every box is mapped back.
std::optional<Observation> observe_found(const cv::Mat& color, const cv::Mat& gray,
                                         const vision::Detections* detections);

// A countdown such as "23h59m" in seconds, 1 … max_secs; days only when max_secs > 172,800.
std::optional<std::uint64_t> read_timer(const cv::Mat& gray, std::uint64_t max_secs);
// A gem count such as "x60", 1 … 1,000,000, when exactly one word reads as one.
std::optional<std::int64_t> read_amount(const cv::Mat& gray);

// The text parts of the two reads, on the recognised text.
std::optional<std::uint64_t> parse_timer(std::string_view text, std::uint64_t max_secs);
std::optional<std::int64_t> parse_amount_word(std::string_view word);

namespace testing {
void reset_detector();
void poison_detector();
}  // namespace testing

}  // namespace daily_gems
