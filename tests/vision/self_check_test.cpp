// The self-check mode: exit code 0 only with the detector model active, and the vision
// status in the printed report.
#include "fixtures.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>
#include "test_paths.h"

namespace {

struct Outcome {
  int code = -1;
  util::json::Ordered report;
};

Outcome self_check(const std::string& model_dir) {
  process::Command cmd{MAVRIKON_EXE, {"--self-check"}, {{"MAVRIKON_MODEL_DIR", model_dir}}};
  auto out = process::output_with_timeout(cmd, std::nullopt, std::chrono::seconds(60));
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
  if (!out) return {};
  Outcome o{out->exit_code};
  o.report = util::json::Ordered::parse(out->stdout_bytes, nullptr, false);
  EXPECT_FALSE(o.report.is_discarded()) << out->stdout_bytes;
  return o;
}

TEST(SelfCheck, ActiveModelExitsZero) {
  auto o = self_check(vision_tests::model("good").string());
  EXPECT_EQ(o.code, 0);
  const auto& v = o.report["vision"];
  EXPECT_EQ(v["chosen"], "model");
  EXPECT_EQ(v["active"], "model");
  EXPECT_EQ(v["version"], "test-good");
  std::vector<std::string> keys;
  for (auto& [k, val] : v.items()) keys.push_back(k);
  // The self-check writes every inner object as a free map: sorted keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "check_ms", "chosen", "fallback", "mean_ms", "model", "report",
                                            "retry_at_ms", "version"}));
}

TEST(SelfCheck, NoModelExitsOne) {
  testing_support::TempDir empty;
  auto o = self_check(empty.path().string());
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.report["vision"]["active"], "legacy");
  EXPECT_TRUE(o.report["vision"]["fallback"].get<std::string>().starts_with("model file missing: "));
}

}  // namespace
