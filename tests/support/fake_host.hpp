#pragma once
// An in-memory application handle: records emitted events, window calls, channel messages
// and dialogs; dialogs answer from scripted choices.
#include <deque>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "host.hpp"

namespace testing_support {

// A channel that keeps what was sent. close_from_page() makes later sends fail as a
// cancelled page reader would.
class FakeChannel : public host::Channel {
 public:
  using Message = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

  std::expected<void, std::string> send_json(const nlohmann::json& message) override {
    return push(Message(message));
  }
  std::expected<void, std::string> send_text(std::string_view json_text) override {
    return push(Message(nlohmann::json::parse(json_text)));
  }
  std::expected<void, std::string> send_bytes(std::span<const std::uint8_t> bytes) override {
    return push(Message(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
  }
  void close() override {
    std::lock_guard<std::mutex> l(mutex_);
    closed_ = true;
  }
  bool is_closed() const override {
    std::lock_guard<std::mutex> l(mutex_);
    return closed_;
  }
  void close_from_page() { close(); }
  std::vector<Message> messages() const {
    std::lock_guard<std::mutex> l(mutex_);
    return messages_;
  }

 private:
  std::expected<void, std::string> push(Message m) {
    std::lock_guard<std::mutex> l(mutex_);
    if (closed_) return std::unexpected(std::string("channel closed"));
    messages_.push_back(std::move(m));
    return {};
  }
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::vector<Message> messages_;
};

class FakeAppHandle : public host::AppHandle {
 public:
  std::filesystem::path resources, data, logs;
  bool fail_folders = false;
  bool main_thread = false;  // what on_main_thread() answers

  // One scripted answer per file or folder dialog, in order; cancelled when none is left.
  std::deque<host::Choice> choices;

  struct DialogCall {
    std::string kind;  // "message", "open", "save", "folder"
    std::string title;
    std::string text;  // message text, or the proposed file name
    std::vector<host::FileFilter> filters;
  };

  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard<std::mutex> l(mutex_);
    events_.emplace_back(std::string(event), payload);
    event_texts_.push_back(payload.dump());
  }
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard<std::mutex> l(mutex_);
    events_.emplace_back(std::string(event), nlohmann::json::parse(payload.dump()));
    event_texts_.push_back(payload.dump());
  }
  std::expected<std::filesystem::path, std::string> resource_dir() const override { return folder(resources); }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return folder(data); }
  std::expected<std::filesystem::path, std::string> app_log_dir() const override { return folder(logs); }
  void show_windows() override { note("show"); }
  void hide_windows() override { note("hide"); }
  void focus_main_window() override { note("focus"); }
  void unminimize_main_window() override { note("unminimize"); }
  void exit(int code) override { note("exit:" + std::to_string(code)); }

  // A channel the page would have passed as `host::CHANNEL_PREFIX + id`.
  std::shared_ptr<FakeChannel> add_channel(const std::string& id) {
    std::lock_guard<std::mutex> l(mutex_);
    auto c = std::make_shared<FakeChannel>();
    channels_[id] = c;
    return c;
  }
  std::expected<host::ChannelPtr, std::string> take_channel(const nlohmann::json& value) override {
    std::lock_guard<std::mutex> l(mutex_);
    if (!value.is_string()) return std::unexpected(std::string("expected a channel"));
    auto text = value.get<std::string>();
    if (!text.starts_with(host::CHANNEL_PREFIX)) return std::unexpected(std::string("expected a channel"));
    auto it = channels_.find(text.substr(host::CHANNEL_PREFIX.size()));
    if (it == channels_.end()) return std::unexpected(std::string("unknown channel"));
    host::ChannelPtr c = it->second;
    channels_.erase(it);
    return c;
  }

  void message_dialog(host::MessageKind kind, std::string title, std::string text,
                      std::function<void()> on_closed) override {
    static const char* kinds[] = {"info", "warning", "error"};
    dialog({std::string("message:") + kinds[static_cast<int>(kind)], std::move(title), std::move(text), {}});
    if (on_closed) on_closed();
  }
  void open_file_dialog(host::FileDialog d, std::function<void(host::Choice)> on_chosen) override {
    on_chosen(dialog({"open", d.title, d.proposed_name, d.filters}));
  }
  void save_file_dialog(host::FileDialog d, std::function<void(host::Choice)> on_chosen) override {
    on_chosen(dialog({"save", d.title, d.proposed_name, d.filters}));
  }
  void pick_folder_dialog(std::string title, std::function<void(host::Choice)> on_chosen) override {
    on_chosen(dialog({"folder", std::move(title), "", {}}));
  }
  bool on_main_thread() const override { return main_thread; }

  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard<std::mutex> l(mutex_);
    return events_;
  }
  // Each payload's text as emitted, members in the order they were sent.
  std::vector<std::string> event_texts() const {
    std::lock_guard<std::mutex> l(mutex_);
    return event_texts_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> l(mutex_);
    return calls_;
  }
  std::vector<DialogCall> dialogs() const {
    std::lock_guard<std::mutex> l(mutex_);
    return dialogs_;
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
  host::Choice dialog(DialogCall call) {
    std::lock_guard<std::mutex> l(mutex_);
    bool is_choice = !call.kind.starts_with("message");
    dialogs_.push_back(std::move(call));
    if (!is_choice || choices.empty()) return std::nullopt;
    auto c = choices.front();
    choices.pop_front();
    return c;
  }
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<std::string> event_texts_;
  std::vector<std::string> calls_;
  std::vector<DialogCall> dialogs_;
  std::map<std::string, std::shared_ptr<FakeChannel>> channels_;
};

}  // namespace testing_support
