// The device link's readers on answers real devices and adb clients printed, kept verbatim in
// real_answers/ (SOURCES.md there names each one's origin).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "adb.hpp"
#include "simphone.hpp"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path DIR = fs::path(MAVRIKON_TESTS_DIR) / "adb" / "real_answers";

std::string answer(const std::string& file) {
  std::ifstream in(DIR / file, std::ios::binary);
  if (!in) throw std::runtime_error("missing answer " + file);
  std::string text(64 * 1024, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

struct Listed {
  std::string serial, state, transport;
  std::optional<std::string> model;
};

TEST(RealAnswers, DeviceListsReadAsAdbMeantThem) {
  const std::string MDNS_TAB = "adb-4c753791-lL2him (2)._adb-tls-connect._tcp";
  const std::pair<const char*, std::vector<Listed>> cases[] = {
      // Server and daemon notes are no devices, whichever stream the client wrote them to.
      {"devices-version-note-before-device.txt", {{"0816f3699208ee6d", "device", "usb", {}}}},
      {"devices-version-note-no-device.txt", {}},
      {"devices-version-note-only.txt", {}},
      {"devices-daemon-start.txt", {}},
      {"devices-usb-huawei.txt", {{"UYT5T18414003349", "device", "usb", "ALP_AL00"}}},
      {"devices-usb-xiaomi.txt", {{"n311r05e", "device", "usb", "M2012K11AC"}}},
      {"devices-usb-and-loopback-tcp.txt",
       {{"RQCWB06ZY2X", "device", "usb", "SM_S918B"}, {"127.0.0.1:34381", "device", "tcp", {}}}},
      {"devices-emulators-unauthorized.txt",
       {{"emulator-5558", "device", "emulator", {}},
        {"fc74d864", "device", "usb", {}},
        {"emulator-5556", "unauthorized", "emulator", {}},
        {"emulator-5554", "device", "emulator", {}}}},
      {"devices-unauthorized.txt", {{"8XV5000A20007972", "unauthorized", "usb", {}}}},
      // Wireless debugging names a phone by its service name; adb adds " (2)" to a taken one.
      {"devices-mdns-duplicate-tab.txt", {{MDNS_TAB, "device", "mdns", {}}}},
      {"devices-mdns-and-cached-address.txt",
       {{"Android.local:46345", "device", "tcp", {}},
        {"adb-RFCY70TM9FY-DaTjhY._adb-tls-connect._tcp", "device", "mdns", {}}}},
      {"devices-mdns-long-form.txt",
       {{"adb-10620253B3004617-2m7ZVB._adb-tls-connect._tcp", "device", "mdns", "Infinix_X6731"}}},
  };
  for (const auto& [file, expected] : cases) {
    SCOPED_TRACE(file);
    auto devices = adb::parse_devices(answer(file));
    ASSERT_EQ(devices.size(), expected.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
      EXPECT_EQ(devices[i].serial, expected[i].serial);
      EXPECT_EQ(devices[i].state, expected[i].state);
      EXPECT_EQ(devices[i].transport, expected[i].transport);
      EXPECT_EQ(devices[i].model, expected[i].model);
      // What adb prints as a serial is a serial the device setting takes and hands back to adb.
      EXPECT_EQ(adb::validate_serial(devices[i].serial), devices[i].serial);
      // Gone from the list, a phone adb reached over the network gets network advice.
      const bool network = expected[i].transport == "tcp" || expected[i].transport == "mdns";
      EXPECT_EQ(adb::device_problem(devices[i].serial, {}).starts_with("Network device"), network);
    }
  }
}

TEST(RealAnswers, WindowDumpsNameTheAppInFront) {
  struct Case {
    const char* file;
    const char* game;  // the package the caller looks for; empty: none
    std::optional<std::string> front;
  };
  const Case cases[] = {
      {"window-display0-camera.txt", "", "org.codeaurora.snapcam"},
      {"window-display0-camera.txt", "com.TechTreeGames.TheTower", "org.codeaurora.snapcam"},
      // A rear screen's launcher is listed first; the game is on the other screen.
      {"window-focused-apps-rear-screen-first.txt", "com.miHoYo.Yuanshen", "com.miHoYo.Yuanshen"},
      {"window-focused-apps-rear-screen-first.txt", "", "com.xiaomi.subscreencenter"},
      // The fingerprint bouncer covers the app whose activity still holds the app focus.
      {"window-alternate-bouncer.txt", "", "com.android.systemui"},
      {"window-alternate-bouncer.txt", "me.ruletka.app", "com.android.systemui"},
      {"window-alternate-bouncer-keyguard-first.txt", "me.ruletka.app", "com.android.systemui"},
      {"window-focus-pair-photos.txt", "", "com.google.android.apps.photos"},
      {"window-policy-unlocked.txt", "", "com.newland.kotlindagger2"},
      // A cover screen's home is listed before the main screen, whose app is the one asked for.
      {"window-focus-lines-cover-screen-first.txt", "eu.niko.smart.universal", "eu.niko.smart.universal"},
      {"window-focus-lines-cover-screen-first.txt", "com.TechTreeGames.TheTower", "com.android.systemui"},
      {"window-focus-lines-three-displays.txt", "com.example.android", "com.example.android"},
      // A screensaver is a system window over the app.
      {"window-focus-dream.txt", "", "com.android.systemui"},
      {"window-focus-dream.txt", "com.TechTreeGames.TheTower", "com.android.systemui"},
      {"window-focus-fire-tv.txt", "", "com.amazon.tv.launcher"},
      {"activity-activities-xtc-watch.txt", "", "com.xtc.watch"},
      {"activity-activities-android-tv.txt", "com.plexapp.android", "com.plexapp.android"},
      // The display's resumed activity comes first, in the activities part; the same display's
      // focus further down is a system dialog over it ("Application Not Responding").
      {"activity-activities-anr-dialog.txt", "", "com.android.systemui"},
      {"activity-activities-anr-dialog.txt", "com.ghprotocol.app", "com.android.systemui"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " / " + c.game);
    EXPECT_EQ(adb::foreground_from_dump(answer(c.file), c.game), c.front);
  }
}

TEST(RealAnswers, KeyguardDumpsGiveTheirVerdict) {
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"window-alternate-bouncer.txt", true},
      {"window-alternate-bouncer-keyguard-first.txt", true},
      {"window-policy-unlocked.txt", false},
      {"window-display0-camera.txt", std::nullopt},
      {"window-policy-dreaming-lockscreen.txt", true},
      {"window-policy-keyguard-delegate-screen-off.txt", false},
  };
  for (const auto& [file, verdict] : cases) EXPECT_EQ(adb::keyguard_from_dump(answer(file)), verdict) << file;
}

TEST(RealAnswers, DensityPackageAndProcessAnswers) {
  const std::pair<const char*, std::optional<double>> densities[] = {
      {"wm-density-override-huawei.txt", 320.0},
      {"wm-density-plain.txt", std::nullopt},
  };
  for (const auto& [file, density] : densities)
    EXPECT_EQ(adb::parse_density(answer(file), "Override density:"), density) << file;
  EXPECT_EQ(adb::parse_density(answer("wm-density-plain.txt"), "Physical density:"), 300.0);
  EXPECT_EQ(adb::parse_density(answer("wm-density-override-huawei.txt"), "Physical density:"), 480.0);

  EXPECT_EQ(adb::game_version_from_dump(answer("package-dump-infinix.txt")), "0.1.0");

  struct Listing {
    const char* file;
    const char* process;
    bool listed;
  };
  const Listing listings[] = {
      {"ps-android9.txt", "sh", true},
      {"ps-android9.txt", "root", false},
      {"ps-android4.txt", "com.android.phone", true},
      {"ps-android4.txt", "com.android", false},
  };
  for (const auto& l : listings)
    EXPECT_EQ(adb::process_listed(answer(l.file), l.process), l.listed) << l.file << " " << l.process;
}

// Answers the real adb client hands on, from a simulated phone that prints them verbatim.
class RealAnswersOnThePhone : public ::testing::Test {
 protected:
  void start(const json& scenario) {
    phone_ = std::make_unique<testing_support::SimPhone>(scenario);
    phone_->apply_env();
    adb::testing::forget_device_features();
  }
  std::unique_ptr<testing_support::SimPhone> phone_;
};

TEST_F(RealAnswersOnThePhone, ScreenSizesAndDensities) {
  start(json{{"devices", {{{"serial", "SIM0001"}}}}});
  const std::pair<const char*, json> sizes[] = {
      {"wm-size-override-huawei.txt", json{{"ok", true}, {"width", 1440}, {"height", 2560}}},
      {"wm-size-plain.txt", json{{"ok", true}, {"width", 720}, {"height", 1600}}},
  };
  for (const auto& [file, expected] : sizes) {
    phone_->update({{"outputs", {{"wm size", {{"stdout", answer(file)}}}}}});
    EXPECT_EQ(adb::screen_info("SIM0001"), expected) << file;
  }
  const std::pair<const char*, double> scales[] = {
      {"wm-density-override-huawei.txt", 2.0},
      {"wm-density-plain.txt", 1.875},
  };
  for (const auto& [file, scale] : scales) {
    phone_->update({{"outputs", {{"wm density", {{"stdout", answer(file)}}}}}});
    EXPECT_EQ(adb::display_density("SIM0001"), scale) << file;
  }
}

TEST_F(RealAnswersOnThePhone, UptimeAnswers) {
  start(json{{"devices", {{{"serial", "SIM0001"}}}}});
  for (const char* file : {"proc-uptime-crlf.txt", "proc-uptime-wide-gap.txt"}) {
    phone_->update({{"outputs", {{"cat /proc/uptime", {{"stdout", answer(file)}}}}}});
    EXPECT_EQ(adb::device_uptime("SIM0001"), 73681.99) << file;
  }
}

TEST_F(RealAnswersOnThePhone, PairingAnswers) {
  json pairing = json::array();
  pairing.push_back({{"address", "127.0.0.1:36285"}, {"code", "482913"}, {"answer", answer("pair-success.txt")}});
  pairing.push_back({{"address", "127.0.0.1:36286"}, {"code", "482913"}, {"answer", answer("pair-unable.txt")}});
  start(json{{"devices", {{{"serial", "SIM0001"}}}}, {"pairing", pairing}});
  adb::adopt(testing_support::SimPhone::pair_wrapper().string(), "test");
  json ok = adb::pair_wireless_adb("127.0.0.1:36285", "482913");
  EXPECT_EQ(ok["paired"], true) << ok.dump();
  EXPECT_NE(std::string(ok["output"]).find("Successfully paired to [REDACTED]:36285 [guid=[REDACTED]]"),
            std::string::npos);
  json failed = adb::pair_wireless_adb("127.0.0.1:36286", "482913");
  EXPECT_EQ(failed["paired"], false) << failed.dump();
  EXPECT_NE(std::string(failed["output"]).find("Failed: Unable to start pairing client."), std::string::npos);
}

TEST_F(RealAnswersOnThePhone, ConnectAnswersAreHandedOn) {
  json refused{{"serial", "192.168.43.249:5555"}, {"connected", false}, {"connectable", false},
               {"connect_answer", answer("connect-refused.txt")}};
  json named{{"serial", "adb-4c753791-lL2him (2)._adb-tls-connect._tcp"}, {"connected", false},
             {"connect_answer", answer("connect-mdns-instance.txt")}};
  start(json{{"devices", {refused, named}}});
  json r = adb::connection_with("192.168.43.249:5555", false);
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["output"], "failed to connect to '192.168.43.249:5555': Connection refused");

  json m = adb::connection_with("adb-4c753791-lL2him (2)._adb-tls-connect._tcp", false);
  EXPECT_EQ(m["ok"], true) << m.dump();
  EXPECT_EQ(m["transport"], "mdns");
  EXPECT_EQ(m["output"], "connected to adb-4c753791-lL2him (2)._adb-tls-connect._tcp");
  // Asked again to reconnect, adb's own "already connected" answer is passed on as well.
  phone_->update({{"connect_answer", answer("connect-mdns-already.txt")}},
                 "adb-4c753791-lL2him (2)._adb-tls-connect._tcp");
  json again = adb::connection_with("adb-4c753791-lL2him (2)._adb-tls-connect._tcp", true);
  EXPECT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(again["message"], "Reconnected to adb-4c753791-lL2him (2)._adb-tls-connect._tcp");
  EXPECT_EQ(again["output"], "already connected to adb-4c753791-lL2him (2)._adb-tls-connect._tcp");
}

// Each answer in the folder is read by a table of this file and named in SOURCES.md.
TEST(RealAnswers, EveryAnswerIsReadAndSourced) {
  std::string sources = answer("SOURCES.md");
  std::string tables = answer("../real_answers_test.cpp");
  for (const auto& entry : fs::directory_iterator(DIR)) {
    std::string name = entry.path().filename().string();
    if (name == "SOURCES.md") continue;
    EXPECT_NE(tables.find('"' + name + '"'), std::string::npos) << name << " is read by no table";
    EXPECT_NE(sources.find("| " + name + " |"), std::string::npos) << name << " has no source";
  }
}

}  // namespace
