// The support-report commands through the registry: the report input as a record (by name
// or as an array), its decoding failures, and save and send answering for the kept draft.
#include <gmock/gmock.h>

#include "engine/engine.hpp"
#include "fixture.hpp"
#include "health/upload.hpp"
#include "scoped_env.hpp"
#include "support_reports/support_reports.hpp"

namespace commands_test {
namespace {

void idle(engine::WorkerContext& ctx) {
  while (ctx.running->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class SupportCommands : public Registry {
 protected:
  void SetUp() override {
    Registry::SetUp();
    // No adb server answers here: the report has no device.
    for (const char* name : {"ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_PORT", "HOME", "TMPDIR"}) env_.clear(name);
    env_.set("ADB_SERVER_SOCKET", "tcp:127.0.0.1:1");
    env_.set("HOME", (tmp_ / "home").string());
    env_.set("TMPDIR", tmp_.path().string());
    env_.clear("MAVRIKON_API_URL");
    env_.clear("MAVRIKON_API_TOKEN");
    health::upload::Config c;
    c.data_dir = tmp_ / "data";
    state_->reports = std::make_shared<support_reports::ReportState>(c);
    state_->engine = std::make_shared<support_reports::EngineService>(app_, state_->db, YAML::Node(), idle,
                                                                      automations::system_clock(),
                                                                      engine::AutomationList{});
  }
  void TearDown() override {
    state_->engine.reset();
    Registry::TearDown();
  }
  testing_support::Environment env_;
};

TEST_F(SupportCommands, PrepareSaveAndSend) {
  const std::string fields = R"("description": "It stopped", "contact": false, "screenshot": false,
      "diagnostics_summary": "d", "activity_log": "a", "locale": "en")";
  Json prepared = json("prepare_support_report", "{\"input\": {" + fields + "}}");
  ASSERT_EQ(prepared["ok"], true) << prepared.dump();
  std::string id = prepared["draft_id"];

  // The same record as an array of its values in declared order.
  Json again = json("prepare_support_report",
                    R"({"input": ["It stopped", null, false, false, true, "d", "a", "en"]})");
  EXPECT_EQ(again["ok"], true) << again.dump();
  EXPECT_NE(again["draft_id"], id);
  id = again["draft_id"];

  EXPECT_EQ(text("prepare_support_report", "{\"input\": {" + fields + ", \"contact\": 1}}"),
            "FAIL: invalid args `input` for command `prepare_support_report`: invalid type: integer `1`, expected a "
            "boolean");
  EXPECT_EQ(text("prepare_support_report", R"({"input": {"description": "x"}})"),
            "FAIL: invalid args `input` for command `prepare_support_report`: missing field `contact`");
  // A rule the input breaks is an answer, not a failure.
  EXPECT_EQ(text("prepare_support_report", R"({"input": ["  ", null, false, false, null, "", "", "en"]})"),
            R"({"error":{"code":"validation_failed"},"ok":false})");

  EXPECT_EQ(text("send_support_report", R"({"draftId": "old"})"), R"({"error":{"code":"draft_missing"},"ok":false})");
  // No server and no credential: nothing can be sent until they are set, and the answer says how.
  Json unset = Json::parse(text("send_support_report", "{\"draftId\": \"" + id + "\"}"));
  EXPECT_EQ(unset["ok"], false);
  EXPECT_EQ(unset["error"]["code"], "not_configured");
  EXPECT_THAT(unset["error"]["message"].get<std::string>(), testing::HasSubstr("MAVRIKON_API_URL"));
  EXPECT_EQ(text("save_support_report", "{\"draftId\": \"" + id + "\"}"), R"({"cancelled":true,"ok":false})");
  EXPECT_EQ(text("save_support_report", "{}"),
            "FAIL: invalid args `draftId` for command `save_support_report`: command save_support_report missing "
            "required key draftId");
}

// A ready draft tells the page whether Send can reach a server at all; a refused prepare
// answers as before.
TEST_F(SupportCommands, AReadyDraftSaysWhetherAServerAddressIsSet) {
  const std::string input = R"({"input": ["It stopped", null, false, false, false, "d", "a", "en"]})";
  struct Case {
    const char* env;
    bool configured;
    bool token = true;
  } cases[] = {{nullptr, false},
               {"", false},
               {"https://api.mavrikon.example", true},
               // An address Send would use, but no credential: Send would only fail.
               {"https://api.mavrikon.example", false, false}};
  for (const auto& c : cases) {
    if (c.env) env_.set("MAVRIKON_API_URL", c.env);
    else env_.clear("MAVRIKON_API_URL");
    if (c.token) env_.set("MAVRIKON_API_TOKEN", "draft-token");
    else env_.clear("MAVRIKON_API_TOKEN");
    Json ready = json("prepare_support_report", input);
    ASSERT_EQ(ready["ok"], true) << ready.dump();
    EXPECT_EQ(ready["server_configured"], c.configured) << (c.env ? c.env : "unset");
  }
  health::upload::Config from_yaml;
  from_yaml.data_dir = tmp_ / "data";
  from_yaml.yaml_base_url = "https://api.mavrikon.example";
  state_->reports = std::make_shared<support_reports::ReportState>(from_yaml);
  env_.clear("MAVRIKON_API_URL");
  env_.set("MAVRIKON_API_TOKEN", "draft-token");
  EXPECT_EQ(json("prepare_support_report", input)["server_configured"], true);
  env_.clear("MAVRIKON_API_TOKEN");
  EXPECT_EQ(text("prepare_support_report", R"({"input": ["  ", null, false, false, null, "", "", "en"]})"),
            R"({"error":{"code":"validation_failed"},"ok":false})");
}

TEST_F(SupportCommands, WithoutTheReportState) {
  state_->reports.reset();
  EXPECT_EQ(text("send_support_report", R"({"draftId": "x"})"),
            "FAIL: The service `reports` is not available to command `send_support_report`");
}

}  // namespace
}  // namespace commands_test
