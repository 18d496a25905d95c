// The server's output: read line by line into the log and the status.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "logging.hpp"
#include "scrcpy/internal.hpp"
#include "util/text.hpp"

namespace scrcpy {

using namespace detail;

void detail::store_server_log(Inner& inner, std::string line) {
  auto g = inner.lock();
  if (g.poisoned()) return;
  g->status.last_server_log = std::move(line);
}

namespace {

constexpr std::size_t LOG_LINE_LIMIT = 8192;

void log_line(Inner& inner, std::string_view stream, std::string_view raw) {
  std::string line(util::trim(util::lossy_utf8(raw)));
  if (line.empty()) return;
  logging::info(TARGET, "scrcpy server {}: {}", stream, line);
  store_server_log(inner, std::move(line));
}

// Reads the pipe to its end. A line longer than the buffer is passed on in pieces, and
// bytes that are not UTF-8 are replaced: the server must never block on a full pipe.
void read_server_log(std::shared_ptr<Inner> inner, int fd, std::string stream) {
  std::string pending;
  std::array<char, LOG_LINE_LIMIT> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      logging::debug(TARGET, "scrcpy server {} log read stopped: {}", stream, os_error(errno));
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::size_t take = nl == std::string_view::npos ? chunk.size() : nl;
      take = std::min(take, LOG_LINE_LIMIT - pending.size());
      pending.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      bool ended = !chunk.empty() && chunk.front() == '\n';
      if (ended) chunk.remove_prefix(1);
      if (ended || pending.size() >= LOG_LINE_LIMIT) {
        log_line(*inner, stream, pending);
        pending.clear();
      }
    }
  }
  if (!pending.empty()) log_line(*inner, stream, pending);
  ::close(fd);
}

}  // namespace

std::vector<std::thread> spawn_server_log_readers(std::shared_ptr<Inner> inner, int stdout_fd, int stderr_fd) {
  std::vector<std::thread> threads;
  const std::pair<int, const char*> pipes[] = {{stdout_fd, "stdout"}, {stderr_fd, "stderr"}};
  for (const auto& [fd, name] : pipes) {
    if (fd < 0) continue;
    auto t = start_thread([inner, fd = fd, stream = std::string(name)] { read_server_log(inner, fd, stream); });
    if (!t) {
      logging::warn(TARGET, "scrcpy server {} log reader could not start: {}", name, t.error());
      ::close(fd);
      continue;
    }
    threads.push_back(std::move(*t));
  }
  return threads;
}

}  // namespace scrcpy
