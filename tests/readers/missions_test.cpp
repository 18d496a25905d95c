#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <thread>

#include "engine/runtime.hpp"
#include "log_capture.hpp"
#include "missions.hpp"
#include "missions_pages.hpp"
#include "screens.hpp"

namespace {

using namespace testing_support;
using Json = nlohmann::ordered_json;

Json empty_json() { return missions::to_json(missions::Observation{}); }

struct Shape {
  std::string name;
  nlohmann::json items;
};

std::vector<Shape> navigation_shapes() {
  return {
      {"settings", {control("settings_heading.png", 0.5, 0.12), control("missions_menu_close.png", 0.85, 0.12)}},
      {"menu open", menu_open()},
      {"menu closed", menu_closed()},
  };
}

// The observation each shape should give, from the composer's boxes.
Json expected_for(const std::string& shape, const Screen& s, bool with_detections) {
  Json e = empty_json();
  if (shape == "settings") {
    e["settings_close"] = target_json(s.box("missions_menu_close.png"));
  } else if (shape == "menu open") {
    e["menu"] = target_json(s.box("missions_menu_close.png"));
    e["menu_open"] = true;
    cv::Rect i = s.box("missions_menu_icon.png");
    cv::Rect entry(i.x - i.width / 3, i.y - i.height / 2, (5 * i.width) / 3, 2 * i.height);
    e["missions_entry"] = target_json(entry);
    e["missions_notification"] = true;
  } else if (shape == "menu closed") {
    e["menu"] = target_json(s.box("missions_menu_closed.png"));
    e["menu_notification"] = true;
  } else if (shape == "reward") {
    e["reward_skip"] = target_json(s.box("missions_reward_skip.png"));
  } else if (shape == "return only") {
    e["return_to_game"] = target_json(s.box("missions_return.png"));
  }
  (void)with_detections;
  return e;
}

// Detections a model would give for the screen's controls.
vision::Detections model_view(const std::string& shape, const Screen& s) {
  if (shape == "menu open") {
    cv::Rect i = s.box("missions_menu_icon.png");
    cv::Rect entry(i.x - i.width / 3, i.y - i.height / 2, (5 * i.width) / 3, 2 * i.height);
    return detections({{"menu_button", s.box("missions_menu_close.png")}, {"missions_entry", entry}});
  }
  if (shape == "menu closed") return detections({{"menu_button", s.box("missions_menu_closed.png")}});
  if (shape == "reward") return detections({{"reward_skip", s.box("missions_reward_skip.png")}});
  if (shape == "return only" || shape == "page" || shape == "page, claim above return")
    return detections({{"return_to_game", s.box("missions_return.png")},
                       {"claim_button", s.boxes.count("missions_daily_claim.png") ? s.box("missions_daily_claim.png")
                                                                                   : cv::Rect(0, 0, 1, 1)}});
  return {};
}

Json expected_page(const Screen& s, bool claim_in_list) {
  Json e = empty_json();
  const cv::Rect k = s.box("missions_weekly_heading.png"), r = s.box("missions_return.png");
  const int kh = k.height;
  const int nt = k.y + 5 * kh, nb = std::min(r.y, k.y + 5 * kh + (3 * kh) / 2);
  const int dt = nb + 2 * kh, db = r.y - kh / 2;
  e["in_missions"] = true;
  e["completed"] = 12;
  e["return_to_game"] = target_json(r);
  e["daily_claim"] = target_json(s.box(claim_in_list ? "missions_daily_claim.png" : "missions_daily_claim_top_native.png"));
  e["daily_viewport"] = bounds_json(cv::Rect(0, dt, s.gray.cols, db - dt));
  e["daily_layout"] = screen_controls::layout_hash(s.gray, cv::Rect(0, dt, s.gray.cols, db - dt));
  e["weekly_ribbon"] = bounds_json(cv::Rect(0, k.y + (3 * kh) / 2, s.gray.cols, nb - (k.y + (3 * kh) / 2)));
  const char* states[] = {"claimed", "claimed", "available", "locked", "locked", "locked", "unknown"};
  Json rewards = Json::array();
  const double xs[] = {0.14, 0.26, 0.38, 0.5, 0.62, 0.74, 0.86};
  for (int i = 0; i < 7; ++i) {
    Json w;
    w["milestone"] = 5 * (i + 1);
    w["state"] = states[i];
    w["target"] = nullptr;
    w["x"] = static_cast<int>(xs[i] * s.gray.cols);
    rewards.push_back(w);
  }
  e["weekly_rewards"] = rewards;
  return e;
}

// Milestone targets and x come from OCR and icon matching: compared loosely. A natively drawn
// heading's box is known to a pixel only, and the daily list lies 8.5 heading heights below
// it: `native` allows for that, and takes the daily layout of the area the reader reported.
std::string page_difference(const Json& actual, Json expected, const cv::Mat& gray, bool native = false) {
  if (native && actual.contains("daily_viewport") && actual["daily_viewport"].is_object()) {
    const Json& v = actual["daily_viewport"];
    expected["daily_layout"] = screen_controls::layout_hash(
        gray, cv::Rect(v["x"].get<int>(), v["y"].get<int>(), v["width"].get<int>(), v["height"].get<int>()));
  }
  if (!actual.contains("weekly_rewards") || actual["weekly_rewards"].size() != expected["weekly_rewards"].size())
    return "weekly rewards: " + actual.value("weekly_rewards", Json()).dump();
  for (std::size_t i = 0; i < expected["weekly_rewards"].size(); ++i) {
    const Json& a = actual["weekly_rewards"][i];
    Json& e = expected["weekly_rewards"][i];
    if (a["milestone"] != e["milestone"] || a["state"] != e["state"]) return "reward " + a.dump() + " vs " + e.dump();
    if (std::abs(a["x"].get<int>() - e["x"].get<int>()) > 12) return "reward x " + a.dump();
    if (e["state"] == "unknown" ? !a["target"].is_null() : a["target"].is_null()) return "reward target " + a.dump();
    e["x"] = a["x"];
    e["target"] = a["target"];
  }
  return json_difference(actual, expected, native ? 9 : 3);
}

std::vector<Shape> all_shapes() {
  std::vector<Shape> shapes = navigation_shapes();
  shapes.push_back({"reward", {control("missions_reward_skip.png", 0.85, 0.08), control("missions_reward_next.png", 0.5, 0.85)}});
  shapes.push_back({"return only", {control("missions_return.png", 0.5, 0.93), control("missions_heading.png", 0.5, 0.07)}});
  return shapes;
}

// Every shape on frames of the given sizes, drawn from the templates or natively.
void expect_shapes(const std::vector<std::pair<int, int>>& sizes, bool native) {
  const std::vector<Shape> shapes = all_shapes();
  std::vector<Layout> layouts;
  for (auto [width, height] : sizes)
    for (const auto& shape : shapes)
      layouts.push_back({width, height, native ? drawn_natively(shape.items) : shape.items});
  auto screens = compose(layouts);
  reset_readers();
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    const Shape& shape = shapes[i % shapes.size()];
    const Screen& s = screens[i];
    for (bool with : {false, true}) {
      SCOPED_TRACE(shape.name + " at " + std::to_string(layouts[i].width) + "x" + std::to_string(layouts[i].height) +
                   (native ? " drawn natively" : "") + (with ? " with detections" : ""));
      vision::Detections d = model_view(shape.name, s);
      auto o = missions::observe_found(s.color, s.gray, with ? &d : nullptr);
      ASSERT_TRUE(o);
      EXPECT_EQ(json_difference(missions::to_json(*o), expected_for(shape.name, s, with)), "");
      const bool navigation = i % shapes.size() < 3;
      auto nav = missions::navigation_found(s.color, s.gray, with ? &d : nullptr);
      EXPECT_EQ(nav.has_value(), navigation);
      if (navigation && nav) EXPECT_EQ(*nav, *o) << "the navigation reading is the same";
    }
  }
}

// The Missions page on frames of the given sizes, with the daily claim in the list and above
// the return button.
void expect_pages(const std::vector<std::pair<int, int>>& sizes, bool native) {
  std::vector<Layout> layouts;
  for (auto [width, height] : sizes)
    for (bool in_list : {true, false}) {
      nlohmann::json items = missions_page(in_list, static_cast<double>(height) / width);
      layouts.push_back({width, height, native ? drawn_natively(items) : items});
    }
  auto screens = compose(layouts);
  reset_readers();
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    const bool in_list = i % 2 == 0;
    const Screen& s = screens[i];
    for (bool with : {false, true}) {
      SCOPED_TRACE(std::to_string(layouts[i].width) + "x" + std::to_string(layouts[i].height) +
                   (native ? " drawn natively" : "") + (in_list ? " claim in list" : " claim above return") +
                   (with ? " with detections" : ""));
      vision::Detections d = detections({{"return_to_game", s.box("missions_return.png")}});
      if (in_list) d = detections({{"return_to_game", s.box("missions_return.png")},
                                   {"claim_button", s.box("missions_daily_claim.png")}});
      auto o = missions::observe_found(s.color, s.gray, with ? &d : nullptr);
      ASSERT_TRUE(o);
      EXPECT_EQ(page_difference(missions::to_json(*o), expected_page(s, in_list), s.gray, native), "");
      EXPECT_FALSE(missions::navigation_found(s.color, s.gray, with ? &d : nullptr));
    }
  }
}

TEST(MissionsReader, ShapesAtBothSizesWithAndWithoutDetections) { expect_shapes({{1080, 2400}, {720, 1600}}, false); }

TEST(MissionsReader, MissionsPageAtBothSizes) { expect_pages({{1080, 2400}, {720, 1600}}, false); }

// Controls the phone draws itself at its own scale score lower than resized templates; the
// readers' own refine thresholds must hold for them. The weekly reward tiles sit in the same
// top-right region as the menu button, so the page must not read as a closed menu.
TEST(MissionsReader, NativelyDrawnShapesAtOtherSizes) { expect_shapes(OTHER_SIZES, true); }

TEST(MissionsReader, NativelyDrawnPageAtOtherSizes) { expect_pages(OTHER_SIZES, true); }

// A reward tile that looks like the closed menu button (same round plate, another mark) in
// the top-right region where the menu button is searched. Alone it does read as a closed menu
// (the template cannot tell them apart), but on the Missions page the page wins.
TEST(MissionsReader, MenuLookAlikeOnTheMissionsPage) {
  std::vector<std::pair<int, int>> sizes = OTHER_SIZES;
  sizes.insert(sizes.begin(), std::pair{1080, 2400});
  std::vector<Layout> layouts;
  for (auto [width, height] : sizes) {
    const double aspect = static_cast<double>(height) / width;
    nlohmann::json items = drawn_natively(missions_page(true, aspect));
    nlohmann::json tile = control("menu_like_tile.png", 0.86, 0.19 + 2.76 / (18.0 * aspect));
    tile["native"] = true;
    items.push_back(tile);
    layouts.push_back({width, height, items});
    layouts.push_back({width, height, nlohmann::json::array({tile})});
  }
  auto screens = compose(layouts);
  reset_readers();
  for (std::size_t i = 0; i < screens.size(); i += 2) {
    SCOPED_TRACE(std::to_string(layouts[i].width) + "x" + std::to_string(layouts[i].height));
    const Screen& page = screens[i];
    const Screen& alone = screens[i + 1];
    auto lookalike = missions::navigation_found(alone.color, alone.gray, nullptr);
    ASSERT_TRUE(lookalike && lookalike->menu) << "the tile must pass for the menu button";
    EXPECT_LT(lookalike->menu->confidence, 0.94);
    EXPECT_GT(2 * (lookalike->menu->bounds & alone.box("menu_like_tile.png")).area(), lookalike->menu->bounds.area());

    auto o = missions::observe_found(page.color, page.gray, nullptr);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->in_missions);
    EXPECT_FALSE(o->menu);
    EXPECT_EQ(o->completed, 12u);
    ASSERT_EQ(o->weekly_rewards.size(), 7u);
    // The scene job reads the menu alone: it too sees no menu there, tests for a claim page and
    // publishes the page.
    EXPECT_FALSE(missions::navigation_found(page.color, page.gray, nullptr));
    // A clock that stands still while the readers run, so the capture is never stale.
    auto clock = std::make_shared<automations::ManualClock>();
    util::Poisonable<game_state::GameStateMachine> machine;
    util::Poisonable<wave_tracker::WaveTracker> tracker;
    const automations::Frame frame{page.color, page.gray, 1, clock->now()};
    engine::PublishInput in;
    in.frame = &frame;
    engine::publish_frame_scoped(machine, tracker, in, *clock);
    const auto published = machine.lock()->snapshot_;
    EXPECT_EQ(published.observed_scene, game_state::Scene::missions);
    ASSERT_TRUE(published.scene_evidence);
    EXPECT_EQ(published.scene_evidence->source, "bright_page_header_and_return");
  }
}

// A daily claim button greyed out beside a lit one: in grey both have the same shape, so they
// score alike; the reader reports the lit one wherever the greyed one sits.
TEST(MissionsReader, LitClaimBesideADisabledOne) {
  struct Case {
    int width, height;
    bool native;
    double disabled_y;
  };
  std::vector<Case> cases;
  for (double y : {0.42, 0.58}) {
    cases.push_back({1080, 2400, false, y});
    for (auto [width, height] : OTHER_SIZES) cases.push_back({width, height, true, y});
  }
  std::vector<Layout> layouts;
  for (const auto& c : cases) {
    nlohmann::json items = missions_page(true, static_cast<double>(c.height) / c.width);
    nlohmann::json greyed = control("missions_daily_claim.png", 0.78, c.disabled_y);
    greyed["look"] = "disabled";
    items.insert(items.begin(), greyed);  // the box of a name is the last one drawn: the lit one
    layouts.push_back({c.width, c.height, c.native ? drawn_natively(items) : items});
  }
  auto screens = compose(layouts);
  reset_readers();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::to_string(cases[i].width) + "x" + std::to_string(cases[i].height) + " greyed at " +
                 std::to_string(cases[i].disabled_y));
    const Screen& s = screens[i];
    auto o = missions::observe_found(s.color, s.gray, nullptr);
    ASSERT_TRUE(o);
    ASSERT_TRUE(o->in_missions);
    ASSERT_TRUE(o->daily_claim) << "the lit claim button";
    const cv::Rect lit = s.box("missions_daily_claim.png");
    EXPECT_GT(2 * (o->daily_claim->bounds & lit).area(), lit.area()) << o->daily_claim->bounds << " vs " << lit;
  }
}

TEST(MissionsReader, OpenMenuHidesThePageBehindIt) {
  nlohmann::json items = missions_page();
  const auto shapes = navigation_shapes();
  for (const auto& item : shapes[1].items) items.push_back(item);
  Screen s = compose_one({1080, 2400, items});
  reset_readers();
  auto o = missions::observe_found(s.color, s.gray, nullptr);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->menu_open);
  EXPECT_TRUE(o->missions_notification);
  EXPECT_FALSE(o->in_missions);
  EXPECT_EQ(o->daily_layout, 0u);
}

TEST(MissionsReader, WeeklyHeadingOutOfPlaceGivesReturnOnly) {
  // Above the page heading, and below the return button's top.
  nlohmann::json above = {control("missions_heading.png", 0.5, 0.12), control("missions_weekly_heading.png", 0.5, 0.03),
                          control("missions_return.png", 0.5, 0.93)};
  auto screens = compose({{1080, 2400, above}});
  reset_readers();
  for (const auto& s : screens) {
    auto o = missions::observe_found(s.color, s.gray, nullptr);
    ASSERT_TRUE(o);
    EXPECT_EQ(json_difference(missions::to_json(*o), expected_for("return only", s, false)), "");
  }
}

TEST(MissionsReader, SmallFramesGiveNothing) {
  Screen s = compose_one({1080, 2400, navigation_shapes()[2].items});
  reset_readers();
  for (cv::Size size : {cv::Size(199, 300), cv::Size(200, 299)}) {
    cv::Mat color, gray;
    cv::resize(s.color, color, size);
    cv::resize(s.gray, gray, size);
    EXPECT_FALSE(missions::observe_found(color, gray, nullptr)) << size;
    EXPECT_FALSE(missions::navigation_found(color, gray, nullptr)) << size;
  }
  cv::Mat color, gray;
  cv::resize(s.color, color, cv::Size(200, 300), 0, 0, cv::INTER_AREA);
  cv::resize(s.gray, gray, cv::Size(200, 300), 0, 0, cv::INTER_AREA);
  // The smallest accepted size is read (whether its tiny controls match is another matter).
  (void)missions::observe_found(color, gray, nullptr);
}

TEST(MissionsParsers, CompletedCount) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> count;
  };
  const Case cases[] = {
      {"completed 12/35", 12}, {"completed12/35", 12}, {"12 / 35", 12}, {"  0/35 ", 0}, {"+7/+35", 7},
      {"1000/35", 1000},       {"Completed 12/35", std::nullopt},    {"12/30", std::nullopt},
      {"1001/35", std::nullopt}, {"12-35", std::nullopt},          {"/35", std::nullopt},
      {"+/35", std::nullopt},  {"12/35a", std::nullopt},           {"99999999999/35", std::nullopt},
      {"completed", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(missions::parse_completed(c.text), c.count) << c.text;
}

TEST(MissionsParsers, Milestones) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> value;
  };
  const Case cases[] = {{"5", 5},           {"+10", 10},          {"35", 35},           {"7", std::nullopt},
                        {"40", std::nullopt}, {"-5", std::nullopt}, {"10k", std::nullopt}, {"0", std::nullopt},
                        {"", std::nullopt},  {"+", std::nullopt},  {"4294967301", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(missions::parse_milestone(c.text), c.value) << c.text;
}

TEST(MissionsReader, PoisonedLockIsTakenOverWithOneWarning) {
  Screen s = compose_one({1080, 2400, navigation_shapes()[2].items});
  reset_readers();
  missions::testing::reset_poison_warning();
  testing_support::LogCapture logs;
  missions::testing::poison_detector();
  EXPECT_TRUE(missions::observe_found(s.color, s.gray, nullptr)) << "the reading goes on";
  EXPECT_TRUE(missions::observe_found(s.color, s.gray, nullptr));
  EXPECT_EQ(count_messages(logs, "A shared screen detector lock was poisoned; recovering and continuing"), 1u);
}

TEST(MissionsJson, KeysInDeclarationOrder) {
  missions::Observation o;
  o.weekly_rewards.push_back({15, missions::RewardState::claimed, screen_controls::Target{{1, 2, 3, 4}, 0.5}, 300});
  Json j = missions::to_json(o);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"menu", "menu_open", "menu_notification", "missions_entry",
                                            "missions_notification", "in_missions", "completed", "return_to_game",
                                            "daily_claim", "daily_viewport", "daily_layout", "weekly_ribbon",
                                            "weekly_rewards", "reward_skip", "settings_close"}));
  EXPECT_EQ(j["weekly_rewards"][0].dump(),
            R"({"milestone":15,"state":"claimed","target":{"bounds":{"x":1,"y":2,"width":3,"height":4},"confidence":0.5},"x":300})");
  EXPECT_TRUE(j["completed"].is_null());
  EXPECT_EQ(j["daily_layout"], 0);
}

}  // namespace
