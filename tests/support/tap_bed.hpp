#pragma once
// A fixture for automations that tap: the simulated phone whose input log shows what the
// automation sent through the real adb client, the automations' manual clock, and black
// frames of the phone's screen captured on that clock.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adb.hpp"
#include "automations/automations.hpp"
#include "simphone.hpp"

namespace testing_support {

class TapBed : public ::testing::Test {
 protected:
  static inline const std::string SERIAL = "SIM0001";
  static constexpr int W = 1080, H = 2400;  // the phone's screen

  void SetUp() override {
    sim_.apply_env();
    adb::testing::forget_device_features();
  }
  // The phone's taps so far, in order.
  std::vector<std::pair<int, int>> taps() {
    std::vector<std::pair<int, int>> out;
    for (const auto& e : sim_.input_log(SERIAL))
      if (e["kind"] == "tap") out.emplace_back(e["args"][0].get<int>(), e["args"][1].get<int>());
    return out;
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

  SimPhone sim_;
  std::shared_ptr<automations::ManualClock> clock_ = std::make_shared<automations::ManualClock>();
};

}  // namespace testing_support
