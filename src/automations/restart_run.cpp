/*
 * Watches observed frames for a confident restart button on the results screen and taps it once it
 * has stayed in place for the set delay. A qualifying button becomes the candidate, and its start
 * time is carried from frame to frame while its centre holds still. A frame without such a button
 * drops the candidate, so the delay has to be served again from zero. After a tap attempt the
 * cooldown runs, and no candidate is kept during it. Switching on or off and changing the device
 * clear these timings but leave the restart count alone.
 */
#include "automations/restart_run.hpp"

#include <algorithm>
#include <cmath>

#include "adb.hpp"
#include "automations/identities.hpp"
#include "game_state.hpp"
#include "logging.hpp"
#include "run_controls.hpp"

namespace automations::restart_run {

namespace {
constexpr const char* LOG = "app_lib::automations::restart_run";
constexpr const char* NAME = "restart_run";
// The retry button is taken only at a confidence no lower than this, whatever the setting.
constexpr double LOWEST_CONFIDENCE = 0.94;
// Largest shift of the button's centre on either axis, in pixels, that keeps the wait running; a
// shift of 8 passes, 9 starts it again. Each frame is compared with the one before it, not with
// the first.
constexpr std::int32_t STEADY_PX = 8;


// A missing key or a value that is not a number gives none, and configure then keeps the current
// setting.
std::optional<double> number(const Settings& s, const char* key) {
  auto it = s.find(key);
  if (it == s.end() || !it->second.is_number()) return std::nullopt;
  return it->second.get<double>();
}

double rounded3(double v) { return std::round(v * 1000.0) / 1000.0; }

// The button's bounds are usable only if the snapshot was read from this very capture, at the same
// size, and the screen epoch has not moved since. Without these checks a tap could land on a
// screen that has already changed.
bool fresh(const Frame& frame, const game_state::Snapshot& snapshot, Instant now) {
  if (now - frame.captured_at > std::chrono::seconds(2)) return false;
  auto epoch = adb::screen_epoch();
  if (epoch == adb::NO_EPOCH || frame.screen_epoch != epoch) return false;
  if (!snapshot.captured_at || *snapshot.captured_at != frame.captured_at) return false;
  if (snapshot.visibility != game_state::AppVisibility::foreground) return false;
  if (!snapshot.frame || snapshot.frame->width != static_cast<std::uint32_t>(frame.image.cols) ||
      snapshot.frame->height != static_cast<std::uint32_t>(frame.image.rows))
    return false;
  return true;
}
}  // namespace

RestartRunAutomation::RestartRunAutomation(ClockPtr clock, InputRoute route)
    : clock_(std::move(clock)), route_(std::move(route)) {}

std::string_view RestartRunAutomation::name() const { return NAME; }
std::string_view RestartRunAutomation::description() const { return description_of(NAME); }

// Leaves restarts_ and the settings as they are.
void RestartRunAutomation::forget() {
  last_restart_.reset();
  candidate_.reset();
  last_capture_.reset();
}

void RestartRunAutomation::set_enabled(bool enabled) {
  // Setting the same value again must not cut short a running delay or cooldown.
  if (enabled != enabled_) forget();
  enabled_ = enabled;
}

void RestartRunAutomation::on_device_changed() { forget(); }

// With no picture nothing shows that the button stayed in place, so the wait starts again; the
// cooldown goes on.
std::optional<Json> RestartRunAutomation::on_tick_without_frame(std::string_view, bool) {
  candidate_.reset();
  return std::nullopt;
}

std::vector<Json> RestartRunAutomation::settings_schema() const {
  return {number_descriptor("match_threshold", "Match Threshold", match_threshold_, 0.1, 1.0, 0.05),
          number_descriptor("delay_secs", "Delay Before Restart (s)", delay_secs_, 0.0, 30.0, 0.5),
          number_descriptor("cooldown_secs", "Cooldown After Restart (s)", cooldown_secs_, 0.0, 120.0, 1.0)};
}

// Values out of range are pulled to the nearest limit. The delay and cooldown limits are wider
// than those in the schema: a delay of 45 s is kept as 45, one of 90 becomes 60.
void RestartRunAutomation::configure(const Settings& settings) {
  if (settings.empty()) return;
  // A NaN stays out: it would pass every comparison below.
  auto clamped = [](double v, double lo, double hi, double keep) { return std::isnan(v) ? keep : std::clamp(v, lo, hi); };
  if (auto v = number(settings, "match_threshold")) match_threshold_ = clamped(*v, 0.1, 1.0, match_threshold_);
  if (auto v = number(settings, "delay_secs")) delay_secs_ = clamped(*v, 0.0, 60.0, delay_secs_);
  if (auto v = number(settings, "cooldown_secs")) cooldown_secs_ = clamped(*v, 0.0, 3600.0, cooldown_secs_);
}

Json RestartRunAutomation::get_status() const {
  return Json{{"state", candidate_ ? "waiting_to_restart" : "scanning"}, {"restarts", restarts_}};
}

std::optional<Json> RestartRunAutomation::on_observed_frame(const Frame& frame, const game_state::Snapshot& snapshot,
                                                            std::string_view serial, bool dry_run) {
  std::optional<screen_controls::Target> button;
  if (fresh(frame, snapshot, clock_->now()) && snapshot.run_controls && snapshot.run_controls->results &&
      snapshot.run_controls->restart) {
    const auto& t = *snapshot.run_controls->restart;
    const auto& b = t.bounds;
    // The sums are taken in 64 bits so that large bounds cannot overflow. A setting of 0.8 still
    // demands 0.94, while 0.97 demands 0.97.
    if (b.width > 0 && b.height > 0 && b.x >= 0 && b.y >= 0 &&
        t.confidence >= std::max(match_threshold_, LOWEST_CONFIDENCE) &&
        std::int64_t{b.x} + b.width <= frame.image.cols && std::int64_t{b.y} + b.height <= frame.image.rows)
      button = t;
  }
  if (!button) {
    candidate_.reset();
    return std::nullopt;
  }
  // A capture no newer than the last one says nothing new about steadiness; it is skipped and the
  // candidate stays.
  if (last_capture_ && !(frame.captured_at > *last_capture_)) return std::nullopt;
  last_capture_ = frame.captured_at;
  Instant now = clock_->now();
  // The delay begins only after the cooldown: with 10 s and 2 s, the next tap comes at least 12 s
  // after the last.
  if (last_restart_ && now - *last_restart_ < std::chrono::duration<double>(cooldown_secs_)) {
    candidate_.reset();
    return std::nullopt;
  }
  std::int32_t cx = button->bounds.x + button->bounds.width / 2;
  std::int32_t cy = button->bounds.y + button->bounds.height / 2;
  Instant since = now;
  if (candidate_ && candidate_->screen_epoch == frame.screen_epoch && std::abs(cx - candidate_->x) <= STEADY_PX &&
      std::abs(cy - candidate_->y) <= STEADY_PX)
    since = candidate_->since;
  candidate_ = Candidate{since, cx, cy, frame.screen_epoch};
  if (now - since < std::chrono::duration<double>(delay_secs_)) return std::nullopt;

  // A dry run sends nothing but is counted and rests like a real tap.
  Json answer = dry_run ? Json{{"ok", true}} : route_(serial, frame.screen_epoch, false)(adb::Tap{cx, cy});
  candidate_.reset();
  // Set before the answer is read, so a failed tap also waits out the cooldown instead of being
  // repeated on the next frame.
  last_restart_ = now;
  auto ok = answer.find("ok");
  if (ok != answer.end() && ok->is_boolean() && ok->get<bool>()) {
    ++restarts_;
    logging::info(LOG, "[restart_run] {} Retry at ({}, {}) conf={:.3f}", dry_run ? "Would tap" : "Tapped", cx, cy,
                  button->confidence);
    return Json{{"event", "claim"},   {"automation", NAME},
                {"gem_type", "restart"}, {"template", "run_retry"},
                {"x", cx},            {"y", cy},
                {"confidence", rounded3(button->confidence)}, {"dry_run", dry_run}};
  }
  auto error = answer.find("error");
  Json error_value = error != answer.end() ? *error : Json(nullptr);
  logging::warn(LOG, "[restart_run] Retry tap failed: {}", error_value.dump());
  return Json{{"event", "restart_failed"}, {"automation", NAME}, {"error", error_value}};
}

}  // namespace automations::restart_run
