// Strict JSON: whatever parses dumps to text that parses to the same value, compact and pretty.
#include "fuzz.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = util::json::parse(fuzz::text(data, size));
  if (!value) {
    FUZZ_CHECK(!value.error().empty());
    return 0;
  }
  auto compact = util::json::parse(util::json::dump(*value));
  FUZZ_CHECK(compact && *compact == *value);
  auto pretty = util::json::parse(util::json::dump_pretty(*value));
  FUZZ_CHECK(pretty && *pretty == *value);
  return 0;
}
