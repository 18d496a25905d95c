#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <thread>

#include "temp_dir.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"

namespace fs = std::filesystem;

static mode_t mode_of(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(PrivateFiles, FoldersAndFilesAreCreatedPrivate) {
  testing_support::TempDir tmp;
  umask(022);
  auto dir = tmp / "a/b/c";
  ASSERT_TRUE(util::fs::create_private_dir(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  auto file = dir / "secret";
  ASSERT_TRUE(util::fs::write_file_atomic(file, "one"));
  EXPECT_EQ(mode_of(file), 0600u);
  ASSERT_TRUE(util::fs::write_file_atomic(file, "two"));
  EXPECT_EQ(*util::fs::read_file_limited(file, 10), "two");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(PrivateFiles, FailedWriteLeavesTargetAlone) {
  testing_support::TempDir tmp;
  auto r = util::fs::write_file_atomic(tmp / "missing-folder/x", "data");
  EXPECT_FALSE(r);
  EXPECT_NE(r.error().find("missing-folder"), std::string::npos);
}

TEST(BoundedRead, LimitCountsBytesActuallyRead) {
  testing_support::TempDir tmp;
  std::ofstream(tmp / "f") << "12345";
  EXPECT_EQ(*util::fs::read_file_limited(tmp / "f", 5), "12345");
  auto over = util::fs::read_file_limited(tmp / "f", 4);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().find("larger than 4 bytes"), std::string::npos);
  // /dev/zero reports size 0 but never ends: the limit still holds.
  EXPECT_FALSE(util::fs::read_file_limited("/dev/zero", 1 << 16));
  // A FIFO whose writer sends more than the limit.
  auto fifo = tmp / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    // The reader stops early; the write end sees EPIPE (SIGPIPE is ignored here).
    signal(SIGPIPE, SIG_IGN);
    int fd = open(fifo.c_str(), O_WRONLY);
    std::string data(100000, 'x');
    [[maybe_unused]] auto n = write(fd, data.data(), data.size());
    close(fd);
  });
  auto r = util::fs::read_file_limited(fifo, 1000);
  writer.join();
  EXPECT_FALSE(r);
  EXPECT_FALSE(util::fs::read_file_limited(tmp / "nope", 10));
  EXPECT_FALSE(util::fs::read_file_limited(tmp.path(), 10));
}

TEST(Crypto, KnownValues) {
  EXPECT_EQ(util::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(util::base64_encode("hello!?"), "aGVsbG8hPw==");
  EXPECT_EQ(util::base64_decode("aGVsbG8hPw=="), "hello!?");
  EXPECT_EQ(util::base64_decode(""), "");
  EXPECT_EQ(util::base64_decode("aGVsbG8hPw="), std::nullopt);
  EXPECT_EQ(util::base64_decode("aG=sbG8h"), std::nullopt);
  std::string id = util::random_id();
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
  EXPECT_NE(util::random_id(), id);
}
