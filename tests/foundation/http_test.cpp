// HTTP clients against a local server on 127.0.0.1: user agents, time limits, redirects,
// body limits, https with a test root.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http.hpp"
#include "log_capture.hpp"
#include "process.hpp"
#include "proxy_recorder.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "test_paths.h"
#include "foundation_test_paths.h"

using namespace std::chrono_literals;

namespace {

// The Python server of this folder, stopped (its process group killed) with the object.
class Server {
 public:
  explicit Server(std::vector<std::string> extra = {}) {
    process::Command cmd{MAVRIKON_PYTHON, {FOUNDATION_HTTP_SERVER}, {}, {}, {}};
    cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
    auto child = process::spawn(cmd, process::SpawnOptions{process::Stdio::Null, process::Stdio::Pipe,
                                                           process::Stdio::Inherit});
    if (!child) throw std::runtime_error(child.error().message);
    child_ = std::move(*child);
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(child_.stdout_fd(), &c, 1) != 1) break;
      line += c;
    }
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("test server did not start");
  }
  std::string url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

 private:
  process::Child child_;
  int port_ = 0;
};

util::json::Json echo(const http::Response& r) {
  auto doc = util::json::parse(r.body);
  return doc ? *doc : util::json::Json();
}

http::Client make(http::Settings s) {
  auto c = http::client(std::move(s));
  if (!c) throw std::runtime_error(c.error());
  return *c;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

TEST(HttpSettings, EachUseHasItsLimitsRedirectsAndAgent) {
  struct Case {
    http::Settings s;
    long timeout_ms;
    std::optional<long> connect_ms;
    bool follow;
    bool agent;
  } cases[] = {
      {http::weekly_gift(), 4000, std::nullopt, false, false},
      {http::support_upload(), 45000, 10000, false, true},
      {http::health_upload(), 30000, 10000, false, true},
      {http::update_first(), 10000, std::nullopt, true, false},
      {http::update_second(), 30000, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.s.timeout.count(), c.timeout_ms);
    EXPECT_EQ(c.s.connect_timeout ? std::optional<long>(c.s.connect_timeout->count()) : std::nullopt, c.connect_ms);
    EXPECT_EQ(c.s.follow_redirects, c.follow);
    EXPECT_EQ(c.s.max_redirects, 10);
    EXPECT_EQ(c.s.user_agent.has_value(), c.agent);
  }
  EXPECT_EQ(http::user_agent(), "Mavrikon/1.31.0+0 (linux)");
}

class Http : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new Server(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static Server* server;
};
Server* Http::server = nullptr;

TEST_F(Http, OnlyTheUploadsSendTheUserAgent) {
  struct Case {
    http::Settings s;
    bool agent;
  } cases[] = {{http::weekly_gift(), false},
               {http::support_upload(), true},
               {http::health_upload(), true},
               {http::update_first(), false},
               {http::update_second(), false}};
  for (auto& c : cases) {
    auto r = make(c.s).get(server->url("/echo"));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    if (c.agent) {
      EXPECT_EQ(echo(*r)["user_agent"], "Mavrikon/1.31.0+0 (linux)");
    } else {
      EXPECT_TRUE(echo(*r)["user_agent"].is_null()) << r->body;
    }
  }
}

TEST_F(Http, RedirectsReachUploadsAndTheGiftLookupUnchanged) {
  for (auto s : {http::weekly_gift(), http::support_upload(), http::health_upload()}) {
    auto r = make(s).get(server->url("/redirect/1"));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->header("location"), "/echo");
    EXPECT_EQ(r->body, "moved");
  }
}

TEST_F(Http, UpdateClientsFollowAtMostTenRedirects) {
  auto c = make(http::update_first());
  auto ten = c.get(server->url("/redirect/10"));
  ASSERT_TRUE(ten.has_value()) << ten.error().message;
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->effective_url, server->url("/echo"));
  // Headers are those of the last response.
  EXPECT_FALSE(ten->header("location"));
  auto eleven = c.get(server->url("/redirect/11"));
  EXPECT_FALSE(eleven.has_value());
}

TEST_F(Http, GiftLookupGivesUpAfterFourSeconds) {
  auto start = std::chrono::steady_clock::now();
  auto r = make(http::weekly_gift()).get(server->url("/slow-headers/8"));
  double took = seconds_since(start);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, http::ErrorKind::Timeout);
  EXPECT_GE(took, 3.9);
  EXPECT_LT(took, 6.0);
}

TEST_F(Http, TheLimitCoversReadingTheBody) {
  http::Settings s = http::update_first();
  s.timeout = 500ms;
  auto start = std::chrono::steady_clock::now();
  auto r = make(s).get(server->url("/slow-body/5"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, http::ErrorKind::Timeout);
  EXPECT_LT(seconds_since(start), 2.0);
}

TEST_F(Http, BodyLimit) {
  auto c = make(http::update_first());
  auto fits = c.get(server->url("/bytes/1000"), 1000);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->body.size(), 1000u);
  auto over = c.get(server->url("/bytes/1001"), 1000);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, http::ErrorKind::BodyTooLarge);
  http::Request cut;
  cut.url = server->url("/bytes/300000");
  cut.body_limit = 1000;
  cut.cut_body = true;
  auto kept = c.send(cut);
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(kept->status, 200);
  EXPECT_EQ(kept->body.size(), 1000u);
}

TEST_F(Http, JsonAndMultipartBodiesWithBearer) {
  auto c = make(http::health_upload());
  http::Request json;
  json.method = "POST";
  json.url = server->url("/echo");
  json.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}};
  json.body = R"({"a":1})";
  auto r = c.send(json);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(echo(*r)["method"], "POST");
  EXPECT_EQ(echo(*r)["authorization"], "Bearer t0k");
  EXPECT_EQ(echo(*r)["body"], R"({"a":1})");

  http::Request form;
  form.method = "POST";
  form.url = server->url("/echo");
  form.multipart = {{"report", R"({"x":2})", std::nullopt, "application/json"},
                    {"file", "zip bytes", std::string("logs.zip"), "application/zip"}};
  auto f = c.send(form);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(echo(*f)["content_type"].get<std::string>().rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_NE(echo(*f)["body"].get<std::string>().find("filename=\"logs.zip\""), std::string::npos);

  // A header value that would smuggle a second header is refused before sending.
  http::Request bad;
  bad.url = server->url("/echo");
  bad.headers = {{"X-A", "1\r\nX-B: 2"}};
  EXPECT_FALSE(c.send(bad).has_value());
}

TEST(HttpConnect, UploadsGiveUpWhenNoConnectionIsMade) {
  // A listener whose accept queue is full drops new handshakes, so connecting hangs.
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  ::usleep(100000);
  http::Settings s = http::health_upload();
  s.connect_timeout = 300ms;  // the 10 s of the uploads, shortened to keep the suite fast
  auto start = std::chrono::steady_clock::now();
  auto r = make(s).get("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
  double took = seconds_since(start);
  for (int f : fillers) ::close(f);
  ::close(l);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, http::ErrorKind::Timeout) << r.error().message;
  EXPECT_LT(took, 3.0);
}

// A self-signed certificate for 127.0.0.1 and its key, made with the openssl tool.
struct TestCa {
  testing_support::TempDir dir;
  std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  bool made = false;
  TestCa() {
    auto out = process::output_with_timeout(
        process::Command{"openssl",
                         {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                          "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                         {}, {}, {}},
        std::nullopt, 60s);
    made = out.has_value() && out->success();
  }
};

TEST(Https, VerifiesAgainstTheTrustedRoots) {
  TestCa ca;
  ASSERT_TRUE(ca.made);
  const std::string& cert = ca.cert;
  Server tls({ca.cert, ca.key});

  http::Settings trusted = http::update_first();
  trusted.extra_ca_file = cert;
  auto ok = make(trusted).get(tls.url("/echo", "https"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->status, 200);

  auto refused = make(http::update_first()).get(tls.url("/echo", "https"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, http::ErrorKind::Tls) << refused.error().message;
}

TEST(HttpFallback, MissingSystemStoreWarnsOnceAndStillBuilds) {
  http::testing::set_system_ca("/nonexistent/ca-certificates.crt");
  testing_support::LogCapture logs;
  auto first = http::client(http::health_upload());
  auto second = http::client(http::update_first());
  http::testing::set_system_ca("");
  EXPECT_TRUE(first.has_value());
  EXPECT_TRUE(second.has_value());
  int warnings = 0;
  for (const auto& r : logs.records()) {
    if (r.message.rfind("[http] system certificates unavailable (", 0) == 0) {
      ++warnings;
      EXPECT_EQ(r.target, "app_lib::http");
      EXPECT_NE(r.message.find("); using bundled roots"), std::string::npos);
    }
  }
  EXPECT_EQ(warnings, 1);
}

// Without a system store the client trusts the compiled-in roots alone: the test's CA added
// to them makes the local server trusted, and the common public roots are there.
TEST(HttpFallback, TheCompiledInRootsCarryARequest) {
  EXPECT_GE(http::bundled_root_count(), 100u);
  TestCa ca;
  ASSERT_TRUE(ca.made);
  Server tls({ca.cert, ca.key});
  http::testing::set_system_ca("/nonexistent/ca-certificates.crt");
  auto before = http::client(http::health_upload());
  auto pem = util::fs::read_file_limited(ca.cert, 1 << 16);
  ASSERT_TRUE(pem);
  http::testing::add_bundled_root(*pem);
  auto after = http::client(http::health_upload());
  http::testing::set_system_ca("");
  ASSERT_TRUE(before.has_value() && after.has_value());
  // Built before the CA was added: the server is not trusted.
  auto refused = before->get(tls.url("/echo", "https"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, http::ErrorKind::Tls) << refused.error().message;
  auto ok = after->get(tls.url("/echo", "https"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
}

// The credential and the reports travel in clear over plain http: no proxy may see them, and
// the request still reaches the loopback server itself.
TEST_F(Http, PlainHttpNeverGoesThroughAProxy) {
  testing_support::ProxyRecorder proxy;
  testing_support::Environment env;
  testing_support::route_every_proxy(env, proxy);
  for (auto s : {http::weekly_gift(), http::support_upload(), http::health_upload(), http::update_first(),
                 http::update_second()}) {
    http::Request post;
    post.method = "POST";
    post.url = server->url("/echo");
    post.headers = {{"Authorization", "Bearer s3cret"}};
    post.multipart = {{"report", R"({"x":1})", std::nullopt, "application/json"}};
    auto r = make(s).send(post);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(echo(*r)["authorization"], "Bearer s3cret");
  }
  // A scheme written in capitals is still plain http; redirects of a plain request stay direct.
  auto upper = make(http::update_first()).get("HTTP://127.0.0.1:" + std::to_string(server->port()) + "/redirect/2");
  ASSERT_TRUE(upper.has_value()) << upper.error().message;
  EXPECT_EQ(upper->status, 200);
  EXPECT_EQ(proxy.seen(), std::vector<std::string>{});
}

// The scheme is read without regard to case: "HTTPS://" is https, with its proxy and with
// redirects kept on https.
TEST(HttpsProxy, HttpsStillUsesAConfiguredProxyAndNeverFallsToPlainHttp) {
  TestCa ca;
  ASSERT_TRUE(ca.made);
  Server tls({ca.cert, ca.key});
  Server plain;
  http::Settings s = http::update_first();
  s.extra_ca_file = ca.cert;
  for (const char* scheme : {"https", "HTTPS", "hTtPs"}) {
    SCOPED_TRACE(scheme);
    {
      // Through the proxy: only a tunnel request, naming the host, is sent to it.
      testing_support::ProxyRecorder proxy;
      testing_support::Environment env;
      testing_support::route_through(env, proxy, {"https_proxy"});
      auto r = make(s).get(tls.url("/echo", scheme));
      EXPECT_FALSE(r.has_value());
      auto seen = proxy.seen();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].rfind("CONNECT 127.0.0.1:" + std::to_string(tls.port()) + " ", 0), 0u) << seen[0];
      EXPECT_EQ(seen[0].find("/echo"), std::string::npos) << seen[0];
    }
    {
      // An https answer that redirects to plain http is not followed, so it cannot reach the proxy.
      testing_support::ProxyRecorder proxy;
      testing_support::Environment env;
      testing_support::route_through(env, proxy, {"http_proxy"});
      auto direct = make(s).get(tls.url("/echo", scheme));
      ASSERT_TRUE(direct.has_value()) << direct.error().message;
      EXPECT_EQ(direct->status, 200);
      auto r = make(s).get(tls.url("/plain/" + std::to_string(plain.port()), scheme));
      EXPECT_FALSE(r.has_value() && r->status == 200);
      EXPECT_EQ(proxy.seen(), std::vector<std::string>{});
    }
  }
}
