// Templates found at the device's size: the multi-scale search, the scale cache with its
// 5 s spacing and the shared scale list (on an injected clock), lit tests, all occurrences,
// the refinement and loading.
#include <gtest/gtest.h>

#include "util/png.hpp"
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <fstream>

#include "detector/match.hpp"
#include "fake_host.hpp"
#include "ocr_support.hpp"
#include "resources.hpp"
#include "screen_controls.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using screen_controls::Asset;
using screen_controls::ScaleCache;
using screen_controls::Target;

screen_controls::Instant g_now;

struct ScreenControls : ::testing::Test {
  void SetUp() override {
    g_now = screen_controls::Clock::now();
    screen_controls::testing::set_clock([] { return g_now; });
    screen_controls::testing::reset_shared();
  }
  void TearDown() override {
    screen_controls::testing::set_clock(nullptr);
    screen_controls::testing::reset_shared();
  }
  static Asset asset(const cv::Mat& templ, int rw, int rh) {
    Asset a;
    a.templ = templ;
    a.reference_width = rw;
    a.reference_height = rh;
    return a;
  }
  // The template at `scale` of its size, pasted with its top-left corner at (x, y).
  static cv::Rect paste(cv::Mat& frame, const cv::Mat& templ, double scale, int x, int y) {
    cv::Mat sized = templ;
    if (scale != 1.0) {
      cv::Size size(static_cast<int>(std::lround(templ.cols * scale)), static_cast<int>(std::lround(templ.rows * scale)));
      cv::resize(templ, sized, size, 0, 0, scale < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
    }
    cv::Rect where(x, y, sized.cols, sized.rows);
    sized.copyTo(frame(where));
    return where;
  }
  static cv::Rect whole(const cv::Mat& m) { return {0, 0, m.cols, m.rows}; }
};

const cv::Mat BUTTON = ocr_test::textured_template(120, 80, 7);

// Normal noise of the given spread (from OpenCV's default generator) added inside the box.
void add_noise(cv::Mat& frame, const cv::Rect& where, double sigma) {
  cv::Mat noise(where.size(), CV_16SC1);
  cv::randn(noise, 0, sigma);
  cv::Mat patch;
  frame(where).convertTo(patch, CV_16SC1);
  patch += noise;
  patch.convertTo(frame(where), CV_8UC1);
}

TEST_F(ScreenControls, FindsAPastedTemplateOnBothDeviceSizes) {
  // Cut from a 1080 × 2400 screen; drawn two thirds as large on a 720 × 1600 one.
  cv::Mat big = ocr_test::background(1080, 2400, 1);
  cv::Rect at_big = paste(big, BUTTON, 1.0, 300, 1500);
  cv::Mat small = ocr_test::background(720, 1600, 2);
  cv::Rect at_small = paste(small, BUTTON, 720.0 / 1080.0, 200, 1000);

  for (auto [frame, where] : {std::pair{big, at_big}, std::pair{small, at_small}}) {
    Asset a = asset(BUTTON, 1080, 2400);
    auto found = a.find(frame);
    ASSERT_TRUE(found) << frame.cols;
    EXPECT_EQ(found->bounds, where) << frame.cols;
    EXPECT_GE(found->confidence, 0.97);
    auto state = a.cache.state();
    ASSERT_TRUE(state && state->scale);
    EXPECT_NEAR(*state->scale, frame.cols / 1080.0, 0.01);
  }
  auto shared = screen_controls::testing::shared_entries();
  ASSERT_EQ(shared.size(), 2u);
  EXPECT_EQ(shared[0].first, std::pair(720, 1600)) << "most recent first";
  EXPECT_NEAR(shared[0].second, 720.0 / 1080.0, 0.01);
  EXPECT_EQ(shared[1].first, std::pair(1080, 2400));
  EXPECT_NEAR(shared[1].second, 1.0, 1e-9);
}

TEST_F(ScreenControls, AnotherAssetStartsFromTheSharedScale) {
  // The shared list says templates cut from a 1080-wide screen are drawn at 1.3 here. The
  // frame also holds the template at its own size, which a full search would take first.
  std::optional<screen_controls::ScaleState> st;
  ScaleCache::learn(st, std::nullopt, 1080, 2400, 1.3, 0.99, 1080, g_now);
  cv::Mat frame = ocr_test::background(1080, 2400, 3);
  paste(frame, BUTTON, 1.0, 100, 200);
  cv::Rect scaled = paste(frame, BUTTON, 1.3, 500, 1600);

  // A template cut from a 540-wide screen turns the normalised 1.3 into 2.6.
  cv::Mat half;
  cv::resize(BUTTON, half, cv::Size(60, 40), 0, 0, cv::INTER_AREA);
  Asset from_shared = asset(BUTTON, 1080, 2400);
  auto found = from_shared.find(frame);
  ASSERT_TRUE(found);
  EXPECT_NEAR(found->bounds.x, scaled.x, 1);
  EXPECT_NEAR(found->bounds.width, scaled.width, 1);

  Asset other = asset(half, 540, 1200);
  auto found_half = other.find(frame);
  ASSERT_TRUE(found_half);
  EXPECT_NEAR(found_half->bounds.x, scaled.x, 2) << "tried 2.6, 2.34, 2.86 before anything else";
  EXPECT_NEAR(*other.cache.state()->scale, 2.6, 0.05);
}

// The shared scale is a neighbourhood: a control drawn a tenth smaller or larger than it is
// taken there at once, before the full search (which would take the copy at the template's
// own size, and has neither 1.17 nor 1.43 among its scales).
TEST_F(ScreenControls, TheSharedScalesNeighboursAreTriedFirst) {
  for (double neighbour : {0.9, 1.1}) {
    SCOPED_TRACE(neighbour);
    screen_controls::testing::reset_shared();
    std::optional<screen_controls::ScaleState> st;
    ScaleCache::learn(st, std::nullopt, 1080, 2400, 1.3, 0.99, 1080, g_now);
    cv::Mat frame = ocr_test::background(1080, 2400, 13);
    paste(frame, BUTTON, 1.0, 100, 200);
    cv::Rect between = paste(frame, BUTTON, 1.3 * neighbour, 500, 1600);
    Asset a = asset(BUTTON, 1080, 2400);
    auto found = a.find(frame);
    ASSERT_TRUE(found);
    EXPECT_NEAR(found->bounds.x, between.x, 1);
    EXPECT_NEAR(found->bounds.width, between.width, 1);
    EXPECT_GE(found->confidence, 0.97);
    EXPECT_NEAR(*a.cache.state()->scale, 1.3 * neighbour, 1e-9);
  }
}

TEST_F(ScreenControls, NarrowAnswersAreFinalForFiveSeconds) {
  Asset a = asset(BUTTON, 1080, 2400);
  cv::Mat first = ocr_test::background(1080, 2400, 4);
  paste(first, BUTTON, 1.0, 300, 300);
  ASSERT_TRUE(a.find(first));
  const auto searched = a.cache.state()->searched_at;

  // The control is now drawn 1.25 times as large: the learned 1.0 misses it.
  cv::Mat grown = ocr_test::background(1080, 2400, 5);
  cv::Rect where = paste(grown, BUTTON, 1.25, 400, 900);
  g_now = searched + 4999ms;
  EXPECT_FALSE(a.find(grown)) << "within 5 s only the learned scale is tried";
  EXPECT_EQ(a.cache.state()->searched_at, searched);

  g_now = searched + 5s;
  auto found = a.find(grown);
  ASSERT_TRUE(found) << "the full search runs again";
  EXPECT_EQ(found->bounds, where);
  EXPECT_NEAR(*a.cache.state()->scale, 1.25, 1e-9);
  EXPECT_EQ(a.cache.state()->searched_at, searched + 5s);
}

TEST_F(ScreenControls, AbsentControlIsNotSearchedAgainWithinFiveSeconds) {
  Asset a = asset(BUTTON, 1080, 2400);
  cv::Mat empty = ocr_test::background(1080, 2400, 6);
  EXPECT_FALSE(a.find(empty));
  auto state = a.cache.state();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->scale);
  EXPECT_EQ(state->screen, std::pair(1080, 2400));

  cv::Mat shown = empty.clone();
  paste(shown, BUTTON, 1.0, 50, 50);
  g_now += 4s;
  EXPECT_FALSE(a.find(shown));
  g_now += 1s;
  EXPECT_TRUE(a.find(shown));
}

TEST_F(ScreenControls, WeakMatchIsReturnedButNeitherLearnedNorShared) {
  cv::Mat frame = ocr_test::background(1080, 2400, 7);
  cv::Rect where = paste(frame, BUTTON, 1.0, 200, 200);
  add_noise(frame, where, 22);

  Asset a = asset(BUTTON, 1080, 2400);
  auto m = a.match_in(frame, {0, 0, 1080, 2400}, 0.85);
  ASSERT_TRUE(m);
  ASSERT_LT(m->confidence, 0.94) << "the noise must bring the score under the learning threshold";
  EXPECT_EQ(m->bounds, where);
  EXPECT_FALSE(a.cache.state()->scale);
  EXPECT_TRUE(screen_controls::testing::shared_entries().empty());
  EXPECT_FALSE(a.find(frame)) << "find wants 0.94";
}

// The template pasted at its own size with noise enough to bring its score between the
// learning threshold and the score that ends a narrow search at once.
cv::Mat learnable_but_not_final(unsigned seed, cv::Rect& where) {
  cv::Mat frame = ocr_test::background(1080, 2400, seed);
  where = cv::Rect(260, 700, BUTTON.cols, BUTTON.rows);
  BUTTON.copyTo(frame(where));
  cv::theRNG().state = seed;
  add_noise(frame, where, 14);
  return frame;
}

TEST_F(ScreenControls, NarrowMatchWithinFiveSecondsIsLearnedAndShared) {
  cv::Rect where;
  cv::Mat frame = learnable_but_not_final(11, where);
  Asset a = asset(BUTTON, 1080, 2400);
  auto first = a.find(frame);
  ASSERT_TRUE(first);
  ASSERT_GE(first->confidence, 0.94);
  ASSERT_LT(first->confidence, 0.97) << "the fixture must not end the narrow search at once";
  const auto searched = a.cache.state()->searched_at;

  // Another device size learned since: the list's front and this size's value are someone else's.
  std::optional<screen_controls::ScaleState> other;
  ScaleCache::learn(other, std::nullopt, 1080, 2400, 1.3, 0.99, 1080, g_now);
  ScaleCache::learn(other, std::nullopt, 720, 1600, 0.7, 0.99, 1080, g_now);
  g_now = searched + 4s;
  auto again = a.find(frame);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bounds, where);
  EXPECT_EQ(a.cache.state()->searched_at, searched) << "no full search ran";
  auto shared = screen_controls::testing::shared_entries();
  ASSERT_FALSE(shared.empty());
  EXPECT_EQ(shared[0].first, std::pair(1080, 2400)) << "the narrow match was learned";
  EXPECT_NEAR(shared[0].second, 1.0, 1e-9);
}

// A scale from the shared list that draws the template at the same pixel size as a scale of
// the full search scores the same: the full search's scale is the one kept.
TEST_F(ScreenControls, FullSearchWinsATieWithTheNarrowCandidate) {
  cv::Rect where;
  cv::Mat frame = learnable_but_not_final(12, where);
  std::optional<screen_controls::ScaleState> other;
  ScaleCache::learn(other, std::nullopt, 1080, 2400, 1.004, 0.99, 1080, g_now);  // 120.48 x 80.32 rounds to 120 x 80
  Asset a = asset(BUTTON, 1080, 2400);
  auto found = a.find(frame);
  ASSERT_TRUE(found);
  ASSERT_LT(found->confidence, 0.97) << "the narrow candidate must not be final";
  EXPECT_EQ(found->bounds, where);
  ASSERT_TRUE(a.cache.state()->scale);
  EXPECT_EQ(*a.cache.state()->scale, 1.0);
}

TEST_F(ScreenControls, SharedListKeepsEightSizesMostRecentFirst) {
  std::optional<screen_controls::ScaleState> st;
  for (int i = 0; i < 9; ++i) ScaleCache::learn(st, std::nullopt, 700 + i, 1500, 1.0, 0.95, 1080, g_now);
  ScaleCache::learn(st, std::nullopt, 705, 1500, 0.5, 0.95, 540, g_now);
  ScaleCache::learn(st, std::nullopt, 999, 1500, 0.5, 0.93, 540, g_now);  // below 0.94: nothing
  auto list = screen_controls::testing::shared_entries();
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0].first, std::pair(705, 1500));
  EXPECT_DOUBLE_EQ(list[0].second, 0.25);
  EXPECT_EQ(list[1].first, std::pair(708, 1500));
  for (const auto& e : list) EXPECT_NE(e.first, std::pair(700, 1500)) << "the oldest fell out";
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto& e) { return e.first == std::pair(705, 1500); }), 1);
  EXPECT_EQ(screen_controls::shared_scale(705, 1500), 0.25);
  EXPECT_EQ(screen_controls::shared_scale(1, 1), std::nullopt);

  // Learning with a prior keeps its search time.
  screen_controls::ScaleState prior{1.0, g_now - 3s, {705, 1500}};
  ScaleCache::learn(st, prior, 705, 1500, 0.9, 0.96, 1080, g_now);
  EXPECT_EQ(st->searched_at, g_now - 3s);
  EXPECT_EQ(st->scale, 0.9);
}

TEST_F(ScreenControls, NewFrameSizeMakesTheCacheStale) {
  Asset a = asset(BUTTON, 1080, 2400);
  cv::Mat big = ocr_test::background(1080, 2400, 8);
  paste(big, BUTTON, 1.0, 10, 10);
  ASSERT_TRUE(a.find(big));
  cv::Mat small = ocr_test::background(720, 1600, 9);
  cv::Rect where = paste(small, BUTTON, 720.0 / 1080.0, 10, 10);
  auto found = a.find(small);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bounds, where);
  EXPECT_EQ(a.cache.state()->screen, std::pair(720, 1600));
}

TEST_F(ScreenControls, PoisonedSharedListOnlyDisablesSharing) {
  screen_controls::testing::poison_shared();
  Asset a = asset(BUTTON, 1080, 2400);
  cv::Mat frame = ocr_test::background(1080, 2400, 10);
  paste(frame, BUTTON, 1.0, 10, 10);
  ASSERT_TRUE(a.find(frame));
  EXPECT_TRUE(a.cache.state()->scale);
  EXPECT_EQ(screen_controls::shared_scale(1080, 2400), std::nullopt);
}

TEST_F(ScreenControls, LitTest) {
  cv::Mat m(20, 20, CV_8UC1, cv::Scalar(10));
  cv::Rect r(5, 5, 10, 10);
  for (int i = 0; i < 3; ++i) m.at<std::uint8_t>(6, 6 + i) = 80;
  EXPECT_FALSE(Asset::lit(m, r, 80));
  m.at<std::uint8_t>(7, 7) = 200;
  EXPECT_TRUE(Asset::lit(m, r, 80)) << "4 of 100 pixels";
  EXPECT_FALSE(Asset::lit(m, r, 201));
  EXPECT_FALSE(Asset::lit(m, {15, 15, 10, 10}, 0)) << "outside the image";
  cv::Mat colour(20, 20, CV_8UC3, cv::Scalar::all(255));
  EXPECT_FALSE(Asset::lit(colour, r, 80)) << "unreadable pixels do not count";
}

TEST_F(ScreenControls, FindAllReturnsLitOccurrencesTopToBottom) {
  cv::Mat frame = ocr_test::background(720, 1600, 11);
  for (int y : {900, 300, 600}) paste(frame, BUTTON, 1.0, 100, y);
  cv::Mat dim = BUTTON * 0.5;  // the same picture, too dark to count as lit
  paste(frame, dim, 1.0, 400, 100);
  Asset a = asset(BUTTON, 720, 1600);
  auto all = a.find_all_in(frame, {0, 0, 720, 1600});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].bounds, cv::Rect(100, 300, 120, 80));
  EXPECT_EQ(all[1].bounds, cv::Rect(100, 600, 120, 80));
  EXPECT_EQ(all[2].bounds, cv::Rect(100, 900, 120, 80));

  // At most 24.
  cv::Mat small_button = ocr_test::textured_template(40, 30, 3);
  cv::Mat crowded = ocr_test::background(720, 1600, 12);
  for (int i = 0; i < 30; ++i) paste(crowded, small_button, 1.0, 20 + (i % 6) * 100, 20 + (i / 6) * 100);
  Asset b = asset(small_button, 720, 1600);
  auto many = b.find_all_in(crowded, {0, 0, 720, 1600});
  EXPECT_EQ(many.size(), 24u);
  EXPECT_TRUE(std::is_sorted(many.begin(), many.end(), [](auto& p, auto& q) { return p.bounds.y < q.bounds.y; }));
}

TEST_F(ScreenControls, RefinementSearchesFourPercentAroundAWeakMatch) {
  Asset a = asset(BUTTON, 1080, 2400);
  a.cache.remember(1080, 2400, 1.0, 0.99, 1080);
  cv::Mat frame = ocr_test::background(1080, 2400, 13);
  cv::Rect where = paste(frame, BUTTON, 1.04, 300, 400);
  auto first = a.match_in(frame, whole(frame), 0.5);
  ASSERT_TRUE(first);
  ASSERT_LT(first->confidence, 0.94) << "the learned size alone must be a weak match";

  auto refined = a.refine_in(frame, whole(frame), 0.5, 200);
  ASSERT_TRUE(refined);
  EXPECT_GE(refined->confidence, 0.94);
  EXPECT_NEAR(refined->bounds.width, where.width, 1);
  EXPECT_NEAR(refined->bounds.x, where.x, 1);
  EXPECT_NEAR(*a.cache.state()->scale, 1.04, 0.006) << "the refined size is remembered";

  // A good first match comes back as it is, when lit.
  Asset b = asset(BUTTON, 1080, 2400);
  cv::Mat plain = ocr_test::background(1080, 2400, 14);
  cv::Rect at = paste(plain, BUTTON, 1.0, 30, 40);
  auto direct = b.refine_in(plain, whole(plain), 0.5, 200);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->bounds, at);
  EXPECT_FALSE(b.refine_in(plain, whole(plain), 0.5, 255)) << "not lit at 255";
}

TEST_F(ScreenControls, RefinementHonoursTheCallersThreshold) {
  // Drawn 2 % larger with noise: no size reaches 0.94; the first match (at the learned size)
  // is weaker than the best size near it.
  cv::Mat frame = ocr_test::background(1080, 2400, 21);
  cv::Rect where = paste(frame, BUTTON, 1.02, 300, 400);
  cv::theRNG().state = 21;
  add_noise(frame, where, 20);

  Asset probe = asset(BUTTON, 1080, 2400);
  probe.cache.remember(1080, 2400, 1.0, 0.99, 1080);
  auto first = probe.match_in(frame, whole(frame), 0.5);
  ASSERT_TRUE(first);
  auto best = probe.refine_in(frame, whole(frame), 0.5, 200);
  ASSERT_TRUE(best);
  ASSERT_LT(best->confidence, 0.94) << "the noise must keep every size under 0.94";
  ASSERT_GT(best->confidence, first->confidence) << "the refinement must find a better size";
  EXPECT_NEAR(best->bounds.width, where.width, 1);

  struct Case {
    double threshold;
    bool found;
  } cases[] = {{0.8, true}, {first->confidence - 0.01, true}, {first->confidence + 0.001, false}, {0.94, false}};
  for (const auto& c : cases) {
    Asset a = asset(BUTTON, 1080, 2400);
    a.cache.remember(1080, 2400, 1.0, 0.99, 1080);
    auto got = a.refine_in(frame, whole(frame), c.threshold, 200);
    ASSERT_EQ(got.has_value(), c.found) << c.threshold;
    if (!got) continue;
    EXPECT_EQ(got->bounds, best->bounds) << c.threshold;
    EXPECT_DOUBLE_EQ(got->confidence, best->confidence) << c.threshold;
    EXPECT_NEAR(*a.cache.state()->scale, 1.0, 1e-9) << "a score under 0.94 is not learned";
  }
}

TEST_F(ScreenControls, RectangleOutsideTheImageIsNoMatch) {
  Asset a = asset(BUTTON, 1080, 2400);
  cv::Mat frame = ocr_test::background(720, 1600, 15);
  EXPECT_FALSE(a.match_in(frame, {600, 1500, 200, 200}, 0.5));
  EXPECT_FALSE(a.find(cv::Mat()));
  EXPECT_TRUE(a.find_all_in(frame, {-5, 0, 10, 10}).empty());
}

TEST_F(ScreenControls, LoadsFromTheTemplateFolder) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir / "templates");
  util::png::write_file((dir / "templates" / "button.png").string(), BUTTON);
  testing_support::FakeAppHandle app;
  app.resources = dir.path();
  app.data = dir / "data";
  app.logs = dir / "logs";
  ocr_test::EnvVar no_override("QUARNIX_TEMPLATE_DIR", std::nullopt);
  resources::testing::reset();
  resources::init(app);
  auto loaded = Asset::load("button.png", 1080, 2400);
  auto missing = Asset::load("missing.png", 1080, 2400);
  std::ofstream(dir / "templates" / "broken.png") << "not a png";
  auto broken = Asset::load("broken.png", 1080, 2400);
  // Bytes after the image are ignored by the decoder, so only the byte limit refuses the
  // second file.
  std::vector<uchar> png;
  png = util::png::encode(BUTTON);
  auto padded_file = [&](const std::string& name, std::size_t padding) {
    std::ofstream out(dir / "templates" / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    out << std::string(padding, '\0');
  };
  padded_file("padded.png", 1000);
  padded_file("oversized.png", detector::match::IMAGE_FILE_LIMIT);
  auto padded = Asset::load("padded.png", 1080, 2400);
  auto oversized = Asset::load("oversized.png", 1080, 2400);
  resources::testing::reset();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->templ.type(), CV_8UC1);
  EXPECT_EQ(loaded->templ.size(), BUTTON.size());
  EXPECT_EQ(loaded->reference_width, 1080);
  EXPECT_FALSE(loaded->cache.state());
  EXPECT_FALSE(missing);
  EXPECT_FALSE(broken);
  EXPECT_TRUE(padded);
  EXPECT_FALSE(oversized);
}

// With no template folder known, a template lying in the working folder is not read.
TEST_F(ScreenControls, NothingIsLoadedFromTheWorkingFolder) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir / "templates");
  util::png::write_file((dir / "templates" / "only-here-7f3a.png").string(), BUTTON);
  ocr_test::EnvVar no_override("QUARNIX_TEMPLATE_DIR", std::nullopt);
  resources::testing::reset();
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto loaded = Asset::load("only-here-7f3a.png", 1080, 2400);
  std::filesystem::current_path(before);
  EXPECT_FALSE(loaded);
}

TEST(ScreenControlsJson, TargetKeysInOrder) {
  Target t{cv::Rect(1, 2, 3, 4), 0.5};
  EXPECT_EQ(screen_controls::to_json(t).dump(),
            R"({"bounds":{"x":1,"y":2,"width":3,"height":4},"confidence":0.5})");
}

}  // namespace
