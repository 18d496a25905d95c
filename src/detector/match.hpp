#pragma once
// The correlation core under every template match: the best TM_CCOEFF_NORMED placement of
// a template, computed in horizontal bands on a few threads when the image is large
// (OpenCV's own matcher stays on one core), with the same answer as one whole-image match.
#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace detector::match {

struct Placement {
  double score = 0.0;
  std::int32_t x = 0;  // top-left corner of the best placement
  std::int32_t y = 0;
};

// A template must be at least 3x3 and not flat. Never throws.
bool usable(const cv::Mat& image);

// The greatest correlation and its first location in row-major order; nullopt on any
// OpenCV error, on an empty result or when the score is not finite.
std::optional<Placement> best_placement(const cv::Mat& image, const cv::Mat& templ);

// Threads one large match may use (at least 1; 2 unless changed). Process-wide.
void set_threads(unsigned threads);
unsigned threads();

// Half size on both axes (rounded down, at least 1), area interpolation. Throws cv::Exception.
cv::Mat half_size(const cv::Mat& image);

// Template image files are read through a byte limit and decoded in memory; empty when the
// file is missing, larger than the limit or not an image. Never throws.
inline constexpr std::size_t IMAGE_FILE_LIMIT = 32 * 1024 * 1024;
cv::Mat read_image(const std::filesystem::path& path, int flags);

// Rounded half away from zero and saturated to 32 bits; NaN gives 0.
std::int32_t round_to_pixel(double value);

}  // namespace detector::match
