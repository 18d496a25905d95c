#pragma once
// Polls a condition until it holds or the limit passes; answers its last value.
#include <chrono>
#include <thread>

namespace testing_support {

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

}  // namespace testing_support
