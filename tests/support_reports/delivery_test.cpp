// Saving and sending a draft: the receipt and header rules, every answer of the local API
// server, the request as the server saw it, the draft's age and the stored receipt, and the
// saved file.
#include <fstream>

#include "fixture.hpp"
#include "proxy_recorder.hpp"
#include "util/crypto.hpp"

namespace support_reports_test {
namespace {

TEST(Delivery, RetryAfterHeader) {
  const std::pair<std::optional<std::string>, std::optional<std::uint64_t>> cases[] = {
      {"120", 120},
      {"+30", 30},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"-5", std::nullopt},
      {"++5", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"1 2", std::nullopt},
      {"12\t0", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {"12\x01", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [h, n] : cases) EXPECT_EQ(sr::retry_after_seconds(h), n) << h.value_or("(none)");
}

TEST(Delivery, ReceiptCheck) {
  struct Case {
    const char* what;
    Json body;
    bool ok;
  };
  Json missing = receipt();
  missing.erase("retention_until");
  Json number_id = receipt();
  number_id["report_id"] = 5;
  const Case cases[] = {
      {"good", receipt(), true},
      {"every known name", receipt("MR-ZZZZ0000", {"activity_log", "app_log", "health", "screenshot", "settings"}), true},
      {"no activity log", receipt("MR-0123ABCD", {"settings"}), false},
      {"an unknown name", receipt("MR-0123ABCD", {"activity_log", "video"}), false},
      {"a name that is no text", receipt("MR-0123ABCD", {"activity_log", 1}), false},
      {"lower case", receipt("MR-0123abcd"), false},
      {"an I", receipt("MR-0123ABCI"), false},
      {"an L", receipt("MR-0123ABCL"), false},
      {"an O", receipt("MR-0123ABCO"), false},
      {"a U", receipt("MR-0123ABCU"), false},
      {"ten bytes", receipt("MR-0123ABC"), false},
      {"another prefix", receipt("XR-0123ABCD"), false},
      {"a time without offset", [] {
         Json r = receipt();
         r["received_at"] = "2026-12-16T01:00:00";
         return r;
       }(), false},
      {"a member missing", missing, false},
      {"an id that is a number", number_id, false},
      {"not an object", Json::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(sr::read_receipt(c.body).has_value(), c.ok) << c.what;
}

class Send : public Reports {
 protected:
  void SetUp() override {
    Reports::SetUp();
    env.set("MAVRIKON_API_TOKEN", TOKEN);
  }
  void keep(sr::ReportState& state, sr::Draft d) {
    auto g = state.draft.lock();
    *g = std::move(d);
  }
  Ordered upload_once(health_tests::ApiServer& server, const Json& answer) {
    server.queue(Json::array({answer}));
    auto where = sr::server(upload_config(&server));
    EXPECT_TRUE(where);
    return sr::upload(upload_config(&server), *where, draft());
  }
};

TEST_F(Send, EveryServerAnswer) {
  health_tests::ApiServer server;
  const std::string good = receipt().dump();
  struct Case {
    Json answer;
    std::string expected;
  };
  auto status = [](int s, std::optional<std::string> retry = std::nullopt) {
    Json a = {{"status", s}, {"body", R"({"report_id":"MR-0123ABCD"})"}};
    if (retry) a["headers"] = {{"Retry-After", *retry}};
    return a;
  };
  auto err = [](const char* code, const char* retry) {
    return std::string(R"({"error":{"code":")") + code + R"(","retry_after_seconds":)" + retry + R"(},"ok":false})";
  };
  const std::string ok =
      R"({"ok":true,"receipt":{"attachments":["activity_log","settings"],"received_at":"2026-12-16T01:00:00Z",)"
      R"("report_id":"MR-0123ABCD","retention_until":"2027-03-16T01:00:00+00:00"}})";
  const Case cases[] = {
      {{{"status", 200}, {"body", good}}, ok},
      {{{"status", 201}, {"body", good}}, ok},
      {status(400), err("validation_failed", "null")},
      {status(415), err("validation_failed", "null")},
      {status(401), err("invalid_key", "null")},
      {status(413), err("payload_too_large", "null")},
      {status(429, "120"), err("rate_limited", "120")},
      {status(429, "+30"), err("rate_limited", "30")},
      {status(429, "-5"), err("rate_limited", "null")},
      {status(429, "Wed, 21 Oct 2026 07:28:00 GMT"), err("rate_limited", "null")},
      {status(429, "1\t20"), err("rate_limited", "null")},
      {status(503), err("reports_disabled", "null")},
      {status(503, "7"), err("reports_disabled", "7")},
      {{{"status", 302}, {"body", ""}, {"headers", {{"Location", "https://127.0.0.1:1/elsewhere"}}}},
       err("server_error", "null")},
      {status(404), err("server_error", "null")},
      {status(500, "3"), err("server_error", "3")},
      {{{"status", 200}, {"body", "not json"}}, R"({"error":{"code":"response_invalid"},"ok":false})"},
      {{{"status", 200}, {"body", receipt("MR-0123ABCD", {"settings"}).dump()}},
       R"({"error":{"code":"response_invalid"},"ok":false})"},
      {{{"status", 200}, {"oversize", 65536}}, R"({"error":{"code":"response_invalid"},"ok":false})"},
      {{{"status", 429}, {"oversize", 65536}, {"headers", {{"Retry-After", "5"}}}},
       R"({"error":{"code":"response_invalid"},"ok":false})"},
      {{{"status", 200}, {"drop", true}}, R"({"error":{"code":"network"},"ok":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_once(server, c.answer).dump(), c.expected) << c.answer.dump();
}

TEST_F(Send, TheRequestAsTheServerSawIt) {
  health_tests::ApiServer server;
  for (const char* suffix : {"", "/", "///"}) {
    env.set("MAVRIKON_API_URL", server.base_url() + suffix);
    server.queue(Json::array({{{"status", 200}, {"body", receipt().dump()}}}));
    auto where = sr::server(upload_config(&server));
    ASSERT_TRUE(where);
    EXPECT_EQ(sr::upload(upload_config(&server), *where, draft())["ok"], true);
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], "/v1/support/reports");
    EXPECT_EQ(r["headers"]["authorization"], std::string("Bearer ") + TOKEN);
    EXPECT_EQ(r["headers"]["user-agent"], "Mavrikon/1.31.0+0 (linux)");
    const auto& parts = r["parts"];
    ASSERT_EQ(parts.size(), 4u);
    const std::vector<std::tuple<std::string, Json, std::string>> expected = {
        {"report", nullptr, "application/json"},
        {"activity_log", "activity_log.txt", "text/plain; charset=utf-8"},
        {"settings", "settings.json", "application/json"},
        {"screenshot", "screenshot.png", "image/png"}};
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i]["name"], std::get<0>(expected[i]));
      EXPECT_EQ(parts[i]["filename"], std::get<1>(expected[i]));
      EXPECT_EQ(parts[i]["content_type"], std::get<2>(expected[i]));
    }
    auto bytes = [&](std::size_t i) { return *util::base64_decode(parts[i]["data_b64"].get<std::string>()); };
    // Sorted keys, compact: the record was built with its keys out of order.
    EXPECT_EQ(bytes(0), R"({"client_report_id":"7c1e6f0a-3b2d-4c5e-8f9a-0b1c2d3e4f50","description":"b","zeta":1})");
    EXPECT_EQ(bytes(1), "line one\nline two");
    EXPECT_EQ(bytes(3), std::string("\x89PNG\r\n\x1a\n\x00\xff", 10));
  }
}

TEST_F(Send, DraftRules) {
  health_tests::ApiServer server;
  sr::ReportState state(upload_config(&server));
  EXPECT_EQ(code_of(sr::send(state, "x")), "draft_missing");
  keep(state, draft());
  EXPECT_EQ(code_of(sr::send(state, "other")), "draft_missing");
  const std::string id = draft().id;

  // What is not configured is refused before anything is sent, with what to configure; a retry
  // could never succeed, so none of these is "network".
  sr::ReportState bare(upload_config(nullptr));
  keep(bare, draft());
  const std::string token_file = (tmp / "data" / "api-token").string();
  struct Unconfigured {
    const char* what;
    sr::ReportState* state;
    bool token;
    const char* url;
    const char* code;
    std::string names;
  };
  const Unconfigured cases[] = {
      {"no credential", &state, false, nullptr, "invalid_key", token_file},
      {"neither address nor credential", &bare, false, nullptr, "not_configured", "base_url"},
      {"no address", &bare, true, nullptr, "not_configured", "MAVRIKON_API_URL"},
      {"plain http to another host", &state, true, "http://example.invalid", "not_configured", "https"},
  };
  for (const auto& c : cases) {
    if (c.token) env.set("MAVRIKON_API_TOKEN", TOKEN);
    else env.clear("MAVRIKON_API_TOKEN");
    if (c.url) env.set("MAVRIKON_API_URL", c.url);
    else env.clear("MAVRIKON_API_URL");
    auto answer = sr::send(*c.state, id);
    EXPECT_EQ(code_of(answer), c.code) << c.what;
    EXPECT_NE(answer["error"].value("message", "").find(c.names), std::string::npos) << c.what << ": " << answer.dump();
  }
  env.set("MAVRIKON_API_TOKEN", TOKEN);
  env.clear("MAVRIKON_API_URL");
  EXPECT_TRUE(server.requests().empty());

  // Refused and retried with the same report.
  server.queue(Json::array({{{"status", 500}}, {{"status", 200}, {"body", receipt().dump()}}}));
  EXPECT_EQ(code_of(sr::send(state, id)), "server_error");
  // 82,800 s after preparation is still allowed.
  FakeClock::mono_ns += 82'800'000'000'000LL;
  auto first = sr::send(state, id);
  ASSERT_EQ(first["ok"], true) << first.dump();
  // Accepted: the same answer comes back without traffic, also after the age limit.
  FakeClock::mono_ns += 1;
  EXPECT_EQ(sr::send(state, id), first);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["parts"][0]["data_b64"], seen[1]["parts"][0]["data_b64"]);

  // A draft never accepted expires a moment after 82,800 s.
  auto fresh = draft("a-new-one");
  keep(state, fresh);
  FakeClock::mono_ns += 82'800'000'000'000LL;
  EXPECT_EQ(code_of(sr::send(state, "a-new-one")), "server_error");  // nothing queued: 500
  FakeClock::mono_ns += 1;
  EXPECT_EQ(code_of(sr::send(state, "a-new-one")), "draft_expired");
  EXPECT_EQ(server.requests().size(), 3u);

  // A held or broken lock answers at once.
  {
    auto held = state.draft.lock();
    EXPECT_EQ(code_of(sr::send(state, "a-new-one")), "busy");
  }
  try {
    auto g = state.draft.lock();
    throw std::runtime_error("fault inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(code_of(sr::send(state, "a-new-one")), "busy");
  EXPECT_EQ(code_of(sr::save(app, state, "a-new-one")), "busy");
  EXPECT_EQ(server.requests().size(), 3u);
}

// With every proxy variable set, the report and its credential still go straight to the
// loopback server and never to the proxy, which would read them in clear.
TEST_F(Send, PlainHttpToLoopbackNeverGoesThroughAProxy) {
  health_tests::ApiServer server(true);
  testing_support::ProxyRecorder proxy;
  sr::ReportState state(upload_config(&server));
  keep(state, draft());
  server.queue(Json::array({{{"status", 201}, {"body", receipt().dump()}}}));
  {
    // Only around the send: the test server's own control requests keep the plain route.
    testing_support::Environment proxies;
    testing_support::route_every_proxy(proxies, proxy);
    EXPECT_EQ(sr::send(state, draft().id)["ok"], true);
  }
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(proxy.seen(), std::vector<std::string>{});
}

class Save : public Reports {};

TEST_F(Save, TheSavedFile) {
  sr::ReportState state(upload_config(nullptr));
  EXPECT_EQ(code_of(sr::save(app, state, "x")), "draft_missing");
  EXPECT_TRUE(app->dialogs().empty());
  {
    auto g = state.draft.lock();
    *g = draft();
    (*g)->attachments[0].bytes = "bad \xff byte";
  }
  const std::string id = draft().id;
  // Cancelled: nothing written, the draft stays.
  EXPECT_EQ(sr::save(app, state, id).dump(), R"({"cancelled":true,"ok":false})");
  ASSERT_EQ(app->dialogs().size(), 1u);
  auto d = app->dialogs()[0];
  EXPECT_EQ(d.kind, "save");
  EXPECT_EQ(d.title, "Save support report");
  EXPECT_EQ(d.text, "mavrikon-report-" + id + ".json");
  ASSERT_EQ(d.filters.size(), 1u);
  EXPECT_EQ(d.filters[0].name, "Support report");
  EXPECT_EQ(d.filters[0].extensions, std::vector<std::string>{"json"});

  auto target = tmp / "out.json";
  write_file(target, std::string(10000, 'o'));  // overwritten in place, not appended to
  app->choices.push_back(target);
  EXPECT_EQ(sr::save(app, state, id).dump(), R"({"ok":true})");
  std::ifstream in(target, std::ios::binary);
  std::string saved((std::istreambuf_iterator<char>(in)), {});
  const std::string golden = R"({
  "attachments": [
    {
      "content": "bad \ufffd byte",
      "content_type": "text/plain; charset=utf-8",
      "encoding": "utf-8",
      "name": "activity_log"
    },
    {
      "content": "{\"dry_run\":true}",
      "content_type": "application/json",
      "encoding": "utf-8",
      "name": "settings"
    },
    {
      "content": "iVBORw0KGgoA/w==",
      "content_type": "image/png",
      "encoding": "base64",
      "name": "screenshot"
    }
  ],
  "format": "mavrikon-support-report-v1",
  "report": {
    "client_report_id": "7c1e6f0a-3b2d-4c5e-8f9a-0b1c2d3e4f50",
    "description": "b",
    "zeta": 1
  }
})";
  EXPECT_EQ(Json::parse(saved), Json::parse(golden));
  EXPECT_EQ(saved.back(), '}');
  EXPECT_EQ(saved.find("\"attachments\""), 4u);
  EXPECT_LT(saved.find("\"format\""), saved.find("\"report\""));
  EXPECT_NE(saved.find("\"content\": \"iVBORw0KGgoA/w==\",\n      \"content_type\""), std::string::npos);

  // Saving has no age limit; a folder cannot be written.
  FakeClock::mono_ns += 90'000'000'000'000LL;
  app->choices.push_back(tmp / "out.json");
  EXPECT_EQ(sr::save(app, state, id).dump(), R"({"ok":true})");
  app->choices.push_back(tmp.path());
  EXPECT_EQ(code_of(sr::save(app, state, id)), "save_failed");
  // A place the dialog answered that is no local file (the shell's empty path) fails; it is no
  // cancel.
  app->choices.push_back(std::filesystem::path());
  EXPECT_EQ(code_of(sr::save(app, state, id)), "save_failed");
  {
    auto held = state.draft.lock();
    EXPECT_EQ(code_of(sr::save(app, state, id)), "busy");
  }
}

}  // namespace
}  // namespace support_reports_test
