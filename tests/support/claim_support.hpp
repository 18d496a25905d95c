#pragma once
// Parts for driving the claim automations frame by frame: a real settings database in a
// temporary folder, a manual clock, screens built from reader observations, and an input
// sender that records each input and answers as the device link does (moving its screen
// epoch), or refuses it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "adb.hpp"
#include "automations/automations.hpp"
#include "browser.hpp"
#include "daily_gems.hpp"
#include "db.hpp"
#include "event_rewards.hpp"
#include "game_state.hpp"
#include "guild_rewards.hpp"
#include "missions.hpp"
#include "run_controls.hpp"
#include "simphone.hpp"
#include "temp_dir.hpp"
#include "write_lock.hpp"

namespace claim_tests {

using Json = util::json::Json;
using game_state::Scene;
using namespace std::chrono_literals;

inline constexpr const char* SERIAL = "SIM0001";
inline constexpr int FRAME_W = 1080, FRAME_H = 2400;

inline screen_controls::Target control(int x, int y, int w = 100, int h = 60) {
  return screen_controls::Target{cv::Rect(x, y, w, h), 0.95};
}

// What one frame shows: the confirmed scene and the readers' observations.
struct Screen {
  Scene scene = Scene::unknown;
  std::optional<daily_gems::Observation> store;
  std::optional<missions::Observation> menu;
  std::optional<event_rewards::Observation> events;
  std::optional<guild_rewards::Observation> guild;
  std::optional<run_controls::Observation> run;
  std::optional<browser::Observation> web;  // the web-store page, read as of this capture
  bool game = true;                         // the game in front (else another app, as the browser)
};

// The home screen's menu button; the home screen with it (its badge lit or not), and the
// menu opened from it, to which each automation's entry is added.
inline const screen_controls::Target MENU = control(20, 20);
inline Screen home(bool badge = true) {
  missions::Observation m;
  m.menu = MENU;
  m.menu_notification = badge;
  return Screen{Scene::home, std::nullopt, m};
}
inline missions::Observation opened_menu() {
  missions::Observation m;
  m.menu = MENU;
  m.menu_open = true;
  return m;
}
// The opened menu showing one automation's entry at `entry`, its badge lit: the missions'
// entry is read with the menu itself, the events' and the guild's by their own readers.
enum class MenuEntry { missions, events, guild };
inline Screen menu_with(MenuEntry which, const screen_controls::Target& entry) {
  Screen s{Scene::home, std::nullopt, opened_menu()};
  switch (which) {
    case MenuEntry::missions:
      s.menu->missions_entry = entry;
      s.menu->missions_notification = true;
      break;
    case MenuEntry::events:
      s.events.emplace();
      s.events->entry = entry;
      s.events->notification = true;
      break;
    case MenuEntry::guild:
      s.guild.emplace();
      s.guild->entry = entry;
      s.guild->notification = true;
      break;
  }
  return s;
}
// The way back to the game on the views the claims visit, and a reward splash's skip.
inline const screen_controls::Target BACK = control(40, 2200);
inline const screen_controls::Target SKIP = control(500, 2000);

// How one frame departs from a usable one.
struct Shot {
  bool dry_run = false;
  bool stale = false;  // older than 2 s
  bool same_identity = false;
};

using testing_support::WriteLock;

// The game-state snapshot of one foreground frame showing `s`, captured at `at`.
inline game_state::Snapshot snapshot_of(const Screen& s, std::uint64_t sequence, automations::Instant at) {
  game_state::Snapshot snap = game_state::Snapshot::empty("test");
  snap.frame = game_state::FrameIdentity{1, sequence, FRAME_W, FRAME_H};
  snap.captured_at = at;
  snap.visibility = s.game ? game_state::AppVisibility::foreground : game_state::AppVisibility::background;
  snap.scene = s.scene;
  if (s.store) snap.daily_gems = std::make_shared<daily_gems::Observation>(*s.store);
  if (s.menu) snap.missions = std::make_shared<missions::Observation>(*s.menu);
  if (s.events) snap.event_rewards = std::make_shared<event_rewards::Observation>(*s.events);
  if (s.guild) snap.guild_rewards = std::make_shared<guild_rewards::Observation>(*s.guild);
  if (s.run) snap.run_controls = std::make_shared<run_controls::Observation>(*s.run);
  if (s.web) {
    auto web = std::make_shared<browser::Observation>(*s.web);
    web->input_epoch = adb::screen_epoch();
    web->captured_at = at;
    snap.browser = web;
  }
  return snap;
}

class Bed {
 public:
  Bed() { adb::testing::set_screen_epoch(1000); }

  // The database, with a short busy timeout so a held write lock fails a write at once.
  std::shared_ptr<db::Database> open() { return *db::Database::open(file, 50ms); }

  std::pair<automations::Frame, game_state::Snapshot> frame(const Screen& s, const Shot& opt = {}) {
    automations::Frame f;
    f.image = image;
    f.captured_at = clock->now() - (opt.stale ? 2001ms : 0ms);
    f.screen_epoch = adb::screen_epoch();
    if (!opt.same_identity) ++sequence;
    return {f, snapshot_of(s, sequence, f.captured_at)};
  }

  template <class Member>
  std::optional<Json> step(Member& m, const Screen& s, const Shot& opt = {}) {
    auto [f, snap] = frame(s, opt);
    return m.advance(f, snap, SERIAL, opt.dry_run, sender());
  }
  template <class Member>
  std::optional<Json> after(std::chrono::milliseconds dt, Member& m, const Screen& s, const Shot& opt = {}) {
    clock->advance(dt);
    return step(m, s, opt);
  }

  // Records every input; answers ok with a new screen epoch unless `refuse` is set.
  std::function<Json(const adb::FrameInput&)> sender() {
    return [this](const adb::FrameInput& input) -> Json {
      if (before_send) before_send(input);
      inputs.push_back(adb::to_string(input));
      if (refuse) return Json{{"ok", false}, {"error", *refuse}};
      const std::uint64_t next = adb::screen_epoch() + 1;
      adb::testing::set_screen_epoch(next);
      if (!answer_epoch) return Json{{"ok", true}, {"error", nullptr}};
      return Json{{"ok", true}, {"error", nullptr}, {"screen_epoch", next}};
    };
  }
  // Another input (the user or another automation) moves the screen.
  void foreign_input() { adb::testing::set_screen_epoch(adb::screen_epoch() + 1); }

  std::optional<Json> stored(const std::string& key) {
    auto db = open();
    auto v = db->get_setting(key);
    return v ? *v : std::nullopt;
  }
  void store(const std::string& key, const Json& value) { ASSERT_TRUE(open()->set_setting(key, value)); }
  std::int64_t utc_now() const {
    return std::chrono::floor<std::chrono::seconds>(clock->utc().time_since_epoch()).count();
  }

  testing_support::TempDir dir;
  std::filesystem::path file = dir / "mavrikon.db";
  std::shared_ptr<automations::ManualClock> clock = std::make_shared<automations::ManualClock>();
  cv::Mat image{FRAME_H, FRAME_W, CV_8UC3, cv::Scalar(0, 0, 0)};
  std::uint64_t sequence = 0;
  std::vector<std::string> inputs;
  std::optional<std::string> refuse;
  bool answer_epoch = true;
  std::function<void(const adb::FrameInput&)> before_send;
};

// The simulated phone behind the real adb client: inputs sent by `on_observed_frame` land in
// its input log.
class Phone {
 public:
  Phone() {
    sim.apply_env();
    adb::testing::forget_device_features();
  }
  // The logged taps and swipes in the device link's debug form.
  std::vector<std::string> inputs() {
    std::vector<std::string> out;
    for (const auto& entry : sim.input_log()) {
      const std::string kind = entry.value("kind", "");
      if (kind != "tap" && kind != "swipe") continue;
      std::string text = kind == "tap" ? "Tap(" : "Swipe(";
      for (std::size_t i = 0; i < entry["args"].size(); ++i)
        text += (i ? ", " : "") + std::to_string(entry["args"][i].get<std::int64_t>());
      out.push_back(text + ")");
    }
    return out;
  }
  // Another input through the device link moves the screen epoch.
  void other_input() {
    const Json answer = adb::frame_input(SERIAL, adb::screen_epoch(), adb::Tap{5, 5}, false);
    ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
  }
  testing_support::SimPhone sim;
};

// One frame through the hook the engine calls: the member binds the real device link.
template <class Member>
std::optional<Json> observe(Bed& bed, Member& m, std::chrono::milliseconds dt, const Screen& s) {
  bed.clock->advance(dt);
  auto [f, snap] = bed.frame(s);
  return m.on_observed_frame(f, snap, SERIAL, false);
}

inline std::string event_of(const std::optional<Json>& e) { return e ? e->value("event", "") : ""; }
inline std::string action_of(const std::optional<Json>& e) { return e ? e->value("action", "") : ""; }

// One row of a scenario: the time before the frame, the frame, and what must follow.
struct Step {
  std::string what;
  std::chrono::milliseconds dt;
  Screen screen;
  std::string event;   // "" for none
  std::string action;  // the input sent, "" for none
  std::string state;   // "" to skip
};

template <class Member>
void run_steps(Bed& bed, Member& m, const std::vector<Step>& steps,
               const std::function<void(const Step&, const std::optional<Json>&)>& also = {}) {
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const std::size_t sent = bed.inputs.size();
    auto e = bed.after(s.dt, m, s.screen);
    EXPECT_EQ(event_of(e), s.event) << (e ? e->dump() : "");
    EXPECT_EQ(bed.inputs.size(), sent + (s.action.empty() ? 0 : 1));
    if (!s.action.empty()) {
      EXPECT_EQ(action_of(e), s.action);
    }
    if (!s.state.empty()) {
      EXPECT_EQ(m.state(), s.state);
    }
    if (also) also(s, e);
  }
}

// A random run: each frame may come with a refused input, another input, a held write lock,
// a restart of the member over the same database or a switch of device.
// The member at the path of a stored record, null when a step of it is missing or no object: a
// property test reads records that a broken rule may have left in any shape, and must fail on
// them rather than read past them.
inline Json member_at(const Json& value, std::initializer_list<const char*> path) {
  const Json* at = &value;
  for (const char* key : path) {
    if (!at->is_object()) return Json();
    auto it = at->find(key);
    if (it == at->end()) return Json();
    at = &*it;
  }
  return *at;
}

template <class Member>
class Disturbed {
 public:
  Disturbed(Bed& bed, unsigned seed) : rng(seed), bed_(bed), db_(bed.open()) { restart(); }

  void step(const Screen& s, int min_ms = 200, int spread_ms = 3000) {
    const int r = static_cast<int>(rng() % 100);
    bed_.refuse = r < 10 ? std::optional<std::string>("Screen changed") : std::nullopt;
    if (r >= 10 && r < 14) bed_.foreign_input();
    if (r >= 14 && r < 18 && !lock_) {
      lock_ = std::make_unique<WriteLock>(bed_.file);
    } else if (lock_ && r >= 18 && r < 30) {
      lock_.reset();
    }
    if (r == 30) restart();
    if (r == 31) {
      serial = serial == SERIAL ? "SIM0002" : SERIAL;
      member->on_device_changed();
    }
    bed_.clock->advance(std::chrono::milliseconds(min_ms + static_cast<int>(rng() % spread_ms)));
    auto [f, snap] = bed_.frame(s, {.dry_run = r == 32});
    (void)member->advance(f, snap, serial, r == 32, bed_.sender());
  }
  // The record of the current device as stored now.
  Json record(const std::string& key_prefix) {
    auto rec = bed_.open()->get_setting(key_prefix + serial);
    return rec && *rec ? **rec : Json();
  }

  std::mt19937 rng;
  std::string serial = SERIAL;
  std::unique_ptr<Member> member;

 private:
  void restart() {
    member = std::make_unique<Member>(db_, bed_.clock);
    member->set_enabled(true);
  }
  Bed& bed_;
  std::shared_ptr<db::Database> db_;
  std::unique_ptr<WriteLock> lock_;
};

}  // namespace claim_tests
