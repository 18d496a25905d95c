#pragma once
// The command surface's checks that the store uses as well: the gate of the global
// settings and the control-character test. Kept apart from the rest of the command surface
// so that the store can include them without the modules above it.
#include <expected>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace commands {

// The single gate for the global settings: the window's settings patch, the backup import
// and the seeding from config.yaml all use it. Answers "Unknown setting: {key}" or
// "Invalid value for {key}".
std::expected<void, std::string> validate_global_setting(std::string_view key, const util::json::Json& value);

// True when the text holds a C0 or C1 control character (U+0000-U+001F, U+007F-U+009F)
// or is not valid UTF-8.
bool has_control_character(std::string_view text);

}  // namespace commands
