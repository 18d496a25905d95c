#pragma once
// The engine's test parts: a real database in a temporary folder, the in-memory window
// handle, fresh health counters bound to that database, a manual clock, and automations
// of any id that record what the engine asked of them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "automations/automations.hpp"
#include "db.hpp"
#include "engine/engine.hpp"
#include "fake_host.hpp"
#include "health/health.hpp"
#include "scoped_env.hpp"
#include "simphone.hpp"
#include "temp_dir.hpp"

namespace engine_tests {

using Json = util::json::Json;

// An automation with a chosen id; it provides only the operations every automation must.
class TestAutomation : public automations::Automation {
 public:
  explicit TestAutomation(std::string id, bool enabled = false) : id_(std::move(id)), enabled_(enabled) {}
  std::string_view name() const override { return id_; }
  std::string_view description() const override { return "A test automation."; }
  bool enabled() const override { return enabled_; }
  void set_enabled(bool enabled) override {
    enabled_ = enabled;
    ++set_enabled_calls;
  }
  std::vector<Json> settings_schema() const override {
    return {Json{{"key", "a"}, {"label", "A"}, {"type", "number"}, {"value", configured.value("a", 0)},
                 {"min", 0}, {"max", 10}, {"step", 1}}};
  }
  void configure(const automations::Settings& settings) override {
    patches.push_back(Json(settings));
    for (const auto& [k, v] : settings) configured[k] = v;
  }
  void on_device_changed() override { ++device_changes; }
  Json get_status() const override { return status; }

  Json configured = Json::object();
  std::vector<Json> patches;
  int set_enabled_calls = 0;
  int device_changes = 0;
  Json status = Json::object();

 private:
  std::string id_;
  bool enabled_;
};

// Sets a variable for the fixture's life (nullopt: unset), restoring it afterwards.
using EnvVar = testing_support::ScopedEnv;

// A tick loop that does nothing until the running flag is cleared.
inline void idle_run(engine::WorkerContext& ctx) {
  while (ctx.running->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine thread checks the connection with the real adb client: only the simulated
    // phone's port may point it anywhere.
    phone = std::make_unique<testing_support::SimPhone>();
    phone->apply_env();
    health::testing::reset();
    auto opened = db::Database::open(dir / "quarnix.db");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = *opened;
    health::testing::bind(db);
  }
  void TearDown() override { health::testing::reset(); }

  // Test automations of these ids, each disabled unless listed in `on`.
  static engine::AutomationList automations(std::vector<std::string> ids, std::vector<std::string> on = {}) {
    engine::AutomationList out;
    for (auto& id : ids) {
      bool enabled = std::find(on.begin(), on.end(), id) != on.end();
      out.push_back(std::make_unique<TestAutomation>(id, enabled));
    }
    return out;
  }
  std::unique_ptr<engine::AutomationEngine> make(engine::AutomationList list, engine::RunFunction run = idle_run) {
    return std::make_unique<engine::AutomationEngine>(app, db, YAML::Node(), std::move(run), clock, std::move(list));
  }
  std::optional<Json> setting(const std::string& key) {
    auto v = db->get_setting(key);
    EXPECT_TRUE(v.has_value());
    return v ? *v : std::nullopt;
  }
  // The payloads of the "engine-event" events emitted so far.
  std::vector<Json> events() const {
    std::vector<Json> out;
    for (auto& [name, payload] : app->events())
      if (name == "engine-event") out.push_back(payload);
    return out;
  }
  std::vector<std::string> names(const std::vector<Json>& infos) const {
    std::vector<std::string> out;
    for (const auto& i : infos) out.push_back(i["name"]);
    return out;
  }
  std::map<std::string, bool> flags(const std::vector<Json>& infos) const {
    std::map<std::string, bool> out;
    for (const auto& i : infos) out[i["name"]] = i["enabled"];
    return out;
  }

  EnvVar socket_{"ADB_SERVER_SOCKET", std::nullopt};
  EnvVar serial_{"ANDROID_SERIAL", std::nullopt};
  EnvVar device_{"ADB_DEVICE", std::nullopt};
  EnvVar adb_{"QUARNIX_ADB", std::nullopt};
  std::unique_ptr<testing_support::SimPhone> phone;
  testing_support::TempDir dir;
  std::shared_ptr<db::Database> db;
  std::shared_ptr<testing_support::FakeAppHandle> app = std::make_shared<testing_support::FakeAppHandle>();
  std::shared_ptr<automations::ManualClock> clock = std::make_shared<automations::ManualClock>();
};

}  // namespace engine_tests
