// The engine's registry holds the battle modes under their identities, seeded from the
// configuration file and then from the stored flags and settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "automations/identities.hpp"
#include "config.hpp"
#include "engine/engine.hpp"
#include "fake_host.hpp"
#include "temp_dir.hpp"

namespace {

using Json = util::json::Json;

struct RegistryIdentities : ::testing::Test {
  testing_support::TempDir dir;
  std::shared_ptr<db::Database> db = *db::Database::open(dir / "quarnix.db");
  std::shared_ptr<testing_support::FakeAppHandle> app = std::make_shared<testing_support::FakeAppHandle>();
  std::shared_ptr<automations::ManualClock> clock = std::make_shared<automations::ManualClock>();

  std::vector<Json> infos(const std::string& yaml) {
    engine::AutomationEngine engine(app, db, config::parse_config(yaml, "/t/config.yaml"),
                                    [](engine::WorkerContext&) {}, clock);
    return engine.list_automations();
  }
  static std::map<std::string, bool> flags(const std::vector<Json>& list) {
    std::map<std::string, bool> out;
    for (const auto& i : list) out[i["name"]] = i["enabled"];
    return out;
  }
};

TEST_F(RegistryIdentities, EveryInRunAutomationKeepsItsIdDescriptionAndPlace) {
  auto list = infos("");
  std::size_t position = 0;
  std::vector<std::string> battle;
  for (const auto& info : list) {
    std::string name = info["name"];
    auto it = std::find_if(automations::IN_RUN_AUTOMATIONS.begin() + position, automations::IN_RUN_AUTOMATIONS.end(),
                           [&](const automations::Identity& i) { return i.id == name; });
    if (it == automations::IN_RUN_AUTOMATIONS.end()) continue;  // a claim automation
    position = static_cast<std::size_t>(it - automations::IN_RUN_AUTOMATIONS.begin()) + 1;
    EXPECT_EQ(info["description"], it->description) << name;
    if (name.find("nuke") != std::string::npos || name.find("demon") != std::string::npos) battle.push_back(name);
  }
  EXPECT_EQ(battle, (std::vector<std::string>{"demon_mode", "nuke_fleet", "farm_demon_mode", "farm_nuke"}));
  auto on = flags(list);
  EXPECT_TRUE(on["demon_mode"]);
  EXPECT_FALSE(on["nuke_fleet"]);
  EXPECT_FALSE(on["farm_demon_mode"]);
  EXPECT_FALSE(on["farm_nuke"]);
}

TEST_F(RegistryIdentities, ConfigurationSectionsThenStoredStateApply) {
  auto list = infos("demon_mode: {enabled: false, post_click_cooldown: 30}\nnuke_fleet: {enabled: true, tier: '20'}\n");
  auto on = flags(list);
  EXPECT_FALSE(on["demon_mode"]);
  EXPECT_TRUE(on["nuke_fleet"]);
  for (const auto& info : list) {
    if (info["name"] == "demon_mode") EXPECT_EQ(info["settings"][2]["value"], 30.0);
    if (info["name"] == "nuke_fleet") EXPECT_EQ(info["settings"][3]["value"], "20");
  }

  // Stored flags win over the file; of the exclusive modes nuke_fleet wins over farm_nuke.
  ASSERT_TRUE(db->set_setting("automation.demon_mode.enabled", true));
  ASSERT_TRUE(db->set_setting("automation.farm_nuke.enabled", true));
  ASSERT_TRUE(db->set_setting("automation.farm_nuke.settings", Json{{"nuke_delay_secs", 10}}));
  list = infos("demon_mode: {enabled: false}\nnuke_fleet: {enabled: true}\n");
  on = flags(list);
  EXPECT_TRUE(on["demon_mode"]);
  EXPECT_TRUE(on["nuke_fleet"]);
  EXPECT_FALSE(on["farm_nuke"]);
  for (const auto& info : list)
    if (info["name"] == "farm_nuke") EXPECT_EQ(info["settings"][1]["value"], 10.0);
}

}  // namespace
