#pragma once
// The correlation core under every template match: the best TM_CCOEFF_NORMED placement of
// a template, computed in horizontal bands on a few threads when the image is large
// (OpenCV's own matcher stays on one core), with the same answer as one whole-image match.
#include <opencv2/core.hpp>

#include "util/png.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace detector::match {

struct Placement {
  double score = 0.0;
  std::int32_t x = 0;  // top-left corner of the best placement
  std::int32_t y = 0;
};

// A template must be at least 3x3 and not flat. Never throws.
bool usable(const cv::Mat& image);

// The greatest correlation and its first location in row-major order; nullopt on any
// OpenCV error, on an empty result or when the score is not finite. Every placement is
// scored: the exact search, and the reference of the coarse-to-fine one below.
std::optional<Placement> best_placement(const cv::Mat& image, const cv::Mat& templ);

// The whole correlation map (32-bit floats, one per placement), computed in bands on the
// match threads; empty on any OpenCV error.
cv::Mat correlation_map(const cv::Mat& image, const cv::Mat& templ);

// The half-size copy of a template that the coarse map is made with: (width / 2, height / 2),
// area interpolation. Throws cv::Exception.
cv::Mat half_template(const cv::Mat& templ);

// Coarse-to-fine: the best placement among the candidates of `half_map` (the correlation
// map of half_size(image) and half_template(templ)), each re-scored at full size in a small
// window round it. Candidates are every placement whose half-size score is no more than
// COARSE_MARGIN below `floor`, and the half map's best. A best placement scoring at least
// `floor` is thereby found as the exact search finds it, unless its half-size score is
// more than that margin lower (the same allowance the multi-scale search's half-size
// pre-check makes); a result below `floor` only says that nothing reaches it. Too many
// candidates, or a map that does not belong to the image, and the exact search runs.
inline constexpr double COARSE_MARGIN = 0.3;
std::optional<Placement> refine(const cv::Mat& image, const cv::Mat& templ, const cv::Mat& half_map, double floor);

// The correlation map of `image` and `templ` (as correlation_map), scored only round the
// placements whose quarter-size score (the map of half_size(image) and half_template(templ))
// comes within COARSE_MARGIN of `level`, and round that map's best; every other placement
// reads -1. A placement reaching `level` is thereby scored as correlation_map scores it
// unless its quarter-size score is more than the margin lower. The whole map when the
// search is small, the candidates are too many, or coarse-to-fine is off. Empty on any
// OpenCV error.
// An image made ready once for the correlation maps of several templates on it: its
// spectrum and its integral images. One channel, 8 bits. Read by several threads at once.
class Prepared {
 public:
  Prepared() = default;
  // `transform`: the least transform size, so images of several sizes up to it share their
  // templates' kept spectra. Throws cv::Exception.
  explicit Prepared(const cv::Mat& image, cv::Size transform = {});
  const cv::Mat& image() const { return image_; }
  // The TM_CCOEFF_NORMED map of `templ` (8 bits, one channel, no larger than the image), as
  // correlation_map gives it up to the rounding of the transform (well under 1e-4): one
  // product of spectra instead of a whole match. The template's spectrum is kept for the
  // next image of the same transform size. Empty on any OpenCV error.
  cv::Mat correlation_map(const cv::Mat& templ) const;

 private:
  cv::Mat image_;
  cv::Mat spectrum_;     // of the image less its mean, zero-padded to the transform size
  cv::Mat sum_, sqsum_;  // integral images (64-bit floats)
};

// Whether correlation_map_above gives the whole map whatever the level: the search is small,
// or coarse-to-fine is off.
bool whole_map_above(const cv::Mat& image, const cv::Mat& templ);
bool whole_map_above(cv::Size image, cv::Size templ);
// `half_image`, when given, is half_size(image) made ready once for several templates.
cv::Mat correlation_map_above(const cv::Mat& image, const cv::Mat& templ, double level,
                              const Prepared* half_image = nullptr);

// Below this many placements the exact search is as cheap as the coarse-to-fine one.
inline constexpr std::int64_t COARSE_MIN_PLACEMENTS = 100'000;
// Whether a search of `templ` over `image` goes coarse-to-fine: large enough, and not
// switched off.
bool worth_refining(const cv::Mat& image, const cv::Mat& templ);

// Switches the coarse-to-fine search off process-wide (the quarter-size level and the moving
// gem's cropped colour work with it), so every search is the exact one: the reference the
// equivalence tests and the benchmarks compare with. On unless changed.
void set_coarse_to_fine(bool on);
bool coarse_to_fine();

// Threads one large match may use (at least 1; 2 unless changed). Process-wide.
void set_threads(unsigned threads);
unsigned threads();
// Processors this thread may run on; 0 when the system cannot tell.
unsigned available_parallelism();

// Runs work(0) … work(parts - 1) on the caller (which takes part 0 first) and up to
// threads() - 1 of the match helpers, persistent threads shared by every match and joined at
// exit; false when a part threw (the others still run). A helper busy elsewhere leaves its
// share to the caller.
bool in_parallel(int parts, const std::function<void(int)>& work);

// Half size on both axes (rounded down, at least 1), area interpolation. Throws cv::Exception.
cv::Mat half_size(const cv::Mat& image);

// Template image files are read through a byte limit and decoded in memory; empty when the
// file is missing, larger than the limit or not an image. Never throws.
inline constexpr std::size_t IMAGE_FILE_LIMIT = 32 * 1024 * 1024;
cv::Mat read_image(const std::filesystem::path& path, util::png::Mode mode);

// Rounded half away from zero and saturated to 32 bits; NaN gives 0.
std::int32_t round_to_pixel(double value);

// Both images hold the same pixels (size, type and every byte): what a search of one finds,
// a search of the other finds.
bool same_pixels(const cv::Mat& a, const cv::Mat& b);
// Where two images of the same size and type differ: one rectangle per run of differing rows
// (runs less than `gap` rows apart joined), from the first to the last differing column of
// its rows. Empty when they are the same, and also when their sizes or types differ: compare
// those first.
std::vector<cv::Rect> changed_bands(const cv::Mat& a, const cv::Mat& b, int gap);
// Whether jobs may answer an unchanged frame from what they found on it last time
// (process-wide, on by default; benchmarks and tests turn it off to compare).
void set_reuse_unchanged(bool on);
bool reuse_unchanged();

}  // namespace detector::match
