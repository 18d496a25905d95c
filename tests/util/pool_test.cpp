#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/pool.hpp"

namespace {

// Every part runs exactly once, part 0 on its caller (the HUD check relies on that), however
// the parts, the width and the callers are mixed.
TEST(WorkerPool, EveryPartRunsOnceForEveryCaller) {
  struct Case {
    int count;
    unsigned width;
    int callers;
  };
  const Case cases[] = {{0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {7, 2, 1}, {7, 1, 1}, {50, 3, 1}, {13, 2, 3}, {40, 4, 4}};
  for (const Case& c : cases) {
    util::WorkerPool pool("pool-test", 3);
    std::vector<std::vector<std::atomic<int>>> runs(c.callers);
    for (auto& r : runs) r = std::vector<std::atomic<int>>(c.count);
    std::vector<std::thread> callers;
    std::atomic<int> failed{0}, first_elsewhere{0};
    for (int k = 0; k < c.callers; ++k)
      callers.emplace_back([&, k] {
        const auto caller = std::this_thread::get_id();
        for (int round = 0; round < 20; ++round)
          if (!pool.run(c.count, c.width, [&](int i) {
                runs[k][i].fetch_add(1);
                if (i == 0 && std::this_thread::get_id() != caller) first_elsewhere.fetch_add(1);
              }))
            failed.fetch_add(1);
      });
    for (auto& t : callers) t.join();
    EXPECT_EQ(failed.load(), 0) << c.count << " parts, width " << c.width;
    EXPECT_EQ(first_elsewhere.load(), 0) << "part 0 ran off its caller";
    for (int k = 0; k < c.callers; ++k)
      for (int i = 0; i < c.count; ++i)
        EXPECT_EQ(runs[k][i].load(), 20) << "caller " << k << " part " << i << " of " << c.count;
    EXPECT_LE(pool.helpers(), 3u);
  }
}

// Two parts of one call run at once: the first waits for the second to start, which only a
// helper can do while the caller is inside the first.
TEST(WorkerPool, PartsRunSideBySideOnOneHelperThatStays) {
  util::WorkerPool pool("pool-test", 2);
  std::set<std::thread::id> helpers;
  for (int round = 0; round < 10; ++round) {
    std::mutex m;
    std::condition_variable cv;
    bool second_started = false, overlapped = false;
    std::thread::id other;
    pool.run(2, 2, [&](int) {
      std::unique_lock lock(m);
      if (!second_started) {
        second_started = true;
        cv.notify_all();
        overlapped = cv.wait_for(lock, std::chrono::seconds(20), [&] { return other != std::thread::id(); });
      } else {
        other = std::this_thread::get_id();
        cv.notify_all();
      }
    });
    EXPECT_TRUE(overlapped) << "round " << round;
    // One of the two parts ran on a helper.
    helpers.insert(other == std::this_thread::get_id() ? std::thread::id() : other);
  }
  helpers.erase(std::thread::id());
  // Always the same helper: none is started per call.
  EXPECT_LE(helpers.size(), 1u);
  EXPECT_EQ(pool.helpers(), 1u);
}

// A call returns only once the parts its helpers took are done: slow parts, so that the
// helpers take some while the caller is still inside its first.
TEST(WorkerPool, ACallReturnsOnlyWhenEveryPartIsDone) {
  util::WorkerPool pool("pool-test", 3);
  for (int round = 0; round < 5; ++round) {
    std::vector<std::atomic<bool>> done(4);
    pool.run(4, 3, [&](int i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      done[i].store(true);
    });
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(done[i].load()) << "round " << round << " part " << i;
  }
}

TEST(WorkerPool, APartThatThrowsFailsTheCallAndTheRestStillRun) {
  util::WorkerPool pool("pool-test", 2);
  std::vector<std::atomic<int>> runs(9);
  const bool ok = pool.run(9, 2, [&](int i) {
    runs[i].fetch_add(1);
    if (i == 4) throw std::runtime_error("band failed");
  });
  EXPECT_FALSE(ok);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  EXPECT_TRUE(pool.run(3, 2, [](int) {}));
}

TEST(WorkerPool, StopJoinsTheHelpersAndLaterCallsRunOnTheCaller) {
  util::WorkerPool pool("pool-test", 2);
  pool.run(4, 3, [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
  EXPECT_GE(pool.helpers(), 1u);
  pool.stop();
  EXPECT_EQ(pool.helpers(), 0u);
  std::set<std::thread::id> ran;
  std::mutex m;
  EXPECT_TRUE(pool.run(6, 3, [&](int) {
    std::lock_guard lock(m);
    ran.insert(std::this_thread::get_id());
  }));
  EXPECT_EQ(ran, std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(pool.helpers(), 0u);
  pool.stop();
}

}  // namespace
