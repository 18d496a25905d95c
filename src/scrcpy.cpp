/*
 * Runs an Android screen stream by pushing the scrcpy server to a device through adb, launching
 * it, and relaying its H.264 packets to the page. ScrcpyStreamState::start opens a video and a
 * control connection through one adb forward, then starts threads for the video, the control
 * socket's replies and the server's log. The video thread passes packets through VideoFlow, which
 * drops frames while too much is unacknowledged, and the page's acknowledgements come back through
 * acknowledge_video. Status and session sit behind the Inner lock, while a second lock makes
 * starts and stops take turns. Teardown sets the stop flag first, then kills the server, removes
 * the forward and joins the threads.
 */
#include "scrcpy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "adb.hpp"
#include "db.hpp"
#include "logging.hpp"
#include "resources.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace scrcpy {

namespace {

constexpr std::string_view TARGET = "app_lib::scrcpy";
// Bounds one adb push or forward call; the long-running server process is spawned without it.
constexpr auto ADB_STEP_LIMIT = std::chrono::seconds(20);
constexpr auto CONNECT_ATTEMPT = std::chrono::milliseconds(250);
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(100);
// A blocked recv wakes this often, which is what lets the read loops notice a stop flag or a
// deadline.
constexpr auto SOCKET_READ_TIMEOUT = std::chrono::milliseconds(500);
constexpr auto CONTROL_WRITE_TIMEOUT = std::chrono::seconds(2);
// Budget for the whole series of control connection attempts, whereas CONNECT_ATTEMPT bounds a
// single one.
constexpr auto CONTROL_BUDGET = std::chrono::seconds(5);
// Both the size of one pipe read and the longest piece of a log line that is passed on.
constexpr std::size_t LOG_LINE_LIMIT = 8192;
constexpr std::size_t DRAIN_CHUNK = 1024;

// Time limits in milliseconds, atomic because tests change them through set_timing while stream
// threads may read them. Each is loaded once when its wait begins, so a change affects later
// waits.
std::atomic<std::int64_t> g_handshake_ms{5000};
std::atomic<std::int64_t> g_metadata_ms{10000};

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Writes the low `bytes` bytes of v with the most significant first, filling from the end: 0x1234
// in two bytes becomes 12 34. Higher bits are cut off without notice, so the caller picks a width
// that fits.
void put_be(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

// Inverse of put_be. Takes at most 8 bytes, since more would push the first ones out of the
// result.
std::uint64_t get_be(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

std::uint32_t random_u32() {
  std::string b = util::random_bytes(4);
  return static_cast<std::uint32_t>(get_be(reinterpret_cast<const std::uint8_t*>(b.data()), 4));
}

// Stream threads are unnamed; whatever escapes a body is dropped, the thread is still joined.
std::expected<std::thread, std::string> start_thread(std::function<void()> body) {
  // The outer try turns a failed thread creation into an error value. The inner one keeps
  // exceptions inside the new thread, where an escaping one would terminate the process.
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

void join_quietly(std::thread& t) {
  // A thread that was never started, was moved from or is already joined is skipped, so teardown
  // may call this more than once.
  if (!t.joinable()) return;
  try {
    t.join();
  } catch (const std::system_error&) {
  }
}

// A status update that a poisoned stream lock skips.
template <class F>
void update_status(Inner& inner, F&& f) {
  // The callback runs with the lock held, so it must stay short and must not take the Inner lock
  // itself.
  auto g = inner.lock();
  if (g.poisoned()) return;
  f(g->status);
}

// A failed event is ignored on purpose here: the video thread learns that the page is gone when
// sending packet bytes fails.
void send_event(const StreamChannel& channel, const ScreenStreamEvent& event) { (void)channel.send(event); }

// The close-on-exec flag keeps the copy from leaking into adb processes started later, which would
// hold the socket or pipe open.
int dup_cloexec(int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace

// Wall-clock time for the timestamps in the status. It can jump, so timeouts and elapsed times use
// steady_clock instead. A clock set before 1970 gives 0.
std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// ---- requested quality and status -----------------------------------------------------

StreamConfig StreamConfig::from_db(db::Database& database) {
  // Reads one setting and uses the fallback for a missing, non-integer or out-of-range value.
  // Nothing is clamped: a stored max_fps of 300 becomes 0, not 240, and a bit rate of 0 becomes
  // 64.
  auto take = [&](std::string_view key, std::uint64_t lo, std::uint64_t hi, std::uint32_t fallback) -> std::uint32_t {
    auto stored = database.get_setting(key);
    if (!stored || !stored->has_value()) return fallback;
    const Json& v = **stored;
    if (!v.is_number_integer()) return fallback;  // 8.0 is a fraction here, not an integer
    std::uint64_t n = 0;
    // A JSON integer may be held as signed or unsigned. The signed branch rejects negatives before
    // the cast, which would otherwise wrap them to huge numbers.
    if (v.is_number_unsigned()) {
      n = v.get<std::uint64_t>();
    } else {
      std::int64_t i = v.get<std::int64_t>();
      if (i < 0) return fallback;
      n = static_cast<std::uint64_t>(i);
    }
    if (n < lo || n > hi) return fallback;
    return static_cast<std::uint32_t>(n);
  };
  StreamConfig c;
  c.max_size = take("stream_max_size", 0, 8192, 0);
  c.max_fps = take("stream_max_fps", 0, 240, 0);
  c.bit_rate_mbps = take("stream_bit_rate_mbps", 1, 256, 64);
  return c;
}

Json StreamConfig::to_json() const {
  return Json{{"maxSize", max_size}, {"maxFps", max_fps}, {"bitRateMbps", bit_rate_mbps}};
}

ScreenStreamStatus ScreenStreamStatus::initial() {
  ScreenStreamStatus s;
  // A stream that has not run yet already reports a stop time, namely the moment this status was
  // built.
  s.stopped_at_ms = now_ms();
  return s;
}

namespace {
// Keeps the key in the JSON with a null value, so readers of the status see the same set of fields
// in each state.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
}  // namespace

Json ScreenStreamStatus::to_json() const {
  Json j = Json::object();
  j["ok"] = ok;
  j["running"] = running;
  j["state"] = state;
  j["version"] = version;
  j["port"] = or_null(port);
  j["controlConnected"] = control_connected;
  j["videoCodec"] = or_null(video_codec);
  j["videoWidth"] = or_null(video_width);
  j["videoHeight"] = or_null(video_height);
  j["bytesRead"] = bytes_read;
  j["frames"] = frames;
  j["bytesPerSecond"] = bytes_per_second;
  j["firstFrameMs"] = or_null(first_frame_ms);
  j["startedAtMs"] = or_null(started_at_ms);
  j["stoppedAtMs"] = or_null(stopped_at_ms);
  j["error"] = or_null(error);
  j["lastServerLog"] = or_null(last_server_log);
  j["requestedQuality"] = requested_quality.to_json();
  j["droppedFrames"] = dropped_frames;
  return j;
}

// Stands in for the shared status when its lock is poisoned. It is built from scratch because the
// stored one can't be relied on then.
ScreenStreamStatus lock_failed_status() {
  ScreenStreamStatus s = ScreenStreamStatus::initial();
  s.ok = false;
  s.state = "error";
  s.error = "Screen stream state lock failed";
  return s;
}

// ---- events -----------------------------------------------------------------------------

namespace {
ScreenStreamEvent make_event(std::string name, util::json::Ordered data) { return {std::move(name), std::move(data)}; }
}  // namespace

ScreenStreamEvent ScreenStreamEvent::starting(std::uint16_t port) {
  util::json::Ordered d;
  d["version"] = VERSION;
  d["port"] = port;
  return make_event("starting", std::move(d));
}
ScreenStreamEvent ScreenStreamEvent::started(std::uint16_t port) {
  util::json::Ordered d;
  d["version"] = VERSION;
  d["port"] = port;
  d["control"] = true;
  return make_event("started", std::move(d));
}
ScreenStreamEvent ScreenStreamEvent::video_codec(std::string_view codec, std::uint32_t width, std::uint32_t height) {
  util::json::Ordered d;
  d["codec"] = codec;
  d["width"] = width;
  d["height"] = height;
  return make_event("videoCodec", std::move(d));
}
ScreenStreamEvent ScreenStreamEvent::first_frame(std::uint64_t bytes_read, std::uint64_t elapsed_ms) {
  util::json::Ordered d;
  d["bytesRead"] = bytes_read;
  d["elapsedMs"] = elapsed_ms;
  return make_event("firstFrame", std::move(d));
}
ScreenStreamEvent ScreenStreamEvent::stats(std::uint64_t bytes_read, std::uint64_t frames,
                                           std::uint64_t bytes_per_second, std::uint64_t dropped) {
  util::json::Ordered d;
  d["bytesRead"] = bytes_read;
  d["frames"] = frames;
  d["bytesPerSecond"] = bytes_per_second;
  d["droppedFrames"] = dropped;
  return make_event("stats", std::move(d));
}
ScreenStreamEvent ScreenStreamEvent::error(std::string_view message) {
  util::json::Ordered d;
  d["error"] = message;
  return make_event("error", std::move(d));
}
ScreenStreamEvent ScreenStreamEvent::stopped(std::uint64_t bytes_read, std::uint64_t frames) {
  util::json::Ordered d;
  d["bytesRead"] = bytes_read;
  d["frames"] = frames;
  return make_event("stopped", std::move(d));
}

// Gives the event's wire form, an object with the keys event and data in that order. An event
// without data carries an empty object, so the receiver can read fields from it without a null
// check.
std::string ScreenStreamEvent::to_text() const {
  util::json::Ordered j;
  j["event"] = name;
  j["data"] = data.is_null() ? util::json::Ordered::object() : data;
  std::string text;
  text.reserve(128);
  text += util::json::dump(j);
  return text;
}

// A missing channel counts as closed and returns an error instead of being dereferenced.
std::expected<void, std::string> StreamChannel::send(const ScreenStreamEvent& event) const {
  if (!channel_) return std::unexpected(std::string("channel closed"));
  return channel_->send_text(event.to_text());
}

std::expected<void, std::string> StreamChannel::send_bytes(std::span<const std::uint8_t> bytes) const {
  if (!channel_) return std::unexpected(std::string("channel closed"));
  return channel_->send_bytes(bytes);
}

void StreamChannel::close() const {
  if (channel_) channel_->close();
}

// ---- flow control -----------------------------------------------------------------------

VideoFlow VideoFlow::create() {
  VideoFlow f;
  // A fresh random id for each stream lets acknowledge tell late acknowledgements of an earlier
  // stream from those of this one.
  f.stream_id = random_u32();
  return f;
}

// Builds one message for the page and books it as in flight. The header holds the magic at 0,
// flags at 4, pts at 8, sequence at 16, stream id at 24 and payload length at 28, with numbers
// big-endian. Bytes 5 to 7 stay zero because the vector starts zeroed.
std::vector<std::uint8_t> VideoFlow::packet(std::span<const std::uint8_t> payload, std::uint64_t pts, bool key,
                                            bool config) {
  // Counted up before use, so `sequence` names the last packet handed out; acknowledge relies on
  // this to reject numbers not yet issued.
  sequence += 1;
  std::vector<std::uint8_t> out(PAGE_HEADER + payload.size());
  std::uint8_t* h = out.data();
  std::memcpy(h, "QXV1", 4);
  // Bit 0 marks a config packet and bit 1 a key frame, so a plain frame has flags 0 and a key
  // frame has 2.
  h[4] = static_cast<std::uint8_t>((config ? 1 : 0) | (key ? 2 : 0));
  put_be(h + 8, pts, 8);
  put_be(h + 16, sequence, 8);
  put_be(h + 24, stream_id, 4);
  put_be(h + 28, payload.size(), 4);
  if (!payload.empty()) std::memcpy(h + PAGE_HEADER, payload.data(), payload.size());
  // The stored size includes the header, and acknowledge subtracts this same figure, so the byte
  // total returns to zero once the queue is empty.
  in_flight.push_back({sequence, out.size()});
  in_flight_bytes += out.size();
  return out;
}

// Decides what to send for one server packet: nothing, the frame, or the held config followed by a
// key frame. The top two bits of `word` are flags and the rest is the timestamp;
// 0x4000000000000064 is a key frame with pts 100. The caller holds the flow lock and must send
// what is returned, in order.
std::vector<std::vector<std::uint8_t>> VideoFlow::admit(std::uint64_t word, std::span<const std::uint8_t> payload) {
  std::vector<std::vector<std::uint8_t>> out;
  bool config = (word >> 63) & 1;
  bool key = (word >> 62) & 1;
  std::uint64_t pts = word & ((std::uint64_t{1} << 62) - 1);
  // Config data is kept back rather than sent, because it is useful only together with a key
  // frame. A newer config replaces the older one and makes the stream wait for the key frame that
  // belongs to it.
  if (config) {
    held_config.emplace(payload.begin(), payload.end());
    wait_for_key = true;
    return out;
  }
  // A delta frame builds on earlier frames, so after a gap or a config change it can't be decoded.
  // Such frames are dropped until a key frame arrives.
  if (!key && wait_for_key) {
    dropped += 1;
    return out;
  }
  // Past the check above, waiting implies that this frame is a key frame. Key frames in an
  // unbroken stream go out alone; the config is repeated after a gap or when it has changed.
  bool with_config = wait_for_key && held_config.has_value();
  std::uint64_t packets = with_config ? 2 : 1;
  std::uint64_t bytes = payload.size() + PAGE_HEADER + (with_config ? held_config->size() + PAGE_HEADER : 0);
  // Room for both packets is checked before either is built, so a config never goes out without
  // its key frame. With one packet slot left, a key frame that needs its config is dropped, while
  // a plain frame would still pass.
  if (in_flight.size() + packets > MAX_IN_FLIGHT_PACKETS || in_flight_bytes + bytes > MAX_IN_FLIGHT_BYTES) {
    // Later delta frames depend on the one dropped here, so the stream has to resume at a key
    // frame. The held config is kept and goes out again with it.
    wait_for_key = true;
    dropped += 1;
    return out;
  }
  if (with_config) {
    std::vector<std::uint8_t> cfg = *held_config;
    out.push_back(packet(cfg, 0, false, true));
  }
  out.push_back(packet(payload, pts, key, false));
  wait_for_key = false;
  return out;
}

// Acknowledgements are cumulative: with 3, 4 and 5 in flight, acknowledging 4 frees 3 and 4. A
// foreign stream id or a number beyond the last one issued is ignored, and a repeated number frees
// nothing.
void VideoFlow::acknowledge(std::uint32_t id, std::uint64_t seq) {
  if (id != stream_id || in_flight.empty() || seq > sequence) return;
  while (!in_flight.empty() && in_flight.front().sequence <= seq) {
    in_flight_bytes -= in_flight.front().size;
    in_flight.pop_front();
  }
}

// ---- sockets ----------------------------------------------------------------------------

Socket& Socket::operator=(Socket&& o) noexcept {
  // The guard keeps a self-move from closing the descriptor. Otherwise the old one is closed
  // before the new one is taken over, and the source is left at -1 so that a single owner closes
  // it.
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

// Resetting to -1 makes a second close harmless, and keeps it from hitting an unrelated descriptor
// that has reused the number.
void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The copy is a second descriptor for the same connection. Closing one leaves the other open, but
// socket options such as the timeouts are shared by both.
std::expected<Socket, std::string> Socket::try_clone() const {
  int fd = dup_cloexec(fd_);
  if (fd < 0) return std::unexpected(os_error(errno));
  return Socket(fd);
}

namespace {
// Splits the time into seconds and microseconds: 500 ms becomes 0 s and 500000 us. A zero time
// would mean waiting without limit.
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

// Fills the whole buffer or fails. It notices `stop` and the deadline just between recv calls, so
// the socket needs a read timeout, or a silent peer would hold it indefinitely.
std::expected<void, IoError> read_exact_impl(const Socket& socket, std::span<std::uint8_t> buffer,
                                             const std::atomic<bool>& stop,
                                             std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::size_t filled = 0;
  while (!stop.load()) {
    // Checked before each recv, so the call can overrun the deadline by up to one read timeout.
    if (deadline && std::chrono::steady_clock::now() >= *deadline)
      return std::unexpected(IoError{IoError::Kind::TimedOut, "read deadline reached"});
    ssize_t n = ::recv(socket.fd(), buffer.data() + filled, buffer.size() - filled, 0);
    if (n < 0) {
      int e = errno;
      // An expired read timeout shows up as EAGAIN. Going round again keeps the bytes already
      // read, so a packet arriving in pieces is still put together correctly.
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
      return std::unexpected(IoError{IoError::Kind::Other, os_error(e)});
    }
    if (n == 0) return std::unexpected(IoError{IoError::Kind::EndOfStream, "stream ended"});
    filled += static_cast<std::size_t>(n);
    if (filled == buffer.size()) return {};
  }
  // A requested stop has the same kind as a closed peer. Callers that need to tell them apart look
  // at the stop flag as well.
  return std::unexpected(IoError{IoError::Kind::EndOfStream, "stream stopped"});
}

std::string last_detail(const std::optional<std::string>& last) { return last ? " (" + *last + ")" : std::string(); }

// Makes one bounded attempt on the loopback address. The socket starts non-blocking so that poll,
// not the kernel's own connect timeout, sets how long it may take.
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
      // A signal restarts the wait with the full limit, so interruptions can stretch an attempt.
      r = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(os_error(errno));
    if (r == 0) return std::unexpected(std::string("connection timed out"));
    // poll also reports a failed connection as ready, and SO_ERROR tells success from failure.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(os_error(errno));
    if (err != 0) return std::unexpected(os_error(err));
  }
  // Back to blocking mode, because the read and write timeouts have an effect only there. Left
  // non-blocking, the read loops would spin on EAGAIN.
  int flags = ::fcntl(s.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(os_error(errno));
  return s;
}

}  // namespace

std::expected<void, IoError> read_exact_interruptible(const Socket& socket, std::span<std::uint8_t> buffer,
                                                      const std::atomic<bool>& stop) {
  // recv with length 0 returns 0, which the loop would take for the end of the stream, so an empty
  // read succeeds here at once.
  if (buffer.empty()) return {};
  return read_exact_impl(socket, buffer, stop, std::nullopt);
}

std::expected<void, IoError> read_exact_interruptible_until(const Socket& socket, std::span<std::uint8_t> buffer,
                                                            const std::atomic<bool>& stop,
                                                            std::chrono::steady_clock::time_point deadline) {
  // Expects a non-empty buffer, for the same reason that the variant above returns early on an
  // empty one.
  return read_exact_impl(socket, buffer, stop, deadline);
}

// Retries until connected or until the budget has run out at the start of a round. With a 250 ms
// budget and connections refused at once, it tries at about 0, 100 and 200 ms and gives up at 300.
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
      // Turns off the batching of small writes, which would delay the short touch and key
      // messages.
      int one = 1;
      (void)::setsockopt(s->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return s;
    }
    last = s.error();
    std::this_thread::sleep_for(RETRY_PAUSE);
  }
}

// adb accepts connections on the forwarded port even before the server on the device listens, so
// connecting proves nothing by itself. The stream counts as open once the server's single zero
// byte has arrived; until then each failed try starts over with a new connection.
std::expected<Socket, std::string> connect_video_stream(std::uint16_t port) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_handshake_ms.load());
  std::optional<std::string> last;
  // Nothing cancels the handshake early, so the deadline alone ends a read that gets no data.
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
    // Any byte other than zero means that the peer isn't speaking the expected protocol. The value
    // is kept for the final error message and the connection is dropped.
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

// Binding to port 0 makes the kernel choose a free port, and getsockname reads back which one. The
// socket closes on return, which leaves the port for adb forward to bind.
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

// ---- server launch ----------------------------------------------------------------------

std::vector<std::string> adb_args(std::string_view serial, std::vector<std::string> command) {
  std::vector<std::string> args;
  // Without a serial the option is left out, and adb itself picks the device.
  if (!serial.empty()) {
    args.emplace_back("-s");
    args.emplace_back(serial);
  }
  for (auto& c : command) args.push_back(std::move(c));
  return args;
}

// Runs one short adb command to its end and turns a failed start, a timeout or a non-zero exit
// into one message carrying the label.
std::expected<void, std::string> run_checked(const std::vector<std::string>& args, std::string_view label) {
  process::Command cmd;
  cmd.program = adb::adb_binary();
  cmd.args = args;
  auto out = process::output_with_timeout(cmd, std::nullopt, ADB_STEP_LIMIT);
  if (!out) return std::unexpected(fmt::format("Could not start {}: {}", label, out.error().message));
  if (out->success()) return {};
  std::string status = out->signal ? fmt::format("signal {}", out->signal) : std::to_string(out->exit_code);
  // The reason is taken from stderr, with stdout as the fallback when stderr is blank.
  std::string detail(util::trim(util::lossy_utf8(out->stderr_bytes)));
  if (detail.empty()) detail = std::string(util::trim(util::lossy_utf8(out->stdout_bytes)));
  return std::unexpected(fmt::format("{} failed (status={}): {}", label, status, detail));
}

// The name must carry the same eight hex digits as the scid option in server_command, or the
// forward leads nowhere: id 0x1a2b gives scrcpy_00001a2b.
std::string socket_name(std::uint32_t socket_id) { return fmt::format("localabstract:scrcpy_{:08x}", socket_id); }

// These options fix the byte stream the readers expect. The dummy byte is what
// connect_video_stream waits for, and with device metadata off the codec header follows it
// directly. Without audio there are two connections, video and control. The key frame interval of
// 1 second keeps the gap short after VideoFlow drops a frame. A bit rate of 64 is passed as
// 64000000.
std::vector<std::string> server_command(const StreamConfig& c, std::uint32_t socket_id) {
  return {"shell",
          "CLASSPATH=" + std::string(REMOTE_PATH),
          "app_process",
          "/",
          std::string(MAIN_CLASS),
          std::string(VERSION),
          "tunnel_forward=true",
          "log_level=debug",
          "audio=false",
          "control=true",
          "video_codec=h264",
          "cleanup=false",
          "clipboard_autosync=false",
          "send_device_meta=false",
          "send_dummy_byte=true",
          "video_codec_options=i-frame-interval=1",
          "downsize_on_error=true",
          fmt::format("scid={:08x}", socket_id),
          fmt::format("max_size={}", c.max_size),
          fmt::format("max_fps={}", c.max_fps),
          fmt::format("video_bit_rate={}", static_cast<std::uint64_t>(c.bit_rate_mbps) * 1'000'000)};
}

std::expected<process::Child, std::string> spawn_server(std::string_view serial, const StreamConfig& config,
                                                        std::uint32_t socket_id) {
  process::Command cmd;
  cmd.program = adb::adb_binary();
  cmd.args = adb_args(serial, server_command(config, socket_id));
  // Both output pipes must be read for as long as the server runs, since a full pipe would block
  // it; spawn_server_log_readers takes care of that.
  auto child = process::spawn(cmd, {process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Pipe});
  if (!child) return std::unexpected("Could not start scrcpy server through adb: " + child.error().message);
  return std::move(*child);
}

std::expected<std::filesystem::path, std::string> find_server(const host::AppHandle& app) {
  // The environment variable wins over the bundled file. If it names a missing file the search
  // ends with an error, so a mistyped path doesn't silently run another server.
  if (const char* value = std::getenv(std::string(SERVER_ENV).c_str())) {
    std::filesystem::path p(value);
    if (resources::exists_as(p, resources::Kind::File)) return p;
    return std::unexpected(fmt::format("{} is set, but the file does not exist: {}", SERVER_ENV, value));
  }
  // The version is part of the file name because the client and server versions have to match
  // exactly. The name without an extension is tried before the .jar one.
  const std::string base = fmt::format("scrcpy-server-v{}", VERSION);
  const std::array<std::string, 2> names{base, base + ".jar"};
  for (const auto& name : names) {
    auto dir = app.resource_dir();
    if (!dir) {
      logging::debug(TARGET, " scrcpy resource resolve failed: {}", dir.error());
      continue;
    }
    auto p = *dir / "scrcpy" / name;
    if (resources::exists_as(p, resources::Kind::File)) return p;
  }
  // Development builds only: the source tree recorded at build time, never the working folder.
  for (const auto& name : names)
    if (auto p = resources::dev_existing(std::filesystem::path("scrcpy") / name, resources::Kind::File)) return *p;
  return std::unexpected(fmt::format("{} not found. Set {} or place {} under {}/scrcpy/.", base, SERVER_ENV, base,
                                     resources::SHELL_PROJECT_DIR));
}

// Failure is logged as well as returned, so teardown can ignore the result. Calling it for a
// forward that is already gone just produces such a failure.
std::expected<void, std::string> remove_forward(std::string_view serial, std::uint16_t port) {
  auto r = run_checked(adb_args(serial, {"forward", "--remove", fmt::format("tcp:{}", port)}),
                       "adb forward --remove scrcpy socket");
  if (!r) logging::debug(TARGET, "scrcpy forward cleanup failed: {}", r.error());
  return r;
}

// Takes the child out under the lock and kills it after releasing it, so nobody waits on the lock
// during the kill. Teardown and the video thread may both call this; the second finds the slot
// empty and does nothing.
void cleanup_child(ServerChild& child) {
  std::optional<process::Child> taken;
  {
    auto g = child.lock();
    if (g.poisoned()) return;
    taken = std::move(*g);
    // A moved-from optional still counts as holding a value, so it is emptied explicitly;
    // otherwise a second cleanup would act on a hollow child.
    g->reset();
  }
  if (taken) taken->kill_and_reap();  // the pipes close with it
}

// ---- server log -------------------------------------------------------------------------

namespace {

// The last line is kept because the video thread adds it to the error when the codec header never
// arrives.
void store_server_log(Inner& inner, std::string line) {
  auto g = inner.lock();
  if (g.poisoned()) return;
  g->status.last_server_log = std::move(line);
}

void log_line(Inner& inner, std::string_view stream, std::string_view raw) {
  std::string line(util::trim(util::lossy_utf8(raw)));
  // Blank lines are skipped, so they don't replace the last useful message in the status.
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
      // Takes no more than still fits. `pending` is below the limit at the start of each round, so
      // the loop advances each time: a 10000-byte line comes out as 8192 bytes and then 1808.
      take = std::min(take, LOG_LINE_LIMIT - pending.size());
      pending.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      // The newline is looked for after the text is taken, so a line that fills the buffer exactly
      // is reported once and not followed by an empty piece.
      bool ended = !chunk.empty() && chunk.front() == '\n';
      if (ended) chunk.remove_prefix(1);
      if (ended || pending.size() >= LOG_LINE_LIMIT) {
        log_line(*inner, stream, pending);
        pending.clear();
      }
    }
  }
  // Output that ends without a newline, as when the server is killed mid-line, is still logged.
  if (!pending.empty()) log_line(*inner, stream, pending);
  ::close(fd);
}

}  // namespace

// Takes ownership of both descriptors: each is closed by its reader thread at the end of the pipe,
// or here if that thread can't start. A negative one is skipped, and losing a reader doesn't fail
// the stream.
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

// ---- control ------------------------------------------------------------------------------

std::expected<TouchAction, std::string> TouchAction::parse(std::string_view text) {
  // Matching is exact and case-sensitive, and unknown text is an error rather than a default
  // action.
  if (text == "down") return TouchAction(Down);
  if (text == "move") return TouchAction(Move);
  if (text == "up") return TouchAction(Up);
  if (text == "cancel") return TouchAction(Cancel);
  return std::unexpected("Unknown touch action: " + std::string(text));
}

std::string_view TouchAction::text() const {
  switch (v_) {
    case Down: return "down";
    case Move: return "move";
    case Up: return "up";
    case Cancel: return "cancel";
  }
  return "cancel";
}

// Lays out scrcpy's 32-byte touch message in big-endian order, with the position at 10 and 14 and
// the screen size at 18 and 20. The size is that of the frame in which x and y were measured.
// Negative coordinates keep their two's complement bits, so -1 becomes FF FF FF FF.
std::array<std::uint8_t, 32> TouchAction::message(std::int32_t x, std::int32_t y, std::uint16_t width,
                                                  std::uint16_t height) const {
  // Pressure is full while the finger is on the screen and zero once it is lifted or cancelled.
  std::uint16_t pressure = (v_ == Down || v_ == Move) ? 0xFFFF : 0;
  // This is the button that changes with the event, so it is set for down and up. `buttons` below
  // is what is held afterwards, so it is set for down and move.
  std::uint32_t action_button = (v_ == Down || v_ == Up) ? 1 : 0;
  std::uint32_t buttons = (v_ == Down || v_ == Move) ? 1 : 0;
  std::array<std::uint8_t, 32> m{};
  m[0] = 2;
  m[1] = static_cast<std::uint8_t>(v_);
  put_be(&m[2], 0xFFFFFFFFFFFFFFFEull, 8);
  put_be(&m[10], static_cast<std::uint32_t>(x), 4);
  put_be(&m[14], static_cast<std::uint32_t>(y), 4);
  put_be(&m[18], width, 2);
  put_be(&m[20], height, 2);
  put_be(&m[22], pressure, 2);
  put_be(&m[24], action_button, 4);
  put_be(&m[28], buttons, 4);
  return m;
}

std::optional<std::uint32_t> keycode_for(std::string_view name) {
  // Android key codes. RECENT and APP_SWITCH are two names for the same key.
  static constexpr std::pair<std::string_view, std::uint32_t> KEYS[] = {
      {"TAB", 61},        {"DEL", 67},         {"HOME", 3},         {"BACK", 4},           {"MENU", 82},
      {"ENTER", 66},      {"POWER", 26},       {"SPACE", 62},       {"RECENT", 187},       {"ESCAPE", 111},
      {"WAKEUP", 224},    {"DPAD_UP", 19},     {"DPAD_DOWN", 20},   {"DPAD_LEFT", 21},     {"VOLUME_UP", 24},
      {"APP_SWITCH", 187}, {"DPAD_RIGHT", 22}, {"DPAD_CENTER", 23}, {"VOLUME_DOWN", 25},   {"VOLUME_MUTE", 164}};
  // The prefix is optional, so KEYCODE_HOME and HOME both give 3. A bare KEYCODE_ leaves an empty
  // name, which matches nothing.
  if (name.size() > 7 && name.starts_with("KEYCODE_")) name.remove_prefix(8);
  for (const auto& [k, code] : KEYS)
    if (k == name) return code;
  return std::nullopt;
}

// One key event: type 0, the action, then the key code at offset 2. The remaining eight bytes stay
// zero. A full key stroke needs two messages, a press and a release.
std::array<std::uint8_t, 14> key_message(bool release, std::uint32_t keycode) {
  std::array<std::uint8_t, 14> m{};
  m[0] = 0;
  m[1] = release ? 1 : 0;
  put_be(&m[2], keycode, 4);
  return m;
}

// Reads and discards what the server sends back, so its writes don't stall on a full socket
// buffer. It works on its own copy of the descriptor and so doesn't take the control lock, which
// leaves writers undisturbed.
void drain_control_socket(Socket socket, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<ControlSocket> control) {
  std::array<std::uint8_t, DRAIN_CHUNK> buf;
  while (!stop->load()) {
    ssize_t n = ::recv(socket.fd(), buf.data(), buf.size(), 0);
    if (n > 0) continue;
    if (n == 0) {
      // Lets write_control fail at once with a clear message instead of sending into a connection
      // the server has closed.
      if (control) control->peer_closed.store(true);
      break;
    }
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
    // A reset also means that the peer is gone. Other errors end the draining but leave the
    // control socket usable for writing.
    if (e == ECONNRESET && control) control->peer_closed.store(true);
    logging::debug(TARGET, "scrcpy control socket read stopped: {}", os_error(e));
    break;
  }
}

// ---- the video reader -----------------------------------------------------------------------

namespace {

// The ids are the codec names in ASCII read as a big-endian number. An unlisted id is passed on as
// unknown rather than ending the stream.
std::string codec_name(std::uint32_t id) {
  switch (id) {
    case 0x68323634: return "h264";
    case 0x68323635: return "h265";
    case 0x00617631: return "av1";
    default: return "unknown";
  }
}

// The end of a stream the reader saw by itself: the server and the forward go first.
void reader_finish(VideoReaderArgs& a, const StreamChannel& channel, std::uint64_t bytes, std::uint64_t frames,
                   const std::optional<std::string>& error) {
  // The order matters: server and forward are gone before the page hears of the end, so a page
  // that restarts at once doesn't meet the old ones. The session stays in Inner, because this
  // thread can't join itself; the next stop or start does that.
  cleanup_child(*a.child);
  (void)remove_forward(a.serial, a.port);
  send_event(channel, error ? ScreenStreamEvent::error(*error) : ScreenStreamEvent::stopped(bytes, frames));
  ScrcpyStreamState::mark_reader_stopped(*a.inner, a.port, bytes, frames, error);
  a.socket.close();
}

}  // namespace

// Reads three big-endian 32-bit numbers: codec id, width and height.
std::expected<CodecHeader, std::string> parse_codec_header(std::span<const std::uint8_t, 12> bytes) {
  CodecHeader h{codec_name(static_cast<std::uint32_t>(get_be(bytes.data(), 4))),
                static_cast<std::uint32_t>(get_be(bytes.data() + 4, 4)),
                static_cast<std::uint32_t>(get_be(bytes.data() + 8, 4))};
  // A peer that is no scrcpy server, or a broken one: nothing of it reaches the page.
  if (h.width < 1 || h.width > MAX_VIDEO_SIDE || h.height < 1 || h.height > MAX_VIDEO_SIDE)
    return std::unexpected(fmt::format("scrcpy video size {}x{} is implausible", h.width, h.height));
  return h;
}

// Reads the 8-byte flags and timestamp word and the 4-byte payload size. The size limit is checked
// here, before the reader allocates a buffer of that size.
std::expected<PacketHeader, std::string> parse_packet_header(std::span<const std::uint8_t, 12> bytes) {
  PacketHeader h{get_be(bytes.data(), 8), static_cast<std::uint32_t>(get_be(bytes.data() + 8, 4))};
  if (h.size == 0 || h.size > MAX_PACKET) return std::unexpected(fmt::format("Invalid scrcpy packet size: {}", h.size));
  return h;
}

// Body of the video thread: waits for start to finish, reads the codec header, then handles
// packets until stopped or failed. Apart from a stop before or during the header, each exit goes
// through reader_finish.
void read_video_stream(VideoReaderArgs a) {
  using Clock = std::chrono::steady_clock;
  const StreamChannel& channel = *a.channel;
  const std::atomic<bool>& stop = *a.stop;
  // Waits until start has stored the session and its status. Running earlier, this thread's status
  // updates could be overwritten by those of start.
  while (!a.ready->load()) {
    if (stop.load()) return;  // the socket closes with `a`
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  send_event(channel, ScreenStreamEvent::started(a.port));

  // An end of stream after a stop request is expected, so it isn't reported as an error.
  auto quiet = [&](const IoError& e) { return e.kind == IoError::Kind::EndOfStream && stop.load(); };

  std::array<std::uint8_t, 12> header{};
  auto meta = read_exact_interruptible_until(a.socket, header, stop,
                                             Clock::now() + std::chrono::milliseconds(g_metadata_ms.load()));
  if (!meta) {
    if (quiet(meta.error())) return;
    std::string message = meta.error().kind == IoError::Kind::TimedOut
                              ? "timed out waiting for scrcpy video metadata; Android server did not write the codec header"
                              : "scrcpy video codec metadata read failed: " + meta.error().message;
    {
      // Held just for this block, since reader_finish takes the same lock again to record the
      // result.
      auto g = a.inner->lock();
      if (!g.poisoned() && g->status.last_server_log && !g->status.last_server_log->empty())
        message += "; last server log: " + *g->status.last_server_log;
    }
    reader_finish(a, channel, 0, 0, message);
    return;
  }

  auto parsed = parse_codec_header(header);
  if (!parsed) {
    reader_finish(a, channel, 0, 0, parsed.error());
    return;
  }
  const auto& [codec, width, height] = *parsed;
  update_status(*a.inner, [&](ScreenStreamStatus& s) {
    s.state = "waiting_first_frame";
    s.video_codec = codec;
    s.video_width = width;
    s.video_height = height;
  });
  send_event(channel, ScreenStreamEvent::video_codec(codec, width, height));

  // Starts at 12 because the codec header has been read already; the dummy byte isn't counted.
  std::uint64_t bytes = 12, frames = 0;
  bool first_seen = false;
  auto mark = Clock::now();
  std::uint64_t mark_bytes = bytes;
  std::optional<std::string> error;

  while (!stop.load()) {
    // There is no deadline here, unlike for the codec header, because an unchanging screen may
    // produce no packets for a long time.
    auto h = read_exact_interruptible(a.socket, header, stop);
    if (!h) {
      if (!quiet(h.error())) error = "scrcpy video header read failed: " + h.error().message;
      break;
    }
    auto packet = parse_packet_header(header);
    if (!packet) {
      error = packet.error();
      break;
    }
    const std::uint64_t word = packet->word;
    const std::uint32_t size = packet->size;
    std::vector<std::uint8_t> payload(size);
    auto p = read_exact_interruptible(a.socket, payload, stop);
    if (!p) {
      if (!quiet(p.error())) error = "scrcpy video packet read failed: " + p.error().message;
      break;
    }
    // Adds the 12-byte packet header to the payload, so a 1000-byte first packet brings the total
    // from 12 to 1024.
    bytes += static_cast<std::uint64_t>(size) + 12;
    if (!packet->config()) {
      // Counts frames received from the server, including those that admit then drops.
      frames += 1;
      if (!first_seen) {
        first_seen = true;
        auto elapsed = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - a.started).count());
        update_status(*a.inner, [&](ScreenStreamStatus& s) {
          s.running = true;
          s.state = "streaming";
          s.bytes_read = bytes;
          s.frames = 1;
          s.first_frame_ms = elapsed;
        });
        send_event(channel, ScreenStreamEvent::first_frame(bytes, elapsed));
        logging::info(TARGET, "scrcpy stream decoded first packet after {}ms", elapsed);
      }
    }

    std::vector<std::vector<std::uint8_t>> out;
    {
      // The lock is released before sending, so an acknowledgement can still get in while a send
      // to the page blocks.
      auto f = a.flow->lock();
      if (f.poisoned()) {
        error = "Video flow lock failed";
        break;
      }
      out = f->admit(word, payload);
    }
    bool sent = true;
    for (const auto& packet : out) {
      // After the first failed send the rest are skipped and the stream ends, since the page's
      // channel is taken to be closed.
      if (!channel.send_bytes(packet)) {
        sent = false;
        break;
      }
    }
    if (!sent) {
      error = "scrcpy video channel closed";
      break;
    }

    auto now = Clock::now();
    // Looked at only after a packet, so a silent stream sends no stats. The rate uses the real
    // time passed: 3000000 bytes over 1.5 s gives 2000000 per second.
    if (now - mark >= std::chrono::seconds(1)) {
      double secs = std::chrono::duration<double>(now - mark).count();
      double rate = std::round(static_cast<double>(bytes > mark_bytes ? bytes - mark_bytes : 0) / secs);
      // Converting a double beyond the integer's range is undefined behaviour, so such a rate is
      // capped at the maximum first.
      std::uint64_t bps = rate >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(rate);
      std::uint64_t dropped = 0;
      {
        auto f = a.flow->lock();
        if (!f.poisoned()) dropped = f->dropped;
      }
      update_status(*a.inner, [&](ScreenStreamStatus& s) {
        s.bytes_read = bytes;
        s.frames = frames;
        s.bytes_per_second = bps;
        s.dropped_frames = dropped;
      });
      send_event(channel, ScreenStreamEvent::stats(bytes, frames, bps, dropped));
      mark = now;
      mark_bytes = bytes;
    }
  }
  reader_finish(a, channel, bytes, frames, error);
}

// ---- the shared state -------------------------------------------------------------------------

ScrcpySession::~ScrcpySession() {
  // Destroying a joinable thread object terminates the process, so threads still running are let
  // go. After cleanup_session or a move there is nothing left to detach.
  if (video_reader && video_reader->joinable()) video_reader->detach();
  if (drain && drain->joinable()) drain->detach();
  for (auto& t : log_readers)
    if (t.joinable()) t.detach();
}

// Ends a session and waits for its threads. The stop flag comes first so that the reader takes the
// broken connection for an intended stop; killing the server then ends the log pipes, without
// which joining the log readers would hang.
void cleanup_session(ScrcpySession& s) {
  if (s.stop) s.stop->store(true);
  if (s.child) cleanup_child(*s.child);
  (void)remove_forward(s.serial, s.port);
  if (s.video_reader && s.reader_done && s.channel) {
    // The reader sees the stop flag within its socket time-out, unless a send to a page that
    // stopped reading holds it.
    auto until = std::chrono::steady_clock::now() + READER_GRACE;
    while (!s.reader_done->load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!s.reader_done->load()) {
      logging::warn(TARGET, "scrcpy video reader blocked on the page; closing its channel");
      // Closing the channel is meant to release a send that is stuck on the page, so that the join
      // below can finish.
      s.channel->close();
    }
  }
  if (s.video_reader) join_quietly(*s.video_reader);
  if (s.drain) join_quietly(*s.drain);
  for (auto& t : s.log_readers) join_quietly(t);
}

ScrcpyStreamState::ScrcpyStreamState()
    : inner_(std::make_shared<Inner>()), start_stop_(std::make_shared<util::Poisonable<Nothing>>()) {}

// Returns a copy made under the lock, so the caller sees one consistent state.
ScreenStreamStatus ScrcpyStreamState::status() const {
  auto g = inner_->lock();
  if (g.poisoned()) return lock_failed_status();
  return g->status;
}

void ScrcpyStreamState::mark_server_log(std::string line) { store_server_log(*inner_, std::move(line)); }

// Called for the page's acknowledgements, which free room for further frames. Without a session it
// does nothing, and a late one for an earlier stream is turned away by its id.
void ScrcpyStreamState::acknowledge_video(std::uint32_t stream_id, std::uint64_t sequence) {
  auto g = inner_->lock();
  if (g.poisoned() || !g->session || !g->session->flow) return;
  // Locks are taken in the order Inner, then flow. The video thread releases the flow lock before
  // it touches Inner, so the two can't deadlock.
  auto f = g->session->flow->lock();
  if (f.poisoned()) return;
  f->acknowledge(stream_id, sequence);
}

// Expects the caller to hold the start-stop lock. Without a session it still goes on to release
// touches and mark the status stopped, so repeated stops are fine.
ScreenStreamStatus ScrcpyStreamState::stop_session(Inner& inner) {
  std::optional<ScrcpySession> taken;
  {
    auto g = inner.lock();
    if (g.poisoned()) return lock_failed_status();
    if (g->session) {
      g->status.running = false;
      g->status.state = "stopping";
      // The session leaves Inner under the lock and is cleaned up after it is released, because
      // the threads being joined need that lock to finish.
      taken = std::move(g->session);
      g->session.reset();
    }
  }
  if (taken) cleanup_session(*taken);
  adb::release_native_touch();
  auto g = inner.lock();
  if (g.poisoned()) return lock_failed_status();
  // Written after the join, so the reader's final update can't overwrite it. `ok` and `error` are
  // left alone, which keeps an earlier failure visible until the next start.
  auto& s = g->status;
  s.running = false;
  s.state = "stopped";
  s.port.reset();
  s.control_connected = false;
  s.bytes_per_second = 0;
  s.stopped_at_ms = now_ms();
  return s;
}

// Reports a failed start to the log, the page and the status. It undoes nothing, so callers remove
// the forward and the server beforehand.
ScreenStreamStatus ScrcpyStreamState::fail_start(Inner& inner, const StreamChannel& channel,
                                                 const std::string& message) {
  logging::warn(TARGET, "scrcpy stream failed: {}", message);
  send_event(channel, ScreenStreamEvent::error(message));
  auto g = inner.lock();
  if (g.poisoned()) return lock_failed_status();
  auto& s = g->status;
  s.ok = false;
  s.running = false;
  s.state = "error";
  s.error = message;
  s.stopped_at_ms = now_ms();
  return s;
}

void ScrcpyStreamState::mark_reader_stopped(Inner& inner, std::uint16_t port, std::uint64_t bytes,
                                            std::uint64_t frames, const std::optional<std::string>& error) {
  auto g = inner.lock();
  if (g.poisoned()) return;
  auto& s = g->status;
  // Ignores a reader whose port is no longer the current one, so an old stream ending late can't
  // mark a newer one as stopped.
  if (s.port != port) return;
  s.ok = !error.has_value();
  s.running = false;
  s.state = error ? "error" : "stopped";
  s.control_connected = false;
  s.bytes_read = bytes;
  s.frames = frames;
  s.bytes_per_second = 0;
  s.error = error;
  s.stopped_at_ms = now_ms();
}

ScreenStreamStatus ScrcpyStreamState::stop() {
  // Waits for a start in progress to finish, so a stop never meets a half-built session.
  auto ss = start_stop_->lock();
  if (ss.poisoned()) return lock_failed_status();
  return stop_session(*inner_);
}

ScreenStreamStatus ScrcpyStreamState::start(const host::AppHandle& app, std::string_view serial_text,
                                            host::ChannelPtr channel_ptr, const StreamConfig& config) {
  // Shared because this function, the session and the video thread all use the channel, and the
  // thread may outlive this call.
  auto channel = std::make_shared<const StreamChannel>(std::move(channel_ptr));
  // Held until the function returns, so two starts can't interleave. The earlier stream is fully
  // stopped before the status is reset.
  auto ss = start_stop_->lock();
  if (ss.poisoned()) return lock_failed_status();
  (void)stop_session(*inner_);

  update_status(*inner_, [](ScreenStreamStatus& s) {
    s = ScreenStreamStatus{};
    s.state = "starting_server";
    s.started_at_ms = now_ms();
  });
  update_status(*inner_, [&](ScreenStreamStatus& s) { s.requested_quality = config; });
  auto fail = [&](const std::string& message) { return fail_start(*inner_, *channel, message); };

  auto serial = adb::validate_serial(serial_text);
  if (!serial) return fail(serial.error());
  auto server = find_server(app);
  if (!server) return fail(server.error());
  auto port = allocate_port();
  if (!port) return fail(port.error());
  send_event(*channel, ScreenStreamEvent::starting(*port));
  // Recorded before the reader thread exists, because mark_reader_stopped accepts a result only
  // when this port matches.
  update_status(*inner_, [&](ScreenStreamStatus& s) { s.port = *port; });

  if (auto r = run_checked(adb_args(*serial, {"push", server->string(), std::string(REMOTE_PATH)}),
                           "adb push scrcpy-server");
      !r)
    return fail(r.error());
  // The id is kept to 31 bits because the server parses it as a non-negative signed integer:
  // 0xFFFFFFFF becomes 7fffffff.
  std::uint32_t socket_id = random_u32() & 0x7FFFFFFFu;
  if (auto r = run_checked(adb_args(*serial, {"forward", fmt::format("tcp:{}", *port), socket_name(socket_id)}),
                           "adb forward scrcpy socket");
      !r)
    return fail(r.error());

  auto spawned = spawn_server(*serial, config, socket_id);
  if (!spawned) {
    (void)remove_forward(*serial, *port);
    return fail(spawned.error());
  }
  auto child = std::make_shared<ServerChild>(std::move(*spawned));
  // From here on a running server and a forward exist, so each failure up to the start of the
  // reader must undo both.
  auto undo_server = [&] {
    cleanup_child(*child);
    (void)remove_forward(*serial, *port);
  };

  // The server accepts its connections in a fixed order, video and then control, and sends the
  // dummy byte on the first. Swapping these calls would mix up the two streams.
  auto video = connect_video_stream(*port);
  if (!video) {
    undo_server();
    return fail(video.error());
  }
  auto control = connect_stream(*port, CONTROL_BUDGET, "control");
  if (!control) {
    undo_server();
    return fail(control.error());
  }
  (void)control->set_read_timeout(SOCKET_READ_TIMEOUT);
  (void)control->set_write_timeout(CONTROL_WRITE_TIMEOUT);
  // Cloned before the original moves into the session. Without the clone the stream still runs,
  // but nothing drains replies or notices a closed control connection.
  auto drain_handle = control->try_clone();
  if (!drain_handle) logging::warn(TARGET, "scrcpy control socket clone failed: {}", drain_handle.error());

  ScrcpySession session;
  session.serial = *serial;
  session.stop = std::make_shared<std::atomic<bool>>(false);
  session.child = child;
  session.control = std::make_shared<ControlSocket>(std::move(*control));
  session.flow = std::make_shared<util::Poisonable<VideoFlow>>(VideoFlow::create());
  session.port = *port;
  auto ready = std::make_shared<std::atomic<bool>>(false);
  // first_frame_ms counts from here, after the server is connected, so the push and the launch are
  // not part of it.
  auto started = std::chrono::steady_clock::now();

  VideoReaderArgs args{std::move(*video), inner_, channel, session.stop, ready, child, *serial, *port, started,
                       session.flow};
  session.channel = channel;
  session.reader_done = std::make_shared<std::atomic<bool>>(false);
  // The arguments sit in a shared_ptr because std::function needs a copyable callable and the
  // video socket can only be moved.
  auto reader = start_thread([a = std::make_shared<VideoReaderArgs>(std::move(args)), done = session.reader_done] {
    // Sets the flag on any way out, exceptions included, so cleanup_session doesn't wait out the
    // whole grace period for a reader that has already ended.
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag.store(true); }
    } mark{*done};
    read_video_stream(std::move(*a));
  });
  if (!reader) {
    session.stop->store(true);
    undo_server();
    return fail("Could not start scrcpy video reader: " + reader.error());
  }
  session.video_reader = std::move(*reader);

  if (drain_handle) {
    auto drain = start_thread(
        [h = std::make_shared<Socket>(std::move(*drain_handle)), stop = session.stop, control = session.control] {
          drain_control_socket(std::move(*h), stop, control);
        });
    if (drain)
      session.drain = std::move(*drain);
    else
      logging::warn(TARGET, "scrcpy control drain could not start: {}", drain.error());
  }

  // The log threads get their own copies of the pipe ends, so killing the child can't close a
  // descriptor that they are still reading. An original is closed once its copy exists and is
  // otherwise left to the child.
  int out_fd = -1, err_fd = -1;
  {
    auto g = child->lock();
    if (!g.poisoned() && g->has_value()) {
      out_fd = dup_cloexec((*g)->stdout_fd());
      err_fd = dup_cloexec((*g)->stderr_fd());
      if (out_fd >= 0) (*g)->close_stdout();
      if (err_fd >= 0) (*g)->close_stderr();
    }
  }
  session.log_readers = spawn_server_log_readers(inner_, out_fd, err_fd);

  ScreenStreamStatus copy;
  {
    auto g = inner_->lock();
    if (g.poisoned()) {
      cleanup_session(session);
      return lock_failed_status();
    }
    // Session and status change under one lock, so nobody sees a running status without a session.
    g->session = std::move(session);
    auto& s = g->status;
    s.running = true;
    s.state = "waiting_video_metadata";
    s.port = *port;
    s.control_connected = true;
    // Copied before the reader is let loose, so the caller gets the state at the start rather than
    // a later one.
    copy = s;
  }
  // Comes last: from now on the video thread may send events and change the status.
  ready->store(true);
  logging::info(TARGET, "scrcpy stream started (version={}, port={}, control=true)", VERSION, *port);
  return copy;
}

// Returns a shared pointer, so the socket outlives a stream that is stopped while a message is
// being written. The serial check keeps input meant for one device from reaching another.
std::expected<std::shared_ptr<ControlSocket>, std::string> ScrcpyStreamState::control_for_device(
    std::string_view serial) {
  auto g = inner_->lock();
  if (g.poisoned()) return std::unexpected(std::string("Screen stream state lock failed"));
  if (!g->session) return std::unexpected(std::string("scrcpy control socket is not connected"));
  if (util::trim(g->session->serial) != util::trim(serial))
    return std::unexpected(
        std::string("The screen stream belongs to a different device. Reopen the viewer for the selected device."));
  return g->session->control;
}

// Writes one whole message while holding the socket's lock, so messages from different threads
// don't mix. An error partway may leave a message half sent.
std::expected<void, std::string> ScrcpyStreamState::write_control(ControlSocket& socket,
                                                                  std::span<const std::uint8_t> bytes) {
  auto g = socket.lock();
  if (g.poisoned()) return std::unexpected(std::string("scrcpy control socket lock failed"));
  if (socket.peer_closed.load())
    return std::unexpected(std::string("scrcpy control send failed: the server closed the control connection"));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would end the
    // process. send may take just part of the data, hence the loop.
    ssize_t n = ::send(g->fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // This includes an expired write timeout, so a server that stops reading makes the call fail
      // after about two seconds without progress.
      return std::unexpected("scrcpy control send failed: " + os_error(errno));
    }
    if (n == 0) return std::unexpected(std::string("scrcpy control send failed: failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<Json, std::string> ScrcpyStreamState::send_touch(std::string_view serial, TouchAction action,
                                                               std::int32_t x, std::int32_t y, std::uint16_t width,
                                                               std::uint16_t height, bool dry_run) {
  Json answer{{"action", action.text()}, {"native", true}, {"ok", true}, {"x", x}, {"y", y}};
  // A dry run returns before looking for a session, so it succeeds without a stream.
  if (dry_run) {
    answer["dry_run"] = true;
    return answer;
  }
  auto control = control_for_device(serial);
  if (!control) return std::unexpected(control.error());
  auto message = action.message(x, y, width, height);
  // The lambda refers to locals of this function, so it has to run before the function returns.
  auto r = adb::native_screen_input(action.hold(), [&] { return write_control(**control, message); });
  if (!r) return std::unexpected(r.error());
  return answer;
}

std::expected<Json, std::string> ScrcpyStreamState::send_key(std::string_view serial, std::string_view key,
                                                             bool dry_run) {
  // The key is looked up before the dry-run check, so an unsupported one is rejected in both
  // modes.
  auto code = keycode_for(key);
  if (!code) return std::unexpected("Unsupported keycode for scrcpy control: " + std::string(key));
  Json answer{{"keycode", key}, {"native", true}, {"ok", true}};
  if (dry_run) {
    answer["dry_run"] = true;
    return answer;
  }
  auto control = control_for_device(serial);
  if (!control) return std::unexpected(control.error());
  auto press = key_message(false, *code);
  auto release = key_message(true, *code);
  // Press and release are separate callbacks that write to the same socket, both built in advance
  // from one key code.
  auto r = adb::native_screen_input(
      std::nullopt, [&] { return write_control(**control, press); }, [&] { return write_control(**control, release); });
  if (!r) return std::unexpected(r.error());
  return answer;
}

// ---- tests ------------------------------------------------------------------------------------

namespace testing {

// The two values are stored separately, so set them before starting a stream rather than during
// one.
void set_timing(Timing t) {
  g_handshake_ms.store(t.handshake.count());
  g_metadata_ms.store(t.metadata.count());
}

Timing timing() {
  return Timing{std::chrono::milliseconds(g_handshake_ms.load()), std::chrono::milliseconds(g_metadata_ms.load())};
}

namespace {
template <class P>
void poison(P& lock) {
  // Throwing while the guard is alive makes its destructor run during unwinding, which is what
  // marks the lock as poisoned. The exception has then done its work and is swallowed.
  try {
    auto g = lock.lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
}
}  // namespace

}  // namespace testing

// Gives the test hooks below access to the state's two locks. A poisoned stream lock makes status
// report the lock failure, while a poisoned start-stop lock affects just start and stop.
struct StateTesting {
  static void poison_stream(ScrcpyStreamState& s) { testing::poison(*s.inner_); }
  static void poison_start_stop(ScrcpyStreamState& s) { testing::poison(*s.start_stop_); }
};

void testing::poison_stream_lock(ScrcpyStreamState& state) { StateTesting::poison_stream(state); }
void testing::poison_start_stop_lock(ScrcpyStreamState& state) { StateTesting::poison_start_stop(state); }

}  // namespace scrcpy
