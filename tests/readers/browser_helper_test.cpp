// The embedded accessibility helper: its bytes are a verified DEX with the one class, and
// translated to JVM bytecode it runs on stand-ins of the platform classes it uses (the XML
// serializer is kxml2's, as on the phone) over scripted windows.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "adb.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "browser_test_paths.h"

namespace {

namespace fs = std::filesystem;

std::string run_text(const std::vector<std::string>& argv) {
  process::Command c{argv[0], {argv.begin() + 1, argv.end()}};
  auto out = process::output_with_timeout(c, std::nullopt, std::chrono::seconds(120));
  if (!out) return "failed: " + out.error().message;
  return out->stdout_bytes + out->stderr_bytes;
}

TEST(HelperDex, EmbeddedBytes) {
  std::string_view dex = adb::accessibility_helper();
  ASSERT_GE(dex.size(), 112u);
  EXPECT_EQ(dex.substr(0, 8), std::string_view("dex\n035\0", 8));
  testing_support::TempDir dir;
  auto path = dir / "helper.dex";
  std::ofstream(path, std::ios::binary).write(dex.data(), static_cast<std::streamsize>(dex.size()));

  std::string checked = run_text({"dexdump", "-c", path.string()});
  EXPECT_NE(checked.find("Checksum verified"), std::string::npos) << checked;
  std::string listing = run_text({"dexdump", "-d", path.string()});
  EXPECT_NE(listing.find("Class descriptor  : 'Lcom/mavrikon/accessibility/Snapshot;'"), std::string::npos);
  EXPECT_NE(listing.find("Access flags      : 0x0011 (PUBLIC FINAL)"), std::string::npos) << listing.substr(0, 600);
  EXPECT_NE(listing.find("Superclass        : 'Ljava/lang/Object;'"), std::string::npos);
  // Exactly one class.
  EXPECT_EQ(listing.find("Class #1"), std::string::npos);
  std::regex member("name          : '([^']+)'\\n\\s+type          : '([^']+)'\\n\\s+access        : (0x[0-9a-f]+)");
  std::vector<std::string> members;
  for (std::sregex_iterator it(listing.begin(), listing.end(), member), end; it != end; ++it)
    members.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str());
  EXPECT_EQ(members, (std::vector<std::string>{
                         "deadline J 0x000a",
                         "nodes I 0x000a",
                         "<init> ()V 0x10001",
                         "clean (Ljava/lang/CharSequence;)Ljava/lang/String; 0x000a",
                         "main ([Ljava/lang/String;)V 0x0009",
                         "visit (Landroid/view/accessibility/AccessibilityNodeInfo;Lorg/xmlpull/v1/XmlSerializer;I)V 0x000a",
                     }));
  // No virtual methods; the source file is named Snapshot.
  EXPECT_TRUE(std::regex_search(listing, std::regex("Virtual methods   -\n  source_file_idx   : [0-9]+ \\(Snapshot\\.java\\)")));
}

// One scripted node: depth, visible, enabled, clickable, bounds, text, description, class.
struct N {
  int depth;
  bool visible = true, enabled = true, clickable = false;
  std::string bounds = "0,0,10,10";
  std::string text = "-", desc = "-", cls = "-";
};

// Java-style escapes for every code unit outside printable ASCII (and the backslash).
std::string escape(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\t') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

struct Outcome {
  int exit = -1;
  std::string out, err, log;
};

class Helper : public ::testing::Test {
 protected:
  Outcome run(const std::vector<N>& nodes, const std::vector<std::string>& directives = {}) {
    auto tree = dir_ / "tree.txt";
    auto log = dir_ / "log.txt";
    fs::remove(log);
    {
      std::ofstream f(tree, std::ios::binary);
      for (const auto& d : directives) f << d << "\n";
      for (const auto& n : nodes)
        f << n.depth << "\t" << n.visible << "\t" << n.enabled << "\t" << n.clickable << "\t" << n.bounds << "\t" << n.text
          << "\t" << n.desc << "\t" << n.cls << "\n";
    }
    process::Command c{BROWSER_JAVA,
                       {"-Xss64m", "-Dfile.encoding=UTF-8", "-Dsun.stdout.encoding=UTF-8", "-cp",
                        std::string(BROWSER_JVM_DIR) + "/Snapshot.jar:" + BROWSER_JVM_DIR + "/stubs:" + BROWSER_KXML2,
                        "com.mavrikon.accessibility.Snapshot"},
                       {{"SNAPSHOT_TREE", tree.string()}, {"SNAPSHOT_LOG", log.string()}}};
    auto out = process::output_with_timeout(c, std::nullopt, std::chrono::seconds(120));
    Outcome r;
    if (!out) {
      ADD_FAILURE() << out.error().message;
      return r;
    }
    r.exit = out->exit_code;
    r.out = out->stdout_bytes;
    r.err = out->stderr_bytes;
    std::ifstream l(log);
    std::stringstream ss;
    ss << l.rdbuf();
    r.log = ss.str();
    return r;
  }
  testing_support::TempDir dir_;
};

const std::string DECL = "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>";
const std::string FAILED = "Mavrikon accessibility capture unavailable\n";

TEST_F(Helper, WritesTheVisibleTree) {
  std::u16string controls = u"a";
  controls += char16_t(0x0001);
  controls += u"b";
  controls += char16_t(0x0000);
  controls += u"\u0009\u000b\u000c\r\n";
  controls += char16_t(0xD800);  // unpaired
  controls += u"\uFFFE\uFFFD\U0001F381";
  auto r = run({
      {0, false, true, false, "0,0,1080,2400", "Root", "-", "android.widget.FrameLayout"},
      {1, true, true, true, "0,100,1080,2300", escape(u"<Claim & \"Gift\">"), "desc", "android.webkit.WebView"},
      {2, false, true, true, "1,1,2,2", "hidden", "-", "x"},
      {3, true, true, true, "1,1,2,2", "inside hidden", "-", "x"},
      {2, true, false, false, "5,6,7,8", escape(controls), "-", "-"},
      {1, true, true, false, "9,9,10,10", "-", "-", "(gone)"},
      {1, true, true, false, "-5,-6,0,0", "last", "-", "y"},
  });
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            DECL +
                "<hierarchy><node text=\"Root\" content-desc=\"\" class=\"android.widget.FrameLayout\" enabled=\"true\" "
                "clickable=\"false\" bounds=\"[0,0][1080,2400]\">"
                "<node text='&lt;Claim &amp; \"Gift\"&gt;' content-desc=\"desc\" class=\"android.webkit.WebView\" "
                "enabled=\"true\" clickable=\"true\" bounds=\"[0,100][1080,2300]\">"
                "<node text=\"ab&#9;&#13;&#10;\xEF\xBF\xBD\xF0\x9F\x8E\x81\" content-desc=\"\" class=\"\" enabled=\"false\" "
                "clickable=\"false\" bounds=\"[5,6][7,8]\" /></node>"
                "<node text=\"last\" content-desc=\"\" class=\"y\" enabled=\"true\" clickable=\"false\" "
                "bounds=\"[-5,-6][0,0]\" /></node></hierarchy>");
  EXPECT_EQ(r.log, "prepareMainLooper\nthread MavrikonAccessibility\nconnect 1\nflags 80\ndisconnect\nquit live=0\n");
}

TEST_F(Helper, CutsLongTexts) {
  std::string plain(5000, 'a');
  // A two-unit character that starts at unit 4,095 is kept whole: 4,097 units.
  std::u16string pair(4095, u'b');
  pair += u"\U0001F381tail";
  auto r = run({{0, true, true, false, "0,0,1,1", plain, escape(pair), "-"}});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("text=\"" + std::string(4096, 'a') + "\""), std::string::npos);
  EXPECT_NE(r.out.find("content-desc=\"" + std::string(4095, 'b') + "\xF0\x9F\x8E\x81\""), std::string::npos);
}

TEST_F(Helper, LimitsFailTheWholeCapture) {
  struct Case {
    std::string name;
    std::vector<N> nodes;
    std::vector<std::string> directives;
  };
  std::vector<N> many{{0}};
  for (int i = 0; i < 20000; ++i) many.push_back({1});  // 20,001 with the root
  std::vector<N> at_limit(many.begin(), many.end() - 1);
  std::vector<N> deep;
  for (int d = 0; d <= 129; ++d) deep.push_back({d});  // depth 129 is one too deep
  std::vector<N> deep_ok(deep.begin(), deep.end() - 1);
  const std::vector<Case> failing{
      {"20,001 nodes", many, {}},
      {"depth 129", deep, {}},
      {"traversal past 4,000 ms", {{0}, {1}, {1}, {1}, {1}, {1}}, {"cost 1000"}},
      {"no root within 2,000 ms", {{0}}, {"rootafter 21"}},
      {"no window at all", {{0}}, {"rootafter -1"}},
  };
  for (const auto& c : failing) {
    auto r = run(c.nodes, c.directives);
    EXPECT_EQ(r.exit, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, FAILED) << c.name;
    // Every node obtained is handed back, and the connection is closed.
    EXPECT_NE(r.log.find("disconnect\nquit live=0\n"), std::string::npos) << c.name << "\n" << r.log;
  }
  const std::vector<Case> passing{
      {"20,000 nodes", at_limit, {}},
      {"depth 128", deep_ok, {}},
      {"traversal at 4,000 ms", {{0}, {1}, {1}, {1}, {1}}, {"cost 1000"}},
      {"root after 1,900 ms", {{0}}, {"rootafter 19"}},
  };
  for (const auto& c : passing) {
    auto r = run(c.nodes, c.directives);
    EXPECT_EQ(r.exit, 0) << c.name << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with(DECL + "<hierarchy><node ")) << c.name;
  }
}

}  // namespace
