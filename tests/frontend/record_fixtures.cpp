// frontend_record_fixtures OUT_DIR: writes the JSON of every core record the pages read, one
// file per record (OUT_DIR/<area>.<state>.json), as the real command registry answers it over a
// real store, the real profile service, the real engine and the simulated phone behind the
// real adb client. Only the outer edges are fakes (the application handle, the phone), so a
// field renamed in the core changes the record the page tests read.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "adb.hpp"
#include "app.hpp"
#include "commands.hpp"
#include "commands/registry.hpp"
#include "config.hpp"
#include "db.hpp"
#include "engine/engine.hpp"
#include "fake_host.hpp"
#include "game_profile/game_profile.hpp"
#include "health/health.hpp"
#include "health/upload.hpp"
#include "resources.hpp"
#include "saves.hpp"
#include "scoped_env.hpp"
#include "scrcpy.hpp"
#include "simphone.hpp"
#include "support_reports/support_reports.hpp"
#include "temp_dir.hpp"
#include "updates.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using Json = util::json::Json;
using namespace std::chrono_literals;

constexpr const char* SERIAL = "SIM0001";
constexpr const char* GAME = "com.TechTreeGames.TheTower";

class Records {
 public:
  explicit Records(fs::path dir) : dir_(std::move(dir)) {}

  void write(const std::string& name, const Json& value) {
    if (written_.contains(name)) throw std::logic_error("record written twice: " + name);
    written_[name] = true;
    fs::path tmp = dir_ / (name + ".json.tmp");
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << value.dump(1) << "\n";
      if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, dir_ / (name + ".json"));
  }
  // Removes records of an earlier run that this run no longer writes.
  void prune() {
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string file = e.path().filename().string();
      if (!file.ends_with(".json")) continue;
      if (!written_.contains(file.substr(0, file.size() - 5))) fs::remove(e.path());
    }
  }

 private:
  fs::path dir_;
  std::map<std::string, bool> written_;
};

// The program's shared services over temporary folders, as start-up builds them.
struct Core {
  testing_support::TempDir tmp;
  testing_support::Environment env;
  std::unique_ptr<testing_support::SimPhone> phone;
  std::shared_ptr<testing_support::FakeAppHandle> app = std::make_shared<testing_support::FakeAppHandle>();
  std::shared_ptr<app::SharedState> state = std::make_shared<app::SharedState>();
  YAML::Node config;

  Core() {
    for (const auto& name : testing_support::SimPhone::cleared_env()) env.clear(name.c_str());
    for (const char* name : {"ADB_SERVER_SOCKET", "ADB_DEVICE", "QUARNIX_ADB", "QUARNIX_DATA_DIR",
                             "MAVRIKON_API_URL", "MAVRIKON_API_TOKEN", "http_proxy", "https_proxy", "HTTP_PROXY",
                             "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY"})
      env.clear(name);
    Json game{{"serial", SERIAL},
              {"packages", {{GAME, {{"activity", "com.unity3d.player.UnityPlayerActivity"}}}}},
              {"running", {GAME}}};
    phone = std::make_unique<testing_support::SimPhone>(Json{{"devices", {game}}});
    for (const auto& [k, v] : phone->env()) env.set(k.c_str(), v);
    env.set("ADB_SERVER_SOCKET", "tcp:127.0.0.1:" + std::to_string(phone->port()));

    app->resources = fs::path(MAVRIKON_TESTS_DIR).parent_path() / "resources";
    app->data = tmp / "data";
    app->logs = tmp / "logs";
    fs::create_directories(app->data);
    fs::create_directories(app->logs);
    resources::init(*app);
    config = config::load_config(resources::config_path());

    auto opened = db::Database::open(app->data / "quarnix.db");
    if (!opened) throw std::runtime_error("cannot open the store: " + opened.error());
    state->db = *opened;
    app::seed_settings(*state->db, config);
    if (auto set = state->db->set_setting("adb_device", Json(SERIAL)); !set)
      throw std::runtime_error("cannot select the phone: " + set.error());
    health::testing::reset();
    health::testing::bind(state->db);
    state->stream = std::make_shared<scrcpy::ScrcpyStreamState>();
    state->updates = std::make_shared<updates::UpdateManager>(
        state->db, updates::UpdateConfig::from_yaml(config, app::VERSION));
    state->reports = std::make_shared<support_reports::ReportState>(
        health::upload::Config::from_yaml(config, app->data));
  }
  ~Core() {
    if (state->profiles) state->profiles->shutdown();
    if (state->stream) state->stream->stop();
    health::testing::reset();
  }

  static const commands::Descriptor& row(std::string_view name) {
    for (const auto& d : commands::descriptors())
      if (d.name == name) return d;
    throw std::runtime_error("no command " + std::string(name));
  }
  // The answer the page receives: the command's JSON, or {"reject": text} when it fails.
  Json call(std::string_view name, const Json& payload = Json::object()) {
    auto s = state;
    auto a = commands::invoke(row(name), [s] { return std::shared_ptr<const app::SharedState>(s); }, app, payload);
    if (!a) return Json{{"reject", a.error()}};
    return Json::parse(a->text);
  }
  Json must(std::string_view name, const Json& payload = Json::object()) {
    Json j = call(name, payload);
    if (j.is_object() && j.contains("reject") && j.size() == 1)
      throw std::runtime_error(std::string(name) + " failed: " + j["reject"].dump());
    return j;
  }
};

// ---- the game profile -------------------------------------------------------------------------

// Polls the profile answer until the service has settled (30 s at most).
Json settled_profile(Core& core) {
  auto until = std::chrono::steady_clock::now() + 30s;
  Json j;
  while (std::chrono::steady_clock::now() < until) {
    j = core.must("get_game_profile");
    if (!j.value("refreshing", true)) return j;
    std::this_thread::sleep_for(20ms);
  }
  throw std::runtime_error("the profile never settled: " + j.dump().substr(0, 500));
}

Json refreshed_profile(Core& core) {
  core.must("refresh_game_profile");
  return settled_profile(core);
}

void expect_status(const Json& j, std::string_view status, std::string_view what) {
  if (j.value("status", "") != status)
    throw std::runtime_error(std::string(what) + ": expected status " + std::string(status) + ", got " +
                             j.dump().substr(0, 800));
}

// A tool export the game writes, small but with the fields the full view decodes.
std::string tool_export_text() {
  return Json{{"ExportVersion", 7},
              {"ExportedAt", "2026-03-14T11:30:00Z"},
              {"PlayfabID", "zz9"},
              {"UserName", "Tower Player"},
              {"CardLevel", {7, 3, 0}},
              {"CardUnlocked", {true, true, false}},
              {"CurrentTier", 10},
              {"CurrentWave", 1200}}
      .dump();
}

void profile_records(Core& core, Records& out) {
  using namespace game_profile_tests;
  auto& phone = *core.phone;
  const std::string save = realistic_save();

  // A save the phone refuses, with no earlier profile; the first answer is taken while the
  // pull waits.
  phone.call("put_file", {{"path", adb::GAME_SAVE_PATH}, {"text", "x"}, {"denied", true}});
  phone.inject_fault({{"kind", "delay"}, {"match", "playerInfo"}, {"seconds", 1.0}, {"times", 1}});
  core.state->profiles = game_profile::ProfileService::start(core.state->db, core.app->data);
  Json first = core.must("get_game_profile");
  if (!first.value("refreshing", false)) throw std::runtime_error("the first answer was not refreshing");
  out.write("game_profile.refreshing", first);
  Json refused = settled_profile(core);
  expect_status(refused, "error", "refused save");
  out.write("game_profile.error_without_profile", refused);
  phone.call("remove_file", {{"path", adb::GAME_SAVE_PATH}});
  Json missing = refreshed_profile(core);
  expect_status(missing, "error", "no save");
  out.write("game_profile.error_no_save", missing);

  phone.put_file(adb::GAME_SAVE_PATH, save);
  Json ready = refreshed_profile(core);
  expect_status(ready, "ready", "save only");
  out.write("game_profile.save_only", ready);

  // A refresh under way over a profile.
  phone.inject_fault({{"kind", "delay"}, {"match", "playerInfo"}, {"seconds", 1.0}, {"times", 1}});
  Json asked = core.must("refresh_game_profile");
  out.write("game_profile.refreshing_with_profile", asked);
  settled_profile(core);

  std::string damaged = save;
  damaged.resize(damaged.size() - 10);
  phone.put_file(adb::GAME_SAVE_PATH, damaged);
  Json kept = refreshed_profile(core);
  expect_status(kept, "error", "damaged save");
  out.write("game_profile.error_with_profile", kept);
  // The game starts encrypting its save after a profile was read.
  phone.put_file(adb::GAME_SAVE_PATH, "encrypted bytes");
  Json locked = refreshed_profile(core);
  expect_status(locked, "error", "encrypted save over a profile");
  out.write("game_profile.encrypted_with_profile", locked);

  phone.put_file(adb::GAME_SAVE_PATH, save);
  phone.put_file(adb::TOOL_EXPORT_PATH, tool_export_text());
  Json both = refreshed_profile(core);
  expect_status(both, "ready", "save with export");
  out.write("game_profile.save_with_export", both);
  out.write("tool_export.present", core.must("get_game_tool_export"));

  // An encrypted save: first without an export, then with one.
  phone.call("remove_file", {{"path", adb::TOOL_EXPORT_PATH}});
  core.state->profiles->shutdown();
  fs::remove_all(core.app->data / game_profile::CACHE_DIR);
  phone.put_file(adb::GAME_SAVE_PATH, "encrypted bytes");
  core.state->profiles = game_profile::ProfileService::start(core.state->db, core.tmp / "profiles-encrypted");
  Json encrypted = settled_profile(core);
  expect_status(encrypted, "error", "encrypted save");
  out.write("game_profile.encrypted_save", encrypted);
  out.write("tool_export.none", core.must("get_game_tool_export"));

  phone.put_file(adb::TOOL_EXPORT_PATH, tool_export_text());
  Json exported = refreshed_profile(core);
  expect_status(exported, "ready", "tool export");
  out.write("game_profile.tool_export", exported);
  phone.call("remove_file", {{"path", adb::TOOL_EXPORT_PATH}});
}

// ---- everything else ------------------------------------------------------------------------------

void idle(engine::WorkerContext& ctx) {
  while (ctx.running->load()) std::this_thread::sleep_for(1ms);
}

void events_of(Core& core, Records& out, std::size_t from) {
  auto events = core.app->events();
  for (std::size_t i = from; i < events.size(); ++i) {
    const auto& payload = events[i].second;
    if (!payload.is_object() || !payload.contains("event") || !payload["event"].is_string()) continue;
    std::string name = "event." + payload["event"].get<std::string>();
    static std::map<std::string, bool> seen;
    if (seen[name]) continue;
    seen[name] = true;
    out.write(name, payload);
  }
}

void engine_records(Core& core, Records& out) {
  core.state->engine = std::make_shared<commands::EngineService>(core.app, core.state->db, core.config, idle);
  std::size_t from = core.app->events().size();
  out.write("engine.status.stopped", core.must("get_engine_status"));
  Json list = core.must("list_automations");
  out.write("automations.list", list);
  out.write("engine.start", core.must("engine_start"));
  out.write("engine.status.running", core.must("get_engine_status"));
  out.write("engine.stop", core.must("engine_stop"));
  out.write("automations.patch.enabled", core.must("patch_automation", {{"name", "claim_daily_gems"}, {"enabled", true}}));
  out.write("automations.patch.settings", core.must("patch_automation", {{"name", "static_gem"}, {"settings", Json::object()}}));
  core.must("patch_automation", {{"name", "claim_daily_gems"}, {"enabled", false}});
  events_of(core, out, from);
}

void device_records(Core& core, Records& out) {
  out.write("device_controls.list", core.must("list_device_controls"));
  for (const char* action : {"device_status", "find_package", "adb_reconnect"})
    out.write(std::string("device_controls.") + action, core.must("execute_device_control", {{"action", action}}));
  // With the device left to automatic choice, as setup starts.
  core.must("patch_settings", {{"settings", {{"adb_device", ""}}}});
  out.write("device_controls.device_status.automatic", core.must("execute_device_control", {{"action", "device_status"}}));
  core.must("patch_settings", {{"settings", {{"adb_device", SERIAL}}}});
  out.write("screen.info", core.must("get_screen_info"));
  out.write("screen.stream_status", core.must("get_screen_stream_status"));
  out.write("game_controls.list", core.must("list_game_controls"));
}

void settings_records(Core& core, Records& out) {
  out.write("settings", core.must("get_settings"));
  out.write("settings.patched", core.must("patch_settings", {{"settings", {{"dry_run", false}}}}));
  // What setup stores when the user finishes it.
  out.write("settings.setup_done", core.must("patch_settings", {{"settings", {{"onboarding.completed", true},
                                                                              {"onboarding.skipped", false}}}}));
  out.write("settings.refused", core.call("patch_settings", {{"settings", {{"poll_interval", "soon"}}}}));
  out.write("app_info", core.must("get_app_info"));
  out.write("stats", core.must("get_stats"));
  out.write("claims", core.must("get_claims", {{"limit", 20}}));
  out.write("health_preview", core.must("health_preview"));
}

void update_and_support_records(Core& core, Records& out) {
  std::size_t from = core.app->events().size();
  out.write("updates.status", core.must("get_update_status"));
  out.write("updates.dismiss", core.call("dismiss_update"));
  out.write("support.prepare.invalid", core.call("prepare_support_report", {{"input", Json::object()}}));
  Json input{{"description", "The gem claim missed twice this morning."},
             {"contact", false},
             {"screenshot", false},
             {"health", false},
             {"diagnostics_summary", "Engine stopped"},
             {"activity_log", "12:00 Automation started"},
             {"locale", "en-US"}};
  Json draft = core.must("prepare_support_report", {{"input", input}});
  out.write("support.prepare.ready", draft);
  std::string id = draft.value("draft_id", "nothing");
  // No address for the maker's server: the send is refused before anything leaves.
  out.write("support.send.no_server", core.must("send_support_report", {{"draftId", id}}));
  out.write("support.send.missing_draft", core.must("send_support_report", {{"draftId", "nothing"}}));
  out.write("support.save.cancelled", core.must("save_support_report", {{"draftId", id}}));
  core.app->choices.push_back(host::Choice{core.tmp / "report.zip"});
  out.write("support.save.saved", core.must("save_support_report", {{"draftId", id}}));
  events_of(core, out, from);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: frontend_record_fixtures OUT_DIR\n";
    return 2;
  }
  try {
    fs::path dir = argv[1];
    fs::create_directories(dir);
    Records out(dir);
    {
      Core core;
      profile_records(core, out);
      settings_records(core, out);
      device_records(core, out);
      engine_records(core, out);
      update_and_support_records(core, out);
    }
    out.prune();
  } catch (const std::exception& e) {
    std::cerr << "frontend_record_fixtures: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
