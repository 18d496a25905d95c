// The whole asset table against the front-end folder: one served key per file (the page
// script and the style sheet joined from their folders), one policy digest per script,
// recomputed with openssl, and every script a page loads served; and the window icon.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include "util/png.hpp"
#include <opencv2/imgproc.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "application_context.hpp"
#include "process.hpp"
#include "util/crypto.hpp"
#include "test_paths.h"
#include "shell_test_paths.h"

namespace ac = application_context;
namespace fs = std::filesystem;

namespace {

const fs::path ROOT = fs::path(MAVRIKON_TESTS_DIR).parent_path();
const fs::path FRONTEND = ROOT / "frontend";

const ac::AppContext& context() {
  static const ac::AppContext c = ac::build_app_context(ac::embedded_assets());
  return c;
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Where a served key's bytes come from.
fs::path source_of(std::string_view key) {
  if (key == "/app.js" || key == "/styles.css") return fs::path(MAVRIKON_ASSETS_SITE) / key.substr(1);
  return FRONTEND / key.substr(1);
}

std::string openssl_digest(const fs::path& file) {
  auto out = process::output_with_timeout(process::Command{"openssl", {"dgst", "-sha256", "-binary", file.string()}, {}, {}, {}},
                                          std::nullopt, std::chrono::seconds(30));
  if (!out || !out->success() || out->stdout_bytes.size() != 32) return "";
  return "'sha256-" + util::base64_encode(out->stdout_bytes) + "'";
}

}  // namespace

TEST(AssetTable, OneKeyPerServedFile) {
  std::set<std::string> expected = {"/app.js", "/styles.css"};
  for (const auto& e : fs::recursive_directory_iterator(FRONTEND)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), FRONTEND).generic_string();
    if (rel.starts_with("app/") || rel.starts_with("styles/")) continue;
    expected.insert("/" + rel);
  }
  auto keys = context().assets.keys();
  std::set<std::string> served(keys.begin(), keys.end());
  EXPECT_EQ(served, expected);
  EXPECT_EQ(context().assets.size(), expected.size());
  for (const auto& key : expected) {
    auto bytes = context().assets.get(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, read_file(source_of(key))) << key;
  }
}

TEST(AssetTable, OneDigestPerScriptRecomputedWithOpenssl) {
  std::vector<std::string> want;
  for (auto key : context().assets.keys()) {
    if (!key.ends_with(".js")) continue;
    auto digest = openssl_digest(source_of(key));
    ASSERT_FALSE(digest.empty()) << key;
    EXPECT_EQ(digest.size(), 53u) << key;
    want.push_back(digest);
  }
  auto got = context().assets.csp_hashes("/index.html");
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  // The start page's policy lists them in script-src and nowhere else.
  auto policy = ac::complete_policy(context(), "/index.html");
  for (const auto& d : want) EXPECT_NE(policy.find(d), std::string::npos) << d;
  auto style = policy.substr(policy.find("style-src"));
  style = style.substr(0, style.find(';'));
  EXPECT_EQ(style, "style-src 'self' 'unsafe-inline'");
}

TEST(AssetTable, EveryScriptThePagesLoadIsServed) {
  // Script addresses in the start page and in the served scripts (the profile pages load
  // theirs on demand); the outside library is not searched, it loads nothing.
  const std::regex address(R"re(["'`](/[A-Za-z0-9_./-]+\.js)["'`])re");
  std::set<std::string> loaded;
  std::vector<std::string> sources = {"/index.html"};
  for (auto key : context().assets.keys())
    if (key.ends_with(".js") && !key.starts_with("/vendor/")) sources.emplace_back(key);
  for (const auto& key : sources) {
    auto text = context().assets.get(key);
    ASSERT_TRUE(text) << key;
    for (std::sregex_iterator it(text->begin(), text->end(), address), end; it != end; ++it) loaded.insert((*it)[1]);
  }
  EXPECT_TRUE(loaded.count("/transport.js"));
  EXPECT_TRUE(loaded.count("/app.js"));
  for (const auto& path : loaded) {
    auto r = ac::serve_page_request(context(), std::string(ac::ORIGIN) + path);
    EXPECT_EQ(r.served_key, path);
    EXPECT_EQ(r.content_type, "text/javascript") << path;
  }
}

TEST(WindowIcon, IsTheSmallIconsPixels) {
  cv::Mat png = util::png::read_file((ROOT / "icons" / "32x32.png").string(), util::png::Mode::unchanged);
  ASSERT_EQ(png.type(), CV_8UC4);
  ASSERT_EQ(png.cols, 32);
  ASSERT_EQ(png.rows, 32);
  cv::Mat rgba;
  cv::cvtColor(png, rgba, cv::COLOR_BGRA2RGBA);
  const auto& icon = context().window_icon;
  ASSERT_EQ(icon.size(), 4096u);
  EXPECT_TRUE(std::equal(icon.begin(), icon.end(), rgba.data));
  // Not a blank image: the corners are clear and the middle is drawn.
  EXPECT_EQ(icon[3], 0);
  EXPECT_GT(icon[(16 * 32 + 16) * 4 + 3], 200);
  // The other four icon files are there.
  for (const char* name : {"128x128.png", "128x128@2x.png", "icon.icns", "icon.ico"})
    EXPECT_GT(fs::file_size(ROOT / "icons" / name), 0u) << name;
}
