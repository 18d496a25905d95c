#pragma once
// The engine's model of what the game shows: the scene in front and the evidence for it,
// open overlay panels, whether the game is in view, the latest reading of every screen
// reader, the battle's wave and tier, and the workshop rows remembered across frames.
//
// A machine is not synchronised itself: the engine keeps each behind its own mutex and
// calls every operation with that mutex held.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "browser.hpp"
#include "daily_gems.hpp"
#include "event_rewards.hpp"
#include "guild_rewards.hpp"
#include "missions.hpp"
#include "run_controls.hpp"
#include "util/json.hpp"
#include "workshop.hpp"

namespace game_state {

using Json = util::json::Json;
using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// The order is significant: maps are ordered by it and the publishing step compares values.
enum class Scene : std::uint8_t { unknown, loading, home, battle, results, quests, tournament, guild, labs, store, missions, events };
enum class Panel : std::uint8_t { run_menu, upgrades, surrender_dialog, resume_dialog, offline_dialog, daily_gems_reward, missions_reward };
enum class AppVisibility : std::uint8_t { unknown, foreground, background, locked, unavailable };

std::string_view to_string(Scene scene);
std::string_view to_string(Panel panel);
std::string_view to_string(AppVisibility visibility);

// What asserted a value: a scene, a panel flag or the app's visibility.
template <class T>
struct Evidence {
  T value{};
  std::string_view source;      // static text naming the producer
  std::optional<double> score;  // 0..1; none when the producer gives none
  bool operator==(const Evidence&) const = default;

  // A named source and, when scored, a finite score in [min_score, 1].
  bool usable(double min_score) const {
    if (source.empty()) return false;
    if (!score) return true;
    return std::isfinite(*score) && *score <= 1.0 && *score >= min_score;
  }
};

// {"score", "source", "value"}; a scene or visibility as its word.
template <class T>
Json to_json(const Evidence<T>& evidence) {
  Json out = Json::object();
  if constexpr (std::is_same_v<T, bool>) out["value"] = evidence.value;
  else out["value"] = std::string(to_string(evidence.value));
  out["source"] = std::string(evidence.source);
  out["score"] = evidence.score ? Json(*evidence.score) : Json(nullptr);
  return out;
}

struct FrameIdentity {
  std::uint64_t generation = 0;  // the machine's generation when the frame was published
  std::uint64_t sequence = 0;    // the machine's count of published frames then
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameIdentity&) const = default;
};
Json to_json(const FrameIdentity& frame);

// One number read from the screen.
struct TimedReading {
  std::string_view source;  // "wave_ocr" or "tier_ocr"
  std::int64_t value = 0;
  Instant at{};
  bool operator==(const TimedReading&) const = default;
};

struct RememberedUpgrade {
  std::optional<double> price;
  std::string name;   // as last read
  std::string value;  // as last read; may be empty
  Instant seen_at{};
  std::optional<Instant> price_at;  // when the price, or the maxed state, was last read
  bool maxed = false;
  bool operator==(const RememberedUpgrade&) const = default;
};

// category → (normalised name → row)
using WorkshopRows = std::map<workshop::Category, std::map<std::string, RememberedUpgrade>>;

// The comparison form of a workshop upgrade name (the workshop module's one normalisation).
inline std::string normalize_name(std::string_view name) { return workshop::normalize_name(name); }

// One picture of the game. Reader observations are shared, read-only; null is absent.
struct Snapshot {
  std::optional<FrameIdentity> frame;
  std::optional<Instant> captured_at;
  AppVisibility visibility = AppVisibility::unknown;
  Scene observed_scene = Scene::unknown;  // what the last frame showed
  Scene scene = Scene::unknown;           // confirmed
  std::optional<Evidence<Scene>> scene_evidence;
  std::map<Panel, Evidence<bool>> panels;
  std::optional<TimedReading> wave;
  std::optional<TimedReading> tier;
  std::string_view reason;
  std::shared_ptr<const workshop::Observation> workshop;
  std::shared_ptr<const daily_gems::Observation> daily_gems;
  std::shared_ptr<const missions::Observation> missions;
  std::shared_ptr<const event_rewards::Observation> event_rewards;
  std::shared_ptr<const guild_rewards::Observation> guild_rewards;
  std::shared_ptr<const run_controls::Observation> run_controls;
  std::shared_ptr<const browser::Observation> browser;
  workshop::Tabs upgrade_tabs;
  WorkshopRows workshop_rows;
  std::uint64_t workshop_generation = 0;

  // Nothing seen, for the given reason.
  static Snapshot empty(std::string_view reason);
};

class GameStateMachine {
 public:
  Snapshot snapshot_ = Snapshot::empty("initializing");
  Duration max_capture_age = std::chrono::seconds(2);
  Duration confirmation_gap = std::chrono::seconds(10);
  Duration max_reading_age = std::chrono::seconds(6);
  double min_evidence_score = 0.8;
  std::uint32_t frames_to_confirm = 2;
  std::optional<Instant> last_capture_at;
  std::optional<Instant> battle_since;
  std::optional<Scene> pending_scene;
  std::uint32_t pending_count = 0;
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  WorkshopRows remembered_rows;
  std::uint64_t workshop_generation = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> geometry;
  std::optional<std::int64_t> last_wave;

  // Starts afresh: "geometry_changed", "device_changed" and "engine_started" also forget
  // the remembered workshop rows (a new workshop generation).
  void invalidate(std::string_view reason);
  // Empties only the picture (a new generation), after an input moved the screen under it.
  void reset_picture(std::string_view reason);
  // Adopts a snapshot a worker's machine produced; one without a frame changes nothing.
  void accept_runtime_snapshot(const Snapshot& snapshot);
  // The current picture with the expiry rules applied at `now`.
  Snapshot snapshot(Instant now) const;
  void remember_workshop_rows(const workshop::Observation& observation, Instant now);
  // The "game_state" object of the engine status (keys sorted).
  Json status(Instant now) const;
};

}  // namespace game_state
