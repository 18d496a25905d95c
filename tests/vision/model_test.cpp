// The detector model: folder look-up, files and manifest, label table, session, and detect
// against the numpy reference of the generated models.
#include "fixtures.hpp"
#include "scoped_env.hpp"
#include "model.hpp"
#include "temp_dir.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>
#include "util/png.hpp"
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <fstream>

namespace {

namespace stdfs = std::filesystem;
using testing_support::TempDir;
using testing_support::ScopedEnv;

void write(const stdfs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// ---- files ----------------------------------------------------------------------------------

TEST(ModelFiles, ModelDirFromEnvironmentIsTakenUnchanged) {
  for (const std::string value : {"/no/such/folder", "", "relative/dir"}) {
    ScopedEnv env("MAVRIKON_MODEL_DIR", value);
    auto dir = model::model_dir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->string(), value);
  }
}

TEST(ModelFiles, ModelDirBesideTheExecutable) {
  ::unsetenv("MAVRIKON_MODEL_DIR");
  const auto exe_dir = stdfs::read_symlink("/proc/self/exe").parent_path();
  auto dir = model::model_dir();
  ASSERT_TRUE(dir.has_value());
  // No installed layout next to a test program: the executable's own "model-runtime".
  EXPECT_EQ(*dir, exe_dir / "model-runtime");
}

TEST(ModelFiles, RuntimeVersion) {
  TempDir t;
  EXPECT_FALSE(model::runtime_version(t.path()).has_value());
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"1.31.1\n", "1.31.1"}, {"   \n ", ""}, {"\xff\xfe", std::nullopt}, {" 1.2 ", "1.2"}};
  for (const auto& [content, want] : cases) {
    write(t / "ONNXRUNTIME_VERSION", content);
    EXPECT_EQ(model::runtime_version(t.path()), want) << content;
  }
}

TEST(ModelFiles, Sha256StreamsTheFile) {
  TempDir t;
  std::string big(3 * 1024 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
  write(t / "f", big);
  EXPECT_EQ(model::sha256(t / "f").value(), util::sha256_hex(big));
  auto missing = model::sha256(t / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().not_found);
  auto dir = model::sha256(t.path());
  ASSERT_FALSE(dir.has_value());
  EXPECT_FALSE(dir.error().not_found);
}

TEST(ModelFiles, ManifestReadAndVerify) {
  TempDir t;
  EXPECT_EQ(model::Manifest::read(t.path()).value(), std::nullopt);

  stdfs::create_directory(t / "model.json");
  auto as_dir = model::Manifest::read(t.path());
  ASSERT_FALSE(as_dir.has_value());
  EXPECT_TRUE(as_dir.error().starts_with("model.json is unreadable: ")) << as_dir.error();
  stdfs::remove(t / "model.json");

  for (const std::string bad : {"{", "[]", R"({"version":"1","model_sha256":"a"})", R"({"version":1,"model_sha256":"a","labels_sha256":"b"})"}) {
    write(t / "model.json", bad);
    auto r = model::Manifest::read(t.path());
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().starts_with("model.json is unreadable: ")) << r.error();
  }

  write(t / "model.onnx", "net");
  write(t / "model.labels.json", "labels");
  const auto onnx_sha = util::sha256_hex("net"), labels_sha = util::sha256_hex("labels");
  auto manifest = [&](const std::string& m, const std::string& l) {
    write(t / "model.json",
          util::json::dump(util::json::Json{{"version", "2.0"}, {"model_sha256", m}, {"labels_sha256", l}, {"x", 1}}));
    return model::Manifest::read(t.path()).value().value();
  };
  EXPECT_TRUE(manifest(onnx_sha, labels_sha).verify(t.path()).has_value());
  std::string upper = onnx_sha;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(manifest(upper, "whatever").verify(t.path()).error(), "model.onnx does not match detector v2.0");
  EXPECT_EQ(manifest(onnx_sha, onnx_sha).verify(t.path()).error(), "model.labels.json does not match detector v2.0");
  stdfs::remove(t / "model.labels.json");
  auto missing = manifest(onnx_sha, labels_sha).verify(t.path());
  EXPECT_TRUE(missing.error().starts_with((t / "model.labels.json").string() + ": ")) << missing.error();
}

// ---- loading --------------------------------------------------------------------------------

class ModelLoad : public ::testing::Test {
 protected:
  // A folder with the good model and the given label file.
  std::expected<model::Model, std::string> load_with(const std::string& labels_json) {
    const auto dir = t.path() / ("m" + std::to_string(n++));
    stdfs::create_directories(dir);
    stdfs::create_symlink(vision_tests::ort_library(), dir / "libonnxruntime.so");
    stdfs::copy_file(vision_tests::model("good") / "model.onnx", dir / "model.onnx");
    write(dir / "model.labels.json", labels_json);
    return model::Model::load(dir, 1);
  }
  static std::string with_labels(const std::string& labels) {
    return R"({"labels":)" + labels + R"(,"input_h":1024,"input_w":512})";
  }
  TempDir t;
  int n = 0;
};

TEST_F(ModelLoad, LabelTable) {
  struct Case {
    std::string labels;
    std::variant<std::vector<std::string>, std::string> want;
  };
  const Case cases[] = {
      {R"({"0":"a","1":"b"})", std::vector<std::string>{"a", "b"}},
      {R"({"1":"a"})", std::string("label id 1 out of range")},
      {R"({"0":3})", std::string("label is not a string")},
      {R"({"-0":"a"})", std::string("bad label id -0")},
      {R"({"+0":"a"})", std::vector<std::string>{"a"}},
      {R"({"03":"x","0":"a","1":"b","2":"c"})", std::vector<std::string>{"a", "b", "c", "x"}},
      {R"({"0":"a","00":"b"})", std::vector<std::string>{"b", ""}},
      {R"({"10":"a","2":"b"})", std::string("label id 10 out of range")},
      {R"({"":"a"})", std::string("bad label id ")},
      {R"({"+":"a"})", std::string("bad label id +")},
      {R"({" 0":"a"})", std::string("bad label id  0")},
      {R"({"1.0":"a"})", std::string("bad label id 1.0")},
      {R"({"99999999999999999999":"a"})", std::string("bad label id 99999999999999999999")},
      {R"(["a"])", std::string("labels missing")},
      {R"({})", std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    auto m = load_with(with_labels(c.labels));
    if (auto* names = std::get_if<std::vector<std::string>>(&c.want)) {
      ASSERT_TRUE(m.has_value()) << c.labels << ": " << m.error();
      EXPECT_EQ(m->labels(), *names) << c.labels;
    } else {
      ASSERT_FALSE(m.has_value()) << c.labels;
      EXPECT_EQ(m.error(), std::get<std::string>(c.want)) << c.labels;
    }
  }
}

TEST_F(ModelLoad, FileAndSizeErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"input_h":1024,"input_w":512})", "labels missing"},
      {R"([1,2])", "labels missing"},
      {R"({"labels":{"0":"a"},"input_h":1024,"input_w":512.0})", "model input size differs from the preprocessing"},
      {R"({"labels":{"0":"a"},"input_w":512})", "model input size differs from the preprocessing"},
      {R"({"labels":{"0":"a"},"input_h":-1024,"input_w":512})", "model input size differs from the preprocessing"},
      {R"({"labels":{"0":"a"},"input_h":1e3,"input_w":512})", "model input size differs from the preprocessing"},
      {R"({"labels":{"0":"a"},"input_h":512,"input_w":1024})", "model input size differs from the preprocessing"},
  };
  for (const auto& [json, want] : cases) {
    auto m = load_with(json);
    ASSERT_FALSE(m.has_value()) << json;
    EXPECT_EQ(m.error(), want) << json;
  }
  auto not_json = load_with("{nope");
  ASSERT_FALSE(not_json.has_value());
  EXPECT_FALSE(not_json.error().empty());

  // The label file is checked before the model file is opened; a missing or broken model
  // fails with the runtime's own message.
  const auto dir = t.path() / "nomodel";
  stdfs::create_directories(dir);
  stdfs::create_symlink(vision_tests::ort_library(), dir / "libonnxruntime.so");
  write(dir / "model.labels.json", with_labels(R"({"0":"a"})"));
  auto missing = model::Model::load(dir, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().empty());
  write(dir / "model.onnx", "not a model");
  auto broken = model::Model::load(dir, 1);
  ASSERT_FALSE(broken.has_value());
  EXPECT_FALSE(broken.error().empty());
  stdfs::remove(dir / "model.labels.json");
  auto no_labels = model::Model::load(dir, 1);
  ASSERT_FALSE(no_labels.has_value());
  EXPECT_EQ(no_labels.error(), "No such file or directory");
}

// The runtime starts once per process: after a failed start every later load fails with the
// same text, whatever folder it is given. Runs in a child process of its own.
TEST(ModelRuntime, FailedStartIsKeptForTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto good = vision_tests::model("good");
  EXPECT_EXIT(
      {
        auto first = model::Model::load("/no/such/model/folder", 1);
        auto second = model::Model::load(good, 1);
        bool ok = !first && !second && first.error() == second.error() &&
                  first.error().find("/no/such/model/folder/libonnxruntime.so") != std::string::npos;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// An empty or relative folder never lets the loader search the system's library paths.
TEST(ModelRuntime, LibraryPathIsAlwaysAbsolute) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto empty = model::Model::load("", 1);
        std::exit(!empty && empty.error().find("empty") != std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  const auto base = vision_tests::fixtures();
  EXPECT_EXIT(
      {
        // A relative folder is resolved against the working folder, never handed to the
        // loader's own search.
        if (::chdir(base.c_str()) != 0) std::exit(2);
        auto rel = model::Model::load("no-such-folder", 1);
        std::exit(!rel && rel.error().find((base / "no-such-folder/libonnxruntime.so").string()) != std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- detection -----------------------------------------------------------------------------

class Detect : public ::testing::Test {
 protected:
  static model::Model& good() {
    static model::Model* m = new model::Model(model::Model::load(vision_tests::model("good"), 2).value());
    return *m;
  }
  static model::Model load(const std::string& name) {
    auto m = model::Model::load(vision_tests::model(name), 2);
    EXPECT_TRUE(m.has_value()) << name << ": " << (m ? "" : m.error());
    return std::move(*m);
  }
  static cv::Mat frame(const std::string& name) {
    return util::png::read_file((vision_tests::fixtures() / ("frame_" + name + ".png")).string(), util::png::Mode::unchanged);
  }
};

TEST_F(Detect, MatchesTheNumpyReference) {
  auto index = util::json::parse(*util::fs::read_file_limited(vision_tests::fixtures() / "frames.json", 1 << 20));
  ASSERT_TRUE(index.has_value());
  for (const auto& entry : *index) {
    const std::string name = entry["name"];
    cv::Mat img = frame(name);
    ASSERT_EQ(img.channels(), entry["channels"].get<int>()) << name;
    auto want = util::json::parse(*util::fs::read_file_limited(vision_tests::fixtures() / ("expected_" + name + ".json"), 1 << 20));
    auto got = good().detect(img);
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error();
    ASSERT_GT(want->size(), 10u) << name;
    ASSERT_EQ(got->size(), want->size()) << name;
    for (std::size_t i = 0; i < got->size(); ++i) {
      const auto& g = (*got)[i];
      const auto& w = (*want)[i];
      EXPECT_EQ(g.label, w["label"].get<std::string>()) << name << " #" << i;
      EXPECT_NEAR(g.score, w["score"].get<double>(), 1e-5) << name << " #" << i;
      const double tol = 1e-3 * std::max(1.0, 1.0 / std::min(512.0 / img.cols, 1024.0 / img.rows));
      EXPECT_NEAR(g.bbox.x, w["x"].get<double>(), tol) << name << " #" << i;
      EXPECT_NEAR(g.bbox.y, w["y"].get<double>(), tol) << name << " #" << i;
      EXPECT_NEAR(g.bbox.width, w["width"].get<double>(), tol) << name << " #" << i;
      EXPECT_NEAR(g.bbox.height, w["height"].get<double>(), tol) << name << " #" << i;
    }
  }
}

TEST_F(Detect, ChannelOrderMatters) {
  // The same frame read as RGB instead of BGR must give other scores: the models weigh the
  // channels differently, so a swapped conversion cannot go unnoticed above.
  cv::Mat img = frame("phone"), swapped;
  cv::cvtColor(img, swapped, cv::COLOR_BGR2RGB);
  auto a = good().detect(img), b = good().detect(swapped);
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(a->empty());
  EXPECT_TRUE(a->size() != b->size() || std::fabs((*a)[0].score - (*b)[0].score) > 1e-4);
}

TEST_F(Detect, FrameErrors) {
  auto grey = good().detect(cv::Mat(100, 50, CV_8UC1, cv::Scalar(9)));
  EXPECT_EQ(grey.error(), "unsupported frame with 1 channels");
  auto two = good().detect(cv::Mat(100, 50, CV_8UC2, cv::Scalar(9)));
  EXPECT_EQ(two.error(), "unsupported frame with 2 channels");
  auto empty = good().detect(cv::Mat(0, 0, CV_8UC3));
  EXPECT_FALSE(empty.has_value());
}

TEST_F(Detect, BrokenModels) {
  cv::Mat bright = frame("phone");
  cv::Mat dark(2400, 1080, CV_8UC3, cv::Scalar(10, 20, 30));

  auto wrong = load("wrong_classes").detect(bright);
  EXPECT_EQ(wrong.error(), "model has 6 classes, labels list 5");

  // pred_boxes holds three boxes: the decode reaches later queries and must refuse them
  // instead of reading past the output (the sanitizer build proves no read happens).
  auto few = load("few_boxes").detect(bright);
  ASSERT_FALSE(few.has_value());
  EXPECT_NE(few.error().find("pred_boxes"), std::string::npos) << few.error();

  // NaN scores are a failed run, not a frame without objects.
  auto nan = load("nan");
  EXPECT_EQ(nan.detect(dark).error(), "logits are not numbers");
  auto fine = nan.detect(bright);
  ASSERT_TRUE(fine.has_value()) << fine.error();
  EXPECT_EQ(fine->size(), good().detect(bright)->size());
}

// ---- preprocessing ----------------------------------------------------------------------------

TEST(Preprocess, FitsTheFrameIntoTheTopLeftCorner) {
  cv::Mat white(2400, 1080, CV_8UC3, cv::Scalar(255, 255, 255));
  auto t = model::preprocess(white).value();
  EXPECT_DOUBLE_EQ(t.scale, 1024.0 / 2400.0);
  const std::size_t plane = 1024 * 512;
  for (int c = 0; c < 3; ++c) {
    for (int y : {0, 500, 1023}) {
      EXPECT_EQ(t.data[c * plane + y * 512 + 460], 1.0f);
      EXPECT_EQ(t.data[c * plane + y * 512 + 461], 0.0f);
      EXPECT_EQ(t.data[c * plane + y * 512 + 511], 0.0f);
    }
  }
}

TEST(Preprocess, ExactSizeIsNotResampledAndPlanesAreRgb) {
  cv::Mat img(1024, 512, CV_8UC3);
  cv::randu(img, 0, 256);
  auto t = model::preprocess(img).value();
  EXPECT_EQ(t.scale, 1.0);
  const std::size_t plane = 1024 * 512;
  for (int y = 0; y < 1024; y += 37)
    for (int x = 0; x < 512; x += 11) {
      auto px = img.at<cv::Vec3b>(y, x);
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(t.data[c * plane + y * 512 + x], static_cast<float>(px[2 - c]) / 255.0f) << y << "," << x;
    }
}

TEST(Preprocess, SmallFrameIsEnlargedUntilOneSideFits) {
  cv::Mat img(100, 80, CV_8UC4, cv::Scalar(0, 0, 255, 0));
  auto t = model::preprocess(img).value();
  EXPECT_DOUBLE_EQ(t.scale, 6.4);  // 512 / 80 < 1024 / 100
  const std::size_t plane = 1024 * 512;
  EXPECT_EQ(t.data[0 * plane + 639 * 512 + 511], 1.0f);  // red, alpha ignored
  EXPECT_EQ(t.data[0 * plane + 640 * 512 + 0], 0.0f);
  EXPECT_EQ(t.data[2 * plane + 0], 0.0f);
}

// Frames of any size, and views into a larger image (rows with gaps), are fitted without
// reading outside them; one pixel stays at least one pixel.
TEST(Preprocess, OddSizesAndViews) {
  struct Case {
    int rows, cols, fitted_rows, fitted_cols;
  };
  const std::size_t plane = 1024 * 512;
  for (auto c : std::vector<Case>{{1, 1, 512, 512}, {1, 7000, 1, 512}, {7000, 1, 1024, 1}, {3, 5, 307, 512},
                                  {2401, 1081, 1024, 461}}) {
    cv::Mat img(c.rows, c.cols, CV_8UC3, cv::Scalar(255, 255, 255));
    auto t = model::preprocess(img);
    ASSERT_TRUE(t.has_value()) << c.rows << "x" << c.cols << ": " << t.error();
    ASSERT_EQ(t->data.size(), 3 * plane);
    EXPECT_EQ(t->data[(c.fitted_rows - 1) * 512 + c.fitted_cols - 1], 1.0f) << c.rows << "x" << c.cols;
    if (c.fitted_cols < 512) EXPECT_EQ(t->data[c.fitted_cols], 0.0f) << c.rows << "x" << c.cols;
    if (c.fitted_rows < 1024) EXPECT_EQ(t->data[c.fitted_rows * 512], 0.0f) << c.rows << "x" << c.cols;
  }
  cv::Mat big(300, 400, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  big(cv::Rect(100, 50, 200, 100)).setTo(cv::Scalar(255, 0, 0, 255));
  auto view = model::preprocess(big(cv::Rect(100, 50, 200, 100)));
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_DOUBLE_EQ(view->scale, 512.0 / 200.0);
  EXPECT_EQ(view->data[2 * plane + 255 * 512 + 511], 1.0f);  // blue plane, whole view
  EXPECT_EQ(view->data[0 * plane + 255 * 512 + 511], 0.0f);
}

// ---- decode and filter ------------------------------------------------------------------------

float logit(double p) { return static_cast<float>(std::log(p / (1 - p))); }

TEST(Decode, BoxesInFramePixels) {
  std::vector<float> logits = {logit(0.9)};
  std::vector<float> boxes = {0.5f, 0.5f, 0.25f, 0.5f};
  auto c = model::decode(logits.data(), 1, boxes.data(), 4, 1, 0.5).value();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].x, 384.0);
  EXPECT_EQ(c[0].width, 256.0);
  EXPECT_EQ(c[0].y, 512.0);
  EXPECT_EQ(c[0].height, 1024.0);
}

TEST(Decode, OrderCutAndFloors) {
  // 150 equal scores over 50 queries of 3 labels: the 100 lowest indices are taken.
  std::vector<float> logits(150, logit(0.6)), boxes(200, 0.1f);
  auto c = model::decode(logits.data(), logits.size(), boxes.data(), boxes.size(), 3, 1.0).value();
  ASSERT_EQ(c.size(), 100u);
  for (std::size_t i = 0; i < c.size(); ++i) EXPECT_EQ(c[i].label, i % 3);
  // The floor: 0.3 and above only.
  std::vector<float> b2(12, 0.1f);
  std::vector<float> l2 = {logit(0.29), logit(0.31)};
  auto floor = model::decode(l2.data(), 2, b2.data(), 12, 1, 1.0).value();
  ASSERT_EQ(floor.size(), 1u);
  EXPECT_EQ(floor[0].label, 0u);
  // A NaN probability is never taken and ends the walk where it sorts (first when positive,
  // last when negative). Which sign a NaN logit gives is the processor's: both are tried, and
  // at most the 0.31 query comes out.
  for (float nan_logit : {std::nanf(""), -std::nanf("")}) {
    std::vector<float> l3 = {logit(0.29), logit(0.31), nan_logit};
    auto c = model::decode(l3.data(), 3, b2.data(), 12, 1, 1.0).value();
    EXPECT_LE(c.size(), 1u);
    for (const auto& one : c) {
      EXPECT_FALSE(std::isnan(one.score));
      EXPECT_NEAR(one.score, 0.31, 1e-6);
    }
  }
  // No labels: nothing to decode.
  EXPECT_TRUE(model::decode(nullptr, 0, nullptr, 0, 0, 1.0).value().empty());
}

TEST(Decode, TooFewBoxesIsAnError) {
  std::vector<float> logits = {logit(0.1), logit(0.2), logit(0.9)};  // query 2 is reached
  std::vector<float> boxes(8, 0.1f);                                  // boxes for queries 0 and 1
  auto c = model::decode(logits.data(), 3, boxes.data(), boxes.size(), 1, 1.0);
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().find("query 2"), std::string::npos) << c.error();
  // Unreached queries need no box.
  logits[2] = logit(0.1);
  logits[0] = logit(0.8);
  EXPECT_TRUE(model::decode(logits.data(), 3, boxes.data(), boxes.size(), 1, 1.0).has_value());
}

model::Candidate cand(std::uint32_t label, float score, double x, double y, double w, double h) {
  return model::Candidate{label, score, x, y, w, h};
}

TEST(Filter, MinimumsAndOverlaps) {
  const std::vector<std::string> labels = {"restart_button", "surrender", "moving_gem", "demon_button", "demon_marker"};
  struct Case {
    const char* what;
    std::vector<model::Candidate> in;
    std::vector<std::pair<std::string, float>> want;
  };
  const Case cases[] = {
      {"moving gem below its minimum", {cand(2, 0.75f, 0, 0, 5, 5), cand(0, 0.35f, 100, 100, 5, 5)}, {{"restart_button", 0.35f}}},
      {"a dropped gem removes nobody", {cand(2, 0.75f, 0, 0, 5, 5), cand(0, 0.35f, 0, 0, 5, 5)}, {{"restart_button", 0.35f}}},
      {"same label overlapping", {cand(3, 0.9f, 0, 0, 10, 10), cand(3, 0.8f, 0, 0, 10, 10)}, {{"demon_button", 0.9f}, {"demon_button", 0.8f}}},
      {"demon pair", {cand(4, 0.5f, 0, 0, 10, 10), cand(3, 0.9f, 0, 0, 10, 10)}, {{"demon_button", 0.9f}, {"demon_marker", 0.5f}}},
      {"overlap of exactly one half", {cand(1, 0.6f, 0, 0, 10, 5), cand(0, 0.9f, 0, 0, 10, 10)}, {{"restart_button", 0.9f}}},
      {"overlap below one half", {cand(1, 0.6f, 0, 0, 10, 4.9), cand(0, 0.9f, 0, 0, 10, 10)}, {{"restart_button", 0.9f}, {"surrender", 0.6f}}},
      {"sorted by score", {cand(0, 0.4f, 0, 0, 1, 1), cand(1, 0.7f, 50, 50, 1, 1), cand(2, 0.85f, 90, 90, 1, 1)},
       {{"moving_gem", 0.85f}, {"surrender", 0.7f}, {"restart_button", 0.4f}}},
      {"zero areas never overlap", {cand(0, 0.9f, 0, 0, 0, 0), cand(1, 0.8f, 0, 0, 0, 0)}, {{"restart_button", 0.9f}, {"surrender", 0.8f}}},
  };
  for (const auto& c : cases) {
    auto out = model::filter(c.in, labels);
    std::vector<std::pair<std::string, float>> got;
    for (auto& d : out) got.emplace_back(d.label, d.score);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

}  // namespace
