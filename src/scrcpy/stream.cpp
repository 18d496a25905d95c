// The shared stream state: starting and stopping a session, and the hooks tests use.
#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "adb.hpp"
#include "logging.hpp"
#include "scrcpy/internal.hpp"

namespace scrcpy {

using namespace detail;

namespace {
constexpr auto CONTROL_WRITE_TIMEOUT = std::chrono::seconds(2);
constexpr auto CONTROL_BUDGET = std::chrono::seconds(5);

void join_quietly(std::thread& t) {
  if (!t.joinable()) return;
  try {
    t.join();
  } catch (const std::system_error&) {
  }
}
}  // namespace

ScrcpySession::~ScrcpySession() {
  if (video_reader && video_reader->joinable()) video_reader->detach();
  if (drain && drain->joinable()) drain->detach();
  for (auto& t : log_readers)
    if (t.joinable()) t.detach();
}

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
      s.channel->close();
    }
  }
  if (s.video_reader) join_quietly(*s.video_reader);
  if (s.drain) join_quietly(*s.drain);
  for (auto& t : s.log_readers) join_quietly(t);
}

ScrcpyStreamState::ScrcpyStreamState()
    : inner_(std::make_shared<Inner>()), start_stop_(std::make_shared<util::Poisonable<Nothing>>()) {}

ScreenStreamStatus ScrcpyStreamState::status() const {
  auto g = inner_->lock();
  if (g.poisoned()) return lock_failed_status();
  return g->status;
}

void ScrcpyStreamState::mark_server_log(std::string line) { store_server_log(*inner_, std::move(line)); }

void ScrcpyStreamState::acknowledge_video(std::uint32_t stream_id, std::uint64_t sequence) {
  auto g = inner_->lock();
  if (g.poisoned() || !g->session || !g->session->flow) return;
  auto f = g->session->flow->lock();
  if (f.poisoned()) return;
  f->acknowledge(stream_id, sequence);
}

ScreenStreamStatus ScrcpyStreamState::stop_session(Inner& inner) {
  std::optional<ScrcpySession> taken;
  {
    auto g = inner.lock();
    if (g.poisoned()) return lock_failed_status();
    if (g->session) {
      g->status.running = false;
      g->status.state = "stopping";
      taken = std::move(g->session);
      g->session.reset();
    }
  }
  if (taken) cleanup_session(*taken);
  adb::release_native_touch();
  auto g = inner.lock();
  if (g.poisoned()) return lock_failed_status();
  auto& s = g->status;
  s.running = false;
  s.state = "stopped";
  s.port.reset();
  s.control_connected = false;
  s.bytes_per_second = 0;
  s.stopped_at_ms = now_ms();
  return s;
}

ScreenStreamStatus ScrcpyStreamState::fail_start(Inner& inner, const StreamChannel& channel,
                                                 const std::string& message,
                                                 const std::optional<std::string>& device_problem) {
  logging::warn(TARGET, "scrcpy stream failed: {}", message);
  send_event(channel, ScreenStreamEvent::error(message, device_problem));
  auto g = inner.lock();
  if (g.poisoned()) return lock_failed_status();
  auto& s = g->status;
  s.ok = false;
  s.running = false;
  s.state = "error";
  s.error = message;
  s.device_problem = device_problem;
  s.stopped_at_ms = now_ms();
  return s;
}

void ScrcpyStreamState::mark_reader_stopped(Inner& inner, std::uint16_t port, std::uint64_t bytes,
                                            std::uint64_t frames, const std::optional<std::string>& error,
                                            const std::optional<std::string>& device_problem) {
  auto g = inner.lock();
  if (g.poisoned()) return;
  auto& s = g->status;
  if (s.port != port) return;
  s.ok = !error.has_value();
  s.running = false;
  s.state = error ? "error" : "stopped";
  s.control_connected = false;
  s.bytes_read = bytes;
  s.frames = frames;
  s.bytes_per_second = 0;
  s.error = error;
  s.device_problem = error ? device_problem : std::nullopt;
  s.stopped_at_ms = now_ms();
}

ScreenStreamStatus ScrcpyStreamState::stop() {
  auto ss = start_stop_->lock();
  if (ss.poisoned()) return lock_failed_status();
  return stop_session(*inner_);
}

ScreenStreamStatus ScrcpyStreamState::start(const host::AppHandle& app, std::string_view serial_text,
                                            host::ChannelPtr channel_ptr, const StreamConfig& config) {
  auto channel = std::make_shared<const StreamChannel>(std::move(channel_ptr));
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
  update_status(*inner_, [&](ScreenStreamStatus& s) { s.port = *port; });
  // From here on adb and the phone take part: a failure may be theirs.
  auto fail_on_phone = [&](const std::string& message) {
    return fail_start(*inner_, *channel, message, device_problem(*serial));
  };

  if (auto r = run_checked(adb_args(*serial, {"push", server->string(), std::string(REMOTE_PATH)}),
                           "adb push scrcpy-server");
      !r)
    return fail_on_phone(r.error());
  std::uint32_t socket_id = random_u32() & 0x7FFFFFFFu;
  if (auto r = run_checked(adb_args(*serial, {"forward", fmt::format("tcp:{}", *port), socket_name(socket_id)}),
                           "adb forward scrcpy socket");
      !r)
    return fail_on_phone(r.error());

  auto spawned = spawn_server(*serial, config, socket_id);
  if (!spawned) {
    (void)remove_forward(*serial, *port);
    return fail_on_phone(spawned.error());
  }
  auto child = std::make_shared<ServerChild>(std::move(*spawned));
  auto undo_server = [&] {
    cleanup_child(*child);
    (void)remove_forward(*serial, *port);
  };

  // A server whose adb command already ended can never answer: what adb printed says why.
  auto video = connect_video_stream(*port);
  if (!video) {
    std::string note = ended_server_note(*child);
    undo_server();
    return fail_on_phone(video.error() + note);
  }
  auto control = connect_stream(*port, CONTROL_BUDGET, "control");
  if (!control) {
    std::string note = ended_server_note(*child);
    undo_server();
    return fail_on_phone(control.error() + note);
  }
  (void)control->set_read_timeout(SOCKET_READ_TIMEOUT);
  (void)control->set_write_timeout(CONTROL_WRITE_TIMEOUT);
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
  auto started = std::chrono::steady_clock::now();

  VideoReaderArgs args{std::move(*video), inner_, channel, session.stop, ready, child, *serial, *port, started,
                       session.flow};
  session.channel = channel;
  session.reader_done = std::make_shared<std::atomic<bool>>(false);
  auto reader = start_thread([a = std::make_shared<VideoReaderArgs>(std::move(args)), done = session.reader_done] {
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
    g->session = std::move(session);
    auto& s = g->status;
    s.running = true;
    s.state = "waiting_video_metadata";
    s.port = *port;
    s.control_connected = true;
    copy = s;
  }
  ready->store(true);
  logging::info(TARGET, "scrcpy stream started (version={}, port={}, control=true)", VERSION, *port);
  return copy;
}

// ---- tests ------------------------------------------------------------------------------------

namespace testing {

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
  try {
    auto g = lock.lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
}
}  // namespace

}  // namespace testing

struct StateTesting {
  static void poison_stream(ScrcpyStreamState& s) { testing::poison(*s.inner_); }
  static void poison_start_stop(ScrcpyStreamState& s) { testing::poison(*s.start_stop_); }
};

void testing::poison_stream_lock(ScrcpyStreamState& state) { StateTesting::poison_stream(state); }
void testing::poison_start_stop_lock(ScrcpyStreamState& state) { StateTesting::poison_start_stop(state); }

}  // namespace scrcpy
