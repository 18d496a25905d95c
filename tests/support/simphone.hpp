#pragma once
// The simulated phone of tests/simphone as a GoogleTest fixture: an adb server of our own on a
// free loopback port, so the real adb client (and the program that runs it) talks to scripted
// devices. Control calls go over its JSON-lines Unix socket; see tests/simphone/README.md for
// the scenario format and every control operation.
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.hpp"

namespace testing_support {

class SimPhone {
 public:
  struct AdbResult {
    int status = -1;  // exit status; -1 when adb did not exit normally (killed at the limit)
    std::string out;
    std::string err;
  };

  // Starts the simulator with `scenario` and returns once its adb port listens.
  // Throws std::runtime_error when it does not come up within 15 s.
  explicit SimPhone(const nlohmann::json& scenario = default_scenario());
  // Stops the simulator (control "stop", then SIGTERM, then SIGKILL), restores what
  // apply_env() changed and removes the folder.
  ~SimPhone();
  SimPhone(const SimPhone&) = delete;
  SimPhone& operator=(const SimPhone&) = delete;

  // One ready USB phone "SIM0001" with a 1080x2400 screen.
  static nlohmann::json default_scenario();
  // The pairing wrapper to use as QUARNIX_ADB in pairing tests.
  static std::filesystem::path pair_wrapper();

  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path tmp() const { return dir_ / "tmp"; }
  // What the program under test needs: ADB_SERVER_SOCKET and ANDROID_ADB_SERVER_PORT naming
  // this simulator, HOME and TMPDIR.
  std::vector<std::pair<std::string, std::string>> env() const;
  // Client variables that could point adb at another server or device; removed wherever
  // env() is applied.
  static const std::vector<std::string>& cleared_env();
  // Puts env() into this process's environment and removes cleared_env(), for code under test
  // that starts adb itself.
  void apply_env();

  // One control operation; answers its "result", throws std::runtime_error with the
  // simulator's error text.
  nlohmann::json call(const std::string& op, nlohmann::json args = nlohmann::json::object());

  // In a child made by fork(): leaves the control connection to the parent and talks over a
  // new one from the next call on.
  void reopen_control();
  // Shorthands for the common operations (an empty serial means the only device).
  std::string set_screen(const std::string& name, const nlohmann::json& image = nullptr,
                         const std::string& serial = "");
  nlohmann::json input_log(const std::string& serial = "", bool clear = false);
  nlohmann::json commands(const std::string& serial = "", bool clear = false);
  nlohmann::json state(const std::string& serial = "");
  nlohmann::json update(const nlohmann::json& set, const std::string& serial = "");
  int inject_fault(const nlohmann::json& fault);
  void clear_faults();
  void add_device(const nlohmann::json& desc);
  void remove_device(const std::string& serial);
  void put_file(const std::string& device_path, const std::string& bytes,
                const std::string& serial = "");
  nlohmann::json scrcpy_sessions(const std::string& serial = "");
  void scrcpy_resize(int width, int height, const std::string& serial = "");

  // Runs the real adb client (or `adb_path`) with this simulator's environment, no standard
  // input and a 30 s limit.
  AdbResult adb(const std::vector<std::string>& args, const std::string& adb_path = "adb") const;

 private:
  void stop();
  nlohmann::json with_serial(nlohmann::json args, const std::string& serial) const;

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path control_path_;
  std::mutex control_mutex_;
  int control_fd_ = -1;
  std::string control_buffer_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace testing_support
