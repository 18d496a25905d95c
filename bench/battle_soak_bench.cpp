// The program in a long battle on 2 processors: app::setup with the registry and the real tick
// loop against the simulated phone, which shows a battle screen (HUD, wave and tier line) and
// every 20 s a static gem that goes away when tapped. The gem automations and the watchdog
// are on. Prints, for every minute, this process's CPU (% of one core; the adb client
// processes it waited for apart) and its resident memory; the simulated phone is not counted.
//
// After each minute it breaks this process's CPU down by thread name and gives the OCR
// helper child's share (a child that runs the whole time is never counted by rusage). The
// minutes alternate between the program as it is and the reference, which reads every frame
// and strip afresh (no answer reused for an unchanged one), so load hits both alike.
//
// Usage: battle_soak_bench [minutes, default 10]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "two_processors.hpp"
#include "detector/match.hpp"
#include "logging.hpp"
#include "program_run.hpp"
#include "screens.hpp"

// The synthetic templates and frames of the detector's tests (one definition, no copy).
#include "../tests/detector/environment.cpp"
#include "../tests/detector/fixtures.cpp"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::ProgramRun;
namespace fx = detector_fixtures;

double seconds_of(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }
double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return seconds_of(u.ru_utime) + seconds_of(u.ru_stime);
}

// Resident memory of this process in MiB, from /proc.
double rss_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0.0;
}

// User and system seconds of one /proc stat file, and its name.
std::pair<std::string, double> stat_of(const std::filesystem::path& stat) {
  std::ifstream f(stat);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return {"", 0.0};
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtod(field.c_str(), nullptr);
    if (i == 15) stime = std::strtod(field.c_str(), nullptr);
  }
  return {text.substr(open + 1, close - open - 1), (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK))};
}

// CPU seconds so far per thread name of this process; the running children under "child:NAME".
std::map<std::string, double> cpu_by_thread() {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    auto [name, secs] = stat_of(task.path() / "stat");
    out[name] += secs;
    std::ifstream kids(task.path() / "children");
    for (long pid; kids >> pid;) {
      auto [child, child_secs] = stat_of(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
      out["child:" + child] += child_secs;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  pin_to_two_processors();

  fx::TemplateEnvironment templates;
  testing_support::SimPhone phone(ProgramRun::scenario());
  ProgramRun run(phone, templates.config());
  logging::set_level(logging::Level::Warn);

  testing_support::Screen line = testing_support::compose_one(
      {1080, 2400,
       {testing_support::text("Wave 1,234", 0.50, 0.08, 36, "lm"), testing_support::text("Tier 7", 0.50, 0.115, 36, "lm")}});
  cv::Mat battle = line.color.clone();
  fx::paste(battle, fx::hud_panel(), {0.92 * 1080, fx::HUD_Y * 2400}, 1.0);
  cv::Mat gem = battle.clone();
  const cv::Mat button = fx::static_gem();
  const cv::Point centre{540, 1500};
  fx::paste(gem, button, centre, 1.0);
  run.show("battle", battle);
  run.show("gem", gem);
  const int hw = button.cols / 2, hh = button.rows / 2;
  phone.update({{"transitions", nlohmann::json::array({{{"on", "tap"},
                                                        {"from", "gem"},
                                                        {"region", {centre.x - hw, centre.y - hh, centre.x + hw, centre.y + hh}},
                                                        {"screen", "battle"}}})}});
  run.enable("static_gem", {{"claim_delay_min", 0}, {"claim_delay_max", 0.5}, {"post_claim_cooldown", 2}});
  run.enable("moving_gem");
  run.enable("app_watchdog", {{"resume_after_restart_enabled", false}});
  run.start();

  std::printf("Battle soak, %d min, 2 processors: static and moving gem, watchdog; a static gem every 20 s\n", minutes);
  std::printf("  %7s %14s %22s %10s %8s %8s\n", "minute", "CPU % of core", "with adb clients %", "RSS MiB", "ticks",
              "claims");
  const auto start = Clock::now();
  auto mark = start;
  double self0 = cpu_seconds(RUSAGE_SELF), kids0 = cpu_seconds(RUSAGE_CHILDREN);
  auto threads0 = cpu_by_thread();
  auto next_gem = start + std::chrono::seconds(5);
  std::vector<double> share[2];
  for (int minute = 1; minute <= minutes; ++minute) {
    const bool reference = minute % 2 == 0;
    detector::match::set_reuse_unchanged(!reference);
    const auto end = start + std::chrono::minutes(minute);
    while (Clock::now() < end) {
      if (Clock::now() >= next_gem) {
        phone.set_screen("gem");
        next_gem += std::chrono::seconds(20);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - mark).count();
    const double self = cpu_seconds(RUSAGE_SELF), kids = cpu_seconds(RUSAGE_CHILDREN);
    const auto status = run.status();
    share[reference].push_back(100.0 * (self - self0) / wall);
    std::printf("  %6d%s %14.1f %22.1f %10.1f %8llu %8zu\n", minute, reference ? "r" : " ", 100.0 * (self - self0) / wall,
                100.0 * (self - self0 + kids - kids0) / wall, rss_mib(),
                static_cast<unsigned long long>(status.value("tick_count", 0ull)), run.claims().size());
    auto threads = cpu_by_thread();
    std::printf("         by thread:");
    for (const auto& [name, secs] : threads) {
      const double used = 100.0 * (secs - threads0[name]) / wall;
      if (used >= 0.5) std::printf(" %s %.1f,", name.c_str(), used);
    }
    std::printf(" (%% of one core; the adb clients apart)\n");
    threads0 = std::move(threads);
    std::fflush(stdout);
    self0 = self;
    kids0 = kids;
    mark = Clock::now();
  }
  run.stop();
  // Minute 1 includes start-up; the medians are of the later minutes of each kind.
  auto median_of = [](std::vector<double> v, std::size_t skip) {
    if (v.size() > skip) v.erase(v.begin(), v.begin() + skip);
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double now = median_of(share[0], 1), before = median_of(share[1], 0);
  std::printf("  median CPU of this process: %.1f %% of one core (reference %.1f %%; r: reference minute); "
              "target <= 25 %%: %s\n", now, before, now <= 25.0 ? "met" : "MISSED");
  return 0;
}
