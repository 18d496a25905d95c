// The capture job: decoding every layout the device link delivers, the foreground evidence
// from the simulated phone, and the rate-limited connection repair on an injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <opencv2/imgproc.hpp>
#include <thread>
#include "util/png.hpp"

#include "adb.hpp"
#include "eventually.hpp"
#include "recording.hpp"

namespace engine_tests {
namespace {

using namespace std::chrono_literals;
using game_state::AppVisibility;

// A 3 x 2 picture whose four corners differ in every channel.
struct Corners {
  cv::Vec3b tl{10, 20, 30}, tr{40, 50, 60}, bl{70, 80, 90}, br{100, 110, 120};  // B, G, R
};

std::string raw(adb::RawFormat format, const Corners& c, int width = 3, int height = 2) {
  std::string out;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      cv::Vec3b bgr = y == 0 ? (x == 0 ? c.tl : x == width - 1 ? c.tr : cv::Vec3b{1, 2, 3})
                             : (x == 0 ? c.bl : x == width - 1 ? c.br : cv::Vec3b{1, 2, 3});
      auto put = [&](int v) { out.push_back(char(v)); };
      switch (format) {
        case adb::RawFormat::Rgba: put(bgr[2]), put(bgr[1]), put(bgr[0]), put(255); break;
        case adb::RawFormat::Rgb: put(bgr[2]), put(bgr[1]), put(bgr[0]); break;
        case adb::RawFormat::Bgra: put(bgr[0]), put(bgr[1]), put(bgr[2]), put(255); break;
      }
    }
  return out;
}

TEST(Decode, EveryLayoutGivesTheSameBgrCorners) {
  const Corners c;
  cv::Mat png_source(2, 3, CV_8UC3, cv::Scalar(1, 2, 3));
  png_source.at<cv::Vec3b>(0, 0) = c.tl;
  png_source.at<cv::Vec3b>(0, 2) = c.tr;
  png_source.at<cv::Vec3b>(1, 0) = c.bl;
  png_source.at<cv::Vec3b>(1, 2) = c.br;
  std::vector<unsigned char> png;
  png = util::png::encode(png_source);
  struct Case {
    const char* what;
    adb::Screen screen;
  };
  const Case cases[] = {
      {"RGBA", adb::RawScreen{raw(adb::RawFormat::Rgba, c), 3, 2, adb::RawFormat::Rgba}},
      {"RGB", adb::RawScreen{raw(adb::RawFormat::Rgb, c), 3, 2, adb::RawFormat::Rgb}},
      {"BGRA", adb::RawScreen{raw(adb::RawFormat::Bgra, c), 3, 2, adb::RawFormat::Bgra}},
      {"PNG", adb::PngScreen{std::string(png.begin(), png.end())}},
  };
  for (const auto& k : cases) {
    auto image = engine::decode_screen(k.screen);
    ASSERT_TRUE(image) << k.what;
    ASSERT_EQ(image->size(), cv::Size(3, 2)) << k.what;
    EXPECT_EQ(image->at<cv::Vec3b>(0, 0), c.tl) << k.what;
    EXPECT_EQ(image->at<cv::Vec3b>(0, 2), c.tr) << k.what;
    EXPECT_EQ(image->at<cv::Vec3b>(1, 0), c.bl) << k.what;
    EXPECT_EQ(image->at<cv::Vec3b>(1, 2), c.br) << k.what;
  }
}

TEST(Decode, BuffersOfTheWrongSizeAndBrokenPngGiveNoFrame) {
  const Corners c;
  std::string rgba = raw(adb::RawFormat::Rgba, c);
  struct Case {
    const char* what;
    adb::Screen screen;
  };
  const Case cases[] = {
      {"one byte short", adb::RawScreen{rgba.substr(1), 3, 2, adb::RawFormat::Rgba}},
      {"one byte long", adb::RawScreen{rgba + "x", 3, 2, adb::RawFormat::Rgba}},
      {"width that does not divide", adb::RawScreen{rgba, 4, 2, adb::RawFormat::Rgba}},
      {"RGBA bytes called RGB", adb::RawScreen{rgba, 3, 2, adb::RawFormat::Rgb}},
      {"a size that overflows 32 bits", adb::RawScreen{rgba, 65536, 65536, adb::RawFormat::Rgba}},
      {"zero width", adb::RawScreen{"", 0, 2, adb::RawFormat::Rgba}},
      {"not a PNG", adb::PngScreen{"\x89PNG but not really"}},
      {"empty PNG", adb::PngScreen{""}},
  };
  for (const auto& k : cases) EXPECT_FALSE(engine::decode_screen(k.screen)) << k.what;
}

TEST(Decode, FullSizeRawFrame) {
  const std::uint32_t w = 1080, h = 2400;
  std::string pixels(std::size_t(w) * h * 4, '\x40');
  auto image = engine::decode_screen(adb::RawScreen{pixels, w, h, adb::RawFormat::Rgba});
  ASSERT_TRUE(image);
  EXPECT_EQ(image->rows, 2400);
  EXPECT_EQ(image->cols, 1080);
}

// A noisy full-size picture in every raw layout, the header bytes in front as a capture keeps
// them: the grey image made straight from the device's pixels is exactly the grey of the BGR
// image (the values every reader was tuned on), and the BGR image is exact.
TEST(Decode, GreyStraightFromTheDevicePixelsEqualsGreyOfTheColourImage) {
  cv::Mat bgr(2400, 1080, CV_8UC3);
  cv::randu(bgr, 0, 256);
  cv::Mat expected_grey;
  cv::cvtColor(bgr, expected_grey, cv::COLOR_BGR2GRAY);
  struct Layout {
    adb::RawFormat format;
    int code;
    std::size_t header;
  };
  for (auto [format, code, header] : {Layout{adb::RawFormat::Rgba, cv::COLOR_BGR2RGBA, 12},
                                      Layout{adb::RawFormat::Rgb, cv::COLOR_BGR2RGB, 16},
                                      Layout{adb::RawFormat::Bgra, cv::COLOR_BGR2BGRA, 0}}) {
    cv::Mat device;
    cv::cvtColor(bgr, device, code);
    adb::RawScreen raw{std::string(header, '\x07') +
                           std::string(reinterpret_cast<const char*>(device.data), device.total() * device.elemSize()),
                       1080, 2400, format, header};
    engine::FrameBuffers buffers;
    auto decoded = engine::decode_screen(raw, buffers);
    ASSERT_TRUE(decoded) << int(format);
    EXPECT_EQ(cv::norm(decoded->color, bgr, cv::NORM_INF), 0.0) << int(format);
    EXPECT_EQ(cv::norm(decoded->grey, expected_grey, cv::NORM_INF), 0.0) << int(format);
  }
}

// Frame-sized images are written again only when nothing holds them: a frame a job or a
// comparison still keeps is never overwritten by the next capture, and a released one is reused.
TEST(Decode, KeptImagesAreReusedOnlyOnceReleased) {
  auto screen_of = [](unsigned char value) {
    return adb::RawScreen{std::string(std::size_t(6) * 4 * 4, char(value)), 6, 4, adb::RawFormat::Rgba};
  };
  engine::FrameBuffers buffers;
  auto first = engine::decode_screen(screen_of(10), buffers);
  ASSERT_TRUE(first);
  const uchar* first_pixels = first->color.data;
  auto second = engine::decode_screen(screen_of(20), buffers);
  ASSERT_TRUE(second);
  EXPECT_NE(second->color.data, first_pixels);
  EXPECT_EQ(first->color.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 10, 10));
  EXPECT_EQ(first->grey.at<uchar>(3, 5), 10);
  first.reset();
  auto third = engine::decode_screen(screen_of(30), buffers);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->color.data, first_pixels);
  EXPECT_EQ(second->color.at<cv::Vec3b>(0, 0), cv::Vec3b(20, 20, 20));
  EXPECT_EQ(third->color.at<cv::Vec3b>(0, 0), cv::Vec3b(30, 30, 30));
}

class CaptureJob : public EngineTest {
 protected:
  std::uint32_t drops() {
    auto day = health::testing::held_day();
    return day ? day->counts.device.adb_drops : 0;
  }
  engine::runtime::Key key{"SIM0001", "com.TechTreeGames.TheTower", 1, 1};
};

// An engine clock whose first reading is `start` and every later one `start + gap`: the
// foreground is read at `start`, and everything after it (the capture's stamps, its end)
// happens `gap` later. It starts far from the real steady clock, so a stamp taken from that
// clock shows at once.
class JumpClock : public automations::Clock {
 public:
  JumpClock(automations::Instant start, std::chrono::milliseconds gap) : start_(start), gap_(gap) {}
  automations::Instant now() const override { return read_.exchange(true) ? start_ + gap_ : start_; }
  automations::UtcTime utc() const override { return automations::UtcTime(std::chrono::seconds(1'773'144'000)); }

 private:
  automations::Instant start_;
  std::chrono::milliseconds gap_;
  mutable std::atomic<bool> read_{false};
};

TEST_F(CaptureJob, ForegroundEvidenceFromThePhone) {
  phone->update({{"foreground", {{"package", "com.TechTreeGames.TheTower"},
                                  {"activity", "com.unity3d.player.UnityPlayerActivity"}}}});
  const JumpClock still(clock->now(), 0ms);
  auto front = engine::capture_with_focus("SIM0001", "com.TechTreeGames.TheTower", still);
  ASSERT_TRUE(front.frame);
  EXPECT_EQ(front.frame->image.size(), cv::Size(1080, 2400));
  EXPECT_EQ(front.frame->grey.type(), CV_8UC1);
  EXPECT_EQ(front.frame->screen_epoch, adb::screen_epoch());
  ASSERT_TRUE(front.focus);
  EXPECT_EQ(front.focus->value, AppVisibility::foreground);
  EXPECT_EQ(front.focus->source, "android_window_focus");

  const JumpClock again(clock->now(), 0ms);
  auto other = engine::capture_with_focus("SIM0001", "com.example.other", again);
  ASSERT_TRUE(other.frame);
  ASSERT_TRUE(other.focus);
  EXPECT_EQ(other.focus->value, AppVisibility::background);
}

// A foldable lists its cover screen's home before the main screen: the game on the main
// screen is in front, and a lock screen over it is not.
TEST_F(CaptureJob, ForegroundEvidenceOnAFoldable) {
  phone->update({{"foreground", {{"package", "com.TechTreeGames.TheTower"},
                                  {"activity", "com.unity3d.player.UnityPlayerActivity"}}},
                 {"cover_display",
                  {{"package", "com.android.systemui"}, {"activity", "com.android.systemui.subscreen.SubHomeActivity"}}}});
  const JumpClock still(clock->now(), 0ms);
  auto front = engine::capture_with_focus("SIM0001", "com.TechTreeGames.TheTower", still);
  ASSERT_TRUE(front.frame);
  ASSERT_TRUE(front.focus);
  EXPECT_EQ(front.focus->value, AppVisibility::foreground);

  phone->update({{"locked", true}, {"unlock", "never"}});
  const JumpClock locked(clock->now(), 0ms);
  auto covered = engine::capture_with_focus("SIM0001", "com.TechTreeGames.TheTower", locked);
  ASSERT_TRUE(covered.focus);
  EXPECT_EQ(covered.focus->value, AppVisibility::background);
}

TEST_F(CaptureJob, TheFrameIsStampedOnTheEnginesClockAndStaleFocusIsDropped) {
  phone->update({{"foreground", {{"package", "com.TechTreeGames.TheTower"},
                                  {"activity", "com.unity3d.player.UnityPlayerActivity"}}}});
  struct Case {
    const char* what;
    std::chrono::milliseconds gap;
    bool raw_fails;
    bool focus;
  } cases[] = {
      {"a capture that ends 2 s after the focus was read keeps it", 2000ms, false, true},
      {"one that ends later drops it", 2001ms, false, false},
      // The PNG capture after a failed raw one reads the focus again at its own start.
      {"a fall-back to PNG measures from its own start", 2001ms, true, true},
  };
  for (const auto& c : cases) {
    if (c.raw_fails) phone->inject_fault({{"kind", "exit"}, {"match", "screencap \\| gzip"}, {"code", 1}, {"times", 1}});
    const JumpClock engine_clock(clock->now(), c.gap);
    auto out = engine::capture_with_focus("SIM0001", "com.TechTreeGames.TheTower", engine_clock);
    ASSERT_TRUE(out.frame) << c.what;
    // Every instant the frame's age is measured against comes from the engine's clock.
    EXPECT_EQ(out.frame->captured_at, clock->now() + c.gap) << c.what;
    EXPECT_EQ(out.focus.has_value(), c.focus) << c.what;
    EXPECT_EQ(adb::last_capture_status()->second["method"] == "exec-out-gzip", !c.raw_fails) << c.what;
  }
}

TEST_F(CaptureJob, AHeldGestureGivesNoFrameAndNoDrop) {
  adb::testing::set_screen_epoch(adb::NO_EPOCH);
  auto outcome = engine::capture_with_focus("SIM0001", "com.TechTreeGames.TheTower", *clock);
  adb::testing::set_screen_epoch(5);
  EXPECT_FALSE(outcome.frame);
  EXPECT_TRUE(outcome.own_input);
}

TEST_F(CaptureJob, RepairAtMostEvery30SecondsAndNeverForOurOwnInput) {
  engine::runtime::CaptureJobRunner runner(clock);
  bool own = false;
  runner.capture = [&](std::string_view, std::string_view) {
    engine::CaptureOutcome out;
    out.own_input = own;
    return out;
  };
  struct Step {
    std::chrono::seconds at;
    std::uint32_t drops;
  };
  const auto start = clock->now();
  for (const Step& s : {Step{0s, 1}, Step{10s, 1}, Step{31s, 2}}) {
    clock->set(start + s.at);
    auto result = runner(engine::runtime::CaptureJob{key, nullptr});
    EXPECT_EQ(result.key, key);
    EXPECT_FALSE(result.capture);
    EXPECT_EQ(drops(), s.drops) << "at " << s.at.count() << " s";
  }
  own = true;
  clock->set(start + 100s);
  (void)runner(engine::runtime::CaptureJob{key, nullptr});
  EXPECT_EQ(drops(), 2u) << "an input of ours is no lost device";
}

TEST_F(CaptureJob, APhoneTakenAwayIsToldOnceAndItsReturnClearsIt) {
  auto watch = std::make_shared<engine::DeviceWatch>(app);
  engine::runtime::CaptureJobRunner runner(clock, watch);
  auto told = [&] {
    std::vector<std::string> out;
    for (auto& [name, payload] : app->events())
      if (name == "engine-event") out.push_back(payload["event"].get<std::string>());
    return out;
  };
  ASSERT_TRUE(runner(engine::runtime::CaptureJob{key, nullptr}).capture);
  EXPECT_FALSE(watch->problem());
  EXPECT_TRUE(told().empty()) << "a phone that was always there is no news";

  const Json device = testing_support::SimPhone::default_scenario()["devices"][0];
  phone->remove_device("SIM0001");
  for (int i = 0; i < 3; ++i) {
    clock->advance(1s);
    EXPECT_FALSE(runner(engine::runtime::CaptureJob{key, nullptr}).capture);
  }
  ASSERT_TRUE(watch->problem());
  EXPECT_NE(watch->problem()->find("SIM0001 is not connected"), std::string::npos) << *watch->problem();
  EXPECT_EQ(told(), std::vector<std::string>{"device_unavailable"});
  EXPECT_EQ(app->events().back().second["error"], *watch->problem()) << "the reason travels with the news";

  phone->add_device(device);
  clock->advance(1s);
  ASSERT_TRUE(runner(engine::runtime::CaptureJob{key, nullptr}).capture);
  EXPECT_FALSE(watch->problem());
  EXPECT_EQ(told(), (std::vector<std::string>{"device_unavailable", "device_available"}));
}

TEST_F(CaptureJob, AFrameMakesASharedCaptureWithItsKeyAndTiming) {
  engine::runtime::CaptureJobRunner runner(automations::system_clock());
  auto result = runner(engine::runtime::CaptureJob{key, nullptr});
  ASSERT_TRUE(result.capture);
  EXPECT_EQ(result.capture->key, key);
  EXPECT_EQ(result.capture->detections(), nullptr) << "no model, no detections";
  auto day = health::testing::held_day();
  ASSERT_TRUE(day);
  EXPECT_EQ(day->counts.device.adb_drops, 0u);
}

const std::string OFFLINE = "Device SIM0001 is offline. Reconnect its data cable or restart the device, then check ADB again.";
const std::string NOT_ANSWERING = "Phone SIM0001 is not answering. Check its cable or Wi-Fi connection.";

// The phone goes offline a second after a repair found it well: the device list names it at
// the next reason check, 5 s on, not at the next repair 30 s on, and no repair runs meanwhile.
TEST_F(CaptureJob, APhoneLostRightAfterARepairIsNamedWithinSeconds) {
  auto watch = std::make_shared<engine::DeviceWatch>(app);
  engine::runtime::CaptureJobRunner runner(clock, watch);
  runner.capture = [](std::string_view, std::string_view) { return engine::CaptureOutcome{}; };
  EXPECT_FALSE(runner(engine::runtime::CaptureJob{key, nullptr}).capture);
  ASSERT_FALSE(watch->problem()) << "the repair found the phone well";
  runner.capture = nullptr;  // the real capture from here on
  phone->update({{"state", "offline"}});
  for (int s = 1; s < 5; ++s) {
    clock->advance(1s);
    EXPECT_FALSE(runner(engine::runtime::CaptureJob{key, nullptr}).capture);
  }
  EXPECT_FALSE(watch->problem()) << "read again more often than every 5 s";
  clock->advance(1s);
  EXPECT_FALSE(runner(engine::runtime::CaptureJob{key, nullptr}).capture);
  EXPECT_EQ(watch->problem(), OFFLINE);
  EXPECT_EQ(drops(), 1u) << "reading the device list is no repair";
}

// A capture that hangs is said as the phone not answering while it is under way, from the
// loop that sees time pass; once it fails, a phone the list calls ready is still not answering.
TEST_F(CaptureJob, AHungCaptureIsToldAsThePhoneNotAnswering) {
  auto watch = std::make_shared<engine::DeviceWatch>(app);
  const auto t0 = clock->now();
  watch->capture_began(t0, "SIM0001");
  watch->check_answering(t0 + engine::NOT_ANSWERING_AFTER - 1ms);
  EXPECT_FALSE(watch->problem());
  watch->check_answering(t0 + engine::NOT_ANSWERING_AFTER);
  EXPECT_EQ(watch->problem(), NOT_ANSWERING);
  EXPECT_EQ(events().back()["event"], "device_unavailable");
  EXPECT_EQ(events().back()["error"], NOT_ANSWERING);
  // A reason already known is kept, and a capture that ended is no hang.
  watch->report(Json{{"error", OFFLINE}});
  watch->check_answering(t0 + 60s);
  EXPECT_EQ(watch->problem(), OFFLINE);
  watch->report(Json::object());
  watch->capture_ended();
  watch->check_answering(t0 + 60s);
  EXPECT_FALSE(watch->problem());

  engine::runtime::CaptureJobRunner runner(clock, watch);
  runner.capture = [&](std::string_view, std::string_view) {
    clock->advance(engine::NOT_ANSWERING_AFTER + 1s);
    return engine::CaptureOutcome{};
  };
  EXPECT_FALSE(runner(engine::runtime::CaptureJob{key, nullptr}).capture);
  EXPECT_EQ(watch->problem(), NOT_ANSWERING) << "the phone is listed ready, yet its capture hung";
  runner.capture = nullptr;
  clock->advance(1s);
  EXPECT_TRUE(runner(engine::runtime::CaptureJob{key, nullptr}).capture);
  EXPECT_FALSE(watch->problem());
}

// The status the header reads says so too, even while the tick loop is held up (an
// automation waiting on the same hung link).
TEST_F(CaptureJob, TheStatusNamesAHungCaptureWithoutTheLoop) {
  auto engine = make(automations({}), [](engine::WorkerContext& ctx) {
    while (ctx.running->load()) std::this_thread::sleep_for(5ms);
  });
  engine->start();
  engine->device_watch()->capture_began(clock->now(), "SIM0001");
  EXPECT_TRUE(engine->get_engine_status()["device_problem"].is_null());
  clock->advance(engine::NOT_ANSWERING_AFTER);
  // Read again at every look: the engine thread's own first connection check may land between.
  EXPECT_TRUE(testing_support::eventually([&] { return engine->get_engine_status()["device_problem"] == NOT_ANSWERING; }))
      << engine->get_engine_status().dump();
  engine->stop();
}

// A window whose first phone announcement is slow to leave: a change made meanwhile is
// announced after it, so the last word the window hears is the watch's own.
class SlowWindow : public testing_support::FakeAppHandle {
 public:
  using FakeAppHandle::emit;
  void emit(std::string_view event, const nlohmann::json& payload) override {
    if (!slowed_.exchange(true)) {
      in_first_ = true;
      std::this_thread::sleep_for(300ms);
    }
    FakeAppHandle::emit(event, payload);
  }
  std::atomic<bool> in_first_{false};

 private:
  std::atomic<bool> slowed_{false};
};

TEST(DeviceWatchOrder, AnnouncementsLeaveInTheOrderOfTheChanges) {
  auto window = std::make_shared<SlowWindow>();
  engine::DeviceWatch watch(window);
  std::thread lost([&] { watch.report(Json{{"error", OFFLINE}}); });
  while (!window->in_first_) std::this_thread::sleep_for(1ms);
  std::thread back([&] { watch.report(Json::object()); });
  // The reader is not held up by the slow window.
  const auto asked = std::chrono::steady_clock::now();
  (void)watch.problem();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 200ms);
  lost.join();
  back.join();
  std::vector<std::string> said;
  for (auto& [name, payload] : window->events()) said.push_back(payload["event"]);
  EXPECT_EQ(said, (std::vector<std::string>{"device_unavailable", "device_available"}));
  EXPECT_FALSE(watch.problem());
}

}  // namespace
}  // namespace engine_tests
