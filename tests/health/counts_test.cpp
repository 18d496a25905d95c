// The day record: its JSON form both ways, the latency histogram, the capped maps and the
// summary sanitiser.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "health/health.hpp"
#include "util/json.hpp"

namespace {

using health::Counts;
using nlohmann::ordered_json;

// Text of a histogram without samples: 64 zeros and no spaces, as the writer prints it.
std::string zeros64() {
  std::string s = "[";
  for (int i = 0; i < 64; ++i) s += i ? ",0" : "0";
  return s + "]";
}

// The whole text is compared, so a renamed, moved or added field fails here. Unset values are
// written as null instead of being left out, and a zero float keeps its decimal point.
TEST(HealthCounts, DefaultRecordIsWrittenInDeclarationOrder) {
  std::string z = zeros64();
  std::string expected =
      "{\"app_starts\":0,\"unclean_exits\":0,\"engine_runs\":0,\"engine_secs\":0.0,\"ends\":{},\"panics_caught\":0,"
      "\"device\":{\"kind\":null,\"screen\":null,\"dpi\":null,\"ui_scale\":null,\"adb_drops\":0,\"capture_ms\":" +
      z +
      "},\"game\":null,\"vision\":{\"model_version\":null,\"starts\":{},\"fail_stages\":{},\"detect_ms\":" + z +
      ",\"standbys\":0},\"automations\":{},\"unrecognized_secs\":0.0,\"watchdog_game_restarts\":0,"
      "\"ocr\":{\"reads\":0,\"cli_fallbacks\":0,\"timeouts\":0},"
      "\"memory\":{\"private_start\":[],\"private_peak\":0,\"longest_uptime_s\":0}}";
  EXPECT_EQ(health::to_json_text(Counts{}), expected);
}

// Equality is checked on the text written again from the parsed record, so a field that is read
// wrongly shows up as a difference. The two searches at the end pin the form of a pair,
// [1080,2400], and of a fraction.
TEST(HealthCounts, FullRecordReadsBackUnchanged) {
  Counts c;
  c.app_starts = 2;
  c.engine_secs = 12.5;
  health::bump(c.ends, "user");
  c.device.kind = "usb_phone";
  c.device.screen = std::pair{1080u, 2400u};
  c.device.dpi = 420;
  c.device.ui_scale = 0.87;
  health::add_sample(c.device.capture_ms, 100);
  c.game = "27.3.1";
  c.vision.model_version = "m-7";
  health::bump(c.vision.starts, "active");
  health::count_automation(c, "gem_claim", "claim");
  c.unrecognized_secs = 3.25;
  c.ocr.reads = 5;
  c.memory.private_start = {300, 310};
  c.memory.private_peak = 512;
  std::string text = health::to_json_text(c);
  auto back = health::from_json_text(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(health::to_json_text(*back), text);
  EXPECT_NE(text.find("\"screen\":[1080,2400]"), std::string::npos);
  EXPECT_NE(text.find("\"ui_scale\":0.87"), std::string::npos);
}

// JSON has no NaN. Null is also what an unset scale looks like, so the record stays readable.
TEST(HealthCounts, NonFiniteFloatIsWrittenAsNull) {
  Counts c;
  c.device.ui_scale = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(health::to_json_text(c).find("\"ui_scale\":null"), std::string::npos);
}

// A histogram that is absent from the text comes back as 64 zeros, not as an empty list.
TEST(HealthCounts, MissingKeysTakeDefaults) {
  auto c = health::from_json_text(R"({"app_starts":3})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->app_starts, 3u);
  EXPECT_EQ(c->device.capture_ms, health::empty_histogram());
  EXPECT_EQ(c->vision.detect_ms, health::empty_histogram());
  EXPECT_FALSE(c->game.has_value());
}

// Unknown keys are skipped. A counter must be a whole number from 0 to 4294967295, and null is
// accepted just for the optional fields. A repeated field name makes the text unreadable, while a
// repeated key inside a map does not. A histogram of the wrong length is still accepted here;
// add_sample repairs it later.
TEST(HealthCounts, StoredTextThatReadsOrNot) {
  struct Case {
    const char* text;
    bool readable;
  };
  const Case cases[] = {
      {R"({"app_starts":1,"whatever":[1,2],"device":{"kind":"nox","extra":{"a":1}}})", true},
      {R"({"app_starts":-1})", false},
      {R"({"app_starts":"3"})", false},
      {R"({"app_starts":1.5})", false},
      {R"({"app_starts":4294967296})", false},
      {R"({"app_starts":4294967295})", true},
      {R"({"app_starts":null})", false},
      {R"({"engine_secs":null})", false},
      {R"({"engine_secs":7})", true},
      {R"({"game":null,"device":{"dpi":null,"screen":null,"ui_scale":null}})", true},
      {R"({"device":{"screen":[1,2,3]}})", false},
      {R"({"device":{"screen":"1x2"}})", false},
      {R"({"device":{"kind":5}})", false},
      {R"({"device":{"dpi":-1}})", false},
      {R"({"vision":{"model_version":null}})", true},
      {R"({"app_starts":1,"app_starts":2})", false},
      {R"({"device":{"dpi":1,"dpi":2}})", false},
      {R"({"ocr":{"reads":1,"reads":2}})", false},
      {R"({"ends":{"user":1,"user":2}})", true},
      {R"({"automations":{"a":{"x":1},"a":{"y":2}}})", true},
      {R"({"device":{"capture_ms":[1,2,3]}})", true},
      {R"({"memory":{"private_start":[1,-2]}})", false},
      {R"({"app_starts":1} x)", false},
      {R"({"app_starts":1}  )", true},
      {R"([1,2])", false},
      {R"(not json)", false},
      {R"({"device":[]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(health::from_json_text(c.text).has_value(), c.readable) << c.text;
}

// The later value replaces the earlier one whole. For "a" that means the inner map is not merged:
// "x" is gone and "y" remains.
TEST(HealthCounts, RepeatedMapKeyKeepsTheLaterValue) {
  auto c = health::from_json_text(R"({"ends":{"user":1,"user":2},"automations":{"a":{"x":1},"a":{"y":2}}})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->ends.at("user"), 2u);
  EXPECT_EQ(c->automations.at("a").count("x"), 0u);
  EXPECT_EQ(c->automations.at("a").at("y"), 2u);
}

// Index of the bucket that one sample lands in, or -1 when the sample was not counted.
int bucket_of(double ms) {
  auto h = health::empty_histogram();
  health::add_sample(h, ms);
  for (int i = 0; i < 64; ++i)
    if (h[i]) return i;
  return -1;
}

TEST(HealthCounts, HistogramBuckets) {
  EXPECT_EQ(bucket_of(0), 0);
  EXPECT_EQ(bucket_of(-0.0), 0);
  EXPECT_EQ(bucket_of(0.1), 0);
  EXPECT_EQ(bucket_of(100), 21);
  EXPECT_EQ(bucket_of(1000), 31);
  EXPECT_EQ(bucket_of(10'000'000), 63);
  EXPECT_EQ(bucket_of(1e300), 63);
  EXPECT_EQ(bucket_of(-5), -1);
  EXPECT_EQ(bucket_of(std::nan("")), -1);
  EXPECT_EQ(bucket_of(std::numeric_limits<double>::infinity()), -1);
}

// A full bucket stays at 4294967295 instead of wrapping to 0. A histogram of the wrong length is
// started again, not padded: {5,5,5} becomes 64 zeros before the sample is added, so the first
// bucket reads 1 and the second 0.
TEST(HealthCounts, HistogramSaturatesAndRepairsItsLength) {
  auto h = health::empty_histogram();
  h[21] = 4294967295u;
  health::add_sample(h, 100);
  EXPECT_EQ(h[21], 4294967295u);
  health::Histogram shortened{5, 5, 5};
  health::add_sample(shortened, 0);
  ASSERT_EQ(shortened.size(), 64u);
  EXPECT_EQ(shortened[0], 1u);
  EXPECT_EQ(shortened[1], 0u);
}

// The cap refuses new keys but lets existing ones go on counting, so "k0" still reaches 2 in a
// full map.
TEST(HealthCounts, CounterMapsStopAt48Keys) {
  health::CounterMap m;
  for (int i = 0; i < 48; ++i) health::bump(m, "k" + std::to_string(i));
  health::bump(m, "new");
  health::bump(m, "k0");
  EXPECT_EQ(m.size(), 48u);
  EXPECT_EQ(m.count("new"), 0u);
  EXPECT_EQ(m.at("k0"), 2u);

  Counts c;
  for (int i = 0; i < 49; ++i) health::count_automation(c, "a" + std::to_string(i), "claim");
  EXPECT_EQ(c.automations.size(), 48u);
  EXPECT_EQ(c.automations.count("a48"), 0u);
  // "a0" already holds "claim", so e0 to e46 bring it to 48 keys and the last two are dropped.
  for (int i = 0; i < 49; ++i) health::count_automation(c, "a0", "e" + std::to_string(i));
  EXPECT_EQ(c.automations.at("a0").size(), 48u);
}

// Capitals sort before small letters in byte order, which puts "Zed" ahead of "app_closed".
TEST(HealthCounts, MapsAreWrittenInByteOrder) {
  Counts c;
  health::bump(c.ends, "user");
  health::bump(c.ends, "app_closed");
  health::bump(c.ends, "error");
  health::bump(c.ends, "Zed");
  std::string text = health::to_json_text(c);
  EXPECT_NE(text.find(R"("ends":{"Zed":1,"app_closed":1,"error":1,"user":1})"), std::string::npos) << text;
}

// Of the six keys three go: one with a capital, one with a hyphen and one of 49 characters, while
// 48 still fits. Texts lose their NUL byte and are cut to 64 bytes. Keys beyond the first 64 are
// dropped, and containers nested too deeply become null.
TEST(HealthConform, KeysTextsAndDepth) {
  nlohmann::json v = nlohmann::json::object();
  v["ok_key"] = std::string("a\0b", 3);
  v["Bad"] = 1;
  v["x-y"] = 2;
  v[std::string(49, 'a')] = 3;
  v[std::string(48, 'b')] = std::string(100, 'c');
  v["u"] = std::string(70, 'x') + "\u00e9";
  health::conform(v, 1);
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v["ok_key"], "ab");
  EXPECT_EQ(v[std::string(48, 'b')], std::string(64, 'c'));
  EXPECT_EQ(v["u"].get<std::string>().size(), 64u);

  nlohmann::json many = nlohmann::json::object();
  many["A"] = 0;  // dropped keys do not count towards the 64
  // Two digits make the sorted order match the numbers, so k00 to k63 are the 64 that stay.
  for (int i = 0; i < 70; ++i) many[fmt::format("k{:02}", i)] = i;
  health::conform(many, 1);
  EXPECT_EQ(many.size(), 64u);
  EXPECT_TRUE(many.contains("k63"));
  EXPECT_FALSE(many.contains("k64"));

  // Levels: the top object is level 1.
  nlohmann::json deep = {{"a", {{"b", {{"c", {{"d", {{"e", {{"f", {{"g", 1}}}}}}}}}}}}}};
  health::conform(deep, 1);
  EXPECT_TRUE(deep["a"]["b"]["c"]["d"]["e"].is_object());   // level 6 stays
  EXPECT_TRUE(deep["a"]["b"]["c"]["d"]["e"]["f"].is_null());  // level 7 becomes null
  // Five wraps around [1] make six nested arrays at levels 2 to 7, so the innermost one is the one
  // replaced by null. Arrays therefore use up levels just as objects do.
  nlohmann::json inner = nlohmann::json::array({1});
  for (int i = 0; i < 5; ++i) inner = nlohmann::json::array({inner});
  nlohmann::json arrays = nlohmann::json::object();
  arrays["a"] = inner;  // a: level 2, then arrays at levels 3..7
  health::conform(arrays, 1);
  EXPECT_TRUE(arrays["a"][0][0][0][0].is_array());
  EXPECT_TRUE(arrays["a"][0][0][0][0][0].is_null());
}

}  // namespace
