#include "automations/claim_daily_missions.hpp"

#include "automations/claim_family.hpp"

namespace automations::claim_daily_missions {

namespace cf = claim_family;

std::string progress_key(std::string_view serial) {
  return "automation.claim_daily_missions.progress." + std::string(serial);
}

Json to_json(const Progress& p) {
  Json pending = nullptr;
  if (p.pending) {
    if (const auto* d = std::get_if<DailyPending>(&*p.pending))
      pending = Json{{"kind", "daily"}, {"before", d->before}};
    else {
      const auto& w = std::get<WeeklyPending>(*p.pending);
      pending = Json{{"kind", "weekly"}, {"milestone", w.milestone}, {"skip_sent", w.skip_sent}};
    }
  }
  return Json{{"intent_at", p.intent_at}, {"pending", pending}};
}

namespace {
std::expected<std::optional<Pending>, std::string> decode_pending(const Json& record) {
  auto it = record.find("pending");
  if (it == record.end() || it->is_null()) return std::optional<Pending>{};
  const Json& p = *it;
  if (auto ok = cf::expect_object(p, "a pending mission intent"); !ok) return std::unexpected(ok.error());
  auto kind = cf::required<std::string>(p, "kind");
  if (!kind) return std::unexpected(kind.error());
  if (*kind == "daily") {
    auto before = cf::required<std::uint32_t>(p, "before");
    if (!before) return std::unexpected(before.error());
    return std::optional<Pending>{DailyPending{*before}};
  }
  if (*kind == "weekly") {
    auto milestone = cf::required<std::uint32_t>(p, "milestone");
    if (!milestone) return std::unexpected(milestone.error());
    auto skip = cf::required<bool>(p, "skip_sent");
    if (!skip) return std::unexpected(skip.error());
    return std::optional<Pending>{WeeklyPending{*milestone, *skip}};
  }
  return std::unexpected("unknown variant `" + *kind + "`, expected `daily` or `weekly`");
}
}  // namespace

std::expected<Progress, std::string> decode(const Json& value) {
  if (auto ok = cf::expect_object(value, "a missions progress record"); !ok) return std::unexpected(ok.error());
  auto pending = decode_pending(value);
  if (!pending) return std::unexpected(pending.error());
  auto at = cf::required<std::int64_t>(value, "intent_at");
  if (!at) return std::unexpected(at.error());
  return Progress{*pending, *at};
}

}  // namespace automations::claim_daily_missions
