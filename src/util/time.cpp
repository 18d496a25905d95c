/*
 * Converts between instants and UTC text using its own Gregorian day arithmetic, with no time zone
 * data and no shared state. The formatters floor an instant to whole seconds and whole days, then
 * turn the day count into a date; the parsers check digits and ranges first, then turn the date
 * into a day count. parse_rfc3339() narrows the result of the wider parse_rfc3339_instant(), while
 * parse_naive_utc() goes through parse_date() and so inherits its year limits. Text that does not
 * fit gives an empty optional.
 */
#include "util/time.hpp"

#include <fmt/format.h>

#include <cctype>

namespace util::time {

// Years are counted from 1 March, so the leap day falls last and month starts follow one linear
// formula. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
// 135080 - 719468 = 0.
long long days_from_civil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Shifting negative years by 399 turns truncating division into a floor: y = -1 gives era -1 and
  // yoe 399, so yoe stays within 0 to 399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The inverse of days_from_civil(), again in 400-year eras of 146097 days and years starting in
// March.
void civil_from_days(long long z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. Day 1460, the leap day ending the first four
  // years, gives 1459 / 365 = 3; undivided by this correction it would land in year 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long yy = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // mp 10 and 11 are January and February, which belong to the next civil year.
  y = static_cast<int>(yy + (m <= 2));
}

namespace {
struct Parts {
  int y;
  unsigned mo, d, h, mi, s;
  long long nanos;
};
// Floors at both steps so the time of day is never negative: -1 ns gives secs -1, frac 999999999,
// days -1 and rem 86399, which is 1969-12-31T23:59:59.999999999.
Parts split(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  long long frac = ns - secs * 1000000000;
  long long days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  long long rem = secs - days * 86400;
  Parts p{};
  civil_from_days(days, p.y, p.mo, p.d);
  p.h = static_cast<unsigned>(rem / 3600);
  p.mi = static_cast<unsigned>(rem % 3600 / 60);
  p.s = static_cast<unsigned>(rem % 60);
  p.nanos = frac;
  return p;
}
// Takes exactly n digits, with no sign or space, and leaves `out` untouched on failure.
bool digits(std::string_view t, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > t.size()) return false;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = t[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  out = v;
  return true;
}
// The month indexes the table, so callers must have checked 1 to 12 first. 1900 has 28 days in
// February, 2000 has 29.
unsigned days_in_month(int y, unsigned m) {
  static const unsigned k[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : k[m - 1];
}
}  // namespace

std::string format_rfc3339(TimePoint t, int fraction_digits) {
  Parts p = split(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.y, p.mo, p.d, p.h, p.mi, p.s);
  if (fraction_digits > 0) {
    if (fraction_digits > 9) fraction_digits = 9;
    // Padding to nine places keeps leading zeros: 5000000 ns is "005000000", cut to "005". Digits
    // are cut, not rounded, so a stamp is never later than its instant.
    std::string f = fmt::format("{:09}", p.nanos);
    out += '.';
    out += f.substr(0, static_cast<std::size_t>(fraction_digits));
  }
  out += 'Z';
  return out;
}

std::string claim_stamp(TimePoint t) { return format_rfc3339(t, 3); }

std::string utc_date(TimePoint t) {
  Parts p = split(t);
  return fmt::format("{:04}-{:02}-{:02}", p.y, p.mo, p.d);
}

std::optional<TimePoint> parse_date(std::string_view t) {
  unsigned y, m, d;
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  if (!digits(t, 0, 4, y) || !digits(t, 5, 2, m) || !digits(t, 8, 2, d)) return std::nullopt;
  if (m < 1 || m > 12 || d < 1 || d > days_in_month(static_cast<int>(y), m)) return std::nullopt;
  // The clock counts 64-bit nanoseconds: only these years (with a day to spare for the time
  // and the offset) are instants it can hold; later ones would wrap around.
  if (y < 1678 || y > 2261) return std::nullopt;
  return TimePoint(std::chrono::seconds(days_from_civil(static_cast<int>(y), m, d) * 86400));
}

namespace {
// "YYYY-MM-DD{sep}HH:MM:SS[.fraction]" at the start of t; `pos` ends after it.
std::optional<TimePoint> parse_local_part(std::string_view t, std::string_view separators, std::size_t max_fraction,
                                          std::size_t& pos) {
  // 19 characters cover the date and the time to the second, so the fixed positions below exist.
  if (t.size() < 19) return std::nullopt;
  auto date = parse_date(t.substr(0, 10));
  if (!date) return std::nullopt;
  if (separators.find(t[10]) == std::string_view::npos) return std::nullopt;
  unsigned h, mi, s;
  if (!digits(t, 11, 2, h) || t[13] != ':' || !digits(t, 14, 2, mi) || t[16] != ':' || !digits(t, 17, 2, s))
    return std::nullopt;
  // Second 60 admits a leap second; it is added as it stands, so 23:59:60 becomes midnight of the
  // next day.
  if (h > 23 || mi > 59 || s > 60) return std::nullopt;
  pos = 19;
  long long nanos = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The first fraction digit weighs 100 ms: ".25" gives 200000000 + 50000000 ns. After nine
    // digits the scale is 0.
    long long scale = 100000000;
    while (pos < t.size() && std::isdigit(static_cast<unsigned char>(t[pos]))) {
      nanos += (t[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start || pos - start > max_fraction) return std::nullopt;
  }
  auto secs = std::chrono::seconds(static_cast<long long>(h) * 3600 + mi * 60 + s);
  return *date + secs + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos));
}
}  // namespace

std::optional<TimePoint> parse_rfc3339(std::string_view t) {
  auto instant = parse_rfc3339_instant(t);
  // TimePoint counts nanoseconds in 64 bits: whole seconds within 2^63 ns either side of 1970
  // (less one, so the fraction cannot carry past it).
  constexpr long long LIMIT = 9'223'372'035LL;
  // Tested after the offset has been applied, since the UTC instant is what must fit.
  if (!instant || instant->unix_seconds < -LIMIT || instant->unix_seconds > LIMIT) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(instant->unix_seconds) +
                                                               std::chrono::nanoseconds(instant->nanos)));
}

std::string format_rfc3339_offset(long long unix_seconds, unsigned nanos) {
  long long days = unix_seconds >= 0 ? unix_seconds / 86400 : -((-unix_seconds + 86399) / 86400);
  long long rem = unix_seconds - days * 86400;
  int y;
  unsigned mo, d;
  civil_from_days(days, y, mo, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, mo, d, rem / 3600, rem % 3600 / 60, rem % 60);
  if (nanos != 0) {
    std::string f = fmt::format("{:09}", nanos);
    // Whole groups of three are dropped: 250000000 prints "250", 1000 prints "000001" and 1500
    // prints "000001500".
    std::size_t digits = f.substr(3) == "000000" ? 3 : f.substr(6) == "000" ? 6 : 9;
    out += '.';
    out += f.substr(0, digits);
  }
  out += "+00:00";
  return out;
}

std::string format_rfc3339_offset(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Floored so that the remainder passed on as unsigned lies within 0 to 999999999, also before
  // 1970.
  long long secs = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  return format_rfc3339_offset(secs, static_cast<unsigned>(ns - secs * 1000000000));
}

std::optional<Instant> parse_rfc3339_instant(std::string_view t) {
  unsigned y, mo, d, h, mi, s;
  // 20 is the 19 fixed characters plus at least one for the zone, which also makes t[19] readable
  // below.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || !digits(t, 0, 4, y) || !digits(t, 5, 2, mo) ||
      !digits(t, 8, 2, d))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(static_cast<int>(y), mo)) return std::nullopt;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  if (!digits(t, 11, 2, h) || t[13] != ':' || !digits(t, 14, 2, mi) || t[16] != ':' || !digits(t, 17, 2, s))
    return std::nullopt;
  if (h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::size_t pos = 19;
  unsigned nanos = 0;
  if (t[pos] == '.') {
    std::size_t start = ++pos;
    unsigned scale = 100000000;
    // Digits past the ninth are read but add nothing, so long fractions are truncated here;
    // parse_naive_utc() refuses them.
    while (pos < t.size() && std::isdigit(static_cast<unsigned char>(t[pos]))) {
      nanos += static_cast<unsigned>(t[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= t.size()) return std::nullopt;
  long long offset = 0;
  if (t[pos] == 'Z' || t[pos] == 'z') {
    ++pos;
  } else if (t[pos] == '+' || t[pos] == '-') {
    unsigned oh, om;
    if (!digits(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !digits(t, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // Signed before the sign is applied: unsigned arithmetic turned "-05:00" into +136 years.
    offset = static_cast<long long>(oh) * 3600 + static_cast<long long>(om) * 60;
    if (t[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;
  Instant out;
  out.year = static_cast<int>(y);
  // Local time minus offset is UTC: 12:00+02:00 is 10:00Z. The year is not adjusted, so it can
  // differ from the UTC year near New Year.
  out.unix_seconds = days_from_civil(out.year, mo, d) * 86400 + h * 3600LL + mi * 60LL + s - offset;
  out.nanos = nanos;
  return out;
}

std::optional<TimePoint> parse_naive_utc(std::string_view t, char separator) {
  std::size_t pos = 0;
  auto local = parse_local_part(t, std::string_view(&separator, 1), 9, pos);
  // The whole text must be used up, so a trailing "Z" or offset is refused.
  if (!local || pos != t.size()) return std::nullopt;
  return local;
}

}  // namespace util::time
