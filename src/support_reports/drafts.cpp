// The user's report: input checks, the facts it gathers and the one kept draft.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "adb.hpp"
#include "db.hpp"
#include "engine/engine.hpp"
#include "logging.hpp"
#include "support_reports/support_reports.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace support_reports {
namespace {

constexpr std::size_t DESCRIPTION_CHARS = 4'000;
constexpr std::size_t DIAGNOSTICS_INPUT_BYTES = 131'072;
constexpr std::size_t ACTIVITY_INPUT_BYTES = 8'388'608;
constexpr std::size_t ACTIVITY_LIMIT = 1'048'576;
constexpr std::size_t APP_LOG_LIMIT = 2'097'152;
constexpr std::size_t DIAGNOSTICS_LIMIT = 16'384;
constexpr std::size_t REPORT_LIMIT = 65'536;
constexpr std::size_t SCREENSHOT_MAX = 4'194'304;
constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";
constexpr std::string_view NO_APP_LOG = "Application log unavailable; Activity Log is included.";
constexpr std::string_view NO_SETTINGS = "Settings exceeded the attachment limit and were omitted.";

// Anchored at the very end: "$" alone would also accept a final line feed.
constexpr std::string_view EMAIL =
    R"(^[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(?:\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*@[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)+$)";

bool email_matches(const std::string& address) {
  static pcre2_code* const code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(EMAIL.data()), EMAIL.size(),
                                  PCRE2_UTF | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
    if (c) pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);
    return c;
  }();
  if (!code || !util::is_valid_utf8(address)) return false;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  if (!data) return false;
  return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(address.data()), address.size(), 0, 0, data.get(),
                     nullptr) >= 0;
}

bool valid_description(std::string_view trimmed) {
  if (trimmed.empty() || !util::is_valid_utf8(trimmed)) return false;
  std::size_t at = 0, count = 0;
  while (at < trimmed.size()) {
    char32_t c = detail::next_char(trimmed, at);
    if (detail::is_control(c) && c != U'\t' && c != U'\n') return false;
    if (++count > DESCRIPTION_CHARS) return false;
  }
  return true;
}

std::uint32_t be32(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

Ordered capture_size_from(const Json& status) {
  const Json* frame = nullptr;
  if (status.is_object()) {
    auto gs = status.find("game_state");
    if (gs != status.end() && gs->is_object()) {
      auto f = gs->find("frame");
      if (f != gs->end() && f->is_object()) frame = &*f;
    }
  }
  if (!frame) return nullptr;
  auto w = frame->find("width"), h = frame->find("height");
  if (w == frame->end() || h == frame->end() || !w->is_number_integer() || !h->is_number_integer()) return nullptr;
  if (!w->is_number_unsigned() && w->get<std::int64_t>() < 0) return nullptr;
  if (!h->is_number_unsigned() && h->get<std::int64_t>() < 0) return nullptr;
  return util::json::dump(*w) + "x" + util::json::dump(*h);
}

template <class T>
Ordered or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return Ordered(*v);
}

}  // namespace

std::optional<ReportInput> input_from_json(const Json& r) {
  if (!r.is_object()) return std::nullopt;
  ReportInput in;
  auto text = [&](const char* key, std::string& out) {
    auto v = util::json::get_string(r, key);
    if (!v) return false;
    out = std::move(*v);
    return true;
  };
  auto flag = [&](const char* key, bool& out) {
    auto v = util::json::get_bool(r, key);
    if (!v) return false;
    out = *v;
    return true;
  };
  if (!text("description", in.description) || !flag("contact", in.contact) || !flag("screenshot", in.screenshot) ||
      !text("diagnostics_summary", in.diagnostics_summary) || !text("activity_log", in.activity_log) ||
      !text("locale", in.locale))
    return std::nullopt;
  if (auto e = r.find("contact_email"); e != r.end() && !e->is_null()) {
    if (!e->is_string()) return std::nullopt;
    in.contact_email = e->get<std::string>();
  }
  if (auto h = r.find("health"); h != r.end() && !h->is_null()) {
    if (!h->is_boolean()) return std::nullopt;
    in.health = h->get<bool>();
  }
  return in;
}

bool valid_input(const ReportInput& in) {
  if (!valid_description(util::trim_unicode(in.description))) return false;
  if (in.diagnostics_summary.size() > DIAGNOSTICS_INPUT_BYTES || in.activity_log.size() > ACTIVITY_INPUT_BYTES)
    return false;
  if (in.contact_email) {
    const std::string& a = *in.contact_email;
    if (!in.contact || a.size() > 254) return false;
    if (a.substr(0, a.find('@')).size() > 64) return false;
    if (!email_matches(a)) return false;
  }
  return true;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> screenshot_size(std::string_view png) {
  static constexpr std::string_view SIGNATURE{"\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16};
  if (png.size() < 33 || png.size() > SCREENSHOT_MAX) return std::nullopt;
  if (png.substr(0, 16) != SIGNATURE) return std::nullopt;
  std::uint32_t w = be32(png, 16), h = be32(png, 20);
  if (w < 1 || w > 4096 || h < 1 || h > 4096) return std::nullopt;
  return std::pair{w, h};
}

Ordered prepare(const host::AppHandlePtr& app, db::Database& db, EngineService* engine, ReportState& state,
                const ReportInput& input) {
  if (!valid_input(input)) return error("validation_failed");
  auto lock = state.draft.try_lock();
  if (!lock || lock->poisoned()) return error("busy");

  std::vector<std::string> literals;
  if (auto token = support_reports::credential(state.upload())) literals.push_back(std::move(*token));
  const Redactor redactor(std::move(literals));

  detail::Device device = detail::device(db);

  std::vector<Attachment> attachments;
  std::vector<std::string> warnings;
  attachments.push_back({"activity_log", std::string(TEXT_PLAIN),
                         truncate_text(redactor.text(input.activity_log), ACTIVITY_LIMIT)});

  std::optional<std::string> app_log;
  if (app)
    if (auto dir = app->app_log_dir()) app_log = log_tail(*dir / std::string(logging::LOG_FILE_NAME));
  if (app_log)
    attachments.push_back({"app_log", std::string(TEXT_PLAIN), truncate_text(redactor.text(*app_log), APP_LOG_LIMIT)});
  else
    warnings.emplace_back(NO_APP_LOG);

  Json automations = Json::array();
  Json status;
  {
    if (!engine) return error("unavailable");
    auto guard = engine->lock();
    if (guard.poisoned()) return error("unavailable");
    for (auto& info : guard->list_automations()) automations.push_back(std::move(info));
    status = guard->get_engine_status();
  }

  if (auto settings = settings_attachment(db, automations, redactor, true))
    attachments.push_back(std::move(*settings));
  else
    warnings.emplace_back(NO_SETTINGS);
  if (input.health)
    if (auto health = health_attachment(db)) attachments.push_back(std::move(*health));

  Ordered capture_size = capture_size_from(status);
  std::optional<std::string> screenshot;
  if (input.screenshot) {
    if (!device.serial) return error("capture_failed");
    auto image = adb::capture_screen(*device.serial);
    if (!image) return error("capture_failed");
    auto size = screenshot_size(*image);
    if (!size) return error("screenshot_too_large");
    capture_size = std::to_string(size->first) + "x" + std::to_string(size->second);
    screenshot = *image;
    attachments.push_back({"screenshot", "image/png", std::move(*image)});
  }

  std::string id = uuid();
  Ordered report;
  report["app"] = detail::app_object(input.locale);
  report["automations"] = detail::automations_object(automations);
  report["client_report_id"] = id;
  report["consent"] = Ordered{{"contact", input.contact}, {"screenshot", input.screenshot}};
  report["contact_email"] = or_null(input.contact_email);
  report["created_at"] = detail::created_at();
  report["description"] = util::first_chars(redactor.text(util::trim_unicode(input.description)), DESCRIPTION_CHARS);
  Ordered dev;
  dev["adb_serial"] = device.serial ? Ordered(detail::clean(*device.serial, 128)) : Ordered(nullptr);
  dev["android_version"] = or_null(device.android);
  dev["capture_size"] = capture_size;
  dev["emulator"] = nullptr;
  dev["model"] = or_null(device.model);
  dev["transport"] = detail::transport(device.serial);
  report["device"] = std::move(dev);
  report["diagnostics_summary"] = truncate_text(redactor.text(input.diagnostics_summary), DIAGNOSTICS_LIMIT);

  std::string compact;
  try {
    compact = report.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    return error("payload_too_large");
  }
  if (compact.size() > REPORT_LIMIT) return error("payload_too_large");

  Ordered listed = Ordered::array();
  for (const auto& a : attachments) listed.push_back(Ordered{{"bytes", a.bytes.size()}, {"name", a.name}});
  Ordered answer;
  answer["attachments"] = std::move(listed);
  answer["draft_id"] = id;
  answer["ok"] = true;
  answer["report"] = report;
  answer["screenshot"] = screenshot ? Ordered(util::base64_encode(*screenshot)) : Ordered(nullptr);
  answer["warnings"] = warnings;

  **lock = Draft{std::move(id), std::move(attachments), detail::mono_now(), std::move(report), std::nullopt};
  return answer;
}

}  // namespace support_reports
