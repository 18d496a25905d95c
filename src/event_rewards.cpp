/*
 * Reads the event screens from a colour and a grey screenshot into an Observation, and turns the
 * results into JSON. observe_found holds the lock of one shared detector for the whole read and
 * loads its images on first use. With an open menu it looks for the events entry; with no menu it
 * finds heading, tab and return button, then reads the medal count and the mission cards. Boxes
 * are in frame pixels, and the tab height t is the unit for the page's distances, so the tab must
 * be found first.
 */
#include "event_rewards.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>

#include "util/json.hpp"
#include "util/text.hpp"

namespace event_rewards {

using util::json::or_null;

nlohmann::ordered_json to_json(const Claim& claim) {
  nlohmann::ordered_json out;
  out["target"] = screen_controls::to_json(claim.target);
  out["medals"] = claim.medals;
  return out;
}

nlohmann::ordered_json to_json(const Quest& quest) {
  nlohmann::ordered_json out;
  out["key"] = quest.key;
  out["tier"] = quest.tier;
  out["tiers"] = quest.tiers;
  out["bounds"] = workshop::to_json(quest.bounds);
  out["claim"] = or_null(quest.claim);
  return out;
}

nlohmann::ordered_json to_json(const Observation& o) {
  nlohmann::ordered_json out;
  out["entry"] = or_null(o.entry);
  out["notification"] = o.notification;
  out["in_events"] = o.in_events;
  out["missions_selected"] = o.missions_selected;
  out["missions_tab"] = or_null(o.missions_tab);
  out["medals"] = or_null(o.medals);
  out["medal_display"] = or_null(o.medal_display);
  out["return_to_game"] = or_null(o.return_to_game);
  out["viewport"] = or_null(o.viewport);
  out["layout"] = o.layout;
  auto quests = nlohmann::ordered_json::array();
  for (const auto& q : o.quests) quests.push_back(to_json(q));
  out["quests"] = std::move(quests);
  return out;
}

// ---- reader ------------------------------------------------------------------------------

namespace {

using screen_controls::Asset;
using screen_controls::Target;
using screen_controls::lit_match;
using screen_controls::refine;
using screen_controls::span;

// Index into both FILES and Detector::assets, so a new slot needs its file at the same position in
// FILES. tier_1, tier_2 and tier_3 must stay adjacent and in this order, because tier_by_markers
// reaches them as tier_1 + i and turns i into the tier number. slot_count stays last, as it sizes
// both arrays.
enum Slot : std::size_t {
  menu_star,
  heading,
  missions_tab,
  medal_icon,
  medal_zero,
  tier_1,
  tier_2,
  tier_3,
  return_button,
  claim_word,
  claim_medal,
  boost_heading,
  slot_count
};

constexpr screen_controls::AssetFile FILES[slot_count] = {
    {"event_menu_star.png", 720, 1280},   {"event_heading.png", 720, 1280},
    {"event_missions_tab.png", 720, 1280}, {"event_medal_icon.png", 720, 1280},
    {"event_medal_zero.png", 720, 1280},  {"event_tier_1.png", 720, 1280},
    {"event_tier_2.png", 720, 1280},      {"event_tier_3.png", 720, 1280},
    {"missions_return.png", 720, 1280},   {"event_claim_word.png", 720, 1280},
    {"event_claim_medal.png", 720, 1280}, {"event_boost_heading.png", 720, 1280},
};

struct Detector {
  std::array<std::optional<Asset>, slot_count> assets;
  const Asset* asset(Slot slot) const { return assets[slot] ? &*assets[slot] : nullptr; }
};

screen_controls::DetectorCell<Detector>& cell() {
  static screen_controls::DetectorCell<Detector> c;
  return c;
}

using Words = std::vector<screen_controls::Word>;

// Words (frame pixels) whose box centre lies in the region.
std::vector<std::string> words_in(const Words& words, const cv::Rect& region) {
  std::vector<std::string> out;
  for (const auto& w : words)
    if (region.contains({w.left + w.width / 2, w.top + w.height / 2})) out.push_back(w.text);
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// OCR words with boxes turned into frame pixels; none when OCR fails.
std::optional<Words> frame_words(const cv::Mat& gray, const cv::Rect& area, std::string_view mode) {
  auto words = screen_controls::ocr_words_with_mode(gray, area, mode);
  if (!words) return std::nullopt;
  for (auto& w : *words) w.left += area.x, w.top += area.y;
  return words;
}

// OpenCV stores the channels as blue, green, red. Blue must exceed 1.3 times each of the others,
// tested in whole numbers: with blue 140, a green of 107 passes (1400 > 1391) and 108 fails
// (1404). The floor of 56 turns down a pure, saturated blue.
bool is_blue(const cv::Vec3b& p) {
  const int b = p[0], g = p[1], r = p[2];
  return b >= 131 && g >= 56 && r >= 56 && 10 * b > 13 * g && 10 * b > 13 * r;
}

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ULL;
  return h;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> tier_by_markers(const Detector& d, const cv::Mat& gray,
                                                                        const cv::Rect& region) {
  const cv::Rect area = screen_controls::clip(region, gray);
  std::array<std::optional<Target>, 3> found;
  for (std::size_t i = 0; i < 3; ++i) found[i] = lit_match(d.asset(Slot(tier_1 + i)), gray, area, 0.94, 200);
  // 3 here means that neither of the first two markers was found, and then the third alone gives
  // 3/3. Otherwise confidence decides, ties going to the higher tier: markers 1 and 2 both at 0.95
  // give tier 2.
  std::size_t first = found[0] ? 0 : found[1] ? 1 : 3;
  if (first == 3) {
    if (found[2]) return std::pair<std::uint32_t, std::uint32_t>{3, 3};
    return std::nullopt;
  }
  std::size_t best = first;
  for (std::size_t i = first + 1; i < 3; ++i)
    if (found[i] && found[i]->confidence >= found[best]->confidence) best = i;
  return std::pair<std::uint32_t, std::uint32_t>{static_cast<std::uint32_t>(best + 1), 3};
}

// Looks in one card for a row of claim word, amount and medal icon. A label that fails a test is
// passed over, so the first complete row wins, and none means that no label had one.
std::optional<Claim> read_claim(const Detector& d, const cv::Mat& gray, const cv::Rect& card,
                                const std::vector<Target>& labels, const Words& list_words) {
  const int W = gray.cols, H = gray.rows;
  const int cx = card.x, cy = card.y, cw = card.width, ch = card.height;
  for (const auto& label : labels) {
    const cv::Rect& m = label.bounds;
    if (!(m.x >= cx && m.y >= cy && m.y > cy + ch / 2 && m.x + m.width <= cx + cw && m.y + m.height <= cy + ch)) continue;
    const int mx = m.x, my = m.y, mw = m.width, mh = m.height;
    // The icon is sought to the right of the label, within one and a half label widths and a band
    // two label heights high. A 40 by 20 label at (100, 300) gives x 140 to 200 and y 290 to 330.
    const cv::Rect icon_area = span(std::max(0, mx + mw), std::min(W, mx + mw + 3 * mw / 2), std::max(0, my - mh / 2),
                                    std::min(H, my - mh / 2 + 2 * mh), gray);
    auto icon = lit_match(d.asset(claim_medal), gray, icon_area, 0.85, 200);
    if (!icon) continue;
    const cv::Rect& i = icon->bounds;
    if ((i & card) != i) continue;
    if (std::abs((i.y + i.height / 2) - (my + mh / 2)) > mh / 2) continue;
    const cv::Rect amount_area = span(std::max(0, mx + mw), std::min(W, i.x), std::max(0, my), std::min(H, my + mh), gray);
    if (amount_area.empty()) continue;
    auto amount = parse_medals(joined(words_in(list_words, amount_area)));
    if (!amount)
      if (auto own = frame_words(gray, amount_area, "7")) {
        std::string text;
        for (const auto& w : *own) text += w.text;
        amount = parse_medals(text);
      }
    if (!amount || *amount < 1 || *amount > 5000) continue;
    const int top = std::min(my, i.y);
    // The box joins label and icon and so covers the amount between them. A 40 by 20 label at
    // (100, 300) with a 24 by 24 icon at (170, 298) gives (100, 298), 94 by 24.
    const cv::Rect box(mx, top, i.x + i.width - mx, std::max(mh, i.height));
    return Claim{Target{box, std::min(label.confidence, icon->confidence)}, *amount};
  }
  return std::nullopt;
}

// When detections are given they alone decide, with no fallback to the template. Just entry and
// notification are filled in, so in_events stays false and tells this result from a page.
std::optional<Observation> read_entry(const Detector& d, const cv::Mat& color, const cv::Mat& gray,
                                      const vision::Detections* detections) {
  const int W = gray.cols, H = gray.rows;
  const cv::Rect region(W / 2, 0, W - W / 2, H / 3);
  std::optional<Target> entry;
  if (detections)
    entry = detections->find("event_entry", region);
  else if (d.asset(menu_star))
    entry = d.asset(menu_star)->find_in_lit(gray, region);
  if (!entry) return std::nullopt;
  Observation o;
  o.entry = entry;
  o.notification = screen_controls::numbered_badge(color, entry->bounds);
  return o;
}

void read_medals(const Detector& d, const cv::Mat& gray, int y_h, int t, Observation& o) {
  const int W = gray.cols, H = gray.rows;
  if (!d.asset(medal_icon)) return;
  const int y0 = y_h - t / 2;
  auto icon = lit_match(d.asset(medal_icon), gray, span(W / 2, W, y0, y0 + 2 * t, gray), 0.94, 200);
  if (!icon) return;
  const cv::Rect& m = icon->bounds;
  const cv::Rect count = span(std::max(0, m.x + m.width), std::min(W, W - t / 4), std::max(0, m.y),
                              std::min(H, m.y + m.height), gray);
  if (count.empty()) return;
  if (auto words = frame_words(gray, count, "7")) {
    std::string text;
    for (const auto& w : *words) text += w.text;
    if (!text.empty()) o.medal_display = text;
    o.medals = parse_medals(text);
  }
  if (o.medals || !d.asset(medal_zero)) return;
  auto zero = lit_match(d.asset(medal_zero), gray, count, 0.94, 200);
  if (!zero) return;
  cv::Mat bright;
  cv::threshold(gray(count), bright, 190, 255, cv::THRESH_BINARY);
  const cv::Rect inside = (zero->bounds & count) - count.tl();
  const int outside = cv::countNonZero(bright) - cv::countNonZero(bright(inside));
  // Five or more bright pixels outside the match suggest further digits, as in 10, so the count
  // stays unknown instead of being read as 0.
  if (outside < 5) o.medals = 0;
}

// Without heading, tab or return button the result is none. Detections, when given, replace the
// templates for tab and return button, but the heading is matched by template in both cases.
std::optional<Observation> read_page(const Detector& d, const cv::Mat& color, const cv::Mat& gray,
                                     const vision::Detections* detections) {
  const int W = gray.cols, H = gray.rows;
  auto head = refine(d.asset(heading), gray, span(0, W, 0, H / 4, gray), 0.85, 200);
  if (!head) return std::nullopt;
  const int y_h = head->bounds.y;

  const cv::Rect tab_area = span(0, W, y_h, y_h + H / 3, gray);
  std::optional<Target> tab;
  if (detections)
    tab = detections->find("event_missions_tab", tab_area);
  else if (d.asset(missions_tab))
    tab = refine(d.asset(missions_tab), gray, tab_area, 0.85, 200);
  else
    return std::nullopt;
  if (!tab || tab->bounds.y <= y_h) return std::nullopt;
  const int tx = tab->bounds.x, ty = tab->bounds.y, tw = tab->bounds.width, t = tab->bounds.height;

  // A selected tab is told by a blue strip below it, starting a fifth of t under the tab and a
  // third of t high. With ty 200 and t 40 it covers y 248 to 261.
  const int sy0 = std::max(0, ty + t + t / 5);
  const cv::Rect strip = cv::Rect(cv::Point(std::max(0, tx), sy0), cv::Point(std::min(W, tx + tw), std::min(H, sy0 + t / 3)));
  // OpenCV sorts the two corners, so a start beyond the frame edge gives a positive size outside
  // the frame. The comparison with the colour image catches that and keeps the pixel reads below
  // in bounds.
  if (strip.width <= 0 || strip.height <= 0 || (strip & cv::Rect(0, 0, color.cols, color.rows)) != strip)
    return std::nullopt;
  int blue = 0;
  for (int y = strip.y; y < strip.y + strip.height; ++y)
    for (int x = strip.x; x < strip.x + strip.width; ++x) blue += is_blue(color.at<cv::Vec3b>(y, x));
  const bool selected = blue >= 3 * strip.area() / 4;

  const cv::Rect low = span(0, W, 2 * H / 3, H, gray);
  std::optional<Target> ret;
  if (detections)
    ret = detections->find("return_to_game", low);
  else if (d.asset(return_button))
    ret = refine(d.asset(return_button), gray, low, 0.85, 200);
  else
    return std::nullopt;
  if (!ret) return std::nullopt;

  // The list runs from one tab height below the tab to one above the return button: ty 200, t 40
  // and a button at y 1100 give 280 to 1060.
  const int y_top = std::max(0, ty + 2 * t), y_bottom = std::min(H, ret->bounds.y - t);
  if (y_bottom <= y_top) return std::nullopt;
  const cv::Rect list(0, y_top, W, y_bottom - y_top);

  Observation o;
  o.in_events = true;
  o.missions_selected = selected;
  o.missions_tab = tab;
  o.return_to_game = ret;
  o.viewport = workshop::Bounds::from(list);
  o.layout = screen_controls::layout_hash(gray, list);
  read_medals(d, gray, y_h, t, o);
  if (!selected) {
    o.viewport.reset();
    return o;
  }

  const auto found = cards(gray, list, t);
  if (!found.empty()) {
    int left = W, right = 0;
    for (const auto& c : found) left = std::min(left, c.x), right = std::max(right, c.x + c.width);
    o.viewport->x = left;
    o.viewport->width = right - left;
  }
  if (lit_match(d.asset(boost_heading), gray, list, 0.94, 140)) return o;

  // One OCR pass serves titles, tiers and claim amounts. If it fails, each card ends up with an
  // empty key and is skipped, so the page comes back without quests.
  const Words list_words = frame_words(gray, list, "11").value_or(Words{});
  for (const auto& c : found) {
    // The title box stops three and a half tab heights short of the card's right edge, clear of
    // the tier box in the last two and a half. Cards are at least 12 t wide, so its width stays
    // positive.
    const auto key = quest_key(words_in(list_words, cv::Rect(c.x + t / 2, c.y + t / 2, c.width - 4 * t, 5 * t / 2)));
    const cv::Rect tier_area(c.x + c.width - 5 * t / 2, c.y, 5 * t / 2, 3 * t / 2);
    auto tier = parse_tier(joined(words_in(list_words, tier_area)));
    if (!tier) tier = tier_by_markers(d, gray, tier_area);
    if (!tier || key.empty()) continue;
    std::vector<Target> labels;
    if (d.asset(claim_word)) labels = d.asset(claim_word)->find_all_in(gray, screen_controls::clip(c, gray));
    Quest q{key, tier->first, tier->second, workshop::Bounds::from(c), read_claim(d, gray, c, labels, list_words)};
    o.quests.push_back(std::move(q));
  }
  std::stable_sort(o.quests.begin(), o.quests.end(), [](const Quest& a, const Quest& b) { return a.bounds.y < b.bounds.y; });
  // Replace the pixel hash with one of the quests read, so that small picture changes leave layout
  // alone. Dividing by 4 evens out jitter: y 400 to 403 give 100, while 404 gives 101. The claim
  // is not in the text, so a change there alone keeps layout the same.
  if (!o.quests.empty()) {
    std::string text;
    for (const auto& q : o.quests)
      text += q.key + ":" + std::to_string(q.tier) + ":" + std::to_string(q.bounds.y / 4) + ":" +
              std::to_string(q.bounds.height / 4) + ";";
    o.layout = fnv1a(text);
  }
  return o;
}

}  // namespace

// An observed menu decides the path: open means the entry is read, closed means none, and no menu
// leads to the page. The lock is held to the end because the readers use pointers into the
// detector. OpenCV errors become none; other exceptions pass to the caller.
std::optional<Observation> observe_found(const cv::Mat& color, const cv::Mat& gray,
                                         const missions::Observation* missions,
                                         const vision::Detections* detections) {
  auto guard = missions::lock_detector(cell().lock());
  try {
    if (!*guard) *guard = Detector{screen_controls::load_assets(FILES)};
    if (gray.cols < 200 || gray.rows < 300) return std::nullopt;
    if (missions && missions->menu) {
      if (!missions->menu_open) return std::nullopt;
      return read_entry(**guard, color, gray, detections);
    }
    return read_page(**guard, color, gray, detections);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

// Finds cards as bright shapes and filters them by size in units of t: with t 40 a card is at
// least 480 wide and 160 to 360 high. An OpenCV error, such as a list box outside the image, gives
// an empty result.
std::vector<cv::Rect> cards(const cv::Mat& gray, const cv::Rect& list, std::int32_t t) {
  std::vector<cv::Rect> out;
  try {
    cv::Mat bin;
    cv::threshold(gray(list), bin, 195, 255, cv::THRESH_BINARY);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(bin, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    for (const auto& c : contours) {
      const cv::Rect b = cv::boundingRect(c);
      // A shape within t / 8 of the list's top or bottom may be cut off by scrolling and is left
      // out: with t 40 and a list 780 high, y must exceed 5 and the bottom stay under 775. Adding
      // list.tl() gives frame pixels.
      if (b.width >= 12 * t && b.height >= 4 * t && b.height <= 9 * t && b.y > t / 8 &&
          b.y + b.height < list.height - t / 8)
        out.push_back(b + list.tl());
    }
  } catch (const cv::Exception&) {
    out.clear();
  }
  return out;
}

namespace {

// A UTF-8 pattern with Unicode properties, compiled once and kept for the process's life.
const pcre2_code* compiled(const char* pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &error,
                       &offset, nullptr);
}

// Every match of the pattern in valid UTF-8 text replaced; none when that fails.
std::optional<std::string> substitute(const pcre2_code* code, const std::string& text, const char* replacement,
                                      std::uint32_t options) {
  if (!code) return std::nullopt;
  std::string out(text.size() + 16, '\0');
  // If the buffer is too small, PCRE2_SUBSTITUTE_OVERFLOW_LENGTH makes the first try report the
  // needed length in size, so the second try has room.
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE size = out.size();
    int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | options, nullptr, nullptr,
                              reinterpret_cast<PCRE2_SPTR>(replacement), PCRE2_ZERO_TERMINATED,
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
    if (rc >= 0) {
      out.resize(size);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) break;
    out.assign(size, '\0');  // lower-casing may need more bytes than the text had
  }
  return std::nullopt;
}

// The alphabetic characters of a word in any script, lower-cased.
std::string alphabetic_lower(std::string_view word) {
  static const pcre2_code* const not_alphabetic = compiled(R"(\P{Alphabetic}+)");
  static const pcre2_code* const everything = compiled(".+");
  // PCRE2_UTF expects valid UTF-8, hence lossy_utf8 first. Removal and lower-casing are separate
  // passes, because \L changes just the text that a match puts back.
  auto letters = substitute(not_alphabetic, util::lossy_utf8(word), "", 0);
  if (!letters || letters->empty()) return {};
  return substitute(everything, *letters, R"(\L$0)", PCRE2_SUBSTITUTE_EXTENDED).value_or(std::string());
}

}  // namespace

// A word holding a digit is dropped whole, so goals and counters do not enter the key: Win, 10,
// Battles! gives win battles. Words without letters leave no double space.
std::string quest_key(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (std::any_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string kept = alphabetic_lower(w);
    if (kept.empty()) continue;
    if (!out.empty()) out += ' ';
    out += kept;
  }
  return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_tier(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto tier = util::parse_u32(util::trim(text.substr(0, slash)));
  auto tiers = util::parse_u32(util::trim(text.substr(slash + 1)));
  if (!tier || !tiers || *tiers > 3 || *tier < 1 || *tier > *tiers) return std::nullopt;
  return std::pair{*tier, *tiers};
}

std::optional<std::uint64_t> parse_medals(std::string_view text) {
  std::string digits;
  for (char c : util::trim(text))
    if (c != ',') digits += c;
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Leading zeros may make the text long; only the value counts.
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v at or below 1,000,000,000 before the next multiplication,
    // so a long run of digits cannot overflow 64 bits.
    if (v > 1'000'000'000ULL) return std::nullopt;
  }
  return v;
}

namespace testing {
void reset_detector() { cell().reset(); }
void poison_detector() { cell().lock().lock().poison(); }
}  // namespace testing

}  // namespace event_rewards
