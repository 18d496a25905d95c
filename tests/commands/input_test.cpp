// The raw input commands through the registry, the real adb client and the simulated
// phone's input log: what each one sends, dry run, duration defaults, key codes that must
// never reach the phone's shell, and a held live-screen gesture.
#include <gtest/gtest.h>

#include "adb.hpp"
#include "fixture.hpp"
#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "simphone.hpp"

namespace {

using commands_test::Json;
using commands_test::Registry;
using testing_support::SimPhone;

class Input : public Registry {
 protected:
  void SetUp() override {
    Registry::SetUp();
    for (const auto& name : SimPhone::cleared_env()) env_.clear(name.c_str());
    for (const char* name : {"ADB_SERVER_SOCKET", "ANDROID_SERIAL", "ANDROID_ADB_SERVER_ADDRESS", "ADB_DEVICE",
                             "QUARNIX_ADB", "ANDROID_ADB_SERVER_PORT"})
      env_.clear(name);
    adb::testing::forget_device_features();
    phone_ = std::make_unique<SimPhone>(
        Json{{"devices", {{{"serial", "SIM0001"}, {"size", {1080, 2400}}}}}});
    for (const auto& [k, v] : phone_->env()) env_.set(k.c_str(), v);
    phone_->input_log("", true);
  }
  void TearDown() override {
    Registry::TearDown();
    phone_.reset();
  }
  Json sent() { return phone_->input_log("", true); }
  // The dry-run setting: absent, or the given JSON text.
  void dry(const char* value) {
    raw_->exec("DELETE FROM settings WHERE key = 'dry_run'");
    if (value) set("dry_run", Json::parse(value));
  }

  testing_support::Environment env_;
  std::unique_ptr<SimPhone> phone_;
};

struct Case {
  const char* command;
  const char* payload;
  const char* members;      // the answer's members besides ok and dry_run
  const char* description;  // the dry-run log line after "[dry run] "
  const char* kind;         // what the phone's input tool was asked for
  const char* args;
};
const Case CASES[] = {
    {"input_tap", R"({"x":-5,"y":100000})", R"({"x":-5,"y":100000})", "Would tap (-5, 100000)", "tap",
     "[-5,100000]"},
    {"input_swipe", R"({"x1":1,"y1":2,"x2":3,"y2":4})", R"({"duration_ms":250,"x1":1,"x2":3,"y1":2,"y2":4})",
     "Would swipe (1,2) -> (3,4) 250ms", "swipe", "[1,2,3,4,250]"},
    {"input_swipe", R"({"x1":1,"y1":2,"x2":3,"y2":4,"durationMs":null})",
     R"({"duration_ms":250,"x1":1,"x2":3,"y1":2,"y2":4})", "Would swipe (1,2) -> (3,4) 250ms", "swipe",
     "[1,2,3,4,250]"},
    {"input_swipe", R"({"x1":1,"y1":2,"x2":3,"y2":4,"durationMs":0})",
     R"({"duration_ms":0,"x1":1,"x2":3,"y1":2,"y2":4})", "Would swipe (1,2) -> (3,4) 0ms", "swipe", "[1,2,3,4,0]"},
    {"input_long_press", R"({"x":500,"y":60})", R"({"duration_ms":700,"x":500,"y":60})",
     "Would long press (500,60) 700ms", "long_press", "[500,60,499,60,700]"},
    {"input_long_press", R"({"x":0,"y":60,"durationMs":-3})", R"({"duration_ms":-3,"x":0,"y":60})",
     "Would long press (0,60) -3ms", "long_press", "[0,60,1,60,-3]"},
    {"input_down", R"({"x":3,"y":4})", R"({"x":3,"y":4})", "Would touch down (3,4)", "motionevent", R"(["DOWN",3,4])"},
    // An UP without an earlier DOWN is still sent.
    {"input_up", R"({"x":3,"y":4})", R"({"x":3,"y":4})", "Would touch up (3,4)", "motionevent", R"(["UP",3,4])"},
    {"input_key", R"({"keycode":"KEYCODE_HOME"})", R"({"keycode":"KEYCODE_HOME"})", "Would send keyevent KEYCODE_HOME",
     "keyevent", R"(["KEYCODE_HOME"])"},
    // Several codes go in one call; the answer repeats the text as given.
    {"input_key", R"({"keycode":" 4\tKEYCODE_BACK "})", R"({"keycode":" 4\tKEYCODE_BACK "})",
     "Would send keyevent  4\tKEYCODE_BACK ", "keyevent", R"(["4","KEYCODE_BACK"])"},
};

TEST_F(Input, EachCommandSendsOneInputOrOnlyLogsInDryRun) {
  for (const auto& c : CASES) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    Json members = Json::parse(c.members);

    dry("true");
    testing_support::LogCapture logs;
    Json expected = members;
    expected["ok"] = true;
    expected["dry_run"] = true;
    EXPECT_EQ(json(c.command, c.payload), expected);
    EXPECT_TRUE(logs.contains(std::string("[dry run] ") + c.description));
    EXPECT_TRUE(sent().empty());

    // Only the JSON value true is dry run.
    for (const char* off : {static_cast<const char*>(nullptr), "false", R"("true")"}) {
      dry(off);
      expected["dry_run"] = false;
      EXPECT_EQ(json(c.command, c.payload), expected) << (off ? off : "(absent)");
      Json log = sent();
      ASSERT_EQ(log.size(), 1u) << log.dump();
      EXPECT_EQ(log[0]["kind"], c.kind);
      EXPECT_EQ(log[0]["args"], Json::parse(c.args));
    }
  }
}

TEST_F(Input, KeyCodesThatAShellWouldInterpretAreRefusedWhole) {
  for (const char* dry_run : {"true", "false"}) {
    dry(dry_run);
    // The error names the first word refused (the whole text when there is no word).
    struct Case {
      const char* code;
      const char* error;
    } cases[] = {
        {"KEYCODE_A;touch /x", R"x(Input failed: Invalid key code: "KEYCODE_A;touch")x"},
        {"$(reboot)", R"x(Input failed: Invalid key code: "$(reboot)")x"},
        {"KEYCODE_A $(reboot)", R"x(Input failed: Invalid key code: "$(reboot)")x"},
        {"4 `id`", R"x(Input failed: Invalid key code: "`id`")x"},
        {"KEYCODE_A 'B'", R"x(Input failed: Invalid key code: "'B'")x"},
        {"KEYCODE_A|sh", R"x(Input failed: Invalid key code: "KEYCODE_A|sh")x"},
        {"", R"x(Input failed: Invalid key code: "")x"},
        {"   ", R"x(Input failed: Invalid key code: "   ")x"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(dry_run) + " " + c.code);
      Json a = json("input_key", Json{{"keycode", c.code}}.dump());
      EXPECT_EQ(a["ok"], false);
      EXPECT_EQ(a["keycode"], c.code);
      EXPECT_EQ(a["error"], c.error) << a.dump();
      EXPECT_TRUE(sent().empty());
    }
  }
}

TEST_F(Input, AHeldLiveScreenGestureRefusesEveryInput) {
  auto ok_write = [] { return std::expected<void, std::string>(); };
  ASSERT_TRUE(adb::native_screen_input(true, ok_write));
  for (const auto& c : CASES) {
    Json a = json(c.command, c.payload);
    EXPECT_EQ(a["ok"], false) << c.command;
    EXPECT_EQ(a["error"], "Input failed: Manual screen gesture is active") << c.command;
  }
  adb::release_native_touch();
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(json("input_tap", R"({"x":1,"y":2})")["ok"], true);
}

TEST_F(Input, WithoutADeviceTheAnswerCarriesTheFailure) {
  set("adb_device", "NOPE0001");
  Json a = json("input_tap", R"({"x":1,"y":2})");
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["error"].get<std::string>().rfind("Input failed: ", 0), 0u) << a.dump();
  EXPECT_EQ(a["x"], 1);
  EXPECT_TRUE(sent().empty());
}

TEST_F(Input, ArgumentsAreCheckedBeforeAnythingIsSent) {
  const std::pair<const char*, const char*> cases[] = {
      {"input_tap", R"({"x":12.0,"y":1})"},      {"input_tap", R"({"x":"12","y":1})"},
      {"input_tap", R"({"x":1})"},               {"input_tap", R"({"x":2147483648,"y":1})"},
      {"input_swipe", R"({"x1":1,"y1":2,"x2":3,"y2":4,"durationMs":1.5})"},
      {"input_key", R"({"keycode":4})"},         {"input_key", R"({})"},
  };
  for (const auto& [command, payload] : cases)
    EXPECT_EQ(text(command, payload).rfind("FAIL: invalid args `", 0), 0u) << command << " " << payload;
  EXPECT_TRUE(sent().empty());
}

}  // namespace
