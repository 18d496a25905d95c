#include "http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "logging.hpp"
#include "util/text.hpp"

namespace http {
namespace compiled_roots {
// Generated at build time from Debian's ca-certificates.
extern const std::string_view PEM;
extern const std::size_t COUNT;
}  // namespace compiled_roots

namespace {

constexpr std::string_view TARGET = "app_lib::http";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CaOverride {
  std::mutex mutex;
  std::string path;
};
CaOverride& ca_override() {
  static auto* o = new CaOverride();
  return *o;
}

std::atomic<bool> WARNED{false};

std::optional<std::string> overridden_ca() {
  std::lock_guard<std::mutex> l(ca_override().mutex);
  if (ca_override().path.empty()) return std::nullopt;
  return ca_override().path;
}

// Where libcurl looks for the system's roots unless told otherwise.
std::string system_ca_file() {
  if (auto p = overridden_ca()) return *p;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  char* cainfo = nullptr;
  if (h && curl_easy_getinfo(h.get(), CURLINFO_CAINFO, &cainfo) == CURLE_OK && cainfo) return cainfo;
  return "/etc/ssl/certs/ca-certificates.crt";
}

bool usable_bundle(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) > 0 && !ec;
}

// The compiled-in roots, with whatever a test added to them.
struct Bundled {
  std::mutex mutex;
  std::string pem{compiled_roots::PEM};
};
Bundled& bundled() {
  static auto* b = new Bundled();
  return *b;
}

struct Collected {
  std::size_t limit = 0;
  bool cut = false;
  bool over = false;
  std::string body;
  std::vector<Header> headers;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  std::size_t n = size * count;
  if (c->body.size() + n > c->limit) {
    c->over = true;
    if (c->cut) c->body.append(data, c->limit - c->body.size());
    return 0;  // ends the transfer
  }
  c->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  // Each response of a redirect chain begins with its status line; keep only the last.
  if (line.starts_with("HTTP/")) {
    c->headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  c->headers.push_back(Header{util::to_lower_ascii(util::trim(line.substr(0, colon))),
                              std::string(util::trim(line.substr(colon + 1)))});
  return n;
}

ErrorKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM: return ErrorKind::Tls;
    default: return ErrorKind::Other;
  }
}

Settings base(std::chrono::milliseconds timeout, std::optional<std::chrono::milliseconds> connect, bool follow,
              bool agent) {
  Settings s;
  s.timeout = timeout;
  s.connect_timeout = connect;
  s.follow_redirects = follow;
  s.max_redirects = 10;
  if (agent) s.user_agent = user_agent();
  return s;
}

}  // namespace

std::string user_agent() { return fmt::format("Mavrikon/{} ({})", APP_VERSION, "linux"); }

using std::chrono::milliseconds;
Settings weekly_gift() { return base(milliseconds(4'000), std::nullopt, false, false); }
Settings support_upload() { return base(milliseconds(45'000), milliseconds(10'000), false, true); }
Settings health_upload() { return base(milliseconds(30'000), milliseconds(10'000), false, true); }
Settings update_first() { return base(milliseconds(10'000), std::nullopt, true, false); }
Settings update_second() { return base(milliseconds(30'000), std::nullopt, true, false); }

std::optional<std::string> Response::header(std::string_view lower_name) const {
  for (const auto& h : headers) {
    if (h.name == lower_name) return h.value;
  }
  return std::nullopt;
}

std::expected<Response, Error> Client::send(const Request& request) const {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return std::unexpected(Error{ErrorKind::Other, "could not create an HTTP request"});
  CURL* c = h.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Collected got;
  got.limit = request.body_limit;
  got.cut = request.cut_body;

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Plain http carries credentials and reports in clear, so it never goes through a proxy,
  // whatever the environment names (an empty proxy turns them all off). https may use one:
  // the tunnel keeps the content private, and its redirects stay on https for that reason.
  bool tls = util::to_lower_ascii(std::string_view(request.url).substr(0, 8)) == "https://";
  if (!tls) curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
  if (settings_.connect_timeout)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout->count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, settings_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, settings_.max_redirects);
  if (settings_.user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, settings_.user_agent->c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings_.extra_ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, settings_.extra_ca_file->c_str());
    std::error_code ec;
    if (std::filesystem::is_directory("/etc/ssl/certs", ec)) curl_easy_setopt(c, CURLOPT_CAPATH, "/etc/ssl/certs");
  } else if (bundled_roots_) {
    // In place of the system's store, not beside it.
    curl_blob blob{const_cast<char*>(bundled_roots_->data()), bundled_roots_->size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  } else if (ca_bundle_) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_bundle_->c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &got);

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& hd : request.headers) {
    // A header value with a line break would start a header of its own.
    if (hd.name.find_first_of("\r\n:") != std::string::npos || hd.value.find_first_of("\r\n") != std::string::npos)
      return std::unexpected(Error{ErrorKind::Other, fmt::format("invalid header {}", hd.name)});
    add_header(hd.name + ": " + hd.value);
  }
  add_header("Expect:");  // no 100-continue round trip before bodies
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(nullptr, &curl_mime_free);
  if (!request.multipart.empty()) {
    mime.reset(curl_mime_init(c));
    for (const auto& p : request.multipart) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, p.name.c_str());
      curl_mime_data(part, p.data.data(), p.data.size());
      if (p.filename) curl_mime_filename(part, p.filename->c_str());
      if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  } else if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
  }
  bool has_body = request.body || mime;
  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST" ? !has_body : (request.method != "GET" || has_body)) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (got.over && got.cut && rc == CURLE_WRITE_ERROR) rc = CURLE_OK;  // stopped on purpose
  if (got.over && !got.cut)
    return std::unexpected(
        Error{ErrorKind::BodyTooLarge, fmt::format("response body exceeds {} bytes", request.body_limit)});
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return std::unexpected(Error{kind_of(rc), detail});
  }
  Response r;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  char* effective = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) r.effective_url = effective;
  r.headers = std::move(got.headers);
  r.body = std::move(got.body);
  return r;
}

std::expected<Response, Error> Client::get(std::string url, std::size_t body_limit) const {
  Request r;
  r.url = std::move(url);
  r.body_limit = body_limit;
  return send(r);
}

std::expected<Client, std::string> client(Settings settings) {
  global_init();
  std::string system = system_ca_file();
  if (usable_bundle(system)) return Client(std::move(settings), overridden_ca());
  std::string first_error = fmt::format("no trusted root certificates at {}", system);
  if (!WARNED.exchange(true))
    logging::warn(TARGET, "[http] system certificates unavailable ({}); using bundled roots", first_error);
  Client fallback(std::move(settings));
  std::lock_guard<std::mutex> l(bundled().mutex);
  fallback.bundled_roots_ = std::make_shared<const std::string>(bundled().pem);
  return fallback;
}

std::size_t bundled_root_count() { return compiled_roots::COUNT; }

namespace testing {
void add_bundled_root(std::string_view pem) {
  std::lock_guard<std::mutex> l(bundled().mutex);
  bundled().pem += '\n';
  bundled().pem += pem;
}
void set_system_ca(std::string path) {
  std::lock_guard<std::mutex> l(ca_override().mutex);
  ca_override().path = std::move(path);
}
}  // namespace testing

}  // namespace http
