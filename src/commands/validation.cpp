#include "commands/validation.hpp"

#include <array>
#include <fmt/format.h>

#include "util/text.hpp"

namespace commands {

using util::json::Json;

bool has_control_character(std::string_view text) {
  if (!util::is_valid_utf8(text)) return true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

namespace {

bool is_bool(const Json& v) { return v.is_boolean(); }

// Integers only: 5.0 and 1e2 are written as fractions and refused.
bool integer_in(const Json& v, std::int64_t lo, std::int64_t hi) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    return hi >= 0 && n <= static_cast<std::uint64_t>(hi) && (lo <= 0 || n >= static_cast<std::uint64_t>(lo));
  }
  if (!v.is_number_integer()) return false;
  auto n = v.get<std::int64_t>();
  return n >= lo && n <= hi;
}

bool one_of(const Json& v, std::initializer_list<std::string_view> words) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  for (auto w : words)
    if (s == w) return true;
  return false;
}

bool package_name(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() <= 256 && util::is_word_of(s, "._");
}

bool device_serial(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() <= 256 && !has_control_character(s);
}

bool poll_interval(const Json& v) {
  if (!v.is_number()) return false;
  double d = v.get<double>();
  return d >= 0.1 && d <= 30.0;
}

struct Rule {
  std::string_view key;
  bool (*accepts)(const Json&);
};

const std::array<Rule, 15> RULES{{
    {"dry_run", is_bool},
    {"log_level", [](const Json& v) { return one_of(v, {"INFO", "WARNING", "DEBUG", "ERROR", "TRACE"}); }},
    {"adb_device", device_serial},
    {"app_package", package_name},
    {"poll_interval", poll_interval},
    {"stream_max_fps", [](const Json& v) { return integer_in(v, 0, 240); }},
    {"click_jitter_px", [](const Json& v) { return integer_in(v, 0, 100); }},
    {"stream_max_size", [](const Json& v) { return integer_in(v, 0, 8192); }},
    {"detector_backend", [](const Json& v) { return one_of(v, {"model", "legacy"}); }},
    {"onboarding.skipped", is_bool},
    {"stream_bit_rate_mbps", [](const Json& v) { return integer_in(v, 1, 256); }},
    {"onboarding.completed", is_bool},
    {"detector_auto_report", is_bool},
    {"health_daily_enabled", is_bool},
    {"game_graphics_backend", [](const Json& v) { return one_of(v, {"auto", "gles"}); }},
}};

}  // namespace

std::expected<void, std::string> validate_global_setting(std::string_view key, const Json& value) {
  for (const auto& rule : RULES) {
    if (rule.key != key) continue;
    if (!rule.accepts(value)) return std::unexpected(fmt::format("Invalid value for {}", key));
    return {};
  }
  return std::unexpected(fmt::format("Unknown setting: {}", key));
}

}  // namespace commands
