// The flows whose lives are the program itself: app::setup with a config document, the
// registry's automations with only the flow's one enabled, the engine's tick loop, the database
// of the data folder and the real device link to the simulated phone, which shows pictures the
// real screen readers (templates and OCR) read. The weekly gift's browser pages come with the
// accessibility tree each one answers, and a local store endpoint tells the week's number.
#include <unistd.h>

#include <cmath>
#include <stdexcept>
#include <thread>

#include <yaml-cpp/yaml.h>

#include "../detector/environment.hpp"
#include "../detector/fixtures.hpp"
#include "adb.hpp"
#include "../health/api_server.hpp"
#include "browser.hpp"
#include "http.hpp"
#include "claim_lives.hpp"
#include "event_pages.hpp"
#include "guild_pages.hpp"
#include "logging.hpp"
#include "missions_pages.hpp"
#include "program_run.hpp"
#include "quiet_clock.hpp"
#include "screens.hpp"
#include "util/png.hpp"
#include "web_pages.hpp"

namespace faults {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ts = testing_support;

// Drawn once per test process, before any life: the readers' templates and the detector's in
// one folder the resource look-up uses (the lives inherit it), and the config naming them.
struct Drawn {
  ts::TempDir dir;
  std::unique_ptr<detector_fixtures::TemplateEnvironment> templates;
  std::string config;
};
Drawn& drawn() {
  static Drawn* d = [] {
    auto* d = new Drawn;
    ts::remove_at_exit(d->dir.path());
    const fs::path readers = ts::template_dir();
    d->templates = std::make_unique<detector_fixtures::TemplateEnvironment>();
    const fs::path into = fs::path(d->templates->path("x")).parent_path();
    ts::remove_at_exit(into.parent_path());
    for (const auto& e : fs::directory_iterator(readers))
      if (!fs::exists(into / e.path().filename())) fs::copy_file(e.path(), into / e.path().filename());
    d->config = YAML::Dump(d->templates->config());
    return d;
  }();
  return *d;
}

// A tap inside `box` on `from` shows `to`.
Json tap(const std::string& from, const cv::Rect& box, const std::string& to) {
  return {{"on", "tap"}, {"from", from}, {"region", {box.x, box.y, box.x + box.width, box.y + box.height}}, {"screen", to}};
}

// Every flow draws into the one folder: each picture's file carries its flow's name.
Pictures draw(const std::string& flow, const std::vector<std::pair<std::string, nlohmann::json>>& screens,
              const std::function<void(Pictures&, const std::map<std::string, ts::Screen>&)>& wire) {
  Drawn& d = drawn();
  std::vector<ts::Layout> layouts;
  for (const auto& [_, items] : screens) layouts.push_back({1080, 2400, items});
  const auto composed = ts::compose(layouts);
  Pictures p;
  std::map<std::string, ts::Screen> by_name;
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const fs::path png = d.dir / (flow + "_" + screens[i].first + ".png");
    if (!util::png::write_file(png, composed[i].color)) throw std::runtime_error("cannot write " + png.string());
    p.png[screens[i].first] = png;
    by_name[screens[i].first] = composed[i];
  }
  wire(p, by_name);
  return p;
}

// ---- the daily gems ---------------------------------------------------------------------------

const Pictures& daily_gems_pictures() {
  static const Pictures p = [] {
    using ts::control, ts::dot, ts::text;
    const nlohmann::json store = nlohmann::json::array({control("store_heading.png", 0.5, 0.05), control("store_return.png", 0.5, 0.94),
                                  control("weekly_website_label.png", 0.5, 0.3), control("daily_gem_icon.png", 0.3, 0.55),
                                  control("daily_free_label.png", 0.245, 0.584)});
    nlohmann::json claimable = store, consumed = store;
    claimable.push_back(control("weekly_website_claim.png", 0.5, 0.35));
    claimable.push_back(control("daily_free_offer.png", 0.3333, 0.65));
    claimable.push_back(text("60", 0.375, 0.584, 40));
    consumed.push_back(text("6d23h", 0.5, 0.34375, 40));
    consumed.push_back(text("23h59m", 0.244, 0.654, 42));
    return draw("daily_gems", {{"game", nlohmann::json::array({control("store_cart.png", 0.1, 0.05), dot(0.0556, 0.03, 20)})},
                 {"store", claimable},
                 {"popup",
                  nlohmann::json::array({control("daily_reward_claim.png", 0.5, 0.75),
                                         control("daily_reward_gems_label.png", 0.5, 0.6), text("60", 0.378, 0.6, 40)})},
                 {"consumed", consumed},
                 {"home", nlohmann::json::array({control("store_cart.png", 0.1, 0.05)})}},
                [](Pictures& p, const std::map<std::string, ts::Screen>& s) {
                  const cv::Rect offer = s.at("store").box("daily_free_offer.png");
                  const cv::Rect claim = s.at("popup").box("daily_reward_claim.png");
                  p.transitions = Json::array({tap("game", s.at("game").box("store_cart.png"), "store"),
                                               tap("store", offer, "popup"), tap("popup", claim, "consumed"),
                                               tap("consumed", s.at("consumed").box("store_return.png"), "home"),
                                               tap("store", s.at("store").box("store_return.png"), "game")});
                  p.rewards = {{"store", offer}, {"popup", claim}};
                });
  }();
  return p;
}

Flow daily_gems() {
  return Flow{
      .id = "claim_daily_gems",
      .key = std::string("automation.claim_daily_gems.progress.") + SERIAL,
      .frame_gap = 1000ms,
      .resume_age = 90,
      .inputs = 4,
      .reward_inputs = {2, 3},
      .first = "game",
      .reward_screen = "store",
      .in_flight =
          [](const Json& r) {
            const std::string c = r.value("checkpoint", "");
            return c == "free_tapped" || c == "reward_tapped";
          },
      .pictures = daily_gems_pictures,
      .settings = {{"action_interval_secs", 1}},
  };
}

// ---- the weekly gift -------------------------------------------------------------------------

// The store's free-gift endpoint the program asks for the week's number; its answers are
// queued once for every life of the test process.
const std::string& web_store() {
  static const std::string host = [] {
    static health_tests::ApiServer server;
    server.queue(Json(std::vector<Json>(200, Json{{"status", 200}, {"body", R"({"data":{"weekId":2900}})"}})));
    http::testing::set_system_ca(server.ca_file().string());
    return server.base_url().substr(std::string("https://").size());
  }();
  return host;
}

const Pictures& weekly_pictures() {
  static const Pictures p = [] {
    using ts::control, ts::text;
    namespace web = ts::web;
    constexpr int W = 1080, H = 2400;
    constexpr const char* BROWSER = "com.android.chrome";
    // The address bar shows the store by its host alone, as the browser does.
    const std::string store_address = browser::host_name(web_store()) + "/thetower/";
    const web::Page landing = web::landing();
    const web::Page available = web::store_card(web::CLAIM_BUTTON, "Claim", true, store_address, 50);
    const web::Page owned = web::store_card(web::OWNED_BUTTON, "Owned", true, store_address, 50);
    const nlohmann::json cart = nlohmann::json::array({control("store_cart.png", 0.1, 0.05)});
    Pictures drawn = draw(
        "weekly_gift",
        {{"cart", cart},
         {"store", nlohmann::json::array({control("store_heading.png", 0.5, 0.05), control("store_return.png", 0.5, 0.94),
                                          control("weekly_website_label.png", 0.5, 0.3),
                                          control("weekly_website_claim.png", 0.5, 0.35)})},
         {"landing", landing.items},
         {"available", available.items},
         {"owned", owned.items},
         {"reward", nlohmann::json::array({control("daily_reward_claim.png", 0.5, 0.75),
                                           control("daily_reward_gems_label.png", 0.5, 0.6), text("50", 0.378, 0.6, 40)})},
         {"home", cart}},
        [&](Pictures& p, const std::map<std::string, ts::Screen>& s) {
          const cv::Rect cart_box = s.at("cart").box("store_cart.png");
          const cv::Rect card = s.at("store").box("weekly_website_claim.png");
          const cv::Rect claim = web::box_of(web::CLAIM_BUTTON, W, H);
          const cv::Rect reward = s.at("reward").box("daily_reward_claim.png");
          Json opens = tap("store", card, "landing");
          opens["foreground"] = BROWSER;
          // The game comes back in front showing the gift's reward only after the gift was taken.
          p.transitions = Json::array({tap("cart", cart_box, "store"), tap("home", cart_box, "store"), opens,
                                       tap("landing", web::box_of(web::NOW_BUTTON, W, H), "available"),
                                       tap("available", claim, "owned"), am_start("owned", "reward"), am_start("", "home"),
                                       tap("reward", reward, "home"),
                                       tap("store", s.at("store").box("store_return.png"), "home")});
          p.rewards = {{"available", claim}, {"reward", reward}};
        });
    for (const auto& [name, page] : {std::pair{"landing", &landing}, {"available", &available}, {"owned", &owned}}) {
      drawn.apps[name] = BROWSER;
      drawn.trees[name] = web::window_xml(*page, W, H);
    }
    drawn.store_host = web_store();
    return drawn;
  }();
  return p;
}

// The driven weekly flow's table (its inputs, records and what the second life says), with the
// program's pictures.
Flow weekly_gift() {
  Flow f = flow("claim_weekly_gems");
  f.make = {};
  f.pictures = weekly_pictures;
  f.settings = {{"preview_only", false}, {"action_interval_secs", 1}};
  return f;
}

// ---- the daily missions ----------------------------------------------------------------------

const Pictures& daily_missions_pictures() {
  static const Pictures p = draw(
      "daily_missions",
      {{"home", ts::menu_closed(true)},
       {"menu", ts::menu_open()},
       {"open", ts::missions_page(true, 20.0 / 9.0, "4/35")},
       {"claimed", ts::missions_page(true, 20.0 / 9.0, "5/35", false)},
       {"done", ts::menu_closed(false)}},
      [](Pictures& p, const std::map<std::string, ts::Screen>& s) {
        const cv::Rect claim = s.at("open").box("missions_daily_claim.png");
        p.transitions = Json::array({tap("home", s.at("home").box("missions_menu_closed.png"), "menu"),
                                     tap("menu", s.at("menu").box("missions_menu_icon.png"), "open"),
                                     tap("open", claim, "claimed"),
                                     tap("claimed", s.at("claimed").box("missions_return.png"), "done"),
                                     tap("open", s.at("open").box("missions_return.png"), "home")});
        p.rewards = {{"open", claim}};
      });
  return p;
}

// The driven flow's table with the program's pictures.
Flow daily_missions() {
  Flow f = flow("claim_daily_missions");
  f.make = {};
  f.pictures = daily_missions_pictures;
  f.settings = {{"claim_weekly", false}};
  return f;
}

// ---- the event medals -------------------------------------------------------------------------

const Pictures& event_medals_pictures() {
  static const Pictures p = [] {
    namespace ev = ts::events;
    // One quest with 50 medals to claim; the claim shows in the balance and the quest's next tier.
    const std::vector<ev::Card> open{{0.21, "Kill 50 Bosses", "2/3", "50"}, {0.39, "Reach wave 100", "1/3", ""}};
    const std::vector<ev::Card> claimed{{0.21, "Kill 50 Bosses", "3/3", ""}, {0.39, "Reach wave 100", "1/3", ""}};
    return draw("event_medals", {{"home", ts::menu_closed(true)},
                 {"menu", ev::menu_open(true)},
                 {"tabs", ev::page({.selected = false, .medals = "1,200", .cards = {}})},
                 {"open", ev::page({.medals = "1,200", .cards = open})},
                 {"claimed", ev::page({.medals = "1,250", .cards = claimed})},
                 {"done", ts::menu_closed(false)}},
                [](Pictures& p, const std::map<std::string, ts::Screen>& s) {
                  const cv::Rect claim = s.at("open").box("event_claim_word.png") | s.at("open").box("event_claim_medal.png");
                  p.transitions = Json::array({tap("home", s.at("home").box("missions_menu_closed.png"), "menu"),
                                               tap("menu", s.at("menu").box("event_menu_star.png"), "tabs"),
                                               tap("tabs", s.at("tabs").box("event_missions_tab.png"), "open"),
                                               tap("open", claim, "claimed"),
                                               tap("claimed", s.at("claimed").box("missions_return.png"), "done"),
                                               tap("open", s.at("open").box("missions_return.png"), "home"),
                                               tap("tabs", s.at("tabs").box("missions_return.png"), "home")});
                  p.rewards = {{"open", claim}};
                });
  }();
  return p;
}

// The driven flow's table with the program's pictures.
Flow event_medals() {
  Flow f = flow("claim_event_medals");
  f.make = {};
  f.pictures = event_medals_pictures;
  // A claim left unconfirmed is given up 21 s after its record: the life runs on past that, so
  // the rest of the visit shows the tier is not tapped again.
  f.quiet = 30s;
  return f;
}

// ---- the guild chests ------------------------------------------------------------------------

const Pictures& guild_chests_pictures() {
  static const Pictures p = [] {
    using ts::ChestLook;
    // 100 claimed, 250 reached, 500 lit but above the contribution (never tapped), 750 locked.
    const ts::GuildView open{.contribution = "320",
                             .chests = {ChestLook::claimed, ChestLook::lit, ChestLook::lit, ChestLook::greyed}};
    ts::GuildView claimed = open;
    claimed.chests[1] = ChestLook::claimed;
    return draw("guild_chests", {{"home", ts::menu_closed(true)},
                 {"menu", ts::guild_menu()},
                 {"guild", ts::guild_page({.chat = true})},
                 {"members", ts::guild_page(open)},
                 {"splash", ts::reward_splash()},
                 {"claimed", ts::guild_page(claimed)},
                 {"done", ts::menu_closed(false)}},
                [&](Pictures& p, const std::map<std::string, ts::Screen>& s) {
                  const cv::Rect chest = ts::chest_box(s.at("members"), open, 1);
                  const cv::Rect skip = s.at("splash").box("missions_reward_skip.png");
                  const auto back = [&](const std::string& on) { return s.at(on).box("missions_return.png"); };
                  p.transitions = Json::array({tap("home", s.at("home").box("missions_menu_closed.png"), "menu"),
                                               tap("menu", s.at("menu").box("guild_menu_banner.png"), "guild"),
                                               tap("menu", s.at("menu").box("missions_menu_close.png"), "home"),
                                               tap("guild", s.at("guild").box("guild_members_tab.png"), "members"),
                                               tap("members", chest, "splash"), tap("splash", skip, "claimed"),
                                               tap("claimed", back("claimed"), "done"), tap("members", back("members"), "home"),
                                               tap("guild", back("guild"), "home")});
                  p.rewards = {{"members", chest}, {"splash", skip}};
                });
  }();
  return p;
}

// The driven flow's table with the program's pictures.
Flow guild_chests() {
  Flow f = flow("claim_guild_rewards");
  f.make = {};
  f.pictures = guild_chests_pictures;
  return f;
}

// ---- the gem taps ----------------------------------------------------------------------------

namespace fx = detector_fixtures;

// A battle as the gem detector's tests draw it: its HUD on a textured field.
cv::Mat battle_field() {
  cv::Mat field = fx::background({1080, 2400}, 5);
  fx::paste_hud(field);
  return field;
}
// Into the same folder as `draw`'s pictures, named by their flow as those are.
fs::path keep(const std::string& name, const cv::Mat& picture) {
  const fs::path png = drawn().dir / (name + ".png");
  fx::write_png(png, picture);
  return png;
}

// The static gem where the detector's full search finds it, and the battle once it is taken.
const Pictures& static_gem_pictures() {
  static const Pictures p = [] {
    const cv::Point centre{540, 1500};
    const cv::Mat button = fx::static_gem();
    const cv::Mat battle = battle_field();
    cv::Mat gem = battle.clone();
    fx::paste(gem, button, centre, 1.0);
    Pictures p;
    p.png = {{"gem", keep("static_gem_shown", gem)}, {"battle", keep("static_gem_taken", battle)}};
    const cv::Rect box(centre.x - button.cols / 2, centre.y - button.rows / 2, button.cols, button.rows);
    p.transitions = Json::array({tap("gem", box, "battle")});
    p.rewards = {{"gem", box}};
    return p;
  }();
  return p;
}

// A gem member keeps no record of its tap: what the phone shows is all a second life knows.
// `tap_said` is what its log says when it taps.
Flow gem_flow(const std::string& id, std::string tap_said, const Pictures& (*pictures)(), Json settings) {
  return Flow{
      .id = id,
      .key = "faults." + id + ".keeps_no_record",
      .resume_age = 0,
      .inputs = 1,
      .reward_inputs = {1},
      .first = "gem",
      .reward_screen = "gem",
      .in_flight = [](const Json&) { return false; },
      .recorded = false,
      .tap_said = std::move(tap_said),
      .pictures = pictures,
      .settings = std::move(settings),
  };
}

Flow static_gem() {
  return gem_flow("static_gem", "Resolved tap target for 'gem_button'", static_gem_pictures,
                  {{"claim_delay_min", 0.5}, {"claim_delay_max", 1.0}});
}

// The moving gem on its orbit as the detector's tests draw it, 12 degrees further on each
// capture, the battle under it still.
constexpr int ORBIT_FRAMES = 8;
cv::Point orbit_point(double degrees) {
  const cv::Point2d at = fx::orbit_at({1080, 2400}, degrees * CV_PI / 180.0);
  return {static_cast<int>(std::lround(at.x)), static_cast<int>(std::lround(at.y))};
}

const Pictures& moving_gem_pictures() {
  static const Pictures p = [] {
    const cv::Mat battle = battle_field();
    const cv::Mat gem = fx::moving_gem();
    Pictures p;
    for (int k = 0; k < ORBIT_FRAMES; ++k) {
      cv::Mat frame = battle.clone();
      fx::paste(frame, gem, orbit_point(-90 + 12 * k), 1.0, true);
      p.frames["gem"].push_back(keep("moving_gem_shown" + std::to_string(k), frame));
    }
    p.png = {{"battle", keep("moving_gem_taken", battle)}};
    // The tap goes where the gem will be a moment after its capture: it takes the gem
    // anywhere on its way, from before the first frame's place to well past the last one's.
    cv::Rect way;
    for (int d = -120; d <= -90 + 12 * (ORBIT_FRAMES - 1) + 100; ++d) way |= cv::Rect(orbit_point(d), cv::Size(1, 1));
    way = cv::Rect(way.x - gem.cols / 2, way.y - gem.rows / 2, way.width + gem.cols, way.height + gem.rows);
    p.transitions = Json::array({tap("gem", way, "battle")});
    p.rewards = {{"gem", way}};
    return p;
  }();
  return p;
}

Flow moving_gem() {
  return gem_flow("moving_gem", "[moving] Confirmed 'orbit_gem", moving_gem_pictures, {{"post_claim_cooldown", 1.0}});
}

// ---- the life ---------------------------------------------------------------------------------

std::int64_t utc_seconds(const automations::Clock& clock) {
  return std::chrono::floor<std::chrono::seconds>(clock.utc().time_since_epoch()).count();
}

}  // namespace

std::vector<Flow> program_flows() {
  return {daily_gems(),  weekly_gift(),  daily_missions(), event_medals(),
          guild_chests(), static_gem(),   moving_gem()};
}

const Flow& program_flow(const std::string& id) {
  static const std::vector<Flow> all = program_flows();
  for (const auto& f : all)
    if (f.id == id) return f;
  throw std::runtime_error("no program flow " + id);
}

void live_program(const Flow& flow, ts::SimPhone& phone, const fs::path& data, std::int64_t utc_start, int out,
                  const Hazards& hazards) {
  try {
    if (hazards.holder) throw std::runtime_error("a program life takes no database holder");
    meet_hazards(hazards, data);
    phone.reopen_control();
    adb::testing::forget_device_features();
    auto clock = std::make_shared<ts::QuietClock>(automations::Instant(std::chrono::hours(1000)),
                                                  automations::UtcTime(std::chrono::seconds(utc_start)));
    // The disk fills or fails as the phone turns to the screen where the first reward tap is
    // decided: the phone holds the input that shows it (the one before that tap) until the
    // hazard is in place, so the program's first capture of the screen already meets it.
    const std::string hazard_on = !hazards.fill_on.empty() ? hazards.fill_on : hazards.read_only_on;
    if (!hazard_on.empty()) {
      if (hazard_on != flow.reward_screen || flow.reward_inputs.empty() || flow.reward_inputs.front() < 2)
        throw std::runtime_error("a program life meets its hazard only on the screen of its first reward tap");
      phone.inject_fault({{"kind", "hold"},
                          {"match", "^(input (tap|swipe)|am start) "},
                          {"skip", flow.reward_inputs.front() - 2},
                          {"times", 1}});
    }
    // Its own scope: the run's temporary folder goes before the life ends.
    {
      YAML::Node config = YAML::Load(drawn().config);
      if (const auto& host = flow.pictures().store_host; !host.empty()) config["web_store"]["store_host"] = host;
      ts::ProgramRun run(phone, config, clock, data);
      run.enable(flow.id, flow.settings);
      run.start();
      const automations::Instant began = clock->now();
      // Until the phone has had no input for the quiet span of the engine's time.
      std::size_t events = 0, given = inputs(phone).size();
      // The phone's log holds the earlier life's inputs too: a stretch's inputs are counted from
      // its start (the life's, then each leap's).
      std::size_t stretch = given;
      std::int64_t said_utc = -1;
      automations::Instant said_at{};
      automations::Instant last_input = clock->now();
      bool armed = !hazard_on.empty();
      std::optional<automations::Instant> full_since;
      bool space_back = false;
      // Keeping going: once a visit has gone quiet and no reward has been reported, the
      // engine's time leaps on (a machine left running) until the member comes back, for at
      // most the engine time of `keep_going_frames` frames besides the leaps.
      constexpr automations::Duration LEAP = 5min, AFTER_LEAP = 3s;
      automations::Duration leapt{0};
      bool leaping = false, rewarded = false;
      for (;;) {
        if (const auto utc = utc_seconds(*clock); utc != said_utc) say(out, "utc " + std::to_string(said_utc = utc));
        // Every tick of the engine is progress, however long the machine makes it take.
        if (const auto now = clock->now(); now != said_at) {
          said_at = now;
          say(out, "tick " + std::to_string(now.time_since_epoch().count()));
        }
        const auto sent = run.events();
        for (; events < sent.size(); ++events) {
          const auto& [channel, payload] = sent[events];
          if (channel != "engine-event") continue;
          say(out, "event " + phone.state(SERIAL).value("screen", "") + " " + payload.dump());
          const std::string name = payload.value("event", "");
          if (name == "claim" && payload.contains("claim_id"))
            say(out, "stored " + std::to_string(payload["claim_id"].get<std::int64_t>()));
          if (name == "claim" || name.ends_with("_reward_confirmed")) rewarded = true;
        }
        if (armed) {
          if (const Json held = phone.call("held"); !held.empty()) {
            armed = false;
            if (!hazards.fill_on.empty()) {
              say(out, "full " + std::to_string(mono_ns()));
              fill_disk(true);
              full_since = clock->now();
            } else {
              break_file_system(data);
              say(out, "readonly " + std::to_string(mono_ns()));
            }
            const std::size_t logged = inputs(phone).size();
            phone.call("release", {{"id", held[0]["id"]}, {"go", true}});
            const auto guard = std::chrono::steady_clock::now() + 60s;
            while (inputs(phone).size() == logged) {
              if (std::chrono::steady_clock::now() > guard) throw std::runtime_error("the held input never landed");
              std::this_thread::sleep_for(5ms);
            }
            if (const std::string shown = phone.state(SERIAL).value("screen", ""); shown != hazard_on)
              throw std::runtime_error("the held input showed " + shown + ", not " + hazard_on);
          }
        }
        if (full_since && !space_back && clock->now() - *full_since >= hazards.full_frames * flow.frame_gap) {
          space_back = true;
          fill_disk(false);
          say(out, "space " + std::to_string(mono_ns()));
        }
        if (const auto n = inputs(phone).size(); n != given) {
          given = n;
          last_input = clock->now();
          leaping = false;
        }
        const auto idle = clock->now() - last_input;
        const bool going = hazards.keep_going_frames > 0 && !rewarded &&
                           clock->now() - began - leapt < hazards.keep_going_frames * flow.frame_gap;
        if (going && idle >= (leaping ? AFTER_LEAP : automations::Duration(flow.quiet))) {
          clock->advance(LEAP);
          leapt += LEAP;
          last_input = clock->now();
          leaping = true;
          stretch = given;
          continue;
        }
        if (!going && idle >= flow.quiet) break;
        // A program that never stops sending input never goes quiet: the life ends with that
        // said, rather than at the test's own time limit. A visit, resumed or not, sends its
        // inputs once; a handful more is already a fault.
        if (given - stretch > static_cast<std::size_t>(2 * flow.inputs + 8)) {
          say(out, "error the program sent " + std::to_string(given - stretch) +
                       " inputs and was still going (a visit sends " +
                       std::to_string(flow.inputs) + ")");
          logging::flush();
          _exit(4);
        }
        std::this_thread::sleep_for(20ms);
      }
      const Json status = run.automation_status(flow.id);
      run.stop();
      say(out, "status " + status.dump());
      run.shut_down();
    }
    logging::flush();
    _exit(0);
  } catch (const std::exception& e) {
    say(out, std::string("error ") + e.what());
    _exit(3);
  }
}

}  // namespace faults
