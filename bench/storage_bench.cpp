// Storage hot paths: the per-tick settings read, recording a claim with its duplicate
// check, and the dashboard statistics over a large claim history.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>

#include "db.hpp"
#include "temp_dir.hpp"
#include "util/time.hpp"

namespace {

constexpr int HISTORY = 100000;

// A database with `claims` claims spread over the last 100 days (about 1% in the last 24
// hours) and a realistic settings table.
struct Fixture {
  testing_support::TempDir tmp;
  std::shared_ptr<db::Database> db;

  explicit Fixture(int claims) {
    db = *db::Database::open(tmp / "quarnix.db");
    sqlite3* raw = nullptr;
    sqlite3_open((tmp / "quarnix.db").c_str(), &raw);
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(claims - 1) +
        ") INSERT INTO claims (timestamp, automation_name, gem_type, template, x, y, confidence, dry_run, gem_amount) "
        "SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || (i * 86.4) || ' seconds'), "
        "CASE i % 5 WHEN 0 THEN 'static_gem' WHEN 1 THEN 'moving_gem' WHEN 2 THEN 'claim_daily_gems' "
        "WHEN 3 THEN 'claim_guild_rewards' ELSE 'nuke_fleet' END, 'gem', 'Claim Gems Home', 540, 1200, 0.9, "
        "i % 7 = 0, 2 FROM n";
    sqlite3_exec(raw, fill.c_str(), nullptr, nullptr, nullptr);
    for (int i = 0; i < 200; ++i) {
      std::string sql = "INSERT INTO settings VALUES ('automation.a" + std::to_string(i) + ".settings', '{\"k\":1}')";
      sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(raw, "INSERT INTO settings VALUES ('poll_interval', '1.0')", nullptr, nullptr, nullptr);
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_exec(raw, "ANALYZE", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
};

Fixture& large() {
  static Fixture f(HISTORY);
  return f;
}

void BM_GetSetting(benchmark::State& state) {
  auto& f = large();
  for (auto _ : state) {
    auto v = f.db->get_setting("poll_interval");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_GetSetting);

// A moving-gem claim runs the duplicate rule (and here replaces its predecessor).
void BM_RecordMovingGemClaim(benchmark::State& state) {
  auto& f = large();
  const db::Json event = {{"event", "claim"}, {"automation", "moving_gem"}, {"gem_type", "gem"}, {"x", 10}, {"y", 20}};
  for (auto _ : state) {
    auto c = f.db->record_claim(event);
    if (!c) state.SkipWithError(c.error().c_str());
  }
}
BENCHMARK(BM_RecordMovingGemClaim)->Unit(benchmark::kMicrosecond);

void BM_RecordStaticGemClaim(benchmark::State& state) {
  auto& f = large();
  const db::Json event = {{"event", "claim"}, {"automation", "static_gem"}, {"gem_type", "gem"}};
  for (auto _ : state) {
    auto c = f.db->record_claim(event);
    if (!c) state.SkipWithError(c.error().c_str());
  }
}
BENCHMARK(BM_RecordStaticGemClaim)->Unit(benchmark::kMicrosecond);

void BM_GetStats100k(benchmark::State& state) {
  auto& f = large();
  for (auto _ : state) {
    auto s = f.db->get_stats();
    if (!s) state.SkipWithError(s.error().c_str());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_GetStats100k)->Unit(benchmark::kMillisecond);

// Yesterday holds about 1,000 of the claims, as a finished day of a busy history would.
void BM_EarnedOn100k(benchmark::State& state) {
  auto& f = large();
  const std::string day = util::time::utc_date(util::time::Clock::now() - std::chrono::hours(24));
  for (auto _ : state) {
    auto s = f.db->earned_on(day);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_EarnedOn100k)->Unit(benchmark::kMicrosecond);

// Opening an up-to-date database of 100,000 claims (integrity check and migration query).
void BM_Open100k(benchmark::State& state) {
  auto& f = large();
  for (auto _ : state) {
    auto db = db::Database::open(f.db->path());
    if (!db) state.SkipWithError(db.error().c_str());
  }
}
BENCHMARK(BM_Open100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
