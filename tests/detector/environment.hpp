#pragma once
// A resource folder with the detector's templates, found the way the program finds its own
// (the template folder of the application's resources), and config documents naming them.
#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>

#include "fake_host.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace detector_fixtures {

class TemplateEnvironment {
 public:
  // Writes templates/stats.png, static_gem.png and moving_gem.png and points the resource
  // look-up at them.
  TemplateEnvironment();
  ~TemplateEnvironment();
  std::string path(const std::string& name) const { return (dir_ / "templates" / name).string(); }
  // The document with an enabled static section (reference 1080 x 2400, 6 gems) and an
  // enabled moving section (orbit round (0.5, 0.45), HUD at its fixture height); `extra`
  // is YAML appended to the moving section.
  YAML::Node config(const std::string& moving_extra = "", const std::string& static_extra = "") const;

 private:
  testing_support::Environment env_;
  testing_support::TempDir dir_;
  testing_support::FakeAppHandle app_;
};

}  // namespace detector_fixtures
