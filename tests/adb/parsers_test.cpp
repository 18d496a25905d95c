// Parsers of the device link on tables of captured device texts.
#include <gtest/gtest.h>
#include <zlib.h>

#include <clocale>
#include <cstring>

#include "adb.hpp"
#include "bytes.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace {

// Feeds literal device texts to the adb functions and compares what they return, so no phone or
// adb server is needed. Most tests walk a local table of rows and print the row's input when a
// check fails, which names the row at fault. Later tests build binary input instead: small PNGs
// from the helpers be, chunk and png, and gzipped raw captures from the testing_support helpers.
// The tests pass no results to one another, but the comma-locale test changes the locale and
// environment of the whole process and must put both back before it ends.
TEST(DeviceList, ParsesStatesTransportsAndModels) {
  auto d = adb::parse_devices(
      "List of devices attached\r\n"
      "* daemon started successfully\n"
      "R58N123ABC unauthorized usb:1-1 transport_id:3\n"
      "emulator-5554 device product:sdk model:Pixel_7 device:emu transport_id:1\n"
      "192.168.1.5:5555 offline transport_id:4\n"
      "ZX1 no permissions; see [http://developer.android.com/tools/device.html] usb:2-1\n"
      "lonely\n"
      "\n");
  // Eight lines give four devices: the heading, the daemon notice, the blank line and "lonely",
  // which has a serial but no state, are dropped. The size check must be an ASSERT, since the
  // lines below index d[0] to d[3] and would read past the end of a shorter list.
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].serial, "R58N123ABC");
  EXPECT_EQ(d[0].state, "unauthorized");
  EXPECT_EQ(d[0].transport, "usb");
  // A line without a model: word leaves the model unset, so callers have to test it before use.
  EXPECT_FALSE(d[0].model);
  EXPECT_EQ(d[1].transport, "emulator");
  EXPECT_EQ(d[1].model, "Pixel_7");
  EXPECT_EQ(d[2].transport, "tcp");
  // This state is two words, and the explanation and link that adb prints after it must not end up
  // in the state or the serial.
  EXPECT_EQ(d[3].state, "no permissions");
  EXPECT_EQ(d[3].transport, "usb");
  EXPECT_TRUE(adb::parse_devices("List of devices attached\n\n").empty());
}

// The state is the last known state word before the trailing key:value words, so a serial may
// hold blanks and a line of any other text is no device.
TEST(DeviceList, StateWordFromTheEnd) {
  // A row whose serial is null expects an empty list. Its state and transport are null as well and
  // must not be compared.
  struct Case {
    const char* line;
    const char* serial;  // nullptr: no device
    const char* state;
    const char* transport;
  };
  // In "R58 newstate usb:1-1 model:M transport_id:4" the three trailing key:value words come off,
  // "newstate" is then the last word and "R58" the serial. "error: closed" also has two words yet
  // must give no device, so accepting unknown states may not let adb's messages through. The
  // serial with two blanks before "(3)" has to come back with both, so it can't be rebuilt from
  // split words.
  const Case cases[] = {
      {"adb-x (2)._adb-tls-connect._tcp device product:p model:M device:d transport_id:9",
       "adb-x (2)._adb-tls-connect._tcp", "device", "mdns"},
      {"adb-x  (3)._adb-tls-connect._tcp\toffline", "adb-x  (3)._adb-tls-connect._tcp", "offline", "mdns"},
      {"phone._adb._tcp device", "phone._adb._tcp", "device", "mdns"},
      {"R58 recovery usb:1-1 transport_id:2", "R58", "recovery", "usb"},
      {"R58 sideload", "R58", "sideload", "usb"},
      {"0123 no permissions (missing udev rules? user is in the plugdev group); see "
       "[http://developer.android.com/tools/device.html] usb:1-2 transport_id:5",
       "0123", "no permissions", "usb"},
      {"10.0.0.2:5555 device", "10.0.0.2:5555", "device", "tcp"},
      {"error: no devices/emulators found", nullptr, nullptr, nullptr},
      {"adb server version (41) doesn't match this client (39); killing...", nullptr, nullptr, nullptr},
      {"R58 product:x model:y", nullptr, nullptr, nullptr},
      // A state word this program does not know yet is kept as adb printed it.
      {"R58 newstate", "R58", "newstate", "usb"},
      {"R58 newstate usb:1-1 model:M transport_id:4", "R58", "newstate", "usb"},
      {"error: closed", nullptr, nullptr, nullptr},
      {"device", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The rows have no line end, so this also checks that a last line without a newline is parsed.
    auto d = adb::parse_devices(c.line);
    // Leaves the row before the string comparisons, which would otherwise read through a null
    // pointer.
    if (!c.serial) {
      EXPECT_TRUE(d.empty());
      continue;
    }
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].serial, c.serial);
    EXPECT_EQ(d[0].state, c.state);
    EXPECT_EQ(d[0].transport, c.transport);
  }
}

TEST(DeviceList, NetworkAddressTable) {
  struct Case {
    const char* text;
    bool tcp;
  };
  // An address needs a host and a port that TCP can use, so 0 and 70000 both fail. IPv6 hosts must
  // stand in brackets: in "::1:5555" nothing marks where the address ends and the port begins.
  // Blanks around the text and leading zeros in the port are accepted, so " host:00080 " counts as
  // port 80.
  const Case cases[] = {
      {"phone.local:5555", true}, {"192.168.1.5:5555", true}, {"[::1]:5555", true},    {"[fe80::1]:5555", true},
      {"emulator-5554", false},   {"::1:5555", false},        {"192.168.1.5", false},   {"host:0", false},
      {"host:70000", false},      {"host:", false},           {":5555", false},         {"a b:5555", false},
      {"[nothex]:5555", false},   {"host]:5555", false},      {" host:00080 ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(adb::is_tcp_adb_serial(c.text), c.tcp) << c.text;
  // An empty serial means that no device was named, which is a kind of its own and not a USB
  // device.
  EXPECT_EQ(adb::transport_kind(""), "auto");
  EXPECT_EQ(adb::transport_kind("emulator-5554"), "emulator");
  // A serial that fits no other pattern falls back to "usb". That is also why the two malformed or
  // unsuitable service names below end up there.
  EXPECT_EQ(adb::transport_kind("R58N"), "usb");
  EXPECT_EQ(adb::transport_kind("adb-R58N-aBc (2)._adb-tls-connect._tcp"), "mdns");
  EXPECT_EQ(adb::transport_kind("._adb-tls-connect._tcp"), "usb") << "no instance name";
  EXPECT_EQ(adb::transport_kind("adb-R58N._adb-tls-pairing._tcp"), "usb") << "a pairing service is no device";
}

TEST(DeviceList, SerialValidation) {
  EXPECT_EQ(adb::validate_serial("  R58N  "), "R58N");
  // Blanks alone are no error: they trim to the empty serial, which resolve_device takes as a
  // request to pick the device itself.
  EXPECT_EQ(adb::validate_serial("   "), "");
  // A leading dash is refused because adb's command line would take such a word for an option.
  auto dash = adb::validate_serial("-s");
  // Stops the test if a value came back, since there would be no error to read on the next line.
  ASSERT_FALSE(dash);
  EXPECT_EQ(dash.error(), "Invalid ADB device serial: \"-s\" starts with '-'");
  // adb prints a wireless phone's service name with a blank in it: "name (2)._adb-tls-connect._tcp".
  EXPECT_EQ(adb::validate_serial(" adb-x (2)._adb-tls-connect._tcp "), "adb-x (2)._adb-tls-connect._tcp");
  auto tab = adb::validate_serial("a\tb");
  ASSERT_FALSE(tab);
  EXPECT_EQ(tab.error(), "Invalid ADB device serial: \"a\\tb\" contains whitespace or control characters");
  // The literal is split in two because a hex escape takes in every hex digit that follows:
  // written as one piece, "b" would become part of the escape.
  EXPECT_FALSE(adb::validate_serial("a\xC2\xA0" "b"));  // no-break space
  EXPECT_FALSE(adb::validate_serial("a\x01"));
  // The serial shows as a debug rendering: controls escaped, never raw.
  const std::pair<std::string, std::string> shown[] = {
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"a\x1b", "\"a\\u{1b}\""},
      {"a\xC2\x85" "b", "\"a\\u{85}b\""},  // NEL, a C1 control
      {"a\"q\\\tb", "\"a\\\"q\\\\\\tb\""},
      {"a\xFF\tb", "\"a\xEF\xBF\xBD\\tb\""},  // not UTF-8: replaced
  };
  for (const auto& [serial, rendering] : shown) {
    auto r = adb::validate_serial(serial);
    ASSERT_FALSE(r) << rendering;
    EXPECT_EQ(r.error(), "Invalid ADB device serial: " + rendering + " contains whitespace or control characters");
  }
}

TEST(DeviceList, ResolutionAndProblems) {
  using adb::AdbDevice;
  std::vector<AdbDevice> none;
  // The text is compared up to its 22nd character, the blank after the first sentence, so the
  // advice that follows can be reworded without breaking this line.
  EXPECT_EQ(adb::resolve_device("", none).error().substr(0, 22), "No ADB devices found. ");
  std::vector<AdbDevice> one{{"R58", "device", "usb", {}}};
  EXPECT_EQ(adb::resolve_device("", one), "R58");
  // The second phone is unauthorized, yet the answer is still "Multiple": the one ready device is
  // not chosen silently.
  std::vector<AdbDevice> two{{"R58", "device", "usb", {}}, {"X", "unauthorized", "usb", {}}};
  EXPECT_EQ(adb::resolve_device("", two).error().substr(0, 27), "Multiple ADB devices found.");
  // A serial named by the caller is returned as it stands, even when the list doesn't hold it.
  // Whether it can be used is a matter for device_problem.
  EXPECT_EQ(adb::resolve_device("other", two), "other");
  // The advice names the field as the Settings page labels it.
  for (const auto* devices : {&none, &two})
    EXPECT_NE(adb::resolve_device("", *devices).error().find("\u201cDevice address or USB serial\u201d in Settings"),
              std::string::npos)
        << adb::resolve_device("", *devices).error();
  // A single listed device isn't enough for an automatic choice; it must also be in a usable
  // state, or its own problem becomes the error.
  std::vector<AdbDevice> unauth{{"X", "unauthorized", "usb", {}}};
  EXPECT_EQ(adb::resolve_device("", unauth).error(),
            "Device X is unauthorized. Unlock the phone and accept the USB debugging authorization prompt.");
  // The advice depends on the kind of device as well as its state, so the two offline entries get
  // different texts. The emulator and U1 asked about further down are not in this list, and their
  // kind has to come from the serial alone.
  std::vector<AdbDevice> offline{{"10.0.0.2:5555", "offline", "tcp", {}}, {"E", "offline", "usb", {}}};
  EXPECT_EQ(adb::device_problem("10.0.0.2:5555", offline),
            "Network device 10.0.0.2:5555 is offline. Check wireless debugging and its address, then reconnect ADB.");
  EXPECT_EQ(adb::device_problem("E", offline),
            "Device E is offline. Reconnect its data cable or restart the device, then check ADB again.");
  EXPECT_EQ(adb::device_problem("emulator-5556", offline),
            "Emulator emulator-5556 is unavailable. Start the emulator with ADB enabled, then check again.");
  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(adb::device_problem("U1", offline).rfind("USB device U1 is not connected or not authorized.", 0), 0u);
}

TEST(Pairing, InputValidation) {
  const char* addr_error = "Enter both the pairing IP:port and the device IP:port. Android displays these separately.";
  const char* code_error = "The wireless debugging pairing code must contain six digits";
  struct Case {
    const char* pair;
    const char* device;
    const char* code;
    const char* error;
  };
  // The fifth row has both a bad address and a bad code and expects the address error, which fixes
  // the order of the checks. The first row shows that blanks around the code are ignored.
  const Case cases[] = {
      {"10.0.0.2:37000", "10.0.0.2:5555", " 123456 ", nullptr},
      {"10.0.0.2:37000", "10.0.0.2:5555", "12345", code_error},
      {"10.0.0.2:37000", "10.0.0.2:5555", "1234567", code_error},
      {"10.0.0.2:37000", "10.0.0.2:5555", "12a456", code_error},
      {"10.0.0.2", "10.0.0.2:5555", "12a", addr_error},
      {"10.0.0.2:37000", "", "123456", addr_error},
  };
  for (const auto& c : cases) {
    auto e = adb::validate_pairing(c.pair, c.device, c.code);
    if (c.error) {
      EXPECT_EQ(e, std::string(c.error)) << c.pair << " " << c.code;
    } else {
      // The message dereferences e, which is fine here because gtest evaluates it when the
      // expectation fails, that is, when e holds an error.
      EXPECT_FALSE(e) << *e;
    }
  }
}

TEST(DeviceFacts, KindAndVersion) {
  // The brand is more specific than the emulator flag and wins over it.
  EXPECT_EQ(adb::device_kind("[ro.kernel.qemu]: [1]\n[ro.product.brand]: [bluestacks]", "emulator-5554"), "bluestacks");
  // The property decides against the serial: "R58" alone would count as a USB phone, as two lines
  // below.
  EXPECT_EQ(adb::device_kind("[ro.kernel.qemu]: [1]", "R58"), "android_emulator");
  // An emulator serial without any properties to confirm it isn't enough for "android_emulator".
  EXPECT_EQ(adb::device_kind("", "emulator-5554"), "other");
  EXPECT_EQ(adb::device_kind("", "R58"), "usb_phone");
  EXPECT_EQ(adb::device_kind("", "10.0.0.2:5555"), "network_device");
  EXPECT_EQ(adb::device_kind("", "adb-R58-aBc (2)._adb-tls-connect._tcp"), "network_device");
  EXPECT_EQ(adb::device_kind("", ""), "other");
  // The value followed by "(build 7)" is passed over and the plain one on the later line is taken.
  EXPECT_EQ(adb::game_version_from_dump("  versionName=1.0 (build 7)\n    versionName=26.4.2-beta\n"), "26.4.2-beta");
  EXPECT_FALSE(adb::game_version_from_dump("versionName="));
}

TEST(Foreground, DumpParsing) {
  // An unset package means the dump names no foreground app. That differs from
  // "com.android.systemui", which says that a system window is in front.
  struct Case {
    const char* dump;
    std::optional<std::string> package;
  };
  // The focused window is asked first, then the focused app, and a bare packageName= line still
  // serves when neither is there. In the ".bad." row the name is malformed, and the window's id
  // "deadbeef" must not be taken for a package in its place.
  const Case cases[] = {
      {"  mCurrentFocus=Window{5c1 u0 com.TechTreeGames.TheTower/com.unity3d.player.UnityPlayerActivity}\n",
       "com.TechTreeGames.TheTower"},
      {"  mCurrentFocus=Window{5c1 u0 NotificationShade com.TechTreeGames.TheTower/x}\n", "com.android.systemui"},
      {"  mCurrentFocus=null\n  mFocusedApp=ActivityRecord{a1 u0 com.android.chrome/.Main t5}\n", "com.android.chrome"},
      {"nothing here\n  packageName=org.example.app flags=0\n", "org.example.app"},
      {"  mCurrentFocus=Window{deadbeef u0 .bad./x}\n", std::nullopt},
      {"", std::nullopt},
      // Every system window over the app is the system's, whatever line comes first.
      {"  mCurrentFocus=Window{1 u0 StatusBar}\n  mFocusedApp=ActivityRecord{2 u0 com.a.game/.Main t1}\n",
       "com.android.systemui"},
      {"  mCurrentFocus=Window{1 u0 com.android.systemui:AlternateBouncerView}\n", "com.android.systemui"},
      {"  mCurrentFocus=Window{1 u0 KeyguardBouncer}\n  mFocusedApp=ActivityRecord{2 u0 com.a.game/.Main t1}\n",
       "com.android.systemui"},
      {"  mResumedActivity: ActivityRecord{1 u0 com.android.camera/.Camera t3}\n"
       "  mCurrentFocus=Window{2 u0 NotificationShade}\n",
       "com.android.systemui"},
      // A covering window titled with its owner still covers the app named on an earlier line.
      {"  mResumedActivity: ActivityRecord{1 u0 com.a.game/.Main t3}\n"
       "  mCurrentFocus=Window{2 u0 com.android.systemui:AlternateBouncerView}\n",
       "com.android.systemui"},
      // An app's own window named like a system one is still the app's.
      {"  mCurrentFocus=Window{1 u0 com.a.game/com.a.game.StatusBar}\n", "com.a.game"},
      // A display without a focus is passed over.
      {"  Display: mDisplayId=0\n  mCurrentFocus=null\n  mFocusedApp=null\n"
       "  Display: mDisplayId=3\n  mCurrentFocus=Window{1 u0 com.a.game/.Main}\n",
       "com.a.game"},
  };
  for (const auto& c : cases) EXPECT_EQ(adb::foreground_from_dump(c.dump), c.package) << c.dump;

  // The default display answers, unless the game's window is on another one.
  const std::string two =
      "WINDOW MANAGER DISPLAY CONTENTS (dumpsys window displays)\n"
      "  Display: mDisplayId=1 rootTasks=2\n"
      "  mCurrentFocus=Window{1 u0 com.cover.home/.Home}\n"
      "  Display: mDisplayId=0 rootTasks=5\n"
      "  mCurrentFocus=Window{2 u0 com.android.launcher3/.Launcher}\n"
      "  Display: mDisplayId=2 rootTasks=1\n"
      "    * ActivityRecord{3 u0 com.a.game/.Main t9}\n"
      "  mCurrentFocus=Window{4 u0 com.a.game/.Main}\n"
      "WINDOW MANAGER WINDOWS (dumpsys window windows)\n"
      "  mCurrentFocus=Window{5 u0 com.other.app/.Main}\n";
  // Display 1 is printed first, but display 0 is the default one, so the order in the dump must
  // not decide. The window section at the end names yet another app and must not win either.
  EXPECT_EQ(adb::foreground_from_dump(two), "com.android.launcher3");
  // The second argument moves the answer to display 2, where that package has the focused window.
  EXPECT_EQ(adb::foreground_from_dump(two, "com.a.game"), "com.a.game");
  // A package with no window on any display leaves the default display's answer in place.
  EXPECT_EQ(adb::foreground_from_dump(two, "com.not.installed"), "com.android.launcher3");
  // Android 9 and older: no focus lines per display. The policy section comes first and names
  // the focused app (still the game under the shade or an "Application Not Responding" dialog);
  // the window list's section, later, names the window over it. Both are the default display's.
  for (const char* over : {"Window{8b1 u0 StatusBar}", "Window{8b2 u0 Application Not Responding: com.a.game}"}) {
    // Both variants differ in the window spliced in after mCurrentFocus=. The title of the "Not
    // Responding" dialog contains com.a.game itself, so looking for a package name in that line
    // would wrongly report the game as being in front.
    const std::string older = std::string(
                                  "WINDOW MANAGER POLICY STATE (dumpsys window policy)\n"
                                  "    mFocusedWindow=Window{5c1 u0 com.a.game/com.a.game.Main}\n"
                                  "    mFocusedApp=Token{7d2 ActivityRecord{9e3 u0 com.a.game/.Main t12}}\n"
                                  "    mTopFullscreenOpaqueWindowState=Window{5c1 u0 com.a.game/com.a.game.Main}\n"
                                  "\n"
                                  "WINDOW MANAGER DISPLAY CONTENTS (dumpsys window displays)\n"
                                  "  Display: mDisplayId=0\n"
                                  "    init=1080x1920 420dpi cur=1080x1920 app=1080x1794 rng=1080x1017-1794x1731\n"
                                  "\n"
                                  "WINDOW MANAGER WINDOWS (dumpsys window windows)\n"
                                  "  Window #0 Window{5c1 u0 com.a.game/com.a.game.Main}:\n"
                                  "  mCurrentFocus=") +
                              over +
                              "\n"
                              "  mFocusedApp=AppWindowToken{6f4 token=Token{7d2 ActivityRecord{9e3 u0 com.a.game/.Main t12}}}\n";
    EXPECT_EQ(adb::foreground_from_dump(older), "com.android.systemui") << over;
    // Naming the game selects a display; it must not hide a system window that covers the game
    // there.
    EXPECT_EQ(adb::foreground_from_dump(older, "com.a.game"), "com.android.systemui") << over;
  }
  // A package name needs two or more parts joined by dots, none of them empty, and can't start
  // with a digit. "deadbeef" has no dot, which keeps the hex ids of windows from passing as
  // packages.
  EXPECT_FALSE(adb::is_package_name("a..b"));
  EXPECT_FALSE(adb::is_package_name(".ab"));
  EXPECT_FALSE(adb::is_package_name("ab."));
  EXPECT_FALSE(adb::is_package_name("1a.b"));
  EXPECT_FALSE(adb::is_package_name("deadbeef"));
  EXPECT_TRUE(adb::is_package_name("com.TechTreeGames.TheTower"));
}

TEST(ShellGuards, OnlyPlainNamesReachThePhone) {
  // adb shell hands its words to a shell on the phone as one command line, so a semicolon, pipe,
  // quote or backtick in a name would be acted on there instead of being part of the name.
  for (const char* bad : {"com.x;reboot", "com.x $(id)", "com.x`id`", "a b", "", "com.x'", "com.x|sh"})
    EXPECT_FALSE(adb::is_safe_package(bad)) << bad;
  EXPECT_TRUE(adb::is_safe_package("com.TechTreeGames.TheTower"));
  // Java names a nested class with a dollar sign, so a component may hold one.
  EXPECT_TRUE(adb::is_safe_component("com.a.b/com.a.b.Main$Inner"));
  EXPECT_FALSE(adb::is_safe_component("com.a.b/.Main;id"));
  // A component is a package and a class with a slash between them; a package alone doesn't
  // qualify.
  EXPECT_FALSE(adb::is_safe_component("com.a.b"));
}

TEST(Keyguard, VerdictTable) {
  // The state has three values: locked, not locked, and unset when the dump doesn't tell.
  // EXPECT_EQ keeps unset apart from false, so an unreadable dump can't pass as an unlocked phone.
  struct Case {
    const char* dump;
    std::optional<bool> state;
  };
  // One true flag outweighs a false one, as the first row shows. Names and values match in any
  // letter case, but blanks around the equals sign or a value other than true or false leave the
  // state unset. A comma ends the value, so "false,other=1" reads as false.
  const Case cases[] = {
      {"mShowingLockscreen=false mDreamingLockscreen=true", true},
      {"mShowingLockscreen=false", false},
      {"isKeyguardShowing=TRUE", true},
      {"iskeyguardshowing=true", true},
      {"isKeyguardShowing = true", std::nullopt},
      {"mShowingLockscreen=maybe", std::nullopt},
      {"mIsShowing=false,other=1;x", false},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(adb::keyguard_from_dump(c.dump), c.state) << c.dump;
}

TEST(Freeform, TaskListParsing) {
  const char* out =
      "header\n"
      "RootTask id=12 bounds=[100,200][900,1600] mWindowingMode=freeform mWindowingScale=0.5\n"
      "  taskId=12: com.android.chrome/.Main bounds=[100,200][900,1600] userId=0 visible=true "
      "topActivity=ComponentInfo{com.android.chrome/org.chromium.chrome.browser.ChromeTabbedActivity}\n"
      "RootTask id=13 bounds=[0,0][10,10] mWindowingMode=fullscreen\n"
      "  taskId=13: x visible=true topActivity=ComponentInfo{com.a/b}\n"
      "RootTask id=14 bounds=[5,6][7,8] mWindowingMode=freeform mWindowingScale=0.05\n"
      "  taskId=14: visible=true topActivity=ComponentInfo{com.b/c}\n"
      "RootTask id=15 bounds=[5,6][7,8] mWindowingMode=freeform\n"
      "  taskId=15: visible=true topActivity=ComponentInfo{noslash}\n"
      "  taskId=15: visible=true topActivity=ComponentInfo{com.c/d}\n"
      "RootTask id=16 bounds=[-5,6][7,8] mWindowingMode=freeform\n"
      "  taskId=16: visible=true topActivity=ComponentInfo{com.d/e}\n"
      "RootTask id=17 bounds=[56][7,8] mWindowingMode=freeform\n"
      "  taskId=17: visible=true topActivity=ComponentInfo{com.e/f}\n";
  auto t = adb::parse_freeform_tasks(out);
  // Of six root tasks, 12 and 16 remain. Task 13 is fullscreen, 14 has a scale of 0.05, 17 has a
  // malformed bounds pair, and 15 names an activity without a slash, which the well-formed line
  // after it doesn't make good.
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].id, 12);
  EXPECT_EQ(t[0].package, "com.android.chrome");
  EXPECT_EQ(t[0].left, 100);
  EXPECT_EQ(t[0].top, 200);
  EXPECT_DOUBLE_EQ(t[0].scale, 0.5);
  EXPECT_EQ(t[1].id, 16);
  // A window may be dragged partly off the screen, so a negative edge is valid and must keep its
  // sign.
  EXPECT_EQ(t[1].left, -5);
  // Task 16 prints no scale, which counts as full size.
  EXPECT_DOUBLE_EQ(t[1].scale, 1.0);
  EXPECT_TRUE(adb::parse_freeform_tasks("no tasks").empty());
}

TEST(Density, ParsingTable) {
  EXPECT_EQ(adb::parse_density("Physical density: 440\n", "Physical density:"), 440.0);
  // The value under the requested label is out of range. The result is unset and doesn't fall back
  // to the physical density on the line above.
  EXPECT_EQ(adb::parse_density("Physical density: 440\nOverride density: 50\n", "Override density:"), std::nullopt);
  // The first line with the label decides; the readable 400 after it isn't tried.
  EXPECT_EQ(adb::parse_density("Physical density: abc\nPhysical density: 400\n", "Physical density:"), std::nullopt);
  // A plus sign, a fraction and a carriage return at the line's end are all accepted.
  EXPECT_EQ(adb::parse_density("Physical density: +420.5\r\n", "Physical density:"), 420.5);
  // Decimal only: a hexadecimal 440 is no density.
  EXPECT_EQ(adb::parse_density("Physical density: 0x1b8\n", "Physical density:"), std::nullopt);
  EXPECT_EQ(adb::parse_density("Physical density: 1000.5\n", "Physical density:"), std::nullopt);
}

// The desktop toolkit switches this process to the user's locale; a German one writes
// decimals with a comma, which must not change how the device's own numbers read.
TEST(Density, NumbersReadTheSameInACommaLocale) {
  testing_support::TempDir dir;
  // Builds the German locale into the temporary directory, so the test doesn't depend on which
  // locales the machine has installed. The time limit keeps a hanging tool from blocking the run.
  auto made = process::output_with_timeout(
      process::Command{"localedef", {"-i", "de_DE", "-f", "UTF-8", (dir / "de_DE.UTF-8").string()}, {}, {}, {}},
      std::nullopt, std::chrono::seconds(30));
  if (!made || !made->success()) GTEST_SKIP() << "localedef could not build de_DE.UTF-8";
  ::setenv("LOCPATH", dir.path().c_str(), 1);
  // GTEST_SKIP and a failed ASSERT return from the test at once, so the reset sits in a
  // destructor, which runs on those paths too. Without it, later tests in this process would
  // inherit the comma. It is declared after dir and therefore destroyed first, while the locale's
  // files still exist.
  struct Restore {
    ~Restore() {
      std::setlocale(LC_NUMERIC, "C");
      ::unsetenv("LOCPATH");
    }
  } restore;
  // LOCPATH has to be set by now, because the C library looks there when it loads the locale.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 not loadable";
  // Proves that the comma is in force; otherwise the checks below would pass without testing
  // anything.
  ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");

  // A parser that follows the locale, such as strtod, would stop at the dot and give 420.
  EXPECT_EQ(adb::parse_density("Physical density: 420.5\n", "Physical density:"), 420.5);
  auto tasks = adb::parse_freeform_tasks(
      "RootTask id=3 bounds=[1,2][3,4] mWindowingMode=freeform mWindowingScale=0.75\n"
      "  taskId=3: visible=true topActivity=ComponentInfo{com.a.b/c}\n");
  ASSERT_EQ(tasks.size(), 1u);
  // Here the same mistake would turn 0.75 into 0.
  EXPECT_DOUBLE_EQ(tasks[0].scale, 0.75);
}

// Writes the number with its high byte first, as PNG requires; each cast keeps the low eight bits.
// For example, be(13) gives the bytes 0, 0, 0, 13.
std::string be(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// Builds one PNG chunk: length, type, data, checksum. The length counts the data alone while the
// CRC covers type and data, which is why the two are joined before crc32 runs.
std::string chunk(const std::string& type, const std::string& data) {
  std::string td = type + data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size()));
  return be(static_cast<std::uint32_t>(data.size())) + td + be(static_cast<std::uint32_t>(crc));
}
// Makes the smallest file that has the structure of a PNG. The IDAT data "xyz" is no valid
// compressed image, so png_payload can accept the result only as long as it checks chunks and
// doesn't decode pixels.
std::string png(std::uint32_t w, std::uint32_t h, bool with_idat = true) {
  std::string sig = "\x89PNG\r\n\x1a\n";
  // The explicit length of 5 keeps the zero bytes, at which a plain literal would end. With the
  // two sizes this makes the 13 bytes an IHDR must have.
  std::string ihdr = be(w) + be(h) + std::string("\x08\x02\x00\x00\x00", 5);
  return sig + chunk("IHDR", ihdr) + (with_idat ? chunk("IDAT", "xyz") : "") + chunk("IEND", "");
}

TEST(PngPayload, AcceptsWholePngsOnly) {
  std::string p = png(2, 3);
  // Text before the signature and bytes after IEND are cut away, and what is left must equal the
  // PNG byte for byte.
  EXPECT_EQ(adb::png_payload("warning: something\n" + p + "trailing"), p);
  // The signature may start as late as offset 65536; one byte further, on the next line, it is no
  // longer found.
  EXPECT_EQ(adb::png_payload(std::string(65536, 'x') + p), p);
  EXPECT_FALSE(adb::png_payload(std::string(65537, 'x') + p));
  EXPECT_FALSE(adb::png_payload(png(0, 3)));
  EXPECT_FALSE(adb::png_payload(png(2, 3, false)));
  std::string bad_crc = p;
  // The signature takes 8 bytes, the chunk's length and type 8 more and its data 13, so the IHDR
  // checksum fills bytes 29 to 32. Flipping a bit in byte 30 damages the checksum and leaves the
  // sizes intact.
  bad_crc[30] ^= 1;
  EXPECT_FALSE(adb::png_payload(bad_crc));
  // Cuts into the checksum of IEND, so every earlier chunk is still whole and just the end is
  // missing.
  EXPECT_FALSE(adb::png_payload(p.substr(0, p.size() - 2)));
}

using testing_support::gzip;
const auto le = testing_support::le32;

TEST(RawCapture, HeaderAndSizeRules) {
  // Handed to each call below in turn, so whatever an earlier row leaves in it must not change a
  // later verdict.
  std::vector<std::uint8_t> buffer;
  struct Case {
    std::uint32_t w, h, code;
    std::size_t header, extra_pixels_bytes;
    std::string error;  // empty: accepted
  };
  // The header's length isn't stored in the capture and has to follow from the total. 1080 x 2400
  // pixels of 4 bytes are 10368000 bytes, so 12 or 16 more are accepted, while 14 more gives the
  // 10368014 in the error. A side may be 16384 long but not 16385. The "0x4" in the message is a
  // width of 0 and a height of 4, not a hex number.
  const Case cases[] = {
      {1080, 2400, 1, 16, 0, ""},
      {1080, 2400, 1, 12, 0, ""},
      {1080, 2400, 1, 14, 0, "raw capture has 10368014 bytes for 1080x2400"},
      {4, 4, 4, 16, 0, "raw capture pixel format 4 is not supported"},
      {4, 4, 2, 16, 0, ""},
      {0, 4, 1, 16, 0, "raw capture size 0x4 is implausible"},
      {16385, 1, 1, 16, 0, "raw capture size 16385x1 is implausible"},
      {16384, 1, 1, 16, 0, ""},
  };
  for (const auto& c : cases) {
    std::size_t bpp = c.code == 3 ? 3 : 4;
    // Three fields of 4 bytes make up the first 12 bytes and zeros fill the rest. The subtraction
    // is unsigned, so a row's header must not be below 12.
    std::string content = le(c.w) + le(c.h) + le(c.code) + std::string(c.header - 12, '\0');
    content += std::string(static_cast<std::size_t>(c.w) * c.h * bpp, '\x7f');
    // The text in front checks that the decoder looks for the start of the gzip stream instead of
    // expecting it at byte 0.
    const std::string output = "note: text first\n" + gzip(content);
    auto r = adb::decode_raw_capture(output, buffer);
    // The capture's own decoder, which keeps the content where it was inflated, judges alike.
    auto kept = adb::decode_raw_capture(output, std::string());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->width, c.w);
      EXPECT_EQ(r->pixels.size(), static_cast<std::size_t>(c.w) * c.h * bpp);
      EXPECT_EQ(r->format, adb::RawFormat::Rgba);
      ASSERT_TRUE(kept) << kept.error().text;
      EXPECT_EQ(kept->bytes().size(), static_cast<std::size_t>(c.w) * c.h * bpp);
      // This overload leaves the header in its storage, so the offset has to point just past it.
      EXPECT_EQ(kept->offset, c.header);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.error);
      // Tells a capture in an unusable form from one damaged on the way: the truncated stream
      // further down must have this flag unset.
      EXPECT_TRUE(r.error().format_failure);
      ASSERT_FALSE(kept);
      EXPECT_EQ(kept.error().text, c.error);
    }
  }
  auto no_gzip = adb::decode_raw_capture("plain text", buffer);
  ASSERT_FALSE(no_gzip);
  EXPECT_EQ(no_gzip.error().text, "raw capture returned no gzip stream");
  // Uncut, this would be a valid 4x4 capture, with 64 bytes of pixels after a 12-byte header, so
  // halving the stream is its one defect.
  std::string cut = gzip(le(4) + le(4) + le(1) + std::string(64, 'a'));
  auto broken = adb::decode_raw_capture(cut.substr(0, cut.size() / 2), buffer);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text.rfind("raw capture is not intact: ", 0), 0u) << broken.error().text;
  EXPECT_FALSE(broken.error().format_failure);
  // Inflates without trouble, but 5 bytes can't hold the three header fields.
  auto tiny = adb::decode_raw_capture(gzip("short"), buffer);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().text, "raw capture header is truncated");
}

TEST(RawCapture, PixelsAreTheBytesAfterTheHeaderInTheirLayout) {
  std::vector<std::uint8_t> buffer;
  struct Case {
    std::uint32_t code;
    std::size_t bpp;
    adb::RawFormat format;
  };
  // Codes 1 and 2 share one layout. Code 3 has three bytes per pixel, so assuming four would put
  // both the size check and the header length wrong.
  const Case cases[] = {
      {1, 4, adb::RawFormat::Rgba},
      {2, 4, adb::RawFormat::Rgba},
      {3, 3, adb::RawFormat::Rgb},
      {5, 4, adb::RawFormat::Bgra},
  };
  const std::uint32_t w = 3, h = 2;
  for (const auto& c : cases) {
    for (std::size_t header : {12u, 16u}) {
      SCOPED_TRACE(::testing::Message() << "format " << c.code << ", header " << header);
      // Every pixel byte differs from its neighbours and from the header's bytes, so a frame
      // cut at the wrong offset shows.
      std::string pixels;
      // The largest frame has 24 bytes, so the values run from 0x40 to 0x57. They stay clear of
      // the small numbers in the header and of its 0xee filler.
      for (std::size_t i = 0; i < w * h * c.bpp; ++i) pixels += static_cast<char>(0x40 + i);
      std::string content = le(w) + le(h) + le(c.code) + std::string(header - 12, '\xee') + pixels;
      auto r = adb::decode_raw_capture(gzip(content), buffer);
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->format, c.format);
      EXPECT_EQ(r->width, w);
      EXPECT_EQ(r->height, h);
      EXPECT_EQ(r->pixels, pixels);
      EXPECT_EQ(r->pixels.substr(0, c.bpp), pixels.substr(0, c.bpp));  // top-left
      EXPECT_EQ(r->pixels.substr(r->pixels.size() - c.bpp), pixels.substr(pixels.size() - c.bpp));  // bottom-right
      // Inflated into storage a former capture left (longer than this content), as captures do.
      auto kept = adb::decode_raw_capture(gzip(content), std::string(4096, '\x01'));
      ASSERT_TRUE(kept) << kept.error().text;
      EXPECT_EQ(kept->format, c.format);
      EXPECT_EQ(kept->bytes(), pixels);
    }
  }
}

TEST(DeviceChanging, CommandTable) {
  using Args = std::vector<std::string>;
  // The leading words decide, in exact letter case. "input" and "monkey" count whatever follows,
  // but "am" depends on its subcommand: "start" and "force-stop" change the device, while "stack
  // list" or no subcommand doesn't. "reboot" counts as adb's own command and not behind "shell".
  const std::pair<Args, bool> cases[] = {
      {{"shell", "input", "tap", "1", "2"}, true},
      {{"shell", "input"}, true},
      {{"shell", "monkey", "-p", "x"}, true},
      {{"shell", "am", "start", "-n", "a/b"}, true},
      {{"shell", "am", "force-stop", "a"}, true},
      {{"reboot"}, true},
      {{"reboot", "bootloader"}, true},
      {{"shell", "am"}, false},
      {{"shell", "am", "stack", "list"}, false},
      {{"shell", "reboot"}, false},
      {{"shell", "getprop"}, false},
      {{"shell", "Input", "tap"}, false},
      {{"devices", "-l"}, false},
      {{}, false},
  };
  for (const auto& [args, changing] : cases) {
    std::string text;
    // Joins the words for the failure message; the check itself gets the separate arguments.
    for (const auto& a : args) text += a + " ";
    EXPECT_EQ(adb::is_device_changing(args), changing) << text;
  }
}

TEST(FrameInputText, Forms) {
  // The values are wrapped in FrameInput first, so this covers the choice of the right form as
  // well as the order of the numbers.
  EXPECT_EQ(adb::to_string(adb::FrameInput{adb::Tap{540, 1200}}), "Tap(540, 1200)");
  EXPECT_EQ(adb::to_string(adb::FrameInput{adb::Swipe{100, 900, 100, 300, 250}}), "Swipe(100, 900, 100, 300, 250)");
}

}  // namespace

namespace {

TEST(ProcessList, LastFieldNamesTheProcess) {
  constexpr std::string_view GAME = "com.TechTreeGames.TheTower";
  struct Case {
    std::string_view listing;
    bool listed;
  };
  // Android names an extra process of an app by its package, a colon and a suffix, so the name
  // must end after the package or go on with a colon. A plain prefix test would wrongly accept
  // "TheTowerX" and "TheTower.helper", and a plain search would accept the "xcom" row.
  const Case cases[] = {
      {"USER PID NAME\nu0_a1 12 com.TechTreeGames.TheTower\n", true},
      {"u0_a1 12 com.TechTreeGames.TheTower:remote", true},             // a named process of the game
      {"u0_a1\t12\tcom.TechTreeGames.TheTower\r\n", true},              // tabs and CRLF
      {"u0_a1 12 com.TechTreeGames.TheTowerX\n", false},                // another package with this prefix
      {"u0_a1 12 com.TechTreeGames.TheTower.helper\n", false},
      {"com.TechTreeGames.TheTower 12 sh\n", false},                    // only the last field counts
      {"u0_a1 12 xcom.TechTreeGames.TheTower\n", false},
      {"\n\n   \n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(adb::process_listed(c.listing, GAME), c.listed) << c.listing;
  // Without a rule of its own, an empty name could match a line whose last field is missing.
  EXPECT_FALSE(adb::process_listed("u0_a1 12 \n", "")) << "an empty package is never running";
}

}  // namespace
