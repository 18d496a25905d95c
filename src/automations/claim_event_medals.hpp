#pragma once
// The event medals claim: its per-device progress record (the quest claim in flight).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "automations/automations.hpp"

namespace automations::claim_event_medals {

struct Pending {
  std::string key;  // the quest's key as the event reader reports it
  std::uint32_t tier = 0;
  std::uint32_t tiers = 0;
  std::uint64_t medals = 0;           // what this claim grants
  std::optional<std::uint64_t> before;  // the medal balance read before the tap
  std::int64_t sent_at = 0;             // UTC seconds
  bool operator==(const Pending&) const = default;
};

struct Progress {
  std::optional<Pending> pending;
  bool operator==(const Progress&) const = default;
};

std::string progress_key(std::string_view serial);
Json to_json(const Progress& progress);
std::expected<Progress, std::string> decode(const Json& value);

}  // namespace automations::claim_event_medals
