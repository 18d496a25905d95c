// Raw screencap output (header plus pixels, gzip or plain): a decoded screen holds exactly
// width x height pixels of its format, and a failure always says why.
#include <vector>

#include "adb.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::vector<std::uint8_t> buffer;  // reused between inputs, as the capture loop does
  auto screen = adb::decode_raw_capture(fuzz::text(data, size), buffer);
  if (!screen) {
    FUZZ_CHECK(!screen.error().text.empty());
    return 0;
  }
  std::uint64_t bpp = screen->format == adb::RawFormat::Rgb ? 3 : 4;
  FUZZ_CHECK(screen->width > 0 && screen->height > 0);
  FUZZ_CHECK(screen->pixels.size() == std::uint64_t{screen->width} * screen->height * bpp);
  return 0;
}
