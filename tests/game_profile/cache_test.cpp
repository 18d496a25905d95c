// The private profile cache in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>

#include "game_profile/game_profile.hpp"
#include "log_capture.hpp"
#include "saves.hpp"
#include "temp_dir.hpp"
#include "util/crypto.hpp"

namespace {

namespace gp = game_profile;
namespace fs = std::filesystem;
using gp::model::GameProfile;
using namespace game_profile_tests;

// Uses lstat, so a link reports itself and not its target. The mask 07777 drops the file type bits
// and keeps the permissions with setuid, setgid and sticky: a folder's 040700 becomes 0700. If
// lstat fails, the failure is recorded and the zeroed struct yields 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets access and modification time to the same whole second, so tests can fix the age order of
// files without sleeping. A failed ASSERT here leaves only this helper; the calling test goes on.
void set_mtime(const fs::path& p, long seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The tests hash these exact bytes and compare them after storage, so even a change of spacing
// gives another digest.
const std::string EXPORT = R"({"ExportVersion": 4, "PlayfabID": "ab12cd", "CardLevel": [1]})";

// The defaults are tied to literals in the tests: manifests are looked up under the hash of
// SIM0001, and the time is searched for and replaced as text. Change them together.
GameProfile save_profile(const std::string& save, const std::string& device = "SIM0001",
                         const std::string& at = "2026-01-02T03:04:05+00:00") {
  auto p = GameProfile::parse(save, device, at);
  EXPECT_TRUE(p) << p.error();
  return *p;
}

TEST(ProfileCache, FoldersAndFilesArePrivate) {
  testing_support::TempDir tmp;
  // With this mask, ordinary creation would give folders 0755 and files 0644. Finding 0700 and
  // 0600 below therefore shows that the cache sets the modes itself; a stricter inherited mask
  // such as 077 could hide a missing step.
  umask(022);
  auto dir = tmp / "data/game-profiles";
  auto profile = save_profile(realistic_save());
  ASSERT_TRUE(gp::save_cache(dir, profile, realistic_save(), std::nullopt));
  auto account = dir / "accounts" / profile.identity.account_key;
  // The list begins with the parent of the cache folder, because missing parents created on the
  // way must be private too.
  for (const fs::path& d : {tmp / "data", dir, dir / "accounts", account, dir / "devices"})
    EXPECT_EQ(mode_of(d), 0700u) << d;
  EXPECT_EQ(mode_of(account / (profile.sha256 + ".dat")), 0600u);
  // A manifest is named by the hash of the device serial, so characters in the serial have no
  // effect on the path.
  auto manifest = dir / "devices" / (util::sha256_hex("SIM0001") + ".json");
  EXPECT_EQ(mode_of(manifest), 0600u);
  // Compared as text, which pins the key order as well as the values. A profile read from a save
  // alone writes neither a source nor a tool_export key.
  EXPECT_EQ(read_file(manifest),
            "{\"schema_version\":1,\"device\":\"SIM0001\",\"account_key\":\"" + profile.identity.account_key +
                "\",\"sha256\":\"" + profile.sha256 + "\",\"acquired_at\":\"2026-01-02T03:04:05+00:00\"}");

  // An existing folder with another mode is made private; a link in its place is refused.
  fs::create_directories(tmp / "open");
  ::chmod((tmp / "open").c_str(), 0755);
  ASSERT_TRUE(gp::private_dir(tmp / "open"));
  EXPECT_EQ(mode_of(tmp / "open"), 0700u);
  fs::create_directory_symlink(tmp / "open", tmp / "link");
  // The link's target was just made 0700, so the refusal is due to the link itself and not to the
  // mode behind it.
  EXPECT_FALSE(gp::private_dir(tmp / "link"));
  EXPECT_FALSE(gp::atomic_write(tmp / "link" / "x", "y"));
  // A bare file name has an empty parent path, which leaves no folder to make private, so the
  // write is refused before any file is made.
  EXPECT_EQ(gp::atomic_write("relative-without-parent", "x").error(), "Invalid profile cache path");
  // No temporary file is left behind.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".profile-")) << e.path();
}

TEST(ProfileCache, BoundedReadsAndExportDigests) {
  testing_support::TempDir tmp;
  std::ofstream(tmp / "f") << "12345";
  // The limit is inclusive: five bytes pass with a limit of 5 and fail with 4.
  EXPECT_EQ(*gp::read_bounded(tmp / "f", 5), "12345");
  EXPECT_EQ(gp::read_bounded(tmp / "f", 4).error(), "Local profile file exceeds size limit");
  EXPECT_EQ(gp::read_bounded(tmp / "none", 4).error(), "No such file or directory");
  // A device file has no useful size and this one never ends, so the limit has to hold for the
  // bytes actually read, not for a size asked beforehand.
  EXPECT_EQ(gp::read_bounded("/dev/zero", 4).error(), "Local profile file exceeds size limit");

  const std::string key = "playfab-" + std::string(64, 'a');
  const std::string digest = util::sha256_hex(EXPORT);
  fs::create_directories(tmp / "accounts" / key);
  std::ofstream(tmp / "accounts" / key / (digest + ".export.json"), std::ios::binary) << EXPORT;
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same bytes are stored under the upper-case name too, so that case finds its file and fails
  // on the digest comparison rather than on a missing file.
  std::ofstream(tmp / "accounts" / key / (upper + ".export.json"), std::ios::binary) << EXPORT;
  // A null error marks the one case that must succeed. The "../" case replaces three characters, 3
  // + 61 = 64, so its length is right and only a check of the characters can refuse it; dropping
  // one character leaves 63 and tests the length.
  struct Case {
    std::string digest;
    const char* error;
  } cases[] = {
      {digest, nullptr},
      {upper, "Tool export digest mismatch"},
      {digest.substr(1), "Invalid tool export digest"},
      {"../" + digest.substr(3), "Invalid tool export digest"},
      {std::string(64, 'b'), "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = gp::read_tool_export(tmp.path(), key, c.digest);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, EXPORT);
    } else {
      ASSERT_FALSE(r) << c.digest;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(ProfileCache, StoreAndRebuild) {
  testing_support::TempDir tmp;
  const std::string save = realistic_save();
  auto profile = save_profile(save);
  auto meta = gp::export_::inspect(EXPORT, "2026-01-02T03:04:06+00:00");
  ASSERT_TRUE(meta);
  profile.tool_export = *meta;
  // The export bytes must hash to the digest already held in the profile's metadata, so the
  // metadata is attached first and mismatched bytes are refused.
  EXPECT_EQ(gp::save_cache(tmp.path(), profile, save, std::string_view("other bytes")).error(),
            "Tool export digest mismatch");
  ASSERT_TRUE(gp::save_cache(tmp.path(), profile, save, std::string_view(EXPORT)));

  auto loaded = gp::load_cache(tmp.path(), "SIM0001");
  ASSERT_EQ(loaded.kind, gp::CacheLoad::Kind::Loaded);
  EXPECT_EQ(loaded.profile->to_json(), profile.to_json());
  // A device without a manifest is reported as None, which callers can tell apart from Invalid,
  // the answer for a damaged cache.
  EXPECT_EQ(gp::load_cache(tmp.path(), "OTHER").kind, gp::CacheLoad::Kind::None);

  // A profile from the export alone.
  auto from_export = GameProfile::from_tool_export(EXPORT, "SIM0002", "2026-01-02T03:04:07+00:00");
  ASSERT_TRUE(from_export);
  // For a profile built from an export, the same bytes serve as the main input and as the export.
  ASSERT_TRUE(gp::save_cache(tmp.path(), *from_export, EXPORT, std::string_view(EXPORT)));
  auto manifest2 = tmp / "devices" / (util::sha256_hex("SIM0002") + ".json");
  EXPECT_NE(read_file(manifest2).find("\"source\":\"tool_export\""), std::string::npos);
  auto loaded2 = gp::load_cache(tmp.path(), "SIM0002");
  ASSERT_EQ(loaded2.kind, gp::CacheLoad::Kind::Loaded);
  EXPECT_EQ(loaded2.profile->to_json(), from_export->to_json());

  // Damage makes the cache invalid without touching it.
  auto manifest = tmp / "devices" / (util::sha256_hex("SIM0001") + ".json");
  // Keeps the intact text, so each case below differs from it by one edit and the manifest can be
  // restored afterwards.
  const std::string good = read_file(manifest);
  auto account = tmp / "accounts" / profile.identity.account_key;
  // The edits rely on the first match: ":1," is the schema version at the start, and the searched
  // time is the profile's own, since the export's ends in 06. The duplicate key repeats the same
  // device, so a parser that quietly kept the last value would accept it.
  struct Case {
    const char* name;
    std::string manifest;
  } cases[] = {
      {"not JSON", "{"},
      {"duplicate key", good.substr(0, good.size() - 1) + ",\"device\":\"SIM0001\"}"},
      {"other device", std::string(good).replace(good.find("SIM0001"), 7, "SIM0009")},
      {"schema 2", std::string(good).replace(good.find(":1,"), 3, ":2,")},
      {"bad time", std::string(good).replace(good.find("2026-01-02T03:04:05+00:00"), 4, "20xx")},
      {"unknown source", good.substr(0, good.size() - 1) + ",\"source\":\"cloud\"}"},
      {"too large", good.substr(0, good.size() - 1) + ",\"pad\":\"" + std::string(8192, 'x') + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(manifest, std::ios::binary | std::ios::trunc) << c.manifest;
    EXPECT_EQ(gp::load_cache(tmp.path(), "SIM0001").kind, gp::CacheLoad::Kind::Invalid);
    // Loading must leave a damaged manifest as it was, neither repaired nor removed.
    EXPECT_EQ(read_file(manifest), c.manifest);
  }
  std::ofstream(manifest, std::ios::binary | std::ios::trunc) << good;
  // An upper-case export digest passes the format check but not the comparison.
  std::string upper_meta = good;
  std::string digest = meta->sha256;
  std::string upper = digest;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Only the export's digest is altered; the save's digest stays, so the profile still loads and
  // merely loses its export.
  upper_meta.replace(upper_meta.find(digest), digest.size(), upper);
  std::ofstream(manifest, std::ios::binary | std::ios::trunc) << upper_meta;
  auto without = gp::load_cache(tmp.path(), "SIM0001");
  ASSERT_EQ(without.kind, gp::CacheLoad::Kind::Loaded);
  EXPECT_FALSE(without.profile->tool_export);
  std::ofstream(manifest, std::ios::binary | std::ios::trunc) << good;
  // Losing the save file is different from losing the export: without it the profile cannot be
  // rebuilt, and the whole entry is invalid.
  fs::remove(account / (profile.sha256 + ".dat"));
  EXPECT_EQ(gp::load_cache(tmp.path(), "SIM0001").kind, gp::CacheLoad::Kind::Invalid);
}

TEST(ProfileCache, PruneKeepsTheNewestAndEveryNamedFile) {
  testing_support::TempDir tmp;
  testing_support::LogCapture logs;
  const std::string save = realistic_save();
  auto profile = save_profile(save);
  const std::string key = profile.identity.account_key;
  auto account = tmp / "accounts" / key;
  fs::create_directories(account);
  // Six older stray saves, oldest first, plus files that are never candidates.
  std::vector<std::string> strays;
  for (int i = 0; i < 6; ++i) {
    std::string stem = util::sha256_hex("stray" + std::to_string(i));
    strays.push_back(stem);
    std::ofstream(account / (stem + ".dat")) << i;
    // Stray i gets the time 1000 + i, so stray 0 is the oldest and stray 5 the newest, whatever
    // order their hashed names sort in.
    set_mtime(account / (stem + ".dat"), 1000 + i);
  }
  for (const char* other : {"short.dat", ".profile-1-ab.tmp", "notes.txt"}) {
    std::ofstream(account / other) << "x";
    // Time 1 is older than any stray, so if these names counted as candidates they would be the
    // first to go.
    set_mtime(account / other, 1);
  }
  // A second device's manifest names the oldest stray.
  gp::Manifest named;
  named.device = "SIM0002";
  named.account_key = key;
  named.sha256 = strays[0];
  named.acquired_at = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(gp::atomic_write(tmp / "devices" / (util::sha256_hex("SIM0002") + ".json"), named.to_text()));
  // A stray oversized manifest protects nothing and does not stop the prune.
  std::ofstream(tmp / "devices" / "junk.json") << std::string(9000, ' ');

  ASSERT_TRUE(gp::save_cache(tmp.path(), profile, save, std::nullopt));
  // Kept: the new save, the four newest strays and the named oldest; deleted: stray 1.
  EXPECT_TRUE(fs::exists(account / (profile.sha256 + ".dat")));
  EXPECT_TRUE(fs::exists(account / (strays[0] + ".dat")));
  // By time the order is the save, then 1005, 1004, 1003, 1002, 1001, 1000. The first five stay,
  // 1000 is kept by its manifest, and only 1001 goes.
  EXPECT_FALSE(fs::exists(account / (strays[1] + ".dat")));
  for (int i = 2; i < 6; ++i) EXPECT_TRUE(fs::exists(account / (strays[i] + ".dat"))) << i;
  for (const char* other : {"short.dat", ".profile-1-ab.tmp", "notes.txt"}) EXPECT_TRUE(fs::exists(account / other));
  EXPECT_TRUE(logs.contains("junk.json"));
  EXPECT_FALSE(logs.contains("Could not prune"));

  // Equal times: the greater path goes first and stays.
  set_mtime(account / (strays[2] + ".dat"), 5000);
  set_mtime(account / (strays[3] + ".dat"), 5000);
  for (int i : {4, 5}) set_mtime(account / (strays[i] + ".dat"), 6000);
  set_mtime(account / (profile.sha256 + ".dat"), 7000);
  // Both files share a folder and a suffix, so comparing the stems gives the same order as
  // comparing the full paths. Here "younger" means the greater path, not a later time.
  std::string younger = strays[2] > strays[3] ? strays[2] : strays[3];
  std::string older = strays[2] > strays[3] ? strays[3] : strays[2];
  // Six candidates: the save (named), 4, 5, the greater of 2/3, the lesser, and stray 0 (named).
  std::ofstream(account / (util::sha256_hex("new") + ".dat")) << "n";
  // The extra file at 8000 fills one more place: 8000, 7000, twice 6000 and one of the two at 5000
  // make five, so the tie at 5000 decides which file is deleted.
  set_mtime(account / (util::sha256_hex("new") + ".dat"), 8000);
  ASSERT_TRUE(gp::prune_cache(tmp.path(), key));
  EXPECT_TRUE(fs::exists(account / (younger + ".dat")));
  EXPECT_FALSE(fs::exists(account / (older + ".dat")));
  EXPECT_TRUE(fs::exists(account / (strays[0] + ".dat")));
}

TEST(ProfileCache, UnchangedInputKeepsItsFileAndTime) {
  testing_support::TempDir tmp;
  const std::string save = realistic_save();
  auto first = save_profile(save, "SIM0001");
  ASSERT_TRUE(gp::save_cache(tmp.path(), first, save, std::nullopt));
  auto file = tmp / "accounts" / first.identity.account_key / (first.sha256 + ".dat");
  // An old time acts as a marker: rewriting the file, even with equal bytes, would replace 1234
  // with the current time.
  set_mtime(file, 1234);
  // A second device of the same account stores the same save once.
  auto second = save_profile(save, "SIM0002", "2026-01-03T00:00:00+00:00");
  ASSERT_TRUE(gp::save_cache(tmp.path(), second, save, std::nullopt));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234);
  // Counts every entry in the account folder, so a second copy or a leftover temporary file would
  // fail the test as well.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  // The time belongs to the device's manifest and not to the shared save file, so the second
  // device gets its own time back.
  EXPECT_EQ(gp::load_cache(tmp.path(), "SIM0002").profile->acquired_at, "2026-01-03T00:00:00+00:00");
}

}  // namespace
