#include "util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/crypto.hpp"

namespace util::fs {

namespace {

std::string os_error(std::string_view what, const stdfs::path& p, int e) {
  return fmt::format("Could not {} {}: {}", what, p.string(), std::strerror(e));
}

// Missing folders of the chain are made 0700; existing ones (links included) are left as
// they are: they are the user's, not ours.
std::expected<void, std::string> create_parents(const stdfs::path& dir) {
  if (dir.empty() || dir == dir.root_path()) return {};
  std::error_code ec;
  if (stdfs::is_directory(dir, ec)) return {};
  if (auto r = create_parents(dir.parent_path()); !r) return r;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error("create", dir, errno));
  if (!stdfs::is_directory(dir, ec)) return std::unexpected(fmt::format("{} is not a folder", dir.string()));
  return {};
}

// The leaf itself, existing: a real folder (not a link to one), then made 0700.
std::expected<void, std::string> make_leaf_private(const stdfs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(fmt::format("{} is a symbolic link, not a folder", dir.string()));
    if (e == ENOTDIR) return std::unexpected(fmt::format("{} is not a folder", dir.string()));
    return std::unexpected(os_error("open", dir, e));
  }
  struct stat st {};
  std::expected<void, std::string> result;
  if (::fstat(fd, &st) != 0) {
    result = std::unexpected(os_error("inspect", dir, errno));
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    result = std::unexpected(os_error("make private", dir, errno));
  }
  ::close(fd);
  return result;
}

}  // namespace

std::expected<void, std::string> create_private_dir(const stdfs::path& dir) {
  if (dir.empty()) return std::unexpected(std::string("empty folder path"));
  // "a/b/" would name what a link "a/b" points to.
  stdfs::path leaf = dir;
  while (!leaf.has_filename() && leaf.has_relative_path()) leaf = leaf.parent_path();
  struct stat st {};
  if (::lstat(leaf.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(os_error("inspect", leaf, errno));
    if (auto r = create_parents(leaf.parent_path()); !r) return r;
    if (::mkdir(leaf.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error("create", leaf, errno));
  }
  return make_leaf_private(leaf);
}

std::expected<int, std::string> create_exclusive(const stdfs::path& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(fmt::format("Could not create {}: {}", path.string(), std::strerror(errno)));
  // umask may have narrowed the mode; private files never end up wider than asked.
  return fd;
}

std::expected<void, std::string> write_file_atomic(const stdfs::path& target, std::string_view bytes, mode_t mode) {
  stdfs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  stdfs::path tmp = dir / fmt::format(".{}.{}.tmp", target.filename().string(), util::hex(util::random_bytes(6)));
  auto fd = create_exclusive(tmp, mode);
  if (!fd) return std::unexpected(fd.error());
  auto fail = [&](std::string what) -> std::expected<void, std::string> {
    ::close(*fd);
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("Could not write {}: {}", target.string(), what));
  };
  if (!write_all(*fd, bytes)) return fail(std::strerror(errno));
  if (::fsync(*fd) != 0) return fail(std::strerror(errno));
  if (::close(*fd) != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("Could not write {}: {}", target.string(), std::strerror(errno)));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("Could not replace {}: {}", target.string(), std::strerror(e)));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<std::string, std::string> read_file_limited(const stdfs::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("Could not open {}: {}", path.string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(fmt::format("{} is a folder", path.string()));
  }
  std::string out;
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= max_bytes)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(fmt::format("Could not read {}: {}", path.string(), std::strerror(e)));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return std::unexpected(fmt::format("{} is larger than {} bytes", path.string(), max_bytes));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace util::fs
