// frontend_page_host: the real shell and window with a scripted command registry, so the
// pages run in the real web view against answers the test chooses.
//
// Every one of the window's forty-eight commands answers its fixture (fixtures/commands.json)
// unless the test scripted the next calls of that name with fake_script; the five live-screen
// commands are the registry's own, over a store of the host's whose device is ADB_DEVICE (adb
// and the scrcpy server come from the environment). Test commands:
//   fake_script  {name, steps: [{answer} | {reject} | {hold: true, answer|reject} | {delay_ms, answer|reject}]}
//                or {reset: true}; steps are used one per call, in order
//   fake_calls   {clear?: bool} -> [[name, args], ...] in call order
//   fake_emit    {payload} or {payloads: [...]} -> emitted as "engine-event", in order
//   fake_release {name?} -> answers the held calls (of that name) -> {released: n}
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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
#include "page_host_paths.h"

namespace {

using Json = host::Json;

struct Held {
  bool released = false;
};

struct Registry {
  std::mutex mutex;
  std::condition_variable wake;
  Json fixtures = Json::object();
  std::map<std::string, std::deque<Json>, std::less<>> scripts;
  Json calls = Json::array();
  std::vector<std::pair<std::string, std::shared_ptr<Held>>> held;
};

// Never destroyed: pool workers may still be inside a call when the process ends.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

host::Answer outcome(const Json& step) {
  if (step.contains("reject")) {
    const Json& r = step["reject"];
    return host::fail(r.is_string() ? r.get<std::string>() : util::json::dump(r));
  }
  return host::answer(step.contains("answer") ? step["answer"] : Json(nullptr));
}

host::Answer call(const std::string& name, const Json& args) {
  auto& r = registry();
  Json step;
  std::shared_ptr<Held> hold;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.calls.push_back(Json::array({name, args}));
    auto it = r.scripts.find(name);
    if (it != r.scripts.end() && !it->second.empty()) {
      step = std::move(it->second.front());
      it->second.pop_front();
    } else {
      step = Json{{"answer", r.fixtures.contains(name) ? r.fixtures[name] : Json(nullptr)}};
    }
    if (step.value("hold", false)) {
      hold = std::make_shared<Held>();
      r.held.emplace_back(name, hold);
    }
  }
  if (auto ms = util::json::get_int(step, "delay_ms"); ms && *ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(*ms, 60000)));
  if (hold) {
    std::unique_lock<std::mutex> lock(r.mutex);
    r.wake.wait(lock, [&] { return hold->released; });
  }
  return outcome(step);
}

host::CommandTable table(const application_context::AppContext& context) {
  host::CommandTable t;
  for (const auto& name : context.program_commands) {
    t[name] = {host::Runs::Pool, [name](const host::AppHandlePtr&, const Json& args) { return call(name, args); }};
  }
  t["fake_script"] = {host::Runs::MainThread, [](const host::AppHandlePtr&, const Json& args) -> host::Answer {
                        auto& r = registry();
                        std::lock_guard<std::mutex> lock(r.mutex);
                        if (args.value("reset", false)) r.scripts.clear();
                        auto name = util::json::get_string(args, "name");
                        if (name && args.contains("steps") && args["steps"].is_array())
                          for (const auto& s : args["steps"]) r.scripts[*name].push_back(s);
                        return host::answer(Json{{"ok", true}});
                      }};
  t["fake_calls"] = {host::Runs::MainThread, [](const host::AppHandlePtr&, const Json& args) {
                       auto& r = registry();
                       std::lock_guard<std::mutex> lock(r.mutex);
                       Json out = r.calls;
                       if (args.value("clear", false)) r.calls = Json::array();
                       return host::answer(out);
                     }};
  t["fake_emit"] = {host::Runs::MainThread, [](const host::AppHandlePtr& app, const Json& args) {
                      std::size_t n = 0;
                      if (args.contains("payload")) {
                        app->emit("engine-event", args["payload"]);
                        ++n;
                      }
                      if (args.contains("payloads") && args["payloads"].is_array())
                        for (const auto& p : args["payloads"]) {
                          app->emit("engine-event", p);
                          ++n;
                        }
                      return host::answer(Json{{"emitted", n}});
                    }};
  t["fake_release"] = {host::Runs::MainThread, [](const host::AppHandlePtr&, const Json& args) {
                         auto& r = registry();
                         auto name = util::json::get_string(args, "name");
                         std::size_t n = 0;
                         {
                           std::lock_guard<std::mutex> lock(r.mutex);
                           std::erase_if(r.held, [&](auto& h) {
                             if (name && h.first != *name) return false;
                             h.second->released = true;
                             ++n;
                             return true;
                           });
                         }
                         registry().wake.notify_all();
                         return host::answer(Json{{"released", n}});
                       }};
  return t;
}

const char* const SCREEN_COMMANDS[] = {"start_screen_stream", "stop_screen_stream", "get_screen_stream_status",
                                       "acknowledge_screen_video", "screen_control_event"};

// The registry's live-screen rows over a private store (never destroyed, like the pool).
std::expected<std::shared_ptr<app::SharedState>, std::string> screen_state() {
  auto pattern = (std::filesystem::temp_directory_path() / "page-host-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return std::unexpected("no store folder");
  auto opened = db::Database::open(std::filesystem::path(pattern) / "quarnix.db");
  if (!opened) return std::unexpected(opened.error());
  const char* device = std::getenv("ADB_DEVICE");
  if (!(*opened)->set_setting("adb_device", Json(device ? device : ""))) return std::unexpected("store write failed");
  auto shared = std::make_shared<app::SharedState>();
  shared->db = *opened;
  shared->stream = std::make_shared<scrcpy::ScrcpyStreamState>();
  return shared;
}

}  // namespace

int main() {
  process::ignore_sigpipe();
  auto fixtures = util::fs::read_file_limited(MAVRIKON_PAGE_FIXTURES, 1 << 20);
  auto parsed = fixtures ? util::json::parse(*fixtures) : std::expected<Json, std::string>(std::unexpected(fixtures.error()));
  if (!parsed || !parsed->is_object()) {
    std::fprintf(stderr, "frontend_page_host: cannot read %s\n", MAVRIKON_PAGE_FIXTURES);
    return 2;
  }
  registry().fixtures = std::move(*parsed);

  auto context = std::make_shared<application_context::AppContext>(
      application_context::build_app_context(application_context::embedded_assets()));
  auto commands = table(*context);
  auto shared = screen_state();
  if (!shared) {
    std::fprintf(stderr, "frontend_page_host: %s\n", shared.error().c_str());
    return 2;
  }
  auto* keep = new std::shared_ptr<app::SharedState>(*shared);
  host::CommandTable registry_rows = commands::table([keep] { return std::shared_ptr<const app::SharedState>(*keep); });
  for (const char* name : SCREEN_COMMANDS) commands[name] = registry_rows.at(name);
  auto stream = (*shared)->stream;
  for (const char* name : {"fake_script", "fake_calls", "fake_emit", "fake_release"}) context->permit_for_tests(name);

  auto shell = shell::create();
  shell->commands(std::move(commands));
  shell->window_events([stream](const host::AppHandlePtr&, host::WindowEvent event) {
    if (event == host::WindowEvent::Destroyed) stream->stop();
    return false;
  });
  auto code = shell->run(context);
  stream->stop();
  if (!code) {
    std::fprintf(stderr, "frontend_page_host: %s\n", code.error().c_str());
    std::_Exit(1);
  }
  // Pool workers may still hold calls: end without running destructors.
  std::fflush(nullptr);
  std::_Exit(*code);
}
