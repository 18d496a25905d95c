/*
 * Runs the adb program as a child process and turns its output into values and JSON answers. A
 * command passes run_adb, which sorts it by its effect on the screen, then run_adb_inner, which
 * checks the serial and trims the text, then run_adb_raw, which starts the process.
 * Screen-changing commands advance an epoch under one process-wide lock, and frame_input sends a
 * gesture only while the caller's epoch still matches. Frame captures try a gzip raw stream, fall
 * back to PNG and keep back-off books between calls. Parsers take plain text, apart from the
 * functions that fetch it.
 */
#include "adb.hpp"

#include <fmt/format.h>
#include <arpa/inet.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/ustring.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "logging.hpp"
#include "process.hpp"
#include "resources.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/gzip.hpp"
#include "util/sync.hpp"
#include "util/text.hpp"

namespace adb {

namespace {

constexpr std::string_view TARGET = "app_lib::adb";

// ---- small text helpers -----------------------------------------------------------------

std::string lower(std::string_view t) { return util::to_lower_ascii(t); }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of reading past its end.
bool starts_with(std::string_view t, std::string_view p) { return t.substr(0, p.size()) == p; }

// The lines are views into the caller's text, so that text must outlive the result. An empty text
// gives one empty line, and "a\r\nb\n" gives "a", "b" and a last empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The comparison includes the end position, so a text that ends in a newline still yields its
  // final empty line. The missing newline ends the loop through the break below.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // One carriage return is dropped, as some device shells end their lines with CR LF; without
    // this the comparisons and number parsers would see a stray character.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Decimal signed 32-bit integer with an optional sign, nothing else.
std::optional<std::int32_t> parse_i32(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  // A lone "+" or "-" gets here with no digit left and is refused, rather than read as zero.
  if (i >= t.size()) return std::nullopt;
  long long v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + (t[i] - '0');
    // Checked after each digit, so v cannot overflow however long the text is. The bound is one
    // above INT32_MAX because the sign is not applied yet: "-2147483648" must get through, while
    // "2147483648" is stopped by the range check after the loop.
    if (v > 2147483648LL) return std::nullopt;
  }
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

// Decimal only, with an optional sign, and the same in every locale: the window's toolkit
// sets the user's locale, whose decimal separator may be a comma.
std::optional<double> parse_double(std::string_view t) {
  // from_chars takes a minus sign but no plus, so a leading plus is removed here. "+-5" keeps its
  // plus and fails to parse, where removing it would have turned it into -5.
  if (t.size() > 1 && t[0] == '+' && t[1] != '-') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The number must use up the whole text: "1.5x" is refused although its start parses. from_chars
  // also reads "inf" and "nan", so a caller that needs a finite value has to check the range
  // itself.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// The debug rendering of a string: quoted, with special characters escaped. Bytes that are
// not UTF-8 are replaced first, so the text is always fit for a JSON answer.
std::string debug_quote(std::string_view raw) {
  std::string s = util::lossy_utf8(raw);
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));  // C1 control
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Unicode White_Space or a control character (C0, DEL, C1), on UTF-8 text.
bool has_space_or_control(std::string_view s) {
  // Walks the text one code point at a time, taking the length from the lead byte. Continuation
  // bytes are not verified, only masked, so damaged UTF-8 is decoded to some value and judged by
  // that.
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      // Five bits come from the lead byte and six from the next. C2 A0 gives (2 << 6) | 0x20 =
      // 0xA0, the no-break space, which the white-space test below then catches.
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      len = 3;
    } else if (i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      len = 4;
    } else {
      // A sequence that needs more bytes than the text has left is reported like a bad character,
      // so a cut-off serial is refused rather than read past its end.
      return true;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || util::is_white_space(cp)) return true;
    i += len;
  }
  return false;
}

// Null until a path is chosen, then set once and left alone, so readers need no lock and the
// string they see does not change under them.
std::atomic<const std::string*> g_binary{nullptr};

}  // namespace

// ---- executable ---------------------------------------------------------------------------

std::string adb_binary() {
  // Until a path has been stored the bare name is used, so commands can be run before init_binary.
  const std::string* b = g_binary.load();
  return b ? *b : std::string("adb");
}

namespace {
// Written once; never freed, as it is read without locking for the process's life.
void store_binary(const std::string& path) {
  auto* fresh = new std::string(path);
  const std::string* expected = nullptr;
  // The first writer wins. A thread that loses the exchange deletes its own copy, which no reader
  // can have seen, and the stored pointer stays as it was.
  if (!g_binary.compare_exchange_strong(expected, fresh)) delete fresh;
}
}  // namespace

void adopt(const std::string& path, std::string_view source) {
  logging::info(TARGET, "ADB: using binary from {} ({})", source, path);
  store_binary(path);
}

// The first place that has the program wins: the environment variable, the bundled resource, the
// source tree, and last the bare name for the system to find. Once a path is stored, later calls
// return at once.
void init_binary(const host::AppHandle& app) {
  if (g_binary.load()) return;
  namespace fs = std::filesystem;
  // The error_code form of exists reports a file system error as "not there" instead of throwing,
  // so an unreadable folder only moves the search on to the next place.
  std::error_code ec;
  // A variable that names a missing path does not end the search: it is logged, and the bundled
  // and source-tree places are still tried.
  if (const char* env = std::getenv("QUARNIX_ADB")) {
    if (fs::exists(env, ec)) {
      adopt(env, "QUARNIX_ADB env");
      return;
    }
    logging::warn(TARGET, "ADB: QUARNIX_ADB set but path does not exist: {}", env);
  }
  auto res = app.resource_dir();
  if (!res) {
    logging::warn(TARGET, "ADB: failed to resolve bundled resource path: {}", res.error());
  } else {
    fs::path bundled = *res / "platform-tools" / "adb";
    if (fs::exists(bundled, ec)) {
      adopt(bundled.string(), "bundled resource");
      return;
    }
  }
  // Only a program run from its own tree looks there; never in the working directory.
  if (auto dev = resources::dev_existing(fs::path("platform-tools") / "adb", resources::Kind::File)) {
    adopt(dev->string(), "dev source");
    return;
  }
  logging::warn(TARGET, "ADB: no bundled binary found — falling back to system '{}' on PATH", "adb");
  store_binary("adb");
}

// ---- runner -------------------------------------------------------------------------------

std::expected<std::string, std::string> validate_serial(std::string_view serial) {
  // Returns the trimmed serial for use as one argument. An empty serial passes on purpose: it
  // means that no device is named, and run_adb_raw then leaves out the -s option.
  std::string_view t = util::trim(serial);
  // A word that begins with a dash could be taken by adb as an option instead of a serial.
  if (!t.empty() && t.front() == '-')
    return std::unexpected(fmt::format("Invalid ADB device serial: {} starts with '-'", debug_quote(t)));
  // This runs on the trimmed text, so blanks around the serial are forgiven and only those inside
  // it are refused.
  if (has_space_or_control(t))
    return std::unexpected(
        fmt::format("Invalid ADB device serial: {} contains whitespace or control characters", debug_quote(t)));
  return std::string(t);
}

// Runs adb once and keeps both streams as raw bytes, which screenshots need. The serial is used as
// given, so callers pass one that is already trimmed and checked. When the process layer gives no
// result, `error` holds its message and `started` is not set; the other fields mean something only
// once `started` is true.
RawRun run_adb_raw(std::string_view trimmed_serial, const std::vector<std::string>& args, double limit_secs,
                   const std::optional<std::string>& input, std::optional<std::uint64_t> file_size_limit) {
  process::Command cmd;
  cmd.program = adb_binary();
  cmd.file_size_limit = file_size_limit;
  // Without -s adb picks the device by its own rules and fails when several are attached. The
  // option has to come before the command word, so it is added ahead of the arguments.
  if (!trimmed_serial.empty()) {
    cmd.args.push_back("-s");
    cmd.args.emplace_back(trimmed_serial);
  }
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  RawRun run;
  auto out = process::output_with_timeout(cmd, input, std::chrono::duration<double>(limit_secs));
  if (!out) {
    run.error = out.error().message;
    return run;
  }
  run.started = true;
  run.exit_code = out->exit_code;
  run.exited_ok = out->success();
  run.out = std::move(out->stdout_bytes);
  run.err = std::move(out->stderr_bytes);
  return run;
}

namespace {

using FeatureCache = util::Poisonable<std::unordered_map<std::string, bool>>;
// Allocated on first use and not deleted, so threads still running while the process shuts down do
// not meet a destroyed object.
FeatureCache& feature_cache() {
  static auto* cache = new FeatureCache();
  return *cache;
}

// Whether the device's adb daemon speaks the shell protocol that carries the command's exit
// status; without it `adb shell` exits 0 whatever ran. Asked once per serial; a device that
// cannot be asked counts as speaking it, as the command itself then fails the same way.
bool speaks_shell_v2(const std::string& serial) {
  {
    // The lock is dropped at the end of this block, before adb runs, so a slow device does not
    // hold up lookups for others. Two threads may then both ask the same device; the later answer
    // simply overwrites the earlier one.
    auto g = feature_cache().lock();
    if (auto it = g->find(serial); it != g->end()) return it->second;
  }
  RawRun run = run_adb_raw(serial, {"features"}, 5);
  // This guess is not stored, so the device is asked again on the next shell command and one bad
  // moment does not fix the answer.
  if (!run.started || !run.exited_ok) return true;
  bool v2 = false;
  std::string names = run.out;
  // The list may be separated by commas or by line breaks. Making every comma a blank lets one
  // split handle both, and comparing whole names keeps a longer name that contains shell_v2 from
  // matching.
  std::replace(names.begin(), names.end(), ',', ' ');
  for (const auto& name : util::split_whitespace(names))
    if (name == "shell_v2") v2 = true;
  feature_cache().lock()->insert_or_assign(serial, v2);
  return v2;
}

// Stands before the exit number in the line that run_adb_inner adds to a command and
// with_exit_mark looks for; both must use the same text.
constexpr std::string_view EXIT_MARK = "__mavrikon_exit=";

// On a shell without exit statuses the command line reports its own: the marker line is
// cut off again and its number decides success. The old shell merges the device's two
// streams, so a failing command's text is its error text.
AdbOutput with_exit_mark(RawRun run) {
  std::string out = util::lossy_utf8(run.out);
  std::string err(util::trim(util::lossy_utf8(run.err)));
  // The last occurrence is taken, because the command's own output may contain the same words
  // ahead of the added line. For "hello\n" followed by the marker and 0, the text becomes "hello"
  // and the status 0.
  std::size_t at = out.rfind(EXIT_MARK);
  std::optional<int> status;
  std::string text;
  if (at != std::string::npos) {
    std::size_t line_end = out.find('\n', at);
    std::size_t from = at + EXIT_MARK.size();
    std::string_view number = util::trim(
        std::string_view(out).substr(from, line_end == std::string::npos ? std::string::npos : line_end - from));
    int v = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    // The number must fill the rest of its line. If it does not, the status stays unset and the
    // run is treated like one without a marker.
    if (ec == std::errc() && end == number.data() + number.size()) {
      status = v;
      // The device's error text may arrive after the marker line: the streams are not ordered.
      std::string rest = line_end == std::string::npos ? std::string() : out.substr(line_end + 1);
      text = std::string(util::trim(out.substr(0, at) + rest));
    }
  }
  // adb itself exited well, yet nothing shows how the command ended, for instance when the
  // connection broke off. The text is handed on but success is denied.
  if (!status)
    return AdbOutput{std::string(util::trim(out)), err.empty() ? std::string("device command ended without an exit status") : err,
                     false};
  if (*status == 0) return AdbOutput{std::move(text), std::move(err), true};
  // On a failure the collected text moves to the error side, with adb's own error text on a line
  // after it, and the output side stays empty, so callers find the reason in stderr_text.
  if (!err.empty()) text = text.empty() ? err : text + "\n" + err;
  return AdbOutput{"", std::move(text), false};
}

}  // namespace

// Does no coordination of its own. frame_input calls it while holding the coordinator lock, which
// run_adb would try to take again for an input command. Both streams come back as trimmed UTF-8,
// so binary output has to be fetched with run_adb_raw.
AdbOutput run_adb_inner(std::string_view serial, const std::vector<std::string>& args, double limit_secs) {
  auto s = validate_serial(serial);
  if (!s) return AdbOutput{"", s.error(), false};
  // The feature query is itself an adb run, so it comes last in the condition and is made only for
  // shell commands.
  bool mark = !args.empty() && args[0] == "shell" && !speaks_shell_v2(*s);
  RawRun run;
  if (mark) {
    std::vector<std::string> marked = args;
    // adb shell joins its words with blanks into one command line on the device. `getprop`
    // therefore becomes `getprop ; echo "__mavrikon_exit=$?"`, and the device's shell fills in the
    // status of the command before the semicolon.
    marked.insert(marked.end(), {";", "echo", fmt::format("\"{}$?\"", EXIT_MARK)});
    run = run_adb_raw(*s, marked, limit_secs);
  } else {
    run = run_adb_raw(*s, args, limit_secs);
  }
  if (!run.started) return AdbOutput{"", run.error, false};
  // If adb itself failed, the marker is not looked for: the plain return below already reports a
  // failure with adb's own error text.
  if (mark && run.exited_ok) return with_exit_mark(std::move(run));
  return AdbOutput{std::string(util::trim(util::lossy_utf8(run.out))), std::string(util::trim(util::lossy_utf8(run.err))),
                   run.exited_ok};
}

namespace {

// None leaves the coordinator alone, Input runs with its lock held, and Other is counted as
// running while the lock is released.
enum class Change { None, Input, Other };

// Compares whole argument words, and a command that matches nothing counts as None. "am start" is
// Other, but "am stack remove" is not listed, so remove_root_task advances the epoch itself. A new
// command that alters the screen has to be added here, or old frames stay acceptable after it.
Change classify(const std::vector<std::string>& a) {
  if (!a.empty() && a[0] == "reboot") return Change::Other;
  if (a.size() >= 2 && a[0] == "shell") {
    if (a[1] == "input") return Change::Input;
    if (a[1] == "monkey") return Change::Other;
    if (a.size() >= 3 && a[1] == "am" && (a[2] == "start" || a[2] == "force-stop")) return Change::Other;
    // Dismissing the keyguard changes what the screen shows as much as a launch does.
    if (a.size() >= 3 && a[1] == "wm" && a[2] == "dismiss-keyguard") return Change::Other;
  }
  return Change::None;
}

// The state that decides whether a frame may still be acted on. It is read and changed under the
// lock that screen_input returns.
struct InputLedger {
  // Counts screen changes. A caller holds a value of it as proof that nothing was sent since its
  // frame was taken.
  std::uint64_t epoch = 0;
  // Set while a native touch is held down, which makes run_adb and frame_input refuse
  // screen-changing commands until the touch ends.
  bool manual_gesture = false;
  // Device-changing commands still running outside the lock: no frame taken meanwhile shows
  // a settled screen.
  std::uint32_t changing = 0;
  void advance() {
    // NO_EPOCH is the answer for an unsettled screen, so a counter that has reached it stays there
    // instead of running on to other values.
    if (epoch != NO_EPOCH) ++epoch;
  }
};

// There is one ledger for the whole process and not one per serial, so a command sent to one
// device also makes the epochs held for another device stale.
util::Poisonable<InputLedger>& screen_input() {
  static auto* coordinator = new util::Poisonable<InputLedger>();
  return *coordinator;
}

}  // namespace

bool is_device_changing(const std::vector<std::string>& args) { return classify(args) != Change::None; }

AdbOutput run_adb(std::string_view serial, const std::vector<std::string>& args, double limit_secs) {
  // Reading commands go straight through without the lock, so a status query can run at the same
  // time as a gesture or a launch.
  Change kind = classify(args);
  if (kind == Change::None) return run_adb_inner(serial, args, limit_secs);
  auto guard = screen_input().lock();
  if (guard.poisoned()) return AdbOutput{"", "Input coordinator unavailable", false};
  // A touch held down through native_screen_input would be mixed up with another input or cut
  // short by a launch, so both kinds are turned away at once rather than queued.
  if (guard->manual_gesture) return AdbOutput{"", "Manual screen gesture is active", false};
  // The epoch moves before the command starts, so frames taken earlier are stale even if the
  // command fails. With epoch 7 a force-stop makes it 8 here, screen_epoch answers NO_EPOCH while
  // it runs, and it is 9 afterwards.
  guard->advance();
  // The guard stays held until adb returns, so two input commands do not overlap and no manual
  // gesture can begin in the middle of one.
  if (kind == Change::Input) return run_adb_inner(serial, args, limit_secs);
  // Launches and reboots can take seconds. They are counted first and the lock is then given up,
  // so others get a quick refusal instead of waiting. The count has to go up before the release,
  // or a frame could be accepted in the gap.
  ++guard->changing;
  {
    // Moving the guard into a variable of this block releases the lock when the block ends.
    auto released = std::move(guard);
  }
  AdbOutput out = run_adb_inner(serial, args, limit_secs);
  // The screen may still be settling when the command returns: the epoch moves once more.
  auto after = screen_input().lock();
  if (!after.poisoned()) {
    --after->changing;
    after->advance();
  }
  return out;
}

// ---- coordinator ----------------------------------------------------------------------------

std::string to_string(const FrameInput& input) {
  if (const auto* t = std::get_if<Tap>(&input)) return fmt::format("Tap({}, {})", t->x, t->y);
  const auto& s = std::get<Swipe>(input);
  return fmt::format("Swipe({}, {}, {}, {}, {})", s.x1, s.y1, s.x2, s.y2, s.duration_ms);
}

// Read the epoch before taking a frame and hand it to frame_input with the gesture chosen from
// that frame. A value read after the capture could hide a change that happened during it.
std::uint64_t screen_epoch() {
  auto g = screen_input().lock();
  if (g.poisoned() || g->manual_gesture || g->changing > 0) return NO_EPOCH;
  return g->epoch;
}

// The lock is held from the comparison until adb returns, so nothing can advance the epoch between
// the check and the gesture. The answer carries the new epoch: a call with 4 returns 5, and a
// second call with 4 is refused.
Json frame_input(std::string_view serial, std::uint64_t expected_epoch, const FrameInput& input, bool dry_run) {
  auto g = screen_input().lock();
  if (g.poisoned()) return Json{{"ok", false}, {"error", "Input coordinator unavailable"}};
  // The number alone is not enough: while a launch is still running, or a finger is held down,
  // even a matching epoch is refused.
  if (g->manual_gesture || g->changing > 0 || expected_epoch != g->epoch)
    return Json{{"ok", false}, {"error", "Screen changed after capture or a manual gesture is active"}};
  std::vector<std::string> words;
  bool valid;
  if (const auto* t = std::get_if<Tap>(&input)) {
    valid = t->x >= 0 && t->y >= 0;
    words = {"tap", std::to_string(t->x), std::to_string(t->y)};
  } else {
    const auto& s = std::get<Swipe>(input);
    // Both limits count as valid, so 50 and 2000 ms pass. Zero is a valid coordinate, the screen's
    // first row or column, and only negative ones are refused here.
    valid = s.x1 >= 0 && s.y1 >= 0 && s.x2 >= 0 && s.y2 >= 0 && s.duration_ms >= 50 && s.duration_ms <= 2000;
    words = {"swipe", std::to_string(s.x1), std::to_string(s.y1), std::to_string(s.x2), std::to_string(s.y2),
             std::to_string(s.duration_ms)};
  }
  if (!valid) return Json{{"ok", false}, {"error", "Invalid input coordinates or duration"}};
  // A dry run has gone through the same checks as a real one, but returns before the epoch moves,
  // so the caller's frame stays usable.
  if (dry_run) return Json{{"ok", true}, {"dry_run", true}, {"input", words}};
  // Advanced before the command is sent: one that fails or times out may still have reached the
  // screen, and the old frame must not be used again.
  g->advance();
  std::vector<std::string> args = {"shell", "input"};
  args.insert(args.end(), words.begin(), words.end());
  AdbOutput out = run_adb_inner(serial, args, 5);
  return Json{{"ok", out.success}, {"error", out.success ? Json(nullptr) : Json(out.stderr_text)}, {"screen_epoch", g->epoch}};
}

// Writes touch events through the caller's functions while holding the coordinator lock. `hold`
// selects the step: true begins or continues a held touch, false ends it, and no value means a
// complete touch, with second_write as its second half. The callbacks must not call back into the
// functions here that take this lock.
std::expected<void, std::string> native_screen_input(std::optional<bool> hold,
                                                     const std::function<std::expected<void, std::string>()>& write,
                                                     const std::function<std::expected<void, std::string>()>& second_write) {
  auto g = screen_input().lock();
  if (g.poisoned()) return std::unexpected(std::string("Input coordinator unavailable"));
  g->advance();
  // Set before the write, so a press that failed halfway still blocks other input until it is
  // released.
  if (hold == true) g->manual_gesture = true;
  std::expected<void, std::string> result = write();
  // The second half is sent only if the first arrived, and only for a complete touch; a held one
  // gets its end through a later call with false.
  if (result && !hold.has_value() && second_write) result = second_write();
  // A release that could not be written leaves the gesture active, as the finger may still be
  // down. release_native_touch is the way out of that state.
  if (hold == false && result) g->manual_gesture = false;
  return result;
}

// Clears the held-touch mark without sending anything to the device. The epoch moves only if a
// touch was active, so a repeated call changes nothing.
void release_native_touch() {
  auto g = screen_input().lock();
  if (g.poisoned()) return;
  if (g->manual_gesture) g->advance();
  g->manual_gesture = false;
}

namespace testing {
void forget_device_features() { feature_cache().lock()->clear(); }

void set_screen_epoch(std::uint64_t epoch) { screen_input().lock()->epoch = epoch; }

// The exception leaves the block while the guard is alive, so the guard is destroyed during
// unwinding, which is how a lock comes to be marked poisoned.
void poison_coordinator() {
  try {
    auto g = screen_input().lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
}
}  // namespace testing

}  // namespace adb

// ---- devices ------------------------------------------------------------------------------

namespace adb {

Json AdbDevice::to_json() const {
  return Json{{"serial", serial}, {"state", state}, {"transport", transport}, {"model", model ? Json(*model) : Json(nullptr)}};
}

namespace {

// inet_pton needs a terminated string, which a view does not promise, hence the copy.
bool valid_ipv6(std::string_view s) {
  std::string t(s);
  unsigned char buf[16];
  return ::inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

}  // namespace

// Accepts host:port with a port from 1 to 65535, so "phone:5555" passes while "phone:0",
// "phone:70000" and ":5555" do not. Only the form is judged; nothing is looked up or contacted.
bool is_tcp_adb_serial(std::string_view text) {
  std::string_view t = util::trim(text);
  for (char c : t)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return false;
  // The last colon is used, so the colons inside a bracketed IPv6 host stay with the host.
  std::size_t colon = t.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = t.substr(0, colon), port = t.substr(colon + 1);
  if (host.empty() || port.empty()) return false;
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Leaving inside the loop keeps value at 65535 or less before the next multiplication, so a
    // long run of digits cannot overflow it.
    if (value > 65535) return false;
  }
  if (value < 1) return false;
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    return valid_ipv6(host.substr(1, host.size() - 2));
  }
  // A host with a colon but no brackets is ambiguous, since its last group could be meant as the
  // port, and a closing bracket without an opening one is malformed.
  return host.back() != ']' && host.find(':') == std::string_view::npos;
}

// Judges by the shape of the serial alone, and "usb" is what remains when nothing else fits.
// parse_devices corrects the result when the listing itself shows a usb: word.
std::string transport_kind(std::string_view serial) {
  std::string_view t = util::trim(serial);
  if (t.empty()) return "auto";
  if (is_tcp_adb_serial(t)) return "tcp";
  if (starts_with(t, "emulator-")) return "emulator";
  return "usb";
}

// Reads `adb devices -l`. The line "ABC123 device usb:1-1 model:X1" gives serial ABC123, state
// device, transport usb and model X1. Lines with fewer than two words are skipped, and a device in
// any state is kept, so callers must check the state.
std::vector<AdbDevice> parse_devices(std::string_view output) {
  std::vector<AdbDevice> devices;
  for (std::string_view raw : split_lines(output)) {
    std::string_view line = util::trim(raw);
    // Skips the heading and the lines starting with an asterisk, with which adb reports that it is
    // starting its server.
    if (line.empty() || starts_with(line, "List of") || starts_with(line, "*")) continue;
    auto words = util::split_whitespace(line);
    if (words.size() < 2) continue;
    AdbDevice d;
    d.serial = words[0];
    d.state = words[1];
    std::size_t extra_from = 2;
    // The state "no permissions" is two words, so splitting at blanks tears it apart. It is put
    // together again here, without a semicolon that may follow it, and the extra fields then start
    // one word later.
    if (d.state == "no") {
      if (words.size() > 2) {
        std::string next = words[2];
        while (!next.empty() && next.back() == ';') next.pop_back();
        if (next == "permissions") d.state = "no permissions";
      }
      extra_from = 3;
    }
    d.transport = transport_kind(d.serial);
    bool usb_word = false;
    for (std::size_t i = extra_from; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w.size() > 3 && starts_with(w, "usb:")) usb_word = true;
      if (!d.model && starts_with(w, "model:")) d.model = w.substr(6);
    }
    // A usb: field in the listing outranks the guess made from the serial's shape.
    if (usb_word) d.transport = "usb";
    devices.push_back(std::move(d));
  }
  return devices;
}

// An error means that adb could not list at all; an empty list means that it ran and found
// nothing. Callers word their messages differently for the two.
std::expected<std::vector<AdbDevice>, std::string> scan_devices_with() {
  AdbOutput out = run_adb("", {"devices", "-l"}, 5);
  if (!out.success) {
    // adb may print its complaint on either stream, so the output text stands in when the error
    // text is empty.
    std::string detail = out.stderr_text.empty() ? out.stdout_text : out.stderr_text;
    std::string error = fmt::format("Could not list ADB devices: {}", detail);
    logging::warn(TARGET, "ADB discovery failed: {}", error);
    return std::unexpected(error);
  }
  auto devices = parse_devices(out.stdout_text);
  // The summary line costs a pass over the devices, so it is built only when it would be written.
  if (logging::enabled(logging::Level::Info)) {
    std::string entries;
    for (const auto& d : devices) {
      if (!entries.empty()) entries += ", ";
      entries += fmt::format("{} ({}, {})", d.serial, d.transport, d.state);
    }
    logging::info(TARGET, "ADB discovery: {} transport(s): {}", devices.size(), entries);
  }
  return devices;
}

// A listed device with a known bad state gets advice for that state. One that is absent, or in
// some other state, gets advice by the form of its serial, so this gives a text whatever is
// passed. Call it only for a device that is not ready.
std::string device_problem(std::string_view serial, const std::vector<AdbDevice>& devices) {
  const AdbDevice* found = nullptr;
  for (const auto& d : devices)
    if (d.serial == serial) {
      found = &d;
      break;
    }
  bool tcp = is_tcp_adb_serial(serial);
  if (found && found->state == "offline") {
    if (tcp)
      return fmt::format("Network device {} is offline. Check wireless debugging and its address, then reconnect ADB.", serial);
    return fmt::format("Device {} is offline. Reconnect its data cable or restart the device, then check ADB again.", serial);
  }
  if (found && found->state == "unauthorized")
    return fmt::format("Device {} is unauthorized. Unlock the phone and accept the USB debugging authorization prompt.", serial);
  if (found && found->state == "no permissions")
    return fmt::format("No USB permissions for {}. Check your Linux Android udev rules and reconnect the data cable.", serial);
  if (starts_with(serial, "emulator-"))
    return fmt::format("Emulator {} is unavailable. Start the emulator with ADB enabled, then check again.", serial);
  if (tcp)
    return fmt::format("Network device {} is unavailable. Check its address, network connection, and ADB debugging settings.",
                       serial);
  return fmt::format(
      "USB device {} is not connected or not authorized. Check the data cable, enable USB debugging, and accept the "
      "authorization prompt on the phone.",
      serial);
}

// A configured serial is returned without looking it up, so callers still have to test it with
// listed_ready. Without one, the choice is made only when exactly one device is listed: one ready
// and one offline device count as several, and the user is asked instead.
std::expected<std::string, std::string> resolve_device(std::string_view configured, const std::vector<AdbDevice>& devices) {
  if (!configured.empty()) return std::string(configured);
  if (devices.empty())
    return std::unexpected(std::string(
        "No ADB devices found. Connect a USB device with debugging enabled, or enter an IP:port in ADB Device settings."));
  if (devices.size() == 1) {
    if (devices[0].state == "device") return devices[0].serial;
    return std::unexpected(device_problem(devices[0].serial, devices));
  }
  return std::unexpected(std::string(
      "Multiple ADB devices found. Set ADB Device to the USB serial or IP:port of the device you want to use."));
}

namespace {
bool listed_ready(std::string_view serial, const std::vector<AdbDevice>& devices) {
  for (const auto& d : devices)
    if (d.serial == serial) return d.state == "device";
  return false;
}
}  // namespace

// Lists the devices anew on each call and returns a serial only if it is in state "device" at that
// moment; otherwise the error says what to do about it.
std::expected<std::string, std::string> selected_device_serial(std::string_view configured) {
  auto devices = scan_devices_with();
  if (!devices) return std::unexpected(devices.error());
  auto serial = resolve_device(util::trim(configured), *devices);
  if (!serial) return serial;
  if (listed_ready(*serial, *devices)) return serial;
  return std::unexpected(device_problem(*serial, *devices));
}

// Reports the connection and, for a network device, tries to establish it. The steps are check the
// serial, list, resolve, connect if needed, then list again.
Json connection_with(std::string_view configured, bool reconnect) {
  auto valid = validate_serial(configured);
  if (!valid) return Json{{"ok", false}, {"connected", false}, {"error", valid.error()}};
  auto devices = scan_devices_with();
  if (!devices) return Json{{"ok", false}, {"connected", false}, {"error", devices.error()}};
  auto resolved = resolve_device(*valid, *devices);
  if (!resolved) return Json{{"ok", false}, {"connected", false}, {"error", resolved.error()}};
  const std::string serial = *resolved;
  bool ready = listed_ready(serial, *devices);
  std::string transport = transport_kind(serial);
  bool tcp = is_tcp_adb_serial(serial);
  // adb connect works only for network addresses, so for any other device the present state is the
  // whole answer. A network device that is ready is left alone unless a reconnect was asked for.
  if (!tcp || (ready && !reconnect)) {
    return Json{{"ok", ready},
                {"connected", ready},
                {"already_connected", ready},
                {"transport", transport},
                {"device", serial},
                {"message", ready ? Json(fmt::format("Connected to {} ({})", serial, transport)) : Json(nullptr)},
                {"error", ready ? Json(nullptr) : Json(device_problem(serial, *devices))}};
  }
  // The result is ignored: an address adb does not know makes disconnect fail, and the connect
  // that follows is still worth trying.
  if (reconnect) run_adb("", {"disconnect", serial}, 5);
  AdbOutput connect = run_adb("", {"connect", serial}, 10);
  // The new listing decides whether the device is connected. The text of the connect command is
  // only passed along as `output`.
  auto again = scan_devices_with();
  if (!again)
    return Json{{"ok", false}, {"connected", false}, {"transport", transport}, {"device", serial}, {"error", again.error()}};
  if (listed_ready(serial, *again)) {
    return Json{{"ok", true},
                {"connected", true},
                {"transport", transport},
                {"device", serial},
                {"message", fmt::format("{} to {}", reconnect ? "Reconnected" : "Connected", serial)},
                {"output", connect.stdout_text}};
  }
  std::string output;
  // Puts the two streams into one text, with a line break between them only when both have
  // something.
  for (const std::string* part : {&connect.stdout_text, &connect.stderr_text}) {
    if (part->empty()) continue;
    if (!output.empty()) output += '\n';
    output += *part;
  }
  return Json{{"ok", false},
              {"connected", false},
              {"transport", transport},
              {"device", serial},
              {"error", device_problem(serial, *again)},
              {"output", output}};
}

// ---- pairing ------------------------------------------------------------------------------

std::optional<std::string> validate_pairing(std::string_view pairing_address, std::string_view device_address,
                                            std::string_view code) {
  // Returns a message when something is wrong and no value when the input is fine, so a set result
  // means refusal.
  if (!is_tcp_adb_serial(pairing_address) || !is_tcp_adb_serial(device_address))
    return std::string("Enter both the pairing IP:port and the device IP:port. Android displays these separately.");
  std::string_view c = util::trim(code);
  // Tested on the trimmed code: " 123456 " is accepted, while "12345" and "12 456" are not.
  if (c.size() != 6 || !std::all_of(c.begin(), c.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return std::string("The wireless debugging pairing code must contain six digits");
  return std::nullopt;
}

namespace {
std::string mask(std::string text, std::string_view secret) {
  // An empty search text is found at every position, so without this line the loop would keep
  // inserting the replacement.
  if (secret.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), "[redacted]");
    // Ten is the length of "[redacted]". Stepping over the inserted text keeps the search from
    // looking inside it, which could go on forever if the secret occurred there.
    pos += 10;
  }
  return text;
}
}  // namespace

// The address is only checked as a serial here; the host:port form and the six digits are the
// business of validate_pairing.
Json pair_wireless_adb(std::string_view pairing_address, std::string_view code) {
  std::string c(util::trim(code));
  auto address = validate_serial(pairing_address);
  if (!address) return Json{{"ok", false}, {"paired", false}, {"error", address.error()}};
  // The code goes on standard input only, never on the command line.
  RawRun run = run_adb_raw("", {"pair", *address}, 20, c + "\n");
  if (!run.started) return Json{{"ok", false}, {"paired", false}, {"error", mask(run.error, c)}};
  // adb's output may repeat the code, so it is masked before the text is searched or put into the
  // answer.
  std::string masked = mask(util::lossy_utf8(run.out) + " " + util::lossy_utf8(run.err), c);
  // Success needs both a good exit status and adb's own phrase; either alone is reported as a
  // failed pairing.
  bool paired = run.exited_ok && contains(lower(masked), "successfully paired");
  return Json{{"ok", paired},
              {"paired", paired},
              {"output", std::string(util::trim(masked))},
              {"error", paired ? Json(nullptr)
                               : Json("Pairing failed. Verify the pairing address and generate a new six-digit code on "
                                      "Android.")}};
}

// ---- status and facts -----------------------------------------------------------------------

Json device_status(std::string_view configured) {
  // In the answer `ok` says that the devices could be listed, and `connected` that the chosen one
  // is ready, so ok true with connected false is normal when no phone is attached.
  std::string trimmed(util::trim(configured));
  Json answer;
  auto devices = scan_devices_with();
  if (!devices) {
    answer = Json{{"ok", false},
                  {"connected", false},
                  {"configured_device", trimmed},
                  {"connected_devices", Json::array()},
                  {"devices", Json::array()},
                  {"error", devices.error()}};
  } else {
    auto resolved = resolve_device(trimmed, *devices);
    // When no device could be resolved this is the trimmed setting. It then matches no listed
    // serial, and the state stays "missing".
    std::string selected = resolved ? *resolved : trimmed;
    const AdbDevice* found = nullptr;
    for (const auto& d : *devices)
      if (d.serial == selected) {
        found = &d;
        break;
      }
    std::string state = found ? found->state : "missing";
    bool connected = resolved && found && found->state == "device";
    std::string message;
    if (connected) {
      message = fmt::format("Connected to {} ({})", selected, transport_kind(selected));
    } else if (!resolved) {
      message = resolved.error();
    } else {
      message = device_problem(selected, *devices);
    }
    Json all = Json::array(), ready = Json::array();
    for (const auto& d : *devices) {
      all.push_back(d.to_json());
      if (d.state == "device") ready.push_back(d.serial);
    }
    answer = Json{{"ok", true},
                  {"connected", connected},
                  {"configured_device", trimmed},
                  {"connected_devices", ready},
                  {"devices", all},
                  {"selected_device", resolved ? Json(selected) : Json(nullptr)},
                  {"transport", resolved ? transport_kind(selected) : std::string("auto")},
                  {"device_state", state},
                  {"message", message}};
  }
  answer["screen"] = screen_info(configured);
  // Only one capture status is kept for the whole process, so it is shown only if it was recorded
  // for the serial this call asks about.
  if (auto last = last_capture_status(); last && last->first == trimmed) answer["capture"] = last->second;
  return answer;
}

// Expects the property dump already in lower case, as device_facts passes it; the search words are
// lower case and the search is exact. With an empty dump no rule matches and the serial alone
// decides.
std::string device_kind(std::string_view p, std::string_view serial) {
  struct Rule {
    std::vector<std::string_view> words;
    const char* kind;
  };
  // The order matters: the first rule with a match wins, and the general qemu test comes last, so
  // a vendor's emulator that also reports "[ro.kernel.qemu]: [1]" still gets its vendor's name.
  static const Rule rules[] = {
      {{"mumu", "netease"}, "mumu"},          {{"bluestacks", "[ro.bst."}, "bluestacks"},
      {{"ldplayer", "ldmnq"}, "ldplayer"},    {{"microvirt", "memu"}, "memu"},
      {{"bignox", "[ro.nox."}, "nox"},        {{"redroid"}, "redroid"},
      {{"[ro.kernel.qemu]: [1]", "[ro.boot.qemu]: [1]"}, "android_emulator"},
  };
  for (const auto& r : rules)
    for (auto w : r.words)
      if (contains(p, w)) return r.kind;
  std::string_view s = util::trim(serial);
  // An empty serial would come back from transport_kind as "auto", which says nothing about the
  // device.
  if (s.empty() || starts_with(s, "emulator-")) return "other";
  std::string t = transport_kind(s);
  if (t == "usb") return "usb_phone";
  if (t == "tcp") return "network_device";
  return "other";
}

// Takes the first versionName line whose value passes. An empty, overlong or oddly spelled value
// is skipped and the search goes on to the next such line.
std::optional<std::string> game_version_from_dump(std::string_view dump) {
  for (std::string_view raw : split_lines(dump)) {
    std::string_view line = util::trim(raw);
    if (!starts_with(line, "versionName=")) continue;
    // Twelve is the length of "versionName=".
    std::string_view v = util::trim(line.substr(12));
    if (v.empty() || v.size() > 32) continue;
    if (util::is_word_of(v, ".+-")) return std::string(v);
  }
  return std::nullopt;
}

// Collects what it can: a query that fails leaves its own field unset and does not stop the
// others, so callers must expect a partial result.
DeviceFacts device_facts(std::string_view serial, std::string_view game_package) {
  DeviceFacts facts;
  AdbOutput props = run_adb(serial, {"shell", "getprop"}, 5);
  std::string lowered = props.success ? lower(props.stdout_text) : std::string();
  Json screen = screen_info(serial);
  if (screen.value("ok", false)) {
    auto side = [&](const char* key) -> std::uint32_t {
      const Json& v = screen[key];
      // A missing, negative or non-integer side becomes 0, so the cast to unsigned cannot turn -1
      // into a huge width.
      return v.is_number_integer() && v.get<std::int64_t>() >= 0 ? static_cast<std::uint32_t>(v.get<std::int64_t>()) : 0;
    };
    facts.screen = std::make_pair(side("width"), side("height"));
  }
  // The name becomes part of a command line on the phone, so the package query is left out for a
  // name that fails this test.
  if (is_safe_package(game_package)) {
    AdbOutput dump = run_adb(serial, {"shell", "dumpsys", "package", std::string(game_package)}, 5);
    if (dump.success) facts.game_version = game_version_from_dump(dump.stdout_text);
  }
  facts.kind = device_kind(lowered, serial);
  if (auto scale = display_density(serial)) {
    // display_density returns a factor of 160 dpi, and this turns it back: 2.75 * 160 = 440.
    // Rounding absorbs a small error left by the division.
    double dpi = std::round(*scale * 160.0);
    facts.dpi = static_cast<std::uint32_t>(std::clamp(dpi, 0.0, 4294967295.0));
  }
  return facts;
}

std::optional<std::string> support_property(std::string_view serial, std::string_view name) {
  // The name is sent to the phone's shell as a bare word, so anything beyond plain property-name
  // characters is turned away before a command is run.
  if (!util::is_word_of(name, "._")) return std::nullopt;
  AdbOutput out = run_adb(serial, {"shell", "getprop", std::string(name)}, 2);
  // getprop succeeds with an empty line for a property that is not set, so empty output also means
  // no value.
  if (!out.success || out.stdout_text.empty()) return std::nullopt;
  return util::first_chars(out.stdout_text, 128);
}

std::pair<std::optional<std::string>, std::optional<std::string>> support_metadata(std::string_view serial) {
  return {support_property(serial, "ro.product.model"), support_property(serial, "ro.build.version.release")};
}

// The first number in /proc/uptime is the time since boot in seconds; the second is idle time and
// is ignored.
std::optional<double> device_uptime(std::string_view serial) {
  AdbOutput out = run_adb(serial, {"shell", "cat", "/proc/uptime"}, 5);
  if (!out.success) return std::nullopt;
  auto words = util::split_whitespace(out.stdout_text);
  if (words.empty()) return std::nullopt;
  auto v = parse_double(words[0]);
  // The parser also reads "inf", "nan" and negative numbers, none of which can be an uptime.
  if (!v || !std::isfinite(*v) || *v < 0) return std::nullopt;
  return v;
}

// ---- input commands -------------------------------------------------------------------------

Json input_cmd(std::string_view serial, const std::vector<std::string>& words, bool dry_run, const std::string& description) {
  // A dry run stops before adb is called, so the epoch does not move and a gesture in progress
  // does not matter.
  if (dry_run) {
    logging::info(TARGET, "[dry run] {}", description);
    return Json{{"ok", true}, {"dry_run", true}};
  }
  std::vector<std::string> args = {"shell", "input"};
  args.insert(args.end(), words.begin(), words.end());
  // Goes through run_adb as an input command: it advances the epoch, waits for other input to
  // finish, and fails while a manual gesture is active.
  AdbOutput out = run_adb(serial, args, 5);
  if (out.success) return Json{{"ok", true}};
  return Json{{"ok", false}, {"error", fmt::format("Input failed: {}", out.stderr_text)}};
}

namespace {
// Adds the request's own values to the answer of success and failure alike, so a caller can tell
// which gesture a failure belongs to.
Json with(Json answer, std::initializer_list<std::pair<const char*, Json>> keys, bool dry_run) {
  for (const auto& [k, v] : keys) answer[k] = v;
  answer["dry_run"] = dry_run;
  return answer;
}
std::string n(std::int32_t v) { return std::to_string(v); }
}  // namespace

Json tap(std::string_view serial, std::int32_t x, std::int32_t y, bool dry_run) {
  return with(input_cmd(serial, {"tap", n(x), n(y)}, dry_run, fmt::format("Would tap ({}, {})", x, y)), {{"x", x}, {"y", y}},
              dry_run);
}

Json swipe(std::string_view serial, std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2,
           std::int32_t duration_ms, bool dry_run) {
  return with(input_cmd(serial, {"swipe", n(x1), n(y1), n(x2), n(y2), n(duration_ms)}, dry_run,
                        fmt::format("Would swipe ({},{}) -> ({},{}) {}ms", x1, y1, x2, y2, duration_ms)),
              {{"x1", x1}, {"y1", y1}, {"x2", x2}, {"y2", y2}, {"duration_ms", duration_ms}}, dry_run);
}

Json long_press(std::string_view serial, std::int32_t x, std::int32_t y, std::int32_t duration_ms, bool dry_run) {
  // draganddrop holds at its start before moving, and it needs an end point. The end is one pixel
  // to the left, or to the right at the left edge: x 540 ends at 539 and x 0 at 1, so the end does
  // not become negative.
  std::int32_t x2 = x > 0 ? x - 1 : x + 1;
  return with(input_cmd(serial, {"draganddrop", n(x), n(y), n(x2), n(y), n(duration_ms)}, dry_run,
                        fmt::format("Would long press ({},{}) {}ms", x, y, duration_ms)),
              {{"x", x}, {"y", y}, {"duration_ms", duration_ms}}, dry_run);
}

// Leaves the finger down until touch_up is called. Unlike native_screen_input it does not mark a
// manual gesture, so other input commands are still let through in between.
Json touch_down(std::string_view serial, std::int32_t x, std::int32_t y, bool dry_run) {
  return with(input_cmd(serial, {"touchscreen", "motionevent", "DOWN", n(x), n(y)}, dry_run,
                        fmt::format("Would touch down ({},{})", x, y)),
              {{"x", x}, {"y", y}}, dry_run);
}

Json touch_up(std::string_view serial, std::int32_t x, std::int32_t y, bool dry_run) {
  return with(input_cmd(serial, {"touchscreen", "motionevent", "UP", n(x), n(y)}, dry_run,
                        fmt::format("Would touch up ({},{})", x, y)),
              {{"x", x}, {"y", y}}, dry_run);
}

Json keyevent(std::string_view serial, std::string_view keycode, bool dry_run) {
  // Each code becomes one word of the phone's shell command line: one bad word refuses them
  // all, so nothing partial is sent. The refusal is an input failure like any other.
  auto refused = [&](std::string_view word) {
    return Json{{"ok", false}, {"error", fmt::format("Input failed: Invalid key code: {}", debug_quote(word))},
                {"keycode", std::string(keycode)}, {"dry_run", dry_run}};
  };
  std::vector<std::string> words = {"keyevent"};
  // Several codes can be sent at once: "KEYCODE_BACK 4" becomes the words keyevent, KEYCODE_BACK
  // and 4.
  for (auto& word : util::split_whitespace(keycode)) {
    if (!util::is_word_of(word, "_")) return refused(word);
    words.push_back(std::move(word));
  }
  // A text of nothing but blanks yields no code, and sending a bare keyevent would only make the
  // phone print its usage.
  if (words.size() == 1) return refused(keycode);
  return with(input_cmd(serial, words, dry_run, fmt::format("Would send keyevent {}", keycode)),
              {{"keycode", std::string(keycode)}}, dry_run);
}

}  // namespace adb

// ---- captures -------------------------------------------------------------------------------

namespace adb {

namespace {

using SteadyClock = std::chrono::steady_clock;
using Instant = SteadyClock::time_point;

// The raw-capture record of one device. Three failures in a row start a back-off in which captures
// use PNG, one later capture probes raw again, and a success ends it.
struct RawBackoff {
  // Counts failures outside a back-off. A raw success sets it to zero, and so does the start of a
  // back-off.
  std::uint32_t consecutive_failures = 0;
  // Present while a back-off lasts. `length` is the wait in seconds and `retry_at` the moment from
  // which one capture may probe.
  struct Active {
    Instant retry_at;
    std::uint32_t length;
  };
  std::optional<Active> active;
  // How long the last back-off was and when it ended, kept so that a device that soon fails again
  // waits longer than before.
  struct Restore {
    std::uint32_t length;
    Instant restored_at;
  };
  std::optional<Restore> last_restore;
};

// Shared by all threads. `backends` maps a serial to its record, with the empty key for a default
// device not yet named, and `status` holds the latest capture's outcome. The parts have separate
// locks.
struct CaptureState {
  util::Poisonable<std::unordered_map<std::string, RawBackoff>> backends;
  util::Poisonable<std::optional<std::pair<std::string, Json>>> status;
  std::mutex clock_mutex;
  std::function<Instant()> clock;
};

CaptureState& capture_state() {
  static auto* s = new CaptureState();
  return *s;
}

Instant now() {
  CaptureState& s = capture_state();
  // The replacement clock is called with this mutex held, so it must not itself call now() or
  // set_capture_clock.
  std::lock_guard<std::mutex> l(s.clock_mutex);
  return s.clock ? s.clock() : SteadyClock::now();
}

// How far into the output a file signature may start. Messages printed ahead of the image are
// skipped within this distance.
constexpr std::size_t SEARCH_WINDOW = 65536;
// 256 MiB, the most that one raw capture may unpack to.
constexpr std::size_t RAW_CONTENT_LIMIT = 268435456;
// In seconds, so half an hour. It is both the longest wait and the time for which an ended
// back-off is remembered.
constexpr std::uint32_t MAX_BACKOFF = 1800;

// Puts the number together byte by byte, so neither the host's byte order nor the pointer's
// alignment matters. The bytes 38 04 00 00 give 1080. The top byte is widened first, because
// shifting it as an int could overflow.
std::uint32_t le32(const char* p) {
  auto* u = reinterpret_cast<const unsigned char*>(p);
  return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<std::uint32_t>(u[3]) << 24);
}
std::uint32_t be32(const char* p) {
  auto* u = reinterpret_cast<const unsigned char*>(p);
  return (static_cast<std::uint32_t>(u[0]) << 24) | (u[1] << 16) | (u[2] << 8) | u[3];
}

// Judges the first match only. A match that starts exactly at last_offset still counts, and a
// later one is treated as not found.
std::size_t find_within(std::string_view hay, std::string_view needle, std::size_t last_offset) {
  std::size_t pos = hay.find(needle);
  if (pos == std::string_view::npos || pos > last_offset) return std::string_view::npos;
  return pos;
}

}  // namespace

void set_capture_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  CaptureState& s = capture_state();
  std::lock_guard<std::mutex> l(s.clock_mutex);
  // An empty function brings back the steady clock, as now() tests for one before calling it.
  s.clock = std::move(clock);
}

void reset_capture_state_for_tests() {
  capture_state().backends.lock()->clear();
  capture_state().status.lock()->reset();
}

// Unpacks a screencap stream and checks it against its own header. The flag in the error tells two
// causes apart: true means that the output is not in a usable form, which will likely repeat, and
// false that a stream was damaged on the way. capture_frame_timed takes its waiting time from
// that. `buffer` belongs to the caller and is overwritten, so it can be reused from frame to
// frame.
std::expected<RawScreen, RawDecodeError> decode_raw_capture(std::string_view output, std::vector<std::uint8_t>& buffer) {
  static const char gzip_magic[] = {'\x1f', '\x8b', '\x08'};
  std::size_t at = find_within(output, std::string_view(gzip_magic, 3), SEARCH_WINDOW);
  if (at == std::string_view::npos) return std::unexpected(RawDecodeError{"raw capture returned no gzip stream", true});
  // Room for 16 MiB is made once, so a usual frame unpacks without the buffer growing: 1080 x 2400
  // with four bytes a pixel is 10,368,000 bytes.
  if (buffer.capacity() < 16777216) buffer.reserve(16777216);
  auto inflated = util::gzip::inflate(
      std::span(reinterpret_cast<const std::uint8_t*>(output.data() + at), output.size() - at), RAW_CONTENT_LIMIT, buffer);
  if (!inflated) {
    const std::string& e = inflated.error();
    // More content than any frame the cap lets through: the pixels could only be a cut-off
    // part of the image, so it is refused whatever its header says.
    if (e == util::gzip::TOO_LARGE)
      return std::unexpected(RawDecodeError{fmt::format("raw capture has more than {} bytes", RAW_CONTENT_LIMIT), true});
    // Cuts the general "corrupt" prefix and the two characters after it, so the message below does
    // not say the same thing twice.
    std::string_view why = e;
    if (util::gzip::is_corrupt(why) && why.size() > util::gzip::CORRUPT.size() + 2)
      why.remove_prefix(util::gzip::CORRUPT.size() + 2);
    return std::unexpected(RawDecodeError{fmt::format("raw capture is not intact: {}", why), false});
  }
  const std::size_t produced = buffer.size();
  auto* content = reinterpret_cast<const char*>(buffer.data());
  // The header is at least three 32-bit numbers: width, height and pixel format. Fewer than 12
  // bytes cannot be read as one.
  if (produced < 12) return std::unexpected(RawDecodeError{"raw capture header is truncated", true});
  std::uint32_t w = le32(content), h = le32(content + 4), code = le32(content + 8);
  RawFormat format;
  std::size_t bpp;
  switch (code) {
    case 1:
    case 2: format = RawFormat::Rgba; bpp = 4; break;
    case 3: format = RawFormat::Rgb; bpp = 3; break;
    case 5: format = RawFormat::Bgra; bpp = 4; break;
    default:
      return std::unexpected(RawDecodeError{fmt::format("raw capture pixel format {} is not supported", code), true});
  }
  // Keeps the size computed below within range and stops a header of random bytes from passing as
  // an image.
  if (w < 1 || w > 16384 || h < 1 || h > 16384)
    return std::unexpected(RawDecodeError{fmt::format("raw capture size {}x{} is implausible", w, h), true});
  std::size_t pixels = static_cast<std::size_t>(w) * h * bpp;
  // What is left beside the pixels must be a header of 12 or 16 bytes. For 1080 x 2400 RGBA that
  // means 10,368,012 or 10,368,016 bytes in all. The first comparison guards the unsigned
  // subtraction, which would wrap on a short stream.
  if (produced < pixels || (produced - pixels != 12 && produced - pixels != 16))
    return std::unexpected(RawDecodeError{fmt::format("raw capture has {} bytes for {}x{}", produced, w, h), true});
  RawScreen screen;
  screen.width = w;
  screen.height = h;
  screen.format = format;
  // The pixels are the last part of the content, so counting back from the end finds them for both
  // header sizes.
  screen.pixels.assign(content + (produced - pixels), pixels);
  return screen;
}

// There is one slot, so a capture on another serial replaces the status. The warning is written
// only when serial, ok or error differs from the stored status, so a failure that repeats on every
// frame is logged once; a changed size or byte count does not matter for this.
void record_capture(std::string_view serial, const Json& status, const std::optional<std::string>& message) {
  auto g = capture_state().status.lock();
  if (g.poisoned()) return;
  // Gives null for an absent key, so a status without an error compares equal to another one
  // without.
  auto field = [](const Json& o, const char* k) { return o.contains(k) ? o[k] : Json(nullptr); };
  bool unchanged = g->has_value() && (*g)->first == serial && field((*g)->second, "ok") == field(status, "ok") &&
                   field((*g)->second, "error") == field(status, "error");
  if (message && !unchanged) logging::warn(TARGET, "{}", *message);
  *g = std::make_pair(std::string(serial), status);
}

std::optional<std::pair<std::string, Json>> last_capture_status() {
  auto g = capture_state().status.lock();
  if (g.poisoned()) return std::nullopt;
  return *g;
}

namespace {

// The default device when exactly one is attached and ready.
std::optional<std::string> default_ready_device() {
  AdbOutput out = run_adb("", {"devices", "-l"}, 5);
  if (!out.success) return std::nullopt;
  auto devices = parse_devices(out.stdout_text);
  auto r = resolve_device("", devices);
  if (!r || !listed_ready(*r, devices)) return std::nullopt;
  return *r;
}

// The caller's stamp clock, else the ladder's.
struct Stamp {
  // Only a reference is kept, so the function must outlive the Stamp. capture_frame_timed makes
  // one from its own parameter and uses it within the call.
  const std::function<Instant()>& clock;
  Instant operator()() const { return clock ? clock() : now(); }
};

struct PngTimed {
  std::expected<std::string, std::string> result;
  Instant start, end;  // on the stamp clock
};

// The two stamps enclose the whole of capture_screen_result, so when its first attempt fails the
// span covers both attempts.
PngTimed png_timed(const std::string& key, const Stamp& stamp) {
  PngTimed t;
  t.start = stamp();
  t.result = capture_screen_result(key);
  t.end = stamp();
  return t;
}

// Two time points cannot be added, so half the distance is added to the first. The middle is used
// as the estimate of when the frame was taken: 100 ms and 300 ms give 200 ms.
Instant midpoint(Instant a, Instant b) { return a + (b - a) / 2; }

// Keeps a wait between the given floor and MAX_BACKOFF: 600 doubled is 1200, and 1200 doubled is
// 2400 and is cut to 1800. The argument has 64 bits, so the caller's doubling cannot wrap.
std::uint32_t clamp_len(std::uint64_t v, std::uint32_t floor) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(v, floor), MAX_BACKOFF));
}

}  // namespace

// Takes one frame, raw if possible and else PNG, and keeps the device's back-off record. The
// record's lock is held only for short looks and updates and not while adb runs, so the record may
// have changed between two steps; the branches below allow for that. `probe` marks the one capture
// that tests whether raw works again.
std::expected<Captured, std::string> capture_frame_timed(std::string_view configured,
                                                         const std::function<Instant()>& stamp_clock) {
  const Stamp stamp{stamp_clock};
  auto valid = validate_serial(configured);
  if (!valid) return std::unexpected(valid.error());
  const std::string caller_serial = *valid;
  std::string key = caller_serial;
  CaptureState& st = capture_state();
  bool resolved_default = false;
  if (key.empty()) {
    bool table_has_entries;
    {
      auto g = st.backends.lock();
      table_has_entries = !g->empty();
    }
    // An empty table means that no raw failure is on record, so the default device need not be
    // named and an extra `adb devices` run is saved. Once there is a record, the real serial is
    // needed to find it.
    if (table_has_entries) {
      resolved_default = true;
      if (auto d = default_ready_device()) {
        // From now on the device is tracked under its serial, and a record left under the empty
        // key would keep the table from becoming empty again.
        st.backends.lock()->erase("");
        key = *d;
      }
    }
  }
  auto label = [&] { return key.empty() ? std::string("the default device") : key; };

  bool probe = false;
  bool skip_raw = false;
  {
    auto g = st.backends.lock();
    auto it = g->find(key);
    if (it != g->end() && it->second.active) {
      Instant t = now();
      if (t < it->second.active->retry_at) {
        skip_raw = true;
      } else {
        probe = true;
        // Pushing the moment forward before the lock is released reserves the probe: other
        // captures of this device see a wait still running and stay with PNG meanwhile.
        it->second.active->retry_at = t + std::chrono::seconds(it->second.active->length);
      }
    }
  }
  if (skip_raw) {
    PngTimed png = png_timed(key, stamp);
    if (!png.result) return std::unexpected(png.result.error());
    // A capture within the wait leaves the record as it is; its success says nothing about raw
    // capture.
    return Captured{key, PngScreen{std::move(*png.result)}, midpoint(png.start, png.end), std::nullopt};
  }

  const Instant stamp_start = stamp();
  // The pipe runs in the device's shell, so the frame is compressed before it crosses the
  // connection, and exec-out passes the bytes through unchanged. A probe gets 2.5 seconds instead
  // of 7, as it may well fail and the PNG capture still has to follow.
  RawRun run = run_adb_raw(key, {"exec-out", "screencap | gzip -1"}, probe ? 2.5 : 7.0);
  std::optional<RawDecodeError> failure;
  std::optional<RawScreen> screen;
  if (!run.started) {
    failure = RawDecodeError{run.error, false};
  } else if (!run.exited_ok) {
    failure = RawDecodeError{fmt::format("raw capture failed: {}", util::trim(util::lossy_utf8(run.err))), false};
  } else {
    // One buffer per thread, kept between frames, so the large allocation is not repeated and
    // threads do not share it.
    thread_local std::vector<std::uint8_t> inflate_buffer;
    auto decoded = decode_raw_capture(run.out, inflate_buffer);
    if (decoded) {
      screen = std::move(*decoded);
    } else {
      failure = decoded.error();
    }
  }

  if (screen) {
    const Instant stamp_end = stamp();
    const Instant raw_end = now();
    {
      auto g = st.backends.lock();
      auto it = g->find(key);
      // If another capture started a back-off while this one was running, a success that was not
      // the probe leaves that decision alone.
      if (it != g->end() && !(it->second.active && !probe)) {
        RawBackoff& e = it->second;
        e.consecutive_failures = 0;
        if (e.active) {
          // Remembers how long the ended wait was, so a relapse within MAX_BACKOFF can be answered
          // with twice that time.
          e.last_restore = RawBackoff::Restore{e.active->length, raw_end};
          e.active.reset();
          logging::info(TARGET, "Screen capture on {}: gzip raw capture works again", label());
        } else if (!e.last_restore || raw_end - e.last_restore->restored_at >= std::chrono::seconds(MAX_BACKOFF)) {
          g->erase(it);
        }
      }
    }
    // Filed under the serial as the caller gave it, even if empty, because device_status compares
    // it with the configured one.
    record_capture(caller_serial,
                   Json{{"ok", true}, {"method", "exec-out-gzip"}, {"bytes", screen->pixels.size()},
                        {"width", screen->width}, {"height", screen->height}},
                   std::nullopt);
    return Captured{key, std::move(*screen), midpoint(stamp_start, stamp_end), std::nullopt};
  }

  // Raw failed: fall back to PNG and keep the back-off books.
  bool first_default_failure = false;
  // The first failure of an unnamed default device. Its serial is looked up only now, so the
  // healthy path does not pay for it. If that fails, the record stays under the empty key.
  if (key.empty() && !resolved_default) {
    if (auto d = default_ready_device()) {
      key = *d;
      first_default_failure = true;
    }
  }
  PngTimed png = png_timed(key, stamp);
  {
    auto g = st.backends.lock();
    if (first_default_failure) {
      logging::debug(TARGET, "Screen capture on {}: gzip raw capture failed: {}", label(), failure->text);
      // This failure is not counted. The fresh record only makes the table non-empty, so the next
      // capture resolves the serial and counting starts there.
      g->erase("");
      (*g)[key] = RawBackoff{};
    } else {
      RawBackoff& e = (*g)[key];
      // When PNG works but the raw output has an unusable form, the device probably cannot do it,
      // so the wait starts at 600 seconds. Timeouts, broken streams and failures of both methods
      // may pass, so they start at 30.
      std::uint32_t first = failure->format_failure && png.result ? 600 : 30;
      Instant t = now();
      // Another capture has already put the device on PNG, so this late failure is logged without
      // being counted or making the wait longer.
      if (e.active && !probe) {
        logging::debug(TARGET, "Screen capture on {}: gzip raw capture failed: {}", label(), failure->text);
      } else if (e.active && probe) {
        // Each failed probe doubles the wait, up to the limit: 30, 60, 120 and so on, or 600,
        // 1200, 1800.
        std::uint32_t len = clamp_len(static_cast<std::uint64_t>(e.active->length) * 2, first);
        e.active = RawBackoff::Active{t + std::chrono::seconds(len), len};
        logging::info(TARGET, "Screen capture on {}: gzip raw capture still failing, staying on PNG; next retry in {}s: {}",
                      label(), len, failure->text);
      } else {
        e.consecutive_failures += 1;
        // Two failures in a row are put up with; the third starts the back-off. Until then each
        // capture tries raw first and pays for its failure.
        if (e.consecutive_failures < 3) {
          logging::debug(TARGET, "Screen capture on {}: gzip raw capture failed: {}", label(), failure->text);
        } else {
          std::uint32_t len = first;
          // A relapse soon after a recovery goes on from the old length: after a wait of 600 that
          // ended less than 1800 seconds ago, the new one starts at 1200.
          if (e.last_restore && t - e.last_restore->restored_at < std::chrono::seconds(MAX_BACKOFF))
            len = clamp_len(static_cast<std::uint64_t>(e.last_restore->length) * 2, first);
          e.active = RawBackoff::Active{t + std::chrono::seconds(len), len};
          e.consecutive_failures = 0;
          logging::warn(TARGET,
                        "Screen capture on {}: gzip raw capture failed {} times in a row, using PNG; retrying gzip in "
                        "{}s: {}",
                        label(), 3, len, failure->text);
        }
      }
    }
  }
  // The record has been updated by now, so a PNG failure does not lose the raw failure that came
  // before it.
  if (!png.result) return std::unexpected(png.result.error());
  // On this path alone the last field is filled, with the start of the PNG capture, as the
  // caller's wait also contains the failed raw attempt.
  return Captured{key, PngScreen{std::move(*png.result)}, midpoint(png.start, png.end), png.start};
}

// ---- PNG screenshots ------------------------------------------------------------------------

std::optional<std::string> png_payload(std::string_view bytes) {
  // Finds a PNG in the output and walks its chunks up to IEND, checking every checksum. The result
  // runs exactly from the signature to the end of IEND, without messages before it or bytes after
  // it. An image that is cut off gives no value rather than a partial picture.
  static const char sig[] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
  std::size_t at = find_within(bytes, std::string_view(sig, 8), SEARCH_WINDOW);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view png = bytes.substr(at);
  if (png.size() < 16) return std::nullopt;
  // The first chunk follows the eight signature bytes. A chunk is a length, a type, the data and a
  // checksum; for IHDR the data ends at 8 + 8 + 13 = 29 and the next chunk starts at 33.
  std::size_t pos = 8;
  bool first = true, idat = false;
  while (true) {
    if (pos + 8 > png.size()) return std::nullopt;
    std::uint32_t len = be32(png.data() + pos);
    std::string_view type = png.substr(pos + 4, 4);
    // Computed in 64 bits, so a damaged length close to 4 GiB cannot wrap around and pass the
    // bounds check.
    std::uint64_t data_end = static_cast<std::uint64_t>(pos) + 8 + len;
    if (data_end + 4 > png.size()) return std::nullopt;
    for (char c : type)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
    // The checksum covers the type and the data but not the length, hence the start at pos + 4 and
    // the count len + 4.
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(png.data() + pos + 4), static_cast<uInt>(len + 4));
    if (crc != be32(png.data() + data_end)) return std::nullopt;
    if (first) {
      // IHDR has to come first and have 13 bytes. That puts the width at offset 16 and the height
      // at 20, which capture_screen_result relies on when it reads them from the returned image.
      if (type != "IHDR" || len != 13) return std::nullopt;
      std::uint32_t w = be32(png.data() + 16), h = be32(png.data() + 20);
      // PNG sizes run from 1 to 2^31 - 1, so zero and values with the top bit set are refused.
      if (w == 0 || h == 0 || w >= 0x80000000u || h >= 0x80000000u) return std::nullopt;
      first = false;
    } else if (type == "IHDR") {
      return std::nullopt;
    }
    if (type == "IDAT" && len > 0) idat = true;
    if (type == "IEND") {
      // An end chunk must be empty, and at least one IDAT chunk with data must have come before
      // it; otherwise there is no picture to show.
      if (len != 0 || !idat) return std::nullopt;
      return std::string(png.substr(0, static_cast<std::size_t>(data_end + 4)));
    }
    pos = static_cast<std::size_t>(data_end + 4);
  }
}

namespace {

// Shows at most the first 80 bytes, with a dot for every byte outside printable ASCII, so binary
// output can go into an error message. A backslash is put before quotes and backslashes.
std::string printable_prefix(std::string_view out) {
  std::string p;
  for (unsigned char c : out.substr(0, 80)) p += (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
  std::string q = "\"";
  for (char c : p) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

}  // namespace

// Tries two ways of running screencap and returns the first complete PNG. Both outcomes are stored
// through record_capture, a failure with the reasons of every attempt.
std::expected<std::string, std::string> capture_screen_result(std::string_view serial) {
  auto valid = validate_serial(serial);
  if (!valid) return std::unexpected(valid.error());
  struct Attempt {
    const char* label;
    std::vector<std::string> args;
  };
  // exec-out passes bytes through directly. The second way uses the shell without a terminal,
  // which also leaves them unchanged, for devices on which the first does not deliver.
  const Attempt attempts[] = {{"exec-out", {"exec-out", "screencap", "-p"}}, {"shell-v2", {"shell", "-T", "screencap", "-p"}}};
  std::vector<std::string> errors;
  for (const auto& a : attempts) {
    RawRun run = run_adb_raw(*valid, a.args, 7);
    if (!run.started) {
      errors.push_back(fmt::format("{}: {}", a.label, run.error));
      continue;
    }
    std::optional<std::string> png;
    if (run.exited_ok) png = png_payload(run.out);
    if (!png && run.exited_ok && run.out.size() >= 10) {
      // The signature as it looks when every line feed was turned into CR LF on the way: 0D 0A 1A
      // 0A has become 0D 0D 0A 1A 0D 0A.
      static const char damaged[] = {'\x89', 'P', 'N', 'G', '\r', '\r', '\n', '\x1a', '\r', '\n'};
      if (find_within(run.out, std::string_view(damaged, 10), SEARCH_WINDOW) != std::string_view::npos) {
        std::string repaired;
        repaired.reserve(run.out.size());
        for (std::size_t i = 0; i < run.out.size(); ++i) {
          // Drops only the carriage return right before a line feed. A genuine CR LF arrives as 0D
          // 0D 0A, keeps its first 0D and is whole again.
          if (run.out[i] == '\r' && i + 1 < run.out.size() && run.out[i + 1] == '\n') continue;
          repaired += run.out[i];
        }
        // The repaired bytes go through the same checksum tests, so a repair that guessed wrong
        // gives no image instead of a broken one.
        png = png_payload(repaired);
      }
    }
    if (png) {
      record_capture(*valid,
                     Json{{"ok", true}, {"method", a.label}, {"bytes", png->size()}, {"width", be32(png->data() + 16)},
                          {"height", be32(png->data() + 20)}},
                     std::nullopt);
      return std::move(*png);
    }
    errors.push_back(fmt::format("{}: success={}, {} bytes, prefix={}, stderr={}", a.label, run.exited_ok, run.out.size(),
                                 printable_prefix(run.out), util::trim(util::first_chars(util::lossy_utf8(run.err), 240))));
  }
  std::string error = fmt::format("Screen capture returned no complete PNG ({})", fmt::join(errors, "; "));
  record_capture(*valid, Json{{"ok", false}, {"error", error}}, error);
  return std::unexpected(error);
}

std::optional<std::string> capture_screen(std::string_view serial) {
  auto r = capture_screen_result(serial);
  if (!r) return std::nullopt;
  return std::move(*r);
}

Json screen_info(std::string_view serial) {
  AdbOutput out = run_adb(serial, {"shell", "wm", "size"}, 5);
  if (out.success) {
    std::string_view t = out.stdout_text;
    // The last colon is used because `wm size` prints an override after the physical size: with
    // 1080x2400 and then an override of 720x1600, the answer is 720 by 1600.
    std::size_t colon = t.rfind(':');
    std::string_view last = util::trim(colon == std::string_view::npos ? t : t.substr(colon + 1));
    std::size_t x = last.find('x');
    // Exactly one "x" must separate the two numbers; anything else is not a size.
    if (x != std::string_view::npos && last.find('x', x + 1) == std::string_view::npos) {
      auto w = parse_i32(last.substr(0, x)), h = parse_i32(last.substr(x + 1));
      if (w && h) return Json{{"ok", true}, {"width", *w}, {"height", *h}};
    }
  }
  return Json{{"ok", false}, {"error", "Screen info unavailable"}};
}

std::optional<double> parse_density(std::string_view text, std::string_view label) {
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = util::trim(raw);
    // Both labels in use, "Physical density:" and "Override density:", are 17 characters long, so
    // a shorter line cannot match.
    if (line.size() < 17 || !starts_with(line, label)) continue;
    auto v = parse_double(util::trim(line.substr(label.size())));
    // The first line with the label decides. A value outside 60 to 1000 gives no result, and later
    // lines are not tried.
    if (v && *v >= 60 && *v <= 1000) return v;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<double> display_density(std::string_view serial) {
  AdbOutput out = run_adb(serial, {"shell", "wm", "density"}, 5);
  if (!out.success) return std::nullopt;
  // An override is the density in effect, so it goes before the physical one.
  auto d = parse_density(out.stdout_text, "Override density:");
  if (!d) d = parse_density(out.stdout_text, "Physical density:");
  if (!d) return std::nullopt;
  // 160 dpi is Android's base density, so the result is the factor between density-independent
  // units and pixels: 440 gives 2.75.
  return *d / 160.0;
}

}  // namespace adb

// ---- foreground app and packages ---------------------------------------------------------------

namespace adb {

namespace {
bool package_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
}
std::string command_error(const std::vector<std::string>& args, const AdbOutput& out) {
  return fmt::format("{} failed: {}", fmt::join(args, " "),
                     out.stderr_text.empty() ? std::string("no stderr") : out.stderr_text);
}
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}
// Refusal answered before anything reaches the phone's shell.
Json unsafe_package_answer(std::string_view package) {
  return Json{{"ok", false}, {"error", fmt::format("Invalid package name: {}", debug_quote(package))}};
}
}  // namespace

// Recognises a package name inside dump text: it starts with a letter and has at least two
// non-empty parts. "com.game" passes, while "com", ".com" and "com..game" do not.
bool is_package_name(std::string_view c) {
  if (c.empty() || !((c[0] >= 'a' && c[0] <= 'z') || (c[0] >= 'A' && c[0] <= 'Z'))) return false;
  if (c.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = c.find('.', start);
    std::string_view part = c.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char ch : part)
      if (!package_char(ch) || ch == '.') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// Asks less than is_package_name: it tests whether a word may stand unquoted in a phone command,
// and not whether it looks like a package.
bool is_safe_package(std::string_view package) { return util::is_word_of(package, "._"); }

bool is_safe_component(std::string_view component) {
  std::size_t slash = component.find('/');
  if (slash == std::string_view::npos) return false;
  // The class part may also contain "$", which names an inner class but is special to a shell. An
  // accepted component must therefore still go through component_word before it is sent.
  return is_safe_package(component.substr(0, slash)) && util::is_word_of(component.substr(slash + 1), "._$");
}

// Dumps write windows as package/class, so the name is sought just before a slash. In
// "mCurrentFocus=Window{1a2b u0 com.game.app/.Main}" the runs before the slash are mCurrentFocus,
// Window, 1a2b, u0 and com.game.app, and the last that looks like a package is returned.
std::optional<std::string> extract_package_from_line(std::string_view line) {
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t slash = line.find('/', start);
    std::string_view seg = line.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    std::vector<std::string_view> candidates;
    std::size_t i = 0;
    while (i < seg.size()) {
      while (i < seg.size() && !package_char(seg[i])) ++i;
      std::size_t b = i;
      while (i < seg.size() && package_char(seg[i])) ++i;
      if (i > b) candidates.push_back(seg.substr(b, i - b));
    }
    // Goes backwards because the name stands directly before the slash, while earlier words may be
    // other dotted names.
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it)
      if (is_package_name(*it)) return std::string(*it);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // With no name found around a slash, a "packageName=" field is the second chance; its value
  // starts after these 12 characters.
  std::size_t p = line.find("packageName=");
  if (p != std::string_view::npos) {
    std::size_t b = p + 12, e = b;
    while (e < line.size() && package_char(line[e])) ++e;
    std::string_view c = line.substr(b, e - b);
    if (is_package_name(c)) return std::string(c);
  }
  return std::nullopt;
}

std::optional<std::string> foreground_from_dump(std::string_view dump) {
  static const std::string_view markers[] = {"mCurrentFocus", "mFocusedApp", "mTopFullscreenOpaqueWindowState",
                                             "topResumedActivity", "mResumedActivity", "ResumedActivity"};
  auto lines = split_lines(dump);
  // The order of the lines decides, not the order of the markers. A marked line without a package,
  // such as a focus of null, is passed over for the next one.
  for (std::string_view line : lines) {
    bool marked = std::any_of(std::begin(markers), std::end(markers), [&](auto m) { return contains(line, m); });
    if (!marked) continue;
    // The notification shade is a window of the system's interface whose line carries no
    // package/class pair, so its package is given directly.
    if (contains(line, "NotificationShade")) return std::string("com.android.systemui");
    if (auto p = extract_package_from_line(line)) return p;
  }
  // Runs only when no marked line gave a name, and takes the first packageName field that holds a
  // proper one.
  for (std::string_view line : lines)
    if (contains(line, "packageName="))
      if (auto p = extract_package_from_line(line)) return p;
  return std::nullopt;
}

// Asks the window manager first and the activity manager second. The pair holds either a package
// or an error text.
std::pair<std::optional<std::string>, std::optional<std::string>> get_foreground_package(std::string_view serial) {
  const std::vector<std::vector<std::string>> dumps = {{"shell", "dumpsys", "window"},
                                                      {"shell", "dumpsys", "activity", "activities"}};
  std::vector<std::string> errors;
  for (const auto& args : dumps) {
    AdbOutput out = run_adb(serial, args, 6);
    if (!out.success) errors.push_back(command_error(args, out));
    // The output is searched even when the command failed, as a dump that broke off may already
    // contain the focus line.
    if (auto p = foreground_from_dump(out.stdout_text)) return {p, std::nullopt};
  }
  return {std::nullopt, errors.empty() ? std::string("foreground package not found") : join(errors, "; ")};
}

bool process_listed(std::string_view listing, std::string_view package) {
  if (package.empty()) return false;
  for (std::string_view line : split_lines(listing)) {
    auto fields = util::split_whitespace(line);
    if (fields.empty()) continue;
    const std::string& last = fields.back();
    // The process name is the last column. "com.game:remote" counts as com.game, because Android
    // names an app's extra processes that way, while "com.gamebox" does not.
    if (last == package || (last.size() > package.size() && starts_with(last, package) && last[package.size()] == ':'))
      return true;
  }
  return false;
}

AppState get_app_state(std::string_view serial, std::string_view package) {
  AppState st;
  st.package = std::string(package);
  // Looked up before the name is checked, since it does not use the name; a caller with a bad
  // package still learns what is in front.
  std::tie(st.foreground_package, st.foreground_error) = get_foreground_package(serial);
  if (!is_safe_package(package)) {
    st.process_error = fmt::format("Invalid package name: {}", debug_quote(package));
    return st;
  }
  std::vector<std::string> errors;
  AdbOutput pid = run_adb(serial, {"shell", "pidof", std::string(package)}, 5);
  // A pidof that succeeds without printing a number proves nothing, so the process list is
  // consulted in that case too.
  if (pid.success && !pid.stdout_text.empty()) {
    st.is_running = true;
    return st;
  }
  if (!pid.success && !pid.stderr_text.empty()) errors.push_back(fmt::format("pidof failed: {}", pid.stderr_text));
  // Older devices have a ps that lists every process by default and knows no -A, so the plain form
  // comes second.
  const std::vector<std::vector<std::string>> listings = {{"shell", "ps", "-A"}, {"shell", "ps"}};
  for (const auto& args : listings) {
    AdbOutput out = run_adb(serial, args, 6);
    if (!out.success) {
      errors.push_back(command_error(args, out));
      continue;
    }
    // The first listing that could be read decides, whether or not the package is in it;
    // process_error is set only if none could.
    st.is_running = process_listed(out.stdout_text, package);
    return st;
  }
  st.process_error = join(errors, "; ");
  return st;
}

namespace {
// Full Unicode lower-casing, the same under every process locale (the root locale's rules).
std::string unicode_lower(std::string_view s) {
  std::string valid = util::lossy_utf8(s);
  // ICU takes lengths as 32-bit integers, and the buffers below are larger than the text.
  // Oversized input falls back to plain ASCII lower-casing, as every ICU failure below does.
  if (valid.size() > static_cast<std::size_t>(INT32_MAX / 4)) return lower(valid);
  UErrorCode err = U_ZERO_ERROR;
  // UTF-16 needs no more units than UTF-8 has bytes, so the byte count is room enough.
  std::u16string wide(valid.size(), u'\0');
  int32_t wide_len = 0;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, valid.data(), static_cast<int32_t>(valid.size()),
                &err);
  if (U_FAILURE(err)) return lower(valid);
  // Lower-casing can make a text longer, so room for three units per input unit is given.
  std::u16string lowered(static_cast<std::size_t>(wide_len) * 3 + 1, u'\0');
  err = U_ZERO_ERROR;
  int32_t lowered_len = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(), wide_len, "", &err);
  if (U_FAILURE(err)) return lower(valid);
  // One UTF-16 unit takes at most three bytes in UTF-8; a pair of units takes four, which is less
  // than the six allowed for it.
  std::string out(static_cast<std::size_t>(lowered_len) * 3 + 1, '\0');
  int32_t out_len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, lowered.data(), lowered_len, &err);
  if (U_FAILURE(err)) return lower(valid);
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}
}  // namespace

Json find_packages(std::string_view serial, std::string_view query) {
  AdbOutput out = run_adb(serial, {"shell", "pm", "list", "packages"}, 10);
  if (!out.success)
    return Json{{"ok", false},
                {"search", std::string(query)},
                {"matches", Json::array()},
                {"error", fmt::format("Could not read installed packages: {}", out.stderr_text)}};
  // Query and names are lowered by the same function, so the search ignores case. An empty query
  // is found in every name and lists all packages.
  std::string q = unicode_lower(query);
  Json matches = Json::array();
  std::size_t total = 0;
  for (std::string_view line : split_lines(out.stdout_text)) {
    if (!starts_with(line, "package:")) continue;
    ++total;
    std::string name(util::trim(line.substr(8)));
    if (contains(unicode_lower(name), q)) matches.push_back(name);
  }
  // Counted before the list is moved into the answer, as the message needs the number afterwards.
  std::size_t count = matches.size();
  return Json{{"ok", true},
              {"search", std::string(query)},
              {"matches", std::move(matches)},
              {"total_packages", total},
              {"message", fmt::format("Found {} package(s) matching '{}'", count, query)}};
}

// ---- launching, stopping, recovering ---------------------------------------------------------

namespace {
// The phone's shell parses the command line again: a component's '$' must stay literal.
std::string component_word(std::string_view component) { return util::shell_quote(component); }

// Asks the package manager which activity the launcher would open. The brief form prints a line
// starting with "priority" ahead of the component, which launch_app_with_dry_run skips.
std::vector<std::string> launcher_lookup(const std::string& package) {
  return {"shell", "cmd", "package", "resolve-activity", "--brief", "-a", "android.intent.action.MAIN",
          "-c", "android.intent.category.LAUNCHER", package};
}
}  // namespace

// Looks up the launcher activity and starts it by name. If there is none, or the start fails,
// monkey opens the package instead, so a failed lookup is not an error by itself.
Json launch_app_with_dry_run(std::string_view serial, std::string_view package_view, bool dry_run) {
  std::string package(package_view);
  if (!is_safe_package(package)) return unsafe_package_answer(package);
  if (dry_run) return Json{{"ok", true}, {"message", fmt::format("Would launch {}", package)}, {"dry_run", true}};
  AdbOutput lookup = run_adb(serial, launcher_lookup(package), 10);
  std::optional<std::string> component;
  for (std::string_view raw : split_lines(lookup.stdout_text)) {
    std::string_view line = util::trim(raw);
    if (contains(line, "/") && !starts_with(line, "priority")) {
      component = std::string(line);
      break;
    }
  }
  // A component the device printed is shell text on the phone too: only a well-formed one runs.
  if (component && is_safe_component(*component)) {
    AdbOutput start = run_adb(serial, {"shell", "am", "start", "-n", component_word(*component)}, 10);
    // am can print an error and still exit with success, so the text is checked as well.
    if (start.success && !contains(lower(start.stdout_text), "error"))
      return Json{{"ok", true}, {"message", fmt::format("Launched {}", package)}, {"output", start.stdout_text}};
  }
  // With an event count of 1, monkey does little more than open the package's launcher activity,
  // and it needs no component name.
  AdbOutput monkey = run_adb(serial, {"shell", "monkey", "-p", package, "-c", "android.intent.category.LAUNCHER", "1"}, 10);
  if (contains(lower(monkey.stdout_text), "events injected") || monkey.success)
    return Json{{"ok", true}, {"message", fmt::format("Launched {}", package)}, {"output", monkey.stdout_text}};
  return Json{{"ok", false},
              {"error", fmt::format("Launch may have failed: {}",
                                    monkey.stdout_text.empty() ? monkey.stderr_text : monkey.stdout_text)}};
}

// Without force_gles this is the ordinary launch. With it there is no monkey fallback, because
// monkey cannot pass the extra argument that selects the graphics.
Json launch_app_with_graphics(std::string_view serial, std::string_view package_view, bool dry_run, bool force_gles) {
  if (!force_gles) return launch_app_with_dry_run(serial, package_view, dry_run);
  std::string package(package_view);
  if (!is_safe_package(package)) return unsafe_package_answer(package);
  if (dry_run) return Json{{"ok", true}, {"dry_run", true}, {"message", "Would launch game using OpenGL ES"}};
  AdbOutput lookup = run_adb(serial, launcher_lookup(package), 10);
  // Used when the lookup names no component of this package: the usual main activity of a Unity
  // game.
  std::string component = package + "/com.unity3d.player.UnityPlayerActivity";
  for (std::string_view raw : split_lines(lookup.stdout_text)) {
    std::string_view line = util::trim(raw);
    if (!starts_with(line, package + "/")) continue;
    // Only the first line naming the package counts; one that is not a plain component
    // is refused rather than passed over for a later one.
    if (!is_safe_component(line))
      return Json{{"ok", false}, {"error", fmt::format("Invalid launcher component: {}", debug_quote(line))}};
    component = std::string(line);
    break;
  }
  // The -e option attaches a text extra named "unity", from which the engine's activity takes its
  // command line.
  AdbOutput start =
      run_adb(serial, {"shell", "am", "start", "-n", component_word(component), "-e", "unity", "-force-gles30"}, 10);
  if (start.success && !contains(lower(start.stdout_text), "error"))
    return Json{{"ok", true}, {"message", "Launched game using OpenGL ES"}, {"output", start.stdout_text}};
  return Json{{"ok", false}, {"error", fmt::format("OpenGL ES launch failed: {} {}", start.stdout_text, start.stderr_text)}};
}

Json force_stop_app_with_dry_run(std::string_view serial, std::string_view package_view, bool dry_run) {
  std::string package(package_view);
  if (!is_safe_package(package)) return unsafe_package_answer(package);
  if (dry_run) return Json{{"ok", true}, {"message", fmt::format("Would force-stop {}", package)}, {"dry_run", true}};
  AdbOutput out = run_adb(serial, {"shell", "am", "force-stop", package}, 10);
  if (out.success) return Json{{"ok", true}, {"message", fmt::format("Force-stopped {}", package)}};
  return Json{{"ok", false}, {"error", fmt::format("Force-stop failed: {}", out.stderr_text)}};
}

// Starts the app, after stopping it first if asked. The answer lists each step taken, and a dry
// run goes through the same steps without sending anything.
Json recover_app(std::string_view serial, std::string_view package, bool dry_run, bool force_stop_first) {
  if (!force_stop_first) {
    Json launch = launch_app_with_dry_run(serial, package, dry_run);
    launch["action"] = "launch_app";
    return launch;
  }
  Json stop = force_stop_app_with_dry_run(serial, package, dry_run);
  // An app that could not be stopped is not launched, as that would only bring the stuck one to
  // the front again.
  if (stop.value("ok", false) != true) {
    return Json{{"ok", false},
                {"action", "force_stop_launch"},
                {"steps", Json::array({stop})},
                {"error", stop.contains("error") ? stop["error"] : Json("Force-stop failed")},
                {"dry_run", dry_run}};
  }
  Json launch = launch_app_with_dry_run(serial, package, dry_run);
  // The launch's fields are copied up to the top level, with null for one it does not have, so
  // callers need not look into `steps`.
  auto copy = [&](const char* k) { return launch.contains(k) ? launch[k] : Json(nullptr); };
  return Json{{"ok", launch.value("ok", false) == true},
              {"action", "force_stop_launch"},
              {"steps", Json::array({stop, launch})},
              {"message", copy("message")},
              {"output", copy("output")},
              {"error", copy("error")},
              {"dry_run", dry_run}};
}

// ---- lock screen ----------------------------------------------------------------------------

std::optional<bool> keyguard_from_dump(std::string_view dump) {
  // Has three results: true as soon as one known key says true, false if at least one said false
  // and none true, and no value if no key was found. For "mShowingLockscreen=false
  // isKeyguardShowing=true" the answer is true. The keys are compared in lower case.
  static const std::string_view keys[] = {"iskeyguardshowing", "mshowinglockscreen", "mdreaminglockscreen", "misshowing"};
  bool not_showing = false;
  std::size_t i = 0;
  auto sep = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ',' || c == ';';
  };
  while (i < dump.size()) {
    while (i < dump.size() && sep(dump[i])) ++i;
    std::size_t b = i;
    while (i < dump.size() && !sep(dump[i])) ++i;
    std::string_view token = dump.substr(b, i - b);
    std::size_t eq = token.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = lower(token.substr(0, eq));
    if (std::find(std::begin(keys), std::end(keys), key) == std::end(keys)) continue;
    std::string value = lower(token.substr(eq + 1));
    if (value == "true") return true;
    // A single false is only remembered, because a later key may still report the lock screen.
    if (value == "false") not_showing = true;
  }
  if (not_showing) return false;
  return std::nullopt;
}

// Reads the short policy dump first and the full window dump only if the first failed or had none
// of the keys. No value means unknown, which callers must not take for unlocked.
std::optional<bool> keyguard_with(std::string_view serial) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"shell", "dumpsys", "window", "policy"},
                                               std::vector<std::string>{"shell", "dumpsys", "window"}}) {
    AdbOutput out = run_adb(serial, args, 6);
    if (!out.success) continue;
    if (auto state = keyguard_from_dump(out.stdout_text)) return state;
  }
  return std::nullopt;
}

namespace {
std::optional<std::pair<std::int32_t, std::int32_t>> size_from_wm(std::string_view out) {
  auto lines = split_lines(out);
  // Goes from the last line up, so an override size, printed after the physical one, is preferred.
  // A line that does not hold two positive numbers is skipped.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::size_t p = it->find("size:");
    if (p == std::string_view::npos) continue;
    std::string_view rest = util::trim(it->substr(p + 5));
    std::size_t x = rest.find('x');
    if (x == std::string_view::npos) continue;
    auto w = parse_i32(rest.substr(0, x)), h = parse_i32(rest.substr(x + 1));
    if (w && h && *w > 0 && *h > 0) return std::make_pair(*w, *h);
  }
  return std::nullopt;
}
}  // namespace

Json dismiss_keyguard(std::string_view serial, bool dry_run) {
  // An unknown state also stops here, as only a confirmed lock screen may be acted on.
  if (keyguard_with(serial) != true)
    return Json{{"ok", false}, {"error", "Keyguard is not confirmed visible; no unlock action sent"}};
  if (dry_run) return Json{{"ok", true}, {"dry_run", true}, {"action", "dismiss_keyguard"}};
  // The screen is woken before dismissal is asked for, and the first command that fails ends the
  // attempt.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"shell", "input", "keyevent", "KEYCODE_WAKEUP"},
                                               std::vector<std::string>{"shell", "wm", "dismiss-keyguard"}}) {
    AdbOutput out = run_adb(serial, args, 6);
    if (!out.success)
      return Json{{"ok", false}, {"error", fmt::format("Keyguard dismissal failed: {} {}", out.stdout_text, out.stderr_text)}};
  }
  auto state = keyguard_with(serial);
  if (state == false) return Json{{"ok", true}, {"action", "dismiss_keyguard"}};
  if (!state) return Json{{"ok", false}, {"error", "Could not verify keyguard dismissal"}};
  AdbOutput size = run_adb(serial, {"shell", "wm", "size"}, 6);
  auto wh = size.success ? size_from_wm(size.stdout_text) : std::nullopt;
  if (!wh) return Json{{"ok", false}, {"error", "Could not determine display size for keyguard gesture"}};
  // Time has passed since the last look. If the lock screen is already gone, the swipe would land
  // in whatever app is now in front.
  if (keyguard_with(serial) != true)
    return Json{{"ok", false}, {"error", "Keyguard changed before gesture; retry the state check"}};
  auto [w, h] = *wh;
  std::int32_t x = w / 2;
  // An upward swipe in the middle of the screen, from four fifths to one fifth of the height: for
  // 1080 x 2400 from (540, 1920) to (540, 480). The product is taken in 64 bits, because four
  // times a large height would overflow.
  auto y1 = static_cast<std::int32_t>(static_cast<std::int64_t>(h) * 4 / 5);
  auto y2 = h / 5;
  AdbOutput gesture = run_adb(serial, {"shell", "input", "swipe", n(x), n(y1), n(x), n(y2), "300"}, 6);
  if (!gesture.success) return Json{{"ok", false}, {"error", fmt::format("Keyguard gesture failed: {}", gesture.stderr_text)}};
  bool gone = keyguard_with(serial) != true;
  return Json{{"ok", gone},
              {"action", "dismiss_keyguard"},
              {"error", gone ? Json(nullptr) : Json("Keyguard is still visible; unlock the device manually")}};
}

// ---- freeform windows -----------------------------------------------------------------------

std::vector<FreeformTask> parse_freeform_tasks(std::string_view output) {
  // Reads `am stack list` as blocks, each from one "RootTask id=" to the next. A block that lacks
  // any needed field is skipped, so a returned task has every value set.
  std::vector<FreeformTask> tasks;
  const std::string_view marker = "RootTask id=";
  std::size_t pos = output.find(marker);
  while (pos != std::string_view::npos) {
    std::size_t begin = pos + marker.size();
    std::size_t next = output.find(marker, begin);
    std::string_view block = output.substr(begin, next == std::string_view::npos ? std::string_view::npos : next - begin);
    // Moved on before any of the tests below, so each `continue` goes to the next block and the
    // loop cannot stay on one.
    pos = next;
    std::size_t d = 0;
    while (d < block.size() && block[d] >= '0' && block[d] <= '9') ++d;
    if (d == 0) continue;
    auto id = parse_i32(block.substr(0, d));
    if (!id) continue;
    if (!contains(block, "mWindowingMode=freeform")) continue;
    // Bounds are written as [left,top][right,bottom]; only the first pair, the upper left corner,
    // is read.
    std::size_t b = block.find("bounds=[");
    if (b == std::string_view::npos) continue;
    std::size_t close = block.find(']', b + 8);
    if (close == std::string_view::npos) continue;
    std::string_view corner = block.substr(b + 8, close - b - 8);
    std::size_t comma = corner.find(',');
    if (comma == std::string_view::npos) continue;
    auto left = parse_i32(corner.substr(0, comma)), top = parse_i32(corner.substr(comma + 1));
    if (!left || !top) continue;
    // A block without a scale counts as full size. One that is given but unreadable, or outside
    // 0.1 to 1.0, drops the whole block.
    double scale = 1.0;
    std::size_t s = block.find("mWindowingScale=");
    if (s != std::string_view::npos) {
      std::size_t e = s + 16;
      while (e < block.size() && ((block[e] >= '0' && block[e] <= '9') || block[e] == '.')) ++e;
      auto v = parse_double(block.substr(s + 16, e - s - 16));
      if (!v) continue;
      scale = *v;
    }
    if (!(scale >= 0.1 && scale <= 1.0)) continue;
    std::optional<std::string> package;
    for (std::string_view raw : split_lines(block)) {
      std::string_view line = raw;
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      // The first visible task with a top activity decides which package owns the window, and the
      // loop ends there even if that name is refused.
      if (!starts_with(line, "taskId=") || !contains(line, " visible=true")) continue;
      std::size_t c = line.find("topActivity=ComponentInfo{");
      if (c == std::string_view::npos) continue;
      std::string_view rest = line.substr(c + 26);
      std::size_t slash = rest.find('/');
      if (slash != std::string_view::npos && slash > 0 && is_safe_package(rest.substr(0, slash)))
        package = std::string(rest.substr(0, slash));
      break;
    }
    if (!package) continue;
    tasks.push_back(FreeformTask{*id, *package, *left, *top, scale});
  }
  return tasks;
}

std::vector<FreeformTask> freeform_tasks(std::string_view serial) {
  AdbOutput out = run_adb(serial, {"shell", "am", "stack", "list"}, 5);
  if (!out.success) return {};
  return parse_freeform_tasks(out.stdout_text);
}

Json remove_root_task(std::string_view serial, std::int32_t task_id, bool dry_run) {
  // Root task ids that may be removed are positive; zero and negative numbers are refused before
  // the lock is taken.
  if (task_id <= 0) return Json{{"ok", false}, {"error", "Invalid task"}};
  auto g = screen_input().lock();
  if (g.poisoned()) return Json{{"ok", false}, {"error", "Input coordinator unavailable"}};
  if (dry_run) return Json{{"ok", true}, {"dry_run", true}};
  // classify does not count this command as a screen change, so the epoch is advanced here, and
  // the lock stays held until adb returns. The answer gives the new epoch, as frame_input does.
  g->advance();
  AdbOutput out = run_adb_inner(serial, {"shell", "am", "stack", "remove", std::to_string(task_id)}, 5);
  return Json{{"ok", out.success}, {"error", out.success ? Json(nullptr) : Json(out.stderr_text)}, {"screen_epoch", g->epoch}};
}

// ---- game files -------------------------------------------------------------------------------

std::expected<void, PullError> pull_game_file(std::string_view serial, std::string_view device_path,
                                              const std::filesystem::path& local_path) {
  // The pulled file is bounded on disk too: the client cannot write past one byte more than
  // the largest file we accept.
  RawRun run = run_adb_raw(util::trim(serial), {"pull", std::string(device_path), local_path.string()}, 30, std::nullopt,
                           GAME_FILE_LIMIT + 1);
  if (!run.started)
    return std::unexpected(PullError{PullError::Kind::Failed, fmt::format("Save transfer failed: {}", run.error)});
  if (run.exited_ok) return {};
  std::string text = util::lossy_utf8(run.out) + " " + util::lossy_utf8(run.err);
  std::string l = lower(text);
  // The exit status does not say why a pull failed, so the kind is read from adb's words. The
  // caller needs it, as a missing tool export is no error while a denied one is.
  if (contains(l, "no such file") || contains(l, "does not exist")) return std::unexpected(PullError{PullError::Kind::NotFound, ""});
  if (contains(l, "permission denied")) return std::unexpected(PullError{PullError::Kind::PermissionDenied, ""});
  return std::unexpected(PullError{PullError::Kind::Failed,
                                   fmt::format("Save transfer failed. Check Device Status or Reconnect ADB. {}", util::trim(text))});
}

namespace {

// A private folder for one transfer, removed with everything in it when released.
class TransferDir {
 public:
  // mkdir fails if the name already exists, so a folder made by someone else is not taken over.
  // The random part keeps transfers of the same process apart.
  static std::expected<TransferDir, std::string> create() {
    std::uint64_t r;
    std::string bytes = util::random_bytes(8);
    std::memcpy(&r, bytes.data(), 8);
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(ec.message());
    std::filesystem::path p = tmp / fmt::format("tower-save-{}-{:016x}", ::getpid(), r);
    // Created 0700 directly, never widened first.
    if (::mkdir(p.c_str(), 0700) != 0) return std::unexpected(std::string(std::strerror(errno)));
    TransferDir d;
    d.path_ = p;
    return d;
  }
  // Leaves the source with an empty path, which its destructor takes as nothing to remove;
  // otherwise returning the object would delete the folder it stands for.
  TransferDir(TransferDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  ~TransferDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code form does not report a failed removal by throwing, which a destructor must
    // not do.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  TransferDir() = default;
  std::filesystem::path path_;
};

// The two files differ in one rule: a missing save is an error, and a missing tool export is a
// normal empty answer.
enum class FileKind { Save, ToolExport };

// The outer result carries failures and the inner optional says whether the file exists. Only
// ToolExport yields an empty inner value.
std::expected<std::optional<std::string>, std::string> game_save_with(std::string_view serial, FileKind kind) {
  auto valid = validate_serial(serial);
  if (!valid) return std::unexpected(valid.error());
  // Lives until this function returns, so the pulled copy is deleted on every path out, after its
  // bytes have been read.
  auto dir = TransferDir::create();
  if (!dir) return std::unexpected(fmt::format("Could not create transfer folder: {}", dir.error()));
  const char* device_path = kind == FileKind::Save ? GAME_SAVE_PATH : TOOL_EXPORT_PATH;
  std::filesystem::path local = dir->path() / "transfer";
  auto pulled = pull_game_file(*valid, device_path, local);
  std::error_code size_ec;
  // The pull may write at most one byte more than the limit, so an oversized file makes it fail
  // and leaves limit + 1 bytes behind. That is recognised here, ahead of the general failure text.
  // If the size cannot be read, size_ec is set and the normal error handling follows.
  if (!pulled && std::filesystem::file_size(local, size_ec) > GAME_FILE_LIMIT && !size_ec)
    return std::unexpected(std::string("The transferred save exceeds 16 MiB"));
  if (!pulled) {
    switch (pulled.error().kind) {
      case PullError::Kind::NotFound:
        if (kind == FileKind::ToolExport) return std::optional<std::string>();
        return std::unexpected(fmt::format("Save file not found at {}", device_path));
      case PullError::Kind::PermissionDenied:
        return std::unexpected(fmt::format("Android denied ADB access to {}. Check file access on the device.",
                                           kind == FileKind::Save ? "playerInfo.dat" : "tool_export.json"));
      case PullError::Kind::Failed:
        return std::unexpected(pulled.error().message);
    }
  }
  auto bytes = util::fs::read_file_limited(local, GAME_FILE_LIMIT);
  if (!bytes) {
    // The reader refuses a file over the limit, so its size is looked at once more to tell "too
    // large" from a real read error.
    std::error_code ec;
    auto size = std::filesystem::file_size(local, ec);
    if (!ec && size > GAME_FILE_LIMIT) return std::unexpected(std::string("The transferred save exceeds 16 MiB"));
    return std::unexpected(fmt::format("Could not read transferred save: {}", bytes.error()));
  }
  if (bytes->empty()) return std::unexpected(std::string("The save file is empty. Try again after the game saves."));
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

std::expected<std::string, std::string> capture_game_save(std::string_view serial) {
  auto r = game_save_with(serial, FileKind::Save);
  if (!r) return std::unexpected(r.error());
  // The double dereference relies on FileKind::Save: for a save a missing file is an error, so a
  // successful result holds the bytes.
  return std::move(**r);
}

std::expected<std::optional<std::string>, std::string> capture_tool_export(std::string_view serial) {
  return game_save_with(serial, FileKind::ToolExport);
}

}  // namespace adb

// ---- accessibility capture ------------------------------------------------------------

extern "C" const unsigned char mavrikon_accessibility_dex[];
// Only the address is used. It marks the end of the helper's bytes, so the difference between the
// two symbols is their length.
extern "C" const unsigned char mavrikon_accessibility_dex_end[];

namespace adb {

namespace {

// One lock for the whole process and all serials, so accessibility captures run one at a time. The
// integer inside carries no meaning.
util::Poisonable<int>& capture_lock() {
  static auto* lock = new util::Poisonable<int>(0);
  return *lock;
}

// Gives 16 hexadecimal digits, padded with zeros, so the file names built from it have a fixed
// length.
std::string random_hex64() {
  std::string bytes = util::random_bytes(8);
  std::uint64_t v = 0;
  for (unsigned char c : bytes) v = (v << 8) | c;
  return fmt::format("{:016x}", v);
}

// Writes every byte, continuing after partial and interrupted writes.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The helper prints straight to the output, so its text must begin with an XML declaration, or
// other messages could pass for a result. The file read back by the fallback needs only the
// hierarchy element. Anything above the size limit is refused in both cases.
bool accepted(const AdbOutput& out, bool needs_declaration) {
  if (!out.success || out.stdout_text.size() > UI_HIERARCHY_LIMIT) return false;
  if (needs_declaration && !std::string_view(out.stdout_text).starts_with("<?xml")) return false;
  return out.stdout_text.find("<hierarchy") != std::string::npos;
}

// Writes the built-in helper to a local file, pushes it to the phone, runs it there and removes
// both copies. The random name keeps simultaneous runs from overwriting each other's file.
std::expected<std::string, std::string> helper_attempt(std::string_view serial) {
  std::string name = fmt::format("mavrikon-accessibility-{}.dex", random_hex64());
  std::error_code tmp_error;
  std::filesystem::path local = std::filesystem::temp_directory_path(tmp_error) / name;
  std::string device = "/data/local/tmp/" + name;
  // Exclusive creation fails on an existing file instead of writing into it, and the mode leaves
  // the file readable to its owner alone.
  auto fd = tmp_error ? std::expected<int, std::string>(std::unexpect, tmp_error.message())
                      : util::fs::create_exclusive(local, 0600);
  if (!fd) return std::unexpected(std::string("Could not stage accessibility helper"));
  bool written = write_all(*fd, accessibility_helper());
  // Some write errors show up only on closing, so a failed close counts as a failed write. The
  // descriptor is closed whether or not the write worked.
  bool closed = ::close(*fd) == 0;
  if (!written || !closed) {
    std::error_code ec;
    std::filesystem::remove(local, ec);
    return std::unexpected(std::string("Could not stage accessibility helper"));
  }
  AdbOutput push = run_adb(serial, {"push", util::lossy_utf8(local.native()), device}, 4);
  {
    std::error_code ec;
    // The local copy has done its work once the push has ended, well or not, so it is removed
    // before the result is looked at.
    std::filesystem::remove(local, ec);
  }
  std::expected<std::string, std::string> result = std::unexpected(std::string("Could not stage Android accessibility helper"));
  // Android can refuse to load code from a writable file, so the copy is made read-only. The chmod
  // is run only if the push succeeded.
  bool staged = push.success && run_adb(serial, {"shell", "chmod", "444", device}, 2).success;
  if (staged) {
    // app_process starts a Java class straight from the class path, so nothing has to be installed
    // on the phone.
    AdbOutput run = run_adb(serial,
                            {"exec-out", "env", "CLASSPATH=" + device, "app_process", "/", std::string(ACCESSIBILITY_CLASS)}, 8);
    // The declaration may follow blank lines; run_adb has trimmed them.
    if (accepted(run, true)) {
      result = std::move(run.stdout_text);
    } else {
      result = std::unexpected(std::string("Android accessibility helper unavailable"));
    }
  }
  // Also run after a failed push, which may have left part of the file. Its result is ignored, as
  // the capture's outcome is already settled.
  run_adb(serial, {"shell", "rm", "-f", device}, 2);
  return result;
}

std::expected<std::string, std::string> fallback_dump(std::string_view serial) {
  std::string path = fmt::format("/data/local/tmp/mavrikon-ui-{}.xml", random_hex64());
  std::expected<std::string, std::string> result;
  // uiautomator writes to a file on the device and waits for the screen to become idle first,
  // hence the longer limit. A screen that keeps moving ends in the "idle" message, which gets its
  // own error text below.
  AdbOutput dump = run_adb(serial, {"shell", "uiautomator", "dump", "--compressed", path}, 14);
  if (dump.success) {
    AdbOutput cat = run_adb(serial, {"shell", "cat", path}, 3);
    if (accepted(cat, false)) {
      result = std::move(cat.stdout_text);
    } else {
      result = std::unexpected(std::string("Could not read Android accessibility hierarchy"));
    }
  } else if (dump.stdout_text.find("idle") != std::string::npos || dump.stderr_text.find("idle") != std::string::npos) {
    result = std::unexpected(std::string("Android accessibility did not become idle"));
  } else {
    result = std::unexpected(std::string("Android accessibility snapshot failed or timed out"));
  }
  // The dump is removed on success and failure alike, since a failed run may have created it too.
  run_adb(serial, {"shell", "rm", "-f", path}, 2);
  return result;
}

}  // namespace

std::string_view accessibility_helper() {
  // A view of data built into the program, valid for as long as the process runs; nothing is
  // copied.
  return {reinterpret_cast<const char*>(mavrikon_accessibility_dex),
          static_cast<std::size_t>(mavrikon_accessibility_dex_end - mavrikon_accessibility_dex)};
}

std::expected<std::string, std::string> ui_hierarchy(std::string_view serial) {
  // A second caller is told "busy" at once instead of waiting: the time limits of both routes add
  // up to 35 seconds.
  auto guard = capture_lock().try_lock();
  if (!guard || guard->poisoned()) return std::unexpected(std::string("Android accessibility capture busy"));
  // Nothing may escape while the lock is held: a poisoned lock would refuse every later capture.
  try {
    auto helper = helper_attempt(serial);
    // The helper's own error is dropped here. If the fallback fails as well, the caller sees only
    // the fallback's reason.
    if (helper) return helper;
    return fallback_dump(serial);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Android accessibility capture failed: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("Android accessibility capture failed"));
  }
}

namespace testing {
void poison_ui_hierarchy() { capture_lock().lock().poison(); }
}  // namespace testing

}  // namespace adb
