// config.yaml: any text gives a document (a syntax error gives an empty one) whose start-up
// keys read with their types and fallbacks, never an exception.
#include "config.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  YAML::Node doc = config::parse_config(std::string(fuzz::text(data, size)), "/fuzz/config.yaml");
  (void)config::log_level(doc);
  (void)config::log_level_text(doc);
  (void)config::adb_device(doc);
  // Any number, infinities and NaN included: the seeding checks it like a setting.
  (void)config::poll_interval(doc);
  (void)config::click_jitter_px(doc);
  for (const char* name : {"static_gem", "moving_gem", "app_watchdog", "nuke_fleet", "demon_mode", "updates", "api"})
    (void)config::key(doc, name);
  return 0;
}
