/*
 * Builds plain values that tests can hand to the workshop automation without a picture or a
 * reader. Rows are made one by one, then gathered into an observation that places their buttons,
 * while remembered rows carry a price and its time.
 */
#pragma once
// Hand-built workshop readings and remembered rows for the workshop automation's tests.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "automations/workshop_upgrades.hpp"

namespace workshop_tests {

using namespace std::chrono_literals;
using automations::Duration;
using automations::Frame;
using automations::Instant;
using workshop::Category;
using workshop::Observation;
using workshop::Upgrade;
namespace wu = automations::workshop_upgrades;

// A thousand hours past the clock's zero, which leaves room for times before it.
inline const Instant T0 = Instant(std::chrono::hours(1000));

// A row whose button sits at (600, y), 300 x 80.
inline Upgrade row(std::string name, std::optional<double> price, std::optional<bool> enabled = true,
                   std::string value = "", bool maxed = false, int y = 1500) {
  // A row without a price gets an empty currency sign as well.
  return Upgrade{std::move(name), std::move(value), price, price ? "$" : "", maxed, enabled,
                 workshop::Bounds{600, y, 300, 80}};
}

// Rows 190 pixels apart from y = 1400, in a 1068 x 822 viewport at (6, 1344).
inline Observation reading(Category category, std::vector<Upgrade> rows, std::optional<double> cash = 1e9,
                           bool complete = true) {
  Observation o;
  o.category = category;
  o.cash = cash;
  o.viewport = {6, 1344, 1068, 822};
  o.tabs = {{Category::Attack, {216, 2232}}, {Category::Defense, {540, 2232}}, {Category::Utility, {864, 2232}}};
  // Replaces the y given to each row: 1400, 1590, 1780 and so on. A fifth button, at 2160, would
  // cross the viewport's lower edge at 2166. This must run before the rows are moved away.
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].button.y = 1400 + 190 * static_cast<int>(i);
  o.upgrades = std::move(rows);
  o.complete = complete;
  return o;
}

inline game_state::RememberedUpgrade remembered(std::optional<double> price, bool maxed = false,
                                                std::optional<Instant> price_at = T0) {
  game_state::RememberedUpgrade r;
  r.price = price;
  r.maxed = maxed;
  r.price_at = price_at;
  return r;
}

}  // namespace workshop_tests
