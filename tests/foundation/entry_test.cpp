// The mode table, run against the real executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"
#include "util/json.hpp"
#include "test_paths.h"

namespace {

struct ExeRun {
  int code = -1;
  std::string out, err;
};

// The executable in a private home without a display, so a desktop start cannot reach a
// real session or the user's data.
ExeRun run_exe(const std::vector<std::string>& args, const testing_support::TempDir& home) {
  process::Command cmd;
  cmd.program = MAVRIKON_EXE;
  cmd.args = args;
  for (const char* d : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"})
    cmd.env.emplace_back(d, home.path().string());
  cmd.env.emplace_back("MAVRIKON_MODEL_DIR", (home.path() / "no-model").string());
  cmd.env_remove = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "QUARNIX_DATA_DIR"};
  auto out = process::output_with_timeout(cmd, std::nullopt, std::chrono::seconds(60));
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
  if (!out) return {};
  return ExeRun{out->exit_code, out->stdout_bytes, out->stderr_bytes};
}

void expect_self_check(const ExeRun& r) {
  EXPECT_EQ(r.code, 1);
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  auto doc = util::json::parse(r.out);
  ASSERT_TRUE(doc.has_value()) << r.out;
  EXPECT_EQ((*doc)["app"], "1.31.0+0");
  EXPECT_TRUE((*doc)["system"].is_object());
  EXPECT_TRUE((*doc)["vision"].is_null() || (*doc)["vision"].is_object());
  // The three keys in this order, and two-space indentation.
  auto app = r.out.find("\n  \"app\":"), system = r.out.find("\n  \"system\":"), vision = r.out.find("\n  \"vision\":");
  ASSERT_NE(app, std::string::npos);
  ASSERT_NE(system, std::string::npos);
  ASSERT_NE(vision, std::string::npos);
  EXPECT_LT(app, system);
  EXPECT_LT(system, vision);
  // Every inner object is a free map written with sorted keys, the vision record included.
  auto tail = r.out.substr(vision);
  std::vector<std::string> keys;
  for (std::size_t at = tail.find("\n    \""); at != std::string::npos; at = tail.find("\n    \"", at + 1)) {
    auto end = tail.find('"', at + 6);
    keys.push_back(tail.substr(at + 6, end - at - 6));
  }
  if ((*doc)["vision"].is_object()) {
    EXPECT_EQ(keys.size(), (*doc)["vision"].size());
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << tail;
}

}  // namespace

TEST(Entry, SelfCheckPrintsTheThreeKeysAndFailsWithoutAModel) {
  testing_support::TempDir home;
  expect_self_check(run_exe({"--self-check"}, home));
  // Further arguments are ignored.
  expect_self_check(run_exe({"--self-check", "--ocr-helper", "\xff"}, home));
}

TEST(Entry, OcrHelperModeHandsItsArgumentsOver) {
  testing_support::TempDir home;
  // Three arguments naming libraries that do not exist: the helper's own load failure.
  ExeRun loaded = run_exe({"--ocr-helper", "-", "/nonexistent/libtesseract.so", "/nonexistent/liblept.so"}, home);
  EXPECT_EQ(loaded.code, 1);
  EXPECT_FALSE(loaded.err.empty());
  // Any other count is the helper's refusal, code 2.
  ExeRun none = run_exe({"--ocr-helper"}, home);
  EXPECT_EQ(none.code, 2);
}

TEST(Entry, NonUtf8ArgumentAfterOcrHelperExitsTwoSilently) {
  testing_support::TempDir home;
  for (std::vector<std::string> args : {std::vector<std::string>{"--ocr-helper", "\xff\xfe", "b", "c"},
                                        std::vector<std::string>{"--ocr-helper", "-", "ok", "\xc3"}}) {
    ExeRun r = run_exe(args, home);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Entry, AnyOtherFirstArgumentStartsTheDesktopApplication) {
  testing_support::TempDir home;
  // Near misses of the mode words; none may reach the self-check or the OCR helper.
  for (std::string first : {"--Self-check", "--self-check=1", "--self-checks", "-self-check", "--ocr-helper=x",
                            "--OCR-HELPER", " --ocr-helper", "\xff", ""}) {
    ExeRun r = run_exe({first, "-", "/nonexistent/a.so", "/nonexistent/b.so"}, home);
    EXPECT_EQ(r.out.find("\"app\""), std::string::npos) << first;
    // The desktop application without a display cannot start its shell: 101.
    EXPECT_EQ(r.code, 101) << first << ": " << r.err;
    EXPECT_NE(r.err.find("cannot open the display"), std::string::npos) << first << ": " << r.err;
  }
}
