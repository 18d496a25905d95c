#pragma once
// The desktop application: start-up, shared state, window events and shut-down.
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/shared_state.hpp"
#include "host.hpp"
#include "util/json.hpp"
#include "util/sync.hpp"

namespace automations {
class Clock;
}

namespace app {

inline constexpr std::string_view VERSION = "1.31.0+0";
inline constexpr std::string_view LOG_TARGET = "app_lib";
inline constexpr std::string_view DATABASE_FILE = "quarnix.db";
inline constexpr std::string_view FAILED_START_TITLE = "Mavrikon could not start";

// Set once, by the failed start or by shutdown_runtime; never reset.
extern std::atomic<bool> SHUTDOWN_STARTED;

// The shared state after a successful setup; nullptr before it and after a failed start.
std::shared_ptr<const SharedState> shared_state();

// Builds the desktop application on the shell and runs it on this thread. Ends the process
// with the code of the exit request once the loop is over (flushing the log first; static
// destructors do not run, since never-joined threads may still be using shared objects):
// 0 after an orderly shut-down, 1 after the failed-start dialog, 101 when the context or
// the shell cannot be started.
[[noreturn]] void run(host::Shell& shell);

// ---- the parts of run, callable on their own ------------------------------------------

// The setup sequence: resources, configuration, logging, database, seeds, services.
std::expected<void, std::string> setup(const host::AppHandlePtr& app);

// Seeds the fourteen settings that have no stored value; values from the configuration or
// the environment are checked like the window's and replaced by their default when refused.
void seed_settings(db::Database& db, const YAML::Node& config);

// The failed-start dialog text. A database in a folder (or a file) that cannot be written is
// no damaged file: that message names the folder and the fix instead.
std::string failed_start_message(const std::filesystem::path& database, std::string_view error);
// False when the database's folder, or the file when it exists, cannot be written (read-only
// disk or missing permission).
bool database_writable(const std::filesystem::path& database);

// The window-event handler: holds the first close back and starts the shut-down thread.
bool on_window_event(const host::AppHandlePtr& app, host::WindowEvent event);

// The single-instance callback: brings the window forward, unless shutting down.
void on_second_start(const host::AppHandlePtr& app);

// The body of "engine-auto-resume": starts the engine when the stored wish to run is exactly
// true, unless a shut-down has begun.
void auto_resume_engine(db::Database& db, util::Poisonable<engine::AutomationEngine>& engine);

// Runs once per process, from any thread; true when this call did the shut-down. The process
// ends at most 30 s after it began: a step still running then is logged and cut short.
bool shutdown_runtime(const host::AppHandlePtr& app);

// Returns once no shut-down is running (at once when none began). Called when the event
// loop has ended, before the process exits.
void wait_for_shutdown();

// The window's commands: the command surface's registry over the shared state.
host::CommandTable command_table();

// Commands that exist only for the window tests, registered under the test switch.
host::CommandTable test_commands();

namespace testing {
// Forgets SHUTDOWN_STARTED and the shared state, as a fresh process would; a shut-down that
// began before stands its process-ending guard down.
void reset();
// How long the next shut-down may take before its guard ends the process (reset(): 30 s).
void set_shutdown_bound(std::chrono::milliseconds bound);
// What the guard calls in place of ending the process, with the exit code (reset(): none).
void set_shutdown_end(void (*end)(int code));
// The stack asked for the application context's thread (0: the real 8 MiB).
void set_context_stack(std::size_t bytes);
// The clock the next setup's engine runs on (null: the real clocks); reset() forgets it.
void set_engine_clock(std::shared_ptr<const automations::Clock> clock);
}  // namespace testing

}  // namespace app
