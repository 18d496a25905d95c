#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <tuple>

#include "missions.hpp"
#include "run_controls.hpp"
#include "score_edge.hpp"
#include "screens.hpp"

namespace {

using namespace testing_support;
using Json = nlohmann::ordered_json;

Json empty_json() { return run_controls::to_json(run_controls::Observation{}); }

struct Case {
  std::string name;
  nlohmann::json items;
  bool battle_screen;
};

const double NUKE_X = 0.15, DEMON_X = 0.4, ABILITY_Y = 0.85;

std::vector<Case> cases() {
  return {
      {"results", {control("run_results_heading.png", 0.5, 0.3), control("run_retry.png", 0.3, 0.7)}, false},
      {"exit dialog",
       {control("run_exit_heading.png", 0.5, 0.35), control("run_surrender.png", 0.3, 0.55),
        control("run_exit_close.png", 0.85, 0.35)},
       false},
      {"ready",
       {control("missions_menu_closed.png", 0.9, 0.04), control("nuke.png", NUKE_X, ABILITY_Y),
        control("demon_ready.png", DEMON_X, ABILITY_Y)},
       true},
      {"no frames, demon running",
       {control("missions_menu_closed.png", 0.9, 0.04), control("nuke.png", NUKE_X, ABILITY_Y, "neutral"),
        control("demon_glyph.png", DEMON_X, ABILITY_Y)},
       true},
      {"nothing", {control("missions_menu_closed.png", 0.9, 0.04)}, true},
      {"menu open",
       {control("missions_menu_close.png", 0.9, 0.04), control("run_exit.png", 0.5, 0.6)},
       true},
  };
}

Json expected_for(const Case& c, const Screen& s, const missions::Observation* m, bool with) {
  Json e = empty_json();
  if (c.name == "results") {
    e["restart"] = target_json(s.box("run_retry.png"));
    e["results"] = true;
    return e;
  }
  if (c.name == "exit dialog") {
    e["surrender"] = target_json(s.box("run_surrender.png"));
    e["cancel_exit"] = target_json(s.box("run_exit_close.png"));
    return e;
  }
  e["battle_visible"] = true;
  e["menu"] = target_json(m->menu->bounds);
  e["menu_open"] = m->menu_open;
  if (c.name == "ready") {
    e["nuke"] = "ready";
    e["nuke_target"] = target_json(s.box("nuke.png"));
    e["demon"] = "ready";
    e["demon_target"] = target_json(s.box("demon_ready.png"));
    e["demon_marker"] = bounds_json(s.box("demon_ready.png"));
  } else if (c.name == "no frames, demon running") {
    e["nuke"] = "unknown";
    e["demon"] = "active";
    e["demon_marker"] = bounds_json(s.box("demon_glyph.png"));
  } else if (c.name == "nothing") {
    e["nuke"] = "absent";
    e["demon"] = "absent";
  } else if (c.name == "menu open") {
    e["exit_battle"] = target_json(s.box("run_exit.png"));
  }
  (void)with;
  return e;
}

vision::Detections model_view(const Case& c, const Screen& s) {
  if (c.name == "results") return detections({{"restart_button", s.box("run_retry.png")}});
  if (c.name == "exit dialog")
    return detections({{"surrender", s.box("run_surrender.png")}, {"cancel_exit", s.box("run_exit_close.png")}});
  if (c.name == "ready")
    return detections({{"nuke_button", s.box("nuke.png")}, {"demon_button", s.box("demon_ready.png")}});
  if (c.name == "no frames, demon running")
    return detections({{"nuke_button", s.box("nuke.png")}, {"demon_marker", s.box("demon_glyph.png")}});
  if (c.name == "menu open") return detections({{"exit_battle", s.box("run_exit.png")}});
  return {};
}

std::vector<Screen> g_screens;
const std::vector<Screen>& screens() {
  if (g_screens.empty()) {
    std::vector<Layout> layouts;
    for (int width : {1080, 720})
      for (const auto& c : cases()) layouts.push_back({width, width * 20 / 9, c.items});
    g_screens = compose(layouts);
  }
  return g_screens;
}

TEST(RunControls, GoldenObservationsAtBothSizes) {
  const auto all = cases();
  const auto& frames = screens();
  reset_readers();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Case& c = all[i % all.size()];
    const Screen& s = frames[i];
    auto m = missions::observe_found(s.color, s.gray, nullptr);
    for (bool with : {false, true}) {
      SCOPED_TRACE(c.name + " at " + std::to_string(s.gray.cols) + (with ? " with detections" : ""));
      vision::Detections d = model_view(c, s);
      auto o = run_controls::observe_found(s.color, s.gray, c.battle_screen, m ? &*m : nullptr, true,
                                           with ? &d : nullptr);
      ASSERT_TRUE(o);
      EXPECT_EQ(json_difference(run_controls::to_json(*o), expected_for(c, s, m ? &*m : nullptr, with)), "");
    }
  }
}

TEST(RunControls, ResultsWithoutTheRetryTemplate) {
  const Screen& s = screens()[0];
  WithoutTemplate away({"run_retry.png"});
  auto o = run_controls::observe_found(s.color, s.gray, false, nullptr, true, nullptr);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->results);
  EXPECT_FALSE(o->restart);
}

TEST(RunControls, ScreensThatGiveNothing) {
  auto frames = compose({{1080, 2400, {control("run_exit_heading.png", 0.5, 0.35), control("run_exit_close.png", 0.85, 0.35)}}});
  const Screen& battle = screens()[2];
  reset_readers();
  auto m = missions::observe_found(battle.color, battle.gray, nullptr);
  ASSERT_TRUE(m && m->menu);
  EXPECT_FALSE(run_controls::observe_found(frames[0].color, frames[0].gray, false, nullptr, true, nullptr))
      << "an exit dialog without its surrender button";
  EXPECT_FALSE(run_controls::observe_found(battle.color, battle.gray, false, &*m, true, nullptr))
      << "the menu button is not reported without the battle screen";
  EXPECT_FALSE(run_controls::observe_found(battle.color, battle.gray, true, nullptr, true, nullptr))
      << "no menu button, no battle HUD";
  for (cv::Size size : {cv::Size(199, 400), cv::Size(400, 299)}) {
    cv::Mat color, gray;
    cv::resize(battle.color, color, size);
    cv::resize(battle.gray, gray, size);
    EXPECT_FALSE(run_controls::observe_found(color, gray, true, &*m, true, nullptr)) << size;
  }
}

TEST(RunControls, AbilitiesOnlyWhenAsked) {
  const Screen& s = screens()[2];
  reset_readers();
  auto m = missions::observe_found(s.color, s.gray, nullptr);
  ASSERT_TRUE(m);
  auto o = run_controls::observe_found(s.color, s.gray, true, &*m, false, nullptr);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->battle_visible);
  EXPECT_EQ(o->nuke, run_controls::NukeState::unknown);
  EXPECT_EQ(o->demon, run_controls::DemonState::unknown);
  EXPECT_FALSE(o->nuke_target);
  EXPECT_FALSE(o->demon_target);
  EXPECT_FALSE(o->demon_marker);
}

TEST(RunControls, ModelMarkerWithoutFrameAndPinkButtonIsReady) {
  const Screen& s = screens()[2];
  reset_readers();
  auto m = missions::observe_found(s.color, s.gray, nullptr);
  ASSERT_TRUE(m);
  const cv::Rect button = s.box("demon_ready.png");
  const cv::Rect elsewhere(button.x + 3 * button.width, button.y, button.width, button.height);
  vision::Detections d = detections({{"demon_marker", elsewhere}, {"demon_button", button}});
  auto o = run_controls::observe_found(s.color, s.gray, true, &*m, true, &d);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->demon, run_controls::DemonState::ready);
  ASSERT_TRUE(o->demon_target);
  EXPECT_EQ(o->demon_target->bounds, button);
  EXPECT_EQ(o->demon_marker, workshop::Bounds::from(button));
}

// The running glyph counts as active from a score of 0.9 on; just below it the reading stays
// unknown, with the marker still reported. The scores are measured with the reader's glyph
// templates on screens whose glyph was blurred by noise until it matched that well.
TEST(RunControls, TheRunningGlyphIsActiveFromItsEdgeScore) {
  const Screen& base = screens()[3];  // demon running, 1080 wide
  ASSERT_EQ(base.gray.cols, 1080);
  const cv::Rect glyph = base.box("demon_glyph.png");
  auto measure = [&](const Screen& s) {
    double best = 0;
    for (auto [name, w, h] :
         {std::tuple{"demon_glyph_native.png", 1080, 2400}, std::tuple{"demon_glyph.png", 720, 1600}}) {
      auto asset = screen_controls::Asset::load(name, w, h);  // a fresh one searches every scale
      if (!asset) continue;
      if (auto t = asset->match_in(s.gray, screen_controls::around(glyph, s.gray), 0.0))
        best = std::max(best, t->confidence);
    }
    return best;
  };
  struct Case {
    double below;  // the measured score is just under this
    double tolerance;
    run_controls::DemonState want;
  } cases[] = {
      {0.915, 0.01, run_controls::DemonState::active},
      {0.895, 0.01, run_controls::DemonState::unknown},
      {0.87, 0.01, run_controls::DemonState::unknown},
  };
  for (const auto& c : cases) {
    auto edge = at_score(base, glyph, c.below, measure, c.tolerance);
    ASSERT_TRUE(edge) << "no screen scores just under " << c.below;
    SCOPED_TRACE("glyph scored " + std::to_string(edge->score));
    reset_readers();
    auto m = missions::observe_found(edge->screen.color, edge->screen.gray, nullptr);
    ASSERT_TRUE(m);
    auto o = run_controls::observe_found(edge->screen.color, edge->screen.gray, true, &*m, true, nullptr);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->demon, c.want);
    EXPECT_TRUE(o->demon_marker);
  }
}

TEST(RunControls, PoisonedLockGivesNothing) {
  const Screen& s = screens()[0];
  reset_readers();
  run_controls::testing::poison_detector();
  EXPECT_FALSE(run_controls::observe_found(s.color, s.gray, false, nullptr, true, nullptr));
  reset_readers();
  EXPECT_TRUE(run_controls::observe_found(s.color, s.gray, false, nullptr, true, nullptr));
}

// A box with a frame of the colour drawn along its edges, on a dark frame.
cv::Mat framed(cv::Size frame, cv::Rect box, cv::Scalar colour, int thickness) {
  cv::Mat image(frame, CV_8UC3, cv::Scalar(30, 30, 30));
  cv::rectangle(image, box, colour, thickness);
  return image;
}

TEST(EdgeBands, GreenAndPinkFrames) {
  const cv::Scalar green(60, 230, 40), pink(215, 105, 245), grey(140, 140, 140);
  struct Case {
    const char* name;
    cv::Size frame;
    cv::Rect drawn;
    int thickness;
    cv::Scalar colour;
    cv::Rect tested;
    bool green, pink;
  };
  const Case cases[] = {
      {"green frame", {400, 400}, {100, 100, 120, 120}, 12, green, {100, 100, 120, 120}, true, false},
      {"pink frame", {400, 400}, {100, 100, 120, 120}, 12, pink, {100, 100, 120, 120}, false, true},
      {"grey frame of the same brightness", {400, 400}, {100, 100, 120, 120}, 12, grey, {100, 100, 120, 120}, false,
       false},
      {"thin frame below a fifth of each band", {400, 400}, {100, 100, 120, 120}, 1, green, {100, 100, 120, 120},
       false, false},
      {"bands past the top left corner still pass", {400, 400}, {0, 0, 120, 120}, 12, green, {0, 0, 120, 120}, true,
       false},
      {"a box mostly outside the frame fails", {400, 400}, {0, 0, 60, 120}, 12, green, {-60, 0, 120, 120}, false,
       false},
      {"bands past the bottom right corner still pass", {400, 400}, {280, 280, 120, 120}, 12, green,
       {280, 280, 120, 120}, true, false},
  };
  for (const auto& c : cases) {
    cv::Mat image = framed(c.frame, c.drawn, c.colour, c.thickness);
    EXPECT_EQ(run_controls::bright_green_frame(image, c.tested), c.green) << c.name;
    EXPECT_EQ(run_controls::bright_pink_frame(image, c.tested), c.pink) << c.name;
  }
}

TEST(EdgeBands, PixelRules) {
  struct Case {
    cv::Vec3b bgr;
    bool green, pink;
  };
  const Case cases[] = {
      {{0, 181, 0}, true, false},       {{0, 180, 0}, false, false},     {{139, 181, 0}, true, false},
      {{140, 181, 0}, false, false},    {{111, 0, 181}, false, true},    {{110, 0, 181}, false, false},
      {{111, 150, 181}, false, true},   {{111, 151, 181}, false, false}, {{111, 0, 180}, false, false},
  };
  for (const auto& c : cases) {
    cv::Mat image(100, 100, CV_8UC3, cv::Scalar(c.bgr[0], c.bgr[1], c.bgr[2]));
    const cv::Rect box(20, 20, 60, 60);
    EXPECT_EQ(run_controls::bright_green_frame(image, box), c.green) << cv::Mat(c.bgr).t();
    EXPECT_EQ(run_controls::bright_pink_frame(image, box), c.pink) << cv::Mat(c.bgr).t();
  }
}

TEST(RunControlsJson, KeysInDeclarationOrder) {
  Json j = empty_json();
  EXPECT_EQ(j.dump(),
            R"({"battle_visible":false,"nuke":"unknown","nuke_target":null,"demon":"unknown","demon_target":null,)"
            R"("demon_marker":null,"menu":null,"menu_open":false,"exit_battle":null,"surrender":null,)"
            R"("cancel_exit":null,"restart":null,"results":false})");
}

}  // namespace
