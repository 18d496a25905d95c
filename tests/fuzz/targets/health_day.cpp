// A stored health day: whatever reads back writes out as text that reads to the same counts.
#include "fuzz.hpp"
#include "health/health.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto counts = health::from_json_text(fuzz::text(data, size));
  if (!counts) return 0;
  std::string once = health::to_json_text(*counts);
  auto again = health::from_json_text(once);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(health::to_json_text(*again) == once);
  return 0;
}
