#pragma once
// What names each in-run automation to the engine and the window, what the engine feeds
// each automation and which screens' templates it needs, and how the start-up configuration
// file seeds the two gem automations.
#include <yaml-cpp/yaml.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "run_controls.hpp"

namespace automations {

struct Identity {
  std::string_view id;           // what `name` answers
  std::string_view description;  // what `description` answers
};

// In the engine's registry order.
inline constexpr std::array<Identity, 9> IN_RUN_AUTOMATIONS{{
    {"static_gem", "Claims Static gems."},
    {"moving_gem", "Claims Moving gems."},
    {"restart_run", "Restarts the run when a battle ends."},
    {"demon_mode", "Keeps Demon Mode activated whenever it is available."},
    {"nuke_fleet", "Uses Nuke at scheduled fleet waves without ending the run."},
    {"farm_demon_mode",
     "Activates Demon Mode, waits for it to end, then surrenders and restarts the run to repeat. Equip the Demon "
     "Mode card and start a run before enabling."},
    {"farm_nuke",
     "Uses Nuke, then surrenders and restarts the run to repeat. Equip the Nuke card and start a run before "
     "enabling."},
    {"app_watchdog", "Keeps the game running and brings it back if interrupted."},
    {"workshop_upgrades", "Buys your selected Workshop upgrades during a run."},
}};

// The description of an in-run id; empty for any other text.
constexpr std::string_view description_of(std::string_view id) {
  for (const auto& identity : IN_RUN_AUTOMATIONS)
    if (identity.id == id) return identity.description;
  return {};
}

// What the engine hands an automation on a tick with a current screen: the screen alone, or
// the reading that one of its detail jobs made of it.
enum class Feed { screen, static_gem, moving_gem, workshop, claim_page };

// What the engine and the readers need to know of an automation beyond its interface.
struct Role {
  std::string_view id;
  Feed feed = Feed::screen;
  // Served on every tick: neither the gems' first look at a new battle screen nor another
  // automation's unconfirmed input holds it back (the app must be kept running whatever
  // the others wait for).
  bool never_held = false;
  // The run-control screens whose templates it cannot work without.
  run_controls::Screens screens = run_controls::Screens::none;
};

// Every automation the registry builds, in its order.
inline constexpr std::array<Role, 14> ROLES{{
    {"static_gem", Feed::static_gem},
    {"moving_gem", Feed::moving_gem},
    {"restart_run", Feed::screen, false, run_controls::Screens::restart},
    {"demon_mode", Feed::screen, false, run_controls::Screens::demon},
    {"nuke_fleet", Feed::screen, false, run_controls::Screens::nuke},
    {"farm_demon_mode", Feed::screen, false, run_controls::Screens::demon | run_controls::Screens::surrender},
    {"farm_nuke", Feed::screen, false, run_controls::Screens::nuke | run_controls::Screens::surrender},
    {"app_watchdog", Feed::screen, true},
    {"workshop_upgrades", Feed::workshop},
    {"claim_guild_rewards", Feed::claim_page},
    {"claim_daily_missions", Feed::claim_page},
    {"claim_event_medals", Feed::claim_page},
    {"claim_weekly_gems", Feed::claim_page},
    {"claim_daily_gems", Feed::claim_page},
}};

// The role of an id; an id of no automation here gets the screen alone and needs nothing.
constexpr Role role_of(std::string_view id) {
  for (const auto& role : ROLES)
    if (role.id == id) return role;
  return Role{id};
}

}  // namespace automations

namespace automations::gem_claim {

// The values a "static_gem" section gives, read as the gem flow takes them.
struct StaticGemConfig {
  bool enabled = false;
  double match_threshold = 0.8;  // as written, not clamped
  double claim_delay_min = 1.0;  // seconds; 0-30 and never above claim_delay_max
  double claim_delay_max = 3.0;
  double post_claim_cooldown = 5.0;  // seconds, 0-600
  bool operator==(const StaticGemConfig&) const = default;
};

// The values a "moving_gem" section gives.
struct MovingGemConfig {
  bool enabled = false;
  double match_threshold = 0.55;  // 0.55-1
  double claim_delay_min = 0.3;
  double claim_delay_max = 1.0;
  double post_claim_cooldown = 5.0;
  // The file's integer as written; the automation bounds it where it takes it as a count.
  std::int64_t confirm_frames = 2;
  double tap_lead_secs = 0.12;  // 0-1
  bool operator==(const MovingGemConfig&) const = default;
};

// The section of the configuration root, or none when the root is not a mapping or has no
// such section (the automation then stays as built). Keys missing or of another type take
// the defaults above, so a section without "enabled" disables its automation.
std::optional<StaticGemConfig> static_gem_section(const YAML::Node& root);
std::optional<MovingGemConfig> moving_gem_section(const YAML::Node& root);

// Seconds as a duration of the steady clock: zero or positive values below 2^64 s (too
// long for the clock saturate at its maximum; below a nanosecond is 0); negative,
// not-a-number, infinite or larger values give the fallback seconds instead.
std::chrono::steady_clock::duration secs_duration(double secs, double fallback_secs);

}  // namespace automations::gem_claim
