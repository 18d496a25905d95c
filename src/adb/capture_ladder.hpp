#pragma once
// The choice between the fast raw capture and the PNG fallback, for one device. Three raw
// failures in a row put the device on PNG; when the back-off ends one raw attempt (a probe)
// is made, and each failed probe doubles the wait, up to half an hour. A device whose raw
// capture fails again soon after it recovered starts at twice the length it recovered from.
// Private to src/adb/; the tests drive it directly.
#include <chrono>
#include <cstdint>
#include <optional>

namespace adb {

class CaptureLadder {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  static constexpr std::uint32_t MAX_BACKOFF = 1800;  // seconds
  static constexpr std::uint32_t FAILURES_BEFORE_PNG = 3;
  static constexpr std::uint32_t FIRST_BACKOFF = 30;
  // Raw answered in a form we cannot read while PNG works: it will not mend soon.
  static constexpr std::uint32_t FIRST_UNREADABLE_BACKOFF = 600;

  enum class Method { Raw, Probe, Png };
  enum class Outcome { RawWorked, RawFailed, RawUnreadable };
  enum class Event {
    None,           // nothing worth a line in the log
    Failed,         // a failure counted, or one from a raw attempt begun before the back-off
    Restored,       // a probe worked: raw again
    StillFailing,   // a probe failed: the back-off doubles
    SwitchedToPng,  // the failure that completes the run
    Settled,        // raw works and no recovery is recent: the device's record can go
  };

  // The method for a capture at `now`. Choosing a probe moves the retry time on by the
  // current length, so captures beside it stay on PNG meanwhile.
  Method next(Instant now);
  // Books a raw attempt's outcome at `now`; `probed` says whether it was the probe.
  Event record(Outcome outcome, bool probed, Instant now);

  // While PNG is in use: when raw is next tried, and the back-off's length in seconds.
  std::optional<Instant> retry_at() const;
  std::optional<std::uint32_t> back_off() const;

 private:
  struct Active {
    Instant retry_at;
    std::uint32_t length;
  };
  struct Restore {
    std::uint32_t length;
    Instant restored_at;
  };
  std::uint32_t consecutive_failures_ = 0;
  std::optional<Active> active_;
  std::optional<Restore> last_restore_;
};

}  // namespace adb
