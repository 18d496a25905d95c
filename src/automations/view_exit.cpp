/*
 * Paces how a claim visit leaves a screen it cannot read. foreign keeps a streak of frames that
 * show another game screen, and step sends no exit while that streak is running; otherwise step
 * waits, then answers exit, release or give_up.
 */
#include "automations/view_exit.hpp"

#include <algorithm>

#include "daily_gems.hpp"
#include "event_rewards.hpp"
#include "guild_rewards.hpp"
#include "missions.hpp"

namespace automations::view_exit {

namespace {

using game_state::Scene;

// Reader scenes count only when their reader saw the page itself.
bool other_screen(const game_state::Snapshot& s) {
  switch (s.scene) {
    case Scene::unknown:
      return false;
    case Scene::guild:
      return s.guild_rewards && s.guild_rewards->in_guild;
    case Scene::missions:
      return s.missions && s.missions->in_missions;
    case Scene::events:
      return s.event_rewards && s.event_rewards->in_events;
    case Scene::store:
      return s.daily_gems && (s.daily_gems->in_store || s.daily_gems->reward_claim);
    case Scene::labs:
    case Scene::loading:
    case Scene::home:
    case Scene::battle:
    case Scene::results:
    case Scene::quests:
    case Scene::tournament:
      return true;
  }
  return false;
}

}  // namespace

bool ViewExit::foreign(const game_state::Snapshot& snapshot, std::initializer_list<game_state::Scene> own) {
  const bool mine = std::find(own.begin(), own.end(), snapshot.scene) != own.end();
  if (!mine && other_screen(snapshot))
    ++other_screens;
  else
    other_screens = 0;
  // One such frame may be a passing misread, so the first one is only counted.
  return other_screens >= 2;
}

Answer ViewExit::step(Instant now) {
  if (!first_unrecognised) first_unrecognised = now;
  if (other_screens != 0) return {};
  const Duration wait = attempts == 0 ? exit_wait : LATER_WAIT;
  if (now - *first_unrecognised < wait) return {};
  if (!entered_by_flow) return {Answer::release, 0};
  if (attempts >= MAX_ATTEMPTS) return {Answer::give_up, 0};
  ++attempts;
  // Each attempt starts a new wait: with an exit wait of 2 s, exits come at 2, 8 and 14 s and
  // give_up at 20 s.
  first_unrecognised = now;
  return {Answer::exit, attempts};
}

void ViewExit::recognised() {
  first_unrecognised.reset();
  attempts = 0;
  other_screens = 0;
}

// Unlike recognised, this also forgets who opened the screen.
void ViewExit::clear() { *this = ViewExit(exit_wait); }

}  // namespace automations::view_exit
