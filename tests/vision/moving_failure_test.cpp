// The moving-gem search never fails: a failure of its colour half that is not an OpenCV
// error (here: memory refused to the thread that does that half) means no candidate.
// A program of its own, as it replaces the allocator.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "detector/detector.hpp"
#include "detector/match.hpp"

namespace {
std::atomic<bool> refusing{false};
std::thread::id allowed;  // written before `refusing` is set
}  // namespace

void* operator new(std::size_t n) {
  if (refusing.load() && std::this_thread::get_id() != allowed) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(MovingGem, AColourHalfThatFailsOtherwiseThanOpenCvGivesNoCandidate) {
  // The matching and OpenCV's own work stay on the calling thread: the one thread the search
  // starts itself is the colour half's.
  cv::setNumThreads(0);
  detector::match::set_threads(1);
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

  allowed = std::this_thread::get_id();
  refusing.store(true);
  std::optional<detector::GemMatch> found;
  bool threw = false;
  try {
    found = d.detect_moving(color, gray, detector::Clock::now());
  } catch (...) {
    threw = true;
  }
  refusing.store(false);
  EXPECT_FALSE(threw);
  EXPECT_FALSE(found);
  EXPECT_EQ(d.status, "image_processing_failed");
}

}  // namespace
