#pragma once
// The registry over a real store in a temporary folder, a stream service and the in-memory
// application handle; calls go through the same entry the shell uses.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "adb.hpp"
#include "app.hpp"
#include "commands/registry.hpp"
#include "db.hpp"
#include "fake_host.hpp"
#include "game_profile/game_profile.hpp"
#include "raw_sqlite.hpp"
#include "scoped_env.hpp"
#include "scrcpy.hpp"
#include "simphone.hpp"
#include "temp_dir.hpp"

namespace commands_test {

using Json = util::json::Json;

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Database::open(tmp_ / "quarnix.db");
    ASSERT_TRUE(opened) << opened.error();
    state_ = std::make_shared<app::SharedState>();
    state_->db = *opened;
    state_->stream = std::make_shared<scrcpy::ScrcpyStreamState>();
    raw_.emplace(state_->db->path());
  }
  void TearDown() override {
    if (state_ && state_->stream) state_->stream->stop();
  }

  db::Database& db() { return *state_->db; }
  commands::StateSource source() {
    return [s = state_] { return std::shared_ptr<const app::SharedState>(s); };
  }
  static const commands::Descriptor& row(std::string_view name) {
    for (const auto& d : commands::descriptors())
      if (d.name == name) return d;
    throw std::runtime_error("no command " + std::string(name));
  }
  // The call as the shell hands it over; the payload is JSON text.
  host::Answer call(std::string_view name, const std::string& payload = "{}") {
    return commands::invoke(row(name), source(), app_, Json::parse(payload));
  }
  // The answer's exact text, or "FAIL: {message}".
  std::string text(std::string_view name, const std::string& payload = "{}") {
    auto a = call(name, payload);
    return a ? a->text : "FAIL: " + a.error();
  }
  Json json(std::string_view name, const std::string& payload = "{}") {
    auto a = call(name, payload);
    EXPECT_TRUE(a) << name << ": " << a.error();
    return a ? Json::parse(a->text) : Json();
  }
  void set(const std::string& key, const Json& value) { ASSERT_TRUE(db().set_setting(key, value)); }

  testing_support::TempDir tmp_;
  std::shared_ptr<app::SharedState> state_;
  std::shared_ptr<testing_support::FakeAppHandle> app_ = std::make_shared<testing_support::FakeAppHandle>();
  std::optional<storage_test::RawDb> raw_;
};

inline constexpr const char* SERIAL = "SIM0001";
inline constexpr const char* PACKAGE = "com.TechTreeGames.TheTower";

// The registry with the real profile service and the simulated phone (one ready USB phone
// with the game, one network device that is not connected) behind the real adb client.
class Device : public Registry {
 protected:
  void SetUp() override {
    Registry::SetUp();
    for (const char* name : {"ADB_SERVER_SOCKET", "ANDROID_SERIAL", "ANDROID_ADB_SERVER_ADDRESS", "ADB_DEVICE",
                             "QUARNIX_ADB", "ANDROID_ADB_SERVER_PORT", "ADB_VENDOR_KEYS", "SIMPHONE_PAIR_RECORD",
                             "SIMPHONE_PAIR_ECHO", "SIMPHONE_REAL_ADB"})
      env_.clear(name);
    Json device{{"serial", SERIAL},
                {"packages", {{PACKAGE, {{"activity", "com.unity3d.player.UnityPlayerActivity"}}},
                              {"com.other.TheTowerHelper", Json::object()},
                              {"com.example.mail", Json::object()}}},
                {"running", {PACKAGE}}};
    Json net{{"serial", "192.168.7.2:5555"}, {"connected", false}, {"connectable", false}};
    phone_ = std::make_unique<testing_support::SimPhone>(
        Json{{"devices", {device, net}},
             {"pairing", {{{"address", "192.168.7.2:37001"}, {"code", "482913"}, {"device", "192.168.7.2:5555"}}}}});
    for (const auto& [k, v] : phone_->env()) env_.set(k.c_str(), v);
    // Debian's adb has no pairing: the wrapper answers it and hands everything else on. The
    // client is chosen once per process, so it is adopted here before any command runs.
    adb::adopt(testing_support::SimPhone::pair_wrapper().string(), "test");
    ASSERT_EQ(adb::adb_binary(), testing_support::SimPhone::pair_wrapper().string());
    state_->profiles = game_profile::ProfileService::start(state_->db, tmp_ / "profiles");
  }
  // The profile worker runs the adb client, which hands this process's environment to adb:
  // it has ended before env_ puts the caller's variables back.
  void TearDown() override {
    stop_profile_worker();
    Registry::TearDown();
    phone_.reset();
  }
  // A case that changes the environment while it runs stops the worker first, for the same reason.
  void stop_profile_worker() {
    if (!state_->profiles) return;
    state_->profiles->shutdown();
    EXPECT_TRUE(state_->profiles->wait_until_stopped(std::chrono::seconds(60))) << "the profile worker never ended";
  }
  std::uint64_t generation() { return state_->profiles->snapshot().generation; }
  std::vector<std::string> inputs(const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& e : phone_->input_log(SERIAL))
      if (e.value("kind", "") == kind) out.push_back(e.value("args", Json()).dump());
    return out;
  }

  testing_support::Environment env_;
  std::unique_ptr<testing_support::SimPhone> phone_;
};

}  // namespace commands_test
