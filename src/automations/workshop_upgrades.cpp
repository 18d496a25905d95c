/*
 * Buys the selected upgrades in the battle screen's upgrade panel, sending at most one input per
 * frame. advance passes each new frame through ordered gates: freshness, same run, battle scene,
 * the pending purchase, the action delay and the category whose turn it is. buy_or_browse then
 * taps the best candidate, or browse scrolls towards one. A purchase stays pending until a later
 * frame shows its row changed; if that takes too long, the row is held back and other rows go on.
 * The current category's sweep remembers the list ends and the scroll direction, and is parked
 * while another category has its turn.
 */
#include "automations/workshop_upgrades.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "logging.hpp"
#include "util/text.hpp"

namespace automations::workshop_upgrades {

namespace {

constexpr std::string_view LOG = "app_lib::automations::workshop_upgrades";
constexpr auto FRESH = std::chrono::seconds(2);
// Time after a purchase tap in which its row must show a change before the purchase counts as
// unconfirmed.
constexpr auto VERIFY = std::chrono::seconds(8);
// Serves three purposes: the rest of an unconfirmed row, the rest of a scroll target that could
// not be reached, and the age from which a remembered price counts as stale.
constexpr auto HOLD_BACK = std::chrono::seconds(30);
constexpr auto PAUSE = std::chrono::seconds(2);
// Purchase taps on one unchanged screen signature before unpriced rows and stale rows elsewhere
// get a turn.
constexpr std::uint64_t TAPS_BEFORE_LOOKING_ELSEWHERE = 4;
// Scrolls sent towards the same target before it is blocked for HOLD_BACK, so that a row that
// never comes into view cannot hold up the rest.
constexpr std::uint32_t SCROLLS_PER_TARGET = 8;
constexpr std::uint32_t SCROLLS_BEFORE_PAUSE = 60;
// After this many purchase taps in a row, the frame that confirms the last one is not used for
// another input.
constexpr std::uint64_t STREAK_PAUSE = 4;

// Coordinates are computed in 64 bits and clamped here, so extreme bounds end at the type's limit
// instead of wrapping round.
std::int32_t saturate(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Counters stop at their maximum; wrapping to 0 would make a reached limit look unreached.
template <class T>
T plus_one(T v) {
  return v == std::numeric_limits<T>::max() ? v : v + 1;
}

// A NaN is never equal, not even to itself.
bool prices_differ(double a, double b) { return std::isnan(a) || std::isnan(b) || a != b; }

std::string category_word(Category c) { return std::string(workshop::word(c)); }

// The name must already be normalised. The first match wins, and the pointer is good only as long
// as the observation lives.
const workshop::Upgrade* visible_row(const workshop::Observation& o, std::string_view normalised) {
  for (const auto& u : o.upgrades)
    if (normalize_name(u.name) == normalised) return &u;
  return nullptr;
}

const game_state::RememberedUpgrade* remembered(const Rows& rows, Category c, const std::string& normalised) {
  auto cat = rows.find(c);
  if (cat == rows.end()) return nullptr;
  auto it = cat->second.find(normalised);
  return it == cat->second.end() ? nullptr : &it->second;
}

bool has_rows(const Rows& rows, Category c) {
  auto cat = rows.find(c);
  return cat != rows.end() && !cat->second.empty();
}

// The visible row differs from the one recorded at an unconfirmed tap.
bool changed_since(const workshop::Upgrade& recorded, const workshop::Upgrade& now) {
  if (recorded.maxed != now.maxed) return true;
  // An empty value or a missing price on either side proves nothing, so it does not count as a
  // change.
  if (!recorded.value.empty() && !now.value.empty() && recorded.value != now.value) return true;
  return recorded.price && now.price && prices_differ(*recorded.price, *now.price);
}

Duration seconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

bool differs_by(std::int32_t a, std::int32_t b, std::int64_t tolerance) {
  // Widened before the subtraction, because the difference of two 32-bit values may not fit in 32
  // bits.
  return std::abs(std::int64_t{a} - b) > tolerance;
}

// Allows 1 percent of the larger width, and at least 2 px: 1080 and 1090 are close, since 1090 /
// 100 gives 10.
bool width_close(std::int32_t a, std::int32_t b) {
  return !differs_by(a, b, std::max<std::int64_t>(2, std::max(a, b) / 100));
}
// Heights get more room, a thirtieth of the larger one: 600 and 620 are close, since 620 / 30
// gives 20.
bool height_close(std::int32_t a, std::int32_t b) {
  return !differs_by(a, b, std::max<std::int64_t>(2, std::max(a, b) / 30));
}

bool stale_for(const ViewportAnchor& a, const workshop::Observation& o) {
  return !width_close(a.width, o.viewport.width) || !height_close(a.height, o.viewport.height);
}

Json names_of(const std::optional<ViewportAnchor>& a) {
  if (!a) return nullptr;
  Json out = Json::array();
  for (const auto& r : a->rows) out.push_back(r.name);
  return out;
}

Json text_or_null(const Json& result, const char* key) {
  auto it = result.find(key);
  return it == result.end() ? Json(nullptr) : *it;
}

// A missing or non-boolean "ok" counts as not sent, so no purchase is left pending on an unclear
// answer.
bool sent(const Json& result) {
  auto it = result.find("ok");
  return it != result.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> error_text(const Json& result) {
  auto it = result.find("error");
  if (it != result.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

}  // namespace

// ---- names and candidates ----------------------------------------------------------------

std::string normalize_name(std::string_view name) { return game_state::normalize_name(name); }

// Commas and line breaks both separate, and blank pieces vanish: "A, B", a line break and ",C"
// give A, B and C. The loop also runs at start == size, which yields one last empty piece and then
// ends. Duplicates are kept.
Names split_selection(std::string_view text) {
  Names out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(",\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = util::trim_unicode(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

// The rank is the name's position in the catalogue. Scrolling relies on the list being shown in
// this order to tell whether a row lies above or below the view.
std::optional<std::size_t> upgrade_rank(Category category, std::string_view name) {
  const std::string wanted = normalize_name(name);
  const auto& catalogue = workshop::upgrade_names(category);
  for (std::size_t i = 0; i < catalogue.size(); ++i)
    if (normalize_name(catalogue[i]) == wanted) return i;
  return std::nullopt;
}

// An upgrade without an entry counts as 1. configure keeps only 2 to 10, so prices can be divided
// by the result without meeting zero.
std::uint32_t priority(std::string_view name, const Priorities& priorities) {
  auto it = priorities.find(normalize_name(name));
  return it == priorities.end() ? 1 : it->second;
}

bool known_maxed(std::string_view name, const workshop::Observation& o, const Rows& rows) {
  const std::string n = normalize_name(name);
  if (const auto* r = remembered(rows, o.category, n); r && r->maxed) return true;
  return std::any_of(o.upgrades.begin(), o.upgrades.end(),
                     [&](const workshop::Upgrade& u) { return u.maxed && normalize_name(u.name) == n; });
}

// The price on screen comes first; the remembered one lets a row still be ranked when its price
// was not read in this frame.
std::optional<double> ranked_price(const workshop::Upgrade& row, Category category, const Rows& rows) {
  if (row.price) return row.price;
  if (const auto* r = remembered(rows, category, normalize_name(row.name))) return r->price;
  return std::nullopt;
}

bool eligible(const workshop::Upgrade& row, const workshop::Observation& o, const Names& selected,
              const Unconfirmed& unconfirmed) {
  const std::string n = normalize_name(row.name);
  if (std::none_of(selected.begin(), selected.end(), [&](const std::string& s) { return normalize_name(s) == n; }))
    return false;
  if (row.maxed) return false;
  if (row.button_enabled == std::optional<bool>(false)) return false;
  // When the button's state is unknown, both cash and price must be read and the cash must cover
  // the price. A button seen as enabled needs no such proof.
  if (!row.button_enabled && !(o.cash && row.price && *o.cash >= *row.price)) return false;
  // A held row comes back early if it now looks different from the row recorded at the tap, since
  // the old attempt then no longer describes it. Otherwise it waits for prune_retries.
  auto held = unconfirmed.find(Key{o.category, n});
  if (held == unconfirmed.end()) return true;
  const workshop::Upgrade& r = held->second;
  // The row on screen is not maxed here, so a record that was maxed already differs from it.
  if (r.maxed) return true;
  if (!r.value.empty() && !row.value.empty() && r.value != row.value) return true;
  return r.price && row.price && prices_differ(*r.price, *row.price);
}

std::strong_ordering compare_prices(double a_price, std::string_view a_name, double b_price, std::string_view b_name,
                                    const Priorities& priorities) {
  const std::uint32_t pa = priority(a_name, priorities), pb = priority(b_name, priorities);
  // Price divided by priority decides: 900 at priority 3 ties with 300 at priority 1, and the tie
  // goes to the higher priority. strong_order gives a total order even for NaN, which a plain
  // comparison would not.
  auto keys = std::strong_order(a_price / pa, b_price / pb);
  if (keys != 0) return keys;
  return pb <=> pa;
}

// Uses the same order as compare_prices, with the name as the last tie-break so that the choice
// does not depend on the order of the rows. Returns a copy, so the result outlives the
// observation.
std::optional<workshop::Upgrade> visible_candidate(const workshop::Observation& o, const Names& selected,
                                                   const Rows& rows, const Unconfirmed& unconfirmed,
                                                   const Priorities& priorities) {
  const workshop::Upgrade* best = nullptr;
  double best_key = 0.0;
  std::uint32_t best_priority = 0;
  for (const auto& row : o.upgrades) {
    if (!eligible(row, o, selected, unconfirmed)) continue;
    const std::uint32_t p = priority(row.name, priorities);
    // A row with no known price ranks as infinitely dear, so it is picked only when no eligible
    // row has a finite price.
    const double key = ranked_price(row, o.category, rows).value_or(std::numeric_limits<double>::infinity()) / p;
    bool better = !best;
    if (best) {
      auto order = std::strong_order(key, best_key);
      if (order == 0) order = best_priority <=> p;
      if (order == 0) order = row.name <=> best->name;
      better = order < 0;
    }
    if (better) {
      best = &row;
      best_key = key;
      best_priority = p;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

// Takes turns among eligible rows that have neither a visible nor a remembered price. Sorted by
// name, the row after the last one tried is next, wrapping at the end: with a, b, c and last c,
// the answer is a. If the last one is no longer among them, the first is taken.
std::optional<workshop::Upgrade> unpriced_candidate(const workshop::Observation& o, const Names& selected,
                                                    const Rows& rows, const Unconfirmed& unconfirmed,
                                                    const std::optional<std::string>& last_unpriced) {
  std::vector<std::pair<std::string, const workshop::Upgrade*>> candidates;
  for (const auto& row : o.upgrades)
    if (eligible(row, o, selected, unconfirmed) && !ranked_price(row, o.category, rows))
      candidates.emplace_back(normalize_name(row.name), &row);
  if (candidates.empty()) return std::nullopt;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (last_unpriced)
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (candidates[i].first == *last_unpriced) return *candidates[(i + 1) % candidates.size()].second;
  return *candidates.front().second;
}

// A hold ends only while its row is in view, either because the row changed or because its retry
// time has come. A row scrolled out of sight therefore stays held past its 30 seconds until it is
// seen again.
void prune_retries(Unconfirmed& unconfirmed, RetryAfter& retry_after, const workshop::Observation& o, Instant now) {
  for (auto it = unconfirmed.begin(); it != unconfirmed.end();) {
    bool drop = false;
    if (it->first.first == o.category) {
      for (const auto& row : o.upgrades) {
        if (normalize_name(row.name) != it->first.second) continue;
        auto retry = retry_after.find(it->first);
        if (changed_since(it->second, row) || (retry != retry_after.end() && retry->second <= now)) {
          drop = true;
          break;
        }
      }
    }
    it = drop ? unconfirmed.erase(it) : std::next(it);
  }
  // A retry time without its hold has no use, so both maps are kept in step.
  for (auto it = retry_after.begin(); it != retry_after.end();)
    it = unconfirmed.contains(it->first) ? std::next(it) : retry_after.erase(it);
}

// With restrict, names neither remembered nor in view are left out. One remaining name that is not
// in the catalogue makes the whole answer none, because its direction cannot be told and a partial
// list would mislead the caller.
std::optional<std::vector<std::size_t>> selected_ranks(Category category, const Names& names, bool restrict,
                                                       const workshop::Observation& o, const Rows& rows) {
  std::vector<std::size_t> out;
  for (const auto& name : names) {
    const std::string n = normalize_name(name);
    if (restrict && !remembered(rows, category, n) && !visible_row(o, n)) continue;
    auto rank = upgrade_rank(category, name);
    if (!rank) return std::nullopt;
    out.push_back(*rank);
  }
  return out;
}

// ---- the list sweep ----------------------------------------------------------------------

ViewportAnchor ViewportAnchor::of(const workshop::Observation& o) {
  ViewportAnchor a;
  a.width = o.viewport.width;
  a.height = o.viewport.height;
  // Positions are stored in ten-thousandths of the viewport width, so views of slightly different
  // size can be compared: 540 at width 1080 becomes 5000. The floor of 1 prevents a division by
  // zero.
  const std::int64_t unit = std::max<std::int64_t>(1, o.viewport.width);
  auto scaled = [&](std::int32_t v) { return saturate(std::int64_t{v} * 10000 / unit); };
  for (const auto& u : o.upgrades)
    a.rows.push_back({u.name, scaled(u.button.x), scaled(u.button.y), scaled(u.button.width), scaled(u.button.height)});
  return a;
}

bool ViewportAnchor::matches(const ViewportAnchor& b) const {
  if (!width_close(width, b.width) || !height_close(height, b.height)) return false;
  // A view without rows matches nothing, so an unreadable list is never taken for one of its ends.
  if (rows.empty() || rows.size() != b.rows.size()) return false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const AnchorRow &r = rows[i], &s = b.rows[i];
    if (normalize_name(r.name) != normalize_name(s.name)) return false;
    // The tolerance of 35 ten-thousandths is about 3.8 px at a width of 1080, enough for small
    // reading jitter but far less than a scroll step.
    if (differs_by(r.x, s.x, 35) || differs_by(r.y, s.y, 35) || differs_by(r.width, s.width, 35) ||
        differs_by(r.height, s.height, 35))
      return false;
  }
  return true;
}

// Positions measured at another panel size cannot be compared, so a single stale anchor discards
// the whole sweep: the ends, the direction, the counters and the blocked targets.
void Sweep::validate_viewport(const workshop::Observation& o) {
  for (const auto* a : {&anchor, &top, &bottom})
    if (*a && stale_for(**a, o)) {
      *this = Sweep(category);
      return;
    }
}

// Forgets the evidence of standing still but keeps the known ends. Needed when the direction turns
// or other input moved the screen; otherwise an earlier equal view could count as an end.
void Sweep::reset_boundary() {
  anchor.reset();
  still_scrolls = 0;
}

// Plans the next swipe and updates the sweep before anything is sent, so the caller must restore
// its own copy if the swipe does not go out. An end reached is recorded and the direction turned
// in the same call. None means that both ends look like the current view, so there is nothing to
// scroll.
std::optional<adb::FrameInput> Sweep::scroll(const workshop::Observation& o, std::uint32_t duration_ms) {
  validate_viewport(o);
  taps = 0;
  probing = false;
  const ViewportAnchor c = ViewportAnchor::of(o);
  // Counts how often the view stayed the same from one scroll to the next. Three equal views in a
  // row bring it to 2, which is taken as the end of the list; one equal view alone may be a swipe
  // that did not register.
  still_scrolls = anchor && anchor->matches(c) ? plus_one(still_scrolls) : 0;
  anchor = c;

  bool reached;
  // Going up, the first name of the catalogue in view also proves the top. Going down there is no
  // such test, so the end shows by a known bottom or by standing still.
  if (!direction) {
    reached = std::any_of(o.upgrades.begin(), o.upgrades.end(),
                          [&](const workshop::Upgrade& u) { return upgrade_rank(category, u.name) == 0u; }) ||
              (top && top->matches(c)) || still_scrolls >= 2;
  } else {
    reached = (bottom && bottom->matches(c)) || still_scrolls >= 2;
  }
  if (reached) {
    (direction ? bottom : top) = c;
    direction = !direction;
    turns = plus_one(turns);
    anchor.reset();
    still_scrolls = 0;
    scrolls = 0;
    // If the end in the new direction is this same view, the whole list fits on the screen and
    // another swipe would change nothing.
    const auto& ahead = direction ? bottom : top;
    if (ahead && ahead->matches(c)) return std::nullopt;
  }
  scrolls = plus_one(scrolls);

  const workshop::Bounds& v = o.viewport;
  std::int64_t x, h = 1;
  std::vector<std::int64_t> tops;
  if (o.upgrades.empty()) {
    x = std::int64_t{v.x} + v.width / 8;
  } else {
    const auto& first = o.upgrades.front().button;
    // Half a button's width left of the first button, which keeps the swipe off the button column.
    x = std::int64_t{first.x} - first.width / 2;
    for (const auto& u : o.upgrades) {
      h = std::max<std::int64_t>(h, u.button.height);
      tops.push_back(u.button.y);
    }
    std::sort(tops.begin(), tops.end());
  }
  std::optional<std::int64_t> pitch;
  // The row pitch is the smallest gap between button tops that exceeds the button height; smaller
  // gaps are uneven readings or buttons side by side. With no such gap, two and a half button
  // heights stand in: 80 gives 200.
  for (std::size_t i = 1; i < tops.size(); ++i) {
    const std::int64_t gap = tops[i] - tops[i - 1];
    if (gap > h && (!pitch || gap < *pitch)) pitch = gap;
  }
  const std::int64_t p = pitch.value_or(5 * h / 2);
  const std::int64_t vh = v.height;
  // The swipe covers at most half a row pitch, so that neighbouring views overlap and no row is
  // skipped. A viewport height of 800 and a pitch of 200 give the smallest of 200, 100 and 200,
  // which is 100; centred, it runs from 350 to 450 below the viewport's top.
  const std::int64_t d = std::max<std::int64_t>(1, std::min({vh / 4, p / 2, std::max<std::int64_t>(3, vh - p) / 3}));
  const std::int64_t start = std::int64_t{v.y} + vh / 2 - d / 2, end = start + d;
  const std::int32_t sx = saturate(x);
  const auto duration = static_cast<std::int32_t>(std::min<std::uint32_t>(duration_ms, INT32_MAX));
  // To show rows further up, the finger moves down the screen, and the other way round.
  if (!direction) return adb::Swipe{sx, saturate(start), sx, saturate(end), duration};
  return adb::Swipe{sx, saturate(end), sx, saturate(start), duration};
}

// Finds a remembered, affordable row outside the view that beats the visible candidate, and tells
// whether it lies below. Without a catalogue rank for at least one visible row there is no
// reference point and the answer is none.
std::optional<std::pair<std::string, bool>> offscreen_target(const workshop::Observation& o, const Names& names,
                                                             const Rows& rows, const Unconfirmed& unconfirmed,
                                                             const Sweep& sweep,
                                                             const std::optional<workshop::Upgrade>& candidate,
                                                             Instant now, const Priorities& priorities) {
  const ViewportAnchor c = ViewportAnchor::of(o);
  // Both ends equal to this view mean that nothing lies outside it.
  if (sweep.top && sweep.bottom && sweep.top->matches(c) && sweep.bottom->matches(c)) return std::nullopt;
  if (!has_rows(rows, o.category)) return std::nullopt;
  std::optional<std::size_t> lo, hi;
  for (const auto& u : o.upgrades)
    if (auto r = upgrade_rank(o.category, u.name)) {
      lo = lo ? std::min(*lo, *r) : *r;
      hi = hi ? std::max(*hi, *r) : *r;
    }
  if (!lo) return std::nullopt;
  std::optional<double> candidate_price;
  if (candidate) candidate_price = ranked_price(*candidate, o.category, rows);

  struct Target {
    std::string name;
    bool down;
    double price;
    std::uint32_t priority;
  };
  std::optional<Target> best;
  for (const auto& name : names) {
    const std::string n = normalize_name(name);
    // Held rows are skipped as well, since scrolling to one would end without a tap.
    if (visible_row(o, n) || unconfirmed.contains(Key{o.category, n})) continue;
    if (auto blocked = sweep.blocked_targets.find(n); blocked != sweep.blocked_targets.end() && blocked->second > now)
      continue;
    const auto* r = remembered(rows, o.category, n);
    if (!r || !r->price || !std::isfinite(*r->price) || !(*r->price > 0.0) || r->maxed) continue;
    // With the cash unread the row stays in the running; the price check then happens once it is
    // in view.
    if (o.cash && !(*r->price <= *o.cash)) continue;
    // It must be strictly better than what can be bought here; a tie is not worth the scrolling.
    if (candidate && candidate_price &&
        compare_prices(*r->price, n, *candidate_price, normalize_name(candidate->name), priorities) >= 0)
      continue;
    auto rank = upgrade_rank(o.category, name);
    // With ranks 3 to 6 in view, rank 9 lies below and rank 1 above. Rank 5 should be in view but
    // was not read, so no scroll direction would bring it nearer.
    if (!rank || (*rank >= *lo && *rank <= *hi)) continue;
    Target t{n, *rank > *hi, *r->price, priority(n, priorities)};
    bool better = !best;
    if (best) {
      auto order = std::strong_order(t.price / t.priority, best->price / best->priority);
      if (order == 0) order = best->priority <=> t.priority;
      if (order == 0) order = t.name <=> best->name;
      better = order < 0;
    }
    if (better) best = t;
  }
  if (!best) return std::nullopt;
  return std::pair{best->name, best->down};
}

// ---- the automation ----------------------------------------------------------------------

std::optional<Json> events(std::vector<Json> list) {
  if (list.empty()) return std::nullopt;
  // A single event goes out bare; two or more are wrapped, for example when a purchase is
  // confirmed and the next input is sent on the same frame.
  if (list.size() == 1) return std::move(list.front());
  Json out = Json::object();
  out["event"] = "workshop_events";
  out["automation"] = "workshop_upgrades";
  out["events"] = Json(std::move(list));
  return out;
}

WorkshopUpgrades::WorkshopUpgrades(ClockPtr clock, InputRoute route)
    : clock_(clock ? std::move(clock) : system_clock()), route_(std::move(route)) {}

Names WorkshopUpgrades::names(Category c) const { return split_selection(selections_[index(c)]); }

// Turns false after the verify time even if the pending purchase has not yet been expired by a
// frame.
bool WorkshopUpgrades::needs_input_confirmation() const {
  return pending_ && clock_->now() - pending_->tapped_at < VERIFY;
}

// Drops all that was learned from the screen, the pending purchase included. The totals, the
// settings, the note and the state text stay. With category_since_ cleared, the next choice starts
// again at the first eligible category.
void WorkshopUpgrades::reset() {
  ocr_error_.reset();
  sweep_.reset();
  pending_.reset();
  next_action_at_.reset();
  input_epoch_.reset();
  last_frame_.reset();
  category_since_.reset();
  last_browse_at_.reset();
  seen_generation_.reset();
  parked_.clear();
  unconfirmed_.clear();
  retry_after_.clear();
  purchase_streak_ = 0;
}

// Gives up the pending purchase without holding its row back, so the row may be tapped again as
// soon as it is read afresh. The note is marked so that the next frame that gets through without a
// recovery can clear it.
void WorkshopUpgrades::recover(std::string reason) {
  pending_.reset();
  input_epoch_.reset();
  purchase_streak_ = 0;
  recoveries_ = plus_one(recoveries_);
  note_ = std::move(reason);
  note_from_recovery_ = true;
  state_ = "recovering_screen";
}

void WorkshopUpgrades::after_input(const Json& result, Instant now) {
  // The delay also follows a failed or dry input, which keeps a failing one from being repeated on
  // every frame.
  next_action_at_ = now + seconds(action_interval_secs_);
  input_epoch_.reset();
  // An epoch in the answer is kept so that advance can tell whether the next frame shows the
  // screen this input left behind. Anything but a non-negative integer is ignored, and that check
  // is then skipped.
  if (auto it = result.find("screen_epoch"); it != result.end() && it->is_number_integer()) {
    if (it->is_number_unsigned()) input_epoch_ = it->get<std::uint64_t>();
    else if (it->get<std::int64_t>() >= 0) input_epoch_ = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
}

Json WorkshopUpgrades::event(std::string_view kind, bool dry_run) const {
  Json e = Json::object();
  e["event"] = std::string(kind);
  e["automation"] = std::string(name());
  e["dry_run"] = dry_run;
  return e;
}

// Needs a pending purchase. It is moved out first because its row is used both for the hold and
// for the event. The row is stored as it looked at the tap, which lets eligible and prune_retries
// notice a late change.
Json WorkshopUpgrades::expire_confirmation(Instant now) {
  Pending p = std::move(*pending_);
  pending_.reset();
  const Key key{p.category, normalize_name(p.upgrade.name)};
  retry_after_[key] = now + HOLD_BACK;
  unconfirmed_[key] = p.upgrade;
  input_epoch_.reset();
  purchase_streak_ = 0;
  note_.clear();
  note_from_recovery_ = false;
  state_ = "waiting_for_purchase_retry";
  Json e = Json::object();
  e["event"] = "workshop_recovery";
  e["automation"] = std::string(name());
  e["reason"] = fmt::format("Purchase not confirmed for {}; continuing and retrying in 30 seconds", p.upgrade.name);
  e["routine"] = true;
  e["category"] = category_word(p.category);
  e["upgrade"] = p.upgrade.name;
  e["retry_after_secs"] = 30;
  return e;
}

// Meant for when choose_category finds nothing: an enabled category with names can then be missing
// from its list only because of maxed upgrades.
std::string WorkshopUpgrades::selection_idle_state() const {
  for (Category c : workshop::CATEGORIES)
    if (category_enabled_[index(c)] && !names(c).empty()) return "selected_upgrades_maxed";
  return "no_upgrades_selected";
}

// Keeps the current category until its interval is over, then moves to the next eligible one in
// order. A category is left out when it is disabled, has no names, or has nothing left to buy.
std::optional<Category> WorkshopUpgrades::choose_category(Instant now, const game_state::Snapshot& snapshot) {
  const workshop::Observation* panel = snapshot.workshop.get();
  std::vector<std::size_t> eligible_list;
  for (Category c : workshop::CATEGORIES) {
    const std::size_t i = index(c);
    const Names selected = names(c);
    if (!category_enabled_[i] || selected.empty()) continue;
    // Another category's sweep sits in parked_, and its known ends are needed here just as much.
    const Sweep* sweep = sweep_ && sweep_->category == c ? &*sweep_ : nullptr;
    if (!sweep)
      if (auto it = parked_.find(c); it != parked_.end()) sweep = &it->second;
    const bool swept = sweep && sweep->top && sweep->bottom;
    const bool on_panel_category = panel && panel->category == c;
    bool live = false, any_maxed = false;
    for (const auto& name : selected) {
      const std::string n = normalize_name(name);
      const auto* r = remembered(snapshot.workshop_rows, c, n);
      const auto* row = on_panel_category ? visible_row(*panel, n) : nullptr;
      const bool maxed = (r && r->maxed) || (row && row->maxed);
      if (maxed) {
        any_maxed = true;
        continue;
      }
      // Neither remembered nor in view after both ends were found: waiting for it would hold the
      // category's turn for nothing.
      if (!row && !r && swept) continue;  // missing from a full sweep
      live = true;
    }
    // With one upgrade maxed and the other missing, the category is done. With both merely missing
    // it stays eligible, as nothing shows that anything was bought out.
    if (live || !any_maxed) eligible_list.push_back(i);
  }
  if (eligible_list.empty()) return std::nullopt;
  if (!category_since_) {
    current_category_ = eligible_list.front();
    category_since_ = now;
  }
  const auto current = std::find(eligible_list.begin(), eligible_list.end(), current_category_);
  const bool current_ok = current != eligible_list.end();
  if (current_ok && std::chrono::duration<double>(now - *category_since_).count() < switch_interval_secs_)
    return workshop::CATEGORIES[current_category_];
  std::size_t next = eligible_list.front();
  // With categories 0 and 2 eligible, 0 is followed by 2 and 2 by 0. A current category that has
  // dropped out gives way to the first eligible one at once, without waiting for the interval.
  if (current_ok) next = std::next(current) == eligible_list.end() ? eligible_list.front() : *std::next(current);
  if (next != current_category_) {
    // Parking keeps the ends and the direction, so the list need not be swept again when this
    // category's turn returns.
    if (sweep_) {
      const Category own = sweep_->category;
      parked_.insert_or_assign(own, std::move(*sweep_));
      sweep_.reset();
    }
    if (auto it = parked_.find(workshop::CATEGORIES[next]); it != parked_.end()) {
      sweep_ = std::move(it->second);
      parked_.erase(it);
    }
  }
  current_category_ = next;
  // Also set when the only eligible category follows itself, which starts a new interval.
  category_since_ = now;
  return workshop::CATEGORIES[current_category_];
}

std::optional<Json> WorkshopUpgrades::on_observed_frame(const Frame& frame, const game_state::Snapshot& snapshot,
                                                        std::string_view serial, bool dry_run) {
  return advance(frame, snapshot, serial, dry_run, route_(serial, frame.screen_epoch, dry_run));
}

std::optional<Json> WorkshopUpgrades::advance(const Frame& frame, const game_state::Snapshot& snapshot,
                                              std::string_view, bool dry_run, const InputSender& send) {
  using game_state::Scene;
  const Instant now = clock_->now();
  // Compared later to tell whether recover ran on this very frame, whose note must then stay.
  const std::uint64_t recoveries_before = recoveries_;

  const bool fresh = now - frame.captured_at <= FRESH;
  const bool current_capture = snapshot.frame && snapshot.captured_at && *snapshot.captured_at == frame.captured_at &&
                               frame.screen_epoch == adb::screen_epoch();
  const bool usable = fresh && current_capture && snapshot.frame != last_frame_ && snapshot.scene == Scene::battle &&
                      snapshot.observed_scene == Scene::battle &&
                      snapshot.visibility == game_state::AppVisibility::foreground && snapshot.workshop;
  // A frame that cannot verify the purchase must not keep it pending for ever, so it expires here.
  // A usable frame gets one last look at the row further down. This stands before the early
  // returns, which would otherwise skip it.
  if (!usable && pending_ && now - pending_->tapped_at >= VERIFY) return expire_confirmation(now);
  if (ocr_error_) {
    state_ = "waiting_for_ocr";
    return std::nullopt;
  }
  if (!fresh || !current_capture) {
    state_ = "waiting_for_fresh_screen";
    return std::nullopt;
  }
  // One observation is worked through once; a second pass could tap twice on the same evidence.
  if (last_frame_ == snapshot.frame) return std::nullopt;
  last_frame_ = snapshot.frame;

  std::uint64_t rows = 0;
  for (const auto& [c, list] : snapshot.workshop_rows) rows += list.size();
  scanned_upgrades_ = rows;

  // Rows, holds and list ends belong to one run on one device, so a new generation drops them all
  // before any is used.
  if (seen_generation_ && *seen_generation_ != snapshot.workshop_generation) {
    if (pending_) recover("Run or device changed; discarding the previous purchase attempt");
    sweep_.reset();
    parked_.clear();
    unconfirmed_.clear();
    retry_after_.clear();
    last_browse_at_.reset();
    category_since_.reset();
  }
  seen_generation_ = snapshot.workshop_generation;

  if (snapshot.observed_scene != Scene::battle || snapshot.visibility != game_state::AppVisibility::foreground) {
    if (pending_) recover("Screen interrupted verification; discarding the old attempt and waiting for fresh Battle evidence");
    // The list may have moved when the panel comes back, so the current sweep goes; the parked
    // ones stay.
    sweep_.reset();
    input_epoch_.reset();
    unconfirmed_.clear();
    retry_after_.clear();
    state_ = snapshot.observed_scene == Scene::battle ? "waiting_for_game_focus" : "waiting_for_battle";
    return std::nullopt;
  }
  // The battle was observed but is not yet the settled scene. Nothing is dropped, and a pending
  // purchase can still be confirmed later.
  if (snapshot.scene != Scene::battle) {
    state_ = "confirming_battle";
    return std::nullopt;
  }

  if (input_epoch_) {
    // The frame shows the screen our own input led to. Any other epoch means that something else
    // acted in between: a pending purchase is abandoned and the view can no longer be compared
    // with the one before the last scroll.
    if (*input_epoch_ == frame.screen_epoch) {
      input_epoch_.reset();
    } else {
      if (pending_) recover("Other input changed the screen; using fresh observations instead of the old coordinates");
      else input_epoch_.reset();
      if (sweep_) sweep_->reset_boundary();
    }
  }

  if (!snapshot.workshop) {
    if (pending_) recover("Upgrade panel disappeared during verification; waiting for it to return");
    state_ = "waiting_for_workshop_panel";
    if (next_action_at_ && *next_action_at_ > now) return std::nullopt;
    auto category = choose_category(now, snapshot);
    if (!category) {
      state_ = selection_idle_state();
      note_.clear();
      note_from_recovery_ = false;
      return std::nullopt;
    }
    auto panel = snapshot.panels.find(game_state::Panel::upgrades);
    // A tap goes out only when the snapshot lists the panel with a value that tests false; with no
    // entry or a true value it waits.
    if (panel == snapshot.panels.end() || panel->second.value) return std::nullopt;
    auto point = snapshot.upgrade_tabs.find(*category);
    if (point == snapshot.upgrade_tabs.end()) return std::nullopt;
    const adb::FrameInput tap = adb::Tap{point->second.first, point->second.second};
    Json result = send(tap);
    after_input(result, now);
    state_ = "opening_workshop_panel";
    Json e = event("workshop_action", dry_run);
    e["action"] = "open_panel";
    e["ok"] = text_or_null(result, "ok");
    e["error"] = text_or_null(result, "error");
    return e;
  }

  const workshop::Observation& o = *snapshot.workshop;
  // This frame came through without a recovery, so an earlier recovery's note is out of date.
  if (recoveries_ == recoveries_before && note_from_recovery_) {
    note_.clear();
    note_from_recovery_ = false;
  }
  std::vector<Json> out;

  if (pending_) {
    if (o.category != pending_->category) {
      recover("Category changed during verification; continuing from the current screen");
    } else {
      const workshop::Upgrade& p = pending_->upgrade;
      const workshop::Upgrade* row = visible_row(o, normalize_name(p.name));
      bool confirmed = false;
      if (row) {
        // Proof is a maxed row, a changed value text, or a higher price. A lower price proves
        // nothing here, and a row that is out of view leaves the purchase open until the time runs
        // out.
        if (row->maxed) confirmed = true;
        else if (!row->value.empty() && !p.value.empty() && row->value != p.value) confirmed = true;
        else confirmed = row->price && p.price && *row->price > *p.price;
      }
      if (confirmed) {
        purchases_ = plus_one(purchases_);
        last_purchase_ = row->name;
        pending_.reset();
        note_.clear();
        note_from_recovery_ = false;
        Json e = Json::object();
        e["event"] = "workshop_purchase_confirmed";
        e["automation"] = std::string(name());
        e["upgrade"] = row->name;
        e["category"] = category_word(o.category);
        e["purchases"] = purchases_;
        out.push_back(std::move(e));
        // Ends the frame without a new tap, so after a run of four the next decision rests on a
        // newer observation.
        if (purchase_streak_ >= STREAK_PAUSE) {
          purchase_streak_ = 0;
          state_ = "purchase_confirmed";
          return events(std::move(out));
        }
      } else if (now - pending_->tapped_at >= VERIFY) {
        // The row is now held back, so the same frame can go on to another upgrade.
        out.push_back(expire_confirmation(now));
      } else {
        // No other input may go out while a purchase is open, or its effect could no longer be
        // told apart.
        state_ = "verifying_purchase";
        return events(std::move(out));
      }
    }
  }

  if (next_action_at_ && *next_action_at_ > now) {
    if (!out.empty()) state_ = "purchase_confirmed";
    return events(std::move(out));
  }
  // Done before choose_category, which treats known ends as proof that a missing upgrade is not in
  // the list; ends from another panel size must be gone by then.
  if (sweep_ && sweep_->category == o.category) sweep_->validate_viewport(o);
  if (auto it = parked_.find(o.category); it != parked_.end()) it->second.validate_viewport(o);

  auto category = choose_category(now, snapshot);
  if (!category) {
    state_ = selection_idle_state();
    note_.clear();
    note_from_recovery_ = false;
    return events(std::move(out));
  }
  if (*category != o.category) {
    auto point = o.tabs.find(*category);
    if (point == o.tabs.end()) return events(std::move(out));
    const adb::FrameInput tap = adb::Tap{point->second.first, point->second.second};
    Json result = send(tap);
    after_input(result, now);
    state_ = "switching_category";
    Json e = event("workshop_action", dry_run);
    e["action"] = adb::to_string(tap);
    e["ok"] = text_or_null(result, "ok");
    e["error"] = text_or_null(result, "error");
    out.push_back(std::move(e));
    return events(std::move(out));
  }
  buy_or_browse(snapshot, o, dry_run, send, now, out);
  return events(std::move(out));
}

// Picks a row to tap, or hands over to browse. Three things can stop a tap on a visible candidate:
// a better row out of view, too many taps here while other rows are stale, and a hold.
void WorkshopUpgrades::buy_or_browse(const game_state::Snapshot& snapshot, const workshop::Observation& o,
                                     bool dry_run, const InputSender& send, Instant now, std::vector<Json>& out) {
  const Category c = o.category;
  const Rows& rows = snapshot.workshop_rows;
  const Priorities& pri = priorities_[index(c)];
  // Comes first so that a row whose retry time has come is eligible on this frame already.
  prune_retries(unconfirmed_, retry_after_, o, now);

  Names selected;
  for (auto& n : names(c))
    if (!known_maxed(n, o, rows)) selected.push_back(std::move(n));
  if (!sweep_ || sweep_->category != c) sweep_.emplace(c);
  Sweep& sweep = *sweep_;
  std::optional<workshop::Upgrade> candidate = visible_candidate(o, selected, rows, unconfirmed_, pri);
  sweep.validate_viewport(o);
  // New screen content gets a fresh allowance of taps and may be probed again.
  if (const std::string sig = o.signature(); sig != sweep.signature) {
    sweep.signature = sig;
    sweep.taps = 0;
    sweep.probing = false;
  }

  const bool looking_elsewhere = sweep.taps >= TAPS_BEFORE_LOOKING_ELSEWHERE && !sweep.probing;
  bool unpriced = false;
  // A row without a price is tried when nothing priced is on offer, or once after four taps on the
  // same screen. That tap can bring out a price that the normal ranking needs.
  if (candidate ? (!ranked_price(*candidate, c, rows) || looking_elsewhere) : looking_elsewhere) {
    if (auto u = unpriced_candidate(o, selected, rows, unconfirmed_, sweep.last_unpriced)) {
      candidate = std::move(u);
      unpriced = true;
    }
  }
  // Taken before the target and the direction change, so that browse can undo both after a dry run
  // or a failed swipe.
  const Sweep saved = sweep;

  const bool swept = sweep.top && sweep.bottom;
  auto visible = [&](const std::string& n) { return visible_row(o, normalize_name(n)) != nullptr; };
  auto known = [&](const std::string& n) { return remembered(rows, c, normalize_name(n)); };
  const bool unseen = std::any_of(selected.begin(), selected.end(),
                                  [&](const std::string& n) { return !visible(n) && !known(n); });
  bool has_target = false;
  // While a selected upgrade has never been seen and the list has not been swept, no single target
  // is chased; otherwise the sweep would keep turning back and not reach the unknown row.
  if (unpriced || (!swept && unseen)) {
    sweep.last_target.reset();
  } else if (auto t = offscreen_target(o, selected, rows, unconfirmed_, sweep, candidate, now, pri); !t) {
    sweep.last_target.reset();
  } else if (sweep.last_target == t->first && sweep.target_repeats >= SCROLLS_PER_TARGET) {
    // Eight scrolls did not bring it into view, so for 30 seconds offscreen_target passes over it
    // and others get a turn.
    sweep.blocked_targets[t->first] = now + HOLD_BACK;
    sweep.last_target.reset();
  } else {
    if (t->second != sweep.direction) {
      sweep.direction = t->second;
      sweep.reset_boundary();
    }
    // The count belongs to one target and starts again with a new one.
    if (sweep.last_target != t->first) sweep.target_repeats = 0;
    sweep.last_target = t->first;
    has_target = true;
  }

  // Stale means out of view and in need of a look: never seen before the sweep is complete,
  // without a price, or with a price at least 30 seconds old. Maxed rows need none.
  const bool stale = std::any_of(selected.begin(), selected.end(), [&](const std::string& n) {
    if (visible(n)) return false;
    const auto* r = known(n);
    if (!r) return !swept;
    return !r->maxed && (!r->price || !r->price_at || now - *r->price_at >= HOLD_BACK);
  });
  // After four taps here, with a row elsewhere last read 31 seconds ago, scrolling goes before
  // more buying. An unpriced candidate still gets its one probe first.
  const bool wait_here =
      stale && sweep.taps >= TAPS_BEFORE_LOOKING_ELSEWHERE && o.complete && (!unpriced || sweep.probing);

  if (candidate && !wait_here && !has_target) {
    const workshop::Bounds& b = candidate->button;
    const adb::FrameInput tap = adb::Tap{saturate(std::int64_t{b.x} + b.width / 2), saturate(std::int64_t{b.y} + b.height / 2)};
    Json result = send(tap);
    after_input(result, now);
    const std::string n = normalize_name(candidate->name);
    // No tap was made, so nothing is left pending and no tap is counted.
    if (dry_run) {
      state_ = "dry_run";
      note_ = "Would buy " + candidate->name;
      note_from_recovery_ = false;
    } else if (sent(result)) {
      sweep.taps = plus_one(sweep.taps);
      if (unpriced) {
        sweep.last_unpriced = n;
        sweep.probing = true;
        // With nothing elsewhere to look at, the allowance starts again and buying on this screen
        // goes on.
        if (!stale) {
          sweep.taps = 0;
          sweep.probing = false;
        }
      }
      purchase_streak_ = plus_one(purchase_streak_);
      // Keeps the row as it looked before the tap; the verification compares later frames with it.
      pending_ = Pending{*candidate, now, c};
      state_ = "buying_visible_upgrades";
      note_.clear();
      note_from_recovery_ = false;
    } else {
      // A refused tap holds the row back at once, as there is no purchase to wait for. recover
      // then leaves this hold in place.
      retry_after_[Key{c, n}] = now + HOLD_BACK;
      unconfirmed_[Key{c, n}] = *candidate;
      recover(error_text(result).value_or("Purchase input failed"));
    }
    Json e = event("workshop_action", dry_run);
    e["action"] = adb::to_string(tap);
    e["upgrade"] = candidate->name;
    e["category"] = category_word(c);
    e["price"] = candidate->price ? Json(*candidate->price) : Json(nullptr);
    e["ok"] = text_or_null(result, "ok");
    e["error"] = text_or_null(result, "error");
    out.push_back(std::move(e));
    return;
  }

  browse(o, rows, selected, sweep, saved, swept, unseen, has_target, dry_run, send, now, out);
}

// No purchase on this screen: scroll towards the selected upgrades not in view, or wait.
void WorkshopUpgrades::browse(const workshop::Observation& o, const Rows& rows, const Names& selected, Sweep& sweep,
                              const Sweep& saved, bool swept, bool unseen, bool has_target, bool dry_run,
                              const InputSender& send, Instant now, std::vector<Json>& out) {
  const Category c = o.category;
  auto visible = [&](const std::string& n) { return visible_row(o, normalize_name(n)) != nullptr; };
  auto known = [&](const std::string& n) { return remembered(rows, c, normalize_name(n)); };
  purchase_streak_ = 0;
  // Rows may be missing from a partial reading, and judging direction or list ends by it would
  // mislead the sweep.
  if (!o.complete || o.upgrades.empty()) {
    state_ = "waiting_for_readable_upgrades";
    return;
  }
  Names targets;
  // After a full sweep, names that are neither in view nor remembered are given up, or the search
  // would never end.
  for (const auto& n : selected)
    if (!swept || visible(n) || known(n)) targets.push_back(n);
  // Also true when no target is left at all; either way scrolling would bring nothing.
  if (std::all_of(targets.begin(), targets.end(), visible)) {
    state_ = "waiting_for_cash";
    return;
  }
  if (o.cash && !selected.empty()) {
    const bool any_rows = has_rows(rows, c);
    const bool all_out = std::all_of(selected.begin(), selected.end(), [&](const std::string& n) {
      if (!any_rows) return swept;
      const auto* r = known(n);
      if (!r) return swept;
      // A row with no remembered price may still be affordable, so it keeps the browsing going.
      return r->maxed || (r->price && *r->price > *o.cash);
    });
    if (all_out) {
      if (!last_browse_at_) last_browse_at_ = now;
      // Whole seconds are compared: 4.9 s counts as 4 and still waits, 5.0 s lets one scroll
      // through. Prices out of view are thus refreshed now and then, without constant scrolling
      // while the cash is short.
      if (std::chrono::duration_cast<std::chrono::seconds>(now - *last_browse_at_).count() <= 4) {
        state_ = "waiting_for_cash";
        return;
      }
    }
  }
  // While unseen rows remain to be found, the sweep runs its full course and the direction is left
  // alone.
  if (swept || !unseen) {
    auto ranks = selected_ranks(c, selected, swept, o, rows);
    std::optional<std::size_t> lo, hi;
    for (const auto& u : o.upgrades)
      if (auto r = upgrade_rank(c, u.name)) {
        lo = lo ? std::min(*lo, *r) : *r;
        hi = hi ? std::max(*hi, *r) : *r;
      }
    if (ranks && lo) {
      // With ranks 4 to 7 in view and 2 and 5 selected, nothing wanted lies below, so a downward
      // scroll turns up. The mirrored case turns down. hi is set whenever lo is.
      if (sweep.direction && std::all_of(ranks->begin(), ranks->end(), [&](std::size_t r) { return r <= *hi; })) {
        sweep.direction = false;
        sweep.reset_boundary();
      } else if (!sweep.direction &&
                 std::all_of(ranks->begin(), ranks->end(), [&](std::size_t r) { return r >= *lo; })) {
        sweep.direction = true;
        sweep.reset_boundary();
      }
    }
  }
  // So many scrolls without reaching an end suggest a list that is not read well; a short pause
  // comes before the next try.
  if (sweep.scrolls >= SCROLLS_BEFORE_PAUSE) {
    sweep.scrolls = 0;
    next_action_at_ = now + PAUSE;
    state_ = "waiting_for_scroll";
    return;
  }
  auto swipe = sweep.scroll(o, swipe_duration_ms_);
  if (!swipe) {
    // The call has already turned the direction and stored an end, and a dry run must leave no
    // trace in the sweep.
    if (dry_run) sweep = saved;
    state_ = "waiting_for_cash";
    next_action_at_ = now + PAUSE;
    return;
  }
  Json result = send(*swipe);
  after_input(result, now);
  if (dry_run) {
    // The list did not move, so the sweep must not record a scroll; the next equal view would look
    // like an end.
    sweep = saved;
    state_ = "dry_run";
  } else if (sent(result)) {
    // Only swipes that were sent count towards the limit for this target.
    if (has_target && sweep.last_target) sweep.target_repeats = plus_one(sweep.target_repeats);
    last_browse_at_ = now;
    state_ = "browsing_upgrades";
  } else {
    sweep = saved;
    recover(error_text(result).value_or("Scroll input failed"));
  }
  Json e = event("workshop_action", dry_run);
  e["action"] = adb::to_string(*swipe);
  e["ok"] = text_or_null(result, "ok");
  e["error"] = text_or_null(result, "error");
  out.push_back(std::move(e));
}

void WorkshopUpgrades::on_observation_error(const std::optional<std::string>& error) {
  if (!error) {
    ocr_error_.reset();
    return;
  }
  // The same error on frame after frame is logged once.
  if (ocr_error_ == error) return;
  ocr_error_ = error;
  logging::warn(LOG, "{}", *error);
}

std::optional<Json> WorkshopUpgrades::on_observation_pending() {
  // Without new observations advance does not run, so an overdue purchase has to expire here.
  if (pending_ && clock_->now() - pending_->tapped_at >= VERIFY) return expire_confirmation(clock_->now());
  return std::nullopt;
}

std::optional<Json> WorkshopUpgrades::on_tick_without_frame(std::string_view, bool) {
  ocr_error_.reset();
  // The row can change unseen while there is no capture, so the old attempt is dropped rather than
  // judged later.
  if (pending_) recover("Capture unavailable; waiting for fresh Battle and upgrade observations");
  state_ = "waiting_for_capture";
  return std::nullopt;
}

// Resets even when the value stays the same, so each call starts from an empty memory.
void WorkshopUpgrades::set_enabled(bool enabled) {
  enabled_ = enabled;
  reset();
  note_.clear();
  note_from_recovery_ = false;
  state_ = enabled ? "waiting_for_battle" : "disabled";
}

void WorkshopUpgrades::on_device_changed() {
  reset();
  state_ = "waiting_for_battle";
}

namespace {

// Looked up with index(c), so the order must follow that index.
const char* const TITLES[] = {"Attack", "Defense", "Utility"};

Json descriptor(std::string key, std::string label, std::string type, Json value, Json min, Json max, Json step) {
  Json d = Json::object();
  d["key"] = std::move(key);
  d["label"] = std::move(label);
  d["type"] = std::move(type);
  d["value"] = std::move(value);
  d["min"] = std::move(min);
  d["max"] = std::move(max);
  d["step"] = std::move(step);
  return d;
}

Json catalogue_options(Category c) {
  Json options = Json::array();
  for (const auto& n : workshop::upgrade_names(c)) options.push_back(Json{{"label", n}, {"value", n}});
  return options;
}

// NaN and infinities are refused, as JSON numbers set in code may hold them.
std::optional<double> finite_number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  const double x = v.get<double>();
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

}  // namespace

std::vector<Json> WorkshopUpgrades::settings_schema() const {
  std::vector<Json> out;
  out.push_back(descriptor("switch_interval_secs", "Switch category every (s)", "number", switch_interval_secs_, 10,
                           3600, 1));
  out.push_back(descriptor("action_interval_secs", "Delay between actions (s)", "number", action_interval_secs_, 0.5,
                           30, 0.5));
  out.push_back(descriptor("swipe_duration_ms", "Scroll duration (ms)", "number", swipe_duration_ms_, 100, 1000, 1));
  for (Category c : workshop::CATEGORIES) {
    const std::size_t i = index(c);
    const std::string w = category_word(c);
    out.push_back(descriptor(w + "_enabled", std::string("Enable ") + TITLES[i], "bool", category_enabled_[i], nullptr,
                             nullptr, nullptr));
    Json list = descriptor(w + "_upgrades", "Upgrades to buy", "text_list", selections_[i], nullptr, nullptr, nullptr);
    list["options"] = catalogue_options(c);
    out.push_back(std::move(list));
    Json stored = Json::object();
    // Priorities are stored under normalised names; the lookup goes through the catalogue so that
    // they are shown under the names a reader knows.
    for (const auto& n : workshop::upgrade_names(c))
      if (auto it = priorities_[i].find(normalize_name(n)); it != priorities_[i].end()) stored[n] = it->second;
    Json pri = descriptor(w + "_priorities", "Upgrade priorities", "upgrade_priorities", std::move(stored), 1, 10,
                          nullptr);
    pri["options"] = catalogue_options(c);
    out.push_back(std::move(pri));
  }
  return out;
}

// A value of the wrong type or out of range is ignored, not pulled to a limit: a switch interval
// of 5 leaves the old one. Every call ends in a reset, even if nothing was accepted.
void WorkshopUpgrades::configure(const Settings& settings) {
  for (const auto& [key, value] : settings) {
    if (key == "swipe_duration_ms") {
      if (value.is_number_integer()) {
        // Signed and unsigned values are tested in their own type, since a huge unsigned one read
        // as signed could turn negative.
        const bool in_range = value.is_number_unsigned() ? value.get<std::uint64_t>() >= 100 && value.get<std::uint64_t>() <= 1000
                                                         : value.get<std::int64_t>() >= 100 && value.get<std::int64_t>() <= 1000;
        if (in_range) swipe_duration_ms_ = static_cast<std::uint32_t>(value.get<std::int64_t>());
      }
      continue;
    }
    if (key == "switch_interval_secs") {
      if (auto x = finite_number(value); x && *x >= 10 && *x <= 3600) switch_interval_secs_ = *x;
      continue;
    }
    if (key == "action_interval_secs") {
      if (auto x = finite_number(value); x && *x >= 0.5 && *x <= 30) action_interval_secs_ = *x;
      continue;
    }
    for (Category c : workshop::CATEGORIES) {
      const std::size_t i = index(c);
      const std::string w = category_word(c);
      if (key == w + "_enabled") {
        if (value.is_boolean()) category_enabled_[i] = value.get<bool>();
      } else if (key == w + "_upgrades") {
        // Only stored and compared; never parsed beyond the split into names.
        if (value.is_string() && value.get_ref<const std::string&>().size() <= SELECTION_MAX_BYTES)
          selections_[i] = value.get<std::string>();
      } else if (key == w + "_priorities") {
        if (!value.is_object()) continue;
        // The new object replaces all of the category's priorities, so a name left out falls back
        // to 1.
        Priorities kept;
        // A JSON object's members are visited in ascending order of their raw keys.
        for (auto it = value.begin(); it != value.end(); ++it) {
          const Json& v = it.value();
          if (!v.is_number_integer()) continue;
          // A 1 is not stored because priority gives 1 for a missing entry anyway.
          const bool in_range = v.is_number_unsigned() ? v.get<std::uint64_t>() >= 2 && v.get<std::uint64_t>() <= 10
                                                       : v.get<std::int64_t>() >= 2 && v.get<std::int64_t>() <= 10;
          if (!in_range || !upgrade_rank(c, it.key())) continue;
          // If two raw keys normalise to the same name, the later one in key order wins.
          kept[normalize_name(it.key())] = static_cast<std::uint32_t>(v.get<std::int64_t>());
        }
        priorities_[i] = std::move(kept);
      }
    }
  }
  // The sweep, the holds and the pending purchase were built on the old selection, so they start
  // anew.
  reset();
}

Json WorkshopUpgrades::get_status() const {
  Json s = Json::object();
  s["state"] = state_;
  // A reading error hides the note, because it is what stops the work at the moment.
  s["note"] = ocr_error_ ? *ocr_error_ : note_;
  s["ocr_error"] = ocr_error_ ? Json(*ocr_error_) : Json(nullptr);
  s["paused"] = false;
  s["purchases"] = purchases_;
  s["last_purchase"] = last_purchase_ ? Json(*last_purchase_) : Json(nullptr);
  // The sweep names the category being worked on; the pending purchase serves when no sweep
  // exists.
  if (sweep_) s["category"] = category_word(sweep_->category);
  else if (pending_) s["category"] = category_word(pending_->category);
  else s["category"] = nullptr;
  s["scanned_upgrades"] = scanned_upgrades_;
  s["recoveries"] = recoveries_;
  if (sweep_) {
    Json memory = Json::object();
    memory["direction"] = sweep_->direction ? "down" : "up";
    memory["top"] = names_of(sweep_->top);
    memory["bottom"] = names_of(sweep_->bottom);
    s["scroll_memory"] = std::move(memory);
  } else {
    s["scroll_memory"] = nullptr;
  }
  return s;
}

}  // namespace automations::workshop_upgrades
