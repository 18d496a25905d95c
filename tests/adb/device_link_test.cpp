// The device link against the simulated phone, through the real adb client.
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <thread>

#include "adb.hpp"
#include "eventually.hpp"
#include "fake_host.hpp"
#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "simphone.hpp"

namespace {

using nlohmann::json;
using testing_support::SimPhone;
// Drives the adb functions against a simulated phone and checks both what they answer and what the
// phone recorded. A test describes its phones as JSON, hands that to the fixture's start, calls
// into adb, and then reads back the phone's input log, command list or state. Faults and canned
// command outputs put on the phone steer adb into its failure paths. The screen epoch is the
// shared thread through the input tests: real input moves it on, a dry run leaves it alone, and a
// number taken earlier stops being accepted. Call start before touching the phone, since none
// exists until then.
constexpr const char* GAME = "com.TechTreeGames.TheTower";

// Describes a phone whose only listed package is the game. Tests add keys such as "outputs" or
// "files" to the returned object before start. Calls that pass "" as the serial rely on this being
// the one device present.
json game_device(const std::string& serial = "SIM0001") {
  return json{{"serial", serial},
              {"packages",
               {{GAME, {{"activity", "com.unity3d.player.UnityPlayerActivity"}, {"version", "26.4.2"}}}}}};
}

// The vector turns into a JSON array, so a single phone still gives a list of one.
json scenario(std::vector<json> devices) { return json{{"devices", devices}}; }

using testing_support::eventually;
using testing_support::ScopedEnv;

// Kinds of the recorded input, in order.
std::vector<std::string> kinds(const json& log) {
  // Callers compare the whole list, so an input too many, one missing or two swapped all fail the
  // test.
  std::vector<std::string> k;
  for (const auto& e : log) k.push_back(e["kind"]);
  return k;
}

// Owns the phone of one test and puts the process-wide adb state back to a known start, since the
// tests reuse the serial SIM0001 and would otherwise inherit what adb remembered about it.
class DeviceLink : public ::testing::Test {
 protected:
  // The new phone's environment goes in before any adb call. Then the capture state and remembered
  // device features are dropped, so a capture backoff from an earlier test cannot make this one
  // skip the raw route.
  void start(const json& s) {
    phone_ = std::make_unique<SimPhone>(s);
    phone_->apply_env();
    adb::reset_capture_state_for_tests();
    adb::testing::forget_device_features();
  }
  // The injected clocks are lambdas that hold a reference to a local time variable of the test
  // body. That variable is gone by now, so the clock must be taken out before anything captures
  // again.
  void TearDown() override { adb::set_capture_clock(nullptr); }
  // Null until start runs; replaced, not reused, if start runs again.
  std::unique_ptr<SimPhone> phone_;
};

TEST_F(DeviceLink, ListsDevicesAndExplainsEachState) {
  // Three devices in three states, of which only the first can be used: the listing must still
  // show all three, while "connected_devices" counts one.
  start(scenario({game_device("SIM0001"), json{{"serial", "emulator-5554"}, {"state", "unauthorized"}},
                  json{{"serial", "10.0.0.7:5555"}, {"connected", true}, {"state", "offline"}}}));
  auto devices = adb::scan_devices_with();
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_EQ(devices->size(), 3u);
  // The transport follows from the serial: a plain one is "usb", and one of the form host:port is
  // "tcp".
  EXPECT_EQ((*devices)[0].transport, "usb");
  EXPECT_EQ((*devices)[1].state, "unauthorized");
  EXPECT_EQ((*devices)[2].transport, "tcp");

  // With no serial given and several devices listed, none is picked, even though just one is
  // usable. "ok" stays true because the listing itself worked. The rfind(prefix, 0) == 0 form used
  // here and below means "starts with".
  json status = adb::device_status("");
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["selected_device"], nullptr);
  EXPECT_EQ(status["transport"], "auto");
  EXPECT_EQ(status["connected_devices"].size(), 1u);
  EXPECT_EQ(status["devices"].size(), 3u);
  EXPECT_EQ(std::string(status["message"]).rfind("Multiple ADB devices found.", 0), 0u);

  json chosen = adb::device_status("SIM0001");
  EXPECT_EQ(chosen["connected"], true);
  EXPECT_EQ(chosen["message"], "Connected to SIM0001 (usb)");
  EXPECT_EQ(chosen["screen"], (json{{"ok", true}, {"width", 1080}, {"height", 2400}}));

  EXPECT_EQ(adb::selected_device_serial("emulator-5554").error(),
            "Device emulator-5554 is unauthorized. Unlock the phone and accept the USB debugging authorization prompt.");
  // Blanks around a serial are trimmed before the lookup.
  EXPECT_EQ(adb::selected_device_serial(" SIM0001 "), "SIM0001");
}

TEST_F(DeviceLink, ListingFailureIsReported) {
  start(scenario({game_device()}));
  // Neither fault has a "times" limit, so they stay active for the second listing, the one
  // device_status makes further down.
  phone_->inject_fault({{"kind", "exit"}, {"match", "^host:devices"}, {"stderr", "boom"}});
  phone_->inject_fault({{"kind", "drop"}, {"match", "devices"}});
  testing_support::LogCapture logs;
  auto devices = adb::scan_devices_with();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().rfind("Could not list ADB devices: ", 0), 0u) << devices.error();
  EXPECT_TRUE(logs.contains("ADB discovery failed: Could not list ADB devices: "));
  // A failed listing still answers with an empty array for "devices", not null, so a reader can
  // loop over it without a check.
  json status = adb::device_status("");
  EXPECT_EQ(status["ok"], false);
  EXPECT_EQ(status["devices"], json::array());
}

TEST_F(DeviceLink, ConnectsAndReconnectsNetworkDevices) {
  json net = game_device("127.0.0.1:5599");
  // The phone is known but not connected, so the first call has to make the connection, the second
  // finds it in place, and the third, with true, forces a reconnect although nothing is wrong.
  net["connected"] = false;
  start(scenario({net}));
  json first = adb::connection_with("127.0.0.1:5599", false);
  EXPECT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["message"], "Connected to 127.0.0.1:5599");
  EXPECT_EQ(first["transport"], "tcp");

  json again = adb::connection_with("127.0.0.1:5599", false);
  EXPECT_EQ(again["already_connected"], true);

  json re = adb::connection_with("127.0.0.1:5599", true);
  EXPECT_EQ(re["ok"], true) << re.dump();
  EXPECT_EQ(re["message"], "Reconnected to 127.0.0.1:5599");

  json usb = adb::connection_with("", false);
  EXPECT_EQ(usb["ok"], true);

  // A serial that starts with a dash would read as an option on adb's command line, so it is
  // turned down with an error of its own.
  json bad = adb::connection_with("-x", false);
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(std::string(bad["error"]).rfind("Invalid ADB device serial", 0), 0u);
}

TEST_F(DeviceLink, UnreachableNetworkDeviceExplainsItself) {
  json net = game_device("127.0.0.1:5598");
  net["connected"] = false;
  // "connected" false alone would let the connection attempt succeed; this key makes the attempt
  // itself fail.
  net["connectable"] = false;
  start(scenario({net}));
  json r = adb::connection_with("127.0.0.1:5598", false);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"],
            "Network device 127.0.0.1:5598 is unavailable. Check its address, network connection, and ADB debugging "
            "settings.");
  // The advice in "error" does not replace the client's own words, which stay available under
  // "output".
  EXPECT_TRUE(r.contains("output"));
}

TEST_F(DeviceLink, PairsThroughTheWrapperWithoutLeakingTheCode) {
  start(json{{"devices", {game_device()}}, {"pairing", {{{"address", "127.0.0.1:37001"}, {"code", "482913"}}}}});
  // From here on adb runs the wrapper in place of the client, which lets the test see how the code
  // is handed over.
  adb::adopt(SimPhone::pair_wrapper().string(), "test");
  // The wrapper notes how each code arrived and repeats a wrong one in its error line.
  auto record = phone_->tmp() / "pairs.jsonl";
  ScopedEnv record_env("SIMPHONE_PAIR_RECORD", record.string());
  ScopedEnv echo_env("SIMPHONE_PAIR_ECHO", "1");
  testing_support::LogCapture logs;
  // The code has blanks around it; the record read below must show it as "482913\n", so trimming
  // happens before it is sent.
  json ok = adb::pair_wireless_adb("127.0.0.1:37001", " 482913 ");
  EXPECT_EQ(ok["paired"], true) << ok.dump();
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["error"], nullptr);
  EXPECT_EQ(std::string(ok["output"]).rfind("Enter pairing code: Successfully paired to 127.0.0.1:37001", 0), 0u)
      << ok.dump();

  struct Case {
    std::string address, code, output;
  };
  // One case has the right address with a wrong code, the other an address where nothing is
  // waiting to pair. Both outputs echo the code back, so both must come out redacted, and both
  // lead to the same advice.
  const Case failures[] = {
      {"127.0.0.1:37001", "111111",
       "Enter pairing code: Failed: Wrong password or connection was dropped. (received code [redacted])"},
      {"127.0.0.1:1", "222222", "Enter pairing code: Failed: Unable to start pairing client. (received code [redacted])"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.address);
    json r = adb::pair_wireless_adb(c.address, c.code);
    // Comparing the whole object also catches an unexpected extra key that might carry the code.
    EXPECT_EQ(r, (json{{"ok", false},
                       {"paired", false},
                       {"output", c.output},
                       {"error", "Pairing failed. Verify the pairing address and generate a new six-digit code on "
                                 "Android."}}));
  }
  // The capture has been open since before the first attempt, so this covers the successful
  // pairing as well as the two failed ones.
  for (const char* code : {"482913", "111111", "222222"}) EXPECT_FALSE(logs.contains(code)) << code;
  // Each code came on standard input, never as an argument.
  std::ifstream f(record);
  std::vector<json> entries;
  for (std::string line; std::getline(f, line);) entries.push_back(json::parse(line));
  // Three attempts give three records: a failed pairing is not retried behind the caller's back.
  ASSERT_EQ(entries.size(), 3u);
  const char* sent[] = {"482913\n", "111111\n", "222222\n"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i]["code_from"], "stdin");
    // The newline belongs to what is sent: it ends the answer to the prompt.
    EXPECT_EQ(entries[i]["stdin"], sent[i]);
    // A code passed on the command line would show up here as a third argument.
    EXPECT_EQ(entries[i]["argv"].size(), 2u) << entries[i].dump();
  }
  // The wrapper hands every other command to the real client.
  EXPECT_TRUE(adb::scan_devices_with());
}

TEST_F(DeviceLink, PairingThatHangsEndsAtItsTimeLimit) {
  // The 26 second delay outlasts the 20 second pairing limit, so the limit has to end the call,
  // not the phone's answer.
  start(json{{"devices", {game_device()}},
             {"pairing", {{{"address", "127.0.0.1:37002"}, {"code", "482913"}, {"delay", 26}}}}});
  adb::adopt(SimPhone::pair_wrapper().string(), "test");
  auto begin = std::chrono::steady_clock::now();
  json r = adb::pair_wireless_adb("127.0.0.1:37002", "482913");
  // The bound is the 20 s limit less half a second of slack. It shows that the call really waited
  // and did not fail early for another reason. The test takes that long in real time.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(19500));
  EXPECT_EQ(r, (json{{"ok", false}, {"paired", false}, {"error", "Command timed out after 20.0s"}}));
}

TEST_F(DeviceLink, DeviceFactsAndSupportMetadata) {
  json d = game_device();
  // The model is 140 letters long so that the cut to 128 shows below, and the second property is
  // what makes the kind come out as an emulator.
  d["properties"] = {{"ro.product.model", std::string(140, 'M')}, {"ro.kernel.qemu", "1"}};
  start(scenario({d}));
  auto facts = adb::device_facts("SIM0001", GAME);
  EXPECT_EQ(facts.kind, "android_emulator");
  EXPECT_EQ(facts.game_version, "26.4.2");
  EXPECT_EQ(facts.dpi, 440u);
  ASSERT_TRUE(facts.screen);
  EXPECT_EQ(facts.screen->first, 1080u);
  auto [model, release] = adb::support_metadata("SIM0001");
  EXPECT_EQ(model, std::string(128, 'M'));
  EXPECT_EQ(release, "14");
  auto up = adb::device_uptime("SIM0001");
  ASSERT_TRUE(up);
  // Only a lower bound, since uptime may have moved on by the time it is read.
  EXPECT_GE(*up, 12345.0);
  // Density is dpi divided by 160: 440 / 160 = 2.75, which agrees with the dpi checked above.
  EXPECT_EQ(adb::display_density("SIM0001"), 2.75);
}

TEST_F(DeviceLink, InputWithAndWithoutDryRun) {
  start(scenario({game_device()}));
  testing_support::LogCapture logs;
  // Taken before the dry run, so one number serves both checks: no move after the dry run, and a
  // move of four after the four real inputs.
  std::uint64_t before = adb::screen_epoch();
  json dry = adb::tap("", 540, 1200, true);
  EXPECT_EQ(dry, (json{{"ok", true}, {"dry_run", true}, {"x", 540}, {"y", 1200}}));
  EXPECT_TRUE(logs.contains("[dry run] Would tap (540, 1200)"));
  EXPECT_EQ(adb::screen_epoch(), before);
  EXPECT_TRUE(phone_->input_log().empty());

  EXPECT_EQ(adb::tap("", 540, 1200, false)["dry_run"], false);
  EXPECT_EQ(adb::swipe("", 100, 900, 100, 300, 250, false)["ok"], true);
  EXPECT_EQ(adb::long_press("", 0, 50, 600, false)["ok"], true);
  EXPECT_EQ(adb::keyevent("", "KEYCODE_BACK", false)["ok"], true);
  EXPECT_EQ(adb::screen_epoch(), before + 4);
  json log = phone_->input_log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["args"], (json{540, 1200}));
  EXPECT_EQ(log[1]["args"], (json{100, 900, 100, 300, 250}));
  // A long press travels as two points one pixel apart plus a duration. The second point normally
  // lies to the left (500 gives 499 in a later test), but at x = 0 that would be -1, so it goes to
  // 1 instead.
  EXPECT_EQ(log[2]["args"], (json{0, 50, 1, 50, 600}));
  EXPECT_EQ(log[3]["args"], (json{"KEYCODE_BACK"}));
}

TEST_F(DeviceLink, EpochGuardRefusesInputFromAStaleFrame) {
  start(scenario({game_device()}));
  // A caller passes the epoch its frame was taken at. The input goes out only if that is still the
  // current one, and the answer brings the next epoch, so one frame is good for one input.
  std::uint64_t epoch = adb::screen_epoch();
  json sent = adb::frame_input("", epoch, adb::Tap{10, 20}, false);
  EXPECT_EQ(sent["ok"], true) << sent.dump();
  EXPECT_EQ(sent["screen_epoch"], epoch + 1);
  // The same frame again: the screen may have changed since.
  json stale = adb::frame_input("", epoch, adb::Tap{10, 20}, false);
  EXPECT_EQ(stale["error"], "Screen changed after capture or a manual gesture is active");
  // Launching moves the epoch when it starts and again when it returns, so a capture taken
  // while the launch ran cannot be used either.
  std::uint64_t before_launch = adb::screen_epoch();
  adb::launch_app_with_dry_run("", GAME, false);
  EXPECT_GE(adb::screen_epoch(), before_launch + 2);
  // Dismissing the keyguard counts as changing the screen.
  std::uint64_t before_dismiss = adb::screen_epoch();
  // Sent as a plain adb command, not through a named helper: the epoch still moves at the start
  // and at the end, so the check for screen-changing commands applies to raw commands too.
  adb::run_adb("", {"shell", "wm", "dismiss-keyguard"}, 6);
  EXPECT_EQ(adb::screen_epoch(), before_dismiss + 2);
  EXPECT_EQ(phone_->input_log().size(), 3u);  // tap, am start, dismiss-keyguard

  // A dry run needs a current epoch as well. It answers the words of the command as strings,
  // numbers included, and leaves the epoch alone.
  json dry = adb::frame_input("", adb::screen_epoch(), adb::Swipe{10, 20, 30, 40, 300}, true);
  EXPECT_EQ(dry, (json{{"ok", true}, {"dry_run", true}, {"input", {"swipe", "10", "20", "30", "40", "300"}}}));
  // The same coordinates passed just above with 300 ms, so the duration of 49 ms alone is what
  // gets refused.
  json invalid = adb::frame_input("", adb::screen_epoch(), adb::Swipe{10, 20, 30, 40, 49}, false);
  EXPECT_EQ(invalid["error"], "Invalid input coordinates or duration");
}

// A tap the phone took whose answer came after the limit has an unknown outcome, never a plain
// failure; one the phone never accepted is a failure.
TEST_F(DeviceLink, AnInputWhoseAnswerWasLostHasAnUnknownOutcome) {
  start(scenario({game_device()}));
  // The phone performs the tap at once but holds its answer for 5.25 s, longer than the tap's
  // limit. "times" of 1 leaves the next tap to the second fault.
  phone_->inject_fault({{"kind", "late"}, {"match", "input tap"}, {"seconds", 5.25}, {"times", 1}});
  json late = adb::frame_input("", adb::screen_epoch(), adb::Tap{10, 20}, false);
  EXPECT_EQ(late["ok"], false) << late.dump();
  EXPECT_EQ(late["outcome"], "unknown") << late.dump();
  EXPECT_TRUE(late["error"].get<std::string>().starts_with("Command timed out after")) << late.dump();
  // One recorded tap is the reason for the "unknown" outcome: a caller that took this for a plain
  // failure and tried again would tap twice.
  EXPECT_EQ(phone_->input_log().size(), 1u) << "the phone took the tap";

  phone_->inject_fault({{"kind", "drop"}, {"match", "input tap"}, {"times", 1}});
  // The epoch is read afresh here, because the tap that timed out may have moved it and an old
  // number would be refused before reaching the phone.
  json dropped = adb::frame_input("", adb::screen_epoch(), adb::Tap{10, 20}, false);
  EXPECT_EQ(dropped["ok"], false) << dropped.dump();
  EXPECT_FALSE(dropped.contains("outcome")) << dropped.dump();
}

TEST_F(DeviceLink, ManualGestureBlocksDeviceChangingCommands) {
  start(scenario({game_device()}));
  // Stands in for the code that writes the touch: it reports success and sends nothing, so the
  // phone's log stays empty unless adb itself lets an input through.
  auto ok_write = [] { return std::expected<void, std::string>(); };
  std::uint64_t before = adb::screen_epoch();
  // Passing true starts a held touch. While it lasts the epoch reads NO_EPOCH, so no frame
  // captured in that time can be matched to an input.
  ASSERT_TRUE(adb::native_screen_input(true, ok_write));
  EXPECT_EQ(adb::screen_epoch(), adb::NO_EPOCH);
  json tap = adb::tap("", 1, 2, false);
  EXPECT_EQ(tap["error"], "Input failed: Manual screen gesture is active");
  EXPECT_EQ(adb::force_stop_app_with_dry_run("", GAME, false)["error"], "Force-stop failed: Manual screen gesture is active");
  // Reading the device still works.
  EXPECT_EQ(adb::screen_info("")["ok"], true);
  // A key press does not end the held touch.
  ASSERT_TRUE(adb::native_screen_input(std::nullopt, ok_write, ok_write));
  EXPECT_EQ(adb::screen_epoch(), adb::NO_EPOCH);
  adb::release_native_touch();
  // The epoch comes back higher than before the gesture, never to its old value; otherwise a frame
  // from before the touch would be accepted again.
  EXPECT_GT(adb::screen_epoch(), before + 2);
  EXPECT_TRUE(phone_->input_log().empty());
}

TEST_F(DeviceLink, UnsafePackageNamesNeverReachThePhone) {
  start(scenario({game_device()}));
  // Passing true empties the record as it is read, so the loop at the end sees only the commands
  // these calls caused.
  phone_->commands("", true);
  // Three ways to smuggle in a second word: a command separator, a substitution and a plain blank.
  // Shell text on the phone would act on each of them, so they must be stopped before anything is
  // sent.
  for (const char* bad : {"com.x;reboot", "com.x $(reboot)", "com.x reboot"}) {
    EXPECT_EQ(adb::launch_app_with_dry_run("", bad, false)["ok"], false) << bad;
    EXPECT_EQ(adb::force_stop_app_with_dry_run("", bad, false)["ok"], false) << bad;
    EXPECT_EQ(adb::launch_app_with_graphics("", bad, false, true)["ok"], false) << bad;
    EXPECT_TRUE(adb::get_app_state("", bad).process_error);
    // A key name ends up in a shell command as well, so it is held to the same rule.
    EXPECT_EQ(adb::keyevent("", bad, false)["ok"], false);
  }
  for (const auto& c : phone_->commands()) {
    std::string text = c["command"];
    EXPECT_EQ(text.find("reboot"), std::string::npos) << text;
  }
  // The phone counts reboots, which catches one that the text search over the commands might miss.
  EXPECT_EQ(phone_->state()["reboots"], 0);
}

TEST_F(DeviceLink, RawCaptureAndBackoffLadderOnAnInjectedClock) {
  start(scenario({game_device()}));
  // Time stands still unless the test moves it. The clock lambda reads t by reference, so adding
  // to t lets a backoff run out without any sleeping.
  auto t = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  adb::set_capture_clock([&] { return t; });
  auto first = adb::capture_frame_timed("SIM0001");
  ASSERT_TRUE(first) << first.error();
  const auto* raw = std::get_if<adb::RawScreen>(&first->screen);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->width, 1080u);
  EXPECT_EQ(raw->height, 2400u);
  // Four bytes per pixel: 1080 x 2400 x 4 = 10,368,000, with no header left in front.
  EXPECT_EQ(raw->bytes().size(), 1080u * 2400u * 4u);
  EXPECT_EQ(adb::last_capture_status()->second["method"], "exec-out-gzip");

  // The raw stream arrives cut short (a transport failure); PNG keeps frames coming.
  phone_->inject_fault({{"kind", "truncate"}, {"match", "screencap \\| gzip"}, {"bytes", 4096}});
  testing_support::LogCapture logs;
  // Each round tries raw, sees it fail and falls back to PNG, which is what sets
  // fallback_started_at. The third failure in a row starts the first backoff of 30 s.
  for (int i = 0; i < 3; ++i) {
    auto f = adb::capture_frame_timed("SIM0001");
    ASSERT_TRUE(f) << f.error();
    EXPECT_TRUE(std::holds_alternative<adb::PngScreen>(f->screen));
    EXPECT_TRUE(f->fallback_started_at);
  }
  EXPECT_TRUE(logs.contains("gzip raw capture failed 3 times in a row, using PNG; retrying gzip in 30s"));
  // Counts the raw attempts by their command text, which tells a skipped attempt apart from one
  // that was made and failed.
  auto count_raw = [&] {
    int n = 0;
    for (const auto& c : phone_->commands()) n += std::string(c["command"]).find("gzip") != std::string::npos;
    return n;
  };
  int raw_before = count_raw();
  // Ten seconds into the 30: raw is not tried at all, so nothing was fallen back from and
  // fallback_started_at stays empty.
  t += std::chrono::seconds(10);
  auto skipped = adb::capture_frame_timed("SIM0001");
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(skipped->fallback_started_at);
  EXPECT_EQ(count_raw(), raw_before);
  // 10 + 21 = 31 s, just past the 30. One probe goes out, not another three, and its failure
  // doubles the wait to 60 s.
  t += std::chrono::seconds(21);
  ASSERT_TRUE(adb::capture_frame_timed("SIM0001"));  // the probe, still failing
  EXPECT_EQ(count_raw(), raw_before + 1);
  EXPECT_TRUE(logs.contains("still failing, staying on PNG; next retry in 60s"));
  phone_->clear_faults();
  // 61 s gets past the doubled wait, and with the faults gone this probe brings raw capture back.
  t += std::chrono::seconds(61);
  auto back = adb::capture_frame_timed("SIM0001");
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::holds_alternative<adb::RawScreen>(back->screen));
  EXPECT_TRUE(logs.contains("Screen capture on SIM0001: gzip raw capture works again"));
}

TEST_F(DeviceLink, FormatFailureStartsTheLongBackoffAndBothRoutesFailing) {
  start(scenario({game_device()}));
  auto t = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  adb::set_capture_clock([&] { return t; });
  // Bytes that are no gzip stream suggest a phone that cannot do it, not a bad link, so the wait
  // after three failures is 600 s in place of 30.
  phone_->inject_fault({{"kind", "garbage"}, {"match", "screencap \\| gzip"}});
  testing_support::LogCapture logs;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(adb::capture_frame_timed("SIM0001"));
  EXPECT_TRUE(logs.contains("retrying gzip in 600s: raw capture returned no gzip stream"));
  // Raw is still in its long backoff, so the PNG route is all that is left. It has two ways to
  // run, exec-out and shell-v2, and the error must name the outcome of both.
  phone_->inject_fault({{"kind", "exit"}, {"match", "screencap -p"}, {"stderr", "no png"}});
  auto none = adb::capture_frame_timed("SIM0001");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().rfind("Screen capture returned no complete PNG (exec-out: ", 0), 0u) << none.error();
  EXPECT_NE(none.error().find("; shell-v2: "), std::string::npos);
  EXPECT_EQ(adb::last_capture_status()->second["ok"], false);
}

TEST_F(DeviceLink, LaunchStopAndRecovery) {
  start(scenario({game_device()}));
  json dry = adb::recover_app("", GAME, true, true);
  EXPECT_EQ(dry["ok"], true);
  EXPECT_EQ(dry["message"], std::string("Would launch ") + GAME);
  // The two steps are the stop and the launch. Both are only described, as the empty input log
  // shows.
  EXPECT_EQ(dry["steps"].size(), 2u);
  EXPECT_TRUE(phone_->input_log().empty());

  json launched = adb::launch_app_with_dry_run("", GAME, false);
  EXPECT_EQ(launched["ok"], true) << launched.dump();
  EXPECT_EQ(launched["message"], std::string("Launched ") + GAME);
  // The pair holds the package first and the reason for not finding one second.
  auto fg = adb::get_foreground_package("");
  EXPECT_EQ(fg.first, GAME);
  EXPECT_TRUE(adb::get_app_state("", GAME).is_running);

  json stopped = adb::force_stop_app_with_dry_run("", GAME, false);
  EXPECT_EQ(stopped["message"], std::string("Force-stopped ") + GAME);
  EXPECT_FALSE(adb::get_app_state("", GAME).is_running);

  json gles = adb::launch_app_with_graphics("", GAME, false, true);
  EXPECT_EQ(gles["message"], "Launched game using OpenGL ES") << gles.dump();
  json recovered = adb::recover_app("", GAME, false, true);
  EXPECT_EQ(recovered["ok"], true);
  EXPECT_EQ(recovered["action"], "force_stop_launch");
  // The five entries trace the calls above: launch, stop, graphics launch, then the stop and
  // launch of the recovery. The graphics launch does not stop the game first, so its entry is the
  // one at index 2.
  auto log = kinds(phone_->input_log());
  EXPECT_EQ(log, (std::vector<std::string>{"am_start", "force_stop", "am_start", "force_stop", "am_start"}));
  EXPECT_EQ(phone_->input_log()[2]["args"]["extras"], (json{{"unity", "-force-gles30"}}));

  // A package without a launchable activity falls back to the launcher event, which fails.
  json missing = adb::launch_app_with_dry_run("", "org.example.absent", false);
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(std::string(missing["error"]).rfind("Launch may have failed: ", 0), 0u);

  json search = adb::find_packages("", "thetower");
  EXPECT_EQ(search["matches"], (json{GAME}));
  EXPECT_EQ(search["message"], "Found 1 package(s) matching 'thetower'");
}

TEST_F(DeviceLink, LauncherLookupAndLaunchFailures) {
  // Canned outputs are keyed by the exact text of the command, so a change in how adb words this
  // lookup leaves the overrides below unused and the test running against the phone's normal
  // answers.
  const std::string lookup =
      "cmd package resolve-activity --brief -a android.intent.action.MAIN -c android.intent.category.LAUNCHER ";
  json d = game_device();
  d["packages"]["org.example.app"] = {{"activity", ".Main"}};
  d["outputs"] = {
      // A "priority" line with a slash comes before the component.
      {lookup + "org.example.app", {{"stdout", "priority=0 preferredOrder=0 match=0x108000 /x\norg.example.app/.Main\n"}}},
      // Only a "priority" line names a slash: straight to the launcher event.
      {lookup + "org.example.only", {{"stdout", "priority=0 x/y\n"}}},
      {"monkey -p org.example.only -c android.intent.category.LAUNCHER 1",
       {{"stdout", "  bash arg: -p\n Events injected: 1\n"}, {"exit", 1}}},
      // Another package's activity is no component for the game.
      {lookup + GAME, {{"stdout", "com.other.app/.Main\n"}}},
      {"am start -n " + std::string(GAME) + "/com.unity3d.player.UnityPlayerActivity -e unity -force-gles30",
       {{"stderr", "Error: Activity not started"}, {"exit", 1}}},
  };
  start(scenario({d}));

  // The "priority" line contains "/x", so picking the first line with a slash would give a wrong
  // component. The one sent must come from the second line.
  json launched = adb::launch_app_with_dry_run("", "org.example.app", false);
  EXPECT_EQ(launched["ok"], true) << launched.dump();
  auto log = phone_->input_log("", true);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["kind"], "am_start");
  EXPECT_EQ(log[0]["args"]["component"], "org.example.app/.Main");

  phone_->commands("", true);
  // The launcher event exits with 1 yet prints "Events injected: 1", and that line counts as
  // success. Outer white space is trimmed from the output, while the blank inside before "Events"
  // stays.
  json injected = adb::launch_app_with_dry_run("", "org.example.only", false);
  EXPECT_EQ(injected["ok"], true) << injected.dump();
  EXPECT_EQ(injected["output"], "bash arg: -p\n Events injected: 1");
  bool any_start = false;
  for (const auto& c : phone_->commands("", true))
    any_start = any_start || std::string(c["command"]).find("am start") != std::string::npos;
  EXPECT_FALSE(any_start);

  // The lookup names another package, so the answer is dropped and the launch uses the game's
  // usual activity. That exact command is scripted to fail, so the error text also proves which
  // component was tried.
  json gles = adb::launch_app_with_graphics("", GAME, false, true);
  EXPECT_EQ(gles["ok"], false);
  // The two blanks after the colon are part of the expected text.
  EXPECT_EQ(gles["error"], "OpenGL ES launch failed:  Error: Activity not started");
}

TEST_F(DeviceLink, ScreenSizeAndPackageSearch) {
  json d = game_device();
  d["override_size"] = {720, 1600};
  d["packages"]["com.android.chrome"] = json::object();
  start(scenario({d}));
  // The phone now has both a physical and an override size, and the override is the one in effect
  // on screen, so it wins.
  EXPECT_EQ(adb::screen_info(""), (json{{"ok", true}, {"width", 720}, {"height", 1600}}));
  // The command succeeds but its text lacks the WxH form. The answer is an error, not zeros or the
  // size read before.
  phone_->update({{"outputs", {{"wm size", {{"stdout", "Physical size: 1080 by 2400"}}}}}});
  EXPECT_EQ(adb::screen_info(""), (json{{"ok", false}, {"error", "Screen info unavailable"}}));

  json found = adb::find_packages("", "TheTOWER");
  EXPECT_EQ(found["search"], "TheTOWER");
  EXPECT_EQ(found["matches"], (json{GAME}));
  EXPECT_EQ(found["message"], "Found 1 package(s) matching 'TheTOWER'");
  // An empty query matches every package, so the number of matches equals the total.
  EXPECT_EQ(adb::find_packages("", "")["matches"].size(), found["total_packages"].get<std::size_t>());
  // Output without a single package line counts as an empty list, not as a failure.
  phone_->update({{"outputs", {{"pm list packages", {{"stdout", "nothing listed"}}}}}});
  json none = adb::find_packages("", "x");
  EXPECT_EQ(none["total_packages"], 0);
  EXPECT_EQ(none["message"], "Found 0 package(s) matching 'x'");
}

TEST_F(DeviceLink, AppStateFallsBackToTheProcessListings) {
  json d = game_device();
  // The three ways to find a process are tried in turn: pidof, then "ps -A", then plain "ps". The
  // first two are broken here so that the last has to answer.
  d["outputs"] = {{"pidof " + std::string(GAME), {{"stderr", "pidof: not found"}, {"exit", 1}}},
                  {"ps -A", {{"stderr", "bad option"}, {"exit", 1}}},
                  {"ps", {{"stdout", "USER PID NAME\nu0_a1 12 com.TechTreeGames.TheTower:remote\n"}}}};
  start(scenario({d}));
  auto st = adb::get_app_state("", GAME);
  // The listing shows only a process with ":remote" added to the package name; such a process
  // still counts as the app running.
  EXPECT_TRUE(st.is_running);
  // Once a later way answers, the failures before it are not reported.
  EXPECT_FALSE(st.process_error);

  phone_->update({{"outputs", {{"pidof " + std::string(GAME), {{"stderr", "pidof: not found"}, {"exit", 1}}},
                               {"ps -A", {{"stderr", "bad option"}, {"exit", 1}}},
                               {"ps", {{"exit", 1}}}}}});
  auto failed = adb::get_app_state("", GAME);
  EXPECT_FALSE(failed.is_running);
  // When nothing answers, every attempt is named in order, and a command that failed silently says
  // "no stderr" so that no part is left blank.
  EXPECT_EQ(failed.process_error, "pidof failed: pidof: not found; shell ps -A failed: bad option; shell ps failed: no stderr");
}

TEST_F(DeviceLink, LockScreenDismissal) {
  json d = game_device();
  d["locked"] = true;
  // The phone opens only to a swipe, so the gentler steps before it must have been tried and found
  // not enough.
  d["unlock"] = "swipe";
  start(scenario({d}));
  EXPECT_EQ(adb::keyguard_with(""), true);
  EXPECT_EQ(adb::dismiss_keyguard("", true), (json{{"ok", true}, {"dry_run", true}, {"action", "dismiss_keyguard"}}));
  json r = adb::dismiss_keyguard("", false);
  EXPECT_EQ(r["ok"], true) << r.dump();
  auto log = phone_->input_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["kind"], "keyevent");
  EXPECT_EQ(log[1]["kind"], "dismiss-keyguard");
  // The swipe is worked out from the 1080 x 2400 screen: x is the middle, 540, and y runs from 80
  // percent, 1920, up to 20 percent, 480, in 300 ms.
  EXPECT_EQ(log[2]["args"], (json{540, 1920, 540, 480, 300}));
  EXPECT_EQ(adb::keyguard_with(""), false);
  // Now that the phone is open, a second call sends nothing. Without that check it would swipe
  // across whatever app is showing.
  EXPECT_EQ(adb::dismiss_keyguard("", false)["error"], "Keyguard is not confirmed visible; no unlock action sent");
}

TEST_F(DeviceLink, FreeformTasksListAndRemove) {
  json d = game_device();
  // Only the first task is freeform; the second has a fullscreen mode, so the list must leave out
  // the game itself.
  d["tasks"] = {{{"id", 31}, {"package", "com.android.chrome"}, {"bounds", {50, 80, 1000, 2000}}, {"scale", 0.5}},
                {{"id", 32}, {"package", GAME}, {"mode", "fullscreen"}}};
  start(scenario({d}));
  auto tasks = adb::freeform_tasks("");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].id, 31);
  EXPECT_EQ(tasks[0].package, "com.android.chrome");
  EXPECT_EQ(tasks[0].left, 50);
  EXPECT_DOUBLE_EQ(tasks[0].scale, 0.5);
  EXPECT_EQ(adb::remove_root_task("", 0, false)["error"], "Invalid task");
  std::uint64_t before = adb::screen_epoch();
  EXPECT_EQ(adb::remove_root_task("", 31, true), (json{{"ok", true}, {"dry_run", true}}));
  EXPECT_EQ(adb::screen_epoch(), before);
  json removed = adb::remove_root_task("", 31, false);
  EXPECT_EQ(removed["ok"], true);
  // The answer carries the new epoch, so a caller can go on from there without asking for it.
  EXPECT_EQ(removed["screen_epoch"], before + 1);
  EXPECT_TRUE(adb::freeform_tasks("").empty());
}

TEST_F(DeviceLink, GameFilesWithSizeLimits) {
  json d = game_device();
  // The save is exactly at the limit, which must pass; one byte more, further down, must not.
  d["files"] = {{adb::GAME_SAVE_PATH, {{"size", adb::GAME_FILE_LIMIT}}}};
  start(scenario({d}));
  // Counts the transfer folders still lying in the phone's temporary folder. It is checked once at
  // the end, after transfers that worked and ones that failed, so each of those paths has to clean
  // up.
  auto leftovers = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(phone_->tmp()))
      n += e.path().filename().string().rfind("tower-save-", 0) == 0;
    return n;
  };
  auto save = adb::capture_game_save("SIM0001");
  ASSERT_TRUE(save) << save.error();
  EXPECT_EQ(save->size(), adb::GAME_FILE_LIMIT);

  phone_->call("put_file", {{"path", adb::GAME_SAVE_PATH}, {"size", adb::GAME_FILE_LIMIT + 1}});
  EXPECT_EQ(adb::capture_game_save("SIM0001").error(), "The transferred save exceeds 16 MiB");
  // An empty file gets its own error, since it can be read while the game is still writing and a
  // later try may work.
  phone_->put_file(adb::GAME_SAVE_PATH, "");
  EXPECT_EQ(adb::capture_game_save("SIM0001").error(), "The save file is empty. Try again after the game saves.");

  auto tool = adb::capture_tool_export("SIM0001");
  // Two layers: the outer one says whether asking worked, the inner one whether there was a file.
  // A missing tool export is normal, while a missing save, checked below, is an error.
  ASSERT_TRUE(tool);
  EXPECT_FALSE(*tool);  // no tool export: nothing, and no error
  phone_->put_file(adb::TOOL_EXPORT_PATH, R"({"a":1})");
  EXPECT_EQ(**adb::capture_tool_export("SIM0001"), R"({"a":1})");

  phone_->call("remove_file", {{"path", adb::GAME_SAVE_PATH}});
  EXPECT_EQ(adb::capture_game_save("SIM0001").error(), std::string("Save file not found at ") + adb::GAME_SAVE_PATH);
  EXPECT_EQ(adb::capture_game_save("-bad").error(), "Invalid ADB device serial: \"-bad\" starts with '-'");
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(DeviceLink, UnusableTemporaryFolderIsAnAnswerNotAFault) {
  start(scenario({game_device()}));
  const char* saved = std::getenv("TMPDIR");
  // Copied at once, because the pointer from getenv need not survive the setenv that follows.
  // Later the pointer serves only to tell "was set" from "was not set".
  std::string old = saved ? saved : "";
  ::setenv("TMPDIR", (phone_->tmp() / "no-such-folder").c_str(), 1);
  // Both calls run before any assertion. A failed ASSERT leaves the test at once, and would leave
  // the broken TMPDIR in place for the tests after it.
  auto save = adb::capture_game_save("SIM0001");
  auto tool = adb::capture_tool_export("SIM0001");
  if (saved) {
    ::setenv("TMPDIR", old.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().rfind("Could not create transfer folder: ", 0), 0u) << save.error();
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error().rfind("Could not create transfer folder: ", 0), 0u) << tool.error();
}

TEST_F(DeviceLink, DeniedGameFileNamesTheFile) {
  json d = game_device();
  // The file is there but may not be read. That has to be an error, unlike a missing export, which
  // counts as nothing to fetch.
  d["files"] = {{adb::TOOL_EXPORT_PATH, {{"text", "{}"}, {"denied", true}}}};
  start(scenario({d}));
  EXPECT_EQ(adb::capture_tool_export("SIM0001").error(),
            "Android denied ADB access to tool_export.json. Check file access on the device.");
}

}  // namespace

namespace {

TEST_F(DeviceLink, PngCaptureSkipsNoiseAndRepairsLineEndings) {
  start(scenario({game_device()}));
  // Something is printed ahead of the image, once. The result must begin at the PNG signature,
  // whose bytes 1 to 3 are the letters "PNG".
  phone_->inject_fault({{"kind", "prefix"}, {"match", "screencap -p"}, {"times", 1}});
  auto png = adb::capture_screen_result("SIM0001");
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(png->substr(1, 3), "PNG");
  EXPECT_EQ(adb::last_capture_status()->second["method"], "exec-out");
  phone_->inject_fault({{"kind", "crlf"}, {"match", "screencap -p"}, {"times", 1}});
  auto repaired = adb::capture_screen_result("SIM0001");
  ASSERT_TRUE(repaired) << repaired.error();
  // The screen has not changed in between, so the repaired image must match the clean one byte for
  // byte; a repair that drops or adds a byte shows up here.
  EXPECT_EQ(*repaired, *png);
}

}  // namespace

namespace {

// Looks through the record without emptying it, so it can be polled while another thread is still
// sending.
bool sent_command_containing(SimPhone& phone, const std::string& text) {
  for (const auto& c : phone.commands())
    if (std::string(c["command"]).find(text) != std::string::npos) return true;
  return false;
}

TEST_F(DeviceLink, FramesTakenWhileALaunchRunsAreRefused) {
  start(scenario({game_device()}));
  // Four seconds leave time to do everything below while the launch is still in the air.
  phone_->inject_fault({{"kind", "delay"}, {"match", "^am start"}, {"seconds", 4}, {"times", 1}});
  std::uint64_t before = adb::screen_epoch();
  json launched;
  std::thread launch([&] { launched = adb::launch_app_with_dry_run("", GAME, false); });
  // Waits until the command has reached the phone; without this the epoch could be read before the
  // launch began. The result is kept for later, because an ASSERT here would leave the test with
  // the thread not yet joined, and destroying such a thread ends the process.
  bool arrived = eventually([&] { return sent_command_containing(*phone_, "am start"); });
  // The phone holds the launch for a while: whatever is captured now is no settled screen.
  std::uint64_t during = adb::screen_epoch();
  // before + 1 is the number the launch's start would have given. Even a caller who guesses it is
  // refused, and so is a dry run.
  json input = adb::frame_input("", before + 1, adb::Tap{5, 5}, false);
  json dry = adb::frame_input("", before + 1, adb::Tap{5, 5}, true);
  launch.join();
  // The thread writes "launched", so it may be read only after the join.
  ASSERT_TRUE(arrived);
  EXPECT_EQ(during, adb::NO_EPOCH);
  EXPECT_EQ(input, (json{{"ok", false}, {"error", "Screen changed after capture or a manual gesture is active"}}));
  EXPECT_EQ(dry["ok"], false);
  EXPECT_EQ(launched["ok"], true) << launched.dump();
  // One step for the start and one for the return, so a frame taken in between has no number that
  // is still valid afterwards.
  EXPECT_EQ(adb::screen_epoch(), before + 2);
  EXPECT_EQ(kinds(phone_->input_log()), (std::vector<std::string>{"am_start"}));
  EXPECT_EQ(adb::frame_input("", before + 2, adb::Tap{5, 5}, false)["ok"], true);
}

// The same device commands on a phone whose adb has the shell protocol with exit statuses and
// on one without it: both must tell failure from success.
TEST_F(DeviceLink, FailuresAreFailuresWithAndWithoutTheShellExitStatus) {
  const std::string absent = "org.example.absent";
  // The same failures go to both phones. An exit status of 127 is the shell's "command not found".
  json outputs = {
      {"monkey -p " + absent + " -c android.intent.category.LAUNCHER 1",
       {{"stderr", "/system/bin/sh: monkey: not found\n"}, {"exit", 127}}},
      {"am force-stop " + absent, {{"stderr", "Security exception: not allowed\n"}, {"exit", 1}}},
      {"input tap 7 7", {{"stderr", "Error: injection failed\n"}, {"exit", 1}}},
      {"pidof " + std::string(GAME), {{"stderr", "/system/bin/sh: pidof: not found\n"}, {"exit", 127}}},
  };
  json v2 = game_device("V2PHONE"), v1 = game_device("V1PHONE");
  v2["outputs"] = v1["outputs"] = outputs;
  // This phone's adb passes on no exit status, so a failure has to be recognised some other way,
  // and with the very same texts.
  v1["shell_v2"] = false;
  start(scenario({v2, v1}));
  for (const char* serial : {"V2PHONE", "V1PHONE"}) {
    SCOPED_TRACE(serial);
    EXPECT_EQ(adb::launch_app_with_dry_run(serial, absent, false),
              (json{{"ok", false}, {"error", "Launch may have failed: /system/bin/sh: monkey: not found"}}));
    EXPECT_EQ(adb::force_stop_app_with_dry_run(serial, absent, false),
              (json{{"ok", false}, {"error", "Force-stop failed: Security exception: not allowed"}}));
    // Recovery ends at the step that failed: the error is the one from the stop, not the one a
    // launch of this package gives above.
    json recovered = adb::recover_app(serial, absent, false, true);
    EXPECT_EQ(recovered["ok"], false);
    EXPECT_EQ(recovered["error"], "Force-stop failed: Security exception: not allowed");
    EXPECT_EQ(adb::tap(serial, 7, 7, false),
              (json{{"ok", false}, {"error", "Input failed: Error: injection failed"}, {"x", 7}, {"y", 7}, {"dry_run", false}}));
    auto state = adb::get_app_state(serial, GAME);
    EXPECT_FALSE(state.is_running);
    // pidof is missing, but the process listing answers instead, so "not running" is a real
    // finding and not an error.
    EXPECT_FALSE(state.process_error);
    EXPECT_EQ(adb::remove_root_task(serial, 99, false)["ok"], false);
    // Successful commands answer their own output, nothing added.
    EXPECT_EQ(adb::support_property(serial, "ro.build.version.release"), "14");
    EXPECT_EQ(adb::screen_info(serial), (json{{"ok", true}, {"width", 1080}, {"height", 2400}}));
    EXPECT_EQ(adb::tap(serial, 8, 9, false)["ok"], true);
    // The game is launched last, because the state check above depends on it not running yet.
    json launched = adb::launch_app_with_dry_run(serial, GAME, false);
    EXPECT_EQ(launched["ok"], true) << launched.dump();
    EXPECT_EQ(launched["output"], "Starting: Intent { cmp=" + std::string(GAME) + "/com.unity3d.player.UnityPlayerActivity }");
    EXPECT_TRUE(adb::get_app_state(serial, GAME).is_running);
  }
}

TEST_F(DeviceLink, LauncherComponentsReachThePhoneUnchanged) {
  json d = game_device();
  // In shell text "$Inner" would be expanded: with no such variable, ".Main$Inner" would arrive as
  // ".Main". The component has to reach the phone with the dollar sign intact.
  d["packages"]["org.example.inner"] = {{"activity", ".Main$Inner"}};
  d["packages"]["org.example.gl"] = {{"activity", "org.example.gl.Main$Gl"}};
  d["packages"]["org.example.evil"] = {{"activity", ".Main"}};
  d["packages"]["org.example.two"] = {{"activity", ".Main"}};
  const std::string lookup =
      "cmd package resolve-activity --brief -a android.intent.action.MAIN -c android.intent.category.LAUNCHER ";
  d["outputs"] = {
      // What the device prints is shell text on the phone too.
      {lookup + "org.example.evil", {{"stdout", "org.example.evil/.Main;reboot\n"}}},
      {lookup + "org.example.two", {{"stdout", "org.example.two/.Bad;reboot\norg.example.two/.Main\n"}}},
  };
  start(scenario({d}));
  // "component" is left empty where no activity start is expected, and the loop then skips that
  // check.
  struct Case {
    std::string name;
    std::function<json()> launch;
    json answer_ok;
    std::vector<std::string> kinds;
    std::optional<std::string> component;
  };
  // An ordinary launch that gets an unsafe component drops it and uses the launcher event, so it
  // still succeeds. The graphics launch has to name a component, so it gives up on the unsafe
  // first line and sends nothing, although the second line would do.
  const Case cases[] = {
      {"inner class", [] { return adb::launch_app_with_dry_run("", "org.example.inner", false); }, true,
       {"am_start"}, "org.example.inner/org.example.inner.Main$Inner"},
      {"inner class, graphics", [] { return adb::launch_app_with_graphics("", "org.example.gl", false, true); }, true,
       {"am_start"}, "org.example.gl/org.example.gl.Main$Gl"},
      {"unsafe component", [] { return adb::launch_app_with_dry_run("", "org.example.evil", false); }, true,
       {"monkey"}, std::nullopt},
      {"first line unsafe, graphics", [] { return adb::launch_app_with_graphics("", "org.example.two", false, true); },
       false, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json answer = c.launch();
    EXPECT_EQ(answer["ok"], c.answer_ok) << answer.dump();
    json log = phone_->input_log("", true);
    EXPECT_EQ(kinds(log), c.kinds);
    if (c.component) {
      // Stops here if the log is empty, since the next line reads its first entry.
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log[0]["args"]["component"], *c.component);
    }
  }
  EXPECT_EQ(adb::launch_app_with_graphics("", "org.example.two", false, true)["error"],
            "Invalid launcher component: \"org.example.two/.Bad;reboot\"");
  EXPECT_EQ(phone_->state()["reboots"], 0);
}

TEST_F(DeviceLink, PackageSearchLowersByUnicodeInEveryLocale) {
  json d = game_device();
  // Upper-case letters outside ASCII in the name and in the query.
  const std::string name_upper = "com.example.\xc3\x84rger", name_lower = "com.example.\xc3\xb6lig";  // Ärger, ölig
  d["packages"][name_upper] = json::object();
  d["packages"][name_lower] = json::object();
  start(scenario({d}));
  // Copied into a string because later setlocale calls may overwrite the text this pointer refers
  // to. The locale belongs to the whole process, so it is put back at the end.
  std::string saved = std::setlocale(LC_ALL, nullptr);
  const std::pair<const char*, std::string> queries[] = {{"\xc3\xa4RGER", name_upper}, {"\xc3\x96LIG", name_lower}};
  for (const char* locale : {"C", "en_US.UTF-8"}) {
    // Fails outright if the machine lacks the locale, so that the second round cannot quietly
    // repeat the first.
    ASSERT_TRUE(std::setlocale(LC_ALL, locale));
    for (const auto& [query, match] : queries) {
      SCOPED_TRACE(std::string(locale) + " " + query);
      json found = adb::find_packages("", query);
      EXPECT_EQ(found["matches"], (json{match}));
      EXPECT_EQ(found["search"], query);
    }
  }
  std::setlocale(LC_ALL, saved.c_str());
}

TEST_F(DeviceLink, FailureTextsOfTheDeviceQuestions) {
  start(scenario({game_device()}));
  phone_->update({{"outputs",
                   {{"dumpsys window", {{"stderr", "boom\n"}, {"exit", 1}}},
                    {"dumpsys activity activities", {{"exit", 1}}},
                    {"pm list packages", {{"stderr", "pm is broken\n"}, {"exit", 1}}}}}});
  EXPECT_EQ(adb::get_foreground_package("").second,
            "shell dumpsys window failed: boom; shell dumpsys activity activities failed: no stderr");
  // The failed search keeps the shape of a successful one, with the query and an empty match list,
  // and adds the reason.
  EXPECT_EQ(adb::find_packages("", "Tower"), (json{{"ok", false},
                                                   {"search", "Tower"},
                                                   {"matches", json::array()},
                                                   {"error", "Could not read installed packages: pm is broken"}}));
  // Now both commands succeed but name no package, which must read differently from commands that
  // failed.
  phone_->update({{"outputs", {{"dumpsys window", {{"stdout", "nothing here"}}},
                               {"dumpsys activity activities", {{"stdout", "mResumedActivity: none"}}}}}});
  auto none = adb::get_foreground_package("");
  EXPECT_FALSE(none.first);
  EXPECT_EQ(none.second, "foreground package not found");
}

TEST_F(DeviceLink, LockScreenFailureTexts) {
  json d = game_device();
  d["locked"] = true;
  start(scenario({d}));
  struct Case {
    std::string unlock;
    json outputs;
    json answer;
  };
  // The cases break the dismissal at successive steps: the dismiss command, the size lookup the
  // swipe is computed from, the swipe itself, and last a phone that takes everything and stays
  // locked. In the first, output and error text are joined by a blank.
  const Case cases[] = {
      {"dismiss",
       {{"wm dismiss-keyguard", {{"stdout", "out"}, {"stderr", "denied"}, {"exit", 1}}}},
       {{"ok", false}, {"error", "Keyguard dismissal failed: out denied"}}},
      {"swipe",
       {{"wm size", {{"stderr", "no display"}, {"exit", 1}}}},
       {{"ok", false}, {"error", "Could not determine display size for keyguard gesture"}}},
      {"swipe",
       {{"input swipe 540 1920 540 480 300", {{"stderr", "inject failed"}, {"exit", 1}}}},
       {{"ok", false}, {"error", "Keyguard gesture failed: inject failed"}}},
      {"never",
       json::object(),
       {{"ok", false}, {"action", "dismiss_keyguard"}, {"error", "Keyguard is still visible; unlock the device manually"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    // Outputs are merged into the phone's: each case names every overridden command.
    json outputs = {{"wm dismiss-keyguard", nullptr}, {"wm size", nullptr}, {"input swipe 540 1920 540 480 300", nullptr}};
    outputs.update(c.outputs);
    // Locks the phone again for each case, since dismissal on an open phone is refused before any
    // of these steps.
    phone_->update({{"locked", true}, {"unlock", c.unlock}, {"outputs", outputs}});
    EXPECT_EQ(adb::dismiss_keyguard("", false), c.answer);
  }
}

TEST_F(DeviceLink, GameFileTransferFailures) {
  json d = game_device();
  d["files"] = {{adb::GAME_SAVE_PATH, {{"text", "save"}}}};
  start(scenario({d}));
  // The pull fails once only, so the second transfer at the end shows that nothing of the failure
  // lingers.
  phone_->inject_fault({{"kind", "fail"}, {"match", "^pull "}, {"stderr", "link broke"}, {"times", 1}});
  auto broken = adb::capture_game_save("SIM0001");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("Save transfer failed. Check Device Status or Reconnect ADB. ", 0), 0u) << broken.error();
  EXPECT_NE(broken.error().find("link broke"), std::string::npos) << broken.error();
  EXPECT_EQ(*adb::capture_game_save("SIM0001"), "save");
}

TEST_F(DeviceLink, GameFileTransferThatHangsEndsAtItsTimeLimit) {
  json d = game_device();
  d["files"] = {{adb::GAME_SAVE_PATH, {{"text", "save"}}}};
  start(scenario({d}));
  // 36 s outlasts the 30 s transfer limit, and the check below allows half a second of slack under
  // it.
  phone_->inject_fault({{"kind", "delay"}, {"match", "^pull "}, {"seconds", 36}, {"times", 1}});
  auto begin = std::chrono::steady_clock::now();
  auto r = adb::capture_game_save("SIM0001");
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(29500));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Save transfer failed: Command timed out after 30.0s");
}

TEST_F(DeviceLink, EveryInputCommandAndItsDryRun) {
  start(scenario({game_device()}));
  struct Case {
    std::function<json(bool)> call;
    std::string description;
    json keys;  // added to the answer besides "ok" and "dry_run"
    std::string kind;
    json args;
  };
  // Each row gives the call with the dry-run flag left open, so the same input can be run both
  // ways and its two answers compared.
  const Case cases[] = {
      {[](bool d) { return adb::tap("", 540, 1200, d); }, "Would tap (540, 1200)", {{"x", 540}, {"y", 1200}}, "tap",
       {540, 1200}},
      {[](bool d) { return adb::swipe("", 100, 900, 100, 300, 250, d); }, "Would swipe (100,900) -> (100,300) 250ms",
       {{"x1", 100}, {"y1", 900}, {"x2", 100}, {"y2", 300}, {"duration_ms", 250}}, "swipe", {100, 900, 100, 300, 250}},
      {[](bool d) { return adb::long_press("", 500, 60, 700, d); }, "Would long press (500,60) 700ms",
       {{"x", 500}, {"y", 60}, {"duration_ms", 700}}, "long_press", {500, 60, 499, 60, 700}},
      {[](bool d) { return adb::touch_down("", 3, 4, d); }, "Would touch down (3,4)", {{"x", 3}, {"y", 4}}, "motionevent",
       {"DOWN", 3, 4}},
      {[](bool d) { return adb::touch_up("", 3, 4, d); }, "Would touch up (3,4)", {{"x", 3}, {"y", 4}}, "motionevent",
       {"UP", 3, 4}},
      {[](bool d) { return adb::keyevent("", "KEYCODE_HOME", d); }, "Would send keyevent KEYCODE_HOME",
       {{"keycode", "KEYCODE_HOME"}}, "keyevent", {"KEYCODE_HOME"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    testing_support::LogCapture logs;
    std::uint64_t before = adb::screen_epoch();
    // The expected answer is built from the row's own keys plus the two common ones and compared
    // as a whole, so a dry run and a real one may differ in "dry_run" alone.
    json dry = c.keys;
    dry["ok"] = true;
    dry["dry_run"] = true;
    EXPECT_EQ(c.call(true), dry);
    EXPECT_TRUE(logs.contains("[dry run] " + c.description)) << c.description;
    EXPECT_EQ(adb::screen_epoch(), before);
    EXPECT_TRUE(phone_->input_log("", true).empty());
    json sent = c.keys;
    sent["ok"] = true;
    sent["dry_run"] = false;
    EXPECT_EQ(c.call(false), sent);
    EXPECT_EQ(adb::screen_epoch(), before + 1);
    json log = phone_->input_log("", true);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["kind"], c.kind);
    EXPECT_EQ(log[0]["args"], c.args);
  }
  // Launching and stopping in dry run answer what they would do and send nothing.
  EXPECT_EQ(adb::launch_app_with_dry_run("", GAME, true),
            (json{{"ok", true}, {"message", std::string("Would launch ") + GAME}, {"dry_run", true}}));
  EXPECT_EQ(adb::launch_app_with_graphics("", GAME, true, true),
            (json{{"ok", true}, {"message", "Would launch game using OpenGL ES"}, {"dry_run", true}}));
  EXPECT_EQ(adb::force_stop_app_with_dry_run("", GAME, true),
            (json{{"ok", true}, {"message", std::string("Would force-stop ") + GAME}, {"dry_run", true}}));
  // Covers the component lookup too: a dry run does not even ask the phone which activity it would
  // start.
  EXPECT_FALSE(sent_command_containing(*phone_, "am "));
  EXPECT_FALSE(sent_command_containing(*phone_, "resolve-activity"));
}

TEST_F(DeviceLink, BackoffAfterARecoveryStartsAtTwiceTheLastLength) {
  start(scenario({game_device()}));
  auto t = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  adb::set_capture_clock([&] { return t; });
  testing_support::LogCapture logs;
  // The fault is used up after three captures, so the probe that follows meets a healthy phone
  // without clear_faults.
  auto fail_three = [&] {
    phone_->inject_fault({{"kind", "truncate"}, {"match", "screencap \\| gzip"}, {"bytes", 100}, {"times", 3}});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(adb::capture_frame_timed("SIM0001"));
  };
  fail_three();
  EXPECT_TRUE(logs.contains("retrying gzip in 30s"));
  t += std::chrono::seconds(31);
  auto back = adb::capture_frame_timed("SIM0001");  // the probe works
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::holds_alternative<adb::RawScreen>(back->screen));
  // 100 s of working capture do not wipe out the last wait of 30 s: the next three failures start
  // at twice that, 60 s, and not at 30 again.
  t += std::chrono::seconds(100);
  fail_three();
  EXPECT_TRUE(logs.contains("failed 3 times in a row, using PNG; retrying gzip in 60s"));
}


// Wireless debugging names a phone by its service name, with " (2)" when the name was taken:
// listed only so, it is found, chosen, connected and used like any other.
TEST_F(DeviceLink, APhoneListedOnlyByItsWirelessServiceName) {
  // The blank and the brackets inside the name are the hard part: splitting on white space would
  // cut the serial in two.
  const std::string NAME = "adb-R5CT123ABC-fwfAYu (2)._adb-tls-connect._tcp";
  json phone = game_device(NAME);
  // Puts the game in front from the start, so the state can be checked without a launch, which
  // would add to the input log.
  phone["foreground"] = {{"package", GAME}, {"activity", "com.unity3d.player.UnityPlayerActivity"}};
  start(scenario({phone}));

  auto devices = adb::scan_devices_with();
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].serial, NAME);
  EXPECT_EQ((*devices)[0].state, "device");
  EXPECT_EQ((*devices)[0].transport, "mdns");
  EXPECT_EQ(adb::selected_device_serial(""), NAME);
  // Only the outer blanks go; the one before "(2)" is part of the name.
  EXPECT_EQ(adb::selected_device_serial(" " + NAME + " "), NAME);

  json status = adb::device_status(NAME);
  EXPECT_EQ(status["connected"], true) << status.dump();
  EXPECT_EQ(status["transport"], "mdns");
  EXPECT_EQ(status["message"], "Connected to " + NAME + " (mdns)");
  EXPECT_EQ(status["screen"], (json{{"ok", true}, {"width", 1080}, {"height", 2400}}));
  json connected = adb::connection_with(NAME, false);
  EXPECT_EQ(connected["already_connected"], true) << connected.dump();

  // The name reaches adb as one argument: the phone answers to it, and input lands on it.
  auto state = adb::get_app_state(NAME, GAME);
  EXPECT_TRUE(state.is_running);
  EXPECT_EQ(state.foreground_package, GAME);
  EXPECT_EQ(adb::tap(NAME, 10, 20, false)["ok"], true);
  EXPECT_EQ(kinds(phone_->input_log(NAME)), (std::vector<std::string>{"tap"}));
  auto frame = adb::capture_frame_timed(NAME);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->serial, NAME);

  // Gone from the list, it is a network device to reconnect, never a cable to check.
  phone_->update({{"connected", false}}, NAME);
  // The device list passed in is empty, so the wording can come only from the form of the name.
  EXPECT_EQ(adb::device_problem(NAME, {}),
            "Network device " + NAME + " is unavailable. Check its address, network connection, and ADB debugging "
            "settings.");
  json back = adb::connection_with(NAME, false);
  EXPECT_EQ(back["ok"], true) << back.dump();
  EXPECT_EQ(back["message"], "Connected to " + NAME);
  json again = adb::connection_with(NAME, true);
  EXPECT_EQ(again["message"], "Reconnected to " + NAME) << again.dump();
  // The log was not emptied, so the tap from above comes first. Then follow the plain connect and
  // the forced reconnect, which disconnects before it connects.
  EXPECT_EQ(kinds(phone_->input_log(NAME)), (std::vector<std::string>{"tap", "connect", "disconnect", "connect"}));
  phone_->update({{"state", "offline"}}, NAME);
  EXPECT_EQ(adb::selected_device_serial(NAME).error(),
            "Network device " + NAME + " is offline. Check wireless debugging and its address, then reconnect ADB.");
}

}  // namespace
