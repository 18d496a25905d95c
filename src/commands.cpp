#include "commands.hpp"

#include "db.hpp"
#include "util/text.hpp"

namespace commands {

using util::json::Json;

std::string get_device(db::Database& db) {
  auto stored = db.get_setting("adb_device");
  // A storage error reads as the automatic choice, like an unset device.
  if (!stored || !*stored || !(*stored)->is_string()) return "";
  return std::string(util::trim_unicode((*stored)->get_ref<const std::string&>()));
}

std::string get_app_package(db::Database& db) {
  auto stored = db.get_setting("app_package");
  if (!stored || !*stored || !(*stored)->is_string()) return std::string(DEFAULT_APP_PACKAGE);
  return (*stored)->get<std::string>();
}

bool dry_run(db::Database& db) {
  auto stored = db.get_setting("dry_run");
  return stored && *stored && **stored == Json(true);
}

}  // namespace commands
