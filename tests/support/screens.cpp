#include "screens.hpp"

#include "util/png.hpp"
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <variant>

#include "daily_gems.hpp"
#include "event_rewards.hpp"
#include "fake_host.hpp"
#include "guild_rewards.hpp"
#include "missions.hpp"
#include "ocr_helper.hpp"
#include "process.hpp"
#include "resources.hpp"
#include "run_controls.hpp"
#include "temp_dir.hpp"
#include "workshop.hpp"
#include "test_paths.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

struct Environment {
  testing_support::TempDir dir;
  testing_support::FakeAppHandle app;
  std::atomic<int> next{0};

  Environment() {
    remove_at_exit(dir.path());
    nlohmann::json request{{"templates_dir", (dir.path() / "templates").string()}, {"templates", "*"}};
    run(request);
    app.resources = dir.path();
    app.data = dir / "data";
    app.logs = dir / "logs";
    setenv("QUARNIX_TEMPLATE_DIR", (dir.path() / "templates").c_str(), 1);
    // Real recognition through this program's helper child; no command line set by the caller.
    setenv("MAVRIKON_OCR_HELPER", MAVRIKON_EXE, 1);
    unsetenv("QUARNIX_TESSERACT");
    resources::testing::reset();
    resources::init(app);
    reset_readers();
    // These screens check what the readers make of a frame; a loaded machine may take longer
    // than the product's per-call OCR limit, whose own tests run without this fixture.
    ocr_helper::testing::set_call_limit(std::chrono::seconds(60));
    start_helper();
  }

  // Readings time out when the helper child is slow to start (a busy machine can take longer
  // than the start allowance to load the program): start it once here, with a start allowance
  // of the fixture's own, and wait until it answers, so the readings meet a running child.
  static void start_helper() {
    ocr_helper::testing::set_start_wait(std::chrono::seconds(120));
    struct Restore {
      ~Restore() { ocr_helper::testing::set_start_wait(std::nullopt); }
    } restore;
    cv::Mat sample(40, 120, CV_8UC1, cv::Scalar(20));
    cv::putText(sample, "42", cv::Point(30, 30), cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(240), 2);
    std::vector<unsigned char> png;
    png = util::png::encode(sample);
    const std::string bytes(png.begin(), png.end());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      auto outcome = ocr_helper::recognize(bytes, "7", false, std::chrono::seconds(30));
      if (std::holds_alternative<ocr_helper::Text>(outcome)) return;
      ocr_helper::testing::reset_this_thread();
    }
    throw std::runtime_error("the OCR helper child did not answer within two minutes");
  }

  nlohmann::json run(const nlohmann::json& request) {
    const fs::path file = dir / ("request-" + std::to_string(next++) + ".json");
    std::ofstream(file) << request.dump();
    process::Command cmd{MAVRIKON_PYTHON, {std::string(MAVRIKON_TESTS_DIR) + "/support/compose_screens.py", file.string()}};
    auto out = process::output_with_timeout(cmd, std::nullopt, std::chrono::seconds(120));
    if (!out || !out->success())
      throw std::runtime_error("compose_screens.py failed: " + (out ? out->stderr_bytes : out.error().message));
    return nlohmann::json::parse(out->stdout_bytes);
  }
};

Environment& environment() {
  static Environment* env = new Environment();
  return *env;
}

}  // namespace

cv::Rect Screen::box(const std::string& name) const {
  auto it = boxes.find(name);
  if (it == boxes.end()) throw std::runtime_error("no control " + name + " on this screen");
  return it->second;
}

screen_controls::Target Screen::target(const std::string& name, double confidence) const {
  return screen_controls::Target{box(name), confidence};
}

std::vector<Screen> compose(const std::vector<Layout>& layouts) {
  Environment& env = environment();
  nlohmann::json screens = nlohmann::json::array();
  for (const auto& l : layouts) {
    const fs::path out = env.dir / ("screen-" + std::to_string(env.next++) + ".png");
    screens.push_back({{"out", out.string()}, {"width", l.width}, {"height", l.height}, {"items", l.items}});
  }
  nlohmann::json result = env.run({{"screens", screens}});
  std::vector<Screen> frames;
  for (const auto& s : result.at("screens")) {
    Screen frame;
    frame.color = util::png::read_file(s.at("out").get<std::string>(), util::png::Mode::color);
    cv::cvtColor(frame.color, frame.gray, cv::COLOR_BGR2GRAY);
    for (const auto& c : s.at("controls")) {
      const auto& b = c.at("box");
      frame.boxes[c.at("control").get<std::string>()] = cv::Rect(b[0], b[1], b[2], b[3]);
    }
    std::error_code ec;
    fs::remove(s.at("out").get<std::string>(), ec);
    frames.push_back(std::move(frame));
  }
  return frames;
}

Screen compose_one(const Layout& layout) { return compose({layout}).front(); }

const fs::path& template_dir() {
  static const fs::path dir = environment().dir.path() / "templates";
  return dir;
}

void reset_readers() {
  missions::testing::reset_detectors();
  run_controls::testing::reset_detector();
  daily_gems::testing::reset_detector();
  event_rewards::testing::reset_detector();
  guild_rewards::testing::reset_detectors();
}

WithoutTemplate::WithoutTemplate(std::vector<std::string> names) : names_(std::move(names)) {
  for (const auto& n : names_) fs::rename(template_dir() / n, template_dir() / (n + ".away"));
  reset_readers();
}

WithoutTemplate::~WithoutTemplate() {
  for (const auto& n : names_) fs::rename(template_dir() / (n + ".away"), template_dir() / n);
  reset_readers();
}

vision::Detections detections(const std::vector<std::pair<std::string, cv::Rect>>& items, double score) {
  std::vector<vision::Detection> out;
  for (const auto& [label, r] : items) out.push_back(vision::Detection{label, score, r.x, r.y, r.width, r.height});
  return vision::Detections(std::move(out));
}

nlohmann::json control(const std::string& name, double fx, double fy, const std::string& look) {
  nlohmann::json item{{"control", name}, {"at", {fx, fy}}};
  if (!look.empty()) item["look"] = look;
  return item;
}

nlohmann::json text(const std::string& value, double fx, double fy, int px, const std::string& anchor) {
  return {{"text", value}, {"at", {fx, fy}}, {"px", px}, {"anchor", anchor}};
}

nlohmann::json dot(double fx, double fy, int r) { return {{"dot", {fx, fy}}, {"r", r}}; }

nlohmann::json drawn_natively(nlohmann::json items) {
  for (auto& item : items)
    if (item.contains("control")) item["native"] = true;
  return items;
}

}  // namespace testing_support

namespace testing_support {

namespace {
void difference(const nlohmann::ordered_json& a, const nlohmann::ordered_json& e, const std::string& path, int slack,
                double min_confidence, std::string& out) {
  if (!out.empty()) return;
  if (e.is_object()) {
    if (!a.is_object()) {
      out = path + ": expected an object, got " + a.dump();
      return;
    }
    std::vector<std::string> ak, ek;
    for (auto it = a.begin(); it != a.end(); ++it) ak.push_back(it.key());
    for (auto it = e.begin(); it != e.end(); ++it) ek.push_back(it.key());
    if (ak != ek) {
      out = path + ": keys differ: " + nlohmann::json(ak).dump() + " vs " + nlohmann::json(ek).dump();
      return;
    }
    for (const auto& k : ek) {
      if (k == "confidence") {
        if (!a[k].is_number() || a[k].get<double>() < min_confidence) out = path + ".confidence too low: " + a[k].dump();
        continue;
      }
      difference(a[k], e[k], path + "." + k, slack, min_confidence, out);
    }
    return;
  }
  if (e.is_array()) {
    if (!a.is_array() || a.size() != e.size()) {
      out = path + ": expected " + e.dump() + ", got " + a.dump();
      return;
    }
    for (std::size_t i = 0; i < e.size(); ++i)
      difference(a[i], e[i], path + "[" + std::to_string(i) + "]", slack, min_confidence, out);
    return;
  }
  const bool boxy = path.ends_with(".x") || path.ends_with(".y") || path.ends_with(".width") ||
                    path.ends_with(".height");
  if (boxy && a.is_number_integer() && e.is_number_integer()) {
    if (std::abs(a.get<long long>() - e.get<long long>()) > slack) out = path + ": " + a.dump() + " vs " + e.dump();
    return;
  }
  if (a != e) out = path + ": got " + a.dump() + ", expected " + e.dump();
}
}  // namespace

std::string json_difference(const nlohmann::ordered_json& actual, const nlohmann::ordered_json& expected, int slack,
                            double min_confidence) {
  std::string out;
  difference(actual, expected, "", slack, min_confidence, out);
  return out;
}

nlohmann::ordered_json bounds_json(const cv::Rect& b) {
  nlohmann::ordered_json out;
  out["x"] = b.x;
  out["y"] = b.y;
  out["width"] = b.width;
  out["height"] = b.height;
  return out;
}

nlohmann::ordered_json target_json(const cv::Rect& box) {
  nlohmann::ordered_json out;
  out["bounds"] = bounds_json(box);
  out["confidence"] = 1.0;
  return out;
}

}  // namespace testing_support

namespace testing_support {
std::size_t count_messages(const testing_support::LogCapture& logs, const std::string& message) {
  std::size_t n = 0;
  for (const auto& r : logs.records()) n += r.message == message;
  return n;
}

cv::Mat texture(int w, int h, unsigned seed) {
  cv::Mat m(h, w, CV_8UC1);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) m.at<unsigned char>(y, x) = static_cast<unsigned char>(rng() % 256);
  cv::GaussianBlur(m, m, {5, 5}, 1.5);
  return m;
}

}  // namespace testing_support
