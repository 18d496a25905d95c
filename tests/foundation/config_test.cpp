// The configuration file: reading with its limits, the log-level table and the start-up keys.
#include <gtest/gtest.h>

#include <fstream>

#include "config.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using logging::Level;

namespace {

YAML::Node doc(const std::string& text) { return config::parse_config(text, "test.yaml"); }

fs::path write(const testing_support::TempDir& dir, const std::string& name, const std::string& bytes) {
  auto p = dir / name;
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

}  // namespace

TEST(ConfigLogLevel, Table) {
  struct Case {
    const char* yaml;
    Level want;
  } cases[] = {
      {"log_level: '  warning '", Level::Warn},
      {"log_level: Debug", Level::Debug},
      {"log_level: WARN", Level::Warn},
      {"log_level: error", Level::Error},
      {"log_level: \"off\"", Level::Off},
      {"log_level: trace", Level::Trace},
      {"log_level: INFO", Level::Info},
      {"log_level: verbose", Level::Info},
      {"log_level: ''", Level::Info},
      {"log_level: 5", Level::Info},
      {"log_level: 2.5", Level::Info},
      {"log_level: true", Level::Info},
      {"log_level: [debug]", Level::Info},
      {"log_level: !custom debug", Level::Debug},
      {"log_level:", Level::Info},
      {"other: debug", Level::Info},
      {"- log_level: debug", Level::Info},
      {"", Level::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(config::log_level(doc(c.yaml)), c.want) << c.yaml;
}

TEST(ConfigStartupKeys, Table) {
  // The seeded log-level text keeps blanks and case as written.
  EXPECT_EQ(config::log_level_text(doc("log_level: '  warning '")), "  warning ");
  EXPECT_EQ(config::log_level_text(doc("log_level: 3")), "INFO");
  EXPECT_EQ(config::log_level_text(doc("")), "INFO");

  EXPECT_EQ(config::adb_device(doc("adb_device: emulator-5554")), "emulator-5554");
  EXPECT_EQ(config::adb_device(doc("adb_device: 5555")), "");
  EXPECT_EQ(config::adb_device(doc("adb_device: '5555'")), "5555");
  EXPECT_EQ(config::adb_device(doc("")), "");

  struct Num {
    const char* yaml;
    double want;
  } polls[] = {{"poll_interval: 2", 2.0}, {"poll_interval: 0.25", 0.25}, {"poll_interval: -1", -1.0},
               {"poll_interval: 1e1", 10.0}, {"poll_interval: '2'", 1.0}, {"poll_interval: fast", 1.0},
               {"poll_interval:", 1.0}};
  for (const auto& c : polls) EXPECT_DOUBLE_EQ(config::poll_interval(doc(c.yaml)), c.want) << c.yaml;

  struct Int {
    const char* yaml;
    long long want;
  } jitters[] = {{"click_jitter_px: 3", 3}, {"click_jitter_px: 0", 0}, {"click_jitter_px: 2.5", 10},
                 {"click_jitter_px: -4", 10}, {"click_jitter_px: 2.0", 10}, {"click_jitter_px: '3'", 10},
                 {"click_jitter_px: 0x10", 16}, {"click_jitter_px: 99999999999999999999999", 10},
                 {"", 10}};
  for (const auto& c : jitters) EXPECT_EQ(config::click_jitter_px(doc(c.yaml)), c.want) << c.yaml;
}

TEST(ConfigKey, NonMappingsAndMissingKeysAreNull) {
  EXPECT_TRUE(config::key(doc("[1, 2]"), "a").IsNull());
  EXPECT_TRUE(config::key(doc("just text"), "a").IsNull());
  EXPECT_TRUE(config::key(doc("b: 1"), "a").IsNull());
  EXPECT_EQ(config::key(doc("updates: {manifest_url: x}"), "updates")["manifest_url"].Scalar(), "x");
}

TEST(ConfigLoad, MissingFileWarnsOnce) {
  testing_support::TempDir dir;
  testing_support::LogCapture logs;
  auto d = config::load_config(dir / "config.yaml");
  EXPECT_TRUE(d.IsNull());
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, Level::Warn);
  EXPECT_EQ(recs[0].message, "Config file not found: " + (dir / "config.yaml").string() + " — using defaults");
}

TEST(ConfigLoad, ValidCommentOnlyAndEmpty) {
  testing_support::TempDir dir;
  testing_support::LogCapture logs;
  EXPECT_EQ(config::load_config(write(dir, "a.yaml", "log_level: debug\nupdates:\n  x: 1\n"))["updates"]["x"].as<int>(),
            1);
  EXPECT_TRUE(config::load_config(write(dir, "b.yaml", "# only a comment\n")).IsNull());
  EXPECT_TRUE(config::load_config(write(dir, "c.yaml", "")).IsNull());
  EXPECT_TRUE(logs.records().empty());
}

TEST(ConfigLoad, SyntaxErrorWarnsWithLineAndColumn) {
  testing_support::TempDir dir;
  testing_support::LogCapture logs;
  auto p = write(dir, "bad.yaml", "log_level: debug\nupdates: [1, 2\n");
  EXPECT_TRUE(config::load_config(p).IsNull());
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, Level::Warn);
  EXPECT_NE(recs[0].message.find("is not valid YAML (line 3, column 1)"), std::string::npos) << recs[0].message;
}

TEST(ConfigLoad, AFileThatIsThereButUnusedKeepsItsReasonForTheWindow) {
  testing_support::TempDir dir;
  testing_support::LogCapture logs;
  struct Case {
    const char* what;
    std::string bytes;  // empty: no file at all
    const char* problem;  // the start of the reason, or null when the file is fine or absent
  } cases[] = {
      {"no file", "", nullptr},
      {"a good file", "log_level: debug\n", nullptr},
      {"a syntax error", "log_level: debug\nstatic_gem: [1, 2\n", "is not valid YAML (line 3, column 1): "},
      {"Latin-1 text", "log_level: d\xe9" "bug\n", "is not valid UTF-8 text"},
      {"a file over the limit", "# " + std::string(config::CONFIG_LIMIT, 'x'), "could not be read: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto path = dir / ("c" + std::to_string(n++) + ".yaml");
    if (!c.bytes.empty()) path = write(dir, path.filename().string(), c.bytes);
    auto loaded = config::read_config(path);
    if (!c.problem) {
      EXPECT_FALSE(loaded.problem) << *loaded.problem;
      continue;
    }
    ASSERT_TRUE(loaded.problem);
    EXPECT_TRUE(loaded.problem->starts_with(c.problem)) << *loaded.problem;
    EXPECT_TRUE(loaded.document.IsNull()) << "nothing of a refused file is used";
  }
}

TEST(ConfigLoad, OversizedNonUtf8AndRelativeFilesAreNotUsed) {
  testing_support::TempDir dir;
  testing_support::LogCapture logs;
  std::string big = "log_level: debug\n# " + std::string(config::CONFIG_LIMIT, 'x') + "\n";
  EXPECT_TRUE(config::load_config(write(dir, "big.yaml", big)).IsNull());
  EXPECT_TRUE(logs.contains("is larger than 1048576 bytes"));
  EXPECT_TRUE(config::load_config(write(dir, "latin1.yaml", "log_level: d\xe9" "bug\n")).IsNull());
  // At the limit exactly the file is read.
  std::string exact = "log_level: debug\n#";
  exact += std::string(config::CONFIG_LIMIT - exact.size() - 1, 'x') + "\n";
  ASSERT_EQ(exact.size(), config::CONFIG_LIMIT);
  EXPECT_EQ(config::log_level(config::load_config(write(dir, "exact.yaml", exact))), Level::Debug);
  // A relative name would be the working folder's file: never read.
  EXPECT_TRUE(config::load_config("config.yaml").IsNull());
}

TEST(ConfigLoad, DeepNestingDoesNotCrash) {
  std::string deep(100000, '[');
  EXPECT_TRUE(doc(deep).IsNull());
}
