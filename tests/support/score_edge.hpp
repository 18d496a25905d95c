#pragma once
// Screens whose control matches its template at a chosen score, for the thresholds of the
// readers: the control's box is overlaid with a fixed noise pattern whose strength is searched
// until the score, measured by the caller with the readers' own matching, lands just below the
// target. The noise keeps the control's bright pixels bright, so only the likeness changes.
#include <functional>
#include <optional>

#include "screens.hpp"

namespace testing_support {

struct ScoredScreen {
  Screen screen;
  double score = 0;  // as measured on the returned screen
};

// A copy of `base` whose measured score is in [target - tolerance, target), or none when no
// strength reaches that window. `measure` gives the score of a screen (its best match).
std::optional<ScoredScreen> at_score(const Screen& base, const cv::Rect& box, double target,
                                     const std::function<double(const Screen&)>& measure, double tolerance = 0.004);

}  // namespace testing_support
