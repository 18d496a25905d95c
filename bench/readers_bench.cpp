// The screen readers on composed 1080 x 2400 frames, OpenCV limited to 2 threads: navigation,
// the Missions page, the run controls (abilities on), the store page, each with and without
// model detections and with the OCR cache warm; the first frame (full template searches);
// one wave read (helper child, no cache).
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "daily_gems.hpp"
#include "missions.hpp"
#include "run_controls.hpp"
#include "screens.hpp"
#include "wave_tracker.hpp"

namespace {

using namespace testing_support;

struct Frames {
  Screen battle, page, store, wave;
  vision::Detections battle_model, page_model, store_model;
};

const Frames& frames() {
  static const Frames* f = [] {
    auto* out = new Frames();
    auto screens = compose({
        {1080, 2400,
         {control("missions_menu_closed.png", 0.9, 0.04), control("nuke.png", 0.15, 0.85),
          control("demon_ready.png", 0.4, 0.85)}},
        {1080, 2400,
         {control("missions_heading.png", 0.5, 0.07), control("missions_weekly_heading.png", 0.5, 0.19),
          control("missions_completed.png", 0.62, 0.10), text("12/35", 0.735, 0.10, 39, "lm"),
          control("missions_weekly_claimed.png", 0.14, 0.259), text("5", 0.14, 0.321, 34),
          control("missions_weekly_locked.png", 0.26, 0.259), text("10", 0.26, 0.321, 34),
          control("missions_daily_claim.png", 0.78, 0.5), control("missions_return.png", 0.5, 0.93)}},
        {1080, 2400,
         {control("store_heading.png", 0.5, 0.05), control("store_return.png", 0.5, 0.94),
          control("weekly_website_label.png", 0.5, 0.3), text("6d23h", 0.5, 0.34375, 40),
          control("daily_gem_icon.png", 0.3, 0.55), control("daily_free_label.png", 0.245, 0.584),
          control("daily_free_offer.png", 0.3333, 0.65), text("60", 0.375, 0.584, 40)}},
        {1080, 2400, {text("Wave 1,234", 0.52, 0.5, 44, "lm"), text("Tier 7", 0.82, 0.5, 44, "lm")}},
    });
    out->battle = screens[0];
    out->page = screens[1];
    out->store = screens[2];
    out->wave = screens[3];
    out->battle_model = detections({{"menu_button", out->battle.box("missions_menu_closed.png")},
                                    {"nuke_button", out->battle.box("nuke.png")},
                                    {"demon_button", out->battle.box("demon_ready.png")}});
    out->page_model = detections({{"return_to_game", out->page.box("missions_return.png")},
                                  {"claim_button", out->page.box("missions_daily_claim.png")}});
    out->store_model = detections({{"return_to_game", out->store.box("store_return.png")}});
    cv::setNumThreads(2);
    return out;
  }();
  return *f;
}

const vision::Detections* model(benchmark::State& state, const vision::Detections& d) {
  state.SetLabel(state.range(0) ? "with detections" : "templates only");
  return state.range(0) ? &d : nullptr;
}

void BM_Navigation(benchmark::State& state) {
  const Frames& f = frames();
  const auto* d = model(state, f.battle_model);
  for (auto _ : state) benchmark::DoNotOptimize(missions::navigation_found(f.battle.color, f.battle.gray, d));
}

void BM_MissionsPage(benchmark::State& state) {
  const Frames& f = frames();
  const auto* d = model(state, f.page_model);
  for (auto _ : state) benchmark::DoNotOptimize(missions::observe_found(f.page.color, f.page.gray, d));
}

void BM_RunControls(benchmark::State& state) {
  const Frames& f = frames();
  const auto* d = model(state, f.battle_model);
  auto m = missions::navigation_found(f.battle.color, f.battle.gray, d);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        run_controls::observe_found(f.battle.color, f.battle.gray, true, m ? &*m : nullptr, true, d));
}

// What every battle frame costs: the navigation reading, then the run controls.
void BM_NavigationAndRunControls(benchmark::State& state) {
  const Frames& f = frames();
  const auto* d = model(state, f.battle_model);
  for (auto _ : state) {
    auto m = missions::navigation_found(f.battle.color, f.battle.gray, d);
    benchmark::DoNotOptimize(
        run_controls::observe_found(f.battle.color, f.battle.gray, true, m ? &*m : nullptr, true, d));
  }
}

void BM_StorePage(benchmark::State& state) {
  const Frames& f = frames();
  const auto* d = model(state, f.store_model);
  for (auto _ : state) benchmark::DoNotOptimize(daily_gems::observe_found(f.store.color, f.store.gray, d));
}

// A new frame size: every template searched over all its scales.
void BM_FirstBattleFrame(benchmark::State& state) {
  const Frames& f = frames();
  const auto* d = model(state, f.battle_model);
  for (auto _ : state) {
    state.PauseTiming();
    reset_readers();
    screen_controls::testing::reset_shared();
    state.ResumeTiming();
    auto m = missions::navigation_found(f.battle.color, f.battle.gray, d);
    benchmark::DoNotOptimize(
        run_controls::observe_found(f.battle.color, f.battle.gray, true, m ? &*m : nullptr, true, d));
  }
}

void BM_WaveRead(benchmark::State& state) {
  const Frames& f = frames();
  for (auto _ : state) {
    auto r = wave_tracker::WaveTracker::read(f.wave.color, 0.5, 0.5);
    if (!r || r->wave != 1234) {
      state.SkipWithError("the wave was not read");
      break;
    }
  }
}

// One template search of a battle frame in the region the readers search it, its scale learned:
// the pieces the navigation and run-controls readings are made of.
struct Search {
  const char* name;
  int reference_width, reference_height;
  cv::Rect (*region)(int w, int h);
};
const Search SEARCHES[] = {
    {"settings_heading.png", 1080, 2400, [](int w, int h) { return cv::Rect(w / 4, 0, w / 2, h / 2); }},
    {"disclaimer_heading.png", 720, 1280, [](int w, int h) { return cv::Rect(w / 4, 0, w / 2, h / 2); }},
    {"missions_menu_close.png", 720, 1280, [](int w, int h) { return cv::Rect(w / 2, 0, w - w / 2, h / 3); }},
    {"missions_menu_closed.png", 720, 1280, [](int w, int h) { return cv::Rect(w / 2, 0, w - w / 2, h / 3); }},
    {"nuke.png", 1080, 2400, [](int w, int h) { return cv::Rect(0, h / 5, w, h - h / 5); }},
    {"demon_ready_native.png", 1080, 2400, [](int w, int h) { return cv::Rect(0, h / 5, w, h - h / 5); }},
    {"demon_glyph_native.png", 1080, 2400, [](int w, int h) { return cv::Rect(0, h / 5, w, h - h / 5); }},
};

void BM_Search(benchmark::State& state) {
  const Frames& f = frames();
  const Search& s = SEARCHES[state.range(0)];
  state.SetLabel(s.name);
  auto asset = screen_controls::Asset::load(s.name, s.reference_width, s.reference_height);
  if (!asset) {
    state.SkipWithError("template missing");
    return;
  }
  const cv::Rect area = s.region(f.battle.gray.cols, f.battle.gray.rows);
  (void)asset->match_in(f.battle.gray, area, 0.8);
  for (auto _ : state) benchmark::DoNotOptimize(asset->match_in(f.battle.gray, area, 0.8));
}
BENCHMARK(BM_Search)->DenseRange(0, static_cast<int>(std::size(SEARCHES)) - 1)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

#define READER_BENCH(fn) BENCHMARK(fn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)
READER_BENCH(BM_Navigation);
READER_BENCH(BM_MissionsPage);
READER_BENCH(BM_RunControls);
READER_BENCH(BM_NavigationAndRunControls);
READER_BENCH(BM_StorePage);
BENCHMARK(BM_FirstBattleFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_WaveRead)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
