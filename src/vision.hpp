#pragma once
// The vision service: the published detector status, the fallback callback, one frame's
// model detections queried by label, and the model backend (`vision::enabled::Vision`)
// that runs the detector one frame at a time against its per-frame budget and stands by
// with growing back-offs when the model is too slow or keeps failing.
#include "model.hpp"
#include "util/sync.hpp"

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace screen_controls {
struct Target;
}

namespace vision {

// Records keep their declared order. Free objects (the fallback object and its "runtime")
// are built with their keys inserted in byte order, so that the start-up record inside
// them keeps its own field order.
using Ordered = nlohmann::ordered_json;

inline constexpr double BUDGET_MS = 800.0;

// ---- status ---------------------------------------------------------------------------------

enum class Backend { Model, Legacy };

struct Status {
  Backend chosen = Backend::Legacy;
  Backend active = Backend::Legacy;
  std::optional<std::string> fallback;
  std::optional<std::string> model;
  std::optional<std::string> version;
  std::optional<double> mean_ms;
  std::optional<double> check_ms;
  std::optional<std::uint64_t> retry_at_ms;
  std::optional<std::string> report;
};

// Every key present, nulls for absent values and for floats that are not finite.
Ordered to_json(const Status& status);
// The status the engine publishes while the setting chooses the legacy backend.
Status legacy_status();

void publish(Status status);
// The published status, or null before the first publication (or with a poisoned lock).
Ordered status();
// The published report outcome; nothing before a status exists.
std::optional<std::string> current_report();
void set_report(std::string text);

// The first registration wins for the life of the process. The callback may run on any
// thread and is never called with a vision lock held.
using FallbackCallback = std::function<void(Ordered)>;
void on_fallback(FallbackCallback callback);
// Hands the object to the registered callback, or drops it.
void fall_back(Ordered object);

// ---- detections of one frame ---------------------------------------------------------------

struct Detection {
  std::string label;
  double score = 0.0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Rounded half away from zero, saturated to 32 bits, NaN as 0.
std::int32_t to_pixel(double value);
Detection convert(model::Detection detection);

class Detections {
 public:
  Detections() = default;
  explicit Detections(std::vector<Detection> items) : items_(std::move(items)) {}
  // Converts a model result in place of its list order.
  static Detections from_model(std::vector<model::Detection> detections);

  // Detections of `label` whose box centre lies in `area` (frame pixels), highest score
  // first, equal scores in list order.
  std::vector<screen_controls::Target> all(std::string_view label, const cv::Rect& area) const;
  std::optional<screen_controls::Target> find(std::string_view label, const cv::Rect& area) const;
  // The same selection as `all`, as the detections themselves.
  std::vector<const Detection*> matching(std::string_view label, const cv::Rect& area) const;

  const std::vector<Detection>& items() const { return items_; }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }

 private:
  std::vector<Detection> items_;
};

// Median of a copy sorted by the IEEE total order; nothing for an empty list.
std::optional<double> median(std::vector<double> values);

// ---- the model backend ------------------------------------------------------------------------

using Instant = std::chrono::steady_clock::time_point;

struct Standby {
  std::string reason;
  Instant retry_at;
  std::chrono::seconds backoff{0};
};

struct Health {
  std::deque<double> recent;  // at most 60, oldest first
  std::optional<Standby> standby;
  std::optional<std::pair<std::chrono::seconds, Instant>> last_recovery;
  std::uint32_t error_streak = 0;

  void stand_by(std::string reason, Instant now);
};

namespace enabled {

extern std::atomic<std::uint32_t> STARTS;

struct Probe {
  std::string stage = "locate";
  std::optional<std::string> version;
  std::optional<std::string> sha;
  std::optional<std::string> runtime;
  std::map<std::string, std::optional<std::uint64_t>> files;
  std::uint32_t threads = 0;
  std::vector<double> check_ms;
  std::uint32_t attempt = 0;

  Ordered to_json() const;
};

struct Lane {
  model::Model model;
  Health health;
  std::uint64_t calls = 0, errors = 0, slow_frames = 0, standbys = 0;
  double total_ms = 0.0, max_ms = 0.0;
  std::int32_t frame_width = 0, frame_height = 0;
};

// Monotonic and wall clocks, replaceable for tests of the timing rules.
struct Clock {
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
};

// Intra-op threads for an available parallelism (0: unknown).
std::uint32_t intra_threads_for(unsigned parallelism);

class Vision {
 public:
  // Loads and checks the model; publishes the status, counts the start and reports a
  // fall-back. The error is the fallback reason.
  static std::expected<std::shared_ptr<Vision>, std::string> start();
  static std::expected<std::shared_ptr<Vision>, std::string> start(Clock clock);

  // The lane lock is sound and the model is not standing by.
  bool active();
  // Converted detections, or nothing when the model gave no answer for this frame.
  std::optional<Detections> detect(const cv::Mat& frame);
  // Publishes the model backend's status; the caller holds the lane.
  void report(const Lane& lane, std::optional<double> mean_ms) const;

  const std::optional<double>& check_ms() const { return check_ms_; }
  const std::string& sha() const { return sha_; }
  const std::optional<std::string>& version() const { return version_; }
  const Ordered& startup() const { return startup_; }

  // Built by start; tests build one around a loaded model and a clock of their own.
  Vision(Lane lane, std::optional<double> check_ms, std::string sha, std::optional<std::string> version,
         Ordered startup, Clock clock);

 private:
  static std::expected<std::shared_ptr<Vision>, std::string> load(Probe& probe, const Clock& clock);
  std::optional<Detections> serve(Lane& lane, const cv::Mat& frame, std::optional<Ordered>& fallback);
  std::optional<Detections> retry(Lane& lane, const cv::Mat& frame, Instant now0);
  Ordered stand_by(Lane& lane, std::string reason, Instant now);
  Ordered runtime_counters(const Lane& lane) const;
  void fault(Lane& lane, const std::string& what, std::optional<Ordered>& fallback);

  std::optional<double> check_ms_;
  std::string sha_;
  std::optional<std::string> version_;
  Instant started_;
  Ordered startup_;
  Clock clock_;
  util::Poisonable<Lane> lane_;
};

}  // namespace enabled

// The once-only detection cell of one frame: filled by the first query, from the service
// when the frame carries one, else with no detections.
class FrameDetections {
 public:
  FrameDetections(cv::Mat frame, std::shared_ptr<enabled::Vision> service)
      : frame_(std::move(frame)), service_(std::move(service)) {}
  const std::optional<Detections>& get() const;

 private:
  cv::Mat frame_;
  std::shared_ptr<enabled::Vision> service_;
  mutable std::once_flag once_;
  mutable std::optional<Detections> value_;
};

}  // namespace vision
