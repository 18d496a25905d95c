/*
 * Checks the store reader on frames composed from control images and drawn text. The expected
 * observation is worked out from the boxes where the controls were placed and compared as JSON
 * with what observe_found returns, with and without model detections. Tests that read whole frames
 * call reset_readers before the first one. The remaining tests cover the countdown and amount
 * parsers on plain strings, the same readings through real OCR, and the exact JSON form of an
 * empty observation.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "daily_gems.hpp"
#include "screens.hpp"

namespace {

using namespace testing_support;
using Json = nlohmann::ordered_json;

// Expectations start from this and set only what a screen should show, so an unexpected finding in
// any other field fails the comparison.
Json empty_json() { return daily_gems::to_json(daily_gems::Observation{}); }

// The name is more than a label: expected_for and model_view choose their branch by it, so a
// renamed case needs the same change there.
struct Case {
  std::string name;
  nlohmann::json items;
};

// The parts both store screens share. The cases differ only in what is added for the two offers.
nlohmann::json store_frame() {
  return {control("store_heading.png", 0.5, 0.05), control("store_return.png", 0.5, 0.94),
          control("weekly_website_label.png", 0.5, 0.3), control("daily_gem_icon.png", 0.3, 0.55),
          control("daily_free_label.png", 0.245, 0.584)};
}

// The order matters: the model cart test takes the popup as cases()[1].
std::vector<Case> cases() {
  nlohmann::json claimable = store_frame();
  claimable.push_back(control("weekly_website_claim.png", 0.5, 0.35));
  // The amount beside the "free" label, inside the band between the icon and the offer.
  claimable.push_back(control("daily_free_offer.png", 0.3333, 0.65));
  claimable.push_back(text("60", 0.375, 0.584, 40));
  // The upper countdown belongs to the weekly website gift, the lower one to the daily gems.
  nlohmann::json waiting = store_frame();
  waiting.push_back(text("6d23h", 0.5, 0.34375, 40));
  waiting.push_back(text("23h59m", 0.244, 0.654, 42));
  return {
      {"cart", {control("store_cart.png", 0.1, 0.05), dot(0.0556, 0.03, 20)}},
      {"popup",
       {control("daily_reward_claim.png", 0.5, 0.75), control("daily_reward_gems_label.png", 0.5, 0.6),
        text("60", 0.378, 0.6, 40)}},
      {"store, claimable", claimable},
      {"store, waiting", waiting},
  };
}

// The hash the reader takes: of the frame as it reads it, 720 wide.
std::uint64_t scaled_hash(const Screen& s, const cv::Rect& area_in_frame) {
  // This copy shares its pixels with the screen. The resize below changes the size, so OpenCV
  // gives gray a new buffer and the screen stays as it was.
  cv::Mat gray = s.gray;
  cv::Rect area = area_in_frame;
  if (gray.cols > 720) {
    // Height rounded to the nearest pixel: a 1080 by 2400 frame gives (2400 * 720 + 540) / 1080 =
    // 1600.
    const int h = (gray.rows * 720 + gray.cols / 2) / gray.cols;
    cv::resize(s.gray, gray, cv::Size(720, h), 0, 0, cv::INTER_AREA);
    // The rounded height can make the vertical scale differ slightly from the horizontal one, so
    // each axis gets its own.
    const double sx = 720.0 / s.gray.cols, sy = static_cast<double>(h) / s.gray.rows;
    area = cv::Rect(vision::to_pixel(area.x * sx), vision::to_pixel(area.y * sy), vision::to_pixel(area.width * sx),
                    vision::to_pixel(area.height * sy));
  }
  return screen_controls::layout_hash(gray, area);
}

Json expected_for(const Case& c, const Screen& s, const Json& actual) {
  Json e = empty_json();
  if (c.name == "cart") {
    e["cart"] = target_json(s.box("store_cart.png"));
    e["notification"] = true;
    return e;
  }
  if (c.name == "popup") {
    e["reward_claim"] = target_json(s.box("daily_reward_claim.png"));
    e["gem_amount"] = 60;
    return e;
  }
  const cv::Rect g = s.box("store_heading.png"), r = s.box("store_return.png");
  // The area starts half a heading height below the heading and ends one button height above the
  // return button. With a heading at y 60, 40 high, and a button at y 1480, 60 high, it runs from
  // 120 to 1420.
  const cv::Rect area(0, g.y + (3 * g.height) / 2, s.gray.cols, r.y - r.height - (g.y + (3 * g.height) / 2));
  e["in_store"] = true;
  e["return_to_game"] = target_json(r);
  e["store_viewport"] = bounds_json(area);
  // The area is found on the scaled frame; its hash is checked against the area the reader reports.
  if (actual.contains("store_viewport") && actual["store_viewport"].is_object()) {
    // The reported area is compared with the computed one as well, so a wrong area still fails
    // even though the hash follows it.
    const auto& v = actual["store_viewport"];
    e["store_layout"] = scaled_hash(s, cv::Rect(v["x"], v["y"], v["width"], v["height"]));
  }
  if (c.name == "store, claimable") {
    const cv::Rect o = s.box("daily_free_offer.png");
    // The target leaves out the top two fifths of the offer image: a box 52 high loses 20 rows and
    // keeps 32. Subtracting the same rounded value keeps the bottom edge in place.
    e["free_offer"] = target_json(cv::Rect(o.x, o.y + (2 * o.height) / 5, o.width, o.height - (2 * o.height) / 5));
    e["gem_amount"] = 60;
    e["website"] = target_json(s.box("weekly_website_claim.png"));
  } else {
    e["unavailable"] = true;
    // 23h59m is 82,800 + 3,540 = 86,340 s; 6d23h on the line below is 518,400 + 82,800 = 601,200
    // s.
    e["available_in_secs"] = 23 * 3600 + 59 * 60;
    e["website_available_in_secs"] = 6 * 86400 + 23 * 3600;
  }
  return e;
}

// The popup gets an empty set of detections, which is not the same input as no detections at all:
// its controls then have to be found without the model's help.
vision::Detections model_view(const Case& c, const Screen& s) {
  if (c.name == "cart") return detections({{"store_cart", s.box("store_cart.png")}});
  if (c.name.starts_with("store")) return detections({{"return_to_game", s.box("store_return.png")}});
  return {};
}

TEST(StoreReader, GoldenObservationsAtBothSizes) {
  const auto all = cases();
  std::vector<Layout> layouts;
  // Widths form the outer loop, so i % all.size() gives back the case: frame 5 is case 1, the
  // popup, at width 720. The heights are 2400 and 1600.
  for (int width : {1080, 720})
    for (const auto& c : all) layouts.push_back({width, width * 20 / 9, c.items});
  auto frames = compose(layouts);
  reset_readers();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Case& c = all[i % all.size()];
    const Screen& s = frames[i];
    for (bool with : {false, true}) {
      SCOPED_TRACE(c.name + " at " + std::to_string(s.gray.cols) + (with ? " with detections" : ""));
      vision::Detections d = model_view(c, s);
      // Detections may change how a control is found, but not the result: both runs are held to
      // the same expectation.
      auto o = daily_gems::observe_found(s.color, s.gray, with ? &d : nullptr);
      ASSERT_TRUE(o);
      Json actual = daily_gems::to_json(*o);
      EXPECT_EQ(json_difference(actual, expected_for(c, s, actual)), "");
    }
  }
}

// The model's cart counts only in the top third of the frame. One found lower must not end the
// reading, or the popup on this frame would be missed.
TEST(StoreReader, ModelCartBelowTheTopThirdIsIgnored) {
  Screen s = compose_one({1080, 2400, cases()[1].items});
  reset_readers();
  // A cart box that starts at the top third's edge (the reader sees the frame 720 wide).
  const int third = 2400 / 3;
  vision::Detections d = detections({{"store_cart", cv::Rect(100, third + 2, 90, -100)}});
  auto o = daily_gems::observe_found(s.color, s.gray, &d);
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->cart);
  EXPECT_TRUE(o->reward_claim) << "reading went on to the popup";
}

TEST(StoreReader, EmptyStoreAreaGivesNothing) {
  Screen s = compose_one({720, 1600, {control("store_heading.png", 0.5, 0.05), control("store_return.png", 0.5, 0.69)}});
  reset_readers();
  // The same frame is readable without detections, so the refusal below comes from the supplied
  // button box.
  EXPECT_TRUE(daily_gems::observe_found(s.color, s.gray, nullptr));
  // A return button reaching up to the heading leaves no store area.
  vision::Detections d = detections({{"return_to_game", cv::Rect(260, 1080, 200, 960)}});
  // One button height above its top is 1080 - 960 = 120, which leaves no rows between the heading
  // and the button. The reader then returns no observation at all, not one without an area.
  EXPECT_FALSE(daily_gems::observe_found(s.color, s.gray, &d));
}

TEST(StoreParsers, Countdowns) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> secs;
  };
  // Units must run from large to small, each at most once and each with its number, and the total
  // must lie between 1 and the limit, inclusive. 1d2h is 93,600 s and would fit within 172,800,
  // yet it is refused there: days are accepted only under the weekly limit.
  const Case cases[] = {
      {"23h59m", 172'800, 86'340},  {"23h 59m", 172'800, 86'340},   {"1d2h", 172'800, std::nullopt},
      {"1d2h", 604'800, 93'600},    {"5m3h", 172'800, std::nullopt}, {"12", 172'800, std::nullopt},
      {"0h0m", 172'800, std::nullopt}, {"48h", 172'800, 172'800},  {"48h1s", 172'800, std::nullopt},
      {"h5m", 172'800, std::nullopt}, {"5m5m", 172'800, std::nullopt}, {"3s", 172'800, 3},
      {"7d", 604'800, 604'800},     {"7d1s", 604'800, std::nullopt},  {"5x", 172'800, std::nullopt},
      {"99999999999999999999h", 604'800, std::nullopt}, {"", 172'800, std::nullopt},
      {"1\u00a0h", 172'800, 3'600},
  };
  for (const auto& c : cases) EXPECT_EQ(daily_gems::parse_timer(c.text, c.max), c.secs) << c.text << " / " << c.max;
}

TEST(StoreParsers, AmountWords) {
  struct Case {
    const char* word;
    std::optional<std::int64_t> value;
  };
  // Any run of x, multiplication signs and plus signs in front is dropped, so "xx+5" gives 5. What
  // remains must be digits only, from 1 to 1,000,000; a thousands separator is refused.
  const Case cases[] = {{"60", 60},         {"x60", 60},          {"X60", 60},           {"\u00d760", 60},
                        {"xx+5", 5},        {"x1,200", std::nullopt}, {"0", std::nullopt}, {"1000000", 1'000'000},
                        {"1000001", std::nullopt}, {"x", std::nullopt}, {"60a", std::nullopt}, {"-5", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(daily_gems::parse_amount_word(c.word), c.value) << c.word;
}

// Text images read by the real OCR: light text on a dark plate, as the game draws it.
cv::Mat plate(const std::vector<std::pair<std::string, double>>& words, int width, int height, int px) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& [w, fx] : words) items.push_back(text(w, fx, 0.5, px));
  Screen s = compose_one({width, height, items});
  return s.gray;
}

TEST(StoreReader, ReadTimerAndAmountOnRealText) {
  struct Case {
    const char* name;
    cv::Mat image;
    std::optional<std::uint64_t> daily, weekly;
    std::optional<std::int64_t> amount;
  };
  // Each image goes through all three readings, and an empty field means that reading must find
  // nothing. A countdown must not pass for an amount, and two numbers side by side give no amount,
  // since neither can be preferred.
  const Case cases[] = {
      {"countdown", plate({{"23h59m", 0.5}}, 1080, 90, 60), 86'340, 86'340, std::nullopt},
      {"days", plate({{"1d2h", 0.5}}, 1080, 90, 60), std::nullopt, 93'600, std::nullopt},
      {"amount", plate({{"x60", 0.5}}, 1080, 90, 60), std::nullopt, std::nullopt, 60},
      {"two numbers", plate({{"60", 0.3}, {"70", 0.7}}, 1080, 90, 60), std::nullopt, std::nullopt, std::nullopt},
      {"blank", cv::Mat(40, 200, CV_8UC1, cv::Scalar(20)), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(daily_gems::read_timer(c.image, daily_gems::DAILY_MAX_SECS), c.daily) << c.name;
    EXPECT_EQ(daily_gems::read_timer(c.image, daily_gems::WEEKLY_MAX_SECS), c.weekly) << c.name;
    EXPECT_EQ(daily_gems::read_amount(c.image), c.amount) << c.name;
  }
}

// Compares the exact text, so a renamed, moved or added key fails here. The order holds because
// ordered_json keeps insertion order, where the plain json type sorts its keys.
TEST(StoreJson, KeysInDeclarationOrder) {
  EXPECT_EQ(empty_json().dump(),
            R"({"cart":null,"notification":false,"in_store":false,"free_offer":null,"reward_claim":null,)"
            R"("return_to_game":null,"unavailable":false,"gem_amount":null,"available_in_secs":null,"website":null,)"
            R"("website_available_in_secs":null,"store_viewport":null,"store_layout":null})");
}

}  // namespace
