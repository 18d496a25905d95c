// The file log: one line per record, private file, the 5 MiB rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "config.hpp"
#include "logging.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

logging::Record rec(std::string_view message) {
  return logging::Record{logging::Level::Info, "app_lib", message, std::chrono::system_clock::now()};
}

std::size_t line_size(std::string_view message) { return logging::format_line(rec(message)).size() + 1; }

}  // namespace

TEST(LogFile, OneLinePerRecordInAPrivateFile) {
  testing_support::TempDir dir;
  auto sink = logging::open_file_sink(dir.path());
  ASSERT_TRUE(sink.has_value()) << sink.error();
  (*sink)->write(rec("first\nsecond"));
  (*sink)->write(rec("third"));
  (*sink)->flush();
  auto path = dir / "Mavrikon.log";
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = slurp(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_NE(text.find("][app_lib][INFO] first\\nsecond\n"), std::string::npos) << text;
}

TEST(LogFile, LineBreaksOfEveryKindAreEscaped) {
  struct Case {
    const char* message;
    const char* written;
  } cases[] = {
      {"a\r\nb\tc\\d", "a\\r\\nb\\tc\\\\d"},
      {"bell\x07" "del\x7f", "bell\\x07del\\x7f"},
      {"next\xC2\x85line", "next\\u0085line"},      // NEL
      {"c1\xC2\x9F" "end", "c1\\u009fend"},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u2028ps\\u2029"},
      {"stray\x85" "byte", "stray\xEF\xBF\xBD" "byte"},  // invalid UTF-8 is replaced
      {"caf\xC3\xA9 \xE2\x80\x94 \xC2\xA0ok", "caf\xC3\xA9 \xE2\x80\x94 \xC2\xA0ok"},  // text stays
  };
  for (const auto& c : cases) {
    std::string line = logging::format_line(rec(c.message));
    EXPECT_TRUE(line.ends_with(std::string("[app_lib][INFO] ") + c.written)) << line;
  }
}

TEST(LogFile, FileAtTheLimitIsDeletedAtStart) {
  testing_support::TempDir dir;
  auto path = dir / "Mavrikon.log";
  std::ofstream(path, std::ios::binary) << std::string(logging::LOG_FILE_LIMIT, 'o');
  auto sink = logging::open_file_sink(dir.path());
  ASSERT_TRUE(sink.has_value());
  (*sink)->write(rec("fresh"));
  (*sink)->flush();
  std::string text = slurp(path);
  EXPECT_EQ(text.size(), line_size("fresh"));
  EXPECT_EQ(text.find("ooo"), std::string::npos);  // no old byte left
}

TEST(LogFile, FileJustBelowTheLimitIsKeptAndFilledExactly) {
  testing_support::TempDir dir;
  auto path = dir / "Mavrikon.log";
  const std::size_t line = line_size("fits");
  std::ofstream(path, std::ios::binary) << std::string(logging::LOG_FILE_LIMIT - line, 'o');
  auto sink = logging::open_file_sink(dir.path());
  ASSERT_TRUE(sink.has_value());
  (*sink)->write(rec("fits"));
  (*sink)->flush();
  EXPECT_EQ(fs::file_size(path), logging::LOG_FILE_LIMIT);
  // The next record does not fit: a new file holding just that record.
  (*sink)->write(rec("overflow"));
  (*sink)->flush();
  std::string text = slurp(path);
  EXPECT_EQ(text.size(), line_size("overflow"));
  EXPECT_NE(text.find("] overflow\n"), std::string::npos);
}

TEST(LogFile, SmallLimitRotatesDuringARun) {
  testing_support::TempDir dir;
  auto sink = logging::open_file_sink(dir.path(), 3 * line_size("record 0"));
  ASSERT_TRUE(sink.has_value());
  for (int i = 0; i < 6; ++i) (*sink)->write(rec("record " + std::to_string(i)));
  (*sink)->flush();
  // Records 0-2 filled the file exactly; record 3 began a new one.
  std::string text = slurp(dir / "Mavrikon.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_EQ(text.find("record 2"), std::string::npos);
  EXPECT_NE(text.find("record 3"), std::string::npos);
  EXPECT_NE(text.find("record 5"), std::string::npos);
  (*sink)->write(rec("record 6"));
  (*sink)->flush();
  EXPECT_EQ(slurp(dir / "Mavrikon.log").size(), line_size("record 6"));
}

TEST(LogFile, InitLoggingUsesTheDocumentsLevel) {
  testing_support::TempDir dir;
  auto logs = dir / "logs" / "nested";
  auto doc = config::parse_config("log_level: warning\n", "t");
  ASSERT_TRUE(config::init_logging(doc, logs).has_value());
  logging::info("app_lib", "hidden {}", 1);
  logging::warn("app_lib::resources", "shown {}", 2);
  logging::flush();
  std::string text = slurp(logs / "Mavrikon.log");
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("[app_lib::resources][WARN] shown 2\n"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  logging::set_sink(nullptr);
  logging::set_level(logging::Level::Info);
}

// Records logged before the log file exists are kept and written once it opens, at the
// level then in force; beyond the bound they are counted, not kept.
TEST(LogFile, HeldRecordsReachTheFileOnceItOpens) {
  testing_support::TempDir dir;
  logging::set_level(logging::Level::Info);
  logging::hold();
  logging::warn("app_lib::resources", "early {}", 1);
  logging::info("app_lib", "early {}", 2);
  for (std::size_t i = 0; i < logging::HOLD_RECORDS; ++i) logging::warn("app_lib", "filler {}", i);
  logging::set_level(logging::Level::Warn);
  auto sink = logging::open_file_sink(dir.path());
  ASSERT_TRUE(sink.has_value());
  logging::set_sink(*sink);
  logging::warn("app_lib", "late");
  logging::flush();
  std::string text = slurp(dir / "Mavrikon.log");
  auto first = text.find("[app_lib::resources][WARN] early 1\n");
  ASSERT_NE(first, std::string::npos) << text.substr(0, 300);
  EXPECT_EQ(text.find('\n'), first + std::string_view("[app_lib::resources][WARN] early 1").size());  // line one
  EXPECT_EQ(text.find("early 2"), std::string::npos);  // below the level now in force
  EXPECT_NE(text.find("filler 997\n"), std::string::npos);
  EXPECT_EQ(text.find("filler 998\n"), std::string::npos);
  EXPECT_NE(text.find("[app_lib][WARN] 2 log records written before the log file opened were dropped\n"),
            std::string::npos);
  EXPECT_LT(text.find("filler 997"), text.find("late"));
  logging::set_sink(nullptr);
  // Holding has ended: nothing more is kept for a later sink.
  logging::warn("app_lib", "after");
  std::filesystem::create_directories(dir.path() / "second");
  auto again = logging::open_file_sink(dir.path() / "second");
  ASSERT_TRUE(again.has_value());
  logging::set_sink(*again);
  logging::flush();
  EXPECT_EQ(slurp(dir / "second" / "Mavrikon.log"), "");
  logging::set_sink(nullptr);
  logging::set_level(logging::Level::Info);
}
