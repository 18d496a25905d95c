// The save decoder on saves written by our own NRBF writer.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "game_profile/export.hpp"
#include "game_profile/nrbf.hpp"
#include "saves.hpp"
#include "util/gzip.hpp"

namespace {

using game_profile::nrbf::Json;
using namespace game_profile_tests;

// Runs both stages a save goes through, decoding the records and then expanding the root fields
// the profile uses, and returns the error of whichever stage fails first. The tests can thus treat
// a save as one value or one text.
std::expected<Json, std::string> decode_and_select(const std::string& bytes) {
  auto d = game_profile::nrbf::decode(bytes);
  if (!d) return std::unexpected(d.error());
  return d->select(game_profile::export_::root_field_names());
}

TEST(SaveDecoder, EveryCaseOfTheTable) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c["name"].get<std::string>());
    auto r = decode_and_select(read_file(saves_dir() / c["file"].get<std::string>()));
    // A null error in the table means the save must decode; otherwise the text has to match
    // exactly, so rewording a decoder message means changing the table too.
    if (c["error"].is_null()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c["error"].get<std::string>());
    }
  }
}

TEST(SaveDecoder, RealisticSaveKeepsEveryValueForm) {
  auto d = game_profile::nrbf::decode(realistic_save());
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->root_members(), 39u);
  EXPECT_EQ(d->root_id(), 1);
  auto all = d->select({"moduleCannonShards", "moduleArmorShards", "completedLabs", "highestWaveThisTier",
                        "slotLevels", "presetName", "userName", "workshopPresetName", "ultimateWeaponLevel",
                        "researchPercentComplete", "lastCloudSaveTime", "nothingLikeThis"});
  ASSERT_TRUE(all) << all.error();
  const Json& r = *all;
  // A requested name the save does not have is left out of the result; it is neither an error nor
  // a null entry.
  EXPECT_FALSE(r.contains("nothingLikeThis"));

  const Json& probe = r["moduleCannonShards"];
  EXPECT_EQ(probe["type"], "SaveLoad+Probe");
  const Json& f = probe["fields"];
  // Mostly the limits of each type, where a wrong width or sign would show. The decimal stays text
  // to keep its last zero, and infinity becomes an object because JSON has no such number. The raw
  // date has its two top bits set, so it exceeds the signed 64-bit range and must stay unsigned.
  // The two cycles name objects still being expanded: 40 is the probe itself and 1 the root.
  struct Expect {
    const char* member;
    Json value;
  } expected[] = {
      {"b", true},
      {"u8", 255},
      {"ch", "\u20ac"},
      {"dec", "12.50"},
      {"d", 0.1},
      {"i16", -32768},
      {"i32", -2147483648LL},
      {"i64", INT64_MIN},
      {"i8", -128},
      {"f", static_cast<double>(0.1f)},
      {"ts", Json{{"$timespan_ticks", 600000000}}},
      {"dt", Json{{"$datetime_raw", (3ULL << 62) | 5}}},
      {"u16", 65535},
      {"u32", 4294967295ULL},
      {"u64", UINT64_MAX},
      {"s", "inline"},
      {"ninf", Json{{"$float", "-inf"}}},
      {"self", Json{{"$cycle", 40}}},
      {"root", Json{{"$cycle", 1}}},
  };
  for (const auto& e : expected) EXPECT_EQ(f[e.member], e.value) << e.member;
  // Widening 0.1f gives about 0.10000000149, which differs from the double 0.1.
  EXPECT_NE(f["f"].get<double>(), 0.1);  // a Single is widened, not rounded to the nearest double

  // The ClassWithId reuse: same schema, its own values; its reference to object 40 expands afresh.
  const Json& again = r["moduleArmorShards"];
  EXPECT_EQ(again["type"], "SaveLoad+Probe");
  EXPECT_EQ(again["fields"]["s"], "again");
  EXPECT_EQ(again["fields"]["self"], nullptr);
  EXPECT_EQ(again["fields"]["root"]["fields"]["s"], "inline");
  // A cycle is marked only when the object is already open on the current path. Object 40 was
  // expanded before under another field, yet here it is written out in full, and only its
  // reference to itself becomes a marker.
  EXPECT_EQ(again["fields"]["root"]["fields"]["self"], (Json{{"$cycle", 40}}));

  // The generic list: the first _size items of its backing array, as a plain array.
  ASSERT_TRUE(r["completedLabs"].is_array());
  ASSERT_EQ(r["completedLabs"].size(), 3u);
  EXPECT_EQ(r["completedLabs"][1]["fields"]["Level"], 3);
  EXPECT_EQ(r["completedLabs"][1]["type"], "SaveLoad+LabRecord");

  EXPECT_EQ(r["highestWaveThisTier"], (Json{{"lower_bounds", {0, 0}}, {"shape", {2, 3}}, {"values", {1, 2, 3, 4, 5, 6}}}));
  // Values are listed flat and the bounds give their indexes: with a lower bound of 1, -5 stands
  // at index 1 and 5 at index 2.
  EXPECT_EQ(r["slotLevels"], (Json{{"lower_bounds", {1}}, {"shape", {2}}, {"values", {-5, 5}}}));
  EXPECT_EQ(r["presetName"]["values"], (Json{"Main", nullptr, "Tower Player"}));
  EXPECT_EQ(r["workshopPresetName"], "Tower Player");
  // Nulls keep their places, so NaN is still the fourth element; like infinity, it is written as
  // an object.
  EXPECT_EQ(r["ultimateWeaponLevel"]["values"], (Json{7, nullptr, nullptr, Json{{"$float", "NaN"}}}));
}

// Every reply to a damaged save is a value or one of the decoder's own sentences.
bool known_error(const std::string& e) {
  // Static, so the set is built once although the damage test calls this for every failed input.
  static const std::set<std::string> exact = {
      "Compressed save exceeds 16 MiB", "Expected gzip-compressed playerInfo.dat",
      "Save gzip stream is incomplete or corrupt", "Decoded save exceeds 16 MiB", "Trailing compressed save data",
      "Expected NRBF stream header", "Unsupported NRBF version", "Trailing NRBF records", "Unresolved save reference",
      "Save root is not SaveLoad+PlayerData", "Save record depth/count exceeded", "Unknown class metadata",
      "Duplicate member name", "Unknown class library", "Duplicate library ID", "Unsupported save array layout",
      "Array too large", "Invalid null run", "Invalid save array end/null run",
      "Unexpected end/null run in class member", "Missing primitive type",
      "Duplicate, invalid or excessive save object ID", "Negative collection size", "Save collection budget exceeded",
      "Invalid string length", "Save string too large", "Invalid UTF-8 in save", "Invalid Boolean",
      "Invalid character", "Save graph expansion limit exceeded", "Missing reference", "Invalid List size",
      "Invalid List backing array", "List size exceeds capacity"};
  if (exact.contains(e)) return true;
  // These messages end in a varying detail, so only the start is compared; the size check demands
  // that some detail follows.
  for (const char* prefix : {"Truncated save record at byte ", "Unsupported save record ", "Unsupported save member kind ",
                             "Unsupported save primitive "})
    if (e.starts_with(prefix) && e.size() > std::strlen(prefix)) return true;
  return false;
}

TEST(SaveDecoder, DamagedSavesGiveAValueOrAnErrorText) {
  const std::string file = read_file(saves_dir() / "small.dat");
  std::vector<std::uint8_t> stream;
  // The stream is unpacked so that damage can be done inside it and then packed again. Damage to
  // the packed file alone would mostly be stopped by the gzip check and would not reach the record
  // decoder.
  ASSERT_TRUE(util::gzip::inflate(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()),
                                  1 << 20, stream));
  const std::string nrbf(stream.begin(), stream.end());
  // The undamaged file has to decode, or the errors below would say nothing about the damage.
  ASSERT_TRUE(decode_and_select(file));
  std::vector<std::pair<std::string, std::string>> inputs;  // what, bytes
  for (std::size_t n = 0; n < file.size(); ++n) inputs.emplace_back("file cut at " + std::to_string(n), file.substr(0, n));
  for (std::size_t n = 0; n < nrbf.size(); ++n)
    inputs.emplace_back("stream cut at " + std::to_string(n), gzip_of(nrbf.substr(0, n)));
  // Each byte is changed three ways: lowest bit, highest bit and all bits. A byte 0x05 becomes
  // 0x04, 0x85 and 0xFA.
  for (std::size_t i = 0; i < nrbf.size(); ++i)
    for (unsigned char x : {0x01, 0x80, 0xFF}) {
      std::string m = nrbf;
      m[i] = static_cast<char>(m[i] ^ x);
      inputs.emplace_back("flip " + std::to_string(i) + "^" + std::to_string(x), gzip_of(m));
    }
  // Both cuts start after the 17-byte stream header, so it stays whole. With a below b a stretch
  // is left out, with a above b a stretch is repeated, and with a equal to b the stream is
  // unchanged.
  for (std::size_t a = 17; a < nrbf.size(); a += 7)
    for (std::size_t b = 17; b < nrbf.size(); b += 11)
      inputs.emplace_back("splice " + std::to_string(a) + "/" + std::to_string(b),
                          gzip_of(nrbf.substr(0, a) + nrbf.substr(b)));
  for (const auto& [what, bytes] : inputs) {
    auto r = decode_and_select(bytes);
    // Success is accepted too, since a changed byte may fall in plain data and still give a
    // well-formed save. Only the wording of failures is checked.
    if (!r) {
      EXPECT_TRUE(known_error(r.error())) << what << ": " << r.error();
    }
  }
}

}  // namespace
