#include "util/gzip.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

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

// Deflate cannot expand one input byte into more than about 1032 output bytes.
constexpr std::size_t MAX_RATIO = 1032;

// The streaming inflater: the reference, and the path for everything the fast one leaves to
// it (header fields it does not check, and every failure, so the error texts stay zlib's).
template <class Bytes>
std::expected<void, std::string> inflate_streaming(std::span<const std::uint8_t> in, std::size_t max_output,
                                                   Bytes& out) {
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
    s.zs.next_out = reinterpret_cast<Bytef*>(out.data()) + produced;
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

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor* decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, FreeDecompressor> d(libdeflate_alloc_decompressor());
  return d.get();
}

// The fast path decodes whole buffers, so it needs the content's size up front: the member's
// own length field is the first guess (it is only a hint: data after the member, or a
// hostile stream, makes it wrong), and a short buffer is doubled and the member decoded
// again. nullopt hands the input to the streaming inflater.
template <class Bytes>
std::optional<std::expected<void, std::string>> inflate_whole(std::span<const std::uint8_t> in,
                                                              std::size_t max_output, Bytes& out,
                                                              std::size_t expected_size) {
  constexpr std::uint8_t FHCRC = 0x02;
  // A header with its own CRC is checked by zlib only; anything shorter than a header and a
  // trailer is a failure whose text zlib words.
  if (in.size() < 18 || in[0] != 0x1f || in[1] != 0x8b || (in[3] & FHCRC) != 0) return std::nullopt;
  libdeflate_decompressor* d = decompressor();
  if (!d) return std::nullopt;
  const std::size_t ceiling = max_output == std::numeric_limits<std::size_t>::max() ? max_output : max_output + 1;
  const std::size_t stated = static_cast<std::size_t>(in[in.size() - 4]) | (static_cast<std::size_t>(in[in.size() - 3]) << 8) |
                             (static_cast<std::size_t>(in[in.size() - 2]) << 16) |
                             (static_cast<std::size_t>(in[in.size() - 1]) << 24);
  const std::size_t plausible = in.size() > ceiling / MAX_RATIO ? ceiling : in.size() * MAX_RATIO;
  const std::size_t first = expected_size ? expected_size : std::min(stated, plausible);
  std::size_t size = std::min({ceiling, std::max<std::size_t>({out.size(), first, 4096})});
  for (;;) {
    if (size > out.capacity()) out.reserve(size);
    out.resize(size);
    std::size_t used_in = 0, produced = 0;
    auto rc = libdeflate_gzip_decompress_ex(d, in.data(), in.size(), out.data(), out.size(), &used_in, &produced);
    if (rc == LIBDEFLATE_SUCCESS) {
      if (produced > max_output) return std::unexpected(std::string(TOO_LARGE));
      if (used_in != in.size()) return std::unexpected(std::string(TRAILING));
      out.resize(produced);
      return std::expected<void, std::string>{};
    }
    if (rc != LIBDEFLATE_INSUFFICIENT_SPACE) return std::nullopt;
    // Full at the cap is not yet "too large": a cut member decodes past its end here, where
    // zlib stops at the missing bytes and calls it corrupt; the streaming inflater says which.
    if (size >= ceiling) return std::nullopt;
    size = size > ceiling / 2 ? ceiling : size * 2;
  }
}

}  // namespace

bool is_corrupt(std::string_view error) { return error.starts_with(CORRUPT); }

std::expected<void, std::string> inflate(std::span<const std::uint8_t> in, std::size_t max_output,
                                         std::vector<std::uint8_t>& out, std::size_t expected_size) {
  if (auto fast = inflate_whole(in, max_output, out, expected_size)) return std::move(*fast);
  return inflate_streaming(in, max_output, out);
}

std::expected<void, std::string> inflate(std::span<const std::uint8_t> in, std::size_t max_output, std::string& out,
                                         std::size_t expected_size) {
  if (auto fast = inflate_whole(in, max_output, out, expected_size)) return std::move(*fast);
  return inflate_streaming(in, max_output, out);
}

namespace {

// Streams the member through a small window; `take` sees each piece and answers false to stop.
std::expected<void, std::string> inflate_pieces(std::span<const std::uint8_t> in, std::size_t max_output,
                                                const std::function<bool(const std::uint8_t*, std::size_t)>& take) {
  Stream s;
  if (inflateInit2(&s.zs, 16 + MAX_WBITS) != Z_OK) return std::unexpected(corrupt("inflater init failed"));
  s.ready = true;
  std::vector<std::uint8_t> window(65536);
  std::size_t consumed = 0, produced = 0;
  for (;;) {
    std::size_t in_chunk = std::min(in.size() - consumed, MAX_CHUNK);
    s.zs.next_in = const_cast<Bytef*>(in.data() + consumed);
    s.zs.avail_in = static_cast<uInt>(in_chunk);
    s.zs.next_out = window.data();
    s.zs.avail_out = static_cast<uInt>(window.size());
    int rc = ::inflate(&s.zs, Z_NO_FLUSH);
    consumed += in_chunk - s.zs.avail_in;
    const std::size_t got = window.size() - s.zs.avail_out;
    produced += got;
    if (produced > max_output) return std::unexpected(std::string(TOO_LARGE));
    if (got && !take(window.data(), got)) return {};
    if (rc == Z_STREAM_END) {
      if (consumed != in.size()) return std::unexpected(std::string(TRAILING));
      return {};
    }
    if (rc == Z_BUF_ERROR || (rc == Z_OK && consumed == in.size() && s.zs.avail_out != 0))
      return std::unexpected(corrupt("unexpected end of stream"));
    if (rc != Z_OK) return std::unexpected(corrupt(s.zs.msg ? s.zs.msg : "inflate failed"));
  }
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> inflate_prefix(std::span<const std::uint8_t> in, std::size_t n) {
  std::vector<std::uint8_t> out;
  if (n == 0) return out;
  auto r = inflate_pieces(in, std::numeric_limits<std::size_t>::max(), [&](const std::uint8_t* p, std::size_t k) {
    out.insert(out.end(), p, p + std::min(k, n - out.size()));
    return out.size() < n;
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<std::size_t, std::string> inflated_length(std::span<const std::uint8_t> in, std::size_t max_output) {
  std::size_t length = 0;
  auto r = inflate_pieces(in, max_output, [&](const std::uint8_t*, std::size_t k) {
    length += k;
    return true;
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return length;
}

std::expected<std::vector<std::uint8_t>, std::string> inflate(std::span<const std::uint8_t> in,
                                                              std::size_t max_output) {
  std::vector<std::uint8_t> out;
  auto r = inflate(in, max_output, out);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace util::gzip
