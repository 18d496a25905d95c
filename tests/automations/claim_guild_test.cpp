#include <gtest/gtest.h>

#include <random>

#include "automations/claim_guild_rewards.hpp"
#include "claim_support.hpp"
#include "guild_pages.hpp"

namespace {

using namespace claim_tests;
using automations::claim_guild_rewards::ClaimGuildRewards;
using automations::claim_guild_rewards::Pending;
using automations::claim_guild_rewards::Phase;
using missions::RewardState;

const std::string KEY = "automation.claim_guild_rewards.progress.SIM0001";

Screen menu_open() { return menu_with(MenuEntry::guild, GUILD_ENTRY); }

struct GuildTest : ::testing::Test {
  Bed bed;
  std::shared_ptr<db::Database> db = bed.open();
  ClaimGuildRewards guild{db, bed.clock};
  void SetUp() override { guild.set_enabled(true); }
};

TEST_F(GuildTest, ClaimsTheReachedChestThenReturns) {
  const auto open = guild_chests(RewardState::claimed, RewardState::available, RewardState::available, RewardState::locked);
  const auto after = guild_chests(RewardState::claimed, RewardState::claimed, RewardState::available, RewardState::locked);
  // Every chest tap and skip tap finds its record already stored.
  bed.before_send = [&](const adb::FrameInput& input) {
    const std::string text = adb::to_string(input);
    if (text == "Tap(400, 1530)") {
      auto rec = bed.stored(KEY);
      ASSERT_TRUE(rec);
      EXPECT_EQ((*rec)["pending"]["milestone"], 250);
      EXPECT_EQ((*rec)["pending"]["skip_sent"], false);
      EXPECT_EQ((*rec)["pending"]["reset_upper"], bed.utc_now() + 86'400 + 3'600);
    }
    if (text == "Tap(550, 2030)") {
      EXPECT_EQ((*bed.stored(KEY))["pending"]["skip_sent"], true);
    }
  };
  run_steps(bed, guild,
      {
          {"badge seen", 0ms, home(), "", "", "confirming_menu_notification"},
          {"badge stable: menu tapped", 0ms, home(), "guild_rewards_action", "Tap(70, 50)", ""},
          {"menu open: entry seen once", 1s, menu_open(), "", "", "opening_guild"},
          {"entry tapped", 0ms, menu_open(), "guild_rewards_action", "Tap(450, 930)", ""},
          {"guild page confirms the entry", 1s, guild_page(false), "", "", ""},
          {"members tab seen", 0ms, guild_page(false), "", "", "opening_guild_members"},
          {"members tab tapped", 0ms, guild_page(false), "guild_rewards_action", "Tap(650, 330)", ""},
          {"members shown", 1s, guild_page(true, open), "", "", ""},
          {"chest 250 seen", 0ms, guild_page(true, open), "", "", "claiming_guild_chest"},
          {"chest 250 tapped, not 500 above the contribution", 0ms, guild_page(true, open), "guild_rewards_action",
           "Tap(400, 1530)", ""},
          {"splash skip seen", 1s, guild_splash(), "", "", "awaiting_guild_reward"},
          {"skip tapped", 0ms, guild_splash(), "guild_rewards_action", "Tap(550, 2030)", ""},
          {"receipt seen", 1s, guild_page(true, after), "", "", ""},
          {"receipt stable: confirmed", 0ms, guild_page(true, after), "guild_reward_confirmed", "", ""},
          {"no chest left: return seen", 0ms, guild_page(true, after), "", "", ""},
          {"return chosen", 0ms, guild_page(true, after), "", "", ""},
          {"return control seen", 0ms, guild_page(true, after), "", "", "returning_to_game"},
          {"return tapped", 0ms, guild_page(true, after), "guild_rewards_action", "Tap(90, 2230)", ""},
          {"game screen: visit over", 1s, home(false), "", "", "cooldown"},
      });
  EXPECT_EQ(guild.get_status()["rewards"], 1);
  EXPECT_EQ(guild.get_status()["pending"], nullptr);
  EXPECT_EQ(*bed.stored(KEY), (Json{{"pending", nullptr}}));
  EXPECT_FALSE(guild.claim_observation_due()) << "cooldown";
  bed.clock->advance(300s);
  EXPECT_TRUE(guild.claim_observation_due());
}

TEST(GuildRules, ChestChoiceAndResetTest) {
  using automations::claim_guild_rewards::choose_chest;
  using automations::claim_guild_rewards::reset_passed;
  guild_rewards::Observation g;
  g.chests = guild_chests(RewardState::claimed, RewardState::available, RewardState::available, RewardState::locked);
  g.contribution = 320;
  ASSERT_TRUE(choose_chest(g));
  EXPECT_EQ(choose_chest(g)->milestone, 250u);
  g.contribution = 249;
  EXPECT_FALSE(choose_chest(g));
  g.contribution.reset();
  EXPECT_FALSE(choose_chest(g)) << "no contribution read";
  g.contribution = 5000;
  g.chests = {guild_chest(300, RewardState::available), guild_chest(500, RewardState::available)};
  EXPECT_EQ(choose_chest(g)->milestone, 500u) << "only the four tiers";

  const std::int64_t now = 1'773'144'000;
  const Pending upper{250, now - 700'000, true, now - 100, true};
  const Pending fallback{250, now - 691'300, true, std::nullopt, true};
  struct Case {
    const char* name;
    Pending pending;
    std::int64_t countdown;
    bool passed;
  };
  const std::vector<Case> cases{
      {"reset within the hour after the deadline", upper, 3'500, false},
      {"reset beyond the hour", upper, 3'501, true},
      {"8 days after the tap, within the hour", fallback, 3'500, false},
      {"8 days after the tap, beyond", fallback, 3'501, true},
  };
  for (const auto& c : cases) EXPECT_EQ(reset_passed(c.pending, c.countdown, now), c.passed) << c.name;
}

// A stored chest: resumed within 60 s of its tap, left untouched after.
TEST_F(GuildTest, ResumesAYoungChestOnlyAndNeverRetapsAnOldOne) {
  for (const int age : {60, 61}) {
    SCOPED_TRACE(age);
    Bed b;
    b.store(KEY, Json{{"pending", {{"milestone", 250}, {"sent_at", b.utc_now() - age}, {"skip_sent", false}, {"reset_upper", b.utc_now() + 90'000}}}});
    ClaimGuildRewards g(b.open(), b.clock);
    g.set_enabled(true);
    const auto open = guild_chests(RewardState::claimed, RewardState::available, RewardState::available, RewardState::locked);
    (void)b.step(g, guild_page(true, open));
    if (age == 60) {
      EXPECT_EQ(g.phase(), Phase::RewardPending);
      continue;
    }
    EXPECT_NE(g.phase(), Phase::RewardPending);
    for (int i = 0; i < 6; ++i) (void)b.after(1s, g, guild_page(true, open));
    EXPECT_TRUE(b.inputs.empty() || b.inputs.back() != "Tap(400, 1530)") << "the uncertain chest is not tapped again";
    for (const auto& in : b.inputs) EXPECT_NE(in, "Tap(400, 1530)");
    EXPECT_EQ(g.note(), "Previous Guild chest result remains uncertain; leaving it untouched");
    EXPECT_TRUE(g.pending()) << "kept until seen claimed or the reset passed";
  }
}

// The chest stays recorded until the reset after its tap is proven; a deadline more than
// 8 days past frees it even without a countdown.
TEST_F(GuildTest, PendingChestClearedByTheReset) {
  struct Case {
    const char* name;
    std::int64_t reset_upper_from_now;
    std::optional<std::uint32_t> countdown;
    bool cleared;
  };
  const std::vector<Case> cases{
      {"countdown ends within the hour after the deadline", -100, 3'500, false},
      {"countdown ends beyond the hour", -100, 3'501, true},
      {"no countdown, deadline a week past", -7 * 86'400, std::nullopt, false},
      {"no countdown, deadline 8 days past", -691'200, std::nullopt, false},
      {"no countdown, deadline more than 8 days past", -691'201, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed b;
    const std::int64_t now = b.utc_now();
    b.store(KEY, Json{{"pending", {{"milestone", 250}, {"sent_at", now - 900'000}, {"skip_sent", true},
                                   {"reset_upper", now + c.reset_upper_from_now}, {"abandoned", true}}}});
    ClaimGuildRewards g(b.open(), b.clock);
    g.set_enabled(true);
    (void)b.step(g, guild_page(true, guild_chests(RewardState::claimed, RewardState::available, RewardState::locked, RewardState::locked),
                             320, c.countdown));
    EXPECT_EQ(!g.pending(), c.cleared);
    EXPECT_EQ(b.stored(KEY)->at("pending").is_null(), c.cleared);
  }
}

// An unreadable record blocks the member without being overwritten; its recovery event goes
// out once per device and error text.
TEST_F(GuildTest, UnreadableRecordReportedOncePerTextAndDevice) {
  bed.store(KEY, Json{{"pending", {{"milestone", 250}, {"sent_at", 1}}}});
  auto e = bed.step(guild, home());
  ASSERT_EQ(event_of(e), "guild_rewards_recovery");
  EXPECT_EQ((*e)["reason"], "Invalid Guild reward checkpoint: missing field `skip_sent`");
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(bed.after(1s, guild, home())) << "reported once";
    EXPECT_EQ(guild.state(), "recovering_screen");
    EXPECT_EQ(guild.note(), "Invalid Guild reward checkpoint: missing field `skip_sent`");
  }
  EXPECT_TRUE(bed.inputs.empty());
  EXPECT_EQ((*bed.stored(KEY))["pending"]["sent_at"], 1) << "never overwritten";
  auto [f, s] = bed.frame(home());
  EXPECT_EQ(event_of(guild.advance(f, s, "OTHER", false, bed.sender())), "") << "another device reads its own record";
  db->poison();
  auto [f2, s2] = bed.frame(home());
  auto poisoned = guild.advance(f2, s2, SERIAL, false, bed.sender());
  EXPECT_EQ(event_of(poisoned), "guild_rewards_recovery") << "a new text is reported";
  auto [f3, s3] = bed.frame(home());
  EXPECT_FALSE(guild.advance(f3, s3, SERIAL, false, bed.sender()));
}

TEST_F(GuildTest, FailedSaveSendsNoChestTap) {
  const auto open = guild_chests(RewardState::claimed, RewardState::available, RewardState::locked, RewardState::locked);
  (void)bed.step(guild, guild_page(true, open));  // Idle -> Entering
  (void)bed.step(guild, guild_page(true, open));  // -> SelectingMembers
  (void)bed.step(guild, guild_page(true, open));  // -> ChoosingChest
  (void)bed.step(guild, guild_page(true, open));  // chest seen once
  std::optional<Json> e;
  {
    WriteLock lock(bed.file);
    e = bed.step(guild, guild_page(true, open));
  }
  EXPECT_EQ(event_of(e), "guild_rewards_recovery");
  EXPECT_TRUE(bed.inputs.empty());
  EXPECT_FALSE(guild.pending());
  EXPECT_EQ(guild.phase(), Phase::Returning);
}

TEST_F(GuildTest, OtherInputAbandonsThePendingChest) {
  const auto open = guild_chests(RewardState::claimed, RewardState::available, RewardState::locked, RewardState::locked);
  for (int i = 0; i < 5; ++i) (void)bed.step(guild, guild_page(true, open));
  ASSERT_EQ(bed.inputs, std::vector<std::string>{"Tap(400, 1530)"});
  bed.foreign_input();
  auto e = bed.after(1s, guild, guild_splash());
  ASSERT_EQ(event_of(e), "guild_rewards_recovery");
  EXPECT_EQ((*e)["reason"], "Other input interrupted Guild rewards; pending chest/Skip inputs will not be replayed");
  EXPECT_EQ((*bed.stored(KEY))["pending"]["abandoned"], true);
  for (int i = 0; i < 4; ++i) (void)bed.after(1s, guild, guild_splash());
  EXPECT_EQ(bed.inputs.size(), 1u) << "no skip for an abandoned chest";
}

TEST_F(GuildTest, DryRunRepeatsTheChoiceAndSavesNothing) {
  const auto open = guild_chests(RewardState::claimed, RewardState::available, RewardState::locked, RewardState::locked);
  for (int i = 0; i < 4; ++i) (void)bed.step(guild, guild_page(true, open), {.dry_run = true});
  int actions = 0;
  for (int i = 0; i < 3; ++i) {
    auto e = bed.step(guild, guild_page(true, open), {.dry_run = true});
    if (event_of(e) == "guild_rewards_action") {
      ++actions;
      EXPECT_EQ((*e)["dry_run"], true);
    }
  }
  EXPECT_EQ(actions, 3);
  EXPECT_TRUE(bed.inputs.empty());
  EXPECT_FALSE(bed.stored(KEY));
  EXPECT_EQ(guild.state(), "dry_run");
}

// Through the real device link to the simulated phone: taps land at the control centres; an
// input from elsewhere ends the visit and the pending skip is never sent.
TEST(GuildEndToEnd, TapsReachThePhoneAndOtherInputEndsTheVisit) {
  Phone phone;
  Bed bed;
  ClaimGuildRewards guild(bed.open(), bed.clock);
  guild.set_enabled(true);
  const auto open = guild_chests(RewardState::claimed, RewardState::available, RewardState::locked, RewardState::locked);
  const std::vector<std::pair<std::chrono::milliseconds, Screen>> frames{
      {0ms, home()}, {0ms, home()}, {1s, menu_open()}, {0ms, menu_open()}, {1s, guild_page(false)}, {0ms, guild_page(false)},
      {0ms, guild_page(false)}, {1s, guild_page(true, open)}, {0ms, guild_page(true, open)}, {0ms, guild_page(true, open)},
  };
  for (const auto& [dt, screen] : frames) {
    auto e = observe(bed, guild, dt, screen);
    if (e && e->value("event", "") == "guild_rewards_action") {
      EXPECT_EQ((*e)["ok"], true) << e->dump();
    }
  }
  EXPECT_EQ(phone.inputs(), (std::vector<std::string>{"Tap(70, 50)", "Tap(450, 930)", "Tap(650, 330)", "Tap(400, 1530)"}));
  EXPECT_EQ(guild.phase(), Phase::RewardPending);
  phone.other_input();
  auto e = observe(bed, guild, 1s, guild_splash());
  ASSERT_EQ(event_of(e), "guild_rewards_recovery");
  for (int i = 0; i < 3; ++i) (void)observe(bed, guild, 1s, guild_splash());
  EXPECT_EQ(phone.inputs().size(), 5u) << "the chest's skip is not sent after another input";
  EXPECT_TRUE(guild.pending()->abandoned);
}

// Random frames, refused inputs, epoch jumps, write failures, restarts and device switches:
// every chest or skip tap follows the stored record that names it, and no recorded chest is
// tapped twice.
TEST(GuildProperty, RewardTapsFollowTheirRecordAndAreNeverRepeated) {
  for (unsigned seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    Bed b;
    Disturbed<ClaimGuildRewards> run(b, seed);
    auto& rng = run.rng;
    const std::string& serial = run.serial;
    std::map<std::string, std::vector<Json>> tapped;  // serial:milestone -> sent_at of each chest tap
    b.before_send = [&](const adb::FrameInput& input) {
      const std::string text = adb::to_string(input);
      for (std::uint32_t m : {100u, 250u, 500u, 750u}) {
        if (text != adb::to_string(adb::FrameInput{automations::claim_family::centre(guild_chest(m, RewardState::available).target->bounds)}))
          continue;
        const Json rec = run.record("automation.claim_guild_rewards.progress.");
        ASSERT_TRUE(member_at(rec, {"pending"}).is_object()) << "chest tap without a record: " << rec.dump();
        ASSERT_EQ(member_at(rec, {"pending", "milestone"}), m) << "chest tap without its record: " << rec.dump();
        const Json at = member_at(rec, {"pending", "sent_at"});
        ASSERT_TRUE(at.is_number_integer()) << "chest tap without its sending time: " << rec.dump();
        auto& sent = tapped[serial + ":" + std::to_string(m)];
        EXPECT_TRUE(std::find(sent.begin(), sent.end(), at) == sent.end()) << "a recorded chest tapped twice";
        sent.push_back(at);
      }
      if (text == "Tap(550, 2030)") {
        const Json rec = run.record("automation.claim_guild_rewards.progress.");
        EXPECT_EQ(member_at(rec, {"pending", "skip_sent"}), true) << "skip tap before its record: " << rec.dump();
      }
    };
    const std::vector<RewardState> states{RewardState::available, RewardState::claimed, RewardState::locked};
    for (int i = 0; i < 300; ++i) {
      Screen s;
      switch (rng() % 7) {
        case 0: s = home(rng() % 2); break;
        case 1: s = menu_open(); break;
        case 2: s = guild_page(false); break;
        case 3:
        case 4:
          s = guild_page(true, guild_chests(states[rng() % 3], states[rng() % 3], states[rng() % 3], states[rng() % 3]),
                         rng() % 4 ? std::optional<std::uint32_t>(rng() % 900) : std::nullopt);
          break;
        case 5: s = guild_splash(); break;
        default: s = Screen{Scene::labs}; break;
      }
      run.step(s);
    }
    if (::testing::Test::HasFailure()) return;  // one seed's account of a broken rule is enough
  }
}

}  // namespace
