#pragma once
// A would-be proxy on 127.0.0.1 for tests of what may and may not go through a proxy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "scoped_env.hpp"

namespace testing_support {

// A would-be proxy on 127.0.0.1: keeps the first bytes of every connection it gets, then hangs
// up, so a client that goes through it fails at once and the test sees what it would have sent.
class ProxyRecorder {
 public:
  ProxyRecorder() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0)
      throw std::runtime_error("recorder did not start");
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ProxyRecorder() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> l(mutex_);
    return seen_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string head;
      char buf[4096];
      pollfd q{conn, POLLIN, 0};
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && ::poll(&q, 1, 1000) > 0) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        // Recorded before hanging up: the client only returns once the connection is closed.
        std::lock_guard<std::mutex> l(mutex_);
        seen_.push_back(head.empty() ? std::string("(connection without a request)") : head);
      }
      ::close(conn);
    }
  }
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

// The variables a client reads a proxy from: all cleared, then `names` pointed at the recorder
// (nothing is exempted).
inline void route_through(Environment& env, const ProxyRecorder& proxy, std::initializer_list<const char*> names) {
  for (const char* n :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY"})
    env.clear(n);
  for (const char* n : names) env.set(n, proxy.url());
}
inline void route_every_proxy(Environment& env, const ProxyRecorder& proxy) {
  route_through(env, proxy, {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"});
}

}  // namespace testing_support
