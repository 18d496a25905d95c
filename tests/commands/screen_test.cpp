// The screen and live-stream commands: the control-event checks on their own, then the
// screen size, a still frame and a whole stream from the simulated phone through the real
// adb client.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "fixture.hpp"
#include "scoped_env.hpp"
#include "eventually.hpp"
#include "simphone.hpp"
#include "util/crypto.hpp"

namespace {

using namespace std::chrono_literals;
using commands_test::Json;
using commands_test::Registry;
using testing_support::eventually;
using testing_support::SimPhone;

constexpr const char* SERIAL = "SIM0001";

using testing_support::Environment;

class Screen : public Registry {
 protected:
  void SetUp() override {
    Registry::SetUp();
    // Nothing may reach a real adb server: only the simulated phone's port counts.
    for (const char* name : {"ADB_SERVER_SOCKET", "ANDROID_SERIAL", "ANDROID_ADB_SERVER_ADDRESS", "ADB_DEVICE",
                             "QUARNIX_ADB", "ANDROID_ADB_SERVER_PORT"})
      env_.clear(name);
    server_file_ = tmp_ / "scrcpy-server.jar";
    std::ofstream(server_file_) << "server bytes";
    env_.set("QUARNIX_SCRCPY_SERVER", server_file_.string());
  }
  void TearDown() override {
    Registry::TearDown();
    phone_.reset();
  }
  void phone() {
    json_device_ = {{"serial", SERIAL}, {"size", {360, 800}}, {"scrcpy", {{"fps", 30}, {"gop", 10}}}};
    phone_ = std::make_unique<SimPhone>(Json{{"devices", {json_device_}}});
    for (const auto& [k, v] : phone_->env()) env_.set(k.c_str(), v);
  }
  std::string control(const std::string& payload) { return text("screen_control_event", payload); }

  Environment env_;
  std::filesystem::path server_file_;
  Json json_device_;
  std::unique_ptr<SimPhone> phone_;
};

TEST_F(Screen, ControlEventsAreCheckedInOrder) {
  struct Case {
    const char* dry_run;  // the stored setting as JSON text; nullptr: absent
    const char* payload;
    const char* answer;
  };
  const char* NOT_CONNECTED = R"({"error":"scrcpy control socket is not connected","native":true,"ok":false})";
  const Case cases[] = {
      {"true", R"({"eventType":"Touch","action":"down","x":1,"y":1,"width":9,"height":9})",
       R"({"error":"Unknown screen control event type: Touch","native":true,"ok":false})"},
      {"true", R"({"eventType":" key","keycode":"BACK"})",
       R"({"error":"Unknown screen control event type:  key","native":true,"ok":false})"},
      {"true", R"({"eventType":"key"})", R"({"error":"Missing keycode","ok":false})"},
      {"true", R"({"eventType":"key","keycode":null,"action":"down"})", R"({"error":"Missing keycode","ok":false})"},
      {"true", R"({"eventType":"touch","keycode":"BACK","x":1,"y":1,"width":9,"height":9})",
       R"({"error":"Missing touch action","ok":false})"},
      {"true", R"({"eventType":"touch","action":"tap"})", R"({"error":"Unknown touch action: tap","ok":false})"},
      {"true", R"({"eventType":"touch","action":"Down","x":1,"y":1,"width":9,"height":9})",
       R"({"error":"Unknown touch action: Down","ok":false})"},
      {"true", R"({"eventType":"touch","action":"up","x":1,"y":1,"width":9})",
       R"({"error":"Missing touch position or screen size","ok":false})"},
      {"true", R"({"eventType":"touch","action":"move","y":1,"width":9,"height":9})",
       R"({"error":"Missing touch position or screen size","ok":false})"},
      // Unsupported names are refused in dry run too, repeating the text as sent.
      {"true", R"({"eventType":"key","keycode":"back"})",
       R"({"error":"Unsupported keycode for scrcpy control: back","native":true,"ok":false})"},
      {"true", R"({"eventType":"key","keycode":"KEYCODE_back"})",
       R"({"error":"Unsupported keycode for scrcpy control: KEYCODE_back","native":true,"ok":false})"},
      // Dry run needs no stream.
      {"true", R"({"eventType":"key","keycode":"BACK"})",
       R"({"dry_run":true,"keycode":"BACK","native":true,"ok":true})"},
      {"true", R"({"eventType":"key","keycode":"KEYCODE_BACK"})",
       R"({"dry_run":true,"keycode":"KEYCODE_BACK","native":true,"ok":true})"},
      {"true", R"({"eventType":"touch","action":"down","x":-5,"y":3,"width":0,"height":65535})",
       R"({"action":"down","dry_run":true,"native":true,"ok":true,"x":-5,"y":3})"},
      // Only the JSON value true is dry run; without a stream nothing can be sent.
      {nullptr, R"({"eventType":"key","keycode":"HOME"})", NOT_CONNECTED},
      {"false", R"({"eventType":"touch","action":"cancel","x":1,"y":1,"width":9,"height":9})", NOT_CONNECTED},
      {R"("true")", R"({"eventType":"key","keycode":"BACK"})", NOT_CONNECTED},
      {"1", R"({"eventType":"key","keycode":"BACK"})", NOT_CONNECTED},
  };
  for (const auto& c : cases) {
    raw_->exec("DELETE FROM settings WHERE key = 'dry_run'");
    if (c.dry_run) set("dry_run", Json::parse(c.dry_run));
    EXPECT_EQ(control(c.payload), c.answer) << "dry_run " << (c.dry_run ? c.dry_run : "(absent)") << " " << c.payload;
  }
}

TEST_F(Screen, StatusStopAndAcknowledgementWithoutAStream) {
  Json status = json("get_screen_stream_status");
  EXPECT_EQ(status["state"], "stopped");
  EXPECT_EQ(status["running"], false);
  // The record's own JSON form: sorted members.
  auto keys = std::vector<std::string>();
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "bytesPerSecond");

  auto before = scrcpy::now_ms();
  Json stopped = json("stop_screen_stream");
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_GE(stopped["stoppedAtMs"].get<std::uint64_t>(), before);
  EXPECT_EQ(text("acknowledge_screen_video", R"({"streamId":12345,"sequence":99})"), "null");

  // A broken stream lock answers the lock-failure status, not a failed call.
  scrcpy::testing::poison_stream_lock(*state_->stream);
  Json broken = json("get_screen_stream_status");
  EXPECT_EQ(broken["state"], "error");
  EXPECT_EQ(broken["error"], "Screen stream state lock failed");
  EXPECT_EQ(control(R"({"eventType":"key","keycode":"BACK"})"),
            R"({"error":"Screen stream state lock failed","native":true,"ok":false})");
  state_.reset();  // the poisoned service is not stopped again
}

TEST_F(Screen, SizeAndStillFrameOfTheSelectedDevice) {
  phone();
  // Unicode white space around the stored serial is not part of it.
  set("adb_device", "\u3000SIM0001 ");
  EXPECT_EQ(text("get_screen_info"), R"({"height":800,"ok":true,"width":360})");

  Json frame = json("get_screen_frame");
  EXPECT_EQ(frame["ok"], true);
  EXPECT_EQ(frame["format"], "png");
  auto bytes = util::base64_decode(frame["frame"].get<std::string>());
  ASSERT_TRUE(bytes);
  auto direct = phone_->adb({"-s", SERIAL, "exec-out", "screencap", "-p"});
  ASSERT_EQ(direct.status, 0) << direct.err;
  EXPECT_EQ(bytes->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_TRUE(*bytes == direct.out) << "the frame is not the captured file";

  phone_->inject_fault({{"kind", "exit"}, {"match", "screencap"}, {"stderr", "no screen"}});
  EXPECT_EQ(text("get_screen_frame"), R"({"error":"Screen capture failed","ok":false})");
  phone_->clear_faults();

  set("adb_device", "NOSUCH01");
  EXPECT_EQ(text("get_screen_info"), R"({"error":"Screen info unavailable","ok":false})");
  EXPECT_EQ(text("get_screen_frame"), R"({"error":"Screen capture failed","ok":false})");
}

TEST_F(Screen, StreamToAChannelThenControlAndStop) {
  phone();
  set("adb_device", SERIAL);
  set("stream_max_size", 720);
  set("stream_bit_rate_mbps", 8);
  auto page = app_->add_channel("live");
  Json started = json("start_screen_stream", R"({"onEvent":"__CHANNEL__:live"})");
  ASSERT_EQ(started["state"], "waiting_video_metadata") << started.dump();
  EXPECT_FALSE(started.contains("serverFile")) << "only a failed start names the file";
  EXPECT_EQ(started["requestedQuality"], (Json{{"bitRateMbps", 8}, {"maxFps", 0}, {"maxSize", 720}}));
  ASSERT_TRUE(phone_->scrcpy_sessions().size() == 1u);
  EXPECT_EQ(phone_->scrcpy_sessions()[0]["options"]["max_size"], "720");

  // The page's channel gets the packets; acknowledging them keeps them coming.
  std::size_t acknowledged = 0;
  auto packets = [&] {
    std::size_t n = 0;
    for (const auto& m : page->messages()) {
      auto bytes = std::get_if<std::vector<std::uint8_t>>(&m);
      if (!bytes || bytes->size() < 32) continue;
      ++n;
      if (n <= acknowledged) continue;
      std::uint64_t seq = 0;
      for (int i = 16; i < 24; ++i) seq = (seq << 8) | (*bytes)[i];
      std::uint32_t id = 0;
      for (int i = 24; i < 28; ++i) id = (id << 8) | (*bytes)[i];
      EXPECT_EQ(text("acknowledge_screen_video", fmt::format(R"({{"streamId":{},"sequence":{}}})", id, seq)),
                "null");
      acknowledged = n;
    }
    return n;
  };
  ASSERT_TRUE(eventually([&] { return packets() >= 40; })) << packets();
  EXPECT_EQ(json("get_screen_stream_status")["state"], "streaming");

  EXPECT_EQ(control(R"({"eventType":"touch","action":"down","x":10,"y":20,"width":360,"height":800})"),
            R"({"action":"down","native":true,"ok":true,"x":10,"y":20})");
  EXPECT_EQ(control(R"({"eventType":"touch","action":"up","x":10,"y":20,"width":360,"height":800})"),
            R"({"action":"up","native":true,"ok":true,"x":10,"y":20})");
  EXPECT_EQ(control(R"({"eventType":"key","keycode":"KEYCODE_BACK"})"),
            R"({"keycode":"KEYCODE_BACK","native":true,"ok":true})");
  EXPECT_EQ(control(R"({"eventType":"key","keycode":"BACK"})"), R"({"keycode":"BACK","native":true,"ok":true})");
  Json sent;
  ASSERT_TRUE(eventually([&] {
    sent = phone_->scrcpy_sessions()[0]["control"];
    return sent.size() >= 6;
  })) << sent.dump();
  std::vector<std::string> names;
  std::vector<int> keys;
  for (const auto& m : sent) {
    names.push_back(m["name"]);
    if (m["name"] == "inject_keycode") keys.push_back(m["keycode"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"inject_touch_event", "inject_touch_event", "inject_keycode",
                                             "inject_keycode", "inject_keycode", "inject_keycode"}));
  EXPECT_EQ(keys, (std::vector<int>{4, 4, 4, 4}));

  // Another device selected: the viewer has to be reopened.
  set("adb_device", "R58N123ABC");
  EXPECT_EQ(control(R"({"eventType":"key","keycode":"HOME"})"),
            R"({"error":"The screen stream belongs to a different device. Reopen the viewer for the selected )"
            R"(device.","native":true,"ok":false})");

  Json stopped = json("stop_screen_stream");
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(phone_->call("forwards"), Json::array());
  set("adb_device", SERIAL);
  EXPECT_EQ(control(R"({"eventType":"key","keycode":"BACK"})"),
            R"({"error":"scrcpy control socket is not connected","native":true,"ok":false})");
}

TEST_F(Screen, AFailedStartIsAnAnswerAndReachesTheChannel) {
  phone();
  set("adb_device", SERIAL);
  phone_->inject_fault({{"kind", "fail"}, {"match", "push"}, {"stderr", "remote couldn't create file"}});
  auto page = app_->add_channel("c");
  Json status = json("start_screen_stream", R"({"onEvent":"__CHANNEL__:c"})");
  EXPECT_EQ(status["state"], "error");
  EXPECT_EQ(status["ok"], false);
  ASSERT_TRUE(status["error"].is_string());
  bool reported = false;
  for (const auto& m : page->messages())
    if (auto j = std::get_if<nlohmann::json>(&m)) reported = reported || (*j)["event"] == "error";
  EXPECT_TRUE(reported);
}

// A start that fails after the server file was found names that file and says whether it is
// an archive at all, so the page can tell a damaged file from a phone that is away.
TEST_F(Screen, AFailedStartNamesTheServerFileAndWhetherItIsAnArchive) {
  phone();
  set("adb_device", SERIAL);
  phone_->inject_fault({{"kind", "fail"}, {"match", "push"}, {"stderr", "remote couldn't create file"}});
  struct Case {
    std::string bytes;
    bool archive;
  } cases[] = {{"server bytes", false}, {"", false}, {"PK", false}, {std::string("PK\x03\x04rest of a jar", 17), true}};
  for (const auto& c : cases) {
    std::ofstream(server_file_, std::ios::binary | std::ios::trunc) << c.bytes;
    app_->add_channel("c");
    Json status = json("start_screen_stream", R"({"onEvent":"__CHANNEL__:c"})");
    ASSERT_EQ(status["ok"], false) << status.dump();
    EXPECT_EQ(status["serverFile"], (Json{{"archive", c.archive}, {"path", server_file_.string()}})) << c.bytes;
    EXPECT_TRUE(status["error"].is_string());
  }
  // No file found: the reason already says which one and where; no file fact.
  env_.set("QUARNIX_SCRCPY_SERVER", (tmp_ / "absent.jar").string());
  app_->add_channel("d");
  Json missing = json("start_screen_stream", R"({"onEvent":"__CHANNEL__:d"})");
  EXPECT_EQ(missing["ok"], false);
  EXPECT_FALSE(missing.contains("serverFile")) << missing.dump();
}

}  // namespace
