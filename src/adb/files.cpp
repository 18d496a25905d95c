#include "adb.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "adb/internal.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace adb {

// ---- game files -------------------------------------------------------------------------------

std::expected<void, PullError> pull_game_file(std::string_view serial, std::string_view device_path,
                                              const std::filesystem::path& local_path) {
  // The pulled file is bounded on disk too: the client cannot write past one byte more than
  // the largest file we accept.
  RawRun run = run_adb_raw(util::trim(serial), {"pull", std::string(device_path), local_path.string()}, 30, std::nullopt,
                           GAME_FILE_LIMIT + 1);
  if (!run.started)
    return std::unexpected(PullError{PullError::Kind::Failed, fmt::format("Save transfer failed: {}", run.error)});
  if (run.exited_ok) return {};
  std::string text = util::lossy_utf8(run.out) + " " + util::lossy_utf8(run.err);
  std::string l = lower(text);
  if (contains(l, "no such file") || contains(l, "does not exist")) return std::unexpected(PullError{PullError::Kind::NotFound, ""});
  if (contains(l, "permission denied")) return std::unexpected(PullError{PullError::Kind::PermissionDenied, ""});
  return std::unexpected(PullError{PullError::Kind::Failed,
                                   fmt::format("Save transfer failed. Check Device Status or Reconnect ADB. {}", util::trim(text))});
}

namespace {

// A private folder for one transfer, removed with everything in it when released.
class TransferDir {
 public:
  static std::expected<TransferDir, std::string> create() {
    std::uint64_t r;
    std::string bytes = util::random_bytes(8);
    std::memcpy(&r, bytes.data(), 8);
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(ec.message());
    std::filesystem::path p = tmp / fmt::format("tower-save-{}-{:016x}", ::getpid(), r);
    // Created 0700 directly, never widened first.
    if (::mkdir(p.c_str(), 0700) != 0) return std::unexpected(std::string(std::strerror(errno)));
    TransferDir d;
    d.path_ = p;
    return d;
  }
  TransferDir(TransferDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  ~TransferDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  TransferDir() = default;
  std::filesystem::path path_;
};

enum class FileKind { Save, ToolExport };

std::expected<std::optional<std::string>, std::string> game_save_with(std::string_view serial, FileKind kind) {
  auto valid = validate_serial(serial);
  if (!valid) return std::unexpected(valid.error());
  auto dir = TransferDir::create();
  if (!dir) return std::unexpected(fmt::format("Could not create transfer folder: {}", dir.error()));
  const char* device_path = kind == FileKind::Save ? GAME_SAVE_PATH : TOOL_EXPORT_PATH;
  std::filesystem::path local = dir->path() / "transfer";
  auto pulled = pull_game_file(*valid, device_path, local);
  std::error_code size_ec;
  if (!pulled && std::filesystem::file_size(local, size_ec) > GAME_FILE_LIMIT && !size_ec)
    return std::unexpected(std::string("The transferred save exceeds 16 MiB"));
  if (!pulled) {
    switch (pulled.error().kind) {
      case PullError::Kind::NotFound:
        if (kind == FileKind::ToolExport) return std::optional<std::string>();
        return std::unexpected(fmt::format("Save file not found at {}", device_path));
      case PullError::Kind::PermissionDenied:
        return std::unexpected(fmt::format("Android denied ADB access to {}. Check file access on the device.",
                                           kind == FileKind::Save ? "playerInfo.dat" : "tool_export.json"));
      case PullError::Kind::Failed:
        return std::unexpected(pulled.error().message);
    }
  }
  auto bytes = util::fs::read_file_limited(local, GAME_FILE_LIMIT);
  if (!bytes) {
    std::error_code ec;
    auto size = std::filesystem::file_size(local, ec);
    if (!ec && size > GAME_FILE_LIMIT) return std::unexpected(std::string("The transferred save exceeds 16 MiB"));
    return std::unexpected(fmt::format("Could not read transferred save: {}", bytes.error()));
  }
  if (bytes->empty()) return std::unexpected(std::string("The save file is empty. Try again after the game saves."));
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

std::expected<std::string, std::string> capture_game_save(std::string_view serial) {
  auto r = game_save_with(serial, FileKind::Save);
  if (!r) return std::unexpected(r.error());
  return std::move(**r);
}

std::expected<std::optional<std::string>, std::string> capture_tool_export(std::string_view serial) {
  return game_save_with(serial, FileKind::ToolExport);
}

}  // namespace adb
