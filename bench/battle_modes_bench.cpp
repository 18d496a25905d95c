// The battle modes' per-frame work on the engine thread: `on_observed_frame` on a new usable
// frame that leads to no input (Farm Nuke waiting out its Nuke delay, Demon Mode on a battle
// without its control, Nuke Fleet below its target wave), and `get_status`. Target: median
// of each at most 20 µs.
#include <benchmark/benchmark.h>

#include "automations/demon_mode.hpp"
#include "automations/farm_nuke.hpp"
#include "automations/nuke_fleet.hpp"
#include "config.hpp"
#include "temp_dir.hpp"

namespace {

using Json = util::json::Json;

struct Bed {
  std::shared_ptr<automations::ManualClock> clock = std::make_shared<automations::ManualClock>();
  automations::Frame frame;
  game_state::Snapshot snapshot;
  testing_support::TempDir dir;
  std::shared_ptr<db::Database> db = *db::Database::open(dir / "quarnix.db");
  std::shared_ptr<util::Poisonable<wave_tracker::WaveTracker>> tracker =
      std::make_shared<util::Poisonable<wave_tracker::WaveTracker>>();
  automations::farm_nuke::FarmNukeAutomation farm_nuke{clock};
  automations::demon_mode::DemonModeAutomation demon{false, clock};
  std::unique_ptr<automations::nuke_fleet::NukeFleetAutomation> fleet;

  Bed() {
    frame.image = cv::Mat(2400, 1080, CV_8UC3);
    frame.captured_at = clock->now();
    frame.screen_epoch = adb::screen_epoch();
    snapshot.frame = game_state::FrameIdentity{1, 0, 1080, 2400};
    snapshot.captured_at = frame.captured_at;
    snapshot.visibility = game_state::AppVisibility::foreground;
    snapshot.scene = game_state::Scene::battle;
    snapshot.wave = game_state::TimedReading{"wave_ocr", 1200, clock->now()};
    run_controls::Observation o;
    o.battle_visible = true;
    o.nuke = run_controls::NukeState::ready;
    o.nuke_target = screen_controls::Target{cv::Rect(100, 2000, 160, 160), 0.97};
    o.demon = run_controls::DemonState::absent;
    o.menu = screen_controls::Target{cv::Rect(20, 20, 100, 100), 0.97};
    snapshot.run_controls = std::make_shared<run_controls::Observation>(o);
    fleet = std::make_unique<automations::nuke_fleet::NukeFleetAutomation>(
        db, tracker, config::parse_config("nuke_fleet: {tier: '14'}", "/bench/config.yaml"), clock);
    auto guard = tracker->lock();
    guard->observe(true, wave_tracker::ReadResult(wave_tracker::Reading{1200, 14}), clock->now() - std::chrono::milliseconds(5));
    guard->observe(true, wave_tracker::ReadResult(wave_tracker::Reading{1200, 14}), clock->now());
  }
};

Bed& bed() {
  static Bed* b = new Bed();
  return *b;
}

automations::Automation& pick(int which) {
  Bed& b = bed();
  if (which == 0) return b.farm_nuke;
  if (which == 1) return b.demon;
  return *b.fleet;
}

void BM_OnObservedFrame(benchmark::State& state) {
  Bed& b = bed();
  automations::Automation& a = pick(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ++b.snapshot.frame->sequence;
    auto e = a.on_observed_frame(b.frame, b.snapshot, "SIM0001", false);
    benchmark::DoNotOptimize(e);
  }
  state.SetLabel(std::string(a.name()) + " " + util::json::dump(a.get_status()["state"]));
}

void BM_GetStatus(benchmark::State& state) {
  automations::Automation& a = pick(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Json status = a.get_status();
    benchmark::DoNotOptimize(status);
  }
  state.SetLabel(std::string(a.name()));
}

}  // namespace

BENCHMARK(BM_OnObservedFrame)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_GetStatus)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
