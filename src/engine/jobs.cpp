// The gem, wave and detail recognition jobs: the slow part of each recognition, off the
// engine thread, on a frame the scene job has already recognised.
#include "browser.hpp"
#include "detector/match.hpp"
#include "engine/runtime.hpp"
#include "logging.hpp"
#include "screen_controls.hpp"

namespace engine::runtime {

namespace {

constexpr std::string_view LOG = "app_lib::engine::runtime";
// Shortest time between two warnings about a proposal no template confirmed, as the mismatch can
// repeat on every frame.
constexpr auto WARN_EVERY = std::chrono::seconds(60);

cv::Rect whole(const cv::Mat& image) { return {0, 0, image.cols, image.rows}; }

// The workshop panel reader behind the engine's interface.
class PanelReader final : public WorkshopReader {
 public:
  PanelReader() = default;
  explicit PanelReader(workshop::Reader reader) : reader_(std::move(reader)) {}
  std::expected<workshop::Observation, std::string> observe(const automations::Frame& frame) override {
    return reader_.observe(frame.image);
  }
  // Const on purpose: the pointer that `copy` hands out is to a const reader, so its holder can
  // call this but neither `observe` nor `reset`.
  std::optional<workshop::Observation> revalidate(const automations::Frame& frame) const override {
    return reader_.revalidate(frame.image);
  }
  std::shared_ptr<const WorkshopReader> copy() const override { return std::make_shared<PanelReader>(reader_); }
  void reset() override { reader_.clear(); }

 private:
  workshop::Reader reader_;
};

}  // namespace

std::unique_ptr<WorkshopReader> make_workshop_reader() { return std::make_unique<PanelReader>(); }

std::optional<workshop::Tabs> workshop_closed_tabs(const automations::Frame& frame) {
  return workshop::closed_tabs(frame.image);
}

browser::Observation inspect_browser(std::string_view serial, const automations::Clock& clock) {
  if (auto seen = browser::inspect(serial, [&clock] { return clock.now(); })) return std::move(*seen);
  // Nothing read: an empty page, at the epoch that is never current.
  browser::Observation none;
  none.input_epoch = adb::NO_EPOCH;
  return none;
}

// The boxes and scores are copied out, so the result does not depend on the detections staying
// alive.
std::vector<detector::ModelProposal> moving_proposals(const vision::Detections& detections, const cv::Mat& image) {
  std::vector<detector::ModelProposal> out;
  for (const auto* d : detections.matching("moving_gem", whole(image)))
    out.push_back({d->x, d->y, d->width, d->height, d->score});
  return out;
}

// ---- gem job ------------------------------------------------------------------------------

struct GemJobRunner::NoneSeen {
  // Keeps the searched frame's grey pixels available for comparison with the next frame.
  CapturePtr capture;
  // Compared exactly with the next request's threshold; any difference rules the record out.
  double threshold = 0.0;
  screen_controls::Settled settled;
};

GemJobRunner::GemJobRunner(detector::GemDetector detector, automations::ClockPtr clock)
    : detector_(std::move(detector)), clock_(std::move(clock)) {}

// Works on state carried from job to job (the pending static match, the last empty search, the
// moving track) without a lock, so calls on one runner must not overlap.
GemResult GemJobRunner::operator()(GemJob job) {
  const Capture& c = *job.frame.capture;
  const auto& key = c.key;
  const std::uint64_t epoch = c.frame.screen_epoch;
  // Another key drops everything remembered, as positions and pixels from it say nothing about
  // this one. With the same key and an epoch going from 5 to 6, only the moving track restarts.
  if (!last_frame_key_ || last_frame_key_->first != key) {
    pending_static_.reset();
    static_none_.reset();
    detector_.reset_moving_track();
    last_frame_key_.emplace(key, epoch);
  } else if (last_frame_key_->second != epoch) {
    // An input moved the screen: the moving gem's track starts again, a static gem stays put.
    detector_.reset_moving_track();
    last_frame_key_->second = epoch;
  }
  automations::GemReading reading = job.request.kind == automations::GemKind::Static
                                        ? find_static(job.frame, job.request)
                                        : find_moving(job.frame, job.request);
  // `c` and `key` refer into the capture held by `job.frame`, so the frame is moved out only here,
  // after their last use.
  return GemResult{std::move(job.frame), std::move(reading), job.request};
}

// Tries the cheapest answer first: the previous match at its known place, then either the model's
// proposal or a template search. The outcome is stored for the next call.
automations::GemReading GemJobRunner::find_static(const SceneFrame& frame, const automations::GemRequest& request) {
  const Capture& c = *frame.capture;
  const cv::Mat& grey = c.frame.grey;
  detector_.static_threshold = request.threshold;
  const cv::Size size(grey.cols, grey.rows);
  std::optional<detector::GemMatch> match;
  bool verified = false;
  // A remembered box is meaningful only in a frame of the same size; at another size the search
  // below runs instead.
  if (pending_static_ && pending_static_->second == size) {
    match = detector_.verify_static(grey, pending_static_->first);
    verified = match.has_value();
  }
  if (!verified) {
    const vision::Detections* det = c.detections();
    if (!det) {
      // The full search sees the grey pixels, the threshold and its templates' scale caches.
      const bool settled_none = !pending_static_ && static_none_ && detector::match::reuse_unchanged() &&
                                static_none_->threshold == request.threshold && static_none_->settled.holds();
      // Null unless the last search found nothing under the same conditions, which sends the code
      // to the full search. A pending match that just failed verification also gives null, since
      // `pending_static_` is still set at this point.
      const cv::Mat* before = settled_none ? &static_none_->capture->frame.grey : nullptr;
      // Identical pixels give the same answer, so `match` stays empty and no search runs.
      const bool again = before && detector::match::same_pixels(*before, grey);
      // Else nothing found on the last frame can be found now only where this one differs.
      bool answered = again;
      if (!again && before && before->size() == grey.size() && before->type() == grey.type()) {
        constexpr int BAND_GAP = 64;
        // Without a result from the partial search `answered` stays false and the full search
        // follows. `before` points into the capture that `static_none_` holds, so the bands are
        // computed before that record is replaced.
        if (auto known = detector_.detect_static_changed(grey, detector::match::changed_bands(*before, grey, BAND_GAP))) {
          match = *known;
          static_none_ = std::make_shared<NoneSeen>(NoneSeen{frame.capture, request.threshold, static_none_->settled});
          answered = true;
        }
      }
      if (!answered) {
        // The watch has to exist before the search starts and is asked afterwards. An empty result
        // is remembered only if the watch returns a settled state; otherwise the next frame is
        // searched in full.
        screen_controls::SearchWatch watch;
        match = detector_.detect_static(grey);
        auto settled = watch.settled();
        static_none_ = match || !settled ? nullptr
                                         : std::make_shared<NoneSeen>(NoneSeen{frame.capture, request.threshold,
                                                                               std::move(*settled)});
      }
    } else {
      auto proposals = det->matching("static_gem_button", whole(grey));
      match.reset();
      if (!proposals.empty()) {
        const vision::Detection& best = *proposals.front();
        // The model only suggests where to look: without a template's confirmation there is no
        // match. Only the first proposal is tried.
        match = detector_.confirm_static(grey, detector::box_of(best));
        if (!match) {
          const Instant now = clock_->now();
          // The first failure is logged at once. After a warning at 0 s, one at 59 s is silent and
          // one at 60 s is logged again.
          if (!last_unconfirmed_warning_ || now - *last_unconfirmed_warning_ >= WARN_EVERY) {
            last_unconfirmed_warning_ = now;
            logging::warn(LOG,
                          "[static] Model proposed a claim button (score {:.2}, {}x{} at ({}, {}), frame {}x{}) but "
                          "no template confirmed it",
                          best.score, best.width, best.height, best.x, best.y, grey.cols, grey.rows);
          }
        }
      }
    }
  }
  // The size is stored with the match for the check at the top of the next call. A miss clears the
  // entry, so a vanished button is not verified again.
  if (match) pending_static_.emplace(*match, size);
  else pending_static_.reset();
  automations::GemReading reading;
  reading.detection = match;
  reading.target = match;
  reading.status = "observed";
  return reading;
}

automations::GemReading GemJobRunner::find_moving(const SceneFrame& frame, const automations::GemRequest& request) {
  const Capture& c = *frame.capture;
  const auto& f = c.frame;
  // Set on every call, because each request carries its own threshold and frame count.
  detector_.moving_threshold = request.threshold;
  detector_.confirm_frames = request.confirm_frames;
  std::optional<detector::GemMatch> detection;
  // Model detections take precedence when the capture has them. Otherwise the HUD scale selects
  // the search that also uses the wave band, and without a scale the plain search runs.
  if (const vision::Detections* det = c.detections(); !det && frame.hud_scale)
    detection = detector_.detect_moving_seen(f.image, f.grey, f.captured_at, frame.wave_band, *frame.hud_scale);
  else if (!det)
    detection = detector_.detect_moving(f.image, f.grey, f.captured_at);
  else
    detection = detector_.detect_moving_proposed(f.image.cols, f.image.rows, f.captured_at, frame.wave_band,
                                                 moving_proposals(*det, f.image));
  automations::GemReading reading;
  if (detection) {
    // The prediction gets both the capture time and the present time, as recognition has taken
    // time since the frame was captured, plus the requested lead for the tap.
    reading.target = detector_.predict_moving_target(*detection, f.image.cols, f.image.rows, f.captured_at,
                                                     request.tap_lead_secs, clock_->now());
  } else if ((detector_.status == "confirming_candidate" || detector_.status == "confirmation_inconsistent") &&
             detector_.previous_candidate) {
    // The detector keeps its candidate in its working coordinates.
    detector::GemMatch candidate = *detector_.previous_candidate;
    // Scales a copy, leaving the detector's own candidate in working coordinates for its next
    // comparison. With a scale of 1.5, x = 100 becomes 150 and a width of 40 becomes 60.
    const double k = detector_.frame_scale;
    candidate.x = vision::to_pixel(candidate.x * k);
    candidate.y = vision::to_pixel(candidate.y * k);
    candidate.width = vision::to_pixel(candidate.width * k);
    candidate.height = vision::to_pixel(candidate.height * k);
    // Reported without a target: an unconfirmed candidate leaves `reading.target` empty.
    reading.candidate = candidate;
  }
  reading.detection = std::move(detection);
  reading.status = detector_.status;
  return reading;
}

// ---- wave job ---------------------------------------------------------------------------------

WaveResult WaveJobRunner::operator()(SceneFrame frame) {
  // The reading keeps its default unless the app is in the foreground, the scene is a battle and a
  // wave band was found.
  WaveResult out;
  const auto& s = frame.snapshot;
  if (s.visibility == game_state::AppVisibility::foreground && s.observed_scene == game_state::Scene::battle &&
      frame.wave_band)
    out.reading = reader_.read(frame.capture->frame.image, frame.wave_band->y, frame.wave_band->y);
  // `s` refers into `frame`, so the move must come after the checks and the read.
  out.frame = std::move(frame);
  return out;
}

// Uses a new runner for each call, so nothing the reader learns carries over to the next frame.
WaveResult wave_job(SceneFrame frame) { return WaveJobRunner{}(std::move(frame)); }

// ---- detail job -------------------------------------------------------------------------------

DetailJobRunner::DetailJobRunner(Shared<wave_tracker::WaveTracker> tracker, automations::ClockPtr clock)
    : reader_(make_workshop_reader()),
      tracker_(std::move(tracker)),
      machine_(std::make_shared<util::Poisonable<game_state::GameStateMachine>>()),
      clock_(std::move(clock)) {
  // The machine belongs to this runner alone, unlike the tracker, which is shared with its other
  // holders.
  machine_->lock()->invalidate("initializing");
}

DetailResult DetailJobRunner::operator()(DetailJob job) {
  const Capture& c = *job.frame.capture;
  // True for the first job as well. `last_key_` is updated last, so if the poisoned lock throws,
  // the next job attempts the reset again.
  if (!last_key_ || *last_key_ != c.key) {
    {
      auto m = machine_->lock();
      if (m.poisoned()) throw std::runtime_error("Claim-page state is unusable: a holder failed inside");
      m->invalidate("device_changed");
    }
    reader_->reset();
    last_key_ = c.key;
  }
  // A workshop job ends in this branch and leaves the claim-page machine and the browser
  // untouched.
  if (job.workshop) {
    WorkshopReading reading{reader_->observe(c.frame), nullptr, {}};
    if (!reading.observation)
      if (auto tabs = workshop_closed_tabs(c.frame)) reading.tabs = std::move(*tabs);
    // Copied after `observe`, so the copy includes what this frame taught the reader.
    reading.reader = reader_->copy();
    return DetailResult{std::move(job.frame), std::move(reading)};
  }
  PublishInput in;
  // `in` holds plain pointers into the capture, so `job.frame` must stay in place until publishing
  // is done.
  in.frame = &c.frame;
  in.focus = c.focus;
  in.main_screen = job.frame.wave_band.has_value();
  in.battle = false;
  in.claim_pages = true;
  in.page_hint = job.frame.snapshot.observed_scene;
  in.detections = c.detections();
  // Called with the machine unlocked; the lock is taken separately below to read the resulting
  // snapshot.
  publish_frame_scoped(*machine_, *tracker_, in, *clock_);
  game_state::Snapshot claim;
  {
    auto m = machine_->lock();
    if (m.poisoned()) throw std::runtime_error("Claim-page state is unusable: a holder failed inside");
    claim = m->snapshot(clock_->now());
  }
  // The private machine's frame and workshop generation are replaced by the scene job's, so the
  // result can be matched with the scene it came from. A snapshot without a frame stays without
  // one.
  if (claim.frame) claim.frame = job.frame.snapshot.frame;
  claim.workshop_generation = job.frame.snapshot.workshop_generation;
  // Set only on request, and then never null: a failed inspection yields the empty page from
  // `inspect_browser`.
  if (job.browser) claim.browser = std::make_shared<const browser::Observation>(inspect_browser(c.key.device, *clock_));
  return DetailResult{std::move(job.frame), std::move(claim)};
}

std::unique_ptr<DetailWorker> detail_worker(std::string name, Shared<wave_tracker::WaveTracker> tracker,
                                            automations::ClockPtr clock) {
  // One runner serves all of the worker's jobs, which is what lets its reader, machine and last
  // key persist between them. The clock is copied here because the next statement moves it.
  auto runner = std::make_shared<DetailJobRunner>(std::move(tracker), clock);
  return std::make_unique<DetailWorker>(
      std::move(name), [runner](DetailJob job) { return (*runner)(std::move(job)); }, std::move(clock));
}

}  // namespace engine::runtime
