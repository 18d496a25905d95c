/*
 * Recognises the guild's menu entry and the guild page in a frame, and reads the page's tabs,
 * contribution, reset countdown and reward chests. observe_found picks the scale, shrinking large
 * portrait frames and mapping the results back to frame pixels. Detector::observe then locates
 * controls from supplied detections or image templates, and uses OCR for the text above the member
 * list. Chests come last, because their state depends on the contribution read before them.
 * Detectors are shared between calls through two locked cells and loaded on first use.
 */
#include "guild_rewards.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <string>

#include "util/json.hpp"
#include "util/text.hpp"
#include "workshop.hpp"

namespace guild_rewards {

using util::json::or_null;

// The ordered JSON type keeps keys in the order they are assigned, so moving a line changes the
// output's layout.
nlohmann::ordered_json to_json(const Chest& chest) {
  nlohmann::ordered_json out;
  out["milestone"] = chest.milestone;
  out["state"] = std::string(missions::to_string(chest.state));
  out["target"] = or_null(chest.target);
  return out;
}

nlohmann::ordered_json to_json(const Observation& o) {
  nlohmann::ordered_json out;
  out["entry"] = or_null(o.entry);
  out["notification"] = o.notification;
  out["in_guild"] = o.in_guild;
  out["members_tab"] = or_null(o.members_tab);
  out["chat_tab"] = or_null(o.chat_tab);
  out["chat_notification"] = o.chat_notification;
  out["members_selected"] = o.members_selected;
  out["chat_selected"] = o.chat_selected;
  out["contribution"] = or_null(o.contribution);
  out["reset_in_secs"] = or_null(o.reset_in_secs);
  auto chests = nlohmann::ordered_json::array();
  for (const auto& c : o.chests) chests.push_back(to_json(c));
  out["chests"] = std::move(chests);
  out["return_to_game"] = or_null(o.return_to_game);
  out["reward_skip"] = or_null(o.reward_skip);
  return out;
}

// ---- reader ------------------------------------------------------------------------------

namespace {

using screen_controls::Target;
using screen_controls::Word;
using screen_controls::lit_match;
using screen_controls::refine;
using screen_controls::span;

constexpr int WORK_WIDTH = 720;
// Equals 31 days of 86,400 seconds; longer countdowns are rejected as misreadings.
constexpr std::uint32_t MAX_RESET_SECS = 2'678'400;
// Other numbers found by OCR are not taken for chest labels.
constexpr std::uint32_t MILESTONES[] = {100, 250, 500, 750};

// Sized by Detector::slot_count, so listing more files than there are slots does not compile.
constexpr screen_controls::AssetFile FILES[Detector::slot_count] = {
    {"guild_menu_banner.png", 720, 1600},     {"guild_heading.png", 720, 1600},
    {"guild_members_tab.png", 720, 1600},     {"guild_chat_tab.png", 720, 1600},
    {"guild_chat_input.png", 720, 1600},      {"guild_members_heading.png", 720, 1600},
    {"guild_chest_available.png", 720, 1600}, {"guild_chest_check.png", 720, 1600},
    {"missions_return.png", 720, 1280},
};

// Frames at their own size or scaled to the working width; full-size frames after a scaled
// reading found nothing. Each keeps its own learned scales.
screen_controls::DetectorCell<Detector>& scaled_cell() {
  static screen_controls::DetectorCell<Detector> c;
  return c;
}
screen_controls::DetectorCell<Detector>& native_cell() {
  static screen_controls::DetectorCell<Detector> c;
  return c;
}

// Holds the cell's lock through loading and observing, so reads through the same cell run one at a
// time. An OpenCV failure becomes "nothing found"; other exceptions pass to the caller.
std::optional<Observation> read_with(screen_controls::DetectorCell<Detector>& cell, const cv::Mat& color,
                                     const cv::Mat& gray, const missions::Observation* missions,
                                     const vision::Detections* detections) {
  auto guard = missions::lock_detector(cell.lock());
  try {
    if (!*guard) *guard = Detector::load();
    return (*guard)->observe(color, gray, missions, detections);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

bool is_milestone(std::optional<std::uint32_t> v) {
  return v && std::find(std::begin(MILESTONES), std::end(MILESTONES), *v) != std::end(MILESTONES);
}

// Position and size are converted separately, so the right and bottom edges may land a pixel away
// from where scaling the edges themselves would put them.
cv::Rect scaled(const cv::Rect& r, double sx, double sy) {
  return cv::Rect(vision::to_pixel(r.x * sx), vision::to_pixel(r.y * sy), vision::to_pixel(r.width * sx),
                  vision::to_pixel(r.height * sy));
}
void scale_target(std::optional<Target>& t, double sx, double sy) {
  if (t) t->bounds = scaled(t->bounds, sx, sy);
}

// OCR words of a region with their boxes in frame pixels; none when OCR fails.
std::optional<std::vector<Word>> frame_words(const cv::Mat& gray, const cv::Rect& area, std::string_view mode) {
  auto words = screen_controls::ocr_words_with_mode(gray, area, mode);
  if (!words) return std::nullopt;
  // OCR reports positions relative to the cropped area; adding its origin makes them comparable
  // with the template matches.
  for (auto& w : *words) w.left += area.x, w.top += area.y;
  return words;
}

// A mark or icon (x, y, w, h) is near a label word whose centre is within its width across
// and whose top lies from 3h/4 to 2h below the mark's top.
bool near(const cv::Rect& m, int cx, int ty) {
  // For a mark at x 50, y 100, 40 wide and 40 high, the label's centre must lie in 31 to 109 and
  // its top in 130 to 179.
  return std::abs((m.x + m.width / 2) - cx) < m.width && m.y + 3 * m.height / 4 <= ty && ty < m.y + 2 * m.height;
}

// Finds chest icons and check marks, derives where each one's number should be, and builds one
// chest per milestone from the numbers read there. o.contribution must already be set, or no chest
// can become available. page_words is consumed.
void read_chests(const Detector& d, const cv::Mat& gray, const cv::Rect& text_area, std::vector<Word> page_words,
                 Observation& o) {
  std::vector<Target> icons, marks;
  if (d.asset(Detector::chest_available)) icons = d.asset(Detector::chest_available)->find_all_in(gray, text_area);
  if (d.asset(Detector::chest_check)) marks = d.asset(Detector::chest_check)->find_all_in(gray, text_area);

  std::vector<cv::Rect> labels;
  for (const auto& t : icons) {
    const int x = t.bounds.x, y = t.bounds.y, w = t.bounds.width, h = t.bounds.height;
    const int cx = x + w / 2, y0 = y + h - h / 30;
    // The number sits under the left part of the icon. An icon at (100, 200) of 60 by 60 gives x
    // 85 to 125 and y 258 to 278, before any clipping to the frame.
    const cv::Rect r = span(cx - 3 * w / 4, cx - w / 12, y0, y0 + h / 3, gray);
    if (!r.empty()) labels.push_back(r);
  }
  for (const auto& t : marks) {
    const int x = t.bounds.x, y = t.bounds.y, w = t.bounds.width, h = t.bounds.height;
    // A check mark is smaller than its chest, so its label lies further away in terms of its own
    // size: a 40 by 40 mark at (100, 200) gives x 60 to 114 and y 260 to 290.
    const int cx = x + w / 2, y0 = y + 3 * h / 2;
    const cv::Rect r = span(cx - 3 * w / 2, cx - w / 6, y0, y0 + 3 * h / 4, gray);
    if (!r.empty()) labels.push_back(r);
  }

  std::vector<Word> words;
  // placeholder
  for (auto& w : page_words)
    if (std::any_of(labels.begin(), labels.end(), [&](const cv::Rect& r) { return r.y <= w.top && w.top < r.y + r.height; }))
      words.push_back(std::move(w));
  // A label whose milestone the page reading missed gets its own OCR pass on just that box. The
  // words found are appended, so a later label can use them too.
  for (const auto& r : labels) {
    const bool read = std::any_of(words.begin(), words.end(), [&](const Word& w) {
      return is_milestone(util::parse_u32(w.text)) && r.contains({w.left + w.width / 2, w.top});
    });
    if (read) continue;
    if (auto own = frame_words(gray, r, "7")) words.insert(words.end(), own->begin(), own->end());
  }

  std::vector<Chest> chests;
  for (const auto& w : words) {
    const auto value = util::parse_u32(w.text);
    if (!is_milestone(value)) continue;
    const int cx = w.left + w.width / 2, ty = w.top;
    const bool checked = std::any_of(marks.begin(), marks.end(), [&](const Target& m) { return near(m.bounds, cx, ty); });
    const auto icon = std::find_if(icons.begin(), icons.end(), [&](const Target& i) { return near(i.bounds, cx, ty); });
    // A chest without a check mark stays unknown unless the test below proves it available. With a
    // contribution of 300, an icon over 250 is available and gets a click target, while one over
    // 500 stays unknown without a target.
    Chest chest{*value, checked ? missions::RewardState::claimed : missions::RewardState::unknown, std::nullopt};
    if (icon != icons.end() && !checked && o.contribution && *o.contribution >= *value) {
      chest.state = missions::RewardState::available;
      chest.target = *icon;
    }
    chests.push_back(chest);
  }
  // Sorting brings repeated milestones together so the loop below can drop them. Being stable, it
  // keeps the first one found, which puts page words ahead of words from the separate label
  // passes.
  std::stable_sort(chests.begin(), chests.end(), [](const Chest& a, const Chest& b) { return a.milestone < b.milestone; });
  for (const auto& c : chests)
    if (o.chests.empty() || o.chests.back().milestone != c.milestone) o.chests.push_back(c);
}

}  // namespace

Detector Detector::load() { return Detector{screen_controls::load_assets(FILES)}; }

// Handles three screens in turn: the menu, a skippable reward and the guild page. An empty result
// means the screen was not recognised; once both tabs and the return button are found, later
// failures just leave fields unset.
std::optional<Observation> Detector::observe(const cv::Mat& color, const cv::Mat& gray,
                                             const missions::Observation* missions,
                                             const vision::Detections* detections) const {
  if (gray.cols < 200 || gray.rows < 300) return std::nullopt;
  const int W = gray.cols, H = gray.rows;

  // With the menu on screen the guild page is not tried. If detections are supplied they decide
  // alone, without falling back to the template.
  if (missions && missions->menu) {
    if (!missions->menu_open) return std::nullopt;
    const cv::Rect region = span(W / 2, W, 0, H / 2, gray);
    std::optional<Target> entry;
    if (detections)
      entry = detections->find("guild_entry", region);
    else if (asset(menu_banner))
      entry = refine(asset(menu_banner), gray, region, 0.85, 200);
    else
      return std::nullopt;
    if (!entry) return std::nullopt;
    Observation o;
    o.entry = entry;
    o.notification = screen_controls::numbered_badge(color, entry->bounds);
    return o;
  }
  // The reward's skip control was already located by the missions reader, so it is passed on
  // unchanged and in_guild stays false.
  if (missions && missions->reward_skip) {
    Observation o;
    o.reward_skip = missions->reward_skip;
    return o;
  }

  const cv::Rect top = span(0, W, 0, H / 3, gray);
  // The heading in the top third is required, which lets most other screens leave before the
  // remaining searches.
  if (!refine(asset(heading), gray, top, 0.85, 200)) return std::nullopt;

  std::optional<Target> members, chat, ret;
  const cv::Rect chat_area = span(W / 2, W, 0, H / 3, gray), low = span(0, W, 2 * H / 3, H, gray);
  if (detections) {
    members = detections->find("guild_members_tab", top);
    chat = detections->find("guild_chat_tab", chat_area);
  } else {
    if (!asset(members_tab) || !asset(chat_tab)) return std::nullopt;
    members = refine(asset(members_tab), gray, top, 0.85, 200);
    chat = refine(asset(chat_tab), gray, chat_area, 0.85, 200);
  }
  if (!members || !chat) return std::nullopt;
  const auto middle = [](const Target& t) { return t.bounds.y + t.bounds.height / 2; };
  // Both tabs must share a row: their vertical centres may differ by at most the members tab's
  // height. With a height of 40 and a centre at 220, the chat tab's centre may be 180 to 260.
  if (std::abs(middle(*members) - middle(*chat)) > members->bounds.height) return std::nullopt;
  if (detections)
    ret = detections->find("return_to_game", low);
  else if (asset(return_button))
    ret = refine(asset(return_button), gray, low, 0.85, 200);
  else
    return std::nullopt;
  if (!ret) return std::nullopt;

  Observation o;
  o.in_guild = true;
  o.members_tab = members;
  o.chat_tab = chat;
  o.return_to_game = ret;
  o.chat_notification =
      screen_controls::notification(color, chat->bounds) || screen_controls::numbered_badge(color, chat->bounds);

  // An input box in the bottom quarter shows that chat is open. The member list is then not in
  // view, so contribution, countdown and chests stay unset.
  if (lit_match(asset(chat_input), gray, span(0, W, 3 * H / 4, H, gray), 0.94, 50)) {
    o.chat_selected = true;
    return o;
  }

  // Searched from below the members tab down to three quarters of the height. Without this heading
  // neither tab is reported as selected.
  const cv::Rect list_top = span(0, W, std::max(0, members->bounds.y + members->bounds.height), std::min(H, 3 * H / 4), gray);
  auto list_heading = refine(asset(members_heading), gray, list_top, 0.85, 200);
  if (!list_heading) return o;
  o.members_selected = true;
  const int hy = list_heading->bounds.y, hh = list_heading->bounds.height;

  // The progress text and chests lie above the list heading, so the area is measured in heading
  // heights: a heading at y 900 that is 40 high gives y 660 to 900.
  const cv::Rect text_area = span(0, W, std::max(0, hy - 6 * hh), std::min(H, hy), gray);
  if (text_area.empty()) return o;
  auto words = frame_words(gray, text_area, "11");
  if (!words) return o;
  // Words are joined without spaces and lowercased, so the searches below work however OCR split
  // the line: "Reset in" becomes "resetin".
  std::string joined;
  for (const auto& w : *words) joined += w.text;
  const std::string text = util::to_lower_ascii(joined);

  if (auto at = text.find("contribution"); at != std::string::npos) {
    std::string_view rest = std::string_view(text).substr(at + 12);
    while (rest.starts_with(':')) rest.remove_prefix(1);
    o.contribution = util::parse_u32(rest);
  }
  if (auto at = text.find("resetin"); at != std::string::npos) {
    std::string_view rest = std::string_view(text).substr(at + 7);
    // Cuts off the text that follows the countdown. If "total" is absent, find returns npos and
    // substr keeps the whole rest.
    rest = rest.substr(0, rest.find("total"));
    o.reset_in_secs = reset_countdown(rest);
  }
  // Second attempt, when the page text held no valid countdown: a strip one heading high in the
  // left half. A heading at y 900 that is 40 high gives y 830 to 870.
  if (!o.reset_in_secs) {
    const int y0_raw = hy - 7 * hh / 4;
    const cv::Rect line = span(0, W / 2, std::max(0, y0_raw), std::min(H, y0_raw + hh), gray);
    if (!line.empty()) o.reset_in_secs = read_reset(gray, line);
  }

  read_chests(*this, gray, text_area, std::move(*words), o);
  return o;
}

// Menu and reward screens are read at the frame's own size. Other portrait frames wider than 720
// are first read scaled down, then at full size if that found nothing.
std::optional<Observation> observe_found(const cv::Mat& color, const cv::Mat& gray,
                                         const missions::Observation* missions,
                                         const vision::Detections* detections) {
  if (missions && (missions->menu || missions->reward_skip))
    return read_with(scaled_cell(), color, gray, missions, detections);
  const int W = gray.cols, H = gray.rows;
  if (!(W > WORK_WIDTH && H >= W)) return read_with(scaled_cell(), color, gray, nullptr, detections);

  // Keeps the aspect ratio, rounding the height to the nearest pixel: 1080 by 2400 becomes 720 by
  // 1600.
  const int h720 = static_cast<int>((static_cast<std::int64_t>(H) * WORK_WIDTH + W / 2) / W);
  cv::Mat small_color, small_gray;
  try {
    cv::resize(gray, small_gray, cv::Size(WORK_WIDTH, h720), 0, 0, cv::INTER_AREA);
    if (!color.empty()) cv::resize(color, small_color, cv::Size(WORK_WIDTH, h720), 0, 0, cv::INTER_AREA);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  std::optional<vision::Detections> small_detections;
  // Detections are in full-frame pixels, so copies are scaled to match the small image; otherwise
  // they would miss the search regions. The caller's list is not changed.
  if (detections) {
    const double sx = static_cast<double>(WORK_WIDTH) / W, sy = static_cast<double>(h720) / H;
    std::vector<vision::Detection> items;
    for (vision::Detection d : detections->items()) {
      const cv::Rect r = scaled(cv::Rect(d.x, d.y, d.width, d.height), sx, sy);
      d.x = r.x, d.y = r.y, d.width = r.width, d.height = r.height;
      items.push_back(std::move(d));
    }
    small_detections.emplace(std::move(items));
  }
  auto found = read_with(scaled_cell(), small_color, small_gray, nullptr,
                         small_detections ? &*small_detections : nullptr);
  // The retry needs no mapping back, as it works in frame pixels. A guild page read only in part
  // counts as found and is not retried.
  if (!found) return read_with(native_cell(), color, gray, nullptr, detections);

  const double sx = static_cast<double>(W) / WORK_WIDTH, sy = static_cast<double>(H) / h720;
  // Without a missions observation, entry and reward_skip cannot be set, so these three targets
  // and the chests' are the ones to map back.
  for (auto* t : {&found->members_tab, &found->chat_tab, &found->return_to_game}) scale_target(*t, sx, sy);
  for (auto& c : found->chests) scale_target(c.target, sx, sy);
  return found;
}

// Parses groups of digits and a unit, largest unit first, with no spaces. "2d5h" gives 172,800 +
// 18,000 = 190,800. Units may be skipped but not repeated or reversed, so "5h2d" fails, as do
// empty text and a total of zero.
std::optional<std::uint32_t> reset_countdown(std::string_view text) {
  constexpr std::pair<char, std::uint32_t> UNITS[] = {{'d', 86'400}, {'h', 3'600}, {'m', 60}, {'s', 1}};
  std::size_t next_unit = 0;  // units must fall strictly from group to group
  std::uint64_t total = 0;
  std::size_t i = 0;
  if (text.empty()) return std::nullopt;
  while (i < text.size()) {
    std::uint64_t value = 0;
    const std::size_t start = i;
    // Capping one above the limit stops a long digit run from overflowing while still leaving it
    // too large to pass the final check.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(text[i] - '0'), MAX_RESET_SECS + 1);
    // Rejects a group without digits, and trailing digits without a unit, as in "5h30".
    if (i == start || i == text.size()) return std::nullopt;
    std::size_t unit = next_unit;
    while (unit < std::size(UNITS) && UNITS[unit].first != text[i]) ++unit;
    if (unit == std::size(UNITS)) return std::nullopt;
    total = std::min<std::uint64_t>(total + value * UNITS[unit].second, MAX_RESET_SECS + 1);
    next_unit = unit + 1;
    ++i;
  }
  if (total < 1 || total > MAX_RESET_SECS) return std::nullopt;
  return static_cast<std::uint32_t>(total);
}

// Reads the countdown from one line of the frame. The region must lie wholly inside the image,
// since cropping beyond it would throw.
std::optional<std::uint32_t> read_reset(const cv::Mat& gray, const cv::Rect& region) {
  if (region.width <= 0 || region.height <= 0 || (region & cv::Rect(0, 0, gray.cols, gray.rows)) != region)
    return std::nullopt;
  cv::Mat dark, large;
  try {
    // Pixels of 80 or darker become white and the rest black, which separates dark text from its
    // background before enlarging.
    cv::threshold(gray(region), dark, 80, 255, cv::THRESH_BINARY_INV);
    cv::resize(dark, large, cv::Size(), 2.0, 2.0, cv::INTER_CUBIC);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  auto tsv = workshop::tesseract(large, "7");
  if (!tsv) return std::nullopt;
  std::string text;
  for (const auto& fields : screen_controls::tsv_word_rows(*tsv)) {
    // A tab inside the text means the row had more than twelve fields.
    if (fields[11].find('\t') != std::string_view::npos) continue;
    auto conf = screen_controls::tsv_number(fields[10]);
    // One doubtful word discards the whole reading: leaving out "2d" from "2d 5h" would yield a
    // valid but wrong time.
    if (!conf || *conf < 50.0) return std::nullopt;
    text += fields[11];
  }
  const std::string lower = util::to_lower_ascii(text);
  if (!lower.starts_with("resetin")) return std::nullopt;
  return reset_countdown(std::string_view(lower).substr(7));
}

namespace testing {
// Covers both cells, because a single observe_found call can go through either or both.
void reset_detectors() {
  scaled_cell().reset();
  native_cell().reset();
}
void poison_detectors() {
  scaled_cell().lock().lock().poison();
  native_cell().lock().lock().poison();
}
}  // namespace testing

}  // namespace guild_rewards
