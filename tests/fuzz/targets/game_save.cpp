// The game's save as copied from the phone (gzip around .NET binary records): whatever decodes
// builds a profile whose JSON dumps; the raw records decode within their limits.
#include "fuzz.hpp"
#include "game_profile/export.hpp"
#include "game_profile/model.hpp"
#include "game_profile/nrbf.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  auto profile = game_profile::model::GameProfile::parse(input, "emulator-5554", "2026-12-15T00:00:00+00:00");
  if (profile) (void)util::json::dump(profile->to_json());
  else FUZZ_CHECK(!profile.error().empty());
  // The bytes taken as the records themselves, without the gzip layer.
  if (auto decoded = game_profile::nrbf::decode(input)) {
    if (auto selected = decoded->select(game_profile::export_::root_field_names()))
      (void)util::json::dump(*selected);
  }
  return 0;
}
