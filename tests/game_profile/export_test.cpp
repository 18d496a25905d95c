// The tool export reader and a profile built from it.
#include <gtest/gtest.h>

#include "game_profile/export.hpp"
#include "game_profile/model.hpp"
#include "util/crypto.hpp"

namespace {

namespace ex = game_profile::export_;
using ex::Json;

// Builds exactly that many levels of empty arrays: nested(2) is "[[]]". An object around them adds
// one more level.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(ToolExport, RefusedInputs) {
  // The expected texts also fix the order of the checks. The first input is all spaces and one
  // byte over the limit, so it would fail as JSON as well, yet the size is what gets reported.
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"over 16 MiB", std::string((16u << 20) + 1, ' '), "The tool export exceeds 16 MiB"},
      {"not UTF-8", "{\"a\":\"\xff\"}", "The tool export is not UTF-8 text"},
      {"cut off", "{\"ExportVersion\": 1, \"a\": [1, 2", "The tool export is not complete JSON. Try again after the game exports."},
      {"two values", "{} {}", "The tool export is not complete JSON. Try again after the game exports."},
      {"empty", "", "The tool export is not complete JSON. Try again after the game exports."},
      {"an array", "[1]", "The tool export is not a JSON object"},
      {"a number", "5", "The tool export is not a JSON object"},
      {"129 levels", "{\"a\":" + nested(128) + "}", "The tool export is nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ex::root(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The deepest input allowed: one object and 127 arrays make 128 levels, while the table's 128
  // arrays make 129.
  EXPECT_TRUE(ex::root("{\"a\":" + nested(127) + "}"));
  // Repeated byte-order marks at the start and white space at the end are both accepted.
  EXPECT_TRUE(ex::root("\xEF\xBB\xBF\xEF\xBB\xBF{\"a\":1}  \n"));
}

TEST(ToolExport, Metadata) {
  // The version must be written as an integer: 3.0 is refused although its value is whole, and
  // 9223372036854775808 is one more than a signed 64-bit integer holds. The key's case counts as
  // well. A date that cannot be used does not refuse the export; it only becomes null, and a good
  // one keeps its text as written.
  struct Case {
    const char* name;
    std::string bytes;
    Json version;       // null: refused
    Json exported_at;
  } cases[] = {
      {"integer", R"({"ExportVersion": 3, "ExportedAt": "2026-01-02T03:04:05Z"})", 3, "2026-01-02T03:04:05Z"},
      {"byte-order mark", "\xEF\xBB\xBF{\"ExportVersion\": -2, \"ExportedAt\": \"2026-01-02T03:04:05.5+01:00\"}", -2, "2026-01-02T03:04:05.5+01:00"},
      {"not RFC 3339", R"({"ExportVersion": 1, "ExportedAt": "Jan 2"})", 1, nullptr},
      {"number date", R"({"ExportVersion": 1, "ExportedAt": 5})", 1, nullptr},
      {"fraction", R"({"ExportVersion": 3.0})", nullptr, nullptr},
      {"text", R"({"ExportVersion": "3"})", nullptr, nullptr},
      {"too large", R"({"ExportVersion": 9223372036854775808})", nullptr, nullptr},
      {"missing", R"({"exportVersion": 3})", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ex::inspect(c.bytes, "2026-02-02T00:00:00+00:00");
    if (c.version.is_null()) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), "The tool export has no ExportVersion");
      continue;
    }
    ASSERT_TRUE(m) << m.error();
    // Size and digest cover the input as received, so the three bytes of a byte-order mark are
    // counted and hashed too.
    EXPECT_EQ(m->to_json(), (Json{{"acquired_at", "2026-02-02T00:00:00+00:00"}, {"bytes", c.bytes.size()},
                                  {"export_version", c.version}, {"exported_at", c.exported_at},
                                  {"sha256", util::sha256_hex(c.bytes)}}));
    // The manifest form keeps the declared order.
    EXPECT_EQ(util::json::dump(m->to_ordered()).substr(0, 10), "{\"sha256\":");
    auto back = ex::ToolExport::from_json(m->to_json());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *m);
  }
  // The version and the export date may be missing when metadata is read back, but the size may
  // not.
  EXPECT_TRUE(ex::ToolExport::from_json(Json{{"sha256", "a"}, {"bytes", 1}, {"acquired_at", "t"}}));
  EXPECT_FALSE(ex::ToolExport::from_json(Json{{"sha256", "a"}, {"acquired_at", "t"}}));
}

TEST(ToolExport, FieldsTakeTheSaveShapes) {
  std::string text = R"({"CardLevel": [9], "cardLevel": [1, 2, 3], "Gems": 5, "Unrelated": 1, "empty": 0,
    "LabActiveBool": [], "completedLabs": [{"LabNumber": 4, "level": 2}, {"labNumber": 1, "LabNumber": 2,
    "dateCompleted": "2024-01-01T00:00:00Z"}, 7], "SlotLevels": [{"a": 1}, 2], "researchLevel": [1, 2]})";
  auto f = ex::fields(text);
  ASSERT_TRUE(f) << f.error();
  // Counts the top-level keys as written: both spellings of cardLevel count, and so do the two
  // names that are not carried over.
  EXPECT_EQ(f->keys, 9u);
  const Json& r = f->root;
  // Two spellings meet in one field, and the lower-case one wins here although it comes second. In
  // the second lab record it wins again, this time coming first, so position does not decide.
  EXPECT_EQ(r["cardLevel"], (Json{{"lower_bounds", {0}}, {"shape", {3}}, {"values", {1, 2, 3}}}));
  EXPECT_EQ(r["labActiveBool"], (Json{{"lower_bounds", {0}}, {"shape", {0}}, {"values", Json::array()}}));
  EXPECT_EQ(r["gems"], 5);
  EXPECT_FALSE(r.contains("unrelated"));
  EXPECT_FALSE(r.contains("empty"));
  EXPECT_EQ(r["completedLabs"][0], (Json{{"fields", {{"DateCompleted", nullptr}, {"LabNumber", 4}, {"Level", 2}}}}));
  EXPECT_EQ(r["completedLabs"][1]["fields"]["LabNumber"], 1);
  // An entry that is not an object still yields a record with null fields, so later entries would
  // keep their index.
  EXPECT_EQ(r["completedLabs"][2], (Json{{"fields", {{"DateCompleted", nullptr}, {"LabNumber", nullptr}, {"Level", nullptr}}}}));
  // An array that holds an object stays a plain array; the form with bounds and shape is for
  // arrays without objects.
  EXPECT_EQ(r["slotLevels"], (Json{Json{{"a", 1}}, 2}));
  // Nine keys become six fields: the two cardLevel spellings merge, and "Unrelated" and "empty"
  // are dropped.
  EXPECT_EQ(r.size(), 6u);
}

TEST(ToolExport, ProfileFromAnExport) {
  std::string text = R"({"ExportVersion": 2, "ExportedAt": "2026-01-01T00:00:00Z", "PlayfabID": "", "DataVersion": 28,
    "CardUnlocked": [true], "ResearchLevel": [4, 5], "CompletedLabs": [{"labNumber": 1, "level": 7,
    "dateCompleted": "2025-05-05T05:05:05Z"}], "Coins": 12.5, "WeekMonday": {"$datetime_raw": 5}, "Other": 1})";
  auto p = game_profile::model::GameProfile::from_tool_export(text, "D7", "2026-01-02T00:00:00+00:00");
  ASSERT_TRUE(p) << p.error();
  Json j = p->to_json();
  EXPECT_EQ(j["source"], "tool_export");
  EXPECT_EQ(j["identity"]["account_key"], "device-" + util::sha256_hex("D7"));
  EXPECT_EQ(j["warnings"], Json::array());  // the Player ID warning belongs to saves
  // All ten top-level keys count, including "Other", which maps to nothing.
  EXPECT_EQ(j["root_fields"], 10);
  // An export is plain text, so the decoded size is simply the size of the input.
  EXPECT_EQ(j["decoded_bytes"], text.size());
  EXPECT_EQ(j["object_count"], 0);
  EXPECT_EQ(j["research"][1]["level"], 5);
  EXPECT_EQ(j["research_history"][0]["level"], 7);
  EXPECT_EQ(j["research_history"][0]["date"]["utc"], "2025-05-05T05:05:05+00:00");
  // The profile gives raw dates as text, so the number 5 comes out as "5".
  EXPECT_EQ(j["claims"]["weekMonday"], (Json{{"$datetime_raw", "5"}}));
  EXPECT_EQ(j["tool_export"]["export_version"], 2);
  // This is the time passed in by the caller, not the export's own date.
  EXPECT_EQ(j["tool_export"]["acquired_at"], "2026-01-02T00:00:00+00:00");
  // An empty object is complete JSON, so the missing version is the only reason to refuse it.
  auto refused = game_profile::model::GameProfile::from_tool_export("{}", "D7", "t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The tool export has no ExportVersion");
}

TEST(ToolExport, DeepestExportStaysWithinEveryWalk) {
  // 128 levels parse; the profile's sections walk them without going deeper.
  std::string deep = "{\"ExportVersion\": 1, \"Coins\": " + std::string(126, '[') + "{\"$datetime_raw\": 3}" +
                     std::string(126, ']') + "}";
  auto p = game_profile::model::GameProfile::from_tool_export(deep, "D", "t");
  ASSERT_TRUE(p) << p.error();
  // The outer array holds no object, so it takes the decoded-array shape.
  const Json* v = &p->progression["coins"]["values"];
  // The outermost array is what "values" holds, so 126 steps through element 0 pass all 126 arrays
  // and reach the inner object. With the root object and that inner one, the input has 1 + 126 + 1
  // = 128 levels, the most the reader accepts.
  for (int i = 0; i < 126; ++i) v = &(*v)[0];
  EXPECT_EQ(*v, (Json{{"$datetime_raw", "3"}}));
}

}  // namespace
