// The screen readers on composed 1080 x 2400 frames, OpenCV limited to 2 threads: navigation,
// the Missions page, the run controls (abilities on), the store page, each with and without
// model detections and with the OCR cache warm; the first frame (full template searches);
// one wave read (helper child, no cache; line by line and whole strip in turns); the events and guild pages; one claim-page frame as
// the scene pass may read it (navigation, the Missions page, events, guild, store) and one
// game-controls call through the simulated phone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include <opencv2/core.hpp>

#include "util/png.hpp"
#include <opencv2/imgproc.hpp>

#include "daily_gems.hpp"
#include "event_rewards.hpp"
#include "game_controls.hpp"
#include "guild_rewards.hpp"
#include "missions.hpp"
#include "run_controls.hpp"
#include "screens.hpp"
#include "simphone.hpp"
#include "ocr_helper.hpp"
#include "wave_tracker.hpp"

namespace {

using namespace testing_support;

// The event missions page: three cards, one with a claim.
nlohmann::json event_items() {
  nlohmann::json items{control("event_heading.png", 0.5, 0.06), control("event_medal_icon.png", 0.70, 0.06),
                       text("1,250", 0.75, 0.06, 40, "lm"), control("event_missions_tab.png", 0.3, 0.14),
                       {{"rect", {0.17, 0.158, 0.27, 0.02}}, {"fill", {60, 120, 230}}},
                       control("missions_return.png", 0.5, 0.93)};
  const char* titles[] = {"Kill 50 Bosses", "Reach wave 100", "Spend gems"};
  for (int i = 0; i < 3; ++i) {
    const double top = 0.21 + 0.18 * i;
    items.push_back({{"rect", {0.05, top, 0.9, 0.15}}, {"fill", {225, 225, 225}}});
    items.push_back({{"text", titles[i]}, {"at", {0.12, top + 0.047}}, {"px", 40}, {"anchor", "lm"}, {"fill", {30, 30, 30}}});
    items.push_back({{"text", "2/3"}, {"at", {0.863, top + 0.023}}, {"px", 40}, {"anchor", "mm"}, {"fill", {30, 30, 30}}});
  }
  items.push_back(control("event_claim_word.png", 0.3, 0.3225));
  items.push_back({{"text", "120"}, {"at", {0.3875, 0.3225}}, {"px", 40}, {"anchor", "lm"}, {"fill", {30, 30, 30}}});
  items.push_back(control("event_claim_medal.png", 0.515, 0.3225));
  return items;
}

// The guild members page: contribution, reset, four chests.
nlohmann::json guild_items() {
  nlohmann::json items{control("guild_heading.png", 0.5, 0.05), control("guild_members_tab.png", 0.28, 0.14),
                       control("guild_chat_tab.png", 0.72, 0.14), control("missions_return.png", 0.5, 0.93),
                       control("guild_members_heading.png", 0.5, 0.55),
                       text("Reset in 2d5h", 0.04, 0.5025, 30, "lm"), text("Total 9000", 0.36, 0.5025, 30, "lm"),
                       text("Contribution: 480", 0.58, 0.5025, 30, "lm")};
  const double xs[] = {0.15, 0.38, 0.61, 0.84};
  const char* labels[] = {"100", "250", "500", "750"};
  for (int i = 0; i < 4; ++i) {
    const bool claimed = i < 2;
    items.push_back(control(claimed ? "guild_chest_check.png" : "guild_chest_available.png", xs[i], claimed ? 0.40 : 0.41));
    items.push_back(text(labels[i], xs[i] - (claimed ? 40.0 : 30.0) / 720.0, 0.4325, 30, "mt"));
  }
  return items;
}

struct Frames {
  Screen battle, page, store, wave, events, guild, wave_stacked, wave_textured, no_text;
  vision::Detections battle_model, page_model, store_model, events_model, guild_model;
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
        {1080, 2400, event_items()},
        {1080, 2400, guild_items()},
        {1080, 2400, {text("Wave 1,234", 0.50, 0.08, 36, "lm"), text("Tier 7", 0.50, 0.115, 36, "lm")}},
        {1080, 2400, {text("Wave 1,234", 0.52, 0.5, 44, "lm"), text("Tier 7", 0.82, 0.5, 44, "lm")}},
        {1080, 2400, nlohmann::json::array()},
    });
    out->battle = screens[0];
    out->page = screens[1];
    out->store = screens[2];
    out->wave = screens[3];
    out->events = screens[4];
    out->guild = screens[5];
    out->wave_stacked = screens[6];
    // A fine dark grain under the text, and the same ground with no text at all.
    cv::Mat grain;
    cv::cvtColor(texture(1080, 2400, 11), grain, cv::COLOR_GRAY2BGR);
    for (int i : {7, 8}) cv::scaleAdd(grain, 0.3, screens[i].color, screens[i].color);
    out->wave_textured = screens[7];
    out->no_text = screens[8];
    out->events_model = detections({{"event_missions_tab", out->events.box("event_missions_tab.png")},
                                    {"return_to_game", out->events.box("missions_return.png")}});
    out->guild_model = detections({{"guild_members_tab", out->guild.box("guild_members_tab.png")},
                                   {"guild_chat_tab", out->guild.box("guild_chat_tab.png")},
                                   {"return_to_game", out->guild.box("missions_return.png")}});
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

void BM_EventsPage(benchmark::State& state) {
  const Frames& f = frames();
  const auto* d = model(state, f.events_model);
  for (auto _ : state) {
    auto o = event_rewards::observe_found(f.events.color, f.events.gray, nullptr, d);
    if (!o || o->quests.empty()) {
      state.SkipWithError("the event page was not read");
      break;
    }
  }
}

void BM_GuildPage(benchmark::State& state) {
  const Frames& f = frames();
  const auto* d = model(state, f.guild_model);
  for (auto _ : state) {
    auto o = guild_rewards::observe_found(f.guild.color, f.guild.gray, nullptr, d);
    if (!o || o->chests.empty()) {
      state.SkipWithError("the guild page was not read");
      break;
    }
  }
}

// One claim-page frame as the scene pass may read it: navigation, the Missions page, events,
// guild and store, on the Missions, events and guild pages (range 1); range 2 picks one
// reader (0: the sum of all five).
const char* const CLAIM_FRAMES[] = {"missions page", "events page", "guild page"};
const char* const CLAIM_READERS[] = {"sum", "navigation", "missions", "events", "guild", "store"};

void BM_ClaimFrame(benchmark::State& state) {
  const Frames& f = frames();
  const Screen& s = state.range(1) == 0 ? f.page : state.range(1) == 1 ? f.events : f.guild;
  const vision::Detections& models = state.range(1) == 0 ? f.page_model : state.range(1) == 1 ? f.events_model : f.guild_model;
  const auto* d = state.range(0) ? &models : nullptr;
  const auto reader = state.range(2);
  state.SetLabel(std::string(CLAIM_FRAMES[state.range(1)]) + ", " + CLAIM_READERS[reader] +
                 (d ? ", with detections" : ", templates only"));
  const auto nav = missions::navigation_found(s.color, s.gray, d);
  const auto full = missions::observe_found(s.color, s.gray, d);
  const missions::Observation* m = full ? &*full : nullptr;
  for (auto _ : state) {
    if (reader == 0 || reader == 1) benchmark::DoNotOptimize(missions::navigation_found(s.color, s.gray, d));
    if (reader == 0 || reader == 2) benchmark::DoNotOptimize(missions::observe_found(s.color, s.gray, d));
    if (reader == 0 || reader == 3) benchmark::DoNotOptimize(event_rewards::observe_found(s.color, s.gray, m, d));
    if (reader == 0 || reader == 4) benchmark::DoNotOptimize(guild_rewards::observe_found(s.color, s.gray, m, d));
    if (reader == 0 || reader == 5) benchmark::DoNotOptimize(daily_gems::observe_found(s.color, s.gray, d));
  }
  (void)nav;
}

// One game-controls call through the real adb client and the simulated phone: the screenshot,
// the run reading and (a dry run) no input.
void BM_ExecutorCall(benchmark::State& state) {
  const Frames& f = frames();
  static SimPhone* sim = [] {
    auto* phone = new SimPhone();
    phone->apply_env();
    return phone;
  }();
  const Screen results = compose_one({1080, 2400, {control("run_results_heading.png", 0.5, 0.3), control("run_retry.png", 0.3, 0.7)}});
  const auto png = sim->dir() / "results.png";
  util::png::write_file(png.string(), results.color);
  sim->update({{"size", {1080, 2400}}});
  sim->set_screen("results", nlohmann::json{{"png", png.string()}});
  (void)f;
  (void)game_controls::execute("restart_run", "SIM0001", true);
  for (auto _ : state) {
    auto answer = game_controls::execute("restart_run", "SIM0001", true);
    if (answer.value("ok", false) != true) {
      state.SkipWithError(answer.dump().c_str());
      break;
    }
  }
}

// The template searches of the events and guild readings on their own pages (1080 x 2400; the
// guild page also at 720 x 1600, the size it is read at), scale learned.
struct PageSearch {
  const char* name;
  int frame;  // 0: events page, 1: guild page, 2: guild page at 720 wide
  int reference_width, reference_height;
  cv::Rect (*region)(int w, int h);
};
const PageSearch PAGE_SEARCHES[] = {
    {"event_heading.png", 0, 720, 1280, [](int w, int h) { return cv::Rect(0, 0, w, h / 4); }},
    {"event_missions_tab.png", 0, 720, 1280, [](int w, int h) { return cv::Rect(0, h / 30, w, h / 3); }},
    {"event_medal_icon.png", 0, 720, 1280, [](int w, int h) { return cv::Rect(w / 2, 0, w / 2, h / 10); }},
    {"missions_return.png", 0, 720, 1280, [](int w, int h) { return cv::Rect(0, 2 * h / 3, w, h - 2 * h / 3); }},
    {"event_boost_heading.png", 0, 720, 1280, [](int w, int h) { return cv::Rect(0, h / 5, w, 7 * h / 10); }},
    {"event_claim_word.png", 0, 720, 1280, [](int w, int h) { return cv::Rect(w / 20, h / 5, 9 * w / 10, h / 7); }},
    {"guild_heading.png", 1, 720, 1600, [](int w, int h) { return cv::Rect(0, 0, w, h / 3); }},
    {"guild_members_tab.png", 1, 720, 1600, [](int w, int h) { return cv::Rect(0, 0, w, h / 3); }},
    {"guild_members_heading.png", 1, 720, 1600, [](int w, int h) { return cv::Rect(0, h / 6, w, 3 * h / 4 - h / 6); }},
    {"guild_chest_available.png", 1, 720, 1600, [](int w, int h) { return cv::Rect(0, 37 * h / 100, w, h / 6); }},
    {"guild_heading.png", 2, 720, 1600, [](int w, int h) { return cv::Rect(0, 0, w, h / 3); }},
    {"guild_members_tab.png", 2, 720, 1600, [](int w, int h) { return cv::Rect(0, 0, w, h / 3); }},
    {"guild_members_heading.png", 2, 720, 1600, [](int w, int h) { return cv::Rect(0, h / 6, w, 3 * h / 4 - h / 6); }},
    {"guild_chest_available.png", 2, 720, 1600, [](int w, int h) { return cv::Rect(0, 37 * h / 100, w, h / 6); }},
};

void BM_PageSearch(benchmark::State& state) {
  const Frames& f = frames();
  const PageSearch& s = PAGE_SEARCHES[state.range(0)];
  static const cv::Mat guild_720 = [&] {
    cv::Mat small;
    cv::resize(f.guild.gray, small, cv::Size(720, 1600), 0, 0, cv::INTER_AREA);
    return small;
  }();
  const cv::Mat& gray = s.frame == 0 ? f.events.gray : s.frame == 1 ? f.guild.gray : guild_720;
  state.SetLabel(std::string(s.name) + (s.frame == 0 ? " (events)" : s.frame == 1 ? " (guild)" : " (guild at 720)"));
  auto asset = screen_controls::Asset::load(s.name, s.reference_width, s.reference_height);
  if (!asset) {
    state.SkipWithError("template missing");
    return;
  }
  const cv::Rect area = s.region(gray.cols, gray.rows);
  (void)asset->match_in(gray, area, 0.8);
  for (auto _ : state) benchmark::DoNotOptimize(asset->match_in(gray, area, 0.8));
}
BENCHMARK(BM_PageSearch)->DenseRange(0, static_cast<int>(std::size(PAGE_SEARCHES)) - 1)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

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

// One wave read of a new strip, the line-by-line reader and the whole-strip sparse-text pass
// in turns, and the stages of the line reader: preprocessing (grey, ground, lines), encoding,
// and per line the helper's round trip, of which a payload of the same size that the child
// cannot decode (answered at once) stands for the hand-over. Arg 0: wave and tier side by
// side; 1: one above the other, as the battle HUD shows them; 2: side by side on a grainy
// ground; 3: the grainy ground without text, which the line reader leaves to the whole strip.
void BM_WaveRead(benchmark::State& state) {
  const Frames& f = frames();
  const Screen* screens[] = {&f.wave, &f.wave_stacked, &f.wave_textured, &f.no_text};
  const char* labels[] = {"side by side", "stacked", "grainy ground", "no text"};
  const Screen& screen = *screens[state.range(0)];
  const double y = state.range(0) == 1 ? 0.08 : 0.5;
  const wave_tracker::Reading expected =
      state.range(0) == 3 ? wave_tracker::Reading{} : wave_tracker::Reading{1234, 7};
  const cv::Rect area = wave_tracker::WaveTracker::strip(screen.color.size(), y, y);
  std::vector<double> lines_ms, whole_ms, prep_ms, encode_ms, round_ms, handover_ms;
  using Clock = std::chrono::steady_clock;
  auto since = [](Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); };
  // The line reader as the engine runs it: a strip that follows on from its last reading (two
  // copies a corner pixel apart, so neither is answered as unchanged); the first reading, which
  // the whole strip checks, is made before the timing.
  cv::Mat copies[2] = {screen.color.clone(), screen.color.clone()};
  copies[1].at<cv::Vec3b>(area.y, area.x) = {0, 0, 255};
  wave_tracker::StripReader follow;
  (void)follow.read(copies[1], y, y);
  std::size_t turn = 0;
  auto read = [&](bool line_pass, std::vector<double>& into) {
    wave_tracker::testing::set_line_pass(line_pass);
    const auto t = Clock::now();
    auto r = line_pass ? follow.read(copies[turn++ % 2], y, y) : wave_tracker::WaveTracker::read(screen.color, y, y);
    into.push_back(since(t));
    wave_tracker::testing::set_line_pass(true);
    return r && *r == expected;
  };
  for (auto _ : state) {
    if (!read(true, lines_ms) || !read(false, whole_ms)) {
      state.SkipWithError("the wave was not read");
      break;
    }
    auto t = Clock::now();
    const auto lines = wave_tracker::text_lines(screen.color(area));
    prep_ms.push_back(since(t));
    double encode = 0, round = 0, handover = 0;
    for (const auto& line : lines) {
      t = Clock::now();
      const std::string bytes = wave_tracker::line_bytes(line.image);
      encode += since(t);
      t = Clock::now();
      (void)ocr_helper::recognize(bytes, "7", true, std::chrono::seconds(3));
      round += since(t);
      const std::string refused(bytes.size(), 'x');
      t = Clock::now();
      (void)ocr_helper::recognize(refused, "7", true, std::chrono::seconds(3));
      handover += since(t);
    }
    encode_ms.push_back(encode);
    round_ms.push_back(round);
    handover_ms.push_back(handover);
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.SetLabel(labels[state.range(0)]);
  state.counters["lines_ms"] = median(lines_ms);
  state.counters["whole_ms"] = median(whole_ms);
  state.counters["prep_ms"] = median(prep_ms);
  state.counters["encode_ms"] = median(encode_ms);
  state.counters["handover_ms"] = median(handover_ms);
  state.counters["recognise_ms"] = median(round_ms) - median(handover_ms);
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
READER_BENCH(BM_EventsPage);
READER_BENCH(BM_GuildPage);
BENCHMARK(BM_ClaimFrame)
    ->ArgsProduct({{0, 1}, {0, 1, 2}, {0, 1, 2, 3, 4, 5}})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ExecutorCall)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_FirstBattleFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_WaveRead)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace

BENCHMARK_MAIN();
