// Update checks: the version rules, the manifest and status records, the configuration, and
// the manager against a local HTTPS server, with the status kept in a real store.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "api_server.hpp"
#include "commands/registry.hpp"
#include "db.hpp"
#include "eventually.hpp"
#include "fake_host.hpp"
#include "http.hpp"
#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "updates.hpp"

namespace {

using nlohmann::json;
using std::strong_ordering;

// Comparing the dumped text checks key order and left-out fields as well as values.
std::string text(const updates::UpdateStatus& s) { return s.to_json().dump(); }

// Normalising gives the numeric parts alone; the comparison also looks at the hyphen, which is why
// 1.32.0-beta and 1.32.0 have equal parts in the first table but differ in the second.
TEST(Versions, NormaliseAndCompare) {
  struct Norm {
    const char* text;
    std::vector<std::uint64_t> expected;
  };
  // Outer blanks and leading lowercase v's are dropped, and a part counts by its leading digits,
  // or as 0 without them: 1.x.3 gives 1, 0, 3, 0, and V1.2 starts with 0 because a capital V
  // stays. Lists are padded to four parts; extra zeros at the end go, but the 7 in 2.0.0.0.7
  // stays. 18446744073709551615 is the largest 64-bit value; a larger part becomes 0, neither
  // capped nor wrapped, as the row of nines shows.
  const Norm norms[] = {
      {"1.31.0+0", {1, 31, 0, 0}},
      {" v1.32 ", {1, 32, 0, 0}},
      {"vv1.2", {1, 2, 0, 0}},
      {"1.32.0-beta.2", {1, 32, 0, 0}},
      {"2.0.0.0.7", {2, 0, 0, 0, 7}},
      {"2.0.0.0.0.0", {2, 0, 0, 0}},
      {"1.x.3", {1, 0, 3, 0}},
      {"V1.2", {0, 2, 0, 0}},
      {"", {0, 0, 0, 0}},
      {"1..2", {1, 0, 2, 0}},
      {"1.18446744073709551615", {1, 18446744073709551615ull, 0, 0}},
      {"1.18446744073709551616", {1, 0, 0, 0}},
      {"1.99999999999999999999", {1, 0, 0, 0}},
      {"3rc.4b", {3, 4, 0, 0}},
  };
  for (const auto& n : norms) EXPECT_EQ(updates::normalize_version(n.text), n.expected) << n.text;

  struct Cmp {
    const char* left;
    const char* right;
    strong_ordering expected;
  };
  // Numbers decide first, so 1.32.0-beta beats 1.31.9 and 10.0 beats 9.99. On a tie, a version
  // with a hyphen ranks below one without. Two with hyphens are equal whatever their labels, so
  // rc1 and rc2 tie. A hyphen behind the plus counts as well, which makes 1.2.3+build-5 equal to
  // 1.2.3-rc, while a plus alone changes nothing.
  const Cmp cmps[] = {
      {"1.32.0", "1.31.0+0", strong_ordering::greater},
      {"1.31.0+0", "1.31.0.0", strong_ordering::equal},
      {"1.31.0+0", "v1.31", strong_ordering::equal},
      {"1.32.0-beta", "1.32.0", strong_ordering::less},
      {"1.32.0-beta", "1.31.9", strong_ordering::greater},
      {"1.32.0-rc1", "1.32.0-rc2", strong_ordering::equal},
      {"1.2.3+build-5", "1.2.3-rc", strong_ordering::equal},
      {"1.31.0+0", "1.31.0-0", strong_ordering::greater},
      {"", "0", strong_ordering::equal},
      {"v", "", strong_ordering::equal},
      {"1.99999999999999999999", "1.0", strong_ordering::equal},
      {"2.0.0.0.7", "2.0.0.0", strong_ordering::greater},
      {"1.31.0.1", "1.31.0+0", strong_ordering::greater},
      {"1.31.0", "1.31.0+0", strong_ordering::equal},
      {"10.0", "9.99", strong_ordering::greater},
  };
  for (const auto& c : cmps)
    EXPECT_EQ(updates::compare_mavrikon_versions(c.left, c.right), c.expected) << c.left << " vs " << c.right;
}

// One bad field refuses the whole manifest, even when it sits in a section that a Linux check does
// not use, as in the third row with its sound Linux entry.
TEST(Manifest, ReadsStrictlyAtEveryDepth) {
  struct Case {
    const char* text;
    bool readable;
  };
  // Unknown keys and a null sha256 are accepted. Wrong types, negative or fractional sizes and
  // repeated keys are refused, and the windows entry nested inside another one shows that the same
  // rules hold further down.
  const Case cases[] = {
      {R"({"downloads":{"linux":{"version":"1.32.0"}},"extra":{"any":[1,2]}})", true},
      {R"({"latest":{"version":"1.0","size_bytes":0,"windows":{"version":"2"}}})", true},
      {R"({"latest":{"size_bytes":-1},"downloads":{"linux":{"version":"1.32.0"}}})", false},
      {R"({"downloads":{"linux":{"size_bytes":2.5}}})", false},
      {R"({"downloads":{"linux":{"size_bytes":"3"}}})", false},
      {R"({"downloads":{"linux":{"available":"yes"}}})", false},
      {R"({"downloads":[]})", false},
      {R"({"latest":{"windows":{"version":"1","version":"2"}}})", false},
      {R"({"latest":{"windows":{"windows":{"url":5}}}})", false},
      {R"({"downloads":{"linux":{"version":"1"},"linux":{"version":"2"}}})", false},
      {R"("manifest")", false},
      {"null", false},
      {"42", false},
      {"not json", false},
      {"", false},
      {R"({"downloads":{"linux":{"sha256":null,"checksumSha256":"abc","unknown":{"x":1}}}})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(updates::read_manifest(c.text).has_value(), c.readable) << c.text;

  auto m = updates::read_manifest(R"({"downloads":{"linux":{"version":"1.32.0","available":false}}})");
  ASSERT_TRUE(m);
  // Absent sections stay empty instead of becoming default records, so a caller has to test each
  // level before reading through it.
  EXPECT_FALSE(m->latest);
  EXPECT_FALSE(m->downloads->windows);
  // An optional equals false only when it is set, so this tells an explicit false from an absent
  // flag.
  EXPECT_EQ(m->downloads->linux->available, false);
}

TEST(StatusRecord, WritesDeclaredOrderAndReadsBack) {
  updates::UpdateStatus fresh;
  fresh.current_version = "1.31.0+0";
  fresh.platform = "linux";
  // Optional fields that are not set are left out entirely, not written as null.
  EXPECT_EQ(text(fresh), R"({"ok":true,"state":"unknown","current_version":"1.31.0+0","platform":"linux"})");

  updates::UpdateStatus full = fresh;
  full.state = updates::UpdateStateName::Available;
  full.latest_version = "1.32.0";
  // Zero is a set value and must be written; the presence of the field decides, not its size.
  full.size_bytes = 0;
  full.error = updates::UpdateError{"update_http_error", "Update manifest request failed.", 304};
  EXPECT_EQ(text(full),
            R"({"ok":true,"state":"available","current_version":"1.31.0+0","platform":"linux",)"
            R"("latest_version":"1.32.0","size_bytes":0,"error":{"code":"update_http_error",)"
            R"("message":"Update manifest request failed.","status":304}})");
  // The parsed JSON object sorts its keys, so equal text below shows that the order comes from
  // to_json and not from the input.
  auto back = updates::UpdateStatus::from_json(json::parse(full.to_json().dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(text(*back), text(full));

  struct Case {
    const char* json;
    bool readable;
  };
  // State and current_version must be present with the right types, and the state must be a known
  // name. Unknown keys such as "later" are ignored. An error record needs both code and message,
  // and one bad optional value, such as a status of 70000 or a size of -3, refuses the whole
  // record.
  const Case cases[] = {
      {R"({"ok":true,"state":"up_to_date","current_version":"1"})", true},
      {R"({"ok":true,"state":"checking","current_version":"1","later":[1]})", true},
      {R"({"ok":true,"state":"up_to_date"})", false},
      {R"({"ok":"yes","state":"up_to_date","current_version":"1"})", false},
      {R"({"ok":true,"state":"waiting","current_version":"1"})", false},
      {R"({"ok":true,"state":"error","current_version":"1","error":{"code":"x"}})", false},
      {R"({"ok":true,"state":"error","current_version":"1","error":{"code":"x","message":"m","status":70000}})", false},
      {R"({"ok":true,"state":"error","current_version":"1","size_bytes":-3})", false},
      {R"(["ok"])", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(updates::UpdateStatus::from_json(json::parse(c.json)).has_value(), c.readable) << c.json;
}

using testing_support::Environment;

// The manifest address is taken from the environment variable if set, then from the updates
// section, then from the built-in default.
TEST(UpdateConfig, EnvironmentThenSectionThenDefault) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* yaml;
    const char* manifest;
  };
  // The variable is used exactly as it stands, even when empty or padded with blanks. The
  // section's value is trimmed, and blanks alone give the default. A plain 42 or a map is not
  // taken as text and gives the default too, while text under a custom tag is accepted.
  const Case cases[] = {
      {nullptr, "", "https://downloads.mavrikon.example/downloads/manifest.json"},
      {nullptr, "updates:\n  manifest_url: '  https://m.example/x.json '\n", "https://m.example/x.json"},
      {nullptr, "updates:\n  manifest_url: '   '\n", "https://downloads.mavrikon.example/downloads/manifest.json"},
      {nullptr, "updates:\n  manifest_url: 42\n", "https://downloads.mavrikon.example/downloads/manifest.json"},
      {nullptr, "updates:\n  manifest_url:\n    a: b\n", "https://downloads.mavrikon.example/downloads/manifest.json"},
      {nullptr, "updates:\n  manifest_url: !custom https://t.example/m\n", "https://t.example/m"},
      {"", "updates:\n  manifest_url: https://m.example/x.json\n", ""},
      {" https://e.example/m ", "updates:\n  manifest_url: https://m.example/x.json\n", " https://e.example/m "},
  };
  for (const auto& c : cases) {
    Environment env;
    // Both variables are put into a known state for each row, since a value from the machine would
    // win over the section.
    env.clear("MAVRIKON_UPDATES_DOWNLOAD_URL");
    if (c.env)
      env.set("MAVRIKON_UPDATES_MANIFEST_URL", c.env);
    else
      env.clear("MAVRIKON_UPDATES_MANIFEST_URL");
    auto config = updates::UpdateConfig::from_yaml(YAML::Load(c.yaml), "1.31.0+0");
    EXPECT_EQ(config.manifest_url, c.manifest) << c.yaml;
    EXPECT_EQ(config.download_url, "https://api.mavrikon.example/links/download/linux/latest");
    EXPECT_EQ(config.current_version, "1.31.0+0");
    EXPECT_EQ(config.platform, "linux");
  }
  Environment env;
  env.clear("MAVRIKON_UPDATES_MANIFEST_URL");
  env.set("MAVRIKON_UPDATES_DOWNLOAD_URL", "https://d.example/get");
  auto config = updates::UpdateConfig::from_yaml(YAML::Load("updates:\n  download_url: https://y.example/\n"), "1");
  // The download link follows the same precedence: the variable beats the section's download_url.
  EXPECT_EQ(config.download_url, "https://d.example/get");
}

// Runs an UpdateManager against a local HTTPS server, with a database in a temporary folder.
// config() points the manifest address at that server, and serve() queues the answer that the next
// check will get.
class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"MAVRIKON_UPDATES_MANIFEST_URL", "MAVRIKON_UPDATES_DOWNLOAD_URL", "HTTPS_PROXY",
                             "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
      env_.clear(name);
    // With the proxy variables cleared as well, requests go straight to the local server.
    env_.set("NO_PROXY", "*");
    // Set before a case creates a manager, because a manager builds its HTTP client on
    // construction.
    http::testing::set_system_ca(server_.ca_file().string());
    db_ = *db::Database::open(tmp_ / "quarnix.db");
  }
  // Both settings are process-wide, so they are undone here; this also covers a case that a failed
  // ASSERT ends early.
  void TearDown() override {
    http::testing::set_system_ca("");
    updates::testing::fail_clients(false);
  }
  updates::UpdateConfig config(std::string download = "https://d.example/get") {
    return {server_.base_url() + "/downloads/manifest.json", std::move(download), "1.31.0+0", "linux"};
  }
  std::unique_ptr<updates::UpdateManager> manager(std::string download = "https://d.example/get") {
    return std::make_unique<updates::UpdateManager>(db_, config(std::move(download)));
  }
  static json manifest(json linux) { return json{{"downloads", {{"linux", linux}}}}; }
  void serve(const json& body, int status = 200) { server_.queue(json::array({{{"status", status}, {"body", body.dump()}}})); }

  // Members are destroyed in reverse order: the fixture lets go of the database before the server
  // stops and the temporary folder goes.
  Environment env_;
  testing_support::TempDir tmp_;
  health_tests::ApiServer server_;
  std::shared_ptr<db::Database> db_;
};

// One manager serves all rows, so each check must replace what the row before it left behind.
TEST_F(Manager, ChecksAgainstTheServer) {
  auto m = manager();
  struct Case {
    json answers;        // queued answers for this check
    const char* state;
    const char* latest;  // "" when absent
    const char* code;    // "" when no error
    const char* message;
    int http_status;     // 0 when absent
  };
  auto ok = [](json body) { return json::array({{{"status", 200}, {"body", body.dump()}}}); };
  const char* LINUX_MISSING = "The update manifest does not include a Linux release.";
  const Case cases[] = {
      {ok(manifest({{"version", "1.31.0"}})), "up_to_date", "1.31.0", "", "", 0},
      {ok(manifest({{"version", "1.31.0.1"}})), "available", "1.31.0.1", "", "", 0},
      {ok(manifest({{"version", "1.32.0-beta"}, {"available", true}})), "available", "1.32.0-beta", "", "", 0},
      {ok(json{{"latest", {{"version", "9.0"}}}, {"downloads", {{"windows", {{"version", "9.0"}}}}}}), "unavailable",
       "", "update_manifest_error", LINUX_MISSING, 0},
      {ok(json{{"latest", {{"version", "9.0"}}}}), "unavailable", "", "update_manifest_error", LINUX_MISSING, 0},
      {ok(manifest({{"available", false}})), "unavailable", "", "update_manifest_error",
       "The latest Linux release is not available yet.", 0},
      {ok(manifest({{"available", false}, {"status_note", ""}, {"version", "2.0"}})), "unavailable", "",
       "update_manifest_error", "", 0},
      {ok(manifest({{"available", false}, {"status_note", "Rolling out Friday"}})), "unavailable", "",
       "update_manifest_error", "Rolling out Friday", 0},
      {ok(manifest({{"version", "  "}})), "unavailable", "", "update_manifest_error",
       "The latest Linux release is missing a version.", 0},
      {json::array({{{"status", 304}}}), "error", "", "update_http_error", "Update manifest request failed.", 304},
      {json::array({{{"status", 500}, {"body", "oops"}}}), "error", "", "update_http_error",
       "Update manifest request failed.", 500},
      {json::array({{{"status", 302}, {"headers", {{"Location", "/elsewhere.json"}}}},
                    {{"status", 200}, {"body", manifest({{"version", "1.40"}}).dump()}}}),
       "available", "1.40", "", "", 0},
  };
  for (const auto& c : cases) {
    server_.queue(c.answers);
    auto s = m->check();
    SCOPED_TRACE(c.answers.dump());
    EXPECT_EQ(updates::state_text(s.state), c.state) << text(s);
    // Only the error state clears ok; an unavailable release carries an error record and still has
    // ok set.
    EXPECT_EQ(s.ok, std::string(c.state) != "error");
    EXPECT_EQ(s.platform, "linux");
    EXPECT_EQ(s.current_version, "1.31.0+0");
    EXPECT_EQ(s.latest_version.value_or(""), c.latest);
    EXPECT_EQ(s.error ? s.error->code : "", c.code);
    if (s.error) {
      EXPECT_EQ(s.error->message, c.message);
    }
    // Zero covers both no error at all and an error that has no HTTP status, such as a manifest
    // without a Linux entry.
    EXPECT_EQ(s.error && s.error->status ? *s.error->status : 0, c.http_status);
    ASSERT_TRUE(s.checked_at);
    // Twenty characters is the length of a UTC time in whole seconds, such as
    // 2026-01-02T03:04:05Z.
    EXPECT_EQ(s.checked_at->size(), 20u) << *s.checked_at;
    // Each check replaces the cache.
    auto cached = db_->get_setting("updates.cache");
    // The outer layer says that the store could be read, the inner one that the key exists.
    ASSERT_TRUE(cached && *cached);
    EXPECT_EQ((**cached)["state"], c.state);
  }
  // The list includes the request made after the redirect, so the header rules are checked for
  // that one too.
  for (const auto& r : server_.requests()) {
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(r["headers"].value("cache-control", ""), "no-store");
    EXPECT_FALSE(r["headers"].contains("authorization"));
  }
}

TEST_F(Manager, UnreadableAnswersAndTheTimeLimit) {
  auto m = manager();
  struct Case {
    json answer;
    const char* code;
    const char* prefix;
  };
  // An answer that arrives but cannot be read is a manifest error, and a connection that breaks is
  // a network error. The 204 belongs to the first kind: its status is a success, but its empty
  // body is no JSON.
  const Case cases[] = {
      {{{"status", 204}}, "update_manifest_error", "Could not parse update manifest: "},
      {{{"status", 200}, {"body", R"({"latest":{"windows":{"url":"a","url":"b"}}})"}}, "update_manifest_error",
       "Could not parse update manifest: "},
      {{{"status", 200}, {"body", R"({"downloads":{"linux":{"version":"1.32.0"}},"latest":{"size_bytes":-1}})"}},
       "update_manifest_error", "Could not parse update manifest: "},
      {{{"status", 200}, {"body", R"("1.32.0")"}}, "update_manifest_error", "Could not parse update manifest: "},
      // An endless body stops at the manifest's byte limit.
      {{{"status", 200}, {"endless", true}}, "update_manifest_error", "Could not parse update manifest: "},
      {{{"status", 200}, {"drop", true}}, "update_network_error", "Could not reach update manifest: "},
  };
  for (const auto& c : cases) {
    server_.queue(json::array({c.answer}));
    auto s = m->check();
    SCOPED_TRACE(c.answer.dump());
    EXPECT_EQ(s.state, updates::UpdateStateName::Error);
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->code, c.code);
    // rfind with position 0 tests for a prefix; the text after it depends on the parser or the
    // HTTP client and is left open.
    EXPECT_EQ(s.error->message.rfind(c.prefix, 0), 0u) << s.error->message;
    EXPECT_FALSE(s.dismissed_version);
  }
  // A stalled server: the client's limit of 10 s ends the wait before the answer at 11 s.
  server_.queue(json::array({{{"status", 200}, {"delay", 11}, {"body", manifest({{"version", "2"}}).dump()}}}));
  auto began = std::chrono::steady_clock::now();
  auto s = m->check();
  auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(s.error ? s.error->code : "", "update_network_error");
  // Staying under 11 s shows that the client gave up by itself and did not wait for the delayed
  // answer.
  EXPECT_LT(waited, std::chrono::seconds(11));

  // Addresses nothing can reach.
  for (const char* url : {"", "not a url", "ftp://127.0.0.1:1/m.json", "https://127.0.0.1:1/m.json"}) {
    // An unusable address does not stop the manager from being built; it shows up at the check,
    // with the same code as a refused connection.
    updates::UpdateManager bad(db_, {url, "https://d.example/get", "1.31.0+0", "linux"});
    auto r = bad.check();
    EXPECT_EQ(r.error ? r.error->code : "", "update_network_error") << url;
    EXPECT_EQ(r.error->message.rfind("Could not reach update manifest: ", 0), 0u) << r.error->message;
  }
}

TEST_F(Manager, ReleaseFieldsReachTheStatus) {
  auto m = manager();
  serve(manifest({{"version", "1.32.0"},
                  {"released_at", "2026-01-02T03:04:05Z"},
                  {"url", "https://files.example/m.tar.gz"},
                  {"sha256", nullptr},
                  {"checksumSha256", "abc123"},
                  {"size_bytes", 0},
                  {"notes_url", "https://notes.example/1.32"},
                  {"platform", "linux"}}));
  auto s = m->check();
  // A null sha256 counts as absent, so checksumSha256 fills the field; reading the text back shows
  // that the value also survives the stored form.
  EXPECT_EQ(updates::UpdateStatus::from_json(json::parse(text(s)))->sha256, "abc123");
  auto j = json::parse(text(s));
  // The release's own url becomes artifact_url, while download_url keeps the configured link.
  EXPECT_EQ(j["artifact_url"], "https://files.example/m.tar.gz");
  EXPECT_EQ(j["download_url"], "https://d.example/get");
  EXPECT_EQ(j["size_bytes"], 0);
  EXPECT_EQ(j["released_at"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(j["notes_url"], "https://notes.example/1.32");
  EXPECT_FALSE(j.contains("error"));
  EXPECT_FALSE(j.contains("dismissed_version"));

  serve(manifest({{"version", "1.32.0"}, {"sha256", "first"}, {"checksumSha256", "second"}}));
  // With both checksums present, sha256 wins.
  EXPECT_EQ(m->check().sha256, "first");
}

// Two keys are involved: updates.cache holds the last check, and updates.dismissed_version holds
// the dismissal on its own. The steps build on each other, so their order matters.
TEST_F(Manager, StatusDismissalAndTheCache) {
  auto m = manager();
  // A fresh installation: four keys.
  EXPECT_EQ(text(m->status()), R"({"ok":true,"state":"unknown","current_version":"1.31.0+0","platform":"linux"})");

  // A cached offer of the running version (an older build stored it) reads as up to date.
  ASSERT_TRUE(db_->set_setting("updates.cache", json{{"ok", true}, {"state", "available"},
                                                     {"current_version", "1.30.0"}, {"latest_version", "1.31.0"},
                                                     {"download_url", "https://cached.example/dl"},
                                                     {"dismissed_version", "1.29"}}));
  // status() judges the cached offer against the running version: 1.31.0 equals 1.31.0+0, so
  // nothing is on offer. The current version is replaced by the running one, and the link is kept
  // from the cache.
  auto cached = m->status();
  EXPECT_EQ(updates::state_text(cached.state), "up_to_date");
  EXPECT_EQ(cached.current_version, "1.31.0+0");
  EXPECT_EQ(cached.download_url, "https://cached.example/dl");
  EXPECT_FALSE(cached.dismissed_version);  // the stored dismissal decides, and there is none

  // Dismissing while up to date records the running version.
  auto dismissed = m->dismiss();
  // The cache names 1.31.0 as latest, yet the running version's own text, 1.31.0+0, is recorded.
  EXPECT_EQ(dismissed.dismissed_version, "1.31.0+0");
  EXPECT_EQ(updates::state_text(dismissed.state), "up_to_date");
  EXPECT_EQ((*db_->get_setting("updates.dismissed_version")).value(), "1.31.0+0");

  // Dismissing an offer records the offered version; the state stays.
  serve(manifest({{"version", "1.32.0"}}));
  auto offered = m->check();
  // A check carries the stored dismissal along even though it names another version than the one
  // now offered.
  EXPECT_EQ(offered.dismissed_version, "1.31.0+0");
  auto second = m->dismiss();
  EXPECT_EQ(updates::state_text(second.state), "available");
  EXPECT_EQ(second.dismissed_version, "1.32.0");

  // After a failed check the cache has no dismissal, but the status reports the stored one.
  server_.queue(json::array({{{"status", 503}}}));
  auto failed = m->check();
  EXPECT_FALSE(json::parse(text(failed)).contains("dismissed_version"));
  EXPECT_FALSE((**db_->get_setting("updates.cache")).contains("dismissed_version"));
  // The failed check replaced the cache but left the separate dismissal key alone.
  EXPECT_EQ(m->status().dismissed_version, "1.32.0");

  // An unreadable cache is the unknown status.
  ASSERT_TRUE(db_->set_setting("updates.cache", json{{"ok", true}, {"state", "later"}, {"current_version", "1"}}));
  // "later" is not a known state name, so the whole record is refused and the status falls back to
  // a fresh one.
  EXPECT_EQ(updates::state_text(m->status().state), "unknown");
  // A dismissed version that is no text is none.
  ASSERT_TRUE(db_->set_setting("updates.dismissed_version", 132));
  EXPECT_FALSE(m->dismissed_version());
}

TEST_F(Manager, CommandsAnnounceBeforeTheyAnswerAndOpenTheConfiguredLink) {
  testing_support::TempDir bin;
  auto record = bin / "opened";
  {
    // The block closes the script before it is made executable and run; otherwise it could be
    // started while still open or not fully written.
    std::ofstream s(bin / "xdg-open");
    // Writes to a .tmp name and then renames, so once the record exists its content is complete;
    // the wait further down relies on this.
    s << "#!/bin/sh\nprintf '%s' \"$1\" > " << record.string() << ".tmp; mv " << record.string() << ".tmp "
      << record.string() << "\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  env_.set("PATH", bin.path().string() + ":/usr/bin:/bin");

  auto state = std::make_shared<app::SharedState>();
  state->db = db_;
  state->updates = std::shared_ptr<updates::UpdateManager>(manager());
  auto app = std::make_shared<testing_support::FakeAppHandle>();
  // The source hands out the shared state itself, so a manager swapped in later is used by the
  // next command.
  commands::StateSource source = [state] { return std::shared_ptr<const app::SharedState>(state); };
  // Looks the command up by name and returns its answer as text. A failed call or an unknown name
  // also becomes text, so it shows up in the comparison that follows.
  auto call = [&](std::string_view name) {
    for (const auto& d : commands::descriptors())
      if (d.name == name) {
        auto a = commands::invoke(d, source, app, json::object());
        return a ? a->text : "FAIL: " + a.error();
      }
    return std::string("no command");
  };

  serve(manifest({{"version", "1.32.0"}}));
  std::string checked = call("check_for_updates");
  // ASSERT, because the lines below index into the list.
  ASSERT_EQ(app->event_texts().size(), 1u);
  EXPECT_EQ(app->events()[0].first, "engine-event");
  // The event embeds the answer character for character, so listeners and the caller get the same
  // status.
  EXPECT_EQ(app->event_texts()[0], R"({"event":"update_status_changed","status":)" + checked + "}");
  EXPECT_EQ(checked.rfind(R"({"ok":true,"state":"available","current_version":"1.31.0+0","platform":"linux",)"
                          R"("latest_version":"1.32.0",)",
                          0),
            0u)
      << checked;

  std::string dismissed = call("dismiss_update");
  ASSERT_EQ(app->event_texts().size(), 2u);
  EXPECT_EQ(app->event_texts()[1], R"({"event":"update_status_changed","status":)" + dismissed + "}");
  EXPECT_NE(dismissed.find(R"("dismissed_version":"1.32.0")"), std::string::npos) << dismissed;

  // Reading the status gives the same text as the dismissal and, as the unchanged count shows,
  // announces nothing.
  EXPECT_EQ(call("get_update_status"), dismissed);
  EXPECT_EQ(app->event_texts().size(), 2u);

  // The last check's link wins over the configured one.
  EXPECT_EQ(call("open_update_download"), R"({"ok":true,"url":"https://d.example/get"})");
  // The opener runs as a process of its own, so its record may appear after the command has
  // answered.
  ASSERT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(record); }));
  std::ifstream opened(record);
  std::string arg((std::istreambuf_iterator<char>(opened)), {});
  EXPECT_EQ(arg, "https://d.example/get");
  EXPECT_EQ(app->event_texts().size(), 2u);

  // No cache: the configured link, refused for its scheme.
  ASSERT_TRUE(db_->set_setting("updates.cache", nullptr));
  state->updates = std::shared_ptr<updates::UpdateManager>(manager("ftp://files.example/latest"));
  // The refusal is a normal answer with ok set to false and not a failed command, as the text has
  // no FAIL prefix.
  EXPECT_EQ(call("open_update_download"),
            R"({"error":{"code":"update_open_failed","message":"Update download link: Link must use http or )"
            R"(https."},"ok":false})");
}

TEST_F(Manager, TheBuiltInPlaceholderAddressIsNotConfiguredNotAnError) {
  // The default address, or any under the reserved domain, never resolves: nothing is asked and
  // the status says what to set, in no error state; a real address checks as usual.
  for (const auto& url : {std::string(updates::DEFAULT_MANIFEST_URL), std::string("https://MAVRIKON.example:8443/m.json"),
                                std::string("http://mirror.mavrikon.example/m.json")}) {
    // The host decides: capitals, a port, plain http or a subdomain make no difference.
    updates::UpdateManager m(db_, {url, "https://d.example/get", "1.31.0+0", "linux"});
    // A braced list is evaluated from left to right, so status() is read after the check and has
    // to give the same answer.
    for (const auto& s : {m.check(), m.status()}) {
      EXPECT_TRUE(s.ok) << url;
      EXPECT_EQ(updates::state_text(s.state), "unavailable") << url;
      ASSERT_TRUE(s.error) << url;
      EXPECT_EQ(s.error->code, "update_not_configured");
      EXPECT_NE(s.error->message.find("MAVRIKON_UPDATES_MANIFEST_URL"), std::string::npos) << s.error->message;
      // No request was made, so there is no time of a check to report.
      EXPECT_FALSE(s.checked_at) << url;
    }
  }
  EXPECT_EQ(server_.requests().size(), 0u);
  // value_or reduces the nested result to one optional; it is empty because this outcome is not
  // written to the cache.
  EXPECT_FALSE(db_->get_setting("updates.cache").value_or(std::nullopt));
}

// A manager whose HTTP client cannot be built still exists and answers; the failure is logged on
// construction and then reported by each check.
TEST_F(Manager, WithoutAnyClientEveryCheckIsANetworkError) {
  updates::testing::fail_clients(true);
  // The capture has to start before manager(), since the message is logged while the manager is
  // being built.
  testing_support::LogCapture logs;
  auto m = manager();
  EXPECT_TRUE(logs.contains("Could not build update HTTP client with timeout: "));
  auto s = m->check();
  EXPECT_EQ(s.error ? s.error->code : "", "update_network_error");
  EXPECT_EQ(s.error->message.rfind("Could not reach update manifest: ", 0), 0u);
  EXPECT_EQ(server_.requests().size(), 0u);
  // The failed check is kept like any other.
  EXPECT_EQ(updates::state_text(m->status().state), "error");
}

}  // namespace
