#pragma once
// The program as it starts — app::setup with a configuration document, its own database,
// the registry's automations and the real tick loop — against the simulated phone, with the
// engine driven the way the window's commands drive it. The end-to-end tests and the soak
// benchmark share it.
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "automations/automations.hpp"
#include "db.hpp"
#include "fake_host.hpp"
#include "scoped_env.hpp"
#include "simphone.hpp"
#include "temp_dir.hpp"
#include "util/json.hpp"

namespace app {
struct SharedState;
}

namespace testing_support {

class ProgramRun {
 public:
  using Json = util::json::Json;

  inline static const std::string SERIAL = "SIM0001";
  inline static const std::string GAME = "com.TechTreeGames.TheTower";

  // One phone with the game installed, running and in front, showing nothing yet.
  static Json scenario();

  // Sets the program up on `phone` (whose environment this applies) with `config` as its
  // config.yaml. The detector's templates must already be reachable (QUARNIX_TEMPLATE_DIR).
  // Every automation starts disabled, and the legacy detector is chosen. The engine runs on
  // `clock` (null: the real clocks). Its data folder is `data` when given (a folder another
  // life of the program left, say), its resources the folder beside it; else a new temporary one.
  ProgramRun(SimPhone& phone, const YAML::Node& config, automations::ClockPtr clock = nullptr,
             const std::filesystem::path& data = {});
  // Stops the engine and shuts the program down.
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // The phone shows this picture (BGR) under `name`.
  void show(const std::string& name, const cv::Mat& image);
  // Turns one automation on with these settings, as the window's toggle and settings do.
  void enable(const std::string& name, const Json& settings = Json::object());
  void start();
  void stop();
  // Shuts the program down as closing its window does; what it left stays for the test to read.
  void shut_down();
  bool running();
  Json status();
  // The "status" one automation shows in the window's list.
  Json automation_status(const std::string& name);

  std::vector<db::Claim> claims();
  // The phone's input log entries of one kind ("tap", "am_start", "monkey", ...).
  std::vector<Json> inputs(const std::string& kind);

  db::Database& db();
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Every event the program sent to the window so far, in order.
  std::vector<std::pair<std::string, Json>> events() const { return app_->events(); }

 private:
  SimPhone& phone_;
  TempDir dir_;
  Environment env_;
  std::shared_ptr<FakeAppHandle> app_ = std::make_shared<FakeAppHandle>();
  std::shared_ptr<const app::SharedState> state_;
};

}  // namespace testing_support
