// The live screen's flow control fed with a server's packet stream and a page's
// acknowledgements: never more than the in-flight limits, every page packet framed with its
// 32-byte header, sequence numbers rising.
#include <cstring>

#include "fuzz.hpp"
#include "scrcpy.hpp"

namespace {

std::uint64_t be(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  scrcpy::VideoFlow flow;
  flow.stream_id = 7;
  std::uint64_t last_sequence = 0;
  std::size_t at = 0;
  while (at < size) {
    std::uint8_t op = data[at++];
    if (op & 1) {
      // An acknowledgement: stream id right or wrong, any sequence.
      if (size - at < 5) break;
      std::uint32_t id = (data[at] & 1) ? flow.stream_id : static_cast<std::uint32_t>(be(data + at, 4));
      std::uint64_t seq = flow.sequence >= data[at + 4] ? flow.sequence - data[at + 4] : data[at + 4];
      at += 5;
      flow.acknowledge(id, seq);
    } else {
      // A server packet: 8-byte header word and a payload length, filled with one byte.
      if (size - at < 11) break;
      std::uint64_t word = be(data + at, 8);
      std::size_t len = static_cast<std::size_t>(be(data + at + 8, 3));
      if (len >= 0xF00000) len = (len % 9) << 20;  // now and then whole MiB up to 8, to reach the byte limit
      else len %= 4096;
      at += 11;
      std::vector<std::uint8_t> payload(len, at < size ? data[at] : 0);
      for (const auto& packet : flow.admit(word, payload)) {
        FUZZ_CHECK(packet.size() >= scrcpy::PAGE_HEADER);
        FUZZ_CHECK(std::memcmp(packet.data(), "QXV1", 4) == 0);
      }
    }
    FUZZ_CHECK(flow.in_flight.size() <= scrcpy::MAX_IN_FLIGHT_PACKETS);
    FUZZ_CHECK(flow.in_flight_bytes <= scrcpy::MAX_IN_FLIGHT_BYTES);
    std::uint64_t sum = 0, previous = 0;
    for (const auto& f : flow.in_flight) {
      FUZZ_CHECK(f.sequence > previous && f.sequence <= flow.sequence);
      previous = f.sequence;
      sum += f.size;
    }
    FUZZ_CHECK(sum == flow.in_flight_bytes);
    FUZZ_CHECK(flow.sequence >= last_sequence);
    last_sequence = flow.sequence;
  }
  return 0;
}
