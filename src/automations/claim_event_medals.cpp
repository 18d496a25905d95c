/*
 * Runs event medal claims as a state machine that moves on as fresh frames arrive. advance loads
 * the device's stored record, drops stale or repeated frames, deals with timeouts and outside
 * input, and hands recognised screens to handle, which acts on the current phase. A visit goes
 * from Idle through OpeningEvent to EventList, alternates with VerifyingClaim for each claim
 * tapped, and leaves through Returning. The pending claim is saved before its tap and cleared
 * after it is confirmed or expires, so a restart checks the old tap instead of sending it again.
 * With nothing to claim in view, list_scan and scroll search the list, sharing the layout memory
 * that each input resets.
 */
#include "automations/claim_event_medals.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "db.hpp"
#include "event_rewards.hpp"
#include "missions.hpp"

namespace automations::claim_event_medals {

namespace cf = claim_family;
using std::chrono::seconds;

namespace {

// The phase numbers let the shared act recognise this flow's steps: a tap sent in OpeningEvent
// that leads to EventList starts the entry timer. act_starts_visit is false because begin and load
// set the visit start themselves.
constexpr cf::Identity IDENTITY{
    .id = "claim_event_medals",
    .description = "Claims medals from completed Event missions.",
    .action_event = "event_medals_action",
    .recovery_event = "event_medals_recovery",
    .visit_window = seconds(300),
    .exit_wait = seconds(10),
    .menu_phase = static_cast<std::uint8_t>(Phase::OpeningEvent),
    .entry_phase = static_cast<std::uint8_t>(Phase::EventList),
    .return_phase = static_cast<std::uint8_t>(Phase::Returning),
    .uncertain_note = "Input result uncertain; checking current quest",
    .epoch_fallback_current = true,
    .act_starts_visit = false,
    .check_label = "Event check cooldown (s)",
    .check_default = 300,
    .check_min = 30,
    .check_max = 3600,
    .action_default = 1,
    .action_min = 0.5,
    .action_max = 10,
};

// Serves both as the age limit for resuming a stored claim in load and as the time VerifyingClaim
// waits for proof, so a resumed claim gets only what is left of the same 20 seconds.
constexpr std::int64_t RESUME_SECS = 20;
// Counts both scan directions together for one visit; begin sets the counter back to zero.
constexpr std::uint32_t MAX_SCROLLS = 64;
constexpr auto MISSING_WAIT = seconds(10);

const cf::Member::ExitTexts EXIT_TEXTS{
    .gone = "Event screen is no longer open; back in the game",
    .not_opened = "Event screen was not recognized and was not opened by this flow; releasing input",
    .gave_up = "Could not leave the Event screen; releasing input. Please check the game",
    .no_control = "Event screen was not recognized and no exit control is visible; waiting",
    .leaving = "Event screen was not recognized; leaving it to return to the game",
    .exit_state = "",
};

// The snapshot may carry no event observation, so a true result also tells callers that the
// pointer can be dereferenced.
bool on_event_screen(const event_rewards::Observation* events) { return events && events->in_events; }

// A change of balance restarts the stability count.
std::string claim_key(const event_rewards::Quest& quest, const std::optional<std::uint64_t>& balance) {
  // Serves as the key for stable, so a different quest, tier, medal amount or balance between two
  // frames makes the sighting count start at 1 again and delays the tap.
  return fmt::format("claim:{}:{}:{}:{}", quest.key, quest.tier, quest.claim->medals,
                     balance ? fmt::format("{}", *balance) : std::string("unread"));
}

}  // namespace

std::string progress_key(std::string_view serial) {
  return "automation.claim_event_medals.progress." + std::string(serial);
}

// An unread balance is written as null, which decode accepts for this field alone; the others are
// required.
Json to_json(const Pending& q) {
  return Json{{"key", q.key},       {"tier", q.tier},
              {"tiers", q.tiers},   {"medals", q.medals},
              {"before", q.before ? Json(*q.before) : Json(nullptr)}, {"sent_at", q.sent_at}};
}

Json to_json(const Progress& p) {
  return cf::pending_to_json(p, [](const Pending& q) { return to_json(q); });
}

// The first missing or mistyped field rejects the whole record, so a claim is never resumed from
// partial data.
std::expected<Progress, std::string> decode(const Json& value) {
  return cf::decode_pending<Pending>(value, "an event medals progress record", [](const Json& p) -> std::expected<Pending, std::string> {
    if (auto ok = cf::expect_object(p, "a pending event claim"); !ok) return std::unexpected(ok.error());
    auto key = cf::required<std::string>(p, "key");
    if (!key) return std::unexpected(key.error());
    auto tier = cf::required<std::uint32_t>(p, "tier");
    if (!tier) return std::unexpected(tier.error());
    auto tiers = cf::required<std::uint32_t>(p, "tiers");
    if (!tiers) return std::unexpected(tiers.error());
    auto medals = cf::required<std::uint64_t>(p, "medals");
    if (!medals) return std::unexpected(medals.error());
    auto before = cf::optional<std::uint64_t>(p, "before");
    if (!before) return std::unexpected(before.error());
    auto sent = cf::required<std::int64_t>(p, "sent_at");
    if (!sent) return std::unexpected(sent.error());
    return Pending{*key, *tier, *tiers, *medals, *before, *sent};
  });
}

// With both balances known the match must be exact and the tier is not consulted: 120 before and
// 30 medals is confirmed by 150, not by 149 or 180. If either balance is unread, a claim on tier 2
// of 5 needs the same quest key showing tier 3 of 5.
bool confirmed(const Pending& pending, const event_rewards::Observation& events) {
  if (pending.before && events.medals) {
    std::uint64_t sum = 0;
    // A sum that does not fit cannot equal a real balance, so the claim stays unconfirmed rather
    // than matching a wrapped number.
    if (__builtin_add_overflow(*pending.before, pending.medals, &sum)) return false;
    return sum == *events.medals;
  }
  return std::any_of(events.quests.begin(), events.quests.end(), [&](const event_rewards::Quest& q) {
    return q.key == pending.key && q.tiers == pending.tiers && pending.tier != UINT32_MAX && q.tier == pending.tier + 1;
  });
}

ClaimEventMedals::ClaimEventMedals(std::shared_ptr<db::Database> db, ClockPtr clock, InputRoute route)
    : Member(IDENTITY, std::move(db), std::move(clock), std::move(route)) {}

// Quests are taken in observation order. Giving up is stored per key and tier, so skipping tier 2
// of a quest still lets its tier 3 be claimed. The returned pointer refers into events and is
// valid only as long as that observation.
const event_rewards::Quest* ClaimEventMedals::claimable(const event_rewards::Observation& events) const {
  for (const auto& q : events.quests)
    if (q.claim && !q.key.empty() && q.tier >= 1 && q.tier <= q.tiers && !given_up_.contains({q.key, q.tier})) return &q;
  return nullptr;
}

// Drops only the copy in memory. The stored record stays, so the next load can still find a claim
// that was in flight; the reward totals are kept as well.
void ClaimEventMedals::reset_member() {
  progress_.pending.reset();
  forget_on_input();
  scrolls_ = 0;
  given_up_.clear();
  origin_.reset();
  origin_count_ = 0;
  downwards_ = false;
}

// Clearing given_up_ gives tiers skipped in an earlier visit another try. A pending claim is left
// alone here, since only save may change it together with its stored record.
void ClaimEventMedals::begin(Instant now) {
  visit_start_ = now;
  note_.clear();
  forget_on_input();
  exit_.recognised();
  missing_frame_.reset();
  downwards_ = false;
  origin_.reset();
  origin_count_ = 0;
  scrolls_ = 0;
  given_up_.clear();
  stability_.reset();
}

void ClaimEventMedals::finish(Instant now) {
  finish_visit(now);
  forget_on_input();
}

Json ClaimEventMedals::get_status() const {
  return Json{{"state", state_},
              {"note", note_},
              {"rewards", rewards_},
              {"medals_claimed", medals_claimed_},
              {"scrolls", scrolls_},
              {"pending", progress_.pending ? to_json(*progress_.pending) : Json(nullptr)}};
}

std::optional<Json> ClaimEventMedals::on_observed_frame(const Frame& frame, const game_state::Snapshot& snapshot,
                                                        std::string_view serial, bool dry_run) {
  return advance(frame, snapshot, serial, dry_run, route_(serial, frame.screen_epoch, dry_run));
}

std::optional<Json> ClaimEventMedals::on_tick_without_frame(std::string_view, bool) {
  const Instant now = clock_->now();
  // recover clears the entry timer, so a lost capture reports this once and not on every later
  // tick.
  if (exit_.entry_tap && now - *exit_.entry_tap >= cf::ENTRY_WAIT)
    return recover("Entry was not confirmed before capture loss; returning when a fresh screen is available", now);
  if (return_expired(now)) {
    finish(now);
    note_ = "Return navigation timed out; released input";
    return std::nullopt;
  }
  // Sightings must follow each other without a gap, so a tick without a frame discards both the
  // tap stability and the settled list layout.
  stability_.reset();
  forget_on_input();
  // finish empties visit_start_, which makes the missing_screen call below return nothing: an
  // expired visit ends quietly, without a recovery event.
  if (visit_start_ && now - *visit_start_ >= id_.visit_window) finish(now);
  return missing_screen(now);
}

// Measures one unbroken gap from its first missing frame. With a gap starting at 0 s, calls before
// 10 s return nothing and the first one from 10 s on ends the visit and reports it. Outside a
// visit there is nothing to interrupt, so no timer is started.
std::optional<Json> ClaimEventMedals::missing_screen(Instant now) {
  if (!visit_start_) return std::nullopt;
  if (!missing_frame_) missing_frame_ = now;
  if (now - *missing_frame_ < MISSING_WAIT) return std::nullopt;
  finish(now);
  note_ = "Event screen or capture was interrupted; releasing input and checking again after cooldown";
  return cf::recovery_event(id_.recovery_event, id_.id, note_);
}

std::optional<Json> ClaimEventMedals::load(std::string_view serial, Instant now) {
  std::optional<Json> failed;
  if (!read_progress(serial, progress_key(serial), "Invalid event reward checkpoint: ", decode, progress_, failed, now))
    return failed;
  if (!progress_.pending) return std::nullopt;
  const std::int64_t age = cf::age_secs(progress_.pending->sent_at, cf::utc_seconds(clock_->utc()));
  cf::log_recorded_intent(id_.id, age, age >= 0 && age <= RESUME_SECS);
  // A record 12 s old is resumed and one 21 s old is cleared. A negative age means the clock now
  // reads earlier than when the tap was recorded, so the age proves nothing and the record is
  // cleared too.
  if (age < 0 || age > RESUME_SECS) {
    // Expired intents are cleared in dry run too: nothing is tapped because of them.
    if (auto saved = save(serial, std::nullopt); !saved) return recover(saved.error(), now);
    note_ = "Previous event claim expired; checking current quest controls again";
    return std::nullopt;
  }
  // Resuming goes straight to verification without a tap. visit_start_ must be set here because
  // begin is not called on this path, and without it the visit and missing screen timers would not
  // run.
  phase_ = static_cast<std::uint8_t>(Phase::VerifyingClaim);
  visit_start_ = now;
  return std::nullopt;
}

// The database is written first and progress_ follows only on success, so a failed write leaves
// memory matching the last stored record. Passing no claim stores an empty record.
std::expected<void, std::string> ClaimEventMedals::save(std::string_view serial, std::optional<Pending> pending) {
  Progress next{std::move(pending)};
  if (auto written = cf::write_record(*db_, id_.id, progress_key(serial), to_json(next)); !written) return written;
  progress_ = std::move(next);
  return {};
}

std::optional<Json> ClaimEventMedals::advance(const Frame& frame, const game_state::Snapshot& snapshot,
                                              std::string_view serial, bool dry_run, const InputSender& send) {
  const Instant now = clock_->now();
  // load can fail without giving an event, so an empty result is not enough; the serial is
  // compared again, and the frame is dropped unless the record for this device was read.
  if (!loaded_serial_ || *loaded_serial_ != serial)
    if (auto failed = load(serial, now); failed || loaded_serial_ != serial) return failed;

  // Checked before freshness so that the return window also runs out while only stale frames
  // arrive.
  if (phase() == Phase::Returning) {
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
    forget_on_input();
    state_ = "waiting_for_fresh_screen";
    return missing_screen(now);
  }
  // The same frame delivered twice must not count as two sightings in stable or list_scan. It also
  // leaves the missing frame timer running, as it is no new evidence of the screen.
  if (last_frame_ && *last_frame_ == *snapshot.frame) return std::nullopt;
  last_frame_ = *snapshot.frame;
  missing_frame_.reset();

  // act stored the epoch expected after its own input, so another value means something else
  // touched the screen. The screen no longer counts as entered by this flow, and recovery leaves
  // without repeating the claim.
  if (expected_epoch_ && *expected_epoch_ != frame.screen_epoch) {
    expected_epoch_.reset();
    exit_.entered_by_flow = false;
    return recover("Other input interrupted event claims; returning without replaying reward taps", now);
  }
  // Emptying visit_start_ makes this run once. The way out is then timed by the return window, and
  // the same frame goes on below in the Returning phase.
  if (visit_start_ && now - *visit_start_ >= id_.visit_window) {
    visit_start_.reset();
    enter_return(now);
    stability_.reset();
    note_ = "Event visit timed out; leaving through current return controls";
  }
  // Placed after the timeout and epoch checks so those still work during the delay between
  // actions.
  if (next_action_ && now < *next_action_) return std::nullopt;

  const event_rewards::Observation* events = snapshot.event_rewards.get();
  const missions::Observation* menu = snapshot.missions.get();
  const bool on_screen = on_event_screen(events);
  // After the entry tap the phase is already EventList while the menu may still be showing.
  // Waiting here keeps the check below from taking that menu for a closed event page.
  if (exit_.entry_tap) {
    if (on_screen)
      exit_.entry_tap.reset();
    else if (now - *exit_.entry_tap >= cf::ENTRY_WAIT)
      return recover("Entry tap did not open the expected page; returning to the game", now);
    else {
      stability_.reset();
      return std::nullopt;
    }
  }
  if ((phase() == Phase::EventList || phase() == Phase::VerifyingClaim) && !on_screen && menu && menu->menu)
    return recover("Event page closed; returning without replaying any pending reward tap", now);

  // Idle accepts any screen because handle itself decides there whether to wait. EventList and
  // VerifyingClaim require the event screen, which is what lets handle use events without a null
  // check.
  bool recognised = true;
  switch (phase()) {
    case Phase::Idle:
      break;
    case Phase::OpeningEvent:
      recognised = on_screen || (menu && menu->menu);
      break;
    case Phase::EventList:
    case Phase::VerifyingClaim:
      recognised = on_screen;
      break;
    case Phase::Returning:
      recognised = (menu && menu->menu) || (on_screen && events->return_to_game);
      break;
  }
  if (!recognised) {
    stability_.reset();
    forget_on_input();
    return leave_unrecognised(snapshot, {game_state::Scene::store, game_state::Scene::events}, EXIT_TEXTS, dry_run, send, now);
  }
  exit_.recognised();
  return handle(snapshot, serial, dry_run, send, now);
}

// Expects a fresh, recognised frame from advance. Taps change the phase through act, so a dry run
// reports the tap it would make and stays in its phase.
std::optional<Json> ClaimEventMedals::handle(const game_state::Snapshot& snapshot, std::string_view serial, bool dry_run,
                                             const InputSender& send, Instant now) {
  const event_rewards::Observation* events = snapshot.event_rewards.get();
  const missions::Observation* menu = snapshot.missions.get();
  const bool on_screen = on_event_screen(events);
  auto tap = [&](const screen_controls::Target& control, Phase next) {
    return act(cf::centre(control.bounds), static_cast<std::uint8_t>(next), dry_run, send, now);
  };
  switch (phase()) {
    case Phase::Idle:
      if (!check_due(now)) {
        state_ = "cooldown";
        return std::nullopt;
      }
      // The event screen is already open, so the visit starts without a tap and the list is read
      // from the next frame on.
      if (on_screen) {
        begin(now);
        phase_ = static_cast<std::uint8_t>(Phase::EventList);
        return std::nullopt;
      }
      if (!menu) {
        stability_.reset();
        state_ = "waiting_for_notification";
        return std::nullopt;
      }
      // An open menu without a notified event entry ends in finish, which starts the cooldown so
      // the same menu is not examined on every frame.
      if (menu->menu_open) {
        if (events && events->entry && events->notification) {
          begin(now);
          phase_ = static_cast<std::uint8_t>(Phase::OpeningEvent);
        } else {
          finish(now);
        }
        return std::nullopt;
      }
      if (menu->menu && menu->menu_notification) {
        state_ = "checking_event_notification";
        if (!stable("menu", menu->menu->bounds)) return std::nullopt;
        // begin must come before the tap: it clears note_, where act puts the error of a failed
        // send. A dry run starts no visit, as its phase stays Idle.
        if (!dry_run) begin(now);
        return tap(*menu->menu, Phase::OpeningEvent);
      }
      stability_.reset();
      state_ = "waiting_for_notification";
      return std::nullopt;
    case Phase::OpeningEvent:
      if (on_screen) {
        phase_ = static_cast<std::uint8_t>(Phase::EventList);
        stability_.reset();
        return std::nullopt;
      }
      if (!menu || !menu->menu_open) {
        stability_.reset();
        return std::nullopt;
      }
      // With no notification there is nothing to collect, so the flow leaves. A notification whose
      // entry is not readable yet only waits, bounded by the visit window.
      if (!events || !events->notification) {
        enter_return(now);
        stability_.reset();
        return std::nullopt;
      }
      if (!events->entry) return std::nullopt;
      state_ = "opening_event_missions";
      if (!stable("event_entry", events->entry->bounds)) return std::nullopt;
      return tap(*events->entry, Phase::EventList);
    case Phase::EventList: {
      if (!events->missions_selected) {
        forget_on_input();
        if (!events->missions_tab) return std::nullopt;
        state_ = "selecting_event_missions";
        if (!stable("missions_tab", events->missions_tab->bounds)) return std::nullopt;
        return tap(*events->missions_tab, Phase::EventList);
      }
      if (const event_rewards::Quest* quest = claimable(*events)) {
        forget_on_input();
        state_ = "claiming_event_medals";
        if (!stable(claim_key(*quest, events->medals), quest->claim->target.bounds)) return std::nullopt;
        // The claim is stored before the tap. If the process stops in between, load finds the
        // record and checks the outcome; saving afterwards could lose a tap that had been sent. If
        // the write fails, no tap is made.
        if (!dry_run) {
          Pending pending{quest->key, quest->tier, quest->tiers, quest->claim->medals, events->medals,
                          cf::utc_seconds(clock_->utc())};
          if (auto saved = save(serial, std::move(pending)); !saved) return recover(saved.error(), now);
        }
        // The list can look different after a claim, so the layout from before the last scroll is
        // no longer a valid test for the end of the list. The scan direction is kept.
        origin_.reset();
        origin_count_ = 0;
        return tap(quest->claim->target, Phase::VerifyingClaim);
      }
      stability_.reset();
      return list_scan(*events, dry_run, send, now);
    }
    case Phase::VerifyingClaim: {
      state_ = "verifying_event_medals";
      if (!progress_.pending) return recover("Missing event claim intent", now);
      const Pending pending = *progress_.pending;
      if (on_screen && events->missions_selected && confirmed(pending, *events)) {
        // The proof has to hold for two frames, with the return control as the fixed point. The
        // key names the quest and tier, so sightings for another claim cannot add up with these.
        if (!events->return_to_game ||
            !stable(fmt::format("receipt:{}:{}", pending.key, pending.tier), events->return_to_game->bounds))
          return std::nullopt;
        // Totals grow only after the stored claim is cleared, so a failed write leaves the reward
        // uncounted and starts recovery.
        if (auto saved = save(serial, std::nullopt); !saved) return recover(saved.error(), now);
        ++rewards_;
        medals_claimed_ += pending.medals;
        phase_ = static_cast<std::uint8_t>(Phase::EventList);
        stability_.reset();
        note_.clear();
        return Json{{"event", "event_medals_reward_confirmed"},
                    {"automation", id_.id},
                    {"medals", pending.medals},
                    {"quest", pending.key},
                    {"tier", pending.tier},
                    {"balance", events->medals ? Json(*events->medals) : Json(nullptr)}};
      }
      stability_.reset();
      if (cf::age_secs(pending.sent_at, cf::utc_seconds(clock_->utc())) <= RESUME_SECS) return std::nullopt;
      // Without this entry claimable would offer the same quest and tier on the next frame, and
      // the tap would be repeated.
      given_up_.emplace(pending.key, pending.tier);
      if (auto saved = save(serial, std::nullopt); !saved) return recover(saved.error(), now);
      phase_ = static_cast<std::uint8_t>(Phase::EventList);
      origin_.reset();
      origin_count_ = 0;
      note_ = "A quest claim was not confirmed; skipping that tier for this visit and checking the remaining quests";
      return cf::recovery_event(id_.recovery_event, id_.id, note_);
    }
    case Phase::Returning:
      state_ = "returning_to_game";
      if (on_screen) {
        if (events->return_to_game && stable("return", events->return_to_game->bounds))
          return tap(*events->return_to_game, Phase::Returning);
        return std::nullopt;
      }
      if (!menu) {
        stability_.reset();
        return std::nullopt;
      }
      // A closed menu with its button visible means the game is back, which ends the visit. While
      // the menu is open its button is tapped instead, and a later frame shows whether it closed.
      if (!menu->menu_open) {
        if (menu->menu) finish(now);
        stability_.reset();
        return std::nullopt;
      }
      if (menu->menu && stable("return", menu->menu->bounds)) return tap(*menu->menu, Phase::Returning);
      return std::nullopt;
  }
  return std::nullopt;
}

// Searches upwards first and then downwards. A settled layout that differs from origin_ means the
// last scroll moved the list, so it scrolls on; an unchanged one means the end was reached.
std::optional<Json> ClaimEventMedals::list_scan(const event_rewards::Observation& events, bool dry_run,
                                                const InputSender& send, Instant now) {
  if (settle_ && *settle_ == events.layout) {
    if (settle_count_ < UINT32_MAX) ++settle_count_;
  } else {
    settle_ = events.layout;
    settle_count_ = 1;
  }
  // Three equal layouts in a row are needed, so a list still moving after a swipe is not judged.
  // act clears this count after each input.
  if (settle_count_ < 3) {
    state_ = "checking_event_quests";
    return std::nullopt;
  }
  if (scrolls_ >= MAX_SCROLLS) return recover("Event list scan reached its limit; remaining quests will be checked later", now);
  if (origin_) {
    if (*origin_ != events.layout) {
      origin_.reset();
      origin_count_ = 0;
      return scroll(events, dry_run, send, now);
    }
    // An unmoved list needs one more frame as proof: after a swipe, the third equal frame raises
    // the count to 1 and the fourth to 2. The first such end turns the scan downwards, the second
    // ends the visit.
    if (++origin_count_ < 2) return std::nullopt;
    origin_.reset();
    origin_count_ = 0;
    if (!downwards_) {
      downwards_ = true;
      return scroll(events, dry_run, send, now);
    }
    enter_return(now);
    return std::nullopt;
  }
  return scroll(events, dry_run, send, now);
}

std::optional<Json> ClaimEventMedals::scroll(const event_rewards::Observation& events, bool dry_run,
                                             const InputSender& send, Instant now) {
  if (!events.viewport) return std::nullopt;
  // A dry run sends no swipe, so recording one would make the unchanged list look like its end.
  if (!dry_run) {
    ++scrolls_;
    origin_ = events.layout;
  }
  state_ = downwards_ ? "scanning_event_quests" : "seeking_first_event_quest";
  const auto& v = *events.viewport;
  // The swipe stays inside the list: for a viewport at 100,200 sized 600 by 800, x is 200, top is
  // 400 and bottom is 720. Scanning down drags from 720 to 400, seeking the first quest from 400
  // to 720.
  const std::int32_t x = v.x + v.width / 6, top = v.y + v.height / 4, bottom = v.y + 13 * v.height / 20;
  const adb::Swipe swipe = downwards_ ? adb::Swipe{x, bottom, x, top, 350} : adb::Swipe{x, top, x, bottom, 350};
  return act(swipe, static_cast<std::uint8_t>(Phase::EventList), dry_run, send, now);
}

}  // namespace automations::claim_event_medals
