// The program in a long battle: a screen that changes between captures, a static gem that comes
// and goes, the app watchdog on. Resident memory, open descriptors and threads stay flat
// (printed every minute) and every gem shown is tapped exactly once. Seven minutes by default,
// so that the least of the last three minutes' figures still stands four minutes after the first
// minute's; FAULTS_LONG_MINUTES sets another length (60 for the hour).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../detector/environment.hpp"
#include "../detector/fixtures.hpp"
#include "eventually.hpp"
#include "program_run.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ProgramRun;
using Json = util::json::Json;
namespace fx = detector_fixtures;

long status_field(const char* name) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(name, 0) == 0) return std::strtol(line.c_str() + std::strlen(name), nullptr, 10);
  return -1;
}
// The descriptors open now, each with what it refers to ("pipe:[1234]", a path, a child ...).
std::map<std::string, std::string> open_fds() {
  std::map<std::string, std::string> out;
  const std::filesystem::path dir = "/proc/self/fd";
  const std::string own = "/proc/" + std::to_string(getpid()) + "/fd";  // the listing's own
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || target == own) continue;
    const std::string fd = e.path().filename().string();
    std::string what = target.string();
    // Every child's pidfd reads alike: which child it holds is in its info.
    if (what == "anon_inode:[pidfd]") {
      std::ifstream info("/proc/self/fdinfo/" + fd);
      for (std::string line; std::getline(info, line);)
        if (line.starts_with("Pid:")) what += line.substr(4);
    }
    out[fd] = what;
  }
  return out;
}

struct Figures {
  long rss_kib, threads;
  int fds;
  std::map<std::string, std::string> held;  // the descriptors every look saw
};
// Adb clients and the OCR helper open pipes and threads while they run, and on a loaded machine
// one starts as the last ends, so every look may catch some in flight. A descriptor the program
// holds is the same one, referring to the same thing, in every look across two seconds; a
// client's pipes are new ones each time.
Figures now() {
  Figures f{status_field("VmRSS:"), status_field("Threads:"), 0, open_fds()};
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    f.threads = std::min(f.threads, status_field("Threads:"));
    const auto seen = open_fds();
    std::erase_if(f.held, [&](const auto& d) {
      const auto it = seen.find(d.first);
      return it == seen.end() || it->second != d.second;
    });
  }
  f.fds = static_cast<int>(f.held.size());
  return f;
}

std::string listed(const Figures& f) {
  std::string out;
  for (const auto& [fd, target] : f.held) out += " " + fd + "=" + target;
  return out;
}

// Frames the static gem job has read so far.
long gem_looks(ProgramRun& run) {
  const Json calls = run.status()["perception"]["static_gem"]["calls"];
  return calls.is_number() ? calls.get<long>() : 0;
}

TEST(LongRun, MemoryDescriptorsAndThreadsStayFlatAndEveryGemIsTappedOnce) {
  const char* env = std::getenv("FAULTS_LONG_MINUTES");
  const int minutes = env ? std::max(3, std::atoi(env)) : 7;
  fx::TemplateEnvironment templates;
  testing_support::SimPhone phone{ProgramRun::scenario()};
  ProgramRun run(phone, templates.config());
  const cv::Point centre{540, 1500};
  const cv::Mat button = fx::static_gem();
  // Two battle pictures that differ everywhere (the fight moves), each with and without a gem.
  for (int i = 0; i < 2; ++i) {
    cv::Mat plain = fx::background({1080, 2400}, 5 + i);
    fx::paste_hud(plain);
    cv::Mat gem = plain.clone();
    fx::paste(gem, button, centre, 1.0);
    run.show("battle" + std::to_string(i), plain);
    run.show("gem" + std::to_string(i), gem);
  }
  const int hw = button.cols / 2, hh = button.rows / 2;
  Json transitions = Json::array();
  for (int i = 0; i < 2; ++i)
    transitions.push_back({{"on", "tap"},
                           {"from", "gem" + std::to_string(i)},
                           {"region", {centre.x - hw, centre.y - hh, centre.x + hw, centre.y + hh}},
                           {"screen", "battle" + std::to_string(i)}});
  phone.update({{"transitions", transitions}});
  phone.set_screen("battle0");
  run.enable("static_gem",
             {{"claim_delay_min", 0}, {"claim_delay_max", 0}, {"click_jitter_px", 0}, {"post_claim_cooldown", 1}});
  run.enable("app_watchdog", {{"check_interval_secs", 5}, {"post_boot_grace_secs", 0}});
  run.start();
  ASSERT_TRUE(testing_support::eventually([&] { return run.status()["perception"]["capture"]["calls"].is_number(); }, 60s));

  int shown = 0;
  const auto began = std::chrono::steady_clock::now();
  Figures first{}, last{};
  std::vector<Figures> recent;  // the last three minutes' figures
  std::printf("minute  rss_kib  fds  threads  gems_shown  taps\n");
  for (int minute = 0; minute <= minutes; ++minute) {
    const Figures f = now();
    if (minute == 1) first = f;  // after the first minute's warm-up
    last = f;
    recent.push_back(f);
    if (recent.size() > 3) recent.erase(recent.begin());
    std::printf("%6d  %7ld  %3d  %7ld  %10d  %4zu\n", minute, f.rss_kib, f.fds, f.threads, shown, run.inputs("tap").size());
    std::fflush(stdout);
    if (minute == minutes) break;
    const auto until = began + std::chrono::minutes(minute + 1);
    int frame = 0;
    while (std::chrono::steady_clock::now() < until) {
      // The battle moves between captures; every 20 s a gem comes, and goes when tapped. How
      // soon it is tapped is the machine's load; that it is tapped is the program's: the gem
      // stays until the static gem job has looked at it several times.
      const bool gem_due = std::chrono::steady_clock::now() - began >= std::chrono::seconds(20 * (shown + 1));
      const std::string which = std::to_string(frame++ % 2);
      if (gem_due) {
        ++shown;
        const std::size_t taps = run.inputs("tap").size();
        phone.set_screen("gem" + which);
        const long looked = gem_looks(run);
        ASSERT_TRUE(testing_support::eventually(
            [&] { return run.inputs("tap").size() > taps || gem_looks(run) >= looked + 5; }, 180s))
            << "gem " << shown << ": the static gem job stopped looking: " << run.status().dump();
        ASSERT_GT(run.inputs("tap").size(), taps)
            << "gem " << shown << " was looked at and never tapped: " << run.status().dump();
      } else {
        phone.set_screen("battle" + which);
        std::this_thread::sleep_for(300ms);
      }
    }
  }
  run.stop();
  EXPECT_EQ(static_cast<int>(run.inputs("tap").size()), shown) << "taps and gems shown differ";
  EXPECT_EQ(static_cast<int>(run.claims().size()), shown);
  EXPECT_LE(last.rss_kib, first.rss_kib + 48 * 1024) << "resident memory grew";
  // Descriptors and threads as the least of the last three minutes' figures: a loaded machine
  // can keep an adb client or an OCR call open past one figure's looks, a leak stays in all.
  Figures held = recent.back();
  for (const Figures& f : recent) {
    held.fds = std::min(held.fds, f.fds);
    held.threads = std::min(held.threads, f.threads);
  }
  EXPECT_LE(held.fds, first.fds + 2) << "descriptors leaked: held after the first minute" << listed(first)
                                      << "; at the end" << listed(recent.back());
  EXPECT_LE(held.threads, first.threads + 2) << "threads grew";
}

}  // namespace
