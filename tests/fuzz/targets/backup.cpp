// A backup file chosen for import: read with its byte limit, checked, restored. A restored
// backup exports to a document that restores again to the same claims and settings.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "db.hpp"
#include "fuzz.hpp"

namespace {

namespace fs = std::filesystem;

struct Scratch {
  fs::path dir;
  std::shared_ptr<db::Database> database;
  Scratch() {
    // Under /dev/shm where it exists: every restore commits, and commits there cost no disk.
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir = base / ("mavrikon-fuzz-backup-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto opened = db::Database::open(dir / "quarnix.db");
    FUZZ_CHECK(opened.has_value());
    database = *opened;
  }
  ~Scratch() {
    database.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// What a restore carries over: claims without their row ids (a restore numbers them anew) and
// the settings.
util::json::Json restorable(const util::json::Json& exported) {
  util::json::Json claims = exported.at("claims");
  for (auto& claim : claims) claim.erase("id");
  return util::json::Json{{"claims", std::move(claims)}, {"settings", exported.at("settings")}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  fs::path file = scratch.dir / "backup.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto document = db::read_backup_file(file, 1 << 20);
  if (!document) {
    FUZZ_CHECK(!document.error().empty());
    return 0;
  }
  if (!scratch.database->import_database(*document)) return 0;
  auto first = scratch.database->export_database();
  FUZZ_CHECK(first.has_value());
  auto restored = scratch.database->import_database(*first);
  FUZZ_CHECK(restored.has_value());
  auto second = scratch.database->export_database();
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(restorable(*first) == restorable(*second));
  return 0;
}
