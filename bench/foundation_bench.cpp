// Costs of the small services everything else uses: running a child, the file log, resource
// look-ups and the system facts.
#include <benchmark/benchmark.h>

#include <chrono>

#include "config.hpp"
#include "logging.hpp"
#include "process.hpp"
#include "resources.hpp"
#include "system_info.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// Start, collect and reap a child that does nothing: the fixed cost of every adb call.
void BM_ChildTrue(benchmark::State& state) {
  process::Command cmd{"/bin/true", {}, {}, {}, {}};
  for (auto _ : state) {
    auto out = process::output_with_timeout(cmd, std::nullopt, 5s);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ChildTrue)->Unit(benchmark::kMillisecond);

// Input in, output back: one megabyte each way through cat.
void BM_ChildCat1MiB(benchmark::State& state) {
  process::Command cmd{"cat", {}, {}, {}, {}};
  std::string input(1 << 20, 'x');
  for (auto _ : state) {
    auto out = process::output_with_timeout(cmd, input, 5s);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_ChildCat1MiB)->Unit(benchmark::kMillisecond);

// 64 MiB of output, the cap of one stream.
void BM_Child64MiB(benchmark::State& state) {
  process::Command cmd{"head", {"-c", std::to_string(process::OUTPUT_CAP), "/dev/zero"}, {}, {}, {}};
  for (auto _ : state) {
    auto out = process::output_with_timeout(cmd, std::nullopt, 30s);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(process::OUTPUT_CAP));
}
BENCHMARK(BM_Child64MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

// One record through the file back end (format, escape, one write).
void BM_LogRecord(benchmark::State& state) {
  testing_support::TempDir dir;
  auto sink = logging::open_file_sink(dir.path());
  logging::Record r{logging::Level::Info, "app_lib::engine::runtime",
                    "Tick finished in 12 ms with 3 automations dispatched", std::chrono::system_clock::now()};
  for (auto _ : state) (*sink)->write(r);
}
BENCHMARK(BM_LogRecord);

// A template path resolved through the development roots (no template folder recorded).
void BM_ResolveTemplate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(resources::resolve_path("templates/gem/static.png"));
}
BENCHMARK(BM_ResolveTemplate)->Unit(benchmark::kMicrosecond);

void BM_ParseConfig(benchmark::State& state) {
  std::string text = "log_level: debug\nadb_device: emulator-5554\npoll_interval: 0.5\nclick_jitter_px: 4\n"
                     "updates:\n  manifest_url: https://updates.mavrikon.example/manifest.json\n";
  for (auto _ : state) benchmark::DoNotOptimize(config::parse_config(text, "bench"));
}
BENCHMARK(BM_ParseConfig)->Unit(benchmark::kMicrosecond);

void BM_SystemCollect(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(system_info::collect());
}
BENCHMARK(BM_SystemCollect)->Unit(benchmark::kMicrosecond);

void BM_OwnProcess(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(system_info::own_process());
}
BENCHMARK(BM_OwnProcess)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
