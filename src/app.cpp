#include "app.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "adb.hpp"
#include "application_context.hpp"
#include "browser.hpp"
#include "commands.hpp"
#include "commands/registry.hpp"
#include "config.hpp"
#include "db.hpp"
#include "engine/runtime.hpp"
#include "game_controls.hpp"
#include "game_profile/game_profile.hpp"
#include "health/health.hpp"
#include "health/upload.hpp"
#include "logging.hpp"
#include "ocr_helper.hpp"
#include "resources.hpp"
#include "scrcpy.hpp"
#include "support_reports/support_reports.hpp"
#include "updates.hpp"
#include "util/json.hpp"
#include "util/sync.hpp"
#include "util/text.hpp"
#include "vision.hpp"

namespace app {

std::atomic<bool> SHUTDOWN_STARTED{false};

namespace {

using Json = util::json::Json;

constexpr std::size_t CONTEXT_STACK = 8u * 1024u * 1024u;
// Tests ask for a stack no system grants, to see the refused thread.
std::atomic<std::size_t> context_stack{CONTEXT_STACK};
// Tests drive the engine's time; read and set only around setup, on one thread.
automations::ClockPtr engine_clock;

// Never destroyed: commands on pool threads may read it while the process ends.
struct Shared {
  std::mutex mutex;
  std::shared_ptr<const SharedState> state;
};
Shared& shared() {
  static Shared* s = new Shared;
  return *s;
}

// Whether an orderly shut-down is under way, so the end of the event loop (a second close
// destroys the window at once) waits for it instead of ending the process mid-flush.
// Never destroyed, like the threads that use it.
struct ShutdownProgress {
  std::mutex mutex;
  std::condition_variable finished;
  bool running = false;
};
ShutdownProgress& progress() {
  static auto* p = new ShutdownProgress;
  return *p;
}

void set_running(bool running) {
  {
    std::lock_guard<std::mutex> l(progress().mutex);
    progress().running = running;
  }
  progress().finished.notify_all();
}

// Once the window is gone the process must end: a step that never finishes (a join that
// waits on a thread stuck in a call, an engine lock another holder keeps) would otherwise
// leave a hidden process that the single-instance guard lets no new start replace. 30 s is
// above the longest single time limit a step waits out (the live screen's adb steps, 20 s
// each), so a shut-down whose calls all end at their limits still finishes in order.
constexpr std::chrono::milliseconds SHUTDOWN_BOUND{30000};
std::atomic<std::int64_t> shutdown_bound_ms{SHUTDOWN_BOUND.count()};
// What the shut-down is doing now, for the line that says what was still running.
std::atomic<const char*> shutdown_step{nullptr};
// Bumped by testing::reset(), so a guard of an earlier shut-down in a test process stands down.
std::atomic<std::uint64_t> guard_generation{0};

[[noreturn]] void end_process(int code);
// How the guard ends the process; tests put a recorder in its place.
std::atomic<void (*)(int)> guard_end{nullptr};

void step(const char* what) { shutdown_step.store(what); }

// Ends the process when it still runs `shutdown_bound_ms` after the shut-down began, whether
// a step hangs or the event loop never ends after the last one.
void start_shutdown_guard() {
  const auto bound = std::chrono::milliseconds(shutdown_bound_ms.load());
  const auto generation = guard_generation.load();
  auto guard = util::spawn_thread("shutdown-guard", [bound, generation] {
    std::this_thread::sleep_for(bound);
    if (guard_generation.load() != generation) return;
    const char* still = shutdown_step.load();
    logging::error(LOG_TARGET, "Mavrikon shutdown did not finish within {} ms: still {}; ending the process",
                   bound.count(), still ? still : "starting");
    if (auto end = guard_end.load()) return end(0);
    end_process(0);
  });
  if (guard) guard->detach();
}

void publish(std::shared_ptr<const SharedState> state) {
  std::lock_guard<std::mutex> l(shared().mutex);
  shared().state = std::move(state);
}

[[noreturn]] void end_process(int code) {
  logging::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// ---- the application context, built on a thread with a deep stack ------------------

std::shared_ptr<application_context::AppContext> build_context() {
  std::shared_ptr<application_context::AppContext> context;
  bool failed = false;
  std::string error;
  auto thread = util::Thread::spawn(
      "app-context",
      [&] {
        try {
          context = std::make_shared<application_context::AppContext>(
              application_context::build_app_context(application_context::embedded_assets()));
        } catch (...) {
          failed = true;
        }
      },
      context_stack.load(), &error);
  if (!thread) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", error.c_str());
    end_process(101);
  }
  thread->join();
  if (failed || !context) {
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    end_process(101);
  }
  return context;
}

// ---- seeding --------------------------------------------------------------------------

struct Seed {
  std::string key;
  Json value;
  Json fallback;  // seeded instead when `value` came from outside and is refused
  // Where an outside value came from, for the refusal warning; null for built-in seeds.
  const char* source = nullptr;
};

std::vector<Seed> seeds(const YAML::Node& config) {
  std::vector<Seed> out;
  const char* env_device = std::getenv("ADB_DEVICE");
  const bool from_env = env_device && util::is_valid_utf8(env_device);
  std::string device = from_env ? std::string(env_device) : config::adb_device(config);
  constexpr const char* CONFIG = "the configuration";
  double poll = config::poll_interval(config);
  out.push_back({"adb_device", device, "", from_env ? "ADB_DEVICE" : CONFIG});
  out.push_back({"app_package", "com.TechTreeGames.TheTower", nullptr});
  out.push_back({"poll_interval", std::isfinite(poll) ? Json(poll) : Json(nullptr), 1.0, CONFIG});
  out.push_back({"click_jitter_px", config::click_jitter_px(config), 10, CONFIG});
  out.push_back({"log_level", config::log_level_text(config), "INFO", CONFIG});
  out.push_back({"dry_run", false, nullptr});
  out.push_back({"stream_max_size", 0, nullptr});
  out.push_back({"stream_max_fps", 0, nullptr});
  out.push_back({"stream_bit_rate_mbps", 64, nullptr});
  out.push_back({"game_graphics_backend", "auto", nullptr});
  out.push_back({"detector_backend", "model", nullptr});
  out.push_back({"detector_auto_report", true, nullptr});
  out.push_back({"health_daily_enabled", true, nullptr});
  out.push_back({"engine.desired_running", false, nullptr});
  return out;
}

// ---- shut-down ------------------------------------------------------------------------

// Only the caller that did the shut-down ends the loop: one that lost the race would cut
// the winner's flush short.
void shut_down_and_exit(const host::AppHandlePtr& app) {
  if (shutdown_runtime(app)) app->exit(0);
}

bool wants_running(db::Database& db) {
  auto stored = db.get_setting("engine.desired_running");
  return stored && *stored && **stored == Json(true);
}

}  // namespace

std::shared_ptr<const SharedState> shared_state() {
  std::lock_guard<std::mutex> l(shared().mutex);
  return shared().state;
}

void seed_settings(db::Database& db, const YAML::Node& config) {
  for (auto& seed : seeds(config)) {
    auto stored = db.get_setting(seed.key);
    if (!stored) {
      logging::error(LOG_TARGET, "Could not seed settings: {}", stored.error());
      return;
    }
    if (stored->has_value()) continue;
    Json value = seed.value;
    if (seed.source) {
      if (auto ok = commands::validate_global_setting(seed.key, value); !ok) {
        logging::warn(LOG_TARGET, "Refused {} = {} from {} ({}); seeding the default {}", seed.key,
                      util::json::dump(value), seed.source, ok.error(), util::json::dump(seed.fallback));
        value = seed.fallback;
      }
    }
    if (auto w = db.set_setting(seed.key, value); !w) {
      logging::error(LOG_TARGET, "Could not seed settings: {}", w.error());
      return;
    }
  }
}

bool database_writable(const std::filesystem::path& database) {
  // Only a refusal counts: a path that is not there yet is no read-only one.
  auto refused = [](const std::filesystem::path& p) {
    return ::access(p.c_str(), W_OK) != 0 && (errno == EACCES || errno == EROFS || errno == EPERM);
  };
  return !refused(database.parent_path()) && !refused(database);
}

std::string failed_start_message(const std::filesystem::path& database, std::string_view error) {
  // A file another program holds is sound: moving it aside would hide the player's records.
  if (error.find("database is locked") != std::string_view::npos)
    return fmt::format(
        "Mavrikon could not open its database at\n{}\n\n{}\n\nAnother program is using the file (is Mavrikon "
        "already running?). Close it and start Mavrikon again; the file was left as it was.",
        database.string(), error);
  if (!database_writable(database))
    return fmt::format(
        "Mavrikon cannot save to its data folder\n{}\n\n{}\n\nThe folder or the file {} in it is read-only. Give "
        "your user account write access to both (or move the folder to a disk that can be written), then start "
        "Mavrikon again. Nothing in the file was changed.",
        database.parent_path().string(), error, database.filename().string());
  return fmt::format(
      "Mavrikon could not open its database at\n{}\n\n{}\n\nIf the file is corrupt, move it aside and start "
      "Mavrikon again. Your settings can be restored from a backup.",
      database.string(), error);
}

std::expected<void, std::string> setup(const host::AppHandlePtr& app) {
  // What the resource look-up and the configuration loader log comes before the log file.
  logging::hold();
  resources::init(*app);
  auto config_path = resources::config_path();
  auto loaded = config::read_config(config_path);
  YAML::Node document = loaded.document;
  game_controls::use_config(document);
  // A log folder or file that cannot be used costs the file log, not the start: there is
  // nowhere else to report it.
  auto log_dir = app->app_log_dir();
  if (!log_dir || !config::init_logging(document, *log_dir)) logging::set_sink(nullptr);

  auto data = resources::app_data_dir(*app);
  if (!data) {
    logging::error(LOG_TARGET, "{}", data.error());
    return std::unexpected(data.error());
  }
  const auto& data_dir = *data;
  auto db_path = data_dir / DATABASE_FILE;
  auto opened = db::Database::open(db_path);
  if (!opened) {
    std::string message = failed_start_message(db_path, opened.error());
    logging::error(LOG_TARGET, "{}: {}", FAILED_START_TITLE, message);
    SHUTDOWN_STARTED.store(true);
    app->hide_windows();
    app->message_dialog(host::MessageKind::Error, std::string(FAILED_START_TITLE), message,
                        [app] { app->exit(1); });
    return {};
  }
  auto database = *opened;

  seed_settings(*database, document);
  auto state = std::make_shared<SharedState>();
  state->db = database;
  if (loaded.problem) state->config_problem = Json{{"file", config_path.string()}, {"error", *loaded.problem}};

  health::start(database);
  health::upload::start(database, health::upload::Config::from_yaml(document, data_dir));

  auto update_config = updates::UpdateConfig::from_yaml(document, VERSION);
  logging::info(LOG_TARGET, "Update manifest URL: {}", update_config.manifest_url);
  state->updates = std::make_shared<updates::UpdateManager>(database, std::move(update_config));
  adb::init_binary(*app);
  browser::configure(document);
  state->profiles = game_profile::ProfileService::start(database, data_dir);
  state->stream = std::make_shared<scrcpy::ScrcpyStreamState>();
  auto upload_config = health::upload::Config::from_yaml(document, data_dir);
  state->reports = std::make_shared<support_reports::ReportState>(upload_config);
  vision::on_fallback([app, database, upload_config](vision::Ordered info) {
    auto engine = [] {
      auto s = shared_state();
      return s ? s->engine : nullptr;
    };
    support_reports::report_detector_fallback({app, database, engine, upload_config}, std::move(info));
  });
  state->engine =
      std::make_shared<util::Poisonable<engine::AutomationEngine>>(app, database, document, engine::runtime::run,
                                                                   engine_clock ? engine_clock : automations::system_clock());
  if (wants_running(*database)) {
    std::string error;
    auto resume = util::spawn_thread(
        "engine-auto-resume", [database, engine = state->engine] { auto_resume_engine(*database, *engine); }, 0,
        &error);
    if (resume) resume->detach();
    else logging::warn(LOG_TARGET, "Could not start the engine auto-resume thread: {}", error);
  }
  publish(state);

  logging::info(LOG_TARGET, "Mavrikon {} started", VERSION);
  if (const char* webkit = std::getenv("MAVRIKON_WEBKIT"); webkit && util::is_valid_utf8(webkit))
    logging::info(LOG_TARGET, "WebKitGTK: {}", webkit);
  return {};
}

void auto_resume_engine(db::Database& db, util::Poisonable<engine::AutomationEngine>& engine) {
  if (!wants_running(db)) return;
  auto guard = engine.lock();
  if (guard.poisoned()) {
    logging::warn(LOG_TARGET, "Engine auto-resume skipped: engine lock failed");
    return;
  }
  // A shut-down that began meanwhile has stopped (or will stop) the engine for good.
  if (SHUTDOWN_STARTED.load()) return;
  guard->start();
  logging::info(LOG_TARGET, "Engine auto-resumed from persisted desired state");
}

bool shutdown_runtime(const host::AppHandlePtr&) {
  if (SHUTDOWN_STARTED.exchange(true)) return false;
  set_running(true);
  struct Finished {
    ~Finished() { set_running(false); }
  } finished;
  step("starting");
  start_shutdown_guard();
  logging::info(LOG_TARGET, "Mavrikon shutdown started");
  health::CLOSING.store(true);
  auto state = shared_state();
  // Absent services are skipped.
  if (state && state->engine) {
    step("stopping the engine");
    auto engine = state->engine->lock();
    if (!engine.poisoned()) engine->stop();
  }
  step("signalling the game-profile worker");
  if (state && state->profiles) state->profiles->shutdown();
  step("stopping the screen stream");
  if (state && state->stream) state->stream->stop();
  step("writing the health figures");
  health::sample_memory(false);
  health::flush();
  if (auto db = health::database()) (void)db->set_setting("health_running", false);
  step("folding the database's write-ahead log");
  if (state && state->db)
    if (auto done = state->db->checkpoint(); !done)
      logging::warn(LOG_TARGET, "Could not fold the database's write-ahead log into {}: {}", std::string(DATABASE_FILE), done.error());
  logging::info(LOG_TARGET, "Mavrikon shutdown complete");
  logging::flush();
  step("waiting for the window's event loop to end");
  return true;
}

void wait_for_shutdown() {
  std::unique_lock<std::mutex> l(progress().mutex);
  progress().finished.wait(l, [] { return !progress().running; });
}

bool on_window_event(const host::AppHandlePtr& app, host::WindowEvent event) {
  if (event == host::WindowEvent::Destroyed) {
    shutdown_runtime(app);
    return false;
  }
  if (SHUTDOWN_STARTED.load()) return false;
  app->hide_windows();
  // Only a free lock: the event loop never waits for a command holding the engine.
  if (auto state = shared_state(); state && state->engine)
    if (auto engine = state->engine->try_lock(); engine && !engine->poisoned()) (*engine)->running_flag()->store(false);
  std::string error;
  auto thread = util::spawn_thread("mavrikon-shutdown", [app] { shut_down_and_exit(app); }, 0, &error);
  if (thread)
    thread->detach();
  else
    shut_down_and_exit(app);
  return true;
}

void on_second_start(const host::AppHandlePtr& app) {
  if (SHUTDOWN_STARTED.load()) return;
  logging::info(LOG_TARGET, "Second Mavrikon instance started; focusing the existing window");
  app->unminimize_main_window();
  app->show_windows();
  app->focus_main_window();
}

host::CommandTable command_table() { return commands::table(shared_state); }

[[noreturn]] void run(host::Shell& shell) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    logging::warn(LOG_TARGET, "OCR helper disabled, executable path unknown: {}", ec.message());
  else
    ocr_helper::HELPER_EXE.set(exe);

  auto context = build_context();
  host::CommandTable table = command_table();
  if (host::test_automation()) {
    for (auto& [name, command] : test_commands()) {
      context->permit_for_tests(name);
      table[name] = std::move(command);
    }
  }
  shell.single_instance(on_second_start);
  shell.commands(std::move(table));
  shell.setup(setup);
  shell.window_events(on_window_event);

  auto code = shell.run(context);
  wait_for_shutdown();
  if (!code) {
    logging::error(LOG_TARGET, "error while running the application: {}", code.error());
    std::fprintf(stderr, "error while running the application: %s\n", code.error().c_str());
    end_process(101);
  }
  end_process(*code);
}

// ---- commands for the window tests only -------------------------------------------------

namespace {

double now_epoch_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// Streams `totalBytes` in packets of `packetBytes`: u32 sequence, f64 send time (epoch ms),
// then bytes (sequence * 7 + index) & 0xff, all big-endian; paced to `rate` bytes/s when
// given. JSON messages open and close the stream; a failed send is reported as an event.
void stream_test_packets(host::AppHandlePtr app, host::ChannelPtr channel, std::uint64_t total, std::uint64_t packet,
                         double rate) {
  (void)channel->send_json({{"event", "start"}});
  std::vector<std::uint8_t> bytes;
  std::uint64_t sent = 0;
  std::uint32_t seq = 0;
  auto begin = std::chrono::steady_clock::now();
  while (sent < total) {
    std::uint64_t n = std::min<std::uint64_t>(packet, total - sent);
    n = std::max<std::uint64_t>(n, 12);
    if (rate > 0) {
      auto due = begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(sent) / rate));
      std::this_thread::sleep_until(due);
    }
    bytes.resize(n);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
    double ms = now_epoch_ms();
    std::uint64_t bits;
    std::memcpy(&bits, &ms, sizeof bits);
    for (int i = 0; i < 8; ++i) bytes[4 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    for (std::uint64_t i = 12; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((seq * 7u + i) & 0xffu);
    if (auto sent_ok = channel->send_bytes(bytes); !sent_ok) {
      app->emit("engine-event", Json{{"event", "test_channel_failed"}, {"error", sent_ok.error()}, {"packets", seq}});
      return;
    }
    sent += n;
    ++seq;
  }
  (void)channel->send_json({{"event", "end"}, {"packets", seq}, {"bytes", sent}});
}

}  // namespace

host::CommandTable test_commands() {
  host::CommandTable t;
  auto echo = [](const host::AppHandlePtr&, const Json& args) { return host::answer(args); };
  t["test_echo"] = {host::Runs::MainThread, echo};
  t["test_echo_pool"] = {host::Runs::Pool, echo};
  t["test_fail"] = {host::Runs::Pool, [](const host::AppHandlePtr&, const Json& args) {
                      return host::fail(util::json::get_string(args, "message").value_or("Test failure"));
                    }};
  t["test_error_object"] = {host::Runs::Pool, [](const host::AppHandlePtr&, const Json& args) {
                              util::json::Ordered a;
                              a["ok"] = false;
                              a["error"] = util::json::get_string(args, "message").value_or("Test error");
                              return host::answer(a);
                            }};
  t["test_throw"] = {host::Runs::Pool, [](const host::AppHandlePtr&, const Json&) -> host::Answer {
                       throw std::runtime_error("worker exploded");
                     }};
  t["test_sleep"] = {host::Runs::Pool, [](const host::AppHandlePtr&, const Json& args) {
                       auto ms = util::json::get_int(args, "ms").value_or(0);
                       std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<std::int64_t>(ms, 0, 10000)));
                       return host::answer(Json{{"slept", ms}});
                     }};
  t["test_emit"] = {host::Runs::Pool, [](const host::AppHandlePtr& app, const Json& args) {
                      auto count = std::clamp<std::int64_t>(util::json::get_int(args, "count").value_or(0), 0, 100000);
                      for (std::int64_t i = 0; i < count; ++i)
                        app->emit("engine-event", Json{{"event", "test_tick"}, {"seq", i}});
                      return host::answer(Json{{"emitted", count}});
                    }};
  t["test_channel"] = {host::Runs::Pool, [](const host::AppHandlePtr& app, const Json& args) -> host::Answer {
                         auto channel = app->take_channel(args.contains("onEvent") ? args["onEvent"] : Json());
                         if (!channel) return host::fail(channel.error());
                         auto total = static_cast<std::uint64_t>(
                             std::clamp<std::int64_t>(util::json::get_int(args, "totalBytes").value_or(0), 0, 1ll << 30));
                         auto packet = static_cast<std::uint64_t>(std::clamp<std::int64_t>(
                             util::json::get_int(args, "packetBytes").value_or(65536), 12, 16 << 20));
                         double rate = util::json::get_number(args, "rate").value_or(0.0);
                         auto t = util::spawn_thread("test-channel", [app, c = *channel, total, packet, rate] {
                           stream_test_packets(app, c, total, packet, rate);
                         });
                         if (!t) return host::fail("could not start the sender");
                         t->detach();
                         return host::answer(Json{{"ok", true}});
                       }};
  t["test_save_dialog"] = {host::Runs::Pool, [](const host::AppHandlePtr& app, const Json& args) {
                             auto choice = host::save_file_blocking(
                                 *app, {util::json::get_string(args, "title").value_or("Save"), {{"JSON", {"json"}}},
                                        util::json::get_string(args, "name").value_or("")});
                             return host::answer(choice ? Json(choice->string()) : Json(nullptr));
                           }};
  t["test_hide_windows"] = {host::Runs::MainThread, [](const host::AppHandlePtr& app, const Json&) {
                              app->hide_windows();
                              return host::answer(Json(nullptr));
                            }};
  t["test_state"] = {host::Runs::MainThread, [](const host::AppHandlePtr& app, const Json&) {
                       auto data = app->app_data_dir();
                       return host::answer(Json{{"shared_state", shared_state() != nullptr},
                                                {"shutdown_started", SHUTDOWN_STARTED.load()},
                                                {"data_dir", data ? data->string() : ""}});
                     }};
  return t;
}

namespace testing {
void set_context_stack(std::size_t bytes) { context_stack.store(bytes ? bytes : CONTEXT_STACK); }
void set_engine_clock(std::shared_ptr<const automations::Clock> clock) { engine_clock = std::move(clock); }
void set_shutdown_bound(std::chrono::milliseconds bound) { shutdown_bound_ms.store(bound.count()); }
void set_shutdown_end(void (*end)(int code)) { guard_end.store(end); }
void reset() {
  guard_generation.fetch_add(1);
  guard_end.store(nullptr);
  shutdown_bound_ms.store(SHUTDOWN_BOUND.count());
  shutdown_step.store(nullptr);
  SHUTDOWN_STARTED.store(false);
  publish(nullptr);
  engine_clock.reset();
}
}  // namespace testing

}  // namespace app
