#include "adb.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "adb/internal.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/sync.hpp"
#include "util/text.hpp"

// ---- accessibility capture ------------------------------------------------------------

extern "C" const unsigned char mavrikon_accessibility_dex[];
extern "C" const unsigned char mavrikon_accessibility_dex_end[];

namespace adb {

namespace {

util::Poisonable<int>& capture_lock() {
  static auto* lock = new util::Poisonable<int>(0);
  return *lock;
}

std::string random_hex64() {
  std::string bytes = util::random_bytes(8);
  std::uint64_t v = 0;
  for (unsigned char c : bytes) v = (v << 8) | c;
  return fmt::format("{:016x}", v);
}

// Writes every byte, continuing after partial and interrupted writes.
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

bool accepted(const AdbOutput& out, bool needs_declaration) {
  if (!out.success || out.stdout_text.size() > UI_HIERARCHY_LIMIT) return false;
  if (needs_declaration && !std::string_view(out.stdout_text).starts_with("<?xml")) return false;
  return out.stdout_text.find("<hierarchy") != std::string::npos;
}

std::expected<std::string, std::string> helper_attempt(std::string_view serial) {
  std::string name = fmt::format("mavrikon-accessibility-{}.dex", random_hex64());
  std::error_code tmp_error;
  std::filesystem::path local = std::filesystem::temp_directory_path(tmp_error) / name;
  std::string device = "/data/local/tmp/" + name;
  auto fd = tmp_error ? std::expected<int, std::string>(std::unexpect, tmp_error.message())
                      : util::fs::create_exclusive(local, 0600);
  if (!fd) return std::unexpected(std::string("Could not stage accessibility helper"));
  bool written = write_all(*fd, accessibility_helper());
  bool closed = ::close(*fd) == 0;
  if (!written || !closed) {
    std::error_code ec;
    std::filesystem::remove(local, ec);
    return std::unexpected(std::string("Could not stage accessibility helper"));
  }
  AdbOutput push = run_adb(serial, {"push", util::lossy_utf8(local.native()), device}, 4);
  {
    std::error_code ec;
    std::filesystem::remove(local, ec);
  }
  std::expected<std::string, std::string> result = std::unexpected(std::string("Could not stage Android accessibility helper"));
  bool staged = push.success && run_adb(serial, {"shell", "chmod", "444", device}, 2).success;
  if (staged) {
    AdbOutput run = run_adb(serial,
                            {"exec-out", "env", "CLASSPATH=" + device, "app_process", "/", std::string(ACCESSIBILITY_CLASS)}, 8);
    // The declaration may follow blank lines; run_adb has trimmed them.
    if (accepted(run, true)) {
      result = std::move(run.stdout_text);
    } else {
      result = std::unexpected(std::string("Android accessibility helper unavailable"));
    }
  }
  run_adb(serial, {"shell", "rm", "-f", device}, 2);
  return result;
}

std::expected<std::string, std::string> fallback_dump(std::string_view serial) {
  std::string path = fmt::format("/data/local/tmp/mavrikon-ui-{}.xml", random_hex64());
  std::expected<std::string, std::string> result;
  AdbOutput dump = run_adb(serial, {"shell", "uiautomator", "dump", "--compressed", path}, 14);
  if (dump.success) {
    AdbOutput cat = run_adb(serial, {"shell", "cat", path}, 3);
    if (accepted(cat, false)) {
      result = std::move(cat.stdout_text);
    } else {
      result = std::unexpected(std::string("Could not read Android accessibility hierarchy"));
    }
  } else if (dump.stdout_text.find("idle") != std::string::npos || dump.stderr_text.find("idle") != std::string::npos) {
    result = std::unexpected(std::string("Android accessibility did not become idle"));
  } else {
    result = std::unexpected(std::string("Android accessibility snapshot failed or timed out"));
  }
  run_adb(serial, {"shell", "rm", "-f", path}, 2);
  return result;
}

}  // namespace

std::string_view accessibility_helper() {
  return {reinterpret_cast<const char*>(mavrikon_accessibility_dex),
          static_cast<std::size_t>(mavrikon_accessibility_dex_end - mavrikon_accessibility_dex)};
}

std::expected<std::string, std::string> ui_hierarchy(std::string_view serial) {
  auto guard = capture_lock().try_lock();
  if (!guard || guard->poisoned()) return std::unexpected(std::string("Android accessibility capture busy"));
  // Nothing may escape while the lock is held: a poisoned lock would refuse every later capture.
  try {
    auto helper = helper_attempt(serial);
    if (helper) return helper;
    return fallback_dump(serial);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Android accessibility capture failed: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("Android accessibility capture failed"));
  }
}

namespace testing {
void poison_ui_hierarchy() { capture_lock().lock().poison(); }
}  // namespace testing

}  // namespace adb
