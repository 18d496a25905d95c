#pragma once
// The registry over a real store in a temporary folder, a stream service and the in-memory
// application handle; calls go through the same entry the shell uses.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app.hpp"
#include "commands/registry.hpp"
#include "db.hpp"
#include "fake_host.hpp"
#include "raw_sqlite.hpp"
#include "scrcpy.hpp"
#include "temp_dir.hpp"

namespace commands_test {

using Json = util::json::Json;

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Database::open(tmp_ / "quarnix.db");
    ASSERT_TRUE(opened) << opened.error();
    state_ = std::make_shared<app::SharedState>();
    state_->db = *opened;
    state_->stream = std::make_shared<scrcpy::ScrcpyStreamState>();
    raw_.emplace(state_->db->path());
  }
  void TearDown() override {
    if (state_ && state_->stream) state_->stream->stop();
  }

  db::Database& db() { return *state_->db; }
  commands::StateSource source() {
    return [s = state_] { return std::shared_ptr<const app::SharedState>(s); };
  }
  static const commands::Descriptor& row(std::string_view name) {
    for (const auto& d : commands::descriptors())
      if (d.name == name) return d;
    throw std::runtime_error("no command " + std::string(name));
  }
  // The call as the shell hands it over; the payload is JSON text.
  host::Answer call(std::string_view name, const std::string& payload = "{}") {
    return commands::invoke(row(name), source(), app_, Json::parse(payload));
  }
  // The answer's exact text, or "FAIL: {message}".
  std::string text(std::string_view name, const std::string& payload = "{}") {
    auto a = call(name, payload);
    return a ? a->text : "FAIL: " + a.error();
  }
  Json json(std::string_view name, const std::string& payload = "{}") {
    auto a = call(name, payload);
    EXPECT_TRUE(a) << name << ": " << a.error();
    return a ? Json::parse(a->text) : Json();
  }
  void set(const std::string& key, const Json& value) { ASSERT_TRUE(db().set_setting(key, value)); }

  testing_support::TempDir tmp_;
  std::shared_ptr<app::SharedState> state_;
  std::shared_ptr<testing_support::FakeAppHandle> app_ = std::make_shared<testing_support::FakeAppHandle>();
  std::optional<storage_test::RawDb> raw_;
};

}  // namespace commands_test
