// The workshop automation's settings, candidate rules, held-back rows and the list sweep's
// memory and swipe planning, on hand-built readings with the real catalogue.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "workshop_support.hpp"

namespace {

using namespace workshop_tests;
using Json = util::json::Json;
const double INF = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Looks a setting up by its key and returns a null Json when the schema has no such key.
Json find_descriptor(const wu::WorkshopUpgrades& w, const std::string& key) {
  for (const auto& d : w.settings_schema())
    if (d["key"] == key) return d;
  return nullptr;
}

TEST(WorkshopSettings, SelectionSplitAndMatch) {
  wu::WorkshopUpgrades w;
  // The text is split at commas, trimmed of spaces and line breaks, and emptied of blank entries,
  // giving three names. They keep their typed case; eligible() ignores case, so "attack speed"
  // still selects the row "Attack Speed".
  w.configure({{"attack_upgrades", "Damage,\n  attack speed ,,Defense %"}});
  EXPECT_EQ(w.names(Category::Attack), (wu::Names{"Damage", "attack speed", "Defense %"}));
  const auto names = w.names(Category::Attack);
  const Observation o = reading(Category::Attack, {});
  struct Case {
    std::string row;
    bool match;
  } cases[] = {{"Damage", true}, {"Attack Speed", true}, {"Defense %", true}, {"Defense Absolute", false}};
  for (const auto& c : cases) EXPECT_EQ(wu::eligible(row(c.row, 10.0), o, names, {}), c.match) << c.row;
}

TEST(WorkshopSettings, ValuesOutsideTheirRulesAreIgnored) {
  // A refused value leaves the old one standing; nothing is clamped. The swipe duration must be an
  // integer from 100 to 1000, so 350.0 fails for its type although it is in range. The switch
  // interval takes fractions between 10 and 3600, a switch takes only a real boolean, and a name
  // list may hold up to 4096 characters. Json::parse yields unsigned integers where a C++ literal
  // yields signed ones, and both kinds have to work.
  struct Case {
    std::string key;
    Json value;
    bool accepted;
  } cases[] = {
      {"swipe_duration_ms", 350.0, false}, {"swipe_duration_ms", Json::parse("1000"), true},
      {"swipe_duration_ms", Json::parse("1001"), false}, {"swipe_duration_ms", Json::parse("100"), true},
      {"swipe_duration_ms", 99, false}, {"swipe_duration_ms", -500, false},    {"swipe_duration_ms", "500", false}, {"switch_interval_secs", 9.99, false},
      {"switch_interval_secs", 3600, true}, {"switch_interval_secs", 10.5, true}, {"action_interval_secs", 0.4, false},
      {"action_interval_secs", 0.5, true}, {"action_interval_secs", 30.5, false}, {"attack_enabled", 1, false},
      {"attack_enabled", true, true},      {"attack_upgrades", std::string(4096, 'a'), true},
      {"attack_upgrades", std::string(4097, 'a'), false}, {"attack_upgrades", 5, false},
  };
  for (const auto& c : cases) {
    wu::WorkshopUpgrades w;
    // Read from the fresh object before configuring, so the refused cases compare with the default
    // without repeating it here.
    const Json before = find_descriptor(w, c.key)["value"];
    w.configure({{c.key, c.value}});
    const Json after = find_descriptor(w, c.key)["value"];
    if (c.accepted) EXPECT_EQ(after, c.value) << c.key << " " << c.value.dump().substr(0, 20);
    else EXPECT_EQ(after, before) << c.key << " " << c.value.dump().substr(0, 20);
  }
}

TEST(WorkshopSettings, PrioritiesKeepCatalogueNamesFromTwoToTen) {
  wu::WorkshopUpgrades w;
  // Parsed as the window's settings arrive: positive integers are unsigned, -2 signed.
  w.configure({{"attack_priorities", Json::parse(R"({"Damage": 1, "Range": 3, "Orbs": 5, "Not An Upgrade": 4,
      "Critical Factor": 2.5, "Multishot Chance": 11, "Super Crit Chance": -2, "Rend Armor Mult": 10,
      "Bounce Shot Range": 2.0, "Multishot Targets": 0})")}});
  // Two of the ten entries survive. 1, 0 and -2 are too low and 11 is too high; 2.5 and 2.0 are
  // not integers, not even the whole-numbered one; "Not An Upgrade" is unknown and "Orbs" is no
  // attack upgrade. Keys are stored normalised, while the schema on the next line shows the
  // catalogue's spelling.
  EXPECT_EQ(w.priorities(Category::Attack), (wu::Priorities{{"range", 3}, {"rendarmormult", 10}}));
  EXPECT_EQ(find_descriptor(w, "attack_priorities")["value"], (Json{{"Range", 3}, {"Rend Armor Mult", 10}}));

  // Both keys normalise to "range". The capital letter sorts first, so the lower-case key is
  // visited last and its 6 overwrites the 4.
  w.configure({{"attack_priorities", Json{{"Range", 4}, {"range", 6}}}});
  EXPECT_EQ(w.priorities(Category::Attack), (wu::Priorities{{"range", 6}})) << "the raw key visited last wins";
  w.configure({{"attack_priorities", nullptr}});
  EXPECT_EQ(w.priorities(Category::Attack), (wu::Priorities{{"range", 6}})) << "not an object: unchanged";
  // Unlike null, an empty object is a valid value and clears the priorities.
  w.configure({{"attack_priorities", Json::object()}});
  EXPECT_TRUE(w.priorities(Category::Attack).empty());
}

TEST(WorkshopSettings, SchemaOrderAndStatusBeforeAnySweep) {
  wu::WorkshopUpgrades w;
  std::vector<std::string> keys;
  for (const auto& d : w.settings_schema()) keys.push_back(d["key"]);
  // The list pins the order of the descriptors: general timing first, then the same three settings
  // for each category.
  EXPECT_EQ(keys, (std::vector<std::string>{"switch_interval_secs", "action_interval_secs", "swipe_duration_ms",
                                            "attack_enabled", "attack_upgrades", "attack_priorities",
                                            "defense_enabled", "defense_upgrades", "defense_priorities",
                                            "utility_enabled", "utility_upgrades", "utility_priorities"}));
  EXPECT_EQ(find_descriptor(w, "defense_upgrades")["options"].size(), workshop::upgrade_names(Category::Defense).size());
  EXPECT_EQ(find_descriptor(w, "defense_upgrades")["options"][2], (Json{{"label", "Defense %"}, {"value", "Defense %"}}));
  const Json s = w.get_status();
  EXPECT_EQ(s["category"], nullptr);
  EXPECT_EQ(s["scroll_memory"], nullptr);
  EXPECT_EQ(s["paused"], false);
  EXPECT_EQ(s["state"], "disabled");
  w.set_enabled(true);
  EXPECT_EQ(w.get_status()["state"], "waiting_for_battle");
}

TEST(WorkshopCandidates, Ranking) {
  // "Orbs" is left out, so the last case shows that even a very cheap row is passed over when it
  // is not selected.
  const wu::Names all = {"Damage", "Attack Speed", "Range", "Critical Chance"};
  // Rows are ranked by price divided by priority, where an unlisted row has priority 1: 250 / 3 is
  // about 83 and beats 100 / 1. With 200 / 2 = 100 / 1 the higher priority wins, and after that
  // the name. A row without a price ranks behind every priced one, and a NaN price behind that.
  // When the button's state is unknown, the price has to be known and within the reading's cash.
  struct Case {
    std::string name;
    std::vector<Upgrade> rows;
    wu::Priorities priorities;
    std::optional<std::string> best;
  } cases[] = {
      {"price over priority", {row("Damage", 100), row("Range", 250)}, {{"range", 3}}, "Range"},
      {"equal keys: higher priority", {row("Damage", 100), row("Range", 200)}, {{"range", 2}}, "Range"},
      {"equal key and priority: smaller name", {row("Damage", 100), row("Attack Speed", 100)}, {}, "Attack Speed"},
      {"unknown price behind every priced row", {row("Damage", std::nullopt), row("Range", 1e12)}, {}, "Range"},
      {"NaN above unknown", {row("Damage", NaN), row("Range", std::nullopt)}, {}, "Range"},
      {"disabled button", {row("Damage", 10, false), row("Range", 100)}, {}, "Range"},
      {"maxed", {row("Damage", 10, true, "", true)}, {}, std::nullopt},
      {"unknown button, affordable", {row("Damage", 10, std::nullopt)}, {}, "Damage"},
      {"unknown button, too dear", {row("Damage", 2e9, std::nullopt)}, {}, std::nullopt},
      {"unknown button, unknown price", {row("Damage", std::nullopt, std::nullopt)}, {}, std::nullopt},
      {"not selected", {row("Orbs", 1)}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const Observation o = reading(Category::Attack, c.rows);
    auto got = wu::visible_candidate(o, all, {}, {}, c.priorities);
    EXPECT_EQ(got ? std::optional(got->name) : std::nullopt, c.best) << c.name;
  }
  EXPECT_TRUE(std::is_lt(wu::compare_prices(INF, "a", NaN, "b", {}))) << "NaN sorts above +infinity";
}

TEST(WorkshopCandidates, RememberedPriceRanksARowWithoutOne) {
  const Observation o = reading(Category::Attack, {row("Damage", std::nullopt), row("Range", 500)});
  // The row on screen shows no price, but 100 is remembered for it, which beats the 500 of Range.
  wu::Rows rows{{Category::Attack, {{"damage", remembered(100.0)}}}};
  auto got = wu::visible_candidate(o, {"Damage", "Range"}, rows, {}, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "Damage");
  // A remembered price is enough to keep a row out of the unpriced turn, so nothing is left to try
  // here.
  EXPECT_EQ(wu::unpriced_candidate(o, {"Damage", "Range"}, rows, {}, std::nullopt), std::nullopt);
}

TEST(WorkshopCandidates, UnpricedRowsInTurn) {
  const Observation o = reading(Category::Defense, {row("Orbs", std::nullopt), row("Health", std::nullopt),
                                                    row("Lifesteal", std::nullopt), row("Wall Health", 5)});
  const wu::Names names = {"Orbs", "Health", "Lifesteal", "Wall Health"};
  // The unpriced rows take turns in name order: Health, Lifesteal, Orbs, then Health again. Wall
  // Health has a price and takes no turn, yet it may be the last name; the search goes on after
  // its place in the alphabet and wraps to Health.
  struct Case {
    std::optional<std::string> last;
    std::string next;
  } cases[] = {{std::nullopt, "Health"}, {"lifesteal", "Orbs"}, {"orbs", "Health"}, {"health", "Lifesteal"},
               {"wallhealth", "Health"}};
  for (const auto& c : cases) {
    auto got = wu::unpriced_candidate(o, names, {}, {}, c.last);
    ASSERT_TRUE(got) << c.last.value_or("none");
    EXPECT_EQ(got->name, c.next) << c.last.value_or("none");
  }
}

TEST(WorkshopCandidates, HeldBackRowUntilItChanges) {
  const Upgrade tapped = row("Damage", 100, true, "125.4");
  // A held row is stored under its category and normalised name, together with how it looked when
  // it was tapped. Comparing that with the current reading tells whether the tap had an effect.
  const wu::Unconfirmed held{{{Category::Attack, "damage"}, tapped}};
  // The row is released once its value or price is seen to differ. A field that could not be read
  // is no evidence of a change, so it stays held while the other field still agrees. NaN does
  // count as a change, since it equals nothing, the old price included.
  struct Case {
    std::string name;
    Upgrade now;
    bool eligible;
  } cases[] = {
      {"unchanged", tapped, false},
      {"value changed", row("Damage", 100, true, "130.2"), true},
      {"price changed", row("Damage", 120, true, "125.4"), true},
      {"value unread now, same price", row("Damage", 100, true, ""), false},
      {"price unread now, same value", row("Damage", std::nullopt, true, "125.4"), false},
      {"NaN price", row("Damage", NaN, true, "125.4"), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wu::eligible(c.now, reading(Category::Attack, {c.now}), {"Damage"}, held), c.eligible) << c.name;
  EXPECT_TRUE(wu::eligible(tapped, reading(Category::Defense, {tapped}), {"Damage"}, held)) << "other category";
}

TEST(WorkshopCandidates, PruningHeldBackRows) {
  const Upgrade tapped = row("Damage", 100, true, "125.4");
  // `other` is a bystander: its row is on screen in none of the cases, so it must survive them
  // all.
  const wu::Key key{Category::Attack, "damage"}, other{Category::Defense, "orbs"};
  // A held row is judged only while its own category is shown and the row is visible. It is then
  // dropped if it changed, or if its retry time has come, which includes the exact moment T0.
  // Without a retry time an unchanged row stays held.
  struct Case {
    std::string name;
    std::vector<Upgrade> visible;
    Category shown;
    std::optional<Instant> retry;
    bool kept;
  } cases[] = {
      {"unchanged, retry ahead", {tapped}, Category::Attack, T0 + 1s, true},
      {"unchanged, retry reached", {tapped}, Category::Attack, T0, false},
      {"unchanged, no retry time", {tapped}, Category::Attack, std::nullopt, true},
      {"value changed", {row("Damage", 100, true, "130.2")}, Category::Attack, T0 + 30s, false},
      {"now maxed", {row("Damage", std::nullopt, false, "125.4", true)}, Category::Attack, T0 + 30s, false},
      {"price NaN", {row("Damage", NaN, true, "125.4")}, Category::Attack, T0 + 30s, false},
      {"not on screen, retry reached", {row("Range", 5)}, Category::Attack, T0, true},
      {"another category shown", {tapped}, Category::Defense, T0, true},
  };
  for (const auto& c : cases) {
    wu::Unconfirmed held{{key, tapped}, {other, row("Orbs", 5)}};
    // The bystander's retry time is already due, which alone must not release a row that is out of
    // sight. The orphan's time lies far ahead but belongs to no held row, so it is removed in
    // every case.
    wu::RetryAfter retry{{other, T0}, {{Category::Utility, "orphan"}, T0 + 99s}};
    if (c.retry) retry[key] = *c.retry;
    wu::prune_retries(held, retry, reading(c.shown, c.visible), T0);
    EXPECT_EQ(held.contains(key), c.kept) << c.name;
    // The retry time lives and dies with its held row, so a dropped row leaves no time behind to
    // affect a later hold.
    EXPECT_EQ(retry.contains(key), c.kept && c.retry.has_value()) << c.name;
    EXPECT_FALSE(retry.contains({Category::Utility, "orphan"})) << c.name << ": a retry time without a held row";
    EXPECT_TRUE(held.contains(other)) << c.name;
  }
}

TEST(WorkshopCandidates, SelectedRanks) {
  const Observation o = reading(Category::Attack, {row("Range", 5)});
  const wu::Rows rows{{Category::Attack, {{"damage", remembered(10.0)}}}};
  // A rank is the position in the category's catalogue, counted from 0, and the result follows the
  // order of the names given. One name off the catalogue voids the whole result, unless restrict
  // is set: then names neither remembered nor visible are skipped before their rank is looked up.
  struct Case {
    std::string name;
    wu::Names names;
    bool restrict;
    std::optional<std::vector<std::size_t>> ranks;
  } cases[] = {
      {"every name", {"Rend Armor Mult", "Damage", "range"}, false, std::vector<std::size_t>{16, 0, 4}},
      {"only remembered or visible", {"Rend Armor Mult", "Damage", "range"}, true, std::vector<std::size_t>{0, 4}},
      {"a name off the catalogue", {"Damage", "Nope"}, false, std::nullopt},
      {"an unknown name skipped before its rank is asked", {"Damage", "Nope"}, true, std::vector<std::size_t>{0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wu::selected_ranks(Category::Attack, c.names, c.restrict, o, rows), c.ranks) << c.name;
}

// ---- the sweep ---------------------------------------------------------------------------

Observation geometry(std::vector<int> tops, int height, workshop::Bounds viewport) {
  // Buttons share x 500 and width 200 and differ only in their tops, since the tests below look at
  // the spacing of rows. There are four names, so at most four tops can be passed.
  Observation o = reading(Category::Defense, {});
  o.viewport = viewport;
  const char* names[] = {"Orbs", "Shockwave Size", "Land Mine Chance", "Death Defy"};
  for (std::size_t i = 0; i < tops.size(); ++i)
    o.upgrades.push_back(Upgrade{names[i], "", 10.0, "$10", false, true, {500, tops[i], 200, height}});
  return o;
}

adb::Swipe swipe_of(std::optional<adb::FrameInput> in) {
  // Records a failure for a missing or different input, then returns an empty swipe when there is
  // none, so that a test does not dereference an empty optional.
  EXPECT_TRUE(in && std::holds_alternative<adb::Swipe>(*in));
  return in ? std::get<adb::Swipe>(*in) : adb::Swipe{};
}

TEST(WorkshopSweep, SwipeGeometry) {
  // The swipe is centred on the viewport, here at 300 + 1200 / 2 = 900, and is half a row pitch
  // long. Tops 150 apart give 75 px, from 900 - 37 = 863 to 938. With gaps of only 50 under an 80
  // px button the pitch becomes 5 * 80 / 2 = 200, so the swipe is 100 long. Its x is the button's
  // left edge less half its width, 500 - 100 = 400; without rows it is an eighth of the viewport's
  // width from the left, 20 + 135 = 155.
  struct Case {
    std::string name;
    Observation o;
    int x, start, end;
  } cases[] = {
      {"three rows", geometry({100, 250, 400}, 80, {0, 300, 1080, 1200}), 400, 863, 938},
      {"rows unsorted", geometry({400, 100, 250}, 80, {0, 300, 1080, 1200}), 400, 863, 938},
      {"gaps no wider than the button: p = 5h/2", geometry({100, 150, 200}, 80, {0, 300, 1080, 1200}), 400, 850, 950},
      {"one row", geometry({100}, 40, {0, 300, 1080, 1200}), 400, 875, 925},
      {"no rows: one pixel", geometry({}, 0, {20, 300, 1080, 1200}), 155, 900, 901},
      {"no rows, viewport 4 high", geometry({}, 0, {0, 0, 1080, 4}), 135, 2, 3},
  };
  for (const auto& c : cases) {
    // A new Sweep for each direction, because scroll() also records the view and may turn the
    // sweep around.
    wu::Sweep up(Category::Defense);
    const adb::Swipe s = swipe_of(up.scroll(c.o, 350));
    EXPECT_EQ(std::tuple(s.x1, s.y1, s.x2, s.y2, s.duration_ms), std::tuple(c.x, c.start, c.x, c.end, 350)) << c.name;
    wu::Sweep down(Category::Defense);
    down.direction = true;
    const adb::Swipe d = swipe_of(down.scroll(c.o, 350));
    // Going down the list uses the same two points the other way round.
    EXPECT_EQ(std::tuple(d.y1, d.y2), std::tuple(c.end, c.start)) << c.name << " down";
  }
}

TEST(WorkshopSweep, EndsTurnsAndTheWholeList) {
  // These rows sit at ranks 4 and 5, so neither end of the catalogue is in view. The sweep can
  // only recognise an end by the view no longer changing.
  const Observation middle = reading(Category::Attack, {row("Range", 5), row("Damage / Meter", 5)});
  wu::Sweep s(Category::Attack);
  ASSERT_TRUE(s.scroll(middle, 300));
  EXPECT_EQ(s.still_scrolls, 0u);
  ASSERT_TRUE(s.scroll(middle, 300)) << "the first unchanged view is no end";
  EXPECT_EQ(s.still_scrolls, 1u);
  EXPECT_FALSE(s.direction);
  ASSERT_TRUE(s.scroll(middle, 300)) << "the second one is: turns down and swipes";
  EXPECT_TRUE(s.direction);
  EXPECT_EQ(s.turns, 1u);
  EXPECT_EQ(s.top, wu::ViewportAnchor::of(middle));
  // The counter started over at the turn, so this 1 is the first swipe downwards.
  EXPECT_EQ(s.scrolls, 1u);

  // Going down, two unchanged views again make the bottom; the top matches it: nothing to swipe.
  ASSERT_TRUE(s.scroll(middle, 300));
  ASSERT_TRUE(s.scroll(middle, 300));
  EXPECT_FALSE(s.scroll(middle, 300)) << "the whole list is on this screen";
  EXPECT_EQ(s.bottom, wu::ViewportAnchor::of(middle));
  EXPECT_FALSE(s.direction);

  wu::Sweep first(Category::Attack);
  ASSERT_TRUE(first.scroll(reading(Category::Attack, {row("Damage", 5), row("Attack Speed", 5)}), 300));
  EXPECT_TRUE(first.direction) << "the first catalogue entry on screen ends the upward travel at once";
  EXPECT_TRUE(first.top);
}

TEST(WorkshopSweep, AnchorsMatchWithinTolerances) {
  const Observation base = reading(Category::Attack, {row("Damage", 5), row("Range", 5)});
  const wu::ViewportAnchor a = wu::ViewportAnchor::of(base);
  // Anchors hold button centres as ten-thousandths of the viewport, so they stay comparable when
  // its size changes slightly: centre 600 in a width of 1068 gives 5617 after integer division.
  EXPECT_EQ(a.rows[0].x, 600 * 10000 / 1068);
  // Shifts one row by units of 1/10000 of the viewport. 35 units still count as the same place and
  // 36 do not, in either direction.
  auto moved = [&](int units) {
    wu::ViewportAnchor b = a;
    b.rows[1].y += units;
    return b;
  };
  EXPECT_TRUE(a.matches(moved(35)));
  EXPECT_FALSE(a.matches(moved(36)));
  EXPECT_FALSE(a.matches(moved(-36)));
  wu::ViewportAnchor renamed = a;
  renamed.rows[1].name = "range ";
  EXPECT_TRUE(a.matches(renamed)) << "names compare normalised";
  renamed.rows[1].name = "Orbs";
  EXPECT_FALSE(a.matches(renamed));
  wu::ViewportAnchor empty = wu::ViewportAnchor::of(reading(Category::Attack, {}));
  EXPECT_FALSE(empty.matches(empty)) << "an anchor without rows never matches";

  // The remembered top belongs to one viewport size. A width 10 px off the current 1080 is
  // tolerated and 20 px is not; for the height the limit falls between 850 and 852.
  struct Size {
    int width, height;
    bool stale;
  } sizes[] = {{1100, 822, true}, {1090, 822, false}, {1080, 852, true}, {1080, 850, false}};
  Observation wide = base;
  wide.viewport.width = 1080;
  for (const auto& c : sizes) {
    wu::Sweep s(Category::Attack);
    s.top = a;
    s.top->width = c.width;
    s.top->height = c.height;
    // Any nonzero number works as a marker here: finding it at 0 afterwards shows that the sweep
    // was reset.
    s.turns = 3;
    s.validate_viewport(wide);
    EXPECT_EQ(s.turns == 0, c.stale) << c.width << "x" << c.height;
  }
}

TEST(WorkshopSweep, WildBoxesSaturate) {
  Observation o = reading(Category::Attack, {row("Range", 5)});
  // Centre and scaling both leave the 32-bit range here: the left edge plus half the width is
  // already too large, and a viewport 1 px wide multiplies it by 10000. The results must stop at
  // the limits instead of wrapping to the other sign.
  o.upgrades[0].button = {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(),
                          std::numeric_limits<std::int32_t>::max(), 10};
  o.viewport.width = 1;
  const auto a = wu::ViewportAnchor::of(o);
  EXPECT_EQ(a.rows[0].x, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(a.rows[0].y, std::numeric_limits<std::int32_t>::min());
  wu::Sweep s(Category::Attack);
  const adb::Swipe sw = swipe_of(s.scroll(o, 300));
  // The left edge less half the width still fits into 32 bits, so the swipe gets the exact value
  // and not a clamped one.
  EXPECT_EQ(sw.x1, std::numeric_limits<std::int32_t>::max() - std::numeric_limits<std::int32_t>::max() / 2);
}

TEST(WorkshopSweep, OffscreenTargets) {
  // On screen: ranks 4 and 5 of attack (Range, Damage / Meter).
  const Observation o = reading(Category::Attack, {row("Range", 5), row("Damage / Meter", 5)}, 1000.0);
  const wu::Names names = {"Damage", "Rend Armor Mult", "Range", "Critical Chance"};
  // Spares the cases the outer map: what they list is remembered for the attack category.
  auto rows_with = [](std::map<std::string, game_state::RememberedUpgrade> m) { return wu::Rows{{Category::Attack, m}}; };
  using Target = std::optional<std::pair<std::string, bool>>;
  // The second part of a target is the direction, true for further down. Ranks 4 and 5 are on
  // screen and 1000 is the cash, so Damage at rank 0 lies above and Rend Armor Mult at rank 16
  // below. A remembered price must be finite, above zero and affordable, and strictly better than
  // the visible candidate: 5 against 5 is not worth a scroll, 4 is.
  struct Case {
    std::string name;
    wu::Rows rows;
    wu::Names names;
    std::optional<Upgrade> candidate;
    Target target;
  } cases[] = {
      {"cheapest above", rows_with({{"damage", remembered(50.0)}, {"rendarmormult", remembered(80.0)}}), names,
       std::nullopt, Target{{"damage", false}}},
      {"cheapest below", rows_with({{"damage", remembered(90.0)}, {"rendarmormult", remembered(80.0)}}), names,
       std::nullopt, Target{{"rendarmormult", true}}},
      {"price 0, NaN, +inf or maxed never", rows_with({{"damage", remembered(0.0)}, {"rendarmormult", remembered(NaN)},
                                                       {"criticalchance", remembered(INF)}}),
       names, std::nullopt, std::nullopt},
      {"maxed never", rows_with({{"damage", remembered(5.0, true)}}), names, std::nullopt, std::nullopt},
      {"too dear for the cash", rows_with({{"damage", remembered(1001.0)}}), names, std::nullopt, std::nullopt},
      {"no remembered rows", wu::Rows{}, names, std::nullopt, std::nullopt},
      {"equal to the candidate is not better", rows_with({{"damage", remembered(5.0)}}), names, row("Range", 5),
       std::nullopt},
      {"cheaper than the candidate", rows_with({{"damage", remembered(4.0)}}), names, row("Range", 5),
       Target{{"damage", false}}},
      {"tie: the name sorting first", rows_with({{"damage", remembered(5.0)}, {"criticalchance", remembered(5.0)}}),
       names, std::nullopt, Target{{"criticalchance", false}}},
  };
  for (const auto& c : cases) {
    wu::Sweep s(Category::Attack);
    EXPECT_EQ(wu::offscreen_target(o, c.names, c.rows, {}, s, c.candidate, T0, {}), c.target) << c.name;
  }

  // Multishot Chance ranks between these two rows. Scrolling has no direction to offer for it,
  // since the list already spans its place, so even a price of 1 makes it no target.
  const Observation apart = reading(Category::Attack, {row("Range", 5), row("Rapid Fire Chance", 5)});
  EXPECT_EQ(wu::offscreen_target(apart, {"Multishot Chance"}, rows_with({{"multishotchance", remembered(1.0)}}), {},
                                 wu::Sweep(Category::Attack), std::nullopt, T0, {}),
            std::nullopt)
      << "a rank between the smallest and largest on screen";

  // 5000 is more than the cash of 1000 in `o`, so this row becomes a target only because the cash
  // is cleared below.
  const wu::Rows rows = rows_with({{"damage", remembered(5000.0)}});
  wu::Sweep s(Category::Attack);
  Observation unread = o;
  unread.cash.reset();
  EXPECT_EQ(wu::offscreen_target(unread, names, rows, {}, s, std::nullopt, T0, {}), (Target{{"damage", false}}))
      << "cash unread: affordability is not tested";
  // The block is keyed by the normalised name and holds until its time. At exactly T0 + 1s it has
  // ended, as the last check with this sweep shows.
  s.blocked_targets["damage"] = T0 + 1s;
  EXPECT_EQ(wu::offscreen_target(unread, names, rows, {}, s, std::nullopt, T0, {}), std::nullopt) << "blocked";
  EXPECT_TRUE(wu::offscreen_target(unread, names, rows, {}, s, std::nullopt, T0 + 1s, {})) << "block ended";
  const wu::Unconfirmed held{{{Category::Attack, "damage"}, row("Damage", 5)}};
  // A new sweep carries no block, so the refusal here comes from the held-back row alone.
  EXPECT_EQ(wu::offscreen_target(unread, names, rows, held, wu::Sweep(Category::Attack), std::nullopt, T0, {}),
            std::nullopt)
      << "held back";
}

}  // namespace
