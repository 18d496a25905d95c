#pragma once
// Shared pieces of the fuzz targets. Each target is one file under targets/ defining
// LLVMFuzzerTestOneInput; it builds with clang's libFuzzer for the coverage-guided runs and
// with the project's compiler as a replay program over its corpus folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property that must hold for every input; a violation is a finding like a crash.
[[noreturn]] inline void violated(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz property violated at %s:%d: %s\n", file, line, what);
  std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::fuzz::violated(#cond, __FILE__, __LINE__); \
  } while (0)
