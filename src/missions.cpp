#include "missions.hpp"

#include "util/json.hpp"

namespace missions {

using util::json::or_null;

std::string_view to_string(RewardState state) {
  switch (state) {
    case RewardState::locked: return "locked";
    case RewardState::available: return "available";
    case RewardState::claimed: return "claimed";
    case RewardState::unknown: break;
  }
  return "unknown";
}

nlohmann::ordered_json to_json(const WeeklyReward& reward) {
  nlohmann::ordered_json out;
  out["milestone"] = reward.milestone;
  out["state"] = to_string(reward.state);
  out["target"] = or_null(reward.target);
  out["x"] = reward.x;
  return out;
}

nlohmann::ordered_json to_json(const Observation& o) {
  nlohmann::ordered_json out;
  out["menu"] = or_null(o.menu);
  out["menu_open"] = o.menu_open;
  out["menu_notification"] = o.menu_notification;
  out["missions_entry"] = or_null(o.missions_entry);
  out["missions_notification"] = o.missions_notification;
  out["in_missions"] = o.in_missions;
  out["completed"] = or_null(o.completed);
  out["return_to_game"] = or_null(o.return_to_game);
  out["daily_claim"] = or_null(o.daily_claim);
  out["daily_viewport"] = or_null(o.daily_viewport);
  out["daily_layout"] = o.daily_layout;
  out["weekly_ribbon"] = or_null(o.weekly_ribbon);
  auto rewards = nlohmann::ordered_json::array();
  for (const auto& r : o.weekly_rewards) rewards.push_back(to_json(r));
  out["weekly_rewards"] = std::move(rewards);
  out["reward_skip"] = or_null(o.reward_skip);
  out["settings_close"] = or_null(o.settings_close);
  return out;
}

// Readings follow; until then nothing is recognised.
std::optional<Observation> observe_found(const cv::Mat&, const cv::Mat&, const vision::Detections*) { return std::nullopt; }
std::optional<Observation> navigation_found(const cv::Mat&, const cv::Mat&, const vision::Detections*) {
  return std::nullopt;
}
void warn_poisoned_lock() {}

}  // namespace missions
