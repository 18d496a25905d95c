// The daily summary upload against a real HTTPS server on 127.0.0.1: request shape,
// batching, every answer of the server, the failure ladder and the refused-credential rule,
// with the waits read from the returned delays instead of slept.
#include "health/upload.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include "api_server.hpp"
#include "fixture.hpp"
#include "log_capture.hpp"
#include "proxy_recorder.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace health_tests {
namespace {

using J = nlohmann::json;
namespace up = health::upload;

// TearDown searches the logs for this whole text and also for its middle word, so a record holding
// only part of the credential fails the test too.
constexpr const char* TOKEN = "tok-Secret-123";

TEST(UploadRules, RetryAfter) {
  // A whole number of seconds is held between 60 and 86400, so 10 becomes 60 and 100000 becomes
  // 86400. Surrounding spaces and a plus sign are accepted. A value that does not read as a
  // number, such as an HTTP date, a negative number or trailing characters, gives the default of
  // 3600.
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {"120", 120},      {"10", 60},      {"100000", 86400}, {std::nullopt, 3600},
      {"Wed, 21 Oct 2026 07:28:00 GMT", 3600},             {"", 3600},
      {" 120 ", 120},    {"+300", 300},   {"-5", 3600},      {"99999999999999999999999", 3600},
      {"12a", 3600},     {"60\x01", 3600}, {"86400", 86400}, {"60", 60},
      // The largest unsigned 64-bit number still reads; one more overflows.
      {"18446744073709551615", 86400},     {"18446744073709551616", 3600}};
  for (const auto& [header, delay] : cases) EXPECT_EQ(up::retry_delay(header), delay) << header.value_or("(none)");
}

// Builds one day for each size, on consecutive dates from 2026-01-01, whose compact JSON is
// exactly that many bytes. A size must be at least 8, the length of the object around the text;
// below that the unsigned subtraction would wrap round.
std::vector<health::SummarisedDay> sized(std::initializer_list<std::size_t> sizes) {
  std::vector<health::SummarisedDay> out;
  int day = 0;
  for (std::size_t n : sizes) {
    J s = {{"p", std::string(n - 8, 'x')}};  // {"p":"…"} is n bytes
    EXPECT_EQ(s.dump().size(), n);
    out.push_back({s, date("2026-01-01") + std::chrono::days(day++), false});
  }
  return out;
}

TEST(UploadRules, BatchLimits) {
  // One day may take 16,384 bytes. The first is a single byte over, so its date is reported in
  // too_large, while the second is exactly at the limit and is taken.
  auto big = sized({16385, 16384, 100});
  auto b = up::build_batch(big);
  EXPECT_EQ(b.too_large, (std::vector<health::Date>{date("2026-01-01")}));
  ASSERT_EQ(b.days.size(), 2u);
  EXPECT_EQ(b.days[0].day, date("2026-01-02"));
  // build_batch() removes what it handles from the list it is given, including oversized days.
  // Repeated calls therefore work through the list and come to an end.
  EXPECT_TRUE(big.empty());

  // Each accepted day adds its size and one more byte to the running size: 4 x 16,001 = 64,004. A
  // fifth day of 16,000 would go over, so it stays in the list for the next call.
  auto four = sized({16000, 16000, 16000, 16000, 16000});
  b = up::build_batch(four);
  EXPECT_EQ(b.days.size(), 4u);  // running size 64,004 after the fourth
  EXPECT_EQ(four.size(), 1u);

  // These two cases pin the limit to the byte: a day is taken only while the running size plus its
  // own stays below 64,512, which is 64 KiB less 1,024.
  auto edge = sized({16000, 16000, 16000, 16000, 507});  // 64,004 + 507 = 64,511 still fits
  EXPECT_EQ(up::build_batch(edge).days.size(), 5u);
  auto over = sized({16000, 16000, 16000, 16000, 508});  // would reach 64,512
  EXPECT_EQ(up::build_batch(over).days.size(), 4u);

  std::vector<health::SummarisedDay> ten;
  // These days are tiny, so the count decides: at most eight in a batch, then the remaining two,
  // then an empty batch from an empty list.
  for (int i = 0; i < 10; ++i) ten.push_back({J{{"i", i}}, date("2026-01-01") + std::chrono::days(i), false});
  EXPECT_EQ(up::build_batch(ten).days.size(), 8u);
  EXPECT_EQ(up::build_batch(ten).days.size(), 2u);
  EXPECT_TRUE(up::build_batch(ten).days.empty());
}

// Each test stores days, queues the server's answers and calls cycle(), which performs one upload
// pass and returns the seconds to wait. The state member lives across calls, so the failure count
// and a refused credential carry over within a test.
class Upload : public HealthTest {
 protected:
  // The environment variables are cleared first because they take precedence over the config, so a
  // value from the developer's shell would redirect the upload. The clock is set to March so that
  // the days stored by days() are all in the past and can be offered.
  void SetUp() override {
    HealthTest::SetUp();
    ::unsetenv("MAVRIKON_API_URL");
    ::unsetenv("MAVRIKON_API_TOKEN");
    health::testing::bind(db);
    set_time("2026-03-20T12:00:00Z");
    config.yaml_base_url = server.base_url();
    config.data_dir = dir.path();
    config.extra_ca_file = server.ca_file();
    write_token(TOKEN);
  }
  void TearDown() override {
    // Every test in this fixture gets this check on its log: no part of the credential may appear,
    // and each record from the health module must start with "[health]". Here rfind(text, 0) == 0
    // means "starts with".
    for (const auto& r : logs.records()) {
      EXPECT_EQ(r.message.find(TOKEN), std::string::npos) << r.message;
      EXPECT_EQ(r.message.find("Secret"), std::string::npos) << r.message;
      if (r.message.rfind("[health]", 0) != 0 && r.target.rfind("app_lib::health", 0) == 0)
        ADD_FAILURE() << "unprefixed: " << r.message;
    }
    ::unsetenv("MAVRIKON_API_URL");
    ::unsetenv("MAVRIKON_API_TOKEN");
    HealthTest::TearDown();
  }
  // The mode matters as much as the content: a 0600 file is used, a 0644 one is refused. The
  // newline written after the token is not part of the credential, so the reader has to strip it.
  void write_token(const std::string& token, mode_t mode = 0600) {
    std::filesystem::remove(dir / "api-token");
    ASSERT_TRUE(util::fs::write_file_atomic(dir / "api-token", token + "\n", mode).has_value());
  }
  // Stored unsent days from 2026-03-01 on.
  void days(int n, int from = 1) {
    // Every month is treated as 28 days long, so the dates are always valid: number 1 is
    // 2026-01-01, number 28 is 2026-01-28 and number 29 is 2026-02-01.
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(
          db->save_health_day(fmt::format("2026-{:02}-{:02}", 1 + (from + i - 1) / 28, 1 + (from + i - 1) % 28),
                              R"({"app_starts":1})")
              .has_value());
  }
  std::vector<std::string> unsent() {
    std::vector<std::string> out;
    for (const auto& d : health::unsent_days(*db)) out.push_back(health::format_date(d.day));
    return out;
  }
  std::uint64_t cycle() { return up::cycle(*db, config, state); }
  // Counts all requests since the server was created. It does not restart between cycles, so tests
  // compare running totals.
  std::size_t sent_count() { return server.requests().size(); }
  // The body is JSON passed as text, and it carries both lists because an answer without
  // "rejected" counts as unreadable.
  static J ok(J accepted, J rejected = J::array()) {
    return {{"status", 200}, {"body", J{{"accepted", accepted}, {"rejected", rejected}}.dump()}};
  }

  testing_support::LogCapture logs{logging::Level::Info};
  ApiServer server;
  up::Config config;
  up::State state;
};

TEST_F(Upload, RequestShapeAndMarking) {
  days(2);
  // Extra slashes at the end of the base address must not reach the request path, which is checked
  // below.
  config.yaml_base_url = server.base_url() + "//";
  // The server also accepts a date that was not in the batch. It must not raise the count of sent
  // days in the log.
  server.queue(J::array({ok(J::array({"2026-01-01", "2026-01-02", "2025-12-31"}))}));
  // 21600 s is six hours, the normal wait after a completed cycle.
  EXPECT_EQ(cycle(), 21600u);
  J reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const J& r = reqs[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/v1/health/daily");
  EXPECT_EQ(r["headers"]["authorization"], std::string("Bearer ") + TOKEN);
  EXPECT_EQ(r["headers"]["content-type"], "application/json");
  EXPECT_EQ(r["headers"]["user-agent"], "Mavrikon/1.31.0+0 (linux)");
  J body = J::parse(r["body"].get<std::string>());
  // The summaries are the only key in the body, so the request carries nothing else beside them.
  ASSERT_EQ(body.size(), 1u);
  ASSERT_EQ(body["summaries"].size(), 2u);
  EXPECT_EQ(body["summaries"][0]["day"], "2026-01-01");
  EXPECT_EQ(body["summaries"][1]["day"], "2026-01-02");
  EXPECT_EQ(body["summaries"][0]["sessions"]["app_starts"], 1);
  EXPECT_EQ(r["body"].get<std::string>().find("\": "), std::string::npos);  // compact
  EXPECT_EQ(r["body"].get<std::string>().find('\n'), std::string::npos);
  EXPECT_TRUE(unsent().empty());
  EXPECT_TRUE(logs.contains("[health] Sent 2 daily summaries"));  // a date outside the batch is ignored
}

TEST_F(Upload, TenDaysGoAsEightAndTwo) {
  days(10);
  server.queue(J::array({{{"status", 200}, {"accept_all", true}}, {{"status", 200}, {"accept_all", true}}}));
  EXPECT_EQ(cycle(), 21600u);
  J reqs = server.requests();
  // A cycle does not stop after one batch: the eight-day limit splits the ten days, and the second
  // request follows at once without a wait between them.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(J::parse(reqs[0]["body"].get<std::string>())["summaries"].size(), 8u);
  EXPECT_EQ(J::parse(reqs[1]["body"].get<std::string>())["summaries"].size(), 2u);
  EXPECT_TRUE(unsent().empty());
}

TEST_F(Upload, ThirtyDaysLeaveSixForTheNextCycle) {
  days(30);
  J all = J::array();
  // Four answers are queued but the first cycle may use only three. Three requests of eight days
  // cover 24 of the 30, and the remaining six take the fourth answer in the next cycle.
  for (int i = 0; i < 4; ++i) all.push_back({{"status", 200}, {"accept_all", true}});
  server.queue(all);
  EXPECT_EQ(cycle(), 21600u);
  EXPECT_EQ(sent_count(), 3u);
  EXPECT_EQ(unsent().size(), 6u);
  EXPECT_EQ(cycle(), 21600u);
  EXPECT_EQ(sent_count(), 4u);
  EXPECT_TRUE(unsent().empty());
}

TEST_F(Upload, OversizedDayIsMarkedAndNeverSent) {
  health::Counts huge;
  // 48 x 30 = 1,440 event names of 41 characters take 59,040 bytes by themselves, far over the
  // 16,384 allowed for one day.
  for (int a = 0; a < 48; ++a)
    for (int e = 0; e < 30; ++e) huge.automations[fmt::format("automation_{:02}", a)][fmt::format("event_name_{:030}", e)] = 1;
  ASSERT_TRUE(db->save_health_day("2026-01-01", health::to_json_text(huge)).has_value());
  days(1, 2);
  server.queue(J::array({{{"status", 200}, {"accept_all", true}}}));
  EXPECT_EQ(cycle(), 21600u);
  EXPECT_TRUE(logs.contains("[health] 1 day(s) over the size limit, not sent"));
  J reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  J body = J::parse(reqs[0]["body"].get<std::string>());
  ASSERT_EQ(body["summaries"].size(), 1u);
  EXPECT_EQ(body["summaries"][0]["day"], "2026-01-02");
  // The oversized day is marked as well, although it never reached the server. Left unmarked it
  // would be picked up and refused again in every cycle.
  EXPECT_TRUE(unsent().empty());
}

TEST_F(Upload, EveryAnswerOfTheServer) {
  struct Case {
    J answer;
    std::uint64_t delay;
    std::string log;
  };
  // The status is judged before the body. 400, 413, 415 and 503 wait six hours, 429 follows
  // Retry-After, and the others begin at 15 minutes. The 500 carries a well-formed acceptance that
  // must be ignored. The redirect must not be followed: its target would end as a network failure
  // instead of a server error.
  const std::vector<Case> cases = {
      {{{"status", 400}, {"body", "{}"}}, 21600, "[health] Not sent (validation failed); next try in 6 h"},
      {{{"status", 413}}, 21600, "[health] Not sent (too large); next try in 6 h"},
      {{{"status", 415}}, 21600, "[health] Not sent (unsupported media type); next try in 6 h"},
      {{{"status", 503}}, 21600, "[health] Not sent (disabled on the server); next try in 6 h"},
      {{{"status", 429}, {"headers", {{"Retry-After", "120"}}}}, 120, "[health] Rate limited; next try in 120 s"},
      {{{"status", 429}, {"headers", {{"Retry-After", "10"}}}}, 60, "[health] Rate limited; next try in 60 s"},
      {{{"status", 429}, {"headers", {{"Retry-After", "100000"}}}}, 86400, "[health] Rate limited; next try in 86400 s"},
      {{{"status", 429}, {"headers", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}}}, 3600,
       "[health] Rate limited; next try in 3600 s"},
      {{{"status", 429}}, 3600, "[health] Rate limited; next try in 3600 s"},
      {{{"status", 418}}, 900, "[health] Not sent (server error); next try in 15 min"},
      {{{"status", 302}, {"headers", {{"Location", "https://127.0.0.1:1/"}}}}, 900,
       "[health] Not sent (server error); next try in 15 min"},
      {{{"status", 500}, {"body", R"({"accepted":["2026-01-01"],"rejected":[]})"}}, 900,
       "[health] Not sent (server error); next try in 15 min"},
      {{{"status", 200}, {"body", "not json"}}, 900, "[health] Not sent (unreadable response); next try in 15 min"},
      {{{"status", 200}, {"body", R"({"accepted":[]})"}}, 900, "[health] Not sent (unreadable response); next try in 15 min"},
      {{{"status", 200}, {"body", R"({"accepted":{},"rejected":[]})"}}, 900,
       "[health] Not sent (unreadable response); next try in 15 min"},
      // A long answer is cut at 64 KiB: its status still decides.
      {{{"status", 200}, {"oversize", 100000}}, 900, "[health] Not sent (unreadable response); next try in 15 min"},
      {{{"status", 503}, {"oversize", 100000}}, 21600, "[health] Not sent (disabled on the server); next try in 6 h"},
      {{{"status", 429}, {"headers", {{"Retry-After", "120"}}}, {"oversize", 100000}}, 120,
       "[health] Rate limited; next try in 120 s"},
      {{{"drop", true}}, 900, "[health] Not sent (network); next try in 15 min"},
  };
  days(1);
  for (const auto& c : cases) {
    // The state is renewed for each case. Otherwise consecutive failures would climb the ladder,
    // and the second 15-minute case would wait an hour.
    state = {};
    server.queue(J::array({c.answer}));
    std::size_t before = sent_count();
    EXPECT_EQ(cycle(), c.delay) << c.answer.dump();
    // Exactly one request in each case: a failed answer ends the cycle without an immediate retry.
    EXPECT_EQ(sent_count(), before + 1) << c.answer.dump();
    EXPECT_TRUE(logs.contains(c.log)) << c.log;
    // No failure may mark the day as sent. The next case relies on this too, since it needs a day
    // to send.
    EXPECT_EQ(unsent().size(), 1u) << c.answer.dump();
  }
}

TEST_F(Upload, SlowAnswerCountsAsNetworkFailure) {
  days(1);
  // The server would accept the day after two seconds, but the client gives up after 0.7 s. It
  // cannot know the outcome, so the day stays unsent and is offered again.
  config.request_time_limit = std::chrono::milliseconds(700);
  server.queue(J::array({{{"status", 200}, {"accept_all", true}, {"delay", 2.0}}}));
  EXPECT_EQ(cycle(), 900u);
  EXPECT_TRUE(logs.contains("[health] Not sent (network); next try in 15 min"));
  EXPECT_EQ(unsent().size(), 1u);
  config.request_time_limit.reset();
  server.queue(J::array({{{"status", 200}, {"accept_all", true}, {"delay", 0.5}}}));
  EXPECT_EQ(cycle(), 21600u);  // slow but within the limit
  EXPECT_TRUE(unsent().empty());
}

TEST_F(Upload, FailureLadder) {
  days(1);
  J bad = {{"status", 200}, {"body", "nope"}};
  // Five failures in a row wait 15 min, 60 min and 6 h, then start over with 15 and 60 min. The
  // good answer has to reset the count: without that, the last answer would be the sixth failure
  // and wait 21600 s instead of 900.
  server.queue(J::array({bad, bad, bad, bad, bad, ok(J::array()), bad}));
  EXPECT_EQ(cycle(), 900u);
  EXPECT_EQ(cycle(), 3600u);
  EXPECT_EQ(cycle(), 21600u);
  EXPECT_EQ(cycle(), 900u);
  EXPECT_EQ(cycle(), 3600u);
  EXPECT_EQ(cycle(), 21600u);  // a "sent" answer (nothing accepted) resets the count
  EXPECT_EQ(cycle(), 900u);
  EXPECT_TRUE(logs.contains("[health] Not sent (unreadable response); next try in 60 min"));
  EXPECT_TRUE(logs.contains("[health] Not sent (unreadable response); next try in 360 min"));
}

TEST_F(Upload, RefusedCredentialIsNotUsedAgainUntilItChanges) {
  days(1);
  server.queue(J::array({{{"status", 401}}, {{"status", 200}, {"accept_all", true}}}));
  EXPECT_EQ(cycle(), 21600u);
  EXPECT_EQ(sent_count(), 1u);
  EXPECT_TRUE(logs.contains("[health] The server refused the API credential"));
  // The state remembers a 64-character digest of the refused credential, enough to recognise it
  // later without keeping the credential itself.
  EXPECT_EQ(state.refused_digest->size(), 64u);
  // While the credential file is unchanged, cycles keep the six-hour rhythm but send nothing, so
  // the request count stays at 1.
  EXPECT_EQ(cycle(), 21600u);
  EXPECT_EQ(cycle(), 21600u);
  EXPECT_EQ(sent_count(), 1u);
  // The file is read again in each cycle, so a replaced credential no longer matches the digest
  // and the upload resumes without a restart.
  write_token("tok-Secret-456");
  EXPECT_EQ(cycle(), 21600u);
  EXPECT_EQ(sent_count(), 2u);
  EXPECT_EQ(server.requests()[1]["headers"]["authorization"], "Bearer tok-Secret-456");
  EXPECT_TRUE(unsent().empty());
}

TEST_F(Upload, RejectedDaysAreMarkedWithTheirFields) {
  days(3);
  // Only the first two entries count as rejected. The third names a day outside the batch and the
  // fourth has no day, so neither their fields nor their number reach the log.
  J rejected = J::array({{{"day", "2026-01-02"}, {"field", "os!x.y_z"}},
                         {{"day", "2026-01-03"}},
                         {{"day", "2025-01-01"}, {"field", "other"}},
                         {{"field", "noday"}}});
  // Entries that are not dates are skipped without spoiling the answer, which leaves one accepted
  // day.
  server.queue(J::array({ok(J::array({"2026-01-01", 5, "bogus"}), rejected)}));
  EXPECT_EQ(cycle(), 21600u);
  // Field names come from the server, so characters such as "!" are removed before logging, and a
  // missing field is shown as "?".
  EXPECT_TRUE(logs.contains("[health] Sent 1 daily summaries, 2 rejected (fields: osx.y_z, ?)"));
  // Rejected days are marked like accepted ones, so a day the server has refused is not offered
  // again.
  EXPECT_TRUE(unsent().empty());
}

TEST_F(Upload, EmptyAcceptanceLeavesTheBatchForTheNextCycle) {
  days(10);
  // The first eight days are answered with an empty acceptance and the cycle moves on to the last
  // two, which are accepted. The eight are not repeated within the same cycle, as build_batch()
  // has already taken them off its list. They remain unsent in the store.
  server.queue(J::array({ok(J::array()), {{"status", 200}, {"accept_all", true}}}));
  EXPECT_EQ(cycle(), 21600u);
  EXPECT_EQ(sent_count(), 2u);
  EXPECT_TRUE(logs.contains("[health] Sent 0 daily summaries"));
  EXPECT_EQ(unsent().size(), 8u);
}

// The summaries and the credential travel in clear to a plain-http loopback address: with every
// proxy variable set they still reach that server directly, and the proxy sees nothing.
TEST_F(Upload, PlainHttpToLoopbackNeverGoesThroughAProxy) {
  ApiServer plain(true);
  testing_support::ProxyRecorder proxy;
  days(1);
  // This test replaces the fixture's HTTPS server with the plain one. The credential may go over
  // http only because the address is loopback.
  config.yaml_base_url = plain.base_url();
  plain.queue(J::array({ok(J::array({"2026-01-01"}))}));
  {
    // Only around the upload: the test server's own control requests keep the plain route.
    testing_support::Environment env;
    testing_support::route_every_proxy(env, proxy);
    EXPECT_EQ(cycle(), 21600u);
  }
  J reqs = plain.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"]["authorization"], std::string("Bearer ") + TOKEN);
  EXPECT_TRUE(unsent().empty());
  EXPECT_EQ(proxy.seen(), std::vector<std::string>{});
}

TEST_F(Upload, NothingIsSentWithoutAddressCredentialOrConsent) {
  days(2);
  // Each step breaks one condition and the earlier ones are restored first, so every cycle is
  // stopped by a single cause: consent, address, missing credential file, then file mode.
  ASSERT_TRUE(db->set_setting("health_daily_enabled", false).has_value());
  EXPECT_EQ(cycle(), 21600u);
  ASSERT_TRUE(db->set_setting("health_daily_enabled", true).has_value());
  config.yaml_base_url.reset();
  EXPECT_EQ(cycle(), 21600u);
  config.yaml_base_url = server.base_url();
  std::filesystem::remove(dir / "api-token");
  EXPECT_EQ(cycle(), 21600u);
  write_token(TOKEN, 0644);  // readable by others: refused
  EXPECT_EQ(cycle(), 21600u);
  EXPECT_TRUE(logs.contains("must be a private file"));
  // One check at the end covers all four cycles, because the server's count is never reset. The
  // days also stay unsent, so they can go out once the condition is met.
  EXPECT_EQ(sent_count(), 0u);
  EXPECT_EQ(unsent().size(), 2u);
}

TEST_F(Upload, EnvironmentOverridesAndAddressRules) {
  up::Config c;
  c.data_dir = dir.path();
  EXPECT_FALSE(up::endpoint(c).has_value());  // no address
  // The trailing slash is removed before the path is added, so the result has a single slash
  // there.
  c.yaml_base_url = "https://api.mavrikon.example/";
  auto e = up::endpoint(c);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->url, "https://api.mavrikon.example/v1/health/daily");
  EXPECT_EQ(e->token, TOKEN);
  ::setenv("MAVRIKON_API_URL", "http://127.0.0.1:9/base//", 1);
  ::setenv("MAVRIKON_API_TOKEN", "env-token", 1);
  e = up::endpoint(c);
  ASSERT_TRUE(e.has_value());
  // Both variables win over the config address and the token file. A path in the base address is
  // kept and only its trailing slashes go.
  EXPECT_EQ(e->url, "http://127.0.0.1:9/base/v1/health/daily");
  EXPECT_EQ(e->token, "env-token");
  // In order: plain http to a remote host, a host name that merely begins like the loopback
  // address, another scheme, user information in the address, no host, and a space in the host.
  for (const char* refused : {"http://api.mavrikon.example", "http://127.0.0.1.evil.example/", "ftp://127.0.0.1/",
                              "https://user@api.mavrikon.example", "https://", "https://a b/"}) {
    ::setenv("MAVRIKON_API_URL", refused, 1);
    EXPECT_FALSE(up::endpoint(c).has_value()) << refused;
  }
  ::setenv("MAVRIKON_API_URL", "http://localhost:8080", 1);
  EXPECT_TRUE(up::endpoint(c).has_value());
  ::setenv("MAVRIKON_API_URL", "http://[::1]:8080", 1);
  EXPECT_TRUE(up::endpoint(c).has_value());
  ::setenv("MAVRIKON_API_TOKEN", "two words", 1);
  EXPECT_FALSE(up::endpoint(c).has_value());
}

// What the sender can use is what the window is told: ready exactly where `endpoint` gives
// one, and otherwise the reason, naming what to set; nothing logged, no credential in it.
TEST_F(Upload, ReadinessFollowsTheSendersOwnRules) {
  struct Case {
    const char* url;  // MAVRIKON_API_URL; nullptr: config.yaml's, or none
    std::optional<std::string> yaml;
    const char* token;  // MAVRIKON_API_TOKEN; nullptr: the file's, or none
    std::optional<mode_t> file;  // the credential file and its mode; nullopt: none
    const char* reason;          // empty: ready
  };
  // The fourth case has neither address nor usable problem with its credential, so the address is
  // what gets named. An address of blanks counts as unset. The two loopback cases are ready over
  // plain http, while the look-alike host is told to use https.
  const Case cases[] = {
      {"https://api.mavrikon.example", {}, nullptr, 0600, ""},
      {nullptr, "https://api.mavrikon.example/", "env-token", {}, ""},
      {"http://127.0.0.1:9", {}, "env-token", {}, ""},
      {"http://localhost:8080", {}, "env-token", {}, ""},
      {nullptr, {}, "env-token", 0600, "No server address is set: add base_url"},
      {"   ", {}, "env-token", {}, "No server address is set"},
      {"https://api.mavrikon.example", {}, nullptr, {}, "No API credential is set"},
      {"https://api.mavrikon.example", {}, nullptr, 0644, "must be a private file"},
      {"https://api.mavrikon.example", {}, "two words", {}, "characters a header cannot carry"},
      {"http://api.mavrikon.example", {}, "env-token", {}, "must use https"},
      {"http://127.0.0.1.evil.example/", {}, "env-token", {}, "must use https"},
      {"api.mavrikon.example", {}, "env-token", {}, "not a usable URL"},
      {"ftp://127.0.0.1/", {}, "env-token", {}, "not a usable URL"},
      {"https://user@api.mavrikon.example", {}, "env-token", {}, "not a usable URL"},
  };
  for (const auto& c : cases) {
    const std::string name = fmt::format("{} / {} / {}", c.url ? c.url : "-", c.yaml.value_or("-"),
                                         c.token ? c.token : (c.file ? "file" : "none"));
    // Environment variables and the token file outlive a round of the loop, so each one is either
    // set or removed here. A leftover from the previous case could otherwise make this one look
    // ready.
    if (c.url) ::setenv("MAVRIKON_API_URL", c.url, 1);
    else ::unsetenv("MAVRIKON_API_URL");
    if (c.token) ::setenv("MAVRIKON_API_TOKEN", c.token, 1);
    else ::unsetenv("MAVRIKON_API_TOKEN");
    std::filesystem::remove(dir / "api-token");
    if (c.file) write_token(TOKEN, *c.file);
    up::Config config_of_case;
    config_of_case.data_dir = dir.path();
    config_of_case.yaml_base_url = c.yaml;
    // The count is taken just before readiness() and compared before endpoint() runs, so a record
    // written by endpoint() cannot be mistaken for one from the readiness check.
    const std::size_t logged = logs.records().size();
    const auto ready = up::readiness(config_of_case);
    EXPECT_EQ(logs.records().size(), logged) << name << ": the readiness logs nothing";
    const bool want = std::string_view(c.reason).empty();
    EXPECT_EQ(ready.ready, want) << name;
    // Both functions get the same config and must agree in every case. Otherwise the window could
    // report an upload as ready that the sender refuses.
    EXPECT_EQ(up::endpoint(config_of_case).has_value(), want) << name << ": the sender agrees";
    if (want) {
      EXPECT_EQ(ready.reason, "") << name;
    } else {
      EXPECT_NE(ready.reason.find(c.reason), std::string::npos) << name << ": " << ready.reason;
      EXPECT_EQ(ready.reason.find(TOKEN), std::string::npos) << name;
    }
  }
  // The credential missing names where to put it.
  ::setenv("MAVRIKON_API_URL", "https://api.mavrikon.example", 1);
  ::unsetenv("MAVRIKON_API_TOKEN");
  std::filesystem::remove(dir / "api-token");
  up::Config bare;
  bare.data_dir = dir.path();
  // The reason has to contain the full path of the expected file, which depends on data_dir.
  EXPECT_NE(up::readiness(bare).reason.find((dir / "api-token").string()), std::string::npos);
}

TEST_F(Upload, AddressFromConfigYaml) {
  YAML::Node doc = YAML::Load("api:\n  base_url: \" https://api.mavrikon.example \"\nlog_level: INFO\n");
  auto c = up::Config::from_yaml(doc, dir.path());
  // Spaces inside the quoted YAML value are trimmed.
  EXPECT_EQ(c.yaml_base_url, "https://api.mavrikon.example");
  EXPECT_EQ(c.data_dir, dir.path());
  // A config of another shape, with "api" as a plain number or a list at the top level, gives no
  // address instead of an error.
  EXPECT_FALSE(up::Config::from_yaml(YAML::Load("api: 3\n"), dir.path()).yaml_base_url.has_value());
  EXPECT_FALSE(up::Config::from_yaml(YAML::Load("[1, 2]"), dir.path()).yaml_base_url.has_value());
}

std::vector<long long>& upload_waits() {
  // Allocated once and never freed: the test does not stop the upload thread, and a vector
  // destroyed at program exit could still be in that thread's reach.
  static auto* v = new std::vector<long long>();
  return *v;
}
std::atomic<int> g_upload_sleeps{0};
void recording_sleep(std::chrono::seconds d) {
  // The wait is stored before the counter is raised, so when the test reads 3 from the atomic, all
  // three entries are in the vector.
  upload_waits().push_back(d.count());
  // fetch_add() returns the old value: the first two calls see 0 and 1 and return at once, so no
  // real time passes, and the third sees 2 and goes into park().
  if (g_upload_sleeps.fetch_add(1) >= 2) park(d);
}

TEST_F(Upload, ThreadWaitsTwoMinutesThenFollowsTheCycles) {
  days(1);
  server.queue(J::array({{{"status", 429}, {"headers", {{"Retry-After", "240"}}}}}));
  // The replacement has to be in place before the thread starts, or its first wait would be a real
  // two minutes and go unrecorded.
  up::testing::set_sleep(&recording_sleep);
  up::start(db, config);
  // Polls for at most about 10 s, 1000 steps of 10 ms, so a thread that stalls fails the
  // comparison below instead of hanging the test.
  for (int i = 0; i < 1000 && g_upload_sleeps.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // 120 is the wait before the first cycle and 240 comes from Retry-After. The 900 is the first
  // step of the failure ladder, so the 429 before it was not counted as a failure.
  EXPECT_EQ(upload_waits(), (std::vector<long long>{120, 240, 900}));  // 429, then no answer queued: 500
  up::testing::set_sleep(nullptr);
}

}  // namespace
}  // namespace health_tests
