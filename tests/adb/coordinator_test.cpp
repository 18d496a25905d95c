// The screen-input coordinator on its own: no command reaches any adb here. Tests that poison
// or saturate the process-wide coordinator run in a child process of their own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "adb.hpp"

namespace {

using nlohmann::json;
using Write = std::expected<void, std::string>;

// Counts mismatches and names them on standard error, for checks inside a child process.
struct Checks {
  int failed = 0;
  template <class A, class B>
  void equal(const A& got, const B& want, const char* what) {
    if (got == want) return;
    ++failed;
    std::fprintf(stderr, "mismatch: %s\n", what);
  }
  [[noreturn]] void exit() { std::exit(failed == 0 ? 0 : 1); }
};

// Nothing here may run adb; should a refusal break, the command fails to start.
void no_adb() { adb::adopt("/nonexistent/adb", "test"); }

int poisoned_coordinator_refuses_everything() {
  Checks c;
  no_adb();
  adb::testing::poison_coordinator();
  const std::string unavailable = "Input coordinator unavailable";
  c.equal(adb::screen_epoch(), adb::NO_EPOCH, "screen_epoch");
  for (bool dry : {false, true})
    c.equal(adb::frame_input("", 0, adb::Tap{1, 2}, dry), json{{"ok", false}, {"error", unavailable}}, "frame_input");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"shell", "input", "tap", "1", "2"},
                                               std::vector<std::string>{"shell", "am", "start", "-n", "a.b/.C"},
                                               std::vector<std::string>{"shell", "monkey", "-p", "a.b"},
                                               std::vector<std::string>{"reboot"}}) {
    adb::AdbOutput out = adb::run_adb("", args, 5);
    c.equal(out.success, false, "run_adb success");
    c.equal(out.stderr_text, unavailable, "run_adb error");
  }
  c.equal(adb::tap("", 1, 2, false)["error"], "Input failed: " + unavailable, "tap");
  c.equal(adb::force_stop_app_with_dry_run("", "a.b", false)["error"], "Force-stop failed: " + unavailable, "force-stop");
  c.equal(adb::remove_root_task("", 5, false), json{{"ok", false}, {"error", unavailable}}, "remove_root_task");
  bool written = false;
  auto write = [&] {
    written = true;
    return Write();
  };
  for (std::optional<bool> hold : {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
    auto r = adb::native_screen_input(hold, write, write);
    c.equal(r.has_value() ? std::string() : r.error(), unavailable, "native_screen_input");
  }
  c.equal(written, false, "nothing written");
  adb::release_native_touch();
  c.equal(adb::screen_epoch(), adb::NO_EPOCH, "still unusable");
  c.exit();
}

int epoch_saturates_at_its_largest_value() {
  Checks c;
  no_adb();
  auto ok = [] { return Write(); };
  adb::testing::set_screen_epoch(adb::NO_EPOCH - 1);
  c.equal(adb::native_screen_input(std::nullopt, ok, ok).has_value(), true, "first key");
  c.equal(adb::native_screen_input(std::nullopt, ok, ok).has_value(), true, "second key");
  // Still at the largest value, not wrapped round to zero.
  c.equal(adb::frame_input("", adb::NO_EPOCH, adb::Tap{1, 2}, true)["ok"], true, "saturated");
  c.equal(adb::frame_input("", 0, adb::Tap{1, 2}, true)["ok"], false, "not wrapped");
  c.exit();
}

TEST(Coordinator, PoisonedCoordinatorRefusesFromEveryEntry) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(poisoned_coordinator_refuses_everything(), ::testing::ExitedWithCode(0), "");
}

TEST(Coordinator, EpochSaturatesAtItsLargestValue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(epoch_saturates_at_its_largest_value(), ::testing::ExitedWithCode(0), "");
}

TEST(Coordinator, FailedTouchWritesAndKeys) {
  auto ok = [] { return Write(); };
  auto broken = [] { return Write(std::unexpected(std::string("scrcpy control send failed: gone"))); };
  std::uint64_t before = adb::screen_epoch();
  ASSERT_NE(before, adb::NO_EPOCH);
  // A touch down whose write fails still holds the gesture until a lift gets through.
  EXPECT_EQ(adb::native_screen_input(true, broken).error(), "scrcpy control send failed: gone");
  EXPECT_EQ(adb::screen_epoch(), adb::NO_EPOCH);
  EXPECT_EQ(adb::frame_input("", before + 1, adb::Tap{1, 1}, true)["ok"], false);
  EXPECT_FALSE(adb::native_screen_input(false, broken));
  EXPECT_EQ(adb::screen_epoch(), adb::NO_EPOCH);
  ASSERT_TRUE(adb::native_screen_input(false, ok));
  EXPECT_EQ(adb::screen_epoch(), before + 3);
  // A key whose press fails never sends its release.
  int releases = 0;
  auto release = [&] {
    ++releases;
    return Write();
  };
  EXPECT_FALSE(adb::native_screen_input(std::nullopt, broken, release));
  EXPECT_EQ(releases, 0);
  EXPECT_EQ(adb::screen_epoch(), before + 4);
  ASSERT_TRUE(adb::native_screen_input(std::nullopt, ok, release));
  EXPECT_EQ(releases, 1);
  // Releasing a gesture that is not held changes nothing.
  adb::release_native_touch();
  EXPECT_EQ(adb::screen_epoch(), before + 5);
}

TEST(Coordinator, SwipeDurationBoundsAndCoordinates) {
  struct Case {
    adb::FrameInput input;
    bool ok;
  };
  const Case cases[] = {
      {adb::Tap{0, 0}, true},
      {adb::Tap{-1, 5}, false},
      {adb::Swipe{1, 2, 3, 4, 50}, true},
      {adb::Swipe{1, 2, 3, 4, 49}, false},
      {adb::Swipe{1, 2, 3, 4, 2000}, true},
      {adb::Swipe{1, 2, 3, 4, 2001}, false},
      {adb::Swipe{1, 2, 3, 4, -5}, false},
      {adb::Swipe{1, 2, -3, 4, 300}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(adb::to_string(c.input));
    json r = adb::frame_input("", adb::screen_epoch(), c.input, true);
    EXPECT_EQ(r["ok"], c.ok) << r.dump();
    if (!c.ok) {
      EXPECT_EQ(r["error"], "Invalid input coordinates or duration");
    }
  }
}

}  // namespace
