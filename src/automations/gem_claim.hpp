#pragma once
// Taps the static gem: finds it, waits a random, human-like delay while it stays put, taps it
// once at a slightly randomised point and rests for a cooldown.
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>

#include "automations/automations.hpp"
#include "automations/identities.hpp"
#include "detector/detector.hpp"
#include "util/sync.hpp"

namespace automations::gem_claim {

enum class ClaimPhase : std::uint8_t { Scanning = 0, Delay = 1, Cooldown = 2 };
// "scanning", "delay", "cooldown".
std::string_view to_string(ClaimPhase phase);

using SharedDetector = std::shared_ptr<util::Poisonable<detector::GemDetector>>;

class StaticGemAutomation final : public Automation {
 public:
  // Inputs leave through `route`: by default the guarded frame input.
  StaticGemAutomation(SharedDetector detector, ClockPtr clock = system_clock(), InputRoute route = frame_sender);

  // Takes the configuration file's "static_gem" section, when it has one.
  void init_from_config(const YAML::Node& root);

  std::string_view name() const override;
  std::string_view description() const override;
  bool enabled() const override { return enabled_; }
  void set_enabled(bool enabled) override { enabled_ = enabled; }
  bool needs_input_confirmation() const override;
  std::optional<GemRequest> gem_request() const override;
  void on_gem_reading(GemReading reading) override { held_ = std::move(reading); }
  std::vector<Json> settings_schema() const override;
  void configure(const Settings& settings) override;
  std::optional<Json> on_observed_frame(const Frame& frame, const game_state::Snapshot& snapshot,
                                        std::string_view serial, bool dry_run) override;
  std::optional<Json> on_frame(const Frame& frame, std::string_view serial, bool dry_run) override;
  std::optional<Json> on_observation_pending() override;
  std::optional<Json> on_tick_without_frame(std::string_view, bool) override;
  void on_device_changed() override;
  Json get_status() const override;

  ClaimPhase phase() const { return phase_; }
  double match_threshold() const { return match_threshold_; }
  double claim_delay_min() const { return claim_delay_min_; }
  double claim_delay_max() const { return claim_delay_max_; }
  double post_claim_cooldown() const { return post_claim_cooldown_; }
  std::int32_t click_jitter_px() const { return click_jitter_px_; }
  Instant deadline() const { return deadline_; }
  std::uint64_t claims() const { return claims_; }

 private:
  struct Pending {
    detector::GemMatch match;
    std::uint64_t screen_epoch = 0;
  };
  void reset();
  void normalise_delays();
  void set_detector_threshold();

  SharedDetector detector_;
  ClockPtr clock_;
  InputRoute route_;
  double match_threshold_ = detector::STATIC_THRESHOLD_DEFAULT;
  double claim_delay_min_ = 1.0;
  double claim_delay_max_ = 3.0;
  double post_claim_cooldown_ = 5.0;
  std::int32_t click_jitter_px_ = 10;
  bool enabled_ = false;
  ClaimPhase phase_ = ClaimPhase::Scanning;
  Instant deadline_;
  std::optional<Pending> pending_;
  std::optional<GemReading> held_;
  std::uint64_t claims_ = 0;
  // The last reading of the templates the detector lacks (see get_status).
  mutable std::atomic<int> missing_{0};
};

// Taps the moving gem at the point it is predicted to reach, once the detector has confirmed
// it over consecutive captures, then rests for a cooldown.
class MovingGemAutomation final : public Automation {
 public:
  MovingGemAutomation(SharedDetector detector, ClockPtr clock = system_clock(), InputRoute route = frame_sender);

  // Takes the configuration file's "moving_gem" section, when it has one.
  void init_from_config(const YAML::Node& root);

  std::string_view name() const override;
  std::string_view description() const override;
  bool enabled() const override { return enabled_; }
  void set_enabled(bool enabled) override;
  std::optional<GemRequest> gem_request() const override;
  std::optional<Duration> capture_refresh_after() const override;
  bool needs_confirmation_frame() const override;
  void on_gem_reading(GemReading reading) override { held_ = std::move(reading); }
  void on_gem_reading_rejected(const Frame& frame, std::string_view reason) override;
  std::vector<Json> settings_schema() const override;
  void configure(const Settings& settings) override;
  std::optional<Json> on_frame(const Frame& frame, std::string_view serial, bool dry_run) override;
  std::optional<Json> on_tick(const cv::Mat*, std::string_view, bool) override { return std::nullopt; }
  std::optional<Json> on_observation_pending() override;
  std::optional<Json> on_tick_without_frame(std::string_view, bool) override;
  void on_device_changed() override;
  Json get_status() const override;

  ClaimPhase phase() const { return phase_; }
  double match_threshold() const { return match_threshold_; }
  double post_claim_cooldown() const { return post_claim_cooldown_; }
  double tap_lead_secs() const { return tap_lead_secs_; }
  std::int32_t confirm_frames() const { return confirm_frames_; }
  std::uint64_t claims() const { return claims_; }

 private:
  void reset_tracking();
  void note_frame(const Frame& frame);

  SharedDetector detector_;
  ClockPtr clock_;
  InputRoute route_;
  double match_threshold_ = 0.55;
  double post_claim_cooldown_ = 5.0;
  double tap_lead_secs_ = 0.12;
  std::int32_t confirm_frames_ = 2;
  bool enabled_ = false;
  ClaimPhase phase_ = ClaimPhase::Scanning;
  Instant deadline_;
  std::string detection_status_ = "waiting_for_capture";
  std::optional<std::pair<std::int32_t, std::int32_t>> frame_size_;
  std::optional<std::uint64_t> capture_age_ms_;
  std::optional<GemReading> held_;
  std::uint64_t claims_ = 0;
  // The last reading of the templates the detector lacks (see get_status).
  mutable std::atomic<int> missing_{0};
};

namespace testing {
// Seeds the calling thread's generator of delays and tap offsets.
void seed(std::uint64_t value);
}  // namespace testing

}  // namespace automations::gem_claim
