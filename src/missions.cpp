#include "missions.hpp"

#include <algorithm>
#include <atomic>

#include "logging.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace missions {

using util::json::or_null;

std::string_view to_string(RewardState state) {
  switch (state) {
    case RewardState::locked: return "locked";
    case RewardState::available: return "available";
    case RewardState::claimed: return "claimed";
    case RewardState::unknown: break;
  }
  return "unknown";
}

nlohmann::ordered_json to_json(const WeeklyReward& reward) {
  nlohmann::ordered_json out;
  out["milestone"] = reward.milestone;
  out["state"] = to_string(reward.state);
  out["target"] = or_null(reward.target);
  out["x"] = reward.x;
  return out;
}

nlohmann::ordered_json to_json(const Observation& o) {
  nlohmann::ordered_json out;
  out["menu"] = or_null(o.menu);
  out["menu_open"] = o.menu_open;
  out["menu_notification"] = o.menu_notification;
  out["missions_entry"] = or_null(o.missions_entry);
  out["missions_notification"] = o.missions_notification;
  out["in_missions"] = o.in_missions;
  out["completed"] = or_null(o.completed);
  out["return_to_game"] = or_null(o.return_to_game);
  out["daily_claim"] = or_null(o.daily_claim);
  out["daily_viewport"] = or_null(o.daily_viewport);
  out["daily_layout"] = o.daily_layout;
  out["weekly_ribbon"] = or_null(o.weekly_ribbon);
  auto rewards = nlohmann::ordered_json::array();
  for (const auto& r : o.weekly_rewards) rewards.push_back(to_json(r));
  out["weekly_rewards"] = std::move(rewards);
  out["reward_skip"] = or_null(o.reward_skip);
  out["settings_close"] = or_null(o.settings_close);
  return out;
}

// ---- detector -----------------------------------------------------------------------------

namespace {

using screen_controls::Asset;
using screen_controls::Target;
using screen_controls::around;
using screen_controls::centre;
using screen_controls::lit_match;
using screen_controls::refine;
using screen_controls::span;

constexpr std::string_view TARGET = "app_lib::missions";

// In slot order.
constexpr screen_controls::AssetFile FILES[Detector::slot_count] = {
    {"missions_menu_closed.png", 720, 1280},
    {"missions_menu_close.png", 720, 1280},
    {"settings_heading.png", 1080, 2400},
    {"disclaimer_heading.png", 720, 1280},
    {"missions_menu_icon.png", 720, 1280},
    {"missions_heading.png", 720, 1280},
    {"missions_heading_native.png", 1080, 2400},
    {"missions_weekly_heading.png", 720, 1280},
    {"missions_weekly_heading_native.png", 1080, 2400},
    {"missions_completed.png", 720, 1280},
    {"missions_return.png", 720, 1280},
    {"missions_daily_claim.png", 720, 1280},
    {"missions_daily_claim_top_native.png", 1080, 2400},
    {"missions_weekly_available.png", 720, 1280},
    {"missions_weekly_locked.png", 720, 1280},
    {"missions_weekly_claimed.png", 720, 1280},
    {"missions_reward_skip.png", 720, 1280},
    {"missions_reward_next.png", 720, 1280},
};

screen_controls::DetectorCell<Detector>& full_cell() {
  static screen_controls::DetectorCell<Detector> cell;
  return cell;
}
screen_controls::DetectorCell<Detector>& nav_cell() {
  static screen_controls::DetectorCell<Detector> cell;
  return cell;
}

std::atomic<bool> g_poison_warned{false};

bool too_small(const cv::Mat& gray) { return gray.cols < 200 || gray.rows < 300; }

// The first of two templates that refines in the region.
std::optional<Target> refine_either(const Detector& d, Detector::Slot first, Detector::Slot second,
                                    const cv::Mat& gray, const cv::Rect& area, double threshold, std::uint8_t level) {
  if (auto found = refine(d.asset(first), gray, area, threshold, level)) return found;
  return refine(d.asset(second), gray, area, threshold, level);
}

// An optional "+" and ASCII digits only, fitting 32 bits.
std::optional<std::uint32_t> plain_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return util::parse_u32(text);
}

// The Missions page's frame: its return button in the bottom third, its heading and, below
// that and above the return button, its weekly heading.
struct PageFrame {
  std::optional<Target> ret, heading, weekly;
  bool whole() const { return ret && heading && weekly; }
};
PageFrame page_frame(const Detector& d, const cv::Mat& gray, const vision::Detections* detections) {
  const int W = gray.cols, H = gray.rows;
  const cv::Rect b3(0, 2 * H / 3, W, H - 2 * H / 3);
  PageFrame f;
  f.ret = detections ? detections->find("return_to_game", b3)
                     : refine(d.asset(Detector::return_button), gray, b3, 0.85, 200);
  if (!f.ret) return f;
  auto g = refine_either(d, Detector::heading, Detector::heading_native, gray, cv::Rect(0, 0, W, H / 3), 0.75, 200);
  if (!g) return f;
  auto k = refine_either(d, Detector::weekly_heading, Detector::weekly_heading_native, gray, cv::Rect(0, 0, W, H / 2),
                         0.75, 200);
  if (!k || !(g->bounds.y < k->bounds.y && k->bounds.y < f.ret->bounds.y)) return f;
  f.heading = g;
  f.weekly = k;
  return f;
}

template <class F>
std::optional<Observation> guarded(F&& read) {
  try {
    return read();
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

}  // namespace

Detector Detector::load() { return Detector{screen_controls::load_assets(FILES)}; }

std::optional<Observation> Detector::navigation(const cv::Mat& color, const cv::Mat& gray,
                                                const vision::Detections* detections) const {
  if (too_small(gray)) return std::nullopt;
  const int W = gray.cols, H = gray.rows;
  const cv::Rect r1(W / 2, 0, W - W / 2, H / 3);

  // A settings or disclaimer panel covers everything else.
  if (auto p = refine_either(*this, settings_heading, disclaimer_heading, gray, cv::Rect(W / 4, 0, W / 2, H / 2), 0.75,
                             200)) {
    const cv::Rect& h = p->bounds;
    cv::Rect close = span(h.x + h.width, W, h.y - h.height, h.y - h.height + 3 * h.height, gray);
    if (auto c = refine(asset(menu_close), gray, close, 0.85, 200)) {
      Observation o;
      o.settings_close = c;
      return o;
    }
  }

  Observation o;
  if (detections) {
    auto buttons = detections->all("menu_button", r1);
    if (buttons.empty()) return std::nullopt;
    const Target& button = buttons.front();
    if (auto close = refine(asset(menu_close), gray, around(button.bounds, gray), 0.85, 200)) {
      o.menu = close;
      o.menu_open = true;
      o.missions_entry = detections->find("missions_entry", r1);
      o.missions_notification = o.missions_entry && screen_controls::notification(color, o.missions_entry->bounds);
    } else {
      o.menu = button;
      o.menu_notification = screen_controls::notification(color, button.bounds);
    }
    return o;
  }

  if (auto close = refine(asset(menu_close), gray, r1, 0.85, 200)) {
    o.menu = close;
    o.menu_open = true;
    if (auto icon = refine(asset(menu_icon), gray, r1, 0.85, 80)) {
      const cv::Rect& i = icon->bounds;
      o.missions_entry = Target{
          cv::Rect(std::max(0, i.x - i.width / 3), std::max(0, i.y - i.height / 2), (5 * i.width) / 3, 2 * i.height),
          icon->confidence};
      o.missions_notification = screen_controls::notification(color, o.missions_entry->bounds);
    }
    return o;
  }
  if (auto closed = refine(asset(menu_closed), gray, r1, 0.85, 200)) {
    // A closed-menu match this weak can be one of the Missions page's own round reward tiles,
    // which sit where the menu button is searched: on that page there is no menu.
    if (closed->confidence < screen_controls::LEARN_THRESHOLD && page_frame(*this, gray, nullptr).whole())
      return std::nullopt;
    o.menu = closed;
    o.menu_notification = screen_controls::notification(color, closed->bounds);
    return o;
  }
  return std::nullopt;
}

std::optional<Observation> Detector::page(const cv::Mat& gray, const vision::Detections* detections) const {
  if (too_small(gray)) return std::nullopt;
  const int W = gray.cols, H = gray.rows;
  const cv::Rect r1(W / 2, 0, W - W / 2, H / 3);
  const cv::Rect b3(0, 2 * H / 3, W, H - 2 * H / 3);

  // The reward popup: a skip control at the top, a next control at the bottom.
  std::optional<Target> skip;
  if (detections) {
    auto first = detections->find("reward_skip", r1);
    if (first && lit_match(asset(reward_skip), gray, around(first->bounds, gray), 0.94, 200)) skip = first;
  } else {
    skip = lit_match(asset(reward_skip), gray, r1, 0.94, 200);
  }
  if (skip && lit_match(asset(reward_next), gray, b3, 0.94, 200)) {
    Observation o;
    o.reward_skip = skip;
    return o;
  }

  const PageFrame frame = page_frame(*this, gray, detections);
  const std::optional<Target>& ret = frame.ret;
  if (!ret) return std::nullopt;
  const cv::Rect& r = ret->bounds;
  Observation return_only;
  return_only.return_to_game = ret;
  if (!frame.whole()) return return_only;
  const std::optional<Target>& g = frame.heading;
  const cv::Rect& kb = frame.weekly->bounds;
  const int kh = kb.height;

  const int nt = std::max(0, kb.y + 5 * kh);
  const int nb = std::min(r.y, kb.y + 5 * kh + (3 * kh) / 2);
  if (nb <= nt) return std::nullopt;
  const int dt = std::max(0, nb + 2 * kh);
  const int db = std::min(H, r.y - kh / 2);
  if (db <= dt) return std::nullopt;
  const cv::Rect daily(0, dt, W, db - dt);
  const cv::Rect daily_area = screen_controls::clip(daily, gray);

  Observation o;
  o.in_missions = true;
  o.return_to_game = ret;
  o.daily_viewport = workshop::Bounds::from(daily);

  o.daily_claim = detections ? detections->find("claim_button", daily)
                             : screen_controls::first_lit_match(asset(daily_claim), gray, daily_area, 0.94, 200);
  if (!o.daily_claim) {
    const int top = std::max(0, r.y - 4 * kh);
    cv::Rect band = screen_controls::clip(cv::Rect(0, top, W, std::min(H, r.y) - top), gray);
    o.daily_claim = screen_controls::first_lit_match(asset(daily_claim_top_native), gray, band, 0.94, 200);
  }
  o.daily_layout = screen_controls::layout_hash(gray, daily);

  const cv::Rect& gb = g->bounds;
  if (auto c = refine(asset(completed), gray, screen_controls::clip(cv::Rect(W / 2, gb.y, W - W / 2, 4 * kh), gray),
                      0.75, 140)) {
    const cv::Rect& cb = c->bounds;
    const int y0 = cb.y - kh / 4;
    cv::Rect text = span(cb.x, W, y0, y0 + (3 * kh) / 2, gray);
    if (!text.empty())
      if (auto read = screen_controls::ocr(gray, text)) o.completed = parse_completed(*read);
  }

  const int icon_top = kb.y + (3 * kh) / 2;
  if (auto words = screen_controls::ocr_words_with_mode(gray, screen_controls::clip(cv::Rect(0, nt, W, nb - nt), gray),
                                                        "7")) {
    for (const auto& word : *words) {
      auto milestone = parse_milestone(word.text);
      if (!milestone) continue;
      const int cx = word.left + word.width / 2;
      if (cx - 2 * kh < 0 || cx + 2 * kh > W) continue;
      const cv::Rect icon = screen_controls::clip(cv::Rect(cx - 2 * kh, icon_top, 4 * kh, nt - icon_top), gray);
      WeeklyReward reward{*milestone, RewardState::unknown, std::nullopt, cx};
      if (auto m = lit_match(asset(weekly_claimed), gray, icon, 0.94, 200)) {
        reward.state = RewardState::claimed, reward.target = m;
      } else if (auto m = lit_match(asset(weekly_locked), gray, icon, 0.9, 140)) {
        reward.state = RewardState::locked, reward.target = m;
      } else if (auto m = lit_match(asset(weekly_available), gray, icon, 0.94, 200)) {
        reward.state = RewardState::available, reward.target = m;
      }
      o.weekly_rewards.push_back(reward);
    }
    std::stable_sort(o.weekly_rewards.begin(), o.weekly_rewards.end(),
                     [](const WeeklyReward& a, const WeeklyReward& b) { return a.x < b.x; });
  }
  o.weekly_ribbon = workshop::Bounds{0, icon_top, W, nb - icon_top};
  return o;
}

// ---- entries ----------------------------------------------------------------------------

std::optional<Observation> observe_found(const cv::Mat& color, const cv::Mat& gray,
                                         const vision::Detections* detections) {
  auto guard = lock_detector(full_cell().lock());
  return guarded([&]() -> std::optional<Observation> {
    if (!*guard) *guard = Detector::load();
    if (auto nav = (*guard)->navigation(color, gray, detections)) return nav;
    return (*guard)->page(gray, detections);
  });
}

std::optional<Observation> navigation_found(const cv::Mat& color, const cv::Mat& gray,
                                            const vision::Detections* detections) {
  auto guard = lock_detector(nav_cell().lock());
  return guarded([&]() -> std::optional<Observation> {
    if (!*guard) *guard = Detector::load();
    return (*guard)->navigation(color, gray, detections);
  });
}

std::optional<std::uint32_t> parse_completed(std::string_view text) {
  text = util::trim_unicode(text);
  if (text.size() > 8 && text.starts_with("completed")) text.remove_prefix(9);
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto done = plain_number(util::trim_unicode(text.substr(0, slash)));
  auto total = plain_number(util::trim_unicode(text.substr(slash + 1)));
  if (!done || !total || *total != 35 || *done > 1000) return std::nullopt;
  return done;
}

std::optional<std::uint32_t> parse_milestone(std::string_view text) {
  auto value = plain_number(text);
  if (!value || *value < 5 || *value > 35 || *value % 5 != 0) return std::nullopt;
  return value;
}

void warn_poisoned_lock() {
  if (!g_poison_warned.exchange(true))
    logging::warn(TARGET, "A shared screen detector lock was poisoned; recovering and continuing");
}

namespace testing {
void reset_detectors() {
  full_cell().reset();
  nav_cell().reset();
}
void poison_detector() { full_cell().lock().lock().poison(); }
void reset_poison_warning() { g_poison_warned.store(false); }
}  // namespace testing

}  // namespace missions
