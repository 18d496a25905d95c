#include "util/png.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using util::png::Mode;
using Bytes = std::vector<std::uint8_t>;

// A PNG written by hand, so each kind of file the decoder meets (bit depths, palettes,
// transparency) is built exactly, without relying on the encoder under test.
struct PngFile {
  std::uint32_t width = 0, height = 0;
  std::uint8_t bit_depth = 8, color_type = 2;
  Bytes palette, trns;
  std::vector<Bytes> rows;  // unfiltered scanline bytes

  void chunk(Bytes& out, const char* type, const Bytes& data) const {
    auto be32 = [&](std::uint32_t v) {
      for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
    };
    be32(std::uint32_t(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    be32(std::uint32_t(crc32(0, body.data(), uInt(body.size()))));
  }

  Bytes bytes() const {
    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    for (std::uint32_t v : {width, height})
      for (int s = 24; s >= 0; s -= 8) ihdr.push_back(std::uint8_t(v >> s));
    ihdr.insert(ihdr.end(), {bit_depth, color_type, 0, 0, 0});
    chunk(out, "IHDR", ihdr);
    if (!palette.empty()) chunk(out, "PLTE", palette);
    if (!trns.empty()) chunk(out, "tRNS", trns);
    Bytes raw;
    for (const auto& r : rows) {
      raw.push_back(0);
      raw.insert(raw.end(), r.begin(), r.end());
    }
    uLongf size = compressBound(uLong(raw.size()));
    Bytes z(size);
    compress2(z.data(), &size, raw.data(), uLong(raw.size()), Z_BEST_SPEED);
    z.resize(size);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", {});
    return out;
  }
};

std::vector<int> pixels(const cv::Mat& m) {
  std::vector<int> out;
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols * m.channels(); ++x) out.push_back(m.ptr<std::uint8_t>(y)[x]);
  return out;
}

// The weights every reader of a colour screen in grey relies on: 0.299, 0.587, 0.114.
int luma(int r, int g, int b) { return int(0.299 * r + 0.587 * g + 0.114 * b); }

struct Case {
  const char* name;
  PngFile file;
  Mode mode;
  int channels;
  std::vector<int> expected;
};

TEST(Png, DecodesEveryKindOfFileAsTheReadersExpect) {
  const PngFile rgb{2, 1, 8, 2, {}, {}, {{200, 10, 20, 0, 128, 255}}};
  const PngFile rgba{2, 1, 8, 6, {}, {}, {{200, 10, 20, 0, 0, 128, 255, 255}}};
  const PngFile grey{3, 1, 8, 0, {}, {}, {{0, 77, 255}}};
  const PngFile grey1{10, 1, 1, 0, {}, {}, {{0b10100000, 0b11000000}}};
  const PngFile palette{3, 1, 4, 3, {10, 20, 30, 40, 50, 60}, {0x80}, {{0x01, 0x00}}};
  const PngFile rgb16{1, 1, 16, 2, {}, {}, {{0x12, 0xab, 0x34, 0xcd, 0x56, 0xef}}};
  const PngFile grey_alpha{1, 1, 8, 4, {}, {}, {{90, 7}}};
  const PngFile two_rows{1, 2, 8, 2, {}, {}, {{1, 2, 3}, {4, 5, 6}}};
  const std::vector<Case> cases = {
      {"rgb as colour is BGR", rgb, Mode::color, 3, {20, 10, 200, 255, 128, 0}},
      {"rgb as grey", rgb, Mode::grey, 1, {luma(200, 10, 20), luma(0, 128, 255)}},
      {"rgb unchanged", rgb, Mode::unchanged, 3, {20, 10, 200, 255, 128, 0}},
      {"rgba as colour drops alpha, keeps colour", rgba, Mode::color, 3, {20, 10, 200, 255, 128, 0}},
      {"rgba unchanged is BGRA", rgba, Mode::unchanged, 4, {20, 10, 200, 0, 255, 128, 0, 255}},
      {"grey as colour", grey, Mode::color, 3, {0, 0, 0, 77, 77, 77, 255, 255, 255}},
      {"grey as grey", grey, Mode::grey, 1, {0, 77, 255}},
      {"1-bit grey expands to 0 and 255", grey1, Mode::grey, 1, {255, 0, 255, 0, 0, 0, 0, 0, 255, 255}},
      {"palette as colour", palette, Mode::color, 3, {30, 20, 10, 60, 50, 40, 30, 20, 10}},
      {"palette with transparency unchanged", palette, Mode::unchanged, 4, {30, 20, 10, 0x80, 60, 50, 40, 255, 30, 20, 10, 0x80}},
      {"16-bit keeps the high bytes", rgb16, Mode::color, 3, {0x56, 0x34, 0x12}},
      {"grey with alpha unchanged is BGRA", grey_alpha, Mode::unchanged, 4, {90, 90, 90, 7}},
      {"rows in order", two_rows, Mode::color, 3, {3, 2, 1, 6, 5, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = c.file.bytes();
    const cv::Mat image = util::png::decode(bytes, c.mode);
    ASSERT_FALSE(image.empty());
    EXPECT_EQ(image.cols, int(c.file.width));
    EXPECT_EQ(image.rows, int(c.file.height));
    EXPECT_EQ(image.type(), CV_MAKETYPE(CV_8U, c.channels));
    if (c.mode == Mode::grey && c.file.color_type == 2) {
      // Integer weights may land one level from the real-valued luma.
      const auto got = pixels(image);
      ASSERT_EQ(got.size(), c.expected.size());
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1);
    } else {
      EXPECT_EQ(pixels(image), c.expected);
    }
  }
}

TEST(Png, RefusesWhatIsNoWholeImageOrTooLarge) {
  const PngFile rgb{4, 4, 8, 2, {}, {}, std::vector<Bytes>(4, Bytes(12, 9))};
  const Bytes whole = rgb.bytes();
  ASSERT_FALSE(util::png::decode(whole).empty());

  Bytes cut(whole.begin(), whole.begin() + long(whole.size() / 2));
  Bytes wrong_signature = whole;
  wrong_signature[1] = 'Q';
  Bytes bad_crc = whole;
  bad_crc[29] ^= 0xff;  // inside IHDR's checksum
  const PngFile too_wide{util::png::MAX_SIDE + 1, 1, 8, 0, {}, {}, {Bytes(util::png::MAX_SIDE + 1)}};
  // Within the side limit but past the pixel count: refused from the header alone.
  const PngFile too_many{12000, 12000, 8, 0, {}, {}, {Bytes(12000)}};
  // A whole, valid image one row and column past the pixel count: refused, never decoded.
  constexpr std::uint32_t over = 8193;
  static_assert(std::uint64_t(over) * over > util::png::MAX_PIXELS);
  const PngFile just_over{over, over, 8, 0, {}, {}, std::vector<Bytes>(over, Bytes(over))};
  const std::vector<std::pair<const char*, Bytes>> refused = {
      {"empty", {}},
      {"cut short", cut},
      {"not a PNG signature", wrong_signature},
      {"damaged header", bad_crc},
      {"side over the limit", too_wide.bytes()},
      {"pixel count over the limit", too_many.bytes()},
      {"a whole image over the pixel count", just_over.bytes()},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o'}},
  };
  for (const auto& [name, bytes] : refused) {
    SCOPED_TRACE(name);
    for (Mode mode : {Mode::color, Mode::grey, Mode::unchanged}) EXPECT_TRUE(util::png::decode(bytes, mode).empty());
  }
}

TEST(Png, EncodedImagesDecodeToTheSamePixels) {
  cv::RNG rng(11);
  for (int channels : {1, 3, 4}) {
    SCOPED_TRACE(channels);
    cv::Mat whole(41, 57, CV_8UC(channels));
    rng.fill(whole, cv::RNG::UNIFORM, 0, 256);
    // A region of a larger image: its rows are not contiguous.
    const cv::Mat part = whole(cv::Rect(3, 5, 37, 23));
    const auto bytes = util::png::encode(part);
    ASSERT_FALSE(bytes.empty());
    const cv::Mat back = util::png::decode(bytes, Mode::unchanged);
    ASSERT_EQ(back.type(), part.type());
    ASSERT_EQ(back.size(), part.size());
    EXPECT_EQ(cv::norm(back, part, cv::NORM_INF), 0);
  }
  // The colour reading of an encoded BGR image is that image, channel for channel.
  cv::Mat bgr(1, 1, CV_8UC3, cv::Scalar(1, 2, 3));
  EXPECT_EQ(pixels(util::png::decode(util::png::encode(bgr), Mode::color)), (std::vector<int>{1, 2, 3}));

  // What cannot be written fails as OpenCV's encoder did, so callers keep its error texts.
  const std::vector<std::pair<cv::Mat, int>> refused = {
      {cv::Mat(), cv::Error::StsAssert},
      {cv::Mat(2, 2, CV_16UC1, cv::Scalar(1)), cv::Error::StsUnsupportedFormat},
      {cv::Mat(2, 2, CV_8UC2, cv::Scalar(1)), cv::Error::StsUnsupportedFormat},
  };
  for (const auto& [image, code] : refused) {
    try {
      util::png::encode(image);
      ADD_FAILURE() << "encoded an image of type " << image.type();
    } catch (const cv::Exception& e) {
      EXPECT_EQ(e.code, code);
    }
    EXPECT_FALSE(util::png::write_file(std::filesystem::temp_directory_path() / "never-written.png", image));
  }
}

}  // namespace
