// Command bodies on large inputs: the backup file export of 100,000 claims (read, pretty text,
// write; target 1 s) with its size, its import (target 2 s), and how long get_game_tool_export
// holds its thread with a 16 MiB tool export (above 50 ms it cannot answer on the event loop).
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

}  // namespace

int main() {
  testing_support::TempDir dir;
  backup_figures(dir.path());
  tool_export_figures(dir.path());
  return 0;
}
