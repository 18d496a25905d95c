#pragma once
// UTC time text: RFC 3339 stamps and "%Y-%m-%d" day keys.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace util::time {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// "2026-03-07T12:00:01.250Z" with `fraction_digits` digits (0 leaves out the dot; at most 9).
std::string format_rfc3339(TimePoint t, int fraction_digits = 3);
// The claim stamp "%Y-%m-%dT%H:%M:%S%.3fZ".
std::string claim_stamp(TimePoint t);
// "2026-03-07".
std::string utc_date(TimePoint t);
// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)" (also 't'/'z' and a space for 'T').
std::optional<TimePoint> parse_rfc3339(std::string_view text);
// "YYYY-MM-DD{separator}HH:MM:SS" with an optional fraction of 1 to 9 digits and no zone,
// read as UTC.
std::optional<TimePoint> parse_naive_utc(std::string_view text, char separator);
// Accepts "YYYY-MM-DD"; answers midnight UTC of that day.
std::optional<TimePoint> parse_date(std::string_view text);
// UTC with a numeric zero offset: "2026-03-07T12:00:01.25+00:00" is never written; the
// fraction has 3, 6 or 9 digits, the fewest that are exact, and is left out when zero.
std::string format_rfc3339_offset(TimePoint t);
// The same for any instant of years 0 to 9999 as whole seconds since 1970 and nanoseconds.
std::string format_rfc3339_offset(long long unix_seconds, unsigned nanos);
// An RFC 3339 date-time read without the limits of TimePoint: the year as written (in its own
// offset) and the instant as seconds since 1970 plus nanoseconds.
struct Instant {
  int year = 0;
  long long unix_seconds = 0;
  unsigned nanos = 0;
};
std::optional<Instant> parse_rfc3339_instant(std::string_view text);
// Days since 1970-01-01 for a civil date, and back.
long long days_from_civil(int y, unsigned m, unsigned d);
void civil_from_days(long long z, int& y, unsigned& m, unsigned& d);

}  // namespace util::time
