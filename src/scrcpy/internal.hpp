#pragma once
// What the files of the live screen share among themselves; nothing outside src/scrcpy/
// includes this.
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "logging.hpp"
#include "scrcpy.hpp"
#include "util/crypto.hpp"

namespace scrcpy::detail {

inline constexpr std::string_view TARGET = "app_lib::scrcpy";
inline constexpr auto SOCKET_READ_TIMEOUT = std::chrono::milliseconds(500);

// The waits that tests shorten (see testing::set_timing).
inline std::atomic<std::int64_t> g_handshake_ms{5000};
inline std::atomic<std::int64_t> g_metadata_ms{10000};

// When adb cannot reach the stream's phone (its server gone, the phone unplugged or
// rebooting): what the device list says is wrong, in the words the engine shows; else none.
std::optional<std::string> device_problem(std::string_view serial);

inline std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

inline void put_be(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

inline std::uint64_t get_be(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

inline std::uint32_t random_u32() {
  std::string b = util::random_bytes(4);
  return static_cast<std::uint32_t>(get_be(reinterpret_cast<const std::uint8_t*>(b.data()), 4));
}

// Stream threads are unnamed; whatever escapes a body is dropped, the thread is still joined.
inline std::expected<std::thread, std::string> start_thread(std::function<void()> body) {
  try {
    return std::thread([body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& e) {
        logging::debug(TARGET, "scrcpy stream thread failed: {}", e.what());
      } catch (...) {
        logging::debug(TARGET, "scrcpy stream thread failed");
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// A status update that a poisoned stream lock skips.
template <class F>
void update_status(Inner& inner, F&& f) {
  auto g = inner.lock();
  if (g.poisoned()) return;
  f(g->status);
}

inline void send_event(const StreamChannel& channel, const ScreenStreamEvent& event) { (void)channel.send(event); }

inline int dup_cloexec(int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// The server's last log line in the status (server_log.cpp).
void store_server_log(Inner& inner, std::string line);

}  // namespace scrcpy::detail
