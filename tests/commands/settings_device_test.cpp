// The global settings, device-control and pairing commands on a real store, with the real
// profile service, against the simulated phone through the real adb client.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixture.hpp"
#include "log_capture.hpp"

namespace {

using commands_test::Json;

using commands_test::Device;
using commands_test::PACKAGE;
using commands_test::SERIAL;

TEST_F(Device, SettingsPatchesAreValidatedWholeBeforeAnythingIsStored) {
  struct Case {
    const char* patch;
    const char* answer;  // "FAIL: ..." or the stored keys the answer must show, as JSON
  };
  const Case cases[] = {
      {R"({"dry_run":true,"poll_interval":2})", R"({"dry_run":true,"poll_interval":2})"},
      {R"({"dry_run":true,"poll_interval":0})", "FAIL: Invalid value for poll_interval"},
      {R"({"dry_run":true,"volume":3})", "FAIL: Unknown setting: volume"},
      // Byte order decides which of several bad entries is named.
      {R"({"zeta":1,"log_level":"LOUD","alpha":1})", "FAIL: Unknown setting: alpha"},
      {R"({"log_level":"LOUD","poll_interval":99})", "FAIL: Invalid value for log_level"},
      {R"({"automation.claim.enabled":true,"engine.desired_running":true,"click_jitter_px":4})",
       R"({"click_jitter_px":4})"},
      {R"({"onboarding.completed":true})", R"({"onboarding.completed":true})"},
      {R"({"onboarding.completed":"yes"})", "FAIL: Invalid value for onboarding.completed"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    ASSERT_TRUE(db().set_settings({{"poll_interval", Json(1)}, {"automation.claim.enabled", Json(false)},
                                   {"engine.desired_running", Json(false)}}));
    raw_->exec("DELETE FROM settings WHERE key NOT IN ('poll_interval','automation.claim.enabled',"
               "'engine.desired_running')");
    Json before = json("get_settings");
    std::string got = text("patch_settings", fmt::format(R"({{"settings":{}}})", c.patch));
    if (std::string_view(c.answer).starts_with("FAIL")) {
      EXPECT_EQ(got, c.answer);
      EXPECT_EQ(json("get_settings"), before);
      continue;
    }
    Json answer = Json::parse(got);
    Json want = before;
    want.update(Json::parse(c.answer));
    EXPECT_EQ(answer, want);
    EXPECT_EQ(json("get_settings"), want);
    EXPECT_EQ(db().get_setting("engine.desired_running").value(), Json(false));
  }
}

TEST_F(Device, SettingsAnswersLeaveOutEngineKeysAndNeedAnObject) {
  set("engine.desired_running", true);
  set("updates.dismissed_version", "1.2.3");
  EXPECT_EQ(text("get_settings"), R"({"updates.dismissed_version":"1.2.3"})");
  EXPECT_EQ(text("patch_settings", R"({"settings":[1]})"),
            "FAIL: invalid args `settings` for command `patch_settings`: invalid type: sequence, expected a map");
  EXPECT_EQ(text("patch_settings", "{}").substr(0, 44), "FAIL: invalid args `settings` for command `p");
}

TEST_F(Device, ChangingTheDeviceConnectsTheTrimmedTextAndTellsTheProfile) {
  auto g0 = generation();
  Json answer = json("patch_settings", R"({"settings":{"adb_device":"  192.168.7.2:5555 "}})");
  EXPECT_EQ(answer["adb_device"], "  192.168.7.2:5555 ");
  EXPECT_EQ(state_->profiles->snapshot().selected_device, "192.168.7.2:5555");
  auto g1 = generation();
  EXPECT_GT(g1, g0);
  // The device is not connectable: the patch still answers, stored as given.
  EXPECT_EQ(db().get_setting("adb_device").value(), Json("  192.168.7.2:5555 "));
  // The same value again is a change of the selection all the same.
  json("patch_settings", R"({"settings":{"adb_device":"  192.168.7.2:5555 "}})");
  EXPECT_GT(generation(), g1);
  auto g2 = generation();
  json("patch_settings", R"({"settings":{"dry_run":false}})");
  EXPECT_EQ(generation(), g2);
  // A refused patch names the device but changes nothing, the selection included.
  EXPECT_EQ(text("patch_settings", R"({"settings":{"adb_device":"a\nb"}})"), "FAIL: Invalid value for adb_device");
  EXPECT_EQ(generation(), g2);
}

TEST_F(Device, TheConnectionAttemptReachesTheDevice) {
  phone_->update({{"connectable", true}}, "192.168.7.2:5555");
  json("patch_settings", R"({"settings":{"adb_device":" 192.168.7.2:5555 "}})");
  auto state = phone_->state("192.168.7.2:5555");
  EXPECT_EQ(state.value("connected", false), true) << state.dump();
}

TEST_F(Device, ControlRowsCarryTheReadersValues) {
  struct Case {
    std::optional<Json> device, package;
    std::string want_device, want_package;
  };
  const Case cases[] = {
      {Json(" \u00a0192.168.7.2:5555 "), std::nullopt, "192.168.7.2:5555", PACKAGE},
      {std::nullopt, Json(false), "", PACKAGE},
      {Json(5), Json(""), "", ""},
      {Json("SIM0001"), Json(" com.x "), "SIM0001", " com.x "},
  };
  for (const auto& c : cases) {
    raw_->exec("DELETE FROM settings");
    if (c.device) set("adb_device", *c.device);
    if (c.package) set("app_package", *c.package);
    Json rows = json("list_device_controls");
    ASSERT_EQ(rows.size(), 5u);
    std::vector<std::string> keys;
    for (const auto& r : rows) {
      keys.push_back(r["key"]);
      EXPECT_EQ(r["configured_device"], c.want_device);
      EXPECT_EQ(r["app_package"], c.want_package);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"adb_reconnect", "launch_app", "force_stop_app", "device_status",
                                              "find_package"}));
  }
  auto first = text("list_device_controls");
  EXPECT_EQ(first.substr(0, first.find('}') + 1),
            R"([{"app_package":" com.x ","configured_device":"SIM0001","description":"Reconnect a network device )"
            R"(or re-check USB/emulator availability","icon":"🔌","key":"adb_reconnect","label":"Reconnect"})");
}

TEST_F(Device, DeviceControlsRunTheirOperation) {
  set("adb_device", SERIAL);
  for (const char* action : {"Launch_app", " launch_app", "reboot", ""}) {
    Json want{{"error", fmt::format("Unknown device action: {}", action)}, {"ok", false}};
    EXPECT_EQ(text("execute_device_control", Json{{"action", action}}.dump()), want.dump());
  }
  EXPECT_TRUE(inputs("am_start").empty());

  Json found = json("execute_device_control", R"({"action":"find_package"})");
  EXPECT_EQ(found["configured_package"], PACKAGE);
  EXPECT_EQ(found["search"], "TheTower");
  EXPECT_EQ(found["matches"], Json::array({PACKAGE, "com.other.TheTowerHelper"})) << found.dump();

  Json status = json("execute_device_control", R"({"action":"device_status"})");
  EXPECT_EQ(status["ok"], true) << status.dump();
  EXPECT_EQ(status["selected_device"], SERIAL);
  // The ready devices by serial; the full records are under "devices".
  EXPECT_EQ(status["connected_devices"], Json::array({SERIAL})) << status.dump();
  EXPECT_EQ(status["devices"][0]["serial"], SERIAL);

  // Dry run holds the launch back but never the force-stop.
  set("dry_run", true);
  Json launch = json("execute_device_control", R"({"action":"launch_app"})");
  EXPECT_EQ(launch["dry_run"], true) << launch.dump();
  Json stop = json("execute_device_control", R"({"action":"force_stop_app"})");
  EXPECT_EQ(stop["message"], fmt::format("Force-stopped {}", PACKAGE)) << stop.dump();
  EXPECT_EQ(inputs("force_stop").size(), 1u);
  EXPECT_TRUE(inputs("am_start").empty());
}

TEST_F(Device, TheGraphicsSettingChoosesTheLaunch) {
  set("adb_device", SERIAL);
  struct Case {
    Json backend;
    bool gles;
  };
  for (const auto& c : {Case{Json("gles"), true}, Case{Json("GLES"), false}, Case{Json("auto"), false},
                        Case{Json(" gles"), false}}) {
    set("game_graphics_backend", c.backend);
    set("dry_run", true);
    Json launch = json("execute_device_control", R"({"action":"launch_app"})");
    EXPECT_EQ(launch.value("message", "") == "Would launch game using OpenGL ES", c.gles)
        << c.backend.dump() << launch.dump();
  }
}

TEST_F(Device, PairingInputIsCheckedAddressesFirst) {
  constexpr const char* ADDRESS = "!Enter both the pairing IP:port and the device IP:port. Android displays these "
                                  "separately.";
  constexpr const char* CODE = "!The wireless debugging pairing code must contain six digits";
  struct Case {
    const char* pairing;
    const char* device;
    const char* code;
    const char* want;  // "!message", or "" when the input passes to the pairing tool
  };
  const Case cases[] = {
      {"192.168.7.2", "192.168.7.2:5555", "482913", ADDRESS},
      {"192.168.7.2:0", "192.168.7.2:5555", "482913", ADDRESS},
      {"192.168.7.2:65536", "192.168.7.2:5555", "482913", ADDRESS},
      {"fe80::1:37001", "192.168.7.2:5555", "482913", ADDRESS},
      {"192.168.7.2 :37001", "192.168.7.2:5555", "482913", ADDRESS},
      {"192.168.7.2:37001", "192.168.7.2:5555x", "12", ADDRESS},
      {"192.168.7.2:37001", "192.168.7.2:5555", "48291", CODE},
      {"192.168.7.2:37001", "192.168.7.2:5555", "4829131", CODE},
      {"192.168.7.2:37001", "192.168.7.2:5555", "482 913", CODE},
      {"192.168.7.2:37001", "192.168.7.2:5555", "48291a", CODE},
      {"192.168.7.2:37001", "192.168.7.2:5555", "\u0664\u0668\u0662\u0669\u0661\u0663", CODE},
      {"[fe80::1]:37001", "192.168.7.2:5555", "000000", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.pairing, c.device, c.code));
    auto got = call("pair_wireless_device",
                    Json{{"pairingAddress", c.pairing}, {"deviceAddress", c.device}, {"pairingCode", c.code}}.dump());
    if (*c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want + 1);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(Json::parse(got->text)["paired"], false);
    }
    EXPECT_FALSE(db().get_setting("adb_device").value());
  }
}

TEST_F(Device, PairingStoresTheDeviceOnlyWhenItPaired) {
  auto g0 = generation();
  Json wrong = json("pair_wireless_device",
                    R"({"pairingAddress":"192.168.7.2:37001","deviceAddress":"192.168.7.2:5555","pairingCode":"111111"})");
  EXPECT_EQ(wrong["paired"], false);
  EXPECT_EQ(wrong["error"],
            "Pairing failed. Verify the pairing address and generate a new six-digit code on Android.");
  EXPECT_FALSE(wrong.contains("configured_device"));
  EXPECT_FALSE(db().get_setting("adb_device").value());
  EXPECT_EQ(generation(), g0);

  std::string good =
      R"({"pairingAddress":" 192.168.7.2:37001 ","deviceAddress":" 192.168.7.2:5555 ","pairingCode":" 482913 "})";
  EXPECT_EQ(text("pair_wireless_device", good),
            R"({"configured_device":"192.168.7.2:5555","connected":true,"error":null,"ok":true,"paired":true})");
  EXPECT_EQ(db().get_setting("adb_device").value(), Json("192.168.7.2:5555"));
  EXPECT_GT(generation(), g0);
  EXPECT_EQ(state_->profiles->snapshot().selected_device, "192.168.7.2:5555");
}

TEST_F(Device, PairingWithAFailedConnectionStillSelectsTheDevice) {
  phone_->call("add_pairing", {{"pairing", {{"address", "192.168.7.3:37001"}, {"code", "123456"}}}});
  auto g0 = generation();
  Json answer = json("pair_wireless_device",
                     R"({"pairingAddress":"192.168.7.3:37001","deviceAddress":"192.168.7.3:5555","pairingCode":"123456"})");
  EXPECT_EQ(answer["paired"], true) << answer.dump();
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["connected"], false);
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("Pairing succeeded; connection failed. "))
      << answer.dump();
  EXPECT_EQ(db().get_setting("adb_device").value(), Json("192.168.7.3:5555"));
  EXPECT_GT(generation(), g0);
}

}  // namespace

namespace {

TEST_F(Device, AFailedConnectionAfterASavedDeviceIsLogged) {
  struct Case {
    const char* patch;
    bool warned;
  };
  // The network device cannot be reached; the USB phone can; a patch without the device
  // makes no attempt at all.
  const Case cases[] = {{R"({"adb_device":"192.168.7.2:5555"})", true},
                        {R"({"adb_device":"SIM0001"})", false},
                        {R"({"dry_run":true})", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    set("adb_device", "192.168.7.2:5555");
    testing_support::LogCapture log;
    json("patch_settings", fmt::format(R"({{"settings":{}}})", c.patch));
    std::vector<testing_support::CapturedRecord> warnings;
    for (const auto& r : log.records())
      if (r.message.starts_with("Settings saved; device connection failed: ")) warnings.push_back(r);
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (!c.warned) continue;
    EXPECT_EQ(warnings[0].level, logging::Level::Warn);
    EXPECT_EQ(warnings[0].target, "app_lib::commands");
    EXPECT_GT(warnings[0].message.size(), std::string_view("Settings saved; device connection failed: ").size());
  }
}

}  // namespace
