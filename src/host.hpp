#pragma once
// What the core needs of the desktop shell. The shell module implements it; the core's
// tests use the in-memory fake (tests/support/fake_host.hpp). Nothing here names GTK.
//
// Threads: every operation of AppHandle and Channel may be called from any thread. The
// blocking dialog helpers wait for the user; call them from a command-pool worker that
// holds no lock the main loop might take, never from the main thread.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace application_context {
struct AppContext;
}

namespace host {

using Json = nlohmann::json;

// ---- per-call channels --------------------------------------------------------------

// A stream of messages from the core to one page callback (the live screen). JSON text
// messages and byte messages share the stream and arrive in the order sent, whole, also
// when several threads send. A send blocks while the page is behind (the pipe is full);
// it fails with "channel closed" once the page cancelled its end, after close(), or when
// the window is gone.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual std::expected<void, std::string> send_json(const Json& message) = 0;
  virtual std::expected<void, std::string> send_text(std::string_view json_text) = 0;
  virtual std::expected<void, std::string> send_bytes(std::span<const std::uint8_t> bytes) = 0;
  // Ends the stream for the page; a sender blocked in a send returns with the error.
  virtual void close() = 0;
  virtual bool is_closed() const = 0;
};
using ChannelPtr = std::shared_ptr<Channel>;

// A page passes a channel inside a command's arguments as this text plus its id.
inline constexpr std::string_view CHANNEL_PREFIX = "__CHANNEL__:";

// ---- commands -----------------------------------------------------------------------

// A command's answer as JSON text, so records keep their declared field order.
struct JsonText {
  std::string text;
};
// The answer, or the message the page's promise rejects with.
using Answer = std::expected<JsonText, std::string>;

inline Answer answer(const util::json::Json& value) { return JsonText{util::json::dump(value)}; }
inline Answer answer(const util::json::Ordered& value) { return JsonText{util::json::dump(value)}; }
inline Answer fail(std::string message) { return std::unexpected(std::move(message)); }

class AppHandle;
using AppHandlePtr = std::shared_ptr<AppHandle>;

// Where a command runs: on the main thread (answers at once, must not block) or on the
// bounded worker pool (may block: adb, dialogs, the database under contention).
enum class Runs { MainThread, Pool };

struct Command {
  Runs runs = Runs::Pool;
  // Arguments are the page's argument object (an object, possibly empty).
  std::function<Answer(const AppHandlePtr& app, const Json& args)> handler;
};
// The command registry: name to command. The shell refuses any name its permission
// table does not list before the registry is consulted.
using CommandTable = std::map<std::string, Command, std::less<>>;

// A command on the pool whose body throws answers this (the worker failed).
inline std::string background_failure(std::string_view error) {
  return "Background task failed: " + std::string(error);
}

// ---- dialogs ------------------------------------------------------------------------

enum class MessageKind { Info, Warning, Error };

struct FileFilter {
  std::string name;                     // "JSON Backup"
  std::vector<std::string> extensions;  // {"json"}, without dots
};

struct FileDialog {
  std::string title;
  std::vector<FileFilter> filters;
  std::string proposed_name;  // save dialogs only
};

// A chosen path, or nullopt when the user cancelled.
using Choice = std::optional<std::filesystem::path>;

// ---- the application handle -----------------------------------------------------------

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // One event to every page, in order, never blocking the caller.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // The same for a payload whose members keep their declared order (records).
  virtual void emit(std::string_view event, const util::json::Ordered& payload) = 0;

  // Application folders the shell knows; the error is the shell's own text.
  virtual std::expected<std::filesystem::path, std::string> resource_dir() const = 0;
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
  virtual std::expected<std::filesystem::path, std::string> app_log_dir() const = 0;

  // Window control, safe from any thread.
  virtual void show_windows() = 0;
  virtual void hide_windows() = 0;
  virtual void focus_main_window() = 0;
  virtual void unminimize_main_window() = 0;

  // Ends the event loop; the process exits with the code.
  virtual void exit(int code) = 0;

  // The channel a page passed as an argument value ("__CHANNEL__:{id}"). Each channel can
  // be taken once; the error names what is wrong with the value.
  virtual std::expected<ChannelPtr, std::string> take_channel(const Json& value) = 0;

  // Native dialogs. The callbacks run on the main thread once the user answered; they
  // must not block. Any thread may open a dialog.
  virtual void message_dialog(MessageKind kind, std::string title, std::string text,
                              std::function<void()> on_closed) = 0;
  virtual void open_file_dialog(FileDialog dialog, std::function<void(Choice)> on_chosen) = 0;
  virtual void save_file_dialog(FileDialog dialog, std::function<void(Choice)> on_chosen) = 0;
  virtual void pick_folder_dialog(std::string title, std::function<void(Choice)> on_chosen) = 0;

  // True on the thread that runs the event loop.
  virtual bool on_main_thread() const = 0;
};

// Blocking forms for command-pool workers. On the main thread they would wait for the loop
// they block, so there they answer at once: the message as closed, the choice cancelled.
void message_blocking(AppHandle& app, MessageKind kind, std::string title, std::string text);
Choice open_file_blocking(AppHandle& app, FileDialog dialog);
Choice save_file_blocking(AppHandle& app, FileDialog dialog);
Choice pick_folder_blocking(AppHandle& app, std::string title);

// ---- the shell as start-up drives it ---------------------------------------------------

// Set to "1" to let WebKitWebDriver drive the real window and to register the commands
// that exist only for the window tests. Never set in normal use.
inline constexpr const char* TEST_AUTOMATION_ENV = "MAVRIKON_TEST_AUTOMATION";
bool test_automation();

enum class WindowEvent { CloseRequested, Destroyed };
// For CloseRequested: true holds the close back (the handler hides the window itself).
using WindowEventHandler = std::function<bool(const AppHandlePtr& app, WindowEvent event)>;
using SetupFn = std::function<std::expected<void, std::string>(const AppHandlePtr& app)>;

class Shell {
 public:
  virtual ~Shell() = default;
  // Called in the running instance when the program is started again (main thread).
  virtual void single_instance(std::function<void(const AppHandlePtr& app)> on_second_start) = 0;
  virtual void commands(CommandTable table) = 0;
  virtual void setup(SetupFn setup) = 0;
  virtual void window_events(WindowEventHandler handler) = 0;
  // Creates the window, runs the setup once and then the event loop on this thread.
  // Answers the code of the exit request, or the shell's error when it cannot run at all
  // (a failing setup included). A second instance answers 0 once it handed over.
  virtual std::expected<int, std::string> run(std::shared_ptr<const application_context::AppContext> context) = 0;
};

}  // namespace host
