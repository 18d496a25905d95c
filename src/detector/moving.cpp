/*
 * Finds a moving target in a captured frame: colour filtering proposes regions, template matching
 * on a pink-and-white foreground picks the best variant in them. Frames are first brought to a
 * width of 1080, and the answer is scaled back to frame pixels at the end. A HUD check comes
 * first, since its position shifts the orbit centre and its width sets the scale of a second try.
 * A match is reported only after enough consistent sightings in a row, so calls on one detector
 * share its tracking state and must follow capture order. Prediction then turns a reported
 * position round the orbit centre at the measured angular speed.
 */
#include "detector/moving.hpp"

#include "detector/match.hpp"
#include "health/health.hpp"
#include "logging.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <cmath>

namespace detector::moving {

namespace {

constexpr std::string_view TARGET = "app_lib::detector::moving";
constexpr int WORKING_WIDTH = 1080;

// The result is signed: negative when `to` is earlier than `from`. Both callers compare the two
// times before they call.
double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// NaN is handled apart because std::clamp would hand it back unchanged, and the integer conversion
// in search_area would then be undefined.
double unit(double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); }

// A pixel position brought inside a frame of `size` pixels (0 for an empty frame).
std::int32_t inside(std::int32_t v, std::int32_t size) { return std::clamp(v, 0, std::max(size - 1, 0)); }

// For a frame 540 pixels wide the scale is 0.5: x = 1079 becomes 539.5, rounds to 540 and is
// brought back to 539. Width and height are scaled but not clipped, so a box drawn round the
// position may still reach past the frame.
GemMatch scaled_to_frame(GemMatch m, double scale, std::int32_t width, std::int32_t height) {
  // Rounding a working-space position up can land one pixel past the frame's edge.
  m.x = inside(match::round_to_pixel(m.x * scale), width);
  m.y = inside(match::round_to_pixel(m.y * scale), height);
  m.width = match::round_to_pixel(m.width * scale);
  m.height = match::round_to_pixel(m.height * scale);
  return m;
}

}  // namespace

namespace {

// For 8-bit input OpenCV stores hue as degrees / 2, so it runs from 0 to 179, while saturation and
// value run from 0 to 255. The ranges below are in these units.
cv::Mat hsv_of(const cv::Mat& bgr) {
  cv::Mat hsv;
  cv::cvtColor(bgr, hsv, cv::COLOR_BGR2HSV);
  return hsv;
}

// Hue 135 to 175 is 270 to 350 degrees. The range ends before hue wraps round to 0, so one inRange
// call is enough; both bounds are inclusive.
cv::Mat pink_of_hsv(const cv::Mat& hsv) {
  cv::Mat mask;
  cv::inRange(hsv, cv::Scalar(135, 65, 100), cv::Scalar(175, 255, 255), mask);
  return mask;
}

// The foreground of `bgr` written into `out` (same size), given its HSV copy.
void foreground_into(const cv::Mat& bgr, const cv::Mat& hsv, cv::Mat out) {
  // `out` is a header passed by value that shares the caller's pixels, so the result reaches the
  // caller only while `out` is 8-bit, one channel and the size of `bgr`. Otherwise copyTo would
  // allocate a new buffer for this local header alone.
  cv::Mat pink = pink_of_hsv(hsv), white, gray;
  // White is any hue with saturation up to 65 and value from 180. The pink range starts at
  // saturation 65, so a bright pixel of pink hue is kept whatever its saturation, with no gap
  // between the two masks.
  cv::inRange(hsv, cv::Scalar(0, 0, 180), cv::Scalar(179, 65, 255), white);
  cv::bitwise_or(pink, white, pink);
  cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
  // The masked copy below writes only the selected pixels, and foreground() passes in
  // uninitialised memory, so the rest must be cleared first.
  out.setTo(0);
  gray.copyTo(out, pink);
}

}  // namespace

cv::Mat pink_mask(const cv::Mat& bgr) { return pink_of_hsv(hsv_of(bgr)); }

cv::Mat foreground(const cv::Mat& bgr) {
  cv::Mat out(bgr.size(), CV_8UC1);
  foreground_into(bgr, hsv_of(bgr), out);
  return out;
}

// Turns the fractions of the region into whole pixels; the right and bottom edges are exclusive.
// With x from 0.25 to 0.75 and a width of 1080 the area starts at 270 and is 540 wide. Reversed
// edges, or edges that fall on the same pixel, give an empty rectangle, which callers test for.
cv::Rect search_area(const std::optional<DetectionRoi>& roi, std::int32_t width, std::int32_t height) {
  DetectionRoi r = roi.value_or(DetectionRoi{});
  auto edge = [](double fraction, std::int32_t size) { return static_cast<std::int32_t>(std::trunc(unit(fraction) * size)); };
  std::int32_t x0 = edge(r.x_min, width), x1 = edge(r.x_max, width);
  std::int32_t y0 = edge(r.y_min, height), y1 = edge(r.y_max, height);
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

// The smallest and the largest side over both axes of all variants: 60x80 and 90x70 give 60 and
// 90. These two numbers set the blob size limits and the size of the search windows.
SizeBounds size_bounds(const std::vector<Template>& variants) {
  if (variants.empty()) return {};
  SizeBounds b{std::numeric_limits<std::int32_t>::max(), 0};
  for (const Template& t : variants) {
    b.s_min = std::min(b.s_min, std::min(t.width, t.height));
    b.s_max = std::max(b.s_max, std::max(t.width, t.height));
  }
  return b;
}

namespace {

// Works on the mask in place, so the caller's mask changes too. Positions come back in the
// coordinates of the image that `area` was cut from. RETR_LIST also returns the outlines of holes,
// so one blob can give several candidates; search_regions drops those that lie close together.
std::vector<ColorCandidate> candidates_of_mask(cv::Mat mask, const cv::Rect& area, const SizeBounds& bounds) {
  // Closing with a 3x3 square bridges gaps up to two pixels wide, so a blob split by a thin line
  // is measured as one.
  cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);

  // The expected blob area is a square with 0.57 of the smallest template side. For a side of 100
  // it is about 3249, and areas from about 1137 to 16245 are accepted.
  const double a0 = std::pow(0.57 * bounds.s_min, 2);
  const double least_area = 0.35 * a0, greatest_area = 5.0 * a0;
  const int greatest_side = std::max(static_cast<int>(1.4 * bounds.s_max), 140);
  // The fixed minimum takes over for small templates: a smallest side of 40 would give 18, which
  // is raised to 24.
  const int least_side = std::max(static_cast<int>(0.45 * bounds.s_min), 24);
  std::vector<ColorCandidate> out;
  for (const auto& contour : contours) {
    cv::Rect box = cv::boundingRect(contour);
    if (box.width < least_side || box.width > greatest_side || box.height < least_side || box.height > greatest_side)
      continue;
    double a = cv::contourArea(contour);
    if (a > greatest_area || a < least_area) continue;
    double r = static_cast<double>(box.width) / std::max(box.height, 1);
    if (r < 0.5 || r > 2.0) continue;
    // The outline must enclose at least a fifth of its box, which drops thin slanted strokes whose
    // box alone looks right.
    if (a / (static_cast<double>(box.width) * box.height) < 0.2) continue;
    // The cost is 0 for a blob of the expected area in a square box and grows with the ratio
    // either way: twice or half the expected area both cost ln 2, about 0.69. The position is the
    // centre of the box, not of the blob's mass.
    out.push_back({std::abs(std::log(std::max(a, 1.0) / a0)) + std::abs(std::log(r)), area.x + box.x + box.width / 2,
                   area.y + box.y + box.height / 2});
  }
  // search_regions takes candidates from the front until its limit, so the order decides which are
  // searched at all. The stable sort keeps equal costs in contour order.
  std::stable_sort(out.begin(), out.end(), [](const auto& l, const auto& r) { return l.cost < r.cost; });
  return out;
}

}  // namespace

std::vector<ColorCandidate> color_candidates(const cv::Mat& color, const cv::Rect& area, const SizeBounds& bounds) {
  return candidates_of_mask(pink_mask(color(area)), area, bounds);
}

// Makes one window per accepted candidate, in the order given, so the list must already be sorted
// by cost. Windows may overlap, since only the distance between candidate centres is checked.
std::vector<cv::Rect> search_regions(const std::vector<ColorCandidate>& candidates, const cv::Rect& area,
                                     const SizeBounds& bounds, std::uint32_t limit) {
  std::vector<cv::Rect> regions;
  std::vector<ColorCandidate> accepted;
  const int x0 = area.x, y0 = area.y, x1 = area.x + area.width, y1 = area.y + area.height;
  // The window holds the largest template with 32 pixels to spare on each side of the candidate. A
  // largest side of 100 gives 82 pixels before and 83 after, 165 in all, before clipping to the
  // area.
  const int before = bounds.s_max / 2 + 32, after = bounds.s_max / 2 + 33;
  for (const auto& c : candidates) {
    if (regions.size() >= limit) break;
    bool near = std::any_of(accepted.begin(), accepted.end(),
                            [&](const auto& a) { return std::hypot(double(c.x - a.x), double(c.y - a.y)) < 24.0; });
    if (near) continue;
    accepted.push_back(c);
    int left = std::max(x0, c.x - before), top = std::max(y0, c.y - before);
    int right = std::min(x1, c.x + after), bottom = std::min(y1, c.y + after);
    regions.emplace_back(left, top, right - left, bottom - top);
  }
  return regions;
}

// Left and top are rounded down to even, right and bottom up: columns 101 to 204 become 100 to
// 205. Each 2x2 block of the half-size copy then lies wholly inside or outside the cover. With an
// odd frame side the blocks would not line up with those of the whole frame, so the whole frame is
// returned.
cv::Rect even_cover(const std::vector<cv::Rect>& regions, cv::Size frame) {
  if (regions.empty() || frame.width % 2 || frame.height % 2) return {0, 0, frame.width, frame.height};
  cv::Rect cover = regions.front();
  for (const cv::Rect& r : regions) cover |= r;
  cover &= cv::Rect(0, 0, frame.width, frame.height);
  const int x0 = cover.x & ~1, y0 = cover.y & ~1;
  const int x1 = std::min((cover.br().x + 1) & ~1, frame.width), y1 = std::min((cover.br().y + 1) & ~1, frame.height);
  return {x0, y0, std::max(x1 - x0, 0), std::max(y1 - y0, 0)};
}

// Touches no detector state, which lets it run on a helper thread. Failures are recorded by stage
// because candidate_from treats them differently: failed regions or a failed foreground end the
// search, while a missing half-size copy only skips the coarse gate.
ColourWork colour_work(const cv::Mat& color, const cv::Rect& area, const SizeBounds& bounds, std::uint32_t limit) {
  ColourWork work;
  // The foreground is read only inside the search regions (and their halves): with the fast
  // paths on it is made on the even-aligned rectangle that covers them, from the search
  // area's HSV copy, and left zero elsewhere. Pixel for pixel, and 2x2 block for block in
  // the half-size copy, it equals the whole-frame one where it is read.
  const bool cropped = match::coarse_to_fine() && (area & cv::Rect(0, 0, color.cols, color.rows)) == area;
  cv::Mat hsv;
  try {
    if (cropped) {
      hsv = hsv_of(color(area));
      work.regions = search_regions(candidates_of_mask(pink_of_hsv(hsv), area, bounds), area, bounds, limit);
    } else {
      work.regions = search_regions(color_candidates(color, area, bounds), area, bounds, limit);
    }
  } catch (const cv::Exception&) {
    work.regions_failed = true;
    return work;
  }
  // Without regions nothing will be matched, so the foreground is not made; candidate_from tells
  // this case by the empty list.
  if (work.regions.empty()) return work;
  const cv::Rect cover = cropped ? even_cover(work.regions, color.size()) : cv::Rect();
  try {
    if (!cropped) {
      work.foreground = foreground(color);
    } else {
      work.foreground = cv::Mat::zeros(color.size(), CV_8UC1);
      // The HSV copy covers only the search area and is indexed from its corner, hence the
      // subtraction. Rounding to even can push the cover one pixel outside: an area starting at x
      // = 101 gives a cover starting at 100. HSV is then computed again for the cover.
      if (!cover.empty())
        foreground_into(color(cover), (cover & area) == cover ? hsv(cover - area.tl()) : hsv_of(color(cover)),
                        work.foreground(cover));
    }
  } catch (const cv::Exception&) {
    work.foreground_failed = true;
    return work;
  }
  try {
    if (!cropped) {
      work.half_foreground = match::half_size(work.foreground);
    } else {
      work.half_foreground = cv::Mat::zeros(std::max(color.rows / 2, 1), std::max(color.cols / 2, 1), CV_8UC1);
      // Halving is exact here when the frame sides are even, because the cover then has even
      // edges.
      const cv::Rect half_cover(cover.x / 2, cover.y / 2, cover.width / 2, cover.height / 2);
      if (!half_cover.empty())
        match::half_size(work.foreground(cover)).copyTo(work.half_foreground(half_cover));
    }
  } catch (const cv::Exception&) {
    work.half_foreground.release();
  }
  return work;
}

// Answers whether a region deserves the full-size search. It is false only when each variant could
// be scored and stayed below the threshold; a variant that does not fit, is flat or fails to match
// lets the region through, because the gate may only save work and not lose a match it could not
// judge.
bool coarse_gate_passes(const cv::Mat& half, const cv::Rect& region, const std::vector<Template>& variants,
                        double threshold) {
  cv::Rect r(region.x / 2, region.y / 2, region.width / 2, region.height / 2);
  // Halving an odd frame side rounds down, so a region at the far edge can reach past the
  // half-size image and is trimmed.
  r.width = std::min(r.width, half.cols - r.x);
  r.height = std::min(r.height, half.rows - r.y);
  if (r.width <= 0 || r.height <= 0) return true;
  cv::Mat area;
  try {
    area = half(r);
  } catch (const cv::Exception&) {
    return true;
  }
  for (const Template& v : variants) {
    if (v.half_image.empty() || v.half_image.cols > area.cols || v.half_image.rows > area.rows ||
        !match::usable(v.half_image))
      return true;
    auto best = match::best_placement(area, v.half_image);
    if (!best || best->score >= threshold) return true;
  }
  return false;
}

// Returns the regions per chunk and the number of chunks, both rounded up. Ten regions on four
// threads give chunks of 3 and four chunks, the last holding one. Nine regions on eight threads
// give chunks of 2 and only five chunks, so the count must be read from the result and not taken
// from the thread number.
std::pair<std::size_t, std::size_t> gate_chunks(std::size_t regions, unsigned parallelism) {
  if (regions == 0) return {0, 0};
  std::size_t t = std::min<std::size_t>({std::max(parallelism, 1u), regions, 8});
  std::size_t chunk = (regions + t - 1) / t;
  return {chunk, (regions + chunk - 1) / chunk};
}

std::vector<bool> coarse_gate(const cv::Mat& half, const std::vector<cv::Rect>& regions,
                              const std::vector<Template>& variants, double threshold, unsigned threads) {
  const std::size_t n = regions.size();
  auto [chunk, count] = gate_chunks(n, threads == 0 ? available_parallelism() : threads);
  // char, not bool: each thread writes its own slots.
  std::vector<char> verdicts(n, 1);
  // The last chunk may be short, so its end is cut to the region count.
  auto check = [&](std::size_t first) {
    std::size_t last = std::min(first + chunk, n);
    try {
      for (std::size_t i = first; i < last; ++i) verdicts[i] = coarse_gate_passes(half, regions[i], variants, threshold);
    } catch (...) {
      for (std::size_t i = first; i < last; ++i) verdicts[i] = 1;  // a failed check lets its regions through
    }
  };
  // The returned flag can be ignored: `check` catches whatever is thrown and turns it into passing
  // verdicts.
  match::in_parallel(static_cast<int>(count), [&](int c) { check(static_cast<std::size_t>(c) * chunk); });
  return {verdicts.begin(), verdicts.end()};
}

// An image already 1080 wide is returned as a header on the same pixels, so writing to the result
// would change the caller's frame. Otherwise the height follows the aspect ratio: 1440x3200
// becomes 1080x2400.
cv::Mat to_working_space(const cv::Mat& image) {
  if (image.cols == WORKING_WIDTH) return image;
  if (image.cols <= 0) throw cv::Exception(cv::Error::StsBadSize, "empty frame", __func__, __FILE__, __LINE__);
  int height = std::max(match::round_to_pixel(image.rows * double(WORKING_WIDTH) / image.cols), 1);
  cv::Mat out;
  cv::resize(image, out, cv::Size(WORKING_WIDTH, height), 0, 0,
             image.cols > WORKING_WIDTH ? cv::INTER_AREA : cv::INTER_LINEAR);
  return out;
}

}  // namespace detector::moving

namespace detector {

using namespace moving;

// Ends the chain of sightings and forgets the measured speed, so predict_moving_target returns
// positions unmoved until a new speed is confirmed. The HUD position and both scales are kept.
void GemDetector::reset_moving_track() {
  consecutive = 0;
  previous_candidate.reset();
  previous_capture.reset();
  angular_velocity.reset();
}

// The centre corrected by the HUD position wins over the configured one. With neither there is no
// value: candidates are still confirmed, but no speed is measured.
std::optional<Fraction> GemDetector::orbit_centre_in_use() const {
  return dynamic_orbit_center ? dynamic_orbit_center : orbit_center;
}

// ---- battle HUD -------------------------------------------------------------------------------

bool GemDetector::is_main_screen(const cv::Mat& gray) {
  // An unusable frame breaks the chain of sightings but leaves the last HUD position and the
  // corrected centre alone, unlike a completed check that finds no HUD.
  if (gray.empty()) {
    reset_moving_track();
    return false;
  }
  cv::Mat working;
  try {
    working = to_working_space(gray);
  } catch (const cv::Exception&) {
    reset_moving_track();
    return false;
  }
  return main_screen_normalized(working);
}

bool GemDetector::main_screen_normalized(const cv::Mat& image) {
  cv::Mat strip;
  // The first search covers only the right-hand quarter: for a width of 1080 it starts at 810.
  // This offset is added to the match again, so later code sees whole-image positions.
  const int left = static_cast<int>(image.cols * 0.75);
  try {
    strip = image(cv::Rect(left, 0, image.cols - left, image.rows));
  } catch (const cv::Exception&) {
    return false;
  }
  if (strip.empty()) return false;
  std::optional<SizedMatch> found;
  if (auto m = best_match_with_grid(strip, hud_templates, false, 0.9))
    found = SizedMatch{m->confidence, m->x + left, m->y, m->width, m->height};
  // Landscape images get a second search over the whole image, from the one variant whose width
  // equals hud_template_width. It tries a set of scales derived from the height first, and a
  // single scale only if those find nothing.
  if (!found && image.cols > image.rows) {
    auto unscaled = std::find_if(hud_templates.begin(), hud_templates.end(),
                                 [&](const Template& t) { return t.width == hud_template_width; });
    if (unscaled != hud_templates.end()) {
      if (auto m = match_at_scales_detailed(image, unscaled->image, template_scales(image.rows / 2340.0, std::nullopt), 0.9))
        found = SizedMatch{m->score, m->x, m->y, m->width, m->height};
      else
        found = match_single_scaled_sized(image, unscaled->image, 0.9, image.rows / 1920.0);
    }
  }
  if (!found) {
    track_hud(std::nullopt);
    return false;
  }
  // A HUD found 110 wide from a template 100 wide gives 1.1. moving_search uses this value as a
  // divisor, so unusable widths give 1.0; only the reported figure is rounded to two decimals.
  hud_scale = (found->width > 0 && hud_template_width > 0) ? double(found->width) / hud_template_width : 1.0;
  health::ui_scale_measured(std::round(hud_scale * 100.0) / 100.0);
  track_hud(Fraction{double(found->x) / image.cols, double(found->y) / image.rows});
  return true;
}

// Takes the HUD position as fractions of the frame and returns whether there was one. A missing
// HUD drops both the corrected centre and the track, so a candidate must be confirmed from the
// start once it is back.
bool GemDetector::track_hud(std::optional<Fraction> centre) {
  last_hud = centre;
  if (!centre) {
    dynamic_orbit_center.reset();
    reset_moving_track();
    return false;
  }
  if (orbit_center && hud_y) {
    // The orbit centre follows half of the HUD's vertical shift. With a reference of 0.10, a HUD
    // at 0.14 and a centre at 0.50, the corrected centre is 0.52.
    double y = std::clamp(orbit_center->y + (centre->y - *hud_y) * 0.5, 0.0, 1.0);
    // Angles taken round the old centre cannot be compared with new ones, so a jump of more than
    // 0.01 of the height restarts the track. Smaller drift is accepted.
    if (dynamic_orbit_center && std::abs(dynamic_orbit_center->y - y) > 0.01) reset_moving_track();
    dynamic_orbit_center = Fraction{orbit_center->x, y};
  }
  return true;
}

// ---- candidate search -------------------------------------------------------------------------

namespace {

// What the multi-scale search at a variant's own size reads of one region, worked out before
// the walk: the half-size pre-check's score and the whole-region best placement.
struct RegionScore {
  bool tried = false;  // the variant fits the region and is usable
  // Empty when the variant is too small to halve or the half-size match failed; the walk then
  // skips the pre-check and goes by the full score alone.
  std::optional<double> coarse;
  std::optional<match::Placement> full;
  bool whole_only = false;  // the search would have read less than whole maps: walk in turn
};

// The scores of every variant of one pass in one region. The region and its half-size copy
// are transformed once for all of them, at the transform size of `largest` (the largest
// region) so that every region shares the variants' kept spectra. Variants whose pre-check is
// below `least` (the walk's lowest pre-check threshold) are never read, and not scored.
std::vector<RegionScore> region_scores(const cv::Mat& area, const std::vector<Template>& variants, bool fine,
                                       double least, cv::Size largest) {
  std::vector<RegionScore> out(variants.size());
  cv::Mat half;
  // Either preparation may fail on its own. The scores are then computed by plain matching, so a
  // failure here costs time and not a result.
  std::optional<match::Prepared> ready, half_ready;
  try {
    ready.emplace(area, largest);
  } catch (const cv::Exception&) {
    ready.reset();
  }
  try {
    half = match::half_size(area);
    half_ready.emplace(half, cv::Size(largest.width / 2, largest.height / 2));
  } catch (const cv::Exception&) {
    half_ready.reset();
  }
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const Template& v = variants[i];
    RegionScore& s = out[i];
    const cv::Mat& templ = v.image;
    if (v.fine_only != fine || area.empty() || !match::usable(templ)) continue;
    const int w = templ.cols, h = templ.rows;
    if (w < 3 || h < 3 || area.cols < w || area.rows < h) continue;
    s.tried = true;
    // This only marks the score. The caller then discards the whole set and searches in turn, so
    // that both ways of searching give the same answer.
    if (match::worth_refining(area, templ)) s.whole_only = true;
    // From 6 pixels a side the halved template still has the 3 pixels a usable template needs.
    if (w >= 6 && h >= 6 && !half.empty()) {
      cv::Mat half_t;
      try {
        cv::resize(templ, half_t, cv::Size(w / 2, h / 2), 0, 0, cv::INTER_AREA);
      } catch (const cv::Exception&) {
      }
      if (!half_t.empty() && match::usable(half_t) && half.cols >= w / 2 && half.rows >= h / 2) {
        if (!match::whole_map_above(half, half_t)) s.whole_only = true;
        cv::Mat map = half_ready ? half_ready->correlation_map(half_t) : cv::Mat();
        if (map.empty()) map = match::correlation_map(half, half_t);
        double best = 0.0;
        if (!map.empty()) {
          cv::minMaxLoc(map, nullptr, &best);
          if (std::isfinite(best)) s.coarse = best;
        }
      }
    }
    // The walk's threshold starts at its lowest value and only rises, so a variant under this
    // limit can never be chosen and its full-size map need not be computed.
    if (s.coarse && *s.coarse < least) continue;
    const cv::Mat map = ready ? ready->correlation_map(templ) : cv::Mat();
    double best = 0.0;
    cv::Point at;
    if (!map.empty()) cv::minMaxLoc(map, nullptr, &best, nullptr, &at);
    s.full = !map.empty() && std::isfinite(best) ? std::optional(match::Placement{best, at.x, at.y})
                                                 : match::best_placement(area, templ);
  }
  return out;
}

}  // namespace

// Returns the best variant over the regions, with its centre in image coordinates. Variants marked
// fine_only are tried only when the others found nothing in any region. The parallel path and the
// plain walk at the end follow the same order of regions and variants, which must stay the same in
// both, since each hit raises the threshold for what follows.
std::optional<GemMatch> GemDetector::best_in_regions(const cv::Mat& image, const std::vector<cv::Rect>& regions) const {
  if (regions.empty()) return std::nullopt;
  const cv::Rect bounds(0, 0, image.cols, image.rows);
  auto valid = [&](const cv::Rect& region) {
    return region.width > 0 && region.height > 0 && (region & bounds) == region;
  };
  if (match::coarse_to_fine()) {
    // The regions are scored on the match threads, then walked in order as below, each
    // variant's pre-check against the threshold the walk has reached by then.
    bool in_turn = false;
    for (bool fine : {false, true}) {
      cv::Size largest;
      for (const cv::Rect& region : regions)
        if (valid(region)) largest = {std::max(largest.width, region.width), std::max(largest.height, region.height)};
      std::vector<std::vector<RegionScore>> scores(regions.size());
      // Each part writes only its own element of `scores`, so no lock is needed.
      const bool ok = match::in_parallel(static_cast<int>(regions.size()), [&](int r) {
        if (valid(regions[r]))
          scores[r] = region_scores(image(regions[r]), moving_templates, fine, moving_threshold - 0.3, largest);
      });
      if (!ok) {
        in_turn = true;
        break;
      }
      for (const auto& region : scores)
        for (const RegionScore& s : region) in_turn = in_turn || s.whole_only;
      if (in_turn) break;
      std::optional<GemMatch> result;
      double threshold = moving_threshold;
      for (std::size_t r = 0; r < regions.size(); ++r) {
        for (std::size_t i = 0; i < scores[r].size(); ++i) {
          // With a threshold of 0.70, a hit of 0.82 raises it: later variants need a pre-check of
          // 0.52 and a full score of 0.82. An equal score replaces the earlier hit. The negated
          // comparison also turns away NaN.
          const RegionScore& s = scores[r][i];
          if (!s.tried || (s.coarse && *s.coarse < threshold - 0.3) || !s.full || !(s.full->score >= threshold))
            continue;
          const Template& v = moving_templates[i];
          // A placement is a top-left corner inside the region. Corner 10, variant width 60 and
          // region start 200 give a centre of 240.
          result = GemMatch{v.gem_amount, v.label, s.full->score, s.full->x + v.width / 2 + regions[r].x,
                            s.full->y + v.height / 2 + regions[r].y, v.width, v.height};
          threshold = s.full->score;
        }
      }
      if (result) return result;
    }
    // Both passes were scored completely and found nothing, so this is final. If scoring was
    // abandoned in either pass, the walk below starts again from the first one.
    if (!in_turn) return std::nullopt;
  }
  for (bool fine : {false, true}) {
    std::optional<GemMatch> result;
    double threshold = moving_threshold;
    for (const cv::Rect& region : regions) {
      if (!valid(region)) continue;
      const cv::Mat area = image(region);
      for (const Template& v : moving_templates) {
        if (v.fine_only != fine) continue;
        // A variant has no reference size, so without the grid it is matched at its own size.
        auto m = match_at_scales_detailed(area, v.image, {1.0}, threshold);
        if (!m) continue;
        // Only the region's offset is added here, because this match needs no half-size shift,
        // unlike the placements above.
        result = GemMatch{v.gem_amount, v.label, m->score, m->x + region.x, m->y + region.y, v.width, v.height};
        threshold = m->score;
      }
    }
    if (result) return result;
  }
  return std::nullopt;
}

namespace {

// The rest of the candidate search once the colour work is done.
std::optional<GemMatch> candidate_from(GemDetector& d, ColourWork& work) {
  // The status is left alone here, so the image_processing_failed set by moving_search stands on
  // its first try.
  if (work.regions_failed) return std::nullopt;
  d.status = work.regions.empty() ? "no_color_candidates" : "below_match_threshold";
  if (work.regions.empty() || work.foreground_failed) return std::nullopt;
  std::vector<cv::Rect> regions = std::move(work.regions);
  if (!work.half_foreground.empty()) {
    // The half-size gate is 0.15 more lenient than the real threshold: 0.70 becomes 0.55. If no
    // region passes, best_in_regions gets an empty list and returns nothing.
    auto verdicts = coarse_gate(work.half_foreground, regions, d.moving_templates, d.moving_threshold - 0.15);
    std::vector<cv::Rect> kept;
    for (std::size_t i = 0; i < regions.size(); ++i)
      if (verdicts[i]) kept.push_back(regions[i]);
    regions = std::move(kept);
  }
  return d.best_in_regions(work.foreground, regions);
}

}  // namespace

std::optional<GemMatch> GemDetector::find_candidate(const cv::Mat& color, const cv::Mat& gray) {
  const cv::Rect area = search_area(detection_roi, gray.cols, gray.rows);
  if (area.empty()) {
    status = "invalid_roi";
    return std::nullopt;
  }
  // Without the colour filter the whole search area is matched as one region, on the plain grey
  // image instead of the foreground.
  if (!color_prefilter) {
    status = "below_match_threshold";
    return best_in_regions(gray, {area});
  }
  ColourWork work = colour_work(color, area, size_bounds(moving_templates), max_color_candidates);
  return candidate_from(*this, work);
}

// ---- entry points -----------------------------------------------------------------------------

std::optional<GemMatch> GemDetector::detect_moving(const cv::Mat& color, const cv::Mat& gray, Clock::time_point captured) {
  return moving_search(color, gray, captured, nullptr);
}

std::optional<GemMatch> GemDetector::detect_moving_seen(const cv::Mat& color, const cv::Mat& gray,
                                                        Clock::time_point captured, HudObservation hud, double scale) {
  const KnownHud known{hud, scale};
  return moving_search(color, gray, captured, &known);
}

std::optional<GemMatch> GemDetector::moving_search(const cv::Mat& color, const cv::Mat& gray, Clock::time_point captured,
                                                   const KnownHud* known) {
  if (moving_templates.empty()) {
    status = "templates_missing";
    reset_moving_track();
    return std::nullopt;
  }
  // Set in advance so that an exception before a later stage sets its own status still leaves a
  // meaningful one.
  status = "image_processing_failed";
  if (color.empty() || color.cols == 0) {
    status = "capture_missing";
    reset_moving_track();
    return std::nullopt;
  }
  if (!(std::isfinite(hud_scale) && hud_scale > 0.0)) hud_scale = 1.0;
  std::optional<GemMatch> candidate;
  cv::Mat working_gray;
  try {
    working_gray = to_working_space(gray);
    // The colour half of the search reads only the colour frame: it runs beside the HUD
    // check, and is dropped when the battle screen is not shown.
    cv::Mat working_color;
    // Stays empty when the filter is off, the area is empty or the two frames differ in size;
    // find_candidate then does the search and sets the status.
    std::optional<ColourWork> work;
    std::exception_ptr colour_error;
    const cv::Rect area = search_area(detection_roi, working_gray.cols, working_gray.rows);
    auto colour_half = [&] {
      try {
        working_color = to_working_space(color);
        if (color_prefilter && !area.empty() && working_color.size() == working_gray.size())
          work = colour_work(working_color, area, size_bounds(moving_templates), max_color_candidates);
      } catch (...) {
        // The error is kept, not thrown, because a missing HUD must be reported first: without a
        // battle screen a colour failure does not matter.
        colour_error = std::current_exception();
      }
    };
    bool hud = false;
    if (known) {
      // As main_screen_normalized leaves the detector after the same check.
      if (known->centre) hud_scale = known->scale;
      hud = track_hud(known->centre);
      if (hud) colour_half();
    } else {
      // The HUD check on this thread, the colour half beside it on a helper. 0 while the check
      // runs, then 1 found or 2 not found: with no helper free, the colour half comes after
      // the check and is not made when it failed.
      std::atomic<int> checked{0};
      std::exception_ptr hud_error;
      match::in_parallel(2, [&](int part) {
        if (part != 0) {
          // While the check is still running the colour work starts on the chance that the HUD
          // will be found. Only a finished, negative check cancels it.
          if (checked.load() != 2) colour_half();
          return;
        }
        try {
          hud = main_screen_normalized(working_gray);
        } catch (...) {
          hud_error = std::current_exception();
        }
        // Must be reached even after an exception, hence the catch above: `hud` is then still
        // false and the colour half is skipped if it has not started.
        checked.store(hud ? 1 : 2);
      });
      if (hud_error) std::rethrow_exception(hud_error);
    }
    if (!hud) {
      status = "battle_hud_not_found";
      return std::nullopt;
    }
    if (colour_error) std::rethrow_exception(colour_error);
    if (work) {
      candidate = candidate_from(*this, *work);
    } else {
      candidate = find_candidate(working_color, working_gray);
    }
    // The templates match an interface at scale 1, so a second try resizes the frame by 1 /
    // hud_scale. At 1.25 a width of 1080 becomes 864, and a hit at x = 400 is moved back to 500.
    // Within 2 percent of 1 the second try would see nearly the same picture.
    if (!candidate && std::abs(hud_scale - 1.0) > 0.02) {
      auto rescale = [&](const cv::Mat& m) {
        cv::Mat out;
        cv::Size size(std::max(match::round_to_pixel(m.cols / hud_scale), 1),
                      std::max(match::round_to_pixel(m.rows / hud_scale), 1));
        cv::resize(m, out, size, 0, 0, cv::INTER_LINEAR);
        return out;
      };
      candidate = find_candidate(rescale(working_color), rescale(working_gray));
      if (candidate) {
        candidate->x = match::round_to_pixel(candidate->x * hud_scale);
        candidate->y = match::round_to_pixel(candidate->y * hud_scale);
        candidate->width = match::round_to_pixel(candidate->width * hud_scale);
        candidate->height = match::round_to_pixel(candidate->height * hud_scale);
      }
    }
  } catch (...) {
    // An OpenCV error or any other failure of either half: no candidate, never a failure.
    return std::nullopt;
  }
  frame_scale = color.cols / double(WORKING_WIDTH);
  // Called without a candidate too, because that is what ends the chain of sightings.
  auto confirmed = confirm_candidate(candidate, working_gray.cols, working_gray.rows, captured);
  if (!confirmed) return std::nullopt;
  return scaled_to_frame(*confirmed, frame_scale, color.cols, color.rows);
}

// Does the same confirmation from ready-made proposals and a known HUD position, without reading
// an image. Proposals are in frame pixels and are converted to the 1080-wide space, where the
// shift limit and radius limit apply. The first acceptable one is used, so the order of the list
// decides.
std::optional<GemMatch> GemDetector::detect_moving_proposed(std::int32_t width, std::int32_t height,
                                                            Clock::time_point captured, HudObservation hud,
                                                            const std::vector<ModelProposal>& proposals) {
  if (width <= 0 || height <= 0) {
    status = "capture_missing";
    reset_moving_track();
    return std::nullopt;
  }
  if (!track_hud(hud)) {
    status = "battle_hud_not_found";
    return std::nullopt;
  }
  frame_scale = width / double(WORKING_WIDTH);
  const std::int32_t working_height = std::max(match::round_to_pixel(height / frame_scale), 1);
  const cv::Rect area = search_area(detection_roi, WORKING_WIDTH, working_height);
  if (area.empty()) {
    status = "invalid_roi";
    reset_moving_track();
    return std::nullopt;
  }
  std::optional<GemMatch> candidate;
  for (const ModelProposal& p : proposals) {
    if (!(p.score >= moving_threshold)) continue;
    // The sum is made in 64 bits so that a large x cannot overflow. In a frame 1440 wide, x = 700
    // with width 80 has its centre at 740, which becomes 555.
    std::int32_t cx = match::round_to_pixel((std::int64_t{p.x} + p.width / 2) / frame_scale);
    std::int32_t cy = match::round_to_pixel((std::int64_t{p.y} + p.height / 2) / frame_scale);
    if (cx < area.x || cx >= area.x + area.width || cy < area.y || cy >= area.y + area.height) continue;
    candidate = GemMatch{2u, "model moving_gem", p.score, cx, cy, match::round_to_pixel(p.width / frame_scale),
                         match::round_to_pixel(p.height / frame_scale)};
    break;
  }
  // Stands only when nothing was accepted; confirm_candidate replaces it as soon as there is a
  // candidate.
  status = "no_model_candidate";
  auto confirmed = confirm_candidate(candidate, WORKING_WIDTH, working_height, captured);
  if (!confirmed) return std::nullopt;
  return scaled_to_frame(*confirmed, frame_scale, width, height);
}

// Counts sightings in a row and returns the candidate once confirm_frames is reached; until then
// it stores the sighting and returns nothing. The speed comes from the last two sightings alone. A
// candidate can be confirmed without one, and prediction then leaves it in place.
std::optional<GemMatch> GemDetector::confirm_candidate(std::optional<GemMatch> c, std::int32_t width,
                                                       std::int32_t height, Clock::time_point captured) {
  if (!c) {
    reset_moving_track();
    return std::nullopt;
  }
  // Remains 0 when there is no earlier capture or the clock went backwards, which the test below
  // treats as inconsistent.
  double gap = 0.0;
  if (previous_capture && captured >= *previous_capture) gap = seconds_between(*previous_capture, captured);
  status = "confirming_candidate";
  std::optional<double> omega;
  if (previous_candidate) {
    const GemMatch& p = *previous_candidate;
    double d = std::hypot(double(c->x) - p.x, double(c->y) - p.y);
    if (d > max_confirmation_shift_px || gap > 4.0 || gap <= 0.0) {
      status = gap > 4.0 ? "confirmation_gap_too_long" : "confirmation_inconsistent";
      // The count restarts but the candidate is not lost: the increment below makes it the first
      // sighting of a new chain.
      consecutive = 0;
    } else if (auto centre = orbit_centre_in_use()) {
      const double ox = centre->x * width, oy = centre->y * height;
      const double rp = std::hypot(p.x - ox, p.y - oy), rc = std::hypot(c->x - ox, c->y - oy);
      // Both sightings must lie at nearly the same distance from the centre to count as one orbit.
      // At a width of 1080 the tolerance is 54 pixels; the minimum of 35 applies below a width of
      // 700.
      if (std::abs(rp - rc) <= std::max(0.05 * width, 35.0)) {
        double tp = std::atan2(p.y - oy, p.x - ox), tc = std::atan2(c->y - oy, c->x - ox);
        // Sine and cosine bring the difference into half a turn either way: from 170 to -170
        // degrees is +20, not -340. A real move of more than half a turn between captures would
        // therefore read as one in the other direction.
        double delta = std::atan2(std::sin(tc - tp), std::cos(tc - tp));
        double w = delta / gap;
        // The limits are 5 and 120 degrees per second. Outside them the speed is left empty, but
        // the sighting still counts.
        if (std::abs(w) >= 0.0872664626 && std::abs(w) <= 2.0943951024) omega = w;
      }
    }
  }
  ++consecutive;
  if (consecutive < confirm_frames) {
    previous_candidate = c;
    previous_capture = captured;
    return std::nullopt;
  }
  // The next report needs a full new chain. The speed is overwritten even when empty, so one from
  // an earlier target cannot be applied to this one.
  consecutive = 0;
  previous_candidate.reset();
  previous_capture.reset();
  angular_velocity = omega;
  status = "confirmed";
  logging::info(TARGET, "[moving] Confirmed '{}' at ({}, {}) conf={:.3f}", c->label, c->x, c->y, c->confidence);
  return c;
}

// Width and height must describe the space that `m` is in, since the centre is stored as fractions
// of it. The match comes back unchanged when there is no centre or speed, when the capture lies in
// the future, or when the total time ahead exceeds 3 seconds.
GemMatch GemDetector::predict_moving_target(const GemMatch& m, std::int32_t width, std::int32_t height,
                                            Clock::time_point captured, double lead_secs, Clock::time_point now) const {
  auto centre = orbit_centre_in_use();
  if (!centre || !angular_velocity) return m;
  if (captured > now) return m;
  const double age = seconds_between(captured, now);
  const double lead = std::isfinite(lead_secs) ? std::clamp(lead_secs, 0.0, 1.0) : 0.0;
  const double ahead = lead + age;
  if (ahead > 3.0) return m;
  const double ox = centre->x * width, oy = centre->y * height;
  const double r = std::hypot(m.x - ox, m.y - oy);
  // The target keeps its radius and only its angle changes. At 0.5 radians per second with 0.2 s
  // lead and 0.3 s age it turns 0.25 radians: from 400 pixels right of the centre to about 388
  // right and 99 below, as y grows downwards.
  const double theta = std::atan2(m.y - oy, m.x - ox) + *angular_velocity * ahead;
  GemMatch out = m;
  out.x = inside(match::round_to_pixel(ox + r * std::cos(theta)), width);
  out.y = inside(match::round_to_pixel(oy + r * std::sin(theta)), height);
  return out;
}

}  // namespace detector
