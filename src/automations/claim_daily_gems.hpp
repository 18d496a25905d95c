#pragma once
// The daily gems claim: its per-device progress record (how far the current free offer got).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "automations/claim_family.hpp"
#include "daily_gems.hpp"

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

enum class Phase : std::uint8_t { Idle, CheckingOffer, AwaitingReward, VerifyingReward, Returning };

// Opens the in-game store (or works in one already open), finds the free daily offer, taps
// it and the reward popup's claim button, waits for the offer to show consumed, reports the
// claim and leaves. The checkpoint of each reward tap is stored before the tap.
class ClaimDailyGems : public claim_family::Member {
 public:
  explicit ClaimDailyGems(std::shared_ptr<db::Database> db, ClockPtr clock = nullptr, InputRoute route = frame_sender);

  void set_enabled(bool enabled) override;
  bool needs_input_confirmation() const override;
  bool claim_observation_due() const override;
  std::optional<Json> on_observed_frame(const Frame& frame, const game_state::Snapshot& snapshot,
                                        std::string_view serial, bool dry_run) override;
  std::optional<Json> on_tick_without_frame(std::string_view serial, bool dry_run) override;
  Json get_status() const override;

  std::optional<Json> advance(const Frame& frame, const game_state::Snapshot& snapshot, std::string_view serial,
                              bool dry_run, const InputSender& send);
  Phase phase() const { return static_cast<Phase>(phase_); }
  const Progress& progress() const { return progress_; }
  const std::optional<Instant>& next_check() const { return next_check_; }

 private:
  void reset_member() override;
  void finish(Instant now) override;
  void clear_visit_marks();
  std::optional<Json> error(std::string_view reason);
  // An unreadable record is released for review instead of a recovery.
  std::optional<Json> read_failed(std::string_view serial, std::string_view text, Instant now) override;
  std::optional<Json> load(std::string_view serial, Instant now);
  std::expected<void, std::string> save_with_timer(std::string_view serial, Checkpoint checkpoint,
                                                   const daily_gems::Observation& store, Instant now);
  void apply_reset_timer(Instant now);
  std::optional<Json> send_input(const adb::FrameInput& input, Phase next, std::optional<Checkpoint> checkpoint,
                                 const daily_gems::Observation& store, std::string_view serial, bool dry_run,
                                 const InputSender& send, Instant now);
  std::optional<adb::Tap> blind_return(const game_state::Snapshot& snapshot, Instant now);
  std::optional<Json> checking_offer(const Frame& frame, const game_state::Snapshot& snapshot,
                                     const daily_gems::Observation& store, std::string_view serial, bool dry_run,
                                     const InputSender& send, Instant now);
  std::optional<Json> dispatch(const Frame& frame, const game_state::Snapshot& snapshot,
                               const daily_gems::Observation& store, std::string_view serial, bool dry_run,
                               const InputSender& send, Instant now);
  bool recent_intent(std::int64_t limit_secs) const;

  Progress progress_;
  std::uint64_t claims_ = 0;
  std::uint32_t scrolls_ = 0;
  std::uint32_t top_scrolls_ = 0;
  bool seek_top_ = true;
  std::uint32_t unmoved_ = 0;
  std::optional<std::uint64_t> layout_after_swipe_;
  std::optional<Instant> store_wait_;
};

}  // namespace automations::claim_daily_gems
