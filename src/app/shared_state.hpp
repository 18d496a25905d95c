#pragma once
// The services that the setup sequence creates and the window's commands reach by name.
// Apart from the rest of the application so that the command surface can see it without
// including what sits above the commands.
#include <memory>

#include "util/json.hpp"
#include "util/sync.hpp"

namespace db {
class Database;
}
namespace engine {
class AutomationEngine;
}
namespace game_profile {
class ProfileService;
}
namespace scrcpy {
class ScrcpyStreamState;
}
namespace updates {
class UpdateManager;
}
namespace support_reports {
class ReportState;
}

namespace app {

// What commands reach by name, created by the setup sequence.
struct SharedState {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<updates::UpdateManager> updates;
  std::shared_ptr<game_profile::ProfileService> profiles;
  std::shared_ptr<scrcpy::ScrcpyStreamState> stream;
  std::shared_ptr<support_reports::ReportState> reports;
  // Behind one poisonable mutex: a poisoned lock answers "Engine lock failed".
  std::shared_ptr<util::Poisonable<engine::AutomationEngine>> engine;
  // Why config.yaml was there but not used ({"file", "error"}), else null: the window says it.
  util::json::Json config_problem;
};

}  // namespace app
