// The disk fills under the program: no file may grow (a file size limit of nothing, which is
// how a full disk meets each write). The program's own life (app::setup, its registry and tick
// loop over composed pictures, its store and device link) meets it as the phone shows the
// screen of a claim automation's first reward tap: it sends no reward tap whose record could
// not be stored, says why, loses nothing already stored, and claims once space is back. The
// log meets it too and says afterwards how many of its lines were lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "claim_lives.hpp"
#include "logging.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace faults;

class FullDisk : public ::testing::TestWithParam<std::string> {};

TEST_P(FullDisk, NoRewardTapWithoutItsRecordAndTheFlowGoesOnOnceSpaceIsBack) {
  const Flow& f = program_flow(GetParam());
  testing_support::SimPhone phone(scenario(f));
  phone.apply_env();
  Folder folder;
  const Kept kept = store_kept(folder.db(), "before the disk filled");
  const Hazards full{.fill_on = f.reward_screen, .full_frames = 6, .keep_going_frames = 200};
  Life life = start(f, phone, folder.data, UTC_START, full);
  ASSERT_TRUE(wait_end(life, LIFE_STALL)) << life.text;
  SCOPED_TRACE("life:\n" + life.text + "phone: " + phone.input_log(SERIAL).dump());

  const double filled = stamp(life, "full"), freed = stamp(life, "space");
  ASSERT_GT(filled, 0) << "the disk never filled";
  ASSERT_GT(freed, filled) << "space never came back";
  for (const auto& t : reward_taps_between(f, phone, filled, freed))
    ADD_FAILURE() << "a reward tap sent while its record could not be stored: " << t.dump();
  // The failure is named in what the window is told.
  std::string named;
  for (const auto& l : life.lines)
    if (named.empty() && l.starts_with("event ") && l.find("disk") != std::string::npos) named = l;
  EXPECT_FALSE(named.empty()) << "no event names the failed write";
  // The log could not take its lines while the disk was full: once space is back it says it
  // lost some, and why.
  EXPECT_NE(folder.log_text().find("log line(s) could not be written: File too large"), std::string::npos)
      << folder.log_text();
  std::printf("%s: while full: %s; taps on its rewards afterwards: %s\n", f.id.c_str(), named.c_str(),
              ::testing::PrintToString(reward_taps(f, phone)).c_str());
  // Once space is back the visit is made again and its rewards tapped once each.
  for (int n : reward_taps(f, phone)) EXPECT_EQ(n, 1);
  EXPECT_EQ(rewards_reported(life.lines), 1);
  expect_nothing_lost(folder, kept, life.stored);
}

INSTANTIATE_TEST_SUITE_P(Flows, FullDisk, ::testing::ValuesIn(recorded_flow_ids()), [](const auto& info) { return info.param; });

TEST(FullDisk, TheLogSaysHowManyOfItsLinesWereLost) {
  testing_support::TempDir dir;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    auto sink = logging::open_file_sink(dir.path());
    if (!sink) _exit(2);
    logging::set_sink(*sink);
    logging::info("faults", "written before the disk filled");
    rlimit r{};
    getrlimit(RLIMIT_FSIZE, &r);
    const rlim_t open_limit = r.rlim_cur;
    r.rlim_cur = 0;
    setrlimit(RLIMIT_FSIZE, &r);
    logging::info("faults", "lost one");
    logging::warn("faults", "lost two");
    r.rlim_cur = open_limit;
    setrlimit(RLIMIT_FSIZE, &r);
    logging::info("faults", "written once space was back");
    logging::flush();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream f(dir / std::string(logging::LOG_FILE_NAME));
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("written before the disk filled"), std::string::npos);
  EXPECT_NE(lines[1].find("[WARN] 2 log line(s) could not be written: File too large"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("written once space was back"), std::string::npos);
}

}  // namespace
