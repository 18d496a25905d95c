#pragma once
// A device socket on loopback that writes scrcpy video at a chosen rate into the real video
// reader, for the benchmarks. Each media payload begins with its index (u64) and the wall
// clock at the start of its write (f64 milliseconds since the Unix epoch), both big-endian,
// so whoever receives the page packet can tell its added latency.
//
// The stream is stored in the state like a started one (without a server), so that
// acknowledgements take their real path. The reader's forward clean-up at the end runs adb:
// point it at a simulated phone first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "scrcpy.hpp"

namespace scrcpy_test {

inline double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline void put_be(std::uint8_t* p, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

inline double stamp_of(const std::uint8_t* payload) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | payload[8 + i];
  double ms;
  std::memcpy(&ms, &bits, sizeof ms);
  return ms;
}

class SyntheticDevice {
 public:
  struct Written {
    double seconds = 0;
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    std::uint64_t dropped = 0;
  };

  SyntheticDevice(scrcpy::ScrcpyStreamState& state, host::ChannelPtr channel) : state_(state) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no loopback listener");
    auto ours = scrcpy::connect_stream(ntohs(a.sin_port), std::chrono::seconds(2), "video");
    if (!ours) throw std::runtime_error(ours.error());
    device_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    (void)ours->set_read_timeout(std::chrono::milliseconds(500));

    flow_ = std::make_shared<util::Poisonable<scrcpy::VideoFlow>>(scrcpy::VideoFlow::create());
    stop_ = std::make_shared<std::atomic<bool>>(false);
    {
      auto g = state_.inner()->lock();
      scrcpy::ScrcpySession s;
      s.serial = "SIM0001";
      s.stop = stop_;
      s.flow = flow_;
      g->session = std::move(s);
    }
    scrcpy::VideoReaderArgs args{std::move(*ours),
                                 state_.inner(),
                                 std::make_shared<const scrcpy::StreamChannel>(std::move(channel)),
                                 stop_,
                                 std::make_shared<std::atomic<bool>>(true),
                                 std::make_shared<scrcpy::ServerChild>(),
                                 "SIM0001",
                                 0,
                                 std::chrono::steady_clock::now(),
                                 flow_};
    reader_ = std::thread([a = std::move(args)]() mutable { scrcpy::read_video_stream(std::move(a)); });
  }

  ~SyntheticDevice() { finish(); }

  // One access unit of a real clip, or its parameter sets (`config`).
  struct Unit {
    bool config = false;
    bool key = false;
    std::vector<std::uint8_t> bytes;
  };

  // `fps` packets a second of `rate / fps` bytes each, a key frame every second.
  Written write(double rate, int fps, std::chrono::milliseconds length) {
    send_codec_header(1080, 2400);
    std::uint8_t config[12 + 24] = {};
    put_be(config, std::uint64_t{1} << 63, 8);
    put_be(config + 8, 24, 4);
    send_all(config, sizeof config);

    const std::size_t size = std::max<std::size_t>(16, static_cast<std::size_t>(rate / fps));
    std::vector<std::uint8_t> buf(12 + size);
    auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / fps));
    auto begin = std::chrono::steady_clock::now();
    auto next = begin;
    Written w;
    while (std::chrono::steady_clock::now() - begin < length) {
      bool key = w.packets % static_cast<std::uint64_t>(fps) == 0;
      put_be(buf.data(), (key ? std::uint64_t{1} << 62 : 0) | (w.packets * 1'000'000 / fps), 8);
      put_be(buf.data() + 8, size, 4);
      put_be(buf.data() + 12, w.packets, 8);
      double now = epoch_ms();
      std::uint64_t bits;
      std::memcpy(&bits, &now, sizeof bits);
      put_be(buf.data() + 20, bits, 8);
      if (!send_all(buf.data(), buf.size())) break;
      w.bytes += buf.size();
      ++w.packets;
      next += interval;
      std::this_thread::sleep_until(next);
    }
    return ended(w, begin);
  }

  // A real clip's units at `fps` for `length`: its parameter sets once, then its frames round
  // and round (it starts with a key frame). Presentation times start at one second, so none is zero.
  Written write_clip(const std::vector<Unit>& units, std::uint32_t width, std::uint32_t height, int fps,
                     std::chrono::milliseconds length) {
    send_codec_header(width, height);
    std::vector<std::uint8_t> buf;
    auto send_unit = [&](const Unit& u, std::uint64_t pts) {
      buf.resize(12 + u.bytes.size());
      put_be(buf.data(), u.config ? std::uint64_t{1} << 63 : (u.key ? std::uint64_t{1} << 62 : 0) | pts, 8);
      put_be(buf.data() + 8, u.bytes.size(), 4);
      std::memcpy(buf.data() + 12, u.bytes.data(), u.bytes.size());
      return send_all(buf.data(), buf.size());
    };
    Written w;
    for (const auto& u : units)
      if (u.config && !send_unit(u, 0)) return w;
    std::vector<const Unit*> frames;
    for (const auto& u : units)
      if (!u.config) frames.push_back(&u);
    if (frames.empty()) return w;
    auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / fps));
    auto begin = std::chrono::steady_clock::now();
    auto next = begin;
    while (std::chrono::steady_clock::now() - begin < length) {
      const Unit& u = *frames[w.packets % frames.size()];
      if (!send_unit(u, 1'000'000 + w.packets * 1'000'000 / static_cast<std::uint64_t>(fps))) break;
      w.bytes += 12 + u.bytes.size();
      ++w.packets;
      next += interval;
      std::this_thread::sleep_until(next);
    }
    return ended(w, begin);
  }

  void finish() {
    if (!reader_.joinable()) return;
    stop_->store(true);
    ::shutdown(device_, SHUT_RDWR);
    reader_.join();
    ::close(device_);
    state_.inner()->lock()->session.reset();
  }

 private:
  Written ended(Written w, std::chrono::steady_clock::time_point begin) {
    w.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last packets arrive
    auto f = flow_->lock();
    w.dropped = f->dropped;
    return w;
  }

  void send_codec_header(std::uint32_t width, std::uint32_t height) {
    std::uint8_t header[12];
    put_be(header, 0x68323634, 4);
    put_be(header + 4, width, 4);
    put_be(header + 8, height, 4);
    send_all(header, sizeof header);
  }

  bool send_all(const std::uint8_t* p, std::size_t n) {
    while (n) {
      ssize_t w = ::send(device_, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  scrcpy::ScrcpyStreamState& state_;
  int device_ = -1;
  std::shared_ptr<util::Poisonable<scrcpy::VideoFlow>> flow_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread reader_;
};

}  // namespace scrcpy_test
