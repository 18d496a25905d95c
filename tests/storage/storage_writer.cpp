// Test helper.
//   storage_writer stream DB        records claims without end (no moving gems, so none is removed as a duplicate), printing each returned id
//   storage_writer open DB LIMIT    opens DB with writes past LIMIT bytes failing (EFBIG)
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "db.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  if (mode == "open" && argc == 4) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = std::strtoull(argv[3], nullptr, 10);
    setrlimit(RLIMIT_FSIZE, &lim);
    auto db = db::Database::open(argv[2]);
    if (!db) {
      std::printf("error: %s\n", db.error().c_str());
      return 1;
    }
    std::printf("ok\n");
    return 0;
  }
  if (mode == "stream") {
    auto db = db::Database::open(argv[2]);
    if (!db) {
      std::fprintf(stderr, "%s\n", db.error().c_str());
      return 1;
    }
    static const char* names[] = {"static_gem", "claim_daily_gems", "claim_weekly_gems", "claim_guild_rewards"};
    for (long i = 0;; ++i) {
      db::Json event = {{"event", "claim"}, {"automation", names[i % 4]}, {"gem_type", "gems"}, {"x", i}, {"y", 1}};
      auto claim = (*db)->record_claim(event);
      if (!claim) {
        std::fprintf(stderr, "%s\n", claim.error().c_str());
        return 1;
      }
      std::string line = std::to_string(claim->id) + "\n";
      if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    }
  }
  return 2;
}
