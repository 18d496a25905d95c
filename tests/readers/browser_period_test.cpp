// The weekly gift period from a local HTTPS server standing in for the store's endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api_server.hpp"
#include "browser.hpp"
#include "http.hpp"
#include "scoped_env.hpp"

namespace {

using Json = nlohmann::json;
using Instant = browser::Instant;

// The period cache and its clock belong to the browser module and outlive a test, so each test
// here starts and ends with a reset. The fixture points the module at the local server and gives
// it a clock that moves only when a test calls at().
class Period : public ::testing::Test {
 protected:
  void SetUp() override {
    http::testing::set_system_ca(server_.ca_file().string());
    env_.set("MAVRIKON_WEB_STORE_HOST", server_.base_url().substr(std::string("https://").size()));
    browser::testing::set_period_clock([this] { return base_ + std::chrono::milliseconds(now_ms_.load()); });
    browser::testing::reset_period();
  }
  void TearDown() override {
    // A refresh may still be running in the background. It has to end before the clock function,
    // which holds this fixture's address, is replaced and the fixture is destroyed.
    wait_idle();
    browser::testing::set_period_clock({});
    browser::testing::reset_period();
    http::testing::set_system_ca("");
  }
  // Polls by the real clock, since the test clock stands still while waiting. After 30 s the
  // assertion fails instead of the test hanging.
  static void wait_idle() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (browser::testing::period_refreshing() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(browser::testing::period_refreshing());
  }
  void at(double seconds) { now_ms_ = static_cast<long long>(seconds * 1000); }

  health_tests::ApiServer server_;
  testing_support::Environment env_;
  Instant base_ = std::chrono::steady_clock::now();
  // Atomic because a background refresh may read the clock while the test thread moves it.
  std::atomic<long long> now_ms_{0};
};

// Trailing spaces are legal JSON whitespace, so only the length of the body changes. The size must
// not be below the text's own length, or the unsigned subtraction wraps around.
std::string padded(const std::string& json, std::size_t size) { return json + std::string(size - json.size(), ' '); }

TEST_F(Period, Answers) {
  struct Case {
    std::string name;
    Json answer;
    std::expected<std::int64_t, std::string> result;
  };
  const std::string week = R"({"data":{"weekId":12},"other":[1,2]})";
  // The size limit is inclusive at 65,536 bytes. An id must be a positive JSON integer that fits a
  // signed 64-bit value: 12.0 and 1e1 are whole numbers but written as floating point, so they are
  // refused.
  const std::vector<Case> cases{
      {"200", {{"status", 200}, {"body", week}}, 12},
      {"largest", {{"status", 200}, {"body", R"({"data":{"weekId":9223372036854775807}})"}}, INT64_MAX},
      {"404", {{"status", 404}, {"body", week}}, std::unexpected("Weekly reward metadata unavailable")},
      {"500", {{"status", 500}, {"body", week}}, std::unexpected("Weekly reward metadata unavailable")},
      {"302 not followed, body read",
       {{"status", 302}, {"body", R"({"data":{"weekId":7}})"}, {"headers", {{"Location", "https://127.0.0.1:1/x"}}}},
       7},
      {"65,536 bytes", {{"status", 200}, {"body", padded(week, 65536)}}, 12},
      {"65,537 bytes", {{"status", 200}, {"body", padded(week, 65537)}}, std::unexpected("Weekly reward metadata too large")},
      {"bad JSON", {{"status", 200}, {"body", "{\"data\":"}}, std::unexpected("Invalid weekly reward metadata")},
      {"weekId 0", {{"status", 200}, {"body", R"({"data":{"weekId":0}})"}}, std::unexpected("Weekly reward period is unknown")},
      {"weekId -3", {{"status", 200}, {"body", R"({"data":{"weekId":-3}})"}}, std::unexpected("Weekly reward period is unknown")},
      {"weekId 12.0", {{"status", 200}, {"body", R"({"data":{"weekId":12.0}})"}}, std::unexpected("Weekly reward period is unknown")},
      {"weekId 1e1", {{"status", 200}, {"body", R"({"data":{"weekId":1e1}})"}}, std::unexpected("Weekly reward period is unknown")},
      {"weekId text", {{"status", 200}, {"body", R"({"data":{"weekId":"12"}})"}}, std::unexpected("Weekly reward period is unknown")},
      {"beyond 64 bits",
       {{"status", 200}, {"body", R"({"data":{"weekId":9223372036854775808}})"}},
       std::unexpected("Weekly reward period is unknown")},
      {"no data", {{"status", 200}, {"body", R"({"weekId":12})"}}, std::unexpected("Weekly reward period is unknown")},
      {"data a list", {{"status", 200}, {"body", R"({"data":[12]})"}}, std::unexpected("Weekly reward period is unknown")},
      {"a list", {{"status", 200}, {"body", "[]"}}, std::unexpected("Weekly reward period is unknown")},
  };
  for (const auto& c : cases) {
    server_.queue(Json::array({c.answer}));
    EXPECT_EQ(browser::weekly_period(), c.result) << c.name;
  }
  auto requests = server_.requests();
  // One request per call shows that weekly_period neither answers from the cache nor tries again
  // after a failure.
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/thetower/api/get-free-gift/");
}

TEST_F(Period, NoServer) {
  // Nothing is expected to listen on port 1, so the connection itself fails. The host is changed
  // within the test, so it has to be looked up on each call.
  env_.set("MAVRIKON_WEB_STORE_HOST", "127.0.0.1:1");
  EXPECT_EQ(browser::weekly_period(), std::unexpected(std::string("Weekly reward metadata unavailable")));
  // An answer slower than the client's 4 s limit.
  env_.set("MAVRIKON_WEB_STORE_HOST", server_.base_url().substr(8));
  // The body is valid, so only the 5 s delay can cause the error.
  server_.queue(Json::array({{{"status", 200}, {"body", R"({"data":{"weekId":3}})"}, {"delay", 5}}}));
  EXPECT_EQ(browser::weekly_period(), std::unexpected(std::string("Weekly reward metadata unavailable")));
}

// Walks one cache through its life on the test clock. A value is served for less than 60 s, and
// two refresh starts are at least 30 s apart, whether the earlier one succeeded or failed.
TEST_F(Period, CacheAndRefreshes) {
  // The half-second delay keeps the first refresh in flight while the next checks look at it.
  const Json good = {{"status", 200}, {"body", R"({"data":{"weekId":41}})"}, {"delay", 0.5}};
  server_.queue(Json::array({good}));
  at(0);
  EXPECT_EQ(browser::cached_weekly_period(), std::nullopt);  // starts the first refresh
  EXPECT_TRUE(browser::testing::period_refreshing());
  EXPECT_EQ(browser::cached_weekly_period(), std::nullopt);  // one at a time
  wait_idle();
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(browser::cached_weekly_period(), 41);
  at(59.999);
  EXPECT_EQ(browser::cached_weekly_period(), 41);
  // A value that is about to expire does not start a refresh early.
  EXPECT_FALSE(browser::testing::period_refreshing());

  // Stale at 60 s: nothing, and a refresh (the last start was 60 s ago); it fails and drops
  // the value.
  server_.queue(Json::array({{{"status", 503}, {"body", ""}}}));
  at(60);
  EXPECT_EQ(browser::cached_weekly_period(), std::nullopt);
  wait_idle();
  EXPECT_EQ(server_.requests().size(), 2u);
  at(60.5);
  EXPECT_EQ(browser::cached_weekly_period(), std::nullopt);
  at(89.9);
  EXPECT_EQ(browser::cached_weekly_period(), std::nullopt);
  EXPECT_FALSE(browser::testing::period_refreshing());  // within 30 s of the last start
  EXPECT_EQ(server_.requests().size(), 2u);

  server_.queue(Json::array({{{"status", 200}, {"body", R"({"data":{"weekId":42}})"}}}));
  // Exactly 30 s after the start at 60, so a refresh is allowed again. The call that starts it
  // still returns nothing; the value shows up once the refresh has ended.
  at(90);
  EXPECT_EQ(browser::cached_weekly_period(), std::nullopt);
  wait_idle();
  EXPECT_EQ(browser::cached_weekly_period(), 42);
  EXPECT_EQ(server_.requests().size(), 3u);

  // A failed refresh after a good one drops the value at once. A stale value is never returned
  // anyway, so the clock is put back inside the old value's 60 s: a value kept through the
  // failure would come back there.
  server_.queue(Json::array({{{"status", 200}, {"body", "nonsense"}}}));
  // 61 s after the good refresh at 90, so the value is stale and a new start is allowed.
  at(151);
  EXPECT_EQ(browser::cached_weekly_period(), std::nullopt);
  wait_idle();
  EXPECT_EQ(server_.requests().size(), 4u);
  at(149);
  EXPECT_EQ(browser::cached_weekly_period(), std::nullopt);
  at(152);
  EXPECT_EQ(browser::cached_weekly_period(), std::nullopt);
  // Only 1 s has passed since the start at 151, so the empty cache does not cause another request.
  EXPECT_FALSE(browser::testing::period_refreshing());
}

}  // namespace
