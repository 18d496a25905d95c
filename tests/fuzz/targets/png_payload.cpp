// The PNG inside screencap output: a found payload begins with the signature, ends with the
// IEND chunk, lies inside the input, and is found again unchanged.
#include "adb.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  auto png = adb::png_payload(input);
  if (!png) return 0;
  FUZZ_CHECK(png->starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)));
  FUZZ_CHECK(png->size() <= input.size());
  FUZZ_CHECK(input.find(*png) != std::string_view::npos);
  FUZZ_CHECK(std::string_view(*png).substr(png->size() - 8, 4) == "IEND");
  auto again = adb::png_payload(*png);
  FUZZ_CHECK(again && *again == *png);
  return 0;
}
