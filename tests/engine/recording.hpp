/*
 * Writes down, as text lines in call order, which hooks a group of test automations received, and
 * builds captures and frames from plain colours. A test gives one journal to its recorders, sets
 * their public fields to the answers the engine is to get, lets a dispatch or the engine run, and
 * compares the lines. A recorder also keeps the last reading, snapshot and epoch handed to it, for
 * checks a text line cannot carry. Frames are built in two steps: the capture fixes key, epoch,
 * time and size, and the frame around it adds scene and visibility.
 */
#pragma once
// Automations that answer the engine's questions as a test sets them and record every hook
// the engine calls, and hand-built frames for the dispatch and the loop rules.
#include <opencv2/core.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/runtime.hpp"
#include "fixture.hpp"

namespace engine_tests {

// One journal for all recorders of a test, read while the engine thread writes to it.
class Journal {
 public:
  void add(std::string line) {
    std::lock_guard<std::mutex> l(mutex_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy made under the lock, so a test can walk it while the engine thread goes on
  // adding.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> l(mutex_);
    return lines_;
  }
  std::size_t count(const std::string& line) const {
    // Counts in a copy and takes no lock here: lines() locks the mutex itself, and std::mutex must
    // not be locked twice by one thread.
    auto all = lines();
    return std::count(all.begin(), all.end(), line);
  }
  void clear() {
    std::lock_guard<std::mutex> l(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class Recorder : public TestAutomation {
 public:
  Recorder(std::string id, std::shared_ptr<Journal> journal, bool enabled = true)
      : TestAutomation(std::move(id), enabled), journal_(std::move(journal)) {}

  bool needs_input_confirmation() const override { return busy; }
  bool needs_confirmation_frame() const override { return confirmation_frame; }
  bool owns_external_navigation() const override { return owner; }
  bool needs_external_observation() const override { return external; }
  bool needs_battle_abilities() const override { return battle; }
  bool claim_observation_due() const override { return claim_due; }
  bool holds_claim_visits() const override { return holder; }
  std::optional<automations::GemRequest> gem_request() const override { return request; }

  void on_gem_reading(automations::GemReading reading) override {
    log("reading");
    last_reading = std::move(reading);
  }
  void on_gem_reading_rejected(const automations::Frame&, std::string_view reason) override {
    log("rejected:" + std::string(reason));
  }
  std::optional<Json> on_observed_frame(const automations::Frame& frame, const game_state::Snapshot& snapshot,
                                        std::string_view serial, bool) override {
    // Logged before the callback runs, so a callback that taps or stops the dispatch still leaves
    // this entry.
    log("observed");
    last_snapshot = snapshot;
    last_epoch = frame.screen_epoch;
    if (on_observed) on_observed(frame, serial);
    return event;
  }
  void on_observation_error(const std::optional<std::string>& error) override {
    // An absent error is logged as "none", which keeps a cleared error apart from a hook that was
    // not called.
    log("error:" + error.value_or("none"));
  }
  std::optional<Json> on_observation_pending() override {
    log("pending");
    return std::nullopt;
  }
  std::optional<Json> on_tick_without_frame(std::string_view, bool) override {
    log("no_frame");
    return std::nullopt;
  }
  void on_device_changed() override { log("device_changed"); }

  // These fields have no lock, unlike the journal: set them while no other thread is calling the
  // hooks.
  bool busy = false, confirmation_frame = false, owner = false, external = false, battle = false, claim_due = false,
       holder = false;
  std::optional<automations::GemRequest> request;
  std::optional<Json> event;
  std::function<void(const automations::Frame&, std::string_view)> on_observed;
  std::optional<automations::GemReading> last_reading;
  std::optional<game_state::Snapshot> last_snapshot;
  std::uint64_t last_epoch = 0;

 private:
  void log(const std::string& what) { journal_->add(std::string(name()) + ":" + what); }
  std::shared_ptr<Journal> journal_;
};

inline engine::runtime::CapturePtr make_capture(engine::runtime::Key key, std::uint64_t epoch, automations::Instant at,
                                                cv::Size size = {108, 240}) {
  cv::Mat image(size, CV_8UC3, cv::Scalar(30, 40, 50));
  cv::Mat grey(size, CV_8UC1, cv::Scalar(40));
  return std::make_shared<const engine::runtime::Capture>(std::nullopt, std::move(key),
                                                          automations::Frame{image, grey, epoch, at}, nullptr);
}

// The capture must not be null: its time and picture size are read here before it is moved into
// the result. With the default size the frame identity says 108 wide and 240 high.
inline engine::runtime::SceneFrame make_frame(engine::runtime::CapturePtr capture,
                                              game_state::Scene scene = game_state::Scene::battle,
                                              game_state::AppVisibility visibility = game_state::AppVisibility::foreground) {
  game_state::Snapshot s = game_state::Snapshot::empty("observed");
  s.observed_scene = scene;
  s.scene = scene;
  s.visibility = visibility;
  s.captured_at = capture->frame.captured_at;
  s.frame = game_state::FrameIdentity{0, 1, std::uint32_t(capture->frame.image.cols),
                                      std::uint32_t(capture->frame.image.rows)};
  return engine::runtime::SceneFrame{std::move(s), detector::Fraction{0.87, 0.08}, std::move(capture)};
}

}  // namespace engine_tests
