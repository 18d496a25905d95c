#pragma once
// JSON helpers. nlohmann::json keeps object keys sorted (free-form objects);
// nlohmann::ordered_json keeps the declared order (records). Integers and floating-point
// numbers stay as written in both.
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <string_view>

namespace util::json {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

struct ParseOptions {
  std::size_t max_depth = 128;    // deeper nesting is refused, never recursed into
  bool reject_duplicates = true;  // a key twice in one object is an error
  // When set, decides per object instead of reject_duplicates: `depth` is 0 for the
  // top-level value, `key` the member name the object sits under ("" in an array or at
  // the top). Objects it answers false for keep the later of repeated keys.
  bool (*rejects_duplicates_in)(std::size_t depth, std::string_view key) = nullptr;
};

// Parses one JSON document strictly: no comments, no trailing data, bounded depth,
// duplicate keys refused unless allowed. The error is a sentence for the user.
std::expected<Json, std::string> parse(std::string_view text, const ParseOptions& options = {});

// Compact text ("{"a":1}"); invalid UTF-8 in strings is replaced, never thrown on.
std::string dump(const Json& value);
std::string dump(const Ordered& value);
// Pretty text with two-space indentation.
std::string dump_pretty(const Json& value);

// Typed look-ups that answer nullopt for a missing key or another type.
std::optional<std::string> get_string(const Json& object, std::string_view key);
std::optional<bool> get_bool(const Json& object, std::string_view key);
std::optional<std::int64_t> get_int(const Json& object, std::string_view key);
std::optional<double> get_number(const Json& object, std::string_view key);

// A record's own to_json (found beside its type), a number or text as it is, or null.
template <class T>
Ordered or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_arithmetic_v<T> || std::is_convertible_v<T, std::string_view>) {
    return Ordered(*value);
  } else {
    return to_json(*value);
  }
}

}  // namespace util::json
