#include "environment.hpp"

#include "fixtures.hpp"
#include "resources.hpp"

#include <fmt/format.h>

namespace detector_fixtures {

TemplateEnvironment::TemplateEnvironment() {
  write_png(dir_ / "templates" / "stats.png", hud_panel());
  write_png(dir_ / "templates" / "static_gem.png", static_gem());
  write_png(dir_ / "templates" / "moving_gem.png", moving_gem());
  app_.resources = dir_.path();
  app_.data = dir_ / "data";
  app_.logs = dir_ / "logs";
  // The variable outranks the resource folder: point it here too, whatever the caller set.
  env_.set("QUARNIX_TEMPLATE_DIR", (dir_ / "templates").string());
  resources::testing::reset();
  resources::init(app_);
}

// The resource look-up is reset before the variable is put back (a member, it goes after).
TemplateEnvironment::~TemplateEnvironment() { resources::testing::reset(); }

YAML::Node TemplateEnvironment::config(const std::string& moving_extra, const std::string& static_extra) const {
  std::string text = fmt::format(R"(
static_gem:
  enabled: true
  match_threshold: 0.8
  templates:
    - path: templates/static_gem.png
      label: gem_button
      reference_width: 1080
      reference_height: 2400
      gem_amount: 6
{}
moving_gem:
  enabled: true
  match_threshold: 0.75
  orbit_center: {{x: 0.5, y: 0.45, hud_y: {}}}
  templates:
    - path: templates/moving_gem.png
      label: orbit_gem
{}
)",
                                 static_extra, HUD_Y, moving_extra);
  return YAML::Load(text);
}

}  // namespace detector_fixtures
