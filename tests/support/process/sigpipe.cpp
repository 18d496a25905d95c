// Linked into every test program: the program ignores SIGPIPE from its entry on, so a write to a
// closed pipe or socket is an error answer, never the end of the process. A test program runs the
// same code and must not end silently where the program would not.
#include "process.hpp"

namespace {
[[maybe_unused]] const bool sigpipe_ignored = (process::ignore_sigpipe(), true);
}  // namespace
