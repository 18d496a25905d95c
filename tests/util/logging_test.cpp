#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "logging.hpp"

TEST(Logging, LineFormatEscapesControlCharacters) {
  using namespace std::chrono;
  logging::Record r{logging::Level::Warn, "app_lib::db", "two\nlines\r\x01", system_clock::time_point(seconds(1772884801))};
  EXPECT_EQ(logging::format_line(r), "[2026-03-07][12:00:01][app_lib::db][WARN] two\\nlines\\r\\x01");
}

TEST(Logging, LevelFilterDropsBeforeFormatting) {
  testing_support::LogCapture logs(logging::Level::Warn);
  logging::info("t", "{}", "hidden");
  logging::warn("t", "{}", "shown");
  logging::error("t", "{}", "also");
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].message, "shown");
  logging::set_level(logging::Level::Off);
  logging::error("t", "x");
  EXPECT_EQ(logs.records().size(), 2u);
}
