#pragma once
// The command surface: what the window's commands do, one function per command body, and
// the checks that other modules share (those the store uses too are in
// commands/validation.hpp). The registry that decodes a page's call and runs these bodies
// is commands/registry.hpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/validation.hpp"
#include "host.hpp"
#include "util/json.hpp"

namespace db {
class Database;
}
namespace engine {
class AutomationEngine;
}
namespace util {
template <class T>
class Poisonable;
}
namespace game_profile {
class ProfileService;
}
namespace health::upload {
struct Config;
}
namespace scrcpy {
class ScrcpyStreamState;
struct ScreenStreamStatus;
}  // namespace scrcpy

namespace commands {

using Json = util::json::Json;

// ---- readers every command shares -------------------------------------------------------

inline constexpr std::string_view DEFAULT_APP_PACKAGE = "com.TechTreeGames.TheTower";

// The setting adb_device without surrounding white space; empty (the device link chooses)
// when it is unset, not text or unreadable.
std::string get_device(db::Database& db);
// The setting app_package exactly as stored; the game's package when it holds no text.
std::string get_app_package(db::Database& db);
// Only the stored JSON value true turns dry run on; read afresh by every caller.
bool dry_run(db::Database& db);

// ---- application --------------------------------------------------------------------------

// {"display", "name", "raw", "version"}.
// The config.yaml problem, when there is one, goes with the answer for the window to show.
Json get_app_info(const Json& config_problem = nullptr);

// ---- claims, statistics and health ----------------------------------------------------------

struct ClaimsPage {
  std::int64_t limit = 50;  // 1..500
  std::int64_t offset = 0;  // 0 or more
  bool operator==(const ClaimsPage&) const = default;
};
// Absent limit 50, else clamped to 1..500; absent or negative offset 0.
ClaimsPage claims_page(std::optional<std::int64_t> limit, std::optional<std::int64_t> offset);

inline constexpr std::int64_t MOVING_GEM_WINDOW_SECONDS = 180;

// The database's own text on failure.
std::expected<Json, std::string> get_claims(db::Database& db, ClaimsPage page);
std::expected<Json, std::string> get_stats(db::Database& db);
std::expected<Json, std::string> cleanup_moving_gems(db::Database& db);
// Never fails: unreadable days list as none. `server_configured` tells the page whether the
// switch can lead anywhere: whether the sender can use the address and credential as they
// stand; `server_problem` says why not (null when it can).
Json health_preview(db::Database& db, const health::upload::Config& upload);
// Writes those two keys into every answer that says whether sending can work (the preview's,
// a ready report draft's); defined for Json and util::json::Ordered.
template <class J>
void put_sending_readiness(J& answer, const health::upload::Config& upload);

// ---- global settings ----------------------------------------------------------------------

// Keeps the keys without a full stop and the two onboarding keys (other namespaced keys are
// dropped), validates every kept entry in byte order of the keys, stores them in one
// transaction and answers every stored setting read back.
std::expected<Json, std::string> apply_global_settings(db::Database& db, const Json& patch);
// The same, then, when the patch names adb_device, a connection attempt to the stored device;
// a failed connection is only logged.
std::expected<Json, std::string> apply_global_settings_with_connection(db::Database& db, const Json& patch);

// ---- device controls and pairing ------------------------------------------------------------

// The five device actions with the configured device and package; never touches the device.
Json list_device_controls(db::Database& db);
// The device link's answer for the action; an unknown action answers
// {"error": "Unknown device action: {action}", "ok": false}.
Json execute_device_control_blocking(db::Database& db, std::string_view action);
// Validates, pairs, stores the device address and connects. A message for invalid input or a
// failed store; the pairing tool's answer when pairing failed; else the pairing answer.
std::expected<Json, std::string> pair_and_configure(db::Database& db, std::string_view pairing_address,
                                                    std::string_view device_address, std::string_view code);

// ---- screen and live stream -----------------------------------------------------------------

// {"height", "ok", "width"} or {"error": "Screen info unavailable", "ok": false}.
Json get_screen_info(db::Database& db);
// {"format": "png", "frame": Base64 of the captured bytes, "ok": true}, or
// {"error": "Screen capture failed", "ok": false}.
Json get_screen_frame(db::Database& db);
// The stream status record as JSON.
Json start_screen_stream(const host::AppHandle& app, db::Database& db, scrcpy::ScrcpyStreamState& stream,
                         host::ChannelPtr channel);
Json stop_screen_stream(scrcpy::ScrcpyStreamState& stream);
Json get_screen_stream_status(scrcpy::ScrcpyStreamState& stream);
void acknowledge_screen_video(scrcpy::ScrcpyStreamState& stream, std::uint32_t stream_id, std::uint64_t sequence);

struct ControlEvent {
  std::string event_type;  // "touch" or "key", exactly
  std::optional<std::string> action;
  std::optional<std::int32_t> x, y;
  std::optional<std::uint16_t> width, height;
  std::optional<std::string> keycode;
};
// One touch or key of the live view into the stream's control connection; every problem is
// answered inside the object ({"error", "ok": false}, with "native" for the control path).
Json screen_control_event_blocking(db::Database& db, scrcpy::ScrcpyStreamState& stream, const ControlEvent& event);

// ---- automations ----------------------------------------------------------------------------

// Checks a settings patch against an automation's setting descriptors, keys in byte order:
// "Unknown setting: {key}", "Invalid value for {key}" or the delay-pair message. Stores nothing.
std::expected<void, std::string> validate_automation_settings(const Json& patch, const Json& schema);

// The shared engine behind its mutex. Every body below holds the mutex for its whole run and
// answers "Engine lock failed" (list_automations: []) once a holder has failed inside it.
using EngineService = util::Poisonable<engine::AutomationEngine>;

// {"ok": true}, with a "warning" {"code": "engine_state_persist_failed", "message"} when the
// wish to run could not be stored; {"error", "ok": false} on a broken mutex.
Json engine_start_blocking(EngineService& engine, db::Database& db);
Json engine_stop_blocking(EngineService& engine, db::Database& db);
// After an import: the engine's automations read their records again.
void records_imported(EngineService& engine);
// The engine's status object unchanged, or {"error", "running": false}.
Json get_engine_status_blocking(EngineService& engine);
// The automations' information objects, registry order.
Json list_automations_blocking(EngineService& engine);
// The automation's fresh information, or {"error"} alone.
Json patch_automation_blocking(EngineService& engine, const std::string& name, std::optional<bool> enabled,
                               const std::optional<Json>& settings);

// ---- raw device input -----------------------------------------------------------------------

inline constexpr std::int32_t SWIPE_DEFAULT_MS = 250;
inline constexpr std::int32_t LONG_PRESS_DEFAULT_MS = 700;

struct Tap {
  std::int32_t x, y;
};
struct Swipe {
  std::int32_t x1, y1, x2, y2;
  std::optional<std::int32_t> duration_ms;
};
struct Key {
  std::string keycode;
};
struct LongPress {
  std::int32_t x, y;
  std::optional<std::int32_t> duration_ms;
};
struct TouchDown {
  std::int32_t x, y;
};
struct TouchUp {
  std::int32_t x, y;
};
using InputRequest = std::variant<Tap, Swipe, Key, LongPress, TouchDown, TouchUp>;
// One input to the configured device, honouring dry run; the device link's answer as it
// came back (problems inside it, never a failed call).
Json input(db::Database& db, const InputRequest& request);

// ---- backup and import ------------------------------------------------------------------------

// The largest backup an import reads; the export refuses to write a larger one.
inline constexpr std::size_t BACKUP_LIMIT = 64u * 1024u * 1024u;

// "mavrikon_backup_{UTC date}.json".
std::string backup_file_name(std::chrono::system_clock::time_point now);
// The backup as the file holds it: two-space indentation, keys sorted, no final line break.
std::string backup_text(const Json& backup);
// Through an exclusive temporary file beside the destination, default creation mode;
// "Could not write backup: {error}", also for a text larger than an import reads.
std::expected<void, std::string> write_backup_file(const std::filesystem::path& path, std::string_view text);
// A regular file of at most `limit` bytes holding exactly one JSON value: "Could not read
// backup: {error}", "Backup file is too large ({size} MiB; the limit is {limit} MiB)" or
// "Invalid backup file: {error}".
std::expected<Json, std::string> read_backup(const std::filesystem::path& path, std::size_t limit = BACKUP_LIMIT);

// The database is read before the dialog opens; {"filename", "ok", "path"} or the cancelled
// answer.
std::expected<Json, std::string> export_database_to_file(host::AppHandle& app, db::Database& db);
// Restores the chosen file and tells the profile service; {"claims_imported", "filename",
// "ok", "path", "settings_imported"} or the cancelled answer.
std::expected<Json, std::string> import_database_from_file(host::AppHandle& app, db::Database& db,
                                                           game_profile::ProfileService& profiles);
// {"cancelled": true, "ok": false}.
Json cancelled();

// ---- file exports ------------------------------------------------------------------------------

// "mavrikon-log-{%Y-%m-%d-%H%M%S UTC}.txt".
std::string activity_log_file_name(std::chrono::system_clock::time_point now);
std::expected<Json, std::string> export_activity_log(host::AppHandle& app, const std::string& text);

inline constexpr std::size_t SHARE_IMAGES_MAX = 40;
inline constexpr std::size_t SHARE_IMAGE_BASE64_MAX = 22'369'624;  // the Base64 length of 16 MiB
inline constexpr std::size_t SHARE_IMAGES_TOTAL_MAX = 192u * 1024u * 1024u;

struct ShareImage {
  std::string name;
  std::string bytes;  // the decoded PNG
};
// Standard alphabet, canonical padding required, unused bits zero. The reason is one of
// "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {length}", "Invalid
// padding" and "Invalid last symbol {byte}, offset {offset}.", checked in that order.
std::expected<std::string, std::string> decode_base64_strict(std::string_view text);
// Two digits, "-", then [a-z0-9-]+, then ".png".
bool valid_share_image_name(std::string_view name);
// The name in double quotes with quotes, backslashes and control characters escaped.
std::string quoted_name(std::string_view name);
// `images` as the page sends it: objects with "name" and "data".
std::expected<std::vector<ShareImage>, std::string> decode_share_images(const Json& images);
// Creates "mavrikon-stats-{date}" (or "-2" up to "-100") inside `folder` and writes every
// image; a failed write removes the new folder. The folder's path, or the message.
std::expected<std::filesystem::path, std::string> write_share_images(const std::filesystem::path& folder,
                                                                     std::string_view date,
                                                                     const std::vector<ShareImage>& images);
std::expected<Json, std::string> export_share_images(host::AppHandle& app, const Json& images);

// "tool_export-{serial, [A-Za-z0-9_-] kept, anything else one -}.json".
std::string tool_export_file_name(std::string_view serial);
inline constexpr std::string_view TOOL_EXPORT_MISSING =
    "The game hasn't written its tool export on this device. In the game, open Settings and tap your Player ID "
    "five times.";
inline constexpr std::string_view TOOL_EXPORT_INCOMPLETE = "The game was writing its export. Try again in a moment.";
// {"error", "ok": false} without a usable device or a whole tool export on it (no dialog);
// else the cancelled answer or
// {"bytes", "device", "ok", "path"}.
std::expected<Json, std::string> export_game_save_to_file(host::AppHandle& app, db::Database& db);

// ---- profile and links -------------------------------------------------------------------------

// {"export", "meta"}, both null without a tool export; the profile service's message.
std::expected<Json, std::string> get_game_tool_export(game_profile::ProfileService& profiles);
// {"ok": true, "url"} with the text as given, or {"error", "ok": false}.
Json open_external_url(const std::string& url);

}  // namespace commands
