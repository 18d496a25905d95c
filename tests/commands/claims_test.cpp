// The claim, statistics and health commands on a real store, and the two setting readers
// every command shares.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands.hpp"
#include "fixture.hpp"
#include "health/health.hpp"
#include "health/upload.hpp"
#include "scoped_env.hpp"
#include "support_reports/support_reports.hpp"

namespace {

using commands_test::Json;
using commands_test::Registry;
using storage_test::quoted;
using storage_test::stamp_from_now;

// Claims are planted with SQL through raw_, which lets a test choose their times, and read back
// through the commands.
class Claims : public Registry {
 protected:
  void SetUp() override {
    Registry::SetUp();
    // An address left in the machine's environment would change the answers of the health preview,
    // so the tests begin without one in the environment or in the configuration.
    env_.clear("MAVRIKON_API_URL");
    use_upload_config(std::nullopt);
  }
  // Where the maker's server would be found, as start-up reads config.yaml.
  void use_upload_config(std::optional<std::string> base_url) {
    health::upload::Config c;
    c.data_dir = tmp_ / "data";
    c.yaml_base_url = std::move(base_url);
    // The whole report state is replaced, so the next health_preview works from the new address.
    state_->reports = std::make_shared<support_reports::ReportState>(c);
  }
  testing_support::Environment env_;
  // `n` static-gem claims, one second apart, the newest a minute ago; ids ascend with time.
  void plant_many(int n) {
    // Row i lies n - i seconds before the newest one. With n = 600, row 1 is 659 seconds old and
    // row 600 is 60 seconds old, so on an empty table id 600 is the newest claim.
    raw_->exec(fmt::format(
        "WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < {0}) "
        "INSERT INTO claims (timestamp, automation_name, gem_type, gem_amount) "
        "SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-60 seconds', printf('-%d seconds', {0} - i)), "
        "'static_gem', 'gem', 6 FROM seq",
        n));
  }
  std::int64_t plant(const std::string& automation, const std::string& stamp, int amount = 0) {
    raw_->exec(fmt::format("INSERT INTO claims (timestamp, automation_name, gem_type, gem_amount) VALUES ({}, {}, "
                           "'gem', {})",
                           quoted(stamp), quoted(automation), amount));
    // Ids grow with each insert, so the highest one belongs to the row just added.
    return std::stoll(raw_->scalar("SELECT max(id) FROM claims"));
  }
  std::vector<std::int64_t> ids(const Json& claims) {
    std::vector<std::int64_t> out;
    for (const auto& c : claims) out.push_back(c["id"].get<std::int64_t>());
    return out;
  }
};

// A missing limit becomes 50 and a given one is brought into 1 to 500. The offset has a floor of 0
// and no ceiling, so a page far past the end is a valid request.
TEST(ClaimsPage, LimitAndOffsetAreNormalised) {
  struct Case {
    std::optional<std::int64_t> limit, offset;
    commands::ClaimsPage expected;
  };
  // The rows with the smallest and largest 64-bit numbers hold the clamping to plain comparisons:
  // arithmetic on them could overflow.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {50, 0}},
      {0, std::nullopt, {1, 0}},
      {-9, -3, {1, 0}},
      {1, 0, {1, 0}},
      {500, 7, {500, 7}},
      {501, 1000000, {500, 1000000}},
      {INT64_MIN, INT64_MIN, {1, 0}},
      {INT64_MAX, INT64_MAX, {500, INT64_MAX}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(commands::claims_page(c.limit, c.offset), c.expected)
        << c.limit.value_or(-1) << " " << c.offset.value_or(-1);
}

TEST_F(Claims, PagesNewestFirstThroughTheCommand) {
  // More rows than the largest page holds, so the limit of 10000 shows the cap of 500 and not the
  // end of the table.
  plant_many(600);
  struct Case {
    const char* payload;
    std::size_t count;
    std::int64_t first_id;  // the newest is 600
  };
  // With 600 claims the first id is 600 minus the offset. Offset 598 leaves ids 2 and 1, and from
  // 600 on the page is empty, which is an answer and not an error.
  const Case cases[] = {
      {"{}", 50, 600},
      {R"({"limit":null,"offset":null})", 50, 600},
      {R"({"limit":0})", 1, 600},
      {R"({"limit":-4})", 1, 600},
      {R"({"limit":10000})", 500, 600},
      {R"({"limit":2,"offset":1})", 2, 599},
      {R"({"limit":2,"offset":-5})", 2, 600},
      {R"({"offset":598})", 2, 2},
      {R"({"offset":600})", 0, 0},
      {R"({"offset":9000,"limit":3})", 0, 0},
      // The snake-case or unknown names are other members: ignored.
      {R"({"Limit":2,"page_size":1})", 50, 600},
  };
  for (const auto& c : cases) {
    Json claims = json("get_claims", c.payload);
    ASSERT_TRUE(claims.is_array()) << c.payload;
    EXPECT_EQ(claims.size(), c.count) << c.payload;
    // An empty page has no first element to look at.
    if (c.count) EXPECT_EQ(claims[0]["id"], c.first_id) << c.payload;
    auto order = ids(claims);
    // Read from back to front the ids must ascend, which means newest first from the front.
    EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend())) << c.payload;
  }
  // One claim object, its members sorted.
  auto a = call("get_claims", R"({"limit":1})");
  ASSERT_TRUE(a);
  Json one = Json::parse(a->text)[0];
  // The order of members is checked on the raw text, because parsing would hide it. These 25
  // characters reach just into the first value.
  EXPECT_EQ(a->text.substr(0, 25), R"([{"automation_name":"stat)");
  EXPECT_EQ(one["gem_amount"], 6);
  EXPECT_EQ(one["template"], nullptr);
}

// The gaps are 100 and 400 seconds, and only the first is short enough to make a pair. The earlier
// claim of that pair goes.
TEST_F(Claims, CleanupKeepsTheLaterOfCloseMovingGemClaims) {
  // Three moving-gem claims at 0, 100 and 500 seconds: the first is within the window of the second.
  auto first = plant("moving_gem", "2026-03-01T10:00:00.000Z");
  auto second = plant("moving_gem", "2026-03-01T10:01:40.000Z");
  auto third = plant("moving_gem", "2026-03-01T10:08:20.000Z");
  auto other = plant("static_gem", "2026-03-01T10:00:30.000Z");
  // The static gem claim lies between the first two in time, yet it is neither counted nor
  // removed: the total is 3 and not 4.
  EXPECT_EQ(text("cleanup_moving_gems"), R"({"deleted":1,"kept":2,"total_before":3})");
  auto left = raw_->rows("SELECT id FROM claims ORDER BY id");
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0][0], std::to_string(second));
  EXPECT_EQ(left[1][0], std::to_string(third));
  EXPECT_EQ(left[2][0], std::to_string(other));
  (void)first;
  // A second run finds nothing more, since the two claims left are 400 seconds apart.
  EXPECT_EQ(text("cleanup_moving_gems"), R"({"deleted":0,"kept":2,"total_before":2})");
}

// With no rows the sums are 0 and not null, and the members are still present, so a reader of the
// answer needs no special case.
TEST_F(Claims, EmptyStoreGivesZerosAndEmptyMaps) {
  EXPECT_EQ(text("get_stats"),
            R"({"last_24h":0,"last_24h_gems":0,"last_24h_per_automation":{},"last_24h_per_automation_gems":{},)"
            R"("per_automation":{},"per_automation_gems":{},"total_claims":0,"total_gems":0})");
  EXPECT_EQ(text("cleanup_moving_gems"), R"({"deleted":0,"kept":0,"total_before":0})");
  EXPECT_EQ(text("get_claims"), "[]");
}

// guild_chest appears in the maps by automation but not in the totals. That leaves two claims with
// 6 + 10 = 16 gems, and only the static gem is less than a day old, since the daily gems are 30
// hours back.
TEST_F(Claims, StatsCountTheGemAutomationsOfTheLastDay) {
  plant("static_gem", stamp_from_now(std::chrono::minutes(-5)), 6);
  plant("claim_daily_gems", stamp_from_now(std::chrono::hours(-30)), 10);
  plant("guild_chest", stamp_from_now(std::chrono::minutes(-1)), 0);
  Json s = json("get_stats");
  EXPECT_EQ(s["total_claims"], 2);
  EXPECT_EQ(s["total_gems"], 16);
  EXPECT_EQ(s["last_24h"], 1);
  EXPECT_EQ(s["last_24h_gems"], 6);
  EXPECT_EQ(s["per_automation"], (Json{{"claim_daily_gems", 1}, {"guild_chest", 1}, {"static_gem", 1}}));
  EXPECT_EQ(s["last_24h_per_automation"], (Json{{"guild_chest", 1}, {"static_gem", 1}}));
}

TEST_F(Claims, HealthPreviewListsStoredDaysAndTheSendingSwitch) {
  health::Counts counts;
  ASSERT_TRUE(db().save_health_day("2026-02-03", health::to_json_text(counts)));
  ASSERT_TRUE(db().save_health_day("2026-02-04", health::to_json_text(counts)));
  // Only the older day is marked, so the two flags also prove which day is which.
  ASSERT_TRUE(db().mark_health_day_sent("2026-02-03"));
  Json on = json("health_preview");
  EXPECT_EQ(on["enabled"], true);
  ASSERT_EQ(on["days"].size(), 2u);
  // Days come newest first, whatever order they were saved in.
  EXPECT_EQ(on["days"][0]["day"], "2026-02-04");
  EXPECT_EQ(on["days"][0]["sent"], false);
  EXPECT_EQ(on["days"][1]["sent"], true);
  // The summary is stored as text and must come back as an object, not as a quoted string.
  EXPECT_TRUE(on["days"][0]["summary"].is_object());

  set("health_daily_enabled", false);
  Json off = json("health_preview");
  EXPECT_EQ(off["enabled"], false);
  // The switch changes the enabled member and leaves the list of days alone.
  EXPECT_EQ(off["days"], on["days"]);
  // The preview sends nothing and marks nothing.
  EXPECT_EQ(raw_->scalar("SELECT sent FROM health_days WHERE day = '2026-02-04'"), "0");
}

// The sending switch alone does not make anything leave: the preview says whether the sender
// can use what is set (an https address, or plain http to this computer, from the environment
// or config.yaml, and a credential), and why not, whichever way the switch is set.
TEST_F(Claims, HealthPreviewSaysWhetherTheSenderCanSend) {
  struct Case {
    const char* env;  // MAVRIKON_API_URL, nullptr: unset
    std::optional<std::string> yaml;
    const char* token;  // MAVRIKON_API_TOKEN, nullptr: unset
    bool configured;
    // Compared as a part of the message, so the rest of the wording is free to change. It is not
    // looked at for a configured server.
    const char* reason;  // part of the reason when not
  } cases[] = {
      {nullptr, std::nullopt, "tok", false, "No server address is set"},
      {"   ", std::nullopt, "tok", false, "No server address is set"},
      {"https://api.mavrikon.example", std::nullopt, "tok", true, ""},
      {nullptr, "https://api.mavrikon.example", "tok", true, ""},
      {"http://127.0.0.1:8080", std::nullopt, "tok", true, ""},
      // Set, but nothing the sender would use.
      {"https://api.mavrikon.example", std::nullopt, nullptr, false, "MAVRIKON_API_TOKEN"},
      {"http://api.mavrikon.example", std::nullopt, "tok", false, "must use https"},
      {"api.mavrikon.example", std::nullopt, "tok", false, "not a usable URL"},
  };
  // The whole table runs with the switch on and off: whether a server is configured must not
  // depend on it.
  for (bool sending : {true, false}) {
    set("health_daily_enabled", sending);
    for (const auto& c : cases) {
      // Both variables are set or cleared for each case, otherwise a value from the case before
      // would still count.
      if (c.env) env_.set("MAVRIKON_API_URL", c.env);
      else env_.clear("MAVRIKON_API_URL");
      if (c.token) env_.set("MAVRIKON_API_TOKEN", c.token);
      else env_.clear("MAVRIKON_API_TOKEN");
      use_upload_config(c.yaml);
      Json preview = json("health_preview");
      const std::string name = std::string(c.env ? c.env : "unset") + " " + c.yaml.value_or("-") + " " +
                               (c.token ? "token" : "no token");
      EXPECT_EQ(preview["server_configured"], c.configured) << name;
      if (c.configured) {
        // A usable server has a null problem, not an empty text.
        EXPECT_TRUE(preview["server_problem"].is_null()) << name;
      } else {
        ASSERT_TRUE(preview["server_problem"].is_string()) << name;
        EXPECT_THAT(preview["server_problem"].get<std::string>(), testing::HasSubstr(c.reason)) << name;
      }
      EXPECT_EQ(preview["enabled"], sending);
    }
  }
  env_.clear("MAVRIKON_API_TOKEN");
}

// The three message commands report the failure, while the preview still answers: no days, and the
// sending switch at its default of true. The server counts as not configured because the fixture
// sets no address, not because of the store.
TEST_F(Claims, APoisonedStoreFailsTheMessageCommandsAndEmptiesThePreview) {
  plant_many(3);
  db().poison();
  // The text helper puts "FAIL: " before the error of a refused command.
  for (const char* name : {"get_claims", "get_stats", "cleanup_moving_gems"})
    EXPECT_EQ(text(name), "FAIL: poisoned lock: another task failed inside") << name;
  Json preview = json("health_preview");
  EXPECT_EQ(preview["days"], Json::array());
  EXPECT_EQ(preview["enabled"], true);
  EXPECT_EQ(preview["server_configured"], false);
}

TEST_F(Claims, AFailingQueryPassesTheDatabaseText) {
  plant_many(2);
  // One row of the two is spoilt, and the whole page fails instead of leaving that row out.
  raw_->exec("UPDATE claims SET x = NULL, y = 'abc' WHERE id = 1");
  // The same page the command asks for by default, so both must fail with the same words.
  auto direct = db().get_claims(50, 0);
  ASSERT_FALSE(direct);
  auto a = call("get_claims");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), direct.error());
}

// The device name is trimmed, Unicode spaces included, and the package is taken as stored. A
// missing value or one that is not a string gives the default, but an empty string is a string and
// leaves the package empty.
TEST_F(Registry, DeviceAndPackageReaders) {
  struct Case {
    const char* stored;  // JSON text of the setting; nullptr: absent
    const char* device;
    const char* package;
  };
  const Case cases[] = {
      {nullptr, "", "com.TechTreeGames.TheTower"},
      {R"(" SIM0001 ")", "SIM0001", " SIM0001 "},
      {"\"\\u3000\\u00a0SIM0001\\t\\n\\u2003\"", "SIM0001", "\u3000\u00a0SIM0001\t\n\u2003"},
      {"\"\\u200bSIM\"", "\u200bSIM", "\u200bSIM"},  // a zero-width space is no white space
      {R"("10.0.0.7:5555")", "10.0.0.7:5555", "10.0.0.7:5555"},
      {R"("")", "", ""},
      {"5", "", "com.TechTreeGames.TheTower"},
      {"null", "", "com.TechTreeGames.TheTower"},
      {R"(["SIM0001"])", "", "com.TechTreeGames.TheTower"},
  };
  for (const auto& c : cases) {
    // Without this the values of the case before would remain, and the absent case would not be
    // absent.
    raw_->exec("DELETE FROM settings");
    if (c.stored) {
      set("adb_device", Json::parse(c.stored));
      set("app_package", Json::parse(c.stored));
    }
    EXPECT_EQ(commands::get_device(db()), c.device) << (c.stored ? c.stored : "(absent)");
    EXPECT_EQ(commands::get_app_package(db()), c.package) << (c.stored ? c.stored : "(absent)");
  }
  // Only the JSON value true turns the dry run on. The string "true" and the number 1 do not.
  for (auto [stored, on] : std::vector<std::pair<const char*, bool>>{
           {"true", true}, {"false", false}, {R"("true")", false}, {"1", false}, {"null", false}}) {
    set("dry_run", Json::parse(stored));
    EXPECT_EQ(commands::dry_run(db()), on) << stored;
  }
  // An unreadable store reads as the automatic choice and the game's package.
  set("adb_device", "SIM0001");
  set("dry_run", true);
  // Good values were stored just before, so the defaults below come from the failed read and not
  // from missing settings. A dry run that was on therefore reads as off.
  db().poison();
  EXPECT_EQ(commands::get_device(db()), "");
  EXPECT_EQ(commands::get_app_package(db()), "com.TechTreeGames.TheTower");
  EXPECT_FALSE(commands::dry_run(db()));
}

}  // namespace
