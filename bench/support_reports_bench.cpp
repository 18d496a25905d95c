// Cost of preparing a support report with a screenshot through the simulated phone (real adb
// client, real store, real engine), and of redacting one very long word.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "db.hpp"
#include "engine/engine.hpp"
#include "fake_host.hpp"
#include "health/upload.hpp"
#include "simphone.hpp"
#include "support_reports/support_reports.hpp"
#include "temp_dir.hpp"

namespace {

namespace sr = support_reports;

// Measures sr::prepare end to end and the text redactor on its own. The first call to world()
// builds one World, which holds the phone, database, log folder, engine and report state that the
// prepare benchmark passes on. The redaction benchmark uses none of it. main calls world() last to
// drop the phone, so a run filtered to redaction alone still builds a World there.
struct World {
  testing_support::TempDir tmp;
  std::unique_ptr<testing_support::SimPhone> phone;
  std::shared_ptr<testing_support::FakeAppHandle> app = std::make_shared<testing_support::FakeAppHandle>();
  std::shared_ptr<db::Database> db;
  std::shared_ptr<sr::EngineService> engine;
  std::shared_ptr<sr::ReportState> state;

  World() {
    // Inherited settings go before apply_env, so the caller's shell cannot steer the run and what
    // the phone sets stays in place.
    for (const auto& name : testing_support::SimPhone::cleared_env()) ::unsetenv(name.c_str());
    for (const char* name : {"MAVRIKON_API_URL", "MAVRIKON_API_TOKEN", "USER", "USERNAME"}) ::unsetenv(name);
    phone = std::make_unique<testing_support::SimPhone>();
    phone->apply_env();
    db = *db::Database::open(tmp / "data" / "quarnix.db");
    (void)db->set_setting("adb_device", "SIM0001");
    app->logs = tmp / "logs";
    std::filesystem::create_directories(app->logs);
    // A 2 MiB application log of ordinary lines, with a few paths and secrets to mask.
    std::ofstream log(app->logs / "Mavrikon.log", std::ios::binary);
    std::string line = "2026-12-16T01:00:00.000Z INFO app_lib::engine [vision] tick 12 at /home/pat/x token=abc\n";
    // Only whole lines are written, so the log ends at 2,097,152 bytes or less than one line
    // beyond.
    for (std::size_t n = 0; n < (2u << 20); n += line.size()) log << line;
    log.close();
    engine = std::make_shared<sr::EngineService>(app, db, YAML::Node(),
                                                 [](engine::WorkerContext&) {});
    health::upload::Config c;
    c.data_dir = tmp / "data";
    state = std::make_shared<sr::ReportState>(c);
  }
};

World& world() {
  // Never deleted, so no destructor runs at exit and main has to release the phone itself.
  static auto* w = new World();
  return *w;
}

// Returns exactly the requested size: whole 49-byte lines, then 'x' as padding. For 262,144 bytes
// that is 5,349 lines (262,101 bytes) and 43 padding characters.
std::string activity(std::size_t bytes) {
  std::string line = "12:00:01 Claimed 3 gems (static_gem) at 540,1200\n";
  std::string out;
  while (out.size() + line.size() <= bytes) out += line;
  out.resize(bytes, 'x');
  return out;
}

void BM_PrepareWithScreenshot(benchmark::State& state) {
  auto& w = world();
  sr::ReportInput in;
  in.description = "The claim button was missed twice";
  in.screenshot = true;
  in.diagnostics_summary = "diagnostics";
  in.activity_log = activity(static_cast<std::size_t>(state.range(0)));
  in.locale = "en-US";
  for (auto _ : state) {
    auto answer = sr::prepare(w.app, *w.db, w.engine.get(), *w.state, in);
    // SkipWithError does not leave the loop by itself, hence the break.
    if (!answer["ok"].get<bool>()) {
      state.SkipWithError(answer.dump().c_str());
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_PrepareWithScreenshot)
    ->Arg(256 << 10)
    ->Arg(8 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

void BM_RedactOneLongWord(benchmark::State& state) {
  std::string word(static_cast<std::size_t>(state.range(0)), 'w');
  sr::Redactor r;
  for (auto _ : state) benchmark::DoNotOptimize(r.text(word));
}
BENCHMARK(BM_RedactOneLongWord)->Arg(8 << 20)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The simulated phone would otherwise outlive the program, holding its output open.
  world().phone.reset();
  return 0;
}
