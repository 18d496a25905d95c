#pragma once
// Digests, Base64 and random identifiers.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);
std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding; nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text);
// Bytes from the operating system's random source.
std::string random_bytes(std::size_t n);
// A random id in the 8-4-4-4-12 layout of lower-case hex digits (version 4 UUID).
std::string random_id();
std::string hex(std::string_view bytes);

}  // namespace util
