/*
 * Fires the Nuke button once per scheduled fleet wave and remembers the wave it fired at, so the
 * same fleet is not served twice. Each observed frame first updates the hold on claim visits from
 * the tracker's wave, then must pass freshness, scene and button checks before the tap logic runs.
 * That logic detects a restarted run, compares the wave with the next target, sends the tap and
 * records the result. Targets are computed from the last fired wave, which is kept in the
 * database; dry runs keep their own value in memory. The tracker is shared and locked in short
 * scopes, and a poisoned lock yields no wave or target.
 */
#include "automations/nuke_fleet.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "adb.hpp"
#include "automations/identities.hpp"
#include "config.hpp"
#include "game_state.hpp"
#include "logging.hpp"

namespace automations::nuke_fleet {

// Columns are tier, first fleet wave, interval and the optional wave where bonus fleets begin.
// Tier 14 therefore has main fleets at 2495, 3495, 4495 and so on, plus bonus fleets every 100
// waves from 11750. The "legends" row is reached only by choosing it in the settings, because the
// automatic tier is looked up as digits.
const std::array<FleetRow, 25> FLEET_TABLE{{
    {"1", 15000, 100, std::nullopt},   {"2", 14750, 100, std::nullopt},  {"3", 14500, 100, std::nullopt},
    {"4", 14250, 100, std::nullopt},   {"5", 14000, 100, std::nullopt},  {"6", 13750, 100, std::nullopt},
    {"7", 13500, 100, std::nullopt},   {"8", 13250, 100, std::nullopt},  {"9", 13000, 100, std::nullopt},
    {"10", 12750, 100, std::nullopt},  {"11", 12500, 100, std::nullopt}, {"12", 12250, 100, std::nullopt},
    {"13", 12000, 100, std::nullopt},  {"14", 2495, 1000, 11750},        {"15", 1495, 750, 11500},
    {"16", 995, 500, 11250},           {"17", 495, 250, 11000},          {"18", 95, 100, 10750},
    {"19", 45, 50, 10500},             {"20", 5, 10, 10250},             {"21", 5, 10, 10000},
    {"22", 5, 10, 10000},              {"23", 5, 10, 10000},             {"24", 5, 10, 10000},
    {"legends", 895, 30, std::nullopt},
}};

namespace {

constexpr std::string_view LOG = "app_lib::automations::nuke_fleet";
// Limits one hold, so a target that is never served cannot keep claim visits waiting for good.
constexpr auto HOLD_FOR = std::chrono::seconds(90);

// Null means an unknown tier; configure uses that as its validity test. The pointer refers to the
// static table, so it stays valid.
const FleetRow* row_of(std::string_view tier) {
  for (const auto& row : FLEET_TABLE)
    if (row.tier == tier) return &row;
  return nullptr;
}

// first when h < first, else the next fleet after h; none past the 64-bit range.
std::optional<std::int64_t> main_target(std::int64_t h, std::uint64_t first_u, std::uint64_t interval_u) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Rejecting a zero interval here protects the division below, and the upper bounds make both
  // casts lossless.
  if (first_u > max || interval_u == 0 || interval_u > max) return std::nullopt;
  auto first = static_cast<std::int64_t>(first_u), interval = static_cast<std::int64_t>(interval_u);
  if (h < first) return first;
  // Counts whole intervals from the first fleet, so a late shot does not shift the schedule: first
  // 2495, interval 1000 and h 3600 give 1105 / 1000 + 1 = 2 steps, hence 4495 and not 4600. A shot
  // exactly at 2495 gives 3495.
  std::int64_t steps = (h - first) / interval + 1, offset = 0, target = 0;
  if (__builtin_mul_overflow(interval, steps, &offset) || __builtin_add_overflow(first, offset, &target))
    return std::nullopt;
  return target;
}

// Bonus fleets come every 100 waves from g. The remainder is taken off before adding 100: with g
// 11750, h 11803 gives 11803 - 53 + 100 = 11850.
std::optional<std::int64_t> bonus_target(std::int64_t h, std::uint64_t g_u) {
  if (g_u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  auto g = static_cast<std::int64_t>(g_u);
  if (h < g) return g;
  std::int64_t target = 0;
  if (__builtin_add_overflow(h - (h - g) % 100, 100, &target)) return std::nullopt;
  return target;
}

Json or_null(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

NukeFleetAutomation::NukeFleetAutomation(std::shared_ptr<db::Database> db, SharedTracker tracker,
                                         const YAML::Node& config_root, ClockPtr clock, InputRoute route)
    : db_(std::move(db)),
      tracker_(std::move(tracker)),
      clock_(std::move(clock)),
      route_(std::move(route)),
      next_tap_(clock_->now()) {
  if (db_) {
    if (auto stored = db_->get_setting(LAST_FIRED_KEY); stored && *stored) {
      const Json& v = **stored;
      // The JSON library also reports unsigned numbers as integers, so the two kinds are told
      // apart before reading. Zero, negative or oversized stored values leave last_fired_ empty.
      if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() > 0) last_fired_ = v.get<std::int64_t>();
      else if (v.is_number_unsigned() && v.get<std::uint64_t>() > 0 &&
               v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        last_fired_ = static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
  }
  YAML::Node section = config::key(config_root, "nuke_fleet");
  if (section.IsMap()) {
    Json settings = config::to_json(section);
    enabled_ = util::json::get_bool(settings, "enabled").value_or(false);
    // The section goes through the same checks as settings from the window, so bad values keep the
    // defaults.
    configure(settings.get_ref<const Json::object_t&>());
  }
}

std::string_view NukeFleetAutomation::description() const { return description_of("nuke_fleet"); }

std::vector<Json> NukeFleetAutomation::settings_schema() const {
  Json tiers = Json::array({Json{{"value", "auto"}, {"label", "Automatic (current tier)"}}});
  // Built from the same table that configure checks against, so each tier offered here is accepted
  // there. The number ranges below likewise have to match the clamps in configure.
  for (const auto& row : FLEET_TABLE) {
    std::string label = row.tier == "legends" ? std::string("Legends") : "Tier " + std::string(row.tier);
    tiers.push_back(Json{{"value", row.tier}, {"label", label}});
  }
  return {
      Json{{"key", "mode"},
           {"label", "Schedule"},
           {"type", "select"},
           {"value", mode_},
           {"options", Json::array({Json{{"value", "fleet_table"}, {"label", "Predefined fleets"}},
                                    Json{{"value", "custom"}, {"label", "Custom waves"}}})}},
      Json{{"key", "first_wave"}, {"label", "First Wave (custom)"}, {"type", "number"}, {"value", first_wave_},
           {"min", 1}, {"max", 1000000}, {"step", 1}},
      Json{{"key", "interval_waves"}, {"label", "Every X Waves (custom)"}, {"type", "number"},
           {"value", interval_waves_}, {"min", 1}, {"max", 1000000}, {"step", 1}},
      Json{{"key", "tier"}, {"label", "Fleet Tier"}, {"type", "select"}, {"value", tier_}, {"options", tiers}},
      Json{{"key", "include_bonus"}, {"label", "Include Bonus Fleets"}, {"type", "bool"}, {"value", include_bonus_}},
      Json{{"key", "match_threshold"}, {"label", "Button Match Threshold"}, {"type", "number"},
           {"value", match_threshold_}, {"min", 0.5}, {"max", 1}, {"step", 0.05}},
      Json{{"key", "post_tap_cooldown"}, {"label", "Post-Tap Cooldown (s)"}, {"type", "number"},
           {"value", post_tap_cooldown_}, {"min", 0}, {"max", 60}, {"step", 1}},
  };
}

// Applies the keys that are present and well typed; a missing or invalid one keeps its current
// value.
void NukeFleetAutomation::configure(const Settings& settings) {
  auto find = [&settings](const char* key) -> const Json* {
    auto it = settings.find(key);
    return it == settings.end() ? nullptr : &it->second;
  };
  if (auto v = find("mode"); v && v->is_string() && (*v == "fleet_table" || *v == "custom")) mode_ = v->get<std::string>();
  // Clamps whole numbers to 1-1000000, so -5 becomes 1 and the interval can never be zero.
  // Fractional numbers are ignored. Unsigned values are handled first because a large one would
  // not fit the signed read.
  auto waves = [](const Json& v) -> std::optional<std::uint64_t> {
    if (v.is_number_unsigned()) return std::min<std::uint64_t>(std::max<std::uint64_t>(v.get<std::uint64_t>(), 1), 1000000);
    if (v.is_number_integer()) return static_cast<std::uint64_t>(std::clamp<std::int64_t>(v.get<std::int64_t>(), 1, 1000000));
    return std::nullopt;
  };
  if (auto v = find("first_wave")) {
    if (auto w = waves(*v)) first_wave_ = *w;
  }
  if (auto v = find("interval_waves")) {
    if (auto w = waves(*v)) interval_waves_ = *w;
  }
  if (auto v = find("tier"); v && v->is_string() && (*v == "auto" || row_of(v->get_ref<const std::string&>())))
    tier_ = v->get<std::string>();
  if (auto v = find("include_bonus"); v && v->is_boolean()) include_bonus_ = v->get<bool>();
  // Not-a-number has no place in a range and is ignored; infinities take the nearer bound.
  if (auto v = find("match_threshold"); v && v->is_number() && !std::isnan(v->get<double>()))
    match_threshold_ = std::clamp(v->get<double>(), 0.5, 1.0);
  if (auto v = find("post_tap_cooldown"); v && v->is_number() && !std::isnan(v->get<double>()))
    post_tap_cooldown_ = std::clamp(v->get<double>(), 0.0, 60.0);
  // Ends any running cooldown, so new settings apply from the next frame.
  next_tap_ = now();
}

// Takes the tracker lock itself in automatic mode, so callers release theirs first. None means
// that no target can be worked out, for instance while the tier is unread or has no row.
std::optional<std::int64_t> NukeFleetAutomation::next_target(bool dry_run) const {
  std::uint64_t first = first_wave_, interval = interval_waves_;
  std::optional<std::uint64_t> bonus;
  if (mode_ != "custom") {
    std::string tier = tier_;
    if (tier == "auto") {
      auto guard = tracker_->lock();
      if (guard.poisoned()) return std::nullopt;
      auto read = guard->current_tier(now());
      if (!read) return std::nullopt;
      tier = std::to_string(*read);
    }
    const FleetRow* row = row_of(tier);
    if (!row) return std::nullopt;
    first = row->first;
    interval = row->interval;
    bonus = row->bonus;
  }
  std::int64_t h = 0;
  // A dry run starts from the real last shot until it has a value of its own; a stored 0 counts as
  // such a value and hides last_fired_.
  if (dry_run) h = dry_last_fired_ ? *dry_last_fired_ : last_fired_.value_or(0);
  else h = last_fired_.value_or(0);
  auto target = main_target(h, first, interval);
  if (!target) return std::nullopt;
  if (include_bonus_ && bonus) {
    auto b = bonus_target(h, *bonus);
    if (!b) return std::nullopt;
    // The earlier schedule wins. On tier 14 after a shot at 11495, the main target is 12495 and
    // the bonus target 11750, so 11750 is returned.
    return std::min(*target, *b);
  }
  return target;
}

bool NukeFleetAutomation::holds_claim_visits() const {
  return enabled_ && hold_start_ && now() - *hold_start_ < HOLD_FOR;
}

std::optional<Json> NukeFleetAutomation::on_observed_frame(const Frame& frame, const game_state::Snapshot& snapshot,
                                                           std::string_view serial, bool dry_run) {
  const Instant t = now();
  std::optional<std::int64_t> wave;
  {
    auto guard = tracker_->lock();
    if (!guard.poisoned()) wave = guard->current_wave(t);
  }
  if (auto target = next_target(dry_run); target && wave) {
    // The hold opens ten waves ahead: for target 2495 it starts at wave 2485. It starts once per
    // target, so its time limit is not renewed by later frames. This runs before the frame checks
    // so that it does not depend on a visible button.
    if (*wave < *target - 10) {
      hold_start_.reset();
    } else if (!hold_start_ || *target != held_target_) {
      logging::info(LOG, "Nuke Fleet holding claim visits for wave {} (current {})", *target, *wave);
      held_target_ = *target;
      hold_start_ = t;
    }
  }

  const int width = frame.image.cols, height = frame.image.rows;
  // The snapshot must describe this very frame, and the screen epoch must be unchanged, or the tap
  // could land on a screen other than the one examined.
  const bool usable = t - frame.captured_at <= battle_kit::FRAME_MAX_AGE && snapshot.captured_at &&
                      *snapshot.captured_at == frame.captured_at && frame.screen_epoch == adb::screen_epoch() &&
                      snapshot.visibility == game_state::AppVisibility::foreground &&
                      snapshot.scene == game_state::Scene::battle && snapshot.frame &&
                      static_cast<std::int64_t>(snapshot.frame->width) == width &&
                      static_cast<std::int64_t>(snapshot.frame->height) == height;
  if (!usable || !snapshot.run_controls) return std::nullopt;
  const auto& obs = *snapshot.run_controls;
  if (!obs.battle_visible || obs.nuke != run_controls::NukeState::ready || !obs.nuke_target) return std::nullopt;
  const auto& nuke = *obs.nuke_target;
  const cv::Rect& b = nuke.bounds;
  // The negated comparison also rejects a not-a-number confidence. The sums are widened to 64 bits
  // so that they cannot overflow.
  if (!(nuke.confidence >= match_threshold_) || b.x < 0 || b.y < 0 || b.width <= 0 || b.height <= 0 ||
      static_cast<std::int64_t>(b.x) + b.width > width || static_cast<std::int64_t>(b.y) + b.height > height)
    return std::nullopt;

  return tick_with(dry_run, nuke, adb::Tap{b.x + b.width / 2, b.y + b.height / 2},
                   route_(serial, frame.screen_epoch, dry_run));
}

std::optional<Json> NukeFleetAutomation::tick_with(bool dry_run, const screen_controls::Target& nuke, adb::Tap point,
                                                   const InputSender& send) {
  std::int64_t w = 0;
  std::optional<std::int64_t> tier;
  {
    auto guard = tracker_->lock();
    if (guard.poisoned()) return std::nullopt;
    auto scheduled = guard->fresh_scheduled_wave(now());
    if (!scheduled) return std::nullopt;
    w = *scheduled;
    tier = guard->current_tier(now());
  }
  // Switching between dry and real mode drops the previous rehearsal's progress and cooldown.
  if (dry_run != dry_mode_) {
    next_tap_ = now();
    dry_last_fired_.reset();
    dry_mode_ = dry_run;
  }
  std::optional<std::int64_t> reference = last_fired_;
  if (dry_run && dry_last_fired_) reference = dry_last_fired_;
  // The comparison with the last shot also catches a run restarted while the program was closed:
  // with 4495 stored, a first reading of 120 means a new run.
  const bool restarted = (last_seen_wave_ && w < *last_seen_wave_) || (reference && w < *reference) ||
                         (last_seen_tier_ && tier && *tier != *last_seen_tier_);
  if (restarted) {
    if (dry_run) {
      // Zero rather than empty, so the rehearsal starts over while the real last shot stays
      // untouched.
      dry_last_fired_ = 0;
    } else {
      // Cleared only once the store holds it, so a failed write is tried again next frame.
      if (auto stored = db_->set_setting(LAST_FIRED_KEY, nullptr); !stored) {
        logging::error(LOG, "Nuke Fleet reset failed: {}", stored.error());
        return std::nullopt;
      }
      last_fired_.reset();
      dry_last_fired_.reset();
    }
    next_tap_ = now();
  }
  // Updated only after a successful reset; the early return above leaves the old values, so the
  // next call detects the same restart.
  last_seen_wave_ = w;
  last_seen_tier_ = tier;

  auto target = next_target(dry_run);
  // Fleets already passed collapse into one shot: with target 2495 first seen at wave 3600, it
  // fires at once and the next target is 4495.
  if (!target || w < *target || now() < next_tap_) return std::nullopt;

  Json reply = send(point);
  auto ok = reply.is_object() ? reply.find("ok") : reply.end();
  // Anything but a boolean true counts as failure. Neither the last shot nor the cooldown changes
  // then, so the next suitable frame tries again.
  if (!(reply.is_object() && ok != reply.end() && ok->is_boolean() && ok->get<bool>())) {
    Json error = reply.is_object() && reply.contains("error") ? reply["error"] : Json(nullptr);
    logging::warn(LOG, "Nuke Fleet tap failed: {}", util::json::dump(error));
    return std::nullopt;
  }
  if (dry_run) {
    dry_last_fired_ = w;
  } else {
    // Set before the write because the tap has already gone out; if storing fails, memory still
    // prevents a second shot at this fleet.
    last_fired_ = w;
    if (auto stored = db_->set_setting(LAST_FIRED_KEY, w); !stored)
      logging::error(LOG, "Nuke Fleet persistence failed: {}", stored.error());
  }
  ++fires_;
  next_tap_ = now() + battle_kit::from_secs(post_tap_cooldown_);
  return Json{{"event", "nuke_fleet_fired"}, {"automation", "nuke_fleet"}, {"wave", w},
              {"target_wave", *target},      {"x", point.x},                {"y", point.y},
              {"confidence", std::round(nuke.confidence * 1000.0) / 1000.0},      {"dry_run", dry_run}};
}

// Keeps last_fired_, so a lower wave on the new device is still recognised as a new run.
void NukeFleetAutomation::on_device_changed() {
  last_seen_wave_.reset();
  last_seen_tier_.reset();
  dry_last_fired_.reset();
  hold_start_.reset();
  next_tap_ = now();
}

Json NukeFleetAutomation::get_status() const {
  std::optional<std::int64_t> wave;
  {
    auto guard = tracker_->lock();
    if (!guard.poisoned()) wave = guard->current_wave(now());
  }
  // Uses the mode of the last tick, so during a rehearsal the status shows the rehearsal's next
  // wave.
  auto target = next_target(dry_mode_);
  std::string_view state = "waiting_for_wave";
  if (!target) state = "waiting_for_tier";
  else if (wave && *wave >= *target) state = "waiting_for_nuke";
  return Json{{"current_wave", or_null(wave)}, {"fires", fires_},         {"holding_claims", holds_claim_visits()},
              {"next_wave", or_null(target)},  {"state", state}};
}

}  // namespace automations::nuke_fleet
