// The workshop purchase flow step by step on hand-built readings and snapshots, with a manual
// clock; every input goes through the real device link and adb client to the simulated phone,
// so refusals (a held gesture) are the link's own.
#include <gtest/gtest.h>

#include <memory>

#include "adb.hpp"
#include "scoped_env.hpp"
#include "simphone.hpp"
#include "workshop_support.hpp"

namespace {

using namespace workshop_tests;
using Json = util::json::Json;
using game_state::Scene;
using testing_support::SimPhone;

// The simulated phone and its environment are static and last for the whole suite, while the
// clock, the workshop object and the snapshot ingredients are members that gtest builds anew for
// every test. Tests steer later snapshots by changing rows, generation and panel_evidence between
// steps.
class WorkshopFlow : public ::testing::Test {
 protected:
  // Order matters: the variables the phone names are cleared before it is built, and its own
  // values are set afterwards, so an inherited setting cannot leak in where the phone supplies
  // none.
  static void SetUpTestSuite() {
    env_ = new testing_support::Environment();
    for (const auto& name : SimPhone::cleared_env()) env_->clear(name.c_str());
    phone_ = new SimPhone();
    for (const auto& [k, v] : phone_->env()) env_->set(k.c_str(), v);
  }
  // Reverse of the creation order, so the phone is destroyed while the environment set up for it
  // still stands.
  static void TearDownTestSuite() {
    delete phone_;
    delete env_;
  }
  // The phone and the adb client state outlive a test, so remembered device features, a held
  // gesture and logged inputs are all dropped here before the first step.
  void SetUp() override {
    adb::testing::forget_device_features();
    adb::release_native_touch();
    phone_->input_log("", true);
    w.set_enabled(true);
    // Later configure calls in the tests name just the keys they change and rely on the others
    // keeping these values. The half-second interval is why later(), with its default of one
    // second, clears the pacing.
    w.configure({{"attack_enabled", true}, {"attack_upgrades", "Damage, Attack Speed"}, {"action_interval_secs", 0.5}});
  }
  // Releases the gesture even when a failed ASSERT left the test early; otherwise the next test's
  // taps could be refused.
  void TearDown() override { adb::release_native_touch(); }

  // The inputs the phone received since the last look.
  Json sent() { return phone_->input_log("", true); }

  // Age moves the capture time back on the manual clock while the screen epoch stays current, so a
  // frame can be stale by time alone.
  Frame frame(Duration age = Duration::zero()) {
    Frame f;
    f.screen_epoch = adb::screen_epoch();
    f.captured_at = clock->now() - age;
    return f;
  }
  game_state::Snapshot snapshot(const Frame& f, const std::optional<Observation>& o) {
    game_state::Snapshot s = game_state::Snapshot::empty("test");
    // The sequence number rises with every snapshot, which makes each call a new frame. A test
    // that wants the same frame twice must keep the snapshot and pass it again.
    s.frame = game_state::FrameIdentity{1, ++sequence, 1080, 2400};
    s.captured_at = f.captured_at;
    s.visibility = game_state::AppVisibility::foreground;
    s.observed_scene = s.scene = Scene::battle;
    if (o) s.workshop = std::make_shared<const Observation>(*o);
    // Gives three situations: an observation means the panel is open, no observation means there
    // is evidence that it is closed, and with panel_evidence off there is no entry, so nothing is
    // known either way.
    if (panel_evidence) s.panels[game_state::Panel::upgrades] = {o.has_value(), "workshop_tabs", std::nullopt};
    // All three tabs share y 2232, while the Damage button is at y 1440, so tests search the
    // logged inputs for 2232 to tell a tab tap from a purchase.
    s.upgrade_tabs = {{Category::Attack, {216, 2232}}, {Category::Defense, {540, 2232}}, {Category::Utility, {864, 2232}}};
    s.workshop_rows = rows;
    s.workshop_generation = generation;
    return s;
  }
  // No sender: the guarded frame input to the simulated phone.
  std::optional<Json> step(const std::optional<Observation>& o, bool dry_run = false,
                           const automations::InputSender& send = {}) {
    // One frame feeds both the snapshot and the default sender, so the input is guarded by the
    // epoch of the very frame the decision was made on. A sender passed in replaces that guard
    // entirely.
    const Frame f = frame();
    return w.advance(f, snapshot(f, o), SERIAL, dry_run, send ? send : automations::frame_sender(SERIAL, f.screen_epoch, dry_run));
  }
  // Moves the clock past the pacing of the last input.
  void later(Duration d = 1s) { clock->advance(d); }

  static constexpr const char* SERIAL = "SIM0001";
  static inline testing_support::Environment* env_ = nullptr;
  static inline SimPhone* phone_ = nullptr;
  // Must stay declared before w: members are initialised in declaration order, and w takes this
  // pointer in its initialiser.
  std::shared_ptr<automations::ManualClock> clock = std::make_shared<automations::ManualClock>(T0);
  wu::WorkshopUpgrades w{clock};
  std::uint64_t sequence = 0;
  wu::Rows rows;
  std::uint64_t generation = 0;
  bool panel_evidence = true;
};

// Maxed overrides the price: damage("125.4", 0, true) yields a row with no price that is not
// buyable. In the other cases the row is marked buyable, even when the price is nullopt.
Observation damage(std::string value = "125.4", std::optional<double> price = 1500.0, bool maxed = false) {
  return reading(Category::Attack, {row("Damage", maxed ? std::nullopt : price, maxed ? std::optional(false) : std::optional(true), value, maxed)});
}

// Lets a test compare the event name without first checking that the step returned an event.
std::string event_name(const std::optional<Json>& e) { return e ? e->value("event", "") : ""; }

TEST_F(WorkshopFlow, BuysTheVisibleCandidateThroughTheDeviceLink) {
  auto e = step(damage());
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["event"], "workshop_action");
  EXPECT_EQ((*e)["action"], "Tap(750, 1440)");
  EXPECT_EQ((*e)["upgrade"], "Damage");
  EXPECT_EQ((*e)["category"], "attack");
  EXPECT_EQ((*e)["price"], 1500.0);
  EXPECT_EQ((*e)["ok"], true);
  EXPECT_EQ((*e)["dry_run"], false);
  EXPECT_EQ(w.state(), "buying_visible_upgrades");
  ASSERT_TRUE(w.pending());
  // The event says what the flow decided; the phone's log shows that exactly one input really
  // arrived, at the same x.
  const Json inputs = sent();
  ASSERT_EQ(inputs.size(), 1u) << inputs.dump();
  EXPECT_NE(inputs[0].dump().find("750"), std::string::npos) << inputs.dump();
  EXPECT_TRUE(w.needs_input_confirmation());
}

TEST_F(WorkshopFlow, FramesAreFreshForTwoSeconds) {
  struct Case {
    Duration age;
    // The limit is inclusive: a frame exactly 2 s old still leads to a purchase, and one
    // nanosecond more is refused.
    std::string state;
  } cases[] = {{2s, "buying_visible_upgrades"}, {2s + 1ns, "waiting_for_fresh_screen"}};
  for (const auto& c : cases) {
    // A new object per case, so the purchase left pending by the first case cannot influence the
    // second.
    wu::WorkshopUpgrades fresh{clock};
    fresh.set_enabled(true);
    fresh.configure({{"attack_enabled", true}, {"attack_upgrades", "Damage"}});
    const Frame f = frame(c.age);
    (void)fresh.advance(f, snapshot(f, damage()), SERIAL, false, automations::frame_sender(SERIAL, f.screen_epoch, false));
    EXPECT_EQ(fresh.state(), c.state) << c.age.count();
  }
  sent();
}

TEST_F(WorkshopFlow, PendingPurchaseVerifiedForEightSeconds) {
  w.configure({{"attack_upgrades", "Damage"}});
  ASSERT_TRUE(step(damage()));
  // The same reading is no proof of a purchase, so at 7.9 s the flow is still verifying and sends
  // nothing. The next 100 ms bring it to exactly 8 s, which already counts as expired.
  clock->advance(7900ms);
  EXPECT_FALSE(step(damage()));
  EXPECT_EQ(w.state(), "verifying_purchase");
  EXPECT_FALSE(w.on_observation_pending());
  clock->advance(100ms);
  // This answer turns false through the passing of time alone, before on_observation_pending has
  // handled the expiry.
  EXPECT_FALSE(w.needs_input_confirmation());
  auto e = w.on_observation_pending();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["event"], "workshop_recovery");
  EXPECT_EQ((*e)["reason"], "Purchase not confirmed for Damage; continuing and retrying in 30 seconds");
  EXPECT_EQ((*e)["routine"], true);
  EXPECT_EQ((*e)["retry_after_secs"], 30);
  EXPECT_EQ((*e)["upgrade"], "Damage");
  EXPECT_EQ(w.state(), "waiting_for_purchase_retry");
  EXPECT_EQ(w.recoveries(), 0u) << "a given-up purchase is no recovery";
  // The hold is keyed by category and the lower-case row name, and it starts when the expiry is
  // handled, not at the tap.
  EXPECT_EQ(w.retry_after().at({Category::Attack, "damage"}), clock->now() + 30s);

  // Held back while it reads the same; the other selected row is not on screen.
  sent();
  // The clock has not moved since the hold was set, so the row is skipped although it is marked
  // buyable, and the flow reports waiting for cash.
  EXPECT_FALSE(step(damage()));
  EXPECT_EQ(w.state(), "waiting_for_cash");
  EXPECT_EQ(sent().size(), 0u);
}

TEST_F(WorkshopFlow, UnusableFrameStillExpiresAnOldPurchase) {
  ASSERT_TRUE(step(damage()));
  clock->advance(8s);
  const Frame f = frame();
  auto s = snapshot(f, damage());
  // A background app makes the frame useless for acting, yet the 8 s timeout must still run, or a
  // purchase would stay pending for as long as the app is hidden.
  s.visibility = game_state::AppVisibility::background;
  auto e = w.advance(f, s, SERIAL, false, automations::frame_sender(SERIAL, f.screen_epoch, false));
  EXPECT_EQ(event_name(e), "workshop_recovery");
}

TEST_F(WorkshopFlow, ConfirmationRules) {
  struct Case {
    std::string name;
    Observation tapped, now;
    bool confirmed;
  } cases[] = {
      {"value changed, price lower", damage("125.4", 1500), damage("130.2", 900), true},
      {"same value, price higher", damage("125.4", 1500), damage("125.4", 1700), true},
      {"same value, same price", damage("125.4", 1500), damage("125.4", 1500), false},
      {"same value, price lower", damage("125.4", 1500), damage("125.4", 1400), false},
      {"value unread now, price higher", damage("125.4", 1500), damage("", 1700), true},
      {"value unread now, same price", damage("125.4", 1500), damage("", 1500), false},
      {"value unread at the tap, value now", damage("", 1500), damage("130.2", 1500), false},
      {"price unread now, value changed", damage("125.4", 1500), damage("130.2", std::nullopt), true},
      {"price unread now, same value", damage("125.4", 1500), damage("125.4", std::nullopt), false},
      {"now maxed", damage("125.4", 1500), damage("125.4", 0, true), true},
  };
  for (const auto& c : cases) {
    wu::WorkshopUpgrades fresh{clock};
    fresh.set_enabled(true);
    fresh.configure({{"attack_enabled", true}, {"attack_upgrades", "Damage"}});
    const Frame f1 = frame();
    ASSERT_TRUE(fresh.advance(f1, snapshot(f1, c.tapped), SERIAL, false, automations::frame_sender(SERIAL, f1.screen_epoch, false))) << c.name;
    // Keeps the second frame close behind the tap, so a confirmation comes back alone. A further
    // purchase in the same step would wrap both as workshop_events and the name comparison would
    // fail.
    clock->advance(100ms);
    const Frame f2 = frame();
    auto e = fresh.advance(f2, snapshot(f2, c.now), SERIAL, false, automations::frame_sender(SERIAL, f2.screen_epoch, false));
    EXPECT_EQ(event_name(e) == "workshop_purchase_confirmed", c.confirmed) << c.name << ": " << (e ? e->dump() : "none");
    EXPECT_EQ(fresh.get_status()["purchases"], c.confirmed ? 1 : 0) << c.name;
    // A reading without proof is not a failure: the purchase stays pending and can still be
    // confirmed by a later frame.
    if (!c.confirmed) EXPECT_EQ(fresh.state(), "verifying_purchase") << c.name;
  }
  sent();
}

TEST_F(WorkshopFlow, StreakOfFourPausesAndConfirmationWithPurchaseShareOneWrapper) {
  ASSERT_TRUE(step(damage("1")));
  // Value 1 gets the first tap. Values 2, 3 and 4 each confirm the previous tap and trigger the
  // next, so at level 3 two purchases are confirmed and the streak is 3.
  for (int level = 2; level <= 4; ++level) {
    later();
    auto e = step(damage(std::to_string(level)));
    ASSERT_TRUE(e);
    ASSERT_EQ((*e)["event"], "workshop_events") << e->dump();
    ASSERT_EQ((*e)["events"].size(), 2u);
    EXPECT_EQ((*e)["events"][0]["event"], "workshop_purchase_confirmed");
    EXPECT_EQ((*e)["events"][0]["purchases"], level - 1);
    EXPECT_EQ((*e)["events"][1]["event"], "workshop_action");
    EXPECT_EQ(w.purchase_streak(), static_cast<std::uint64_t>(level));
  }
  later();
  // Value 5 confirms the fourth tap, but the streak has reached its limit, so no fifth tap
  // follows. The streak returns to zero and the event arrives unwrapped.
  auto e = step(damage("5"));
  EXPECT_EQ(event_name(e), "workshop_purchase_confirmed");
  EXPECT_EQ(w.state(), "purchase_confirmed");
  EXPECT_EQ(w.purchase_streak(), 0u);
  EXPECT_EQ(w.get_status()["last_purchase"], "Damage");
  EXPECT_EQ(sent().size(), 4u);
}

TEST_F(WorkshopFlow, OpensThePanelOnlyWithEvidenceThatItIsClosed) {
  // With no panel entry in the snapshot a missing observation may just be a failed reading, so the
  // flow waits and does not tap a tab.
  panel_evidence = false;
  EXPECT_FALSE(step(std::nullopt));
  EXPECT_EQ(w.state(), "waiting_for_workshop_panel");
  EXPECT_EQ(sent().size(), 0u);

  panel_evidence = true;
  auto e = step(std::nullopt);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["action"], "open_panel");
  EXPECT_EQ(w.state(), "opening_workshop_panel");
  const Json inputs = sent();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_NE(inputs[0].dump().find("2232"), std::string::npos) << inputs.dump();

  // 100 ms is less than the configured half second, so the still closed panel gets no second tap
  // yet.
  later(100ms);
  EXPECT_FALSE(step(std::nullopt)) << "paced";
  w.configure({{"attack_upgrades", ""}});
  later();
  EXPECT_FALSE(step(std::nullopt));
  EXPECT_EQ(w.state(), "no_upgrades_selected");
}

TEST_F(WorkshopFlow, OneEligibleCategoryNeverSwitches) {
  w.configure({{"switch_interval_secs", 10}, {"defense_upgrades", "Orbs"}});  // defense not enabled
  ASSERT_TRUE(step(damage("1")));
  const Instant since = *w.category_since();
  // 11 s exceeds both the 10 s switch interval and the 8 s verification limit, so both fall due in
  // the same step. With a single eligible category the interval restarts in place.
  clock->advance(11s);
  auto e = step(damage("1"));  // the expiry of the pending purchase, then a new tap on the same tab
  ASSERT_TRUE(e);
  EXPECT_EQ(w.current_category(), 0u);
  EXPECT_EQ(*w.category_since(), since + 11s) << "restarted";
  for (const auto& input : sent()) EXPECT_EQ(input.dump().find("2232"), std::string::npos) << "no tab tap";

  // Two enabled categories: after the interval the defense tab is tapped.
  w.configure({{"defense_enabled", true}});
  later();
  ASSERT_TRUE(step(damage("1")));
  clock->advance(11s);
  auto tab = step(damage("1"));
  ASSERT_TRUE(tab);
  // When another event shares the step, the tab tap is the last one in the wrapper; otherwise the
  // returned event is the tap itself.
  const Json last = tab->contains("events") ? (*tab)["events"].back() : *tab;
  EXPECT_EQ(last["action"], "Tap(540, 2232)");
  EXPECT_EQ(w.state(), "switching_category");
  sent();
}

TEST_F(WorkshopFlow, GenerationChangeDropsTheMemoryWithoutARecovery) {
  w.configure({{"attack_upgrades", "Damage, Rend Armor Mult"}});
  // A cheap remembered row that is not on screen gives the flow a reason to browse, since neither
  // visible row is selected.
  rows = {{Category::Attack, {{"rendarmormult", remembered(10.0, false, clock->now())}}}};
  const Observation screen = reading(Category::Attack, {row("Range", 5), row("Damage / Meter", 5)});
  ASSERT_TRUE(step(screen));  // a swipe toward the remembered row
  ASSERT_TRUE(w.sweep());
  generation = 1;
  later();
  (void)step(screen);
  EXPECT_EQ(w.recoveries(), 0u);
  ASSERT_TRUE(w.sweep());
  // The counter would read 2 had the old sweep survived the new generation.
  EXPECT_EQ(w.sweep()->scrolls, 1u) << "a fresh sweep, one swipe planned since";

  // With a purchase pending it is a recovery.
  later();
  ASSERT_TRUE(step(reading(Category::Attack, {row("Damage", 10)})));
  ASSERT_TRUE(w.pending());
  generation = 2;
  later();
  auto e = step(reading(Category::Attack, {row("Damage", 10)}));
  // Dropping a pending purchase counts as a recovery, whereas dropping a sweep did not. The row
  // reads the same as at the tap and is still bought in this step, so no 30 second hold applies
  // here.
  EXPECT_EQ(w.recoveries(), 1u);
  EXPECT_EQ(event_name(e), "workshop_action") << "bought afresh after the recovery";
  sent();
}

TEST_F(WorkshopFlow, RecoveryNoteStaysUntilAQuietStepWithThePanel) {
  ASSERT_TRUE(step(damage()));
  later();
  (void)step(std::nullopt);  // the panel vanished during verification
  EXPECT_EQ(w.get_status()["note"], "Upgrade panel disappeared during verification; waiting for it to return");
  later();
  (void)step(damage());
  EXPECT_EQ(w.get_status()["note"], "") << "cleared by the first quiet step that sees the panel";

  sent();
  // A separate object, so the dry run starts without the purchase and recovery history of w. The
  // flag goes to both advance and the sender.
  wu::WorkshopUpgrades dry{clock};
  dry.set_enabled(true);
  dry.configure({{"attack_enabled", true}, {"attack_upgrades", "Damage"}});
  const Frame f = frame();
  auto e = dry.advance(f, snapshot(f, damage()), SERIAL, true, automations::frame_sender(SERIAL, f.screen_epoch, true));
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["dry_run"], true);
  EXPECT_EQ(dry.state(), "dry_run");
  EXPECT_EQ(dry.get_status()["note"], "Would buy Damage");
  // Nothing was sent, so there is nothing to verify and the object stays free to announce the same
  // purchase again on the next frame.
  EXPECT_FALSE(dry.pending());
  clock->advance(2s);
  const Frame f2 = frame();
  (void)dry.advance(f2, snapshot(f2, damage()), SERIAL, true, automations::frame_sender(SERIAL, f2.screen_epoch, true));
  EXPECT_EQ(dry.get_status()["note"], "Would buy Damage") << "announced again, not cleared";
  EXPECT_EQ(sent().size(), 0u) << "dry run sends nothing";
}

TEST_F(WorkshopFlow, RefusedInputsRecoverAndAFrameIsActedOnOnce) {
  // A held gesture: the device link refuses the tap.
  ASSERT_TRUE(adb::native_screen_input(true, [] { return std::expected<void, std::string>(); }));
  // Frame and snapshot are kept in variables because step() would build a new sequence number, and
  // this test must offer the identical frame twice.
  const Frame f0 = frame();
  const auto s0 = snapshot(f0, damage());
  auto e = w.advance(f0, s0, SERIAL, false, automations::frame_sender(SERIAL, f0.screen_epoch, false));
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["ok"], false);
  EXPECT_EQ(w.state(), "recovering_screen");
  EXPECT_EQ(w.get_status()["note"], "Screen changed after capture or a manual gesture is active");
  // A refused tap still marks the row unconfirmed and holds it for 30 s, which keeps the flow from
  // repeating the input on every new frame.
  EXPECT_TRUE(w.unconfirmed().contains({Category::Attack, "damage"}));
  EXPECT_EQ(w.retry_after().at({Category::Attack, "damage"}), clock->now() + 30s);
  const Json status = w.get_status();
  EXPECT_FALSE(w.advance(f0, s0, SERIAL, false, automations::frame_sender(SERIAL, f0.screen_epoch, false))) << "the same frame is acted on once";
  // Comparing the whole status shows that the repeated frame changes no state at all, including
  // the recovery count.
  EXPECT_EQ(w.get_status(), status);
  EXPECT_EQ(w.recoveries(), 1u);
  adb::release_native_touch();
  EXPECT_EQ(sent().size(), 0u);

  // An answer the device link never gives: not sent, without an error text.
  wu::WorkshopUpgrades w2{clock};
  w2.set_enabled(true);
  w2.configure({{"attack_enabled", true}, {"attack_upgrades", "Damage"}});
  const Frame f = frame();
  auto silent = [](const adb::FrameInput&) {
    return Json{{"ok", false}, {"error", nullptr}};
  };
  (void)w2.advance(f, snapshot(f, damage()), SERIAL, false, silent);
  // With a null error the flow falls back to its own text; the refusal above showed the text that
  // came with the answer.
  EXPECT_EQ(w2.get_status()["note"], "Purchase input failed");
  EXPECT_EQ(w2.retry_after().at({Category::Attack, "damage"}), clock->now() + 30s);
  EXPECT_EQ(w2.recoveries(), 1u);
}

// ---- buy or browse -----------------------------------------------------------------------

// The attack list with rows Range and Damage / Meter on screen, `shift` moving them so two
// frames never show the same view.
Observation middle(int shift = 0, std::optional<double> cash = 1e9) {
  // No test using this view selects either row, so a step on it can browse or wait but has nothing
  // visible to buy.
  Observation o = reading(Category::Attack, {row("Range", 5), row("Damage / Meter", 5)}, cash);
  for (auto& u : o.upgrades) u.button.y += shift;
  return o;
}

adb::Swipe swipe_in(const std::optional<Json>& e) {
  // EXPECT is needed because gtest's ASSERT macros do not compile in a function that returns a
  // value. A failure therefore continues, and a missing event yields a swipe of zeros.
  EXPECT_TRUE(e && (*e)["action"].get<std::string>().starts_with("Swipe(")) << (e ? e->dump() : "none");
  adb::Swipe s{};
  if (e)
    std::sscanf((*e)["action"].get<std::string>().c_str(), "Swipe(%d, %d, %d, %d, %d)", &s.x1, &s.y1, &s.x2, &s.y2,
                &s.duration_ms);
  return s;
}

TEST_F(WorkshopFlow, FourTapsOnUnchangedRowsThenBrowse) {
  w.configure({{"attack_upgrades", "Damage, Rend Armor Mult"}});
  // The second selected row is off screen and remembered at a price below the default cash of
  // middle(), which gives browsing a target once the purchase streak pauses.
  rows = {{Category::Attack, {{"rendarmormult", remembered(1e6, false, clock->now() - 30s)}}}};
  ASSERT_TRUE(step(damage("1")));
  for (int level = 2; level <= 5; ++level) {
    later();
    ASSERT_TRUE(step(damage(std::to_string(level))));
  }
  EXPECT_EQ(w.state(), "purchase_confirmed");
  later();
  // Damage is still buyable and unchanged at 5, yet after four purchases in a row the flow swipes.
  // Four taps and this swipe make the five logged inputs.
  auto e = step(damage("5"));
  const adb::Swipe s = swipe_in(e);
  EXPECT_GT(s.y1, s.y2) << "toward the later catalogue entry";
  EXPECT_EQ(w.state(), "browsing_upgrades");
  EXPECT_EQ(sent().size(), 5u);
}

TEST_F(WorkshopFlow, TargetGivenUpAfterEightSwipes) {
  w.configure({{"attack_upgrades", "Rend Armor Mult"}});
  rows = {{Category::Attack, {{"rendarmormult", remembered(10.0, false, clock->now())}}}};
  for (int i = 0; i < 8; ++i) {
    // The rows move by 60 each time so that every swipe appears to have an effect; the target is
    // given up for never turning up, not for a stuck list.
    auto e = step(middle(60 * i));
    const adb::Swipe s = swipe_in(e);
    EXPECT_GT(s.y1, s.y2) << i;
    later();
  }
  ASSERT_TRUE(w.sweep());
  EXPECT_EQ(w.sweep()->target_repeats, 8u);
  (void)step(middle(60 * 8));
  // The ninth step blocks the target for 30 s and forgets it as the last target, so the sweep no
  // longer heads for it.
  EXPECT_EQ(w.sweep()->blocked_targets.at("rendarmormult"), clock->now() + 30s);
  EXPECT_FALSE(w.sweep()->last_target);
  sent();
}

TEST_F(WorkshopFlow, WaitingForCash) {
  // Everything selected on screen but not buyable: wait, no swipe.
  auto dear = reading(Category::Attack, {row("Damage", 5000, false), row("Attack Speed", 6000, false)}, 100.0);
  EXPECT_FALSE(step(dear));
  EXPECT_EQ(w.state(), "waiting_for_cash");
  EXPECT_EQ(sent().size(), 0u);

  // Everything remembered dearer than the cash, some off screen: a swipe every 5 s.
  w.configure({{"attack_upgrades", "Damage, Rend Armor Mult"}});
  // Neither price, 5000 or 9000, fits the cash of 100, and neither row is in the view, so browsing
  // serves just to refresh what is remembered.
  rows = {{Category::Attack, {{"damage", remembered(5000.0, false, clock->now())},
                              {"rendarmormult", remembered(9000.0, false, clock->now())}}}};
  later();
  EXPECT_FALSE(step(middle(0, 100.0)));
  EXPECT_EQ(w.state(), "waiting_for_cash");
  // Elapsed time is compared in whole seconds: 4999 ms counts as 4 and still waits, and one more
  // millisecond reaches 5 and allows the swipe.
  clock->advance(4999ms);
  EXPECT_FALSE(step(middle(60, 100.0)));
  EXPECT_EQ(w.state(), "waiting_for_cash") << "4 whole seconds";
  clock->advance(1ms);
  swipe_in(step(middle(120, 100.0)));
  EXPECT_EQ(w.state(), "browsing_upgrades");
  later();
  EXPECT_FALSE(step(middle(180, 100.0)));
  EXPECT_EQ(w.state(), "waiting_for_cash");
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(WorkshopFlow, TurnsBeforeTheSwipeWhenTheTargetsLieBehind) {
  w.configure({{"attack_upgrades", "Critical Chance, Rend Armor Mult"}});
  // Both targets are off screen on opposite sides of the visible rows. Critical Chance is
  // remembered without a price or a time, but is not maxed, so it remains a target.
  rows = {{Category::Attack, {{"rendarmormult", remembered(10.0, false, clock->now())},
                              {"criticalchance", remembered(std::nullopt, false, std::nullopt)}}}};
  const adb::Swipe down = swipe_in(step(middle()));
  EXPECT_GT(down.y1, down.y2) << "toward Rend Armor Mult (rank 16)";
  EXPECT_TRUE(w.sweep()->direction);
  // Rend Armor Mult is maxed now; Critical Chance (rank 2) lies above Range (4): turn first.
  rows[Category::Attack]["rendarmormult"] = remembered(std::nullopt, true);
  later();
  const adb::Swipe up = swipe_in(step(middle(60)));
  EXPECT_LT(up.y1, up.y2);
  EXPECT_FALSE(w.sweep()->direction);
  sent();
}

TEST_F(WorkshopFlow, SixtySwipesThenAPause) {
  w.configure({{"attack_upgrades", "Rend Armor Mult"}, {"action_interval_secs", 0.5}});
  rows = {{Category::Attack, {{"rendarmormult", remembered(1e12, false, clock->now())}}}};
  for (int i = 0; i < 60; ++i) {
    // The shift differs for all 60 frames: i = 19 gives 760, i = 20 gives 1000 and i = 59 gives
    // 2760. The later 5000 is new as well, so no view repeats. Cash is unread throughout.
    swipe_in(step(middle(40 * (i % 20) + 1000 * (i / 20), std::nullopt)));
    // Just above the half-second pacing, so every iteration may swipe.
    clock->advance(600ms);
  }
  EXPECT_EQ(w.sweep()->scrolls, 60u);
  EXPECT_FALSE(step(middle(5000, std::nullopt)));
  EXPECT_EQ(w.state(), "waiting_for_scroll");
  // The count starts over when the pause begins, so another round can follow after the 2 s.
  EXPECT_EQ(w.sweep()->scrolls, 0u);
  EXPECT_EQ(*w.next_action_at(), clock->now() + 2s);
  sent();
}

TEST_F(WorkshopFlow, IncompleteReadingNeverSwipes) {
  w.configure({{"attack_upgrades", "Damage, Rend Armor Mult"}});
  auto partial = middle();
  // On an incomplete reading a selected row may be on screen but unread, so swiping could move
  // past it.
  partial.complete = false;
  EXPECT_FALSE(step(partial));
  EXPECT_EQ(w.state(), "waiting_for_readable_upgrades");
  auto with_candidate = damage();
  with_candidate.complete = false;
  later();
  auto e = step(with_candidate);
  ASSERT_TRUE(e);
  EXPECT_TRUE((*e)["action"].get<std::string>().starts_with("Tap(")) << "a visible candidate is still bought";
  // One input across both steps: the tap. The incomplete view without a candidate sent nothing.
  EXPECT_EQ(sent().size(), 1u);
}

}  // namespace
