/*
 * Claims guild reward chests as a phase machine that takes at most one step for each new frame.
 * advance() loads the device's record, rejects stale or repeated frames, handles interruptions,
 * timeouts and unknown screens, settles an earlier chest tap against what the screen shows, and
 * then hands the frame to dispatch(), which acts by phase. The path runs from the menu to the
 * guild, its members tab, a chest, the optional skip control and back to the game. One pending
 * record per device, written to the database before the chest tap it describes, keeps a restart
 * from tapping the same chest twice. Ticks without a usable frame run the timeouts alone.
 */
#include "automations/claim_guild_rewards.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "db.hpp"
#include "guild_rewards.hpp"
#include "logging.hpp"
#include "missions.hpp"

namespace automations::claim_guild_rewards {

namespace cf = claim_family;
using std::chrono::seconds;

namespace {

constexpr std::string_view LOG = "app_lib::automations::claim_guild_rewards";
// The tiers serve twice: a chest with another milestone is not chosen, and "nothing to claim" is
// believed once all four have been read.
constexpr std::array<std::uint32_t, 4> TIERS{100, 250, 500, 750};
// One limit with three uses: how old a recorded tap may be to be resumed after loading, how long a
// claim waits for its receipt, and how late a receipt still counts as a reward.
constexpr std::int64_t RESUME_SECS = 60;

// Member keeps a reference to this object, so it must outlive every instance; namespace scope
// gives it that lifetime.
constexpr cf::Identity IDENTITY{
    .id = "claim_guild_rewards",
    .description = "Claims Guild reward chests.",
    .action_event = "guild_rewards_action",
    .recovery_event = "guild_rewards_recovery",
    .visit_window = seconds(120),
    .exit_wait = seconds(8),
    .menu_phase = static_cast<std::uint8_t>(Phase::MenuShown),
    .entry_phase = static_cast<std::uint8_t>(Phase::Entering),
    .return_phase = static_cast<std::uint8_t>(Phase::Returning),
    .uncertain_note = "Input result uncertain; awaiting fresh screen",
    .epoch_fallback_current = false,
    .act_starts_visit = true,
    .check_label = "Guild check cooldown (s)",
    .check_default = 300,
    .check_min = 30,
    .check_max = 3600,
    .action_default = 1,
    .action_min = 0.5,
    .action_max = 10,
};

using cf::saturating_add;

// Wall-clock age, because the record has to stay meaningful across restarts. A tap sent at 1000
// has age 70 at 1070, past the 60 s limit; if the clock was set back to 990 the age is -10 and
// still counts as recent.
std::int64_t age_of(std::int64_t sent_at, std::int64_t utc_now) { return cf::age_secs(sent_at, utc_now); }

}  // namespace

// The serial is part of the key, so each device has its own pending chest.
std::string progress_key(std::string_view serial) {
  return "automation.claim_guild_rewards.progress." + std::string(serial);
}

// The field names are the stored format that decode() reads back; renaming a required one makes
// existing records unreadable, which blocks the automation on that device.
Json to_json(const Pending& c) {
  return Json{{"milestone", c.milestone},
              {"sent_at", c.sent_at},
              {"skip_sent", c.skip_sent},
              {"reset_upper", c.reset_upper ? Json(*c.reset_upper) : Json(nullptr)},
              {"abandoned", c.abandoned}};
}

Json to_json(const Progress& p) {
  return cf::pending_to_json(p, [](const Pending& c) { return to_json(c); });
}

// The first bad field fails the whole record, so a half-read tap is not acted on. "reset_upper"
// and "abandoned" may be missing or null; a missing "abandoned" reads as false. The milestone is
// checked for type and range, not against the tier list.
std::expected<Progress, std::string> decode(const Json& value) {
  return cf::decode_pending<Pending>(value, "a guild progress record", [](const Json& p) -> std::expected<Pending, std::string> {
    if (auto ok = cf::expect_object(p, "a pending guild chest"); !ok) return std::unexpected(ok.error());
    auto milestone = cf::required<std::uint32_t>(p, "milestone");
    if (!milestone) return std::unexpected(milestone.error());
    auto sent = cf::required<std::int64_t>(p, "sent_at");
    if (!sent) return std::unexpected(sent.error());
    auto skip = cf::required<bool>(p, "skip_sent");
    if (!skip) return std::unexpected(skip.error());
    auto upper = cf::optional<std::int64_t>(p, "reset_upper");
    if (!upper) return std::unexpected(upper.error());
    auto abandoned = cf::optional<bool>(p, "abandoned");
    if (!abandoned) return std::unexpected(abandoned.error());
    return Pending{*milestone, *sent, *skip, *upper, abandoned->value_or(false)};
  });
}

// The time after which a weekly or other reset may be considered: the one recorded at the tap, or
// a fixed span after the tap when none was stored.
std::int64_t deadline(const Pending& pending) {
  return pending.reset_upper ? *pending.reset_upper : saturating_add(pending.sent_at, FALLBACK_RESET_SECS);
}

// Now plus the countdown is the moment of the next reset, which stays put until a reset happens. A
// tap at 1000 with 500 s left points to 1500; a reading at 1200 with 300 s left still does. After
// the reset, 600000 s left at 1600 points to 601600, far beyond the old deadline. The slack
// absorbs small reading differences.
bool reset_passed(const Pending& pending, std::int64_t countdown_secs, std::int64_t utc_now) {
  return saturating_add(deadline(pending), RESET_SLACK_SECS) < saturating_add(utc_now, countdown_secs);
}

// Takes the first match in the order observed, not the highest tier. With a contribution of 300,
// available chests at 100 and 250 qualify and 500 does not. Without a readable contribution
// nothing is chosen. The pointer leads into the observation and is valid only as long as that is;
// the chest may still lack a tap target.
const guild_rewards::Chest* choose_chest(const guild_rewards::Observation& guild) {
  if (!guild.contribution) return nullptr;
  for (const auto& chest : guild.chests)
    if (chest.state == missions::RewardState::available &&
        std::find(TIERS.begin(), TIERS.end(), chest.milestone) != TIERS.end() && chest.milestone <= *guild.contribution)
      return &chest;
  return nullptr;
}

ClaimGuildRewards::ClaimGuildRewards(std::shared_ptr<db::Database> db, ClockPtr clock, InputRoute route)
    : Member(IDENTITY, std::move(db), std::move(clock), std::move(route)) {}

// Clears the memory copy alone; the stored record stays and is read again by load().
void ClaimGuildRewards::reset_member() { progress_.pending.reset(); }

Json ClaimGuildRewards::get_status() const {
  return Json{{"note", note_},
              {"pending", progress_.pending ? to_json(*progress_.pending) : Json(nullptr)},
              {"rewards", rewards_},
              {"state", state_}};
}

// The sender is made for this frame's screen epoch, so an input decided here is tied to the screen
// it was decided on.
std::optional<Json> ClaimGuildRewards::on_observed_frame(const Frame& frame, const game_state::Snapshot& snapshot,
                                                         std::string_view serial, bool dry_run) {
  return advance(frame, snapshot, serial, dry_run, route_(serial, frame.screen_epoch, dry_run));
}

std::optional<Json> ClaimGuildRewards::on_tick_without_frame(std::string_view serial, bool dry_run) {
  return tick(serial, dry_run, clock_->now());
}

// The entry and return timeouts come first because they have their own endings. After them, lost
// frames break the "seen twice in a row" count, and an open visit is released once 8 s have passed
// since the first tick without a frame.
std::optional<Json> ClaimGuildRewards::tick(std::string_view serial, bool dry_run, Instant now) {
  if (exit_.entry_tap && now - *exit_.entry_tap >= cf::ENTRY_WAIT)
    return recover("Entry was not confirmed before capture loss; returning when a fresh screen is available", now);
  if (return_expired(now)) return release(serial, dry_run, "Return navigation timed out; released input", now);
  stability_.reset();
  if (visit_start_) {
    if (!missing_frame_) missing_frame_ = now;
    if (now - *missing_frame_ >= cf::ENTRY_WAIT)
      return release(serial, dry_run, "Guild screen or capture was interrupted; released navigation and will recheck", now);
  }
  return std::nullopt;
}

// A tap up to 60 s old resumes at waiting for its receipt: one sent 45 s ago does, one sent 90 s
// ago leaves the phase idle. The older or abandoned record still stays in progress_, where it
// blocks a new claim until a receipt or a reset settles it.
std::optional<Json> ClaimGuildRewards::load(std::string_view serial, Instant now) {
  std::optional<Json> failed;
  if (!read_progress(serial, progress_key(serial), "Invalid Guild reward checkpoint: ", decode, progress_, failed, now))
    return failed;
  const auto& p = progress_.pending;
  if (!p || p->abandoned) return std::nullopt;
  const std::int64_t age = age_of(p->sent_at, cf::utc_seconds(clock_->utc()));
  cf::log_recorded_intent(id_.id, age, age <= RESUME_SECS);
  if (age <= RESUME_SECS) {
    phase_ = static_cast<std::uint8_t>(Phase::RewardPending);
    start_visit(now);
  }
  return std::nullopt;
}

// The database is written first and memory follows on success, so after a failed write progress_
// still matches what is stored.
std::expected<void, std::string> ClaimGuildRewards::save(std::string_view serial, std::optional<Pending> pending) {
  Progress next{std::move(pending)};
  if (auto written = cf::write_record(*db_, id_.id, progress_key(serial), to_json(next)); !written) return written;
  progress_ = std::move(next);
  return {};
}

// Marks the record instead of deleting it: the tap may have landed, so the chest must stay blocked
// until the screen shows it claimed or its period has ended.
std::expected<void, std::string> ClaimGuildRewards::abandon(std::string_view serial) {
  if (!progress_.pending) return {};
  Pending given_up = *progress_.pending;
  given_up.abandoned = true;
  return save(serial, given_up);
}

// Ends the visit without another tap. A pending chest is abandoned first, and if that cannot be
// stored the visit goes to recovery instead. The note is set after finish(), so this text is the
// one that remains.
std::optional<Json> ClaimGuildRewards::release(std::string_view serial, bool dry_run, std::string_view note, Instant now) {
  if (!dry_run && progress_.pending)
    if (auto saved = abandon(serial); !saved) return recover(saved.error(), now);
  finish(now);
  note_ = std::string(note);
  return std::nullopt;
}

// Starts the visit clock and clears leftovers of the last visit; the phase is left to the caller.
void ClaimGuildRewards::start_visit(Instant now) {
  visit_start_ = now;
  exit_.recognised();
  missing_frame_.reset();
  note_.clear();
}

// Used for leaving a screen that was not recognised. A dry run changes nothing but the state word.
// A real tap remembers the epoch from the answer, so the next fresh frame can show whether
// something else moved the screen.
Json ClaimGuildRewards::tap_out(const adb::Tap& tap, const InputSender& send, bool dry_run, Instant now) {
  const std::string action = adb::to_string(adb::FrameInput{tap});
  if (dry_run) {
    state_ = "dry_run";
    return cf::action_event(id_.action_event, id_.id, action, true);
  }
  const Json answer = send(tap);
  expected_epoch_ = cf::answer_epoch(answer);
  next_action_ = now + action_interval();
  stability_.reset();
  enter_return(now);
  state_ = "returning_to_game";
  return cf::action_event(id_.action_event, id_.id, action, false, answer);
}

std::optional<Json> ClaimGuildRewards::advance(const Frame& frame, const game_state::Snapshot& snapshot,
                                               std::string_view serial, bool dry_run, const InputSender& send) {
  const Instant now = clock_->now();
  // An unreadable record leaves the serial unadopted, so loading is tried again on the next frame
  // and nothing is tapped meanwhile, even when the failure has no event to return.
  if (!loaded_serial_ || *loaded_serial_ != serial)
    if (auto failed = load(serial, now); failed || loaded_serial_ != serial) return failed;

  // Checked before the freshness test so that the 30 s return window also runs out while frames
  // are stale.
  if (phase() == Phase::Returning) {
    exit_.entry_tap.reset();
    if (!exit_.return_start) exit_.return_start = now;
    if (now - *exit_.return_start >= cf::RETURN_WINDOW)
      return release(serial, dry_run, "Return navigation timed out; released input", now);
  }

  // Must come before the frame identity is read below, as a fresh snapshot is the one known to
  // have an identity.
  if (!cf::fresh(frame, snapshot, now, adb::screen_epoch())) {
    stability_.reset();
    state_ = "waiting_for_fresh_screen";
    return tick(serial, dry_run, now);
  }
  // The same frame analysed twice must not count as two sightings of a control.
  if (last_frame_ && *last_frame_ == *snapshot.frame) return std::nullopt;
  last_frame_ = *snapshot.frame;
  missing_frame_.reset();

  // After an input the screen should be at the epoch its answer gave. If the answer said 42 and
  // the frame says 43, something else acted, so the pending chest is abandoned and the flow no
  // longer counts as having opened this screen.
  if (expected_epoch_ && *expected_epoch_ != frame.screen_epoch) {
    expected_epoch_.reset();
    exit_.entered_by_flow = false;
    if (!dry_run)
      if (auto saved = abandon(serial); !saved) return recover(saved.error(), now);
    return recover("Other input interrupted Guild rewards; pending chest/Skip inputs will not be replayed", now);
  }

  // Clearing visit_start_ makes this fire once per visit. There is no return here: the same frame
  // goes on under the returning phase, whose own window now limits the time left.
  if (visit_start_ && now - *visit_start_ >= id_.visit_window) {
    if (!dry_run)
      if (auto saved = abandon(serial); !saved) return recover(saved.error(), now);
    enter_return(now);
    visit_start_.reset();
    stability_.reset();
    note_ = "Guild visit timed out; leaving through current return controls";
  }

  const guild_rewards::Observation* guild = snapshot.guild_rewards.get();
  const missions::Observation* menu = snapshot.missions.get();

  // While an entry tap is unconfirmed nothing else is done. Only the guild screen itself confirms
  // it; a guild entry seen in the menu does not.
  if (exit_.entry_tap) {
    if (guild && guild->in_guild)
      exit_.entry_tap.reset();
    else if (now - *exit_.entry_tap >= cf::ENTRY_WAIT)
      return recover("Entry tap did not open the expected page; returning to the game", now);
    else {
      stability_.reset();
      return std::nullopt;
    }
  }

  // When returning, a screen counts as known only if it offers a way on: the menu button, or a
  // guild screen with its return control. A guild screen without one is handled as unrecognised.
  const bool own = phase() == Phase::Returning ? (menu && menu->menu) || (guild && guild->in_guild && guild->return_to_game)
                                               : guild || (menu && menu->menu);
  if (!own) {
    stability_.reset();
    // Outside a visit an unknown screen is none of this automation's business.
    if (!visit_start_ && phase() == Phase::Idle) return std::nullopt;
    if (exit_.foreign(snapshot, {game_state::Scene::guild, game_state::Scene::store}))
      return release(serial, dry_run, "Guild screen is no longer open; back in the game", now);
    switch (exit_.step(now).kind) {
      case view_exit::Answer::wait:
        return std::nullopt;
      case view_exit::Answer::exit: {
        // An open settings panel is closed before the return control is tried; with no menu
        // observation there is no control at all, and the flow waits.
        const auto& control = menu ? (menu->settings_close ? menu->settings_close : menu->return_to_game)
                                   : std::optional<screen_controls::Target>{};
        if (!control) {
          note_ = "Guild screen was not recognized and no exit control is visible; waiting";
          return std::nullopt;
        }
        note_ = "Guild screen was not recognized; leaving it to return to the game";
        return tap_out(cf::centre(control->bounds), send, dry_run, now);
      }
      case view_exit::Answer::release:
        return release(serial, dry_run, "Guild screen was not recognized and was not opened by this flow; releasing input", now);
      case view_exit::Answer::give_up:
        return release(serial, dry_run, "Could not leave the Guild screen; releasing input. Please check the game", now);
    }
    return std::nullopt;
  }

  exit_.recognised();
  // The pause between inputs sits after the checks above, so interruptions and timeouts are still
  // noticed during it.
  if (next_action_ && now < *next_action_) return std::nullopt;

  const std::int64_t utc_now = cf::utc_seconds(clock_->utc());
  // Settles the pending chest in whatever phase the members page is seen, even when returning, so
  // a record left by an earlier run is cleared too.
  if (progress_.pending && guild && guild->members_selected) {
    // A copy, because save() below replaces the record while its values are still needed.
    const Pending pending = *progress_.pending;
    const bool claimed = std::any_of(guild->chests.begin(), guild->chests.end(), [&](const guild_rewards::Chest& c) {
      return c.milestone == pending.milestone && c.state == missions::RewardState::claimed;
    });
    if (claimed) {
      // The claimed mark must hold while the return control is seen in place twice, so one misread
      // frame does not erase the record.
      if (!guild->return_to_game || !stable("receipt", guild->return_to_game->bounds)) return std::nullopt;
      if (dry_run) {
        state_ = "dry_run";
        return std::nullopt;
      }
      if (auto saved = save(serial, std::nullopt); !saved) return recover(saved.error(), now);
      stability_.reset();
      // A flow that is already leaving keeps leaving; otherwise it looks for the next chest, with
      // a visit clock running so that it can time out.
      if (phase() != Phase::Returning) {
        if (!visit_start_) start_visit(now);
        phase_ = static_cast<std::uint8_t>(Phase::ChoosingChest);
      }
      // A chest tapped at 1000 and seen claimed at 1045 is counted and reported. Seen at 1090, or
      // after being abandoned, it just frees the record and the frame goes on to dispatch.
      if (!pending.abandoned && age_of(pending.sent_at, utc_now) <= RESUME_SECS) {
        ++rewards_;
        note_.clear();
        return Json{{"event", "guild_reward_confirmed"}, {"automation", id_.id}, {"milestone", pending.milestone}};
      }
    } else {
      // A countdown is not believed before the deadline has passed, so an early misreading cannot
      // free a chest that may already have been claimed.
      const std::int64_t due = deadline(pending);
      // A countdown shown more than an hour past the deadline proves the reset; a deadline
      // long past frees the chest even when no countdown can be read.
      const bool reset = (utc_now > due && guild->reset_in_secs && reset_passed(pending, *guild->reset_in_secs, utc_now)) ||
                         utc_now > saturating_add(due, FALLBACK_RESET_SECS);
      if (reset) {
        if (!dry_run)
          if (auto saved = save(serial, std::nullopt); !saved) return recover(saved.error(), now);
        if (phase() == Phase::RewardPending) phase_ = static_cast<std::uint8_t>(Phase::ChoosingChest);
      }
    }
  }
  return dispatch(snapshot, serial, dry_run, send, now);
}

std::optional<Json> ClaimGuildRewards::dispatch(const game_state::Snapshot& snapshot, std::string_view serial,
                                                bool dry_run, const InputSender& send, Instant now) {
  const guild_rewards::Observation* guild = snapshot.guild_rewards.get();
  const missions::Observation* menu = snapshot.missions.get();
  const bool in_guild = guild && guild->in_guild;
  // Every tap of a phase goes through here, at the centre of the control and with the phase that
  // should follow it.
  auto tap = [&](const screen_controls::Target& control, Phase next) {
    return act(cf::centre(control.bounds), static_cast<std::uint8_t>(next), dry_run, send, now);
  };
  switch (phase()) {
    case Phase::Idle:
      if (!check_due(now)) {
        state_ = "cooldown";
        return std::nullopt;
      }
      // The guild may already be open; the flow joins it without a tap, and the next frame moves
      // it on to the members tab.
      if (in_guild) {
        start_visit(now);
        phase_ = static_cast<std::uint8_t>(Phase::Entering);
        return std::nullopt;
      }
      if (menu && menu->menu_open && guild && guild->notification) {
        start_visit(now);
        phase_ = static_cast<std::uint8_t>(Phase::MenuShown);
        return std::nullopt;
      }
      if (menu && !menu->menu_open && menu->menu && menu->menu_notification) {
        state_ = "confirming_menu_notification";
        if (!stable("menu", menu->menu->bounds)) return std::nullopt;
        // Started before the tap so the visit limit covers it; a dry run opens no visit.
        if (!dry_run) start_visit(now);
        return tap(*menu->menu, Phase::MenuShown);
      }
      return std::nullopt;
    case Phase::MenuShown:
      if (in_guild) {
        phase_ = static_cast<std::uint8_t>(Phase::Entering);
        stability_.reset();
        return std::nullopt;
      }
      if (!menu || !menu->menu_open) {
        enter_return(now);
        return std::nullopt;
      }
      // No notification on the guild entry means nothing to claim, so the menu is closed again
      // through the returning phase.
      if (!guild || !guild->notification) {
        enter_return(now);
        stability_.reset();
        return std::nullopt;
      }
      if (!guild->entry) return std::nullopt;
      state_ = "opening_guild";
      if (!stable("guild", guild->entry->bounds)) return std::nullopt;
      return tap(*guild->entry, Phase::Entering);
    case Phase::Entering:
      if (in_guild) {
        phase_ = static_cast<std::uint8_t>(Phase::SelectingMembers);
        stability_.reset();
      }
      return std::nullopt;
    case Phase::SelectingMembers:
      if (!in_guild) return std::nullopt;
      if (guild->members_selected) {
        phase_ = static_cast<std::uint8_t>(Phase::ChoosingChest);
        stability_.reset();
        return std::nullopt;
      }
      if (!guild->members_tab) return std::nullopt;
      state_ = "opening_guild_members";
      if (!stable("members", guild->members_tab->bounds)) return std::nullopt;
      // The phase stays the same after this tap: it advances when a later frame shows the members
      // tab selected, and a missed tap is simply tried again.
      return tap(*guild->members_tab, Phase::SelectingMembers);
    case Phase::ChoosingChest: {
      if (!in_guild || !guild->members_selected) return std::nullopt;
      // The record has room for one chest, so a new claim would overwrite the unsettled one.
      if (progress_.pending) {
        enter_return(now);
        note_ = "Previous Guild chest result remains uncertain; leaving it untouched";
        return std::nullopt;
      }
      if (const guild_rewards::Chest* chest = choose_chest(*guild)) {
        if (!chest->target) return std::nullopt;
        state_ = "claiming_guild_chest";
        // The milestone is in the key, so a sighting of one chest does not count towards another.
        if (!stable(fmt::format("chest_{}", chest->milestone), chest->target->bounds)) return std::nullopt;
        // Stored before the tap: a crash in between leaves a record of a tap that may not have
        // landed, not a tap without a record. If it cannot be stored, nothing is tapped.
        if (!dry_run) {
          const std::int64_t utc_now = cf::utc_seconds(clock_->utc());
          Pending pending{chest->milestone, utc_now, false, std::nullopt, false};
          if (guild->reset_in_secs) {
            // At time 1000000 with 86400 s left, the deadline becomes 1086400 plus the slack.
            pending.reset_upper = saturating_add(saturating_add(utc_now, *guild->reset_in_secs), RESET_SLACK_SECS);
          } else {
            pending.reset_upper = saturating_add(utc_now, FALLBACK_RESET_SECS);
            logging::warn(LOG, "[claim_guild_rewards] Guild reset countdown unreadable; chest {} release falls back to {} days after the tap",
                          chest->milestone, 8);
          }
          if (auto saved = save(serial, pending); !saved) return recover(saved.error(), now);
        }
        return tap(*chest->target, Phase::RewardPending);
      }
      // A chest missing from the reading may be one that can be claimed. With 100, 250 and 500
      // read but not 750, the flow waits for a better frame until the visit limit ends it.
      const bool all_tiers = std::all_of(TIERS.begin(), TIERS.end(), [&](std::uint32_t tier) {
        return std::any_of(guild->chests.begin(), guild->chests.end(), [&](const auto& c) { return c.milestone == tier; });
      });
      if (all_tiers) {
        if (guild->return_to_game && stable("no_available_chests", guild->return_to_game->bounds)) {
          enter_return(now);
          stability_.reset();
        }
        return std::nullopt;
      }
      stability_.reset();
      state_ = "waiting_for_readable_guild_chests";
      return std::nullopt;
    }
    case Phase::RewardPending: {
      if (!progress_.pending) return std::nullopt;
      const Pending pending = *progress_.pending;
      // The limit runs from the chest tap; tapping skip does not extend it.
      if (pending.abandoned || age_of(pending.sent_at, cf::utc_seconds(clock_->utc())) > RESUME_SECS) {
        if (!dry_run)
          if (auto saved = abandon(serial); !saved) return recover(saved.error(), now);
        return recover("Guild claim was not confirmed; leaving chest and unrelated popup inputs untouched", now);
      }
      state_ = pending.skip_sent ? "verifying_guild_chest" : "awaiting_guild_reward";
      if (guild && !pending.skip_sent && guild->reward_skip) {
        // The skip control must be seen in place twice before it is tapped.
        if (!stable("skip", guild->reward_skip->bounds)) return std::nullopt;
        // Marking the skip as sent before the tap limits it to one per chest, even across a
        // restart. This phase is left through the receipt check in advance().
        if (!dry_run) {
          Pending skipped = pending;
          skipped.skip_sent = true;
          if (auto saved = save(serial, skipped); !saved) return recover(saved.error(), now);
        }
        return tap(*guild->reward_skip, Phase::RewardPending);
      }
      stability_.reset();
      return std::nullopt;
    }
    case Phase::Returning:
      state_ = "returning_to_game";
      // Leaves step by step: out of the guild, then the open menu is closed, and the visit
      // finishes when the closed menu's button is seen.
      if (in_guild) {
        if (guild->return_to_game && stable("return", guild->return_to_game->bounds))
          return tap(*guild->return_to_game, Phase::Returning);
        return std::nullopt;
      }
      if (!menu) return std::nullopt;
      if (menu->menu_open) {
        if (menu->menu && stable("close_menu", menu->menu->bounds)) return tap(*menu->menu, Phase::Returning);
        return std::nullopt;
      }
      if (menu->menu) finish(now);
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace automations::claim_guild_rewards
