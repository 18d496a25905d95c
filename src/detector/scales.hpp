#pragma once
// The multi-scale template search every template match of the program goes through: the
// scale list, the single-size match, the half-size pre-check and the search over a list of
// scales, with their result types. It knows no gem detector, scale cache or screen reader,
// so the screen controls, the vision layer and the gem detector above them all use it.
//
// Images are 8-bit OpenCV matrices (one channel in every caller); positions are match
// centres in the searched image's pixels; every match uses TM_CCOEFF_NORMED.
#include <opencv2/core.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace detector::match {
class Prepared;
}

namespace detector::scales {

struct ScaledMatch {
  double scale = 1.0;
  double score = 0.0;
  std::int32_t x = 0;  // centre
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct PointMatch {
  double score = 0.0;
  std::int32_t x = 0;  // centre
  std::int32_t y = 0;
};

struct SizedMatch {
  double score = 0.0;
  std::int32_t x = 0;  // centre
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// ---- scale list and template check -------------------------------------------------
std::vector<double> template_scales(double primary, std::optional<double> secondary);
bool usable_template(const cv::Mat& image);

// ---- matching ------------------------------------------------------------------------
std::optional<PointMatch> match_single_template(const cv::Mat& image, const cv::Mat& templ, std::int32_t width,
                                                std::int32_t height, double threshold);
std::optional<ScaledMatch> match_at_scales_detailed(const cv::Mat& image, const cv::Mat& templ,
                                                    const std::vector<double>& scales, double threshold);
std::optional<PointMatch> match_screen_template(const cv::Mat& image, const cv::Mat& templ, double threshold);
std::optional<PointMatch> match_single_scaled(const cv::Mat& image, const cv::Mat& templ, double threshold,
                                              double scale);
std::optional<SizedMatch> match_single_scaled_sized(const cv::Mat& image, const cv::Mat& templ, double threshold,
                                                    double scale);

// ---- the search's parts, for the gem detector's template lists ------------------------

// The half-size pre-check of a template at size (w, h): its correlation map on the
// half-size image and the map's best score, which decides the check; the map then gives the
// full check its candidates. No score when it cannot be computed (the full check is then
// made over every placement).
struct Coarse {
  std::optional<double> score;
  cv::Mat map;
};

// With a `level` the map need only be exact where it reaches the level (and at its best).
// `quarter`, when given, is match::half_size(half) made ready once for the templates checked
// on it.
Coarse coarse_check(const cv::Mat& half, const cv::Mat& scaled, std::int32_t w, std::int32_t h,
                    double level = -INFINITY, const match::Prepared* quarter = nullptr);

// The multi-scale search. `known_coarse`, when given, answers the pre-check of the first
// size tried (computed beforehand on a shared half-size image).
std::optional<ScaledMatch> scales_search(const cv::Mat& image, const cv::Mat& templ, const std::vector<double>& scales,
                                         double threshold, const Coarse* known_coarse);

// A copy of `image` at `size`. Throws cv::Exception.
cv::Mat resized(const cv::Mat& image, cv::Size size, int interpolation);

// Within one static search the same template is often matched at the same size on the same
// frame twice (the cached check, then the grid search starting at that scale). While a
// MatchMemo lives on a thread, those repeats are answered from it. The answers are the
// scores before any threshold, so they do not depend on the order of the calls; a full
// check made from the half-size candidates is exact only at or above the floor it was
// made for, and a half-size map only above its level, so each answers again only for a
// floor or level as high.
struct MemoKey {
  const void* image;
  int cols, rows;
  std::size_t step;
  const void* templ;
  std::int32_t w, h;
  bool half;
  auto operator<=>(const MemoKey&) const = default;
};
struct MemoValue {
  std::optional<double> score;
  std::int32_t x = 0, y = 0;
  cv::Mat map;                  // the half-size check's map
  double floor = -INFINITY;     // the full check's floor, or the level the half-size map is exact above
};

class MatchMemo {
 public:
  MatchMemo();
  ~MatchMemo();
  MatchMemo(const MatchMemo&) = delete;
  MatchMemo& operator=(const MatchMemo&) = delete;

 private:
  std::map<MemoKey, MemoValue> entries_;
  std::map<MemoKey, MemoValue>* outer_;
};

// While a SharedAreas lives on a thread, the multi-scale searches made on it share each
// searched area's half-size image and the spectrum of that image's half, whichever template
// and size they search for: one transform of an area per capture. An area is the same when its
// size and pixels are (the readers search copies of the same part of a frame); each area looked
// up is held until the scope ends, so nothing it was matched by can change under it.
class SharedAreas {
 public:
  SharedAreas();
  ~SharedAreas();
  SharedAreas(const SharedAreas&) = delete;
  SharedAreas& operator=(const SharedAreas&) = delete;

  struct Area;
  // The scope's entry for `image` (made on first use), or null when no scope lives here.
  static Area* find(const cv::Mat& image);

 private:
  std::vector<std::unique_ptr<Area, void (*)(Area*)>> areas_;
  SharedAreas* outer_;
};

}  // namespace detector::scales
