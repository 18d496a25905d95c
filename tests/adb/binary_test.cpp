// Choosing the adb executable. The choice is written once per process, so every case runs
// in a process of its own (a re-executed death-test child) and reports by its exit code.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "adb.hpp"
#include "fake_host.hpp"
#include "log_capture.hpp"
#include "resources.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

fs::path touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  return p;
}

struct Expect {
  std::string binary;
  std::vector<std::string> lines;  // log lines that must be there
};

// Runs init_binary as the only choice of this process and exits 0 when the outcome matches;
// the child's own copy of the test folder goes with it.
[[noreturn]] void choose(const std::function<void()>& arrange, const testing_support::FakeAppHandle& app,
                         const Expect& want, const fs::path& folder) {
  arrange();
  testing_support::LogCapture logs;
  adb::init_binary(app);
  bool good = adb::adb_binary() == want.binary;
  if (!good) std::fprintf(stderr, "binary: %s, wanted %s\n", adb::adb_binary().c_str(), want.binary.c_str());
  for (const auto& line : want.lines) {
    if (logs.contains(line)) continue;
    std::fprintf(stderr, "missing log line: %s\n", line.c_str());
    good = false;
  }
  // A second call keeps the first choice.
  ::setenv("QUARNIX_ADB", "/bin/sh", 1);
  adb::init_binary(app);
  if (adb::adb_binary() != want.binary) {
    std::fprintf(stderr, "second call changed the choice to %s\n", adb::adb_binary().c_str());
    good = false;
  }
  std::fflush(stderr);
  std::error_code ec;
  fs::remove_all(folder, ec);
  std::_Exit(good ? 0 : 1);
}

class AdbBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    app_.resources = dir_ / "res";
    fs::create_directories(app_.resources);
    // An installed program: outside every development tree.
    resources::testing::set_executable("/usr/bin/mavrikon");
    resources::testing::set_trees(dir_ / "src", dir_ / "src" / "build");
  }
  void TearDown() override {
    resources::testing::set_executable({});
    resources::testing::set_trees({}, {});
  }
  testing_support::TempDir dir_;
  testing_support::FakeAppHandle app_;
};

TEST_F(AdbBinary, EnvironmentComesFirst) {
  auto own = touch(dir_ / "own-adb").string();
  touch(app_.resources / "platform-tools" / "adb");
  EXPECT_EXIT(choose([&] { ::setenv("QUARNIX_ADB", own.c_str(), 1); }, app_,
                     {own, {"ADB: using binary from QUARNIX_ADB env (" + own + ")"}}, dir_.path()),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(AdbBinary, MissingEnvironmentPathFallsThroughToTheResourceFolder) {
  auto bundled = touch(app_.resources / "platform-tools" / "adb").string();
  auto missing = (dir_ / "nothing-here").string();
  EXPECT_EXIT(choose([&] { ::setenv("QUARNIX_ADB", missing.c_str(), 1); }, app_,
                     {bundled,
                      {"ADB: QUARNIX_ADB set but path does not exist: " + missing,
                       "ADB: using binary from bundled resource (" + bundled + ")"}}, dir_.path()),
              ::testing::ExitedWithCode(0), "");
  // Set but empty counts as set.
  EXPECT_EXIT(choose([&] { ::setenv("QUARNIX_ADB", "", 1); }, app_,
                     {bundled, {"ADB: QUARNIX_ADB set but path does not exist: "}}, dir_.path()),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(AdbBinary, InstalledProgramNeverLooksIntoTheSourceTree) {
  touch(dir_ / "src" / "resources" / "platform-tools" / "adb");
  app_.fail_folders = true;
  EXPECT_EXIT(choose([] { ::unsetenv("QUARNIX_ADB"); }, app_,
                     {"adb",
                      {"ADB: failed to resolve bundled resource path: no such folder in this shell",
                       "ADB: no bundled binary found — falling back to system 'adb' on PATH"}}, dir_.path()),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(AdbBinary, ProgramRunFromItsTreeUsesTheTreesCopy) {
  auto dev = touch(dir_ / "src" / "resources" / "platform-tools" / "adb");
  resources::testing::set_executable(dir_ / "src" / "build" / "mavrikon");
  auto expected = fs::canonical(dev).string();
  EXPECT_EXIT(choose([] { ::unsetenv("QUARNIX_ADB"); }, app_,
                     {expected, {"ADB: using binary from dev source (" + expected + ")"}}, dir_.path()),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
