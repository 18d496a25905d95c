#include "daily_gems.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <string>

#include "missions.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace daily_gems {

using util::json::or_null;

nlohmann::ordered_json to_json(const Observation& o) {
  nlohmann::ordered_json out;
  out["cart"] = or_null(o.cart);
  out["notification"] = o.notification;
  out["in_store"] = o.in_store;
  out["free_offer"] = or_null(o.free_offer);
  out["reward_claim"] = or_null(o.reward_claim);
  out["return_to_game"] = or_null(o.return_to_game);
  out["unavailable"] = o.unavailable;
  out["gem_amount"] = or_null(o.gem_amount);
  out["available_in_secs"] = or_null(o.available_in_secs);
  out["website"] = or_null(o.website);
  out["website_available_in_secs"] = or_null(o.website_available_in_secs);
  out["store_viewport"] = or_null(o.store_viewport);
  out["store_layout"] = or_null(o.store_layout);
  return out;
}

// ---- text -------------------------------------------------------------------------------

namespace {

using screen_controls::Asset;
using screen_controls::Target;
using screen_controls::centre;
using screen_controls::lit_match;
using screen_controls::refine;
using screen_controls::span;

// A copy of the region, or none when nothing of it can be cut.
std::optional<cv::Mat> cut(const cv::Mat& gray, const cv::Rect& region) {
  cv::Rect r = screen_controls::clip(region, gray);
  if (r.empty() || r != region) return std::nullopt;
  return gray(r).clone();
}

// Scaled to about 100 pixels of text height, the factor kept within [low, high].
std::optional<cv::Mat> enlarged(const cv::Mat& gray, double low, double high) {
  const int rows = gray.rows < 2 ? 1 : gray.rows;
  const double f = std::clamp(100.0 / rows, low, high);
  cv::Mat out;
  cv::resize(gray, out, cv::Size(), f, f, cv::INTER_CUBIC);
  if (out.empty()) return std::nullopt;
  return out;
}

// One read of the countdown; none when the pass fails.
std::optional<std::uint64_t> timer_pass(const cv::Mat& gray, std::uint64_t max_secs) {
  auto image = enlarged(gray, 0.5, 3.0);
  if (!image) return std::nullopt;
  auto tsv = workshop::tesseract(*image, "7");
  if (!tsv) return std::nullopt;
  std::string text;
  for (const auto& fields : screen_controls::tsv_word_rows(*tsv)) {
    auto conf = screen_controls::tsv_number(fields[10]);
    if (!conf || *conf < 50.0) return std::nullopt;
    text += fields[11];
  }
  if (text.empty()) return std::nullopt;
  return parse_timer(text, max_secs);
}

// x and width by sx, y and height by sy, rounded half away from zero and saturated.
cv::Rect scaled(const cv::Rect& r, double sx, double sy) {
  return cv::Rect(vision::to_pixel(r.x * sx), vision::to_pixel(r.y * sy), vision::to_pixel(r.width * sx),
                  vision::to_pixel(r.height * sy));
}
void scale_target(std::optional<Target>& t, double sx, double sy) {
  if (t) t->bounds = scaled(t->bounds, sx, sy);
}

constexpr screen_controls::AssetFile FILES[Detector::slot_count] = {
    {"store_cart.png", 720, 1280},
    {"store_heading.png", 720, 1280},
    {"store_return.png", 720, 1280},
    {"daily_free_offer.png", 720, 1280},
    {"daily_gem_icon.png", 720, 1280},
    {"daily_reward_claim.png", 720, 1280},
    {"daily_reward_gems_label.png", 720, 1280},
    {"daily_free_label.png", 720, 1280},
    {"weekly_website_label.png", 720, 1280},
    {"weekly_website_label_current.png", 1080, 2340},
    {"weekly_website_claim.png", 720, 1280},
};

screen_controls::DetectorCell<Detector>& cell() {
  static screen_controls::DetectorCell<Detector> c;
  return c;
}

int abs_diff(int a, int b) { return a > b ? a - b : b - a; }

}  // namespace

std::optional<std::uint64_t> parse_timer(std::string_view text, std::uint64_t max_secs) {
  std::string compact;
  for (std::size_t i = 0; i < text.size();) {
    // Drop white space, ASCII or not.
    std::string_view rest = text.substr(i);
    std::string_view trimmed = util::trim_unicode(rest);
    if (trimmed.data() != rest.data()) {
      i += static_cast<std::size_t>(trimmed.data() - rest.data());
      continue;
    }
    compact += text[i++];
  }
  std::uint64_t total = 0;
  std::uint64_t previous_unit = 0;  // 0: none yet
  std::size_t i = 0;
  while (i < compact.size()) {
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; i < compact.size() && compact[i] >= '0' && compact[i] <= '9'; ++i, ++digits) {
      if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(compact[i] - '0');
    }
    if (digits == 0 || i == compact.size()) return std::nullopt;
    std::uint64_t unit = 0;
    switch (compact[i]) {
      case 'd': unit = max_secs > DAILY_MAX_SECS ? 86'400 : 0; break;
      case 'h': unit = 3'600; break;
      case 'm': unit = 60; break;
      case 's': unit = 1; break;
      default: break;
    }
    if (unit == 0 || (previous_unit != 0 && unit >= previous_unit)) return std::nullopt;
    ++i;
    if (value > (UINT64_MAX - total) / unit) return std::nullopt;
    total += value * unit;
    previous_unit = unit;
  }
  if (total < 1 || total > max_secs) return std::nullopt;
  return total;
}

std::optional<std::int64_t> parse_amount_word(std::string_view word) {
  word = util::trim_unicode(word);
  for (;;) {
    if (word.starts_with('x') || word.starts_with('X')) {
      word.remove_prefix(1);
    } else if (word.starts_with("\u00d7")) {
      word.remove_prefix(2);
    } else {
      break;
    }
  }
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 1'000'000) return std::nullopt;
  }
  if (value < 1) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> read_timer(const cv::Mat& gray, std::uint64_t max_secs) {
  if (gray.empty()) return std::nullopt;
  try {
    if (auto secs = timer_pass(gray, max_secs)) return secs;
    cv::Mat inverse;
    cv::threshold(gray, inverse, 170, 255, cv::THRESH_BINARY_INV);
    return timer_pass(inverse, max_secs);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> read_amount(const cv::Mat& gray) {
  if (gray.empty()) return std::nullopt;
  try {
    auto image = enlarged(gray, 1.0, 4.0);
    if (!image) return std::nullopt;
    auto tsv = workshop::tesseract(*image, "7");
    if (!tsv) return std::nullopt;
    std::optional<std::int64_t> found;
    int count = 0;
    for (const auto& fields : screen_controls::tsv_word_rows(*tsv)) {
      auto conf = screen_controls::tsv_number(fields[10]);
      if (!conf || *conf < 70.0) continue;
      if (auto value = parse_amount_word(fields[11])) {
        found = value;
        ++count;
      }
    }
    if (count != 1) return std::nullopt;
    return found;
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

// ---- reading ----------------------------------------------------------------------------

Detector Detector::load() { return Detector{screen_controls::load_assets(FILES)}; }

std::optional<Observation> Detector::observe(const cv::Mat& color, const cv::Mat& gray,
                                             const vision::Detections* detections) const {
  const int W = gray.cols, H = gray.rows;
  if (W <= 0 || H <= 0) return std::nullopt;
  const cv::Rect whole(0, 0, W, H);
  auto refined = [&](Slot slot, const cv::Rect& area) { return refine(asset(slot), gray, area, 0.85, 200); };
  auto lit = [&](Slot slot, const cv::Rect& area) { return lit_match(asset(slot), gray, area, 0.94, 200); };

  // The cart at the top of the battle and home screens.
  const cv::Rect top_third(0, 0, W, H / 3);
  std::optional<Target> cart;
  if (detections) {
    cart = detections->find("store_cart", top_third);
  } else {
    cart = lit(Detector::cart, top_third);
  }
  if (cart && cart->bounds.y < H / 3) {
    Observation o;
    o.cart = cart;
    o.notification = screen_controls::notification(color, cart->bounds);
    return o;
  }

  // The daily reward popup: a claim button under the gems label.
  if (asset(reward_claim)) {
    if (auto c = lit(reward_claim, cv::Rect(0, H / 2, W, H - H / 2))) {
      std::optional<Target> label;
      bool placed = true;
      if (asset(reward_gems_label)) {
        label = lit(reward_gems_label, whole);
        if (label) {
          const cv::Point cc = centre(c->bounds), lc = centre(label->bounds);
          placed = abs_diff(cc.x, lc.x) < c->bounds.width / 2 && lc.y < cc.y &&
                   cc.y - lc.y < 12 * label->bounds.height;
        } else {
          placed = false;
        }
      }
      if (placed) {
        Observation o;
        o.reward_claim = c;
        if (label) {
          const cv::Rect& l = label->bounds;
          const int m = std::max(l.height / 5, 2);
          const int left = std::max(0, l.x - (3 * l.width) / 5);
          const int top = std::max(0, l.y - m);
          const cv::Rect region(left, top, l.x - left, std::min(H - top, l.height + 2 * m));
          if (auto part = cut(gray, region)) o.gem_amount = read_amount(*part);
        }
        return o;
      }
    }
  }

  // The store page, between its heading and its return button.
  if (!asset(heading)) return std::nullopt;
  auto g = refined(heading, top_third);
  if (!g) return std::nullopt;
  const cv::Rect bottom(0, 2 * H / 3, W, H - 2 * H / 3);
  std::optional<Target> r;
  if (detections) {
    r = detections->find("return_to_game", bottom);
  } else {
    if (!asset(return_button)) return std::nullopt;
    r = refined(return_button, bottom);
  }
  if (!r) return std::nullopt;
  const cv::Rect& gb = g->bounds;
  const cv::Rect& rb = r->bounds;
  if (!(gb.y + gb.height / 2 < H / 3) || !(rb.y + rb.height / 2 > 2 * H / 3)) return std::nullopt;
  const int area_top = std::max(0, gb.y + (3 * gb.height) / 2);
  const int area_bottom = std::min(H, rb.y - rb.height);
  if (area_bottom <= area_top) return std::nullopt;
  const cv::Rect store(0, area_top, W, area_bottom - area_top);

  Observation o;
  o.in_store = true;
  o.return_to_game = r;
  o.store_viewport = workshop::Bounds::from(store);
  o.store_layout = screen_controls::layout_hash(gray, store);

  // The weekly website card: its claim button, else its countdown.
  std::optional<Target> k = refined(website_label, whole);
  if (!k) k = refined(website_label_current, whole);
  if (k) {
    const cv::Rect& kb = k->bounds;
    const int x0 = kb.x - kb.width / 4, y0 = kb.y + kb.height;
    const cv::Rect claim_area = span(x0, x0 + (3 * kb.width) / 2, y0, y0 + 6 * kb.height, gray);
    std::optional<Target> d = refine(asset(website_claim), gray, claim_area, 0.85, 200);
    if (d) {
      const cv::Point kc = centre(kb), dc = centre(d->bounds);
      const bool below = abs_diff(kc.x, dc.x) < d->bounds.width / 3 && kc.y < dc.y && dc.y - kc.y < 3 * d->bounds.height;
      if (!below) d.reset();
    }
    if (d) {
      o.website = d;
    } else {
      const int cx0 = kb.x + kb.width / 5, cy0 = kb.y + (7 * kb.height) / 4;
      const cv::Rect countdown = span(cx0, cx0 + (3 * kb.width) / 5, cy0, cy0 + kb.height, gray);
      if (!countdown.empty())
        if (auto part = cut(gray, countdown)) o.website_available_in_secs = read_timer(*part, WEEKLY_MAX_SECS);
    }
  }

  // The free daily offer under its gem icon and "free" label, else its countdown.
  if (!asset(gem_icon)) return o;
  auto icon = asset(gem_icon)->find(gray);
  if (!icon) return o;
  const cv::Rect& ib = icon->bounds;
  const cv::Rect label_area = span(ib.x - ib.width, ib.x + 2 * ib.width, ib.y + ib.height, ib.y + 5 * ib.height, gray);
  auto f = refine(asset(free_label), gray, label_area, 0.85, 200);
  if (!f) return o;
  const cv::Rect& fb = f->bounds;
  const cv::Point ic = centre(ib), fc = centre(fb);
  if (!(abs_diff(ic.x, fc.x) < fb.width / 2 && ic.y < fc.y && fc.y - ic.y < 8 * fb.height)) return o;

  const int oy0 = fb.y - fb.height / 2;
  const cv::Rect offer_area = span(fb.x - fb.width, fb.x + 2 * fb.width, oy0, oy0 + 8 * fb.height, gray);
  std::optional<Target> offer = refine(asset(free_offer), gray, offer_area, 0.85, 200);
  if (offer) {
    const cv::Point oc = centre(offer->bounds);
    if (!(abs_diff(ic.x, oc.x) < offer->bounds.width / 3 && ic.y < oc.y && oc.y - ic.y < 3 * offer->bounds.height))
      offer.reset();
  }
  if (offer) {
    const cv::Rect& ob = offer->bounds;
    o.free_offer = Target{cv::Rect(ob.x, ob.y + (2 * ob.height) / 5, ob.width, ob.height - (2 * ob.height) / 5),
                          offer->confidence};
    const int amount_top = ib.y + ib.height;
    const cv::Rect amount(ob.x, amount_top, ob.width, std::max(1, ob.y - amount_top));
    if (auto part = cut(gray, screen_controls::clip(amount, gray))) o.gem_amount = read_amount(*part);
    return o;
  }
  const int left = std::max(0, fb.x - fb.width / 2 + fb.height / 3);
  const int top = fb.y + 3 * fb.height;
  const int width = std::min(W - left, 2 * fb.width - (2 * fb.height) / 3);
  const int height = std::min(H - top, 2 * fb.height);
  if (width > 0 && height > 0)
    if (auto part = cut(gray, cv::Rect(left, top, width, height))) {
      o.available_in_secs = read_timer(*part, DAILY_MAX_SECS);
      o.unavailable = o.available_in_secs.has_value();
    }
  return o;
}

std::optional<Observation> observe_found(const cv::Mat& color, const cv::Mat& gray,
                                         const vision::Detections* detections) {
  if (gray.empty()) return std::nullopt;
  const int W = gray.cols, H = gray.rows;
  cv::Mat small_color, small_gray;
  std::optional<vision::Detections> small_detections;
  const vision::Detections* used = detections;
  int scaled_height = H;
  const bool scale = W > WORK_WIDTH;
  if (scale) {
    scaled_height = static_cast<int>((static_cast<std::int64_t>(H) * WORK_WIDTH + W / 2) / W);
    try {
      cv::resize(gray, small_gray, cv::Size(WORK_WIDTH, scaled_height), 0, 0, cv::INTER_AREA);
      if (!color.empty()) cv::resize(color, small_color, cv::Size(WORK_WIDTH, scaled_height), 0, 0, cv::INTER_AREA);
    } catch (const cv::Exception&) {
      return std::nullopt;
    }
    if (detections) {
      const double sx = static_cast<double>(WORK_WIDTH) / W, sy = static_cast<double>(scaled_height) / H;
      std::vector<vision::Detection> items;
      for (vision::Detection d : detections->items()) {
        d.x = vision::to_pixel(d.x * sx);
        d.y = vision::to_pixel(d.y * sy);
        d.width = vision::to_pixel(d.width * sx);
        d.height = vision::to_pixel(d.height * sy);
        items.push_back(std::move(d));
      }
      small_detections.emplace(std::move(items));
      used = &*small_detections;
    }
  }

  std::optional<Observation> found;
  {
    auto guard = missions::lock_detector(cell().lock());
    try {
      if (!*guard) *guard = Detector::load();
      found = (*guard)->observe(scale ? small_color : color, scale ? small_gray : gray, used);
    } catch (const cv::Exception&) {
      return std::nullopt;
    }
  }
  if (!found || !scale) return found;

  const double sx = static_cast<double>(W) / WORK_WIDTH, sy = static_cast<double>(H) / scaled_height;
  for (auto* t : {&found->cart, &found->free_offer, &found->reward_claim, &found->return_to_game, &found->website})
    scale_target(*t, sx, sy);
  if (found->store_viewport)
    found->store_viewport = workshop::Bounds::from(scaled(found->store_viewport->rect(), sx, sy));
  return found;
}

namespace testing {
void reset_detector() { cell().reset(); }
void poison_detector() { cell().lock().lock().poison(); }
}  // namespace testing

}  // namespace daily_gems
