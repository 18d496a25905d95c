// Building the detector from config.yaml: settings with their clamps, template entries,
// moving-gem variants, the battle HUD sizes and the deep copy.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "detector/detector.hpp"
#include "detector/moving.hpp"
#include "environment.hpp"
#include "fixtures.hpp"
#include "fake_host.hpp"
#include "log_capture.hpp"
#include "resources.hpp"
#include "temp_dir.hpp"

namespace {

using detector::GemDetector;
namespace fx = detector_fixtures;

class Config : public ::testing::Test {
 protected:
  fx::TemplateEnvironment env;
  GemDetector moving(const std::string& settings) {
    return GemDetector::from_config(YAML::Load("moving_gem:\n  enabled: true\n" + settings));
  }
};

TEST_F(Config, EmptyConfigurationHasOnlyTheHudSizes) {
  auto d = GemDetector::from_config(YAML::Node());
  EXPECT_TRUE(d.static_templates.empty());
  EXPECT_TRUE(d.moving_templates.empty());
  EXPECT_DOUBLE_EQ(d.static_threshold, 0.8);
  EXPECT_DOUBLE_EQ(d.moving_threshold, 0.75);
  EXPECT_EQ(d.confirm_frames, 2u);
  EXPECT_EQ(d.status, "waiting_for_capture");
  ASSERT_EQ(d.hud_templates.size(), 8u);
  EXPECT_EQ(d.hud_template_width, 150);
  std::vector<int> widths;
  for (const auto& t : d.hud_templates) widths.push_back(t.width);
  EXPECT_EQ(widths, (std::vector<int>{98, 120, 135, 150, 165, 180, 210, 225}));
  for (const auto& t : d.hud_templates) EXPECT_EQ(t.label, "battle stats");
}

TEST(ConfigWithoutTemplates, MissingTemplatesNameWhereTheyWereLookedFor) {
  // No template folder at all: no warning for the built-in look-up, the listed one names its
  // file and the places looked at; no line carries an empty path.
  testing_support::FakeAppHandle app;
  testing_support::TempDir home;
  app.resources = home / "resources";
  app.data = home / "data";
  app.logs = home / "logs";
  unsetenv("QUARNIX_TEMPLATE_DIR");
  resources::testing::reset();
  resources::init(app);
  testing_support::LogCapture logs;
  auto d = GemDetector::from_config(YAML::Load("static_gem: {enabled: true, templates: [{path: templates/static_gem.png}]}"));
  EXPECT_TRUE(d.static_templates.empty());
  EXPECT_TRUE(d.hud_templates.empty());
  bool hud = false, listed = false;
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find(" from  "), std::string::npos) << r.message;
    EXPECT_FALSE(r.message.ends_with(": ")) << r.message;
    if (r.message.starts_with("Battle stats template not found: templates/stats.png")) {
      hud = true;
      EXPECT_NE(r.level, logging::Level::Warn) << r.message;
    }
    if (r.message.starts_with("Template 'static_gem' not found: templates/static_gem.png looked for in ")) {
      listed = true;
      EXPECT_NE(r.message.find((home / "resources" / "templates" / "static_gem.png").string()), std::string::npos) << r.message;
      EXPECT_EQ(r.level, logging::Level::Warn);
    }
  }
  EXPECT_TRUE(hud);
  EXPECT_TRUE(listed);
  resources::testing::reset();
}

TEST_F(Config, DisabledSectionsKeepTheirDefaults) {
  auto d = GemDetector::from_config(YAML::Load(R"(
static_gem: {match_threshold: 0.5, templates: [{path: templates/static_gem.png}]}
moving_gem: {enabled: "true", match_threshold: 0.9, templates: [{path: templates/moving_gem.png}]}
)"));
  EXPECT_TRUE(d.static_templates.empty());
  EXPECT_DOUBLE_EQ(d.static_threshold, 0.8);
  EXPECT_TRUE(d.moving_templates.empty());
  EXPECT_DOUBLE_EQ(d.moving_threshold, 0.75);
}

TEST_F(Config, MovingSettingsAreClamped) {
  struct Case {
    std::string yaml;
    double threshold;
    unsigned confirm;
    unsigned candidates;
    double shift;
  } cases[] = {
      {"", 0.55, 2, 30, 700},
      {"  match_threshold: 0.3\n", 0.55, 2, 30, 700},
      {"  match_threshold: 1.4\n  confirm_frames: 0\n", 1.0, 1, 30, 700},
      {"  confirm_frames: 25\n  max_color_candidates: 0\n", 0.55, 10, 1, 700},
      {"  confirm_frames: 2.5\n  max_color_candidates: 99\n", 0.55, 2, 60, 700},
      {"  max_color_candidates: -3\n  max_confirmation_shift_px: 2000\n", 0.55, 2, 30, 1500},
      {"  max_confirmation_shift_px: -5\n  match_threshold: .nan\n", 0.55, 2, 30, 0},
  };
  for (const auto& c : cases) {
    auto d = moving(c.yaml);
    EXPECT_DOUBLE_EQ(d.moving_threshold, c.threshold) << c.yaml;
    EXPECT_EQ(d.confirm_frames, c.confirm) << c.yaml;
    EXPECT_EQ(d.max_color_candidates, c.candidates) << c.yaml;
    EXPECT_DOUBLE_EQ(d.max_confirmation_shift_px, c.shift) << c.yaml;
  }
}

TEST_F(Config, StaticThresholdIsBroughtIntoTheWindowsRange) {
  // The window offers 0.1 .. 1; a config value outside it must not make every patch a gem.
  for (auto [text, expected] : std::vector<std::pair<std::string, double>>{
           {"0.3", 0.3}, {"0.05", 0.1}, {"-1", 0.1}, {"2", 1.0}, {".nan", 0.8}, {"'0.5'", 0.8}}) {
    auto d = GemDetector::from_config(YAML::Load("static_gem: {enabled: true, match_threshold: " + text + "}"));
    EXPECT_DOUBLE_EQ(d.static_threshold, expected) << text;
  }
  EXPECT_DOUBLE_EQ(detector::clamp_static_threshold(0.0), 0.1);
}

TEST_F(Config, OrbitCentreAndRoi) {
  auto d = moving("  orbit_center: {x: 1.2, y: 0.4, hud_y: 0.1}\n  detection_roi: {x_min: 0.2, y_max: 0.7}\n");
  EXPECT_FALSE(d.orbit_center);
  ASSERT_TRUE(d.hud_y);
  EXPECT_DOUBLE_EQ(*d.hud_y, 0.1);
  ASSERT_TRUE(d.detection_roi);
  EXPECT_DOUBLE_EQ(d.detection_roi->x_min, 0.2);
  EXPECT_DOUBLE_EQ(d.detection_roi->y_min, 0.0);
  EXPECT_DOUBLE_EQ(d.detection_roi->x_max, 1.0);
  EXPECT_DOUBLE_EQ(d.detection_roi->y_max, 0.7);
  auto e = moving("  orbit_center: {x: 0.5, y: 0.4, hud_y: 3}\n");
  ASSERT_TRUE(e.orbit_center);
  EXPECT_EQ(*e.orbit_center, (detector::Fraction{0.5, 0.4}));
  EXPECT_FALSE(e.hud_y);
}

TEST_F(Config, RotationStepsAndFineOnlyVariants) {
  std::string entry = "  templates: [{path: " + env.path("moving_gem.png") + ", label: g}]\n";
  auto d = moving(entry);
  ASSERT_EQ(d.moving_templates.size(), 24u);
  int fine = 0;
  for (const auto& t : d.moving_templates) {
    fine += t.fine_only;
    EXPECT_EQ(t.gem_amount, 2u);
    EXPECT_EQ(t.half_image.cols, t.width / 2);
    EXPECT_EQ(t.image.channels(), 1);
  }
  EXPECT_EQ(fine, 12);
  EXPECT_EQ(d.moving_templates[1].label, "g@1.00x@15°");
  EXPECT_TRUE(d.moving_templates[1].fine_only);
  EXPECT_FALSE(d.moving_templates[2].fine_only);

  auto twenty = moving("  rotation_step_deg: 20\n" + entry);
  ASSERT_EQ(twenty.moving_templates.size(), 18u);
  for (const auto& t : twenty.moving_templates) EXPECT_FALSE(t.fine_only);
  for (std::string bad : {"0", "400", "-5", "7.5"})
    EXPECT_EQ(moving("  rotation_step_deg: " + bad + "\n" + entry).moving_templates.size(), 24u) << bad;
}

TEST_F(Config, ScaleListsOfMovingEntries) {
  auto labels = [&](const std::string& scales) {
    auto d = moving("  rotation_step_deg: 360\n  templates: [{path: templates/moving_gem.png, label: g, scales: " +
                    scales + "}]\n");
    std::vector<std::string> out;
    for (const auto& t : d.moving_templates) out.push_back(t.label);
    return out;
  };
  EXPECT_EQ(labels("[2, 0.05, 'a', 1, 2]"), (std::vector<std::string>{"g@1.00x@0°", "g@2.00x@0°"}));
  EXPECT_EQ(labels("[5]"), (std::vector<std::string>{"g@1.00x@0°"}));
  EXPECT_EQ(labels("big"), (std::vector<std::string>{"g@1.00x@0°"}));
  EXPECT_EQ(labels("0.5"), (std::vector<std::string>{"g@0.50x@0°"}));
}

TEST_F(Config, StaticEntriesCropsAndLogs) {
  testing_support::LogCapture logs;
  auto d = GemDetector::from_config(YAML::Load(R"(
static_gem:
  enabled: true
  templates:
    - {path: templates/static_gem.png, crop: {x: 10, y: 10, width: 40, height: 30}, gem_amount: -1}
    - {path: templates/static_gem.png, crop: {x: 0, y: 0, width: 0, height: 30}}
    - {path: templates/static_gem.png, crop: {x: 80, y: 0, width: 20, height: 30}}
    - {path: templates/static_gem.png, crop: {x: -1, y: 0, width: 20, height: 30}}
    - {path: templates/missing.png, label: nothing}
    - {label: no_path}
    - {path: templates/static_gem.png, reference_width: 0, reference_height: 2400, gem_amount: 6}
)"));
  ASSERT_EQ(d.static_templates.size(), 2u);
  EXPECT_EQ(d.static_templates[0].label, "static_gem");
  EXPECT_EQ(d.static_templates[0].width, 40);
  EXPECT_EQ(d.static_templates[0].height, 30);
  EXPECT_FALSE(d.static_templates[0].gem_amount);
  EXPECT_FALSE(d.static_templates[1].reference_width);
  EXPECT_EQ(d.static_templates[1].reference_height, 2400);
  EXPECT_EQ(d.static_templates[1].gem_amount, 6u);
  EXPECT_EQ(d.static_scale_caches.size(), 2u);
  int invalid = 0;
  for (const auto& r : logs.records()) invalid += r.message == "Invalid source crop for template 'static_gem' — skipping";
  EXPECT_EQ(invalid, 3);
  EXPECT_TRUE(logs.contains("Could not load template 'nothing' from "));
  EXPECT_TRUE(logs.contains("Loaded template 'static_gem' (40x30) from "));
  EXPECT_TRUE(logs.contains("Detector ready — 2 static template(s), 0 moving template(s)"));
}

TEST_F(Config, MovingEntryLogsAndRoiLine) {
  testing_support::LogCapture logs;
  auto d = moving("  detection_roi: {x_min: 0.1, y_min: 0.2, x_max: 0.9, y_max: 0.8}\n"
                  "  templates: [{path: templates/moving_gem.png, label: orbit, scales: [1, 1.2]}]\n");
  EXPECT_EQ(d.moving_templates.size(), 48u);
  EXPECT_TRUE(logs.contains("Loaded template 'orbit' (70x70) with 48 rotations (every 15°) from templates/moving_gem.png"));
  EXPECT_TRUE(logs.contains("Moving gem ROI set: x=[0.10,0.90] y=[0.20,0.80]"));
}

TEST_F(Config, ForegroundKeepsPinkAndWhiteOnly) {
  cv::Mat px(1, 4, CV_8UC3);
  px.at<cv::Vec3b>(0, 0) = {255, 255, 255};  // white
  px.at<cv::Vec3b>(0, 1) = {0, 0, 255};      // red, hue 0
  cv::Mat hsv(1, 1, CV_8UC3, cv::Scalar(150, 200, 200)), bgr;
  cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
  px.at<cv::Vec3b>(0, 2) = bgr.at<cv::Vec3b>(0, 0);  // pink, hue 150
  px.at<cv::Vec3b>(0, 3) = {90, 90, 90};             // dull grey
  cv::Mat fg = detector::moving::foreground(px), grey = fx::gray_of(px);
  EXPECT_EQ(fg.at<std::uint8_t>(0, 0), 255);
  EXPECT_EQ(fg.at<std::uint8_t>(0, 1), 0);
  EXPECT_EQ(fg.at<std::uint8_t>(0, 2), grey.at<std::uint8_t>(0, 2));
  EXPECT_EQ(fg.at<std::uint8_t>(0, 3), 0);
}

TEST_F(Config, CloneIsDeepAndIndependent) {
  auto d = GemDetector::from_config(env.config());
  d.consecutive = 1;
  d.status = "confirming_candidate";
  auto copy = d.clone();
  ASSERT_EQ(copy.moving_templates.size(), d.moving_templates.size());
  EXPECT_NE(copy.moving_templates[0].image.data, d.moving_templates[0].image.data);
  EXPECT_NE(copy.static_templates[0].image.data, d.static_templates[0].image.data);
  EXPECT_EQ(copy.static_scale_caches.size(), 1u);
  EXPECT_EQ(copy.consecutive, 1u);
  EXPECT_EQ(copy.status, "confirming_candidate");
  copy.moving_templates[0].image.setTo(0);
  EXPECT_TRUE(GemDetector::usable_template(d.moving_templates[0].image));
}

}  // namespace
