// The phone's dumpsys, pm and wm texts: foreground app, keyguard, freeform tasks, density,
// game version, package lines and device kind. Whatever they give is safe to use: packages
// that reach a later shell command pass the shell rule.
#include <cmath>

#include "adb.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  (void)adb::foreground_from_dump(input);
  (void)adb::keyguard_from_dump(input);
  for (const auto& task : adb::parse_freeform_tasks(input)) FUZZ_CHECK(std::isfinite(task.scale));
  for (const char* label : {"Physical density:", "Override density:"})
    if (auto d = adb::parse_density(input, label)) FUZZ_CHECK(std::isfinite(*d));
  (void)adb::game_version_from_dump(input);
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    std::string_view line = input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (auto p = adb::extract_package_from_line(line)) {
      (void)adb::is_package_name(*p);
      (void)adb::is_safe_package(*p);
    }
    (void)adb::is_safe_component(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  (void)adb::device_kind(input, "emulator-5554");
  return 0;
}
