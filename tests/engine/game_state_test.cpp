// The game-state model: expiry on exact instants, invalidation and adoption with their
// counters, the remembered workshop rows, and the status object.
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "adb.hpp"
#include "game_state.hpp"

namespace {

using namespace std::chrono_literals;
using game_state::GameStateMachine;
using game_state::Json;
using game_state::Snapshot;
using workshop::Category;

const game_state::Instant T0 = game_state::Instant(1000h);
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

// A machine holding one adopted battle frame captured at T0, with a wave read at T0,
// a current store-page reading and one remembered row.
GameStateMachine battle_machine(std::uint64_t browser_epoch = adb::screen_epoch()) {
  GameStateMachine m;
  Snapshot s = Snapshot::empty("observed");
  s.frame = game_state::FrameIdentity{3, 9, 1080, 2400};
  s.captured_at = T0;
  s.visibility = game_state::AppVisibility::foreground;
  s.observed_scene = s.scene = game_state::Scene::battle;
  s.scene_evidence = game_state::Evidence<game_state::Scene>{game_state::Scene::battle, "battle_hud", 0.91};
  s.panels[game_state::Panel::upgrades] = {true, "workshop_tabs", std::nullopt};
  s.wave = game_state::TimedReading{"wave_ocr", 120, T0};
  s.tier = game_state::TimedReading{"tier_ocr", 7, T0 - 1s};
  auto page = std::make_shared<browser::Observation>();
  page->input_epoch = browser_epoch;
  page->captured_at = T0 + 1s;
  s.browser = page;
  s.upgrade_tabs = {{Category::Attack, {100, 1500}}};
  s.workshop_generation = 4;
  m.workshop_generation = 4;
  m.accept_runtime_snapshot(s);
  workshop::Observation o;
  o.category = Category::Attack;
  o.upgrades = {{.name = "Attack Speed", .value = "1.20", .price = 300.0}};
  m.remember_workshop_rows(o, T0);
  return m;
}

TEST(GameState, ExpiryOnExactInstants) {
  struct Case {
    std::chrono::nanoseconds after;
    bool whole;
    bool wave;
    bool tier;
    bool browser;
  } cases[] = {
      {0ns, true, true, true, true},
      {2s, true, true, true, true},         // exactly 2 s still counts
      {2s + 1ns, false, false, false, true}, // expired; the store page is 1 s old
      {3s, false, false, false, false},     // the store page is 2 s old
      {-1ns, false, false, false, true},    // a capture later than now is not fresh
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    auto m = battle_machine();
    auto s = m.snapshot(T0 + c.after);
    EXPECT_EQ(s.frame.has_value(), c.whole);
    EXPECT_EQ(s.reason, c.whole ? "observed" : "capture_expired");
    EXPECT_EQ(s.scene, c.whole ? game_state::Scene::battle : game_state::Scene::unknown);
    EXPECT_EQ(s.wave.has_value(), c.wave);
    EXPECT_EQ(s.tier.has_value(), c.tier);
    EXPECT_EQ(s.browser != nullptr, c.browser);
    EXPECT_EQ(s.workshop_generation, 4u);
    ASSERT_EQ(s.workshop_rows.size(), 1u);
    EXPECT_TRUE(s.workshop_rows.at(Category::Attack).contains("attackspeed"));
  }
}

TEST(GameState, ReadingAgesOnExactInstants) {
  struct Case {
    std::chrono::nanoseconds wave_age;
    bool reported;
  } cases[] = {{6s, true}, {6s + 1ns, false}, {0ns, true}, {-1ns, false}};
  for (const auto& c : cases) {
    auto m = battle_machine();
    auto s0 = m.snapshot(T0);
    s0.wave->at = T0 + 1s - c.wave_age;
    s0.captured_at = T0 + 1s;
    m.accept_runtime_snapshot(s0);
    EXPECT_EQ(m.snapshot(T0 + 1s).wave.has_value(), c.reported) << c.wave_age.count();
  }
}

TEST(GameState, StoreReadingMatchingNoFrameIsNeverCurrent) {
  auto m = battle_machine(adb::NO_EPOCH);
  EXPECT_EQ(m.snapshot(T0).browser, nullptr);
  EXPECT_TRUE(m.status(T0)["browser"].is_null());
  auto moved = battle_machine(adb::screen_epoch() + 1);
  EXPECT_EQ(moved.snapshot(T0).browser, nullptr);
  EXPECT_TRUE(battle_machine().status(T0)["browser"].is_object());
}

TEST(GameState, Invalidation) {
  struct Case {
    const char* reason;
    bool rows_kept;
    std::uint64_t workshop_generation;
  } cases[] = {
      {"engine_stopped", true, 4}, {"engine_started", false, 5}, {"device_changed", false, 5},
      {"geometry_changed", false, 5}, {"capture_missing", true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto m = battle_machine();
    m.last_wave = 120;
    m.pending_scene = game_state::Scene::home;
    m.pending_count = 1;
    m.invalidate(c.reason);
    EXPECT_EQ(m.generation, 4u);
    EXPECT_EQ(m.workshop_generation, c.workshop_generation);
    EXPECT_EQ(m.remembered_rows.empty(), !c.rows_kept);
    EXPECT_EQ(m.last_wave.has_value(), c.rows_kept);
    EXPECT_FALSE(m.geometry);
    EXPECT_FALSE(m.pending_scene);
    EXPECT_EQ(m.pending_count, 0u);
    EXPECT_EQ(m.last_capture_at, T0);  // survives
    auto s = m.snapshot(T0);
    EXPECT_EQ(s.reason, c.reason);  // until a frame arrives
    EXPECT_FALSE(s.frame);
  }
  // The picture alone, after an input moved the screen under it.
  auto m = battle_machine();
  m.reset_picture("screen_input_after_capture");
  EXPECT_EQ(m.generation, 4u);
  EXPECT_EQ(m.snapshot(T0).reason, "screen_input_after_capture");
  EXPECT_EQ(m.geometry, std::make_pair(1080u, 2400u));
  EXPECT_FALSE(m.remembered_rows.empty());
}

TEST(GameState, CountersStayAtTheirMaximum) {
  auto m = battle_machine();
  m.generation = MAX;
  m.workshop_generation = MAX;
  m.invalidate("engine_started");
  EXPECT_EQ(m.generation, MAX);
  EXPECT_EQ(m.workshop_generation, MAX);
  m.reset_picture("screen_input_after_capture");
  EXPECT_EQ(m.generation, MAX);
}

TEST(GameState, Adoption) {
  // A snapshot without a frame leaves everything as it was.
  auto m = battle_machine();
  auto before = m.status(T0);
  Snapshot none = Snapshot::empty("scene_unknown");
  none.workshop_generation = 99;
  m.accept_runtime_snapshot(none);
  EXPECT_EQ(m.status(T0), before);
  EXPECT_EQ(m.generation, 3u);

  struct Case {
    game_state::FrameIdentity frame;
    std::uint64_t workshop_generation;
    bool rows_kept;
  } cases[] = {
      {{3, 10, 1080, 2400}, 4, true},
      {{3, 10, 720, 1600}, 4, false},   // another frame size
      {{4, 10, 1080, 2400}, 4, false},  // another generation
      {{3, 10, 1080, 2400}, 5, false},  // the worker forgot its rows
  };
  for (const auto& c : cases) {
    auto m = battle_machine();
    Snapshot s = Snapshot::empty("observed");
    s.frame = c.frame;
    s.captured_at = T0 + 1s;
    s.workshop_generation = c.workshop_generation;
    m.accept_runtime_snapshot(s);
    EXPECT_EQ(m.remembered_rows.empty(), !c.rows_kept) << c.frame.width << " " << c.frame.generation;
    EXPECT_EQ(m.workshop_generation, c.workshop_generation);
    EXPECT_EQ(m.generation, c.frame.generation);
    EXPECT_EQ(m.geometry, std::make_pair(c.frame.width, c.frame.height));
    EXPECT_EQ(m.last_capture_at, T0 + 1s);
  }
}

TEST(GameState, RememberedRows) {
  auto m = battle_machine();
  auto row = [&](const char* key) { return m.remembered_rows.at(Category::Attack).at(key); };
  workshop::Observation o;
  o.category = Category::Attack;
  // Read again without a value or a price: both kept, with the price's age.
  o.upgrades = {{.name = "Attack  Speed!"}, {.name = "Damage", .value = "5", .maxed = true}};
  m.remember_workshop_rows(o, T0 + 3s);
  EXPECT_EQ(row("attackspeed").value, "1.20");
  EXPECT_EQ(row("attackspeed").price, 300.0);
  EXPECT_EQ(row("attackspeed").price_at, T0);
  EXPECT_EQ(row("attackspeed").seen_at, T0 + 3s);
  EXPECT_EQ(row("attackspeed").name, "Attack  Speed!");
  EXPECT_TRUE(row("damage").maxed);
  EXPECT_FALSE(row("damage").price);
  EXPECT_EQ(row("damage").price_at, T0 + 3s);
  // Maxed stays on; a new price replaces the old one.
  o.upgrades = {{.name = "Damage", .value = "", .price = 10.0}, {.name = "Attack Speed", .value = "1.30", .price = 450.0}};
  m.remember_workshop_rows(o, T0 + 4s);
  EXPECT_TRUE(row("damage").maxed);
  EXPECT_FALSE(row("damage").price);
  EXPECT_EQ(row("damage").value, "5");
  EXPECT_EQ(row("attackspeed").price, 450.0);
  EXPECT_EQ(row("attackspeed").price_at, T0 + 4s);
  // Another category leaves these alone.
  o.category = Category::Utility;
  o.upgrades = {{.name = "Cash Bonus"}};
  m.remember_workshop_rows(o, T0 + 4s);
  EXPECT_EQ(m.remembered_rows.at(Category::Attack).size(), 2u);

  auto catalog = m.status(T0 + 5s)["workshop_catalog"];
  EXPECT_EQ(util::json::dump(catalog),
            R"({"attack":[{"actionable":false,"age_ms":1000,"maxed":false,"name":"Attack Speed","price":450.0,)"
            R"("price_age_ms":1000,"value":"1.30"},{"actionable":false,"age_ms":1000,"maxed":true,"name":"Damage",)"
            R"("price":null,"price_age_ms":1000,"value":"5"}],"utility":[{"actionable":false,"age_ms":1000,)"
            R"("maxed":false,"name":"Cash Bonus","price":null,"price_age_ms":null,"value":""}]})");
}

TEST(GameState, StatusObject) {
  auto m = battle_machine();
  auto live = m.status(T0 + 500ms);
  EXPECT_EQ(util::json::dump(live["frame"]), R"({"generation":3,"height":2400,"sequence":9,"width":1080})");
  EXPECT_EQ(live["frame_current"], true);
  EXPECT_EQ(live["capture_age_ms"], 500);
  EXPECT_EQ(live["mode"], "observation_only");
  EXPECT_EQ(live["scene"], "battle");
  EXPECT_EQ(live["visibility"], "foreground");
  EXPECT_EQ(util::json::dump(live["scene_evidence"]), R"({"score":0.91,"source":"battle_hud","value":"battle"})");
  EXPECT_EQ(util::json::dump(live["panels"]), R"({"upgrades":{"score":null,"source":"workshop_tabs","value":true}})");
  EXPECT_EQ(util::json::dump(live["run"]),
            R"({"tier":{"age_ms":1500,"source":"tier_ocr","value":7},"wave":{"age_ms":500,"source":"wave_ocr","value":120}})");
  EXPECT_EQ(util::json::dump(live["upgrade_tabs"]), R"({"attack":[100,1500]})");
  EXPECT_EQ(live["workshop_generation"], 4);
  // Reader observations are written with their keys sorted, like everything else.
  auto page = live["browser"];
  ASSERT_TRUE(page.is_object());
  EXPECT_EQ(page.begin().key(), "claim");
  for (auto key : {"workshop", "daily_gems", "missions", "event_rewards", "guild_rewards", "run_controls"})
    EXPECT_TRUE(live[key].is_null()) << key;

  auto expired = m.status(T0 + 5s);
  EXPECT_EQ(expired["frame"], nullptr);
  EXPECT_EQ(expired["frame_current"], false);
  EXPECT_EQ(expired["capture_age_ms"], 5000);
  EXPECT_EQ(expired["reason"], "capture_expired");
  EXPECT_EQ(util::json::dump(expired["run"]), R"({"tier":null,"wave":null})");

  GameStateMachine fresh;
  auto initial = fresh.status(T0);
  EXPECT_EQ(initial["capture_age_ms"], nullptr);
  EXPECT_EQ(initial["reason"], "initializing");
  EXPECT_EQ(util::json::dump(initial["workshop_catalog"]), "{}");
}

TEST(GameState, UsableEvidence) {
  struct Case {
    const char* source;
    std::optional<double> score;
    bool usable;
  } cases[] = {
      {"hud", std::nullopt, true}, {"hud", 0.8, true},  {"hud", 1.0, true},
      {"hud", 0.7999, false},      {"hud", 1.0001, false}, {"hud", std::nan(""), false},
      {"", std::nullopt, false},   {"hud", std::numeric_limits<double>::infinity(), false},
  };
  for (const auto& c : cases) {
    game_state::Evidence<bool> e{true, c.source, c.score};
    EXPECT_EQ(e.usable(GameStateMachine{}.min_evidence_score), c.usable) << c.source << " " << c.score.value_or(-1);
  }
}

}  // namespace
