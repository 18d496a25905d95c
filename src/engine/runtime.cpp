// The tick loop of the thread "engine": settings, changes, captures, recognition results and
// new jobs, the dispatch, the published figures and the pacing.
#include "engine/runtime.hpp"

#include <cmath>

#include "adb.hpp"
#include "automations/identities.hpp"
#include "health/health.hpp"
#include "logging.hpp"

namespace engine::runtime {

namespace {

using automations::Feed;
using game_state::AppVisibility;
using game_state::Scene;
using namespace std::chrono_literals;

// What the engine feeds the automation, read from its role rather than its name.
bool fed(const automations::Automation& a, Feed feed) { return automations::role_of(a.name()).feed == feed; }

// Measured from one submission to the next and tested once per tick, so with 100 ms ticks a
// capture is asked for at about every fifth tick.
constexpr auto CAPTURE_EVERY = 500ms;
// Serves twice: the oldest capture that current() accepts, and how long the loop goes without a
// fresh capture before it drops the held frame.
constexpr auto MAX_AGE = 2s;
constexpr auto STATUS_EVERY = 250ms;
constexpr auto TICK = 100ms;
// Spaces wave jobs by the engine clock, while WAVE_INTERVAL spaces them by capture time;
// submit_jobs() needs both to have passed.
constexpr auto WAVE_JOB_EVERY = 1s;
constexpr auto WAVE_INTERVAL = 500ms;
constexpr auto UNRECOGNIZED_STEP = 5s;

// A lock the engine thread cannot go on without: a poisoned one ends the run.
template <class T>
typename util::Poisonable<T>::Guard must(util::Poisonable<T>& value, std::string_view what) {
  // The guard is handed to the caller, so the lock lasts as long as the guard does: one statement
  // for a temporary, the whole scope for a named one.
  auto g = value.lock();
  if (g.poisoned()) throw std::runtime_error(fmt::format("{} lock poisoned", what));
  return g;
}

// The lookup result has two layers, and an empty one at either level gives nullopt, which makes
// read_settings() keep its default.
std::optional<Json> stored(db::Database& db, std::string_view key) {
  auto value = db.get_setting(key);
  if (!value || !*value) return std::nullopt;
  return std::move(**value);
}

}  // namespace

Duration seconds(double secs) {
  // The test comes before the cast because turning NaN or infinity into an integer count is
  // undefined. Zero as an interval still lets submit_allowed() pass only one job per capture.
  if (!std::isfinite(secs) || secs <= 0) return Duration::zero();
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs));
}

bool current(const Capture& capture, const Key& key, std::uint64_t epoch, Instant now) {
  // NO_EPOCH is refused before the comparison, since a frame stamped with that same value would
  // otherwise count as a match.
  if (epoch == adb::NO_EPOCH || capture.key != key || capture.frame.screen_epoch != epoch) return false;
  const Instant at = capture.frame.captured_at;
  // A capture time after `now` would give a negative age, which is below MAX_AGE, so the order of
  // the two times is tested first.
  return at <= now && now - at <= MAX_AGE;
}

bool compatible(const SceneFrame& a, const SceneFrame& b) {
  if (!a.capture || !b.capture) return false;
  const cv::Mat& x = a.capture->frame.image;
  const cv::Mat& y = b.capture->frame.image;
  if (x.empty() || y.empty() || x.size() != y.size()) return false;
  const auto& s = a.snapshot;
  const auto& t = b.snapshot;
  if (s.visibility != t.visibility || s.observed_scene != t.observed_scene) return false;
  auto menu_a = s.panels.find(game_state::Panel::run_menu);
  auto menu_b = t.panels.find(game_state::Panel::run_menu);
  // The run menu must be absent in both snapshots or present in both with equal values; absent
  // against present counts as a different screen, whatever the value.
  bool has_a = menu_a != s.panels.end(), has_b = menu_b != t.panels.end();
  if (has_a != has_b || (has_a && menu_a->second.value != menu_b->second.value)) return false;
  // The scenes are equal by now, so testing one is enough. A results screen is compatible with
  // nothing, not even with another results screen.
  return s.observed_scene != Scene::results;
}

// A missing setting or one of the wrong JSON type leaves the default from TickSettings. For the
// detector, any string other than "legacy" selects the model.
TickSettings read_settings(db::Database& db) {
  TickSettings out;
  if (auto v = stored(db, "adb_device"); v && v->is_string()) out.device = v->get<std::string>();
  if (auto v = stored(db, "app_package"); v && v->is_string()) out.package = v->get<std::string>();
  if (auto v = stored(db, "dry_run"); v && v->is_boolean()) out.dry_run = v->get<bool>();
  if (auto v = stored(db, "detector_backend"); v && v->is_string()) out.legacy = v->get<std::string>() == "legacy";
  if (auto v = stored(db, "poll_interval"); v && v->is_number()) {
    double secs = v->get<double>();
    // Finite values are forced into range, so 0.02 becomes 0.1 and 60 becomes 30. NaN and infinity
    // are caught first, because clamp would pass NaN through.
    out.poll_interval = std::isfinite(secs) ? std::clamp(secs, 0.1, 30.0) : 1.0;
  }
  return out;
}

// Device and package are left out because changes() compares them separately. Entries follow list
// order, so a reordered list also reads as a change. The caller holds the automation lock during
// the call.
Json signature(const TickSettings& settings, const AutomationList& automations) {
  Json entries = Json::array();
  for (const auto& a : automations) {
    Json schema = Json::array();
    for (auto& d : a->settings_schema()) schema.push_back(std::move(d));
    entries.push_back(Json::array({std::string(a->name()), a->enabled(), std::move(schema)}));
  }
  return Json::array({settings.dry_run, settings.poll_interval, settings.legacy ? "legacy" : "model", std::move(entries)});
}

LoopState LoopState::starting(Instant start) {
  LoopState s;
  // One second back is more than CAPTURE_EVERY, so the first tick submits a capture at once. The
  // fresh-capture time starts at `start`, which gives that first capture the full 2 s to arrive.
  s.last_capture_submit = start - 1s;
  s.last_fresh_capture = start;
  s.last_pending_pass = start;
  s.last_status = start;
  return s;
}

// A true answer also records the submission, so call this last in a condition and only when the
// job will really be submitted. The map keeps the view `kind` and not its text, so callers pass
// string literals.
bool submit_allowed(LoopState& state, std::string_view kind, Duration interval) {
  if (!state.scene_frame || !state.scene_frame->capture) return false;
  const Instant c = state.scene_frame->capture->frame.captured_at;
  auto it = state.submissions.find(kind);
  // With a 500 ms interval and the last job on a capture from 10.0 s, captures from 10.0 and 10.4
  // s are refused and one from 10.5 s passes. After a new configuration generation even the same
  // capture passes.
  bool allowed = it == state.submissions.end() || it->second.second != state.config_generation ||
                 (c > it->second.first && c - it->second.first >= interval);
  if (allowed) state.submissions[kind] = {c, state.config_generation};
  return allowed;
}

// ---- the loop -----------------------------------------------------------------------------------

namespace {

class Loop {
 public:
  explicit Loop(WorkerContext& ctx) : ctx_(ctx), clock_(*ctx.clock) {
    // The shared detector is locked for this one statement only. The further copies are made from
    // the local one, and before it is moved into the static runner.
    detector::GemDetector copy = must(*ctx.gem_detector, "Gem detector")->clone();
    detector::GemDetector for_moving = copy.clone();
    detector::GemDetector for_scene = copy.clone();
    auto statics = std::make_shared<GemJobRunner>(std::move(copy), ctx.clock);
    auto movings = std::make_shared<GemJobRunner>(std::move(for_moving), ctx.clock);
    auto capture = std::make_shared<CaptureJobRunner>(ctx.clock, ctx.device_watch);
    auto scene = std::make_shared<SceneJobRunner>(std::move(for_scene), ctx.wave_tracker, ctx.clock);
    // Every worker tells the clock about its jobs in flight (see Clock::work_began).
    static_ = std::make_unique<GemWorker>(
        "static-recognition", [statics](GemJob j) { return (*statics)(std::move(j)); }, ctx.clock);
    moving_ = std::make_unique<GemWorker>(
        "moving-recognition", [movings](GemJob j) { return (*movings)(std::move(j)); }, ctx.clock);
    capture_ = std::make_unique<CaptureWorker>(
        "capture", [capture](CaptureJob j) { return (*capture)(std::move(j)); }, ctx.clock);
    scene_ = std::make_unique<SceneWorker>(
        "scene-recognition", [scene](SceneJob j) { return (*scene)(std::move(j)); }, ctx.clock);
    auto wave = std::make_shared<WaveJobRunner>();
    wave_ = std::make_unique<WaveWorker>(
        "wave-recognition", [wave](SceneFrame f) { return (*wave)(std::move(f)); }, ctx.clock);
    workshop_ = detail_worker("workshop-recognition", ctx.wave_tracker, ctx.clock);
    claims_ = detail_worker("claim-recognition", ctx.wave_tracker, ctx.clock);
    state_ = LoopState::starting(clock_.now());
  }

  // Workers stop in the reverse order of their creation.
  ~Loop() {
    // Lets go of the loop's captures, results and vision model before the workers stop; jobs still
    // in flight may hold shared references of their own.
    state_ = LoopState{};
    claims_.reset();
    workshop_.reset();
    wave_.reset();
    scene_.reset();
    capture_.reset();
    moving_.reset();
    static_.reset();
  }

  void run() {
    while (ctx_.running->load()) tick();
  }

 private:
  // Dereferences the capture without a test: take_scene() stores a frame only after
  // result_current() has found its capture present.
  bool held_current(std::uint64_t epoch, Instant now) const {
    return state_.scene_frame && current(*state_.scene_frame->capture, state_.key(), epoch, now);
  }
  bool result_current(const SceneFrame& f) const {
    return f.capture && current(*f.capture, state_.key(), adb::screen_epoch(), clock_.now());
  }

  // The order matters. changes() and screen_key() come first so that results taken afterwards are
  // judged by the new key, and the scene is taken before the wave and claims results, which are
  // compared with the held frame. Jobs are submitted last, on the newest frame.
  void tick() {
    const Instant started = clock_.now();
    const TickSettings settings = read_settings(*ctx_.db);
    Json sig;
    {
      // This scope frees the automation lock before changes(), which takes the same lock itself.
      auto list = ctx_.automations->lock();
      sig = signature(settings, *list);
    }
    changes(settings, std::move(sig));
    screen_key();
    submit_capture(settings);
    take_capture();
    take_scene();
    take_wave();
    // Gem results are stored without a freshness test; each carries its own frame and request, and
    // a newer result replaces the older one.
    if (auto r = static_->take()) state_.static_gem_result = std::move(*r);
    if (auto r = moving_->take()) state_.moving_gem_result = std::move(*r);
    take_details();
    submit_jobs(settings);

    DispatchContext dc{*ctx_.automations, *ctx_.game_state, *ctx_.db,     ctx_.app.get(),  *ctx_.running,
                       clock_,            state_.key(),      settings.device, settings.dry_run};
    dispatch(state_, dc);

    Instant now = clock_.now();
    if (now - state_.last_pending_pass >= 1s) state_.last_pending_pass = now;
    // The fresh-capture time is not moved here, so during an outage the invalidation repeats on
    // every tick until a capture is accepted again.
    if (now - state_.last_fresh_capture > MAX_AGE) {
      state_.scene_frame.reset();
      must(*ctx_.game_state, "Game state")->invalidate("capture_missing");
    }
    // A capture that hangs holds the capture worker: the loop is what sees time pass.
    if (ctx_.device_watch) ctx_.device_watch->check_answering(now);
    if (now - state_.last_status >= STATUS_EVERY) publish_status(now);
    {
      auto stats = must(*ctx_.tick_stats, "Tick statistics");
      stats->count = util::saturating_add<std::uint64_t>(stats->count, 1);
      // Taken before the pacing below, so the figure covers the tick's work and not its sleep.
      stats->last_ms = std::chrono::duration<double, std::milli>(clock_.now() - started).count();
    }
    // A tick that worked 30 ms sleeps about 70 ms; one that took 130 ms does not sleep at all. The
    // rest is measured again after each sleep, so an early wake-up only sleeps the remainder, and
    // the running flag is looked at each time.
    for (;;) {
      if (!ctx_.running->load()) break;
      auto remaining = TICK - (clock_.now() - started);
      if (remaining <= Duration::zero()) break;
      clock_.sleep_for(std::min<Duration>(remaining, TICK));
    }
  }

  void changes(const TickSettings& settings, Json sig) {
    // The loop starts with empty texts, so the first tick is a change unless both read empty.
    const bool device_change = settings.device != state_.device || settings.package != state_.package;
    // A device change takes this branch without reading the records flag, so an import arriving at
    // the same moment is handled as a second change on the next tick.
    if (device_change) {
      health::probe_device(settings.device, settings.package);
      // The counter tells apart two stays on one device: after switching from A to B and back to A
      // the texts match again, but results from the first stay still carry the older generation
      // and are discarded.
      state_.device_generation = util::saturating_add<std::uint64_t>(state_.device_generation, 1);
      state_.config_generation = util::saturating_add<std::uint64_t>(state_.config_generation, 1);
      {
        auto list = ctx_.automations->lock();
        for (auto& a : *list) a->on_device_changed();
      }
      {
        auto tracker = must(*ctx_.wave_tracker, "Wave tracker");
        *tracker = wave_tracker::WaveTracker{};
      }
      // Lets the first wave job on the new device go without the one-second wait. A mere
      // configuration change keeps this time, as it keeps the wave tracker.
      state_.last_wave_job.reset();
      must(*ctx_.game_state, "Game state")->invalidate("device_changed");
    } else if (const bool imported = ctx_.records_changed && ctx_.records_changed->exchange(false);
               imported || sig != state_.signature) {
      state_.config_generation = util::saturating_add<std::uint64_t>(state_.config_generation, 1);
      if (imported) {
        // The stored records were replaced: each automation reads its own again.
        auto list = ctx_.automations->lock();
        for (auto& a : *list) a->on_device_changed();
      }
    } else {
      return;
    }
    state_.device = settings.device;
    state_.package = settings.package;
    state_.signature = std::move(sig);
    // Everything held was computed under the old key. Clearing the submissions and deliveries as
    // well lets jobs and hooks start anew on the next frame.
    state_.scene_frame.reset();
    state_.static_gem_result.reset();
    state_.moving_gem_result.reset();
    state_.workshop_result.reset();
    state_.claims_result.reset();
    state_.submissions.clear();
    state_.delivered.clear();
  }

  void screen_key() {
    const std::uint64_t epoch = adb::screen_epoch();
    const Instant now = clock_.now();
    LoopState::ScreenKey k{state_.device, state_.package, state_.device_generation, state_.config_generation, epoch};
    // Any difference, a new screen epoch included, counts as a new screen: its age starts at zero
    // and the gems already served on the old one are forgotten.
    if (!state_.screen_key || *state_.screen_key != k) {
      state_.screen_key = k;
      state_.screen_since = now;
      state_.gems_served.clear();
      state_.moving_confirm_since.reset();
    }
  }

  void submit_capture(const TickSettings& settings) {
    const Instant now = clock_.now();
    if (now - state_.last_capture_submit < CAPTURE_EVERY) return;
    std::shared_ptr<vision::enabled::Vision> service;
    // In legacy mode `service` stays null, so the capture carries no model. A model started
    // earlier stays in the state and is used again when the setting changes back.
    if (settings.legacy) {
      vision::publish(vision::legacy_status());
    } else {
      // The start is tried once per run. After a failure the state stays Failed and captures go on
      // with a null model, even when the configuration changes.
      if (state_.vision_state == VisionState::NotStarted) {
        auto started = vision::enabled::Vision::start();
        if (started) {
          state_.vision = *started;
          state_.vision_state = VisionState::Started;
        } else {
          state_.vision_state = VisionState::Failed;
        }
      }
      service = state_.vision;
    }
    capture_->submit(CaptureJob{state_.key(), std::move(service)});
    state_.last_capture_submit = now;
  }

  void take_capture() {
    auto result = capture_->take();
    if (!result) return;
    // An outdated key says nothing about the present device, so the result is only counted and the
    // held frame stays. Below, a failed or stale capture under the right key drops that frame at
    // once.
    if (result->key != state_.key()) {
      ++state_.discarded_results;
      return;
    }
    const Instant now = clock_.now();
    if (!result->capture || !current(*result->capture, state_.key(), adb::screen_epoch(), now)) {
      state_.scene_frame.reset();
      must(*ctx_.game_state, "Game state")->invalidate("capture_missing");
      return;
    }
    state_.last_fresh_capture = now;
    bool battle = false;
    {
      auto list = ctx_.automations->lock();
      for (auto& a : *list)
        if (a->enabled() && a->needs_battle_abilities()) battle = true;
    }
    scene_->submit(SceneJob{std::move(result->capture), battle});
  }

  void take_scene() {
    auto frame = scene_->take();
    if (!frame) return;
    if (!result_current(*frame)) {
      ++state_.discarded_results;
      return;
    }
    const Instant now = clock_.now();
    // True while an enabled claim-page automation waits for its input to be confirmed. An unknown
    // scene is then timed as unrecognised and kept out of the published game state.
    bool visit = false;
    {
      auto list = ctx_.automations->lock();
      for (auto& a : *list)
        if (a->enabled() && fed(*a, Feed::claim_page) && a->needs_input_confirmation()) visit = true;
    }
    const auto& s = frame->snapshot;
    bool unrecognised_visit = visit && s.observed_scene == Scene::unknown;
    if (unrecognised_visit) {
      // Counts the time since the previous scene result, at most 5 s: a gap of 12 s adds 5, and
      // the run's first result adds nothing.
      if (state_.last_scene_result)
        health::unrecognized_elapsed(
            std::chrono::duration<double>(std::min<Duration>(now - *state_.last_scene_result, UNRECOGNIZED_STEP))
                .count());
    } else {
      must(*ctx_.game_state, "Game state")->accept_runtime_snapshot(s);
    }
    // Tells the tracker that no battle is in view. Battle frames are left out here because
    // take_wave() reports them together with their reading.
    if (unrecognised_visit || !in_front_battle(s))
      must(*ctx_.wave_tracker, "Wave tracker")->observe(false, std::nullopt, frame->capture->frame.captured_at);
    // `s` refers into this frame, so the move has to come after its last use.
    state_.scene_frame = std::move(*frame);
    state_.last_scene_result = now;
  }

  void take_wave() {
    auto result = wave_->take();
    if (!result) return;
    if (!result_current(result->frame) || !state_.scene_frame || !compatible(result->frame, *state_.scene_frame)) {
      ++state_.discarded_results;
      return;
    }
    const double last_ms = wave_->metrics().last_ms;
    auto tracker = must(*ctx_.wave_tracker, "Wave tracker");
    // Converting NaN or a negative number to an unsigned integer is undefined, hence the zero;
    // otherwise the fraction is cut, 12.7 giving 12.
    tracker->wave_ocr_ms = std::isfinite(last_ms) && last_ms >= 0 ? std::uint64_t(last_ms) : 0;
    bool in_battle = result->frame.snapshot.observed_scene == Scene::battle && result->frame.wave_band.has_value();
    tracker->observe(in_battle, result->reading, result->frame.capture->frame.captured_at);
  }

  void take_details() {
    if (auto r = workshop_->take()) state_.workshop_result = std::move(*r);
    if (auto r = claims_->take()) {
      // Only a snapshot of a known scene that is current and fits the held frame reaches the game
      // state; the result itself is kept in any case. `snap` points into `r`, so it is used before
      // the move.
      const auto* snap = std::get_if<game_state::Snapshot>(&r->reading);
      if (snap && snap->observed_scene != Scene::unknown && result_current(r->frame) && state_.scene_frame &&
          compatible(r->frame, *state_.scene_frame))
        must(*ctx_.game_state, "Game state")->accept_runtime_snapshot(*snap);
      state_.claims_result = std::move(*r);
    }
  }

  void submit_jobs(const TickSettings& settings) {
    if (!state_.scene_frame || !held_current(adb::screen_epoch(), clock_.now())) return;
    const SceneFrame& held = *state_.scene_frame;
    const auto& s = held.snapshot;
    {
      auto tracker = must(*ctx_.wave_tracker, "Wave tracker");
      const Instant now = clock_.now();
      // submit_allowed() stands last because it records the job: tested earlier, it would use up
      // the capture's turn even when another condition then refused.
      if (in_front_battle(s) && held.wave_band &&
          (!state_.last_wave_job || now - *state_.last_wave_job >= WAVE_JOB_EVERY) &&
          submit_allowed(state_, "wave", WAVE_INTERVAL)) {
        state_.last_wave_job = now;
        wave_->submit(held);
      }
    }
    const Duration poll = seconds(settings.poll_interval);
    // Held to the end of the function, because `busy` points at an automation inside the list.
    auto list = ctx_.automations->lock();
    const automations::Automation* busy = nullptr;
    bool owner = false, holder = false, want_browser = false, workshop_enabled = false;
    for (auto& a : *list) {
      if (!a->enabled()) continue;
      // The first enabled automation in list order that awaits confirmation wins; later ones do
      // not replace it.
      if (!busy && a->needs_input_confirmation()) busy = a.get();
      if (a->owns_external_navigation()) owner = true;
      if (a->holds_claim_visits()) holder = true;
      if (a->needs_external_observation()) want_browser = true;
      if (fed(*a, Feed::workshop)) workshop_enabled = true;
    }
    const bool busy_claim = busy && fed(*busy, Feed::claim_page);
    // An unknown scene still permits a gem search, except while a claim-page automation awaits
    // confirmation.
    const bool gem_scene = s.observed_scene == Scene::battle || s.observed_scene == Scene::home ||
                           (s.observed_scene == Scene::unknown && !busy_claim);
    if (s.visibility == AppVisibility::foreground && !owner && gem_scene) {
      for (auto& a : *list) {
        if (!a->enabled()) continue;
        auto request = a->gem_request();
        if (!request) continue;
        const bool moving = request->kind == automations::GemKind::Moving;
        if (moving && !in_front_battle(s)) continue;
        // An automation waiting for a confirmation frame gets every new capture; otherwise its own
        // refresh time applies, or the poll interval when it names none.
        Duration interval = a->needs_confirmation_frame() ? Duration::zero() : a->capture_refresh_after().value_or(poll);
        // The throttle is per kind and not per automation: when two ask for a static search on the
        // same capture, the first in the list gets it and the second is passed over.
        if (!submit_allowed(state_, moving ? "moving" : "static", interval)) continue;
        (moving ? moving_ : static_)->submit(GemJob{held, *request});
      }
    }
    bool claims_due = false;
    for (auto& a : *list) {
      if (!a->claim_observation_due()) continue;
      // While some automation holds claim visits, only those awaiting an input confirmation may
      // ask for a claims reading.
      if (!(a->needs_input_confirmation() || !holder)) continue;
      if (busy_claim && a.get() != busy) continue;
      claims_due = true;
      break;
    }
    const bool workshop_due = !owner && in_front_battle(s) && workshop_enabled &&
                              (!busy || fed(*busy, Feed::workshop));
    // Due is tested before the throttle so that a tick without need leaves the slot unused. Claims
    // and workshop have separate slots and can both run on one capture.
    if (claims_due && submit_allowed(state_, "claims", poll)) claims_->submit(DetailJob{held, false, want_browser});
    if (workshop_due && submit_allowed(state_, "workshop", poll)) workshop_->submit(DetailJob{held, true, want_browser});
  }

  void publish_status(Instant now) {
    {
      auto list = ctx_.automations->lock();
      publish_automation_info(*ctx_.automation_info, *list);
    }
    // Built without holding the perception lock and then moved in whole, so a reader under that
    // lock does not meet a half-filled object.
    Json p = Json::object();
    p["capture"] = worker::to_json(capture_->metrics());
    p["scene"] = worker::to_json(scene_->metrics());
    p["wave"] = worker::to_json(wave_->metrics());
    p["static_gem"] = worker::to_json(static_->metrics());
    p["moving_gem"] = worker::to_json(moving_->metrics());
    p["workshop"] = worker::to_json(workshop_->metrics());
    p["claims"] = worker::to_json(claims_->metrics());
    p["discarded_results"] = state_.discarded_results;
    *must(*ctx_.perception, "Perception") = std::move(p);
    state_.last_status = now;
  }

  // Kept as a reference, so the context must outlive the loop and its workers.
  WorkerContext& ctx_;
  const automations::Clock& clock_;
  LoopState state_;
  std::unique_ptr<GemWorker> static_, moving_;
  std::unique_ptr<CaptureWorker> capture_;
  std::unique_ptr<SceneWorker> scene_;
  std::unique_ptr<WaveWorker> wave_;
  std::unique_ptr<DetailWorker> workshop_, claims_;
};

}  // namespace

void run(WorkerContext& ctx) {
  Loop loop(ctx);
  loop.run();
}

}  // namespace engine::runtime
