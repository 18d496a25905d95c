// The data folder's disk fails while the program runs (an ext4 image that turns read-only
// with every write an I/O error, as a failing disk under errors=remount-ro does). The program's
// own life (app::setup, its registry and tick loop over composed pictures, its store and device
// link) meets it as the phone shows the screen of a claim automation's first reward tap: it
// sends no reward tap whose record could not be stored and says why; once the disk is repaired
// and the program started again, nothing stored before is lost, the database is sound and the
// visit is made, each reward tapped once. The log meets a folder that turned read-only too.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "claim_lives.hpp"
#include "logging.hpp"

namespace {

using namespace std::chrono_literals;
using namespace faults;
namespace fs = std::filesystem;

class ReadOnlyFolder : public ::testing::TestWithParam<std::string> {};

TEST_P(ReadOnlyFolder, NoRewardTapWithoutItsRecordAndNothingStoredLost) {
  if (auto why = images_unavailable()) GTEST_SKIP() << "needs a private disk image: " << *why;
  const Flow& f = program_flow(GetParam());
  testing_support::SimPhone phone(scenario(f));
  phone.apply_env();
  Folder folder;
  const fs::path image = folder.dir / "data.ext4";
  make_image(image);
  // Stored beside the image and copied in: the image is mounted only in a child process.
  const Folder staged;
  const Kept kept = store_kept(staged.db(), "before the disk failed");
  ASSERT_TRUE(in_image(image, folder.data, [&] { fs::copy_file(staged.db(), folder.db()); }));

  // Long enough for a second visit to meet the failed disk too.
  Life first = start(f, phone, folder.data, UTC_START, Hazards{.keep_going_frames = 40, .image = image, .read_only_on = f.reward_screen});
  ASSERT_TRUE(wait_end(first, LIFE_STALL)) << first.text;
  const auto after_first = phone.input_log(SERIAL);
  SCOPED_TRACE("first life:\n" + first.text + "phone: " + after_first.dump());
  const double failed = stamp(first, "readonly");
  ASSERT_GT(failed, 0) << "the disk never failed";
  for (int n : reward_taps(f, phone)) EXPECT_EQ(n, 0) << "a reward tap sent while its record could not be stored";
  std::string named;
  for (const auto& l : first.lines)
    if (named.empty() && l.starts_with("event ") && l.find("I/O error") != std::string::npos) named = l;
  EXPECT_FALSE(named.empty()) << "no event names the failed write";

  repair_image(image);
  Life second = start(f, phone, folder.data, first.last_utc + 3600, Hazards{.keep_going_frames = 150, .image = image});
  ASSERT_TRUE(wait_end(second, LIFE_STALL)) << second.text;
  SCOPED_TRACE("second life:\n" + second.text);
  for (int n : reward_taps(f, phone)) EXPECT_EQ(n, 1) << "the visit is made once the disk is back";
  EXPECT_EQ(rewards_reported(first.lines) + rewards_reported(second.lines), 1);

  Folder seen;
  copy_out(image, seen.data);
  const auto claims = seen.claims();
  EXPECT_EQ(claims.size(), 1 + second.stored.size()) << "the claim stored before the disk failed, and the visit's";
  expect_nothing_lost(seen, kept, second.stored);
  std::printf("%s: while read-only: %s; taps on its rewards %s; claims %zu\n", f.id.c_str(), named.c_str(),
              ::testing::PrintToString(reward_taps(f, phone)).c_str(), claims.size());
}

INSTANTIATE_TEST_SUITE_P(Flows, ReadOnlyFolder, ::testing::ValuesIn(recorded_flow_ids()),
                         [](const auto& info) { return info.param; });

}  // namespace

namespace {

// Without the powers that let root write anywhere, so a folder's permissions hold for it.
void drop_root_file_powers() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) _exit(4);
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) data[0].effective &= ~(1u << cap);
  if (syscall(SYS_capset, &header, data) != 0) _exit(4);
}

// The log folder made read-only while the log is full, so its next file cannot be begun: the
// lines are lost, and the first line written once the folder takes writes again, however
// short, says how many and why, with the reason the file could not be opened.
TEST(ReadOnlyLogFolder, TheLogSaysWhyItsLinesWereLost) {
  testing_support::TempDir dir;
  const fs::path log = dir / std::string(logging::LOG_FILE_NAME);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    drop_root_file_powers();
    auto sink = logging::open_file_sink(dir.path(), 400);
    if (!sink) _exit(2);
    logging::set_sink(*sink);
    while (fs::exists(log) && fs::file_size(log) < 300) logging::info("faults", "written before the folder turned read-only");
    fs::permissions(log, fs::perms::owner_read);
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    // Each too long for the rest of the file: it would begin the next one.
    const std::string dots(120, '.');
    logging::info("faults", "lost one {}", dots);
    logging::warn("faults", "lost two {}", dots);
    fs::permissions(dir.path(), fs::perms::owner_all);
    fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write);
    logging::info("faults", "back");
    logging::flush();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream f(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  SCOPED_TRACE(::testing::PrintToString(lines));
  ASSERT_GE(lines.size(), 2u);
  const auto& note = lines[lines.size() - 2];
  EXPECT_NE(note.find("[WARN] 2 log line(s) could not be written: Could not open " + log.string() + ": Permission denied"),
            std::string::npos)
      << note;
  EXPECT_TRUE(lines.back().ends_with("[faults][INFO] back"));
  for (const auto& l : lines) EXPECT_EQ(l.find("lost "), std::string::npos);
}

}  // namespace
