// The raw capture decode gives, byte for byte, what zlib's streaming inflate gives: on the
// frames the capture tests use, on streams of other compression levels, on the simulated
// phone's own `screencap | gzip -1` output, and on broken streams the verdict is zlib's.
#include <gtest/gtest.h>
#include <zlib.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <random>
#include <string>
#include <vector>

#include "adb.hpp"
#include "bytes.hpp"
#include "simphone.hpp"
#include "util/gzip.hpp"

namespace {

using testing_support::gzip;
using testing_support::le32;

// zlib's verdict on one member: its content, or why not ("corrupt", "trailing", "large").
struct Verdict {
  std::string content;
  std::string failure;
};

Verdict zlib_inflate(std::string_view in, std::size_t cap) {
  z_stream zs{};
  inflateInit2(&zs, 16 + MAX_WBITS);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out, piece(1 << 20, '\0');
  int rc = Z_OK;
  while (rc == Z_OK && out.size() <= cap) {
    zs.next_out = reinterpret_cast<Bytef*>(piece.data());
    zs.avail_out = static_cast<uInt>(piece.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(piece.data(), piece.size() - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_out != 0) break;  // the input ran out
    if (rc == Z_BUF_ERROR) rc = Z_OK;
  }
  const std::size_t left = zs.avail_in;
  inflateEnd(&zs);
  if (out.size() > cap) return {"", "large"};
  if (rc != Z_STREAM_END) return {"", "corrupt"};
  if (left != 0) return {"", "trailing"};
  return {out, ""};
}

Verdict ours(std::string_view in, std::size_t cap, std::vector<std::uint8_t>& buffer) {
  auto r = util::gzip::inflate(std::span(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()), cap, buffer);
  if (r) return {std::string(buffer.begin(), buffer.end()), ""};
  if (r.error() == util::gzip::TOO_LARGE) return {"", "large"};
  if (r.error() == util::gzip::TRAILING) return {"", "trailing"};
  EXPECT_TRUE(util::gzip::is_corrupt(r.error())) << r.error();
  return {"", "corrupt"};
}

std::string pixels_of(const cv::Mat& rgba) { return {reinterpret_cast<const char*>(rgba.data), rgba.total() * 4}; }

// Frames like the ones the device link and its benchmark capture: flat, game-like panels
// with a busy field, noise in every pixel. Each drawing has its own generators, so a frame is
// the same whatever ran before it.
cv::Mat frame(int kind, int w, int h, unsigned variant = 0) {
  cv::Mat img(h, w, CV_8UC4, cv::Scalar(30, 20, 40, 255));
  std::mt19937 rng(static_cast<unsigned>(kind * 31 + w) + variant * 1000003u);
  cv::RNG noise(rng());
  if (kind == 1 && h >= 3) {
    for (int i = 0; i < 60; ++i)
      cv::rectangle(img, {int(rng() % w), int(rng() % h)}, {int(rng() % w), int(rng() % h)},
                    cv::Scalar(rng() % 255, rng() % 255, rng() % 255, 255), -1);
    cv::Mat field = img(cv::Rect(0, h * 2 / 3, w, h / 3));
    noise.fill(field, cv::RNG::UNIFORM, cv::Scalar(0, 0, 0, 255), cv::Scalar(255, 255, 255, 256));
  } else if (kind == 2) {
    noise.fill(img, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
  }
  return img;
}

std::string raw_content(const cv::Mat& rgba, int header) {
  std::string content = le32(rgba.cols) + le32(rgba.rows) + le32(1) + std::string(header - 12, '\0');
  return content + pixels_of(rgba);
}

// The member with a header checksum: zlib checks it, so a wrong one must still fail.
std::string with_header_crc(const std::string& member, bool correct) {
  std::string header = member.substr(0, 10);
  header[3] = static_cast<char>(header[3] | 0x02);
  auto crc = crc32(0, reinterpret_cast<const Bytef*>(header.data()), 10) & 0xffff;
  if (!correct) crc ^= 0x5a5a;
  return header + std::string{static_cast<char>(crc & 0xff), static_cast<char>(crc >> 8)} + member.substr(10);
}

TEST(RawDecode, FramesDecodeToZlibsBytes) {
  struct Case {
    const char* name;
    int kind, w, h, header;
  };
  const Case frames[] = {
      {"one pixel, 12-byte header", 0, 1, 1, 12},  {"one pixel, 16-byte header", 0, 1, 1, 16},
      {"widest row", 1, 16384, 1, 16},             {"flat 1080x2400", 0, 1080, 2400, 16},
      {"game-like 1080x2400", 1, 1080, 2400, 16},  {"noisy 1080x2400", 2, 1080, 2400, 16},
      {"game-like 720x1600", 1, 720, 1600, 12},    {"game-like 1440x3120", 1, 1440, 3120, 16},
      {"noisy odd size 333x517", 2, 333, 517, 16},
  };
  std::vector<std::uint8_t> buffer;  // reused across frames, as the capture worker does
  for (const auto& f : frames) {
    const cv::Mat img = frame(f.kind, f.w, f.h);
    const std::string content = raw_content(img, f.header);
    for (int level : {1, 6}) {
      SCOPED_TRACE(testing::Message() << f.name << " at level " << level);
      const std::string member = gzip(content, level);
      Verdict want = zlib_inflate(member, 268435456);
      ASSERT_EQ(want.failure, "");
      Verdict got = ours(member, 268435456, buffer);
      ASSERT_EQ(got.failure, "");
      EXPECT_TRUE(got.content == want.content);
      auto raw = adb::decode_raw_capture(member, buffer);
      ASSERT_TRUE(raw) << raw.error().text;
      EXPECT_TRUE(raw->pixels == pixels_of(img));
    }
  }
}

// Several frames: whether a cut member's last deflate block still fits the cap depends on the
// bytes.
TEST(RawDecode, BrokenStreamsGetZlibsVerdict) {
  std::vector<std::uint8_t> buffer;
  for (unsigned variant = 0; variant < 8; ++variant) {
  SCOPED_TRACE(testing::Message() << "frame " << variant);
  const std::string content = raw_content(frame(1, 320, 240, variant), 16);
  const std::string member = gzip(content, 1);
  std::string flipped = member;
  flipped[member.size() / 2] = static_cast<char>(flipped[member.size() / 2] ^ 0x10);
  std::string bad_crc = member;
  bad_crc[member.size() - 8] = static_cast<char>(bad_crc[member.size() - 8] ^ 1);
  std::string bad_length = member;
  bad_length[member.size() - 3] = static_cast<char>(bad_length[member.size() - 3] ^ 1);
  std::string huge_length = member;  // a length field far above the cap: only a hint
  huge_length[member.size() - 1] = '\x7f';
  const std::pair<const char*, std::string> cases[] = {
      {"intact", member},
      {"header checksum right", with_header_crc(member, true)},
      {"header checksum wrong", with_header_crc(member, false)},
      {"cut in the middle", member.substr(0, member.size() / 2)},
      {"trailer cut", member.substr(0, member.size() - 3)},
      {"one byte of data flipped", flipped},
      {"trailer CRC wrong", bad_crc},
      {"trailer length wrong", bad_length},
      {"trailer length huge", huge_length},
      {"trailing byte", member + "x"},
      {"second member", member + gzip("more", 1)},
  };
  for (const auto& [name, stream] : cases)
    for (std::size_t cap : {content.size(), content.size() - 1, std::size_t{268435456}}) {
      SCOPED_TRACE(testing::Message() << name << ", cap " << cap);
      Verdict want = zlib_inflate(stream, cap);
      Verdict got = ours(stream, cap, buffer);
      EXPECT_EQ(got.failure, want.failure);
      EXPECT_TRUE(got.content == want.content);
    }
  }
}

// A member of `header` followed by `zeros` zero bytes, compressed piece by piece so the
// content never has to exist in memory.
std::string gzip_zeros(const std::string& header, std::size_t zeros) {
  z_stream zs{};
  deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out, chunk(1 << 20, '\0'), piece(1 << 20, '\0');
  auto feed = [&](const char* data, std::size_t n, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = reinterpret_cast<Bytef*>(piece.data());
      zs.avail_out = static_cast<uInt>(piece.size());
      deflate(&zs, flush);
      out.append(piece.data(), piece.size() - zs.avail_out);
    } while (zs.avail_out == 0);
  };
  feed(header.data(), header.size(), Z_NO_FLUSH);
  for (std::size_t left = zeros; left > 0;) {
    std::size_t n = std::min(left, chunk.size());
    left -= n;
    feed(chunk.data(), n, left == 0 ? Z_FINISH : Z_NO_FLUSH);
  }
  deflateEnd(&zs);
  return out;
}

TEST(RawDecode, OverTheCapIsRefusedAsAFormatFailure) {
  // 16384 x 4097 RGBA pixels and a header: more content than 256 MiB, which can only ever be
  // a cut-off part of the image.
  const std::string stream = gzip_zeros(le32(16384) + le32(4097) + le32(1) + le32(0), 16384u * 4097u * 4u);
  std::vector<std::uint8_t> buffer;
  auto r = adb::decode_raw_capture(stream, buffer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "raw capture has more than 268435456 bytes");
  EXPECT_TRUE(r.error().format_failure);
  EXPECT_LE(buffer.capacity(), 268435456u + 4096u);
}

TEST(RawDecode, TheSimulatedPhonesOwnStream) {
  testing_support::SimPhone phone(nlohmann::json{{"devices", {{{"serial", "SIM0001"}}}}});
  phone.apply_env();
  adb::RawRun run = adb::run_adb_raw("SIM0001", {"exec-out", "screencap | gzip -1"}, 7.0);
  ASSERT_TRUE(run.started) << run.error;
  ASSERT_TRUE(run.exited_ok) << run.err;
  const std::size_t at = run.out.find("\x1f\x8b\x08");
  ASSERT_NE(at, std::string::npos);
  Verdict want = zlib_inflate(std::string_view(run.out).substr(at), 268435456);
  ASSERT_EQ(want.failure, "");
  std::vector<std::uint8_t> buffer;
  Verdict got = ours(std::string_view(run.out).substr(at), 268435456, buffer);
  ASSERT_EQ(got.failure, "");
  EXPECT_TRUE(got.content == want.content);
  auto raw = adb::decode_raw_capture(run.out, buffer);
  ASSERT_TRUE(raw) << raw.error().text;
  EXPECT_TRUE(raw->pixels == want.content.substr(want.content.size() - raw->pixels.size()));
}

// A capture cut off on the way keeps its last four bytes as compressed data, not as the
// member's length: whatever they read, decoding it holds no more room than one frame of the
// size its header names, and a buffer grown far beyond that earlier is given back.
TEST(RawDecode, CutCapturesHoldAtMostOneFrame) {
  const std::size_t start_room = 16777216;
  for (const auto& [w, h] : {std::pair{1080, 2400}, std::pair{1440, 3120}}) {
    const std::string member = gzip(raw_content(frame(0, w, h), 16), 1);
    const std::size_t frame_room = std::size_t(w) * h * 4 + 16 + 1;
    std::vector<std::uint8_t> used;  // reused across the cuts, as the capture worker does
    for (std::size_t cut : {std::size_t{69'000}, member.size() / 3, member.size() / 2, member.size() - 9}) {
      for (std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0xff}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h << " cut at " << cut << " of " << member.size() << ", fill " << int(fill));
        // The four bytes a cut stream ends with, as high as they can be.
        std::string stream = member.substr(0, cut);
        for (std::size_t i = stream.size() - 4; i < stream.size(); ++i) stream[i] = static_cast<char>(fill);
        std::vector<std::uint8_t> fresh;
        ASSERT_FALSE(adb::decode_raw_capture(stream, fresh));
        EXPECT_LE(fresh.capacity(), std::max(start_room, frame_room));
        ASSERT_FALSE(adb::decode_raw_capture(stream, used));
        EXPECT_LE(used.capacity(), std::max(start_room, frame_room));
      }
    }
    // Room left by some earlier, larger content goes back after a failed decode.
    std::vector<std::uint8_t> grown;
    grown.reserve(200u << 20);
    ASSERT_FALSE(adb::decode_raw_capture(member.substr(0, member.size() / 2), grown));
    EXPECT_LE(grown.capacity(), std::max(start_room, frame_room));
    // And the whole stream still decodes into the same buffer.
    auto whole = adb::decode_raw_capture(member, grown);
    ASSERT_TRUE(whole) << whole.error().text;
    EXPECT_EQ(whole->pixels.size(), std::size_t(w) * h * 4);
  }
}

// A content longer than the frame its header names is refused with its whole length, as
// before, though no more than the frame is ever held.
TEST(RawDecode, ContentLongerThanItsFrameIsCountedNotHeld) {
  const std::string content = raw_content(frame(0, 100, 100), 16) + std::string(1'000'000, '\0');
  std::vector<std::uint8_t> buffer;
  auto r = adb::decode_raw_capture(gzip(content, 1), buffer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "raw capture has " + std::to_string(content.size()) + " bytes for 100x100");
  EXPECT_TRUE(r.error().format_failure);
  auto bad_code = adb::decode_raw_capture(gzip(le32(100) + le32(100) + le32(4) + std::string(1'000'000, '\0'), 1), buffer);
  ASSERT_FALSE(bad_code);
  EXPECT_EQ(bad_code.error().text, "raw capture pixel format 4 is not supported");
  auto wide = adb::decode_raw_capture(gzip(le32(0) + le32(100) + le32(1) + std::string(4000, '\0'), 1), buffer);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().text, "raw capture size 0x100 is implausible");
  auto cut = adb::decode_raw_capture(gzip(content, 1).substr(0, 40), buffer);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().text.starts_with("raw capture is not intact: ")) << cut.error().text;
  EXPECT_FALSE(cut.error().format_failure);
}

}  // namespace
