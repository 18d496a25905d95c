#include "util/pool.hpp"

#include <algorithm>
#include <atomic>

namespace util {

struct WorkerPool::Batch {
  const std::function<void(int)>* work = nullptr;
  int count = 0;
  std::atomic<int> next{1};  // part 0 is the caller's
  std::atomic<bool> failed{false};
  unsigned wanted = 0;  // helpers it may take
  unsigned joined = 0;  // helpers that took it (under the pool's lock)
  unsigned inside = 0;  // helpers working on it now (under the pool's lock)
};

WorkerPool::WorkerPool(std::string name, unsigned max_helpers) : name_(std::move(name)), max_helpers_(max_helpers) {}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::drain(Batch& b) {
  bool ok = true;
  for (int i; (i = b.next.fetch_add(1, std::memory_order_relaxed)) < b.count;) {
    try {
      (*b.work)(i);
    } catch (...) {
      ok = false;
    }
  }
  return ok;
}

void WorkerPool::helper_loop() {
  std::unique_lock lock(mutex_);
  // The caller that started this helper counted it idle already.
  for (bool first = true;; first = false) {
    if (!first) ++idle_;
    wake_.wait(lock, [&] { return stopped_ || !pending_.empty(); });
    --idle_;
    if (stopped_) return;
    Batch* b = pending_.front();
    ++b->joined;
    ++b->inside;
    --promised_;
    // Once full, no other helper joins it.
    if (b->joined >= b->wanted) pending_.pop_front();
    lock.unlock();
    const bool ok = drain(*b);
    if (!ok) b->failed.store(true, std::memory_order_relaxed);
    lock.lock();
    --b->inside;
    done_.notify_all();
  }
}

bool WorkerPool::run(int count, unsigned width, const std::function<void(int)>& work) {
  Batch b;
  b.work = &work;
  b.count = std::max(count, 0);
  b.wanted = std::min<unsigned>(width > 0 ? width - 1 : 0, b.count > 1 ? static_cast<unsigned>(b.count - 1) : 0);
  bool posted = false;
  if (b.wanted > 0) {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      // Start helpers up to what this call may use beside those already waiting and not
      // promised to work posted before.
      while (idle_ < promised_ + b.wanted && threads_.size() < max_helpers_) {
        auto t = spawn_thread(name_, [this] { helper_loop(); });
        if (!t) break;
        threads_.push_back(std::move(*t));
        ++idle_;  // counted now so the next call does not start another for the same wait
      }
      pending_.push_back(&b);
      promised_ += b.wanted;
      posted = true;
    }
  }
  if (posted) wake_.notify_all();
  bool ok = true;
  if (b.count > 0) {
    try {
      work(0);
    } catch (...) {
      ok = false;
    }
  }
  ok = drain(b) && ok;
  if (posted) {
    std::unique_lock lock(mutex_);
    // No helper may join once the caller has finished the parts; wait for those inside.
    if (std::erase(pending_, &b) > 0) promised_ -= b.wanted - b.joined;
    done_.wait(lock, [&] { return b.inside == 0; });
  }
  return ok && !b.failed.load(std::memory_order_relaxed);
}

void WorkerPool::stop() {
  std::vector<Thread> joining;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    joining.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : joining) t.join();
}

std::size_t WorkerPool::helpers() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace util
