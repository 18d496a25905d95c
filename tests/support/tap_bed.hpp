#pragma once
// A fixture for automations that tap: the simulated phone whose input log shows what the
// automation sent through the real adb client, and the automations' manual clock.
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "adb.hpp"
#include "automations/automations.hpp"
#include "simphone.hpp"

namespace testing_support {

class TapBed : public ::testing::Test {
 protected:
  static constexpr const char* PHONE = "SIM0001";

  void SetUp() override {
    sim_.apply_env();
    adb::testing::forget_device_features();
  }
  // The phone's taps so far, in order.
  std::vector<std::pair<int, int>> taps() {
    std::vector<std::pair<int, int>> out;
    for (const auto& e : sim_.input_log(PHONE))
      if (e["kind"] == "tap") out.emplace_back(e["args"][0].get<int>(), e["args"][1].get<int>());
    return out;
  }

  SimPhone sim_;
  std::shared_ptr<automations::ManualClock> clock_ = std::make_shared<automations::ManualClock>();
};

}  // namespace testing_support
