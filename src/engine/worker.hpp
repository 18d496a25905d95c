#pragma once
// The engine's one background-work primitive: a named thread running one job function, fed
// through a mailbox with room for one waiting job (a newer job replaces it) and keeping one
// latest result. The owning thread never waits on a job; a job's fault ends the worker and
// reaches the owner at its next take().
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "automations/automations.hpp"
#include "health/health.hpp"
#include "util/json.hpp"
#include "util/math.hpp"
#include "util/sync.hpp"

namespace engine {

// The text of a caught fault: a thrown text as it is, an exception's what(), else
// "unknown panic". Shared by the engine thread and the recognition workers.
inline std::string panic_message(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const char* text) {
    return text ? std::string(text) : std::string("unknown panic");
  } catch (const std::string& text) {
    return text;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic";
  }
}

}  // namespace engine

namespace engine::worker {

struct Metrics {
  std::uint64_t calls = 0;      // jobs finished, faulted ones included
  std::uint64_t coalesced = 0;  // waiting jobs replaced before the thread took them
  double last_ms = 0.0;
  double max_ms = 0.0;
  bool operator==(const Metrics&) const = default;
};

// {"calls", "coalesced", "last_ms", "max_ms"}: integers, then floating-point numbers.
inline util::json::Json to_json(const Metrics& m) {
  util::json::Json out = util::json::Json::object();
  out["calls"] = m.calls;
  out["coalesced"] = m.coalesced;
  out["last_ms"] = m.last_ms;
  out["max_ms"] = m.max_ms;
  return out;
}

template <class J, class R>
struct State {
  std::optional<J> job;
  std::optional<std::expected<R, std::string>> result;  // a failure is its text
  Metrics metrics;
  bool shutdown = false;
};

template <class J, class R>
class Worker {
 public:
  using Function = std::function<R(J)>;

  // Starts the thread `name`. Throws "Could not start recognition worker: {error}" when the
  // system refuses the thread. `clock`, when given, hears of every job from its submission
  // until its result is there (or it is dropped).
  Worker(std::string name, Function job, automations::ClockPtr clock = nullptr)
      : shared_(std::make_shared<Shared>()) {
    shared_->clock = std::move(clock);
    auto fn = std::make_shared<Function>(std::move(job));
    std::string error;
    thread_ = util::spawn_thread(std::move(name), [shared = shared_, fn] { run(*shared, *fn); }, 0, &error);
    if (!thread_) throw std::runtime_error("Could not start recognition worker: " + error);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Stops the thread and waits for it; a running job finishes first, its result is dropped.
  ~Worker() {
    {
      auto g = shared_->state.lock();
      g->shutdown = true;
      if (g->job) shared_->ended();
      g->job.reset();
    }
    shared_->wake.notify_one();
    if (thread_ && thread_->joinable()) thread_->join();
  }

  // Hands a job over without waiting; a job still waiting is replaced (and counted).
  // Ignored once the worker has stopped.
  void submit(J job) {
    auto g = locked();
    if (g->shutdown) return;
    // A replaced job was in flight already: the new one takes its place.
    if (g->job) g->metrics.coalesced = util::saturating_add<std::uint64_t>(g->metrics.coalesced, 1);
    else shared_->began();
    g->job = std::move(job);
    shared_->wake.notify_one();
  }

  // The newest finished result, once; nullopt when nothing finished since the last take.
  // A faulted job throws "Recognition worker failed: {error}".
  std::optional<R> take() {
    std::optional<std::expected<R, std::string>> out;
    {
      auto g = locked();
      out = std::move(g->result);
      g->result.reset();
    }
    if (!out) return std::nullopt;
    if (!*out) throw std::runtime_error("Recognition worker failed: " + out->error());
    return std::move(**out);
  }

  Metrics metrics() const { return locked()->metrics; }

 private:
  struct Shared {
    util::Poisonable<State<J, R>> state;
    std::condition_variable wake;
    automations::ClockPtr clock;
    void began() const {
      if (clock) clock->work_began();
    }
    void ended() const {
      if (clock) clock->work_ended();
    }
  };

  typename util::Poisonable<State<J, R>>::Guard locked() const {
    auto g = shared_->state.lock();
    if (g.poisoned()) throw std::runtime_error("Recognition worker state is unusable: a holder failed inside");
    return g;
  }

  static void run(Shared& shared, Function& fn) {
    for (;;) {
      std::optional<J> job;
      {
        auto g = shared.state.lock();
        g.wait(shared.wake, [&] { return g->job.has_value() || g->shutdown; });
        if (g->shutdown || g.poisoned()) return;
        job = std::move(g->job);
        g->job.reset();
      }
      auto started = std::chrono::steady_clock::now();
      std::optional<std::expected<R, std::string>> outcome;
      try {
        outcome.emplace(fn(std::move(*job)));
      } catch (...) {
        outcome.emplace(std::unexpected(engine::panic_message(std::current_exception())));
      }
      job.reset();
      const bool failed = !*outcome;
      if (failed) health::fault_caught();
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      {
        auto g = shared.state.lock();
        auto& m = g->metrics;
        m.calls = util::saturating_add<std::uint64_t>(m.calls, 1);
        m.last_ms = ms;
        if (std::isnan(m.max_ms) || ms > m.max_ms) m.max_ms = ms;
        g->result = std::move(outcome);
        shared.ended();
        if (failed) {
          g->shutdown = true;
          return;
        }
      }
    }
  }

  std::shared_ptr<Shared> shared_;
  std::optional<util::Thread> thread_;
};

}  // namespace engine::worker
