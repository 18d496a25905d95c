// Loopback sockets to the forwarded server: connect, time-outs, exact reads, free ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "logging.hpp"
#include "scrcpy/internal.hpp"

namespace scrcpy {

using namespace detail;

namespace {
constexpr auto CONNECT_ATTEMPT = std::chrono::milliseconds(250);
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(100);
}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<Socket, std::string> Socket::try_clone() const {
  int fd = dup_cloexec(fd_);
  if (fd < 0) return std::unexpected(os_error(errno));
  return Socket(fd);
}

namespace {
std::expected<void, std::string> set_timeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(os_error(errno));
  return {};
}
}  // namespace

std::expected<void, std::string> Socket::set_read_timeout(std::chrono::milliseconds t) const {
  return set_timeout(fd_, SO_RCVTIMEO, t);
}
std::expected<void, std::string> Socket::set_write_timeout(std::chrono::milliseconds t) const {
  return set_timeout(fd_, SO_SNDTIMEO, t);
}

namespace {

std::expected<void, IoError> read_exact_impl(const Socket& socket, std::span<std::uint8_t> buffer,
                                             const std::atomic<bool>& stop,
                                             std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::size_t filled = 0;
  while (!stop.load()) {
    if (deadline && std::chrono::steady_clock::now() >= *deadline)
      return std::unexpected(IoError{IoError::Kind::TimedOut, "read deadline reached"});
    ssize_t n = ::recv(socket.fd(), buffer.data() + filled, buffer.size() - filled, 0);
    if (n < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
      return std::unexpected(IoError{IoError::Kind::Other, os_error(e)});
    }
    if (n == 0) return std::unexpected(IoError{IoError::Kind::EndOfStream, "stream ended"});
    filled += static_cast<std::size_t>(n);
    if (filled == buffer.size()) return {};
  }
  return std::unexpected(IoError{IoError::Kind::EndOfStream, "stream stopped"});
}

std::string last_detail(const std::optional<std::string>& last) { return last ? " (" + *last + ")" : std::string(); }

std::expected<Socket, std::string> connect_once(std::uint16_t port, std::chrono::milliseconds limit) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.is_open()) return std::unexpected(os_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(os_error(errno));
    pollfd p{s.fd(), POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(os_error(errno));
    if (r == 0) return std::unexpected(std::string("connection timed out"));
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(os_error(errno));
    if (err != 0) return std::unexpected(os_error(err));
  }
  int flags = ::fcntl(s.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(os_error(errno));
  return s;
}

}  // namespace

std::expected<void, IoError> read_exact_interruptible(const Socket& socket, std::span<std::uint8_t> buffer,
                                                      const std::atomic<bool>& stop) {
  if (buffer.empty()) return {};
  return read_exact_impl(socket, buffer, stop, std::nullopt);
}

std::expected<void, IoError> read_exact_interruptible_until(const Socket& socket, std::span<std::uint8_t> buffer,
                                                            const std::atomic<bool>& stop,
                                                            std::chrono::steady_clock::time_point deadline) {
  return read_exact_impl(socket, buffer, stop, deadline);
}

std::expected<Socket, std::string> connect_stream(std::uint16_t port, std::chrono::milliseconds budget,
                                                  std::string_view label) {
  auto begin = std::chrono::steady_clock::now();
  std::optional<std::string> last;
  for (;;) {
    if (std::chrono::steady_clock::now() - begin >= budget)
      return std::unexpected(
          fmt::format("Timed out connecting to scrcpy {} socket on {}:{}{}", label, LOOPBACK, port, last_detail(last)));
    auto s = connect_once(port, CONNECT_ATTEMPT);
    if (s) {
      int one = 1;
      (void)::setsockopt(s->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return s;
    }
    last = s.error();
    std::this_thread::sleep_for(RETRY_PAUSE);
  }
}

std::expected<Socket, std::string> connect_video_stream(std::uint16_t port) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_handshake_ms.load());
  std::optional<std::string> last;
  const std::atomic<bool> never{false};
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(fmt::format("Timed out waiting for scrcpy video forward handshake on {}:{}{}", LOOPBACK,
                                         port, last_detail(last)));
    auto s = connect_stream(port, CONNECT_ATTEMPT, "video");
    if (!s) {
      last = s.error();
      std::this_thread::sleep_for(RETRY_PAUSE);
      continue;
    }
    (void)s->set_read_timeout(SOCKET_READ_TIMEOUT);
    std::uint8_t byte = 0;
    auto r = read_exact_interruptible_until(*s, std::span(&byte, 1), never, deadline);
    if (r && byte == 0) return std::move(*s);
    if (r) {
      last = fmt::format("unexpected forward dummy byte: {}", byte);
    } else {
      if (r.error().kind == IoError::Kind::EndOfStream)
        logging::debug(TARGET, "scrcpy video forward socket closed before dummy byte; retrying");
      last = r.error().message;
    }
    s->close();
    std::this_thread::sleep_for(RETRY_PAUSE);
  }
}

std::expected<std::uint16_t, std::string> allocate_port() {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.is_open()) return std::unexpected("Could not allocate local stream port: " + os_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.fd(), 1) != 0)
    return std::unexpected("Could not allocate local stream port: " + os_error(errno));
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return std::unexpected("Could not read allocated stream port: " + os_error(errno));
  return ntohs(bound.sin_port);
}

}  // namespace scrcpy
