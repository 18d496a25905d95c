#include "app.hpp"
#include "commands.hpp"

namespace commands {

Json get_app_info() {
  // A free map: written display, name, raw, version.
  auto state = app::shared_state();
  return Json{{"name", "Mavrikon"},
              {"raw", std::string(app::VERSION)},
              {"version", "1.31.0.0"},
              {"display", "v1.31.0.0"},
              {"config_problem", state ? state->config_problem : Json(nullptr)}};
}

}  // namespace commands
