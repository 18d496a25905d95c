// Backup export and import: the document, the checks before anything changes, the one
// transaction, and backup files that must be refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "db.hpp"
#include "log_capture.hpp"
#include "store_fixture.hpp"

using db::Json;
using storage_test::RawDb;

namespace {

class Backup : public storage_test::StoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
    ASSERT_TRUE(db_->record_claim({{"automation", "static_gem"}, {"gem_type", "gem"}, {"x", 10}, {"y", 20},
                                   {"template", "Claim Gems Home"}, {"confidence", 0.93}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // distinct stamps: a defined newest-first order
    ASSERT_TRUE(db_->record_claim({{"automation", "claim_daily_gems"}, {"gem_type", "daily"}, {"gem_amount", 10}}));
    ASSERT_TRUE(db_->set_settings({{"dry_run", true},
                                   {"poll_interval", 2.5},
                                   {"automation.static_gem.enabled", true},
                                   {"automation.static_gem.settings", {{"delay", 3}}},
                                   {"engine.desired_running", true},
                                   {"updates.cache", {{"v", "1.0"}}},
                                   {"updates.dismissed_version", "1.2"},
                                   {"health_running", true},
                                   {"health_install_id", "abc"}}));
  }
  // Every row of both tables, for "nothing changed" checks.
  std::string snapshot() {
    std::string out;
    for (const auto& r : raw_->rows("SELECT * FROM claims ORDER BY id"))
      for (const auto& v : r) out += v + "|";
    for (const auto& r : raw_->rows("SELECT * FROM settings ORDER BY key"))
      for (const auto& v : r) out += v + "|";
    return out;
  }
  Json doc(Json claims, Json settings = Json::object()) {
    return Json{{"version", 2}, {"claims", std::move(claims)}, {"settings", std::move(settings)}};
  }
};

}  // namespace

TEST_F(Backup, ExportThenImportReproducesClaimsAndSettings) {
  auto exported = db_->export_database();
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ((*exported)["version"], 2);
  auto at = (*exported)["exported_at"].get<std::string>();
  EXPECT_EQ(at.size(), 20u);
  EXPECT_TRUE(util::time::parse_rfc3339(at));
  ASSERT_EQ((*exported)["claims"].size(), 2u);
  EXPECT_EQ((*exported)["claims"][0]["automation_name"], "claim_daily_gems");  // newest first
  EXPECT_FALSE((*exported)["settings"].contains("engine.desired_running"));
  EXPECT_TRUE((*exported)["settings"].contains("updates.cache"));

  // Through a file, as the window does.
  auto file = tmp_ / "backup.json";
  { std::ofstream(file) << util::json::dump_pretty(*exported); }
  auto read = db::read_backup_file(file);
  ASSERT_TRUE(read) << read.error();

  ASSERT_TRUE(db_->set_setting("updates.cache", "kept"));
  testing_support::LogCapture logs;
  auto r = db_->import_database(*read);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"claims_imported", 2}, {"claims_skipped", 0}, {"settings_imported", 4},
                      {"settings_skipped", 2}}));
  EXPECT_TRUE(logs.contains("Skipping imported setting health_install_id: Unknown setting: health_install_id"));
  EXPECT_TRUE(logs.contains("Skipping imported setting health_running: Unknown setting: health_running"));

  auto claims = db_->get_claims(-1, 0).value();
  ASSERT_EQ(claims.size(), 2u);
  const auto& original = (*exported)["claims"];
  for (std::size_t i = 0; i < 2; ++i) {
    auto now = claims[i].to_json();
    EXPECT_GT(claims[i].id, 2);  // new ids
    EXPECT_EQ(now["timestamp"].get<std::string>().size(), 27u);  // microseconds
    for (const char* k : {"automation_name", "gem_type", "template", "x", "y", "confidence", "dry_run", "gem_amount"})
      EXPECT_EQ(now[k], original[i][k]) << k;
  }
  auto settings = db_->get_all_settings().value();
  EXPECT_EQ(settings, (Json{{"dry_run", true},
                            {"poll_interval", 2.5},
                            {"automation.static_gem.enabled", true},
                            {"automation.static_gem.settings", {{"delay", 3}}},
                            {"updates.cache", "kept"},
                            {"updates.dismissed_version", "1.2"}}));
  EXPECT_EQ(db_->get_setting("engine.desired_running").value(), std::optional<Json>(true));
}

TEST_F(Backup, EmptyDocumentEmptiesClaimsAndOrdinarySettings) {
  auto r = db_->import_database({{"claims", Json::array()}, {"settings", Json::object()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"claims_imported", 0}, {"claims_skipped", 0}, {"settings_imported", 0}, {"settings_skipped", 0}}));
  EXPECT_EQ(raw_->scalar("SELECT count(*) FROM claims"), "0");
  EXPECT_EQ(raw_->scalar("SELECT group_concat(key, ',') FROM (SELECT key FROM settings ORDER BY key)"),
            "engine.desired_running,updates.cache,updates.dismissed_version");
}

TEST_F(Backup, EntriesThatAreSkipped) {
  std::string big_state(16384 - 2, 'a');  // with its quotes: 16,384 bytes
  testing_support::LogCapture logs;
  auto r = db_->import_database(doc(
      {
          {{"timestamp", "2026-01-02T03:04:05.678Z"}, {"automation_name", "moving_gem"}, {"x", 12.0}},
          {{"timestamp", "2026-01-02T03:04:05+01:00"}, {"automation_name", "moving_gem"}, {"x", nullptr}},
          {{"timestamp", "2026-01-02 03:04:05"}, {"x", 3000000000LL}},
          {{"timestamp", "2026-01-02 03:04:05"}, {"y", "1"}},
          {{"timestamp", "2026-01-02 03:04:05"}, {"gem_type", 5}, {"dry_run", "yes"}, {"confidence", 1}},
      },
      {
          {"engine.desired_running", false},
          {"updates.cache", 1},
          {"automation.claim_daily_gems.enabled", nullptr},
          {"automation.nuke_fleet.enabled", true},
          {"automation.list", Json::array()},
          {"automation.big", big_state},
          {"automation.bigger", big_state + "a"},
          {std::string("automation.bad\nkey"), 1},
          {"automation." + std::string(118, 'k'), 1},
          {"poll_interval", 45},
          {"theme", "dark"},
      }));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"claims_imported", 2}, {"claims_skipped", 3}, {"settings_imported", 2}, {"settings_skipped", 7}}));
  EXPECT_TRUE(logs.contains("Skipping imported moving_gem claim at 2026-01-02T03:04:05.678000Z: coordinates are not "
                            "valid integers"));
  EXPECT_TRUE(logs.contains("Skipping imported unknown claim at 2026-01-02T03:04:05.000000Z: coordinates are not "
                            "valid integers"));
  EXPECT_TRUE(logs.contains("Skipping imported setting automation.claim_daily_gems.enabled: automation state must be "
                            "a JSON scalar or object"));
  EXPECT_TRUE(logs.contains("Skipping imported setting automation.list: automation state must be a JSON scalar or "
                            "object"));
  EXPECT_TRUE(logs.contains("Skipping imported setting automation.bigger: automation state is too large"));
  EXPECT_TRUE(logs.contains("automation key is malformed"));
  EXPECT_TRUE(logs.contains("Skipping imported setting poll_interval: Invalid value for poll_interval"));
  EXPECT_TRUE(logs.contains("Skipping imported setting theme: Unknown setting: theme"));

  auto claims = db_->get_claims(-1, 0).value();
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims[0].timestamp, "2026-01-02T03:04:05.000000Z");
  EXPECT_EQ(claims[0].gem_type, "unknown");
  EXPECT_FALSE(claims[0].dry_run);
  EXPECT_EQ(claims[0].confidence, 1.0);
  EXPECT_EQ(claims[1].timestamp, "2026-01-02T02:04:05.000000Z");
  EXPECT_FALSE(claims[1].x || claims[1].y);
  EXPECT_EQ(claims[1].gem_amount, 2);
  EXPECT_EQ(db_->get_setting("engine.desired_running").value(), std::optional<Json>(true));
  EXPECT_EQ(db_->get_setting("updates.cache").value(), std::optional<Json>(Json{{"v", "1.0"}}));
  EXPECT_EQ(db_->get_setting("automation.big").value(), std::optional<Json>(big_state));
  EXPECT_EQ(db_->get_setting("dry_run").value(), std::nullopt);
}

// Documents that must be refused as a whole, leaving the database exactly as it was.
TEST_F(Backup, RefusedDocumentsChangeNothing) {
  struct Case {
    Json document;
    std::string error;
  };
  const Json good_claim = {{"timestamp", "2026-01-02T03:04:05Z"}};
  const std::vector<Case> cases = {
      {Json::array(), "'claims' must be a list"},
      {Json{{"settings", Json::object()}}, "'claims' must be a list"},
      {Json{{"claims", Json::object()}, {"settings", Json::object()}}, "'claims' must be a list"},
      {Json{{"claims", Json::array()}}, "'settings' must be a dict"},
      {Json{{"claims", Json::array()}, {"settings", Json::array()}}, "'settings' must be a dict"},
      {doc({good_claim, {{"automation_name", "x"}}}), "Invalid claim timestamp: "},
      {doc({good_claim, {{"timestamp", 5}}}), "Invalid claim timestamp: "},
      {doc({good_claim, "not an object"}), "Invalid claim timestamp: "},
      {doc({good_claim, {{"timestamp", "2026-13-01T00:00:00Z"}}}), "Invalid claim timestamp: 2026-13-01T00:00:00Z"},
      {doc({good_claim, {{"timestamp", "2026-01-02T03:04:05Z"}, {"gem_amount", -1}}}),
       "gem_amount must be a non-negative integer"},
      {doc({{{"timestamp", "bad"}, {"automation_name", "static_gem"}, {"gem_amount", nullptr}}}),
       "Invalid claim timestamp: bad"},
  };
  auto before = snapshot();
  for (const auto& c : cases) {
    auto r = db_->import_database(c.document);
    ASSERT_FALSE(r) << c.document.dump();
    EXPECT_EQ(r.error(), c.error) << c.document.dump();
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(Backup, FailureInsideTheTransactionRollsBack) {
  raw_->exec("CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'dry_run' BEGIN SELECT RAISE(ABORT, "
             "'refused by trigger'); END");
  auto before = snapshot();
  auto r = db_->import_database(doc({{{"timestamp", "2026-01-02T03:04:05Z"}}}, {{"dry_run", false}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused by trigger");
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(db_->set_setting("after", 1));
}

// Backup files that are refused before the import sees them.
TEST(BackupFile, BadFilesAreRefused) {
  testing_support::TempDir tmp;
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(tmp / name, std::ios::binary) << text;
    return tmp / name;
  };
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  struct Case {
    std::filesystem::path path;
    std::size_t limit;
    std::string error_part;
  };
  std::vector<Case> cases = {
      {write("text.json", "this is not json"), 1000, ""},
      {write("trailing.json", "{\"claims\": []} x"), 1000, ""},
      {write("dup.json", "{\"claims\": [], \"settings\": {}, \"claims\": []}"), 1000, "duplicate key"},
      {write("deep.json", "{\"claims\": " + deep + ", \"settings\": {}}"), 100000, "nested deeper"},
      {write("large.json", "{\"claims\": [], \"settings\": {\"a\": \"" + std::string(5000, 'x') + "\"}}"), 4096,
       "larger than 4096 bytes"},
      {"/dev/zero", 4096, "larger than 4096 bytes"},
      {tmp / "missing.json", 1000, ""},
  };
  for (const auto& c : cases) {
    auto r = db::read_backup_file(c.path, c.limit);
    ASSERT_FALSE(r) << c.path;
    EXPECT_FALSE(r.error().empty());
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.path << ": " << r.error();
  }

  // A FIFO whose writer never stops is cut off at the limit, not read to its end.
  auto fifo = tmp / "fifo.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::signal(SIGPIPE, SIG_IGN);
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    std::string chunk(65536, ' ');
    for (int i = 0; i < 64 && out; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  });
  auto r = db::read_backup_file(fifo, 100000);
  writer.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("larger than 100000 bytes"), std::string::npos) << r.error();
}
