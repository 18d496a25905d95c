// The game-control commands through the registry: the built-in list, and one control read from
// a composed screen on the simulated phone and tapped through the real adb client.
#include <gtest/gtest.h>

#include "util/png.hpp"

#include "fixture.hpp"
#include "game_controls.hpp"
#include "screens.hpp"

namespace {

using commands_test::Device;
using commands_test::Json;
using commands_test::SERIAL;

class GameControls : public Device {
 protected:
  // Composed before any phone points TMPDIR at its own folder, which goes with the phone.
  static void SetUpTestSuite() {
    using testing_support::control;
    testing_support::template_dir();
    results_ = new testing_support::Screen(testing_support::compose_one(
        {1080, 2400, {control("run_results_heading.png", 0.5, 0.3), control("run_retry.png", 0.3, 0.7)}}));
  }
  static inline testing_support::Screen* results_ = nullptr;
  // The command's answer is checked here; the observation's expiry has its own cases, and a
  // loaded machine may read the screen more slowly than the expiry allows.
  void SetUp() override {
    Device::SetUp();
    game_controls::testing::set_clock([] { return std::chrono::steady_clock::time_point{}; });
  }
  void TearDown() override {
    game_controls::testing::set_clock(nullptr);
    Device::TearDown();
  }
  void show(const testing_support::Screen& screen) {
    auto png = phone_->dir() / "screen.png";
    ASSERT_TRUE(util::png::write_file(png.string(), screen.color));
    phone_->update({{"size", {screen.color.cols, screen.color.rows}}}, SERIAL);
    phone_->set_screen("results", Json{{"png", png.string()}}, SERIAL);
    phone_->input_log(SERIAL, true);
  }
  Json taps() {
    Json out = Json::array();
    for (const auto& e : phone_->input_log(SERIAL))
      if (e["kind"] == "tap") out.push_back(e["args"]);
    return out;
  }
};

TEST_F(GameControls, TheListIsTheBuiltInTable) {
  EXPECT_EQ(json("list_game_controls", "null"), game_controls::list());
}

TEST_F(GameControls, AControlIsReadFromTheScreenAndHonoursDryRun) {
  const auto& screen = *results_;
  show(screen);
  // The first reading of a process builds every reader's templates, slower than a run
  // observation lives.
  game_controls::execute("restart_run", SERIAL, true);
  set("adb_device", SERIAL);
  EXPECT_EQ(text("execute_game_control", R"({"action":"warp_drive"})"),
            R"({"error":"Unknown game action: warp_drive","ok":false})");
  EXPECT_EQ(text("execute_game_control", "{}"),
            "FAIL: invalid args `action` for command `execute_game_control`: command execute_game_control missing "
            "required key action");

  set("dry_run", true);
  Json dry = json("execute_game_control", R"({"action":"restart_run"})");
  EXPECT_EQ(dry["ok"], true) << dry.dump();
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(taps(), Json::array());

  set("dry_run", "true");  // only the JSON value true is dry run
  Json sent = json("execute_game_control", R"({"action":"restart_run"})");
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  auto target = screen.box("run_retry.png");
  EXPECT_NEAR(sent["x"].get<int>(), target.x + target.width / 2, 4);
  EXPECT_NEAR(sent["y"].get<int>(), target.y + target.height / 2, 4);
  EXPECT_EQ(taps(), Json::array({Json::array({sent["x"], sent["y"]})}));
}

}  // namespace
