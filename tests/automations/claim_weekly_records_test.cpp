/*
 * Checks how the claim's progress and browser window are decoded, how the next progress follows
 * from the old one, and how both are read from and written to the settings database. The first two
 * tests run plain functions over tables; the rest use a real database file. There, one Records
 * value passes through several calls in turn, since the point is what each call changes in it and
 * what it leaves. The order of those statements is therefore part of the test.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "automations/claim_weekly_gems_records.hpp"
#include "db.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace {

using namespace automations::claim_weekly_gems;
using Json = nlohmann::json;

TEST(ClaimWeeklyRecords, Decoding) {
  const Json full{{"period", 2900}, {"checkpoint", "confirmed"}, {"amount", 50}, {"delivery", "complete"}, {"confirmed_at", 77}};
  // Derives a row from the full record by changing one key, so a row's result can be put down to
  // that key. A discarded value removes the key, while any other value, null included, replaces
  // it.
  auto with = [&](const char* key, Json v) {
    Json j = full;
    if (v.is_discarded())
      j.erase(key);
    else
      j[key] = std::move(v);
    return j;
  };
  const Json gone = Json(Json::value_t::discarded);
  struct Row {
    std::string name;
    Json stored;
    std::optional<Progress> reads_as;
  };
  // A missing optional key gets a default, but a value that is present and wrong rejects the whole
  // record. The checkpoint has no default. An absent delivery reads as pending, not as none, and
  // 50.0 is refused because JSON holds it as a floating-point number, even though it is whole.
  const std::vector<Row> rows{
      {"full", full, Progress{2900, Checkpoint::confirmed, 50, Delivery::complete, 77}},
      {"no delivery reads pending", with("delivery", gone), Progress{2900, Checkpoint::confirmed, 50, Delivery::pending, 77}},
      {"delivery none", with("delivery", "none"), Progress{2900, Checkpoint::confirmed, 50, Delivery::none, 77}},
      {"only the checkpoint", Json{{"checkpoint", "attempted"}}, Progress{std::nullopt, Checkpoint::attempted, std::nullopt, Delivery::pending, std::nullopt}},
      {"unknown keys", with("colour", "red"), Progress{2900, Checkpoint::confirmed, 50, Delivery::complete, 77}},
      {"no checkpoint", with("checkpoint", gone), std::nullopt},
      {"unknown checkpoint", with("checkpoint", "owned"), std::nullopt},
      {"unknown delivery", with("delivery", "lost"), std::nullopt},
      {"fractional amount", with("amount", 50.0), std::nullopt},
      {"null record", nullptr, std::nullopt},
  };
  for (const auto& r : rows) {
    auto got = decode_progress(r.stored);
    if (!r.reads_as) {
      EXPECT_FALSE(got) << r.name;
      continue;
    }
    ASSERT_TRUE(got) << r.name << ": " << got.error();
    EXPECT_EQ(*got, *r.reads_as) << r.name;
    // The written form must read back as the same value, including fields that were filled in by
    // default.
    EXPECT_EQ(decode_progress(to_json(*got)), *got) << r.name << ": written and read again";
  }
  EXPECT_EQ(decode_popup(Json{{"root_task", 41}, {"package", "com.android.chrome"}}), (Popup{41, "com.android.chrome"}));
  // 4294967296 is 2 to the power of 32, too large for a 32-bit task id; cut down to 32 bits it
  // would become 0, a different task. It has to be refused instead.
  EXPECT_FALSE(decode_popup(Json{{"root_task", 4294967296LL}, {"package", "x"}}));
  EXPECT_FALSE(decode_popup(Json{{"root_task", 4}}));
}

TEST(ClaimWeeklyRecords, NextProgress) {
  // The usual starting point: a time of 500 in a result means it was carried over, and 9000 means
  // it was taken from the clock value passed to the call.
  const Progress confirmed{10, Checkpoint::confirmed, 50, Delivery::attempted, 500};
  const Progress confirmed_untimed{10, Checkpoint::confirmed, 50, Delivery::attempted, std::nullopt};
  struct Case {
    std::string name;
    Progress loaded;
    Checkpoint checkpoint;
    // No amount means the loaded one is kept if the periods are equal: 50 survives from period 10
    // to 10 but is dropped from 10 to 11. Two absent periods count as equal.
    std::optional<std::int64_t> amount;
    std::optional<std::int64_t> period;
    // Matters for a confirmed checkpoint: website sets the delivery to none, verifying sets it to
    // pending, and other keeps the loaded one. The attempted rows all end with no delivery and no
    // confirmation time.
    SavePhase phase;
    Progress want;
  };
  const std::vector<Case> cases{
      {"attempt keeps the period's amount", confirmed, Checkpoint::attempted, std::nullopt, 10, SavePhase::other,
       {10, Checkpoint::attempted, 50, Delivery::none, std::nullopt}},
      {"a new period forgets the amount", confirmed, Checkpoint::attempted, std::nullopt, 11, SavePhase::other,
       {11, Checkpoint::attempted, std::nullopt, Delivery::none, std::nullopt}},
      {"both periods absent are equal", {std::nullopt, Checkpoint::none, 9, Delivery::none, std::nullopt},
       Checkpoint::attempted, std::nullopt, std::nullopt, SavePhase::other,
       {std::nullopt, Checkpoint::attempted, 9, Delivery::none, std::nullopt}},
      {"a given amount wins", confirmed, Checkpoint::attempted, 70, 11, SavePhase::other,
       {11, Checkpoint::attempted, 70, Delivery::none, std::nullopt}},
      {"confirmed on the website", confirmed, Checkpoint::confirmed, std::nullopt, 10, SavePhase::website,
       {10, Checkpoint::confirmed, 50, Delivery::none, 500}},
      {"confirmed while verifying", confirmed, Checkpoint::confirmed, std::nullopt, 10, SavePhase::verifying,
       {10, Checkpoint::confirmed, 50, Delivery::pending, 500}},
      {"elsewhere keeps the delivery", confirmed, Checkpoint::confirmed, std::nullopt, 10, SavePhase::other,
       {10, Checkpoint::confirmed, 50, Delivery::attempted, 500}},
      {"no recorded time: now", confirmed_untimed, Checkpoint::confirmed, std::nullopt, 10, SavePhase::other,
       {10, Checkpoint::confirmed, 50, Delivery::attempted, 9000}},
      {"first confirmation: now", {10, Checkpoint::attempted, 50, Delivery::none, 400}, Checkpoint::confirmed,
       std::nullopt, 10, SavePhase::verifying, {10, Checkpoint::confirmed, 50, Delivery::pending, 9000}},
  };
  // In the last row the loaded time of 400 is replaced by 9000, because it came with a checkpoint
  // that was not confirmed. A recorded time is kept just for a record that was confirmed already.
  for (const auto& c : cases)
    EXPECT_EQ(next_progress(c.loaded, c.checkpoint, c.amount, c.period, c.phase, 9000), c.want) << c.name;
}

class WeeklyStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Database::open(dir_ / "quarnix.db", std::chrono::milliseconds(100));
    ASSERT_TRUE(opened) << opened.error();
    db_ = *opened;
  }
  // Declared before the database so that it is destroyed after it, once the fixture has let go of
  // the file inside.
  testing_support::TempDir dir_;
  std::shared_ptr<db::Database> db_;
};

// Device A has a valid record with some keys missing, B has two unreadable ones and C has none.
// Reading them into the same Records shows what is left over from the device before.
TEST_F(WeeklyStore, ReadsPerDeviceAndAdoptsOnlyWhatItRead) {
  ASSERT_TRUE(db_->set_setting(progress_key("A"), Json{{"checkpoint", "confirmed"}, {"period", 3}}));
  ASSERT_TRUE(db_->set_setting(popup_key("A"), Json{{"root_task", 12}, {"package", "org.browser"}}));
  ASSERT_TRUE(db_->set_setting(progress_key("B"), Json{{"checkpoint", "maybe"}}));
  ASSERT_TRUE(db_->set_setting(popup_key("B"), Json{{"root_task", "twelve"}}));

  Records records;
  ASSERT_TRUE(read(*db_, "A", records));
  EXPECT_EQ(records.serial, "A");
  EXPECT_EQ(records.progress, (Progress{3, Checkpoint::confirmed, std::nullopt, Delivery::pending, std::nullopt}));
  EXPECT_EQ(records.popup, (Popup{12, "org.browser"}));

  auto bad = read(*db_, "B", records);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ReadError::invalid);
  // The error text must quote the offending value, so a log reader can tell which record was
  // refused.
  EXPECT_NE(bad.error().text.find("maybe"), std::string::npos) << bad.error().text;
  EXPECT_EQ(records.serial, "A") << "an unreadable record does not adopt the device";
  EXPECT_FALSE(records.popup) << "an unreadable window is no window";

  // A device without records is not an error: it reads as default progress and no window,
  // replacing what was held for A.
  ASSERT_TRUE(read(*db_, "C", records));
  EXPECT_EQ(records.progress, Progress{});
  EXPECT_FALSE(records.popup);

  // Starts from an empty Records, so an unset serial afterwards proves that the failed read
  // adopted nothing. The kind also has to separate a failing database from a bad record.
  Records fresh;
  db_->poison();
  auto failed = read(*db_, "A", fresh);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ReadError::storage);
  EXPECT_FALSE(fresh.serial);
}

TEST_F(WeeklyStore, WritesAdoptOnlyStoredRecords) {
  Records records;
  ASSERT_TRUE(read(*db_, "A", records));
  ASSERT_TRUE(save(*db_, "A", records, Checkpoint::attempted, 50, 7, SavePhase::website, 100));
  auto stored = db_->get_setting(progress_key("A"));
  ASSERT_TRUE(stored && *stored);
  // Keys are dumped in alphabetical order. The time of 100 passed to save() does not appear,
  // because an attempt is not a confirmation.
  EXPECT_EQ((*stored)->dump(), R"({"amount":50,"checkpoint":"attempted","confirmed_at":null,"delivery":"none","period":7})");
  ASSERT_TRUE(save_delivery(*db_, "A", records, Delivery::complete));
  EXPECT_EQ(records.progress.delivery, Delivery::complete);

  // A second connection holds the write lock: the save fails and nothing is adopted.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "quarnix.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const Progress before = records.progress;
  // Had it been adopted, this save would have changed the checkpoint to confirmed and the delivery
  // to pending, so comparing with the earlier copy would show it.
  auto failed = save(*db_, "A", records, Checkpoint::confirmed, std::nullopt, 7, SavePhase::verifying, 200);
  EXPECT_FALSE(failed);
  EXPECT_EQ(records.progress, before);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

TEST_F(WeeklyStore, LeftoverWindow) {
  Records records;
  ASSERT_TRUE(read(*db_, "A", records));
  const Popup window{12, "org.browser"};
  save_leftover(*db_, "A", records, window);
  // Changes the row behind the claim's back. If the repeated save wrote again, task 12 would
  // return; finding 99 proves that the write was skipped because the window held is the same.
  ASSERT_TRUE(db_->set_setting(popup_key("A"), Json{{"root_task", 99}, {"package", "x"}}));
  save_leftover(*db_, "A", records, window);
  EXPECT_EQ(**db_->get_setting(popup_key("A")), (Json{{"root_task", 99}, {"package", "x"}}))
      << "the same window is written once";
  save_leftover(*db_, "A", records, std::nullopt);
  // Clearing stores JSON null and keeps the key, so the setting still exists here.
  EXPECT_EQ(**db_->get_setting(popup_key("A")), Json(nullptr));

  testing_support::LogCapture logs;
  db_->poison();
  // The window was cleared just before, so this counts as a change and does reach the failing
  // database instead of being skipped as a repeat.
  save_leftover(*db_, "A", records, window);
  EXPECT_EQ(records.popup, window) << "a failed write still changes the window held";
  bool warned = false;
  for (const auto& r : logs.records())
    warned |= r.target == "app_lib::automations::claim_weekly_gems" &&
              r.message.starts_with("[claim_weekly_gems] Could not record browser popup task: ");
  EXPECT_TRUE(warned);
}

}  // namespace
