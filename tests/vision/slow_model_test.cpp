// A model that is really too slow, measured with the real clock. This program runs on its
// own (no other test beside it), since its timing is real.
#include "fixtures.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "vision.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <atomic>
#include <ctime>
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
// the processor time of the thread that runs the model, which other load on the machine
// stretches far less than real time: one dark run is about two and a half budgets of work
// (a busy core's sibling can make the same work cost up to half as much again), and its real
// time can only be longer.
TEST(VisionStart, GenuinelySlowModelStandsByAndRecoversOnRetry) {
  fallbacks().take();
  TempDir t;
  const auto threads = vision::enabled::intra_threads_for(std::thread::hardware_concurrency());
  const cv::Mat blank = cv::Mat::zeros(2400, 1080, CV_8UC3);
  auto thread_ms = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  // The work of one dark run, in milliseconds of this thread's processor time (the first
  // run's extra cost is small beside the loop).
  auto dark_work_ms = [&](const stdfs::path& dir) {
    auto m = model::Model::load(dir, threads);
    EXPECT_TRUE(m.has_value()) << m.error();
    const double t0 = thread_ms();
    EXPECT_TRUE(m->detect(blank).has_value());
    return thread_ms() - t0;
  };
  long steps = 50000;
  stdfs::path slow_dir;
  for (int round = 0; round < 4; ++round) {
    slow_dir = vision_tests::slow_model(t / ("m" + std::to_string(round)), steps);
    const double ms = dark_work_ms(slow_dir);
    if (ms > 1600.0) break;
    steps = static_cast<long>(static_cast<double>(steps) * 2000.0 / std::max(ms, 1.0));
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
