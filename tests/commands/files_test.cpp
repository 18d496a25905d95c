// Backup and import, the file exports and the profile and link commands: a real store in a
// temporary folder, the in-memory shell's scripted dialog answers, the real profile service
// and the simulated phone behind the real adb client.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "commands.hpp"
#include "engine/engine.hpp"
#include "fixture.hpp"
#include "util/crypto.hpp"

namespace {

using commands_test::Device;
using commands_test::Json;
using commands_test::SERIAL;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the raw bytes with no newline translation, so whole-file comparisons are exact. A file
// that can't be opened gives an empty string rather than an error; the link test relies on that
// while it waits for its opener to write.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Creates the file or truncates an existing one. The stream closes when the function returns, so a
// command that runs next sees the complete bytes. A failed open isn't reported.
void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
// Names in the folder, hidden ones included.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before tests compare them with
  // a literal list. A temporary file left by an export would show up as an extra name.
  std::sort(out.begin(), out.end());
  return out;
}

// The eight signature bytes every PNG starts with. None of them is zero, so building the string
// from a plain literal keeps them all.
const std::string PNG_HEAD = "\x89PNG\r\n\x1a\n";

// Counts how often the engine had it drop what it read from the store.
class Reader final : public automations::Automation {
 public:
  // The counter is shared because the reader itself is moved into the engine's automation list;
  // the fixture keeps the other handle to read the count from.
  explicit Reader(std::shared_ptr<std::atomic<int>> reloads) : reloads_(std::move(reloads)) {}
  std::string_view name() const override { return "reader"; }
  std::string_view description() const override { return "Reads its records."; }
  // It stays off for good, since set_enabled does nothing. The count therefore comes from the
  // engine's notices alone, not from any run of the automation.
  bool enabled() const override { return false; }
  void set_enabled(bool) override {}
  std::vector<Json> settings_schema() const override { return {}; }
  void configure(const automations::Settings&) override {}
  void on_device_changed() override { ++*reloads_; }
  Json get_status() const override { return Json::object(); }

 private:
  std::shared_ptr<std::atomic<int>> reloads_;
};

// Fixture for the file commands. It puts an empty output folder beside the store and swaps in an
// engine whose only automation is the counting Reader, so a test can tell whether an import made
// the automations drop their records.
class Files : public Device {
 protected:
  void SetUp() override {
    // The base goes first: the lines below use the temporary folder, shell and state that it
    // provides.
    Device::SetUp();
    out_ = tmp_ / "out";
    fs::create_directory(out_);
    engine::AutomationList list;
    list.push_back(std::make_unique<Reader>(reloads_));
    // The engine gets an empty configuration and a worker callback that does nothing, so it adds
    // no claims of its own to the counts the tests check.
    state_->engine = std::make_shared<commands::EngineService>(
        app_, state_->db, YAML::Node(), [](engine::WorkerContext&) {}, automations::system_clock(), std::move(list));
  }
  void TearDown() override {
    // The engine was built on the shell and the store, so the state lets go of it before the base
    // fixture takes those down.
    state_->engine.reset();
    Device::TearDown();
  }
  int reloads() const { return reloads_->load(); }
  // Writes straight into the table, past the commands under test. The values are spliced into the
  // SQL unescaped, so they must not contain a single quote.
  void claim(const std::string& stamp, const std::string& automation, int gems) {
    raw_->exec(fmt::format("INSERT INTO claims (timestamp, automation_name, gem_type, gem_amount) VALUES ('{}', "
                           "'{}', 'gem', {})",
                           stamp, automation, gems));
  }
  // The count comes back as text, which is why tests compare it with "1" or "2" and not with a
  // number.
  std::string claim_count() { return raw_->scalar("SELECT count(*) FROM claims"); }
  // Queues the answer for one dialog. When nothing is queued the dialog counts as cancelled, and a
  // command that fails before its dialog leaves the answer unused.
  void choose(std::optional<fs::path> path) { app_->choices.push_back(std::move(path)); }
  // The shell's answer for a place that is no local file.
  void choose_elsewhere() { app_->choices.push_back(fs::path()); }
  // Counts the dialogs opened so far in this test, cancelled ones included. Zero proves that a
  // command refused its input before asking for a place.
  std::size_t dialogs() { return app_->dialogs().size(); }

  fs::path out_;
  std::shared_ptr<std::atomic<int>> reloads_ = std::make_shared<std::atomic<int>>(0);
};

// ---- backup and import ------------------------------------------------------------------------

TEST_F(Files, ABackupFileRestoresPrettyOrCompacted) {
  // Two claims and two settings go in; the import further down must report exactly these counts.
  claim("2026-03-01T10:00:00.000000Z", "static_gem", 6);
  claim("2026-03-01T11:00:00.000000Z", "claim_daily_gems", 10);
  set("poll_interval", 2);
  set("adb_device", "192.168.7.2:5555");

  choose(out_ / "backup.json");
  Json answer = json("export_database_to_file");
  // The filename in the answer is that of the chosen place, not the dated name the dialog
  // suggested.
  EXPECT_EQ(answer, (Json{{"filename", "backup.json"}, {"ok", true}, {"path", (out_ / "backup.json").string()}}));
  auto dialog = app_->dialogs().back();
  EXPECT_EQ(dialog.kind, "save");
  EXPECT_EQ(dialog.title, "Export Database Backup");
  ASSERT_EQ(dialog.filters.size(), 1u);
  EXPECT_EQ(dialog.filters[0].name, "JSON Backup");
  EXPECT_EQ(dialog.filters[0].extensions, std::vector<std::string>{"json"});
  EXPECT_EQ(dialog.text, commands::backup_file_name(std::chrono::system_clock::now()));

  std::string pretty = slurp(out_ / "backup.json");
  // The backup is indented by two spaces with "claims" as its first key, and the next check shows
  // that no newline follows the closing brace.
  EXPECT_TRUE(pretty.starts_with("{\n  \"claims\": [\n    {\n")) << pretty.substr(0, 80);
  EXPECT_EQ(pretty.back(), '}');
  Json parsed = Json::parse(pretty);
  EXPECT_EQ(parsed["claims"].size(), 2u);
  EXPECT_EQ(parsed["settings"]["poll_interval"], 2);
  // Only the backup is in the folder, so the write left no temporary beside it.
  EXPECT_EQ(listing(out_), std::vector<std::string>{"backup.json"});
  // The same data on a single line: an import must depend on the content and not on the layout.
  spit(out_ / "compact.json", parsed.dump());

  for (const char* file : {"backup.json", "compact.json"}) {
    SCOPED_TRACE(file);
    // Moves the store away from the backup, with no claims and an interval of 9 instead of 2.
    // Without this an import that did nothing would pass the checks below.
    raw_->exec("DELETE FROM claims");
    set("poll_interval", 9);
    // The backup names the device already selected: the service starts over for it all the same.
    auto g0 = generation();
    // Taken afresh for each file, because the first import already raised the count. The check
    // below asks for one notice per import, no more and no fewer.
    const int r0 = reloads();
    choose(out_ / file);
    Json restored = json("import_database_from_file");
    EXPECT_EQ(restored, (Json{{"claims_imported", 2},
                              {"filename", file},
                              {"ok", true},
                              {"path", (out_ / file).string()},
                              {"settings_imported", 2}}));
    EXPECT_EQ(app_->dialogs().back().title, "Import Database Backup");
    EXPECT_EQ(app_->dialogs().back().kind, "open");
    EXPECT_EQ(claim_count(), "2");
    EXPECT_EQ(db().get_setting("poll_interval").value(), Json(2));
    EXPECT_GT(generation(), g0);
    EXPECT_EQ(reloads(), r0 + 1) << "the automations read the imported records";
    // The selection is read from the profile service and not from the settings table, so this
    // shows that the service holds the device named in the backup.
    EXPECT_EQ(state_->profiles->snapshot().selected_device, "192.168.7.2:5555");
  }
}

TEST_F(Files, AnEmptyStoreStillWritesAWholeBackup) {
  std::string text = commands::backup_text(Json::parse(R"({"claims":[],"exported_at":"x","settings":{},"version":2})"));
  // Empty lists and objects stay on one line as [] and {}, even though the rest is indented.
  EXPECT_EQ(text, "{\n  \"claims\": [],\n  \"exported_at\": \"x\",\n  \"settings\": {},\n  \"version\": 2\n}");
  // Text outside ASCII is written as UTF-8 and not as an escape sequence.
  EXPECT_EQ(commands::backup_text(Json{{"a", "\u00e9"}}), "{\n  \"a\": \"\u00e9\"\n}");
  // The name is the UTC date, whatever the local one.
  auto late = std::chrono::sys_days{std::chrono::year{2025} / 3 / 7} + 23h + 59min;
  // One minute before midnight UTC still belongs to the 7th, and month and day are padded to two
  // digits.
  EXPECT_EQ(commands::backup_file_name(late), "mavrikon_backup_2025-03-07.json");
  // The command gives the same shape for a fresh store: an empty list of claims, not null or a
  // missing key.
  Json backup = json("export_database");
  EXPECT_EQ(backup["claims"], Json::array());
  EXPECT_EQ(backup["version"], 2);
}

TEST_F(Files, ACancelledDialogChangesNothing) {
  // One claim is stored so that an import which cleared the table before asking for a file would
  // be noticed.
  claim("2026-03-01T10:00:00.000000Z", "static_gem", 6);
  // No answer is queued, so both dialogs are cancelled. A cancel is an ordinary answer with ok
  // false, not a failed command.
  EXPECT_EQ(text("export_database_to_file"), R"({"cancelled":true,"ok":false})");
  EXPECT_EQ(text("import_database_from_file"), R"({"cancelled":true,"ok":false})");
  EXPECT_EQ(dialogs(), 2u);
  EXPECT_TRUE(listing(out_).empty());
  EXPECT_EQ(claim_count(), "1");
  EXPECT_EQ(reloads(), 0) << "nothing imported: the automations keep what they hold";
}

TEST_F(Files, AFailedBackupWriteKeepsTheOldFileAndLeavesNoTemporary) {
  // Sets up a folder where the file should go and a plain file used as if it were a folder. The
  // third case needs no setup, as its parent folder is simply absent.
  fs::create_directory(out_ / "taken");
  spit(out_ / "plain", "old");
  spit(out_ / "kept.json", "old backup");
  struct Case {
    fs::path target;
    std::string error;
  };
  const Case cases[] = {
      {out_ / "taken", "Could not write backup: Is a directory"},
      {out_ / "plain" / "b.json", "Could not write backup: Not a directory"},
      {out_ / "missing" / "b.json", "Could not write backup: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    choose(c.target);
    EXPECT_EQ(text("export_database_to_file"), "FAIL: " + c.error);
    // Compares the whole listing after each failure, hidden names included, so a leftover
    // temporary of any name would fail the test.
    EXPECT_EQ(listing(out_), (std::vector<std::string>{"kept.json", "plain", "taken"}));
  }
  // The file that stood in for a parent folder must come through the failed write with its bytes
  // unchanged.
  EXPECT_EQ(slurp(out_ / "plain"), "old");
  // Over an existing file the new backup replaces it whole.
  choose(out_ / "kept.json");
  json("export_database_to_file");
  // Parsing the whole file would fail on any remainder of the old text, so this also proves that
  // nothing of it is left.
  EXPECT_EQ(Json::parse(slurp(out_ / "kept.json"))["version"], 2);
  EXPECT_EQ(listing(out_), (std::vector<std::string>{"kept.json", "plain", "taken"}));
}

TEST_F(Files, ABackupNoImportWouldReadIsNotWritten) {
  // A text of spaces is no JSON, yet it is accepted at exactly the limit: write_backup_file judges
  // the size and not the content.
  std::string exact(commands::BACKUP_LIMIT, ' ');
  ASSERT_TRUE(commands::write_backup_file(out_ / "exact.json", exact));
  EXPECT_EQ(fs::file_size(out_ / "exact.json"), commands::BACKUP_LIMIT);
  // One byte more is refused, and no file appears under the target name.
  auto over = commands::write_backup_file(out_ / "over.json", exact + " ");
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().starts_with("Could not write backup: ")) << over.error();
  EXPECT_FALSE(fs::exists(out_ / "over.json"));

  // A store whose backup would be over the limit is refused before any place is asked for.
  raw_->exec("INSERT INTO settings (key, value_json) VALUES ('huge', json_quote(hex(zeroblob(33554433))))");
  // The stored value is 33554433 zero bytes in hex, which makes 67108866 digits, two more than 64
  // MiB, before the rest of the backup is added. The answer queued here is never used, as the
  // dialog count of zero confirms.
  choose(out_ / "huge.json");
  auto refused = text("export_database_to_file");
  // Both figures read 64 MiB because the backup exceeds the limit by too little to show in whole
  // mebibytes.
  EXPECT_TRUE(refused.starts_with("FAIL: Could not write backup: the backup is 64 MiB, larger than the 64 MiB"))
      << refused.substr(0, 200);
  EXPECT_EQ(dialogs(), 0u);
  EXPECT_FALSE(fs::exists(out_ / "huge.json"));
}

TEST_F(Files, BackupFilesAreReadWithinTheLimitAndParsedStrictly) {
  // Holds one setting and no device, so an accepted file reports one imported setting and moves
  // the interval from 1 to 3.
  const std::string good = R"({"claims":[],"settings":{"poll_interval":3}})";
  fs::create_directory(out_ / "folder");
  ASSERT_EQ(::mkfifo((out_ / "fifo").c_str(), 0600), 0);
  // The link is made before its target exists and dangles until the next line writes good.json.
  fs::create_symlink(out_ / "good.json", out_ / "link.json");
  spit(out_ / "good.json", good);
  spit(out_ / "two.json", good + good);
  // Twenty bytes end inside the "settings" key, so the JSON breaks off in the middle of a string.
  spit(out_ / "cut.json", good.substr(0, 20));
  // Both "claims" lists are empty and equal, yet the repeated key alone is enough for a refusal.
  spit(out_ / "dup.json", R"({"claims":[],"settings":{},"claims":[]})");
  spit(out_ / "array.json", "[]");
  spit(out_ / "nosettings.json", R"({"claims":[]})");
  // Newlines after the value are valid JSON white space, so the padded file parses at exactly the
  // limit. The next file has one more newline and is refused for its size alone.
  std::string padded = good + std::string(commands::BACKUP_LIMIT - good.size(), '\n');
  spit(out_ / "exact.json", padded);
  spit(out_ / "over.json", padded + "\n");
  struct Case {
    const char* file;
    std::string want;  // "FAIL: ..." or the settings_imported count
  };
  const Case cases[] = {
      {"good.json", "1"},
      {"link.json", "1"},
      {"exact.json", "1"},
      {"over.json", "FAIL: Backup file is too large (64 MiB; the limit is 64 MiB)"},
      {"missing.json", "FAIL: Could not read backup: No such file or directory"},
      {"folder", "FAIL: Could not read backup: Is a directory"},
      // A FIFO would hold the worker until someone writes to it; it is refused at once.
      {"fifo", "FAIL: Could not read backup: Invalid argument"},
      {"two.json", "FAIL: Invalid backup file: "},
      {"cut.json", "FAIL: Invalid backup file: "},
      {"dup.json", "FAIL: Invalid backup file: "},
      {"array.json", "FAIL: 'claims' must be a list"},
      {"nosettings.json", "FAIL: 'settings' must be a dict"},
  };
  set("adb_device", SERIAL);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    set("poll_interval", 1);
    set("adb_device", "192.168.7.2:5555");
    // Taken after the settings are put back, so that the baseline already includes whatever those
    // changes did to the generation.
    auto g0 = generation();
    const int r0 = reloads();
    choose(out_ / c.file);
    std::string got = text("import_database_from_file");
    // Failures are compared by their beginning, since a parse failure adds its own details after
    // "Invalid backup file: ".
    if (c.want.starts_with("FAIL")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
      // A refused file must leave no trace: the setting, the device generation and the
      // automations' records all stay as they were.
      EXPECT_EQ(db().get_setting("poll_interval").value(), Json(1));
      EXPECT_EQ(generation(), g0);
      EXPECT_EQ(reloads(), r0);
    } else {
      EXPECT_EQ(Json::parse(got)["settings_imported"], std::stoi(c.want)) << got;
      EXPECT_EQ(db().get_setting("poll_interval").value(), Json(3));
      // This backup names no device at all, yet the generation still rises after a successful
      // import.
      EXPECT_GT(generation(), g0);
      EXPECT_EQ(reloads(), r0 + 1);
    }
  }
}

TEST_F(Files, ImportingAValueRestoresOnlyAWholeBackup) {
  claim("2026-03-01T10:00:00.000000Z", "static_gem", 6);
  // Exported before the refusals, then used as the valid payload at the end.
  Json backup = json("export_database");
  struct Case {
    std::string payload;
    std::string want;
  };
  // Anything that is not an object fails on 'claims', the same message as for an object without
  // that key. Only once 'claims' is a list does 'settings' get its own message.
  const Case cases[] = {
      {"null", "FAIL: 'claims' must be a list"},
      {"[]", "FAIL: 'claims' must be a list"},
      {R"({"settings":{}})", "FAIL: 'claims' must be a list"},
      {R"({"claims":[]})", "FAIL: 'settings' must be a dict"},
      {R"({"claims":[],"settings":[]})", "FAIL: 'settings' must be a dict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto g0 = generation();
    // The payload is spliced in as raw JSON, so null and bare lists reach the command as they are.
    EXPECT_EQ(text("import_database", R"({"payload":)" + c.payload + "}"), c.want);
    EXPECT_EQ(claim_count(), "1");
    EXPECT_EQ(generation(), g0);
    EXPECT_EQ(reloads(), 0);
  }
  // An absent payload is not the same as a null one: it fails while the arguments are read, before
  // the backup checks run.
  EXPECT_EQ(text("import_database", "{}"),
            "FAIL: invalid args `payload` for command `import_database`: command import_database missing required key "
            "payload");
  // The exported backup had no settings, so the device added here is the single one counted in the
  // answer. It equals the current selection, yet the import must still start the profile service
  // over.
  backup["settings"]["adb_device"] = "192.168.7.2:5555";
  set("adb_device", "192.168.7.2:5555");
  auto g0 = generation();
  // With the table emptied, the backed-up claim is new to the store and counts as imported, not
  // skipped.
  raw_->exec("DELETE FROM claims");
  Json result = json("import_database", Json{{"payload", backup}}.dump());
  // Importing a value also reports skipped counts, which the answer of the file command doesn't
  // carry.
  EXPECT_EQ(result, (Json{{"claims_imported", 1}, {"claims_skipped", 0}, {"settings_imported", 1},
                          {"settings_skipped", 0}}));
  EXPECT_EQ(claim_count(), "1");
  EXPECT_GT(generation(), g0);
  EXPECT_EQ(reloads(), 1) << "the automations read the imported records";
  EXPECT_EQ(state_->profiles->snapshot().selected_device, "192.168.7.2:5555");
}

// ---- activity log -------------------------------------------------------------------------------

TEST_F(Files, TheActivityLogIsWrittenAsGivenOrRefusedBeforeAnyDialog) {
  // The last text is an ideographic space, a no-break space and a line separator: Unicode white
  // space counts as blank, not just the ASCII kind.
  for (const char* blank : {"", " \n\t\r\n ", "\u3000\u00a0\u2028"}) {
    EXPECT_EQ(text("export_activity_log", Json{{"text", blank}}.dump()),
              "FAIL: There are no activity entries to export");
  }
  EXPECT_EQ(dialogs(), 0u);

  // The old file is far longer than the new log, so any bytes left over from it would show in the
  // comparison.
  spit(out_ / "log.txt", std::string(1000, 'x'));
  choose(out_ / "log.txt");
  // The blank lines and leading spaces must reach the file. The blank check decides only whether
  // to export and trims nothing from what is written.
  const std::string log = "\n\n  12:00 claimed\n\n";
  EXPECT_EQ(text("export_activity_log", Json{{"text", log}}.dump()), R"({"filename":"log.txt","ok":true})");
  EXPECT_EQ(slurp(out_ / "log.txt"), log);
  auto dialog = app_->dialogs().back();
  EXPECT_EQ(dialog.title, "Save Activity Log");
  EXPECT_EQ(dialog.filters[0].name, "Text log");
  EXPECT_EQ(dialog.filters[0].extensions, std::vector<std::string>{"txt"});
  // The middle of the name depends on the moment of the export, so only its ends are checked here.
  // The fixed time below covers the full form, with 14:15:03 becoming 141503.
  EXPECT_TRUE(dialog.text.starts_with("mavrikon-log-") && dialog.text.ends_with(".txt")) << dialog.text;
  auto stamp = std::chrono::sys_days{std::chrono::year{2025} / 3 / 7} + 14h + 15min + 3s;
  EXPECT_EQ(commands::activity_log_file_name(stamp), "mavrikon-log-2025-03-07-141503.txt");

  choose(out_ / "missing" / "log.txt");
  EXPECT_EQ(text("export_activity_log", R"({"text":"x"})"),
            "FAIL: Could not save activity log: No such file or directory");
  // The failed write used up its queued answer, so this dialog finds none and is cancelled.
  EXPECT_EQ(text("export_activity_log", R"({"text":"x"})"), R"({"cancelled":true,"ok":false})");
}

// ---- share images ------------------------------------------------------------------------------

TEST(Base64, StrictDecodingNamesTheFirstFault) {
  struct Case {
    const char* text;
    const char* want;  // "=bytes" or the reason
  };
  // Symbols are reported by their decimal byte value and offsets count from zero. In "Zm9=" the
  // symbol 9 has the value 61, binary 111101: three symbols carry 18 bits for two bytes, and the
  // two spare bits are 01 instead of zero. In "Zh==" the h has the value 33, binary 100001, which
  // leaves 0001 in the four spare bits.
  const Case cases[] = {
      {"", "="},
      {"Zm9v", "=foo"},
      {"Zm8=", "=fo"},
      {"Zg==", "=f"},
      {"Zm9", "Invalid input length: 3"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Z===", "Invalid padding"},
      {"====", "Invalid padding"},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm=v", "Invalid symbol 61, offset 2."},
      {"Zm9v-_==", "Invalid symbol 45, offset 4."},
      // Several faults: the symbol first, then the length, then the padding, then the last symbol.
      {"Z\x80h", "Invalid symbol 128, offset 1."},
      {"Zh=", "Invalid input length: 3"},
      {"Zh=====", "Invalid input length: 7"},
      {"Zh======", "Invalid padding"},
  };
  for (const auto& c : cases) {
    auto got = commands::decode_base64_strict(c.text);
    // A leading equals sign marks success and the rest is the expected output, so "=" alone means
    // empty output. None of the reasons begins with that sign.
    if (c.want[0] == '=') {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, c.want + 1);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.want) << c.text;
    }
  }
  // Every byte value goes through once, zero and those above 127 included. As 256 leaves a
  // remainder of 1 when divided by 3, the encoded text also ends in padding.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(commands::decode_base64_strict(util::base64_encode(all)).value(), all);
}

// Builds the object form of an image. The command also takes a list of name and data, which a
// later test mixes with this one.
Json image(const std::string& name, const std::string& data) { return Json{{"name", name}, {"data", data}}; }
// Only the signature is genuine and the tail is arbitrary, which is enough because the checks look
// no further than the first eight bytes.
std::string png64(const std::string& tail = "body") { return util::base64_encode(PNG_HEAD + tail); }

TEST(ShareImages, ChecksRunInListOrderAndTheFirstFaultEnds) {
  struct Case {
    Json images;
    const char* want;  // "" when accepted
  };
  // Accepted names have two digits, a hyphen, a part in lower case and ".png". A repeated name
  // gets the same message as a malformed one, and control characters are escaped in it. The name
  // with a zero byte is built with an explicit length of 9, since the conversion from a literal
  // would stop at that byte. A signature cut to seven bytes is no PNG.
  std::vector<Case> cases = {
      {Json::array(), "There are no profile images to export"},
      {Json::array({image("01-a.png", png64())}), ""},
      {Json::array({image("01-overview-2.png", "data:image/png;base64," + png64())}), ""},
      {Json::array({image("1-a.png", png64())}), "Invalid profile image name: \"1-a.png\""},
      {Json::array({image("01-.png", png64())}), "Invalid profile image name: \"01-.png\""},
      {Json::array({image("01-A.png", png64())}), "Invalid profile image name: \"01-A.png\""},
      {Json::array({image("01_a.png", png64())}), "Invalid profile image name: \"01_a.png\""},
      {Json::array({image("01-a.PNG", png64())}), "Invalid profile image name: \"01-a.PNG\""},
      {Json::array({image("../01-a.png", png64())}), "Invalid profile image name: \"../01-a.png\""},
      {Json::array({image("01-a.png", png64()), image("01-a.png", png64())}),
       "Invalid profile image name: \"01-a.png\""},
      {Json::array({image("01-\"\\\t\n\r\x01\x7f\u0085.png", png64())}),
       "Invalid profile image name: \"01-\\\"\\\\\\t\\n\\r\\u{1}\\u{7f}\\u{85}.png\""},
      {Json::array({image(std::string("01-a\0.png", 9), png64())}), "Invalid profile image name: \"01-a\\0.png\""},
      // Another image type's prefix stays and its colon is no Base64 symbol.
      {Json::array({image("01-a.png", "data:image/jpeg;base64," + png64())}),
       "01-a.png is not valid base64: Invalid symbol 58, offset 4."},
      {Json::array({image("01-a.png", util::base64_encode("GIF89a-body"))}), "01-a.png is not a PNG image"},
      {Json::array({image("01-a.png", util::base64_encode(PNG_HEAD.substr(0, 7)))}), "01-a.png is not a PNG image"},
      // The first faulty image is named; a later one is never looked at.
      {Json::array({image("01-a.png", png64()), image("02-b.png", "@@@@"), image("x", "")}),
       "02-b.png is not valid base64: Invalid symbol 64, offset 0."},
  };
  // Forty images is the most allowed. The extra one has a valid, unused name and good data, so the
  // count is the only thing left to refuse.
  Json forty = Json::array(), forty_one;
  for (int i = 0; i < 40; ++i) forty.push_back(image(fmt::format("{:02}-p.png", i), png64()));
  forty_one = forty;
  forty_one.push_back(image("99-p.png", png64()));
  cases.push_back({forty, ""});
  cases.push_back({forty_one, "Too many profile images (41)"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.images.dump().substr(0, 120));
    auto got = commands::decode_share_images(c.images);
    // An empty reason means that the images are accepted.
    if (!*c.want) {
      ASSERT_TRUE(got) << got.error();
      ASSERT_EQ(got->size(), c.images.size());
      EXPECT_EQ(got->front().name, c.images[0]["name"]);
      // Holds for the data URL case too, so the prefix was removed before decoding.
      EXPECT_EQ(got->front().bytes, PNG_HEAD + "body");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

TEST(ShareImages, LengthsAreCheckedBeforeDecodingAndTotalsAfterEachImage) {
  // A text of exactly the largest length passes the length check and is then decoded.
  std::string longest = png64() + std::string(commands::SHARE_IMAGE_BASE64_MAX - png64().size(), 'A');
  // The PNG text is 16 characters with no padding, so the run of A that follows starts on a
  // four-character boundary. The last group now decodes to one byte instead of three, which is why
  // the size below is two short of the full three quarters.
  longest.replace(longest.size() - 4, 4, "AA==");
  // With one more character the length is no multiple of four either. The answer is still "too
  // large", so the length check runs before the decoder.
  EXPECT_EQ(commands::decode_share_images(Json::array({image("01-a.png", longest + "A")})).error(),
            "01-a.png is too large");
  auto decoded = commands::decode_share_images(Json::array({image("01-a.png", longest)}));
  ASSERT_TRUE(decoded) << decoded.error().substr(0, 200);
  EXPECT_EQ((*decoded)[0].bytes.size(), commands::SHARE_IMAGE_BASE64_MAX / 4 * 3 - 2);
  // In numbers: 22369624 characters make 5592406 groups, or 16777218 bytes, and two fewer is
  // exactly 16 MiB.
  EXPECT_EQ((*decoded)[0].bytes.size(), 16u << 20);

  // Twelve images of 16 MiB make the whole allowance; one more byte is refused.
  Json images = Json::array();
  for (int i = 0; i < 11; ++i) images.push_back(image(fmt::format("{:02}-a.png", i), longest));
  // Eight signature bytes and 16 MiB less 16 bytes of filler leave room for eight more bytes. The
  // next image is a bare signature and fills exactly that, so thirteen images add up to twelve
  // times 16 MiB.
  images.push_back(image("11-a.png", util::base64_encode(PNG_HEAD + std::string((16u << 20) - 16, 'x'))));
  images.push_back(image("12-a.png", util::base64_encode(PNG_HEAD)));
  auto all = commands::decode_share_images(images);
  ASSERT_TRUE(all) << all.error().substr(0, 200);
  std::size_t total = 0;
  for (const auto& i : *all) total += i.bytes.size();
  EXPECT_EQ(total, commands::SHARE_IMAGES_TOTAL_MAX);
  // Only the last image grows, by one byte, and every image is fine by itself. The message names
  // none of them, as the fault lies in the total.
  images.back() = image("12-a.png", util::base64_encode(PNG_HEAD + "x"));
  EXPECT_EQ(commands::decode_share_images(images).error(), "The profile images are too large to export");
}

// Four files come to 4104 bytes and the third to 8200, signature included. The failed-write test
// sets its file size limit between the two.
std::vector<commands::ShareImage> five() {
  std::vector<commands::ShareImage> out;
  // The third is the one large image.
  for (int i = 1; i <= 5; ++i)
    out.push_back({fmt::format("0{}-page.png", i), PNG_HEAD + std::string(i == 3 ? 8192 : 4096, 'p')});
  return out;
}

TEST_F(Files, ShareImagesLandInTheNextFreeDatedFolder) {
  auto first = commands::write_share_images(out_, "2026-02-03", five());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, out_ / "mavrikon-stats-2026-02-03");
  EXPECT_EQ(listing(*first),
            (std::vector<std::string>{"01-page.png", "02-page.png", "03-page.png", "04-page.png", "05-page.png"}));
  EXPECT_EQ(slurp(*first / "03-page.png"), PNG_HEAD + std::string(8192, 'p'));
  // The second name is taken by a plain file and not by a folder. It is skipped all the same, and
  // the images go to the folder ending in 3.
  spit(out_ / "mavrikon-stats-2026-02-03-2", "a file takes the name too");
  auto third = commands::write_share_images(out_, "2026-02-03", five());
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(*third, out_ / "mavrikon-stats-2026-02-03-3");
  // Takes the remaining names up to 100. The search ends there, and the error names the last
  // folder tried instead of going on to 101.
  for (int n = 4; n <= 100; ++n) fs::create_directory(out_ / fmt::format("mavrikon-stats-2026-02-03-{}", n));
  EXPECT_EQ(commands::write_share_images(out_, "2026-02-03", five()).error(),
            fmt::format("Could not create {}: File exists", (out_ / "mavrikon-stats-2026-02-03-100").string()));
  // A missing parent fails at the first name, the one without a number: only a name already in use
  // makes the search move on.
  EXPECT_EQ(commands::write_share_images(out_ / "gone", "2026-02-03", five()).error(),
            fmt::format("Could not create {}: No such file or directory",
                        (out_ / "gone" / "mavrikon-stats-2026-02-03").string()));
}

TEST_F(Files, AFailedImageWriteRemovesTheNewFolder) {
  // A file size limit lets the 4 KiB images through and stops the third, larger one; it lives only
  // in a child process, where the signal it raises is ignored so the write fails instead.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The default action of this signal ends the process. With it ignored, the write past the
    // limit returns an error that the code under test can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit lies between 4104 and 8200 bytes, so two images are already in the folder when the
    // third fails.
    rlimit limit{4200, 4200};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = commands::write_share_images(out_, "2026-02-03", five());
    // The exit code carries the result to the parent: 0 for the expected error, 1 for an
    // unexpected success, 2 for any other message. The child then leaves through _exit, which
    // skips the fixture's teardown and the rest of the test run.
    int code = written ? 1 : written.error() == "Could not save 03-page.png: File too large" ? 0 : 2;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal would have no exit code to read, so that is ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The images written before the failure are gone along with their folder; the parent sees this
  // because both processes share the file system.
  EXPECT_TRUE(listing(out_).empty());
}

TEST_F(Files, ShareImagesAreCheckedBeforeTheFolderIsAsked) {
  EXPECT_EQ(text("export_share_images", R"({"images":[{"name":"01-a.png","data":"@"}]})"),
            "FAIL: 01-a.png is not valid base64: Invalid symbol 64, offset 0.");
  EXPECT_EQ(text("export_share_images", R"({"images":[["01-a.png"]]})"),
            "FAIL: invalid args `images` for command `export_share_images`: invalid length 1, expected struct "
            "ShareImage with 2 elements");
  // Only the first 70 characters are compared, which is exactly the length of the expected text;
  // the details after "invalid" are left open.
  EXPECT_EQ(text("export_share_images", R"({"images":[{"name":"01-a.png","data":5}]})").substr(0, 70),
            "FAIL: invalid args `images` for command `export_share_images`: invalid");
  EXPECT_EQ(dialogs(), 0u);
  // One image in the list form and one in the object form; both are accepted in the same call.
  Json images = Json::array({Json::array({"01-a.png", png64()}), image("02-b.png", png64("two"))});
  // No answer is queued, so this run is cancelled after passing the checks and shows which kind of
  // dialog was opened. The next run gets the folder.
  EXPECT_EQ(text("export_share_images", Json{{"images", images}}.dump()), R"({"cancelled":true,"ok":false})");
  EXPECT_EQ(app_->dialogs().back().kind, "folder");
  EXPECT_EQ(app_->dialogs().back().title, "Choose where to save your profile images");
  choose(out_);
  Json answer = json("export_share_images", Json{{"images", images}}.dump());
  EXPECT_EQ(answer["count"], 2);
  EXPECT_EQ(answer["ok"], true);
  fs::path folder = answer["path"].get<std::string>();
  EXPECT_EQ(folder.parent_path(), out_);
  // The folder carries the current date, so only the start of the year is fixed here.
  EXPECT_TRUE(folder.filename().string().starts_with("mavrikon-stats-20")) << folder;
  EXPECT_EQ(slurp(folder / "02-b.png"), PNG_HEAD + "two");
}

// ---- the game's tool export --------------------------------------------------------------------

TEST(ToolExportName, TheSerialIsRewrittenForTheFileName) {
  struct Case {
    const char* serial;
    const char* name;
  };
  // Letters, digits, hyphens and underscores stay, and every other character becomes one hyphen.
  // It counts characters and not bytes: the last serial has three characters of two, three and
  // four bytes and gets three hyphens, which follow the one already in the name.
  const Case cases[] = {{"192.168.1.20:5555", "tool_export-192-168-1-20-5555.json"},
                        {"emulator-5554", "tool_export-emulator-5554.json"},
                        {"R5_CT", "tool_export-R5_CT.json"},
                        {"a/b c", "tool_export-a-b-c.json"},
                        {"\u00e9\u4e2d\U0001F600x", "tool_export----x.json"}};
  for (const auto& c : cases) EXPECT_EQ(commands::tool_export_file_name(c.serial), c.name);
}

TEST_F(Files, TheGameSaveIsCopiedAsItIsFromTheSelectedDevice) {
  // The repeated key, the uneven spacing and the final newline would not survive parsing and
  // writing again, so an equal file proves a copy byte for byte.
  const std::string exported = "{\"ExportVersion\": 5,\n \"PlayfabID\": \"zz9\", \"a\": 1, \"a\": 2}\n";
  phone_->put_file(adb::TOOL_EXPORT_PATH, exported, SERIAL);
  set("adb_device", SERIAL);
  choose(out_ / "save.json");
  Json answer = json("export_game_save_to_file");
  EXPECT_EQ(answer, (Json{{"bytes", exported.size()}, {"device", SERIAL}, {"ok", true},
                          {"path", (out_ / "save.json").string()}}));
  EXPECT_EQ(slurp(out_ / "save.json"), exported);
  auto dialog = app_->dialogs().back();
  EXPECT_EQ(dialog.title, "Export game save");
  EXPECT_EQ(dialog.text, "tool_export-SIM0001.json");
  EXPECT_EQ(dialog.filters[0].name, "JSON");
  EXPECT_EQ(listing(out_), std::vector<std::string>{"save.json"});
}

TEST_F(Files, TheGameSaveExportRefusesWhatItCannotCopyWhole) {
  set("adb_device", SERIAL);
  spit(out_ / "save.json", "old");
  fs::create_directory(out_ / "taken");
  struct Case {
    const char* file;  // put on the phone; nullptr: none there
    bool denied;
    fs::path target;
    std::string want;
  };
  // The phone holds a complete export in each case, so the chosen destination is what fails.
  const Case cases[] = {
      {"{}", false, "/", "FAIL: Save destination has no parent folder"},
      {"{}", false, out_ / "taken", "FAIL: Could not write game save: Is a directory"},
      {"{}", false, out_ / "missing" / "x.json", "FAIL: Could not write game save: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string() + " " + (c.file ? c.file : "(none)"));
    // Clears what the previous case left on the phone, so each case starts from the same state.
    phone_->call("remove_file", {{"path", adb::TOOL_EXPORT_PATH}, {"serial", SERIAL}});
    if (c.file)
      phone_->call("put_file", {{"path", adb::TOOL_EXPORT_PATH}, {"text", c.file}, {"denied", c.denied},
                                {"serial", SERIAL}});
    choose(c.target);
    std::string got = text("export_game_save_to_file");
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    EXPECT_GT(got.size(), std::string("FAIL: ").size());
    // A failed export must leave the neighbouring file and the folder listing as they were.
    EXPECT_EQ(slurp(out_ / "save.json"), "old");
    EXPECT_EQ(listing(out_), (std::vector<std::string>{"save.json", "taken"}));
  }
}

TEST_F(Files, WithoutAUsableDeviceNoDialogOpens) {
  // Neither name is the simulated phone's serial.
  for (const char* device : {"192.168.7.2:5555", "NOPE"}) {
    set("adb_device", device);
    // An unusable device is reported as an ordinary answer with ok false and a reason, exactly two
    // keys, while a failed write makes the whole command fail.
    Json answer = json("export_game_save_to_file");
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    EXPECT_TRUE(answer["error"].is_string() && !answer["error"].get<std::string>().empty()) << answer.dump();
    EXPECT_EQ(answer.size(), 2u);
  }
  EXPECT_EQ(dialogs(), 0u);
}

TEST_F(Files, WithoutAWholeToolExportTheReasonComesBeforeAnyDialog) {
  set("adb_device", SERIAL);
  struct Case {
    const char* file;  // put on the phone; nullptr: none there
    bool denied;
    std::string want;  // the answer's error begins with it
  };
  // A cut object, two values in a row and a byte order mark before valid JSON all count as
  // incomplete. For the unreadable file the expected text is empty, which matches any beginning;
  // the check after it then requires that some reason is given.
  const Case cases[] = {
      {nullptr, false, std::string(commands::TOOL_EXPORT_MISSING)},
      {"{\"ExportVersion\": 7", false, std::string(commands::TOOL_EXPORT_INCOMPLETE)},
      {"{} {}", false, std::string(commands::TOOL_EXPORT_INCOMPLETE)},
      {"\xEF\xBB\xBF{}", false, std::string(commands::TOOL_EXPORT_INCOMPLETE)},
      {"{}", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(none)");
    phone_->call("remove_file", {{"path", adb::TOOL_EXPORT_PATH}, {"serial", SERIAL}});
    if (c.file)
      phone_->call("put_file", {{"path", adb::TOOL_EXPORT_PATH}, {"text", c.file}, {"denied", c.denied},
                                {"serial", SERIAL}});
    Json answer = json("export_game_save_to_file");
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    ASSERT_TRUE(answer["error"].is_string()) << answer.dump();
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(c.want)) << answer.dump();
    EXPECT_FALSE(answer["error"].get<std::string>().empty());
  }
  EXPECT_EQ(dialogs(), 0u) << "no file is asked for when there is nothing to save";
  EXPECT_EQ(listing(out_), std::vector<std::string>{});
}

// ---- every dialog ------------------------------------------------------------------------------

// A place the dialog answered that is no local file is no cancel: every file command fails and
// touches nothing.
TEST_F(Files, APlaceThatIsNoLocalFileFails) {
  claim("2026-03-01T10:00:00.000000Z", "static_gem", 6);
  phone_->put_file(adb::TOOL_EXPORT_PATH, "{}", SERIAL);
  set("adb_device", SERIAL);
  // Every command gets input that passes its own checks, so each one reaches its dialog and fails
  // on the answer alone.
  struct Case {
    const char* command;
    std::string args;
  } cases[] = {
      {"export_database_to_file", "{}"},
      {"import_database_from_file", "{}"},
      {"export_activity_log", R"({"text":"12:00 started"})"},
      {"export_share_images", Json{{"images", Json::array({image("01-a.png", png64())})}}.dump()},
      {"export_game_save_to_file", "{}"},
  };
  for (const auto& c : cases) {
    choose_elsewhere();
    EXPECT_EQ(text(c.command, c.args), "FAIL: The chosen location is not a local file") << c.command;
  }
  // One dialog per command: none gave up before asking, and none asked a second time after the
  // unusable answer.
  EXPECT_EQ(dialogs(), std::size(cases));
  EXPECT_TRUE(listing(out_).empty());
  EXPECT_EQ(claim_count(), "1");
}

// ---- profile and links -------------------------------------------------------------------------

class Profile : public Files {
 protected:
  // Waits until the profile service has settled on a profile from the phone. A loaded machine
  // slows the worker down, so only a worker that has stopped going counts as stuck: two
  // minutes with no new command reaching the phone and no change in the snapshot.
  Json settled() {
    // Polls the snapshot until neither the flag nor the status says that a refresh is going on.
    // The remembered text starts empty, so the first unfinished pass counts as news and sets the
    // clock.
    Json j;
    std::string said;
    std::size_t sent = 0;
    auto heard = std::chrono::steady_clock::now();
    for (;;) {
      j = json("get_game_profile");
      if (j["refreshing"] == false && j["status"] != "refreshing") return j;
      const std::size_t now_sent = phone_->commands(SERIAL).size();
      const auto now = std::chrono::steady_clock::now();
      // Either sign of life restarts the two minutes: another command received by the phone or a
      // snapshot that reads differently.
      if (now_sent != sent || j.dump() != said) {
        sent = now_sent;
        said = j.dump();
        heard = now;
      } else if (now - heard > 120s) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    // Records the failure without ending the test, then returns the last snapshot, so the caller's
    // own checks still run and show what it held.
    ADD_FAILURE() << "the profile never settled: " << j.dump().substr(0, 500);
    return j;
  }
};

TEST_F(Profile, TheSnapshotAndTheToolExportComeFromTheService) {
  set("adb_device", SERIAL);
  phone_->put_file(adb::GAME_SAVE_PATH, "encrypted bytes", SERIAL);
  // Kept as text because the check below looks at the key order: the answer has to begin with
  // "age_seconds", which parsing would not show.
  std::string first = text("get_game_profile");
  Json snapshot = Json::parse(first);
  EXPECT_EQ(snapshot["selected_device"], SERIAL);
  EXPECT_EQ(first.substr(0, 15), R"({"age_seconds":)");
  // Nothing is known yet: no tool export.
  settled();
  // Having no export is a normal answer with both fields null, not an error.
  EXPECT_EQ(text("get_game_tool_export"), R"({"export":null,"meta":null})");

  const std::string exported = R"({"ExportVersion": 5, "PlayfabID": "zz9", "CardLevel": [2, 4]})";
  phone_->put_file(adb::TOOL_EXPORT_PATH, exported, SERIAL);
  // Two refreshes at once both answer the snapshot of that moment.
  Json a = json("refresh_game_profile"), b = json("refresh_game_profile");
  EXPECT_EQ(a["selected_device"], SERIAL);
  EXPECT_EQ(b["selected_device"], SERIAL);
  // A refresh answers at once with the snapshot it finds, so the test has to wait here before it
  // can expect the new export.
  Json ready = settled();
  ASSERT_EQ(ready["status"], "ready") << ready.dump().substr(0, 500);
  Json answer = json("get_game_tool_export");
  EXPECT_EQ(answer["export"], exported);
  // Digest and size cover the exact bytes taken from the phone, while the version is read from
  // inside the export.
  EXPECT_EQ(answer["meta"]["sha256"], util::sha256_hex(exported));
  EXPECT_EQ(answer["meta"]["bytes"], exported.size());
  EXPECT_EQ(answer["meta"]["export_version"], 5);

  // A cached export that no longer matches its digest is the service's message.
  for (const auto& e : fs::recursive_directory_iterator(state_->profiles->dir()))
    if (e.is_regular_file() && slurp(e.path()) == exported) spit(e.path(), exported + " ");
  // The cached file was found by its content, so the test needs no knowledge of its name. The
  // added space leaves the JSON valid and changes only its bytes, so the digest is what gives it
  // away.
  std::string broken = text("get_game_tool_export");
  EXPECT_TRUE(broken.starts_with("FAIL: ")) << broken;

  // A new device selection drops the profile and its export.
  json("patch_settings", R"({"settings":{"adb_device":"192.168.7.2:5555"}})");
  // The answer is null again and not the digest failure, so the damaged file is no longer
  // consulted for the new selection.
  EXPECT_EQ(text("get_game_tool_export"), R"({"export":null,"meta":null})");
}

TEST_F(Files, LinksOpenThroughTheDesktopOpener) {
  // A stand-in opener on PATH records what it was given.
  fs::path bin = tmp_ / "bin", seen = tmp_ / "opened.txt";
  fs::create_directory(bin);
  // The script appends one line per argument, so a second argument or a second start would show up
  // as an extra line.
  spit(bin / "xdg-open", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{}'\n", seen.string()));
  // The script needs the execute permission to be started through PATH, and a file written by spit
  // doesn't have it.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // PATH belongs to the whole process, so the background worker is stopped before it changes.
  stop_profile_worker();
  env_.set("PATH", bin.string() + ":/usr/bin:/bin");
  struct Case {
    const char* url;
    const char* error;   // nullptr when opened
    const char* opened;  // the opener's argument
  };
  // The opener receives the cleaned link, with outer spaces removed and scheme and host in lower
  // case. The answer returns the link as it was given.
  const Case cases[] = {
      {" https://example.org/a?b=1 ", nullptr, "https://example.org/a?b=1"},
      {"HTTPS://EXAMPLE.ORG/x", nullptr, "https://example.org/x"},
      {"mailto:someone@example.org", "Link must use http or https.", nullptr},
      {"plain words", "Link is not a valid URL.", nullptr},
      {"file:///etc/passwd", "Link must use http or https.", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Each case starts without a record, so a line from an earlier link can't be taken for this
    // one.
    fs::remove(seen);
    Json answer = json("open_external_url", Json{{"url", c.url}}.dump());
    if (c.error) {
      EXPECT_EQ(answer, (Json{{"error", c.error}, {"ok", false}}));
      // Gives an opener that was started by mistake a moment to write its record before the test
      // looks for it.
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(fs::exists(seen));
      continue;
    }
    EXPECT_EQ(answer, (Json{{"ok", true}, {"url", c.url}}));
    // The opener is a separate process and may write after the command has answered, so the test
    // polls for its record for up to ten seconds.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (slurp(seen).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(slurp(seen), std::string(c.opened) + "\n");
  }
  // PATH now names a folder that was never created, so no opener can be found.
  env_.set("PATH", (tmp_ / "nothing").string());
  Json missing = json("open_external_url", R"({"url":"https://example.org"})");
  EXPECT_EQ(missing["ok"], false);
  // Only the fixed beginning is compared; the reason that follows is left open.
  EXPECT_TRUE(missing["error"].get<std::string>().starts_with("Could not open the link: ")) << missing.dump();
}

}  // namespace
