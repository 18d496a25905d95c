/*
 * Keeps the latest picture of the game and answers for it at a given moment. Worker snapshots
 * enter through accept_runtime_snapshot and replace the held picture; snapshot() copies it out
 * with stale parts removed, and status() turns that copy into JSON. Workshop rows live apart from
 * the picture in remembered_rows, so they outlast an expired or emptied picture. Two counters mark
 * breaks in continuity: generation for the picture and workshop_generation for the rows.
 */
#include "game_state.hpp"

#include "util/math.hpp"

namespace game_state {

namespace {

// Indexed by the enum's numeric value, so the words must keep the order of Scene in the header: a
// value added in one place but not the other shifts names or reads past the end. The same holds
// for the two tables below.
constexpr std::string_view SCENES[] = {"unknown", "loading", "home", "battle", "results", "quests",
                                        "tournament", "guild", "labs", "store", "missions", "events"};
constexpr std::string_view PANELS[] = {"run_menu", "upgrades", "surrender_dialog", "resume_dialog",
                                        "offline_dialog", "daily_gems_reward", "missions_reward"};
constexpr std::string_view VISIBILITIES[] = {"unknown", "foreground", "background", "locked", "unavailable"};

// Stays at the maximum instead of wrapping to 0, which would look like an early generation.
std::uint64_t next(std::uint64_t counter) { return util::saturating_add<std::uint64_t>(counter, 1); }

// Whole milliseconds from `then` to `now`, 0 when `then` is later.
std::int64_t age_ms(Instant then, Instant now) {
  if (then > now) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
}

// A reader observation as a sorted tree, or null.
template <class T>
Json observation(const std::shared_ptr<const T>& value) {
  if (!value) return nullptr;
  return Json(to_json(*value));
}

}  // namespace

std::string_view to_string(Scene scene) { return SCENES[static_cast<std::size_t>(scene)]; }
std::string_view to_string(Panel panel) { return PANELS[static_cast<std::size_t>(panel)]; }
std::string_view to_string(AppVisibility visibility) { return VISIBILITIES[static_cast<std::size_t>(visibility)]; }

Json to_json(const FrameIdentity& frame) {
  Json out = Json::object();
  out["generation"] = frame.generation;
  out["sequence"] = frame.sequence;
  out["width"] = frame.width;
  out["height"] = frame.height;
  return out;
}

Snapshot Snapshot::empty(std::string_view reason) {
  Snapshot s;
  s.reason = reason;
  return s;
}

void GameStateMachine::invalidate(std::string_view reason) {
  // Under other reasons the rows, their generation and last_wave survive.
  if (reason == "geometry_changed" || reason == "device_changed" || reason == "engine_started") {
    remembered_rows.clear();
    workshop_generation = next(workshop_generation);
    last_wave.reset();
  }
  generation = next(generation);
  snapshot_ = Snapshot::empty(reason);
  geometry.reset();
  // The scene count gathered so far belongs to the discarded picture; left in place it would carry
  // over into the next one.
  pending_scene.reset();
  pending_count = 0;
  battle_since.reset();
}

// Unlike invalidate, this keeps the geometry, the pending scene and its count, battle_since and
// the remembered rows.
void GameStateMachine::reset_picture(std::string_view reason) {
  generation = next(generation);
  snapshot_ = Snapshot::empty(reason);
}

void GameStateMachine::accept_runtime_snapshot(const Snapshot& s) {
  if (!s.frame) return;
  const auto& held = snapshot_.frame;
  // held refers into snapshot_, so this comparison must come before the assignment below. A
  // differing sequence alone does not count as another frame, and with no held frame only the
  // workshop generation can clear the rows.
  bool other_frame = held && (held->generation != s.frame->generation || held->width != s.frame->width ||
                              held->height != s.frame->height);
  if (other_frame || s.workshop_generation != workshop_generation) remembered_rows.clear();
  snapshot_ = s;
  // Both counters are taken over from the worker rather than raised, so the next reset continues
  // from the worker's numbering.
  generation = s.frame->generation;
  workshop_generation = s.workshop_generation;
  geometry = std::make_pair(s.frame->width, s.frame->height);
  last_capture_at = s.captured_at;
}

Snapshot GameStateMachine::snapshot(Instant now) const {
  auto current_browser = [&]() -> std::shared_ptr<const browser::Observation> {
    // The browser observation follows its own expiry rule, so it can outlive an expired capture or
    // vanish from a fresh one.
    if (snapshot_.browser && snapshot_.browser->current_at(now)) return snapshot_.browser;
    return nullptr;
  };
  const auto& at = snapshot_.captured_at;
  // A capture time later than `now` counts as stale. With the default limit of 2 s, a capture
  // exactly 2 s old is still fresh.
  bool fresh = at && *at <= now && now - *at <= max_capture_age;
  if (fresh) {
    Snapshot out = snapshot_;
    out.browser = current_browser();
    auto recent = [&](const std::optional<TimedReading>& r) {
      return r && r->at <= now && now - r->at <= max_reading_age;
    };
    if (!recent(out.wave)) out.wave.reset();
    if (!recent(out.tier)) out.tier.reset();
    // The machine's own rows replace whatever the accepted snapshot carried in this field.
    out.workshop_rows = remembered_rows;
    out.workshop_generation = workshop_generation;
    return out;
  }
  // A picture that once had a frame reports expiry; one that never had keeps its reason, such as
  // "initializing".
  Snapshot out = Snapshot::empty(snapshot_.frame ? std::string_view("capture_expired") : snapshot_.reason);
  out.browser = current_browser();
  out.workshop_rows = remembered_rows;
  out.workshop_generation = workshop_generation;
  return out;
}

// Merges a reading into the category's rows by normalised name, filling gaps from the older row. A
// price of 120 followed by a reading without one stays 120 with its old price_at, while seen_at
// moves to `now`. Rows missing from the reading are left alone.
void GameStateMachine::remember_workshop_rows(const workshop::Observation& observation, Instant now) {
  auto& rows = remembered_rows[observation.category];
  for (const auto& read : observation.upgrades) {
    std::string key = normalize_name(read.name);
    auto found = rows.find(key);
    const RememberedUpgrade* old = found == rows.end() ? nullptr : &found->second;
    RememberedUpgrade row;
    // Once seen as maxed, a row stays maxed until the rows are cleared, and it carries no price.
    row.maxed = read.maxed || (old && old->maxed);
    row.value = !read.value.empty() ? read.value : old ? old->value : std::string();
    if (!row.maxed) row.price = read.price ? read.price : old ? old->price : std::nullopt;
    if (read.price || read.maxed) row.price_at = now;
    else if (old) row.price_at = old->price_at;
    row.seen_at = now;
    row.name = read.name;
    rows[key] = std::move(row);
  }
  // operator[] above creates the category even when nothing was read, so an empty one is removed
  // again.
  if (rows.empty()) remembered_rows.erase(observation.category);
}

Json GameStateMachine::status(Instant now) const {
  Snapshot s = snapshot(now);
  Json out = Json::object();
  out["mode"] = "observation_only";
  out["generation"] = generation;
  out["frame"] = s.frame ? to_json(*s.frame) : Json(nullptr);
  out["frame_current"] = s.frame.has_value();
  // Taken from the held picture, not from the expired copy, so the age keeps growing after the
  // frame itself is reported as null.
  out["capture_age_ms"] = snapshot_.captured_at ? Json(age_ms(*snapshot_.captured_at, now)) : Json(nullptr);
  out["visibility"] = std::string(to_string(s.visibility));
  out["observed_scene"] = std::string(to_string(s.observed_scene));
  out["scene"] = std::string(to_string(s.scene));
  out["scene_evidence"] = s.scene_evidence ? to_json(*s.scene_evidence) : Json(nullptr);
  Json panels = Json::object();
  for (const auto& [panel, evidence] : s.panels) panels[std::string(to_string(panel))] = to_json(evidence);
  out["panels"] = std::move(panels);
  auto reading = [&](const std::optional<TimedReading>& r) -> Json {
    if (!r) return nullptr;
    return Json{{"value", r->value}, {"age_ms", age_ms(r->at, now)}, {"source", std::string(r->source)}};
  };
  out["run"] = Json{{"wave", reading(s.wave)}, {"tier", reading(s.tier)}};
  out["reason"] = std::string(s.reason);
  out["workshop"] = observation(s.workshop);
  out["daily_gems"] = observation(s.daily_gems);
  out["missions"] = observation(s.missions);
  out["event_rewards"] = observation(s.event_rewards);
  out["guild_rewards"] = observation(s.guild_rewards);
  out["run_controls"] = observation(s.run_controls);
  out["browser"] = observation(s.browser);
  out["workshop_generation"] = workshop_generation;
  Json tabs = Json::object();
  for (const auto& [category, centre] : s.upgrade_tabs)
    tabs[std::string(workshop::word(category))] = Json::array({centre.first, centre.second});
  out["upgrade_tabs"] = std::move(tabs);
  Json catalog = Json::object();
  // Row ages are reported rather than enforced: an old row stays listed.
  for (const auto& [category, rows] : remembered_rows) {
    if (rows.empty()) continue;
    Json list = Json::array();
    for (const auto& [key, row] : rows) {
      list.push_back(Json{{"name", row.name},
                          {"value", row.value},
                          {"price", row.price ? Json(*row.price) : Json(nullptr)},
                          {"maxed", row.maxed},
                          {"age_ms", age_ms(row.seen_at, now)},
                          {"price_age_ms", row.price_at ? Json(age_ms(*row.price_at, now)) : Json(nullptr)},
                          {"actionable", false}});
    }
    catalog[std::string(workshop::word(category))] = std::move(list);
  }
  out["workshop_catalog"] = std::move(catalog);
  return out;
}

}  // namespace game_state
