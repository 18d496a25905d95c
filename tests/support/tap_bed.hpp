#pragma once
// A fixture for automations that tap: an input route that records what the automation sent,
// the automations' manual clock, and black frames of a phone's screen captured on that clock.
// The device link's own guard judges each input (a stale screen epoch, a manual gesture, bad
// coordinates are refused as the real link refuses them) and nothing reaches a phone: an
// accepted input is recorded and moves the screen epoch, as a sent one does.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adb.hpp"
#include "automations/automations.hpp"

namespace testing_support {

class TapBed : public ::testing::Test {
 protected:
  using Json = nlohmann::json;
  static inline const std::string SERIAL = "SIM0001";
  static constexpr int W = 1080, H = 2400;  // the phone's screen

  void SetUp() override {}

  // The route to hand the automation under test.
  automations::InputRoute route() {
    return [this](std::string_view serial, std::uint64_t epoch, bool dry_run) -> automations::InputSender {
      return [this, serial = std::string(serial), epoch, dry_run](const adb::FrameInput& input) -> Json {
        // The link's dry run applies every check and sends nothing.
        Json checked = adb::frame_input(serial, epoch, input, true);
        if (dry_run || checked["ok"] != true) return checked;
        const std::uint64_t next = adb::screen_epoch() + 1;
        adb::testing::set_screen_epoch(next);
        if (refuse_next_) {
          Json failed{{"ok", false}, {"error", *refuse_next_}, {"screen_epoch", next}};
          refuse_next_.reset();
          return failed;
        }
        if (const auto* tap = std::get_if<adb::Tap>(&input)) taps_.emplace_back(tap->x, tap->y);
        if (lose_next_) {
          lose_next_ = false;
          // As the link answers an input whose answer came after its limit (tests/adb).
          return Json{{"ok", false}, {"error", "Command timed out after 5.0s"}, {"outcome", "unknown"},
                      {"screen_epoch", next}};
        }
        return Json{{"ok", true}, {"error", nullptr}, {"screen_epoch", next}};
      };
    };
  }
  // The taps sent so far, in order, the other inputs' among them.
  const std::vector<std::pair<int, int>>& taps() const { return taps_; }
  void clear_taps() { taps_.clear(); }
  // The next input the guard lets through fails on the phone with this error.
  void refuse_next(std::string error) { refuse_next_ = std::move(error); }
  // The next input the guard lets through reaches the phone, and its answer is lost.
  void lose_next_answer() { lose_next_ = true; }
  // Another input (the user or another automation) taps the screen and moves it.
  void other_tap(int x, int y) {
    adb::testing::set_screen_epoch(adb::screen_epoch() + 1);
    taps_.emplace_back(x, y);
  }
  // A black screen captured now, at the device link's current screen epoch.
  automations::Frame black_frame() const {
    automations::Frame f;
    f.image = cv::Mat(H, W, CV_8UC3, cv::Scalar(0, 0, 0));
    f.grey = cv::Mat(H, W, CV_8UC1, cv::Scalar(0));
    f.screen_epoch = adb::screen_epoch();
    f.captured_at = clock_->now();
    return f;
  }

  std::shared_ptr<automations::ManualClock> clock_ = std::make_shared<automations::ManualClock>();

 private:
  std::vector<std::pair<int, int>> taps_;
  std::optional<std::string> refuse_next_;
  bool lose_next_ = false;
};

}  // namespace testing_support
