// Starting and stopping the engine thread, its fault path, the connection check against the
// simulated phone through the real adb client, and the events the window receives.
#include <algorithm>
#include <future>
#include <mutex>

#include "fixture.hpp"
#include "log_capture.hpp"
#include "simphone.hpp"

namespace {

using engine_tests::EngineTest;
using engine_tests::Json;

class Lifecycle : public EngineTest {};

const std::vector<std::string> IDS = {"static_gem", "moving_gem", "restart_run"};

TEST_F(Lifecycle, StartTwiceStartsOneThread) {
  std::atomic<int> runs{0};
  auto engine = make(automations(IDS), [&](engine::WorkerContext& ctx) {
    ++runs;
    engine_tests::idle_run(ctx);
  });
  engine->start();
  clock->advance(std::chrono::seconds(5));
  engine->start();
  EXPECT_TRUE(engine->running());
  EXPECT_EQ(engine->get_engine_status()["uptime_seconds"], 5.0);  // from the first start
  engine->stop();
  EXPECT_EQ(runs.load(), 1);
  std::vector<std::string> kinds;
  for (auto& e : events()) kinds.push_back(e["event"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"engine_started", "engine_stopped"}));
  EXPECT_EQ(util::json::dump(events().back()), R"({"event":"engine_stopped"})");
  EXPECT_EQ(names(engine->list_automations()), IDS);
  auto day = health::testing::held_day();
  ASSERT_TRUE(day);
  EXPECT_EQ(day->counts.engine_runs, 1u);
  EXPECT_EQ(day->counts.ends.at("user"), 1u);
}

TEST_F(Lifecycle, StopWithoutStartEmitsNothing) {
  auto engine = make(automations(IDS));
  engine->stop();
  engine->stop();
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(engine->running());
}

TEST_F(Lifecycle, AFaultEndsTheRunAndStopTakesTheAutomationsBack) {
  struct Case {
    std::function<void()> fault;
    std::string message;
  } cases[] = {
      {[] { throw 42; }, "unknown panic"},
      {[] { throw std::runtime_error("Recognition worker failed: boom"); }, "Recognition worker failed: boom"},
      {[] { throw "static text"; }, "static text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    app = std::make_shared<testing_support::FakeAppHandle>();
    std::promise<void> ended;
    auto done = ended.get_future();
    std::atomic<bool> signalled{false};
    auto engine = make(automations(IDS), [&](engine::WorkerContext& ctx) {
      // The engine's own references, handed in the context.
      EXPECT_EQ(ctx.automations->lock()->size(), IDS.size());
      if (signalled.load()) return engine_tests::idle_run(ctx);  // the run after the fault
      struct Signal {
        std::promise<void>& p;
        std::atomic<bool>& once;
        ~Signal() {
          if (!once.exchange(true)) p.set_value();
        }
      } signal{ended, signalled};
      c.fault();
    });
    engine->start();
    done.wait();
    // The window learns of the fault from the thread itself, and sees the engine stopped.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (events().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(events().size(), 2u);
    EXPECT_FALSE(engine->running());
    EXPECT_EQ(engine->get_engine_status()["last_error"], c.message);
    engine->stop();
    EXPECT_FALSE(engine->running());
    EXPECT_EQ(*engine->last_error()->lock(), c.message);
    auto e = events();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0], (Json{{"event", "engine_started"}}));
    EXPECT_EQ(e[1], (Json{{"event", "engine_stopped"}, {"error", c.message}}));
    EXPECT_EQ(util::json::dump(e[2]), R"({"event":"engine_stopped"})");
    EXPECT_EQ(names(engine->list_automations()), IDS);
    // A new start clears the error.
    engine->start();
    EXPECT_FALSE(engine->last_error()->lock()->has_value());
    engine->stop();
  }
  auto day = health::testing::held_day();
  ASSERT_TRUE(day);
  EXPECT_EQ(day->counts.panics_caught, 3u);
  EXPECT_EQ(day->counts.ends.at("error"), 3u);
  EXPECT_EQ(day->counts.ends.at("user"), 3u);
}

TEST_F(Lifecycle, ConnectionCheckUsesOnlyATextDevice) {
  struct Case {
    Json stored;
    bool warned;
  } cases[] = {
      {Json(12345), false},         // not a text: the only device is used
      {Json(nullptr), false},
      {Json("SIM0001"), false},
      {Json("NOPE0002"), true},     // a serial the phone does not know
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    ASSERT_TRUE(db->set_setting("adb_device", c.stored));
    testing_support::LogCapture log;
    std::string device = "unset";
    auto engine = make({}, [&](engine::WorkerContext& ctx) { device = ctx.device; });
    engine->start();
    engine->stop();
    EXPECT_EQ(device, c.stored.is_string() ? c.stored.get<std::string>() : "");
    EXPECT_EQ(log.contains("ADB connection check: "), c.warned);
  }
}

TEST_F(Lifecycle, AStartWithoutAUsablePhoneSaysSoUntilTheEngineStops) {
  struct Case {
    const char* what;
    std::function<void(testing_support::SimPhone&)> phone;
    const char* problem;  // a part of the reason, or null for a usable phone
  } cases[] = {
      // One phone, worse at each step.
      {"a ready phone", [](testing_support::SimPhone&) {}, nullptr},
      {"an unauthorized phone", [](testing_support::SimPhone& p) { p.update({{"state", "unauthorized"}}, "SIM0001"); },
       "SIM0001 is unauthorized"},
      {"no phone", [](testing_support::SimPhone& p) { p.remove_device("SIM0001"); }, "No ADB devices found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.phone(*phone);
    const std::size_t before = events().size();
    std::atomic<bool> entered{false};
    auto engine = make({}, [&](engine::WorkerContext& ctx) {
      entered = true;
      engine_tests::idle_run(ctx);
    });
    engine->start();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!entered && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(entered);
    // The check comes before the loop: by now the status and the window know.
    Json problem = engine->get_engine_status()["device_problem"];
    std::vector<Json> told;
    auto all = events();
    for (std::size_t i = before; i < all.size(); ++i)
      if (all[i]["event"] == "device_unavailable") told.push_back(all[i]);
    if (c.problem) {
      ASSERT_TRUE(problem.is_string()) << problem.dump();
      EXPECT_NE(problem.get<std::string>().find(c.problem), std::string::npos) << problem;
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0]["error"], problem);
    } else {
      EXPECT_EQ(problem, nullptr);
      EXPECT_TRUE(told.empty());
    }
    engine->stop();
    EXPECT_EQ(engine->get_engine_status()["device_problem"], nullptr) << "a stopped engine has not looked";
  }
}

// A log that refuses records beginning with one text, as a full disk would refuse a line.
struct RefusingLog : logging::Sink {
  explicit RefusingLog(std::string refused) : refused(std::move(refused)) {}
  void write(const logging::Record& r) override {
    if (r.message.starts_with(refused)) throw std::runtime_error("the log refused it");
    std::lock_guard<std::mutex> l(mutex);
    messages.emplace_back(r.message);
  }
  bool contains(const std::string& text) {
    std::lock_guard<std::mutex> l(mutex);
    return std::ranges::any_of(messages, [&](const std::string& m) { return m.find(text) != std::string::npos; });
  }
  std::string refused;
  std::mutex mutex;
  std::vector<std::string> messages;
};

TEST_F(Lifecycle, AFaultInTheStartUpStepsIsTheRunsFault) {
  // The connection check's warning fails: the engine reads stopped, with the error and the event.
  ASSERT_TRUE(db->set_setting("adb_device", Json("NOPE0002")));
  auto log = std::make_shared<RefusingLog>("ADB connection check: ");
  logging::set_sink(log);
  std::atomic<bool> ran{false};
  auto engine = make(automations(IDS), [&](engine::WorkerContext&) { ran = true; });
  engine->start();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (events().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  logging::set_sink(nullptr);
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[1], (Json{{"event", "engine_stopped"}, {"error", "the log refused it"}}));
  EXPECT_FALSE(engine->running());
  EXPECT_EQ(engine->get_engine_status()["last_error"], "the log refused it");
  EXPECT_FALSE(ran.load());
  engine->stop();
  EXPECT_EQ(names(engine->list_automations()), IDS);
  // The run was never counted as started: no run, no end and no caught panic for it.
  auto day = health::testing::held_day();
  if (day) {
    EXPECT_EQ(day->counts.engine_runs, 0u);
    EXPECT_EQ(day->counts.panics_caught, 0u);
    EXPECT_TRUE(day->counts.ends.empty());
  }
}

TEST_F(Lifecycle, AFaultThatEscapesTheThreadIsLoggedWhenItIsJoined) {
  auto log = std::make_shared<RefusingLog>("Engine thread panicked: ");
  logging::set_sink(log);
  auto engine = make(automations(IDS), [](engine::WorkerContext&) { throw std::runtime_error("boom"); });
  engine->start();
  // The thread has ended: the engine reads stopped before anyone stops it, with the reason.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (engine->running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(engine->running());
  EXPECT_EQ(engine->get_engine_status()["last_error"], "the log refused it");
  engine->stop();
  logging::set_sink(nullptr);
  EXPECT_TRUE(log->contains("Engine thread join failed: the log refused it"));
  EXPECT_FALSE(engine->running());
  EXPECT_EQ(names(engine->list_automations()), IDS);
}

// Imported records reach a stopped engine's automations at once, enabled or not; a running
// engine's reach them through its flag, at its next tick, and a stopped one's again after it.
TEST_F(Lifecycle, AnImportReachesTheAutomationsOfAStoppedEngine) {
  auto list = automations(IDS, {"moving_gem"});
  std::vector<engine_tests::TestAutomation*> held;
  for (auto& a : list) held.push_back(static_cast<engine_tests::TestAutomation*>(a.get()));
  auto engine = make(std::move(list));
  auto device_changes = [&] {
    std::vector<int> out;
    for (auto* a : held) out.push_back(a->device_changes);
    return out;
  };
  engine->records_imported();
  EXPECT_EQ(device_changes(), (std::vector<int>{1, 1, 1}));
  EXPECT_FALSE(engine->running());
  engine->start();
  engine->records_imported();
  EXPECT_EQ(device_changes(), (std::vector<int>{1, 1, 1})) << "the running loop's to do";
  engine->stop();
  engine->records_imported();
  EXPECT_EQ(device_changes(), (std::vector<int>{2, 2, 2}));
}

class Events : public EngineTest {};

TEST_F(Events, ClaimsAreStoredAndForwarded) {
  Json claim = {{"event", "claim"}, {"automation", "static_gem"}, {"ok", true}, {"dry_run", false},
                {"gem_type", "static"}, {"template", "static_gem"}, {"x", 10}, {"y", 20},
                {"confidence", 0.93}, {"gem_amount", 1}};
  engine::handle_automation_event(*db, *app, claim);
  auto stored = db->get_claims(-1, 0);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  auto e = events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["claim_id"], (*stored)[0].id);
  EXPECT_EQ(e[0]["timestamp"], (*stored)[0].timestamp);
  EXPECT_EQ(e[0]["gem_amount"], 6);  // the stored amount, not the event's
  Json rest = e[0];
  for (auto key : {"claim_id", "timestamp", "gem_amount"}) rest.erase(key), claim.erase(key);
  EXPECT_EQ(rest, claim);

  // A claim the database refuses reaches the window unchanged.
  Json refused = {{"event", "claim"}, {"automation", "static_gem"}, {"gem_amount", 1}};
  db->poison();
  testing_support::LogCapture log;
  engine::handle_automation_event(*db, *app, refused);
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[1], refused);
  EXPECT_TRUE(log.contains("Could not record claim: "));
}

TEST_F(Events, WorkshopWrappers) {
  auto element = [](const char* kind, int n) {
    return Json{{"event", kind}, {"automation", "workshop_upgrades"}, {"ok", true}, {"n", n}};
  };
  struct Case {
    std::vector<Json> elements;
    std::vector<int> emitted;
    std::map<std::string, std::uint32_t> counted;
  } cases[] = {
      {{element("workshop_action", 1), element("workshop_action", 2), element("workshop_action", 3)},
       {1, 2},
       {{"workshop_action", 3}}},
      {{element("workshop_sweep", 1), element("workshop_recovery", 2)}, {2}, {{"workshop_sweep", 1}, {"workshop_recovery", 1}}},
      {{element("workshop_purchase_confirmed", 1)}, {1}, {{"workshop_purchase_confirmed", 1}}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    health::testing::reset();
    app = std::make_shared<testing_support::FakeAppHandle>();
    engine::handle_automation_event(*db, *app,
                                    Json{{"event", "workshop_events"}, {"automation", "workshop_upgrades"},
                                         {"events", c.elements}});
    std::vector<int> emitted;
    for (auto& e : events()) emitted.push_back(e["n"]);
    EXPECT_EQ(emitted, c.emitted);
    std::map<std::string, std::uint32_t> counted;
    if (auto day = health::testing::held_day()) {
      auto it = day->counts.automations.find("workshop_upgrades");
      if (it != day->counts.automations.end())
        for (auto& [k, v] : it->second) counted[k] = v;
    }
    EXPECT_EQ(counted, c.counted);
  }
  // A wrapper without a list, and any other event, pass as they are.
  app = std::make_shared<testing_support::FakeAppHandle>();
  engine::handle_automation_event(*db, *app, Json{{"event", "workshop_events"}, {"events", "x"}});
  EXPECT_TRUE(events().empty());
  engine::handle_automation_event(*db, *app, Json{{"event", "moving_gem_action"}, {"automation", "moving_gem"}});
  EXPECT_EQ(events().size(), 1u);
}

}  // namespace
