// The app watchdog against the simulated phone (its launches, lock screen and uptime through
// the real adb client) with a real database in a temporary folder and a manual clock.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "adb.hpp"
#include "automations/app_watchdog.hpp"
#include "db.hpp"
#include "log_capture.hpp"
#include "screens.hpp"
#include "simphone.hpp"
#include "temp_dir.hpp"

namespace {

using automations::ManualClock;
using automations::app_watchdog::AppWatchdogAutomation;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string SERIAL = "SIM0001";
// start() stores no package in the database, so this has to equal the one the watchdog uses when
// app_package is not set. RefusedPackage is the test that stores another.
const std::string GAME = "com.TechTreeGames.TheTower";

// Builds a one-phone scenario with the game installed. The extras are applied last and replace
// whole keys without merging, so a test can also override the serial or the package list.
Json scenario(const Json& device_extra) {
  Json s = testing_support::SimPhone::default_scenario();
  auto& d = s["devices"][0];
  d["packages"] = {{GAME, {{"activity", "com.unity3d.player.UnityPlayerActivity"}}}};
  for (auto& [k, v] : device_extra.items()) d[k] = v;
  return s;
}

// Tests call start() before they use sim_ or w_, which are null until then. Members are destroyed
// in reverse order: the watchdog goes before the database and the phone, and the temporary folder
// goes last.
class Watchdog : public ::testing::Test {
 protected:
  void start(const Json& device_extra = Json::object()) {
    sim_.reset();  // one simulated phone at a time: each owns the same folder
    sim_ = std::make_unique<testing_support::SimPhone>(scenario(device_extra));
    sim_->apply_env();
    // Tests reuse a serial for phones that behave differently, so what the adb layer remembers
    // about the previous phone must not carry over.
    adb::testing::forget_device_features();
    // The path is the same on each start() within one test, so settings stored in the database
    // outlast a restart of the simulated phone.
    auto opened = db::Database::open(dir_ / "mavrikon.db");
    ASSERT_TRUE(opened) << opened.error();
    db_ = *opened;
    w_ = std::make_unique<AppWatchdogAutomation>(db_, clock_);
    // The constructor looks for template files itself. Clearing both keeps the results independent
    // of what lies on disk; tests that need a template set their own.
    w_->set_templates(std::nullopt, std::nullopt);
    w_->set_enabled(true);
  }
  // Returns the arguments of each logged input of one kind, as text. The log grows from start()
  // on, so tests that count the inputs of a single step clear it first by passing true to
  // input_log().
  std::vector<std::string> inputs(const std::string& kind, const std::string& serial = SERIAL) {
    std::vector<std::string> out;
    for (const auto& e : sim_->input_log(serial))
      if (e["kind"] == kind) out.push_back(e["args"].dump());
    return out;
  }

  testing_support::TempDir dir_;
  std::unique_ptr<testing_support::SimPhone> sim_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<AppWatchdogAutomation> w_;
};

TEST_F(Watchdog, Settings) {
  start();
  struct Case {
    Json settings;
    std::string key;
    Json stored;
  };
  // Limits differ by key: 5000 is kept as recovery cooldown but becomes 3600 as resume timeout.
  // Counts drop their fraction (2.5 gives 2), and 4294967298, which is 2^32 + 2, saturates at the
  // largest 32-bit integer where a plain narrowing would give 2. Switches accept text after
  // trimming and ignoring case, so " Yes " is true, while an unknown word such as "enabled" is
  // false and a nonzero number is true.
  const std::vector<Case> cases{
      {{{"check_interval_secs", -3}}, "check_interval_secs", 0.0},
      {{{"recovery_cooldown_secs", 5000}}, "recovery_cooldown_secs", 5000.0},
      {{{"resume_after_restart_timeout_secs", 5000}}, "resume_after_restart_timeout_secs", 3600.0},
      {{{"offline_dialog_match_threshold", 0.2}}, "offline_dialog_match_threshold", 0.5},
      {{{"resume_after_restart_match_threshold", 0}}, "resume_after_restart_match_threshold", 0.1},
      {{{"bad_check_threshold", 2.5}}, "bad_check_threshold", 2},
      {{{"bad_check_threshold", 0}}, "bad_check_threshold", 1},
      {{{"bad_check_threshold", 4294967298ll}}, "bad_check_threshold", 2147483647},
      {{{"hard_restart_after_failed_launches", 50}}, "hard_restart_after_failed_launches", 50},
      {{{"keyguard_recovery_enabled", " Yes "}}, "keyguard_recovery_enabled", true},
      {{{"keyguard_recovery_enabled", 0}}, "keyguard_recovery_enabled", false},
      {{{"keyguard_recovery_enabled", "0"}}, "keyguard_recovery_enabled", false},
      {{{"keyguard_recovery_enabled", "enabled"}}, "keyguard_recovery_enabled", false},
      {{{"keyguard_recovery_enabled", 2}}, "keyguard_recovery_enabled", true},
  };
  for (const auto& c : cases) {
    AppWatchdogAutomation w(db_, clock_);
    w.configure(c.settings.get<automations::Settings>());
    Json value;
    // The schema reports the stored value, so it serves as the read-back. A missing key leaves
    // value null, which equals none of the expected values.
    for (const auto& d : w.settings_schema())
      if (d["key"] == c.key) value = d["value"];
    EXPECT_EQ(value, c.stored) << c.settings.dump();
  }
  struct File {
    std::string yaml;
    bool enabled, out_of_focus;
  };
  // The two switches are read by different rules: a bare 1 does not turn on enabled, though a
  // quoted '1' or yes does, while a bare 1 does turn on recover_when_out_of_focus. Without an
  // enabled key the watchdog stays off.
  const std::vector<File> files{
      {"app_watchdog: {check_interval_secs: 3}", false, false},
      {"app_watchdog: {enabled: 1}", false, false},
      {"app_watchdog: {enabled: '1'}", true, false},
      {"app_watchdog: {enabled: yes, recover_when_out_of_focus: 0}", true, false},
      {"app_watchdog: {enabled: true, recover_when_out_of_focus: 1}", true, true},
  };
  for (const auto& f : files) {
    AppWatchdogAutomation w(db_, clock_);
    // Starts from false, so a true at the end can only have come from the file.
    w.configure({{"recover_when_out_of_focus", false}});
    w.init_from_config(YAML::Load(f.yaml));
    EXPECT_EQ(w.enabled(), f.enabled) << f.yaml;
    bool focus = false;
    for (const auto& d : w.settings_schema())
      if (d["key"] == "recover_when_out_of_focus") focus = d["value"];
    EXPECT_EQ(focus, f.out_of_focus) << f.yaml;
  }
}

TEST_F(Watchdog, Status) {
  {
    // Its own look-up, not a setting: no warning, and the line says where it looked.
    testing_support::LogCapture logs;
    // The look-up runs in the constructor, so the log capture has to exist before this object.
    // start() has not run yet, hence db_ is still null here; the object is built only for its log
    // line.
    AppWatchdogAutomation quiet(db_, clock_);
    bool said = false;
    for (const auto& r : logs.records()) {
      if (!r.message.starts_with("[app_watchdog] Resume template not found: ")) continue;
      said = true;
      EXPECT_NE(r.level, logging::Level::Warn);
      EXPECT_NE(r.message.find("resume_after_restart.png"), std::string::npos) << r.message;
    }
    EXPECT_TRUE(said);
  }
  start();
  auto s = w_->get_status();
  EXPECT_EQ(s["state"], "waiting_for_resume_template");
  EXPECT_EQ(s["note"], "Resume template not found -- place resume_after_restart.png in templates/");
  // Switching the resume feature off also removes the complaint about its template: the state
  // falls back to idle and the note becomes empty.
  w_->configure({{"resume_after_restart_enabled", false}});
  s = w_->get_status();
  EXPECT_EQ(s["state"], "idle");
  EXPECT_EQ(s["note"], "");
  // Null stands for "not measured yet" and is kept apart from a real false or 0. The counters
  // below start at 0 because they count events instead of reporting a reading.
  for (const char* key : {"keyguard_showing", "device_uptime_secs", "last_reason", "last_action", "foreground_package",
                          "is_running", "last_error", "last_resume_confidence"})
    EXPECT_TRUE(s[key].is_null()) << key;
  for (const char* key : {"recoveries", "keyguard_recoveries", "offline_dialog_recoveries", "resumes_after_restart", "bad_checks"})
    EXPECT_EQ(s[key], 0) << key;
}

TEST_F(Watchdog, DefaultsTimelineWithAGameThatStaysClosed) {
  start();
  // A wait for the resume prompt would suspend the app checks and break the timeline.
  w_->configure({{"resume_after_restart_enabled", false}});
  // Every launch fails on the phone, and the game is gone again right after each start.
  sim_->inject_fault({{"kind", "exit"}, {"match", "monkey|am start"}, {"code", 1}, {"stderr", "launch refused"}, {"times", 1000}});
  std::vector<std::string> seen;
  for (int t = 0; t <= 110; t += 10) {
    auto e = w_->on_tick_without_frame(SERIAL, false);
    // Clears the running list after each tick, so the next check finds the game closed whatever
    // the last launch did.
    sim_->update({{"running", Json::array()}}, SERIAL);
    std::string what = w_->state();
    if (e) what += ":" + (*e)["action"].get<std::string>();
    seen.push_back(std::to_string(t) + " " + what);
    clock_->advance(10s);
  }
  // The first bad check at 0 s only counts; the second at 10 s reaches the default threshold and
  // launches. The next launch comes at 60 s, as 40 s after a launch is still cooldown and 50 s is
  // not. After two failed launches the third attempt, at 110 s, escalates to a force-stop followed
  // by a launch.
  EXPECT_EQ(seen, (std::vector<std::string>{"0 not_running", "10 not_running:launch_app", "20 cooldown", "30 cooldown",
                                            "40 cooldown", "50 cooldown", "60 not_running:launch_app", "70 cooldown",
                                            "80 cooldown", "90 cooldown", "100 cooldown",
                                            "110 not_running:force_stop_launch"}));
  EXPECT_EQ(w_->get_status()["recoveries"], 0) << "three launches, every one refused: nothing came back";
  EXPECT_EQ(w_->get_status()["last_error"], "Launch may have failed: launch refused");
  EXPECT_EQ(inputs("force_stop").size(), 1u);
}

TEST_F(Watchdog, RelaunchAndHealth) {
  start();
  // A threshold of 1 lets the first bad check act, so no warm-up tick is needed.
  w_->configure({{"bad_check_threshold", 1}});
  // No resume template: the relaunch starts no wait, so the checks go on.
  auto e = w_->on_tick_without_frame(SERIAL, false);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["event"], "app_recovery");
  EXPECT_EQ((*e)["ok"], true);
  EXPECT_EQ((*e)["reason"], "not_running");
  EXPECT_EQ(w_->get_status()["recoveries"], 1) << "a launch that worked counts";
  // The state still shows what the check found. It turns healthy only when a later check sees the
  // game running, not because the launch command succeeded.
  EXPECT_EQ(w_->state(), "not_running");
  // The launch may go out through either tool, so one of the two logs being filled is enough.
  EXPECT_FALSE(inputs("monkey").empty() && inputs("am_start").empty());
  clock_->advance(10s);
  EXPECT_FALSE(w_->on_tick_without_frame(SERIAL, false));
  EXPECT_EQ(w_->state(), "healthy");
  EXPECT_EQ(w_->bad_checks(), 0);
  EXPECT_EQ(w_->failed_launches(), 0);
  // Another app in front.
  sim_->update({{"foreground", {{"package", "com.android.settings"}}}}, SERIAL);
  clock_->advance(10s);
  w_->on_tick_without_frame(SERIAL, false);
  EXPECT_EQ(w_->get_status()["last_reason"], "out_of_focus");
  EXPECT_EQ(w_->state(), "cooldown");  // the relaunch at 0 s was 20 s ago
  // The phone is left as it was, with settings still in front. With this switch off a running game
  // counts as healthy wherever it is.
  w_->configure({{"recover_when_out_of_focus", false}});
  clock_->advance(10s);
  w_->on_tick_without_frame(SERIAL, false);
  EXPECT_EQ(w_->state(), "healthy");
}

TEST_F(Watchdog, ResumeWait) {
  start();
  // The patch is 200 wide and 80 high, the size of the region it is copied into further down. It
  // is textured so that it stands out from the flat screen when matched.
  cv::Mat prompt = testing_support::texture(200, 80, 3);
  w_->set_templates(std::nullopt, prompt);
  w_->configure({{"bad_check_threshold", 1}});
  // A relaunch in dry run launched nothing, so no prompt is waited for.
  auto dry = w_->on_tick_without_frame(SERIAL, true);
  ASSERT_TRUE(dry);
  EXPECT_EQ((*dry)["event"], "app_recovery");
  EXPECT_EQ((*dry)["ok"], true);
  EXPECT_EQ(w_->state(), "not_running");
  // Forgets the dry run's recovery, so the next tick can relaunch at once although the clock has
  // not moved.
  w_->on_device_changed();
  ASSERT_TRUE(w_->on_tick_without_frame(SERIAL, false));
  EXPECT_EQ(w_->state(), "waiting_for_resume");
  // No app check while waiting.
  sim_->commands(SERIAL, true);
  clock_->advance(20s);
  // cv::Mat takes rows before columns: 2400 high and 1080 wide. A flat grey screen holds no
  // prompt, so the wait goes on.
  cv::Mat screen(2400, 1080, CV_8UC1, cv::Scalar(30));
  EXPECT_FALSE(w_->on_tick(&screen, SERIAL, false));
  for (const auto& c : sim_->commands(SERIAL)) EXPECT_EQ(c["command"].get<std::string>().find("pidof"), std::string::npos);
  // The prompt appears: tapped at its centre.
  prompt.copyTo(screen(cv::Rect(440, 1500, 200, 80)));
  auto e = w_->on_tick(&screen, SERIAL, false);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["event"], "app_resume_after_restart");
  EXPECT_EQ((*e)["ok"], true);
  // Centre of the pasted prompt: 440 + 200 / 2 = 540 and 1500 + 80 / 2 = 1540, with 2 px of slack
  // for the matcher.
  EXPECT_NEAR((*e)["x"].get<int>(), 540, 2);
  EXPECT_NEAR((*e)["y"].get<int>(), 1540, 2);
  EXPECT_EQ(w_->state(), "healthy");
  EXPECT_EQ(w_->get_status()["resumes_after_restart"], 1);

  // A zero timeout ends the next wait on the next call.
  w_->on_device_changed();
  w_->configure({{"resume_after_restart_timeout_secs", 0}});
  // Closes the game again so that there is something to relaunch; a wait starts only after a real
  // launch.
  sim_->update({{"running", Json::array()}, {"foreground", {{"package", "com.android.launcher3"}}}}, SERIAL);
  ASSERT_TRUE(w_->on_tick_without_frame(SERIAL, false));
  EXPECT_EQ(w_->state(), "waiting_for_resume");
  // The clock has not moved since the relaunch, so zero elapsed seconds already meets a timeout of
  // zero. The wait ends with its own event and the state returns to healthy instead of launching
  // once more.
  auto timeout = w_->on_tick_without_frame(SERIAL, false);
  ASSERT_TRUE(timeout);
  EXPECT_EQ((*timeout)["event"], "app_resume_after_restart_timeout");
  EXPECT_EQ(w_->state(), "healthy");
}

TEST_F(Watchdog, OfflineDialog) {
  // The game runs in front, so the app check has nothing to repair and an event can only come from
  // the dialog.
  start({{"running", {GAME}}, {"foreground", {{"package", GAME}}}});
  cv::Mat ok_button = testing_support::texture(120, 60, 9);
  w_->set_templates(ok_button, std::nullopt);
  w_->configure({{"resume_after_restart_enabled", false}});
  struct Case {
    std::string name;
    cv::Point at;  // top-left of the button on screen
    bool tapped;
  };
  // The same button at the same x in both cases; only its height on screen decides. A perfect
  // match outside the expected region must not be tapped.
  const std::vector<Case> cases{{"inside its region", {480, 1200}, true}, {"outside its region", {480, 300}, false}};
  for (const auto& c : cases) {
    cv::Mat screen(2400, 1080, CV_8UC1, cv::Scalar(40));
    ok_button.copyTo(screen(cv::Rect(c.at, ok_button.size())));
    clock_->advance(30s);
    // Clears earlier taps so that the count below belongs to this case alone.
    sim_->input_log(SERIAL, true);
    auto e = w_->on_tick(&screen, SERIAL, false);
    EXPECT_EQ(e.has_value(), c.tapped) << c.name;
    EXPECT_EQ(inputs("tap").size(), c.tapped ? 1u : 0u) << c.name;
    if (e) {
      EXPECT_EQ((*e)["event"], "app_offline_dialog_recovery");
      EXPECT_NEAR((*e)["x"].get<int>(), c.at.x + 60, 2);
      EXPECT_NEAR((*e)["y"].get<int>(), c.at.y + 30, 2);
    }
  }
  // Dry run: counted, nothing sent.
  cv::Mat screen(2400, 1080, CV_8UC1, cv::Scalar(40));
  ok_button.copyTo(screen(cv::Rect(480, 1200, 120, 60)));
  clock_->advance(30s);
  sim_->input_log(SERIAL, true);
  ASSERT_TRUE(w_->on_tick(&screen, SERIAL, true));
  // One real tap from the first case plus this dry run; the button outside its region was not
  // counted.
  EXPECT_EQ(w_->get_status()["offline_dialog_recoveries"], 2);
  EXPECT_TRUE(inputs("tap").empty());
}

TEST_F(Watchdog, LockScreenAndBootGrace) {
  start({{"locked", true}, {"unlock", "dismiss"}, {"uptime", 30}});
  w_->configure({{"resume_after_restart_enabled", false}});
  auto e = w_->on_tick_without_frame(SERIAL, false);
  // A lock screen is handled on the first call, without gathering bad checks, and that call ends
  // with the unlock. The app check waits for the next one.
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["event"], "app_keyguard_recovery");
  EXPECT_EQ((*e)["ok"], true);
  EXPECT_EQ(w_->state(), "keyguard_recovered");
  EXPECT_EQ(w_->get_status()["keyguard_showing"], false);
  EXPECT_FALSE(inputs("dismiss-keyguard").empty());
  // Uptime 30 s is inside the 120 s grace.
  EXPECT_FALSE(w_->on_tick_without_frame(SERIAL, false));
  EXPECT_EQ(w_->state(), "boot_grace");
  EXPECT_NEAR(w_->get_status()["device_uptime_secs"].get<double>(), 30, 5);
  // With no grace to apply there is no need for the uptime, so the earlier reading is replaced by
  // null instead of being kept as a stale number.
  w_->configure({{"post_boot_grace_secs", 0}});
  clock_->advance(10s);
  w_->on_tick_without_frame(SERIAL, false);
  EXPECT_TRUE(w_->get_status()["device_uptime_secs"].is_null());

  // Locked again and never unlockable: held at the gate, until the switch is turned off.
  sim_->update({{"locked", true}, {"unlock", "never"}}, SERIAL);
  // Drops the memory of the earlier unlock, so the next tick deals with the new lock screen
  // straight away.
  w_->on_device_changed();
  w_->on_tick_without_frame(SERIAL, false);
  EXPECT_EQ(w_->get_status()["keyguard_showing"], true);
  clock_->advance(10s);
  EXPECT_FALSE(w_->on_tick_without_frame(SERIAL, false));
  EXPECT_EQ(w_->state(), "idle") << "no app check while the phone is locked";
  w_->configure({{"keyguard_recovery_enabled", false}});
  // Turning the switch off clears the reading to null, meaning "not asked", since keeping true
  // would claim a lock screen that is no longer watched.
  EXPECT_TRUE(w_->get_status()["keyguard_showing"].is_null());
  clock_->advance(10s);
  w_->on_tick_without_frame(SERIAL, false);
  EXPECT_NE(w_->state(), "idle");  // the app check ran
}

// Phones whose answers once misled the app check, with the game in front: a foldable that
// lists its cover screen's home first, and a phone listed only by its wireless service name.
TEST_F(Watchdog, StaysQuietWithTheGameInFrontOnAFoldableOrAPhoneNamedByItsWirelessService) {
  const Json game{{"package", GAME}, {"activity", "com.unity3d.player.UnityPlayerActivity"}};
  const Json cover{{"package", "com.android.systemui"}, {"activity", "com.android.systemui.subscreen.SubHomeActivity"}};
  struct Case {
    const char* what;
    std::string serial;
    Json device;
  };
  // The name contains a space and parentheses, so it must travel as one serial through every adb
  // call and through the parsing of the device list.
  const std::string WIRELESS = "adb-R5CT123ABC-fwfAYu (2)._adb-tls-connect._tcp";
  const Case cases[] = {
      {"a foldable", SERIAL, {{"foreground", game}, {"cover_display", cover}}},
      {"a wireless service name", WIRELESS, {{"serial", WIRELESS}, {"foreground", game}}},
      {"a foldable named by its wireless service", WIRELESS,
       {{"serial", WIRELESS}, {"foreground", game}, {"cover_display", cover}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.device);
    // A single misread foreground would cause a launch at once here, as the threshold is 1 and the
    // resume wait is off. That makes four quiet ticks meaningful.
    w_->configure({{"bad_check_threshold", 1}, {"resume_after_restart_enabled", false}});
    for (int tick = 0; tick < 4; ++tick) {
      EXPECT_FALSE(w_->on_tick_without_frame(c.serial, false)) << "tick " << tick;
      EXPECT_EQ(w_->state(), "healthy") << "tick " << tick;
      clock_->advance(10s);
    }
    EXPECT_EQ(w_->bad_checks(), 0);
    for (const char* kind : {"monkey", "am_start", "force_stop"}) EXPECT_TRUE(inputs(kind, c.serial).empty()) << kind;
  }
}

TEST_F(Watchdog, RefusedPackage) {
  start();
  // Put into a shell command unchecked, the part after the semicolon would run as a command of its
  // own. The name is expected to be refused before that, giving a failed recovery event with an
  // error text.
  db_->set_setting("app_package", "com.game; reboot");
  w_->configure({{"bad_check_threshold", 1}, {"resume_after_restart_enabled", false}});
  auto e = w_->on_tick_without_frame(SERIAL, false);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["event"], "app_recovery");
  EXPECT_EQ((*e)["ok"], false);
  EXPECT_TRUE((*e)["error"].is_string());
  // Looks at both ends: no logged command contains the word, and the phone itself counted no
  // reboot.
  for (const auto& c : sim_->commands(SERIAL)) EXPECT_EQ(c["command"].get<std::string>().find("reboot"), std::string::npos);
  EXPECT_EQ(sim_->state(SERIAL)["reboots"], 0);
}

// A check that could not ask the phone saw neither a running game nor a closed one: with the
// game in front all along, whatever the link does to the answers, nothing is launched or
// stopped, nothing counts as a bad check, and the watchdog says what it could not ask.
TEST_F(Watchdog, ChecksThatCouldNotAskNeverLaunchOrStopARunningGame) {
  struct Case {
    const char* name;
    std::vector<Json> faults;
    Json update;  // applied to the phone before the checks
    std::string error_part;
    bool healthy;  // the game was seen in front: it runs
  };
  // A failed query is a third answer beside "runs" and "closed". Each case breaks the link in
  // another way and names the error text expected in the status. In the last one the process list
  // goes unanswered, but the game being in front is proof enough that it runs, so the check is
  // healthy.
  const std::vector<Case> cases{
      {"every query dropped",
       {{{"kind", "drop"}, {"match", "dumpsys|pidof|ps"}}},
       Json::object(),
       "pidof failed: error: protocol fault",
       false},
      // The one byte of a process id is enough to say it runs; the focus is what went unasked.
      {"answers closed after one byte",
       {{{"kind", "truncate"}, {"match", "dumpsys|pidof|ps"}, {"bytes", 1}}},
       Json::object(),
       "foreground package not found",
       false},
      {"answers closed before a byte, exit 0",
       {{{"kind", "truncate"}, {"match", "dumpsys|pidof|ps"}, {"bytes", 0}, {"drop", false}}},
       Json::object(),
       "shell ps -A answered no process list",
       false},
      {"phone offline", {}, {{"state", "offline"}}, "device offline", false},
      {"processes unanswered, the game in front",
       {{{"kind", "drop"}, {"match", "^(pidof|ps)"}}},
       Json::object(),
       "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({{"running", {GAME}}, {"foreground", {{"package", GAME}}}});
    // These settings make the watchdog as quick to act as possible: one bad check suffices, there
    // is no cooldown, and one failed launch leads to a force-stop. A failed query mistaken for a
    // closed game would show up at once as an input on the phone.
    w_->configure({{"bad_check_threshold", 1},
                   {"recovery_cooldown_secs", 0},
                   {"hard_restart_after_failed_launches", 1},
                   {"post_boot_grace_secs", 0},
                   {"keyguard_recovery_enabled", false},
                   {"resume_after_restart_enabled", false}});
    // Faults are added after start(), because start() replaces the simulated phone.
    for (const auto& f : c.faults) sim_->inject_fault(f);
    if (!c.update.empty()) sim_->update(c.update, SERIAL);
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(w_->on_tick_without_frame(SERIAL, false)) << w_->get_status().dump();
      clock_->advance(10s);
    }
    const Json status = w_->get_status();
    EXPECT_EQ(w_->bad_checks(), 0) << status.dump();
    EXPECT_EQ(w_->failed_launches(), 0);
    EXPECT_EQ(status["recoveries"], 0);
    if (c.healthy) {
      EXPECT_EQ(status["state"], "healthy") << status.dump();
      EXPECT_EQ(status["is_running"], true);
    } else {
      EXPECT_EQ(status["state"], "check_failed") << status.dump();
      EXPECT_EQ(status["last_reason"], "check_failed");
      // Compared with false on purpose: null (not known) and true (a process id was seen) are both
      // fine, but "not running" would be a claim the check cannot support.
      EXPECT_NE(status["is_running"], false) << status.dump();
      ASSERT_TRUE(status["last_error"].is_string()) << status.dump();
      EXPECT_NE(status["last_error"].get<std::string>().find(c.error_part), std::string::npos) << status.dump();
    }
    for (const char* kind : {"monkey", "am_start", "force_stop"}) EXPECT_TRUE(inputs(kind).empty()) << kind;
    // Once the phone answers again, a game that really went is recovered as before.
    sim_->clear_faults();
    // Only now is the game really gone, with the phone back online and another app in front. The
    // three failed checks must have left no count behind, so this counts as the first bad check.
    sim_->update({{"state", "device"}, {"running", Json::array()}, {"foreground", {{"package", "com.android.launcher"}}}},
                 SERIAL);
    auto e = w_->on_tick_without_frame(SERIAL, false);
    ASSERT_TRUE(e) << w_->get_status().dump();
    EXPECT_EQ((*e)["reason"], "not_running");
    EXPECT_EQ((*e)["action"], "launch_app") << "a force-stop needs checks that saw the game not running";
  }
}

}  // namespace
