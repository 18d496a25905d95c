// The parent's side: starting, supervising and backing off from a helper child, driven with
// a fake helper whose misbehaviour is chosen per test.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "health/health.hpp"
#include "log_capture.hpp"
#include "ocr_helper.hpp"
#include "ocr_support.hpp"
#include "resources.hpp"
#include "temp_dir.hpp"
#include "ocr_test_paths.h"

namespace {

using namespace std::chrono_literals;
using ocr_helper::Failure;
using ocr_helper::Text;
using ocr_helper::ThreadHelper;
using ocr_helper::Unavailable;
using ocr_test::EnvVar;
using testing_support::LogCapture;

// Drives ThreadHelper, and recognize on top of it, against a fake child and checks the answer, the
// fault count, the log records and the processes left behind. A Fake sets the environment that a
// child inherits, so it has to exist before the request that starts the child; its log then tells
// how many children ran and what they were asked. The HelperClient tests hand their own instants
// to serve, so back-offs of many minutes pass without waiting, while the time limit of a request
// runs in real time. The Recognize tests use the calling thread's helper and the health counters,
// which are reset before each test.
const std::filesystem::path FAKE = OCR_FAKE_HELPER;

// The child reads its mode only when it starts. Building another Fake changes what the next child
// does, not one that is already running.
struct Fake {
  testing_support::TempDir dir;
  // Members are initialised in the order they are declared: the path needs dir, and log_var needs
  // the path. Changing the order would read a member before it exists.
  std::filesystem::path log = dir / "fake.log";
  EnvVar log_var{"FAKE_OCR_LOG", log.string()};
  EnvVar mode_var;
  explicit Fake(const std::string& mode) : mode_var("FAKE_OCR_MODE", mode) {}

  // The file is read anew on each call. If no child has started there is no file, and the result
  // is empty, which lets count("start") report 0.
  std::vector<std::string> lines() const {
    std::ifstream in(log);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::size_t count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.starts_with(prefix);
    return n;
  }
};

::testing::AssertionResult has(const LogCapture& logs, logging::Level level, const std::string& message) {
  std::string seen;
  for (const auto& r : logs.records()) {
    // Level, whole message and target must all agree, so the numbers in texts such as "(1/3)" are
    // checked too.
    if (r.level == level && r.message == message && r.target == "app_lib::ocr_helper") return ::testing::AssertionSuccess();
    seen += "\n  [" + std::string(logging::level_word(r.level)) + "] " + r.message;
  }
  return ::testing::AssertionFailure() << "no record \"" << message << "\" among:" << seen;
}

// Sends the same request each time: 11 bytes in mode 11, with false asking for TSV (kind t). The
// fake puts the payload length in its answer, hence "fake11".
ocr_helper::Outcome ask(ThreadHelper& h, ocr_helper::Instant t, std::chrono::nanoseconds limit = 2s,
                        const std::filesystem::path& exe = FAKE) {
  return h.serve(t, exe, "image-bytes", 11, false, limit);
}

// Taken once and used as a fixed origin; the tests add offsets to it instead of reading the clock
// again.
const ocr_helper::Instant T0 = ocr_helper::Clock::now();

TEST(HelperClient, AnswersInOrderWithTheStartArguments) {
  Fake fake("echo");
  ThreadHelper h;
  auto first = ask(h, T0);
  ASSERT_TRUE(std::holds_alternative<Text>(first));
  EXPECT_NE(std::get<Text>(first).bytes.find("fake11"), std::string::npos);
  // Size, mode and kind all differ from the first request, so neither the answers nor the log
  // lines can be mistaken for one another.
  auto second = h.serve(T0, FAKE, std::string(5000, 'a'), 7, true, 2s);
  ASSERT_TRUE(std::holds_alternative<Text>(second));
  EXPECT_NE(std::get<Text>(second).bytes.find("fake5000"), std::string::npos);
  EXPECT_TRUE(h.running());

  auto lines = fake.lines();
  ASSERT_EQ(lines.size(), 3u) << "one start serves both requests";
  std::string expected = "start --ocr-helper ";
  auto dir = resources::ocr_dir();
  // Without an OCR folder the child gets a dash in place of the data folder, followed by the bare
  // library names. With one, the child must also run inside it, which the CWD part of the line
  // shows.
  if (!dir) {
    expected += "- libtesseract.so.5 liblept.so.5 OMP=1";
    EXPECT_TRUE(lines[0].starts_with(expected)) << lines[0];
  } else {
    EXPECT_NE(lines[0].find(" OMP=1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" CWD=" + dir->string()), std::string::npos) << lines[0];
  }
  EXPECT_EQ(lines[1], "request kind=t mode=11 bytes=11");
  EXPECT_EQ(lines[2], "request kind=x mode=7 bytes=5000");
}

// The child runs in the OCR folder; a helper named relative to our own working folder must
// still be the one started, and a bare name is still found on the search path.
TEST(HelperClient, RelativePathsSurviveTheChildsFolderChange) {
  testing_support::TempDir tree;
  std::filesystem::create_directories(tree / "ocr" / "tessdata");
  // A single letter will do as language data, because the fake never loads it.
  std::ofstream(tree / "ocr" / "tessdata" / "eng.traineddata") << "x";
  const auto cwd = std::filesystem::current_path();
  resources::testing::set_trees(tree.path(), {});
  resources::testing::set_executable(tree / "mavrikon");
  Fake fake("echo");
  ThreadHelper h;
  // The path is relative to the test's own working folder. Resolved after the child has moved to
  // the OCR folder it would point elsewhere, so an answer shows that it was resolved before.
  auto out = ask(h, T0, 2s, std::filesystem::path(".") / std::filesystem::relative(FAKE, cwd));
  // A bare name is still looked up on the search path, not in any working folder.
  std::optional<ocr_helper::Outcome> bare;
  {
    // The fake's folder is the only one on the path and the name has no slash, so an answer can
    // only come from the lookup.
    EnvVar path("PATH", FAKE.parent_path().string());
    ThreadHelper by_name;
    bare = ask(by_name, T0, 2s, FAKE.filename());
  }
  // Both settings are undone before the first ASSERT, since a failing ASSERT leaves the test at
  // once and would hand this tree to the tests that follow.
  resources::testing::set_executable({});
  resources::testing::set_trees({}, {});
  ASSERT_TRUE(std::holds_alternative<Text>(out));
  EXPECT_TRUE(std::holds_alternative<Text>(*bare));
  auto lines = fake.lines();
  ASSERT_FALSE(lines.empty());
  // getcwd reports a path free of symbolic links, so the expected folder has to be resolved in the
  // same way before comparing.
  const auto ocr = std::filesystem::canonical(tree / "ocr");
  EXPECT_NE(lines[0].find(" " + (ocr / "tessdata").string() + " "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" CWD=" + ocr.string()), std::string::npos) << lines[0];
}

TEST(HelperClient, FailureTableKillsTheChildAndCountsAFault) {
  struct Case {
    std::string mode;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{
           {"nohello", "OCR helper unavailable: OCR helper did not start"},
           {"badhello", "OCR helper unavailable: OCR helper did not start"},
           {"badmagic", "OCR helper failed: OCR helper wrote an unexpected frame"},
           {"toolarge", "OCR helper failed: OCR helper frame is too large"},
           {"truncated", "OCR helper failed: failed to fill whole buffer"},
           {"exit", "OCR helper failed: failed to fill whole buffer"},
       }) {
    Fake fake(c.mode);
    LogCapture logs;
    ThreadHelper h;
    auto out = ask(h, T0);
    // A child that gives no proper hello is logged as "unavailable", one that fails after the
    // hello as "failed". Modes truncated and exit share a reason because both end the stream while
    // the parent still expects bytes.
    EXPECT_TRUE(std::holds_alternative<Unavailable>(out)) << c.mode;
    EXPECT_FALSE(h.running()) << c.mode;
    EXPECT_EQ(h.faults(), 1u) << c.mode;
    EXPECT_TRUE(has(logs, logging::Level::Warn, c.reason + " (1/3)")) << c.mode;
  }
}

TEST(HelperClient, StartFailureGivesTheSystemError) {
  LogCapture logs;
  ThreadHelper h;
  // Nothing can be run at this path, so the log has to carry the reason of the failed start, error
  // 2 (ENOENT), and not a missing hello.
  auto out = ask(h, T0, 2s, "/nonexistent/ocr-helper");
  EXPECT_TRUE(std::holds_alternative<Unavailable>(out));
  EXPECT_TRUE(has(logs, logging::Level::Warn, "OCR helper unavailable: No such file or directory (os error 2) (1/3)"));
}

// Takes the first child in the log; the 5 skips the length of " PID=". With no start logged the
// result is -1.
pid_t started_pid(const Fake& fake) {
  for (const auto& l : fake.lines()) {
    auto at = l.find(" PID=");
    if (at != std::string::npos) return static_cast<pid_t>(std::stol(l.substr(at + 5)));
  }
  return -1;
}

TEST(HelperClient, TimeOutKillsAndReapsTheChild) {
  Fake fake("silent");
  LogCapture logs;
  ThreadHelper h;
  auto begin = std::chrono::steady_clock::now();
  auto out = ask(h, T0, 300ms);
  // The fake sleeps for 30 s, so returning within 3 s shows that the parent acted on its own limit
  // of 300 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  ASSERT_TRUE(std::holds_alternative<Failure>(out));
  EXPECT_EQ(std::get<Failure>(out).error, "Command timed out after 0.3s");
  EXPECT_FALSE(h.running());
  EXPECT_TRUE(has(logs, logging::Level::Debug, "OCR helper timed out (1/3)"));
  pid_t pid = started_pid(fake);
  // Must come before kill: a pid of -1 would address every process that may be signalled, and the
  // check below would mean nothing.
  ASSERT_GT(pid, 0);
  // A reaped child no longer exists at all; a zombie would still accept signal 0.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(HelperClient, HelloWaitIsBoundedByFiveSeconds) {
  Fake fake("slowhello");
  LogCapture logs;
  ThreadHelper h;
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(std::holds_alternative<Unavailable>(ask(h, T0)));
  auto took = std::chrono::steady_clock::now() - begin;
  // The request itself allows only 2 s, so a wait of about 5 s shows that the hello has a limit of
  // its own. The upper bound stays far below the 30 s for which the fake sleeps.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(has(logs, logging::Level::Warn, "OCR helper unavailable: OCR helper did not start (1/3)"));
}

TEST(HelperClient, ErrorAnswerKeepsTheChildAndResetsFaults) {
  ThreadHelper h;
  {
    // Leaves one fault and no child, so the next request starts a new child, which then reads the
    // mode "error".
    Fake broken("exit");
    ask(h, T0);
    ASSERT_EQ(h.faults(), 1u);
  }
  Fake fake("error");
  EXPECT_TRUE(std::holds_alternative<Unavailable>(ask(h, T0)));
  // An error answer is still a well-formed frame, which proves that the child works. The fault
  // count drops to 0 and the same child takes the second request, hence one start and two
  // requests.
  EXPECT_EQ(h.faults(), 0u);
  EXPECT_TRUE(h.running());
  EXPECT_TRUE(std::holds_alternative<Unavailable>(ask(h, T0)));
  EXPECT_EQ(fake.count("start"), 1u);
  EXPECT_EQ(fake.count("request"), 2u);
}

TEST(HelperClient, BackOffDoublesUpToTheCap) {
  Fake fake("nohello");
  LogCapture logs;
  ThreadHelper h;
  ask(h, T0);
  ask(h, T0 + 1s);
  EXPECT_TRUE(has(logs, logging::Level::Warn, "OCR helper unavailable: OCR helper did not start (2/3)"));
  // The third fault in a row suspends the helper. The 60 s count from this request, so the retry
  // is due at T0 + 62 s, and the fault count starts again from 0.
  ask(h, T0 + 2s);
  EXPECT_TRUE(has(logs, logging::Level::Warn,
                  "OCR helper unavailable: OCR helper did not start; 3 faults in a row, using the Tesseract CLI and "
                  "retrying the helper in 60s"));
  EXPECT_EQ(h.backoff(), ocr_helper::Seconds(60));
  EXPECT_EQ(h.faults(), 0u);

  // Suspended: nothing is started until the retry time.
  EXPECT_TRUE(std::holds_alternative<Unavailable>(ask(h, T0 + 61s)));
  EXPECT_EQ(fake.count("start"), 3u);

  auto t = T0 + 62s;
  // While suspended, one failed retry is enough to double the wait; three are not needed. 960 s
  // would become 1920 s and is cut to 1800 s, where it stays.
  for (int expected : {120, 240, 480, 960, 1800, 1800}) {
    ask(h, t);
    EXPECT_TRUE(has(logs, logging::Level::Info,
                    "OCR helper unavailable: OCR helper did not start; still using the Tesseract CLI, next helper "
                    "retry in " + std::to_string(expected) + "s"));
    EXPECT_EQ(h.backoff(), ocr_helper::Seconds(expected));
    EXPECT_EQ(h.retry_at(), t + ocr_helper::Seconds(expected));
    t = h.retry_at();
  }
  // Three starts before the suspension and one for each of the six retries.
  EXPECT_EQ(fake.count("start"), 9u);
}

TEST(HelperClient, RecoveryRemembersTheLastBackOffForHalfAnHour) {
  ThreadHelper h;
  LogCapture logs;
  ocr_helper::Instant t = T0;
  {
    Fake fake("nohello");
    for (int i = 0; i < 3; ++i) ask(h, t);  // back-off 60 s
    t += 60s;
    ask(h, t);  // failed retry: 120 s
    ASSERT_EQ(h.backoff(), ocr_helper::Seconds(120));
    t = h.retry_at();
  }
  {
    // The child answers and then exits, so the helper counts as recovered although its process is
    // already gone. The next request depends on that.
    Fake fake("once");
    ASSERT_TRUE(std::holds_alternative<Text>(ask(h, t)));
    EXPECT_TRUE(has(logs, logging::Level::Info, "OCR helper works again; the Tesseract CLI is no longer used"));
    EXPECT_EQ(h.backoff(), std::nullopt);
  }
  // The half hour is measured from this answer, not from the fault that caused the suspension.
  const auto resumed = t;
  {
    // Three time-outs within half an hour of resuming: twice the last back-off.
    // The first finds the answered child gone, the next two time out.
    Fake fake("silent");
    for (int i = 0; i < 3; ++i) ask(h, resumed + 100s, 50ms);
    EXPECT_TRUE(has(logs, logging::Level::Warn, "OCR helper failed: failed to fill whole buffer (1/3)"));
    EXPECT_TRUE(has(logs, logging::Level::Debug, "OCR helper timed out (2/3)"));
    EXPECT_TRUE(has(logs, logging::Level::Warn,
                    "OCR helper timed out; 3 faults in a row, using the Tesseract CLI and retrying the helper in 240s"));
    // Twice the 120 s in force before the recovery; a helper without that memory would begin at 60
    // s.
    EXPECT_EQ(h.backoff(), ocr_helper::Seconds(240));
  }
  {
    Fake fake("once");
    ASSERT_TRUE(std::holds_alternative<Text>(ask(h, h.retry_at())));
  }
  {
    // Long after resuming, the back-off starts again at 60 s.
    Fake fake("nohello");
    auto late = h.retry_at() + 1800s;
    // Three faults are needed once more, because the answer above ended the suspension.
    for (int i = 0; i < 3; ++i) ask(h, late);
    EXPECT_EQ(h.backoff(), ocr_helper::Seconds(60));
  }
}

// ---- the entry: mode text, environment switches and health counting -----------------------

struct Recognize : ::testing::Test {
  EnvVar no_cli_override{"QUARNIX_TESSERACT", std::nullopt};
  // The thread's helper and the counters outlive a single test, so faults or reads left by an
  // earlier one would spoil the exact numbers checked here.
  void SetUp() override {
    ocr_helper::testing::reset_this_thread();
    health::testing::reset();
  }
  void TearDown() override { ocr_helper::testing::reset_this_thread(); }
  // With no day held yet, nothing has been counted, and a default value stands for that.
  static health::Ocr counts() {
    auto day = health::testing::held_day();
    return day ? day->counts.ocr : health::Ocr{};
  }
};

TEST_F(Recognize, ModeTextsThatAreNoByteAreNotSent) {
  Fake fake("echo");
  EnvVar exe("MAVRIKON_OCR_HELPER", FAKE.string());
  EnvVar q("QUARNIX_TESSERACT", std::nullopt);
  for (std::string mode : {"256", "-1", "abc", "", "1 1"})
    EXPECT_TRUE(std::holds_alternative<Unavailable>(ocr_helper::recognize("img", mode, false, 2s))) << mode;
  EXPECT_EQ(fake.count("start"), 0u);
  // A plus sign and a leading zero are both accepted and give 11. The third argument selects the
  // kind: false asks for TSV (t), true for plain text (x).
  EXPECT_TRUE(std::holds_alternative<Text>(ocr_helper::recognize("img", "+11", false, 2s)));
  EXPECT_TRUE(std::holds_alternative<Text>(ocr_helper::recognize("img", "011", true, 2s)));
  auto lines = fake.lines();
  EXPECT_EQ(fake.count("request kind=t mode=11 "), 1u);
  EXPECT_EQ(fake.count("request kind=x mode=11 "), 1u);
  auto c = counts();
  // Five refused modes and two answers make seven reads. A refused mode still counts as a read and
  // also as a fallback to the command line.
  EXPECT_EQ(c.reads, 7u);
  EXPECT_EQ(c.cli_fallbacks, 5u);
  EXPECT_EQ(c.timeouts, 0u);
}

TEST_F(Recognize, EnvironmentSwitches) {
  Fake fake("echo");
  {
    EnvVar exe("MAVRIKON_OCR_HELPER", FAKE.string());
    EnvVar q("QUARNIX_TESSERACT", "");
    EXPECT_TRUE(std::holds_alternative<Unavailable>(ocr_helper::recognize("img", "7", false, 2s)));
  }
  {
    EnvVar exe("MAVRIKON_OCR_HELPER", "off");
    EXPECT_TRUE(std::holds_alternative<Unavailable>(ocr_helper::recognize("img", "7", false, 2s)));
  }
  {
    // Empty: the program's own path, which this test program never set.
    ASSERT_FALSE(ocr_helper::HELPER_EXE.get());
    EnvVar exe("MAVRIKON_OCR_HELPER", "");
    EXPECT_TRUE(std::holds_alternative<Unavailable>(ocr_helper::recognize("img", "7", false, 2s)));
  }
  EXPECT_EQ(fake.count("start"), 0u);
  {
    // The switch is case-sensitive. This value is started like a program name, fails and leaves
    // one fault, which is not enough to suspend the helper, so the next request is still served.
    EnvVar exe("MAVRIKON_OCR_HELPER", "OFF");
    EXPECT_TRUE(std::holds_alternative<Unavailable>(ocr_helper::recognize("img", "7", false, 2s)));
    EXPECT_EQ(ocr_helper::testing::this_thread().faults(), 1u) << "taken as a path that fails to start";
  }
  {
    EnvVar exe("MAVRIKON_OCR_HELPER", FAKE.string());
    EXPECT_TRUE(std::holds_alternative<Text>(ocr_helper::recognize("img", "7", false, 2s)));
  }
  // Each of the five calls is a read, whichever way it ended; all but the last fell back.
  EXPECT_EQ(counts().reads, 5u);
  EXPECT_EQ(counts().cli_fallbacks, 4u);
}

TEST_F(Recognize, TimeOutIsCountedAndClockDatesTheRequest) {
  // Static, so that the lambda below can read it without a capture.
  static ocr_helper::Instant fake_now = T0;
  ocr_helper::testing::set_clock([] { return fake_now; });
  Fake fake("silent");
  EnvVar exe("MAVRIKON_OCR_HELPER", FAKE.string());
  for (int i = 0; i < 3; ++i) {
    auto out = ocr_helper::recognize("img", "7", false, 100ms);
    EXPECT_TRUE(std::holds_alternative<Failure>(out));
  }
  // The clock stands still at T0 while the 100 ms limits run in real time, so the third time-out
  // dates the retry at exactly T0 + 60 s.
  EXPECT_EQ(ocr_helper::testing::this_thread().retry_at(), T0 + 60s);
  // One second before the retry is due: the request is turned away without a start, so the count
  // stays at three.
  fake_now = T0 + 59s;
  EXPECT_TRUE(std::holds_alternative<Unavailable>(ocr_helper::recognize("img", "7", false, 100ms)));
  EXPECT_EQ(fake.count("start"), 3u);
  // The checks above carry on after a failure, so this line is reached and later tests get the
  // real clock back.
  ocr_helper::testing::set_clock(nullptr);
  auto c = counts();
  EXPECT_EQ(c.reads, 4u);
  // A time-out is not counted as a fallback as well: four reads are three time-outs and one
  // fallback.
  EXPECT_EQ(c.timeouts, 3u);
  EXPECT_EQ(c.cli_fallbacks, 1u);
}

TEST_F(Recognize, ThreadEndKillsItsChild) {
  Fake fake("echo");
  EnvVar exe("MAVRIKON_OCR_HELPER", FAKE.string());
  // The helper belongs to the thread that asked. Once join returns the thread has ended, and its
  // child must already be killed and reaped.
  std::thread([] { EXPECT_TRUE(std::holds_alternative<Text>(ocr_helper::recognize("img", "7", false, 2s))); }).join();
  pid_t pid = started_pid(fake);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(HelperClient, LibraryNamedTakesTheFirstNameOfEachPrefix) {
  testing_support::TempDir dir;
  auto touch = [&](const std::string& name) { std::ofstream(dir / name) << "x"; };
  touch("libtesseract.so.5.3");
  touch("libtesseract.so.5");
  std::filesystem::create_directory(dir / "libleptonica.so.6");  // first of its prefix, not a file
  touch("libleptonica.so.7");
  touch("liblept.so.5");
  // The shorter name was created second but sorts first, so the result follows the order of names
  // and not that of creation.
  EXPECT_EQ(ocr_helper::library_named(dir.path(), {"libtesseract.so."}), dir / "libtesseract.so.5");
  // The first match for libleptonica.so. is a folder, so that prefix is given up as a whole:
  // libleptonica.so.7 is not tried, and the next prefix supplies the file.
  EXPECT_EQ(ocr_helper::library_named(dir.path(), {"libleptonica.so.", "liblept.so."}), dir / "liblept.so.5");
  EXPECT_EQ(ocr_helper::library_named(dir.path(), {"libnothing."}), std::nullopt);
  EXPECT_EQ(ocr_helper::library_named(dir / "missing", {"lib"}), std::nullopt);
}

TEST(HelperClient, ParseMode) {
  // One plus sign and leading zeros are allowed, and the value must fit the single byte that
  // carries the mode in a request: 255 passes, 256 does not. Spaces and a second sign are refused.
  EXPECT_EQ(ocr_helper::parse_mode("11"), 11);
  EXPECT_EQ(ocr_helper::parse_mode("+7"), 7);
  EXPECT_EQ(ocr_helper::parse_mode("0255"), 255);
  EXPECT_EQ(ocr_helper::parse_mode("0"), 0);
  for (auto bad : {"256", "-1", "abc", "", "+", "++1", " 7", "7 "}) EXPECT_EQ(ocr_helper::parse_mode(bad), std::nullopt) << bad;
}

}  // namespace
