#include "adb.hpp"

#include <atomic>
#include <filesystem>

#include "adb/internal.hpp"
#include "logging.hpp"
#include "resources.hpp"

namespace adb {

namespace {

std::atomic<const std::string*> g_binary{nullptr};

}  // namespace

// ---- executable ---------------------------------------------------------------------------

std::string adb_binary() {
  const std::string* b = g_binary.load();
  return b ? *b : std::string("adb");
}

namespace {
// Written once; never freed, as it is read without locking for the process's life.
void store_binary(const std::string& path) {
  auto* fresh = new std::string(path);
  const std::string* expected = nullptr;
  if (!g_binary.compare_exchange_strong(expected, fresh)) delete fresh;
}
}  // namespace

void adopt(const std::string& path, std::string_view source) {
  logging::info(TARGET, "ADB: using binary from {} ({})", source, path);
  store_binary(path);
}

void init_binary(const host::AppHandle& app) {
  if (g_binary.load()) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  if (const char* env = std::getenv("QUARNIX_ADB")) {
    if (fs::exists(env, ec)) {
      adopt(env, "QUARNIX_ADB env");
      return;
    }
    logging::warn(TARGET, "ADB: QUARNIX_ADB set but path does not exist: {}", env);
  }
  auto res = app.resource_dir();
  if (!res) {
    logging::warn(TARGET, "ADB: failed to resolve bundled resource path: {}", res.error());
  } else {
    fs::path bundled = *res / "platform-tools" / "adb";
    if (fs::exists(bundled, ec)) {
      adopt(bundled.string(), "bundled resource");
      return;
    }
  }
  // Only a program run from its own tree looks there; never in the working directory.
  if (auto dev = resources::dev_existing(fs::path("platform-tools") / "adb", resources::Kind::File)) {
    adopt(dev->string(), "dev source");
    return;
  }
  logging::warn(TARGET, "ADB: no bundled binary found — falling back to system '{}' on PATH", "adb");
  store_binary("adb");
}

}  // namespace adb
