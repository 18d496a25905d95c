#include "automations/claim_family.hpp"

#include <cstdlib>

namespace automations::claim_family {

bool stable(std::optional<Stability>& memory, std::string_view key, const cv::Rect& box) {
  const std::int32_t x = box.x + box.width / 2, y = box.y + box.height / 2;
  std::uint32_t count = 1;
  if (memory && memory->key == key && std::abs(static_cast<std::int64_t>(x) - memory->x) <= STABLE_SLACK &&
      std::abs(static_cast<std::int64_t>(y) - memory->y) <= STABLE_SLACK)
    count = memory->count + 1;
  memory = Stability{std::string(key), x, y, count};
  return count >= 2;
}

Sender frame_sender(std::string serial, std::uint64_t screen_epoch, bool dry_run) {
  return [serial = std::move(serial), screen_epoch, dry_run](const adb::FrameInput& input) {
    return adb::frame_input(serial, screen_epoch, input, dry_run);
  };
}

namespace {
Json copy_of(const Json& answer, const char* key) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find(key);
  return it == answer.end() ? Json(nullptr) : *it;
}
}  // namespace

Json action_event(std::string_view event, std::string_view automation, std::string_view action, bool dry_run,
                  const Json& answer) {
  Json out{{"event", event}, {"automation", automation}, {"action", action}, {"dry_run", dry_run}};
  if (dry_run) {
    out["ok"] = true;
  } else {
    out["ok"] = copy_of(answer, "ok");
    out["error"] = copy_of(answer, "error");
  }
  return out;
}

Json recovery_event(std::string_view event, std::string_view automation, std::string_view reason) {
  return Json{{"event", event}, {"automation", automation}, {"reason", reason}};
}

std::optional<std::uint64_t> answer_epoch(const Json& answer) {
  const Json epoch = copy_of(answer, "screen_epoch");
  if (epoch.is_number_unsigned()) return epoch.get<std::uint64_t>();
  if (epoch.is_number_integer() && epoch.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(epoch.get<std::int64_t>());
  return std::nullopt;
}

bool answer_ok(const Json& answer) {
  const Json ok = copy_of(answer, "ok");
  return ok.is_boolean() && ok.get<bool>();
}

std::string answer_error(const Json& answer, std::string_view fallback) {
  const Json error = copy_of(answer, "error");
  return error.is_string() ? error.get<std::string>() : std::string(fallback);
}

bool fresh(const Frame& frame, const game_state::Snapshot& snapshot, Instant now, std::uint64_t current_epoch) {
  return now - frame.captured_at <= FRESH_AGE && snapshot.captured_at && *snapshot.captured_at == frame.captured_at &&
         snapshot.frame && frame.screen_epoch == current_epoch &&
         snapshot.visibility == game_state::AppVisibility::foreground;
}

std::expected<void, std::string> expect_object(const Json& value, std::string_view what) {
  if (value.is_object()) return {};
  return std::unexpected("invalid type: " + value.dump() + ", expected " + std::string(what));
}

std::int64_t utc_seconds(UtcTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace automations::claim_family
