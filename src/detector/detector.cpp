#include "detector/detector.hpp"

#include "detector/match.hpp"
#include "config.hpp"
#include "detector/moving.hpp"
#include "detector/scales.hpp"
#include "logging.hpp"
#include "resources.hpp"
#include "screen_controls.hpp"
#include "util/text.hpp"
#include "vision.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

namespace detector {

namespace {

constexpr std::string_view TARGET = "app_lib::detector";
// The battle screen's stats button: tells the battle screen and the game's UI scale.
constexpr const char* HUD_TEMPLATE = "templates/stats.png";

// ---- YAML values: a "number" is a plain integer or float scalar; quoted scalars are text.

namespace yaml_values {

// A missing key reads as null; so does any key of a node that is itself missing.
YAML::Node child(const YAML::Node& node, const char* key) {
  if (!node.IsDefined()) return YAML::Node();
  return config::key(node, key);
}

bool plain_scalar(const YAML::Node& node) { return node.IsScalar() && node.Tag() != "!"; }

std::optional<double> number(const YAML::Node& node) {
  if (!plain_scalar(node)) return std::nullopt;
  double value = 0.0;
  if (!YAML::convert<double>::decode(node, value)) return std::nullopt;
  return value;
}

std::optional<std::int64_t> integer(const YAML::Node& node) {
  if (!plain_scalar(node)) return std::nullopt;
  long long value = 0;
  if (!YAML::convert<long long>::decode(node, value)) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::optional<bool> boolean(const YAML::Node& node) {
  if (!plain_scalar(node)) return std::nullopt;
  bool value = false;
  if (!YAML::convert<bool>::decode(node, value)) return std::nullopt;
  return value;
}

// Text: a quoted scalar, or a plain one that reads as no number, boolean or null.
std::optional<std::string> text(const YAML::Node& node) {
  if (!node.IsScalar()) return std::nullopt;
  if (node.Tag() == "!") return node.Scalar();
  if (number(node) || boolean(node)) return std::nullopt;
  const std::string& s = node.Scalar();
  if (s == "~" || s == "null" || s == "Null" || s == "NULL") return std::nullopt;
  return s;
}

}  // namespace yaml_values

std::string resolve(const std::string& path) { return std::filesystem::path(resources::resolve_path(path)).string(); }

std::string default_label(const std::string& path) {
  std::string stem = std::filesystem::path(path).stem().string();
  return util::is_valid_utf8(stem) ? stem : std::string("unknown");
}

std::string entry_label(const YAML::Node& entry, const std::string& path) {
  if (auto label = yaml_values::text(yaml_values::child(entry, "label"))) return *label;
  return default_label(path);
}

// Reads a crop rectangle; nullopt when any rule fails.
std::optional<cv::Rect> read_crop(const YAML::Node& crop, const cv::Mat& image) {
  if (!crop.IsMap()) return std::nullopt;
  std::int64_t v[4];
  const char* keys[4] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto value = yaml_values::integer(yaml_values::child(crop, keys[i]));
    if (!value || *value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max())
      return std::nullopt;
    v[i] = *value;
  }
  if (v[0] < 0 || v[1] < 0 || v[2] < 1 || v[3] < 1) return std::nullopt;
  if (v[0] + v[2] > image.cols || v[1] + v[3] > image.rows) return std::nullopt;
  return cv::Rect(static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3]));
}

std::optional<std::int32_t> reference_size(const YAML::Node& node) {
  auto value = yaml_values::integer(node);
  if (!value || *value < 1 || *value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

// Scales of the multi-scale search for a template on an image of the given size.
std::vector<double> grid_scales(const Template& t, const cv::Mat& image, bool grid) {
  if (!t.reference_width && !grid) return {1.0};
  double primary = static_cast<double>(image.cols) / static_cast<double>(t.reference_width.value_or(1080));
  std::optional<double> secondary;
  if (t.reference_height) secondary = static_cast<double>(image.rows) / static_cast<double>(*t.reference_height);
  return GemDetector::template_scales(primary, secondary);
}

using scales::resized;

// ---- the scale caches: the only place that knows their interface ---------------------

bool cache_knows_scale(const screen_controls::ScaleCache& cache, std::int32_t width, std::int32_t height) {
  auto state = cache.state();
  return state && state->scale && state->screen == std::pair{width, height};
}

std::unique_ptr<screen_controls::ScaleCache> copy_cache(const screen_controls::ScaleCache& cache) {
  return std::make_unique<screen_controls::ScaleCache>(cache);
}

}  // namespace

std::vector<ModelProposal> moving_gem_proposals(const vision::Detections& detections) {
  std::vector<ModelProposal> out;
  for (const auto& d : detections.items())
    if (d.label == "moving_gem") out.push_back({d.x, d.y, d.width, d.height, d.score});
  return out;
}

Box box_of(const vision::Detection& d) { return {d.x, d.y, d.width, d.height}; }

double clamp_static_threshold(double value) {
  if (std::isnan(value)) return STATIC_THRESHOLD_DEFAULT;
  return std::clamp(value, STATIC_THRESHOLD_MIN, STATIC_THRESHOLD_MAX);
}

GemDetector::GemDetector() = default;
GemDetector::~GemDetector() = default;
GemDetector::GemDetector(GemDetector&&) noexcept = default;
GemDetector& GemDetector::operator=(GemDetector&&) noexcept = default;

// ---- loading ------------------------------------------------------------------------------

void GemDetector::load_template_into(const YAML::Node& entry, std::vector<Template>& templates) {
  auto path = yaml_values::text(yaml_values::child(entry, "path"));
  if (!path) return;
  std::string label = entry_label(entry, *path);
  std::string resolved = resolve(*path);
  if (resolved.empty()) {
    logging::warn(TARGET, "Template '{}' not found: {} — skipping", label, resources::where_looked(*path));
    return;
  }
  cv::Mat image = match::read_image(resolved, util::png::Mode::grey);
  if (image.empty()) {
    logging::warn(TARGET, "Could not load template '{}' from {} — skipping", label, resolved);
    return;
  }
  YAML::Node crop = yaml_values::child(entry, "crop");
  if (crop.IsDefined() && !crop.IsNull()) {
    auto rect = read_crop(crop, image);
    if (!rect) {
      logging::warn(TARGET, "Invalid source crop for template '{}' — skipping", label);
      return;
    }
    try {
      image = image(*rect).clone();
    } catch (const cv::Exception&) {
      logging::warn(TARGET, "Could not crop template '{}' — skipping", label);
      return;
    }
  }
  Template t;
  t.label = label;
  t.reference_width = reference_size(yaml_values::child(entry, "reference_width"));
  t.reference_height = reference_size(yaml_values::child(entry, "reference_height"));
  if (auto amount = yaml_values::integer(yaml_values::child(entry, "gem_amount"));
      amount && *amount >= 0 && *amount <= std::numeric_limits<std::uint32_t>::max())
    t.gem_amount = static_cast<std::uint32_t>(*amount);
  t.width = image.cols;
  t.height = image.rows;
  t.image = std::move(image);
  logging::info(TARGET, "Loaded template '{}' ({}x{}) from {}", t.label, t.width, t.height, resolved);
  templates.push_back(std::move(t));
}

// ---- the stateless template operations: detector/scales.cpp's, under their names here ---

std::vector<double> GemDetector::template_scales(double primary, std::optional<double> secondary) {
  return scales::template_scales(primary, secondary);
}

bool GemDetector::usable_template(const cv::Mat& image) { return scales::usable_template(image); }

std::optional<PointMatch> GemDetector::match_single_template(const cv::Mat& image, const cv::Mat& templ,
                                                             std::int32_t width, std::int32_t height,
                                                             double threshold) {
  return scales::match_single_template(image, templ, width, height, threshold);
}

std::optional<ScaledMatch> GemDetector::match_at_scales_detailed(const cv::Mat& image, const cv::Mat& templ,
                                                                 const std::vector<double>& scales,
                                                                 double threshold) {
  return scales::match_at_scales_detailed(image, templ, scales, threshold);
}

std::optional<PointMatch> GemDetector::match_screen_template(const cv::Mat& image, const cv::Mat& templ,
                                                             double threshold) {
  return scales::match_screen_template(image, templ, threshold);
}

std::optional<PointMatch> GemDetector::match_single_scaled(const cv::Mat& image, const cv::Mat& templ,
                                                           double threshold, double scale) {
  return scales::match_single_scaled(image, templ, threshold, scale);
}

std::optional<SizedMatch> GemDetector::match_single_scaled_sized(const cv::Mat& image, const cv::Mat& templ,
                                                                 double threshold, double scale) {
  return scales::match_single_scaled_sized(image, templ, threshold, scale);
}

namespace {

using scales::Coarse;
using scales::coarse_check;
using scales::scales_search;

// Templates tried at their own size only have pre-checks that do not depend on the
// threshold: they are computed on the match threads together, before the list is walked.
// The search only climbs from `threshold`, so a pre-check matters only where it reaches
// the threshold less the pre-check's allowance.
std::vector<Coarse> own_size_coarse_checks(const cv::Mat& image, const std::vector<Template>& templates,
                                           double threshold) {
  std::vector<Coarse> checks(templates.size());
  cv::Mat half;
  try {
    half = match::half_size(image);
  } catch (const cv::Exception&) {
    return checks;  // no pre-checks: every template gets its full check
  }
  // The candidates' level, the same for every size: transformed once for all of them.
  std::optional<match::Prepared> quarter;
  if (match::coarse_to_fine()) {
    try {
      quarter.emplace(match::half_size(half));
    } catch (const cv::Exception&) {
      quarter.reset();  // each pre-check makes its own
    }
  }
  auto check = [&](std::size_t i) {
    const cv::Mat& t = templates[i].image;
    if (t.cols >= 6 && t.rows >= 6 && image.cols >= t.cols && image.rows >= t.rows && match::usable(t))
      checks[i] = coarse_check(half, t, t.cols, t.rows, threshold - 0.3, quarter ? &*quarter : nullptr);
  };
  match::in_parallel(static_cast<int>(templates.size()), [&](int i) {
    try {
      check(static_cast<std::size_t>(i));
    } catch (...) {
      checks[i] = Coarse{};  // a pre-check that failed is not made
    }
  });
  return checks;
}

}  // namespace

std::optional<GemMatch> GemDetector::best_match_with_grid(const cv::Mat& image, const std::vector<Template>& templates,
                                                          bool grid, double threshold) {
  const bool own_size = !grid && templates.size() > 1 && match::threads() > 1 && !image.empty() &&
                        std::none_of(templates.begin(), templates.end(),
                                     [](const Template& t) { return t.reference_width.has_value(); });
  std::vector<Coarse> coarse;
  if (own_size) coarse = own_size_coarse_checks(image, templates, threshold);
  std::optional<GemMatch> result;
  for (std::size_t i = 0; i < templates.size(); ++i) {
    const Template& t = templates[i];
    auto m = scales_search(image, t.image, grid_scales(t, image, grid), threshold, own_size ? &coarse[i] : nullptr);
    if (!m) continue;
    result = GemMatch{t.gem_amount, t.label, m->score, m->x, m->y, m->width, m->height};
    threshold = m->score;
  }
  return result;
}

std::optional<GemMatch> GemDetector::match_configured_template(const cv::Mat& image, const YAML::Node& entry,
                                                               double threshold) {
  std::vector<Template> templates;
  load_template_into(entry, templates);
  if (templates.empty()) return std::nullopt;
  return best_match_with_grid(image, templates, true, threshold);
}

// ---- construction ---------------------------------------------------------------------------

namespace {

void load_hud_templates(GemDetector& d) {
  // A built-in look-up, not something the user listed: its absence is no warning.
  if (!resources::exists_as(resolve(HUD_TEMPLATE), resources::Kind::File)) {
    logging::info(TARGET, "Battle stats template not found: {}; moving gems are not searched without it",
                  resources::where_looked(HUD_TEMPLATE));
    return;
  }
  YAML::Node entry(YAML::NodeType::Map);
  entry["path"] = HUD_TEMPLATE;
  entry["label"] = "battle stats";
  std::vector<Template> loaded;
  GemDetector::load_template_into(entry, loaded);
  if (loaded.empty()) return;
  const Template& base = loaded.front();
  d.hud_template_width = base.width;
  for (double factor : {0.65, 0.8, 0.9, 1.0, 1.1, 1.2, 1.4, 1.5}) {
    try {
      cv::Mat image = resized(base.image, cv::Size(match::round_to_pixel(base.width * factor),
                                                   match::round_to_pixel(base.height * factor)),
                              cv::INTER_CUBIC);
      if (image.empty()) continue;
      Template t;
      t.label = "battle stats";
      t.width = image.cols;
      t.height = image.rows;
      t.image = std::move(image);
      d.hud_templates.push_back(std::move(t));
    } catch (const cv::Exception&) {
    }
  }
}

std::vector<double> entry_scales(const YAML::Node& node) {
  std::vector<double> scales;
  if (!node.IsDefined() || node.IsNull()) {
    scales.push_back(1.0);
  } else if (node.IsSequence()) {
    for (const auto& element : node)
      if (auto v = yaml_values::number(element)) scales.push_back(*v);
  } else if (auto v = yaml_values::number(node)) {
    scales.push_back(*v);
  }
  std::erase_if(scales, [](double s) { return !std::isfinite(s) || s < 0.1 || s > 4.0; });
  std::sort(scales.begin(), scales.end());
  scales.erase(std::unique(scales.begin(), scales.end()), scales.end());
  if (scales.empty()) scales.push_back(1.0);
  return scales;
}

void load_moving_entry(GemDetector& d, const YAML::Node& entry, std::uint32_t step) {
  auto path = yaml_values::text(yaml_values::child(entry, "path"));
  if (!path) return;
  std::string label = entry_label(entry, *path);
  std::string resolved = resolve(*path);
  if (resolved.empty()) {
    logging::warn(TARGET, "Template '{}' not found: {} — skipping", label, resources::where_looked(*path));
    return;
  }
  cv::Mat base = match::read_image(resolved, d.color_prefilter ? util::png::Mode::color : util::png::Mode::grey);
  if (base.empty()) {
    logging::warn(TARGET, "Could not load template '{}' from {} — skipping", label, resolved);
    return;
  }
  if (d.color_prefilter) {
    try {
      base = moving::foreground(base);
    } catch (const cv::Exception&) {
      return;
    }
  }
  std::size_t appended = 0;
  for (double scale : entry_scales(yaml_values::child(entry, "scales"))) {
    cv::Mat scaled;
    try {
      scaled = resized(base, cv::Size(match::round_to_pixel(base.cols * scale), match::round_to_pixel(base.rows * scale)),
                       cv::INTER_CUBIC);
    } catch (const cv::Exception&) {
      continue;
    }
    if (scaled.empty()) continue;
    for (std::uint32_t angle = 0; angle < 360; angle += step) {
      cv::Mat variant;
      if (angle == 0) {
        variant = scaled.clone();
      } else {
        cv::Mat rotation;
        try {
          rotation = cv::getRotationMatrix2D(cv::Point2f(scaled.cols / 2.0f, scaled.rows / 2.0f), angle, 1.0);
        } catch (const cv::Exception& e) {
          logging::warn(TARGET, "Failed to create rotation matrix for {}°: {}", angle, e.what());
          continue;
        }
        try {
          cv::warpAffine(scaled, variant, rotation, scaled.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        } catch (const cv::Exception& e) {
          logging::warn(TARGET, "Failed to warp template at {}°: {}", angle, e.what());
          continue;
        }
      }
      Template t;
      t.gem_amount = 2;
      t.label = fmt::format("{}@{:.2f}x@{}°", label, scale, angle);
      try {
        t.half_image = resized(variant, cv::Size(variant.cols / 2, variant.rows / 2), cv::INTER_AREA);
      } catch (const cv::Exception&) {
        t.half_image = cv::Mat();
      }
      t.width = variant.cols;
      t.height = variant.rows;
      t.image = std::move(variant);
      t.fine_only = step == 15 && angle % 30 != 0;
      d.moving_templates.push_back(std::move(t));
      ++appended;
    }
  }
  logging::info(TARGET, "Loaded template '{}' ({}x{}) with {} rotations (every {}°) from {}", label, base.cols,
                base.rows, appended, step, *path);
}

void read_static_section(GemDetector& d, const YAML::Node& section) {
  if (yaml_values::boolean(yaml_values::child(section, "enabled")) != true) return;
  if (auto v = yaml_values::number(yaml_values::child(section, "match_threshold")))
    d.static_threshold = clamp_static_threshold(*v);
  YAML::Node templates = yaml_values::child(section, "templates");
  if (templates.IsSequence())
    for (const auto& entry : templates) GemDetector::load_template_into(entry, d.static_templates);
}

void read_moving_section(GemDetector& d, const YAML::Node& section) {
  using namespace yaml_values;
  if (boolean(child(section, "enabled")) != true) return;
  d.moving_threshold = 0.55;
  if (auto v = number(child(section, "match_threshold"))) d.moving_threshold = std::isnan(*v) ? 0.55 : std::clamp(*v, 0.55, 1.0);
  if (auto v = integer(child(section, "confirm_frames"))) d.confirm_frames = static_cast<std::uint32_t>(std::clamp<std::int64_t>(*v, 1, 10));
  std::uint32_t step = 15;
  if (auto v = integer(child(section, "rotation_step_deg")); v && *v >= 1 && *v <= 360) step = static_cast<std::uint32_t>(*v);
  d.color_prefilter = boolean(child(section, "color_prefilter")).value_or(true);
  if (auto v = integer(child(section, "max_color_candidates")); v && *v >= 0)
    d.max_color_candidates = static_cast<std::uint32_t>(std::clamp<std::int64_t>(*v, 1, 60));
  if (auto v = number(child(section, "max_confirmation_shift_px")); v && !std::isnan(*v))
    d.max_confirmation_shift_px = std::clamp(*v, 0.0, 1500.0);
  YAML::Node orbit = child(section, "orbit_center");
  if (orbit.IsMap()) {
    auto in_unit = [](std::optional<double> v) { return v && *v >= 0.0 && *v <= 1.0; };
    auto x = number(child(orbit, "x"));
    auto y = number(child(orbit, "y"));
    if (in_unit(x) && in_unit(y)) d.orbit_center = Fraction{*x, *y};
    if (auto h = number(child(orbit, "hud_y")); in_unit(h)) d.hud_y = *h;
  }
  YAML::Node templates = child(section, "templates");
  if (templates.IsSequence())
    for (const auto& entry : templates) load_moving_entry(d, entry, step);
  YAML::Node roi = child(section, "detection_roi");
  if (roi.IsMap()) {
    DetectionRoi r;
    r.x_min = number(child(roi, "x_min")).value_or(0.0);
    r.y_min = number(child(roi, "y_min")).value_or(0.0);
    r.x_max = number(child(roi, "x_max")).value_or(1.0);
    r.y_max = number(child(roi, "y_max")).value_or(1.0);
    d.detection_roi = r;
    logging::info(TARGET, "Moving gem ROI set: x=[{:.2f},{:.2f}] y=[{:.2f},{:.2f}]", r.x_min, r.x_max, r.y_min, r.y_max);
  }
}

}  // namespace

GemDetector GemDetector::from_config(const YAML::Node& root) {
  GemDetector d;
  load_hud_templates(d);
  try {
    read_static_section(d, yaml_values::child(root, "static_gem"));
  } catch (const YAML::Exception& e) {
    logging::warn(TARGET, "Could not read the static gem settings: {}", e.what());
  }
  try {
    read_moving_section(d, yaml_values::child(root, "moving_gem"));
  } catch (const YAML::Exception& e) {
    logging::warn(TARGET, "Could not read the moving gem settings: {}", e.what());
  }
  for (std::size_t i = 0; i < d.static_templates.size(); ++i)
    d.static_scale_caches.push_back(std::make_unique<screen_controls::ScaleCache>());
  logging::info(TARGET, "Detector ready — {} static template(s), {} moving template(s)", d.static_templates.size(),
                d.moving_templates.size());
  return d;
}

namespace {

std::vector<Template> deep_copy(const std::vector<Template>& templates) {
  std::vector<Template> out = templates;
  for (Template& t : out) {
    t.image = t.image.clone();
    t.half_image = t.half_image.clone();
  }
  return out;
}

}  // namespace

GemDetector GemDetector::clone() const {
  GemDetector d;
  d.static_threshold = static_threshold;
  d.static_templates = deep_copy(static_templates);
  for (const auto& cache : static_scale_caches)
    d.static_scale_caches.push_back(cache ? copy_cache(*cache) : std::make_unique<screen_controls::ScaleCache>());
  d.moving_threshold = moving_threshold;
  d.confirm_frames = confirm_frames;
  d.max_color_candidates = max_color_candidates;
  d.max_confirmation_shift_px = max_confirmation_shift_px;
  d.color_prefilter = color_prefilter;
  d.orbit_center = orbit_center;
  d.hud_y = hud_y;
  d.detection_roi = detection_roi;
  d.moving_templates = deep_copy(moving_templates);
  d.hud_templates = deep_copy(hud_templates);
  d.hud_template_width = hud_template_width;
  d.status = status;
  d.hud_scale = hud_scale;
  d.frame_scale = frame_scale;
  d.last_hud = last_hud;
  d.dynamic_orbit_center = dynamic_orbit_center;
  d.previous_candidate = previous_candidate;
  d.previous_capture = previous_capture;
  d.consecutive = consecutive;
  d.angular_velocity = angular_velocity;
  return d;
}

// ---- static gem -------------------------------------------------------------------------------

std::optional<GemMatch> GemDetector::detect_static(const cv::Mat& gray) const {
  if (static_templates.empty() || gray.empty()) return std::nullopt;
  scales::MatchMemo memo;
  const double threshold = clamp_static_threshold(static_threshold);
  const std::int32_t width = gray.cols;
  const std::int32_t height = gray.rows;
  const std::size_t n = std::min(static_templates.size(), static_scale_caches.size());
  bool all_known = n == static_templates.size();
  for (std::size_t i = 0; i < n && all_known; ++i) {
    bool known = static_scale_caches[i] && cache_knows_scale(*static_scale_caches[i], width, height);
    if (!known) known = screen_controls::shared_scale(width, height).has_value();
    all_known = known;
  }
  bool search = !all_known;
  if (all_known) {
    for (std::size_t i = 0; i < n && !search; ++i) {
      const Template& t = static_templates[i];
      screen_controls::ReferenceSize reference{static_cast<double>(t.reference_width.value_or(1080)),
                                               t.reference_height ? std::optional<double>(*t.reference_height)
                                                                  : std::nullopt};
      if (static_scale_caches[i]->match_scaled(gray, t.image, threshold, width, height, reference)) search = true;
    }
  }
  if (!search) return std::nullopt;
  auto m = best_match_with_grid(gray, static_templates, true, threshold);
  if (m) logging::info(TARGET, "[static] Detected '{}' at ({}, {}) conf={:.3f}", m->label, m->x, m->y, m->confidence);
  return m;
}

std::optional<std::optional<GemMatch>> GemDetector::detect_static_changed(const cv::Mat& gray,
                                                                         const std::vector<cv::Rect>& changed) const {
  if (static_templates.empty() || gray.empty()) return std::optional<GemMatch>();
  const std::size_t n = static_templates.size();
  if (static_scale_caches.size() < n) return std::nullopt;
  const double threshold = clamp_static_threshold(static_threshold);
  const std::int32_t width = gray.cols, height = gray.rows;
  // The scales detect_static tries for each template on a frame of this size: the grid while
  // a template's scale is unknown, else those its cache tries before any full search.
  std::vector<std::vector<double>> scales(n);
  bool all_known = true;
  for (std::size_t i = 0; i < n && all_known; ++i)
    all_known = (static_scale_caches[i] && cache_knows_scale(*static_scale_caches[i], width, height)) ||
                screen_controls::shared_scale(width, height).has_value();
  for (std::size_t i = 0; i < n; ++i) {
    const Template& t = static_templates[i];
    if (!all_known) {
      scales[i] = grid_scales(t, gray, true);
      continue;
    }
    auto state = static_scale_caches[i] ? static_scale_caches[i]->state() : std::nullopt;
    // A cache not yet on this frame size searches in full: not to be told from a part.
    if (!state || state->screen != std::pair{width, height}) return std::nullopt;
    if (state->scale) {
      scales[i] = {*state->scale};
    } else if (auto shared = screen_controls::shared_scale(width, height)) {
      const double v = *shared * screen_controls::NORMALISED_WIDTH /
                       std::max(static_cast<double>(t.reference_width.value_or(1080)), 1.0);
      scales[i] = {v, 0.9 * v, 1.1 * v};
    } else {
      return std::nullopt;
    }
  }
  const cv::Rect frame(0, 0, width, height);
  // Room round a placement for the half- and quarter-size levels' rounding and the window the
  // refinement re-scores; the crop starts on a multiple of 4 so that its smaller levels are
  // those of the frame.
  constexpr int ROOM = 8;
  for (std::size_t i = 0; i < n; ++i) {
    const Template& t = static_templates[i];
    double largest = 0.0;
    for (double f : scales[i])
      if (std::isfinite(f)) largest = std::max(largest, std::min(f, 4.0));
    const std::int32_t w = match::round_to_pixel(t.image.cols * largest), h = match::round_to_pixel(t.image.rows * largest);
    for (const cv::Rect& c : changed) {
      // Every placement with a pixel in `c`, at every size tried.
      const int x0 = std::max(0, (c.x - w - ROOM) & ~3), y0 = std::max(0, (c.y - h - ROOM) & ~3);
      const cv::Rect area = cv::Rect(cv::Point(x0, y0), cv::Point(c.br().x + w + ROOM, c.br().y + h + ROOM)) & frame;
      if (area.empty()) continue;
      if (match_at_scales_detailed(gray(area), t.image, scales[i], threshold)) return std::nullopt;
    }
  }
  return std::optional<GemMatch>();
}

std::optional<GemMatch> GemDetector::verify_static(const cv::Mat& gray, const GemMatch& c) const {
  auto t = std::find_if(static_templates.begin(), static_templates.end(),
                        [&](const Template& x) { return x.label == c.label; });
  if (t == static_templates.end() || gray.empty() || c.width <= 0 || c.height <= 0) return std::nullopt;
  const std::int64_t margin = std::max<std::int64_t>(std::max(c.width, c.height) / 4, 4);
  const std::int64_t x0 = std::max<std::int64_t>(std::int64_t{c.x} - c.width / 2 - margin, 0);
  const std::int64_t y0 = std::max<std::int64_t>(std::int64_t{c.y} - c.height / 2 - margin, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{c.x} + c.width / 2 + margin, gray.cols);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{c.y} + c.height / 2 + margin, gray.rows);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  // A template larger than the area cannot match; a wild model box must not make us resize
  // the template to gigabytes first.
  if (x1 - x0 < c.width || y1 - y0 < c.height) return std::nullopt;
  try {
    cv::Mat area = gray(cv::Rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                                 static_cast<int>(y1 - y0)));
    cv::Mat templ = resized(t->image, cv::Size(c.width, c.height), c.width < t->width ? cv::INTER_AREA : cv::INTER_CUBIC);
    auto m = match_single_template(area, templ, c.width, c.height, clamp_static_threshold(static_threshold));
    if (!m) return std::nullopt;
    GemMatch out = c;
    out.confidence = m->score;
    out.x = static_cast<std::int32_t>(m->x + x0);
    out.y = static_cast<std::int32_t>(m->y + y0);
    return out;
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

std::optional<GemMatch> GemDetector::confirm_static(const cv::Mat& gray, const Box& b) const {
  const std::int32_t cx = static_cast<std::int32_t>(std::int64_t{b.x} + b.width / 2);
  const std::int32_t cy = static_cast<std::int32_t>(std::int64_t{b.y} + b.height / 2);
  std::optional<GemMatch> best;
  for (const Template& t : static_templates) {
    const double aspect = static_cast<double>(t.width) / std::max(t.height, 1);
    std::vector<std::int32_t> widths;
    for (double base : {static_cast<double>(b.width), b.height * aspect})
      for (double factor : {0.96, 1.00, 1.04, 1.08, 1.12, 1.16}) {
        std::int32_t w = match::round_to_pixel(base * factor);
        if (w > 0) widths.push_back(w);
      }
    std::sort(widths.begin(), widths.end());
    widths.erase(std::unique(widths.begin(), widths.end()), widths.end());
    for (std::int32_t w : widths) {
      GemMatch candidate{t.gem_amount, t.label, 0.0, cx, cy, w, match::round_to_pixel(w / aspect)};
      auto m = verify_static(gray, candidate);
      if (m && (!best || m->confidence >= best->confidence)) best = m;
    }
  }
  return best;
}

}  // namespace detector
