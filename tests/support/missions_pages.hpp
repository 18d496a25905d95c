#pragma once
// Composed Missions views for the readers' tests and the program's lives: the Missions page
// and the game's menu around it, as items for the composer (screens.hpp).
#include <nlohmann/json.hpp>

#include <string>

namespace testing_support {

// The Missions page: heading, weekly heading, milestone numbers with their state icons,
// completed badge with its count, a daily claim button (in the list, else at the list's top as
// the game draws it natively; none when `claim` is false) and the return button. The icons and
// numbers keep their distance below the weekly heading in its own heights, whatever the
// frame's aspect ratio (`aspect` is height / width).
nlohmann::json missions_page(bool claim_in_list = true, double aspect = 20.0 / 9.0, const std::string& completed = "12/35",
                             bool claim = true);
// The game's menu button closed, with its badge lit when `badge`.
nlohmann::json menu_closed(bool badge = true);
// The menu open with the Missions entry, its badge lit.
nlohmann::json menu_open();

}  // namespace testing_support
