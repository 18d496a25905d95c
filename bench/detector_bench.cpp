// The gem detector on a 1080x2400 battle frame with the work limited to 2 processors:
// static-gem detection (cold, learned scale with and without a gem, the per-frame quick
// check) and the moving-gem search, each against a naive full-frame template match of the
// same templates, with a breakdown of where the time goes.
#include <opencv2/imgproc.hpp>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "two_processors.hpp"
#include "detector/detector.hpp"
#include "detector/match.hpp"
#include "detector/moving.hpp"
#include "logging.hpp"
#include "screen_controls.hpp"

// The synthetic templates and frames of the detector's tests (one definition, no copy).
#include "../tests/detector/environment.cpp"
#include "../tests/detector/fixtures.cpp"

namespace {

using detector::Clock;
using detector::GemDetector;
namespace fx = detector_fixtures;

double median_ms(int runs, const std::function<void()>& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Every scale of every template matched over the whole frame at full resolution: what the
// search would cost without regions, half-size pre-checks, scale caches or early stops.
double naive_ms(const cv::Mat& image, const std::vector<std::pair<cv::Mat, std::vector<double>>>& work) {
  return median_ms(3, [&] {
    for (const auto& [templ, scales] : work)
      for (double s : scales) {
        cv::Mat t;
        cv::resize(templ, t, cv::Size(), s, s, s < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
        cv::Mat result;
        cv::matchTemplate(image, t, result, cv::TM_CCOEFF_NORMED);
        double best;
        cv::minMaxLoc(result, nullptr, &best);
      }
  });
}

void row(const char* what, double ms) { std::printf("  %-58s %8.1f ms\n", what, ms); }

// The same work with the coarse-to-fine search and with the exact one, taken in turns so
// both see the same load; medians.
struct Pair {
  double fast = 0, exact = 0;
};
Pair both_ways(int runs, const std::function<void()>& body) {
  std::vector<double> fast, exact;
  for (int i = 0; i < runs; ++i) {
    detector::match::set_coarse_to_fine(true);
    fast.push_back(median_ms(1, body));
    detector::match::set_coarse_to_fine(false);
    exact.push_back(median_ms(1, body));
  }
  detector::match::set_coarse_to_fine(true);
  std::sort(fast.begin(), fast.end());
  std::sort(exact.begin(), exact.end());
  return {fast[fast.size() / 2], exact[exact.size() / 2]};
}

void pair_row(const std::string& what, const Pair& p) {
  std::printf("  %-58s %8.1f ms  (exact search %7.1f ms, %5.2fx)\n", what.c_str(), p.fast, p.exact, p.exact / p.fast);
}

}  // namespace

int main() {
  logging::set_level(logging::Level::Warn);
  pin_to_two_processors();
  detector::match::set_threads(2);
  std::printf("gem detector, 1080x2400 frame, %u processors, %u match threads\n",
              detector::moving::available_parallelism(), detector::match::threads());

  fx::TemplateEnvironment env;
  const GemDetector built = GemDetector::from_config(env.config());
  const double angle = -0.8;
  cv::Mat color = fx::background({1080, 2400});
  fx::paste_hud(color);
  fx::paste(color, fx::static_gem(), {324, 1488}, 1.0);
  fx::paste(color, fx::moving_gem(), {540 + 300 * std::cos(angle), 1080 + 300 * std::sin(angle)}, 1.0, true);
  cv::Mat gray = fx::gray_of(color);
  cv::Mat empty_color = fx::background({1080, 2400}, 9);
  fx::paste_hud(empty_color);
  cv::Mat empty_gray = fx::gray_of(empty_color);

  // ---- static gem ----------------------------------------------------------------------
  std::printf("static gem (%zu template)\n", built.static_templates.size());
  Pair cold = both_ways(9, [&] {
    screen_controls::testing::reset_shared();
    GemDetector fresh = built.clone();
    fresh.detect_static(gray);
  });
  // Nothing learned yet: every search is the full multi-scale search.
  screen_controls::testing::reset_shared();
  GemDetector unlearned = built.clone();
  Pair unlearned_absent = both_ways(7, [&] { unlearned.detect_static(empty_gray); });
  // In a run the battle screen's readers have shared the device's scale by now; one of
  // them learning it stands for that here. The gem's cache then learns its own.
  screen_controls::ScaleCache reader;
  reader.remember(1080, 2400, 1.0, 0.99, 1080.0);
  GemDetector warm = built.clone();
  auto found = warm.detect_static(gray);
  if (!found) {
    std::printf("  the static gem was not found: figures would mean nothing\n");
    return 1;
  }
  Pair learned_present = both_ways(15, [&] { warm.detect_static(gray); });
  Pair learned_absent = both_ways(15, [&] { warm.detect_static(empty_gray); });

  double verify = median_ms(31, [&] { warm.verify_static(gray, *found); });
  const auto& st = built.static_templates[0];
  auto static_scales = GemDetector::template_scales(1080.0 / *st.reference_width, 2400.0 / *st.reference_height);
  double static_naive = naive_ms(gray, {{st.image, static_scales}});
  pair_row("detect_static, first frame of this size (full scale list)", cold);
  pair_row("detect_static, no scale known on this device, no gem", unlearned_absent);
  pair_row("detect_static, scale learned, gem present (check + grid)", learned_present);
  pair_row("detect_static, scale learned, no gem (cached check only)", learned_absent);
  row("verify_static, the per-frame check of a known gem", verify);
  row("naive: every scale over the whole frame", static_naive);
  std::printf("  ratio naive / learned-absent %.1fx, naive / learned-present %.1fx, naive / verify %.0fx\n",
              static_naive / learned_absent.fast, static_naive / learned_present.fast, static_naive / verify);
  std::printf("  breakdown of one gem-present search at the learned scale:\n");
  {
    cv::Mat half = detector::match::half_size(gray), half_t = detector::match::half_size(st.image);
    row("    half-size copy of the frame", median_ms(15, [&] { detector::match::half_size(gray); }));
    row("    half-size pre-check (540x1200)", median_ms(15, [&] { detector::match::best_placement(half, half_t); }));
    // One full-size match at one scale, four ways, in turns: coarse-to-fine (half-size map
    // and the windows it marks), the exact banded search, the first version's two halves,
    // and one whole-image match on one thread.
    std::vector<double> c2f, exact, halves, whole;
    for (int i = 0; i < 7; ++i) {
      c2f.push_back(median_ms(1, [&] {
        cv::Mat map = detector::match::correlation_map(detector::match::half_size(gray), detector::match::half_template(st.image));
        detector::match::refine(gray, st.image, map, 0.8);
      }));
      exact.push_back(median_ms(1, [&] { detector::match::best_placement(gray, st.image); }));
      halves.push_back(median_ms(1, [&] {
        const int split = (gray.rows - st.image.rows + 1) / 2;
        std::thread second([&] {
          cv::Mat r;
          cv::matchTemplate(gray.rowRange(split, gray.rows), st.image, r, cv::TM_CCOEFF_NORMED);
        });
        cv::Mat r;
        cv::matchTemplate(gray.rowRange(0, split + st.image.rows - 1), st.image, r, cv::TM_CCOEFF_NORMED);
        second.join();
      }));
      whole.push_back(median_ms(1, [&] {
        cv::Mat r;
        cv::matchTemplate(gray, st.image, r, cv::TM_CCOEFF_NORMED);
      }));
    }
    for (auto* v : {&c2f, &exact, &halves, &whole}) std::sort(v->begin(), v->end());
    const double m_c2f = c2f[3], m_exact = exact[3], m_halves = halves[3], m_whole = whole[3];
    row("    full-size match, coarse-to-fine (half map + windows)", m_c2f);
    row("    full-size match, exact, bands on 2 threads", m_exact);
    row("    full-size match, first version: two halves", m_halves);
    row("    full-size match, one whole-image call, one thread", m_whole);
    std::printf("      ratios: halves / coarse-to-fine %.1fx, whole / coarse-to-fine %.1fx, halves / exact bands %.1fx\n",
                m_halves / m_c2f, m_whole / m_c2f, m_halves / m_exact);
  }

  // ---- moving gem ----------------------------------------------------------------------
  std::printf("moving gem (%zu variants)\n", built.moving_templates.size());
  GemDetector moving = built.clone();
  moving.confirm_frames = 10;  // measure the search, not the confirmation
  auto now = Clock::now();
  Pair search = both_ways(15, [&] {
    moving.reset_moving_track();
    moving.detect_moving(color, gray, now);
  });
  std::string status = moving.status;
  Pair search_empty = both_ways(15, [&] { moving.detect_moving(empty_color, empty_gray, now); });
  std::string empty_status = moving.status;
  pair_row("detect_moving, gem on the frame (" + status + ")", search);
  pair_row("detect_moving, no gem (" + empty_status + ")", search_empty);
  {
    // The engine's moving-gem job: the scene job's HUD check of the frame is handed over.
    GemDetector scene_side = built.clone();
    const bool shown = scene_side.is_main_screen(gray);
    Pair seen = both_ways(15, [&] {
      moving.reset_moving_track();
      moving.detect_moving_seen(color, gray, now, shown ? scene_side.last_hud : std::nullopt, scene_side.hud_scale);
    });
    pair_row("detect_moving_seen, gem on the frame, HUD check handed over (" + moving.status + ")", seen);
  }

  std::vector<std::pair<cv::Mat, std::vector<double>>> moving_work;
  for (const auto& t : built.hud_templates) moving_work.push_back({t.image, {1.0}});
  cv::Mat fg = detector::moving::foreground(color);
  double hud_naive = naive_ms(gray, moving_work);
  moving_work.clear();
  for (const auto& t : built.moving_templates) moving_work.push_back({t.image, {1.0}});
  double gem_naive = naive_ms(fg, moving_work);
  row("naive: HUD sizes and gem variants over the whole frame", hud_naive + gem_naive);
  std::printf("  ratio naive / search %.0fx\n", (hud_naive + gem_naive) / search.fast);
  std::printf("  breakdown:\n");
  {
    GemDetector d = built.clone();
    pair_row("    battle HUD check (right quarter, 8 sizes)", both_ways(15, [&] { d.main_screen_normalized(gray); }));
    // Replays the HUD check's pre-check / full-match decisions to show what it spends.
    cv::Mat strip = gray(cv::Rect(810, 0, 270, 2400));
    cv::Mat half_strip = detector::match::half_size(strip);
    double threshold = 0.9, pre_ms = 0, full_ms = 0;
    int fulls = 0;
    for (const auto& t : d.hud_templates) {
      cv::Mat half_t = detector::match::half_size(t.image);
      double coarse = 0;
      pre_ms += median_ms(5, [&] { coarse = detector::match::best_placement(half_strip, half_t)->score; });
      if (coarse < threshold - 0.3) continue;
      ++fulls;
      double score = 0;
      full_ms += median_ms(5, [&] { score = detector::match::best_placement(strip, t.image)->score; });
      if (score >= threshold) threshold = score;
    }
    std::printf("      8 half-size pre-checks %.1f ms, %d full matches on the strip %.1f ms\n", pre_ms, fulls, full_ms);
    {
      // The same decisions on the fast path: each pre-check a quarter-size map and half-size
      // windows round what it marks, each full match re-scored round the pre-check's marks.
      double quarter_ms = 0, refine_ms = 0;
      int refines = 0;
      double level = 0.9;
      const double copy_ms = median_ms(15, [&] { detector::match::half_size(strip); });
      // The quarter-size strip is transformed once for the eight sizes.
      const double prepare_ms = median_ms(15, [&] { detector::match::Prepared(detector::match::half_size(half_strip)); });
      const detector::match::Prepared quarter(detector::match::half_size(half_strip));
      for (const auto& t : d.hud_templates) {
        cv::Mat half_t = detector::match::half_template(t.image);
        cv::Mat map;
        quarter_ms += median_ms(5, [&] { map = detector::match::correlation_map_above(half_strip, half_t, 0.6, &quarter); });
        double coarse = 0;
        cv::minMaxLoc(map, nullptr, &coarse);
        if (coarse < level - 0.3) continue;
        ++refines;
        std::optional<detector::match::Placement> p;
        refine_ms += median_ms(5, [&] { p = detector::match::refine(strip, t.image, map, level); });
        if (p && p->score >= level) level = p->score;
      }
      std::printf("      fast path: half-size strip %.1f ms, quarter-size strip transformed %.1f ms,"
                  " 8 pre-checks on it %.1f ms, %d full matches round their marks %.1f ms\n",
                  copy_ms, prepare_ms, quarter_ms, refines, refine_ms);
    }
    auto area = detector::moving::search_area(d.detection_roi, 1080, 2400);
    auto bounds = detector::moving::size_bounds(d.moving_templates);
    pair_row("    colour work (blobs, regions, foreground and its half)", both_ways(15, [&] {
               detector::moving::colour_work(color, area, bounds, d.max_color_candidates);
             }));
    row("      of it: HSV copy of the search area", median_ms(15, [&] {
          cv::Mat hsv;
          cv::cvtColor(color(area), hsv, cv::COLOR_BGR2HSV);
        }));
    row("      of it: pink mask of the search area", median_ms(15, [&] { detector::moving::pink_mask(color(area)); }));
    row("    colour blobs (HSV, mask, closing, contours)",
        median_ms(15, [&] { detector::moving::color_candidates(color, area, bounds); }));
    row("    foreground image", median_ms(15, [&] { detector::moving::foreground(color); }));
    auto regions = detector::moving::search_regions(detector::moving::color_candidates(color, area, bounds), area,
                                                    bounds, d.max_color_candidates);
    cv::Mat half = detector::match::half_size(fg);
    row("    coarse gate", median_ms(15, [&] {
          detector::moving::coarse_gate(half, regions, d.moving_templates, d.moving_threshold - 0.15);
        }));
    row("    template match in the regions", median_ms(15, [&] { d.best_in_regions(fg, regions); }));
  }
  return 0;
}
