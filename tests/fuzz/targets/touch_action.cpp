// The page's touch action words: a parsed action names itself back as one of the known words.
#include "fuzz.hpp"
#include "scrcpy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto action = scrcpy::TouchAction::parse(fuzz::text(data, size));
  if (!action) {
    FUZZ_CHECK(!action.error().empty());
    return 0;
  }
  auto again = scrcpy::TouchAction::parse(action->text());
  FUZZ_CHECK(again && again->value() == action->value());
  return 0;
}
