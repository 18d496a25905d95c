#include <fmt/format.h>

#include <filesystem>

#include "automations/identities.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "db.hpp"
#include "engine/engine.hpp"
#include "logging.hpp"
#include "resources.hpp"
#include "run_controls.hpp"
#include "util/sync.hpp"
#include "vision.hpp"

namespace commands {

namespace {

constexpr std::string_view TARGET = "app_lib::commands";
constexpr std::string_view LOCK_FAILED = "Engine lock failed";

Json error_answer(std::string text) { return Json{{"error", std::move(text)}}; }

// The gem templates config.yaml lists for an enabled gem section whose files are not there, by
// file name.
std::vector<std::string> listed_gem_templates_absent(const YAML::Node& document, const std::string& section) {
  std::error_code ec;
  std::vector<std::string> out;
  try {
    YAML::Node gem = config::key(document, section);
    if (!gem.IsMap() || !config::boolean_value(config::key(gem, "enabled")).value_or(false)) return {};
    YAML::Node templates = config::key(gem, "templates");
    if (!templates.IsSequence()) return {};
    for (const auto& entry : templates) {
      auto listed = config::text_value(config::key(entry, "path"));
      if (!listed || listed->empty()) continue;
      auto resolved = resources::resolve_path(*listed);
      if (resolved.empty() || !std::filesystem::is_regular_file(resolved, ec))
        out.push_back(std::filesystem::path(*listed).filename().string());
    }
  } catch (const YAML::Exception&) {
    return {};
  }
  return out;
}

// An automation whose screen images the engine's detector lacks says which in its status, so
// the window can say "Needs setup" instead of a wait that never ends. A gem automation that
// has no template while config.yaml lists some names the listed files that are not there.
Json with_missing_templates(Json info, const YAML::Node& config) {
  if (!info.is_object()) return info;
  auto name = info.find("name");
  auto status = info.find("status");
  if (name == info.end() || !name->is_string() || status == info.end() || !status->is_object()) return info;
  const auto published = vision::status();
  const bool model = published.is_object() && published.value("active", std::string()) == "model";
  const auto& id = name->get_ref<const std::string&>();
  const auto role = automations::role_of(id);
  auto missing = run_controls::missing_templates(role.screens, model);
  const bool gem = role.feed == automations::Feed::static_gem || role.feed == automations::Feed::moving_gem;
  if (gem && status->value("state", std::string()) == "waiting_for_gem_template")
    missing = listed_gem_templates_absent(config, id);
  if (!missing.empty()) (*status)["missing_templates"] = std::move(missing);
  return info;
}

// Start and stop share everything but the engine call, the stored wish and the log text.
Json change_running(EngineService& engine, db::Database& db, bool run, std::string_view what) {
  auto guard = engine.lock();
  // A broken engine mutex is never taken over: the engine may be half-changed.
  if (guard.poisoned()) return Json{{"error", LOCK_FAILED}, {"ok", false}};
  if (run) guard->start();
  else guard->stop();
  auto stored = db.set_setting("engine.desired_running", run);
  if (!stored) {
    logging::warn(TARGET, "Could not persist the engine {} state: {}", what, stored.error());
    return Json{{"ok", true}, {"warning", {{"code", "engine_state_persist_failed"}, {"message", stored.error()}}}};
  }
  return Json{{"ok", true}};
}

const Json* find_info(const std::vector<Json>& infos, const std::string& name) {
  for (const auto& info : infos)
    if (info.is_object() && info.contains("name") && info["name"].is_string() &&
        info["name"].get_ref<const std::string&>() == name)
      return &info;
  return nullptr;
}

}  // namespace

Json engine_start_blocking(EngineService& engine, db::Database& db) { return change_running(engine, db, true, "running"); }

Json engine_stop_blocking(EngineService& engine, db::Database& db) { return change_running(engine, db, false, "stopped"); }

void records_imported(EngineService& engine) {
  auto guard = engine.lock();
  if (guard.poisoned()) {
    logging::warn(TARGET, "Imported records reach the automations at the next engine start: {}", LOCK_FAILED);
    return;
  }
  guard->records_imported();
}

Json get_engine_status_blocking(EngineService& engine) {
  auto guard = engine.lock();
  if (guard.poisoned()) return Json{{"error", LOCK_FAILED}, {"running", false}};
  return guard->get_engine_status();
}

Json list_automations_blocking(EngineService& engine) {
  auto guard = engine.lock();
  Json out = Json::array();
  if (guard.poisoned()) return out;
  for (auto& info : guard->list_automations()) out.push_back(with_missing_templates(std::move(info), guard->config()));
  return out;
}

Json patch_automation_blocking(EngineService& engine, const std::string& name, std::optional<bool> enabled,
                               const std::optional<Json>& settings) {
  auto guard = engine.lock();
  if (guard.poisoned()) return error_answer(std::string(LOCK_FAILED));
  auto not_found = [&] { return error_answer(fmt::format("Automation '{}' not found", name)); };
  {
    auto infos = guard->list_automations();
    const Json* info = find_info(infos, name);
    if (!info) return not_found();
    if (settings) {
      auto schema = info->find("settings");
      if (schema == info->end() || !schema->is_array()) return error_answer("Automation settings unavailable");
      // The whole patch is checked before anything is stored, the enable flag included.
      auto valid = validate_automation_settings(*settings, *schema);
      if (!valid) return error_answer(valid.error());
      auto updated = guard->update_automation_settings(name, settings->get<automations::Settings>());
      if (!updated) return error_answer(updated.error());
    }
  }
  if (enabled && !guard->set_automation_enabled(name, *enabled))
    return error_answer("Could not save automation enabled state");
  auto infos = guard->list_automations();
  const Json* info = find_info(infos, name);
  return info ? with_missing_templates(*info, guard->config()) : not_found();
}

}  // namespace commands
