// The label file of the model folder, read without the runtime.
#include <gtest/gtest.h>

#include "model.hpp"

namespace {

TEST(ModelLabels, EveryIdNamedOnce) {
  const std::string size = R"(,"input_h":1024,"input_w":512})";
  struct Case {
    std::string labels;
    std::optional<std::vector<std::string>> names;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"labels":{"1":"hud","0":"gem"})", std::vector<std::string>{"gem", "hud"}, ""},
           {R"({"labels":{"+1":"hud","0":"gem"})", std::vector<std::string>{"gem", "hud"}, ""},
           // "1" and "+1" are the same id; id 0 would be left without a name.
           {R"({"labels":{"1":"hud","+1":"gem"})", std::nullopt, "label id 1 appears twice"},
           {R"({"labels":{"0":"gem","2":"x"})", std::nullopt, "label id 2 out of range"},
           {R"({"labels":{"-0":"gem"})", std::nullopt, "bad label id -0"},
           {R"({"labels":{"0":7})", std::nullopt, "label is not a string"},
       }) {
    auto got = model::parse_labels(c.labels + size);
    if (c.names) {
      ASSERT_TRUE(got.has_value()) << c.labels << ": " << got.error();
      EXPECT_EQ(*got, *c.names) << c.labels;
    } else {
      ASSERT_FALSE(got.has_value()) << c.labels;
      EXPECT_EQ(got.error(), c.error) << c.labels;
    }
  }
  EXPECT_EQ(model::parse_labels(R"({"labels":{"0":"gem"},"input_h":1024,"input_w":513})").error(),
            "model input size differs from the preprocessing");
}

}  // namespace
