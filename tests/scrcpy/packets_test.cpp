// The live screen's records without a phone: page packets and flow control, control
// messages, the requested quality from real settings, status and event texts, the server
// file look-up, the server command line, socket reads and the server log readers.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "db.hpp"
#include "fake_host.hpp"
#include "log_capture.hpp"
#include "page_channel.hpp"
#include "scoped_env.hpp"
#include "scrcpy.hpp"
#include "temp_dir.hpp"

namespace {

using nlohmann::json;
using scrcpy::VideoFlow;
using scrcpy_test::parse_packet;
using testing_support::LogCapture;
using testing_support::TempDir;

constexpr std::uint64_t CONFIG = std::uint64_t{1} << 63;
constexpr std::uint64_t KEY = std::uint64_t{1} << 62;

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n, fill); }

std::vector<std::uint8_t> unhex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// ---- page packets and flow control ----------------------------------------------------

TEST(VideoFlow, PacketCarriesHeaderAndCountsItsSizeInFlight) {
  VideoFlow f = VideoFlow::create();
  auto payload = bytes(100, 0xAB);
  auto p = f.packet(payload, 0x0123456789ABull, true, false);
  ASSERT_EQ(p.size(), 132u);
  EXPECT_EQ(f.in_flight_bytes, 132u);
  ASSERT_EQ(f.in_flight.size(), 1u);
  EXPECT_EQ(f.in_flight.front().sequence, 1u);
  auto parsed = parse_packet(p);
  EXPECT_EQ(parsed.flags, 2);
  EXPECT_EQ(parsed.pts, 0x0123456789ABull);
  EXPECT_EQ(parsed.sequence, 1u);
  EXPECT_EQ(parsed.stream_id, f.stream_id);
  EXPECT_EQ(parsed.payload, payload);
  // Big-endian on the wire, byte for byte.
  std::vector<std::uint8_t> want_head = {'Q', 'X', 'V', '1', 2, 0, 0, 0, 0, 0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB,
                                         0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin(), p.begin() + 24), want_head);
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 28, p.begin() + 32), (std::vector<std::uint8_t>{0, 0, 0, 100}));
}

TEST(VideoFlow, TwoFlowsHaveDifferentIdsAndBothStartAtOne) {
  VideoFlow a = VideoFlow::create(), b = VideoFlow::create();
  EXPECT_NE(a.stream_id, b.stream_id);
  EXPECT_EQ(parse_packet(a.admit(KEY, bytes(4, 1))[0]).sequence, 1u);
  EXPECT_EQ(parse_packet(b.admit(KEY, bytes(4, 1))[0]).sequence, 1u);
}

TEST(VideoFlow, ConfigurationIsHeldUntilTheKeyFrameAndGoesFirst) {
  VideoFlow f = VideoFlow::create();
  auto sps = bytes(20, 7);
  EXPECT_TRUE(f.admit(CONFIG | 999, sps).empty());
  EXPECT_EQ(f.sequence, 0u);
  // A delta frame while waiting for a key frame is dropped.
  EXPECT_TRUE(f.admit(33, bytes(10, 1)).empty());
  EXPECT_EQ(f.dropped, 1u);
  auto out = f.admit(KEY | 66, bytes(50, 2));
  ASSERT_EQ(out.size(), 2u);
  auto c = parse_packet(out[0]), k = parse_packet(out[1]);
  EXPECT_EQ(c.flags, 1);
  EXPECT_EQ(c.pts, 0u);
  EXPECT_EQ(c.sequence, 1u);
  EXPECT_EQ(c.payload, sps);
  EXPECT_EQ(k.flags, 2);
  EXPECT_EQ(k.pts, 66u);
  EXPECT_EQ(k.sequence, 2u);
  EXPECT_EQ(f.in_flight_bytes, 52u + 82u);
  // Then delta frames flow; the configuration is not repeated.
  auto d = f.admit(99, bytes(5, 3));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(parse_packet(d[0]).flags, 0);
}

TEST(VideoFlow, MediaBeforeAnyConfigurationGoesOut) {
  VideoFlow f = VideoFlow::create();
  EXPECT_EQ(f.admit(1, bytes(3, 1)).size(), 1u);
  EXPECT_EQ(f.admit(2, bytes(3, 1)).size(), 1u);
  EXPECT_EQ(f.dropped, 0u);
}

TEST(VideoFlow, FullWindowDropsUntilAcknowledgedThenResumesAtAKeyFrameWithConfiguration) {
  VideoFlow f = VideoFlow::create();
  auto sps = bytes(12, 9);
  f.admit(CONFIG, sps);
  std::size_t sent = f.admit(KEY, bytes(10, 1)).size();
  while (sent < 16) sent += f.admit(5, bytes(10, 1)).size();
  ASSERT_EQ(f.in_flight.size(), 16u);
  // No room: every further packet is dropped, key frames too, and the flow waits for a key.
  EXPECT_TRUE(f.admit(6, bytes(10, 1)).empty());
  EXPECT_TRUE(f.admit(KEY, bytes(10, 1)).empty());
  EXPECT_TRUE(f.admit(7, bytes(10, 1)).empty());
  EXPECT_EQ(f.dropped, 3u);
  f.acknowledge(f.stream_id, 16);
  EXPECT_TRUE(f.in_flight.empty());
  EXPECT_EQ(f.in_flight_bytes, 0u);
  // Room again, but a delta frame still waits for the next key frame.
  EXPECT_TRUE(f.admit(8, bytes(10, 1)).empty());
  EXPECT_EQ(f.dropped, 4u);
  auto out = f.admit(KEY | 9, bytes(10, 1));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(parse_packet(out[0]).config());
  EXPECT_EQ(parse_packet(out[0]).payload, sps);
  EXPECT_EQ(parse_packet(out[0]).sequence, 17u);
  EXPECT_TRUE(parse_packet(out[1]).key());
}

TEST(VideoFlow, KeyFrameWithConfigurationNeedsRoomForBoth) {
  VideoFlow f = VideoFlow::create();
  for (int i = 0; i < 15; ++i) ASSERT_EQ(f.admit(1, bytes(1, 1)).size(), 1u);
  f.admit(CONFIG, bytes(4, 4));
  EXPECT_TRUE(f.admit(KEY, bytes(1, 1)).empty());  // 15 + 2 > 16
  EXPECT_EQ(f.dropped, 1u);
  f.acknowledge(f.stream_id, 1);
  EXPECT_EQ(f.admit(KEY, bytes(1, 1)).size(), 2u);
}

TEST(VideoFlow, ByteLimitCountsHeaders) {
  VideoFlow f = VideoFlow::create();
  // Two 32 MiB packets: the second would pass 64 MiB only because of the header bytes.
  auto big = bytes(scrcpy::MAX_PACKET, 0);
  EXPECT_EQ(f.admit(KEY, big).size(), 1u);
  EXPECT_TRUE(f.admit(KEY, big).empty());
  EXPECT_EQ(f.dropped, 1u);
  EXPECT_EQ(f.in_flight_bytes, scrcpy::MAX_PACKET + 32u);
}

TEST(VideoFlow, AcknowledgementsAreCumulativeAndIgnoreStaleOnes) {
  VideoFlow f = VideoFlow::create();
  for (int i = 0; i < 8; ++i) f.admit(1, bytes(8, 0));
  f.acknowledge(f.stream_id, 2);
  ASSERT_EQ(f.in_flight.front().sequence, 3u);  // 3..8 in flight
  struct Case {
    std::uint32_t id;
    std::uint64_t seq;
    std::uint64_t front_after;
    std::size_t left;
  };
  const Case cases[] = {
      {f.stream_id + 1, 5, 3, 6},  // another stream
      {f.stream_id, 9, 3, 6},      // beyond the last issued
      {f.stream_id, 1, 3, 6},      // already acknowledged
      {f.stream_id, 5, 6, 3},      // removes 3, 4, 5
  };
  for (const auto& c : cases) {
    f.acknowledge(c.id, c.seq);
    ASSERT_EQ(f.in_flight.size(), c.left) << c.seq;
    EXPECT_EQ(f.in_flight.front().sequence, c.front_after);
    EXPECT_EQ(f.in_flight_bytes, c.left * 40u);
  }
  f.acknowledge(f.stream_id, 8);
  EXPECT_TRUE(f.in_flight.empty());
  f.acknowledge(f.stream_id, 8);  // empty queue: nothing to do
  EXPECT_EQ(f.in_flight_bytes, 0u);
}

// ---- control messages -------------------------------------------------------------------

TEST(Control, TouchMessagesMatchTheServerLayout) {
  struct Case {
    const char* text;
    std::int32_t x, y;
    const char* hex;
  };
  // type, action, pointer id, x, y, width, height, pressure, action button, buttons
  const Case cases[] = {
      {"down", 540, 1200, "02" "00" "fffffffffffffffe" "0000021c" "000004b0" "0438" "0960" "ffff" "00000001" "00000001"},
      {"move", 541, 1300, "02" "02" "fffffffffffffffe" "0000021d" "00000514" "0438" "0960" "ffff" "00000000" "00000001"},
      {"up", 540, 1200, "02" "01" "fffffffffffffffe" "0000021c" "000004b0" "0438" "0960" "0000" "00000001" "00000000"},
      {"cancel", -5, -1, "02" "03" "fffffffffffffffe" "fffffffb" "ffffffff" "0438" "0960" "0000" "00000000" "00000000"},
  };
  for (const auto& c : cases) {
    auto a = scrcpy::TouchAction::parse(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->text(), c.text);
    auto m = a->message(c.x, c.y, 1080, 2400);
    EXPECT_EQ(std::vector<std::uint8_t>(m.begin(), m.end()), unhex(c.hex)) << c.text;
  }
  EXPECT_TRUE(scrcpy::TouchAction::parse("down")->hold());
  EXPECT_TRUE(scrcpy::TouchAction::parse("move")->hold());
  EXPECT_FALSE(scrcpy::TouchAction::parse("up")->hold());
  EXPECT_FALSE(scrcpy::TouchAction::parse("cancel")->hold());
  for (const char* bad : {"Down", "tap", "", "up "})
    EXPECT_EQ(scrcpy::TouchAction::parse(bad).error(), std::string("Unknown touch action: ") + bad);
}

TEST(Control, KeyNamesAndMessages) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"HOME", 3},         {"KEYCODE_HOME", 3},  {"RECENT", 187},     {"APP_SWITCH", 187}, {"KEYCODE_BACK", 4},
      {"VOLUME_MUTE", 164}, {"WAKEUP", 224},     {"DPAD_CENTER", 23}, {"home", std::nullopt},
      {"KEYCODE_", std::nullopt}, {"KEYCODE_home", std::nullopt}, {"CAMERA", std::nullopt}, {"", std::nullopt}};
  for (const auto& [name, code] : cases) EXPECT_EQ(scrcpy::keycode_for(name), code) << name;
  auto press = scrcpy::key_message(false, 187), release = scrcpy::key_message(true, 187);
  EXPECT_EQ(std::vector<std::uint8_t>(press.begin(), press.end()), unhex("0000000000bb0000000000000000"));
  EXPECT_EQ(std::vector<std::uint8_t>(release.begin(), release.end()), unhex("0001000000bb0000000000000000"));
}

TEST(Control, WithoutAStreamOnlyDryRunSucceeds) {
  scrcpy::ScrcpyStreamState state;
  auto touch = state.send_touch("", scrcpy::TouchAction::Down, 10, 20, 100, 200, true);
  ASSERT_TRUE(touch) << touch.error();
  EXPECT_EQ(util::json::dump(*touch), R"({"action":"down","dry_run":true,"native":true,"ok":true,"x":10,"y":20})");
  auto key = state.send_key("", "KEYCODE_HOME", true);
  ASSERT_TRUE(key);
  EXPECT_EQ(util::json::dump(*key), R"({"dry_run":true,"keycode":"KEYCODE_HOME","native":true,"ok":true})");
  // The key table is consulted before the dry-run test.
  EXPECT_EQ(state.send_key("", "home", true).error(), "Unsupported keycode for scrcpy control: home");
  EXPECT_EQ(state.send_touch("", scrcpy::TouchAction::Up, 1, 1, 1, 1, false).error(),
            "scrcpy control socket is not connected");
  EXPECT_EQ(state.send_key("", "BACK", false).error(), "scrcpy control socket is not connected");
  scrcpy::testing::poison_stream_lock(state);
  EXPECT_EQ(state.send_key("", "BACK", false).error(), "Screen stream state lock failed");
}

TEST(Control, WriteControlWritesEveryByteAndReportsAClosedPeer) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  scrcpy::ControlSocket sock(scrcpy::Socket{sv[0]});
  auto m = scrcpy::key_message(false, 3);
  ASSERT_TRUE(scrcpy::ScrcpyStreamState::write_control(sock, m));
  std::uint8_t got[14];
  ASSERT_EQ(::read(sv[1], got, sizeof got), 14);
  EXPECT_EQ(std::vector<std::uint8_t>(got, got + 14), std::vector<std::uint8_t>(m.begin(), m.end()));
  ::close(sv[1]);
  auto r = scrcpy::ScrcpyStreamState::write_control(sock, m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("scrcpy control send failed: ")) << r.error();
}

// Over TCP a write after the peer's close is still taken by the system: only the drain's
// record of the end tells.
TEST(Control, WriteAfterTheServerClosedTheConnectionFails) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  auto ours = scrcpy::connect_stream(ntohs(a.sin_port), std::chrono::seconds(2), "control");
  ASSERT_TRUE(ours) << ours.error();
  int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  ASSERT_GE(server, 0);
  (void)ours->set_read_timeout(std::chrono::milliseconds(500));
  auto drain_handle = ours->try_clone();
  ASSERT_TRUE(drain_handle);
  auto control = std::make_shared<scrcpy::ControlSocket>(std::move(*ours));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread drain([h = std::make_shared<scrcpy::Socket>(std::move(*drain_handle)), stop, control] {
    scrcpy::drain_control_socket(std::move(*h), stop, control);
  });
  auto m = scrcpy::key_message(false, 3);
  ASSERT_TRUE(scrcpy::ScrcpyStreamState::write_control(*control, m));
  std::uint8_t got[14];
  ASSERT_EQ(::recv(server, got, sizeof got, MSG_WAITALL), 14);
  ::close(server);
  drain.join();  // it ends at the server's close
  auto r = scrcpy::ScrcpyStreamState::write_control(*control, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "scrcpy control send failed: the server closed the control connection");
}

// The server's own process cannot be started: its step's text says so.
TEST(ServerCommand, AdbThatCannotStartNamesTheStep) {
  TempDir empty;
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  auto server = scrcpy::spawn_server("SIM0001", scrcpy::StreamConfig{}, 0x1234);
  auto push = scrcpy::run_checked({"push", "x", "/data/local/tmp/y"}, "adb push scrcpy-server");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(server);
  EXPECT_TRUE(server.error().starts_with("Could not start scrcpy server through adb: ")) << server.error();
  ASSERT_FALSE(push);
  EXPECT_TRUE(push.error().starts_with("Could not start adb push scrcpy-server: ")) << push.error();
}

// ---- requested quality, status and events ----------------------------------------------

TEST(StreamConfig, TakesOnlyStoredIntegersInsideTheirRanges) {
  TempDir dir;
  auto database = db::Database::open(dir / "quarnix.db");
  ASSERT_TRUE(database) << database.error();
  auto& d = **database;
  EXPECT_EQ(scrcpy::StreamConfig::from_db(d), (scrcpy::StreamConfig{0, 0, 64}));
  struct Case {
    json size, fps, rate;
    scrcpy::StreamConfig want;
  };
  const Case cases[] = {
      {1920, 60, 8, {1920, 60, 8}},
      {8192, 240, 256, {8192, 240, 256}},
      {0, 0, 1, {0, 0, 1}},
      {8193, 8.0, 0, {0, 0, 64}},
      {-1, -1, 257, {0, 0, 64}},
      {"720", 300, 16.5, {0, 0, 64}},
      {nullptr, true, json::array({8}), {0, 0, 64}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(d.set_setting("stream_max_size", c.size));
    ASSERT_TRUE(d.set_setting("stream_max_fps", c.fps));
    ASSERT_TRUE(d.set_setting("stream_bit_rate_mbps", c.rate));
    EXPECT_EQ(scrcpy::StreamConfig::from_db(d), c.want) << c.size << " " << c.fps << " " << c.rate;
  }
}

TEST(StreamStatus, InitialStatusHasSortedKeysAndDefaults) {
  auto before = scrcpy::now_ms();
  scrcpy::ScrcpyStreamState state;
  json s = state.status().to_json();
  std::string text = util::json::dump(s);
  EXPECT_TRUE(text.starts_with(R"({"bytesPerSecond":0,"bytesRead":0,"controlConnected":false,"deviceProblem":null,"droppedFrames":0,)"))
      << text;
  EXPECT_EQ(s["state"], "stopped");
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["port"], nullptr);
  EXPECT_EQ(s["version"], "3.3.4");
  EXPECT_EQ(s["error"], nullptr);
  EXPECT_EQ(s["videoCodec"], nullptr);
  EXPECT_EQ(util::json::dump(s["requestedQuality"]), R"({"bitRateMbps":64,"maxFps":0,"maxSize":0})");
  EXPECT_GE(s["stoppedAtMs"].get<std::uint64_t>(), before);
  EXPECT_EQ(s.size(), 20u);

  scrcpy::testing::poison_stream_lock(state);
  json failed = state.status().to_json();
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["state"], "error");
  EXPECT_EQ(failed["error"], "Screen stream state lock failed");
  EXPECT_EQ(state.stop().to_json()["error"], "Screen stream state lock failed");
}

TEST(StreamStatus, StopWithNothingRunningKeepsErrorAndStampsTheTime) {
  scrcpy::ScrcpyStreamState state;
  {
    auto g = state.inner()->lock();
    g->status.ok = false;
    g->status.state = "error";
    g->status.error = "earlier failure";
    g->status.port = 4000;
    g->status.stopped_at_ms = 1;
  }
  auto s = state.stop();
  EXPECT_EQ(s.state, "stopped");
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.error, "earlier failure");
  EXPECT_EQ(s.port, std::nullopt);
  EXPECT_GT(*s.stopped_at_ms, 1u);
}

TEST(StreamStatus, PoisonedStartStopLockAnswersAtOnce) {
  scrcpy::ScrcpyStreamState state;
  scrcpy::testing::poison_start_stop_lock(state);
  testing_support::FakeAppHandle app;
  auto channel = std::make_shared<scrcpy_test::PageChannel>();
  auto s = state.start(app, "SIM0001", channel, {});
  EXPECT_EQ(s.error, "Screen stream state lock failed");
  EXPECT_TRUE(channel->messages().empty());
  EXPECT_EQ(state.stop().error, "Screen stream state lock failed");
  EXPECT_EQ(state.status().state, "stopped");  // the stream lock itself is fine
}

TEST(StreamEvents, EventListsNameFirstAndDataInDeclaredOrder) {
  using E = scrcpy::ScreenStreamEvent;
  const std::pair<E, const char*> cases[] = {
      {E::starting(41235), R"({"event":"starting","data":{"version":"3.3.4","port":41235}})"},
      {E::started(7), R"({"event":"started","data":{"version":"3.3.4","port":7,"control":true}})"},
      {E::video_codec("h264", 720, 1600), R"({"event":"videoCodec","data":{"codec":"h264","width":720,"height":1600}})"},
      {E::first_frame(500, 80), R"({"event":"firstFrame","data":{"bytesRead":500,"elapsedMs":80}})"},
      {E::stats(9, 3, 2, 1), R"({"event":"stats","data":{"bytesRead":9,"frames":3,"bytesPerSecond":2,"droppedFrames":1}})"},
      {E::error("boom"), R"({"event":"error","data":{"error":"boom","deviceProblem":null}})"},
      {E::error("boom", "gone"), R"({"event":"error","data":{"error":"boom","deviceProblem":"gone"}})"},
      {E::stopped(9, 3), R"({"event":"stopped","data":{"bytesRead":9,"frames":3}})"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.to_text(), text);
}

// ---- server look-up and command line ---------------------------------------------------

class ServerLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.clear("QUARNIX_SCRCPY_SERVER");
    app_.resources = dir_ / "res";
    std::filesystem::create_directories(app_.resources / "scrcpy");
  }
  void touch(const std::filesystem::path& p) { std::ofstream(p) << "jar"; }
  testing_support::Environment env_;
  TempDir dir_;
  testing_support::FakeAppHandle app_;
};

TEST_F(ServerLookup, VariableWinsAndAMissingFileIsAnErrorEvenWithAResource) {
  touch(app_.resources / "scrcpy" / "scrcpy-server-v3.3.4");
  auto missing = (dir_ / "nope.jar").string();
  env_.set("QUARNIX_SCRCPY_SERVER", missing);
  EXPECT_EQ(scrcpy::find_server(app_).error(), "QUARNIX_SCRCPY_SERVER is set, but the file does not exist: " + missing);
  touch(dir_ / "mine.bin");
  env_.set("QUARNIX_SCRCPY_SERVER", dir_ / "mine.bin");
  EXPECT_EQ(*scrcpy::find_server(app_), dir_ / "mine.bin");
}

TEST_F(ServerLookup, ResourceWithoutExtensionComesBeforeTheJar) {
  touch(app_.resources / "scrcpy" / "scrcpy-server-v3.3.4.jar");
  EXPECT_EQ(*scrcpy::find_server(app_), app_.resources / "scrcpy" / "scrcpy-server-v3.3.4.jar");
  touch(app_.resources / "scrcpy" / "scrcpy-server-v3.3.4");
  EXPECT_EQ(*scrcpy::find_server(app_), app_.resources / "scrcpy" / "scrcpy-server-v3.3.4");
}

TEST_F(ServerLookup, NotFoundNamesTheResourceFolderThisProgramReads) {
  auto r = scrcpy::find_server(app_);
  // The development tree may hold a server file; without one the advice names the real folder.
  if (!r)
    EXPECT_EQ(r.error(), "scrcpy-server-v3.3.4 not found. Set QUARNIX_SCRCPY_SERVER or place scrcpy-server-v3.3.4 under " +
                             (app_.resources / "scrcpy").string() + "/.");
}

TEST_F(ServerLookup, NotFoundNamesTheVariableAndTheFolderAndNeverLooksInTheWorkingFolder) {
  // A server file in the working folder must not be taken.
  auto cwd = std::filesystem::current_path();
  std::filesystem::create_directories(dir_ / "work" / "scrcpy");
  std::filesystem::create_directories(dir_ / "work" / "resources" / "scrcpy");
  touch(dir_ / "work" / "scrcpy" / "scrcpy-server-v3.3.4");
  touch(dir_ / "work" / "resources" / "scrcpy" / "scrcpy-server-v3.3.4");
  std::filesystem::current_path(dir_ / "work");
  app_.fail_folders = true;
  LogCapture logs;
  auto r = scrcpy::find_server(app_);
  std::filesystem::current_path(cwd);
  if (r) {
    // Only the development tree recorded at build time may answer.
    EXPECT_FALSE(r->string().starts_with((dir_ / "work").string())) << r->string();
  } else {
    EXPECT_EQ(r.error(),
              "scrcpy-server-v3.3.4 not found. Set QUARNIX_SCRCPY_SERVER or place scrcpy-server-v3.3.4 under "
              "resources/scrcpy/.");
  }
  EXPECT_TRUE(logs.contains(" scrcpy resource resolve failed: no such folder in this shell"));
}

TEST(ServerCommand, CarriesEveryOptionInOrder) {
  auto words = scrcpy::server_command({0, 0, 1}, 0x0000abcd);
  std::vector<std::string> want = {"shell", "CLASSPATH=/data/local/tmp/scrcpy-server-quarnix-v3.3.4.jar",
                                   "app_process", "/", "com.genymobile.scrcpy.Server", "3.3.4",
                                   "tunnel_forward=true", "log_level=debug", "audio=false", "control=true",
                                   "video_codec=h264", "cleanup=false", "clipboard_autosync=false",
                                   "send_device_meta=false", "send_dummy_byte=true",
                                   "video_codec_options=i-frame-interval=1", "downsize_on_error=true",
                                   "scid=0000abcd", "max_size=0", "max_fps=0", "video_bit_rate=1000000"};
  EXPECT_EQ(words, want);
  auto hi = scrcpy::server_command({1920, 60, 256}, 0x7fffffff);
  EXPECT_EQ(hi[17], "scid=7fffffff");
  EXPECT_EQ(hi[18], "max_size=1920");
  EXPECT_EQ(hi[19], "max_fps=60");
  EXPECT_EQ(hi[20], "video_bit_rate=256000000");
  EXPECT_EQ(scrcpy::socket_name(0x1f), "localabstract:scrcpy_0000001f");
  EXPECT_EQ(scrcpy::adb_args("", {"push"}), std::vector<std::string>{"push"});
  EXPECT_EQ(scrcpy::adb_args("S1", {"push"}), (std::vector<std::string>{"-s", "S1", "push"}));
}

// ---- sockets ----------------------------------------------------------------------------

struct Pair {
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ours = scrcpy::Socket(sv[0]);
    theirs = scrcpy::Socket(sv[1]);
    EXPECT_TRUE(ours.set_read_timeout(std::chrono::milliseconds(50)));
  }
  scrcpy::Socket ours, theirs;
};

TEST(SocketReads, FillTheBufferAcrossWritesAndNameTheirEnd) {
  std::atomic<bool> stop{false};
  {
    Pair p;
    std::thread w([&] {
      ::write(p.theirs.fd(), "abc", 3);
      std::this_thread::sleep_for(std::chrono::milliseconds(120));  // past a read time-out
      ::write(p.theirs.fd(), "defg", 4);
    });
    std::vector<std::uint8_t> buf(7);
    auto r = scrcpy::read_exact_interruptible(p.ours, buf, stop);
    w.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "abcdefg");
    p.theirs.close();
    auto end = scrcpy::read_exact_interruptible(p.ours, buf, stop);
    EXPECT_EQ(end.error().kind, scrcpy::IoError::Kind::EndOfStream);
    EXPECT_EQ(end.error().message, "stream ended");
    std::vector<std::uint8_t> none;
    EXPECT_TRUE(scrcpy::read_exact_interruptible(p.ours, none, stop));
  }
  {
    Pair p;
    std::vector<std::uint8_t> buf(1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    auto r = scrcpy::read_exact_interruptible_until(p.ours, buf, stop, deadline);
    EXPECT_EQ(r.error().kind, scrcpy::IoError::Kind::TimedOut);
    EXPECT_EQ(r.error().message, "read deadline reached");
    std::thread s([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop = true;
    });
    auto stopped = scrcpy::read_exact_interruptible(p.ours, buf, stop);
    s.join();
    EXPECT_EQ(stopped.error().kind, scrcpy::IoError::Kind::EndOfStream);
    EXPECT_EQ(stopped.error().message, "stream stopped");
  }
}

TEST(SocketConnect, TimesOutWithTheLastErrorAndRefusesAWrongDummyByte) {
  auto port = scrcpy::allocate_port();
  ASSERT_TRUE(port) << port.error();
  auto start = std::chrono::steady_clock::now();
  auto r = scrcpy::connect_stream(*port, std::chrono::milliseconds(400), "control");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(fmt::format("Timed out connecting to scrcpy control socket on 127.0.0.1:{} (", *port)))
      << r.error();
  EXPECT_NE(r.error().find("Connection refused"), std::string::npos) << r.error();

  // A listener on loopback that answers every connection with the byte 7.
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<int> accepted{0};
  std::atomic<bool> done{false};
  std::thread server([&] {
    while (!done) {
      pollfd pf{l, POLLIN, 0};
      if (::poll(&pf, 1, 50) <= 0) continue;
      int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted;
      ::write(c, "\x07", 1);
      ::close(c);
    }
  });
  scrcpy::testing::set_timing({std::chrono::milliseconds(1200), std::chrono::milliseconds(10000)});
  auto v = scrcpy::connect_video_stream(ntohs(a.sin_port));
  scrcpy::testing::set_timing({});
  done = true;
  server.join();
  ::close(l);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), fmt::format("Timed out waiting for scrcpy video forward handshake on 127.0.0.1:{} "
                                   "(unexpected forward dummy byte: 7)",
                                   ntohs(a.sin_port)));
  EXPECT_GE(accepted.load(), 2);  // tried again until the deadline
}

// ---- server log -------------------------------------------------------------------------

TEST(ServerLog, LinesAreTrimmedDecodedLossilyCappedAndThePipeDrainedToItsEnd) {
  auto state = std::make_shared<scrcpy::ScrcpyStreamState>();
  int out[2], err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  LogCapture logs;
  auto threads = scrcpy::spawn_server_log_readers(state->inner(), out[0], err[0]);
  ASSERT_EQ(threads.size(), 2u);
  std::string text = "  first line  \n\n   \nbad \xff\xfe bytes\n" + std::string(20000, 'x') + "\nlast";
  ASSERT_EQ(::write(out[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(out[1]);
  ASSERT_EQ(::write(err[1], "[server] ERROR: oops\n", 21), 21);
  ::close(err[1]);
  for (auto& t : threads) t.join();
  EXPECT_TRUE(logs.contains("scrcpy server stdout: first line"));
  EXPECT_TRUE(logs.contains("scrcpy server stdout: bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"));
  EXPECT_TRUE(logs.contains("scrcpy server stdout: " + std::string(8192, 'x')));
  EXPECT_TRUE(logs.contains("scrcpy server stdout: last"));
  EXPECT_TRUE(logs.contains("scrcpy server stderr: [server] ERROR: oops"));
  auto last = state->status().last_server_log;
  ASSERT_TRUE(last);
  EXPECT_TRUE(*last == "last" || *last == "[server] ERROR: oops") << *last;
}

TEST(VideoHeaders, CodecHeaderNamesTheCodecAndRefusesImplausibleSizes) {
  struct Case {
    std::array<std::uint8_t, 12> bytes;
    const char* codec;  // nullptr: refused
    const char* error;
  };
  const Case cases[] = {
      {{'h', '2', '6', '4', 0, 0, 4, 0x38, 0, 0, 9, 0x60}, "h264", nullptr},  // 1080 x 2400
      {{'h', '2', '6', '5', 0, 0, 0, 1, 0, 0, 0x40, 0}, "h265", nullptr},      // 1 x 16384: both limits in
      {{0, 'a', 'v', '1', 0, 0, 0x40, 0, 0, 0, 0, 1}, "av1", nullptr},
      {{'v', 'p', '8', ' ', 0, 0, 1, 0, 0, 0, 1, 0}, "unknown", nullptr},
      {{'h', '2', '6', '4', 0, 0, 0, 0, 0, 0, 1, 0}, nullptr, "scrcpy video size 0x256 is implausible"},
      {{'h', '2', '6', '4', 0, 0, 0x40, 1, 0, 0, 1, 0}, nullptr, "scrcpy video size 16385x256 is implausible"},
      {{'h', '2', '6', '4', 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, nullptr,
       "scrcpy video size 4294967295x4294967295 is implausible"},
  };
  for (const auto& c : cases) {
    auto h = scrcpy::parse_codec_header(c.bytes);
    if (!c.codec) {
      ASSERT_FALSE(h) << c.error;
      EXPECT_EQ(h.error(), c.error);
      continue;
    }
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->codec, c.codec);
  }
  auto first = scrcpy::parse_codec_header(cases[0].bytes);
  EXPECT_EQ(first->width, 1080u);
  EXPECT_EQ(first->height, 2400u);
}

TEST(VideoHeaders, PacketHeaderSizeWithinOneToTheLimit) {
  auto header = [](std::uint64_t word, std::uint32_t size) {
    std::array<std::uint8_t, 12> b{};
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(word >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    return b;
  };
  struct Case {
    std::uint64_t word;
    std::uint32_t size;
    bool accepted;
    bool config;
  };
  const Case cases[] = {
      {0, 1, true, false},
      {1ULL << 63, 40, true, true},
      {(1ULL << 62) | 123456, scrcpy::MAX_PACKET, true, false},  // a key frame is media, not configuration
      {0, 0, false, false},
      {0, scrcpy::MAX_PACKET + 1, false, false},
      {0, 0xffffffffu, false, false},
  };
  for (const auto& c : cases) {
    auto h = scrcpy::parse_packet_header(header(c.word, c.size));
    ASSERT_EQ(h.has_value(), c.accepted) << c.size;
    if (!c.accepted) {
      EXPECT_EQ(h.error(), fmt::format("Invalid scrcpy packet size: {}", c.size));
      continue;
    }
    EXPECT_EQ(h->word, c.word);
    EXPECT_EQ(h->size, c.size);
    EXPECT_EQ(h->config(), c.config);
  }
}

}  // namespace
