#pragma once
// Support reports: the one draft a user prepares and reviews, its redaction, attachments and
// facts, saving it to a file or uploading it to the maker's API server with the receipt the
// server gives, and the automatic report filed when the detector model falls back.
//
// Lock order: the report lock (`ReportState::draft`), then the engine mutex, then the
// database. The automatic report never takes the report lock and only tries the engine.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "health/upload.hpp"
#include "host.hpp"
#include "util/json.hpp"
#include "util/sync.hpp"

namespace db {
class Database;
}
namespace engine {
class AutomationEngine;
}

namespace support_reports {

using Json = util::json::Json;
using Ordered = util::json::Ordered;
using EngineService = util::Poisonable<engine::AutomationEngine>;
using MonoTime = std::chrono::steady_clock::time_point;

inline constexpr std::string_view UPLOAD_PATH = "/v1/support/reports";
inline constexpr std::int64_t DRAFT_MAX_AGE_SECS = 82'800;
inline constexpr std::int64_t REPORT_WEEK_SECS = 604'800;

// ---- redaction -------------------------------------------------------------------------------

// Masks credentials, secret-looking values, the user's folders and login name. Built once per
// report from its literal values (the upload credential); immutable afterwards.
class Redactor {
 public:
  explicit Redactor(std::vector<std::string> literals = {});
  std::string text(std::string_view text) const;
  void value(Json& value) const;
  void value(Ordered& value) const;

 private:
  std::vector<std::string> literals_;
};

// ---- attachments and facts -------------------------------------------------------------------

struct Attachment {
  std::string name;
  std::string content_type;
  std::string bytes;
};

inline constexpr std::size_t LOG_TAIL_WINDOW = 2'097'152;

// The text unchanged when it fits in `limit` bytes, else its beginning of at most limit - 32
// bytes (on a character boundary) and "\n[truncated]".
std::string truncate_text(std::string_view text, std::size_t limit);
// The last 2 MiB of the file as text (invalid UTF-8 replaced), starting at a whole line when
// the file is larger; nothing when it cannot be read.
std::optional<std::string> log_tail(const std::filesystem::path& path);
// PRETTY_NAME of /etc/os-release, else "Linux".
std::string os_version();
std::string os_version_from(std::optional<std::string_view> os_release);
// A random version-4 UUID, lower-case, 8-4-4-4-12.
std::string uuid();
// The seven newest usable health days as "health"; nothing without any.
std::optional<Attachment> health_attachment(db::Database& db);
// The allowed settings, the automations and the configuration, redacted, as "settings";
// nothing when it exceeds 64 KiB.
std::optional<Attachment> settings_attachment(db::Database& db, const Json& automations, const Redactor& redactor,
                                              bool include_device);

// ---- drafts ------------------------------------------------------------------------------------

struct ReportInput {
  std::string description;
  std::optional<std::string> contact_email;
  bool contact = false;
  bool screenshot = false;
  bool health = true;
  std::string diagnostics_summary;
  std::string activity_log;
  std::string locale;
};
// From the decoded record (fields by name); nullopt when a field is missing or mistyped.
std::optional<ReportInput> input_from_json(const Json& record);

struct Draft {
  std::string id;
  std::vector<Attachment> attachments;
  MonoTime created{};
  Ordered report;
  std::optional<Ordered> sent_answer;
};

// The shared state `reports`: at most one draft, behind the report lock; and where uploads
// find the server address and the credential.
class ReportState {
 public:
  explicit ReportState(health::upload::Config upload) : upload_(std::move(upload)) {}
  util::Poisonable<std::optional<Draft>> draft;
  const health::upload::Config& upload() const { return upload_; }

 private:
  health::upload::Config upload_;
};

// Steps 1 to 3 of preparation: description, sizes and contact address.
bool valid_input(const ReportInput& input);
// Width and height of an acceptable screenshot (33 B to 4 MiB, PNG with IHDR, 1..4096 each).
std::optional<std::pair<std::uint32_t, std::uint32_t>> screenshot_size(std::string_view png);
// Builds and keeps the draft; the success answer or an error answer.
Ordered prepare(const host::AppHandlePtr& app, db::Database& db, EngineService* engine, ReportState& state,
                const ReportInput& input);

// ---- delivery -------------------------------------------------------------------------------

struct Receipt {
  std::string report_id;
  std::string received_at;
  std::string retention_until;
  std::vector<std::string> attachments;
  Ordered to_json() const;
};

// {"error": {"code": code}, "ok": false}
Ordered error(std::string_view code);
// "MR-" and eight Crockford digits, both times RFC 3339, "activity_log" among known names.
std::optional<Receipt> read_receipt(const Json& body);
// The number of a "retry-after" header, else none.
std::optional<std::uint64_t> retry_after_seconds(const std::optional<std::string>& header);

struct Server {
  std::string url;    // the full address of the upload
  std::string token;  // never logged
};
// Where uploads go: the credential (nullopt: none configured), then the address (nullopt:
// none usable).
std::optional<std::string> credential(const health::upload::Config& upload);
std::optional<Server> server(const health::upload::Config& upload);

// One upload of the draft; {"ok": true, "receipt"} or an error answer. Never throws.
Ordered upload(const health::upload::Config& upload, const Server& server, const Draft& draft);
// The saved file's text: pretty JSON, sorted keys, no final line feed.
std::string saved_file(const Draft& draft);

Ordered save(const host::AppHandlePtr& app, ReportState& state, const std::string& draft_id);
Ordered send(ReportState& state, const std::string& draft_id);

// ---- automatic detector reports ------------------------------------------------------------

// What an automatic report reaches: the handle (for the log folder), the database, the engine
// (looked up when the report runs; nullptr while there is none) and the upload settings.
struct AutoServices {
  host::AppHandlePtr app;
  std::shared_ptr<db::Database> db;
  std::function<std::shared_ptr<EngineService>()> engine;
  health::upload::Config upload;
};

// "{sha}|1.31.0+0|{stage}|{reason}" from the unredacted fallback information.
std::string problem_key(const Ordered& info);
Draft auto_draft(const AutoServices& services, const Redactor& redactor, Ordered info);
// One automatic report; its result text.
std::string auto_report(const AutoServices& services, const Ordered& info);
// Starts "detector-report" (never joined), which runs auto_report, logs the text and hands
// it to vision::set_report.
void report_detector_fallback(AutoServices services, Ordered info);

// Pieces the user's and the automatic report share.
namespace detail {
// Next code point of valid UTF-8 text at `at` (moved past it).
char32_t next_char(std::string_view text, std::size_t& at);
bool is_control(char32_t c);
std::size_t char_count(std::string_view text);
// The lines of a text split at line feeds, a carriage return before each removed.
std::vector<std::string_view> lines(std::string_view text);
// Every C0/C1 control character removed, then the first `n` characters.
std::string clean(std::string_view text, std::size_t n);
// The "app" object with the given locale.
Ordered app_object(std::string_view locale);
// Each text "name" of the automation list mapped to its boolean "enabled" (else false).
Ordered automations_object(const Json& list);
std::string transport(const std::optional<std::string>& serial);
std::string created_at();
struct Device {
  std::optional<std::string> serial;
  std::optional<std::string> model;
  std::optional<std::string> android;
};
// The selected device from the setting "adb_device", with its model and Android release.
Device device(db::Database& db);
MonoTime mono_now();
std::int64_t unix_now();
void pause(std::chrono::seconds s);
}  // namespace detail

namespace testing {
// Replaces the monotonic clock, the wall clock (Unix seconds) and the waits between
// attempts; a null member keeps the real one.
struct Clock {
  std::function<MonoTime()> mono;
  std::function<std::int64_t()> unix_seconds;
  std::function<void(std::chrono::seconds)> sleep;
};
void set_clock(Clock clock);
// Forgets the problems tried in this run.
void forget_tried();
}  // namespace testing

}  // namespace support_reports
