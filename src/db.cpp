#include "db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include "commands/validation.hpp"
#include "logging.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace db {

namespace {

constexpr std::string_view TARGET = "app_lib::db";
constexpr std::string_view GEM_AMOUNT_ERROR = "gem_amount must be a non-negative integer";

// The column list and the index statements are shared by the schema batch and the table
// rebuild, so both always agree.
#define CLAIMS_COLUMNS                                                                    \
  "(id INTEGER PRIMARY KEY AUTOINCREMENT, "                                               \
  "timestamp TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')), "             \
  "automation_name TEXT NOT NULL, gem_type TEXT NOT NULL, template TEXT, x INTEGER, "     \
  "y INTEGER, confidence REAL, dry_run INTEGER NOT NULL DEFAULT 0, "                      \
  "gem_amount INTEGER NOT NULL CHECK(gem_amount >= 0))"

#define CLAIMS_BASE_INDEXES                                                               \
  "CREATE INDEX IF NOT EXISTS idx_claims_automation ON claims(automation_name);\n"        \
  "CREATE INDEX IF NOT EXISTS idx_claims_timestamp ON claims(timestamp);\n"

// Serves the hot paths without a table scan: the newest real moving-gem claim of the
// duplicate rule and the per-automation totals. No index on julianday(timestamp): SQLite
// refuses such an index (and with it the open, or any later write) as soon as one stored
// timestamp is the word now; an index of that kind made by an earlier build is dropped.
#define CLAIMS_EXTRA_INDEXES                                                                                    \
  "CREATE INDEX IF NOT EXISTS idx_claims_kind_time ON claims(automation_name, dry_run, timestamp, gem_amount);\n" \
  "DROP INDEX IF EXISTS idx_claims_julian;\n"

constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS claims " CLAIMS_COLUMNS ";\n" CLAIMS_BASE_INDEXES
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value_json TEXT NOT NULL DEFAULT '{}');\n"
    "CREATE TABLE IF NOT EXISTS health_days (day TEXT PRIMARY KEY, state_json TEXT NOT NULL, "
    "sent INTEGER NOT NULL DEFAULT 0);\n";

constexpr const char* REBUILD =
    "CREATE TABLE claims_migrated " CLAIMS_COLUMNS ";\n"
    "INSERT INTO claims_migrated (id, timestamp, automation_name, gem_type, template, x, y, confidence, dry_run, "
    "gem_amount) SELECT id, timestamp, automation_name, gem_type, template, x, y, confidence, dry_run, "
    "MAX(COALESCE(gem_amount, 0), 0) FROM claims ORDER BY id;\n"
    "DROP TABLE claims;\n"
    "ALTER TABLE claims_migrated RENAME TO claims;\n" CLAIMS_BASE_INDEXES CLAIMS_EXTRA_INDEXES;

constexpr const char* CLAIM_SELECT =
    "SELECT id, timestamp, automation_name, gem_type, template, x, y, confidence, dry_run, gem_amount FROM claims ";

constexpr std::string_view GEM_AUTOMATIONS[] = {"static_gem", "moving_gem", "claim_daily_gems", "claim_weekly_gems"};

// Set while `open` runs: its failures go to the start-up message, which names the file and
// says what to do itself.
thread_local bool opening = false;

// SQLite's own text of the connection's last failure. Once the program runs, a file another
// program holds or a damaged file is followed by the file and what the person can do, which
// SQLite's text alone does not say.
std::string explained(sqlite3* db, std::string text) {
  const char* file = opening ? nullptr : sqlite3_db_filename(db, "main");
  if (!file || !*file) return text;
  switch (sqlite3_errcode(db) & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return fmt::format(
          "{}: another program is using the file {}. Close that program (a second Mavrikon, or a tool that has the "
          "file open); what is already stored is kept, and Mavrikon can save again once the file is free.",
          text, file);
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return fmt::format(
          "{}: the file {} is damaged. Export a backup if that still works, then quit Mavrikon, move the file aside "
          "and start Mavrikon again; your settings can be restored from a backup.",
          text, file);
    default:
      return text;
  }
}

std::string sqlite_error(sqlite3* db) { return db ? explained(db, sqlite3_errmsg(db)) : std::string("out of memory"); }

std::expected<void, std::string> exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return {};
  std::string err = msg ? explained(db, msg) : sqlite_error(db);
  sqlite3_free(msg);
  return std::unexpected(err);
}

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// One prepared statement in use: bound, stepped and reset on scope exit.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* stmt, bool owned) : db_(db), stmt_(stmt), owned_(owned) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)), owned_(o.owned_) {}
  Stmt(const Stmt&) = delete;
  ~Stmt() {
    if (!stmt_) return;
    if (owned_) {
      sqlite3_finalize(stmt_);
    } else {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }

  Stmt& bind(int i, std::string_view v) {
    sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
  }
  Stmt& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Stmt& bind(int i, std::nullptr_t) {
    sqlite3_bind_null(stmt_, i);
    return *this;
  }
  template <class T>
  Stmt& bind(int i, const std::optional<T>& v) {
    if (!v) return bind(i, nullptr);
    if constexpr (std::is_same_v<T, double>) {
      sqlite3_bind_double(stmt_, i, *v);
      return *this;
    } else if constexpr (std::is_integral_v<T>) {
      return bind(i, static_cast<std::int64_t>(*v));
    } else {
      return bind(i, std::string_view(*v));
    }
  }

  // true: a row is ready; false: done.
  std::expected<bool, std::string> step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(sqlite_error(db_));
  }
  // Runs a statement to its end and resets it for the next binding.
  std::expected<void, std::string> run() {
    for (;;) {
      auto r = step();
      if (!r) {
        sqlite3_reset(stmt_);
        return std::unexpected(r.error());
      }
      if (!*r) {
        sqlite3_reset(stmt_);
        return {};
      }
    }
  }

  int type(int col) const { return sqlite3_column_type(stmt_, col); }
  bool is_null(int col) const { return type(col) == SQLITE_NULL; }
  std::string text_any(int col) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
  }

  std::string wrong_type(int col) const {
    return fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type(col)), col,
                       sqlite3_column_name(stmt_, col));
  }
  std::expected<std::string, std::string> text(int col) const {
    if (type(col) != SQLITE_TEXT) return std::unexpected(wrong_type(col));
    return text_any(col);
  }
  std::expected<std::optional<std::string>, std::string> opt_text(int col) const {
    if (is_null(col)) return std::optional<std::string>();
    auto t = text(col);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>(std::move(*t));
  }
  std::expected<std::int64_t, std::string> integer(int col) const {
    if (type(col) != SQLITE_INTEGER) return std::unexpected(wrong_type(col));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
  }
  std::expected<std::optional<std::int64_t>, std::string> opt_integer(int col) const {
    if (is_null(col)) return std::optional<std::int64_t>();
    auto v = integer(col);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::int64_t>(*v);
  }
  std::expected<std::optional<std::int32_t>, std::string> opt_int32(int col) const {
    auto v = opt_integer(col);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::optional<std::int32_t>();
    if (**v < std::numeric_limits<std::int32_t>::min() || **v > std::numeric_limits<std::int32_t>::max())
      return std::unexpected(fmt::format("Integer {} out of range at index {}", **v, col));
    return std::optional<std::int32_t>(static_cast<std::int32_t>(**v));
  }
  std::expected<std::optional<double>, std::string> opt_real(int col) const {
    int t = type(col);
    if (t == SQLITE_NULL) return std::optional<double>();
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return std::unexpected(wrong_type(col));
    return std::optional<double>(sqlite3_column_double(stmt_, col));
  }
  std::expected<bool, std::string> boolean(int col) const {
    auto v = integer(col);
    if (!v) return std::unexpected(v.error());
    return *v != 0;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool owned_;
};

#define TRY(var, expr)                                          \
  auto var##_r = (expr);                                        \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

#define TRY_VOID(expr)                                    \
  do {                                                    \
    auto r_ = (expr);                                     \
    if (!r_) return std::unexpected(std::move(r_.error())); \
  } while (0)

std::expected<Stmt, std::string> prepare_once(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK)
    return std::unexpected(sqlite_error(db));
  return Stmt(db, s, true);
}

// The rollback's own failure is ignored: the caller reports the first error.
void rollback_if_open(sqlite3* db) {
  if (!sqlite3_get_autocommit(db)) (void)exec(db, "ROLLBACK");
}

// Runs body inside "BEGIN {mode}" ... "COMMIT"; any failure rolls back while the
// connection is still inside the transaction.
template <class F>
auto transaction(sqlite3* db, const char* begin, F&& body) -> decltype(body()) {
  TRY_VOID(exec(db, begin));
  auto result = body();
  if (!result) {
    rollback_if_open(db);
    return result;
  }
  if (auto c = exec(db, "COMMIT"); !c) {
    rollback_if_open(db);
    return std::unexpected(c.error());
  }
  return result;
}

std::optional<std::int32_t> json_int32(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return static_cast<std::int32_t>(n);
    return std::nullopt;
  }
  if (!v.is_number_integer()) return std::nullopt;
  auto n = v.get<std::int64_t>();
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(n);
}

std::string string_or(const Json& obj, std::string_view key, std::string_view fallback) {
  auto s = util::json::get_string(obj, key);
  return s ? *s : std::string(fallback);
}

bool bool_or_false(const Json& obj, std::string_view key) { return util::json::get_bool(obj, key).value_or(false); }

std::optional<double> json_number(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Parsed JSON of a stored value; text that is not JSON reads as null.
Json parse_stored(std::string_view text) {
  auto v = util::json::parse(text);
  return v ? std::move(*v) : Json(nullptr);
}

std::expected<std::int64_t, std::string> checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::unexpected(std::string("integer overflow"));
  return out;
}

std::expected<Claim, std::string> read_claim(const Stmt& s) {
  Claim c;
  TRY(id, s.integer(0));
  TRY(ts, s.text(1));
  TRY(name, s.text(2));
  TRY(gem_type, s.text(3));
  TRY(tmpl, s.opt_text(4));
  TRY(x, s.opt_int32(5));
  TRY(y, s.opt_int32(6));
  TRY(conf, s.opt_real(7));
  TRY(dry, s.boolean(8));
  TRY(amount, s.integer(9));
  c.id = id;
  c.timestamp = std::move(ts);
  c.automation_name = std::move(name);
  c.gem_type = std::move(gem_type);
  c.template_name = std::move(tmpl);
  c.x = x;
  c.y = y;
  c.confidence = conf;
  c.dry_run = dry;
  c.gem_amount = amount;
  return c;
}

constexpr const char* INSERT_CLAIM =
    "INSERT INTO claims (timestamp, automation_name, gem_type, template, x, y, confidence, dry_run, gem_amount) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// Inserts every column but the id, which SQLite assigns.
std::expected<void, std::string> insert_claim(Stmt& ins, const Claim& claim) {
  ins.bind(1, claim.timestamp)
      .bind(2, claim.automation_name)
      .bind(3, claim.gem_type)
      .bind(4, claim.template_name)
      .bind(5, claim.x)
      .bind(6, claim.y)
      .bind(7, claim.confidence)
      .bind(8, std::int64_t{claim.dry_run ? 1 : 0})
      .bind(9, claim.gem_amount);
  return ins.run();
}

const util::time::TimePoint& static_six_gem_start() {
  static const util::time::TimePoint t = *util::time::parse_rfc3339("2026-08-26T00:00:00Z");
  return t;
}

// "{stem}.before-gem-rewards-{%Y%m%dT%H%M%S%.9fZ}.db" beside the database.
std::filesystem::path backup_copy_path(const std::filesystem::path& db_path) {
  std::string stem = db_path.stem().string();
  if (stem.empty() || !util::is_valid_utf8(stem)) stem = "claims";
  auto now = util::time::Clock::now();
  std::string iso = util::time::format_rfc3339(now, 9);  // 2026-01-02T03:04:05.123456789Z
  std::string stamp;
  for (char c : iso)
    if (c != '-' && c != ':') stamp += c;
  return db_path.parent_path() / (stem + ".before-gem-rewards-" + stamp + ".db");
}

// A file created empty with mode 0600, so SQLite (which gives its journal, WAL and
// shared-memory files the mode of the database file) never makes a wider one.
std::expected<void, std::string> precreate_private(const std::filesystem::path& path, bool must_be_new) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (must_be_new ? O_EXCL : 0), 0600);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  ::close(fd);
  return {};
}

// Copies the committed content of the database into a new file with the online backup
// interface, through a second, read-only connection.
std::expected<void, std::string> write_backup_copy(const std::filesystem::path& db_path,
                                                   const std::filesystem::path& copy_path) {
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  auto close_both = [&] {
    if (src) sqlite3_close_v2(src);
    if (dst) sqlite3_close_v2(dst);
  };
  auto fail = [&](std::string err) -> std::expected<void, std::string> {
    close_both();
    std::error_code ec;
    std::filesystem::remove(copy_path, ec);
    std::filesystem::remove(copy_path.string() + "-journal", ec);
    return std::unexpected(std::move(err));
  };
  if (sqlite3_open_v2(db_path.c_str(), &src, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    return fail(sqlite_error(src));
  if (auto p = precreate_private(copy_path, true); !p) return fail(p.error());
  if (sqlite3_open_v2(copy_path.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    return fail(sqlite_error(dst));
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  if (!b) return fail(sqlite_error(dst));
  int rc;
  do {
    rc = sqlite3_backup_step(b, 100);
  } while (rc == SQLITE_OK);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) {
    std::string err = sqlite_error(dst);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED || err == "not an error") err = sqlite3_errstr(rc);
    return fail(err);
  }
  close_both();
  return {};
}

struct Candidate {
  std::int64_t id;
  std::string timestamp;
  std::string automation_name;
  bool dry_run;
  std::optional<std::string> template_name;
  std::optional<std::int64_t> stored;
};

std::expected<void, std::string> migrate_rewards(sqlite3* db, const std::filesystem::path& db_path);

}  // namespace

// ---------------------------------------------------------------------------------------
// Reward and timestamp rules

std::expected<util::time::TimePoint, std::string> parse_claim_timestamp(std::string_view text) {
  if (auto t = util::time::parse_rfc3339(text)) return *t;
  if (auto t = util::time::parse_naive_utc(text, ' ')) return *t;
  if (auto t = util::time::parse_naive_utc(text, 'T')) return *t;
  return std::unexpected(fmt::format("Invalid claim timestamp: {}", text));
}

std::expected<std::int64_t, std::string> historical_reward(std::string_view automation_name,
                                                          std::string_view timestamp, bool dry_run) {
  if (dry_run) return 0;
  if (automation_name == "static_gem") {
    TRY(t, parse_claim_timestamp(timestamp));
    return t < static_six_gem_start() ? 5 : 6;
  }
  if (automation_name == "moving_gem") return 2;
  return 0;
}

std::expected<std::int64_t, std::string> corrected_static_reward(std::int64_t amount,
                                                                std::string_view automation_name,
                                                                std::optional<std::string_view> template_name,
                                                                std::string_view timestamp) {
  if (amount == 5 && automation_name == "static_gem" && template_name &&
      (*template_name == "Claim Gems Home" || *template_name == "Static Gem Claim Button"))
    return historical_reward(automation_name, timestamp, false);
  return amount;
}

std::expected<std::int64_t, std::string> imported_reward(const Json& claim, std::string_view automation_name,
                                                        std::string_view timestamp, bool dry_run) {
  std::int64_t amount = 0;
  const Json* v = member(claim, "gem_amount");
  if (!v || v->is_null()) {
    TRY(h, historical_reward(automation_name, timestamp, dry_run));
    amount = h;
  } else if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(std::string(GEM_AMOUNT_ERROR));
    amount = static_cast<std::int64_t>(n);
  } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    amount = v->get<std::int64_t>();
  } else {
    return std::unexpected(std::string(GEM_AMOUNT_ERROR));
  }
  if (dry_run) return 0;
  std::optional<std::string_view> tmpl;
  if (const Json* t = member(claim, "template"); t && t->is_string()) tmpl = t->get_ref<const std::string&>();
  return corrected_static_reward(amount, automation_name, tmpl, timestamp);
}

Json Claim::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["timestamp"] = timestamp;
  j["automation_name"] = automation_name;
  j["gem_type"] = gem_type;
  j["template"] = template_name ? Json(*template_name) : Json(nullptr);
  j["x"] = x ? Json(*x) : Json(nullptr);
  j["y"] = y ? Json(*y) : Json(nullptr);
  j["confidence"] = confidence ? Json(*confidence) : Json(nullptr);
  j["dry_run"] = dry_run;
  j["gem_amount"] = gem_amount;
  return j;
}

// ---------------------------------------------------------------------------------------
// Connection

struct Database::Connection {
  sqlite3* db = nullptr;
  // Statements of the hot paths, prepared once; keyed by their (static) SQL text.
  std::unordered_map<const char*, sqlite3_stmt*> cache;

  ~Connection() {
    for (auto& [_, s] : cache) sqlite3_finalize(s);
    if (db) sqlite3_close_v2(db);
  }

  std::expected<Stmt, std::string> prepare(const char* sql) {
    auto it = cache.find(sql);
    if (it != cache.end()) return Stmt(db, it->second, false);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
      return std::unexpected(sqlite_error(db));
    cache.emplace(sql, s);
    return Stmt(db, s, false);
  }
};

std::expected<void, std::string> rebuild_claims_table(sqlite3* connection) { return exec(connection, REBUILD); }

namespace {

// The reward migration of `open`; it runs inside open's immediate transaction.
std::expected<void, std::string> migrate_rewards(sqlite3* db, const std::filesystem::path& db_path) {
  bool missing = true, nullable = false;
  {
    TRY(info, prepare_once(db, "PRAGMA table_info(claims)"));
    for (;;) {
      TRY(row, info.step());
      if (!row) break;
      if (info.text_any(1) == "gem_amount") {
        missing = false;
        TRY(notnull, info.integer(3));
        nullable = notnull == 0;
      }
    }
  }

  std::vector<Candidate> candidates;
  {
    const char* sql = missing ? "SELECT id, timestamp, automation_name, dry_run, template FROM claims"
                              : "SELECT id, timestamp, automation_name, dry_run, template, gem_amount FROM claims "
                                "WHERE gem_amount IS NULL OR (automation_name = 'static_gem' AND dry_run = 0 AND "
                                "gem_amount = 5 AND template IN ('Static Gem Claim Button', 'Claim Gems Home'))";
    TRY(q, prepare_once(db, sql));
    for (;;) {
      TRY(row, q.step());
      if (!row) break;
      TRY(id, q.integer(0));
      TRY(ts, q.text(1));
      TRY(name, q.text(2));
      TRY(dry, q.boolean(3));
      TRY(tmpl, q.opt_text(4));
      std::optional<std::int64_t> stored;
      if (!missing) {
        TRY(amount, q.opt_integer(5));
        stored = amount;
      }
      candidates.push_back({id, std::move(ts), std::move(name), dry, std::move(tmpl), stored});
    }
  }

  std::vector<std::pair<std::int64_t, std::int64_t>> queue;
  std::size_t skipped = 0;
  for (const auto& c : candidates) {
    auto skip = [&](const std::string& err) {
      ++skipped;
      logging::warn(TARGET, "Claim {} skipped by the reward migration ({}); keeping legacy amount", c.id, err);
    };
    if (c.stored) {
      std::optional<std::string_view> tmpl;
      if (c.template_name) tmpl = *c.template_name;
      auto r = corrected_static_reward(*c.stored, c.automation_name, tmpl, c.timestamp);
      if (!r) skip(r.error());
      else if (*r != *c.stored) queue.emplace_back(c.id, *r);
    } else {
      auto r = historical_reward(c.automation_name, c.timestamp, c.dry_run);
      if (r) {
        queue.emplace_back(c.id, *r);
      } else {
        skip(r.error());
        std::int64_t legacy = c.dry_run ? 0 : c.automation_name == "static_gem" ? 5 : c.automation_name == "moving_gem" ? 2 : 0;
        queue.emplace_back(c.id, legacy);
      }
    }
  }
  if (skipped > 0) logging::warn(TARGET, "Reward migration skipped {} claim(s) with unparseable timestamps", skipped);
  if (!missing && !nullable && queue.empty()) return {};

  auto copy = backup_copy_path(db_path);
  TRY_VOID(write_backup_copy(db_path, copy));
  logging::info(TARGET, "Claim reward migration backup: {}", copy.string());

  if (missing) TRY_VOID(exec(db, "ALTER TABLE claims ADD COLUMN gem_amount INTEGER"));
  {
    TRY(upd, prepare_once(db, "UPDATE claims SET gem_amount = ?1 WHERE id = ?2"));
    for (auto [id, amount] : queue) {
      upd.bind(1, amount).bind(2, id);
      TRY_VOID(upd.run());
    }
  }
  if (missing || nullable) {
    TRY_VOID(rebuild_claims_table(db));
    logging::info(TARGET, "Claims table rebuilt with the current schema constraints");
  }
  return {};
}

}  // namespace

Database::Database(std::filesystem::path path, std::unique_ptr<Connection> connection)
    : path_(std::move(path)), conn_(std::move(connection)) {}

Database::~Database() = default;

void Database::poison() { conn_.lock().poison(); }

std::expected<std::shared_ptr<Database>, std::string> Database::open(const std::filesystem::path& given,
                                                                     std::chrono::milliseconds busy_timeout) {
  opening = true;
  struct Opened {
    ~Opened() { opening = false; }
  } opened;
  std::error_code ec;
  // An absolute path, and no URI interpretation: the name is a file name, nothing more.
  std::filesystem::path path = std::filesystem::absolute(given, ec);
  if (ec) path = given;
  if (path.has_parent_path()) (void)util::fs::create_private_dir(path.parent_path());
  if (!std::filesystem::exists(path, ec)) (void)precreate_private(path, true);

  auto conn = std::make_unique<Connection>();
  if (sqlite3_open_v2(path.c_str(), &conn->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return std::unexpected(sqlite_error(conn->db));
  sqlite3* db = conn->db;
  if (sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count())) != SQLITE_OK)
    return std::unexpected(sqlite_error(db));

  // Read-only checks first, so a file we must refuse is left exactly as it was.
  {
    TRY(q, prepare_once(db, "PRAGMA user_version"));
    TRY(row, q.step());
    std::int64_t version = 0;
    if (row) {
      TRY(v, q.integer(0));
      version = v;
    }
    if (version > SCHEMA_VERSION)
      return std::unexpected(fmt::format(
          "The database {} was written by a newer version of Mavrikon (schema {}, this version knows {})",
          path.string(), version, SCHEMA_VERSION));
  }
  {
    TRY(q, prepare_once(db, "PRAGMA quick_check(1)"));
    TRY(row, q.step());
    std::string verdict = row ? q.text_any(0) : std::string("ok");
    if (verdict != "ok") return std::unexpected(fmt::format("database disk image is malformed: {}", verdict));
  }

  TRY_VOID(exec(db, "PRAGMA journal_mode = WAL"));
  TRY_VOID(exec(db, SCHEMA));
  TRY_VOID(transaction(db, "BEGIN IMMEDIATE", [&]() -> std::expected<void, std::string> {
    TRY_VOID(migrate_rewards(db, path));
    TRY_VOID(exec(db, CLAIMS_EXTRA_INDEXES));
    return exec(db, "PRAGMA user_version = 1");
  }));
  logging::info(TARGET, "Database opened: {}", path.string());
  return std::shared_ptr<Database>(new Database(path, std::move(conn)));
}

// Takes the lock for one operation: a poisoned lock is refused, never taken over.
#define LOCKED(conn_var)                                          \
  auto guard_ = conn_.lock();                                     \
  if (guard_.poisoned()) return std::unexpected(std::string(POISONED)); \
  Connection& conn_var = **guard_

// ---------------------------------------------------------------------------------------
// Settings

std::expected<std::optional<Json>, std::string> Database::get_setting(std::string_view key) {
  LOCKED(c);
  TRY(q, c.prepare("SELECT value_json FROM settings WHERE key = ?1"));
  q.bind(1, key);
  TRY(row, q.step());
  if (!row || q.is_null(0)) return std::optional<Json>();
  return std::optional<Json>(parse_stored(q.text_any(0)));
}

namespace {
constexpr const char* UPSERT_SETTING =
    "INSERT INTO settings (key, value_json) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value_json = "
    "excluded.value_json";
}

std::expected<void, std::string> Database::set_setting(std::string_view key, const Json& value) {
  LOCKED(c);
  TRY(q, c.prepare(UPSERT_SETTING));
  q.bind(1, key).bind(2, util::json::dump(value));
  return q.run();
}

std::expected<void, std::string> Database::set_settings(const std::map<std::string, Json>& values) {
  LOCKED(c);
  return transaction(c.db, "BEGIN DEFERRED", [&]() -> std::expected<void, std::string> {
    for (const auto& [key, value] : values) {
      TRY(q, c.prepare(UPSERT_SETTING));
      q.bind(1, key).bind(2, util::json::dump(value));
      TRY_VOID(q.run());
    }
    return {};
  });
}

std::expected<Json, std::string> Database::get_all_settings() {
  LOCKED(c);
  TRY(q, c.prepare("SELECT key, value_json FROM settings"));
  Json out = Json::object();
  for (;;) {
    TRY(row, q.step());
    if (!row) break;
    auto key = q.text(0);
    auto value = q.text(1);
    if (!key || !value || key->starts_with("engine.")) continue;
    out[*key] = parse_stored(*value);
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> Database::enabled_automation_names() {
  LOCKED(c);
  TRY(q, c.prepare("SELECT key FROM settings WHERE key LIKE 'automation.%.enabled' AND value_json = 'true' "
                   "ORDER BY key"));
  std::vector<std::string> names;
  constexpr std::string_view prefix = "automation.", suffix = ".enabled";
  for (;;) {
    TRY(row, q.step());
    if (!row) break;
    TRY(key, q.text(0));
    if (key.size() < prefix.size() + suffix.size() || !key.starts_with(prefix) || !key.ends_with(suffix)) continue;
    names.push_back(key.substr(prefix.size(), key.size() - prefix.size() - suffix.size()));
  }
  return names;
}

// ---------------------------------------------------------------------------------------
// Claims

std::expected<Claim, std::string> Database::record_claim(const Json& event) {
  bool removed_duplicate = false;
  Claim claim;
  {
    LOCKED(c);
    claim.automation_name = string_or(event, "automation", "unknown");
    claim.gem_type = string_or(event, "gem_type", "unknown");
    claim.template_name = util::json::get_string(event, "template");
    if (const Json* x = member(event, "x")) claim.x = json_int32(*x);
    if (const Json* y = member(event, "y")) claim.y = json_int32(*y);
    claim.confidence = json_number(event, "confidence");
    claim.dry_run = bool_or_false(event, "dry_run");
    claim.timestamp = util::time::claim_stamp(util::time::Clock::now());
    TRY(amount, imported_reward(event, claim.automation_name, claim.timestamp, claim.dry_run));
    claim.gem_amount = amount;
    if (!claim.dry_run && claim.automation_name == "static_gem") claim.gem_amount = 6;

    sqlite3* db = c.db;
    auto stored = transaction(db, "BEGIN DEFERRED", [&]() -> std::expected<std::int64_t, std::string> {
      if (!claim.dry_run && claim.automation_name == "moving_gem") {
        TRY(del, c.prepare("DELETE FROM claims WHERE id = (SELECT id FROM claims WHERE automation_name = "
                           "'moving_gem' AND dry_run = 0 ORDER BY timestamp DESC LIMIT 1) "
                           "AND (julianday('now') - julianday(timestamp)) * 86400 < 180"));
        TRY_VOID(del.run());
        removed_duplicate = sqlite3_changes(db) > 0;
      }
      TRY(ins, c.prepare(INSERT_CLAIM));
      TRY_VOID(insert_claim(ins, claim));
      return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db));
    });
    if (!stored) return std::unexpected(stored.error());
    claim.id = *stored;
  }
  // Logged once committed and outside the lock, which stays the innermost one.
  if (removed_duplicate) logging::info(TARGET, "[dedup] Removed previous moving_gem claim");
  return claim;
}

std::expected<std::vector<Claim>, std::string> Database::get_claims(std::int64_t limit, std::int64_t offset) {
  LOCKED(c);
  static const std::string sql = std::string(CLAIM_SELECT) + "ORDER BY timestamp DESC LIMIT ?1 OFFSET ?2";
  TRY(q, c.prepare(sql.c_str()));
  q.bind(1, limit).bind(2, offset);
  std::vector<Claim> out;
  for (;;) {
    TRY(row, q.step());
    if (!row) break;
    TRY(claim, read_claim(q));
    out.push_back(std::move(claim));
  }
  return out;
}

std::expected<Json, std::string> Database::cleanup_moving_gem_duplicates(std::int64_t window_seconds) {
  LOCKED(c);
  struct Row {
    std::int64_t id;
    std::optional<util::time::TimePoint> time;
  };
  std::vector<std::int64_t> doomed;
  std::int64_t total = 0;
  {
    TRY(q, c.prepare("SELECT id, timestamp, dry_run FROM claims WHERE automation_name = 'moving_gem' "
                     "ORDER BY timestamp ASC"));
    // Neighbours are compared within the same kind only: a simulated claim never
    // removes a real one, nor the other way round.
    std::optional<Row> previous[2];
    for (;;) {
      TRY(row, q.step());
      if (!row) break;
      auto id = q.integer(0);
      auto ts = q.text(1);
      auto dry = q.boolean(2);
      if (!id || !ts || !dry) continue;
      ++total;
      Row current{*id, util::time::parse_rfc3339(*ts)};
      auto& prev = previous[*dry ? 1 : 0];
      if (prev && prev->time && current.time) {
        auto gap = std::chrono::duration_cast<std::chrono::seconds>(*current.time - *prev->time).count();
        if (gap < window_seconds) doomed.push_back(prev->id);
      }
      prev = current;
    }
  }
  auto answer = [&](std::int64_t deleted) {
    return Json{{"deleted", deleted}, {"kept", total - deleted}, {"total_before", total}};
  };
  if (total < 2 || doomed.empty()) return answer(0);

  TRY_VOID(transaction(c.db, "BEGIN DEFERRED", [&]() -> std::expected<void, std::string> {
    constexpr std::size_t CHUNK = 500;
    for (std::size_t start = 0; start < doomed.size(); start += CHUNK) {
      std::size_t n = std::min(CHUNK, doomed.size() - start);
      std::string sql = "DELETE FROM claims WHERE id IN (?";
      for (std::size_t i = 1; i < n; ++i) sql += ",?";
      sql += ")";
      TRY(del, prepare_once(c.db, sql));
      for (std::size_t i = 0; i < n; ++i) del.bind(static_cast<int>(i + 1), doomed[start + i]);
      TRY_VOID(del.run());
    }
    return {};
  }));
  return answer(static_cast<std::int64_t>(doomed.size()));
}

std::expected<Json, std::string> Database::earned_on(std::string_view day) {
  LOCKED(c);
  // The range on the timestamp index narrows the scan; the prefix test alone decides.
  bool dated = util::time::parse_date(day).has_value();
  TRY(q, dated ? c.prepare("SELECT gem_type, SUM(gem_amount) FROM claims WHERE dry_run = 0 AND timestamp >= ?1 "
                           "AND timestamp < ?2 AND substr(timestamp, 1, 10) = ?1 GROUP BY gem_type "
                           "ORDER BY gem_type LIMIT 48")
               : c.prepare("SELECT gem_type, SUM(gem_amount) FROM claims WHERE dry_run = 0 AND "
                           "substr(timestamp, 1, 10) = ?1 GROUP BY gem_type ORDER BY gem_type LIMIT 48"));
  q.bind(1, day);
  if (dated) {
    std::string upper(day);
    upper.back() = static_cast<char>(upper.back() + 1);
    q.bind(2, upper);
  }
  Json out = Json::object();
  for (;;) {
    TRY(row, q.step());
    if (!row) break;
    TRY(gem_type, q.text(0));
    TRY(sum, q.integer(1));
    // Types that share their first 48 characters are one entry: their gems add up.
    std::string key = util::first_chars(gem_type, 48);
    std::int64_t total = sum;
    if (auto it = out.find(key); it != out.end()) {
      TRY(added, checked_add(it->get<std::int64_t>(), sum));
      total = added;
    }
    out[key] = total;
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Statistics

std::expected<Json, std::string> Database::get_stats() {
  LOCKED(c);
  std::int64_t total_claims = 0;
  {
    auto q = c.prepare("SELECT COUNT(*) FROM claims WHERE automation_name IN ('static_gem', 'moving_gem', "
                       "'claim_daily_gems', 'claim_weekly_gems')");
    if (q) {
      auto row = q->step();
      if (row && *row) total_claims = q->integer(0).value_or(0);
    }
  }
  auto group = [&](const char* sql, Json& counts, Json& gems) -> std::expected<void, std::string> {
    TRY(q, c.prepare(sql));
    counts = Json::object();
    gems = Json::object();
    for (;;) {
      TRY(row, q.step());
      if (!row) break;
      TRY(name, q.text(0));
      TRY(n, q.integer(1));
      TRY(g, q.integer(2));
      counts[name] = n;
      gems[name] = g;
    }
    return {};
  };
  Json per, per_gems, last, last_gems;
  TRY_VOID(group("SELECT automation_name, COUNT(*), COALESCE(SUM(gem_amount), 0) FROM claims "
                 "GROUP BY automation_name",
                 per, per_gems));
  TRY_VOID(group("SELECT automation_name, COUNT(*), COALESCE(SUM(gem_amount), 0) FROM claims "
                 "WHERE julianday(timestamp) BETWEEN julianday('now') - 1.0 AND julianday('now') "
                 "GROUP BY automation_name",
                 last, last_gems));
  auto sum_gem_automations = [](const Json& obj) -> std::expected<std::int64_t, std::string> {
    std::int64_t total = 0;
    for (auto name : GEM_AUTOMATIONS) {
      auto it = obj.find(name);
      if (it == obj.end()) continue;
      TRY(t, checked_add(total, it->get<std::int64_t>()));
      total = t;
    }
    return total;
  };
  TRY(total_gems, sum_gem_automations(per_gems));
  TRY(last_24h, sum_gem_automations(last));
  TRY(last_24h_gems, sum_gem_automations(last_gems));
  return Json{{"total_claims", total_claims},
              {"total_gems", total_gems},
              {"last_24h", last_24h},
              {"last_24h_gems", last_24h_gems},
              {"per_automation", per},
              {"per_automation_gems", per_gems},
              {"last_24h_per_automation", last},
              {"last_24h_per_automation_gems", last_gems}};
}

// ---------------------------------------------------------------------------------------
// Health days

std::expected<std::optional<health::StoredDay>, std::string> Database::health_day(std::string_view day) {
  LOCKED(c);
  TRY(q, c.prepare("SELECT state_json, sent FROM health_days WHERE day = ?1"));
  q.bind(1, day);
  TRY(row, q.step());
  if (!row) return std::optional<health::StoredDay>();
  TRY(state, q.text(0));
  TRY(sent, q.boolean(1));
  return std::optional<health::StoredDay>(health::StoredDay{std::string(day), std::move(state), sent});
}

std::expected<std::vector<health::StoredDay>, std::string> Database::health_days() {
  LOCKED(c);
  TRY(q, c.prepare("SELECT day, state_json, sent FROM health_days ORDER BY day DESC"));
  std::vector<health::StoredDay> out;
  for (;;) {
    TRY(row, q.step());
    if (!row) break;
    TRY(day, q.text(0));
    TRY(state, q.text(1));
    TRY(sent, q.boolean(2));
    out.push_back({std::move(day), std::move(state), sent});
  }
  return out;
}

std::expected<void, std::string> Database::save_health_day(std::string_view day, std::string_view state_json) {
  LOCKED(c);
  TRY(q, c.prepare("INSERT INTO health_days (day, state_json, sent) VALUES (?1, ?2, 0)\n"
                   "ON CONFLICT(day) DO UPDATE SET state_json = excluded.state_json, sent = 0"));
  q.bind(1, day).bind(2, state_json);
  return q.run();
}

std::expected<void, std::string> Database::prune_health_days(std::string_view before_day) {
  LOCKED(c);
  TRY(q, c.prepare("DELETE FROM health_days WHERE day < ?1"));
  q.bind(1, before_day);
  return q.run();
}

std::expected<void, std::string> Database::mark_health_day_sent(std::string_view day) {
  LOCKED(c);
  TRY(q, c.prepare("UPDATE health_days SET sent = 1 WHERE day = ?1"));
  q.bind(1, day);
  return q.run();
}

std::expected<void, std::string> Database::checkpoint() {
  LOCKED(c);
  int logged = 0, copied = 0;
  if (sqlite3_wal_checkpoint_v2(c.db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logged, &copied) != SQLITE_OK)
    return std::unexpected(sqlite_error(c.db));
  return {};
}

// ---------------------------------------------------------------------------------------
// Backup

std::expected<Json, std::string> read_backup_file(const std::filesystem::path& path, std::size_t max_bytes) {
  TRY(text, util::fs::read_file_limited(path, max_bytes));
  return util::json::parse(text);
}

std::expected<Json, std::string> Database::export_database() {
  TRY(claims, get_claims(std::numeric_limits<std::int64_t>::max(), 0));
  TRY(settings, get_all_settings());
  Json list = Json::array();
  for (const auto& claim : claims) list.push_back(claim.to_json());
  return Json{{"version", 2},
              {"exported_at", util::time::format_rfc3339(util::time::Clock::now(), 0)},
              {"claims", std::move(list)},
              {"settings", std::move(settings)}};
}

namespace {

// A checked claim ready to insert; the insert gives it its id.
using ImportedClaim = Claim;

// Missing or null is none; an integer in range is the coordinate; anything else is bad.
bool import_coordinate(const Json& claim, std::string_view key, std::optional<std::int32_t>& out) {
  out.reset();
  const Json* v = member(claim, key);
  if (!v || v->is_null()) return true;
  out = json_int32(*v);
  return out.has_value();
}

std::optional<std::string> automation_state_problem(const std::string& key, const Json& value) {
  if (key.size() > 128 || commands::has_control_character(key)) return "automation key is malformed";
  if (value.is_null() || value.is_array()) return "automation state must be a JSON scalar or object";
  if (util::json::dump(value).size() > 16384) return "automation state is too large";
  return std::nullopt;
}

}  // namespace

std::expected<Json, std::string> Database::import_database(const Json& document) {
  const Json* claims_in = member(document, "claims");
  if (!claims_in || !claims_in->is_array()) return std::unexpected(std::string("'claims' must be a list"));
  const Json* settings_in = member(document, "settings");
  if (!settings_in || !settings_in->is_object()) return std::unexpected(std::string("'settings' must be a dict"));

  // Everything is checked before the lock is taken and before anything changes.
  static const Json EMPTY = Json::object();
  std::vector<ImportedClaim> claims;
  std::int64_t claims_skipped = 0;
  for (const Json& element : *claims_in) {
    const Json& obj = element.is_object() ? element : EMPTY;
    TRY(when, parse_claim_timestamp(string_or(obj, "timestamp", "")));
    ImportedClaim claim;
    claim.timestamp = util::time::format_rfc3339(when, 6);
    claim.automation_name = string_or(obj, "automation_name", "unknown");
    claim.dry_run = bool_or_false(obj, "dry_run");
    TRY(amount, imported_reward(obj, claim.automation_name, claim.timestamp, claim.dry_run));
    claim.gem_amount = amount;
    if (!import_coordinate(obj, "x", claim.x) || !import_coordinate(obj, "y", claim.y)) {
      logging::warn(TARGET, "Skipping imported {} claim at {}: coordinates are not valid integers",
                    claim.automation_name, claim.timestamp);
      ++claims_skipped;
      continue;
    }
    claim.gem_type = string_or(obj, "gem_type", "unknown");
    claim.template_name = util::json::get_string(obj, "template");
    claim.confidence = json_number(obj, "confidence");
    claims.push_back(std::move(claim));
  }

  std::vector<std::pair<std::string, std::string>> settings;
  std::int64_t settings_skipped = 0;
  for (const auto& [key, value] : settings_in->items()) {
    // Kept like the engine's and the update manager's own records: a restore must not
    // forget which detector problems were reported this week.
    if (key.starts_with("engine.") || key.starts_with("updates.") || key == "detector_reports_sent") continue;
    std::optional<std::string> problem;
    if (key.starts_with("automation.")) {
      problem = automation_state_problem(key, value);
    } else if (auto v = commands::validate_global_setting(key, value); !v) {
      problem = v.error();
    }
    if (problem) {
      logging::warn(TARGET, "Skipping imported setting {}: {}", key, *problem);
      ++settings_skipped;
      continue;
    }
    settings.emplace_back(key, util::json::dump(value));
  }

  LOCKED(c);
  TRY_VOID(transaction(c.db, "BEGIN DEFERRED", [&]() -> std::expected<void, std::string> {
    TRY_VOID(exec(c.db, "DELETE FROM claims"));
    TRY_VOID(exec(c.db, "DELETE FROM settings WHERE key IS NULL OR (substr(key, 1, 7) <> 'engine.' AND "
                        "substr(key, 1, 8) <> 'updates.' AND key <> 'detector_reports_sent')"));
    {
      TRY(ins, prepare_once(c.db, INSERT_CLAIM));
      for (const auto& claim : claims) TRY_VOID(insert_claim(ins, claim));
    }
    {
      TRY(ins, prepare_once(c.db, "INSERT INTO settings (key, value_json) VALUES (?1, ?2)"));
      for (const auto& [key, value] : settings) {
        ins.bind(1, key).bind(2, value);
        TRY_VOID(ins.run());
      }
    }
    return {};
  }));
  return Json{{"claims_imported", static_cast<std::int64_t>(claims.size())},
              {"claims_skipped", claims_skipped},
              {"settings_imported", static_cast<std::int64_t>(settings.size())},
              {"settings_skipped", settings_skipped}};
}

}  // namespace db
