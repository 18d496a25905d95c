#include "adb.hpp"

#include <fmt/format.h>

#include "adb/internal.hpp"
#include "logging.hpp"
#include "util/text.hpp"

namespace adb {

// ---- input commands -------------------------------------------------------------------------

Json input_cmd(std::string_view serial, const std::vector<std::string>& words, bool dry_run, const std::string& description) {
  if (dry_run) {
    logging::info(TARGET, "[dry run] {}", description);
    return Json{{"ok", true}, {"dry_run", true}};
  }
  std::vector<std::string> args = {"shell", "input"};
  args.insert(args.end(), words.begin(), words.end());
  AdbOutput out = run_adb(serial, args, 5);
  if (out.success) return Json{{"ok", true}};
  return Json{{"ok", false}, {"error", fmt::format("Input failed: {}", out.stderr_text)}};
}

namespace {
Json with(Json answer, std::initializer_list<std::pair<const char*, Json>> keys, bool dry_run) {
  for (const auto& [k, v] : keys) answer[k] = v;
  answer["dry_run"] = dry_run;
  return answer;
}
}  // namespace

std::string n(std::int32_t v) { return std::to_string(v); }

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
  std::int32_t x2 = x > 0 ? x - 1 : x + 1;
  return with(input_cmd(serial, {"draganddrop", n(x), n(y), n(x2), n(y), n(duration_ms)}, dry_run,
                        fmt::format("Would long press ({},{}) {}ms", x, y, duration_ms)),
              {{"x", x}, {"y", y}, {"duration_ms", duration_ms}}, dry_run);
}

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
  for (auto& word : util::split_whitespace(keycode)) {
    if (!util::is_word_of(word, "_")) return refused(word);
    words.push_back(std::move(word));
  }
  if (words.size() == 1) return refused(keycode);
  return with(input_cmd(serial, words, dry_run, fmt::format("Would send keyevent {}", keycode)),
              {{"keycode", std::string(keycode)}}, dry_run);
}

}  // namespace adb
