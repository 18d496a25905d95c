#include "automations/claim_daily_gems.hpp"

#include <algorithm>
#include <array>

#include "automations/claim_family.hpp"

namespace automations::claim_daily_gems {

namespace cf = claim_family;

namespace {
constexpr std::array<std::string_view, 4> CHECKPOINTS{"none", "free_tapped", "reward_tapped", "consumed"};
Json or_null(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

std::string_view to_string(Checkpoint c) { return CHECKPOINTS[static_cast<std::size_t>(c)]; }

std::string progress_key(std::string_view serial) { return "automation.claim_daily_gems.progress." + std::string(serial); }

Json to_json(const Progress& p) {
  return Json{{"checkpoint", to_string(p.checkpoint)},
              {"gem_amount", or_null(p.gem_amount)},
              {"intent_at", or_null(p.intent_at)},
              {"next_available_at", or_null(p.next_available_at)}};
}

std::expected<Progress, std::string> decode(const Json& value) {
  if (auto ok = cf::expect_object(value, "a daily gems progress record"); !ok) return std::unexpected(ok.error());
  auto text = cf::required<std::string>(value, "checkpoint");
  if (!text) return std::unexpected(text.error());
  const auto found = std::find(CHECKPOINTS.begin(), CHECKPOINTS.end(), *text);
  if (found == CHECKPOINTS.end()) return std::unexpected("unknown variant `" + *text + "` for `checkpoint`");
  auto amount = cf::optional<std::int64_t>(value, "gem_amount");
  if (!amount) return std::unexpected(amount.error());
  auto intent = cf::optional<std::int64_t>(value, "intent_at");
  if (!intent) return std::unexpected(intent.error());
  auto next = cf::optional<std::int64_t>(value, "next_available_at");
  if (!next) return std::unexpected(next.error());
  return Progress{static_cast<Checkpoint>(found - CHECKPOINTS.begin()), *amount, *intent, *next};
}

Progress next_progress(const Progress& loaded, Checkpoint checkpoint, std::optional<std::int64_t> gem_amount,
                       std::optional<std::int64_t> countdown_secs, std::int64_t utc_now) {
  Progress next = loaded;
  next.checkpoint = checkpoint;
  switch (checkpoint) {
    case Checkpoint::free_tapped:
      next.gem_amount = gem_amount;
      next.intent_at = utc_now;
      next.next_available_at.reset();
      break;
    case Checkpoint::reward_tapped:
      if (gem_amount) next.gem_amount = gem_amount;
      next.intent_at = utc_now;
      next.next_available_at.reset();
      break;
    case Checkpoint::consumed:
      if (gem_amount) next.gem_amount = gem_amount;
      if (countdown_secs) next.next_available_at = utc_now + std::clamp<std::int64_t>(*countdown_secs, 0, MAX_COUNTDOWN_SECS);
      break;
    case Checkpoint::none:
      break;
  }
  return next;
}

}  // namespace automations::claim_daily_gems
