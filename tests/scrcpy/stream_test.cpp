// Whole live-screen streams against the simulated phone's scrcpy server, through the real
// adb client: push, forward, server start, both sockets, H.264 packets from ffmpeg, flow
// control, control messages, status and events, and every way a stream ends.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "adb.hpp"
#include "eventually.hpp"
#include "fake_host.hpp"
#include "page_channel.hpp"
#include "scoped_env.hpp"
#include "scrcpy.hpp"
#include "simphone.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using scrcpy_test::PageChannel;
using scrcpy_test::PagePacket;
using testing_support::eventually;
using testing_support::SimPhone;

constexpr const char* SERIAL = "SIM0001";

class LiveScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    server_file_ = dir_ / "scrcpy-server.jar";
    std::ofstream(server_file_) << "server bytes";
    env_.set("QUARNIX_SCRCPY_SERVER", server_file_);
  }
  void TearDown() override {
    state_.stop();
    scrcpy::testing::set_timing({});
  }

  void phone(json scrcpy_options = json::object()) {
    json dev = {{"serial", SERIAL}, {"size", {360, 800}}, {"scrcpy", scrcpy_options}};
    phone_ = std::make_unique<SimPhone>(json{{"devices", {dev}}});
    phone_->apply_env();
  }

  // A page; with `ack` it acknowledges every packet as soon as it has it.
  std::shared_ptr<PageChannel> page(bool ack) {
    auto c = std::make_shared<PageChannel>();
    if (ack) c->on_packet = [this](const PagePacket& p) { state_.acknowledge_video(p.stream_id, p.sequence); };
    return c;
  }

  scrcpy::ScreenStreamStatus start(const std::shared_ptr<PageChannel>& channel, scrcpy::StreamConfig config = {},
                                   std::string serial = SERIAL) {
    return state_.start(app_, serial, channel, config);
  }

  json forwards() { return phone_->call("forwards"); }
  json session(int index = -1) {
    json all = phone_->scrcpy_sessions();
    if (all.empty()) return nullptr;
    return index < 0 ? all[all.size() + index] : all[index];
  }
  bool state_is(const std::string& s) { return state_.status().state == s; }

  testing_support::Environment env_;
  testing_support::TempDir dir_;
  std::filesystem::path server_file_;
  std::unique_ptr<SimPhone> phone_;
  testing_support::FakeAppHandle app_;
  scrcpy::ScrcpyStreamState state_;
};

TEST_F(LiveScreen, StartsStreamsReportsAndStops) {
  phone();
  auto channel = page(true);
  auto s = start(channel, {0, 0, 8});
  ASSERT_TRUE(s.ok) << s.error.value_or("");
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.state, "waiting_video_metadata");
  EXPECT_TRUE(s.control_connected);
  ASSERT_TRUE(s.port);
  EXPECT_EQ(s.requested_quality, (scrcpy::StreamConfig{0, 0, 8}));
  EXPECT_TRUE(s.started_at_ms);
  EXPECT_FALSE(s.stopped_at_ms);

  // The server got the pushed file, the forward and its options.
  json info = session();
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info["classpath"], scrcpy::REMOTE_PATH);
  EXPECT_EQ(info["options"]["video_bit_rate"], "8000000");
  EXPECT_EQ(info["options"]["max_size"], "0");
  EXPECT_EQ(info["options"]["send_dummy_byte"], "true");
  std::string scid = info["options"]["scid"];
  ASSERT_EQ(scid.size(), 8u);
  EXPECT_LT(std::stoul(scid, nullptr, 16), 0x80000000ul);
  json fw = forwards();
  ASSERT_EQ(fw.size(), 1u);
  EXPECT_EQ(fw[0]["local"], fmt::format("tcp:{}", *s.port));
  EXPECT_EQ(fw[0]["remote"], "localabstract:scrcpy_" + scid);

  ASSERT_TRUE(channel->wait_event("stats")) << json(channel->event_names()).dump();
  auto codec = channel->event("videoCodec");
  ASSERT_TRUE(codec);
  EXPECT_EQ((*codec)["data"], json({{"codec", "h264"}, {"height", 800}, {"width", 360}}));
  auto now = state_.status();
  EXPECT_EQ(now.state, "streaming");
  EXPECT_EQ(now.video_codec, "h264");
  EXPECT_EQ(now.video_width, 360u);
  EXPECT_EQ(now.video_height, 800u);
  EXPECT_GT(now.frames, 0u);
  EXPECT_GT(now.bytes_per_second, 0u);
  EXPECT_TRUE(now.first_frame_ms);
  ASSERT_TRUE(now.last_server_log);
  EXPECT_TRUE(now.last_server_log->starts_with("[server] INFO: Device:")) << *now.last_server_log;
  auto stats = channel->event("stats");
  EXPECT_GT((*stats)["data"]["frames"].get<int>(), 0);
  EXPECT_EQ((*stats)["data"]["droppedFrames"], 0);

  // Packets: the configuration goes first, then the key frame; numbered from 1, one stream id.
  auto packets = channel->packets();
  ASSERT_GE(packets.size(), 3u);
  EXPECT_TRUE(packets[0].config());
  EXPECT_EQ(packets[0].pts, 0u);
  EXPECT_TRUE(packets[1].key());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].sequence, i + 1);
    EXPECT_EQ(packets[i].stream_id, packets[0].stream_id);
  }
  EXPECT_EQ(packets[0].payload[4] & 0x1F, 7);  // SPS

  auto stopped = state_.stop();
  EXPECT_EQ(stopped.state, "stopped");
  EXPECT_FALSE(stopped.running);
  EXPECT_TRUE(stopped.ok);
  EXPECT_FALSE(stopped.port);
  EXPECT_FALSE(stopped.control_connected);
  EXPECT_EQ(stopped.bytes_per_second, 0u);
  EXPECT_TRUE(stopped.stopped_at_ms);
  EXPECT_EQ(stopped.error, std::nullopt);
  auto names = channel->event_names();
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"starting", "started", "videoCodec", "firstFrame"}));
  EXPECT_EQ(names.back(), "stopped");
  EXPECT_TRUE(forwards().empty());
  EXPECT_TRUE(eventually([&] { return session()["state"] == "ended"; }));
  // The stored stream is gone: control has nothing to write to.
  EXPECT_EQ(state_.send_key(SERIAL, "HOME", false).error(), "scrcpy control socket is not connected");
}

TEST_F(LiveScreen, RestartWithAnotherSizeStopsTheFirstStreamCompletely) {
  phone();
  auto first = page(true);
  auto s1 = start(first, {400, 0, 64});
  ASSERT_TRUE(s1.ok) << s1.error.value_or("");
  ASSERT_TRUE(first->wait_event("firstFrame"));
  EXPECT_EQ((*first->event("videoCodec"))["data"], json({{"codec", "h264"}, {"height", 400}, {"width", 176}}));

  auto second = page(true);
  auto s2 = start(second, {640, 0, 64});
  ASSERT_TRUE(s2.ok) << s2.error.value_or("");
  ASSERT_TRUE(second->wait_event("firstFrame"));
  EXPECT_EQ((*second->event("videoCodec"))["data"], json({{"codec", "h264"}, {"height", 640}, {"width", 288}}));

  // The first stream had ended (its reader joined) before the second one began.
  auto old_messages = first->messages();
  ASSERT_FALSE(old_messages.empty());
  EXPECT_EQ(first->event_names().back(), "stopped");
  EXPECT_LE(old_messages.back().at, second->messages().front().at);
  json sessions = phone_->scrcpy_sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]["state"], "ended");
  EXPECT_EQ(sessions[1]["options"]["max_size"], "640");
  json fw = forwards();
  ASSERT_EQ(fw.size(), 1u);
  EXPECT_EQ(fw[0]["local"], fmt::format("tcp:{}", *s2.port));

  auto p1 = first->packets(), p2 = second->packets();
  EXPECT_NE(p1[0].stream_id, p2[0].stream_id);
  EXPECT_EQ(p2[0].sequence, 1u);
  // Acknowledgements for the old stream no longer count.
  state_.acknowledge_video(p1[0].stream_id, p1.back().sequence);
  EXPECT_EQ(state_.status().requested_quality, (scrcpy::StreamConfig{640, 0, 64}));
}

TEST_F(LiveScreen, ResolutionChangeSendsTheNewConfigurationBeforeTheNextKeyFrame) {
  phone();
  auto channel = page(true);
  ASSERT_TRUE(start(channel).ok);
  ASSERT_TRUE(channel->wait_event("firstFrame"));
  phone_->scrcpy_resize(800, 360);
  auto second_config = [&] {
    int configs = 0;
    for (auto& p : channel->packets()) configs += p.config();
    return configs >= 2;
  };
  ASSERT_TRUE(eventually(second_config));
  ASSERT_TRUE(channel->wait_packets(channel->packets().size() + 1));
  auto packets = channel->packets();
  std::size_t i = 1;
  while (!packets[i].config()) ++i;
  ASSERT_LT(i + 1, packets.size());
  EXPECT_TRUE(packets[i + 1].key());
  EXPECT_EQ(packets[i + 1].sequence, packets[i].sequence + 1);
  EXPECT_NE(packets[i].payload, packets[0].payload);
  EXPECT_EQ(session()["sizes"], json({{360, 800}, {800, 360}}));
  // The codec header is not repeated: the status keeps the size it started with.
  EXPECT_EQ(state_.status().video_width, 360u);
}

TEST_F(LiveScreen, FlowControlPausesAtSixteenPacketsAndResumesAtAKeyFrame) {
  phone();
  auto channel = page(false);
  ASSERT_TRUE(start(channel).ok);
  ASSERT_TRUE(channel->wait_packets(16));
  // Nothing acknowledged: a full second of video later there are still 16, and the stats
  // count what was dropped.
  ASSERT_TRUE(channel->wait_for([](const auto& ms) {
    for (auto& m : ms)
      if (m.json && (*m.json)["event"] == "stats" && (*m.json)["data"]["droppedFrames"].template get<int>() > 0)
        return true;
    return false;
  }));
  auto packets = channel->packets();
  ASSERT_EQ(packets.size(), 16u);
  EXPECT_GT(state_.status().dropped_frames, 0u);
  std::uint32_t id = packets[0].stream_id;

  // A foreign acknowledgement frees nothing.
  state_.acknowledge_video(id ^ 1, 16);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(channel->packets().size(), 16u);

  state_.acknowledge_video(id, 16);
  ASSERT_TRUE(channel->wait_packets(18));
  packets = channel->packets();
  EXPECT_TRUE(packets[16].config());
  EXPECT_EQ(packets[16].sequence, 17u);
  EXPECT_EQ(packets[16].payload, packets[0].payload);
  EXPECT_TRUE(packets[17].key());
  EXPECT_EQ(packets[17].sequence, 18u);
  auto dropped_before = state_.status().dropped_frames;
  EXPECT_GT(dropped_before, 0u);
}

TEST_F(LiveScreen, ControlMessagesArriveByteExact) {
  phone();
  auto channel = page(true);
  ASSERT_TRUE(start(channel).ok);
  auto epoch = adb::screen_epoch();

  auto down = state_.send_touch(SERIAL, scrcpy::TouchAction::Down, 180, 400, 360, 800, false);
  ASSERT_TRUE(down) << down.error();
  EXPECT_EQ(util::json::dump(*down), R"({"action":"down","native":true,"ok":true,"x":180,"y":400})");
  // A manual gesture is active: the engine's frame input is refused meanwhile.
  EXPECT_EQ(adb::frame_input(SERIAL, adb::screen_epoch(), adb::Tap{1, 1}, true)["ok"], false);
  ASSERT_TRUE(state_.send_touch(SERIAL, scrcpy::TouchAction::Move, 182, 402, 360, 800, false));
  // Surrounding blanks name the same device.
  ASSERT_TRUE(state_.send_touch("  SIM0001 ", scrcpy::TouchAction::Up, 182, 402, 360, 800, false));
  EXPECT_EQ(adb::frame_input(SERIAL, adb::screen_epoch(), adb::Tap{1, 1}, true)["ok"], true);
  auto key = state_.send_key(SERIAL, "KEYCODE_HOME", false);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(util::json::dump(*key), R"({"keycode":"KEYCODE_HOME","native":true,"ok":true})");
  ASSERT_TRUE(state_.send_key(SERIAL, "APP_SWITCH", false));
  EXPECT_EQ(adb::screen_epoch(), epoch + 5);

  // Another device's viewer sends nothing.
  EXPECT_EQ(state_.send_touch("OTHER1", scrcpy::TouchAction::Down, 1, 1, 360, 800, false).error(),
            "The screen stream belongs to a different device. Reopen the viewer for the selected device.");

  // type, action, pointer id, x, y, width, height, pressure, action button, buttons; then
  // type, action, key code, repeat, meta state.
  const std::vector<std::string> want = {
      "02" "00" "fffffffffffffffe" "000000b4" "00000190" "0168" "0320" "ffff" "00000001" "00000001",
      "02" "02" "fffffffffffffffe" "000000b6" "00000192" "0168" "0320" "ffff" "00000000" "00000001",
      "02" "01" "fffffffffffffffe" "000000b6" "00000192" "0168" "0320" "0000" "00000001" "00000000",
      "00" "00" "00000003" "00000000" "00000000",
      "00" "01" "00000003" "00000000" "00000000",
      "00" "00" "000000bb" "00000000" "00000000",
      "00" "01" "000000bb" "00000000" "00000000",
  };
  ASSERT_TRUE(eventually([&] { return session()["control"].size() >= want.size(); }));
  std::this_thread::sleep_for(200ms);
  json control = session()["control"];
  ASSERT_EQ(control.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(control[i]["hex"], want[i]) << i;
  EXPECT_EQ(control[0]["pointer_id"], 0xFFFFFFFFFFFFFFFEull);
  EXPECT_EQ(control[2]["action_name"], "up");
  EXPECT_EQ(control[2]["pressure"], 0);
  // The phone took it as one tap and two keys.
  json log = phone_->input_log();
  std::vector<json> scrcpy_inputs;
  for (auto& e : log)
    if (e["source"] == "scrcpy") scrcpy_inputs.push_back(e);
  ASSERT_EQ(scrcpy_inputs.size(), 3u);
  EXPECT_EQ(scrcpy_inputs[0]["kind"], "tap");
  EXPECT_EQ(scrcpy_inputs[1]["args"], json({"3"}));
  EXPECT_EQ(scrcpy_inputs[2]["args"], json({"187"}));
}

TEST_F(LiveScreen, StopReleasesAManualTouch) {
  phone();
  ASSERT_TRUE(start(page(true)).ok);
  ASSERT_TRUE(state_.send_touch(SERIAL, scrcpy::TouchAction::Down, 5, 5, 360, 800, false));
  EXPECT_EQ(adb::frame_input(SERIAL, adb::screen_epoch(), adb::Tap{1, 1}, true)["ok"], false);
  state_.stop();
  EXPECT_EQ(adb::frame_input(SERIAL, adb::screen_epoch(), adb::Tap{1, 1}, true)["ok"], true);
}

TEST_F(LiveScreen, FailedStartsSendOnlyWhatHappened) {
  phone();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string serial;
    std::vector<std::string> events;
    std::string error_prefix;
    std::string problem = {};  // how the phone's problem starts; empty while the phone is fine
  };
  auto missing = (dir_ / "missing.jar").string();
  std::vector<Case> cases = {
      {"bad serial", [] {}, "-s", {"error"}, "Invalid ADB device serial: "},
      {"missing server", [&] { env_.set("QUARNIX_SCRCPY_SERVER", missing); }, SERIAL, {"error"},
       "QUARNIX_SCRCPY_SERVER is set, but the file does not exist: " + missing},
      {"push refused",
       [&] {
         env_.set("QUARNIX_SCRCPY_SERVER", server_file_);
         phone_->inject_fault({{"kind", "fail"}, {"match", "push"}, {"stderr", "remote couldn't create file"}});
       },
       SERIAL, {"starting", "error"}, "adb push scrcpy-server failed (status=1): "},
      {"forward refused",
       [&] {
         phone_->clear_faults();
         phone_->inject_fault({{"kind", "fail"}, {"match", "forward:tcp"}, {"stderr", "cannot bind listener"}});
       },
       SERIAL, {"starting", "error"}, "adb forward scrcpy socket failed (status=1): "},
      {"phone unplugged",
       [&] {
         phone_->clear_faults();
         phone_->remove_device(SERIAL);
       },
       SERIAL, {"starting", "error"}, "adb push scrcpy-server failed (status=1): ",
       "USB device SIM0001 is not connected or not authorized. "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto channel = page(true);
    auto s = start(channel, {}, c.serial);
    EXPECT_FALSE(s.ok);
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.state, "error");
    ASSERT_TRUE(s.error);
    EXPECT_TRUE(s.error->starts_with(c.error_prefix)) << *s.error;
    EXPECT_EQ(channel->event_names(), c.events);
    EXPECT_EQ((*channel->event("error"))["data"]["error"], *s.error);
    const json said = (*channel->event("error"))["data"]["deviceProblem"];
    if (c.problem.empty()) {
      EXPECT_TRUE(said.is_null()) << said.dump();
    } else {
      EXPECT_TRUE(said.is_string() && said.get<std::string>().starts_with(c.problem)) << said.dump();
    }
    EXPECT_EQ(s.to_json()["deviceProblem"], said);
    EXPECT_TRUE(s.stopped_at_ms);
    EXPECT_TRUE(forwards().empty());
  }
  phone_->clear_faults();
}

TEST_F(LiveScreen, HandshakeTimeLimitLeavesNoForwardAndNoServer) {
  phone({{"mode", "silent"}});
  scrcpy::testing::set_timing({1500ms, 10000ms});
  auto channel = page(true);
  auto begin = std::chrono::steady_clock::now();
  auto s = start(channel);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  ASSERT_TRUE(s.error);
  EXPECT_TRUE(s.error->starts_with(fmt::format("Timed out waiting for scrcpy video forward handshake on 127.0.0.1:{} (",
                                               *state_.status().port)))
      << *s.error;
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(channel->event_names(), (std::vector<std::string>{"starting", "error"}));
  EXPECT_TRUE(forwards().empty());
  EXPECT_TRUE(eventually([&] { return session()["state"] == "ended"; }));
}

TEST_F(LiveScreen, CodecHeaderTimeLimitEndsTheStreamWithTheLastServerLog) {
  phone({{"mode", "no_header"}});
  scrcpy::testing::set_timing({5000ms, 1500ms});
  auto channel = page(true);
  auto s = start(channel);
  ASSERT_TRUE(s.ok) << s.error.value_or("");
  ASSERT_TRUE(channel->wait_event("error"));
  auto e = channel->event("error");
  std::string msg = (*e)["data"]["error"];
  EXPECT_TRUE(msg.starts_with("timed out waiting for scrcpy video metadata; Android server did not write the codec "
                              "header; last server log: [server] INFO: Device:"))
      << msg;
  EXPECT_EQ(channel->event_names(), (std::vector<std::string>{"starting", "started", "error"}));
  ASSERT_TRUE(eventually([&] { return state_is("error"); }));
  auto st = state_.status();
  EXPECT_FALSE(st.ok);
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.error, msg);
  EXPECT_FALSE(st.control_connected);
  EXPECT_TRUE(forwards().empty());
  EXPECT_TRUE(eventually([&] { return session()["state"] == "ended"; }));
}

TEST_F(LiveScreen, StopBeforeTheCodecHeaderEndsQuietly) {
  phone({{"mode", "no_header"}});
  auto channel = page(true);
  ASSERT_TRUE(start(channel).ok);
  ASSERT_TRUE(channel->wait_event("started"));
  auto begin = std::chrono::steady_clock::now();
  auto s = state_.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  EXPECT_EQ(s.state, "stopped");
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(channel->event_names(), (std::vector<std::string>{"starting", "started"}));
  EXPECT_TRUE(forwards().empty());
}

TEST_F(LiveScreen, SerialWithBlanksIsTheDeviceForEveryStepUpToTheStop) {
  phone({{"mode", "no_header"}});
  auto channel = page(true);
  ASSERT_TRUE(start(channel, {}, "  SIM0001 ").ok);
  ASSERT_TRUE(channel->wait_event("started"));
  EXPECT_EQ(forwards().size(), 1u);
  // The quiet reader leaves the forward to the stop, which must name the device as adb knows it.
  EXPECT_EQ(state_.stop().state, "stopped");
  EXPECT_TRUE(forwards().empty());
}

TEST_F(LiveScreen, ServerDeathMidStreamIsReportedAndKeptUntilTheNextStart) {
  phone();
  auto channel = page(true);
  ASSERT_TRUE(start(channel).ok);
  ASSERT_TRUE(channel->wait_event("firstFrame"));
  phone_->call("scrcpy_end", {{"serial", SERIAL}});
  ASSERT_TRUE(channel->wait_event("error"));
  std::string msg = (*channel->event("error"))["data"]["error"];
  EXPECT_TRUE(msg == "scrcpy video header read failed: stream ended" ||
              msg == "scrcpy video packet read failed: stream ended")
      << msg;
  EXPECT_EQ(channel->event_names().back(), "error");
  ASSERT_TRUE(eventually([&] { return state_is("error"); }));
  auto st = state_.status();
  EXPECT_FALSE(st.ok);
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.error, msg);
  // The phone is still there: nothing is said about it, the stream's reason stands alone.
  EXPECT_EQ(st.device_problem, std::nullopt);
  EXPECT_TRUE((*channel->event("error"))["data"]["deviceProblem"].is_null());
  EXPECT_GT(st.frames, 0u);
  EXPECT_TRUE(forwards().empty());

  // Stopping afterwards keeps the error; the next start resets it.
  auto stopped = state_.stop();
  EXPECT_EQ(stopped.state, "stopped");
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.error, msg);
  auto again = page(true);
  auto s = start(again);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(s.frames, 0u);
  EXPECT_TRUE(again->wait_event("firstFrame"));
}

TEST_F(LiveScreen, PageClosingTheChannelEndsTheStream) {
  phone();
  auto channel = page(true);
  ASSERT_TRUE(start(channel).ok);
  ASSERT_TRUE(channel->wait_event("firstFrame"));
  channel->close();
  ASSERT_TRUE(eventually([&] { return state_is("error"); }));
  EXPECT_EQ(state_.status().error, "scrcpy video channel closed");
  EXPECT_TRUE(forwards().empty());
}

// A page that stopped reading without cancelling: the shell's send blocks until the channel
// is closed.
class StalledPage : public PageChannel {
 public:
  std::expected<void, std::string> send_bytes(std::span<const std::uint8_t> b) override {
    std::unique_lock l(m_);
    if (++sent_ > 3) cv_.wait(l, [&] { return closed_; });
    if (closed_) return std::unexpected(std::string("channel closed"));
    l.unlock();
    return PageChannel::send_bytes(b);
  }
  void close() override {
    {
      std::lock_guard l(m_);
      closed_ = true;
    }
    cv_.notify_all();
    PageChannel::close();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int sent_ = 0;
  bool closed_ = false;
};

TEST_F(LiveScreen, StopDoesNotWaitForeverOnAPageThatStoppedReading) {
  phone();
  auto channel = std::make_shared<StalledPage>();
  ASSERT_TRUE(start(channel).ok);
  ASSERT_TRUE(channel->wait_packets(3));
  std::this_thread::sleep_for(300ms);  // the reader is now blocked in its send
  auto begin = std::chrono::steady_clock::now();
  auto s = state_.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, scrcpy::READER_GRACE + 2s);
  EXPECT_EQ(s.state, "stopped");
  EXPECT_TRUE(channel->is_closed());
  EXPECT_TRUE(forwards().empty());
}

TEST_F(LiveScreen, StatusAnswersAtOnceWhileAStartIsStillPushing) {
  phone();
  phone_->inject_fault({{"kind", "delay"}, {"match", "push"}, {"seconds", 2}});
  auto channel = page(true);
  std::thread starter([&] { start(channel); });
  // The state reads "starting_server" from the start; the push begins once the port is chosen.
  EXPECT_TRUE(eventually(
      [&] {
        auto now = state_.status();
        return now.state == "starting_server" && now.port.has_value();
      },
      5s));
  auto begin = std::chrono::steady_clock::now();
  auto s = state_.status();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 100ms);
  EXPECT_EQ(s.state, "starting_server");
  EXPECT_TRUE(s.port);  // chosen before the push
  EXPECT_EQ(channel->event_names(), std::vector<std::string>{"starting"});
  starter.join();
  EXPECT_TRUE(state_.status().running);
}

// What the server writes first decides whether anything reaches the page.
TEST_F(LiveScreen, CodecHeaderAndPacketSizesFromABrokenServer) {
  struct Case {
    std::string name;
    json options;
    std::optional<std::string> error;  // none: the stream goes on to its first frame
    std::string codec = "h264";
  };
  const Case cases[] = {
      {"unknown codec", {{"codec_header", {0x12345678, 360, 800}}}, std::nullopt, "unknown"},
      {"zero width", {{"codec_header", {0x68323634, 0, 800}}}, "scrcpy video size 0x800 is implausible"},
      {"zero height", {{"codec_header", {0x68323634, 360, 0}}}, "scrcpy video size 360x0 is implausible"},
      {"too tall", {{"codec_header", {0x68323634, 360, 16385}}}, "scrcpy video size 360x16385 is implausible"},
      {"empty packet", {{"packet_size", 0}}, "Invalid scrcpy packet size: 0"},
      {"packet too large", {{"packet_size", 33554433}}, "Invalid scrcpy packet size: 33554433"},
      {"largest packet", {{"packet_size", 33554432}}, std::nullopt},
  };
  phone();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json options = {{"codec_header", nullptr}, {"packet_size", nullptr}};
    options.update(c.options);
    phone_->update({{"scrcpy", options}});
    auto channel = page(true);
    ASSERT_TRUE(start(channel).ok);
    if (c.error) {
      ASSERT_TRUE(channel->wait_event("error"));
      EXPECT_EQ((*channel->event("error"))["data"]["error"], *c.error);
      ASSERT_TRUE(eventually([&] { return state_is("error"); }));
      EXPECT_EQ(state_.status().error, c.error);
      bool sized = c.name.find("packet") != std::string::npos;
      std::vector<std::string> events = {"starting", "started", "error"};
      if (sized) events.insert(events.begin() + 2, "videoCodec");
      EXPECT_EQ(channel->event_names(), events);
      if (!sized) EXPECT_EQ(state_.status().video_width, std::nullopt);
      EXPECT_TRUE(forwards().empty());
    } else {
      ASSERT_TRUE(channel->wait_event("firstFrame"));
      EXPECT_EQ((*channel->event("videoCodec"))["data"]["codec"], c.codec);
    }
    state_.stop();
  }
}

TEST_F(LiveScreen, TouchAfterTheServerClosedItsControlConnectionFails) {
  phone();
  auto channel = page(true);
  ASSERT_TRUE(start(channel).ok);
  ASSERT_TRUE(channel->wait_event("firstFrame"));
  auto control = state_.control_for_device(SERIAL);
  ASSERT_TRUE(control) << control.error();
  phone_->call("scrcpy_end", {{"serial", SERIAL}});
  ASSERT_TRUE(eventually([&] { return (*control)->peer_closed.load(); }));
  auto touch = state_.send_touch(SERIAL, scrcpy::TouchAction::Move, 5, 5, 360, 800, false);
  ASSERT_FALSE(touch);
  EXPECT_EQ(touch.error(), "scrcpy control send failed: the server closed the control connection");
  auto key = state_.send_key(SERIAL, "BACK", false);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), "scrcpy control send failed: the server closed the control connection");
  state_.stop();
  EXPECT_NE(adb::screen_epoch(), adb::NO_EPOCH);
}

}  // namespace
