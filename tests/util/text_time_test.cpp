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

TEST(Text, UnicodeWhiteSpace) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
                     U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'})
    EXPECT_TRUE(util::is_white_space(c)) << static_cast<std::uint32_t>(c);
  for (char32_t c : {U'\b', U'\x0e', U'a', U'\u200b', U'\u200c', U'\u2030', U'\ufeff', U'\u0084', U'\u00a1'})
    EXPECT_FALSE(util::is_white_space(c)) << static_cast<std::uint32_t>(c);

  struct Case {
    std::string text, trimmed;
  };
  const Case cases[] = {
      {" \t x y \n", "x y"},
      {"\u3000\u00a0x\u2009y\u202f\u0085", "x\u2009y"},
      {"\u200bx\u200b", "\u200bx\u200b"},    // zero-width space is not white space
      {"\xe2\x80 x", "\xe2\x80 x"},          // a cut sequence at an end stays
      {"x \xc2", "x \xc2"},
      {"\u00e9 ", "\u00e9"},                  // a two-byte letter before the space survives
      {"\u2003", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(util::trim_unicode(c.text), c.trimmed) << testing::PrintToString(c.text);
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
