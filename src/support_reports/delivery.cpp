// Saving a draft to a file and uploading it, with the server's receipt.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <set>

#include "http.hpp"
#include "support_reports/support_reports.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace support_reports {
namespace {

constexpr std::size_t ANSWER_LIMIT = 65'536;
constexpr std::string_view CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

const std::set<std::string, std::less<>>& known_attachments() {
  static const auto* names =
      new std::set<std::string, std::less<>>{"activity_log", "app_log", "health", "screenshot", "settings"};
  return *names;
}

bool valid_report_id(std::string_view id) {
  if (id.size() != 11 || !id.starts_with("MR-")) return false;
  for (char c : id.substr(3))
    if (CROCKFORD.find(c) == std::string_view::npos) return false;
  return true;
}

std::string extension(std::string_view name) {
  if (name == "health" || name == "settings") return "json";
  if (name == "screenshot") return "png";
  return "txt";
}

Ordered status_error(std::string_view code, std::optional<std::uint64_t> retry) {
  Ordered e;
  e["code"] = code;
  e["retry_after_seconds"] = retry ? Ordered(*retry) : Ordered(nullptr);
  Ordered out;
  out["error"] = std::move(e);
  out["ok"] = false;
  return out;
}

std::string_view code_for(long status) {
  switch (status) {
    case 400:
    case 415: return "validation_failed";
    case 401: return "invalid_key";
    case 413: return "payload_too_large";
    case 429: return "rate_limited";
    case 503: return "reports_disabled";
    default: return "server_error";
  }
}

bool write_whole(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = util::fs::write_all(fd, text);
  if (::close(fd) != 0) ok = false;
  return ok;
}

// A send that cannot succeed until the user configures something: the code for the page's lead
// text and what to configure.
Ordered refusal(std::string_view code, std::string message) {
  Ordered out = error(code);
  out["error"]["message"] = std::move(message);
  return out;
}

bool address_set(const health::upload::Config& upload) {
  const char* from_env = std::getenv("MAVRIKON_API_URL");
  return (from_env && !util::trim(from_env).empty()) || upload.yaml_base_url.has_value();
}

}  // namespace

Ordered error(std::string_view code) {
  Ordered e;
  e["code"] = code;
  Ordered out;
  out["error"] = std::move(e);
  out["ok"] = false;
  return out;
}

Ordered Receipt::to_json() const {
  Ordered r;
  r["attachments"] = attachments;
  r["received_at"] = received_at;
  r["report_id"] = report_id;
  r["retention_until"] = retention_until;
  return r;
}

std::optional<Receipt> read_receipt(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto id = util::json::get_string(body, "report_id");
  auto received = util::json::get_string(body, "received_at");
  auto retention = util::json::get_string(body, "retention_until");
  auto list = body.find("attachments");
  if (!id || !received || !retention || list == body.end() || !list->is_array()) return std::nullopt;
  Receipt r{*id, *received, *retention, {}};
  bool activity = false;
  for (const auto& a : *list) {
    if (!a.is_string()) return std::nullopt;
    const auto& name = a.get_ref<const std::string&>();
    if (!known_attachments().count(name)) return std::nullopt;
    activity = activity || name == "activity_log";
    r.attachments.push_back(name);
  }
  if (!activity || !valid_report_id(r.report_id)) return std::nullopt;
  if (!util::time::parse_rfc3339(r.received_at) || !util::time::parse_rfc3339(r.retention_until)) return std::nullopt;
  return r;
}

std::optional<std::uint64_t> retry_after_seconds(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view t = *header;
  for (char c : t)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return std::nullopt;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

std::optional<std::string> credential(const health::upload::Config& upload) {
  return health::upload::credential(upload);
}

std::optional<Server> server(const health::upload::Config& upload) {
  auto e = health::upload::endpoint(upload, UPLOAD_PATH);
  if (!e) return std::nullopt;
  return Server{std::move(e->url), std::move(e->token)};
}

Ordered upload(const health::upload::Config& config, const Server& server, const Draft& draft) {
  try {
    http::Settings settings = http::support_upload();
    if (config.extra_ca_file) settings.extra_ca_file = config.extra_ca_file->string();
    if (config.request_time_limit) settings.timeout = *config.request_time_limit;
    auto client = http::client(std::move(settings));
    if (!client) return error("unavailable");

    http::Request request;
    request.method = "POST";
    request.url = server.url;
    request.headers = {{"Authorization", "Bearer " + server.token}};
    request.multipart.push_back({"report", util::json::dump(draft.report), std::nullopt, "application/json"});
    for (const auto& a : draft.attachments)
      request.multipart.push_back({a.name, a.bytes, a.name + "." + extension(a.name), a.content_type});
    request.body_limit = ANSWER_LIMIT;
    auto response = client->send(request);
    if (!response) {
      if (response.error().kind == http::ErrorKind::BodyTooLarge) return error("response_invalid");
      return error("network");
    }
    auto retry = retry_after_seconds(response->header("retry-after"));
    auto parsed = util::json::parse(response->body);
    Json body = parsed ? std::move(*parsed) : Json(nullptr);
    if (response->status == 200 || response->status == 201) {
      auto receipt = read_receipt(body);
      if (!receipt) return error("response_invalid");
      Ordered ok;
      ok["ok"] = true;
      ok["receipt"] = receipt->to_json();
      return ok;
    }
    return status_error(code_for(response->status), retry);
  } catch (const std::exception&) {
    return error("network");
  }
}

std::string saved_file(const Draft& draft) {
  Ordered list = Ordered::array();
  for (const auto& a : draft.attachments) {
    bool image = a.name == "screenshot";
    Ordered e;
    e["content"] = image ? util::base64_encode(a.bytes) : util::lossy_utf8(a.bytes);
    e["content_type"] = a.content_type;
    e["encoding"] = image ? "base64" : "utf-8";
    e["name"] = a.name;
    list.push_back(std::move(e));
  }
  Ordered file;
  file["attachments"] = std::move(list);
  file["format"] = "mavrikon-support-report-v1";
  file["report"] = draft.report;
  return file.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Ordered save(const host::AppHandlePtr& app, ReportState& state, const std::string& draft_id) {
  std::string content;
  {
    auto lock = state.draft.try_lock();
    if (!lock || lock->poisoned()) return error("busy");
    if (!**lock || (**lock)->id != draft_id) return error("draft_missing");
    content = saved_file(***lock);
  }
  host::FileDialog dialog{"Save support report", {{"Support report", {"json"}}},
                          "mavrikon-report-" + draft_id + ".json"};
  auto chosen = host::save_file_blocking(*app, std::move(dialog));
  if (!chosen) {
    Ordered cancelled;
    cancelled["cancelled"] = true;
    cancelled["ok"] = false;
    return cancelled;
  }
  if (chosen->empty() || !write_whole(*chosen, content)) return error("save_failed");
  Ordered ok;
  ok["ok"] = true;
  return ok;
}

Ordered send(ReportState& state, const std::string& draft_id) {
  auto lock = state.draft.try_lock();
  if (!lock || lock->poisoned()) return error("busy");
  auto& draft = **lock;
  if (!draft || draft->id != draft_id) return error("draft_missing");
  if (draft->sent_answer) return *draft->sent_answer;
  auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(detail::mono_now() - draft->created);
  if (age > std::chrono::seconds(DRAFT_MAX_AGE_SECS)) return error("draft_expired");
  const auto& upload_config = state.upload();
  if (!support_reports::credential(upload_config)) {
    if (!address_set(upload_config))
      return refusal("not_configured",
                     "No report server and no API credential are configured: set base_url in the api section of "
                     "config.yaml (or MAVRIKON_API_URL) and save the credential in the file " +
                         (upload_config.data_dir / "api-token").string() + " (or MAVRIKON_API_TOKEN).");
    return refusal("invalid_key", "No API credential is configured: save it in the file " +
                                      (upload_config.data_dir / "api-token").string() +
                                      " (or start Mavrikon with MAVRIKON_API_TOKEN set).");
  }
  auto where = server(upload_config);
  if (!where)
    return refusal("not_configured",
                   address_set(upload_config)
                       ? "The report server address is not usable: it must be an https address (plain http only to "
                         "this computer). Check MAVRIKON_API_URL or base_url in the api section of config.yaml."
                       : "No report server is configured: set base_url in the api section of config.yaml, or start "
                         "Mavrikon with MAVRIKON_API_URL set.");
  Ordered answer = upload(state.upload(), *where, *draft);
  if (auto ok = answer.find("ok"); ok != answer.end() && ok->is_boolean() && ok->get<bool>())
    draft->sent_answer = answer;
  return answer;
}

}  // namespace support_reports
