#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <stdexcept>
#include <tuple>

#include "automations/identities.hpp"
#include "missions.hpp"
#include "run_controls.hpp"
#include "score_blend.hpp"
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

// Every case on each frame, in the order the frames were composed (all cases per size).
void expect_golden(const std::vector<Screen>& frames, bool native) {
  const auto all = cases();
  reset_readers();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Case& c = all[i % all.size()];
    const Screen& s = frames[i];
    auto m = missions::observe_found(s.color, s.gray, nullptr);
    for (bool with : {false, true}) {
      SCOPED_TRACE(c.name + " at " + std::to_string(s.gray.cols) + "x" + std::to_string(s.gray.rows) +
                   (native ? " drawn natively" : "") + (with ? " with detections" : ""));
      vision::Detections d = model_view(c, s);
      auto o = run_controls::observe_found(s.color, s.gray, c.battle_screen, m ? &*m : nullptr, true,
                                           with ? &d : nullptr);
      ASSERT_TRUE(o);
      EXPECT_EQ(json_difference(run_controls::to_json(*o), expected_for(c, s, m ? &*m : nullptr, with)), "");
    }
  }
}

TEST(RunControls, GoldenObservationsAtBothSizes) { expect_golden(screens(), false); }

TEST(RunControls, NativelyDrawnAtOtherSizes) {
  std::vector<Layout> layouts;
  for (auto [width, height] : OTHER_SIZES)
    for (const auto& c : cases()) layouts.push_back({width, height, drawn_natively(c.items)});
  expect_golden(compose(layouts), true);
}

// The best lit match of the templates in the ability strip (a tie keeps the first), from
// fresh copies so no scale cache answers from an earlier search.
std::optional<screen_controls::Target> best_lit(const std::vector<screen_controls::Asset>& assets, const cv::Mat& gray,
                                                std::uint8_t level) {
  const cv::Rect strip(0, gray.rows / 5, gray.cols, gray.rows - gray.rows / 5);
  std::optional<screen_controls::Target> best;
  for (const auto& asset : assets) {
    screen_controls::Asset fresh = asset;
    fresh.cache = screen_controls::ScaleCache();
    auto m = screen_controls::lit_match(&fresh, gray, strip, 0.8, level);
    if (m && (!best || m->confidence > best->confidence)) best = m;
  }
  return best;
}

// The battle screen with a closed menu, one Demon Mode control in the ability strip, and its
// grey frame brought to a lit-match score in [low, high). The shared scale list holds the
// frame's scale, as it does once any template has been learned on the device.
struct Scored {
  Screen screen;
  screen_controls::Target lit;
  std::optional<missions::Observation> menu;
};
Scored scored_screen(nlohmann::json demon, const std::vector<screen_controls::Asset>& assets, std::uint8_t level,
                     double low, double high) {
  Scored out{compose_one({1080, 2400, {control("missions_menu_closed.png", 0.9, 0.04), demon}}), {}, {}};
  Screen& s = out.screen;
  reset_readers();
  screen_controls::testing::reset_shared();
  out.menu = missions::observe_found(s.color, s.gray, nullptr);
  screen_controls::ScaleCache().remember(s.gray.cols, s.gray.rows, 1.0, 0.99, 1080);
  const cv::Rect box = s.box(demon["control"].get<std::string>());
  auto reached = blend_to_score(s.gray, box, low, high, [&](const cv::Mat& gray) -> std::optional<double> {
    auto m = best_lit(assets, gray, level);
    return m ? std::optional(m->confidence) : std::nullopt;
  });
  if (!reached) throw std::runtime_error("the score band was not reached");
  out.lit = *best_lit(assets, s.gray, level);
  return out;
}

// A lit match of the ready button at 0.94 is taken as it is; at 0.9399 the refined match at
// the button's own size replaces it (the button is drawn 1.5 % larger than the template, so
// the two differ). A running glyph at 0.9 is active, at 0.89 only marked.
TEST(RunControls, DemonModeScoreEdges) {
  template_dir();
  const auto ready = screen_controls::Asset::load("demon_ready_native.png", 1080, 2400);
  const auto glyph_native = screen_controls::Asset::load("demon_glyph_native.png", 1080, 2400);
  const auto glyph = screen_controls::Asset::load("demon_glyph.png", 720, 1600);
  ASSERT_TRUE(ready && glyph_native && glyph);
  nlohmann::json button = control("demon_ready_native.png", DEMON_X, ABILITY_Y);
  button["scale"] = 1.015;
  const nlohmann::json running = control("demon_glyph.png", DEMON_X, ABILITY_Y);

  for (auto [low, high, refined] : {std::tuple{0.94, 0.94005, false}, std::tuple{0.93985, 0.93995, true}}) {
    SCOPED_TRACE("ready button at " + std::to_string(low));
    Scored sc = scored_screen(button, {*ready}, 200, low, high);
    ASSERT_TRUE(sc.menu);
    auto o = run_controls::observe_found(sc.screen.color, sc.screen.gray, true, &*sc.menu, true, nullptr);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->demon, run_controls::DemonState::ready);
    ASSERT_TRUE(o->demon_target);
    if (refined) {
      EXPECT_GT(o->demon_target->confidence, sc.lit.confidence);
      EXPECT_NEAR(o->demon_target->bounds.width, sc.screen.box("demon_ready_native.png").width, 1);
      EXPECT_NE(o->demon_target->bounds.width, sc.lit.bounds.width);
    } else {
      EXPECT_EQ(*o->demon_target, sc.lit) << "taken unrefined";
    }
  }
  for (auto [low, high, active] : {std::tuple{0.9, 0.90005, true}, std::tuple{0.88985, 0.88995, false}}) {
    SCOPED_TRACE("running glyph at " + std::to_string(low));
    Scored sc = scored_screen(running, {*glyph_native, *glyph}, 210, low, high);
    ASSERT_TRUE(sc.menu);
    auto o = run_controls::observe_found(sc.screen.color, sc.screen.gray, true, &*sc.menu, true, nullptr);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->demon, active ? run_controls::DemonState::active : run_controls::DemonState::unknown);
    ASSERT_TRUE(o->demon_marker);
    EXPECT_EQ(o->demon_marker->rect(), sc.lit.bounds);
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

TEST(RunControls, MissingTemplatesNameWhatAnAutomationCannotWorkWithout) {
  template_dir();
  reset_readers();
  using V = std::vector<std::string>;
  // Every image there: nothing is missing, and automations that read none of these ask nothing.
  for (const char* name : {"demon_mode", "farm_demon_mode", "nuke_fleet", "farm_nuke", "restart_run", "static_gem", "x"})
    EXPECT_EQ(run_controls::missing_templates(automations::role_of(name).screens, false), V{}) << name;
  struct Row {
    V away;
    std::string automation;
    bool model;
    V missing;
  };
  const std::vector<Row> rows{
      // One of two alternatives is enough.
      {{"demon_glyph.png"}, "demon_mode", false, {}},
      {{"demon_glyph.png", "demon_glyph_native.png"}, "demon_mode", false, {"demon_glyph.png", "demon_glyph_native.png"}},
      // The model stands in for the ready button, never for the running glyph.
      {{"demon_ready.png", "demon_ready_native.png"}, "demon_mode", false, {"demon_ready.png", "demon_ready_native.png"}},
      {{"demon_ready.png", "demon_ready_native.png"}, "demon_mode", true, {}},
      {{"demon_glyph.png", "demon_glyph_native.png"}, "demon_mode", true, {"demon_glyph.png", "demon_glyph_native.png"}},
      {{"nuke.png"}, "nuke_fleet", false, {"nuke.png"}},
      {{"nuke.png"}, "nuke_fleet", true, {}},
      {{"run_retry.png"}, "restart_run", false, {"run_retry.png"}},
      // A farm needs its ability and the whole surrender-and-restart path.
      {{"nuke.png", "run_surrender.png"}, "farm_nuke", false, {"nuke.png", "run_surrender.png"}},
      {{"run_exit_heading.png"}, "farm_demon_mode", true, {"run_exit_heading.png"}},
      {{"nuke.png"}, "demon_mode", false, {}},
  };
  for (const auto& row : rows) {
    WithoutTemplate away(row.away);
    EXPECT_EQ(run_controls::missing_templates(automations::role_of(row.automation).screens, row.model), row.missing)
        << row.automation << " without " << row.away.front() << (row.model ? " (model)" : "");
  }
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
