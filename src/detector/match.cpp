#include "detector/match.hpp"

#include <opencv2/imgproc.hpp>

#include "util/fs.hpp"
#include "util/pool.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace detector::match {

namespace {

std::atomic<unsigned> THREADS{2};
std::atomic<bool> COARSE_TO_FINE{true};

// Below this many result pixels a second thread costs more than it saves.
constexpr std::int64_t BAND_MIN_PIXELS = 60'000;

// OpenCV correlates a large image block by block, and one call over a whole tall frame
// costs several times the sum of its parts: measured on 1080x2400 and 1440x3120 frames, a
// band of about four template heights (192 to 512 result rows) is the cheapest.
int band_rows(int templ_rows) { return std::clamp(4 * templ_rows, 192, 512); }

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

// Result rows [starts[i], starts[i + 1]) for band i.
std::vector<int> band_starts(const cv::Mat& image, const cv::Mat& templ) {
  const int out_rows = image.rows - templ.rows + 1;
  const int out_cols = image.cols - templ.cols + 1;
  const std::int64_t out_pixels = std::int64_t{out_rows} * out_cols;
  int bands = 1;
  if (out_pixels >= 2 * BAND_MIN_PIXELS)
    bands = std::max(threads() > 1 ? 2 : 1, (out_rows + band_rows(templ.rows) - 1) / band_rows(templ.rows));
  bands = std::clamp(bands, 1, out_rows);
  std::vector<int> starts(bands + 1);
  for (int i = 0; i <= bands; ++i) starts[i] = static_cast<int>(std::int64_t{out_rows} * i / bands);
  return starts;
}

// Helpers shared by every match: started once, not per map. Never destroyed, since a thread
// that is never joined may still be matching while the process ends; joined at exit.
util::WorkerPool& band_pool() {
  static util::WorkerPool* pool = [] {
    auto* p = new util::WorkerPool("match", 4);
    std::atexit([] { band_pool().stop(); });
    return p;
  }();
  return *pool;
}

}  // namespace

bool in_parallel(int parts, const std::function<void(int)>& work) {
  if (parts <= 0) return true;
  return band_pool().run(parts, std::min<unsigned>(threads(), static_cast<unsigned>(parts)), work);
}

namespace {

// Runs `work` for each band, the bands taken in turn by the caller and up to threads() - 1
// helpers; false when a band failed (threw).
template <class F>
bool for_bands(int bands, F&& work) {
  return in_parallel(bands, [&](int i) { work(i); });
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

unsigned available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

std::optional<Placement> best_placement(const cv::Mat& image, const cv::Mat& templ) {
  if (image.empty() || templ.empty() || image.cols < templ.cols || image.rows < templ.rows) return single(image, templ);
  const std::vector<int> starts = band_starts(image, templ);
  const int bands = static_cast<int>(starts.size()) - 1;
  if (bands <= 1) return single(image, templ);
  // Band i covers result rows [start_i, start_{i+1}); its image rows overlap the next band
  // by the template height less one, so every placement is scored exactly once.
  std::vector<std::optional<Placement>> found(bands);
  bool ok = for_bands(bands, [&](int i) {
    cv::Mat band = image.rowRange(starts[i], starts[i + 1] + templ.rows - 1);
    found[i] = single(band, templ);
    if (found[i]) found[i]->y += starts[i];
  });
  if (!ok) return std::nullopt;
  std::optional<Placement> best;
  for (const auto& f : found) {
    if (!f) return std::nullopt;  // a band that failed fails the whole match, as one call would
    if (!best || f->score > best->score) best = f;
  }
  return best;
}

cv::Mat correlation_map(const cv::Mat& image, const cv::Mat& templ) {
  try {
    if (image.empty() || templ.empty() || image.cols < templ.cols || image.rows < templ.rows) {
      cv::Mat result;
      cv::matchTemplate(image, templ, result, cv::TM_CCOEFF_NORMED);
      return result;
    }
    const std::vector<int> starts = band_starts(image, templ);
    const int bands = static_cast<int>(starts.size()) - 1;
    cv::Mat map(image.rows - templ.rows + 1, image.cols - templ.cols + 1, CV_32F);
    bool ok = for_bands(bands, [&](int i) {
      cv::Mat part;
      cv::matchTemplate(image.rowRange(starts[i], starts[i + 1] + templ.rows - 1), templ, part, cv::TM_CCOEFF_NORMED);
      part.copyTo(map.rowRange(starts[i], starts[i + 1]));
    });
    return ok ? map : cv::Mat();
  } catch (const cv::Exception&) {
    return {};
  }
}

cv::Mat half_template(const cv::Mat& templ) {
  cv::Mat out;
  cv::resize(templ, out, cv::Size(templ.cols / 2, templ.rows / 2), 0, 0, cv::INTER_AREA);
  return out;
}

void set_coarse_to_fine(bool on) { COARSE_TO_FINE.store(on); }
bool coarse_to_fine() { return COARSE_TO_FINE.load(); }

namespace {
std::atomic<bool> REUSE_UNCHANGED{true};
}
void set_reuse_unchanged(bool on) { REUSE_UNCHANGED.store(on); }
bool reuse_unchanged() { return REUSE_UNCHANGED.load(); }

bool worth_refining(const cv::Mat& image, const cv::Mat& templ) {
  if (!coarse_to_fine()) return false;
  if (image.cols < templ.cols || image.rows < templ.rows || templ.cols < 6 || templ.rows < 6) return false;
  return std::int64_t{image.cols - templ.cols + 1} * (image.rows - templ.rows + 1) >= COARSE_MIN_PLACEMENTS;
}

namespace {

// A full-size placement (x, y) lies within REACH pixels of twice a half-size one: the area
// halving rounds both the image and the template down.
constexpr int REACH = 3;
// More candidate area than this share of the map, or more separate windows, and one exact
// search is cheaper than the windows.
constexpr double MAX_CANDIDATE_SHARE = 0.08;
constexpr int MAX_WINDOWS = 48;

}  // namespace

std::optional<Placement> refine(const cv::Mat& image, const cv::Mat& templ, const cv::Mat& half_map, double floor) {
  if (image.empty() || templ.empty() || image.cols < templ.cols || image.rows < templ.rows) return single(image, templ);
  const int out_cols = image.cols - templ.cols + 1, out_rows = image.rows - templ.rows + 1;
  // The map of half_size(image) and half_template(templ) has this size, give or take the
  // rounding of odd sides; anything else was made from other pictures.
  if (half_map.type() != CV_32F || half_map.empty() || std::abs(half_map.cols * 2 - out_cols) > 3 ||
      std::abs(half_map.rows * 2 - out_rows) > 3)
    return best_placement(image, templ);
  try {
    double top = 0.0;
    cv::Point top_at;
    cv::minMaxLoc(half_map, nullptr, &top, nullptr, &top_at);
    if (!std::isfinite(top)) return best_placement(image, templ);
    cv::Mat marked;
    const double level = floor - COARSE_MARGIN;
    if (std::isfinite(level))
      cv::compare(half_map, level, marked, cv::CMP_GE);  // a NaN score is never marked
    else
      marked = cv::Mat(half_map.size(), CV_8U, cv::Scalar(255));
    marked.at<std::uint8_t>(top_at) = 255;
    if (cv::countNonZero(marked) > MAX_CANDIDATE_SHARE * static_cast<double>(half_map.total()))
      return best_placement(image, templ);
    // Each marked half-size cell stands for the full-size placements round twice its
    // position; neighbouring cells share one window.
    const int grow = (REACH + 1) / 2;
    cv::dilate(marked, marked, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * grow + 1, 2 * grow + 1)));
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(marked, labels, stats, centroids, 8, CV_32S);
    if (count - 1 > MAX_WINDOWS) return best_placement(image, templ);
    std::optional<Placement> best;
    for (int c = 1; c < count; ++c) {
      const int hx = stats.at<int>(c, cv::CC_STAT_LEFT), hy = stats.at<int>(c, cv::CC_STAT_TOP);
      const int hw = stats.at<int>(c, cv::CC_STAT_WIDTH), hh = stats.at<int>(c, cv::CC_STAT_HEIGHT);
      // Full-size placements [x0, x1) x [y0, y1) covered by the window.
      const int x0 = std::max(2 * hx - 1, 0), y0 = std::max(2 * hy - 1, 0);
      const int x1 = std::min(2 * (hx + hw) + 1, out_cols), y1 = std::min(2 * (hy + hh) + 1, out_rows);
      if (x1 <= x0 || y1 <= y0) continue;
      cv::Mat area = image(cv::Rect(x0, y0, x1 - x0 + templ.cols - 1, y1 - y0 + templ.rows - 1));
      auto m = single(area, templ);
      if (!m) return std::nullopt;  // as the whole-image search would fail
      m->x += x0;
      m->y += y0;
      // The exact search answers the first best placement in row-major order.
      if (!best || m->score > best->score || (m->score == best->score && std::pair{m->y, m->x} < std::pair{best->y, best->x}))
        best = m;
    }
    if (!best) return best_placement(image, templ);
    return best;
  } catch (const cv::Exception&) {
    return best_placement(image, templ);
  }
}

namespace {

// Below this many placements, or with a quarter-size template under 6 pixels a side, one
// whole map is as cheap as a quarter-size map and windows.
constexpr std::int64_t QUARTER_MIN_PLACEMENTS = 20'000;

// Placements [x, x + width) x [y, y + height) of a map twice the size of `coarse` round the
// cells of `coarse` that reach `level`, and round its best cell; none when they are too
// many for windows to pay.
std::optional<std::vector<cv::Rect>> windows_round(const cv::Mat& coarse, double level, int out_cols, int out_rows) {
  if (!std::isfinite(level)) return std::nullopt;
  double top = 0.0;
  cv::Point top_at;
  cv::minMaxLoc(coarse, nullptr, &top, nullptr, &top_at);
  if (!std::isfinite(top)) return std::nullopt;
  cv::Mat marked;
  cv::compare(coarse, level, marked, cv::CMP_GE);
  marked.at<std::uint8_t>(top_at) = 255;
  if (cv::countNonZero(marked) > MAX_CANDIDATE_SHARE * static_cast<double>(coarse.total())) return std::nullopt;
  const int grow = (REACH + 1) / 2;
  cv::dilate(marked, marked, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * grow + 1, 2 * grow + 1)));
  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(marked, labels, stats, centroids, 8, CV_32S);
  if (count - 1 > MAX_WINDOWS) return std::nullopt;
  std::vector<cv::Rect> out;
  for (int c = 1; c < count; ++c) {
    const int cx = stats.at<int>(c, cv::CC_STAT_LEFT), cy = stats.at<int>(c, cv::CC_STAT_TOP);
    const int x0 = std::max(2 * cx - 1, 0), y0 = std::max(2 * cy - 1, 0);
    const int x1 = std::min(2 * (cx + stats.at<int>(c, cv::CC_STAT_WIDTH)) + 1, out_cols);
    const int y1 = std::min(2 * (cy + stats.at<int>(c, cv::CC_STAT_HEIGHT)) + 1, out_rows);
    if (x1 > x0 && y1 > y0) out.emplace_back(x0, y0, x1 - x0, y1 - y0);
  }
  return out;
}

}  // namespace

namespace {

// A template's spectrum at one transform size: the same few templates are matched on every
// frame, and frames keep their size, so each is transformed once. Found by the template's
// pixels, never by where they are stored.
struct KeptSpectrum {
  cv::Size transform;
  cv::Mat templ;     // the pixels it was made from
  cv::Mat spectrum;  // of the template less its mean, zero-padded
  double norm = 0;   // the root of its summed squared deviations
};

// The HUD sizes and every moving-gem variant at full and half size, with room to spare.
constexpr std::size_t KEPT_SPECTRA = 128;
std::mutex KEPT_LOCK;
std::deque<std::shared_ptr<const KeptSpectrum>> KEPT;  // newest first

std::shared_ptr<const KeptSpectrum> spectrum_of(const cv::Mat& templ, cv::Size transform) {
  {
    std::lock_guard lock(KEPT_LOCK);
    for (const auto& k : KEPT)
      if (k->transform == transform && same_pixels(k->templ, templ)) return k;
  }
  auto made = std::make_shared<KeptSpectrum>();
  made->transform = transform;
  made->templ = templ.clone();
  cv::Scalar mean, deviation;
  cv::meanStdDev(templ, mean, deviation);
  // As OpenCV's own normalisation computes it.
  made->norm = deviation[0] * std::sqrt(static_cast<double>(templ.total()));
  cv::Mat padded = cv::Mat::zeros(transform, CV_32F);
  templ.convertTo(padded(cv::Rect(0, 0, templ.cols, templ.rows)), CV_32F, 1.0, -mean[0]);
  cv::dft(padded, made->spectrum, 0, templ.rows);
  std::lock_guard lock(KEPT_LOCK);
  KEPT.push_front(made);
  if (KEPT.size() > KEPT_SPECTRA) KEPT.pop_back();
  return made;
}

}  // namespace

Prepared::Prepared(const cv::Mat& image, cv::Size least) {
  if (image.empty() || image.type() != CV_8UC1)
    throw cv::Exception(cv::Error::StsBadArg, "one 8-bit channel expected", __func__, __FILE__, __LINE__);
  image_ = image;
  // Correlating over a transform at least as large as the image never wraps round for a
  // placement that lies inside it.
  const cv::Size transform(cv::getOptimalDFTSize(std::max(image.cols, least.width)),
                           cv::getOptimalDFTSize(std::max(image.rows, least.height)));
  cv::Mat padded = cv::Mat::zeros(transform, CV_32F);
  // Less its mean: the products stay small, so the float transform loses less.
  image.convertTo(padded(cv::Rect(0, 0, image.cols, image.rows)), CV_32F, 1.0, -cv::mean(image)[0]);
  cv::dft(padded, spectrum_, 0, image.rows);
  cv::integral(image, sum_, sqsum_, CV_64F, CV_64F);
}

cv::Mat Prepared::correlation_map(const cv::Mat& templ) const {
  try {
    if (image_.empty() || templ.empty() || templ.type() != CV_8UC1 || templ.cols > image_.cols ||
        templ.rows > image_.rows)
      return {};
    const auto kept = spectrum_of(templ, spectrum_.size());
    const int rows = image_.rows - templ.rows + 1, cols = image_.cols - templ.cols + 1;
    cv::Mat map(rows, cols, CV_32F);
    if (kept->norm < DBL_EPSILON) {  // a flat template: OpenCV answers 1 everywhere
      map.setTo(1.0);
      return map;
    }
    cv::Mat product, crossed;
    cv::mulSpectrums(spectrum_, kept->spectrum, product, 0, true);
    cv::dft(product, crossed, cv::DFT_INVERSE | cv::DFT_SCALE | cv::DFT_REAL_OUTPUT, rows);
    // The template has zero mean, so `crossed` is already the covariance sum; the window's
    // own spread comes from the integral images, with OpenCV's guards against rounding.
    const double inv_area = 1.0 / static_cast<double>(templ.total());
    const int tw = templ.cols, th = templ.rows;
    for (int y = 0; y < rows; ++y) {
      const double* s0 = sum_.ptr<double>(y);
      const double* s1 = sum_.ptr<double>(y + th);
      const double* q0 = sqsum_.ptr<double>(y);
      const double* q1 = sqsum_.ptr<double>(y + th);
      const float* c = crossed.ptr<float>(y);
      float* out = map.ptr<float>(y);
      for (int x = 0; x < cols; ++x) {
        const double t = s0[x] - s0[x + tw] - s1[x] + s1[x + tw];
        const double wnd_sum2 = q0[x] - q0[x + tw] - q1[x] + q1[x + tw];
        const double diff2 = std::max(wnd_sum2 - t * t * inv_area, 0.0);
        const double den = diff2 <= std::min(0.5, 10 * FLT_EPSILON * wnd_sum2) ? 0.0 : std::sqrt(diff2) * kept->norm;
        double num = c[x];
        if (std::abs(num) < den)
          num /= den;
        else if (std::abs(num) < den * 1.125)
          num = num > 0 ? 1.0 : -1.0;
        else
          num = 0.0;
        out[x] = static_cast<float>(num);
      }
    }
    return map;
  } catch (const cv::Exception&) {
    return {};
  }
}

bool whole_map_above(cv::Size image, cv::Size templ) {
  const bool small = image.empty() || templ.width < 12 || templ.height < 12 || image.width < templ.width ||
                     image.height < templ.height ||
                     std::int64_t{image.width - templ.width + 1} * (image.height - templ.height + 1) <
                         QUARTER_MIN_PLACEMENTS;
  return small || !coarse_to_fine();
}

bool whole_map_above(const cv::Mat& image, const cv::Mat& templ) { return whole_map_above(image.size(), templ.size()); }

cv::Mat correlation_map_above(const cv::Mat& image, const cv::Mat& templ, double level, const Prepared* half_image) {
  if (whole_map_above(image, templ)) return correlation_map(image, templ);
  try {
    const int out_cols = image.cols - templ.cols + 1, out_rows = image.rows - templ.rows + 1;
    const cv::Mat quarter_templ = half_template(templ);
    cv::Mat quarter_map;
    if (half_image) quarter_map = half_image->correlation_map(quarter_templ);
    if (quarter_map.empty())
      quarter_map = correlation_map(half_image ? half_image->image() : half_size(image), quarter_templ);
    if (quarter_map.type() != CV_32F || quarter_map.empty() || std::abs(quarter_map.cols * 2 - out_cols) > 3 ||
        std::abs(quarter_map.rows * 2 - out_rows) > 3)
      return correlation_map(image, templ);
    auto windows = windows_round(quarter_map, level - COARSE_MARGIN, out_cols, out_rows);
    if (!windows) return correlation_map(image, templ);
    cv::Mat map(out_rows, out_cols, CV_32F, cv::Scalar(-1.0));
    for (const cv::Rect& w : *windows) {
      cv::Mat part;
      cv::matchTemplate(image(cv::Rect(w.x, w.y, w.width + templ.cols - 1, w.height + templ.rows - 1)), templ, part,
                        cv::TM_CCOEFF_NORMED);
      part.copyTo(map(w));
    }
    return map;
  } catch (const cv::Exception&) {
    return {};
  }
}

cv::Mat half_size(const cv::Mat& image) {
  cv::Mat out;
  cv::resize(image, out, cv::Size(std::max(image.cols / 2, 1), std::max(image.rows / 2, 1)), 0, 0, cv::INTER_AREA);
  return out;
}

cv::Mat read_image(const std::filesystem::path& path, util::png::Mode mode) {
  return util::png::read_file(path, mode, IMAGE_FILE_LIMIT);
}

std::int32_t round_to_pixel(double value) {
  if (std::isnan(value)) return 0;
  double r = std::round(value);
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

std::vector<cv::Rect> changed_bands(const cv::Mat& a, const cv::Mat& b, int gap) {
  std::vector<cv::Rect> out;
  if (a.size() != b.size() || a.type() != b.type() || a.empty()) return out;
  const std::size_t pixel = a.elemSize(), row = a.cols * pixel;
  int top = -1, last = -1, left = 0, right = 0;
  auto close = [&] {
    if (top >= 0) out.emplace_back(left, top, right - left, last - top + 1);
  };
  for (int y = 0; y < a.rows; ++y) {
    const auto* p = a.ptr(y);
    const auto* q = b.ptr(y);
    if (std::memcmp(p, q, row) == 0) continue;
    std::size_t first = 0, end = row;
    while (p[first] == q[first]) ++first;
    while (p[end - 1] == q[end - 1]) --end;
    const int x0 = static_cast<int>(first / pixel), x1 = static_cast<int>((end - 1) / pixel) + 1;
    if (top >= 0 && y - last <= gap) {
      left = std::min(left, x0);
      right = std::max(right, x1);
    } else {
      close();
      top = y;
      left = x0;
      right = x1;
    }
    last = y;
  }
  close();
  return out;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  if (a.data == b.data && a.step == b.step) return true;
  const std::size_t row = a.cols * a.elemSize();
  for (int y = 0; y < a.rows; ++y)
    if (std::memcmp(a.ptr(y), b.ptr(y), row) != 0) return false;
  return true;
}

}  // namespace detector::match
