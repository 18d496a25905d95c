#pragma once
// An in-memory application handle: records emitted events and window calls.
#include <mutex>
#include <utility>
#include <vector>

#include "host.hpp"

namespace testing_support {

class FakeAppHandle : public host::AppHandle {
 public:
  std::filesystem::path resources, data, logs;
  bool fail_folders = false;

  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard<std::mutex> l(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  std::expected<std::filesystem::path, std::string> resource_dir() const override { return folder(resources); }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return folder(data); }
  std::expected<std::filesystem::path, std::string> app_log_dir() const override { return folder(logs); }
  void show_windows() override { note("show"); }
  void hide_windows() override { note("hide"); }
  void focus_main_window() override { note("focus"); }
  void unminimize_main_window() override { note("unminimize"); }
  void exit(int code) override { note("exit:" + std::to_string(code)); }

  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard<std::mutex> l(mutex_);
    return events_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> l(mutex_);
    return calls_;
  }

 private:
  std::expected<std::filesystem::path, std::string> folder(const std::filesystem::path& p) const {
    if (fail_folders || p.empty()) return std::unexpected(std::string("no such folder in this shell"));
    return p;
  }
  void note(std::string c) {
    std::lock_guard<std::mutex> l(mutex_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<std::string> calls_;
};

}  // namespace testing_support
