/*
 * Turns the raw bytes of a tool export into data the profile can read. The bytes first pass the
 * size, text and nesting checks in root, and the parsed object then feeds two independent steps:
 * one renames and reshapes the wanted members to look like a decoded save, the other summarises
 * the export by digest, size, version and times. The public functions run either step or both on a
 * single parse. No state is kept between calls apart from constant name tables, and failures come
 * back as message text instead of exceptions.
 */
#include "game_profile/export.hpp"

#include <algorithm>
#include <unordered_set>

#include "util/crypto.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace game_profile::export_ {

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Gives the value only if it is an integer that fits a signed 64-bit number; floats, strings and
// null give nothing. The JSON library also reports unsigned numbers as integers, so the unsigned
// case has to come first: 2^63 would otherwise wrap to a negative value.
std::optional<std::int64_t> int64_of(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// One template serves both JSON types, sorted and ordered, because only lookups by key are needed
// and key order does not matter here.
template <class J>
std::expected<ToolExport, std::string> read_record(const J& v) {
  if (!v.is_object()) return fail("tool export record is not an object");
  ToolExport t;
  auto sha = v.find("sha256");
  auto bytes = v.find("bytes");
  auto acquired = v.find("acquired_at");
  if (sha == v.end() || !sha->is_string()) return fail("tool export record lacks sha256");
  // Parsed non-negative numbers are stored as unsigned, but a record built in code from a signed
  // integer is not, so a signed value is accepted too as long as it is not negative.
  if (bytes == v.end() || !bytes->is_number_unsigned()) {
    if (bytes == v.end() || !bytes->is_number_integer() || bytes->template get<std::int64_t>() < 0)
      return fail("tool export record lacks bytes");
  }
  if (acquired == v.end() || !acquired->is_string()) return fail("tool export record lacks acquired_at");
  t.sha256 = sha->template get<std::string>();
  t.bytes = bytes->template get<std::uint64_t>();
  t.acquired_at = acquired->template get<std::string>();
  // Absent and null both leave the field unset, which matches record_of writing null for an unset
  // one. A value of the wrong type is still an error.
  if (auto ev = v.find("export_version"); ev != v.end() && !ev->is_null()) {
    if (!ev->is_number_integer()) return fail("tool export record has an invalid export_version");
    // An unsigned number also passes the integer test above, so the upper half of its range is
    // refused before the signed conversion could wrap it.
    if (ev->is_number_unsigned() && ev->template get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return fail("tool export record has an invalid export_version");
    t.export_version = ev->template get<std::int64_t>();
  }
  if (auto ea = v.find("exported_at"); ea != v.end() && !ea->is_null()) {
    if (!ea->is_string()) return fail("tool export record has an invalid exported_at");
    t.exported_at = ea->template get<std::string>();
  }
  return t;
}

// A completed-research item as the save's decoded lab record, without its class name.
Json lab_record(const Json& item) {
  // The small-letter spelling wins over the capitalised one. A missing key, or an item that is not
  // an object, gives null, so the record has the same three fields whatever the item holds.
  auto pick = [&](const char* small, const char* capital) -> Json {
    if (!item.is_object()) return nullptr;
    if (auto it = item.find(small); it != item.end()) return *it;
    if (auto it = item.find(capital); it != item.end()) return *it;
    return nullptr;
  };
  Json fields = Json::object();
  fields["DateCompleted"] = pick("dateCompleted", "DateCompleted");
  fields["LabNumber"] = pick("labNumber", "LabNumber");
  fields["Level"] = pick("level", "Level");
  return Json{{"fields", std::move(fields)}};
}

}  // namespace

const std::vector<std::string>& root_field_names() {
  static const std::vector<std::string> names = {
      "playfabID", "userName", "versionNumber", "dataVersion", "saveRevision", "lastCloudSaveTime", "cardLevel",
      "cardCount", "cardUnlocked", "cardActive", "cardMasteryUnlocked", "slotsUnlocked", "currentPreset",
      "presetName", "slotPresetCardAssignedBool", "slotPresetCardInt", "researchLevel", "researchPercentComplete",
      "researchCompleteDate", "labResearchInt", "labActiveBool", "labLevel", "labsUnlocked", "labSpeedUpSpeed",
      "labSpeedUpRemainingSeconds", "completedLabs", "upgradeWorkshopLevel", "upgradeWorkshopDefenseLevel",
      "upgradeWorkshopUtilityLevel", "upgradeTierUnlocked", "upgradeDefenseTierUnlocked",
      "upgradeUtilityTierUnlocked", "currentWorkshopPreset", "workshopPresetName", "coins", "gems", "stones",
      "medals", "highestWaveThisTier", "highestCoinsEarnedThisTier", "highestCellsEarnedThisTier",
      "roundsStartedThisTier", "ultimateWeaponUnlocked", "ultimateWeaponLevel", "ultimateWeaponPlusUnlocked",
      "ultimateWeaponPlusLevel", "completedMissionsThisWeek", "completedMissionsTotal", "boxClaimed", "weekMonday",
      "guildChestClaimedWeek", "currentTier", "currentWave", "cash", "upgradeLevel", "upgradeDefenseLevel",
      "upgradeUtilityLevel", "demonModeUsedThisRound", "demonModeOffCooldown", "demonModeWavesUntilRefresh",
      "demonTimer", "nukeUsedThisRound", "nukeOffCooldown", "nukeWavesUntilRefresh", "moduleEquipped", "slotLevels",
      "moduleCannonShards", "moduleArmorShards", "moduleGeneratorShards", "moduleCoreShards",
      "moduleRerollCurrency", "currentModulePreset"};
  return names;
}

namespace {
// Unset optionals are written as null instead of being left out, so both output forms carry the
// same five keys. For the ordered type, the order of these assignments is the order in the text.
template <class J>
J record_of(const ToolExport& t) {
  J j = J::object();
  j["sha256"] = t.sha256;
  j["bytes"] = t.bytes;
  j["export_version"] = t.export_version ? J(*t.export_version) : J(nullptr);
  j["exported_at"] = t.exported_at ? J(*t.exported_at) : J(nullptr);
  j["acquired_at"] = t.acquired_at;
  return j;
}
}  // namespace

Json ToolExport::to_json() const { return record_of<Json>(*this); }
Ordered ToolExport::to_ordered() const { return record_of<Ordered>(*this); }

std::expected<ToolExport, std::string> ToolExport::from_json(const Json& value) { return read_record(value); }
std::expected<ToolExport, std::string> ToolExport::from_json(const Ordered& value) { return read_record(value); }

std::expected<Json, std::string> root(std::string_view bytes) {
  // The size is tested first so that an oversized input is refused before the text scan and the
  // parse spend time and memory on it.
  if (bytes.size() > MAX_BYTES) return fail("The tool export exceeds 16 MiB");
  if (!util::is_valid_utf8(bytes)) return fail("The tool export is not UTF-8 text");
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  while (bytes.starts_with(BOM)) bytes.remove_prefix(BOM.size());
  util::json::ParseOptions options;
  options.max_depth = MAX_NESTING;
  options.reject_duplicates = false;
  auto parsed = util::json::parse(bytes, options);
  if (!parsed) {
    // The parser reports excess depth only through its message, so this match depends on that
    // wording. If the wording changes, deep nesting is reported as incomplete JSON instead.
    if (parsed.error().find("nested deeper than") != std::string::npos)
      return fail("The tool export is nested too deeply");
    return fail("The tool export is not complete JSON. Try again after the game exports.");
  }
  if (!parsed->is_object()) return fail("The tool export is not a JSON object");
  return std::move(*parsed);
}

namespace {

// Takes the object by value because the wanted values are moved out of it, not copied.
Fields fields_of(Json object) {
  static const std::unordered_set<std::string> wanted(root_field_names().begin(), root_field_names().end());
  Fields out;
  out.root = Json::object();
  out.keys = object.size();
  // Sorted order: a key already spelled with a small letter comes after its capitalised twin
  // and so wins.
  for (auto& [key, value] : object.items()) {
    std::string name = key;
    // Only an ASCII capital in first place is lowered, the rest of the name stays: "CardLevel"
    // becomes "cardLevel" and "PlayfabID" becomes "playfabID".
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
    if (!wanted.contains(name)) continue;
    if (!value.is_array()) {
      out.root[name] = std::move(value);
    } else if (name == "completedLabs") {
      Json labs = Json::array();
      for (const auto& item : value) labs.push_back(lab_record(item));
      // An array without objects takes the form of a decoded save array: [3,5,8] becomes
      // lower_bounds [0], shape [3] and values [3,5,8]. An empty array passes this test as well
      // and gets shape [0].
      out.root[name] = std::move(labs);
    } else if (std::none_of(value.begin(), value.end(), [](const Json& e) { return e.is_object(); })) {
      Json shaped = Json::object();
      shaped["lower_bounds"] = Json::array({0});
      // The length has to be read before the next statement moves the array away, which would
      // leave nothing to count.
      shaped["shape"] = Json::array({value.size()});
      shaped["values"] = std::move(value);
      out.root[name] = std::move(shaped);
    } else {
      // An array holding at least one object stays a plain list.
      out.root[name] = std::move(value);
    }
  }
  return out;
}

// Digest and size come from the raw bytes, including a byte order mark that root skipped while
// parsing, so they describe the file exactly as captured.
std::expected<ToolExport, std::string> inspect_of(std::string_view bytes, const Json& object,
                                                  std::string_view acquired_at) {
  auto version = object.find("ExportVersion");
  std::optional<std::int64_t> v;
  // A version that is a string, a fraction or too large counts as missing and fails the whole
  // inspection.
  if (version != object.end()) v = int64_of(*version);
  if (!v) return fail("The tool export has no ExportVersion");
  ToolExport t;
  t.sha256 = util::sha256_hex(bytes);
  t.bytes = bytes.size();
  t.export_version = v;
  // The export time is optional: one that is not a string or does not parse as RFC 3339 is dropped
  // without an error.
  if (auto at = object.find("ExportedAt"); at != object.end() && at->is_string() &&
                                           util::time::parse_rfc3339_instant(at->get_ref<const std::string&>()))
    t.exported_at = at->get<std::string>();
  t.acquired_at = std::string(acquired_at);
  return t;
}

}  // namespace

std::expected<Fields, std::string> fields(std::string_view bytes) {
  auto object = root(bytes);
  if (!object) return std::unexpected(std::move(object.error()));
  return fields_of(std::move(*object));
}

std::expected<ToolExport, std::string> inspect(std::string_view bytes, std::string_view acquired_at) {
  auto object = root(bytes);
  if (!object) return std::unexpected(std::move(object.error()));
  return inspect_of(bytes, *object, acquired_at);
}

std::expected<Read, std::string> read(std::string_view bytes, std::string_view acquired_at) {
  auto object = root(bytes);
  if (!object) return std::unexpected(std::move(object.error()));
  auto meta = inspect_of(bytes, *object, acquired_at);
  if (!meta) return std::unexpected(std::move(meta.error()));
  // The object is moved from only here, after inspect_of has finished reading it.
  return Read{std::move(*meta), fields_of(std::move(*object))};
}

}  // namespace game_profile::export_
