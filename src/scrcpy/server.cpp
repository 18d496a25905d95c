// The server on the device: its adb steps, command line, file and child process.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "adb.hpp"
#include "logging.hpp"
#include "resources.hpp"
#include "scrcpy/internal.hpp"
#include "util/text.hpp"

namespace scrcpy {

using namespace detail;

namespace {
constexpr auto ADB_STEP_LIMIT = std::chrono::seconds(20);
}  // namespace

std::vector<std::string> adb_args(std::string_view serial, std::vector<std::string> command) {
  std::vector<std::string> args;
  if (!serial.empty()) {
    args.emplace_back("-s");
    args.emplace_back(serial);
  }
  for (auto& c : command) args.push_back(std::move(c));
  return args;
}

std::expected<void, std::string> run_checked(const std::vector<std::string>& args, std::string_view label) {
  process::Command cmd;
  cmd.program = adb::adb_binary();
  cmd.args = args;
  auto out = process::output_with_timeout(cmd, std::nullopt, ADB_STEP_LIMIT);
  if (!out) return std::unexpected(fmt::format("Could not start {}: {}", label, out.error().message));
  if (out->success()) return {};
  std::string status = out->signal ? fmt::format("signal {}", out->signal) : std::to_string(out->exit_code);
  std::string detail(util::trim(util::lossy_utf8(out->stderr_bytes)));
  if (detail.empty()) detail = std::string(util::trim(util::lossy_utf8(out->stdout_bytes)));
  return std::unexpected(fmt::format("{} failed (status={}): {}", label, status, detail));
}

std::string socket_name(std::uint32_t socket_id) { return fmt::format("localabstract:scrcpy_{:08x}", socket_id); }

std::vector<std::string> server_command(const StreamConfig& c, std::uint32_t socket_id) {
  return {"shell",
          "CLASSPATH=" + std::string(REMOTE_PATH),
          "app_process",
          "/",
          std::string(MAIN_CLASS),
          std::string(VERSION),
          "tunnel_forward=true",
          "log_level=debug",
          "audio=false",
          "control=true",
          "video_codec=h264",
          "cleanup=false",
          "clipboard_autosync=false",
          "send_device_meta=false",
          "send_dummy_byte=true",
          "video_codec_options=i-frame-interval=1",
          "downsize_on_error=true",
          fmt::format("scid={:08x}", socket_id),
          fmt::format("max_size={}", c.max_size),
          fmt::format("max_fps={}", c.max_fps),
          fmt::format("video_bit_rate={}", static_cast<std::uint64_t>(c.bit_rate_mbps) * 1'000'000)};
}

std::expected<process::Child, std::string> spawn_server(std::string_view serial, const StreamConfig& config,
                                                        std::uint32_t socket_id) {
  process::Command cmd;
  cmd.program = adb::adb_binary();
  cmd.args = adb_args(serial, server_command(config, socket_id));
  auto child = process::spawn(cmd, {process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Pipe});
  if (!child) return std::unexpected("Could not start scrcpy server through adb: " + child.error().message);
  return std::move(*child);
}

std::expected<std::filesystem::path, std::string> find_server(const host::AppHandle& app) {
  if (const char* value = std::getenv(std::string(SERVER_ENV).c_str())) {
    std::filesystem::path p(value);
    if (resources::exists_as(p, resources::Kind::File)) return p;
    return std::unexpected(fmt::format("{} is set, but the file does not exist: {}", SERVER_ENV, value));
  }
  const std::string base = fmt::format("scrcpy-server-v{}", VERSION);
  const std::array<std::string, 2> names{base, base + ".jar"};
  for (const auto& name : names) {
    auto dir = app.resource_dir();
    if (!dir) {
      logging::debug(TARGET, " scrcpy resource resolve failed: {}", dir.error());
      continue;
    }
    auto p = *dir / "scrcpy" / name;
    if (resources::exists_as(p, resources::Kind::File)) return p;
  }
  // Development builds only: the source tree recorded at build time, never the working folder.
  for (const auto& name : names)
    if (auto p = resources::dev_existing(std::filesystem::path("scrcpy") / name, resources::Kind::File)) return *p;
  // The folder named is the one this program reads, so the advice works for an installed copy.
  auto dir = app.resource_dir();
  const std::string folder = dir ? (*dir / "scrcpy").string() : fmt::format("{}/scrcpy", resources::SHELL_PROJECT_DIR);
  return std::unexpected(fmt::format("{} not found. Set {} or place {} under {}/.", base, SERVER_ENV, base, folder));
}

std::expected<void, std::string> remove_forward(std::string_view serial, std::uint16_t port) {
  auto r = run_checked(adb_args(serial, {"forward", "--remove", fmt::format("tcp:{}", port)}),
                       "adb forward --remove scrcpy socket");
  if (!r) logging::debug(TARGET, "scrcpy forward cleanup failed: {}", r.error());
  return r;
}

namespace {
constexpr std::size_t ENDED_OUTPUT_LIMIT = 8192;

// What is in the pipe now, at most the limit; never waits for more.
std::string read_ready(int fd) {
  std::string out;
  if (fd < 0) return out;
  char buffer[1024];
  while (out.size() < ENDED_OUTPUT_LIMIT) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) break;
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, ENDED_OUTPUT_LIMIT - out.size()));
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string last_line(std::string_view text) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto t = util::trim(text.substr(start, end - start)); !t.empty()) last = t;
    start = end + 1;
  }
  return std::string(last);
}
}  // namespace

std::string ended_server_note(ServerChild& child) {
  auto g = child.lock();
  if (g.poisoned() || !g->has_value()) return "";
  auto& c = **g;
  auto ended = c.try_wait();
  if (!ended || !*ended) return "";
  std::string line = last_line(util::lossy_utf8(read_ready(c.stderr_fd())));
  if (line.empty()) line = last_line(util::lossy_utf8(read_ready(c.stdout_fd())));
  return line.empty() ? "" : "; last server log: " + line;
}

void cleanup_child(ServerChild& child) {
  std::optional<process::Child> taken;
  {
    auto g = child.lock();
    if (g.poisoned()) return;
    taken = std::move(*g);
    g->reset();
  }
  if (taken) taken->kill_and_reap();  // the pipes close with it
}

}  // namespace scrcpy
