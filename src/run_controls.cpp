#include "run_controls.hpp"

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

std::optional<Observation> observe_found(const cv::Mat&, const cv::Mat&, bool, const missions::Observation*, bool,
                                         const vision::Detections*) {
  return std::nullopt;
}

}  // namespace run_controls
