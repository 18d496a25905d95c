#include "simphone.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include "build_trees.h"
#include "test_paths.h"

extern char** environ;

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxControlLine = 16 * 1024 * 1024;
constexpr std::size_t kMaxAdbOutput = 64 * 1024 * 1024;

std::runtime_error sys_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// The current environment with `overrides` replacing or adding entries and the client
// variables that would point adb elsewhere removed.
std::vector<std::string> merged_env(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& [k, v] : overrides) replaced = replaced || entry.rfind(k + "=", 0) == 0;
    for (const auto& k : SimPhone::cleared_env()) replaced = replaced || entry.rfind(k + "=", 0) == 0;
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [k, v] : overrides) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts argv[0] (searched on PATH) with stdin from /dev/null and the given pipe write ends
// as stdout/stderr (-1: inherit). Descriptors of ours are close-on-exec already.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    throw sys_error("cannot start " + argv[0]);
  }
  return pid;
}

// Waits up to `limit` for the child; true when it was reaped (status stored).
bool wait_for(pid_t pid, std::chrono::milliseconds limit, int* status) {
  auto deadline = Clock::now() + limit;
  while (true) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

nlohmann::json SimPhone::default_scenario() {
  return {{"devices", nlohmann::json::array({{{"serial", "SIM0001"}}})}};
}

std::filesystem::path SimPhone::pair_wrapper() {
  return std::filesystem::path(MAVRIKON_TESTS_DIR) / "simphone" / "adb-pair-wrapper";
}

SimPhone::SimPhone(const nlohmann::json& scenario) {
  std::filesystem::create_directories(home());
  std::filesystem::create_directories(tmp());
  auto scenario_path = dir() / "scenario.json";
  {
    std::ofstream f(scenario_path, std::ios::binary);
    f << scenario.dump();
    if (!f) throw std::runtime_error("cannot write the simphone scenario");
  }
  control_path_ = dir() / "control.sock";
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw sys_error("pipe2");
  std::vector<std::string> argv = {MAVRIKON_PYTHON,
                                   (std::filesystem::path(MAVRIKON_TESTS_DIR) / "simphone" / "run_simphone.py").string(),
                                   "--scenario", scenario_path.string(), "--control", control_path_.string()};
  try {
    // Generated H.264 clips live in the build folder unless a test chose another place.
    std::vector<std::pair<std::string, std::string>> extra;
    if (!getenv("SIMPHONE_CACHE_DIR")) extra.emplace_back("SIMPHONE_CACHE_DIR", std::string(MAVRIKON_BUILD_TREE) + "/simphone-cache");
    pid_ = spawn(argv, merged_env(extra), fds[1], -1);
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  close(fds[1]);
  // "READY <port> <control>" says the adb port listens.
  std::string line;
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (line.find('\n') == std::string::npos && line.size() < 4096) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fds[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (line.rfind("READY ", 0) != 0) {
    stop();
    throw std::runtime_error("simphone did not start: " + line);
  }
  port_ = std::stoi(line.substr(6));
}

SimPhone::~SimPhone() {
  stop();
  for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
    if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
    else unsetenv(it->first.c_str());
  }
}

void SimPhone::stop() {
  if (pid_ > 0) {
    try {
      call("stop");
    } catch (const std::exception&) {
      // already gone or not answering: the signals below end it
    }
    int status = 0;
    if (!wait_for(pid_, std::chrono::milliseconds(3000), &status)) {
      kill(pid_, SIGTERM);
      if (!wait_for(pid_, std::chrono::milliseconds(1000), &status)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    pid_ = -1;
  }
  if (control_fd_ >= 0) {
    close(control_fd_);
    control_fd_ = -1;
  }
}

std::vector<std::pair<std::string, std::string>> SimPhone::env() const {
  // The client takes ADB_SERVER_SOCKET over the port variable: both name this simulator.
  return {{"ADB_SERVER_SOCKET", "tcp:127.0.0.1:" + std::to_string(port_)},
          {"ANDROID_ADB_SERVER_PORT", std::to_string(port_)},
          {"HOME", home().string()},
          {"TMPDIR", tmp().string()}};
}

const std::vector<std::string>& SimPhone::cleared_env() {
  static const std::vector<std::string> names = {"ANDROID_ADB_SERVER_ADDRESS", "ANDROID_SERIAL", "ADB_VENDOR_KEYS",
                                                 "ANDROID_SDK_HOME", "ANDROID_USER_HOME"};
  return names;
}

void SimPhone::apply_env() {
  auto save = [&](const std::string& k) {
    const char* old = getenv(k.c_str());
    saved_env_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
  };
  for (const auto& [k, v] : env()) {
    save(k);
    setenv(k.c_str(), v.c_str(), 1);
  }
  for (const auto& k : cleared_env()) {
    save(k);
    unsetenv(k.c_str());
  }
}

void SimPhone::reopen_control() {
  std::lock_guard lock(control_mutex_);
  if (control_fd_ >= 0) close(control_fd_);
  control_fd_ = -1;
  control_buffer_.clear();
}

nlohmann::json SimPhone::call(const std::string& op, nlohmann::json args) {
  std::lock_guard lock(control_mutex_);
  if (control_fd_ < 0) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw sys_error("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = control_path_.string();
    if (path.size() >= sizeof addr.sun_path) {
      close(fd);
      throw std::runtime_error("simphone control path too long: " + path);
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      throw sys_error("connect to simphone control");
    }
    // A hang guard, not a deadline: on a loaded machine the phone, which answers every
    // command under one lock, can keep an answer back for tens of seconds.
    timeval tv{240, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    control_fd_ = fd;
    control_buffer_.clear();
  }
  args["op"] = op;
  std::string request = args.dump() + "\n";
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = send(control_fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw sys_error("simphone control send");
    sent += static_cast<std::size_t>(n);
  }
  std::size_t nl;
  while ((nl = control_buffer_.find('\n')) == std::string::npos) {
    if (control_buffer_.size() > kMaxControlLine) throw std::runtime_error("simphone answer too long");
    char buf[65536];
    ssize_t n = recv(control_fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;  // a signal meant for another thread
    if (n <= 0) {
      const int why = errno;
      close(control_fd_);
      control_fd_ = -1;
      throw std::runtime_error(n == 0 ? "simphone control closed" : "simphone control: " + std::string(std::strerror(why)));
    }
    control_buffer_.append(buf, static_cast<std::size_t>(n));
  }
  auto answer = nlohmann::json::parse(control_buffer_.substr(0, nl));
  control_buffer_.erase(0, nl + 1);
  if (!answer.value("ok", false)) throw std::runtime_error(answer.value("error", std::string("simphone error")));
  return answer["result"];
}

nlohmann::json SimPhone::with_serial(nlohmann::json args, const std::string& serial) const {
  if (!serial.empty()) args["serial"] = serial;
  return args;
}

std::string SimPhone::set_screen(const std::string& name, const nlohmann::json& image, const std::string& serial) {
  nlohmann::json args = {{"name", name}};
  if (!image.is_null()) args["image"] = image;
  return call("set_screen", with_serial(args, serial)).get<std::string>();
}

nlohmann::json SimPhone::input_log(const std::string& serial, bool clear) {
  return call("input_log", with_serial({{"clear", clear}}, serial));
}

nlohmann::json SimPhone::commands(const std::string& serial, bool clear) {
  return call("commands", with_serial({{"clear", clear}}, serial));
}

nlohmann::json SimPhone::state(const std::string& serial) {
  return call("state", with_serial(nlohmann::json::object(), serial));
}

nlohmann::json SimPhone::update(const nlohmann::json& set, const std::string& serial) {
  return call("update", with_serial({{"set", set}}, serial));
}

int SimPhone::inject_fault(const nlohmann::json& fault) {
  return call("fault", {{"fault", fault}}).get<int>();
}

void SimPhone::clear_faults() { call("clear_faults"); }

void SimPhone::add_device(const nlohmann::json& desc) { call("add_device", {{"device", desc}}); }

void SimPhone::remove_device(const std::string& serial) { call("remove_device", {{"serial", serial}}); }

void SimPhone::put_file(const std::string& device_path, const std::string& bytes, const std::string& serial) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) b64 += digits[(v >> s) & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    b64 += digits[(v >> 18) & 63];
    b64 += digits[(v >> 12) & 63];
    b64 += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
    b64 += '=';
  }
  call("put_file", with_serial({{"path", device_path}, {"base64", b64}}, serial));
}

nlohmann::json SimPhone::scrcpy_sessions(const std::string& serial) {
  return call("scrcpy_sessions", with_serial(nlohmann::json::object(), serial));
}

void SimPhone::scrcpy_resize(int width, int height, const std::string& serial) {
  call("scrcpy_resize", with_serial({{"width", width}, {"height", height}}, serial));
}

SimPhone::AdbResult SimPhone::adb(const std::vector<std::string>& args, const std::string& adb_path) const {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw sys_error("pipe2");
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw sys_error("pipe2");
  }
  std::vector<std::string> argv = {adb_path};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid;
  try {
    pid = spawn(argv, merged_env(env()), out[1], err[1]);
  } catch (...) {
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    throw;
  }
  close(out[1]);
  close(err[1]);
  AdbResult result;
  std::string* sinks[2] = {&result.out, &result.err};
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  auto deadline = Clock::now() + std::chrono::seconds(30);
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n > 0 && sinks[k]->size() + static_cast<std::size_t>(n) <= kMaxAdbOutput) {
        sinks[k]->append(buf, static_cast<std::size_t>(n));
      } else if (n <= 0) {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace testing_support
