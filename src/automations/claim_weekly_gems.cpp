/*
 * Claims a weekly free gift by walking from the game's store to a website in the phone's browser,
 * then back to the game to collect the delivered reward. An observation enters through advance,
 * which loads the device's stored record, drops stale or repeated captures and hands a Step to the
 * handler of the current phase. Handlers wait for a control to hold still, then send their input
 * through input_step, which sets the next phase, the pause and the expected screen epoch. Both
 * claim taps are recorded as attempted before they are sent, so a restart finds them and does not
 * repeat them. Errors and timeouts go through recover, which leads back to the game, and finish
 * ends the visit and sets the next check.
 */
#include "automations/claim_weekly_gems.hpp"

#include <algorithm>
#include <cmath>

#include "browser.hpp"
#include "daily_gems.hpp"
#include "db.hpp"
#include "game_state.hpp"
#include "logging.hpp"
#include "missions.hpp"
#include "run_controls.hpp"

namespace automations::claim_weekly_gems {

namespace cf = claim_family;
using std::chrono::seconds;

namespace {

constexpr std::string_view LOG = "app_lib::automations::claim_weekly_gems";
constexpr std::string_view ACTION = "weekly_gems_action";
constexpr std::string_view RECOVERY = "weekly_gems_recovery";
constexpr std::string_view DESCRIPTION = "Claims the free weekly gift through your device\u2019s browser.";

constexpr Duration VISIT_WINDOW = seconds(150);
// From 120 s on, advance turns a visit that is not yet on its way out into a recovery. That leaves
// 30 s of the 150 s window for restoring focus and leaving the store before finish cuts the visit
// off.
constexpr Duration SESSION_LIMIT = seconds(120);
constexpr Duration STORE_WAIT = seconds(15);
constexpr Duration GIFT_CARD_WAIT = seconds(4);
constexpr Duration DELIVERY_RECHECK = seconds(5);
// Measured in UTC seconds from the stored confirmation time, not on the monotonic visit clock, so
// the wait carries on across visits and restarts.
constexpr std::int64_t DELIVERY_WINDOW_SECS = 120;
constexpr std::uint32_t FORWARD_SCROLLS = 12;
// The test is "greater than", so 24 swipes fit: at most 12 forward, and the rest back. If the
// forward end shows after 5 swipes, 19 remain for the way back.
constexpr std::uint32_t MAX_STORE_SWIPES = 23;   // more than this ends the scan
// Also tested with "greater than", so 12 swipes fit. The gift limit below is tested with "at
// least" and allows 12 too. Both read the same scrolls_ counter, which is not reset between the
// two pages.
constexpr std::uint32_t MAX_LANDING_SCROLLS = 11;  // more than this stops scrolling the landing page
constexpr std::uint32_t MAX_GIFT_SCROLLS = 12;
constexpr std::uint32_t MAX_MAXIMIZE = 2;
constexpr std::uint32_t MAX_REVEAL = 2;

constexpr std::string_view GAME_PACKAGE_MISSING = "Game package is not configured";
constexpr std::string_view FOCUS_FAILED = "Could not restore game focus";
constexpr std::string_view INPUT_FAILED = "Input reply failed; inspect the fresh screen before continuing";
constexpr std::string_view UNVERIFIED =
    "Weekly reward was claimed on the website, but the in-game reward screen was not seen; delivery is unverified";
constexpr std::string_view SCAN_FAILED = "Website gift card was not found during the bounded store scan";

// The game package, when the setting holds a non-empty text.
std::optional<std::string> game_package(db::Database& db) {
  auto stored = db.get_setting("app_package");
  if (!stored || !*stored || !(*stored)->is_string()) return std::nullopt;
  std::string package = (*stored)->get<std::string>();
  if (package.empty()) return std::nullopt;
  return package;
}

// The listed freeform task with this id, when it runs exactly this package.
std::optional<std::int32_t> listed_window(std::string_view serial, const Popup& window) {
  for (const auto& task : adb::freeform_tasks(serial))
    if (task.id == window.root_task && task.package == window.package) return task.id;
  return std::nullopt;
}

Json restore_focus(db::Database& db, std::string_view serial, bool dry_run, const RestoreFocus& command) {
  // Checked before the browser window is touched, so without a configured package nothing is
  // closed or launched.
  const auto package = game_package(db);
  if (!package) return Json{{"ok", false}, {"error", GAME_PACKAGE_MISSING}};
  // The package is shell text on the phone: nothing runs with one outside the guard's rule.
  if (!adb::is_safe_package(*package))
    return Json{{"ok", false}, {"screen_epoch", adb::screen_epoch()}, {"error", FOCUS_FAILED}};
  // Only the browser window this visit saw is removed, never a task id another app now holds.
  if (command.window && command.window->package != *package)
    if (auto task = listed_window(serial, *command.window)) (void)adb::remove_root_task(serial, *task, dry_run);
  // The result of removing the window is ignored. The launch alone decides success, because having
  // the game in front is what the next phase needs.
  const bool ok = cf::answer_ok(adb::launch_app_with_dry_run(serial, *package, dry_run));
  // The epoch is read after the launch, and input_step keeps the answer's epoch as the one the
  // next observation must carry.
  return Json{{"ok", ok}, {"screen_epoch", adb::screen_epoch()}, {"error", ok ? Json(nullptr) : Json(FOCUS_FAILED)}};
}

Json close_leftover_window(db::Database& db, std::string_view serial, bool dry_run, const CloseLeftover& command) {
  // Having nothing to close counts as success. This covers a window that is gone, one whose id now
  // belongs to another package, and one that belongs to the game itself.
  const Json not_closed{{"ok", true}, {"closed", false}};
  if (command.window.package == game_package(db).value_or("")) return not_closed;
  if (auto task = listed_window(serial, command.window)) return adb::remove_root_task(serial, *task, dry_run);
  return not_closed;
}

cv::Rect rect(const workshop::Bounds& b) { return b.rect(); }

// Integer halves round down: a box at (100, 200) of 51 by 40 gives (125, 220).
std::pair<std::int32_t, std::int32_t> centre(const cv::Rect& box) { return {box.x + box.width / 2, box.y + box.height / 2}; }

bool inside(const workshop::Bounds& box, const workshop::Bounds& area) {
  // The far edges are summed in 64 bits so that large coordinates cannot overflow. Touching edges
  // count as inside: in an area from 0 to 100, a box at 60 with width 40 fits and one with width
  // 41 does not.
  return box.x >= area.x && box.y >= area.y && static_cast<std::int64_t>(box.x) + box.width <= static_cast<std::int64_t>(area.x) + area.width &&
         static_cast<std::int64_t>(box.y) + box.height <= static_cast<std::int64_t>(area.y) + area.height;
}

// The weekly gift card shows: its heading was read, or its claim or owned label lies on screen.
bool gift_card_visible(const browser::Observation& page) {
  if (!page.evidence) return false;
  // The heading is enough by itself, even without a viewport. The labels below must lie wholly
  // inside the viewport, so one that is half scrolled out does not stop the scrolling.
  if (page.evidence->weekly_text) return true;
  if (!page.viewport) return false;
  return std::any_of(page.evidence->controls.begin(), page.evidence->controls.end(), [&](const browser::ControlEvidence& c) {
    return c.web && (c.kind == "Claim Free Gift" || c.kind == "Already owned") && c.bounds && inside(*c.bounds, *page.viewport);
  });
}

// Decides what input_step adds to scrolls_. The swipe that reveals the browser toolbar counts as
// well, so it uses up part of the page scroll limits.
bool is_swipe(const WeeklyCommand& command) {
  const auto* input = std::get_if<Input>(&command);
  return input && std::holds_alternative<adb::Swipe>(input->input);
}


std::optional<double> finite_number(const Settings& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->second.is_number()) return std::nullopt;
  const double v = it->second.get<double>();
  // A NaN would pass through std::clamp unchanged, because its comparisons are all false, and
  // would then reach the interval arithmetic.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// What a record read at start (or after a device change) holds in flight, said once: a
// restarted program's log tells which tap it found sent and what it does about it.
void log_loaded(const Progress& p) {
  const std::string period = p.period ? std::to_string(*p.period) : std::string("unknown");
  if (p.checkpoint == Checkpoint::attempted)
    logging::info(LOG, "[claim_weekly_gems] The weekly claim tap recorded for period {} was sent: left for review, never sent again",
                  period);
  else if (p.checkpoint == Checkpoint::confirmed && p.delivery == Delivery::attempted)
    logging::info(LOG,
                  "[claim_weekly_gems] Resuming the in-game reward tap recorded for period {}: checking its outcome, never "
                  "sending it again",
                  period);
}

}  // namespace

Runner device_runner(std::shared_ptr<db::Database> db, std::string serial, bool dry_run) {
  // The database handle and the serial are held by value, so the runner stays valid after the
  // caller's arguments are gone. The epoch is used for taps and swipes; the two window commands
  // ignore it.
  return [db = std::move(db), serial = std::move(serial), dry_run](const WeeklyCommand& command, std::uint64_t epoch) {
    if (const auto* input = std::get_if<Input>(&command)) return adb::frame_input(serial, epoch, input->input, dry_run);
    if (const auto* restore = std::get_if<RestoreFocus>(&command)) return restore_focus(*db, serial, dry_run, *restore);
    return close_leftover_window(*db, serial, dry_run, std::get<CloseLeftover>(command));
  };
}

// ---- the automation ---------------------------------------------------------------------

struct ClaimWeeklyGems::Step {
  const Frame& frame;
  const game_state::Snapshot& snapshot;
  std::string_view serial;
  bool dry_run;
  // The period known at this call. website_page compares it with visit_period_, the one the visit
  // began with, to notice a change of week on the way.
  std::optional<std::int64_t> period;
  const Runner& runner;
  Instant now;
  std::uint64_t epoch = 0;                      // of the observation acted on
  bool game_frame = false;                      // the snapshot is of this capture, game in front
  const browser::Observation* page = nullptr;   // Website and Verifying
  // Null when the snapshot holds no store reading. Handlers must test it before use.
  const daily_gems::Observation* store = nullptr;
};

ClaimWeeklyGems::ClaimWeeklyGems(std::shared_ptr<db::Database> db, ClockPtr clock, PeriodSource period)
    : db_(std::move(db)), clock_(std::move(clock)), period_source_(std::move(period)) {
  if (!period_source_) period_source_ = [] { return browser::cached_weekly_period(); };
}

std::string_view ClaimWeeklyGems::description() const { return DESCRIPTION; }

bool ClaimWeeklyGems::visit_running(Instant now) const { return cf::within(visit_start_, now, VISIT_WINDOW); }

bool ClaimWeeklyGems::needs_input_confirmation() const { return visit_running(clock_->now()); }

bool ClaimWeeklyGems::claim_observation_due() const {
  if (!enabled_) return false;
  const Instant now = clock_->now();
  // A running visit or a recorded browser window asks for observations even during the cooldown,
  // since both need work before the next check is due.
  return visit_running(now) || records_.popup || !next_check_ || now >= *next_check_;
}

bool ClaimWeeklyGems::owns_external_navigation() const {
  return visit_running(clock_->now()) &&
         (phase_ == Phase::Website || phase_ == Phase::Verifying || phase_ == Phase::RestoringFocus);
}

bool ClaimWeeklyGems::needs_external_observation() const {
  return visit_running(clock_->now()) && (phase_ == Phase::Website || phase_ == Phase::Verifying);
}

void ClaimWeeklyGems::set_enabled(bool enabled) {
  // A real change drops the visit and the loaded serial, so the next advance treats the device's
  // record as newly loaded. Setting the same value again leaves a running visit alone.
  if (enabled != enabled_) on_device_changed();
  enabled_ = enabled;
}

std::vector<Json> ClaimWeeklyGems::settings_schema() const {
  return {Json{{"key", "preview_only"},
               {"label", "Preview only (leave weekly gift unclaimed)"},
               {"type", "bool"},
               {"value", preview_only_}},
          cf::whole_bounds_descriptor("check_interval_secs", "Weekly gift check cooldown (s)", check_interval_secs_, 300, 86400, 300),
          cf::whole_bounds_descriptor("action_interval_secs", "Delay between actions (s)", action_interval_secs_, 1, 10, 0.5)};
}

// An absent key or a value of the wrong type keeps the present setting, and numbers are pulled
// into range: a check interval of 100 becomes 300, an action delay of 0.2 becomes 1.
void ClaimWeeklyGems::configure(const Settings& settings) {
  if (auto it = settings.find("preview_only"); it != settings.end() && it->second.is_boolean())
    preview_only_ = it->second.get<bool>();
  if (auto v = finite_number(settings, "check_interval_secs")) check_interval_secs_ = std::clamp(*v, 300.0, 86400.0);
  if (auto v = finite_number(settings, "action_interval_secs")) action_interval_secs_ = std::clamp(*v, 1.0, 10.0);
}

Json ClaimWeeklyGems::get_status() const {
  const Progress& p = records_.progress;
  return Json{{"state", state_},
              {"note", note_},
              {"claims", claims_},
              {"checkpoint", to_string(p.checkpoint)},
              {"delivery", to_string(p.delivery)},
              {"reward_period", p.period ? Json(*p.period) : Json(nullptr)},
              {"scrolls", scrolls_},
              {"external_navigation", owns_external_navigation()},
              {"preview_only", preview_only_},
              {"preview_ready", preview_ready_}};
}

// Clears what belongs to one visit. The phase, the note and the next check are left to the caller.
// A scan direction or swipe count left over here would make the next visit start its store scan
// reversed or partly used up.
void ClaimWeeklyGems::end_visit() {
  visit_start_.reset();
  visit_period_.reset();
  expected_epoch_.reset();
  stability_.reset();
  exit_.clear();
  last_layout_.reset();
  layout_before_scroll_.reset();
  forward_scrolls_ = 0;
  scan_reversed_ = false;
  scrolls_ = 0;
  maximize_attempts_ = 0;
  reveal_attempts_ = 0;
  navigated_ = false;
  store_wait_.reset();
  gift_page_.reset();
  browser_window_.reset();
}

void ClaimWeeklyGems::on_device_changed() {
  records_.serial.reset();
  phase_ = Phase::Idle;
  end_visit();
  // The cooldown was earned on the former device, so the new one is checked without waiting it
  // out.
  next_check_.reset();
  not_before_.reset();
  last_capture_.reset();
}

std::optional<Json> ClaimWeeklyGems::on_tick_without_frame(std::string_view, bool) {
  // A gap in the frames breaks the run of sightings, so a control has to be seen steadily again
  // before it is tapped.
  stability_.reset();
  // Ends an overdue visit even when no frames arrive, since advance, which holds the other time
  // checks, does not run then.
  if (visit_start_ && clock_->now() - *visit_start_ >= VISIT_WINDOW) finish();
  return std::nullopt;
}

void ClaimWeeklyGems::finish() {
  const Progress& p = records_.progress;
  const Instant now = clock_->now();
  phase_ = Phase::Idle;
  // A confirmed claim whose reward is still to be collected comes back after 5 s instead of the
  // full cooldown. A reward tap already sent does not get this short wait. The note is left as it
  // is, so the reason given to recover can still be read afterwards.
  const bool delivery_due = p.checkpoint == Checkpoint::confirmed && p.delivery == Delivery::pending;
  next_check_ = now + (delivery_due ? Duration(DELIVERY_RECHECK) : Duration(cf::seconds(check_interval_secs_)));
  state_ = p.checkpoint == Checkpoint::attempted ? "waiting_for_review" : "cooldown";
  end_visit();
}

Json ClaimWeeklyGems::recover(std::string_view reason) {
  note_ = std::string(reason);
  stability_.reset();
  const bool browser = phase_ == Phase::Website || phase_ == Phase::Verifying || phase_ == Phase::RestoringFocus;
  // From a browser phase the game must first be brought to the front; from elsewhere the way out
  // starts directly. A website visit stopped at 120 s still lies inside the 150 s window, so it
  // goes through RestoringFocus. The stored checkpoint is not changed here.
  phase_ = browser && visit_running(clock_->now()) ? Phase::RestoringFocus : Phase::Returning;
  return cf::recovery_event(RECOVERY, NAME, reason);
}

// All controls share one stability_ record under different keys, which is why inputs, phase
// changes and unusable frames reset it.
bool ClaimWeeklyGems::is_stable(std::string_view key, const cv::Rect& box) { return cf::stable(stability_, key, box); }

void ClaimWeeklyGems::leftover(Step& s, const std::optional<Popup>& popup) {
  // A dry run stores nothing: it only changes the window held for this run.
  if (s.dry_run)
    records_.popup = popup;
  else
    save_leftover(*db_, s.serial, records_, popup);
}

std::optional<Json> ClaimWeeklyGems::on_observed_frame(const Frame& frame, const game_state::Snapshot& snapshot,
                                                       std::string_view serial, bool dry_run) {
  const Instant now = clock_->now();
  // The period is looked up when a check may start and again on the website, where the claim
  // depends on it still being the same. Other phases keep the period fixed at the start of the
  // visit.
  const bool ask = (phase_ == Phase::Idle || phase_ == Phase::Website) && (!next_check_ || now >= *next_check_);
  const auto period = ask ? period_source_() : visit_period_;
  return advance(frame, snapshot, serial, dry_run, period, device_runner(db_, std::string(serial), dry_run));
}

std::optional<Json> ClaimWeeklyGems::advance(const Frame& frame, const game_state::Snapshot& snapshot,
                                             std::string_view serial, bool dry_run, std::optional<std::int64_t> period,
                                             const Runner& runner) {
  const Instant now = clock_->now();
  // Compared before read runs, since records_ may already carry this serial afterwards and the
  // resume message would be lost.
  const bool loading = records_.serial != serial;
  // Without a readable record there is no telling whether this period's claim was already sent, so
  // nothing goes out. Storage errors show their own text, other read errors a fixed one.
  if (auto loaded = read(*db_, serial, records_); !loaded) {
    state_ = "waiting_for_review";
    note_ = loaded.error().kind == ReadError::storage ? loaded.error().text : "Invalid weekly claim checkpoint";
    return std::nullopt;
  }
  if (loading) log_loaded(records_.progress);

  const std::uint64_t current_epoch = adb::screen_epoch();
  // A results screen ends the visit from whatever phase it is in, without an input. It is tested
  // ahead of the action pause below so that navigation is released at once.
  if (phase_ != Phase::Idle && cf::fresh(frame, snapshot, now, current_epoch) &&
      snapshot.observed_scene == game_state::Scene::results && snapshot.run_controls && snapshot.run_controls->results) {
    finish();
    note_ = "Run ended during the weekly visit; released navigation";
    return std::nullopt;
  }

  // The pause after an input also holds back the two time limits below, so with a 10 s action
  // delay they can take effect up to that much later.
  if (not_before_ && now < *not_before_) return std::nullopt;

  // Phases already on the way out are exempt; otherwise each frame after 120 s would start the
  // recovery again.
  if (visit_start_ && now - *visit_start_ >= SESSION_LIMIT && phase_ != Phase::RestoringFocus && phase_ != Phase::Returning)
    return recover("Weekly session timed out; leaving reward buttons untouched");
  if (visit_start_ && now - *visit_start_ >= VISIT_WINDOW) {
    finish();
    return std::nullopt;
  }

  Step s{frame, snapshot, serial, dry_run, period, runner, now};
  Instant captured = frame.captured_at;
  s.epoch = frame.screen_epoch;
  // On the website the browser reading, not the game frame, is the evidence acted on, so its age,
  // epoch and capture time replace those of the frame. Without a current reading the flow waits
  // and the session limit still applies.
  if (phase_ == Phase::Website || phase_ == Phase::Verifying) {
    const browser::Observation* page = snapshot.browser.get();
    if (!page || now - page->captured_at >= cf::FRESH_AGE || page->input_epoch != current_epoch) {
      stability_.reset();
      state_ = "waiting_for_verified_website";
      return std::nullopt;
    }
    s.page = page;
    captured = page->captured_at;
    s.epoch = page->input_epoch;
  }
  if (now - captured > cf::FRESH_AGE || s.epoch != current_epoch) {
    stability_.reset();
    return std::nullopt;
  }
  // The last input told which epoch to expect. Another one means the screen changed by other
  // means, so what is showing cannot be taken as the result of that input. The expectation is
  // dropped first, so one change causes one recovery, and the exit logic no longer treats the
  // screen as opened by this flow.
  if (expected_epoch_ && *expected_epoch_ != s.epoch) {
    expected_epoch_.reset();
    exit_.entered_by_flow = false;
    return recover("Screen changed outside the weekly flow; returning without replaying a claim");
  }
  // Stability and the store scan compare one observation with the next. The same capture handed in
  // twice would match itself and pass as a settled screen.
  if (last_capture_ == captured) return std::nullopt;
  last_capture_ = captured;

  s.game_frame = snapshot.captured_at && *snapshot.captured_at == frame.captured_at && snapshot.frame &&
                 snapshot.visibility == game_state::AppVisibility::foreground;
  s.store = snapshot.daily_gems.get();

  switch (phase_) {
    case Phase::Idle:
      return idle(s);
    case Phase::InStore:
      return in_store(s);
    case Phase::Website:
    case Phase::Verifying:
      return website(s);
    case Phase::RestoringFocus:
      state_ = "restoring_game_focus";
      // The browser window may be unset when no popup was seen; then the game is launched without
      // closing anything.
      return input_step(s, RestoreFocus{browser_window_}, "restore_game_focus", Phase::Returning);
    case Phase::Returning:
      return returning(s);
  }
  return std::nullopt;
}

// ---- input ------------------------------------------------------------------------------

std::optional<Json> ClaimWeeklyGems::input_step(Step& s, const WeeklyCommand& command, std::string_view action, Phase next) {
  // A dry run reports the action but leaves the phase, counters and pause as they were, so the
  // same step can be reported again on later frames.
  if (s.dry_run) {
    state_ = "dry_run";
    return cf::action_event(ACTION, NAME, action, true);
  }
  // Kept because phase_ is overwritten before the answer is judged, and the failure branch chooses
  // the way back by where the input came from.
  const Phase from = phase_;
  const Json answer = s.runner(command, s.epoch);
  const bool ok = cf::answer_ok(answer);
  expected_epoch_ = cf::answer_epoch(answer);
  not_before_ = s.now + cf::seconds(action_interval_secs_);
  stability_.reset();
  // For a visit opened through the cart this first input starts the clock. When the store is
  // already open, idle starts it instead.
  if (!visit_start_) visit_start_ = s.now;
  phase_ = next;

  if (action == "open_game_store") {
    exit_.entered_by_flow = true;
  } else if (action == "open_reward_website") {
    // Store swipes must not count against the page limits: after 9 swipes in the store, the
    // website still starts from 0.
    scrolls_ = 0;
    maximize_attempts_ = 0;
    reveal_attempts_ = 0;
    navigated_ = false;
    browser_window_.reset();
  } else if (action == "navigate_to_free_gift") {
    navigated_ = true;
  } else if (action == "scroll_website") {
    // Moving the page earns two new attempts at revealing the toolbar.
    reveal_attempts_ = 0;
  } else if (action == "maximize_browser_popup") {
    ++maximize_attempts_;
  } else if (action == "reveal_browser_toolbar") {
    ++reveal_attempts_;
  } else if (action == "scroll_store") {
    if (!scan_reversed_) ++forward_scrolls_;
    // scan_store compares the next settled layout with this one; if they are equal, the swipe
    // moved nothing and the end is reached.
    layout_before_scroll_ = last_layout_;
  } else if (action == "restore_game_focus" && ok) {
    // Forgotten on success alone. After a failed restore the record stays, and idle closes the
    // window once the game is in front.
    leftover(s, std::nullopt);
  }
  if (is_swipe(command)) ++scrolls_;

  if (!ok) {
    note_ = std::string(INPUT_FAILED);
    // A failed reply to the website claim keeps Verifying, because the tap may still have landed
    // and the page can show it. Other inputs head back to the game.
    if (action != "claim_weekly_gift")
      phase_ = from == Phase::Website || from == Phase::Verifying ? Phase::RestoringFocus : Phase::Returning;
  }
  return cf::action_event(ACTION, NAME, action, false, answer);
}

std::optional<Json> ClaimWeeklyGems::tap(Step& s, const cv::Rect& box, std::string_view action, Phase next) {
  const auto [x, y] = centre(box);
  return input_step(s, Input{adb::Tap{x, y}}, action, next);
}

// ---- Idle -------------------------------------------------------------------------------

std::optional<Json> ClaimWeeklyGems::close_leftover(Step& s) {
  // Copied because the record is cleared below while the event still needs the task id.
  const Popup window = *records_.popup;
  // Sent without input_step, so closing an old window starts no visit, no pause and no expected
  // epoch.
  const Json answer = s.dry_run ? Json{{"ok", true}} : s.runner(CloseLeftover{window}, s.epoch);
  // Cleared whatever the answer says, so one attempt is made per recorded window and a failing
  // close cannot hold up later checks.
  leftover(s, std::nullopt);
  return Json{{"event", ACTION},
              {"automation", NAME},
              {"action", "close_leftover_browser_popup"},
              {"task", window.root_task},
              {"dry_run", s.dry_run},
              {"ok", answer.is_object() && answer.contains("ok") ? answer["ok"] : Json(nullptr)}};
}

std::optional<Json> ClaimWeeklyGems::idle(Step& s) {
  // Handled ahead of the cooldown, so a window left by an earlier visit does not wait for the next
  // check.
  if (records_.popup) {
    if (!s.game_frame) {
      state_ = "waiting_for_game_focus";
      stability_.reset();
      return std::nullopt;
    }
    return close_leftover(s);
  }
  if (next_check_ && s.now < *next_check_) return std::nullopt;
  if (!s.game_frame) {
    state_ = "waiting_for_game_focus";
    stability_.reset();
    return std::nullopt;
  }
  if (!s.period) {
    state_ = "waiting_for_reward_period";
    return std::nullopt;
  }
  const Progress& p = records_.progress;
  // A new period or an empty record starts a visit. With period 41 stored as attempted, a current
  // period of 41 falls through to the wait below, while 42 opens the store again.
  if (p.period != s.period || p.checkpoint == Checkpoint::none) {
    if (!s.store) return std::nullopt;
    // Fixed for the whole visit: both saves of the claim file it under this period, even if the
    // week turns over meanwhile.
    visit_period_ = s.period;
    state_ = "opening_store";
    note_.clear();
    preview_ready_ = false;
    // No tap is needed here, so the visit clock is started by hand instead of by input_step.
    if (s.store->in_store) {
      visit_start_ = s.now;
      phase_ = Phase::InStore;
      return std::nullopt;
    }
    if (s.store->cart && is_stable("cart", s.store->cart->bounds))
      return tap(s, s.store->cart->bounds, "open_game_store", Phase::InStore);
    return std::nullopt;
  }
  // The claim was sent but its result was not seen. It stays untouched for this period; the test
  // above lets the next one through.
  if (p.checkpoint == Checkpoint::attempted) {
    state_ = "waiting_for_review";
    note_ = "The previous weekly input was sent. Its result needs inspection; it will not be repeated.";
    next_check_ = s.now + cf::seconds(check_interval_secs_);
    return std::nullopt;
  }
  // Without an amount the reward screen could not be matched to this claim, so such a record is
  // treated as done. Preview mode collects nothing either.
  if (preview_only_ || !p.amount || p.delivery == Delivery::none || p.delivery == Delivery::complete ||
      p.delivery == Delivery::unverified) {
    state_ = "claimed_this_week";
    note_ = p.delivery == Delivery::unverified ? std::string(UNVERIFIED) : std::string();
    next_check_ = s.now + cf::seconds(check_interval_secs_);
    return std::nullopt;
  }
  return delivery_follow_up(s);
}

std::optional<Json> ClaimWeeklyGems::delivery_follow_up(Step& s) {
  const Progress& p = records_.progress;
  // A reward tap already sent goes back to Returning to look at its outcome, not to tap again. A
  // pending one goes there once the reward screen shows the recorded amount.
  if (p.delivery == Delivery::attempted ||
      (s.store && s.store->reward_claim && s.store->gem_amount == p.amount)) {
    visit_start_ = s.now;
    visit_period_ = s.period;
    phase_ = Phase::Returning;
    stability_.reset();
    state_ = "finishing_game_reward";
    return std::nullopt;
  }
  const std::int64_t utc_now = cf::utc_seconds(clock_->utc());
  // A dry run records nothing, so a later real run still taps this gift's reward; without a
  // stored confirmation time its window never starts.
  std::int64_t confirmed_at = p.confirmed_at.value_or(utc_now);
  // A record without a confirmation time gets one now and is saved, which starts its delivery
  // window. If that time were not stored, each check would begin the window anew.
  if (!p.confirmed_at && !s.dry_run) {
    Progress timed = p;
    timed.confirmed_at = utc_now;
    if (auto saved = save_progress(*db_, s.serial, records_, timed); !saved) return recover(saved.error());
  }
  // At an age of 119 s this checks again in 5 s; at 120 s it falls through and delivery is given
  // up as unverified.
  if (cf::age_secs(confirmed_at, utc_now) < DELIVERY_WINDOW_SECS) {
    state_ = "awaiting_game_reward";
    next_check_ = s.now + DELIVERY_RECHECK;
    return std::nullopt;
  }
  // Once stored, idle takes this delivery as settled and later checks in the same period go
  // straight to the cooldown.
  if (!s.dry_run) {
    logging::warn(LOG,
                  "[claim_weekly_gems] No in-game reward screen within {}s of the confirmed website claim; recording "
                  "delivery as unverified",
                  DELIVERY_WINDOW_SECS);
    if (auto saved = save_delivery(*db_, s.serial, records_, Delivery::unverified); !saved)
      return recover(saved.error());
  }
  note_ = std::string(UNVERIFIED);
  state_ = "claimed_this_week";
  next_check_ = s.now + cf::seconds(check_interval_secs_);
  return std::nullopt;
}

// ---- InStore ----------------------------------------------------------------------------

std::optional<Json> ClaimWeeklyGems::in_store(Step& s) {
  if (!s.game_frame) {
    stability_.reset();
    return std::nullopt;
  }
  if (!s.store || !s.store->in_store) {
    stability_.reset();
    // Starts at the first unrecognized store frame and is cleared on recognition, so 15 s must
    // pass without the store being recognized in between.
    if (!store_wait_) store_wait_ = s.now;
    if (s.now - *store_wait_ >= STORE_WAIT) return recover("Store was not recognized after opening; backing out");
    return std::nullopt;
  }
  store_wait_.reset();
  state_ = "finding_website_gift";
  if (s.store->website) {
    if (is_stable("website", s.store->website->bounds))
      return tap(s, s.store->website->bounds, "open_reward_website", Phase::Website);
    return std::nullopt;
  }
  // The store itself says the gift is not yet due. The visit turns back without writing a record,
  // so the period stays open for a later check.
  if (s.store->website_available_in_secs) {
    if (s.store->return_to_game && is_stable("website_cooldown", s.store->return_to_game->bounds)) {
      note_ = "Weekly gift is on cooldown in the game store";
      // Nothing is tapped here; leave_store presses the return button on a later frame.
      phase_ = Phase::Returning;
      state_ = "returning_to_game";
      stability_.reset();
    }
    return std::nullopt;
  }
  return scan_store(s);
}

std::optional<Json> ClaimWeeklyGems::scan_store(Step& s) {
  stability_.reset();
  const auto layout = s.store->store_layout;
  // Two captures in a row must show the same layout before a swipe, so the scan does not judge a
  // list that is still moving.
  if (!layout || layout != last_layout_) {
    last_layout_ = layout;
    return std::nullopt;
  }
  // The last swipe changed nothing, so this end of the store is reached. The first time turns the
  // scan around; in the reversed direction it means the whole range was searched without finding
  // the gift.
  if (layout == layout_before_scroll_) {
    if (scan_reversed_) return recover(SCAN_FAILED);
    scan_reversed_ = true;
  } else if (forward_scrolls_ >= FORWARD_SCROLLS && !scan_reversed_) {
    scan_reversed_ = true;
  }
  if (scrolls_ > MAX_STORE_SWIPES) return recover(SCAN_FAILED);
  if (!s.store->store_viewport) return std::nullopt;
  const auto& v = *s.store->store_viewport;
  // For a viewport of 1000 by 1500 the stroke is min(250, 300) = 250. With its top at 0 the finger
  // moves between heights 625 and 875, downwards on the forward pass and upwards on the reversed
  // one.
  std::int32_t d = std::min(v.width / 4, v.height / 5);
  if (d < 2) d = 1;
  const std::int32_t cx = v.x + v.width / 2, cy = v.y + v.height / 2;
  const std::int32_t up = cy - d / 2, down = cy + d / 2;
  const adb::Swipe swipe = scan_reversed_ ? adb::Swipe{cx, down, cx, up, 500} : adb::Swipe{cx, up, cx, down, 500};
  return input_step(s, Input{swipe}, "scroll_store", Phase::InStore);
}

// ---- Website and Verifying ----------------------------------------------------------------

std::optional<Json> ClaimWeeklyGems::website(Step& s) {
  const browser::Observation& page = *s.page;
  state_ = phase_ == Phase::Website ? "navigating_website" : "verifying_weekly_reward";
  if (page.popup) {
    browser_window_ = Popup{page.popup->root_task, page.popup->package};
    // Recorded before the window is touched, so a visit that breaks off or a restart still knows
    // which task to close.
    leftover(s, browser_window_);
    stability_.reset();
    state_ = "maximizing_browser_popup";
    // The phase stays as it is, so a popup seen while verifying is enlarged and verification goes
    // on. After two attempts, or without a maximize control, the visit is given up.
    if (maximize_attempts_ < MAX_MAXIMIZE && page.popup->maximize) {
      const auto [x, y] = *page.popup->maximize;
      return input_step(s, Input{adb::Tap{x, y}}, "maximize_browser_popup", phase_);
    }
    return recover(
        "The browser opened as a popup window and could not be maximized. Turn off popup windows for links opened "
        "from the game (for example in Moto Gametime).");
  }
  if (phase_ == Phase::Verifying) {
    // The page turning unavailable after the claim tap serves as the receipt, and it has to hold
    // steady first. This phase does not tap the claim again; without a receipt it runs into the
    // session limit.
    if (page.page == browser::Page::unavailable && page.viewport && is_stable("receipt", rect(*page.viewport)) &&
        !s.dry_run) {
      const auto amount = page.gem_amount ? std::optional<std::int64_t>(*page.gem_amount) : std::nullopt;
      if (auto saved = save(*db_, s.serial, records_, Checkpoint::confirmed, amount, visit_period_, SavePhase::verifying,
                            cf::utc_seconds(clock_->utc()));
          !saved)
        return recover(saved.error());
      // Counted after the save has succeeded, so a storage failure leads to recovery without
      // counting a claim.
      ++claims_;
      phase_ = Phase::RestoringFocus;
      stability_.reset();
      return Json{{"event", "claim"},
                  {"automation", NAME},
                  {"gem_type", "weekly_gems"},
                  {"template", "website_free_gift"},
                  {"gem_amount", records_.progress.amount.value_or(0)},
                  {"dry_run", false}};
    }
    // An unavailable page that is not yet steady keeps its progress; a different page or a lost
    // viewport starts the sightings over.
    if (page.page != browser::Page::unavailable || !page.viewport) stability_.reset();
    return std::nullopt;
  }
  return website_page(s);
}

std::optional<Json> ClaimWeeklyGems::unknown_page(Step& s) {
  const browser::Observation& page = *s.page;
  // Without an origin the page may lack its toolbar, so a short downward drag tries to bring it
  // back: with a viewport of height 1000, from 400 to 600. After two attempts without a page
  // scroll in between, the flow waits.
  if (!page.origin && reveal_attempts_ < MAX_REVEAL && page.viewport) {
    const auto& v = *page.viewport;
    const std::int32_t x = v.x + v.width / 2;
    return input_step(s, Input{adb::Swipe{x, v.y + 2 * v.height / 5, x, v.y + 3 * v.height / 5, 300}},
                      "reveal_browser_toolbar", Phase::Website);
  }
  stability_.reset();
  return std::nullopt;
}

std::optional<Json> ClaimWeeklyGems::scroll_website(Step& s) {
  if (!s.page->viewport) return std::nullopt;
  const auto& v = *s.page->viewport;
  const std::int32_t x = v.x + v.width / 2;
  // An upward drag, opposite to the toolbar swipe: with height 1000 it runs from 800 to 400 and
  // moves further down the page.
  return input_step(s, Input{adb::Swipe{x, v.y + 4 * v.height / 5, x, v.y + 2 * v.height / 5, 350}}, "scroll_website",
                    Phase::Website);
}

std::optional<Json> ClaimWeeklyGems::website_page(Step& s) {
  const browser::Observation& page = *s.page;
  switch (page.page) {
    case browser::Page::unknown:
      return unknown_page(s);
    case browser::Page::landing:
      // The link is tapped once per opened website. Afterwards navigated_ makes the landing page
      // wait for the next one to load instead of tapping or scrolling again.
      if (page.navigation && !navigated_) {
        if (is_stable("navigation", page.navigation->bounds))
          return tap(s, page.navigation->bounds, "navigate_to_free_gift", Phase::Website);
        return std::nullopt;
      }
      if (scrolls_ > MAX_LANDING_SCROLLS) return unknown_page(s);
      if (!navigated_) return scroll_website(s);
      stability_.reset();
      return std::nullopt;
    case browser::Page::store:
      // Set on the first sight of this page and kept for the visit, so the 4 s of loading time is
      // granted once and not after each scroll.
      if (!gift_page_) gift_page_ = s.now;
      // With the card in view, scrolling would push it away. The flow waits here until the page is
      // read as available or unavailable.
      if (gift_card_visible(page) || s.now - *gift_page_ < GIFT_CARD_WAIT) {
        stability_.reset();
        state_ = "waiting_for_gift_card";
        return std::nullopt;
      }
      // Swipes on the landing page count too: after 5 there, 7 are left here.
      if (scrolls_ >= MAX_GIFT_SCROLLS) return unknown_page(s);
      return scroll_website(s);
    case browser::Page::login_required:
      return recover("The website needs login. Open it from the game and sign in before enabling weekly claims.");
    case browser::Page::unavailable:
      // Claimed before this visit reached it, so it is stored as confirmed without an amount, and
      // claims_ is not raised.
      if (!s.dry_run)
        if (auto saved = save(*db_, s.serial, records_, Checkpoint::confirmed, std::nullopt, visit_period_,
                              SavePhase::website, cf::utc_seconds(clock_->utc()));
            !saved)
          return recover(saved.error());
      return recover("Weekly gift is already claimed on the website");
    case browser::Page::available: {
      // If the visit began in period 41 and 42 is now reported, a claim would be filed under the
      // wrong week. No tap is sent while they differ, and the session limit ends the wait.
      if (!s.period || s.period != visit_period_) {
        stability_.reset();
        state_ = "waiting_for_reward_period";
        return std::nullopt;
      }
      const Progress& p = records_.progress;
      // Checked again right before the claim, so an attempted or confirmed record for this period
      // blocks a second tap.
      if (p.period == visit_period_ && p.checkpoint != Checkpoint::none)
        return recover("This weekly claim input is already checkpointed; no retry will be sent");
      if (!page.claim || !is_stable("claim", page.claim->bounds)) return std::nullopt;
      const auto amount = page.gem_amount ? std::optional<std::int64_t>(*page.gem_amount) : std::nullopt;
      // Placed after all the checks and before the save, so a preview proves the gift can be
      // claimed but leaves both the record and the button alone.
      if (preview_only_) {
        preview_ready_ = true;
        state_ = "preview_ready";
        note_ = "Weekly gift verified; preview left it unclaimed";
        phase_ = Phase::RestoringFocus;
        stability_.reset();
        return Json{{"event", "weekly_gems_preview"},
                    {"automation", NAME},
                    {"gem_amount", amount ? Json(*amount) : Json(nullptr)},
                    {"reward_period", visit_period_ ? Json(*visit_period_) : Json(nullptr)}};
      }
      // Stored before the tap. If the program stops in between, the next start finds the claim
      // attempted and does not send it again; if the save fails, the tap is not sent.
      if (!s.dry_run)
        if (auto saved = save(*db_, s.serial, records_, Checkpoint::attempted, amount, visit_period_, SavePhase::website,
                              cf::utc_seconds(clock_->utc()));
            !saved)
          return recover(saved.error());
      return tap(s, page.claim->bounds, "claim_weekly_gift", Phase::Verifying);
    }
  }
  return std::nullopt;
}

// ---- Returning ----------------------------------------------------------------------------

std::optional<Json> ClaimWeeklyGems::returning(Step& s) {
  state_ = "returning_to_game";
  if (!s.game_frame) {
    stability_.reset();
    return std::nullopt;
  }
  const daily_gems::Observation* store = s.store;
  const Progress& p = records_.progress;
  // Handled before the cart and store, because the tests further down take the absence of this
  // screen as proof that the reward was collected.
  if (store && store->reward_claim) {
    exit_.recognised();
    state_ = "finishing_game_reward";
    // Only the reward of this claim, and only before its tap was sent.
    if (preview_only_ || p.checkpoint != Checkpoint::confirmed || p.delivery != Delivery::pending ||
        store->gem_amount != p.amount) {
      // A reward of another amount, or one already tapped, is left alone. The flow stays here
      // until the screen changes or the visit window closes.
      stability_.reset();
      return std::nullopt;
    }
    if (!is_stable("weekly_game_reward", store->reward_claim->bounds)) return std::nullopt;
    // The same order as for the website claim: recorded first, tapped second, so an interrupted
    // run checks the outcome and does not tap twice.
    if (!s.dry_run)
      if (auto saved = save_delivery(*db_, s.serial, records_, Delivery::attempted); !saved) return recover(saved.error());
    return tap(s, store->reward_claim->bounds, "claim_weekly_game_reward", Phase::Returning);
  }
  const bool cart = store && store->cart;
  const bool store_open = store && store->in_store;
  // The tap was sent and the reward screen has given way to the game or the store, which counts as
  // delivered once the chosen control holds steady. The cart is preferred because it also shows
  // that the store is closed.
  if (p.delivery == Delivery::attempted && !s.dry_run && (cart || store_open)) {
    const auto* control = cart ? &*store->cart : store->return_to_game ? &*store->return_to_game : nullptr;
    if (!control) return std::nullopt;
    if (!is_stable("weekly_delivery_complete", control->bounds)) return std::nullopt;
    if (auto saved = save_delivery(*db_, s.serial, records_, Delivery::complete); !saved) return recover(saved.error());
    if (cart) {
      finish();
      return std::nullopt;
    }
    return leave_store(s);
  }
  // The cart belongs to the screen the visit set out from, so seeing it means the way back is
  // complete.
  if (cart) {
    finish();
    return std::nullopt;
  }
  return leave_store(s);
}

std::optional<Json> ClaimWeeklyGems::leave_store(Step& s) {
  const daily_gems::Observation* store = s.store;
  if (store && store->in_store && store->return_to_game) {
    exit_.recognised();
    if (is_stable("return", store->return_to_game->bounds))
      return tap(s, store->return_to_game->bounds, "return_to_game", Phase::Returning);
    return std::nullopt;
  }
  stability_.reset();
  // The screen is recognized as something other than the store, so there is nothing left to back
  // out of and no exit tap is sent.
  if (exit_.foreign(s.snapshot, {game_state::Scene::store})) {
    finish();
    note_ = "Store is no longer open; back in the game";
    return std::nullopt;
  }
  switch (exit_.step(s.now).kind) {
    case view_exit::Answer::wait:
      return std::nullopt;
    case view_exit::Answer::exit: {
      const missions::Observation* m = s.snapshot.missions.get();
      // The settings close control is preferred over the return button when both are seen. With
      // neither, nothing is tapped blindly and the flow waits.
      const auto* control = m && m->settings_close ? &*m->settings_close : m && m->return_to_game ? &*m->return_to_game : nullptr;
      if (!control) {
        note_ = "Store controls were not recognized and no exit control is visible; waiting";
        return std::nullopt;
      }
      note_ = "Store controls were not recognized; leaving the store to return to the game";
      return tap(s, control->bounds, "escape", Phase::Returning);
    }
    // Unlike giving up below, this ends the visit because the screen was not opened by this flow,
    // which therefore has no claim on closing it.
    case view_exit::Answer::release:
      finish();
      note_ = "Store controls were not recognized on a screen this flow did not open; releasing navigation";
      return std::nullopt;
    case view_exit::Answer::give_up:
      finish();
      note_ = "Could not leave the store; releasing input. Please check the game";
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace automations::claim_weekly_gems
