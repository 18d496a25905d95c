// Command bodies on large inputs: the backup file export of 100,000 claims (read, pretty text,
// write; target 1 s) with its size, its import (target 2 s), and how long get_game_tool_export
// holds its thread with a 16 MiB tool export (above 50 ms it cannot answer on the event loop);
// and, stage by stage, the bodies of get_claims (50 of 10,000) and get_engine_status with the
// engine stopped, whose window round trips have a 2 ms p95 target: what a pool command costs
// beyond the pool echo is spent here.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "adb.hpp"
#include "app.hpp"
#include "commands.hpp"
#include "commands/registry.hpp"
#include "db.hpp"
#include "engine/engine.hpp"
#include "fake_host.hpp"
#include "game_profile/game_profile.hpp"
#include "simphone.hpp"
#include "temp_dir.hpp"

namespace {

using Json = util::json::Json;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats {
  double median, p95, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)], v.back()};
}

Json claims(int n) {
  Json list = Json::array();
  const char* names[] = {"static_gem", "moving_gem", "claim_daily_gems", "guild_rewards"};
  for (int i = 0; i < n; ++i) {
    int s = i % 86400;
    list.push_back(Json{{"timestamp", fmt::format("2026-0{}-{:02}T{:02}:{:02}:{:02}.{:06}Z", 1 + i % 9, 1 + i % 28,
                                                  s / 3600, s / 60 % 60, s % 60, i % 1000000)},
                        {"automation_name", names[i % 4]},
                        {"gem_type", "gem"},
                        {"template", "gem_static.png"},
                        {"x", 100 + i % 900},
                        {"y", 200 + i % 2000},
                        {"confidence", 0.9 + (i % 100) / 1000.0},
                        {"dry_run", i % 10 == 0},
                        {"gem_amount", 2}});
  }
  return list;
}

void backup_figures(const std::filesystem::path& dir) {
  auto db = db::Database::open(dir / "bench.db");
  if (!db) throw std::runtime_error(db.error());
  auto seeded = (*db)->import_database(Json{{"claims", claims(100'000)}, {"settings", {{"poll_interval", 2}}}});
  if (!seeded) throw std::runtime_error(seeded.error());
  fmt::print("seeded claims: {}\n", (*seeded)["claims_imported"].dump());
  std::fflush(stdout);

  std::vector<double> exports, imports;
  std::uintmax_t size = 0;
  for (int run = 0; run < 5; ++run) {
    auto file = dir / "backup.json";
    auto start = Clock::now();
    auto backup = (*db)->export_database();
    if (!backup) throw std::runtime_error(backup.error());
    std::string text = commands::backup_text(*backup);
    if (auto w = commands::write_backup_file(file, text); !w) throw std::runtime_error(w.error());
    exports.push_back(ms_since(start));
    size = std::filesystem::file_size(file);

    start = Clock::now();
    auto document = commands::read_backup(file);
    if (!document) throw std::runtime_error(document.error());
    auto imported = (*db)->import_database(*document);
    if (!imported) throw std::runtime_error(imported.error());
    imports.push_back(ms_since(start));
  }
  auto e = stats(exports), i = stats(imports);
  fmt::print("export_database_to_file body, 100000 claims: median {:.0f} ms, max {:.0f} ms (target <= 1000 ms); "
             "file {} bytes ({:.1f} MiB)\n",
             e.median, e.max, size, size / 1048576.0);
  fmt::print("import of that file (read, parse, import): median {:.0f} ms, max {:.0f} ms (target <= 2000 ms)\n",
             i.median, i.max);
  std::fflush(stdout);
}

void tool_export_figures(const std::filesystem::path& dir) {
  std::string text = R"({"ExportVersion": 5, "PlayfabID": "BENCH01", "Pad": ")";
  const std::size_t size = game_profile::INPUT_LIMIT;
  text += std::string(size - text.size() - 2, 'p');
  text += "\"}";
  {
    std::ofstream out(dir / "tool_export.json", std::ios::binary);
    out << text;
  }
  // A file this large goes into the scenario; the control socket carries small ones.
  testing_support::SimPhone phone(
      Json{{"devices", {{{"serial", "SIM0001"},
                         {"files", {{adb::GAME_SAVE_PATH, {{"text", "encrypted bytes"}}},
                                    {adb::TOOL_EXPORT_PATH, {{"path", (dir / "tool_export.json").string()}}}}}}}}});
  phone.apply_env();
  ::setenv("ADB_SERVER_SOCKET", fmt::format("tcp:127.0.0.1:{}", phone.port()).c_str(), 1);

  auto state = std::make_shared<app::SharedState>();
  auto db = db::Database::open(dir / "profile.db");
  if (!db) throw std::runtime_error(db.error());
  state->db = *db;
  (void)state->db->set_setting("adb_device", Json("SIM0001"));
  state->profiles = game_profile::ProfileService::start(state->db, dir / "profiles");
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    auto s = state->profiles->snapshot();
    if (!s.refreshing && s.status != "refreshing") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto snap = state->profiles->snapshot();
  if (snap.status != "ready") throw std::runtime_error("the profile did not load: " + snap.to_json().dump());

  const commands::Descriptor* row = nullptr;
  for (const auto& d : commands::descriptors())
    if (d.name == "get_game_tool_export") row = &d;
  auto app = std::make_shared<testing_support::FakeAppHandle>();
  commands::StateSource source = [state] { return std::shared_ptr<const app::SharedState>(state); };
  std::vector<double> stalls;
  std::size_t answer = 0;
  for (int run = 0; run < 20; ++run) {
    auto start = Clock::now();
    auto a = commands::invoke(*row, source, app, Json::object());
    stalls.push_back(ms_since(start));
    if (!a) throw std::runtime_error(a.error());
    answer = a->text.size();
  }
  state->profiles->shutdown();
  auto s = stats(stalls);
  fmt::print("get_game_tool_export body with a {} byte export: median {:.1f} ms, p95 {:.1f} ms, max {:.1f} ms "
             "on its thread (answer {} bytes; above 50 ms it runs on the pool)\n",
             text.size(), s.median, s.p95, s.max, answer);
}

const commands::Descriptor& command(std::string_view name) {
  for (const auto& d : commands::descriptors())
    if (d.name == name) return d;
  throw std::runtime_error(fmt::format("no command {}", name));
}

template <typename F>
Stats timed(int runs, F&& body) {
  std::vector<double> times;
  for (int i = 0; i < 50; ++i) body();
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    body();
    times.push_back(ms_since(start));
  }
  return stats(std::move(times));
}

void print_stage(std::string_view label, const Stats& s) {
  fmt::print("  {}: median {:.3f} ms, p95 {:.3f} ms, max {:.3f} ms\n", label, s.median, s.p95, s.max);
}

void status_command_figures(const std::filesystem::path& dir) {
  auto state = std::make_shared<app::SharedState>();
  auto db = db::Database::open(dir / "commands.db");
  if (!db) throw std::runtime_error(db.error());
  state->db = *db;
  if (auto seeded = state->db->import_database(Json{{"claims", claims(10'000)}, {"settings", Json::object()}});
      !seeded)
    throw std::runtime_error(seeded.error());
  auto app = std::make_shared<testing_support::FakeAppHandle>();
  state->engine = std::make_shared<util::Poisonable<engine::AutomationEngine>>(app, state->db, YAML::Node(),
                                                                                [](engine::WorkerContext&) {});
  commands::StateSource source = [state] { return std::shared_ptr<const app::SharedState>(state); };
  const int runs = 2000;

  fmt::print("get_claims limit 50 of 10,000, on the calling thread ({} calls):\n", runs);
  const auto& claims_row = command("get_claims");
  const Json page{{"limit", 50}};
  print_stage("whole body with its answer text", timed(runs, [&] { (void)commands::invoke(claims_row, source, app, page); }));
  print_stage("store query (prepare, step, read rows)", timed(runs, [&] { (void)state->db->get_claims(50, 0); }));
  auto rows = state->db->get_claims(50, 0);
  if (!rows) throw std::runtime_error(rows.error());
  print_stage("rows to JSON", timed(runs, [&] {
                Json out = Json::array();
                for (const auto& claim : *rows) out.push_back(claim.to_json());
              }));
  Json built = Json::array();
  for (const auto& claim : *rows) built.push_back(claim.to_json());
  print_stage("JSON to text", timed(runs, [&] { (void)util::json::dump(built); }));

  fmt::print("get_engine_status, engine stopped ({} calls):\n", runs);
  const auto& status_row = command("get_engine_status");
  print_stage("whole body with its answer text",
              timed(runs, [&] { (void)commands::invoke(status_row, source, app, Json::object()); }));
  print_stage("status record", timed(runs, [&] { (void)state->engine->lock()->get_engine_status(); }));
  print_stage("every automation's record (list_automations)",
              timed(runs, [&] { (void)state->engine->lock()->list_automations(); }));
  std::fflush(stdout);
}

}  // namespace

int main() {
  testing_support::TempDir dir;
  backup_figures(dir.path());
  tool_export_figures(dir.path());
  status_command_figures(dir.path());
  return 0;
}
