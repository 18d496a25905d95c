// The engine on 2 processors: one 1080x2400 battle frame from the device link's raw bytes to
// every recognition result (decode and grey, scene, then the static and moving gem jobs in
// parallel as their workers run them; the wave OCR apart), and the idle CPU of this process
// while the engine runs with every automation off, without a device and with a phone on its
// home screen (adb's own processes are not counted); a still screen's figures beside the
// reference that reads every capture afresh.
//
// Usage: engine_bench [idle seconds, default 60]
#include "util/png.hpp"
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
#include "detector/match.hpp"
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

struct FrameTimes {
  std::vector<double> decode, grey, scene, statics, moving, parallel, total, wave, wave_again;
  void add(const FrameTimes& one) {
    for (auto [to, from] : {std::pair{&decode, &one.decode}, {&grey, &one.grey}, {&scene, &one.scene},
                            {&statics, &one.statics}, {&moving, &one.moving}, {&parallel, &one.parallel},
                            {&total, &one.total}, {&wave, &one.wave}, {&wave_again, &one.wave_again}})
      to->insert(to->end(), from->begin(), from->end());
  }
};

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

  // The program's jobs, and a second set run as the reference: the exact search everywhere
  // and the moving-gem job making its own HUD check, as before the fast paths.
  struct Jobs {
    rt::SceneJobRunner scene;
    rt::GemJobRunner statics, moving;
  };
  Jobs fast{{built.clone(), tracker, clock}, {built.clone(), clock}, {built.clone(), clock}};
  Jobs exact{{built.clone(), tracker, clock}, {built.clone(), clock}, {built.clone(), clock}};
  const automations::GemRequest static_request{automations::GemKind::Static, 0.8, 0.0, 1};
  const automations::GemRequest moving_request{automations::GemKind::Moving, 0.75, 0.12, 2};

  // The engine's wave job keeps the last strip it read; the bench's frame never changes, so
  // after its first read it answers from that reading.
  rt::WaveJobRunner held_wave;
  engine::FrameBuffers buffers;
  bool found_static = false, band = false;
  double cold_static = 0;
  auto one_frame = [&](Jobs& jobs, bool reference) {
    detector::match::set_coarse_to_fine(!reference);
    // A battle frame changes from capture to capture: every job reads this one afresh.
    detector::match::set_reuse_unchanged(false);
    FrameTimes t;
    // The program decodes as the capture job does (BGR and grey each straight from the RGBA,
    // into kept buffers); the reference as before (a fresh BGR image, then grey from it).
    const auto t0 = Clock::now();
    cv::Mat image, g;
    double d = 0, gr = 0;
    if (!reference) {
      auto decoded = engine::decode_screen(raw, buffers);
      image = decoded->color;
      g = decoded->grey;
      d = ms_since(t0);
    } else {
      image = *engine::decode_screen(raw);
      d = ms_since(t0);
      const auto t1 = Clock::now();
      cv::cvtColor(image, g, cv::COLOR_BGR2GRAY);
      gr = ms_since(t1);
    }
    auto capture = std::make_shared<const rt::Capture>(
        engine::Focus{game_state::AppVisibility::foreground, "android_window_focus", std::nullopt}, key, automations::Frame{image, g, 1, Clock::now()}, nullptr);
    const auto t2 = Clock::now();
    rt::SceneFrame frame = jobs.scene(rt::SceneJob{capture, false});
    const double sc = ms_since(t2);
    if (reference) frame.hud_scale.reset();
    band = frame.wave_band.has_value();
    double s_ms = 0, m_ms = 0;
    const auto t3 = Clock::now();
    std::thread a([&] {
      auto t = Clock::now();
      auto r = jobs.statics(rt::GemJob{frame, static_request});
      found_static = r.reading.detection.has_value();
      s_ms = ms_since(t);
    });
    std::thread b([&] {
      auto t = Clock::now();
      (void)jobs.moving(rt::GemJob{frame, moving_request});
      m_ms = ms_since(t);
    });
    a.join();
    b.join();
    const double par = ms_since(t3);
    const auto t4 = Clock::now();
    (void)rt::wave_job(frame);
    const double w = ms_since(t4);
    const auto t5 = Clock::now();
    detector::match::set_reuse_unchanged(true);
    if (!reference) (void)held_wave(frame);
    const double w2 = ms_since(t5);
    detector::match::set_coarse_to_fine(true);
    return FrameTimes{{d}, {gr}, {sc}, {s_ms}, {m_ms}, {par}, {d + gr + sc + par}, {w}, {w2}};
  };
  FrameTimes now, before;
  const int runs = 15;
  for (int i = 0; i < runs + 2; ++i) {
    FrameTimes n = one_frame(fast, false);
    FrameTimes r = one_frame(exact, true);
    if (i == 0) cold_static = n.statics[0];
    if (i < 2) continue;  // warm-up: template scales learned, OCR helper started
    now.add(n);
    before.add(r);
  }
  auto row = [](const char* what, const std::vector<double>& v, const std::vector<double>& ref) {
    std::printf("  %-52s %8.1f ms  (reference %7.1f ms)\n", what, median(v), median(ref));
  };
  std::printf("One 1080x2400 battle frame, adb raw RGBA bytes to every recognition result, 2 processors, median of %d,\n"
              "taken in turns with the reference (exact search, the moving job's own HUD check):\n",
              runs);
  row("decode raw RGBA to BGR (program: and grey)", now.decode, before.decode);
  row("grey conversion (program: in the decode)", now.grey, before.grey);
  row("scene job (HUD test, navigation and battle readers, publish)", now.scene, before.scene);
  row("  static gem job (gem present)", now.statics, before.statics);
  row("  moving gem job", now.moving, before.moving);
  row("static and moving jobs in parallel", now.parallel, before.parallel);
  row("total (decode + grey + scene + gem jobs)", now.total, before.total);
  row("wave OCR job (apart), a new strip", now.wave, before.wave);
  std::printf("  %-52s %8.1f ms\n", "wave OCR job, the strip unchanged since its last read", median(now.wave_again));
  {
    // The wave job's own share: the strip doubled and encoded for the OCR helper; the rest
    // is the helper's recognition.
    std::vector<double> encode;
    const cv::Rect area = wave_tracker::WaveTracker::strip(color.size(), fx::HUD_Y, fx::HUD_Y);
    for (int i = 0; i < runs; ++i) {
      const auto t = Clock::now();
      cv::Mat strip;
      cv::resize(color(area), strip, cv::Size(), 2.0, 2.0, cv::INTER_CUBIC);
      std::vector<unsigned char> bytes;
      bytes = util::png::encode(strip);
      encode.push_back(ms_since(t));
    }
    std::printf("  %-52s %8.1f ms  (%dx%d strip)\n", "    of it: strip doubled and PNG-encoded", median(encode),
                2 * area.width, 2 * area.height);
  }
  std::printf("  %-52s %8.1f ms\n", "  (first frame: static search before the gem is known)", cold_static);
  {
    // A still screen (a store page, a dialog): the same pixels captured again. With the reuse
    // the scene job answers from its last reading; the reference reads every capture afresh.
    std::vector<double> again, afresh;
    rt::SceneJobRunner reusing{built.clone(), tracker, clock}, reading{built.clone(), tracker, clock};
    auto still = [&](rt::SceneJobRunner& runner, bool reuse) {
      detector::match::set_reuse_unchanged(reuse);
      auto image = engine::decode_screen(raw);
      cv::Mat g;
      cv::cvtColor(*image, g, cv::COLOR_BGR2GRAY);
      auto capture = std::make_shared<const rt::Capture>(
          engine::Focus{game_state::AppVisibility::foreground, "android_window_focus", std::nullopt}, key,
          automations::Frame{*image, g, 1, Clock::now()}, nullptr);
      const auto t = Clock::now();
      (void)runner(rt::SceneJob{capture, false});
      const double ms = ms_since(t);
      detector::match::set_reuse_unchanged(true);
      return ms;
    };
    for (int i = 0; i < runs + 2; ++i) {
      const double a = still(reusing, true), b = still(reading, false);
      if (i < 2) continue;
      again.push_back(a);
      afresh.push_back(b);
    }
    std::printf("  %-52s %8.1f ms  (read afresh %6.1f ms)\n", "scene job, the frame unchanged since its last read",
                median(again), median(afresh));
  }
  std::printf("  battle HUD recognised: %s; static gem found: %s\n", band ? "yes" : "no", found_static ? "yes" : "no");
  const double t = median(now.total);
  std::printf("  target <= 60 ms: %s", t <= 60.0 ? "met\n" : "MISSED");
  if (t > 60.0) {
    const std::pair<const char*, double> stages[] = {{"decode", median(now.decode)},
                                                     {"grey", median(now.grey)},
                                                     {"scene job", median(now.scene)},
                                                     {"gem jobs", median(now.parallel)}};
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
double idle_cpu(const nlohmann::json& scenario, int secs, bool reuse = true) {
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
  detector::match::set_reuse_unchanged(reuse);
  engine.start();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // settle: the first capture and probe
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  const double used = cpu_seconds() - c0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  engine.stop();
  detector::match::set_reuse_unchanged(true);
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
  // The reference: the same still screen with every capture read afresh (no answer reused).
  const double home_afresh = idle_cpu(testing_support::SimPhone::default_scenario(), secs, false);
  std::printf("    every capture read afresh       %6.2f %% of one core (reference)\n", home_afresh);
  return 0;
}
