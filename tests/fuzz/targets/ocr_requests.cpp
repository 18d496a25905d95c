// The OCR child's side: request headers read from the parent. An accepted header is one the
// parent's framing produces, and it frames again to the same six bytes.
#include "fuzz.hpp"
#include "ocr_helper.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  while (input.size() >= 6) {
    auto header = ocr_helper::parse_request_header(input.substr(0, 6));
    if (!header) break;
    FUZZ_CHECK(header->kind == 't' || header->kind == 'x');
    FUZZ_CHECK(header->length <= ocr_helper::FRAME_LIMIT);
    std::string again{header->kind, static_cast<char>(header->mode)};
    for (int i = 0; i < 4; ++i) again.push_back(static_cast<char>((header->length >> (8 * i)) & 0xff));
    FUZZ_CHECK(again == input.substr(0, 6));
    input.remove_prefix(6);
    if (input.size() < header->length) break;
    input.remove_prefix(header->length);
  }
  FUZZ_CHECK(!ocr_helper::parse_request_header(input.substr(0, 5)));
  return 0;
}
