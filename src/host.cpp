#include "host.hpp"

#include <cstdlib>
#include <future>

namespace host {
namespace {

Choice wait_for_choice(AppHandle& app, const std::function<void(std::function<void(Choice)>)>& open) {
  if (app.on_main_thread()) return std::nullopt;
  auto promise = std::make_shared<std::promise<Choice>>();
  auto future = promise->get_future();
  open([promise](Choice choice) { promise->set_value(std::move(choice)); });
  return future.get();
}

}  // namespace

bool test_automation() {
  const char* v = std::getenv(TEST_AUTOMATION_ENV);
  return v && std::string_view(v) == "1";
}

void message_blocking(AppHandle& app, MessageKind kind, std::string title, std::string text) {
  if (app.on_main_thread()) return;
  auto promise = std::make_shared<std::promise<void>>();
  auto future = promise->get_future();
  app.message_dialog(kind, std::move(title), std::move(text), [promise] { promise->set_value(); });
  future.get();
}

Choice open_file_blocking(AppHandle& app, FileDialog dialog) {
  return wait_for_choice(app, [&](auto done) { app.open_file_dialog(std::move(dialog), std::move(done)); });
}

Choice save_file_blocking(AppHandle& app, FileDialog dialog) {
  return wait_for_choice(app, [&](auto done) { app.save_file_dialog(std::move(dialog), std::move(done)); });
}

Choice pick_folder_blocking(AppHandle& app, std::string title) {
  return wait_for_choice(app, [&](auto done) { app.pick_folder_dialog(std::move(title), std::move(done)); });
}

}  // namespace host
