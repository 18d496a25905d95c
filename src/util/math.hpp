#pragma once
// Small arithmetic helpers shared by counters and figures.
#include <cmath>
#include <concepts>
#include <limits>

namespace util {

// a + b, staying at the type's maximum instead of wrapping.
template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) {
  T sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<T>::max() : sum;
}

// The value to one decimal: ×10 rounded half away from zero, ÷10 (12.34 → 12.3, 12.35 → 12.4).
inline double round_tenths(double value) { return std::round(value * 10.0) / 10.0; }

}  // namespace util
