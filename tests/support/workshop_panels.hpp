#pragma once
// Composed workshop panels: three textured tab icons low on the screen, a saturated header
// bar with its title, white-outlined upgrade cards with a name, a value and a purchase
// button (blue with white or grey lettering, or a "Max" label), and the cash at the top left.
// Every position is a fraction of the frame and the cards keep their shape, so one panel
// composes at any size.
#include <opencv2/core.hpp>

#include <array>
#include <string>
#include <vector>

#include "screens.hpp"

namespace testing_support::workshop_panels {

enum class Look { enabled, disabled, maxed };

struct Card {
  std::string name;  // empty: no name drawn
  std::string value;
  std::string price;  // the button's lettering
  Look look = Look::enabled;
};

// The three cards of the reading tests: "Damage" $1.5K enabled, "Attack Speed" $2.0K
// disabled, "Critical Chance" maxed.
std::vector<Card> three_cards();

struct Panel {
  int width = 1080;
  int height = 2400;
  std::string title = "Attack Upgrades";  // empty: no header bar
  std::string cash = "$12.5K";            // empty: none drawn
  std::vector<Card> cards = three_cards();
  // Tab icons from left to right.
  std::array<std::string, 3> tabs = {"attack_ws.png", "defense_ws.png", "utility_ws.png"};
  // One more card under the header bar and one under the tab row, both cut off.
  bool cut_cards = false;
  double first_card = 0.575;  // top of the first card, fraction of the height
  nlohmann::json extra = nlohmann::json::array();
  // The tab icons and "Max" labels drawn at the frame's scale instead of resized.
  bool native = false;
};

Layout layout(const Panel& panel);
Screen compose(const Panel& panel);

// Where the panel's parts land, in frame pixels (within a pixel or two of what is drawn).
cv::Rect card_rect(const Panel& panel, std::size_t index);
// The first row below the header bar.
int header_bottom(const Panel& panel);
// The reader's purchase-button area of that card.
cv::Rect button_area(const Panel& panel, std::size_t index);
// Tab icon centre of the i-th position from the left.
cv::Point tab_centre(const Panel& panel, std::size_t position);

}  // namespace testing_support::workshop_panels
