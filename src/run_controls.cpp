/*
 * Reads the battle controls from a screen frame: the results screen, the exit dialog, the menu,
 * and the state of Nuke and Demon Mode. Buttons come from a model's detections when given,
 * otherwise from template matching, and a ready ability must also show its coloured frame.
 * Detector::observe looks for results or the exit dialog first, unless a battle screen with a menu
 * is already known, then reads the menu and last the abilities. observe_found and
 * missing_templates share one detector, loaded on first use and guarded by a lock that refuses
 * further reads once poisoned.
 */
#include "run_controls.hpp"

#include <algorithm>

#include "util/json.hpp"

namespace run_controls {

using util::json::or_null;

// With no default case, a compiler can warn about a new enumerator left out here; a value outside
// the enum still prints "unknown".
std::string_view to_string(NukeState state) {
  switch (state) {
    case NukeState::ready: return "ready";
    case NukeState::absent: return "absent";
    case NukeState::unknown: break;
  }
  return "unknown";
}

std::string_view to_string(DemonState state) {
  switch (state) {
    case DemonState::ready: return "ready";
    case DemonState::active: return "active";
    case DemonState::absent: return "absent";
    case DemonState::unknown: break;
  }
  return "unknown";
}

// ordered_json keeps insertion order, so the order of these lines is the order of the output.
nlohmann::ordered_json to_json(const Observation& o) {
  nlohmann::ordered_json out;
  out["battle_visible"] = o.battle_visible;
  out["nuke"] = to_string(o.nuke);
  out["nuke_target"] = or_null(o.nuke_target);
  out["demon"] = to_string(o.demon);
  out["demon_target"] = or_null(o.demon_target);
  out["demon_marker"] = or_null(o.demon_marker);
  out["menu"] = or_null(o.menu);
  out["menu_open"] = o.menu_open;
  out["exit_battle"] = or_null(o.exit_battle);
  out["surrender"] = or_null(o.surrender);
  out["cancel_exit"] = or_null(o.cancel_exit);
  out["restart"] = or_null(o.restart);
  out["results"] = o.results;
  return out;
}

// ---- edge bands ---------------------------------------------------------------------------

namespace {

using screen_controls::Asset;
using screen_controls::Target;
using screen_controls::lit_match;
using screen_controls::refine;

// Channels are in OpenCV's blue, green, red order. Green must exceed 1.3 times blue, in whole
// numbers: with green 200, blue 100 passes (2000 > 1300) and blue 160 fails (2000 < 2080). Red is
// not tested.
bool green_pixel(const cv::Vec3b& p) { return p[1] >= 181 && 10 * p[1] > 13 * p[0]; }
// Red must exceed 1.2 times green: with red 220, green 180 passes (2160 < 2200) and green 190
// fails (2280).
bool pink_pixel(const cv::Vec3b& p) { return p[2] >= 181 && p[0] >= 111 && 12 * p[1] < 10 * p[2]; }

// Rows r0 … r0 + rows - 1 by columns c0 … c0 + cols - 1; pixels outside the frame count toward
// the area but never match.
template <class Rule>
bool band_passes(const cv::Mat& color, long r0, long rows, long c0, long cols, Rule rule) {
  // A box too small to give a band any area is not rejected for that band.
  if (rows <= 0 || cols <= 0) return true;
  long matching = 0;
  // Clamping keeps the row pointers inside the image. A band wholly outside gives an empty range,
  // so nothing matches.
  const long y0 = std::max(r0, 0L), y1 = std::min(r0 + rows, static_cast<long>(color.rows));
  const long x0 = std::max(c0, 0L), x1 = std::min(c0 + cols, static_cast<long>(color.cols));
  for (long y = y0; y < y1; ++y) {
    const auto* row = color.ptr<cv::Vec3b>(static_cast<int>(y));
    for (long x = x0; x < x1; ++x) matching += rule(row[x]);
  }
  // At least a fifth of the full, unclipped band must match: a band of 14 by 60 is 840 pixels and
  // needs 168. A button cut off by the screen edge therefore finds it harder to pass.
  return 5 * matching >= rows * cols;
}

// Checks a band along each side of the box, over the middle three fifths of that side so that
// corners don't count. All four must pass, so one bright edge is not enough.
template <class Rule>
bool edge_bands(const cv::Mat& color, const cv::Rect& box, Rule rule) {
  // The pixel rules read three bytes per pixel; any other image type would be misread.
  if (color.empty() || color.type() != CV_8UC3) return false;
  const long x = box.x, y = box.y, w = box.width, h = box.height;
  // The band thickness comes from the height, for the left and right sides too. Height 120 gives s
  // = 10, m = 2, t = 14, so the top band runs from 2 rows above the box to 11 rows below its top.
  // Height 30 gives the minimum: s = 2, m = 1, t = 4.
  const long s = h / 12 >= 3 ? h / 12 : 2;
  const long m = s / 4 >= 1 ? s / 4 : 1;
  const long t = s + 2 * m;
  return band_passes(color, y - m, t, x + w / 5, (3 * w) / 5, rule) &&
         band_passes(color, y + h - s - m, t, x + w / 5, (3 * w) / 5, rule) &&
         band_passes(color, y + h / 5, (3 * h) / 5, x - m, t, rule) &&
         band_passes(color, y + h / 5, (3 * h) / 5, x + w - s - m, t, rule);
}

constexpr double LIT_THRESHOLD = 0.8;
constexpr double REFINE_THRESHOLD = 0.85;
constexpr std::uint8_t REFINE_LEVEL = 200;

// The order must follow Detector::Slot, because missing_templates uses a slot as the index here.
// Inserting a file in the middle without its slot would report wrong names.
constexpr screen_controls::AssetFile FILES[Detector::slot_count] = {
    {"nuke.png", 1080, 2400},
    {"demon_ready.png", 720, 1600},
    {"demon_ready_native.png", 1080, 2400},
    {"demon_glyph.png", 720, 1600},
    {"demon_glyph_native.png", 1080, 2400},
    {"run_exit.png", 720, 1600},
    {"end_round.png", 1080, 2400},
    {"run_exit_heading.png", 720, 1600},
    {"run_surrender.png", 720, 1600},
    {"run_exit_close.png", 720, 1600},
    {"run_results_heading.png", 720, 1600},
    {"run_results_heading_169.png", 720, 1280},
    {"run_retry.png", 720, 1600},
};

// One detector cell for the whole process, created on first use; C++ makes that first creation
// thread-safe.
screen_controls::DetectorCell<Detector>& cell() {
  static screen_controls::DetectorCell<Detector> c;
  return c;
}

// On equal confidence the first argument wins.
std::optional<Target> better_of(std::optional<Target> a, std::optional<Target> b) {
  if (!a) return b;
  if (!b) return a;
  return b->confidence > a->confidence ? b : a;
}

}  // namespace

bool bright_green_frame(const cv::Mat& color, const cv::Rect& box) { return edge_bands(color, box, green_pixel); }
bool bright_pink_frame(const cv::Mat& color, const cv::Rect& box) { return edge_bands(color, box, pink_pixel); }

// ---- reading ----------------------------------------------------------------------------

Detector Detector::load() { return Detector{screen_controls::load_assets(FILES)}; }

namespace {

// Smaller frames are no screen of the game.
constexpr int MIN_WIDTH = 200, MIN_HEIGHT = 300;
// Brightness levels a lit match must pass: the ready look, and the dimmer running glyph.
constexpr std::uint8_t READY_LEVEL = 200;
constexpr std::uint8_t GLYPH_LEVEL = 210;
// A ready look matched at least this well needs no refined match to confirm it.
constexpr double SURE_READY = 0.94;
// A running glyph at least this sure is not compared with the other template's.
constexpr double SURE_GLYPH = 0.97;
// A running glyph at least this sure means Demon Mode is active.
constexpr double ACTIVE_GLYPH = 0.9;

// One frame as the parts of a reading look at it.
struct Look {
  // Borrows the frame and the detector by reference, so a Look must not outlive the observe call
  // that made it.
  const Detector& d;
  const cv::Mat& color;
  const cv::Mat& gray;
  // Null means no model result, and the readers then search by template.
  const vision::Detections* detections;
  cv::Rect whole;
  cv::Rect strip;  // below the top fifth, where the ability buttons sit

  const Asset* asset(Detector::Slot slot) const { return d.asset(slot); }
  // Searches the area the caller gives, while lit always searches the strip.
  std::optional<Target> refined(Detector::Slot slot, const cv::Rect& area) const {
    return refine(asset(slot), gray, area, REFINE_THRESHOLD, REFINE_LEVEL);
  }
  std::optional<Target> lit(Detector::Slot slot, std::uint8_t level) const {
    return lit_match(asset(slot), gray, strip, LIT_THRESHOLD, level);
  }
};

// The results screen or the exit dialog; false when neither is shown.
bool read_results_or_exit(const Look& l, Observation& o) {
  using D = Detector;
  if (!l.detections) {
    // Two headings are tried, and either is enough. The restart button may still be missing,
    // leaving results true with no restart target.
    if (l.refined(D::results_heading, l.whole) || l.refined(D::results_heading_169, l.whole)) {
      o.results = true;
      o.restart = l.refined(D::retry, l.whole);
      return true;
    }
    if (l.refined(D::exit_heading, l.whole)) {
      o.surrender = l.refined(D::surrender, l.whole);
      o.cancel_exit = l.refined(D::exit_close, l.whole);
      return true;
    }
    return false;
  }
  auto restarts = l.detections->all("restart_button", l.whole);
  // The model's button alone does not prove the results screen; a heading must match as well.
  // Testing the detections first avoids template searches on most frames without the button.
  if (!restarts.empty() && (l.refined(D::results_heading, l.whole) || l.refined(D::results_heading_169, l.whole))) {
    o.results = true;
    o.restart = restarts.front();
    return true;
  }
  auto give_up = l.detections->find("surrender", l.whole);
  auto cancel = l.detections->find("cancel_exit", l.whole);
  // One of the two buttons is enough to go on, but again the heading must confirm the dialog.
  if ((give_up || cancel) && l.refined(D::exit_heading, l.whole)) {
    o.surrender = give_up;
    o.cancel_exit = cancel;
    return true;
  }
  return false;
}

// Nuke: ready only inside its green frame.
void read_nuke(const Look& l, Observation& o) {
  // A button without its green frame leaves o.nuke as it was: seen, but neither ready nor absent.
  auto ready_in_frame = [&](const Target& button) {
    if (!bright_green_frame(l.color, button.bounds)) return;
    o.nuke = NukeState::ready;
    o.nuke_target = button;
  };
  if (l.detections) {
    // Not finding the button means absent only while the menu is closed; with it open, the state
    // is left alone.
    if (auto button = l.detections->find("nuke_button", l.strip)) ready_in_frame(*button);
    else if (!o.menu_open) o.nuke = NukeState::absent;
  } else if (auto button = l.refined(Detector::nuke, l.strip)) {
    ready_in_frame(*button);
  } else if (!o.menu_open && l.asset(Detector::nuke)) {
    // The refined search has failed here. If the asset's other search still finds something, the
    // state is unknown; only when both fail is it absent. Without a loaded template nothing is
    // concluded.
    o.nuke = l.asset(Detector::nuke)->find_in_lit_at(l.gray, l.strip) ? NukeState::unknown : NukeState::absent;
  }
}

// Sets state, target and marker together, so a ready state comes with a place to press.
void demon_ready(Observation& o, const Target& target) {
  o.demon = DemonState::ready;
  o.demon_target = target;
  o.demon_marker = workshop::Bounds::from(target.bounds);
}

// Demon Mode from the model's button or marker: ready inside its pink frame, else active
// when the running glyph shows around it.
void read_demon_by_model(const Look& l, Observation& o, DemonState nothing_seen) {
  using D = Detector;
  auto button = l.detections->find("demon_button", l.strip);
  auto marker = l.detections->find("demon_marker", l.strip);
  if (!button && !marker) {
    o.demon = nothing_seen;
    return;
  }
  // The button is tried before the marker, and whichever has the pink frame becomes the target.
  if (button && bright_pink_frame(l.color, button->bounds)) return demon_ready(o, *button);
  if (marker && bright_pink_frame(l.color, marker->bounds)) return demon_ready(o, *marker);
  // At least one of the two is set after the return above, so the dereference is valid.
  const cv::Rect reference = marker ? marker->bounds : button->bounds;
  // Recorded before the glyph search, so the marker is kept even when no glyph is found and the
  // state stays unchanged.
  o.demon_marker = workshop::Bounds::from(reference);
  const cv::Rect area = screen_controls::around(reference, l.gray);
  if (area.empty()) return;
  auto native = lit_match(l.asset(D::demon_glyph_native), l.gray, area, LIT_THRESHOLD, GLYPH_LEVEL);
  auto plain = lit_match(l.asset(D::demon_glyph), l.gray, area, LIT_THRESHOLD, GLYPH_LEVEL);
  // A tie goes to the template cut at the lower resolution.
  std::optional<Target> best = native;
  if (plain && (!best || plain->confidence >= best->confidence)) best = plain;
  // A weaker glyph does not change the state here, while the template reader sets it to unknown.
  if (best && best->confidence >= ACTIVE_GLYPH) o.demon = DemonState::active;
}

// Demon Mode by templates: the ready look first, then the running glyph.
void read_demon_by_templates(const Look& l, Observation& o, DemonState nothing_seen) {
  using D = Detector;
  // The native template is preferred when loaded. If neither is loaded, the test below skips
  // straight to the glyph.
  const D::Slot first = l.asset(D::demon_ready_native) ? D::demon_ready_native : D::demon_ready;
  if (l.asset(first)) {
    D::Slot used = first;
    auto lit = l.lit(first, READY_LEVEL);
    if (!lit && first == D::demon_ready_native && l.asset(D::demon_ready)) {
      // Remembers which template matched, since confirm must search again with the same one.
      used = D::demon_ready;
      lit = l.lit(D::demon_ready, READY_LEVEL);
    }
    if (lit) {
      // A match of 0.94 or more is taken as it stands. A weaker one, say 0.90, must be found again
      // by the refined search over the whole strip, whose bounds then replace the first match's.
      auto confirm = [&](D::Slot slot, const Target& match) -> std::optional<Target> {
        if (match.confidence >= SURE_READY) return match;
        return l.refined(slot, l.strip);
      };
      auto confirmed = confirm(used, *lit);
      if (confirmed && bright_pink_frame(l.color, confirmed->bounds)) return demon_ready(o, *confirmed);
      // The native match was not confirmed or had no pink frame, so the other template gets a try.
      // This is skipped when that template was the one already used.
      if (used == D::demon_ready_native && l.asset(D::demon_ready)) {
        if (auto second = l.lit(D::demon_ready, READY_LEVEL)) {
          auto again = confirm(D::demon_ready, *second);
          if (again && bright_pink_frame(l.color, again->bounds)) return demon_ready(o, *again);
        }
      }
      // A ready look without its frame keeps the marker and leaves the state alone. Returning here
      // stops the glyph search below from calling it active or absent.
      o.demon_marker = workshop::Bounds::from(lit->bounds);
      return;
    }
  }

  const D::Slot glyph_first = l.asset(D::demon_glyph_native) ? D::demon_glyph_native : D::demon_glyph;
  std::optional<Target> glyph = l.lit(glyph_first, GLYPH_LEVEL);
  // The second search is skipped for a glyph of 0.97 or more, or when just one template is loaded.
  // With native 0.92 and plain 0.95 the plain one wins; on a tie the native one stays.
  if (!(glyph && glyph->confidence >= SURE_GLYPH) && l.asset(D::demon_glyph_native) && l.asset(D::demon_glyph))
    glyph = better_of(glyph, l.lit(D::demon_glyph, GLYPH_LEVEL));
  if (glyph) {
    o.demon_marker = workshop::Bounds::from(glyph->bounds);
    // Lit matches start at 0.8, so a glyph of 0.85 gives a marker with state unknown, and one of
    // 0.9 gives active.
    o.demon = glyph->confidence >= ACTIVE_GLYPH ? DemonState::active : DemonState::unknown;
  } else {
    o.demon = nothing_seen;
  }
}

}  // namespace

std::optional<Observation> Detector::observe(const cv::Mat& color, const cv::Mat& gray, bool battle_screen,
                                             const missions::Observation* missions, bool read_abilities,
                                             const vision::Detections* detections) const {
  if (gray.cols < MIN_WIDTH || gray.rows < MIN_HEIGHT) return std::nullopt;
  const int W = gray.cols, H = gray.rows;
  // The strip is the rest after the top fifth, taken by subtraction so no row is lost to rounding:
  // a height of 1604 gives a start of 320 and 1284 rows.
  const Look look{*this, color, gray, detections, cv::Rect(0, 0, W, H), cv::Rect(0, H / 5, W, H - H / 5)};
  // A reading is returned only with a battle, results or a surrender button. A menu alone, or an
  // exit dialog showing just its cancel button, gives nothing.
  auto answer = [](const Observation& o) -> std::optional<Observation> {
    if (o.battle_visible || o.results || o.surrender) return o;
    return std::nullopt;
  };

  Observation o;
  const bool has_menu = missions && missions->menu;
  // A battle screen with a known menu skips the results and dialog searches. In every other case
  // they run first, and without a menu there is nothing more to read.
  if (!(battle_screen && has_menu)) {
    if (read_results_or_exit(look, o)) return answer(o);
    if (!has_menu) return answer(o);
  }

  // From here on has_menu holds, so missions is not null.
  o.menu = missions->menu;
  o.menu_open = missions->menu_open;
  if (!battle_screen) return answer(o);
  o.battle_visible = true;

  if (o.menu_open) {
    if (detections) {
      o.exit_battle = detections->find("exit_battle", look.whole);
    } else {
      // Two templates serve the exit control; the second is searched only when the first fails.
      o.exit_battle = look.refined(run_exit, look.whole);
      if (!o.exit_battle) o.exit_battle = look.refined(end_round, look.whole);
    }
  }
  if (!read_abilities) return answer(o);

  read_nuke(look, o);
  // While the menu is open, not seeing Demon Mode proves nothing, so the state is unknown instead
  // of absent.
  const DemonState nothing_seen = o.menu_open ? DemonState::unknown : DemonState::absent;
  if (detections) read_demon_by_model(look, o, nothing_seen);
  else read_demon_by_templates(look, o, nothing_seen);
  return answer(o);
}

std::optional<Observation> observe_found(const cv::Mat& color, const cv::Mat& gray, bool battle_screen,
                                         const missions::Observation* missions, bool read_abilities,
                                         const vision::Detections* detections) {
  // Checked before the lock, so a small frame neither waits nor causes the templates to load.
  if (gray.cols < MIN_WIDTH || gray.rows < MIN_HEIGHT) return std::nullopt;
  // The guard is held through the whole reading, so concurrent callers take turns on the detector.
  auto guard = cell().lock().lock();
  // Unlike the other readers this one never reads through a lock a failed reading left behind.
  if (guard.poisoned()) return std::nullopt;
  try {
    if (!*guard) *guard = Detector::load();
    return (*guard)->observe(color, gray, battle_screen, missions, read_abilities, detections);
  } catch (const cv::Exception&) {
    // An OpenCV error becomes "no reading". It is caught inside the guard's scope, so the lock is
    // released by a normal return and not by unwinding; other exceptions pass through.
    return std::nullopt;
  }
}

namespace {

// One image an automation needs: any of its slots will do; `model` marks an image the
// detection model stands in for.
struct Need {
  std::vector<Detector::Slot> slots;
  bool model = false;
};

std::vector<Need> needs_of(Screens screens) {
  using D = Detector;
  std::vector<Need> out;
  if (has(screens, Screens::demon)) {
    out.push_back({{D::demon_ready, D::demon_ready_native}, true});
    // Not marked as covered by the model, because read_demon_by_model still matches the glyph
    // template to tell active.
    out.push_back({{D::demon_glyph, D::demon_glyph_native}});
  }
  if (has(screens, Screens::nuke)) out.push_back({{D::nuke}, true});
  if (has(screens, Screens::surrender)) {
    out.push_back({{D::run_exit, D::end_round}, true});
    // Needed with the model too: read_results_or_exit confirms the dialog by this heading.
    out.push_back({{D::exit_heading}});
    out.push_back({{D::surrender}, true});
  }
  // One test for both flags, so asking for both screens lists these images once.
  if (has(screens, Screens::surrender) || has(screens, Screens::restart)) {
    out.push_back({{D::results_heading, D::results_heading_169}});
    out.push_back({{D::retry}, true});
  }
  return out;
}

}  // namespace

// An empty list also comes back when the detector is poisoned or OpenCV fails to load it, so it
// does not prove that every image is present.
std::vector<std::string> missing_templates(Screens screens, bool model_active) {
  const auto needs = needs_of(screens);
  // Returns before the lock, so asking for no screens never loads the detector.
  if (needs.empty()) return {};
  auto guard = cell().lock().lock();
  if (guard.poisoned()) return {};
  try {
    // The engine's own detector: what it reads is what is reported.
    if (!*guard) *guard = Detector::load();
  } catch (const cv::Exception&) {
    return {};
  }
  std::vector<std::string> out;
  for (const auto& need : needs) {
    if (need.model && model_active) continue;
    if (std::ranges::any_of(need.slots, [&](Detector::Slot s) { return (*guard)->asset(s) != nullptr; })) continue;
    // When no alternative is loaded, all their names are listed. For Demon Mode with both glyph
    // images missing, that adds demon_glyph.png and demon_glyph_native.png, even with the model
    // active.
    for (auto s : need.slots) out.emplace_back(FILES[s].name);
  }
  return out;
}

namespace testing {
void reset_detector() { cell().reset(); }
// After this, observe_found returns nothing and missing_templates returns an empty list.
void poison_detector() { cell().lock().lock().poison(); }
}  // namespace testing

}  // namespace run_controls
