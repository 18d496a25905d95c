#pragma once
// A freshly opened store in a temporary folder, with a plain second connection to its file.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "db.hpp"
#include "raw_sqlite.hpp"
#include "temp_dir.hpp"

namespace storage_test {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Database::open(tmp_ / "quarnix.db");
    ASSERT_TRUE(opened) << opened.error();
    db_ = *opened;
    raw_.emplace(db_->path());
  }

  testing_support::TempDir tmp_;
  std::shared_ptr<db::Database> db_;
  std::optional<RawDb> raw_;
};

}  // namespace storage_test
