// The weekly gift claim from the game's store through the web store: the period rule, the
// claim tap's record, the store scan's bounds, the browser's popup window and dry run.
#include "claim_weekly_gems_support.hpp"
#include "engine/engine.hpp"

namespace {

using namespace weekly_tests;

// "action", "recover: reason", the event's name, or "" for no event.
std::string summary(const std::optional<Json>& event) {
  if (!event) return "";
  const std::string name = (*event)["event"];
  if (name == "weekly_gems_recovery") return "recover: " + (*event)["reason"].get<std::string>();
  if (event->contains("action")) return (*event)["action"];
  return name;
}

TEST_F(WeeklyTest, ClaimsOncePerPeriodAndDeliversInGame) {
  reach_gift_page();
  EXPECT_FALSE(web(available(50)));
  auto tapped = web(available(50));
  ASSERT_EQ(action(tapped), "claim_weekly_gift");
  EXPECT_EQ(tapped->dump(),
            R"({"action":"claim_weekly_gift","automation":"claim_weekly_gems","dry_run":false,"error":null,)"
            R"("event":"weekly_gems_action","ok":true})");
  EXPECT_EQ(stored_progress(), (Progress{2900, Checkpoint::attempted, 50, Delivery::none, std::nullopt}))
      << "the attempt is stored with the tap";
  EXPECT_EQ(claim->phase(), Phase::Verifying);
  EXPECT_FALSE(web(available(50))) << "the gift still offered after the tap is never tapped again";
  EXPECT_FALSE(web(owned(50)));
  const std::int64_t confirmed_at = automations::claim_family::utc_seconds(clock->utc()) + 1;
  auto confirmed = web(owned(50));
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->dump(),
            R"({"automation":"claim_weekly_gems","dry_run":false,"event":"claim","gem_amount":50,)"
            R"("gem_type":"weekly_gems","template":"website_free_gift"})");
  EXPECT_EQ(stored_progress(), (Progress{2900, Checkpoint::confirmed, 50, Delivery::pending, confirmed_at}));
  EXPECT_EQ(claim->get_status()["claims"], 1);

  auto restored = see(Seen{.store = cart_screen(), .game = false});
  ASSERT_EQ(action(restored), "restore_game_focus");
  EXPECT_EQ((*restored)["ok"], true) << restored->dump();
  EXPECT_EQ(claim->phase(), Phase::Returning);

  EXPECT_FALSE(store(reward_screen(50)));
  EXPECT_EQ(claim->state(), "finishing_game_reward");
  ASSERT_EQ(action(store(reward_screen(50))), "claim_weekly_game_reward");
  EXPECT_EQ(stored_progress()->delivery, Delivery::attempted) << "stored with the reward tap";
  EXPECT_FALSE(store(reward_screen(50)));
  EXPECT_FALSE(store(reward_screen(50))) << "a reward screen whose tap was sent is not tapped again";
  EXPECT_FALSE(store(cart_screen()));
  EXPECT_EQ(stored_progress()->delivery, Delivery::attempted) << "the cart must be seen twice in place";
  EXPECT_FALSE(store(cart_screen()));
  EXPECT_EQ(stored_progress()->delivery, Delivery::complete);
  EXPECT_EQ(claim->phase(), Phase::Idle);
  EXPECT_EQ(claim->state(), "cooldown");

  EXPECT_EQ(inputs(), (std::vector<std::string>{
                          "tap [940,130]",     // cart
                          "tap [500,1300]",    // website card
                          "tap [540,945]",     // navigation
                          "tap [540,1540]",    // claim
                          R"(am_start {"component":"com.TechTreeGames.TheTower/com.unity3d.player.UnityPlayerActivity","extras":{}})",
                          "tap [540,1750]",    // in-game reward
                      }));

  // The period is done: after the cooldown, on this instance and on a new one over the same file.
  clock->advance(seconds(3600));
  EXPECT_FALSE(store(cart_screen()));
  EXPECT_FALSE(store(cart_screen()));
  EXPECT_EQ(claim->state(), "claimed_this_week");
  claim = fresh_claim();
  EXPECT_FALSE(store(cart_screen()));
  EXPECT_FALSE(store(cart_screen()));
  EXPECT_EQ(claim->state(), "claimed_this_week");
  EXPECT_EQ(inputs().size(), 6u);

  period = 2901;
  clock->advance(seconds(3600));
  EXPECT_FALSE(store(cart_screen()));
  EXPECT_EQ(action(store(cart_screen())), "open_game_store") << "the next period starts a visit";
}

// A visit that ends with the gift confirmed on the website and its in-game reward not yet seen
// looks again 5 s later, not after the check interval.
TEST_F(WeeklyTest, AVisitEndedBeforeTheRewardScreenLooksAgainInFiveSeconds) {
  reach_gift_page();
  EXPECT_FALSE(web(available(50)));
  ASSERT_EQ(action(web(available(50))), "claim_weekly_gift");
  EXPECT_FALSE(web(owned(50)));
  ASSERT_TRUE(web(owned(50)));
  ASSERT_EQ(action(see(Seen{.store = cart_screen(), .game = false})), "restore_game_focus");
  for (int i = 0; i < 5 && claim->phase() != Phase::Idle; ++i) store(cart_screen());
  ASSERT_EQ(claim->phase(), Phase::Idle);
  ASSERT_EQ(stored_progress()->delivery, Delivery::pending);
  clock->advance(milliseconds(4999));
  EXPECT_FALSE(claim->claim_observation_due()) << "before the 5 s recheck";
  clock->advance(milliseconds(1));
  EXPECT_TRUE(claim->claim_observation_due()) << "the 5 s recheck of the delivery";
}

TEST_F(WeeklyTest, AFailedClaimReplyBlocksThePeriodAcrossRestarts) {
  phone.inject_fault({{"kind", "exit"}, {"match", "input tap 540 1540"}, {"code", 1}, {"stderr", "injected"}, {"times", 1}});
  reach_gift_page();
  EXPECT_FALSE(web(available(50)));
  auto tapped = web(available(50));
  ASSERT_EQ(action(tapped), "claim_weekly_gift");
  EXPECT_EQ((*tapped)["ok"], false) << tapped->dump();
  EXPECT_EQ(claim->phase(), Phase::Verifying) << "a claim tap with an uncertain answer is checked, never resent";
  EXPECT_EQ(claim->note(), "Input reply failed; inspect the fresh screen before continuing");
  EXPECT_EQ(stored_progress()->checkpoint, Checkpoint::attempted);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(web(available(50)));
  EXPECT_EQ(sent("input tap 540 1540"), 1u);

  for (int restart = 0; restart < 2; ++restart) {
    claim = fresh_claim();
    EXPECT_FALSE(store(cart_screen()));
    EXPECT_EQ(claim->state(), "waiting_for_review");
    EXPECT_EQ(claim->note(), "The previous weekly input was sent. Its result needs inspection; it will not be repeated.");
  }
  EXPECT_EQ(sent("input tap"), 4u) << "cart, card, navigation and the one claim tap";

  period = 2901;
  clock->advance(seconds(3600));
  EXPECT_FALSE(store(cart_screen()));
  EXPECT_EQ(action(store(cart_screen())), "open_game_store");
}

TEST_F(WeeklyTest, ThePeriodMustBeKnownAndUnchanged) {
  period.reset();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(store(cart_screen()));
  EXPECT_EQ(claim->state(), "waiting_for_reward_period");
  EXPECT_TRUE(inputs().empty());

  period = 2900;
  reach_gift_page();
  period = 2901;  // a new week began during the visit
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(web(available(50)));
  EXPECT_EQ(claim->state(), "waiting_for_reward_period");
  period.reset();
  EXPECT_FALSE(web(available(50)));
  EXPECT_EQ(claim->state(), "waiting_for_reward_period");
  EXPECT_EQ(count("tap [540,1540]"), 0u);
  EXPECT_FALSE(stored_progress());
}

TEST_F(WeeklyTest, PreviewFindsTheGiftAndSavesNothing) {
  claim = fresh_claim(true);
  for (int visit = 0; visit < 2; ++visit) {
    SCOPED_TRACE(visit);
    reach_gift_page();
    EXPECT_FALSE(web(available(50)));
    auto preview = web(available(50));
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->dump(),
              R"({"automation":"claim_weekly_gems","event":"weekly_gems_preview","gem_amount":50,"reward_period":2900})");
    EXPECT_EQ(claim->get_status()["preview_ready"], true);
    EXPECT_EQ(action(see(Seen{.game = false})), "restore_game_focus");
    EXPECT_FALSE(store(reward_screen(50)));
    EXPECT_FALSE(store(reward_screen(50))) << "preview leaves an in-game reward screen alone";
    EXPECT_FALSE(store(cart_screen()));
    EXPECT_EQ(claim->phase(), Phase::Idle);
    EXPECT_FALSE(stored_progress());
    clock->advance(seconds(3600));
  }
  EXPECT_EQ(count("tap [540,1540]"), 0u);
  EXPECT_EQ(count("tap [540,1750]"), 0u);
}

TEST_F(WeeklyTest, TheStoreScanIsBounded) {
  struct Case {
    std::string name;
    bool layout_moves;
    std::size_t forward, reversed;
  };
  const std::vector<Case> cases{{"the card never shows", true, 12, 12}, {"the store stands still", false, 1, 1}};
  const std::string forward = "swipe [540,1065,540,1335,500]", reverse = "swipe [540,1335,540,1065,500]";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    claim = fresh_claim();
    inputs(true);
    EXPECT_FALSE(store(cart_screen()));
    ASSERT_EQ(action(store(cart_screen())), "open_game_store");
    std::uint64_t layout = 100;
    std::optional<Json> last;
    for (int i = 0; i < 80 && kind(last) != "weekly_gems_recovery"; ++i) {
      last = store(store_page(layout));
      if (action(last) == "scroll_store" && c.layout_moves) ++layout;
    }
    EXPECT_EQ(summary(last), "recover: Website gift card was not found during the bounded store scan");
    EXPECT_EQ(claim->phase(), Phase::Returning);
    EXPECT_EQ(count(forward), c.forward);
    EXPECT_EQ(count(reverse), c.reversed);
    const auto log = inputs();
    ASSERT_EQ(log.size(), 1 + c.forward + c.reversed);
    for (std::size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i], i <= c.forward ? forward : reverse) << i;
    EXPECT_EQ(claim->get_status()["scrolls"], c.forward + c.reversed);
  }
}

TEST_F(WeeklyTest, WebsitePagesByKind) {
  auto no_origin = page(browser::Page::unknown);
  no_origin.origin.reset();
  auto bare_landing = page(browser::Page::landing);
  auto owned_card = page(browser::Page::store);
  owned_card.evidence = browser::Evidence{.controls = {{.kind = "Already owned", .bounds = workshop::Bounds{100, 600, 300, 80}, .web = true}}};
  auto card_below = page(browser::Page::store);
  card_below.evidence = browser::Evidence{.controls = {{.kind = "Claim Free Gift", .bounds = workshop::Bounds{100, 2150, 300, 80}, .web = true}}};
  const std::string reveal = "reveal_browser_toolbar", scroll = "scroll_website";
  struct Case {
    std::string name;
    std::vector<std::pair<browser::Observation, std::string>> steps;
    std::vector<std::string> inputs;  // after the cart and card taps
  };
  const std::vector<Case> cases{
      {"no address: the toolbar is revealed twice",
       {{no_origin, reveal}, {no_origin, reveal}, {no_origin, ""}, {no_origin, ""}},
       {"swipe [540,1000,540,1400,300]", "swipe [540,1000,540,1400,300]"}},
      {"an unknown page with its address is waited on", {{page(browser::Page::unknown), ""}}, {}},
      {"a landing page without its link is scrolled", {{bare_landing, scroll}}, {"swipe [540,1800,540,1000,350]"}},
      {"the gift page gets 4 s before it is scrolled",
       {{gift_store(false), ""}, {gift_store(false), ""}, {gift_store(false), ""}, {gift_store(false), ""},
        {gift_store(false), scroll}},
       {"swipe [540,1800,540,1000,350]"}},
      {"an owned label on screen shows the card", {{owned_card, ""}, {owned_card, ""}, {owned_card, ""}, {owned_card, ""}, {owned_card, ""}}, {}},
      {"a claim label below the viewport does not",
       {{card_below, ""}, {card_below, ""}, {card_below, ""}, {card_below, ""}, {card_below, scroll}},
       {"swipe [540,1800,540,1000,350]"}},
      {"login", {{page(browser::Page::login_required),
                  "recover: The website needs login. Open it from the game and sign in before enabling weekly claims."}}, {}},
      {"the claim control must stay in place",
       {{available(), ""}, {[] { auto o = available(); o.claim = at(470, 1500, 160, 80); return o; }(), ""}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    claim = fresh_claim();
    inputs(true);
    ASSERT_NO_FATAL_FAILURE(open_website());
    for (std::size_t i = 0; i < c.steps.size(); ++i) EXPECT_EQ(summary(web(c.steps[i].first)), c.steps[i].second) << i;
    auto log = inputs();
    log.erase(log.begin(), log.begin() + 2);
    EXPECT_EQ(log, c.inputs);
  }
  // The owned page seen before any claim tap confirms the period without an amount.
  EXPECT_FALSE(stored_progress());
  claim = fresh_claim();
  ASSERT_NO_FATAL_FAILURE(open_website());
  EXPECT_EQ(summary(web(owned(50))), "recover: Weekly gift is already claimed on the website");
  auto stored = stored_progress();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->checkpoint, Checkpoint::confirmed);
  EXPECT_EQ(stored->amount, std::nullopt);
  EXPECT_EQ(stored->delivery, Delivery::none);
  EXPECT_EQ(claim->phase(), Phase::RestoringFocus);
}

TEST_F(WeeklyTest, APopupIsMaximisedTwiceThenLeftForIdle) {
  ASSERT_TRUE(db->set_setting("app_package", ""));
  ASSERT_NO_FATAL_FAILURE(open_website());
  EXPECT_EQ(action(web(with_popup(landing()))), "maximize_browser_popup");
  EXPECT_EQ(stored(popup_key(SERIAL)), (Json{{"package", BROWSER}, {"root_task", BROWSER_TASK}}));
  EXPECT_EQ(action(web(with_popup(landing()))), "maximize_browser_popup");
  EXPECT_EQ(summary(web(with_popup(landing()))),
            "recover: The browser opened as a popup window and could not be maximized. Turn off popup windows for links "
            "opened from the game (for example in Moto Gametime).");
  EXPECT_EQ(claim->phase(), Phase::RestoringFocus);

  // The game package is not set: nothing is started and the flow goes on in the game.
  auto restored = see(Seen{.store = cart_screen(), .game = false});
  ASSERT_EQ(action(restored), "restore_game_focus");
  EXPECT_EQ((*restored)["ok"], false);
  EXPECT_EQ((*restored)["error"], "Game package is not configured");
  EXPECT_EQ(claim->phase(), Phase::Returning);
  EXPECT_EQ(claim->note(), "Input reply failed; inspect the fresh screen before continuing");
  EXPECT_FALSE(store(cart_screen()));
  EXPECT_EQ(claim->phase(), Phase::Idle);
  EXPECT_EQ(count("stack_remove"), 0u);
  EXPECT_EQ(count("am_start"), 0u);

  // The next Idle closes the recorded window, during the cooldown too, and only that one.
  auto closed = store(cart_screen());
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->dump(),
            R"({"action":"close_leftover_browser_popup","automation":"claim_weekly_gems","dry_run":false,)"
            R"("event":"weekly_gems_action","ok":true,"task":31})");
  EXPECT_EQ(stored(popup_key(SERIAL)), std::nullopt);
  EXPECT_FALSE(store(cart_screen()));
  EXPECT_EQ(count("stack_remove"), 1u);
  EXPECT_EQ(count("stack_remove [\"31\"]"), 1u);
  EXPECT_EQ(count("tap [1000,320]"), 2u);
}

TEST_F(WeeklyTest, ASavedAttemptComesBeforeTheClaimTap) {
  reach_gift_page();
  EXPECT_FALSE(web(available(50)));
  std::string reason;
  {
    WriteLock lock(dir.path() / "weekly.db");
    ASSERT_TRUE(lock.held());
    auto refused = web(available(50));
    ASSERT_EQ(kind(refused), "weekly_gems_recovery");
    reason = (*refused)["reason"];
  }
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(claim->note(), reason);
  EXPECT_EQ(claim->phase(), Phase::RestoringFocus);
  EXPECT_EQ(count("tap [540,1540]"), 0u);
  EXPECT_FALSE(stored_progress());
}

TEST_F(WeeklyTest, DryRunRepeatsItsFirstStep) {
  dry_run = true;
  EXPECT_FALSE(store(cart_screen()));
  for (int i = 0; i < 3; ++i) {
    auto event = store(cart_screen());
    ASSERT_TRUE(event);
    EXPECT_EQ(event->dump(),
              R"({"action":"open_game_store","automation":"claim_weekly_gems","dry_run":true,)"
              R"("event":"weekly_gems_action","ok":true})");
    EXPECT_EQ(claim->phase(), Phase::Idle);
    EXPECT_EQ(claim->state(), "dry_run");
  }
  EXPECT_FALSE(claim->needs_input_confirmation()) << "no visit started";
  EXPECT_TRUE(inputs().empty());
  EXPECT_FALSE(stored_progress());
}

TEST_F(WeeklyTest, OtherInputAndTheRunsEndReleaseTheVisit) {
  EXPECT_FALSE(store(cart_screen()));
  ASSERT_EQ(action(store(cart_screen())), "open_game_store");
  // Someone else taps: the screen epoch moves past the one this flow's tap answered.
  ASSERT_EQ(adb::frame_input(SERIAL, adb::screen_epoch(), adb::Tap{5, 5}, false)["ok"], true);
  EXPECT_EQ(summary(store(store_with_card())),
            "recover: Screen changed outside the weekly flow; returning without replaying a claim");
  EXPECT_EQ(claim->phase(), Phase::Returning);
  EXPECT_FALSE(store(store_with_card())) << "the same screen is taken afresh";

  EXPECT_FALSE(see(Seen{.results = true}));
  EXPECT_EQ(claim->phase(), Phase::Idle);
  EXPECT_EQ(claim->note(), "Run ended during the weekly visit; released navigation");
  EXPECT_EQ(count("tap [500,1300]"), 0u);
}

TEST_F(WeeklyTest, EachCaptureCountsOnceAndOnlyWhileFresh) {
  EXPECT_FALSE(store(cart_screen()));
  captured = clock->now();
  EXPECT_FALSE(store(cart_screen())) << "the capture already handled";
  captured = clock->now() - milliseconds(2100);
  EXPECT_FALSE(store(cart_screen())) << "a capture older than 2 s";
  captured.reset();
  EXPECT_FALSE(store(cart_screen())) << "a stale capture clears the stability memory";
  EXPECT_EQ(action(store(cart_screen())), "open_game_store");
  EXPECT_FALSE(store(store_with_card()));
  ASSERT_EQ(action(store(store_with_card())), "open_reward_website");
  EXPECT_FALSE(see(Seen{.game = false}));
  EXPECT_EQ(claim->state(), "waiting_for_verified_website") << "no reading of the browser";
  clock->advance(milliseconds(500));
  captured = clock->now() - seconds(1);  // 2 s old once seen
  EXPECT_FALSE(web(landing()));
  EXPECT_EQ(claim->state(), "waiting_for_verified_website") << "a reading 2 s old";
  captured.reset();
  EXPECT_FALSE(web(landing()));
  EXPECT_EQ(action(web(landing())), "navigate_to_free_gift");
  EXPECT_EQ(inputs().size(), 3u);
}

TEST_F(WeeklyTest, TheHookAsksForThePeriodOnlyWhereItDecides) {
  int asked = 0;
  claim = std::make_unique<ClaimWeeklyGems>(db, clock, [&] {
    ++asked;
    return period;
  });
  claim->configure({{"preview_only", false}, {"action_interval_secs", 1}});
  claim->set_enabled(true);
  through_hook = true;
  ASSERT_NO_FATAL_FAILURE(open_website());
  EXPECT_EQ(asked, 2) << "asked in Idle, not in the store";
  EXPECT_FALSE(web(landing()));
  EXPECT_EQ(asked, 3) << "asked on the website";
  period = 2901;
  EXPECT_FALSE(web(available(50)));
  EXPECT_FALSE(web(available(50)));
  EXPECT_EQ(claim->state(), "waiting_for_reward_period") << "the week changed under the visit";
  period = 2900;
  EXPECT_FALSE(web(available(50)));
  EXPECT_EQ(action(web(available(50))), "claim_weekly_gift");
  const int before = asked;
  EXPECT_FALSE(web(available(50)));
  EXPECT_EQ(asked, before) << "the visit's own period while verifying";
  EXPECT_EQ(stored_progress()->period, 2900);
}

TEST_F(WeeklyTest, VisitLimits) {
  reach_gift_page();
  EXPECT_TRUE(claim->owns_external_navigation());
  EXPECT_TRUE(claim->needs_external_observation());
  clock->advance(seconds(115));
  EXPECT_EQ(summary(web(gift_store(true))), "recover: Weekly session timed out; leaving reward buttons untouched");
  EXPECT_EQ(claim->phase(), Phase::RestoringFocus);
  EXPECT_TRUE(claim->owns_external_navigation());
  EXPECT_FALSE(claim->needs_external_observation());
  clock->advance(seconds(30));
  EXPECT_FALSE(see(Seen{.game = false}));
  EXPECT_EQ(claim->phase(), Phase::Idle);
  EXPECT_EQ(claim->state(), "cooldown");
  EXPECT_FALSE(claim->owns_external_navigation());
}

TEST_F(WeeklyTest, SettingsAndStatus) {
  const auto schema = claim->settings_schema();
  ASSERT_EQ(schema.size(), 3u);
  EXPECT_EQ(schema[1].dump(),
            R"j({"key":"check_interval_secs","label":"Weekly gift check cooldown (s)","max":86400,"min":300,"step":300,)j"
            R"j("type":"number","value":3600.0})j");
  EXPECT_EQ(schema[2]["step"], 0.5);
  claim->configure({{"check_interval_secs", 10}, {"action_interval_secs", 99.0}, {"preview_only", "no"}});
  EXPECT_EQ(claim->settings_schema()[1]["value"], 300.0);
  EXPECT_EQ(claim->settings_schema()[2]["value"], 10.0);
  EXPECT_EQ(claim->settings_schema()[0]["value"], false) << "a text is not a boolean";
  EXPECT_EQ(claim->get_status().dump(),
            R"({"checkpoint":"none","claims":0,"delivery":"none","external_navigation":false,"note":"",)"
            R"("preview_only":false,"preview_ready":false,"reward_period":null,"scrolls":0,"state":"scanning"})");
  EXPECT_EQ(claim->description(), "Claims the free weekly gift through your device\u2019s browser.");
}

TEST(WeeklyRegistry, TheEngineHoldsTheWeeklyClaimAfterTheBattleAutomations) {
  testing_support::TempDir dir;
  auto db = db::Database::open(dir.path() / "registry.db", milliseconds(100));
  ASSERT_TRUE(db) << db.error();
  engine::AutomationEngine engine(nullptr, *db, YAML::Node(), {});
  std::vector<std::string> names;
  for (const auto& info : engine.list_automations()) names.push_back(info["name"]);
  const auto weekly = std::find(names.begin(), names.end(), "claim_weekly_gems");
  ASSERT_NE(weekly, names.end());
  EXPECT_GT(weekly - names.begin(), std::find(names.begin(), names.end(), "workshop_upgrades") - names.begin());
  const Json info = engine.list_automations()[weekly - names.begin()];
  EXPECT_EQ(info["enabled"], false);
  EXPECT_EQ(info["status"]["state"], "scanning");
}

}  // namespace
