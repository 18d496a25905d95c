/*
 * Jobs queue in one shared, mutex-guarded deque; submit() appends and may start a detached worker,
 * and each worker loops in work(), taking the oldest job.
 */
#include "shell/pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "logging.hpp"
#include "util/sync.hpp"

namespace shell::pool {
namespace {

struct Pool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
};

// Never destroyed: pool threads are never joined and end with the process.
Pool& the_pool() {
  static Pool* pool = new Pool;
  return *pool;
}

void work() {
  Pool& p = the_pool();
  std::unique_lock<std::mutex> lock(p.mutex);
  for (;;) {
    ++p.idle;
    p.wake.wait(lock, [&] { return !p.jobs.empty(); });
    --p.idle;
    // The job runs with the lock released, so other workers proceed and a job may itself call
    // submit().
    auto job = std::move(p.jobs.front());
    p.jobs.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace

void submit(std::function<void()> job) {
  Pool& p = the_pool();
  std::unique_lock<std::mutex> lock(p.mutex);
  p.jobs.push_back(std::move(job));
  // A notified worker counts as idle until it holds the lock again, hence the comparison with the
  // queue length: one idle worker and two queued jobs start another thread.
  if (p.idle < p.jobs.size() && p.threads < MAX_THREADS) {
    std::string error;
    if (auto t = util::spawn_thread("command-pool", work, 0, &error)) {
      t->detach();
      ++p.threads;
    } else if (p.threads == 0) {
      logging::error("app_lib::shell", "Could not start a command worker: {}", error);
    }
  }
  lock.unlock();
  p.wake.notify_one();
}

}  // namespace shell::pool
