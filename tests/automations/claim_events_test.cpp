#include <gtest/gtest.h>

#include <random>

#include "automations/claim_event_medals.hpp"
#include "claim_support.hpp"

namespace {

using namespace claim_tests;
using automations::claim_event_medals::ClaimEventMedals;
using automations::claim_event_medals::Pending;
using automations::claim_event_medals::Phase;

const auto ENTRY = control(400, 1100);
const auto TAB = control(700, 400);
const std::string KEY = "automation.claim_event_medals.progress.SIM0001";

Screen menu_open() { return menu_with(MenuEntry::events, ENTRY); }
event_rewards::Quest quest(std::string key, std::uint32_t tier, std::uint32_t tiers, std::optional<std::uint64_t> medals,
                           int y = 800) {
  event_rewards::Quest q{std::move(key), tier, tiers, workshop::Bounds{50, y, 900, 200}, std::nullopt};
  if (medals) q.claim = event_rewards::Claim{control(800, y + 50), *medals};
  return q;
}
Screen page(std::vector<event_rewards::Quest> quests, std::optional<std::uint64_t> medals = 1200, std::uint64_t layout = 7,
            bool selected = true) {
  event_rewards::Observation e;
  e.in_events = true;
  e.missions_selected = selected;
  e.missions_tab = TAB;
  e.medals = medals;
  e.return_to_game = BACK;
  e.viewport = workshop::Bounds{0, 600, 1080, 1400};
  e.layout = layout;
  e.quests = std::move(quests);
  return Screen{Scene::events, std::nullopt, std::nullopt, e};
}

struct EventsTest : ::testing::Test {
  Bed bed;
  std::shared_ptr<db::Database> db = bed.open();
  ClaimEventMedals events{db, bed.clock};
  void SetUp() override { events.set_enabled(true); }
  // The claim of the first quest, from a page already open.
  void claim_first(const Screen& s) {
    (void)bed.step(events, s);  // Idle -> EventList
    (void)bed.step(events, s);  // claim seen once
    auto e = bed.step(events, s);
    ASSERT_EQ(event_of(e), "event_medals_action");
  }
};

TEST_F(EventsTest, OpensTheEventAndClaimsConfirmedByTheBalance) {
  bed.before_send = [&](const adb::FrameInput& input) {
    if (adb::to_string(input) == "Tap(850, 880)") {
      auto rec = bed.stored(KEY);
      ASSERT_TRUE(rec) << "the claim is recorded before its tap";
      EXPECT_EQ((*rec)["pending"], (Json{{"key", "kill bosses"}, {"tier", 2}, {"tiers", 3}, {"medals", 50}, {"before", 1200},
                                         {"sent_at", bed.utc_now()}}));
    }
  };
  const Screen unselected = page({}, 1200, 7, false);
  const Screen claimable = page({quest("kill bosses", 2, 3, 50)});
  const Screen claimed = page({quest("kill bosses", 3, 3, std::nullopt)}, 1250);

  const std::vector<Step> steps{
      {"badge", 0ms, home(), "", "", "checking_event_notification"},
      {"menu tapped", 0ms, home(), "event_medals_action", "Tap(70, 50)", ""},
      {"entry seen", 1s, menu_open(), "", "", "opening_event_missions"},
      {"entry tapped", 0ms, menu_open(), "event_medals_action", "Tap(450, 1130)", ""},
      {"tab seen", 1s, unselected, "", "", "selecting_event_missions"},
      {"tab tapped", 0ms, unselected, "event_medals_action", "Tap(750, 430)", ""},
      {"claim seen", 1s, claimable, "", "", "claiming_event_medals"},
      {"claim tapped", 0ms, claimable, "event_medals_action", "Tap(850, 880)", ""},
      {"receipt seen: 1200 + 50 = 1250", 1s, claimed, "", "", "verifying_event_medals"},
      {"confirmed", 0ms, claimed, "event_medals_reward_confirmed", "", ""},
      {"list settles 1", 0ms, claimed, "", "", "checking_event_quests"},
      {"list settles 2", 0ms, claimed, "", "", "checking_event_quests"},
      {"settled: seek the top", 0ms, claimed, "event_medals_action", "Swipe(180, 950, 180, 1510, 350)", "seeking_first_event_quest"},
  };
  run_steps(bed, events, steps, [&](const Step& s, const std::optional<Json>& e) {
    if (s.event == "event_medals_reward_confirmed") {
      EXPECT_EQ(*e, (Json{{"automation", "claim_event_medals"}, {"balance", 1250}, {"event", "event_medals_reward_confirmed"},
                          {"medals", 50}, {"quest", "kill bosses"}, {"tier", 2}}));
    }
  });
  EXPECT_EQ(events.get_status()["medals_claimed"], 50);
  EXPECT_EQ(*bed.stored(KEY), (Json{{"pending", nullptr}}));
}

TEST(EventsRules, ConfirmationAndClaimableQuests) {
  using automations::claim_event_medals::confirmed;
  const Pending p{"kill bosses", 3, 5, 50, 1200, 0};
  struct Case {
    const char* name;
    Pending pending;
    event_rewards::Observation reading;
    bool confirmed;
  };
  auto reading = [](std::optional<std::uint64_t> medals, std::vector<event_rewards::Quest> quests) {
    event_rewards::Observation o;
    o.medals = medals;
    o.quests = std::move(quests);
    return o;
  };
  Pending unread = p;
  unread.before.reset();
  Pending overflow = p;
  overflow.before = UINT64_MAX;
  const std::vector<Case> cases{
      {"1200 + 50 = 1250", p, reading(1250, {}), true},
      {"1260 is not, and the tier is not consulted", p, reading(1260, {quest("kill bosses", 4, 5, 10)}), false},
      {"balance unread after: next tier", p, reading(std::nullopt, {quest("kill bosses", 4, 5, 10)}), true},
      {"balance unread before: next tier", unread, reading(1250, {quest("kill bosses", 4, 5, 10)}), true},
      {"same tier still shown", unread, reading(1250, {quest("kill bosses", 3, 5, 50)}), false},
      {"another tier count", unread, reading(1250, {quest("kill bosses", 4, 6, 50)}), false},
      {"another quest", unread, reading(1250, {quest("win waves", 4, 5, 50)}), false},
      {"an overflowing sum never confirms", overflow, reading(UINT64_MAX, {}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(confirmed(c.pending, c.reading), c.confirmed) << c.name;

  Bed bed;
  ClaimEventMedals m(bed.open(), bed.clock);
  auto first = [&](std::vector<event_rewards::Quest> qs) {
    auto o = reading(0, std::move(qs));
    const auto* q = m.claimable(o);
    return q ? q->key + ":" + std::to_string(q->tier) : std::string("none");
  };
  EXPECT_EQ(first({quest("a", 0, 5, 10), quest("b", 6, 5, 10), quest("c", 2, 5, 10)}), "c:2") << "tiers 0 and 6 of 5 never";
  EXPECT_EQ(first({quest("", 1, 5, 10), quest("d", 1, 5, std::nullopt), quest("e", 1, 1, 10)}), "e:1");
}

TEST_F(EventsTest, UnconfirmedClaimGivesUpItsTierAndGoesOn) {
  const Screen two = page({quest("kill bosses", 2, 3, 50, 800), quest("kill bosses", 3, 3, 60, 1100), quest("win", 1, 2, 5, 1400)});
  claim_first(two);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(bed.after(1s, events, two)) << i;
  auto e = bed.after(1s, events, two);  // 21 s after the intent
  ASSERT_EQ(event_of(e), "event_medals_recovery");
  EXPECT_EQ((*e)["reason"], "A quest claim was not confirmed; skipping that tier for this visit and checking the remaining quests");
  EXPECT_EQ(events.phase(), Phase::EventList);
  EXPECT_EQ(*bed.stored(KEY), (Json{{"pending", nullptr}}));
  (void)bed.after(1s, events, two);
  e = bed.after(0ms, events, two);
  EXPECT_EQ(action_of(e), "Tap(850, 1180)") << "the next tier of the same key stays claimable";
  EXPECT_EQ(std::count(bed.inputs.begin(), bed.inputs.end(), "Tap(850, 880)"), 1) << "the given-up tier is not tapped again";
}

TEST_F(EventsTest, ResumptionAtLoad) {
  struct Case {
    const char* name;
    std::int64_t age;
    bool resumes;
  };
  for (const Case& c : std::vector<Case>{{"20 s", 20, true}, {"0 s", 0, true}, {"21 s", 21, false}, {"in the future", -1, false}}) {
    SCOPED_TRACE(c.name);
    Bed b;
    b.store(KEY, Json{{"pending", {{"key", "k"}, {"tier", 1}, {"tiers", 2}, {"medals", 5}, {"sent_at", b.utc_now() - c.age}}}});
    ClaimEventMedals m(b.open(), b.clock);
    m.set_enabled(true);
    (void)b.step(m, Screen{Scene::unknown}, {.dry_run = true});
    EXPECT_EQ(m.phase() == Phase::VerifyingClaim, c.resumes);
    if (!c.resumes) {
      EXPECT_EQ(m.note(), "Previous event claim expired; checking current quest controls again");
      EXPECT_EQ(*b.stored(KEY), (Json{{"pending", nullptr}})) << "cleared in dry run too";
    }
  }
}

TEST_F(EventsTest, PageClosedWhileVerifyingReleasesWithoutRetapping) {
  claim_first(page({quest("kill bosses", 2, 3, 50)}));
  auto e = bed.after(1s, events, home(false));
  ASSERT_EQ(event_of(e), "event_medals_recovery");
  EXPECT_EQ((*e)["reason"], "Event page closed; returning without replaying any pending reward tap");
  EXPECT_EQ(bed.inputs.size(), 1u);
}

TEST_F(EventsTest, UnchangedListScrollsUpThenDownThenReturns) {
  const Screen still = page({});
  std::vector<std::string> swipes;
  for (int i = 0; i < 20; ++i) {
    auto e = bed.after(1s, events, still);
    if (action_of(e).starts_with("Swipe")) swipes.push_back(action_of(e));
  }
  EXPECT_EQ(swipes, (std::vector<std::string>{"Swipe(180, 950, 180, 1510, 350)", "Swipe(180, 1510, 180, 950, 350)"}));
  EXPECT_EQ(events.phase(), Phase::Returning);
  EXPECT_EQ(bed.inputs.back(), "Tap(90, 2230)") << "leaves through the page's return control";
}

TEST_F(EventsTest, SixtyFourScrollsAtMost) {
  std::optional<Json> last;
  for (int i = 0; i < 400 && event_of(last) != "event_medals_recovery"; ++i)
    last = bed.after(1s, events, page({}, 1200, bed.inputs.size()));  // every scroll moves the list
  ASSERT_EQ(event_of(last), "event_medals_recovery");
  EXPECT_EQ((*last)["reason"], "Event list scan reached its limit; remaining quests will be checked later");
  EXPECT_EQ(bed.inputs.size(), 64u);
  EXPECT_EQ(events.get_status()["scrolls"], 64);
}

// Through the real device link to the simulated phone.
TEST(EventsEndToEnd, TapsReachThePhoneAndOtherInputEndsTheVisit) {
  Phone phone;
  Bed bed;
  ClaimEventMedals events(bed.open(), bed.clock);
  events.set_enabled(true);
  const Screen unselected = page({}, 1200, 7, false);
  const Screen claimable = page({quest("kill bosses", 2, 3, 50)});
  const std::vector<std::pair<std::chrono::milliseconds, Screen>> frames{
      {0ms, home()},       {0ms, home()},       {1s, menu_open()}, {0ms, menu_open()},
      {1s, unselected},    {0ms, unselected},   {1s, claimable},   {0ms, claimable},
  };
  for (const auto& [dt, screen] : frames) (void)observe(bed, events, dt, screen);
  EXPECT_EQ(phone.inputs(), (std::vector<std::string>{"Tap(70, 50)", "Tap(450, 1130)", "Tap(750, 430)", "Tap(850, 880)"}));
  ASSERT_EQ(events.phase(), Phase::VerifyingClaim);
  phone.other_input();
  auto e = observe(bed, events, 1s, claimable);
  ASSERT_EQ(event_of(e), "event_medals_recovery");
  EXPECT_EQ((*e)["reason"], "Other input interrupted event claims; returning without replaying reward taps");
  for (int i = 0; i < 3; ++i) (void)observe(bed, events, 1s, claimable);
  const auto sent = phone.inputs();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "Tap(850, 880)"), 1) << "the claim is not replayed";
}

TEST(EventsProperty, RewardTapsFollowTheirRecordAndAreNeverRepeated) {
  for (unsigned seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    Bed b;
    Disturbed<ClaimEventMedals> run(b, seed);
    auto& rng = run.rng;
    const std::string& serial = run.serial;
    std::set<std::string> tapped;  // serial, quest, tier and sent_at of each claim tap
    std::vector<event_rewards::Quest> shown;
    b.before_send = [&](const adb::FrameInput& input) {
      for (const auto& q : shown) {
        if (!q.claim || adb::to_string(input) != adb::to_string(adb::FrameInput{automations::claim_family::centre(q.claim->target.bounds)}))
          continue;
        const Json rec = run.record("automation.claim_event_medals.progress.");
        const Json p = member_at(rec, {"pending"});
        ASSERT_TRUE(p.is_object()) << "claim tap without its record: " << rec.dump();
        EXPECT_EQ(member_at(p, {"key"}), q.key);
        EXPECT_EQ(member_at(p, {"tier"}), q.tier);
        EXPECT_TRUE(tapped.insert(serial + p.dump()).second) << "a recorded claim tapped twice";
      }
    };
    for (int i = 0; i < 300; ++i) {
      Screen s;
      switch (rng() % 6) {
        case 0: s = home(rng() % 2); break;
        case 1: s = menu_open(); break;
        case 2:
        case 3: {
          std::vector<event_rewards::Quest> qs;
          const char* keys[] = {"kill", "win", "spend"};
          for (int k = 0; k < 3; ++k)
            qs.push_back(quest(keys[k], 1 + rng() % 3, 3, rng() % 2 ? std::optional<std::uint64_t>(10 * (k + 1)) : std::nullopt, 700 + 300 * k));
          s = page(qs, rng() % 3 ? std::optional<std::uint64_t>(1000 + rng() % 3 * 10) : std::nullopt, rng() % 3, rng() % 5 != 0);
          break;
        }
        case 4: s = Screen{Scene::battle}; break;
        default: s = Screen{Scene::unknown}; break;
      }
      shown = s.events ? s.events->quests : std::vector<event_rewards::Quest>{};
      run.step(s);
    }
    if (::testing::Test::HasFailure()) return;  // one seed's account of a broken rule is enough
  }
}

}  // namespace
