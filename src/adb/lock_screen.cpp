#include "adb.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "adb/internal.hpp"
#include "util/text.hpp"

namespace adb {

// ---- lock screen ----------------------------------------------------------------------------

std::optional<bool> keyguard_from_dump(std::string_view dump) {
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
    if (value == "false") not_showing = true;
  }
  if (not_showing) return false;
  return std::nullopt;
}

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
  if (keyguard_with(serial) != true)
    return Json{{"ok", false}, {"error", "Keyguard is not confirmed visible; no unlock action sent"}};
  if (dry_run) return Json{{"ok", true}, {"dry_run", true}, {"action", "dismiss_keyguard"}};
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
  if (keyguard_with(serial) != true)
    return Json{{"ok", false}, {"error", "Keyguard changed before gesture; retry the state check"}};
  auto [w, h] = *wh;
  std::int32_t x = w / 2;
  auto y1 = static_cast<std::int32_t>(static_cast<std::int64_t>(h) * 4 / 5);
  auto y2 = h / 5;
  AdbOutput gesture = run_adb(serial, {"shell", "input", "swipe", n(x), n(y1), n(x), n(y2), "300"}, 6);
  if (!gesture.success) return Json{{"ok", false}, {"error", fmt::format("Keyguard gesture failed: {}", gesture.stderr_text)}};
  bool gone = keyguard_with(serial) != true;
  return Json{{"ok", gone},
              {"action", "dismiss_keyguard"},
              {"error", gone ? Json(nullptr) : Json("Keyguard is still visible; unlock the device manually")}};
}

}  // namespace adb
