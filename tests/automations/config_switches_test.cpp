// What one switch written in config.yaml means in every section that reads one: the file has
// one reading (YAML's core schema: only true/True/TRUE and false/False/FALSE are booleans), so
// the gem detector and the gem automations can no longer disagree about the same line.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "automations/app_watchdog.hpp"
#include "automations/demon_mode.hpp"
#include "automations/gem_claim.hpp"
#include "automations/nuke_fleet.hpp"
#include "config.hpp"
#include "detector/detector.hpp"

namespace {

using namespace automations;

YAML::Node file(const std::string& text) { return config::parse_config(text, "config.yaml"); }

// The gem detector takes a section's values only when the section is switched on: a
// threshold (static) or a confirmation count (moving) that differs from its default shows it.
bool detector_takes_static(const std::string& value) {
  auto d = detector::GemDetector::from_config(file("static_gem: {enabled: " + value + ", match_threshold: 0.42}"));
  return d.static_threshold == 0.42;
}
bool detector_takes_moving(const std::string& value) {
  auto d = detector::GemDetector::from_config(file("moving_gem: {enabled: " + value + ", confirm_frames: 7}"));
  return d.confirm_frames == 7u;
}

TEST(ConfigSwitches, EverySectionReadsAWrittenSwitchAlike) {
  struct Row {
    std::string written;
    bool gems;      // static_gem, moving_gem, nuke_fleet, demon_mode: a YAML boolean only
    bool watchdog;  // app_watchdog: a YAML boolean, else its text rule ("1", "on", "yes", "true")
  };
  const std::vector<Row> rows{
      {"yes", false, true},   {"no", false, false},   {"on", false, true},    {"off", false, false},
      {"True", true, true},   {"1", false, false},    {"\"true\"", false, true}, {"false", false, false},
  };
  auto gems = std::make_shared<util::Poisonable<detector::GemDetector>>();
  for (const auto& row : rows) {
    const std::string& v = row.written;
    SCOPED_TRACE("enabled: " + v);

    gem_claim::StaticGemAutomation static_gem(gems);
    static_gem.init_from_config(file("static_gem: {enabled: " + v + "}"));
    EXPECT_EQ(static_gem.enabled(), row.gems);
    EXPECT_EQ(detector_takes_static(v), row.gems) << "the detector and the automation read the same line";

    gem_claim::MovingGemAutomation moving_gem(gems);
    moving_gem.init_from_config(file("moving_gem: {enabled: " + v + "}"));
    EXPECT_EQ(moving_gem.enabled(), row.gems);
    EXPECT_EQ(detector_takes_moving(v), row.gems) << "the detector and the automation read the same line";

    nuke_fleet::NukeFleetAutomation nuke(nullptr, nullptr, file("nuke_fleet: {enabled: " + v + "}"), system_clock());
    EXPECT_EQ(nuke.enabled(), row.gems);

    // Demon Mode is built on: only a boolean false turns it off.
    demon_mode::DemonModeAutomation demon(false, system_clock());
    demon.apply_config_section(file("demon_mode: {enabled: " + v + "}"));
    EXPECT_EQ(demon.enabled(), row.gems || !(v == "false")) << "only a YAML boolean sets it";

    app_watchdog::AppWatchdogAutomation watchdog(nullptr);
    watchdog.init_from_config(file("app_watchdog: {enabled: " + v + "}"));
    EXPECT_EQ(watchdog.enabled(), row.watchdog);
  }
}

}  // namespace
