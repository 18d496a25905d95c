#include "automations/identities.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "config.hpp"
#include "util/json.hpp"

namespace automations::gem_claim {

namespace {

using util::json::Json;

// The section as a JSON object, or none when it is missing or not a mapping.
std::optional<Json> section(const YAML::Node& root, const char* name) {
  YAML::Node node = config::key(root, name);
  if (!node.IsMap()) return std::nullopt;
  return config::to_json(node);
}

double number_or(const Json& s, const char* key, double fallback) {
  return util::json::get_number(s, key).value_or(fallback);
}

// A finite value clamped into [lo, hi]; a non-finite one, or none, gives the fallback.
double clamped_or(const Json& s, const char* key, double lo, double hi, double fallback) {
  auto v = util::json::get_number(s, key);
  if (!v || !std::isfinite(*v)) return fallback;
  return std::clamp(*v, lo, hi);
}

// Both delays inside 0-30 s, the smaller first.
void order_delays(double& min, double& max) {
  double lo = std::isfinite(min) ? std::clamp(min, 0.0, 30.0) : 0.0;
  double hi = std::isfinite(max) ? std::clamp(max, 0.0, 30.0) : lo;
  min = std::min(lo, hi);
  max = std::max(lo, hi);
}

}  // namespace

std::optional<StaticGemConfig> static_gem_section(const YAML::Node& root) {
  auto s = section(root, "static_gem");
  if (!s) return std::nullopt;
  StaticGemConfig c;
  c.enabled = util::json::get_bool(*s, "enabled").value_or(false);
  c.match_threshold = number_or(*s, "match_threshold", 0.8);
  c.claim_delay_min = number_or(*s, "claim_delay_min", 1.0);
  c.claim_delay_max = number_or(*s, "claim_delay_max", 3.0);
  c.post_claim_cooldown = clamped_or(*s, "post_claim_cooldown", 0.0, 600.0, 5.0);
  order_delays(c.claim_delay_min, c.claim_delay_max);
  return c;
}

std::optional<MovingGemConfig> moving_gem_section(const YAML::Node& root) {
  auto s = section(root, "moving_gem");
  if (!s) return std::nullopt;
  MovingGemConfig c;
  c.enabled = util::json::get_bool(*s, "enabled").value_or(false);
  // Infinities clamp to the nearer bound; not-a-number has no nearer bound and keeps the default.
  if (auto v = util::json::get_number(*s, "match_threshold"); v && !std::isnan(*v))
    c.match_threshold = std::clamp(*v, 0.55, 1.0);
  c.claim_delay_min = number_or(*s, "claim_delay_min", 0.3);
  c.claim_delay_max = number_or(*s, "claim_delay_max", 1.0);
  c.post_claim_cooldown = clamped_or(*s, "post_claim_cooldown", 0.0, 600.0, 5.0);
  c.confirm_frames = util::json::get_int(*s, "confirm_frames").value_or(2);
  if (auto v = util::json::get_number(*s, "tap_lead_secs"); v && !std::isnan(*v))
    c.tap_lead_secs = std::clamp(*v, 0.0, 1.0);
  order_delays(c.claim_delay_min, c.claim_delay_max);
  return c;
}

std::chrono::steady_clock::duration secs_duration(double secs, double fallback_secs) {
  using D = std::chrono::steady_clock::duration;
  constexpr double limit = 18446744073709551616.0;  // 2^64 s
  auto convert = [](double s) -> D {
    // Seconds past the clock's range saturate; the cast below would overflow.
    constexpr double max_secs = static_cast<double>(D::max().count()) * D::period::num / D::period::den;
    if (s >= max_secs) return D::max();
    return std::chrono::duration_cast<D>(std::chrono::duration<double>(s));
  };
  if (std::isfinite(secs) && secs >= 0.0 && secs < limit) return convert(secs);
  if (std::isfinite(fallback_secs) && fallback_secs >= 0.0) return convert(fallback_secs);
  return D::zero();
}

}  // namespace automations::gem_claim
