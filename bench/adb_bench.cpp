// Host-side cost of turning a device capture into a BGR frame, and the coordinator's cost.
#include <benchmark/benchmark.h>

#include "util/png.hpp"
#include <opencv2/imgproc.hpp>
#include <random>
#include <zlib.h>

#include "adb.hpp"
#include "bytes.hpp"
#include "simphone.hpp"

namespace {

constexpr int W = 1080, H = 2400;

// Two kinds of frame: "game" is flat panels with a third of the screen busy (a battle field
// full of particles); "noisy" has noise in every pixel, the worst case for inflate.
cv::Mat sample_rgba(bool noisy) {
  cv::Mat img(H, W, CV_8UC4, cv::Scalar(30, 20, 40, 255));
  std::mt19937 rng(7);
  if (noisy) {
    for (int y = 0; y < H; ++y) {
      auto* row = img.ptr<cv::Vec4b>(y);
      for (int x = 0; x < W; ++x) {
        unsigned char n = static_cast<unsigned char>(rng() & 15);
        row[x] = cv::Vec4b(static_cast<unsigned char>((x / 4) & 255), static_cast<unsigned char>((y / 8) & 255),
                           static_cast<unsigned char>(((x + y) / 16 & 127) + n), 255);
      }
    }
    return img;
  }
  for (int i = 0; i < 60; ++i)
    cv::rectangle(img, {int(rng() % W), int(rng() % H)}, {int(rng() % W), int(rng() % H)},
                  cv::Scalar(rng() % 255, rng() % 255, rng() % 255, 255), -1);
  cv::Mat field = img(cv::Rect(0, 1600, W, 800));
  cv::randu(field, cv::Scalar(0, 0, 0, 255), cv::Scalar(255, 255, 255, 256));
  return img;
}

std::string raw_gzip_capture(bool noisy) {
  cv::Mat img = sample_rgba(noisy);
  using testing_support::le32;
  std::string content = le32(W) + le32(H) + le32(1) + le32(0);
  content.append(reinterpret_cast<const char*>(img.data), img.total() * 4);
  return testing_support::gzip(content);
}

void BM_RawGzipToBgr(benchmark::State& state) {
  std::string capture = raw_gzip_capture(state.range(0) != 0);
  std::vector<std::uint8_t> inflate_buffer;
  cv::Mat bgr(H, W, CV_8UC3);
  for (auto _ : state) {
    auto raw = adb::decode_raw_capture(capture, inflate_buffer);
    if (!raw) {
      state.SkipWithError(raw.error().text.c_str());
      break;
    }
    cv::Mat rgba(static_cast<int>(raw->height), static_cast<int>(raw->width), CV_8UC4, raw->pixels.data());
    cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
    benchmark::DoNotOptimize(bgr.data);
  }
  state.counters["compressed_MB"] = static_cast<double>(capture.size()) / 1e6;
}
BENCHMARK(BM_RawGzipToBgr)->ArgName("noisy")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference for the figure above: zlib's streaming inflate into a reused buffer, then
// the same pixel copy and colour conversion.
void BM_RawGzipToBgrZlib(benchmark::State& state) {
  std::string capture = raw_gzip_capture(state.range(0) != 0);
  std::string buffer(16777216, '\0');
  cv::Mat bgr(H, W, CV_8UC3);
  for (auto _ : state) {
    z_stream zs{};
    inflateInit2(&zs, 16 + MAX_WBITS);
    zs.next_in = reinterpret_cast<Bytef*>(capture.data());
    zs.avail_in = static_cast<uInt>(capture.size());
    zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
    zs.avail_out = static_cast<uInt>(buffer.size());
    int rc = inflate(&zs, Z_FINISH);
    std::size_t produced = zs.total_out;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END || produced != std::size_t{W} * H * 4 + 16) {
      state.SkipWithError("zlib inflate failed");
      break;
    }
    std::string pixels(buffer.data() + 16, produced - 16);
    cv::Mat rgba(H, W, CV_8UC4, pixels.data());
    cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
    benchmark::DoNotOptimize(bgr.data);
  }
}
BENCHMARK(BM_RawGzipToBgrZlib)->ArgName("noisy")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PngToBgr(benchmark::State& state) {
  cv::Mat bgr_src;
  cv::cvtColor(sample_rgba(state.range(0) != 0), bgr_src, cv::COLOR_RGBA2BGR);
  const std::vector<unsigned char> png = util::png::encode(bgr_src);
  std::string bytes(png.begin(), png.end());
  for (auto _ : state) {
    auto payload = adb::png_payload(bytes);
    if (!payload) {
      state.SkipWithError("no complete PNG");
      break;
    }
    cv::Mat bgr = util::png::decode(*payload, util::png::Mode::color);
    benchmark::DoNotOptimize(bgr.data);
  }
  state.counters["png_MB"] = static_cast<double>(bytes.size()) / 1e6;
}
BENCHMARK(BM_PngToBgr)->ArgName("noisy")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The coordinator's own cost per input: lock, epoch check, validation, word building.
void BM_FrameInputCoordinator(benchmark::State& state) {
  for (auto _ : state) {
    auto epoch = adb::screen_epoch();
    auto answer = adb::frame_input("", epoch, adb::FrameInput{adb::Tap{540, 1200}}, true);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_FrameInputCoordinator)->Unit(benchmark::kMicrosecond);

// One whole capture through the real adb client and the simulated phone, which main()
// starts and stops around the run.

void BM_FullCaptureRaw(benchmark::State& state) {
  for (auto _ : state) {
    auto c = adb::capture_frame_timed("SIM0001");
    if (!c || !std::holds_alternative<adb::RawScreen>(c->screen)) state.SkipWithError("raw capture failed");
  }
}
BENCHMARK(BM_FullCaptureRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_FullCapturePng(benchmark::State& state) {
  for (auto _ : state) {
    auto c = adb::capture_screen_result("SIM0001");
    if (!c) state.SkipWithError("png capture failed");
  }
}
BENCHMARK(BM_FullCapturePng)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  testing_support::SimPhone phone;
  phone.apply_env();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
