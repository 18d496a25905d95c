#include <gtest/gtest.h>

#include "util/png.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "adb.hpp"
#include "game_controls.hpp"
#include "screens.hpp"
#include "simphone.hpp"

namespace {

using namespace testing_support;
using Json = nlohmann::json;
namespace fs = std::filesystem;

const std::string SERIAL = "SIM0001";

// ---- the list -------------------------------------------------------------------------------

TEST(GameControlsList, OrderAndTemplates) {
  template_dir();  // the composer's folder: end_round.png is there, exit-battle.png is not
  const Json items = game_controls::list();
  ASSERT_EQ(items.size(), 38u);
  EXPECT_EQ(items[0]["key"], "attack_ws");
  EXPECT_EQ(items[31]["key"], "uw_ws");
  EXPECT_EQ(items[32]["key"], "missions_weekly_right");
  EXPECT_EQ(items[37]["key"], "event_quests_up");
  for (std::size_t i = 1; i < 32; ++i) EXPECT_LT(items[i - 1]["key"].get<std::string>(), items[i]["key"].get<std::string>());
  for (const auto& item : items) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : item.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"key", "label", "template_exists", "templates"}));
  }
  auto find = [&](const std::string& key) {
    for (const auto& item : items)
      if (item["key"] == key) return item;
    return Json();
  };
  EXPECT_EQ(find("exit_battle"), (Json{{"key", "exit_battle"}, {"label", "Exit Battle / End Round"},
                                       {"template_exists", true}, {"templates", {"exit-battle.png", "end_round.png"}}}));
  EXPECT_EQ(find("go_home")["template_exists"], false);
  EXPECT_EQ(find("missions_daily_up"), (Json{{"key", "missions_daily_up"}, {"label", "Missions: daily list up"},
                                             {"template_exists", true}, {"templates", {"missions_heading.png"}}}));
  EXPECT_EQ(find("event_quests_down")["templates"], Json::array({"event_heading.png"}));
}

TEST(GameControlsList, EmptyTemplateFolder) {
  std::vector<std::string> all;
  for (const auto& e : fs::directory_iterator(template_dir())) all.push_back(e.path().filename().string());
  WithoutTemplate away(all);
  const Json items = game_controls::list();
  ASSERT_EQ(items.size(), 38u);
  for (const auto& item : items) EXPECT_EQ(item["template_exists"], false) << item["key"];
}

TEST(GameControlsList, TemplatesOfAnEntry) {
  struct Case {
    Json entry;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases{
      {{{"templates", {"a.png", 3, "b.png"}}, {"template", "c.png"}}, {"a.png", "b.png"}},
      {{{"templates", "a.png"}, {"template", "c.png"}}, {"c.png"}},
      {{{"template", "c.png"}}, {"c.png"}},
      {{{"template", 7}}, {}},
      {{{"label", "x"}}, {}},
      {Json(nullptr), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(game_controls::templates(c.entry), c.names) << c.entry.dump();
}

// ---- the executor against the simulated phone ----------------------------------------------

Screen results_screen(int width) {
  return compose_one({width, width * 20 / 9, {control("run_results_heading.png", 0.5, 0.3), control("run_retry.png", 0.3, 0.7)}});
}

class Executor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { template_dir(); }

  void SetUp() override {
    sim_.apply_env();
    unsetenv("ADB_SERVER_SOCKET");
    unsetenv("ANDROID_SERIAL");
    // A loaded machine may take longer than the expiry to capture and read; these cases check
    // the controls, so their clock stands still. ExpiredReadings runs on the real clock.
    game_controls::testing::set_clock([] { return std::chrono::steady_clock::time_point{}; });
    // The first reading of a process builds every reader's templates; a control that has
    // to answer within its expiry is not the place to measure that.
    show(results_screen(1080));
    game_controls::execute("restart_run", SERIAL, true);
  }

  void TearDown() override { game_controls::testing::set_clock(nullptr); }

  void show(const Screen& screen) {
    const fs::path png = sim_.dir() / ("screen" + std::to_string(++shown_) + ".png");
    ASSERT_TRUE(util::png::write_file(png.string(), screen.color));
    sim_.update({{"size", {screen.color.cols, screen.color.rows}}});
    sim_.set_screen("s" + std::to_string(shown_), Json{{"png", png.string()}});
    sim_.input_log("", true);
    sim_.commands("", true);
  }

  Json inputs() {
    Json out = Json::array();
    for (const auto& e : sim_.input_log()) out.push_back(Json{e["kind"], e["args"]});
    return out;
  }

  bool captured() {
    for (const auto& c : sim_.commands())
      if (c["command"].get<std::string>().find("screencap") != std::string::npos) return true;
    return false;
  }

  SimPhone sim_;
  int shown_ = 0;
};

Screen battle_screen(const std::string& nuke_look) {
  return compose_one({1080, 2400, {control("missions_menu_closed.png", 0.9, 0.04), control("nuke.png", 0.15, 0.85, nuke_look)}});
}

TEST_F(Executor, BattleControls) {
  struct Case {
    std::string name;
    Screen screen;
    std::string action;
    std::string target;  // empty: not available
  };
  const std::vector<Case> cases{
      {"retry on the results screen", results_screen(1080), "restart_run", "run_retry.png"},
      {"retry at 720", results_screen(720), "restart_run", "run_retry.png"},
      {"nuke not ready", battle_screen("neutral"), "nuke", ""},
      {"retry on the battle screen", battle_screen(""), "restart_run", ""},
      {"surrender without the dialog", results_screen(1080), "surrender", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    show(c.screen);
    const Json answer = game_controls::execute(c.action, SERIAL, false);
    if (c.target.empty()) {
      EXPECT_EQ(answer, (Json{{"error", c.action + " is not available in the current run view"}, {"ok", false}}));
      EXPECT_EQ(inputs(), Json::array());
      continue;
    }
    const cv::Point p = screen_controls::centre(c.screen.box(c.target));
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_NEAR(answer["x"].get<int>(), p.x, 3);
    EXPECT_NEAR(answer["y"].get<int>(), p.y, 3);
    EXPECT_GE(answer["confidence"].get<double>(), 0.8);
    EXPECT_EQ(answer["dry_run"], nullptr);
    EXPECT_EQ(answer["action"], c.action);
    EXPECT_EQ(inputs(), (Json::array({Json{"tap", {answer["x"], answer["y"]}}})));
  }
}

TEST_F(Executor, MissionScrollSwipesInsideTheDailyList) {
  missions::Observation page;
  page.in_missions = true;
  page.daily_viewport = workshop::Bounds{0, 500, 720, 600};
  page.weekly_ribbon = workshop::Bounds{0, 200, 700, 100};
  struct Case {
    std::string action;
    Json swipe;
    std::string input;
  };
  const std::vector<Case> cases{
      {"missions_daily_down", {60, 920, 60, 620, 350}, "Swipe(60, 920, 60, 620, 350)"},
      {"missions_daily_up", {60, 620, 60, 920, 350}, "Swipe(60, 620, 60, 920, 350)"},
      {"missions_weekly_left", {140, 250, 560, 250, 350}, "Swipe(140, 250, 560, 250, 350)"},
      {"missions_weekly_right", {560, 250, 140, 250, 350}, "Swipe(560, 250, 140, 250, 350)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    sim_.input_log("", true);
    Json answer;
    game_controls::mission_scroll(answer, c.action, page, {SERIAL, adb::screen_epoch(), false});
    EXPECT_EQ(answer, (Json{{"action", c.action}, {"dry_run", nullptr}, {"error", nullptr}, {"input", c.input}, {"ok", true}}));
    EXPECT_EQ(inputs(), Json::array({Json{"swipe", c.swipe}}));
  }
  Json answer;
  missions::Observation no_list = page;
  no_list.daily_viewport.reset();
  game_controls::mission_scroll(answer, "missions_daily_up", no_list, {SERIAL, adb::screen_epoch(), false});
  EXPECT_EQ(answer["error"], "Mission scroll region is unreadable");
  game_controls::mission_scroll(answer, "missions_sideways", page, {SERIAL, adb::screen_epoch(), false});
  EXPECT_EQ(answer["error"], "Mission scroll region is unreadable");
  game_controls::mission_scroll(answer, "missions_daily_up", std::nullopt, {SERIAL, adb::screen_epoch(), false});
  EXPECT_EQ(answer["error"], "Daily missions screen is not visible");
  sim_.input_log("", true);
  game_controls::mission_scroll(answer, "missions_daily_down", page, {SERIAL, adb::screen_epoch(), true});
  EXPECT_EQ(answer, (Json{{"action", "missions_daily_down"}, {"dry_run", true}, {"error", nullptr},
                          {"input", "Swipe(60, 920, 60, 620, 350)"}, {"ok", true}}));
  EXPECT_EQ(inputs(), Json::array());
}

TEST_F(Executor, EventScroll) {
  event_rewards::Observation page;
  page.in_events = true;
  page.missions_selected = true;
  page.viewport = workshop::Bounds{40, 400, 640, 800};
  struct Case {
    std::string action;
    std::optional<event_rewards::Observation> observation;
    Json expected;  // a swipe or an error text
  };
  auto unselected = page;
  unselected.missions_selected = false;
  auto no_list = page;
  no_list.viewport.reset();
  const std::vector<Case> cases{
      {"event_quests_up", page, {93, 600, 93, 920, 350}},
      {"event_quests_down", page, {93, 920, 93, 600, 350}},
      {"event_quests_up", unselected, "Event Missions screen is not visible"},
      {"event_quests_up", std::nullopt, "Event Missions screen is not visible"},
      {"event_quests_up", no_list, "Event quest list is unreadable"},
      {"event_quests_left", page, "Unknown Event scroll"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.expected.dump());
    sim_.input_log("", true);
    Json answer;
    game_controls::event_scroll(answer, c.action, c.observation, {SERIAL, adb::screen_epoch(), false});
    if (c.expected.is_string()) {
      EXPECT_EQ(answer, (Json{{"error", c.expected}, {"ok", false}}));
      EXPECT_EQ(inputs(), Json::array());
    } else {
      EXPECT_EQ(answer["ok"], true) << answer.dump();
      EXPECT_EQ(inputs(), Json::array({Json{"swipe", c.expected}}));
    }
  }
}

TEST_F(Executor, ScrollControlsReadTheScreen) {
  // Not a Missions or Event page: both routes say so and send nothing.
  show(results_screen(1080));
  EXPECT_EQ(game_controls::execute("missions_daily_down", SERIAL, false)["error"], "Daily missions screen is not visible");
  EXPECT_EQ(game_controls::execute("event_quests_up", SERIAL, false)["error"], "Event Missions screen is not visible");
  EXPECT_EQ(inputs(), Json::array());
  EXPECT_TRUE(captured());
}

TEST_F(Executor, ExpiredReadings) {
  game_controls::testing::set_clock(nullptr);
  show(results_screen(1080));
  sim_.inject_fault({{"kind", "delay"}, {"match", "screencap"}, {"seconds", 2.1}});
  EXPECT_EQ(game_controls::execute("restart_run", SERIAL, false),
            (Json{{"error", "Run observation expired; request a new control"}, {"ok", false}}));
  EXPECT_EQ(game_controls::execute("missions_daily_up", SERIAL, false),
            (Json{{"error", "Mission observation expired; request a new control"}, {"ok", false}}));
  EXPECT_EQ(inputs(), Json::array());
}

// Template files cut from a shown screen, removed again at the end.
class CutTemplates {
 public:
  CutTemplates(const Screen& screen, const std::string& control, std::vector<std::string> names) : names_(std::move(names)) {
    const cv::Mat cut = screen.gray(screen.box(control)).clone();
    for (const auto& n : names_) util::png::write_file((template_dir() / n).string(), cut);
  }
  ~CutTemplates() {
    for (const auto& n : names_) fs::remove(template_dir() / n);
  }

 private:
  std::vector<std::string> names_;
};

TEST_F(Executor, TemplateActions) {
  const Screen screen = results_screen(1080);
  show(screen);
  CutTemplates cut(screen, "run_retry.png", {"OK.png", "resume.png", "resume2.png"});
  const cv::Point p = screen_controls::centre(screen.box("run_retry.png"));

  Json answer = game_controls::execute("resume", SERIAL, false);
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["template"], "resume2.png") << "equal scores: the later template wins";
  EXPECT_EQ(answer["label"], "Resume");
  EXPECT_EQ(answer["dry_run"], false);
  EXPECT_EQ(answer["error"], nullptr);
  EXPECT_NEAR(answer["x"].get<int>(), p.x, 3);
  EXPECT_NEAR(answer["y"].get<int>(), p.y, 3);
  const double confidence = answer["confidence"].get<double>();
  EXPECT_GE(confidence, 0.8);
  EXPECT_DOUBLE_EQ(confidence, std::round(confidence * 1000) / 1000);
  EXPECT_EQ(inputs(), Json::array({Json{"tap", {answer["x"], answer["y"]}}}));

  sim_.input_log("", true);
  answer = game_controls::execute("ok", SERIAL, true);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["dry_run"], true);
  EXPECT_EQ(answer["template"], "OK.png");
  EXPECT_EQ(inputs(), Json::array());

  EXPECT_EQ(game_controls::execute("claim_gems", SERIAL, false),
            (Json{{"error", "Claim Gems not found on screen"}, {"ok", false}}));
  EXPECT_EQ(inputs(), Json::array());

  sim_.commands("", true);
  EXPECT_EQ(game_controls::execute("warp_drive", SERIAL, false),
            (Json{{"error", "Unknown game action: warp_drive"}, {"ok", false}}));
  EXPECT_FALSE(captured()) << "an unknown name takes no screenshot";
}

TEST_F(Executor, DryRunsSendNothing) {
  const Screen screen = results_screen(1080);
  show(screen);
  const Json answer = game_controls::execute("restart_run", SERIAL, true);
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["dry_run"], true);
  EXPECT_EQ(inputs(), Json::array());
}

TEST_F(Executor, AnInputDuringTheCaptureRefusesTheControl) {
  const Screen screen = results_screen(1080);
  show(screen);
  CutTemplates cut(screen, "run_retry.png", {"OK.png"});
  struct Case {
    std::string action;
    double delay;  // battle readings must stay inside their expiry; a template tap has none
  };
  const std::vector<Case> cases{{"restart_run", 0.5}, {"ok", 3.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    sim_.input_log("", true);
    sim_.commands("", true);
    sim_.clear_faults();
    sim_.inject_fault({{"kind", "delay"}, {"match", "screencap"}, {"seconds", c.delay}, {"times", 1}});
    std::thread other([&] {
      while (!captured()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      adb::tap(SERIAL, 5, 5, false);
    });
    const Json answer = game_controls::execute(c.action, SERIAL, false);
    other.join();
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    EXPECT_EQ(answer["error"], "Screen changed after capture or a manual gesture is active");
    EXPECT_EQ(inputs(), Json::array({Json{"tap", {5, 5}}}));
  }
}

}  // namespace
