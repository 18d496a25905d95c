#include "util/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace util::gzip {

namespace {

struct Stream {
  z_stream zs{};
  bool ready = false;
  ~Stream() {
    if (ready) inflateEnd(&zs);
  }
};

std::string corrupt(const char* why) {
  std::string text(CORRUPT);
  if (why && *why) {
    text += ": ";
    text += why;
  }
  return text;
}

constexpr std::size_t MAX_CHUNK = std::numeric_limits<uInt>::max();

}  // namespace

bool is_corrupt(std::string_view error) { return error.starts_with(CORRUPT); }

std::expected<void, std::string> inflate(std::span<const std::uint8_t> in, std::size_t max_output,
                                         std::vector<std::uint8_t>& out) {
  Stream s;
  // 16 + window bits: a gzip wrapper only, so zlib checks the trailer's CRC-32 and length.
  if (inflateInit2(&s.zs, 16 + MAX_WBITS) != Z_OK) return std::unexpected(corrupt("inflater init failed"));
  s.ready = true;

  // One byte beyond the cap is room enough to tell "exactly at the cap" from "over it".
  const std::size_t ceiling = max_output == std::numeric_limits<std::size_t>::max() ? max_output : max_output + 1;
  std::size_t produced = 0;
  std::size_t consumed = 0;
  // A first guess that fits typical compression ratios without reserving the whole cap; a
  // reused buffer keeps its size, so only bytes it never had are zeroed.
  std::size_t guess = std::max<std::size_t>({out.size(), in.size() * 4, 4096});
  guess = std::min(ceiling, guess);
  if (guess > out.capacity()) out.reserve(guess);
  out.resize(guess);

  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= ceiling) break;
      std::size_t grown = out.size() > ceiling / 2 ? ceiling : std::max<std::size_t>(out.size() * 2, 4096);
      grown = std::min(grown, ceiling);
      // An exact reservation: the vector's own growth could overshoot the cap.
      if (grown > out.capacity()) out.reserve(grown);
      out.resize(grown);
    }
    std::size_t in_chunk = std::min(in.size() - consumed, MAX_CHUNK);
    std::size_t out_chunk = std::min(out.size() - produced, MAX_CHUNK);
    s.zs.next_in = const_cast<Bytef*>(in.data() + consumed);
    s.zs.avail_in = static_cast<uInt>(in_chunk);
    s.zs.next_out = out.data() + produced;
    s.zs.avail_out = static_cast<uInt>(out_chunk);
    int rc = ::inflate(&s.zs, Z_NO_FLUSH);
    consumed += in_chunk - s.zs.avail_in;
    produced += out_chunk - s.zs.avail_out;
    if (produced > max_output) return std::unexpected(std::string(TOO_LARGE));
    if (rc == Z_STREAM_END) {
      if (consumed != in.size()) return std::unexpected(std::string(TRAILING));
      out.resize(produced);
      return {};
    }
    if (rc == Z_BUF_ERROR) {
      // No progress: the input ran out before the member ended.
      if (consumed == in.size() || s.zs.avail_out != 0) return std::unexpected(corrupt("unexpected end of stream"));
      continue;
    }
    if (rc != Z_OK) return std::unexpected(corrupt(s.zs.msg ? s.zs.msg : "inflate failed"));
    if (consumed == in.size() && s.zs.avail_out != 0) return std::unexpected(corrupt("unexpected end of stream"));
  }
  return std::unexpected(std::string(TOO_LARGE));
}

std::expected<std::vector<std::uint8_t>, std::string> inflate(std::span<const std::uint8_t> in,
                                                              std::size_t max_output) {
  std::vector<std::uint8_t> out;
  auto r = inflate(in, max_output, out);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace util::gzip
