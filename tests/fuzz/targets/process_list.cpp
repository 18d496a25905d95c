// The phone's process listings (`ps -A`, `ps`): whether the game's process is among them.
// The first line of the input names the package; the rest is the listing.
#include "adb.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  const std::size_t newline = input.find('\n');
  const std::string_view package = input.substr(0, newline);
  const std::string_view listing = newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);
  const bool listed = adb::process_listed(listing, package);
  // Found only where some line's last field is the package or one of its named processes.
  if (listed) FUZZ_CHECK(!package.empty() && listing.find(package) != std::string_view::npos);
  FUZZ_CHECK(!adb::process_listed({}, package));
  return 0;
}
