// The registry: the argument kinds and their messages, service look-up, the worker-failure
// styles, and the registry against the permitted-command table.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "application_context.hpp"
#include "fixture.hpp"

namespace {

using commands::Kind;
using commands_test::Json;
using commands_test::Registry;

const commands::RecordShape SHARE_IMAGE{"ShareImage", {{"name", Kind::Text}, {"data", Kind::Text}}};
const commands::RecordShape WITH_OPTIONAL{"Note", {{"title", Kind::Text}, {"pages", Kind::OptI32}}};

// A decoded value as JSON for comparison; "<none>" for no value, "<channel>" for a channel.
Json shown(const commands::Value& v) {
  return std::visit(
      [](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return "<none>";
        else if constexpr (std::is_same_v<T, host::ChannelPtr>)
          return "<channel>";
        else
          return Json(x);
      },
      v);
}

struct DecodeCase {
  Kind kind;
  const char* value;     // JSON text under the key "k"; nullptr: the key is absent
  const char* expected;  // the decoded value as JSON text, or the failure detail after "!"
};

TEST_F(Registry, EveryKindAcceptsExactlyItsValues) {
  const DecodeCase cases[] = {
      {Kind::I32, "5", "5"},
      {Kind::I32, "-2147483648", "-2147483648"},
      {Kind::I32, "2147483647", "2147483647"},
      {Kind::I32, "2147483648", "!invalid value: integer `2147483648`, expected i32"},
      {Kind::I32, "-2147483649", "!invalid value: integer `-2147483649`, expected i32"},
      {Kind::I32, "10.5", "!invalid type: floating point `10.5`, expected i32"},
      {Kind::I32, "12.0", "!invalid type: floating point `12.0`, expected i32"},
      {Kind::I32, "\"10\"", "!invalid type: string \"10\", expected i32"},
      {Kind::I32, "true", "!invalid type: boolean `true`, expected i32"},
      {Kind::I32, "null", "!invalid type: null, expected i32"},
      {Kind::I32, nullptr, "!command cmd missing required key k"},
      {Kind::OptI32, nullptr, "\"<none>\""},
      {Kind::OptI32, "null", "\"<none>\""},
      {Kind::OptI32, "-7", "-7"},
      {Kind::OptI32, "2147483648", "!invalid value: integer `2147483648`, expected i32"},
      {Kind::OptU16, "65535", "65535"},
      {Kind::OptU16, "0", "0"},
      {Kind::OptU16, "65536", "!invalid value: integer `65536`, expected u16"},
      {Kind::OptU16, "-1", "!invalid value: integer `-1`, expected u16"},
      {Kind::OptU16, "null", "\"<none>\""},
      {Kind::U32, "4294967295", "4294967295"},
      {Kind::U32, "4294967296", "!invalid value: integer `4294967296`, expected u32"},
      {Kind::U32, "-1", "!invalid value: integer `-1`, expected u32"},
      {Kind::U32, nullptr, "!command cmd missing required key k"},
      {Kind::U64, "18446744073709551615", "18446744073709551615"},
      {Kind::U64, "0", "0"},
      {Kind::U64, "-1", "!invalid value: integer `-1`, expected u64"},
      {Kind::U64, "1.5", "!invalid type: floating point `1.5`, expected u64"},
      {Kind::OptI64, "9223372036854775807", "9223372036854775807"},
      {Kind::OptI64, "-9223372036854775808", "-9223372036854775808"},
      {Kind::OptI64, "9223372036854775808", "!invalid value: integer `9223372036854775808`, expected i64"},
      {Kind::OptI64, "\"10\"", "!invalid type: string \"10\", expected i64"},
      {Kind::Text, "\"x y\"", "\"x y\""},
      {Kind::Text, "5", "!invalid type: integer `5`, expected a string"},
      {Kind::Text, "null", "!invalid type: null, expected a string"},
      {Kind::Text, nullptr, "!command cmd missing required key k"},
      {Kind::OptText, "\"\"", "\"\""},
      {Kind::OptText, "null", "\"<none>\""},
      {Kind::OptText, "[\"a\"]", "!invalid type: sequence, expected a string"},
      {Kind::OptBool, "false", "false"},
      {Kind::OptBool, "1", "!invalid type: integer `1`, expected a boolean"},
      {Kind::OptBool, "\"true\"", "!invalid type: string \"true\", expected a boolean"},
      {Kind::Object, "{\"b\":1,\"a\":[2]}", "{\"a\":[2],\"b\":1}"},
      {Kind::Object, "[]", "!invalid type: sequence, expected a map"},
      {Kind::Object, "null", "!invalid type: null, expected a map"},
      {Kind::OptObject, "null", "\"<none>\""},
      {Kind::OptObject, "\"{}\"", "!invalid type: string \"{}\", expected a map"},
      {Kind::Any, "null", "null"},
      {Kind::Any, "[1,\"a\"]", "[1,\"a\"]"},
      {Kind::Any, nullptr, "!command cmd missing required key k"},
  };
  for (const auto& c : cases) {
    Json payload = Json::object();
    if (c.value) payload["k"] = Json::parse(c.value);
    auto got = commands::decode(payload, "cmd", {"k", c.kind}, app_.get());
    std::string shown_text = got ? shown(*got).dump() : "!" + got.error();
    EXPECT_EQ(shown_text, c.expected) << "kind " << static_cast<int>(c.kind) << " value "
                                      << (c.value ? c.value : "(absent)");
  }
}

TEST_F(Registry, RecordsByFieldOrByExactLengthArray) {
  struct Case {
    Kind kind;
    const commands::RecordShape* shape;
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {Kind::Record, &SHARE_IMAGE, R"({"name":"a.png","data":"QUJD","extra":1})", R"({"data":"QUJD","name":"a.png"})"},
      {Kind::Record, &SHARE_IMAGE, R"(["a.png","QUJD"])", R"({"data":"QUJD","name":"a.png"})"},
      {Kind::Record, &SHARE_IMAGE, R"(["a.png"])", "!invalid length 1, expected struct ShareImage with 2 elements"},
      {Kind::Record, &SHARE_IMAGE, R"(["a","b","c"])", "!invalid length 3, expected struct ShareImage with 2 elements"},
      {Kind::Record, &SHARE_IMAGE, R"({"name":"a.png"})", "!missing field `data`"},
      {Kind::Record, &SHARE_IMAGE, R"({"name":5,"data":"x"})", "!invalid type: integer `5`, expected a string"},
      {Kind::Record, &SHARE_IMAGE, R"(["a",null])", "!invalid type: null, expected a string"},
      {Kind::Record, &SHARE_IMAGE, R"("a.png")", "!invalid type: string \"a.png\", expected struct ShareImage"},
      {Kind::Record, &WITH_OPTIONAL, R"({"title":"t"})", R"({"title":"t"})"},
      {Kind::Record, &WITH_OPTIONAL, R"({"title":"t","pages":null})", R"({"title":"t"})"},
      {Kind::Record, &WITH_OPTIONAL, R"(["t",3])", R"({"pages":3,"title":"t"})"},
      {Kind::Record, &WITH_OPTIONAL, R"({"title":"t","pages":2.0})", "!invalid type: floating point `2.0`, expected i32"},
      {Kind::RecordList, &SHARE_IMAGE, R"([["a","b"],{"data":"d","name":"c"}])",
       R"([{"data":"b","name":"a"},{"data":"d","name":"c"}])"},
      {Kind::RecordList, &SHARE_IMAGE, "[]", "[]"},
      {Kind::RecordList, &SHARE_IMAGE, R"([["a","b"],["c"]])", "!invalid length 1, expected struct ShareImage with 2 elements"},
      {Kind::RecordList, &SHARE_IMAGE, R"({"name":"a","data":"b"})", "!invalid type: map, expected a sequence"},
      {Kind::RecordList, &SHARE_IMAGE, "null", "!invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    Json payload{{"images", Json::parse(c.value)}};
    auto got = commands::decode(payload, "export_share_images", {"images", c.kind, c.shape}, app_.get());
    EXPECT_EQ(got ? shown(*got).dump() : "!" + got.error(), c.expected) << c.value;
  }
}

TEST_F(Registry, ChannelsAreTakenFromTheHandle) {
  auto page = app_->add_channel("7");
  struct Case {
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, "!command cmd missing required key onEvent"},
      {"null", "!invalid type: null, expected a channel"},
      {"\"__CHANNEL__:9\"", "!unknown channel"},
      {"5", "!expected a channel"},
      {"\"__CHANNEL__:7\"", "\"<channel>\""},
      // Each channel is taken once.
      {"\"__CHANNEL__:7\"", "!unknown channel"},
  };
  for (const auto& c : cases) {
    Json payload = Json::object();
    if (c.value) payload["onEvent"] = Json::parse(c.value);
    auto got = commands::decode(payload, "cmd", {"onEvent", Kind::Channel}, app_.get());
    EXPECT_EQ(got ? shown(*got).dump() : "!" + got.error(), c.expected) << (c.value ? c.value : "(absent)");
  }
}

TEST_F(Registry, ArgumentFailuresNameTheFirstBadKeyInDeclaredOrder) {
  struct Case {
    const char* command;
    const char* payload;
    const char* expected;
  };
  const Case cases[] = {
      {"get_claims", R"({"limit":2.5})",
       "FAIL: invalid args `limit` for command `get_claims`: invalid type: floating point `2.5`, expected i64"},
      {"get_claims", R"({"limit":"10"})",
       "FAIL: invalid args `limit` for command `get_claims`: invalid type: string \"10\", expected i64"},
      {"get_claims", R"({"limit":1,"offset":true})",
       "FAIL: invalid args `offset` for command `get_claims`: invalid type: boolean `true`, expected i64"},
      {"acknowledge_screen_video", R"({})",
       "FAIL: invalid args `streamId` for command `acknowledge_screen_video`: command acknowledge_screen_video "
       "missing required key streamId"},
      {"acknowledge_screen_video", R"({"stream_id":1,"sequence":0})",
       "FAIL: invalid args `streamId` for command `acknowledge_screen_video`: command acknowledge_screen_video "
       "missing required key streamId"},
      {"acknowledge_screen_video", R"({"streamId":-1,"sequence":0})",
       "FAIL: invalid args `streamId` for command `acknowledge_screen_video`: invalid value: integer `-1`, "
       "expected u32"},
      {"acknowledge_screen_video", R"({"streamId":1})",
       "FAIL: invalid args `sequence` for command `acknowledge_screen_video`: command acknowledge_screen_video "
       "missing required key sequence"},
      {"acknowledge_screen_video", R"({"streamId":1,"sequence":0})", "null"},
      {"screen_control_event", R"({"action":"down"})",
       "FAIL: invalid args `eventType` for command `screen_control_event`: command screen_control_event missing "
       "required key eventType"},
      {"screen_control_event", R"({"eventType":"touch","action":"down","x":1,"y":2,"width":65536,"height":1})",
       "FAIL: invalid args `width` for command `screen_control_event`: invalid value: integer `65536`, expected u16"},
      {"screen_control_event", R"({"eventType":"touch","width":-1,"x":1.5})",
       "FAIL: invalid args `x` for command `screen_control_event`: invalid type: floating point `1.5`, expected i32"},
      {"screen_control_event", R"({"eventType":"touch","action":"down","x":1,"y":2,"width":-1})",
       "FAIL: invalid args `width` for command `screen_control_event`: invalid value: integer `-1`, expected u16"},
      {"screen_control_event", R"({"eventType":"touch","action":"down","x":1,"y":2,"width":null,"height":3})",
       R"({"error":"Missing touch position or screen size","ok":false})"},
      {"start_screen_stream", R"({"on_event":"__CHANNEL__:1"})",
       "FAIL: invalid args `onEvent` for command `start_screen_stream`: command start_screen_stream missing "
       "required key onEvent"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.command, c.payload), c.expected) << c.command << " " << c.payload;
}

TEST_F(Registry, AppInfoIsTheFreeMapWhateverThePayload) {
  const std::string info = R"({"display":"v1.31.0.0","name":"Mavrikon","raw":"1.31.0+0","version":"1.31.0.0"})";
  for (const char* payload : {"{}", "null", "[1,2]", R"({"x":1})"}) EXPECT_EQ(text("get_app_info", payload), info);
  // The shell's entry gives the same.
  auto t = commands::table(source());
  auto a = t.at("get_app_info").handler(app_, Json::object());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, info);
}

TEST_F(Registry, MissingServiceNamesKeyAndCommandBeforeAnyArgumentIsRead) {
  app_->add_channel("1");
  // No shared state at all: only commands without services run.
  commands::StateSource none = [] { return std::shared_ptr<const app::SharedState>(); };
  EXPECT_TRUE(commands::invoke(row("get_app_info"), none, app_, Json::object()));
  auto claims = commands::invoke(row("get_claims"), none, app_, Json{{"limit", "bad"}});
  ASSERT_FALSE(claims);
  EXPECT_EQ(claims.error(), "The service `db` is not available to command `get_claims`");

  // The store but no stream: the stream is named, and the page's channel stays untaken.
  auto partial = std::make_shared<app::SharedState>();
  partial->db = state_->db;
  commands::StateSource some = [partial] { return std::shared_ptr<const app::SharedState>(partial); };
  auto start = commands::invoke(row("start_screen_stream"), some, app_, Json{{"onEvent", "__CHANNEL__:1"}});
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error(), "The service `stream` is not available to command `start_screen_stream`");
  EXPECT_TRUE(app_->take_channel("__CHANNEL__:1"));
}

TEST_F(Registry, WorkerFailuresTakeTheCommandsStyle) {
  struct Case {
    host::Runs runs;
    commands::WorkerFailure style;
    bool standard;  // a std::exception, else something else thrown
    const char* expected;
  };
  const Case cases[] = {
      {host::Runs::Pool, commands::WorkerFailure::Prefixed, true, "Background task failed: worker exploded"},
      {host::Runs::Pool, commands::WorkerFailure::Prefixed, false, "Background task failed: unknown error"},
      {host::Runs::Pool, commands::WorkerFailure::Plain, true, "worker exploded"},
      {host::Runs::Pool, commands::WorkerFailure::Plain, false, "unknown error"},
      {host::Runs::Pool, commands::WorkerFailure::Own, true, "Could not prepare the report"},
  };
  for (const auto& c : cases) {
    commands::Descriptor d{"thrower", c.runs, {commands::Service::Db}, {{"n", Kind::OptI32}},
                           commands::FailureStyle::Message, c.style, "Could not prepare the report",
                           [standard = c.standard](const commands::Services&, const commands::Args&) -> host::Answer {
                             if (standard) throw std::runtime_error("worker exploded");
                             throw 42;
                           }};
    auto a = commands::invoke(d, source(), app_, Json::object());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), c.expected);
  }
  // A body's own message passes unchanged; inline bodies leave what escapes to the shell.
  commands::Descriptor message{"messenger", host::Runs::Pool, {}, {}, commands::FailureStyle::Message,
                               commands::WorkerFailure::Prefixed, {},
                               [](const commands::Services&, const commands::Args&) {
                                 return host::fail("poisoned lock: another task failed inside");
                               }};
  EXPECT_EQ(commands::invoke(message, source(), app_, Json::object()).error(),
            "poisoned lock: another task failed inside");
  commands::Descriptor inline_thrower{"inline", host::Runs::MainThread, {}, {}, commands::FailureStyle::Answer,
                                      commands::WorkerFailure::Prefixed, {},
                                      [](const commands::Services&, const commands::Args&) -> host::Answer {
                                        throw std::runtime_error("inline fault");
                                      }};
  EXPECT_THROW(commands::invoke(inline_thrower, source(), app_, Json::object()), std::runtime_error);
  EXPECT_EQ(commands::blocking([]() -> host::Answer { throw std::runtime_error("x"); }).error(),
            "Background task failed: x");
}

// Commands of the permitted table whose areas have not been wired to the registry yet.
const std::set<std::string> NOT_WIRED_YET = {};

// The commands that answer on the event loop; the tool export, too slow for it, runs on the pool.
const std::set<std::string> INLINE = {"get_app_info",        "get_game_profile",         "refresh_game_profile",
                                      "list_game_controls",  "list_device_controls",     "get_screen_stream_status",
                                      "acknowledge_screen_video"};

// The commands whose worker failure is the bare description.
const std::set<std::string> PLAIN = {"get_engine_status",   "list_automations",     "patch_automation",
                                     "patch_settings",      "pair_wireless_device", "execute_game_control",
                                     "start_screen_stream", "stop_screen_stream",   "export_activity_log",
                                     "export_game_save_to_file"};

TEST_F(Registry, EveryRegisteredNameIsPermittedAndRunsWhereItShould) {
  auto context = application_context::build_app_context(application_context::embedded_assets());
  std::set<std::string> permitted(context.program_commands.begin(), context.program_commands.end());
  std::set<std::string> registered;
  auto t = commands::table(source());
  for (const auto& d : commands::descriptors()) {
    std::string name(d.name);
    EXPECT_TRUE(registered.insert(name).second) << "registered twice: " << name;
    EXPECT_TRUE(permitted.count(name)) << "not permitted: " << name;
    EXPECT_EQ(d.runs == host::Runs::MainThread, INLINE.count(name) == 1) << name;
    EXPECT_EQ(t.at(name).runs, d.runs) << name;
    if (d.runs == host::Runs::Pool && d.worker != commands::WorkerFailure::Own)
      EXPECT_EQ(d.worker == commands::WorkerFailure::Plain, PLAIN.count(name) == 1) << name;
    EXPECT_FALSE(NOT_WIRED_YET.count(name)) << "wired now, take it off the list: " << name;
  }
  EXPECT_EQ(t.size(), registered.size());
  std::vector<std::string> missing;
  for (const auto& name : permitted)
    if (!registered.count(name) && !NOT_WIRED_YET.count(name)) missing.push_back(name);
  EXPECT_TRUE(missing.empty()) << "permitted but neither registered nor listed: " << ::testing::PrintToString(missing);
  for (const auto& name : NOT_WIRED_YET) EXPECT_TRUE(permitted.count(name)) << name;
}

TEST_F(Registry, NamesMatchExactly) {
  auto t = commands::table(source());
  for (const char* name : {"Get_app_info", "get_app_info ", " get_app_info", "GET_APP_INFO", "get_app_inf"})
    EXPECT_EQ(t.find(name), t.end()) << name;
  EXPECT_NE(t.find("get_app_info"), t.end());
}

}  // namespace
