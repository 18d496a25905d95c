// The automatic report of a detector fallback: the problem key, the once-per-run and weekly
// rules, retries with their waits, the record of accepted reports, the draft it builds, and
// a real vision start on an empty model folder firing the hook.
#include "eventually.hpp"
#include "fixture.hpp"
#include "log_capture.hpp"
#include "util/crypto.hpp"
#include "vision.hpp"

namespace support_reports_test {
namespace {

Ordered fallback(std::string reason = "start-up check took 950 ms: over budget", std::string stage = "check",
                 std::string sha = "abc123def456") {
  Ordered o = Ordered::object();
  o["budget_ms"] = 800.0;
  o["reason"] = reason;
  o["stage"] = stage;
  o["startup"] = Ordered{{"stage", stage}, {"sha", sha}};
  return o;
}

TEST(AutoReport, ProblemKey) {
  struct Case {
    Ordered info;
    std::string key;
  };
  Ordered bare = Ordered::object();
  Ordered odd = Ordered::object();
  odd["reason"] = 5;
  odd["stage"] = Ordered::array();
  odd["startup"] = "x";
  std::string long_reason;
  for (int i = 0; i < 100; ++i) long_reason += "\xC3\xA9";
  const Case cases[] = {
      {fallback(), "abc123def456|1.31.0+0|check|start-up check took  ms"},
      {fallback("start-up check took 17 ms: whatever"), "abc123def456|1.31.0+0|check|start-up check took  ms"},
      {fallback("no colon 42"), "abc123def456|1.31.0+0|check|no colon "},
      {fallback(long_reason), "abc123def456|1.31.0+0|check|" + long_reason.substr(0, 160)},
      {bare, "-|1.31.0+0|-|"},
      {odd, "-|1.31.0+0|-|"},
  };
  for (const auto& c : cases) EXPECT_EQ(sr::problem_key(c.info), c.key) << c.info.dump();
}

class Automatic : public Reports {
 protected:
  void SetUp() override {
    Reports::SetUp();
    sr::testing::forget_tried();
    no_phone();
    env.set("MAVRIKON_API_TOKEN", TOKEN);
  }
  std::string key() { return sr::problem_key(fallback()); }
};

TEST_F(Automatic, RetriesAndRecords) {
  health_tests::ApiServer server;
  const std::int64_t now = FakeClock::unix_s.load();
  ASSERT_TRUE(db->set_setting("detector_reports_sent",
                              Json{{"old", now - 604'800}, {"young", now - 604'799}, {"future", now + 50},
                                   {"fraction", 5.5}, {"text", "1"}, {"huge", 18446744073709551615ull}}));
  server.queue(Json::array({{{"status", 429}, {"headers", {{"Retry-After", "999"}}}},
                            {{"status", 200}, {"body", receipt("MR-7777AAAA").dump()}}}));
  EXPECT_EQ(sr::auto_report(services(&server), fallback()), "Report MR-7777AAAA sent");
  // The server's own wait does not change ours.
  EXPECT_EQ(FakeClock::taken(), (std::vector<long long>{30}));
  EXPECT_EQ(setting("detector_reports_sent"), Json({{key(), now}, {"young", now - 604'799}, {"future", now + 50}}));
  EXPECT_EQ(server.requests().size(), 2u);

  // Tried in this run: nothing more, however the first one ended.
  EXPECT_EQ(sr::auto_report(services(&server), fallback("start-up check took 3 ms")), "Already tried this run");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Automatic, GivesUpAfterThreeTransientFailures) {
  health_tests::ApiServer server;
  server.queue(Json::array({{{"status", 500}}, {{"status", 500}}, {{"status", 500}}}));
  EXPECT_EQ(sr::auto_report(services(&server), fallback()), "Report not sent: server_error");
  EXPECT_EQ(FakeClock::taken(), (std::vector<long long>{30, 120}));
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(setting("detector_reports_sent"), std::nullopt);

  // A refusal that is not transient ends at once.
  sr::testing::forget_tried();
  FakeClock::install();
  server.queue(Json::array({{{"status", 503}}, {{"status", 200}}}));
  EXPECT_EQ(sr::auto_report(services(&server), fallback()), "Report not sent: reports_disabled");
  EXPECT_TRUE(FakeClock::taken().empty());
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(Automatic, OncePerWeek) {
  health_tests::ApiServer server;
  const std::int64_t now = FakeClock::unix_s.load();
  ASSERT_TRUE(db->set_setting("detector_reports_sent", Json{{key(), now - 604'799}}));
  EXPECT_EQ(sr::auto_report(services(&server), fallback()), "Already reported this week");
  sr::testing::forget_tried();
  // Far in the past or the future, the difference never overflows.
  ASSERT_TRUE(db->set_setting("detector_reports_sent", Json{{key(), std::numeric_limits<std::int64_t>::min()}}));
  server.queue(Json::array({{{"status", 200}, {"body", receipt().dump()}}}));
  EXPECT_EQ(sr::auto_report(services(&server), fallback()), "Report MR-0123ABCD sent");
  sr::testing::forget_tried();
  ASSERT_TRUE(db->set_setting("detector_reports_sent", Json{{key(), now - 604'800}}));
  server.queue(Json::array({{{"status", 200}, {"body", receipt("MR-11112222").dump()}}}));
  EXPECT_EQ(sr::auto_report(services(&server), fallback()), "Report MR-11112222 sent");
  EXPECT_EQ(setting("detector_reports_sent"), Json({{key(), now}}));
}

TEST_F(Automatic, ARestoreKeepsThisWeeksReports) {
  const Json sent = {{key(), FakeClock::unix_s.load()}};
  ASSERT_TRUE(db->set_setting("detector_reports_sent", sent));
  ASSERT_TRUE(db->set_setting("dry_run", true));
  auto backup = db->export_database();
  ASSERT_TRUE(backup);
  (*backup)["settings"]["detector_reports_sent"] = Json::object();
  (*backup)["settings"]["dry_run"] = false;
  ASSERT_TRUE(db->import_database(*backup));
  EXPECT_EQ(setting("detector_reports_sent"), sent);
  EXPECT_EQ(setting("dry_run"), Json(false));
}

TEST_F(Automatic, OffOrNotConfigured) {
  health_tests::ApiServer server;
  ASSERT_TRUE(db->set_setting("detector_auto_report", false));
  EXPECT_EQ(sr::auto_report(services(&server), fallback()), "Automatic reports are off");
  ASSERT_TRUE(db->set_setting("detector_auto_report", "false"));  // only the boolean turns it off

  env.clear("MAVRIKON_API_TOKEN");
  EXPECT_EQ(sr::auto_report(services(&server), fallback()), "Report not sent: not configured");
  sr::testing::forget_tried();
  env.set("MAVRIKON_API_TOKEN", TOKEN);
  EXPECT_EQ(sr::auto_report(services(nullptr), fallback()), "Report not sent: not configured");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(setting("detector_reports_sent"), std::nullopt);

  // Turned off it never counted as tried: on again, it is reported.
  sr::testing::forget_tried();
  ASSERT_TRUE(db->set_setting("detector_auto_report", false));
  EXPECT_EQ(sr::auto_report(services(&server), fallback()), "Automatic reports are off");
  ASSERT_TRUE(db->set_setting("detector_auto_report", true));
  server.queue(Json::array({{{"status", 200}, {"body", receipt().dump()}}}));
  EXPECT_EQ(sr::auto_report(services(&server), fallback()), "Report MR-0123ABCD sent");
}

TEST_F(Automatic, TheDraft) {
  std::string log;
  for (int i = 0; i < 250; ++i) log += "[vision] line " + std::to_string(i) + "\r\n";
  log += "[engine] not this one\n[support] last at /home/pat/x\n";
  write_file(app->logs / "Mavrikon.log", log);
  ASSERT_TRUE(db->set_setting("adb_device", "10.0.0.9:5555"));
  ASSERT_TRUE(db->set_setting("dry_run", true));
  auto scenario = testing_support::SimPhone::default_scenario();
  scenario["devices"][0]["serial"] = "10.0.0.9:5555";
  scenario["devices"][0]["connected"] = true;
  scenario["devices"][0]["properties"] = {{"ro.product.model", "Tab Sim"}, {"ro.build.version.release", "14"}};
  start_phone(scenario);

  Ordered info = fallback();
  info["runtime"] = Ordered{{"frame", {{"w", 5}}}};
  info["note"] = std::string("key ") + TOKEN;
  auto d = sr::auto_draft(services(nullptr), sr::Redactor(std::vector<std::string>{TOKEN}), info);
  const auto& r = d.report;
  EXPECT_EQ(r["client_report_id"], d.id);
  EXPECT_EQ(r["description"],
            "Automatic report: AI model detection fell back to the legacy detectors.\nStage: check\n"
            "Reason: start-up check took 950 ms: over budget");
  EXPECT_EQ(r["device"].dump(),
            R"({"adb_serial":null,"android_version":"14","capture_size":{"w":5},"emulator":null,"model":"Tab Sim","transport":"network"})");
  EXPECT_EQ(r["consent"].dump(), R"({"contact":false,"screenshot":false})");
  EXPECT_TRUE(r["contact_email"].is_null());
  EXPECT_EQ(r["app"]["locale"], "");
  Ordered summary = Ordered::parse(r["diagnostics_summary"].get<std::string>());
  EXPECT_EQ(summary["note"], "key [redacted]");
  EXPECT_TRUE(summary.contains("system"));
  EXPECT_TRUE(summary.contains("vision"));
  // Lines come back in the order the service wrote them.
  std::vector<std::string> order;
  for (auto& [k, v] : summary.items()) order.push_back(k);
  EXPECT_EQ(order.front(), "budget_ms");

  ASSERT_GE(d.attachments.size(), 2u);
  EXPECT_EQ(d.attachments[0].name, "activity_log");
  const std::string& lines = d.attachments[0].bytes;
  EXPECT_EQ(lines.substr(0, 17), "[vision] line 51\n");
  EXPECT_TRUE(lines.ends_with("[vision] line 249\n[support] last at <appdata>/x")) << lines.substr(lines.size() - 60);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 199);
  EXPECT_EQ(d.attachments[1].name, "settings");
  Json settings = Json::parse(d.attachments[1].bytes);
  EXPECT_FALSE(settings.contains("adb_device"));
  EXPECT_EQ(settings["dry_run"], true);
  EXPECT_EQ(settings["automations"].size(), 2u);
  EXPECT_EQ(r["automations"].dump(), R"({"daily_gems":false,"static_gem":true})");

  // With the engine held by a command, nothing waits: no automations.
  {
    auto held = engine->lock();
    auto busy = sr::auto_draft(services(nullptr), sr::Redactor(), fallback());
    EXPECT_EQ(busy.report["automations"], Ordered::object());
    EXPECT_EQ(Json::parse(busy.attachments[1].bytes)["automations"], Json::array());
  }
  // Without a log: a fixed line.
  std::filesystem::remove(app->logs / "Mavrikon.log");
  phone->remove_device("10.0.0.9:5555");
  auto none = sr::auto_draft(services(nullptr), sr::Redactor(), fallback());
  EXPECT_EQ(none.attachments[0].bytes, "No detector log lines.");
  EXPECT_EQ(none.report["device"]["transport"], "unknown");
  EXPECT_TRUE(none.report["device"]["model"].is_null());
}

// The hook the start-up registers, with this test's services.
sr::AutoServices& hooked() {
  static auto* s = new sr::AutoServices();
  return *s;
}

TEST_F(Automatic, AVisionFallbackLeavesItsResult) {
  health_tests::ApiServer server;
  hooked() = services(&server);
  vision::on_fallback([](vision::Ordered info) { sr::report_detector_fallback(hooked(), std::move(info)); });
  server.queue(Json::array({{{"status", 200}, {"body", receipt("MR-ABCDEFGH").dump()}}}));
  testing_support::LogCapture logs;
  env.set("MAVRIKON_MODEL_DIR", (tmp / "no-model").string());
  std::filesystem::create_directories(tmp / "no-model");
  auto v = vision::enabled::Vision::start();
  EXPECT_FALSE(v.has_value());
  EXPECT_TRUE(testing_support::eventually([] {
    auto st = vision::status();
    return st.is_object() && st["report"] == "Report MR-ABCDEFGH sent";
  })) << vision::status().dump();
  EXPECT_TRUE(logs.contains("[support] Detector fallback report: Report MR-ABCDEFGH sent"));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  auto report = Json::parse(*util::base64_decode(seen[0]["parts"][0]["data_b64"].get<std::string>()));
  EXPECT_EQ(report["description"].get<std::string>().find("Stage: verify\nReason: model file missing"),
            std::string("Automatic report: AI model detection fell back to the legacy detectors.\n").size());
  hooked() = sr::AutoServices();
}

}  // namespace
}  // namespace support_reports_test
