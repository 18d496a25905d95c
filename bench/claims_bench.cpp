// The claim automations' per-frame work on the engine thread: `on_observed_frame` on a new
// usable frame that leads to no input and no write (the game screen without a badge), and
// `get_status`, per member. Target: median of each at most 20 µs. Also the record write that
// precedes every reward tap (a real SQLite file in a temporary folder): its median is reported.
#include <benchmark/benchmark.h>

#include "automations/claim_daily_gems.hpp"
#include "automations/claim_daily_missions.hpp"
#include "automations/claim_event_medals.hpp"
#include "automations/claim_guild_rewards.hpp"
#include "db.hpp"
#include "temp_dir.hpp"

namespace {

using Json = util::json::Json;

struct Bed {
  std::shared_ptr<automations::ManualClock> clock = std::make_shared<automations::ManualClock>();
  testing_support::TempDir dir;
  std::shared_ptr<db::Database> db = *db::Database::open(dir / "mavrikon.db");
  automations::Frame frame;
  game_state::Snapshot snapshot = game_state::Snapshot::empty("bench");
  automations::claim_daily_gems::ClaimDailyGems daily{db, clock};
  automations::claim_daily_missions::ClaimDailyMissions missions{db, clock};
  automations::claim_event_medals::ClaimEventMedals events{db, clock};
  automations::claim_guild_rewards::ClaimGuildRewards guild{db, clock};

  Bed() {
    frame.image = cv::Mat(2400, 1080, CV_8UC3);
    frame.captured_at = clock->now();
    frame.screen_epoch = adb::screen_epoch();
    snapshot.frame = game_state::FrameIdentity{1, 0, 1080, 2400};
    snapshot.captured_at = frame.captured_at;
    snapshot.visibility = game_state::AppVisibility::foreground;
    snapshot.scene = game_state::Scene::home;
    missions::Observation menu;
    menu.menu = screen_controls::Target{cv::Rect(20, 20, 100, 60), 0.95};
    snapshot.missions = std::make_shared<missions::Observation>(menu);
    daily_gems::Observation store;
    store.cart = screen_controls::Target{cv::Rect(900, 100, 100, 60), 0.95};
    snapshot.daily_gems = std::make_shared<daily_gems::Observation>(store);
    snapshot.guild_rewards = std::make_shared<guild_rewards::Observation>();
    for (automations::Automation* a : all()) {
      a->set_enabled(true);
      ++snapshot.frame->sequence;
      (void)a->on_observed_frame(frame, snapshot, "SIM0001", false);  // loads the (empty) record
    }
  }
  std::vector<automations::Automation*> all() { return {&daily, &missions, &events, &guild}; }
};

Bed& bed() {
  static Bed* b = new Bed();
  return *b;
}

void BM_OnObservedFrame(benchmark::State& state) {
  Bed& b = bed();
  automations::Automation& a = *b.all()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    ++b.snapshot.frame->sequence;
    auto e = a.on_observed_frame(b.frame, b.snapshot, "SIM0001", false);
    benchmark::DoNotOptimize(e);
  }
  state.SetLabel(std::string(a.name()) + " " + util::json::dump(a.get_status()["state"]));
}

void BM_GetStatus(benchmark::State& state) {
  automations::Automation& a = *bed().all()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    Json status = a.get_status();
    benchmark::DoNotOptimize(status);
  }
  state.SetLabel(std::string(a.name()));
}

// The stored intent of a reward tap, written before the tap.
void BM_RecordWriteBeforeRewardTap(benchmark::State& state) {
  Bed& b = bed();
  std::int64_t n = 0;
  const bool guild = state.range(0) == 0;
  for (auto _ : state) {
    ++n;
    const Json record =
        guild ? automations::claim_guild_rewards::to_json(automations::claim_guild_rewards::Progress{
                    automations::claim_guild_rewards::Pending{250, 1'773'144'000 + n, false, 1'773'230'400 + n, false}})
              : automations::claim_daily_gems::to_json(automations::claim_daily_gems::Progress{
                    automations::claim_daily_gems::Checkpoint::free_tapped, 20, 1'773'144'000 + n, std::nullopt});
    auto written = automations::claim_family::write_record(
        *b.db, guild ? "claim_guild_rewards" : "claim_daily_gems",
        guild ? "automation.claim_guild_rewards.progress.SIM0001" : "automation.claim_daily_gems.progress.SIM0001", record);
    if (!written) state.SkipWithError(written.error().c_str());
  }
  state.SetLabel(guild ? "guild chest intent" : "daily free_tapped checkpoint");
}

}  // namespace

BENCHMARK(BM_OnObservedFrame)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_GetStatus)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RecordWriteBeforeRewardTap)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
