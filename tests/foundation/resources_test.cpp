// Resource look-up: environment first, then the shell's resource folder, then the recorded
// development trees (only for a program run from its build tree), never the working folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "fake_host.hpp"
#include "log_capture.hpp"
#include "resources.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using resources::Kind;
using testing_support::ScopedEnv;

namespace {

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// A fake install: a resource folder, a source tree and a build tree in one temporary folder,
// the executable inside the build tree, and a working folder full of decoys.
class Resources : public ::testing::Test {
 protected:
  void SetUp() override {
    resources::testing::reset();
    res = tmp / "installed";
    source = tmp / "source";
    build = tmp / "source" / "build";
    work = tmp / "work";
    for (const auto& d : {res, source, build, work}) fs::create_directories(d);
    app.resources = res;
    app.data = tmp / "data";
    resources::testing::set_trees(source, build);
    resources::testing::set_executable(build / "mavrikon");
    // Decoys in the working folder that no look-up may find.
    touch(work / "config.yaml");
    fs::create_directories(work / "templates");
    fs::create_directories(work / "ocr");
    fs::create_directories(work / "model-runtime");
    touch(work / "templates" / "gem.png");
    old_cwd = fs::current_path();
    fs::current_path(work);
  }
  void TearDown() override {
    fs::current_path(old_cwd);
    resources::testing::reset();
    resources::testing::set_trees({}, {});
    resources::testing::set_executable({});
  }

  testing_support::TempDir tmp;
  testing_support::FakeAppHandle app;
  fs::path res, source, build, work, old_cwd;
  ScopedEnv no_config{"QUARNIX_CONFIG", std::nullopt};
  ScopedEnv no_templates{"QUARNIX_TEMPLATE_DIR", std::nullopt};
  ScopedEnv no_data{"QUARNIX_DATA_DIR", std::nullopt};
  ScopedEnv no_tesseract{"QUARNIX_TESSERACT", std::nullopt};
};

}  // namespace

TEST_F(Resources, DevelopmentRootsComeFromTheRecordedTreesOnly) {
  auto roots = resources::dev_roots();
  ASSERT_EQ(roots.size(), 3u);
  // A root that does not exist stays as written.
  EXPECT_EQ(roots[0], source / "resources");
  EXPECT_EQ(roots[1], fs::canonical(source));
  EXPECT_EQ(roots[2], fs::canonical(build));
  for (const auto& r : roots) EXPECT_NE(r, fs::canonical(work));

  // An executable outside both trees (an installed copy) has no development roots at all.
  resources::testing::set_executable(tmp / "usr" / "bin" / "mavrikon");
  EXPECT_TRUE(resources::dev_roots().empty());
  // The build tree equal to the source tree is listed once.
  resources::testing::set_trees(source, source);
  resources::testing::set_executable(source / "mavrikon");
  EXPECT_EQ(resources::dev_roots().size(), 2u);
}

TEST_F(Resources, ConfigurationFileOrder) {
  touch(source / "resources" / "config.yaml");
  touch(res / "config.yaml");
  touch(tmp / "env.yaml");
  {
    // 1. the environment variable, when it names a file.
    ScopedEnv env("QUARNIX_CONFIG", (tmp / "env.yaml").string());
    testing_support::LogCapture logs;
    resources::init(app);
    EXPECT_EQ(resources::config_path(), tmp / "env.yaml");
    EXPECT_TRUE(logs.contains("Config resource path: " + (tmp / "env.yaml").string()));
  }
  resources::testing::reset();
  {
    // A variable naming a missing file warns and the look-up goes on: 2. the resource folder.
    ScopedEnv env("QUARNIX_CONFIG", (tmp / "missing.yaml").string());
    testing_support::LogCapture logs;
    resources::init(app);
    EXPECT_EQ(resources::config_path(), res / "config.yaml");
    EXPECT_TRUE(logs.contains("QUARNIX_CONFIG is set but does not resolve to an existing path: " +
                              (tmp / "missing.yaml").string()));
  }
  resources::testing::reset();
  fs::remove(res / "config.yaml");
  // 3. the development tree's resources folder.
  resources::init(app);
  EXPECT_EQ(resources::config_path(), fs::canonical(source) / "resources" / "config.yaml");
  resources::testing::reset();
  fs::remove(source / "resources" / "config.yaml");
  {
    // Nowhere: a warning, and the relative name (the working folder's decoy is not taken).
    testing_support::LogCapture logs;
    resources::init(app);
    EXPECT_TRUE(logs.contains("Config resource not found; built-in defaults will be used"));
    EXPECT_EQ(resources::config_path(), fs::path("config.yaml"));
  }
}

TEST_F(Resources, TemplateFolderOrderAndKinds) {
  fs::create_directories(res / "templates");
  touch(tmp / "not-a-folder");
  {
    // A variable naming a file does not resolve to a folder.
    ScopedEnv env("QUARNIX_TEMPLATE_DIR", (tmp / "not-a-folder").string());
    testing_support::LogCapture logs;
    resources::init(app);
    EXPECT_EQ(resources::template_dir(), res / "templates");
    EXPECT_TRUE(logs.contains("QUARNIX_TEMPLATE_DIR is set but does not resolve"));
    EXPECT_TRUE(logs.contains("Template resource dir: " + (res / "templates").string()));
  }
  resources::testing::reset();
  fs::remove_all(res / "templates");
  {
    testing_support::LogCapture logs;
    resources::init(app);
    EXPECT_FALSE(resources::template_dir());
    EXPECT_TRUE(logs.contains("Template resource dir not found (templates looked for in " + (res / "templates").string()));
    EXPECT_TRUE(logs.contains("; template automations will wait"));
  }
}

TEST_F(Resources, ModelAndOcrFolders) {
  // The build puts the model runtime into the build tree; a resource folder wins over it.
  fs::create_directories(build / "model-runtime");
  fs::create_directories(source / "resources" / "ocr");
  {
    testing_support::LogCapture logs;
    resources::init(app);
    EXPECT_EQ(resources::model_dir(), fs::canonical(build) / "model-runtime");
    EXPECT_TRUE(logs.contains("Detector model dir: "));
    EXPECT_EQ(resources::ocr_dir(), fs::canonical(source) / "resources" / "ocr");
  }
  resources::testing::reset();
  {
    // The detector takes the variable over any folder found: that is the one logged.
    ScopedEnv env("MAVRIKON_MODEL_DIR", (tmp / "models").string());
    testing_support::LogCapture logs;
    resources::init(app);
    EXPECT_TRUE(logs.contains("Detector model dir: " + (tmp / "models").string() + " (MAVRIKON_MODEL_DIR)"));
    EXPECT_FALSE(logs.contains("Detector model dir: " + (fs::canonical(build) / "model-runtime").string()));
  }
  resources::testing::reset();
  fs::create_directories(res / "model-runtime");
  fs::create_directories(res / "ocr");
  resources::init(app);
  EXPECT_EQ(resources::model_dir(), res / "model-runtime");
  EXPECT_EQ(resources::ocr_dir(), res / "ocr");
  // The locations are written once: a second init keeps them.
  fs::remove_all(res / "ocr");
  resources::init(app);
  EXPECT_EQ(resources::ocr_dir(), res / "ocr");
}

TEST_F(Resources, InstalledProgramNeverLooksIntoTheTrees) {
  resources::testing::set_executable(tmp / "opt" / "mavrikon");
  fs::create_directories(build / "model-runtime");
  touch(source / "resources" / "config.yaml");
  resources::init(app);
  EXPECT_FALSE(resources::model_dir());
  EXPECT_FALSE(resources::ocr_dir());
  EXPECT_EQ(resources::config_path(), fs::path("config.yaml"));
}

TEST_F(Resources, AppDataDir) {
  {
    // The variable is taken verbatim, existing or not, relative or not.
    ScopedEnv env("QUARNIX_DATA_DIR", "relative/nowhere");
    EXPECT_EQ(*resources::app_data_dir(app), fs::path("relative/nowhere"));
  }
  EXPECT_EQ(*resources::app_data_dir(app), tmp / "data");
  app.fail_folders = true;
  {
    testing_support::LogCapture logs;
    EXPECT_EQ(*resources::app_data_dir(app), fs::path("data"));
    EXPECT_TRUE(logs.contains("Could not resolve app data dir: no such folder in this shell"));
  }
  fs::create_directories(source / "data");
  EXPECT_EQ(*resources::app_data_dir(app), fs::canonical(source) / "data");
}

TEST_F(Resources, ResolvePath) {
  touch(source / "resources" / "config.yaml");
  touch(source / "detector" / "model.json");
  fs::create_directories(res / "templates");
  resources::init(app);
  struct Case {
    fs::path in, want;
  };
  Case cases[] = {
      {"/abs/templates/gem.png", "/abs/templates/gem.png"},
      {"config.yaml", fs::canonical(source) / "resources" / "config.yaml"},
      // Into the template folder without an existence check.
      {"templates/gem.png", res / "templates" / "gem.png"},
      {"templates/sub/x.png", res / "templates" / "sub" / "x.png"},
      {"detector/model.json", fs::canonical(source) / "detector" / "model.json"},
      // Not anywhere: no path at all, so the caller cannot read the working folder's copy.
      {"nowhere/else.png", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resources::resolve_path(c.in), c.want) << c.in;

  // Without a template folder (init not run, as in the OCR child), "templates/..." is
  // searched in the roots, else unchanged.
  resources::testing::reset();
  touch(source / "templates" / "found.png");
  EXPECT_EQ(resources::resolve_path("templates/found.png"), fs::canonical(source) / "templates" / "found.png");
  EXPECT_EQ(resources::resolve_path("templates/gem.png"), fs::path());  // the working folder has one
  // Without any configuration file, "config.yaml" is not the working folder's decoy either.
  fs::remove(source / "resources" / "config.yaml");
  EXPECT_EQ(resources::resolve_path("config.yaml"), fs::path());
}

// A variable set to the empty text is set: it is not skipped as if it were unset.
TEST_F(Resources, EmptyVariablesCountAsSet) {
  touch(res / "config.yaml");
  fs::create_directories(res / "templates");
  struct Case {
    const char* variable;
  };
  for (const Case& c : {Case{"QUARNIX_CONFIG"}, Case{"QUARNIX_TEMPLATE_DIR"}}) {
    resources::testing::reset();
    ScopedEnv env(c.variable, std::string());
    testing_support::LogCapture logs;
    resources::init(app);
    EXPECT_TRUE(logs.contains(std::string(c.variable) + " is set but does not resolve to an existing path: "))
        << c.variable;
  }
  {
    ScopedEnv env("QUARNIX_TESSERACT", std::string());
    EXPECT_EQ(resources::tesseract_command().program, "");
  }
  ScopedEnv env("QUARNIX_DATA_DIR", std::string());
  auto data = resources::app_data_dir(app);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error(), "QUARNIX_DATA_DIR is set but empty; name a folder or unset it");
}

TEST_F(Resources, TesseractCommand) {
  auto plain = resources::tesseract_command();
  EXPECT_EQ(plain.program, "tesseract");
  EXPECT_TRUE(plain.args.empty());
  ASSERT_EQ(plain.env.size(), 1u);
  EXPECT_EQ(plain.env[0], (std::pair<std::string, std::string>{"OMP_THREAD_LIMIT", "1"}));
  // The prepared command runs the real tool.
  plain.args.push_back("--version");
  auto ran = process::output_with_timeout(plain, std::nullopt, std::chrono::seconds(20));
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  EXPECT_TRUE(ran->success());
  EXPECT_NE((ran->stdout_bytes + ran->stderr_bytes).find("tesseract 5"), std::string::npos);

  touch(res / "ocr" / "tesseract");
  touch(res / "ocr" / "tessdata" / "eng.traineddata");
  resources::init(app);
  auto bundled = resources::tesseract_command();
  EXPECT_EQ(bundled.program, (res / "ocr" / "tesseract").string());
  EXPECT_EQ(bundled.args, (std::vector<std::string>{"--tessdata-dir", (res / "ocr" / "tessdata").string()}));

  // The variable wins even when it names nothing.
  ScopedEnv env("QUARNIX_TESSERACT", "/no/such/tesseract");
  EXPECT_EQ(resources::tesseract_command().program, "/no/such/tesseract");
}
