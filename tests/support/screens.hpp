#pragma once
// Composed game screens for the screen-reader tests and benchmarks: the readers' templates
// drawn once per program (compose_screens.py beside this file) into a temporary template
// folder that the resource look-up uses, screens composed from them, and real OCR through this
// program's helper child.
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "screen_controls.hpp"
#include "vision.hpp"

namespace testing_support {

struct Screen {
  cv::Mat color;
  cv::Mat gray;
  // The pasted controls by template name (the last one of a name wins).
  std::map<std::string, cv::Rect> boxes;

  cv::Rect box(const std::string& name) const;
  screen_controls::Target target(const std::string& name, double confidence = 0.9) const;
};

// One screen to compose: size and the composer's items.
struct Layout {
  int width = 1080;
  int height = 2400;
  nlohmann::json items = nlohmann::json::array();
};

// A textured grey picture of that size, the same for the same seed: template matching needs
// contrast inside a template.
cv::Mat texture(int w, int h, unsigned seed);

// Composes every layout in one run of the composer.
std::vector<Screen> compose(const std::vector<Layout>& layouts);
Screen compose_one(const Layout& layout);

// The template folder in use; drawn on first use with every template the readers know.
const std::filesystem::path& template_dir();

// Drops every reader's detector, so the next reading loads the templates again.
void reset_readers();

// Moves a template out of the folder for the object's life (the readers are reset both ways).
class WithoutTemplate {
 public:
  explicit WithoutTemplate(std::vector<std::string> names);
  ~WithoutTemplate();
  WithoutTemplate(const WithoutTemplate&) = delete;
  WithoutTemplate& operator=(const WithoutTemplate&) = delete;

 private:
  std::vector<std::string> names_;
};

// Detections of the named labels at the given boxes.
vision::Detections detections(const std::vector<std::pair<std::string, cv::Rect>>& items, double score = 0.9);

// The items of a control centred on (fx, fy), a text, a red dot.
nlohmann::json control(const std::string& name, double fx, double fy, const std::string& look = "");
nlohmann::json text(const std::string& value, double fx, double fy, int px, const std::string& anchor = "mm");
nlohmann::json dot(double fx, double fy, int r = 14);
// The same items with every control drawn afresh at the frame's scale (the way the phone
// renders it) instead of resized from its template drawing.
nlohmann::json drawn_natively(nlohmann::json items);
// Frame sizes of other aspect ratios and densities than the reference screens: 16:9 at
// 1080 and 720 wide, and a 1440 x 3200 one.
inline const std::vector<std::pair<int, int>> OTHER_SIZES{{1080, 1920}, {1440, 3200}, {720, 1280}};

}  // namespace testing_support

namespace testing_support {
// Compares a reader's JSON with the expected one: same keys in the same order, "confidence"
// only at least `min_confidence` (expected values are not checked), box numbers within
// `slack` pixels; everything else equal. An empty answer means they agree.
std::string json_difference(const nlohmann::ordered_json& actual, const nlohmann::ordered_json& expected,
                            int slack = 3, double min_confidence = 0.75);
// {"bounds": {...}, "confidence": 1} of a box, for expected observations.
nlohmann::ordered_json target_json(const cv::Rect& box);
nlohmann::ordered_json bounds_json(const cv::Rect& box);
}  // namespace testing_support

#include "log_capture.hpp"
namespace testing_support {
// Records whose message is exactly the text.
std::size_t count_messages(const testing_support::LogCapture& logs, const std::string& message);
}  // namespace testing_support
