// The store page reader on composed browser pages served by the simulated phone: the tree
// comes through the accessibility capture, the screen through screencap, the text through
// real OCR.
#include <gtest/gtest.h>

#include "util/png.hpp"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "adb.hpp"
#include "browser.hpp"
#include "scoped_env.hpp"
#include "screens.hpp"
#include "simphone.hpp"
#include "web_pages.hpp"

namespace {

using Json = nlohmann::json;
using testing_support::SimPhone;

const std::string SERIAL = "SIM0001";
const std::string BROWSER = "com.android.chrome";

using testing_support::web::box_of;
using testing_support::web::CLAIM_BUTTON;
using testing_support::web::Item;
using testing_support::web::label;
using testing_support::web::landing;
using testing_support::web::NOW_BUTTON;
using testing_support::web::OWNED_BUTTON;
using testing_support::web::Page;
using testing_support::web::store_card;
using testing_support::web::window_xml;

class Inspect : public ::testing::Test {
 protected:
  // The screen epoch is the process's: a case that moves it must not leave the next case's
  // inspections stamped with it.
  ~Inspect() override { adb::testing::set_screen_epoch(epoch_at_start_); }
  const std::uint64_t epoch_at_start_ = adb::screen_epoch();

  void start(int W, int H, const Json& extra = Json::object()) {
    testing_support::template_dir();  // OCR through the program's helper child
    W_ = W;
    H_ = H;
    Json s = SimPhone::default_scenario();
    auto& d = s["devices"][0];
    d["size"] = {W, H};
    d["foreground"] = {{"package", BROWSER}};
    d["accessibility"] = Json::object();
    for (auto& [k, v] : extra.items()) d[k] = v;
    sim_.reset();
    sim_ = std::make_unique<SimPhone>(s);
    sim_->apply_env();
    env_.clear("MAVRIKON_WEB_STORE_HOST");
    env_.clear("MAVRIKON_REWARD_HOST");
    adb::testing::forget_device_features();
  }
  // Shows the page: its picture on screen and its tree in the helper's answer.
  cv::Mat show(const Page& p) {
    auto screen = testing_support::compose_one({W_, H_, p.items});
    std::string name = "page" + std::to_string(shown_++);
    auto path = sim_->dir() / (name + ".png");
    util::png::write_file(path.string(), screen.color);
    sim_->set_screen(name, {{"png", path.string()}});
    sim_->update({{"accessibility", {{"helper", {{"stdout", window_xml(p.addresses, p.nodes, W_, H_)}}}}}}, SERIAL);
    return screen.gray;
  }
  // An inspection on a clock that moves a millisecond a look: what a page reads as does not
  // hang on how long a loaded machine takes to read the whole screen, which the freshness
  // cases below measure on the real clock.
  std::optional<browser::Observation> look() {
    return browser::inspect(SERIAL, [this] { return clock_ += std::chrono::milliseconds(1); });
  }
  nlohmann::ordered_json bounds(const Item& i) const { return testing_support::bounds_json(box_of(i, W_, H_)); }
  nlohmann::ordered_json viewport() const {
    return testing_support::bounds_json({0, static_cast<int>(0.08 * H_), W_, H_ - static_cast<int>(0.08 * H_)});
  }

  std::unique_ptr<SimPhone> sim_;
  testing_support::Environment env_;
  int W_ = 1080, H_ = 2400, shown_ = 0;
  browser::Instant clock_ = std::chrono::steady_clock::now();
};

nlohmann::ordered_json control(const std::string& kind, const nlohmann::ordered_json& bounds, bool enabled, bool clickable) {
  return {{"kind", kind}, {"bounds", bounds}, {"web", true}, {"enabled", enabled}, {"clickable", clickable}};
}

TEST_F(Inspect, StorePagesAtBothSizes) {
  for (auto [W, H] : {std::pair{1080, 2400}, std::pair{720, 1600}}) {
    start(W, H);
    show(store_card(CLAIM_BUTTON, "Claim"));
    auto o = look();
    ASSERT_TRUE(o) << W;
    EXPECT_TRUE(o->current_at(clock_));
    nlohmann::ordered_json expected{
        {"page", "available"},
        {"origin", "store.mavrikon.example"},
        {"navigation", nullptr},
        {"claim", testing_support::target_json(box_of(CLAIM_BUTTON, W, H))},
        {"gem_amount", 500},
        {"viewport", viewport()},
        {"evidence",
         {{"weekly_text", true},
          {"free_badge", true},
          {"controls", {control("Claim Free Gift", bounds(CLAIM_BUTTON), true, true)}}}},
        {"popup", nullptr},
        {"input_epoch", adb::screen_epoch()},
    };
    EXPECT_EQ(testing_support::json_difference(browser::to_json(*o), expected, 0, 1.0), "") << W << "\n"
                                                                                              << browser::to_json(*o).dump();
  }
}

TEST_F(Inspect, PageKinds) {
  start(1080, 2400);
  struct Case {
    std::string name;
    Page page;
    std::string kind;
    bool claim = false, navigation = false;
    std::optional<int> gems;
  };
  Page login;
  login.addresses = {"store.mavrikon.example/thetower"};
  login.items.push_back(label("Log in with User ID", 0.15, 0.4, 52));
  login.nodes = {{"Log in with User ID", "android.widget.TextView", 0.15, 0.38, 0.7, 0.04}};
  Page both = store_card(CLAIM_BUTTON, "Claim");
  both.addresses.push_back("rewards.mavrikon.example/thetower");
  Page other = store_card(CLAIM_BUTTON, "Claim");
  other.addresses = {"store.mavrikon.example/thetower/", "http://elsewhere.example/thetower"};
  Page no_amount = store_card(CLAIM_BUTTON, "Claim", false);
  Page unconfirmed = store_card(CLAIM_BUTTON, "Buy");
  Page far = store_card({"Claim Free Gift", "android.widget.Button", 0.15, 0.70, 0.40, 0.05, true, true}, "Claim");
  Page owned_off = store_card({"Already owned", "android.widget.Button", 0.80, 0.48, 0.40, 0.05, false, false}, "Owned");
  const std::vector<Case> cases{
      {"landing", landing(), "landing", false, true},
      {"login", login, "login_required"},
      {"owned", store_card(OWNED_BUTTON, "Owned"), "unavailable", false, false, 500},
      {"owned partly off screen", owned_off, "store", false, false, 500},
      {"another scheme ignored", other, "available", true, false, 500},
      {"no amount", no_amount, "store"},
      {"claim not read inside", unconfirmed, "store", false, false, 500},
      {"claim far below the card", far, "store", false, false, 500},
  };
  for (const auto& c : cases) {
    show(c.page);
    auto o = look();
    ASSERT_TRUE(o) << c.name;
    EXPECT_EQ(browser::to_string(o->page), c.kind) << c.name << "\n" << browser::to_json(*o).dump();
    EXPECT_EQ(o->claim.has_value(), c.claim) << c.name;
    EXPECT_EQ(o->navigation.has_value(), c.navigation) << c.name;
    EXPECT_EQ(o->gem_amount, c.gems ? std::optional<std::uint32_t>(*c.gems) : std::nullopt) << c.name;
    EXPECT_TRUE(o->evidence.has_value()) << c.name;
    if (c.navigation) EXPECT_EQ(o->navigation->bounds, box_of(NOW_BUTTON, W_, H_));
  }
  show(both);
  auto o = look();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->page, browser::Page::unknown);
  EXPECT_EQ(o->origin, std::nullopt);
  EXPECT_EQ(o->evidence, std::nullopt);
  EXPECT_TRUE(o->viewport.has_value());
}

TEST_F(Inspect, PopupMaximize) {
  start(1080, 2400,
        {{"override_density", 440},
         {"tasks", {{{"id", 7}, {"package", "com.android.settings"}, {"bounds", {0, 0, 500, 500}}},
                    {{"id", 42}, {"package", BROWSER}, {"bounds", {100, 200, 900, 1800}}, {"scale", 0.5}}}}});
  Page p = store_card(CLAIM_BUTTON, "Claim");
  show(p);
  auto o = look();
  ASSERT_TRUE(o);
  ASSERT_TRUE(o->popup);
  EXPECT_EQ(o->popup->package, BROWSER);
  EXPECT_EQ(o->popup->root_task, 42);
  // 80 × 2.75 × 0.5 = 110, 20 × 2.75 × 0.5 = 27.5 → 28 (halves away from zero)
  EXPECT_EQ(o->popup->maximize, (std::pair<std::int32_t, std::int32_t>{210, 228}));
}

TEST_F(Inspect, NothingWhenTheScreenMoves) {
  start(1080, 2400);
  show(store_card(CLAIM_BUTTON, "Claim"));
  // A tap during a slow screenshot moves the epoch.
  sim_->inject_fault({{"kind", "delay"}, {"match", "screencap"}, {"seconds", 1.0}, {"times", 1}});
  auto inspected = std::async(std::launch::async, [] { return browser::inspect(SERIAL); });
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(adb::tap(SERIAL, 5, 5, false)["ok"], true);
  EXPECT_FALSE(inspected.get());

  // Another app in front by the end.
  sim_->inject_fault({{"kind", "delay"}, {"match", "screencap"}, {"seconds", 1.0}, {"times", 1}});
  auto second = std::async(std::launch::async, [] { return browser::inspect(SERIAL); });
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  sim_->update({{"foreground", {{"package", "com.android.settings"}}}}, SERIAL);
  EXPECT_FALSE(second.get());

  // An inspection finishing 2 s after the middle of its capture.
  sim_->update({{"foreground", {{"package", BROWSER}}}}, SERIAL);
  sim_->inject_fault({{"kind", "delay"}, {"match", "am stack list"}, {"seconds", 2.5}, {"times", 1}});
  EXPECT_FALSE(browser::inspect(SERIAL));
  // And a plain one still reads.
  EXPECT_TRUE(look());
}

TEST_F(Inspect, NothingWithoutItsReadings) {
  start(1080, 2400);
  show(store_card(CLAIM_BUTTON, "Claim"));
  // No tree at all: the helper fails and so does the dump.
  sim_->update({{"accessibility", Json::object()}}, SERIAL);
  EXPECT_FALSE(browser::inspect(SERIAL));
  // A malformed tree.
  sim_->update({{"accessibility", {{"helper", {{"stdout", "<?xml version='1.0' ?><hierarchy><node>"}}}}}}, SERIAL);
  EXPECT_FALSE(browser::inspect(SERIAL));
  // A screenshot that is no picture.
  show(store_card(CLAIM_BUTTON, "Claim"));
  sim_->inject_fault({{"kind", "garbage"}, {"match", "screencap"}, {"data", "not a png"}, {"times", 4}});
  EXPECT_FALSE(browser::inspect(SERIAL));
  sim_->clear_faults();
  // The epoch that matches no frame.
  adb::testing::set_screen_epoch(adb::NO_EPOCH);
  EXPECT_FALSE(browser::inspect(SERIAL));
  adb::testing::set_screen_epoch(3);
  auto o = look();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->input_epoch, 3u);
  EXPECT_TRUE(o->current_at(clock_));
  EXPECT_FALSE(o->current_at(o->captured_at + std::chrono::seconds(2)));
  EXPECT_TRUE(o->current_at(o->captured_at + std::chrono::milliseconds(1999)));
  adb::testing::set_screen_epoch(4);
  EXPECT_FALSE(o->current_at(clock_));
  browser::Observation never = *o;
  never.input_epoch = adb::NO_EPOCH;
  adb::testing::set_screen_epoch(adb::NO_EPOCH);
  EXPECT_FALSE(never.current());
}

TEST_F(Inspect, TheObservationIsStampedOnTheCallersClock) {
  start(1080, 2400);
  show(store_card(CLAIM_BUTTON, "Claim"));
  // The engine's clock, an hour behind the steady clock: the inspection is stamped and
  // measured on it, or it would be too old to answer.
  const browser::Instant engine_now = std::chrono::steady_clock::now() - std::chrono::hours(1);
  auto o = browser::inspect(SERIAL, [&] { return engine_now; });
  ASSERT_TRUE(o);
  EXPECT_EQ(o->captured_at, engine_now);
  EXPECT_TRUE(o->current_at(engine_now + std::chrono::milliseconds(1999)));
}

}  // namespace
