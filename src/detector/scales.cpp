/*
 * Finds a template in an image by trying it at a list of sizes and keeping the best-scoring
 * placement, reported by its centre. The public matchers build a scale list and end in
 * scales_search, which checks each size cheaply at half resolution before matching at full
 * resolution. Two thread-local scopes, SharedAreas and MatchMemo, let searches on one thread share
 * half-size images and earlier results; without them each search works alone. OpenCV failures
 * while resizing or in the half-size check are caught here, and cost a size or a shortcut, not the
 * search.
 */
#include "detector/scales.hpp"

#include "detector/match.hpp"

#include <opencv2/imgproc.hpp>

#include <set>
#include <utility>

namespace detector::scales {

// ---- scale list and template check ------------------------------------------------------

std::vector<double> template_scales(double p, std::optional<double> s) {
  // Order matters: the search stops at a near-perfect match and a later scale must reach the best
  // score so far, so the likeliest scales come first. Repeats are harmless because scales_search
  // skips sizes already tried.
  std::vector<double> scales{p};
  if (s) {
    double v = *s;
    // The geometric mean lies between the two ratios: p = 1.0 and v = 1.21 give 1.1.
    for (double x : {v, std::sqrt(p * v), 0.9 * v, 1.1 * v, 0.8 * v, 1.25 * v, 1.5 * v, 0.65 * v}) scales.push_back(x);
  }
  for (double x : {1.0, 0.9 * p, 1.1 * p, 0.8 * p, 1.25 * p, 1.4 * p, 1.5 * p, 0.65 * p}) scales.push_back(x);
  return scales;
}

bool usable_template(const cv::Mat& image) { return match::usable(image); }

// ---- matching -------------------------------------------------------------------------------

std::optional<PointMatch> match_single_template(const cv::Mat& image, const cv::Mat& templ, std::int32_t width,
                                                std::int32_t height, double threshold) {
  if (!match::usable(templ) || image.empty() || image.cols < width || image.rows < height) return std::nullopt;
  auto best = match::best_placement(image, templ);
  // Written as a negated >= so that a NaN score is rejected too.
  if (!best || !(best->score >= threshold)) return std::nullopt;
  return PointMatch{best->score, best->x + width / 2, best->y + height / 2};
}

cv::Mat resized(const cv::Mat& image, cv::Size size, int interpolation) {
  cv::Mat out;
  cv::resize(image, out, size, 0, 0, interpolation);
  return out;
}

// ---- the search's parts ------------------------------------------------------------------

Coarse coarse_check(const cv::Mat& half, const cv::Mat& scaled, std::int32_t w, std::int32_t h, double level,
                    const match::Prepared* quarter) {
  try {
    // Integer halving: a 41x31 template is checked at 20x15.
    cv::Mat half_t = resized(scaled, cv::Size(w / 2, h / 2), cv::INTER_AREA);
    if (!match::usable(half_t) || half.empty() || half.cols < w / 2 || half.rows < h / 2) return {};
    cv::Mat map = std::isfinite(level) ? match::correlation_map_above(half, half_t, level, quarter)
                                       : match::correlation_map(half, half_t);
    if (map.empty()) return {};
    double best = 0.0;
    cv::minMaxLoc(map, nullptr, &best);
    if (!std::isfinite(best)) return {};
    return {best, std::move(map)};
  } catch (const cv::Exception&) {
  }
  // Every failure ends in an empty result, which scales_search takes as no verdict and goes on to
  // the full match.
  return {};
}

namespace {

// Null outside a MatchMemo scope, and separate for each thread, so a scope does not reach worker
// threads.
thread_local std::map<MemoKey, MemoValue>* MEMO = nullptr;

template <class F>
MemoValue remembered(const cv::Mat& image, const cv::Mat& templ, std::int32_t w, std::int32_t h, bool half,
                     double floor, F compute) {
  if (!MEMO) return compute();
  // The key holds pixel addresses, not contents: images and templates must stay alive and
  // unchanged while the memo is in use, or a reused buffer would return another image's result.
  MemoKey key{image.data, image.cols, image.rows, image.step, templ.data, w, h, half};
  // An entry serves requests with the same or a higher floor. One computed at 0.7 answers for 0.8,
  // but a request for 0.6 computes again and replaces it.
  if (auto it = MEMO->find(key); it != MEMO->end() && it->second.floor <= floor) return it->second;
  return (*MEMO)[key] = compute();
}

}  // namespace

struct SharedAreas::Area {
  cv::Mat image;  // held: its pixels stay those it was found by
  cv::Mat half;
  bool half_made = false, half_failed = false;
  std::optional<match::Prepared> quarter;
  bool quarter_made = false;
};

namespace {
thread_local SharedAreas* AREAS = nullptr;
}

// Scopes nest: the new one hides the outer, whose areas are not consulted until the destructor
// puts it back. They must therefore end in reverse order, on the thread that made them.
SharedAreas::SharedAreas() : outer_(std::exchange(AREAS, this)) {}
SharedAreas::~SharedAreas() { AREAS = outer_; }

SharedAreas::Area* SharedAreas::find(const cv::Mat& image) {
  if (!AREAS || image.empty()) return nullptr;
  for (const auto& a : AREAS->areas_)
    if (match::same_pixels(a->image, image)) return a.get();
  auto made = std::unique_ptr<Area, void (*)(Area*)>(new Area{}, [](Area* a) { delete a; });
  // Copies only the header, which keeps the pixel buffer referenced.
  made->image = image;
  AREAS->areas_.push_back(std::move(made));
  // The pointer stays valid as the list grows, since each Area has its own allocation, but not
  // beyond the scope.
  return AREAS->areas_.back().get();
}

MatchMemo::MatchMemo() : outer_(std::exchange(MEMO, &entries_)) {}
MatchMemo::~MatchMemo() { MEMO = outer_; }

std::optional<ScaledMatch> scales_search(const cv::Mat& image, const cv::Mat& templ, const std::vector<double>& scales,
                                         double threshold, const Coarse* known_coarse) {
  if (image.empty() || !match::usable(templ)) return std::nullopt;
  // Half-size scores are less exact, so the pre-check is looser: a threshold of 0.8 drops a size
  // only below 0.5.
  const double coarse_threshold = threshold - 0.3;
  double best_score = threshold;
  std::optional<ScaledMatch> result;
  std::set<std::pair<std::int32_t, std::int32_t>> tried;
  // The area's half-size image and its own half made ready, once for every size (and, in a
  // SharedAreas scope, for every search of the same area): every size whose pre-check is made
  // coarse-to-fine takes its quarter-size map from the one spectrum instead of a match each.
  SharedAreas::Area own;
  SharedAreas::Area* area = SharedAreas::find(image);
  if (!area) area = &own;
  cv::Mat& half = area->half;
  bool& half_made = area->half_made;
  bool& half_failed = area->half_failed;
  auto quarter_for = [&](std::int32_t w, std::int32_t h) -> const match::Prepared* {
    if (!area->quarter_made && !match::whole_map_above(half.size(), cv::Size(w / 2, h / 2))) {
      // Set before the attempt, so a failure is not repeated for each size.
      area->quarter_made = true;
      try {
        area->quarter.emplace(match::half_size(half));
      } catch (const cv::Exception&) {
      }
    }
    return area->quarter ? &*area->quarter : nullptr;
  };
  for (double f : scales) {
    if (!std::isfinite(f) || f < 0.1 || f > 4.0) continue;
    std::int32_t w = match::round_to_pixel(templ.cols * f);
    std::int32_t h = match::round_to_pixel(templ.rows * f);
    if (w < 3 || h < 3 || image.cols < w || image.rows < h) continue;
    // Different scales can round to one size: a 40x40 template gives 40x40 at both 1.0 and 1.01.
    if (!tried.insert({w, h}).second) continue;
    cv::Mat scaled;
    try {
      scaled = (templ.cols == w && templ.rows == h)
                   ? templ
                   : resized(templ, cv::Size(w, h), f < 1.0 ? cv::INTER_AREA : cv::INTER_CUBIC);
    } catch (const cv::Exception&) {
      continue;
    }
    cv::Mat coarse_map;
    // Below 6 pixels the halved side would be under 3, so such sizes go straight to the full
    // match.
    if (w >= 6 && h >= 6) {
      std::optional<double> coarse;
      if (known_coarse) {
        coarse = known_coarse->score;
        coarse_map = known_coarse->map;
        // The caller's result is used once, for the first size to get here, so it must have been
        // made for that size.
        known_coarse = nullptr;
      } else if (!half_failed) {
        if (!half_made) {
          half_made = true;
          try {
            half = match::half_size(image);
          } catch (const cv::Exception&) {
            half_failed = true;
          }
        }
        if (!half_failed) {
          // The check and the candidates it gives only read the map where it reaches the
          // pre-check's threshold: the map need only be exact there (and at its best).
          MemoValue v = remembered(image, templ, w, h, true, coarse_threshold, [&] {
            Coarse c = coarse_check(half, scaled, w, h, coarse_threshold, quarter_for(w, h));
            return MemoValue{c.score, 0, 0, std::move(c.map), coarse_threshold};
          });
          coarse = v.score;
          coarse_map = v.map;
        }
      }
      if (coarse && *coarse < coarse_threshold) continue;
      // Without a score the map cannot be relied on; clearing it forces the full search.
      if (!coarse) coarse_map = cv::Mat();
    }
    // With a half-size map at hand, a large search re-scores only the placements it marks.
    const bool from_map = !coarse_map.empty() && match::worth_refining(image, scaled);
    // Refining may ignore placements below the best so far. A full search has no floor, so its
    // remembered result serves every later request.
    const double floor = from_map ? best_score : -INFINITY;
    MemoValue best = remembered(image, templ, w, h, false, floor, [&] {
      if (!match::usable(scaled)) return MemoValue{};
      auto p = from_map ? match::refine(image, scaled, coarse_map, floor) : match::best_placement(image, scaled);
      return p ? MemoValue{p->score, p->x + w / 2, p->y + h / 2, {}, floor} : MemoValue{{}, 0, 0, {}, floor};
    });
    std::optional<PointMatch> full;
    // Checked again because a remembered result may come from a lower floor. On a tie the later
    // size wins.
    if (best.score && *best.score >= best_score) full = PointMatch{*best.score, best.x, best.y};
    if (full) {
      result = ScaledMatch{f, full->score, full->x, full->y, w, h};
      best_score = full->score;
      // Close enough to perfect that the remaining sizes are not worth their cost.
      if (full->score >= 0.97) break;
    }
  }
  return result;
}

std::optional<ScaledMatch> match_at_scales_detailed(const cv::Mat& image, const cv::Mat& templ,
                                                    const std::vector<double>& scales, double threshold) {
  return scales_search(image, templ, scales, threshold, nullptr);
}

std::optional<PointMatch> match_screen_template(const cv::Mat& image, const cv::Mat& templ, double threshold) {
  // The width and height ratios may differ: a 1080x2400 image gives 1.0 and about 1.026, with
  // their mean near 1.013 tried third.
  auto scales = template_scales(image.cols / 1080.0, image.rows / 2340.0);
  auto m = match_at_scales_detailed(image, templ, scales, threshold);
  if (!m) return std::nullopt;
  return PointMatch{m->score, m->x, m->y};
}

std::optional<PointMatch> match_single_scaled(const cv::Mat& image, const cv::Mat& templ, double threshold,
                                              double scale) {
  auto m = match_single_scaled_sized(image, templ, threshold, scale);
  if (!m) return std::nullopt;
  return PointMatch{m->score, m->x, m->y};
}

std::optional<SizedMatch> match_single_scaled_sized(const cv::Mat& image, const cv::Mat& templ, double threshold,
                                                    double scale) {
  // With no second ratio the list has nine scales: the given one, 1.0 and seven multiples from
  // 0.65 to 1.5.
  auto m = match_at_scales_detailed(image, templ, template_scales(scale, std::nullopt), threshold);
  if (!m) return std::nullopt;
  return SizedMatch{m->score, m->x, m->y, m->width, m->height};
}

}  // namespace detector::scales
