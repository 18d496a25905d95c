#pragma once
// A real store in a temporary folder, a real engine with the registry's automations, the
// report state pointed at a local API server, the in-memory application handle with its log
// folder, and every variable that could point a client elsewhere cleared.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "api_server.hpp"
#include "db.hpp"
#include "engine/engine.hpp"
#include "fake_host.hpp"
#include "health/health.hpp"
#include "scoped_env.hpp"
#include "simphone.hpp"
#include "support_reports/support_reports.hpp"
#include "temp_dir.hpp"
#include "util/json.hpp"

namespace support_reports_test {

using Json = util::json::Json;
using Ordered = util::json::Ordered;
namespace sr = support_reports;

inline constexpr const char* TOKEN = "tok-Very-Secret-42";

// A settable monotonic and wall clock, and waits that are recorded instead of slept.
struct FakeClock {
  // 10^12 ns is 1000 s. Time stands still until a case changes it, and install() does not put the
  // start value back, so a case should measure from the present value. Atomic because the hooks
  // may be read from another thread.
  static inline std::atomic<long long> mono_ns{1'000'000'000'000};
  static inline std::atomic<long long> unix_s{1'780'000'000};
  static inline std::mutex waits_mutex;
  static inline std::vector<long long> waits;

  // Empties the recorded waits but leaves both clocks as they are. The lambdas capture nothing and
  // read the statics, so they hold no reference to a fixture.
  static void install() {
    {
      std::lock_guard<std::mutex> l(waits_mutex);
      waits.clear();
    }
    sr::testing::set_clock({[] { return sr::MonoTime(std::chrono::nanoseconds(mono_ns.load())); },
                            [] { return unix_s.load(); },
                            [](std::chrono::seconds s) {
                              // Returns at once without moving mono_ns: after a recorded wait of 5
                              // s the clock still shows the same moment unless the case moves it.
                              std::lock_guard<std::mutex> l(waits_mutex);
                              waits.push_back(s.count());
                            }});
  }
  static std::vector<long long> taken() {
    std::lock_guard<std::mutex> l(waits_mutex);
    return waits;
  }
};

// A stand-in automation: the engine's registry is filled by the automations themselves.
class Farm : public automations::Automation {
 public:
  Farm(std::string id, bool enabled) : id_(std::move(id)), enabled_(enabled) {}
  std::string_view name() const override { return id_; }
  std::string_view description() const override { return "Test automation."; }
  bool enabled() const override { return enabled_; }
  void set_enabled(bool enabled) override { enabled_ = enabled; }
  // One text setting with a token-like key and the value s3cr3t, which a case can search for in
  // whatever is built from the settings.
  std::vector<Json> settings_schema() const override {
    return {Json{{"key", "api_token"}, {"label", "Token"}, {"type", "text"}, {"value", "s3cr3t"},
                 {"min", nullptr}, {"max", nullptr}, {"step", nullptr}, {"options", nullptr}}};
  }
  void configure(const automations::Settings&) override {}
  void on_device_changed() override {}
  Json get_status() const override { return Json::object(); }

 private:
  std::string id_;
  bool enabled_;
};

// Worker body that does nothing but stay alive until the running flag drops; the 1 ms sleep bounds
// how late it notices and keeps it from spinning.
inline void idle(engine::WorkerContext& ctx) {
  while (ctx.running->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// The environment of every case: no variable from the machine reaches a client.
class Base : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& name : testing_support::SimPhone::cleared_env()) env.clear(name.c_str());
    for (const char* name : {"ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_PORT", "MAVRIKON_API_URL", "MAVRIKON_API_TOKEN",
                             "HOME", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "USER", "USERNAME", "ADB_DEVICE",
                             "http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      env.clear(name);
    FakeClock::install();
  }
  void TearDown() override { sr::testing::set_clock({}); }
  testing_support::Environment env;
  testing_support::TempDir tmp;
};

// Everything a report reaches, with the simulated phone started on demand.
class Reports : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    auto opened = db::Database::open(tmp / "data" / "quarnix.db");
    // ASSERT leaves SetUp on failure, so the dereference below is reached only with an open
    // database.
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
    health::testing::reset();
    health::testing::bind(db);
    app->logs = tmp / "logs";
    app->data = tmp / "data";
    std::filesystem::create_directories(app->logs);
    engine::AutomationList list;
    // One automation enabled and one disabled, so both states are present in the engine.
    list.push_back(std::make_unique<Farm>("static_gem", true));
    list.push_back(std::make_unique<Farm>("daily_gems", false));
    engine = std::make_shared<sr::EngineService>(app, db, YAML::Node(), idle, automations::system_clock(),
                                                 std::move(list));
  }
  // The engine handle goes first, while database, application handle and phone still exist. An
  // AutoServices still held by a case keeps the engine alive, since its lambda owns a copy.
  void TearDown() override {
    engine.reset();
    health::testing::reset();
    Base::TearDown();
    phone.reset();
  }
  // The phone, with its adb server as the only one the client may reach.
  testing_support::SimPhone& start_phone(const Json& scenario = testing_support::SimPhone::default_scenario()) {
    // The variables come from the phone object, so it has to exist before they are set; call this
    // before the code under test looks for a device.
    phone = std::make_unique<testing_support::SimPhone>(scenario);
    for (const auto& [k, v] : phone->env()) env.set(k.c_str(), v);
    return *phone;
  }
  // Nothing answers on this port: the client fails at once instead of starting a daemon.
  void no_phone() {
    env.set("ADB_SERVER_SOCKET", "tcp:127.0.0.1:1");
    env.set("ANDROID_ADB_SERVER_PORT", "1");
    env.set("HOME", (tmp / "home").string());
    env.set("TMPDIR", (tmp / "tmp").string());
    std::filesystem::create_directories(tmp / "tmp");
  }
  // A null server leaves the base URL and the extra CA file at their defaults and sets just the
  // data folder.
  health::upload::Config upload_config(health_tests::ApiServer* server) {
    health::upload::Config c;
    c.data_dir = tmp / "data";
    if (server) {
      c.yaml_base_url = server->base_url();
      c.extra_ca_file = server->ca_file();
    }
    return c;
  }
  sr::AutoServices services(health_tests::ApiServer* server) {
    // The lambda owns a copy of the pointer, so it keeps returning this engine even after the
    // fixture resets or replaces its own member.
    auto e = engine;
    return {app, db, [e] { return e; }, upload_config(server)};
  }
  std::optional<Json> setting(const std::string& key) {
    // Two layers: the outer one is the read itself, whose failure is recorded as a test failure,
    // the inner one is empty when the key is absent.
    auto v = db->get_setting(key);
    EXPECT_TRUE(v.has_value());
    return v ? *v : std::nullopt;
  }

  std::shared_ptr<testing_support::FakeAppHandle> app = std::make_shared<testing_support::FakeAppHandle>();
  std::shared_ptr<db::Database> db;
  std::shared_ptr<sr::EngineService> engine;
  std::unique_ptr<testing_support::SimPhone> phone;
};

inline sr::ReportInput input(std::string description = "The gems were not claimed") {
  sr::ReportInput in;
  in.description = std::move(description);
  in.contact = false;
  in.screenshot = false;
  in.diagnostics_summary = "diagnostics";
  in.activity_log = "12:00 started";
  in.locale = "en-US";
  return in;
}

// Gives "(none)" both for an answer without an error and for an error without a code.
inline std::string code_of(const Ordered& answer) {
  if (!answer.contains("error") || !answer["error"].contains("code")) return "(none)";
  return answer["error"]["code"].get<std::string>();
}

// A draft of fixed content for delivery cases.
inline sr::Draft draft(std::string id = "7c1e6f0a-3b2d-4c5e-8f9a-0b1c2d3e4f50") {
  sr::Draft d;
  d.id = id;
  d.report = Ordered::object();
  d.report["client_report_id"] = id;
  d.report["description"] = "b";
  d.report["zeta"] = 1;
  // The explicit length of 10 keeps the zero byte and the 0xff after it; built from the bare
  // literal, the string would end after 8 bytes.
  d.attachments = {{"activity_log", "text/plain; charset=utf-8", "line one\nline two"},
                   {"settings", "application/json", R"({"dry_run":true})"},
                   {"screenshot", "image/png", std::string("\x89PNG\r\n\x1a\n\x00\xff", 10)}};
  // Stamped from the fake clock, so a case ages the draft by raising mono_ns afterwards.
  d.created = sr::MonoTime(std::chrono::nanoseconds(FakeClock::mono_ns.load()));
  return d;
}

// A receipt body the server may answer.
inline Json receipt(std::string id = "MR-0123ABCD", Json attachments = {"activity_log", "settings"}) {
  // Both times are UTC, one written with Z and one with +00:00, and lie 90 days apart. The extra
  // key stands for a field the reader does not know.
  return Json{{"report_id", id},
              {"received_at", "2026-12-16T01:00:00Z"},
              {"retention_until", "2027-03-16T01:00:00+00:00"},
              {"attachments", attachments},
              {"extra", 1}};
}

}  // namespace support_reports_test
