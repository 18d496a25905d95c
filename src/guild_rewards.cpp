#include "guild_rewards.hpp"

#include <string>

#include "util/json.hpp"

namespace guild_rewards {

using util::json::or_null;

nlohmann::ordered_json to_json(const Chest& chest) {
  nlohmann::ordered_json out;
  out["milestone"] = chest.milestone;
  out["state"] = std::string(missions::to_string(chest.state));
  out["target"] = or_null(chest.target);
  return out;
}

nlohmann::ordered_json to_json(const Observation& o) {
  nlohmann::ordered_json out;
  out["entry"] = or_null(o.entry);
  out["notification"] = o.notification;
  out["in_guild"] = o.in_guild;
  out["members_tab"] = or_null(o.members_tab);
  out["chat_tab"] = or_null(o.chat_tab);
  out["chat_notification"] = o.chat_notification;
  out["members_selected"] = o.members_selected;
  out["chat_selected"] = o.chat_selected;
  out["contribution"] = or_null(o.contribution);
  out["reset_in_secs"] = or_null(o.reset_in_secs);
  auto chests = nlohmann::ordered_json::array();
  for (const auto& c : o.chests) chests.push_back(to_json(c));
  out["chests"] = std::move(chests);
  out["return_to_game"] = or_null(o.return_to_game);
  out["reward_skip"] = or_null(o.reward_skip);
  return out;
}

}  // namespace guild_rewards
