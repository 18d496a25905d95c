#pragma once
// The template-matching gem detector: the template type, the stateless matching operations
// under the names callers know them by (the multi-scale search itself is detector/scales.cpp,
// which the screen controls use without the detector), the static-gem searches, and the state
// of the moving-gem search (its operations live in detector/moving.cpp).
//
// Images are 8-bit OpenCV matrices (colour in BGR order); positions are match centres in
// the searched image's pixels; every match uses TM_CCOEFF_NORMED.
#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include "detector/scales.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace screen_controls {
class ScaleCache;
}
namespace vision {
struct Detection;
class Detections;
}

namespace detector {

using Clock = std::chrono::steady_clock;

struct Template {
  std::optional<std::uint32_t> gem_amount;
  std::string label;
  std::optional<std::int32_t> reference_width;
  std::optional<std::int32_t> reference_height;
  cv::Mat image;       // one channel
  cv::Mat half_image;  // moving-gem variants only
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool fine_only = false;  // tried only in the second pass of the moving-gem search
};

struct GemMatch {
  std::optional<std::uint32_t> gem_amount;
  std::string label;
  double confidence = 0.0;
  std::int32_t x = 0;  // centre
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The multi-scale search's results (detector/scales.hpp).
using ScaledMatch = scales::ScaledMatch;
using PointMatch = scales::PointMatch;
using SizedMatch = scales::SizedMatch;

// A box with its top-left corner, as the detector model reports it.
struct Box {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// One detector-model "moving_gem" detection in frame pixels (top-left corner).
struct ModelProposal {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  double score = 0.0;
};

// The detector model's "moving_gem" detections of a frame, in list order.
std::vector<ModelProposal> moving_gem_proposals(const vision::Detections& detections);
// A detection's box, for confirm_static.
Box box_of(const vision::Detection& detection);

// A point as fractions of a frame's width and height.
struct Fraction {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const Fraction&) const = default;
};
// The battle HUD's centre observed by the caller, or none.
using HudObservation = std::optional<Fraction>;

struct DetectionRoi {
  double x_min = 0.0;
  double y_min = 0.0;
  double x_max = 1.0;
  double y_max = 1.0;
};

// The window lets the user choose a static threshold within this range; anything else
// (including a config.yaml value) is brought into it before a search uses it.
inline constexpr double STATIC_THRESHOLD_MIN = 0.1;
inline constexpr double STATIC_THRESHOLD_MAX = 1.0;
inline constexpr double STATIC_THRESHOLD_DEFAULT = 0.8;
double clamp_static_threshold(double value);

class GemDetector {
 public:
  GemDetector();
  ~GemDetector();
  GemDetector(GemDetector&&) noexcept;
  GemDetector& operator=(GemDetector&&) noexcept;
  GemDetector(const GemDetector&) = delete;
  GemDetector& operator=(const GemDetector&) = delete;

  // Never fails: problems are logged and skipped. A null node gives every default with only
  // the battle HUD templates.
  static GemDetector from_config(const YAML::Node& root);
  // A deep copy (images, scale caches with their content, moving-gem state).
  GemDetector clone() const;

  // ---- stateless template operations -------------------------------------------------
  static void load_template_into(const YAML::Node& entry, std::vector<Template>& templates);
  static std::vector<double> template_scales(double primary, std::optional<double> secondary);
  static bool usable_template(const cv::Mat& image);
  static std::optional<PointMatch> match_single_template(const cv::Mat& image, const cv::Mat& templ,
                                                         std::int32_t width, std::int32_t height,
                                                         double threshold);
  static std::optional<ScaledMatch> match_at_scales_detailed(const cv::Mat& image, const cv::Mat& templ,
                                                             const std::vector<double>& scales,
                                                             double threshold);
  static std::optional<GemMatch> best_match_with_grid(const cv::Mat& image, const std::vector<Template>& templates,
                                                      bool grid, double threshold);
  static std::optional<PointMatch> match_screen_template(const cv::Mat& image, const cv::Mat& templ,
                                                         double threshold);
  static std::optional<PointMatch> match_single_scaled(const cv::Mat& image, const cv::Mat& templ,
                                                       double threshold, double scale);
  static std::optional<SizedMatch> match_single_scaled_sized(const cv::Mat& image, const cv::Mat& templ,
                                                             double threshold, double scale);
  static std::optional<GemMatch> match_configured_template(const cv::Mat& image, const YAML::Node& entry,
                                                           double threshold);

  // ---- static gem (greyscale frame at the device's resolution) -----------------------
  std::optional<GemMatch> detect_static(const cv::Mat& gray) const;
  // detect_static on a frame that differs only inside `changed` from one detect_static found
  // nothing on, while no scale cache has changed and no full search has fallen due since:
  // searches only the placements that overlap a changed rectangle, at the scales detect_static
  // would try (a template's learned scale, the shared scale and its neighbours, or the grid while
  // a scale is unknown). Nothing found there answers "none", as detect_static would; nullopt when
  // it cannot tell (a cache not yet on this frame size, or something found), and the caller then
  // runs detect_static.
  std::optional<std::optional<GemMatch>> detect_static_changed(const cv::Mat& gray,
                                                               const std::vector<cv::Rect>& changed) const;
  std::optional<GemMatch> verify_static(const cv::Mat& gray, const GemMatch& candidate) const;
  std::optional<GemMatch> confirm_static(const cv::Mat& gray, const Box& box) const;

  // ---- battle HUD and moving gem (detector/moving.cpp) -------------------------------
  bool is_main_screen(const cv::Mat& gray);
  bool main_screen_normalized(const cv::Mat& gray);
  bool track_hud(std::optional<Fraction> centre);
  std::optional<GemMatch> find_candidate(const cv::Mat& color, const cv::Mat& gray);
  std::optional<GemMatch> best_in_regions(const cv::Mat& image, const std::vector<cv::Rect>& regions) const;
  std::optional<GemMatch> detect_moving(const cv::Mat& color, const cv::Mat& gray, Clock::time_point captured);
  std::optional<GemMatch> detect_moving_proposed(std::int32_t width, std::int32_t height, Clock::time_point captured,
                                                 HudObservation hud, const std::vector<ModelProposal>& proposals);
  // detect_moving with the battle HUD check already made on this frame by a detector with
  // the same HUD templates: `hud` is where that check left last_hud, `scale` its hud_scale.
  // Answers as detect_moving does, without checking the HUD again.
  std::optional<GemMatch> detect_moving_seen(const cv::Mat& color, const cv::Mat& gray, Clock::time_point captured,
                                             HudObservation hud, double scale);
  std::optional<GemMatch> confirm_candidate(std::optional<GemMatch> candidate, std::int32_t width,
                                            std::int32_t height, Clock::time_point captured);
  // `now` is the clock reading the capture's age is measured against.
  GemMatch predict_moving_target(const GemMatch& match, std::int32_t width, std::int32_t height,
                                 Clock::time_point captured, double lead_secs,
                                 Clock::time_point now = Clock::now()) const;
  void reset_moving_track();
  struct KnownHud {
    HudObservation centre;
    double scale = 1.0;
  };
  std::optional<GemMatch> moving_search(const cv::Mat& color, const cv::Mat& gray, Clock::time_point captured,
                                        const KnownHud* known);
  // The orbit centre in use: the HUD-moved one when known, else the configured one.
  std::optional<Fraction> orbit_centre_in_use() const;

  // ---- configuration -----------------------------------------------------------------
  double static_threshold = STATIC_THRESHOLD_DEFAULT;
  std::vector<Template> static_templates;
  // One per static template, same order; each cache carries its own lock.
  std::vector<std::unique_ptr<screen_controls::ScaleCache>> static_scale_caches;
  double moving_threshold = 0.75;
  std::uint32_t confirm_frames = 2;
  std::uint32_t max_color_candidates = 30;
  double max_confirmation_shift_px = 700.0;
  bool color_prefilter = true;
  std::optional<Fraction> orbit_center;
  std::optional<double> hud_y;
  std::optional<DetectionRoi> detection_roi;
  std::vector<Template> moving_templates;
  std::vector<Template> hud_templates;
  std::int32_t hud_template_width = 0;

  // ---- moving-gem state --------------------------------------------------------------
  std::string status = "waiting_for_capture";
  double hud_scale = 1.0;
  double frame_scale = 1.0;
  std::optional<Fraction> last_hud;
  std::optional<Fraction> dynamic_orbit_center;
  std::optional<GemMatch> previous_candidate;
  std::optional<Clock::time_point> previous_capture;
  std::uint32_t consecutive = 0;
  std::optional<double> angular_velocity;
};

}  // namespace detector
