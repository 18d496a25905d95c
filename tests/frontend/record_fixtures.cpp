// frontend_record_fixtures OUT_DIR: writes the JSON of every core record the pages read, one
// file per record (OUT_DIR/<area>.<state>.json), as the real command registry answers it over a
// real store, the real profile service, the real engine and the simulated phone behind the
// real adb client. The automations' events come from the automations themselves, driven frame
// by frame over readers' observations, and reach the window through the engine's forwarding
// (event.<kind>, event.claim.<automation>). Only the outer edges are fakes (the application
// handle, the phone, and for the claim visits and battle modes the input sender of their test
// beds), so a field renamed in the core changes the record the page tests read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <iostream>
#include <map>
#include <random>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "adb.hpp"
#include "app.hpp"
#include "automations/app_watchdog.hpp"
#include "automations/claim_daily_gems.hpp"
#include "automations/claim_daily_missions.hpp"
#include "automations/claim_event_medals.hpp"
#include "automations/claim_guild_rewards.hpp"
#include "automations/demon_mode.hpp"
#include "automations/farm_nuke.hpp"
#include "automations/gem_claim.hpp"
#include "automations/nuke_fleet.hpp"
#include "automations/restart_run.hpp"
#include "battle_fixture.hpp"
#include "claim_support.hpp"
#include "claim_weekly_gems_support.hpp"
#include "workshop_support.hpp"
#include "commands.hpp"
#include "commands/registry.hpp"
#include "config.hpp"
#include "db.hpp"
#include "engine/engine.hpp"
#include "engine/runtime.hpp"
#include "fake_host.hpp"
#include "game_profile/game_profile.hpp"
#include "game_state.hpp"
#include "health/health.hpp"
#include "health/upload.hpp"
#include "resources.hpp"
#include "run_controls.hpp"
#include "saves.hpp"
#include "scoped_env.hpp"
#include "scrcpy.hpp"
#include "screens.hpp"
#include "simphone.hpp"
#include "support_reports/support_reports.hpp"
#include "temp_dir.hpp"
#include "updates.hpp"
#include "wave_tracker.hpp"
#include "util/json.hpp"
#include "test_paths.h"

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

// The maker's update manifest over plain HTTP on loopback, one answer per connection.
class ManifestServer {
 public:
  explicit ManifestServer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      throw std::runtime_error("cannot listen for the manifest");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ManifestServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/manifest.json"; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        ssize_t got = ::read(c, buf, sizeof buf);
        if (got <= 0) break;
        request.append(buf, static_cast<std::size_t>(got));
      }
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body_.size()) + "\r\n\r\n" + body_;
      for (std::size_t sent = 0; sent < reply.size();) {
        ssize_t put = ::write(c, reply.data() + sent, reply.size() - sent);
        if (put <= 0) break;
        sent += static_cast<std::size_t>(put);
      }
      ::close(c);
    }
  }
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The program's shared services over temporary folders, as start-up builds them.
struct Core {
  testing_support::TempDir tmp;
  testing_support::Environment env;
  std::unique_ptr<testing_support::SimPhone> phone;
  std::shared_ptr<testing_support::FakeAppHandle> app = std::make_shared<testing_support::FakeAppHandle>();
  std::shared_ptr<app::SharedState> state = std::make_shared<app::SharedState>();
  YAML::Node config;
  ManifestServer manifest{Json{{"downloads",
                                {{"linux",
                                  {{"version", "1.32.0"},
                                   {"released_at", "2026-03-10T09:30:00Z"},
                                   {"url", "https://mavrikon.example/downloads/mavrikon-1.32.0.tar.gz"},
                                   {"notes_url", "https://mavrikon.example/releases/1.32.0"},
                                   {"sha256", std::string(64, 'a')},
                                   {"size_bytes", 1572864}}}}}}
                              .dump()};

  // The one phone: the game running, and a live screen that streams.
  static Json game() {
    return Json{{"serial", SERIAL},
                {"packages", {{GAME, {{"activity", "com.unity3d.player.UnityPlayerActivity"}}}}},
                {"running", {GAME}},
                {"size", {360, 800}},
                {"scrcpy", {{"fps", 30}, {"gop", 10}}}};
  }

  Core() {
    for (const auto& name : testing_support::SimPhone::cleared_env()) env.clear(name.c_str());
    for (const char* name : {"ADB_SERVER_SOCKET", "ADB_DEVICE", "QUARNIX_ADB", "QUARNIX_DATA_DIR",
                             "MAVRIKON_API_URL", "MAVRIKON_API_TOKEN", "http_proxy", "https_proxy", "HTTP_PROXY",
                             "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY"})
      env.clear(name);
    phone = std::make_unique<testing_support::SimPhone>(Json{{"devices", {game()}}});
    for (const auto& [k, v] : phone->env()) env.set(k.c_str(), v);
    env.set("ADB_SERVER_SOCKET", "tcp:127.0.0.1:" + std::to_string(phone->port()));

    app->resources = fs::path(MAVRIKON_TESTS_DIR).parent_path() / "resources";
    app->data = tmp / "data";
    app->logs = tmp / "logs";
    fs::create_directories(app->data);
    fs::create_directories(app->logs);
    std::ofstream(tmp / "scrcpy-server.jar") << "server bytes";
    env.set("QUARNIX_SCRCPY_SERVER", (tmp / "scrcpy-server.jar").string());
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
    auto update_config = updates::UpdateConfig::from_yaml(config, app::VERSION);
    update_config.manifest_url = manifest.url();
    state->updates = std::make_shared<updates::UpdateManager>(state->db, std::move(update_config));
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
    // Each automation's claim reads differently in the feed.
    if (name == "event.claim" && payload.contains("automation") && payload["automation"].is_string()) {
      std::string by = name + "." + payload["automation"].get<std::string>();
      if (!seen[by]) out.write(by, payload);
      seen[by] = true;
    }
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
  // A patch the engine refuses: nothing is kept and the answer says why.
  out.write("automations.patch.refused",
            core.call("patch_automation", {{"name", "static_gem"}, {"settings", {{"match_threshold", "high"}}}}));
  events_of(core, out, from);

  // A fault in the engine's thread ends the run with its reason.
  core.state->engine = std::make_shared<commands::EngineService>(
      core.app, core.state->db, core.config, [](engine::WorkerContext&) { throw std::runtime_error("capture pipeline failed"); });
  from = core.app->events().size();
  core.must("engine_start");
  auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto events = core.app->events();
    auto fault = std::find_if(events.begin() + static_cast<std::ptrdiff_t>(from), events.end(), [](const auto& e) {
      return e.second.is_object() && e.second.value("event", "") == "engine_stopped" && e.second.contains("error");
    });
    if (fault != events.end()) {
      out.write("event.engine_stopped.fault", fault->second);
      break;
    }
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the engine's fault was not reported");
    std::this_thread::sleep_for(20ms);
  }
  out.write("engine.status.fault", core.must("get_engine_status"));

  // A start with the phone locked out: the engine's first look says so; unlocked, the next
  // frame says it is back. The captures are the engine's own, with its watch of the phone.
  core.state->engine = std::make_shared<commands::EngineService>(
      core.app, core.state->db, core.config, [](engine::WorkerContext& ctx) {
        engine::runtime::CaptureJobRunner capture(ctx.clock, ctx.device_watch);
        while (ctx.running->load()) {
          capture(engine::runtime::CaptureJob{{ctx.device, GAME}, nullptr});
          std::this_thread::sleep_for(20ms);
        }
      });
  core.phone->update({{"state", "unauthorized"}}, SERIAL);
  from = core.app->events().size();
  auto told = [&](const char* kind) {
    auto limit = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto events = core.app->events();
      for (std::size_t i = from; i < events.size(); ++i)
        if (events[i].second.is_object() && events[i].second.value("event", "") == kind) return;
      if (std::chrono::steady_clock::now() > limit) throw std::runtime_error(std::string("no ") + kind);
      std::this_thread::sleep_for(20ms);
    }
  };
  core.must("engine_start");
  told("device_unavailable");
  core.phone->update({{"state", "device"}}, SERIAL);
  told("device_available");
  core.must("engine_stop");
  events_of(core, out, from);
}

// ---- the automations' events ------------------------------------------------------------------

// A frame the automations accept: captured now, of the current screen, the game in front;
// `run` is what the run-controls reader saw on it.
struct Observed {
  automations::Frame frame;
  game_state::Snapshot snapshot = game_state::Snapshot::empty("records");
};
Observed observed(const automations::Clock& clock, std::uint64_t sequence,
                  std::optional<run_controls::Observation> run = std::nullopt) {
  constexpr int W = 1080, H = 2400;
  Observed o;
  o.frame.image = cv::Mat(H, W, CV_8UC3, cv::Scalar(0, 0, 0));
  o.frame.grey = cv::Mat(H, W, CV_8UC1, cv::Scalar(0));
  o.frame.screen_epoch = adb::screen_epoch();
  o.frame.captured_at = clock.now();
  o.snapshot.captured_at = o.frame.captured_at;
  o.snapshot.visibility = game_state::AppVisibility::foreground;
  o.snapshot.frame = game_state::FrameIdentity{1, sequence, W, H};
  if (run) o.snapshot.run_controls = std::make_shared<run_controls::Observation>(*run);
  return o;
}

// The claim members' shared input and recovery steps, as their flows call them.
template <class M>
struct OpenMember : M {
  using M::M;
  using automations::claim_family::Member::act;
  using automations::claim_family::Member::recover;
};

// What the window receives for an automation's event: the engine's forwarding over the real
// store (a claim is recorded and gains its id, time and amount).
void forward(Core& core, const std::optional<Json>& event, std::string_view what) {
  if (!event) throw std::runtime_error(std::string(what) + ": no event");
  engine::handle_automation_event(*core.state->db, *core.app, *event);
}

// The App Watchdog against the simulated phone: a lock screen it dismisses, the offline
// reward dialog, a game that will not start again, and a relaunch whose resume prompt is
// tapped and then one that is never shown.
void watchdog_events(Core& core, const std::shared_ptr<automations::ManualClock>& clock_ptr) {
  using automations::app_watchdog::AppWatchdogAutomation;
  auto& phone = *core.phone;
  auto& clock = *clock_ptr;
  auto watchdog = [&](std::optional<cv::Mat> offline, std::optional<cv::Mat> resume, const Json& settings) {
    auto w = std::make_unique<AppWatchdogAutomation>(core.state->db, clock_ptr);
    w->set_templates(std::move(offline), std::move(resume));
    w->set_enabled(true);
    w->configure(settings.get<automations::Settings>());
    return w;
  };
  auto tick = [&](AppWatchdogAutomation& w, std::string_view what) {
    forward(core, w.on_tick_without_frame(SERIAL, false), what);
  };
  const Json quiet{{"resume_after_restart_enabled", false}, {"post_boot_grace_secs", 0}, {"bad_check_threshold", 1}};

  phone.update({{"foreground", {{"package", GAME}}}, {"locked", true}, {"unlock", "dismiss"}}, SERIAL);
  tick(*watchdog(std::nullopt, std::nullopt, quiet), "lock screen");

  const cv::Mat ok_button = testing_support::texture(120, 60, 9);
  cv::Mat dialog(2400, 1080, CV_8UC1, cv::Scalar(40));
  ok_button.copyTo(dialog(cv::Rect(480, 1200, 120, 60)));
  clock.advance(30s);
  forward(core, watchdog(ok_button, std::nullopt, quiet)->on_tick(&dialog, SERIAL, false), "offline dialog");

  phone.update({{"running", Json::array()}, {"foreground", {{"package", "com.android.launcher3"}}}}, SERIAL);
  phone.inject_fault({{"kind", "exit"}, {"match", "monkey|am start"}, {"code", 1}, {"stderr", "launch refused"}, {"times", 2}});
  tick(*watchdog(std::nullopt, std::nullopt, quiet), "refused launch");
  phone.clear_faults();

  const cv::Mat prompt = testing_support::texture(200, 80, 3);
  Json resume{{"post_boot_grace_secs", 0}, {"bad_check_threshold", 1}};
  auto waiting = watchdog(std::nullopt, prompt, resume);
  phone.update({{"running", Json::array()}, {"foreground", {{"package", "com.android.launcher3"}}}}, SERIAL);
  tick(*waiting, "relaunch");
  clock.advance(20s);
  cv::Mat screen(2400, 1080, CV_8UC1, cv::Scalar(30));
  prompt.copyTo(screen(cv::Rect(440, 1500, 200, 80)));
  forward(core, waiting->on_tick(&screen, SERIAL, false), "resume prompt");

  resume["resume_after_restart_timeout_secs"] = 0;
  auto never = watchdog(std::nullopt, prompt, resume);
  phone.update({{"running", Json::array()}, {"foreground", {{"package", "com.android.launcher3"}}}}, SERIAL);
  tick(*never, "relaunch without a prompt");
  tick(*never, "resume wait over");
  phone.update({{"running", {GAME}}, {"foreground", {{"package", GAME}}}}, SERIAL);
}

// The claim members' visits, frame by frame over the readers' observations, each to its
// confirmed reward: a guild chest, a daily mission and an event quest's medals.
void claim_visits(Core& core) {
  using namespace claim_tests;
  using missions::RewardState;
  Bed bed;
  auto db = bed.open();
  auto visit = [&](auto& flow, const std::vector<std::pair<std::chrono::milliseconds, Screen>>& steps) {
    flow.set_enabled(true);
    for (const auto& [dt, screen] : steps)
      if (auto e = bed.after(dt, flow, screen)) engine::handle_automation_event(*core.state->db, *core.app, *e);
  };
  const Screen home = claim_tests::home();

  {
    automations::claim_guild_rewards::ClaimGuildRewards guild(db, bed.clock);
    const Screen opened = menu_with(MenuEntry::guild, control(400, 900));
    auto chest = [](std::uint32_t milestone, RewardState state) {
      guild_rewards::Chest c{milestone, state, std::nullopt};
      if (state == RewardState::available) c.target = control(100 + static_cast<int>(milestone), 1500);
      return c;
    };
    auto page = [&](bool members, std::vector<guild_rewards::Chest> list) {
      guild_rewards::Observation g;
      g.in_guild = true;
      g.members_tab = control(600, 300);
      g.members_selected = members;
      g.return_to_game = BACK;
      if (members) {
        g.chests = std::move(list);
        g.contribution = 320;
        g.reset_in_secs = 86'400;
      }
      return Screen{Scene::guild, std::nullopt, std::nullopt, std::nullopt, g};
    };
    const auto open = std::vector{chest(100, RewardState::claimed), chest(250, RewardState::available),
                                  chest(500, RewardState::available), chest(750, RewardState::locked)};
    const auto after = std::vector{chest(100, RewardState::claimed), chest(250, RewardState::claimed),
                                   chest(500, RewardState::available), chest(750, RewardState::locked)};
    guild_rewards::Observation splash;
    splash.reward_skip = SKIP;
    const Screen skipping{Scene::guild, std::nullopt, std::nullopt, std::nullopt, splash};
    visit(guild,
          {{0ms, home}, {0ms, home}, {1s, opened}, {0ms, opened}, {1s, page(false, {})}, {0ms, page(false, {})},
           {0ms, page(false, {})}, {1s, page(true, open)}, {0ms, page(true, open)}, {0ms, page(true, open)},
           {1s, skipping}, {0ms, skipping}, {1s, page(true, after)}, {0ms, page(true, after)}});
  }
  {
    automations::claim_daily_missions::ClaimDailyMissions daily(db, bed.clock);
    const Screen opened = menu_with(MenuEntry::missions, control(400, 1300));
    auto page = [&](std::uint32_t completed, bool claim) {
      missions::Observation m;
      m.in_missions = true;
      m.completed = completed;
      m.return_to_game = BACK;
      if (claim) m.daily_claim = control(800, 600);
      m.daily_viewport = workshop::Bounds{0, 500, 1080, 1000};
      m.daily_layout = 1;
      m.weekly_ribbon = workshop::Bounds{0, 1600, 1000, 200};
      return Screen{Scene::missions, std::nullopt, m};
    };
    visit(daily,
          {{0ms, home}, {0ms, home}, {1s, opened}, {0ms, opened}, {1s, page(4, true)}, {0ms, page(4, true)},
           {1s, page(5, false)}, {0ms, page(5, false)}});
  }
  {
    automations::claim_event_medals::ClaimEventMedals medals(db, bed.clock);
    const Screen opened = menu_with(MenuEntry::events, control(400, 1100));
    auto page = [&](std::uint32_t tier, std::optional<std::uint64_t> claim, std::uint64_t balance, bool selected) {
      event_rewards::Observation e;
      e.in_events = true;
      e.missions_selected = selected;
      e.missions_tab = control(700, 400);
      e.medals = balance;
      e.return_to_game = BACK;
      e.viewport = workshop::Bounds{0, 600, 1080, 1400};
      e.layout = 7;
      if (selected) {
        event_rewards::Quest q{"kill bosses", tier, 3, workshop::Bounds{50, 800, 900, 200}, std::nullopt};
        if (claim) q.claim = event_rewards::Claim{control(800, 850), *claim};
        e.quests = {q};
      }
      return Screen{Scene::events, std::nullopt, std::nullopt, e};
    };
    const Screen tab = page(2, std::nullopt, 1200, false), claimable = page(2, 50, 1200, true),
                 claimed = page(3, std::nullopt, 1250, true);
    visit(medals,
          {{0ms, home}, {0ms, home}, {1s, opened}, {0ms, opened}, {1s, tab}, {0ms, tab}, {1s, claimable},
           {0ms, claimable}, {1s, claimed}, {0ms, claimed}});
  }
}

// The Upgrade Buyer on the workshop panel, its taps through the device link to the simulated
// phone: a purchase, the next one confirming it, and a purchase the panel never confirms.
void workshop_events(Core& core) {
  using namespace workshop_tests;
  auto clock = std::make_shared<automations::ManualClock>(T0);
  std::uint64_t sequence = 0;
  auto step = [&](wu::WorkshopUpgrades& w, const std::string& level) {
    automations::Frame f;
    f.screen_epoch = adb::screen_epoch();
    f.captured_at = clock->now();
    game_state::Snapshot s = game_state::Snapshot::empty("records");
    s.frame = game_state::FrameIdentity{1, ++sequence, 1080, 2400};
    s.captured_at = f.captured_at;
    s.visibility = game_state::AppVisibility::foreground;
    s.observed_scene = s.scene = game_state::Scene::battle;
    s.workshop = std::make_shared<const Observation>(reading(Category::Attack, {row("Damage", 1500.0, true, level)}));
    s.panels[game_state::Panel::upgrades] = {true, "workshop_tabs", std::nullopt};
    s.upgrade_tabs = {{Category::Attack, {216, 2232}}, {Category::Defense, {540, 2232}}, {Category::Utility, {864, 2232}}};
    return w.advance(f, s, SERIAL, false, automations::frame_sender(SERIAL, f.screen_epoch, false));
  };
  wu::WorkshopUpgrades buyer{clock};
  buyer.set_enabled(true);
  buyer.configure({{"attack_enabled", true}, {"attack_upgrades", "Damage"}, {"action_interval_secs", 0.5}});
  forward(core, step(buyer, "1"), "workshop purchase");
  clock->advance(1s);
  forward(core, step(buyer, "2"), "workshop confirmation");
  clock->advance(8s);
  forward(core, buyer.on_observation_pending(), "unconfirmed purchase");
}

// The weekly gift on the maker's website, on a phone of its own with the browser in a window:
// the gift claimed, a preview of the next week's, and a visit stopped by the login wall.
struct WeeklyVisits : weekly_tests::WeeklyTest {
  void TestBody() override {}
  void run(Core& core) {
    using namespace weekly_tests;
    SetUp();
    auto keep = [&](const std::optional<Json>& e, std::string_view what) { forward(core, e, what); };
    reach_gift_page();
    (void)web(available(50));
    keep(web(available(50)), "weekly gift tap");
    (void)web(owned(50));
    keep(web(owned(50)), "weekly gift confirmed");
    period = 2901;
    clock->advance(seconds(3600));
    claim = fresh_claim(true);
    reach_gift_page();
    (void)web(available(50));
    keep(web(available(50)), "weekly gift preview");
    period = 2902;
    clock->advance(seconds(3600));
    claim = fresh_claim();
    open_website();
    keep(web(page(browser::Page::login_required)), "login wall");
  }
};

void automation_event_records(Core& core, Records& out) {
  namespace cf = automations::claim_family;
  auto clock = std::make_shared<automations::ManualClock>();
  std::size_t from = core.app->events().size();
  {
    WeeklyVisits weekly;
    weekly.run(core);
  }
  adb::testing::forget_device_features();
  // An input taken on a screen that has moved since: the device link refuses it.
  const std::uint64_t moved = adb::screen_epoch() + 1000;
  const auto refused = automations::frame_sender(SERIAL, moved, false);
  const adb::FrameInput tap = adb::Tap{540, 1200};
  auto member = [&](auto&& m, std::string_view reason) {
    m.set_enabled(true);
    forward(core, m.act(tap, 1, false, refused, clock->now()), "claim member input");
    forward(core, m.recover(reason, clock->now()), "claim member recovery");
  };
  member(OpenMember<automations::claim_daily_gems::ClaimDailyGems>(core.state->db, clock), "Store screen lost");
  member(OpenMember<automations::claim_daily_missions::ClaimDailyMissions>(core.state->db, clock), "Missions screen lost");
  member(OpenMember<automations::claim_event_medals::ClaimEventMedals>(core.state->db, clock), "Event screen lost");
  member(OpenMember<automations::claim_guild_rewards::ClaimGuildRewards>(core.state->db, clock), "Guild screen lost");

  // The battle twins through a whole farming cycle each, frame by frame: the ability tapped
  // and its effect confirmed, the run surrendered and a new one seen; then a release.
  {
    using namespace battle_tests;
    Driver d;
    auto step = [&](automations::battle_kit::Kit& kit, const Observation& o) {
      if (auto e = d.after(1s, kit, o)) engine::handle_automation_event(*core.state->db, *core.app, *e);
    };
    auto cycle = [&](automations::battle_kit::Kit& kit, const Observation& ready, const Observation& effect) {
      kit.set_enabled(true);
      for (const auto* o : {&ready, &ready, &ready, &ready, &ready, &ready, &ready, &effect, &effect, &effect})
        step(kit, *o);
      for (const auto& o : {battle(), battle(), battle(), battle(), battle(), menu_open(), menu_open(), exit_dialog(),
                            exit_dialog(), results(), results(), ready, ready})
        step(kit, o);
    };
    automations::demon_mode::DemonModeAutomation demon(true, d.clock);
    cycle(demon, demon_ready(), demon_active());
    forward(core, demon.recovery("Battle screen not seen"), "Demon Mode release");
    automations::farm_nuke::FarmNukeAutomation nuke(d.clock);
    nuke.configure({{"nuke_delay_secs", 0}, {"click_delay_secs", 1}});
    cycle(nuke, nuke_ready(), battle());
    forward(core, nuke.recover("Run menu did not open"), "Farm Nuke release");
  }
  std::uint64_t sequence = 0;

  // A static gem read on two captures, tapped through the device link once its delay is over.
  {
    automations::gem_claim::StaticGemAutomation gems(std::make_shared<util::Poisonable<detector::GemDetector>>(), clock);
    gems.set_enabled(true);
    gems.configure({{"claim_delay_min", 0}, {"claim_delay_max", 0}, {"click_jitter_px", 0}});
    std::optional<Json> claimed;
    for (int i = 0; i < 3 && !claimed; ++i) {
      gems.on_gem_reading(automations::GemReading{detector::GemMatch{6, "gem.png", 0.91234, 500, 1000, 60, 60},
                                                  std::nullopt, std::nullopt, "observed"});
      claimed = gems.on_frame(observed(*clock, ++sequence).frame, SERIAL, false);
      clock->advance(100ms);
    }
    forward(core, claimed, "static gem tap");
  }

  // Restart Run taps the retry button of a results screen through the device link: once as the
  // screen stands (a claim), once over a connection the phone drops.
  automations::restart_run::RestartRunAutomation restart(clock);
  restart.set_enabled(true);
  restart.configure({{"delay_secs", 0}, {"cooldown_secs", 0}});
  run_controls::Observation results;
  results.results = true;
  results.restart = screen_controls::Target{cv::Rect(400, 1700, 280, 120), 0.97};
  auto retry = observed(*clock, ++sequence, results);
  forward(core, restart.on_observed_frame(retry.frame, retry.snapshot, SERIAL, false), "restart tap");
  clock->advance(1s);
  core.phone->inject_fault({{"kind", "drop"}, {"match", "input tap"}, {"times", 1}});
  auto dropped = observed(*clock, ++sequence, results);
  forward(core, restart.on_observed_frame(dropped.frame, dropped.snapshot, SERIAL, false), "dropped restart tap");
  core.phone->clear_faults();

  // Nuke Fleet at the first wave its schedule names for tier 14, the tap through the device link.
  auto tracker = std::make_shared<util::Poisonable<wave_tracker::WaveTracker>>();
  automations::nuke_fleet::NukeFleetAutomation fleet(core.state->db, tracker,
                                                     config::parse_config("nuke_fleet: {tier: '14'}", "/records/config.yaml"), clock);
  fleet.set_enabled(true);
  const auto wave = fleet.next_target(false);
  if (!wave) throw std::runtime_error("Nuke Fleet has no target wave");
  {
    auto guard = tracker->lock();
    clock->advance(10ms);
    guard->observe(true, wave_tracker::ReadResult(wave_tracker::Reading{*wave, 14}), clock->now() - 5ms);
    guard->observe(true, wave_tracker::ReadResult(wave_tracker::Reading{*wave, 14}), clock->now());
  }
  forward(core, fleet.tick_with(false, screen_controls::Target{cv::Rect(60, 800, 90, 90), 0.97}, adb::Tap{105, 845},
                                automations::frame_sender(SERIAL, adb::screen_epoch(), false)),
          "Nuke Fleet tap");
  claim_visits(core);
  workshop_events(core);
  watchdog_events(core, clock);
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

// The device status with the device left to automatic choice and no one device usable: no
// phone at all, one locked out, one locked out beside an offline emulator, and a ready phone
// beside a locked-out emulator. The phone is back as it was afterwards.
void device_choice_records(Core& core, Records& out) {
  core.must("patch_settings", {{"settings", {{"adb_device", ""}}}});
  auto status = [&](const char* name) {
    out.write(std::string("device_controls.device_status.") + name,
              core.must("execute_device_control", {{"action", "device_status"}}));
  };
  core.phone->update({{"state", "unauthorized"}}, SERIAL);
  status("unauthorized");
  core.phone->add_device(Json{{"serial", "emulator-5554"}, {"size", {360, 800}}, {"state", "offline"}});
  status("none_usable");
  core.phone->update({{"state", "device"}}, SERIAL);
  core.phone->update({{"state", "unauthorized"}}, "emulator-5554");
  status("ready_and_unauthorized");
  core.phone->remove_device("emulator-5554");
  core.phone->remove_device(SERIAL);
  status("no_device");
  core.phone->add_device(Core::game());
  core.must("patch_settings", {{"settings", {{"adb_device", SERIAL}}}});
}

// The live screen: the start answer, its status while streaming, the stop answer and one
// status message of each kind the channel carried.
void stream_records(Core& core, Records& out) {
  auto channel = core.app->add_channel("live");
  out.write("screen.stream.start", core.must("start_screen_stream", {{"onEvent", std::string(host::CHANNEL_PREFIX) + "live"}}));
  auto until = std::chrono::steady_clock::now() + 20s;
  auto seen = [&](std::string_view name) {
    for (const auto& m : channel->messages())
      if (auto j = std::get_if<Json>(&m); j && j->value("event", "") == name) return true;
    return false;
  };
  while (!seen("firstFrame") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  if (!seen("firstFrame")) throw std::runtime_error("the live screen sent no first frame");
  // The figures go out once a second while video flows.
  while (!seen("stats") && std::chrono::steady_clock::now() < until + 10s) std::this_thread::sleep_for(20ms);
  if (!seen("stats")) throw std::runtime_error("the live screen sent no figures");
  out.write("screen.stream_status.streaming", core.must("get_screen_stream_status"));
  out.write("screen.stream.stop", core.must("stop_screen_stream"));
  until = std::chrono::steady_clock::now() + 10s;
  while (!seen("stopped") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  // A start without the server file, which the program does not ship.
  core.env.clear("QUARNIX_SCRCPY_SERVER");
  auto again = core.app->add_channel("again");
  out.write("screen.stream.start.no_server",
            core.must("start_screen_stream", {{"onEvent", std::string(host::CHANNEL_PREFIX) + "again"}}));
  core.env.set("QUARNIX_SCRCPY_SERVER", (core.tmp / "scrcpy-server.jar").string());
  // A server file the phone cannot load the server from (this one is no archive at all): the
  // phone's runtime ends the server's command at once, as it does for a damaged jar. The
  // phone's copy goes while the command waits, so its runtime finds no class to run.
  core.phone->inject_fault({{"kind", "hold"}, {"match", "app_process"}, {"times", 1}});
  auto damaged = core.app->add_channel("damaged");
  Json refused;
  std::thread starter([&] {
    refused = core.call("start_screen_stream", {{"onEvent", std::string(host::CHANNEL_PREFIX) + "damaged"}});
  });
  auto held_until = std::chrono::steady_clock::now() + 20s;
  while (core.phone->call("held").empty() && std::chrono::steady_clock::now() < held_until)
    std::this_thread::sleep_for(20ms);
  core.phone->call("remove_file", {{"path", std::string(scrcpy::REMOTE_PATH)}});
  core.phone->call("release", {{"go", true}});
  starter.join();
  core.phone->clear_faults();
  if (!refused["error"].is_string() || refused["error"].get<std::string>().find("ClassNotFoundException") == std::string::npos ||
      !refused.contains("serverFile"))
    throw std::runtime_error("the damaged server file was not reported: " + refused.dump());
  out.write("screen.stream.start.damaged_server", refused);
  // A stream that fails: the message its reader sends when the window's channel closes.
  out.write("stream.message.error", Json::parse(scrcpy::ScreenStreamEvent::error("scrcpy video channel closed").to_text()));
  std::map<std::string, bool> kinds;
  for (const auto& m : channel->messages()) {
    auto j = std::get_if<Json>(&m);
    if (!j || !j->contains("event") || !(*j)["event"].is_string()) continue;
    std::string name = "stream.message." + (*j)["event"].get<std::string>();
    if (kinds[name]) continue;
    kinds[name] = true;
    out.write(name, *j);
  }
}

// A running live screen that the phone's end closes: the phone unplugged, adb's server killed.
// The page gets the stream's own reason and what the device link says is wrong with the phone.
void stream_lost_records(Core& core, Records& out) {
  const auto lose = [&](const std::string& name, const std::function<void()>& cut, const std::function<void()>& mend) {
    auto channel = core.app->add_channel(name);
    auto error = [&]() -> std::optional<Json> {
      for (const auto& m : channel->messages())
        if (auto j = std::get_if<Json>(&m); j && j->value("event", "") == "error") return *j;
      return std::nullopt;
    };
    auto seen = [&](std::string_view event) {
      for (const auto& m : channel->messages())
        if (auto j = std::get_if<Json>(&m); j && j->value("event", "") == event) return true;
      return false;
    };
    Json started = core.must("start_screen_stream", {{"onEvent", std::string(host::CHANNEL_PREFIX) + name}});
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!seen("firstFrame") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    if (!seen("firstFrame")) throw std::runtime_error("the live screen sent no first frame: " + started.dump());
    cut();
    until = std::chrono::steady_clock::now() + 10s;
    while (!error() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    auto message = error();
    if (!message || !(*message)["data"]["deviceProblem"].is_string())
      throw std::runtime_error("the live screen's end did not name the phone's problem: " + (message ? message->dump() : "no error"));
    out.write("stream.message.error." + name, *message);
    Json status = core.must("get_screen_stream_status");
    until = std::chrono::steady_clock::now() + 10s;
    while (status.value("state", "") != "error" && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      status = core.must("get_screen_stream_status");
    }
    out.write("screen.stream_status." + name, status);
    core.must("stop_screen_stream");
    // A start while the phone is still away: refused, with the same words.
    auto refused_channel = core.app->add_channel(name + "_again");
    Json refused = core.must("start_screen_stream", {{"onEvent", std::string(host::CHANNEL_PREFIX) + name + "_again"}});
    if (refused.value("ok", true) || !refused["deviceProblem"].is_string())
      throw std::runtime_error("a start without the phone did not name its problem: " + refused.dump());
    out.write("screen.stream.start." + name, refused);
    mend();
  };
  lose("phone_unplugged", [&] { core.phone->remove_device(SERIAL); }, [&] { core.phone->add_device(Core::game()); });
  lose("adb_gone", [&] { core.phone->call("server_down"); }, [&] { core.phone->call("server_up"); });
}

void settings_records(Core& core, Records& out) {
  out.write("settings", core.must("get_settings"));
  out.write("settings.patched", core.must("patch_settings", {{"settings", {{"dry_run", false}}}}));
  // What setup stores when the user finishes it.
  out.write("settings.setup_done", core.must("patch_settings", {{"settings", {{"onboarding.completed", true},
                                                                              {"onboarding.skipped", false}}}}));
  out.write("settings.refused", core.call("patch_settings", {{"settings", {{"poll_interval", "soon"}}}}));
  out.write("app_info", core.must("get_app_info"));
  // A config.yaml that was there but could not be used, as the start-up records it.
  core.state->config_problem = Json{{"file", "/home/player/.local/share/com.quarnix.app/config.yaml"},
                                    {"error", "yaml-cpp: error at line 3, column 7: end of map not found"}};
  out.write("app_info.config_problem", core.must("get_app_info"));
  core.state->config_problem = nullptr;
  out.write("stats", core.must("get_stats"));
  out.write("claims", core.must("get_claims", {{"limit", 20}}));
  out.write("health_preview", core.must("health_preview"));
  // With an address and a credential for the maker's server, as a player who set both has it.
  core.env.set("MAVRIKON_API_URL", "https://api.mavrikon.example");
  core.env.set("MAVRIKON_API_TOKEN", "records-credential");
  out.write("health_preview.server", core.must("health_preview"));
  // Set, but nothing the sender can use: no credential, plain http to another host, no address.
  core.env.clear("MAVRIKON_API_TOKEN");
  out.write("health_preview.no_credential", core.must("health_preview"));
  core.env.set("MAVRIKON_API_TOKEN", "records-credential");
  core.env.set("MAVRIKON_API_URL", "http://api.mavrikon.example");
  out.write("health_preview.plain_http", core.must("health_preview"));
  core.env.set("MAVRIKON_API_URL", "api.mavrikon.example");
  out.write("health_preview.not_an_address", core.must("health_preview"));
  core.env.clear("MAVRIKON_API_URL");
  core.env.clear("MAVRIKON_API_TOKEN");
}

void update_and_support_records(Core& core, Records& out) {
  std::size_t from = core.app->events().size();
  out.write("updates.status", core.must("get_update_status"));
  // A newer release on the maker's manifest, found by a check and then dismissed.
  Json available = core.must("check_for_updates");
  if (available.value("state", "") != "available") throw std::runtime_error("no update found: " + available.dump());
  out.write("updates.check.available", available);
  out.write("updates.status.available", core.must("get_update_status"));
  out.write("updates.dismiss", core.must("dismiss_update"));
  out.write("support.prepare.invalid", core.call("prepare_support_report", {{"input", Json::object()}}));
  Json input{{"description", "The gem claim missed twice this morning."},
             {"contact", false},
             {"screenshot", false},
             {"health", false},
             {"diagnostics_summary", "Engine stopped"},
             {"activity_log", "12:00 Automation started"},
             {"locale", "en-US"}};
  // Ready where a server address and a credential are set, where the credential is missing
  // (nothing can be sent), and where nothing is set.
  core.env.set("MAVRIKON_API_URL", "https://api.mavrikon.example");
  core.env.set("MAVRIKON_API_TOKEN", "records-credential");
  out.write("support.prepare.ready", core.must("prepare_support_report", {{"input", input}}));
  core.env.clear("MAVRIKON_API_TOKEN");
  out.write("support.prepare.no_credential", core.must("prepare_support_report", {{"input", input}}));
  core.env.clear("MAVRIKON_API_URL");
  Json draft = core.must("prepare_support_report", {{"input", input}});
  out.write("support.prepare.no_server", draft);
  std::string id = draft.value("draft_id", "nothing");
  // No address for the maker's server: the send is refused before anything leaves.
  out.write("support.send.no_server", core.must("send_support_report", {{"draftId", id}}));
  out.write("support.send.missing_draft", core.must("send_support_report", {{"draftId", "nothing"}}));
  out.write("support.save.cancelled", core.must("save_support_report", {{"draftId", id}}));
  core.app->choices.push_back(host::Choice{core.tmp / "report.zip"});
  out.write("support.save.saved", core.must("save_support_report", {{"draftId", id}}));
  // The claims the automations recorded above, as the claim history answers them.
  out.write("claims.recorded", core.must("get_claims", {{"limit", 20}}));
  out.write("stats.recorded", core.must("get_stats"));
  events_of(core, out, from);
}

// Wi-Fi pairing through the pairing tool (the simulator's wrapper around adb): a phone that
// pairs and connects, one that pairs but cannot be reached, a wrong code and a refused address.
void pairing_records(Core& core, Records& out) {
  auto& phone = *core.phone;
  adb::adopt(testing_support::SimPhone::pair_wrapper().string(), "records");
  phone.add_device({{"serial", "192.168.7.2:5555"}, {"connected", false}, {"connectable", false}});
  phone.call("add_pairing", {{"pairing", {{"address", "192.168.7.2:37001"}, {"code", "482913"}, {"device", "192.168.7.2:5555"}}}});
  phone.call("add_pairing", {{"pairing", {{"address", "192.168.7.3:37001"}, {"code", "123456"}}}});
  auto pair = [&](const char* pairing, const char* device, const char* code) {
    return core.call("pair_wireless_device", {{"pairingAddress", pairing}, {"deviceAddress", device}, {"pairingCode", code}});
  };
  out.write("pairing.wrong_code", pair("192.168.7.2:37001", "192.168.7.2:5555", "111111"));
  out.write("pairing.invalid", pair("192.168.7.2", "192.168.7.2:5555", "482913"));
  out.write("pairing.paired", pair("192.168.7.2:37001", "192.168.7.2:5555", "482913"));
  out.write("pairing.unreachable", pair("192.168.7.3:37001", "192.168.7.3:5555", "123456"));
  core.must("patch_settings", {{"settings", {{"adb_device", SERIAL}}}});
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
      device_choice_records(core, out);
      stream_records(core, out);
      stream_lost_records(core, out);
      engine_records(core, out);
      automation_event_records(core, out);
      update_and_support_records(core, out);
      pairing_records(core, out);
    }
    out.prune();
  } catch (const std::exception& e) {
    std::cerr << "frontend_record_fixtures: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
