// Each battle mode through `on_observed_frame` with the real device link against the
// simulated phone: the tap lands at the control's centre, and nothing is sent once another
// input moved the screen.
#include <gtest/gtest.h>

#include "automations/demon_mode.hpp"
#include "automations/farm_nuke.hpp"
#include "automations/nuke_fleet.hpp"
#include "battle_fixture.hpp"
#include "config.hpp"
#include "log_capture.hpp"
#include "simphone.hpp"
#include "temp_dir.hpp"

namespace battle_tests {
namespace {

struct BattleEndToEnd : ::testing::Test {
  void SetUp() override {
    phone = std::make_unique<testing_support::SimPhone>();
    phone->apply_env();
    adb::testing::forget_device_features();
    phone->input_log("", true);
  }
  std::optional<Json> frame(automations::Automation& a, const Observation& o, bool dry_run = false,
                            std::chrono::milliseconds dt = 1s) {
    d.clock->advance(dt);
    auto s = d.shot(o);
    return a.on_observed_frame(s.frame, s.snapshot, "SIM0001", dry_run);
  }
  // The taps the phone received, as [x, y] pairs.
  std::vector<Json> taps() {
    std::vector<Json> out;
    for (const auto& entry : phone->input_log()) out.push_back(entry["args"]);
    return out;
  }
  std::unique_ptr<testing_support::SimPhone> phone;
  Driver d;
};

TEST_F(BattleEndToEnd, FarmNukeTapsTheNukeCentreAndNothingAfterAnEpochMove) {
  automations::farm_nuke::FarmNukeAutomation fn{d.clock};
  fn.configure({{"nuke_delay_secs", 0}, {"click_delay_secs", 0}});
  frame(fn, nuke_ready());
  auto e = frame(fn, nuke_ready());
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["ok"], true) << e->dump();
  EXPECT_EQ(taps(), (std::vector<Json>{Json{105, 845}}));
  // Another input moves the screen: the frames captured before it are stale.
  std::uint64_t old_epoch = adb::screen_epoch();
  ASSERT_EQ(adb::tap("SIM0001", 1, 1, false)["ok"], true);
  for (int i = 0; i < 3; ++i) {
    auto s = d.shot(battle());
    s.frame.screen_epoch = old_epoch;
    fn.on_observed_frame(s.frame, s.snapshot, "SIM0001", false);
  }
  EXPECT_EQ(taps().size(), 2u);
  EXPECT_EQ(fn.state(), "waiting_for_fresh_screen");
}

TEST_F(BattleEndToEnd, DemonModeTapsItsControlAndSendsNothingInDryRun) {
  automations::demon_mode::DemonModeAutomation dm{false, d.clock};
  frame(dm, demon_ready());
  ASSERT_EQ(action_of(frame(dm, demon_ready())), "activate_demon_mode");
  EXPECT_EQ(taps(), (std::vector<Json>{Json{245, 845}}));

  automations::demon_mode::DemonModeAutomation dry{true, d.clock};
  frame(dry, demon_ready(), true);
  EXPECT_EQ((*frame(dry, demon_ready(), true))["dry_run"], true);
  EXPECT_EQ(taps().size(), 1u);

  std::uint64_t old_epoch = adb::screen_epoch();
  ASSERT_EQ(adb::tap("SIM0001", 1, 1, false)["ok"], true);
  automations::demon_mode::DemonModeAutomation late{true, d.clock};
  for (int i = 0; i < 3; ++i) {
    d.clock->advance(1s);
    auto s = d.shot(demon_ready());
    s.frame.screen_epoch = old_epoch;
    late.on_observed_frame(s.frame, s.snapshot, "SIM0001", false);
  }
  EXPECT_EQ(taps().size(), 2u);
}

TEST_F(BattleEndToEnd, NukeFleetTapsAtTheFleetWaveAndTheDeviceLinkRefusesAStaleEpochEvenInDryRun) {
  testing_support::TempDir dir;
  auto db = *db::Database::open(dir / "quarnix.db");
  auto tracker = std::make_shared<util::Poisonable<wave_tracker::WaveTracker>>();
  automations::nuke_fleet::NukeFleetAutomation nf{db, tracker, config::parse_config("nuke_fleet: {tier: '14'}", "/t"),
                                                  d.clock};
  auto read = [&](std::int64_t wave) {
    auto guard = tracker->lock();
    d.clock->advance(10ms);
    guard->observe(true, wave_tracker::ReadResult(wave_tracker::Reading{wave, 14}), d.clock->now() - 5ms);
    guard->observe(true, wave_tracker::ReadResult(wave_tracker::Reading{wave, 14}), d.clock->now());
  };
  read(2495);
  auto e = frame(nf, nuke_ready(), false, 0ms);
  ASSERT_EQ(event_of(e), "nuke_fleet_fired");
  EXPECT_EQ(taps(), (std::vector<Json>{Json{105, 845}}));
  EXPECT_EQ(**db->get_setting(automations::nuke_fleet::LAST_FIRED_KEY), 2495);

  // A dry-run tap chosen on a frame whose epoch has since moved is refused and logged.
  testing_support::LogCapture logs;
  read(3495);
  const std::uint64_t stale = adb::screen_epoch() - 1;
  auto send = [&](const adb::FrameInput& input) { return adb::frame_input("SIM0001", stale, input, true); };
  EXPECT_FALSE(nf.tick_with(true, NUKE, adb::Tap{105, 845}, send));
  EXPECT_TRUE(logs.contains("Nuke Fleet tap failed: \"Screen changed after capture or a manual gesture is active\""));
  EXPECT_EQ(taps().size(), 1u);
}

}  // namespace
}  // namespace battle_tests
