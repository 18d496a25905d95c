// The program in a long battle on 2 processors: app::setup with the registry and the real tick
// loop against the simulated phone, which shows a battle that moves: every capture differs
// (enemies and projectiles move in the battle area, the wave counter advances every third
// capture, the static gem's star rocks and glows), every 20 s a static gem comes that goes
// away when tapped, and for a third of the frames a moving gem orbits the tower. The gem
// automations and the watchdog are on, and every reader template is in the template folder.
//
// Two battles, one after the other: the battle a player has (the run menu's control visible,
// so the scene readers know the frame for a battle), the main figure; then the same battle
// without the menu control, which makes every capture also pay for the claim-page test and
// the battle-controls reader's whole-frame searches. Prints, for every phase, this process's
// CPU (% of one core; the adb client processes it waited for apart), the OCR helper child's
// share, CPU per capture and resident memory; the simulated phone is not counted. Beside each
// figure stands the per-frame floor timed in the same run on the same processors: inflating the
// device's gzip bytes and one grey image from its RGBA (the least any engine does per capture),
// and the same with the BGR image besides.
//
// After each phase it breaks this process's CPU down by thread name (a child that runs the
// whole time is never counted by rusage, so the helper is read from /proc). Within each battle
// the phases alternate between the program as it is and the reference, which reads every frame
// and strip afresh (no answer reused for an unchanged one), so load hits both alike.
//
// Usage: battle_soak_bench [phases per battle, default 4] [seconds per phase, default 60]
#include <sys/resource.h>
#include <time.h>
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
#include "bytes.hpp"
#include "util/gzip.hpp"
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

// CPU milliseconds of the calling thread.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The per-frame floor on this run's processors: the device's gzip bytes of one battle frame
// inflated into a kept buffer and made grey straight from the RGBA, then the same with the BGR
// image besides; medians of thread CPU over a few repetitions.
struct Floor {
  double grey_ms = 0, with_bgr_ms = 0;
};
Floor measure_floor(const std::string& gzipped, int width, int height) {
  static std::vector<std::uint8_t> buffer;
  static cv::Mat grey, bgr;
  std::vector<double> plain, both;
  for (int i = 0; i < 15; ++i) {
    for (bool with_bgr : {false, true}) {
      const double t0 = thread_cpu_ms();
      if (!util::gzip::inflate(std::span(reinterpret_cast<const std::uint8_t*>(gzipped.data()), gzipped.size()),
                               std::size_t(1) << 28, buffer))
        return {};
      const cv::Mat rgba(height, width, CV_8UC4, buffer.data() + (buffer.size() - std::size_t(width) * height * 4));
      cv::cvtColor(rgba, grey, cv::COLOR_RGBA2GRAY);
      if (with_bgr) cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
      (with_bgr ? both : plain).push_back(thread_cpu_ms() - t0);
    }
  }
  std::sort(plain.begin(), plain.end());
  std::sort(both.begin(), both.end());
  return {plain[plain.size() / 2], both[both.size() / 2]};
}

// The machine's load averages, as uptime prints them.
std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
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

  // The still parts (tier line, HUD, and for the player's battle the run menu's control) once;
  // composing them draws every reader template into the folder the readers load from. The
  // wave counter is drawn by the phone on every capture, in the font and place the composed
  // screens use, and advances every 3 captures.
  namespace ts = testing_support;
  const auto stills = ts::compose({{1080, 2400, {ts::text("Tier 7", 0.50, 0.115, 36, "lm"),
                                                 ts::control("missions_menu_closed.png", 0.9, 0.04)}},
                                   {1080, 2400, {ts::text("Tier 7", 0.50, 0.115, 36, "lm")}}});
  const cv::Point centre{540, 1500};
  const nlohmann::json counter{{"xy", {540, 0.08 * 2400}}, {"text", "Wave {:,}"}, {"start", 1234}, {"every", 3},
                               {"size", 36}, {"font", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"},
                               {"color", {240, 240, 240}}, {"anchor", "lm"}};
  const cv::Mat button = fx::static_gem();
  const int hw = button.cols / 2, hh = button.rows / 2;
  struct Battle {
    const char* title;
    std::string screen, with_gem;
  };
  const Battle battles[] = {{"a player's battle (run menu visible)", "battle", "gem"},
                            {"a battle without the run menu", "bare", "bare_gem"}};
  constexpr int FRAMES = 30;
  nlohmann::json transitions = nlohmann::json::array();
  std::string floor_bytes;
  for (std::size_t b = 0; b < 2; ++b) {
    cv::Mat still = stills[b].color.clone();
    fx::paste(still, fx::hud_panel(), {0.92 * 1080, fx::HUD_Y * 2400}, 1.0);
    nlohmann::json battle_frames = nlohmann::json::array(), gem_frames = nlohmann::json::array();
    for (int k = 0; k < FRAMES; ++k) {
      cv::Mat battle = still.clone();
      draw_battle(battle, k, centre);
      // A moving gem comes for a third of the frames and goes again.
      if (k >= 10 && k < 20) fx::paste(battle, fx::moving_gem(), fx::orbit_at(battle.size(), 0.4 * k), 1.0, true);
      cv::Mat gem = battle.clone();
      fx::paste(gem, fx::static_gem_animated(k), centre, 1.0);
      if (b == 0 && k == 0) {
        cv::Mat rgba;
        cv::cvtColor(battle, rgba, cv::COLOR_BGR2RGBA);
        floor_bytes = ts::gzip(std::string_view(reinterpret_cast<const char*>(rgba.data), rgba.total() * 4));
      }
      for (auto [frame, list, name] :
           {std::tuple{&battle, &battle_frames, battles[b].screen}, std::tuple{&gem, &gem_frames, battles[b].with_gem}}) {
        const auto path = run.dir() / (name + std::to_string(k) + ".png");
        fx::write_png(path, *frame);
        list->push_back(path.string());
      }
    }
    phone.set_screen(battles[b].screen, {{"frames", battle_frames}, {"counter", counter}});
    phone.set_screen(battles[b].with_gem, {{"frames", gem_frames}, {"counter", counter}});
    transitions.push_back({{"on", "tap"},
                           {"from", battles[b].with_gem},
                           {"region", {centre.x - hw, centre.y - hh, centre.x + hw, centre.y + hh}},
                           {"screen", battles[b].screen}});
  }
  phone.update({{"transitions", transitions}});
  phone.set_screen(battles[0].screen);
  run.enable("static_gem", {{"claim_delay_min", 0}, {"claim_delay_max", 0.5}, {"post_claim_cooldown", 2}});
  run.enable("moving_gem");
  run.enable("app_watchdog", {{"resume_after_restart_enabled", false}});
  run.start();

  std::printf("Battle soak, %d phases of %d s per battle, 2 processors, a battle that moves (every capture\n"
              "differs): static and moving gem, watchdog; a static gem every 20 s, a moving gem now and then\n",
              phases, phase_seconds);
  const auto start = Clock::now();
  auto mark = start;
  double self0 = cpu_seconds(RUSAGE_SELF), kids0 = cpu_seconds(RUSAGE_CHILDREN);
  auto threads0 = cpu_by_thread();
  auto captures0 = phone.state().value("moving_captures", 0LL);
  const double rss_start = rss_mib();
  std::vector<double> rss_at_ends;
  struct Medians {
    std::vector<double> share[2], per_capture[2], ocr[2], floor_grey, floor_bgr;
  } figures[2];
  int phase = 0;
  for (std::size_t b = 0; b < 2; ++b) {
    const Battle& battle = battles[b];
    phone.set_screen(battle.screen);
    auto next_gem = Clock::now() + std::chrono::seconds(5);
    std::printf("%s\n  %7s %8s %10s %9s %10s %8s %8s %8s %8s %12s %7s\n", battle.title, "phase", "CPU %",
                "+adb cl. %", "OCR %", "ms/capture", "capt/s", "RSS MiB", "ticks", "claims", "floor ms g/b", "load");
    for (int p = 1; p <= phases; ++p) {
      ++phase;
      const bool reference = p % 2 == 0;
      detector::match::set_reuse_unchanged(!reference);
      const auto end = Clock::now() + std::chrono::seconds(phase_seconds);
      while (Clock::now() < end) {
        if (Clock::now() >= next_gem) {
          phone.set_screen(battle.with_gem);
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
      // The floor is timed after the phase's books are read, so its own CPU counts in none.
      const Floor floor = measure_floor(floor_bytes, 1080, 2400);
      Medians& m = figures[b];
      m.share[reference].push_back(used);
      m.per_capture[reference].push_back(ms_per_capture);
      m.ocr[reference].push_back(ocr_used);
      m.floor_grey.push_back(floor.grey_ms);
      m.floor_bgr.push_back(floor.with_bgr_ms);
      rss_at_ends.push_back(rss_mib());
      std::printf("  %6d%s %8.1f %10.1f %9.1f %10.1f %8.2f %8.1f %8llu %8zu %5.2f/%-6.2f %s\n", phase,
                  reference ? "r" : " ", used, 100.0 * (self - self0 + kids - kids0) / wall, ocr_used, ms_per_capture,
                  double(captures - captures0) / wall, rss_at_ends.back(),
                  static_cast<unsigned long long>(status.value("tick_count", 0ull)), run.claims().size(), floor.grey_ms,
                  floor.with_bgr_ms, load_average().c_str());
      std::printf("         by thread:");
      for (const auto& [name, secs] : threads) {
        const double t = 100.0 * (secs - threads0[name]) / wall;
        if (t >= 0.5) std::printf(" %s %.1f,", name.c_str(), t);
      }
      std::printf(" (%% of one core; the adb clients apart)\n");
      std::fflush(stdout);
      threads0 = cpu_by_thread();
      self0 = cpu_seconds(RUSAGE_SELF);
      kids0 = cpu_seconds(RUSAGE_CHILDREN);
      captures0 = phone.state().value("moving_captures", 0LL);
      mark = Clock::now();
    }
  }
  const double rss_end = rss_mib();
  run.stop();
  // Medians of each battle's phases of each kind; its first phase includes the change of
  // screen (and the first one start-up), so it is left out when there are later ones.
  const double target_ms[] = {40.0, 80.0};
  for (std::size_t b = 0; b < 2; ++b) {
    const Medians& m = figures[b];
    const std::size_t skip = m.per_capture[0].size() > 1 ? 1 : 0;
    const double ms = median_of(m.per_capture[0], skip);
    std::printf("  %s: median %.1f %% of one core, %.1f ms per capture (reference %.1f %%, %.1f ms); per-frame "
                "floor %.2f ms (inflate + grey), %.2f ms with BGR; target <= %.0f ms: %s\n",
                battles[b].title, median_of(m.share[0], skip), ms, median_of(m.share[1], 0),
                median_of(m.per_capture[1], 0), median_of(m.floor_grey, 0), median_of(m.floor_bgr, 0), target_ms[b],
                ms <= target_ms[b] ? "met" : "MISSED");
    std::printf("  %s: median OCR helper %.1f %% of one core (reference %.1f %%)\n", battles[b].title,
                median_of(m.ocr[0], skip), median_of(m.ocr[1], 0));
  }
  std::printf("  resident memory: %.1f MiB after start, %.1f MiB at the end (phase ends:", rss_start, rss_end);
  for (double r : rss_at_ends) std::printf(" %.1f", r);
  std::printf(")\n  load average at the end: %s\n", load_average().c_str());
  return 0;
}
