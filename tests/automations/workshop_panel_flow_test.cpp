// The workshop automation on the simulated phone's screens: composed workshop panels read by
// the real panel reader with real OCR, the buy tap sent through the real adb client, the
// phone's transition to the next level, and the purchase confirmed on the next capture.
#include <gtest/gtest.h>

#include "util/png.hpp"
#include <opencv2/imgproc.hpp>

#include <memory>

#include "adb.hpp"
#include "scoped_env.hpp"
#include "simphone.hpp"
#include "temp_dir.hpp"
#include "workshop_panels.hpp"
#include "workshop_support.hpp"

namespace {

using namespace workshop_tests;
using Json = util::json::Json;
using testing_support::SimPhone;
namespace wp = testing_support::workshop_panels;

// Turns either kind of capture, PNG or raw pixels, into the three-channel BGR picture that the
// panel reader and the grey conversion in tick work on.
cv::Mat to_bgr(const adb::Screen& screen) {
  if (const auto* png = std::get_if<adb::PngScreen>(&screen)) {
    return util::png::decode(png->bytes, util::png::Mode::color);
  }
  const auto& r = std::get<adb::RawScreen>(screen);
  const int channels = r.format == adb::RawFormat::Rgb ? 3 : 4;
  // The Mat only borrows the capture's bytes, and the cast is there because OpenCV takes a
  // non-const pointer. The conversion below writes to a Mat with its own memory, so the result
  // stays valid once the capture is gone.
  cv::Mat pixels(static_cast<int>(r.height), static_cast<int>(r.width), channels == 3 ? CV_8UC3 : CV_8UC4,
                 const_cast<char*>(r.bytes().data()));
  cv::Mat out;
  cv::cvtColor(pixels, out,
               r.format == adb::RawFormat::Rgb    ? cv::COLOR_RGB2BGR
               : r.format == adb::RawFormat::Bgra ? cv::COLOR_BGRA2BGR
                                                  : cv::COLOR_RGBA2BGR);
  return out;
}

class WorkshopOnThePhone : public ::testing::Test {
 protected:
  void SetUp() override {
    // The panel before and after Damage's next level.
    wp::Panel before, after;
    // Only the first card differs between the two panels, so its new value and price are what the
    // second capture has to show for the purchase.
    after.cards[0].value = "130.2";
    after.cards[0].price = "$1.7K";
    auto screens = testing_support::compose({wp::layout(before), wp::layout(after)});
    util::png::write_file((dir.path() / "before.png").string(), screens[0].color);
    util::png::write_file((dir.path() / "after.png").string(), screens[1].color);
    const cv::Rect button = wp::button_area(before, 0);
    // The machine's own settings are cleared before the phone is built. The phone's variables can
    // follow only afterwards, because phone->env() needs the finished phone.
    for (const auto& name : SimPhone::cleared_env()) env.clear(name.c_str());
    phone = std::make_unique<SimPhone>(Json{
        {"devices",
         {{{"serial", "SIM0001"},
           {"size", {1080, 2400}},
           {"screens", {{"before", {{"png", (dir.path() / "before.png").string()}}},
                        {"after", {{"png", (dir.path() / "after.png").string()}}}}},
           {"screen", "before"},
           {"transitions",
            {{{"on", "tap"},
              {"from", "before"},
              {"region", {button.x, button.y, button.x + button.width, button.y + button.height}},
              {"screen", "after"}}}}}}}});
    for (const auto& [k, v] : phone->env()) env.set(k.c_str(), v);
    // Both tests use the serial SIM0001, so what the adb client remembered from an earlier phone
    // is dropped before the first capture.
    adb::testing::forget_device_features();
    adb::reset_capture_state_for_tests();
    w.set_enabled(true);
    w.configure({{"attack_enabled", true}, {"attack_upgrades", "Damage"}, {"action_interval_secs", 0.5}});
  }

  // One tick: capture, read the panel, step the automation.
  std::optional<Json> tick(bool dry_run) {
    // The epoch is read before the capture, so a frame cannot carry a newer epoch than its pixels.
    // The same number goes into the sender below.
    const std::uint64_t epoch = adb::screen_epoch();
    auto captured = adb::capture_frame_timed("SIM0001");
    // An ASSERT cannot be used in a function that returns a value, hence EXPECT and an explicit
    // return.
    EXPECT_TRUE(captured) << (captured ? "" : captured.error());
    if (!captured) return std::nullopt;
    automations::Frame f;
    f.image = to_bgr(captured->screen);
    cv::cvtColor(f.image, f.grey, cv::COLOR_BGR2GRAY);
    f.screen_epoch = epoch;
    f.captured_at = clock->now();
    auto o = reader.observe(f.image);
    EXPECT_TRUE(o) << (o ? "" : o.error());
    game_state::Snapshot s = game_state::Snapshot::empty("test");
    // The sequence grows with each tick, 1 and then 2, so the second capture counts as a new
    // frame.
    s.frame = game_state::FrameIdentity{1, ++sequence, 1080, 2400};
    s.captured_at = f.captured_at;
    s.visibility = game_state::AppVisibility::foreground;
    s.observed_scene = s.scene = game_state::Scene::battle;
    if (o) s.workshop = std::make_shared<const Observation>(*o);
    s.panels[game_state::Panel::upgrades] = {true, "workshop_tabs", std::nullopt};
    w.on_observation_error(std::nullopt);
    return w.advance(f, s, "SIM0001", dry_run, automations::frame_sender("SIM0001", f.screen_epoch, dry_run));
  }

  // Members are destroyed in reverse order: the phone goes first, while its environment and
  // picture files still exist. The clock must also stay above the automation that is built from
  // it.
  testing_support::TempDir dir;
  testing_support::Environment env;
  std::unique_ptr<SimPhone> phone;
  std::shared_ptr<automations::ManualClock> clock = std::make_shared<automations::ManualClock>(T0);
  wu::WorkshopUpgrades w{clock};
  workshop::Reader reader;
  std::uint64_t sequence = 0;
};

TEST_F(WorkshopOnThePhone, BuysAndSeesTheNextLevel) {
  auto tap = tick(false);
  ASSERT_TRUE(tap);
  EXPECT_EQ((*tap)["event"], "workshop_action");
  EXPECT_EQ((*tap)["upgrade"], "Damage");
  EXPECT_EQ((*tap)["ok"], true);
  const Json inputs = phone->input_log();
  ASSERT_EQ(inputs.size(), 1u) << inputs.dump();
  EXPECT_EQ(phone->state()["screen"], "after") << "the tap landed on the row's button";

  // The manual clock moves past the 0.5 second action interval without a real wait.
  clock->advance(1s);
  auto confirmed = tick(false);
  ASSERT_TRUE(confirmed);
  // The answer is either the event itself or a wrapper with a list of events. In a list the
  // confirmation must come first.
  const Json first = (*confirmed)["event"] == "workshop_events" ? (*confirmed)["events"][0] : *confirmed;
  EXPECT_EQ(first["event"], "workshop_purchase_confirmed") << confirmed->dump();
  EXPECT_EQ(first["upgrade"], "Damage");
  EXPECT_EQ(first["purchases"], 1);
  EXPECT_EQ(w.get_status()["purchases"], 1);
}

// The automation names the purchase it would make, while the phone gets no input and stays on its
// first screen.
TEST_F(WorkshopOnThePhone, DryRunSendsNothing) {
  auto e = tick(true);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["dry_run"], true);
  EXPECT_EQ(w.state(), "dry_run");
  EXPECT_EQ(w.get_status()["note"], "Would buy Damage");
  EXPECT_EQ(phone->input_log().size(), 0u);
  EXPECT_EQ(phone->state()["screen"], "before");
}

}  // namespace
