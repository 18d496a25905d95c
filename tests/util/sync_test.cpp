#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "log_capture.hpp"
#include "util/sync.hpp"

TEST(Poisonable, FailingHolderPoisonsForGood) {
  util::Poisonable<int> p(1);
  EXPECT_FALSE(p.is_poisoned());
  try {
    auto g = p.lock();
    *g = 2;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(p.is_poisoned());
  auto g = p.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, 2);
}

TEST(Poisonable, GuardTakenDuringUnwindOfAnotherFrameDoesNotPoison) {
  util::Poisonable<int> p(0);
  struct Cleanup {
    util::Poisonable<int>* p;
    ~Cleanup() {
      // A guard created and released entirely inside a destructor run by unwinding: this
      // holder did not fail, so the lock stays healthy.
      auto g = p->lock();
      *g += 1;
    }
  };
  try {
    Cleanup c{&p};
    throw std::runtime_error("x");
  } catch (...) {
  }
  EXPECT_FALSE(p.is_poisoned());
}

TEST(Poisonable, TryLockFailsWhileHeld) {
  util::Poisonable<int> p(0);
  auto g = p.lock();
  std::atomic<bool> got{true};
  auto t = util::spawn_thread("try-lock", [&] { got = p.try_lock().has_value(); });
  ASSERT_TRUE(t);
  t->join();
  EXPECT_FALSE(got);
}

TEST(Thread, NameIsKeptInFullAndExceptionsAreCaught) {
  testing_support::LogCapture logs;
  std::string seen;
  auto t = util::spawn_thread("a-rather-long-thread-name", [&] {
    seen = util::current_thread_name();
    throw std::runtime_error("kaput");
  });
  ASSERT_TRUE(t);
  t->join();
  EXPECT_EQ(seen, "a-rather-long-thread-name");
  EXPECT_TRUE(logs.contains("thread a-rather-long-thread-name failed: kaput"));
}

TEST(Thread, StackSizeIsHonoured) {
  // A 4 MiB local array needs the bigger stack.
  std::atomic<int> result{0};
  auto t = util::spawn_thread("big-stack", [&] {
    volatile char big[4 << 20];
    big[0] = 1;
    big[sizeof(big) - 1] = 2;
    result = big[0] + big[sizeof(big) - 1];
  }, 8 << 20);
  ASSERT_TRUE(t);
  t->join();
  EXPECT_EQ(result, 3);
}
