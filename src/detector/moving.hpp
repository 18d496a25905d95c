#pragma once
// The moving-gem search: the picture of what can be the gem, colour blobs of gem size,
// the parallel coarse gate, and the helpers shared by the two entry points of
// detector::GemDetector (detect_moving, detect_moving_proposed).
#include "detector/detector.hpp"
#include "detector/match.hpp"

#include <opencv2/core.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace detector::moving {

// Greyscale where the pixel is pink to magenta (hue 135..175, saturation >= 65, value >=
// 100) or nearly white (saturation <= 65, value >= 180), 0 elsewhere. Throws cv::Exception.
cv::Mat foreground(const cv::Mat& bgr);
// The pink-to-magenta mask alone (255 where set). Throws cv::Exception.
cv::Mat pink_mask(const cv::Mat& bgr);

// The area of a working-space image searched for the gem; empty when the fractions leave
// no area.
cv::Rect search_area(const std::optional<DetectionRoi>& roi, std::int32_t width, std::int32_t height);

struct ColorCandidate {
  double cost = 0.0;  // lower is better
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// The shortest and the longest side among the moving-gem variants (40 and 100 without any).
struct SizeBounds {
  std::int32_t s_min = 40;
  std::int32_t s_max = 100;
};
SizeBounds size_bounds(const std::vector<Template>& variants);

// Colour blobs of gem size inside `area` of the working-space colour image, best first,
// with centres in the whole image. Throws cv::Exception.
std::vector<ColorCandidate> color_candidates(const cv::Mat& color, const cv::Rect& area, const SizeBounds& bounds);
// Search regions round the accepted blobs: blobs nearer than 24 px to a better one are
// dropped, at most `limit` regions, each clipped to `area`.
std::vector<cv::Rect> search_regions(const std::vector<ColorCandidate>& candidates, const cv::Rect& area,
                                     const SizeBounds& bounds, std::uint32_t limit);

// The colour half of the candidate search, which needs nothing of the detector's state: the
// search regions of the blobs and the foreground image with its half-size copy. Each part
// records whether an OpenCV step failed.
struct ColourWork {
  bool regions_failed = false;
  std::vector<cv::Rect> regions;
  bool foreground_failed = false;
  cv::Mat foreground;
  cv::Mat half_foreground;  // empty when it could not be made
};
// The smallest rectangle with even corners that covers every region, inside the frame; the
// whole frame when a side of it is odd (a half-size copy then has no 2x2 blocks to keep).
cv::Rect even_cover(const std::vector<cv::Rect>& regions, cv::Size frame);
ColourWork colour_work(const cv::Mat& color, const cv::Rect& area, const SizeBounds& bounds, std::uint32_t limit);

// Whether a region may hold a gem, judged on the half-size foreground image; every doubt
// lets the region through.
bool coarse_gate_passes(const cv::Mat& half_foreground, const cv::Rect& region, const std::vector<Template>& variants,
                        double threshold);
// The gate for every region, checked in chunks on up to 8 short-lived threads (`threads`
// 0: the machine's parallelism); verdicts in region order.
std::vector<bool> coarse_gate(const cv::Mat& half_foreground, const std::vector<cv::Rect>& regions,
                              const std::vector<Template>& variants, double threshold, unsigned threads = 0);
// The chunk size and thread count the gate uses for n regions on `parallelism` processors.
std::pair<std::size_t, std::size_t> gate_chunks(std::size_t regions, unsigned parallelism);

// Processors this thread may run on (detector/match.hpp's, which the vision layer reads too).
using match::available_parallelism;

// The frame scaled to width 1080 (area interpolation when wider, else bilinear).
// Throws cv::Exception.
cv::Mat to_working_space(const cv::Mat& image);

}  // namespace detector::moving
