/*
 * Runs the detector model on frames under a time budget and withdraws it for a while when it is
 * slow or keeps failing. Vision::start() checks, loads and times the model; after that detect()
 * holds the lane lock and goes to serve() while the model is active or to retry() while it stands
 * by. An empty optional from detect() means the model gave no answer, unlike an empty set of
 * detections. Changes of state are published in one process-wide status, and fallback objects go
 * to a callback registered once. FrameDetections runs the service at most once per frame that
 * completes.
 */
#include "vision.hpp"

#include "detector/match.hpp"
#include "health/health.hpp"
#include "logging.hpp"
#include "screen_controls.hpp"

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace vision {

namespace {

constexpr const char* TARGET = "app_lib::vision::enabled";

// Allocated once and never freed, so the slot can still be used while other static objects are
// being destroyed at exit.
util::Poisonable<std::optional<Status>>& status_slot() {
  static auto* slot = new util::Poisonable<std::optional<Status>>();
  return *slot;
}

struct FallbackSlot {
  std::once_flag once;
  std::atomic<bool> set{false};
  FallbackCallback callback;
};
FallbackSlot& fallback_slot() {
  static auto* slot = new FallbackSlot;
  return *slot;
}

const char* backend_name(Backend b) { return b == Backend::Model ? "model" : "legacy"; }

// Absent values become null, and so do NaN and the infinities, for which JSON has no number.
template <class T>
Ordered nullable(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(*v)) return nullptr;
  }
  return *v;
}

// Maps a double to an integer with a total order. For a negative value the shifts give a mask of
// all bits but the sign, so larger magnitudes sort lower; -0.0 becomes -1, just below 0.0 at 0.
// NaN gets a fixed place too, where a plain < would break the ordering that std::stable_sort
// requires.
inline std::int64_t order_key(double v) {
  auto i = std::bit_cast<std::int64_t>(v);
  return i ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(i >> 63) >> 1);
}

void sort_total(std::vector<double>& v) {
  std::stable_sort(v.begin(), v.end(), [](double a, double b) { return order_key(a) < order_key(b); });
}

double tenths(double v) { return std::round(v * 10.0) / 10.0; }

// The object handed to the fallback callback; keys inserted in byte order.
Ordered fallback_object(std::string_view stage, const std::string& reason, const Ordered& startup,
                        std::optional<Ordered> runtime) {
  Ordered object = Ordered::object();
  object["budget_ms"] = BUDGET_MS;
  object["reason"] = reason;
  // The key is left out, not null, when there are no counters, as for a fallback decided at
  // start-up.
  if (runtime) object["runtime"] = std::move(*runtime);
  object["stage"] = stage;
  object["startup"] = startup;
  return object;
}

double millis(Instant a, Instant b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

}  // namespace

// ---- status ---------------------------------------------------------------------------------

Ordered to_json(const Status& s) {
  Ordered j = Ordered::object();
  j["chosen"] = backend_name(s.chosen);
  j["active"] = backend_name(s.active);
  j["fallback"] = nullable(s.fallback);
  j["model"] = nullable(s.model);
  j["version"] = nullable(s.version);
  j["mean_ms"] = nullable(s.mean_ms);
  j["check_ms"] = nullable(s.check_ms);
  j["retry_at_ms"] = nullable(s.retry_at_ms);
  j["report"] = nullable(s.report);
  return j;
}

Status legacy_status() { return Status{}; }

// Replaces the whole status, report text included; report() and fault() therefore copy the old
// text in first. On a poisoned slot the new status is dropped.
void publish(Status status) {
  auto guard = status_slot().lock();
  if (guard.poisoned()) return;
  *guard = std::move(status);
}

// Copies under the lock and builds the JSON after releasing it, so a reader holds up publishers
// only for the copy. Null until something has been published.
Ordered status() {
  std::optional<Status> copy;
  {
    auto guard = status_slot().lock();
    if (guard.poisoned() || !*guard) return nullptr;
    copy = **guard;
  }
  return to_json(*copy);
}

std::optional<std::string> current_report() {
  auto guard = status_slot().lock();
  if (guard.poisoned() || !*guard) return std::nullopt;
  return (*guard)->report;
}

// Has an effect only once a status exists; earlier text is dropped.
void set_report(std::string text) {
  auto guard = status_slot().lock();
  if (guard.poisoned() || !*guard) return;
  (*guard)->report = std::move(text);
}

// The first registration wins and later ones are ignored. The callback is stored before the
// release store, so a thread that sees the flag in fall_back() also sees the complete callback.
void on_fallback(FallbackCallback callback) {
  auto& slot = fallback_slot();
  std::call_once(slot.once, [&] {
    slot.callback = std::move(callback);
    slot.set.store(true, std::memory_order_release);
  });
}

// Runs the callback on the calling thread. Objects that arrive before registration are dropped,
// not queued.
void fall_back(Ordered object) {
  auto& slot = fallback_slot();
  if (!slot.set.load(std::memory_order_acquire) || !slot.callback) return;
  slot.callback(std::move(object));
}

// ---- detections -------------------------------------------------------------------------------

std::int32_t to_pixel(double value) { return detector::match::round_to_pixel(value); }

Detection convert(model::Detection d) {
  return Detection{std::move(d.label), static_cast<double>(d.score), to_pixel(d.bbox.x), to_pixel(d.bbox.y),
                   to_pixel(d.bbox.width), to_pixel(d.bbox.height)};
}

Detections Detections::from_model(std::vector<model::Detection> detections) {
  std::vector<Detection> out;
  out.reserve(detections.size());
  for (auto& d : detections) out.push_back(convert(std::move(d)));
  return Detections(std::move(out));
}

// Selects by exact label and by box centre, not by overlap. The area is half-open: x 0 with width
// 100 takes centres 0 to 99. Halves are cut to whole pixels, so x 10 with width 5 has centre 12.
// The pointers refer to items_ and are valid only while this object keeps them.
std::vector<const Detection*> Detections::matching(std::string_view label, const cv::Rect& area) const {
  std::vector<const Detection*> out;
  for (const auto& d : items_) {
    if (d.label != label) continue;
    // 64-bit sums: saturated boxes must not overflow.
    const std::int64_t cx = std::int64_t{d.x} + d.width / 2;
    const std::int64_t cy = std::int64_t{d.y} + d.height / 2;
    if (area.x <= cx && cx < std::int64_t{area.x} + area.width && area.y <= cy && cy < std::int64_t{area.y} + area.height)
      out.push_back(&d);
  }
  // Highest score first; equal scores keep the model's order because the sort is stable.
  std::stable_sort(out.begin(), out.end(),
                   [](const Detection* a, const Detection* b) { return order_key(a->score) > order_key(b->score); });
  return out;
}

std::vector<screen_controls::Target> Detections::all(std::string_view label, const cv::Rect& area) const {
  std::vector<screen_controls::Target> out;
  for (const Detection* d : matching(label, area))
    out.push_back(screen_controls::Target{cv::Rect(d->x, d->y, d->width, d->height), d->score});
  return out;
}

// all() keeps the order of matching(), so the front is the highest score.
std::optional<screen_controls::Target> Detections::find(std::string_view label, const cv::Rect& area) const {
  auto found = all(label, area);
  if (found.empty()) return std::nullopt;
  return found.front();
}

// Takes a copy, so sorting does not disturb the caller's order. An even count averages the middle
// two: 10, 20, 30, 40 gives 25.
std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  sort_total(values);
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) * 0.5;
}

// ---- stand-by rule ----------------------------------------------------------------------------

namespace {
// Repeated failures wait 600, 1200, 2400 and then 3600 seconds, where doubled() caps the wait.
constexpr std::chrono::seconds FIRST_BACKOFF{600};
constexpr std::chrono::seconds MAX_BACKOFF{3600};
constexpr std::chrono::seconds RECOVERY_MEMORY{3600};
constexpr std::size_t RECENT_CAP = 60;
// Must not exceed RECENT_CAP, or the window could never grow long enough for the slowness test in
// serve().
constexpr std::size_t RECENT_FOR_STANDBY = 20;
constexpr std::uint32_t ERRORS_FOR_STANDBY = 5;
constexpr int RETRY_RUNS = 3;
constexpr std::uint64_t MEAN_EVERY = 600;

std::chrono::seconds doubled(std::chrono::seconds b) { return std::min(b * 2, MAX_BACKOFF); }
}  // namespace

// Starts at the first back-off unless the model recovered less than an hour ago; then it doubles
// the back-off of that recovery. A model that came back after 1200 s and fails again soon waits
// 2400 s, so one that keeps relapsing is tried less often.
void Health::stand_by(std::string reason, Instant now) {
  auto b = FIRST_BACKOFF;
  if (last_recovery && now - last_recovery->second < RECOVERY_MEMORY) b = doubled(last_recovery->first);
  standby = Standby{std::move(reason), now + b, b};
}

// ---- the model backend ------------------------------------------------------------------------

namespace enabled {

// Counts start attempts across the process, failed ones included; Probe::attempt takes its number
// from here.
std::atomic<std::uint32_t> STARTS{0};

// Also used for a start that stopped early, so values from stages not reached come out as null.
Ordered Probe::to_json() const {
  Ordered j = Ordered::object();
  j["stage"] = stage;
  j["version"] = nullable(version);
  j["sha"] = nullable(sha);
  j["runtime"] = nullable(runtime);
  Ordered f = Ordered::object();
  for (const auto& [name, size] : files) f[name] = nullable(size);
  j["files"] = std::move(f);
  j["threads"] = threads;
  Ordered times = Ordered::array();
  for (double t : check_ms) times.push_back(std::isfinite(t) ? Ordered(t) : Ordered(nullptr));
  j["check_ms"] = std::move(times);
  j["attempt"] = attempt;
  return j;
}

// Half the parallelism, held within 1 to 4: 1 gives 1, 6 gives 3, 16 gives 4. Zero is answered
// with 2 before the clamp, which would have made it 1.
std::uint32_t intra_threads_for(unsigned parallelism) {
  if (parallelism == 0) return 2;
  return std::clamp<std::uint32_t>(parallelism / 2, 1, 4);
}

namespace {

constexpr const char* MODEL_FILES[] = {"libonnxruntime.so", "model.onnx", "model.labels.json", "model.json",
                                       "ONNXRUNTIME_VERSION"};
constexpr int CHECK_ROWS = 2400, CHECK_COLS = 1080;
// The warm-up runs must succeed but are not timed, so first-run set-up cost does not count against
// the budget.
constexpr int WARM_UPS = 2, TIMED_RUNS = 5;

// Any stat failure gives none. The sizes only inform the start-up record; they do not decide
// whether the model loads.
std::optional<std::uint64_t> metadata_size(const model::stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// Members are initialised in declaration order, whatever the order here, so started_ has to be
// declared ahead of clock_, which moves from the clock that started_ reads.
Vision::Vision(Lane lane, std::optional<double> check_ms, std::string sha, std::optional<std::string> version,
               Ordered startup, Clock clock)
    : check_ms_(check_ms),
      sha_(std::move(sha)),
      version_(std::move(version)),
      started_(clock.now()),
      startup_(std::move(startup)),
      clock_(std::move(clock)),
      lane_(std::move(lane)) {}

std::expected<std::shared_ptr<Vision>, std::string> Vision::start() { return start(Clock{}); }

// Only a failed load returns an error. A model that is merely too slow still yields a service,
// standing by, so that later frames can retry it.
std::expected<std::shared_ptr<Vision>, std::string> Vision::start(Clock clock) {
  Probe probe;
  probe.attempt = STARTS.fetch_add(1) + 1;
  // load() fills the probe as it goes, so after a failure it still holds the stage reached and
  // what was learned up to then.
  auto service = load(probe, clock);

  if (!service) {
    const std::string& error = service.error();
    health::vision_started("legacy", probe.stage, probe.version);
    logging::warn(TARGET, "[vision] Using the legacy detector: {}", error);
    Status s;
    s.chosen = Backend::Model;
    s.active = Backend::Legacy;
    s.fallback = error;
    s.model = probe.sha;
    s.version = probe.version;
    s.check_ms = median(probe.check_ms);
    publish(std::move(s));
    fall_back(fallback_object(probe.stage, error, probe.to_json(), std::nullopt));
    return std::unexpected(error);
  }

  Vision& v = **service;
  auto lane = v.lane_.lock();
  const std::string version = v.version_.value_or("?");
  if (!lane->health.standby) {
    health::vision_started("active", std::nullopt, v.version_);
    logging::info(TARGET, "[vision] Detector model v{} ({}) active", version, v.sha_);
  } else {
    health::vision_started("standby", std::nullopt, v.version_);
    const std::string& reason = lane->health.standby->reason;
    logging::warn(TARGET, "[vision] Detector model v{} standing by: {}", version, reason);
    fall_back(fallback_object("budget", reason, v.startup_, std::nullopt));
  }
  v.report(*lane, std::nullopt);
  return service;
}

// Sets the stage before each step, so an early return leaves it naming the step that failed.
// "budget" is the exception: it marks a slow model, and loading still succeeds.
std::expected<std::shared_ptr<Vision>, std::string> Vision::load(Probe& probe, const Clock& clock) {
  probe.stage = "locate";
  auto dir = model::model_dir();
  if (!dir) return std::unexpected(std::string("no model directory"));
  // The empty path would be the working directory: its files are never the model's.
  if (dir->empty()) return std::unexpected(std::string("MAVRIKON_MODEL_DIR is set but empty"));
  // Sizes are recorded before anything is checked, so a failure report shows which files could be
  // found.
  for (const char* name : MODEL_FILES) probe.files[name] = metadata_size(*dir / name);
  probe.runtime = model::runtime_version(*dir);

  probe.stage = "verify";
  const auto model_file = *dir / "model.onnx";
  auto digest = model::sha256(model_file);
  if (!digest)
    return std::unexpected(fmt::format("model file {}: {}: {}", digest.error().not_found ? "missing" : "unreadable",
                                       model_file.string(), digest.error().text));
  probe.sha = digest->substr(0, 12);
  auto manifest = model::Manifest::read(*dir);
  if (!manifest) return std::unexpected(manifest.error());
  // An empty manifest is accepted: the version stays unset and no verification runs. Where one
  // exists, it must verify before the model is loaded.
  if (*manifest) {
    probe.version = (*manifest)->version;
    if (auto ok = (*manifest)->verify(*dir); !ok) return std::unexpected(ok.error());
  }

  probe.stage = "load";
  probe.threads = intra_threads_for(detector::match::available_parallelism());
  auto loaded = model::Model::load(*dir, probe.threads);
  if (!loaded) return std::unexpected("model failed to load: " + loaded.error());

  probe.stage = "check";
  cv::Mat blank;
  // An OpenCV exception is turned into an error text, since callers expect failures in the
  // returned value.
  try {
    blank = cv::Mat::zeros(CHECK_ROWS, CHECK_COLS, CV_8UC3);
  } catch (const cv::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  for (int i = 0; i < WARM_UPS + TIMED_RUNS; ++i) {
    const Instant t0 = clock.now();
    auto result = loaded->detect(blank);
    const Instant t1 = clock.now();
    if (!result) return std::unexpected("model check failed: " + result.error());
    // Seconds times 10000, rounded, then divided by 10 gives milliseconds to one decimal: 0.01234
    // s becomes 12.3.
    if (i >= WARM_UPS)
      probe.check_ms.push_back(std::round(std::chrono::duration<double>(t1 - t0).count() * 10000.0) / 10.0);
  }
  // Never empty here: a failed run has already returned, so the timed runs are all present.
  const double m = *median(probe.check_ms);

  Health health;
  // A median equal to the budget passes. The new Health has no recovery to remember, so this
  // stand-by uses the first back-off.
  if (m > BUDGET_MS) {
    probe.stage = "budget";
    health.stand_by(fmt::format("model too slow at start-up (median {:.0f} ms, budget {:.0f} ms)", m, BUDGET_MS),
                    clock.now());
  } else {
    logging::info(TARGET, "[vision] Start-up check {:.0f} ms (median) with {} threads", m, probe.threads);
  }
  Lane lane{std::move(*loaded), std::move(health)};
  // The probe is turned into JSON only now, when its stage and times are final; startup_ keeps
  // that record for later fallback objects.
  return std::make_shared<Vision>(std::move(lane), m, *probe.sha, probe.version, probe.to_json(), clock);
}

// Takes the same lock as detect(). A poisoned lane counts as inactive.
bool Vision::active() {
  auto lane = lane_.lock();
  if (lane.poisoned()) return false;
  return !lane->health.standby;
}

// Takes the lane by reference, so the caller must hold its lock. The mean is published only when
// passed in; other calls clear it.
void Vision::report(const Lane& lane, std::optional<double> mean_ms) const {
  Status s;
  s.chosen = Backend::Model;
  s.active = lane.health.standby ? Backend::Legacy : Backend::Model;
  if (lane.health.standby) {
    s.fallback = lane.health.standby->reason;
    // retry_at is on the interval clock, so the remaining wait is added to wall time: 600 s left
    // at wall time 1000000 ms gives 1600000 ms. An overdue retry counts as due now.
    auto wait = std::max(lane.health.standby->retry_at - clock_.now(), Instant::duration::zero());
    auto at = clock_.wall() + std::chrono::duration_cast<std::chrono::system_clock::duration>(wait);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    s.retry_at_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0));
  }
  s.model = sha_;
  s.version = version_;
  s.check_ms = check_ms_;
  s.mean_ms = mean_ms;
  s.report = current_report();
  publish(std::move(s));
}

// Counts come from serve(); the runs of retry() are not included. The mean covers failed calls
// too, while the percentiles and the recent list hold successful ones only.
Ordered Vision::runtime_counters(const Lane& l) const {
  // Keys inserted in byte order.
  Ordered rt = Ordered::object();
  rt["active_s"] = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - started_).count()));
  rt["calls"] = l.calls;
  rt["errors"] = l.errors;
  rt["frame"] = fmt::format("{}x{}", l.frame_width, l.frame_height);
  rt["max_ms"] = tenths(l.max_ms);
  // With no calls yet the divisor is 1, which avoids a division by zero.
  rt["mean_ms"] = tenths(l.total_ms / static_cast<double>(std::max<std::uint64_t>(l.calls, 1)));
  std::vector<double> sorted(l.health.recent.begin(), l.health.recent.end());
  sort_total(sorted);
  auto percentile = [&](double q) -> Ordered {
    if (sorted.empty()) return nullptr;
    // Picks the nearest rank without interpolation. With 60 values p95 is index round(59 * 0.95) =
    // 56, and p50 is index 30, so p50 can differ from median(), which averages two values.
    return sorted[static_cast<std::size_t>(std::round(static_cast<double>(sorted.size() - 1) * q))];
  };
  rt["p50_ms"] = percentile(0.5);
  rt["p95_ms"] = percentile(0.95);
  Ordered recent = Ordered::array();
  for (double t : l.health.recent) recent.push_back(t);
  rt["recent_ms"] = std::move(recent);
  rt["retry_in_s"] = l.health.standby ? static_cast<std::uint64_t>(l.health.standby->backoff.count()) : 0;
  rt["slow_frames"] = l.slow_frames;
  rt["standbys"] = l.standbys;
  return rt;
}

// The lane is changed first so that the status and the counters below already show this stand-by.
// The object is returned, not sent, because the lane lock is still held.
Ordered Vision::stand_by(Lane& lane, std::string reason, Instant now) {
  lane.health.stand_by(std::move(reason), now);
  lane.standbys += 1;
  health::vision_stood_by();
  const auto& sb = *lane.health.standby;
  logging::warn(TARGET, "[vision] Legacy detector until the model is retried in {} min: {}", sb.backoff.count() / 60,
                sb.reason);
  report(lane, std::nullopt);
  return fallback_object("runtime", sb.reason, startup_, runtime_counters(lane));
}

std::optional<Detections> Vision::detect(const cv::Mat& frame) {
  std::optional<Ordered> fallback;
  std::optional<Detections> answer;
  {
    auto lane = lane_.lock();
    if (lane.poisoned()) return std::nullopt;
    try {
      const Instant now0 = clock_.now();
      if (lane->health.standby)
        answer = retry(*lane, frame, now0);
      else
        answer = serve(*lane, frame, fallback);
    } catch (const std::exception& e) {
      // Poisoned before fault() runs, so later calls turn away whatever happens while the fault is
      // being reported.
      lane.poison();
      fault(*lane, e.what(), fallback);
      answer.reset();
    } catch (...) {
      lane.poison();
      fault(*lane, "unknown failure", fallback);
      answer.reset();
    }
  }
  // Sent after the block has released the lane, so the callback can call active() or detect()
  // without meeting a lock its own thread holds.
  if (fallback) fall_back(std::move(*fallback));
  return answer;
}

// A fault inside a model run leaves the lane unusable for good; the published status must
// stop saying that the model serves.
void Vision::fault(Lane& lane, const std::string& what, std::optional<Ordered>& fallback) {
  const std::string reason = "model fault: " + what;
  logging::warn(TARGET, "[vision] Legacy detector for the rest of the run: {}", reason);
  // Filled in here and not through report(), which would name the model as active when no stand-by
  // is set.
  Status s;
  s.chosen = Backend::Model;
  s.active = Backend::Legacy;
  s.fallback = reason;
  s.model = sha_;
  s.version = version_;
  s.check_ms = check_ms_;
  s.report = current_report();
  publish(std::move(s));
  // Building the counters can throw as well. The status is already published, so only the fallback
  // object is lost.
  try {
    fallback = fallback_object("runtime", reason, startup_, runtime_counters(lane));
  } catch (...) {
    fallback.reset();
  }
}

std::optional<Detections> Vision::serve(Lane& lane, const cv::Mat& frame, std::optional<Ordered>& fallback) {
  const Instant t0 = clock_.now();
  auto result = lane.model.detect(frame);
  const double ms = millis(t0, clock_.now());
  // Failed calls count in the totals too, but add nothing to the recent times.
  lane.calls += 1;
  lane.total_ms += ms;
  lane.max_ms = std::max(lane.max_ms, ms);
  lane.frame_width = frame.cols;
  lane.frame_height = frame.rows;

  auto& h = lane.health;
  if (result) {
    if (ms > BUDGET_MS) lane.slow_frames += 1;
    health::detection_timed(ms);
    const Instant now1 = clock_.now();
    // One success clears the streak: four errors, a success and four more errors do not reach the
    // limit of five.
    h.error_streak = 0;
    // Dropping the oldest first keeps the window at 60 times or fewer.
    if (h.recent.size() >= RECENT_CAP) h.recent.pop_front();
    h.recent.push_back(tenths(ms));
    const double m = median(std::vector<double>(h.recent.begin(), h.recent.end())).value_or(0.0);
    // At least 20 successful times are needed, so a few slow frames after a start or recovery
    // cannot withdraw the model. When it is withdrawn, this frame's detections are given up as
    // well.
    if (h.recent.size() >= RECENT_FOR_STANDBY && m > BUDGET_MS) {
      fallback = stand_by(lane, fmt::format("model too slow (median {:.0f} ms over {} frames)", m, h.recent.size()), now1);
      return std::nullopt;
    }
    if (ms > BUDGET_MS)
      logging::warn(TARGET, "[vision] {}", fmt::format("slow frame ({:.0f} ms, median {:.0f} ms)", ms, m));
  } else {
    lane.errors += 1;
    const Instant now1 = clock_.now();
    h.error_streak += 1;
    std::string reason = "model error: " + result.error();
    if (h.error_streak >= ERRORS_FOR_STANDBY) {
      fallback = stand_by(lane, std::move(reason), now1);
      return std::nullopt;
    }
    logging::warn(TARGET, "[vision] {}", fmt::format("{} ({}/{})", reason, h.error_streak, ERRORS_FOR_STANDBY));
  }
  // Every 600th call refreshes the published mean, taken over all calls of this lane.
  if (lane.calls % MEAN_EVERY == 0) report(lane, lane.total_ms / static_cast<double>(lane.calls));
  // An error below the limit costs this frame its answer, but the model stays active for the next
  // one.
  if (!result) return std::nullopt;
  return Detections::from_model(std::move(*result));
}

// Returns at once until the retry is due. The frame that meets the due time is run three times
// under the lane lock, and on success the last run supplies its answer.
std::optional<Detections> Vision::retry(Lane& lane, const cv::Mat& frame, Instant now0) {
  auto& sb = *lane.health.standby;
  if (now0 < sb.retry_at) return std::nullopt;
  std::vector<double> times;
  std::optional<std::vector<model::Detection>> last;
  std::optional<std::string> error;
  for (int i = 0; i < RETRY_RUNS; ++i) {
    const Instant t0 = clock_.now();
    auto result = lane.model.detect(frame);
    const double ms = millis(t0, clock_.now());
    if (!result) {
      error = result.error();
      break;
    }
    times.push_back(ms);
    last = std::move(*result);
  }
  // Can be 0 when the first run fails, so the test below looks at the error before the median.
  const double r = median(times).value_or(0.0);
  const Instant now1 = clock_.now();
  if (!error && r <= BUDGET_MS) {
    // The back-off is saved before the reset, which destroys the object `sb` refers to; nothing on
    // this path may use `sb` afterwards.
    lane.health.last_recovery = std::pair{sb.backoff, now1};
    lane.health.standby.reset();
    // Old slow times would otherwise outweigh the new ones and send the model back to stand-by on
    // its next frame.
    lane.health.recent.clear();
    lane.health.error_streak = 0;
    logging::info(TARGET, "[vision] Detector model back after a retry ({:.0f} ms median)", r);
    report(lane, std::nullopt);
    return Detections::from_model(std::move(*last));
  }
  // A retry that was only too slow keeps the earlier reason.
  if (error) sb.reason = "model error: " + *error;
  sb.backoff = doubled(sb.backoff);
  // Counted from the end of the runs, so their duration does not shorten the wait. A first
  // back-off of 600 s becomes 1200 s here.
  sb.retry_at = now1 + sb.backoff;
  logging::info(TARGET, "[vision] Model retry failed ({:.0f} ms median); next try in {} min: {}", r,
                sb.backoff.count() / 60, sb.reason);
  report(lane, std::nullopt);
  return std::nullopt;
}

}  // namespace enabled

// Detection runs on the first request and later readers share the result, an empty one included.
// If detect() throws, std::call_once stays open and the next call tries again. Without a service
// the value stays empty. The reference lasts as long as this object.
const std::optional<Detections>& FrameDetections::get() const {
  std::call_once(once_, [&] {
    if (service_) value_ = service_->detect(frame_);
  });
  return value_;
}

}  // namespace vision
