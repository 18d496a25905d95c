#include "adb/capture_ladder.hpp"

#include <algorithm>

namespace adb {

namespace {

std::uint32_t clamp_len(std::uint64_t v, std::uint32_t floor) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(v, floor), CaptureLadder::MAX_BACKOFF));
}

}  // namespace

CaptureLadder::Method CaptureLadder::next(Instant now) {
  if (!active_) return Method::Raw;
  if (now < active_->retry_at) return Method::Png;
  active_->retry_at = now + std::chrono::seconds(active_->length);
  return Method::Probe;
}

CaptureLadder::Event CaptureLadder::record(Outcome outcome, bool probed, Instant now) {
  const auto recent = [&](const Restore& r) { return now - r.restored_at < std::chrono::seconds(MAX_BACKOFF); };
  if (outcome == Outcome::RawWorked) {
    // A raw attempt begun before the back-off started says nothing about the probe to come.
    if (active_ && !probed) return Event::None;
    consecutive_failures_ = 0;
    if (active_) {
      last_restore_ = Restore{active_->length, now};
      active_.reset();
      return Event::Restored;
    }
    return last_restore_ && recent(*last_restore_) ? Event::None : Event::Settled;
  }
  const std::uint32_t first = outcome == Outcome::RawUnreadable ? FIRST_UNREADABLE_BACKOFF : FIRST_BACKOFF;
  if (active_ && !probed) return Event::Failed;
  if (active_) {
    std::uint32_t len = clamp_len(static_cast<std::uint64_t>(active_->length) * 2, first);
    active_ = Active{now + std::chrono::seconds(len), len};
    return Event::StillFailing;
  }
  consecutive_failures_ += 1;
  if (consecutive_failures_ < FAILURES_BEFORE_PNG) return Event::Failed;
  std::uint32_t len = first;
  if (last_restore_ && recent(*last_restore_)) len = clamp_len(static_cast<std::uint64_t>(last_restore_->length) * 2, first);
  active_ = Active{now + std::chrono::seconds(len), len};
  consecutive_failures_ = 0;
  return Event::SwitchedToPng;
}

std::optional<CaptureLadder::Instant> CaptureLadder::retry_at() const {
  if (!active_) return std::nullopt;
  return active_->retry_at;
}

std::optional<std::uint32_t> CaptureLadder::back_off() const {
  if (!active_) return std::nullopt;
  return active_->length;
}

}  // namespace adb
