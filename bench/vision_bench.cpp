// Detector figures against the per-frame budget of 800 ms: preprocessing of a 1080x2400
// frame (colour, resample, canvas, tensor) and one detection with a medium-sized generated
// model (a conv stack of about 2 GFLOP) at 2 and 8 intra-op threads.
//
//   build/bench/vision_bench [runs]
#include "model.hpp"
#include "bytes.hpp"
#include "temp_dir.hpp"
#include "vision.hpp"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

namespace stdfs = std::filesystem;


struct Figures {
  double median = 0, p95 = 0, min = 0;
};

Figures measure(int runs, const std::function<void()>& body) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, static_cast<std::size_t>(ms.size() * 0.95))], ms.front()};
}

void print(const std::string& what, const Figures& f) {
  std::printf("%-52s median %8.2f ms  p95 %8.2f ms  min %8.2f ms  (%5.1f%% of the 800 ms budget)\n", what.c_str(),
              f.median, f.p95, f.min, 100.0 * f.median / vision::BUDGET_MS);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
  stdfs::path lib = MAVRIKON_BUILD_TREE "/model-runtime/libonnxruntime.so";
  if (!stdfs::exists(lib)) lib = MAVRIKON_SOURCE_TREE "/build/model-runtime/libonnxruntime.so";
  if (!stdfs::exists(lib)) {
    std::fprintf(stderr, "ONNX Runtime library missing: run scripts/install-deps.sh\n");
    return 1;
  }
  testing_support::TempDir tmp;
  if (testing_support::run_child({MAVRIKON_PYTHON, MAVRIKON_TESTS_DIR "/vision/make_fixtures.py", "all", tmp.path().string(), lib.string()}) != 0) {
    std::fprintf(stderr, "make_fixtures.py failed\n");
    return 1;
  }

  cv::Mat frame(2400, 1080, CV_8UC3);
  cv::randu(frame, 0, 256);
  cv::GaussianBlur(frame, frame, cv::Size(9, 9), 3);

  std::printf("vision_bench: %d runs each, 1080x2400 BGR frame\n", runs);
  cv::Mat rgb;
  print("colour conversion (BGR to RGB)", measure(runs, [&] { cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB); }));
  model::RgbImage img{std::vector<std::uint8_t>(rgb.data, rgb.data + rgb.total() * 3), rgb.cols, rgb.rows};
  print("resample 1080x2400 -> 461x1024 (fixed point)", measure(runs, [&] { (void)model::resize(img, 461, 1024); }));
  print("preprocess: colour, resample, canvas, tensor", measure(runs, [&] { (void)model::preprocess(frame); }));

  for (const char* name : {"good", "medium"}) {
    for (std::uint32_t threads : {2u, 8u}) {
      auto m = model::Model::load(tmp.path() / name, threads);
      if (!m) {
        std::fprintf(stderr, "load %s: %s\n", name, m.error().c_str());
        return 1;
      }
      for (int i = 0; i < 2; ++i) (void)m->detect(frame);  // the first runs are slow
      bool ok = true;
      auto f = measure(runs, [&] { ok = ok && m->detect(frame).has_value(); });
      if (!ok) {
        std::fprintf(stderr, "detect with %s failed\n", name);
        return 1;
      }
      print(fmt::format("detect, {} model, {} intra-op threads", name, threads), f);
    }
  }
  return 0;
}
