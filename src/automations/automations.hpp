#pragma once
// The interface every automation implements, the records that cross it with the frame
// hooks, and the one clock the engine and every automation read.
//
// An automation is only ever called by one thread at a time (the engine's owner while the
// engine is stopped; the engine thread and the command threads under the shared automation
// list's lock while it runs), so implementations need no locks of their own for that.
#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb.hpp"
#include "automations/frame.hpp"
#include "detector/detector.hpp"
#include "util/json.hpp"

namespace game_state {
struct Snapshot;
}

namespace automations {

using Json = util::json::Json;
using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using UtcTime = std::chrono::system_clock::time_point;

// Monotonic time on the steady clock and the UTC wall clock. The engine stamps its captures
// with `now()`, so a frame's age is measured on this clock wherever it is read. Tests hand in
// a ManualClock, or a clock that also decides how the engine's pauses pass.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual UtcTime utc() const = 0;
  // The engine thread's pause between ticks; the real clocks sleep.
  virtual void sleep_for(Duration d) const;
  // A job handed to another thread is in flight until its result is there. The real clocks
  // take no note; a test's clock may hold its time still meanwhile, so that how long the job
  // takes on the test machine does not age the frame it works on.
  virtual void work_began() const {}
  virtual void work_ended() const {}
};
using ClockPtr = std::shared_ptr<const Clock>;

// The real clocks.
ClockPtr system_clock();

// A clock that moves only when told; safe to read from any thread.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Instant start = Instant(std::chrono::hours(1000)),
                       UtcTime utc_start = UtcTime(std::chrono::seconds(1'773'144'000)))
      : now_(start.time_since_epoch().count()), utc_(utc_start.time_since_epoch().count()) {}
  Instant now() const override { return Instant(Duration(now_.load())); }
  UtcTime utc() const override { return UtcTime(std::chrono::system_clock::duration(utc_.load())); }
  void set(Instant t) { now_.store(t.time_since_epoch().count()); }
  void set_utc(UtcTime t) { utc_.store(t.time_since_epoch().count()); }
  // Moves both clocks.
  void advance(std::chrono::nanoseconds d) {
    now_.fetch_add(std::chrono::duration_cast<Duration>(d).count());
    utc_.fetch_add(std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count());
  }

 private:
  std::atomic<Duration::rep> now_;
  std::atomic<std::chrono::system_clock::duration::rep> utc_;
};

// ---- gem recognition --------------------------------------------------------------------

enum class GemKind { Static, Moving };

// What the gem recognition should look for on the next capture.
struct GemRequest {
  GemKind kind = GemKind::Static;
  double threshold = 0.0;
  double tap_lead_secs = 0.0;        // 0.0 for static requests
  std::uint32_t confirm_frames = 1;  // 1 for static requests
  // Field by field, floats by equality: a delivered reading answers the request only when
  // nothing changed since it was asked for.
  bool operator==(const GemRequest&) const = default;
};

// The gem recognition's result for one capture.
struct GemReading {
  std::optional<detector::GemMatch> detection;  // the gem found on this frame
  std::optional<detector::GemMatch> candidate;  // a moving gem still being confirmed
  std::optional<detector::GemMatch> target;     // where to tap
  // "observed" for a static search; for a moving search the detector's status word. Owned:
  // the reading leaves the worker whose detector rewrites its own word on the next job.
  std::string status;
};

// ---- input ------------------------------------------------------------------------------

// Sends one input and answers as the device link does: "ok", "error" and, when it moved the
// screen, "screen_epoch". Every automation's taps and swipes leave through one of these, so a
// test can hand in one that records them instead of reaching the phone.
using InputSender = std::function<Json(const adb::FrameInput&)>;

// Where the inputs derived from one frame go: the sender for that frame's device, screen epoch
// and dry-run flag. Automations take one, so a test can record what they send.
using InputRoute = std::function<InputSender(std::string_view serial, std::uint64_t screen_epoch, bool dry_run)>;

// The guarded frame input, every automation's default route: adb::frame_input for the frame's
// device, screen epoch and dry-run flag, refused once the screen has moved on from that frame.
InputSender frame_sender(std::string_view serial, std::uint64_t screen_epoch, bool dry_run);

// ---- setting descriptors ----------------------------------------------------------------

// One "number" setting descriptor {key, label, type, value, min, max, step}. The numbers keep
// the JSON types they are given: a count's bounds are integers, a duration's floats.
Json number_descriptor(std::string_view key, std::string_view label, Json value, Json min, Json max, Json step);
// A whole number as an integer (within ±9e15), any other as a float.
Json whole_or_float(double v);

// ---- the interface ----------------------------------------------------------------------

// Setting key → JSON value, as a settings change or the stored settings carry them.
using Settings = Json::object_t;

class Automation {
 public:
  virtual ~Automation() = default;

  virtual std::string_view name() const = 0;         // the id, e.g. "static_gem"
  virtual std::string_view description() const = 0;  // one sentence for the window
  virtual bool enabled() const = 0;
  // An input was sent and the automation waits to see its effect.
  virtual bool needs_input_confirmation() const { return false; }
  // The least spacing between two gem jobs for this automation.
  virtual std::optional<Duration> capture_refresh_after() const { return std::nullopt; }
  // The very next capture is needed for a confirmation.
  virtual bool needs_confirmation_frame() const { return false; }
  // The automation drives an app outside the game.
  virtual bool owns_external_navigation() const { return false; }
  // The automation wants observations of the outside app instead of the game.
  virtual bool needs_external_observation() const { return false; }
  // The automation taps battle abilities.
  virtual bool needs_battle_abilities() const { return false; }
  virtual std::optional<GemRequest> gem_request() const { return std::nullopt; }
  virtual void on_gem_reading(GemReading) {}
  // reason: "capture_expired", "screen_changed" or "scene_changed".
  virtual void on_gem_reading_rejected(const Frame&, std::string_view) {}
  virtual bool claim_observation_due() const { return false; }
  // Claim visits must not start now.
  virtual bool holds_claim_visits() const { return false; }
  virtual void set_enabled(bool enabled) = 0;
  // Setting descriptors {key, label, type, value, min, max, step[, options]}, display order.
  virtual std::vector<Json> settings_schema() const = 0;
  virtual void configure(const Settings& settings) = 0;

  // The hooks answer at most one automation event (a JSON object with at least "event" and
  // "automation"); nullopt is "no event". `grey` is null when the tick has no image.
  virtual std::optional<Json> on_tick(const cv::Mat* grey, std::string_view serial, bool dry_run);
  virtual std::optional<Json> on_frame(const Frame& frame, std::string_view serial, bool dry_run);
  virtual std::optional<Json> on_observed_frame(const Frame& frame, const game_state::Snapshot& snapshot,
                                                std::string_view serial, bool dry_run);
  virtual void on_observation_error(const std::optional<std::string>&) {}
  virtual std::optional<Json> on_observation_pending() { return std::nullopt; }
  virtual std::optional<Json> on_tick_without_frame(std::string_view, bool) { return std::nullopt; }
  virtual void on_device_changed() = 0;
  virtual Json get_status() const = 0;

  // {"description", "enabled", "name", "settings", "status"}; never fails.
  Json get_full_info() const;
};

using AutomationPtr = std::unique_ptr<Automation>;

}  // namespace automations
