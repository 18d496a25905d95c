#pragma once
// Ends what app::setup started, as the window's close does, and waits for the threads that
// outlive the shut-down's own steps: the engine's and the profile worker's threads run the adb
// client, which passes this process's environment on, so they end before a test puts its
// variables (and its phone) back.
#include <gtest/gtest.h>

#include <chrono>

#include "app.hpp"
#include "game_profile/game_profile.hpp"

namespace testing_support {

inline void shut_down_app(const host::AppHandlePtr& handle) {
  auto state = app::shared_state();
  if (!state) return;
  app::shutdown_runtime(handle);  // false when a shut-down already ran: it is waited for below
  app::wait_for_shutdown();
  if (state->profiles) {
    EXPECT_TRUE(state->profiles->wait_until_stopped(std::chrono::seconds(120))) << "the profile worker never ended";
  }
}

}  // namespace testing_support
