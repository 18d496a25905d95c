// The data folder's disk fails while the program runs (an ext4 image that turns read-only
// with every write an I/O error, as a failing disk under errors=remount-ro does): a claim
// automation that meets it just before its first reward tap sends no reward tap whose record
// could not be stored and says why; once the disk is repaired and the program started again,
// nothing stored before is lost, the database is sound and the visit is made, each reward
// tapped once.
#include <gtest/gtest.h>

#include "claim_lives.hpp"

namespace {

using namespace std::chrono_literals;
using namespace faults;
namespace fs = std::filesystem;

double stamp(const Life& life, const std::string& word) {
  for (const auto& l : life.lines)
    if (l.starts_with(word + " ")) return std::stod(l.substr(word.size() + 1)) / 1e9;
  return -1;
}

class ReadOnlyFolder : public ::testing::TestWithParam<std::string> {};

TEST_P(ReadOnlyFolder, NoRewardTapWithoutItsRecordAndNothingStoredLost) {
  const Flow& f = flow(GetParam());
  testing_support::SimPhone phone(scenario(f));
  phone.apply_env();
  Folder folder;
  const fs::path image = folder.dir / "data.ext4";
  make_image(image);
  ASSERT_TRUE(in_image(image, folder.data, [&] {
    auto db = db::Database::open(folder.db());
    if (!db) throw std::runtime_error(db.error());
    if (!(*db)->record_claim(Json{{"automation", "static_gem"}, {"gem_amount", 6}, {"dry_run", false}}))
      throw std::runtime_error("claim");
    if (!(*db)->set_setting("faults.kept", "before the disk failed")) throw std::runtime_error("setting");
  }));

  Life first = start(f, phone, folder.data, UTC_START, Hazards{.keep_going_frames = 150, .image = image, .read_only_on = f.reward_screen});
  ASSERT_TRUE(wait_end(first, 120s)) << first.text;
  const auto after_first = phone.input_log(SERIAL);
  SCOPED_TRACE("first life:\n" + first.text + "phone: " + after_first.dump());
  const double failed = stamp(first, "readonly");
  ASSERT_GT(failed, 0) << "the disk never failed";
  for (int n : reward_taps(f, phone)) EXPECT_EQ(n, 0) << "a reward tap sent while its record could not be stored";
  std::string named;
  for (const auto& l : first.lines)
    if (named.empty() && l.starts_with("event ") && l.find("I/O error") != std::string::npos) named = l;
  EXPECT_FALSE(named.empty()) << "no event names the failed write";

  repair_image(image);
  Life second = start(f, phone, folder.data, first.last_utc + 3600, Hazards{.keep_going_frames = 150, .image = image});
  ASSERT_TRUE(wait_end(second, 120s)) << second.text;
  SCOPED_TRACE("second life:\n" + second.text);
  for (int n : reward_taps(f, phone)) EXPECT_EQ(n, 1) << "the visit is made once the disk is back";
  EXPECT_EQ(rewards_reported(first.lines) + rewards_reported(second.lines), 1);

  Folder seen;
  copy_out(image, seen.data);
  const auto claims = seen.claims();
  EXPECT_EQ(claims.size(), 1 + second.stored.size()) << "the claim stored before the disk failed, and the visit's";
  for (auto id : second.stored) EXPECT_NE(std::find(claims.begin(), claims.end(), id), claims.end());
  EXPECT_EQ(seen.record("faults.kept"), Json("before the disk failed"));
  EXPECT_EQ(integrity(seen.db()), "ok");
  std::printf("%s: while read-only: %s; taps on its rewards %s; claims %zu\n", f.id.c_str(), named.c_str(),
              ::testing::PrintToString(reward_taps(f, phone)).c_str(), claims.size());
}

INSTANTIATE_TEST_SUITE_P(Flows, ReadOnlyFolder, ::testing::ValuesIn(recorded_flow_ids()),
                         [](const auto& info) { return info.param; });

}  // namespace
