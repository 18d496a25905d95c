#pragma once
// The mission rewards claim: its per-device progress record (the reward tap in flight).
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "automations/claim_family.hpp"
#include "missions.hpp"

namespace automations::claim_daily_missions {

// A daily claim tapped; `before` is the completed count read before the tap.
struct DailyPending {
  std::uint32_t before = 0;
  bool operator==(const DailyPending&) const = default;
};
// A weekly milestone tapped, and whether the reward splash's skip was tapped too.
struct WeeklyPending {
  std::uint32_t milestone = 0;
  bool skip_sent = false;
  bool operator==(const WeeklyPending&) const = default;
};
using Pending = std::variant<DailyPending, WeeklyPending>;

struct Progress {
  std::optional<Pending> pending;
  std::int64_t intent_at = 0;  // UTC seconds of the last write
  bool operator==(const Progress&) const = default;
};

std::string progress_key(std::string_view serial);
Json to_json(const Pending& pending);
Json to_json(const Progress& progress);
std::expected<Progress, std::string> decode(const Json& value);

enum class Phase : std::uint8_t {
  Idle,
  OpeningMissions,
  DailyList,
  VerifyingDaily,
  SeekingWeekly,
  ScanningWeekly,
  VerifyingWeekly,
  Returning
};

class ClaimDailyMissions : public claim_family::Member {
 public:
  explicit ClaimDailyMissions(std::shared_ptr<db::Database> db, ClockPtr clock = nullptr, InputRoute route = frame_sender);

  std::vector<Json> settings_schema() const override;
  void configure(const Settings& settings) override;
  std::optional<Json> on_observed_frame(const Frame& frame, const game_state::Snapshot& snapshot,
                                        std::string_view serial, bool dry_run) override;
  std::optional<Json> on_tick_without_frame(std::string_view serial, bool dry_run) override;
  Json get_status() const override;

  std::optional<Json> advance(const Frame& frame, const game_state::Snapshot& snapshot, std::string_view serial,
                              bool dry_run, const InputSender& send);
  Phase phase() const { return static_cast<Phase>(phase_); }
  const std::optional<Pending>& pending() const { return progress_.pending; }

 private:
  void reset_member() override;
  void begin(Instant now);
  std::optional<Json> load(std::string_view serial, Instant now);
  std::expected<void, std::string> save(std::string_view serial, std::optional<Pending> pending);
  // The reward splash is this flow's own: its weekly tap is young and its skip not sent.
  std::optional<std::uint32_t> own_reveal() const;
  std::optional<Json> skip_splash(const missions::Observation& reading, std::string_view serial, bool dry_run,
                                  const InputSender& send, Instant now);
  std::optional<Json> handle(const missions::Observation& reading, std::string_view serial, bool dry_run,
                             const InputSender& send, Instant now);
  std::optional<Json> weekly(const missions::Observation& reading, std::string_view serial, bool dry_run,
                             const InputSender& send, Instant now);
  std::optional<Json> verify_weekly(const missions::Observation& reading, std::string_view serial, bool dry_run,
                                    const InputSender& send, Instant now);
  std::optional<Json> daily_scan(const missions::Observation& reading, bool dry_run, const InputSender& send,
                                 Instant now);
  std::optional<Json> daily_scroll(const missions::Observation& reading, bool dry_run, const InputSender& send,
                                   Instant now);
  std::optional<Json> weekly_move(const missions::Observation& reading, bool forwards, bool dry_run,
                                  const InputSender& send, Instant now);

  Progress progress_;
  bool claim_weekly_ = true;
  std::uint64_t daily_claims_ = 0;
  std::uint64_t weekly_claims_ = 0;
  std::uint32_t daily_scrolls_ = 0;
  std::uint32_t weekly_scrolls_ = 0;
  std::set<std::uint32_t> seen_;
  std::set<std::uint32_t> given_up_;
  std::optional<std::uint64_t> daily_origin_;   // the list before the last daily scroll
  std::optional<std::uint64_t> daily_settled_;  // what it showed after, and how often in a row
  std::uint32_t settled_count_ = 0;
  bool downwards_ = false;
};

}  // namespace automations::claim_daily_missions
