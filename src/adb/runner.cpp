#include "adb.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "adb/internal.hpp"
#include "process.hpp"
#include "util/sync.hpp"
#include "util/text.hpp"

namespace adb {

// ---- runner -------------------------------------------------------------------------------

std::expected<std::string, std::string> validate_serial(std::string_view serial) {
  std::string_view t = util::trim(serial);
  if (!t.empty() && t.front() == '-')
    return std::unexpected(fmt::format("Invalid ADB device serial: {} starts with '-'", debug_quote(t)));
  if (has_space_or_control(t))
    return std::unexpected(
        fmt::format("Invalid ADB device serial: {} contains whitespace or control characters", debug_quote(t)));
  return std::string(t);
}

RawRun run_adb_raw(std::string_view trimmed_serial, const std::vector<std::string>& args, double limit_secs,
                   const std::optional<std::string>& input, std::optional<std::uint64_t> file_size_limit) {
  process::Command cmd;
  cmd.program = adb_binary();
  cmd.file_size_limit = file_size_limit;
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
FeatureCache& feature_cache() {
  static auto* cache = new FeatureCache();
  return *cache;
}

// Whether the device's adb daemon speaks the shell protocol that carries the command's exit
// status; without it `adb shell` exits 0 whatever ran. Asked once per serial; a device that
// cannot be asked counts as speaking it, as the command itself then fails the same way.
bool speaks_shell_v2(const std::string& serial) {
  {
    auto g = feature_cache().lock();
    if (auto it = g->find(serial); it != g->end()) return it->second;
  }
  RawRun run = run_adb_raw(serial, {"features"}, 5);
  if (!run.started || !run.exited_ok) return true;
  bool v2 = false;
  std::string names = run.out;
  std::replace(names.begin(), names.end(), ',', ' ');
  for (const auto& name : util::split_whitespace(names))
    if (name == "shell_v2") v2 = true;
  feature_cache().lock()->insert_or_assign(serial, v2);
  return v2;
}

constexpr std::string_view EXIT_MARK = "__mavrikon_exit=";

// On a shell without exit statuses the command line reports its own: the marker line is
// cut off again and its number decides success. The old shell merges the device's two
// streams, so a failing command's text is its error text.
AdbOutput with_exit_mark(RawRun run) {
  std::string out = util::lossy_utf8(run.out);
  std::string err(util::trim(util::lossy_utf8(run.err)));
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
    if (ec == std::errc() && end == number.data() + number.size()) {
      status = v;
      // The device's error text may arrive after the marker line: the streams are not ordered.
      std::string rest = line_end == std::string::npos ? std::string() : out.substr(line_end + 1);
      text = std::string(util::trim(out.substr(0, at) + rest));
    }
  }
  if (!status)
    return AdbOutput{std::string(util::trim(out)), err.empty() ? std::string("device command ended without an exit status") : err,
                     false};
  if (*status == 0) return AdbOutput{std::move(text), std::move(err), true};
  if (!err.empty()) text = text.empty() ? err : text + "\n" + err;
  return AdbOutput{"", std::move(text), false};
}

}  // namespace

AdbOutput run_adb_inner(std::string_view serial, const std::vector<std::string>& args, double limit_secs) {
  auto s = validate_serial(serial);
  if (!s) return AdbOutput{"", s.error(), false};
  bool mark = !args.empty() && args[0] == "shell" && !speaks_shell_v2(*s);
  RawRun run;
  if (mark) {
    std::vector<std::string> marked = args;
    marked.insert(marked.end(), {";", "echo", fmt::format("\"{}$?\"", EXIT_MARK)});
    run = run_adb_raw(*s, marked, limit_secs);
  } else {
    run = run_adb_raw(*s, args, limit_secs);
  }
  if (!run.started) return AdbOutput{"", run.error, false};
  if (mark && run.exited_ok) return with_exit_mark(std::move(run));
  return AdbOutput{std::string(util::trim(util::lossy_utf8(run.out))), std::string(util::trim(util::lossy_utf8(run.err))),
                   run.exited_ok};
}

namespace {

enum class Change { None, Input, Other };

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

}  // namespace

bool is_device_changing(const std::vector<std::string>& args) { return classify(args) != Change::None; }

AdbOutput run_adb(std::string_view serial, const std::vector<std::string>& args, double limit_secs) {
  Change kind = classify(args);
  if (kind == Change::None) return run_adb_inner(serial, args, limit_secs);
  auto guard = screen_input().lock();
  if (guard.poisoned()) return AdbOutput{"", "Input coordinator unavailable", false};
  if (guard->manual_gesture) return AdbOutput{"", "Manual screen gesture is active", false};
  guard->advance();
  if (kind == Change::Input) return run_adb_inner(serial, args, limit_secs);
  ++guard->changing;
  {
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

namespace testing {
void forget_device_features() { feature_cache().lock()->clear(); }
}  // namespace testing

}  // namespace adb
