#pragma once
// The mission rewards claim: its per-device progress record (the reward tap in flight).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "automations/automations.hpp"

namespace automations::claim_daily_missions {

// A daily claim tapped; `before` is the completed count read before the tap.
struct DailyPending {
  std::uint32_t before = 0;
  bool operator==(const DailyPending&) const = default;
};
// A weekly milestone tapped, and whether the reward splash's skip was tapped too.
struct WeeklyPending {
  std::uint32_t milestone = 0;
  bool skip_sent = false;
  bool operator==(const WeeklyPending&) const = default;
};
using Pending = std::variant<DailyPending, WeeklyPending>;

struct Progress {
  std::optional<Pending> pending;
  std::int64_t intent_at = 0;  // UTC seconds of the last write
  bool operator==(const Progress&) const = default;
};

std::string progress_key(std::string_view serial);
Json to_json(const Progress& progress);
std::expected<Progress, std::string> decode(const Json& value);

}  // namespace automations::claim_daily_missions
