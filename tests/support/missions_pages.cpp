#include "missions_pages.hpp"

#include "screens.hpp"

namespace testing_support {

nlohmann::json missions_page(bool claim_in_list, double aspect, const std::string& completed, bool claim) {
  const double heading_height = 1.0 / (18.0 * aspect);  // of the frame's height
  const double icon_y = 0.19 + 2.76 * heading_height, number_y = 0.19 + 5.24 * heading_height;
  nlohmann::json items = nlohmann::json::array();
  items.push_back(control("missions_heading.png", 0.5, 0.07));
  items.push_back(control("missions_weekly_heading.png", 0.5, 0.19));
  items.push_back(control("missions_completed.png", 0.62, 0.10));
  items.push_back(text(completed, 0.735, 0.10, 39, "lm"));
  const double xs[] = {0.14, 0.26, 0.38, 0.5, 0.62, 0.74, 0.86};
  const char* icons[] = {"missions_weekly_claimed.png", "missions_weekly_claimed.png", "missions_weekly_available.png",
                         "missions_weekly_locked.png", "missions_weekly_locked.png", "missions_weekly_locked.png",
                         nullptr};
  for (int i = 0; i < 7; ++i) {
    if (icons[i]) items.push_back(control(icons[i], xs[i], icon_y));
    items.push_back(text(std::to_string(5 * (i + 1)), xs[i], number_y, 34));
  }
  if (claim && claim_in_list)
    items.push_back(control("missions_daily_claim.png", 0.78, 0.5));
  else if (claim)
    items.push_back(control("missions_daily_claim_top_native.png", 0.78, 0.861));
  items.push_back(control("missions_return.png", 0.5, 0.93));
  return items;
}

nlohmann::json menu_closed(bool badge) {
  nlohmann::json items = nlohmann::json::array({control("missions_menu_closed.png", 0.9, 0.04)});
  if (badge) items.push_back(dot(0.856, 0.02, 20));
  return items;
}

nlohmann::json menu_open() {
  return nlohmann::json::array({control("missions_menu_close.png", 0.9, 0.04), control("missions_menu_icon.png", 0.72, 0.2),
                                dot(0.637, 0.155, 20)});
}

}  // namespace testing_support
