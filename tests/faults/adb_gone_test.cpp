// adb going away under the running program: the adb server killed while a capture, a tap, a
// pull of the save and the live stream are under way, then started again; the phone unplugged
// (it comes back on a new transport) and rebooted (offline, then back without the game).
// Each time the engine says what happened in the player's words, taps nothing it saw before
// the gap, carries on by itself once the phone is back, and no call outlives its time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../detector/environment.hpp"
#include "../detector/fixtures.hpp"
#include "../scrcpy/page_channel.hpp"
#include "adb.hpp"
#include "eventually.hpp"
#include "program_run.hpp"
#include "scoped_env.hpp"
#include "scrcpy.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::ProgramRun;
using testing_support::SimPhone;
using Json = util::json::Json;
namespace fx = detector_fixtures;
using Clock = std::chrono::steady_clock;

const std::string SERIAL = ProgramRun::SERIAL;
const std::string NOT_CONNECTED =
    "USB device SIM0001 is not connected or not authorized. Check the data cable, enable USB debugging, and "
    "accept the authorization prompt on the phone.";
const std::string OFFLINE =
    "Device SIM0001 is offline. Reconnect its data cable or restart the device, then check ADB again.";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long threads_now() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("Threads:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  return -1;
}

// The program in a battle, with a static gem that a tap takes away.
class AdbGone : public ::testing::Test {
 protected:
  void SetUp() override {
    run_ = std::make_unique<ProgramRun>(phone_, templates_.config());
    const cv::Point centre{540, 1500};
    const cv::Mat button = fx::static_gem();
    cv::Mat plain = fx::background({1080, 2400}, 5);
    fx::paste_hud(plain);
    cv::Mat gem = plain.clone();
    fx::paste(gem, button, centre, 1.0);
    run_->show("battle", plain);
    run_->show("gem", gem);
    const int hw = button.cols / 2, hh = button.rows / 2;
    transitions_ = Json::array({{{"on", "tap"},
                                 {"from", "gem"},
                                 {"region", {centre.x - hw, centre.y - hh, centre.x + hw, centre.y + hh}},
                                 {"screen", "battle"}}});
    phone_.update({{"transitions", transitions_}});
    phone_.set_screen("battle");
    run_->enable("static_gem",
                 {{"claim_delay_min", 0}, {"claim_delay_max", 0}, {"click_jitter_px", 0}, {"post_claim_cooldown", 1}});
  }
  void TearDown() override {
    const auto t = Clock::now();
    run_->stop();
    EXPECT_LT(seconds_since(t), 10.0) << "the engine thread did not stop in time";
  }

  // The engine runs and frames come.
  void start() {
    run_->start();
    ASSERT_TRUE(frames_flow()) << run_->status().dump();
    threads_ = threads_now();
  }
  // Back after a gap: no thread the gap left waiting is still there.
  void no_thread_left_over() {
    EXPECT_TRUE(eventually([&] { return threads_now() <= threads_; }, 10s))
        << threads_now() << " threads, " << threads_ << " before the gap";
  }
  std::uint64_t capture_calls() {
    const Json c = run_->status()["perception"]["capture"]["calls"];
    return c.is_number() ? c.get<std::uint64_t>() : 0;
  }
  // Frames arrive again: the phone is no problem, and several captures ran since.
  bool frames_flow() {
    if (!eventually([&] { return run_->status()["device_problem"].is_null() && capture_calls() > 0; }, 30s))
      return false;
    const auto from = capture_calls();
    return eventually([&] { return run_->status()["device_problem"].is_null() && capture_calls() >= from + 4; }, 30s);
  }
  std::string problem() {
    const Json p = run_->status()["device_problem"];
    return p.is_string() ? p.get<std::string>() : "";
  }
  bool problem_is(const std::string& text) {
    return eventually([&] { return problem() == text; }, 30s);
  }
  bool problem_starts(const std::string& text) {
    return eventually([&] { return problem().starts_with(text); }, 30s);
  }
  std::size_t held() { return phone_.call("held").size(); }
  // The device's events in order: "device_unavailable: reason" and "device_available".
  std::vector<std::string> device_events() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : run_->events()) {
      const std::string event = payload.is_object() ? payload.value("event", "") : "";
      if (event == "device_unavailable") out.push_back(event + ": " + payload.value("error", ""));
      if (event == "device_available") out.push_back(event);
    }
    return out;
  }
  // The phone as it would come back: the same game, pictures and taps.
  Json device_again(const std::string& screen) {
    Json d = ProgramRun::scenario()["devices"][0];
    d["screens"] = {{"battle", {{"png", (run_->dir() / "battle.png").string()}}},
                    {"gem", {{"png", (run_->dir() / "gem.png").string()}}}};
    d["screen"] = screen;
    d["transitions"] = transitions_;
    return d;
  }
  // One gem shown now is tapped once, on a frame of now.
  void one_gem_is_tapped() {
    const auto taps = run_->inputs("tap").size();
    phone_.set_screen("gem");
    ASSERT_TRUE(eventually([&] { return run_->inputs("tap").size() > taps; }, 30s)) << run_->status().dump();
    ASSERT_TRUE(frames_flow());
    EXPECT_EQ(run_->inputs("tap").size(), taps + 1);
  }

  fx::TemplateEnvironment templates_;
  SimPhone phone_{ProgramRun::scenario()};
  std::unique_ptr<ProgramRun> run_;
  Json transitions_;
  long threads_ = 0;
};

const std::string LIST_FAILED = "Could not list ADB devices: ";

TEST_F(AdbGone, ServerKilledDuringACaptureIsNamedAndTheEngineGoesOnWhenItIsBack) {
  start();
  phone_.inject_fault({{"kind", "hold"}, {"match", "screencap"}, {"times", 1}});
  ASSERT_TRUE(eventually([&] { return held() == 1; }));
  phone_.call("server_down");
  phone_.call("release", {{"go", false}});
  EXPECT_TRUE(problem_starts(LIST_FAILED)) << run_->status().dump();
  const auto back = Clock::now();
  phone_.call("server_up");
  ASSERT_TRUE(eventually([&] { return run_->status()["device_problem"].is_null(); }, 30s)) << run_->status().dump();
  std::printf("first frame %.2f s after adb came back\n", seconds_since(back));
  ASSERT_TRUE(frames_flow()) << run_->status().dump();
  no_thread_left_over();
  EXPECT_TRUE(run_->inputs("tap").empty());
  one_gem_is_tapped();
  auto events = device_events();
  ASSERT_EQ(events.size(), 2u) << testing::PrintToString(events);
  EXPECT_TRUE(events[0].starts_with("device_unavailable: " + LIST_FAILED)) << events[0];
  EXPECT_EQ(events[1], "device_available");
}

// The tap was under way when adb went: the phone may never have got it, or it landed and only
// its answer was lost. Either way nothing is tapped again for the gem seen before the gap.
class AdbGoneTap : public AdbGone, public ::testing::WithParamInterface<bool> {};

TEST_P(AdbGoneTap, ServerKilledDuringATapNeverTapsWhatWasSeenBeforeTheGap) {
  const bool landed = GetParam();
  start();
  phone_.inject_fault({{"kind", "hold"}, {"match", "input tap"}, {"times", 1}});
  phone_.set_screen("gem");
  ASSERT_TRUE(eventually([&] { return held() == 1; }, 30s)) << run_->status().dump();
  phone_.call("server_down");
  phone_.call("release", {{"go", landed}});
  EXPECT_TRUE(problem_starts(LIST_FAILED)) << run_->status().dump();
  // Without the tap the gem went by itself while adb was away.
  if (!landed) phone_.set_screen("battle");
  phone_.call("server_up");
  ASSERT_TRUE(frames_flow()) << run_->status().dump();
  no_thread_left_over();
  EXPECT_EQ(run_->inputs("tap").size(), landed ? 1u : 0u) << "taps after the gap";
  EXPECT_EQ(phone_.state(SERIAL)["screen"], "battle");
  one_gem_is_tapped();
}

INSTANTIATE_TEST_SUITE_P(TapFate, AdbGoneTap, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Landed" : "NeverSent"; });

TEST_F(AdbGone, GameThatRanThroughTheGapIsNeitherStoppedNorLaunched) {
  run_->enable("app_watchdog", {{"check_interval_secs", 1},
                                {"post_boot_grace_secs", 0},
                                {"bad_check_threshold", 1},
                                {"recovery_cooldown_secs", 0},
                                {"hard_restart_after_failed_launches", 1}});
  start();
  ASSERT_TRUE(eventually([&] { return run_->automation_status("app_watchdog").value("state", "") == "healthy"; }, 30s))
      << run_->automation_status("app_watchdog").dump();
  phone_.call("server_down");
  EXPECT_TRUE(problem_starts(LIST_FAILED)) << run_->status().dump();
  // The watchdog cannot see the game while adb is away: it says so, and counts no bad check.
  ASSERT_TRUE(eventually([&] { return run_->automation_status("app_watchdog").value("state", "") == "check_failed"; }, 30s))
      << run_->automation_status("app_watchdog").dump();
  EXPECT_EQ(run_->automation_status("app_watchdog").value("bad_checks", -1), 0);
  phone_.call("server_up");
  ASSERT_TRUE(frames_flow()) << run_->status().dump();
  ASSERT_TRUE(eventually([&] { return run_->automation_status("app_watchdog").value("state", "") == "healthy"; }, 30s))
      << run_->automation_status("app_watchdog").dump();
  no_thread_left_over();
  for (const char* kind : {"am_start", "force_stop", "monkey"}) EXPECT_TRUE(run_->inputs(kind).empty()) << kind;
}

// adb comes back but the phone does not: the window stops blaming adb well before the next
// repair is due (30 s after the first).
TEST_F(AdbGone, ReasonFollowsWhatIsWrongNowWhileThePhoneStaysAway) {
  start();
  phone_.call("server_down");
  ASSERT_TRUE(problem_starts(LIST_FAILED)) << run_->status().dump();
  const auto first = Clock::now();
  phone_.remove_device(SERIAL);
  phone_.call("server_up");
  EXPECT_TRUE(eventually([&] { return problem() == NOT_CONNECTED; }, 20s)) << run_->status().dump();
  EXPECT_LT(seconds_since(first), 25.0);
  phone_.add_device(device_again("battle"));
  ASSERT_TRUE(frames_flow()) << run_->status().dump();
  no_thread_left_over();
  auto events = device_events();
  ASSERT_EQ(events.size(), 3u) << testing::PrintToString(events);
  EXPECT_TRUE(events[0].starts_with("device_unavailable: " + LIST_FAILED)) << events[0];
  EXPECT_EQ(events[1], "device_unavailable: " + NOT_CONNECTED);
  EXPECT_EQ(events[2], "device_available");
}

TEST_F(AdbGone, UnpluggedPhoneIsNamedAndItsReturnOnANewTransportIsTakenUp) {
  start();
  const auto before = phone_.state(SERIAL)["transport_id"];
  phone_.remove_device(SERIAL);
  EXPECT_TRUE(problem_is(NOT_CONNECTED)) << run_->status().dump();
  // Plugged in again, still in the battle, with a gem showing.
  phone_.add_device(device_again("gem"));
  EXPECT_NE(phone_.state(SERIAL)["transport_id"], before);
  ASSERT_TRUE(eventually([&] { return run_->inputs("tap").size() == 1; }, 30s)) << run_->status().dump();
  ASSERT_TRUE(frames_flow());
  no_thread_left_over();
  EXPECT_EQ(run_->inputs("tap").size(), 1u);
  auto events = device_events();
  EXPECT_EQ(events, (std::vector<std::string>{"device_unavailable: " + NOT_CONNECTED, "device_available"}));
}

TEST_F(AdbGone, RebootedPhoneIsNamedAndTheGameIsStartedAgain) {
  run_->enable("app_watchdog", {{"check_interval_secs", 5}, {"post_boot_grace_secs", 0}});
  start();
  phone_.update({{"state", "offline"}});
  EXPECT_TRUE(problem_is(OFFLINE)) << run_->status().dump();
  // Back from the reboot: on the launcher, the game not running.
  phone_.update({{"running", Json::array()}});
  phone_.update({{"state", "device"}});
  ASSERT_TRUE(eventually([&] { return !run_->inputs("am_start").empty() || !run_->inputs("monkey").empty(); }, 40s))
      << run_->status().dump();
  ASSERT_TRUE(frames_flow()) << run_->status().dump();
  no_thread_left_over();
  EXPECT_EQ(phone_.state(SERIAL)["foreground"], ProgramRun::GAME);
}

// The save's copy and the live screen, at the device link's depth.
class AdbGoneLink : public ::testing::Test {
 protected:
  void SetUp() override { phone_.apply_env(); }
  SimPhone phone_{scenario()};
  static Json scenario() {
    Json s = SimPhone::default_scenario();
    s["devices"][0]["size"] = {360, 800};
    s["devices"][0]["files"] = {{adb::GAME_SAVE_PATH, {{"base64", "H4sIAAAAAAAAA8tIzcnJBwCGphA2BQAAAA=="}}}};
    return s;
  }
};

TEST_F(AdbGoneLink, ServerKilledDuringThePullOfTheSaveFailsAtOnceWithItsReason) {
  phone_.inject_fault({{"kind", "hold"}, {"match", "pull"}, {"times", 1}});
  std::expected<std::string, std::string> pulled;
  std::thread t([&] { pulled = adb::capture_game_save(SERIAL); });
  ASSERT_TRUE(eventually([&] { return phone_.call("held").size() == 1; }));
  const auto cut = Clock::now();
  phone_.call("server_down");
  t.join();
  EXPECT_LT(seconds_since(cut), 5.0) << "the pull waited past the cut";
  ASSERT_FALSE(pulled);
  EXPECT_TRUE(pulled.error().starts_with("Save transfer failed. Check Device Status or Reconnect ADB.")) << pulled.error();
  phone_.call("server_up");
  auto again = adb::capture_game_save(SERIAL);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->substr(0, 2), "\x1f\x8b");
}

// The live screen with a page that acknowledges every packet.
class AdbGoneLive : public AdbGoneLink {
 protected:
  void SetUp() override {
    AdbGoneLink::SetUp();
    std::ofstream(dir_ / "scrcpy-server.jar") << "server bytes";
    env_.set("QUARNIX_SCRCPY_SERVER", (dir_ / "scrcpy-server.jar").string());
    threads_ = threads_now();
  }
  // Every stream thread ended with its stream: none waits on a phone that went.
  void TearDown() override {
    state.stop();
    EXPECT_TRUE(eventually([&] { return threads_now() <= threads_; }, 10s))
        << threads_now() << " threads, " << threads_ << " before the first start";
  }
  std::shared_ptr<scrcpy_test::PageChannel> page() {
    auto c = std::make_shared<scrcpy_test::PageChannel>();
    c->on_packet = [this](const scrcpy_test::PagePacket& p) { state.acknowledge_video(p.stream_id, p.sequence); };
    return c;
  }
  // The stream ended by itself because the phone's end went, at once and with its reason: the
  // stream's own, and what is wrong with the phone in the words the engine shows (`problem`
  // leads it), both in the message and in the status the page reads.
  void ended_by_the_phone(scrcpy_test::PageChannel& channel, Clock::time_point cut, const std::string& problem) {
    ASSERT_TRUE(channel.wait_event("error"));
    EXPECT_TRUE(eventually([&] { return state.status().state == "error"; }));
    EXPECT_LT(seconds_since(cut), 5.0);
    const auto status = state.status();
    const std::string error = status.error.value_or("");
    EXPECT_TRUE(error == "scrcpy video header read failed: stream ended" ||
                error == "scrcpy video packet read failed: stream ended")
        << error;
    EXPECT_FALSE(status.running);
    const Json message = *channel.event("error");
    EXPECT_EQ(message["data"]["error"], error);
    const Json said = message["data"]["deviceProblem"];
    ASSERT_TRUE(said.is_string()) << message.dump();
    EXPECT_TRUE(said.get<std::string>().starts_with(problem)) << said.dump();
    EXPECT_EQ(status.to_json()["deviceProblem"], said);
  }

  testing_support::TempDir dir_;
  testing_support::Environment env_;
  testing_support::FakeAppHandle app;
  scrcpy::ScrcpyStreamState state;
  long threads_ = 0;
};

TEST_F(AdbGoneLive, UnpluggedUnderTheLiveScreenEndsItWithItsReasonAndItStartsAgainOnTheNewTransport) {
  auto channel = page();
  ASSERT_TRUE(state.start(app, SERIAL, channel, {}).ok);
  ASSERT_TRUE(channel->wait_event("firstFrame"));
  const Json device = phone_.state(SERIAL);
  const auto cut = Clock::now();
  phone_.remove_device(SERIAL);
  ended_by_the_phone(*channel, cut, NOT_CONNECTED);
  const auto stopping = Clock::now();
  state.stop();
  EXPECT_LT(seconds_since(stopping), 10.0);
  Json again_device = scenario()["devices"][0];
  phone_.add_device(again_device);
  EXPECT_NE(phone_.state(SERIAL)["transport_id"], device["transport_id"]);
  auto again = page();
  ASSERT_TRUE(state.start(app, SERIAL, again, {}).ok) << state.status().error.value_or("");
  EXPECT_TRUE(again->wait_event("firstFrame"));
}

TEST_F(AdbGoneLive, RebootedUnderTheLiveScreenEndsItWithItsReasonAndItStartsAgainOnceBack) {
  auto channel = page();
  ASSERT_TRUE(state.start(app, SERIAL, channel, {}).ok);
  ASSERT_TRUE(channel->wait_event("firstFrame"));
  // A reboot: the phone drops to offline and its server goes down with it.
  const auto cut = Clock::now();
  phone_.update({{"state", "offline"}});
  phone_.call("scrcpy_end", {{"serial", SERIAL}});
  ended_by_the_phone(*channel, cut, OFFLINE);
  state.stop();
  phone_.update({{"state", "device"}});
  auto again = page();
  ASSERT_TRUE(state.start(app, SERIAL, again, {}).ok) << state.status().error.value_or("");
  EXPECT_TRUE(again->wait_event("firstFrame"));
  EXPECT_EQ(state.status().device_problem, std::nullopt);
}

TEST_F(AdbGoneLive, ServerKilledUnderTheLiveScreenEndsItWithItsReasonAndItStartsAgain) {
  scrcpy::ScreenStreamStatus status;
  auto channel = page();
  ASSERT_TRUE(state.start(app, SERIAL, channel, {}).ok);
  ASSERT_TRUE(channel->wait_event("firstFrame"));
  const auto cut = Clock::now();
  phone_.call("server_down");
  ended_by_the_phone(*channel, cut, LIST_FAILED);
  // A touch while adb is gone fails with its reason instead of waiting.
  const auto touched = Clock::now();
  auto touch = state.send_touch(SERIAL, scrcpy::TouchAction::Down, 10, 10, 360, 800, false);
  EXPECT_FALSE(touch);
  EXPECT_LT(seconds_since(touched), 5.0);
  const auto stopping = Clock::now();
  state.stop();
  EXPECT_LT(seconds_since(stopping), 10.0);

  phone_.call("server_up");
  // Killed again while the next start waits for the phone to start its server.
  phone_.inject_fault({{"kind", "hold"}, {"match", "app_process"}, {"times", 1}});
  auto cut_short = page();
  const auto starting = Clock::now();
  std::thread starter([&] { status = state.start(app, SERIAL, cut_short, {}); });
  ASSERT_TRUE(eventually([&] { return phone_.call("held").size() == 1; }));
  phone_.call("server_down");
  phone_.call("release", {{"go", false}});
  starter.join();
  EXPECT_TRUE(eventually([&] { return state.status().state == "error"; }));
  EXPECT_LT(seconds_since(starting), 20.0);
  EXPECT_FALSE(state.status().ok);
  // The wait for the phone's server is the designed lead; what adb said when it lost the
  // server's command is the reason.
  const std::string error = state.status().error.value_or("");
  EXPECT_TRUE(error.starts_with("Timed out waiting for scrcpy video forward handshake on 127.0.0.1:")) << error;
  EXPECT_TRUE(error.contains("; last server log: error: protocol fault")) << error;
  // What the page leads with: adb itself is gone.
  EXPECT_TRUE(state.status().device_problem.value_or("").starts_with(LIST_FAILED)) << state.status().to_json().dump();
  EXPECT_EQ((*cut_short->event("error"))["data"]["deviceProblem"], state.status().to_json()["deviceProblem"]);
  state.stop();

  phone_.call("server_up");
  auto again = page();
  ASSERT_TRUE(state.start(app, SERIAL, again, {}).ok) << state.status().error.value_or("");
  EXPECT_TRUE(again->wait_event("firstFrame"));
}

}  // namespace
