#pragma once
// A mutex that remembers when a holder failed while holding it, and named threads whose
// bodies never let an exception escape.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace util {

// Guards a value. A guard released while an exception unwinds through its holder marks the
// lock poisoned for good; callers decide whether to take a poisoned lock over or refuse.
template <class T>
class Poisonable {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), unwinding_(o.unwinding_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > unwinding_) owner_->poisoned_.store(true);
    }
    // True when an earlier holder failed inside; the value may be half-changed.
    bool poisoned() const { return owner_->poisoned_.load(); }
    // Marks the lock poisoned, as if this holder had failed.
    void poison() { owner_->poisoned_.store(true); }
    // Releases the lock while waiting on `cv` until `ready()` holds (checked under the lock).
    template <class P>
    void wait(std::condition_variable& cv, P ready) {
      cv.wait(lock_, ready);
    }
    // Waits on `cv` with the lock released meanwhile, as std::condition_variable does.
    template <class Rep, class Period>
    std::cv_status wait_for(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d) {
      return cv.wait_for(lock_, d);
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    friend class Poisonable;
    Guard(Poisonable* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), unwinding_(std::uncaught_exceptions()) {}
    Poisonable* owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  template <class... A>
  explicit Poisonable(A&&... args) : value_(std::forward<A>(args)...) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  Guard lock() { return Guard(this, std::unique_lock<std::mutex>(mutex_)); }
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> l(mutex_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return Guard(this, std::move(l));
  }
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

// A thread with a name. The full name is kept for logs; the OS gets its first 15 bytes.
// The body's exceptions are caught and handed to the thread failure report (the log's,
// "thread {name} failed: {what}").
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& o) noexcept : handle_(std::exchange(o.handle_, 0)), joinable_(std::exchange(o.joinable_, false)) {}
  Thread& operator=(Thread&& o) noexcept;
  ~Thread();  // detaches a thread that was neither joined nor detached
  bool joinable() const { return joinable_; }
  void join();
  void detach();

  // stack_size 0 keeps the system default. Fails with the OS error text.
  static std::optional<Thread> spawn(std::string name, std::function<void()> body, std::size_t stack_size,
                                     std::string* error);

 private:
  unsigned long handle_ = 0;
  bool joinable_ = false;
};

// Spawns a named thread; returns the error text on failure.
std::optional<Thread> spawn_thread(std::string name, std::function<void()> body, std::size_t stack_size = 0,
                                   std::string* error = nullptr);

// The full name given to the calling thread by spawn_thread ("" for others).
const std::string& current_thread_name();

// Where a named thread's escaped exception goes: its name and the exception's text
// ("unknown error" for one that is no std::exception). The log installs its own when it
// starts, so these helpers include nothing above them; with none, the failure is dropped.
using ThreadFailureReport = void (*)(std::string_view name, std::string_view what);
void set_thread_failure_report(ThreadFailureReport report);

}  // namespace util
