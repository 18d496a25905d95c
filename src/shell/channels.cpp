#include "shell/channels.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "util/json.hpp"

namespace shell::channels {
namespace {

constexpr std::uint8_t KIND_JSON = 0, KIND_BYTES = 1, KIND_OPENED = 2;
constexpr int PIPE_BYTES = 1 << 20;
// Bytes a channel may have written beyond what the page has said it consumed. The web view
// reads the pipe as fast as it can and queues what it read in front of everything else it
// hands the page, command answers included; the window keeps that queue short, so a busy
// channel cannot hold answers back.
constexpr std::uint64_t WINDOW = std::uint64_t(1) << 20;

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > MAX_ID) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

class PipeChannel : public host::Channel {
 public:
  PipeChannel(int write_fd, int wake_fd) : fd_(write_fd), wake_(wake_fd) {}
  ~PipeChannel() override {
    if (fd_ >= 0) ::close(fd_);
    ::close(wake_);
  }

  std::expected<void, std::string> send_json(const host::Json& message) override {
    return send_text(util::json::dump(message));
  }
  std::expected<void, std::string> send_text(std::string_view text) override {
    return frame(KIND_JSON, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
  std::expected<void, std::string> send_bytes(std::span<const std::uint8_t> bytes) override {
    return frame(KIND_BYTES, bytes.data(), bytes.size());
  }
  void close() override {
    closed_.store(true);
    wake();
    std::lock_guard<std::mutex> l(mutex_);
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  bool is_closed() const override { return closed_.load(); }

  std::expected<void, std::string> frame(std::uint8_t kind, const std::uint8_t* data, std::size_t size) {
    if (size > MAX_MESSAGE) return std::unexpected(std::string("channel message too large"));
    std::array<std::uint8_t, 5> header = {kind, static_cast<std::uint8_t>(size >> 24),
                                          static_cast<std::uint8_t>(size >> 16),
                                          static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    std::lock_guard<std::mutex> l(mutex_);
    if (auto r = wait_for_credit(); !r) return r;
    if (auto r = write_all(header.data(), header.size()); !r) return r;
    return write_all(data, size);
  }

  // The page has consumed `consumed` bytes of the stream in all; more than was written is
  // not believed.
  void acknowledge(std::uint64_t consumed) {
    consumed = std::min(consumed, written_.load());
    std::uint64_t seen = acked_.load();
    while (consumed > seen && !acked_.compare_exchange_weak(seen, consumed)) {
    }
    wake();
  }

 private:
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  // Waits on the pipe and the wake-up: true when the wait should go on, false (and the
  // channel closed) when the channel was closed or the page dropped its end.
  bool wait(short events) {
    pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      closed_.store(true);
      return false;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
    }
    if (closed_.load()) return false;
    if (fds[0].revents & (POLLERR | POLLHUP)) {
      closed_.store(true);
      return false;
    }
    return true;
  }

  std::expected<void, std::string> wait_for_credit() {
    while (written_.load() - acked_.load() >= WINDOW) {
      if (closed_.load() || fd_ < 0 || !wait(0)) return std::unexpected(std::string("channel closed"));
    }
    return {};
  }

  std::expected<void, std::string> write_all(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      if (closed_.load() || fd_ < 0) return std::unexpected(std::string("channel closed"));
      ssize_t n = ::write(fd_, data, size);
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
        written_.fetch_add(static_cast<std::uint64_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (!wait(POLLOUT)) return std::unexpected(std::string("channel closed"));
        continue;
      }
      // EPIPE: the page cancelled its reader.
      closed_.store(true);
      return std::unexpected(std::string("channel closed"));
    }
    return {};
  }

  std::mutex mutex_;
  std::atomic<bool> closed_{false};
  // Stream bytes written into the pipe, and the most the page has said it consumed.
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> acked_{0};
  int fd_;
  int wake_;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<PipeChannel>, std::less<>> untaken;
  // Every open channel, for close_id; entries of released channels are dropped on open.
  std::map<std::string, std::weak_ptr<PipeChannel>, std::less<>> live;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

std::optional<int> open(std::string_view id) {
  if (!valid_id(id)) return std::nullopt;
  auto& r = registry();
  std::lock_guard<std::mutex> l(r.mutex);
  if (r.untaken.contains(id)) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  ::fcntl(fds[1], F_SETPIPE_SZ, PIPE_BYTES);
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  auto channel = std::make_shared<PipeChannel>(fds[1], wake);
  // The first frame guarantees the response has a body to deliver at once.
  (void)channel->frame(KIND_OPENED, nullptr, 0);
  std::erase_if(r.live, [](const auto& entry) { return entry.second.expired(); });
  r.live[std::string(id)] = channel;
  r.untaken.emplace(std::string(id), std::move(channel));
  return fds[0];
}

std::expected<host::ChannelPtr, std::string> take(const host::Json& value) {
  if (!value.is_string()) return std::unexpected(std::string("expected a channel"));
  const auto& text = value.get_ref<const std::string&>();
  if (!std::string_view(text).starts_with(host::CHANNEL_PREFIX)) return std::unexpected(std::string("expected a channel"));
  auto id = std::string_view(text).substr(host::CHANNEL_PREFIX.size());
  auto& r = registry();
  std::lock_guard<std::mutex> l(r.mutex);
  auto it = r.untaken.find(id);
  if (it == r.untaken.end()) return std::unexpected("unknown channel " + std::string(id));
  host::ChannelPtr c = std::move(it->second);
  r.untaken.erase(it);
  return c;
}

void forget_untaken() {
  auto& r = registry();
  std::map<std::string, std::shared_ptr<PipeChannel>, std::less<>> gone;
  {
    std::lock_guard<std::mutex> l(r.mutex);
    gone.swap(r.untaken);
  }
  for (auto& [id, c] : gone) c->close();
}

void close_id(std::string_view id) {
  auto& r = registry();
  std::shared_ptr<PipeChannel> channel;
  {
    std::lock_guard<std::mutex> l(r.mutex);
    if (auto it = r.live.find(id); it != r.live.end()) {
      channel = it->second.lock();
      r.live.erase(it);
    }
  }
  // Outside the registry lock: close() may wait for a sender to leave its frame. An untaken
  // channel stays takeable, so the command that gets it learns from its first send.
  if (channel) channel->close();
}

void acknowledge(std::string_view id, std::uint64_t consumed) {
  auto& r = registry();
  std::shared_ptr<PipeChannel> channel;
  {
    std::lock_guard<std::mutex> l(r.mutex);
    if (auto it = r.live.find(id); it != r.live.end()) channel = it->second.lock();
  }
  if (channel) channel->acknowledge(consumed);
}

}  // namespace shell::channels
