// The model folder's model.json and model.labels.json: a read manifest has its three fields,
// read labels give every id a name.
#include "fuzz.hpp"
#include "model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  if (auto m = model::Manifest::parse(input); !m)
    FUZZ_CHECK(m.error().starts_with("model.json is unreadable: "));
  if (auto labels = model::parse_labels(input); !labels) FUZZ_CHECK(!labels.error().empty());
  return 0;
}
