#pragma once
// The live screen: a scrcpy 3.3.4 server started on the device through adb, its H.264
// video read on our side and handed to the page as "QXV1" packets under flow control, and
// the user's touches and keys written back as scrcpy control messages.
//
// Locks, outermost first: the start/stop lock, the stream lock, a stream's flow lock. The
// screen-input coordinator comes before a control socket's lock. The stream lock is never
// held while a thread is joined, adb runs, a socket connects or a message is sent.
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host.hpp"
#include "process.hpp"
#include "util/json.hpp"
#include "util/sync.hpp"

namespace db {
class Database;
}

namespace scrcpy {

using Json = nlohmann::json;

inline constexpr std::string_view VERSION = "3.3.4";
inline constexpr std::string_view MAIN_CLASS = "com.genymobile.scrcpy.Server";
inline constexpr std::string_view REMOTE_PATH = "/data/local/tmp/scrcpy-server-quarnix-v3.3.4.jar";
inline constexpr std::string_view SERVER_ENV = "QUARNIX_SCRCPY_SERVER";
inline constexpr std::string_view LOOPBACK = "127.0.0.1";

// Page packets: "QXV1" header of 32 bytes, then the server's payload unchanged.
inline constexpr std::size_t PAGE_HEADER = 32;
inline constexpr std::size_t MAX_IN_FLIGHT_PACKETS = 16;
inline constexpr std::uint64_t MAX_IN_FLIGHT_BYTES = 67'108'864;
inline constexpr std::uint32_t MAX_PACKET = 33'554'432;
// Largest video side a device may announce.
inline constexpr std::uint32_t MAX_VIDEO_SIDE = 16384;

// Milliseconds since the Unix epoch (0 before it); src/scrcpy/status.cpp.
std::uint64_t now_ms();

// ---- requested quality and status -----------------------------------------------------
// src/scrcpy/status.cpp; the channel events and StreamChannel: src/scrcpy/events.cpp.

struct StreamConfig {
  std::uint32_t max_size = 0;       // pixels, 0 = unlimited
  std::uint32_t max_fps = 0;        // 0 = unlimited
  std::uint32_t bit_rate_mbps = 64;
  // stream_max_size 0..8192, stream_max_fps 0..240, stream_bit_rate_mbps 1..256; anything
  // else (absent, unreadable, fractional, negative, out of range) takes the default.
  static StreamConfig from_db(db::Database& db);
  Json to_json() const;
  bool operator==(const StreamConfig&) const = default;
};

struct ScreenStreamStatus {
  bool ok = true;
  bool running = false;
  std::string state = "stopped";
  std::string version = std::string(VERSION);
  std::optional<std::uint16_t> port;
  bool control_connected = false;
  std::optional<std::string> video_codec;
  std::optional<std::uint32_t> video_width;
  std::optional<std::uint32_t> video_height;
  std::uint64_t bytes_read = 0;
  std::uint64_t frames = 0;
  std::uint64_t bytes_per_second = 0;
  std::optional<std::uint64_t> first_frame_ms;
  std::optional<std::uint64_t> started_at_ms;
  std::optional<std::uint64_t> stopped_at_ms;
  std::optional<std::string> error;
  std::optional<std::string> last_server_log;
  // When the phone's end ended the stream or failed its start: what the device link says is
  // wrong with the phone, in the words the engine shows for it; none while the phone is usable.
  std::optional<std::string> device_problem;
  StreamConfig requested_quality;
  std::uint64_t dropped_frames = 0;

  // The initial status: "stopped", stoppedAtMs now.
  static ScreenStreamStatus initial();
  // Sorted keys, absent values null.
  Json to_json() const;
};

// What every stream lock left poisoned answers.
ScreenStreamStatus lock_failed_status();

// One channel event: {"event": name, "data": {...}} with the data in declared order.
struct ScreenStreamEvent {
  std::string name;
  util::json::Ordered data;

  static ScreenStreamEvent starting(std::uint16_t port);
  static ScreenStreamEvent started(std::uint16_t port);
  static ScreenStreamEvent video_codec(std::string_view codec, std::uint32_t width, std::uint32_t height);
  static ScreenStreamEvent first_frame(std::uint64_t bytes_read, std::uint64_t elapsed_ms);
  static ScreenStreamEvent stats(std::uint64_t bytes_read, std::uint64_t frames, std::uint64_t bytes_per_second,
                                 std::uint64_t dropped);
  // "deviceProblem": the phone's problem when it ended the stream or its start, else null.
  static ScreenStreamEvent error(std::string_view message,
                                 const std::optional<std::string>& device_problem = std::nullopt);
  static ScreenStreamEvent stopped(std::uint64_t bytes_read, std::uint64_t frames);
  std::string to_text() const;
};

// The stream's handle on the page's per-call channel, shared by the start call and the
// reader thread. Events are JSON text messages, video packets byte messages.
class StreamChannel {
 public:
  explicit StreamChannel(host::ChannelPtr channel) : channel_(std::move(channel)) {}
  std::expected<void, std::string> send(const ScreenStreamEvent& event) const;
  std::expected<void, std::string> send_bytes(std::span<const std::uint8_t> bytes) const;
  // Ends the page's stream; a send blocked on a page that stopped reading returns.
  void close() const;

 private:
  host::ChannelPtr channel_;
};

// ---- flow control and page packets ----------------------------------------------------
// src/scrcpy/flow.cpp.

struct VideoFlow {
  struct InFlight {
    std::uint64_t sequence;
    std::uint64_t size;  // page packet bytes, header included
  };
  std::deque<InFlight> in_flight;
  std::optional<std::vector<std::uint8_t>> held_config;
  std::uint64_t sequence = 0;  // the last one issued
  std::uint64_t in_flight_bytes = 0;
  std::uint64_t dropped = 0;
  std::uint32_t stream_id = 0;
  bool wait_for_key = false;

  // A fresh flow with a random stream id.
  static VideoFlow create();
  // Builds one page packet with the next sequence number and counts it in flight.
  std::vector<std::uint8_t> packet(std::span<const std::uint8_t> payload, std::uint64_t pts, bool key, bool config);
  // The flow decision for one server packet (its 64-bit header word and payload): the page
  // packets to send, in order; empty when it is held (configuration) or dropped.
  std::vector<std::vector<std::uint8_t>> admit(std::uint64_t header_word, std::span<const std::uint8_t> payload);
  // Cumulative acknowledgement; stale or foreign ones change nothing.
  void acknowledge(std::uint32_t id, std::uint64_t seq);
};

// ---- sockets --------------------------------------------------------------------------
// src/scrcpy/socket.cpp.

// An owned, close-on-exec socket descriptor.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }
  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void close();
  // A second descriptor on the same socket.
  std::expected<Socket, std::string> try_clone() const;
  std::expected<void, std::string> set_read_timeout(std::chrono::milliseconds t) const;
  std::expected<void, std::string> set_write_timeout(std::chrono::milliseconds t) const;

 private:
  int fd_ = -1;
};

struct IoError {
  enum class Kind { EndOfStream, TimedOut, Other } kind = Kind::Other;
  std::string message;
};

// Fills the buffer; relies on the socket's read time-out to look at the stop flag.
std::expected<void, IoError> read_exact_interruptible(const Socket& socket, std::span<std::uint8_t> buffer,
                                                      const std::atomic<bool>& stop);
std::expected<void, IoError> read_exact_interruptible_until(const Socket& socket, std::span<std::uint8_t> buffer,
                                                            const std::atomic<bool>& stop,
                                                            std::chrono::steady_clock::time_point deadline);

std::expected<Socket, std::string> connect_stream(std::uint16_t port, std::chrono::milliseconds budget,
                                                  std::string_view label);
// Connects through the forward and waits for the server's zero byte (5 s).
std::expected<Socket, std::string> connect_video_stream(std::uint16_t port);

// A free loopback port, chosen by the system (the listener is closed again).
std::expected<std::uint16_t, std::string> allocate_port();

// ---- server launch --------------------------------------------------------------------
// src/scrcpy/server.cpp.

using ServerChild = util::Poisonable<std::optional<process::Child>>;
// The control connection: written under its lock; the drain thread notes when the server
// has ended it, since a write after that may still be taken by the system.
struct ControlSocket : util::Poisonable<Socket> {
  using util::Poisonable<Socket>::Poisonable;
  std::atomic<bool> peer_closed{false};
};

// One adb step with the 20 s limit; the error names the label.
std::expected<void, std::string> run_checked(const std::vector<std::string>& adb_args, std::string_view label);
// The adb words before a command's own: "-s", serial (when not empty).
std::vector<std::string> adb_args(std::string_view serial, std::vector<std::string> command);
// The server's command line after "adb -s SERIAL".
std::vector<std::string> server_command(const StreamConfig& config, std::uint32_t socket_id);
std::string socket_name(std::uint32_t socket_id);
std::expected<process::Child, std::string> spawn_server(std::string_view serial, const StreamConfig& config,
                                                        std::uint32_t socket_id);
// QUARNIX_SCRCPY_SERVER, else "scrcpy/scrcpy-server-v3.3.4[.jar]" in the resource folder,
// else the development tree.
std::expected<std::filesystem::path, std::string> find_server(const host::AppHandle& app);
std::expected<void, std::string> remove_forward(std::string_view serial, std::uint16_t port);
// Kills and reaps the server child once; later calls find nothing.
void cleanup_child(ServerChild& child);
// When the server child has already ended (adb lost the phone or its own server), the last
// line it printed, as "; last server log: {line}"; else empty. Never waits.
std::string ended_server_note(ServerChild& child);

// ---- control messages -----------------------------------------------------------------
// src/scrcpy/control.cpp.

class TouchAction {
 public:
  enum Value : std::uint8_t { Down = 0, Up = 1, Move = 2, Cancel = 3 };
  constexpr TouchAction(Value v) : v_(v) {}
  static std::expected<TouchAction, std::string> parse(std::string_view text);
  Value value() const { return v_; }
  std::string_view text() const;
  // true: touch in progress (down, move); false: ended (up, cancel).
  bool hold() const { return v_ == Down || v_ == Move; }
  std::array<std::uint8_t, 32> message(std::int32_t x, std::int32_t y, std::uint16_t width,
                                       std::uint16_t height) const;

 private:
  Value v_;
};

// The Android key code of a name ("HOME", "KEYCODE_HOME"), or none.
std::optional<std::uint32_t> keycode_for(std::string_view name);
std::array<std::uint8_t, 14> key_message(bool release, std::uint32_t keycode);

// ---- the shared state -------------------------------------------------------------------
// src/scrcpy/stream.cpp; ScrcpyStreamState's touches and keys (send_touch to write_control):
// src/scrcpy/control.cpp.

struct ScrcpySession {
  ScrcpySession() = default;
  ScrcpySession(ScrcpySession&&) = default;
  ScrcpySession& operator=(ScrcpySession&&) = default;
  // Dropping the record cleans nothing up; threads still running are let go.
  ~ScrcpySession();

  std::string serial;
  std::vector<std::thread> log_readers;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<ServerChild> child;
  std::shared_ptr<ControlSocket> control;
  std::shared_ptr<util::Poisonable<VideoFlow>> flow;
  std::optional<std::thread> video_reader;
  std::optional<std::thread> drain;
  std::uint16_t port = 0;
  // Beyond the stream's own parts: the page's channel and the reader's end, so that a stop
  // never waits forever on a page that no longer reads.
  std::shared_ptr<const StreamChannel> channel;
  std::shared_ptr<std::atomic<bool>> reader_done;
};

struct ScrcpyInner {
  ScreenStreamStatus status = ScreenStreamStatus::initial();
  std::optional<ScrcpySession> session;
};
using Inner = util::Poisonable<ScrcpyInner>;

// Ends a stream: stop flag, kill, forward removal, then every join. A reader still blocked
// on the page after READER_GRACE gets its channel closed.
inline constexpr std::chrono::milliseconds READER_GRACE{2000};
void cleanup_session(ScrcpySession& session);

class ScrcpyStreamState {
 public:
  ScrcpyStreamState();

  // Stops whatever runs, then starts a stream for the serial on the channel. Never fails as
  // a call: a failure ends in an "error" status (and an "error" event).
  ScreenStreamStatus start(const host::AppHandle& app, std::string_view serial, host::ChannelPtr channel,
                           const StreamConfig& config);
  ScreenStreamStatus stop();
  // Never waits for a start or stop.
  ScreenStreamStatus status() const;
  void mark_server_log(std::string line);
  void acknowledge_video(std::uint32_t stream_id, std::uint64_t sequence);

  std::expected<Json, std::string> send_touch(std::string_view serial, TouchAction action, std::int32_t x,
                                              std::int32_t y, std::uint16_t width, std::uint16_t height,
                                              bool dry_run);
  std::expected<Json, std::string> send_key(std::string_view serial, std::string_view key, bool dry_run);
  std::expected<std::shared_ptr<ControlSocket>, std::string> control_for_device(std::string_view serial);
  static std::expected<void, std::string> write_control(ControlSocket& socket, std::span<const std::uint8_t> bytes);

  static ScreenStreamStatus stop_session(Inner& inner);
  static ScreenStreamStatus fail_start(Inner& inner, const StreamChannel& channel, const std::string& message,
                                       const std::optional<std::string>& device_problem = std::nullopt);
  static void mark_reader_stopped(Inner& inner, std::uint16_t port, std::uint64_t bytes, std::uint64_t frames,
                                  const std::optional<std::string>& error,
                                  const std::optional<std::string>& device_problem = std::nullopt);

  std::shared_ptr<Inner> inner() const { return inner_; }

 private:
  struct Nothing {};
  std::shared_ptr<Inner> inner_;
  std::shared_ptr<util::Poisonable<Nothing>> start_stop_;
  friend struct StateTesting;
};

// ---- the video reader and the server's pipes --------------------------------------------
// src/scrcpy/video.cpp; drain_control_socket: src/scrcpy/control.cpp; the log readers:
// src/scrcpy/server_log.cpp.

// Everything the video reader thread works with.
// The server's 12-byte codec header: codec id, width, height (big-endian).
struct CodecHeader {
  std::string codec;  // "h264", "h265", "av1" or "unknown"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// Refuses sizes outside 1..MAX_VIDEO_SIDE: such a peer is no scrcpy server, or a broken one.
std::expected<CodecHeader, std::string> parse_codec_header(std::span<const std::uint8_t, 12> bytes);

// A packet's 12-byte header: the pts/flags word and the payload size.
struct PacketHeader {
  std::uint64_t word = 0;
  std::uint32_t size = 0;
  bool config() const { return (word >> 63) & 1; }
};
// Refuses sizes of 0 and above MAX_PACKET before anything is allocated.
std::expected<PacketHeader, std::string> parse_packet_header(std::span<const std::uint8_t, 12> bytes);

struct VideoReaderArgs {
  Socket socket;
  std::shared_ptr<Inner> inner;
  std::shared_ptr<const StreamChannel> channel;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> ready;
  std::shared_ptr<ServerChild> child;
  std::string serial;
  std::uint16_t port = 0;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<util::Poisonable<VideoFlow>> flow;
};
void read_video_stream(VideoReaderArgs args);
void drain_control_socket(Socket socket, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<ControlSocket> control);
// One reader thread per pipe (descriptors owned by the threads from here on).
std::vector<std::thread> spawn_server_log_readers(std::shared_ptr<Inner> inner, int stdout_fd, int stderr_fd);

// ---- tests ------------------------------------------------------------------------------
// src/scrcpy/stream.cpp.

namespace testing {
// The waits of a stream, shortened by tests of the time limits.
struct Timing {
  std::chrono::milliseconds handshake{5000};
  std::chrono::milliseconds metadata{10000};
};
void set_timing(Timing timing);
Timing timing();
// Leaves the stream lock or the start/stop lock poisoned, as a failing holder would.
void poison_stream_lock(ScrcpyStreamState& state);
void poison_start_stop_lock(ScrcpyStreamState& state);
}  // namespace testing

}  // namespace scrcpy
