/*
 * Turns a game save or a tool export into a GameProfile, and a GameProfile into JSON. A save goes
 * through the binary decoder and an export through its own reader; both yield a JSON root, from
 * which the identity is worked out first and then handed to one shared builder. The builder joins
 * the root's parallel arrays by position with a built-in catalogue that supplies names and maximum
 * levels. Unreadable values become empty optionals and later JSON nulls, so a damaged field costs
 * that field, not the profile. The catalogue is parsed once, on first use, and is read-only
 * afterwards.
 */
#include "game_profile/model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "game_profile/nrbf.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace game_profile::model {

// A const at namespace scope has internal linkage by default, so extern is needed for this name to
// link to a definition in another translation unit.
extern const std::string_view CATALOG_TEXT;

namespace {

// Bounds the recursion of safe_numbers_at. The test there is "greater than this plus one", so
// depth 129 is still converted and depth 130 is copied unchanged.
constexpr std::size_t MAX_NESTING = 128;

// An absent value becomes JSON null, so the key stays in the output and a reader can tell
// "unknown" from 0 or false.
template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
Json opt_date(const std::optional<SavedDate>& d) { return d ? d->to_json() : Json(nullptr); }

// Gives a borrowed pointer into root, so root must outlive it. A root that is not an object gives
// null just as a missing key does, which lets callers go on without checking the type first. A key
// that holds JSON null is present and gives a non-null pointer.
const Json* member(const Json& root, std::string_view name) {
  if (!root.is_object()) return nullptr;
  auto it = root.find(name);
  return it == root.end() ? nullptr : &*it;
}

// Value readings: absent, or a value of another kind, gives none.
std::optional<std::int64_t> integer(const Json* v) {
  if (!v) return std::nullopt;
  // Unsigned values are handled first so that the range check comes before the narrowing:
  // 9223372036854775808 is one above INT64_MAX and gives none instead of wrapping to a negative
  // number.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}
// Accepts whole numbers from zero up over the full unsigned range: 7 gives 7, while -1 and a value
// stored as floating point give none.
std::optional<std::uint64_t> id_of(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}
std::optional<double> number(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}
std::optional<bool> flag(const Json* v) {
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}
// Past the end gives null, which the value readers above turn into none. This is what lets arrays
// of unequal length be walked with one index.
const Json* at(const Json::array_t& a, std::size_t k) { return k < a.size() ? &a[k] : nullptr; }

// A missing table, an unknown id and a row without a name all end as none.
std::optional<std::string> row_name(const CatalogRows* rows, std::uint64_t id) {
  const CatalogRow* r = rows ? rows->find(id) : nullptr;
  return r ? r->name : std::nullopt;
}
std::optional<std::int64_t> row_max(const CatalogRows* rows, std::uint64_t id) {
  const CatalogRow* r = rows ? rows->find(id) : nullptr;
  return r ? r->max_level : std::nullopt;
}

// Entries without a usable id are skipped, the others keep their order. A row with no name or
// maximum is still kept, with that field empty.
CatalogRows read_rows(const Json& list) {
  CatalogRows out;
  auto& rows = out.rows;
  if (!list.is_array()) return out;
  for (const auto& r : list) {
    auto id = id_of(member(r, "id"));
    if (!id) continue;
    CatalogRow row;
    row.id = *id;
    if (const Json* n = member(r, "name"); n && n->is_string()) row.name = n->get<std::string>();
    row.max_level = integer(member(r, "max_level"));
    rows.push_back(std::move(row));
  }
  // Records whether each row's id equals its index, so that find can index directly. Ids 0, 1, 2
  // keep it true; 0, 2 makes it false because index 1 holds id 2, and find then searches. It must
  // be worked out after the last row is added.
  out.ids_are_positions = true;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].id != i) out.ids_are_positions = false;
  return out;
}

// Unicode white space, for trimming the Player ID.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes valid UTF-8 (the JSON layer guarantees it) into code points with their offsets.
std::vector<std::pair<std::size_t, char32_t>> code_points(std::string_view s) {
  std::vector<std::pair<std::size_t, char32_t>> out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length, and each following byte adds six bits. For E2 80 89
    // the length is 3 and the lead contributes 2; then (2 << 6) | 0 is 0x80, and (0x80 << 6) | 9
    // is 0x2009, a thin space. The bounds test in the loop keeps a cut-off sequence from reading
    // past the end.
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.emplace_back(i, c);
    i += n;
  }
  return out;
}

std::string trim_unicode(std::string_view s) {
  auto cps = code_points(s);
  std::size_t first = 0, last = cps.size();
  while (first < last && is_space(cps[first].second)) ++first;
  while (last > first && is_space(cps[last - 1].second)) --last;
  if (first == last) return {};
  std::size_t begin = cps[first].first;
  // The end is the byte offset of the first trimmed trailing character, or the string's size when
  // nothing was trimmed there. For " ab " begin is 1 and end is 3, which leaves "ab".
  std::size_t end = last < cps.size() ? cps[last].first : s.size();
  return std::string(s.substr(begin, end - begin));
}

// The limit counts code points, not bytes, and the cut falls on the start of a character, so a
// multi-byte character is never split and the result stays valid UTF-8.
std::string first_characters(std::string_view s, std::size_t n) {
  auto cps = code_points(s);
  if (cps.size() <= n) return std::string(s);
  return std::string(s.substr(0, cps[n].first));
}

// Names missing from the root are left out of the section rather than written as null; a name
// whose saved value is null is kept as null.
Json section(const Json& root, std::initializer_list<const char*> names) {
  Json out = Json::object();
  for (const char* n : names)
    if (const Json* v = member(root, n)) out[n] = safe_numbers(*v);
  return out;
}

Json safe_numbers_at(const Json& value, std::size_t depth) {
  // Values come from the decoder (at most 100 levels) or the export (at most 128), so this
  // never recurses further; anything deeper is left as it is.
  if (depth > MAX_NESTING + 1) return value;
  if (value.is_object()) {
    // A raw date uses all 64 bits, more than a reader that holds numbers as doubles can keep
    // exactly (2^53), so it is rewritten as decimal text. The whole object is replaced, dropping
    // other keys beside it. If the raw value is not a non-negative integer, the object is copied
    // like any other.
    if (auto it = value.find("$datetime_raw"); it != value.end() && id_of(&*it))
      return Json{{"$datetime_raw", std::to_string(*id_of(&*it))}};
    Json out = Json::object();
    for (const auto& [k, v] : value.items()) out[k] = safe_numbers_at(v, depth + 1);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(value.size());
    for (const auto& v : value) out.push_back(safe_numbers_at(v, depth + 1));
    return out;
  }
  return value;
}

Json workshop_json(const Workshop& w) {
  Json ups = Json::array();
  for (const auto& u : w.upgrades)
    ups.push_back(Json{{"catalog_max", opt(u.catalog_max)},
                       {"id", u.id},
                       {"name", opt(u.name)},
                       {"saved_run_level", opt(u.saved_run_level)},
                       {"workshop_level", opt(u.workshop_level)}});
  // A group whose flag could not be read is written as null, so the later groups keep their
  // positions.
  Json groups = Json::array();
  for (const auto& g : w.unlock_groups) groups.push_back(opt(g));
  return Json{{"unlock_groups", std::move(groups)}, {"upgrades", std::move(ups)}};
}

// One tick is 100 nanoseconds, counted from the start of year 1. The two limits below are in the
// same unit.
constexpr long long TICKS_PER_SECOND = 10000000;
constexpr unsigned long long TICKS_YEAR_10000 = 3155378976000000000ULL;
constexpr long long TICKS_AT_1970 = 621355968000000000LL;

}  // namespace

Json Identity::to_json() const {
  return Json{{"account_key", account_key},
              {"display_name", opt(display_name)},
              {"player_id", opt(player_id)},
              {"scope", scope}};
}

Json SavedDate::to_json() const { return Json{{"kind", kind}, {"raw", raw}, {"utc", opt(utc)}}; }

// The pointer refers into rows and is valid only while this table lives unchanged. When ids are
// not positions the search is linear, and the first of several rows with the same id wins.
const CatalogRow* CatalogRows::find(std::uint64_t id) const {
  if (ids_are_positions) return id < rows.size() ? &rows[id] : nullptr;
  for (const auto& r : rows)
    if (r.id == id) return &r;
  return nullptr;
}

const CatalogRows* Catalog::workshop_rows(std::string_view category) const {
  for (const auto& [name, rows] : workshop)
    if (name == category) return &rows;
  return nullptr;
}

// The reference stays valid for the life of the program, so callers may keep pointers to its rows.
// Parts missing from the text stay empty; lookups in them give none, and profiles can still be
// built from the save alone.
const Catalog& catalog() {
  // A function-local static is initialised once even when two threads arrive together.
  static const Catalog c = [] {
    Catalog out;
    auto j = util::json::parse(CATALOG_TEXT);
    if (!j) return out;  // the text is part of the program; a test reads it
    if (const Json* v = member(*j, "revision"); v && v->is_string()) out.revision = v->get<std::string>();
    if (const Json* v = member(*j, "source"); v && v->is_string()) out.source = v->get<std::string>();
    if (const Json* v = member(*j, "source_version"); v && v->is_string()) out.source_version = v->get<std::string>();
    if (const Json* v = member(*j, "cards")) out.cards = read_rows(*v);
    if (const Json* v = member(*j, "research")) out.research = read_rows(*v);
    if (const Json* w = member(*j, "workshop"); w && w->is_object())
      for (const auto& [k, v] : w->items()) out.workshop.emplace_back(k, read_rows(v));
    return out;
  }();
  return c;
}

std::string hash(std::string_view bytes) { return util::sha256_hex(bytes); }

// Reads a one-dimensional array stored as an object, such as shape [3], lower_bounds [0], values
// [5, 0, 2]. Any other form gives the shared empty array, so callers see "no entries" and need no
// error path. The reference otherwise points into root, which must outlive it.
const Json::array_t& arr(const Json& root, std::string_view name) {
  static const Json::array_t empty;
  const Json* v = member(root, name);
  if (!v || !v->is_object()) return empty;
  const Json* shape = member(*v, "shape");
  const Json* lower = member(*v, "lower_bounds");
  const Json* values = member(*v, "values");
  if (!shape || !shape->is_array() || shape->size() != 1) return empty;
  // Positions in the values serve as card, lab and upgrade ids. An array starting at another bound
  // would attach its values to the wrong ids, so it is treated as empty.
  if (!lower || !lower->is_array() || lower->size() != 1 || !(*lower)[0].is_number_integer() ||
      (*lower)[0].get<std::int64_t>() != 0)
    return empty;
  if (!values || !values->is_array()) return empty;
  return values->get_ref<const Json::array_t&>();
}

// Accepts two forms: RFC 3339 text, or an object holding the raw 64-bit date. Anything else, or
// text that does not parse, gives none. The original value is kept in raw even where no UTC time
// can be derived.
std::optional<SavedDate> date(const Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    auto instant = util::time::parse_rfc3339_instant(text);
    if (!instant) return std::nullopt;
    SavedDate d;
    d.raw = first_characters(text, 64);
    // An instant in year 1 is treated as no real date: its text is kept, but it is marked
    // unspecified and gets no utc value.
    if (instant->year >= 2) {
      d.kind = "utc";
      d.utc = util::time::format_rfc3339_offset(instant->unix_seconds, instant->nanos);
    } else {
      d.kind = "unspecified";
    }
    return d;
  }
  if (value.is_object()) {
    auto raw = id_of(member(value, "$datetime_raw"));
    if (!raw) return std::nullopt;
    SavedDate d;
    d.raw = std::to_string(*raw);
    // The top two bits hold the kind and the lower 62 the tick count. A top value of 0 is
    // unspecified, 1 is utc, and both 2 and 3 count as local.
    unsigned top = static_cast<unsigned>(*raw >> 62);
    d.kind = top == 0 ? "unspecified" : top == 1 ? "utc" : "local";
    std::uint64_t ticks = *raw & ((1ULL << 62) - 1);
    // Only the utc kind is converted, since the others do not say which offset applies. The upper
    // limit keeps the year within four digits.
    if (top == 1 && ticks < TICKS_YEAR_10000) {
      long long delta = static_cast<long long>(ticks) - TICKS_AT_1970;
      // Rounds down, also before 1970, so that the remainder stays between 0 and 9999999. For a
      // delta of -1 tick, secs is -1 and rem is 9999999, giving 999999900 nanoseconds. Plain
      // division would give secs 0 and rem -1, which turns into a huge number when cast to
      // unsigned.
      long long secs = delta >= 0 ? delta / TICKS_PER_SECOND : -((-delta + TICKS_PER_SECOND - 1) / TICKS_PER_SECOND);
      long long rem = delta - secs * TICKS_PER_SECOND;
      d.utc = util::time::format_rfc3339_offset(secs, static_cast<unsigned>(rem * 100));
    }
    return d;
  }
  return std::nullopt;
}

Json safe_numbers(const Json& value) { return safe_numbers_at(value, 0); }

// Chooses the key the profile is filed under. A usable Player ID gives a key that is the same on
// every device; otherwise the key comes from the device name and the scope says so. The display
// name has no influence on the key.
Identity identity(const Json& root, std::string_view device) {
  Identity id;
  std::optional<std::string> player;
  if (const Json* p = member(root, "playfabID"); p && p->is_string()) {
    std::string trimmed = trim_unicode(p->get_ref<const std::string&>());
    // The limit of 256 is in bytes, after trimming. An ID that is empty, too long or contains
    // control characters is ignored as a whole rather than repaired, and the identity falls back
    // to the device.
    bool ok = !trimmed.empty() && trimmed.size() <= 256;
    for (auto [offset, c] : code_points(trimmed))
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) ok = false;
    // Upper-casing before hashing makes the key independent of ASCII letter case: "ab1" and " AB1
    // " give the same account key.
    if (ok) player = util::to_upper_ascii(trimmed);
  }
  if (player) {
    // The prefix and the hashed lead text are both part of the key. Changing either gives an
    // existing player a different key, so data stored under the old one would no longer match.
    id.account_key = "playfab-" + util::sha256_hex("playfab:v1:" + *player);
    id.player_id = player;
    id.scope = "player";
  } else {
    id.account_key = "device-" + util::sha256_hex(device);
    id.scope = "device";
  }
  if (const Json* n = member(root, "userName"); n && n->is_string() && !n->get_ref<const std::string&>().empty())
    id.display_name = first_characters(n->get_ref<const std::string&>(), 128);
  return id;
}

// Shared by both sources. The input must be the raw bytes that root was read from, because the
// digest and size recorded in the profile come from it. The decoder counts are left for the caller
// to fill in, and the source is set to "save" until the caller says otherwise.
GameProfile GameProfile::build(const Json& root, Identity ident, std::vector<std::string> warnings,
                               std::string_view input, std::string_view device, std::string_view acquired_at) {
  const Catalog& cat = catalog();
  GameProfile p;
  if (!member(root, "cardUnlocked")) warnings.emplace_back(WARN_NO_OWNERSHIP);
  // A missing or unreadable dataVersion warns as well, since an empty optional is not equal to 28.
  // The profile is built all the same.
  if (integer(member(root, "dataVersion")) != std::optional<std::int64_t>(28)) warnings.emplace_back(WARN_DATA_VERSION);
  p.warnings = std::move(warnings);

  // Cards: never fewer than the catalogue holds.
  const auto& level = arr(root, "cardLevel");
  const auto& count = arr(root, "cardCount");
  const auto& unlocked = arr(root, "cardUnlocked");
  const auto& active = arr(root, "cardActive");
  const auto& mastery = arr(root, "cardMasteryUnlocked");
  // The longest array or the catalogue decides the count. With saved arrays of 3 entries and a
  // catalogue of 5 cards, 5 cards result, and the last two have a name but no level or flags.
  std::size_t n = std::max({level.size(), count.size(), unlocked.size(), active.size(), mastery.size(), cat.cards.size()});
  p.cards.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    Card c;
    c.id = k;
    c.name = row_name(&cat.cards, k);
    c.level = integer(at(level, k));
    c.copies = integer(at(count, k));
    c.unlocked = flag(at(unlocked, k));
    c.equipped = flag(at(active, k));
    c.mastery = flag(at(mastery, k));
    p.cards.push_back(std::move(c));
  }

  // Labs.
  const auto& research_level = arr(root, "researchLevel");
  const auto& lab_active = arr(root, "labActiveBool");
  const auto& lab_research = arr(root, "labResearchInt");
  const auto& lab_speed = arr(root, "labSpeedUpSpeed");
  const auto& lab_boost = arr(root, "labSpeedUpRemainingSeconds");
  // Boost times do not add slots; they are read only for slots that one of the other three arrays
  // reaches.
  n = std::max({lab_active.size(), lab_research.size(), lab_speed.size()});
  for (std::size_t k = 0; k < n; ++k) {
    Lab lab;
    lab.slot = k;
    lab.active = flag(at(lab_active, k));
    lab.research_id = id_of(at(lab_research, k));
    if (lab.research_id) {
      lab.name = row_name(&cat.research, *lab.research_id);
      // The level is looked up by research id, not by slot. The id comes from the save and may
      // exceed the array, so it is checked before indexing.
      lab.level = *lab.research_id < research_level.size() ? integer(&research_level[*lab.research_id]) : std::nullopt;
    }
    lab.speed = number(at(lab_speed, k));
    lab.boost_remaining_seconds = number(at(lab_boost, k));
    p.labs.push_back(std::move(lab));
  }

  // Research. Active labs by research id, gathered in one pass in lab order.
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> active_by_research;
  // Needs the labs built above. Slots are added in rising order, so if slots 0 and 3 are both
  // active on research 7, that research lists 0, 3.
  for (const auto& lab : p.labs)
    if (lab.active == std::optional<bool>(true) && lab.research_id) active_by_research[*lab.research_id].push_back(lab.slot);
  const auto& progress = arr(root, "researchPercentComplete");
  const auto& completed = arr(root, "researchCompleteDate");
  p.research.reserve(research_level.size());
  // Only researchLevel decides how many entries there are. Progress and dates are matched by
  // position, and unlike cards the list is not extended to the catalogue's length.
  for (std::size_t k = 0; k < research_level.size(); ++k) {
    Research r;
    r.id = k;
    r.name = row_name(&cat.research, k);
    r.catalog_max = row_max(&cat.research, k);
    r.level = integer(&research_level[k]);
    // Progress is kept only as a fraction from 0 to 1, both ends included. Anything outside, or
    // not a number, leaves it empty instead of being clamped.
    if (auto v = number(at(progress, k)); v && *v >= 0 && *v <= 1) r.progress = v;
    if (auto it = active_by_research.find(k); it != active_by_research.end()) r.active_slots = it->second;
    if (const Json* d = at(completed, k)) r.saved_date = date(*d);
    p.research.push_back(std::move(r));
  }

  // Research history.
  if (const Json* labs = member(root, "completedLabs"); labs && labs->is_array()) {
    for (const auto& e : *labs) {
      const Json* f = member(e, "fields");
      CompletedResearch c;
      // An entry without readable fields still adds an empty record, so the history keeps the same
      // length and order as the save.
      if (f) {
        c.id = id_of(member(*f, "LabNumber"));
        if (c.id) c.name = row_name(&cat.research, *c.id);
        c.level = integer(member(*f, "Level"));
        if (const Json* d = member(*f, "DateCompleted")) c.date = date(*d);
      }
      p.research_history.push_back(std::move(c));
    }
  }

  // Workshop.
  struct Fields3 {
    const char* category;
    const char* level;
    const char* saved;
    const char* unlock;
    // The pointer to member lets one loop fill the three workshop parts of the profile; adding a
    // category means adding a row to the table below.
    Workshop GameProfile::*target;
  };
  static const Fields3 categories[] = {
      {"attack", "upgradeWorkshopLevel", "upgradeLevel", "upgradeTierUnlocked", &GameProfile::attack},
      {"defense", "upgradeWorkshopDefenseLevel", "upgradeDefenseLevel", "upgradeDefenseTierUnlocked",
       &GameProfile::defense},
      {"utility", "upgradeWorkshopUtilityLevel", "upgradeUtilityLevel", "upgradeUtilityTierUnlocked",
       &GameProfile::utility},
  };
  for (const auto& c : categories) {
    const CatalogRows* rows = cat.workshop_rows(c.category);
    const auto& workshop_level = arr(root, c.level);
    const auto& saved_level = arr(root, c.saved);
    // The catalogue can be missing for a category, in which case the saved arrays alone set the
    // count and the names and maxima stay empty.
    std::size_t m = std::max({workshop_level.size(), saved_level.size(), rows ? rows->size() : std::size_t{0}});
    Workshop& w = p.*(c.target);
    for (std::size_t k = 0; k < m; ++k) {
      Upgrade u;
      u.id = k;
      u.name = row_name(rows, k);
      u.catalog_max = row_max(rows, k);
      u.workshop_level = integer(at(workshop_level, k));
      u.saved_run_level = integer(at(saved_level, k));
      w.upgrades.push_back(std::move(u));
    }
    for (const auto& g : arr(root, c.unlock)) w.unlock_groups.push_back(flag(&g));
  }

  // Scalars and sections.
  p.source = "save";
  p.identity = std::move(ident);
  p.source_device = std::string(device);
  p.acquired_at = std::string(acquired_at);
  p.sha256 = hash(input);
  p.compressed_bytes = input.size();
  p.save_version = integer(member(root, "versionNumber"));
  p.data_version = integer(member(root, "dataVersion"));
  p.save_revision = integer(member(root, "saveRevision"));
  p.card_slots = integer(member(root, "slotsUnlocked"));
  if (const Json* d = member(root, "lastCloudSaveTime")) p.last_cloud_save = date(*d);
  p.catalog_revision = cat.revision;
  p.catalog_source = cat.source;
  p.catalog_source_version = cat.source_version;
  // The sections from here on are passed through by name without interpretation, apart from raw
  // dates becoming text. Arrays keep their shape and lower bounds as decoded.
  p.card_presets = section(root, {"currentPreset", "presetName", "slotPresetCardAssignedBool", "slotPresetCardInt"});
  p.progression = section(root, {"coins", "gems", "stones", "medals", "highestWaveThisTier",
                                 "highestCoinsEarnedThisTier", "highestCellsEarnedThisTier", "roundsStartedThisTier"});
  p.saved_run = section(root, {"currentTier", "currentWave", "cash", "upgradeLevel", "upgradeDefenseLevel",
                               "upgradeUtilityLevel", "demonModeUsedThisRound", "demonModeOffCooldown",
                               "demonModeWavesUntilRefresh", "demonTimer", "nukeUsedThisRound", "nukeOffCooldown",
                               "nukeWavesUntilRefresh"});
  p.claims = section(root, {"completedMissionsThisWeek", "completedMissionsTotal", "boxClaimed", "weekMonday",
                            "guildChestClaimedWeek"});
  p.modules = section(root, {"moduleEquipped", "slotLevels", "moduleCannonShards", "moduleArmorShards",
                             "moduleGeneratorShards", "moduleCoreShards", "moduleRerollCurrency",
                             "currentModulePreset"});
  p.ultimate_weapons = section(root, {"ultimateWeaponUnlocked", "ultimateWeaponLevel", "ultimateWeaponPlusUnlocked",
                                      "ultimateWeaponPlusLevel"});
  return p;
}

// Fails only when decoding or selecting the root fields fails; the decoder's error text is passed
// on unchanged. Odd or missing values inside the root do not fail the parse.
std::expected<GameProfile, std::string> GameProfile::parse(std::string_view save, std::string_view device,
                                                           std::string_view acquired_at) {
  auto decoded = nrbf::decode(save);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto root = decoded->select(export_::root_field_names());
  if (!root) return std::unexpected(std::move(root.error()));
  Identity id = model::identity(*root, device);
  std::vector<std::string> warnings;
  // Must run before the identity is moved into build on the next line, as the check reads its
  // player_id.
  if (!id.player_id) warnings.emplace_back(WARN_NO_PLAYER_ID);
  GameProfile p = build(*root, std::move(id), std::move(warnings), save, device, acquired_at);
  p.decoded_bytes = decoded->decoded_bytes();
  p.root_fields = decoded->root_members();
  p.object_count = decoded->object_count();
  return p;
}

// The tool export counterpart of parse, with the same builder and so the same profile layout. A
// missing Player ID adds no warning here; the identity just has device scope.
std::expected<GameProfile, std::string> GameProfile::from_tool_export(std::string_view bytes, std::string_view device,
                                                                      std::string_view acquired_at) {
  auto r = export_::read(bytes, acquired_at);
  if (!r) return std::unexpected(std::move(r.error()));
  Identity id = model::identity(r->fields.root, device);
  GameProfile p = build(r->fields.root, std::move(id), {}, bytes, device, acquired_at);
  // Overrides what build set. The export is not decoded into a larger form, so its decoded size
  // equals its input size and there are no decoded objects to count.
  p.source = "tool_export";
  p.decoded_bytes = bytes.size();
  p.root_fields = r->fields.keys;
  p.object_count = 0;
  p.tool_export = std::move(r->meta);
  return p;
}

// Writes every field, using null for absent values, so the set of top-level keys is the same for a
// save and an export.
Json GameProfile::to_json() const {
  Json j = Json::object();
  j["schema_version"] = schema_version;
  j["source"] = source;
  j["identity"] = identity.to_json();
  j["source_device"] = source_device;
  j["acquired_at"] = acquired_at;
  j["sha256"] = sha256;
  j["compressed_bytes"] = compressed_bytes;
  j["decoded_bytes"] = decoded_bytes;
  j["root_fields"] = root_fields;
  j["object_count"] = object_count;
  j["save_version"] = opt(save_version);
  j["data_version"] = opt(data_version);
  j["save_revision"] = opt(save_revision);
  j["last_cloud_save"] = opt_date(last_cloud_save);
  j["catalog_revision"] = catalog_revision;
  j["catalog_source"] = catalog_source;
  j["catalog_source_version"] = catalog_source_version;
  j["warnings"] = warnings;
  Json cards_json = Json::array();
  for (const auto& c : cards)
    cards_json.push_back(Json{{"copies", opt(c.copies)},
                              {"equipped", opt(c.equipped)},
                              {"id", c.id},
                              {"level", opt(c.level)},
                              {"mastery", opt(c.mastery)},
                              {"name", opt(c.name)},
                              {"unlocked", opt(c.unlocked)}});
  j["cards"] = std::move(cards_json);
  j["card_slots"] = opt(card_slots);
  j["card_presets"] = card_presets;
  Json research_json = Json::array();
  for (const auto& r : research)
    research_json.push_back(Json{{"active_slots", r.active_slots},
                                 {"catalog_max", opt(r.catalog_max)},
                                 {"id", r.id},
                                 {"level", opt(r.level)},
                                 {"name", opt(r.name)},
                                 {"progress", opt(r.progress)},
                                 {"saved_date", opt_date(r.saved_date)}});
  j["research"] = std::move(research_json);
  Json labs_json = Json::array();
  for (const auto& l : labs)
    labs_json.push_back(Json{{"active", opt(l.active)},
                             {"boost_remaining_seconds", opt(l.boost_remaining_seconds)},
                             {"level", opt(l.level)},
                             {"name", opt(l.name)},
                             {"research_id", opt(l.research_id)},
                             {"slot", l.slot},
                             {"speed", opt(l.speed)}});
  j["labs"] = std::move(labs_json);
  Json history = Json::array();
  for (const auto& h : research_history)
    history.push_back(Json{{"date", opt_date(h.date)}, {"id", opt(h.id)}, {"level", opt(h.level)}, {"name", opt(h.name)}});
  j["research_history"] = std::move(history);
  j["workshop"] = Json{{"attack", workshop_json(attack)}, {"defense", workshop_json(defense)}, {"utility", workshop_json(utility)}};
  j["progression"] = progression;
  j["saved_run"] = saved_run;
  j["claims"] = claims;
  j["modules"] = modules;
  j["ultimate_weapons"] = ultimate_weapons;
  j["tool_export"] = tool_export ? tool_export->to_json() : Json(nullptr);
  j["tool_export_error"] = opt(tool_export_error);
  return j;
}

}  // namespace game_profile::model
