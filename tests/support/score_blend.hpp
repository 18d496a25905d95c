#pragma once
// Screens made to a given match score: a fixed noise pattern mixed into a box of the grey
// frame, as strongly as needed to bring a score (the caller's own measure, for instance a
// template's lit match) into a narrow band. For rules that turn on a score's exact edge.
#include <opencv2/core.hpp>

#include <functional>
#include <optional>

namespace testing_support {

// Changes `gray` inside `box` so that `score(gray)` lies in [low, high) and returns that score;
// none (and `gray` as it came) when the band cannot be reached: the unchanged frame already
// scores under `low`, or even the strongest mix stays at `high` or above. No score from
// `score` counts as 0.
std::optional<double> blend_to_score(cv::Mat& gray, const cv::Rect& box, double low, double high,
                                     const std::function<std::optional<double>(const cv::Mat&)>& score);

}  // namespace testing_support
