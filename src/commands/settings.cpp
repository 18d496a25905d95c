#include <map>

#include "adb.hpp"
#include "commands.hpp"
#include "db.hpp"
#include "logging.hpp"
#include "util/text.hpp"

namespace commands {

namespace {
// Namespaced keys belong to other subsystems; only these two are global settings.
bool kept(const std::string& key) {
  return key.find('.') == std::string::npos || key == "onboarding.completed" || key == "onboarding.skipped";
}
}  // namespace

std::expected<Json, std::string> apply_global_settings(db::Database& db, const Json& patch) {
  // A JSON object iterates in byte order of its keys, so the first invalid key by that
  // order is the one named.
  std::map<std::string, Json> values;
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (!kept(it.key())) continue;
    if (auto valid = validate_global_setting(it.key(), it.value()); !valid) return std::unexpected(valid.error());
    values.emplace(it.key(), it.value());
  }
  if (!values.empty())
    if (auto stored = db.set_settings(values); !stored) return std::unexpected(stored.error());
  return db.get_all_settings();
}

std::expected<Json, std::string> apply_global_settings_with_connection(db::Database& db, const Json& patch) {
  bool names_device = patch.contains("adb_device");
  auto settings = apply_global_settings(db, patch);
  if (!settings || !names_device) return settings;
  std::string device;
  if (auto it = settings->find("adb_device"); it != settings->end() && it->is_string())
    device = std::string(util::trim_unicode(it->get_ref<const std::string&>()));
  Json connection = adb::connection_with(device, false);
  if (connection.value("ok", Json(nullptr)) != Json(true)) {
    auto error = connection.value("error", Json(nullptr));
    logging::warn("app_lib::commands", "Settings saved; device connection failed: {}",
                  error.is_string() ? error.get<std::string>() : std::string("ADB device unavailable"));
  }
  return settings;
}

}  // namespace commands
