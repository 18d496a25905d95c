#include "commands.hpp"
#include "http.hpp"

namespace commands {

Json get_app_info(const Json& config_problem) {
  // A free map: written display, name, raw, version.
  Json info{{"name", "Mavrikon"}, {"raw", std::string(http::APP_VERSION)}, {"version", "1.31.0.0"}, {"display", "v1.31.0.0"}};
  // Only a config.yaml that was there but not used adds to the map, for the window to say so.
  if (!config_problem.is_null()) info["config_problem"] = config_problem;
  return info;
}

}  // namespace commands
