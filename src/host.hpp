#pragma once
// What the core needs of the desktop shell. The shell module implements it; the core's
// tests use the in-memory fake (tests/support/fake_host.hpp). Nothing here names GTK.
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace host {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // One event to every page, in order, never blocking the caller.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

  // Application folders the shell knows; the error is the shell's own text.
  virtual std::expected<std::filesystem::path, std::string> resource_dir() const = 0;
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
  virtual std::expected<std::filesystem::path, std::string> app_log_dir() const = 0;

  // Window control, safe from any thread.
  virtual void show_windows() = 0;
  virtual void hide_windows() = 0;
  virtual void focus_main_window() = 0;
  virtual void unminimize_main_window() = 0;

  // Ends the event loop; the process exits with the code.
  virtual void exit(int code) = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace host
