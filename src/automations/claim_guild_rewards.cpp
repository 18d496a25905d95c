#include "automations/claim_guild_rewards.hpp"

#include "automations/claim_family.hpp"

namespace automations::claim_guild_rewards {

namespace cf = claim_family;

std::string progress_key(std::string_view serial) {
  return "automation.claim_guild_rewards.progress." + std::string(serial);
}

Json to_json(const Progress& p) {
  Json pending = nullptr;
  if (p.pending) {
    const auto& c = *p.pending;
    pending = Json{{"milestone", c.milestone},
                   {"sent_at", c.sent_at},
                   {"skip_sent", c.skip_sent},
                   {"reset_upper", c.reset_upper ? Json(*c.reset_upper) : Json(nullptr)},
                   {"abandoned", c.abandoned}};
  }
  return Json{{"pending", pending}};
}

std::expected<Progress, std::string> decode(const Json& value) {
  if (auto ok = cf::expect_object(value, "a guild progress record"); !ok) return std::unexpected(ok.error());
  auto it = value.find("pending");
  if (it == value.end() || it->is_null()) return Progress{};
  const Json& p = *it;
  if (auto ok = cf::expect_object(p, "a pending guild chest"); !ok) return std::unexpected(ok.error());
  auto milestone = cf::required<std::uint32_t>(p, "milestone");
  if (!milestone) return std::unexpected(milestone.error());
  auto sent = cf::required<std::int64_t>(p, "sent_at");
  if (!sent) return std::unexpected(sent.error());
  auto skip = cf::required<bool>(p, "skip_sent");
  if (!skip) return std::unexpected(skip.error());
  auto upper = cf::optional<std::int64_t>(p, "reset_upper");
  if (!upper) return std::unexpected(upper.error());
  auto abandoned = cf::optional<bool>(p, "abandoned");
  if (!abandoned) return std::unexpected(abandoned.error());
  return Progress{Pending{*milestone, *sent, *skip, *upper, abandoned->value_or(false)}};
}

}  // namespace automations::claim_guild_rewards
