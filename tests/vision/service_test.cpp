// The model service: start-up outcomes with real generated models, and the per-frame rules
// (slow frames, error streaks, stand-by, retries, faults) on an injected clock.
#include "fixtures.hpp"
#include "scoped_env.hpp"
#include "health/health.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "util/json.hpp"
#include "vision.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::TempDir;
using vision::Ordered;
using vision::enabled::Vision;
using testing_support::ScopedEnv;

using vision_tests::fallbacks;

// Each reading advances the time by `step`, so a model run measures exactly one step.
struct FakeTime {
  std::mutex m;
  vision::Instant now = vision::Instant{} + 100h;
  std::chrono::nanoseconds step{0};
  int reads = 0;
  int fail_at = -1;  // the reading that throws
  // Steps taken by the next readings, one each, before `step` serves again.
  std::deque<std::chrono::nanoseconds> schedule;
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard l(m);
    now += d;
  }
  void set_step(std::chrono::nanoseconds s) {
    std::lock_guard l(m);
    step = s;
  }
};
const auto WALL = std::chrono::system_clock::time_point(1'700'000'000s);

vision::enabled::Clock clock_of(std::shared_ptr<FakeTime> t) {
  vision::enabled::Clock c;
  c.now = [t] {
    std::lock_guard l(t->m);
    if (t->reads++ == t->fail_at) throw std::runtime_error("clock broke");
    auto v = t->now;
    if (!t->schedule.empty()) {
      t->now += t->schedule.front();
      t->schedule.pop_front();
    } else {
      t->now += t->step;
    }
    return v;
  };
  c.wall = [] { return WALL; };
  return c;
}

std::shared_ptr<Vision> service(const std::string& model_name, std::shared_ptr<FakeTime> t) {
  auto m = model::Model::load(vision_tests::model(model_name), 2);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
  Ordered startup{{"stage", "check"}, {"sha", "abc"}};
  return std::make_shared<Vision>(vision::enabled::Lane{std::move(*m)}, 12.0, "abcdefabcdef", "t1", startup, clock_of(t));
}

cv::Mat bright() {
  cv::Mat f(1024, 512, CV_8UC3);
  cv::randu(f, 100, 256);
  return f;
}
cv::Mat dark() { return cv::Mat(1024, 512, CV_8UC3, cv::Scalar(5, 5, 5)); }

std::string read_text(const stdfs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- start-up ----------------------------------------------------------------------------------

TEST(VisionStart, GoodModelIsActive) {
  fallbacks().take();
  ScopedEnv env("MAVRIKON_MODEL_DIR", vision_tests::model("good").string());
  LogCapture logs;
  const auto before = vision::enabled::STARTS.load();
  auto v = Vision::start();
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_TRUE((*v)->active());
  const auto sha = model::sha256(vision_tests::model("good") / "model.onnx").value().substr(0, 12);
  EXPECT_EQ((*v)->sha(), sha);
  EXPECT_EQ((*v)->version(), "test-good");
  EXPECT_TRUE(logs.contains("[vision] Detector model vtest-good (" + sha + ") active"));
  EXPECT_TRUE(logs.contains("[vision] Start-up check "));

  auto st = vision::status();
  EXPECT_EQ(st["chosen"], "model");
  EXPECT_EQ(st["active"], "model");
  EXPECT_TRUE(st["fallback"].is_null());
  EXPECT_EQ(st["model"], sha);
  EXPECT_EQ(st["version"], "test-good");
  EXPECT_TRUE(st["check_ms"].is_number());
  EXPECT_TRUE(st["retry_at_ms"].is_null());

  const auto& probe = (*v)->startup();
  EXPECT_EQ(probe["stage"], "check");
  EXPECT_EQ(probe["attempt"], before + 1);
  EXPECT_EQ(probe["runtime"], "1.31.1");
  EXPECT_EQ(probe["check_ms"].size(), 5u);
  EXPECT_GE(probe["threads"].get<int>(), 1);
  std::vector<std::string> keys;
  for (auto& [k, val] : probe["files"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ONNXRUNTIME_VERSION", "libonnxruntime.so", "model.json",
                                            "model.labels.json", "model.onnx"}));
  EXPECT_EQ(probe["files"]["model.onnx"], stdfs::file_size(vision_tests::model("good") / "model.onnx"));
  EXPECT_GT(probe["files"]["libonnxruntime.so"].get<std::uint64_t>(), 1000000u);  // the symlink is followed
  std::vector<std::string> order;
  for (auto& [k, val] : probe.items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"stage", "version", "sha", "runtime", "files", "threads", "check_ms", "attempt"}));
  EXPECT_TRUE(fallbacks().take().empty());

  auto again = Vision::start();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->startup()["attempt"], before + 2);
}

TEST(VisionStart, WithoutManifestTheVersionIsUnknown) {
  TempDir t;
  vision_tests::copy_model(vision_tests::model("good"), t / "m");
  stdfs::remove(t / "m" / "model.json");
  ScopedEnv env("MAVRIKON_MODEL_DIR", (t / "m").string());
  LogCapture logs;
  auto v = Vision::start();
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_FALSE((*v)->version().has_value());
  EXPECT_TRUE(logs.contains("[vision] Detector model v? ("));
  EXPECT_TRUE(vision::status()["version"].is_null());
  EXPECT_TRUE((*v)->startup()["files"]["model.json"].is_null());
}

struct FailedStart {
  const char* what;
  std::function<void(const stdfs::path&)> spoil;
  std::function<std::string(const stdfs::path&)> error;
  const char* stage;
  bool has_sha;
};

TEST(VisionStart, FailuresFallBackToLegacy) {
  const FailedStart cases[] = {
      {"model file missing", [](const stdfs::path& d) { stdfs::remove(d / "model.onnx"); },
       [](const stdfs::path& d) { return "model file missing: " + (d / "model.onnx").string() + ": No such file or directory"; },
       "verify", false},
      {"model file unreadable", [](const stdfs::path& d) { stdfs::remove(d / "model.onnx"); stdfs::create_directory(d / "model.onnx"); },
       [](const stdfs::path& d) { return "model file unreadable: " + (d / "model.onnx").string() + ": Is a directory"; },
       "verify", false},
      {"digest differs",
       [](const stdfs::path& d) {
         auto m = util::json::parse(read_text(d / "model.json")).value();
         m["model_sha256"] = std::string(64, '0');
         std::ofstream(d / "model.json") << util::json::dump(m);
       },
       [](const stdfs::path&) { return std::string("model.onnx does not match detector vtest-good"); }, "verify", true},
      {"manifest unreadable", [](const stdfs::path& d) { std::ofstream(d / "model.json") << "{"; },
       [](const stdfs::path&) { return std::string(); }, "verify", true},
      {"label file refused",
       [](const stdfs::path& d) {
         std::ofstream(d / "model.labels.json") << R"({"labels":{"0":"a"},"input_h":1000,"input_w":512})";
         stdfs::remove(d / "model.json");
       },
       [](const stdfs::path&) { return std::string("model failed to load: model input size differs from the preprocessing"); },
       "load", true},
  };
  for (const auto& c : cases) {
    fallbacks().take();
    TempDir t;
    vision_tests::copy_model(vision_tests::model("good"), t / "m");
    c.spoil(t / "m");
    ScopedEnv env("MAVRIKON_MODEL_DIR", (t / "m").string());
    LogCapture logs;
    auto v = Vision::start();
    ASSERT_FALSE(v.has_value()) << c.what;
    const std::string want = c.error(t / "m");
    if (!want.empty()) EXPECT_EQ(v.error(), want) << c.what;
    else EXPECT_TRUE(v.error().starts_with("model.json is unreadable: ")) << v.error();
    EXPECT_TRUE(logs.contains("[vision] Using the legacy detector: " + v.error())) << c.what;

    auto st = vision::status();
    EXPECT_EQ(st["chosen"], "model");
    EXPECT_EQ(st["active"], "legacy");
    EXPECT_EQ(st["fallback"], v.error());
    EXPECT_EQ(st["model"].is_string(), c.has_sha) << c.what;
    EXPECT_TRUE(st["check_ms"].is_null());
    EXPECT_TRUE(st["retry_at_ms"].is_null());
    EXPECT_TRUE(st["report"].is_null());

    auto objects = fallbacks().take();
    ASSERT_EQ(objects.size(), 1u) << c.what;
    const auto& o = objects[0];
    EXPECT_EQ(o["stage"], c.stage) << c.what;
    EXPECT_EQ(o["reason"], v.error());
    EXPECT_EQ(o["budget_ms"], 800.0);
    EXPECT_EQ(o["startup"]["stage"], c.stage);
    EXPECT_FALSE(o.contains("runtime"));
    std::vector<std::string> keys;
    for (auto& [k, val] : o.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"budget_ms", "reason", "stage", "startup"}));
    if (std::string(c.what) == "model file missing") {
      EXPECT_TRUE(o["startup"]["files"]["model.onnx"].is_null());
      EXPECT_TRUE(o["startup"]["files"]["model.labels.json"].is_number());
    }
  }
}

// The empty value would name the working directory; a model lying there is never read.
TEST(VisionStart, AnEmptyModelDirIsRefusedBeforeAnyFileIsRead) {
  fallbacks().take();
  TempDir t;
  vision_tests::copy_model(vision_tests::model("good"), t.path());
  const auto before = stdfs::current_path();
  stdfs::current_path(t.path());
  ScopedEnv env("MAVRIKON_MODEL_DIR", "");
  auto v = Vision::start();
  stdfs::current_path(before);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), "MAVRIKON_MODEL_DIR is set but empty");
  auto st = vision::status();
  EXPECT_EQ(st["active"], "legacy");
  EXPECT_TRUE(st["model"].is_null()) << st["model"];
  auto objects = fallbacks().take();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["stage"], "locate");
  EXPECT_TRUE(!objects[0]["startup"].contains("files") || objects[0]["startup"]["files"]["model.onnx"].is_null())
      << objects[0]["startup"];
}

TEST(VisionStart, CheckFailureKeepsNoTimes) {
  fallbacks().take();
  ScopedEnv env("MAVRIKON_MODEL_DIR", vision_tests::model("nan").string());
  auto v = Vision::start();
  ASSERT_FALSE(v.has_value());
  // The blank check frame is dark: this model answers NaN scores for it.
  EXPECT_EQ(v.error(), "model check failed: logits are not numbers");
  EXPECT_TRUE(vision::status()["check_ms"].is_null());
  EXPECT_EQ(vision::status()["version"], "test-nan");
  auto objects = fallbacks().take();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["stage"], "check");
  EXPECT_EQ(objects[0]["startup"]["check_ms"].size(), 0u);
}

TEST(VisionStart, OverBudgetStandsBy) {
  fallbacks().take();
  ScopedEnv env("MAVRIKON_MODEL_DIR", vision_tests::model("good").string());
  auto t = std::make_shared<FakeTime>();
  t->set_step(900ms);
  LogCapture logs;
  auto v = Vision::start(clock_of(t));
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_FALSE((*v)->active());
  const std::string reason = "model too slow at start-up (median 900 ms, budget 800 ms)";
  EXPECT_TRUE(logs.contains("[vision] Detector model vtest-good standing by: " + reason));
  EXPECT_EQ((*v)->startup()["stage"], "budget");
  EXPECT_EQ((*v)->startup()["check_ms"], Ordered::parse("[900.0,900.0,900.0,900.0,900.0]"));
  auto st = vision::status();
  EXPECT_EQ(st["active"], "legacy");
  EXPECT_EQ(st["fallback"], reason);
  EXPECT_EQ(st["check_ms"], 900.0);
  const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(WALL.time_since_epoch()).count();
  EXPECT_LE(st["retry_at_ms"].get<std::int64_t>(), wall_ms + 600000);
  EXPECT_GE(st["retry_at_ms"].get<std::int64_t>(), wall_ms + 590000);
  auto objects = fallbacks().take();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["stage"], "budget");
  EXPECT_EQ(objects[0]["reason"], reason);
  EXPECT_EQ(objects[0]["startup"]["stage"], "budget");

  // Exactly the budget is within it.
  t->set_step(800ms);
  auto ok = Vision::start(clock_of(t));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE((*ok)->active());
}

// ---- per frame ---------------------------------------------------------------------------------

TEST(VisionDetect, SlowFramesStandByAfterTwentyAndRecoverOnRetry) {
  fallbacks().take();
  auto t = std::make_shared<FakeTime>();
  auto v = service("good", t);
  const cv::Mat frame = bright();
  t->set_step(900ms);
  {
    LogCapture logs;
    for (int i = 0; i < 19; ++i) ASSERT_TRUE(v->detect(frame).has_value()) << i;
    int warnings = 0;
    for (auto& r : logs.records()) warnings += r.message == "[vision] slow frame (900 ms, median 900 ms)";
    EXPECT_EQ(warnings, 19);
    EXPECT_TRUE(v->active());
    EXPECT_FALSE(v->detect(frame).has_value());  // the twentieth starts the stand-by
    EXPECT_TRUE(logs.contains("[vision] Legacy detector until the model is retried in 10 min: "
                              "model too slow (median 900 ms over 20 frames)"));
  }
  EXPECT_FALSE(v->active());
  auto objects = fallbacks().take();
  ASSERT_EQ(objects.size(), 1u);
  const auto& o = objects[0];
  EXPECT_EQ(o["stage"], "runtime");
  EXPECT_EQ(o["reason"], "model too slow (median 900 ms over 20 frames)");
  EXPECT_EQ(o["startup"]["sha"], "abc");
  const auto& rt = o["runtime"];
  EXPECT_EQ(rt["calls"], 20);
  EXPECT_EQ(rt["errors"], 0);
  EXPECT_EQ(rt["slow_frames"], 20);
  EXPECT_EQ(rt["standbys"], 1);
  EXPECT_EQ(rt["retry_in_s"], 600);
  EXPECT_EQ(rt["frame"], "512x1024");
  EXPECT_EQ(rt["mean_ms"], 900.0);
  EXPECT_EQ(rt["max_ms"], 900.0);
  EXPECT_EQ(rt["p50_ms"], 900.0);
  EXPECT_EQ(rt["p95_ms"], 900.0);
  EXPECT_EQ(rt["recent_ms"].size(), 20u);
  std::vector<std::string> keys;
  for (auto& [k, val] : rt.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  auto st = vision::status();
  EXPECT_EQ(st["active"], "legacy");
  EXPECT_TRUE(st["retry_at_ms"].is_number());

  // Standing by: nothing, at no cost, until the retry is due.
  const int reads = t->reads;
  EXPECT_FALSE(v->detect(frame).has_value());
  EXPECT_EQ(t->reads, reads + 1);

  t->advance(600s);
  t->set_step(100ms);
  {
    LogCapture logs;
    auto back = v->detect(frame);
    ASSERT_TRUE(back.has_value());
    EXPECT_FALSE(back->empty());
    EXPECT_TRUE(logs.contains("[vision] Detector model back after a retry (100 ms median)"));
  }
  EXPECT_TRUE(v->active());
  st = vision::status();
  EXPECT_EQ(st["active"], "model");
  EXPECT_TRUE(st["fallback"].is_null());
  EXPECT_TRUE(st["retry_at_ms"].is_null());
  EXPECT_TRUE(fallbacks().take().empty());  // a retry files no report

  // Slow again within the hour: twenty new times are needed, and the back-off doubles.
  t->set_step(900ms);
  for (int i = 0; i < 19; ++i) ASSERT_TRUE(v->detect(frame).has_value());
  EXPECT_FALSE(v->detect(frame).has_value());
  objects = fallbacks().take();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["runtime"]["retry_in_s"], 1200);
  EXPECT_EQ(objects[0]["runtime"]["standbys"], 2);
  EXPECT_EQ(objects[0]["runtime"]["calls"], 40);
}

TEST(VisionDetect, MedianOfRecentFramesDecides) {
  fallbacks().take();
  auto t = std::make_shared<FakeTime>();
  auto v = service("good", t);
  const cv::Mat frame = bright();
  t->set_step(100ms);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(v->detect(frame).has_value());
  t->set_step(900ms);
  // 30 slow of 60: median 500. The 31st slow frame makes it 900.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(v->detect(frame).has_value()) << i;
  EXPECT_FALSE(v->detect(frame).has_value());
  auto objects = fallbacks().take();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["reason"], "model too slow (median 900 ms over 60 frames)");
  EXPECT_EQ(objects[0]["runtime"]["p50_ms"], 900.0);
  EXPECT_EQ(objects[0]["runtime"]["slow_frames"], 31);
  EXPECT_EQ(objects[0]["runtime"]["recent_ms"][0], 100.0);
}

TEST(VisionDetect, ErrorStreakAndFailedRetry) {
  fallbacks().take();
  auto t = std::make_shared<FakeTime>();
  auto v = service("nan", t);
  t->set_step(50ms);
  {
    LogCapture logs;
    for (int i = 1; i <= 4; ++i) {
      EXPECT_FALSE(v->detect(dark()).has_value());
      EXPECT_TRUE(logs.contains(fmt::format("[vision] model error: logits are not numbers ({}/5)", i)));
    }
    ASSERT_TRUE(v->detect(bright()).has_value());  // resets the streak
    for (int i = 1; i <= 4; ++i) EXPECT_FALSE(v->detect(dark()).has_value());
    EXPECT_TRUE(v->active());
    EXPECT_FALSE(v->detect(dark()).has_value());
    EXPECT_FALSE(logs.contains("(5/5)"));
  }
  EXPECT_FALSE(v->active());
  auto objects = fallbacks().take();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["reason"], "model error: logits are not numbers");
  EXPECT_EQ(objects[0]["runtime"]["errors"], 9);
  EXPECT_EQ(objects[0]["runtime"]["calls"], 10);
  EXPECT_EQ(objects[0]["runtime"]["recent_ms"], Ordered::parse("[50.0]"));

  // The retry fails on its first run: no time, back-off doubled, no new report.
  t->advance(601s);
  {
    LogCapture logs;
    EXPECT_FALSE(v->detect(dark()).has_value());
    EXPECT_TRUE(logs.contains("[vision] Model retry failed (0 ms median); next try in 20 min: "
                              "model error: logits are not numbers"));
  }
  EXPECT_TRUE(fallbacks().take().empty());
  EXPECT_EQ(vision::status()["active"], "legacy");
  // A frame the model answers, once the retry is due again, brings it back.
  t->advance(1199s);
  EXPECT_FALSE(v->detect(bright()).has_value());
  t->advance(1s);
  EXPECT_TRUE(v->detect(bright()).has_value());
  EXPECT_TRUE(v->active());
}

TEST(VisionDetect, FiveErrorsFromTheStartHaveNoPercentiles) {
  fallbacks().take();
  auto t = std::make_shared<FakeTime>();
  auto v = service("nan", t);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(v->detect(dark()).has_value());
  auto objects = fallbacks().take();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_TRUE(objects[0]["runtime"]["p50_ms"].is_null());
  EXPECT_TRUE(objects[0]["runtime"]["p95_ms"].is_null());
  EXPECT_EQ(objects[0]["runtime"]["recent_ms"], Ordered::array());
}

TEST(VisionDetect, EverySixHundredthCallPublishesTheMean) {
  auto t = std::make_shared<FakeTime>();
  auto v = service("good", t);
  const cv::Mat frame(16, 8, CV_8UC3, cv::Scalar(200, 100, 50));
  t->set_step(10ms);
  vision::publish(vision::legacy_status());
  for (int i = 0; i < 599; ++i) v->detect(frame);
  EXPECT_EQ(vision::status()["chosen"], "legacy");  // no publication before
  v->detect(frame);
  auto st = vision::status();
  EXPECT_EQ(st["active"], "model");
  EXPECT_DOUBLE_EQ(st["mean_ms"].get<double>(), 10.0);
}

TEST(VisionDetect, AFaultInsideARunDisablesTheModel) {
  fallbacks().take();
  ScopedEnv env("MAVRIKON_MODEL_DIR", vision_tests::model("good").string());
  auto t = std::make_shared<FakeTime>();
  auto v = *Vision::start(clock_of(t));
  ASSERT_TRUE(v->detect(bright()).has_value());
  EXPECT_EQ(vision::status()["active"], "model");
  t->fail_at = t->reads + 2;  // the reading that ends the model run
  LogCapture logs;
  EXPECT_FALSE(v->detect(bright()).has_value());
  EXPECT_FALSE(v->active());
  auto st = vision::status();
  EXPECT_EQ(st["active"], "legacy");
  EXPECT_EQ(st["fallback"], "model fault: clock broke");
  EXPECT_TRUE(logs.contains("model fault: clock broke"));
  auto objects = fallbacks().take();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["stage"], "runtime");
  // Unusable from now on.
  t->fail_at = -1;
  EXPECT_FALSE(v->detect(bright()).has_value());
}

TEST(VisionFrame, DetectionsAreComputedOnce) {
  vision::FrameDetections none(bright(), nullptr);
  EXPECT_FALSE(none.get().has_value());

  auto t = std::make_shared<FakeTime>();
  auto v = service("good", t);
  vision::FrameDetections cell(bright(), v);
  const auto& first = cell.get();
  ASSERT_TRUE(first.has_value());
  const int reads = t->reads;
  const auto& second = cell.get();
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(t->reads, reads);

  // A frame the model fails on holds no detections, not an empty list.
  auto n = service("nan", std::make_shared<FakeTime>());
  vision::FrameDetections failed(dark(), n);
  EXPECT_FALSE(failed.get().has_value());
}

}  // namespace

namespace {

// The three timed runs of a retry: one reading before them, then a start and an end reading
// per run; only the start reading advances the clock, by that run's time.
std::deque<std::chrono::nanoseconds> retry_runs(std::initializer_list<std::chrono::milliseconds> runs) {
  std::deque<std::chrono::nanoseconds> s{0ns};
  for (auto r : runs) {
    s.push_back(r);
    s.push_back(0ns);
  }
  return s;
}

// Stands the service by with twenty slow frames of differing times.
void stand_by_slowly(Vision& v, FakeTime& t, const cv::Mat& frame) {
  for (int i = 0; i < 20; ++i) {
    t.schedule = {0ns, std::chrono::milliseconds(850 + 10 * i), 0ns, 0ns};
    v.detect(frame);
  }
  ASSERT_FALSE(v.active());
}

}  // namespace

// Timed runs that differ tell the median from the mean and the largest time.
TEST(VisionDetect, RetryDecidesByTheMedianOfItsRuns) {
  struct Case {
    const char* what;
    std::initializer_list<std::chrono::milliseconds> runs;
    bool back;
    const char* log;
  };
  const Case cases[] = {
      {"mean and max over the budget, median within", {700ms, 1200ms, 790ms}, true,
       "[vision] Detector model back after a retry (790 ms median)"},
      {"mean within the budget, median over", {100ms, 900ms, 810ms}, false,
       "[vision] Model retry failed (810 ms median); next try in 20 min: model too slow (median 945 ms over 20 frames)"},
  };
  for (const auto& c : cases) {
    fallbacks().take();
    auto t = std::make_shared<FakeTime>();
    auto v = service("good", t);
    const cv::Mat frame = bright();
    stand_by_slowly(*v, *t, frame);
    auto objects = fallbacks().take();
    ASSERT_EQ(objects.size(), 1u) << c.what;
    const auto& rt = objects[0]["runtime"];
    EXPECT_EQ(rt["max_ms"], 1040.0) << c.what;
    EXPECT_EQ(rt["mean_ms"], 945.0) << c.what;
    EXPECT_EQ(rt["p50_ms"], 950.0) << c.what;
    EXPECT_EQ(rt["p95_ms"], 1030.0) << c.what;

    t->advance(600s);
    t->schedule = retry_runs(c.runs);
    LogCapture logs;
    EXPECT_EQ(v->detect(frame).has_value(), c.back) << c.what;
    EXPECT_EQ(v->active(), c.back) << c.what;
    EXPECT_TRUE(logs.contains(c.log)) << c.what;
  }
}

// Each start counts its outcome word, a failed one its stage; every answered frame counts its
// time and every stand-by once.
TEST(VisionHealth, StartOutcomesFrameTimesAndStandBysAreCounted) {
  health::testing::reset();
  auto counts = [] { return health::testing::held_day().value().counts.vision; };
  {
    ScopedEnv env("MAVRIKON_MODEL_DIR", vision_tests::model("good").string());
    ASSERT_TRUE(Vision::start().has_value());
    auto t = std::make_shared<FakeTime>();
    t->set_step(900ms);
    ASSERT_TRUE(Vision::start(clock_of(t)).has_value());  // over the budget: standing by
  }
  {
    TempDir d;
    vision_tests::copy_model(vision_tests::model("good"), d / "m");
    std::filesystem::remove(d / "m" / "model.onnx");
    ScopedEnv env("MAVRIKON_MODEL_DIR", (d / "m").string());
    ASSERT_FALSE(Vision::start().has_value());
  }
  auto c = counts();
  EXPECT_EQ(c.starts, (health::CounterMap{{"active", 1}, {"legacy", 1}, {"standby", 1}}));
  EXPECT_EQ(c.fail_stages, (health::CounterMap{{"verify", 1}}));
  EXPECT_EQ(c.model_version, "test-good");
  EXPECT_EQ(c.standbys, 0u) << "a start standing by is counted as its outcome only";

  fallbacks().take();
  auto t = std::make_shared<FakeTime>();
  auto v = service("good", t);
  const cv::Mat frame = bright();
  t->set_step(100ms);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(v->detect(frame).has_value());
  c = counts();
  std::uint64_t timed = 0;
  for (auto n : c.detect_ms) timed += n;
  EXPECT_EQ(timed, 3u);
  health::Histogram want = health::empty_histogram();
  for (int i = 0; i < 3; ++i) health::add_sample(want, 100.0);
  EXPECT_EQ(c.detect_ms, want);

  stand_by_slowly(*v, *t, frame);
  c = counts();
  EXPECT_EQ(c.standbys, 1u);
  timed = 0;
  for (auto n : c.detect_ms) timed += n;
  // Three fast and seventeen slow frames fill the window; the seventeenth slow one starts the
  // stand-by and is counted, the three after it are not run.
  EXPECT_EQ(timed, 20u);
  EXPECT_FALSE(v->detect(frame).has_value());  // standing by: no run, nothing counted
  EXPECT_EQ(counts().detect_ms, c.detect_ms);
  health::testing::reset();
}
