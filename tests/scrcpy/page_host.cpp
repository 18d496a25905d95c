// The real desktop shell with the live-screen commands only, for the page test: the web
// view reads the stream through the shell's channel, acknowledges and sends touches.
// The device comes from ADB_DEVICE; adb and the server file from the environment.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "application_context.hpp"
#include "host.hpp"
#include "process.hpp"
#include "scrcpy.hpp"
#include "shell/shell.hpp"
#include "util/json.hpp"
#include "util/sync.hpp"
#include "synthetic_device.hpp"

namespace {

using host::Json;

std::string device() {
  const char* d = std::getenv("ADB_DEVICE");
  return d ? d : "";
}

std::uint64_t number(const Json& args, const char* key, std::uint64_t fallback) {
  auto v = util::json::get_int(args, key);
  return v && *v >= 0 ? static_cast<std::uint64_t>(*v) : fallback;
}

host::CommandTable commands(std::shared_ptr<scrcpy::ScrcpyStreamState> state) {
  host::CommandTable t;
  t["start_screen_stream"] = {host::Runs::Pool, [state](const host::AppHandlePtr& app, const Json& args) {
                                auto channel = app->take_channel(args.contains("onEvent") ? args["onEvent"] : Json());
                                if (!channel) return host::fail(channel.error());
                                scrcpy::StreamConfig c;
                                c.max_size = static_cast<std::uint32_t>(number(args, "maxSize", 0));
                                return host::answer(state->start(*app, device(), *channel, c).to_json());
                              }};
  t["stop_screen_stream"] = {host::Runs::Pool, [state](const host::AppHandlePtr&, const Json&) {
                               return host::answer(state->stop().to_json());
                             }};
  t["get_screen_stream_status"] = {host::Runs::MainThread, [state](const host::AppHandlePtr&, const Json&) {
                                     return host::answer(state->status().to_json());
                                   }};
  t["acknowledge_screen_video"] = {host::Runs::MainThread, [state](const host::AppHandlePtr&, const Json& args) {
                                     state->acknowledge_video(static_cast<std::uint32_t>(number(args, "streamId", 0)),
                                                              number(args, "sequence", 0));
                                     return host::answer(Json(nullptr));
                                   }};
  t["screen_control_event"] = {
      host::Runs::Pool, [state](const host::AppHandlePtr&, const Json& args) -> host::Answer {
        auto action = scrcpy::TouchAction::parse(util::json::get_string(args, "action").value_or(""));
        if (!action) return host::fail(action.error());
        auto r = state->send_touch(device(), *action, static_cast<std::int32_t>(util::json::get_int(args, "x").value_or(0)),
                                   static_cast<std::int32_t>(util::json::get_int(args, "y").value_or(0)),
                                   static_cast<std::uint16_t>(number(args, "width", 0)),
                                   static_cast<std::uint16_t>(number(args, "height", 0)), false);
        if (!r) return host::fail(r.error());
        return host::answer(*r);
      }};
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
  // The host's wall clock, for the page to line its own clock up with the stamps.
  t["bench_clock"] = {host::Runs::MainThread, [](const host::AppHandlePtr&, const Json&) {
                        return host::answer(Json{{"ms", scrcpy_test::epoch_ms()}});
                      }};
  return t;
}

}  // namespace

int main() {
  process::ignore_sigpipe();
  auto state = std::make_shared<scrcpy::ScrcpyStreamState>();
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

  auto shell = shell::create();
  shell->single_instance([](const host::AppHandlePtr&) {});
  shell->commands(commands(state));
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
