#include "adb.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "adb/internal.hpp"

namespace adb {

// ---- coordinator ----------------------------------------------------------------------------

util::Poisonable<InputLedger>& screen_input() {
  static auto* coordinator = new util::Poisonable<InputLedger>();
  return *coordinator;
}

std::string to_string(const FrameInput& input) {
  if (const auto* t = std::get_if<Tap>(&input)) return fmt::format("Tap({}, {})", t->x, t->y);
  const auto& s = std::get<Swipe>(input);
  return fmt::format("Swipe({}, {}, {}, {}, {})", s.x1, s.y1, s.x2, s.y2, s.duration_ms);
}

std::uint64_t screen_epoch() {
  auto g = screen_input().lock();
  if (g.poisoned() || g->manual_gesture || g->changing > 0) return NO_EPOCH;
  return g->epoch;
}

namespace {
// The input went to the phone and its answer never came back (the time limit passed, or the
// reply ended before the exit status): the phone may well have acted on it.
bool answer_lost(const AdbOutput& out) {
  return out.stderr_text.starts_with("Command timed out after") ||
         out.stderr_text == "device command ended without an exit status";
}
}  // namespace

Json frame_input(std::string_view serial, std::uint64_t expected_epoch, const FrameInput& input, bool dry_run) {
  auto g = screen_input().lock();
  if (g.poisoned()) return Json{{"ok", false}, {"error", "Input coordinator unavailable"}};
  if (g->manual_gesture || g->changing > 0 || expected_epoch != g->epoch)
    return Json{{"ok", false}, {"error", "Screen changed after capture or a manual gesture is active"}};
  std::vector<std::string> words;
  bool valid;
  if (const auto* t = std::get_if<Tap>(&input)) {
    valid = t->x >= 0 && t->y >= 0;
    words = {"tap", std::to_string(t->x), std::to_string(t->y)};
  } else {
    const auto& s = std::get<Swipe>(input);
    valid = s.x1 >= 0 && s.y1 >= 0 && s.x2 >= 0 && s.y2 >= 0 && s.duration_ms >= 50 && s.duration_ms <= 2000;
    words = {"swipe", std::to_string(s.x1), std::to_string(s.y1), std::to_string(s.x2), std::to_string(s.y2),
             std::to_string(s.duration_ms)};
  }
  if (!valid) return Json{{"ok", false}, {"error", "Invalid input coordinates or duration"}};
  if (dry_run) return Json{{"ok", true}, {"dry_run", true}, {"input", words}};
  g->advance();
  std::vector<std::string> args = {"shell", "input"};
  args.insert(args.end(), words.begin(), words.end());
  AdbOutput out = run_adb_inner(serial, args, 5);
  Json answer{{"ok", out.success}, {"error", out.success ? Json(nullptr) : Json(out.stderr_text)}, {"screen_epoch", g->epoch}};
  if (!out.success && answer_lost(out)) answer["outcome"] = "unknown";
  return answer;
}

std::expected<void, std::string> native_screen_input(std::optional<bool> hold,
                                                     const std::function<std::expected<void, std::string>()>& write,
                                                     const std::function<std::expected<void, std::string>()>& second_write) {
  auto g = screen_input().lock();
  if (g.poisoned()) return std::unexpected(std::string("Input coordinator unavailable"));
  g->advance();
  if (hold == true) g->manual_gesture = true;
  std::expected<void, std::string> result = write();
  if (result && !hold.has_value() && second_write) result = second_write();
  if (hold == false && result) g->manual_gesture = false;
  return result;
}

void release_native_touch() {
  auto g = screen_input().lock();
  if (g.poisoned()) return;
  if (g->manual_gesture) g->advance();
  g->manual_gesture = false;
}

namespace testing {

void set_screen_epoch(std::uint64_t epoch) { screen_input().lock()->epoch = epoch; }

void poison_coordinator() {
  try {
    auto g = screen_input().lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
}
}  // namespace testing

}  // namespace adb
