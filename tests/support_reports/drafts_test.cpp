// Preparing a draft: the input rules, the screenshot check, and whole preparations with the
// simulated phone behind the real adb client, a real engine and a real store.
#include "fixture.hpp"
#include "util/crypto.hpp"
#include "util/time.hpp"

namespace support_reports_test {
namespace {

TEST(DraftInput, Rules) {
  auto with = [](auto change) {
    sr::ReportInput in = input();
    change(in);
    return sr::valid_input(in);
  };
  auto description = [&](std::string d) { return with([&](sr::ReportInput& in) { in.description = d; }); };
  auto email = [&](std::optional<std::string> e, bool contact = true) {
    return with([&](sr::ReportInput& in) {
      in.contact_email = e;
      in.contact = contact;
    });
  };
  const std::string e_acute = "\xC3\xA9";
  std::string multibyte;
  for (int i = 0; i < 4000; ++i) multibyte += e_acute;

  struct Case {
    const char* what;
    bool ok;
    bool valid;
  };
  const Case cases[] = {
      {"white space only", description(" \t\n\xE3\x80\x80 "), false},
      {"a carriage return", description("a\rb"), false},
      {"a DEL", description("a\x7f"), false},
      {"a C1 control", description("a\xC2\x85b"), false},
      {"tabs and line feeds", description("\ta\nb\t"), true},
      {"4,000 characters", description(std::string(4000, 'x')), true},
      {"4,001 characters", description(std::string(4001, 'x')), false},
      {"4,000 after trimming", description("  " + std::string(4000, 'x') + "\n"), true},
      {"4,000 two-byte characters", description(multibyte), true},
      {"activity log of 8 MiB", with([](auto& in) { in.activity_log.assign(8'388'608, 'l'); }), true},
      {"activity log one byte more", with([](auto& in) { in.activity_log.assign(8'388'609, 'l'); }), false},
      {"diagnostics of 128 KiB", with([](auto& in) { in.diagnostics_summary.assign(131'072, 'd'); }), true},
      {"diagnostics one byte more", with([](auto& in) { in.diagnostics_summary.assign(131'073, 'd'); }), false},
      {"a good address", email("first.last+tag@mail.example.org"), true},
      {"an address without consent", email("a@b.io", false), false},
      {"the empty address", email(""), false},
      {"local part of 64 bytes", email(std::string(64, 'l') + "@b.io"), true},
      {"local part of 65 bytes", email(std::string(65, 'l') + "@b.io"), false},
      {"254 bytes", email("a@" + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd') + "." +
                          std::string(60, 'e')),
       true},
      {"255 bytes", email("a@" + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd') + "." +
                          std::string(61, 'e')),
       false},
      {"a single domain label", email("a@localhost"), false},
      {"a final line feed", email("a@b.io\n"), false},
      {"a space", email(" a@b.io"), false},
      {"a label of 64", email("a@" + std::string(64, 'b') + ".io"), false},
      {"a label ending in a hyphen", email("a@b-.io"), false},
      {"no address and no consent", email(std::nullopt, false), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ok, c.valid) << c.what;
}

TEST(DraftInput, FromTheRecord) {
  Json r = {{"description", "d"}, {"contact", true}, {"screenshot", false}, {"diagnostics_summary", ""},
            {"activity_log", ""}, {"locale", "de"}};
  auto in = sr::input_from_json(r);
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->health);  // left out: true
  EXPECT_FALSE(in->contact_email);
  r["health"] = false;
  r["contact_email"] = "x@y.de";
  in = sr::input_from_json(r);
  ASSERT_TRUE(in);
  EXPECT_FALSE(in->health);
  EXPECT_EQ(in->contact_email, "x@y.de");
  r.erase("contact");
  EXPECT_FALSE(sr::input_from_json(r));
}

std::string png_header(std::uint32_t w, std::uint32_t h, std::size_t size) {
  std::string b("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16);
  for (std::uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xFF));
  b.resize(size, '\0');
  return b;
}

TEST(DraftInput, ScreenshotCheck) {
  using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    const char* what;
    std::string bytes;
    Size size;
  };
  std::string bad_sig = png_header(10, 10, 40);
  bad_sig[1] = 'Q';
  std::string bad_len = png_header(10, 10, 40);
  bad_len[11] = 0x0E;
  const Case cases[] = {
      {"33 bytes", png_header(1080, 2400, 33), Size({1080, 2400})},
      {"32 bytes", png_header(1080, 2400, 32), std::nullopt},
      {"4 MiB", png_header(4096, 4096, 4'194'304), Size({4096, 4096})},
      {"4 MiB and one byte", png_header(16, 16, 4'194'305), std::nullopt},
      {"width 4,097", png_header(4097, 10, 100), std::nullopt},
      {"height 4,097", png_header(10, 4097, 100), std::nullopt},
      {"width 0", png_header(0, 10, 100), std::nullopt},
      {"another signature", bad_sig, std::nullopt},
      {"another header length", bad_len, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sr::screenshot_size(c.bytes), c.size) << c.what;
}

class Prepare : public Reports {
 protected:
  void SetUp() override {
    Reports::SetUp();
    state = std::make_shared<sr::ReportState>(upload_config(nullptr));
  }
  Ordered run(const sr::ReportInput& in) { return sr::prepare(app, *db, engine.get(), *state, in); }
  std::vector<std::string> names() {
    auto g = state->draft.lock();
    std::vector<std::string> out;
    if (*g)
      for (const auto& a : (*g)->attachments) out.push_back(a.name);
    return out;
  }
  std::string draft_id() {
    auto g = state->draft.lock();
    return *g ? (*g)->id : "";
  }
  std::shared_ptr<sr::ReportState> state;
};

TEST_F(Prepare, WithoutDeviceOrLog) {
  no_phone();
  auto a = run(input("  It stopped  "));
  ASSERT_EQ(a["ok"], true) << a.dump();
  std::vector<std::string> keys;
  for (auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"attachments", "draft_id", "ok", "report", "screenshot", "warnings"}));
  const auto& r = a["report"];
  keys.clear();
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "automations", "client_report_id", "consent", "contact_email",
                                            "created_at", "description", "device", "diagnostics_summary"}));
  EXPECT_EQ(r["device"].dump(),
            R"({"adb_serial":null,"android_version":null,"capture_size":null,"emulator":null,"model":null,"transport":"unknown"})");
  EXPECT_EQ(r["description"], "It stopped");
  EXPECT_EQ(r["client_report_id"], a["draft_id"]);
  EXPECT_EQ(r["app"]["name"], "Mavrikon");
  EXPECT_EQ(r["app"]["version"], "1.31.0.0");
  EXPECT_EQ(r["app"]["raw_version"], "1.31.0+0");
  EXPECT_EQ(r["app"]["locale"], "en-US");
  EXPECT_EQ(r["consent"].dump(), R"({"contact":false,"screenshot":false})");
  EXPECT_TRUE(r["contact_email"].is_null());
  EXPECT_TRUE(util::time::parse_rfc3339(r["created_at"].get<std::string>()));
  EXPECT_EQ(r["created_at"].get<std::string>().size(), 20u);
  EXPECT_EQ(r["automations"].dump(), R"({"daily_gems":false,"static_gem":true})");
  EXPECT_TRUE(a["screenshot"].is_null());
  EXPECT_EQ(a["warnings"], Ordered::array({"Application log unavailable; Activity Log is included."}));
  EXPECT_EQ(a["attachments"][0].dump(), R"({"bytes":13,"name":"activity_log"})");
  EXPECT_EQ(names().front(), "activity_log");
  EXPECT_EQ(draft_id(), a["draft_id"]);
}

TEST_F(Prepare, GathersTheDeviceAndAScreenshot) {
  auto scenario = testing_support::SimPhone::default_scenario();
  scenario["devices"][0]["properties"] = {{"ro.product.model", "Pixel Sim"}, {"ro.build.version.release", "14"}};
  start_phone(scenario);
  write_file(app->logs / "Mavrikon.log", "old line\n[vision] Authorization: Bearer zzz\n");
  ASSERT_TRUE(db->set_setting("adb_device", "SIM0001"));
  auto in = input();
  in.screenshot = true;
  in.contact = true;
  in.contact_email = " keep@as.is";  // not a valid address: refused
  EXPECT_EQ(code_of(run(in)), "validation_failed");
  in.contact_email = "keep@as.is";
  in.activity_log = "path /home/pat/log";
  in.diagnostics_summary = std::string(16385, 'd');
  auto a = run(in);
  ASSERT_EQ(a["ok"], true) << code_of(a);
  const auto& dev = a["report"]["device"];
  EXPECT_EQ(dev["adb_serial"], "SIM0001");
  EXPECT_EQ(dev["model"], "Pixel Sim");
  EXPECT_EQ(dev["android_version"], "14");
  EXPECT_EQ(dev["transport"], "usb");
  EXPECT_EQ(dev["capture_size"], "1080x2400");
  EXPECT_EQ(a["report"]["contact_email"], "keep@as.is");
  EXPECT_EQ(a["report"]["consent"]["screenshot"], true);
  auto diag = a["report"]["diagnostics_summary"].get<std::string>();
  EXPECT_EQ(diag, std::string(16352, 'd') + "\n[truncated]");
  auto png = util::base64_decode(a["screenshot"].get<std::string>());
  ASSERT_TRUE(png);
  EXPECT_EQ(sr::screenshot_size(*png), (std::pair<std::uint32_t, std::uint32_t>{1080, 2400}));
  auto got = names();
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0], "activity_log");
  EXPECT_EQ(got[1], "app_log");
  EXPECT_EQ(got[2], "settings");
  EXPECT_EQ(got.back(), "screenshot");
  EXPECT_TRUE(a["warnings"].empty());
  auto g = state->draft.lock();
  EXPECT_EQ((*g)->attachments[0].bytes, "path <appdata>/log");
  EXPECT_EQ((*g)->attachments[1].bytes, "old line\n[vision] [redacted]\n");
  EXPECT_EQ(Json::parse((*g)->attachments[2].bytes)["adb_device"], "SIM0001");
  EXPECT_EQ((*g)->attachments.back().bytes, *png);
}

TEST_F(Prepare, FailuresKeepTheDraft) {
  auto scenario = testing_support::SimPhone::default_scenario();
  scenario["devices"][0]["size"] = {4097, 16};
  start_phone(scenario);
  ASSERT_EQ(run(input())["ok"], true);
  std::string kept = draft_id();

  auto shot = input();
  shot.screenshot = true;
  EXPECT_EQ(code_of(run(shot)), "screenshot_too_large");
  // A device that prints 32 bytes gives no image at all.
  phone->update({{"outputs", {{"screencap -p", {{"stdout", std::string(32, 'P')}}}}}});
  EXPECT_EQ(code_of(run(shot)), "capture_failed");
  phone->remove_device("SIM0001");
  EXPECT_EQ(code_of(run(shot)), "capture_failed");

  // Control characters grow sixfold in JSON: the record no longer fits.
  auto big = input();
  big.diagnostics_summary = std::string(16384, '\x01');
  EXPECT_EQ(code_of(run(big)), "payload_too_large");
  EXPECT_EQ(code_of(run(input(" "))), "validation_failed");
  EXPECT_EQ(draft_id(), kept);
}

TEST_F(Prepare, LocksAnswerInsteadOfWaiting) {
  no_phone();
  ASSERT_EQ(run(input())["ok"], true);
  std::string kept = draft_id();
  {
    auto held = state->draft.lock();
    EXPECT_EQ(code_of(run(input())), "busy");
  }
  // A broken engine mutex is never taken over.
  try {
    auto g = engine->lock();
    throw std::runtime_error("fault inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(code_of(run(input())), "unavailable");
  EXPECT_EQ(draft_id(), kept);
  // A broken report lock stays "busy".
  try {
    auto g = state->draft.lock();
    throw std::runtime_error("fault inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(code_of(run(input())), "busy");
}

TEST_F(Prepare, TheCredentialNeverReachesTheReport) {
  no_phone();
  env.set("MAVRIKON_API_TOKEN", TOKEN);
  auto in = input(std::string("my key is ") + TOKEN);
  in.activity_log = std::string("sent ") + TOKEN;
  auto a = run(in);
  ASSERT_EQ(a["ok"], true);
  EXPECT_EQ(a.dump().find(TOKEN), std::string::npos);
  auto g = state->draft.lock();
  for (const auto& at : (*g)->attachments) EXPECT_EQ(at.bytes.find(TOKEN), std::string::npos) << at.name;
  EXPECT_EQ((*g)->report["description"], "my key is [redacted]");
}

}  // namespace
}  // namespace support_reports_test
