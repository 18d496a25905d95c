#include <gtest/gtest.h>

#include "util/text.hpp"
#include "util/time.hpp"

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},          {"\xC3\xA9", true},        {"\xE2\x82\xAC", true},   {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},          {"\xC0\xAF", false},       {"\xED\xA0\x80", false},  {"\xF4\x90\x80\x80", false},
      {"\xFF", false},          {"a\x80" "b", false},      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(util::is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  EXPECT_EQ(util::lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Text, ShellQuoteAndWords) {
  EXPECT_EQ(util::shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(util::shell_quote(""), "''");
  EXPECT_EQ(util::split_whitespace("  KEYCODE_HOME \t KEYCODE_BACK\n"),
            (std::vector<std::string>{"KEYCODE_HOME", "KEYCODE_BACK"}));
  EXPECT_TRUE(util::is_word_of("com.TechTreeGames.TheTower", "._"));
  EXPECT_FALSE(util::is_word_of("com.x;rm", "._"));
  EXPECT_FALSE(util::is_word_of("", "._"));
  EXPECT_EQ(util::trim("  x y \n"), "x y");
  // Counted in characters, and never cut inside one.
  EXPECT_EQ(util::first_chars("ab\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z", 4), "ab\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(util::first_chars("\xf0\x9f\x98\x80", 1), "\xf0\x9f\x98\x80");
  EXPECT_EQ(util::first_chars("abc", 0), "");
  EXPECT_EQ(util::first_chars("abc", 9), "abc");
}

TEST(Time, FormatsAndParsesUtc) {
  using namespace std::chrono;
  auto t = util::time::TimePoint(seconds(1772884801) + milliseconds(250));  // 2026-03-07T12:00:01.250Z
  EXPECT_EQ(util::time::claim_stamp(t), "2026-03-07T12:00:01.250Z");
  EXPECT_EQ(util::time::format_rfc3339(t, 0), "2026-03-07T12:00:01Z");
  EXPECT_EQ(util::time::utc_date(t), "2026-03-07");
  EXPECT_EQ(util::time::parse_rfc3339("2026-03-07T12:00:01.250Z"), t);
  EXPECT_EQ(util::time::parse_rfc3339("2026-03-07T14:00:01.25+02:00"), t);
  EXPECT_EQ(util::time::parse_rfc3339("2026-03-07T07:00:01.25-05:00"), t);
  EXPECT_EQ(util::time::parse_date("2026-03-07"), util::time::TimePoint(seconds(1772841600)));
  // Years the clock cannot hold are refused, not wrapped into another instant.
  const char* bad[] = {"2026-02-30", "2026-13-01", "26-03-07", "2026-03-07T12:00:01", "2026-03-07T25:00:00Z",
                       "2026-03-07T12:00:01Zjunk", "4052-12-01T10:00:00Z", "2262-01-01", "1677-12-31"};
  for (const char* b : bad) {
    if (std::string(b).size() == 10) {
      EXPECT_FALSE(util::time::parse_date(b)) << b;
    } else {
      EXPECT_FALSE(util::time::parse_rfc3339(b)) << b;
    }
  }
  // The first and last years the clock holds.
  EXPECT_EQ(util::time::format_rfc3339(*util::time::parse_rfc3339("2261-12-31T23:59:59-23:59"), 0), "2262-01-01T23:58:59Z");
  EXPECT_EQ(util::time::format_rfc3339(*util::time::parse_rfc3339("1678-01-01T00:00:00+23:59"), 0), "1677-12-31T00:01:00Z");
  // Before the epoch stays correct.
  EXPECT_EQ(util::time::format_rfc3339(util::time::TimePoint(milliseconds(-1)), 3), "1969-12-31T23:59:59.999Z");
}

TEST(Time, ZeroOffsetFormAndInstantsOutsideTimePoint) {
  using namespace std::chrono;
  struct Case {
    long long seconds;
    unsigned nanos;
    const char* text;
  } cases[] = {
      {1772884801, 0, "2026-03-07T12:00:01+00:00"},
      {1772884801, 250000000, "2026-03-07T12:00:01.250+00:00"},
      {1772884801, 250100000, "2026-03-07T12:00:01.250100+00:00"},
      {1772884801, 1, "2026-03-07T12:00:01.000000001+00:00"},
      {-62135596800, 0, "0001-01-01T00:00:00+00:00"},
      {253402300799, 999999999, "9999-12-31T23:59:59.999999999+00:00"},
      {-1, 999000000, "1969-12-31T23:59:59.999+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::time::format_rfc3339_offset(c.seconds, c.nanos), c.text);
    auto back = util::time::parse_rfc3339_instant(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->unix_seconds, c.seconds);
    EXPECT_EQ(back->nanos, c.nanos);
  }
  EXPECT_EQ(util::time::format_rfc3339_offset(util::time::TimePoint(seconds(1772884801) + milliseconds(250))),
            "2026-03-07T12:00:01.250+00:00");
  // The year as written, in its own offset.
  EXPECT_EQ(util::time::parse_rfc3339_instant("0002-01-01T00:30:00+01:00")->year, 2);
  // Instants a TimePoint cannot hold are refused instead of wrapping around.
  EXPECT_FALSE(util::time::parse_rfc3339("0001-01-01T00:00:00Z"));
  EXPECT_FALSE(util::time::parse_rfc3339("9999-12-31T23:59:59Z"));
  EXPECT_TRUE(util::time::parse_rfc3339("2200-01-01T00:00:00Z"));
}
