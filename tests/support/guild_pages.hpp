#pragma once
// Composed guild views for the guild reader's tests and the program's lives: the guild page
// with its members list (chests, reset and contribution line) or its chat, the game's menu
// showing the guild entry, and the reward splash a chest opens, as items for the composer
// (screens.hpp); and the same views as the guild automation reads them, for driving it frame by
// frame (claim_support.hpp).
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "guild_rewards.hpp"
#include "missions.hpp"

namespace testing_support {

struct Screen;

// How a chest of the members list is drawn: claimed (its check mark), lit (its icon; the
// reader calls it available once the contribution reaches it) or greyed out.
enum class ChestLook { claimed, lit, greyed };

// The guild page at 720 x 1600 fractions: heading, tabs (a red dot on the chat tab), the
// chests 100, 250, 500 and 750 with their milestone labels, the reset and contribution line,
// the members heading, return.
struct GuildView {
  std::string contribution = "480";
  bool total = true;   // "Total 9000" between the reset and the contribution
  bool chat = false;   // the chat input instead of the members list
  std::array<ChestLook, 4> chests{ChestLook::claimed, ChestLook::claimed, ChestLook::lit, ChestLook::lit};
};

// `aspect` is the frame's height / width: the page's upper part keeps its layout in the
// controls' own sizes, the return button and the chat input stay at the bottom.
nlohmann::json guild_page(const GuildView& page = {}, double aspect = 20.0 / 9.0);
// Where chest `i` (0: the 100 chest) of a page drawn lit or greyed lies on the composed
// screen (the composer answers only the last box of a name, so the others are found by
// position from it).
cv::Rect chest_box(const Screen& screen, const GuildView& page, int i);
// The game's menu open with the guild entry, its numbered badge lit when `badge`.
nlohmann::json guild_menu(bool badge = true);
// The reward a chest opens: its skip control at the top, its next control at the bottom.
nlohmann::json reward_splash();

}  // namespace testing_support

namespace claim_tests {

struct Screen;

// The guild entry of the open menu, and the members tab of the guild page.
inline const screen_controls::Target GUILD_ENTRY{cv::Rect(400, 900, 100, 60), 0.95},
    GUILD_MEMBERS{cv::Rect(600, 300, 100, 60), 0.95};
// A chest as read; one that can be claimed has its control at x = 100 + milestone.
guild_rewards::Chest guild_chest(std::uint32_t milestone, missions::RewardState state);
// The chests 100, 250, 500 and 750 in these states.
std::vector<guild_rewards::Chest> guild_chests(missions::RewardState c100, missions::RewardState c250,
                                               missions::RewardState c500, missions::RewardState c750);
// The guild page with its return control and members tab; with the members tab selected, its
// chests, contribution and reset countdown.
Screen guild_page(bool members, std::vector<guild_rewards::Chest> chests = {},
                  std::optional<std::uint32_t> contribution = 320, std::optional<std::uint32_t> reset = 86'400);
// The reward a chest opens, read by its skip control.
Screen guild_splash();

}  // namespace claim_tests
