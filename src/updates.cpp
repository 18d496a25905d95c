/*
 * Fetches a release manifest, compares its Linux entry with the running version and reports the
 * outcome as an UpdateStatus. The typed readers throw Unreadable on a wrong type, and
 * read_manifest and UpdateStatus::from_json turn that into an error value. check() goes to the
 * network and its result is cached in the database, except when no real address is configured.
 * status() answers from that cache without a request and corrects whatever depends on the running
 * version; dismiss() and open_download() start from status().
 */
#include "updates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "config.hpp"
#include "db.hpp"
#include "logging.hpp"
#include "process.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace updates {

namespace {

constexpr std::string_view LOG_TARGET = "app_lib::updates";

// Read only while a client is being built, so it has no effect on an UpdateManager that already
// exists.
std::atomic<bool> clients_fail{false};

// ---- strict typed reading -----------------------------------------------------------------

struct Unreadable {
  // Carries the reason from a nested reader up to the function that catches it, so the readers
  // between need no error checks of their own.
  std::string message;
};

[[noreturn]] void refuse(std::string message) { throw Unreadable{std::move(message)}; }

// An absent key and an explicit null both give nullptr, which makes them equal for all the readers
// below. The pointer refers into the given object and is valid only as long as that object is.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// None means absent or null, while an empty string is a value. A wrong type abandons the whole
// document, not just this field.
std::optional<std::string> text_of(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) refuse(fmt::format("\"{}\" must be a string", key));
  return v->get<std::string>();
}

std::optional<bool> bool_of(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) refuse(fmt::format("\"{}\" must be a boolean", key));
  return v->get<bool>();
}

std::optional<std::uint64_t> unsigned_of(const Json& object, std::string_view key, std::uint64_t max) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  // Integers only as written: -1, 2.5 and "3" are refused.
  if (!v->is_number_unsigned() || v->get<std::uint64_t>() > max)
    refuse(fmt::format("\"{}\" must be an unsigned integer", key));
  // The test above requires the library's unsigned number type, which parsing gives to nonnegative
  // integers. A value built in code from a signed int would be refused even when positive.
  return v->get<std::uint64_t>();
}

const Json* object_of(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) return nullptr;
  if (!v->is_object()) refuse(fmt::format("\"{}\" must be an object", key));
  return v;
}

// Every field is optional here, so an empty object is a readable release; fetch() decides which
// fields it cannot do without.
Release release_from(const Json& r) {
  Release out;
  out.version = text_of(r, "version");
  out.platform = text_of(r, "platform");
  out.available = bool_of(r, "available");
  out.released_at = text_of(r, "released_at");
  out.url = text_of(r, "url");
  out.sha256 = text_of(r, "sha256");
  out.checksum_sha256 = text_of(r, "checksumSha256");
  out.size_bytes = unsigned_of(r, "size_bytes", UINT64_MAX);
  out.notes_url = text_of(r, "notes_url");
  out.status_note = text_of(r, "status_note");
  // The nested entry is read by the same rules. It is held by pointer because a Release cannot
  // contain another Release by value.
  if (const Json* w = object_of(r, "windows")) out.windows = std::make_shared<const Release>(release_from(*w));
  return out;
}

std::optional<Release> optional_release(const Json& object, std::string_view key) {
  const Json* v = object_of(object, key);
  if (!v) return std::nullopt;
  return release_from(*v);
}

UpdateError error_from(const Json& e) {
  UpdateError out;
  auto code = text_of(e, "code");
  auto message = text_of(e, "message");
  if (!code || !message) refuse("an error needs \"code\" and \"message\"");
  out.code = *code;
  out.message = *message;
  // The limit of 65535 is checked before the cast, so narrowing cannot change the number; 70000
  // would be refused.
  if (auto s = unsigned_of(e, "status", UINT16_MAX)) out.status = static_cast<std::uint16_t>(*s);
  return out;
}

// An empty optional leaves its key out instead of writing null. The readers treat both the same,
// so a written status reads back with the same fields unset.
template <class T>
void put(Ordered& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

std::string now_text() { return util::time::format_rfc3339(util::time::Clock::now(), 0); }

// Latest version and download fields stay unset, so an error status tells nothing about any
// release.
UpdateStatus error_status(const UpdateConfig& config, std::string code, std::string message,
                          std::optional<std::uint16_t> http_status = std::nullopt) {
  UpdateStatus s;
  s.ok = false;
  s.state = UpdateStateName::Error;
  s.current_version = config.current_version;
  s.platform = config.platform;
  s.checked_at = now_text();
  s.error = UpdateError{std::move(code), std::move(message), http_status};
  return s;
}

// The built-in addresses sit under a reserved domain that never resolves: until someone points
// the program at a real manifest there is nothing to check, and that is no error.
bool placeholder_address(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  // The host ends at a port, path, query or fragment mark, and is lowered because host names
  // ignore case.
  std::string host = util::to_lower_ascii(rest.substr(0, rest.find_first_of("/:?#")));
  constexpr std::string_view reserved = "mavrikon.example";
  // A subdomain must be joined by a dot, so a longer name that merely ends in the same letters
  // does not match.
  return host == reserved || (host.size() > reserved.size() && host.ends_with(std::string(".") + std::string(reserved)));
}

UpdateStatus not_configured(const UpdateConfig& config) {
  UpdateStatus s;
  // The state is Unavailable with ok true although an error record is present; here the record
  // explains the state. checked_at stays unset because no check took place.
  s.ok = true;
  s.state = UpdateStateName::Unavailable;
  s.current_version = config.current_version;
  s.platform = config.platform;
  s.error = UpdateError{"update_not_configured",
                        fmt::format("Update checks are not configured. Set manifest_url in the updates section of "
                                    "config.yaml, or {}, to the address of your release manifest.",
                                    MANIFEST_URL_ENV),
                        std::nullopt};
  return s;
}

std::optional<std::string> env_text(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy. An
  // unset variable or one that is not valid UTF-8 gives none.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The reason for a failure goes into error, which is left untouched on success.
std::optional<http::Client> build_client(const http::Settings& settings, std::string& error) {
  if (clients_fail.load()) {
    error = "no trusted root certificates are available";
    return std::nullopt;
  }
  auto c = http::client(settings);
  if (!c) {
    error = c.error();
    return std::nullopt;
  }
  return std::move(*c);
}

}  // namespace

// ---- manifest ---------------------------------------------------------------------------

std::expected<DownloadManifest, std::string> read_manifest(std::string_view text) {
  auto doc = util::json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(std::string("the manifest must be a JSON object"));
  // A wrong type in any field read here rejects the whole manifest, even in the Windows entry that
  // fetch() does not use. Unknown keys are ignored.
  try {
    DownloadManifest m;
    m.latest = optional_release(*doc, "latest");
    if (const Json* d = object_of(*doc, "downloads")) {
      ManifestDownloads downloads;
      downloads.windows = optional_release(*d, "windows");
      downloads.linux = optional_release(*d, "linux");
      m.downloads = std::move(downloads);
    }
    return m;
  } catch (const Unreadable& u) {
    return std::unexpected(u.message);
  }
}

// ---- records ------------------------------------------------------------------------------

std::string_view state_text(UpdateStateName state) {
  // These texts are also the stored form of a status. Changing one makes cached records with the
  // old text unreadable, and status() then falls back to Unknown.
  switch (state) {
    case UpdateStateName::Unknown:
      return "unknown";
    case UpdateStateName::Checking:
      return "checking";
    case UpdateStateName::UpToDate:
      return "up_to_date";
    case UpdateStateName::Available:
      return "available";
    case UpdateStateName::Unavailable:
      return "unavailable";
    case UpdateStateName::Error:
      return "error";
  }
  return "unknown";
}

std::optional<UpdateStateName> parse_state(std::string_view text) {
  // Searching through state_text keeps both directions in agreement, but a new state has to be
  // added to this list as well. The match is exact, including case.
  for (auto s : {UpdateStateName::Unknown, UpdateStateName::Checking, UpdateStateName::UpToDate,
                 UpdateStateName::Available, UpdateStateName::Unavailable, UpdateStateName::Error})
    if (state_text(s) == text) return s;
  return std::nullopt;
}

Ordered UpdateError::to_json() const {
  Ordered out;
  out["code"] = code;
  out["message"] = message;
  put(out, "status", status);
  return out;
}

Ordered UpdateOpenResult::to_json() const {
  Ordered out;
  out["ok"] = ok;
  out["url"] = url;
  return out;
}

Ordered UpdateStatus::to_json() const {
  Ordered out;
  out["ok"] = ok;
  out["state"] = std::string(state_text(state));
  out["current_version"] = current_version;
  put(out, "platform", platform);
  put(out, "latest_version", latest_version);
  put(out, "released_at", released_at);
  put(out, "notes_url", notes_url);
  put(out, "artifact_url", artifact_url);
  put(out, "download_url", download_url);
  put(out, "sha256", sha256);
  put(out, "size_bytes", size_bytes);
  put(out, "checked_at", checked_at);
  put(out, "dismissed_version", dismissed_version);
  if (error) out["error"] = error->to_json();
  return out;
}

std::expected<UpdateStatus, std::string> UpdateStatus::from_json(const Json& v) {
  if (!v.is_object()) return std::unexpected(std::string("a status must be an object"));
  try {
    UpdateStatus s;
    auto ok = bool_of(v, "ok");
    auto state = text_of(v, "state");
    auto current = text_of(v, "current_version");
    // These three have no usable default, so a record without one of them is refused. The throw is
    // caught below and returned as the error.
    if (!ok || !state || !current) refuse("a status needs \"ok\", \"state\" and \"current_version\"");
    auto name = parse_state(*state);
    if (!name) refuse("unknown state " + *state);
    s.ok = *ok;
    s.state = *name;
    s.current_version = *current;
    s.platform = text_of(v, "platform");
    s.latest_version = text_of(v, "latest_version");
    s.released_at = text_of(v, "released_at");
    s.notes_url = text_of(v, "notes_url");
    s.artifact_url = text_of(v, "artifact_url");
    s.download_url = text_of(v, "download_url");
    s.sha256 = text_of(v, "sha256");
    s.size_bytes = unsigned_of(v, "size_bytes", UINT64_MAX);
    s.checked_at = text_of(v, "checked_at");
    s.dismissed_version = text_of(v, "dismissed_version");
    // An error record lacking its code or message makes the entire status unreadable.
    if (const Json* e = object_of(v, "error")) s.error = error_from(*e);
    return s;
  } catch (const Unreadable& u) {
    return std::unexpected(u.message);
  }
}

// For a manifest that was read but offers nothing to install: ok is true, although the error code
// is also used for manifests that could not be read. Tell the two apart by state. The platform is
// left for the caller to fill in.
UpdateStatus UpdateStatus::unavailable(std::string current_version, std::string message) {
  UpdateStatus s;
  s.ok = true;
  s.state = UpdateStateName::Unavailable;
  s.current_version = std::move(current_version);
  s.checked_at = now_text();
  s.error = UpdateError{"update_manifest_error", std::move(message), std::nullopt};
  return s;
}

// ---- versions -------------------------------------------------------------------------------

std::vector<std::uint64_t> normalize_version(std::string_view text) {
  // " v1.4.0-beta.2 " is trimmed, loses its "v" and everything from the first dash, and ends as 1,
  // 4, 0, 0.
  std::string_view t = util::trim_unicode(text);
  while (!t.empty() && t.front() == 'v') t.remove_prefix(1);
  if (auto dash = t.find('-'); dash != std::string_view::npos) t = t.substr(0, dash);
  // Zeros at the end are dropped down to three numbers and the list is then padded to four. A list
  // longer than four therefore ends in a nonzero number, which compare_mavrikon_versions relies
  // on.
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  for (;;) {
    // A plus sign separates like a dot, so "1.2.3+5" gives 1, 2, 3, 5 and ranks above "1.2.3".
    std::size_t end = t.find_first_of(".+", start);
    std::string_view piece = t.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::uint64_t n = 0;
    bool overflow = false;
    for (char c : piece) {
      // Leading digits count and the rest of the piece is skipped: "3rc1" gives 3, while "x" or an
      // empty piece gives 0.
      if (c < '0' || c > '9') break;
      auto digit = static_cast<std::uint64_t>(c - '0');
      // The test is made before multiplying, since afterwards the value would already have
      // wrapped. With n at 1844674407370955161 a digit of 5 just fits and a 6 does not.
      if (n > (UINT64_MAX - digit) / 10) overflow = true;
      if (!overflow) n = n * 10 + digit;
    }
    // A number too large for 64 bits counts as 0, so it cannot make a version look newer.
    out.push_back(overflow ? 0 : n);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  while (out.size() > 3 && out.back() == 0) out.pop_back();
  while (out.size() < 4) out.push_back(0);
  return out;
}

std::strong_ordering compare_mavrikon_versions(std::string_view left, std::string_view right) {
  auto a = normalize_version(left), b = normalize_version(right);
  std::size_t shared = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < shared; ++i)
    if (a[i] != b[i]) return a[i] <=> b[i];
  // The shared numbers are equal, and the longer list ends in a nonzero number, so it is the newer
  // one: 1.2.3.4.1 is above 1.2.3.4.
  if (a.size() != b.size()) return a.size() <=> b.size();
  // The dash was cut off during normalizing, so the original texts are searched. With equal
  // numbers 1.5.0-rc1 is below 1.5.0, while two tagged versions compare as equal whatever their
  // tags.
  bool left_pre = left.find('-') != std::string_view::npos;
  bool right_pre = right.find('-') != std::string_view::npos;
  if (left_pre == right_pre) return std::strong_ordering::equal;
  return left_pre ? std::strong_ordering::less : std::strong_ordering::greater;
}

// ---- configuration --------------------------------------------------------------------------

std::optional<std::string> yaml_string(const YAML::Node& section, const std::string& key) {
  // A blank value counts as not set, so the built-in default applies instead of an empty address.
  auto value = config::text_value(config::key(section, key));
  if (!value) return std::nullopt;
  std::string trimmed(util::trim_unicode(*value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

UpdateConfig UpdateConfig::from_yaml(const YAML::Node& document, std::string_view current_version) {
  YAML::Node section = config::key(document, "updates");
  UpdateConfig c;
  // The environment comes first, then the configuration file, then the built-in default. The file
  // is consulted only when the variable gives nothing.
  c.manifest_url = env_text(MANIFEST_URL_ENV)
                       .or_else([&] { return yaml_string(section, "manifest_url"); })
                       .value_or(std::string(DEFAULT_MANIFEST_URL));
  c.download_url = env_text(DOWNLOAD_URL_ENV)
                       .or_else([&] { return yaml_string(section, "download_url"); })
                       .value_or(std::string(DEFAULT_DOWNLOAD_URL));
  c.current_version = std::string(current_version);
  return c;
}

// ---- the manager ------------------------------------------------------------------------------

UpdateManager::UpdateManager(std::shared_ptr<db::Database> db, UpdateConfig config)
    : db_(std::move(db)), config_(std::move(config)) {
  std::string error;
  // The second settings are tried only if these fail. If both fail the object still exists without
  // a client, and fetch() reports the last reason kept in client_error_.
  client_ = build_client(http::update_first(), error);
  if (client_) return;
  logging::warn(LOG_TARGET, "Could not build update HTTP client with timeout: {}", error);
  client_ = build_client(http::update_second(), error);
  if (client_) return;
  // Update checks are not worth stopping the program for: every check reports this.
  logging::warn(LOG_TARGET, "Could not build update HTTP client: {}", error);
  client_error_ = error;
}

UpdateStatus UpdateManager::fetch() const {
  // This comes before the client test, so an unconfigured program reports just that, even when no
  // client could be built. The result is returned without being cached.
  if (placeholder_address(config_.manifest_url)) return not_configured(config_);
  if (!client_)
    return error_status(config_, "update_network_error", "Could not reach update manifest: " + client_error_);
  http::Request request;
  request.url = config_.manifest_url;
  request.headers = {{"Cache-Control", "no-store"}};
  request.body_limit = MANIFEST_MAX_BYTES;
  auto answer = client_->send(request);
  if (!answer) {
    // An oversized body means the server was reached, so it is reported as a manifest problem and
    // not a network one.
    if (answer.error().kind == http::ErrorKind::BodyTooLarge)
      return error_status(config_, "update_manifest_error", "Could not parse update manifest: " + answer.error().message);
    return error_status(config_, "update_network_error", "Could not reach update manifest: " + answer.error().message);
  }
  // Anything outside 200 to 299 is a failure, including a redirect status that arrives here; the
  // body is then not parsed.
  if (answer->status < 200 || answer->status > 299)
    return error_status(config_, "update_http_error", "Update manifest request failed.",
                        static_cast<std::uint16_t>(answer->status));
  auto manifest = read_manifest(answer->body);
  if (!manifest) return error_status(config_, "update_manifest_error", "Could not parse update manifest: " + manifest.error());

  // A failed save is only logged, and the caller still gets the result. The platform is set after
  // saving, so an unavailable status is cached without it; status() fills it in when reading.
  auto stored = [&](UpdateStatus s) {
    if (auto w = store_setting(*db_, s); !w) logging::warn(LOG_TARGET, "Could not cache update status: {}", w.error());
    s.platform = config_.platform;
    return s;
  };
  // Only the Linux entry under "downloads" counts; "latest" is not consulted. The pointer refers
  // into manifest, which lives until the function returns.
  const Release* release = manifest->downloads && manifest->downloads->linux ? &*manifest->downloads->linux : nullptr;
  if (!release)
    return stored(UpdateStatus::unavailable(
        config_.current_version, fmt::format("The update manifest does not include a {} release.", PLATFORM_NAME)));
  // Comparing the optional itself means a missing "available" is not false, so such a release goes
  // on as available.
  if (release->available == false)
    return stored(UpdateStatus::unavailable(
        config_.current_version,
        release->status_note.value_or(fmt::format("The latest {} release is not available yet.", PLATFORM_NAME))));
  if (!release->version || util::trim_unicode(*release->version).empty())
    return stored(UpdateStatus::unavailable(
        config_.current_version, fmt::format("The latest {} release is missing a version.", PLATFORM_NAME)));

  UpdateStatus s;
  s.ok = true;
  // Only a strictly greater version is an update. Running 1.5.0 against a manifest with 1.4.0
  // gives UpToDate.
  bool newer = compare_mavrikon_versions(*release->version, config_.current_version) == std::strong_ordering::greater;
  s.state = newer ? UpdateStateName::Available : UpdateStateName::UpToDate;
  s.current_version = config_.current_version;
  s.platform = config_.platform;
  s.latest_version = release->version;
  s.released_at = release->released_at;
  s.notes_url = release->notes_url;
  s.artifact_url = release->url;
  // The download link comes from the configuration, whereas the manifest's own address goes into
  // artifact_url.
  s.download_url = config_.download_url;
  // The manifest may give the checksum under either of two keys; "sha256" wins when both are
  // present.
  s.sha256 = release->sha256 ? release->sha256 : release->checksum_sha256;
  s.size_bytes = release->size_bytes;
  s.checked_at = now_text();
  s.dismissed_version = dismissed_version();
  return stored(std::move(s));
}

UpdateStatus UpdateManager::check() const {
  UpdateStatus s = fetch();
  // fetch() caches its release results itself but returns errors unsaved, so they are saved here.
  // They share one key, so an error replaces an earlier Available record.
  if (s.state == UpdateStateName::Error) {
    if (auto w = store_setting(*db_, s); !w)
      logging::warn(LOG_TARGET, "Could not cache update error status: {}", w.error());
  }
  s.platform = config_.platform;
  return s;
}

UpdateStatus UpdateManager::status() const {
  // The cache is skipped here, so a result stored under an earlier real address does not show up
  // once the placeholder is back.
  if (placeholder_address(config_.manifest_url)) {
    UpdateStatus s = not_configured(config_);
    s.dismissed_version = dismissed_version();
    return s;
  }
  UpdateStatus s;
  s.ok = true;
  // Unknown remains when nothing is cached or the cached record cannot be read.
  s.state = UpdateStateName::Unknown;
  if (auto cached = db_->get_setting(CACHE_KEY); cached && *cached) {
    if (auto read = UpdateStatus::from_json(**cached)) s = std::move(*read);
  }
  // The record describes the program that ran at the time of the check, so values that may have
  // changed since are replaced.
  s.current_version = config_.current_version;
  s.platform = config_.platform;
  s.dismissed_version = dismissed_version();
  // A cached 1.5.0 found while running 1.4.0 is no longer an update once 1.5.0 itself runs, so the
  // state is corrected without a new check.
  if (s.state == UpdateStateName::Available &&
      (!s.latest_version ||
       compare_mavrikon_versions(*s.latest_version, config_.current_version) != std::strong_ordering::greater))
    s.state = UpdateStateName::UpToDate;
  return s;
}

std::optional<std::string> UpdateManager::dismissed_version() const {
  auto stored = db_->get_setting(DISMISSED_KEY);
  // A stored value that is not a string is treated as no dismissal.
  if (!stored || !*stored || !(*stored)->is_string()) return std::nullopt;
  return (*stored)->get<std::string>();
}

UpdateStatus UpdateManager::dismiss() const {
  UpdateStatus s = status();
  // Without an available update the running version is recorded instead, so there is always
  // something to store.
  std::string version = s.latest_version && s.state == UpdateStateName::Available ? *s.latest_version
                                                                                   : config_.current_version;
  if (auto w = db_->set_setting(DISMISSED_KEY, Json(version)); !w)
    logging::warn(LOG_TARGET, "Could not store dismissed update version: {}", w.error());
  // The returned status shows the dismissal even if saving failed, in which case the next status()
  // will not have it.
  s.dismissed_version = version;
  return s;
}

std::expected<UpdateOpenResult, UpdateError> UpdateManager::open_download() const {
  UpdateStatus s = status();
  // The link from the cached status is preferred; a missing or blank one falls back to the
  // configured address.
  std::string link = s.download_url && !util::trim_unicode(*s.download_url).empty() ? *s.download_url
                                                                                    : config_.download_url;
  if (auto opened = process::open_url(link); !opened)
    return std::unexpected(UpdateError{"update_open_failed", "Update download link: " + opened.error(), std::nullopt});
  return UpdateOpenResult{true, link};
}

std::expected<void, std::string> store_setting(db::Database& db, const UpdateStatus& status) {
  // Going through text turns the Ordered object into the Json value that is stored.
  return db.set_setting(CACHE_KEY, Json::parse(util::json::dump(status.to_json())));
}

void emit_update_status(host::AppHandle& app, const UpdateStatus& status) {
  Ordered payload;
  // The "event" field names the kind of message inside the general "engine-event" channel, so
  // listeners must look at it before reading "status".
  payload["event"] = "update_status_changed";
  payload["status"] = status.to_json();
  app.emit("engine-event", payload);
}

namespace testing {
// Call this before constructing an UpdateManager: both attempts in its constructor then fail and
// checks of a real address report a network error. The switch is shared by the whole process and
// stays set until cleared.
void fail_clients(bool fail) { clients_fail.store(fail); }
}  // namespace testing

}  // namespace updates
