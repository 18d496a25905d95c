// A model that is really too slow, measured with the real clock. This program runs on its
// own (no other test beside it), since its timing is real.
#include "fixtures.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "vision.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <atomic>
#include <thread>

namespace {

namespace stdfs = std::filesystem;
using testing_support::TempDir;
using vision::enabled::Vision;
using vision_tests::fallbacks;
using testing_support::ScopedEnv;

cv::Mat bright() {
  cv::Mat f(1024, 512, CV_8UC3);
  cv::randu(f, 100, 256);
  return f;
}

// A model that is really too slow on the blank check frame (a chain of dependent steps that
// intra-op threads cannot shorten) and fast on bright frames. The step count is calibrated on
// this machine so one dark run takes about twice the budget.
TEST(VisionStart, GenuinelySlowModelStandsByAndRecoversOnRetry) {
  fallbacks().take();
  TempDir t;
  const auto threads = vision::enabled::intra_threads_for(std::thread::hardware_concurrency());
  const cv::Mat blank = cv::Mat::zeros(2400, 1080, CV_8UC3);
  // One timed dark run, in milliseconds (the first run's extra cost is small beside the loop).
  auto dark_ms = [&](const stdfs::path& dir) {
    auto m = model::Model::load(dir, threads);
    EXPECT_TRUE(m.has_value()) << m.error();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(m->detect(blank).has_value());
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  long steps = 50000;
  stdfs::path slow_dir;
  for (int round = 0; round < 4; ++round) {
    slow_dir = vision_tests::slow_model(t / ("m" + std::to_string(round)), steps);
    const double ms = dark_ms(slow_dir);
    if (ms > 1300.0) break;
    steps = static_cast<long>(static_cast<double>(steps) * 1600.0 / std::max(ms, 1.0));
  }

  // Real time, shifted on demand so the retry need not wait ten minutes.
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  vision::enabled::Clock clock;
  clock.now = [offset] { return std::chrono::steady_clock::now() + std::chrono::seconds(offset->load()); };

  ScopedEnv env("MAVRIKON_MODEL_DIR", slow_dir.string());
  auto v = Vision::start(clock);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_FALSE((*v)->active());
  EXPECT_EQ((*v)->startup()["stage"], "budget");
  for (const auto& ms : (*v)->startup()["check_ms"]) EXPECT_GT(ms.get<double>(), 800.0);
  auto objects = fallbacks().take();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["stage"], "budget");
  EXPECT_TRUE(objects[0]["reason"].get<std::string>().starts_with("model too slow at start-up (median "));
  EXPECT_EQ(vision::status()["active"], "legacy");

  EXPECT_FALSE((*v)->detect(bright()).has_value());  // the retry is not due yet
  offset->store(600);
  auto back = (*v)->detect(bright());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE((*v)->active());
  EXPECT_EQ(vision::status()["active"], "model");
}

}  // namespace
