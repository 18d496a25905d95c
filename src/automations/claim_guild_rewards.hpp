#pragma once
// The guild chests claim: its per-device progress record (the chest claim in flight).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "automations/automations.hpp"

namespace automations::claim_guild_rewards {

struct Pending {
  std::uint32_t milestone = 0;
  std::int64_t sent_at = 0;  // UTC seconds
  bool skip_sent = false;
  std::optional<std::int64_t> reset_upper;  // the guild reset that frees the chest is due by then
  bool abandoned = false;                   // given up; its taps are not repeated
  bool operator==(const Pending&) const = default;
};

struct Progress {
  std::optional<Pending> pending;
  bool operator==(const Progress&) const = default;
};

std::string progress_key(std::string_view serial);
Json to_json(const Progress& progress);
std::expected<Progress, std::string> decode(const Json& value);

}  // namespace automations::claim_guild_rewards
