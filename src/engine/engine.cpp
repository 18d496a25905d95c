/*
 * Owns the automations and the worker thread that runs them, and carries switches, settings,
 * status and events between them, the database and the window. While stopped, the list lives in
 * automations_; start() moves it into a shared, locked list for the worker, and reap_worker()
 * joins the thread and moves it back, so methods first ask running_automations_ which list counts.
 * Changes to switches and settings are written to the database before the automations take them.
 * The phone's current problem is kept in a DeviceWatch that worker and status poll share, which
 * announces its changes in order.
 */
#include "engine/engine.hpp"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <utility>

#include "adb.hpp"
#include "automations/app_watchdog.hpp"
#include "automations/claim_daily_gems.hpp"
#include "automations/claim_daily_missions.hpp"
#include "automations/claim_event_medals.hpp"
#include "automations/claim_guild_rewards.hpp"
#include "automations/claim_weekly_gems.hpp"
#include "automations/demon_mode.hpp"
#include "automations/farm_nuke.hpp"
#include "automations/gem_claim.hpp"
#include "automations/nuke_fleet.hpp"
#include "automations/restart_run.hpp"
#include "automations/workshop_upgrades.hpp"
#include "health/health.hpp"
#include "logging.hpp"
#include "util/math.hpp"
#include "vision.hpp"

namespace engine {

namespace {

constexpr std::string_view LOG = "app_lib::engine";

// Both key shapes are stored data: register_automations() reads back what apply_enabled() and
// update_automation_settings() wrote, such as automation.nuke_fleet.enabled. A changed shape would
// lose the user's saved choices.
std::string enabled_key(std::string_view name) { return fmt::format("automation.{}.enabled", name); }
std::string settings_key(std::string_view name) { return fmt::format("automation.{}.settings", name); }

// A stored value, or nothing for a missing key and for a read error alike.
std::optional<Json> stored(db::Database& db, std::string_view key) {
  auto value = db.get_setting(key);
  if (!value || !*value) return std::nullopt;
  return std::move(**value);
}

// The pointer is borrowed from the list. While the engine runs, use it only under the list's lock.
automations::Automation* find(AutomationList& list, std::string_view name) {
  for (auto& a : list)
    if (a->name() == name) return a.get();
  return nullptr;
}

std::vector<Json> full_info(const AutomationList& list) {
  std::vector<Json> out;
  out.reserve(list.size());
  for (const auto& a : list) out.push_back(a->get_full_info());
  return out;
}

// The slots of the registry, in order. An automation joins its slot when it is built; the
// others are left out and the order of the rest is kept.
AutomationList registry(const std::shared_ptr<db::Database>& db, const YAML::Node& config,
                        const Shared<detector::GemDetector>& gem_detector, const Shared<wave_tracker::WaveTracker>& waves,
                        const automations::ClockPtr& clock) {
  // The order decides behaviour: dispatch walks the list from the front, and the gem automations
  // can hold back only those after them, so they take the first two slots.
  AutomationList list;
  // 1: static_gem
  auto static_gem = std::make_unique<automations::gem_claim::StaticGemAutomation>(gem_detector, clock);
  // The config file gives the starting values; register_automations() runs later and lays the
  // stored settings over them, so the database wins.
  static_gem->init_from_config(config);
  list.push_back(std::move(static_gem));
  // 2: moving_gem
  auto moving_gem = std::make_unique<automations::gem_claim::MovingGemAutomation>(gem_detector, clock);
  moving_gem->init_from_config(config);
  list.push_back(std::move(moving_gem));
  // 3: restart_run
  list.push_back(std::make_unique<automations::restart_run::RestartRunAutomation>(clock));
  // 4: demon_mode
  auto demon = std::make_unique<automations::demon_mode::DemonModeAutomation>(false, clock);
  demon->apply_config_section(config);
  list.push_back(std::move(demon));
  // 5: nuke_fleet
  list.push_back(std::make_unique<automations::nuke_fleet::NukeFleetAutomation>(db, waves, config, clock));
  // 6: farm_demon_mode
  list.push_back(std::make_unique<automations::demon_mode::DemonModeAutomation>(true, clock));
  // 7: farm_nuke
  list.push_back(std::make_unique<automations::farm_nuke::FarmNukeAutomation>(clock));
  // 8: app_watchdog
  auto watchdog = std::make_unique<automations::app_watchdog::AppWatchdogAutomation>(db, clock);
  watchdog->init_from_config(config);
  list.push_back(std::move(watchdog));
  // 9: workshop_upgrades
  list.push_back(std::make_unique<automations::workshop_upgrades::WorkshopUpgrades>(clock));
  // 10: claim_guild_rewards
  list.push_back(std::make_unique<automations::claim_guild_rewards::ClaimGuildRewards>(db, clock));
  // 11: claim_daily_missions
  list.push_back(std::make_unique<automations::claim_daily_missions::ClaimDailyMissions>(db, clock));
  // 12: claim_event_medals
  list.push_back(std::make_unique<automations::claim_event_medals::ClaimEventMedals>(db, clock));
  // 13: claim_weekly_gems
  list.push_back(std::make_unique<automations::claim_weekly_gems::ClaimWeeklyGems>(db, clock));
  // 14: claim_daily_gems
  list.push_back(std::make_unique<automations::claim_daily_gems::ClaimDailyGems>(db, clock));
  return list;
}

// Without a window there is nothing to tell, and a failed emit is dropped here: no caller's work
// depends on the event arriving.
void emit(const host::AppHandlePtr& app, const Json& payload) {
  if (app) (void)app_handle_emit(*app, payload);
}

// A missing key or a value of another type is simply no match, so events of different shapes can
// be tested without checking them first.
bool is_text(const Json& event, std::string_view key, std::string_view text) {
  auto it = event.find(key);
  return it != event.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

// The partners of an exclusive mode that are on: the switches turning it on changes.
std::vector<std::string> partners_on(const AutomationList& list, std::string_view name) {
  // Must be asked before apply_enabled(): afterwards the partners are all off and the list would
  // be empty.
  std::vector<std::string> on;
  for (auto id : exclusions(name))
    for (const auto& a : list)
      if (a->name() == id && a->enabled()) on.emplace_back(id);
  return on;
}

// Each switch an exclusive mode turned off is logged and announced like one the user turned.
void announce_off(const host::AppHandlePtr& app, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    logging::info(LOG, "Automation '{}' disabled", id);
    emit(app, Json{{"event", "automation_toggled"}, {"name", id}, {"enabled", false}});
  }
}

// The body of the worker thread. A fault in start-up or in the run becomes the engine's last error
// and a stopped flag, instead of ending the thread unnoticed.
void thread_body(WorkerContext ctx, const RunFunction& run, Shared<std::optional<std::string>> last_error) {
  auto started = ctx.clock->now();
  std::string message;
  bool counted = false;
  // The start-up steps are inside the guard too: a fault there must not leave the engine
  // reading "running" with no thread behind it. Only a run counted as started ends in the
  // health counters.
  try {
    auto report = adb::connection_with(ctx.device, false);
    if (auto error = report.find("error"); error != report.end() && error->is_string())
      logging::warn(LOG, "ADB connection check: {}", error->get<std::string>());
    // A start without a usable phone is said at once, not only after the captures fail.
    ctx.device_watch->report(report);
    health::engine_run_started();
    counted = true;
    // Taken again after the connection check, so the time spent waiting for adb is not counted as
    // running time.
    started = ctx.clock->now();
    run(ctx);
    // A run may return normally and still have left an error behind; it is then counted as failed,
    // but not as a panic.
    bool failed = last_error->lock()->has_value();
    health::engine_run_ended(ctx.clock->now() - started, failed, false);
    return;
  } catch (...) {
    message = panic_message(std::current_exception());
  }
  if (counted) health::engine_run_ended(ctx.clock->now() - started, true, true);
  logging::error(LOG, "Engine thread panicked: {}", message);
  *last_error->lock() = message;
  // The error is stored before the flag falls, so a reader that finds the engine stopped can
  // already read why.
  ctx.running->store(false);
  emit(ctx.app, Json{{"event", "engine_stopped"}, {"error", message}});
}

}  // namespace

// ---- the phone as the running engine sees it ----------------------------------------------

void DeviceWatch::report(const Json& connection) {
  // Only a text under "error" is a problem. Any other report, an empty object included, clears the
  // one that stood.
  auto error = connection.find("error");
  if (error != connection.end() && error->is_string()) set(error->get<std::string>());
  else set(std::nullopt);
}

// Clears without announcing: a new run starts with no opinion of the phone, and the window is not
// told that it came back.
void DeviceWatch::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  problem_.reset();
  capture_since_.reset();
}

void DeviceWatch::capture_began(automations::Instant at, std::string_view serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The start time is what lets another thread notice a capture that does not return;
  // capture_ended() must follow, or a finished capture would look hung.
  capture_since_ = at;
  capture_serial_ = std::string(serial);
}

void DeviceWatch::capture_ended() {
  std::lock_guard<std::mutex> lock(mutex_);
  capture_since_.reset();
}

// Called from the status poll, because a worker stuck inside a capture cannot report on itself. A
// problem already known is kept, since its cause may be more exact than "not answering".
void DeviceWatch::check_answering(automations::Instant now) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (problem_ || !capture_since_ || now - *capture_since_ < NOT_ANSWERING_AFTER) return;
  problem_ = not_answering(capture_serial_);
  // The text is passed by value, so it is copied while the lock is still held, before announce()
  // lets it go.
  announce(lock, problem_);
}

std::string not_answering(std::string_view serial) {
  if (serial.empty()) return "Your phone is not answering. Check its cable or Wi-Fi connection.";
  return fmt::format("Phone {} is not answering. Check its cable or Wi-Fi connection.", serial);
}

std::optional<std::string> DeviceWatch::problem() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return problem_;
}

void DeviceWatch::set(std::optional<std::string> problem) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Only a change is announced. A phone that stays away gives one message however often it is
  // checked, and one that was fine all along is not called "available again".
  if (problem_ == problem) return;
  problem_ = problem;
  announce(lock, std::move(problem));
}

// The caller must hold the lock, and gets it back released. The turn is drawn under it, which ties
// the order of the messages to the order of the changes.
void DeviceWatch::announce(std::unique_lock<std::mutex>& lock, std::optional<std::string> problem) {
  // Each change takes its turn under the change lock and is announced outside it, so readers
  // never wait for the window, and in turn order: a later change is announced after this one.
  const std::uint64_t turn = next_turn_++;
  lock.unlock();
  {
    std::unique_lock<std::mutex> announcing(announce_mutex_);
    // With turns 4 and 5 under way on two threads, the second waits here until the first has
    // raised serving_ to 5, even if it arrived earlier.
    turn_changed_.wait(announcing, [&] { return serving_ == turn; });
    if (problem) {
      logging::warn(LOG, "Phone unavailable: {}", *problem);
      emit(app_, Json{{"event", "device_unavailable"}, {"error", *problem}});
    } else {
      logging::info(LOG, "Phone available again");
      emit(app_, Json{{"event", "device_available"}});
    }
    // Each turn drawn has to reach this line; a turn left out would keep all later ones waiting.
    ++serving_;
  }
  // All waiters are woken because each waits for its own number; waking a single one could pick a
  // thread whose turn has not come.
  turn_changed_.notify_all();
}

// The relation has to be kept on both sides, since apply_enabled() looks only at the entry of the
// mode being turned on. The nuke modes do not exclude demon_mode, so nuke_fleet and demon_mode may
// run together. The views point at literals and stay valid.
std::vector<std::string_view> exclusions(std::string_view name) {
  if (name == "demon_mode") return {"farm_demon_mode"};
  if (name == "nuke_fleet") return {"farm_nuke", "farm_demon_mode"};
  if (name == "farm_nuke") return {"nuke_fleet", "farm_demon_mode"};
  if (name == "farm_demon_mode") return {"farm_nuke", "nuke_fleet", "demon_mode"};
  return {};
}

// ---- registry ---------------------------------------------------------------------------

AutomationEngine::AutomationEngine(host::AppHandlePtr app, std::shared_ptr<db::Database> db, const YAML::Node& config,
                                   RunFunction run, automations::ClockPtr clock)
    : AutomationEngine(std::move(app), db, config, std::move(run), clock, AutomationList{}) {
  // The other constructor was given an empty list and has set up the detector, the tracker and the
  // clock, which the automations are built on. That is why the list is filled only here.
  automations_ = registry(db_, config, gem_detector_, wave_tracker_, clock_);
  register_automations();
}

// Takes a ready list, and makes the shared state that worker and engine both hold. The config is
// cloned because copies of a YAML node share their data with the original.
AutomationEngine::AutomationEngine(host::AppHandlePtr app, std::shared_ptr<db::Database> db, const YAML::Node& config,
                                   RunFunction run, automations::ClockPtr clock, AutomationList automations)
    : app_(std::move(app)),
      config_(YAML::Clone(config)),
      automations_(std::move(automations)),
      running_(std::make_shared<std::atomic<bool>>(false)),
      records_changed_(std::make_shared<std::atomic<bool>>(false)),
      db_(std::move(db)),
      automation_info_(std::make_shared<util::Poisonable<std::vector<Json>>>()),
      gem_detector_(std::make_shared<util::Poisonable<detector::GemDetector>>(detector::GemDetector::from_config(config))),
      wave_tracker_(std::make_shared<util::Poisonable<wave_tracker::WaveTracker>>()),
      game_state_(std::make_shared<util::Poisonable<game_state::GameStateMachine>>()),
      tick_stats_(std::make_shared<util::Poisonable<TickStats>>()),
      perception_(std::make_shared<util::Poisonable<Json>>(Json::object())),
      last_error_(std::make_shared<util::Poisonable<std::optional<std::string>>>()),
      device_watch_(std::make_shared<DeviceWatch>(app_)),
      escaped_(std::make_shared<util::Poisonable<std::optional<std::string>>>()),
      run_(std::move(run)),
      clock_(clock ? std::move(clock) : automations::system_clock()) {
  // An empty list is left alone: the constructor above fills and registers it itself, so nothing
  // is registered twice.
  if (!automations_.empty()) register_automations();
}

// The flag falls before the join, as the worker would otherwise have no reason to return. Unlike
// stop(), this sends no event.
AutomationEngine::~AutomationEngine() {
  running_->store(false);
  reap_worker();
}

// Lays the stored switches and settings over the defaults, then settles exclusive modes that were
// stored as on together. A stored value of the wrong type is ignored and the default stays.
void AutomationEngine::register_automations() {
  for (auto& a : automations_) {
    if (auto flag = stored(*db_, enabled_key(a->name())); flag && flag->is_boolean()) a->set_enabled(flag->get<bool>());
    if (auto settings = stored(*db_, settings_key(a->name())); settings && settings->is_object())
      a->configure(settings->get_ref<const Json::object_t&>());
    logging::info(LOG, "Registered automation: {} (enabled={})", a->name(), a->enabled());
  }
  // One exclusive mode wins at start-up; demon_mode never does here.
  automations::Automation* winner = nullptr;
  // The order is the priority: with nuke_fleet and farm_nuke both on, nuke_fleet is found first
  // and farm_nuke is switched off.
  for (std::string_view id : {"farm_demon_mode", "nuke_fleet", "farm_nuke"}) {
    for (auto& a : automations_)
      if (a->name() == id && a->enabled()) {
        winner = a.get();
        break;
      }
    if (winner) break;
  }
  if (!winner) return;
  std::string name(winner->name());
  auto switched_off = partners_on(automations_, name);
  auto applied = apply_enabled(automations_, *db_, name, true);
  if (!applied) {
    // If the write failed, apply_enabled() changed nothing in memory, so the partners are switched
    // off here directly. The run then still starts with one exclusive mode, though the stored
    // switches may disagree.
    auto off = exclusions(name);
    for (auto& a : automations_)
      for (auto id : off)
        if (a->name() == id) a->set_enabled(false);
    logging::error(LOG, "Could not persist {} exclusions: {}", name, applied.error());
  }
  announce_off(app_, switched_off);
}

// Answers true when done, false for an unknown name, and an error when the database refused. The
// write comes first, so after an error the automations still stand as they were.
std::expected<bool, std::string> apply_enabled(AutomationList& automations, db::Database& db, std::string_view name,
                                               bool enabled) {
  if (!find(automations, name)) return false;
  // One batch carries the switch and its partners: turning farm_nuke on writes true for it and
  // false for nuke_fleet and farm_demon_mode. Turning a mode off touches no partner.
  std::map<std::string, Json> batch{{enabled_key(name), enabled}};
  auto off = enabled ? exclusions(name) : std::vector<std::string_view>{};
  for (auto id : off) batch[enabled_key(id)] = false;
  if (auto written = db.set_settings(batch); !written) return std::unexpected(written.error());
  for (auto& a : automations) {
    if (a->name() == name) a->set_enabled(enabled);
    else
      for (auto id : off)
        if (a->name() == id) a->set_enabled(false);
  }
  return true;
}

void publish_automation_info(util::Poisonable<std::vector<Json>>& published, const AutomationList& automations) {
  // Built before the lock is taken, so readers wait only for the list to be swapped. For a running
  // engine the caller must hold the automations' lock.
  auto info = full_info(automations);
  auto guard = published.lock();
  if (guard.poisoned()) return;
  *guard = std::move(info);
}

// Returns true only when the switch was stored and applied. An unknown name and a failed write
// both give false; only the failed write is logged.
bool AutomationEngine::set_automation_enabled(std::string_view name, bool enabled) {
  std::expected<bool, std::string> outcome;
  // The partners an exclusive mode switches off, among those that were on: each change of a
  // switch is logged and announced, not only the one asked for.
  std::vector<std::string> switched_off;
  if (running_automations_) {
    // The worker keeps this lock during a hook, so the call may wait until the current hook
    // returns. It is released before the logging and events below.
    auto list = running_automations_->lock();
    if (enabled) switched_off = partners_on(*list, name);
    outcome = apply_enabled(*list, *db_, name, enabled);
    // While running, list_automations() reads only this published copy, so without the refresh the
    // window would go on showing the old switch.
    publish_automation_info(*automation_info_, *list);
  } else {
    if (enabled) switched_off = partners_on(automations_, name);
    outcome = apply_enabled(automations_, *db_, name, enabled);
  }
  if (!outcome) {
    logging::error(LOG, "Automation toggle failed: {}", outcome.error());
    return false;
  }
  if (!*outcome) return false;
  logging::info(LOG, "Automation '{}' {}", name, enabled ? "enabled" : "disabled");
  emit(app_, Json{{"event", "automation_toggled"}, {"name", std::string(name)}, {"enabled", enabled}});
  announce_off(app_, switched_off);
  return true;
}

// Stores the patch merged with the saved settings, then hands the automation the patch alone.
// False means an unknown name; a database error is returned before any automation has changed.
std::expected<bool, std::string> AutomationEngine::update_automation_settings(std::string_view name,
                                                                              const automations::Settings& patch) {
  // Looked up among the automations themselves: a published list that could not be
  // refreshed must not hide one.
  bool known = false;
  if (running_automations_) {
    auto list = running_automations_->lock();
    known = find(*list, name) != nullptr;
  } else {
    known = find(automations_, name) != nullptr;
  }
  if (!known) return false;

  const std::string key = settings_key(name);
  auto current = db_->get_setting(key);
  if (!current) return std::unexpected(current.error());
  // A missing value, or one that is not an object, is treated as no settings, so the patch alone
  // is stored.
  Json merged = *current && (*current)->is_object() ? std::move(**current) : Json::object();
  // Merged by top-level key: {"a":1,"b":2} with the patch {"b":3} becomes {"a":1,"b":3}. A nested
  // object is replaced whole.
  for (const auto& [k, v] : patch) merged[k] = v;
  if (auto written = db_->set_setting(key, merged); !written) return std::unexpected(written.error());

  // The automation is looked up a second time because the lock was given up during the database
  // work, so nothing found before it may be relied on.
  bool applied = false;
  if (running_automations_) {
    auto list = running_automations_->lock();
    if (auto* a = find(*list, name)) {
      a->configure(patch);
      publish_automation_info(*automation_info_, *list);
      applied = true;
    }
  }
  if (!applied) {
    if (auto* a = find(automations_, name)) {
      a->configure(patch);
      applied = true;
    }
  }
  if (!applied) return false;
  logging::info(LOG, "Automation '{}' settings updated: {}", name, util::json::dump(Json(patch)));
  emit(app_, Json{{"event", "automation_settings_updated"}, {"name", std::string(name)}});
  return true;
}

// A running engine answers from the published copy, so the window does not wait for a hook that
// holds the automations' lock. A poisoned copy gives an empty list.
std::vector<Json> AutomationEngine::list_automations() const {
  if (running_automations_) {
    auto published = automation_info_->lock();
    if (published.poisoned()) return {};
    return *published;
  }
  return full_info(automations_);
}

// One automation's status as list_automations gives it, without every other record: the
// status poll asks for one number, and a stopped engine builds each record anew.
Json AutomationEngine::automation_status(std::string_view name) const {
  // Null stands for an unknown name, a record without a status and a poisoned list alike, so
  // callers must check the type before reading fields.
  if (running_automations_) {
    auto published = automation_info_->lock();
    if (published.poisoned()) return nullptr;
    for (const auto& info : *published) {
      if (!is_text(info, "name", name)) continue;
      auto status = info.find("status");
      return status != info.end() ? *status : Json(nullptr);
    }
    return nullptr;
  }
  for (const auto& a : automations_)
    if (a->name() == name) return a->get_status();
  return nullptr;
}

// ---- lifecycle --------------------------------------------------------------------------

void AutomationEngine::start() {
  // A second start while running does nothing, so the automations are not moved away from a live
  // worker.
  if (running_->load()) return;
  // A run that ended by a fault leaves its thread unjoined and the automations in the shared list.
  // They must be back in automations_ before they are moved out again below.
  reap_worker();
  // Raised before the thread exists: set afterwards, it could overwrite the false of a worker that
  // had already failed.
  running_->store(true);
  started_at_ = clock_->now();
  *last_error_->lock() = std::nullopt;
  device_watch_->reset();
  records_changed_->store(false);  // the first tick reads every record anyway

  std::string device;
  // Without a stored device the serial stays empty, and not_answering() then words its message
  // without one.
  if (auto value = stored(*db_, "adb_device"); value && value->is_string()) device = value->get<std::string>();

  auto list = std::make_shared<util::Poisonable<AutomationList>>(std::move(automations_));
  // A moved-from list is not promised to be empty, and reap_worker() appends to this one, so it is
  // emptied explicitly.
  automations_.clear();
  // Published before running_automations_ is set, because from then on status and list calls read
  // the published copy.
  publish_automation_info(*automation_info_, *list->lock());
  running_automations_ = list;

  // What the last run saw of the screen says nothing about the present one, so the game state is
  // invalidated before the worker starts.
  if (auto gs = game_state_->lock(); !gs.poisoned()) gs->invalidate("engine_started");
  if (auto stats = tick_stats_->lock(); !stats.poisoned()) *stats = TickStats{};

  // The worker gets handles of its own instead of a pointer to the engine; the thread's function
  // captures no engine member by reference.
  WorkerContext ctx{app_,           device,        running_,     running_automations_, db_,      gem_detector_,
                    wave_tracker_,  tick_stats_,   perception_,  game_state_,          automation_info_, clock_,
                    records_changed_, device_watch_};
  std::string error;
  *escaped_->lock() = std::nullopt;
  thread_ = util::spawn_thread(
      "engine",
      [ctx, run = run_, last_error = last_error_, escaped = escaped_] {
        try {
          thread_body(ctx, run, last_error);
        } catch (...) {
          // The body's own fault handling failed: the engine still reads stopped, with the
          // fault as its error.
          std::string message = panic_message(std::current_exception());
          // An error already stored is kept, as it is the earlier fault and nearer to the cause.
          if (auto error = last_error->lock(); !error->has_value()) *error = message;
          *escaped->lock() = std::move(message);
          ctx.running->store(false);
        }
      },
      0, &error);
  if (thread_) {
    logging::info(LOG, "Engine started");
    emit(app_, Json{{"event", "engine_started"}});
    return;
  }
  // No thread was made, so the start is undone: the flag falls, the uptime is cleared and
  // reap_worker() brings the automations back. The last error tells the window why.
  logging::error(LOG, "Could not spawn engine thread: {}", error);
  *last_error_->lock() = "Could not start engine thread: " + error;
  running_->store(false);
  started_at_.reset();
  reap_worker();
}

// Also clears up after a run that ended by itself, where the flag is already down but a thread
// remains. With neither a flag nor a thread there is nothing to stop, and no event is sent.
void AutomationEngine::stop() {
  bool was_running = running_->exchange(false);
  bool had_thread = thread_.has_value();
  // Waits for the worker to end, so the game state is invalidated only after its last change to
  // it.
  reap_worker();
  if (!was_running && !had_thread) return;
  if (auto gs = game_state_->lock(); !gs.poisoned()) gs->invalidate("engine_stopped");
  logging::info(LOG, "Engine stopped");
  emit(app_, Json{{"event", "engine_stopped"}});
}

// Joins the worker and takes the automations back. The running flag must already be down, or the
// join would wait for a worker that goes on. With nothing left to collect it does nothing, so
// repeated calls do no harm.
void AutomationEngine::reap_worker() {
  if (auto t = std::exchange(thread_, std::nullopt); t && t->joinable()) {
    t->join();
    // Read only after the join, when the worker can no longer write it. It holds just the faults
    // that escaped thread_body().
    if (auto fault = std::exchange(*escaped_->lock(), std::nullopt))
      logging::error(LOG, "Engine thread join failed: {}", *fault);
  }
  // Comes after the join, because until then the worker may still be using the list. Poisoning is
  // not checked, so the automations also come back from a poisoned list, in their old order.
  if (auto list = std::exchange(running_automations_, nullptr)) {
    auto guard = list->lock();
    for (auto& a : *guard) automations_.push_back(std::move(a));
    guard->clear();
  }
}

void AutomationEngine::records_imported() {
  // A running engine only raises the flag and leaves the rereading to the worker, so the
  // automations are not touched from this thread in the middle of a hook.
  if (running_automations_) {
    records_changed_->store(true);
    return;
  }
  // Stopped: the owned automations drop what they hold, and the next start reads it again.
  for (auto& a : automations_) a->on_device_changed();
}

// ---- events -----------------------------------------------------------------------------

std::optional<std::string> app_handle_emit(host::AppHandle& app, const Json& payload) {
  // A failed emit comes back as text instead of an exception. DeviceWatch::announce() relies on
  // this: an exception there would skip its turn count.
  try {
    app.emit("engine-event", payload);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

namespace {
// Stores a claim and emits the event; counting is the caller's.
void forward(db::Database& db, host::AppHandle& app, Json event) {
  if (is_text(event, "event", "claim")) {
    // The recorded claim supplies the id, the time and the gem amount, replacing any amount in the
    // event. If recording fails, the event still goes out as it came.
    auto claim = db.record_claim(event);
    if (claim) {
      event["claim_id"] = claim->id;
      event["timestamp"] = claim->timestamp;
      event["gem_amount"] = claim->gem_amount;
    } else {
      logging::error(LOG, "Could not record claim: {}", claim.error());
    }
  }
  (void)app_handle_emit(app, event);
}
}  // namespace

// Counts an event for the health figures and sends it on. A workshop_events batch is opened up
// instead: its elements are counted one by one, and the batch itself is not sent.
void handle_automation_event(db::Database& db, host::AppHandle& app, Json event) {
  if (!is_text(event, "event", "workshop_events")) {
    // Counted before the event is moved into forward(), which would leave nothing to count.
    health::automation_value(event);
    forward(db, app, std::move(event));
    return;
  }
  auto events = event.find("events");
  // A batch without a list, or with an empty one, has nothing to count or show and is dropped
  // silently.
  if (events == event.end() || !events->is_array() || events->empty()) return;
  for (const auto& element : *events) health::automation_value(element);
  // Of the first two elements, the kinds the window shows go out as events of their own;
  // they were counted above, once.
  for (std::size_t i = 0; i < 2 && i < events->size(); ++i) {
    // With three workshop_action elements, all three have been counted but only the first two are
    // sent. forward() takes its argument by value, so the batch stays unchanged.
    const Json& element = (*events)[i];
    if (is_text(element, "event", "workshop_action") || is_text(element, "event", "workshop_recovery") ||
        is_text(element, "event", "workshop_purchase_confirmed"))
      forward(db, app, element);
  }
}

// ---- status -----------------------------------------------------------------------------

Json AutomationEngine::get_engine_status() const {
  // Each lock is taken in a block of its own and released before the next, so no two are held
  // together here. The values may therefore come from slightly different moments of a run.
  Json out = Json::object();
  const auto now = clock_->now();
  const bool running = running_->load();
  out["running"] = running;
  // Rounded to tenths, so 12.34 s shows as 12.3. The running flag is tested too, because stop()
  // leaves the start time in place.
  out["uptime_seconds"] =
      running && started_at_ ? util::round_tenths(std::chrono::duration<double>(now - *started_at_).count()) : 0.0;
  {
    auto stats = tick_stats_->lock();
    out["tick_count"] = stats.poisoned() ? 0 : stats->count;
  }
  {
    auto perception = perception_->lock();
    out["perception"] = perception.poisoned() ? Json(nullptr) : *perception;
  }
  out["vision"] = Json(vision::status());
  {
    auto stats = tick_stats_->lock();
    out["last_tick_ms"] = stats.poisoned() ? 0.0 : util::round_tenths(stats->last_ms);
  }
  {
    auto tracker = wave_tracker_->lock();
    out["battle"] = tracker.poisoned() ? Json(nullptr) : tracker->status(clock_->now());
  }
  {
    auto gs = game_state_->lock();
    out["game_state"] = gs.poisoned() ? Json(nullptr) : gs->status(clock_->now());
  }
  {
    auto error = last_error_->lock();
    out["last_error"] = *error ? Json(**error) : Json(nullptr);
  }
  // Only a running engine speaks for the phone; a stopped one has not looked.
  if (running) device_watch_->check_answering(now);
  // Read after check_answering(), so the poll that first notices a hanging capture also reports
  // it.
  auto problem = running ? device_watch_->problem() : std::nullopt;
  out["device_problem"] = problem ? Json(*problem) : Json(nullptr);
  Json next_wave = nullptr;
  const Json status = automation_status("nuke_fleet");
  if (status.is_object()) {
    // Only a whole number that fits a signed 64-bit value is taken: 4500 passes, while 4500.5 or
    // an unsigned value above INT64_MAX leaves the answer null instead of wrapping round.
    auto wave = status.find("next_wave");
    if (wave != status.end() &&
        (wave->is_number_integer() &&
         (wave->is_number_unsigned() ? wave->get<std::uint64_t>() <= std::uint64_t(INT64_MAX) : true)))
      next_wave = wave->get<std::int64_t>();
  }
  out["next_nuke_wave"] = next_wave;
  return out;
}

}  // namespace engine
