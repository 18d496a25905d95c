// The engine on 2 processors: one 1080x2400 battle frame from the device link's raw bytes to
// every recognition result (decode and grey, scene, then the static and moving gem jobs in
// parallel as their workers run them; the wave OCR apart), and the idle CPU of this process
// while the engine runs with every automation off, without a device and with a phone on its
// home screen (adb's own processes are not counted).
//
// Usage: engine_bench [idle seconds, default 60]
#include <opencv2/imgproc.hpp>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "two_processors.hpp"
#include "adb.hpp"
#include "engine/runtime.hpp"
#include "fake_host.hpp"
#include "health/health.hpp"
#include "logging.hpp"
#include "simphone.hpp"
#include "temp_dir.hpp"

// The synthetic templates and frames of the detector's tests (one definition, no copy).
#include "../tests/detector/environment.cpp"
#include "../tests/detector/fixtures.cpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fx = detector_fixtures;
namespace rt = engine::runtime;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Raw RGBA bytes of a BGR picture, as the device link hands them over.
std::string rgba_bytes(const cv::Mat& bgr) {
  cv::Mat rgba;
  cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
  return std::string(reinterpret_cast<const char*>(rgba.data), rgba.total() * rgba.elemSize());
}

void frame_benchmark() {
  fx::TemplateEnvironment env;
  const auto config = env.config();
  auto clock = automations::system_clock();
  auto tracker = std::make_shared<util::Poisonable<wave_tracker::WaveTracker>>();
  const detector::GemDetector built = detector::GemDetector::from_config(config);

  cv::Mat color = fx::background({1080, 2400});
  fx::paste_hud(color);
  fx::paste(color, fx::static_gem(), {324, 1488}, 1.0);
  fx::paste(color, fx::moving_gem(), {540 + 300.0, 1080}, 1.0, true);
  const adb::RawScreen raw{rgba_bytes(color), 1080, 2400, adb::RawFormat::Rgba};
  const rt::Key key{"bench", "com.TechTreeGames.TheTower", 1, 1};

  rt::SceneJobRunner scene(built.clone(), tracker, clock);
  rt::GemJobRunner statics(built.clone(), clock);
  rt::GemJobRunner moving(built.clone(), clock);
  const automations::GemRequest static_request{automations::GemKind::Static, 0.8, 0.0, 1};
  const automations::GemRequest moving_request{automations::GemKind::Moving, 0.75, 0.12, 2};

  std::vector<double> decode, grey, scene_ms, static_ms, moving_ms, parallel, total, wave;
  bool found_static = false, band = false;
  double cold_static = 0;
  const int runs = 15;
  for (int i = 0; i < runs + 2; ++i) {
    const auto t0 = Clock::now();
    auto image = engine::decode_screen(raw);
    const double d = ms_since(t0);
    const auto t1 = Clock::now();
    cv::Mat g;
    cv::cvtColor(*image, g, cv::COLOR_BGR2GRAY);
    const double gr = ms_since(t1);
    auto capture = std::make_shared<const rt::Capture>(
        engine::Focus{game_state::AppVisibility::foreground, "android_window_focus", std::nullopt}, key, automations::Frame{*image, g, 1, Clock::now()}, nullptr);
    const auto t2 = Clock::now();
    rt::SceneFrame frame = scene(rt::SceneJob{capture, false});
    const double sc = ms_since(t2);
    band = frame.wave_band.has_value();
    double s_ms = 0, m_ms = 0;
    const auto t3 = Clock::now();
    std::thread a([&] {
      auto t = Clock::now();
      auto r = statics(rt::GemJob{frame, static_request});
      found_static = r.reading.detection.has_value();
      s_ms = ms_since(t);
    });
    std::thread b([&] {
      auto t = Clock::now();
      (void)moving(rt::GemJob{frame, moving_request});
      m_ms = ms_since(t);
    });
    a.join();
    b.join();
    const double par = ms_since(t3);
    const auto t4 = Clock::now();
    (void)rt::wave_job(frame);
    const double w = ms_since(t4);
    if (i == 0) cold_static = s_ms;
    if (i < 2) continue;  // warm-up: template scales learned, OCR helper started
    decode.push_back(d);
    grey.push_back(gr);
    scene_ms.push_back(sc);
    static_ms.push_back(s_ms);
    moving_ms.push_back(m_ms);
    parallel.push_back(par);
    total.push_back(d + gr + sc + par);
    wave.push_back(w);
  }
  auto row = [](const char* what, const std::vector<double>& v) { std::printf("  %-52s %8.1f ms\n", what, median(v)); };
  std::printf("One 1080x2400 battle frame, adb raw RGBA bytes to every recognition result, 2 processors, median of %d:\n",
              runs);
  row("decode raw RGBA to BGR", decode);
  row("grey conversion", grey);
  row("scene job (HUD test, navigation and battle readers, publish)", scene_ms);
  row("  static gem job (gem present)", static_ms);
  row("  moving gem job", moving_ms);
  row("static and moving jobs in parallel", parallel);
  row("total (decode + grey + scene + gem jobs)", total);
  row("wave OCR job (apart)", wave);
  std::printf("  %-52s %8.1f ms\n", "  (first frame: static search before the gem is known)", cold_static);
  std::printf("  battle HUD recognised: %s; static gem found: %s\n", band ? "yes" : "no", found_static ? "yes" : "no");
  const double t = median(total);
  std::printf("  target <= 60 ms: %s", t <= 60.0 ? "met\n" : "MISSED");
  if (t > 60.0) {
    const std::pair<const char*, double> stages[] = {{"decode", median(decode)},
                                                     {"grey", median(grey)},
                                                     {"scene job", median(scene_ms)},
                                                     {"gem jobs", median(parallel)}};
    auto worst = std::max_element(std::begin(stages), std::end(stages),
                                  [](auto& x, auto& y) { return x.second < y.second; });
    std::printf(" (largest stage: %s, %.1f ms)\n", worst->first, worst->second);
  }
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Our process's CPU while the engine runs with no automation for `secs`, as % of one core.
double idle_cpu(const nlohmann::json& scenario, int secs) {
  testing_support::SimPhone phone(scenario);
  phone.apply_env();
  testing_support::TempDir dir;
  auto db = *db::Database::open(dir / "quarnix.db");
  health::testing::reset();
  health::testing::bind(db);
  (void)db->set_setting("adb_device", scenario["devices"].empty() ? "" : "SIM0001");
  (void)db->set_setting("detector_backend", "legacy");
  auto app = std::make_shared<testing_support::FakeAppHandle>();
  engine::AutomationEngine engine(app, db, YAML::Node(), rt::run, automations::system_clock(), {});
  engine.start();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // settle: the first capture and probe
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  const double used = cpu_seconds() - c0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  engine.stop();
  return 100.0 * used / wall;
}

}  // namespace

int main(int argc, char** argv) {
  const int secs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  logging::set_level(logging::Level::Warn);
  pin_to_two_processors();
  frame_benchmark();
  std::printf("\nIdle CPU of this process, engine running, every automation off, %d s, 2 processors:\n", secs);
  const double none = idle_cpu({{"devices", nlohmann::json::array()}}, secs);
  std::printf("  no device                         %6.2f %% of one core (target <= 2 %%: %s)\n", none,
              none <= 2.0 ? "met" : "MISSED");
  const double home = idle_cpu(testing_support::SimPhone::default_scenario(), secs);
  std::printf("  phone on its home screen          %6.2f %% of one core (figure only)\n", home);
  return 0;
}
