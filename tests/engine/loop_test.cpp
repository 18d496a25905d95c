// The tick loop on the engine thread: the simulated phone behind the real adb client shows
// the detector fixtures' battle screens, real OCR reads the wave line, and recording
// automations see what the dispatch hands them. Also the engine at start-up and shut-down.
#include <gtest/gtest.h>
#include "util/png.hpp"

#include <dirent.h>

#include <fstream>
#include <mutex>

#include "../detector/environment.hpp"
#include "../detector/fixtures.hpp"
#include "adb.hpp"
#include "app.hpp"
#include "app_shutdown.hpp"
#include "eventually.hpp"
#include "quiet_clock.hpp"
#include "recording.hpp"
#include "resources.hpp"
#include "screens.hpp"

namespace engine_tests {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::eventually_within;
namespace fx = detector_fixtures;

// Names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (auto* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(f, name);
      out.push_back(name);
    }
    closedir(d);
  }
  return out;
}

class Loop : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_TRUE(db->set_setting("adb_device", "SIM0001"));
    ASSERT_TRUE(db->set_setting("detector_backend", "legacy"));
    phone->update({{"foreground", {{"package", "com.TechTreeGames.TheTower"},
                                   {"activity", "com.unity3d.player.UnityPlayerActivity"}}}});
  }
  void TearDown() override {
    if (engine) engine->stop();
    engine.reset();
    EngineTest::TearDown();
  }
  Recorder& add(const std::string& id, bool enabled = true) {
    list.push_back(std::make_unique<Recorder>(id, journal, enabled));
    return static_cast<Recorder&>(*list.back());
  }
  // The phone shows this picture (BGR).
  void show(const cv::Mat& image, const std::string& name = "battle") {
    auto path = dir / (name + ".png");
    util::png::write_file(path.string(), image);
    phone->set_screen(name, Json{{"png", path.string()}});
  }
  void start(const YAML::Node& config = YAML::Node()) {
    engine = std::make_unique<engine::AutomationEngine>(app, db, config, engine::runtime::run, quiet, std::move(list));
    engine->start();
  }
  Json status() { return engine->get_engine_status(); }

  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  // The loop's cases wait on what the engine makes of its captures: its time stands still
  // while a capture or a recognition job runs, however slow this machine or build.
  std::shared_ptr<testing_support::QuietClock> quiet = std::make_shared<testing_support::QuietClock>();
  engine::AutomationList list;
  std::unique_ptr<engine::AutomationEngine> engine;
};

TEST_F(Loop, TheFirstTickIsADeviceChangeAndCapturesAtOnce) {
  add("app_watchdog");
  add("restart_run", false);
  start();
  ASSERT_TRUE(eventually_within(*quiet, [&] { return journal->count("app_watchdog:observed") >= 1; }, 15s));
  // Every automation heard of the device once, enabled or not, before any observation.
  auto lines = journal->lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "app_watchdog:device_changed");
  EXPECT_EQ(lines[1], "restart_run:device_changed");
  EXPECT_EQ(journal->count("app_watchdog:device_changed"), 1u);
  EXPECT_EQ(journal->count("restart_run:observed"), 0u) << "disabled";
  // The worker figures are published a quarter of a second apart, so the first observation
  // may come before any figure at all: wait for a published one that counts the capture.
  EXPECT_TRUE(eventually_within(
      *quiet,
      [&] {
        const Json calls = status()["perception"]["capture"]["calls"];
        return calls.is_number() && calls.get<int>() >= 1;
      },
      15s));
  EXPECT_EQ(status()["game_state"]["observed_scene"], "unknown");
}

// The engine on phones whose answers misled it: a foldable that lists its cover screen's
// home first, and a phone listed only by its wireless service name, which holds a blank. Each
// is the device setting; the automations are handed its frames with the game in front.
TEST_F(Loop, TheGameInFrontOnAFoldableAndOnAPhoneNamedByItsWirelessService) {
  const Json game{{"package", "com.TechTreeGames.TheTower"}, {"activity", "com.unity3d.player.UnityPlayerActivity"}};
  const Json packages{{"com.TechTreeGames.TheTower", {{"activity", "com.unity3d.player.UnityPlayerActivity"}}}};
  struct Case {
    const char* what;
    Json device;
  };
  const Case cases[] = {
      {"a foldable",
       {{"serial", "SIM0001"},
        {"packages", packages},
        {"foreground", game},
        {"cover_display",
         {{"package", "com.android.systemui"}, {"activity", "com.android.systemui.subscreen.SubHomeActivity"}}}}},
      {"a wireless service name with \" (2)\"",
       {{"serial", "adb-R5CT123ABC-fwfAYu (2)._adb-tls-connect._tcp"}, {"packages", packages}, {"foreground", game}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string serial = c.device["serial"];
    phone.reset();  // one simulated phone at a time: each owns the same folder
    phone = std::make_unique<testing_support::SimPhone>(Json{{"devices", {c.device}}});
    phone->apply_env();
    adb::testing::forget_device_features();
    ASSERT_TRUE(db->set_setting("adb_device", serial));
    journal->clear();
    std::vector<std::pair<std::string, game_state::AppVisibility>> seen;
    std::mutex seen_mutex;
    auto& watcher = add("app_watchdog");
    watcher.on_observed = [&](const automations::Frame&, std::string_view on) {
      std::lock_guard<std::mutex> l(seen_mutex);
      seen.emplace_back(std::string(on), watcher.last_snapshot->visibility);
    };
    start();
    ASSERT_TRUE(eventually_within(*quiet, [&] { return journal->count("app_watchdog:observed") >= 2; }, 30s));
    engine->stop();
    engine.reset();
    list.clear();
    std::lock_guard<std::mutex> l(seen_mutex);
    ASSERT_GE(seen.size(), 2u);
    for (const auto& [on, visibility] : seen) {
      EXPECT_EQ(on, serial);
      EXPECT_EQ(visibility, game_state::AppVisibility::foreground);
    }
  }
}

TEST_F(Loop, ABattleScreenIsConfirmedOnTheSecondCaptureAndAHookTapEndsTheTick) {
  fx::TemplateEnvironment templates;
  cv::Mat battle = fx::background({1080, 2400});
  fx::paste_hud(battle);
  show(battle);
  std::vector<std::string> reasons;
  auto& first = add("restart_run");
  first.on_observed = [&](const automations::Frame&, std::string_view) {
    reasons.push_back(std::string(first.last_snapshot->reason));
  };
  std::optional<automations::Instant> tapped_on;
  auto& tapper = add("nuke_fleet");
  tapper.on_observed = [&](const automations::Frame& f, std::string_view serial) {
    if (tapped_on || tapper.last_snapshot->scene != game_state::Scene::battle) return;
    tapped_on = f.captured_at;
    (void)adb::frame_input(serial, f.screen_epoch, adb::Tap{540, 1200}, false);
  };
  std::vector<automations::Instant> later_frames;
  auto& later = add("demon_mode");
  later.on_observed = [&](const automations::Frame& f, std::string_view) { later_frames.push_back(f.captured_at); };
  start(templates.config());
  ASSERT_TRUE(eventually_within(*quiet, [&] { return journal->count("demon_mode:observed") >= 2; }, 30s));
  engine->stop();
  ASSERT_TRUE(tapped_on);
  ASSERT_GE(reasons.size(), 2u);
  EXPECT_EQ(reasons[0], "confirming_scene");
  EXPECT_EQ(reasons[1], "observed");
  // The automation after the one that tapped never saw the tapped frame.
  EXPECT_EQ(std::count(later_frames.begin(), later_frames.end(), *tapped_on), 0);
  EXPECT_EQ(phone->input_log().size(), 1u);
}

TEST_F(Loop, AnImportHasEveryAutomationReadItsRecordsAgain) {
  add("app_watchdog");
  add("restart_run", false);
  start();
  ASSERT_TRUE(eventually_within(*quiet, [&] { return journal->count("app_watchdog:observed") >= 1; }, 15s));
  EXPECT_EQ(journal->count("app_watchdog:device_changed"), 1u);
  engine->records_imported();
  ASSERT_TRUE(eventually_within(*quiet, [&] { return journal->count("restart_run:device_changed") >= 2; }, 15s));
  EXPECT_EQ(journal->count("app_watchdog:device_changed"), 2u) << "enabled or not, each reads again";
  EXPECT_TRUE(engine->running());
}

TEST_F(Loop, WithoutCapturesTheFramelessHookRuns) {
  phone->inject_fault({{"kind", "exit"}, {"match", "screencap"}, {"code", 1}, {"stderr", "no display"}, {"times", 1000}});
  add("restart_run");
  start();
  ASSERT_TRUE(eventually_within(*quiet, [&] { return journal->count("restart_run:no_frame") >= 1; }, 20s));
  EXPECT_EQ(journal->count("restart_run:observed"), 0u);
  EXPECT_EQ(status()["game_state"]["reason"], "capture_missing");
}

TEST_F(Loop, AFlagClearedInALongHookSkipsTheRestAndTheWorkersAreJoined) {
  // OpenCV's own pool threads take the name of the thread that first needed them.
  cv::setNumThreads(0);
  std::uint64_t ticks_before = 0;
  add("restart_run").on_observed = [&](const automations::Frame&, std::string_view) {
    ticks_before = engine->tick_stats()->lock()->count;
    std::this_thread::sleep_for(300ms);
    engine->running_flag()->store(false);
  };
  add("nuke_fleet");
  start();
  ASSERT_TRUE(eventually_within(*quiet, [&] { return !engine->running(); }, 20s));
  engine->stop();
  EXPECT_EQ(journal->count("nuke_fleet:observed"), 0u);
  EXPECT_EQ(journal->lines().back(), "restart_run:observed") << "nothing after the hook that cleared the flag";
  for (const auto& name : thread_names())
    for (const char* worker : {"engine", "capture", "scene-recogniti", "static-recognit", "moving-recognit",
                               "wave-recognitio", "workshop-recogn", "claim-recogniti"})
      EXPECT_NE(name, worker) << ::testing::PrintToString(thread_names());
  EXPECT_EQ(engine->tick_stats()->lock()->count, ticks_before + 1) << "the cut tick still counts, once";
}

TEST_F(Loop, ARenderedWaveLineBecomesTheBattleWave) {
  testing_support::Screen text = testing_support::compose_one(
      {1080, 2400, {testing_support::text("Wave 1,234", 0.50, 0.08, 36, "lm"), testing_support::text("Tier 7", 0.50, 0.115, 36, "lm")}});
  fx::TemplateEnvironment templates;
  cv::Mat battle = text.color.clone();
  fx::paste(battle, fx::hud_panel(), {0.92 * 1080, fx::HUD_Y * 2400}, 1.0);
  show(battle);
  add("app_watchdog");
  start(templates.config());
  ASSERT_TRUE(eventually_within(
      *quiet,
      [&] {
        auto battle = status()["battle"];
        return battle["current_wave"] == 1234 && battle["current_tier"] == 7;
      },
      60s))
      << status()["battle"].dump();
  auto s = status();
  EXPECT_EQ(s["game_state"]["scene"], "battle");
}

// ---- start-up and shut-down -------------------------------------------------------------

class Application : public ::testing::Test {
 protected:
  void SetUp() override {
    app::testing::reset();
    resources::testing::reset();
    for (const char* v : {"QUARNIX_CONFIG", "QUARNIX_TEMPLATE_DIR", "QUARNIX_DATA_DIR", "QUARNIX_TESSERACT",
                          "QUARNIX_ADB", "ADB_DEVICE", "MAVRIKON_API_URL", "MAVRIKON_API_TOKEN", "ANDROID_SERIAL"})
      unsetenv(v);
    phone.apply_env();
    fake->resources = dir / "resources";
    fake->data = dir / "data";
    fake->logs = dir / "data" / "logs";
    std::filesystem::create_directories(fake->resources);
    std::filesystem::create_directories(fake->data);
  }
  void TearDown() override {
    shut_down();
    logging::set_sink(nullptr);
    app::testing::reset();
    resources::testing::reset();
  }
  void shut_down() { testing_support::shut_down_app(fake); }
  void wish(const Json& value) {
    auto opened = db::Database::open(fake->data / "quarnix.db");
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE((*opened)->set_setting("engine.desired_running", value));
    ASSERT_TRUE((*opened)->set_setting("detector_backend", "legacy"));
  }
  std::vector<std::string> engine_events() {
    std::vector<std::string> out;
    for (auto& [name, payload] : fake->events())
      if (name == "engine-event") out.push_back(payload.value("event", ""));
    return out;
  }
  testing_support::SimPhone phone;
  testing_support::TempDir dir;
  std::shared_ptr<testing_support::FakeAppHandle> fake = std::make_shared<testing_support::FakeAppHandle>();
};

TEST_F(Application, TheStoredWishResumesTheEngineAndShutDownStopsIt) {
  wish(true);
  ASSERT_TRUE(app::setup(fake));
  ASSERT_TRUE(eventually([&] { return engine_events() == std::vector<std::string>{"engine_started"}; }));
  auto state = app::shared_state();
  ASSERT_TRUE(state && state->engine);
  EXPECT_TRUE(state->engine->lock()->running());
  EXPECT_TRUE(app::shutdown_runtime(fake));
  EXPECT_FALSE(state->engine->lock()->running());
  EXPECT_EQ(engine_events(), (std::vector<std::string>{"engine_started", "engine_stopped"}));
  // Once the shut-down has begun a late resume starts nothing.
  app::auto_resume_engine(*state->db, *state->engine);
  EXPECT_FALSE(state->engine->lock()->running());
}

TEST_F(Application, OnlyTheJsonValueTrueResumes) {
  for (const Json& value : {Json("true"), Json(1), Json(false)}) {
    app::testing::reset();
    wish(value);
    ASSERT_TRUE(app::setup(fake));
    std::this_thread::sleep_for(200ms);
    auto state = app::shared_state();
    ASSERT_TRUE(state && state->engine);
    EXPECT_FALSE(state->engine->lock()->running()) << value.dump();
    shut_down();
  }
  EXPECT_TRUE(engine_events().empty());
}

TEST_F(Application, TheCloseRequestClearsTheRunningFlagWhenTheLockIsFree) {
  wish(true);
  ASSERT_TRUE(app::setup(fake));
  auto state = app::shared_state();
  ASSERT_TRUE(eventually([&] { return state->engine->lock()->running(); }));
  {
    // A command holding the engine: the close handler neither waits nor touches the flag.
    auto held = state->engine->lock();
    EXPECT_TRUE(app::on_window_event(fake, host::WindowEvent::CloseRequested));
    EXPECT_TRUE(held->running());
  }
  ASSERT_TRUE(eventually([&] {
    auto c = fake->calls();
    return std::find(c.begin(), c.end(), "exit:0") != c.end();
  }));
  EXPECT_FALSE(state->engine->lock()->running());
  auto events = engine_events();
  EXPECT_EQ(events.back(), "engine_stopped");
}

}  // namespace
}  // namespace engine_tests
