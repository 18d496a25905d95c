// Workshop panel figures on a composed 1080 x 2400 open panel, OpenCV and the matcher on 2
// threads, OCR through the helper child: a full reading with the OCR cache emptied and with
// every OCR answer cached, a revalidation that hits and one that misses (a changed pixel in
// the last row, so every row is compared), and the closed panel's tab search.
#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "detector/match.hpp"
#include "screens.hpp"
#include "workshop.hpp"
#include "workshop_panels.hpp"

namespace {

using Ms = std::chrono::duration<double, std::milli>;
namespace wp = testing_support::workshop_panels;

double median_ms(int runs, const std::function<void()>& setup, const std::function<void()>& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    setup();
    auto t0 = std::chrono::steady_clock::now();
    body();
    times.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Pushes every cached OCR answer of this thread out with entries no reading asks for.
void empty_ocr_cache() {
  for (std::size_t i = 0; i < workshop::OcrCache::MAX_ENTRIES; ++i)
    workshop::ocr_cache().insert("0", "filler " + std::to_string(i), "");
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "workshop_bench: %s\n", why.c_str());
  std::exit(1);
}

}  // namespace

int main() {
  cv::setNumThreads(2);
  detector::match::set_threads(2);
  wp::Panel closed;
  closed.title = "";
  closed.cards.clear();
  auto screens = testing_support::compose({wp::layout({}), wp::layout(closed)});
  const cv::Mat& open = screens[0].color;
  cv::Mat changed = open.clone();
  changed.at<cv::Vec3b>(open.rows - 1, open.cols - 1)[0] ^= 1;

  workshop::Reader reader;
  auto first = reader.observe(open);
  if (!first || first->upgrades.size() != 3) fail(first ? "the panel's cards were not read" : first.error());
  auto check = [&](const std::expected<workshop::Observation, std::string>& got) {
    if (!got || *got != *first) fail(got ? "the reading changed" : got.error());
  };

  const int runs = 15;
  const double cold = median_ms(runs, [&] { reader.clear(); empty_ocr_cache(); }, [&] { check(reader.observe(open)); });
  const double cached = median_ms(runs, [&] { reader.clear(); }, [&] { check(reader.observe(open)); });
  check(reader.observe(open));
  const double hit = median_ms(201, [] {}, [&] {
    if (!reader.revalidate(open)) fail("the revalidation missed");
  });
  const double miss = median_ms(201, [] {}, [&] {
    if (reader.revalidate(changed)) fail("the revalidation hit a changed frame");
  });
  const double tabs = median_ms(runs, [] {}, [&] {
    if (!workshop::closed_tabs(screens[1].color)) fail("the closed panel's tabs were not found");
  });

  std::printf("workshop panel 1080x2400, 2 threads, median of %d (revalidation: of 201)\n", runs);
  std::printf("  Reader::observe, OCR cache emptied   %9.2f ms\n", cold);
  std::printf("  Reader::observe, OCR answers cached  %9.2f ms\n", cached);
  std::printf("  Reader::revalidate hit               %9.3f ms   (target <= 1 ms)\n", hit);
  std::printf("  Reader::revalidate miss (last row)   %9.3f ms\n", miss);
  std::printf("  closed_tabs, closed panel            %9.2f ms\n", tabs);
  std::printf("  full reading / revalidate hit: %.0f (OCR cache emptied), %.0f (OCR cached)\n", cold / hit,
              cached / hit);
  return 0;
}
