#pragma once
// Private folders and files, atomic replacement, and reads with a byte limit.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace util::fs {

namespace stdfs = std::filesystem;

// Creates the folder and any missing parents with mode 0700 set at creation. The folder
// itself, when it exists, is made 0700; a symbolic link in its place is refused. Existing
// parents are left as they are. The error names the path and the OS reason.
std::expected<void, std::string> create_private_dir(const stdfs::path& dir);

// Writes the bytes to an exclusively created temporary file beside `target` (mode `mode`,
// 0600 for private files), syncs it and renames it over the target. On failure the target
// is untouched and the temporary file removed.
std::expected<void, std::string> write_file_atomic(const stdfs::path& target, std::string_view bytes,
                                                   mode_t mode = 0600);

// Reads at most `max_bytes`: a file (or FIFO, or device) that has more fails with
// "{path} is larger than {max_bytes} bytes". The limit is on bytes actually read.
std::expected<std::string, std::string> read_file_limited(const stdfs::path& path, std::size_t max_bytes);

// Opens with O_CLOEXEC|O_CREAT|O_EXCL and the mode given, for callers that stream.
std::expected<int, std::string> create_exclusive(const stdfs::path& path, mode_t mode = 0600);

// Writes every byte to the descriptor, continuing after partial and interrupted writes;
// false on any other error (errno says which).
bool write_all(int fd, std::string_view bytes);

}  // namespace util::fs
