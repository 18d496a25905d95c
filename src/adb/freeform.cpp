#include "adb.hpp"

#include "adb/internal.hpp"
#include "util/sync.hpp"

namespace adb {

// ---- freeform windows -----------------------------------------------------------------------

std::vector<FreeformTask> parse_freeform_tasks(std::string_view output) {
  std::vector<FreeformTask> tasks;
  const std::string_view marker = "RootTask id=";
  std::size_t pos = output.find(marker);
  while (pos != std::string_view::npos) {
    std::size_t begin = pos + marker.size();
    std::size_t next = output.find(marker, begin);
    std::string_view block = output.substr(begin, next == std::string_view::npos ? std::string_view::npos : next - begin);
    pos = next;
    std::size_t d = 0;
    while (d < block.size() && block[d] >= '0' && block[d] <= '9') ++d;
    if (d == 0) continue;
    auto id = parse_i32(block.substr(0, d));
    if (!id) continue;
    if (!contains(block, "mWindowingMode=freeform")) continue;
    std::size_t b = block.find("bounds=[");
    if (b == std::string_view::npos) continue;
    std::size_t close = block.find(']', b + 8);
    if (close == std::string_view::npos) continue;
    std::string_view corner = block.substr(b + 8, close - b - 8);
    std::size_t comma = corner.find(',');
    if (comma == std::string_view::npos) continue;
    auto left = parse_i32(corner.substr(0, comma)), top = parse_i32(corner.substr(comma + 1));
    if (!left || !top) continue;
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
  if (task_id <= 0) return Json{{"ok", false}, {"error", "Invalid task"}};
  auto g = screen_input().lock();
  if (g.poisoned()) return Json{{"ok", false}, {"error", "Input coordinator unavailable"}};
  if (dry_run) return Json{{"ok", true}, {"dry_run", true}};
  g->advance();
  AdbOutput out = run_adb_inner(serial, {"shell", "am", "stack", "remove", std::to_string(task_id)}, 5);
  return Json{{"ok", out.success}, {"error", out.success ? Json(nullptr) : Json(out.stderr_text)}, {"screen_epoch", g->epoch}};
}

}  // namespace adb
