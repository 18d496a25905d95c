#include "commands.hpp"
#include "http.hpp"

namespace commands {

Json get_app_info(const Json& config_problem) {
  // A free map: written display, name, raw, version.
  return Json{{"name", "Mavrikon"},
              {"raw", std::string(http::APP_VERSION)},
              {"version", "1.31.0.0"},
              {"display", "v1.31.0.0"},
              {"config_problem", config_problem}};
}

}  // namespace commands
