// The C++ fixture of the simulated phone, proven with the real adb client.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "util/png.hpp"

#include "adb.hpp"
#include "scoped_env.hpp"
#include "simphone.hpp"

namespace {

using testing_support::SimPhone;

nlohmann::json two_phones() {
  return {{"devices",
           {{{"serial", "R58N123ABC"},
             {"size", {360, 800}},
             {"screens", {{"home", {{"fill", {200, 10, 10}}}}}},
             {"screen", "home"}},
            {{"serial", "emulator-5554"}, {"state", "unauthorized"}}}}};
}

TEST(SimPhoneFixture, RealAdbClientSeesTheScriptedDevices) {
  SimPhone phone(two_phones());
  EXPECT_GT(phone.port(), 0);
  auto r = phone.adb({"devices", "-l"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("R58N123ABC             device usb:1-1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("emulator-5554          unauthorized"), std::string::npos) << r.out;

  r = phone.adb({"-s", "R58N123ABC", "shell", "exit 7"});
  EXPECT_EQ(r.status, 7);
  r = phone.adb({"-s", "emulator-5554", "shell", "true"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unauthorized"), std::string::npos);
}

TEST(SimPhoneFixture, ScreenInputAndFaultsThroughControlCalls) {
  SimPhone phone(two_phones());
  auto png = phone.adb({"-s", "R58N123ABC", "exec-out", "screencap", "-p"});
  ASSERT_EQ(png.status, 0);
  cv::Mat img = util::png::decode(png.out, util::png::Mode::color);
  ASSERT_EQ(img.cols, 360);
  ASSERT_EQ(img.rows, 800);
  EXPECT_EQ(img.at<cv::Vec3b>(10, 10), cv::Vec3b(10, 10, 200));  // BGR

  EXPECT_EQ(phone.set_screen("blue", {{"fill", {0, 0, 250}}}, "R58N123ABC"), "blue");
  png = phone.adb({"-s", "R58N123ABC", "exec-out", "screencap", "-p"});
  img = util::png::decode(png.out, util::png::Mode::color);
  EXPECT_EQ(img.at<cv::Vec3b>(10, 10), cv::Vec3b(250, 0, 0));

  ASSERT_EQ(phone.adb({"-s", "R58N123ABC", "shell", "input", "tap", "540", "1200"}).status, 0);
  auto log = phone.input_log("R58N123ABC", true);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["kind"], "tap");
  EXPECT_EQ(log[0]["args"], nlohmann::json({540, 1200}));
  EXPECT_GT(log[0]["mono"].get<double>(), 0.0);
  EXPECT_TRUE(phone.input_log("R58N123ABC").empty());

  phone.inject_fault({{"kind", "exit"}, {"match", "^wm size"}, {"code", 3}, {"stderr", "boom"}});
  auto r = phone.adb({"-s", "R58N123ABC", "shell", "wm", "size"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "boom");
  phone.clear_faults();
  EXPECT_EQ(phone.adb({"-s", "R58N123ABC", "shell", "wm", "size"}).out, "Physical size: 360x800\n");

  phone.remove_device("emulator-5554");
  phone.add_device({{"serial", "192.168.1.5:5555"}});
  EXPECT_EQ(phone.adb({"connect", "192.168.1.5:5555"}).out, "connected to 192.168.1.5:5555\n");
  EXPECT_EQ(phone.state("192.168.1.5:5555")["connected"], true);
  EXPECT_THROW(phone.call("no_such_op"), std::runtime_error);
}

TEST(SimPhoneFixture, EnvironmentAndFilesForCodeThatRunsAdbItself) {
  const char* before = getenv("ANDROID_ADB_SERVER_PORT");
  std::string saved = before ? before : "";
  {
    SimPhone phone;
    phone.apply_env();
    EXPECT_EQ(std::string(getenv("ANDROID_ADB_SERVER_PORT")), std::to_string(phone.port()));
    EXPECT_EQ(std::string(getenv("HOME")), phone.home().string());
    phone.put_file("/sdcard/x.bin", std::string("\x1f\x8b\x08\x00 binary\xff", 12));
    auto dest = (phone.tmp() / "x.bin").string();
    ASSERT_EQ(phone.adb({"pull", "/sdcard/x.bin", dest}).status, 0);
    std::ifstream f(dest, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, std::string("\x1f\x8b\x08\x00 binary\xff", 12));
    EXPECT_TRUE(std::filesystem::exists(SimPhone::pair_wrapper()));
  }
  const char* after = getenv("ANDROID_ADB_SERVER_PORT");
  EXPECT_EQ(after ? std::string(after) : std::string(), saved);
}

// A developer's shell may point adb at another server or a real phone: the fixture overrides
// or removes every such variable, for its own adb runs and for the code under test.
TEST(SimPhoneFixture, StrayClientVariablesNeverReachAnotherServer) {
  const std::vector<std::pair<std::string, std::string>> stray = {{"ADB_SERVER_SOCKET", "tcp:127.0.0.1:1"},
                                                                   {"ANDROID_ADB_SERVER_PORT", "1"},
                                                                   {"ANDROID_ADB_SERVER_ADDRESS", "192.0.2.1"},
                                                                   {"ANDROID_SERIAL", "REALPHONE"}};
  testing_support::Environment env;  // the caller's values come back at the end
  for (const auto& [k, v] : stray) env.set(k.c_str(), v);
  {
    SimPhone phone;
    auto r = phone.adb({"shell", "getprop", "ro.serialno"});
    EXPECT_EQ(r.out, "SIM0001\n") << r.err;
    phone.apply_env();
    EXPECT_EQ(std::string(getenv("ADB_SERVER_SOCKET")), "tcp:127.0.0.1:" + std::to_string(phone.port()));
    EXPECT_EQ(getenv("ANDROID_ADB_SERVER_ADDRESS"), nullptr);
    EXPECT_EQ(getenv("ANDROID_SERIAL"), nullptr);
    adb::AdbOutput out = adb::run_adb("", {"shell", "getprop", "ro.serialno"}, 10);
    EXPECT_TRUE(out.success) << out.stderr_text;
    EXPECT_EQ(out.stdout_text, "SIM0001");
  }
  for (std::size_t i = 0; i < stray.size(); ++i) {
    const char* now = getenv(stray[i].first.c_str());
    EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, std::optional<std::string>(stray[i].second));
  }
}

}  // namespace
