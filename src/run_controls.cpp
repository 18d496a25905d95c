#include "run_controls.hpp"

#include <algorithm>

#include "util/json.hpp"

namespace run_controls {

using util::json::or_null;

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

bool green_pixel(const cv::Vec3b& p) { return p[1] >= 181 && 10 * p[1] > 13 * p[0]; }
bool pink_pixel(const cv::Vec3b& p) { return p[2] >= 181 && p[0] >= 111 && 12 * p[1] < 10 * p[2]; }

// Rows r0 … r0 + rows - 1 by columns c0 … c0 + cols - 1; pixels outside the frame count toward
// the area but never match.
template <class Rule>
bool band_passes(const cv::Mat& color, long r0, long rows, long c0, long cols, Rule rule) {
  if (rows <= 0 || cols <= 0) return true;
  long matching = 0;
  const long y0 = std::max(r0, 0L), y1 = std::min(r0 + rows, static_cast<long>(color.rows));
  const long x0 = std::max(c0, 0L), x1 = std::min(c0 + cols, static_cast<long>(color.cols));
  for (long y = y0; y < y1; ++y) {
    const auto* row = color.ptr<cv::Vec3b>(static_cast<int>(y));
    for (long x = x0; x < x1; ++x) matching += rule(row[x]);
  }
  return 5 * matching >= rows * cols;
}

template <class Rule>
bool edge_bands(const cv::Mat& color, const cv::Rect& box, Rule rule) {
  if (color.empty() || color.type() != CV_8UC3) return false;
  const long x = box.x, y = box.y, w = box.width, h = box.height;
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

screen_controls::DetectorCell<Detector>& cell() {
  static screen_controls::DetectorCell<Detector> c;
  return c;
}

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

std::optional<Observation> Detector::observe(const cv::Mat& color, const cv::Mat& gray, bool battle_screen,
                                             const missions::Observation* missions, bool read_abilities,
                                             const vision::Detections* detections) const {
  if (gray.cols < 200 || gray.rows < 300) return std::nullopt;
  const int W = gray.cols, H = gray.rows;
  const cv::Rect whole(0, 0, W, H);
  const cv::Rect strip(0, H / 5, W, H - H / 5);
  auto refined = [&](Slot slot, const cv::Rect& area) {
    return refine(asset(slot), gray, area, REFINE_THRESHOLD, REFINE_LEVEL);
  };
  auto answer = [](const Observation& o) -> std::optional<Observation> {
    if (o.battle_visible || o.results || o.surrender) return o;
    return std::nullopt;
  };

  Observation o;
  const bool has_menu = missions && missions->menu;
  if (!(battle_screen && has_menu)) {
    if (!detections) {
      if (refined(results_heading, whole) || refined(results_heading_169, whole)) {
        o.results = true;
        o.restart = refined(retry, whole);
        return answer(o);
      }
      if (refined(exit_heading, whole)) {
        o.surrender = refined(surrender, whole);
        o.cancel_exit = refined(exit_close, whole);
        return answer(o);
      }
    } else {
      auto restarts = detections->all("restart_button", whole);
      if (!restarts.empty() && (refined(results_heading, whole) || refined(results_heading_169, whole))) {
        o.results = true;
        o.restart = restarts.front();
        return answer(o);
      }
      auto give_up = detections->find("surrender", whole);
      auto cancel = detections->find("cancel_exit", whole);
      if ((give_up || cancel) && refined(exit_heading, whole)) {
        o.surrender = give_up;
        o.cancel_exit = cancel;
        return answer(o);
      }
    }
    if (!has_menu) return answer(o);
  }

  o.menu = missions->menu;
  o.menu_open = missions->menu_open;
  if (!battle_screen) return answer(o);
  o.battle_visible = true;

  if (o.menu_open) {
    if (detections) {
      o.exit_battle = detections->find("exit_battle", whole);
    } else {
      o.exit_battle = refined(run_exit, whole);
      if (!o.exit_battle) o.exit_battle = refined(end_round, whole);
    }
  }
  if (!read_abilities) return answer(o);

  // Nuke: ready only inside its green frame.
  if (detections) {
    if (auto button = detections->find("nuke_button", strip)) {
      if (bright_green_frame(color, button->bounds)) {
        o.nuke = NukeState::ready;
        o.nuke_target = button;
      }
    } else if (!o.menu_open) {
      o.nuke = NukeState::absent;
    }
  } else if (auto button = refined(nuke, strip)) {
    if (bright_green_frame(color, button->bounds)) {
      o.nuke = NukeState::ready;
      o.nuke_target = button;
    }
  } else if (!o.menu_open && asset(nuke)) {
    o.nuke = asset(nuke)->find_in_lit_at(gray, strip) ? NukeState::unknown : NukeState::absent;
  }

  const DemonState nothing_seen = o.menu_open ? DemonState::unknown : DemonState::absent;
  auto ready = [&](const Target& target) {
    o.demon = DemonState::ready;
    o.demon_target = target;
    o.demon_marker = workshop::Bounds::from(target.bounds);
  };

  if (detections) {
    auto button = detections->find("demon_button", strip);
    auto marker = detections->find("demon_marker", strip);
    if (!button && !marker) {
      o.demon = nothing_seen;
      return answer(o);
    }
    if (button && bright_pink_frame(color, button->bounds)) {
      ready(*button);
      return answer(o);
    }
    if (marker && bright_pink_frame(color, marker->bounds)) {
      ready(*marker);
      return answer(o);
    }
    const cv::Rect reference = marker ? marker->bounds : button->bounds;
    o.demon_marker = workshop::Bounds::from(reference);
    const cv::Rect area = screen_controls::around(reference, gray);
    if (area.empty()) return answer(o);
    auto native = lit_match(asset(demon_glyph_native), gray, area, LIT_THRESHOLD, 210);
    auto plain = lit_match(asset(demon_glyph), gray, area, LIT_THRESHOLD, 210);
    // A tie goes to the template cut at the lower resolution.
    std::optional<Target> best = native;
    if (plain && (!best || plain->confidence >= best->confidence)) best = plain;
    if (best && best->confidence >= 0.9) o.demon = DemonState::active;
    return answer(o);
  }

  // Demon Mode by templates: the ready look first, then the running glyph.
  const Slot first = asset(demon_ready_native) ? demon_ready_native : demon_ready;
  if (asset(first)) {
    Slot used = first;
    auto lit = lit_match(asset(first), gray, strip, LIT_THRESHOLD, 200);
    if (!lit && first == demon_ready_native && asset(demon_ready)) {
      used = demon_ready;
      lit = lit_match(asset(demon_ready), gray, strip, LIT_THRESHOLD, 200);
    }
    if (lit) {
      auto confirm = [&](Slot slot, const Target& match) -> std::optional<Target> {
        if (match.confidence >= 0.94) return match;
        return refined(slot, strip);
      };
      auto confirmed = confirm(used, *lit);
      if (confirmed && bright_pink_frame(color, confirmed->bounds)) {
        ready(*confirmed);
        return answer(o);
      }
      if (used == demon_ready_native && asset(demon_ready)) {
        if (auto second = lit_match(asset(demon_ready), gray, strip, LIT_THRESHOLD, 200)) {
          auto again = confirm(demon_ready, *second);
          if (again && bright_pink_frame(color, again->bounds)) {
            ready(*again);
            return answer(o);
          }
        }
      }
      o.demon_marker = workshop::Bounds::from(lit->bounds);
      return answer(o);
    }
  }

  const Slot glyph_first = asset(demon_glyph_native) ? demon_glyph_native : demon_glyph;
  std::optional<Target> glyph = lit_match(asset(glyph_first), gray, strip, LIT_THRESHOLD, 210);
  if (!(glyph && glyph->confidence >= 0.97) && asset(demon_glyph_native) && asset(demon_glyph))
    glyph = better_of(glyph, lit_match(asset(demon_glyph), gray, strip, LIT_THRESHOLD, 210));
  if (glyph) {
    o.demon_marker = workshop::Bounds::from(glyph->bounds);
    o.demon = glyph->confidence >= 0.9 ? DemonState::active : DemonState::unknown;
  } else {
    o.demon = nothing_seen;
  }
  return answer(o);
}

std::optional<Observation> observe_found(const cv::Mat& color, const cv::Mat& gray, bool battle_screen,
                                         const missions::Observation* missions, bool read_abilities,
                                         const vision::Detections* detections) {
  if (gray.cols < 200 || gray.rows < 300) return std::nullopt;
  auto guard = cell().lock().lock();
  // Unlike the other readers this one never reads through a lock a failed reading left behind.
  if (guard.poisoned()) return std::nullopt;
  try {
    if (!*guard) *guard = Detector::load();
    return (*guard)->observe(color, gray, battle_screen, missions, read_abilities, detections);
  } catch (const cv::Exception&) {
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

std::vector<Need> needs_of(std::string_view automation) {
  using D = Detector;
  const Need demon_ready_look{{D::demon_ready, D::demon_ready_native}, true};
  const Need demon_running{{D::demon_glyph, D::demon_glyph_native}};
  const Need nuke_button{{D::nuke}, true};
  const std::vector<Need> restart{{{D::results_heading, D::results_heading_169}}, {{D::retry}, true}};
  std::vector<Need> surrender{{{D::run_exit, D::end_round}, true}, {{D::exit_heading}}, {{D::surrender}, true}};
  surrender.insert(surrender.end(), restart.begin(), restart.end());
  if (automation == "demon_mode") return {demon_ready_look, demon_running};
  if (automation == "nuke_fleet") return {nuke_button};
  if (automation == "restart_run") return restart;
  std::vector<Need> farm;
  if (automation == "farm_demon_mode") farm = {demon_ready_look, demon_running};
  else if (automation == "farm_nuke") farm = {nuke_button};
  else return {};
  farm.insert(farm.end(), surrender.begin(), surrender.end());
  return farm;
}

}  // namespace

std::vector<std::string> missing_templates(std::string_view automation, bool model_active) {
  const auto needs = needs_of(automation);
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
    for (auto s : need.slots) out.emplace_back(FILES[s].name);
  }
  return out;
}

namespace testing {
void reset_detector() { cell().reset(); }
void poison_detector() { cell().lock().lock().poison(); }
}  // namespace testing

}  // namespace run_controls
