// The moving-gem search never fails: a failure of its colour half that is not an OpenCV
// error (here: memory refused) means no candidate.
// A program of its own, as it replaces the allocator.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cstdlib>
#include <new>

#include "detector/detector.hpp"

namespace {
std::atomic<bool> refusing{false};
}  // namespace

void* operator new(std::size_t n) {
  if (refusing.load()) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(MovingGem, AColourHalfThatFailsOtherwiseThanOpenCvGivesNoCandidate) {
  cv::setNumThreads(0);
  cv::Mat hud(20, 40, CV_8UC1);
  cv::randu(hud, 0, 256);
  detector::GemDetector d;
  detector::Template h;
  h.label = "battle stats";
  h.image = hud;
  h.width = 40;
  h.height = 20;
  d.hud_templates = {h};
  d.hud_template_width = 40;
  detector::Template gem;
  gem.gem_amount = 2;
  gem.label = "gem";
  gem.image = cv::Mat(40, 40, CV_8UC1, cv::Scalar(200));
  gem.width = gem.height = 40;
  d.moving_templates = {gem};
  d.color_prefilter = true;

  cv::Mat gray(1920, 1080, CV_8UC1, cv::Scalar(30));
  hud.copyTo(gray(cv::Rect(900, 100, 40, 20)));
  cv::Mat color(1920, 1080, CV_8UC3, cv::Scalar(30, 30, 30));
  cv::rectangle(color, cv::Rect(500, 800, 40, 40), cv::Scalar(200, 60, 220), cv::FILLED);  // a pink blob
  ASSERT_TRUE(d.is_main_screen(gray));
  const auto hud_seen = d.last_hud;
  ASSERT_TRUE(hud_seen);

  // With the HUD already seen the colour half runs on this thread whatever the helpers do; the
  // frames are at working size and the status has room for its words, so the colour half is
  // the first to ask for memory.
  d.status.reserve(64);
  refusing.store(true);
  std::optional<detector::GemMatch> found;
  bool threw = false;
  try {
    found = d.detect_moving_seen(color, gray, detector::Clock::now(), hud_seen, d.hud_scale);
  } catch (...) {
    threw = true;
  }
  refusing.store(false);
  EXPECT_FALSE(threw);
  EXPECT_FALSE(found);
  EXPECT_EQ(d.status, "image_processing_failed");
}

}  // namespace
