// The accessibility capture through the real adb client against the simulated phone, whose
// app_process checks the pushed helper (magic, checksum, class) before it answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "adb.hpp"
#include "simphone.hpp"

namespace {

using Json = nlohmann::json;
using testing_support::SimPhone;
namespace fs = std::filesystem;

const std::string SERIAL = "SIM0001";
const std::string TREE =
    "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy><node text=\"x\" content-desc=\"\" "
    "class=\"android.widget.FrameLayout\" enabled=\"true\" clickable=\"false\" bounds=\"[0,0][1080,2400]\" /></hierarchy>";
const std::string DUMP = "<hierarchy rotation=\"0\"><node text=\"dumped\" bounds=\"[0,0][1,1]\"/></hierarchy>";

Json scenario(const Json& accessibility) {
  Json s = SimPhone::default_scenario();
  s["devices"][0]["accessibility"] = accessibility;
  return s;
}

// The phone's commands, as "service: command" with the client's framing and quotes taken off.
std::vector<std::string> commands(SimPhone& sim) {
  std::vector<std::string> out;
  for (const auto& c : sim.commands(SERIAL)) {
    std::string service = c["service"], text = c["command"];
    if (service == "sync") continue;
    if (auto raw = text.find("raw:"); service == "shell" && raw != std::string::npos) text = text.substr(raw + 4);
    for (const char* prefix : {"shell:", "exec:"})
      if (text.rfind(prefix, 0) == 0) text = text.substr(std::strlen(prefix));
    std::erase(text, '\'');
    out.push_back(service + ": " + text);
  }
  return out;
}

bool has_prefix(const std::vector<std::string>& cmds, const std::string& prefix) {
  for (const auto& c : cmds)
    if (c.rfind(prefix, 0) == 0) return true;
  return false;
}

// No staging file on either side.
void expect_clean(SimPhone& sim) {
  for (const auto& e : fs::directory_iterator(sim.tmp())) {
    EXPECT_EQ(e.path().filename().string().find("mavrikon-"), std::string::npos) << e.path();
  }
  auto ls = sim.adb({"-s", SERIAL, "shell", "ls", "/data/local/tmp"});
  EXPECT_EQ(ls.out.find("mavrikon-"), std::string::npos) << ls.out;
}

class Capture : public ::testing::Test {
 protected:
  void start(const Json& accessibility) {
    sim_ = std::make_unique<SimPhone>(scenario(accessibility));
    sim_->apply_env();
    adb::testing::forget_device_features();
  }
  std::unique_ptr<SimPhone> sim_;
};

TEST_F(Capture, HelperAnswers) {
  start({{"helper", {{"stdout", "\n\n  " + TREE + "\n"}}}, {"dump", {{"xml", DUMP}}}});
  auto xml = adb::ui_hierarchy(SERIAL);
  ASSERT_TRUE(xml) << xml.error();
  EXPECT_EQ(*xml, TREE);
  auto cmds = commands(*sim_);
  ASSERT_EQ(cmds.size(), 4u) << Json(cmds).dump();
  const std::string name_re = "/data/local/tmp/mavrikon-accessibility-[0-9a-f]{16}\\.dex";
  EXPECT_TRUE(std::regex_match(cmds[0], std::regex("push: " + name_re))) << cmds[0];
  std::string device = cmds[0].substr(6);
  EXPECT_EQ(cmds[1], "shell: chmod 444 " + device);
  EXPECT_EQ(cmds[2], "exec: env CLASSPATH=" + device + " app_process / com.mavrikon.accessibility.Snapshot");
  EXPECT_EQ(cmds[3], "shell: rm -f " + device);
  expect_clean(*sim_);
  // A second capture stages under a fresh name.
  sim_->commands(SERIAL, true);
  ASSERT_TRUE(adb::ui_hierarchy(SERIAL));
  EXPECT_NE(commands(*sim_)[0], "push: " + device);
}

TEST_F(Capture, FallbackAfterHelperFailure) {
  struct Case {
    std::string name;
    Json helper;
  };
  const std::vector<Case> cases{
      {"exit 1", {{"stderr", "Mavrikon accessibility capture unavailable\n"}, {"exit", 1}}},
      {"no declaration", {{"stdout", "<hierarchy><node/></hierarchy>"}}},
      {"no hierarchy", {{"stdout", "<?xml version='1.0' ?><root/>"}}},
      {"over 2 MiB", {{"stdout", "<?xml version='1.0' ?><hierarchy>" + std::string(2 * 1024 * 1024, ' ') + "</hierarchy>"}}},
  };
  start({{"dump", {{"xml", DUMP}}}});
  for (const auto& c : cases) {
    sim_->update({{"accessibility", {{"helper", c.helper}, {"dump", {{"xml", DUMP}}}}}}, SERIAL);
    sim_->commands(SERIAL, true);
    auto xml = adb::ui_hierarchy(SERIAL);
    ASSERT_TRUE(xml) << c.name << ": " << xml.error();
    EXPECT_EQ(*xml, DUMP) << c.name;
    auto cmds = commands(*sim_);
    ASSERT_EQ(cmds.size(), 7u) << c.name << Json(cmds).dump();
    EXPECT_TRUE(cmds[3].rfind("shell: rm -f /data/local/tmp/mavrikon-accessibility-", 0) == 0) << cmds[3];
    EXPECT_TRUE(std::regex_match(cmds[4], std::regex("shell: uiautomator dump --compressed "
                                                     "/data/local/tmp/mavrikon-ui-[0-9a-f]{16}\\.xml")))
        << cmds[4];
    std::string dump_path = cmds[4].substr(std::string("shell: uiautomator dump --compressed ").size());
    EXPECT_EQ(cmds[5], "shell: cat " + dump_path);
    EXPECT_EQ(cmds[6], "shell: rm -f " + dump_path);
    expect_clean(*sim_);
  }
}

TEST_F(Capture, HelperPastItsLimit) {
  start({{"helper", {{"stdout", TREE}}}, {"dump", {{"xml", DUMP}}}});
  sim_->inject_fault({{"kind", "delay"}, {"match", "app_process"}, {"seconds", 9}, {"times", 1}});
  auto xml = adb::ui_hierarchy(SERIAL);
  ASSERT_TRUE(xml) << xml.error();
  EXPECT_EQ(*xml, DUMP);
}

TEST_F(Capture, StagingFailures) {
  start({{"helper", {{"stdout", TREE}}}, {"dump", {{"xml", DUMP}}}});
  // The push refused: nothing runs the helper, the device file is removed anyway.
  sim_->inject_fault({{"kind", "fail"}, {"match", "^push "}, {"stderr", "remote couldn't create file"}, {"times", 1}});
  auto xml = adb::ui_hierarchy(SERIAL);
  ASSERT_TRUE(xml) << xml.error();
  EXPECT_EQ(*xml, DUMP);
  auto cmds = commands(*sim_);
  EXPECT_FALSE(has_prefix(cmds, "exec: ")) << Json(cmds).dump();
  EXPECT_FALSE(has_prefix(cmds, "shell: chmod")) << Json(cmds).dump();
  EXPECT_TRUE(has_prefix(cmds, "shell: rm -f /data/local/tmp/mavrikon-accessibility-")) << Json(cmds).dump();
  expect_clean(*sim_);

  // chmod failing stops the helper too.
  sim_->commands(SERIAL, true);
  sim_->inject_fault({{"kind", "exit"}, {"match", "^chmod "}, {"code", 1}, {"stderr", "chmod: denied"}, {"times", 1}});
  ASSERT_EQ(adb::ui_hierarchy(SERIAL).value_or(""), DUMP);
  EXPECT_FALSE(has_prefix(commands(*sim_), "exec: "));

  // No local staging file: no adb command for the helper at all.
  sim_->commands(SERIAL, true);
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  // A temporary folder that is a file: nothing can be created in it.
  std::ofstream(sim_->tmp() / "plain-file") << "x";
  setenv("TMPDIR", (sim_->tmp() / "plain-file").c_str(), 1);
  auto fallback = adb::ui_hierarchy(SERIAL);
  setenv("TMPDIR", saved.c_str(), 1);
  ASSERT_EQ(fallback.value_or(""), DUMP);
  auto after = commands(*sim_);
  EXPECT_FALSE(has_prefix(after, "push: ")) << Json(after).dump();
  EXPECT_FALSE(has_prefix(after, "shell: rm -f /data/local/tmp/mavrikon-accessibility-")) << Json(after).dump();
}

TEST_F(Capture, DumpFailures) {
  struct Case {
    std::string name;
    Json dump;
    std::string fault;  // an exit fault on the cat
    std::string error;
  };
  const std::vector<Case> cases{
      {"not idle", {{"stderr", "ERROR: could not get idle state.\n"}, {"exit", 1}}, "",
       "Android accessibility did not become idle"},
      {"idle on stdout", {{"stdout", "waiting for idle\n"}, {"exit", 137}}, "", "Android accessibility did not become idle"},
      {"other failure", {{"stderr", "Killed\n"}, {"exit", 1}}, "", "Android accessibility snapshot failed or timed out"},
      {"no hierarchy in the file", {{"xml", "<?xml version='1.0' ?><root/>"}}, "",
       "Could not read Android accessibility hierarchy"},
      {"file too large", {{"xml", "<hierarchy>" + std::string(2 * 1024 * 1024, ' ') + "</hierarchy>"}}, "",
       "Could not read Android accessibility hierarchy"},
      {"cat fails", {{"xml", DUMP}}, "^cat ", "Could not read Android accessibility hierarchy"},
  };
  start(Json::object());
  for (const auto& c : cases) {
    sim_->update({{"accessibility", {{"dump", c.dump}}}}, SERIAL);
    if (!c.fault.empty()) sim_->inject_fault({{"kind", "exit"}, {"match", c.fault}, {"code", 1}, {"times", 1}});
    sim_->commands(SERIAL, true);
    auto xml = adb::ui_hierarchy(SERIAL);
    ASSERT_FALSE(xml) << c.name;
    EXPECT_EQ(xml.error(), c.error) << c.name;
    EXPECT_TRUE(has_prefix(commands(*sim_), "shell: rm -f /data/local/tmp/mavrikon-ui-")) << c.name;
    expect_clean(*sim_);
  }
  // The dump past its 14 s limit counts as a failed dump.
  sim_->update({{"accessibility", {{"dump", {{"xml", DUMP}}}}}}, SERIAL);
  sim_->inject_fault({{"kind", "delay"}, {"match", "uiautomator"}, {"seconds", 15}, {"times", 1}});
  auto late = adb::ui_hierarchy(SERIAL);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Android accessibility snapshot failed or timed out");
}

TEST_F(Capture, OverlappingCaptureIsBusy) {
  start({{"helper", {{"stdout", TREE}}}});
  sim_->inject_fault({{"kind", "delay"}, {"match", "app_process"}, {"seconds", 2}, {"times", 1}});
  auto first = std::async(std::launch::async, [] { return adb::ui_hierarchy(SERIAL); });
  // Wait until the first capture reached the phone.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!has_prefix(commands(*sim_), "exec: ") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto before = commands(*sim_).size();
  auto second = adb::ui_hierarchy(SERIAL);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Android accessibility capture busy");
  EXPECT_EQ(commands(*sim_).size(), before);
  auto done = first.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, TREE);
  // Released afterwards.
  EXPECT_TRUE(adb::ui_hierarchy(SERIAL));
}

TEST_F(Capture, PoisonedLockIsBusy) {
  start({{"helper", {{"stdout", TREE}}}});
  EXPECT_EXIT(
      {
        adb::testing::poison_ui_hierarchy();
        auto r = adb::ui_hierarchy(SERIAL);
        std::exit(!r && r.error() == "Android accessibility capture busy" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HelperBytes, SimulatorChecksThePushedFile) {
  // The phone refuses a helper whose bytes are damaged, so the capture tests above prove that
  // the pushed file is the embedded DEX, whole.
  Json s = scenario({{"helper", {{"stdout", TREE}}}});
  std::string dex(adb::accessibility_helper());
  std::string damaged = dex;
  damaged[damaged.size() / 2] ^= 0x20;
  SimPhone sim(s);
  sim.put_file("/data/local/tmp/good.dex", dex, SERIAL);
  sim.put_file("/data/local/tmp/bad.dex", damaged, SERIAL);
  auto good = sim.adb({"-s", SERIAL, "exec-out", "env", "CLASSPATH=/data/local/tmp/good.dex", "app_process", "/",
                       "com.mavrikon.accessibility.Snapshot"});
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(good.out, TREE);
  auto bad = sim.adb({"-s", SERIAL, "exec-out", "env", "CLASSPATH=/data/local/tmp/bad.dex", "app_process", "/",
                      "com.mavrikon.accessibility.Snapshot"});
  EXPECT_NE(bad.out, TREE);
}

}  // namespace
