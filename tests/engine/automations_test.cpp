// The automation interface's defaults: what an automation that provides only the required
// operations answers, the chain of frame hooks down to on_tick, the full information
// record, and the manual clock.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "game_state.hpp"

namespace {

using engine_tests::Json;
using engine_tests::TestAutomation;

// Every call allocates its own matrices, so a data pointer identifies the image of one particular
// frame.
automations::Frame frame() {
  automations::Frame f;
  f.image = cv::Mat(40, 30, CV_8UC3, cv::Scalar(1, 2, 3));
  f.grey = cv::Mat(40, 30, CV_8UC1, cv::Scalar(9));
  f.screen_epoch = 17;
  return f;
}

TEST(AutomationDefaults, OnlyTheRequiredOperations) {
  TestAutomation a("plain");
  auto f = frame();
  auto snapshot = game_state::Snapshot::empty("observed");
  EXPECT_FALSE(a.needs_input_confirmation());
  EXPECT_FALSE(a.capture_refresh_after());
  EXPECT_FALSE(a.needs_confirmation_frame());
  EXPECT_FALSE(a.owns_external_navigation());
  EXPECT_FALSE(a.needs_external_observation());
  EXPECT_FALSE(a.needs_battle_abilities());
  EXPECT_FALSE(a.gem_request());
  EXPECT_FALSE(a.claim_observation_due());
  EXPECT_FALSE(a.holds_claim_visits());
  // These three calls are checked only for returning without an exception; the literal arguments
  // need no matching request or state set up beforehand.
  a.on_gem_reading({});
  a.on_gem_reading_rejected(f, "capture_expired");
  a.on_observation_error(std::string("Workshop OCR unavailable: x"));
  // Each hook is called directly as well, so a default that gave an event at any step of the chain
  // would show here, not just at its end.
  EXPECT_FALSE(a.on_observed_frame(f, snapshot, "SIM0001", false));
  EXPECT_FALSE(a.on_frame(f, "SIM0001", false));
  EXPECT_FALSE(a.on_tick(&f.grey, "SIM0001", false));
  EXPECT_FALSE(a.on_observation_pending());
  EXPECT_FALSE(a.on_tick_without_frame("SIM0001", true));

  a.status = Json{{"phase", "idle"}};
  auto info = a.get_full_info();
  // The keys are compared as one whole list, so an added or missing key fails the test, as does a
  // different iteration order.
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"description", "enabled", "name", "settings", "status"}));
  EXPECT_EQ(info["name"], "plain");
  EXPECT_EQ(info["status"], (Json{{"phase", "idle"}}));
  // This must be an assertion that stops the test, because the next line reads element 0 and its
  // first key.
  ASSERT_EQ(info["settings"].size(), 1u);
  EXPECT_EQ(info["settings"][0].begin().key(), "key");
}

// Like the app watchdog: only on_tick.
struct TickOnly : TestAutomation {
  TickOnly() : TestAutomation("app_watchdog") {}
  // Copying a cv::Mat copies the header and shares the pixels, so seen keeps the caller's data
  // pointer and holds the pixels alive. A null grey is recorded as nullopt.
  std::optional<Json> on_tick(const cv::Mat* grey, std::string_view serial, bool dry_run) override {
    seen = grey ? std::optional<cv::Mat>(*grey) : std::nullopt;
    return Json{{"event", "tick"}, {"automation", "app_watchdog"}, {"serial", serial}, {"dry_run", dry_run}};
  }
  std::optional<cv::Mat> seen;
};

// Like the moving gem: only on_frame.
struct FrameOnly : TestAutomation {
  FrameOnly() : TestAutomation("moving_gem") {}
  std::optional<Json> on_frame(const automations::Frame& f, std::string_view, bool) override {
    return Json{{"event", "frame"}, {"epoch", f.screen_epoch}};
  }
};

// TickOnly overrides nothing but on_tick, so its event can come out of on_observed_frame only if
// the defaults pass the call down and hand the result back unchanged. FrameOnly stops the same
// chain one step earlier.
TEST(AutomationDefaults, FrameHooksFallThroughToOnTick) {
  auto f = frame();
  auto snapshot = game_state::Snapshot::empty("observed");
  TickOnly watchdog;
  auto event = watchdog.on_observed_frame(f, snapshot, "SIM0001", true);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (Json{{"event", "tick"}, {"automation", "app_watchdog"}, {"serial", "SIM0001"}, {"dry_run", true}}));
  ASSERT_TRUE(watchdog.seen);
  EXPECT_EQ(watchdog.seen->data, f.grey.data);  // the capture's grey image itself
  // Without a usable frame the default gives no event and no image reaches on_tick.
  watchdog.seen.reset();
  // With seen cleared beforehand, an image found afterwards could only have come from this call,
  // not from the frame above.
  EXPECT_FALSE(watchdog.on_tick_without_frame("SIM0001", false));
  EXPECT_FALSE(watchdog.seen);

  FrameOnly moving;
  auto e = moving.on_observed_frame(f, snapshot, "SIM0001", false);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["epoch"], 17);
}

TEST(AutomationDefaults, GemRequestsCompareFieldByField) {
  // Each later row changes one field of this request, so a comparison that skipped a field would
  // fail on that row; 0.55 against 0.56 also shows that nearby values do not count as equal.
  automations::GemRequest a{automations::GemKind::Moving, 0.55, 0.12, 2};
  struct Case {
    automations::GemRequest other;
    bool same;
  } cases[] = {
      {a, true},
      {{automations::GemKind::Static, 0.55, 0.12, 2}, false},
      {{automations::GemKind::Moving, 0.56, 0.12, 2}, false},
      {{automations::GemKind::Moving, 0.55, 0.13, 2}, false},
      {{automations::GemKind::Moving, 0.55, 0.12, 3}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(a == c.other, c.same);
}

TEST(ManualClock, MovesOnlyWhenTold) {
  automations::ManualClock clock;
  auto t = clock.now();
  auto u = clock.utc();
  EXPECT_EQ(clock.now(), t);
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.now() - t, std::chrono::milliseconds(1500));
  // One advance moves both readings by the same 1500 ms, so monotonic and wall times stay in step.
  EXPECT_EQ(clock.utc() - u, std::chrono::milliseconds(1500));
  auto real = automations::system_clock();
  auto first = real->now();
  // The stored reading was taken earlier on the same monotonic clock; equality is allowed because
  // both may fall on one tick.
  EXPECT_LE(first, std::chrono::steady_clock::now());
}

}  // namespace
