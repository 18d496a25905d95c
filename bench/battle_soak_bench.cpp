// The program in a long battle on 2 processors: app::setup with the registry and the real tick
// loop against the simulated phone, which shows a battle that moves: every capture differs
// (enemies and projectiles move in the battle area, the wave counter advances every third
// capture, the static gem's star rocks and glows), and every 20 s a static gem comes that goes
// away when tapped. The gem automations and the watchdog are on. Prints, for every phase, this
// process's CPU (% of one core; the adb client processes it waited for apart), the OCR helper
// child's share, CPU per capture and resident memory; the simulated phone is not counted.
//
// After each phase it breaks this process's CPU down by thread name (a child that runs the
// whole time is never counted by rusage, so the helper is read from /proc). The phases
// alternate between the program as it is and the reference, which reads every frame and strip
// afresh (no answer reused for an unchanged one), so load hits both alike.
//
// Usage: battle_soak_bench [phases, default 4] [seconds per phase, default 60]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <opencv2/imgproc.hpp>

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

// One frame of the battle in motion: enemies closing in on the tower from every side and the
// tower's projectiles flying out, at step `k` (every step moves everything). Nothing is drawn
// within reach of the gem's place, so a gem stays whole.
void draw_battle(cv::Mat& frame, int k, cv::Point gem) {
  const cv::Point tower{540, 1000};
  cv::circle(frame, tower, 60, {90, 140, 200}, cv::FILLED, cv::LINE_AA);
  auto clear_of_gem = [&](cv::Point p) { return std::abs(p.x - gem.x) > 110 || std::abs(p.y - gem.y) > 110; };
  for (int i = 0; i < 14; ++i) {
    const double angle = i * 2 * CV_PI / 14 + 0.013 * k;
    const double reach = 520 - (k * 11 + i * 37) % 430;
    const cv::Point p{tower.x + int(reach * std::cos(angle)), tower.y + int(reach * std::sin(angle) * 0.9)};
    if (!clear_of_gem(p)) continue;
    if (i % 2 == 0)
      cv::rectangle(frame, {p.x - 13, p.y - 13}, {p.x + 13, p.y + 13}, {225, 230, 235}, cv::FILLED);
    else
      cv::circle(frame, p, 15, {40, 40, 215}, cv::FILLED, cv::LINE_AA);
  }
  for (int i = 0; i < 8; ++i) {
    const double angle = i * 2 * CV_PI / 8 + 0.21 * k;
    const double reach = 80 + (k * 23 + i * 29) % 300;
    const cv::Point a{tower.x + int(reach * std::cos(angle)), tower.y + int(reach * std::sin(angle))};
    const cv::Point b{tower.x + int((reach + 22) * std::cos(angle)), tower.y + int((reach + 22) * std::sin(angle))};
    if (clear_of_gem(a) && clear_of_gem(b)) cv::line(frame, a, b, {60, 220, 240}, 4, cv::LINE_AA);
  }
}

// The CPU seconds so far of the running OCR helper (a child started as the program's
// executable, "mavrikon --ocr-helper").
double ocr_child_seconds(const std::map<std::string, double>& threads) {
  const auto found = threads.find("child:mavrikon");
  return found == threads.end() ? 0.0 : found->second;
}

double median_of(std::vector<double> v, std::size_t skip) {
  if (v.size() > skip) v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(skip));
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int phases = argc > 1 ? std::max(2, std::atoi(argv[1])) : 4;
  const int phase_seconds = argc > 2 ? std::max(10, std::atoi(argv[2])) : 60;
  pin_to_two_processors();

  fx::TemplateEnvironment templates;
  testing_support::SimPhone phone(ProgramRun::scenario());
  ProgramRun run(phone, templates.config());
  logging::set_level(logging::Level::Warn);

  // The still parts (tier line, HUD) once; the wave counter is drawn by the phone on every
  // capture, in the font and place the composed screens use, and advances every 3 captures.
  testing_support::Screen line = testing_support::compose_one(
      {1080, 2400, {testing_support::text("Tier 7", 0.50, 0.115, 36, "lm")}});
  cv::Mat still = line.color.clone();
  fx::paste(still, fx::hud_panel(), {0.92 * 1080, fx::HUD_Y * 2400}, 1.0);
  const cv::Point centre{540, 1500};
  const nlohmann::json counter{{"xy", {540, 0.08 * 2400}}, {"text", "Wave {:,}"}, {"start", 1234}, {"every", 3},
                               {"size", 36}, {"font", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"},
                               {"color", {240, 240, 240}}, {"anchor", "lm"}};
  constexpr int FRAMES = 30;
  nlohmann::json battle_frames = nlohmann::json::array(), gem_frames = nlohmann::json::array();
  for (int k = 0; k < FRAMES; ++k) {
    cv::Mat battle = still.clone();
    draw_battle(battle, k, centre);
    cv::Mat gem = battle.clone();
    fx::paste(gem, fx::static_gem_animated(k), centre, 1.0);
    for (auto [frame, list, name] : {std::tuple{&battle, &battle_frames, "battle"}, std::tuple{&gem, &gem_frames, "gem"}}) {
      const auto path = run.dir() / (std::string(name) + std::to_string(k) + ".png");
      fx::write_png(path, *frame);
      list->push_back(path.string());
    }
  }
  phone.set_screen("battle", {{"frames", battle_frames}, {"counter", counter}});
  phone.set_screen("gem", {{"frames", gem_frames}, {"counter", counter}});
  const cv::Mat button = fx::static_gem();
  const int hw = button.cols / 2, hh = button.rows / 2;
  phone.update({{"transitions", nlohmann::json::array({{{"on", "tap"},
                                                        {"from", "gem"},
                                                        {"region", {centre.x - hw, centre.y - hh, centre.x + hw, centre.y + hh}},
                                                        {"screen", "battle"}}})}});
  run.enable("static_gem", {{"claim_delay_min", 0}, {"claim_delay_max", 0.5}, {"post_claim_cooldown", 2}});
  run.enable("moving_gem");
  run.enable("app_watchdog", {{"resume_after_restart_enabled", false}});
  run.start();

  std::printf("Battle soak, %d phases of %d s, 2 processors, a battle that moves (every capture differs): static\n"
              "and moving gem, watchdog; a static gem every 20 s\n", phases, phase_seconds);
  std::printf("  %7s %8s %10s %9s %10s %8s %8s %8s %8s\n", "phase", "CPU %", "+adb cl. %", "OCR %", "ms/capture",
              "capt/s", "RSS MiB", "ticks", "claims");
  const auto start = Clock::now();
  auto mark = start;
  double self0 = cpu_seconds(RUSAGE_SELF), kids0 = cpu_seconds(RUSAGE_CHILDREN);
  auto threads0 = cpu_by_thread();
  auto captures0 = phone.state().value("moving_captures", 0LL);
  const double rss_start = rss_mib();
  auto next_gem = start + std::chrono::seconds(5);
  std::vector<double> share[2], per_capture[2], ocr[2];
  for (int phase = 1; phase <= phases; ++phase) {
    const bool reference = phase % 2 == 0;
    detector::match::set_reuse_unchanged(!reference);
    const auto end = start + std::chrono::seconds(phase * phase_seconds);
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
    const auto captures = phone.state().value("moving_captures", 0LL);
    auto threads = cpu_by_thread();
    const double used = 100.0 * (self - self0) / wall;
    const double ocr_used = 100.0 * (ocr_child_seconds(threads) - ocr_child_seconds(threads0)) / wall;
    const double ms_per_capture = captures > captures0 ? 1000.0 * (self - self0) / double(captures - captures0) : 0.0;
    share[reference].push_back(used);
    per_capture[reference].push_back(ms_per_capture);
    ocr[reference].push_back(ocr_used);
    std::printf("  %6d%s %8.1f %10.1f %9.1f %10.1f %8.2f %8.1f %8llu %8zu\n", phase, reference ? "r" : " ", used,
                100.0 * (self - self0 + kids - kids0) / wall, ocr_used, ms_per_capture,
                double(captures - captures0) / wall, rss_mib(),
                static_cast<unsigned long long>(status.value("tick_count", 0ull)), run.claims().size());
    std::printf("         by thread:");
    for (const auto& [name, secs] : threads) {
      const double t = 100.0 * (secs - threads0[name]) / wall;
      if (t >= 0.5) std::printf(" %s %.1f,", name.c_str(), t);
    }
    std::printf(" (%% of one core; the adb clients apart)\n");
    threads0 = std::move(threads);
    std::fflush(stdout);
    self0 = self;
    kids0 = kids;
    captures0 = captures;
    mark = Clock::now();
  }
  const double rss_end = rss_mib();
  run.stop();
  // The first phase includes start-up; the medians are of the later phases of each kind.
  const double now = median_of(share[0], 1), before = median_of(share[1], 0);
  const double ocr_now = median_of(ocr[0], 1);
  std::printf("  median CPU of this process: %.1f %% of one core, %.1f ms per capture (reference %.1f %%, %.1f ms; "
              "r: reference phase); target <= 10 %%: %s\n",
              now, median_of(per_capture[0], 1), before, median_of(per_capture[1], 0), now <= 10.0 ? "met" : "MISSED");
  std::printf("  median OCR helper: %.1f %% of one core (reference %.1f %%); target <= 2 %%: %s\n", ocr_now,
              median_of(ocr[1], 0), ocr_now <= 2.0 ? "met" : "MISSED");
  std::printf("  resident memory: %.1f MiB after start, %.1f MiB at the end\n", rss_start, rss_end);
  return 0;
}
