/*
 * Carries out a named game action as one tap or swipe and answers in JSON. execute sends battle
 * actions and scrolls to the screen readers, and other names to matching against the registry's
 * template images. Both paths read the screen epoch before capturing the screen and hand it to
 * adb::frame_input with the input, so the order of these steps matters. Failures found here come
 * back as an answer with ok false and an error text. The parsed registry, the battle screen
 * detector and the configured gem templates are shared by the whole process; use_config replaces
 * the last of these.
 */
#include "game_controls.hpp"

#include <opencv2/imgproc.hpp>
#include <yaml-cpp/yaml.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>

#include "adb.hpp"
#include "config.hpp"
#include "detector/detector.hpp"
#include "detector/match.hpp"
#include "resources.hpp"
#include "run_controls.hpp"
#include "util/png.hpp"

namespace game_controls {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The stored registry: action name to label and template file(s), tried in order.
constexpr std::string_view REGISTRY = R"({
  "open_menu": {"label": "Open Menu", "template": "closed_menu.png"},
  "close_menu": {"label": "Close Menu", "template": "close_menu_button.png"},
  "close_popup": {"label": "Close Popup", "template": "surrender-go-home-close.png"},
  "exit_battle": {"label": "Exit Battle / End Round", "templates": ["exit-battle.png", "end_round.png"]},
  "go_home": {"label": "Go Home", "template": "go_home.png"},
  "surrender": {"label": "Surrender", "template": "surrender.png"},
  "nuke": {"label": "Nuke", "template": "nuke.png"},
  "demon_mode": {"label": "Demon Mode", "template": "demon_ready.png"},
  "restart_run": {"label": "Restart Run", "template": "run_retry.png"},
  "stats": {"label": "Stats", "template": "stats.png"},
  "resume": {"label": "Resume", "templates": ["resume.png", "resume2.png"]},
  "ok": {"label": "OK", "template": "OK.png"},
  "return_to_game": {"label": "Return To Game", "template": "return_to_game.png"},
  "tier_up": {"label": "Tier Up", "template": "tier_up.png"},
  "tier_down": {"label": "Tier Down", "template": "tier_down.png"},
  "start_run": {"label": "Start Run", "template": "start_run.png"},
  "open_diss_run": {"label": "Open Dissonance Run", "template": "open_diss_run.png"},
  "start_diss_run": {"label": "Start Dissonance Run", "template": "start_diss_run.png"},
  "select_attack_diss": {"label": "Select Attack Diss", "template": "select_attack_diss.png"},
  "select_defense_diss": {"label": "Select Defence Diss", "template": "select_defense_diss.png"},
  "select_util_diss": {"label": "Select Util Diss", "template": "select_util_diss.png"},
  "select_uw_diss": {"label": "Select UW Diss", "template": "select_uw_diss.png"},
  "attack_ws": {"label": "Attack WS", "template": "attack_ws.png"},
  "defense_ws": {"label": "Defense WS", "template": "defense_ws.png"},
  "utility_ws": {"label": "Utility WS", "template": "utility_ws.png"},
  "uw_ws": {"label": "UW WS", "template": "uw_ws.png"},
  "home": {"label": "Home", "template": "home.png"},
  "claim": {"label": "Claim", "template": "claim_button.png"},
  "claim_big": {"label": "Claim Big", "template": "claim_big.png"},
  "claim_gems": {"label": "Claim Gems", "templates": ["claim_gems_home.png", "gem_static_1.png"]},
  "daily_menu": {"label": "Daily Menu", "template": "daily_menu.png"},
  "claim_daily": {"label": "Claim Daily", "template": "claim_daily.png"}
})";

struct ScrollControl {
  std::string_view key;
  std::string_view label;
};
// is_scroll accepts exactly these keys. mission_scroll and event_scroll compare against the same
// strings, and the event_ prefix decides which of them runs, so a renamed key must change there
// too.
constexpr std::array<ScrollControl, 6> SCROLLS{{
    {"missions_weekly_right", "Missions: weekly rewards right"},
    {"missions_weekly_left", "Missions: weekly rewards left"},
    {"missions_daily_down", "Missions: daily list down"},
    {"missions_daily_up", "Missions: daily list up"},
    {"event_quests_down", "Event: quests down"},
    {"event_quests_up", "Event: quests up"},
}};

// Counted from before the capture to the end of the reading, for battle actions and scrolls. A
// slower reading is thrown away before an input goes out; template_action has no such limit.
constexpr auto EXPIRY = std::chrono::seconds(2);

// The expiry's clock; tests hold it still where they check the control, not the machine's speed.
std::atomic<Clock::time_point (*)()> clock_now{&Clock::now};
Clock::time_point now() { return clock_now.load()(); }
constexpr double MATCH_THRESHOLD = 0.8;
constexpr std::int32_t SWIPE_MS = 350;

// Parsed on first use and never freed, so references into it stay valid while the process ends.
// The battle actions stand in it for list(); execute does not look them up here.
const Json& registry() {
  static const Json* parsed = new Json(Json::parse(REGISTRY));
  return *parsed;
}

std::filesystem::path template_path(const std::string& name) {
  return resources::resolve_path(std::filesystem::path("templates") / name);
}

bool template_exists(const std::string& name) {
  std::error_code ec;
  const auto path = template_path(name);
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

bool any_exists(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (template_exists(n)) return true;
  return false;
}

Json failure(std::string message) { return Json{{"error", std::move(message)}, {"ok", false}}; }

Json copied(const Json& link, const char* key) {
  auto it = link.find(key);
  return it == link.end() ? Json(nullptr) : *it;
}

bool is_battle(std::string_view a) {
  return a == "nuke" || a == "demon_mode" || a == "surrender" || a == "exit_battle" || a == "restart_run";
}

bool is_scroll(std::string_view a) {
  for (const auto& s : SCROLLS)
    if (s.key == a) return true;
  return false;
}

void send_swipe(Json& answer, std::string_view action, const adb::Swipe& swipe, const InputContext& input) {
  const adb::FrameInput frame = swipe;
  const Json link = adb::frame_input(input.serial, input.epoch, frame, input.dry_run);
  answer = Json{{"action", std::string(action)},
                {"dry_run", copied(link, "dry_run")},
                {"error", copied(link, "error")},
                {"input", adb::to_string(frame)},
                {"ok", copied(link, "ok")}};
}

// The battle main screen check only needs the HUD templates; one detector serves the process.
bool shows_battle_screen(const cv::Mat& gray) {
  // Never destroyed, and locked for the whole check, so checks from several threads run one after
  // another. The detector is built on the first call, from an empty configuration.
  static auto* hud = new util::Poisonable<std::optional<detector::GemDetector>>();
  auto guard = missions::lock_detector(*hud);
  if (!*guard) *guard = detector::GemDetector::from_config(YAML::Node());
  return (*guard)->is_main_screen(gray);
}

struct Frame {
  cv::Mat color;
  cv::Mat gray;
};

// Captures and decodes the screen; the error is the answer to give.
std::expected<Frame, Json> capture_color(std::string_view serial) {
  auto bytes = adb::capture_screen_result(serial);
  if (!bytes || bytes->empty()) return std::unexpected(failure("Screen capture failed"));
  Frame f;
  f.color = util::png::decode(*bytes, util::png::Mode::color);
  if (f.color.empty() || f.color.type() != CV_8UC3) return std::unexpected(failure("Could not decode screenshot"));
  try {
    cv::cvtColor(f.color, f.gray, cv::COLOR_BGR2GRAY);
  } catch (const cv::Exception&) {
    return std::unexpected(failure("Could not read screenshot"));
  }
  return f;
}

// Gives the box to tap, or none when the action does not fit the screen. nuke and demon_mode need
// a visible battle and a ready state, exit_battle an open menu as well as the battle, restart_run
// the results. surrender is passed on as read. A name added to is_battle needs a branch here, or
// it ends in none.
std::optional<screen_controls::Target> battle_target(std::string_view action, const run_controls::Observation& o) {
  using run_controls::DemonState;
  using run_controls::NukeState;
  if (action == "nuke") return o.battle_visible && o.nuke == NukeState::ready ? o.nuke_target : std::nullopt;
  if (action == "demon_mode") return o.battle_visible && o.demon == DemonState::ready ? o.demon_target : std::nullopt;
  if (action == "surrender") return o.surrender;
  if (action == "exit_battle") return o.menu_open && o.battle_visible ? o.exit_battle : std::nullopt;
  if (action == "restart_run") return o.results ? o.restart : std::nullopt;
  return std::nullopt;
}

Json battle_or_scroll(std::string_view action, std::string_view serial, bool dry_run) {
  // The epoch is read before the capture. frame_input thus gets the older value, so a change of
  // screen during the reading can be told from the frame the coordinates came from.
  const InputContext input{serial, adb::screen_epoch(), dry_run};
  const auto started = now();
  auto frame = capture_color(serial);
  if (!frame) return frame.error();
  const auto& [color, gray] = *frame;
  const auto missions = missions::observe_found(color, gray, nullptr);
  Json answer;
  if (is_scroll(action)) {
    std::optional<event_rewards::Observation> events;
    const bool event = action.starts_with("event_");
    // The event reader needs the missions result to tell the battle menu from the event page.
    if (event) events = event_rewards::observe_found(color, gray, missions ? &*missions : nullptr, nullptr);
    if (now() - started > EXPIRY) return failure("Mission observation expired; request a new control");
    if (event)
      event_scroll(answer, action, events, input);
    else
      mission_scroll(answer, action, missions, input);
    return answer;
  }
  const bool battle = shows_battle_screen(gray);
  const auto run = run_controls::observe_found(color, gray, battle, missions ? &*missions : nullptr, true, nullptr);
  if (now() - started > EXPIRY) return failure("Run observation expired; request a new control");
  const auto target = run ? battle_target(action, *run) : std::nullopt;
  if (!target) return failure(std::string(action) + " is not available in the current run view");
  const auto& b = target->bounds;
  const Json link = adb::frame_input(serial, input.epoch, adb::Tap{b.x + b.width / 2, b.y + b.height / 2}, dry_run);
  return Json{{"action", std::string(action)},  {"confidence", target->confidence},
              {"dry_run", copied(link, "dry_run")}, {"error", copied(link, "error")},
              {"ok", copied(link, "ok")},          {"x", b.x + b.width / 2},
              {"y", b.y + b.height / 2}};
}

// Keeps the strongest match across templates. score starts at the threshold, so 0.79 is refused
// and exactly 0.8 is taken. Equal scores replace the earlier match: with 0.91 twice, the later
// template wins. point stays empty until a match is accepted, which template_action reports as not
// found.
struct Best {
  double score = MATCH_THRESHOLD;
  std::optional<std::pair<std::int32_t, std::int32_t>> point;
  std::string name;
  void offer(double s, std::int32_t x, std::int32_t y, std::string n) {
    if (s < score) return;
    score = s;
    point = {x, y};
    name = std::move(n);
  }
};

// The static-gem templates of the document read at start, a sequence or undefined. Command
// threads read it at once: each takes its own copy.
util::Poisonable<YAML::Node>& configured_templates() {
  // Never destroyed: a command thread may still read it while the process ends.
  static auto* templates = new util::Poisonable<YAML::Node>();
  return *templates;
}

// A poisoned cell or an absent list yields a null node, and claim_gems goes on with its registry
// templates. Copying a yaml-cpp node shares its data, so Clone is needed, and it must finish while
// the lock is held.
YAML::Node static_gem_templates() {
  auto guard = configured_templates().lock();
  if (guard.poisoned() || !guard->IsSequence()) return {};
  return YAML::Clone(*guard);
}

// Matches the action's templates against a grey capture and taps the best point. What screen is
// shown is not checked; the match itself is the test. Templates without a path or a readable image
// are skipped, so one usable file of several is enough.
Json template_action(std::string_view action, std::string_view serial, bool dry_run) {
  const auto& reg = registry();
  auto it = reg.find(std::string(action));
  if (it == reg.end()) return failure("Unknown game action: " + std::string(action));
  const Json& entry = *it;
  // The tap carries the epoch read before the screenshot, so it never lands on a screen that
  // an engine input or a manual gesture has changed since.
  const std::uint64_t epoch = adb::screen_epoch();
  auto bytes = adb::capture_screen_result(serial);
  if (!bytes || bytes->empty()) return failure("Screen capture failed. Check ADB device status.");
  const cv::Mat gray = util::png::decode(*bytes, util::png::Mode::grey);
  if (gray.empty()) return failure("Could not decode screenshot");

  Best best;
  for (const auto& name : templates(entry)) {
    const auto path = template_path(name);
    if (path.empty()) continue;
    const cv::Mat templ = detector::match::read_image(path, util::png::Mode::grey);
    if (templ.empty()) continue;
    // Every template is matched at the fixed threshold and compared afterwards: with the best
    // score so far as the threshold, the coarse-to-fine search may drop an exact tie.
    if (auto m = detector::GemDetector::match_screen_template(gray, templ, MATCH_THRESHOLD))
      best.offer(m->score, m->x, m->y, name);
  }
  // Configured gem templates compete with the registry's on score, and win a tie because they are
  // offered later. The winner's label then stands in the answer's template field instead of a file
  // name.
  if (action == "claim_gems") {
    const YAML::Node list = static_gem_templates();
    if (list && list.IsSequence())
      for (const auto& item : list)
        if (auto m = detector::GemDetector::match_configured_template(gray, item, MATCH_THRESHOLD))
          best.offer(m->confidence, m->x, m->y, m->label);
  }
  const Json label = entry.contains("label") ? entry["label"] : Json(nullptr);
  if (!best.point) return failure((label.is_string() ? label.get<std::string>() : std::string(action)) + " not found on screen");
  const auto [x, y] = *best.point;
  const Json link = adb::frame_input(serial, epoch, adb::Tap{x, y}, dry_run);
  // Confidence is rounded to three places, 0.87654 to 0.877. dry_run is the caller's flag here,
  // while the battle and scroll answers repeat the one from adb's reply.
  return Json{{"action", std::string(action)},
              {"confidence", std::round(best.score * 1000.0) / 1000.0},
              {"dry_run", dry_run},
              {"error", copied(link, "error")},
              {"label", label},
              {"ok", copied(link, "ok")},
              {"template", best.name},
              {"x", x},
              {"y", y}};
}

}  // namespace

// An array under templates takes precedence, even an empty one, and template is then ignored.
// Entries that are not strings are dropped. An entry that is not an object gives an empty list, so
// callers need no check of their own.
std::vector<std::string> templates(const Json& entry) {
  std::vector<std::string> out;
  if (!entry.is_object()) return out;
  auto many = entry.find("templates");
  if (many != entry.end() && many->is_array()) {
    for (const auto& t : *many)
      if (t.is_string()) out.push_back(t.get<std::string>());
    return out;
  }
  auto one = entry.find("template");
  if (one != entry.end() && one->is_string()) out.push_back(one->get<std::string>());
  return out;
}

// Registry actions come first, then the scrolls in table order. template_exists is true when at
// least one of an action's files is present, which fits template_action's skipping of absent ones.
Json list() {
  Json items = Json::array();
  // nlohmann::json keeps object keys in byte order.
  for (const auto& [name, entry] : registry().items()) {
    auto names = templates(entry);
    const bool exists = any_exists(names);
    items.push_back(Json{{"key", name},
                         {"label", entry.contains("label") ? entry["label"] : Json(nullptr)},
                         {"template_exists", exists},
                         {"templates", names}});
  }
  for (const auto& s : SCROLLS) {
    // A scroll taps no template; the heading image of its screen is reported instead.
    const std::string templ = s.key.starts_with("event_") ? "event_heading.png" : "missions_heading.png";
    items.push_back(Json{{"key", std::string(s.key)},
                         {"label", std::string(s.label)},
                         {"template_exists", template_exists(templ)},
                         {"templates", Json::array({templ})}});
  }
  return items;
}

void mission_scroll(Json& answer, std::string_view action, const std::optional<missions::Observation>& observation,
                    const InputContext& input) {
  if (!observation || !observation->in_missions) {
    answer = failure("Daily missions screen is not visible");
    return;
  }
  const auto& v = observation->daily_viewport;
  const auto& r = observation->weekly_ribbon;
  std::optional<adb::Swipe> swipe;
  if (v && (action == "missions_daily_up" || action == "missions_daily_down")) {
    // The finger stays a twelfth in from the left and moves between a fifth and seven tenths of
    // the height. A viewport at (60, 400) of 600 by 500 gives x 110, high 500 and low 750; high is
    // the smaller y, nearer the top of the screen.
    const std::int32_t x = v->x + v->width / 12, high = v->y + v->height / 5, low = v->y + (7 * v->height) / 10;
    // The key names the way through the list, and the finger moves the opposite way: up drags from
    // high down to low.
    swipe = action == "missions_daily_up" ? adb::Swipe{x, high, x, low, SWIPE_MS} : adb::Swipe{x, low, x, high, SWIPE_MS};
  } else if (r && (action == "missions_weekly_left" || action == "missions_weekly_right")) {
    // The ribbon is swiped along its middle, between one fifth and four fifths of its width: x 50
    // and width 500 give 150 and 450. Here too, left drags the finger to the right.
    const std::int32_t y = r->y + r->height / 2, left = r->x + r->width / 5, right = r->x + (4 * r->width) / 5;
    swipe = action == "missions_weekly_left" ? adb::Swipe{left, y, right, y, SWIPE_MS} : adb::Swipe{right, y, left, y, SWIPE_MS};
  }
  if (!swipe) {
    answer = failure("Mission scroll region is unreadable");
    return;
  }
  send_swipe(answer, action, *swipe, input);
}

void event_scroll(Json& answer, std::string_view action, const std::optional<event_rewards::Observation>& observation,
                  const InputContext& input) {
  if (!observation || !observation->in_events || !observation->missions_selected) {
    answer = failure("Event Missions screen is not visible");
    return;
  }
  const auto& v = observation->viewport;
  if (!v) {
    answer = failure("Event quest list is unreadable");
    return;
  }
  // high lies a quarter down and low thirteen twentieths: a list at y 300 of height 800 gives 500
  // and 820, both well inside its edges. Up and down drag the same way as in mission_scroll.
  const std::int32_t x = v->x + v->width / 12, high = v->y + v->height / 4, low = v->y + (13 * v->height) / 20;
  if (action == "event_quests_up")
    send_swipe(answer, action, adb::Swipe{x, high, x, low, SWIPE_MS}, input);
  else if (action == "event_quests_down")
    send_swipe(answer, action, adb::Swipe{x, low, x, high, SWIPE_MS}, input);
  else
    answer = failure("Unknown Event scroll");
}

// Battle and scroll names are sorted out first, so template_action sees the rest, unknown names
// included. Exceptions derived from std::exception become a failed answer with their message.
Json execute(std::string_view action, std::string_view serial, bool dry_run) {
  try {
    if (is_battle(action) || is_scroll(action)) return battle_or_scroll(action, serial, dry_run);
    return template_action(action, serial, dry_run);
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

// The list is replaced as a whole: a document without a sequence at static_gem.templates clears
// the earlier one. Clone cuts the link to the document, so later changes to it do not reach the
// command threads.
void use_config(const YAML::Node& document) {
  YAML::Node list = config::key(config::key(document, "static_gem"), "templates");
  auto guard = configured_templates().lock();
  *guard = list.IsSequence() ? YAML::Clone(list) : YAML::Node();
}

namespace testing {
// Null restores the real clock.
void set_clock(std::chrono::steady_clock::time_point (*clock)()) { clock_now = clock ? clock : &Clock::now; }
}  // namespace testing

}  // namespace game_controls
