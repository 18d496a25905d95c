// Scene publishing, the claim-page test on composed screens in a temporary template folder,
// and the wave, gem and detail jobs on hand-built scene frames.
#include <gtest/gtest.h>

#include "../detector/environment.hpp"
#include "../detector/fixtures.hpp"
#include "log_capture.hpp"
#include "recording.hpp"
#include "screens.hpp"
#include "simphone.hpp"

namespace engine_tests {
namespace {

using namespace std::chrono_literals;
using engine::runtime::Key;
using game_state::AppVisibility;
using game_state::Scene;

const Key KEY{"SIM0001", "com.TechTreeGames.TheTower", 1, 1};

class Publish : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)testing_support::template_dir();  // the readers find their templates, and nothing on a dark frame
    clock->set(automations::Instant(std::chrono::hours(3000)));
  }
  automations::Frame frame(std::chrono::nanoseconds age = 100ms, cv::Size size = {360, 800}) {
    return {cv::Mat(size, CV_8UC3, cv::Scalar(20, 22, 30)), cv::Mat(size, CV_8UC1, cv::Scalar(22)), 1,
            clock->now() - age};
  }
  game_state::Snapshot publish(const automations::Frame* f, bool main_screen = true,
                               std::optional<engine::Focus> focus = std::nullopt) {
    engine::PublishInput in;
    in.frame = f;
    in.focus = focus;
    in.main_screen = main_screen;
    engine::publish_frame_scoped(machine, tracker, in, *clock);
    return machine.lock()->snapshot_;
  }
  std::shared_ptr<automations::ManualClock> clock = std::make_shared<automations::ManualClock>();
  util::Poisonable<game_state::GameStateMachine> machine;
  util::Poisonable<wave_tracker::WaveTracker> tracker;
};

TEST_F(Publish, BattleIsConfirmedOnTheSecondFrameAndAGapStartsAgain) {
  auto f1 = frame();
  auto s1 = publish(&f1);
  EXPECT_EQ(s1.observed_scene, Scene::battle);
  EXPECT_EQ(s1.scene, Scene::unknown);
  EXPECT_EQ(s1.reason, "confirming_scene");
  ASSERT_TRUE(s1.scene_evidence);
  EXPECT_EQ(s1.scene_evidence->source, "battle_hud_marker");
  clock->advance(500ms);
  auto f2 = frame();
  auto s2 = publish(&f2);
  EXPECT_EQ(s2.scene, Scene::battle);
  EXPECT_EQ(s2.reason, "observed");
  EXPECT_EQ(s2.frame->sequence, s1.frame->sequence + 1);
  // The same capture again changes nothing, not even the sequence.
  auto s2again = publish(&f2);
  EXPECT_EQ(s2again.frame->sequence, s2.frame->sequence);
  // 11 s later the count starts again.
  clock->advance(11s);
  auto f3 = frame();
  EXPECT_EQ(publish(&f3).reason, "confirming_scene");
  // No candidate at all.
  clock->advance(500ms);
  auto f4 = frame();
  auto s4 = publish(&f4, false);
  EXPECT_EQ(s4.reason, "scene_unknown");
  EXPECT_EQ(s4.observed_scene, Scene::unknown);
}

TEST_F(Publish, FrameProblemsArePublishedAsReasons) {
  auto old = frame(2100ms);
  auto s = publish(&old);
  EXPECT_EQ(s.reason, "capture_not_fresh");
  EXPECT_FALSE(s.frame) << "an empty picture the shared machine ignores";
  EXPECT_EQ(publish(nullptr).reason, "capture_missing");
  auto away = frame();
  auto background = publish(&away, true, engine::Focus{AppVisibility::background, "android_window_focus", std::nullopt});
  EXPECT_EQ(background.reason, "app_not_in_view");
  EXPECT_TRUE(background.frame);
  EXPECT_EQ(background.visibility, AppVisibility::background);
  EXPECT_FALSE(background.missions);
  clock->advance(100ms);
  auto front = frame();
  auto s2 = publish(&front, true, engine::Focus{AppVisibility::foreground, "android_window_focus", std::nullopt});
  EXPECT_EQ(s2.visibility, AppVisibility::foreground);
  clock->advance(100ms);
  auto larger = frame(100ms, {720, 1600});
  publish(&larger);
  EXPECT_EQ(machine.lock()->generation, 3u) << "a new size invalidates with geometry_changed first";
}

TEST_F(Publish, WaveReadingsOnlyInsideTheBattleSpanAndFresh) {
  auto f1 = frame();
  publish(&f1);  // the battle begins with this capture
  const auto battle_since = f1.captured_at;
  struct Case {
    const char* what;
    std::chrono::nanoseconds offset;  // of the reading from the battle's first frame
    std::int64_t wave;
    bool kept;
  };
  const Case cases[] = {
      {"inside the span", 50ms, 120, true},
      {"before the battle", -1ms, 120, false},
      {"a wave of 0", 50ms, 0, false},
  };
  for (const auto& c : cases) {
    {
      auto t = tracker.lock();
      *t = wave_tracker::WaveTracker{};
      t->wave = c.wave;
      t->wave_visible = true;
      t->confirmed_at = battle_since + c.offset;
    }
    clock->advance(200ms);
    auto f = frame(10ms);
    auto s = publish(&f);
    EXPECT_EQ(s.wave.has_value(), c.kept) << c.what;
    if (c.kept) {
      EXPECT_EQ(s.wave->value, c.wave);
      EXPECT_EQ(s.wave->source, "wave_ocr");
    }
  }
  // A lower wave than the last one published is a new run: the workshop rows are forgotten.
  const auto generation = machine.lock()->workshop_generation;
  {
    auto t = tracker.lock();
    t->wave = 80;
    t->confirmed_at = clock->now();
  }
  clock->advance(100ms);
  auto f = frame(10ms);
  auto s = publish(&f);
  ASSERT_TRUE(s.wave);
  EXPECT_EQ(machine.lock()->workshop_generation, generation + 1);
}

TEST(ClaimPage, BrightHeadingAndReturnControlNameThePage) {
  using testing_support::control;
  auto screens = testing_support::compose(
      {{720, 1280, {control("store_heading.png", 0.5, 0.08), control("store_return.png", 0.5, 0.93)}},
       {720, 1280, {control("store_heading.png", 0.5, 0.08)}},
       {199, 1280, {control("store_heading.png", 0.5, 0.08), control("store_return.png", 0.5, 0.93)}},
       {720, 1280, {control("missions_heading.png", 0.5, 0.08), control("missions_return.png", 0.5, 0.93)}}});
  EXPECT_EQ(engine::runtime::claim_page_scene(screens[0].gray, nullptr), Scene::store);
  EXPECT_EQ(engine::runtime::claim_page_scene(screens[1].gray, nullptr), std::nullopt) << "no return control";
  EXPECT_EQ(engine::runtime::claim_page_scene(screens[2].gray, nullptr), std::nullopt) << "199 pixels wide";
  EXPECT_EQ(engine::runtime::claim_page_scene(screens[3].gray, nullptr), Scene::missions);
  // With the model's detections the return control must be one of them, in the bottom third.
  auto none = testing_support::detections({{"store_heading", screens[0].box("store_heading.png")}});
  EXPECT_EQ(engine::runtime::claim_page_scene(screens[0].gray, &none), std::nullopt);
  auto high = testing_support::detections({{"return_to_game", cv::Rect(300, 100, 120, 40)}});
  EXPECT_EQ(engine::runtime::claim_page_scene(screens[0].gray, &high), std::nullopt);
  auto low = testing_support::detections({{"return_to_game", screens[0].box("store_return.png")}});
  EXPECT_EQ(engine::runtime::claim_page_scene(screens[0].gray, &low), Scene::store);
}

// ---- jobs ---------------------------------------------------------------------------------------

TEST(WaveJob, ReadsOnlyAForegroundBattleWithABand) {
  const auto at = std::chrono::steady_clock::now();
  struct Case {
    const char* what;
    Scene scene;
    AppVisibility visibility;
    bool band;
  };
  for (const auto& c : {Case{"home", Scene::home, AppVisibility::foreground, true},
                        Case{"background", Scene::battle, AppVisibility::background, true},
                        Case{"no band", Scene::battle, AppVisibility::foreground, false}}) {
    auto f = make_frame(make_capture(KEY, 1, at), c.scene, c.visibility);
    if (!c.band) f.wave_band.reset();
    EXPECT_FALSE(engine::runtime::wave_job(f).reading) << c.what;
  }
}

class GemJob : public ::testing::Test {
 protected:
  std::shared_ptr<automations::ManualClock> clock = std::make_shared<automations::ManualClock>();
};

TEST_F(GemJob, StaticSearchWithoutAnyTemplateFindsNothing) {
  engine::runtime::GemJobRunner runner(detector::GemDetector::from_config(YAML::Node()), clock);
  auto result = runner(engine::runtime::GemJob{make_frame(make_capture(KEY, 1, clock->now(), {1080, 2400})),
                                              automations::GemRequest{}});
  EXPECT_FALSE(result.reading.detection);
  EXPECT_FALSE(result.reading.candidate);
  EXPECT_FALSE(result.reading.target);
  EXPECT_EQ(result.reading.status, "observed");
}

// The moving-gem job takes the HUD from the scene job's check of the same capture; it must
// answer as the job that makes the check itself.
TEST_F(GemJob, MovingSearchOnTheScenesHudCheckAnswersAsItsOwnCheck) {
  namespace fx = detector_fixtures;
  namespace rt = engine::runtime;
  fx::TemplateEnvironment env;
  const auto built = detector::GemDetector::from_config(env.config());
  const automations::GemRequest request{automations::GemKind::Moving, 0.75, 0.12, 2};
  for (double hud : {0.0, 1.0, 1.2}) {
    SCOPED_TRACE(hud);
    cv::Mat color = fx::background({1080, 2400});
    if (hud > 0) fx::paste(color, fx::hud_panel(), {fx::HUD_X * 1080, fx::HUD_Y * 2400}, hud);
    // The gem drawn at the HUD's size: found only by the search at the HUD's scale.
    fx::paste(color, fx::moving_gem(), {840, 1080}, hud > 0 ? hud : 1.0, true);
    auto capture = std::make_shared<const rt::Capture>(
        std::nullopt, KEY, automations::Frame{color, fx::gray_of(color), 1, clock->now()}, nullptr);
    rt::SceneJobRunner scene(built.clone(), std::make_shared<util::Poisonable<wave_tracker::WaveTracker>>(), clock);
    const rt::SceneFrame seen = scene(rt::SceneJob{capture, true});
    ASSERT_TRUE(seen.hud_scale);
    EXPECT_EQ(seen.wave_band.has_value(), hud > 0);
    rt::SceneFrame unseen = seen;
    unseen.hud_scale.reset();
    rt::GemJobRunner taking(built.clone(), clock), checking(built.clone(), clock);
    const auto a = taking(rt::GemJob{seen, request}).reading;
    const auto b = checking(rt::GemJob{unseen, request}).reading;
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.status, hud > 0 ? "confirming_candidate" : "battle_hud_not_found");
    ASSERT_EQ(a.candidate.has_value(), b.candidate.has_value());
    if (b.candidate) {
      EXPECT_EQ(a.candidate->x, b.candidate->x);
      EXPECT_EQ(a.candidate->y, b.candidate->y);
      EXPECT_EQ(a.candidate->width, b.candidate->width);
    }
  }
}

TEST_F(GemJob, MovingSearchOnAFrameWithoutHudSaysSo) {
  engine::runtime::GemJobRunner runner(detector::GemDetector::from_config(YAML::Node()), clock);
  auto result = runner(engine::runtime::GemJob{make_frame(make_capture(KEY, 1, clock->now(), {1080, 2400})),
                                              automations::GemRequest{automations::GemKind::Moving, 0.6, 0.12, 2}});
  EXPECT_FALSE(result.reading.detection);
  EXPECT_FALSE(result.reading.target);
  EXPECT_FALSE(result.reading.status.empty());
  EXPECT_EQ(result.request.kind, automations::GemKind::Moving) << "the request travels back unchanged";
}

TEST_F(GemJob, AMovingResultKeepsItsWordWhileTheWorkerRunsTheNextJob) {
  // The engine thread reads a result after the worker has gone on to the next frame; the
  // detector rewrites its word in place when the new one fits.
  auto detector = detector::GemDetector::from_config(YAML::Node());
  detector::Template gem;
  gem.image = cv::Mat(24, 24, CV_8UC1, cv::Scalar(200));
  gem.half_image = cv::Mat(12, 12, CV_8UC1, cv::Scalar(200));
  gem.width = gem.height = 24;
  detector.moving_templates.push_back(gem);
  engine::runtime::GemJobRunner runner(std::move(detector), clock);
  const automations::GemRequest moving{automations::GemKind::Moving, 0.6, 0.12, 2};
  struct Step {
    cv::Size size;
    std::string word;
  } steps[] = {{{1080, 2400}, "battle_hud_not_found"}, {{0, 0}, "capture_missing"}, {{1080, 2400}, "battle_hud_not_found"}};
  std::vector<engine::runtime::GemResult> results;
  for (const auto& s : steps) results.push_back(runner({make_frame(make_capture(KEY, 1, clock->now(), s.size)), moving}));
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].reading.status, steps[i].word) << i;
}

// ---- answers of unchanged frames ----------------------------------------------------------------

// The scale caches' clock: every template search reads it, so its reads tell whether a job
// searched the frame or answered from what it found last time.
std::atomic<int> g_search_reads{0};
screen_controls::Instant g_search_at{std::chrono::hours(7000)};
screen_controls::Instant counted_search_clock() {
  ++g_search_reads;
  return g_search_at;
}

class Reuse : public ::testing::Test {
 protected:
  void SetUp() override {
    screen_controls::testing::set_clock(counted_search_clock);
    screen_controls::testing::reset_shared();
  }
  void TearDown() override {
    screen_controls::testing::set_clock(nullptr);
    screen_controls::testing::reset_shared();
  }
  // The next capture, 200 ms after the last on both clocks (`later` more on both).
  engine::runtime::CapturePtr next(const automations::Frame& f, const Key& key, std::chrono::nanoseconds later = {}) {
    clock->advance(200ms + later);
    g_search_at += 200ms + later;
    return std::make_shared<const engine::runtime::Capture>(
        std::nullopt, key, automations::Frame{f.image, f.grey, f.screen_epoch, clock->now()}, nullptr);
  }
  // Whether `job` searched the frame: the reuse's own check reads the clock once, each template
  // search once more.
  template <class F>
  bool searched(F job) {
    const int before = g_search_reads.load();
    job();
    return g_search_reads.load() - before > 1;
  }
  std::shared_ptr<automations::ManualClock> clock = std::make_shared<automations::ManualClock>();
};

const Key OTHER_DEVICE{"SIM0002", "com.TechTreeGames.TheTower", 2, 1};

struct ReuseCase {
  const char* what;
  bool battle_or_threshold_changed;
  const Key* key;
  bool other_pixels;
  std::chrono::seconds later;
  bool read_again;
};
const ReuseCase REUSE_CASES[] = {
    {"nothing changed", false, &KEY, false, 0s, false},
    {"the job's own input", true, &KEY, false, 0s, true},
    {"another device", false, &OTHER_DEVICE, false, 0s, true},
    {"other pixels", false, &KEY, true, 0s, true},
    {"a full search due", false, &KEY, false, 6s, true},
};

// A frame of the battle menu, and the same with one pixel changed.
std::pair<automations::Frame, automations::Frame> menu_frames() {
  auto s = testing_support::compose_one({1080, 2400, {testing_support::control("missions_menu_closed.png", 0.9, 0.04)}});
  automations::Frame f{s.color, s.gray, 1, {}};
  automations::Frame g{s.color.clone(), s.gray.clone(), 1, {}};
  g.image.at<cv::Vec3b>(1200, 540) = {255, 255, 255};
  g.grey.at<std::uint8_t>(1200, 540) = 255;
  return {f, g};
}

// The scene job reads an unchanged frame again when its battle flag, the device or a cache's
// due full search would make a fresh reading differ.
TEST_F(Reuse, TheSceneJobReadsAnUnchangedFrameAgainWhenAnInputChanged) {
  (void)testing_support::template_dir();
  const auto [f, g] = menu_frames();
  for (const ReuseCase& c : REUSE_CASES) {
    SCOPED_TRACE(c.what);
    namespace rt = engine::runtime;
    rt::SceneJobRunner runner(detector::GemDetector::from_config(YAML::Node()),
                              std::make_shared<util::Poisonable<wave_tracker::WaveTracker>>(), clock);
    // Read until the caches have settled on this frame.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(runner(rt::SceneJob{next(f, KEY), true}).snapshot.missions);
    const bool read = searched([&] {
      auto capture = next(c.other_pixels ? g : f, *c.key, c.later);
      auto seen = runner(rt::SceneJob{capture, !c.battle_or_threshold_changed});
      EXPECT_TRUE(seen.snapshot.missions && seen.snapshot.missions->menu) << "the menu either way";
    });
    EXPECT_EQ(read, c.read_again);
  }
}

// The static gem job reads an unchanged frame where it found nothing again at another
// threshold, for another device, or when a cache's full search is due; a frame with other
// pixels only where they changed.
TEST_F(Reuse, TheStaticGemJobReadsAnUnchangedFrameAgainWhenAnInputChanged) {
  namespace fx = detector_fixtures;
  namespace rt = engine::runtime;
  fx::TemplateEnvironment env;
  // Two templates: a search of the frame reads the clock at least twice.
  const auto built = detector::GemDetector::from_config(
      env.config("", "    - path: templates/static_gem.png\n      label: second_button\n      reference_width: 1080\n"
                     "      reference_height: 2400\n      gem_amount: 1\n"));
  ASSERT_EQ(built.static_templates.size(), 2u);
  cv::Mat plain = fx::background({1080, 2400}, 4);
  const automations::Frame f{plain, fx::gray_of(plain), 1, {}};
  cv::Mat changed = plain.clone();
  changed.at<cv::Vec3b>(1200, 540) = {255, 255, 255};
  const automations::Frame g{changed, fx::gray_of(changed), 1, {}};
  for (const ReuseCase& c : REUSE_CASES) {
    SCOPED_TRACE(c.what);
    screen_controls::testing::reset_shared();
    // A scale learned for this frame size: the search goes through the scale caches.
    screen_controls::ScaleCache().remember(1080, 2400, 1.0, 0.99, 1080.0);
    rt::GemJobRunner runner(built.clone(), clock);
    auto job = [&](rt::CapturePtr capture, double threshold) {
      auto reading = runner(rt::GemJob{make_frame(std::move(capture)), {automations::GemKind::Static, threshold, 0.0, 1}})
                         .reading;
      EXPECT_FALSE(reading.detection) << "nothing on the frame";
    };
    for (int i = 0; i < 3; ++i) job(next(f, KEY), 0.8);
    const bool read = searched([&] {
      job(next(c.other_pixels ? g : f, *c.key, c.later), c.battle_or_threshold_changed ? 0.7 : 0.8);
    });
    // Other pixels alone are searched only where they changed, at the scales the caches hold,
    // without going through them (StillScreens in the detector's equivalence suite proves that
    // answer against the whole search); everything else goes through the caches again.
    EXPECT_EQ(read, c.read_again && !c.other_pixels);
  }
}

// Where nothing was found on the last frame, the next is searched only where it differs; a
// frame of another size has no such places and is searched whole, so a gem on it is found.
TEST_F(Reuse, AFrameOfAnotherSizeIsSearchedWhole) {
  namespace fx = detector_fixtures;
  namespace rt = engine::runtime;
  fx::TemplateEnvironment env;
  const auto built = detector::GemDetector::from_config(env.config());
  screen_controls::ScaleCache().remember(1080, 2400, 1.0, 0.99, 1080.0);
  cv::Mat plain = fx::background({1080, 2400}, 4);
  const automations::Frame f{plain, fx::gray_of(plain), 1, {}};
  cv::Mat taller = fx::background({1080, 2520}, 4);
  fx::paste(taller, fx::static_gem(), {540, 1900}, 1.0);
  const automations::Frame g{taller, fx::gray_of(taller), 1, {}};
  rt::GemJobRunner runner(built.clone(), clock);
  auto job = [&](rt::CapturePtr capture) {
    return runner(rt::GemJob{make_frame(std::move(capture)), {automations::GemKind::Static, 0.8, 0.0, 1}}).reading;
  };
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(job(next(f, KEY)).detection) << "nothing on the frame";
  const auto found = job(next(g, KEY));
  ASSERT_TRUE(found.detection) << found.status;
}

TEST(DetailJob, WorkshopErrorComesWithTheClosedTabsAndClaimPassKeepsTheJobsIdentity) {
  // The claim pass asks the device which app is in front: only the simulated phone answers.
  testing_support::SimPhone phone;
  phone.apply_env();
  auto clock = std::make_shared<automations::ManualClock>(automations::Instant(std::chrono::steady_clock::now()));
  auto tracker = std::make_shared<util::Poisonable<wave_tracker::WaveTracker>>();
  engine::runtime::DetailJobRunner runner(tracker, clock);
  auto held = make_frame(make_capture(KEY, 1, clock->now() - 100ms, {360, 800}));
  auto workshop = runner(engine::runtime::DetailJob{held, true, false});
  const auto* w = std::get_if<engine::runtime::WorkshopReading>(&workshop.reading);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->observation);
  EXPECT_TRUE(w->tabs.empty());
  EXPECT_TRUE(w->reader);

  auto claims = runner(engine::runtime::DetailJob{held, false, true});
  const auto* c = std::get_if<game_state::Snapshot>(&claims.reading);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->frame);
  EXPECT_EQ(*c->frame, *held.snapshot.frame) << "the job's frame identity";
  EXPECT_EQ(c->observed_scene, Scene::battle) << "the band says main screen";
  ASSERT_TRUE(c->browser) << "the store-page observation whatever the pass found";
  EXPECT_FALSE(c->browser->current_at(clock->now()));
}

}  // namespace
}  // namespace engine_tests
