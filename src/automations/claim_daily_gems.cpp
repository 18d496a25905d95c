/*
 * Claims a free daily reward in the game's store through a phase machine, with its progress stored
 * per device so that a restart does not repeat an uncertain input. Each new frame passes through
 * advance, which loads the device's record, turns away stale or interrupted screens and applies
 * the time limits before dispatch runs the step of the current phase. Taps and swipes leave
 * through send_input, which stores any checkpoint before the input goes out and picks the next
 * phase from the answer. A visit ends in finish, which clears the visit's marks and applies the
 * known reset time to the next check.
 */
#include "automations/claim_daily_gems.hpp"

#include <algorithm>
#include <array>

#include "db.hpp"
#include "missions.hpp"
#include "run_controls.hpp"

namespace automations::claim_daily_gems {

namespace cf = claim_family;
using std::chrono::seconds;

namespace {

constexpr cf::Identity IDENTITY{
    .id = "claim_daily_gems",
    .description = "Claims free daily gems from the in-game store.",
    .action_event = "daily_gems_action",
    .recovery_event = "daily_gems_recovery",
    .visit_window = seconds(90),
    .exit_wait = seconds(6),
    .menu_phase = 0,
    .entry_phase = 0,
    .return_phase = static_cast<std::uint8_t>(Phase::Returning),
    .uncertain_note = "Daily input failed; inspect before retrying",
    .epoch_fallback_current = false,
    .act_starts_visit = false,
    .check_label = "Store check cooldown (s)",
    .check_default = 300,
    .check_min = 60,
    .check_max = 3600,
    .action_default = 2,
    .action_min = 1,
    .action_max = 10,
};

// The test is strict, so an age of 90 still counts and 91 does not. That lets an intent outlast
// the 90 s visit window by a second.
constexpr std::int64_t RESUME_LIMIT_SECS = 91;  // an intent this old is not acted on
// For a day after an unconfirmed tap, checking_offer leaves a free offer alone; after that it may
// be tapped again.
constexpr std::int64_t UNCONFIRMED_SECS = 86'400;
constexpr auto STORE_WAIT = seconds(15);
// Longer than the 90 s visit window on purpose: from 90 s the flow is only returning, which leaves
// it 30 s to get out before it lets go.
constexpr auto LATE = seconds(120);
// Compared with `>`, so the search stops after 24 accepted swipes, upward and downward ones
// together.
constexpr std::uint32_t MAX_SCROLLS = 23;
// Also compared with `>`: at most 12 swipes go toward the top, which leaves at least 12 of the 24
// for the way down.
constexpr std::uint32_t MAX_TOP_SCROLLS = 11;

// The order must match the Checkpoint enum, because to_string indexes by its value and decode
// casts the position back. The texts are stored, so after a rename decode would refuse older
// records.
constexpr std::array<std::string_view, 4> CHECKPOINTS{"none", "free_tapped", "reward_tapped", "consumed"};
Json or_null(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

std::string_view to_string(Checkpoint c) { return CHECKPOINTS[static_cast<std::size_t>(c)]; }

std::string progress_key(std::string_view serial) { return "automation.claim_daily_gems.progress." + std::string(serial); }

Json to_json(const Progress& p) {
  return Json{{"checkpoint", to_string(p.checkpoint)},
              {"gem_amount", or_null(p.gem_amount)},
              {"intent_at", or_null(p.intent_at)},
              {"next_available_at", or_null(p.next_available_at)}};
}

// Stops at the first bad field and returns its error text. An unknown checkpoint is an error and
// not `none`, since `none` would let the free offer be tapped again.
std::expected<Progress, std::string> decode(const Json& value) {
  if (auto ok = cf::expect_object(value, "a daily gems progress record"); !ok) return std::unexpected(ok.error());
  auto text = cf::required<std::string>(value, "checkpoint");
  if (!text) return std::unexpected(text.error());
  const auto found = std::find(CHECKPOINTS.begin(), CHECKPOINTS.end(), *text);
  if (found == CHECKPOINTS.end()) return std::unexpected("unknown variant `" + *text + "` for `checkpoint`");
  auto amount = cf::optional<std::int64_t>(value, "gem_amount");
  if (!amount) return std::unexpected(amount.error());
  auto intent = cf::optional<std::int64_t>(value, "intent_at");
  if (!intent) return std::unexpected(intent.error());
  auto next = cf::optional<std::int64_t>(value, "next_available_at");
  if (!next) return std::unexpected(next.error());
  return Progress{static_cast<Checkpoint>(found - CHECKPOINTS.begin()), *amount, *intent, *next};
}

// Works on a copy, so fields a checkpoint does not touch carry over. For example, free_tapped at
// 1000 with amount 20 gives intent_at 1000 and no next time; consumed at 1060 with a countdown of
// 3600 then gives next_available_at 4660 and keeps both the amount and the intent, provided the
// countdown is within MAX_COUNTDOWN_SECS.
Progress next_progress(const Progress& loaded, Checkpoint checkpoint, std::optional<std::int64_t> gem_amount,
                       std::optional<std::int64_t> countdown_secs, std::int64_t utc_now) {
  Progress next = loaded;
  next.checkpoint = checkpoint;
  switch (checkpoint) {
    case Checkpoint::free_tapped:
      // Overwrites even with an empty amount, so a reward is never compared with the amount of an
      // earlier offer.
      next.gem_amount = gem_amount;
      next.intent_at = utc_now;
      next.next_available_at.reset();
      break;
    case Checkpoint::reward_tapped:
      // The popup may not show a readable amount; the one read from the offer is then kept.
      if (gem_amount) next.gem_amount = gem_amount;
      next.intent_at = utc_now;
      next.next_available_at.reset();
      break;
    case Checkpoint::consumed:
      if (gem_amount) next.gem_amount = gem_amount;
      if (countdown_secs) next.next_available_at = utc_now + std::clamp<std::int64_t>(*countdown_secs, 0, MAX_COUNTDOWN_SECS);
      break;
    case Checkpoint::none:
      break;
  }
  return next;
}

ClaimDailyGems::ClaimDailyGems(std::shared_ptr<db::Database> db, ClockPtr clock, InputRoute route)
    : Member(IDENTITY, std::move(db), std::move(clock), std::move(route)) {}

// Disabling drops the visit clock and the steady control, but does not touch the stored checkpoint
// here, so an unconfirmed tap is still known when the member is enabled again.
void ClaimDailyGems::set_enabled(bool enabled) {
  Member::set_enabled(enabled);
  if (!enabled) {
    visit_start_.reset();
    stability_.reset();
  }
}

bool ClaimDailyGems::needs_input_confirmation() const { return visit_active(clock_->now()); }

bool ClaimDailyGems::claim_observation_due() const {
  const Instant now = clock_->now();
  return enabled_ && (visit_active(now) || check_due(now));
}

Json ClaimDailyGems::get_status() const {
  return Json{{"checkpoint", to_string(progress_.checkpoint)},
              {"claims", claims_},
              {"next_available_at", progress_.next_available_at ? Json(*progress_.next_available_at) : Json(nullptr)},
              {"note", note_},
              {"scrolls", scrolls_},
              {"state", state_}};
}

// Prepares the store search for a new visit, which starts by seeking the top. The total in
// scrolls_ is not cleared here but in reset_member.
void ClaimDailyGems::clear_visit_marks() {
  layout_after_swipe_.reset();
  top_scrolls_ = 0;
  unmoved_ = 0;
  store_wait_.reset();
  exit_.recognised();
  seek_top_ = true;
}

void ClaimDailyGems::reset_member() {
  clear_visit_marks();
  scrolls_ = 0;
}

// The reset timer is applied last so that a known future reset time decides next_check_. The note
// survives only while a tap is unconfirmed, which is why callers with a closing message set it
// after this call.
void ClaimDailyGems::finish(Instant now) {
  finish_visit(now);
  next_action_.reset();
  reset_member();
  apply_reset_timer(now);
  if (progress_.checkpoint != Checkpoint::free_tapped && progress_.checkpoint != Checkpoint::reward_tapped) note_.clear();
}

// Leaves phase_ as it is, so a step whose save failed can be tried again on a later frame.
std::optional<Json> ClaimDailyGems::error(std::string_view reason) {
  state_ = "waiting_for_review";
  note_ = std::string(reason);
  visit_start_.reset();
  return cf::recovery_event(id_.recovery_event, id_.id, reason);
}

// The state and note are set on each failure, but the event goes out only when reported_ accepts
// this serial and text, so a read that keeps failing does not flood the log.
std::optional<Json> ClaimDailyGems::read_failed(std::string_view serial, std::string_view text, Instant) {
  auto event = error(text);
  if (!reported_.first(serial, text)) return std::nullopt;
  return event;
}

std::optional<Json> ClaimDailyGems::on_observed_frame(const Frame& frame, const game_state::Snapshot& snapshot,
                                                      std::string_view serial, bool dry_run) {
  return advance(frame, snapshot, serial, dry_run, route_(serial, frame.screen_epoch, dry_run));
}

// Sightings on either side of a gap must not add up to a steady control or an unmoved page. The
// visit window still runs, so a visit also ends when frames stop coming.
std::optional<Json> ClaimDailyGems::on_tick_without_frame(std::string_view, bool) {
  const Instant now = clock_->now();
  stability_.reset();
  unmoved_ = 0;
  if (visit_start_ && now - *visit_start_ >= id_.visit_window) finish(now);
  return std::nullopt;
}

// Without a recorded time the intent is not recent. A negative age, as after the wall clock was
// set back, counts as 0 and so as recent.
bool ClaimDailyGems::recent_intent(std::int64_t limit_secs) const {
  if (!progress_.intent_at) return false;
  return std::max<std::int64_t>(cf::age_secs(*progress_.intent_at, cf::utc_seconds(clock_->utc())), 0) < limit_secs;
}

// Rebuilds the phase from the stored checkpoint: free_tapped waits for the popup, reward_tapped
// waits for the receipt, and the others start idle.
std::optional<Json> ClaimDailyGems::load(std::string_view serial, Instant now) {
  std::optional<Json> failed;
  if (!read_progress(serial, progress_key(serial), "Invalid daily checkpoint: ", decode, progress_, failed, now))
    return failed;
  phase_ = static_cast<std::uint8_t>(progress_.checkpoint == Checkpoint::free_tapped     ? Phase::AwaitingReward
                                     : progress_.checkpoint == Checkpoint::reward_tapped ? Phase::VerifyingReward
                                                                                         : Phase::Idle);
  // A tapped checkpoint resumes only while its intent is recent. With free_tapped, 40 s ago
  // resumes in AwaitingReward, while 200 s ago or no time at all goes to Returning, where no
  // reward button is tapped.
  if (phase_ != static_cast<std::uint8_t>(Phase::Idle)) {
    const bool resumed = recent_intent(RESUME_LIMIT_SECS);
    cf::log_recorded_intent(id_.id, progress_.intent_at ? cf::age_secs(*progress_.intent_at, cf::utc_seconds(clock_->utc())) : -1,
                            resumed);
    if (!resumed) {
      phase_ = static_cast<std::uint8_t>(Phase::Returning);
      note_ = "Previous daily attempt is too old to act on a reward popup";
    }
  }
  apply_reset_timer(now);
  return std::nullopt;
}

// Carries a UTC time over to the clock that next_check_ uses: with UTC at 1000 and the reset at
// 4600, the next check is 3600 s from now. A missing or past time leaves next_check_ alone, and
// the cap bounds the wait if the stored time lies too far ahead.
void ClaimDailyGems::apply_reset_timer(Instant now) {
  if (!progress_.next_available_at) return;
  const std::int64_t utc_now = cf::utc_seconds(clock_->utc());
  if (*progress_.next_available_at <= utc_now) return;
  const std::int64_t wait = std::min(cf::age_secs(utc_now, *progress_.next_available_at), MAX_COUNTDOWN_SECS);
  next_check_ = now + seconds(wait);
}

// Writes the record first and replaces progress_ only on success, so memory never runs ahead of
// the database.
std::expected<void, std::string> ClaimDailyGems::save_with_timer(std::string_view serial, Checkpoint checkpoint,
                                                                 const daily_gems::Observation& store, Instant now) {
  std::optional<std::int64_t> countdown;
  // The cap is applied while the value is still unsigned, so a huge countdown cannot turn negative
  // in the cast.
  if (store.available_in_secs)
    countdown = static_cast<std::int64_t>(std::min<std::uint64_t>(*store.available_in_secs, MAX_COUNTDOWN_SECS));
  const Progress next = next_progress(progress_, checkpoint, store.gem_amount, countdown, cf::utc_seconds(clock_->utc()));
  if (auto written = cf::write_record(*db_, id_.id, progress_key(serial), to_json(next)); !written) return written;
  progress_ = next;
  apply_reset_timer(now);
  return {};
}

// Sends one input and moves the flow on by its answer. A dry run returns before anything but
// state_ changes: no save, no pacing and no new phase.
std::optional<Json> ClaimDailyGems::send_input(const adb::FrameInput& input, Phase next, std::optional<Checkpoint> checkpoint,
                                               const daily_gems::Observation& store, std::string_view serial, bool dry_run,
                                               const InputSender& send, Instant now) {
  const std::string action = adb::to_string(input);
  if (dry_run) {
    state_ = "dry_run";
    return cf::action_event(id_.action_event, id_.id, action, true);
  }
  // The checkpoint must be stored before the tap. If the process stops in between, the record
  // claims a tap that may not have happened, which can delay a claim but not repeat one; if the
  // write fails, nothing is sent.
  if (checkpoint)
    if (auto saved = save_with_timer(serial, *checkpoint, store, now); !saved) return error(saved.error());
  const Json answer = send(input);
  // Remembers the epoch after our own input, so that advance can tell a later change as input from
  // elsewhere.
  expected_epoch_ = cf::answer_epoch(answer);
  next_action_ = now + action_interval();
  stability_.reset();
  // On failure the two kinds of input part ways: a free offer tap still goes on to AwaitingReward,
  // because it may have landed, while a failed swipe or cart tap goes to Returning.
  if (cf::answer_ok(answer)) {
    if (!visit_start_) visit_start_ = now;
    phase_ = static_cast<std::uint8_t>(next);
    if (std::holds_alternative<adb::Swipe>(input)) {
      ++scrolls_;
      if (seek_top_) ++top_scrolls_;
      // Keeps the layout seen before the swipe; checking_offer compares later frames with it to
      // find the end of the page.
      layout_after_swipe_ = store.store_layout;
    }
  } else {
    // A reward tap may have landed: its checkpoint decides what comes next.
    phase_ = static_cast<std::uint8_t>(checkpoint ? next : Phase::Returning);
    note_ = cf::answer_error(answer, id_.uncertain_note);
  }
  return cf::action_event(id_.action_event, id_.id, action, false, answer);
}

// Looks for a way out when Returning recognises no store control. It gives a point to tap, or
// nothing when it has to wait or has already finished the visit.
std::optional<adb::Tap> ClaimDailyGems::blind_return(const game_state::Snapshot& snapshot, Instant now) {
  if (exit_.foreign(snapshot, {game_state::Scene::store})) {
    finish(now);
    note_ = "Store is no longer open; back in the game";
    return std::nullopt;
  }
  switch (exit_.step(now).kind) {
    case view_exit::Answer::wait:
      return std::nullopt;
    case view_exit::Answer::release:
      finish(now);
      note_ = "Store controls were not recognized on a screen this flow did not open; releasing navigation";
      return std::nullopt;
    case view_exit::Answer::give_up:
      finish(now);
      note_ = "Could not leave the store; releasing navigation. Please check the game";
      return std::nullopt;
    case view_exit::Answer::exit:
      break;
  }
  const missions::Observation* menu = snapshot.missions.get();
  // The settings close control is preferred when both are visible.
  const auto* control = menu ? (menu->settings_close ? &*menu->settings_close
                                                     : menu->return_to_game ? &*menu->return_to_game : nullptr)
                             : nullptr;
  if (!control) {
    note_ = "Store controls were not recognized and no exit control is visible; waiting";
    return std::nullopt;
  }
  note_ = "Store controls were not recognized; leaving the store to return to the game";
  return cf::centre(control->bounds);
}

std::optional<Json> ClaimDailyGems::advance(const Frame& frame, const game_state::Snapshot& snapshot,
                                            std::string_view serial, bool dry_run, const InputSender& send) {
  const Instant now = clock_->now();
  // The second test also stops the frame when load returned no event but the record is still not
  // loaded, so no step runs on another device's progress.
  if (!loaded_serial_ || *loaded_serial_ != serial)
    if (auto failed = load(serial, now); failed || loaded_serial_ != serial) return failed;

  if (!cf::fresh(frame, snapshot, now, adb::screen_epoch())) {
    stability_.reset();
    unmoved_ = 0;
    state_ = "waiting_for_fresh_screen";
    return std::nullopt;
  }
  // A frame seen twice must not count as two sightings for the steady rule or the unmoved page.
  if (last_frame_ && *last_frame_ == *snapshot.frame) return std::nullopt;
  last_frame_ = *snapshot.frame;

  if (phase() != Phase::Idle && snapshot.scene == game_state::Scene::results && snapshot.run_controls &&
      snapshot.run_controls->results) {
    finish(now);
    note_ = "Run ended during the daily visit; released navigation";
    return std::nullopt;
  }
  // The intent can also expire while waiting for the popup. VerifyingReward needs no such check,
  // as it sends no tap.
  if (phase() == Phase::AwaitingReward && !recent_intent(RESUME_LIMIT_SECS)) {
    stability_.reset();
    phase_ = static_cast<std::uint8_t>(Phase::Returning);
    note_ = "Daily attempt expired; leaving reward buttons untouched";
  }
  if (phase() != Phase::Idle) {
    // The screen changed through input that was not ours, so the flow only backs out. The
    // checkpoint stays, which keeps an unconfirmed offer protected, and the expected epoch is
    // dropped so that one interruption is handled once.
    if (expected_epoch_ && *expected_epoch_ != frame.screen_epoch) {
      expected_epoch_.reset();
      stability_.reset();
      exit_.entered_by_flow = false;
      phase_ = static_cast<std::uint8_t>(Phase::Returning);
      note_ = "Other input interrupted the daily flow; reward taps will not be replayed";
    }
  } else {
    // While idle, the player's own input is normal and must not count as an interruption.
    expected_epoch_.reset();
  }

  // During a visit a missing observation is handled as a screen with nothing recognised, so time
  // limits and the search for an exit keep running.
  static const daily_gems::Observation EMPTY{};
  if (!snapshot.daily_gems) {
    if (phase() == Phase::Idle) {
      stability_.reset();
      unmoved_ = 0;
      return std::nullopt;
    }
  } else if (phase() != Phase::Idle && !visit_start_ && (snapshot.daily_gems->in_store || snapshot.daily_gems->reward_claim)) {
    // A phase resumed by load has no visit start yet; its window opens when the store or the popup
    // is first seen.
    visit_start_ = now;
  }
  const daily_gems::Observation& store = snapshot.daily_gems ? *snapshot.daily_gems : EMPTY;

  // Pacing comes after the checks above, so a run's end or foreign input is noticed even between
  // two actions.
  if (next_action_ && now < *next_action_) return std::nullopt;
  // Overrides whichever phase was running, so a late popup is no longer tapped. Returning then has
  // until LATE to leave.
  if (visit_start_ && now - *visit_start_ >= id_.visit_window) {
    phase_ = static_cast<std::uint8_t>(Phase::Returning);
    note_ = "Daily flow timed out; ambiguous reward inputs will not be repeated";
  }
  return dispatch(frame, snapshot, store, serial, dry_run, send, now);
}

std::optional<Json> ClaimDailyGems::dispatch(const Frame& frame, const game_state::Snapshot& snapshot,
                                             const daily_gems::Observation& store, std::string_view serial, bool dry_run,
                                             const InputSender& send, Instant now) {
  auto tap = [&](const screen_controls::Target& control, Phase next, std::optional<Checkpoint> checkpoint = std::nullopt) {
    return send_input(cf::centre(control.bounds), next, checkpoint, store, serial, dry_run, send, now);
  };
  switch (phase()) {
    case Phase::Idle:
      if (next_check_ && now < *next_check_) {
        state_ = "cooldown";
        return std::nullopt;
      }
      // The store is already open, so the visit starts without a tap and the flow does not mark
      // itself as the one that opened it.
      if (store.in_store) {
        visit_start_ = now;
        stability_.reset();
        clear_visit_marks();
        note_.clear();
        phase_ = static_cast<std::uint8_t>(Phase::CheckingOffer);
        state_ = "checking_free_offer";
        return std::nullopt;
      }
      // The cart alone is not enough; the store is opened only when a notification shows, and only
      // once the cart holds steady.
      if (store.cart && store.notification) {
        state_ = "confirming_notification";
        if (!stable("cart", store.cart->bounds)) return std::nullopt;
        clear_visit_marks();
        exit_.entered_by_flow = true;
        note_.clear();
        return tap(*store.cart, Phase::CheckingOffer);
      }
      return std::nullopt;
    case Phase::CheckingOffer:
      return checking_offer(frame, snapshot, store, serial, dry_run, send, now);
    case Phase::AwaitingReward:
      state_ = "awaiting_daily_reward";
      if (store.reward_claim) {
        // Compared only when both amounts are known. With an offer of 20 and a popup of 50 the
        // popup is left alone, and the phase waits until the intent or the visit runs out.
        if (progress_.gem_amount && store.gem_amount && *progress_.gem_amount != *store.gem_amount) {
          stability_.reset();
          note_ = "Reward amount does not match the daily offer";
          return std::nullopt;
        }
        if (!stable("reward", store.reward_claim->bounds)) return std::nullopt;
        return tap(*store.reward_claim, Phase::VerifyingReward, Checkpoint::reward_tapped);
      }
      // With no popup, only an open store whose offer is now unavailable shows that the offer was
      // used up; anything else keeps waiting.
      if (!store.in_store || !store.unavailable) {
        stability_.reset();
        return std::nullopt;
      }
      if (!store.return_to_game || !stable("consumed_unconfirmed", store.return_to_game->bounds)) return std::nullopt;
      // Stored as consumed, but claims_ is not raised because no reward popup was handled.
      if (!dry_run)
        if (auto saved = save_with_timer(serial, Checkpoint::consumed, store, now); !saved) return error(saved.error());
      phase_ = static_cast<std::uint8_t>(Phase::Returning);
      note_ = "Daily offer consumed, but reward receipt was not observed";
      return std::nullopt;
    case Phase::VerifyingReward: {
      state_ = "verifying_daily_reward";
      // The receipt needs all three signs together: the store is back, the offer is unavailable
      // and the popup is gone.
      if (!store.in_store || !store.unavailable || store.reward_claim) {
        stability_.reset();
        return std::nullopt;
      }
      if (!store.return_to_game || !stable("receipt", store.return_to_game->bounds)) return std::nullopt;
      if (dry_run) {
        state_ = "dry_run";
        return std::nullopt;
      }
      // Saved before the claim is counted: if the write fails, the phase stays and a later frame
      // tries again without counting twice.
      if (auto saved = save_with_timer(serial, Checkpoint::consumed, store, now); !saved) return error(saved.error());
      ++claims_;
      phase_ = static_cast<std::uint8_t>(Phase::Returning);
      stability_.reset();
      note_.clear();
      return Json{{"event", "claim"},
                  {"automation", id_.id},
                  {"gem_type", "daily_gems"},
                  {"template", "daily_free_offer.png"},
                  {"gem_amount", progress_.gem_amount.value_or(0)},
                  {"dry_run", false}};
    }
    case Phase::Returning: {
      state_ = "returning_to_game";
      // The cart belongs to the game screen, so seeing it means the store has been left.
      if (store.cart) {
        finish(now);
        return std::nullopt;
      }
      const bool late = visit_start_ && now - *visit_start_ >= LATE;
      if (store.reward_claim) {
        // Its only control is the claim button, and a claim tap whose outcome is unknown is
        // never sent again: the popup is left for the player.
        exit_.recognised();
        if (late) {
          note_ = "Store popup did not clear; releasing navigation";
          finish(now);
        }
        return std::nullopt;
      }
      if (store.return_to_game && store.in_store) {
        exit_.recognised();
        if (stable("return", store.return_to_game->bounds)) return tap(*store.return_to_game, Phase::Returning);
        return std::nullopt;
      }
      // Judged after the return control, so a recognised store is still left by its own button
      // even past the limit.
      if (late) {
        note_ = "Store screen did not settle; releasing navigation";
        finish(now);
        return std::nullopt;
      }
      stability_.reset();
      // Sent without a checkpoint, so the flow stays in Returning whether or not the tap succeeds.
      if (auto exit_tap = blind_return(snapshot, now))
        return send_input(*exit_tap, Phase::Returning, std::nullopt, store, serial, dry_run, send, now);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<Json> ClaimDailyGems::checking_offer(const Frame& frame, const game_state::Snapshot& snapshot,
                                                   const daily_gems::Observation& store, std::string_view serial,
                                                   bool dry_run, const InputSender& send, Instant now) {
  state_ = "checking_free_offer";
  if (!store.in_store) {
    stability_.reset();
    // A popup seen in this phase is not tapped; it only stops the wait for the store from
    // counting.
    if (store.reward_claim) {
      store_wait_.reset();
      return std::nullopt;
    }
    if (!store_wait_) store_wait_ = now;
    if (now - *store_wait_ >= STORE_WAIT) {
      phase_ = static_cast<std::uint8_t>(Phase::Returning);
      store_wait_.reset();
      note_ = "Store was not recognized after opening; backing out";
    }
    return std::nullopt;
  }
  store_wait_.reset();
  if (store.free_offer) {
    // A tapped checkpoint without a time blocks the offer with no end, one with a time for a day:
    // tapped 2 hours ago it is left alone, 25 hours ago it may be tapped again.
    if ((progress_.checkpoint == Checkpoint::free_tapped || progress_.checkpoint == Checkpoint::reward_tapped) &&
        (!progress_.intent_at || recent_intent(UNCONFIRMED_SECS))) {
      phase_ = static_cast<std::uint8_t>(Phase::Returning);
      note_ = "Previous daily input is unconfirmed; leaving its free offer untouched";
      return std::nullopt;
    }
    if (!stable("free_offer", store.free_offer->bounds)) return std::nullopt;
    return send_input(cf::centre(store.free_offer->bounds), Phase::AwaitingReward, Checkpoint::free_tapped, store, serial,
                      dry_run, send, now);
  }
  // An unavailable offer is stored as consumed along with its countdown, which sets the next
  // check. Running out of swipes proves nothing about the offer, so then nothing is stored.
  if (store.unavailable || scrolls_ > MAX_SCROLLS) {
    if (store.unavailable && !dry_run)
      if (auto saved = save_with_timer(serial, Checkpoint::consumed, store, now); !saved) return error(saved.error());
    phase_ = static_cast<std::uint8_t>(Phase::Returning);
    stability_.reset();
    return std::nullopt;
  }
  // Store search: toward the top first, then back down toward the offer.
  stability_.reset();
  // The same layout as before the swipe means the page did not move. Two such frames in a row are
  // needed, as the first may still show the screen before the scroll. At the top this turns the
  // search downward; on the way down it ends the search.
  if (layout_after_swipe_ && store.store_layout && *store.store_layout == *layout_after_swipe_) {
    if (++unmoved_ < 2) return std::nullopt;
    if (!seek_top_) {
      phase_ = static_cast<std::uint8_t>(Phase::Returning);
      note_ = "No daily offer was recognized in this visit; checking again after cooldown";
      return std::nullopt;
    }
    seek_top_ = false;
    layout_after_swipe_.reset();
    unmoved_ = 0;
  } else {
    unmoved_ = 0;
    if (seek_top_ && top_scrolls_ > MAX_TOP_SCROLLS) seek_top_ = false;
  }
  std::int32_t width = frame.image.cols, height = frame.image.rows;
  // Falls back to the snapshot's size when the frame carries no image.
  if ((width <= 0 || height <= 0) && snapshot.frame) {
    width = static_cast<std::int32_t>(snapshot.frame->width);
    height = static_cast<std::int32_t>(snapshot.frame->height);
  }
  // Without a known viewport the middle two thirds of the screen are used: a 720 by 1200 frame
  // gives y 200 and height 800, so the swipe centres on x 360, y 600.
  const workshop::Bounds v = store.store_viewport ? *store.store_viewport : workshop::Bounds{0, height / 6, width, 2 * height / 3};
  const std::int32_t x = v.x + v.width / 2, cy = v.y + v.height / 2;
  // Half the swipe length, from the smaller of a quarter of the width and a fifth of the height.
  // For 720 by 800 that is min(180, 160) / 2 = 80, so the swipe runs between y 520 and 680, well
  // inside the viewport.
  const std::int32_t s = std::max(std::min(v.width / 4, v.height / 5), 1) / 2;
  state_ = seek_top_ ? "seeking_store_top" : "seeking_free_offer";
  // Dragging down moves the page toward its top, dragging up moves it toward the offers below.
  const adb::Swipe swipe = seek_top_ ? adb::Swipe{x, cy - s, x, cy + s, 500} : adb::Swipe{x, cy + s, x, cy - s, 500};
  return send_input(swipe, Phase::CheckingOffer, std::nullopt, store, serial, dry_run, send, now);
}

}  // namespace automations::claim_daily_gems
