#pragma once
// Composed event views for the readers' tests and the program's lives: the event missions page
// and the open menu's events entry, as items for the composer (screens.hpp).
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace testing_support::events {

// One mission card: a bright box with dark text at `top` (a fraction of the frame's height).
struct Card {
  double top;
  std::string title;
  std::string tier;
  std::string amount;  // empty: no claim label on the card
};
inline constexpr double CARD_X = 0.05, CARD_W = 0.9, CARD_H = 0.15;
// Three cards: a claim of 120, one of 5001 (more than a claim grants), and one whose title is
// digits only.
const std::vector<Card>& cards();

struct Page {
  bool selected = true;  // the missions tab with its blue underline
  bool boost = false;    // the boost heading over the list
  std::string medals = "1,250";
  std::vector<Card> cards = events::cards();
};

// The event missions page: heading, medal count, the missions tab, the cards and the return
// button, placed in fractions of the frame.
nlohmann::json page(const Page& p);
// A card's box in a frame of W x H.
cv::Rect card_box(const Card& c, int W, int H);
// The open menu's events entry, with its numbered badge when `badge`.
nlohmann::json menu_entry(bool badge = true);
// The game's menu open (its close button) showing the events entry.
nlohmann::json menu_open(bool badge = true);

}  // namespace testing_support::events
