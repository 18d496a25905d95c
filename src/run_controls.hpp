#pragma once
// The battle screen's run controls: the Nuke and Demon Mode buttons and whether they are
// ready, the battle menu with its exit control, the exit dialog, and the results screen.
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "missions.hpp"
#include "screen_controls.hpp"
#include "vision.hpp"
#include "workshop.hpp"

namespace run_controls {

enum class NukeState { ready, absent, unknown };
enum class DemonState { ready, active, absent, unknown };
std::string_view to_string(NukeState state);
std::string_view to_string(DemonState state);

// One reading; boxes are pixels of the frame read.
struct Observation {
  bool battle_visible = false;
  NukeState nuke = NukeState::unknown;
  std::optional<screen_controls::Target> nuke_target;  // only while ready
  DemonState demon = DemonState::unknown;
  std::optional<screen_controls::Target> demon_target;  // only while ready
  std::optional<workshop::Bounds> demon_marker;
  std::optional<screen_controls::Target> menu;
  bool menu_open = false;
  std::optional<screen_controls::Target> exit_battle;
  std::optional<screen_controls::Target> surrender;
  std::optional<screen_controls::Target> cancel_exit;
  std::optional<screen_controls::Target> restart;
  bool results = false;
  bool operator==(const Observation&) const = default;
};

// Keys in declaration order.
nlohmann::ordered_json to_json(const Observation& observation);

struct Detector {
  enum Slot : std::size_t {
    nuke,
    demon_ready,
    demon_ready_native,
    demon_glyph,
    demon_glyph_native,
    run_exit,
    end_round,
    exit_heading,
    surrender,
    exit_close,
    results_heading,
    results_heading_169,
    retry,
    slot_count
  };
  std::array<std::optional<screen_controls::Asset>, slot_count> assets;

  static Detector load();
  const screen_controls::Asset* asset(Slot slot) const { return assets[slot] ? &*assets[slot] : nullptr; }
  std::optional<Observation> observe(const cv::Mat& color, const cv::Mat& gray, bool battle_screen,
                                     const missions::Observation* missions, bool read_abilities,
                                     const vision::Detections* detections) const;
};

// `battle_screen` is the caller's judgement that the battle screen is shown; of `missions`
// only the menu and whether it is open are read. None: neither the battle screen, the
// results screen nor the exit dialog is shown.
std::optional<Observation> observe_found(const cv::Mat& color, const cv::Mat& gray, bool battle_screen,
                                         const missions::Observation* missions, bool read_abilities,
                                         const vision::Detections* detections);

// The screens of this reader an automation acts on, as a set: Demon Mode's button and its
// running glyph, the Nuke button, the exit menu and dialog that surrender the run (a run
// surrendered is restarted, so it needs the results screen too), the results screen's retry.
enum class Screens : unsigned { none = 0, demon = 1, nuke = 2, surrender = 4, restart = 8 };
constexpr Screens operator|(Screens a, Screens b) {
  return static_cast<Screens>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has(Screens set, Screens one) { return (static_cast<unsigned>(set) & static_cast<unsigned>(one)) != 0; }

// The template images of those screens that the loaded detector lacks: for each image
// needed, every alternative file's name when none of them loaded. With the detection model
// active the images the model replaces are not asked for. Empty for no screens (or a
// poisoned detector).
std::vector<std::string> missing_templates(Screens screens, bool model_active);

// The thin bands along the box's edges are mostly bright green (Nuke ready) or bright pink
// (Demon Mode ready). Pixels past the frame edge count toward a band but never match.
bool bright_green_frame(const cv::Mat& color, const cv::Rect& box);
bool bright_pink_frame(const cv::Mat& color, const cv::Rect& box);

namespace testing {
// Drops the detector (built again on next use) and clears its poison.
void reset_detector();
void poison_detector();
}  // namespace testing

}  // namespace run_controls
