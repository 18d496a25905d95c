// Scene recognition: the screen readers a frame calls for, the scene, panel, visibility and
// battle numbers they add up to, published into one game-state machine.
#include <cmath>
#include <memory>

#include "daily_gems.hpp"
#include "detector/match.hpp"
#include "detector/scales.hpp"
#include "engine/runtime.hpp"
#include "event_rewards.hpp"
#include "guild_rewards.hpp"
#include "health/health.hpp"
#include "missions.hpp"
#include "run_controls.hpp"
#include "screen_controls.hpp"

namespace engine {

namespace {

using game_state::AppVisibility;
using game_state::Panel;
using game_state::Scene;

// Turns one captured frame into a published game-state snapshot. A job first checks that the
// device is unchanged, then either reuses the readings kept from an identical frame or runs the
// HUD check and the screen readers. Those readings, plus wave and tier numbers from the shared
// tracker, go to one publishing step that holds the machine's lock while it checks the frame's age
// and size, picks a scene and a panel by ordered rules, and swaps in the new snapshot. Reading
// happens before that lock is taken. Scene confirmation and battle start live in the machine and
// build up over successive frames, so frames must arrive in capture order.
struct PageTemplate {
  std::optional<Scene> scene;  // none for a return control
  const char* file;
  std::int32_t width, height;
};
// Table order matters: claim_page_scene returns the scene of the first heading that matches. An
// entry here must have a scene, because pages() dereferences it unchecked.
constexpr PageTemplate HEADINGS[] = {
    {Scene::store, "store_heading.png", 720, 1280},
    {Scene::missions, "missions_heading.png", 720, 1280},
    {Scene::missions, "missions_heading_native.png", 1080, 2400},
    {Scene::events, "event_heading.png", 720, 1280},
    {Scene::guild, "guild_heading.png", 720, 1600},
};
constexpr PageTemplate RETURNS[] = {
    {std::nullopt, "store_return.png", 720, 1280},
    {std::nullopt, "missions_return.png", 720, 1280},
};

struct Pages {
  std::vector<std::pair<Scene, screen_controls::Asset>> headings;
  std::vector<screen_controls::Asset> returns;
};

// Loaded once; a template that fails to load is left out.
const Pages& pages() {
  // The static local makes the load happen once even with several threads calling. The object is
  // never deleted, so references handed out stay valid through program exit.
  static const Pages* loaded = [] {
    auto* p = new Pages;
    for (const auto& t : HEADINGS)
      if (auto a = screen_controls::Asset::load(t.file, t.width, t.height)) p->headings.emplace_back(*t.scene, std::move(*a));
    for (const auto& t : RETURNS)
      if (auto a = screen_controls::Asset::load(t.file, t.width, t.height)) p->returns.push_back(std::move(*a));
    return p;
  }();
  return *loaded;
}

// These are the same four scenes HEADINGS can yield, so an accepted page hint can stand in for a
// claim_page_scene result.
bool is_claim_page(Scene s) {
  return s == Scene::guild || s == Scene::store || s == Scene::missions || s == Scene::events;
}

template <class T>
std::shared_ptr<const T> shared(std::optional<T>& value) {
  // Moves the value out, leaving the optional engaged but with a moved-from content. Anything that
  // still needs the reading must look at it before this call.
  return value ? std::make_shared<const T>(std::move(*value)) : nullptr;
}

// Keeps a wave or tier reading that is positive, was confirmed within the current battle and no
// later than this frame, and is not too old. With the battle since 100 s, a frame at 110 s and now
// at 111 s, a reading from 105 s is 6 s old and passes if max_reading_age allows 6 s; one from 98
// s is refused.
bool reading_kept(const std::optional<std::pair<std::int64_t, Instant>>& reading, const game_state::GameStateMachine& m,
                  Instant captured, Instant now) {
  if (!reading || reading->first <= 0 || !m.battle_since) return false;
  Instant at = reading->second;
  return at >= *m.battle_since && at <= captured && at <= now && now - at <= m.max_reading_age;
}

// What the screen readers saw on one frame.
struct ScreenReadings {
  // Declaration order is relied on: read_screen and publish_readings unpack this struct by
  // position, and swapping two bool members would still compile.
  std::optional<missions::Observation> navigation, missions_reading;
  std::optional<event_rewards::Observation> events;
  std::optional<guild_rewards::Observation> guild;
  std::optional<daily_gems::Observation> store;
  std::optional<run_controls::Observation> controls;
  std::optional<Scene> page;
  bool in_missions = false, in_events = false, in_guild = false;
};

struct BattleNumbers {
  std::optional<std::pair<std::int64_t, Instant>> wave, tier;
};

// Pairs each number with the time it was confirmed, which reading_kept needs. A poisoned tracker
// yields no numbers instead of an error, and its lock is released on return, before the machine's
// is taken.
BattleNumbers battle_numbers(util::Poisonable<wave_tracker::WaveTracker>& wave_tracker, const automations::Clock& clock) {
  BattleNumbers out;
  const Instant now = clock.now();
  auto t = wave_tracker.lock();
  if (!t.poisoned()) {
    if (auto w = t->current_wave(now); w && t->confirmed_at) out.wave.emplace(*w, *t->confirmed_at);
    if (auto tr = t->current_tier(now); tr && t->tier_at) out.tier.emplace(*tr, *t->tier_at);
  }
  return out;
}

// Runs the readers as a cascade: missions, events, guild, store, then run controls, with later
// ones skipped once an earlier one or a known page accounts for the frame. Without a frame all
// readings stay empty.
ScreenReadings read_screen(const PublishInput& in) {
  ScreenReadings r;
  auto& [navigation, missions_reading, events, guild, store, controls, page, in_missions, in_events, in_guild] = r;
  if (in.frame) {
    const cv::Mat& image = in.frame->image;
    const cv::Mat& grey = in.frame->grey;
    const auto* det = in.detections;
    navigation = missions::navigation_found(image, grey, det);
    // A usable hint saves the page search. Without one, the search is also skipped when the
    // navigation reading found the menu, and page stays empty.
    if (in.page_hint && is_claim_page(*in.page_hint)) page = in.page_hint;
    else if (!navigation || !navigation->menu) page = runtime::claim_page_scene(grey, det);
    // An unknown page lets all the claim readers try; a known page admits just its own.
    auto page_is = [&](Scene s) { return !page || *page == s; };

    if (in.claim_pages && page_is(Scene::missions)) missions_reading = missions::observe_found(image, grey, det);
    else missions_reading = navigation;
    in_missions = missions_reading && (missions_reading->reward_skip || missions_reading->in_missions);
    // Points into r, so missions_reading must not be reset or reassigned while the readers below
    // use it.
    const missions::Observation* m = missions_reading ? &*missions_reading : nullptr;

    if (in.claim_pages && page_is(Scene::events) && !in_missions) events = event_rewards::observe_found(image, grey, m, det);
    in_events = events && events->in_events;
    // This tests the reading's own in_missions, not the wider flag that also covers reward_skip. A
    // frame with reward_skip alone can therefore still be read for guild, and if both hold, the
    // guild rule comes first when the scene is chosen.
    if (in.claim_pages && page_is(Scene::guild) && !(missions_reading && missions_reading->in_missions) && !in_events)
      guild = guild_rewards::observe_found(image, grey, m, det);
    in_guild = guild && guild->in_guild;
    if (in.claim_pages && page_is(Scene::store) && !in_missions && !in_events && !in_guild)
      store = daily_gems::observe_found(image, grey, det);
    bool store_shown = store && (store->in_store || store->reward_claim);
    if (!page && !in_missions && !in_events && !in_guild && (!in.claim_pages || !store_shown))
      controls = run_controls::observe_found(image, grey, in.main_screen, m, in.battle, det);
  }
  return r;
}

// Takes the readings by value because their contents are moved into the snapshot; the runner can
// then pass its kept readings again and again.
void publish_readings(util::Poisonable<game_state::GameStateMachine>& state, const PublishInput& in,
                      BattleNumbers numbers, ScreenReadings r, const automations::Clock& clock) {
  auto& [wave, tier] = numbers;
  auto& [navigation, missions_reading, events, guild, store, controls, page, in_missions, in_events, in_guild] = r;
  // ---- publishing, under the machine's lock
  auto machine = state.lock();
  // Returns quietly here; SceneJobRunner finds the same poisoned state when it locks the machine
  // afterwards, and throws.
  if (machine.poisoned()) return;
  auto& g = *machine;
  if (!in.frame) {
    g.invalidate("capture_missing");
    return;
  }
  const int width = in.frame->grey.cols, height = in.frame->grey.rows;
  const Instant captured = in.frame->captured_at;
  const Instant now = clock.now();
  // A repeated or older capture changes nothing, so publishing one frame twice cannot count twice
  // towards confirming a scene.
  if (g.last_capture_at && captured <= *g.last_capture_at) return;
  if (width <= 0 || height <= 0) {
    g.invalidate("invalid_geometry");
    return;
  }
  if (captured > now || now - captured > g.max_capture_age) {
    g.invalidate("capture_not_fresh");
    return;
  }
  const std::pair<std::uint32_t, std::uint32_t> size{std::uint32_t(width), std::uint32_t(height)};
  if (g.geometry && *g.geometry != size) g.invalidate("geometry_changed");
  // Also drops the battle start, so wave and tier readings confirmed before the next battle frame
  // will be refused.
  auto clear_confirmation = [&] {
    g.pending_scene.reset();
    g.pending_count = 0;
    g.battle_since.reset();
  };
  // Must run before last_capture_at is overwritten below. With a confirmation_gap of 2 s, frames
  // at 10.0 s and 12.5 s break the streak, while 12.0 s still continues it.
  if (g.last_capture_at && captured - *g.last_capture_at > g.confirmation_gap) clear_confirmation();
  g.geometry = size;
  g.last_capture_at = captured;
  g.sequence = util::saturating_add<std::uint64_t>(g.sequence, 1);
  const game_state::FrameIdentity identity{g.generation, g.sequence, size.first, size.second};
  auto forget_rows = [&] {
    g.remembered_rows.clear();
    g.workshop_generation = util::saturating_add<std::uint64_t>(g.workshop_generation, 1);
  };

  AppVisibility visibility = AppVisibility::unknown;
  if (in.focus && in.focus->usable(g.min_evidence_score)) {
    auto v = in.focus->value;
    // With the app out of view the pixels say nothing about the game, so an empty snapshot
    // carrying this frame's identity is published and no scene is judged. Remembered rows and the
    // last wave are left as they were.
    if (v == AppVisibility::background || v == AppVisibility::locked || v == AppVisibility::unavailable) {
      clear_confirmation();
      auto s = game_state::Snapshot::empty("app_not_in_view");
      s.frame = identity;
      s.captured_at = captured;
      s.visibility = v;
      s.workshop_generation = g.workshop_generation;
      g.snapshot_ = std::move(s);
      return;
    }
    visibility = v;
  }

  std::optional<game_state::Evidence<Scene>> candidate;
  // The first rule that holds wins, so the order of the calls is the priority. The HUD marker
  // comes last: a frame with both the marker and missions controls is missions, not battle.
  auto rule = [&](bool holds, Scene scene, std::string_view source) {
    if (!candidate && holds) candidate = game_state::Evidence<Scene>{scene, source, std::nullopt};
  };
  rule(controls && controls->results, Scene::results, "run_results_controls");
  // The scene argument is evaluated even when the rule does not hold, hence value_or instead of
  // dereferencing an empty page.
  rule(page.has_value(), page.value_or(Scene::unknown), "bright_page_header_and_return");
  rule(in_guild, Scene::guild, "guild_controls");
  rule(in_events, Scene::events, "event_mission_controls");
  rule(in_missions, Scene::missions, "missions_controls");
  rule(store && (store->in_store || store->reward_claim), Scene::store, "store_controls");
  rule(controls && controls->surrender, Scene::battle, "run_exit_dialog");
  rule(in.main_screen, Scene::battle, "battle_hud_marker");

  game_state::Snapshot s;
  s.frame = identity;
  s.captured_at = captured;
  s.visibility = visibility;
  Scene observed = Scene::unknown;
  if (!candidate) {
    clear_confirmation();
    s.reason = "scene_unknown";
  } else {
    observed = candidate->value;
    // Acts on the first such frame, without waiting for confirmation, so rows and the wave from
    // one run do not carry into the next.
    if (observed == Scene::home || observed == Scene::results) {
      forget_rows();
      g.last_wave.reset();
    }
    // Counts consecutive frames of one scene. If frames_to_confirm is 2, the first battle frame
    // gives count 1 and "confirming_scene", the second gives 2 and "observed"; a store frame in
    // between starts over at 1.
    if (g.pending_scene == observed) g.pending_count = util::saturating_add<std::uint32_t>(g.pending_count, 1);
    else {
      g.pending_scene = observed;
      g.pending_count = 1;
    }
    const bool confirmed = g.pending_count >= g.frames_to_confirm;
    s.scene = confirmed ? observed : Scene::unknown;
    s.reason = confirmed ? "observed" : "confirming_scene";
    // The start is stamped on the first battle frame, even while unconfirmed, and kept until a
    // frame shows something else.
    if (observed == Scene::battle) {
      if (!g.battle_since) g.battle_since = captured;
    } else {
      g.battle_since.reset();
    }
    s.scene_evidence = candidate;
  }
  s.observed_scene = observed;

  std::optional<std::pair<Panel, game_state::Evidence<bool>>> panel;
  // First match wins here too. The value can be false, meaning the controls were seen but the
  // panel is not open, which differs from having no panel entry.
  auto panel_rule = [&](bool holds, Panel p, bool value, std::string_view source) {
    if (!panel && holds) panel.emplace(p, game_state::Evidence<bool>{value, source, std::nullopt});
  };
  panel_rule(controls && controls->surrender, Panel::surrender_dialog, true, "run_exit_dialog");
  panel_rule(in_missions, Panel::missions_reward, missions_reading && missions_reading->reward_skip,
             "missions_reward_controls");
  panel_rule(missions_reading && missions_reading->menu, Panel::run_menu, missions_reading && missions_reading->menu_open,
             "run_menu_controls");
  panel_rule(store && store->reward_claim, Panel::daily_gems_reward, true, "gem_reward_splash");
  // The menu needs an observed battle, not a confirmed one. A panel dropped here is not replaced
  // by a later rule's, since the choice is already made.
  if (panel && panel->second.usable(g.min_evidence_score) &&
      !((panel->first == Panel::run_menu || panel->first == Panel::upgrades) && observed != Scene::battle))
    s.panels.emplace(panel->first, panel->second);

  if (observed == Scene::battle) {
    if (reading_kept(wave, g, captured, now)) s.wave = game_state::TimedReading{"wave_ocr", wave->first, wave->second};
    if (reading_kept(tier, g, captured, now)) s.tier = game_state::TimedReading{"tier_ocr", tier->first, tier->second};
  }
  // From here on the readings are moved out, so the scene and panel rules have to stay above.
  s.missions = shared(missions_reading);
  s.event_rewards = shared(events);
  s.guild_rewards = shared(guild);
  s.daily_gems = shared(store);
  s.run_controls = shared(controls);
  // A falling wave means the remembered rows belong to an earlier run: after 120, a reading of 3
  // clears them, while 120 again keeps them. This precedes the copy of workshop_generation so the
  // snapshot carries the new number.
  if (s.wave) {
    if (g.last_wave && s.wave->value < *g.last_wave) forget_rows();
    g.last_wave = s.wave->value;
  }
  s.workshop_generation = g.workshop_generation;
  g.snapshot_ = std::move(s);
}

}  // namespace

void publish_frame_scoped(util::Poisonable<game_state::GameStateMachine>& state,
                          util::Poisonable<wave_tracker::WaveTracker>& wave_tracker, const PublishInput& in,
                          const automations::Clock& clock) {
  BattleNumbers numbers = battle_numbers(wave_tracker, clock);
  publish_readings(state, in, std::move(numbers), read_screen(in), clock);
}

}  // namespace engine

namespace engine::runtime {

// Holds the capture itself so its pixels stay alive for comparison with the next frame.
struct SceneJobRunner::SeenFrame {
  CapturePtr capture;
  bool battle = false;
  WaveBand band;
  std::optional<double> hud_scale;
  ScreenReadings readings;
  screen_controls::Settled settled;  // until when the readers' searches answer the same
};

// Needs two signs: a return control in the bottom third, then a heading in the top third. A return
// control without a known heading gives no scene.
std::optional<game_state::Scene> claim_page_scene(const cv::Mat& grey, const vision::Detections* detections) {
  const int h = grey.rows, w = grey.cols;
  if (w < 200 || h < 300) return std::nullopt;
  // Taking the height as a remainder covers the rows lost to integer division: for h = 1000 the
  // area starts at 666 and is 334 high, reaching the last row.
  const cv::Rect bottom(0, 2 * h / 3, w, h - 2 * h / 3);
  const cv::Rect top(0, 0, w, h / 3);
  const auto& p = pages();
  bool returned = false;
  // When detections are supplied they replace the template search for the return control, with no
  // fallback to it; headings are still matched by template.
  if (detections) {
    returned = !detections->all("return_to_game", bottom).empty();
  } else {
    for (const auto& a : p.returns)
      if (a.refine_in(grey, bottom, 0.85, 200)) {
        returned = true;
        break;
      }
  }
  if (!returned) return std::nullopt;
  for (const auto& [scene, asset] : p.headings)
    if (asset.refine_in(grey, top, 0.75, 200)) return scene;
  return std::nullopt;
}

SceneJobRunner::SceneJobRunner(detector::GemDetector detector, Shared<wave_tracker::WaveTracker> tracker,
                               automations::ClockPtr clock)
    : detector_(std::move(detector)),
      machine_(std::make_shared<util::Poisonable<game_state::GameStateMachine>>()),
      tracker_(std::move(tracker)),
      clock_(std::move(clock)) {}

SceneFrame SceneJobRunner::operator()(SceneJob job) {
  const Capture& c = *job.capture;
  // Also taken on the first job. The key is stored last, so if the poisoned check throws, the next
  // job comes through here again. The lock ends with this block, before publish_readings takes it.
  if (!last_key_ || *last_key_ != c.key) {
    auto m = machine_->lock();
    if (m.poisoned()) throw std::runtime_error("Scene state is unusable: a holder failed inside");
    m->invalidate("device_changed");
    (void)detector_.track_hud(std::nullopt);
    seen_.reset();
    last_key_ = c.key;
  }
  // The HUD check and the screen readers see the pixels, the battle flag and their templates'
  // scale caches: a frame identical to the last one read is published again from what they
  // saw on it while those caches would answer as they did.
  const bool again = seen_ && detector::match::reuse_unchanged() && !c.detections() &&
                     !seen_->capture->detections() && seen_->battle == job.battle && seen_->settled.holds() &&
                     detector::match::same_pixels(seen_->capture->frame.image, c.frame.image);
  PublishInput in;
  in.frame = &c.frame;
  in.focus = c.focus;
  in.battle = job.battle;
  in.detections = c.detections();
  WaveBand band;
  std::optional<double> hud_scale;
  if (again) {
    band = seen_->band;
    hud_scale = seen_->hud_scale;
    // The HUD check does not run on this path, so the kept scale is reported instead, rounded to
    // two decimals: 0.98765 becomes 0.99, and a missing scale counts as 1.0.
    if (band) health::ui_scale_measured(std::round(hud_scale.value_or(1.0) * 100.0) / 100.0);
    in.main_screen = band.has_value();
    // Fetched afresh even for identical pixels, because these numbers come from the tracker and
    // expire with time.
    BattleNumbers numbers = battle_numbers(*tracker_, *clock_);
    publish_readings(*machine_, in, std::move(numbers), seen_->readings, *clock_);
  } else {
    // Has to exist before the searches it watches, and is asked for its answer once read_screen is
    // done.
    screen_controls::SearchWatch watch;
    // The HUD check and every reader search the same parts of this one frame: each part's
    // half-size image and spectrum are made once for all of their templates.
    detector::scales::SharedAreas areas;
    if (detector_.is_main_screen(c.frame.grey)) band = detector_.last_hud;
    hud_scale = detector_.hud_scale;
    in.main_screen = band.has_value();
    BattleNumbers numbers = battle_numbers(*tracker_, *clock_);
    ScreenReadings readings = read_screen(in);
    auto settled = watch.settled();
    // Copies the readings before they are moved into publishing below. Without a settled answer
    // nothing is kept, and the next frame is read in full.
    seen_ = settled ? std::make_shared<SeenFrame>(
                          SeenFrame{job.capture, job.battle, band, hud_scale, readings, std::move(*settled)})
                    : nullptr;
    publish_readings(*machine_, in, std::move(numbers), std::move(readings), *clock_);
  }
  auto m = machine_->lock();
  if (m.poisoned()) throw std::runtime_error("Scene state is unusable: a holder failed inside");
  return SceneFrame{m->snapshot(clock_->now()), band, job.capture, hud_scale};
}

}  // namespace engine::runtime
