#pragma once
// Keeps the game unlocked, running and in front: dismisses the lock screen, taps the game's
// offline dialog and its resume prompt after a relaunch, and relaunches the game after
// repeated bad checks (force-stopping it first after repeated launches).
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "automations/automations.hpp"

namespace db {
class Database;
}

namespace automations::app_watchdog {

// adb::tap: the dialogs the watchdog answers are not read from a frame the engine captured,
// so no screen epoch guards its taps (the epoch it is handed is not used).
InputSender plain_tap(std::string_view serial, std::uint64_t screen_epoch, bool dry_run);

class AppWatchdogAutomation final : public Automation {
 public:
  // Taps leave through `route`, by default the device link's plain tap (`plain_tap`).
  explicit AppWatchdogAutomation(std::shared_ptr<db::Database> database, ClockPtr clock = system_clock(),
                                 InputRoute route = plain_tap);

  void init_from_config(const YAML::Node& root);
  static bool coerce_bool(const Json& value);
  static bool coerce_yaml_bool(const YAML::Node& value);

  std::string_view name() const override;
  std::string_view description() const override;
  bool enabled() const override { return enabled_; }
  void set_enabled(bool enabled) override { enabled_ = enabled; }
  std::vector<Json> settings_schema() const override;
  void configure(const Settings& settings) override;
  std::optional<Json> on_tick(const cv::Mat* grey, std::string_view serial, bool dry_run) override;
  std::optional<Json> on_tick_without_frame(std::string_view serial, bool dry_run) override;
  void on_device_changed() override;
  Json get_status() const override;

  // One step; `frame` is the capture's grey image, when there is one.
  std::optional<Json> tick(const cv::Mat* frame, std::string_view serial, bool dry_run);
  std::optional<Json> try_resume_prompt(const cv::Mat* frame, Instant now, std::string_view serial, bool dry_run);

  const std::string& state() const { return state_; }
  std::int32_t bad_checks() const { return bad_checks_; }
  std::int32_t failed_launches() const { return failed_launches_; }
  // Templates given by a test in place of the resource files.
  void set_templates(std::optional<cv::Mat> offline, std::optional<cv::Mat> resume);

 private:
  std::optional<Json> offline_dialog(const cv::Mat* frame, Instant now, std::string_view serial, bool dry_run);
  bool passed(const std::optional<Instant>& since, double secs, Instant now) const;

  std::shared_ptr<db::Database> db_;
  ClockPtr clock_;
  InputRoute route_;
  std::optional<cv::Mat> offline_template_;
  std::optional<cv::Mat> resume_template_;
  bool enabled_ = false;

  bool keyguard_recovery_enabled_ = true;
  double keyguard_recovery_cooldown_secs_ = 30;
  double post_boot_grace_secs_ = 120;
  double resume_prompt_tap_cooldown_secs_ = 15;
  bool offline_dialog_recovery_enabled_ = true;
  double offline_dialog_match_threshold_ = 0.8;
  double offline_dialog_tap_cooldown_secs_ = 15;
  double check_interval_secs_ = 10;
  std::int32_t bad_check_threshold_ = 2;
  double recovery_cooldown_secs_ = 45;
  std::int32_t hard_restart_after_failed_launches_ = 2;
  bool recover_when_out_of_focus_ = true;
  bool resume_after_restart_enabled_ = true;
  double resume_after_restart_timeout_secs_ = 300;
  double resume_after_restart_match_threshold_ = 0.8;

  std::string state_ = "idle";
  std::uint64_t recoveries_ = 0, keyguard_recoveries_ = 0, offline_dialog_recoveries_ = 0, resumes_after_restart_ = 0;
  std::int32_t bad_checks_ = 0, failed_launches_ = 0;
  std::optional<bool> keyguard_showing_, is_running_;
  std::optional<std::string> foreground_package_;
  std::optional<double> device_uptime_secs_, last_resume_confidence_;
  std::optional<std::string> last_reason_, last_action_, last_error_;
  std::optional<Instant> last_keyguard_check_, last_keyguard_dismiss_, last_resume_tap_, last_offline_tap_,
      last_app_check_, last_recovery_, resume_deadline_;
};

}  // namespace automations::app_watchdog
