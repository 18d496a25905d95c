// The data folder on a small file system that fills up (a file takes its last free block, so
// every write that needs a new one fails with no space left): the settings the window saves
// and the health day's counts meet it. The window is answered with the database's reason and
// the health store's warning names it; nothing stored before is lost or changed, the database
// stays sound, and both are stored once the space is back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "claim_lives.hpp"
#include "commands.hpp"
#include "health/health.hpp"
#include "log_capture.hpp"

namespace {

using namespace faults;
namespace fs = std::filesystem;

std::chrono::system_clock::time_point noon() {
  return std::chrono::sys_days(std::chrono::year(2026) / 3 / 10) + std::chrono::hours(12);
}

// Takes every free block of the file system holding `dir` with one file; its path.
fs::path fill(const fs::path& dir) {
  const fs::path filler = dir / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("filler");
  const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  for (std::size_t n = 512; n > 0; n /= 2)
    while (::write(fd, block.data(), n) > 0) {
    }
  ::fsync(fd);
  ::close(fd);
  return filler;
}

std::optional<Json> health_counts(db::Database& db) {
  auto row = db.health_day("2026-03-10");
  if (!row || !*row) return std::nullopt;
  return Json::parse((*row)->state_json);
}

TEST(FullFileSystem, SettingsAndTheHealthDayFailNamedAndAreStoredOnceSpaceIsBack) {
  if (auto why = images_unavailable()) GTEST_SKIP() << "needs a private disk image: " << *why;
  Folder folder;
  const fs::path image = folder.dir / "data.ext4";
  make_image(image);
  const fs::path report = folder.dir / "report.json";
  ASSERT_TRUE(in_image(image, folder.data, [&] {
    Json out;
    auto opened = db::Database::open(folder.db());
    if (!opened) throw std::runtime_error(opened.error());
    std::shared_ptr<db::Database> db = std::move(*opened);
    testing_support::LogCapture logs;
    health::testing::reset();
    health::testing::set_clock(noon);
    health::testing::bind(db);

    out["saved_before"] = commands::apply_global_settings(*db, Json{{"dry_run", false}, {"stream_max_fps", 60}}).has_value();
    health::watchdog_restarted();
    health::flush();

    const fs::path filler = fill(folder.data);
    auto full = commands::apply_global_settings(*db, Json{{"dry_run", true}, {"stream_max_fps", 30}});
    out["full_answer"] = full ? Json("stored") : Json(full.error());
    out["settings_while_full"] = db->get_all_settings().value_or(Json());
    health::watchdog_restarted();
    health::flush();
    out["dirty_while_full"] = health::testing::held_day().has_value() && health::testing::held_day()->dirty;
    out["health_while_full"] = health_counts(*db).value_or(Json());
    for (const auto& r : logs.records())
      if (r.message.starts_with("[health] ")) out["health_said"].push_back(r.message);

    fs::remove(filler);
    auto back = commands::apply_global_settings(*db, Json{{"dry_run", true}, {"stream_max_fps", 30}});
    out["back_answer"] = back ? Json("stored") : Json(back.error());
    health::flush();
    out["dirty_after"] = health::testing::held_day().has_value() && health::testing::held_day()->dirty;
    health::testing::reset();
    std::ofstream(report) << out.dump();
  }));
  std::ifstream in(report);
  const Json r = Json::parse(in);
  SCOPED_TRACE(r.dump(1));
  ASSERT_EQ(r["saved_before"], true);

  // While full: the window is told why, nothing of the patch is stored, and the health day
  // waits, named in the log.
  EXPECT_EQ(r["full_answer"], "database or disk is full");
  EXPECT_EQ(r["settings_while_full"].value("dry_run", Json()), false);
  EXPECT_EQ(r["settings_while_full"].value("stream_max_fps", Json()), 60);
  EXPECT_EQ(r["dirty_while_full"], true);
  EXPECT_EQ(r["health_while_full"].value("watchdog_game_restarts", 0), 1) << "the day stored before is kept";
  ASSERT_TRUE(r["health_said"].is_array());
  EXPECT_EQ(r["health_said"][0], "[health] Could not save today's counts: database or disk is full");

  // Space back: both stored, and the file holds them.
  EXPECT_EQ(r["back_answer"], "stored");
  EXPECT_EQ(r["dirty_after"], false);
  Folder seen;
  copy_out(image, seen.data);
  EXPECT_EQ(integrity(seen.db()), "ok");
  auto db = db::Database::open(seen.db());
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ((*db)->get_setting("dry_run").value_or(std::nullopt), Json(true));
  EXPECT_EQ((*db)->get_setting("stream_max_fps").value_or(std::nullopt), Json(30));
  EXPECT_EQ(health_counts(**db).value_or(Json()).value("watchdog_game_restarts", 0), 2);
}

}  // namespace
