#pragma once
// A small pool of persistent helper threads that share out the parts of one piece of work
// with the thread that asks for it: cheaper than starting threads for every call when the
// parts take a few milliseconds, as the bands of one template match do.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "util/sync.hpp"

namespace util {

class WorkerPool {
 public:
  // Helper threads are started when first needed (at most `max_helpers`), named `name`.
  WorkerPool(std::string name, unsigned max_helpers);
  ~WorkerPool();  // stops and joins the helpers
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs work(0) … work(count - 1), each exactly once, on the caller and on up to
  // `width - 1` helpers, and returns when every part is done. The caller takes part 0
  // first. A part that throws is counted
  // and the others still run; false when any threw. Helpers busy with other callers' work or
  // refused by the system leave their share to the caller, so a call always completes.
  bool run(int count, unsigned width, const std::function<void(int)>& work);

  // Joins the helpers; later calls run all their parts on the caller. Idempotent.
  void stop();

  // Helper threads alive now (for the tests).
  std::size_t helpers() const;

 private:
  struct Batch;
  void helper_loop();
  // Takes parts of `b` until none is left; false when one threw.
  static bool drain(Batch& b);

  const std::string name_;
  const unsigned max_helpers_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // helpers: work posted or stop
  std::condition_variable done_;  // callers: a helper left a batch
  std::deque<Batch*> pending_;    // batches that may still take a helper
  std::vector<Thread> threads_;
  unsigned idle_ = 0;      // helpers waiting for work
  unsigned promised_ = 0;  // helpers the pending batches may still take
  bool stopped_ = false;
};

}  // namespace util
