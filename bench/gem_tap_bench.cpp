// Gem seen → tap sent. Host time on the engine thread from taking a usable gem reading
// (static with delay 0, and moving) to the point where the tap's adb child would start (the
// hook in dry run: everything but the child), and the wall time from the capture to the tap
// reaching the simulated phone (its input log's monotonic stamp, the same clock).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "adb.hpp"
#include "automations/gem_claim.hpp"
#include "simphone.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double mono_seconds(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

}  // namespace

int main() {
  testing_support::SimPhone sim;
  sim.apply_env();
  auto detector = std::make_shared<util::Poisonable<detector::GemDetector>>();
  automations::gem_claim::StaticGemAutomation still(detector);
  automations::gem_claim::MovingGemAutomation moving(detector);
  still.set_enabled(true);
  moving.set_enabled(true);
  still.configure({{"claim_delay_min", 0}, {"claim_delay_max", 0}, {"post_claim_cooldown", 0}});
  moving.configure({{"post_claim_cooldown", 0}});
  const detector::GemMatch gem{6, "gem.png", 0.9, 540, 1200, 60, 60};

  auto frame = [] {
    automations::Frame f;
    f.image = cv::Mat(2400, 1080, CV_8UC3, cv::Scalar(0, 0, 0));
    f.grey = cv::Mat(2400, 1080, CV_8UC1, cv::Scalar(0));
    f.screen_epoch = adb::screen_epoch();
    f.captured_at = Clock::now();
    return f;
  };
  for (auto [label, automation] : {std::pair<const char*, automations::Automation*>{"static", &still},
                                   std::pair<const char*, automations::Automation*>{"moving", &moving}}) {
    std::vector<double> host_ms, to_phone_ms, capture_to_hook_ms;
    for (int i = 0; i < 30; ++i) {
      automations::Frame f = frame();
      automation->on_gem_reading({gem, std::nullopt, gem, "confirmed"});
      auto t0 = Clock::now();
      automation->on_frame(f, "SIM0001", true);
      host_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      automation->on_observation_pending();
    }
    sim.input_log("SIM0001", true);
    for (int i = 0; i < 15; ++i) {
      automations::Frame f = frame();
      automation->on_gem_reading({gem, std::nullopt, gem, "confirmed"});
      auto t0 = Clock::now();
      capture_to_hook_ms.push_back(std::chrono::duration<double, std::milli>(t0 - f.captured_at).count());
      automation->on_frame(f, "SIM0001", false);
      auto log = sim.input_log("SIM0001", true);
      for (const auto& e : log)
        if (e["kind"] == "tap") to_phone_ms.push_back((e["mono"].get<double>() - mono_seconds(f.captured_at)) * 1000.0);
      automation->on_observation_pending();
    }
    fmt::print("{} gem: reading taken -> adb child start (host, dry run) median {:.3f} ms (target <= 30 ms)\n", label,
               median(host_ms));
    fmt::print("{} gem: captured_at -> hook {:.3f} ms, captured_at -> tap on the phone median {:.1f} ms\n", label,
               median(capture_to_hook_ms), median(to_phone_ms));
  }
  return 0;
}
