// The hook dispatch: which automation runs in this tick, which observation it gets, and the
// end of the tick's dispatch as soon as a hook has sent input.
#include "adb.hpp"
#include "automations/identities.hpp"
#include "engine/runtime.hpp"

namespace engine::runtime {

namespace {

using automations::Automation;
using automations::Feed;
using game_state::AppVisibility;
using game_state::Scene;
using namespace std::chrono_literals;

// Serves two decisions: whether a rejected gem capture is called expired, and whether an
// automation without an observation is told to wait or to work without a frame.
constexpr auto MAX_AGE = 2s;
constexpr auto GEMS_FIRST_FOR = 2500ms;
constexpr auto CONFIRMATION_HOLD = 3s;
constexpr std::string_view OCR_UNAVAILABLE = "Workshop OCR unavailable:";

// What one hook is handed. The snapshot is kept apart from frame.snapshot because a workshop or
// claim reading may replace or extend it, and the reading is set only for the gem feeds.
struct Observation {
  SceneFrame frame;
  game_state::Snapshot snapshot;
  std::optional<automations::GemReading> reading;
};

Observation plain(const SceneFrame& held) { return {held, held.snapshot, std::nullopt}; }

// What one turn needs to know of the others and of the screen.
struct Turn {
  LoopState& st;
  DispatchContext& ctx;
  Instant now;
  std::uint64_t epoch;
  // Points into st.scene_frame, so it is good only as long as that frame is not replaced. Null
  // means no frame may be acted on in this turn.
  const SceneFrame* held;  // the held frame when it is current
  bool busy_any = false;
  bool no_holder = true;
  const Automation* owner = nullptr;

  // Ignores the capture's age, unlike fresh(): a slow reading may still belong to the screen in
  // front even when its own frame is too old to act on.
  bool same_screen(const Capture& c) const { return c.key == ctx.key && c.frame.screen_epoch == epoch; }
  bool fresh(const SceneFrame& f) const { return f.capture && current(*f.capture, ctx.key, epoch, now); }
};

// Takes the finished reading out of its slot and judges it once. It is handed on only if its frame
// is fresh, the automation still asks for the same request, and the held frame is compatible; else
// it is counted as discarded.
std::optional<Observation> gem_observation(Turn& t, Automation& a, Feed feed) {
  const bool is_static = feed == Feed::static_gem;
  auto& slot = is_static ? t.st.static_gem_result : t.st.moving_gem_result;
  std::optional<Observation> out;
  if (slot) {
    GemResult r = std::move(*slot);
    slot.reset();
    auto request = a.gem_request();
    if (t.fresh(r.frame) && request && *request == r.request && t.held && compatible(r.frame, *t.held)) {
      out = Observation{r.frame, r.frame.snapshot, std::move(r.reading)};
    } else {
      const Capture& c = *r.frame.capture;
      if (c.key == t.ctx.key) {
        // The first cause that fits is given: a capture 3 s old from an earlier epoch reads
        // capture_expired, not screen_changed. A capture stamped later than now counts as expired
        // as well, and scene_changed also covers a request that is gone or different.
        std::string_view reason = c.frame.captured_at > t.now || t.now - c.frame.captured_at > MAX_AGE ? "capture_expired"
                                  : c.frame.screen_epoch != t.epoch                                    ? "screen_changed"
                                                                                                       : "scene_changed";
        a.on_gem_reading_rejected(c.frame, reason);
      }
      ++t.st.discarded_results;
    }
  }
  // On the results screen the static gem automation gets the held frame without a reading, even in
  // place of a reading accepted just above.
  if (is_static && t.held && t.held->snapshot.observed_scene == Scene::results) out = plain(*t.held);
  return out;
}

// Turns a finished workshop reading into an observation. A result of another kind stays in the
// slot; a workshop result is taken out and either used or counted as discarded.
std::optional<Observation> workshop_observation(Turn& t, Automation& a) {
  std::optional<Observation> out;
  if (t.st.workshop_result && std::holds_alternative<WorkshopReading>(t.st.workshop_result->reading)) {
    DetailResult r = std::move(*t.st.workshop_result);
    t.st.workshop_result.reset();
    auto& reading = std::get<WorkshopReading>(r.reading);
    // Only an OCR failure is passed on as an error. With any other outcome the automation is
    // called with nothing, so the call is made for each reading taken.
    std::optional<std::string> ocr_error;
    if (!reading.observation && std::string_view(reading.observation.error()).starts_with(OCR_UNAVAILABLE))
      ocr_error = reading.observation.error();
    a.on_observation_error(ocr_error);

    // Worked out before the next line moves the frame out of the result, since it reads the
    // result's own capture.
    bool usable = t.same_screen(*r.frame.capture);
    SceneFrame f = std::move(r.frame);
    std::optional<workshop::Observation> observation;
    if (reading.observation) observation = *reading.observation;
    // A reading can be older than the frame now held. When the reader confirms it on the held
    // frame, observation and frame are replaced together, so the freshness test below judges the
    // newer capture.
    if (usable && t.held && t.held->snapshot.observed_scene == Scene::battle && reading.reader) {
      if (auto again = reading.reader->revalidate(t.held->capture->frame)) {
        observation = std::move(*again);
        f = *t.held;
      }
    }
    usable = usable && t.fresh(f) && t.held && compatible(f, *t.held);
    if (!usable) {
      ++t.st.discarded_results;
    } else {
      auto gs = t.ctx.game_state.lock();
      if (gs.poisoned()) throw std::runtime_error("Game state lock poisoned");
      const game_state::Snapshot s = gs->snapshot(t.now);
      const auto& fs = f.snapshot;
      // The reading may be joined only to the state it was made from: a capture within the allowed
      // age, the same workshop and frame generations, the same size, and a battle both then and
      // now.
      const bool merge = fs.captured_at && *fs.captured_at <= t.now && t.now - *fs.captured_at <= gs->max_capture_age &&
                         fs.workshop_generation == gs->workshop_generation && fs.frame && s.frame &&
                         fs.frame->generation == s.frame->generation && fs.frame->width == s.frame->width &&
                         fs.frame->height == s.frame->height && fs.scene == Scene::battle && in_front_battle(s);
      game_state::Snapshot handed;
      if (merge) {
        handed = fs;
        handed.workshop = observation ? std::make_shared<const workshop::Observation>(*observation) : nullptr;
        handed.upgrade_tabs = reading.tabs;
        // The old entry goes first so that the panel can end in three ways: present with an
        // observation, absent when only tabs were read, and no entry at all when neither was.
        handed.panels.erase(game_state::Panel::upgrades);
        if (observation || !reading.tabs.empty())
          handed.panels[game_state::Panel::upgrades] = game_state::Evidence<bool>{
              observation.has_value(), observation ? "workshop_layout_ocr" : "workshop_header_absent", std::nullopt};
        // The rows are remembered before the next line copies them, so the snapshot handed out
        // already holds this reading's rows.
        if (observation) gs->remember_workshop_rows(*observation, *fs.captured_at);
        handed.workshop_rows = gs->remembered_rows;
        handed.workshop_generation = gs->workshop_generation;
      } else {
        // The hook still gets the frame, but with a state that claims nothing, so it cannot act on
        // rows from another generation.
        handed = game_state::Snapshot::empty("initializing");
      }
      out = Observation{std::move(f), std::move(handed), std::nullopt};
    }
  }
  if (t.held && !in_front_battle(t.held->snapshot)) out = plain(*t.held);
  return out;
}

// Unlike the gem and workshop readings, the claim result is read in place and stays in its slot.
// The delivery check in dispatch() keeps the same capture from reaching an automation twice.
std::optional<Observation> claim_observation(Turn& t, Automation& a, bool busy) {
  if (!a.claim_observation_due() || !(busy || t.no_holder)) return std::nullopt;
  std::optional<Observation> out;
  if (t.st.claims_result) {
    const DetailResult& r = *t.st.claims_result;
    if (const auto* c = std::get_if<game_state::Snapshot>(&r.reading)) {
      if (t.fresh(r.frame) && t.held && compatible(r.frame, *t.held)) {
        out = Observation{r.frame, *c, std::nullopt};
      } else if (a.needs_external_observation() && t.same_screen(*r.frame.capture) && c->browser &&
                 c->browser->current_at(t.now) && t.held) {
        // The page frame is no longer usable, but its browser evidence is still current, so that
        // evidence is put on the held frame for an automation that needs an outside observation.
        Observation o = plain(*t.held);
        o.snapshot.browser = c->browser;
        out = std::move(o);
      }
    }
  }
  if (t.held && t.held->snapshot.observed_scene == Scene::results) out = plain(*t.held);
  return out;
}

// The gem automations before `i` get the first look at a new battle screen.
bool held_back(const Turn& t, const AutomationList& list, std::size_t i) {
  // Only gem automations earlier in the list count. One not yet served holds the others for 2.5 s
  // from screen_since: at 1 s they wait, at 3 s they go on. A moving gem awaiting confirmation
  // holds them for up to 3 s more, counted from when that wait began.
  for (std::size_t j = 0; j < i; ++j) {
    const Automation& g = *list[j];
    // A disabled automation is never served a reading, so it must not hold the others.
    if (!g.enabled() || !g.gem_request()) continue;
    std::string name(g.name());
    if (!t.st.gems_served.count(name) && t.now - t.st.screen_since < GEMS_FIRST_FOR) return true;
    if (automations::role_of(name).feed == Feed::moving_gem && t.st.moving_confirm_since &&
        t.now - *t.st.moving_confirm_since < CONFIRMATION_HOLD)
      return true;
  }
  return false;
}

}  // namespace

// Gives each automation its turn in list order. The list lock is taken anew for each turn and kept
// through the hook, so a switch changed from another thread takes effect between two hooks, not
// within one.
void dispatch(LoopState& st, DispatchContext& ctx) {
  std::size_t count = ctx.automations.lock()->size();
  for (std::size_t i = 0; i < count; ++i) {
    if (!ctx.running.load()) return;
    auto list = ctx.automations.lock();  // taken over when poisoned
    if (i >= list->size()) return;
    Automation& a = *(*list)[i];

    // Clock and epoch are read again for each turn, because an earlier hook may have taken time or
    // sent input.
    Turn t{st, ctx, ctx.clock.now(), adb::screen_epoch(), nullptr};
    if (st.scene_frame && t.fresh(*st.scene_frame)) t.held = &*st.scene_frame;
    // The whole list is scanned, not only the part before i: an automation further down that
    // awaits confirmation or owns the navigation also restrains the earlier ones.
    for (auto& b : *list) {
      if (!b->enabled()) continue;
      if (b->needs_input_confirmation()) t.busy_any = true;
      if (!t.owner && b->owns_external_navigation()) t.owner = b.get();
      if (b->holds_claim_visits()) t.no_holder = false;
    }
    const std::string name(a.name());
    const automations::Role role = automations::role_of(name);
    const bool gem = role.feed == Feed::static_gem || role.feed == Feed::moving_gem;
    if (!t.busy_any && t.held && in_front_battle(t.held->snapshot) && i > 0 && !role.never_held &&
        held_back(t, *list, i))
      continue;
    if (!a.enabled()) continue;
    const bool busy = a.needs_input_confirmation();
    // An owner of the navigation shuts out all others, even those marked never_held. Without one,
    // a pending confirmation leaves room only for the busy automations and the never_held ones.
    if (t.owner ? t.owner != &a : (t.busy_any && !busy && !role.never_held)) continue;

    std::optional<Observation> obs;
    if (gem) obs = gem_observation(t, a, role.feed);
    else if (role.feed == Feed::workshop) obs = workshop_observation(t, a);
    else if (role.feed == Feed::claim_page) obs = claim_observation(t, a, busy);
    else if (t.held) obs = plain(*t.held);

    std::optional<Json> event;
    if (obs) {
      const Instant captured = obs->frame.capture->frame.captured_at;
      // An automation sees a capture once: one taken at or before the last delivered is skipped,
      // and the pending call below is skipped with it.
      auto seen = st.delivered.find(name);
      if (seen != st.delivered.end() && seen->second >= captured) continue;
      st.delivered[name] = captured;
      if (obs->reading) a.on_gem_reading(std::move(*obs->reading));
      event = a.on_observed_frame(obs->frame.capture->frame, obs->snapshot, ctx.serial, ctx.dry_run);
      if (gem) {
        st.gems_served.insert(name);
        if (role.feed == Feed::moving_gem) {
          // The start is set once and kept while confirmation is still wanted, so the hold in
          // held_back() runs out instead of being renewed with every frame.
          if (!a.needs_confirmation_frame()) st.moving_confirm_since.reset();
          else if (!st.moving_confirm_since) st.moving_confirm_since = ctx.clock.now();
        }
      }
    } else if (t.now - st.last_pending_pass >= 1s) {
      // A recent capture means a reading may still be on its way, so the hook is only told to
      // wait. After more than 2 s without one, it gets the serial and works without a frame.
      event = t.now - st.last_fresh_capture <= MAX_AGE ? a.on_observation_pending()
                                                       : a.on_tick_without_frame(ctx.serial, ctx.dry_run);
    }
    if (event && ctx.app) handle_automation_event(ctx.db, *ctx.app, std::move(*event));

    // A hook that sent input moved the screen epoch: nobody after it acts on the old frame.
    if (st.scene_frame && st.scene_frame->capture->frame.screen_epoch != adb::screen_epoch()) {
      // The test is against the kept frame's epoch, not the epoch at the start of the turn, so
      // input sent by anything else since that capture ends the dispatch too.
      auto gs = ctx.game_state.lock();
      if (gs.poisoned()) throw std::runtime_error("Game state lock poisoned");
      gs->reset_picture("screen_input_after_capture");
      return;
    }
  }
}

}  // namespace engine::runtime
