#pragma once
// Per-call channels: the page fetch()es "/__channel__/{id}" from the app scheme; the
// response body is the read end of a pipe, and the core writes framed messages into its
// write end. A frame is one kind byte (0 JSON text, 1 bytes, 2 opened), a big-endian
// 32-bit length and the payload.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host.hpp"

namespace shell::channels {

inline constexpr std::string_view PATH_PREFIX = "/__channel__/";
inline constexpr std::size_t MAX_ID = 64;
// A single message larger than this is refused rather than sent.
inline constexpr std::size_t MAX_MESSAGE = 256u * 1024u * 1024u;

// Opens the channel for a page request; answers the pipe's read end (owned by the caller)
// or nullopt when the id is malformed or already in use.
std::optional<int> open(std::string_view id);

// The core's end of the channel the page passed ("__CHANNEL__:{id}"); each can be taken once.
std::expected<host::ChannelPtr, std::string> take(const host::Json& value);

// Closes every channel that was opened but never taken (the page went away).
void forget_untaken();

// Closes the channel with this id, taken or not: the page's close() says so itself rather
// than leaving it to the web view to drop its end of the stream, which it may do late.
void close_id(std::string_view id);

// The page has consumed this many bytes of the channel's stream in all. A channel writes
// at most a window beyond what was acknowledged and then waits.
void acknowledge(std::string_view id, std::uint64_t consumed);

}  // namespace shell::channels
