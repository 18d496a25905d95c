#pragma once
// PNG to and from OpenCV images through libpng, so the program never loads OpenCV's codec
// module (and the geographic-data stack Debian builds it with). Decoding applies the same
// libpng transformations as cv::imdecode, so every pixel comes out as it did before.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace util::png {

enum class Mode {
  color,      // 8-bit BGR; grey is spread to three channels, alpha dropped
  grey,       // 8-bit one channel; colour turned grey with the weights 0.299, 0.587, 0.114
  unchanged,  // as stored, at 8 bits: grey, BGR, or BGRA when it has alpha (grey too)
};

// Neither side of a decoded image may exceed this, nor its pixel count MAX_PIXELS: a small
// hostile file never turns into a huge allocation.
inline constexpr std::uint32_t MAX_SIDE = 16384;
inline constexpr std::uint64_t MAX_PIXELS = std::uint64_t(1) << 26;

// The decoded image, or an empty one when the bytes are no whole PNG or exceed the limits.
cv::Mat decode(std::span<const std::uint8_t> bytes, Mode mode = Mode::color);
cv::Mat decode(std::string_view bytes, Mode mode = Mode::color);

// A PNG of an 8-bit image with 1, 3 (BGR) or 4 (BGRA) channels, written for speed. Throws
// cv::Exception, as cv::imencode did, when the image cannot be written: an empty image fails
// OpenCV's own assertion (code -215), another depth or channel count is unsupported (-210).
std::vector<std::uint8_t> encode(const cv::Mat& image);

// The largest image file read_file takes unless told otherwise.
inline constexpr std::size_t FILE_LIMIT = 32 * 1024 * 1024;

// The file read with a byte limit and decoded; empty on any failure.
cv::Mat read_file(const std::filesystem::path& path, Mode mode, std::size_t limit = FILE_LIMIT);

// Writes encode(image) to the file; false when encoding or writing fails. Never throws.
bool write_file(const std::filesystem::path& path, const cv::Mat& image);

}  // namespace util::png
