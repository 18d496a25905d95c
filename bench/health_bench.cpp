// One health update from the seven recognition workers at once: the cost per update and
// the throughput of the day lock under that contention.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "health/health.hpp"

namespace {

template <class F>
double per_update_ns(int threads, int per_thread, F update) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < per_thread; ++i) update(t, i);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  auto start = std::chrono::steady_clock::now();
  go = true;
  for (auto& th : pool) th.join();
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return ns / (static_cast<double>(threads) * per_thread);
}

void report(const char* name, double ns_per_update) {
  std::printf("%-42s %8.1f ns per update (wall time / updates), %6.2f M updates/s\n", name, ns_per_update,
              1e3 / ns_per_update);
}

}  // namespace

int main() {
  constexpr int kThreads = 7;
  constexpr int kPerThread = 200'000;
  health::engine_run_started();  // the day is entered once, as after start-up

  report("capture_timed, 1 thread", per_update_ns(1, kPerThread, [](int, int i) { health::capture_timed(i % 900); }));
  report("capture_timed, 7 threads at once",
         per_update_ns(kThreads, kPerThread, [](int, int i) { health::capture_timed(i % 900); }));
  report("detection_timed, 7 threads at once",
         per_update_ns(kThreads, kPerThread, [](int, int i) { health::detection_timed(i % 60); }));
  report("fault_caught, 7 threads at once", per_update_ns(kThreads, kPerThread, [](int, int) { health::fault_caught(); }));
  static const char* kIds[] = {"static_gem", "moving_gem", "capture", "scene", "wave", "workshop", "claim"};
  report("automation_event, 7 threads at once",
         per_update_ns(kThreads, kPerThread, [](int t, int) { health::automation_event(kIds[t], "claim"); }));
  return 0;
}
