#pragma once
// The manual game controls the window can run: the named actions with their templates, the
// list that describes them, and the executor that performs one on the device.
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event_rewards.hpp"
#include "missions.hpp"

namespace game_controls {

// Every registry action in byte order of its name, then the six scroll controls; each item
// {"key", "label", "template_exists", "templates"}. The template folder is probed on every call.
nlohmann::json list();

// An entry's template names: the strings of its "templates" array, else its "template".
std::vector<std::string> templates(const nlohmann::json& entry);

// Takes the configuration document read at start: "claim_gems" also looks for the static
// gem's templates configured there. Until it is called none are configured.
void use_config(const YAML::Node& document);

// Performs one control on the device from a fresh screenshot and answers what it did; every
// problem is an answer with "ok" false. Keys come out sorted.
nlohmann::json execute(std::string_view action, std::string_view serial, bool dry_run);

// Where a battle or scroll input goes: the screen epoch was read before the screenshot, so an
// input made in between makes the device link refuse this one.
struct InputContext {
  std::string_view serial;
  std::uint64_t epoch = 0;
  bool dry_run = false;
};

// Swipes inside the Missions page's daily list or weekly ribbon and fills `answer`.
void mission_scroll(nlohmann::json& answer, std::string_view action,
                    const std::optional<missions::Observation>& observation, const InputContext& input);
// Swipes inside the event mission list and fills `answer`.
void event_scroll(nlohmann::json& answer, std::string_view action,
                  const std::optional<event_rewards::Observation>& observation, const InputContext& input);

namespace testing {
// Replaces the clock the two-second observation expiry reads; nullptr restores the steady clock.
void set_clock(std::chrono::steady_clock::time_point (*clock)());
}  // namespace testing

}  // namespace game_controls
