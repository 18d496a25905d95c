// The profile service through the real adb client and the simulated phone.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "adb.hpp"
#include "db.hpp"
#include "game_profile/game_profile.hpp"
#include "saves.hpp"
#include "simphone.hpp"
#include "temp_dir.hpp"
#include "util/crypto.hpp"

namespace {

namespace gp = game_profile;
using gp::Json;
using testing_support::SimPhone;
using namespace game_profile_tests;
using namespace std::chrono_literals;

constexpr const char* GAME = "com.TechTreeGames.TheTower";

// Describes one simulated phone with the game installed; a test can add files to the result before
// starting the phone.
nlohmann::json device(const std::string& serial) {
  return {{"serial", serial}, {"packages", {{GAME, {{"activity", "com.unity3d.player.UnityPlayerActivity"}}}}}};
}

// Gives each test its own phone, database and data folder. start_phone has to run before
// start_service, since it opens the database the service is handed and selects SIM0001 in it.
class ProfileServiceTest : public ::testing::Test {
 protected:
  void start_phone(std::vector<nlohmann::json> devices) {
    phone_ = std::make_unique<SimPhone>(nlohmann::json{{"devices", devices}});
    phone_->apply_env();
    // Every variable that could point the adb client elsewhere names the simulator or is unset.
    ::setenv("ADB_SERVER_SOCKET", ("tcp:127.0.0.1:" + std::to_string(phone_->port())).c_str(), 1);
    for (const char* v : {"ANDROID_SERIAL", "ANDROID_ADB_SERVER_ADDRESS", "ADB_VENDOR_KEYS", "ADB_TRACE", "ADB_MDNS"})
      ::unsetenv(v);
    auto opened = db::Database::open(tmp_ / "quarnix.db");
    ASSERT_TRUE(opened) << opened.error();
    db_ = *opened;
    select("SIM0001");
  }
  // Every worker has ended before the environment its adb client reads changes back.
  void TearDown() override {
    // All services are told to stop before any is waited for, so their last cycles run out side by
    // side and not one after the other.
    for (auto& s : services_) s->shutdown();
    for (auto& s : services_) EXPECT_TRUE(s->wait_until_stopped(60s)) << "a profile worker never ended";
    ::unsetenv("ADB_SERVER_SOCKET");
  }
  // Writes the setting only. A running service learns of it when the test calls selection_changed.
  void select(const std::string& serial) { ASSERT_TRUE(db_->set_setting("adb_device", Json(serial))); }
  // The service is also kept in services_, so TearDown can stop it even when a test leaves early.
  std::shared_ptr<gp::ProfileService> start_service() {
    services_.push_back(gp::ProfileService::start(db_, tmp_.path()));
    return services_.back();
  }
  // Polls snapshots until `done` holds (30 s at most); every snapshot seen goes to `seen`.
  Json wait_for(gp::ProfileService& s, const std::function<bool(const Json&)>& done,
                const std::function<void(const Json&)>& seen = nullptr) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    auto until = std::chrono::steady_clock::now() + 30s;
    Json j;
    while (std::chrono::steady_clock::now() < until) {
      j = s.snapshot().to_json();
      // Called before the check, so the final snapshot is seen too. States shorter than the 20 ms
      // pause can slip between two polls.
      if (seen) seen(j);
      if (done(j)) return j;
      std::this_thread::sleep_for(20ms);
    }
    // The test is marked as failed but the last snapshot is still returned, so the caller's own
    // checks show what state it was stuck in.
    ADD_FAILURE() << "gave up waiting; last snapshot: " << j.dump().substr(0, 2000);
    return j;
  }
  // True after success and after failure alike, so callers have to check the status themselves.
  static bool settled(const Json& j) { return !j["refreshing"].get<bool>(); }

  // Members are destroyed in reverse order: the services go first, then the database and the
  // phone, and the folder they use goes last.
  testing_support::TempDir tmp_;
  std::unique_ptr<SimPhone> phone_;
  std::shared_ptr<db::Database> db_;
  std::vector<std::shared_ptr<gp::ProfileService>> services_;
};

TEST_F(ProfileServiceTest, RefreshingThenReadyWithTheSave) {
  start_phone({device("SIM0001")});
  phone_->put_file(adb::GAME_SAVE_PATH, realistic_save());
  // Holds the first read for a second. Without it the refresh could finish before the first
  // snapshot is taken.
  phone_->inject_fault({{"kind", "delay"}, {"match", "playerInfo"}, {"seconds", 1.0}, {"times", 1}});
  auto s = start_service();
  Json first = s->snapshot().to_json();
  EXPECT_EQ(first["status"], "refreshing");
  EXPECT_EQ(first["refreshing"], true);
  EXPECT_EQ(first["age_seconds"], nullptr);
  // Without a profile there is no age to measure, yet the snapshot still counts as stale.
  EXPECT_EQ(first["stale"], true);
  EXPECT_EQ(first["profile"], nullptr);
  EXPECT_EQ(first["selected_device"], "SIM0001");
  EXPECT_EQ(first["refresh_interval_seconds"], 120);
  EXPECT_EQ(first["debug_mode"], false);

  Json ready = wait_for(*s, settled);
  ASSERT_EQ(ready["status"], "ready") << ready["error"];
  EXPECT_EQ(ready["error"], nullptr);
  EXPECT_EQ(ready["stale"], false);
  EXPECT_LE(ready["age_seconds"].get<int>(), 1);
  EXPECT_EQ(ready["profile"]["identity"]["player_id"], "AB12CD");
  EXPECT_EQ(ready["profile"]["source_device"], "SIM0001");
  EXPECT_EQ(ready["profile"]["sha256"], util::sha256_hex(realistic_save()));
  std::string at = ready["profile"]["acquired_at"];
  EXPECT_TRUE(at.ends_with("+00:00")) << at;
  EXPECT_TRUE(ready["last_attempt_at"].get<std::string>().ends_with("+00:00"));
  // The raw save is cached; the tool export answer is empty without an export.
  EXPECT_TRUE(std::filesystem::exists(s->dir() / "devices" / (util::sha256_hex("SIM0001") + ".json")));
  // Two layers: the outer result says the lookup worked, the inner one whether an export exists.
  // Having none is not an error.
  auto none = s->tool_export();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A second refresh of the unchanged save keeps everything but the time.
  std::this_thread::sleep_for(5ms);
  // The returned snapshot already says refreshing. This is what lets a test call request_refresh
  // and then wait for settled without matching the previous result.
  Json asked = s->request_refresh().to_json();
  EXPECT_EQ(asked["status"], "refreshing");
  Json again = wait_for(*s, settled);
  Json a = ready["profile"], b = again["profile"];
  EXPECT_NE(a["acquired_at"], b["acquired_at"]);
  // The acquisition time is the one field that must differ, so it is taken out before the rest is
  // compared as a whole.
  a.erase("acquired_at");
  b.erase("acquired_at");
  EXPECT_EQ(a, b);
}

TEST_F(ProfileServiceTest, EncryptedSaveAsksForTheToolExportThenUsesIt) {
  start_phone({device("SIM0001")});
  // Plain text with no gzip header stands in for an encrypted save; the service answers it with
  // the request for a tool export.
  phone_->put_file(adb::GAME_SAVE_PATH, "encrypted bytes");
  auto s = start_service();
  Json j = wait_for(*s, settled);
  EXPECT_EQ(j["status"], "error");
  EXPECT_EQ(j["needs_tool_export"], true);
  EXPECT_EQ(j["error"], std::string(gp::ENCRYPTED_SAVE));
  // The line above compares the message with its own constant and would follow any edit of it. The
  // fixed length makes a change of the wording show up.
  EXPECT_EQ(j["error"].get<std::string>().size(), 149u);

  // The export spells its keys differently from the save (PlayfabID, CardLevel) and holds levels
  // as a plain list. Position is again the ID, so card 1 gets level 4.
  const std::string text = R"({"ExportVersion": 5, "PlayfabID": "zz9", "CardLevel": [2, 4]})";
  phone_->put_file(adb::TOOL_EXPORT_PATH, text);
  s->request_refresh();
  j = wait_for(*s, settled);
  ASSERT_EQ(j["status"], "ready") << j["error"];
  EXPECT_EQ(j["needs_tool_export"], false);
  EXPECT_EQ(j["profile"]["source"], "tool_export");
  EXPECT_EQ(j["profile"]["cards"][1]["level"], 4);
  auto exported = s->tool_export();
  ASSERT_TRUE(exported && *exported);
  EXPECT_EQ((*exported)->text, text);
  EXPECT_EQ((*exported)->meta.export_version, 5);
}

TEST_F(ProfileServiceTest, PhoneWithoutASaveIsToldFromAFaultyLink) {
  // A phone that answers but holds neither the save nor the tool export: the game has not
  // saved there yet, which the page tells from a connection fault by this flag.
  start_phone({device("SIM0001")});
  auto s = start_service();
  Json j = wait_for(*s, settled);
  EXPECT_EQ(j["status"], "error");
  // Only the start is compared, because the path follows it.
  EXPECT_TRUE(j["error"].get<std::string>().starts_with("Save file not found at ")) << j["error"];
  EXPECT_EQ(j["save_missing"], true);
  EXPECT_EQ(j["needs_tool_export"], false);
  // A phone that went away is no missing save.
  phone_->remove_device("SIM0001");
  s->request_refresh();
  j = wait_for(*s, settled);
  EXPECT_EQ(j["status"], "error");
  EXPECT_EQ(j["save_missing"], false) << j["error"];
}

TEST_F(ProfileServiceTest, DeviceFailuresAreErrorsThatKeepTheProfile) {
  auto denied = device("SIM0001");
  // The file exists but reading it is refused, which has to give a different error from a file
  // that is not there.
  denied["files"] = {{adb::GAME_SAVE_PATH, {{"text", "x"}, {"denied", true}}}};
  start_phone({denied});
  auto s = start_service();
  Json j = wait_for(*s, settled);
  EXPECT_EQ(j["error"], "Android denied ADB access to playerInfo.dat. Check file access on the device.");
  EXPECT_EQ(j["needs_tool_export"], false);
  EXPECT_EQ(j["save_missing"], false) << "a denied save is there";

  phone_->put_file(adb::GAME_SAVE_PATH, realistic_save());
  s->request_refresh();
  // A good profile has to be in place first, so that the damaged save below has something to leave
  // untouched.
  ASSERT_EQ(wait_for(*s, settled)["status"], "ready");
  // Two damaged copies in a row: the error says the old profile stays, and it does.
  std::string damaged = realistic_save();
  // A gzip stream ends in eight bytes of checksum and length. Cutting ten removes them and the end
  // of the compressed data, while the header stays intact, so the save is taken for damaged and
  // not for encrypted.
  damaged.resize(damaged.size() - 10);
  phone_->put_file(adb::GAME_SAVE_PATH, damaged);
  s->request_refresh();
  j = wait_for(*s, settled);
  EXPECT_EQ(j["status"], "error");
  EXPECT_EQ(j["error"], "Could not read a complete game save: Save gzip stream is incomplete or corrupt. The previous "
                        "snapshot is retained.");
  // The kept profile is only moments old; the error alone makes it stale.
  EXPECT_EQ(j["stale"], true);
  EXPECT_EQ(j["profile"]["identity"]["player_id"], "AB12CD");
  // The worker read the device twice.
  int pulls = 0;
  // Each command adds at most one, however often it names the file.
  for (const auto& c : phone_->commands()) pulls += c.dump().find("playerInfo.dat") != std::string::npos;
  EXPECT_GE(pulls, 2);
}

TEST_F(ProfileServiceTest, ToolExportTravelsWithADecodableSave) {
  start_phone({device("SIM0001")});
  const std::string text = R"({"ExportVersion": 7, "ExportedAt": "2026-01-01T00:00:00Z"})";
  phone_->put_file(adb::GAME_SAVE_PATH, realistic_save());
  phone_->put_file(adb::TOOL_EXPORT_PATH, text);
  auto s = start_service();
  Json j = wait_for(*s, settled);
  ASSERT_EQ(j["status"], "ready") << j["error"];
  // When the save can be decoded it stays the source, and the export only adds its metadata.
  EXPECT_EQ(j["profile"]["source"], "save");
  EXPECT_EQ(j["profile"]["tool_export"]["sha256"], util::sha256_hex(text));
  EXPECT_EQ(j["profile"]["tool_export_error"], nullptr);
  auto exported = s->tool_export();
  ASSERT_TRUE(exported && *exported);
  EXPECT_EQ((*exported)->text, text);

  // An unusable export later: the refresh still succeeds and carries the earlier metadata.
  phone_->put_file(adb::TOOL_EXPORT_PATH, "{\"ExportVersion\": 7");
  s->request_refresh();
  j = wait_for(*s, settled);
  ASSERT_EQ(j["status"], "ready") << j["error"];
  // The hash is still that of the earlier, complete export, while the error beside it tells that
  // the newer one could not be used.
  EXPECT_EQ(j["profile"]["tool_export"]["sha256"], util::sha256_hex(text));
  EXPECT_EQ(j["profile"]["tool_export_error"], "The tool export is not complete JSON. Try again after the game exports.");
  // And none at all: both cleared.
  phone_->call("remove_file", {{"path", adb::TOOL_EXPORT_PATH}});
  s->request_refresh();
  j = wait_for(*s, settled);
  EXPECT_EQ(j["profile"]["tool_export"], nullptr);
  EXPECT_EQ(j["profile"]["tool_export_error"], nullptr);
}

TEST_F(ProfileServiceTest, RequestDuringARefreshIsDropped) {
  start_phone({device("SIM0001")});
  phone_->put_file(adb::GAME_SAVE_PATH, realistic_save());
  phone_->inject_fault({{"kind", "delay"}, {"match", "playerInfo"}, {"seconds", 1.0}, {"times", 1}});
  auto s = start_service();
  // An attempt time appears once the worker has begun its refresh, so the request below falls
  // inside the delayed read.
  wait_for(*s, [](const Json& j) { return !j["last_attempt_at"].is_null(); });
  EXPECT_EQ(s->request_refresh().to_json()["status"], "refreshing");
  Json done = wait_for(*s, settled);
  ASSERT_EQ(done["status"], "ready");
  // Gives a wrongly queued second refresh time to run. The delay applied once only, so such a
  // refresh would be quick and would show as a new attempt time.
  std::this_thread::sleep_for(1500ms);
  Json later = s->snapshot().to_json();
  EXPECT_EQ(later["status"], "ready");
  EXPECT_EQ(later["last_attempt_at"], done["last_attempt_at"]);
}

TEST_F(ProfileServiceTest, SelectionChangeDuringASlowPullDropsItsResult) {
  start_phone({device("SIM0001"), device("SIM0002")});
  phone_->put_file(adb::GAME_SAVE_PATH, realistic_save(), "SIM0001");
  phone_->put_file(adb::GAME_SAVE_PATH, read_file(saves_dir() / "empty.dat"), "SIM0002");
  // With no "times" the delay applies to every read of this phone's save; the other phone answers
  // at once.
  phone_->inject_fault({{"kind", "delay"}, {"match", "playerInfo"}, {"serial", "SIM0001"}, {"seconds", 2.0}});
  auto s = start_service();
  // Wait until the slow pull is under way.
  wait_for(*s, [](const Json& j) { return !j["last_attempt_at"].is_null(); });
  // Places the change about 0.3 s into the two-second delay, while the old read is still waiting.
  std::this_thread::sleep_for(300ms);
  select("SIM0002");
  // The setting is written first because this call carries no serial. The profile is dropped at
  // once, so the old device's data never appears under the new selection.
  s->selection_changed();
  Json switched = s->snapshot().to_json();
  EXPECT_EQ(switched["generation"], 1);
  EXPECT_EQ(switched["profile"], nullptr);
  EXPECT_EQ(switched["status"], "refreshing");
  bool saw_old = false;
  // Looks at every polled snapshot, since a wrong result could show briefly and be overwritten
  // before the refresh settles.
  Json j = wait_for(*s, settled, [&](const Json& snap) {
    if (!snap["profile"].is_null() && snap["profile"]["source_device"] != "SIM0002") saw_old = true;
  });
  ASSERT_EQ(j["status"], "ready") << j["error"];
  EXPECT_EQ(j["profile"]["source_device"], "SIM0002");
  EXPECT_EQ(j["selected_device"], "SIM0002");
  // The slow pull finishes meanwhile; its result never shows.
  std::this_thread::sleep_for(2500ms);
  j = s->snapshot().to_json();
  EXPECT_EQ(j["profile"]["source_device"], "SIM0002");
  EXPECT_FALSE(saw_old);
  // A selection change with the same setting still starts a new generation.
  s->selection_changed();
  j = s->snapshot().to_json();
  // The generation counts calls, not changes of serial: two calls give 2, although the second
  // found the same setting.
  EXPECT_EQ(j["generation"], 2);
  EXPECT_EQ(j["profile"], nullptr);
}

// A new generation on the same device drops what the older one still publishes: here the old
// refresh, slowed down on the tool export, ends with a refused copy while the new one reads a
// good save.
TEST_F(ProfileServiceTest, ANewGenerationDropsTheOlderOnesResult) {
  start_phone({device("SIM0001")});
  phone_->put_file(adb::GAME_SAVE_PATH, "encrypted bytes");
  phone_->call("put_file", {{"path", adb::TOOL_EXPORT_PATH}, {"text", "{}"}, {"denied", true}, {"serial", "SIM0001"}});
  // The old refresh finds an undecodable save, turns to the tool export and is held there for 1.5
  // s before it is refused.
  phone_->inject_fault({{"kind", "delay"}, {"match", "tool_export"}, {"seconds", 1.5}, {"times", 1}});
  auto s = start_service();
  wait_for(*s, [](const Json& j) { return !j["last_attempt_at"].is_null(); });
  std::this_thread::sleep_for(400ms);  // the old refresh now waits for the tool export
  phone_->put_file(adb::GAME_SAVE_PATH, realistic_save());
  // About 1.1 s of the old delay remain at this point. Holding the new read for 1.5 s means the
  // old refresh ends first, when its error would be visible to the polling.
  phone_->inject_fault({{"kind", "delay"}, {"match", "playerInfo"}, {"seconds", 1.5}, {"times", 1}});
  s->selection_changed();
  EXPECT_EQ(s->snapshot().to_json()["generation"], 1);
  std::vector<std::string> errors;
  Json j = wait_for(*s, settled, [&](const Json& snap) {
    if (!snap["error"].is_null()) errors.push_back(snap["error"].get<std::string>());
  });
  EXPECT_EQ(j["status"], "ready") << j["error"];
  EXPECT_EQ(j["generation"], 1);
  // Even one error in between would mean that the older generation had still published.
  EXPECT_EQ(errors, std::vector<std::string>{});
}

TEST_F(ProfileServiceTest, CachedProfileShowsBeforeTheDeviceAnswersAfterARestart) {
  start_phone({device("SIM0001")});
  phone_->put_file(adb::GAME_SAVE_PATH, realistic_save());
  auto first = start_service();
  ASSERT_EQ(wait_for(*first, settled)["status"], "ready");
  // Stops the first service, so the second is alone with the stored files and the device.
  first->shutdown();

  // Every read now takes three seconds, so a profile that shows earlier can only come from the
  // cache the first service left in the shared folder.
  phone_->inject_fault({{"kind", "delay"}, {"match", "playerInfo"}, {"seconds", 3.0}});
  auto second = start_service();
  Json j = wait_for(*second, [](const Json& snap) { return !snap["profile"].is_null(); });
  EXPECT_EQ(j["refreshing"], true);  // the device has not answered yet
  EXPECT_EQ(j["profile"]["identity"]["player_id"], "AB12CD");
}

TEST_F(ProfileServiceTest, NothingIsPublishedAfterShutDown) {
  start_phone({device("SIM0001")});
  phone_->put_file(adb::GAME_SAVE_PATH, realistic_save());
  phone_->inject_fault({{"kind", "delay"}, {"match", "playerInfo"}, {"seconds", 1.5}});
  auto s = start_service();
  wait_for(*s, [](const Json& j) { return !j["last_attempt_at"].is_null(); });
  // A zero wait only asks for the current state. It has to be false, or the shutdown below would
  // not interrupt a running cycle.
  EXPECT_FALSE(s->wait_until_stopped(0ms)) << "the worker is still in its cycle";
  s->shutdown();
  // The cycle under way runs to its end (the device answers late) and is dropped.
  ASSERT_TRUE(s->wait_until_stopped(60s));
  // The state is the one from before the shutdown: the late result adds neither a profile nor an
  // error, and the refresh is not marked as done.
  Json j = s->snapshot().to_json();
  EXPECT_EQ(j["profile"], nullptr);
  EXPECT_EQ(j["error"], nullptr);
  EXPECT_EQ(j["status"], "refreshing");
}

TEST_F(ProfileServiceTest, WorkerThatCouldNotStartNeverClaimsToRefresh) {
  start_phone({device("SIM0001")});
  // Makes the next worker start fail. start still returns a service, which reports the reason in
  // its snapshots.
  gp::testing::fail_next_worker_start("Resource temporarily unavailable");
  auto s = start_service();
  Json j = s->snapshot().to_json();
  EXPECT_EQ(j["status"], "error");
  EXPECT_EQ(j["error"], "Could not start profile worker: Resource temporarily unavailable");
  select("SIM0002");
  s->selection_changed();
  // With no worker nothing would ever end a refresh, so a request must not switch the status to
  // refreshing; a page would wait for it forever. The generation still moves with the selection.
  j = s->request_refresh().to_json();
  EXPECT_EQ(j["status"], "error");
  EXPECT_EQ(j["refreshing"], false);
  EXPECT_EQ(j["generation"], 1);
}

TEST(ProfileSnapshot, AgeAndStaleness) {
  using namespace std::chrono;
  // One instant serves both for writing the times and for taking the snapshot, so the ages come
  // out exact however slowly the test runs.
  auto now = util::time::Clock::now();
  auto text = [&](seconds back) { return util::time::format_rfc3339_offset(now - back); };
  // The limit is inclusive: 600 seconds is still fresh and 601 is stale. A time 30 seconds ahead,
  // as from a clock that was set back, gives age 0 and not a negative one. Unreadable text has no
  // age and counts as stale, and an error makes even a new profile stale.
  struct Case {
    std::string acquired;
    bool error;
    Json age;
    bool stale;
  } cases[] = {
      {text(600s), false, 600, false},
      {text(601s), false, 601, true},
      {text(-30s), false, 0, false},
      {text(0s), true, 0, true},
      {"not a time", false, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acquired);
    gp::State s;
    // Cleared so the status follows from the profile and the error, not from a pending refresh.
    s.requested = false;
    auto p = std::make_shared<gp::model::GameProfile>();
    p->acquired_at = c.acquired;
    s.profile = p;
    if (c.error) s.error = std::string(gp::ENCRYPTED_SAVE);
    Json j = gp::Snapshot::of(s, now).to_json();
    EXPECT_EQ(j["age_seconds"], c.age);
    EXPECT_EQ(j["stale"], c.stale);
    EXPECT_EQ(j["status"], c.error ? "error" : "ready");
    EXPECT_EQ(j["needs_tool_export"], c.error);
  }
  // Neither a profile, an error nor a pending refresh is left, which is the one case reported as
  // empty.
  gp::State empty;
  empty.requested = false;
  EXPECT_EQ(gp::Snapshot::of(empty, now).to_json()["status"], "empty");
  // Keys sorted: the first is age_seconds, the last status.
  Json j = gp::Snapshot::of(empty, now).to_json();
  EXPECT_EQ(j.begin().key(), "age_seconds");
}

}  // namespace
