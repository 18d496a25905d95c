// The report filed by itself when the detector model falls back: once per problem and run,
// at most once a week per problem, retried after transient failures.
#include <limits>
#include <set>

#include "db.hpp"
#include "engine/engine.hpp"
#include "http.hpp"
#include "logging.hpp"
#include "support_reports/support_reports.hpp"
#include "system_info.hpp"
#include "util/text.hpp"
#include "vision.hpp"

namespace support_reports {
namespace {

constexpr std::string_view TARGET = "app_lib::support_reports";
constexpr std::size_t ACTIVITY_LIMIT = 1'048'576;
constexpr std::size_t DIAGNOSTICS_LIMIT = 16'384;
constexpr std::size_t LOG_LINES = 200;
constexpr std::string_view NO_LINES = "No detector log lines.";

util::Poisonable<std::set<std::string>>& tried() {
  static auto* t = new util::Poisonable<std::set<std::string>>();
  return *t;
}

std::mutex& record_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

template <class J>
std::string text_or(const J& object, std::string_view key, std::string fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return fallback;
  return it->template get<std::string>();
}

// A JSON integer that fits in 64 signed bits; a number written with a fraction is none.
std::optional<std::int64_t> stored_time(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// now - t < one week, computed without overflow.
bool within_week(std::int64_t now, std::int64_t t) {
  return static_cast<__int128>(now) - static_cast<__int128>(t) < REPORT_WEEK_SECS;
}

Json sent_reports(db::Database& db) {
  auto v = db.get_setting("detector_reports_sent");
  if (v && *v && (*v)->is_object()) return **v;
  return Json::object();
}

bool reports_on(db::Database& db) {
  auto v = db.get_setting("detector_auto_report");
  return !(v && *v && (*v)->is_boolean() && !(*v)->get<bool>());
}

std::string detector_lines(const AutoServices& s) {
  std::optional<std::string> tail;
  if (s.app)
    if (auto dir = s.app->app_log_dir()) tail = log_tail(*dir / std::string(logging::LOG_FILE_NAME));
  if (!tail) return std::string(NO_LINES);
  std::vector<std::string_view> kept;
  for (std::string_view line : detail::lines(*tail)) {
    if (line.find("[vision]") != std::string_view::npos || line.find("[support]") != std::string_view::npos)
      kept.push_back(line);
  }
  if (kept.empty()) return std::string(NO_LINES);
  std::size_t from = kept.size() > LOG_LINES ? kept.size() - LOG_LINES : 0;
  std::string out;
  for (std::size_t i = from; i < kept.size(); ++i) {
    if (i > from) out += '\n';
    out += kept[i];
  }
  return out;
}

bool is_retried(const Ordered& answer) {
  auto e = answer.find("error");
  if (e == answer.end() || !e->is_object()) return false;
  auto c = e->find("code");
  if (c == e->end() || !c->is_string()) return false;
  const auto& code = c->get_ref<const std::string&>();
  return code == "server_error" || code == "rate_limited" || code == "network";
}

bool accepted(const Ordered& answer) {
  auto ok = answer.find("ok");
  return ok != answer.end() && ok->is_boolean() && ok->get<bool>();
}

}  // namespace

namespace testing {
void forget_tried() {
  auto g = tried().lock();
  g->clear();
}
}  // namespace testing

std::string problem_key(const Ordered& info) {
  std::string sha = "-";
  if (info.is_object())
    if (auto st = info.find("startup"); st != info.end()) sha = text_or(*st, "sha", "-");
  std::string stage = text_or(info, "stage", "-");
  std::string reason = text_or(info, "reason", "");
  reason = reason.substr(0, reason.find(':'));
  std::erase_if(reason, [](char c) { return c >= '0' && c <= '9'; });
  return sha + "|" + std::string(http::APP_VERSION) + "|" + stage + "|" + util::first_chars(reason, 80);
}

Draft auto_draft(const AutoServices& s, const Redactor& redactor, Ordered info) {
  if (!info.is_object()) info = Ordered::object();
  info["system"] = Ordered(system_info::collect());
  info["vision"] = vision::status();
  redactor.value(info);

  detail::Device device = s.db ? detail::device(*s.db) : detail::Device{};

  std::vector<Attachment> attachments;
  attachments.push_back(
      {"activity_log", "text/plain; charset=utf-8", truncate_text(redactor.text(detector_lines(s)), ACTIVITY_LIMIT)});

  Json automations = Json::array();
  if (auto engine = s.engine ? s.engine() : nullptr) {
    // Only tried: a command holding the engine must never hold up or block the report.
    if (auto guard = engine->try_lock(); guard && !guard->poisoned())
      for (auto& a : (*guard)->list_automations()) automations.push_back(std::move(a));
  }
  if (s.db) {
    if (auto settings = settings_attachment(*s.db, automations, redactor, false))
      attachments.push_back(std::move(*settings));
    if (auto health = health_attachment(*s.db)) attachments.push_back(std::move(*health));
  }

  std::string summary;
  try {
    summary = info.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
  }
  summary = truncate_text(summary, DIAGNOSTICS_LIMIT);

  std::string stage = text_or(info, "stage", "unknown");
  std::string reason = text_or(info, "reason", "unknown");
  std::string id = uuid();
  Ordered report;
  report["app"] = detail::app_object("");
  report["automations"] = detail::automations_object(automations);
  report["client_report_id"] = id;
  report["consent"] = Ordered{{"contact", false}, {"screenshot", false}};
  report["contact_email"] = nullptr;
  report["created_at"] = detail::created_at();
  report["description"] = util::first_chars(
      "Automatic report: AI model detection fell back to the legacy detectors.\nStage: " + stage + "\nReason: " + reason,
      4'000);
  Ordered dev;
  dev["adb_serial"] = nullptr;
  dev["android_version"] = device.android ? Ordered(*device.android) : Ordered(nullptr);
  Ordered frame = nullptr;
  if (auto rt = info.find("runtime"); rt != info.end() && rt->is_object())
    if (auto f = rt->find("frame"); f != rt->end()) frame = *f;
  dev["capture_size"] = std::move(frame);
  dev["emulator"] = nullptr;
  dev["model"] = device.model ? Ordered(*device.model) : Ordered(nullptr);
  dev["transport"] = detail::transport(device.serial);
  report["device"] = std::move(dev);
  report["diagnostics_summary"] = summary;

  return Draft{std::move(id), std::move(attachments), detail::mono_now(), std::move(report), std::nullopt};
}

std::string auto_report(const AutoServices& s, const Ordered& info) {
  if (!s.db) return "Report not sent: not configured";
  db::Database& db = *s.db;
  if (!reports_on(db)) return "Automatic reports are off";
  std::string key = problem_key(info);
  {
    auto g = tried().lock();
    if (g.poisoned()) return "Already tried this run";
    if (!g->insert(key).second) return "Already tried this run";
  }
  std::int64_t now = detail::unix_now();
  {
    Json sent = sent_reports(db);
    auto it = sent.find(key);
    if (it != sent.end())
      if (auto t = stored_time(*it); t && within_week(now, *t)) return "Already reported this week";
  }
  auto token = support_reports::credential(s.upload);
  auto where = token ? server(s.upload) : std::nullopt;
  if (!where) return "Report not sent: not configured";

  Draft draft = auto_draft(s, Redactor(std::vector<std::string>{*token}), info);
  Ordered answer;
  const std::chrono::seconds waits[] = {std::chrono::seconds(30), std::chrono::seconds(120)};
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) detail::pause(waits[attempt - 1]);
    answer = upload(s.upload, *where, draft);
    if (accepted(answer) || !is_retried(answer)) break;
  }

  if (accepted(answer)) {
    {
      std::lock_guard<std::mutex> l(record_mutex());
      Json sent = sent_reports(db);
      sent[key] = now;
      for (auto it = sent.begin(); it != sent.end();) {
        auto t = stored_time(*it);
        if (!t || !within_week(now, *t))
          it = sent.erase(it);
        else
          ++it;
      }
      (void)db.set_setting("detector_reports_sent", sent);
    }
    std::string id = "?";
    if (auto r = answer.find("receipt"); r != answer.end()) id = text_or(*r, "report_id", "?");
    return "Report " + id + " sent";
  }
  std::string code = "unknown";
  if (auto e = answer.find("error"); e != answer.end()) code = text_or(*e, "code", "unknown");
  return "Report not sent: " + code;
}

void report_detector_fallback(AutoServices services, Ordered info) {
  std::string error;
  auto thread = util::spawn_thread(
      "detector-report",
      [services = std::move(services), info = std::move(info)] {
        std::string text = auto_report(services, info);
        logging::info(TARGET, "[support] Detector fallback report: {}", text);
        vision::set_report(text);
      },
      0, &error);
  if (!thread) {
    logging::warn(TARGET, "[support] Could not start the detector fallback report: {}", error);
    return;
  }
  thread->detach();
}

}  // namespace support_reports
