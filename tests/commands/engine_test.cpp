// The engine and automation command bodies over a real engine on a real store: start and
// stop with the stored wish, a store that refuses writes, a broken engine mutex, and
// automation changes checked whole before anything is kept. The engine's automations and
// its tick loop are stood in by small test parts until the real ones exist.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <fstream>

#include "commands.hpp"
#include "config.hpp"
#include "engine/engine.hpp"
#include "resources.hpp"
#include "vision.hpp"
#include "fixture.hpp"
#include "health/health.hpp"
#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "simphone.hpp"

namespace {

using commands_test::Json;
using commands_test::Registry;
using testing_support::SimPhone;

// A small automation that keeps its settings as JSON and shows them again in its schema. A patch
// that was applied is therefore visible in the next listing, and the next patch is checked against
// the new values.
class Farm : public automations::Automation {
 public:
  explicit Farm(std::string id) : id_(std::move(id)) {}
  std::string_view name() const override { return id_; }
  std::string_view description() const override { return "Test automation."; }
  bool enabled() const override { return enabled_; }
  void set_enabled(bool enabled) override { enabled_ = enabled; }
  std::vector<Json> settings_schema() const override {
    // The value is what configure last stored, or the fallback. The range of 0 to 60 with an
    // integer step is what makes 2.5 an invalid delay in the tests below.
    auto number = [&](const char* key, int fallback) {
      return Json{{"key", key}, {"label", key}, {"type", "number"}, {"value", values.value(key, Json(fallback))},
                  {"min", 0}, {"max", 60}, {"step", 1}, {"options", nullptr}};
    };
    return {number("claim_delay_min", 1), number("claim_delay_max", 3),
            Json{{"key", "quiet"}, {"label", "Quiet"}, {"type", "bool"}, {"value", values.value("quiet", false)},
                 {"min", nullptr}, {"max", nullptr}, {"step", nullptr}, {"options", nullptr}}};
  }
  void configure(const automations::Settings& settings) override {
    // Merges the given keys into what is there, so a patch of one setting leaves the others as
    // they were.
    for (const auto& [k, v] : settings) values[k] = v;
  }
  void on_device_changed() override {}
  Json get_status() const override { return Json::object(); }

  Json values = Json::object();

 private:
  std::string id_;
  bool enabled_ = false;
};

// A gem automation that has no template: its status waits for one, as the real one's does.
class TemplatelessGem : public Farm {
 public:
  using Farm::Farm;
  Json get_status() const override { return Json{{"state", "waiting_for_gem_template"}, {"note", "No template."}}; }
};

// The worker does nothing but watch the running flag. It has to look at it, or stopping the engine
// could not end the thread, and the short sleep keeps that wait brief.
void idle(engine::WorkerContext& ctx) {
  while (ctx.running->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class EngineCommands : public Registry {
 protected:
  void SetUp() override {
    Registry::SetUp();
    // Cleared before the phone is built, then filled from it, so no adb setting of the machine
    // reaches the engine.
    for (const auto& name : SimPhone::cleared_env()) env_.clear(name.c_str());
    env_.clear("ADB_SERVER_SOCKET");
    phone_ = std::make_unique<SimPhone>();
    for (const auto& [k, v] : phone_->env()) env_.set(k.c_str(), v);
    // The health counters are shared by the whole process. They are emptied before being bound to
    // this test's store, and emptied again in TearDown.
    health::testing::reset();
    health::testing::bind(state_->db);
    engine::AutomationList list;
    list.push_back(std::make_unique<Farm>("claim_gems"));
    list.push_back(std::make_unique<Farm>("daily_gems"));
    // The list is moved in, so the engine owns the automations, and the tests reach them through
    // the commands alone.
    engine_ = std::make_shared<commands::EngineService>(app_, state_->db, YAML::Node(), idle,
                                                        automations::system_clock(), std::move(list));
  }
  void TearDown() override {
    // The engine goes first because it works with the store, the app and the phone. The health
    // counters are reset before the base class tears down, and the phone is the last to go.
    engine_.reset();
    health::testing::reset();
    Registry::TearDown();
    phone_.reset();
  }
  int count(const char* event) {
    int n = 0;
    for (auto& [name, payload] : app_->events())
      if (name == "engine-event" && payload.value("event", "") == event) ++n;
    return n;
  }
  // The outer result is taken as good, so this needs a readable store. The optional inside it
  // tells an absent key from a stored one.
  std::optional<Json> stored(const std::string& key) { return *db().get_setting(key); }
  // Writes of settings whose key matches the LIKE pattern fail inside SQLite.
  void refuse_writes(const char* pattern) {
    // Storing a setting may insert a row or update one, so both are blocked. The running number in
    // the trigger's name lets a test call this more than once.
    for (const char* when : {"INSERT", "UPDATE"})
      raw_->exec(fmt::format("CREATE TRIGGER refuse_{0}_{2} BEFORE {0} ON settings WHEN NEW.key LIKE '{1}' "
                             "BEGIN SELECT RAISE(FAIL, 'disk says no'); END",
                             when, pattern, ++triggers_));
  }
  // A null pointer means that no settings were sent, which differs from the empty object "{}".
  Json patch(const std::string& name, std::optional<bool> enabled, const char* settings) {
    return commands::patch_automation_blocking(*engine_, name, enabled,
                                               settings ? std::optional<Json>(Json::parse(settings)) : std::nullopt);
  }
  Json info(const std::string& name) {
    for (const auto& i : commands::list_automations_blocking(*engine_))
      if (i["name"] == name) return i;
    // An unknown name gives a JSON null.
    return nullptr;
  }

  testing_support::Environment env_;
  std::unique_ptr<SimPhone> phone_;
  std::shared_ptr<commands::EngineService> engine_;
  int triggers_ = 0;
};

TEST_F(EngineCommands, AGemTemplateListedButAbsentIsNamedAsMissing) {
  // config.yaml lists two static gem templates and one moving gem template; only one of the
  // static ones is in the template folder.
  const auto dir = tmp_ / "res";
  std::filesystem::create_directories(dir / "templates");
  std::ofstream(dir / "templates" / "present.png") << "png";
  std::ofstream(dir / "config.yaml") << "static_gem:\n  enabled: true\n  templates:\n"
                                        "    - path: templates/static_gem.png\n    - path: templates/present.png\n"
                                        "moving_gem:\n  enabled: false\n  templates:\n    - path: templates/moving.png\n";
  // The folders must be in the environment before the resources are reset and set up again, since
  // that is when they are looked up.
  env_.set("QUARNIX_CONFIG", (dir / "config.yaml").string());
  env_.set("QUARNIX_TEMPLATE_DIR", (dir / "templates").string());
  resources::testing::reset();
  resources::init(*app_);
  engine::AutomationList list;
  list.push_back(std::make_unique<TemplatelessGem>("static_gem"));
  list.push_back(std::make_unique<TemplatelessGem>("moving_gem"));
  // A separate engine, because the fixture's own has an empty configuration and lists no
  // templates.
  auto engine = std::make_shared<commands::EngineService>(app_, state_->db,
                                                          config::read_config(dir / "config.yaml").document, idle,
                                                          automations::system_clock(), std::move(list));
  vision::publish(vision::legacy_status());
  Json all = commands::list_automations_blocking(*engine);
  ASSERT_EQ(all.size(), 2u);
  // Only the absent file is named, and without its folder. present.png is on disk and so is not
  // mentioned.
  EXPECT_EQ(all[0]["status"]["missing_templates"], Json::array({"static_gem.png"})) << all[0].dump();
  // A section that is not enabled loads nothing whatever it lists: its own note says what to set.
  EXPECT_FALSE(all[1]["status"].contains("missing_templates")) << all[1].dump();
  // The vision status and the resources outlive the test, so both are put back for the tests that
  // follow.
  vision::publish(vision::Status{});
  resources::testing::reset();
}

TEST_F(EngineCommands, StartAndStopKeepTheWishAndEmitOnce) {
  // Asking again for a running engine is answered with ok but causes no second event, and the same
  // holds for stopping below.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(commands::engine_start_blocking(*engine_, db()).dump(), R"({"ok":true})");
  EXPECT_EQ(count("engine_started"), 1);
  EXPECT_EQ(stored("engine.desired_running"), Json(true));
  EXPECT_EQ(commands::get_engine_status_blocking(*engine_)["running"], true);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(commands::engine_stop_blocking(*engine_, db()).dump(), R"({"ok":true})");
  EXPECT_EQ(count("engine_stopped"), 1);
  EXPECT_EQ(stored("engine.desired_running"), Json(false));
  EXPECT_EQ(commands::get_engine_status_blocking(*engine_)["running"], false);
}

// The engine does start and stop although its wish cannot be saved. The answer stays ok and
// carries a warning with the store's own text.
TEST_F(EngineCommands, AWishThatCannotBeStoredIsAWarning) {
  refuse_writes("engine.desired_running");
  struct Case {
    Json (*call)(commands::EngineService&, db::Database&);
    const char* line;
    bool running;
  };
  const Case cases[] = {{commands::engine_start_blocking, "Could not persist the engine running state: ", true},
                        {commands::engine_stop_blocking, "Could not persist the engine stopped state: ", false}};
  for (const auto& c : cases) {
    // A new capture for each case, so a line logged by the start cannot satisfy the check of the
    // stop.
    testing_support::LogCapture logs;
    Json a = c.call(*engine_, db());
    EXPECT_EQ(a["ok"], true);
    EXPECT_EQ(a["warning"]["code"], "engine_state_persist_failed");
    std::string message = a["warning"]["message"];
    EXPECT_NE(message.find("disk says no"), std::string::npos) << message;
    // The log gets the same message as the answer, after the words for start or stop.
    EXPECT_TRUE(logs.contains(c.line + message)) << c.line;
    EXPECT_EQ(commands::get_engine_status_blocking(*engine_)["running"], c.running);
  }
  EXPECT_EQ(stored("engine.desired_running"), std::nullopt);
}

TEST_F(EngineCommands, ABrokenEngineMutexAnswersLockFailedForGood) {
  commands::engine_start_blocking(*engine_, db());
  try {
    // The guard is destroyed while the exception unwinds the stack, and that is what marks the
    // mutex as broken.
    auto guard = engine_->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // The second round shows that the first answer did not repair the mutex. Each command gives its
  // own form of refusal, and for the listing that is an empty array.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(commands::engine_start_blocking(*engine_, db()).dump(), R"({"error":"Engine lock failed","ok":false})");
    EXPECT_EQ(commands::engine_stop_blocking(*engine_, db()).dump(), R"({"error":"Engine lock failed","ok":false})");
    EXPECT_EQ(commands::get_engine_status_blocking(*engine_).dump(), R"({"error":"Engine lock failed","running":false})");
    EXPECT_EQ(commands::list_automations_blocking(*engine_).dump(), "[]");
    EXPECT_EQ(patch("claim_gems", true, nullptr).dump(), R"({"error":"Engine lock failed"})");
  }
  // The stop was never run and the wish stays as the start left it.
  EXPECT_EQ(stored("engine.desired_running"), Json(true));
  EXPECT_EQ(count("engine_stopped"), 0);
  // The stop command refuses, so the worker thread is ended directly through the lock.
  engine_->lock()->stop();
}

TEST_F(EngineCommands, PatchingAnAutomation) {
  // Only the flag: stored and shown.
  Json a = patch("claim_gems", true, nullptr);
  EXPECT_EQ(a["enabled"], true) << a.dump();
  EXPECT_EQ(stored("automation.claim_gems.enabled"), Json(true));
  EXPECT_EQ(count("automation_toggled"), 1);

  // An invalid entry next to the flag changes nothing, the flag included.
  struct Refused {
    const char* settings;
    const char* error;
  };
  // The current delays are 1 and 3, so a minimum of 5 is too high on its own. In the last row one
  // good entry stands next to a bad one and must not be kept either.
  const Refused refused[] = {
      {R"({"quiet":1})", "Invalid value for quiet"},
      {R"({"loud":true})", "Unknown setting: loud"},
      {R"({"claim_delay_min":5})", "Claim Delay Min must not exceed Claim Delay Max"},
      {R"({"quiet":true,"claim_delay_max":2.5})", "Invalid value for claim_delay_max"},
  };
  for (const auto& r : refused) {
    // Each attempt also asks to switch the automation off, so a stored flag that is still true
    // proves that nothing was applied.
    EXPECT_EQ(patch("claim_gems", false, r.settings), Json({{"error", r.error}})) << r.settings;
    EXPECT_EQ(stored("automation.claim_gems.enabled"), Json(true));
    EXPECT_EQ(stored("automation.claim_gems.settings"), std::nullopt);
  }
  EXPECT_EQ(count("automation_settings_updated"), 0);

  // Settings and flag together; the answer is the fresh information.
  a = patch("claim_gems", false, R"({"claim_delay_min":5,"claim_delay_max":8})");
  EXPECT_EQ(a, info("claim_gems"));
  EXPECT_EQ(a["enabled"], false);
  // Only the keys that were sent are stored, without the default of "quiet".
  EXPECT_EQ(stored("automation.claim_gems.settings"), Json::parse(R"({"claim_delay_max":8,"claim_delay_min":5})"));
  // Two keys changed in one patch make one event.
  EXPECT_EQ(count("automation_settings_updated"), 1);

  // Names match byte for byte.
  EXPECT_EQ(patch("Claim_gems", true, nullptr), Json({{"error", "Automation 'Claim_gems' not found"}}));
  EXPECT_EQ(patch("claim_gems ", true, R"({})"), Json({{"error", "Automation 'claim_gems ' not found"}}));
  // Nothing asked: the current information.
  EXPECT_EQ(patch("daily_gems", std::nullopt, nullptr), info("daily_gems"));
}

// Settings are stored before the flag. When the flag then fails, the settings stay saved, and the
// automation keeps its old flag in memory too.
TEST_F(EngineCommands, AFlagThatCannotBeStoredKeepsTheSettings) {
  refuse_writes("%.enabled");
  Json a = patch("daily_gems", true, R"({"quiet":true})");
  EXPECT_EQ(a, Json({{"error", "Could not save automation enabled state"}}));
  EXPECT_EQ(stored("automation.daily_gems.settings"), Json::parse(R"({"quiet":true})"));
  EXPECT_EQ(info("daily_gems")["enabled"], false);
  // A settings store that fails gives the store's text and leaves the flag alone.
  refuse_writes("%.settings");
  a = patch("daily_gems", true, R"({"quiet":false})");
  ASSERT_TRUE(a.contains("error")) << a.dump();
  EXPECT_NE(a["error"].get<std::string>().find("disk says no"), std::string::npos) << a.dump();
  EXPECT_EQ(stored("automation.daily_gems.settings"), Json::parse(R"({"quiet":true})"));
}

// The worker is alive but does not hold the engine's lock while it idles, so a patch goes through
// without stopping the engine.
TEST_F(EngineCommands, PatchingWhileTheEngineRuns) {
  commands::engine_start_blocking(*engine_, db());
  Json a = patch("claim_gems", true, R"({"claim_delay_max":40})");
  EXPECT_EQ(a["enabled"], true) << a.dump();
  EXPECT_EQ(stored("automation.claim_gems.settings"), Json::parse(R"({"claim_delay_max":40})"));
  commands::engine_stop_blocking(*engine_, db());
}

}  // namespace
