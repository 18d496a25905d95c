#pragma once
// One running instance per user, without a session bus: an exclusive lock on a file, and a
// Unix socket beside it on which the running instance hears later starts.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace shell::single_instance {

struct Guard {
  int lock_fd = -1;
  int listen_fd = -1;  // accept on it from the main loop
  std::filesystem::path socket_path;
};

enum class Role { First, Second };

// Takes the lock in `dir` (created 0700). First: the guard with its listening socket, also
// when the instance that held the lock lets go within a few seconds. Second: another instance
// holds the lock; it has been asked to come forward.
struct Outcome {
  Role role = Role::First;
  Guard guard;
};
std::expected<Outcome, std::string> acquire(const std::filesystem::path& dir);

// Serves one pending connection on the listening socket: reads the request (at most 64
// bytes, 1 s), answers and closes. True when a well-formed focus request arrived.
bool serve_one(int listen_fd);

}  // namespace shell::single_instance
