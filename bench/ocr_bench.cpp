// OCR and template-search figures: one read of a 200x50 crop through the helper child and
// through the tesseract command line, a cache hit, and a template search inside a region
// versus over a whole 720x1600 frame.
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ocr_helper.hpp"
#include "screen_controls.hpp"
#include "workshop.hpp"
#include "test_paths.h"

namespace {

using Ms = std::chrono::duration<double, std::milli>;

double median_ms(int runs, const std::function<void(int)>& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    body(i);
    times.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// A 200x50 crop of light digits on a dark ground; `variant` changes one corner pixel so
// every read is a cache miss.
cv::Mat crop(int variant) {
  cv::Mat m(50, 200, CV_8UC1, cv::Scalar(0));
  cv::putText(m, "1,234", cv::Point(30, 38), cv::FONT_HERSHEY_SIMPLEX, 1.2, cv::Scalar(255), 3);
  m.at<std::uint8_t>(0, 0) = static_cast<std::uint8_t>(variant % 200);
  return m;
}

void ocr_figures() {
  ::setenv("MAVRIKON_OCR_HELPER", MAVRIKON_EXE, 1);
  ::unsetenv("QUARNIX_TESSERACT");
  const int runs = 30;
  bool helper_ok = true;
  double start_ms = 0, helper_ms = 0, hit_ms = 0;
  std::thread([&] {
    auto t0 = std::chrono::steady_clock::now();
    auto first = workshop::tesseract(crop(1000), "7");
    start_ms = Ms(std::chrono::steady_clock::now() - t0).count();
    helper_ok = first.has_value() && ocr_helper::testing::this_thread().running();
    helper_ms = median_ms(runs, [](int i) { (void)workshop::tesseract(crop(i), "7"); });
    cv::Mat same = crop(7);
    (void)workshop::tesseract(same, "7");
    hit_ms = median_ms(1000, [&](int) { (void)workshop::tesseract(same, "7"); });
  }).join();

  ::setenv("QUARNIX_TESSERACT", "tesseract", 1);
  double cli_ms = 0;
  std::thread([&] { cli_ms = median_ms(10, [](int i) { (void)workshop::tesseract(crop(500 + i), "7"); }); }).join();
  ::unsetenv("QUARNIX_TESSERACT");

  std::printf("OCR of a 200x50 crop (median):\n");
  std::printf("  helper start + first read      %8.1f ms%s\n", start_ms, helper_ok ? "" : "  (HELPER NOT RUNNING)");
  std::printf("  helper read                    %8.2f ms  (%d reads)\n", helper_ms, runs);
  std::printf("  tesseract command line         %8.2f ms  (10 reads)\n", cli_ms);
  std::printf("  helper speed-up                %8.1fx\n", cli_ms / helper_ms);
  std::printf("  cache hit                      %8.4f ms\n", hit_ms);
}

void template_figures() {
  cv::RNG rng(5);
  cv::Mat frame(1600, 720, CV_8UC1);
  rng.fill(frame, cv::RNG::UNIFORM, 0, 60);
  cv::Mat noise(60, 90, CV_8UC1);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::Mat templ;
  cv::GaussianBlur(noise, templ, cv::Size(0, 0), 3);
  cv::normalize(templ, templ, 60, 255, cv::NORM_MINMAX);
  // Cut from a 1080x2400 screen and drawn here at 0.83 of its size: not the first size the
  // scale list tries, so a cold search walks several scales while a learned one goes straight.
  cv::Mat drawn;
  cv::resize(templ, drawn, cv::Size(75, 50), 0, 0, cv::INTER_AREA);
  drawn.copyTo(frame(cv::Rect(500, 1300, 75, 50)));
  const cv::Rect whole(0, 0, 720, 1600), region(320, 1100, 400, 400);

  auto fresh = [&] {
    screen_controls::testing::reset_shared();
    screen_controls::Asset a;
    a.templ = templ;
    a.reference_width = 1080;
    a.reference_height = 2400;
    return a;
  };
  auto cold = [&](const cv::Rect& r) {
    return median_ms(9, [&](int) {
      auto a = fresh();
      (void)a.find_in_lit(frame, r);
    });
  };
  auto warm = [&](const cv::Rect& r) {
    auto a = fresh();
    (void)a.find_in_lit(frame, r);
    return median_ms(50, [&](int) { (void)a.find_in_lit(frame, r); });
  };
  double cold_whole = cold(whole), cold_region = cold(region);
  double warm_whole = warm(whole), warm_region = warm(region);
  std::printf("Template search, 90x60 template on a 720x1600 frame (median):\n");
  std::printf("  full scale list, whole frame   %8.2f ms\n", cold_whole);
  std::printf("  full scale list, 400x400 region%8.2f ms  (%.1fx faster)\n", cold_region, cold_whole / cold_region);
  std::printf("  learned scale, whole frame     %8.2f ms\n", warm_whole);
  std::printf("  learned scale, 400x400 region  %8.2f ms  (%.1fx faster)\n", warm_region, warm_whole / warm_region);
}

}  // namespace

int main() {
  ocr_figures();
  template_figures();
  return 0;
}
