// Live-screen video path: a device socket on loopback writing scrcpy packets at the default
// bit rate (64 Mbit/s, 8 MB/s), the real video reader with its flow control, and a page that
// takes each packet off the channel, decodes for a while and acknowledges it. Prints the
// sustained throughput to the page and the added latency per packet (start of the device's
// write to channel delivery), median and 95th percentile, plus what flow control dropped.
//
// The simulated phone only stands in for the adb server, so that the reader's forward
// clean-up at the end reaches a phone of ours and never starts a real adb daemon.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "../tests/scrcpy/synthetic_device.hpp"
#include "scrcpy.hpp"
#include "simphone.hpp"

namespace {

using namespace std::chrono_literals;

std::uint64_t get_be(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// The page: records arrival, hands packets to a decoder thread that acknowledges them.
class BenchPage : public host::Channel {
 public:
  BenchPage(scrcpy::ScrcpyStreamState& state, std::chrono::microseconds decode) : state_(state), decode_(decode) {
    decoder_ = std::thread([this] { run(); });
  }
  ~BenchPage() override {
    close();
    decoder_.join();
  }
  std::expected<void, std::string> send_json(const nlohmann::json&) override { return {}; }
  std::expected<void, std::string> send_text(std::string_view) override { return {}; }
  std::expected<void, std::string> send_bytes(std::span<const std::uint8_t> b) override {
    std::lock_guard l(mutex_);
    if (closed_) return std::unexpected(std::string("channel closed"));
    std::uint32_t id = static_cast<std::uint32_t>(get_be(b.data() + 24, 4));
    std::uint64_t seq = get_be(b.data() + 16, 8);
    bool config = b[4] & 1;
    bytes_ += b.size();
    ++packets_;
    if (!config && b.size() >= 48) latencies_.push_back(scrcpy_test::epoch_ms() - scrcpy_test::stamp_of(b.data() + 32));
    queue_.emplace_back(id, seq);
    max_queue_ = std::max(max_queue_, queue_.size());
    cv_.notify_all();
    return {};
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

  std::uint64_t bytes() const {
    std::lock_guard l(mutex_);
    return bytes_;
  }
  std::uint64_t packets() const {
    std::lock_guard l(mutex_);
    return packets_;
  }
  std::size_t max_unacknowledged() const {
    std::lock_guard l(mutex_);
    return max_queue_;
  }
  // Milliseconds from the start of the device's write to the page's receipt, per packet.
  std::vector<double> latencies() const {
    std::lock_guard l(mutex_);
    return latencies_;
  }

 private:
  void run() {
    std::unique_lock l(mutex_);
    for (;;) {
      cv_.wait(l, [&] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      auto [id, seq] = queue_.front();
      l.unlock();
      if (decode_.count() > 0) std::this_thread::sleep_for(decode_);
      state_.acknowledge_video(id, seq);
      l.lock();
      queue_.pop_front();
    }
  }
  scrcpy::ScrcpyStreamState& state_;
  std::chrono::microseconds decode_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::deque<std::pair<std::uint32_t, std::uint64_t>> queue_;
  std::size_t max_queue_ = 0;
  std::uint64_t bytes_ = 0, packets_ = 0;
  std::vector<double> latencies_;
  std::thread decoder_;
};

struct Result {
  scrcpy_test::SyntheticDevice::Written device;
  double page_rate = 0;
  std::uint64_t delivered = 0;
  std::size_t max_unacked = 0;
  double median_ms = 0, p95_ms = 0, max_ms = 0;
};

Result run(double rate, int fps, std::chrono::microseconds decode, std::chrono::milliseconds length) {
  scrcpy::ScrcpyStreamState state;
  auto page = std::make_shared<BenchPage>(state, decode);
  Result r;
  {
    scrcpy_test::SyntheticDevice device(state, page);
    r.device = device.write(rate, fps, length);
  }
  auto latencies = page->latencies();
  r.delivered = latencies.size();
  r.page_rate = page->bytes() / r.device.seconds;
  r.max_unacked = page->max_unacknowledged();
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    r.median_ms = latencies[latencies.size() / 2];
    r.p95_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 95 / 100)];
    r.max_ms = latencies.back();
  }
  page->close();
  return r;
}

void print(const char* name, const Result& r) {
  std::printf(
      "%-34s device %6.2f MB/s  page %6.2f MB/s  packets %5llu sent %5llu delivered %4llu dropped  "
      "max unacknowledged %2zu  latency median %.3f ms  p95 %.3f ms  max %.3f ms\n",
      name, r.device.bytes / r.device.seconds / 1e6, r.page_rate / 1e6,
      static_cast<unsigned long long>(r.device.packets), static_cast<unsigned long long>(r.delivered),
      static_cast<unsigned long long>(r.device.dropped), r.max_unacked,
      r.median_ms, r.p95_ms, r.max_ms);
}

}  // namespace

int main() {
  testing_support::SimPhone phone;
  phone.apply_env();
  const double rate = 64e6 / 8;  // default bit rate, 64 Mbit/s
  print("60 fps, page decodes 1 ms/packet", run(rate, 60, 1000us, 5000ms));
  print("120 fps, page decodes 1 ms/packet", run(rate, 120, 1000us, 5000ms));
  print("60 fps, page decodes 25 ms/packet", run(rate, 60, 25000us, 5000ms));
  print("60 fps, 4x bit rate (32 MB/s)", run(rate * 4, 60, 1000us, 3000ms));
  return 0;
}
