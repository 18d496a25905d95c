#pragma once
// A clock for tests of the running engine whose time stands still while work is in flight:
// it moves only when the engine thread pauses between ticks with every job it handed to its
// workers finished, and then by exactly the pause. How long a capture or a recognition takes
// on the test machine (a sanitizer build, a loaded machine) never ages the frame it works on;
// the engine's own rules (freshness, pacing, throttles, delays) run on this time unchanged.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "automations/automations.hpp"

namespace testing_support {

class QuietClock : public automations::Clock {
 public:
  explicit QuietClock(automations::Instant start = automations::Instant(std::chrono::hours(1000)),
                      automations::UtcTime utc_start = automations::UtcTime(std::chrono::seconds(1'773'144'000)))
      : now_(start), utc_(utc_start) {}

  automations::Instant now() const override {
    std::lock_guard<std::mutex> l(mutex_);
    return now_;
  }
  automations::UtcTime utc() const override {
    std::lock_guard<std::mutex> l(mutex_);
    return utc_;
  }
  void sleep_for(automations::Duration d) const override {
    std::unique_lock<std::mutex> l(mutex_);
    // Waits in short real steps, so the engine thread sees its running flag cleared.
    if (!settled_.wait_for(l, std::chrono::milliseconds(100), [&] { return in_flight_ == 0; })) return;
    now_ += d;
    utc_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  // The time moves on by `d` at once, as over a machine's sleep, once no work is in flight.
  void advance(automations::Duration d) {
    std::unique_lock<std::mutex> l(mutex_);
    settled_.wait(l, [&] { return in_flight_ == 0; });
    now_ += d;
    utc_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  void work_began() const override {
    std::lock_guard<std::mutex> l(mutex_);
    ++in_flight_;
  }
  void work_ended() const override {
    {
      std::lock_guard<std::mutex> l(mutex_);
      --in_flight_;
    }
    settled_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable settled_;
  mutable automations::Instant now_;
  mutable automations::UtcTime utc_;
  mutable long in_flight_ = 0;
};

// Polls `f` until it holds or `limit` of the clock's time has passed; answers its last value.
// The limit bounds the engine's time. In real time the wait is not bounded, however slow the
// machine, unless the clock stands still for `stall`: then the engine is stuck.
template <class F>
bool eventually_within(const automations::Clock& clock, F&& f, automations::Duration limit,
                       std::chrono::seconds stall = std::chrono::seconds(120)) {
  const auto end = clock.now() + limit;
  auto last = clock.now();
  auto moved = std::chrono::steady_clock::now();
  for (;;) {
    if (f()) return true;
    const auto t = clock.now();
    const auto real = std::chrono::steady_clock::now();
    if (t >= end) return f();
    if (t != last) {
      last = t;
      moved = real;
    } else if (real - moved > stall) {
      return f();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testing_support
