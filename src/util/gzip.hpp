#pragma once
// Inflates exactly one gzip member with a cap on the output, so a small hostile input can
// never grow into unbounded memory.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util::gzip {

// The error texts callers may tell apart; every other failure (bad header, corrupt deflate
// data, CRC or length mismatch, a member cut short) starts with CORRUPT.
inline constexpr std::string_view TOO_LARGE = "gzip output exceeds the limit";
inline constexpr std::string_view TRAILING = "data follows the gzip member";
inline constexpr std::string_view CORRUPT = "gzip stream is incomplete or corrupt";

// True when `error` is one of the corrupt-stream texts.
bool is_corrupt(std::string_view error);

// The member's content. More than `max_output` bytes fails with TOO_LARGE (checked before any
// further byte is produced, whatever follows); input left after the member's trailer fails
// with TRAILING.
std::expected<std::vector<std::uint8_t>, std::string> inflate(std::span<const std::uint8_t> in,
                                                              std::size_t max_output);

// The same into the caller's buffer, whose capacity is kept between calls. On failure its
// contents are unspecified. `expected_size`, when not 0, is what the producer can make and
// sizes the buffer in place of the member's length field, which a cut stream does not have:
// its last four bytes are then compressed data.
std::expected<void, std::string> inflate(std::span<const std::uint8_t> in, std::size_t max_output,
                                         std::vector<std::uint8_t>& out, std::size_t expected_size = 0);
std::expected<void, std::string> inflate(std::span<const std::uint8_t> in, std::size_t max_output, std::string& out,
                                         std::size_t expected_size = 0);

// The first `n` bytes of the member's content (fewer when it is shorter), inflating no more;
// errors as inflate's.
std::expected<std::vector<std::uint8_t>, std::string> inflate_prefix(std::span<const std::uint8_t> in, std::size_t n);

// The length of the member's content, counted without keeping it; errors as inflate's.
std::expected<std::size_t, std::string> inflated_length(std::span<const std::uint8_t> in, std::size_t max_output);

}  // namespace util::gzip
