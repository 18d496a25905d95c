// The settings store, the daily health rows, the poisoned lock and the global settings
// check.
#include <gtest/gtest.h>

#include "commands.hpp"
#include "db.hpp"
#include "store_fixture.hpp"

using db::Json;
using storage_test::RawDb;

namespace {

class Settings : public storage_test::StoreTest {};

}  // namespace

TEST_F(Settings, ReadAndWriteValues) {
  EXPECT_EQ(db_->get_setting("never").value(), std::nullopt);
  ASSERT_TRUE(db_->set_setting("n", nullptr));
  EXPECT_EQ(db_->get_setting("n").value(), std::optional<Json>(nullptr));
  ASSERT_TRUE(db_->set_setting("t", "abc"));
  EXPECT_EQ(raw_->scalar("SELECT value_json FROM settings WHERE key = 't'"), "\"abc\"");
  EXPECT_EQ(db_->get_setting("t").value(), std::optional<Json>("abc"));
  ASSERT_TRUE(db_->set_setting("o", Json{{"b", 1}, {"a", {1, 2}}}));
  EXPECT_EQ(raw_->scalar("SELECT value_json FROM settings WHERE key = 'o'"), "{\"a\":[1,2],\"b\":1}");
  ASSERT_TRUE(db_->set_setting("o", 2));
  EXPECT_EQ(db_->get_setting("o").value(), std::optional<Json>(2));
  EXPECT_EQ(db_->get_setting("O").value(), std::nullopt);

  raw_->exec("INSERT INTO settings VALUES ('broken', '{'), ('dup', '{\"a\":1,\"a\":2}')");
  EXPECT_EQ(db_->get_setting("broken").value(), std::optional<Json>(nullptr));
  auto all = db_->get_all_settings();
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["broken"], nullptr);
  EXPECT_EQ((*all)["dup"], nullptr);
}

TEST_F(Settings, SetSettingsIsAllOrNothing) {
  ASSERT_TRUE(db_->set_settings({{"a", 1}, {"b", true}}));
  EXPECT_EQ(db_->get_setting("b").value(), std::optional<Json>(true));
  ASSERT_TRUE(db_->set_settings({}));
  // The second write of the map fails: neither value stays.
  raw_->exec("CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'z' BEGIN SELECT RAISE(ABORT, 'no z'); "
             "END");
  auto r = db_->set_settings({{"y", 5}, {"z", 6}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no z");
  EXPECT_EQ(db_->get_setting("y").value(), std::nullopt);
  EXPECT_TRUE(db_->set_setting("after", 1));  // the connection is not left in a transaction
}

TEST_F(Settings, AllSettingsLeaveOutEngineKeys) {
  ASSERT_TRUE(db_->set_settings({{"engine.desired_running", true}, {"updates.cache", Json{{"v", 1}}}, {"dry_run", false}}));
  raw_->exec("INSERT INTO settings VALUES (7, 'true'), ('blobvalue', X'74727565')");
  auto all = db_->get_all_settings().value();
  EXPECT_EQ(all, (Json{{"updates.cache", {{"v", 1}}}, {"dry_run", false}, {"7", true}}));
}

TEST_F(Settings, EnabledAutomationNames) {
  ASSERT_TRUE(db_->set_settings({{"automation.static_gem.enabled", true},
                                 {"automation.nuke_fleet.enabled", true},
                                 {"automation.moving_gem.enabled", false},
                                 {"automation.quoted.enabled", "true"},
                                 {"automation.one.enabled", 1},
                                 {"Automation.upper.enabled", true},
                                 {"automation.x.ENABLED", true},
                                 {"automation..enabled", true},
                                 {"automation.a_b.enabled", true}}));
  EXPECT_EQ(db_->enabled_automation_names().value(),
            (std::vector<std::string>{"", "a_b", "nuke_fleet", "static_gem"}));
}

TEST_F(Settings, HealthDays) {
  EXPECT_EQ(db_->health_days().value().size(), 0u);
  EXPECT_EQ(db_->health_day("2026-03-01").value(), std::nullopt);
  ASSERT_TRUE(db_->save_health_day("2026-03-01", "{\"a\":1}"));
  ASSERT_TRUE(db_->save_health_day("2026-03-03", "{}"));
  ASSERT_TRUE(db_->save_health_day("2026-02-28", "{}"));
  ASSERT_TRUE(db_->mark_health_day_sent("2026-03-01"));
  ASSERT_TRUE(db_->mark_health_day_sent("2026-01-01"));  // no row: no error
  auto d = db_->health_day("2026-03-01").value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->state_json, "{\"a\":1}");
  EXPECT_TRUE(d->sent);
  ASSERT_TRUE(db_->save_health_day("2026-03-01", "{\"a\":2}"));  // saving again makes it unsent
  d = db_->health_day("2026-03-01").value();
  EXPECT_FALSE(d->sent);
  EXPECT_EQ(d->state_json, "{\"a\":2}");

  auto rows = db_->health_days().value();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].day, "2026-03-03");
  EXPECT_EQ(rows[2].day, "2026-02-28");

  ASSERT_TRUE(db_->prune_health_days("2026-03-01"));
  rows = db_->health_days().value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].day, "2026-03-01");

  raw_->exec("UPDATE health_days SET sent = 7 WHERE day = '2026-03-03'");
  EXPECT_TRUE(db_->health_day("2026-03-03").value()->sent);
  raw_->exec("UPDATE health_days SET sent = 'x' WHERE day = '2026-03-03'");
  EXPECT_FALSE(db_->health_days());
}

TEST_F(Settings, PoisonedLockRefusesEverything) {
  ASSERT_TRUE(db_->set_setting("k", 1));
  db_->poison();
  const std::string p = "poisoned lock: another task failed inside";
  EXPECT_EQ(db_->get_setting("k").error(), p);
  EXPECT_EQ(db_->set_setting("k", 2).error(), p);
  EXPECT_EQ(db_->set_settings({{"k", 2}}).error(), p);
  EXPECT_EQ(db_->get_all_settings().error(), p);
  EXPECT_EQ(db_->enabled_automation_names().error(), p);
  EXPECT_EQ(db_->record_claim({{"automation", "x"}}).error(), p);
  EXPECT_EQ(db_->get_claims(1, 0).error(), p);
  EXPECT_EQ(db_->cleanup_moving_gem_duplicates(180).error(), p);
  EXPECT_EQ(db_->earned_on("2026-01-01").error(), p);
  EXPECT_EQ(db_->get_stats().error(), p);
  EXPECT_EQ(db_->health_day("d").error(), p);
  EXPECT_EQ(db_->health_days().error(), p);
  EXPECT_EQ(db_->save_health_day("d", "{}").error(), p);
  EXPECT_EQ(db_->prune_health_days("d").error(), p);
  EXPECT_EQ(db_->mark_health_day_sent("d").error(), p);
  EXPECT_EQ(db_->export_database().error(), p);
  EXPECT_EQ(db_->import_database({{"claims", Json::array()}, {"settings", Json::object()}}).error(), p);
  EXPECT_EQ(raw_->scalar("SELECT value_json FROM settings WHERE key = 'k'"), "1");
  EXPECT_EQ(raw_->scalar("SELECT count(*) FROM claims"), "0");
}

TEST(GlobalSettings, ValidationTable) {
  struct Case {
    const char* key;
    const char* value;  // JSON text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"poll_interval", "0.1", true},        {"poll_interval", "1", true},
      {"poll_interval", "30", true},         {"poll_interval", "30.0", true},
      {"poll_interval", "0.09", false},      {"poll_interval", "31", false},
      {"poll_interval", "\"1.0\"", false},   {"click_jitter_px", "5.0", false},
      {"click_jitter_px", "-1", false},      {"click_jitter_px", "101", false},
      {"click_jitter_px", "0", true},        {"click_jitter_px", "1e1", false},
      {"stream_max_size", "0", true},        {"stream_max_size", "8192", true},
      {"stream_max_size", "8193", false},    {"stream_max_fps", "240", true},
      {"stream_max_fps", "241", false},      {"stream_bit_rate_mbps", "0", false},
      {"stream_bit_rate_mbps", "1", true},   {"stream_bit_rate_mbps", "257", false},
      {"stream_bit_rate_mbps", "18446744073709551615", false},
      {"log_level", "\"INFO\"", true},       {"log_level", "\"WARNING\"", true},
      {"log_level", "\"info\"", false},      {"log_level", "\"WARN\"", false},
      {"log_level", "\"OFF\"", false},       {"adb_device", "\"\"", true},
      {"adb_device", "\"192.168.1.20:5555\"", true},
      {"adb_device", "\"a\\nb\"", false},    {"adb_device", "\"a\\u0085b\"", false},
      {"adb_device", "\"a\\u007fb\"", false}, {"adb_device", "\"caf\\u00e9\"", true},
      {"app_package", "\"\"", false},        {"app_package", "\"com.TechTreeGames.TheTower\"", true},
      {"app_package", "\"a-b\"", false},     {"app_package", "\"a b\"", false},
      {"detector_backend", "\"model\"", true}, {"detector_backend", "\"legacy\"", true},
      {"detector_backend", "\"Model\"", false}, {"game_graphics_backend", "\"gles\"", true},
      {"game_graphics_backend", "\"vulkan\"", false}, {"dry_run", "true", true},
      {"dry_run", "1", false},               {"dry_run", "null", false},
      {"onboarding.skipped", "false", true}, {"onboarding.completed", "[]", false},
      {"detector_auto_report", "true", true}, {"health_daily_enabled", "{}", false},
  };
  for (const auto& c : cases) {
    auto r = commands::validate_global_setting(c.key, Json::parse(c.value));
    if (c.ok) {
      EXPECT_TRUE(r) << c.key << " = " << c.value;
    } else {
      ASSERT_FALSE(r) << c.key << " = " << c.value;
      EXPECT_EQ(r.error(), std::string("Invalid value for ") + c.key);
    }
  }
  EXPECT_TRUE(commands::validate_global_setting("adb_device", std::string(256, 'a')));
  EXPECT_FALSE(commands::validate_global_setting("adb_device", std::string(257, 'a')));
  EXPECT_TRUE(commands::validate_global_setting("app_package", std::string(256, 'a')));
  EXPECT_FALSE(commands::validate_global_setting("app_package", std::string(257, 'a')));
  EXPECT_FALSE(commands::validate_global_setting("adb_device", std::string("\xff\xfe")));
  EXPECT_EQ(commands::validate_global_setting("Dry_Run", true).error(), "Unknown setting: Dry_Run");
  EXPECT_EQ(commands::validate_global_setting("theme", "dark").error(), "Unknown setting: theme");
}
