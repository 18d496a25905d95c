// The coarse-to-fine search against the exact one it replaces, and jobs that answer an
// unchanged frame from their last reading against reading it afresh: on a corpus of battle frames
// made here (three device sizes; static gems, look-alikes and dim copies at several sizes;
// the HUD at several scales or missing; moving gems and look-alikes on the orbit; noise),
// every detector call and every whole-frame or strip search of the kind the screen readers
// make answers the same with the exact search switched on: the same found / not found, the
// placement within 1 pixel, the score within 1e-4.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <optional>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "detector/detector.hpp"
#include "automations/frame.hpp"
#include "detector/match.hpp"
#include "detector/moving.hpp"
#include "environment.hpp"
#include "fixtures.hpp"
#include "engine/runtime.hpp"
#include "run_controls.hpp"
#include "sample.hpp"
#include "screen_controls.hpp"
#include "screens.hpp"

namespace {

using detector::GemDetector;
using detector::GemMatch;
namespace fx = detector_fixtures;

struct Device {
  int width, height;
};

// One frame of the corpus, drawn from its number.
struct Scene {
  int static_kind = 0;  // 0 none, 1 the gem, 2 a look-alike, 3 the gem dimmed
  double static_size = 1.0;
  cv::Point2d static_at;
  double hud_size = 0.0;  // 0: no HUD
  int moving_kind = 0;    // 0 none, 1 the gem, 2 a look-alike, 3 the gem dimmed
  double moving_angle = 0.0;
  double noise = 0.0;
  std::uint64_t seed = 5;

  std::string describe() const {
    std::ostringstream o;
    o << "static " << static_kind << " x" << static_size << ", hud x" << hud_size << ", moving " << moving_kind
      << ", noise " << noise << ", seed " << seed;
    return o.str();
  }
};

Scene scene(int number, const Device& d) {
  std::mt19937 rng(static_cast<unsigned>(number * 7919 + d.width));
  auto pick = [&](std::initializer_list<double> values) { return *(values.begin() + rng() % values.size()); };
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  Scene s;
  s.static_kind = static_cast<int>(pick({0, 1, 1, 2, 3}));
  s.static_size = pick({1.0, 1.0, 0.9, 1.1, 1.25, 0.8});
  s.static_at = {uniform(0.12, 0.62) * d.width, uniform(0.66, 0.9) * d.height};
  s.hud_size = pick({0.0, 0.8, 1.0, 1.0, 1.2, 1.4});
  s.moving_kind = static_cast<int>(pick({0, 1, 1, 2, 3}));
  s.moving_angle = uniform(-M_PI, M_PI);
  s.noise = pick({0.0, 0.0, 4.0, 10.0});
  s.seed = 100 + static_cast<std::uint64_t>(number);
  return s;
}

automations::Frame draw(const Scene& s, const Device& d) {
  const double device = d.width / 1080.0;
  cv::Mat color = fx::background({d.width, d.height}, s.seed);
  if (s.hud_size > 0)
    fx::paste(color, fx::hud_panel(), {fx::HUD_X * d.width, fx::HUD_Y * d.height}, device * s.hud_size);
  const cv::Mat statics[] = {cv::Mat(), fx::static_gem(), fx::static_look_alike(), fx::static_dim()};
  if (s.static_kind) fx::paste(color, statics[s.static_kind], s.static_at, device * s.static_size);
  const cv::Mat movings[] = {cv::Mat(), fx::moving_gem(), fx::moving_look_alike(), fx::moving_dim()};
  if (s.moving_kind) {
    const double r = 300.0 * device;
    cv::Point2d at(0.5 * d.width + r * std::cos(s.moving_angle), 0.45 * d.height + r * std::sin(s.moving_angle));
    fx::paste(color, movings[s.moving_kind], at, device, true);
  }
  if (s.noise > 0) {
    cv::Mat noise(color.size(), CV_16SC3);
    cv::RNG rng(s.seed);
    rng.fill(noise, cv::RNG::NORMAL, 0, s.noise);
    cv::Mat wide;
    color.convertTo(wide, CV_16SC3);
    wide += noise;
    wide.convertTo(color, CV_8UC3);
  }
  return {color, fx::gray_of(color), 0, detector::Clock::now()};
}

// What one call answered, reduced to what must agree.
struct Answer {
  bool found = false;
  std::string label;
  double score = 0.0;
  int x = 0, y = 0, width = 0, height = 0;
  std::string state;  // detector state the call leaves behind (status, HUD scale)
};

Answer of(const std::optional<GemMatch>& m, std::string state = "") {
  if (!m) return {false, "", 0, 0, 0, 0, 0, std::move(state)};
  return {true, m->label, m->confidence, m->x, m->y, m->width, m->height, std::move(state)};
}
Answer of(const std::optional<detector::ScaledMatch>& m) {
  if (!m) return {};
  return {true, "", m->score, m->x, m->y, m->width, m->height, ""};
}
Answer of(const std::optional<detector::PointMatch>& m) {
  if (!m) return {};
  return {true, "", m->score, m->x, m->y, 0, 0, ""};
}

void expect_same(const Answer& fast, const Answer& exact, const std::string& call) {
  SCOPED_TRACE(call);
  ASSERT_EQ(fast.found, exact.found);
  EXPECT_EQ(fast.state, exact.state);
  if (!exact.found) return;
  EXPECT_EQ(fast.label, exact.label);
  EXPECT_NEAR(fast.score, exact.score, 1e-4);
  EXPECT_LE(std::abs(fast.x - exact.x), 1);
  EXPECT_LE(std::abs(fast.y - exact.y), 1);
  EXPECT_EQ(fast.width, exact.width);
  EXPECT_EQ(fast.height, exact.height);
}

// Runs `fast` with the fast paths on and `reference` with the exact search.
template <class F, class G>
void against_reference(const std::string& name, F fast, G reference) {
  detector::match::set_coarse_to_fine(true);
  Answer a = fast();
  detector::match::set_coarse_to_fine(false);
  Answer b = reference();
  detector::match::set_coarse_to_fine(true);
  expect_same(a, b, name);
}

// Runs `call` with the coarse-to-fine search and again with the exact one.
template <class F>
void both_ways(const std::string& name, F call) {
  against_reference(name, call, call);
}

namespace rt = engine::runtime;

// The frame as a new capture: its own copy of the pixels, captured at `when`.
std::shared_ptr<const rt::Capture> capture_of(const automations::Frame& f, automations::Instant when) {
  automations::Frame fresh{f.image.clone(), f.grey.clone(), f.screen_epoch, when};
  return std::make_shared<const rt::Capture>(
      engine::Focus{game_state::AppVisibility::foreground, "android_window_focus", std::nullopt},
      rt::Key{"equivalence", "com.TechTreeGames.TheTower", 1, 1}, std::move(fresh), nullptr);
}

// The scale caches' clock: it stands still while a job runs and moves with the captures, so
// a run's answers never depend on how long its searches took (the exact search, on a loaded
// machine, could pass a cache's 5 s where the fast run does not).
screen_controls::Instant g_search_at{std::chrono::hours(5000)};
screen_controls::Instant search_at() { return g_search_at; }

// Every run of a sequence starts alike: the shared scales empty and every cache's full search
// due, whatever an earlier run left in the process-wide caches.
void start_sequence() {
  screen_controls::testing::reset_shared();
  g_search_at += std::chrono::seconds(100);
}

// A corpus sequence starts as on a phone whose screens were already read: the shared scale of
// its size learned (so the static gem job searches at its learned scale and full searches
// only when one falls due).
void start_corpus_sequence(const automations::Frame& first) {
  start_sequence();
  const int width = first.grey.cols;
  screen_controls::ScaleCache().remember(width, first.grey.rows, width / 1080.0, 0.99, 1080.0);
}

constexpr auto CORPUS_STEP = std::chrono::milliseconds(200);

// What the scene job hands the gem jobs: the HUD band and size, and the scene it saw, for each
// frame of a sequence one runner reads in turn.
std::vector<Answer> scene_answers(const GemDetector& built, const std::vector<automations::Frame>& frames) {
  start_corpus_sequence(frames.front());
  auto tracker = std::make_shared<util::Poisonable<wave_tracker::WaveTracker>>();
  auto clock = std::make_shared<automations::ManualClock>();
  rt::SceneJobRunner runner(built.clone(), tracker, clock);
  std::vector<Answer> out;
  for (const auto& f : frames) {
    clock->advance(CORPUS_STEP);
    g_search_at += CORPUS_STEP;
    const rt::SceneFrame frame = runner(rt::SceneJob{capture_of(f, clock->now()), true});
    std::optional<GemMatch> band;
    if (frame.wave_band)
      band = GemMatch{{}, "hud", 0.0, static_cast<int>(std::lround(frame.wave_band->x * 1080)),
                      static_cast<int>(std::lround(frame.wave_band->y * 10000)), 0, 0};
    const auto& s = frame.snapshot;
    out.push_back(of(band, fmt::format("scene {}/{} {} panels {} controls {} scale {:.3f}",
                                       static_cast<int>(s.observed_scene), static_cast<int>(s.scene), s.reason,
                                       s.panels.size(), s.run_controls != nullptr, frame.hud_scale.value_or(-1.0))));
  }
  return out;
}
Answer scene_answer(const GemDetector& built, const automations::Frame& f) { return scene_answers(built, {f}).front(); }

// The static gem job's answers for a sequence of frames one runner reads in turn.
std::vector<Answer> static_answers(const GemDetector& built, const std::vector<automations::Frame>& frames) {
  start_corpus_sequence(frames.front());
  auto clock = std::make_shared<automations::ManualClock>();
  rt::GemJobRunner runner(built.clone(), clock);
  const automations::GemRequest request{automations::GemKind::Static, 0.8, 0.0, 1};
  std::vector<Answer> out;
  for (const auto& f : frames) {
    clock->advance(CORPUS_STEP);
    g_search_at += CORPUS_STEP;
    rt::SceneFrame frame{game_state::Snapshot{}, std::nullopt, capture_of(f, clock->now()), std::nullopt};
    out.push_back(of(runner(rt::GemJob{std::move(frame), request}).reading.detection));
  }
  return out;
}

// A sequence read with the answers of unchanged frames reused, against the exact search that
// reads every frame afresh.
template <class F>
void reuse_against_reference(const std::string& name, F sequence) {
  detector::match::set_reuse_unchanged(true);
  const std::vector<Answer> fast = sequence();
  detector::match::set_reuse_unchanged(false);
  detector::match::set_coarse_to_fine(false);
  const std::vector<Answer> exact = sequence();
  detector::match::set_coarse_to_fine(true);
  detector::match::set_reuse_unchanged(true);
  ASSERT_EQ(fast.size(), exact.size());
  for (std::size_t i = 0; i < fast.size(); ++i) expect_same(fast[i], exact[i], fmt::format("{}, frame {}", name, i + 1));
}

// The frame with one small patch changed: where the HUD sits, or low on the screen where a
// static gem would be.
automations::Frame touched(const automations::Frame& f, cv::Point2d at, const cv::Mat& paste, double scale) {
  cv::Mat color = f.image.clone();
  if (paste.empty()) cv::rectangle(color, cv::Rect(cv::Point(at) - cv::Point(40, 40), cv::Size(80, 80)), {0, 0, 0}, cv::FILLED);
  else fx::paste(color, paste, at, scale);
  return {color, fx::gray_of(color), f.screen_epoch, f.captured_at};
}

struct Shard {
  Device device;
  int first, count;
};

class Equivalence : public ::testing::TestWithParam<Shard> {
 protected:
  fx::TemplateEnvironment env;
  GemDetector built = GemDetector::from_config(env.config());
  void SetUp() override { screen_controls::testing::set_clock(search_at); }
  void TearDown() override {
    detector::match::set_coarse_to_fine(true);
    screen_controls::testing::set_clock(nullptr);
    screen_controls::testing::reset_shared();
  }
};

TEST_P(Equivalence, CoarseToFineAnswersAsTheExactSearch) {
  const Device d = GetParam().device;
  const double device = d.width / 1080.0;
  const cv::Mat gem = built.static_templates.at(0).image;
  cv::Mat hud = fx::hud_panel();
  for (int n = GetParam().first; n < GetParam().first + GetParam().count; ++n) {
    // The test command runs a sample of the corpus sized to its processors (DETECTOR_SEED).
    if (!testing_support::in_sample("DETECTOR_SEED", fmt::format("{}x{}_{}", d.width, d.height, n), 1)) continue;
    const Scene s = scene(n, d);
    SCOPED_TRACE(testing::Message() << d.width << "x" << d.height << " frame " << n << ": " << s.describe());
    const automations::Frame f = draw(s, d);
    const cv::Mat strip = f.grey(cv::Rect(0, d.height * 3 / 5, d.width, d.height * 2 / 5));

    // The costliest reference (17 sizes over the whole frame): on every fourth frame.
    if (n % 4 == 0)
      both_ways("screen template over the whole frame",
                [&] { return of(GemDetector::match_screen_template(f.grey, hud, 0.8)); });
    both_ways("strip search at one scale", [&] { return of(GemDetector::match_single_scaled(strip, gem, 0.75, device)); });
    both_ways("static gem, first frame of this size", [&] {
      screen_controls::testing::reset_shared();
      GemDetector g = built.clone();
      return of(g.detect_static(f.grey));
    });
    both_ways("static gem, scale learned", [&] {
      screen_controls::testing::reset_shared();
      screen_controls::ScaleCache reader;
      reader.remember(d.width, d.height, device, 0.99, 1080.0);
      GemDetector g = built.clone();
      return of(g.detect_static(f.grey));
    });
    both_ways("battle HUD check", [&] {
      GemDetector g = built.clone();
      bool shown = g.is_main_screen(f.grey);
      std::optional<GemMatch> hud_at;
      if (g.last_hud) hud_at = GemMatch{{}, "hud", 0.0, static_cast<int>(std::lround(g.last_hud->x * 1080)),
                                        static_cast<int>(std::lround(g.last_hud->y * 10000)), 0, 0};
      return of(hud_at, fmt::format("{} scale {:.3f}", shown, g.hud_scale));
    });
    auto moving_search = [&] {
      GemDetector g = built.clone();
      g.confirm_frames = 1;
      auto m = g.detect_moving(f.image, f.grey, f.captured_at);
      return of(m, fmt::format("{} scale {:.3f}", g.status, g.hud_scale));
    };
    both_ways("moving gem search", moving_search);
    // The moving-gem job takes the HUD from the scene job's check of the same frame.
    against_reference("moving gem search on the scene's HUD check", [&] {
      GemDetector scene_side = built.clone();
      const bool shown = scene_side.is_main_screen(f.grey);
      GemDetector g = built.clone();
      g.confirm_frames = 1;
      auto m = g.detect_moving_seen(f.image, f.grey, f.captured_at, shown ? scene_side.last_hud : std::nullopt,
                                    scene_side.hud_scale);
      return of(m, fmt::format("{} scale {:.3f}", g.status, g.hud_scale));
    }, moving_search);
    both_ways("scene job", [&] { return scene_answer(built, f); });
    if (HasFatalFailure()) return;
    // An unchanged frame again is answered from the last reading; one patch changed is read
    // again. Sequences of frames: on every second frame.
    if (n % 2 == 0) continue;
    const automations::Frame hud_gone = touched(f, {fx::HUD_X * d.width, fx::HUD_Y * d.height}, cv::Mat(), 1.0);
    reuse_against_reference("scene job, unchanged then changed", [&] {
      return scene_answers(built, {f, f, hud_gone, hud_gone, f});
    });
    const automations::Frame gem_shown = touched(f, {0.3 * d.width, 0.8 * d.height}, fx::static_gem(), device);
    reuse_against_reference("static gem job, unchanged then changed", [&] {
      return static_answers(built, {f, f, gem_shown, gem_shown, f, f});
    });
    if (HasFatalFailure()) return;
  }
}

// ---- still screens -------------------------------------------------------------------------

// One frame shown to a job: the scene job's battle flag, the static gem job's threshold.
struct Shown {
  const automations::Frame* frame;
  bool battle = true;
  double threshold = 0.8;
};

// Captures half a second apart: a still screen passes the caches' 5 s in a few frames.
constexpr auto STEP = std::chrono::milliseconds(500);

// The battle controls without their scores (which the exact search gives to within 1e-4).
std::string controls_seen(const run_controls::Observation& o) {
  auto seen = run_controls::to_json(o);
  for (auto& [key, value] : seen.items())
    if (value.is_object()) value.erase("confidence");
  return seen.dump();
}

// The scene job over a sequence of frames, with what the readers found on each.
std::vector<Answer> scene_sequence(const GemDetector& built, const std::vector<Shown>& shown) {
  start_sequence();
  auto tracker = std::make_shared<util::Poisonable<wave_tracker::WaveTracker>>();
  auto clock = std::make_shared<automations::ManualClock>();
  rt::SceneJobRunner runner(built.clone(), tracker, clock);
  std::vector<Answer> out;
  for (const Shown& s : shown) {
    clock->advance(STEP);
    g_search_at += STEP;
    const rt::SceneFrame frame = runner(rt::SceneJob{capture_of(*s.frame, clock->now()), s.battle});
    const auto& snap = frame.snapshot;
    out.push_back(of(std::nullopt, fmt::format("scene {}/{} {} band {} controls {}", static_cast<int>(snap.observed_scene),
                                               static_cast<int>(snap.scene), snap.reason, frame.wave_band.has_value(),
                                               snap.run_controls ? controls_seen(*snap.run_controls) : "none")));
  }
  return out;
}

// The static gem job over a sequence of frames.
std::vector<Answer> static_sequence(const GemDetector& built, const std::vector<Shown>& shown) {
  start_sequence();
  rt::GemJobRunner runner(built.clone(), automations::system_clock());
  std::vector<Answer> out;
  for (const Shown& s : shown) {
    g_search_at += STEP;
    const automations::GemRequest request{automations::GemKind::Static, s.threshold, 0.0, 1};
    rt::SceneFrame frame{game_state::Snapshot{}, std::nullopt, capture_of(*s.frame, detector::Clock::now()),
                         std::nullopt};
    out.push_back(of(runner(rt::GemJob{std::move(frame), request}).reading.detection));
  }
  return out;
}

// `count` showings of one frame after the `first`.
std::vector<Shown> held(Shown first, Shown then, int count) {
  std::vector<Shown> out{first};
  out.insert(out.end(), static_cast<std::size_t>(count), then);
  return out;
}

bool shows(const std::vector<Answer>& answers, std::size_t at, game_state::Scene scene) {
  return answers.at(at).state.starts_with(fmt::format("scene {}/", static_cast<int>(scene)));
}

class StillScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      fx::TemplateEnvironment env;  // the HUD and gem templates, read into the detector here
      built = GemDetector::from_config(env.config());
    }
    (void)testing_support::template_dir();  // the screen readers' templates from here on
    screen_controls::testing::set_clock(search_at);
  }
  void TearDown() override {
    screen_controls::testing::set_clock(nullptr);
    screen_controls::testing::reset_shared();
  }
  GemDetector built = GemDetector::from_config(YAML::Node());
};

// A page held still for 6 s after the same page at another size: its controls are missed at the
// scale the caches learned until their full search falls due, 5 s after the last one, and are
// found then. Reused answers of the unchanged frames must follow that as fresh reads do.
TEST_F(StillScreens, AControlMissedByItsLearnedScaleIsFoundWhenTheFullSearchFallsDue) {
  using testing_support::control;
  auto bigger = [](nlohmann::json item) {
    item["scale"] = 1.25;
    return item;
  };
  auto screens = testing_support::compose(
      {{1080, 2400, {control("store_heading.png", 0.5, 0.08), control("store_return.png", 0.5, 0.93)}},
       {1080, 2400, {bigger(control("store_heading.png", 0.5, 0.09)), bigger(control("store_return.png", 0.5, 0.92))}}});
  const automations::Frame learned{screens[0].color, screens[0].gray, 0, {}};
  const automations::Frame still{screens[1].color, screens[1].gray, 0, {}};
  const auto sequence = held({&learned}, {&still}, 12);
  reuse_against_reference("scene job, a store page held still", [&] { return scene_sequence(built, sequence); });
  const auto fresh = scene_sequence(built, sequence);
  EXPECT_TRUE(shows(fresh, 0, game_state::Scene::store)) << fresh[0].state;
  EXPECT_FALSE(shows(fresh, 1, game_state::Scene::store)) << "missed at the learned scale: " << fresh[1].state;
  EXPECT_TRUE(shows(fresh, 12, game_state::Scene::store)) << "found by the full search: " << fresh[12].state;

}

// An unchanged frame is read afresh when the job's own input changed: the scene job's battle
// flag (the battle controls read the abilities only in a battle), the static gem job's threshold.
TEST_F(StillScreens, AChangedBattleFlagOrThresholdIsReadAfresh) {
  using testing_support::control;
  auto screens = testing_support::compose({{1080, 2400, {control("missions_menu_closed.png", 0.62, 0.25)}}});
  cv::Mat hud = screens[0].color.clone();
  fx::paste(hud, fx::hud_panel(), {fx::HUD_X * 1080, fx::HUD_Y * 2400}, 1.0);
  const automations::Frame battle{hud, fx::gray_of(hud), 0, {}};
  std::vector<Shown> flags;
  for (bool b : {true, true, true, true, false, false, true}) flags.push_back({&battle, b});
  reuse_against_reference("scene job, the battle flag changed", [&] { return scene_sequence(built, flags); });
  const auto fresh = scene_sequence(built, flags);
  EXPECT_NE(fresh[3].state, fresh[4].state) << "the flag must change what is read: " << fresh[3].state;

  // A gem under noise: short of a threshold of 0.99, well over one of 0.5.
  cv::Mat noisy = fx::background({1080, 2400}, 9);
  fx::paste(noisy, fx::static_gem(), {500, 1900}, 1.0);
  cv::Mat noise(noisy.size(), CV_16SC3), wide;
  cv::RNG(7).fill(noise, cv::RNG::NORMAL, 0, 24);
  noisy.convertTo(wide, CV_16SC3);
  wide += noise;
  wide.convertTo(noisy, CV_8UC3);
  const automations::Frame dimmed{noisy, fx::gray_of(noisy), 0, {}};
  std::vector<Shown> thresholds;
  for (double t : {0.99, 0.99, 0.99, 0.99, 0.5, 0.5, 0.99}) thresholds.push_back({&dimmed, true, t});
  reuse_against_reference("static gem job, the threshold changed", [&] { return static_sequence(built, thresholds); });
  const auto found = static_sequence(built, thresholds);
  EXPECT_FALSE(found[3].found);
  EXPECT_TRUE(found[4].found) << "the gem passes the lower threshold";
}

// A battle that moves round a static gem's place: after a frame with nothing found, each frame
// is searched only where it differs from the last, which must answer as the whole search: a gem
// that appears, one uncovered a few rows at a time (only part of its window changes), one at
// the frame's edge, and changes far from any gem.
TEST_F(StillScreens, AFrameSearchedWhereItChangedAnswersAsTheWholeSearch) {
  const cv::Size size(1080, 2400);
  cv::Mat ground = fx::background(size, 3);
  fx::paste(ground, fx::hud_panel(), {fx::HUD_X * size.width, fx::HUD_Y * size.height}, 1.0);
  const cv::Point2d place{540, 1500};
  cv::Mat shown = ground.clone();
  fx::paste(shown, fx::static_gem(), place, 1.0);
  std::vector<cv::Mat> frames{shown, ground};  // found, so its scale is learned; then tapped away
  auto moved = [&](int k) {
    cv::Mat f = frames.back().clone();
    cv::circle(f, {200 + 37 * k, 900 + 11 * k}, 15, {40, 40, 215}, cv::FILLED);
    return f;
  };
  for (int k = 0; k < 3; ++k) frames.push_back(moved(k));  // changes away from any gem
  // The gem under a cover that slides down: the rows it leaves are all that changes.
  const cv::Rect gem_box(cv::Point(place) - cv::Point(45, 45), cv::Size(90, 90));
  for (int uncovered : {0, 30, 60, 75, 90}) {
    cv::Mat f = moved(3);
    fx::paste(f, fx::static_gem(), place, 1.0);
    cv::rectangle(f, cv::Rect(gem_box.x, gem_box.y + uncovered, gem_box.width, gem_box.height - uncovered),
                  {20, 20, 30}, cv::FILLED);
    frames.push_back(f);
  }
  frames.push_back(moved(4));
  // At the right edge and at the bottom: the crop is cut by the frame.
  for (cv::Point2d at : {cv::Point2d{1035, 700}, cv::Point2d{300, 2355}, cv::Point2d{1035, 2355}}) {
    frames.push_back(moved(5));
    cv::Mat f = frames.back().clone();
    fx::paste(f, fx::static_gem(), at, 1.0);
    frames.push_back(f);
  }
  std::vector<automations::Frame> held_frames;
  for (const cv::Mat& f : frames) held_frames.push_back({f, fx::gray_of(f), 0, {}});
  std::vector<Shown> sequence;
  for (const auto& f : held_frames) sequence.push_back({&f});
  reuse_against_reference("static gem job, a moving battle", [&] { return static_sequence(built, sequence); });
  const auto fresh = static_sequence(built, sequence);
  EXPECT_TRUE(fresh[0].found);
  EXPECT_FALSE(fresh[4].found);
  EXPECT_FALSE(fresh[6].found) << "a third uncovered";
  EXPECT_TRUE(fresh[9].found) << "uncovered";
}

// A gem that appears where the frame changed, drawn at a neighbour of the shared scale (0.9
// or 1.1 of it: a phone that draws the game a little off the learned size) while the
// template's own scale is unknown: the changed area is searched at the scales the whole search
// tries, and the gem is found as that finds it.
TEST_F(StillScreens, AGemAtANeighbourOfTheSharedScaleIsFoundWhereTheFrameChanged) {
  cv::Mat ground = fx::background({1080, 2400}, 3);
  const automations::Frame still{ground, fx::gray_of(ground), 0, {}};
  for (double at : {0.9, 1.1}) {
    SCOPED_TRACE(at);
    cv::Mat shown = ground.clone();
    fx::paste(shown, fx::static_gem(), {540, 1500}, at);
    const automations::Frame gem{shown, fx::gray_of(shown), 0, {}};
    reuse_against_reference("static gem job, a gem off the shared scale",
                            [&] { return static_answers(built, {still, still, still, gem}); });
    const auto fresh = static_answers(built, {still, still, still, gem});
    EXPECT_FALSE(fresh[2].found);
    EXPECT_TRUE(fresh[3].found);
  }
}

// The moving-gem variants walked over search regions: scored on the match threads and
// walked in order, against the exact search region by region. Regions of several sizes (cut
// at the frame's edges, so the shared transform is larger than most), the gem near the edge
// of one, look-alikes, and a region outside the frame; the fine pass when the coarse one finds
// nothing.
TEST_F(StillScreens, RegionWalkAnswersAsTheExactSearch) {
  GemDetector d = built.clone();
  const cv::Mat movings[] = {fx::moving_gem(), fx::moving_look_alike(), fx::moving_dim()};
  for (int n = 0; n < 12; ++n) {
    SCOPED_TRACE(testing::Message() << "frame " << n);
    cv::Mat color = fx::background({1080, 2400}, 40 + n);
    const cv::Point2d at(60 + 83 * n, 300 + 150 * n);
    fx::paste(color, movings[n % 3], at, 1.0, true);
    fx::paste(color, fx::moving_look_alike(), {1000 - 70.0 * n, 2300 - 140.0 * n}, 1.0, true);
    // The gem turned by a fine step: found only by the fine pass when the coarse one misses.
    cv::Mat turned;
    const cv::Mat gem = fx::moving_gem();
    cv::warpAffine(gem, turned, cv::getRotationMatrix2D(cv::Point2f(gem.cols / 2.0f, gem.rows / 2.0f), 15.0 * n, 1.0),
                   gem.size());
    fx::paste(color, turned, {540, 1200}, 1.0, true);
    const cv::Mat fg = detector::moving::foreground(color);
    const int s = 135, half = s / 2;
    std::vector<cv::Rect> regions;
    for (cv::Point2d c : {at, cv::Point2d(1000 - 70.0 * n, 2300 - 140.0 * n), cv::Point2d(540, 1200)})
      regions.push_back(cv::Rect(static_cast<int>(c.x) - half, static_cast<int>(c.y) - half, s, s) &
                        cv::Rect(0, 0, fg.cols, fg.rows));
    regions.push_back(cv::Rect(0, 0, 40 + 9 * n, 80));      // smaller than the variants at first
    regions.push_back(cv::Rect(1070, 2390, 30, 30));        // outside the frame: skipped
    if (n % 2) std::reverse(regions.begin(), regions.end());
    both_ways("regions", [&] { return of(d.best_in_regions(fg, regions)); });
    both_ways("regions but the first", [&] {
      return of(d.best_in_regions(fg, std::vector<cv::Rect>(regions.begin() + 1, regions.end())));
    });
  }
}

// 208 frames in shards of 8, so the suite can spread them over processors.
std::vector<Shard> shards() {
  std::vector<Shard> out;
  for (auto [d, frames] : {std::pair{Device{1080, 2400}, 88}, {Device{720, 1600}, 88}, {Device{1440, 3120}, 32}})
    for (int first = 0; first < frames; first += 8) out.push_back({d, first, 8});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Corpus, Equivalence, ::testing::ValuesIn(shards()), [](const auto& info) {
  return fmt::format("{}x{}_from_{}", info.param.device.width, info.param.device.height, info.param.first);
});

}  // namespace

// In a SharedAreas scope (the scene job's) a search shares an area's half-size image and
// spectrum only with searches of the same pixels: areas of one size in any order, several
// templates and every size of each answer exactly as each search made alone, and again when
// the scope already holds them.
TEST(SharedAreas, SearchesAnswerAsEachMadeAlone) {
  auto grey = [](const cv::Mat& m) { return m.channels() == 1 ? m : fx::gray_of(m); };
  cv::Mat color = fx::background({1080, 2400});
  fx::paste(color, fx::static_gem(), {300, 600}, 1.0);
  fx::paste(color, fx::hud_panel(), {700, 1800}, 1.0);
  const cv::Mat frame = fx::gray_of(color);
  const cv::Mat templates[] = {grey(fx::static_gem()), grey(fx::hud_panel())};
  // The readers search copies of a frame's parts; the HUD's area first, the gem's last.
  const cv::Rect areas[] = {{0, 1500, 1080, 600}, {0, 900, 1080, 600}, {0, 300, 1080, 600}};
  const auto scales = detector::scales::template_scales(1.0, std::nullopt);
  auto search = [&](const cv::Rect& area, const cv::Mat& templ) {
    return detector::scales::match_at_scales_detailed(frame(area).clone(), templ, scales, 0.7);
  };
  std::vector<std::optional<detector::scales::ScaledMatch>> alone;
  for (const auto& area : areas)
    for (const auto& templ : templates) alone.push_back(search(area, templ));
  ASSERT_TRUE(alone[1] && alone[4]) << "the HUD and the gem are each found in their area";
  detector::scales::SharedAreas scope;
  for (int round = 0; round < 2; ++round) {
    std::size_t i = 0;
    for (const auto& area : areas)
      for (const auto& templ : templates) {
        SCOPED_TRACE(testing::Message() << "round " << round << ", search " << i);
        const auto shared = search(area, templ);
        const auto& expected = alone[i++];
        ASSERT_EQ(shared.has_value(), expected.has_value());
        if (!expected) continue;
        EXPECT_NEAR(shared->score, expected->score, 1e-4);
        EXPECT_LE(std::abs(shared->x - expected->x), 1);
        EXPECT_LE(std::abs(shared->y - expected->y), 1);
        EXPECT_EQ(shared->width, expected->width);
        EXPECT_DOUBLE_EQ(shared->scale, expected->scale);
      }
  }
}
