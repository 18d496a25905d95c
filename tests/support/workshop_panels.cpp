#include "workshop_panels.hpp"

#include <algorithm>
#include <cmath>

namespace testing_support::workshop_panels {

namespace {

constexpr double CARD_X = 0.06, CARD_W = 0.70, CARD_H = 0.07, CARD_STEP = 0.08;
constexpr double HEADER_Y = 0.53, HEADER_H = 0.03, TAB_Y = 0.93, COVER_Y = 0.895;
constexpr double TAB_X[3] = {0.2, 0.5, 0.8};
const nlohmann::json BACKGROUND = {18, 22, 30};
const nlohmann::json WHITE = {240, 240, 240};
const nlohmann::json GREY = {150, 150, 150};
const nlohmann::json BLUE = {40, 110, 230};
const nlohmann::json MAX_GREY = {72, 72, 82};

nlohmann::json rect(double x, double y, double w, double h, const nlohmann::json& fill) {
  return {{"rect", {x, y, w, h}}, {"fill", fill}};
}

nlohmann::json lettering(const std::string& value, double fx, double fy, int px, const nlohmann::json& fill,
                         const std::string& anchor) {
  auto item = text(value, fx, fy, px, anchor);
  item["fill"] = fill;
  return item;
}

void draw_card(nlohmann::json& items, const Card& card, double y, double k) {
  const double card_h = CARD_H * k;
  items.push_back({{"rect", {CARD_X, y, CARD_W, card_h}}, {"fill", {44, 50, 66}}, {"outline", {235, 235, 235}},
                   {"line", 4}});
  if (!card.name.empty()) items.push_back(lettering(card.name, CARD_X + 0.03, y + card_h / 2, 40, WHITE, "lm"));
  if (!card.value.empty())
    items.push_back(lettering(card.value, CARD_X + CARD_W / 2 + 0.02, y + 0.44 * card_h, 40, WHITE, "lm"));
  const double bx = CARD_X + CARD_W / 2 + 0.008, bw = CARD_W / 2 - 0.018;
  const double by = y + 0.62 * card_h, bh = 0.33 * card_h;
  const double cx = bx + bw / 2, cy = by + bh / 2;
  if (card.look == Look::maxed) {
    items.push_back(rect(bx, by, bw, bh, MAX_GREY));
    items.push_back(control("upgrade_max.png", cx, cy));
    return;
  }
  items.push_back(rect(bx, by, bw, bh, BLUE));
  if (!card.price.empty())
    items.push_back(lettering(card.price, cx, cy, 40, card.look == Look::enabled ? WHITE : GREY, "mm"));
}

int px(double fraction, int size) { return static_cast<int>(std::lround(fraction * size)); }

// Cards keep their shape on every screen, as the game lays them out: their heights (and the
// header bar's) are fractions of the height at 20:9, and grow as the frame gets less tall.
double shape(const Panel& panel) { return 2400.0 / 1080.0 * panel.width / panel.height; }

}  // namespace

std::vector<Card> three_cards() {
  return {{"Damage", "125.4", "$1.5K", Look::enabled},
          {"Attack Speed", "1.50", "$2.5K", Look::disabled},
          {"Critical Chance", "80%", "", Look::maxed}};
}

Layout layout(const Panel& panel) {
  const double k = shape(panel);
  nlohmann::json items = nlohmann::json::array();
  if (!panel.cash.empty()) items.push_back(lettering(panel.cash, 0.04, 0.05, 48, WHITE, "lm"));
  if (panel.cut_cards) draw_card(items, {"Range", "30.0", "$9.9K", Look::enabled}, HEADER_Y - 0.015 * k, k);
  for (std::size_t i = 0; i < panel.cards.size(); ++i)
    draw_card(items, panel.cards[i], panel.first_card + CARD_STEP * k * static_cast<double>(i), k);
  if (panel.cut_cards)
    draw_card(items, {"Multishot Chance", "5%", "$3.3K", Look::enabled}, COVER_Y - 0.035 * k, k);
  if (!panel.title.empty()) {
    items.push_back(rect(0.0, HEADER_Y, 1.0, HEADER_H * k, {225, 125, 30}));
    items.push_back(lettering(panel.title, 0.5, HEADER_Y + HEADER_H * k / 2, 44, WHITE, "mm"));
  }
  items.push_back(rect(0.0, COVER_Y, 1.0, 1.0 - COVER_Y, BACKGROUND));
  for (std::size_t i = 0; i < 3; ++i) items.push_back(control(panel.tabs[i], TAB_X[i], TAB_Y));
  for (const auto& e : panel.extra) items.push_back(e);
  return Layout{panel.width, panel.height, panel.native ? drawn_natively(items) : items};
}

Screen compose(const Panel& panel) { return compose_one(layout(panel)); }

cv::Rect card_rect(const Panel& panel, std::size_t index) {
  const double k = shape(panel);
  const double y = panel.first_card + CARD_STEP * k * static_cast<double>(index);
  const int x0 = px(CARD_X, panel.width), y0 = px(y, panel.height);
  return {x0, y0, px(CARD_X + CARD_W, panel.width) - x0, px(y + CARD_H * k, panel.height) - y0};
}

int header_bottom(const Panel& panel) { return px(HEADER_Y + HEADER_H * shape(panel), panel.height); }

cv::Rect button_area(const Panel& panel, std::size_t index) {
  const cv::Rect c = card_rect(panel, index);
  const int p = std::max(panel.width / 180, 2);
  return {c.x + c.width / 2, c.y + (3 * c.height) / 5, c.width / 2 - p, (2 * c.height) / 5 - p};
}

cv::Point tab_centre(const Panel& panel, std::size_t position) {
  return {px(TAB_X[position], panel.width), px(TAB_Y, panel.height)};
}

}  // namespace testing_support::workshop_panels
