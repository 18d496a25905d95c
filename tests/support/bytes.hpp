#pragma once
// Byte helpers for fixtures: gzip streams and little-endian words as devices write them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// A gzip stream of the bytes, by default at the fastest level (what `gzip -1` on a phone
// writes).
std::string gzip(std::string_view data, int level = 1);
// Four bytes, least significant first.
std::string le32(std::uint32_t v);
// Runs a program to its end with the test's own output; its exit code, or -1 when it could
// not start, was not reaped or ended by a signal.
int run_child(const std::vector<std::string>& argv);

}  // namespace testing_support
