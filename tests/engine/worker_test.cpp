// The recognition worker: latest-wins mailbox, one latest result, metrics, faults that stop
// the worker and reach the owner at take(), and shutdown. Jobs are held on gates; nothing
// here sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/worker.hpp"
#include "health/health.hpp"

namespace {

using engine::worker::Metrics;
using engine::worker::Worker;

// Waits (yielding, never sleeping) until `ready` holds; fails the case after 60 s.
template <class P>
void wait_until(P ready) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "worker did not get there";
    std::this_thread::yield();
  }
}

// A job function whose jobs record their number and, for the numbers listed in `held`,
// wait on a gate the test opens.
struct Jobs {
  std::mutex mutex;
  std::vector<int> ran;
  std::atomic<int> started{-1};
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  int held = -1;

  std::function<int(int)> fn() {
    return [this](int n) {
      started = n;
      if (n == held) opened.wait();
      if (n < 0) throw std::runtime_error("job " + std::to_string(n) + " broke");
      std::lock_guard<std::mutex> l(mutex);
      ran.push_back(n);
      return n * 10;
    };
  }
  std::vector<int> done() {
    std::lock_guard<std::mutex> l(mutex);
    return ran;
  }
};

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { health::testing::reset(); }
  void TearDown() override { health::testing::reset(); }
};

TEST_F(WorkerTest, FreshMetricsSerialiseExactly) {
  Jobs jobs;
  Worker<int, int> w("test-worker", jobs.fn());
  EXPECT_EQ(util::json::dump(engine::worker::to_json(w.metrics())),
            R"({"calls":0,"coalesced":0,"last_ms":0.0,"max_ms":0.0})");
  EXPECT_FALSE(w.take());
}

TEST_F(WorkerTest, AWaitingJobIsReplacedByANewerOne) {
  Jobs jobs;
  jobs.held = 0;
  Worker<int, int> w("test-worker", jobs.fn());
  w.submit(0);
  wait_until([&] { return jobs.started == 0; });
  // The thread is busy: 1 waits in the slot, 2 replaces it.
  w.submit(1);
  w.submit(2);
  EXPECT_EQ(w.metrics().coalesced, 1u);
  jobs.gate.set_value();
  wait_until([&] { return w.metrics().calls == 2; });
  EXPECT_EQ(jobs.done(), (std::vector<int>{0, 2}));
  // Two results finished before any take: only the newer one is there, and only once.
  EXPECT_EQ(w.take(), 20);
  EXPECT_FALSE(w.take());
  auto m = w.metrics();
  EXPECT_EQ(m.coalesced, 1u);
  EXPECT_GE(m.max_ms, m.last_ms);
}

TEST_F(WorkerTest, AJobSubmittedWhileOneRunsWaitsAndRunsNext) {
  Jobs jobs;
  jobs.held = 0;
  Worker<int, int> w("test-worker", jobs.fn());
  w.submit(0);
  wait_until([&] { return jobs.started == 0; });
  w.submit(1);
  jobs.gate.set_value();
  wait_until([&] { return w.metrics().calls == 2; });
  EXPECT_EQ(jobs.done(), (std::vector<int>{0, 1}));
  EXPECT_EQ(w.metrics().coalesced, 0u);
  EXPECT_EQ(w.take(), 10);
}

TEST_F(WorkerTest, AFaultStopsTheWorkerAndReachesTake) {
  Jobs jobs;
  Worker<int, int> w("test-worker", jobs.fn());
  w.submit(-3);
  wait_until([&] { return w.metrics().calls == 1; });
  EXPECT_GE(w.metrics().last_ms, 0.0);
  try {
    w.take();
    FAIL() << "take() did not raise the fault";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Recognition worker failed: job -3 broke");
  }
  // The failure is taken once; later jobs are ignored.
  EXPECT_FALSE(w.take());
  w.submit(4);
  EXPECT_EQ(w.metrics().calls, 1u);
  EXPECT_EQ(w.metrics().coalesced, 0u);
  EXPECT_FALSE(w.take());
  EXPECT_TRUE(jobs.done().empty());
  auto day = health::testing::held_day();
  ASSERT_TRUE(day);
  EXPECT_EQ(day->counts.panics_caught, 1u);
}

TEST_F(WorkerTest, FaultTextsOfEveryKind) {
  struct Case {
    std::function<int(int)> fn;
    const char* text;
  } cases[] = {
      {[](int) -> int { throw "static text"; }, "Recognition worker failed: static text"},
      {[](int) -> int { throw std::string("owned text"); }, "Recognition worker failed: owned text"},
      {[](int) -> int { throw 7; }, "Recognition worker failed: unknown panic"},
  };
  for (auto& c : cases) {
    Worker<int, int> w("test-worker", c.fn);
    w.submit(1);
    wait_until([&] { return w.metrics().calls == 1; });
    try {
      w.take();
      ADD_FAILURE() << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST_F(WorkerTest, DestructionOfAnIdleWorkerReturns) {
  Jobs jobs;
  { Worker<int, int> w("test-worker", jobs.fn()); }
  { 
    Worker<int, int> w("test-worker", jobs.fn());
    w.submit(5);
    wait_until([&] { return w.metrics().calls == 1; });
  }
  EXPECT_EQ(jobs.done(), (std::vector<int>{5}));
}

TEST_F(WorkerTest, DestructionWaitsForTheRunningJobAndDropsTheWaitingOne) {
  Jobs jobs;
  jobs.held = 0;
  std::atomic<bool> destroyed{false};
  auto w = std::make_unique<Worker<int, int>>("test-worker", jobs.fn());
  w->submit(0);
  wait_until([&] { return jobs.started == 0; });
  w->submit(1);  // waiting when destruction starts: never run
  std::thread destroyer([&] {
    w.reset();
    destroyed = true;
  });
  // The destructor cannot return while job 0 is held.
  EXPECT_FALSE(destroyed.load());
  jobs.gate.set_value();
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
  auto done = jobs.done();
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.front(), 0);
}

// A clock that only counts the jobs it hears are in flight.
struct InFlight : automations::Clock {
  automations::Instant now() const override { return {}; }
  automations::UtcTime utc() const override { return {}; }
  void work_began() const override { ++count; }
  void work_ended() const override { --count; }
  mutable std::atomic<int> count{0};
};

TEST_F(WorkerTest, AJobIsInFlightFromItsSubmissionUntilItsResultIsThere) {
  auto flight = std::make_shared<InFlight>();
  Jobs jobs;
  jobs.held = 0;
  auto w = std::make_unique<Worker<int, int>>("test-worker", jobs.fn(), flight);
  w->submit(0);
  EXPECT_EQ(flight->count, 1) << "in flight before the thread has taken it";
  wait_until([&] { return jobs.started == 0; });
  w->submit(1);
  w->submit(2);  // replaces 1, which never runs
  EXPECT_EQ(flight->count, 2);
  jobs.gate.set_value();
  wait_until([&] { return flight->count == 0; });
  // Nothing is left in flight once the last result can be taken.
  EXPECT_EQ(w->take(), 20);

  // A waiting job that destruction drops, and a faulted job, end their flight too.
  Jobs more;
  more.held = 4;
  auto v = std::make_unique<Worker<int, int>>("test-worker", more.fn(), flight);
  v->submit(4);
  wait_until([&] { return more.started == 4; });
  v->submit(5);
  EXPECT_EQ(flight->count, 2);
  std::thread destroyer([&] { v.reset(); });
  wait_until([&] { return flight->count == 1; });
  more.gate.set_value();
  destroyer.join();
  EXPECT_EQ(flight->count, 0);
  EXPECT_EQ(more.done(), (std::vector<int>{4}));

  auto broken = std::make_unique<Worker<int, int>>("test-worker", jobs.fn(), flight);
  broken->submit(-1);
  wait_until([&] { return flight->count == 0; });
  EXPECT_THROW(broken->take(), std::runtime_error);
  broken->submit(6);  // ignored by a stopped worker
  EXPECT_EQ(flight->count, 0);
}

TEST_F(WorkerTest, ThreadsCarryTheirName) {
  std::promise<std::string> name;
  Worker<int, int> w("scene-recognition", [&](int) {
    name.set_value(util::current_thread_name());
    return 0;
  });
  w.submit(1);
  EXPECT_EQ(name.get_future().get(), "scene-recognition");
}

}  // namespace
