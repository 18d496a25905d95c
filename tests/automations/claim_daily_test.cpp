#include <gtest/gtest.h>

#include <random>

#include "automations/claim_daily_gems.hpp"
#include "claim_support.hpp"

namespace {

using namespace claim_tests;
using automations::claim_daily_gems::ClaimDailyGems;
using automations::claim_daily_gems::Phase;

const auto CART = control(900, 100);
const auto OFFER = control(300, 1000);
const auto POPUP_CLAIM = control(400, 1500);
const std::string KEY = "automation.claim_daily_gems.progress.SIM0001";
const Screen NOTHING{Scene::unknown};

Screen game(bool badge = true) {
  daily_gems::Observation o;
  o.cart = CART;
  o.notification = badge;
  return Screen{Scene::home, o};
}
Screen store(bool offer, std::uint64_t layout = 1, bool unavailable = false, std::optional<std::uint64_t> countdown = std::nullopt,
             std::optional<std::int64_t> amount = 20) {
  daily_gems::Observation o;
  o.in_store = true;
  if (offer) o.free_offer = OFFER;
  o.return_to_game = BACK;
  o.unavailable = unavailable;
  o.gem_amount = amount;
  o.available_in_secs = countdown;
  o.store_layout = layout;
  return Screen{Scene::store, o};
}
Screen popup(std::optional<std::int64_t> amount = 20) {
  daily_gems::Observation o;
  o.reward_claim = POPUP_CLAIM;
  o.gem_amount = amount;
  return Screen{Scene::store, o};
}

struct DailyTest : ::testing::Test {
  Bed bed;
  std::shared_ptr<db::Database> db = bed.open();
  ClaimDailyGems daily{db, bed.clock};
  void SetUp() override { daily.set_enabled(true); }
};

TEST_F(DailyTest, ClaimsTheFreeOfferAndWaitsForItsCountdown) {
  bed.before_send = [&](const adb::FrameInput& input) {
    const std::string text = adb::to_string(input);
    if (text == "Tap(350, 1030)") {
      EXPECT_EQ(*bed.stored(KEY), (Json{{"checkpoint", "free_tapped"}, {"gem_amount", 20}, {"intent_at", bed.utc_now()},
                                       {"next_available_at", nullptr}}));
    }
    if (text == "Tap(450, 1530)") {
      EXPECT_EQ((*bed.stored(KEY))["checkpoint"], "reward_tapped");
    }
  };

  const std::vector<Step> steps{
      {"badge", 0ms, game(), "", "", "confirming_notification"},
      {"store button tapped", 0ms, game(), "daily_gems_action", "Tap(950, 130)", ""},
      {"no offer: toward the top", 2s, store(false, 1), "daily_gems_action", "Swipe(540, 1065, 540, 1335, 500)", "seeking_store_top"},
      {"list did not move", 2s, store(false, 1), "", "", ""},
      {"top reached: toward the offer", 2s, store(false, 1), "daily_gems_action", "Swipe(540, 1335, 540, 1065, 500)",
       "seeking_free_offer"},
      {"offer seen", 2s, store(true, 2), "", "", "checking_free_offer"},
      {"offer tapped after its checkpoint", 0ms, store(true, 2), "daily_gems_action", "Tap(350, 1030)", ""},
      {"popup seen", 2s, popup(), "", "", "awaiting_daily_reward"},
      {"popup claim tapped after its checkpoint", 0ms, popup(), "daily_gems_action", "Tap(450, 1530)", ""},
      {"offer consumed: receipt seen", 2s, store(false, 2, true, 36'000), "", "", "verifying_daily_reward"},
      {"claim", 0ms, store(false, 2, true, 36'000), "claim", "", ""},
      {"back in the game", 2s, game(false), "", "", "cooldown"},
  };
  run_steps(bed, daily, steps, [&](const Step& s, const std::optional<Json>& e) {
    if (s.event == "claim") {
      EXPECT_EQ(*e, (Json{{"automation", "claim_daily_gems"}, {"dry_run", false}, {"event", "claim"}, {"gem_amount", 20},
                          {"gem_type", "daily_gems"}, {"template", "daily_free_offer.png"}}));
    }
  });
  const std::int64_t claimed_at = bed.utc_now() - 2;
  EXPECT_EQ(*bed.stored(KEY), (Json{{"checkpoint", "consumed"}, {"gem_amount", 20}, {"intent_at", claimed_at - 2},
                                   {"next_available_at", claimed_at + 36'000}}));
  EXPECT_EQ(daily.get_status()["claims"], 1);
  bed.clock->advance(36'000s - 3s);
  EXPECT_FALSE(daily.claim_observation_due()) << "the next check waits for the countdown, not the cooldown";
  bed.clock->advance(1s);
  EXPECT_TRUE(daily.claim_observation_due());
}

TEST_F(DailyTest, CountdownCappedAtTwoDays) {
  (void)bed.step(daily, store(false, 1, true, 5 * 86'400));
  (void)bed.after(2s, daily, store(false, 1, true, 5 * 86'400));
  EXPECT_EQ((*bed.stored(KEY))["next_available_at"], bed.utc_now() + 172'800);
  ASSERT_TRUE(daily.next_check());
  EXPECT_EQ(*daily.next_check() - bed.clock->now(), 172'800s);
}

TEST(DailyResume, IntentYoungerThan91Seconds) {
  for (const int age : {90, 91}) {
    SCOPED_TRACE(age);
    Bed b;
    b.store(KEY, Json{{"checkpoint", "free_tapped"}, {"gem_amount", 20}, {"intent_at", b.utc_now() - age}});
    ClaimDailyGems d(b.open(), b.clock);
    d.set_enabled(true);
    (void)b.step(d, popup());
    if (age == 90) {
      EXPECT_EQ(d.phase(), Phase::AwaitingReward);
      EXPECT_EQ(action_of(b.step(d, popup())), "Tap(450, 1530)");
    } else {
      EXPECT_EQ(d.note(), "Previous daily attempt is too old to act on a reward popup");
      for (int i = 0; i < 4; ++i) (void)b.after(1s, d, popup());
      EXPECT_TRUE(b.inputs.empty()) << "the old reward popup is left alone";
    }
  }
}

// A claim tap whose popup never closed may still have landed: the popup is left for the player,
// in the visit that tapped it and in a later one that resumes it.
TEST(DailyResume, APopupThatStaysOpenIsNeverTappedAgain) {
  for (const bool resumed : {false, true}) {
    SCOPED_TRACE(resumed);
    Bed b;
    std::shared_ptr<db::Database> db = b.open();
    ClaimDailyGems d(db, b.clock);
    d.set_enabled(true);
    if (resumed) {
      b.store(KEY, Json{{"checkpoint", "reward_tapped"}, {"gem_amount", 20}, {"intent_at", b.utc_now()}});
    } else {
      b.store(KEY, Json{{"checkpoint", "free_tapped"}, {"gem_amount", 20}, {"intent_at", b.utc_now()}});
      (void)b.step(d, popup());
      ASSERT_EQ(action_of(b.after(1s, d, popup())), "Tap(450, 1530)");
    }
    const std::size_t sent = b.inputs.size();
    for (int i = 0; i < 80; ++i) (void)b.after(2s, d, popup());
    EXPECT_EQ(b.inputs.size(), sent) << b.inputs.back();
    EXPECT_EQ(d.note(), "Store popup did not clear; releasing navigation");
  }
}

TEST(DailyResume, UnconfirmedOfferLeftForADay) {
  for (const int hours : {23, 24}) {
    SCOPED_TRACE(hours);
    Bed b;
    b.store(KEY, Json{{"checkpoint", "reward_tapped"}, {"gem_amount", 20}, {"intent_at", b.utc_now() - hours * 3600}});
    ClaimDailyGems d(b.open(), b.clock);
    d.set_enabled(true);
    (void)b.step(d, game(false));  // too old for the popup: back to the game
    b.clock->advance(301s);
    (void)b.after(1s, d, store(true));
    (void)b.after(1s, d, store(true));
    auto e = b.after(1s, d, store(true));
    if (hours == 23) {
      EXPECT_TRUE(b.inputs.empty());
      EXPECT_EQ(d.note(), "Previous daily input is unconfirmed; leaving its free offer untouched");
    } else {
      EXPECT_EQ(action_of(e), "Tap(350, 1030)");
    }
  }
}

TEST_F(DailyTest, AmountMismatchIsNotTappedAndExpires) {
  (void)bed.step(daily, store(true));
  (void)bed.step(daily, store(true));
  ASSERT_EQ(action_of(bed.step(daily, store(true))), "Tap(350, 1030)");
  for (int i = 0; i < 40; ++i) (void)bed.after(2s, daily, popup(25));
  EXPECT_EQ(bed.inputs.size(), 1u);
  EXPECT_EQ(daily.note(), "Reward amount does not match the daily offer");
  EXPECT_EQ(daily.phase(), Phase::AwaitingReward);
  for (int i = 0; i < 10; ++i) (void)bed.after(2s, daily, popup(25));
  EXPECT_EQ(daily.phase(), Phase::Returning) << "the attempt runs out";
  EXPECT_EQ(bed.inputs.size(), 1u) << "the mismatched popup is never claimed";
}

TEST_F(DailyTest, DryRunRepeatsTheFirstDecision) {
  int actions = 0;
  for (int i = 0; i < 4; ++i) {
    auto e = bed.after(2s, daily, game(), {.dry_run = true});
    if (event_of(e) == "daily_gems_action") {
      ++actions;
      EXPECT_EQ(*e, (Json{{"action", "Tap(950, 130)"}, {"automation", "claim_daily_gems"}, {"dry_run", true},
                          {"event", "daily_gems_action"}, {"ok", true}}));
    }
  }
  EXPECT_EQ(actions, 3);
  EXPECT_TRUE(bed.inputs.empty());
  EXPECT_FALSE(bed.stored(KEY));
}

TEST_F(DailyTest, StoreNotOpenedByTheFlowIsNotLeftBlindly) {
  (void)bed.step(daily, store(false, 1, true));  // a store open at a due check
  (void)bed.step(daily, store(false, 1, true));  // consumed: return
  ASSERT_EQ(daily.phase(), Phase::Returning);
  (void)bed.after(1s, daily, NOTHING);
  (void)bed.after(5s, daily, NOTHING);
  EXPECT_EQ(daily.phase(), Phase::Returning);
  (void)bed.after(1s, daily, NOTHING);
  EXPECT_EQ(daily.phase(), Phase::Idle);
  EXPECT_EQ(daily.note(), "Store controls were not recognized on a screen this flow did not open; releasing navigation");
  EXPECT_TRUE(bed.inputs.empty());
}

TEST_F(DailyTest, FailuresOfTheRecord) {
  bed.store(KEY, Json{{"checkpoint", "owned"}});
  auto e = bed.step(daily, game());
  ASSERT_EQ(event_of(e), "daily_gems_recovery");
  EXPECT_EQ((*e)["reason"], "Invalid daily checkpoint: unknown variant `owned` for `checkpoint`");
  EXPECT_FALSE(bed.after(1s, daily, game())) << "reported once per text";
  EXPECT_EQ(daily.state(), "waiting_for_review");
  EXPECT_TRUE(bed.inputs.empty());
  EXPECT_EQ(*bed.stored(KEY), (Json{{"checkpoint", "owned"}})) << "never overwritten";

  Bed b;
  ClaimDailyGems d(b.open(), b.clock);
  d.set_enabled(true);
  (void)b.step(d, store(true));
  (void)b.step(d, store(true));
  std::optional<Json> failed;
  {
    WriteLock lock(b.file);
    failed = b.step(d, store(true));
  }
  EXPECT_EQ(event_of(failed), "daily_gems_recovery");
  EXPECT_TRUE(b.inputs.empty()) << "no offer tap without its checkpoint";
  EXPECT_EQ(d.state(), "waiting_for_review");
}

// Through the real device link to the simulated phone.
TEST(DailyEndToEnd, TapsReachThePhoneAndOtherInputEndsTheVisit) {
  Phone phone;
  Bed bed;
  ClaimDailyGems daily(bed.open(), bed.clock);
  daily.set_enabled(true);
  const std::vector<std::pair<std::chrono::milliseconds, Screen>> frames{
      {0ms, game()}, {0ms, game()}, {2s, store(true)}, {0ms, store(true)},
  };
  for (const auto& [dt, screen] : frames) (void)observe(bed, daily, dt, screen);
  EXPECT_EQ(phone.inputs(), (std::vector<std::string>{"Tap(950, 130)", "Tap(350, 1030)"}));
  ASSERT_EQ(daily.phase(), Phase::AwaitingReward);
  phone.other_input();
  for (int i = 0; i < 4; ++i) (void)observe(bed, daily, 2s, popup());
  EXPECT_EQ(daily.note(), "Other input interrupted the daily flow; reward taps will not be replayed");
  EXPECT_EQ(daily.phase(), Phase::Returning);
  const auto sent = phone.inputs();
  EXPECT_EQ(sent.size(), 3u) << "no reward tap after another input";
}

TEST(DailyProperty, RewardTapsFollowTheirRecordAndAreNeverRepeated) {
  for (unsigned seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    Bed b;
    Disturbed<ClaimDailyGems> run(b, seed);
    auto& rng = run.rng;
    const std::string& serial = run.serial;
    std::set<std::string> tapped;
    b.before_send = [&](const adb::FrameInput& input) {
      const std::string text = adb::to_string(input);
      if (text != "Tap(350, 1030)" && text != "Tap(450, 1530)") return;
      const Json r = run.record("automation.claim_daily_gems.progress.");
      ASSERT_TRUE(r.is_object()) << "reward tap without its checkpoint";
      if (text == "Tap(450, 1530)" && run.member->phase() == Phase::Returning) {
        EXPECT_EQ(r["checkpoint"], "reward_tapped") << "a lingering popup is dismissed only after its reward tap";
        EXPECT_TRUE(tapped.insert(serial + "dismiss" + r.dump()).second) << "one dismissal per checkpoint";
        return;
      }
      EXPECT_EQ(r["checkpoint"], text == "Tap(350, 1030)" ? "free_tapped" : "reward_tapped");
      EXPECT_EQ(r["intent_at"], b.utc_now()) << "the checkpoint is written just before its tap";
      EXPECT_TRUE(tapped.insert(serial + r.dump()).second) << "a recorded checkpoint tapped twice";
    };
    for (int i = 0; i < 300; ++i) {
      Screen s;
      switch (rng() % 7) {
        case 0: s = game(rng() % 2); break;
        case 1:
        case 2: s = store(rng() % 2, rng() % 3, rng() % 3 == 0, rng() % 2 ? std::optional<std::uint64_t>(rng() % 200'000) : std::nullopt,
                          rng() % 3 ? std::optional<std::int64_t>(20) : std::nullopt);
          break;
        case 3: s = popup(rng() % 4 ? 20 : 25); break;
        case 4: s = Screen{Scene::battle}; break;
        default: s = NOTHING; break;
      }
      if (rng() % 20 == 0) b.clock->advance(std::chrono::hours(rng() % 30));
      run.step(s, 500, 4000);
    }
  }
}

}  // namespace
