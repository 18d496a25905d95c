#include "detector/match.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "util/fs.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace detector::match {

namespace {

std::atomic<unsigned> THREADS{2};

// Below this many result pixels a second thread costs more than it saves.
constexpr std::int64_t BAND_MIN_PIXELS = 60'000;

std::optional<Placement> single(const cv::Mat& image, const cv::Mat& templ) {
  try {
    cv::Mat result;
    cv::matchTemplate(image, templ, result, cv::TM_CCOEFF_NORMED);
    if (result.empty()) return std::nullopt;
    double max_value = 0.0;
    cv::Point max_loc;
    cv::minMaxLoc(result, nullptr, &max_value, nullptr, &max_loc);
    if (!std::isfinite(max_value)) return std::nullopt;
    return Placement{max_value, max_loc.x, max_loc.y};
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool usable(const cv::Mat& image) {
  if (image.empty() || image.cols < 3 || image.rows < 3) return false;
  try {
    double lo = 0.0, hi = 0.0;
    cv::minMaxLoc(image.reshape(1), &lo, &hi);
    return hi > lo;
  } catch (const cv::Exception&) {
    return false;
  }
}

void set_threads(unsigned threads) { THREADS.store(std::max(threads, 1u)); }
unsigned threads() { return THREADS.load(); }

std::optional<Placement> best_placement(const cv::Mat& image, const cv::Mat& templ) {
  if (image.empty() || templ.empty() || image.cols < templ.cols || image.rows < templ.rows) return single(image, templ);
  const int out_rows = image.rows - templ.rows + 1;
  const int out_cols = image.cols - templ.cols + 1;
  const std::int64_t out_pixels = std::int64_t{out_rows} * out_cols;
  const unsigned bands = static_cast<unsigned>(
      std::clamp<std::int64_t>(std::min<std::int64_t>(threads(), out_pixels / BAND_MIN_PIXELS), 1, out_rows));
  if (bands <= 1) return single(image, templ);

  // Band i covers result rows [start_i, start_{i+1}); its image rows overlap the next band
  // by the template height less one, so every placement is scored exactly once.
  std::vector<std::optional<Placement>> found(bands);
  std::vector<int> starts(bands + 1);
  for (unsigned i = 0; i <= bands; ++i) starts[i] = static_cast<int>(std::int64_t{out_rows} * i / bands);
  auto run = [&](unsigned i) {
    try {
      cv::Mat band = image.rowRange(starts[i], starts[i + 1] + templ.rows - 1);
      found[i] = single(band, templ);
      if (found[i]) found[i]->y += starts[i];
    } catch (...) {
      found[i] = std::nullopt;
    }
  };
  std::vector<std::thread> helpers;
  std::vector<unsigned> inline_bands;
  for (unsigned i = 1; i < bands; ++i) {
    try {
      helpers.emplace_back(run, i);
    } catch (const std::system_error&) {
      inline_bands.push_back(i);  // no thread to be had: do it here
    }
  }
  run(0);
  for (unsigned i : inline_bands) run(i);
  for (auto& t : helpers) t.join();
  std::optional<Placement> best;
  for (const auto& f : found) {
    if (!f) return std::nullopt;  // a band that failed fails the whole match, as one call would
    if (!best || f->score > best->score) best = f;
  }
  return best;
}

cv::Mat half_size(const cv::Mat& image) {
  cv::Mat out;
  cv::resize(image, out, cv::Size(std::max(image.cols / 2, 1), std::max(image.rows / 2, 1)), 0, 0, cv::INTER_AREA);
  return out;
}

cv::Mat read_image(const std::filesystem::path& path, int flags) {
  auto bytes = util::fs::read_file_limited(path, IMAGE_FILE_LIMIT);
  if (!bytes || bytes->empty()) return {};
  try {
    cv::Mat raw(1, static_cast<int>(bytes->size()), CV_8UC1, bytes->data());
    return cv::imdecode(raw, flags);
  } catch (const cv::Exception&) {
    return {};
  }
}

std::int32_t round_to_pixel(double value) {
  if (std::isnan(value)) return 0;
  double r = std::round(value);
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

}  // namespace detector::match
