// The automation settings check on its own: one schema with every descriptor type, and a
// table of patches with the answer each must get.
#include <gtest/gtest.h>

#include <string>

#include "commands.hpp"
#include "util/json.hpp"

namespace {

using Json = util::json::Json;

// Several descriptors are irregular, and the table below relies on it. "half" has its minimum as a
// string, which sets no limit, so -7 passes. "mode" has an option without a value, which lets null
// through. "untyped" and "odd" have no usable type and take strings, as "note" does.
Json schema() {
  return Json::parse(R"([
    {"key":"flag","type":"bool","value":true},
    {"key":"whole","type":"number","value":1,"min":0,"max":30,"step":1},
    {"key":"loose","type":"number","value":1,"step":1.0},
    {"key":"half","type":"number","value":1,"step":0.5,"min":"0"},
    {"key":"mode","type":"select","value":"a","options":[{"value":"a"},{"value":2},{"label":"none"}]},
    {"key":"nothing","type":"select","value":"a","options":[]},
    {"key":"names","type":"text_list","value":""},
    {"key":"prio","type":"upgrade_priorities","value":{},
     "options":[{"value":"Attack Speed"},{"value":"Crit Chance %"},{"value":7}]},
    {"key":"note","type":"text","value":""},
    {"key":"untyped","value":""},
    {"key":"odd","type":5,"value":""},
    {"key":"claim_delay_min","type":"number","value":1},
    {"key":"claim_delay_max","type":"number","value":3}
  ])");
}

// Upgrade names that normalise to distinct keys and match an option each.
Json priorities(int n) {
  // The value stays within 1 to 10: i = 9 gives 10 and i = 10 gives 1 again. The number of entries
  // is then the one thing that can get such a patch refused.
  Json patch = Json::object();
  for (int i = 0; i < n; ++i) patch["Upgrade " + std::to_string(i)] = 1 + i % 10;
  return patch;
}

TEST(AutomationSettings, EveryDescriptorTypeHasItsRule) {
  // The longest list item that passes. White space around an item is trimmed before it is
  // measured, the ideographic space included, while one more letter makes 121 and is refused. The
  // whole text has its own limit: 4096 commas pass and 4097 do not.
  const std::string item120(120, 'x');
  struct Case {
    std::string patch;
    std::string error;  // empty: accepted
  };
  // An integer step asks for a whole number, so "whole" takes 2.0 but not 2.5, while "loose" with
  // its step of 1.0 takes 2.5. Bounds are inclusive: 0 and 30 pass, 30.01 does not. Priority names
  // match whatever their case or separators, so "attack-speed" finds "Attack Speed", but two
  // spellings of one name in the same patch are refused. A carriage return at the edge of a list
  // item is trimmed away, and one between two words is an error.
  const Case cases[] = {
      {"{}", ""},
      {R"({"unknown":1})", "Unknown setting: unknown"},
      {R"({"Flag":true})", "Unknown setting: Flag"},
      {R"({"flag":false})", ""},
      {R"({"flag":1})", "Invalid value for flag"},
      {R"({"flag":0})", "Invalid value for flag"},
      {R"({"flag":"true"})", "Invalid value for flag"},
      {R"({"whole":2})", ""},
      {R"({"whole":2.0})", ""},
      {R"({"whole":2.5})", "Invalid value for whole"},
      {R"({"whole":0})", ""},
      {R"({"whole":30})", ""},
      {R"({"whole":30.01})", "Invalid value for whole"},
      {R"({"whole":-1})", "Invalid value for whole"},
      {R"({"whole":"2"})", "Invalid value for whole"},
      {R"({"whole":null})", "Invalid value for whole"},
      {R"({"loose":2.5})", ""},
      {R"({"half":2.25})", ""},
      {R"({"half":-7})", ""},
      {R"({"mode":"a"})", ""},
      {R"({"mode":2})", ""},
      {R"({"mode":2.0})", "Invalid value for mode"},
      {R"({"mode":"b"})", "Invalid value for mode"},
      {R"({"mode":null})", ""},
      {R"({"nothing":"a"})", "Invalid value for nothing"},
      {R"({"names":"alpha, beta,,\ngamma"})", ""},
      {R"({"names":""})", ""},
      {R"({"names":"    "})", ""},
      {R"({"names":"alpha\tbeta"})", ""},
      {R"({"names":"alpha\r\nbeta"})", "Invalid value for names"},
      {R"({"names":" \r ,alpha"})", ""},
      {R"({"names":"alpha\u0085beta"})", "Invalid value for names"},
      {R"({"names":["alpha"]})", "Invalid value for names"},
      {Json{{"names", "  " + item120 + "\u3000"}}.dump(), ""},
      {Json{{"names", item120 + "x"}}.dump(), "Invalid value for names"},
      {Json{{"names", std::string(4096, ',')}}.dump(), ""},
      {Json{{"names", std::string(4097, ',')}}.dump(), "Invalid value for names"},
      {R"({"prio":{}})", ""},
      {R"({"prio":{"attack-speed":1,"CRIT chance%":10}})", ""},
      {R"({"prio":{"Attack Speed":1,"attack speed":2}})", "Invalid value for prio"},
      {R"({"prio":{"Crit Chance":1}})", "Invalid value for prio"},
      {R"({"prio":{"7":1}})", "Invalid value for prio"},
      {R"({"prio":{"Attack Speed":0}})", "Invalid value for prio"},
      {R"({"prio":{"Attack Speed":11}})", "Invalid value for prio"},
      {R"({"prio":{"Attack Speed":2.0}})", "Invalid value for prio"},
      {R"({"prio":{"Attack Speed":"3"}})", "Invalid value for prio"},
      {R"({"prio":{"Attack Speed":-1}})", "Invalid value for prio"},
      {R"({"prio":[]})", "Invalid value for prio"},
      {R"({"note":"anything \u0001 at all"})", ""},
      {R"({"note":3})", "Invalid value for note"},
      {R"({"untyped":"x"})", ""},
      {R"({"untyped":true})", "Invalid value for untyped"},
      {R"({"odd":"x"})", ""},
      // Keys are checked in byte order: "flag" comes before "whole" and "Z" before "a".
      {R"({"whole":99,"flag":1})", "Invalid value for flag"},
      {R"({"whole":99,"Zeta":1})", "Unknown setting: Zeta"},
      // The delay pair, from the patch and from the current values.
      {R"({"claim_delay_min":5})", "Claim Delay Min must not exceed Claim Delay Max"},
      {R"({"claim_delay_min":5,"claim_delay_max":8})", ""},
      {R"({"claim_delay_max":0.5})", "Claim Delay Min must not exceed Claim Delay Max"},
      {R"({"claim_delay_min":3})", ""},
      {R"({"claim_delay_min":"9"})", "Invalid value for claim_delay_min"},
  };
  for (const auto& c : cases) {
    // Success is turned into an empty string, so one comparison covers accepted and refused
    // patches alike.
    auto r = commands::validate_automation_settings(Json::parse(c.patch), schema());
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.patch;
  }
}

TEST(AutomationSettings, SelectTellsIntegersFromFractionsOnly) {
  // An automation's own descriptors hold signed integers; a page's 2 arrives unsigned.
  Json s = Json::array({{{"key", "m"}, {"type", "select"}, {"options", Json::array({{{"value", std::int64_t{2}}}})}}});
  EXPECT_TRUE(commands::validate_automation_settings(Json::parse(R"({"m":2})"), s));
  // Equal in value is not enough: 2.0 is refused although the option holds 2.
  EXPECT_FALSE(commands::validate_automation_settings(Json::parse(R"({"m":2.0})"), s));
}

TEST(AutomationSettings, PriorityEntriesAreLimited) {
  Json options = Json::array();
  // Sixty options cover each name used below, so the refusal of 49 entries comes from their number
  // and not from an unknown name.
  for (int i = 0; i < 60; ++i) options.push_back({{"value", "Upgrade " + std::to_string(i)}});
  Json s = Json::array({{{"key", "prio"}, {"type", "upgrade_priorities"}, {"options", options}}});
  // 48 entries are the most that pass.
  EXPECT_TRUE(commands::validate_automation_settings({{"prio", priorities(48)}}, s));
  auto refused = commands::validate_automation_settings({{"prio", priorities(49)}}, s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid value for prio");
  // Without options no name can match.
  s[0].erase("options");
  EXPECT_FALSE(commands::validate_automation_settings({{"prio", priorities(1)}}, s));
}

// The pair is judged on the values as they would stand after the change: the current ones with the
// patch laid over them.
TEST(AutomationSettings, TheDelayPairAppliesToEveryChange) {
  // Already reversed in the current values: even an empty patch is refused.
  Json reversed = Json::parse(R"([{"key":"claim_delay_min","type":"number","value":9},
                                  {"key":"claim_delay_max","type":"number","value":3},
                                  {"key":"flag","type":"bool","value":true}])");
  for (const char* patch : {"{}", R"({"flag":true})"}) {
    auto r = commands::validate_automation_settings(Json::parse(patch), reversed);
    ASSERT_FALSE(r) << patch;
    EXPECT_EQ(r.error(), "Claim Delay Min must not exceed Claim Delay Max");
  }
  // A patch that puts the pair right is accepted. The minimum becomes 3 and equals the maximum,
  // which is allowed.
  EXPECT_TRUE(commands::validate_automation_settings(Json::parse(R"({"claim_delay_min":3})"), reversed));
  // An automation with only one of the two keys is never affected.
  Json one = Json::parse(R"([{"key":"claim_delay_min","type":"number","value":9}])");
  // There is no maximum to compare with, and this descriptor sets no bound of its own, so 100
  // passes.
  EXPECT_TRUE(commands::validate_automation_settings(Json::parse(R"({"claim_delay_min":100})"), one));
  // An empty schema knows no key.
  auto empty = commands::validate_automation_settings(Json::parse(R"({"a":1})"), Json::array());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Unknown setting: a");
}

}  // namespace
