#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>

#include "util/fs.hpp"

namespace shell::single_instance {
namespace {

constexpr std::string_view REQUEST = "focus\n";
constexpr std::string_view ACK = "ok\n";

std::string os_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

std::expected<sockaddr_un, std::string> address(const std::filesystem::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  auto text = path.string();
  if (text.size() >= sizeof(a.sun_path)) return std::unexpected("socket path too long: " + text);
  std::memcpy(a.sun_path, text.c_str(), text.size() + 1);
  return a;
}

// Reads up to `limit` bytes until a newline, waiting at most `ms` in all.
std::string read_line(int fd, std::size_t limit, int ms) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[64];
  while (got.size() < limit && got.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

bool ask_first_instance(const sockaddr_un& a, int ms) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, REQUEST.data(), REQUEST.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(REQUEST.size())) {
    ok = read_line(fd, 16, ms) == ACK;
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::expected<Outcome, std::string> acquire(const std::filesystem::path& dir) {
  if (auto r = util::fs::create_private_dir(dir); !r) return std::unexpected(r.error());
  auto lock_path = dir / "instance.lock";
  auto socket_path = dir / "instance.sock";
  auto a = address(socket_path);
  if (!a) return std::unexpected(a.error());

  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return std::unexpected(os_error("cannot open " + lock_path.string()));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      auto e = os_error("cannot lock " + lock_path.string());
      ::close(lock_fd);
      return std::unexpected(e);
    }
    // The first instance may still be setting up its socket, or be on its way out (its lock
    // goes with its last thread, after its socket): for a few seconds, ask it to come forward
    // and take the lock if it lets go, so a start just after a close is not lost.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool held = true;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (ask_first_instance(*a, static_cast<int>(std::min<std::int64_t>(left.count(), 3000)))) break;
      if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
        held = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (held) {
      ::close(lock_fd);
      return Outcome{Role::Second, {}};
    }
  }

  ::unlink(socket_path.c_str());
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0) {
    ::close(lock_fd);
    return std::unexpected(os_error("cannot create the instance socket"));
  }
  // The folder is 0700, which keeps other users off the socket.
  int bound = ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a);
  if (bound != 0 || ::listen(listen_fd, 8) != 0) {
    auto e = os_error("cannot listen on " + socket_path.string());
    ::close(listen_fd);
    ::close(lock_fd);
    return std::unexpected(e);
  }
  return Outcome{Role::First, Guard{lock_fd, listen_fd, socket_path}};
}

bool serve_one(int listen_fd) {
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  bool ok = read_line(fd, REQUEST.size(), 1000) == REQUEST;
  if (ok) (void)::send(fd, ACK.data(), ACK.size(), MSG_NOSIGNAL);
  ::close(fd);
  return ok;
}

}  // namespace shell::single_instance
