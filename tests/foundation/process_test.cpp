// Child processes with a time limit, and external links.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "process.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
using process::Command;
using testing_support::ScopedEnv;
using process::ErrorKind;

namespace {

Command sh(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}, {}, {}, {}}; }

auto run(const Command& c, std::optional<std::string> input = std::nullopt, std::chrono::duration<double> limit = 10s) {
  return process::output_with_timeout(c, input, limit);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gone, or a zombie waiting for its new parent.
bool process_ended(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(stat, all)) return true;
    auto close = all.rfind(')');
    if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

TEST(Process, CollectsBothStreamsAndTheStatus) {
  auto out = run(sh("printf out; printf err >&2; exit 7"));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->stdout_bytes, "out");
  EXPECT_EQ(out->stderr_bytes, "err");
  EXPECT_EQ(out->exit_code, 7);
  EXPECT_FALSE(out->success());

  auto killed = run(sh("kill -TERM $$"));
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->signal, SIGTERM);
  EXPECT_FALSE(killed->success());
}

TEST(Process, InputBytesReachTheChild) {
  std::string input;
  for (int i = 0; i < 300000; ++i) input += static_cast<char>(i * 7);  // binary, larger than a pipe
  auto out = run(Command{"cat", {}, {}, {}, {}}, input);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->stdout_bytes, input);
  // Empty input: end of input at once.
  auto empty = run(Command{"cat", {}, {}, {}, {}}, std::string());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->stdout_bytes, "");
}

TEST(Process, NoInputMeansTheNullDevice) {
  auto started = std::chrono::steady_clock::now();
  auto out = run(Command{"cat", {}, {}, {}, {}}, std::nullopt, 5s);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->stdout_bytes, "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(Process, FailingChildIgnoresTheBrokenInputPipe) {
  auto out = run(sh("exit 3"), std::string(8 << 20, 'x'));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->exit_code, 3);
}

TEST(Process, SucceedingChildThatLeftInputUnreadReportsTheWriteError) {
  auto out = run(sh("exec 0<&-; exit 0"), std::string(8 << 20, 'x'));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, ErrorKind::Os);
  EXPECT_EQ(out.error().os_error, EPIPE);
}

TEST(Process, TimeOutKillsTheChild) {
  testing_support::TempDir dir;
  auto started = std::chrono::steady_clock::now();
  auto out = run(sh("echo $$ > " + (dir / "pid").string() + "; exec sleep 30"), std::nullopt, 0.3s);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, ErrorKind::TimedOut);
  EXPECT_EQ(out.error().message, "Command timed out after 0.3s");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(process_ended(std::stoi(slurp(dir / "pid"))));
  // Whole seconds keep their decimal.
  auto one = run(sh("sleep 30"), std::nullopt, 1s);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().message, "Command timed out after 1.0s");
}

// The limit is the limit, not a floor: a child that ends half a limit late has still run
// past it. Half a two-second limit of slack either way keeps this firm on a busy machine
// (the child starts after the clock does, so a late limit would see it finish).
TEST(Process, AChildThatOutlivesItsLimitIsStoppedAtTheLimit) {
  auto started = std::chrono::steady_clock::now();
  auto out = run(sh("sleep 3; echo finished"), std::nullopt, 2s);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(out.has_value()) << "the child ran to its end: " << out->stdout_bytes;
  EXPECT_EQ(out.error().message, "Command timed out after 2.0s");
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 3s);
}

TEST(Process, GrandchildHoldingThePipeTimesOutAndIsKilled) {
  testing_support::TempDir dir;
  auto pidfile = (dir / "grandchild").string();
  auto started = std::chrono::steady_clock::now();
  auto out = run(sh("sleep 30 & echo $! > " + pidfile + "; exit 0"), std::nullopt, 0.5s);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "Command timed out after 0.5s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // The grandchild was in the child's process group and went with it.
  EXPECT_TRUE(process_ended(std::stoi(slurp(pidfile))));
}

TEST(Process, DetachedGrandchildOfAFinishedChildIsLeftRunning) {
  // What a server daemon started by a client looks like (its output elsewhere).
  auto out = run(sh("sleep 5 </dev/null >/dev/null 2>&1 & echo $!"));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  pid_t daemon = std::stoi(out->stdout_bytes);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(::kill(daemon, 0), 0);
  std::ifstream stat("/proc/" + std::to_string(daemon) + "/stat");
  std::string all;
  std::getline(stat, all);
  EXPECT_NE(all.substr(all.rfind(')') + 2, 1), "Z");
  ::kill(daemon, SIGKILL);
}

TEST(Process, OutputCapPerStream) {
  auto exact = run(Command{"head", {"-c", std::to_string(process::OUTPUT_CAP), "/dev/zero"}, {}, {}, {}}, {}, 30s);
  ASSERT_TRUE(exact.has_value()) << exact.error().message;
  EXPECT_EQ(exact->stdout_bytes.size(), process::OUTPUT_CAP);

  for (std::string redirect : {"", " >&2"}) {
    auto over = run(sh("head -c " + std::to_string(process::OUTPUT_CAP + 1) + " /dev/zero" + redirect), {}, 30s);
    ASSERT_FALSE(over.has_value()) << redirect;
    EXPECT_EQ(over.error().message, "Command output exceeded 64 MiB");
  }
  // A child that keeps writing gets a broken pipe once the reader stopped, and ends.
  auto endless = run(Command{"yes", {}, {}, {}, {}}, {}, 30s);
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().message, "Command output exceeded 64 MiB");
}

TEST(Process, ChildGetsOnlyItsStandardStreamsAndDefaultSignals) {
  // A descriptor this process left inheritable must not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  int high = ::dup2(leaked, 77);
  ASSERT_EQ(high, 77);
  auto fds = run(sh("ls /proc/$$/fd"));
  ::close(77);
  ::close(leaked);
  ASSERT_TRUE(fds.has_value());
  std::istringstream names(fds->stdout_bytes);
  std::vector<std::string> open;
  for (std::string n; names >> n;) open.push_back(n);
  for (const auto& n : open) EXPECT_TRUE(n == "0" || n == "1" || n == "2" || n == "10") << "descriptor " << n;

  // SIGPIPE is ignored here, but the child starts with the default action.
  process::ignore_sigpipe();
  auto status = run(Command{"grep", {"SigIgn", "/proc/self/status"}, {}, {}, {}});
  ASSERT_TRUE(status.has_value());
  auto mask = std::stoull(status->stdout_bytes.substr(status->stdout_bytes.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);

  // Its own process group.
  auto group = run(sh("cut -d' ' -f1,5 /proc/$$/stat"));
  ASSERT_TRUE(group.has_value());
  std::istringstream ids(group->stdout_bytes);
  long pid = 0, pgrp = 0;
  ids >> pid >> pgrp;
  EXPECT_EQ(pid, pgrp);
}

TEST(Process, EnvironmentAndWorkingFolder) {
  testing_support::TempDir dir;
  ScopedEnv drop("MAVRIKON_TEST_DROP", "present");
  Command c = sh("printf '%s|%s|%s' \"$A_VAR\" \"${MAVRIKON_TEST_DROP-unset}\" \"$(pwd)\"");
  c.env = {{"A_VAR", "value one"}};
  c.env_remove = {"MAVRIKON_TEST_DROP"};
  c.cwd = dir.path();
  auto out = run(c);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_bytes, "value one|unset|" + std::filesystem::canonical(dir.path()).string());
}

TEST(Process, ArgumentsAreNeverShellText) {
  auto out = run(Command{"printf", {"%s", "$(echo no); `x` 'q' \"d\" *"}, {}, {}, {}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_bytes, "$(echo no); `x` 'q' \"d\" *");
}

TEST(Process, MissingProgramFailsToStart) {
  auto out = run(Command{"/no/such/program", {}, {}, {}, {}});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, ErrorKind::Os);
  EXPECT_EQ(out.error().os_error, ENOENT);
  EXPECT_FALSE(run(Command{"no-such-program-on-path", {}, {}, {}, {}}).has_value());
}

TEST(Process, FileSizeLimitStopsTheChildsWrites) {
  testing_support::TempDir tmp;
  auto target = tmp / "out";
  // The child waits for its input, which only comes once the limit is in place, as an adb
  // pull waits for its server.
  Command c{"/bin/sh", {"-c", "read go; head -c 300000 /dev/zero > '" + target.string() + "'"}};
  c.file_size_limit = 100000;
  auto out = process::output_with_timeout(c, std::string("go\n"), 5s);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_FALSE(out->success());
  EXPECT_EQ(std::filesystem::file_size(target), 100000u);
}

TEST(Process, ManyCallsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto out = run(Command{"echo", {std::to_string(i)}, {}, {}, {}});
      if (out && out->stdout_bytes == std::to_string(i) + "\n") ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
}

TEST(Links, CheckTable) {
  struct Case {
    const char* in;
    std::optional<std::string> ok;
    const char* error;
  } cases[] = {
      {"  https://example.com/page?q=1  ", "https://example.com/page?q=1", nullptr},
      {"http://example.com", "http://example.com/", nullptr},
      {"ftp://example.com/file", std::nullopt, "Link must use http or https."},
      {"mailto:someone@example.com", std::nullopt, "Link must use http or https."},
      {"file:///etc/passwd", std::nullopt, "Link must use http or https."},
      {"localhost:8080", std::nullopt, "Link must use http or https."},
      {"HTTPS://Example.COM/A", "https://example.com/A", nullptr},
      {"example.com", std::nullopt, "Link is not a valid URL."},
      {"", std::nullopt, "Link is not a valid URL."},
      {"http://exa mple.com/", std::nullopt, "Link is not a valid URL."},
  };
  // A NUL inside must not cut the link down to what comes before it.
  auto nul = process::check_url(std::string("https://example.com/\0https://evil.example", 41));
  ASSERT_FALSE(nul.has_value()) << *nul;
  EXPECT_EQ(nul.error(), "Link is not a valid URL.");
  for (const auto& c : cases) {
    auto r = process::check_url(c.in);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error();
      EXPECT_EQ(*r, *c.ok);
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error(), c.error) << c.in;
    }
  }
}

TEST(Links, OpenerGetsTheNormalisedLinkAsItsOnlyArgument) {
  testing_support::TempDir dir;
  auto record = dir / "args";
  auto opener = dir / "xdg-open";
  {
    std::ofstream s(opener);
    s << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > " << record.string() << ".tmp; mv " << record.string()
      << ".tmp " << record.string() << "\n";
  }
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  ASSERT_TRUE(process::open_url(" https://example.com ").has_value());
  for (int i = 0; i < 300 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(slurp(record), "1|https://example.com/|");

  ScopedEnv none("PATH", dir.path().string() + "/empty");
  auto failed = process::open_url("https://example.com");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().rfind("Could not open the link: ", 0), 0u) << failed.error();
}
