#pragma once
// The one engine object: the registry of automations with their persisted enable flags and
// settings, the thread "engine" that runs the tick loop, the events the window receives,
// and the engine status.
//
// Lock order: the engine's own mutex (held by the caller of every member), then the shared
// automation list, then the game state or the published list, then the database.
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automations/automations.hpp"
#include "db.hpp"
#include "detector/detector.hpp"
#include "engine/worker.hpp"
#include "game_state.hpp"
#include "host.hpp"
#include "util/json.hpp"
#include "util/sync.hpp"
#include "wave_tracker.hpp"

namespace engine {

using Json = util::json::Json;
using automations::AutomationPtr;
using AutomationList = std::vector<AutomationPtr>;

template <class T>
using Shared = std::shared_ptr<util::Poisonable<T>>;

struct TickStats {
  std::uint64_t count = 0;
  double last_ms = 0.0;
};

// What the running engine knows of the phone: the connection check's reason while no usable
// phone answers, so the window can say so instead of only "running". A frame clears it. Each
// change is announced: {"event": "device_unavailable", "error": reason} and
// {"event": "device_available"}.
// How long a capture may be under way before the phone counts as not answering: longer than
// any capture command's own limit.
inline constexpr auto NOT_ANSWERING_AFTER = std::chrono::seconds(8);

class DeviceWatch {
 public:
  explicit DeviceWatch(host::AppHandlePtr app) : app_(std::move(app)) {}
  // A connection report: a text "error" marks the phone unusable, a report without one clears it.
  void report(const Json& connection);
  // A frame came from the phone.
  void frame_arrived() { set(std::nullopt); }
  // A new engine run starts knowing nothing, without an announcement.
  void reset();
  std::optional<std::string> problem() const;
  // A capture of `serial` is under way since `at` (on the engine's clock), or no longer.
  void capture_began(automations::Instant at, std::string_view serial);
  void capture_ended();
  // Called as time passes (the tick loop, and every status read, as the loop itself may be
  // held up by a hung link): a capture under way for longer than the phone ever needs says
  // the phone is not answering, unless a reason is known already.
  void check_answering(automations::Instant now);

 private:
  void set(std::optional<std::string> problem);
  void announce(std::unique_lock<std::mutex>& lock, std::optional<std::string> problem);

  host::AppHandlePtr app_;
  mutable std::mutex mutex_;
  std::optional<std::string> problem_;
  std::optional<automations::Instant> capture_since_;
  std::string capture_serial_;
  // Announcements leave in the order of the changes: each change draws a turn under `mutex_`
  // and is announced when `serving_` reaches it. The window's emission never reads the watch.
  std::uint64_t next_turn_ = 0;
  std::mutex announce_mutex_;
  std::condition_variable turn_changed_;
  std::uint64_t serving_ = 0;
};

// The phone's problem when a capture or the device list took longer than it ever does.
std::string not_answering(std::string_view serial);

// What start hands to the engine thread: new references to the engine's own shared state.
struct WorkerContext {
  host::AppHandlePtr app;
  std::string device;  // the "adb_device" setting when start ran; empty when unset or not a text
  std::shared_ptr<std::atomic<bool>> running;
  Shared<AutomationList> automations;
  std::shared_ptr<db::Database> db;
  Shared<detector::GemDetector> gem_detector;
  Shared<wave_tracker::WaveTracker> wave_tracker;
  Shared<TickStats> tick_stats;
  Shared<Json> perception;
  Shared<game_state::GameStateMachine> game_state;
  Shared<std::vector<Json>> automation_info;
  automations::ClockPtr clock;
  // Set when the stored records were replaced (an import); the tick loop clears it and has
  // every automation read its records again.
  std::shared_ptr<std::atomic<bool>> records_changed;
  // Never null: the thread's first connection check and every capture report to it.
  std::shared_ptr<DeviceWatch> device_watch;
};

// The tick loop the engine thread runs; it returns once the running flag is cleared and
// throws to end the run with a fault.
using RunFunction = std::function<void(WorkerContext&)>;

class AutomationEngine {
 public:
  // The registry's automations, built from the configuration; never fails.
  AutomationEngine(host::AppHandlePtr app, std::shared_ptr<db::Database> db, const YAML::Node& config,
                   RunFunction run, automations::ClockPtr clock = automations::system_clock());
  // The same with a ready list of automations in place of the registry's.
  AutomationEngine(host::AppHandlePtr app, std::shared_ptr<db::Database> db, const YAML::Node& config,
                   RunFunction run, automations::ClockPtr clock, AutomationList automations);
  ~AutomationEngine();
  AutomationEngine(const AutomationEngine&) = delete;
  AutomationEngine& operator=(const AutomationEngine&) = delete;

  // True when an automation of that id exists and its flag was stored.
  bool set_automation_enabled(std::string_view name, bool enabled);
  // True when an automation of that id took the change, false when there is none; the
  // storage error text when the stored settings could not be read or written.
  std::expected<bool, std::string> update_automation_settings(std::string_view name,
                                                              const automations::Settings& patch);
  // Full information of every automation, registry order.
  std::vector<Json> list_automations() const;
  // The "status" of the named automation's record in list_automations; null without one.
  Json automation_status(std::string_view name) const;

  void start();
  void stop();
  // Joins an engine thread that was started and takes its automations back.
  void reap_worker();
  // The stored records were replaced: every automation reads its own again (a running
  // engine on its next tick).
  void records_imported();

  // Keys sorted; a poisoned lock turns only its own key into 0 or null.
  Json get_engine_status() const;

  bool running() const { return running_->load(); }
  // The flag the window-close path clears directly.
  const std::shared_ptr<std::atomic<bool>>& running_flag() const { return running_; }
  const Shared<detector::GemDetector>& gem_detector() const { return gem_detector_; }
  const Shared<wave_tracker::WaveTracker>& wave_tracker() const { return wave_tracker_; }
  const Shared<game_state::GameStateMachine>& game_state() const { return game_state_; }
  const Shared<TickStats>& tick_stats() const { return tick_stats_; }
  const Shared<Json>& perception() const { return perception_; }
  const Shared<std::optional<std::string>>& last_error() const { return last_error_; }
  const std::shared_ptr<DeviceWatch>& device_watch() const { return device_watch_; }
  // The configuration document read at start, as the engine was built from it.
  const YAML::Node& config() const { return config_; }

 private:
  void register_automations();

  host::AppHandlePtr app_;
  YAML::Node config_;
  AutomationList automations_;
  std::optional<automations::Instant> started_at_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<std::atomic<bool>> records_changed_;
  std::shared_ptr<db::Database> db_;
  Shared<std::vector<Json>> automation_info_;
  Shared<detector::GemDetector> gem_detector_;
  Shared<wave_tracker::WaveTracker> wave_tracker_;
  Shared<game_state::GameStateMachine> game_state_;
  Shared<TickStats> tick_stats_;
  Shared<Json> perception_;
  Shared<std::optional<std::string>> last_error_;
  std::shared_ptr<DeviceWatch> device_watch_;
  // A fault that escaped the thread body itself, reported when the thread is joined.
  Shared<std::optional<std::string>> escaped_;
  std::optional<util::Thread> thread_;
  Shared<AutomationList> running_automations_;
  RunFunction run_;
  automations::ClockPtr clock_;
};

// Ids that enabling `name` switches off with it.
std::vector<std::string_view> exclusions(std::string_view name);

// Stores `name`'s flag (with the flags it switches off) in one write, then applies it.
// False when no automation has that id; the storage error text when the write failed.
std::expected<bool, std::string> apply_enabled(AutomationList& automations, db::Database& db, std::string_view name,
                                               bool enabled);
// Replaces the published list with the full information of the automations; a poisoned
// published list keeps its previous contents.
void publish_automation_info(util::Poisonable<std::vector<Json>>& published, const AutomationList& automations);
// Emits the payload as "engine-event"; the shell's error text when it refuses.
std::optional<std::string> app_handle_emit(host::AppHandle& app, const Json& payload);
// Counts one automation event, stores a "claim" and forwards it to the window; a
// "workshop_events" wrapper is never emitted itself.
void handle_automation_event(db::Database& db, host::AppHandle& app, Json event);

}  // namespace engine
