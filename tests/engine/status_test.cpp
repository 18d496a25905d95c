// The engine status: every key present, figures to one decimal, poisoned locks turning only
// their own key into 0 or null, and the next fleet wave read from nuke_fleet's status.
#include "fixture.hpp"

namespace {

using engine_tests::EngineTest;
using engine_tests::Json;
using engine_tests::TestAutomation;

const std::vector<std::string> KEYS = {"battle",  "device_problem", "game_state",     "last_error", "last_tick_ms",
                                       "next_nuke_wave", "perception", "running",  "tick_count",
                                       "uptime_seconds", "vision"};

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

class Status : public EngineTest {};

TEST_F(Status, FiguresToOneDecimal) {
  struct Case {
    std::chrono::milliseconds elapsed;
    double reads;
  } cases[] = {{std::chrono::milliseconds(12340), 12.3}, {std::chrono::milliseconds(12360), 12.4},
               {std::chrono::milliseconds(12350), 12.4}, {std::chrono::milliseconds(0), 0.0}};
  for (const auto& c : cases) {
    auto engine = make({});
    engine->start();
    clock->advance(c.elapsed);
    engine->tick_stats()->lock()->last_ms = std::chrono::duration<double, std::milli>(c.elapsed).count();
    auto status = engine->get_engine_status();
    EXPECT_EQ(status["uptime_seconds"], c.reads) << c.elapsed.count();
    EXPECT_EQ(status["last_tick_ms"], std::round(c.elapsed.count() * 10.0) / 10.0);
    engine->stop();
    EXPECT_EQ(engine->get_engine_status()["uptime_seconds"], 0.0);
  }
  auto engine = make({});
  engine->tick_stats()->lock()->last_ms = 12.34;
  EXPECT_EQ(engine->get_engine_status()["last_tick_ms"], 12.3);
  engine->tick_stats()->lock()->last_ms = 12.36;
  EXPECT_EQ(engine->get_engine_status()["last_tick_ms"], 12.4);
}

TEST_F(Status, AStoppedEngineKeepsItsLastCounts) {
  auto engine = make({});
  engine->start();
  engine->tick_stats()->lock()->count = 120;
  *engine->perception()->lock() = Json{{"discarded_results", 2}};
  engine->stop();
  auto status = engine->get_engine_status();
  EXPECT_EQ(keys(status), KEYS);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["uptime_seconds"], 0.0);
  EXPECT_EQ(status["tick_count"], 120);
  EXPECT_EQ(status["perception"], (Json{{"discarded_results", 2}}));
  EXPECT_EQ(status["last_error"], nullptr);
  EXPECT_EQ(status["game_state"]["reason"], "engine_stopped");
  EXPECT_EQ(status["game_state"]["frame"], nullptr);
  EXPECT_TRUE(status["battle"].is_object());
}

TEST_F(Status, PoisonedLocksTurnOnlyTheirKey) {
  struct Case {
    const char* key;
    std::function<void(engine::AutomationEngine&)> poison;
    Json reads;
  } cases[] = {
      {"game_state", [](auto& e) { e.game_state()->lock().poison(); }, nullptr},
      {"battle", [](auto& e) { e.wave_tracker()->lock().poison(); }, nullptr},
      {"perception", [](auto& e) { e.perception()->lock().poison(); }, nullptr},
      {"tick_count", [](auto& e) { e.tick_stats()->lock().poison(); }, 0},
  };
  for (const auto& c : cases) {
    auto engine = make(automations({"nuke_fleet"}));
    *engine->last_error()->lock() = "Recognition worker failed: x";
    engine->tick_stats()->lock()->count = 4;
    c.poison(*engine);
    auto status = engine->get_engine_status();
    EXPECT_EQ(keys(status), KEYS) << c.key;
    EXPECT_EQ(status[c.key], c.reads) << c.key;
    EXPECT_EQ(status["last_error"], "Recognition worker failed: x");
    if (std::string(c.key) != "game_state") {
      EXPECT_TRUE(status["game_state"].is_object()) << c.key;
    }
    if (std::string(c.key) != "tick_count") {
      EXPECT_EQ(status["tick_count"], 4) << c.key;
    } else {
      EXPECT_EQ(status["last_tick_ms"], 0.0);
    }
  }
  // The last error is read through a poisoned lock too.
  auto engine = make({});
  {
    auto g = engine->last_error()->lock();
    *g = "broken";
    g.poison();
  }
  EXPECT_EQ(engine->get_engine_status()["last_error"], "broken");
}

TEST_F(Status, NextNukeWave) {
  struct Case {
    std::vector<std::pair<std::string, Json>> records;  // id, status
    Json reads;
  } cases[] = {
      {{{"nuke_fleet", Json{{"next_wave", 250}}}}, 250},
      {{{"nuke_fleet", Json{{"next_wave", nullptr}}}}, nullptr},
      {{{"nuke_fleet", Json{{"next_wave", 1.5}}}}, nullptr},
      {{{"nuke_fleet", Json{{"next_wave", "250"}}}}, nullptr},
      {{{"nuke_fleet", Json{{"next_wave", std::uint64_t(1) << 63}}}}, nullptr},
      {{{"nuke_fleet", Json{{"next_wave", -3}}}}, -3},
      {{{"nuke_fleet", Json::array()}}, nullptr},
      {{{"static_gem", Json{{"next_wave", 9}}}}, nullptr},
      {{}, nullptr},
      {{{"nuke_fleet", Json{{"next_wave", 1.5}}}, {"nuke_fleet", Json{{"next_wave", 7}}}}, nullptr},
  };
  for (const auto& c : cases) {
    engine::AutomationList list;
    for (const auto& [id, status] : c.records) {
      auto a = std::make_unique<TestAutomation>(id);
      a->status = status;
      list.push_back(std::move(a));
    }
    auto engine = make(std::move(list));
    auto status = engine->get_engine_status();
    ASSERT_TRUE(status.contains("next_nuke_wave"));
    EXPECT_EQ(status["next_nuke_wave"], c.reads) << util::json::dump(Json(c.records.empty() ? Json() : c.records[0].second));
    // While running the published copy answers the same.
    engine->start();
    EXPECT_EQ(engine->get_engine_status()["next_nuke_wave"], c.reads);
    engine->stop();
  }
}

}  // namespace
