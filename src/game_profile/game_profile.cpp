/*
 * Keeps the profile of the selected device current: a background worker captures the save or tool
 * export over adb, parses it, stores the raw input in a private cache and publishes the result.
 * Each cycle goes through step, save_cache and publish, while load_cache supplies an earlier
 * snapshot until a device read succeeds. Callers and worker share one locked state; database, file
 * and device work is done outside that lock, and a generation number raised on a selection change
 * makes late results drop out. On disk, one manifest per device names digest-named files in an
 * account folder, so those files must be written before the manifest.
 */
#include "game_profile/game_profile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "adb.hpp"
#include "db.hpp"
#include "health/health.hpp"
#include "logging.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace game_profile {

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

bool is_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Accepts a known prefix followed by exactly 64 hex digits. Such a key holds no slash or dot, so
// it names a single folder directly under "accounts".
bool is_account_key(std::string_view key) {
  if (key.starts_with("playfab-")) return is_hex64(key.substr(8));
  if (key.starts_with("device-")) return is_hex64(key.substr(7));
  return false;
}

// Does no checking of its own; the callers run is_account_key on the key before they build a path
// from it.
fs::path account_dir(const fs::path& dir, std::string_view key) { return dir / "accounts" / std::string(key); }
// Hashing the serial gives a file name of fixed length and plain characters, whatever the serial
// contains.
fs::path manifest_path(const fs::path& dir, std::string_view serial) {
  return dir / "devices" / (util::sha256_hex(serial) + ".json");
}

// Stores the bytes under `path` unless an identical file (same digest) is already there, so an
// unchanged input keeps its modification time.
std::expected<void, std::string> store_once(const fs::path& path, std::string_view bytes, const std::string& digest) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto existing = read_bounded(path, INPUT_LIMIT);
    // A file that is unreadable, over the limit or different from its digest falls through and is
    // written anew, so a damaged entry is replaced the next time the same input arrives.
    if (existing && util::sha256_hex(*existing) == digest) return {};
  }
  return atomic_write(path, bytes);
}

std::string now_text() { return util::time::format_rfc3339_offset(util::time::Clock::now()); }

// Allocated once and never freed, so it remains usable while static objects are being destroyed at
// exit.
std::mutex& start_failure_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::optional<std::string>& start_failure() {
  static auto* f = new std::optional<std::string>;
  return *f;
}

}  // namespace

namespace testing {
// Applies to one start only: ProfileService::start takes the text out and leaves the slot empty
// for the next call.
void fail_next_worker_start(std::string error) {
  std::lock_guard l(start_failure_mutex());
  start_failure() = std::move(error);
}
}  // namespace testing

// ---- the private cache -----------------------------------------------------------------

std::expected<void, std::string> private_dir(const fs::path& dir) {
  // Created levels, and the existing leaf, end up 0700; a link in the leaf's place is refused.
  if (auto r = util::fs::create_private_dir(dir); !r) return std::unexpected("Could not create profile cache: " + r.error());
  return {};
}

// Writes a temporary file beside the target, flushes it and renames it over the target, so a
// reader sees either the old content or the new, not a part. Temporary and target share a folder
// because a rename cannot cross file systems.
std::expected<void, std::string> atomic_write(const fs::path& path, std::string_view bytes) {
  fs::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) return fail("Invalid profile cache path");
  if (auto r = private_dir(parent); !r) return r;
  std::uint64_t random = 0;
  std::string raw = util::random_bytes(sizeof random);
  // Copies no more than both sides hold, so a short result leaves the remaining bytes zero instead
  // of reading past its end.
  std::memcpy(&random, raw.data(), std::min(raw.size(), sizeof random));
  fs::path tmp = parent / fmt::format(".profile-{}-{:x}.tmp", ::getpid(), random);
  // Takes the error number as an argument because unlink may overwrite errno before the message is
  // built.
  auto failed = [&](int e) -> std::expected<void, std::string> {
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("Could not save Game Profile locally: {}", std::strerror(e)));
  };
  // O_EXCL refuses a name that already exists, so another writer's temporary file is not
  // overwritten. For the same reason a failed open returns without unlinking anything.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("Could not save Game Profile locally: {}", std::strerror(errno)));
  if (!util::fs::write_all(fd, bytes)) {
    // Saved before close, which may change errno.
    int e = errno;
    ::close(fd);
    return failed(e);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return failed(e);
  }
  if (::close(fd) != 0) return failed(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed(errno);
  // Flushing the folder makes the rename itself survive a crash. An error from here on is still
  // reported, although the new file already stands under its final name.
  int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(fmt::format("Could not save Game Profile locally: {}", std::strerror(errno)));
  int rc = ::fsync(dfd);
  int e = errno;
  ::close(dfd);
  if (rc != 0) return std::unexpected(fmt::format("Could not save Game Profile locally: {}", std::strerror(e)));
  return {};
}

// Reads the whole file, or fails if it holds more than `limit` bytes. The limit is enforced on the
// bytes actually read, so a file that grows during the read is caught too.
std::expected<std::string, std::string> read_bounded(const fs::path& path, std::size_t limit) {
  // Non-blocking so that a FIFO left in the cache cannot stall the worker.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string out;
  struct stat st {};
  // The reported size serves only to reserve memory, and only when it is within the limit, so a
  // huge file does not cause a huge allocation.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= limit)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // Asks for at most one byte beyond the limit, enough to tell a full file from an oversized
    // one. With a limit of 100 and 100 bytes held it asks for 1: end of file accepts the content,
    // one more byte makes 101 and fails. The held size is at most the limit here, so the
    // subtraction cannot wrap.
    std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      return fail("Local profile file exceeds size limit");
    }
  }
  ::close(fd);
  return out;
}

// Both name parts are checked before they become a path, and the content is hashed again, so the
// bytes returned are those the digest stands for.
std::expected<std::string, std::string> read_tool_export(const fs::path& dir, std::string_view account_key,
                                                         std::string_view digest) {
  if (!is_hex64(digest)) return fail("Invalid tool export digest");
  if (!is_account_key(account_key)) return fail("Invalid profile cache path");
  auto bytes = read_bounded(account_dir(dir, account_key) / (std::string(digest) + ".export.json"), INPUT_LIMIT);
  if (!bytes) return bytes;
  if (util::sha256_hex(*bytes) != digest) return fail("Tool export digest mismatch");
  return bytes;
}

Manifest Manifest::of(const model::GameProfile& p) {
  Manifest m;
  m.device = p.source_device;
  m.account_key = p.identity.account_key;
  m.sha256 = p.sha256;
  m.acquired_at = p.acquired_at;
  m.tool_export = p.tool_export;
  m.source = p.source;
  return m;
}

// Uses the ordered JSON type, so the keys appear in the file in the order they are assigned here.
std::string Manifest::to_text() const {
  util::json::Ordered j = util::json::Ordered::object();
  j["schema_version"] = schema_version;
  j["device"] = device;
  j["account_key"] = account_key;
  j["sha256"] = sha256;
  j["acquired_at"] = acquired_at;
  if (tool_export) j["tool_export"] = tool_export->to_ordered();
  // A profile built from a save leaves the key out; load_cache reads a missing source as a save.
  if (!source.empty() && source != "save") j["source"] = source;
  return util::json::dump(j);
}

// Checks only presence and type. Whether the digest, account key, time and source make sense is
// for load_cache to decide, and prune_cache uses the result without those further checks.
std::expected<Manifest, std::string> Manifest::parse(std::string_view text) {
  auto j = util::json::parse(text);
  if (!j) return std::unexpected(std::move(j.error()));
  if (!j->is_object()) return fail("the manifest is not an object");
  Manifest m;
  auto version = util::json::get_int(*j, "schema_version");
  // Numbers outside 32 bits are refused here; load_cache afterwards accepts only version 1.
  if (!version || *version < INT32_MIN || *version > INT32_MAX) return fail("the manifest lacks schema_version");
  m.schema_version = *version;
  auto text_of = [&](const char* key, std::string& out) {
    auto v = util::json::get_string(*j, key);
    if (!v) return false;
    out = std::move(*v);
    return true;
  };
  if (!text_of("device", m.device) || !text_of("account_key", m.account_key) || !text_of("sha256", m.sha256) ||
      !text_of("acquired_at", m.acquired_at))
    return fail("the manifest lacks a required key");
  // Null counts as absent here, whereas a null "source" below is an error.
  if (auto t = j->find("tool_export"); t != j->end() && !t->is_null()) {
    auto meta = export_::ToolExport::from_json(*t);
    if (!meta) return std::unexpected(std::move(meta.error()));
    m.tool_export = std::move(*meta);
  }
  if (auto s = j->find("source"); s != j->end()) {
    if (!s->is_string()) return fail("the manifest has an invalid source");
    m.source = s->get<std::string>();
  }
  return m;
}

// Stores the raw input, then the export if there is one, then the manifest that names them. The
// manifest of a device is replaced on each successful call, while the files it named before stay
// until pruning.
std::expected<void, std::string> save_cache(const fs::path& dir, const model::GameProfile& profile,
                                            std::string_view input, std::optional<std::string_view> export_bytes) {
  const std::string& key = profile.identity.account_key;
  if (!is_account_key(key)) return fail("Invalid profile cache path");
  fs::path account = account_dir(dir, key);
  // Goes from the outside in, one call per level, because private_dir tightens an existing folder
  // only when it is the last part of the path.
  for (const fs::path& d : {dir, dir / "accounts", account})
    if (auto r = private_dir(d); !r) return r;
  // For a profile built from an export the input is the export itself, which the next branch
  // stores under its own suffix.
  if (profile.source != "tool_export")
    if (auto r = store_once(account / (profile.sha256 + ".dat"), input, profile.sha256); !r) return r;
  if (export_bytes && profile.tool_export) {
    const std::string& digest = profile.tool_export->sha256;
    // The file name comes from the profile's metadata, so bytes belonging to some other export
    // must not be stored under it.
    if (util::sha256_hex(*export_bytes) != digest) return fail("Tool export digest mismatch");
    if (auto r = store_once(account / (digest + ".export.json"), *export_bytes, digest); !r) return r;
  }
  // Written last: a store that stops part way leaves the earlier manifest naming complete files.
  if (auto r = atomic_write(manifest_path(dir, profile.source_device), Manifest::of(profile).to_text()); !r) return r;
  // The new snapshot is already complete on disk, so a failed clean-up is only logged and does not
  // fail the save.
  if (auto r = prune_cache(dir, key); !r) logging::warn(LOG_TARGET, "Could not prune older Game Profile snapshots");
  return {};
}

// Rebuilds the profile by parsing the stored raw input again; the parsed form itself is not
// cached. A manifest that cannot be found gives the default result, and a fault found after that
// gives Invalid, so that the caller logs only the second case.
CacheLoad load_cache(const fs::path& dir, std::string_view serial) {
  CacheLoad none;
  CacheLoad invalid;
  invalid.kind = CacheLoad::Kind::Invalid;
  fs::path path = manifest_path(dir, serial);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return none;
  auto text = read_bounded(path, MANIFEST_LIMIT);
  if (!text) return invalid;
  auto m = Manifest::parse(*text);
  if (!m) return invalid;
  // The digest and account key are checked before they are used in paths below. The device is
  // compared as well, because the file name holds only a hash of the serial.
  if (m->schema_version != 1 || m->device != serial || !is_hex64(m->sha256) || !is_account_key(m->account_key) ||
      !util::time::parse_rfc3339_instant(m->acquired_at) ||
      (!m->source.empty() && m->source != "save" && m->source != "tool_export"))
    return invalid;
  // Starts as an error so that no empty profile has to be built; each branch below either replaces
  // it or returns.
  std::expected<model::GameProfile, std::string> rebuilt = std::unexpected(std::string());
  if (m->source == "tool_export") {
    auto bytes = read_tool_export(dir, m->account_key, m->sha256);
    if (!bytes) return invalid;
    rebuilt = model::GameProfile::from_tool_export(*bytes, serial, m->acquired_at);
  } else {
    auto bytes = read_bounded(account_dir(dir, m->account_key) / (m->sha256 + ".dat"), INPUT_LIMIT);
    if (!bytes || util::sha256_hex(*bytes) != m->sha256) return invalid;
    rebuilt = model::GameProfile::parse(*bytes, serial, m->acquired_at);
    // The export accompanying a save is optional: if its file is missing or does not match its
    // digest, the profile still loads, without the manifest's export details.
    if (rebuilt && m->tool_export && is_hex64(m->tool_export->sha256) &&
        read_tool_export(dir, m->account_key, m->tool_export->sha256))
      rebuilt->tool_export = m->tool_export;
  }
  // The account found in the content must be the one whose folder it came from, otherwise the
  // snapshot would be shown under the wrong account.
  if (!rebuilt || rebuilt->identity.account_key != m->account_key) return invalid;
  CacheLoad loaded;
  loaded.kind = CacheLoad::Kind::Loaded;
  loaded.profile = std::move(*rebuilt);
  return loaded;
}

// Works in two passes: it first collects the digests that manifests still name for this account,
// then deletes older files that are not among them.
std::expected<void, std::string> prune_cache(const fs::path& dir, std::string_view account_key) {
  if (!is_account_key(account_key)) return fail("Invalid profile cache path");
  // Gathered from the manifests of all devices, since two devices can share an account and one may
  // still depend on an older snapshot.
  std::set<std::string> referenced;
  std::error_code ec;
  fs::directory_iterator devices(dir / "devices", ec);
  if (ec) return std::unexpected(ec.message());
  for (; devices != fs::directory_iterator(); devices.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const fs::path& p = devices->path();
    // Also passes over temporary files that an interrupted atomic_write left behind.
    if (p.extension() != ".json") continue;
    auto text = read_bounded(p, MANIFEST_LIMIT);
    auto m = text ? Manifest::parse(*text) : std::expected<Manifest, std::string>(std::unexpected(text.error()));
    if (!m) {
      // One stray file must not stop pruning for good; it names nothing, so it protects nothing.
      logging::warn(LOG_TARGET, "Skipping an unreadable Game Profile manifest {}", p.filename().string());
      continue;
    }
    if (m->account_key != account_key) continue;
    referenced.insert(m->sha256);
    if (m->tool_export) referenced.insert(m->tool_export->sha256);
  }
  // An iterator that fails to advance becomes the end iterator, so the loop stops before its inner
  // test can see the error. Without this check a partly read folder would leave digests out of the
  // set, and files still in use could be deleted.
  if (ec) return std::unexpected(ec.message());

  fs::path account = account_dir(dir, account_key);
  // Saves and exports are ranked separately, so many files of one kind do not push out those of
  // the other.
  for (std::string_view suffix : {std::string_view(".dat"), std::string_view(".export.json")}) {
    struct Candidate {
      fs::path path;
      std::string stem;
      struct timespec mtime;
    };
    std::vector<Candidate> candidates;
    fs::directory_iterator it(account, ec);
    if (ec) return std::unexpected(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(ec.message());
      std::string name = it->path().filename().string();
      if (!util::is_valid_utf8(name) || !name.ends_with(suffix)) continue;
      std::string stem = name.substr(0, name.size() - suffix.size());
      // Only names made of a digest and the suffix are candidates; other files in the folder are
      // left alone.
      if (!is_hex64(stem)) continue;
      struct stat st {};
      // Looks at the entry itself and does not follow a link, so the time belongs to what unlink
      // would remove.
      if (::lstat(it->path().c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
      candidates.push_back({it->path(), stem, st.st_mtim});
    }
    if (ec) return std::unexpected(ec.message());
    // Newest first, compared to the nanosecond; equal times fall back to the path in descending
    // order, so the result does not depend on directory order.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
      if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
      return a.path > b.path;
    });
    // The newest KEEP_PER_KIND files stay regardless, and a referenced file stays at any age. If
    // the constant were 3 and five files existed, only indexes 3 and 4 would be considered, and
    // one of those named by a manifest would still survive.
    for (std::size_t i = KEEP_PER_KIND; i < candidates.size(); ++i) {
      if (referenced.contains(candidates[i].stem)) continue;
      if (::unlink(candidates[i].path.c_str()) != 0) return std::unexpected(std::string(std::strerror(errno)));
    }
  }
  return {};
}

// ---- the service -----------------------------------------------------------------------

std::string selected(db::Database& db) {
  // A setting that is missing, unreadable or not a string gives an empty selection, which step
  // treats as automatic choice of the device.
  auto v = db.get_setting("adb_device");
  if (!v || !*v || !(*v)->is_string()) return {};
  return std::string(util::trim((*v)->get_ref<const std::string&>()));
}

// Unset values are written as null, so the window finds the same keys in every state.
Json Snapshot::to_json() const {
  Json j = Json::object();
  j["debug_mode"] = debug_mode;
  j["selected_device"] = selected_device;
  j["generation"] = generation;
  j["refreshing"] = refreshing;
  j["status"] = status;
  j["error"] = error ? Json(*error) : Json(nullptr);
  j["needs_tool_export"] = needs_tool_export;
  j["save_missing"] = save_missing;
  j["last_attempt_at"] = last_attempt_at ? Json(*last_attempt_at) : Json(nullptr);
  j["age_seconds"] = age_seconds ? Json(*age_seconds) : Json(nullptr);
  j["stale"] = stale;
  j["refresh_interval_seconds"] = refresh_interval_seconds;
  j["profile"] = profile ? profile->to_json() : Json(nullptr);
  return j;
}

// Derives everything from the given state and time without changing either, so the caller has to
// hold the state lock during the call.
Snapshot Snapshot::of(const State& s, util::time::TimePoint now) {
  Snapshot out;
  out.selected_device = s.selected_device;
  out.generation = s.generation;
  // A request the worker has not picked up yet already counts as refreshing, so the caller sees
  // its effect at once.
  out.refreshing = s.refreshing || s.requested;
  out.error = s.error;
  // The first match wins: an ongoing refresh hides an earlier error, and an error hides a retained
  // profile, which is still delivered alongside it.
  out.status = out.refreshing ? "refreshing" : s.error ? "error" : s.profile ? "ready" : "empty";
  // Both flags are recognised from the error text, so these messages must reach the state without
  // added words in front, and the first without any change at all.
  out.needs_tool_export = s.error && *s.error == ENCRYPTED_SAVE;
  out.save_missing = s.error && s.error->starts_with(SAVE_NOT_FOUND_LEAD);
  out.last_attempt_at = s.last_attempt_at;
  out.profile = s.profile;
  if (s.profile) {
    if (auto at = util::time::parse_rfc3339_instant(s.profile->acquired_at)) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
      // Rounds down for times before 1970 too, which keeps the nanosecond part between 0 and
      // 999999999: -1 ns becomes second -1 with 999999999 ns.
      long long now_s = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
      long long now_ns = ns - now_s * 1000000000;
      // Whole seconds from the acquisition to now, truncated.
      long long diff = now_s - at->unix_seconds;
      long long frac = now_ns - static_cast<long long>(at->nanos);
      // Borrows a second when the fractions run backwards: acquired at 10.9 s and now 12.1 s gives
      // 2, then 1, for a true age of 1.2 s.
      if (frac < 0) --diff;
      // An acquisition time in the future, as after the clock was set back, counts as age zero.
      out.age_seconds = std::max<long long>(diff, 0);
    }
  }
  // An unknown age counts as stale, and so does any error, however young the profile. An age of
  // exactly STALE_AFTER_SECONDS is not yet stale.
  out.stale = !out.age_seconds || *out.age_seconds > STALE_AFTER_SECONDS || s.error.has_value();
  return out;
}

ProfileService::ProfileService(std::shared_ptr<db::Database> db, fs::path dir)
    : dir_(std::move(dir)), db_(std::move(db)) {}

// Returns a usable service even when the worker cannot be started; the failure then appears as the
// error in its snapshots.
std::shared_ptr<ProfileService> ProfileService::start(std::shared_ptr<db::Database> db, const fs::path& data_dir) {
  auto service = std::make_shared<ProfileService>(db, data_dir / CACHE_DIR);
  std::string initial = db ? selected(*db) : std::string();
  {
    auto s = service->state_.lock();
    s->selected_device = std::move(initial);
    // A deadline of now makes the worker's first step refresh immediately, without a request.
    s->deadline = std::chrono::steady_clock::now();
  }
  std::optional<std::string> forced;
  {
    std::lock_guard l(start_failure_mutex());
    forced = std::exchange(start_failure(), std::nullopt);
  }
  std::string error;
  std::optional<util::Thread> thread;
  if (!forced) {
    // The worker holds its own reference: it outlives every other owner if need be.
    thread = util::spawn_thread("game-profile", [self = service] { self->run(); }, 0, &error);
  } else {
    error = *forced;
  }
  if (!thread) {
    {
      auto s = service->lock();
      s->requested = false;
      // Kept apart from the ordinary error because it is permanent: change_selection restores it
      // as the error, and request_refresh accepts no request while it is set.
      s->worker_failure = "Could not start profile worker: " + error;
      s->error = s->worker_failure;
    }
    std::lock_guard l(service->stopped_mutex_);
    // No worker will ever set this flag, so it is set here; otherwise wait_until_stopped would sit
    // out its whole limit.
    service->stopped_ = true;
  } else {
    // Nothing joins the thread. Its end is observed through the stopped flag instead.
    thread->detach();
  }
  return service;
}

ProfileService::Guard ProfileService::lock() {
  // The mark never clears, so it is read before locking: the warning is not written to the
  // log with the state held.
  if (state_.is_poisoned()) logging::warn(LOG_TARGET, "Game Profile state lock was poisoned; recovering");
  return state_.lock();
}

// The caller holds the state lock. Raising the generation makes a refresh already under way for
// the old selection fail its checks, so its result is dropped.
void ProfileService::change_selection(State& s, std::string selection) {
  s.selected_device = std::move(selection);
  ++s.generation;
  // Without a worker nothing would ever clear the request, and the status would stay at
  // refreshing.
  s.requested = !s.worker_failure;
  // The step still running belongs to the old generation, and publish returns before clearing this
  // flag for it.
  s.refreshing = false;
  s.profile.reset();
  s.error = s.worker_failure;
  s.last_attempt_at.reset();
  s.deadline = std::chrono::steady_clock::now();
}

// Compares the stored setting with the state and resets only on a difference. The database is read
// before locking, so a slow query does not hold up other users of the state.
void ProfileService::sync_selection() {
  std::string now = db_ ? selected(*db_) : std::string();
  bool changed = false;
  {
    auto s = lock();
    if (s->selected_device != now) {
      change_selection(*s, std::move(now));
      changed = true;
    }
  }
  if (changed) wake_.notify_one();
}

// Unlike sync_selection this resets even when the setting is the same, so the held profile is
// dropped and read again.
void ProfileService::selection_changed() {
  std::string now = db_ ? selected(*db_) : std::string();
  {
    auto s = lock();
    change_selection(*s, std::move(now));
  }
  wake_.notify_one();
}

Snapshot ProfileService::snapshot() {
  sync_selection();
  auto now = util::time::Clock::now();
  auto s = lock();
  return Snapshot::of(*s, now);
}

Snapshot ProfileService::request_refresh() {
  sync_selection();
  {
    auto s = lock();
    // A request made during a running refresh is not queued; the result of that refresh serves it.
    if (!s->refreshing && !s->worker_failure) s->requested = true;
  }
  wake_.notify_one();
  return snapshot();
}

// An empty optional means there is no export to show, while an error means the profile names one
// that could not be read back intact from the cache.
std::expected<std::optional<ToolExportText>, std::string> ProfileService::tool_export() {
  ArcProfile profile;
  {
    auto s = lock();
    // Copying the shared pointer keeps this profile alive after the lock is released, so the file
    // is read without blocking the worker or the window.
    profile = s->profile;
  }
  if (!profile || !profile->tool_export) return std::optional<ToolExportText>();
  auto bytes = read_tool_export(dir_, profile->identity.account_key, profile->tool_export->sha256);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!util::is_valid_utf8(*bytes)) return fail("The tool export is not UTF-8 text");
  return std::optional<ToolExportText>(ToolExportText{*profile->tool_export, std::move(*bytes)});
}

// Only signals the worker; wait_until_stopped is the call that waits for it.
void ProfileService::shutdown() {
  {
    auto s = lock();
    // Set under the lock because step tests the flag under the same lock just before it waits.
    // Otherwise the wake-up could fall between test and wait and be lost until the wait times out.
    shutdown_.store(true);
  }
  wake_.notify_all();
}

// Tells step whether its work is still wanted. The setting is read again first, so a change that
// reached only the database counts too.
bool ProfileService::current(const std::string& selection, std::uint64_t generation) {
  sync_selection();
  auto s = lock();
  return !shutdown_.load() && s->selected_device == selection && s->generation == generation;
}

void ProfileService::publish(const std::string& selection, std::uint64_t generation,
                             std::expected<model::GameProfile, std::string> result) {
  sync_selection();
  // Built outside the lock; only the reference is swapped in.
  ArcProfile fresh = result ? std::make_shared<const model::GameProfile>(std::move(*result)) : nullptr;
  auto s = lock();
  // Tested under the same lock as the writes below, so no selection change can slip in between. An
  // outdated result is discarded without touching the state.
  if (shutdown_.load() || s->selected_device != selection || s->generation != generation) return;
  s->refreshing = false;
  // The interval runs from the end of a refresh, not its start, so a slow device is not asked
  // again straight away.
  s->deadline = std::chrono::steady_clock::now() + REFRESH_INTERVAL;
  if (fresh) {
    s->profile = std::move(fresh);
    s->error.reset();
  } else {
    // The profile is left in place, so the window can go on showing the previous snapshot next to
    // the error.
    s->error = std::move(result.error());
  }
}

// Answers whether the worker ended within the limit; the predicate covers spurious wake-ups and a
// worker that had already stopped.
bool ProfileService::wait_until_stopped(std::chrono::milliseconds limit) {
  std::unique_lock l(stopped_mutex_);
  return stopped_changed_.wait_for(l, limit, [&] { return stopped_; });
}

void ProfileService::run() {
  // Marked however the loop ends; the worker reads nothing after it.
  struct Stopped {
    ProfileService& service;
    ~Stopped() {
      {
        std::lock_guard l(service.stopped_mutex_);
        service.stopped_ = true;
      }
      service.stopped_changed_.notify_all();
    }
  } stopped{*this};
  while (!shutdown_.load()) {
    std::string failure;
    // An exception ends only the current step, not the worker, so later refreshes still take
    // place.
    try {
      step();
      continue;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "non-string panic payload";
    }
    health::fault_caught();
    logging::error(LOG_TARGET, "Game Profile worker recovered from a panic: {}", failure);
    auto s = lock();
    s->requested = false;
    s->refreshing = false;
    // Moving the deadline on keeps a fault that recurs from turning the loop into a busy one.
    s->deadline = std::chrono::steady_clock::now() + REFRESH_INTERVAL;
    s->error = "Could not read the game save because of an internal error";
  }
}

// One turn of the worker: either a short wait or a complete refresh. It works on copies of the
// selection and generation, and checks them again after slow operations because the user may have
// changed device meanwhile.
void ProfileService::step() {
  sync_selection();
  std::string selection;
  std::uint64_t generation = 0;
  ArcProfile starting;
  {
    auto s = lock();
    if (!s->requested && std::chrono::steady_clock::now() < s->deadline) {
      // Waits a second at most, so that the next turn runs sync_selection and notices a setting
      // changed without a wake-up.
      if (!shutdown_.load()) s.wait_for(wake_, std::chrono::seconds(1));
      return;
    }
    // Claimed in one locked section, so a request that arrives later is not cleared by mistake.
    s->requested = false;
    s->refreshing = true;
    s->last_attempt_at = now_text();
    selection = s->selected_device;
    generation = s->generation;
    starting = s->profile;
  }

  auto serial = adb::selected_device_serial(selection);
  if (!serial) return publish(selection, generation, std::unexpected(serial.error()));
  if (!current(selection, generation)) return;

  // Only when nothing is held: the cached snapshot gives the window something to show while the
  // slower device read goes on.
  if (!starting) {
    auto cached = load_cache(dir_, *serial);
    if (cached.kind == CacheLoad::Kind::Loaded) {
      auto loaded = std::make_shared<const model::GameProfile>(std::move(*cached.profile));
      auto s = lock();
      // The selection may have changed while the cache was being read, and the old device's
      // profile must not appear under the new one.
      if (s->generation == generation) s->profile = std::move(loaded);
    } else if (cached.kind == CacheLoad::Kind::Invalid) {
      logging::warn(LOG_TARGET, "Ignoring an invalid local Game Profile cache");
    }
  }

  std::optional<model::GameProfile> built;
  std::string input;
  bool is_export = false;
  std::string acquired_at;
  // A capture that does not parse gets one more try after a short pause; failures to capture are
  // published at once.
  for (int attempt = 0; attempt < 2 && !built; ++attempt) {
    if (!current(selection, generation)) return;
    auto save = adb::capture_game_save(*serial);
    // 1f 8b is the gzip signature. A save without it is not handed to the parser, and the tool
    // export is tried in its place.
    if (save && save->size() >= 2 && static_cast<unsigned char>((*save)[0]) == 0x1f &&
        static_cast<unsigned char>((*save)[1]) == 0x8b) {
      input = std::move(*save);
      is_export = false;
    } else {
      auto exported = adb::capture_tool_export(*serial);
      if (!exported) return publish(selection, generation, std::unexpected(exported.error()));
      // With no export either, a save that was read but is not gzip is reported as encrypted, and
      // one that could not be read reports its own error.
      if (!*exported)
        return publish(selection, generation, std::unexpected(save ? std::string(ENCRYPTED_SAVE) : save.error()));
      input = std::move(**exported);
      is_export = true;
    }
    acquired_at = now_text();
    ArcProfile held;
    {
      auto s = lock();
      held = s->profile;
    }
    std::string digest = model::hash(input);
    // The same bytes from the same device need no second parse, so the held profile is copied and
    // only its acquisition time is renewed. The kind is compared too, because saves and exports
    // are parsed differently.
    if (held && held->source_device == *serial && held->sha256 == digest &&
        (held->source == "tool_export") == is_export) {
      built = *held;
      built->acquired_at = acquired_at;
      break;
    }
    auto result = is_export ? model::GameProfile::from_tool_export(input, *serial, acquired_at)
                            : model::GameProfile::parse(input, *serial, acquired_at);
    if (result) {
      built = std::move(*result);
      break;
    }
    if (attempt == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      continue;
    }
    // Trailing full stops are removed because the message adds its own: "bad data." ends up as
    // "bad data." and not "bad data..".
    std::string text = result.error();
    while (!text.empty() && text.back() == '.') text.pop_back();
    return publish(selection, generation,
                   std::unexpected(fmt::format("Could not read a complete game save: {}.{}", text,
                                               starting ? " The previous snapshot is retained." : "")));
  }
  if (!built) return;

  std::optional<std::string> export_bytes;
  if (!is_export) {
    // The export details held for the same device and account, used below if a new export cannot
    // be captured or inspected.
    std::optional<export_::ToolExport> carried;
    {
      auto s = lock();
      if (s->profile && s->profile->source_device == *serial &&
          s->profile->identity.account_key == built->identity.account_key)
        carried = s->profile->tool_export;
    }
    // A save still gets its accompanying export. Failure here does not fail the refresh: the
    // earlier details stay with an error beside them, whereas a device that has no export clears
    // both.
    auto exported = adb::capture_tool_export(*serial);
    if (!exported) {
      built->tool_export = carried;
      built->tool_export_error = exported.error();
    } else if (!*exported) {
      built->tool_export.reset();
      built->tool_export_error.reset();
    } else {
      auto meta = export_::inspect(**exported, acquired_at);
      if (!meta) {
        built->tool_export = carried;
        built->tool_export_error = meta.error();
      } else {
        built->tool_export = std::move(*meta);
        built->tool_export_error.reset();
        export_bytes = std::move(**exported);
      }
    }
  }

  // Last check before anything is written, so a refresh abandoned by a selection change seen here
  // does not replace a manifest.
  if (!current(selection, generation)) return;
  // With automatic choice the device may have changed without the setting changing, so it is
  // resolved again; otherwise the user would get a profile from a device no longer chosen.
  if (selection.empty()) {
    auto again = adb::selected_device_serial("");
    if (!again) return publish(selection, generation, std::unexpected(again.error()));
    if (*again != *serial)
      return publish(selection, generation, std::unexpected(std::string("Automatic ADB device changed during save refresh")));
  }
  // Only a view: `input` and `export_bytes` both live until the end of the function and are not
  // modified after this point.
  std::optional<std::string_view> extra;
  if (is_export) extra = input;
  else if (export_bytes) extra = *export_bytes;
  // Storing comes before publishing, so a freshly read profile reaches the window only once it can
  // be loaded again after a restart.
  if (auto stored = save_cache(dir_, *built, input, extra); !stored)
    return publish(selection, generation, std::unexpected(stored.error()));
  publish(selection, generation, std::move(*built));
}

}  // namespace game_profile
