// The game's tool export (plain JSON): a read export summarises itself and maps onto the
// save's fields; a profile built from it dumps as JSON.
#include "fuzz.hpp"
#include "game_profile/export.hpp"
#include "game_profile/model.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  if (auto read = game_profile::export_::read(input, "2026-12-15T00:00:00+00:00")) {
    FUZZ_CHECK(read->meta.bytes == size);
    auto again = game_profile::export_::ToolExport::from_json(read->meta.to_json());
    FUZZ_CHECK(again && *again == read->meta);
    (void)util::json::dump(read->fields.root);
  }
  auto profile = game_profile::model::GameProfile::from_tool_export(input, "emulator-5554", "2026-12-15T00:00:00+00:00");
  if (profile) (void)util::json::dump(profile->to_json());
  return 0;
}
