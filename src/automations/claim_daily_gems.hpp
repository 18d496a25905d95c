#pragma once
// The daily gems claim: its per-device progress record (how far the current free offer got).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "automations/automations.hpp"

namespace automations::claim_daily_gems {

inline constexpr std::int64_t MAX_COUNTDOWN_SECS = 172'800;

enum class Checkpoint : std::uint8_t { none, free_tapped, reward_tapped, consumed };
std::string_view to_string(Checkpoint checkpoint);

struct Progress {
  Checkpoint checkpoint = Checkpoint::none;
  std::optional<std::int64_t> gem_amount;
  std::optional<std::int64_t> intent_at;          // UTC seconds of the last reward-tap intent
  std::optional<std::int64_t> next_available_at;  // UTC seconds
  bool operator==(const Progress&) const = default;
};

std::string progress_key(std::string_view serial);
Json to_json(const Progress& progress);
std::expected<Progress, std::string> decode(const Json& value);
// The record written for a checkpoint, from the loaded one: the store's countdown (seconds,
// at most two days counted) sets the next offer once the offer is consumed.
Progress next_progress(const Progress& loaded, Checkpoint checkpoint, std::optional<std::int64_t> gem_amount,
                       std::optional<std::int64_t> countdown_secs, std::int64_t utc_now);

}  // namespace automations::claim_daily_gems
