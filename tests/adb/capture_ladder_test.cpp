// The raw/PNG capture back-off on its own, on a table of outcomes and times: each row is
// one device's history, each step asks the ladder for a method, books a raw attempt's
// outcome, or both, and checks the answer and when raw is tried next.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "adb/capture_ladder.hpp"

namespace {

using Ladder = adb::CaptureLadder;
using M = Ladder::Method;
using O = Ladder::Outcome;
using E = Ladder::Event;
using Seconds = std::optional<double>;

constexpr Seconds NO_RETRY = std::nullopt;

struct Step {
  double at;                       // seconds from the row's start
  std::optional<M> asks;           // next() is asked first and must answer this
  std::optional<O> outcome;        // then this raw outcome is booked
  bool probed = false;             // whether the booked attempt was the probe
  E event = E::None;               // what booking it answers
  Seconds retry;                   // retry time afterwards; none while raw is in use
};

// Asks only: a capture that takes the method and books nothing (a PNG-only capture, or a
// raw attempt whose outcome a later `done` books).
Step ask(double at, M method, Seconds retry) { return {at, method, std::nullopt, false, E::None, retry}; }
// A raw capture from start to end.
Step raw(double at, O outcome, E event, Seconds retry) { return {at, M::Raw, outcome, false, event, retry}; }
Step probe(double at, O outcome, E event, Seconds retry) { return {at, M::Probe, outcome, true, event, retry}; }
// Books an attempt asked for earlier.
Step done(double at, O outcome, bool probed, E event, Seconds retry) { return {at, std::nullopt, outcome, probed, event, retry}; }

struct Row {
  const char* name;
  std::vector<Step> steps;
};

// Three short failures from `at`, the last switching to PNG for `len` seconds.
std::vector<Step> run_of_failures(double at, double len, O outcome = O::RawFailed) {
  return {raw(at, outcome, E::Failed, NO_RETRY), raw(at + 1, outcome, E::Failed, NO_RETRY),
          raw(at + 2, outcome, E::SwitchedToPng, at + 2 + len)};
}

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const char* name_of(M m) { return m == M::Raw ? "Raw" : m == M::Probe ? "Probe" : "Png"; }
const char* name_of(E e) {
  switch (e) {
    case E::None: return "None";
    case E::Failed: return "Failed";
    case E::Restored: return "Restored";
    case E::StillFailing: return "StillFailing";
    case E::SwitchedToPng: return "SwitchedToPng";
    case E::Settled: return "Settled";
  }
  return "?";
}

TEST(CaptureLadder, OutcomesAndTimesTable) {
  const Row rows[] = {
      {"a device that works stays on raw and needs no record",
       {raw(0, O::RawWorked, E::Settled, NO_RETRY), raw(5, O::RawWorked, E::Settled, NO_RETRY)}},
      {"the third failure in a row switches to PNG for thirty seconds, and PNG it is until then",
       join({run_of_failures(0, 30), {ask(2.5, M::Png, 32.0), ask(31.999, M::Png, 32.0)}})},
      {"a success between failures starts the count again",
       {raw(0, O::RawFailed, E::Failed, NO_RETRY), raw(1, O::RawFailed, E::Failed, NO_RETRY),
        raw(2, O::RawWorked, E::Settled, NO_RETRY), raw(3, O::RawFailed, E::Failed, NO_RETRY),
        raw(4, O::RawFailed, E::Failed, NO_RETRY), raw(5, O::RawFailed, E::SwitchedToPng, 35.0)}},
      {"raw is probed at the retry time itself; each failed probe doubles the wait up to half an hour",
       join({run_of_failures(0, 30),
             {probe(32, O::RawFailed, E::StillFailing, 92.0), probe(92, O::RawFailed, E::StillFailing, 212.0),
              probe(212, O::RawFailed, E::StillFailing, 452.0), probe(452, O::RawFailed, E::StillFailing, 932.0),
              probe(932, O::RawFailed, E::StillFailing, 1892.0), probe(1892, O::RawFailed, E::StillFailing, 3692.0),
              probe(3692, O::RawFailed, E::StillFailing, 5492.0)}})},
      {"the probe's turn moves the retry time on at once, so captures beside it stay on PNG",
       join({run_of_failures(0, 30),
             {ask(32, M::Probe, 62.0), ask(33, M::Png, 62.0), done(35, O::RawFailed, true, E::StillFailing, 95.0)}})},
      {"raw that cannot be read while PNG works starts the long back-off",
       join({run_of_failures(0, 600, O::RawUnreadable), {ask(601, M::Png, 602.0), probe(602, O::RawFailed, E::StillFailing, 1802.0)}})},
      {"an unreadable probe after a short back-off waits at least the long length",
       join({run_of_failures(0, 30), {probe(32, O::RawUnreadable, E::StillFailing, 632.0)}})},
      {"a working probe restores raw; a success soon after keeps the recovery on record",
       join({run_of_failures(0, 30),
             {probe(32, O::RawFailed, E::StillFailing, 92.0), probe(92, O::RawWorked, E::Restored, NO_RETRY),
              raw(93, O::RawWorked, E::None, NO_RETRY), raw(1891, O::RawWorked, E::None, NO_RETRY),
              raw(1892, O::RawWorked, E::Settled, NO_RETRY)}})},
      {"failing again soon after a recovery starts at twice the length recovered from",
       join({run_of_failures(0, 30),
             {probe(32, O::RawFailed, E::StillFailing, 92.0), probe(92, O::RawWorked, E::Restored, NO_RETRY)},
             run_of_failures(1889, 120)})},
      {"a recovery half an hour old counts for nothing",
       join({run_of_failures(0, 30),
             {probe(32, O::RawFailed, E::StillFailing, 92.0), probe(92, O::RawWorked, E::Restored, NO_RETRY)},
             run_of_failures(1890, 30)})},
      {"the doubled start after a recovery is capped at half an hour too",
       join({run_of_failures(0, 600, O::RawUnreadable),
             {probe(602, O::RawFailed, E::StillFailing, 1802.0), probe(1802, O::RawWorked, E::Restored, NO_RETRY)},
             run_of_failures(1900, 1800)})},
      {"attempts begun before the back-off change nothing when they end",
       join({{ask(0, M::Raw, NO_RETRY)}, run_of_failures(1, 30),
             {done(4, O::RawWorked, false, E::None, 33.0), done(5, O::RawFailed, false, E::Failed, 33.0),
              ask(32, M::Png, 33.0), probe(33, O::RawFailed, E::StillFailing, 93.0)}})},
  };
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const auto at = [&](double s) {
    return t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
  };
  for (const auto& row : rows) {
    Ladder ladder;
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      const Step& s = row.steps[i];
      SCOPED_TRACE(std::string(row.name) + ", step " + std::to_string(i + 1) + " at " + std::to_string(s.at) + "s");
      if (s.asks) {
        M got = ladder.next(at(s.at));
        EXPECT_EQ(got, *s.asks) << "asked " << name_of(got) << ", expected " << name_of(*s.asks);
      }
      if (s.outcome) {
        E got = ladder.record(*s.outcome, s.probed, at(s.at));
        EXPECT_EQ(got, s.event) << "answered " << name_of(got) << ", expected " << name_of(s.event);
      }
      if (s.retry) {
        ASSERT_TRUE(ladder.retry_at());
        EXPECT_EQ(*ladder.retry_at(), at(*s.retry));
        EXPECT_GT(*ladder.back_off(), 0u);
      } else {
        EXPECT_FALSE(ladder.retry_at());
        EXPECT_FALSE(ladder.back_off());
      }
    }
  }
}

}  // namespace
