#include "screen_controls.hpp"

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <filesystem>

#include "detector/match.hpp"
#include "detector/scales.hpp"
#include "ocr_helper.hpp"
#include "resources.hpp"
#include "util/text.hpp"

namespace screen_controls {

namespace {

namespace scales = detector::scales;
using Size2 = std::pair<std::int32_t, std::int32_t>;
using SharedList = std::vector<std::pair<Size2, double>>;
using SharedLock = util::Poisonable<SharedList>;

// Never destroyed: readers on any thread may use it until the process ends.
std::atomic<SharedLock*> g_shared{new SharedLock()};
std::atomic<testing::ClockFn> g_clock{nullptr};

Instant now() {
  auto fn = g_clock.load(std::memory_order_acquire);
  return fn ? fn() : Clock::now();
}

SharedLock& shared() { return *g_shared.load(std::memory_order_acquire); }

// Every change of any cache's state, counted, so a reading can tell that none happened since.
std::atomic<std::uint64_t> g_changes{0};
thread_local SearchWatch* g_watch = nullptr;

SharedList shared_now() {
  auto guard = shared().lock();
  if (guard.poisoned()) return {};
  return *guard;
}

// Called with the cache's lock held, after the search or the learning.
void noted(bool changed, std::optional<Instant> due) {
  if (changed) g_changes.fetch_add(1, std::memory_order_acq_rel);
  if (g_watch) g_watch->searched(changed, due);
}

bool inside(const cv::Mat& image, const cv::Rect& r) {
  return r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && r.x <= image.cols - r.width &&
         r.y <= image.rows - r.height;
}

// An owned copy of the rectangle, or none when it is not wholly inside the image.
std::optional<cv::Mat> crop(const cv::Mat& image, const cv::Rect& r) {
  if (image.empty() || !inside(image, r)) return std::nullopt;
  try {
    return image(r).clone();
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

bool current(const std::optional<ScaleState>& state, std::int32_t w, std::int32_t h) {
  return state && state->screen == Size2{w, h};
}

const std::optional<scales::ScaledMatch>& better(const std::optional<scales::ScaledMatch>& full,
                                                 const std::optional<scales::ScaledMatch>& candidate) {
  if (!full) return candidate;
  if (!candidate) return full;
  return candidate->score > full->score ? candidate : full;
}

}  // namespace

nlohmann::ordered_json to_json(const Target& target) {
  nlohmann::ordered_json bounds;
  bounds["x"] = target.bounds.x;
  bounds["y"] = target.bounds.y;
  bounds["width"] = target.bounds.width;
  bounds["height"] = target.bounds.height;
  nlohmann::ordered_json out;
  out["bounds"] = std::move(bounds);
  out["confidence"] = target.confidence;
  return out;
}

// ---- scale cache ---------------------------------------------------------------------

ScaleCache::ScaleCache(const ScaleCache& other) : state_(*other.state_.lock()) {}

ScaleCache& ScaleCache::operator=(const ScaleCache& other) {
  if (this != &other) {
    auto copy = *other.state_.lock();
    *state_.lock() = copy;
  }
  return *this;
}

std::optional<ScaleState> ScaleCache::state() const { return *state_.lock(); }

void ScaleCache::learn(std::optional<ScaleState>& state, const std::optional<ScaleState>& prior, std::int32_t w,
                       std::int32_t h, double scale, double score, double rw, Instant at) {
  if (!(score >= LEARN_THRESHOLD)) return;
  // The prior's search time is kept, so learning never postpones the next full search.
  state = ScaleState{scale, prior ? prior->searched_at : at, {w, h}};
  auto guard = shared().lock();
  if (guard.poisoned()) return;
  auto& list = *guard;
  std::erase_if(list, [&](const auto& e) { return e.first == Size2{w, h}; });
  list.insert(list.begin(), {Size2{w, h}, scale * rw / NORMALISED_WIDTH});
  if (list.size() > SHARED_ENTRIES) list.resize(SHARED_ENTRIES);
}

void ScaleCache::remember(std::int32_t w, std::int32_t h, double scale, double score, double rw) const {
  auto guard = state_.lock();
  const std::optional<ScaleState> before = *guard;
  std::optional<ScaleState> prior = current(*guard, w, h) ? *guard : std::nullopt;
  learn(*guard, prior, w, h, scale, score, rw, now());
  noted(*guard != before, std::nullopt);
}

std::optional<scales::ScaledMatch> ScaleCache::match_scaled(const cv::Mat& search, const cv::Mat& templ,
                                                              double threshold, std::int32_t w, std::int32_t h,
                                                              ReferenceSize reference) const {
  const Instant at = now();
  const double rw = std::max(reference.width, 1.0);
  std::optional<double> rh;
  if (reference.height) rh = std::max(*reference.height, 1.0);

  auto guard = state_.lock();
  auto& state = *guard;
  const bool is_current = current(state, w, h);
  const std::optional<ScaleState> before = state;
  std::optional<Instant> due;  // set where the answer waited on the spacing of full searches
  auto answer = [&](const std::optional<scales::ScaledMatch>& result) {
    noted(state != before, due);
    return result;
  };

  std::optional<scales::ScaledMatch> candidate;
  std::vector<double> narrow;
  if (is_current && state->scale) {
    narrow = {*state->scale};
  } else if (auto v = shared_scale(w, h)) {
    double s = *v * NORMALISED_WIDTH / rw;
    narrow = {s, 0.9 * s, 1.1 * s};
  }
  if (!narrow.empty()) {
    candidate = scales::match_at_scales_detailed(search, templ, narrow, threshold);
    if (candidate && candidate->score >= RETURN_AT_ONCE) {
      std::optional<ScaleState> prior = is_current ? state : std::nullopt;
      learn(state, prior, w, h, candidate->scale, candidate->score, rw, at);
      return answer(candidate);
    }
  }

  if (is_current) {
    auto elapsed = std::max(at - state->searched_at, Clock::duration::zero());
    if (std::chrono::floor<std::chrono::seconds>(elapsed) < FULL_SEARCH_SPACING) {
      due = state->searched_at + FULL_SEARCH_SPACING;
      if (candidate) {
        std::optional<ScaleState> prior = state;
        learn(state, prior, w, h, candidate->scale, candidate->score, rw, at);
      }
      return answer(candidate);
    }
  }

  auto full = scales::match_at_scales_detailed(search, templ, scales::template_scales(w / rw, rh ? std::optional(h / *rh) : std::nullopt), threshold);
  state = ScaleState{is_current ? state->scale : std::nullopt, at, {w, h}};
  auto result = better(full, candidate);
  if (result) {
    std::optional<ScaleState> prior = state;
    learn(state, prior, w, h, result->scale, result->score, rw, at);
  }
  return answer(result);
}

bool Settled::holds() const {
  return g_changes.load(std::memory_order_acquire) == changes && now() < due && shared_now() == shared;
}

SearchWatch::SearchWatch() : outer_(g_watch) {
  start_.changes = g_changes.load(std::memory_order_acquire);
  start_.shared = shared_now();
  g_watch = this;
}

SearchWatch::~SearchWatch() {
  g_watch = outer_;
  if (outer_) {
    outer_->changed_ = outer_->changed_ || changed_;
    outer_->start_.due = std::min(outer_->start_.due, start_.due);
  }
}

void SearchWatch::searched(bool changed, std::optional<Instant> due) {
  changed_ = changed_ || changed;
  if (due) start_.due = std::min(start_.due, *due);
}

std::optional<Settled> SearchWatch::settled() const {
  if (changed_ || g_changes.load(std::memory_order_acquire) != start_.changes || shared_now() != start_.shared)
    return std::nullopt;
  return start_;
}

std::optional<double> shared_scale(std::int32_t w, std::int32_t h) {
  auto guard = shared().lock();
  if (guard.poisoned()) return std::nullopt;
  for (const auto& [size, value] : *guard)
    if (size == Size2{w, h}) return value;
  return std::nullopt;
}

// ---- assets ---------------------------------------------------------------------------

std::optional<Asset> Asset::load(std::string_view name, std::int32_t rw, std::int32_t rh) {
  auto path = resources::resolve_path(fmt::format("templates/{}", name));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  cv::Mat image = detector::match::read_image(path, util::png::Mode::grey);
  if (image.empty()) return std::nullopt;
  Asset asset;
  asset.templ = std::move(image);
  asset.reference_width = rw;
  asset.reference_height = rh;
  return asset;
}

std::optional<Target> Asset::match_in(const cv::Mat& gray, const cv::Rect& area, double threshold) const {
  auto part = crop(gray, area);
  if (!part) return std::nullopt;
  auto m = cache.match_scaled(*part, templ, threshold, gray.cols, gray.rows,
                              ReferenceSize{static_cast<double>(reference_width), static_cast<double>(reference_height)});
  if (!m) return std::nullopt;
  return Target{cv::Rect(area.x + m->x - m->width / 2, area.y + m->y - m->height / 2, m->width, m->height), m->score};
}

std::optional<Target> lit_match(const Asset* asset, const cv::Mat& gray, const cv::Rect& area, double threshold,
                                std::uint8_t level) {
  if (!asset || area.width <= 0 || area.height <= 0) return std::nullopt;
  auto m = asset->match_in(gray, area, threshold);
  if (m && Asset::lit(gray, m->bounds, level)) return m;
  return std::nullopt;
}

std::optional<Target> first_lit_match(const Asset* asset, const cv::Mat& gray, const cv::Rect& area,
                                      double threshold, std::uint8_t level) {
  if (!asset || area.width <= 0 || area.height <= 0) return std::nullopt;
  std::optional<Target> found;
  asset->each_match(gray, area, threshold, [&](const Target& m) {
    if (Asset::lit(gray, m.bounds, level)) found = m;
    return !found;
  });
  return found;
}

std::optional<Target> refine(const Asset* asset, const cv::Mat& gray, const cv::Rect& area, double threshold,
                             std::uint8_t level) {
  if (!asset || area.width <= 0 || area.height <= 0) return std::nullopt;
  return asset->refine_in(gray, area, threshold, level);
}

std::optional<Target> Asset::find(const cv::Mat& gray) const {
  return lit_match(this, gray, cv::Rect(0, 0, gray.cols, gray.rows), LEARN_THRESHOLD, 200);
}
std::optional<Target> Asset::find_in_lit(const cv::Mat& gray, const cv::Rect& area) const {
  return lit_match(this, gray, area, LEARN_THRESHOLD, 80);
}
std::optional<Target> Asset::find_in_lit_at(const cv::Mat& gray, const cv::Rect& area) const {
  return lit_match(this, gray, area, LIT_AT_THRESHOLD, 80);
}

bool Asset::lit(const cv::Mat& gray, const cv::Rect& area, std::uint8_t level) {
  if (gray.empty() || !inside(gray, area)) return false;
  long count = 0;
  if (gray.type() == CV_8UC1) {
    for (int y = area.y; y < area.y + area.height; ++y) {
      const auto* row = gray.ptr<std::uint8_t>(y);
      for (int x = area.x; x < area.x + area.width; ++x) count += row[x] >= level;
    }
  }
  return count >= (static_cast<long>(area.width) * area.height) / 25;
}

void Asset::each_match(const cv::Mat& gray, const cv::Rect& area, double threshold,
                       const std::function<bool(const Target&)>& more) const {
  cv::Mat work;
  try {
    work = gray.clone();
  } catch (const cv::Exception&) {
    return;
  }
  for (std::size_t i = 0; i < MAX_ALL; ++i) {
    auto m = match_in(work, area, threshold);
    if (!m || !more(*m)) break;
    // Paint the match out so the next search finds another occurrence.
    try {
      cv::rectangle(work, m->bounds, cv::Scalar::all(0), cv::FILLED);
    } catch (const cv::Exception&) {
      break;
    }
  }
}

std::vector<Target> Asset::find_all_in(const cv::Mat& gray, const cv::Rect& area) const {
  std::vector<Target> found;
  each_match(gray, area, LEARN_THRESHOLD, [&](const Target& m) {
    if (lit(gray, m.bounds, 200)) found.push_back(m);
    return true;
  });
  std::stable_sort(found.begin(), found.end(), [](const Target& a, const Target& b) { return a.bounds.y < b.bounds.y; });
  return found;
}

std::optional<Target> Asset::refine_in(const cv::Mat& gray, const cv::Rect& area, double threshold,
                                       std::uint8_t lit_level) const {
  auto m = match_in(gray, area, threshold);
  if (!m) return std::nullopt;
  if (m->confidence >= LEARN_THRESHOLD) return lit(gray, m->bounds, lit_level) ? m : std::nullopt;
  if (templ.empty() || templ.cols <= 0) return std::nullopt;

  const cv::Rect& b = m->bounds;
  int mx = b.width / 10 < 5 ? 4 : b.width / 10;
  int my = b.height / 10 < 5 ? 4 : b.height / 10;
  int x0 = std::max(b.x - mx, 0), x1 = std::min(gray.cols, b.x - mx + b.width + 2 * mx);
  int y0 = std::max(b.y - my, 0), y1 = std::min(gray.rows, b.y - my + b.height + 2 * my);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  auto window = crop(gray, cv::Rect(x0, y0, x1 - x0, y1 - y0));
  if (!window) return std::nullopt;

  const double base = static_cast<double>(b.width) / templ.cols;
  std::optional<Target> best;
  double best_scale = 0.0;
  // The caller's threshold: a control the device draws itself (other anti-aliasing, other
  // sub-pixel placement) often peaks below 0.94 at every size.
  double needed = threshold;
  for (int i = -8; i <= 8; ++i) {
    double s = (1.0 + 0.005 * i) * base;
    std::int32_t tw = detector::match::round_to_pixel(templ.cols * s), th = detector::match::round_to_pixel(templ.rows * s);
    cv::Mat sized;
    try {
      cv::resize(templ, sized, cv::Size(tw, th), 0, 0, s < 1.0 ? cv::INTER_AREA : cv::INTER_CUBIC);
    } catch (const cv::Exception&) {
      return std::nullopt;
    }
    auto hit = scales::match_single_template(*window, sized, tw, th, needed);
    if (!hit) continue;
    best = Target{cv::Rect(x0 + hit->x - tw / 2, y0 + hit->y - th / 2, tw, th), hit->score};
    best_scale = s;
    needed = hit->score;
  }
  if (!best || !lit(gray, best->bounds, lit_level)) return std::nullopt;
  cache.remember(gray.cols, gray.rows, best_scale, best->confidence, std::max<double>(reference_width, 1.0));
  return best;
}

// ---- helpers of the screen readers ---------------------------------------------------

cv::Rect clip(const cv::Rect& area, const cv::Mat& image) {
  cv::Rect out = area & cv::Rect(0, 0, image.cols, image.rows);
  return out.width > 0 && out.height > 0 ? out : cv::Rect();
}

cv::Rect span(int x0, int x1, int y0, int y1, const cv::Mat& image) {
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(image.cols, x1);
  y1 = std::min(image.rows, y1);
  if (x1 <= x0 || y1 <= y0) return {};
  return cv::Rect(x0, y0, x1 - x0, y1 - y0);
}

cv::Rect around(const cv::Rect& b, const cv::Mat& image) {
  const int x0 = b.x - b.width / 2, y0 = b.y - b.height / 2;
  return span(x0, x0 + 2 * b.width, y0, y0 + 2 * b.height, image);
}

// ---- badges, dots, layout -------------------------------------------------------------

namespace {

bool dot_red(const cv::Vec3b& p) {
  int b = p[0], g = p[1], r = p[2];
  return r > 140 && g <= 109 && b < 110 && 16 * b < 10 * r && 16 * g < 10 * r;
}
bool badge_red(const cv::Vec3b& p) {
  int b = p[0], g = p[1], r = p[2];
  return r > 140 && 16 * g < 10 * r && 16 * b < 10 * r;
}
bool badge_blue(const cv::Vec3b& p, int floor) {
  int b = p[0], g = p[1], r = p[2];
  return b > floor && 10 * b > 13 * r && 10 * b > 14 * g;
}
bool digit_white(const cv::Vec3b& p) { return p[0] > 210 && p[1] > 210 && p[2] > 210; }

// Pixels of the rectangle (clipped to the image) that satisfy the rule.
template <class Rule>
long count_pixels(const cv::Mat& color, const cv::Rect& r, Rule rule) {
  cv::Rect clipped = r & cv::Rect(0, 0, color.cols, color.rows);
  long count = 0;
  for (int y = clipped.y; y < clipped.y + clipped.height; ++y) {
    const auto* row = color.ptr<cv::Vec3b>(y);
    for (int x = clipped.x; x < clipped.x + clipped.width; ++x) count += rule(row[x]);
  }
  return count;
}

}  // namespace

bool notification(const cv::Mat& color, const cv::Rect& c) {
  if (color.empty() || color.type() != CV_8UC3) return false;
  cv::Rect region = span(c.x - c.width / 8, c.x + c.width / 3, c.y - c.height / 8, c.y + c.height / 3, color);
  if (region.empty()) return false;
  long area = static_cast<long>(region.width) * region.height;
  long needed = area / 10 < 5 ? 4 : area / 10;
  if (count_pixels(color, region, dot_red) >= needed) return true;
  return colored_badge(color, c, region, false);
}

bool numbered_badge(const cv::Mat& color, const cv::Rect& c) {
  if (color.empty() || color.type() != CV_8UC3) return false;
  cv::Rect region = span(c.x - c.width, c.x + 2 * c.width, c.y - c.width, c.y + c.width + c.height, color);
  if (region.empty()) return false;
  return colored_badge(color, c, region, true);
}

bool colored_badge(const cv::Mat& color, const cv::Rect& a, const cv::Rect& g, bool numbered) {
  if (color.empty() || color.type() != CV_8UC3 || g.width <= 0 || g.height <= 0) return false;
  try {
    const int blue_floor = numbered ? 150 : 180;
    cv::Mat mask = cv::Mat::zeros(g.height, g.width, CV_8UC1);
    cv::Rect readable = g & cv::Rect(0, 0, color.cols, color.rows);
    for (int y = readable.y; y < readable.y + readable.height; ++y) {
      const auto* row = color.ptr<cv::Vec3b>(y);
      auto* out = mask.ptr<std::uint8_t>(y - g.y);
      for (int x = readable.x; x < readable.x + readable.width; ++x)
        if (badge_red(row[x]) || badge_blue(row[x], blue_floor)) out[x - g.x] = 255;
    }
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    const int divisor = numbered ? 4 : 8;
    for (const auto& contour : contours) {
      cv::Rect box = cv::boundingRect(contour);
      int bw = box.width, bh = box.height;
      if (!(a.width >= bw && bw >= a.width / divisor && a.height >= bh && bh >= a.height / divisor)) continue;
      if (!(10 * bw >= 6 * bh && 10 * bh >= 6 * bw)) continue;
      double area = 0.0;
      try {
        area = cv::contourArea(contour);
      } catch (const cv::Exception&) {
      }
      if (2.0 * area < static_cast<double>(bw) * bh) continue;
      if (numbered) {
        int cx = g.x + box.x + bw / 2, cy = g.y + box.y + bh / 2;
        if (cx < a.x - a.width / 2 || cx > a.x + a.width + a.width / 2 || cy < a.y - a.height / 2 ||
            cy > a.y + a.height + a.height / 2)
          continue;
        long white = count_pixels(color, cv::Rect(g.x + box.x, g.y + box.y, bw, bh), digit_white);
        if (white >= 3 && white < (static_cast<long>(bw) * bh) / 2) return true;
      } else if (bw < g.width - 1 || bh < g.height - 1) {
        return true;
      }
    }
  } catch (const cv::Exception&) {
    return false;
  }
  return false;
}

std::uint64_t layout_hash(const cv::Mat& gray, const cv::Rect& r) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const bool readable_type = !gray.empty() && gray.type() == CV_8UC1;
  for (int row = 0; row < 24; ++row) {
    long long y = r.y + ((2LL * row + 1) * r.height) / 48;
    for (int col = 0; col < 24; ++col) {
      long long x = r.x + ((2LL * col + 1) * r.width) / 48;
      if (readable_type && x >= 0 && y >= 0 && x < gray.cols && y < gray.rows)
        hash ^= gray.at<std::uint8_t>(static_cast<int>(y), static_cast<int>(x)) > 190 ? 1 : 0;
      hash *= 0x100000001b3ULL;
    }
  }
  return hash;
}

// ---- OCR words ------------------------------------------------------------------------

double ocr_upscale(std::int32_t height) {
  if (height <= 0) return 4.0;
  return std::clamp(64.0 / height, 1.0, 4.0);
}

std::optional<double> tsv_number(std::string_view text) {
  double v = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::vector<std::vector<std::string_view>> tsv_word_rows(std::string_view tsv) {
  std::vector<std::vector<std::string_view>> rows;
  while (!tsv.empty()) {
    auto nl = tsv.find('\n');
    std::string_view line = tsv.substr(0, nl);
    tsv = nl == std::string_view::npos ? std::string_view() : tsv.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    std::vector<std::string_view> fields;
    while (fields.size() < 11) {
      auto tab = line.find('\t');
      if (tab == std::string_view::npos) break;
      fields.push_back(line.substr(0, tab));
      line.remove_prefix(tab + 1);
    }
    fields.push_back(line);
    if (fields.size() == 12 && fields[0] == "5") rows.push_back(std::move(fields));
  }
  return rows;
}

std::vector<Word> parse_words(std::string_view tsv, double factor) {
  std::vector<Word> words;
  for (const auto& fields : tsv_word_rows(tsv)) {
    auto conf = tsv_number(fields[10]);
    if (!conf || *conf < 70.0) continue;
    auto left = tsv_number(fields[6]), top = tsv_number(fields[7]), width = tsv_number(fields[8]),
         height = tsv_number(fields[9]);
    if (!left || !top || !width || !height) continue;
    words.push_back(Word{std::string(util::trim(fields[11])), detector::match::round_to_pixel(*left / factor),
                         detector::match::round_to_pixel(*top / factor),
                         detector::match::round_to_pixel(*width / factor),
                         detector::match::round_to_pixel(*height / factor)});
  }
  return words;
}

std::optional<std::vector<Word>> ocr_words_with_mode(const cv::Mat& image, const cv::Rect& area,
                                                     std::string_view mode) {
  auto part = crop(image, area);
  if (!part) return std::nullopt;
  const double factor = ocr_upscale(area.height);
  cv::Mat binary, large;
  try {
    cv::threshold(*part, binary, 130, 255, cv::THRESH_BINARY_INV);
    cv::resize(binary, large, cv::Size(), factor, factor, cv::INTER_CUBIC);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  auto tsv = workshop::tesseract(large, mode);
  if (!tsv) return std::nullopt;
  return parse_words(*tsv, factor);
}

std::optional<std::string> ocr(const cv::Mat& image, const cv::Rect& area) {
  auto words = ocr_words_with_mode(image, area, "11");
  if (!words) return std::nullopt;
  std::string text;
  for (const auto& w : *words) text += w.text;
  return text;
}

namespace testing {
void set_clock(ClockFn clock) { g_clock.store(clock, std::memory_order_release); }
void reset_shared() {
  // The old list is left alive: another thread may still hold it.
  g_shared.store(new SharedLock(), std::memory_order_release);
}
std::vector<std::pair<std::pair<std::int32_t, std::int32_t>, double>> shared_entries() { return *shared().lock(); }
void poison_shared() { shared().lock().poison(); }
}  // namespace testing

}  // namespace screen_controls
