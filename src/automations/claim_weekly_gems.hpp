#pragma once
// The weekly gift claim: once per weekly period it opens the game's store, follows the web-store
// card into the device's browser, claims the free gift there (or only checks that it is there),
// brings the game back and confirms that the game delivered the reward. At most one claim tap
// is ever sent per period and device: its record is stored before the tap.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "adb.hpp"
#include "automations/automations.hpp"
#include "automations/claim_family.hpp"
#include "automations/claim_weekly_gems_records.hpp"
#include "automations/view_exit.hpp"

namespace db {
class Database;
}

namespace automations::claim_weekly_gems {

inline constexpr std::string_view NAME = "claim_weekly_gems";

enum class Phase : std::uint8_t { Idle, InStore, Website, Verifying, RestoringFocus, Returning };

// The commands a step hands to the device.
struct Input {
  adb::FrameInput input;
};
// Brings the game to the front; the browser's popup window of this visit, when there is one,
// is removed first.
struct RestoreFocus {
  std::optional<Popup> window;
};
// Removes a browser window an earlier visit left open.
struct CloseLeftover {
  Popup window;
};
using WeeklyCommand = std::variant<Input, RestoreFocus, CloseLeftover>;

// Carries one command to the device with the screen epoch of the observation acted on and
// answers a JSON object with at least "ok".
using Runner = std::function<Json(const WeeklyCommand&, std::uint64_t screen_epoch)>;
// The runner over the device link for one device; "app_package" is read from the settings
// whenever a command needs it.
Runner device_runner(std::shared_ptr<db::Database> db, std::string serial, bool dry_run);

// The current weekly period, none while unknown.
using PeriodSource = std::function<std::optional<std::int64_t>()>;

class ClaimWeeklyGems : public Automation {
 public:
  ClaimWeeklyGems(std::shared_ptr<db::Database> db, ClockPtr clock, PeriodSource period = {});

  std::string_view name() const override { return NAME; }
  std::string_view description() const override;
  bool enabled() const override { return enabled_; }
  bool needs_input_confirmation() const override;
  bool claim_observation_due() const override;
  bool owns_external_navigation() const override;
  bool needs_external_observation() const override;
  void set_enabled(bool enabled) override;
  std::vector<Json> settings_schema() const override;
  void configure(const Settings& settings) override;
  std::optional<Json> on_observed_frame(const Frame& frame, const game_state::Snapshot& snapshot,
                                        std::string_view serial, bool dry_run) override;
  std::optional<Json> on_tick_without_frame(std::string_view serial, bool dry_run) override;
  void on_device_changed() override;
  Json get_status() const override;

  // One decision on one observation, with the period and the runner chosen by the caller.
  std::optional<Json> advance(const Frame& frame, const game_state::Snapshot& snapshot, std::string_view serial,
                              bool dry_run, std::optional<std::int64_t> period, const Runner& runner);

  Phase phase() const { return phase_; }
  const Records& records() const { return records_; }
  std::string_view state() const { return state_; }
  std::string_view note() const { return note_; }

 private:
  struct Step;  // the observation of one call

  std::optional<Json> idle(Step& s);
  std::optional<Json> close_leftover(Step& s);
  std::optional<Json> delivery_follow_up(Step& s);
  std::optional<Json> in_store(Step& s);
  std::optional<Json> scan_store(Step& s);
  std::optional<Json> website(Step& s);
  std::optional<Json> website_page(Step& s);
  std::optional<Json> unknown_page(Step& s);
  std::optional<Json> scroll_website(Step& s);
  std::optional<Json> returning(Step& s);
  std::optional<Json> leave_store(Step& s);
  std::optional<Json> input_step(Step& s, const WeeklyCommand& command, std::string_view action, Phase next);
  std::optional<Json> tap(Step& s, const cv::Rect& box, std::string_view action, Phase next);
  Json recover(std::string_view reason);
  void finish();
  void end_visit();
  bool visit_running(Instant now) const;
  bool is_stable(std::string_view key, const cv::Rect& box);
  void leftover(Step& s, const std::optional<Popup>& popup);

  std::shared_ptr<db::Database> db_;
  ClockPtr clock_;
  PeriodSource period_source_;

  bool enabled_ = false;
  bool preview_only_ = true;
  double check_interval_secs_ = 3600.0;
  double action_interval_secs_ = 2.0;
  std::string state_ = "scanning";
  std::string note_;
  std::uint64_t claims_ = 0;
  Phase phase_ = Phase::Idle;
  Records records_;

  std::optional<std::int64_t> visit_period_;
  std::optional<Popup> browser_window_;
  std::optional<Instant> visit_start_;
  std::optional<Instant> not_before_;
  std::optional<Instant> next_check_;
  std::optional<Instant> last_capture_;
  std::optional<std::uint64_t> expected_epoch_;
  std::optional<claim_family::Stability> stability_;
  view_exit::ViewExit exit_{std::chrono::seconds(6)};
  std::optional<Instant> store_wait_;
  std::optional<Instant> gift_page_;
  std::optional<std::uint64_t> last_layout_;
  std::optional<std::uint64_t> layout_before_scroll_;
  std::uint32_t forward_scrolls_ = 0;
  bool scan_reversed_ = false;
  std::uint32_t scrolls_ = 0;
  std::uint32_t maximize_attempts_ = 0;
  std::uint32_t reveal_attempts_ = 0;
  bool navigated_ = false;
  bool preview_ready_ = false;
};

}  // namespace automations::claim_weekly_gems
