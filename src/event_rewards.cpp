#include "event_rewards.hpp"

#include "util/json.hpp"

namespace event_rewards {

using util::json::or_null;

nlohmann::ordered_json to_json(const Claim& claim) {
  nlohmann::ordered_json out;
  out["target"] = screen_controls::to_json(claim.target);
  out["medals"] = claim.medals;
  return out;
}

nlohmann::ordered_json to_json(const Quest& quest) {
  nlohmann::ordered_json out;
  out["key"] = quest.key;
  out["tier"] = quest.tier;
  out["tiers"] = quest.tiers;
  out["bounds"] = workshop::to_json(quest.bounds);
  out["claim"] = or_null(quest.claim);
  return out;
}

nlohmann::ordered_json to_json(const Observation& o) {
  nlohmann::ordered_json out;
  out["entry"] = or_null(o.entry);
  out["notification"] = o.notification;
  out["in_events"] = o.in_events;
  out["missions_selected"] = o.missions_selected;
  out["missions_tab"] = or_null(o.missions_tab);
  out["medals"] = or_null(o.medals);
  out["medal_display"] = or_null(o.medal_display);
  out["return_to_game"] = or_null(o.return_to_game);
  out["viewport"] = or_null(o.viewport);
  out["layout"] = o.layout;
  auto quests = nlohmann::ordered_json::array();
  for (const auto& q : o.quests) quests.push_back(to_json(q));
  out["quests"] = std::move(quests);
  return out;
}

}  // namespace event_rewards
