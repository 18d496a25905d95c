#include "automations/claim_event_medals.hpp"

#include "automations/claim_family.hpp"

namespace automations::claim_event_medals {

namespace cf = claim_family;

std::string progress_key(std::string_view serial) {
  return "automation.claim_event_medals.progress." + std::string(serial);
}

Json to_json(const Progress& p) {
  Json pending = nullptr;
  if (p.pending) {
    const auto& q = *p.pending;
    pending = Json{{"key", q.key},       {"tier", q.tier},
                   {"tiers", q.tiers},   {"medals", q.medals},
                   {"before", q.before ? Json(*q.before) : Json(nullptr)}, {"sent_at", q.sent_at}};
  }
  return Json{{"pending", pending}};
}

std::expected<Progress, std::string> decode(const Json& value) {
  if (auto ok = cf::expect_object(value, "an event medals progress record"); !ok) return std::unexpected(ok.error());
  auto it = value.find("pending");
  if (it == value.end() || it->is_null()) return Progress{};
  const Json& p = *it;
  if (auto ok = cf::expect_object(p, "a pending event claim"); !ok) return std::unexpected(ok.error());
  auto key = cf::required<std::string>(p, "key");
  if (!key) return std::unexpected(key.error());
  auto tier = cf::required<std::uint32_t>(p, "tier");
  if (!tier) return std::unexpected(tier.error());
  auto tiers = cf::required<std::uint32_t>(p, "tiers");
  if (!tiers) return std::unexpected(tiers.error());
  auto medals = cf::required<std::uint64_t>(p, "medals");
  if (!medals) return std::unexpected(medals.error());
  auto before = cf::optional<std::uint64_t>(p, "before");
  if (!before) return std::unexpected(before.error());
  auto sent = cf::required<std::int64_t>(p, "sent_at");
  if (!sent) return std::unexpected(sent.error());
  return Progress{Pending{*key, *tier, *tiers, *medals, *before, *sent}};
}

}  // namespace automations::claim_event_medals
