#pragma once
// The guild chests claim: opens the guild's members tab from the game menu, taps each chest the
// player's contribution has reached, skips its reward splash and confirms it claimed. The chest
// in flight is recorded per device before its tap, so a chest whose result was not seen is
// left alone until it shows claimed or the guild reset after the tap has passed.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "automations/claim_family.hpp"

namespace automations::claim_guild_rewards {

struct Pending {
  std::uint32_t milestone = 0;
  std::int64_t sent_at = 0;  // UTC seconds
  bool skip_sent = false;
  std::optional<std::int64_t> reset_upper;  // the guild reset that frees the chest is due by then
  bool abandoned = false;                   // given up; its taps are not repeated
  bool operator==(const Pending&) const = default;
};
using Progress = claim_family::PendingProgress<Pending>;

std::string progress_key(std::string_view serial);
Json to_json(const Pending& pending);
Json to_json(const Progress& progress);
std::expected<Progress, std::string> decode(const Json& value);

inline constexpr std::int64_t FALLBACK_RESET_SECS = 691'200;  // 8 days
inline constexpr std::int64_t RESET_SLACK_SECS = 3'600;

// The deadline of a pending chest: its recorded reset, else 8 days after the tap.
std::int64_t deadline(const Pending& pending);
// The reset now shown (countdown from utc_now) lies more than an hour after the deadline.
bool reset_passed(const Pending& pending, std::int64_t countdown_secs, std::int64_t utc_now);
// The first available chest of a known tier within the contribution.
const guild_rewards::Chest* choose_chest(const guild_rewards::Observation& guild);

enum class Phase : std::uint8_t { Idle, MenuShown, Entering, SelectingMembers, ChoosingChest, RewardPending, Returning };

class ClaimGuildRewards : public claim_family::Member {
 public:
  explicit ClaimGuildRewards(std::shared_ptr<db::Database> db, ClockPtr clock = nullptr, InputRoute route = frame_sender);

  std::optional<Json> on_observed_frame(const Frame& frame, const game_state::Snapshot& snapshot,
                                        std::string_view serial, bool dry_run) override;
  std::optional<Json> on_tick_without_frame(std::string_view serial, bool dry_run) override;
  Json get_status() const override;

  // One decision with the given input sender.
  std::optional<Json> advance(const Frame& frame, const game_state::Snapshot& snapshot, std::string_view serial,
                              bool dry_run, const InputSender& send);
  Phase phase() const { return static_cast<Phase>(phase_); }
  const std::optional<Pending>& pending() const { return progress_.pending; }

 private:
  void reset_member() override;
  std::optional<Json> tick(std::string_view serial, bool dry_run, Instant now);
  std::optional<Json> load(std::string_view serial, Instant now);
  std::expected<void, std::string> save(std::string_view serial, std::optional<Pending> pending);
  std::expected<void, std::string> abandon(std::string_view serial);
  std::optional<Json> release(std::string_view serial, bool dry_run, std::string_view note, Instant now);
  void start_visit(Instant now);
  Json tap_out(const adb::Tap& tap, const InputSender& send, bool dry_run, Instant now);
  std::optional<Json> dispatch(const game_state::Snapshot& snapshot, std::string_view serial, bool dry_run,
                               const InputSender& send, Instant now);

  Progress progress_;
  std::uint64_t rewards_ = 0;
};

}  // namespace automations::claim_guild_rewards
