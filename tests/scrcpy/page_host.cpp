// The real desktop shell with the registry's live-screen commands only, for the page test:
// the web view reads the stream through the shell's channel, acknowledges and sends
// touches. The device comes from ADB_DEVICE; adb and the server file from the environment.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app.hpp"
#include "application_context.hpp"
#include "commands/registry.hpp"
#include "db.hpp"
#include "host.hpp"
#include "process.hpp"
#include "scrcpy.hpp"
#include "shell/shell.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/sync.hpp"
#include "synthetic_device.hpp"

namespace {

using host::Json;

std::uint64_t number(const Json& args, const char* key, std::uint64_t fallback) {
  auto v = util::json::get_int(args, key);
  return v && *v >= 0 ? static_cast<std::uint64_t>(*v) : fallback;
}

// The registry's live-screen rows over a store of the host's own, whose selected device is
// ADB_DEVICE.
host::CommandTable screen_commands(std::shared_ptr<app::SharedState> shared) {
  host::CommandTable all = commands::table([shared] { return std::shared_ptr<const app::SharedState>(shared); });
  host::CommandTable t;
  for (const char* name : {"start_screen_stream", "stop_screen_stream", "get_screen_stream_status",
                           "acknowledge_screen_video", "screen_control_event"})
    t[name] = all.at(name);
  auto state = shared->stream;
  // The benchmark's stream: a loopback device at `bytesPerSecond` into the real reader and
  // this page's channel, for `ms` milliseconds. Answers what the device wrote.
  t["bench_screen_stream"] = {
      host::Runs::Pool, [state](const host::AppHandlePtr& app, const Json& args) -> host::Answer {
        auto channel = app->take_channel(args.contains("onEvent") ? args["onEvent"] : Json());
        if (!channel) return host::fail(channel.error());
        auto rate = util::json::get_number(args, "bytesPerSecond").value_or(8e6);
        auto fps = static_cast<int>(number(args, "fps", 60));
        auto ms = std::chrono::milliseconds(number(args, "ms", 5000));
        state->stop();  // the benchmark stream takes the place of a started one
        scrcpy_test::SyntheticDevice device(*state, *channel);
        auto w = device.write(rate, std::max(1, fps), ms);
        device.finish();
        return host::answer(Json{{"seconds", w.seconds}, {"packets", w.packets}, {"bytes", w.bytes},
                                 {"dropped", w.dropped}});
      }};
  // The page benchmark's clip: the next start_screen_stream feeds it through a loopback device
  // into the real reader and the page's channel, in place of the phone. The file holds units
  // as [flags u8: 1 parameter sets, 2 key frame][length u32 BE][bytes].
  struct Clip {
    std::vector<scrcpy_test::SyntheticDevice::Unit> units;
    std::uint32_t width = 0, height = 0;
    int fps = 60;
    std::chrono::milliseconds length{5000};
  };
  auto armed = std::make_shared<util::Poisonable<std::optional<Clip>>>();
  t["bench_clip"] = {host::Runs::Pool, [armed](const host::AppHandlePtr&, const Json& args) -> host::Answer {
                       auto path = util::json::get_string(args, "path");
                       auto data = path ? util::fs::read_file_limited(*path, std::size_t{1} << 30)
                                        : std::expected<std::string, std::string>(std::unexpected("no path"));
                       if (!data) return host::fail(data.error());
                       Clip clip;
                       clip.width = static_cast<std::uint32_t>(number(args, "width", 1080));
                       clip.height = static_cast<std::uint32_t>(number(args, "height", 2400));
                       clip.fps = std::max(1, static_cast<int>(number(args, "fps", 60)));
                       clip.length = std::chrono::milliseconds(number(args, "ms", 5000));
                       const auto* p = reinterpret_cast<const std::uint8_t*>(data->data());
                       std::size_t at = 0, size = data->size();
                       while (at + 5 <= size) {
                         std::size_t n = (std::size_t{p[at + 1]} << 24) | (std::size_t{p[at + 2]} << 16) |
                                         (std::size_t{p[at + 3]} << 8) | p[at + 4];
                         if (n > size - at - 5) return host::fail("clip unit past the end");
                         clip.units.push_back({(p[at] & 1) != 0, (p[at] & 2) != 0,
                                               std::vector<std::uint8_t>(p + at + 5, p + at + 5 + n)});
                         at += 5 + n;
                       }
                       auto units = clip.units.size();
                       auto g = armed->lock();
                       *g = std::move(clip);
                       return host::answer(Json{{"units", units}});
                     }};
  t["start_screen_stream"] = {
      host::Runs::Pool, [armed, state, real = t.at("start_screen_stream")](const host::AppHandlePtr& app,
                                                                           const Json& args) -> host::Answer {
        std::optional<Clip> clip;
        {
          auto g = armed->lock();
          clip.swap(*g);
        }
        if (!clip) return real.handler(app, args);
        auto channel = app->take_channel(args.contains("onEvent") ? args["onEvent"] : Json());
        if (!channel) return host::fail(channel.error());
        state->stop();
        auto device = std::make_shared<scrcpy_test::SyntheticDevice>(*state, *channel);
        std::thread([device, clip = std::move(*clip)] {
          device->write_clip(clip.units, clip.width, clip.height, clip.fps, clip.length);
          device->finish();
        }).detach();
        return host::answer(Json{{"ok", true}, {"running", true}, {"state", "streaming"}});
      }};
  // The host's wall clock, for the page to line its own clock up with the stamps.
  t["bench_clock"] = {host::Runs::MainThread, [](const host::AppHandlePtr&, const Json&) {
                        return host::answer(Json{{"ms", scrcpy_test::epoch_ms()}});
                      }};
  return t;
}

}  // namespace

// A private folder for the store, under the system's temporary directory.
std::optional<std::filesystem::path> store_folder() {
  auto pattern = (std::filesystem::temp_directory_path() / "page-host-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return std::nullopt;
  return std::filesystem::path(pattern);
}

int main() {
  process::ignore_sigpipe();
  auto folder = store_folder();
  if (!folder) return 101;
  auto opened = db::Database::open(*folder / "quarnix.db");
  if (!opened) {
    std::fprintf(stderr, "store failed: %s\n", opened.error().c_str());
    return 101;
  }
  const char* device = std::getenv("ADB_DEVICE");
  if (!(*opened)->set_setting("adb_device", Json(device ? device : ""))) return 101;
  auto shared = std::make_shared<app::SharedState>();
  shared->db = *opened;
  shared->stream = std::make_shared<scrcpy::ScrcpyStreamState>();
  auto state = shared->stream;
  std::shared_ptr<application_context::AppContext> context;
  auto builder = util::Thread::spawn(
      "app-context",
      [&] {
        context = std::make_shared<application_context::AppContext>(
            application_context::build_app_context(application_context::embedded_assets()));
      },
      8 << 20, nullptr);
  if (!builder) return 101;
  builder->join();
  if (!context) return 101;
  context->permit_for_tests("bench_screen_stream");
  context->permit_for_tests("bench_clock");
  context->permit_for_tests("bench_clip");

  auto shell = shell::create();
  shell->single_instance([](const host::AppHandlePtr&) {});
  shell->commands(screen_commands(shared));
  shell->setup([](const host::AppHandlePtr&) -> std::expected<void, std::string> { return {}; });
  shell->window_events([state](const host::AppHandlePtr&, host::WindowEvent event) {
    if (event == host::WindowEvent::Destroyed) state->stop();
    return false;
  });
  auto code = shell->run(context);
  state->stop();
  if (!code) {
    std::fprintf(stderr, "shell failed: %s\n", code.error().c_str());
    std::_Exit(101);
  }
  std::fflush(nullptr);
  std::_Exit(*code);
}
