/*
 * Drives one visit to the Missions screen as a state machine fed by screen readings: scroll the
 * daily list, claim what shows, then work through the weekly ribbon and leave. advance() runs the
 * timing and freshness gates and passes a usable reading to handle(), which acts on the current
 * phase and sends at most one input per frame. A reward tap is stored through save() before it is
 * sent, and a verify phase later confirms it from the screen, so an interrupted claim is checked
 * and not tapped again. progress_ mirrors the stored record, while the scroll counters and
 * milestone sets last for one visit.
 */
#include "automations/claim_daily_missions.hpp"

#include <algorithm>
#include <array>

#include "db.hpp"

namespace automations::claim_daily_missions {

namespace cf = claim_family;
using std::chrono::seconds;

namespace {

// Phases are stored here as plain bytes because the shared base keeps phase_ as a number; phase()
// casts it back to this flow's enum.
constexpr cf::Identity IDENTITY{
    .id = "claim_daily_missions",
    .description = "Claims completed Daily missions and available weekly rewards.",
    .action_event = "missions_action",
    .recovery_event = "missions_recovery",
    .visit_window = seconds(180),
    .exit_wait = seconds(10),
    .menu_phase = static_cast<std::uint8_t>(Phase::OpeningMissions),
    .entry_phase = static_cast<std::uint8_t>(Phase::DailyList),
    .return_phase = static_cast<std::uint8_t>(Phase::Returning),
    .uncertain_note = "Input result uncertain; checking fresh screen",
    .epoch_fallback_current = false,
    .act_starts_visit = false,
    .check_label = "Mission check cooldown (s)",
    .check_default = 300,
    .check_min = 30,
    .check_max = 3600,
    .action_default = 1,
    .action_min = 0.5,
    .action_max = 10,
};

// Must stay in ascending order: weekly() takes the first entry as the start of the ribbon and
// searches for the lowest one not yet seen.
constexpr std::array<std::uint32_t, 7> MILESTONES{5, 10, 15, 20, 25, 30, 35};
// How long a stored tap may wait for its confirmation, both after a restart and in the verify
// phases. The limit is inclusive: an age of 20 still waits, 21 has expired.
constexpr std::int64_t RESUME_SECS = 20;
// Longer than RESUME_SECS, so a splash that appears late, say 30 seconds after the weekly tap, can
// still be skipped, even while returning.
constexpr std::int64_t REVEAL_SECS = 60;
// Both caps count scrolls per visit. Reaching the daily one moves on to the weekly rewards;
// reaching the weekly one ends the visit through recover().
constexpr std::uint32_t MAX_DAILY_SCROLLS = 20;
constexpr std::uint32_t MAX_WEEKLY_SCROLLS = 12;

const cf::Member::ExitTexts EXIT_TEXTS{
    .gone = "Missions screen is no longer open; back in the game",
    .not_opened = "Missions screen was not recognized and was not opened by this flow; releasing input",
    .gave_up = "Could not leave the Missions screen; releasing input. Please check the game",
    .no_control = "Missions screen was not recognized and no exit control is visible; waiting",
    .leaving = "Missions screen was not recognized; leaving it to return to the game",
    .exit_state = "returning_to_game",
};

// The pointer refers into the observation's own list, so it must not outlive that reading. Null
// means the milestone is not in view.
const missions::WeeklyReward* visible(const missions::Observation& r, std::uint32_t milestone) {
  for (const auto& w : r.weekly_rewards)
    if (w.milestone == milestone) return &w;
  return nullptr;
}

}  // namespace

std::string progress_key(std::string_view serial) {
  return "automation.claim_daily_missions.progress." + std::string(serial);
}

// The "kind" tag selects which fields decode_pending() requires, so both functions have to change
// together.
Json to_json(const Pending& pending) {
  if (const auto* d = std::get_if<DailyPending>(&pending)) return Json{{"kind", "daily"}, {"before", d->before}};
  const auto& w = std::get<WeeklyPending>(pending);
  return Json{{"kind", "weekly"}, {"milestone", w.milestone}, {"skip_sent", w.skip_sent}};
}

Json to_json(const Progress& p) {
  return Json{{"intent_at", p.intent_at}, {"pending", p.pending ? to_json(*p.pending) : Json(nullptr)}};
}

namespace {
// Two layers of result: an error means a malformed record, while an empty optional means no tap is
// in flight. A missing "pending" key and an explicit null both count as the latter.
std::expected<std::optional<Pending>, std::string> decode_pending(const Json& record) {
  auto it = record.find("pending");
  if (it == record.end() || it->is_null()) return std::optional<Pending>{};
  const Json& p = *it;
  if (auto ok = cf::expect_object(p, "a pending mission intent"); !ok) return std::unexpected(ok.error());
  auto kind = cf::required<std::string>(p, "kind");
  if (!kind) return std::unexpected(kind.error());
  if (*kind == "daily") {
    auto before = cf::required<std::uint32_t>(p, "before");
    if (!before) return std::unexpected(before.error());
    return std::optional<Pending>{DailyPending{*before}};
  }
  if (*kind == "weekly") {
    auto milestone = cf::required<std::uint32_t>(p, "milestone");
    if (!milestone) return std::unexpected(milestone.error());
    auto skip = cf::required<bool>(p, "skip_sent");
    if (!skip) return std::unexpected(skip.error());
    return std::optional<Pending>{WeeklyPending{*milestone, *skip}};
  }
  // An unknown kind fails the whole record instead of being read as no pending claim, which could
  // lead to a second tap for the same reward.
  return std::unexpected("unknown variant `" + *kind + "`, expected `daily` or `weekly`");
}
}  // namespace

// intent_at is required even when nothing is pending, so {"pending": null} alone is rejected.
std::expected<Progress, std::string> decode(const Json& value) {
  if (auto ok = cf::expect_object(value, "a missions progress record"); !ok) return std::unexpected(ok.error());
  auto pending = decode_pending(value);
  if (!pending) return std::unexpected(pending.error());
  auto at = cf::required<std::int64_t>(value, "intent_at");
  if (!at) return std::unexpected(at.error());
  return Progress{*pending, *at};
}

ClaimDailyMissions::ClaimDailyMissions(std::shared_ptr<db::Database> db, ClockPtr clock, InputRoute route)
    : Member(IDENTITY, std::move(db), std::move(clock), std::move(route)) {}

// Puts this flow's own switch ahead of the settings shared by the family.
std::vector<Json> ClaimDailyMissions::settings_schema() const {
  std::vector<Json> out{Json{{"key", "claim_weekly"}, {"label", "Claim weekly mission milestones"}, {"type", "bool"},
                             {"value", claim_weekly_}}};
  for (auto& d : Member::settings_schema()) out.push_back(std::move(d));
  return out;
}

// A missing or non-boolean value keeps the current switch. The full settings are still handed on,
// since the base reads its own keys from them.
void ClaimDailyMissions::configure(const Settings& settings) {
  if (auto it = settings.find("claim_weekly"); it != settings.end() && it->second.is_boolean())
    claim_weekly_ = it->second.get<bool>();
  Member::configure(settings);
}

// "rewards" is the sum of the two claim counters, which reset_member() and begin() leave alone,
// whereas the scroll counts and seen milestones restart with each visit.
Json ClaimDailyMissions::get_status() const {
  return Json{{"state", state_},
              {"note", note_},
              {"rewards", daily_claims_ + weekly_claims_},
              {"daily_claims", daily_claims_},
              {"weekly_claims", weekly_claims_},
              {"weekly_milestones_seen", Json(std::vector<std::uint32_t>(seen_.begin(), seen_.end()))},
              {"daily_scrolls", daily_scrolls_},
              {"weekly_scrolls", weekly_scrolls_},
              {"pending", progress_.pending ? to_json(*progress_.pending) : Json(nullptr)}};
}

// Clears memory only; the stored record is not touched here.
void ClaimDailyMissions::reset_member() {
  progress_.pending.reset();
  daily_scrolls_ = weekly_scrolls_ = 0;
  seen_.clear();
  given_up_.clear();
  daily_origin_.reset();
  daily_settled_.reset();
  settled_count_ = 0;
  downwards_ = false;
}

// Starts the visit clock and forgets the previous scan. Clearing given_up_ lets a milestone that
// went unconfirmed in an earlier visit be tried again. A pending claim is not cleared here.
void ClaimDailyMissions::begin(Instant now) {
  visit_start_ = now;
  note_.clear();
  downwards_ = false;
  daily_origin_.reset();
  daily_settled_.reset();
  settled_count_ = 0;
  daily_scrolls_ = weekly_scrolls_ = 0;
  seen_.clear();
  given_up_.clear();
}

std::optional<Json> ClaimDailyMissions::on_observed_frame(const Frame& frame, const game_state::Snapshot& snapshot,
                                                          std::string_view serial, bool dry_run) {
  return advance(frame, snapshot, serial, dry_run, route_(serial, frame.screen_epoch, dry_run));
}

// Keeps the timeouts running while there is no usable screen. advance() also comes here for stale
// frames, so a visit cannot hang when capture stops.
std::optional<Json> ClaimDailyMissions::on_tick_without_frame(std::string_view, bool) {
  const Instant now = clock_->now();
  if (exit_.entry_tap && now - *exit_.entry_tap >= cf::ENTRY_WAIT)
    return recover("Entry was not confirmed before capture loss; returning when a fresh screen is available", now);
  if (return_expired(now)) {
    finish(now);
    note_ = "Return navigation timed out; released input";
    return std::nullopt;
  }
  // Sightings from before the gap must not count towards a control being stable after it.
  stability_.reset();
  // With no screen to navigate by, an overlong visit is ended directly instead of going through
  // the return phase.
  if (visit_start_ && now - *visit_start_ >= id_.visit_window) finish(now);
  return std::nullopt;
}

// Reads the device's record and decides whether to resume. A read can fail without producing an
// event, which is why advance() also checks loaded_serial_ before going on.
std::optional<Json> ClaimDailyMissions::load(std::string_view serial, Instant now) {
  std::optional<Json> failed;
  if (!read_progress(serial, progress_key(serial), "Invalid missions checkpoint: ", decode, progress_, failed, now))
    return failed;
  if (!progress_.pending) return std::nullopt;
  const std::int64_t age = cf::age_secs(progress_.intent_at, cf::utc_seconds(clock_->utc()));
  cf::log_recorded_intent(id_.id, age, age <= RESUME_SECS);
  if (age > RESUME_SECS) {
    // Expired intents are cleared in dry run too: nothing is tapped because of them.
    if (auto saved = save(serial, std::nullopt); !saved) return recover(saved.error(), now);
    note_ = "Previous mission attempt expired; checking current controls again";
    return std::nullopt;
  }
  // A young claim resumes in its verify phase, not at the claim button, so the reward is not
  // tapped twice.
  phase_ = static_cast<std::uint8_t>(std::holds_alternative<DailyPending>(*progress_.pending) ? Phase::VerifyingDaily
                                                                                              : Phase::VerifyingWeekly);
  // begin() is skipped on this path, so the visit window has to be started here or the resumed
  // visit would have no limit.
  visit_start_ = now;
  return std::nullopt;
}

// Stamps the current time on every write, including one that clears the claim, so each save
// restarts the age measured from intent_at.
std::expected<void, std::string> ClaimDailyMissions::save(std::string_view serial, std::optional<Pending> pending) {
  Progress next{std::move(pending), cf::utc_seconds(clock_->utc())};
  // The database comes first: if the write fails, progress_ keeps its old value and the callers
  // give up before sending the tap.
  if (auto written = cf::write_record(*db_, id_.id, progress_key(serial), to_json(next)); !written) return written;
  progress_ = std::move(next);
  return {};
}

// A negative age, from a clock set back, counts as young. An age of 60 still gives the milestone,
// 61 gives nothing.
std::optional<std::uint32_t> ClaimDailyMissions::own_reveal() const {
  if (!progress_.pending) return std::nullopt;
  const auto* w = std::get_if<WeeklyPending>(&*progress_.pending);
  if (!w || w->skip_sent) return std::nullopt;
  const std::int64_t age = cf::age_secs(progress_.intent_at, cf::utc_seconds(clock_->utc()));
  if (std::max<std::int64_t>(age, 0) > REVEAL_SECS) return std::nullopt;
  return w->milestone;
}

// The order of the gates matters: timeouts run before the freshness test so that they fire on
// stale frames too, and interruption is checked before anything is tapped.
std::optional<Json> ClaimDailyMissions::advance(const Frame& frame, const game_state::Snapshot& snapshot,
                                                std::string_view serial, bool dry_run, const InputSender& send) {
  const Instant now = clock_->now();
  if (!loaded_serial_ || *loaded_serial_ != serial)
    if (auto failed = load(serial, now); failed || loaded_serial_ != serial) return failed;

  if (phase() == Phase::Returning) {
    // Once returning, an unanswered entry tap no longer matters; left set, it would trigger the
    // entry timeout and hold frames back below.
    exit_.entry_tap.reset();
    if (!exit_.return_start) exit_.return_start = now;
    if (now - *exit_.return_start >= cf::RETURN_WINDOW) {
      finish(now);
      note_ = "Return navigation timed out; released input";
      return std::nullopt;
    }
  }
  if (!cf::fresh(frame, snapshot, now, adb::screen_epoch())) {
    stability_.reset();
    state_ = "waiting_for_fresh_screen";
    return on_tick_without_frame(serial, dry_run);
  }
  // The same frame handed in twice would otherwise count as two sightings of a control.
  if (last_frame_ && *last_frame_ == *snapshot.frame) return std::nullopt;
  last_frame_ = *snapshot.frame;

  // A different epoch from the expected one means something else has sent input, so the screen may
  // no longer follow from this flow's taps. The visit is abandoned and no longer treated as
  // entered by the flow.
  if (expected_epoch_ && *expected_epoch_ != frame.screen_epoch) {
    expected_epoch_.reset();
    exit_.entered_by_flow = false;
    return recover("Other input interrupted missions; returning without replaying reward taps", now);
  }
  // Clearing visit_start_ makes this fire once. There is no return afterwards, so the same frame
  // can already serve the way out.
  if (visit_start_ && now - *visit_start_ >= id_.visit_window) {
    visit_start_.reset();
    enter_return(now);
    stability_.reset();
    note_ = "Missions visit timed out; leaving through current return controls";
  }
  // In an active phase a missing reading is treated as one that shows nothing, which sends it to
  // leave_unrecognised() below. Static storage keeps the reference valid.
  static const missions::Observation EMPTY{};
  if (!snapshot.missions && phase() == Phase::Idle) {
    stability_.reset();
    return std::nullopt;
  }
  const missions::Observation& reading = snapshot.missions ? *snapshot.missions : EMPTY;
  if (next_action_ && now < *next_action_) return std::nullopt;
  // After an entry tap, frames are ignored until the Missions screen shows or ENTRY_WAIT runs out,
  // so a slow page load is not answered with another tap.
  if (exit_.entry_tap) {
    if (reading.in_missions)
      exit_.entry_tap.reset();
    else if (now - *exit_.entry_tap >= cf::ENTRY_WAIT)
      return recover("Entry tap did not open the expected page; returning to the game", now);
    else {
      stability_.reset();
      return std::nullopt;
    }
  }
  // While returning, the Missions screen counts as recognised only if its exit control is visible;
  // in the other active phases the screen alone is enough. Idle accepts any reading.
  bool recognised = true;
  if (phase() == Phase::Returning)
    recognised = reading.menu || reading.reward_skip || (reading.in_missions && reading.return_to_game);
  else if (phase() != Phase::Idle)
    recognised = reading.in_missions || reading.menu_open || reading.menu || reading.reward_skip;
  if (!recognised)
    return leave_unrecognised(snapshot, {game_state::Scene::store, game_state::Scene::missions}, EXIT_TEXTS, dry_run, send, now);
  exit_.recognised();
  return handle(reading, serial, dry_run, send, now);
}

// Callers must first check own_reveal() and reward_skip, since both are dereferenced here.
std::optional<Json> ClaimDailyMissions::skip_splash(const missions::Observation& r, std::string_view serial, bool dry_run,
                                                    const InputSender& send, Instant now) {
  state_ = "skipping_weekly_reward_splashes";
  if (!stable("skip", r.reward_skip->bounds)) return std::nullopt;
  if (!dry_run) {
    const auto w = std::get<WeeklyPending>(*progress_.pending);
    // Storing the flag before the tap stops a second skip for the same claim, and the new time
    // stamp gives the verification another full RESUME_SECS.
    if (auto saved = save(serial, WeeklyPending{w.milestone, true}); !saved) return recover(saved.error(), now);
  }
  // Passing phase_ keeps the current phase, because the splash can be met both while verifying and
  // while returning.
  return act(cf::centre(r.reward_skip->bounds), phase_, dry_run, send, now);
}

// Phase changes made without a tap usually return at once, leaving the next frame to be judged
// under the new phase.
std::optional<Json> ClaimDailyMissions::handle(const missions::Observation& r, std::string_view serial, bool dry_run,
                                               const InputSender& send, Instant now) {
  auto tap = [&](const screen_controls::Target& control, Phase next) {
    return act(cf::centre(control.bounds), static_cast<std::uint8_t>(next), dry_run, send, now);
  };
  switch (phase()) {
    case Phase::Idle:
      if (!check_due(now)) {
        state_ = "cooldown";
        return std::nullopt;
      }
      // A popup seen while idle belongs to someone else's action, so it is left alone.
      if (r.reward_skip) {
        state_ = "waiting_for_reward_context";
        note_ = "Reward popup was not opened by this mission flow";
        return std::nullopt;
      }
      if (r.in_missions) {
        begin(now);
        phase_ = static_cast<std::uint8_t>(Phase::DailyList);
        return std::nullopt;
      }
      if (r.menu_open) {
        if (r.missions_notification) {
          begin(now);
          phase_ = static_cast<std::uint8_t>(Phase::OpeningMissions);
        } else {
          stability_.reset();
        }
        return std::nullopt;
      }
      // The visit begins only once the button is stable, so a brief false reading does not start
      // the visit clock.
      if (r.menu && r.menu_notification) {
        state_ = "confirming_menu_notification";
        if (!stable("menu", r.menu->bounds)) return std::nullopt;
        if (!dry_run) begin(now);
        return tap(*r.menu, Phase::OpeningMissions);
      }
      return std::nullopt;
    case Phase::OpeningMissions:
      if (r.in_missions) {
        phase_ = static_cast<std::uint8_t>(Phase::DailyList);
        stability_.reset();
        return std::nullopt;
      }
      if (r.menu_open) {
        // The notification has gone, so there is nothing to claim and the menu is left again.
        if (!r.missions_notification) {
          enter_return(now);
          return std::nullopt;
        }
        if (!r.missions_entry) return std::nullopt;
        state_ = "opening_daily_missions";
        if (!stable("entry", r.missions_entry->bounds)) return std::nullopt;
        return tap(*r.missions_entry, Phase::DailyList);
      }
      finish(now);
      return std::nullopt;
    case Phase::DailyList:
      if (!r.in_missions) {
        stability_.reset();
        return std::nullopt;
      }
      // The completed count is the only proof of a daily claim, so nothing is tapped while it
      // cannot be read.
      if (r.daily_claim && !r.completed) {
        stability_.reset();
        state_ = "waiting_for_mission_progress";
        return std::nullopt;
      }
      if (r.daily_claim) {
        state_ = "claiming_daily_missions";
        if (!stable("daily", r.daily_claim->bounds)) return std::nullopt;
        if (!dry_run)
          if (auto saved = save(serial, DailyPending{*r.completed}); !saved) return recover(saved.error(), now);
        // A claim may change the list, so a comparison with the layout from before it would be
        // meaningless. The scan direction and the scroll budget are kept.
        daily_origin_.reset();
        daily_settled_.reset();
        settled_count_ = 0;
        return tap(*r.daily_claim, Phase::VerifyingDaily);
      }
      return daily_scan(r, dry_run, send, now);
    case Phase::VerifyingDaily: {
      state_ = "verifying_daily_mission";
      const auto* d = progress_.pending ? std::get_if<DailyPending>(&*progress_.pending) : nullptr;
      if (!d) return recover("Missing daily mission intent", now);
      // Widened before adding, so the largest 32-bit count does not wrap to 0.
      const std::uint64_t want = static_cast<std::uint64_t>(d->before) + 1;
      // A claim tapped at 12 is confirmed by exactly 13; any other count keeps waiting until the
      // age limit.
      if (r.in_missions && r.completed && *r.completed == want) {
        if (!r.return_to_game || !stable("daily_receipt", r.return_to_game->bounds)) return std::nullopt;
        // The stored claim is cleared before it is counted and reported, so a failed write yields
        // no confirmation and a restart does not verify the same claim again.
        if (auto saved = save(serial, std::nullopt); !saved) return recover(saved.error(), now);
        ++daily_claims_;
        phase_ = static_cast<std::uint8_t>(Phase::DailyList);
        stability_.reset();
        note_.clear();
        return Json{{"event", "missions_reward_confirmed"}, {"automation", id_.id}, {"kind", "daily"}, {"completed", want}};
      }
      if (cf::age_secs(progress_.intent_at, cf::utc_seconds(clock_->utc())) <= RESUME_SECS) {
        stability_.reset();
        return std::nullopt;
      }
      return recover("Daily claim was not confirmed; ending this visit without replaying it", now);
    }
    case Phase::SeekingWeekly:
    case Phase::ScanningWeekly:
      return weekly(r, serial, dry_run, send, now);
    case Phase::VerifyingWeekly:
      return verify_weekly(r, serial, dry_run, send, now);
    case Phase::Returning:
      state_ = "returning_to_game";
      // Checked first because a late splash from this flow's own weekly tap would otherwise stand
      // in the way of leaving.
      if (own_reveal() && r.reward_skip) return skip_splash(r, serial, dry_run, send, now);
      if (r.in_missions) {
        if (r.return_to_game && stable("return", r.return_to_game->bounds)) return tap(*r.return_to_game, Phase::Returning);
        return std::nullopt;
      }
      if (r.menu_open) {
        if (r.menu && stable("close", r.menu->bounds)) return tap(*r.menu, Phase::Returning);
        return std::nullopt;
      }
      // A menu button with the menu closed and no Missions screen means the game is back in view.
      if (r.menu) finish(now);
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Json> ClaimDailyMissions::weekly(const missions::Observation& r, std::string_view serial, bool dry_run,
                                               const InputSender& send, Instant now) {
  if (!claim_weekly_) {
    enter_return(now);
    return std::nullopt;
  }
  // An empty list also has to stop here because front() is read further down.
  if (!r.in_missions || r.weekly_rewards.empty()) {
    stability_.reset();
    state_ = "waiting_for_readable_weekly_rewards";
    return std::nullopt;
  }
  // Swipes back until milestone 5 is in view, then scans this same frame.
  if (phase() == Phase::SeekingWeekly) {
    if (!visible(r, MILESTONES.front())) return weekly_move(r, false, dry_run, send, now);
    phase_ = static_cast<std::uint8_t>(Phase::ScanningWeekly);
  }
  for (const auto& w : r.weekly_rewards) seen_.insert(w.milestone);
  const missions::WeeklyReward* chosen = nullptr;
  // Picks the first available reward that was not given up. A readable count also guards against
  // misread states: with 12 completed, a 15 marked available is passed over.
  for (const auto& w : r.weekly_rewards)
    if (w.state == missions::RewardState::available && !given_up_.contains(w.milestone) &&
        (!r.completed || w.milestone <= *r.completed)) {
      chosen = &w;
      break;
    }
  if (chosen) {
    if (!chosen->target) return std::nullopt;
    state_ = "claiming_weekly_milestone";
    if (!stable("weekly", chosen->target->bounds)) return std::nullopt;
    if (!dry_run)
      if (auto saved = save(serial, WeeklyPending{chosen->milestone, false}); !saved) return recover(saved.error(), now);
    return act(cf::centre(chosen->target->bounds), static_cast<std::uint8_t>(Phase::VerifyingWeekly), dry_run, send, now);
  }
  // The ribbon is done once every milestone has been seen during this visit, whatever its state.
  const auto unseen = std::find_if(MILESTONES.begin(), MILESTONES.end(), [&](std::uint32_t m) { return !seen_.contains(m); });
  if (unseen == MILESTONES.end()) {
    enter_return(now);
    return std::nullopt;
  }
  // Heads for the lowest unseen milestone. If that is 25, a ribbon starting at 10 moves forwards
  // and one starting at 30 moves back.
  return weekly_move(r, r.weekly_rewards.front().milestone <= *unseen, dry_run, send, now);
}

std::optional<Json> ClaimDailyMissions::verify_weekly(const missions::Observation& r, std::string_view serial, bool dry_run,
                                                      const InputSender& send, Instant now) {
  const auto* w = progress_.pending ? std::get_if<WeeklyPending>(&*progress_.pending) : nullptr;
  if (!w) return recover("Missing weekly mission intent", now);
  // A copy is needed because save() below replaces progress_, and the milestone is still used in
  // the event afterwards.
  const WeeklyPending pending = *w;
  const missions::WeeklyReward* shown = r.in_missions ? visible(r, pending.milestone) : nullptr;
  if (shown && shown->state == missions::RewardState::claimed) {
    if (!r.return_to_game || !stable("weekly_receipt", r.return_to_game->bounds)) return std::nullopt;
    if (auto saved = save(serial, std::nullopt); !saved) return recover(saved.error(), now);
    ++weekly_claims_;
    phase_ = static_cast<std::uint8_t>(Phase::ScanningWeekly);
    stability_.reset();
    note_.clear();
    return Json{{"event", "missions_reward_confirmed"}, {"automation", id_.id}, {"kind", "weekly"}, {"milestone", pending.milestone}};
  }
  // After the splash the ribbon may show another section, so the claimed milestone is searched
  // for: for 20, a ribbon starting at 10 moves forwards, one starting at 25 back. This returns
  // before the age check, so the scroll cap and the visit window bound the search.
  if (r.in_missions && !shown && pending.skip_sent && !r.weekly_rewards.empty())
    return weekly_move(r, r.weekly_rewards.front().milestone <= pending.milestone, dry_run, send, now);
  // Comes before the age check so that a splash showing up after RESUME_SECS is still skipped and
  // not reported as a failed claim.
  if (own_reveal() && r.reward_skip) return skip_splash(r, serial, dry_run, send, now);
  const std::int64_t age = cf::age_secs(progress_.intent_at, cf::utc_seconds(clock_->utc()));
  cf::log_recorded_intent(id_.id, age, age <= RESUME_SECS);
  if (age > RESUME_SECS) {
    // Keeps this milestone from being chosen again until begin() starts a new visit.
    given_up_.insert(pending.milestone);
    return recover("Weekly claim was not confirmed; leaving ambiguous reward inputs untouched", now);
  }
  state_ = pending.skip_sent ? "verifying_weekly_milestone" : "awaiting_weekly_reward";
  stability_.reset();
  return std::nullopt;
}

// Runs when no daily claim is in view. It scrolls up until the list stops moving, turns round, and
// scrolls down until it stops again. A claim found on the way interrupts the scan, which then
// carries on in the same direction.
std::optional<Json> ClaimDailyMissions::daily_scan(const missions::Observation& r, bool dry_run, const InputSender& send,
                                                   Instant now) {
  if (daily_scrolls_ >= MAX_DAILY_SCROLLS) {
    phase_ = static_cast<std::uint8_t>(Phase::SeekingWeekly);
    note_ = "Daily list scan reached its limit; continuing with weekly rewards";
    return std::nullopt;
  }
  if (!daily_origin_) return daily_scroll(r, dry_run, send, now);
  // The layout must read the same twice in a row before it is judged; a change, as during
  // scrolling, starts the count again at 1.
  if (!daily_settled_ || *daily_settled_ != r.daily_layout) {
    daily_settled_ = r.daily_layout;
    settled_count_ = 1;
    return std::nullopt;
  }
  if (++settled_count_ < 2) return std::nullopt;
  // With layout A before the swipe, a settled B means the list moved and can be scrolled further,
  // while a settled A means this end has been reached.
  const bool moved = *daily_origin_ != r.daily_layout;
  daily_settled_.reset();
  settled_count_ = 0;
  daily_origin_.reset();
  if (moved) return daily_scroll(r, dry_run, send, now);
  // The first end reached is the top, so only the direction changes; the second is the bottom, and
  // the weekly rewards follow.
  if (!downwards_) {
    downwards_ = true;
    return daily_scroll(r, dry_run, send, now);
  }
  phase_ = static_cast<std::uint8_t>(Phase::SeekingWeekly);
  return std::nullopt;
}

std::optional<Json> ClaimDailyMissions::daily_scroll(const missions::Observation& r, bool dry_run, const InputSender& send,
                                                     Instant now) {
  if (!r.daily_viewport) return std::nullopt;
  // A dry run moves nothing, so recording an origin would make an unmoved list look like its end.
  if (!dry_run) {
    daily_origin_ = r.daily_layout;
    ++daily_scrolls_;
  }
  state_ = downwards_ ? "scanning_daily_missions" : "seeking_first_daily_mission";
  const auto& v = *r.daily_viewport;
  // Start and end stay inside the viewport. With y 100 and height 500 the swipe runs between 200
  // and 450; going down the list drags the finger upwards, from 450 to 200.
  const std::int32_t x = v.x + v.width / 6, top = v.y + v.height / 5, bottom = v.y + 7 * v.height / 10;
  const adb::Swipe swipe = downwards_ ? adb::Swipe{x, bottom, x, top, 350} : adb::Swipe{x, top, x, bottom, 350};
  return act(swipe, static_cast<std::uint8_t>(Phase::DailyList), dry_run, send, now);
}

// Used for seeking, scanning and verifying alike, so it keeps phase_ and all three draw on one
// scroll budget.
std::optional<Json> ClaimDailyMissions::weekly_move(const missions::Observation& r, bool forwards, bool dry_run,
                                                    const InputSender& send, Instant now) {
  if (weekly_scrolls_ >= MAX_WEEKLY_SCROLLS) return recover("Weekly ribbon scan reached its limit; will recheck later", now);
  if (!r.weekly_ribbon) return std::nullopt;
  if (!dry_run) ++weekly_scrolls_;
  state_ = forwards ? "scanning_weekly_rewards" : "seeking_first_weekly_reward";
  const auto& b = *r.weekly_ribbon;
  // With x 100 and width 500 the swipe runs between 200 and 500; moving forwards drags from right
  // to left.
  const std::int32_t y = b.y + b.height / 2, right = b.x + 4 * b.width / 5, left = b.x + b.width / 5;
  const adb::Swipe swipe = forwards ? adb::Swipe{right, y, left, y, 350} : adb::Swipe{left, y, right, y, 350};
  return act(swipe, phase_, dry_run, send, now);
}

}  // namespace automations::claim_daily_missions
