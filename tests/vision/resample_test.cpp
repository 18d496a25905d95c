// The fixed-point resampler: its weight tables, small worked rows, and bit-for-bit agreement
// with Pillow's bilinear resize on random images.
#include "fixtures.hpp"
#include "model.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

namespace {

using model::coeffs;
using model::RgbImage;

// One channel row replicated to R, G and B.
RgbImage row_image(const std::vector<int>& values) {
  RgbImage img{{}, static_cast<int>(values.size()), 1};
  for (int v : values)
    for (int c = 0; c < 3; ++c) img.bytes.push_back(static_cast<std::uint8_t>(v));
  return img;
}

std::vector<int> channel(const RgbImage& img, int c) {
  std::vector<int> out;
  for (std::size_t i = c; i < img.bytes.size(); i += 3) out.push_back(img.bytes[i]);
  return out;
}

struct CoeffCase {
  std::size_t in, out, ksize;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bounds;
  std::vector<std::vector<std::int32_t>> weights;  // the taps of each output
};

TEST(Resampler, WeightTables) {
  const CoeffCase cases[] = {
      {4, 2, 5, {{0, 3}, {1, 3}}, {{1797559, 1797559, 599186}, {599186, 1797559, 1797559}}},
      {2, 4, 3, {{0, 1}, {0, 2}, {0, 2}, {1, 1}}, {{4194304}, {3145728, 1048576}, {1048576, 3145728}, {4194304}}},
  };
  for (const auto& c : cases) {
    auto k = coeffs(c.in, c.out);
    EXPECT_EQ(k.ksize, c.ksize) << c.in << "->" << c.out;
    ASSERT_EQ(k.bounds, c.bounds) << c.in << "->" << c.out;
    for (std::size_t i = 0; i < c.out; ++i) {
      for (std::size_t j = 0; j < k.ksize; ++j) {
        std::int32_t want = j < c.weights[i].size() ? c.weights[i][j] : 0;
        EXPECT_EQ(k.weights[i * k.ksize + j], want) << c.in << "->" << c.out << " output " << i << " tap " << j;
      }
    }
  }
  auto five = coeffs(5, 1);
  EXPECT_EQ(five.ksize, 11u);
  EXPECT_EQ(five.bounds, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 5}}));
}

TEST(Resampler, WorkedRows) {
  struct Case {
    std::vector<int> in;
    std::vector<int> out;
  };
  const Case cases[] = {{{0, 100, 200, 255}, {71, 209}}, {{0, 255}, {0, 64, 191, 255}}, {{10, 20, 30, 40, 50}, {30}}};
  for (const auto& c : cases) {
    auto out = model::resize(row_image(c.in), static_cast<int>(c.out.size()), 1);
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(channel(out, ch), c.out);
    // The same along a column.
    RgbImage col = row_image(c.in);
    std::swap(col.width, col.height);
    auto vout = model::resize(col, 1, static_cast<int>(c.out.size()));
    EXPECT_EQ(channel(vout, 0), c.out);
  }
}

TEST(Resampler, SameSizeIsUnchangedAndOneAxisIsFilteredAlone) {
  RgbImage img{{}, 4, 3};
  for (int i = 0; i < 4 * 3 * 3; ++i) img.bytes.push_back(static_cast<std::uint8_t>(i * 7));
  auto same = model::resize(img, 4, 3);
  EXPECT_EQ(same.bytes, img.bytes);
  // Only the width changes: every row is filtered as a row on its own.
  auto narrow = model::resize(img, 2, 3);
  ASSERT_EQ(narrow.height, 3);
  for (int y = 0; y < 3; ++y) {
    RgbImage row{{img.bytes.begin() + y * 12, img.bytes.begin() + (y + 1) * 12}, 4, 1};
    auto want = model::resize(row, 2, 1);
    EXPECT_EQ(std::vector<std::uint8_t>(narrow.bytes.begin() + y * 6, narrow.bytes.begin() + (y + 1) * 6), want.bytes);
  }
}

TEST(Resampler, MatchesPillowBilinear) {
  const auto dir = vision_tests::fixtures();
  auto index = util::json::parse(*util::fs::read_file_limited(dir / "resample.json", 1 << 20));
  ASSERT_TRUE(index.has_value());
  ASSERT_GE(index->size(), 8u);
  for (const auto& c : *index) {
    const int id = c["id"].get<int>(), w = c["width"].get<int>(), h = c["height"].get<int>();
    const int w2 = c["out_width"].get<int>(), h2 = c["out_height"].get<int>();
    auto in = util::fs::read_file_limited(dir / ("resample_" + std::to_string(id) + ".in"), 64 << 20);
    auto want = util::fs::read_file_limited(dir / ("resample_" + std::to_string(id) + ".out"), 64 << 20);
    ASSERT_TRUE(in && want);
    RgbImage img{{in->begin(), in->end()}, w, h};
    auto got = model::resize(std::move(img), w2, h2);
    ASSERT_EQ(got.bytes.size(), want->size()) << w << "x" << h << " -> " << w2 << "x" << h2;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < want->size(); ++i) differing += got.bytes[i] != static_cast<std::uint8_t>((*want)[i]);
    EXPECT_EQ(differing, 0u) << w << "x" << h << " -> " << w2 << "x" << h2;
  }
}

}  // namespace
