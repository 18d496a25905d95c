#include "score_blend.hpp"

namespace testing_support {

std::optional<double> blend_to_score(cv::Mat& gray, const cv::Rect& box, double low, double high,
                                     const std::function<std::optional<double>(const cv::Mat&)>& score) {
  const cv::Mat original = gray.clone();
  cv::Mat noise(box.size(), CV_32FC1);
  cv::RNG rng(0x5c0e);
  rng.fill(noise, cv::RNG::NORMAL, 0.0, 64.0);
  cv::Mat base;
  original(box).convertTo(base, CV_32FC1);

  auto mixed = [&](double amount) {
    cv::Mat frame = original.clone();
    cv::Mat patch = base + amount * noise;
    patch.convertTo(frame(box), CV_8UC1);  // saturating
    return frame;
  };
  auto measure = [&](const cv::Mat& frame) { return score(frame).value_or(0.0); };

  // The score falls as the amount grows; halve the interval that holds the band.
  double weak = 0.0, strong = 1.0;
  if (measure(original) < low) return std::nullopt;
  if (measure(mixed(strong)) >= high) return std::nullopt;
  for (int step = 0; step < 60; ++step) {
    const double amount = (weak + strong) / 2;
    cv::Mat frame = mixed(amount);
    const double s = measure(frame);
    if (s >= low && s < high) {
      gray = frame;
      return s;
    }
    (s >= high ? weak : strong) = amount;
  }
  return std::nullopt;
}

}  // namespace testing_support
