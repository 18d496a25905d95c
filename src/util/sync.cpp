#include "util/sync.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>

namespace util {
namespace {
thread_local std::string g_thread_name;
std::atomic<ThreadFailureReport> g_failure_report{nullptr};

void report_failure(std::string_view name, std::string_view what) {
  if (auto report = g_failure_report.load()) report(name, what);
}

struct Start {
  std::string name;
  std::function<void()> body;
};

void* trampoline(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  g_thread_name = start->name;
  std::string os_name = start->name.substr(0, 15);
  pthread_setname_np(pthread_self(), os_name.c_str());
  try {
    start->body();
  } catch (const std::exception& e) {
    report_failure(start->name, e.what());
  } catch (...) {
    report_failure(start->name, "unknown error");
  }
  return nullptr;
}
}  // namespace

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    if (joinable_) pthread_detach(static_cast<pthread_t>(handle_));
    handle_ = std::exchange(o.handle_, 0);
    joinable_ = std::exchange(o.joinable_, false);
  }
  return *this;
}

Thread::~Thread() {
  if (joinable_) pthread_detach(static_cast<pthread_t>(handle_));
}

void Thread::join() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
}

void Thread::detach() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_detach(static_cast<pthread_t>(handle_));
}

std::optional<Thread> Thread::spawn(std::string name, std::function<void()> body, std::size_t stack_size,
                                    std::string* error) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size > 0) pthread_attr_setstacksize(&attr, stack_size);
  auto* start = new Start{std::move(name), std::move(body)};
  pthread_t handle;
  int rc = pthread_create(&handle, &attr, trampoline, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    if (error) *error = std::strerror(rc);
    return std::nullopt;
  }
  Thread t;
  t.handle_ = static_cast<unsigned long>(handle);
  t.joinable_ = true;
  return t;
}

std::optional<Thread> spawn_thread(std::string name, std::function<void()> body, std::size_t stack_size,
                                   std::string* error) {
  return Thread::spawn(std::move(name), std::move(body), stack_size, error);
}

const std::string& current_thread_name() { return g_thread_name; }

void set_thread_failure_report(ThreadFailureReport report) { g_failure_report.store(report); }

}  // namespace util
