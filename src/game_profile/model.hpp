#pragma once
// The player profile built from a decoded save or from the game's tool export, with names
// and maximum levels from a built-in catalogue. Content problems never fail a build: they
// become nulls, empty lists or warnings.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game_profile/export.hpp"
#include "util/json.hpp"

namespace game_profile::model {

using Json = util::json::Json;

inline constexpr std::string_view WARN_NO_PLAYER_ID = "Player ID is absent; this snapshot is isolated by device.";
inline constexpr std::string_view WARN_NO_OWNERSHIP = "Card ownership flags are missing; ownership is unknown.";
inline constexpr std::string_view WARN_DATA_VERSION =
    "This save uses a different data version from the original mapping sample. Unknown fields and IDs are "
    "preserved.";

struct Identity {
  std::string account_key;
  std::optional<std::string> player_id;
  std::optional<std::string> display_name;
  std::string scope;  // "player" or "device"
  Json to_json() const;
};

struct SavedDate {
  std::string raw;
  std::string kind;  // "unspecified", "utc" or "local"
  std::optional<std::string> utc;
  Json to_json() const;
};

struct Card {
  std::uint64_t id = 0;
  std::optional<std::string> name;
  std::optional<std::int64_t> level, copies;
  std::optional<bool> unlocked, equipped, mastery;
};

struct Lab {
  std::uint64_t slot = 0;
  std::optional<bool> active;
  std::optional<std::uint64_t> research_id;
  std::optional<std::string> name;
  std::optional<std::int64_t> level;
  std::optional<double> speed, boost_remaining_seconds;
};

struct Research {
  std::uint64_t id = 0;
  std::optional<std::string> name;
  std::optional<std::int64_t> level, catalog_max;
  std::optional<double> progress;
  std::vector<std::uint64_t> active_slots;
  std::optional<SavedDate> saved_date;
};

struct CompletedResearch {
  std::optional<std::uint64_t> id;
  std::optional<std::string> name;
  std::optional<std::int64_t> level;
  std::optional<SavedDate> date;
};

struct Upgrade {
  std::uint64_t id = 0;
  std::optional<std::string> name;
  std::optional<std::int64_t> workshop_level, saved_run_level, catalog_max;
};

struct Workshop {
  std::vector<Upgrade> upgrades;
  std::vector<std::optional<bool>> unlock_groups;
};

struct CatalogRow {
  std::uint64_t id = 0;
  std::optional<std::string> name;
  std::optional<std::int64_t> max_level;
};

// Rows of one kind; a row is found by id as the first row holding that id.
struct CatalogRows {
  std::vector<CatalogRow> rows;
  bool ids_are_positions = false;  // rows[i].id == i throughout: look-ups by index
  const CatalogRow* find(std::uint64_t id) const;
  std::size_t size() const { return rows.size(); }
  const CatalogRow& operator[](std::size_t i) const { return rows[i]; }
};

struct Catalog {
  std::string revision, source, source_version;
  CatalogRows cards, research;
  std::vector<std::pair<std::string, CatalogRows>> workshop;
  const CatalogRows* workshop_rows(std::string_view category) const;
};

// Read once, on first use, from the text built into the program.
const Catalog& catalog();

struct GameProfile {
  std::int64_t schema_version = 1;
  std::string source = "save";
  Identity identity;
  std::string source_device;
  std::string acquired_at;
  std::string sha256;
  std::uint64_t compressed_bytes = 0, decoded_bytes = 0, root_fields = 0, object_count = 0;
  std::optional<std::int64_t> save_version, data_version, save_revision;
  std::optional<SavedDate> last_cloud_save;
  std::string catalog_revision, catalog_source, catalog_source_version;
  std::vector<std::string> warnings;
  std::vector<Card> cards;
  std::optional<std::int64_t> card_slots;
  Json card_presets = Json::object();
  std::vector<Research> research;
  std::vector<Lab> labs;
  std::vector<CompletedResearch> research_history;
  Workshop attack, defense, utility;
  Json progression = Json::object(), saved_run = Json::object(), claims = Json::object(),
       modules = Json::object(), ultimate_weapons = Json::object();
  std::optional<export_::ToolExport> tool_export;
  std::optional<std::string> tool_export_error;

  // Keys sorted at every level.
  Json to_json() const;

  static std::expected<GameProfile, std::string> parse(std::string_view save, std::string_view device,
                                                       std::string_view acquired_at);
  static std::expected<GameProfile, std::string> from_tool_export(std::string_view bytes, std::string_view device,
                                                                  std::string_view acquired_at);
  static GameProfile build(const Json& root, Identity identity, std::vector<std::string> warnings,
                           std::string_view input, std::string_view device, std::string_view acquired_at);
};

Identity identity(const Json& root, std::string_view device);
std::string hash(std::string_view bytes);
// The values of a decoder-style one-dimensional, zero-based array; empty for anything else.
const Json::array_t& arr(const Json& root, std::string_view name);
std::optional<SavedDate> date(const Json& value);
Json safe_numbers(const Json& value);

}  // namespace game_profile::model
