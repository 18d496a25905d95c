#include <fmt/format.h>

#include <array>

#include "adb.hpp"
#include "commands.hpp"
#include "db.hpp"
#include "util/text.hpp"

namespace commands {

namespace {

struct Control {
  std::string_view key, label, icon, description;
};

const std::array<Control, 5> CONTROLS{{
    {"adb_reconnect", "Reconnect", "\U0001F50C", "Reconnect a network device or re-check USB/emulator availability"},
    {"launch_app", "Launch game", "\U0001F680", "Open the game and bring it to the foreground"},
    {"force_stop_app", "Force stop game", "\u26D4", "Force-stop the game"},
    {"device_status", "Device status", "\U0001F4E1", "Check ADB device connectivity"},
    {"find_package", "Find package", "\U0001F50D", "Search installed packages for the game's name"},
}};

bool setting_is(db::Database& db, std::string_view key, const Json& wanted) {
  auto stored = db.get_setting(key);
  return stored && *stored && **stored == wanted;
}

}  // namespace

Json list_device_controls(db::Database& db) {
  std::string device = get_device(db);
  std::string package = get_app_package(db);
  Json rows = Json::array();
  for (const auto& c : CONTROLS)
    rows.push_back(Json{{"app_package", package},
                        {"configured_device", device},
                        {"description", c.description},
                        {"icon", c.icon},
                        {"key", c.key},
                        {"label", c.label}});
  return rows;
}

Json execute_device_control_blocking(db::Database& db, std::string_view action) {
  std::string device = get_device(db);
  std::string package = get_app_package(db);
  if (action == "adb_reconnect") return adb::connection_with(device, true);
  if (action == "launch_app") {
    bool dry = dry_run(db);
    bool gles = setting_is(db, "game_graphics_backend", Json("gles"));
    return adb::launch_app_with_graphics(device, package, dry, gles);
  }
  // Stopping the game is how a user ends a stuck session, so dry run does not hold it back.
  if (action == "force_stop_app") return adb::force_stop_app_with_dry_run(device, package, false);
  if (action == "device_status") return adb::device_status(device);
  if (action == "find_package") {
    auto dot = package.rfind('.');
    std::string term = dot == std::string::npos ? package : package.substr(dot + 1);
    Json found = adb::find_packages(device, term);
    found["configured_package"] = package;
    return found;
  }
  return Json{{"error", fmt::format("Unknown device action: {}", action)}, {"ok", false}};
}

std::expected<Json, std::string> pair_and_configure(db::Database& db, std::string_view pairing_address,
                                                    std::string_view device_address, std::string_view code) {
  if (auto invalid = adb::validate_pairing(pairing_address, device_address, code)) return std::unexpected(*invalid);
  Json paired = adb::pair_wireless_adb(util::trim_unicode(pairing_address), util::trim_unicode(code));
  if (paired.value("ok", Json(nullptr)) != Json(true)) return paired;
  std::string device(util::trim_unicode(device_address));
  if (auto stored = db.set_setting("adb_device", Json(device)); !stored) return std::unexpected(stored.error());
  Json connection = adb::connection_with(device, false);
  Json error(nullptr);
  if (connection.value("ok", Json(nullptr)) != Json(true)) {
    auto reason = connection.value("error", Json(nullptr));
    error = fmt::format("Pairing succeeded; connection failed. {}",
                        reason.is_string() ? reason.get<std::string>() : std::string("Try Reconnect ADB."));
  }
  return Json{{"configured_device", device},
              {"connected", connection.value("connected", Json(nullptr))},
              {"error", error},
              {"ok", connection.value("ok", Json(nullptr))},
              {"paired", true}};
}

}  // namespace commands
