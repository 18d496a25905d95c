#include "model.hpp"

#include "onnx/ort.hpp"
#include "resources.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <opencv2/imgproc.hpp>

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <dlfcn.h>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <unistd.h>


namespace model {

namespace {

constexpr std::size_t LABELS_LIMIT = 4 * 1024 * 1024;
constexpr std::size_t MANIFEST_LIMIT = 1024 * 1024;
constexpr std::size_t VERSION_LIMIT = 64 * 1024;

std::optional<stdfs::path> executable_dir() {
  std::error_code ec;
  auto exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

// Feeds the file to `chunk` piece by piece; the error carries errno's text and whether the
// file is absent. `chunk` answers an error text to stop.
template <class F>
std::expected<void, IoError> read_chunks(const stdfs::path& path, F&& chunk) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return std::unexpected(IoError{std::strerror(e), e == ENOENT});
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(IoError{std::strerror(e), false});
    }
    if (n == 0) break;
    if (std::optional<std::string> stop = chunk(std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
      ::close(fd);
      return std::unexpected(IoError{std::move(*stop), false});
    }
  }
  ::close(fd);
  return {};
}

// A whole small file, at most `limit` bytes.
std::expected<std::string, IoError> read_small(const stdfs::path& path, std::size_t limit) {
  std::string out;
  auto ok = read_chunks(path, [&](std::string_view piece) -> std::optional<std::string> {
    if (out.size() + piece.size() > limit) return fmt::format("file is larger than {} bytes", limit);
    out.append(piece);
    return std::nullopt;
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace

// ---- files -----------------------------------------------------------------------------------

std::optional<stdfs::path> model_dir() {
  if (const char* env = std::getenv("MAVRIKON_MODEL_DIR")) return stdfs::path(env);
  if (auto found = resources::model_dir()) return *found;
  auto exe = executable_dir();
  if (!exe) return std::nullopt;
  std::error_code ec;
  auto installed = *exe / "../lib/Mavrikon/model-runtime";
  if (stdfs::is_directory(installed, ec)) return installed;
  return *exe / "model-runtime";
}

std::optional<std::string> runtime_version(const stdfs::path& dir) {
  auto text = read_small(dir / "ONNXRUNTIME_VERSION", VERSION_LIMIT);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  return std::string(util::trim(*text));
}

std::expected<std::string, IoError> sha256(const stdfs::path& file) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(IoError{"SHA-256 is unavailable", false});
  auto ok = read_chunks(file, [&](std::string_view piece) -> std::optional<std::string> {
    EVP_DigestUpdate(ctx.get(), piece.data(), piece.size());
    return std::nullopt;
  });
  if (!ok) return std::unexpected(ok.error());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 15];
  }
  return out;
}

std::expected<std::optional<Manifest>, std::string> Manifest::read(const stdfs::path& dir) {
  auto text = read_small(dir / "model.json", MANIFEST_LIMIT);
  if (!text) {
    if (text.error().not_found) return std::optional<Manifest>{};
    return std::unexpected("model.json is unreadable: " + text.error().text);
  }
  auto m = parse(*text);
  if (!m) return std::unexpected(m.error());
  return std::optional<Manifest>{std::move(*m)};
}

std::expected<Manifest, std::string> Manifest::parse(std::string_view text) {
  auto json = util::json::parse(text);
  if (!json) return std::unexpected("model.json is unreadable: " + json.error());
  if (!json->is_object()) return std::unexpected(std::string("model.json is unreadable: not a JSON object"));
  Manifest m;
  for (auto [key, field] : {std::pair{"version", &m.version}, std::pair{"model_sha256", &m.model_sha256},
                            std::pair{"labels_sha256", &m.labels_sha256}}) {
    auto it = json->find(key);
    if (it == json->end()) return std::unexpected(fmt::format("model.json is unreadable: missing field `{}`", key));
    if (!it->is_string()) return std::unexpected(fmt::format("model.json is unreadable: `{}` is not a string", key));
    *field = it->get<std::string>();
  }
  return m;
}

std::expected<void, std::string> Manifest::verify(const stdfs::path& dir) const {
  for (auto [name, expected] : {std::pair{"model.onnx", &model_sha256}, std::pair{"model.labels.json", &labels_sha256}}) {
    auto path = dir / name;
    auto digest = sha256(path);
    if (!digest) return std::unexpected(path.string() + ": " + digest.error().text);
    if (*digest != *expected) return std::unexpected(fmt::format("{} does not match detector v{}", name, version));
  }
  return {};
}

// ---- resampler ------------------------------------------------------------------------------

Coeffs coeffs(std::size_t in_len, std::size_t out_len) {
  Coeffs c;
  const double scale = static_cast<double>(in_len) / static_cast<double>(out_len);
  const double filterscale = std::max(scale, 1.0);
  const double support = 1.0 * filterscale;
  c.ksize = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
  const double ss = 1.0 / filterscale;
  c.bounds.resize(out_len);
  c.weights.assign(out_len * c.ksize, 0);
  std::vector<double> w(c.ksize);
  for (std::size_t i = 0; i < out_len; ++i) {
    const double center = (static_cast<double>(i) + 0.5) * scale;
    double lo = std::trunc(center - support + 0.5);
    double hi = std::trunc(center + support + 0.5);
    std::size_t first = lo < 0 ? 0 : static_cast<std::size_t>(lo);
    std::size_t end = hi > static_cast<double>(in_len) ? in_len : static_cast<std::size_t>(std::max(hi, 0.0));
    std::size_t taps = end > first ? end - first : 0;
    taps = std::min(taps, c.ksize);
    double total = 0.0;
    for (std::size_t j = 0; j < taps; ++j) {
      double v = 1.0 - std::fabs((static_cast<double>(first + j) - center + 0.5) * ss);
      w[j] = v < 0.0 ? 0.0 : v;
      total += w[j];
    }
    for (std::size_t j = 0; j < taps; ++j) {
      double v = total != 0.0 ? w[j] / total : w[j];
      double fixed = v < 0 ? v * (1 << PRECISION_BITS) - 0.5 : v * (1 << PRECISION_BITS) + 0.5;
      fixed = std::clamp(std::trunc(fixed), static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX));
      c.weights[i * c.ksize + j] = static_cast<std::int32_t>(fixed);
    }
    c.bounds[i] = {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(taps)};
  }
  return c;
}

namespace {

inline std::uint8_t clip8(std::int32_t acc) {
  acc >>= PRECISION_BITS;
  return static_cast<std::uint8_t>(acc < 0 ? 0 : acc > 255 ? 255 : acc);
}

// One output pixel of the pass along a row, its tap count fixed so the loop unrolls.
template <int TAPS>
inline void row_pixel(const std::uint8_t* src, const std::int32_t* k, std::uint8_t* dst) {
  std::int32_t a0 = 1 << (PRECISION_BITS - 1), a1 = a0, a2 = a0;
  for (int j = 0; j < TAPS; ++j) {
    a0 += src[j * 3 + 0] * k[j];
    a1 += src[j * 3 + 1] * k[j];
    a2 += src[j * 3 + 2] * k[j];
  }
  dst[0] = clip8(a0);
  dst[1] = clip8(a1);
  dst[2] = clip8(a2);
}

// The same for any tap count.
inline void row_pixel(const std::uint8_t* src, const std::int32_t* k, std::uint32_t taps, std::uint8_t* dst) {
  std::int32_t a0 = 1 << (PRECISION_BITS - 1), a1 = a0, a2 = a0;
  for (std::uint32_t j = 0; j < taps; ++j) {
    a0 += src[j * 3 + 0] * k[j];
    a1 += src[j * 3 + 1] * k[j];
    a2 += src[j * 3 + 2] * k[j];
  }
  dst[0] = clip8(a0);
  dst[1] = clip8(a1);
  dst[2] = clip8(a2);
}

// The pass along one row (stride 3 between taps): `row` of the input into `dst`.
void filter_row(const std::uint8_t* row, const Coeffs& c, int out_w, std::uint8_t* dst) {
  for (int x = 0; x < out_w; ++x) {
    auto [first, taps] = c.bounds[x];
    const std::int32_t* k = c.weights.data() + static_cast<std::size_t>(x) * c.ksize;
    const std::uint8_t* src = row + static_cast<std::size_t>(first) * 3;
    std::uint8_t* out = dst + static_cast<std::size_t>(x) * 3;
    switch (taps) {
      case 0: out[0] = out[1] = out[2] = 0; break;
      case 1: row_pixel<1>(src, k, out); break;
      case 2: row_pixel<2>(src, k, out); break;
      case 3: row_pixel<3>(src, k, out); break;
      case 4: row_pixel<4>(src, k, out); break;
      case 5: row_pixel<5>(src, k, out); break;
      case 6: row_pixel<6>(src, k, out); break;
      case 7: row_pixel<7>(src, k, out); break;
      default: row_pixel(src, k, taps, out);
    }
  }
}

// The pass along columns for one output row: `rows` are the taps' input rows.
void filter_column(const std::uint8_t* const* rows, const std::int32_t* k, std::uint32_t taps, std::size_t stride,
                   std::int32_t* acc, std::uint8_t* dst) {
  for (std::size_t i = 0; i < stride; ++i) acc[i] = 1 << (PRECISION_BITS - 1);
  for (std::uint32_t j = 0; j < taps; ++j) {
    const std::uint8_t* src = rows[j];
    const std::int32_t w = k[j];
    for (std::size_t i = 0; i < stride; ++i) acc[i] += src[i] * w;
  }
  for (std::size_t i = 0; i < stride; ++i) dst[i] = clip8(acc[i]);
}

// ---- the same two passes on the vector unit, where the processor has AVX2. Every lane does
// the scalar code's 32-bit integer arithmetic, so the bytes are the same.

// Groups of 8 neighbouring outputs of the row pass: the byte offset of each lane's first
// input pixel and the weights tap by tap, lane by lane (0 past a lane's own taps). Outputs
// from `vector_outputs` on are done one by one: near the right edge a group would read past
// the row, and its 4-byte stores need two pixels of room after it.
struct RowPlan {
  std::vector<std::int32_t> offsets;
  std::vector<std::int32_t> weights;
  std::vector<std::uint32_t> taps;
  std::vector<std::size_t> weights_at;
  int vector_outputs = 0;
};

RowPlan plan_rows(const Coeffs& c, int in_w, int out_w) {
  RowPlan p;
  for (int g = 0; 8 * (g + 1) + 2 <= out_w; ++g) {
    std::uint32_t taps = 0;
    bool inside = true;
    for (int lane = 0; lane < 8; ++lane) taps = std::max(taps, c.bounds[8 * g + lane].second);
    for (int lane = 0; lane < 8; ++lane)
      inside = inside && static_cast<std::int64_t>(c.bounds[8 * g + lane].first) + taps + 1 <= in_w;
    if (!inside || taps > c.ksize) break;
    p.weights_at.push_back(p.weights.size());
    p.taps.push_back(taps);
    for (int lane = 0; lane < 8; ++lane) p.offsets.push_back(static_cast<std::int32_t>(c.bounds[8 * g + lane].first * 3));
    for (std::uint32_t j = 0; j < taps; ++j)
      for (int lane = 0; lane < 8; ++lane) p.weights.push_back(c.weights[(8 * g + lane) * c.ksize + j]);
    p.vector_outputs = 8 * (g + 1);
  }
  return p;
}

__attribute__((target("avx2"))) void filter_row_avx2(const std::uint8_t* row, const RowPlan& p, const Coeffs& c,
                                                     int out_w, std::uint8_t* dst) {
  const __m256i half = _mm256_set1_epi32(1 << (PRECISION_BITS - 1));
  const __m256i byte = _mm256_set1_epi32(0xff), step = _mm256_set1_epi32(3);
  const __m256i zero = _mm256_setzero_si256(), top = _mm256_set1_epi32(255);
  const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const std::size_t groups = p.taps.size();
  for (std::size_t g = 0; g < groups; ++g) {
    __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.offsets.data() + 8 * g));
    const std::int32_t* w = p.weights.data() + p.weights_at[g];
    __m256i a0 = half, a1 = half, a2 = half;
    for (std::uint32_t j = 0; j < p.taps[g]; ++j) {
      // Four bytes from each lane's pixel: its R, G, B and one byte of the next pixel.
      const __m256i v = _mm256_i32gather_epi32(reinterpret_cast<const int*>(row), at, 1);
      const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 8 * j));
      a0 = _mm256_add_epi32(a0, _mm256_mullo_epi32(_mm256_and_si256(v, byte), k));
      a1 = _mm256_add_epi32(a1, _mm256_mullo_epi32(_mm256_and_si256(_mm256_srli_epi32(v, 8), byte), k));
      a2 = _mm256_add_epi32(a2, _mm256_mullo_epi32(_mm256_and_si256(_mm256_srli_epi32(v, 16), byte), k));
      at = _mm256_add_epi32(at, step);
    }
    a0 = _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(a0, PRECISION_BITS), zero), top);
    a1 = _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(a1, PRECISION_BITS), zero), top);
    a2 = _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(a2, PRECISION_BITS), zero), top);
    const __m256i px = _mm256_or_si256(a0, _mm256_or_si256(_mm256_slli_epi32(a1, 8), _mm256_slli_epi32(a2, 16)));
    std::uint8_t* out = dst + 24 * g;
    // 12 bytes of each half; the second store runs 4 bytes into outputs written after it.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(_mm256_castsi256_si128(px), pack));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm_shuffle_epi8(_mm256_extracti128_si256(px, 1), pack));
  }
  for (int x = p.vector_outputs; x < out_w; ++x) {
    auto [first, taps] = c.bounds[x];
    const std::int32_t* k = c.weights.data() + static_cast<std::size_t>(x) * c.ksize;
    row_pixel(row + static_cast<std::size_t>(first) * 3, k, taps, dst + static_cast<std::size_t>(x) * 3);
  }
}

__attribute__((target("avx2"))) void filter_column_avx2(const std::uint8_t* const* rows, const std::int32_t* k,
                                                        std::uint32_t taps, std::size_t stride, std::uint8_t* dst) {
  const __m256i half = _mm256_set1_epi32(1 << (PRECISION_BITS - 1));
  std::size_t i = 0;
  for (; i + 8 <= stride; i += 8) {
    __m256i a = half;
    for (std::uint32_t j = 0; j < taps; ++j) {
      const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[j] + i)));
      a = _mm256_add_epi32(a, _mm256_mullo_epi32(v, _mm256_set1_epi32(k[j])));
    }
    // The saturating packs hold the shifted sums within 0 to 255.
    a = _mm256_srai_epi32(a, PRECISION_BITS);
    const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(words, words));
  }
  for (; i < stride; ++i) {
    std::int32_t a = 1 << (PRECISION_BITS - 1);
    for (std::uint32_t j = 0; j < taps; ++j) a += rows[j][i] * k[j];
    dst[i] = clip8(a);
  }
}

const bool HAVE_AVX2 = __builtin_cpu_supports("avx2");

// Output rows [y0, y1) of both passes. The row pass runs only on the input rows these
// outputs read, each once, into a small ring that stays in cache, instead of a whole
// intermediate image: the same 8-bit intermediate values, so the same bytes.
void resize_rows(const RgbImage& in, RgbImage& out, const Coeffs* along_rows, const RowPlan* plan,
                 const Coeffs* along_columns, int y0, int y1) {
  const std::size_t in_stride = static_cast<std::size_t>(in.width) * 3;
  const std::size_t stride = static_cast<std::size_t>(out.width) * 3;
  auto row_pass = [&](std::size_t r, std::uint8_t* dst) {
    if (plan)
      filter_row_avx2(in.bytes.data() + r * in_stride, *plan, *along_rows, out.width, dst);
    else
      filter_row(in.bytes.data() + r * in_stride, *along_rows, out.width, dst);
  };
  if (!along_columns) {
    for (int y = y0; y < y1; ++y) row_pass(static_cast<std::size_t>(y), out.bytes.data() + y * stride);
    return;
  }
  const std::size_t ring_rows = along_columns->ksize + 1;
  std::vector<std::uint8_t> ring(along_rows ? ring_rows * stride : 0);
  std::vector<std::int64_t> held(ring_rows, -1);
  std::vector<std::int32_t> acc(stride);
  std::vector<const std::uint8_t*> rows(along_columns->ksize);
  for (int y = y0; y < y1; ++y) {
    auto [first, taps] = along_columns->bounds[y];
    std::uint8_t* dst = out.bytes.data() + y * stride;
    if (taps == 0) {
      std::fill(dst, dst + stride, 0);
      continue;
    }
    for (std::uint32_t j = 0; j < taps; ++j) {
      const std::size_t r = static_cast<std::size_t>(first) + j;
      if (!along_rows) {
        rows[j] = in.bytes.data() + r * in_stride;
        continue;
      }
      const std::size_t slot = r % ring_rows;
      std::uint8_t* line = ring.data() + slot * stride;
      if (held[slot] != static_cast<std::int64_t>(r)) {
        row_pass(r, line);
        held[slot] = static_cast<std::int64_t>(r);
      }
      rows[j] = line;
    }
    const std::int32_t* k = along_columns->weights.data() + static_cast<std::size_t>(y) * along_columns->ksize;
    if (HAVE_AVX2)
      filter_column_avx2(rows.data(), k, taps, stride, dst);
    else
      filter_column(rows.data(), k, taps, stride, acc.data(), dst);
  }
}

// Below this many output bytes a second thread costs more than it saves.
constexpr std::size_t SPLIT_MIN_BYTES = 64 * 1024;

}  // namespace

RgbImage resize(RgbImage image, int width, int height) {
  const bool rows = width != image.width, columns = height != image.height;
  if (!rows && !columns) return image;
  std::optional<Coeffs> along_rows, along_columns;
  if (rows) along_rows = coeffs(static_cast<std::size_t>(image.width), static_cast<std::size_t>(width));
  if (columns) along_columns = coeffs(static_cast<std::size_t>(image.height), static_cast<std::size_t>(height));
  RgbImage out{std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3, 0), width, height};
  const Coeffs* r = along_rows ? &*along_rows : nullptr;
  const Coeffs* c = along_columns ? &*along_columns : nullptr;
  std::optional<RowPlan> plan;
  if (r && HAVE_AVX2) plan = plan_rows(*r, image.width, width);
  const RowPlan* p = plan ? &*plan : nullptr;
  // Two halves of the output rows, one on a helper thread; each half filters the input rows
  // it needs itself (a few rows at the seam are filtered by both, with equal results).
  const int half = out.bytes.size() >= SPLIT_MIN_BYTES && height >= 2 ? height / 2 : height;
  std::thread helper;
  bool helper_done = false;
  if (half < height) {
    try {
      helper = std::thread([&] {
        try {
          resize_rows(image, out, r, p, c, half, height);
          helper_done = true;
        } catch (...) {
        }
      });
    } catch (const std::system_error&) {
    }
  }
  struct Joiner {
    std::thread& thread;
    ~Joiner() {
      if (thread.joinable()) thread.join();
    }
  } joiner{helper};
  resize_rows(image, out, r, p, c, 0, half);
  if (helper.joinable()) helper.join();
  // No thread to be had, or it failed: the second half here, where a failure reaches the caller.
  if (half < height && !helper_done) resize_rows(image, out, r, p, c, half, height);
  return out;
}

// ---- decode and filtering -------------------------------------------------------------------

namespace {

// Keys whose signed order is the IEEE total order.
inline std::int32_t order_key(float v) {
  auto i = std::bit_cast<std::int32_t>(v);
  return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
}

inline float sigmoid(float logit) { return 1.0f / (1.0f + std::exp(-logit)); }

constexpr float MOVING_GEM_MIN = 0.8f;
constexpr double OVERLAP_DROP = 0.5;

std::optional<float> minimum_score(const std::string& label) {
  if (label == "moving_gem") return MOVING_GEM_MIN;
  return std::nullopt;
}

bool never_compared(const std::string& a, const std::string& b) {
  if (a == b) return true;
  return (a == "demon_button" && b == "demon_marker") || (a == "demon_marker" && b == "demon_button");
}

}  // namespace

std::expected<std::vector<Candidate>, std::string> decode(const float* logits, std::size_t n_logits,
                                                          const float* boxes, std::size_t n_boxes,
                                                          std::size_t labels, double scale) {
  std::vector<Candidate> out;
  if (labels == 0 || n_logits == 0) return out;
  std::vector<float> p(n_logits);
  for (std::size_t i = 0; i < n_logits; ++i) p[i] = sigmoid(logits[i]);
  std::vector<std::uint32_t> order(n_logits);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return order_key(p[a]) > order_key(p[b]); });
  const float t = static_cast<float>(scale);
  for (std::uint32_t i : order) {
    if (out.size() >= MAX_CANDIDATES) break;
    const float score = p[i];
    if (std::isnan(score) || score < SCORE_FLOOR) break;
    const std::size_t q = i / labels;
    if (n_boxes / 4 <= q)
      return std::unexpected(fmt::format("pred_boxes holds {} values, no box for query {}", n_boxes, q));
    const float cx = boxes[4 * q], cy = boxes[4 * q + 1], w = boxes[4 * q + 2], h = boxes[4 * q + 3];
    const float x = ((cx - 0.5f * w) * 512.0f) / t;
    const float y = ((cy - 0.5f * h) * 1024.0f) / t;
    const float bw = (512.0f * w) / t;
    const float bh = (1024.0f * h) / t;
    out.push_back(Candidate{static_cast<std::uint32_t>(i % labels), score, x, y, bw, bh});
  }
  return out;
}

std::vector<Detection> filter(std::vector<Candidate> candidates, const std::vector<std::string>& labels) {
  std::erase_if(candidates, [&](const Candidate& c) {
    auto min = minimum_score(labels[c.label]);
    return min && (std::isnan(c.score) || c.score < *min);
  });
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return order_key(a.score) > order_key(b.score); });
  std::vector<const Candidate*> kept;
  for (const auto& c : candidates) {
    bool dropped = false;
    for (const Candidate* k : kept) {
      if (never_compared(labels[c.label], labels[k->label])) continue;
      double iw = std::max(0.0, std::min(c.x + c.width, k->x + k->width) - std::max(c.x, k->x));
      double ih = std::max(0.0, std::min(c.y + c.height, k->y + k->height) - std::max(c.y, k->y));
      double inter = iw * ih;
      double uni = c.width * c.height + k->width * k->height - inter;
      if (uni > 0 && inter / uni >= OVERLAP_DROP) {
        dropped = true;
        break;
      }
    }
    if (!dropped) kept.push_back(&c);
  }
  std::vector<Detection> out;
  out.reserve(kept.size());
  for (const Candidate* c : kept) out.push_back(Detection{labels[c->label], {c->x, c->y, c->width, c->height}, c->score});
  return out;
}

// ---- preprocessing ---------------------------------------------------------------------------

std::expected<Tensor, std::string> preprocess(const cv::Mat& frame) {
  const int channels = frame.channels();
  if (channels != 3 && channels != 4) return std::unexpected(fmt::format("unsupported frame with {} channels", channels));
  if (frame.depth() != CV_8U) return std::unexpected(std::string("unsupported frame: samples are not 8-bit"));
  // The conversion writes straight into the resampler's buffer (no gaps between rows).
  RgbImage image{std::vector<std::uint8_t>(frame.total() * 3), frame.cols, frame.rows};
  try {
    cv::Mat rgb(frame.rows, frame.cols, CV_8UC3, image.bytes.data());
    cv::cvtColor(frame, rgb, channels == 3 ? cv::COLOR_BGR2RGB : cv::COLOR_BGRA2RGB);
    if (rgb.data != image.bytes.data()) return std::unexpected(std::string("colour conversion moved the image"));
  } catch (const cv::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  const double width = image.width, height = image.height;
  const double s = std::fmin(INPUT_W / width, INPUT_H / height);
  auto fit = [&](double v) {
    double r = std::nearbyint(v * s);
    if (!(r > 0)) r = 0;
    return static_cast<int>(std::max(1.0, std::min(r, static_cast<double>(INT_MAX))));
  };
  const int w2 = fit(width), h2 = fit(height);
  image = resize(std::move(image), w2, h2);

  Tensor t{std::vector<float>(static_cast<std::size_t>(3) * INPUT_H * INPUT_W, 0.0f), s};
  const int rows = std::min(h2, INPUT_H), cols = std::min(w2, INPUT_W);
  const std::size_t plane = static_cast<std::size_t>(INPUT_H) * INPUT_W;
  for (int y = 0; y < rows; ++y) {
    const std::uint8_t* src = image.bytes.data() + static_cast<std::size_t>(y) * w2 * 3;
    float* r = t.data.data() + static_cast<std::size_t>(y) * INPUT_W;
    float* g = r + plane;
    float* b = g + plane;
    for (int x = 0; x < cols; ++x) {
      r[x] = static_cast<float>(src[x * 3 + 0]) / 255.0f;
      g[x] = static_cast<float>(src[x * 3 + 1]) / 255.0f;
      b[x] = static_cast<float>(src[x * 3 + 2]) / 255.0f;
    }
  }
  return t;
}

// ---- runtime ---------------------------------------------------------------------------------

namespace {

using namespace onnx;

// The opened runtime library and its one environment; never closed.
struct Runtime {
  Api api;
  OrtEnv* env = nullptr;
};

std::string take_error(const Api& api, OrtStatus* status) {
  std::string text = api.get<onnx::GetErrorMessage>()(status);
  api.get<onnx::ReleaseStatus>()(status);
  return text;
}

std::expected<std::shared_ptr<Runtime>, std::string> start_runtime(const stdfs::path& dir) {
  if (dir.empty()) return std::unexpected(std::string("cannot load the ONNX Runtime library: the model directory is empty"));
  std::error_code ec;
  // An absolute path: the loader must never look the library up on the system's paths.
  stdfs::path lib = stdfs::absolute(dir / "libonnxruntime.so", ec);
  if (ec) return std::unexpected(fmt::format("cannot load the ONNX Runtime library: {}", ec.message()));
  void* handle = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = ::dlerror();
    return std::unexpected(fmt::format("cannot load the ONNX Runtime library: {}", e ? e : lib.string()));
  }
  auto base_fn = reinterpret_cast<GetApiBase>(::dlsym(handle, API_BASE_SYMBOL));
  if (!base_fn) return std::unexpected(fmt::format("{} lacks {}", lib.string(), API_BASE_SYMBOL));
  const ApiBase* base = base_fn();
  const Fn* table = base ? base->GetApi(API_VERSION) : nullptr;
  if (!table) {
    const char* v = base && base->GetVersionString ? base->GetVersionString() : "?";
    return std::unexpected(fmt::format("ONNX Runtime {} does not offer API version {}", v, API_VERSION));
  }
  auto rt = std::make_shared<Runtime>(Runtime{Api(table)});
  if (OrtStatus* st = rt->api.get<onnx::CreateEnv>()(LOGGING_LEVEL_ERROR, "mavrikon", &rt->env))
    return std::unexpected(take_error(rt->api, st));
  return rt;
}

// Filled once per process; never reset, never destroyed.
struct RuntimeSlot {
  std::once_flag once;
  std::expected<std::shared_ptr<Runtime>, std::string> value = std::unexpected(std::string());
};
RuntimeSlot& runtime_slot() {
  static RuntimeSlot* slot = new RuntimeSlot;
  return *slot;
}

// RUNTIME: the first call's outcome, for every later load whatever its folder.
const std::expected<std::shared_ptr<Runtime>, std::string>& shared_runtime(const stdfs::path& dir) {
  auto& slot = runtime_slot();
  std::call_once(slot.once, [&] { slot.value = start_runtime(dir); });
  return slot.value;
}

// Owns one runtime object and releases it with the runtime's own function.
template <class T, class ReleaseEntry>
struct Owned {
  const Api* api = nullptr;
  T* ptr = nullptr;
  Owned(const Api& a) : api(&a) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (ptr) api->get<ReleaseEntry>()(ptr);
  }
};
using OwnedValue = Owned<OrtValue, onnx::ReleaseValue>;
using OwnedShape = Owned<OrtTensorTypeAndShapeInfo, onnx::ReleaseTensorTypeAndShapeInfo>;
using OwnedOptions = Owned<OrtSessionOptions, onnx::ReleaseSessionOptions>;

}  // namespace

struct Session {
  std::shared_ptr<Runtime> runtime;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
  ~Session() {
    if (memory) runtime->api.get<onnx::ReleaseMemoryInfo>()(memory);
    if (session) runtime->api.get<onnx::ReleaseSession>()(session);
  }
};

Model::Model(std::unique_ptr<Session> s, std::vector<std::string> labels)
    : session(std::move(s)), labels_(std::move(labels)) {}
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

namespace {

// Unsigned decimal, one optional leading plus, at most 64 bits.
std::optional<std::uint64_t> label_index(std::string_view key) {
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : key) {
    if (ch < '0' || ch > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(ch - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool is_exact_unsigned(const util::json::Json& v, std::uint64_t want) {
  return v.is_number_unsigned() && v.get<std::uint64_t>() == want;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> parse_labels(std::string_view text) {
  auto json = util::json::parse(text);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object() || !json->contains("labels") || !(*json)["labels"].is_object())
    return std::unexpected(std::string("labels missing"));
  const auto& members = (*json)["labels"];
  std::vector<std::string> names(members.size());
  // nlohmann::json keeps object members in byte order of their keys.
  for (auto it = members.begin(); it != members.end(); ++it) {
    auto id = label_index(it.key());
    if (!id) return std::unexpected(fmt::format("bad label id {}", it.key()));
    if (*id >= names.size()) return std::unexpected(fmt::format("label id {} out of range", *id));
    if (!it.value().is_string()) return std::unexpected(std::string("label is not a string"));
    names[*id] = it.value().get<std::string>();
  }
  auto h = json->find("input_h");
  auto w = json->find("input_w");
  if (h == json->end() || w == json->end() || !is_exact_unsigned(*h, INPUT_H) || !is_exact_unsigned(*w, INPUT_W))
    return std::unexpected(std::string("model input size differs from the preprocessing"));
  return names;
}

std::expected<Model, std::string> Model::load(const stdfs::path& dir, std::uint32_t intra_threads) {
  const auto& rt = shared_runtime(dir);
  if (!rt) return std::unexpected(rt.error());
  const Api& api = (*rt)->api;

  auto text = read_small(dir / "model.labels.json", LABELS_LIMIT);
  if (!text) return std::unexpected(text.error().text);
  auto names = parse_labels(*text);
  if (!names) return std::unexpected(names.error());

  OwnedOptions options(api);
  if (OrtStatus* st = api.get<onnx::CreateSessionOptions>()(&options.ptr)) return std::unexpected(take_error(api, st));
  int threads = static_cast<int>(std::min<std::uint32_t>(intra_threads, INT_MAX));
  if (OrtStatus* st = api.get<onnx::SetIntraOpNumThreads>()(options.ptr, threads))
    return std::unexpected(take_error(api, st));
  if (OrtStatus* st = api.get<onnx::SetInterOpNumThreads>()(options.ptr, 1)) return std::unexpected(take_error(api, st));

  auto session = std::make_unique<Session>();
  session->runtime = *rt;
  const std::string path = (dir / "model.onnx").string();
  if (OrtStatus* st = api.get<onnx::CreateSession>()((*rt)->env, path.c_str(), options.ptr, &session->session))
    return std::unexpected(take_error(api, st));
  if (OrtStatus* st = api.get<onnx::CreateCpuMemoryInfo>()(ALLOCATOR_ARENA, MEM_TYPE_DEFAULT, &session->memory))
    return std::unexpected(take_error(api, st));
  return Model(std::move(session), std::move(*names));
}

namespace {

struct FloatOutput {
  const float* data = nullptr;
  std::size_t count = 0;
  std::vector<std::int64_t> dims;
};

std::expected<FloatOutput, std::string> float_output(const Api& api, OrtValue* value, const char* name) {
  int is_tensor = 0;
  if (OrtStatus* st = api.get<onnx::IsTensor>()(value, &is_tensor)) return std::unexpected(take_error(api, st));
  if (!is_tensor) return std::unexpected(fmt::format("{} is not a tensor", name));
  OwnedShape shape(api);
  if (OrtStatus* st = api.get<onnx::GetTensorTypeAndShape>()(value, &shape.ptr)) return std::unexpected(take_error(api, st));
  int type = 0;
  if (OrtStatus* st = api.get<onnx::GetTensorElementType>()(shape.ptr, &type)) return std::unexpected(take_error(api, st));
  if (type != ELEMENT_TYPE_FLOAT) return std::unexpected(fmt::format("{} is not a float tensor", name));
  FloatOutput out;
  std::size_t rank = 0;
  if (OrtStatus* st = api.get<onnx::GetDimensionsCount>()(shape.ptr, &rank)) return std::unexpected(take_error(api, st));
  out.dims.resize(rank);
  if (rank > 0)
    if (OrtStatus* st = api.get<onnx::GetDimensions>()(shape.ptr, out.dims.data(), rank))
      return std::unexpected(take_error(api, st));
  if (OrtStatus* st = api.get<onnx::GetTensorShapeElementCount>()(shape.ptr, &out.count))
    return std::unexpected(take_error(api, st));
  void* data = nullptr;
  if (OrtStatus* st = api.get<onnx::GetTensorMutableData>()(value, &data)) return std::unexpected(take_error(api, st));
  out.data = static_cast<const float*>(data);
  if (!out.data && out.count > 0) return std::unexpected(fmt::format("{} has no data", name));
  return out;
}

}  // namespace

std::expected<std::vector<Detection>, std::string> Model::detect(const cv::Mat& frame) const {
  auto tensor = preprocess(frame);
  if (!tensor) return std::unexpected(tensor.error());
  const Api& api = session->runtime->api;

  static constexpr std::int64_t SHAPE[] = {1, 3, INPUT_H, INPUT_W};
  OwnedValue input(api);
  if (OrtStatus* st = api.get<onnx::CreateTensorWithDataAsOrtValue>()(
          session->memory, tensor->data.data(), tensor->data.size() * sizeof(float), SHAPE, 4, ELEMENT_TYPE_FLOAT,
          &input.ptr))
    return std::unexpected(take_error(api, st));

  const char* input_names[] = {"pixel_values"};
  const char* output_names[] = {"logits", "pred_boxes"};
  OrtValue* outputs[2] = {nullptr, nullptr};
  OrtStatus* st = api.get<onnx::Run>()(session->session, nullptr, input_names, &input.ptr, 1, output_names, 2, outputs);
  OwnedValue logits_value(api), boxes_value(api);
  logits_value.ptr = outputs[0];
  boxes_value.ptr = outputs[1];
  if (st) return std::unexpected(take_error(api, st));

  auto logits = float_output(api, logits_value.ptr, "logits");
  if (!logits) return std::unexpected(logits.error());
  if (logits->dims.empty()) return std::unexpected(std::string("logits without a shape"));
  const auto classes = logits->dims.back();
  if (classes < 0 || static_cast<std::uint64_t>(classes) != labels_.size())
    return std::unexpected(fmt::format("model has {} classes, labels list {}", classes, labels_.size()));
  auto boxes = float_output(api, boxes_value.ptr, "pred_boxes");
  if (!boxes) return std::unexpected(boxes.error());
  // A run that yields NaN scores is broken; it must not pass for a frame without objects.
  if (std::any_of(logits->data, logits->data + logits->count, [](float v) { return std::isnan(v); }))
    return std::unexpected(std::string("logits are not numbers"));

  auto candidates = decode(logits->data, logits->count, boxes->data, boxes->count, labels_.size(), tensor->scale);
  if (!candidates) return std::unexpected(candidates.error());
  return filter(std::move(*candidates), labels_);
}

}  // namespace model
