#include "guild_pages.hpp"

#include <stdexcept>

#include "claim_support.hpp"
#include "screens.hpp"

namespace testing_support {

namespace {
constexpr double LABEL_Y = 0.4325, LINE_Y = 0.5025;
constexpr double CHEST_X[] = {0.15, 0.38, 0.61, 0.84};
}  // namespace

nlohmann::json guild_page(const GuildView& p, double aspect) {
  const double k = (20.0 / 9.0) / aspect;
  auto top = [k](double y) { return y * k; };
  nlohmann::json items = nlohmann::json::array();
  items.push_back(control("guild_heading.png", 0.5, top(0.05)));
  items.push_back(control("guild_members_tab.png", 0.28, top(0.14)));
  items.push_back(control("guild_chat_tab.png", 0.72, top(0.14)));
  items.push_back(dot(0.63, top(0.125), 14));
  items.push_back(control("missions_return.png", 0.5, 0.93));
  if (p.chat) {
    items.push_back(control("guild_chat_input.png", 0.5, 0.82));
    return items;
  }
  items.push_back(control("guild_members_heading.png", 0.5, top(0.55)));
  const char* milestones[] = {"100", "250", "500", "750"};
  for (int i = 0; i < 4; ++i) {
    const bool claimed = p.chests[i] == ChestLook::claimed;
    nlohmann::json icon = control(claimed ? "guild_chest_check.png" : "guild_chest_available.png", CHEST_X[i],
                                  top(claimed ? 0.40 : 0.41));
    if (p.chests[i] == ChestLook::greyed) icon["look"] = "disabled";
    items.push_back(icon);
    const double label_x = CHEST_X[i] - (claimed ? 40.0 : 30.0) / 720.0;
    items.push_back(text(milestones[i], label_x, top(LABEL_Y), 30, "mt"));
  }
  items.push_back(text("Reset in 2d5h", 0.04, top(LINE_Y), 30, "lm"));
  if (p.total) items.push_back(text("Total 9000", 0.36, top(LINE_Y), 30, "lm"));
  items.push_back(text("Contribution: " + p.contribution, 0.58, top(LINE_Y), 30, "lm"));
  return items;
}

cv::Rect chest_box(const Screen& s, const GuildView& p, int i) {
  int last = 3;
  while (last >= 0 && p.chests[last] == ChestLook::claimed) --last;
  if (i < 0 || i > 3 || last < 0 || p.chests[i] == ChestLook::claimed)
    throw std::invalid_argument("chest_box: chest " + std::to_string(i) + " is not drawn with its icon");
  cv::Rect box = s.box("guild_chest_available.png");
  box.x -= static_cast<int>((CHEST_X[last] - CHEST_X[i]) * s.gray.cols + 0.5);
  return box;
}

nlohmann::json guild_menu(bool badge) {
  nlohmann::json items = nlohmann::json::array({control("missions_menu_close.png", 0.9, 0.04),
                                                control("guild_menu_banner.png", 0.75, 0.3)});
  if (badge) {
    items.push_back(dot(0.889, 0.278, 45));
    items.push_back(text("3", 0.889, 0.278, 40));
  }
  return items;
}

nlohmann::json reward_splash() {
  return nlohmann::json::array({control("missions_reward_skip.png", 0.85, 0.08), control("missions_reward_next.png", 0.5, 0.85)});
}

}  // namespace testing_support

namespace claim_tests {

guild_rewards::Chest guild_chest(std::uint32_t milestone, missions::RewardState state) {
  guild_rewards::Chest c{milestone, state, std::nullopt};
  if (state == missions::RewardState::available) c.target = control(100 + static_cast<int>(milestone), 1500);
  return c;
}

std::vector<guild_rewards::Chest> guild_chests(missions::RewardState c100, missions::RewardState c250,
                                               missions::RewardState c500, missions::RewardState c750) {
  return {guild_chest(100, c100), guild_chest(250, c250), guild_chest(500, c500), guild_chest(750, c750)};
}

Screen guild_page(bool members, std::vector<guild_rewards::Chest> chests, std::optional<std::uint32_t> contribution,
                  std::optional<std::uint32_t> reset) {
  guild_rewards::Observation g;
  g.in_guild = true;
  g.members_tab = GUILD_MEMBERS;
  g.members_selected = members;
  g.return_to_game = BACK;
  if (members) {
    g.chests = std::move(chests);
    g.contribution = contribution;
    g.reset_in_secs = reset;
  }
  return Screen{Scene::guild, std::nullopt, std::nullopt, std::nullopt, g};
}

Screen guild_splash() {
  guild_rewards::Observation g;
  g.reward_skip = SKIP;
  return Screen{Scene::guild, std::nullopt, std::nullopt, std::nullopt, g};
}

}  // namespace claim_tests
