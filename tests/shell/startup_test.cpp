// Start-up and shut-down over a real database in a temporary folder and the in-memory
// shell handle: seeding, the failed-start text, the close handler and the run-once rule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fstream>

#include "app.hpp"
#include "app_shutdown.hpp"
#include "application_context.hpp"
#include "db.hpp"
#include "engine/engine.hpp"
#include "fake_host.hpp"
#include "log_capture.hpp"
#include "resources.hpp"
#include "scoped_env.hpp"
#include "shell/shell.hpp"
#include "simphone.hpp"
#include "temp_dir.hpp"
#include "util/fs.hpp"

namespace {

using testing_support::FakeAppHandle;
using Json = nlohmann::json;

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    app::testing::reset();
    env_.clear("ADB_DEVICE");
    auto opened = db::Database::open(dir.path() / "quarnix.db");
    ASSERT_TRUE(opened) << opened.error();
    database = *opened;
  }
  void TearDown() override { app::testing::reset(); }
  Json stored(const std::string& key) {
    auto v = database->get_setting(key);
    return v && *v ? **v : Json("<absent>");
  }
  testing_support::Environment env_;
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
  env_.set("ADB_DEVICE", "");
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
  env_.set("ADB_DEVICE", "bad\x07serial");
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

// The whole set-up sequence with the in-memory shell handle: a real log folder, a real
// database, and the variables that point elsewhere cleared.
class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    app::testing::reset();
    resources::testing::reset();
    for (const char* v : {"QUARNIX_CONFIG", "QUARNIX_TEMPLATE_DIR", "QUARNIX_DATA_DIR", "QUARNIX_TESSERACT",
                          "QUARNIX_ADB", "ADB_DEVICE", "MAVRIKON_API_URL", "MAVRIKON_API_TOKEN", "MAVRIKON_WEBKIT",
                          "ANDROID_SERIAL"})
      env_.clear(v);
    // The started program's threads ask for devices: a server of the test's own answers that
    // there are none (where nothing listens, the adb client would start a real server).
    for (const auto& [k, v] : phone.env()) env_.set(k.c_str(), v);
    fake->resources = dir / "resources";
    fake->data = dir / "data";
    fake->logs = dir / "data" / "logs";
    std::filesystem::create_directories(fake->resources);
  }
  void TearDown() override {
    testing_support::shut_down_app(fake);
    logging::set_sink(nullptr);
    app::testing::reset();
    resources::testing::reset();
  }
  std::string log_file() {
    auto text = util::fs::read_file_limited(fake->logs / "Mavrikon.log", 1 << 20);
    return text ? *text : "";
  }
  bool saw_exit() {
    auto c = fake->calls();
    return std::find(c.begin(), c.end(), "exit:0") != c.end();
  }
  testing_support::SimPhone phone{nlohmann::json{{"devices", nlohmann::json::array()}}};
  testing_support::Environment env_;
  testing_support::TempDir dir;
  std::shared_ptr<FakeAppHandle> fake = std::make_shared<FakeAppHandle>();
};

// What the resource look-up and the configuration loader say comes before the log file
// exists; it reaches the file all the same, in order, ahead of the later steps.
TEST_F(Setup, StartUpLinesReachTheLogFileInTheOrderOfTheSteps) {
  std::ofstream(fake->resources / "config.yaml") << "log_level: info\nsection: [1, 2\n";
  ASSERT_TRUE(app::setup(fake));
  std::string log = log_file();
  std::vector<std::string> in_order = {
      "[app_lib::resources][INFO] Config resource path: " + (fake->resources / "config.yaml").string(),
      "[app_lib::resources][WARN] Template resource dir not found",
      "[app_lib][WARN] Config file " + (fake->resources / "config.yaml").string() + " is not valid YAML (line ",
      "[app_lib][INFO] Mavrikon 1.31.0+0 started"};
  std::size_t at = 0;
  for (const auto& line : in_order) {
    auto found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n--- in ---\n" << log;
    at = found;
  }
  // The database was opened in the data folder and seeded before the start was announced.
  auto state = app::shared_state();
  ASSERT_TRUE(state && state->db);
  EXPECT_EQ(**state->db->get_setting("app_package"), "com.TechTreeGames.TheTower");
  EXPECT_TRUE(state->stream);
}

TEST_F(Setup, AFailedOpenSeedsNothingAndALaterStartSeedsEverything) {
  std::filesystem::create_directories(fake->data);
  const std::string garbage(4096, 'x');
  std::ofstream(fake->data / "quarnix.db") << garbage;
  ASSERT_TRUE(app::setup(fake));
  EXPECT_TRUE(app::SHUTDOWN_STARTED.load());
  EXPECT_FALSE(app::shared_state());
  auto dialogs = fake->dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, "message:error");
  EXPECT_EQ(dialogs[0].title, "Mavrikon could not start");
  EXPECT_EQ(fake->calls(), (std::vector<std::string>{"hide", "exit:1"}));
  EXPECT_EQ(*util::fs::read_file_limited(fake->data / "quarnix.db", 1 << 20), garbage);  // untouched
  EXPECT_NE(log_file().find("[app_lib][ERROR] Mavrikon could not start: Mavrikon could not open its database at"),
            std::string::npos);

  std::filesystem::remove(fake->data / "quarnix.db");
  app::testing::reset();
  resources::testing::reset();
  ASSERT_TRUE(app::setup(fake));
  auto state = app::shared_state();
  ASSERT_TRUE(state && state->db);
  for (const char* key : {"adb_device", "app_package", "poll_interval", "click_jitter_px", "log_level", "dry_run",
                          "stream_max_size", "stream_max_fps", "stream_bit_rate_mbps", "game_graphics_backend",
                          "detector_backend", "detector_auto_report", "health_daily_enabled",
                          "engine.desired_running"}) {
    auto v = state->db->get_setting(key);
    EXPECT_TRUE(v && *v) << key;
  }
}

TEST_F(Setup, ALogFolderThatCannotBeUsedCostsOnlyTheFileLog) {
  std::ofstream(dir / "a-file") << "x";
  struct Case {
    const char* name;
    std::filesystem::path logs;  // empty: the shell has none
  };
  for (const Case& c : {Case{"under a file", dir / "a-file" / "logs"}, Case{"none", {}}}) {
    testing_support::shut_down_app(fake);
    app::testing::reset();
    resources::testing::reset();
    fake->logs = c.logs;
    auto r = app::setup(fake);
    EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    EXPECT_TRUE(app::shared_state()) << c.name;
  }
}

// A step that never finishes (here the engine lock, which a command keeps) must not keep a
// process whose window is gone: the guard ends it once the bound has passed, saying which
// step was still running, without the lines of an orderly end.
struct GuardEnd {
  std::mutex mutex;
  std::condition_variable called;
  std::optional<int> code;
  static GuardEnd& get() {
    static auto* g = new GuardEnd;
    return *g;
  }
  static void record(int code) {
    {
      std::lock_guard<std::mutex> l(get().mutex);
      get().code = code;
    }
    get().called.notify_all();
  }
};

TEST_F(Setup, AShutdownStepThatNeverEndsStillEndsTheProcess) {
  app::testing::set_shutdown_end(&GuardEnd::record);
  app::testing::set_shutdown_bound(std::chrono::milliseconds(300));
  ASSERT_TRUE(app::setup(fake));
  auto state = app::shared_state();
  {
    auto held = state->engine->lock();
    EXPECT_TRUE(app::on_window_event(fake, host::WindowEvent::CloseRequested));
    std::unique_lock<std::mutex> l(GuardEnd::get().mutex);
    // The hang guard only: the process's end comes after the bound.
    ASSERT_TRUE(GuardEnd::get().called.wait_for(l, std::chrono::seconds(120), [] { return GuardEnd::get().code.has_value(); }));
    EXPECT_EQ(*GuardEnd::get().code, 0);
  }
  const std::string log = log_file();
  const auto started = log.find("[app_lib][INFO] Mavrikon shutdown started");
  const auto cut = log.find("[app_lib][ERROR] Mavrikon shutdown did not finish within 300 ms: still stopping the engine; "
                            "ending the process");
  ASSERT_NE(started, std::string::npos) << log;
  ASSERT_NE(cut, std::string::npos) << log;
  EXPECT_LT(started, cut);
  EXPECT_EQ(log.find("Mavrikon shutdown complete"), std::string::npos) << log;
  // Let go, the shut-down finishes on its own before the test's folder goes.
  for (int i = 0; i < 24000 && !saw_exit(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(saw_exit());
}

TEST_F(Setup, AnEmptyDataFolderVariableIsRefused) {
  env_.set("QUARNIX_DATA_DIR", "");
  auto r = app::setup(fake);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("QUARNIX_DATA_DIR is set but empty"), std::string::npos) << r.error();
  EXPECT_FALSE(app::shared_state());
  EXPECT_FALSE(std::filesystem::exists("quarnix.db"));
}

// A thread the system refuses for the application context ends the process with 101.
TEST(ContextThread, ARefusedThreadExitsWith101) {
  struct NoShell : host::Shell {
    void single_instance(std::function<void(const host::AppHandlePtr&)>) override {}
    void commands(host::CommandTable) override {}
    void setup(host::SetupFn) override {}
    void window_events(host::WindowEventHandler) override {}
    std::expected<int, std::string> run(std::shared_ptr<const application_context::AppContext>) override { return 0; }
  };
  EXPECT_EXIT(
      {
        app::testing::set_context_stack(std::size_t(1) << 46);
        NoShell shell;
        app::run(shell);
      },
      ::testing::ExitedWithCode(101), "unable to create thread with 8MiB stack");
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

// A dialog answer without a local file name comes as a URI: only a file on this machine gives
// a path; anything else gives the reason it is none.
TEST(DialogAnswers, OnlyAUriOfALocalFileIsAPath) {
  struct Case {
    const char* uri;
    const char* path;    // the path; nullptr: none
    const char* reason;  // a part of the reason
  } cases[] = {
      {"file:///tmp/report%20one.json", "/tmp/report one.json", nullptr},
      {"file://localhost/tmp/a.json", "/tmp/a.json", nullptr},
      {"sftp://nas.example/home/kim/a.json", nullptr, "sftp://nas.example/home/kim/a.json"},
      {"smb://server/share/a.json", nullptr, "\u201cfile\u201d"},
      {"file://nas.example/tmp/a.json", nullptr, "another host"},
      {"", nullptr, "no location"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto local = shell::local_path_of(c.uri);
    if (c.path) {
      ASSERT_TRUE(local) << local.error();
      EXPECT_EQ(*local, c.path);
    } else {
      ASSERT_FALSE(local) << *local;
      EXPECT_NE(local.error().find(c.reason), std::string::npos) << local.error();
    }
  }
}

}  // namespace
