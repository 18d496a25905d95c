// Flow control: which server packets become page packets, and their acknowledgement.
#include <cstring>

#include "scrcpy/internal.hpp"

namespace scrcpy {

using namespace detail;

VideoFlow VideoFlow::create() {
  VideoFlow f;
  f.stream_id = random_u32();
  return f;
}

std::vector<std::uint8_t> VideoFlow::packet(std::span<const std::uint8_t> payload, std::uint64_t pts, bool key,
                                            bool config) {
  sequence += 1;
  std::vector<std::uint8_t> out(PAGE_HEADER + payload.size());
  std::uint8_t* h = out.data();
  std::memcpy(h, "QXV1", 4);
  h[4] = static_cast<std::uint8_t>((config ? 1 : 0) | (key ? 2 : 0));
  put_be(h + 8, pts, 8);
  put_be(h + 16, sequence, 8);
  put_be(h + 24, stream_id, 4);
  put_be(h + 28, payload.size(), 4);
  if (!payload.empty()) std::memcpy(h + PAGE_HEADER, payload.data(), payload.size());
  in_flight.push_back({sequence, out.size()});
  in_flight_bytes += out.size();
  return out;
}

std::vector<std::vector<std::uint8_t>> VideoFlow::admit(std::uint64_t word, std::span<const std::uint8_t> payload) {
  std::vector<std::vector<std::uint8_t>> out;
  bool config = (word >> 63) & 1;
  bool key = (word >> 62) & 1;
  std::uint64_t pts = word & ((std::uint64_t{1} << 62) - 1);
  if (config) {
    held_config.emplace(payload.begin(), payload.end());
    wait_for_key = true;
    return out;
  }
  if (!key && wait_for_key) {
    dropped += 1;
    return out;
  }
  bool with_config = wait_for_key && held_config.has_value();
  std::uint64_t packets = with_config ? 2 : 1;
  std::uint64_t bytes = payload.size() + PAGE_HEADER + (with_config ? held_config->size() + PAGE_HEADER : 0);
  if (in_flight.size() + packets > MAX_IN_FLIGHT_PACKETS || in_flight_bytes + bytes > MAX_IN_FLIGHT_BYTES) {
    wait_for_key = true;
    dropped += 1;
    return out;
  }
  if (with_config) {
    std::vector<std::uint8_t> cfg = *held_config;
    out.push_back(packet(cfg, 0, false, true));
  }
  out.push_back(packet(payload, pts, key, false));
  wait_for_key = false;
  return out;
}

void VideoFlow::acknowledge(std::uint32_t id, std::uint64_t seq) {
  if (id != stream_id || in_flight.empty() || seq > sequence) return;
  while (!in_flight.empty() && in_flight.front().sequence <= seq) {
    in_flight_bytes -= in_flight.front().size;
    in_flight.pop_front();
  }
}

}  // namespace scrcpy
