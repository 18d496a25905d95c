#include "util/png.hpp"

#include <csetjmp>
#include <cstring>
#include <fstream>

#include <png.h>
#include <zlib.h>

#include "util/fs.hpp"

namespace util::png {

namespace {

// libpng reports errors by longjmp, so the functions that call it keep only trivially
// destructible locals; the image is allocated through a callback into an object that lives in
// the caller's frame.

struct Source {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

void read_source(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  if (length > source->size - source->pos) png_error(png, "PNG data cut short");
  std::memcpy(out, source->data + source->pos, length);
  source->pos += length;
}

void quiet_warning(png_structp, png_const_charp) {}

// Channels of the decoded image, as cv::imdecode chooses them for `mode`.
int channels_for(Mode mode, int color_type, bool has_trns) {
  if (mode == Mode::color) return 3;
  if (mode == Mode::grey) return 1;
  switch (color_type) {
    case PNG_COLOR_TYPE_RGB:
    case PNG_COLOR_TYPE_PALETTE: return has_trns ? 4 : 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
  }
}

struct Target {
  cv::Mat image;
  // Called once the header is known; null rows end the decode.
  static png_bytep allocate(void* self, int rows, int cols, int channels) {
    auto* t = static_cast<Target*>(self);
    try {
      t->image.create(rows, cols, CV_MAKETYPE(CV_8U, channels));
    } catch (...) {
      return nullptr;
    }
    return t->image.data;
  }
};

using Allocate = png_bytep (*)(void*, int, int, int);

bool decode_into(const std::uint8_t* data, std::size_t size, Mode mode, Allocate allocate, void* target) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quiet_warning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  Source source{data, size, 0};
  png_bytep* volatile rows = nullptr;
  if (setjmp(png_jmpbuf(png))) {
    png_free(png, rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_user_limits(png, MAX_SIDE, MAX_SIDE);
  png_set_read_fn(png, &source, read_source);
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0;
  png_get_IHDR(png, info, &width, &height, &bit_depth, &color_type, nullptr, nullptr, nullptr);
  if (std::uint64_t(width) * height > MAX_PIXELS) png_error(png, "PNG too large");
  png_bytep trans = nullptr;
  int num_trans = 0;
  png_color_16p trans_values = nullptr;
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_get_tRNS(png, info, &trans, &num_trans, &trans_values);
  const int channels = channels_for(mode, color_type, num_trans > 0);
  const bool color = channels > 1;

  // The same transformations, in the same order, as OpenCV's PNG reader.
  if (bit_depth > 8) png_set_strip_16(png);
  if (channels < 4)
    png_set_strip_alpha(png);
  else
    png_set_tRNS_to_alpha(png);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if ((color_type & PNG_COLOR_MASK_COLOR) == 0 && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if ((color_type & PNG_COLOR_MASK_COLOR) && color)
    png_set_bgr(png);
  else if (!(color_type & PNG_COLOR_MASK_COLOR) && color)
    png_set_gray_to_rgb(png);
  else if ((color_type & PNG_COLOR_MASK_COLOR) && !color)
    png_set_rgb_to_gray(png, 1, 0.299, 0.587);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != png_size_t(width) * channels) png_error(png, "unexpected PNG row size");

  png_bytep pixels = allocate(target, int(height), int(width), channels);
  if (!pixels) png_error(png, "no memory for the image");
  rows = static_cast<png_bytep*>(png_malloc(png, sizeof(png_bytep) * height));
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = pixels + std::size_t(y) * width * channels;
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  png_free(png, rows);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

void write_sink(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void flush_sink(png_structp) {}

bool encode_into(const cv::Mat& image, std::vector<std::uint8_t>* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, quiet_warning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  png_bytep* volatile rows = nullptr;
  if (setjmp(png_jmpbuf(png))) {
    png_free(png, rows);
    png_destroy_write_struct(&png, &info);
    return false;
  }
  const int channels = image.channels();
  const int color_type = channels == 1   ? PNG_COLOR_TYPE_GRAY
                         : channels == 3 ? PNG_COLOR_TYPE_RGB
                                         : PNG_COLOR_TYPE_RGB_ALPHA;
  png_set_write_fn(png, out, write_sink, flush_sink);
  // Speed over size: these images are handed straight to a reader or a report.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_compression_strategy(png, Z_RLE);
  png_set_IHDR(png, info, png_uint_32(image.cols), png_uint_32(image.rows), 8, color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  if (channels > 1) png_set_bgr(png);
  rows = static_cast<png_bytep*>(png_malloc(png, sizeof(png_bytep) * std::size_t(image.rows)));
  for (int y = 0; y < image.rows; ++y) rows[y] = const_cast<png_bytep>(image.ptr<std::uint8_t>(y));
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_free(png, rows);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

cv::Mat decode(std::span<const std::uint8_t> bytes, Mode mode) {
  if (bytes.empty()) return {};
  Target target;
  if (!decode_into(bytes.data(), bytes.size(), mode, &Target::allocate, &target)) return {};
  return target.image;
}

cv::Mat decode(std::string_view bytes, Mode mode) {
  return decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), mode);
}

std::vector<std::uint8_t> encode(const cv::Mat& image) {
  CV_Assert(!image.empty());
  const int channels = image.channels();
  if (image.depth() != CV_8U || (channels != 1 && channels != 3 && channels != 4))
    CV_Error(cv::Error::StsUnsupportedFormat, "PNG images are written from 8-bit images with 1, 3 or 4 channels");
  std::vector<std::uint8_t> out;
  out.reserve(std::size_t(image.total()) * channels / 2 + 1024);
  if (!encode_into(image, &out)) CV_Error(cv::Error::StsError, "libpng could not write the image");
  return out;
}

cv::Mat read_file(const std::filesystem::path& path, Mode mode, std::size_t limit) {
  auto bytes = util::fs::read_file_limited(path, limit);
  if (!bytes) return {};
  return decode(std::string_view(*bytes), mode);
}

bool write_file(const std::filesystem::path& path, const cv::Mat& image) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = encode(image);
  } catch (const cv::Exception&) {
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out.flush());
}

}  // namespace util::png
