// Start-up and shut-down over a real database in a temporary folder and the in-memory
// shell handle: seeding, the failed-start text, the close handler and the run-once rule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app.hpp"
#include "db.hpp"
#include "fake_host.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace {

using testing_support::FakeAppHandle;
using Json = nlohmann::json;

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    app::testing::reset();
    unsetenv("ADB_DEVICE");
    auto opened = db::Database::open(dir.path() / "quarnix.db");
    ASSERT_TRUE(opened) << opened.error();
    database = *opened;
  }
  void TearDown() override {
    app::testing::reset();
    unsetenv("ADB_DEVICE");
  }
  Json stored(const std::string& key) {
    auto v = database->get_setting(key);
    return v && *v ? **v : Json("<absent>");
  }
  testing_support::TempDir dir;
  std::shared_ptr<db::Database> database;
};

TEST_F(Startup, SeedsEveryMissingSettingAndKeepsStoredOnes) {
  ASSERT_TRUE(database->set_setting("dry_run", "yes please"));
  app::seed_settings(*database, YAML::Load("adb_device: emulator-5554\npoll_interval: 2\nclick_jitter_px: 4\n"
                                           "log_level: DEBUG\n"));
  EXPECT_EQ(stored("adb_device"), "emulator-5554");
  EXPECT_EQ(stored("app_package"), "com.TechTreeGames.TheTower");
  EXPECT_EQ(stored("poll_interval"), 2.0);
  EXPECT_TRUE(stored("poll_interval").is_number_float());
  EXPECT_EQ(stored("click_jitter_px"), 4);
  EXPECT_EQ(stored("log_level"), "DEBUG");
  EXPECT_EQ(stored("dry_run"), "yes please");  // another type, left as stored
  EXPECT_EQ(stored("stream_max_size"), 0);
  EXPECT_EQ(stored("stream_max_fps"), 0);
  EXPECT_EQ(stored("stream_bit_rate_mbps"), 64);
  EXPECT_EQ(stored("game_graphics_backend"), "auto");
  EXPECT_EQ(stored("detector_backend"), "model");
  EXPECT_EQ(stored("detector_auto_report"), true);
  EXPECT_EQ(stored("health_daily_enabled"), true);
  EXPECT_EQ(stored("engine.desired_running"), false);
}

TEST_F(Startup, EnvironmentDeviceWinsEvenWhenEmpty) {
  setenv("ADB_DEVICE", "", 1);
  app::seed_settings(*database, YAML::Load("adb_device: emulator-5554\n"));
  EXPECT_EQ(stored("adb_device"), "");
}

TEST_F(Startup, RefusedConfigurationValuesSeedTheirDefaults) {
  testing_support::LogCapture log;
  app::seed_settings(*database, YAML::Load("adb_device: \"bad\\x07serial\"\npoll_interval: .inf\n"
                                           "log_level: \" warning \"\nclick_jitter_px: 2.5\n"));
  EXPECT_EQ(stored("adb_device"), "");
  EXPECT_EQ(stored("poll_interval"), 1.0);
  EXPECT_EQ(stored("log_level"), "INFO");
  EXPECT_EQ(stored("click_jitter_px"), 10);
  EXPECT_TRUE(log.contains("Refused adb_device"));
  EXPECT_TRUE(log.contains("Refused log_level"));
  EXPECT_TRUE(log.contains("from the configuration"));
}

TEST_F(Startup, RefusedEnvironmentDeviceNamesItsSource) {
  testing_support::LogCapture log;
  setenv("ADB_DEVICE", "bad\x07serial", 1);
  app::seed_settings(*database, YAML::Load("adb_device: emulator-5554\n"));
  EXPECT_EQ(stored("adb_device"), "");
  EXPECT_TRUE(log.contains("from ADB_DEVICE")) << (log.records().empty() ? "" : log.records()[0].message);
}

TEST_F(Startup, SeedingStopsAtTheFirstStorageError) {
  testing_support::LogCapture log;
  database->poison();
  app::seed_settings(*database, YAML::Node());
  EXPECT_TRUE(log.contains("Could not seed settings: poisoned lock: another task failed inside"));
  EXPECT_EQ(log.records().size(), 1u);
}

TEST(FailedStart, MessageNamesTheFileAndTheError) {
  EXPECT_EQ(app::failed_start_message("/data/quarnix.db", "file is not a database"),
            "Mavrikon could not open its database at\n/data/quarnix.db\n\nfile is not a database\n\n"
            "If the file is corrupt, move it aside and start Mavrikon again. Your settings can be restored "
            "from a backup.");
}

class Shutdown : public ::testing::Test {
 protected:
  void SetUp() override { app::testing::reset(); }
  void TearDown() override { app::testing::reset(); }
  std::shared_ptr<FakeAppHandle> fake = std::make_shared<FakeAppHandle>();
  host::AppHandlePtr handle() { return fake; }
  bool saw(const std::string& call) {
    auto c = fake->calls();
    return std::find(c.begin(), c.end(), call) != c.end();
  }
};

TEST_F(Shutdown, FirstCloseIsHeldBackThenTheShutdownThreadExitsZero) {
  testing_support::LogCapture log;
  EXPECT_TRUE(app::on_window_event(handle(), host::WindowEvent::CloseRequested));
  EXPECT_TRUE(saw("hide"));
  for (int i = 0; i < 200 && !saw("exit:0"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(saw("exit:0"));
  EXPECT_TRUE(app::SHUTDOWN_STARTED.load());
  // Later close requests and the window's destruction pass through.
  EXPECT_FALSE(app::on_window_event(handle(), host::WindowEvent::CloseRequested));
  EXPECT_FALSE(app::on_window_event(handle(), host::WindowEvent::Destroyed));
  auto records = log.records();
  auto at = [&](const std::string& m) {
    return std::find_if(records.begin(), records.end(), [&](auto& r) { return r.message == m; }) - records.begin();
  };
  EXPECT_LT(at("Mavrikon shutdown started"), at("Mavrikon shutdown complete"));
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](auto& r) { return r.message == "Mavrikon shutdown started"; }),
            1);
}

// A shut-down that begins elsewhere between the close handler's check and its thread: the
// thread must leave the exit to the shut-down that is running, not end the loop under it.
TEST_F(Shutdown, ShutdownThreadThatLostTheRaceDoesNotExit) {
  struct RacingHandle : FakeAppHandle {
    void hide_windows() override {
      FakeAppHandle::hide_windows();
      app::SHUTDOWN_STARTED.store(true);
    }
  };
  auto racing = std::make_shared<RacingHandle>();
  EXPECT_TRUE(app::on_window_event(racing, host::WindowEvent::CloseRequested));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto calls = racing->calls();
  EXPECT_EQ(calls, std::vector<std::string>{"hide"});
}

// A second close destroys the window while the shut-down thread still works; the end of
// the loop must wait for it, or the last health figures are lost.
TEST_F(Shutdown, EndOfTheLoopWaitsForTheRunningShutdown) {
  struct HoldingSink : logging::Sink {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false;
    void write(const logging::Record& r) override {
      if (r.message != "Mavrikon shutdown started") return;
      std::unique_lock<std::mutex> l(mutex);
      entered = true;
      changed.notify_all();
      changed.wait(l, [&] { return released; });
    }
  };
  auto sink = std::make_shared<HoldingSink>();
  logging::set_sink(sink);
  std::thread shutdown([&] { EXPECT_TRUE(app::shutdown_runtime(handle())); });
  {
    std::unique_lock<std::mutex> l(sink->mutex);
    sink->changed.wait(l, [&] { return sink->entered; });
  }
  std::atomic<bool> waited{false};
  std::thread loop_end([&] {
    app::wait_for_shutdown();
    waited = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(waited.load());
  {
    std::lock_guard<std::mutex> l(sink->mutex);
    sink->released = true;
  }
  sink->changed.notify_all();
  loop_end.join();
  shutdown.join();
  EXPECT_TRUE(waited.load());
  logging::set_sink(nullptr);
  app::wait_for_shutdown();  // none running: at once
}

TEST_F(Shutdown, RunsOnceWhoeverCallsFirst) {
  EXPECT_TRUE(app::shutdown_runtime(handle()));
  EXPECT_FALSE(app::shutdown_runtime(handle()));
}

TEST_F(Shutdown, DestroyedWindowShutsDownOnTheCallingThread) {
  EXPECT_FALSE(app::on_window_event(handle(), host::WindowEvent::Destroyed));
  EXPECT_TRUE(app::SHUTDOWN_STARTED.load());
  EXPECT_FALSE(app::shutdown_runtime(handle()));
}

TEST_F(Shutdown, SecondStartBringsTheWindowForwardUnlessShuttingDown) {
  testing_support::LogCapture log;
  app::on_second_start(handle());
  EXPECT_EQ(fake->calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_TRUE(log.contains("Second Mavrikon instance started; focusing the existing window"));
  app::SHUTDOWN_STARTED.store(true);
  app::on_second_start(handle());
  EXPECT_EQ(fake->calls().size(), 3u);
}

TEST(BlockingDialogs, AnswerFromTheScriptAndNeverBlockTheMainThread) {
  FakeAppHandle fake;
  fake.choices.push_back(std::filesystem::path("/tmp/backup.json"));
  auto chosen = host::save_file_blocking(fake, {"Export Database Backup", {{"JSON Backup", {"json"}}}, "b.json"});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, "/tmp/backup.json");
  EXPECT_FALSE(host::open_file_blocking(fake, {"Import Database Backup", {}, ""}));  // cancelled
  fake.main_thread = true;
  fake.choices.push_back(std::filesystem::path("/never"));
  EXPECT_FALSE(host::pick_folder_blocking(fake, "Choose"));
  EXPECT_EQ(fake.dialogs().size(), 2u);
}

}  // namespace
