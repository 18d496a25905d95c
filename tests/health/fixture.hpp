#pragma once
// A database in a temporary folder, a settable wall clock for the day keeping, and a fresh
// health state for every case.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "db.hpp"
#include "health/health.hpp"
#include "temp_dir.hpp"
#include "util/time.hpp"

namespace health_tests {

inline std::atomic<long long>& clock_ns() {
  static std::atomic<long long> ns{0};
  return ns;
}
inline std::chrono::system_clock::time_point fake_now() {
  return std::chrono::system_clock::time_point(std::chrono::nanoseconds(clock_ns().load()));
}
inline void set_time(std::string_view rfc3339) {
  auto t = util::time::parse_rfc3339(rfc3339);
  ASSERT_TRUE(t.has_value()) << rfc3339;
  clock_ns() = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
}
inline health::Date date(std::string_view text) { return *health::parse_date(text); }

// Sleeps of never-joined test threads: park for good.
inline void park(std::chrono::seconds) {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    health::testing::reset();
    health::testing::set_clock(&fake_now);
    health::testing::set_sleep(&park);
    set_time("2026-03-10T12:00:00Z");
    auto opened = db::Database::open(dir / "quarnix.db");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = *opened;
  }
  void TearDown() override {
    health::testing::reset();
    health::testing::set_clock(nullptr);
  }
  // The stored counters of one day, or nullopt when it has no row.
  std::optional<health::Counts> stored(std::string_view day) {
    auto row = db->health_day(day);
    EXPECT_TRUE(row.has_value());
    if (!row || !*row) return std::nullopt;
    return health::from_json_text((*row)->state_json);
  }
  std::size_t row_count() {
    auto rows = db->health_days();
    return rows ? rows->size() : 0;
  }

  testing_support::TempDir dir;
  std::shared_ptr<db::Database> db;
};

}  // namespace health_tests
