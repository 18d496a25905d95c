#include "program_run.hpp"

#include "util/png.hpp"

#include <fstream>
#include <stdexcept>

#include "app.hpp"
#include "engine/engine.hpp"
#include "logging.hpp"
#include "resources.hpp"

namespace testing_support {

namespace {
std::runtime_error failure(const std::string& what) { return std::runtime_error("program run: " + what); }
}  // namespace

ProgramRun::Json ProgramRun::scenario() {
  Json s = SimPhone::default_scenario();
  auto& d = s["devices"][0];
  d["packages"] = {{GAME, {{"activity", "com.unity3d.player.UnityPlayerActivity"}}}};
  d["foreground"] = {{"package", GAME}, {"activity", "com.unity3d.player.UnityPlayerActivity"}};
  d["running"] = {GAME};
  return s;
}

ProgramRun::ProgramRun(SimPhone& phone, const YAML::Node& config, automations::ClockPtr clock,
                       const std::filesystem::path& data)
    : phone_(phone) {
  phone_.apply_env();
  // Only the phone's variables may point the program anywhere.
  for (const char* v : {"QUARNIX_DATA_DIR", "QUARNIX_TESSERACT", "QUARNIX_ADB", "ADB_DEVICE", "ANDROID_SERIAL",
                        "MAVRIKON_API_URL", "MAVRIKON_API_TOKEN", "http_proxy", "https_proxy", "ALL_PROXY",
                        "HTTP_PROXY", "HTTPS_PROXY", "all_proxy"})
    env_.clear(v);
  app::testing::reset();
  resources::testing::reset();
  app_->data = data.empty() ? dir_ / "data" : data;
  app_->resources = app_->data.parent_path() / "resources";
  app_->logs = app_->data / "logs";
  std::filesystem::create_directories(app_->resources);
  std::filesystem::create_directories(app_->logs);
  {
    std::ofstream f(app_->resources / "config.yaml");
    f << YAML::Dump(config) << "\n";
    if (!f) throw failure("cannot write config.yaml");
  }
  env_.set("QUARNIX_CONFIG", (app_->resources / "config.yaml").string());
  {
    auto opened = db::Database::open(app_->data / std::string(app::DATABASE_FILE));
    if (!opened) throw failure(opened.error());
    for (const auto& [key, value] : std::initializer_list<std::pair<const char*, Json>>{
             {"adb_device", SERIAL}, {"detector_backend", "legacy"}, {"engine.desired_running", false}})
      if (auto set = (*opened)->set_setting(key, value); !set) throw failure(set.error());
  }
  app::testing::set_engine_clock(std::move(clock));
  if (auto done = app::setup(app_); !done) throw failure(done.error());
  state_ = app::shared_state();
  if (!state_ || !state_->engine) throw failure("no engine after setup");
  auto engine = state_->engine->lock();
  for (const auto& info : engine->list_automations())
    engine->set_automation_enabled(info.value("name", ""), false);
}

ProgramRun::~ProgramRun() {
  if (state_) {
    app::shutdown_runtime(app_);
    state_.reset();
  }
  logging::set_sink(nullptr);
  app::testing::reset();
  resources::testing::reset();
}

void ProgramRun::show(const std::string& name, const cv::Mat& image) {
  auto path = dir_ / (name + ".png");
  if (!util::png::write_file(path.string(), image)) throw failure("cannot write " + path.string());
  phone_.set_screen(name, Json{{"png", path.string()}});
}

void ProgramRun::enable(const std::string& name, const Json& settings) {
  auto engine = state_->engine->lock();
  if (!engine->set_automation_enabled(name, true)) throw failure("no automation " + name);
  if (!settings.empty()) {
    auto applied = engine->update_automation_settings(name, settings.get<automations::Settings>());
    if (!applied || !*applied) throw failure("settings of " + name + " refused");
  }
}

void ProgramRun::shut_down() { app::shutdown_runtime(app_); }
void ProgramRun::start() { state_->engine->lock()->start(); }
void ProgramRun::stop() { state_->engine->lock()->stop(); }
bool ProgramRun::running() { return state_->engine->lock()->running(); }
ProgramRun::Json ProgramRun::status() { return state_->engine->lock()->get_engine_status(); }
ProgramRun::Json ProgramRun::automation_status(const std::string& name) {
  return state_->engine->lock()->automation_status(name);
}

std::vector<db::Claim> ProgramRun::claims() {
  auto rows = state_->db->get_claims(1000, 0);
  if (!rows) throw failure(rows.error());
  return *rows;
}

std::vector<ProgramRun::Json> ProgramRun::inputs(const std::string& kind) {
  std::vector<Json> out;
  for (const auto& e : phone_.input_log(SERIAL))
    if (e.value("kind", "") == kind) out.push_back(e);
  return out;
}

db::Database& ProgramRun::db() { return *state_->db; }

}  // namespace testing_support
