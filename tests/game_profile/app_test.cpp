// The started program serves the simulated phone's save through the shared profile service.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "adb.hpp"
#include "app.hpp"
#include "fake_host.hpp"
#include "game_profile/game_profile.hpp"
#include "saves.hpp"
#include "simphone.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

TEST(ProfileServiceInTheApplication, StartedProgramServesAReadySnapshot) {
  testing_support::TempDir tmp;
  testing_support::SimPhone phone(nlohmann::json{{"devices", {{{"serial", "SIM0001"}}}}});
  phone.apply_env();
  phone.put_file(adb::GAME_SAVE_PATH, game_profile_tests::realistic_save());
  // Everything that could send the program elsewhere names the simulator or the test folder.
  ::setenv("ADB_SERVER_SOCKET", ("tcp:127.0.0.1:" + std::to_string(phone.port())).c_str(), 1);
  ::setenv("QUARNIX_DATA_DIR", (tmp / "data").c_str(), 1);
  ::setenv("QUARNIX_ADB", "/usr/bin/adb", 1);
  // Values inherited from the developer's shell would otherwise reach the program under test, so
  // these are cleared rather than set.
  for (const char* v : {"ADB_DEVICE", "ANDROID_SERIAL", "ANDROID_ADB_SERVER_ADDRESS", "ADB_VENDOR_KEYS",
                        "MAVRIKON_API_URL", "MAVRIKON_API_TOKEN", "QUARNIX_CONFIG"})
    ::unsetenv(v);

  auto host = std::make_shared<testing_support::FakeAppHandle>();
  host->data = tmp / "data";
  host->logs = tmp / "logs";
  host->resources = tmp / "resources";
  // The environment, the simulated save and the host's three folders are in place before this
  // call, so whatever setup starts can already find them.
  ASSERT_TRUE(app::setup(host));
  auto state = app::shared_state();
  ASSERT_TRUE(state && state->profiles);
  EXPECT_EQ(state->profiles->dir(), tmp / "data" / "game-profiles");

  nlohmann::json snap;
  auto until = std::chrono::steady_clock::now() + 30s;
  // Polling ends on the first status other than "refreshing", so a failed read stops the wait at
  // once and the check below prints its error. If the status never changes, the loop gives up
  // after 30 seconds and that same check fails.
  while (std::chrono::steady_clock::now() < until) {
    snap = state->profiles->snapshot().to_json();
    if (snap["status"] != "refreshing") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(snap["status"], "ready") << snap["error"];
  EXPECT_EQ(snap["profile"]["source_device"], "SIM0001");
  EXPECT_EQ(snap["profile"]["identity"]["player_id"], "AB12CD");
  // Shutdown comes while the phone and the temporary folder still exist; both are locals destroyed
  // when the test returns.
  EXPECT_TRUE(app::shutdown_runtime(host));
  ::unsetenv("ADB_SERVER_SOCKET");
}

}  // namespace
