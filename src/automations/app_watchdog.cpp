#include "automations/app_watchdog.hpp"


#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "adb.hpp"
#include "automations/identities.hpp"
#include "config.hpp"
#include "db.hpp"
#include "detector/detector.hpp"
#include "detector/match.hpp"
#include "logging.hpp"
#include "resources.hpp"
#include "util/text.hpp"

namespace automations::app_watchdog {

namespace {

constexpr const char* LOG = "app_lib::automations::app_watchdog";
constexpr const char* NAME = "app_watchdog";
constexpr const char* DEFAULT_PACKAGE = "com.TechTreeGames.TheTower";
constexpr const char* RESUME_TEMPLATE = "templates/resume_after_restart.png";
constexpr const char* RESUME_FILE = "resume_after_restart.png";

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<bool>& v) { return v ? Json(*v) : Json(nullptr); }

double rounded3(double v) { return std::round(v * 1000.0) / 1000.0; }

std::optional<std::string> text_of(const Json& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
bool ok_of(const Json& answer) {
  auto it = answer.find("ok");
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}
Json copy_of(const Json& answer, const char* key) {
  auto it = answer.find(key);
  return it == answer.end() ? Json(nullptr) : *it;
}

Json bool_setting(const char* key, const char* label, bool value) {
  return Json{{"key", key}, {"label", label}, {"type", "bool"}, {"value", value}};
}

std::optional<cv::Mat> load_grey(const std::filesystem::path& path) {
  try {
    cv::Mat image = detector::match::read_image(path, util::png::Mode::grey);
    if (image.empty()) return std::nullopt;
    return image;
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

}  // namespace

InputSender plain_tap(std::string_view serial, std::uint64_t, bool dry_run) {
  return [serial = std::string(serial), dry_run](const adb::FrameInput& input) {
    const auto& tap = std::get<adb::Tap>(input);
    return adb::tap(serial, tap.x, tap.y, dry_run);
  };
}

AppWatchdogAutomation::AppWatchdogAutomation(std::shared_ptr<db::Database> database, ClockPtr clock,
                                             InputRoute route)
    : db_(std::move(database)), clock_(std::move(clock)), route_(std::move(route)) {
  offline_template_ = load_grey(resources::resolve_path("templates/offline_ok.png"));
  auto resume = resources::resolve_path(RESUME_TEMPLATE);
  std::error_code ec;
  auto status = std::filesystem::status(resume, ec);
  if (resume.empty() || ec || !std::filesystem::exists(status)) {
    // A look-up of its own, not a setting: without the file the watchdog only skips that wait.
    logging::info(LOG, "[app_watchdog] Resume template not found: {}", resources::where_looked(RESUME_TEMPLATE));
  } else if (auto image = load_grey(resume)) {
    resume_template_ = std::move(image);
    logging::info(LOG, "[app_watchdog] Loaded resume template ({}x{}) from {}", resume_template_->cols,
                  resume_template_->rows, resume.string());
  } else {
    logging::warn(LOG, "[app_watchdog] Could not read resume template: {}", resume.string());
  }
}

void AppWatchdogAutomation::set_templates(std::optional<cv::Mat> offline, std::optional<cv::Mat> resume) {
  offline_template_ = std::move(offline);
  resume_template_ = std::move(resume);
}

std::string_view AppWatchdogAutomation::name() const { return NAME; }
std::string_view AppWatchdogAutomation::description() const { return description_of(NAME); }

bool AppWatchdogAutomation::coerce_bool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) {
    std::string t = util::to_lower_ascii(util::trim(value.get<std::string>()));
    return t == "1" || t == "on" || t == "yes" || t == "true";
  }
  return false;
}

bool AppWatchdogAutomation::coerce_yaml_bool(const YAML::Node& value) {
  // A YAML boolean as the file's one reading takes it; text by the text rule; numbers are false.
  if (auto b = config::boolean_value(value)) return *b;
  if (auto t = config::text_value(value)) return coerce_bool(Json(*t));
  return false;
}

void AppWatchdogAutomation::init_from_config(const YAML::Node& root) {
  auto section = config::key(root, "app_watchdog");
  if (!section) return;
  enabled_ = coerce_yaml_bool(config::key(section, "enabled"));
  // The JSON form below decides every key; the file's own booleans first, as YAML reads them.
  if (auto v = config::key(section, "recover_when_out_of_focus")) recover_when_out_of_focus_ = coerce_yaml_bool(v);
  if (auto v = config::key(section, "resume_after_restart_enabled")) resume_after_restart_enabled_ = coerce_yaml_bool(v);
  Json json = config::to_json(section);
  if (json.is_object()) configure(json.get<Settings>());
}

void AppWatchdogAutomation::configure(const Settings& settings) {
  auto number = [&](const char* key) -> std::optional<double> {
    auto it = settings.find(key);
    if (it == settings.end() || !it->second.is_number()) return std::nullopt;
    double v = it->second.get<double>();
    if (std::isnan(v)) return std::nullopt;
    return v;
  };
  auto count = [&](const char* key, std::int32_t& field) {
    auto it = settings.find(key);
    if (it == settings.end() || !it->second.is_number_integer()) return;
    if (it->second.is_number_unsigned() && it->second.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return;
    // Saturate to 32 bits before the lower bound, so a huge value never wraps to a small one.
    std::int64_t v = it->second.get<std::int64_t>();
    field = std::max<std::int32_t>(static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX)), 1);
  };
  auto flag = [&](const char* key, bool& field) {
    auto it = settings.find(key);
    if (it != settings.end()) field = coerce_bool(it->second);
  };
  flag("keyguard_recovery_enabled", keyguard_recovery_enabled_);
  // A lock screen seen before the switch was turned off must not hold the watchdog for ever.
  if (!keyguard_recovery_enabled_) keyguard_showing_.reset();
  if (auto v = number("keyguard_recovery_cooldown_secs")) keyguard_recovery_cooldown_secs_ = std::clamp(*v, 0.0, 600.0);
  if (auto v = number("post_boot_grace_secs")) post_boot_grace_secs_ = std::clamp(*v, 0.0, 600.0);
  if (auto v = number("resume_prompt_tap_cooldown_secs")) resume_prompt_tap_cooldown_secs_ = std::clamp(*v, 0.0, 600.0);
  flag("offline_dialog_recovery_enabled", offline_dialog_recovery_enabled_);
  if (auto v = number("offline_dialog_match_threshold")) offline_dialog_match_threshold_ = std::clamp(*v, 0.5, 1.0);
  if (auto v = number("offline_dialog_tap_cooldown_secs")) offline_dialog_tap_cooldown_secs_ = std::clamp(*v, 0.0, 600.0);
  if (auto v = number("check_interval_secs")) check_interval_secs_ = std::max(*v, 0.0);
  count("bad_check_threshold", bad_check_threshold_);
  if (auto v = number("recovery_cooldown_secs")) recovery_cooldown_secs_ = std::max(*v, 0.0);
  count("hard_restart_after_failed_launches", hard_restart_after_failed_launches_);
  flag("recover_when_out_of_focus", recover_when_out_of_focus_);
  flag("resume_after_restart_enabled", resume_after_restart_enabled_);
  if (auto v = number("resume_after_restart_timeout_secs"); v && std::isfinite(*v))
    resume_after_restart_timeout_secs_ = std::clamp(*v, 0.0, 3600.0);
  if (auto v = number("resume_after_restart_match_threshold"))
    resume_after_restart_match_threshold_ = std::clamp(*v, 0.1, 1.0);
}

std::vector<Json> AppWatchdogAutomation::settings_schema() const {
  return {
      bool_setting("keyguard_recovery_enabled", "Recover Keyguard", keyguard_recovery_enabled_),
      number_descriptor("keyguard_recovery_cooldown_secs", "Keyguard Recovery Cooldown (s)", keyguard_recovery_cooldown_secs_, 0.0, 600.0, 1.0),
      number_descriptor("post_boot_grace_secs", "Post-Boot Grace (s)", post_boot_grace_secs_, 0.0, 600.0, 1.0),
      number_descriptor("resume_prompt_tap_cooldown_secs", "Resume Tap Cooldown (s)", resume_prompt_tap_cooldown_secs_, 0.0, 600.0, 1.0),
      bool_setting("offline_dialog_recovery_enabled", "Dismiss Offline Dialog", offline_dialog_recovery_enabled_),
      number_descriptor("offline_dialog_match_threshold", "Offline Dialog Threshold", offline_dialog_match_threshold_, 0.5, 1.0, 0.05),
      number_descriptor("offline_dialog_tap_cooldown_secs", "Offline Dialog Tap Cooldown (s)", offline_dialog_tap_cooldown_secs_, 0.0, 600.0, 1.0),
      number_descriptor("check_interval_secs", "Check Interval (s)", check_interval_secs_, 1.0, 300.0, 1.0),
      number_descriptor("bad_check_threshold", "Bad Checks Before Recovery", bad_check_threshold_, 1, 10, 1),
      number_descriptor("recovery_cooldown_secs", "Recovery Cooldown (s)", recovery_cooldown_secs_, 0.0, 600.0, 5.0),
      number_descriptor("hard_restart_after_failed_launches", "Hard Restart After Failed Launches", hard_restart_after_failed_launches_, 1, 10, 1),
      bool_setting("recover_when_out_of_focus", "Recover When Out Of Focus", recover_when_out_of_focus_),
      bool_setting("resume_after_restart_enabled", "Resume After Restart", resume_after_restart_enabled_),
      number_descriptor("resume_after_restart_timeout_secs", "Resume Timeout (s)", resume_after_restart_timeout_secs_, 0.0, 300.0, 5.0),
      number_descriptor("resume_after_restart_match_threshold", "Resume Match Threshold", resume_after_restart_match_threshold_, 0.1, 1.0, 0.05),
  };
}

Json AppWatchdogAutomation::get_status() const {
  bool waiting_for_template = resume_after_restart_enabled_ && !resume_template_;
  return Json{{"state", waiting_for_template ? std::string("waiting_for_resume_template") : state_},
              {"recoveries", recoveries_},
              {"keyguard_recoveries", keyguard_recoveries_},
              {"keyguard_showing", opt(keyguard_showing_)},
              {"device_uptime_secs", opt(device_uptime_secs_)},
              {"offline_dialog_recoveries", offline_dialog_recoveries_},
              {"resumes_after_restart", resumes_after_restart_},
              {"bad_checks", bad_checks_},
              {"last_reason", opt(last_reason_)},
              {"last_action", opt(last_action_)},
              {"foreground_package", opt(foreground_package_)},
              {"is_running", opt(is_running_)},
              {"last_error", opt(last_error_)},
              {"last_resume_confidence", opt(last_resume_confidence_)},
              {"note", waiting_for_template ? "Resume template not found -- place resume_after_restart.png in templates/" : ""}};
}

void AppWatchdogAutomation::on_device_changed() {
  state_ = "idle";
  last_keyguard_check_.reset();
  last_keyguard_dismiss_.reset();
  last_resume_tap_.reset();
  last_offline_tap_.reset();
  last_app_check_.reset();
  last_recovery_.reset();
  resume_deadline_.reset();
  keyguard_showing_.reset();
  bad_checks_ = 0;
  failed_launches_ = 0;
}

std::optional<Json> AppWatchdogAutomation::on_tick(const cv::Mat* grey, std::string_view serial, bool dry_run) {
  return tick(grey, serial, dry_run);
}

std::optional<Json> AppWatchdogAutomation::on_tick_without_frame(std::string_view serial, bool dry_run) {
  return tick(nullptr, serial, dry_run);
}

bool AppWatchdogAutomation::passed(const std::optional<Instant>& since, double secs, Instant now) const {
  return !since || now - *since >= std::chrono::duration<double>(secs);
}

std::optional<Json> AppWatchdogAutomation::offline_dialog(const cv::Mat* frame, Instant now, std::string_view serial,
                                                          bool dry_run) {
  if (!offline_dialog_recovery_enabled_ || !passed(last_offline_tap_, offline_dialog_tap_cooldown_secs_, now) || !frame ||
      frame->empty() || !offline_template_)
    return std::nullopt;
  auto sat = [](double v) { return static_cast<std::int32_t>(std::clamp(v, double(INT32_MIN), double(INT32_MAX))); };
  cv::Rect region(sat(frame->cols * 0.2), sat(frame->rows * 0.4), sat(frame->cols * 0.6), sat(frame->rows * 0.32));
  std::optional<detector::PointMatch> match;
  try {
    cv::Mat part = (*frame)(region).clone();
    match = detector::GemDetector::match_single_scaled(part, *offline_template_, offline_dialog_match_threshold_,
                                                       frame->cols / 1080.0);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  if (!match) return std::nullopt;
  std::int32_t x = region.x + match->x, y = region.y + match->y;
  Json answer = route_(serial, adb::screen_epoch(), dry_run)(adb::Tap{x, y});
  last_offline_tap_ = now;
  last_action_ = "dismiss_offline_dialog";
  if (ok_of(answer)) {
    ++offline_dialog_recoveries_;
  } else {
    last_error_ = text_of(answer, "error");
  }
  return Json{{"event", "app_offline_dialog_recovery"}, {"automation", NAME}, {"ok", copy_of(answer, "ok")},
              {"error", copy_of(answer, "error")},       {"dry_run", dry_run}, {"x", x},
              {"y", y},                                  {"confidence", rounded3(match->score)}};
}

std::optional<Json> AppWatchdogAutomation::try_resume_prompt(const cv::Mat* frame, Instant now, std::string_view serial,
                                                             bool dry_run) {
  if (!resume_after_restart_enabled_ || !passed(last_resume_tap_, resume_prompt_tap_cooldown_secs_, now) || !frame ||
      frame->empty() || !resume_template_)
    return std::nullopt;
  std::optional<detector::PointMatch> match;
  try {
    match = detector::GemDetector::match_screen_template(*frame, *resume_template_, resume_after_restart_match_threshold_);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  if (!match) return std::nullopt;
  Json answer = route_(serial, adb::screen_epoch(), dry_run)(adb::Tap{match->x, match->y});
  last_resume_tap_ = now;
  last_resume_confidence_ = rounded3(match->score);
  Json event{{"event", "app_resume_after_restart"}, {"automation", NAME}, {"template", RESUME_FILE},
             {"x", match->x}, {"y", match->y}, {"confidence", rounded3(match->score)}, {"dry_run", dry_run}};
  if (ok_of(answer)) {
    state_ = "healthy";
    resume_deadline_.reset();
    ++resumes_after_restart_;
    logging::info(LOG, "[app_watchdog] Tapped resume-after-restart at ({}, {}) conf={:.3f}", match->x, match->y, match->score);
    event["ok"] = true;
    return event;
  }
  std::string error = text_of(answer, "error").value_or("Resume tap failed");
  last_error_ = error;
  event["ok"] = false;
  event["error"] = error;
  return event;
}

std::optional<Json> AppWatchdogAutomation::tick(const cv::Mat* frame, std::string_view serial, bool dry_run) {
  const Instant now = clock_->now();
  // Phase 1: the lock screen.
  if (keyguard_recovery_enabled_ && passed(last_keyguard_check_, check_interval_secs_, now)) {
    last_keyguard_check_ = now;
    keyguard_showing_ = adb::keyguard_with(serial);
    if (keyguard_showing_ == true) {
      last_reason_ = "keyguard_showing";
      if (passed(last_keyguard_dismiss_, keyguard_recovery_cooldown_secs_, now)) {
        Json answer = adb::dismiss_keyguard(serial, dry_run);
        last_keyguard_dismiss_ = now;
        last_action_ = "dismiss_keyguard";
        last_error_ = text_of(answer, "error");
        bool ok = ok_of(answer);
        if (ok && !dry_run) {
          ++keyguard_recoveries_;
          keyguard_showing_ = false;
          bad_checks_ = 0;
          state_ = resume_deadline_ ? "waiting_for_resume" : "keyguard_recovered";
        }
        return Json{{"event", "app_keyguard_recovery"}, {"automation", NAME}, {"ok", ok}, {"dry_run", dry_run},
                    {"error", copy_of(answer, "error")}};
      }
    }
  }
  // Phase 2: nothing else while the phone is locked.
  if (keyguard_showing_ == true) return std::nullopt;
  // Phase 3: waiting for the resume prompt after a relaunch.
  if (state_ == "waiting_for_resume") {
    if (auto e = offline_dialog(frame, now, serial, dry_run)) return e;
    if (resume_deadline_ && now >= *resume_deadline_) {
      state_ = "healthy";
      resume_deadline_.reset();
      logging::info(LOG, "[app_watchdog] Resume-after-restart wait timed out");
      return Json{{"event", "app_resume_after_restart_timeout"}, {"automation", NAME},
                  {"timeout_secs", resume_after_restart_timeout_secs_}, {"template", RESUME_FILE}, {"dry_run", dry_run}};
    }
    return try_resume_prompt(frame, now, serial, dry_run);
  }
  // Phase 4: pacing.
  if (!passed(last_app_check_, check_interval_secs_, now)) return std::nullopt;
  last_app_check_ = now;
  // Phase 5: a phone that has just booted is left alone.
  if (post_boot_grace_secs_ > 0) {
    device_uptime_secs_ = adb::device_uptime(serial);
    if (device_uptime_secs_ && *device_uptime_secs_ < post_boot_grace_secs_) {
      state_ = "boot_grace";
      last_reason_ = "device_booting";
      bad_checks_ = 0;
      failed_launches_ = 0;
      return std::nullopt;
    }
  } else {
    device_uptime_secs_.reset();
  }
  // Phase 6: the game's state.
  auto setting_text = [&](const char* key) -> std::optional<std::string> {
    if (!db_) return std::nullopt;
    auto v = db_->get_setting(key);
    if (!v || !*v || !(*v)->is_string()) return std::nullopt;
    return (*v)->get<std::string>();
  };
  std::string package = setting_text("app_package").value_or(DEFAULT_PACKAGE);
  adb::AppState app = adb::get_app_state(serial, package);
  bool in_front = app.foreground_package && *app.foreground_package == package;
  // Phase 7: the game in front may show a dialog.
  if (app.is_running && in_front) {
    if (auto e = offline_dialog(frame, now, serial, dry_run)) return e;
    if (auto e = try_resume_prompt(frame, now, serial, dry_run)) return e;
  }
  // Phase 8: judge and recover.
  bool gles = setting_text("game_graphics_backend") == std::optional<std::string>("gles");
  foreground_package_ = app.foreground_package;
  // A check whose queries went unanswered saw nothing: acting on it would relaunch, or
  // force-stop, a game that may well be running. It neither counts as bad nor resets.
  const bool running_unknown = !app.is_running && app.process_error && adb::is_safe_package(package);
  const bool focus_unknown = app.is_running && recover_when_out_of_focus_ && !app.foreground_package;
  if (running_unknown || focus_unknown) {
    if (running_unknown) is_running_.reset();
    else is_running_ = true;
    std::vector<std::string> unasked;
    if (running_unknown) unasked.push_back(*app.process_error);
    if (app.foreground_error && !app.foreground_package) unasked.push_back(*app.foreground_error);
    state_ = "check_failed";
    last_reason_ = "check_failed";
    last_error_ = fmt::format("{}", fmt::join(unasked, "; "));
    logging::info(LOG, "[app_watchdog] Couldn't check the phone, no recovery: {}", *last_error_);
    return std::nullopt;
  }
  is_running_ = app.is_running;
  if (app.is_running && (!recover_when_out_of_focus_ || in_front)) {
    if (state_ != "healthy") logging::info(LOG, "[app_watchdog] {} is healthy", package);
    state_ = "healthy";
    bad_checks_ = 0;
    failed_launches_ = 0;
    last_reason_.reset();
    last_error_.reset();
    return std::nullopt;
  }
  std::string reason = app.is_running ? "out_of_focus" : "not_running";
  state_ = reason;
  last_reason_ = reason;
  last_error_ = app.process_error ? app.process_error : app.foreground_error;
  bad_checks_ = bad_checks_ == INT32_MAX ? bad_checks_ : bad_checks_ + 1;
  if (bad_checks_ < bad_check_threshold_) {
    logging::info(LOG, "[app_watchdog] {} check {}/{} before recovery (running={}, foreground={})", reason, bad_checks_,
                  bad_check_threshold_, app.is_running, app.foreground_package.value_or("none"));
    return std::nullopt;
  }
  if (!passed(last_recovery_, recovery_cooldown_secs_, now) && last_recovery_) {
    state_ = "cooldown";
    return std::nullopt;
  }
  bool hard = !app.is_running && failed_launches_ >= hard_restart_after_failed_launches_;
  Json answer;
  if (gles && hard) {
    answer = adb::force_stop_app_with_dry_run(serial, package, dry_run);
    if (ok_of(answer)) {
      answer = adb::launch_app_with_graphics(serial, package, dry_run, true);
      answer["action"] = "force_stop_launch";
    }
  } else if (gles) {
    answer = adb::launch_app_with_graphics(serial, package, dry_run, true);
    answer["action"] = "launch_app";
  } else {
    answer = adb::recover_app(serial, package, dry_run, hard);
  }
  std::string action = text_of(answer, "action").value_or(hard ? "force_stop_launch" : "launch_app");
  bool ok = ok_of(answer);
  last_action_ = action;
  if (auto e = text_of(answer, "error")) last_error_ = e;
  Instant fresh = clock_->now();
  last_recovery_ = fresh;
  // A launch that failed recovered nothing: the count says how often the game came back.
  if (ok) ++recoveries_;
  if (action == "launch_app" || action == "force_stop_launch") ++failed_launches_;
  if (ok && !dry_run && resume_after_restart_enabled_) {
    if (resume_template_) {
      state_ = "waiting_for_resume";
      resume_deadline_ = fresh + gem_claim::secs_duration(resume_after_restart_timeout_secs_, 300.0);
      last_resume_confidence_.reset();
      logging::info(LOG, "[app_watchdog] Waiting up to {:.1f}s for resume-after-restart prompt",
                    resume_after_restart_timeout_secs_);
    } else {
      // Without the template the prompt could never be seen: the wait would only stop the checks.
      logging::warn(LOG, "[app_watchdog] Waiting for resume skipped until template is available: {}", RESUME_TEMPLATE);
    }
  }
  if (ok)
    logging::info(LOG, "[app_watchdog] {} recovery for {} via {} (ok=true, dry_run={})", reason, package, action, dry_run);
  else
    logging::warn(LOG, "[app_watchdog] {} recovery for {} via {} (ok=false, dry_run={})", reason, package, action, dry_run);
  return Json{{"event", "app_recovery"},
              {"automation", NAME},
              {"package", package},
              {"reason", reason},
              {"action", action},
              {"ok", ok},
              {"message", copy_of(answer, "message")},
              {"error", copy_of(answer, "error")},
              {"foreground_package", opt(app.foreground_package)},
              {"is_running", app.is_running},
              {"dry_run", dry_run}};
}

}  // namespace automations::app_watchdog
