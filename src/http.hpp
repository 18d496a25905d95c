#pragma once
// HTTP clients. Every client is made by http::client from the settings of one use, so user
// agents, time limits and redirect policy stay in one place. Clients are blocking: a request
// occupies the calling thread until it completes or its time limit passes. https verifies
// against the system trust store.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

inline constexpr std::string_view APP_VERSION = "1.31.0+0";
// "Mavrikon/1.31.0+0 (linux)"
std::string user_agent();

struct Settings {
  // The whole request, from connecting to the body's last byte.
  std::chrono::milliseconds timeout{30'000};
  // Connecting alone; unset: only the whole-request limit applies.
  std::optional<std::chrono::milliseconds> connect_timeout;
  bool follow_redirects = true;
  long max_redirects = 10;
  std::optional<std::string> user_agent;
  // An extra PEM file of trusted roots (tests with a local https server).
  std::optional<std::string> extra_ca_file;
};

// The settings of each use of the program.
Settings weekly_gift();      // 4 s, redirects not followed, no user agent
Settings support_upload();   // 45 s, connect 10 s, not followed, the program's user agent
Settings health_upload();    // 30 s, connect 10 s, not followed, the program's user agent
Settings update_first();     // 10 s, followed (at most 10), no user agent
Settings update_second();    // 30 s, followed (at most 10), no user agent

struct Header {
  std::string name;
  std::string value;
};

struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;  // set: a file part
  std::string content_type;             // empty: none sent
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // A body for POST/PUT (with its Content-Type in `headers`), or multipart parts.
  std::optional<std::string> body;
  std::vector<FormPart> multipart;
  // The response body is refused beyond this many bytes...
  std::size_t body_limit = 1 << 20;
  // ...or, when set, cut there: the answer keeps its status and the first body_limit bytes.
  bool cut_body = false;
};

struct Response {
  long status = 0;
  // Header names in lower case, in the order received (of the last response only).
  std::vector<Header> headers;
  std::string body;
  std::string effective_url;
  // The first header of that (lower-case) name.
  std::optional<std::string> header(std::string_view lower_name) const;
};

enum class ErrorKind { Timeout, Connect, BodyTooLarge, Tls, Other };

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
};

// A client made for one use. Each request is independent and gets its own handle, so one
// client may send from several threads at once.
class Client {
 public:
  // `ca_bundle`: the PEM file of trusted roots; unset: the system's store.
  explicit Client(Settings settings, std::optional<std::string> ca_bundle = std::nullopt)
      : settings_(std::move(settings)), ca_bundle_(std::move(ca_bundle)) {}
  std::expected<Response, Error> send(const Request& request) const;
  std::expected<Response, Error> get(std::string url, std::size_t body_limit = 1 << 20) const;
  const Settings& settings() const { return settings_; }

 private:
  friend std::expected<Client, std::string> client(Settings settings);
  Settings settings_;
  std::optional<std::string> ca_bundle_;
  // Set: the compiled-in roots (PEM) are the only trusted ones.
  std::shared_ptr<const std::string> bundled_roots_;
};

// Builds a client for the settings. Without a usable system trust store it logs once per
// process "[http] system certificates unavailable ({}); using bundled roots" and builds on
// the root certificates compiled into the program (Debian's ca-certificates at build time).
std::expected<Client, std::string> client(Settings settings);

// How many root certificates were compiled in.
std::size_t bundled_root_count();

namespace testing {
// Adds a root to the compiled-in list (a test's own CA).
void add_bundled_root(std::string_view pem);
// Treats this file as the system's trust store (empty: libcurl's own default).
void set_system_ca(std::string path);
}  // namespace testing

}  // namespace http
