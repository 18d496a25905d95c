// Private folders over a real file system: made 0700 whether new or already there, a link
// in the folder's place refused, the folders above left as the user has them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.hpp"
#include "util/fs.hpp"

namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(PrivateDir, NewAndExistingFoldersEndUpPrivate) {
  testing_support::TempDir tmp;
  ::umask(022);
  fs::create_directories(tmp / "open");
  fs::permissions(tmp / "open", fs::perms(0755));
  fs::create_directories(tmp / "user");
  fs::permissions(tmp / "user", fs::perms(0751));
  struct Case {
    const char* what;
    fs::path dir;
  };
  for (const Case& c : {Case{"existing, 0755", tmp / "open"}, Case{"existing, trailing slash", tmp / "open/"},
                        Case{"new below an existing folder", tmp / "user" / "a" / "b"}}) {
    auto r = util::fs::create_private_dir(c.dir);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
  }
  EXPECT_EQ(mode_of(tmp / "open"), 0700u);
  EXPECT_EQ(mode_of(tmp / "user" / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp / "user" / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(tmp / "user"), 0751u);  // not ours to change
}

TEST(PrivateDir, ALinkOrAFileInTheFoldersPlaceIsRefused) {
  testing_support::TempDir tmp;
  fs::create_directories(tmp / "target");
  fs::permissions(tmp / "target", fs::perms(0755));
  fs::create_directory_symlink(tmp / "target", tmp / "link");
  std::ofstream(tmp / "file") << "x";
  struct Case {
    fs::path dir;
    const char* error;
  };
  for (const Case& c : {Case{tmp / "link", "is a symbolic link"}, Case{tmp / "link/", "is a symbolic link"},
                        Case{tmp / "file", "is not a folder"}}) {
    auto r = util::fs::create_private_dir(c.dir);
    ASSERT_FALSE(r) << c.dir;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.dir << ": " << r.error();
  }
  EXPECT_EQ(mode_of(tmp / "target"), 0755u);  // the link's target is left alone
  // A link above the folder is the user's choice and is followed.
  ASSERT_TRUE(util::fs::create_private_dir(tmp / "link" / "inside"));
  EXPECT_EQ(mode_of(tmp / "target" / "inside"), 0700u);
}

}  // namespace
