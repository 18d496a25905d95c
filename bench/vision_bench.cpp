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
#include "build_trees.h"
#include "test_paths.h"

namespace {

namespace stdfs = std::filesystem;


// Times the detector's stages on one generated frame: colour conversion, resampling, full
// preprocessing, then detection with two models at two thread counts. main first finds the runtime
// library and has a child process write the models into a temporary folder. measure turns repeated
// calls into Figures and print sets them against the budget. The resampler is timed only after its
// output matches the reference below byte for byte. A missing library, a failed child, a mismatch
// or a failed load or detection ends the program with status 1.
struct Figures {
  double median = 0, p95 = 0, min = 0;
};

// Needs at least one run, since the results are indexed without an empty check. With 30 runs the
// median is sorted entry 15, the upper of the two middle ones, and p95 is entry 28 (28.5 cut
// down). With one run all three figures are that single time.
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

// The share is taken from the median and vision::BUDGET_MS, but the 800 in the text is a literal,
// so the two have to change together.
void print(const std::string& what, const Figures& f) {
  std::printf("%-52s median %8.2f ms  p95 %8.2f ms  min %8.2f ms  (%5.1f%% of the 800 ms budget)\n", what.c_str(),
              f.median, f.p95, f.min, 100.0 * f.median / vision::BUDGET_MS);
}

// The resampler as first written, the reference for the figure of the one in use: the
// pass along rows over the whole image into an intermediate image, then along columns, on
// one thread.
inline std::uint8_t reference_clip8(std::int32_t acc) {
  // Callers start their sums at one half in fixed point, so this shift rounds to nearest: 99.6
  // becomes 100.1 and yields 100. The clamp handles sums outside a byte, such as 255.7, which
  // rounds to 256 and is stored as 255.
  acc >>= model::PRECISION_BITS;
  return static_cast<std::uint8_t>(acc < 0 ? 0 : acc > 255 ? 255 : acc);
}

// One pass along rows (stride 3 between taps) or along columns (stride one row between taps).
model::RgbImage resample_horizontal(const model::RgbImage& in, int out_w) {
  // For each output column, bounds gives the first source column and the number of taps. The
  // weights sit in rows of ksize entries, even where fewer taps are used.
  auto c = model::coeffs(static_cast<std::size_t>(in.width), static_cast<std::size_t>(out_w));
  model::RgbImage out{std::vector<std::uint8_t>(static_cast<std::size_t>(out_w) * in.height * 3, 0), out_w, in.height};
  for (int y = 0; y < in.height; ++y) {
    const std::uint8_t* row = in.bytes.data() + static_cast<std::size_t>(y) * in.width * 3;
    std::uint8_t* dst = out.bytes.data() + static_cast<std::size_t>(y) * out_w * 3;
    for (int x = 0; x < out_w; ++x) {
      auto [first, taps] = c.bounds[x];
      if (taps == 0) continue;
      const std::int32_t* k = c.weights.data() + static_cast<std::size_t>(x) * c.ksize;
      std::int32_t a0 = 1 << (model::PRECISION_BITS - 1), a1 = a0, a2 = a0;
      const std::uint8_t* src = row + static_cast<std::size_t>(first) * 3;
      for (std::uint32_t j = 0; j < taps; ++j) {
        a0 += src[j * 3 + 0] * k[j];
        a1 += src[j * 3 + 1] * k[j];
        a2 += src[j * 3 + 2] * k[j];
      }
      dst[x * 3 + 0] = reference_clip8(a0);
      dst[x * 3 + 1] = reference_clip8(a1);
      dst[x * 3 + 2] = reference_clip8(a2);
    }
  }
  return out;
}

// Adds whole source rows into one accumulator per byte, tap by tap, instead of walking down each
// column. Memory is then read in row order, and the sums are the same.
model::RgbImage resample_vertical(const model::RgbImage& in, int out_h) {
  auto c = model::coeffs(static_cast<std::size_t>(in.height), static_cast<std::size_t>(out_h));
  const std::size_t stride = static_cast<std::size_t>(in.width) * 3;
  model::RgbImage out{std::vector<std::uint8_t>(stride * out_h, 0), in.width, out_h};
  std::vector<std::int32_t> acc(stride);
  for (int y = 0; y < out_h; ++y) {
    auto [first, taps] = c.bounds[y];
    std::uint8_t* dst = out.bytes.data() + static_cast<std::size_t>(y) * stride;
    if (taps == 0) continue;
    const std::int32_t* k = c.weights.data() + static_cast<std::size_t>(y) * c.ksize;
    // The accumulator is reused between output rows, so it must return to the rounding half each
    // time.
    std::fill(acc.begin(), acc.end(), 1 << (model::PRECISION_BITS - 1));
    for (std::uint32_t j = 0; j < taps; ++j) {
      const std::uint8_t* src = in.bytes.data() + (static_cast<std::size_t>(first) + j) * stride;
      const std::int32_t w = k[j];
      for (std::size_t i = 0; i < stride; ++i) acc[i] += src[i] * w;
    }
    for (std::size_t i = 0; i < stride; ++i) dst[i] = reference_clip8(acc[i]);
  }
  return out;
}

// The intermediate image is already rounded and clamped to bytes, so swapping the passes could
// change the result and break the byte comparison in main. For the benchmark frame the sizes go
// 1080x2400, 461x2400, 461x1024.
model::RgbImage reference_resize(model::RgbImage in, int out_w, int out_h) {
  return resample_vertical(resample_horizontal(in, out_w), out_h);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which the lower bound turns into 3 runs.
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

  // OpenCV takes rows before columns, so this is 1080 wide and 2400 high.
  cv::Mat frame(2400, 1080, CV_8UC3);
  // The upper bound is exclusive, giving bytes from 0 to 255. The blur then makes neighbouring
  // pixels resemble each other, unlike raw noise.
  cv::randu(frame, 0, 256);
  cv::GaussianBlur(frame, frame, cv::Size(9, 9), 3);

  std::printf("vision_bench: %d runs each, 1080x2400 BGR frame\n", runs);
  cv::Mat rgb;
  // Also fills rgb, which the next line copies, so this measurement has to come first.
  print("colour conversion (BGR to RGB)", measure(runs, [&] { cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB); }));
  model::RgbImage img{std::vector<std::uint8_t>(rgb.data, rgb.data + rgb.total() * 3), rgb.cols, rgb.rows};
  // The width keeps the frame's shape at height 1024: 1080 * 1024 / 2400 = 460.8, rounded to 461.
  if (model::resize(img, 461, 1024).bytes != reference_resize(img, 461, 1024).bytes) {
    std::fprintf(stderr, "the resampler and its reference differ\n");
    return 1;
  }
  // Taken in turns, so both see the same load.
  std::vector<double> fast_ms, reference_ms;
  for (int i = 0; i < runs; ++i) {
    fast_ms.push_back(measure(1, [&] { (void)model::resize(img, 461, 1024); }).median);
    reference_ms.push_back(measure(1, [&] { (void)reference_resize(img, 461, 1024); }).median);
  }
  std::sort(fast_ms.begin(), fast_ms.end());
  std::sort(reference_ms.begin(), reference_ms.end());
  const double fast = fast_ms[fast_ms.size() / 2], reference = reference_ms[reference_ms.size() / 2];
  // A ratio above 1 means the resampler in use is faster: 30 ms against 10 ms prints 3.00x.
  std::printf("resample 1080x2400 -> 461x1024: median %.2f ms, reference (two whole passes, one thread) %.2f ms, "
              "reference / new %.2fx\n", fast, reference, reference / fast);
  print("preprocess: colour, resample, canvas, tensor", measure(runs, [&] { (void)model::preprocess(frame); }));

  for (const char* name : {"good", "medium"}) {
    for (std::uint32_t threads : {2u, 8u}) {
      // The thread count is given at load time, so each setting loads the model again.
      auto m = model::Model::load(tmp.path() / name, threads);
      if (!m) {
        std::fprintf(stderr, "load %s: %s\n", name, m.error().c_str());
        return 1;
      }
      for (int i = 0; i < 2; ++i) (void)m->detect(frame);  // the first runs are slow
      bool ok = true;
      // Once a detection fails, ok stays false and the remaining runs skip the call, so their
      // times mean nothing. That is why ok is checked before printing.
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
