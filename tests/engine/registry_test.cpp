// The registry: stored flags and settings read at construction, the exclusive run modes,
// toggles and settings changes with their storage and events, and the list the window sees.
#include "fixture.hpp"
#include "log_capture.hpp"

namespace {

using engine_tests::EngineTest;
using engine_tests::Json;
using engine_tests::TestAutomation;

// The order is part of the tests: it is the registry order that the lists are compared with, and
// positions are used directly, such as list[2] for nuke_fleet and list[4] for farm_nuke.
const std::vector<std::string> MODES = {"static_gem", "demon_mode", "nuke_fleet", "farm_demon_mode", "farm_nuke"};

class Registry : public EngineTest {};

// The table fixes who excludes whom. farm_demon_mode switches off farm_nuke, nuke_fleet and
// demon_mode; farm_nuke switches off nuke_fleet and farm_demon_mode; demon_mode switches off only
// farm_demon_mode, so it may run beside nuke_fleet. static_gem excludes nobody.
TEST_F(Registry, ExclusiveModesWhenEnabling) {
  struct Case {
    const char* enabling;
    std::vector<std::string> on_before;
    std::map<std::string, bool> after;
    // An excluded partner gets a stored false even if it was off already: enabling farm_nuke
    // writes one for farm_demon_mode, which was not on. Modes outside the exclusion get no row,
    // whatever their state.
    std::map<std::string, std::optional<bool>> stored;  // nullopt: no row written
    std::vector<std::string> switched_off;              // partners that were on, each announced
  } cases[] = {
      {"farm_demon_mode",
       {"nuke_fleet", "farm_nuke", "demon_mode"},
       {{"static_gem", false}, {"demon_mode", false}, {"nuke_fleet", false}, {"farm_demon_mode", true}, {"farm_nuke", false}},
       {{"farm_demon_mode", true}, {"farm_nuke", false}, {"nuke_fleet", false}, {"demon_mode", false}, {"static_gem", {}}},
       {"farm_nuke", "nuke_fleet", "demon_mode"}},
      {"demon_mode",
       {"nuke_fleet", "farm_demon_mode"},
       {{"static_gem", false}, {"demon_mode", true}, {"nuke_fleet", true}, {"farm_demon_mode", false}, {"farm_nuke", false}},
       {{"demon_mode", true}, {"farm_demon_mode", false}, {"nuke_fleet", {}}, {"farm_nuke", {}}, {"static_gem", {}}},
       {"farm_demon_mode"}},
      {"farm_nuke",
       {"nuke_fleet", "demon_mode"},
       {{"static_gem", false}, {"demon_mode", true}, {"nuke_fleet", false}, {"farm_demon_mode", false}, {"farm_nuke", true}},
       {{"farm_nuke", true}, {"nuke_fleet", false}, {"farm_demon_mode", false}, {"demon_mode", {}}, {"static_gem", {}}},
       {"nuke_fleet"}},
      {"static_gem",
       {"nuke_fleet"},
       {{"static_gem", true}, {"demon_mode", false}, {"nuke_fleet", true}, {"farm_demon_mode", false}, {"farm_nuke", false}},
       {{"static_gem", true}, {"nuke_fleet", {}}, {"farm_nuke", {}}, {"farm_demon_mode", {}}, {"demon_mode", {}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enabling);
    // Each case has its own database file and its own app handle, because rows or events left from
    // the case before would upset the checks for missing rows and the event count.
    auto opened = db::Database::open(dir / (std::string(c.enabling) + ".db"));
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
    app = std::make_shared<testing_support::FakeAppHandle>();
    auto list = automations(MODES);
    // The pointers are taken before the list is moved into the engine. The automations themselves
    // do not move, so the pointers hold as long as the engine does.
    std::vector<TestAutomation*> raw;
    for (auto& a : list) raw.push_back(static_cast<TestAutomation*>(a.get()));
    auto engine = make(std::move(list));
    // Switched on behind the registry's back, so that no start-up rule settles them first.
    for (auto* a : raw)
      if (std::find(c.on_before.begin(), c.on_before.end(), a->name()) != c.on_before.end()) a->set_enabled(true);
    // Begins only after the engine is built, so the lines found below come from the switch and not
    // from construction.
    testing_support::LogCapture logs;
    EXPECT_TRUE(engine->set_automation_enabled(c.enabling, true));
    EXPECT_EQ(flags(engine->list_automations()), c.after);
    for (const auto& id : c.switched_off) EXPECT_TRUE(logs.contains("Automation '" + id + "' disabled")) << id;
    for (const auto& [id, value] : c.stored) {
      auto row = setting("automation." + id + ".enabled");
      if (!value) {
        EXPECT_FALSE(row) << id;
        continue;
      }
      ASSERT_TRUE(row) << id;
      EXPECT_EQ(*row, *value) << id;
    }
    auto e = events();
    // One event for the mode switched on, then one for each partner that was really on, in the
    // order of the exclusion. The farm_demon_mode case gives 1 + 3 = 4, the static_gem case 1 + 0
    // = 1.
    ASSERT_EQ(e.size(), 1u + c.switched_off.size());
    EXPECT_EQ(util::json::dump(e[0]), R"({"enabled":true,"event":"automation_toggled","name":")" +
                                          std::string(c.enabling) + R"("})");
    for (std::size_t i = 0; i < c.switched_off.size(); ++i)
      EXPECT_EQ(util::json::dump(e[i + 1]), R"({"enabled":false,"event":"automation_toggled","name":")" +
                                                c.switched_off[i] + R"("})");
  }
}

// Exclusions apply to switching on only. demon_mode, on from the start, must stay on and get no
// row when nuke_fleet goes off.
TEST_F(Registry, DisablingWritesOnlyItsOwnFlag) {
  auto list = automations(MODES, {"demon_mode"});
  auto* nuke = list[2].get();
  auto engine = make(std::move(list));
  // Set directly on the automation, which writes nothing, so the row found afterwards can only
  // come from the disabling call.
  nuke->set_enabled(true);
  EXPECT_TRUE(engine->set_automation_enabled("nuke_fleet", false));
  auto all = db->get_all_settings();
  ASSERT_TRUE(all);
  // Only rows with the automation prefix are compared, so other settings in the database do not
  // matter.
  Json flags_stored = Json::object();
  for (auto it = all->begin(); it != all->end(); ++it)
    if (it.key().starts_with("automation.")) flags_stored[it.key()] = it.value();
  EXPECT_EQ(flags_stored, (Json{{"automation.nuke_fleet.enabled", false}}));
  EXPECT_EQ(flags(engine->list_automations())["demon_mode"], true);
  EXPECT_EQ(util::json::dump(events().back()), R"({"enabled":false,"event":"automation_toggled","name":"nuke_fleet"})");
}

TEST_F(Registry, UnknownIdsChangeNothing) {
  auto engine = make(automations(MODES));
  EXPECT_FALSE(engine->set_automation_enabled("no_such", true));
  // An unknown id is no error: the call succeeds and its value is false. The outer check is for
  // storage failures, the inner one for whether an automation was found.
  auto update = engine->update_automation_settings("no_such", {{"a", 1}});
  ASSERT_TRUE(update);
  EXPECT_FALSE(*update);
  auto all = db->get_all_settings();
  ASSERT_TRUE(all);
  for (auto it = all->begin(); it != all->end(); ++it) EXPECT_FALSE(it.key().starts_with("automation.")) << it.key();
  EXPECT_TRUE(events().empty());
}

// The rows have to be written before the engine is made, since they are read at construction. Only
// a boolean counts as a stored flag, and it beats the automation's own default: demon_mode begins
// on and ends off.
TEST_F(Registry, StoredStateAtConstruction) {
  ASSERT_TRUE(db->set_setting("automation.static_gem.enabled", "true"));  // text: ignored
  ASSERT_TRUE(db->set_setting("automation.demon_mode.enabled", false));
  ASSERT_TRUE(db->set_setting("automation.demon_mode.settings", Json{{"a", 3}}));
  ASSERT_TRUE(db->set_setting("automation.farm_nuke.settings", Json::array({1})));  // not an object: ignored
  // Two modes that exclude each other are both stored as on, a state the switching calls do not
  // leave behind, so construction has to settle it.
  ASSERT_TRUE(db->set_setting("automation.nuke_fleet.enabled", true));
  ASSERT_TRUE(db->set_setting("automation.farm_nuke.enabled", true));
  auto list = automations(MODES, {"demon_mode"});
  auto* demon = static_cast<TestAutomation*>(list[1].get());
  auto* farm_nuke = static_cast<TestAutomation*>(list[4].get());
  auto engine = make(std::move(list));
  // nuke_fleet wins over farm_nuke; its exclusions are stored.
  EXPECT_EQ(flags(engine->list_automations()),
            (std::map<std::string, bool>{{"static_gem", false}, {"demon_mode", false}, {"nuke_fleet", true},
                                         {"farm_demon_mode", false}, {"farm_nuke", false}}));
  EXPECT_EQ(setting("automation.farm_nuke.enabled"), Json(false));
  // farm_demon_mode was off and had no row. The exclusion writes its false all the same, as it
  // does at run time.
  EXPECT_EQ(setting("automation.farm_demon_mode.enabled"), Json(false));
  EXPECT_EQ(setting("automation.nuke_fleet.enabled"), Json(true));
  // The stored object reaches the automation as one ordinary patch, the same way a later change
  // does.
  EXPECT_EQ(demon->patches, (std::vector<Json>{Json{{"a", 3}}}));
  EXPECT_TRUE(farm_nuke->patches.empty());
  // The one partner that was on is announced; the winner was on already.
  auto e = events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(util::json::dump(e[0]), R"({"enabled":false,"event":"automation_toggled","name":"farm_nuke"})");
}

TEST_F(Registry, FarmDemonModeWinsAtConstruction) {
  ASSERT_TRUE(db->set_setting("automation.farm_demon_mode.enabled", true));
  // Has to exist before the engine is made, because the lines it must catch are logged during
  // construction.
  testing_support::LogCapture logs;
  auto engine = make(automations(MODES, {"demon_mode", "nuke_fleet"}));
  EXPECT_EQ(flags(engine->list_automations()),
            (std::map<std::string, bool>{{"static_gem", false}, {"demon_mode", false}, {"nuke_fleet", false},
                                         {"farm_demon_mode", true}, {"farm_nuke", false}}));
  EXPECT_EQ(setting("automation.demon_mode.enabled"), Json(false));
  // Each partner it switched off gets the line and the event a switch at run time gives;
  // farm_nuke was off and stays unmentioned.
  std::vector<std::string> announced;
  for (const auto& event : events()) {
    EXPECT_EQ(event["event"], "automation_toggled") << event.dump();
    EXPECT_EQ(event["enabled"], false) << event.dump();
    announced.push_back(event["name"].get<std::string>());
  }
  // The order is that of the exclusion and not of the registry, where demon_mode stands before
  // nuke_fleet.
  EXPECT_EQ(announced, (std::vector<std::string>{"nuke_fleet", "demon_mode"}));
  for (const auto& id : {"nuke_fleet", "demon_mode"})
    EXPECT_TRUE(logs.contains("Automation '" + std::string(id) + "' disabled")) << id;
  EXPECT_FALSE(logs.contains("Automation 'farm_nuke' disabled"));
}

// The patch goes two ways. Storage gets the merged object, so {"a":0,"b":2} with {"a":1} becomes
// {"a":1,"b":2} and b is not lost; the automation gets only the patch {"a":1}.
TEST_F(Registry, SettingsPatchMergesIntoStoredObject) {
  ASSERT_TRUE(db->set_setting("automation.static_gem.settings", Json{{"a", 0}, {"b", 2}}));
  auto list = automations(MODES);
  auto* gem = static_cast<TestAutomation*>(list[0].get());
  auto engine = make(std::move(list));
  // Construction has already delivered the stored object as a patch; clearing it leaves only what
  // the update sends.
  gem->patches.clear();
  auto updated = engine->update_automation_settings("static_gem", {{"a", 1}});
  ASSERT_TRUE(updated);
  EXPECT_TRUE(*updated);
  EXPECT_EQ(setting("automation.static_gem.settings"), (Json{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(gem->patches, (std::vector<Json>{Json{{"a", 1}}}));
  EXPECT_EQ(util::json::dump(events().back()), R"({"event":"automation_settings_updated","name":"static_gem"})");
}

// A change that cannot be stored must not take effect. Switching on farm_nuke would also have to
// switch off nuke_fleet, so the whole map of flags is compared to show that no half of the change
// went through.
TEST_F(Registry, PoisonedDatabaseLeavesEveryFlag) {
  auto list = automations(MODES, {"static_gem", "nuke_fleet"});
  auto* gem = static_cast<TestAutomation*>(list[0].get());
  // Poisoned before the engine is made, so construction meets the failure too and has to keep the
  // automations' own flags.
  db->poison();
  auto engine = make(std::move(list));
  auto before = flags(engine->list_automations());
  EXPECT_EQ(before["static_gem"], true);
  EXPECT_EQ(before["nuke_fleet"], true);
  EXPECT_FALSE(engine->set_automation_enabled("farm_nuke", true));
  EXPECT_FALSE(engine->set_automation_enabled("static_gem", false));
  EXPECT_EQ(flags(engine->list_automations()), before);
  auto update = engine->update_automation_settings("static_gem", {{"a", 1}});
  // Unlike an unknown id, which gives a value of false, a storage failure gives an error, and the
  // patch must not reach the automation.
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error(), db::POISONED);
  EXPECT_TRUE(gem->patches.empty());
  EXPECT_TRUE(events().empty());
}

// The ids are chosen so that sorting by name would turn them round; the list has to keep the order
// of the registry.
TEST_F(Registry, FullInformationInRegistryOrder) {
  auto list = automations({"b_first", "a_second"});
  static_cast<TestAutomation*>(list[0].get())->status = Json{{"phase", "scanning"}};
  auto engine = make(std::move(list));
  auto infos = engine->list_automations();
  EXPECT_EQ(names(infos), (std::vector<std::string>{"b_first", "a_second"}));
  // Inside an object the keys come out sorted by name, as plain nlohmann::json keeps them; only
  // the list has an order of its own.
  EXPECT_EQ(util::json::dump(infos[0]),
            R"({"description":"A test automation.","enabled":false,"name":"b_first","settings":[)"
            R"({"key":"a","label":"A","max":10,"min":0,"step":1,"type":"number","value":0}],)"
            R"("status":{"phase":"scanning"}})");
}

// Each change is read back at once, without waiting for a tick, so the published copy has to be
// renewed before the changing call returns.
TEST_F(Registry, WhileRunningTheWindowSeesThePublishedCopy) {
  auto engine = make(automations(MODES));
  engine->start();
  EXPECT_EQ(names(engine->list_automations()), MODES);
  EXPECT_TRUE(engine->set_automation_enabled("farm_nuke", true));
  EXPECT_EQ(flags(engine->list_automations())["farm_nuke"], true);
  auto updated = engine->update_automation_settings("farm_nuke", {{"a", 7}});
  ASSERT_TRUE(updated);
  EXPECT_TRUE(*updated);
  EXPECT_EQ(engine->list_automations()[4]["settings"][0]["value"], 7);
  // Once stopped, the engine must still give the changed flag and value and not those from before
  // the run.
  engine->stop();
  auto infos = engine->list_automations();
  EXPECT_EQ(names(infos), MODES);
  EXPECT_EQ(flags(infos)["farm_nuke"], true);
  EXPECT_EQ(infos[4]["settings"][0]["value"], 7);
}

}  // namespace
