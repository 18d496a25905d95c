// The reader observation records the engine carries and serialises: key order, empty
// values, the workshop catalogue with its name normalisation and amounts, and when a
// store-page reading still counts as current.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "adb.hpp"
#include "application_context.hpp"
#include "browser.hpp"
#include "event_rewards.hpp"
#include "guild_rewards.hpp"
#include "util/json.hpp"
#include "workshop.hpp"

namespace {

using workshop::Category;

// Lists the keys in iteration order. That is insertion order for ordered_json, so the result shows
// the order a writer chose, where plain nlohmann::json would sort the names.
std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(WorkshopCatalogue, NamesInCatalogueOrder) {
  struct Case {
    Category category;
    std::size_t count;
    const char* first;
    const char* last;
  } cases[] = {
      {Category::Attack, 17, "Damage", "Rend Armor Mult"},
      {Category::Defense, 18, "Health", "Wall Rebuild"},
      {Category::Utility, 13, "Cash Bonus", "Enemy Health Level Skip"},
  };
  for (const auto& c : cases) {
    // Held by reference, so that the address compared below is that of the catalogue's own list
    // and not of a local copy.
    const auto& names = workshop::upgrade_names(c.category);
    ASSERT_EQ(names.size(), c.count) << workshop::word(c.category);
    EXPECT_EQ(names.front(), c.first);
    EXPECT_EQ(names.back(), c.last);
    EXPECT_EQ(&names, &workshop::upgrade_names(c.category));  // parsed once
  }
  // Positions count from zero, so [2] is the third name. These three carry a percent sign or a
  // slash, which the catalogue keeps and only the normalisation drops.
  EXPECT_EQ(workshop::upgrade_names(Category::Defense)[2], "Defense %");
  EXPECT_EQ(workshop::upgrade_names(Category::Utility)[1], "Cash / Wave");
  EXPECT_EQ(workshop::upgrade_names(Category::Attack)[5], "Damage / Meter");
}

TEST(WorkshopCatalogue, TheCoreAndTheFrontEndServeTheSameBytes) {
  application_context::AssetTable table(application_context::embedded_assets());
  auto served = table.get("/workshop-upgrades.json");
  ASSERT_TRUE(served);
  // Whole texts are compared, so a difference in white space alone fails too.
  EXPECT_EQ(*served, workshop::catalog_text());
}

// Normalising lowers ASCII letters, keeps digits and the percent sign and drops spaces, slashes
// and other marks. A letter outside ASCII is dropped whole and not turned into its base letter:
// "Énergie 2x!" becomes "nergie2x", without a leading e.
TEST(WorkshopRecords, NormalisedNamesAndSignatures) {
  struct Case {
    const char* name;
    const char* normalised;
  } cases[] = {
      {"Defense %", "defense%"}, {"Cash / Wave", "cashwave"}, {"Coins / Kill Bonus", "coinskillbonus"},
      {"Énergie 2x!", "nergie2x"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(workshop::normalize_name(c.name), c.normalised) << c.name;

  workshop::Observation o;
  EXPECT_EQ(o.signature(), "");
  o.upgrades = {{.name = "Damage"}, {.name = "Attack Speed"}};
  // The signature joins the normalised names with a bar in list order, so the same upgrades in
  // another order would give another signature. An empty list gives an empty text.
  EXPECT_EQ(o.signature(), "damage|attackspeed");
}

// White space is ignored wherever it stands, Unicode spaces included, and the dollar sign is
// optional. K and k both mean a thousand, but q and Q differ: "$12.7q" is 12.7 times 1e15, "7Q" is
// 7 times 1e18. A bare point after the digits needs a suffix, so "5.K" gives 5000 and "5." gives
// nothing. Zero, signs, exponents, commas and unknown suffixes give no amount.
TEST(WorkshopRecords, Amounts) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"$1.5K", 1500},      {"$ 2.34 M", 2340000}, {"999", 999},       {"$12.7q", 1.27e16},
      {"$1.50k", 1500},     {"7Q", 7e18},          {"$.5K", 500},      {"0.0001", 0.0001},
      {"5.K", 5000},        {"5.", {}},  {"\u00a01\u20037K\u3000", 17000},
      {"1.2.3K", {}},       {"K", {}},             {"$0", {}},         {"5x", {}},
      {"$", {}},            {"", {}},              {"M", {}},          {"$M", {}},
      {"1,000", {}},        {".", {}},             {"$.K", {}},        {"0.0", {}},
      {"-5", {}},           {"1e3", {}},           {"Max", {}},
  };
  for (const auto& c : cases) {
    auto got = workshop::amount(c.text);
    // An empty expectation means the text must be refused. The failure message may dereference the
    // result because it is evaluated only when there is one, and the continue keeps the empty
    // expectation from being dereferenced below.
    if (!c.value) {
      EXPECT_FALSE(got) << c.text << " gave " << *got;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    // Compared with the few units of rounding that EXPECT_DOUBLE_EQ allows, since a decimal
    // fraction times a power of ten need not be exact.
    EXPECT_DOUBLE_EQ(*got, *c.value) << c.text;
  }
}

// Fixes the exact text, key order included. An unset optional is written as null and an empty
// string stays an empty string, so the two can be told apart. A price is a double and keeps its
// ".0".
TEST(WorkshopRecords, ObservationJson) {
  workshop::Observation o;
  o.category = Category::Defense;
  o.viewport = {10, 20, 700, 400};
  // Inserted out of order: written in category order.
  o.tabs = {{Category::Utility, {600, 1500}}, {Category::Attack, {100, 1500}}, {Category::Defense, {350, 1500}}};
  o.upgrades.push_back({.name = "Health",
                        .value = "",
                        .price = std::nullopt,
                        .price_text = "Max",
                        .maxed = true,
                        .button_enabled = false,
                        .button = {500, 600, 150, 60}});
  // The button and the maxed flag are left at their defaults here: the rectangle is written as
  // four zeros and not as null, and maxed as false. The unset button_enabled gives null, where the
  // first upgrade gives false.
  o.upgrades.push_back({.name = "Orbs", .value = "2", .price = 1500.0, .price_text = "$1.5K", .button_enabled = std::nullopt});
  o.complete = true;
  EXPECT_EQ(util::json::dump(workshop::to_json(o)),
            R"({"category":"defense","cash":null,"viewport":{"x":10,"y":20,"width":700,"height":400},)"
            R"("tabs":{"attack":[100,1500],"defense":[350,1500],"utility":[600,1500]},"upgrades":[)"
            R"({"name":"Health","value":"","price":null,"price_text":"Max","maxed":true,"button_enabled":false,)"
            R"("button":{"x":500,"y":600,"width":150,"height":60}},)"
            R"({"name":"Orbs","value":"2","price":1500.0,"price_text":"$1.5K","maxed":false,"button_enabled":null,)"
            R"("button":{"x":0,"y":0,"width":0,"height":0}}],"complete":true})");
}

// The expected texts list the keys of a default-made record too: an unset optional shows as null
// and an empty list as [], so a reader of the JSON need not allow for absent keys.
TEST(ReaderRecords, EmptyObservationsInDeclaredOrder) {
  struct Case {
    nlohmann::ordered_json json;
    const char* text;
  } cases[] = {
      {event_rewards::to_json(event_rewards::Observation{}),
       R"({"entry":null,"notification":false,"in_events":false,"missions_selected":false,"missions_tab":null,)"
       R"("medals":null,"medal_display":null,"return_to_game":null,"viewport":null,"layout":0,"quests":[]})"},
      {guild_rewards::to_json(guild_rewards::Observation{}),
       R"({"entry":null,"notification":false,"in_guild":false,"members_tab":null,"chat_tab":null,)"
       R"("chat_notification":false,"members_selected":false,"chat_selected":false,"contribution":null,)"
       R"("reset_in_secs":null,"chests":[],"return_to_game":null,"reward_skip":null})"},
      {browser::to_json(browser::Observation{}),
       R"({"page":"unknown","origin":null,"navigation":null,"claim":null,"gem_amount":null,"viewport":null,)"
       R"("evidence":null,"popup":null,"input_epoch":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::json::dump(c.json), c.text);
}

TEST(ReaderRecords, FilledObservations) {
  event_rewards::Observation events;
  events.in_events = true;
  events.medals = 1250;
  events.medal_display = "1,250";
  // This quest carries a claim, whose target nests bounds and confidence beside the 50 medals; the
  // next one has none and must still write the key, with null.
  events.quests.push_back({"kill bosses", 2, 3, {5, 6, 7, 8}, event_rewards::Claim{{{1, 2, 3, 4}, 0.9}, 50}});
  events.quests.push_back({"play waves", 1, 3, {5, 60, 7, 8}, std::nullopt});
  auto e = event_rewards::to_json(events);
  EXPECT_EQ(util::json::dump(e["quests"]),
            R"([{"key":"kill bosses","tier":2,"tiers":3,"bounds":{"x":5,"y":6,"width":7,"height":8},)"
            R"("claim":{"target":{"bounds":{"x":1,"y":2,"width":3,"height":4},"confidence":0.9},"medals":50}},)"
            R"({"key":"play waves","tier":1,"tiers":3,"bounds":{"x":5,"y":60,"width":7,"height":8},"claim":null}])");
  // The number and the text shown for it travel apart: 1250 stays a number while "1,250" keeps its
  // comma.
  EXPECT_EQ(e["medals"], 1250);
  EXPECT_EQ(e["medal_display"], "1,250");

  guild_rewards::Observation guild;
  guild.contribution = 480;
  guild.chests = {{500, missions::RewardState::available, screen_controls::Target{{1, 2, 3, 4}, 0.5}},
                  {750, missions::RewardState::claimed, std::nullopt}};
  auto g = guild_rewards::to_json(guild);
  EXPECT_EQ(util::json::dump(g["chests"]),
            R"([{"milestone":500,"state":"available","target":{"bounds":{"x":1,"y":2,"width":3,"height":4},)"
            R"("confidence":0.5}},{"milestone":750,"state":"claimed","target":null}])");

  browser::Observation page;
  page.page = browser::Page::login_required;
  page.origin = "store.mavrikon.example";
  page.evidence = browser::Evidence{true, false, {{"Claim Free Gift", std::nullopt, true, false, true}}};
  page.popup = browser::Popup{"com.android.chrome", 17, std::make_pair(220, 55)};
  auto b = browser::to_json(page);
  EXPECT_EQ(b["page"], "login_required");
  EXPECT_EQ(util::json::dump(b["evidence"]),
            R"({"weekly_text":true,"free_badge":false,"controls":[{"kind":"Claim Free Gift","bounds":null,)"
            R"("web":true,"enabled":false,"clickable":true}]})");
  EXPECT_EQ(util::json::dump(b["popup"]), R"({"package":"com.android.chrome","root_task":17,"maximize":[220,55]})");
  // Without a maximize point the key must stay, in its place after the other two.
  page.popup->maximize.reset();
  EXPECT_EQ(keys(browser::to_json(page)["popup"]), (std::vector<std::string>{"package", "root_task", "maximize"}));
  // This check needs the key list above: on a JSON value that is not const, operator[] adds a
  // missing key as null, so a dropped key would pass here.
  EXPECT_TRUE(browser::to_json(page)["popup"]["maximize"].is_null());
}

// A reading counts while it is less than two seconds old and carries the epoch the device link
// gives now. The limit itself is out: 1,999,999,999 ns passes and 2,000,000,000 ns does not. The
// time is passed in, so nothing has to wait.
TEST(ReaderRecords, StorePageCurrency) {
  using namespace std::chrono_literals;
  const auto captured = std::chrono::steady_clock::time_point(1000h);
  // Read once for the whole table: the cases expect the link's epoch to stay the same until the
  // gesture below begins.
  const auto epoch = adb::screen_epoch();
  struct Case {
    std::chrono::nanoseconds age;
    std::uint64_t input_epoch;
    bool current;
  } cases[] = {
      {0ns, epoch, true},
      {1999ms, epoch, true},
      {2000ms - 1ns, epoch, true},
      {2000ms, epoch, false},
      {0ns, epoch + 1, false},
      {0ns, adb::NO_EPOCH, false},
  };
  for (const auto& c : cases) {
    browser::Observation o;
    o.captured_at = captured;
    o.input_epoch = c.input_epoch;
    EXPECT_EQ(o.current_at(captured + c.age), c.current) << c.age.count() << " ns, epoch " << c.input_epoch;
  }
  // While a manual gesture is held the device link answers the epoch that matches no
  // frame; a reading that carries it still does not count.
  ASSERT_TRUE(adb::native_screen_input(true, [] { return std::expected<void, std::string>{}; }));
  ASSERT_EQ(adb::screen_epoch(), adb::NO_EPOCH);
  browser::Observation held;
  held.captured_at = captured;
  held.input_epoch = adb::NO_EPOCH;
  // Both epochs are equal here and the age is zero, so comparing epochs alone would accept the
  // reading; NO_EPOCH has to be refused by itself.
  EXPECT_FALSE(held.current_at(captured));
  // The held gesture belongs to the device link and not to this test, so it is ended here; the
  // epoch must then be a usable one again.
  adb::release_native_touch();
  EXPECT_NE(adb::screen_epoch(), adb::NO_EPOCH);
}

}  // namespace
