// The program as it starts, with the registry's automations and the real tick loop, against
// the simulated phone: a static gem is tapped once and recorded, and a force-stopped game is
// launched again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "../detector/environment.hpp"
#include "../detector/fixtures.hpp"
#include "eventually.hpp"
#include "program_run.hpp"
#include "quiet_clock.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::eventually_within;
using testing_support::ProgramRun;
using Json = util::json::Json;
namespace fx = detector_fixtures;

// Captures the engine has made so far; 0 until the first figures are published.
int captures(ProgramRun& run) {
  const Json calls = run.status()["perception"]["capture"]["calls"];
  return calls.is_number() ? calls.get<int>() : 0;
}

struct ProgramEndToEnd : ::testing::Test {
  fx::TemplateEnvironment templates;
  testing_support::SimPhone phone{ProgramRun::scenario()};
  // The engine's time stands still while a capture or a recognition job runs, however slow
  // this machine or build: the case watches what the engine makes of its frames.
  std::shared_ptr<testing_support::QuietClock> quiet = std::make_shared<testing_support::QuietClock>();
  std::unique_ptr<ProgramRun> run;
  cv::Mat plain = fx::background({1080, 2400});
};

TEST_F(ProgramEndToEnd, AStaticGemIsTappedOnceWithinItsSpreadAndRecorded) {
  run = std::make_unique<ProgramRun>(phone, templates.config(), quiet);
  const cv::Point centre{540, 1500};
  const cv::Mat button = fx::static_gem();
  cv::Mat gem = plain.clone();
  fx::paste(gem, button, centre, 1.0);
  run->show("plain", plain);
  run->show("gem", gem);
  // A tap on the button takes it away, as the game does.
  const int hw = button.cols / 2, hh = button.rows / 2;
  phone.update({{"transitions", Json::array({{{"on", "tap"},
                                              {"from", "gem"},
                                              {"region", {centre.x - hw, centre.y - hh, centre.x + hw, centre.y + hh}},
                                              {"screen", "plain"}}})}});
  run->enable("static_gem",
              {{"claim_delay_min", 0}, {"claim_delay_max", 0}, {"click_jitter_px", 0}, {"post_claim_cooldown", 1}});
  const auto began = quiet->now();
  run->start();
  ASSERT_TRUE(eventually_within(*quiet, [&] { return !run->claims().empty(); }, 60s)) << run->status().dump();
  EXPECT_GT(quiet->now(), began) << "the program's engine runs on the test's clock";
  // Well past the cooldown, the screen without the gem is looked at again and again.
  const int seen = captures(*run);
  ASSERT_TRUE(eventually_within(*quiet, [&] { return captures(*run) >= seen + 8; }, 60s));
  run->stop();

  const auto taps = run->inputs("tap");
  ASSERT_EQ(taps.size(), 1u) << Json(taps).dump();
  const int x = taps[0]["args"][0].get<int>(), y = taps[0]["args"][1].get<int>();
  // Within a quarter of the button each way, a pixel of matching aside.
  EXPECT_LE(std::abs(x - centre.x), button.cols / 4 + 2) << x;
  EXPECT_LE(std::abs(y - centre.y), button.rows / 4 + 2) << y;
  EXPECT_EQ(taps[0]["screen"], "gem");
  const auto claims = run->claims();
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].automation_name, "static_gem");
  EXPECT_FALSE(claims[0].dry_run);
  EXPECT_EQ(claims[0].gem_amount, 6);
}

TEST_F(ProgramEndToEnd, TheWatchdogLaunchesAForceStoppedGameAgain) {
  run = std::make_unique<ProgramRun>(phone, templates.config());
  run->show("plain", plain);
  run->enable("app_watchdog", {{"check_interval_secs", 1},
                               {"bad_check_threshold", 1},
                               {"recovery_cooldown_secs", 0},
                               {"post_boot_grace_secs", 0},
                               {"resume_after_restart_enabled", false}});
  run->start();
  ASSERT_TRUE(eventually([&] { return captures(*run) >= 2; }, 60s));
  EXPECT_TRUE(run->inputs("am_start").empty() && run->inputs("monkey").empty()) << "the game was running";

  auto stopped = phone.adb({"shell", "am", "force-stop", ProgramRun::GAME});
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  ASSERT_TRUE(eventually([&] { return !run->inputs("am_start").empty() || !run->inputs("monkey").empty(); }, 60s))
      << phone.input_log().dump();
  auto state = phone.state();
  EXPECT_EQ(state["foreground"], ProgramRun::GAME) << state.dump();
  EXPECT_EQ(std::count(state["running"].begin(), state["running"].end(), Json(ProgramRun::GAME)), 1) << state.dump();
  run->stop();
}

}  // namespace
