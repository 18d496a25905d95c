#pragma once
// Shared by the files of src/adb/ and by nothing else: the text readers for device output,
// the log target, and the input ledger every device-changing command goes through.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb.hpp"
#include "util/sync.hpp"

namespace adb {

inline constexpr std::string_view TARGET = "app_lib::adb";

// How far into a command's output a payload's signature may start.
inline constexpr std::size_t SEARCH_WINDOW = 65536;

// ---- small text helpers -----------------------------------------------------------------

std::string lower(std::string_view t);
bool contains(std::string_view hay, std::string_view needle);
bool starts_with(std::string_view t, std::string_view p);
std::vector<std::string_view> split_lines(std::string_view text);
// Decimal signed 32-bit integer with an optional sign, nothing else.
std::optional<std::int32_t> parse_i32(std::string_view t);
// Decimal only, with an optional sign, and the same in every locale.
std::optional<double> parse_double(std::string_view t);
// The debug rendering of a string: quoted, with special characters escaped.
std::string debug_quote(std::string_view raw);
// Unicode White_Space or a control character (C0, DEL, C1), on UTF-8 text.
bool has_space_or_control(std::string_view s);
std::uint32_t be32(const char* p);
// The first place of `needle` in `hay`, when it starts no later than `last_offset`.
std::size_t find_within(std::string_view hay, std::string_view needle, std::size_t last_offset);
// A number as one word of a command line.
std::string n(std::int32_t v);

// ---- devices ----------------------------------------------------------------------------

bool listed_ready(std::string_view serial, const std::vector<AdbDevice>& devices);

// ---- input ledger -----------------------------------------------------------------------

struct InputLedger {
  std::uint64_t epoch = 0;
  bool manual_gesture = false;
  // Device-changing commands still running outside the lock: no frame taken meanwhile shows
  // a settled screen.
  std::uint32_t changing = 0;
  void advance() {
    if (epoch != NO_EPOCH) ++epoch;
  }
};

util::Poisonable<InputLedger>& screen_input();

}  // namespace adb
