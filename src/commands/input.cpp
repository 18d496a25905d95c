/*
 * Turns one decoded input request into the matching adb call, with the device and dry-run flag
 * looked up for each request.
 */
#include "adb.hpp"
#include "commands.hpp"
#include "db.hpp"

namespace commands {

Json input(db::Database& db, const InputRequest& request) {
  std::string device = get_device(db);
  bool dry = dry_run(db);
  // Durations are optional, and each gesture has its own fallback: a swipe without duration_ms
  // runs for SWIPE_DEFAULT_MS, a long press for LONG_PRESS_DEFAULT_MS.
  return std::visit(
      [&](const auto& r) -> Json {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Tap>) return adb::tap(device, r.x, r.y, dry);
        if constexpr (std::is_same_v<T, Swipe>)
          return adb::swipe(device, r.x1, r.y1, r.x2, r.y2, r.duration_ms.value_or(SWIPE_DEFAULT_MS), dry);
        if constexpr (std::is_same_v<T, Key>) return adb::keyevent(device, r.keycode, dry);
        if constexpr (std::is_same_v<T, LongPress>)
          return adb::long_press(device, r.x, r.y, r.duration_ms.value_or(LONG_PRESS_DEFAULT_MS), dry);
        if constexpr (std::is_same_v<T, TouchDown>) return adb::touch_down(device, r.x, r.y, dry);
        if constexpr (std::is_same_v<T, TouchUp>) return adb::touch_up(device, r.x, r.y, dry);
      },
      request);
}

}  // namespace commands
