// The scrcpy server's video socket: the 12-byte codec header, then 12-byte packet headers
// each followed by its payload. Sizes that pass are within the limits the reader allocates by.
#include "fuzz.hpp"
#include "scrcpy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 12) return 0;
  auto codec = scrcpy::parse_codec_header(std::span<const std::uint8_t, 12>(data, 12));
  if (codec) {
    FUZZ_CHECK(codec->width >= 1 && codec->width <= scrcpy::MAX_VIDEO_SIDE);
    FUZZ_CHECK(codec->height >= 1 && codec->height <= scrcpy::MAX_VIDEO_SIDE);
    FUZZ_CHECK(codec->codec == "h264" || codec->codec == "h265" || codec->codec == "av1" || codec->codec == "unknown");
  } else {
    FUZZ_CHECK(codec.error().ends_with(" is implausible"));
  }
  std::size_t at = 12;
  while (size - at >= 12) {
    auto packet = scrcpy::parse_packet_header(std::span<const std::uint8_t, 12>(data + at, 12));
    at += 12;
    if (!packet) {
      FUZZ_CHECK(packet.error().starts_with("Invalid scrcpy packet size: "));
      break;
    }
    FUZZ_CHECK(packet->size >= 1 && packet->size <= scrcpy::MAX_PACKET);
    // The rest of the input stands for the payload; a short one ends the stream as EOF would.
    if (size - at < packet->size) break;
    at += packet->size;
  }
  return 0;
}
