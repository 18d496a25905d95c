#pragma once
// The application's one SQLite store: claims, settings and daily health rows. One
// connection behind one poisonable mutex; every operation holds it from its first statement
// to its last, so the database lock is always the innermost lock of the process. Errors are
// SQLite's own text; once open, one of a file another program holds or of a damaged file goes
// on to name the file and say what to do.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/sync.hpp"
#include "util/time.hpp"

struct sqlite3;

namespace health {

// One row of `health_days` as read back.
struct StoredDay {
  std::string day;         // "%Y-%m-%d"
  std::string state_json;  // compact JSON of the day's counters
  bool sent = false;       // any non-zero integer reads as true
};

}  // namespace health

namespace db {

using Json = util::json::Json;

// Error text of every operation once a holder failed inside the lock.
inline constexpr std::string_view POISONED = "poisoned lock: another task failed inside";

// The newest schema this build understands (PRAGMA user_version). A file stamped with a
// larger number was written by a newer program and is refused rather than altered.
inline constexpr int SCHEMA_VERSION = 1;

// Largest backup document `read_backup_file` accepts.
inline constexpr std::size_t BACKUP_MAX_BYTES = 64u * 1024u * 1024u;

// One row of `claims`.
struct Claim {
  std::int64_t id = 0;
  std::string timestamp;
  std::string automation_name;
  std::string gem_type;
  std::optional<std::string> template_name;  // column `template`
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  std::optional<double> confidence;
  bool dry_run = false;
  std::int64_t gem_amount = 0;

  // The free-form JSON object with the ten column names as keys (sorted); none -> null.
  Json to_json() const;
};

class Database {
 public:
  // Opens (creating when missing) the database file, sets WAL and the busy timeout, creates
  // the schema and runs the reward migration in one immediate transaction. The folder is
  // created 0700 and a new file 0600. A file that is not SQLite, is damaged, is locked
  // beyond the busy timeout or carries a newer schema is refused unchanged.
  static std::expected<std::shared_ptr<Database>, std::string> open(
      const std::filesystem::path& path, std::chrono::milliseconds busy_timeout = std::chrono::seconds(5));

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Settings: one JSON value per exact key.
  std::expected<std::optional<Json>, std::string> get_setting(std::string_view key);
  std::expected<void, std::string> set_setting(std::string_view key, const Json& value);
  // All or nothing, in one transaction.
  std::expected<void, std::string> set_settings(const std::map<std::string, Json>& values);
  // Every key except those beginning with "engine.", sorted; unreadable rows left out.
  std::expected<Json, std::string> get_all_settings();
  // Names whose "automation.{name}.enabled" is exactly true, ordered by key.
  std::expected<std::vector<std::string>, std::string> enabled_automation_names();

  // Claims.
  std::expected<Claim, std::string> record_claim(const Json& event);
  // Newest first; a negative limit means no limit, a negative offset counts as 0.
  std::expected<std::vector<Claim>, std::string> get_claims(std::int64_t limit, std::int64_t offset);
  // {"deleted", "kept", "total_before"}. Dry-run and real claims are paired only among
  // themselves.
  std::expected<Json, std::string> cleanup_moving_gem_duplicates(std::int64_t window_seconds);
  // Gem type (cut to 48 characters) -> gems of the real claims of that UTC day.
  std::expected<Json, std::string> earned_on(std::string_view day);

  // Dashboard statistics (eight keys, sorted).
  std::expected<Json, std::string> get_stats();

  // Daily health rows.
  std::expected<std::optional<health::StoredDay>, std::string> health_day(std::string_view day);
  std::expected<std::vector<health::StoredDay>, std::string> health_days();  // newest first
  std::expected<void, std::string> save_health_day(std::string_view day, std::string_view state_json);
  std::expected<void, std::string> prune_health_days(std::string_view before_day);
  std::expected<void, std::string> mark_health_day_sent(std::string_view day);

  // Backup document version 2, and its restore in one transaction. The import checks the
  // whole document before it touches anything.
  std::expected<Json, std::string> export_database();
  std::expected<Json, std::string> import_database(const Json& document);

  // Copies everything the write-ahead log holds into the database file and empties the log,
  // so the file alone is whole after an orderly stop (the process may end without closing).
  std::expected<void, std::string> checkpoint();

  // Marks the lock as a failed holder would; every later operation fails. For tests of
  // the poisoned state.
  void poison();

  struct Connection;  // the SQLite handle and its prepared statements

 private:
  Database(std::filesystem::path path, std::unique_ptr<Connection> connection);
  std::filesystem::path path_;
  util::Poisonable<std::unique_ptr<Connection>> conn_;
};

// Reads a backup file with a real byte limit (FIFOs and devices included) and parses it
// strictly: duplicate keys and deep nesting are refused.
std::expected<Json, std::string> read_backup_file(const std::filesystem::path& path,
                                                  std::size_t max_bytes = BACKUP_MAX_BYTES);

// Reward rules shared by the migration, the claims store and the import.
std::expected<std::int64_t, std::string> historical_reward(std::string_view automation_name,
                                                          std::string_view timestamp, bool dry_run);
std::expected<std::int64_t, std::string> corrected_static_reward(std::int64_t amount,
                                                                std::string_view automation_name,
                                                                std::optional<std::string_view> template_name,
                                                                std::string_view timestamp);
std::expected<std::int64_t, std::string> imported_reward(const Json& claim, std::string_view automation_name,
                                                        std::string_view timestamp, bool dry_run);
// RFC 3339 with any offset, else "%Y-%m-%d %H:%M:%S%.f" or "%Y-%m-%dT%H:%M:%S%.f" as UTC.
std::expected<util::time::TimePoint, std::string> parse_claim_timestamp(std::string_view text);

// Recreates `claims` with the current constraints inside the caller's transaction.
std::expected<void, std::string> rebuild_claims_table(sqlite3* connection);

}  // namespace db
