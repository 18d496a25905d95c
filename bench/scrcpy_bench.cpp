// Live-screen video path: a device socket on loopback writing scrcpy packets at the default
// bit rate (64 Mbit/s, 8 MB/s), the real video reader with its flow control, and a page that
// takes each packet off the channel, decodes for a while and acknowledges it. Prints the
// sustained throughput to the page and the added latency per packet (device write done to
// channel delivery), median and 95th percentile, plus what flow control dropped.
//
// The simulated phone only stands in for the adb server, so that the reader's forward
// clean-up at the end reaches a phone of ours and never starts a real adb daemon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "scrcpy.hpp"
#include "simphone.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void put_be(std::uint8_t* p, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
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
    auto at = Clock::now();
    std::lock_guard l(mutex_);
    if (closed_) return std::unexpected(std::string("channel closed"));
    std::uint32_t id = static_cast<std::uint32_t>(get_be(b.data() + 24, 4));
    std::uint64_t seq = get_be(b.data() + 16, 8);
    bool config = b[4] & 1;
    bytes_ += b.size();
    ++packets_;
    if (!config && b.size() >= 40) arrivals_.emplace_back(get_be(b.data() + 32, 8), at);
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
  // (device packet index, arrival time)
  std::vector<std::pair<std::uint64_t, Clock::time_point>> arrivals() const {
    std::lock_guard l(mutex_);
    return arrivals_;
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
  std::vector<std::pair<std::uint64_t, Clock::time_point>> arrivals_;
  std::thread decoder_;
};

struct Result {
  double seconds = 0;
  double device_rate = 0, page_rate = 0;
  std::uint64_t sent = 0, delivered = 0, dropped = 0;
  std::size_t max_unacked = 0;
  double median_ms = 0, p95_ms = 0, max_ms = 0;
};

// One run: `fps` packets per second of `rate / fps` bytes each, a key frame every second.
Result run(double rate, int fps, std::chrono::microseconds decode, std::chrono::seconds length) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, 1);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  auto ours = scrcpy::connect_stream(ntohs(a.sin_port), 2s, "video");
  if (!ours) {
    std::fprintf(stderr, "connect failed: %s\n", ours.error().c_str());
    std::exit(1);
  }
  int device = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  (void)ours->set_read_timeout(500ms);

  scrcpy::ScrcpyStreamState state;
  auto flow = std::make_shared<util::Poisonable<scrcpy::VideoFlow>>(scrcpy::VideoFlow::create());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    // A stored stream, so acknowledgements take the real path through the stream lock.
    auto g = state.inner()->lock();
    scrcpy::ScrcpySession s;
    s.serial = "SIM0001";
    s.stop = stop;
    s.flow = flow;
    g->session = std::move(s);
  }
  auto page = std::make_shared<BenchPage>(state, decode);
  scrcpy::VideoReaderArgs args{std::move(*ours),
                               state.inner(),
                               std::make_shared<const scrcpy::StreamChannel>(page),
                               stop,
                               std::make_shared<std::atomic<bool>>(true),
                               std::make_shared<scrcpy::ServerChild>(),
                               "SIM0001",
                               0,
                               Clock::now(),
                               flow};
  std::thread reader([a = std::move(args)]() mutable { scrcpy::read_video_stream(std::move(a)); });

  const std::size_t size = static_cast<std::size_t>(rate / fps);
  std::vector<Clock::time_point> written;
  std::vector<std::uint8_t> buf(12 + size);
  auto write_all = [&](const std::uint8_t* p, std::size_t n) {
    while (n) {
      ssize_t w = ::send(device, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  };
  std::uint8_t header[12];
  put_be(header, 0x68323634, 4);
  put_be(header + 4, 1080, 4);
  put_be(header + 8, 2400, 4);
  write_all(header, 12);
  std::uint8_t cfg[12 + 24] = {};
  put_be(cfg, std::uint64_t{1} << 63, 8);
  put_be(cfg + 8, 24, 4);
  write_all(cfg, sizeof cfg);

  auto begin = Clock::now();
  auto next = begin;
  auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
  std::uint64_t index = 0;
  std::uint64_t device_bytes = 0;
  while (Clock::now() - begin < length) {
    bool key = index % static_cast<std::uint64_t>(fps) == 0;
    put_be(buf.data(), (key ? std::uint64_t{1} << 62 : 0) | (index * 1'000'000 / fps), 8);
    put_be(buf.data() + 8, size, 4);
    put_be(buf.data() + 12, index, 8);  // the page finds the device's write time by this
    if (!write_all(buf.data(), buf.size())) break;
    written.push_back(Clock::now());
    device_bytes += buf.size();
    ++index;
    next += interval;
    std::this_thread::sleep_until(next);
  }
  auto elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  std::this_thread::sleep_for(100ms);  // let the last packets arrive
  stop->store(true);
  ::shutdown(device, SHUT_RDWR);
  reader.join();
  ::close(device);

  Result r;
  r.seconds = elapsed;
  r.sent = index;
  r.device_rate = device_bytes / elapsed;
  auto arrivals = page->arrivals();
  r.delivered = arrivals.size();
  r.page_rate = page->bytes() / elapsed;
  {
    auto f = flow->lock();
    r.dropped = f->dropped;
  }
  r.max_unacked = page->max_unacknowledged();
  std::vector<double> lat;
  for (auto& [i, at] : arrivals)
    if (i < written.size()) lat.push_back(std::chrono::duration<double, std::milli>(at - written[i]).count());
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    r.median_ms = lat[lat.size() / 2];
    r.p95_ms = lat[std::min(lat.size() - 1, lat.size() * 95 / 100)];
    r.max_ms = lat.back();
  }
  page->close();
  // The stored test stream holds no threads; drop it before the state goes.
  state.inner()->lock()->session.reset();
  return r;
}

void print(const char* name, const Result& r) {
  std::printf(
      "%-34s device %6.2f MB/s  page %6.2f MB/s  packets %5llu sent %5llu delivered %4llu dropped  "
      "max unacknowledged %2zu  latency median %.3f ms  p95 %.3f ms  max %.3f ms\n",
      name, r.device_rate / 1e6, r.page_rate / 1e6, static_cast<unsigned long long>(r.sent),
      static_cast<unsigned long long>(r.delivered), static_cast<unsigned long long>(r.dropped), r.max_unacked,
      r.median_ms, r.p95_ms, r.max_ms);
}

}  // namespace

int main() {
  testing_support::SimPhone phone;
  phone.apply_env();
  const double rate = 64e6 / 8;  // default bit rate, 64 Mbit/s
  print("60 fps, page decodes 1 ms/packet", run(rate, 60, 1000us, 5s));
  print("120 fps, page decodes 1 ms/packet", run(rate, 120, 1000us, 5s));
  print("60 fps, page decodes 25 ms/packet", run(rate, 60, 25000us, 5s));
  print("60 fps, 4x bit rate (32 MB/s)", run(rate * 4, 60, 1000us, 3s));
  return 0;
}
