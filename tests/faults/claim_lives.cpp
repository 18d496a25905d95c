/*
 * Runs one claim member in a forked child, called a life, against a simulated phone, and lets the
 * parent watch, kill and judge it. A flow gives the member its screens, transitions and expected
 * reward inputs; scenario() turns that into the phone's setup and start() forks the life. The life
 * reports text lines over a pipe, which wait_until(), wait_end() and Life::read() gather. A full
 * disk, a failed file system or a held database is brought in from inside the life. The folder and
 * database helpers then read what the lives left on disk.
 */
#include "claim_lives.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "adb.hpp"
#include "automations/claim_daily_gems.hpp"
#include "automations/claim_daily_missions.hpp"
#include "automations/claim_event_medals.hpp"
#include "automations/claim_guild_rewards.hpp"
#include "automations/claim_weekly_gems.hpp"
#include "automations/gem_claim.hpp"
#include "guild_pages.hpp"
#include "logging.hpp"
#include "program_run.hpp"

namespace faults {

namespace {

using namespace std::chrono_literals;
using claim_tests::BACK;
using claim_tests::control;
using claim_tests::home;
using claim_tests::MENU;
using claim_tests::menu_with;
using claim_tests::MenuEntry;
using claim_tests::SKIP;
using game_state::Scene;
namespace fs = std::filesystem;

// A tap on `from` inside `box` shows `to`.
Json tap(const std::string& from, const screen_controls::Target& box, const std::string& to) {
  // The region is written as two corners, not as origin and size: the static gem's bounds of 80 by
  // 80 at (500, 1160) become {500, 1160, 580, 1240}.
  const auto& r = box.bounds;
  return {{"on", "tap"}, {"from", from}, {"region", {r.x, r.y, r.x + r.width, r.y + r.height}}, {"screen", to}};
}


// ---- the daily gems --------------------------------------------------------------------

const auto CART = control(900, 100), OFFER = control(300, 1000), POPUP_CLAIM = control(400, 1500);

// The badge is the whole difference between the screen the visit starts on and the one it ends on:
// the cart stays in both.
Screen game(bool badge) {
  daily_gems::Observation o;
  o.cart = CART;
  o.notification = badge;
  return Screen{Scene::home, o};
}
// The flow uses two states of this page: offer present and not consumed before the claim, and no
// offer but a countdown of 36,000 s (ten hours) after it. The return control is there in both, so
// the visit can leave either way.
Screen store(bool offer, bool consumed) {
  daily_gems::Observation o;
  o.in_store = true;
  if (offer) o.free_offer = OFFER;
  o.return_to_game = BACK;
  o.unavailable = consumed;
  o.gem_amount = 20;
  if (consumed) o.available_in_secs = 36'000;
  o.store_layout = 2;
  return Screen{Scene::store, o};
}
// The popup keeps the store's scene but leaves in_store unset, so the reward control and its
// amount are all the member has to recognise it by.
Screen popup() {
  daily_gems::Observation o;
  o.reward_claim = POPUP_CLAIM;
  o.gem_amount = 20;
  return Screen{Scene::store, o};
}

// The clean visit is cart, offer, popup claim, back, which makes the four inputs; the second and
// third land on reward controls. The extra transition from the store straight back leads to
// "game", where the badge still shows, because nothing was claimed on that path.
Flow daily_gems() {
  return Flow{
      .id = "claim_daily_gems",
      .key = std::string("automation.claim_daily_gems.progress.") + SERIAL,
      .make = [](auto db, auto clock) { return std::make_unique<automations::claim_daily_gems::ClaimDailyGems>(db, clock); },
      .frame_gap = 2100ms,
      .resume_age = 90,
      .inputs = 4,
      .reward_inputs = {2, 3},
      .first = "game",
      .screens = {{"game", game(true)}, {"store", store(true, false)}, {"popup", popup()},
                  {"consumed", store(false, true)}, {"home", game(false)}},
      .transitions = Json::array({tap("game", CART, "store"), tap("store", OFFER, "popup"), tap("popup", POPUP_CLAIM, "consumed"),
                                  tap("consumed", BACK, "home"), tap("store", BACK, "game")}),
      .rewards = {{"store", OFFER.bounds}, {"popup", POPUP_CLAIM.bounds}},
      .reward_screen = "store",
      .in_flight =
          [](const Json& r) {
            // There are two reward taps, so two checkpoints count as a tap in flight. A record
            // without a checkpoint matches neither and counts as none.
            const std::string c = r.value("checkpoint", "");
            return c == "free_tapped" || c == "reward_tapped";
          },
  };
}

// ---- the menu's members: missions, event medals, guild ---------------------------------------

namespace daily_missions {
const auto ENTRY = control(400, 1300), CLAIM = control(800, 600);
// Before the claim the page shows 4 completed and a claim control; after it, 5 and no control. The
// return control is present in both, so the member can leave whether or not it claimed.
Screen page(std::uint32_t completed, bool claim) {
  missions::Observation m;
  m.in_missions = true;
  m.completed = completed;
  m.return_to_game = BACK;
  if (claim) m.daily_claim = CLAIM;
  m.daily_viewport = workshop::Bounds{0, 500, 1080, 1000};
  m.daily_layout = 1;
  return Screen{Scene::missions, std::nullopt, m};
}
// The first three inputs are the menu, its entry and the claim, hence reward input 3. Going back
// from "open" leads to "home", with the badge argument still true, while going back from "claimed"
// leads to "done", so a visit that left without claiming finds the same starting screen again.
Flow flow() {
  return Flow{
      .id = "claim_daily_missions",
      .key = std::string("automation.claim_daily_missions.progress.") + SERIAL,
      .make =
          [](auto db, auto clock) {
            auto m = std::make_unique<automations::claim_daily_missions::ClaimDailyMissions>(db, clock);
            // The weekly claim is turned off so that the visit has the single reward listed in
            // this flow; a second one would break the input numbers and the count of reported
            // rewards.
            m->configure(automations::Settings{{"claim_weekly", false}});
            return m;
          },
      .frame_gap = 1100ms,
      .resume_age = 20,
      .inputs = 6,
      .reward_inputs = {3},
      .first = "home",
      .screens = {{"home", home(true)}, {"menu", menu_with(MenuEntry::missions, ENTRY)}, {"open", page(4, true)},
                  {"claimed", page(5, false)}, {"done", home(false)}},
      .transitions = Json::array({tap("home", MENU, "menu"), tap("menu", ENTRY, "open"), tap("open", CLAIM, "claimed"),
                                  tap("claimed", BACK, "done"), tap("open", BACK, "home")}),
      .rewards = {{"open", CLAIM.bounds}},
      .reward_screen = "open",
      .in_flight = [](const Json& r) { return r.contains("pending") && !r["pending"].is_null(); },
  };
}
}  // namespace daily_missions

namespace event_medals {
const auto ENTRY = control(400, 1100), TAB = control(700, 400), QUEST_CLAIM = control(800, 850);
// The medal count goes from 1200 to 1250 across the claim, which is the 50 the quest's claim
// carries, so the two pages agree with each other. Quests are filled in only when the tab is
// selected; before that the page offers just the tab and the way back.
Screen page(bool selected, bool claimable) {
  event_rewards::Observation e;
  e.in_events = true;
  e.missions_selected = selected;
  e.missions_tab = TAB;
  e.medals = claimable ? 1200 : 1250;
  e.return_to_game = BACK;
  e.viewport = workshop::Bounds{0, 600, 1080, 1400};
  e.layout = 7;
  if (selected) {
    event_rewards::Quest q{"kill bosses", claimable ? 2u : 3u, 3, workshop::Bounds{50, 800, 900, 200}, std::nullopt};
    if (claimable) q.claim = event_rewards::Claim{QUEST_CLAIM, 50};
    e.quests = {q};
  }
  return Screen{Scene::events, std::nullopt, std::nullopt, e};
}
// One more step than the missions: the tab has to be tapped before the quest shows, which moves
// the reward tap to input 4.
Flow flow() {
  return Flow{
      .id = "claim_event_medals",
      .key = std::string("automation.claim_event_medals.progress.") + SERIAL,
      .make = [](auto db, auto clock) { return std::make_unique<automations::claim_event_medals::ClaimEventMedals>(db, clock); },
      .frame_gap = 1100ms,
      .resume_age = 20,
      .inputs = 7,
      .reward_inputs = {4},
      .first = "home",
      .screens = {{"home", home(true)}, {"menu", menu_with(MenuEntry::events, ENTRY)},
                  {"tabs", page(false, false)}, {"open", page(true, true)}, {"claimed", page(true, false)},
                  {"done", home(false)}},
      .transitions = Json::array({tap("home", MENU, "menu"), tap("menu", ENTRY, "tabs"), tap("tabs", TAB, "open"),
                                  tap("open", QUEST_CLAIM, "claimed"), tap("claimed", BACK, "done"), tap("open", BACK, "home"),
                                  tap("tabs", BACK, "home")}),
      .rewards = {{"open", QUEST_CLAIM.bounds}},
      .reward_screen = "open",
      .in_flight = [](const Json& r) { return r.contains("pending") && !r["pending"].is_null(); },
  };
}
}  // namespace event_medals

namespace guild {
using claim_tests::GUILD_ENTRY;
using claim_tests::GUILD_MEMBERS;
using claim_tests::guild_chests;
using claim_tests::guild_page;
using claim_tests::guild_splash;
using missions::RewardState;
// The 250 chest, reached by the contribution of 320; 500 is shown available but lies above it:
// never tapped.
const auto CHEST = *claim_tests::guild_chest(250, RewardState::available).target;
// Only the second chest differs between the two pages. The third stays available even after the
// claim, so a member that ignored the contribution would have something wrong to tap.
Screen page(bool members, bool claimed) {
  return guild_page(members, guild_chests(RewardState::claimed, claimed ? RewardState::claimed : RewardState::available,
                                          RewardState::available, RewardState::locked));
}
// Six inputs: menu, guild entry, members, chest, splash, back. The splash is listed as a reward
// beside the chest, so a repeated tap on either is counted, and both 4 and 5 are reward inputs.
Flow flow() {
  return Flow{
      .id = "claim_guild_rewards",
      .key = std::string("automation.claim_guild_rewards.progress.") + SERIAL,
      .make = [](auto db, auto clock) { return std::make_unique<automations::claim_guild_rewards::ClaimGuildRewards>(db, clock); },
      .frame_gap = 1100ms,
      .resume_age = 60,
      .inputs = 6,
      .reward_inputs = {4, 5},
      .first = "home",
      .screens = {{"home", home(true)}, {"menu", menu_with(MenuEntry::guild, GUILD_ENTRY)},
                  {"guild", page(false, false)}, {"members", page(true, false)}, {"splash", guild_splash()},
                  {"claimed", page(true, true)}, {"done", home(false)}},
      .transitions = Json::array({tap("home", MENU, "menu"), tap("menu", GUILD_ENTRY, "guild"), tap("guild", GUILD_MEMBERS, "members"),
                                  tap("members", CHEST, "splash"), tap("splash", SKIP, "claimed"), tap("claimed", BACK, "done"),
                                  tap("members", BACK, "home"), tap("guild", BACK, "home")}),
      .rewards = {{"members", CHEST.bounds}, {"splash", SKIP.bounds}},
      .reward_screen = "members",
      .in_flight = [](const Json& r) {
        // A pending entry marked abandoned is one the member has given up on, so the next life is
        // not expected to speak of resuming it.
        return r.contains("pending") && r["pending"].is_object() && !r["pending"].value("abandoned", false);
      },
  };
}
}  // namespace guild

// ---- the static gem ----------------------------------------------------------------------

namespace static_gem {
// The gem sits at (540, 1200); its tap lands within a quarter of its size of the centre.
const cv::Rect GEM(500, 1160, 80, 80);
// The match gives the gem's centre and GEM its top left corner: 540 - 40 = 500 and 1200 - 40 =
// 1160. A quarter of 80 is 20, so taps fall between 520 and 560 across, well inside the box. The
// member gets no database, and recorded is false, so kill cases that depend on a stored record are
// left out for it.
Flow flow() {
  detector::GemMatch gem;
  gem.label = "static_gem.png";
  gem.confidence = 0.93;
  gem.x = 540;
  gem.y = 1200;
  gem.width = gem.height = 80;
  const auto box = screen_controls::Target{GEM, 0.95};
  return Flow{
      .id = "static_gem",
      .key = "faults.static_gem.keeps_no_record",
      .make =
          [](auto, auto clock) {
            auto m = std::make_unique<automations::gem_claim::StaticGemAutomation>(nullptr, clock);
            // The wait before the tap is kept short and the configured jitter is zero, so the tap
            // comes after few frames.
            m->configure(automations::Settings{{"claim_delay_min", 0.5}, {"claim_delay_max", 1.0}, {"click_jitter_px", 0}});
            return m;
          },
      .frame_gap = 1100ms,
      .resume_age = 0,
      .inputs = 1,
      .reward_inputs = {1},
      .first = "gem",
      .screens = {{"gem", Screen{Scene::battle}}, {"battle", Screen{Scene::battle}}},
      .transitions = Json::array({tap("gem", box, "battle")}),
      .rewards = {{"gem", GEM}},
      .reward_screen = "gem",
      .in_flight = [](const Json&) { return false; },
      .says = {},
      .recorded = false,
      .gems = {{"gem", gem}},
      .due =
          [](automations::Automation& m, const std::string& shown) {
            // Frames go on while the gem shows and, after it has gone, for as long as the member
            // is in its Delay phase. With the first condition alone the life would end while the
            // member was still waiting.
            return shown == "gem" ||
                   static_cast<automations::gem_claim::StaticGemAutomation&>(m).phase() == automations::gem_claim::ClaimPhase::Delay;
          },
  };
}
}  // namespace static_gem

// ---- the moving gem ------------------------------------------------------------------------

namespace moving_gem {
// The gem drifts right along y = 1000 by 40 px a frame from x = 200; the search hands over
// where it will be when the tap lands, a frame's drift ahead. A tap anywhere on its path
// takes it.
const cv::Rect PATH(100, 940, 880, 120);
// The position depends only on the frame number, so a rerun sees the same drift. Frame 1 puts the
// gem at x = 240 with its target at 280; frame 15 at 800 with its target at 840; at frame 16 the
// drift wraps (640 % 640 = 0) and the gem is back at 200. Targets therefore stay within PATH,
// which spans x from 100 to 980. On any other screen there is no reading at all.
std::optional<automations::GemReading> reading(const std::string& shown, std::uint64_t frame) {
  if (shown != "gem") return std::nullopt;
  detector::GemMatch gem;
  gem.label = "orbit_gem";
  gem.confidence = 0.9;
  gem.x = 200 + static_cast<std::int32_t>((frame * 40) % 640);
  gem.y = 1000;
  gem.width = gem.height = 70;
  detector::GemMatch target = gem;
  target.x += 40;
  return automations::GemReading{gem, std::nullopt, target, "confirmed"};
}
// The reward box is the gem's whole path, since the tap's place depends on the frame on which the
// member decides to send it.
Flow flow() {
  return Flow{
      .id = "moving_gem",
      .key = "faults.moving_gem.keeps_no_record",
      .make =
          [](auto, auto clock) {
            auto m = std::make_unique<automations::gem_claim::MovingGemAutomation>(nullptr, clock);
            m->configure(automations::Settings{{"post_claim_cooldown", 1.0}});
            return m;
          },
      .frame_gap = 500ms,
      .resume_age = 0,
      .inputs = 1,
      .reward_inputs = {1},
      .first = "gem",
      .screens = {{"gem", Screen{Scene::battle}}, {"battle", Screen{Scene::battle}}},
      .transitions = Json::array({tap("gem", screen_controls::Target{PATH, 0.95}, "battle")}),
      .rewards = {{"gem", PATH}},
      .reward_screen = "gem",
      .in_flight = [](const Json&) { return false; },
      .says = {},
      .recorded = false,
      .reading = reading,
      .due = [](automations::Automation&, const std::string& shown) { return shown == "gem"; },
  };
}
}  // namespace moving_gem

// ---- the weekly gift -------------------------------------------------------------------------

namespace weekly {
constexpr const char* GAME = "com.TechTreeGames.TheTower";
const auto CARD = control(300, 1200, 400, 200), NAVIGATE = control(400, 900, 280, 90), CLAIM = control(460, 1500, 160, 80),
           REWARD = control(440, 1700, 200, 100), STORE_BACK = control(20, 40);

// Every game screen of this flow, the store included, is given the home scene; what tells them
// apart is the observation they carry.
Screen in_game(daily_gems::Observation o) { return Screen{Scene::home, o}; }
daily_gems::Observation cart() {
  daily_gems::Observation o;
  o.cart = CART;
  return o;
}
// The website card is what starts the trip to the browser. It lies inside the store's viewport,
// which covers y from 400 to 2000.
daily_gems::Observation store() {
  daily_gems::Observation o;
  o.in_store = true;
  o.return_to_game = STORE_BACK;
  o.store_viewport = workshop::Bounds{0, 400, 1080, 1600};
  o.store_layout = 1;
  o.website = CARD;
  return o;
}
daily_gems::Observation reward() {
  daily_gems::Observation o;
  o.reward_claim = REWARD;
  o.gem_amount = 50;
  return o;
}
// A browser page sets web and clears game, so the snapshot does not pass for a game screen. The
// landing page carries no gem amount: it has only the way on to the page with the gift.
Screen web(browser::Page kind, std::optional<screen_controls::Target> navigation = {},
           std::optional<screen_controls::Target> claim = {}) {
  browser::Observation o;
  o.page = kind;
  o.origin = "store.example";
  o.viewport = workshop::Bounds{0, 200, 1080, 2000};
  o.navigation = navigation;
  o.claim = claim;
  if (kind != browser::Page::landing) o.gem_amount = 50;
  Screen s;
  s.web = o;
  s.game = false;
  return s;
}
// The visit goes from cart to store, website card, landing page, gift, back to the game by an am
// start, and the in-game reward. That makes six inputs, with the gift tap as 4 and the in-game tap
// as 6; input 5 is the am start, which is why the harness holds those as well as taps and swipes.
Flow flow() {
  return Flow{
      .id = "claim_weekly_gems",
      .key = automations::claim_weekly_gems::progress_key(SERIAL),
      .make =
          [](auto db, auto clock) {
            (void)db->set_setting("app_package", GAME);
            auto m = std::make_unique<automations::claim_weekly_gems::ClaimWeeklyGems>(db, clock, [] {
              // The period is fixed at 2900, and the log lines expected in says name that number,
              // so the two have to change together.
              return std::optional<std::int64_t>(2900);
            });
            m->configure(automations::Settings{{"preview_only", false}, {"action_interval_secs", 1}});
            return m;
          },
      .frame_gap = 1100ms,
      // Past the time the game has to show the reward of a confirmed gift.
      .resume_age = 120,
      .inputs = 6,
      .reward_inputs = {4, 6},
      .first = "cart",
      .screens = {{"cart", in_game(cart())},
                  {"store", in_game(store())},
                  {"landing", web(browser::Page::landing, NAVIGATE)},
                  {"available", web(browser::Page::available, std::nullopt, CLAIM)},
                  {"owned", web(browser::Page::unavailable)},
                  {"reward", in_game(reward())},
                  {"home", in_game(cart())}},
      // The game comes back in front showing the gift's reward only after the gift was taken.
      .transitions = Json::array({tap("cart", CART, "store"), tap("home", CART, "store"), tap("store", CARD, "landing"), tap("landing", NAVIGATE, "available"),
                                  tap("available", CLAIM, "owned"), am_start("owned", "reward"), am_start("", "home"),
                                  tap("reward", REWARD, "home"), tap("store", STORE_BACK, "home")}),
      .rewards = {{"available", CLAIM.bounds}, {"reward", REWARD.bounds}},
      .reward_screen = "available",
      .in_flight =
          [](const Json& r) { return r.value("checkpoint", "") == "attempted" || r.value("delivery", "") == "attempted"; },
      .says =
          [](const Json& r, bool) {
            // The record can hold two attempts, the website claim and the in-game delivery. The
            // checkpoint is looked at first, so a record with both marked expects the line about
            // the website claim.
            return std::string(r.value("checkpoint", "") == "attempted"
                                   ? "[claim_weekly_gems] The weekly claim tap recorded for period 2900 was sent"
                                   : "[claim_weekly_gems] Resuming the in-game reward tap recorded for period 2900");
          },
      .device = {{"packages",
                  {{GAME, {{"activity", "com.unity3d.player.UnityPlayerActivity"}}},
                   {"com.android.chrome", {{"activity", "com.google.android.apps.chrome.Main"}}}}}},
      // A gift taken on the website shows its reward in the game.
      .player_returns = {{"landing", "cart"}, {"available", "cart"}, {"owned", "reward"}},
  };
}
}  // namespace weekly


}  // namespace

// An empty from leaves the key out, so the transition is not tied to one screen. The weekly gift
// uses that for the game coming to the front from anywhere but "owned".
Json am_start(const std::string& from, const std::string& to) {
  Json t{{"on", "am_start"}, {"screen", to}};
  if (!from.empty()) t["from"] = from;
  return t;
}

// Each line goes out in one unbuffered write, so what a life has said stays in the pipe even if it
// is killed right after. A stdio buffer would die with the process. The result is dropped on
// purpose, as the life has nobody else to tell.
void say(int fd, const std::string& line) {
  const std::string text = line + "\n";
  (void)!write(fd, text.data(), text.size());
}

namespace {

// Runs a system tool and waits for it; its exit status.
int run(const std::vector<std::string>& argv) {
  // Flushed before the fork so that the child does not start with a copy of the parent's pending
  // output.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    // execv wants pointers to non-const characters but does not change the strings. They belong to
    // argv, which outlives the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Only standard output is silenced; a tool's error messages still reach the test's output.
    const int quiet = ::open("/dev/null", O_WRONLY);
    dup2(quiet, 1);
    execv(args[0], args.data());
    // Reached only if execv failed. _exit keeps the child from running the test program's exit
    // handlers and from flushing its streams.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A tool ended by a signal has no exit status, so it is given 128, which callers treat as a
  // failure like any other high number.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Mounts the image on `at` in a mount namespace of this process alone, so nothing of it
// reaches another test and it goes away with the process.
void mount_private(const fs::path& image, const fs::path& at, const std::string& options) {
  if (unshare(CLONE_NEWNS) != 0) throw std::runtime_error(std::string("unshare: ") + std::strerror(errno));
  // A new namespace starts with the sharing settings of the old one. Where the root is shared, a
  // mount made here would spread back to the rest of the system, so this has to come after unshare
  // and before the mount.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    throw std::runtime_error(std::string("private mounts: ") + std::strerror(errno));
  if (run({"/usr/bin/mount", "-o", options, image.string(), at.string()}) != 0)
    throw std::runtime_error("cannot mount " + image.string());
}

std::int64_t utc_of(const automations::ManualClock& clock) {
  return std::chrono::floor<std::chrono::seconds>(clock.utc().time_since_epoch()).count();
}

}  // namespace

// Call this in the life itself, before its log or database is opened: the signal setting and the
// mount belong to the process, and files opened earlier would lie in the folder underneath the
// mount.
void meet_hazards(const Hazards& hazards, const fs::path& data) {
  signal(SIGXFSZ, SIG_IGN);  // a file at its size limit fails its write, as a full disk does
  if (!hazards.image.empty()) {
    mount_private(hazards.image, data, "loop,errors=remount-ro");
    // The mount hides the logs folder that Folder made, so it is made again inside the image.
    fs::create_directories(data / "logs");
  }
}

// Only the soft limit moves, so the process may raise it again later. At a limit of 0 writes to
// regular files fail, while pipes are not affected, so the life can still report what happens to
// it.
void fill_disk(bool full) {
  rlimit r{};
  getrlimit(RLIMIT_FSIZE, &r);
  r.rlim_cur = full ? 0 : RLIM_INFINITY;
  setrlimit(RLIMIT_FSIZE, &r);
}

// Finds the device mounted exactly at the given folder and writes to the error trigger that ext4
// keeps for it: /dev/loop3 leads to /sys/fs/ext4/loop3/trigger_fs_error. What follows depends on
// the mount options; with errors=remount-ro the file system turns read-only. It throws if no such
// mount is found or the trigger could not be written.
void break_file_system(const fs::path& at) {
  std::ifstream mounts("/proc/self/mounts");
  for (std::string dev, point, rest; mounts >> dev >> point && std::getline(mounts, rest);)
    if (point == at.string() && dev.starts_with("/dev/")) {
      std::ofstream trigger("/sys/fs/ext4/" + fs::path(dev).filename().string() + "/trigger_fs_error");
      trigger << "the data folder's disk failed";
      trigger.flush();
      if (trigger) return;
    }
  throw std::runtime_error("cannot fail the file system on " + at.string());
}

// The steady clock is shared by all processes on the machine, so a stamp taken in a life can be
// compared with times taken in the parent. stamp() turns these nanoseconds into seconds.
std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

// The child's whole life: frames while the member has something due (and, with keep-going
// hazards, until it is due again).
[[noreturn]] void live(const Flow& flow, testing_support::SimPhone& phone, const fs::path& data, std::int64_t utc_start,
                       int out, const Hazards& hazards) {
  // Every path out of here ends in _exit, with 0 for a finished life and 3 for an exception.
  // Returning would let the forked child carry on with the parent's tests. wait_end() accepts only
  // 0.
  try {
    meet_hazards(hazards, data);
    phone.reopen_control();
    adb::testing::forget_device_features();
    auto sink = logging::open_file_sink(data / "logs");
    if (!sink) throw std::runtime_error(sink.error());
    logging::set_sink(*sink);
    auto opened = db::Database::open(data / std::string(app::DATABASE_FILE));
    if (!opened) throw std::runtime_error(opened.error());
    std::shared_ptr<db::Database> db = std::move(*opened);
    // Time moves only when the loop advances this clock, so minutes of a visit pass without
    // waiting. The steady part starts at 1000 hours in every life; only the UTC part carries the
    // gap between two lives, so a resumption age has to be judged from UTC.
    auto clock = std::make_shared<automations::ManualClock>(automations::Instant(std::chrono::hours(1000)),
                                                            automations::UtcTime(std::chrono::seconds(utc_start)));
    auto member = flow.make(db, clock);
    member->set_enabled(true);
    const cv::Mat image(claim_tests::FRAME_H, claim_tests::FRAME_W, CV_8UC3, cv::Scalar(0, 0, 0));
    const cv::Mat grey(claim_tests::FRAME_H, claim_tests::FRAME_W, CV_8UC1, cv::Scalar(0));
    // A cap of at least 80 rounds ends the life even if the member never stops being due.
    const int budget = std::max(80, hazards.keep_going_frames);
    int full_left = -1;  // frames left of a full disk; -1 before it, 0 after
    int held_left = -1;  // the same for a database another process holds
    bool broken = false;
    for (std::uint64_t sequence = 1; static_cast<int>(sequence) <= budget; ++sequence) {
      std::string shown = phone.state(SERIAL).value("screen", "");
      // The member is asked whether it still wants frames, unless the flow has its own test for
      // that, as the gem flows do.
      if (!(flow.due ? flow.due(*member, shown) : member->claim_observation_due())) {
        if (hazards.keep_going_frames == 0) break;
        // With nothing due the clock jumps a minute without a frame. The jump still uses up one
        // round of the budget, so an idle member cannot keep the life going for good.
        clock->advance(60s);
        continue;
      }
      clock->advance(flow.frame_gap);
      // Said before the frame is handed over, so a life killed while the member is acting on this
      // frame has already reported its time. The second life's start is worked out from the last
      // such line.
      say(out, "utc " + std::to_string(utc_of(*clock)));
      // The screen is asked for again so that the frame shows what is there now, not what was
      // there when the due check ran.
      shown = phone.state(SERIAL).value("screen", "");
      // The three hazards strike before the member sees the frame, so its own writes on that
      // screen are the first to meet them. Each has a marker that lets it strike once per life,
      // even if the same screen comes back.
      if (!hazards.read_only_on.empty() && !broken && shown == hazards.read_only_on) {
        broken = true;
        break_file_system(data);
        say(out, "readonly " + std::to_string(mono_ns()));
      }
      if (!hazards.fill_on.empty() && full_left < 0 && shown == hazards.fill_on) {
        full_left = hazards.full_frames;
        say(out, "full " + std::to_string(mono_ns()));
        fill_disk(true);
      }
      if (hazards.holder && held_left < 0 && shown == hazards.lock_on) {
        // take() returns once the other process has answered, so the lock is really held before
        // the frame is handed over.
        if (!hazards.holder->take()) throw std::runtime_error("the holder could not take the database");
        held_left = hazards.lock_frames;
        say(out, "locked " + std::to_string(mono_ns()));
      }
      // The pictures are plain black: for these flows the member learns what is on the screen from
      // the snapshot and the gem reading, both made from the flow's table.
      automations::Frame f;
      f.image = image;
      f.grey = grey;
      f.captured_at = clock->now();
      f.screen_epoch = adb::screen_epoch();
      // The gem reading goes in before the frame it belongs to, so the member already has it when
      // it handles that frame.
      if (flow.reading) {
        if (auto r = flow.reading(shown, sequence)) member->on_gem_reading(std::move(*r));
      } else if (auto gem = flow.gems.find(shown); gem != flow.gems.end()) {
        member->on_gem_reading(automations::GemReading{gem->second, std::nullopt, std::nullopt, "observed"});
      }
      // A screen name that the flow does not list makes at() throw, which ends the life with an
      // error line and status 3 instead of feeding the member a wrong picture.
      auto event = member->on_observed_frame(f, claim_tests::snapshot_of(flow.screens.at(shown), sequence, f.captured_at), SERIAL, false);
      say(out, "frame " + shown + " " + member->get_status().value("state", ""));
      if (event) {
        say(out, "event " + shown + " " + event->dump());
        if (event->value("event", "") == "claim") {  // stored as the engine stores it
          // "stored" is said only after the database has accepted the claim, so an id in
          // Life::stored was really written. A kill between the two steps leaves a claim that is
          // stored but not listed, which is why the tests look for listed ids in the database and
          // not the other way round.
          auto claim = db->record_claim(*event);
          say(out, claim ? "stored " + std::to_string(claim->id) : "unstored " + claim.error());
        }
      }
      // The frame on which the lock was taken counts too: with lock_frames at 3 it is let go after
      // the second frame that follows. An event ending in _recovery frees it sooner. The counter
      // then rests at 0, not below, so the lock is not taken again.
      if (held_left > 0 && (--held_left == 0 || (event && event->value("event", "").ends_with("_recovery")))) {
        held_left = 0;
        if (!hazards.holder->let_go()) throw std::runtime_error("the holder could not let go of the database");
        say(out, "unlocked " + std::to_string(mono_ns()));
      }
      if (full_left > 0 && --full_left == 0) {
        fill_disk(false);
        say(out, "space " + std::to_string(mono_ns()));
      }
    }
    say(out, "status " + member->get_status().dump());
    // Needed because _exit skips the usual clean-up, and log lines still waiting would be lost.
    logging::flush();
    _exit(0);
  } catch (const std::exception& e) {
    say(out, std::string("error ") + e.what());
    _exit(3);
  }
}

}  // namespace

// Built once, on the first call, and kept to the end of the program, so the references that flow()
// hands out stay valid.
const std::vector<Flow>& flows() {
  static const std::vector<Flow> all{daily_gems(),  daily_missions::flow(), event_medals::flow(), guild::flow(),
                                     weekly::flow(), static_gem::flow(), moving_gem::flow()};
  return all;
}

// A flow that runs the program itself takes the place of the table's flow with the same id; the
// table fills in only the ids that program_flows() does not have.
const std::vector<Flow>& kill_flows() {
  static const std::vector<Flow> all = [] {
    std::vector<Flow> out = program_flows();
    for (const auto& f : flows())
      if (std::none_of(out.begin(), out.end(), [&](const Flow& p) { return p.id == f.id; })) out.push_back(f);
    return out;
  }();
  return all;
}

const Flow& kill_flow(const std::string& id) {
  for (const auto& f : kill_flows())
    if (f.id == id) return f;
  throw std::runtime_error("no flow " + id);
}

// For a flow with pictures the transitions and the reward boxes both come from the pictures, so
// the taps are judged against the same layout that the phone shows.
Json transitions_of(const Flow& flow) { return flow.pictures ? flow.pictures().transitions : flow.transitions; }
std::vector<std::pair<std::string, cv::Rect>> rewards_of(const Flow& flow) {
  return flow.pictures ? flow.pictures().rewards : flow.rewards;
}

// Leaves out the members that keep no record of their taps, such as the two gem flows, which set
// recorded to false.
std::vector<std::string> recorded_flow_ids() {
  std::vector<std::string> ids;
  for (const auto& f : flows())
    if (f.recorded) ids.push_back(f.id);
  return ids;
}

const Flow& flow(const std::string& id) {
  for (const auto& f : flows())
    if (f.id == id) return f;
  throw std::runtime_error("no flow " + id);
}

std::vector<std::string> flow_ids() {
  std::vector<std::string> ids;
  for (const auto& f : flows()) ids.push_back(f.id);
  return ids;
}

// Takes whatever is in the pipe now and returns. A negative result means there is nothing more at
// present, so the pipe stays open for the next call; after the end of the stream fd is -1 and
// further calls do nothing.
void Life::drain() {
  if (fd < 0) return;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {  // the life and every copy of its end are gone
      close(fd);
      fd = -1;
    }
    return;
  }
}

// The lists are rebuilt from the whole text each time, so reading twice does not list a claim
// twice. The line "stored 7" adds 7 to stored, and the last "utc" line wins.
void Life::read() {
  drain();
  lines.clear();
  stored.clear();
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
    if (line.starts_with("utc ")) last_utc = std::stoll(line.substr(4));
    if (line.starts_with("stored ")) stored.push_back(std::stoll(line.substr(7)));
  }
}

// Closes the pipe only. Ending and reaping the process is left to wait_end(), or to the caller
// that killed it.
Life::~Life() {
  if (fd >= 0) close(fd);
}

// The old object's fd is set to -1, or its destructor would close the pipe that the new one is
// reading.
Life::Life(Life&& other) noexcept
    : pid(other.pid), fd(std::exchange(other.fd, -1)), text(std::move(other.text)), lines(std::move(other.lines)),
      stored(std::move(other.stored)), last_utc(other.last_utc), ended(other.ended) {}

Life start(const Flow& flow, testing_support::SimPhone& phone, const fs::path& data, std::int64_t utc, const Hazards& hazards) {
  Life life;
  int ends[2];
  // Close-on-exec keeps tools started by a life from holding the write end, which would put off
  // the end of the stream until they had gone as well.
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::fflush(nullptr);
  life.pid = fork();
  if (life.pid == 0) {
    close(ends[0]);
    // The life's own temporary folders go inside the test's: a killed life cannot remove them,
    // the test's folder goes with them.
    const fs::path tmp = data.parent_path() / "tmp";
    std::error_code ec;
    fs::create_directories(tmp, ec);
    // Set in the child after the fork, so the test process keeps its own temporary folder.
    if (!ec) setenv("TMPDIR", tmp.c_str(), 1);
    if (flow.pictures) live_program(flow, phone, data, utc, ends[1], hazards);
    live(flow, phone, data, utc, ends[1], hazards);
  }
  // The parent has to give up its copy of the write end, or drain() would never see the end of the
  // stream.
  close(ends[1]);
  life.fd = ends[0];
  // Without this drain() would block on a quiet life, and wait_until() could neither check its
  // condition nor notice a stall.
  fcntl(life.fd, F_SETFL, O_NONBLOCK);
  return life;
}

// The stall is counted from the life's last output, not from the start: with a stall of 30 s a
// life that speaks every 20 s may run on for minutes. It returns false both when the life has
// ended and when it has gone silent; life.ended tells the two apart.
bool wait_until(Life& life, const std::function<bool()>& done, std::chrono::seconds stall) {
  std::size_t seen = life.text.size();
  auto heard = std::chrono::steady_clock::now();
  int status = 0;
  for (;;) {
    life.drain();
    // The condition is tested before the check for the end, so output that arrived just before the
    // life ended still counts.
    if (done()) return true;
    if (life.ended) return false;
    if (waitpid(life.pid, &status, WNOHANG) == life.pid) {
      // waitpid has now reaped the process and cannot report it a second time, so the status is
      // kept here for wait_end().
      life.ended = status;
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (life.text.size() != seen) {
      seen = life.text.size();
      heard = now;
    } else if (now - heard >= stall) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
}

bool wait_end(Life& life, std::chrono::seconds stall) {
  (void)wait_until(life, [] { return false; }, stall);
  if (!life.ended) {  // silent for the whole guard: stuck
    kill(life.pid, SIGKILL);
    int status = 0;
    waitpid(life.pid, &status, 0);
    life.ended = status;
    life.read();
    return false;
  }
  // The life may have written between the last drain and its end, so the pipe is read once more
  // before its lines are used.
  life.read();
  return WIFEXITED(*life.ended) && WEXITSTATUS(*life.ended) == 0;
}

// The lock is held from a process of its own, so that the life meets it as one belonging to
// somebody else. One byte asks, 't' to take and 'l' to let go, and the same byte comes back when
// it worked, or '!' when it did not.
Holder::Holder(const fs::path& file) {
  int ask[2], told[2];
  if (pipe2(ask, O_CLOEXEC) != 0 || pipe2(told, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // Its own copy of the asking end would keep the read below from ever seeing the pipe closed.
    close(ask[1]);
    close(told[0]);
    sqlite3* c = nullptr;
    if (sqlite3_open(file.c_str(), &c) != SQLITE_OK) _exit(2);
    // If the life is using the database at that moment, taking it waits for up to 5 s before
    // giving up.
    sqlite3_busy_timeout(c, 5000);
    for (char what = 0; ::read(ask[0], &what, 1) == 1;) {
      const char* sql = what == 't' ? "BEGIN EXCLUSIVE" : "ROLLBACK";
      const char done = sqlite3_exec(c, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? what : '!';
      if (::write(told[1], &done, 1) != 1) break;
    }
    sqlite3_close(c);
    _exit(0);
  }
  close(ask[0]);
  close(told[1]);
  ask_ = ask[1];
  told_ = told[0];
}

// Killing the process is enough to free the database, because its file locks go with it. Waiting
// for it to leave its loop would not do, as a forked life may still hold a copy of the asking end.
Holder::~Holder() {
  close(ask_);
  close(told_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Blocks until the holder answers, which makes take() and let_go() complete when they return. A
// holder that has died gives no byte back, and that counts as a failure.
bool Holder::ask(char what) const {
  char done = 0;
  return ::write(ask_, &what, 1) == 1 && ::read(told_, &done, 1) == 1 && done == what;
}
bool Holder::take() const { return ask('t'); }
bool Holder::let_go() const { return ask('l'); }

Folder::Folder() { fs::create_directories(data / "logs"); }

void make_image(const fs::path& image) {
  { std::ofstream(image, std::ios::binary).close(); }
  // 16 << 20 is 16,777,216 bytes, or 16 MiB. The file has to exist before it can be resized, which
  // is why it is created and closed first.
  fs::resize_file(image, 16u << 20);
  if (run({"/usr/sbin/mkfs.ext4", "-q", "-F", image.string()}) != 0) throw std::runtime_error("mkfs.ext4 failed");
}

namespace {
// The work runs in a child that owns the mount, so fn can pass results back through files outside
// the mount or by throwing, but not through the caller's variables. True means that the mount and
// fn both succeeded.
bool in_mount(const fs::path& image, const fs::path& at, const std::string& options, const std::function<void()>& fn) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    try {
      mount_private(image, at, options);
      fn();
      _exit(0);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      _exit(3);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
}  // namespace

// Returns the reason why the image cases cannot run here, or nothing when they can. The answer is
// worked out once, by really making, mounting and failing a small image, since having the tools
// present does not prove that the mount is allowed.
std::optional<std::string> images_unavailable() {
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    if (!fs::exists("/dev/loop-control")) return "no loop devices";
    if (!fs::exists("/usr/sbin/mkfs.ext4")) return "no mkfs.ext4";
    testing_support::TempDir dir;
    const fs::path image = dir / "probe.ext4", at = dir / "probe";
    fs::create_directories(at);
    try {
      make_image(image);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    // The ext4 error trigger is what the read-only cases fail the disk with.
    if (!in_mount(image, at, "loop", [&] { break_file_system(at); }))
      return "a private ext4 image cannot be mounted and failed here (needs root and loop devices)";
    return std::nullopt;
  }();
  return why;
}

// The image must not be mounted while this runs. The 127 and 128 that run() gives for a tool that
// did not start or was killed also lie above 1, so they throw too.
void repair_image(const fs::path& image) {
  // 0: clean; 1: errors corrected.
  if (run({"/usr/sbin/e2fsck", "-f", "-y", image.string()}) > 1) throw std::runtime_error("e2fsck could not repair the image");
}

// Uses the same mount options as a life does, so the data is seen under the same conditions.
bool in_image(const fs::path& image, const fs::path& at, const std::function<void()>& fn) {
  return in_mount(image, at, "loop,errors=remount-ro", fn);
}

void copy_out(const fs::path& image, const fs::path& to) {
  fs::create_directories(to);
  // The mount point sits beside the target, "out.mnt" for "out", so the copy is written outside
  // the mount and remains when the mount goes.
  const fs::path at = to.parent_path() / (to.filename().string() + ".mnt");
  fs::create_directories(at);
  // noload: the journal of a file system that failed is left as it is.
  if (!in_mount(image, at, "loop,ro,noload",
                [&] { fs::copy(at, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing); }))
    throw std::runtime_error("cannot copy the data folder out of its image");
}

fs::path Folder::log() const { return data / "logs" / std::string(logging::LOG_FILE_NAME); }

// A log that cannot be opened reads as empty text, so its length can be taken before anything has
// been logged. The kill test uses that length to cut off the first life's part.
std::string Folder::log_text() const {
  std::ifstream f(log());
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Gives nothing both when the database cannot be opened and when the key is not there. Each call
// opens the database anew, so it shows what is on disk and not what a life held in memory.
std::optional<Json> Folder::record(const std::string& key) const {
  auto opened = db::Database::open(db());
  if (!opened) return std::nullopt;
  auto v = (*opened)->get_setting(key);
  return v && *v ? std::optional<Json>(**v) : std::nullopt;
}

// Reads at most 1000 claims, far above what a visit stores. A database that cannot be opened gives
// an empty list, so the tests check integrity() beside it.
std::vector<std::int64_t> Folder::claims() const {
  auto opened = db::Database::open(db());
  std::vector<std::int64_t> ids;
  if (!opened) return ids;
  auto rows = (*opened)->get_claims(1000, 0);
  if (rows)
    for (const auto& c : *rows) ids.push_back(c.id);
  return ids;
}

// Opens read-only so that the check cannot change what it judges. The text is "ok" for a sound
// file; when several problems are reported, the last one is kept. If the file cannot be opened or
// the check yields no row, the first text stays. The handle is closed even after a failed open.
std::string integrity(const fs::path& file) {
  sqlite3* c = nullptr;
  std::string out = "cannot open";
  if (sqlite3_open_v2(file.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        c, "PRAGMA integrity_check",
        [](void* o, int, char** v, char**) {
          *static_cast<std::string*>(o) = v[0] ? v[0] : "";
          return 0;
        },
        &out, nullptr);
  }
  sqlite3_close(c);
  return out;
}

Json scenario(const Flow& flow) {
  Json s = testing_support::SimPhone::default_scenario();
  // Only the first device of the default scenario is changed, and its screens are replaced as a
  // whole so that none of the defaults can show up in a visit.
  auto& d = s["devices"][0];
  d["screens"] = Json::object();
  if (flow.pictures) {
    // The program checks the game is installed, running and in front.
    constexpr const char* GAME = "com.TechTreeGames.TheTower";
    constexpr const char* ACTIVITY = "com.unity3d.player.UnityPlayerActivity";
    d["packages"] = {{GAME, {{"activity", ACTIVITY}}}};
    d["foreground"] = {{"package", GAME}, {"activity", ACTIVITY}};
    d["running"] = {GAME};
    const Pictures& p = flow.pictures();
    for (const auto& [name, png] : p.png) d["screens"][name] = {{"png", png.string()}};
    for (const auto& [name, frames] : p.frames) {
      Json paths = Json::array();
      for (const auto& f : frames) paths.push_back(f.string());
      d["screens"][name] = {{"frames", paths}};
    }
    // Has to come after the two loops above: they assign the whole entry of a screen and would
    // wipe out a tree added earlier.
    for (const auto& [name, xml] : p.trees)
      d["screens"][name]["accessibility"] = {{"helper", {{"stdout", xml}}}, {"dump", {{"xml", xml}}}};
  } else {
    // Table flows need just the names of their screens, since the life draws nothing from the
    // phone's pictures; a black fill is enough.
    for (const auto& [name, _] : flow.screens) d["screens"][name] = {{"fill", {0, 0, 0}}};
  }
  d["screen"] = flow.first;
  d["transitions"] = transitions_of(flow);
  // Applied last so that a flow's own settings win over those set above, such as the weekly gift's
  // package list with its browser.
  for (const auto& [key, value] : flow.device.items()) d[key] = value;
  return s;
}

// For a flow with pictures the app in front has to change along with the screen, because the
// program checks it. A screen not listed in apps belongs to the game.
void show(const Flow& flow, testing_support::SimPhone& phone, const std::string& screen) {
  phone.set_screen(screen);
  if (!flow.pictures) return;
  const auto& apps = flow.pictures().apps;
  const auto app = apps.find(screen);
  phone.update({{"foreground", {{"package", app == apps.end() ? testing_support::ProgramRun::GAME : app->second}}}}, SERIAL);
}

// Keeps the order in which the phone logged the inputs, so entry i is input i + 1 in a flow's
// table. The app_process entries are left out because they would shift those numbers.
Json inputs(testing_support::SimPhone& phone) {
  Json out = Json::array();
  for (const auto& e : phone.input_log(SERIAL))
    if (e.value("kind", "") != "app_process") out.push_back(e);
  return out;
}

std::vector<Json> taps(testing_support::SimPhone& phone) {
  std::vector<Json> out;
  for (const auto& e : phone.input_log(SERIAL))
    if (e.value("kind", "") == "tap") out.push_back(e);
  return out;
}

// Counts run in the order of rewards_of(). A tap counts only if it was made on the reward's own
// screen and inside its box: the same point on another screen, where the control has gone, is not
// a second claim.
std::vector<int> reward_taps(const Flow& flow, testing_support::SimPhone& phone) {
  const auto rewards = rewards_of(flow);
  std::vector<int> counts(rewards.size(), 0);
  for (const auto& t : taps(phone))
    for (std::size_t i = 0; i < rewards.size(); ++i) {
      const auto& [screen, r] = rewards[i];
      const cv::Point at(t["args"][0].get<int>(), t["args"][1].get<int>());
      if (t.value("screen", "") == screen && r.contains(at)) ++counts[i];
    }
  return counts;
}

// Both ends of the time span are included, and they are compared with the phone's own mono time of
// each tap.
std::vector<Json> reward_taps_between(const Flow& flow, testing_support::SimPhone& phone, double from, double to) {
  std::vector<Json> out;
  for (const auto& t : taps(phone))
    for (const auto& [screen, box] : rewards_of(flow)) {
      const cv::Point at(t["args"][0].get<int>(), t["args"][1].get<int>());
      const double when = t["mono"].get<double>();
      if (t.value("screen", "") == screen && box.contains(at) && when >= from && when <= to) out.push_back(t);
    }
  return out;
}

// Puts one claim and one setting in the database before the lives begin, so expect_nothing_lost()
// can later show that a hazard did not cost older data. The note is moved only after it has been
// stored.
Kept store_kept(const std::filesystem::path& file, std::string note) {
  auto db = db::Database::open(file);
  if (!db) throw std::runtime_error(db.error());
  auto claim = (*db)->record_claim(Json{{"automation", "static_gem"}, {"gem_amount", 6}, {"dry_run", false}});
  if (!claim) throw std::runtime_error(claim.error());
  if (auto set = (*db)->set_setting("faults.kept", note); !set) throw std::runtime_error(set.error());
  return Kept{claim->id, std::move(note)};
}

// Checks the claim and note from store_kept(), then each id a life reported as stored, then the
// file itself. A missing note fails as well, since an empty result does not equal the expected
// text.
void expect_nothing_lost(const Folder& folder, const Kept& kept, const std::vector<std::int64_t>& stored) {
  const auto claims = folder.claims();
  EXPECT_NE(std::find(claims.begin(), claims.end(), kept.claim), claims.end()) << "a claim stored before was lost";
  for (auto id : stored) EXPECT_NE(std::find(claims.begin(), claims.end(), id), claims.end()) << "claim " << id << " lost";
  EXPECT_EQ(folder.record("faults.kept"), Json(kept.note));
  EXPECT_EQ(integrity(folder.db()), "ok");
}

// Finds the first line that starts with the word and a space and turns its nanoseconds into
// seconds: "full 2500000000" gives 2.5. If the life never said the word the result is -1, which no
// real stamp gives.
double stamp(const Life& life, const std::string& word) {
  for (const auto& l : life.lines)
    if (l.starts_with(word + " ")) return std::stod(l.substr(word.size() + 1)) / 1e9;
  return -1;
}

// Adds one for each event line that is a claim or whose text has a value ending in
// _reward_confirmed; a line that matches both still counts once. The search relies on dump()
// writing no space after the colon.
int rewards_reported(const std::vector<std::string>& lines) {
  int n = 0;
  for (const auto& l : lines)
    n += l.starts_with("event ") && (l.find("\"event\":\"claim\"") != std::string::npos ||
                                     l.find("_reward_confirmed\"") != std::string::npos);
  return n;
}

}  // namespace faults
