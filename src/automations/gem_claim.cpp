/*
 * Claims two kinds of gem by tapping them: one that stays in place, after a random delay, and one
 * that moves, at a predicted point. Both scan, tap and then sit out a cooldown; the first also has
 * a delay phase in which the gem must stay in view. A frame is judged by a reading held for it or,
 * without one, by the shared detector under its lock. Taps leave through the input route together
 * with the frame's screen epoch, and an answer that was lost counts as a claim.
 */
#include "automations/gem_claim.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "adb.hpp"
#include "game_state.hpp"
#include "logging.hpp"
#include "vision.hpp"

namespace automations::gem_claim {

namespace {

constexpr const char* LOG = "app_lib::automations::gem_claim";
constexpr const char* STATIC = "static_gem";
constexpr double MAX_DELAY = 30.0;

// One generator per thread, so draws need no lock. Two draws from the random device are joined to
// fill the 64-bit seed.
std::mt19937_64& generator() {
  thread_local std::mt19937_64 rng([] {
    std::random_device source;
    return (static_cast<std::uint64_t>(source()) << 32) ^ source();
  }());
  return rng;
}

double draw(double lo, double hi) {
  // Equal bounds mean a fixed delay and need no draw; reversed bounds would break the
  // distribution's precondition.
  if (lo >= hi) return lo;
  // Closed interval: the upper bound itself can come out.
  return std::uniform_real_distribution<double>(lo, std::nextafter(hi, INFINITY))(generator());
}
// Both ends can come out, and `lo` must not exceed `hi`; the tap code meets this by passing a
// range from -n to n.
std::int32_t draw(std::int32_t lo, std::int32_t hi) {
  return std::uniform_int_distribution<std::int32_t>(lo, hi)(generator());
}

// A missing key and a value of another type both read as not given, so the caller keeps its old
// setting. Integers are accepted as well.
std::optional<double> number(const Settings& s, const char* key) {
  auto it = s.find(key);
  if (it == s.end() || !it->second.is_number()) return std::nullopt;
  return it->second.get<double>();
}

// Infinity takes the fallback too, not the nearer bound, and NaN never reaches the clamp, which
// would let it through.
double clamp_or(double v, double lo, double hi, double not_finite) {
  if (!std::isfinite(v)) return not_finite;
  return std::clamp(v, lo, hi);
}


// A tap that reached the phone and whose answer was lost: the gem may well be gone, so it is
// claimed as tapped, with a note that says why, and never tapped again.
bool outcome_unknown(const Json& answer) {
  // The type is checked first because `get_ref` throws when the value is not a string.
  auto it = answer.find("outcome");
  return it != answer.end() && it->is_string() && it->get_ref<const std::string&>() == "unknown";
}
std::string error_text(const Json& answer) {
  auto error = answer.find("error");
  return error != answer.end() && error->is_string() ? error->get<std::string>() : std::string();
}
std::string unknown_note(const Json& answer) {
  return fmt::format("Tap outcome unknown: its answer was lost ({})", error_text(answer));
}

// A frame exactly two seconds old still passes. The unknown epoch is refused on its own, so a
// frame carrying that same value does not count as a match.
bool frame_current(const Frame& frame, Instant now) {
  if (now - frame.captured_at > std::chrono::seconds(2)) return false;
  auto epoch = adb::screen_epoch();
  return epoch != adb::NO_EPOCH && frame.screen_epoch == epoch;
}

// What keeps a gem automation from ever tapping: the templates its detector lacks, read
// without waiting (a busy detector answers with the last reading).
enum class Missing { Nothing, StaticTemplate, MovingTemplate, HudTemplate };

Missing missing_templates(const SharedDetector& detector, bool moving, std::atomic<int>& last) {
  if (!detector) return Missing::Nothing;
  // The model finds gems without templates; only the legacy detectors need them.
  auto vision_status = vision::status();
  if (!vision_status.is_object() || vision_status.value("active", "") != "legacy") return Missing::Nothing;
  // A poisoned detector is treated like a busy one: the value stored by the last successful look
  // is returned. For the moving gem, a missing gem template is reported ahead of a missing stats
  // template.
  if (auto g = detector->try_lock(); g && !g->poisoned()) {
    Missing m = Missing::Nothing;
    if (!moving && (*g)->static_templates.empty()) m = Missing::StaticTemplate;
    if (moving && (*g)->moving_templates.empty()) m = Missing::MovingTemplate;
    else if (moving && (*g)->hud_templates.empty()) m = Missing::HudTemplate;
    last.store(static_cast<int>(m));
  }
  return static_cast<Missing>(last.load());
}

std::string_view missing_note(Missing m) {
  switch (m) {
    case Missing::StaticTemplate:
      return "No static gem template is loaded: list one under static_gem: templates: in config.yaml, with "
             "static_gem: enabled: true (for example templates/static_gem.png in the template folder).";
    case Missing::MovingTemplate:
      return "No moving gem template is loaded: list one under moving_gem: templates: in config.yaml, with "
             "moving_gem: enabled: true (for example templates/moving_gem.png in the template folder).";
    case Missing::HudTemplate:
      return "The battle stats template templates/stats.png is missing from the template folder: without it the "
             "battle screen is not recognised and moving gems are not searched.";
    case Missing::Nothing: break;
  }
  return "";
}

// Why the model, which would find gems without templates, is not the one in use: the reason
// it fell back (the model file looked for and its folder, for one), or nothing when the
// setting chose the templates.
std::string model_note() {
  auto vision_status = vision::status();
  if (!vision_status.is_object() || vision_status.value("chosen", "") != "model") return "";
  auto fallback = vision_status.find("fallback");
  if (fallback == vision_status.end() || !fallback->is_string()) return "";
  // Begins with a space because it is appended directly to the template note.
  return " The detector model, which needs no template, is not in use: " + fallback->get<std::string>() + ".";
}

// The state and note a status shows while templates are missing.
void put_missing(Json& status, Missing m) {
  // Otherwise the phase name written by the caller is replaced in the status only; the
  // automation's own phase does not change.
  if (m == Missing::Nothing) return;
  status["state"] = "waiting_for_gem_template";
  status["note"] = std::string(missing_note(m)) + model_note();
}

}  // namespace

std::string_view to_string(ClaimPhase phase) {
  switch (phase) {
    case ClaimPhase::Scanning: return "scanning";
    case ClaimPhase::Delay: return "delay";
    case ClaimPhase::Cooldown: return "cooldown";
  }
  return "scanning";
}

// `deadline_` is computed from `clock_`, so the class must declare `clock_` first: members are
// initialised in declaration order, not in the order of this list.
StaticGemAutomation::StaticGemAutomation(SharedDetector detector, ClockPtr clock, InputRoute route)
    : detector_(std::move(detector)), clock_(std::move(clock)), route_(std::move(route)), deadline_(clock_->now()) {}

std::string_view StaticGemAutomation::name() const { return STATIC; }
std::string_view StaticGemAutomation::description() const { return description_of(STATIC); }

void StaticGemAutomation::set_detector_threshold() {
  if (!detector_) return;
  auto g = detector_->lock();
  // After a poisoned lock the detector keeps its previous threshold, while the field already shows
  // the new one.
  if (g.poisoned()) return;
  g->static_threshold = match_threshold_;
}

void StaticGemAutomation::init_from_config(const YAML::Node& root) {
  auto section = static_gem_section(root);
  if (!section) return;
  enabled_ = section->enabled;
  // The detector searches only within the window's range, so the field says what is used.
  match_threshold_ = detector::clamp_static_threshold(section->match_threshold);
  claim_delay_min_ = section->claim_delay_min;
  claim_delay_max_ = section->claim_delay_max;
  post_claim_cooldown_ = section->post_claim_cooldown;
  normalise_delays();
  // A claim already waiting under the old delays is dropped and scanning starts afresh; the claim
  // count is kept.
  pending_.reset();
  deadline_ = clock_->now();
  phase_ = ClaimPhase::Scanning;
}

// Brings both delays into 0 to 30 s and into order: 5 and 2 become 2 and 5. The minimum is settled
// first because it stands in for a maximum that is not finite, while a minimum that is not finite
// becomes 0.
void StaticGemAutomation::normalise_delays() {
  double a = clamp_or(claim_delay_min_, 0.0, MAX_DELAY, 0.0);
  double b = clamp_or(claim_delay_max_, 0.0, MAX_DELAY, a);
  claim_delay_min_ = std::min(a, b);
  claim_delay_max_ = std::max(a, b);
}

void StaticGemAutomation::configure(const Settings& settings) {
  if (!settings.empty()) {
    if (auto v = number(settings, "match_threshold")) {
      match_threshold_ = detector::clamp_static_threshold(*v);
      set_detector_threshold();
    }
    // NaN is stored on purpose, so that `normalise_delays` can put its fallback in place. Infinity
    // is brought to a bound here, before that function would treat it as not finite.
    if (auto v = number(settings, "claim_delay_min")) claim_delay_min_ = std::isnan(*v) ? *v : std::clamp(*v, 0.0, MAX_DELAY);
    if (auto v = number(settings, "claim_delay_max")) claim_delay_max_ = std::isnan(*v) ? *v : std::clamp(*v, 0.0, MAX_DELAY);
  }
  // Runs even for empty settings and must follow both assignments, since either new bound may have
  // passed the other.
  normalise_delays();
  if (settings.empty()) return;
  if (auto v = number(settings, "post_claim_cooldown"); v && !std::isnan(*v)) post_claim_cooldown_ = std::clamp(*v, 0.0, 600.0);
  if (auto it = settings.find("click_jitter_px"); it != settings.end() && it->second.is_number_integer()) {
    // Large unsigned values are read as unsigned, so they cannot turn negative on the way. 500
    // becomes 200, -3 becomes 0, and a value beyond the signed 64-bit range is ignored.
    if (it->second.is_number_unsigned()) {
      auto u = it->second.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) click_jitter_px_ = static_cast<std::int32_t>(std::min<std::uint64_t>(u, 200));
    } else {
      click_jitter_px_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(it->second.get<std::int64_t>(), 0, 200));
    }
  }
}

std::vector<Json> StaticGemAutomation::settings_schema() const {
  // The ranges offered here are narrower than what `configure` accepts for two settings: the
  // cooldown stops at 60 instead of 600, and the jitter at 50 instead of 200.
  return {number_descriptor("match_threshold", "Match Threshold", match_threshold_, 0.1, 1.0, 0.05),
          number_descriptor("claim_delay_min", "Claim Delay Min (s)", claim_delay_min_, 0.0, 30.0, 0.1),
          number_descriptor("claim_delay_max", "Claim Delay Max (s)", claim_delay_max_, 0.0, 30.0, 0.1),
          number_descriptor("post_claim_cooldown", "Post-Claim Cooldown (s)", post_claim_cooldown_, 0.0, 60.0, 0.5),
          number_descriptor("click_jitter_px", "Click Jitter (px)", click_jitter_px_, 0, 50, 1)};
}

Json StaticGemAutomation::get_status() const {
  Json status{{"state", std::string(to_string(phase_))}, {"claims", claims_}};
  put_missing(status, missing_templates(detector_, false, missing_));
  return status;
}

// Holds from the first sighting until two seconds after the tap is due. With a deadline at 10 s it
// is still true at 12 s and false afterwards.
bool StaticGemAutomation::needs_input_confirmation() const {
  return enabled_ && phase_ == ClaimPhase::Delay && clock_->now() <= deadline_ + std::chrono::seconds(2);
}

std::optional<GemRequest> StaticGemAutomation::gem_request() const {
  if (!enabled_) return std::nullopt;
  // Once the deadline has passed a reading is requested again, even though the phase still says
  // cooldown until a later call changes it.
  if (phase_ == ClaimPhase::Cooldown && clock_->now() < deadline_) return std::nullopt;
  // The last two values take the place of the tap lead and frame count that the moving gem passes:
  // no lead, and a single sighting is enough.
  return GemRequest{GemKind::Static, match_threshold_, 0.0, 1};
}

// Drops a held reading and a claim that is waiting, but leaves a cooldown running, so a lost frame
// cannot cut the cooldown short.
void StaticGemAutomation::reset() {
  held_.reset();
  if (phase_ == ClaimPhase::Delay) {
    pending_.reset();
    phase_ = ClaimPhase::Scanning;
  }
}

std::optional<Json> StaticGemAutomation::on_tick_without_frame(std::string_view, bool) {
  reset();
  return std::nullopt;
}

// Unlike `reset`, this also ends a cooldown, which belonged to the gem claimed on the previous
// device.
void StaticGemAutomation::on_device_changed() {
  held_.reset();
  pending_.reset();
  phase_ = ClaimPhase::Scanning;
}

// Lets the cooldown run out without a frame to look at.
std::optional<Json> StaticGemAutomation::on_observation_pending() {
  if (phase_ == ClaimPhase::Cooldown && clock_->now() >= deadline_) phase_ = ClaimPhase::Scanning;
  return std::nullopt;
}

std::optional<Json> StaticGemAutomation::on_observed_frame(const Frame& frame, const game_state::Snapshot& snapshot,
                                                           std::string_view serial, bool dry_run) {
  // The snapshot has to describe this very capture, hence the comparison of the two times. A
  // results screen or an app out of the foreground also cancels a waiting claim.
  if (snapshot.visibility != game_state::AppVisibility::foreground || !snapshot.captured_at ||
      *snapshot.captured_at != frame.captured_at || snapshot.observed_scene == game_state::Scene::results) {
    reset();
    return std::nullopt;
  }
  return on_frame(frame, serial, dry_run);
}

// Takes a frame through at most one claim step: start a delay, keep or drop it, tap, or end a
// cooldown. When the drawn delay is zero, the frame that finds the gem also taps it.
std::optional<Json> StaticGemAutomation::on_frame(const Frame& frame, std::string_view serial, bool dry_run) {
  if (!frame_current(frame, clock_->now())) {
    reset();
    return std::nullopt;
  }
  // The explicit reset is needed because a moved-from optional still counts as filled; without it
  // the same reading would be used for the next frame too.
  std::optional<GemReading> reading = std::move(held_);
  held_.reset();
  std::optional<detector::GemMatch> detection;
  if (phase_ != ClaimPhase::Cooldown) {
    if (reading) {
      detection = reading->detection;
    } else if (detector_) {
      auto g = detector_->lock();
      if (!g.poisoned()) detection = g->detect_static(frame.grey);
    }
  }
  if (phase_ == ClaimPhase::Delay) {
    // A match is the same gem if its label is unchanged and it moved by no more than half the
    // earlier size: 20 pixels for a width of 40. It dereferences `detection`, so the test for a
    // value has to come before the call.
    auto same_place = [&](const detector::GemMatch& p) {
      return detection->label == p.label && std::abs(detection->x - p.x) <= p.width / 2 &&
             std::abs(detection->y - p.y) <= p.height / 2;
    };
    // A changed epoch ends the claim even if the gem looks the same. The frame that ends it does
    // not open a new one; scanning resumes with the next.
    bool kept = pending_ && pending_->screen_epoch == frame.screen_epoch && detection && same_place(pending_->match);
    if (!kept) {
      pending_.reset();
      phase_ = ClaimPhase::Scanning;
      return std::nullopt;
    }
    // The tap then uses the newest position, and the next comparison starts from it, so a slow
    // drift is tolerated.
    pending_->match = *detection;
  } else if (phase_ == ClaimPhase::Scanning && detection) {
    double lo = std::min(claim_delay_min_, claim_delay_max_), hi = std::max(claim_delay_min_, claim_delay_max_);
    double d = draw(lo, hi);
    pending_ = Pending{*detection, frame.screen_epoch};
    // Set once, at the first sighting; later sightings move the match but do not put the tap off.
    deadline_ = clock_->now() + secs_duration(d, 0.0);
    phase_ = ClaimPhase::Delay;
    logging::info(LOG, "[{}] Match found — will click in {:.1f}s", STATIC, d);
  }

  Instant now = clock_->now();
  if (phase_ == ClaimPhase::Scanning) return std::nullopt;
  // Detection was skipped for this frame, so the call that ends the cooldown has nothing to claim.
  if (phase_ == ClaimPhase::Cooldown) {
    if (now < deadline_) return std::nullopt;
    phase_ = ClaimPhase::Scanning;
    logging::info(LOG, "[{}] Cooldown over — scanning again", STATIC);
    return std::nullopt;
  }
  if (now < deadline_) return std::nullopt;

  std::optional<Json> event;
  // The age is tested again because detection, or the wait for its lock, may have taken time since
  // the first test.
  if (pending_ && now - frame.captured_at <= std::chrono::seconds(2)) {
    const detector::GemMatch m = pending_->match;
    // The point varies by a quarter of the size each way, plus the jitter. A match 40 wide with a
    // jitter of 5 lands at most 15 pixels from its x. The floor of 1 keeps some spread for tiny
    // matches.
    std::int32_t sx = std::max(m.width / 4, 1), sy = std::max(m.height / 4, 1);
    std::int32_t j = std::clamp(click_jitter_px_, 0, 200);
    std::int32_t dx = draw(-sx, sx), dy = draw(-sy, sy), jx = draw(-j, j), jy = draw(-j, j);
    // Inside the frame: a point past its edge would reach another part of the screen.
    std::int32_t x = std::clamp(m.x + dx + jx, 0, std::max(frame.grey.cols - 1, 0));
    std::int32_t y = std::clamp(m.y + dy + jy, 0, std::max(frame.grey.rows - 1, 0));
    Json answer = route_(serial, frame.screen_epoch, dry_run)(adb::Tap{x, y});
    auto ok = answer.find("ok");
    const bool unknown = outcome_unknown(answer);
    // Only a boolean true counts as success; a missing or differently typed `ok` is a failure,
    // unless the outcome is unknown.
    if (unknown || (ok != answer.end() && ok->is_boolean() && ok->get<bool>())) {
      if (unknown)
        logging::warn(LOG, "Tap outcome unknown for '{}' at ({}, {}): {}; not sent again, counted as claimed", m.label, x,
                      y, error_text(answer));
      else
        logging::info(LOG, "Resolved tap target for '{}' at ({}, {})", m.label, x, y);
      // The coordinates reported are those of the match, not the randomised point that was tapped.
      // The confidence is rounded to three decimals, so 0.98765 becomes 0.988.
      event = Json{{"event", "claim"},
                   {"automation", STATIC},
                   {"gem_type", STATIC},
                   {"template", m.label},
                   {"x", m.x},
                   {"y", m.y},
                   {"confidence", std::round(m.confidence * 1000.0) / 1000.0},
                   {"dry_run", dry_run},
                   {"gem_amount", m.gem_amount ? Json(*m.gem_amount) : Json(nullptr)}};
      if (unknown) (*event)["note"] = unknown_note(answer);
    } else {
      logging::error(LOG, "Tap failed for '{}': {}", m.label, error_text(answer));
    }
  }
  // Reached after a claimed, failed or skipped tap alike, so a failing tap is not repeated before
  // the cooldown is over. Only an event raises the claim count.
  pending_.reset();
  deadline_ = now + secs_duration(post_claim_cooldown_, 5.0);
  phase_ = ClaimPhase::Cooldown;
  logging::info(LOG, "[{}] Entering cooldown ({:.1f}s)", STATIC, post_claim_cooldown_);
  if (event) ++claims_;
  return event;
}

// ---- moving gem ----------------------------------------------------------------------------

namespace {
constexpr const char* MOVING = "moving_gem";

// Limits the value before narrowing, which could otherwise change it to something unrelated:
// 5000000000 becomes 2147483647.
std::int32_t saturate_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}
}  // namespace

MovingGemAutomation::MovingGemAutomation(SharedDetector detector, ClockPtr clock, InputRoute route)
    : detector_(std::move(detector)), clock_(std::move(clock)), route_(std::move(route)), deadline_(clock_->now()) {}

std::string_view MovingGemAutomation::name() const { return MOVING; }
std::string_view MovingGemAutomation::description() const { return description_of(MOVING); }

// Makes the shared detector forget the sightings it has followed, for use where the sequence of
// frames is broken.
void MovingGemAutomation::reset_tracking() {
  if (!detector_) return;
  auto g = detector_->lock();
  if (!g.poisoned()) g->reset_moving_track();
}

void MovingGemAutomation::init_from_config(const YAML::Node& root) {
  auto section = moving_gem_section(root);
  if (!section) return;
  enabled_ = section->enabled;
  match_threshold_ = section->match_threshold;
  post_claim_cooldown_ = section->post_claim_cooldown;
  // A count below one means every sighting confirms; beyond 32 bits it saturates.
  confirm_frames_ = std::max(saturate_i32(section->confirm_frames), 1);
  phase_ = ClaimPhase::Scanning;
  tap_lead_secs_ = section->tap_lead_secs;
}

// Runs in full even when the value does not change: a cooldown ends, and sightings from before the
// call cannot help confirm a gem after it.
void MovingGemAutomation::set_enabled(bool enabled) {
  phase_ = ClaimPhase::Scanning;
  reset_tracking();
  enabled_ = enabled;
}

std::optional<GemRequest> MovingGemAutomation::gem_request() const {
  if (!enabled_) return std::nullopt;
  if (phase_ == ClaimPhase::Cooldown && clock_->now() < deadline_) return std::nullopt;
  return GemRequest{GemKind::Moving, match_threshold_, tap_lead_secs_, static_cast<std::uint32_t>(confirm_frames_)};
}

std::optional<Duration> MovingGemAutomation::capture_refresh_after() const {
  // No refresh is asked for during a cooldown, when `on_frame` would ignore the capture anyway.
  if (phase_ == ClaimPhase::Cooldown && clock_->now() < deadline_) return std::nullopt;
  return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(500));
}

// These words are compared with the status text taken from the detector or a reading, so both
// sides must keep the same spelling or the extra frame is no longer requested.
bool MovingGemAutomation::needs_confirmation_frame() const {
  return enabled_ && phase_ == ClaimPhase::Scanning &&
         (detection_status_ == "confirming_candidate" || detection_status_ == "confirmation_inconsistent" ||
          detection_status_ == "confirmation_gap_too_long");
}

void MovingGemAutomation::note_frame(const Frame& frame) {
  frame_size_ = std::pair{frame.image.cols, frame.image.rows};
  auto age = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - frame.captured_at).count();
  // A capture time ahead of the clock gives a negative age, which would become a huge number as
  // unsigned; it is shown as 0.
  capture_age_ms_ = static_cast<std::uint64_t>(std::max<std::int64_t>(age, 0));
}

void MovingGemAutomation::on_gem_reading_rejected(const Frame& frame, std::string_view reason) {
  note_frame(frame);
  detection_status_ = std::string(reason);
}

void MovingGemAutomation::configure(const Settings& settings) {
  if (settings.empty()) return;
  // NaN leaves the old value in place, while numbers outside the range move to the nearest bound.
  if (auto v = number(settings, "tap_lead_secs"); v && !std::isnan(*v)) tap_lead_secs_ = std::clamp(*v, 0.0, 1.0);
  if (auto v = number(settings, "match_threshold"); v && !std::isnan(*v)) {
    match_threshold_ = std::clamp(*v, 0.55, 1.0);
    if (detector_) {
      auto g = detector_->lock();
      if (!g.poisoned()) g->moving_threshold = match_threshold_;
    }
  }
  if (auto v = number(settings, "post_claim_cooldown"); v && !std::isnan(*v)) post_claim_cooldown_ = std::clamp(*v, 0.0, 60.0);
  if (auto it = settings.find("confirm_frames"); it != settings.end() && it->second.is_number_integer()) {
    // An unsigned value too large for the signed type would come out negative and be clamped to 1,
    // so it is ignored. Other values are limited: 0 becomes 1 and 12 becomes 10.
    bool fits = !it->second.is_number_unsigned() || it->second.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
    if (fits) {
      confirm_frames_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(it->second.get<std::int64_t>(), 1, 10));
      if (detector_) {
        auto g = detector_->lock();
        if (!g.poisoned()) g->confirm_frames = static_cast<std::uint32_t>(confirm_frames_);
      }
    }
  }
}

std::vector<Json> MovingGemAutomation::settings_schema() const {
  return {number_descriptor("match_threshold", "Match Threshold", match_threshold_, 0.55, 1.0, 0.05),
          number_descriptor("post_claim_cooldown", "Post-Claim Cooldown (s)", post_claim_cooldown_, 0.0, 60.0, 0.5),
          number_descriptor("confirm_frames", "Confirm Frames", confirm_frames_, 1, 10, 1),
          number_descriptor("tap_lead_secs", "Tap Lead (s)", tap_lead_secs_, 0.0, 1.0, 0.02)};
}

Json MovingGemAutomation::get_status() const {
  Json status{{"state", std::string(to_string(phase_))},
              {"claims", claims_},
              {"detection_status", detection_status_},
              {"frame_size", frame_size_ ? Json::array({frame_size_->first, frame_size_->second}) : Json(nullptr)},
              {"capture_age_ms", capture_age_ms_ ? Json(*capture_age_ms_) : Json(nullptr)}};
  put_missing(status, missing_templates(detector_, true, missing_));
  return status;
}

std::optional<Json> MovingGemAutomation::on_observation_pending() {
  if (phase_ == ClaimPhase::Cooldown && clock_->now() >= deadline_) phase_ = ClaimPhase::Scanning;
  return std::nullopt;
}

// A cooldown goes on, but the frame details and the track are dropped, so sightings on either side
// of the gap are not joined.
std::optional<Json> MovingGemAutomation::on_tick_without_frame(std::string_view, bool) {
  held_.reset();
  detection_status_ = "capture_missing";
  frame_size_.reset();
  capture_age_ms_.reset();
  reset_tracking();
  return std::nullopt;
}

void MovingGemAutomation::on_device_changed() {
  held_.reset();
  phase_ = ClaimPhase::Scanning;
  // The empty serial does no harm, since that method uses neither of its arguments.
  on_tick_without_frame({}, false);
}

std::optional<Json> MovingGemAutomation::on_frame(const Frame& frame, std::string_view serial, bool dry_run) {
  // The frame that finds the cooldown over is searched at once, unlike with the static gem,
  // because this one may have moved on by the next frame.
  if (phase_ == ClaimPhase::Cooldown) {
    if (clock_->now() < deadline_) return std::nullopt;
    phase_ = ClaimPhase::Scanning;
  }
  note_frame(frame);
  auto too_old = [&] { return clock_->now() - frame.captured_at > std::chrono::seconds(2); };
  if (too_old()) {
    detection_status_ = "capture_expired";
    // The track goes as well, so that the next sighting is not measured against an outdated one.
    reset_tracking();
    return std::nullopt;
  }
  std::optional<GemReading> reading = std::move(held_);
  held_.reset();
  std::optional<detector::GemMatch> detection, target;
  // The lock is held across detection and prediction, so no other user of the detector can alter
  // the track between them. A held reading brings its own target and needs no lock.
  if (!reading) {
    if (!detector_) return std::nullopt;
    auto g = detector_->lock();
    if (g.poisoned()) return std::nullopt;
    detection = g->detect_moving(frame.image, frame.grey, frame.captured_at);
    // Logged only when the status changes, which avoids a line for each frame.
    if (g->status != detection_status_) {
      logging::debug(LOG, "[moving] {}; frame={}, capture_age_ms={}", g->status,
                     frame_size_ ? fmt::format("Some(({}, {}))", frame_size_->first, frame_size_->second) : "None",
                     capture_age_ms_ ? fmt::format("Some({})", *capture_age_ms_) : "None");
      detection_status_ = g->status;
    }
    if (!detection) return std::nullopt;
    target = g->predict_moving_target(*detection, frame.image.cols, frame.image.rows, frame.captured_at, tap_lead_secs_,
                                      clock_->now());
  } else {
    detection_status_ = reading->status;
    detection = reading->detection;
    target = reading->target;
    if (!detection || !target) return std::nullopt;
  }
  // Taking the lock and searching cost time, and a prediction from an old capture no longer points
  // at the gem.
  if (too_old()) {
    detection_status_ = "capture_expired";
    return std::nullopt;
  }
  Json answer = route_(serial, frame.screen_epoch, dry_run)(adb::Tap{target->x, target->y});
  auto ok = answer.find("ok");
  const bool unknown = outcome_unknown(answer);
  // A refused tap starts no cooldown and raises no count, so the next frame may try again. An
  // unknown outcome goes on below as a claim.
  if (!unknown && (ok == answer.end() || !ok->is_boolean() || !ok->get<bool>())) {
    auto error = answer.find("error");
    logging::warn(LOG, "[moving] Tap failed: {}", error != answer.end() ? error->dump() : std::string("null"));
    return std::nullopt;
  }
  if (unknown)
    logging::warn(LOG, "[moving] Tap outcome unknown at ({}, {}): {}; not sent again, counted as claimed", target->x,
                  target->y, error_text(answer));
  ++claims_;
  phase_ = ClaimPhase::Cooldown;
  deadline_ = clock_->now() + secs_duration(post_claim_cooldown_, 5.0);
  // Here the coordinates are the predicted point that was tapped, not the place where the gem was
  // seen.
  Json event{{"event", "claim"},
              {"automation", MOVING},
              {"gem_type", MOVING},
              {"template", detection->label},
              {"x", target->x},
              {"y", target->y},
              {"confidence", std::round(detection->confidence * 1000.0) / 1000.0},
              {"dry_run", dry_run},
              {"gem_amount", 2}};
  if (unknown) event["note"] = unknown_note(answer);
  return event;
}

namespace testing {
// Affects only the calling thread's generator, so a test has to seed the thread that makes the
// draws.
void seed(std::uint64_t value) { generator().seed(value); }
}  // namespace testing

}  // namespace automations::gem_claim
