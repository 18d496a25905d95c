#pragma once
// Parts for driving the battle modes frame by frame: a manual clock, frames and snapshots
// that pass every gate unless told otherwise, battle observations built from a few flags,
// and an input sender that records each tap and answers as the device link does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "adb.hpp"
#include "automations/automations.hpp"
#include "automations/battle_kit.hpp"
#include "game_state.hpp"
#include "run_controls.hpp"

namespace battle_tests {

using Json = util::json::Json;
using namespace std::chrono_literals;
using run_controls::DemonState;
using run_controls::NukeState;
using run_controls::Observation;
using screen_controls::Target;

inline constexpr int FRAME_W = 540, FRAME_H = 960;

inline Target target(int x, int y, int w = 90, int h = 90, double confidence = 0.97) {
  return Target{cv::Rect(x, y, w, h), confidence};
}

// Controls at fixed places of a 540 × 960 frame.
inline const Target NUKE = target(60, 800);
inline const Target DEMON = target(200, 800);
inline const Target MENU = target(10, 10, 60, 60);
inline const Target EXIT = target(150, 400, 240, 60);
inline const Target SURRENDER = target(150, 600, 240, 60);
inline const Target CANCEL = target(150, 700, 240, 60);
inline const Target RESTART = target(150, 820, 240, 60);

inline Observation battle() {
  Observation o;
  o.battle_visible = true;
  o.nuke = NukeState::absent;
  o.demon = DemonState::absent;
  o.menu = MENU;
  return o;
}
inline Observation nuke_ready(double confidence = 0.97) {
  Observation o = battle();
  o.nuke = NukeState::ready;
  o.nuke_target = NUKE;
  o.nuke_target->confidence = confidence;
  return o;
}
inline Observation demon_ready(double confidence = 0.97) {
  Observation o = battle();
  o.demon = DemonState::ready;
  o.demon_target = DEMON;
  o.demon_target->confidence = confidence;
  return o;
}
inline Observation demon_active() {
  Observation o = battle();
  o.demon = DemonState::active;
  o.demon_marker = workshop::Bounds{20, 200, 80, 80};
  return o;
}
inline Observation menu_open() {
  Observation o = battle();
  o.menu_open = true;
  o.exit_battle = EXIT;
  return o;
}
inline Observation exit_dialog() {
  Observation o = battle();
  o.menu_open = true;
  o.surrender = SURRENDER;
  o.cancel_exit = CANCEL;
  return o;
}
inline Observation results() {
  Observation o;
  o.results = true;
  o.restart = RESTART;
  return o;
}

// How one frame departs from a usable one.
struct FrameOptions {
  bool dry_run = false;
  std::chrono::milliseconds age{0};
  bool stale_epoch = false;
  bool same_identity = false;
  bool mismatched_capture = false;
  int width = FRAME_W, height = FRAME_H;
  game_state::AppVisibility visibility = game_state::AppVisibility::foreground;
  std::optional<std::int64_t> wave;
  std::chrono::milliseconds wave_age{0};
  bool no_observation = false;
};

// Keeps the device link's screen epoch as the recording sender moves it.
class Driver {
 public:
  Driver() : clock(std::make_shared<automations::ManualClock>()) { adb::testing::set_screen_epoch(1000); }

  struct Shot {
    automations::Frame frame;
    game_state::Snapshot snapshot;
  };
  // A frame captured now with its snapshot.
  Shot shot(const Observation& obs, FrameOptions opt = {}) {
    Shot out;
    automations::Frame& frame = out.frame;
    if (opt.width != image.cols || opt.height != image.rows) frame.image = cv::Mat(opt.height, opt.width, CV_8UC3);
    else frame.image = image;
    frame.captured_at = clock->now() - opt.age;
    frame.screen_epoch = adb::screen_epoch() - (opt.stale_epoch ? 1 : 0);
    game_state::Snapshot& snap = out.snapshot;
    if (!opt.same_identity) ++sequence;
    snap.frame = game_state::FrameIdentity{1, sequence, static_cast<std::uint32_t>(opt.width),
                                           static_cast<std::uint32_t>(opt.height)};
    snap.captured_at = opt.mismatched_capture ? frame.captured_at - 1ms : frame.captured_at;
    snap.visibility = opt.visibility;
    snap.scene = game_state::Scene::battle;
    if (opt.wave) snap.wave = game_state::TimedReading{"wave_ocr", *opt.wave, clock->now() - opt.wave_age};
    if (!opt.no_observation) snap.run_controls = std::make_shared<Observation>(obs);
    return out;
  }

  std::optional<Json> step(automations::battle_kit::Kit& kit, const Observation& obs, FrameOptions opt = {}) {
    Shot s = shot(obs, opt);
    return kit.advance(s.frame, s.snapshot, "SIM0001", opt.dry_run, sender());
  }

  // Moves the clock, then steps.
  std::optional<Json> after(std::chrono::milliseconds dt, automations::battle_kit::Kit& kit, const Observation& obs,
                            FrameOptions opt = {}) {
    clock->advance(dt);
    return step(kit, obs, opt);
  }

  // Answers as a dispatched tap unless `reply` is set.
  automations::InputSender sender() {
    return [this](const adb::FrameInput& input) -> Json {
      taps.push_back(std::get<adb::Tap>(input));
      if (reply) return *reply;
      std::uint64_t next = adb::screen_epoch() + 1;
      adb::testing::set_screen_epoch(next);
      return Json{{"ok", true}, {"error", nullptr}, {"screen_epoch", next}};
    };
  }
  // Another input (the user or another automation) moves the screen.
  void foreign_input() { adb::testing::set_screen_epoch(adb::screen_epoch() + 1); }

  std::shared_ptr<automations::ManualClock> clock;
  cv::Mat image{FRAME_H, FRAME_W, CV_8UC3};
  std::uint64_t sequence = 0;
  std::vector<adb::Tap> taps;
  std::optional<Json> reply;
};

inline std::string event_of(const std::optional<Json>& e) { return e ? e->value("event", "") : ""; }
inline std::string action_of(const std::optional<Json>& e) { return e ? e->value("action", "") : ""; }

}  // namespace battle_tests
