#pragma once
// One decoded capture as the automations and the screen readers see it. Kept apart from the
// automation interface so a reader can take a frame without seeing the engine.
#include <opencv2/core.hpp>

#include <chrono>
#include <cstdint>

namespace automations {

struct Frame {
  cv::Mat image;  // 8-bit BGR at the device's resolution
  cv::Mat grey;   // the same screen, one channel
  // The device link's screen epoch read when the capture began: taps derived from this
  // frame carry it, so the device link refuses them once the screen has changed.
  std::uint64_t screen_epoch = 0;
  // The middle of the capture, on the engine's clock.
  std::chrono::steady_clock::time_point captured_at{};
};

}  // namespace automations
