// The in-run automations' identities, the gem sections of the configuration file and the
// seconds-to-duration rule.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "automations/identities.hpp"
#include "config.hpp"

namespace {

using namespace std::chrono_literals;
using automations::gem_claim::MovingGemConfig;
using automations::gem_claim::StaticGemConfig;

YAML::Node doc(const std::string& text) { return config::parse_config(text, "/test/config.yaml"); }

TEST(IdentitiesTest, DescriptionsAreLookedUpById) {
  EXPECT_EQ(automations::description_of("nuke_fleet"), "Uses Nuke at scheduled fleet waves without ending the run.");
  EXPECT_EQ(automations::description_of("farm_nuke").substr(0, 20), "Uses Nuke, then surr");
  EXPECT_EQ(automations::description_of("claim_daily_gems"), "");
  EXPECT_EQ(automations::IN_RUN_AUTOMATIONS[3].id, "demon_mode");
  EXPECT_EQ(automations::IN_RUN_AUTOMATIONS[5].id, "farm_demon_mode");
}

TEST(GemSectionsTest, MissingSectionOrRootLeavesTheAutomationAsBuilt) {
  for (const char* text : {"", "- a\n- b\n", "log_level: INFO\n", "static_gem: 3\nmoving_gem: [1]\n", "static_gem:\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(automations::gem_claim::static_gem_section(doc(text)));
    EXPECT_FALSE(automations::gem_claim::moving_gem_section(doc(text)));
  }
}

TEST(GemSectionsTest, StaticSectionRows) {
  struct Row {
    const char* yaml;
    StaticGemConfig want;
  };
  const Row rows[] = {
      // Without "enabled" the section disables the gem.
      {"static_gem: {match_threshold: 0.9}", {false, 0.9, 1, 3, 5}},
      {"static_gem: {enabled: true}", {true, 0.8, 1, 3, 5}},
      {"static_gem: {enabled: \"yes\", match_threshold: \"0.5\"}", {false, 0.8, 1, 3, 5}},
      // The threshold is taken as written.
      {"static_gem: {enabled: true, match_threshold: 2}", {true, 2, 1, 3, 5}},
      {"static_gem: {post_claim_cooldown: 1000}", {false, 0.8, 1, 3, 600}},
      {"static_gem: {post_claim_cooldown: -4}", {false, 0.8, 1, 3, 0}},
      {"static_gem: {post_claim_cooldown: .inf}", {false, 0.8, 1, 3, 5}},
      {"static_gem: {post_claim_cooldown: 7}", {false, 0.8, 1, 3, 7}},
      {"static_gem: {claim_delay_min: 5, claim_delay_max: 2}", {false, 0.8, 2, 5, 5}},
      {"static_gem: {claim_delay_min: 40, claim_delay_max: -1}", {false, 0.8, 0, 30, 5}},
      // A non-finite upper delay follows the lower one.
      {"static_gem: {claim_delay_min: 4, claim_delay_max: .nan}", {false, 0.8, 4, 4, 5}},
      {"static_gem: {claim_delay_min: -.inf, claim_delay_max: 2}", {false, 0.8, 0, 2, 5}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.yaml);
    auto got = automations::gem_claim::static_gem_section(doc(row.yaml));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, row.want);
  }
}

TEST(GemSectionsTest, MovingSectionRows) {
  struct Row {
    const char* yaml;
    MovingGemConfig want;
  };
  const Row rows[] = {
      {"moving_gem: {}", {false, 0.55, 0.3, 1, 5, 2, 0.12}},
      {"moving_gem: {enabled: true, match_threshold: 0.2}", {true, 0.55, 0.3, 1, 5, 2, 0.12}},
      {"moving_gem: {match_threshold: 1.5}", {false, 1, 0.3, 1, 5, 2, 0.12}},
      {"moving_gem: {match_threshold: .nan}", {false, 0.55, 0.3, 1, 5, 2, 0.12}},
      {"moving_gem: {match_threshold: 0.7}", {false, 0.7, 0.3, 1, 5, 2, 0.12}},
      {"moving_gem: {post_claim_cooldown: .inf}", {false, 0.55, 0.3, 1, 5, 2, 0.12}},
      {"moving_gem: {post_claim_cooldown: 1000}", {false, 0.55, 0.3, 1, 600, 2, 0.12}},
      // A count must be written as an integer; the file's integer is not bounded here.
      {"moving_gem: {confirm_frames: 2.5}", {false, 0.55, 0.3, 1, 5, 2, 0.12}},
      {"moving_gem: {confirm_frames: 4}", {false, 0.55, 0.3, 1, 5, 4, 0.12}},
      {"moving_gem: {confirm_frames: 40}", {false, 0.55, 0.3, 1, 5, 40, 0.12}},
      {"moving_gem: {confirm_frames: \"3\"}", {false, 0.55, 0.3, 1, 5, 2, 0.12}},
      {"moving_gem: {tap_lead_secs: 3}", {false, 0.55, 0.3, 1, 5, 2, 1}},
      {"moving_gem: {tap_lead_secs: -1}", {false, 0.55, 0.3, 1, 5, 2, 0}},
      {"moving_gem: {tap_lead_secs: 0.2}", {false, 0.55, 0.3, 1, 5, 2, 0.2}},
      {"moving_gem: {claim_delay_min: 40, claim_delay_max: -1}", {false, 0.55, 0, 30, 5, 2, 0.12}},
      {"moving_gem: {claim_delay_min: 0.8, claim_delay_max: 0.4}", {false, 0.55, 0.4, 0.8, 5, 2, 0.12}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.yaml);
    auto got = automations::gem_claim::moving_gem_section(doc(row.yaml));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, row.want);
  }
}

TEST(SecsDurationTest, Rows) {
  using D = std::chrono::steady_clock::duration;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    double secs, fallback;
    D want;
  };
  const Row rows[] = {
      {-1, 5, 5s},
      {0.25, 0, 250ms},
      {nan, 0, 0s},
      {inf, 5, 5s},
      {-inf, 3, 3s},
      {0, 5, 0s},
      {std::ldexp(1.0, -32), 5, 0s},
      {18446744073709551616.0, 5, 5s},
      // Representable in seconds but past the clock's range.
      {1e12, 5, D::max()},
      {600, 5, 600s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.secs << " / " << row.fallback);
    EXPECT_EQ(automations::gem_claim::secs_duration(row.secs, row.fallback), row.want);
  }
}

TEST(ConfigToJsonTest, KeepsTheWritersTypes) {
  auto j = config::to_json(doc("a: 1\nb: 1.0\nc: \"1\"\nd: true\ne: yes\nf: ~\ng: [1, x]\nh: {i: .inf}\n"
                               "j: 99999999999999999999\n"));
  EXPECT_TRUE(j["a"].is_number_integer());
  EXPECT_TRUE(j["b"].is_number_float());
  EXPECT_EQ(j["c"], "1");
  EXPECT_EQ(j["d"], true);
  EXPECT_EQ(j["e"], "yes");
  EXPECT_TRUE(j["f"].is_null());
  EXPECT_EQ(j["g"], (util::json::Json{1, "x"}));
  EXPECT_TRUE(std::isinf(j["h"]["i"].get<double>()));
  EXPECT_TRUE(j["j"].is_number_float());
}

}  // namespace
