#pragma once
// The shell's page API, injected before any page script: window.__MAVRIKON__ with
// invoke(cmd, args), the Channel constructor and event.listen(name, handler).
#include <string_view>

namespace shell::bridge {

// Name of the script message handler that carries command calls.
inline constexpr std::string_view HANDLER = "mavrikon";
// Name of the answerless handler by which a channel's reader reports "{id} {bytes}", the
// stream bytes it has consumed in all (the channel's flow control).
inline constexpr std::string_view CHANNEL_HANDLER = "mavrikon_channel";

std::string_view script();

}  // namespace shell::bridge
