#pragma once
// The desktop application: start-up, shared state, window events and shut-down.

namespace app {

// Builds and runs the desktop application; answers the process exit code.
int run();

}  // namespace app
