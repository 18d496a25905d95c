#pragma once
// A page's end of the live-screen channel in memory: keeps every message with its arrival
// time, lets a test wait for what it expects, and can acknowledge packets as the page does.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host.hpp"

namespace scrcpy_test {

// A "QXV1" page packet taken apart.
struct PagePacket {
  std::uint8_t flags = 0;
  std::uint64_t pts = 0;
  std::uint64_t sequence = 0;
  std::uint32_t stream_id = 0;
  std::vector<std::uint8_t> payload;
  bool config() const { return flags & 1; }
  bool key() const { return flags & 2; }
};

inline std::uint64_t be(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Checks the fixed parts of the header and the length while taking it apart.
inline PagePacket parse_packet(const std::vector<std::uint8_t>& b) {
  PagePacket p;
  EXPECT_GE(b.size(), 32u);
  if (b.size() < 32) return p;
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "QXV1");
  EXPECT_EQ(b[5] | b[6] | b[7], 0);
  EXPECT_EQ(b[4] & ~3, 0);
  p.flags = b[4];
  p.pts = be(&b[8], 8);
  p.sequence = be(&b[16], 8);
  p.stream_id = static_cast<std::uint32_t>(be(&b[24], 4));
  EXPECT_EQ(be(&b[28], 4), b.size() - 32);
  p.payload.assign(b.begin() + 32, b.end());
  return p;
}

class PageChannel : public host::Channel {
 public:
  struct Message {
    std::optional<nlohmann::json> json;
    std::vector<std::uint8_t> bytes;
    std::chrono::steady_clock::time_point at;
  };

  // Called for every byte message after it was recorded, on the sender's thread.
  std::function<void(const PagePacket&)> on_packet;

  std::expected<void, std::string> send_json(const nlohmann::json& m) override { return push(Message{m, {}, {}}); }
  std::expected<void, std::string> send_text(std::string_view text) override {
    return push(Message{nlohmann::json::parse(text), {}, {}});
  }
  std::expected<void, std::string> send_bytes(std::span<const std::uint8_t> b) override {
    auto r = push(Message{std::nullopt, std::vector<std::uint8_t>(b.begin(), b.end()), {}});
    if (r && on_packet) on_packet(parse_packet(std::vector<std::uint8_t>(b.begin(), b.end())));
    return r;
  }
  void close() override {
    std::lock_guard l(mutex_);
    closed_ = true;
    cv_.notify_all();
  }
  bool is_closed() const override {
    std::lock_guard l(mutex_);
    return closed_;
  }

  std::vector<Message> messages() const {
    std::lock_guard l(mutex_);
    return messages_;
  }
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    for (auto& m : messages())
      if (m.json) out.push_back(*m.json);
    return out;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (auto& e : events()) out.push_back(e["event"]);
    return out;
  }
  std::vector<PagePacket> packets() const {
    std::vector<PagePacket> out;
    for (auto& m : messages())
      if (!m.json) out.push_back(parse_packet(m.bytes));
    return out;
  }
  std::optional<nlohmann::json> event(const std::string& name) const {
    for (auto& e : events())
      if (e["event"] == name) return e;
    return std::nullopt;
  }

  // Waits until the predicate over the messages holds; false at the time-out.
  bool wait_for(const std::function<bool(const std::vector<Message>&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock l(mutex_);
    return cv_.wait_for(l, timeout, [&] { return pred(messages_); });
  }
  bool wait_event(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return wait_for(
        [&](const std::vector<Message>& ms) {
          for (auto& m : ms)
            if (m.json && (*m.json)["event"] == name) return true;
          return false;
        },
        timeout);
  }
  bool wait_packets(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return wait_for(
        [&](const std::vector<Message>& ms) {
          std::size_t c = 0;
          for (auto& m : ms) c += m.json ? 0 : 1;
          return c >= n;
        },
        timeout);
  }

 private:
  std::expected<void, std::string> push(Message m) {
    std::lock_guard l(mutex_);
    if (closed_) return std::unexpected(std::string("channel closed"));
    m.at = std::chrono::steady_clock::now();
    messages_.push_back(std::move(m));
    cv_.notify_all();
    return {};
  }
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::vector<Message> messages_;
};

}  // namespace scrcpy_test
