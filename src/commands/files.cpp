// Backup and import, and the files the user exports through a native dialog.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

#include "adb.hpp"
#include "commands.hpp"
#include "db.hpp"
#include "game_profile/game_profile.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace commands {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MIB = 1024 * 1024;

std::string os_error(int e) { return std::strerror(e); }

// The operating system's reason at the end of a file helper's sentence ("Could not create
// {path}: {reason}"); the reasons themselves hold no ": ".
std::string reason_of(const std::string& message) {
  auto at = message.rfind(": ");
  return at == std::string::npos ? message : message.substr(at + 2);
}

// The path's last component the way a user reads it: trailing separators and "." pieces do
// not count; "/" and a path ending in ".." have none.
std::optional<std::string> last_component(const fs::path& path) {
  std::string text = path.string();
  for (;;) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text.size() >= 2 && text.ends_with("/.")) {
      text.resize(text.size() - 2);
      continue;
    }
    break;
  }
  if (text.empty() || text == "/" || text == ".") return std::nullopt;
  auto slash = text.rfind('/');
  std::string leaf = slash == std::string::npos ? text : text.substr(slash + 1);
  if (leaf.empty() || leaf == "..") return std::nullopt;
  return util::lossy_utf8(leaf);
}

std::string shown(const fs::path& path) { return util::lossy_utf8(path.string()); }

std::string utc_stamp(std::chrono::system_clock::time_point now, const char* format) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string local_date() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return std::string(buf, n);
}

// Writes every byte to a descriptor; the errno of the first failure.
int write_all(int fd, std::string_view bytes) { return util::fs::write_all(fd, bytes) ? 0 : errno; }

// Creates or truncates the file with the default creation mode and writes the bytes; the
// errno of the first failure, 0 on success.
int write_plain_file(const fs::path& path, std::string_view bytes, int extra_flags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags, 0666);
  if (fd < 0) return errno;
  int e = write_all(fd, bytes);
  if (::close(fd) != 0 && e == 0) e = errno;
  return e;
}

std::string oversized_backup(std::size_t size) {
  return fmt::format("Could not write backup: the backup is {} MiB, larger than the {} MiB an import reads",
                     size / MIB, BACKUP_LIMIT / MIB);
}

}  // namespace

Json cancelled() { return Json{{"cancelled", true}, {"ok", false}}; }

namespace {
constexpr std::string_view NOT_A_LOCAL_FILE = "The chosen location is not a local file";

// A dialog that gave no usable path: cancelled, or (the shell's empty path) a place that is no
// local file, which fails instead of reading as a cancel.
std::expected<Json, std::string> unchosen(const host::Choice& choice) {
  if (choice) return std::unexpected(std::string(NOT_A_LOCAL_FILE));
  return cancelled();
}
}  // namespace

// ---- backup and import ------------------------------------------------------------------------

std::string backup_file_name(std::chrono::system_clock::time_point now) {
  return "mavrikon_backup_" + utc_stamp(now, "%Y-%m-%d") + ".json";
}

std::string backup_text(const Json& backup) { return util::json::dump_pretty(backup); }

std::expected<void, std::string> write_backup_file(const fs::path& path, std::string_view text) {
  if (text.size() > BACKUP_LIMIT) return std::unexpected(oversized_backup(text.size()));
  // An exclusive temporary name: a link planted under a predictable one is never followed.
  if (auto written = util::fs::write_file_atomic(path, text, 0666); !written)
    return std::unexpected("Could not write backup: " + reason_of(written.error()));
  return {};
}

std::expected<Json, std::string> read_backup(const fs::path& path, std::size_t limit) {
  auto unreadable = [](int e) { return std::unexpected("Could not read backup: " + os_error(e)); };
  auto too_large = [&](std::uint64_t size) {
    return std::unexpected(
        fmt::format("Backup file is too large ({} MiB; the limit is {} MiB)", size / MIB, limit / MIB));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unreadable(errno);
  // A FIFO or a device would block or never end; only a regular file is a backup.
  if (!S_ISREG(st.st_mode)) return unreadable(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large(static_cast<std::uint64_t>(st.st_size));
  // Non-blocking, so a FIFO swapped in since the look above cannot hold the worker.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return unreadable(errno);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return unreadable(EINVAL);
  }
  // The metadata may be out of date: at most one byte past the limit is read, whatever it said.
  std::string text;
  text.reserve(static_cast<std::size_t>(opened.st_size));
  char buf[65536];
  for (;;) {
    std::size_t room = limit + 1 - text.size();
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return unreadable(e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > limit) {
      ::close(fd);
      return too_large(text.size());
    }
  }
  ::close(fd);
  auto parsed = util::json::parse(text);
  if (!parsed) return std::unexpected("Invalid backup file: " + parsed.error());
  return parsed;
}

std::expected<Json, std::string> export_database_to_file(host::AppHandle& app, db::Database& db) {
  // The backup shows the store as it was when the user asked, not when the dialog closed.
  auto backup = db.export_database();
  if (!backup) return std::unexpected(backup.error());
  std::string text = backup_text(*backup);
  // A backup that no import would read back is refused before the user picks a place for it.
  if (text.size() > BACKUP_LIMIT) return std::unexpected(oversized_backup(text.size()));
  std::string suggested = backup_file_name(std::chrono::system_clock::now());
  auto chosen = host::save_file_blocking(app, {"Export Database Backup", {{"JSON Backup", {"json"}}}, suggested});
  if (!chosen || chosen->empty()) return unchosen(chosen);
  if (auto written = write_backup_file(*chosen, text); !written) return std::unexpected(written.error());
  return Json{{"filename", last_component(*chosen).value_or(suggested)}, {"ok", true}, {"path", shown(*chosen)}};
}

std::expected<Json, std::string> import_database_from_file(host::AppHandle& app, db::Database& db,
                                                           game_profile::ProfileService& profiles) {
  auto chosen = host::open_file_blocking(app, {"Import Database Backup", {{"JSON Backup", {"json"}}}, ""});
  if (!chosen || chosen->empty()) return unchosen(chosen);
  auto document = read_backup(*chosen);
  if (!document) return std::unexpected(document.error());
  auto imported = db.import_database(*document);
  if (!imported) return std::unexpected(imported.error());
  // The store has been committed and released before the profile service looks at it.
  profiles.selection_changed();
  return Json{{"claims_imported", imported->value("claims_imported", Json(nullptr))},
              {"filename", last_component(*chosen).value_or("backup.json")},
              {"ok", true},
              {"path", shown(*chosen)},
              {"settings_imported", imported->value("settings_imported", Json(nullptr))}};
}

// ---- activity log ------------------------------------------------------------------------------

std::string activity_log_file_name(std::chrono::system_clock::time_point now) {
  return "mavrikon-log-" + utc_stamp(now, "%Y-%m-%d-%H%M%S") + ".txt";
}

std::expected<Json, std::string> export_activity_log(host::AppHandle& app, const std::string& text) {
  if (util::trim_unicode(text).empty()) return std::unexpected(std::string("There are no activity entries to export"));
  std::string suggested = activity_log_file_name(std::chrono::system_clock::now());
  auto chosen = host::save_file_blocking(app, {"Save Activity Log", {{"Text log", {"txt"}}}, suggested});
  if (!chosen || chosen->empty()) return unchosen(chosen);
  if (int e = write_plain_file(*chosen, text, O_TRUNC))
    return std::unexpected("Could not save activity log: " + os_error(e));
  return Json{{"filename", last_component(*chosen).value_or(suggested)}, {"ok", true}};
}

// ---- share images --------------------------------------------------------------------------------

std::expected<std::string, std::string> decode_base64_strict(std::string_view text) {
  auto value = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::size_t data = text.size() - pad;
  // A "=" before the closing run is a symbol out of place like any other.
  for (std::size_t i = 0; i < data; ++i)
    if (value(static_cast<unsigned char>(text[i])) < 0)
      return std::unexpected(
          fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(text[i])), i));
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("Invalid input length: {}", text.size()));
  if (pad > 2) return std::unexpected(std::string("Invalid padding"));
  if (data > 0 && pad > 0) {
    // The bits the padding stands for must be zero, so every text has one spelling.
    unsigned char last = static_cast<unsigned char>(text[data - 1]);
    int unused = pad == 1 ? 0x03 : 0x0f;
    if (value(last) & unused)
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned>(last), data - 1));
  }
  std::string out;
  out.reserve(data / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

bool valid_share_image_name(std::string_view name) {
  if (name.size() < 8 || !name.ends_with(".png")) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(name[0]) || !digit(name[1]) || name[2] != '-') return false;
  for (char c : name.substr(3, name.size() - 7))
    if (!((c >= 'a' && c <= 'z') || digit(c) || c == '-')) return false;
  return true;
}

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (std::size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // C1 controls are two bytes in UTF-8: C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(name[i + 1]));
      i += 2;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  return out + "\"";
}

std::expected<std::vector<ShareImage>, std::string> decode_share_images(const Json& images) {
  if (!images.is_array() || images.empty())
    return std::unexpected(std::string("There are no profile images to export"));
  if (images.size() > SHARE_IMAGES_MAX)
    return std::unexpected(fmt::format("Too many profile images ({})", images.size()));
  static constexpr std::string_view PREFIX = "data:image/png;base64,";
  static constexpr std::array<unsigned char, 8> PNG = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  std::vector<ShareImage> out;
  std::set<std::string, std::less<>> names;
  std::size_t total = 0;
  for (const auto& image : images) {
    std::string name = image.value("name", std::string());
    std::string data = image.value("data", std::string());
    if (!valid_share_image_name(name) || names.count(name))
      return std::unexpected("Invalid profile image name: " + quoted_name(name));
    std::string_view text = data;
    if (text.size() >= PREFIX.size() && text.starts_with(PREFIX)) text.remove_prefix(PREFIX.size());
    // The length is known before anything is decoded, so an oversized text costs nothing.
    if (text.size() > SHARE_IMAGE_BASE64_MAX) return std::unexpected(name + " is too large");
    auto bytes = decode_base64_strict(text);
    if (!bytes) return std::unexpected(name + " is not valid base64: " + bytes.error());
    if (bytes->size() < PNG.size() || std::memcmp(bytes->data(), PNG.data(), PNG.size()) != 0)
      return std::unexpected(name + " is not a PNG image");
    total += bytes->size();
    if (total > SHARE_IMAGES_TOTAL_MAX) return std::unexpected(std::string("The profile images are too large to export"));
    names.insert(name);
    out.push_back({std::move(name), std::move(*bytes)});
  }
  return out;
}

std::expected<fs::path, std::string> write_share_images(const fs::path& folder, std::string_view date,
                                                        const std::vector<ShareImage>& images) {
  std::string base = fmt::format("mavrikon-stats-{}", date);
  fs::path dir;
  for (int n = 1;; ++n) {
    dir = folder / (n == 1 ? base : fmt::format("{}-{}", base, n));
    // Creating the folder is what takes the name, so two exports never share one.
    if (::mkdir(dir.c_str(), 0777) == 0) break;
    int e = errno;
    if (e != EEXIST || n == 100) return std::unexpected(fmt::format("Could not create {}: {}", shown(dir), os_error(e)));
  }
  for (const auto& image : images) {
    if (int e = write_plain_file(dir / image.name, image.bytes, O_EXCL | O_NOFOLLOW)) {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
      return std::unexpected(fmt::format("Could not save {}: {}", image.name, os_error(e)));
    }
  }
  return dir;
}

std::expected<Json, std::string> export_share_images(host::AppHandle& app, const Json& images) {
  // Every check runs before the user is asked for a folder.
  auto decoded = decode_share_images(images);
  if (!decoded) return std::unexpected(decoded.error());
  auto chosen = host::pick_folder_blocking(app, "Choose where to save your profile images");
  if (!chosen || chosen->empty()) return unchosen(chosen);
  auto dir = write_share_images(*chosen, local_date(), *decoded);
  if (!dir) return std::unexpected(dir.error());
  return Json{{"count", decoded->size()}, {"ok", true}, {"path", shown(*dir)}};
}

// ---- the game's tool export ----------------------------------------------------------------------

std::string tool_export_file_name(std::string_view serial) {
  std::string out = "tool_export-";
  for (std::size_t i = 0; i < serial.size();) {
    unsigned char c = static_cast<unsigned char>(serial[i]);
    if (c < 0x80) {
      bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      out.push_back(kept ? static_cast<char>(c) : '-');
      ++i;
      continue;
    }
    // One "-" for each character, however many bytes it takes.
    std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    out.push_back('-');
    i += std::min(len, serial.size() - i);
  }
  return out + ".json";
}

std::expected<Json, std::string> export_game_save_to_file(host::AppHandle& app, db::Database& db) {
  auto serial = adb::selected_device_serial(get_device(db));
  if (!serial) return Json{{"error", serial.error()}, {"ok", false}};
  // The phone's copy comes first: without a whole export there is nothing to save, and the
  // player learns why (and what to do in the game) before choosing any file.
  auto copied = adb::capture_tool_export(*serial);
  if (!copied) return Json{{"error", copied.error()}, {"ok", false}};
  if (!*copied) return Json{{"error", std::string(TOOL_EXPORT_MISSING)}, {"ok", false}};
  const std::string& bytes = **copied;
  // Well-formed is enough here; the profile reads the content. The JSON reader skips a leading
  // byte-order mark, which is no JSON white space, so it is refused first.
  if (bytes.starts_with("\xEF\xBB\xBF") || !Json::accept(bytes))
    return Json{{"error", std::string(TOOL_EXPORT_INCOMPLETE)}, {"ok", false}};
  auto chosen = host::save_file_blocking(app, {"Export game save", {{"JSON", {"json"}}}, tool_export_file_name(*serial)});
  if (!chosen || chosen->empty()) return unchosen(chosen);
  fs::path parent = chosen->parent_path();
  if (parent.empty() || !last_component(*chosen)) return std::unexpected(std::string("Save destination has no parent folder"));
  if (auto written = util::fs::write_file_atomic(*chosen, bytes, 0666); !written)
    return std::unexpected("Could not write game save: " + reason_of(written.error()));
  return Json{{"bytes", bytes.size()}, {"device", *serial}, {"ok", true}, {"path", shown(*chosen)}};
}

}  // namespace commands
