#pragma once
// Update checks: the maker's manifest, the release for Linux, the status of the last check
// (kept in the settings store), dismissal of an offered version and the download link.
// Nothing checks by itself: a check runs only when the window asks.
#include <yaml-cpp/yaml.h>

#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host.hpp"
#include "http.hpp"
#include "util/json.hpp"

namespace db {
class Database;
}

namespace updates {

using Json = util::json::Json;
using Ordered = util::json::Ordered;

inline constexpr std::string_view DEFAULT_MANIFEST_URL = "https://downloads.mavrikon.example/downloads/manifest.json";
inline constexpr std::string_view DEFAULT_DOWNLOAD_URL = "https://api.mavrikon.example/links/download/linux/latest";
inline constexpr std::string_view MANIFEST_URL_ENV = "MAVRIKON_UPDATES_MANIFEST_URL";
inline constexpr std::string_view DOWNLOAD_URL_ENV = "MAVRIKON_UPDATES_DOWNLOAD_URL";
inline constexpr std::string_view PLATFORM = "linux";
inline constexpr std::string_view PLATFORM_NAME = "Linux";
inline constexpr std::string_view CACHE_KEY = "updates.cache";
inline constexpr std::string_view DISMISSED_KEY = "updates.dismissed_version";
// A manifest is a few hundred bytes; anything beyond this is not one.
inline constexpr std::size_t MANIFEST_MAX_BYTES = 1u << 20;

// ---- manifest ---------------------------------------------------------------------------

struct Release {
  std::optional<std::string> version;
  std::optional<std::string> platform;
  std::optional<bool> available;
  std::optional<std::string> released_at;
  std::optional<std::string> url;
  std::optional<std::string> sha256;
  std::optional<std::string> checksum_sha256;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> notes_url;
  std::optional<std::string> status_note;
  std::shared_ptr<const Release> windows;  // read, not used
};

struct ManifestDownloads {
  std::optional<Release> windows;
  std::optional<Release> linux;
};

struct DownloadManifest {
  std::optional<Release> latest;  // read, not used
  std::optional<ManifestDownloads> downloads;
};

// Strict at every depth: duplicate keys and known keys of the wrong type fail the whole
// manifest; unknown keys are skipped.
std::expected<DownloadManifest, std::string> read_manifest(std::string_view text);

// ---- status records -----------------------------------------------------------------------

enum class UpdateStateName { Unknown, Checking, UpToDate, Available, Unavailable, Error };
std::string_view state_text(UpdateStateName state);
std::optional<UpdateStateName> parse_state(std::string_view text);

struct UpdateError {
  std::string code;
  std::string message;
  std::optional<std::uint16_t> status;  // the manifest answer's HTTP status
  Ordered to_json() const;
};

struct UpdateOpenResult {
  bool ok = true;
  std::string url;
  Ordered to_json() const;
};

struct UpdateStatus {
  bool ok = true;
  UpdateStateName state = UpdateStateName::Unknown;
  std::string current_version;
  std::optional<std::string> platform;
  std::optional<std::string> latest_version;
  std::optional<std::string> released_at;
  std::optional<std::string> notes_url;
  std::optional<std::string> artifact_url;
  std::optional<std::string> download_url;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> checked_at;  // UTC, whole seconds, "Z"
  std::optional<std::string> dismissed_version;
  std::optional<UpdateError> error;

  // Declared order; absent fields left out.
  Ordered to_json() const;
  // ok, state and current_version required; the manifest's strictness otherwise.
  static std::expected<UpdateStatus, std::string> from_json(const Json& value);
  // "unavailable" with the code update_manifest_error and the message, checked now.
  static UpdateStatus unavailable(std::string current_version, std::string message);
};

// ---- versions -------------------------------------------------------------------------------

// At least four numbers: trimmed, leading "v"s and everything from the first "-" dropped,
// split at "." and "+", each piece's leading digits (0 when none or too large).
std::vector<std::uint64_t> normalize_version(std::string_view text);
// Greater: left is the newer version. Equal numbers: a release beats a pre-release.
std::strong_ordering compare_mavrikon_versions(std::string_view left, std::string_view right);

// ---- the manager ------------------------------------------------------------------------------

struct UpdateConfig {
  std::string manifest_url;
  std::string download_url;
  std::string current_version;
  std::string platform = std::string(PLATFORM);

  // The environment first (as set, an empty value included), then the "updates" section,
  // then the defaults.
  static UpdateConfig from_yaml(const YAML::Node& document, std::string_view current_version);
};

// The section's key as trimmed text, when it is text that is not blank.
std::optional<std::string> yaml_string(const YAML::Node& section, const std::string& key);

class UpdateManager {
 public:
  // Never fails: without any HTTP client every check answers update_network_error.
  UpdateManager(std::shared_ptr<db::Database> db, UpdateConfig config);

  UpdateStatus check() const;
  UpdateStatus status() const;
  UpdateStatus dismiss() const;
  std::optional<std::string> dismissed_version() const;
  std::expected<UpdateOpenResult, UpdateError> open_download() const;

  const UpdateConfig& config() const { return config_; }

 private:
  UpdateStatus fetch() const;
  std::shared_ptr<db::Database> db_;
  UpdateConfig config_;
  std::optional<http::Client> client_;
  std::string client_error_;
};

std::expected<void, std::string> store_setting(db::Database& db, const UpdateStatus& status);
// "engine-event" with {"event": "update_status_changed", "status": ...}.
void emit_update_status(host::AppHandle& app, const UpdateStatus& status);

namespace testing {
// Makes the manager's client builders fail, as without any trust store.
void fail_clients(bool fail);
}  // namespace testing

}  // namespace updates
