#pragma once
// The shell's page API, injected before any page script: window.__MAVRIKON__ with
// invoke(cmd, args), the Channel constructor and event.listen(name, handler).
#include <string_view>

namespace shell::bridge {

// Name of the script message handler that carries command calls.
inline constexpr std::string_view HANDLER = "mavrikon";

std::string_view script();

}  // namespace shell::bridge
