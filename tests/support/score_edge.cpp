#include "score_edge.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace testing_support {
namespace {

// The base with noise of the strength (0 none, 1 full) over the box, same pattern every time.
Screen noisy(const Screen& base, const cv::Rect& box, const cv::Mat& pattern, double strength) {
  Screen s = base;
  s.color = base.color.clone();
  s.gray = base.gray.clone();
  cv::Mat region = s.color(box);
  cv::Mat mixed;
  region.convertTo(mixed, CV_32FC3);
  mixed += pattern * strength;
  mixed.convertTo(region, CV_8UC3);  // saturates
  cv::Mat grey_region = s.gray(box);  // the rest of the grey frame stays as composed
  cv::cvtColor(region, grey_region, cv::COLOR_BGR2GRAY);
  return s;
}

}  // namespace

std::optional<ScoredScreen> at_score(const Screen& base, const cv::Rect& box, double target,
                                     const std::function<double(const Screen&)>& measure, double tolerance) {
  cv::Rect inside = box & cv::Rect(0, 0, base.color.cols, base.color.rows);
  if (inside.empty()) return std::nullopt;
  cv::Mat pattern(inside.size(), CV_32FC3);
  cv::RNG rng(0x5eed);
  rng.fill(pattern, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(160));
  // The score falls as the strength grows; halve the interval until it lands in the window.
  double low = 0, high = 1;
  for (int step = 0; step < 40; ++step) {
    double mid = (low + high) / 2;
    Screen s = noisy(base, inside, pattern, mid);
    double score = measure(s);
    if (score >= target) {
      low = mid;
    } else if (score < target - tolerance) {
      high = mid;
    } else {
      return ScoredScreen{std::move(s), score};
    }
  }
  return std::nullopt;
}

}  // namespace testing_support
