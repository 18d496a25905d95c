// Game profile hot paths on 5 MB inputs: decoding and selecting a save (target: under 50 ms),
// building a profile from the save and from a tool export, and rebuilding the cached profile.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bytes.hpp"
#include "game_profile/export.hpp"
#include "game_profile/game_profile.hpp"
#include "game_profile/model.hpp"
#include "game_profile/nrbf.hpp"
#include "temp_dir.hpp"
#include "test_paths.h"

namespace {

namespace gp = game_profile;

struct Inputs {
  testing_support::TempDir tmp;
  std::string save;
  std::string tool_export;

  Inputs() {
    auto file = tmp / "bench.dat";
    int rc = testing_support::run_child({MAVRIKON_PYTHON, std::string(MAVRIKON_TESTS_DIR) + "/game_profile/nrbf_writer.py",
                                         "--bench", file.string()});
    if (rc != 0) throw std::runtime_error("the save writer failed");
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    save = s.str();
    // A tool export of about 5 MB shaped like the save above: long texts, large number
    // arrays and a thousand lab records.
    std::string text = R"({"ExportVersion": 3, "ExportedAt": "2026-01-01T00:00:00Z", "PlayfabID": "BENCH01", "DataVersion": 28, "ResearchLevel": [)";
    for (int i = 0; i < 260; ++i) text += (i ? "," : "") + std::to_string(i % 100);
    text += R"(], "ResearchPercentComplete": [)";
    for (int i = 0; i < 60000; ++i) text += (i ? "," : "") + std::to_string(i / 60000.0);
    text += R"(], "SlotLevels": [)";
    for (int i = 0; i < 50000; ++i) text += (i ? "," : "") + std::to_string(i);
    text += R"(], "ModuleEquipped": [)";
    for (int i = 0; i < 40; ++i) text += fmt::format("{}\"{}\"", i ? "," : "", std::string(100000, 'm'));
    text += R"(], "CompletedLabs": [)";
    for (int i = 0; i < 1000; ++i)
      text += fmt::format(R"({}{{"labNumber": {}, "level": {}, "dateCompleted": "2025-01-01T00:00:00Z"}})", i ? "," : "",
                          i % 260, i);
    text += "]}";
    tool_export = std::move(text);
  }
};

Inputs& inputs() {
  static Inputs* i = new Inputs;
  return *i;
}

void BM_DecodeAndSelect(benchmark::State& state) {
  const auto& save = inputs().save;
  std::size_t stream = 0;
  for (auto _ : state) {
    auto d = gp::nrbf::decode(save);
    if (!d) {
      state.SkipWithError(d.error().c_str());
      break;
    }
    auto root = d->select(gp::export_::root_field_names());
    benchmark::DoNotOptimize(root);
    stream = d->decoded_bytes();
  }
  state.counters["stream_bytes"] = static_cast<double>(stream);
}
BENCHMARK(BM_DecodeAndSelect)->Unit(benchmark::kMillisecond);

void BM_ParseSave(benchmark::State& state) {
  const auto& save = inputs().save;
  for (auto _ : state) {
    auto p = gp::model::GameProfile::parse(save, "SIM0001", "2026-01-01T00:00:00+00:00");
    if (!p) {
      state.SkipWithError(p.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ParseSave)->Unit(benchmark::kMillisecond);

void BM_FromToolExport(benchmark::State& state) {
  const auto& text = inputs().tool_export;
  for (auto _ : state) {
    auto p = gp::model::GameProfile::from_tool_export(text, "SIM0001", "2026-01-01T00:00:00+00:00");
    if (!p) {
      state.SkipWithError(p.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(p);
  }
  state.counters["export_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_FromToolExport)->Unit(benchmark::kMillisecond);

void BM_LoadCache(benchmark::State& state) {
  testing_support::TempDir dir;
  const auto& save = inputs().save;
  auto p = gp::model::GameProfile::parse(save, "SIM0001", "2026-01-01T00:00:00+00:00");
  if (!p || !gp::save_cache(dir.path(), *p, save, std::nullopt)) {
    state.SkipWithError("could not fill the cache");
    return;
  }
  for (auto _ : state) {
    auto loaded = gp::load_cache(dir.path(), "SIM0001");
    if (loaded.kind != gp::CacheLoad::Kind::Loaded) {
      state.SkipWithError("the cache did not load");
      break;
    }
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadCache)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
