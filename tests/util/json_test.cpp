#include <gtest/gtest.h>

#include <string>

#include "util/json.hpp"

using util::json::parse;
using util::json::ParseOptions;

TEST(JsonParse, KeepsIntegerVersusFloat) {
  auto v = parse(R"({"a":1,"b":1.0,"c":-3,"d":18446744073709551615})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_TRUE((*v)["a"].is_number_integer());
  EXPECT_TRUE((*v)["b"].is_number_float());
  EXPECT_TRUE((*v)["c"].is_number_integer());
  EXPECT_TRUE((*v)["d"].is_number_unsigned());
  EXPECT_EQ(util::json::dump(*v), R"({"a":1,"b":1.0,"c":-3,"d":18446744073709551615})");
}

TEST(JsonParse, RefusesBadDocuments) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate key \"a\""},
      {R"({"x":{"k":1,"k":1}})", "duplicate key"},
      {deep, "nested deeper"},
      {"{\"a\":1} trailing", "invalid JSON"},
      {"", "invalid JSON"},
      {"{'a':1}", "invalid JSON"},
      {"[1,]", "invalid JSON"},
      {"/* c */ 1", "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text.substr(0, 40);
    EXPECT_NE(v.error().find(c.error_part), std::string::npos) << v.error();
  }
}

TEST(JsonParse, DuplicatesAllowedWhenAsked) {
  auto v = parse(R"({"a":1,"a":2})", {.max_depth = 8, .reject_duplicates = false});
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 2);
}

// The per-object rule sees each object's depth and the member name it sits under.
TEST(JsonParse, DuplicateRuleDecidesPerObject) {
  ParseOptions o;
  o.rejects_duplicates_in = [](std::size_t depth, std::string_view key) { return depth == 0 || key == "strict"; };
  EXPECT_FALSE(parse(R"({"a":1,"a":2})", o));
  EXPECT_FALSE(parse(R"({"strict":{"a":1,"a":2}})", o));
  EXPECT_FALSE(parse(R"({"x":[{"strict":{"a":1,"a":2}}]})", o));
  auto loose = parse(R"({"loose":{"a":1,"a":2},"list":[{"a":1,"a":3}]})", o);
  ASSERT_TRUE(loose) << loose.error();
  EXPECT_EQ((*loose)["loose"]["a"], 2);
  EXPECT_EQ((*loose)["list"][0]["a"], 3);
  // Array elements sit under no name, whatever member holds the array.
  EXPECT_TRUE(parse(R"({"strict":[{"a":1,"a":2}]})", o));
}

TEST(JsonParse, DepthLimitIsExact) {
  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse(nest(4), {.max_depth = 4}));
  EXPECT_FALSE(parse(nest(5), {.max_depth = 4}));
}

TEST(JsonDump, FreeObjectsSortedRecordsOrdered) {
  util::json::Json free;
  free["zeta"] = 1;
  free["alpha"] = 2;
  EXPECT_EQ(util::json::dump(free), R"({"alpha":2,"zeta":1})");
  util::json::Ordered rec;
  rec["zeta"] = 1;
  rec["alpha"] = 2;
  EXPECT_EQ(util::json::dump(rec), R"({"zeta":1,"alpha":2})");
  util::json::Json bad = std::string("\xff");
  EXPECT_EQ(util::json::dump(bad), "\"\xEF\xBF\xBD\"");
}

TEST(JsonGet, TypedLookups) {
  auto v = *parse(R"({"s":"x","b":true,"i":3,"f":2.5})");
  EXPECT_EQ(util::json::get_string(v, "s"), "x");
  EXPECT_EQ(util::json::get_string(v, "i"), std::nullopt);
  EXPECT_EQ(util::json::get_bool(v, "b"), true);
  EXPECT_EQ(util::json::get_int(v, "i"), 3);
  EXPECT_EQ(util::json::get_int(v, "f"), std::nullopt);
  EXPECT_EQ(util::json::get_number(v, "i"), 3.0);
  EXPECT_EQ(util::json::get_number(v, "missing"), std::nullopt);
}
