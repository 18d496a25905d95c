#pragma once
// Buys the user's selected Workshop upgrades during a run: its settings, the choice of the row
// worth buying on the visible panel, the sweep memory that scrolls the list to selected rows
// off screen, and the purchase flow that taps, verifies and recovers.
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adb.hpp"
#include "automations/automations.hpp"
#include "game_state.hpp"
#include "workshop.hpp"

namespace automations::workshop_upgrades {

using workshop::Category;
using Rows = game_state::WorkshopRows;
// (category, normalised name)
using Key = std::pair<Category, std::string>;
using Unconfirmed = std::map<Key, workshop::Upgrade>;
using RetryAfter = std::map<Key, Instant>;
// normalised name → priority 2..10 (absent: 1)
using Priorities = std::map<std::string, std::uint32_t>;
using Names = std::vector<std::string>;

inline constexpr std::size_t SELECTION_MAX_BYTES = 4096;

// ---- names and candidates ----------------------------------------------------------------

std::string normalize_name(std::string_view name);
// The selection text split at "," and line feeds, pieces trimmed, empty ones dropped.
Names split_selection(std::string_view text);
// Index of the first catalogue name of the category equal after normalisation.
std::optional<std::size_t> upgrade_rank(Category category, std::string_view name);
std::uint32_t priority(std::string_view name, const Priorities& priorities);
bool known_maxed(std::string_view name, const workshop::Observation& observation, const Rows& rows);
// The row's price when read, else the remembered one of its name.
std::optional<double> ranked_price(const workshop::Upgrade& row, Category category, const Rows& rows);
bool eligible(const workshop::Upgrade& row, const workshop::Observation& observation, const Names& selected,
              const Unconfirmed& unconfirmed);
// price ÷ priority in IEEE total order; on a tie the higher priority first.
std::strong_ordering compare_prices(double a_price, std::string_view a_name, double b_price, std::string_view b_name,
                                    const Priorities& priorities);
std::optional<workshop::Upgrade> visible_candidate(const workshop::Observation& observation, const Names& selected,
                                                   const Rows& rows, const Unconfirmed& unconfirmed,
                                                   const Priorities& priorities);
std::optional<workshop::Upgrade> unpriced_candidate(const workshop::Observation& observation, const Names& selected,
                                                    const Rows& rows, const Unconfirmed& unconfirmed,
                                                    const std::optional<std::string>& last_unpriced);
// Forgets the held-back rows of the observation's category that visibly changed or whose
// retry time has come, then the retry times without a held-back row.
void prune_retries(Unconfirmed& unconfirmed, RetryAfter& retry_after, const workshop::Observation& observation,
                   Instant now);
// Catalogue ranks of the selected names in selection order; with `restrict` only of the names
// remembered or on the panel. None when a taken name has no rank.
std::optional<std::vector<std::size_t>> selected_ranks(Category category, const Names& names, bool restrict,
                                                       const workshop::Observation& observation, const Rows& rows);

// ---- the list sweep ----------------------------------------------------------------------

struct AnchorRow {
  std::string name;
  // The row's button box in 1/10000 of the viewport width.
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const AnchorRow&) const = default;
};

// What the list looked like on one frame.
struct ViewportAnchor {
  std::vector<AnchorRow> rows;
  std::int32_t width = 0;  // the viewport's, frame pixels
  std::int32_t height = 0;
  bool operator==(const ViewportAnchor&) const = default;

  static ViewportAnchor of(const workshop::Observation& observation);
  bool matches(const ViewportAnchor& other) const;
};

struct Sweep {
  explicit Sweep(Category list_category) : category(list_category) {}

  std::string signature;
  std::optional<ViewportAnchor> anchor;
  std::optional<ViewportAnchor> top;
  std::optional<ViewportAnchor> bottom;
  std::optional<std::string> last_unpriced;
  std::optional<std::string> last_target;
  std::uint32_t target_repeats = 0;
  std::uint64_t taps = 0;
  std::map<std::string, Instant> blocked_targets;
  std::uint32_t still_scrolls = 0;
  std::uint32_t scrolls = 0;
  std::uint32_t turns = 0;
  bool direction = false;  // false: up, toward the first catalogue entry; true: down
  bool probing = false;
  Category category;
  bool operator==(const Sweep&) const = default;

  // A remembered view of another viewport size wipes the memory.
  void validate_viewport(const workshop::Observation& observation);
  void reset_boundary();
  // The next swipe toward the end in the current direction (turning at an end), or none when
  // the whole list is on this screen.
  std::optional<adb::FrameInput> scroll(const workshop::Observation& observation, std::uint32_t duration_ms);
};

// A selected name off screen worth scrolling to: (normalised name, down).
std::optional<std::pair<std::string, bool>> offscreen_target(const workshop::Observation& observation,
                                                             const Names& names, const Rows& rows,
                                                             const Unconfirmed& unconfirmed, const Sweep& sweep,
                                                             const std::optional<workshop::Upgrade>& candidate,
                                                             Instant now, const Priorities& priorities);

// ---- the automation ----------------------------------------------------------------------

struct Pending {
  workshop::Upgrade upgrade;  // as read when its button was tapped
  Instant tapped_at{};
  Category category = Category::Attack;
};

// No event, the event itself, or {"event": "workshop_events", "events": [...]}.
std::optional<Json> events(std::vector<Json> list);

class WorkshopUpgrades final : public Automation {
 public:
  // Inputs leave through `route`: by default the guarded frame input.
  explicit WorkshopUpgrades(ClockPtr clock = system_clock(), InputRoute route = frame_sender);

  std::string_view name() const override { return "workshop_upgrades"; }
  std::string_view description() const override { return "Buys your selected Workshop upgrades during a run."; }
  bool enabled() const override { return enabled_; }
  bool needs_input_confirmation() const override;
  void set_enabled(bool enabled) override;
  std::vector<Json> settings_schema() const override;
  void configure(const Settings& settings) override;
  std::optional<Json> on_observed_frame(const Frame& frame, const game_state::Snapshot& snapshot,
                                        std::string_view serial, bool dry_run) override;
  void on_observation_error(const std::optional<std::string>& error) override;
  std::optional<Json> on_observation_pending() override;
  std::optional<Json> on_tick_without_frame(std::string_view serial, bool dry_run) override;
  void on_device_changed() override;
  Json get_status() const override;

  // One step on an observed frame, inputs through `send`.
  std::optional<Json> advance(const Frame& frame, const game_state::Snapshot& snapshot, std::string_view serial,
                              bool dry_run, const InputSender& send);

  // The selected names of a category, duplicates and order kept.
  Names names(Category category) const;

  // Read-only views of the flow, for the window's status and the tests.
  const std::string& state() const { return state_; }
  const std::optional<Pending>& pending() const { return pending_; }
  const std::optional<Sweep>& sweep() const { return sweep_; }
  const std::map<Category, Sweep>& parked_sweeps() const { return parked_; }
  const Unconfirmed& unconfirmed() const { return unconfirmed_; }
  const RetryAfter& retry_after() const { return retry_after_; }
  std::uint64_t purchase_streak() const { return purchase_streak_; }
  std::uint64_t recoveries() const { return recoveries_; }
  std::size_t current_category() const { return current_category_; }
  std::optional<Instant> next_action_at() const { return next_action_at_; }
  std::optional<Instant> category_since() const { return category_since_; }
  std::uint32_t swipe_duration_ms() const { return swipe_duration_ms_; }
  double switch_interval_secs() const { return switch_interval_secs_; }
  double action_interval_secs() const { return action_interval_secs_; }
  const std::string& selection(Category c) const { return selections_[index(c)]; }
  const Priorities& priorities(Category c) const { return priorities_[index(c)]; }
  bool category_enabled(Category c) const { return category_enabled_[index(c)]; }

 private:
  static std::size_t index(Category c) { return static_cast<std::size_t>(c); }
  void reset();
  void recover(std::string reason);
  void after_input(const Json& result, Instant now);
  Json expire_confirmation(Instant now);
  std::optional<Category> choose_category(Instant now, const game_state::Snapshot& snapshot);
  std::string selection_idle_state() const;
  Json event(std::string_view kind, bool dry_run) const;
  // Taps the best visible upgrade to buy, else browses.
  void buy_or_browse(const game_state::Snapshot& snapshot, const workshop::Observation& o, bool dry_run,
                     const InputSender& send, Instant now, std::vector<Json>& out);
  void browse(const workshop::Observation& o, const Rows& rows, const Names& selected, Sweep& sweep,
              const Sweep& saved, bool swept, bool unseen, bool has_target, bool dry_run, const InputSender& send,
              Instant now, std::vector<Json>& out);

  ClockPtr clock_;
  InputRoute route_;
  bool enabled_ = false;
  bool category_enabled_[3] = {false, false, false};
  std::string selections_[3];
  Priorities priorities_[3];
  double switch_interval_secs_ = 60.0;
  double action_interval_secs_ = 1.0;
  std::uint32_t swipe_duration_ms_ = 350;

  std::string state_ = "disabled";
  std::string note_;
  bool note_from_recovery_ = false;
  std::optional<std::string> ocr_error_;
  std::optional<std::string> last_purchase_;
  std::uint64_t purchases_ = 0;
  std::uint64_t recoveries_ = 0;
  std::uint64_t scanned_upgrades_ = 0;
  std::optional<Pending> pending_;
  std::optional<Sweep> sweep_;
  std::map<Category, Sweep> parked_;
  Unconfirmed unconfirmed_;
  RetryAfter retry_after_;
  std::optional<game_state::FrameIdentity> last_frame_;
  std::optional<std::uint64_t> input_epoch_;
  std::optional<std::uint64_t> seen_generation_;
  std::optional<Instant> category_since_;
  std::optional<Instant> next_action_at_;
  std::optional<Instant> last_browse_at_;
  std::size_t current_category_ = 0;
  std::uint64_t purchase_streak_ = 0;
};

}  // namespace automations::workshop_upgrades
