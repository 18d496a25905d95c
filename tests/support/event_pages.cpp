#include "event_pages.hpp"

#include "screens.hpp"

namespace testing_support::events {

const std::vector<Card>& cards() {
  static const std::vector<Card> c{
      {0.21, "Kill 50 Bosses", "2/3", "120"},
      {0.39, "Reach wave 100", "1/3", "5001"},
      {0.57, "50", "3/3", ""},
  };
  return c;
}

nlohmann::json page(const Page& p) {
  nlohmann::json items = nlohmann::json::array();
  items.push_back(control("event_heading.png", 0.5, 0.06));
  items.push_back(control("event_medal_icon.png", 0.70, 0.06));
  items.push_back(text(p.medals, 0.75, 0.06, 40, "lm"));
  items.push_back(control("event_missions_tab.png", 0.3, 0.14));
  if (p.selected) items.push_back({{"rect", {0.17, 0.158, 0.27, 0.02}}, {"fill", {60, 120, 230}}});
  items.push_back(control("missions_return.png", 0.5, 0.93));
  const double t = 50.0 / 1600.0, tx = 50.0 / 720.0;  // the tab's height in fractions
  for (const auto& c : p.cards) {
    items.push_back({{"rect", {CARD_X, c.top, CARD_W, CARD_H}}, {"fill", {225, 225, 225}}});
    nlohmann::json title = text(c.title, CARD_X + tx, c.top + 1.5 * t, 40, "lm");
    title["fill"] = {30, 30, 30};
    items.push_back(title);
    nlohmann::json tier = text(c.tier, CARD_X + CARD_W - 1.25 * tx, c.top + 0.75 * t, 40, "mm");
    tier["fill"] = {30, 30, 30};
    items.push_back(tier);
    if (!c.amount.empty()) {
      const double y = c.top + 0.75 * CARD_H;
      items.push_back(control("event_claim_word.png", 0.3, y));
      nlohmann::json amount = text(c.amount, 0.3875, y, 40, "lm");
      amount["fill"] = {30, 30, 30};
      items.push_back(amount);
      items.push_back(control("event_claim_medal.png", 0.515, y));
    }
  }
  if (p.boost) items.push_back(control("event_boost_heading.png", 0.5, 0.30));
  return items;
}

cv::Rect card_box(const Card& c, int W, int H) {
  return cv::Rect(static_cast<int>(CARD_X * W), static_cast<int>(c.top * H), static_cast<int>(CARD_W * W),
                  static_cast<int>(CARD_H * H));
}

nlohmann::json menu_entry(bool badge) {
  nlohmann::json items = nlohmann::json::array({control("event_menu_star.png", 0.75, 0.2)});
  if (badge) {
    items.push_back(dot(0.8, 0.1775, 30));
    items.push_back(text("2", 0.8, 0.1775, 36));
  }
  return items;
}

nlohmann::json menu_open(bool badge) {
  nlohmann::json items = nlohmann::json::array({control("missions_menu_close.png", 0.9, 0.04)});
  for (auto& item : menu_entry(badge)) items.push_back(std::move(item));
  return items;
}

}  // namespace testing_support::events
