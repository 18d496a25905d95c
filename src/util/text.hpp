#pragma once
// Text helpers for outside input.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

bool is_valid_utf8(std::string_view bytes);
// Replaces every invalid sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// ASCII white space at both ends removed.
std::string_view trim(std::string_view text);
// Unicode White_Space (tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);
// Unicode white space at both ends of UTF-8 text removed; an invalid sequence at an end stays.
std::string_view trim_unicode(std::string_view text);
// Every Unicode white-space character removed, wherever it stands; invalid bytes stay.
std::string remove_white_space(std::string_view text);
std::string to_upper_ascii(std::string_view text);
std::string to_lower_ascii(std::string_view text);
// Splits at runs of ASCII white space; no empty words.
std::vector<std::string> split_whitespace(std::string_view text);
// Single-quotes a word for a POSIX shell ('it'\''s').
std::string shell_quote(std::string_view word);
// The first `n` characters (code points) of UTF-8 text; a character is never split.
std::string first_chars(std::string_view text, std::size_t n);
// True when every byte is in [A-Za-z0-9] or in `extra`, and the text is not empty.
bool is_word_of(std::string_view text, std::string_view extra);
// A non-empty run of ASCII digits only whose value fits 32 bits, else none.
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace util
