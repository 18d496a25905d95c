// The weekly gift claim back in the game: the device commands that restore the game's focus and
// close a leftover browser window, and the in-game delivery of a gift claimed on the website.
#include "claim_weekly_gems_support.hpp"
#include "log_capture.hpp"

namespace {

using namespace weekly_tests;

// Both freeform windows of the scenario, 31 with the browser and 32 with another app, kept so that
// each case can put the phone's task list back after a stack_remove. Building it at namespace
// scope works because the inline constants that scenario() reads are defined earlier in this
// translation unit and so are initialised first.
const Json BOTH_TASKS = scenario()["devices"][0]["tasks"];
// The exact input-log line that inputs() yields for a launch of the game: the kind, a space, then
// the arguments as dumped JSON. Keys come out in alphabetical order, so the literal must keep that
// order.
const std::string GAME_START =
    R"(am_start {"component":"com.TechTreeGames.TheTower/com.unity3d.player.UnityPlayerActivity","extras":{}})";

// Calls the device runner directly, without the claim. A window is removed when its id is listed
// and that task runs the recorded package, and that package is not the game's. With {32, BROWSER}
// the id exists but runs org.notes, so it stays; 77 is in no list. In these cases the game is
// started whether or not a window was removed.
TEST_F(WeeklyTest, RestoringFocusRemovesOnlyTheRecordedBrowserWindow) {
  struct Case {
    std::string name;
    Json app_package;  // discarded: not stored
    std::optional<Popup> window;
    bool ok;
    std::string error;
    std::vector<std::string> inputs;
  };
  // A discarded value cannot be confused with a package that a case wants stored, such as "" or 7,
  // so it can mark the missing setting.
  const Json gone = Json(Json::value_t::discarded);
  const std::vector<Case> cases{
      {"the browser window", GAME, Popup{BROWSER_TASK, BROWSER}, true, "", {R"(stack_remove ["31"])", GAME_START}},
      {"its id now runs another app", GAME, Popup{OTHER_TASK, BROWSER}, true, "", {GAME_START}},
      {"the id is not listed", GAME, Popup{77, BROWSER}, true, "", {GAME_START}},
      {"a window of the game itself", GAME, Popup{BROWSER_TASK, GAME}, true, "", {GAME_START}},
      {"no window", GAME, std::nullopt, true, "", {GAME_START}},
      {"package missing", gone, Popup{BROWSER_TASK, BROWSER}, false, "Game package is not configured", {}},
      {"package empty", "", Popup{BROWSER_TASK, BROWSER}, false, "Game package is not configured", {}},
      {"package not text", 7, Popup{BROWSER_TASK, BROWSER}, false, "Game package is not configured", {}},
      {"package unsafe for the shell", "com.game;reboot", Popup{BROWSER_TASK, BROWSER}, false, "Could not restore game focus", {}},
      {"the game is not installed", "org.missing", std::nullopt, false, "Could not restore game focus",
       {R"(monkey ["-p","org.missing","-c","android.intent.category.LAUNCHER","1"])"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have removed task 31, so the list is restored and both logs are emptied;
    // otherwise the checks below would see leftovers from the previous case.
    phone.update({{"tasks", BOTH_TASKS}}, SERIAL);
    phone.commands(SERIAL, true);
    inputs(true);
    // The missing package is written as JSON null, which replaces the value that SetUp or the
    // previous case stored.
    ASSERT_TRUE(c.app_package.is_discarded() ? db->set_setting("app_package", nullptr) : db->set_setting("app_package", c.app_package));
    const Json answer = device_runner(db, SERIAL, false)(RestoreFocus{c.window}, adb::screen_epoch());
    EXPECT_EQ(answer["ok"], c.ok) << answer.dump();
    // On success the answer carries an explicit null error, so an empty string in the table is
    // turned into null before comparing.
    EXPECT_EQ(answer["error"], c.error.empty() ? Json(nullptr) : Json(c.error));
    // Apart from the refusal for an unconfigured package, failures report the screen epoch just as
    // successes do. It is compared with the epoch read after the call, not with the one passed in.
    if (c.error != "Game package is not configured") {
      EXPECT_EQ(answer["screen_epoch"], adb::screen_epoch());
    }
    EXPECT_EQ(inputs(), c.inputs);
    // The uninstalled game is not in this list: its package name is well formed, so a launch
    // through monkey is tried before the failure is known.
    if (c.error == "Game package is not configured" || c.name == "package unsafe for the shell") {
      EXPECT_TRUE(phone.commands(SERIAL).empty()) << "no device command without a usable game package";
    }
  }
}

// Unlike RestoreFocus, this command does not start the game, and finding nothing to close still
// counts as ok.
TEST_F(WeeklyTest, ClosingALeftoverWindow) {
  struct Case {
    std::string name;
    Popup window;
    bool closed;
  };
  const std::vector<Case> cases{
      {"the recorded browser window", {BROWSER_TASK, BROWSER}, true},
      {"the game's own package", {BROWSER_TASK, GAME}, false},
      {"no longer listed", {77, BROWSER}, false},
      {"its id now runs another app", {OTHER_TASK, BROWSER}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    phone.update({{"tasks", BOTH_TASKS}}, SERIAL);
    inputs(true);
    const Json answer = device_runner(db, SERIAL, false)(CloseLeftover{c.window}, adb::screen_epoch());
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    if (c.closed) {
      EXPECT_EQ(inputs(), (std::vector<std::string>{R"(stack_remove ["31"])"}));
      EXPECT_EQ(answer["screen_epoch"], adb::screen_epoch());
    } else {
      // The whole answer is compared, so a run that closes nothing must not add a screen epoch or
      // an error key.
      EXPECT_EQ(answer, (Json{{"ok", true}, {"closed", false}}));
      EXPECT_TRUE(inputs().empty());
    }
  }
  // A missing game package counts as empty: the browser's window is still closed.
  phone.update({{"tasks", BOTH_TASKS}}, SERIAL);
  ASSERT_TRUE(db->set_setting("app_package", nullptr));
  EXPECT_EQ(device_runner(db, SERIAL, false)(CloseLeftover{{BROWSER_TASK, BROWSER}}, adb::screen_epoch())["ok"], true);
  // The last case of the loop left the input log empty, so this single removal belongs to the call
  // just above.
  EXPECT_EQ(count("stack_remove"), 1u);
}

TEST_F(WeeklyTest, ALeftoverWindowInDryRunStaysRecordedForARealRun) {
  // The window record is planted in the database as if an earlier run had left it; the claim has
  // to find it there by itself.
  ASSERT_TRUE(db->set_setting(popup_key(SERIAL), Json{{"root_task", BROWSER_TASK}, {"package", BROWSER}}));
  dry_run = true;
  EXPECT_FALSE(see(Seen{.store = cart_screen(), .game = false}));
  EXPECT_EQ(claim->state(), "waiting_for_game_focus") << "closed only once the game is in front";
  // store() reports the game in front, the one difference from the frame before, and that lets the
  // close go ahead.
  auto event = store(cart_screen());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->dump(),
            R"({"action":"close_leftover_browser_popup","automation":"claim_weekly_gems","dry_run":true,)"
            R"("event":"weekly_gems_action","ok":true,"task":31})");
  // The dry run forgets the window in memory but leaves the stored row alone. Forgetting it keeps
  // the same run from announcing the close again on each frame; keeping the row lets a later real
  // run do the work.
  EXPECT_FALSE(claim->records().popup);
  EXPECT_NE(action(store(cart_screen())), "close_leftover_browser_popup") << "dropped for this run";
  EXPECT_EQ(stored(popup_key(SERIAL)), (Json{{"package", BROWSER}, {"root_task", BROWSER_TASK}}));
  EXPECT_EQ(sent("am stack"), 0u);

  dry_run = false;
  // A new claim on the same database stands for a restart: it knows the window only from the
  // stored row.
  claim = fresh_claim();
  EXPECT_TRUE(claim->claim_observation_due());
  clock->advance(seconds(3600));
  auto closed = store(cart_screen());
  EXPECT_EQ(action(closed), "close_leftover_browser_popup");
  EXPECT_EQ((*closed)["ok"], true);
  EXPECT_EQ(inputs(), (std::vector<std::string>{R"(stack_remove ["31"])"}));
  // After a real close the row is cleared. stored() reads JSON null as no value, so this holds for
  // a null as well as for an absent key.
  EXPECT_EQ(stored(popup_key(SERIAL)), std::nullopt);
}

TEST_F(WeeklyTest, RestoringFocusAfterAPopupRemovesItsWindow) {
  ASSERT_NO_FATAL_FAILURE(open_website());
  ASSERT_EQ(action(web(with_popup(landing()))), "maximize_browser_popup");
  // Maximised: the page now shows without the popup; the login wall sends the flow back.
  ASSERT_EQ(kind(web(page(browser::Page::login_required))), "weekly_gems_recovery");
  // Neither the game nor a page is visible in this frame, so what is restored comes from the
  // claim's own phase and window record.
  auto restored = see(Seen{.game = false});
  ASSERT_EQ(action(restored), "restore_game_focus");
  EXPECT_EQ((*restored)["ok"], true);
  // Taps land in the middle of their target: the cart at (900,100), sized 80 by 60, gives
  // [940,130], and the website card at (300,1200), sized 400 by 200, gives [500,1300]. The third
  // tap is the popup's maximize point, used as it is. The window goes before the game is started.
  EXPECT_EQ(inputs(), (std::vector<std::string>{"tap [940,130]", "tap [500,1300]", "tap [1000,320]",
                                                R"(stack_remove ["31"])", GAME_START}));
  EXPECT_EQ(stored(popup_key(SERIAL)), std::nullopt) << "a restored focus clears the window record";
  EXPECT_FALSE(claim->records().popup);
}

TEST_F(WeeklyTest, DeliveryFollowUpFromIdle) {
  // Confirmed on the website in an earlier run, without a confirmation time.
  ASSERT_TRUE(db->set_setting(progress_key(SERIAL), to_json(Progress{2900, Checkpoint::confirmed, 50, Delivery::pending, std::nullopt})));
  testing_support::LogCapture logs;
  // store() moves the clock on by one second before it observes, so the first observation happens
  // at now + 1.
  const std::int64_t start = automations::claim_family::utc_seconds(clock->utc()) + 1;
  EXPECT_FALSE(store(cart_screen()));
  EXPECT_EQ(claim->state(), "awaiting_game_reward");
  EXPECT_EQ(stored_progress()->confirmed_at, start) << "the 120 s count starts now";
  // Another amount's reward screen is never taken for this gift.
  for (int i = 0; i < 30; ++i) {
    see(Seen{.store = reward_screen(70)}, seconds(5));
    ASSERT_EQ(claim->phase(), Phase::Idle);
    if (claim->state() != "awaiting_game_reward") break;
  }
  EXPECT_EQ(claim->state(), "claimed_this_week");
  EXPECT_GE(automations::claim_family::utc_seconds(clock->utc()) - start, 120);
  // With 5 s steps the wait can end at 120 s if the limit itself counts as over, or at 125 s if it
  // must be passed; both are accepted.
  EXPECT_LE(automations::claim_family::utc_seconds(clock->utc()) - start, 125);
  EXPECT_EQ(stored_progress()->delivery, Delivery::unverified);
  EXPECT_EQ(claim->note(),
            "Weekly reward was claimed on the website, but the in-game reward screen was not seen; delivery is unverified");
  std::size_t warned = 0;
  for (const auto& r : logs.records())
    if (r.message == "[claim_weekly_gems] No in-game reward screen within 120s of the confirmed website claim; "
                     "recording delivery as unverified")
      ++warned;
  // The message must appear exactly once, although many frames were observed while waiting.
  EXPECT_EQ(warned, 1u);
  EXPECT_TRUE(inputs().empty());
}

// A dry run can reach the end of the delivery wait in its state but must leave the record pending,
// in the database and in memory. The real run that follows then still finds a gift to collect.
TEST_F(WeeklyTest, ADryRunFollowUpStoresNothingAndTheRealRunStillTakesTheReward) {
  // Read once, before the loop, while the clock runs on. The first case uses 150 + 3 + 3600
  // seconds, so when the second starts its time is already 4353 s old rather than 600; both lie
  // well past the 120 s limit.
  const std::int64_t now = automations::claim_family::utc_seconds(clock->utc());
  struct Case {
    const char* name;
    std::optional<std::int64_t> confirmed_at;
    const char* dry_state;
  } cases[] = {
      {"no confirmation time", std::nullopt, "awaiting_game_reward"},
      {"window over", now - 600, "claimed_this_week"},
      {"oldest time there is", std::numeric_limits<std::int64_t>::min(), "claimed_this_week"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Progress confirmed{2900, Checkpoint::confirmed, 50, Delivery::pending, c.confirmed_at};
    ASSERT_TRUE(db->set_setting(progress_key(SERIAL), to_json(confirmed)));
    dry_run = true;
    claim = fresh_claim();
    // This covers 150 s, more than the 120 s limit. Without a confirmation time the state still
    // stays at waiting, since the dry run records no start for the count.
    for (int i = 0; i < 30; ++i) see(Seen{.store = cart_screen()}, seconds(5));
    EXPECT_EQ(claim->state(), c.dry_state);
    EXPECT_EQ(stored(progress_key(SERIAL)), to_json(confirmed));
    EXPECT_EQ(claim->records().progress, confirmed);

    dry_run = false;
    claim = fresh_claim();
    // A matching reward screen on the very first frame takes precedence over the expired wait, so
    // the delivery does not become unverified. Two more matching frames follow before the tap.
    EXPECT_FALSE(store(reward_screen(50)));
    EXPECT_EQ(claim->phase(), Phase::Returning) << "the gift's reward is still to be taken";
    EXPECT_FALSE(store(reward_screen(50)));
    EXPECT_EQ(action(store(reward_screen(50))), "claim_weekly_game_reward");
    EXPECT_EQ(stored_progress()->delivery, Delivery::attempted);
    clock->advance(seconds(3600));
  }
}

TEST_F(WeeklyTest, DeliveryOfAMatchingRewardScreen) {
  ASSERT_TRUE(db->set_setting(progress_key(SERIAL), to_json(Progress{2900, Checkpoint::confirmed, 50, Delivery::pending, 1})));
  EXPECT_FALSE(store(reward_screen(50)));
  EXPECT_EQ(claim->phase(), Phase::Returning) << "the reward screen of this gift starts the visit directly";
  EXPECT_EQ(claim->state(), "finishing_game_reward");
  // Amount 70 comes twice in a row to show that a steady reading does not make up for a wrong
  // amount. The last frame has no readable amount, and that does not match either.
  for (const auto& other : {std::optional<std::int64_t>(70), std::optional<std::int64_t>(70), std::optional<std::int64_t>()})
    EXPECT_FALSE(store(reward_screen(other))) << "a reward screen of another amount is not this gift's";
  EXPECT_FALSE(store(reward_screen(50)));
  {
    WriteLock lock(dir.path() / "weekly.db");
    ASSERT_TRUE(lock.held());
    // This is the second matching frame in a row, the one that would tap. The attempted delivery
    // has to be stored first, and the lock makes that write fail, so the tap is withheld.
    EXPECT_EQ(kind(store(reward_screen(50))), "weekly_gems_recovery") << "no reward tap without its record";
  }
  EXPECT_EQ(count("tap"), 0u);
  // After the failed write, two matching frames are needed again before the tap.
  EXPECT_FALSE(store(reward_screen(50)));
  ASSERT_EQ(action(store(reward_screen(50))), "claim_weekly_game_reward");
  EXPECT_EQ(stored_progress()->delivery, Delivery::attempted);

  // A restart meets the attempted delivery: it is completed once the store's return control
  // stands still, then the store is left and the cart ends the visit.
  claim = fresh_claim();
  clock->advance(seconds(3600));
  EXPECT_FALSE(store(reward_screen(50)));
  EXPECT_EQ(claim->phase(), Phase::Returning);
  // The reward screen is still showing but the delivery is already recorded as attempted, so these
  // frames do not tap it a second time; the input list at the end holds just one reward tap.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(store(reward_screen(50)));
  EXPECT_FALSE(store(store_page()));
  EXPECT_EQ(stored_progress()->delivery, Delivery::attempted);
  // The second identical store page completes the delivery, and leaving the store waits for the
  // frame after that. Completion is therefore stored before the return tap.
  EXPECT_FALSE(store(store_page()));
  EXPECT_EQ(stored_progress()->delivery, Delivery::complete);
  EXPECT_EQ(action(store(store_page())), "return_to_game");
  EXPECT_FALSE(store(cart_screen()));
  EXPECT_EQ(claim->phase(), Phase::Idle);
  EXPECT_EQ(inputs(), (std::vector<std::string>{"tap [540,1750]", "tap [60,70]"}));
}

TEST_F(WeeklyTest, LeavingAStoreItCannotRead) {
  // The website card is on cooldown: the flow goes back through the game's own controls.
  auto cooling = store_page();
  // An hour of cooldown left on the card; two frames showing it are needed before the flow turns
  // back.
  cooling.website_available_in_secs = 3600;
  EXPECT_FALSE(store(cart_screen()));
  ASSERT_EQ(action(store(cart_screen())), "open_game_store");
  EXPECT_FALSE(store(cooling));
  EXPECT_FALSE(store(cooling));
  EXPECT_EQ(claim->phase(), Phase::Returning);
  EXPECT_EQ(claim->note(), "Weekly gift is on cooldown in the game store");

  // Nothing readable: after 6 s the missions reader's close control is tapped.
  missions::Observation settings;
  settings.settings_close = at(980, 80, 60, 60);
  EXPECT_FALSE(see(Seen{.missions = settings, .scene = game_state::Scene::unknown}));
  // The first unreadable frame starts the wait. This one comes 5 s later and is too early; the
  // next, one second on, reaches 6 s and acts.
  EXPECT_FALSE(see(Seen{.missions = settings, .scene = game_state::Scene::unknown}, seconds(5)));
  EXPECT_EQ(action(see(Seen{.missions = settings, .scene = game_state::Scene::unknown})), "escape");
  EXPECT_EQ(claim->note(), "Store controls were not recognized; leaving the store to return to the game");
  // Another game screen twice in a row ends the visit.
  EXPECT_FALSE(see(Seen{.scene = game_state::Scene::labs}));
  EXPECT_EQ(claim->phase(), Phase::Returning);
  EXPECT_FALSE(see(Seen{.scene = game_state::Scene::labs}));
  EXPECT_EQ(claim->phase(), Phase::Idle);
  EXPECT_EQ(claim->note(), "Store is no longer open; back in the game");
  // The close control at (980,80), sized 60 by 60, has its middle at (1010,110). One tap in total
  // shows that the escape was not repeated on the later frames.
  EXPECT_EQ(count("tap [1010,110]"), 1u);
}

}  // namespace
