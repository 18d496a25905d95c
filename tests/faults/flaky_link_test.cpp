// The program in a battle over a phone link that misbehaves as USB and Wi-Fi links do: answers
// late, cut short, empty or dropped, captures cut off, the focus lines missing, the phone
// offline or gone for seconds at a time, a tap answered after its time limit, and once the
// whole link hung. The game runs in front throughout: it is never launched or stopped,
// resident memory stays within 20 MiB of its warm-up figure (in a run of five minutes or more,
// which has one), every tap that reached the phone
// has one claim row, and the hung link is named within 10 s. Two minutes by default;
// FAULTS_FLAKY_MINUTES sets another length (10 for the full run). FAULTS_SEED picks the faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "../detector/environment.hpp"
#include "../detector/fixtures.hpp"
#include "eventually.hpp"
#include "program_run.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ProgramRun;
using Json = util::json::Json;
namespace fx = detector_fixtures;
using Clock = std::chrono::steady_clock;

long rss_kib() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The link's faults, one drawn every few seconds. Input is never delayed before the phone
// takes it: a tap the client gave up on and the phone ran later would be a tap nobody can count.
Json fault(std::mt19937& rng) {
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  const std::string queries = "dumpsys|pidof|^ps|getprop|cat /proc|wm ";
  switch (std::uniform_int_distribution<int>(0, 6)(rng)) {
    case 0: return {{"kind", "delay"}, {"match", queries + "|screencap"}, {"seconds", uniform(0.5, 8)}, {"times", 1}};
    case 1: return {{"kind", "truncate"}, {"match", "screencap"}, {"times", 1}};  // a raw or PNG capture cut
    case 2: return {{"kind", "truncate"}, {"match", "^(pidof|ps)"}, {"bytes", 0}, {"drop", false}, {"times", 3}};
    case 3: return {{"kind", "truncate"}, {"match", "dumpsys"}, {"bytes", 120}, {"times", 2}};  // no focus lines
    case 4: return {{"kind", "drop"}, {"match", queries + "|screencap"}, {"times", 2}};
    case 5: return {{"kind", "late"}, {"match", "input tap"}, {"seconds", 5.25}, {"times", 1}};
    default: return {{"kind", "truncate"}, {"match", queries}, {"bytes", 1}, {"times", 2}};
  }
}

TEST(FlakyLink, TheRunningGameIsKeptMemoryStaysFlatEveryTapIsClaimedAndAHungLinkIsNamed) {
  const char* env = std::getenv("FAULTS_FLAKY_MINUTES");
  const int minutes = env ? std::max(2, std::atoi(env)) : 2;
  // From this length on the first minute's resident size is a working set to compare against.
  constexpr int WARM_MINUTES = 5;
  const char* seed_text = std::getenv("FAULTS_SEED");
  const unsigned seed = seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : std::random_device{}();
  std::printf("seed %u, %d minutes\n", seed, minutes);
  std::mt19937 rng(seed);

  fx::TemplateEnvironment templates;
  testing_support::SimPhone phone{ProgramRun::scenario()};
  ProgramRun run(phone, templates.config());
  const cv::Point centre{540, 1500};
  const cv::Mat button = fx::static_gem();
  cv::Mat plain = fx::background({1080, 2400}, 5);
  fx::paste_hud(plain);
  cv::Mat gem = plain.clone();
  fx::paste(gem, button, centre, 1.0);
  run.show("battle", plain);
  run.show("gem", gem);
  const int hw = button.cols / 2, hh = button.rows / 2;
  const Json transitions = Json::array({{{"on", "tap"},
                                         {"from", "gem"},
                                         {"region", {centre.x - hw, centre.y - hh, centre.x + hw, centre.y + hh}},
                                         {"screen", "battle"}}});
  phone.update({{"transitions", transitions}});
  phone.set_screen("battle");
  // The phone as it comes back after it was gone: the same game, pictures and taps.
  auto device_again = [&](const std::string& screen) {
    Json d = ProgramRun::scenario()["devices"][0];
    d["screens"] = {{"battle", {{"png", (run.dir() / "battle.png").string()}}}, {"gem", {{"png", (run.dir() / "gem.png").string()}}}};
    d["screen"] = screen;
    d["transitions"] = transitions;
    return d;
  };
  run.enable("static_gem",
             {{"claim_delay_min", 0}, {"claim_delay_max", 0}, {"click_jitter_px", 0}, {"post_claim_cooldown", 1}});
  run.enable("app_watchdog", {{"check_interval_secs", 5},
                              {"post_boot_grace_secs", 0},
                              {"bad_check_threshold", 1},
                              {"recovery_cooldown_secs", 0},
                              {"hard_restart_after_failed_launches", 1}});
  run.start();
  ASSERT_TRUE(testing_support::eventually([&] { return run.status()["perception"]["capture"]["calls"].is_number(); }, 60s));

  const auto began = Clock::now();
  const auto end = began + std::chrono::minutes(minutes);
  const auto hang_at = began + std::chrono::seconds(minutes * 60 * 3 / 5);
  bool hung_done = false;
  double named_after = -1;
  long warm = -1, last = -1;
  int faults = 0, outages = 0, minute = 0;
  // A phone unplugged and plugged in again starts a new input log: what the old one held counts.
  std::size_t taps_before = 0, starts_before = 0;
  auto taps_now = [&] { return taps_before + run.inputs("tap").size(); };
  auto starts_now = [&] {
    return starts_before + run.inputs("am_start").size() + run.inputs("monkey").size() + run.inputs("force_stop").size();
  };
  auto next_fault = began + 20s;
  auto next_gem = began + 10s;
  std::printf("minute  rss_kib  taps  claims  faults\n");
  while (Clock::now() < end) {
    if (Clock::now() >= began + std::chrono::minutes(minute)) {
      last = rss_kib();
      if (minute == 1) warm = last;
      std::printf("%6d  %7ld  %4zu  %6zu  %6d\n", minute, last, taps_now(), run.claims().size(), faults);
      std::fflush(stdout);
      ++minute;
    }
    if (!hung_done && Clock::now() >= hang_at) {
      // No gem is due while the link hangs: a tap sent into the hang never reaches the phone,
      // yet the program rightly claims it (its outcome is unknown), and the count of taps that
      // reached the phone could no longer be set against the claim rows.
      phone.set_screen("battle");
      std::this_thread::sleep_for(8s);
      // The port takes every connection and answers none.
      phone.clear_faults();
      phone.inject_fault({{"kind", "hang"}, {"match", ""}});
      const auto hang = Clock::now();
      const bool named = testing_support::eventually(
          [&] {
            const Json p = run.status()["device_problem"];
            return p.is_string() && p.get<std::string>().find("not answering") != std::string::npos;
          },
          60s);
      named_after = since(hang);
      EXPECT_TRUE(named) << run.status().dump();
      std::printf("hung link named after %.1f s: %s\n", named_after, run.status()["device_problem"].dump().c_str());
      std::this_thread::sleep_for(5s);
      phone.clear_faults();
      EXPECT_TRUE(testing_support::eventually([&] { return run.status()["device_problem"].is_null(); }, 90s))
          << run.status().dump();
      hung_done = true;
      next_fault = Clock::now() + 5s;
      next_gem = Clock::now() + 5s;
      continue;
    }
    if (Clock::now() >= next_fault) {
      ++faults;
      const int pick = std::uniform_int_distribution<int>(0, 9)(rng);
      if (pick == 0 || pick == 1) {
        // The phone offline, or not listed at all, for 3-8 s.
        ++outages;
        const auto away = std::chrono::milliseconds(std::uniform_int_distribution<int>(3000, 8000)(rng));
        const std::string screen = phone.state(ProgramRun::SERIAL)["screen"];
        if (pick == 0) {
          phone.update({{"state", "offline"}});
        } else {
          taps_before = taps_now();
          starts_before = starts_now();
          phone.remove_device(ProgramRun::SERIAL);
        }
        std::this_thread::sleep_for(away);
        if (pick == 0) phone.update({{"state", "device"}});
        else phone.add_device(device_again(screen));
      } else {
        phone.inject_fault(fault(rng));
      }
      next_fault = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(2000, 6000)(rng));
    }
    if (Clock::now() >= next_gem && phone.state(ProgramRun::SERIAL)["screen"] == "battle") {
      phone.set_screen("gem");
      next_gem = Clock::now() + 20s;
    }
    std::this_thread::sleep_for(300ms);
  }
  // Calm at the end: the last gem shown is tapped or not, and nothing is under way.
  phone.clear_faults();
  phone.set_screen("battle");
  std::this_thread::sleep_for(8s);
  run.stop();
  const std::size_t taps = taps_now(), claims = run.claims().size();
  last = rss_kib();
  std::printf("end: rss %ld KiB (warm-up %ld), %zu taps reached the phone, %zu claim rows, %d faults (%d outages), "
              "hung link named after %.1f s\n",
              last, warm, taps, claims, faults, outages, named_after);
  EXPECT_EQ(starts_now(), 0u) << "the game was launched or stopped while it ran in front";
  EXPECT_EQ(claims, taps) << "one claim row per tap that reached the phone";
  EXPECT_GT(taps, 0u);
  // The program's working set is still filling for the first minutes (caches of template
  // transforms, SQLite's pages), so only a run that reached one has a level to stay near; a cut
  // capture's buffer is held to one frame by the raw decoder's own tests.
  if (minutes >= WARM_MINUTES) EXPECT_LE(last, warm + 20 * 1024) << "resident memory grew";
  EXPECT_GE(named_after, 0.0);
  EXPECT_LE(named_after, 10.0) << "the hung link was named late";
}

}  // namespace
