#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytes.hpp"
#include "util/gzip.hpp"

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919u) >> 3);
  return s;
}

struct Case {
  const char* name;
  std::string input;
  std::size_t cap;
  std::string want;   // content on success
  std::string error;  // "", or TOO_LARGE / TRAILING / CORRUPT (prefix)
};

}  // namespace

TEST(Gzip, OneMemberWithinTheCap) {
  const std::string data = pattern(70000);
  const std::string member = testing_support::gzip(data);
  std::string bad_crc = member;
  bad_crc[bad_crc.size() - 8] ^= 1;
  std::string bad_len = member;
  bad_len[bad_len.size() - 4] ^= 1;
  std::string bad_magic = member;
  bad_magic[1] = '\x8c';
  const Case cases[] = {
      {"empty member", testing_support::gzip(""), 0, "", ""},
      {"content", member, 1 << 20, data, ""},
      {"exactly at the cap", member, data.size(), data, ""},
      {"one byte over the cap", member, data.size() - 1, "", std::string(util::gzip::TOO_LARGE)},
      {"far over the cap", member, 10, "", std::string(util::gzip::TOO_LARGE)},
      {"one trailing byte", member + "x", 1 << 20, "", std::string(util::gzip::TRAILING)},
      {"second member", member + testing_support::gzip("more"), 1 << 20, "", std::string(util::gzip::TRAILING)},
      {"trailer CRC wrong", bad_crc, 1 << 20, "", std::string(util::gzip::CORRUPT)},
      {"trailer length wrong", bad_len, 1 << 20, "", std::string(util::gzip::CORRUPT)},
      {"not gzip", bad_magic, 1 << 20, "", std::string(util::gzip::CORRUPT)},
      {"no input", "", 1 << 20, "", std::string(util::gzip::CORRUPT)},
      {"trailer missing", member.substr(0, member.size() - 8), 1 << 20, "", std::string(util::gzip::CORRUPT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = bytes(c.input);
    auto r = util::gzip::inflate(in, c.cap);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(std::string(r->begin(), r->end()), c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      EXPECT_EQ(util::gzip::is_corrupt(r.error()), c.error == util::gzip::CORRUPT);
    }
  }
}

TEST(Gzip, EveryTruncationIsCorrupt) {
  const std::string member = testing_support::gzip(pattern(3000));
  for (std::size_t n = 0; n < member.size(); ++n) {
    auto in = bytes(member.substr(0, n));
    auto r = util::gzip::inflate(in, 1 << 20);
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(util::gzip::is_corrupt(r.error())) << n << ": " << r.error();
  }
}

TEST(Gzip, BombStopsAtTheCapWithBoundedMemory) {
  // 16 MiB of zeros compress to about 16 KiB; a 1 MiB cap must stop it without growing the
  // buffer past the cap.
  const std::string bomb = testing_support::gzip(std::string(16u << 20, '\0'));
  auto in = bytes(bomb);
  std::vector<std::uint8_t> out;
  auto r = util::gzip::inflate(in, 1u << 20, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), util::gzip::TOO_LARGE);
  EXPECT_LE(out.capacity(), (1u << 20) + 4096u);
}

TEST(Gzip, ReusedBufferHoldsOnlyTheLatestContent) {
  std::vector<std::uint8_t> out;
  const std::string big = pattern(200000), small = "short content";
  auto big_in = bytes(testing_support::gzip(big));
  auto small_in = bytes(testing_support::gzip(small));
  ASSERT_TRUE(util::gzip::inflate(big_in, 1 << 20, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), big);
  const auto capacity = out.capacity();
  ASSERT_TRUE(util::gzip::inflate(small_in, 1 << 20, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), small);
  EXPECT_EQ(out.capacity(), capacity);
  // A failed call after a good one does not hand back the old content as if it were new.
  auto bad = small_in;
  bad.pop_back();
  EXPECT_FALSE(util::gzip::inflate(bad, 1 << 20, out));
}
