// A writer killed with SIGKILL in the middle of a stream of claims loses none that it
// reported stored, and leaves a sound database.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <set>
#include <string>

#include "db.hpp"
#include "raw_sqlite.hpp"
#include "temp_dir.hpp"
#include "storage_test_paths.h"

extern char** environ;

TEST(CrashSafety, EveryReportedClaimSurvivesSigkill) {
  testing_support::TempDir tmp;
  auto path = tmp / "quarnix.db";
  for (int round = 0; round < 3; ++round) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string exe = STORAGE_WRITER;
    std::string db_arg = path.string();
    char* argv[] = {exe.data(), const_cast<char*>("stream"), db_arg.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);

    // Read ids until enough were reported, then kill the writer without warning, while it
    // is inside its next call.
    std::string text;
    char buf[4096];
    const std::size_t wanted = 60 + 37 * round;
    auto lines = [&] { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); };
    while (lines() < wanted) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    kill(pid, SIGKILL);
    for (;;) {  // ids written before the kill landed are promises too
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself: " << status;
    ASSERT_GE(lines(), wanted);

    std::set<std::int64_t> reported;
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) break;  // a torn last line is no promise
      reported.insert(std::stoll(text.substr(start, end - start)));
      start = end + 1;
    }

    auto db = db::Database::open(path);
    ASSERT_TRUE(db) << db.error();
    auto claims = (*db)->get_claims(-1, 0);
    ASSERT_TRUE(claims) << claims.error();
    std::set<std::int64_t> stored;
    for (const auto& c : *claims) stored.insert(c.id);
    for (auto id : reported) EXPECT_TRUE(stored.count(id)) << "claim " << id << " was reported but is missing";
    storage_test::RawDb raw(path);
    EXPECT_EQ(raw.scalar("PRAGMA integrity_check"), "ok");
  }
}
