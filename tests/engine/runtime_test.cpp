// The tick loop's rules (freshness, compatibility, the submission throttle, the settings it
// reads) and the hook dispatch on hand-built loop states, with a real database, the real
// screen-input coordinator and the simulated phone behind the real adb client.
#include <gtest/gtest.h>

#include "adb.hpp"
#include "recording.hpp"

namespace engine_tests {
namespace {

using namespace std::chrono_literals;
using engine::runtime::current;
using engine::runtime::Key;
using engine::runtime::LoopState;
using game_state::AppVisibility;
using game_state::Scene;

// The key that frames here carry unless a test alters a copy. SetUp copies its parts into the loop
// state, so a default frame fits the loop.
const Key KEY{"SIM0001", "com.TechTreeGames.TheTower", 1, 1};

// A capture is usable if key and epoch match and its age lies between zero and two seconds, both
// ends included. The end differs from that of a store-page reading, which is already out at
// exactly two seconds. A capture later than now is refused and not taken as new.
TEST(Current, TableOfAgesEpochsAndKeys) {
  const auto at = automations::Instant(std::chrono::hours(2000));
  auto capture = make_capture(KEY, 7, at);
  struct Case {
    const char* what;
    Key key;
    std::uint64_t epoch;
    automations::Instant now;
    bool expected;
  };
  // The altered keys differ from KEY in one field each, so a refusal can only come from that
  // field.
  Key other_config = KEY;
  other_config.config_generation = 2;
  Key other_device = KEY;
  other_device.device = "SIM0002";
  const Case cases[] = {
      {"at capture time", KEY, 7, at, true},
      {"exactly 2.000 s old", KEY, 7, at + 2s, true},
      {"2 s and 1 ns old", KEY, 7, at + 2s + 1ns, false},
      {"captured after now", KEY, 7, at - 1ns, false},
      {"another epoch", KEY, 8, at + 1s, false},
      {"another configuration", other_config, 7, at + 1s, false},
      {"another device", other_device, 7, at + 1s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(current(*capture, c.key, c.epoch, c.now), c.expected) << c.what;
  // The epoch a held gesture answers matches no frame, even one that carries it.
  auto held = make_capture(KEY, adb::NO_EPOCH, at);
  // Key, time and epoch all agree here, so only a rule of its own for NO_EPOCH can refuse the
  // capture.
  EXPECT_FALSE(current(*held, KEY, adb::NO_EPOCH, at)) << "NO_EPOCH";
}

TEST(Compatible, SizeVisibilitySceneMenuAndResults) {
  const auto at = automations::Instant(std::chrono::hours(2000));
  auto a = make_frame(make_capture(KEY, 1, at));
  // Half a second apart and still compatible: the capture times play no part in this comparison.
  auto b = make_frame(make_capture(KEY, 1, at + 500ms));
  EXPECT_TRUE(engine::runtime::compatible(a, b));
  // Twice the default 108 by 240 in both directions, so equal proportions are not enough.
  auto bigger = make_frame(make_capture(KEY, 1, at, {216, 480}));
  EXPECT_FALSE(engine::runtime::compatible(a, bigger)) << "size";
  EXPECT_FALSE(engine::runtime::compatible(a, make_frame(make_capture(KEY, 1, at), Scene::home))) << "scene";
  EXPECT_FALSE(engine::runtime::compatible(
      a, make_frame(make_capture(KEY, 1, at), Scene::battle, AppVisibility::unknown)))
      << "visibility";
  // The run menu must be in the same state on both sides. A side that says nothing about it does
  // not match an open one, and neither does a closed one.
  auto menu = b;
  menu.snapshot.panels[game_state::Panel::run_menu] = {true, "run_menu_controls", std::nullopt};
  EXPECT_FALSE(engine::runtime::compatible(a, menu)) << "menu on one side only";
  auto closed = a;
  closed.snapshot.panels[game_state::Panel::run_menu] = {false, "run_menu_controls", std::nullopt};
  EXPECT_FALSE(engine::runtime::compatible(closed, menu)) << "menu open on one, closed on the other";
  // Open on both sides is fine, which shows that the refusals above came from the difference and
  // not from the menu.
  EXPECT_TRUE(engine::runtime::compatible(menu, menu));
  auto results = make_frame(make_capture(KEY, 1, at), Scene::results);
  // Compared with itself, so nothing differs and the scene alone is the reason for the refusal.
  EXPECT_FALSE(engine::runtime::compatible(results, results)) << "a results screen never carries over";
}

// A yes is also noted as the last submission of its kind, so the order of the calls matters.
// Spacing is measured between capture times, as no clock is passed in: after the yes at 0 ms, a
// capture at 999 ms is refused and one at 1000 ms accepted, and that one becomes the new mark.
TEST(SubmitAllowed, OncePerCaptureSpacedByIntervalForgottenWithTheConfiguration) {
  const auto at = automations::Instant(std::chrono::hours(2000));
  LoopState s = LoopState::starting(at);
  s.config_generation = 1;
  // Replaces only the held frame; what the state remembers about earlier submissions stays.
  auto hold = [&](automations::Instant c) { s.scene_frame = make_frame(make_capture(KEY, 1, c)); };
  hold(at);
  EXPECT_TRUE(submit_allowed(s, "static", 1s)) << "first of its kind";
  EXPECT_FALSE(submit_allowed(s, "static", 0s)) << "the same capture again, even at interval zero";
  EXPECT_TRUE(submit_allowed(s, "moving", 1s)) << "kinds are apart";
  hold(at + 999ms);
  EXPECT_FALSE(submit_allowed(s, "static", 1s)) << "a newer capture inside the interval";
  hold(at + 1s);
  EXPECT_TRUE(submit_allowed(s, "static", 1s)) << "exactly the interval later";
  hold(at + 1100ms);
  EXPECT_TRUE(submit_allowed(s, "static", 0s)) << "interval zero: every newer capture";
  hold(at);
  EXPECT_FALSE(submit_allowed(s, "static", 0s)) << "an older capture";
  // The held capture is still the older one just refused, and the interval is 30 s, so a yes here
  // can only mean that the entry is gone.
  s.config_generation = 2;
  EXPECT_TRUE(submit_allowed(s, "static", 30s)) << "a configuration change forgets the entry";
}

class Settings : public EngineTest {};

// A number is held between 0.1 and 30 seconds: 0.05 and -3 give 0.1, 45 gives 30. Anything that is
// not a number gives the default of 1.0, so the text "2" is not read as two.
TEST_F(Settings, PollIntervalAndBackendTable) {
  struct Case {
    Json poll;  // null: no row
    double expected;
  };
  for (const auto& c : {Case{0.05, 0.1}, Case{45, 30.0}, Case{"2", 1.0}, Case{nullptr, 1.0}, Case{2.5, 2.5},
                        Case{-3, 0.1}}) {
    if (c.poll.is_null()) (void)db->set_settings({{"poll_interval", Json(nullptr)}});
    else ASSERT_TRUE(db->set_setting("poll_interval", c.poll));
    EXPECT_DOUBLE_EQ(engine::runtime::read_settings(*db).poll_interval, c.expected) << c.poll.dump();
  }
  // Only the exact text "legacy" selects the legacy backend. Another case, a trailing space or
  // another type all count as not legacy.
  for (const auto& [backend, legacy] : std::vector<std::pair<Json, bool>>{
           {"legacy", true}, {"Legacy", false}, {"legacy ", false}, {"model", false}, {true, false}}) {
    ASSERT_TRUE(db->set_setting("detector_backend", backend));
    EXPECT_EQ(engine::runtime::read_settings(*db).legacy, legacy) << backend.dump();
  }
  // Absent keys and other types give the defaults.
  ASSERT_TRUE(db->set_setting("adb_device", 5));
  ASSERT_TRUE(db->set_setting("dry_run", "yes"));
  auto s = engine::runtime::read_settings(*db);
  EXPECT_EQ(s.device, "");
  EXPECT_EQ(s.package, "com.TechTreeGames.TheTower");
  EXPECT_FALSE(s.dry_run);
}

// ---- dispatch -------------------------------------------------------------------------------

class Dispatch : public EngineTest {
 protected:
  // Sets up a state in which nothing holds a frame back, so that a test alters only the part it is
  // about: the key matches KEY and the last fresh capture is now.
  void SetUp() override {
    EngineTest::SetUp();
    // Comes first, because the times below are reckoned from this clock.
    clock->set(automations::Instant(std::chrono::steady_clock::now()));
    epoch = adb::screen_epoch();
    state = LoopState::starting(clock->now() - 5s);
    state.device = KEY.device;
    state.package = KEY.package;
    state.device_generation = KEY.device_generation;
    state.config_generation = KEY.config_generation;
    state.last_fresh_capture = clock->now();
    // Ten seconds on the same screen is well past the 2.5 s for which a new battle screen is kept
    // for the gems.
    state.screen_since = clock->now() - 10s;
  }
  // The order of these calls is the order of the list. The returned reference stays good as more
  // are added, because the list holds pointers and the recorder itself does not move.
  Recorder& add(const std::string& id, bool enabled = true) {
    auto r = std::make_unique<Recorder>(id, journal, enabled);
    Recorder& out = *r;
    list.lock()->push_back(std::move(r));
    return out;
  }
  // The frame is 100 ms old and carries the epoch read in SetUp, so it is current until a test
  // moves the clock or taps.
  void hold(Scene scene = Scene::battle, AppVisibility visibility = AppVisibility::foreground) {
    state.scene_frame = make_frame(make_capture(KEY, epoch, clock->now() - 100ms), scene, visibility);
  }
  // One dispatch pass. The state lives on between passes, delivered frames and used results
  // included, so a test that wants a fresh start has to clear those fields itself.
  void run() {
    engine::runtime::DispatchContext ctx{list, machine, *db, app.get(), running, *clock, KEY, "SIM0001", true};
    engine::runtime::dispatch(state, ctx);
  }
  // Pairs a reading with the request it answers, so that the dispatch can set it against what the
  // automation asks for now. The frame has the normal key and epoch; the caller picks only its
  // age.
  engine::runtime::GemResult gem_result(automations::GemRequest request, automations::Instant at) {
    return {make_frame(make_capture(KEY, epoch, at)), automations::GemReading{std::nullopt, std::nullopt, std::nullopt,
                                                                               "observed"},
            request};
  }

  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  util::Poisonable<engine::AutomationList> list;
  util::Poisonable<game_state::GameStateMachine> machine;
  std::atomic<bool> running{true};
  LoopState state;
  std::uint64_t epoch = 0;
};

// The owner stands second in the list and the watchdog before it is still not called, so the
// dispatch must look for an owner before it calls anybody.
TEST_F(Dispatch, ExternalNavigationOwnerRunsAlone) {
  hold();
  add("app_watchdog");
  add("claim_weekly_gems").owner = true;
  add("restart_run");
  run();
  // Not due for a claim page: its no-observation pass, and nobody else is called.
  EXPECT_EQ(journal->lines(), (std::vector<std::string>{"claim_weekly_gems:pending"}));
}

// The second claim is due as well and gets nothing, not even a no-observation pass, as long as the
// first one is busy. The watchdog goes on seeing the frame.
TEST_F(Dispatch, ABusyClaimLeavesOnlyItselfAndTheWatchdog) {
  hold();
  add("app_watchdog");
  auto& daily = add("claim_daily_gems");
  daily.claim_due = true;
  daily.busy = true;
  add("claim_daily_missions").claim_due = true;
  add("restart_run");
  run();
  // The busy claim is due but has no claim-page result yet: its no-observation pass.
  EXPECT_EQ(journal->lines(), (std::vector<std::string>{"app_watchdog:observed", "claim_daily_gems:pending"}));
}

// The held frame stays current throughout, so the rejections come from the gem result alone. Each
// unusable case breaks one condition: the request, the age (2.3 s is past the two seconds) or the
// epoch.
TEST_F(Dispatch, GemResultsThatNoLongerFitAreRejectedWithTheirReason) {
  const automations::GemRequest moving{automations::GemKind::Moving, 0.6, 0.12, 2};
  hold();
  struct Case {
    const char* what;
    std::optional<automations::GemRequest> now_requested;
    automations::Instant at;
    std::uint64_t epoch_shift;
    std::string expected;
  };
  const Case cases[] = {
      {"request withdrawn", std::nullopt, clock->now() - 200ms, 0, "moving_gem:rejected:scene_changed"},
      {"2.3 s old", moving, clock->now() - 2300ms, 0, "moving_gem:rejected:capture_expired"},
      {"epoch moved", moving, clock->now() - 200ms, 1, "moving_gem:rejected:screen_changed"},
      {"usable", moving, clock->now() - 200ms, 0, "moving_gem:reading"},
  };
  auto& gem = add("moving_gem");
  for (const auto& c : cases) {
    journal->clear();
    // Forgets that the held frame has been delivered, so each case begins like the first.
    state.delivered.clear();
    gem.request = c.now_requested;
    auto r = gem_result(moving, c.at);
    if (c.epoch_shift) {
      // A capture is const and shared, so a changed epoch needs a new one; it uses the same
      // pictures again.
      auto shifted = std::make_shared<const engine::runtime::Capture>(
          std::nullopt, KEY, automations::Frame{r.frame.capture->frame.image, r.frame.capture->frame.grey,
                                                epoch + c.epoch_shift, c.at},
          nullptr);
      r.frame.capture = shifted;
    }
    state.moving_gem_result = r;
    const auto discarded = state.discarded_results;
    run();
    ASSERT_FALSE(journal->lines().empty()) << c.what;
    // Only the first line is compared, as further hooks may follow in the same pass; the answer to
    // the result must come before them.
    EXPECT_EQ(journal->lines().front(), c.expected) << c.what;
    EXPECT_FALSE(state.moving_gem_result) << c.what << ": each result is offered once";
    // The counter goes up by one for a rejected result and stays for a used one.
    EXPECT_EQ(state.discarded_results - discarded, c.expected.ends_with("reading") ? 0u : 1u) << c.what;
  }
  // A result of another configuration is dropped without a word.
  journal->clear();
  Key old = KEY;
  old.config_generation = 0;
  auto foreign = gem_result(moving, clock->now() - 100ms);
  // The request from the last case still stands and the age and epoch are good, so only the key of
  // generation 0 is out of place.
  foreign.frame.capture = make_capture(old, epoch, clock->now() - 100ms);
  state.moving_gem_result = foreign;
  state.delivered.clear();
  run();
  EXPECT_EQ(journal->count("moving_gem:rejected:scene_changed"), 0u);
}

// After a tap the screen may look different from the frame, so demon_mode, next in the list, must
// not be shown it any more.
TEST_F(Dispatch, AHookThatTapsEndsTheTickAndEmptiesThePicture) {
  hold();
  // The machine is given the frame's snapshot first, so that its emptying shows: the reason goes
  // from "observed" to "screen_input_after_capture".
  machine.lock()->snapshot_ = state.scene_frame->snapshot;
  add("app_watchdog");
  add("restart_run");
  // The tap names the epoch of the frame it was decided on and passes through the real client to
  // the simulated phone, whose log is checked at the end.
  add("nuke_fleet").on_observed = [](const automations::Frame& f, std::string_view serial) {
    auto sent = adb::frame_input(serial, f.screen_epoch, adb::Tap{540, 1200}, false);
    ASSERT_EQ(sent["ok"], true) << sent.dump();
  };
  add("demon_mode");
  run();
  EXPECT_EQ(journal->lines(),
            (std::vector<std::string>{"app_watchdog:observed", "restart_run:observed", "nuke_fleet:observed"}));
  EXPECT_EQ(machine.lock()->snapshot_.reason, "screen_input_after_capture");
  EXPECT_EQ(phone->input_log().size(), 1u);
}

// In the three passes the frame is 200, 300 and 400 ms old and so still current. The silence
// therefore comes from the record of deliveries, and it includes the no-observation hooks.
TEST_F(Dispatch, AHeldFrameIsDeliveredOnceAndFollowedBySilence) {
  hold();
  add("restart_run");
  for (int tick = 0; tick < 3; ++tick) {
    clock->advance(100ms);
    run();
  }
  EXPECT_EQ(journal->lines(), (std::vector<std::string>{"restart_run:observed"}));
}

// No frame is held here. The age of the last fresh capture picks the hook: at 2.5 s it is the one
// for a missing frame, at exactly 2 s still the pending one. A gap of exactly one second is enough
// for the next pass.
TEST_F(Dispatch, NoObservationHooksAtMostOnceASecond) {
  add("restart_run");
  state.last_pending_pass = clock->now() - 1s;
  state.last_fresh_capture = clock->now() - 2500ms;
  run();
  EXPECT_EQ(journal->lines(), (std::vector<std::string>{"restart_run:no_frame"}));
  state.last_pending_pass = clock->now();
  run();
  EXPECT_EQ(journal->lines().size(), 1u) << "the second tick of the same second calls nothing";
  state.last_pending_pass = clock->now() - 1s;
  state.last_fresh_capture = clock->now() - 2s;
  run();
  EXPECT_EQ(journal->lines().back(), "restart_run:pending") << "a capture accepted 2.000 s ago";
}

TEST_F(Dispatch, GemsGetTheFirstLookAtANewBattleScreen) {
  hold();
  // Inside the 2.5 s kept for the gems, unlike the ten seconds from SetUp.
  state.screen_since = clock->now() - 1s;
  auto& statics = add("static_gem");
  statics.request = automations::GemRequest{};
  auto& moving = add("moving_gem");
  moving.request = automations::GemRequest{automations::GemKind::Moving, 0.6, 0.12, 2};
  add("app_watchdog");
  add("restart_run");
  run();
  // No reading yet: the moving gem waits for the static one, the watchdog still runs,
  // restart_run waits.
  EXPECT_EQ(journal->lines(), (std::vector<std::string>{"static_gem:pending", "app_watchdog:observed"}));
  journal->clear();
  // Both readings arrive together and are still handed out in order, static before moving. Only
  // then does restart_run get the frame; the watchdog had it in the first pass and is not called
  // again.
  state.static_gem_result = gem_result(*statics.request, clock->now() - 50ms);
  state.moving_gem_result = gem_result(*moving.request, clock->now() - 50ms);
  run();
  EXPECT_EQ(journal->lines(), (std::vector<std::string>{"static_gem:reading", "static_gem:observed",
                                                        "moving_gem:reading", "moving_gem:observed",
                                                        "restart_run:observed"}));
  // Without readings the hold lasts 2.5 s at most.
  journal->clear();
  // Forgets that the gems have had their look. Otherwise restart_run could be let through for that
  // reason and not because the time is up.
  state.gems_served.clear();
  state.delivered.clear();
  // Exactly the limit, which already ends the wait.
  state.screen_since = clock->now() - 2500ms;
  state.last_pending_pass = clock->now();
  run();
  EXPECT_EQ(journal->count("restart_run:observed"), 1u);
}

// On the results screen no reading is awaited: static_gem has a request but no result and is given
// the frame as it is. Of the claims only the due one gets it; the others get the no-observation
// pass.
TEST_F(Dispatch, ResultsScreenGivesStaticGemAndDueClaimsThePlainFrame) {
  hold(Scene::results);
  add("static_gem").request = automations::GemRequest{};
  add("moving_gem");
  add("claim_daily_gems").claim_due = true;
  add("claim_event_medals");
  // Makes a no-observation pass due, without which the two pending lines would be missing.
  state.last_pending_pass = clock->now() - 1s;
  run();
  EXPECT_EQ(journal->lines(), (std::vector<std::string>{"static_gem:observed", "moving_gem:pending",
                                                        "claim_daily_gems:observed", "claim_event_medals:pending"}));
}

TEST_F(Dispatch, WorkshopResultOfAForgottenGenerationHandsTheInitializingPicture) {
  hold();
  {
    // The block gives the lock back before run(), since the dispatch works on the same machine.
    auto m = machine.lock();
    m->snapshot_ = state.scene_frame->snapshot;
    m->workshop_generation = 3;  // rows forgotten since the frame was read
  }
  workshop::Observation seen;
  seen.upgrades.push_back(workshop::Upgrade{"Damage", "x1.5", 120.0, "$120", false, true, {}});
  state.workshop_result = engine::runtime::DetailResult{
      *state.scene_frame, engine::runtime::WorkshopReading{seen, nullptr, {}}};
  // Reading and held frame are both fresh; the generation alone, 0 against 3, keeps the rows from
  // being merged or remembered.
  auto& shop = add("workshop_upgrades");
  run();
  ASSERT_TRUE(shop.last_snapshot);
  EXPECT_EQ(shop.last_snapshot->reason, "initializing");
  EXPECT_FALSE(shop.last_snapshot->workshop);
  EXPECT_TRUE(machine.lock()->remembered_rows.empty());
  // The same generation merges the reading and remembers its rows.
  journal->clear();
  state.delivered.clear();
  // Back to the generation of the reading, so the same rows are now accepted and one upgrade gives
  // one remembered row.
  machine.lock()->workshop_generation = 0;
  state.workshop_result = engine::runtime::DetailResult{
      *state.scene_frame, engine::runtime::WorkshopReading{seen, nullptr, {}}};
  run();
  ASSERT_TRUE(shop.last_snapshot->workshop);
  EXPECT_EQ(shop.last_snapshot->panels.at(game_state::Panel::upgrades).source, "workshop_layout_ocr");
  EXPECT_EQ(machine.lock()->remembered_rows.size(), 1u);
}

// Two failures that are treated differently: the text about unavailable OCR is passed on word for
// word, while "no panel" is reported as no error.
TEST_F(Dispatch, WorkshopOcrOutageReachesTheAutomation) {
  hold();
  state.workshop_result = engine::runtime::DetailResult{
      *state.scene_frame,
      engine::runtime::WorkshopReading{std::unexpected(std::string("Workshop OCR unavailable: no tesseract")), nullptr, {}}};
  add("workshop_upgrades");
  run();
  EXPECT_EQ(journal->lines().front(), "workshop_upgrades:error:Workshop OCR unavailable: no tesseract");
  state.workshop_result = engine::runtime::DetailResult{
      *state.scene_frame, engine::runtime::WorkshopReading{std::unexpected(std::string("no panel")), nullptr, {}}};
  run();
  EXPECT_EQ(journal->count("workshop_upgrades:error:none"), 1u);
}

// The flag falls inside the first hook and nuke_fleet is then left out, so it has to be read
// between automations and not only at the start of the pass.
TEST_F(Dispatch, AClearedRunningFlagEndsTheDispatch) {
  hold();
  add("restart_run").on_observed = [this](const automations::Frame&, std::string_view) { running.store(false); };
  add("nuke_fleet");
  run();
  EXPECT_EQ(journal->lines(), (std::vector<std::string>{"restart_run:observed"}));
}

}  // namespace
}  // namespace engine_tests
