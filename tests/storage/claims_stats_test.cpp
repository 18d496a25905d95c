// Recording, listing and cleaning up claims, gems per day and the dashboard statistics.
#include <gtest/gtest.h>

#include <thread>

#include "db.hpp"
#include "log_capture.hpp"
#include "store_fixture.hpp"

using db::Json;
using storage_test::quoted;
using storage_test::RawDb;
using storage_test::stamp_from_now;
using namespace std::chrono_literals;

namespace {

class Store : public storage_test::StoreTest {
 protected:
  // Plants a claim with a chosen timestamp; answers its id.
  std::int64_t plant(const std::string& automation, const std::string& timestamp, bool dry_run = false,
                     std::int64_t gems = 0, const std::string& gem_type = "gem") {
    raw_->exec("INSERT INTO claims (timestamp, automation_name, gem_type, dry_run, gem_amount) VALUES (" +
               quoted(timestamp) + ", " + quoted(automation) + ", " + quoted(gem_type) + ", " +
               (dry_run ? "1" : "0") + ", " + std::to_string(gems) + ")");
    return std::stoll(raw_->scalar("SELECT max(id) FROM claims"));
  }
  std::vector<std::int64_t> ids() {
    std::vector<std::int64_t> out;
    for (const auto& r : raw_->rows("SELECT id FROM claims ORDER BY id")) out.push_back(std::stoll(r[0]));
    return out;
  }
};

}  // namespace

TEST_F(Store, RecordClaimReadsTheEventFields) {
  auto c = db_->record_claim({{"event", "claim"}});
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->automation_name, "unknown");
  EXPECT_EQ(c->gem_type, "unknown");
  EXPECT_EQ(c->gem_amount, 0);
  EXPECT_FALSE(c->template_name || c->x || c->y || c->confidence);
  EXPECT_EQ(c->timestamp.size(), 24u);
  EXPECT_TRUE(db::parse_claim_timestamp(c->timestamp));

  auto full = db_->record_claim({{"automation", "claim_daily_gems"}, {"gem_type", "daily"}, {"template", "t"},
                                 {"x", -2147483648LL}, {"y", 2147483647}, {"confidence", 1}, {"dry_run", false},
                                 {"gem_amount", 12}, {"other", "ignored"}});
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->x, -2147483648LL);
  EXPECT_EQ(full->y, 2147483647);
  EXPECT_EQ(full->confidence, 1.0);
  EXPECT_EQ(full->gem_amount, 12);
  EXPECT_GT(full->id, c->id);

  for (const char* x : {"100.0", "3000000000", "\"5\"", "true"}) {
    auto odd = db_->record_claim({{"automation", "a"}, {"x", Json::parse(x)}});
    ASSERT_TRUE(odd);
    EXPECT_FALSE(odd->x) << x;
  }
  auto stored = db_->get_claims(1, 0);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].to_json().dump().substr(0, 19), "{\"automation_name\":");
}

TEST_F(Store, RecordClaimAmounts) {
  struct Case {
    Json event;
    std::int64_t gems;  // -1: refused
  };
  for (const auto& c : std::vector<Case>{
           {{{"automation", "static_gem"}, {"gem_amount", 5}}, 6},
           {{{"automation", "static_gem"}}, 6},
           {{{"automation", "static_gem"}, {"gem_amount", 1}}, 6},
           {{{"automation", "static_gem"}, {"gem_amount", -1}}, -1},
           {{{"automation", "moving_gem"}, {"dry_run", true}, {"gem_amount", 12}}, 0},
           {{{"automation", "claim_daily_gems"}, {"gem_amount", 2.0}}, -1},
           {{{"automation", "claim_daily_gems"}}, 0},
       }) {
    auto before = ids().size();
    auto r = db_->record_claim(c.event);
    if (c.gems < 0) {
      ASSERT_FALSE(r) << c.event.dump();
      EXPECT_EQ(r.error(), "gem_amount must be a non-negative integer");
      EXPECT_EQ(ids().size(), before);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->gem_amount, c.gems) << c.event.dump();
      EXPECT_EQ(raw_->scalar("SELECT gem_amount FROM claims WHERE id = " + std::to_string(r->id)),
                std::to_string(c.gems));
    }
  }
}

TEST_F(Store, MovingGemDuplicateRule) {
  const Json moving = {{"automation", "moving_gem"}};
  testing_support::LogCapture logs;
  // 179 s apart: only the second stays.
  auto old = plant("moving_gem", stamp_from_now(-179s));
  auto newer = db_->record_claim(moving);
  ASSERT_TRUE(newer);
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{newer->id}));
  EXPECT_TRUE(logs.contains("[dedup] Removed previous moving_gem claim"));

  // A dry-run claim neither removes nor is removed.
  auto dry = db_->record_claim({{"automation", "moving_gem"}, {"dry_run", true}});
  ASSERT_TRUE(dry);
  EXPECT_EQ(ids().size(), 2u);

  // 181 s apart: both stay.
  raw_->exec("DELETE FROM claims");
  old = plant("moving_gem", stamp_from_now(-181s));
  ASSERT_TRUE(db_->record_claim(moving));
  EXPECT_EQ(ids().size(), 2u);

  // A claim dated in the future is the newest and is replaced.
  raw_->exec("DELETE FROM claims");
  old = plant("moving_gem", stamp_from_now(3600s));
  auto after_future = db_->record_claim(moving);
  ASSERT_TRUE(after_future);
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{after_future->id}));

  // An unreadable newest timestamp never matches.
  raw_->exec("DELETE FROM claims");
  plant("moving_gem", "yesterday");
  ASSERT_TRUE(db_->record_claim(moving));
  EXPECT_EQ(ids().size(), 2u);
  (void)old;
}

TEST_F(Store, ListingIsNewestFirstWithPaging) {
  auto a = plant("x", "2026-01-01T10:00:00.000Z");
  auto b = plant("x", "2026-01-01T10:05:00.000Z");
  auto c = plant("x", "2026-01-01T10:10:00.000Z");
  auto page = [&](std::int64_t limit, std::int64_t offset) {
    std::vector<std::int64_t> out;
    auto claims = db_->get_claims(limit, offset);
    for (const auto& claim : claims.value()) out.push_back(claim.id);
    return out;
  };
  EXPECT_EQ(page(2, 0), (std::vector<std::int64_t>{c, b}));
  EXPECT_EQ(page(2, 2), (std::vector<std::int64_t>{a}));
  EXPECT_EQ(page(2, 3), (std::vector<std::int64_t>{}));
  EXPECT_EQ(page(-1, -5), (std::vector<std::int64_t>{c, b, a}));

  raw_->exec("UPDATE claims SET x = 3000000000 WHERE id = " + std::to_string(b));
  auto bad = db_->get_claims(10, 0);
  ASSERT_FALSE(bad);
  raw_->exec("UPDATE claims SET x = NULL, y = 'abc' WHERE id = " + std::to_string(b));
  EXPECT_FALSE(db_->get_claims(10, 0));
}

TEST_F(Store, CleanupRemovesAllButTheLastOfEachRun) {
  auto t1 = plant("moving_gem", "2026-01-01T10:00:00Z");
  auto t2 = plant("moving_gem", "2026-01-01T10:02:00Z");
  auto t3 = plant("moving_gem", "2026-01-01T10:04:00Z");
  auto t4 = plant("moving_gem", "2026-01-01T10:10:00Z");
  auto other = plant("static_gem", "2026-01-01T10:10:30Z");
  auto r = db_->cleanup_moving_gem_duplicates(180);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"deleted", 2}, {"kept", 2}, {"total_before", 4}}));
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{t3, t4, other}));
  (void)t1, (void)t2;

  raw_->exec("DELETE FROM claims");
  plant("moving_gem", "2026-01-01T10:00:00Z");
  EXPECT_EQ(db_->cleanup_moving_gem_duplicates(180).value(), (Json{{"deleted", 0}, {"kept", 1}, {"total_before", 1}}));
}

// A simulated claim next to a real one is not a duplicate of it; simulated runs are
// cleaned up among themselves.
TEST_F(Store, CleanupNeverPairsDryRunWithReal) {
  auto real1 = plant("moving_gem", "2026-01-01T10:00:00Z");
  auto dry1 = plant("moving_gem", "2026-01-01T10:00:30Z", true);
  auto real2 = plant("moving_gem", "2026-01-01T10:05:00Z");
  auto dry2 = plant("moving_gem", "2026-01-01T10:01:00Z", true);
  auto unreadable = plant("moving_gem", "2026-01-01T10:05:01");  // no zone: not RFC 3339
  auto r = db_->cleanup_moving_gem_duplicates(180);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{{"deleted", 1}, {"kept", 4}, {"total_before", 5}}));
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{real1, real2, dry2, unreadable}));
  (void)dry1;
}

TEST_F(Store, CleanupDeletesInChunks) {
  raw_->exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
             "INSERT INTO claims (timestamp, automation_name, gem_type, gem_amount) "
             "SELECT strftime('%Y-%m-%dT%H:%M:%SZ', '2026-01-01', '+' || i || ' seconds'), 'moving_gem', 'g', 2 "
             "FROM n");
  // A failure in a later chunk takes back the chunks already deleted.
  raw_->exec("CREATE TRIGGER refuse BEFORE DELETE ON claims WHEN OLD.id = 700 BEGIN SELECT RAISE(ABORT, "
             "'disk says no'); END");
  auto failed = db_->cleanup_moving_gem_duplicates(180);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "disk says no");
  EXPECT_EQ(raw_->scalar("SELECT count(*) FROM claims"), "1201");
  raw_->exec("DROP TRIGGER refuse");

  auto r = db_->cleanup_moving_gem_duplicates(180);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{{"deleted", 1200}, {"kept", 1}, {"total_before", 1201}}));
}

TEST_F(Store, EarnedOnSumsRealClaimsOfTheDay) {
  plant("static_gem", "2026-03-07T01:00:00.000Z", false, 6, "gem");
  plant("static_gem", "2026-03-07T23:59:59.999Z", false, 6, "gem");
  plant("claim_daily_gems", "2026-03-07T12:00:00Z", false, 10, "daily");
  plant("static_gem", "2026-03-07T02:00:00Z", true, 0, "dry");
  plant("static_gem", "2026-03-08T00:00:00.000Z", false, 6, "gem");
  plant("static_gem", "2026-03-06T23:59:59.999Z", false, 6, "gem");
  EXPECT_EQ(db_->earned_on("2026-03-07").value(), (Json{{"gem", 12}, {"daily", 10}}));
  EXPECT_EQ(db_->earned_on("2026-03-09").value(), Json::object());

  raw_->exec("DELETE FROM claims");
  plant("x", "2026-03-07T02:00:00Z", true, 0, "dry");
  EXPECT_EQ(db_->earned_on("2026-03-07").value(), Json::object());
}

// Gem types that only differ after their 48th character are one entry whose gems add up.
TEST_F(Store, EarnedOnMergesTypesThatShareTheirCutName) {
  std::string base(47, 'g');
  base += "\xc3\xa9";  // the 48th character is two bytes long
  plant("x", "2026-03-07T01:00:00Z", false, 3, base + "-one");
  plant("x", "2026-03-07T01:00:00Z", false, 4, base + "-two");
  plant("x", "2026-03-07T01:00:00Z", false, 5, "short");
  EXPECT_EQ(db_->earned_on("2026-03-07").value(), (Json{{base, 7}, {"short", 5}}));

  raw_->exec("DELETE FROM claims");
  for (int i = 0; i < 50; ++i) plant("x", "2026-03-07T01:00:00Z", false, 1, fmt::format("type{:02}", i));
  EXPECT_EQ(db_->earned_on("2026-03-07").value().size(), 48u);
}

TEST_F(Store, StatisticsCountGemAutomationsAndTheLastDay) {
  auto empty = db_->get_stats();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, (Json{{"last_24h", 0},
                          {"last_24h_gems", 0},
                          {"last_24h_per_automation", Json::object()},
                          {"last_24h_per_automation_gems", Json::object()},
                          {"per_automation", Json::object()},
                          {"per_automation_gems", Json::object()},
                          {"total_claims", 0},
                          {"total_gems", 0}}));

  plant("static_gem", stamp_from_now(-(23h + 59min)), false, 6);
  plant("static_gem", stamp_from_now(-(24h + 1min)), false, 6);
  plant("static_gem", stamp_from_now(1min), false, 6);
  plant("static_gem", "yesterday", false, 6);
  plant("static_gem", stamp_from_now(-1h), true, 0);
  plant("moving_gem", stamp_from_now(-2h), false, 2);
  plant("claim_guild_rewards", stamp_from_now(-1h), false, 0);
  plant("claim_guild_rewards", stamp_from_now(-48h), false, 0);
  auto s = db_->get_stats();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, (Json{{"last_24h", 3},
                      {"last_24h_gems", 8},
                      {"last_24h_per_automation", {{"static_gem", 2}, {"moving_gem", 1}, {"claim_guild_rewards", 1}}},
                      {"last_24h_per_automation_gems",
                       {{"static_gem", 6}, {"moving_gem", 2}, {"claim_guild_rewards", 0}}},
                      {"per_automation", {{"static_gem", 5}, {"moving_gem", 1}, {"claim_guild_rewards", 2}}},
                      {"per_automation_gems", {{"static_gem", 24}, {"moving_gem", 2}, {"claim_guild_rewards", 0}}},
                      {"total_claims", 6},
                      {"total_gems", 26}}));
}

TEST_F(Store, ConcurrentWritersAndReadersSeeWholeOperations) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(db_->record_claim({{"automation", "claim_daily_gems"}, {"gem_amount", 1}}));
        ASSERT_TRUE(db_->get_stats());
        ASSERT_TRUE(db_->set_setting("automation.t" + std::to_string(t) + ".enabled", true));
      }
    });
  for (auto& th : threads) th.join();
  auto s = db_->get_stats().value();
  EXPECT_EQ(s["total_claims"], 200);
  EXPECT_EQ(s["total_gems"], 200);
  EXPECT_EQ(db_->enabled_automation_names().value().size(), 4u);
}

TEST_F(Store, FailedInsertKeepsTheDuplicateItWouldHaveReplaced) {
  auto old = plant("moving_gem", stamp_from_now(-10s));
  raw_->exec("CREATE TRIGGER refuse BEFORE INSERT ON claims BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  testing_support::LogCapture logs;
  auto r = db_->record_claim({{"automation", "moving_gem"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "disk says no");
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{old}));
  EXPECT_FALSE(logs.contains("[dedup]"));
  raw_->exec("DROP TRIGGER refuse");
  EXPECT_TRUE(db_->record_claim({{"automation", "static_gem"}}));  // not left inside a transaction
}
