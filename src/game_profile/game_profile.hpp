#pragma once
// The game profile service: one worker keeps the selected device's player profile up to
// date from its save (or tool export), caches the raw input privately, and answers the
// window at once with a snapshot of its state.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "game_profile/export.hpp"
#include "game_profile/model.hpp"
#include "util/json.hpp"
#include "util/sync.hpp"
#include "util/time.hpp"

namespace db {
class Database;
}

namespace game_profile {

using Json = util::json::Json;
using ArcProfile = std::shared_ptr<const model::GameProfile>;
namespace fs = std::filesystem;

inline constexpr std::string_view LOG_TARGET = "app_lib::game_profile";
inline constexpr std::string_view CACHE_DIR = "game-profiles";
inline constexpr std::size_t MANIFEST_LIMIT = 8192;
inline constexpr std::size_t INPUT_LIMIT = 16u << 20;
inline constexpr std::size_t KEEP_PER_KIND = 5;
inline constexpr std::chrono::seconds REFRESH_INTERVAL{120};
inline constexpr std::int64_t STALE_AFTER_SECONDS = 600;

// Shown when the save is encrypted and the game writes no tool export yet.
inline constexpr std::string_view ENCRYPTED_SAVE =
    "This game version encrypts its save, and the game\u2019s tool export is not turned on yet. In the game, open "
    "Settings and tap your Player ID five times.";

// How the device link begins its answer for a phone that holds no save file of the game (the
// phone answered; the game has not saved on it yet).
inline constexpr std::string_view SAVE_NOT_FOUND_LEAD = "Save file not found at ";

// ---- the private cache -----------------------------------------------------------------

std::expected<void, std::string> private_dir(const fs::path& dir);
std::expected<void, std::string> atomic_write(const fs::path& path, std::string_view bytes);
std::expected<std::string, std::string> read_bounded(const fs::path& path, std::size_t limit);
std::expected<std::string, std::string> read_tool_export(const fs::path& dir, std::string_view account_key,
                                                         std::string_view digest);

// Names a device's latest profile input.
struct Manifest {
  std::int64_t schema_version = 1;
  std::string device, account_key, sha256, acquired_at;
  std::optional<export_::ToolExport> tool_export;
  std::string source;  // "" counts as "save"

  static Manifest of(const model::GameProfile& profile);
  std::string to_text() const;  // compact, keys in declared order
  static std::expected<Manifest, std::string> parse(std::string_view text);
};

std::expected<void, std::string> save_cache(const fs::path& dir, const model::GameProfile& profile,
                                            std::string_view input, std::optional<std::string_view> export_bytes);

struct CacheLoad {
  enum class Kind { None, Invalid, Loaded } kind = Kind::None;
  std::optional<model::GameProfile> profile;
};
CacheLoad load_cache(const fs::path& dir, std::string_view serial);

std::expected<void, std::string> prune_cache(const fs::path& dir, std::string_view account_key);

// ---- the service -----------------------------------------------------------------------

// "adb_device" trimmed; empty (automatic) when absent, of another type or unreadable.
std::string selected(db::Database& db);

struct State {
  std::string selected_device;
  std::optional<std::string> error;
  std::optional<std::string> last_attempt_at;
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t generation = 0;
  ArcProfile profile;
  bool requested = true;
  bool refreshing = false;
  // Set when the worker could not start: no refresh can ever run, so nothing is requested.
  std::optional<std::string> worker_failure;
};

struct Snapshot {
  bool debug_mode = false;
  std::string selected_device;
  std::uint64_t generation = 0;
  bool refreshing = false;
  std::string status;
  std::optional<std::string> error;
  bool needs_tool_export = false;
  // The phone answered but has no save of the game: no connection fault.
  bool save_missing = false;
  std::optional<std::string> last_attempt_at;
  std::optional<std::int64_t> age_seconds;
  bool stale = true;
  std::int64_t refresh_interval_seconds = REFRESH_INTERVAL.count();
  ArcProfile profile;

  // Keys sorted at every level.
  Json to_json() const;
  static Snapshot of(const State& state, util::time::TimePoint now);
};

struct ToolExportText {
  export_::ToolExport meta;
  std::string text;
};

class ProfileService : public std::enable_shared_from_this<ProfileService> {
 public:
  static std::shared_ptr<ProfileService> start(std::shared_ptr<db::Database> db, const fs::path& data_dir);

  Snapshot snapshot();
  Snapshot request_refresh();
  void selection_changed();
  std::expected<std::optional<ToolExportText>, std::string> tool_export();
  // Signals the worker; it ends after its current cycle, whose result is dropped.
  void shutdown();
  // After shutdown: waits up to `limit` for the worker to end; true once it has. An owner that
  // then changes what the worker reads (the process environment the adb client passes on,
  // the device it talks to) must wait first.
  bool wait_until_stopped(std::chrono::milliseconds limit);

  const fs::path& dir() const { return dir_; }

  ProfileService(std::shared_ptr<db::Database> db, fs::path dir);

 private:
  using Guard = util::Poisonable<State>::Guard;
  Guard lock();
  void sync_selection();
  void change_selection(State& s, std::string selection);
  bool current(const std::string& selection, std::uint64_t generation);
  void publish(const std::string& selection, std::uint64_t generation,
               std::expected<model::GameProfile, std::string> result);
  void run();
  void step();

  fs::path dir_;
  std::shared_ptr<db::Database> db_;
  util::Poisonable<State> state_;
  std::condition_variable wake_;
  std::atomic<bool> shutdown_{false};
  std::mutex stopped_mutex_;
  std::condition_variable stopped_changed_;
  bool stopped_ = false;
};

namespace testing {
// The next ProfileService::start behaves as if its thread could not be created.
void fail_next_worker_start(std::string error);
}  // namespace testing

}  // namespace game_profile
