#include <gtest/gtest.h>

#include "automations/claim_daily_gems.hpp"
#include "automations/claim_daily_missions.hpp"
#include "automations/claim_event_medals.hpp"
#include "automations/claim_family.hpp"
#include "automations/claim_guild_rewards.hpp"
#include "db.hpp"
#include "temp_dir.hpp"

namespace {

using namespace automations;
using Json = nlohmann::json;

// One stored value and what it must read as: the record's JSON again, or unreadable.
struct Row {
  std::string name;
  Json stored;
  std::optional<Json> reads_as;  // none: the record does not decode
};

template <class Decode, class ToJson>
void check_rows(const std::vector<Row>& rows, Decode decode, ToJson to_json) {
  for (const auto& r : rows) {
    auto got = decode(r.stored);
    if (!r.reads_as) {
      EXPECT_FALSE(got) << r.name << ": read as " << (got ? to_json(*got).dump() : "");
      if (!got) {
        EXPECT_FALSE(got.error().empty()) << r.name;
      }
      continue;
    }
    ASSERT_TRUE(got) << r.name << ": " << got.error();
    EXPECT_EQ(to_json(*got), *r.reads_as) << r.name;
  }
}

TEST(ClaimRecords, Missions) {
  const Json daily{{"intent_at", 100}, {"pending", {{"kind", "daily"}, {"before", 12}}}};
  const Json weekly{{"intent_at", 100}, {"pending", {{"kind", "weekly"}, {"milestone", 5}, {"skip_sent", true}}}};
  const std::vector<Row> rows{
      {"daily", daily, daily},
      {"weekly", weekly, weekly},
      {"nothing in flight", {{"intent_at", 7}, {"pending", nullptr}}, Json{{"intent_at", 7}, {"pending", nullptr}}},
      {"pending missing", {{"intent_at", 7}}, Json{{"intent_at", 7}, {"pending", nullptr}}},
      {"unknown keys", {{"intent_at", 7}, {"extra", 1}, {"pending", {{"kind", "daily"}, {"before", 1}, {"x", 2}}}},
       Json{{"intent_at", 7}, {"pending", {{"kind", "daily"}, {"before", 1}}}}},
      {"no intent_at", {{"pending", nullptr}}, std::nullopt},
      {"weekly without skip_sent", {{"intent_at", 1}, {"pending", {{"kind", "weekly"}, {"milestone", 5}}}}, std::nullopt},
      {"no kind", {{"intent_at", 1}, {"pending", {{"before", 1}}}}, std::nullopt},
      {"another kind", {{"intent_at", 1}, {"pending", {{"kind", "monthly"}, {"before", 1}}}}, std::nullopt},
      {"negative before", {{"intent_at", 1}, {"pending", {{"kind", "daily"}, {"before", -1}}}}, std::nullopt},
      {"before past 32 bits", {{"intent_at", 1}, {"pending", {{"kind", "daily"}, {"before", 4294967296LL}}}}, std::nullopt},
      {"fractional time", {{"intent_at", 5.0}, {"pending", nullptr}}, std::nullopt},
      {"text skip flag", {{"intent_at", 1}, {"pending", {{"kind", "weekly"}, {"milestone", 5}, {"skip_sent", "yes"}}}}, std::nullopt},
      {"null record", nullptr, std::nullopt},
      {"an array", Json::array(), std::nullopt},
  };
  check_rows(rows, claim_daily_missions::decode, [](const auto& p) { return claim_daily_missions::to_json(p); });
}

TEST(ClaimRecords, EventMedals) {
  const Json full{{"pending", {{"key", "kill bosses"}, {"tier", 2}, {"tiers", 3}, {"medals", 50}, {"before", 1200}, {"sent_at", 99}}}};
  Json no_before = full;
  no_before["pending"].erase("before");
  Json read_no_before = full;
  read_no_before["pending"]["before"] = nullptr;
  auto with = [&](const char* key, Json v) {
    Json j = full;
    j["pending"][key] = std::move(v);
    return j;
  };
  Json no_key = full;
  no_key["pending"].erase("key");
  const std::vector<Row> rows{
      {"full", full, full},
      {"without before", no_before, read_no_before},
      {"medals past 32 bits", with("medals", 5'000'000'000LL), with("medals", 5'000'000'000LL)},
      {"nothing in flight", Json::object(), Json{{"pending", nullptr}}},
      {"tier -1", with("tier", -1), std::nullopt},
      {"tier 5.0", with("tier", 5.0), std::nullopt},
      {"key missing", no_key, std::nullopt},
      {"key a number", with("key", 3), std::nullopt},
      {"negative balance", with("before", -5), std::nullopt},
      {"null record", nullptr, std::nullopt},
      {"pending a list", Json{{"pending", Json::array()}}, std::nullopt},
  };
  check_rows(rows, claim_event_medals::decode, [](const auto& p) { return claim_event_medals::to_json(p); });
}

TEST(ClaimRecords, Guild) {
  const Json full{{"pending", {{"milestone", 250}, {"sent_at", 1000}, {"skip_sent", false}, {"reset_upper", 5000}, {"abandoned", true}}}};
  Json no_abandoned = full;
  no_abandoned["pending"].erase("abandoned");
  Json read_no_abandoned = full;
  read_no_abandoned["pending"]["abandoned"] = false;
  Json no_skip = full;
  no_skip["pending"].erase("skip_sent");
  Json no_upper = full;
  no_upper["pending"].erase("reset_upper");
  Json read_no_upper = full;
  read_no_upper["pending"]["reset_upper"] = nullptr;
  Json negative_time = full;
  negative_time["pending"]["sent_at"] = -20;
  const std::vector<Row> rows{
      {"full", full, full},
      {"without abandoned", no_abandoned, read_no_abandoned},
      {"without reset_upper", no_upper, read_no_upper},
      {"times are signed", negative_time, negative_time},
      {"without skip_sent", no_skip, std::nullopt},
      {"null record", nullptr, std::nullopt},
  };
  check_rows(rows, claim_guild_rewards::decode, [](const auto& p) { return claim_guild_rewards::to_json(p); });
}

TEST(ClaimRecords, DailyGems) {
  const Json full{{"checkpoint", "reward_tapped"}, {"gem_amount", 60}, {"intent_at", 100}, {"next_available_at", nullptr}};
  Json bare{{"checkpoint", "consumed"}};
  const std::vector<Row> rows{
      {"full", full, full},
      {"only the checkpoint", bare,
       Json{{"checkpoint", "consumed"}, {"gem_amount", nullptr}, {"intent_at", nullptr}, {"next_available_at", nullptr}}},
      {"unknown checkpoint", Json{{"checkpoint", "claimed"}}, std::nullopt},
      {"no checkpoint", Json{{"gem_amount", 60}}, std::nullopt},
      {"fractional amount", Json{{"checkpoint", "none"}, {"gem_amount", 1.5}}, std::nullopt},
  };
  check_rows(rows, claim_daily_gems::decode, [](const auto& p) { return claim_daily_gems::to_json(p); });

  using claim_daily_gems::Checkpoint;
  using P = claim_daily_gems::Progress;
  const P loaded{Checkpoint::reward_tapped, 60, 100, 5000};
  struct Case {
    std::string name;
    Checkpoint checkpoint;
    std::optional<std::int64_t> amount, countdown;
    P want;
  };
  const std::vector<Case> cases{
      {"free offer without an amount", Checkpoint::free_tapped, std::nullopt, std::nullopt, {Checkpoint::free_tapped, std::nullopt, 9000, std::nullopt}},
      {"free offer with an amount", Checkpoint::free_tapped, 40, 77, {Checkpoint::free_tapped, 40, 9000, std::nullopt}},
      {"reward keeps the amount", Checkpoint::reward_tapped, std::nullopt, std::nullopt, {Checkpoint::reward_tapped, 60, 9000, std::nullopt}},
      {"consumed, countdown capped", Checkpoint::consumed, std::nullopt, 200'000, {Checkpoint::consumed, 60, 100, 9000 + 172'800}},
      {"consumed, countdown read", Checkpoint::consumed, 70, 3600, {Checkpoint::consumed, 70, 100, 12'600}},
      {"consumed, no countdown", Checkpoint::consumed, std::nullopt, std::nullopt, {Checkpoint::consumed, 60, 100, 5000}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(claim_daily_gems::next_progress(loaded, c.checkpoint, c.amount, c.countdown, 9000), c.want) << c.name;
}

// Records go through the real settings store per device, as sorted objects.
TEST(ClaimRecords, StoredPerDevice) {
  testing_support::TempDir dir;
  auto opened = db::Database::open(dir / "quarnix.db");
  ASSERT_TRUE(opened) << opened.error();
  auto& db = **opened;
  const claim_guild_rewards::Progress chest{claim_guild_rewards::Pending{500, 1'773'144'000, true, std::nullopt, false}};
  ASSERT_TRUE(db.set_setting(claim_guild_rewards::progress_key("SIM0001"), claim_guild_rewards::to_json(chest)));
  EXPECT_EQ(claim_guild_rewards::progress_key("10.0.0.2:5555"), "automation.claim_guild_rewards.progress.10.0.0.2:5555");
  auto stored = db.get_setting("automation.claim_guild_rewards.progress.SIM0001");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->dump(),
            R"({"pending":{"abandoned":false,"milestone":500,"reset_upper":null,"sent_at":1773144000,"skip_sent":true}})");
  EXPECT_EQ(claim_guild_rewards::decode(**stored), chest);
  auto other = db.get_setting(claim_guild_rewards::progress_key("SIM0002"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other) << "another device has no record";

  const claim_daily_missions::Progress weekly{claim_daily_missions::WeeklyPending{35, false}, 1'773'144'010};
  ASSERT_TRUE(db.set_setting(claim_daily_missions::progress_key("SIM0001"), claim_daily_missions::to_json(weekly)));
  auto read = db.get_setting(claim_daily_missions::progress_key("SIM0001"));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(claim_daily_missions::decode(**read), weekly);
  EXPECT_EQ(claim_family::utc_seconds(UtcTime(std::chrono::milliseconds(1'773'144'010'999))), 1'773'144'010);
}

}  // namespace
