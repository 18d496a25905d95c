#include "adb.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <iterator>

#include "adb/internal.hpp"
#include "util/text.hpp"

namespace adb {

// ---- foreground app and packages ---------------------------------------------------------------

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

bool is_safe_package(std::string_view package) { return util::is_word_of(package, "._"); }

bool is_safe_component(std::string_view component) {
  std::size_t slash = component.find('/');
  if (slash == std::string_view::npos) return false;
  return is_safe_package(component.substr(0, slash)) && util::is_word_of(component.substr(slash + 1), "._$");
}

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
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it)
      if (is_package_name(*it)) return std::string(*it);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::size_t p = line.find("packageName=");
  if (p != std::string_view::npos) {
    std::size_t b = p + 12, e = b;
    while (e < line.size() && package_char(line[e])) ++e;
    std::string_view c = line.substr(b, e - b);
    if (is_package_name(c)) return std::string(c);
  }
  return std::nullopt;
}

namespace {

// The focus markers; a line carries the first that it holds ("ResumedActivity" last, as the two
// before it hold it too).
constexpr std::string_view FOCUS_MARKERS[] = {"mCurrentFocus",      "mFocusedApp",      "mTopFullscreenOpaqueWindowState",
                                              "topResumedActivity", "mResumedActivity", "ResumedActivity"};

std::optional<std::string_view> focus_marker(std::string_view line) {
  for (std::string_view m : FOCUS_MARKERS)
    if (line.contains(m)) return m;
  return std::nullopt;
}

// A window of the system's own over the app: the notification shade (the lock screen of newer
// Android), the status bar (that of older ones), the keyguard and its bouncers, a screensaver's
// window ("Sys2023:dream") and the system's "Application Not Responding: pkg" dialog, whose
// buttons would take a tap meant for the app. Their window titles are bare words, sometimes after
// the owner ("com.android.systemui:AlternateBouncerView"); an app's own component
// ("pkg/.StatusBar") never counts.
bool names_covering_window(std::string_view line) {
  if (line.contains("Application Not Responding")) return true;
  std::size_t i = 0;
  auto cut = [](char c) { return c == ' ' || c == '\t' || c == '{' || c == '}' || c == '\r'; };
  while (i < line.size()) {
    while (i < line.size() && cut(line[i])) ++i;
    std::size_t b = i;
    while (i < line.size() && !cut(line[i])) ++i;
    std::string_view word = line.substr(b, i - b);
    if (std::size_t colon = word.rfind(':'); colon != std::string_view::npos) word = word.substr(colon + 1);
    if (word.empty() || word.find_first_of("/.=") != std::string_view::npos) continue;
    if (word == "NotificationShade" || word == "StatusBar" || word.starts_with("Keyguard") || word.contains("Bouncer") ||
        word == "dream")
      return true;
  }
  return false;
}

// Whether the line names the package as a whole word ("pkg/.Main", "A=10100:pkg").
bool names_package(std::string_view line, std::string_view package) {
  if (package.empty()) return false;
  for (std::size_t at = line.find(package); at != std::string_view::npos; at = line.find(package, at + 1)) {
    std::size_t end = at + package.size();
    if ((at == 0 || !package_char(line[at - 1])) && (end == line.size() || !package_char(line[end]))) return true;
  }
  return false;
}

// "Display: mDisplayId=1 …" (window dumps) and "Display #1 (…" (activity dumps).
std::optional<long> display_header(std::string_view t) {
  std::string_view rest;
  if (t.starts_with("Display: mDisplayId="))
    rest = t.substr(20);
  else if (t.starts_with("Display #"))
    rest = t.substr(9);
  else
    return std::nullopt;
  long id = 0;
  std::size_t n = 0;
  while (n < rest.size() && n < 9 && rest[n] >= '0' && rest[n] <= '9') id = id * 10 + (rest[n++] - '0');
  if (n == 0) return std::nullopt;
  return id;
}

// What one display's part of a dump says is in front of it.
struct DisplayFocus {
  std::optional<long> display;  // none: lines that name no display
  bool covered = false;         // a system window covers the app
  std::optional<std::string> package;
  bool shows_game = false;
  std::vector<std::string_view> markers;
  bool has_focus() const { return covered || package.has_value(); }
};

std::vector<DisplayFocus> focus_by_display(std::string_view dump, std::string_view game) {
  std::vector<DisplayFocus> parts(1);
  for (std::string_view line : split_lines(dump)) {
    std::string_view t = util::trim(line);
    // Each section of the dump starts afresh; within one, a display header starts that display.
    // Until one does, a section speaks of the default display: Android 9 and older print the
    // policy's focus and the window list's own (a shade or a dialog over the app) in sections
    // of their own, without a display header, and both are the default display's.
    if (t.starts_with("WINDOW MANAGER ") || t.starts_with("ACTIVITY MANAGER ")) {
      parts.emplace_back().display = 0;
      continue;
    }
    if (auto id = display_header(t)) {
      parts.emplace_back().display = id;
      continue;
    }
    auto marker = focus_marker(line);
    // Focus lines of several displays without their headers (a filtered dump): the same marker
    // again is the next display's.
    if (marker && !parts.back().display &&
        std::find(parts.back().markers.begin(), parts.back().markers.end(), *marker) != parts.back().markers.end())
      parts.emplace_back();
    DisplayFocus& part = parts.back();
    if (names_package(line, game)) part.shows_game = true;
    if (!marker) continue;
    part.markers.push_back(*marker);
    if (names_covering_window(line))
      part.covered = true;
    else if (!part.package)
      part.package = extract_package_from_line(line);
  }
  return parts;
}

}  // namespace

std::optional<std::string> foreground_from_dump(std::string_view dump, std::string_view game) {
  // The display the game is shown on (the default one unless the game's window is on another),
  // then the others in the dump's order; a display without a focus is passed over.
  auto parts = focus_by_display(dump, game);
  // One display can have several parts (an activity dump's "Display #0" list, then its
  // "Display: mDisplayId=0" state): a system window over the app in any of them covers it.
  for (auto it = parts.begin(); it != parts.end(); ++it) {
    if (!it->display) continue;
    for (auto later = std::next(it); later != parts.end(); ++later) {
      if (later->display != it->display) continue;
      it->covered = it->covered || later->covered;
      it->shows_game = it->shows_game || later->shows_game;
      if (!it->package) it->package = later->package;
      *later = DisplayFocus{};
    }
  }
  const DisplayFocus* best = nullptr;
  int best_rank = 4;
  for (const auto& part : parts) {
    if (!part.has_focus()) continue;
    int rank = (part.shows_game ? 0 : 2) + (part.display == 0 ? 0 : 1);
    if (rank < best_rank) best = &part, best_rank = rank;
  }
  if (best) return best->covered ? std::string("com.android.systemui") : best->package;
  for (std::string_view line : split_lines(dump))
    if (line.contains("packageName="))
      if (auto p = extract_package_from_line(line)) return p;
  return std::nullopt;
}

std::pair<std::optional<std::string>, std::optional<std::string>> get_foreground_package(std::string_view serial,
                                                                                         std::string_view game) {
  const std::vector<std::vector<std::string>> dumps = {{"shell", "dumpsys", "window"},
                                                      {"shell", "dumpsys", "activity", "activities"}};
  std::vector<std::string> errors;
  for (const auto& args : dumps) {
    AdbOutput out = run_adb(serial, args, 6);
    if (!out.success) errors.push_back(command_error(args, out));
    if (auto p = foreground_from_dump(out.stdout_text, game)) return {p, std::nullopt};
  }
  return {std::nullopt, errors.empty() ? std::string("foreground package not found") : join(errors, "; ")};
}

bool process_listed(std::string_view listing, std::string_view package) {
  if (package.empty()) return false;
  for (std::string_view line : split_lines(listing)) {
    auto fields = util::split_whitespace(line);
    if (fields.empty()) continue;
    const std::string& last = fields.back();
    if (last == package || (last.size() > package.size() && last.starts_with(package) && last[package.size()] == ':'))
      return true;
  }
  return false;
}

namespace {
// A process listing always starts with its column header; output without one is a reply cut
// short (or lost), not a list of processes without the game.
bool has_listing_header(std::string_view listing) {
  for (std::string_view line : split_lines(listing)) {
    auto fields = util::split_whitespace(line);
    if (fields.empty()) continue;
    return std::find(fields.begin(), fields.end(), "PID") != fields.end();
  }
  return false;
}
}  // namespace

AppState get_app_state(std::string_view serial, std::string_view package) {
  AppState st;
  st.package = std::string(package);
  std::tie(st.foreground_package, st.foreground_error) = get_foreground_package(serial, package);
  if (!is_safe_package(package)) {
    st.process_error = fmt::format("Invalid package name: {}", debug_quote(package));
    return st;
  }
  // A game whose window is in front has a process, whatever a cut or lost reply below says.
  if (st.foreground_package == package) {
    st.is_running = true;
    return st;
  }
  std::vector<std::string> errors;
  AdbOutput pid = run_adb(serial, {"shell", "pidof", std::string(package)}, 5);
  if (pid.success && !pid.stdout_text.empty()) {
    st.is_running = true;
    return st;
  }
  if (!pid.success && !pid.stderr_text.empty()) errors.push_back(fmt::format("pidof failed: {}", pid.stderr_text));
  const std::vector<std::vector<std::string>> listings = {{"shell", "ps", "-A"}, {"shell", "ps"}};
  for (const auto& args : listings) {
    AdbOutput out = run_adb(serial, args, 6);
    if (!out.success) {
      errors.push_back(command_error(args, out));
      continue;
    }
    if (!has_listing_header(out.stdout_text)) {
      errors.push_back(fmt::format("{} answered no process list", join(args, " ")));
      continue;
    }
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
  if (valid.size() > static_cast<std::size_t>(INT32_MAX / 4)) return lower(valid);
  UErrorCode err = U_ZERO_ERROR;
  std::u16string wide(valid.size(), u'\0');
  int32_t wide_len = 0;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, valid.data(), static_cast<int32_t>(valid.size()),
                &err);
  if (U_FAILURE(err)) return lower(valid);
  std::u16string lowered(static_cast<std::size_t>(wide_len) * 3 + 1, u'\0');
  err = U_ZERO_ERROR;
  int32_t lowered_len = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(), wide_len, "", &err);
  if (U_FAILURE(err)) return lower(valid);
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
  std::string q = unicode_lower(query);
  Json matches = Json::array();
  std::size_t total = 0;
  for (std::string_view line : split_lines(out.stdout_text)) {
    if (!line.starts_with("package:")) continue;
    ++total;
    std::string name(util::trim(line.substr(8)));
    if (unicode_lower(name).contains(q)) matches.push_back(name);
  }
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

std::vector<std::string> launcher_lookup(const std::string& package) {
  return {"shell", "cmd", "package", "resolve-activity", "--brief", "-a", "android.intent.action.MAIN",
          "-c", "android.intent.category.LAUNCHER", package};
}
}  // namespace

Json launch_app_with_dry_run(std::string_view serial, std::string_view package_view, bool dry_run) {
  std::string package(package_view);
  if (!is_safe_package(package)) return unsafe_package_answer(package);
  if (dry_run) return Json{{"ok", true}, {"message", fmt::format("Would launch {}", package)}, {"dry_run", true}};
  AdbOutput lookup = run_adb(serial, launcher_lookup(package), 10);
  std::optional<std::string> component;
  for (std::string_view raw : split_lines(lookup.stdout_text)) {
    std::string_view line = util::trim(raw);
    if (line.contains("/") && !line.starts_with("priority")) {
      component = std::string(line);
      break;
    }
  }
  // A component the device printed is shell text on the phone too: only a well-formed one runs.
  if (component && is_safe_component(*component)) {
    AdbOutput start = run_adb(serial, {"shell", "am", "start", "-n", component_word(*component)}, 10);
    if (start.success && !lower(start.stdout_text).contains("error"))
      return Json{{"ok", true}, {"message", fmt::format("Launched {}", package)}, {"output", start.stdout_text}};
  }
  AdbOutput monkey = run_adb(serial, {"shell", "monkey", "-p", package, "-c", "android.intent.category.LAUNCHER", "1"}, 10);
  if (lower(monkey.stdout_text).contains("events injected") || monkey.success)
    return Json{{"ok", true}, {"message", fmt::format("Launched {}", package)}, {"output", monkey.stdout_text}};
  return Json{{"ok", false},
              {"error", fmt::format("Launch may have failed: {}",
                                    monkey.stdout_text.empty() ? monkey.stderr_text : monkey.stdout_text)}};
}

Json launch_app_with_graphics(std::string_view serial, std::string_view package_view, bool dry_run, bool force_gles) {
  if (!force_gles) return launch_app_with_dry_run(serial, package_view, dry_run);
  std::string package(package_view);
  if (!is_safe_package(package)) return unsafe_package_answer(package);
  if (dry_run) return Json{{"ok", true}, {"dry_run", true}, {"message", "Would launch game using OpenGL ES"}};
  AdbOutput lookup = run_adb(serial, launcher_lookup(package), 10);
  std::string component = package + "/com.unity3d.player.UnityPlayerActivity";
  for (std::string_view raw : split_lines(lookup.stdout_text)) {
    std::string_view line = util::trim(raw);
    if (!line.starts_with(package + "/")) continue;
    // Only the first line naming the package counts; one that is not a plain component
    // is refused rather than passed over for a later one.
    if (!is_safe_component(line))
      return Json{{"ok", false}, {"error", fmt::format("Invalid launcher component: {}", debug_quote(line))}};
    component = std::string(line);
    break;
  }
  AdbOutput start =
      run_adb(serial, {"shell", "am", "start", "-n", component_word(component), "-e", "unity", "-force-gles30"}, 10);
  if (start.success && !lower(start.stdout_text).contains("error"))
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

Json recover_app(std::string_view serial, std::string_view package, bool dry_run, bool force_stop_first) {
  if (!force_stop_first) {
    Json launch = launch_app_with_dry_run(serial, package, dry_run);
    launch["action"] = "launch_app";
    return launch;
  }
  Json stop = force_stop_app_with_dry_run(serial, package, dry_run);
  if (stop.value("ok", false) != true) {
    return Json{{"ok", false},
                {"action", "force_stop_launch"},
                {"steps", Json::array({stop})},
                {"error", stop.contains("error") ? stop["error"] : Json("Force-stop failed")},
                {"dry_run", dry_run}};
  }
  Json launch = launch_app_with_dry_run(serial, package, dry_run);
  auto copy = [&](const char* k) { return launch.contains(k) ? launch[k] : Json(nullptr); };
  return Json{{"ok", launch.value("ok", false) == true},
              {"action", "force_stop_launch"},
              {"steps", Json::array({stop, launch})},
              {"message", copy("message")},
              {"output", copy("output")},
              {"error", copy("error")},
              {"dry_run", dry_run}};
}

}  // namespace adb
