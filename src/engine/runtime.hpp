#pragma once
// The engine thread at work: the capture that every recognition reads, the seven recognition
// jobs, the tick loop that feeds them and keeps only results that still describe the screen,
// and the hook dispatch that hands those results to the automations.
//
// Freshness rule: every result carries the capture it was computed on; it is used only while
// that capture is current (same device, package, generations and screen epoch, at most 2 s
// old).
#include <opencv2/core.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "adb.hpp"
#include "automations/automations.hpp"
#include "automations/frame.hpp"
#include "detector/detector.hpp"
#include "engine/engine.hpp"
#include "engine/worker.hpp"
#include "game_state.hpp"
#include "vision.hpp"
#include "wave_tracker.hpp"
#include "workshop.hpp"

namespace engine {

using Instant = automations::Instant;
using Duration = automations::Duration;
using Focus = game_state::Evidence<game_state::AppVisibility>;

// What one still capture gave: a frame and the foreground evidence, or why there is none.
struct CaptureOutcome {
  std::optional<automations::Frame> frame;
  std::optional<Focus> focus;
  // No frame because our own side moved the screen (an input during the foreground check, or
  // a manual gesture held): not a device that went away.
  bool own_input = false;
};

// Checks the app in front, captures through the device link and decodes the frame. `clock`
// stamps the frame (and the start of a PNG fall-back) and measures the focus evidence's
// freshness.
CaptureOutcome capture_with_focus(std::string_view device, std::optional<std::string_view> package,
                                  const automations::Clock& clock);

// The device link's capture as 8-bit BGR; nullopt when it cannot be decoded (a raw buffer
// whose size is not width x height x bytes per pixel included).
std::optional<cv::Mat> decode_screen(const adb::Screen& screen);

// Frame-sized images kept across captures: a kept image that nothing else holds any more is
// written again instead of a fresh allocation.
class FrameBuffers {
 public:
  cv::Mat take(cv::Size size, int type);

 private:
  std::vector<cv::Mat> kept_;
};

// The capture as 8-bit BGR and its grey image, the raw layouts made grey straight from the
// device's pixels (the same values as from the BGR image) into `buffers`' images.
struct DecodedScreen {
  cv::Mat color, grey;
};
std::optional<DecodedScreen> decode_screen(const adb::Screen& screen, FrameBuffers& buffers);

}  // namespace engine

namespace engine::runtime {

// The configuration a capture was asked for.
struct Key {
  std::string device;
  std::string package;
  std::uint64_t device_generation = 0;
  std::uint64_t config_generation = 0;
  bool operator==(const Key&) const = default;
};

// One decoded capture, shared read-only by every job of one tick. The detections are
// computed by the first job that asks (one model run; later askers wait for it).
class Capture {
 public:
  Capture(std::optional<Focus> focus, Key key, automations::Frame frame,
          std::shared_ptr<vision::enabled::Vision> vision)
      : focus(std::move(focus)),
        key(std::move(key)),
        frame(std::move(frame)),
        vision(std::move(vision)),
        detections_(this->frame.image, this->vision) {}

  // Null when the model gave none (or there is no model).
  const vision::Detections* detections() const {
    const auto& d = detections_.get();
    return d ? &*d : nullptr;
  }

  const std::optional<Focus> focus;
  const Key key;
  const automations::Frame frame;
  const std::shared_ptr<vision::enabled::Vision> vision;

 private:
  vision::FrameDetections detections_;
};
using CapturePtr = std::shared_ptr<const Capture>;

// ---- capture job --------------------------------------------------------------------------

struct CaptureJob {
  Key key;
  std::shared_ptr<vision::enabled::Vision> vision;
};
struct CaptureResult {
  Key key;
  CapturePtr capture;  // null: no frame
};

// The capture worker's job function with its state (the last connection repair). What it
// learns of the phone goes to the watch, when one is given.
class CaptureJobRunner {
 public:
  explicit CaptureJobRunner(automations::ClockPtr clock, std::shared_ptr<DeviceWatch> watch = nullptr)
      : clock_(std::move(clock)), watch_(std::move(watch)) {}
  CaptureResult operator()(CaptureJob job);
  // The capture itself; tests replace it to script outcomes.
  std::function<CaptureOutcome(std::string_view device, std::string_view package)> capture;
  // The connection check after a lost frame; tests replace it to script reports.
  std::function<Json(std::string_view device)> check;

 private:
  automations::ClockPtr clock_;
  std::shared_ptr<DeviceWatch> watch_;
  std::optional<Instant> last_reconnect_;
  std::optional<Instant> last_reason_check_;
};

// ---- scene recognition ----------------------------------------------------------------------

// Where the battle HUD was seen, as fractions of the frame (x, y).
using WaveBand = std::optional<detector::Fraction>;

struct SceneFrame {
  game_state::Snapshot snapshot;
  WaveBand wave_band;  // present only on a recognised battle screen
  CapturePtr capture;
  // The HUD check's size reading when the scene job made the check on this capture, so the
  // moving-gem search need not make it again.
  std::optional<double> hud_scale;
};

struct SceneJob {
  CapturePtr capture;
  bool battle = false;
};

// The scene worker's job function: its own detector copy for the main-screen test, its own
// machine, the engine's wave tracker.
class SceneJobRunner {
 public:
  SceneJobRunner(detector::GemDetector detector, Shared<wave_tracker::WaveTracker> tracker,
                 automations::ClockPtr clock);
  SceneFrame operator()(SceneJob job);

 private:
  struct SeenFrame;  // the last frame read, what its HUD check and readers found

  detector::GemDetector detector_;
  std::optional<Key> last_key_;
  std::shared_ptr<SeenFrame> seen_;
  Shared<game_state::GameStateMachine> machine_;
  Shared<wave_tracker::WaveTracker> tracker_;
  automations::ClockPtr clock_;
};

// The claim page a grey frame shows (store, missions, events, guild), by a return control in
// the bottom third and a page heading in the top third.
std::optional<game_state::Scene> claim_page_scene(const cv::Mat& grey, const vision::Detections* detections);

// ---- gem, wave and detail jobs ----------------------------------------------------------------

struct GemJob {
  SceneFrame frame;
  automations::GemRequest request;
};
struct GemResult {
  SceneFrame frame;
  automations::GemReading reading;
  automations::GemRequest request;
};

// One gem worker's job function; its detector copy and what it remembers between frames.
class GemJobRunner {
 public:
  GemJobRunner(detector::GemDetector detector, automations::ClockPtr clock);
  GemResult operator()(GemJob job);

 private:
  automations::GemReading find_static(const SceneFrame& frame, const automations::GemRequest& request);
  automations::GemReading find_moving(const SceneFrame& frame, const automations::GemRequest& request);

  detector::GemDetector detector_;
  automations::ClockPtr clock_;
  std::optional<std::pair<detector::GemMatch, cv::Size>> pending_static_;
  struct NoneSeen;  // the last frame on which the full static search found nothing
  std::shared_ptr<NoneSeen> static_none_;
  std::optional<std::pair<Key, std::uint64_t>> last_frame_key_;
  std::optional<Instant> last_unconfirmed_warning_;
};

// The model's "moving_gem" boxes whose centre lies in the image, best first.
std::vector<detector::ModelProposal> moving_proposals(const vision::Detections& detections, const cv::Mat& image);

struct WaveResult {
  SceneFrame frame;
  std::optional<wave_tracker::ReadResult> reading;
};
// The wave job: the wave line's OCR on a battle frame. It keeps the last strip it read, so an
// unchanged strip is answered without OCR.
class WaveJobRunner {
 public:
  WaveResult operator()(SceneFrame frame);

 private:
  wave_tracker::StripReader reader_;
};
// One wave job with nothing kept.
WaveResult wave_job(SceneFrame frame);

// The workshop panel reader as the detail job and the dispatch use it: observe a frame,
// keep what it learned, copy and check a copy against a later frame.
class WorkshopReader {
 public:
  virtual ~WorkshopReader() = default;
  virtual std::expected<workshop::Observation, std::string> observe(const automations::Frame& frame) = 0;
  virtual std::optional<workshop::Observation> revalidate(const automations::Frame& frame) const = 0;
  virtual std::shared_ptr<const WorkshopReader> copy() const = 0;
  virtual void reset() = 0;
};
// The reader the detail workers start with.
std::unique_ptr<WorkshopReader> make_workshop_reader();
// The category tabs visible while the workshop panel is closed, or none.
std::optional<workshop::Tabs> workshop_closed_tabs(const automations::Frame& frame);
// The store page of the device's browser, stamped on `clock`.
browser::Observation inspect_browser(std::string_view serial, const automations::Clock& clock);

struct DetailJob {
  SceneFrame frame;
  bool workshop = false;
  bool browser = false;
};
struct WorkshopReading {
  std::expected<workshop::Observation, std::string> observation;
  std::shared_ptr<const WorkshopReader> reader;
  workshop::Tabs tabs;
};
using DetailReading = std::variant<WorkshopReading, game_state::Snapshot>;
struct DetailResult {
  SceneFrame frame;
  DetailReading reading;
};

class DetailJobRunner {
 public:
  DetailJobRunner(Shared<wave_tracker::WaveTracker> tracker, automations::ClockPtr clock);
  DetailResult operator()(DetailJob job);

 private:
  std::unique_ptr<WorkshopReader> reader_;
  std::optional<Key> last_key_;
  Shared<wave_tracker::WaveTracker> tracker_;
  Shared<game_state::GameStateMachine> machine_;
  automations::ClockPtr clock_;
};

using CaptureWorker = worker::Worker<CaptureJob, CaptureResult>;
using SceneWorker = worker::Worker<SceneJob, SceneFrame>;
using GemWorker = worker::Worker<GemJob, GemResult>;
using WaveWorker = worker::Worker<SceneFrame, WaveResult>;
using DetailWorker = worker::Worker<DetailJob, DetailResult>;

std::unique_ptr<DetailWorker> detail_worker(std::string name, Shared<wave_tracker::WaveTracker> tracker,
                                            automations::ClockPtr clock);

// ---- the tick loop's rules ----------------------------------------------------------------------

// The capture still describes the screen: same key, same screen epoch (never the epoch that
// matches no frame), at most 2.000 s old and not from the future.
bool current(const Capture& capture, const Key& key, std::uint64_t epoch, Instant now);
// The snapshot shows the battle with the game in front.
inline bool in_front_battle(const game_state::Snapshot& s) {
  return s.observed_scene == game_state::Scene::battle && s.visibility == game_state::AppVisibility::foreground;
}
// A result computed on frame `a` may be used with the held frame `b`.
bool compatible(const SceneFrame& a, const SceneFrame& b);

// The settings that steer one tick.
struct TickSettings {
  std::string device;
  std::string package = "com.TechTreeGames.TheTower";
  bool dry_run = false;
  bool legacy = false;
  double poll_interval = 1.0;
};
TickSettings read_settings(db::Database& db);
// The configuration signature: [dry_run, poll interval, "legacy"|"model", [[name, enabled, schema]...]].
Json signature(const TickSettings& settings, const AutomationList& automations);

enum class VisionState { NotStarted, Started, Failed };

struct LoopState {
  std::string device, package;
  Json signature = nullptr;
  std::uint64_t device_generation = 0;
  std::uint64_t config_generation = 0;
  std::optional<SceneFrame> scene_frame;
  std::optional<GemResult> static_gem_result, moving_gem_result;
  std::optional<DetailResult> workshop_result, claims_result;
  std::map<std::string_view, std::pair<Instant, std::uint64_t>> submissions;
  std::map<std::string, Instant> delivered;
  struct ScreenKey {
    std::string device, package;
    std::uint64_t device_generation, config_generation, epoch;
    bool operator==(const ScreenKey&) const = default;
  };
  std::optional<ScreenKey> screen_key;
  Instant screen_since{};
  std::set<std::string> gems_served;
  std::optional<Instant> moving_confirm_since;
  VisionState vision_state = VisionState::NotStarted;
  std::shared_ptr<vision::enabled::Vision> vision;
  Instant last_capture_submit{};
  Instant last_fresh_capture{};
  Instant last_pending_pass{};
  Instant last_status{};
  std::optional<Instant> last_scene_result;
  std::optional<Instant> last_wave_job;
  std::uint64_t discarded_results = 0;

  // The start values of a run begun at `start`.
  static LoopState starting(Instant start);
  Key key() const { return {device, package, device_generation, config_generation}; }
};

// The throttle of one job kind, judged on capture times of the held frame: at most one job of
// a kind per capture, spaced by `interval`; forgotten with every configuration change.
bool submit_allowed(LoopState& state, std::string_view kind, Duration interval);

// Seconds as a duration (finite, non-negative values only).
Duration seconds(double secs);

// What one dispatch pass needs besides the loop state.
struct DispatchContext {
  util::Poisonable<AutomationList>& automations;
  util::Poisonable<game_state::GameStateMachine>& game_state;
  db::Database& db;
  host::AppHandle* app;
  const std::atomic<bool>& running;
  const automations::Clock& clock;
  Key key;
  std::string serial;
  bool dry_run = false;
};
// Calls the automations' hooks for one tick (list order, exclusive control, gems first,
// freshness, at most one delivery per capture and automation).
void dispatch(LoopState& state, DispatchContext& ctx);

// The body of the thread "engine".
void run(WorkerContext& ctx);

}  // namespace engine::runtime

namespace engine {

// The publishing step shared by the scene job and the claim-page pass: reads the frame with
// the screen readers, then publishes one picture into `state`.
struct PublishInput {
  const automations::Frame* frame = nullptr;
  std::optional<Focus> focus;
  bool main_screen = false;
  bool battle = false;
  bool claim_pages = false;
  std::optional<game_state::Scene> page_hint;
  const vision::Detections* detections = nullptr;
};
void publish_frame_scoped(util::Poisonable<game_state::GameStateMachine>& state,
                          util::Poisonable<wave_tracker::WaveTracker>& wave_tracker, const PublishInput& input,
                          const automations::Clock& clock);

}  // namespace engine
