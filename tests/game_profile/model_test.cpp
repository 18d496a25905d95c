// The profile model: from the realistic save, from an empty root, and its value readings.
#include <gtest/gtest.h>

#include "game_profile/model.hpp"
#include "saves.hpp"
#include "util/crypto.hpp"
#include "game_profile_test_paths.h"

namespace {

using game_profile::model::GameProfile;
using game_profile::model::Json;
using namespace game_profile_tests;

// Follows one save from its compressed bytes to the profile's JSON. The expected values mirror
// what the writer script stores in realistic.dat, so a change to either side has to be made on
// both.
TEST(ProfileModel, RealisticSave) {
  const std::string save = realistic_save();
  auto p = GameProfile::parse(save, "SIM0001", "2026-01-02T03:04:05+00:00");
  ASSERT_TRUE(p) << p.error();
  Json j = p->to_json();
  EXPECT_EQ(j["identity"]["player_id"], "AB12CD");
  // The account key hashes the normalised player ID behind a fixed prefix. Any change to the
  // prefix or the normalisation would give an existing player a different key.
  EXPECT_EQ(j["identity"]["account_key"], "playfab-" + util::sha256_hex("playfab:v1:AB12CD"));
  EXPECT_EQ(j["identity"]["scope"], "player");
  EXPECT_EQ(j["identity"]["display_name"], "Tower Player");
  EXPECT_EQ(j["warnings"], Json::array());
  EXPECT_EQ(j["source"], "save");
  // Hash and size describe the compressed bytes exactly as they were passed in, not the decoded
  // stream.
  EXPECT_EQ(j["sha256"], util::sha256_hex(save));
  EXPECT_EQ(j["compressed_bytes"], save.size());
  EXPECT_EQ(j["root_fields"], 39);
  // Only lower bounds are pinned for these two, so objects added to the written save do not fail
  // the test.
  EXPECT_GT(j["object_count"].get<int>(), 30);
  EXPECT_GT(j["decoded_bytes"].get<std::size_t>(), save.size() / 2);
  EXPECT_EQ(j["save_version"], 260);
  EXPECT_EQ(j["data_version"], 28);
  EXPECT_EQ(j["save_revision"], 1234567);
  EXPECT_EQ(j["card_slots"], 5);
  // raw is the whole 64-bit value: the kind sits in the top two bits (1 is utc) and 100 ns ticks
  // fill the lower 62. Here that makes 5250134786427387904, which a double cannot be trusted to
  // hold exactly, so it travels as text.
  EXPECT_EQ(j["last_cloud_save"], (Json{{"kind", "utc"}, {"raw", std::to_string((1ULL << 62) | 638448768000000000ULL)},
                                        {"utc", "2024-03-01T08:00:00+00:00"}}));

  ASSERT_EQ(j["cards"].size(), 42u);  // two beyond the catalogue
  // Comparing the whole object also catches a key that was added or dropped, which checks of
  // single fields would miss.
  EXPECT_EQ(j["cards"][0], (Json{{"copies", 10}, {"equipped", true}, {"id", 0}, {"level", 3}, {"mastery", nullptr},
                                 {"name", "Damage"}, {"unlocked", true}}));
  // Card 8 lies inside the catalogue but has no name there, while card 41 lies past its end. Both
  // read as a null name and keep their row.
  EXPECT_EQ(j["cards"][8]["name"], nullptr);
  EXPECT_EQ(j["cards"][41]["name"], nullptr);
  EXPECT_EQ(j["cards"][41]["level"], 0);
  // Null is kept apart from zero: card 41 above has a level of 0, while here no copy count is
  // available.
  EXPECT_EQ(j["cards"][5]["copies"], nullptr);

  // Labs: [3 active, -1 inactive, 5 active, 5 active].
  ASSERT_EQ(j["labs"].size(), 4u);
  EXPECT_EQ(j["labs"][0]["research_id"], 3);
  EXPECT_EQ(j["labs"][0]["level"], 12);  // researchLevel element 3
  // An inactive lab keeps its row, so a row's position is still its slot number. Everything
  // derived from the research ID becomes null instead of being looked up with -1.
  EXPECT_EQ(j["labs"][1]["research_id"], nullptr);
  EXPECT_EQ(j["labs"][1]["name"], nullptr);
  EXPECT_EQ(j["labs"][1]["level"], nullptr);
  // 1.5 and 1.25 are exact in binary, so plain equality holds whatever float width they passed
  // through.
  EXPECT_EQ(j["labs"][2]["speed"], 1.5);
  EXPECT_EQ(j["labs"][2]["boost_remaining_seconds"], 1.25);

  ASSERT_EQ(j["research"].size(), 6u);
  EXPECT_EQ(j["research"][0]["catalog_max"], 100);
  EXPECT_EQ(j["research"][1]["name"], "Attack Speed");
  // The value passed through a 32-bit float. Widened to double it is about 0.10000000149, so
  // comparing with the literal 0.1 would fail.
  EXPECT_EQ(j["research"][0]["progress"], static_cast<double>(0.1f));
  EXPECT_EQ(j["research"][1]["progress"], nullptr);  // 1.5
  // Both ends of the range 0 to 1 are accepted. Values outside it, 1.5 and -0.1 here, become null
  // and are not clamped to the nearest end.
  EXPECT_EQ(j["research"][2]["progress"], 0.0);
  EXPECT_EQ(j["research"][3]["progress"], 1.0);
  EXPECT_EQ(j["research"][4]["progress"], nullptr);  // -0.1
  // active_slots is the lab list turned round: slots 2 and 3 both hold research 5, and slot 0
  // holds research 3.
  EXPECT_EQ(j["research"][5]["active_slots"], (Json{2, 3}));
  EXPECT_EQ(j["research"][3]["active_slots"], (Json{0}));
  EXPECT_EQ(j["research"][0]["saved_date"]["utc"], "2024-03-01T08:00:00+00:00");
  // A local time cannot be converted without knowing its time zone, so utc stays null and the kind
  // tells the reader why.
  EXPECT_EQ(j["research"][1]["saved_date"]["kind"], "local");
  EXPECT_EQ(j["research"][1]["saved_date"]["utc"], nullptr);

  ASSERT_EQ(j["research_history"].size(), 3u);
  EXPECT_EQ(j["research_history"][0], (Json{{"date", {{"kind", "utc"}, {"raw", std::to_string((1ULL << 62) | 638448768000000000ULL)}, {"utc", "2024-03-01T08:00:00+00:00"}}},
                                            {"id", 1}, {"level", 10}, {"name", "Attack Speed"}}));
  // 999 is past the 260 catalogue rows. The history entry is kept, only without a name.
  EXPECT_EQ(j["research_history"][2]["id"], 999);
  EXPECT_EQ(j["research_history"][2]["name"], nullptr);

  const Json& attack = j["workshop"]["attack"];
  ASSERT_EQ(attack["upgrades"].size(), 17u);
  // catalog_max comes from the catalogue and the two levels from the save, so a level that equals
  // the maximum, as here, is still two separate readings.
  EXPECT_EQ(attack["upgrades"][0], (Json{{"catalog_max", 6000}, {"id", 0}, {"name", "Damage"}, {"saved_run_level", 120},
                                         {"workshop_level", 6000}}));
  EXPECT_EQ(attack["upgrades"][1]["saved_run_level"], nullptr);
  EXPECT_EQ(attack["unlock_groups"], (Json{true, false}));
  EXPECT_EQ(j["workshop"]["defense"]["upgrades"].size(), 18u);
  EXPECT_EQ(j["workshop"]["utility"]["upgrades"][12]["catalog_max"], 699);

  // Sections: a raw DateTime's digits travel as text, a TimeSpan stays a number.
  EXPECT_EQ(j["claims"]["weekMonday"], (Json{{"$datetime_raw", "638448768000000000"}}));
  // -36000000000 ticks of 100 ns are -3600 seconds, one hour below zero. The sign has to survive
  // the conversion.
  EXPECT_EQ(j["saved_run"]["demonTimer"], (Json{{"$timespan_ticks", -36000000000LL}}));
  EXPECT_EQ(j["saved_run"]["currentTier"], 14);
  // Four billion is above 2147483647, so the value would turn negative if it passed through a
  // signed 32-bit integer.
  EXPECT_EQ(j["progression"]["medals"], 4000000000ULL);
  // The key itself has to be absent; a key holding null would fail here.
  EXPECT_FALSE(j["progression"].contains("highestCellsEarnedThisTier"));
  // The conversion to text also reaches values nested inside a module's fields. With both kind
  // bits set the number exceeds the signed 64-bit range, so it has to be handled as unsigned.
  EXPECT_EQ(j["modules"]["moduleCannonShards"]["fields"]["dt"], (Json{{"$datetime_raw", std::to_string((3ULL << 62) | 5)}}));
  EXPECT_EQ(j["card_presets"]["presetName"]["values"][0], "Main");
  EXPECT_EQ(j["tool_export"], nullptr);
  EXPECT_EQ(j["tool_export_error"], nullptr);
}

// Shows which parts of the profile exist without any save data: rows that come from the catalogue
// are present with null values, while lists and sections filled from the save are empty.
TEST(ProfileModel, EmptyRootFromASave) {
  // A save whose root holds none of the selected members.
  auto p = GameProfile::parse(read_file(saves_dir() / "empty.dat"), "SIM9", "2026-01-02T03:04:05+00:00");
  ASSERT_TRUE(p) << p.error();
  Json j = p->to_json();
  // Arrays compare element by element, so the order of the warnings is checked as well as their
  // presence.
  EXPECT_EQ(j["warnings"], (Json{game_profile::model::WARN_NO_PLAYER_ID, game_profile::model::WARN_NO_OWNERSHIP,
                                 game_profile::model::WARN_DATA_VERSION}));
  // Without a usable player ID the key falls back to a hash of the device serial, and the scope
  // records that the profile belongs to a device and not to a player.
  EXPECT_EQ(j["identity"]["account_key"], "device-" + util::sha256_hex("SIM9"));
  EXPECT_EQ(j["identity"]["scope"], "device");
  ASSERT_EQ(j["cards"].size(), 40u);
  EXPECT_EQ(j["cards"][39]["id"], 39);
  EXPECT_EQ(j["cards"][2]["name"], "Health");
  EXPECT_EQ(j["cards"][0]["unlocked"], nullptr);
  EXPECT_EQ(j["workshop"]["attack"]["upgrades"].size(), 17u);
  EXPECT_EQ(j["workshop"]["defense"]["upgrades"].size(), 18u);
  EXPECT_EQ(j["workshop"]["utility"]["upgrades"].size(), 13u);
  EXPECT_EQ(j["workshop"]["utility"]["upgrades"][12]["name"], "Enemy Health Level Skip");
  for (const char* empty : {"labs", "research", "research_history"}) EXPECT_EQ(j[empty], Json::array()) << empty;
  for (const char* empty : {"card_presets", "progression", "saved_run", "claims", "modules", "ultimate_weapons"})
    EXPECT_EQ(j[empty], Json::object()) << empty;
  for (const char* null : {"save_version", "data_version", "save_revision", "last_cloud_save", "card_slots"})
    EXPECT_EQ(j[null], nullptr) << null;
  EXPECT_EQ(j["root_fields"], 0);
  // The root object counts itself, so even an empty save has one object.
  EXPECT_EQ(j["object_count"], 1);
}

// Two separate rules run over the same roots. The ID is trimmed, upper-cased and then accepted or
// refused as a whole, and the data version must be the integer 28. Either can fail without the
// other.
TEST(ProfileModel, WarningsAndIdentityOfRoots) {
  using game_profile::model::identity;
  const std::string dev = "device-" + util::sha256_hex("D1");
  // Spaces are trimmed at the ends, including U+00A0 and U+3000, but a no-break space inside
  // stays. Control characters inside, meaning tab, DEL and U+0085 to U+009F in these cases, refuse
  // the ID, and so does a 257th character. For the version, 27, the float 28.0 and the text "28"
  // all raise the warning.
  struct Case {
    const char* name;
    Json root;
    std::string key;
    // Null when the ID is refused; the expected scope in the loop is derived from this.
    Json player;
    bool data_warning;
  } cases[] = {
      {"version 28", {{"dataVersion", 28}, {"playfabID", " ab12cd "}}, "playfab-" + util::sha256_hex("playfab:v1:AB12CD"), "AB12CD", false},
      {"upper case id", {{"dataVersion", 27}, {"playfabID", "AB12CD"}}, "playfab-" + util::sha256_hex("playfab:v1:AB12CD"), "AB12CD", true},
      {"no-break spaces", {{"dataVersion", 28.0}, {"playfabID", "\u00a0x\u3000"}}, "playfab-" + util::sha256_hex("playfab:v1:X"), "X", true},
      {"version as text", {{"dataVersion", "28"}, {"playfabID", ""}}, dev, nullptr, true},
      {"only spaces", {{"playfabID", "   "}}, dev, nullptr, true},
      {"tab inside", {{"dataVersion", 28}, {"playfabID", "ab\tcd"}}, dev, nullptr, false},
      {"C1 control", {{"dataVersion", 28}, {"playfabID", "ab\u0085cd"}}, dev, nullptr, false},
      {"DEL", {{"dataVersion", 28}, {"playfabID", "ab\u007fcd"}}, dev, nullptr, false},
      {"last C1 control", {{"dataVersion", 28}, {"playfabID", "ab\u009fcd"}}, dev, nullptr, false},
      {"no-break space inside", {{"dataVersion", 28}, {"playfabID", "ab\u00a0cd"}},
       "playfab-" + util::sha256_hex("playfab:v1:AB\u00a0CD"), "AB\u00a0CD", false},
      {"257 characters", {{"dataVersion", 28}, {"playfabID", std::string(257, 'a')}}, dev, nullptr, false},
      {"256 characters", {{"dataVersion", 28}, {"playfabID", std::string(256, 'a')}},
       "playfab-" + util::sha256_hex("playfab:v1:" + std::string(256, 'A')), std::string(256, 'A'), false},
      {"not text", {{"dataVersion", 28}, {"playfabID", 5}}, dev, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = identity(c.root, "D1");
    EXPECT_EQ(id.account_key, c.key);
    EXPECT_EQ(id.to_json()["player_id"], c.player);
    EXPECT_EQ(id.scope, c.player.is_null() ? "device" : "player");
    // build takes the identity as given, so the version warning is checked on the same root
    // without going through a compressed save.
    auto p = GameProfile::build(c.root, id, {}, "in", "D1", "t");
    // Looks for this one warning only, because these sparse roots may raise others that are not
    // the subject here.
    bool has = std::find(p.warnings.begin(), p.warnings.end(), game_profile::model::WARN_DATA_VERSION) != p.warnings.end();
    EXPECT_EQ(has, c.data_warning);
  }
  // An overlong name is cut to 128 characters, unlike an overlong player ID, which is refused: a
  // shortened ID could stand for somebody else, a shortened name is only display text.
  auto named = identity(Json{{"userName", std::string(200, 'n')}}, "D1");
  EXPECT_EQ(named.display_name, std::string(128, 'n'));
  // An empty name counts as no name, so it is not shown as blank text.
  EXPECT_FALSE(identity(Json{{"userName", ""}}, "D1").display_name);
}

// Covers the two forms a date arrives in, RFC 3339 text and the raw 64-bit value. Both end in the
// same kind, raw and utc fields, and raw repeats the input so nothing is lost when utc is null.
TEST(ProfileModel, Dates) {
  using game_profile::model::date;
  // Packs a value the way the save holds it: kind 0 is unspecified, 1 is utc, and 2 and 3 are both
  // local.
  auto raw = [](std::uint64_t kind, std::uint64_t ticks) { return Json{{"$datetime_raw", (kind << 62) | ticks}}; };
  // Fractions print in groups of three digits: .5 becomes .500, .1234 becomes .123400, and 1234567
  // ticks become .123456700. The first instant of year 1 counts as unspecified when it comes as
  // text but as a real time when it is raw with kind utc. 3155378976000000000 ticks is the start
  // of year 10000, one tick past the last date that can be shown, so kind and raw stay and utc is
  // null.
  struct Case {
    Json value;
    Json want;  // null: no date
  } cases[] = {
      {"0001-01-01T00:00:00Z", {{"kind", "unspecified"}, {"raw", "0001-01-01T00:00:00Z"}, {"utc", nullptr}}},
      {"2024-03-01T10:00:00+02:00", {{"kind", "utc"}, {"raw", "2024-03-01T10:00:00+02:00"}, {"utc", "2024-03-01T08:00:00+00:00"}}},
      {"0002-01-01T00:30:00+01:00", {{"kind", "utc"}, {"raw", "0002-01-01T00:30:00+01:00"}, {"utc", "0001-12-31T23:30:00+00:00"}}},
      {"2024-03-01T10:00:00.5Z", {{"kind", "utc"}, {"raw", "2024-03-01T10:00:00.5Z"}, {"utc", "2024-03-01T10:00:00.500+00:00"}}},
      {"2024-03-01T10:00:00.1234Z", {{"kind", "utc"}, {"raw", "2024-03-01T10:00:00.1234Z"}, {"utc", "2024-03-01T10:00:00.123400+00:00"}}},
      {"2024-03-01T10:00:00.000000001Z", {{"kind", "utc"}, {"raw", "2024-03-01T10:00:00.000000001Z"}, {"utc", "2024-03-01T10:00:00.000000001+00:00"}}},
      {"yesterday", nullptr},
      {"2024-02-30T10:00:00Z", nullptr},
      {raw(1, 638448768000000000ULL + 1234567), {{"kind", "utc"}, {"raw", std::to_string((1ULL << 62) | (638448768000000000ULL + 1234567))}, {"utc", "2024-03-01T08:00:00.123456700+00:00"}}},
      {raw(1, 0), {{"kind", "utc"}, {"raw", std::to_string(1ULL << 62)}, {"utc", "0001-01-01T00:00:00+00:00"}}},
      {raw(1, 3155378976000000000ULL), {{"kind", "utc"}, {"raw", std::to_string((1ULL << 62) | 3155378976000000000ULL)}, {"utc", nullptr}}},
      {raw(0, 638448768000000000ULL), {{"kind", "unspecified"}, {"raw", "638448768000000000"}, {"utc", nullptr}}},
      {raw(2, 5), {{"kind", "local"}, {"raw", std::to_string((2ULL << 62) | 5)}, {"utc", nullptr}}},
      {raw(3, 5), {{"kind", "local"}, {"raw", std::to_string((3ULL << 62) | 5)}, {"utc", nullptr}}},
      {Json{{"$datetime_raw", -1}}, nullptr},
      {42, nullptr},
  };
  for (const auto& c : cases) {
    // The cases carry no names, so the input itself labels a failure.
    SCOPED_TRACE(c.value.dump());
    auto d = date(c.value);
    EXPECT_EQ(d ? d->to_json() : Json(nullptr), c.want);
  }
  // Seventy digits are neither a date nor a number that fits 64 bits; the answer has to be no
  // date, not an exception.
  EXPECT_EQ(date(Json(std::string(70, '9'))), std::nullopt);
}

TEST(ProfileModel, ArrayReadingAndSafeNumbers) {
  using game_profile::model::arr;
  // Only a one-dimensional array that starts at index 0 is usable, because positions serve as IDs.
  // With a lower bound of 1 every ID would be off by one.
  Json root = {{"a", {{"lower_bounds", {0}}, {"shape", {2}}, {"values", {1, 2}}}},
               {"plain", {1, 2}},
               {"offset", {{"lower_bounds", {1}}, {"shape", {2}}, {"values", {1, 2}}}},
               {"rank2", {{"lower_bounds", {0, 0}}, {"shape", {1, 2}}, {"values", {1, 2}}}}};
  EXPECT_EQ(arr(root, "a").size(), 2u);
  // A malformed array and a missing one give the same empty result, so callers need no separate
  // error path.
  for (const char* empty : {"plain", "offset", "rank2", "missing"}) EXPECT_TRUE(arr(root, empty).empty()) << empty;
  // A card level held as a plain array reads as empty.
  auto p = GameProfile::build(Json{{"cardLevel", {1, 2, 3}}}, {}, {}, "", "D", "t");
  // The row count comes from the catalogue, so an unreadable level array costs the levels but not
  // the cards.
  EXPECT_EQ(p.cards.size(), 40u);
  EXPECT_FALSE(p.cards[0].level);

  Json v = {{"x", {Json{{"$datetime_raw", 18446744073709551615ULL}, {"other", 1}}, Json{{"$timespan_ticks", 5}}}},
            {"neg", {{"$datetime_raw", -5}}}};
  // An object holding an unsigned $datetime_raw is replaced as a whole, so its neighbour "other"
  // disappears. A negative raw value and a $timespan_ticks stay numbers.
  EXPECT_EQ(game_profile::model::safe_numbers(v),
            (Json{{"x", {Json{{"$datetime_raw", "18446744073709551615"}}, Json{{"$timespan_ticks", 5}}}},
                  {"neg", {{"$datetime_raw", -5}}}}));
}

TEST(ProfileModel, BuiltInCatalogue) {
  const auto& c = game_profile::model::catalog();
  EXPECT_EQ(c.revision, "mavrikon-2026-10-09");
  EXPECT_EQ(c.source_version, "0.11.0");
  ASSERT_EQ(c.cards.size(), 40u);
  ASSERT_EQ(c.research.size(), 260u);
  // These eight rows stay in the table without a name. Removing them would shift every later card
  // to a wrong ID.
  const std::set<std::uint64_t> nameless_cards = {8, 9, 14, 17, 24, 36, 38, 39};
  for (std::size_t i = 0; i < c.cards.size(); ++i) {
    // The row index has to equal the ID, since save arrays are matched to the catalogue by
    // position.
    EXPECT_EQ(c.cards[i].id, i);
    EXPECT_EQ(c.cards[i].name.has_value(), !nameless_cards.contains(i)) << i;
    EXPECT_FALSE(c.cards[i].max_level) << i;
  }
  for (std::size_t i = 0; i < c.research.size(); ++i) {
    EXPECT_EQ(c.research[i].id, i);
    // Eight research rows have no name: 249 and 253 to 259. They still carry a maximum level, as
    // the next check demands.
    EXPECT_EQ(c.research[i].name.has_value(), !(i == 249 || (i >= 253 && i <= 259))) << i;
    // Stops the test here, because the next line dereferences the optional.
    ASSERT_TRUE(c.research[i].max_level) << i;
    EXPECT_TRUE(*c.research[i].max_level >= 1 && *c.research[i].max_level <= 100) << i;
  }
  EXPECT_EQ(c.cards[0].name, "Damage");
  EXPECT_EQ(c.cards[1].name, "Attack Speed");
  EXPECT_EQ(c.cards[2].name, "Health");
  EXPECT_EQ(c.research[0].name, "Damage");
  EXPECT_EQ(c.research[0].max_level, 100);
  EXPECT_EQ(c.research[1].name, "Attack Speed");
  EXPECT_EQ(c.research[1].max_level, 99);
  EXPECT_EQ((*c.workshop_rows("attack"))[0].max_level, 6000);
  EXPECT_EQ((*c.workshop_rows("utility"))[12].max_level, 699);
  // The workshop names are the workshop panel's catalogue, name for name.
  auto panel = Json::parse(read_file(std::filesystem::path(MAVRIKON_FRONTEND_DIR) / "workshop-upgrades.json"));
  for (const char* category : {"attack", "defense", "utility"}) {
    const auto* rows = c.workshop_rows(category);
    ASSERT_TRUE(rows) << category;
    // The sizes must match before the loop, which indexes both lists with the same counter.
    ASSERT_EQ(rows->size(), panel[category].size()) << category;
    for (std::size_t i = 0; i < rows->size(); ++i) {
      EXPECT_EQ((*rows)[i].id, i);
      EXPECT_EQ((*rows)[i].name, panel[category][i].get<std::string>()) << category << " " << i;
      EXPECT_TRUE((*rows)[i].max_level && *(*rows)[i].max_level >= 1) << category << " " << i;
    }
  }
}

// The game-data file the catalogue is generated from (the library's tables come from it too).
Json game_data() { return Json::parse(read_file(MAVRIKON_GAME_DATA_FILE)); }

// Turns a missing optional into JSON null, the form the game-data file uses, so one comparison
// covers both present and absent values.
Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json number_or_null(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// Compares the built-in tables with their source file row by row, so a data file changed without
// regenerating the tables fails here.
TEST(ProfileModel, CatalogueIsTheGameDataFile) {
  const auto& c = game_profile::model::catalog();
  const Json data = game_data();
  EXPECT_EQ(c.revision, data["revision"]);
  EXPECT_EQ(c.source, data["source"]);
  EXPECT_EQ(c.source_version, data["source_version"]);
  // A failed ASSERT leaves only this lambda, so the other tables are still compared.
  auto same = [](const game_profile::model::CatalogRows& rows, const Json& want, const std::string& what) {
    ASSERT_EQ(rows.rows.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(what + " " + std::to_string(i));
      EXPECT_EQ(rows[i].id, want[i]["id"]);
      EXPECT_EQ(text_or_null(rows[i].name), want[i]["name"]);
      EXPECT_EQ(number_or_null(rows[i].max_level), want[i]["max_level"]);
    }
  };
  same(c.cards, data["cards"], "card");
  same(c.research, data["research"], "research");
  // The loop below walks the built-in categories only, so a category that exists just in the file
  // would go unnoticed without this count.
  ASSERT_EQ(c.workshop.size(), data["workshop"].size());
  for (const auto& [category, rows] : c.workshop) same(rows, data["workshop"][category], "workshop " + category);
}

TEST(ProfileModel, EveryRowOfAFullSaveHasItsNameAndMaximum) {
  auto p = GameProfile::parse(read_file(saves_dir() / "full.dat"), "SIM1", "2026-01-02T03:04:05+00:00");
  ASSERT_TRUE(p) << p.error();
  const Json j = p->to_json();
  const Json data = game_data();
  ASSERT_EQ(j["cards"].size(), 40u);
  for (const auto& card : j["cards"]) {
    const Json& row = data["cards"][card["id"].get<std::size_t>()];
    EXPECT_EQ(card["name"], row["name"]) << card["id"];
    // The written levels repeat 1 to 7 by ID: card 6 has 7 and card 7 has 1 again. Neighbours
    // always differ, so a reading shifted by one row fails.
    EXPECT_EQ(card["level"], 1 + card["id"].get<int>() % 7) << card["id"];
  }
  ASSERT_EQ(j["research"].size(), 260u);
  for (const auto& r : j["research"]) {
    const auto id = r["id"].get<std::size_t>();
    EXPECT_EQ(r["name"], data["research"][id]["name"]) << id;
    ASSERT_TRUE(r["catalog_max"].is_number_integer()) << id;
    EXPECT_EQ(r["catalog_max"], data["research"][id]["max_level"]) << id;
    EXPECT_TRUE(r["catalog_max"] >= 1 && r["catalog_max"] <= 100) << id;
  }
  for (const auto& [category, size] : {std::pair{"attack", 17u}, {"defense", 18u}, {"utility", 13u}}) {
    const Json& upgrades = j["workshop"][category]["upgrades"];
    ASSERT_EQ(upgrades.size(), size) << category;
    for (const auto& u : upgrades) {
      const auto id = u["id"].get<std::size_t>();
      SCOPED_TRACE(std::string(category) + " " + std::to_string(id));
      // Checked before the comparison, because two nulls would compare equal and hide a missing
      // name on both sides.
      EXPECT_TRUE(u["name"].is_string());
      EXPECT_EQ(u["name"], data["workshop"][category][id]["name"]);
      ASSERT_TRUE(u["catalog_max"].is_number_integer());
      EXPECT_EQ(u["catalog_max"], data["workshop"][category][id]["max_level"]);
      EXPECT_EQ(u["workshop_level"], 1 + static_cast<int>(id) % 7);
    }
  }
}

}  // namespace
