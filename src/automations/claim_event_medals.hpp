#pragma once
// The event medals claim: opens the event's missions tab from the game menu and claims the
// medals of completed quests tier by tier, scanning the quest list up and down. Each claim is
// recorded per device before its tap and confirmed by the medal balance or the quest's next
// tier; one that cannot be confirmed is given up for the visit.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "automations/claim_family.hpp"

namespace event_rewards {
struct Observation;
struct Quest;
}  // namespace event_rewards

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
using Progress = claim_family::PendingProgress<Pending>;

std::string progress_key(std::string_view serial);
Json to_json(const Pending& pending);
Json to_json(const Progress& progress);
std::expected<Progress, std::string> decode(const Json& value);

// By the balance when both balances are known, else by the quest showing its next tier.
bool confirmed(const Pending& pending, const event_rewards::Observation& events);

enum class Phase : std::uint8_t { Idle, OpeningEvent, EventList, VerifyingClaim, Returning };

class ClaimEventMedals : public claim_family::Member {
 public:
  explicit ClaimEventMedals(std::shared_ptr<db::Database> db, ClockPtr clock = nullptr, InputRoute route = frame_sender);

  std::optional<Json> on_observed_frame(const Frame& frame, const game_state::Snapshot& snapshot,
                                        std::string_view serial, bool dry_run) override;
  std::optional<Json> on_tick_without_frame(std::string_view serial, bool dry_run) override;
  Json get_status() const override;

  std::optional<Json> advance(const Frame& frame, const game_state::Snapshot& snapshot, std::string_view serial,
                              bool dry_run, const InputSender& send);
  Phase phase() const { return static_cast<Phase>(phase_); }
  const std::optional<Pending>& pending() const { return progress_.pending; }
  // The first quest with a claim, a key and a readable tier that was not given up.
  const event_rewards::Quest* claimable(const event_rewards::Observation& events) const;

 private:
  void reset_member() override;
  void forget_on_input() override { settle_.reset(); settle_count_ = 0; }
  void finish(Instant now) override;
  void begin(Instant now);
  std::optional<Json> load(std::string_view serial, Instant now);
  std::expected<void, std::string> save(std::string_view serial, std::optional<Pending> pending);
  std::optional<Json> missing_screen(Instant now);
  std::optional<Json> list_scan(const event_rewards::Observation& events, bool dry_run, const InputSender& send,
                                Instant now);
  std::optional<Json> scroll(const event_rewards::Observation& events, bool dry_run, const InputSender& send,
                             Instant now);
  std::optional<Json> handle(const game_state::Snapshot& snapshot, std::string_view serial, bool dry_run,
                             const InputSender& send, Instant now);

  Progress progress_;
  std::uint64_t rewards_ = 0;
  std::uint64_t medals_claimed_ = 0;
  std::uint32_t scrolls_ = 0;
  std::set<std::pair<std::string, std::uint32_t>> given_up_;
  std::optional<std::uint64_t> settle_;  // the list fingerprint last seen and how often in a row
  std::uint32_t settle_count_ = 0;
  std::optional<std::uint64_t> origin_;  // the fingerprint before the last scroll
  std::uint32_t origin_count_ = 0;
  bool downwards_ = false;
};

}  // namespace automations::claim_event_medals
