#include "fixtures.hpp"

#include "util/png.hpp"
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace detector_fixtures {

cv::Mat texture(cv::Size size, std::uint64_t seed, int lo, int hi, double blur) {
  cv::RNG rng(seed);
  cv::Mat noise(size, CV_32F);
  rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), blur);
  cv::normalize(noise, noise, lo, hi, cv::NORM_MINMAX);
  cv::Mat out;
  noise.convertTo(out, CV_8U);
  return out;
}

namespace {

void star(cv::Mat& image, cv::Point centre, int radius, cv::Scalar colour, double turn) {
  std::vector<cv::Point> points;
  for (int i = 0; i < 10; ++i) {
    double r = i % 2 == 0 ? radius : radius * 0.45;
    double a = turn + i * CV_PI / 5.0;
    points.emplace_back(centre.x + int(std::lround(r * std::cos(a))), centre.y + int(std::lround(r * std::sin(a))));
  }
  cv::fillPoly(image, std::vector<std::vector<cv::Point>>{points}, colour, cv::LINE_AA);
}

cv::Mat gem_button(std::uint64_t panel_seed, std::uint64_t inner_seed, double star_turn, double gem_gain,
                   bool square = false) {
  const cv::Size size(90, 90);
  cv::Mat panel = texture(size, panel_seed, 50, 110);
  cv::Mat inner = texture(size, inner_seed, 130, 250);
  cv::Mat disc = cv::Mat::zeros(size, CV_8U);
  if (square)
    cv::rectangle(disc, {22, 12}, {67, 77}, 255, cv::FILLED);
  else
    cv::circle(disc, {45, 45}, 32, 255, cv::FILLED, cv::LINE_AA);
  if (square)
    cv::circle(inner, {45, 45}, 14, 40, 5);
  else
    star(inner, {45, 45}, 22, 255, star_turn);
  cv::Mat out = panel.clone();
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      double a = disc.at<std::uint8_t>(y, x) / 255.0;
      double g = inner.at<std::uint8_t>(y, x) * gem_gain;
      out.at<std::uint8_t>(y, x) = cv::saturate_cast<std::uint8_t>(a * g + (1 - a) * panel.at<std::uint8_t>(y, x));
    }
  cv::rectangle(out, {4, 4}, {85, 85}, 200, 2);
  return out;
}

cv::Mat gem_shape(int size, bool diamond, std::uint64_t seed, double gain) {
  cv::Mat out = cv::Mat::zeros(size, size, CV_8UC3);
  cv::Mat shade = texture({size, size}, seed, 175, 255);
  cv::Mat mask = cv::Mat::zeros(size, size, CV_8U);
  int c = size / 2, r = int(size * 0.44);
  if (diamond) {
    std::vector<cv::Point> pts{{c, c - r}, {c + r, c}, {c, c + r}, {c - r, c}};
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{pts}, 255);
  } else {
    cv::circle(mask, {c, c}, r, 255, cv::FILLED);
  }
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      if (!mask.at<std::uint8_t>(y, x)) continue;
      double v = shade.at<std::uint8_t>(y, x) * gain;
      // Magenta: hue about 150 on OpenCV's 0..179 scale, strong saturation.
      out.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<std::uint8_t>(v), cv::saturate_cast<std::uint8_t>(v * 0.2),
                                          cv::saturate_cast<std::uint8_t>(v));
    }
  cv::Scalar white = cv::Scalar::all(255 * gain);
  if (diamond) {
    cv::line(out, {c - r / 2, c - r / 3}, {c, c - r + 6}, white, 3);
    cv::circle(out, {c - r / 4, c - r / 6}, 4, white, cv::FILLED);
    cv::line(out, {c + 2, c + r / 2}, {c + r / 2, c + 2}, white, 2);
  } else {
    cv::circle(out, {c + r / 3, c + r / 3}, 6, white, cv::FILLED);
    cv::line(out, {c - r / 2, c + r / 4}, {c + r / 4, c - r / 2}, white, 2);
  }
  return out;
}

}  // namespace

cv::Mat static_gem(std::uint64_t seed) { return gem_button(3, seed, -CV_PI / 2, 1.0); }
cv::Mat static_gem_animated(int phase) {
  const double wave = std::sin(phase * CV_PI / 4.0);
  return gem_button(3, 11, -CV_PI / 2 + 0.05 * wave, 0.96 + 0.04 * wave);
}
cv::Mat static_look_alike() { return gem_button(4, 97, -CV_PI / 2 + CV_PI / 5, 1.0, true); }
cv::Mat static_dim() { return gem_button(3, 11, -CV_PI / 2, 0.3); }

cv::Mat moving_gem(int size) { return gem_shape(size, true, 21, 1.0); }
cv::Mat moving_look_alike(int size) { return gem_shape(size, false, 77, 1.0); }
cv::Mat moving_dim(int size) { return gem_shape(size, true, 21, 0.33); }

cv::Mat hud_panel() {
  cv::Mat out = texture({150, 54}, 41, 40, 120, 3.5);
  cv::rectangle(out, {2, 2}, {147, 51}, 230, 3);
  for (int i = 0; i < 4; ++i) cv::rectangle(out, {10 + 34 * i, 12}, {30 + 34 * i, 40 - 5 * i}, 210 - 20 * i, cv::FILLED);
  return out;
}

cv::Mat background(cv::Size size, std::uint64_t seed) {
  cv::Mat t = texture(size, seed, 0, 60);
  std::vector<cv::Mat> ch{t + 60, t / 2 + 30, t / 3 + 20};
  cv::Mat out;
  cv::merge(ch, out);
  return out;
}

void paste(cv::Mat& frame, const cv::Mat& picture, cv::Point2d centre, double scale, bool keyed) {
  cv::Mat p = picture;
  if (p.channels() == 1) cv::cvtColor(p, p, cv::COLOR_GRAY2BGR);
  if (scale != 1.0) {
    cv::Size size(std::max(1, int(std::lround(p.cols * scale))), std::max(1, int(std::lround(p.rows * scale))));
    cv::resize(p, p, size, 0, 0, scale < 1.0 ? cv::INTER_AREA : cv::INTER_CUBIC);
  }
  int x = int(std::lround(centre.x - p.cols / 2.0)), y = int(std::lround(centre.y - p.rows / 2.0));
  cv::Rect target(x, y, p.cols, p.rows);
  if ((target & cv::Rect(0, 0, frame.cols, frame.rows)) != target) throw std::runtime_error("paste outside the frame");
  if (!keyed) {
    p.copyTo(frame(target));
    return;
  }
  cv::Mat grey;
  cv::cvtColor(p, grey, cv::COLOR_BGR2GRAY);
  p.copyTo(frame(target), grey > 8);
}

cv::Point2d orbit_at(cv::Size frame, double angle) {
  const double radius = 300.0 * frame.width / 1080.0;
  return cv::Point2d(0.5 * frame.width, 0.45 * frame.height) + radius * cv::Point2d(std::cos(angle), std::sin(angle));
}

void paste_hud(cv::Mat& frame) {
  paste(frame, hud_panel(), {HUD_X * frame.cols, HUD_Y * frame.rows}, frame.cols / 1080.0);
}

cv::Mat gray_of(const cv::Mat& bgr) {
  cv::Mat g;
  cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
  return g;
}

void write_png(const std::filesystem::path& path, const cv::Mat& image) {
  std::filesystem::create_directories(path.parent_path());
  if (!util::png::write_file(path.string(), image)) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace detector_fixtures
