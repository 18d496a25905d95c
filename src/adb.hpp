#pragma once
// The device link over the Android Debug Bridge: the adb executable and its command
// runner, devices, pairing, device facts, the screen-input coordinator, input, captures,
// foreground app, launching, the lock screen, freeform tasks and the game's files.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host.hpp"

namespace adb {

using Json = nlohmann::json;

// ---- executable and runner ----------------------------------------------------------
// src/adb/binary.cpp (the executable) and src/adb/runner.cpp (the runner).

// The adb executable chosen at start-up; "adb" (found on PATH) until then.
std::string adb_binary();
void init_binary(const host::AppHandle& app);
void adopt(const std::string& path, std::string_view source);

struct AdbOutput {
  std::string stdout_text;
  std::string stderr_text;
  bool success = false;
};

std::expected<std::string, std::string> validate_serial(std::string_view serial);
AdbOutput run_adb_inner(std::string_view serial, const std::vector<std::string>& args, double limit_secs);
// As run_adb_inner, with the screen-input rule for device-changing commands.
AdbOutput run_adb(std::string_view serial, const std::vector<std::string>& args, double limit_secs);
bool is_device_changing(const std::vector<std::string>& args);

// Raw result of an adb child whose output is bytes (captures, pulls, pairing).
struct RawRun {
  bool started = false;      // false: the runner failed; `error` says why
  std::string error;
  int exit_code = -1;        // valid when started
  bool exited_ok = false;
  std::string out;
  std::string err;
};
RawRun run_adb_raw(std::string_view trimmed_serial, const std::vector<std::string>& args, double limit_secs,
                   const std::optional<std::string>& input = std::nullopt,
                   std::optional<std::uint64_t> file_size_limit = std::nullopt);

// ---- devices --------------------------------------------------------------------------
// src/adb/devices.cpp.

struct AdbDevice {
  std::string serial;
  std::string state;
  std::string transport;
  std::optional<std::string> model;
  Json to_json() const;
};

std::string transport_kind(std::string_view serial);
bool is_tcp_adb_serial(std::string_view text);
// A wireless debugging service name ("adb-R58N-aBc (2)._adb-tls-connect._tcp"), as adb lists a
// phone it reached through mDNS: a network device without an address of its own.
bool is_mdns_adb_serial(std::string_view text);
// A network address or a wireless debugging service name: a device adb reaches over the network.
bool is_network_serial(std::string_view text);
std::vector<AdbDevice> parse_devices(std::string_view output);
std::expected<std::vector<AdbDevice>, std::string> scan_devices_with();
std::expected<std::string, std::string> resolve_device(std::string_view configured, const std::vector<AdbDevice>& devices);
std::string device_problem(std::string_view serial, const std::vector<AdbDevice>& devices);
std::expected<std::string, std::string> selected_device_serial(std::string_view configured);
Json connection_with(std::string_view configured, bool reconnect);

// ---- wireless pairing -----------------------------------------------------------------
// src/adb/pairing.cpp.

std::optional<std::string> validate_pairing(std::string_view pairing_address, std::string_view device_address,
                                            std::string_view code);
Json pair_wireless_adb(std::string_view pairing_address, std::string_view code);

// ---- status and facts -----------------------------------------------------------------
// src/adb/facts.cpp.

struct DeviceFacts {
  std::optional<std::string> game_version;
  std::optional<std::uint32_t> dpi;
  std::string kind;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> screen;
};

Json device_status(std::string_view configured);
DeviceFacts device_facts(std::string_view serial, std::string_view game_package);
std::string device_kind(std::string_view lowered_props, std::string_view serial);
std::optional<std::string> game_version_from_dump(std::string_view package_dump);
std::optional<std::string> support_property(std::string_view serial, std::string_view name);
std::pair<std::optional<std::string>, std::optional<std::string>> support_metadata(std::string_view serial);
std::optional<double> device_uptime(std::string_view serial);

// ---- screen-input coordinator ---------------------------------------------------------
// src/adb/coordinator.cpp; testing::forget_device_features is src/adb/runner.cpp's, beside the
// shell-protocol cache it empties.

inline constexpr std::uint64_t NO_EPOCH = UINT64_MAX;

struct Tap {
  std::int32_t x, y;
};
struct Swipe {
  std::int32_t x1, y1, x2, y2, duration_ms;
};
using FrameInput = std::variant<Tap, Swipe>;
// "Tap(540, 1200)", "Swipe(100, 900, 100, 300, 250)".
std::string to_string(const FrameInput& input);

std::uint64_t screen_epoch();
// An input sent whose answer was lost (timed out, or cut before its exit status) answers "ok"
// false with "outcome" "unknown": the phone may have acted on it, so it is not to be sent again.
Json frame_input(std::string_view serial, std::uint64_t expected_epoch, const FrameInput& input, bool dry_run);
// hold: true touch down/move, false lift/cancel, nullopt key press.
std::expected<void, std::string> native_screen_input(std::optional<bool> hold,
                                                     const std::function<std::expected<void, std::string>()>& write,
                                                     const std::function<std::expected<void, std::string>()>& second_write = {});
void release_native_touch();

namespace testing {
// Leaves the coordinator poisoned, as a holder failing inside it would.
void poison_coordinator();
// Drops what was learnt of each device's shell protocol (a new simulated phone per test).
void forget_device_features();
// Puts the screen epoch at a value (its saturation is otherwise out of a test's reach).
void set_screen_epoch(std::uint64_t epoch);
}  // namespace testing

// ---- device input commands --------------------------------------------------------------
// src/adb/input.cpp.

Json input_cmd(std::string_view serial, const std::vector<std::string>& words, bool dry_run, const std::string& description);
Json tap(std::string_view serial, std::int32_t x, std::int32_t y, bool dry_run);
Json swipe(std::string_view serial, std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2,
           std::int32_t duration_ms, bool dry_run);
Json long_press(std::string_view serial, std::int32_t x, std::int32_t y, std::int32_t duration_ms, bool dry_run);
Json touch_down(std::string_view serial, std::int32_t x, std::int32_t y, bool dry_run);
Json touch_up(std::string_view serial, std::int32_t x, std::int32_t y, bool dry_run);
// Several codes separated by white space go in one key-event call; any word outside
// [A-Za-z0-9_] (or no word at all) refuses the whole text and nothing is sent.
Json keyevent(std::string_view serial, std::string_view keycode, bool dry_run);

// ---- captures ---------------------------------------------------------------------------
// src/adb/capture.cpp, with the raw-or-PNG choice in src/adb/capture_ladder.cpp; the one-off
// screenshots and screen facts from capture_screen_result on are src/adb/screenshots.cpp's.

enum class RawFormat { Rgba, Rgb, Bgra };

struct RawScreen {
  std::string pixels;  // row by row from the top-left, from `offset` on
  std::uint32_t width = 0, height = 0;
  RawFormat format = RawFormat::Rgba;
  // A capture keeps the device's header in front of the pixels, so they are never moved.
  std::size_t offset = 0;
  std::string_view bytes() const { return std::string_view(pixels).substr(std::min(offset, pixels.size())); }
};
struct PngScreen {
  std::string bytes;
};
using Screen = std::variant<RawScreen, PngScreen>;

struct Captured {
  std::string serial;
  Screen screen;
  // The middle of the capture command that made the image, and the start of the PNG capture
  // after a failed raw one; both read from the caller's stamp clock.
  std::chrono::steady_clock::time_point captured_at;
  std::optional<std::chrono::steady_clock::time_point> fallback_started_at;
};

// Injected time for the raw back-off ladder (tests); steady_clock::now by default.
void set_capture_clock(std::function<std::chrono::steady_clock::time_point()> now);

// `stamp` is the clock the caller measures a frame's age on (the engine's); without one the
// stamps come from the back-off ladder's clock. The ladder itself always keeps its own.
std::expected<Captured, std::string> capture_frame_timed(
    std::string_view configured, const std::function<std::chrono::steady_clock::time_point()>& stamp = {});
void record_capture(std::string_view serial, const Json& status, const std::optional<std::string>& message);
std::optional<std::pair<std::string, Json>> last_capture_status();
// Decodes the gzip raw stream the device prints; the error is a format (F) or transport (T)
// failure text. `inflate_buffer` is reused between calls.
struct RawDecodeError {
  std::string text;
  bool format_failure;
};
std::expected<RawScreen, RawDecodeError> decode_raw_capture(std::string_view output,
                                                           std::vector<std::uint8_t>& inflate_buffer);
// The same without a copy: the content is inflated into `storage`, which the screen takes over.
std::expected<RawScreen, RawDecodeError> decode_raw_capture(std::string_view output, std::string&& storage);
// Hands a decoded screen's storage back, so the next raw capture on this thread inflates into
// memory it already has instead of a fresh frame-sized allocation.
void reuse_capture_storage(RawScreen&& screen);
void reset_capture_state_for_tests();

std::expected<std::string, std::string> capture_screen_result(std::string_view serial);
std::optional<std::string> capture_screen(std::string_view serial);
std::optional<std::string> png_payload(std::string_view bytes);
Json screen_info(std::string_view serial);
std::optional<double> display_density(std::string_view serial);
std::optional<double> parse_density(std::string_view text, std::string_view label);

// ---- foreground app and packages --------------------------------------------------------
// src/adb/apps.cpp.

// Whether the game runs is known only when `is_running` is true or `process_error` is absent:
// with the error set, no process query answered and the game may or may not run.
struct AppState {
  std::string package;
  std::optional<std::string> foreground_package;
  std::optional<std::string> foreground_error;
  std::optional<std::string> process_error;
  bool is_running = false;
};

// The app in front of the display the game is shown on: the default display, unless the
// game's window (of `game`, when given) is on another one. Every system window over the app
// (shade, keyguard, bouncers, a screensaver, a "not responding" dialog) answers "com.android.systemui".
std::pair<std::optional<std::string>, std::optional<std::string>> get_foreground_package(std::string_view serial,
                                                                                         std::string_view game = {});
std::optional<std::string> foreground_from_dump(std::string_view dump, std::string_view game = {});
AppState get_app_state(std::string_view serial, std::string_view package);
Json find_packages(std::string_view serial, std::string_view query);
std::optional<std::string> extract_package_from_line(std::string_view line);
// Whether a `ps` listing has the package's process (or one of its named ones, "pkg:name"):
// a line's last field decides.
bool process_listed(std::string_view listing, std::string_view package);
bool is_package_name(std::string_view candidate);
// The shell-text guards: packages [A-Za-z0-9._]+, components package/[A-Za-z0-9._$]+.
bool is_safe_package(std::string_view package);
bool is_safe_component(std::string_view component);

// ---- launching, stopping, recovering ----------------------------------------------------
// src/adb/apps.cpp.

Json launch_app_with_dry_run(std::string_view serial, std::string_view package, bool dry_run);
Json launch_app_with_graphics(std::string_view serial, std::string_view package, bool dry_run, bool force_gles);
Json force_stop_app_with_dry_run(std::string_view serial, std::string_view package, bool dry_run);
Json recover_app(std::string_view serial, std::string_view package, bool dry_run, bool force_stop_first);

// ---- lock screen ------------------------------------------------------------------------
// src/adb/lock_screen.cpp.

std::optional<bool> keyguard_from_dump(std::string_view dump);
std::optional<bool> keyguard_with(std::string_view serial);
Json dismiss_keyguard(std::string_view serial, bool dry_run);

// ---- freeform windows -------------------------------------------------------------------
// src/adb/freeform.cpp.

struct FreeformTask {
  std::int32_t id = 0;
  std::string package;
  std::int32_t left = 0, top = 0;
  double scale = 1.0;
};
std::vector<FreeformTask> parse_freeform_tasks(std::string_view output);
std::vector<FreeformTask> freeform_tasks(std::string_view serial);
Json remove_root_task(std::string_view serial, std::int32_t task_id, bool dry_run);

// ---- accessibility capture ------------------------------------------------------------
// src/adb/accessibility.cpp.

// The on-device accessibility helper: a DEX file holding ACCESSIBILITY_CLASS.
std::string_view accessibility_helper();
inline constexpr std::string_view ACCESSIBILITY_CLASS = "com.mavrikon.accessibility.Snapshot";
inline constexpr std::size_t UI_HIERARCHY_LIMIT = 2 * 1024 * 1024;

// The accessibility tree of the active window as XML: the helper run under app_process,
// else the uiautomator dump. One capture at a time; a second fails at once as busy.
std::expected<std::string, std::string> ui_hierarchy(std::string_view serial);

namespace testing {
// Leaves the capture lock poisoned, as a capture failing inside it would.
void poison_ui_hierarchy();
}  // namespace testing

// ---- game files -------------------------------------------------------------------------
// src/adb/files.cpp.

inline constexpr const char* GAME_SAVE_PATH = "/sdcard/Android/data/com.TechTreeGames.TheTower/files/playerInfo.dat";
inline constexpr const char* TOOL_EXPORT_PATH =
    "/sdcard/Android/data/com.TechTreeGames.TheTower/files/tool_export.json";
inline constexpr std::size_t GAME_FILE_LIMIT = 16 * 1024 * 1024;

struct PullError {
  enum class Kind { NotFound, PermissionDenied, Failed } kind;
  std::string message;
};
std::expected<void, PullError> pull_game_file(std::string_view serial, std::string_view device_path,
                                              const std::filesystem::path& local_path);
std::expected<std::string, std::string> capture_game_save(std::string_view serial);
std::expected<std::optional<std::string>, std::string> capture_tool_export(std::string_view serial);

}  // namespace adb
