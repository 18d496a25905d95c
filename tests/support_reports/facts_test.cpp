// The shared report pieces: the text cut, the log tail, the system name, identifiers and the
// two JSON attachments over a real store.
#include <set>

#include "fixture.hpp"
#include "health/health.hpp"

namespace support_reports_test {
namespace {

TEST(Facts, TextCut) {
  const std::string ascii(16384, 'a');
  EXPECT_EQ(sr::truncate_text(ascii, 16384), ascii);
  std::string cut = sr::truncate_text(ascii + "b", 16384);
  EXPECT_EQ(cut, std::string(16352, 'a') + "\n[truncated]");
  // A two-byte character across position 16,352 is left out whole.
  std::string wide = std::string(16351, 'a') + "\xC3\xA9" + std::string(100, 'z');
  EXPECT_EQ(sr::truncate_text(wide, 16384), std::string(16351, 'a') + "\n[truncated]");
  EXPECT_LE(sr::truncate_text(std::string(20000, 'q'), 16384).size(), 16384u - 20);
}

TEST(Facts, LogTail) {
  testing_support::TempDir t;
  const std::size_t W = sr::LOG_TAIL_WINDOW;
  std::string whole = "first line\n" + std::string(W - 11, 'x');
  ASSERT_EQ(whole.size(), W);
  write_file(t / "exact.log", whole);
  EXPECT_EQ(sr::log_tail(t / "exact.log"), whole);

  // One byte more: the window starts inside the first line, which is dropped.
  write_file(t / "more.log", "0" + whole);
  EXPECT_EQ(sr::log_tail(t / "more.log"), std::string(W - 11, 'x'));

  write_file(t / "no-lf.log", std::string(W + 5, 'y'));
  EXPECT_EQ(sr::log_tail(t / "no-lf.log"), "");

  write_file(t / "bad.log", "ok \xff\xfe end\n");
  EXPECT_EQ(sr::log_tail(t / "bad.log"), "ok \xEF\xBF\xBD\xEF\xBF\xBD end\n");

  EXPECT_FALSE(sr::log_tail(t / "missing.log"));
  EXPECT_FALSE(sr::log_tail(t.path()));  // a folder is no log
}

TEST(Facts, SystemName) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=Plain Name\r\nPRETTY_NAME=second", "Plain Name"},
      {"PRETTY_NAME=", ""},
      {"PRETTY_NAME=\"\"\"", ""},
      {"NAME=Debian\n  PRETTY_NAME=indented\n", "Linux"},
      {"", "Linux"},
      {std::nullopt, "Linux"},
  };
  for (const auto& [text, name] : cases)
    EXPECT_EQ(sr::os_version_from(text ? std::optional<std::string_view>(*text) : std::nullopt), name)
        << text.value_or("(unreadable)");
  EXPECT_FALSE(sr::os_version().empty());
}

// A phone reached by wireless debugging is a network phone though its service name has no colon.
TEST(Facts, TransportOfTheResolvedSerial) {
  const struct {
    std::optional<std::string> serial;
    const char* transport;
  } cases[] = {
      {std::nullopt, "unknown"},
      {"SIM0001", "usb"},
      {"emulator-5554", "usb"},
      {"10.0.0.9:5555", "network"},
      {"adb-R5CT123ABC-fwfAYu._adb-tls-connect._tcp", "network"},
      {"adb-R5CT123ABC-fwfAYu (2)._adb-tls-connect._tcp", "network"},
  };
  for (const auto& c : cases) EXPECT_EQ(sr::detail::transport(c.serial), c.transport) << c.serial.value_or("none");
}

TEST(Facts, Identifiers) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = sr::uuid();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (std::size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[p], '-');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

class Attachments : public Reports {};

TEST_F(Attachments, HealthKeepsTheSevenNewestUsableDays) {
  EXPECT_FALSE(sr::health_attachment(*db));
  const std::string state = health::to_json_text(health::Counts{});
  for (int d = 1; d <= 9; ++d) ASSERT_TRUE(db->save_health_day("2026-01-0" + std::to_string(d), state));
  // Unusable rows are skipped without taking a place.
  ASSERT_TRUE(db->save_health_day("2026-02-30", state));
  ASSERT_TRUE(db->save_health_day("2026-01-10", "{not json"));
  auto a = sr::health_attachment(*db);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "health");
  EXPECT_EQ(a->content_type, "application/json");
  Json j = Json::parse(a->bytes);
  ASSERT_EQ(j["summaries"].size(), 7u);
  EXPECT_EQ(j.size(), 1u);
}

TEST_F(Attachments, SettingsHoldOnlyTheAllowedKeys) {
  for (const auto& [k, v] : std::vector<std::pair<std::string, Json>>{{"adb_device", "R58N:5555"},
                                                                      {"engine.desired_running", true},
                                                                      {"updates.cache", Json::object()},
                                                                      {"dry_run", true},
                                                                      {"log_level", "INFO"},
                                                                      {"my_private", "x"},
                                                                      {"automation.claim.enabled", true}})
    ASSERT_TRUE(db->set_setting(k, v));
  Json automations = Json::array({Json{{"name", "a"}, {"settings", {{"api_token", "t"}}}}});
  env.set("HOME", "/srv/people/someone");
  ASSERT_TRUE(db->set_setting("app_package", "/srv/people/someone/pkg"));
  for (bool device : {true, false}) {
    auto a = sr::settings_attachment(*db, automations, sr::Redactor(), device);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->name, "settings");
    Json j = Json::parse(a->bytes);
    std::set<std::string> keys;
    for (auto& [k, v] : j.items()) keys.insert(k);
    std::set<std::string> expected{"app_package", "automations", "config", "dry_run", "log_level"};
    if (device) expected.insert("adb_device");
    EXPECT_EQ(keys, expected) << device;
    EXPECT_EQ(j["automations"][0]["settings"], Json({{"api_token", "[redacted]"}}));
    EXPECT_EQ(j["app_package"], "<appdata>/pkg");
    EXPECT_TRUE(j["config"].is_object() || j["config"].is_null());
  }
}

TEST_F(Attachments, SettingsOverTheLimitAreLeftOut) {
  auto size_with = [&](std::size_t pad) {
    Json automations = Json::array({Json{{"name", std::string(pad, 'p')}}});
    auto a = sr::settings_attachment(*db, automations, sr::Redactor(), true);
    return a ? std::optional<std::size_t>(a->bytes.size()) : std::nullopt;
  };
  auto base = size_with(0);
  ASSERT_TRUE(base);
  std::size_t fits = 65536 - *base;
  EXPECT_EQ(size_with(fits), std::optional<std::size_t>(65536));
  EXPECT_EQ(size_with(fits + 1), std::nullopt);
}

}  // namespace
}  // namespace support_reports_test
