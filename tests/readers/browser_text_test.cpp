/*
 * Checks the parsing steps behind the browser reader: comparing text, reading bounds and gem
 * amounts, grouping OCR words into lines, turning a UI dump into nodes, and deciding which host a
 * web address belongs to. Most tests walk a table of inputs and expected results and print the
 * input or case name on failure. The text and XML functions depend on their arguments alone. The
 * host tests also depend on environment variables and on the last call to browser::configure,
 * whose effect lasts until the next call, so the order of their steps matters.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "browser.hpp"
#include "log_capture.hpp"
#include "scoped_env.hpp"

namespace {

using browser::Line;
using workshop::Bounds;

// Two texts count as equal when their normal forms match: lower case, each run of whitespace
// turned into one space, and none at the ends. Unicode spaces such as U+00A0 and U+3000 count as
// whitespace too.
TEST(BrowserText, Normalize) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases{
      {"Claim Free Gift", "claim free gift"},
      {"  CLAIM\u00a0free\tGift \n", "claim free gift"},
      {"claim   free  gift", "claim free gift"},
      {"\u2003Claim\u3000Now\u202f", "claim now"},
      // Full lower-case mapping: a capital sigma ending a word becomes the final form.
      {"ΟΔΟΣ ΣΑ", "οδος σα"},
      {"İ", "i\u0307"},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(browser::normalize(c.in), c.out) << c.in;
}

// The input gives the left, top, right and bottom edges, while Bounds holds a position and a size.
// [10,20][30,45] therefore becomes x 10, y 20, width 30 - 10 = 20 and height 45 - 20 = 25.
TEST(BrowserText, Bounds) {
  struct Case {
    std::string in;
    std::optional<Bounds> out;
  };
  // An empty or reversed box is refused, and so is a number beyond the signed 32-bit range:
  // 2147483647 is read, 2147483648 is not. A plus sign is accepted, a minus sign is not.
  const std::vector<Case> cases{
      {"[0,0][1080,2400]", Bounds{0, 0, 1080, 2400}},
      {"[10,20][30,45]", Bounds{10, 20, 20, 25}},
      {"[+10,20][30,45]", Bounds{10, 20, 20, 25}},
      {"[10,20][10,45]", std::nullopt},  // right equals left
      {"[10,20][30,20]", std::nullopt},
      {"[10,20][5,45]", std::nullopt},
      {"[10, 20][30,45]", std::nullopt},  // a space after a comma
      {"[1,2][3,4][5]", std::nullopt},    // five numbers
      {"[1,2][3]", std::nullopt},
      {"[-1,2][3,4]", std::nullopt},
      {"[1,2][3,x]", std::nullopt},
      {"[1,2][3,-]", std::nullopt},
      {"[1,2][3,2147483648]", std::nullopt},
      {"[0,0][2147483647,1]", Bounds{0, 0, 2147483647, 1}},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(browser::bounds(c.in), c.out) << c.in;
}

TEST(BrowserText, Amount) {
  struct Case {
    std::string in;
    std::optional<std::int64_t> out;
  };
  // The whole text must be a number and the word "gems", with an amount from 1 to 10,000. A number
  // too long for 64 bits gives nothing instead of wrapping into a plausible value.
  const std::vector<Case> cases{
      {"50 gems", 50},     {"50 GEMS", 50},        {"+50 Gems", 50},       {"50\u00a0gems", 50},
      {" 1 gems ", 1},     {"10000 gems", 10000},  {"0 gems", std::nullopt}, {"10001 gems", std::nullopt},
      {"1,000 gems", std::nullopt}, {"50 gem", std::nullopt}, {"50 gems now", std::nullopt},
      {"-5 gems", std::nullopt},   {"+ gems", std::nullopt}, {"gems", std::nullopt},
      {"99999999999999999999 gems", std::nullopt}, {"50 gëms", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(browser::amount(c.in), c.out) << c.in;
}

const std::string HEADER = "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n";

// Builds a level 5 row, the level that stands for a word. Page, paragraph and word number stay at
// 1, so block and line alone decide which words belong together. left_text replaces the left
// column as it is, which lets a case put in something that is not a number.
std::string row(int block, int line, int left, int top, int w, int h, const std::string& conf, const std::string& text,
                const std::string& left_text = "") {
  return "5\t1\t" + std::to_string(block) + "\t1\t" + std::to_string(line) + "\t1\t" +
         (left_text.empty() ? std::to_string(left) : left_text) + "\t" + std::to_string(top) + "\t" +
         std::to_string(w) + "\t" + std::to_string(h) + "\t" + conf + "\t" + text + "\n";
}

// Words that share their position numbers form one line: texts are joined with a space and the box
// grows to cover them all. Lines come out in the order of those numbers, not in the order of the
// rows.
TEST(BrowserText, TsvLines) {
  struct Case {
    std::string name;
    std::string tsv;
    std::optional<std::vector<Line>> out;
  };
  // In the two-word case the boxes span x 10 to 40 and 45 to 65, and y 20 to 30 and 18 to 32, so
  // the line is at 10,18 and measures 55 by 14. A confidence of 55 is just enough. It is checked
  // before the coordinates, so a bad number refuses the whole table only on a row that would have
  // been kept. The last case has no header and still yields its first row.
  const std::vector<Case> cases{
      {"header only", HEADER, std::vector<Line>{}},
      {"empty", "", std::vector<Line>{}},
      {"one line of two words",
       HEADER + row(1, 1, 10, 20, 30, 10, "96.5", "Claim") + row(1, 1, 45, 18, 20, 14, "91", "Now"),
       std::vector<Line>{{"Claim Now", 10, 18, 55, 14}}},
      {"words out of order keep arrival order",
       HEADER + row(1, 1, 45, 20, 20, 10, "90", "Now") + row(1, 1, 10, 20, 30, 10, "90", "Claim"),
       std::vector<Line>{{"Now Claim", 10, 20, 55, 10}}},
      {"lines sorted by position numbers",
       HEADER + row(2, 1, 0, 100, 10, 10, "90", "b") + row(1, 2, 0, 50, 10, 10, "90", "a2") +
           row(1, 1, 0, 0, 10, 10, "90", "a1"),
       std::vector<Line>{{"a1", 0, 0, 10, 10}, {"a2", 0, 50, 10, 10}, {"b", 0, 100, 10, 10}}},
      {"low and bad confidence skipped",
       HEADER + row(1, 1, 0, 0, 10, 10, "54.9", "low") + row(1, 1, 0, 0, 10, 10, "x", "bad") +
           row(1, 1, 5, 5, 10, 10, "55", "kept"),
       std::vector<Line>{{"kept", 5, 5, 10, 10}}},
      {"bad left refuses all", HEADER + row(1, 1, 0, 0, 10, 10, "90", "a") + row(1, 2, 0, 0, 10, 10, "90", "b", "1x"),
       std::nullopt},
      {"bad left on a low-confidence row is skipped first", HEADER + row(1, 1, 0, 0, 10, 10, "20", "b", "1x"),
       std::vector<Line>{}},
      {"other levels and short rows ignored",
       HEADER + "4\t1\t1\t1\t1\t0\t0\t0\t99\t99\t-1\t\n5\t1\t1\t1\t1\t1\t0\t0\t1\t1\t90\n" +
           row(1, 1, 1, 2, 3, 4, "90", "w"),
       std::vector<Line>{{"w", 1, 2, 3, 4}}},
      {"carriage returns and a last row without line feed",
       "5\t1\t1\t1\t1\t1\t1\t2\t3\t4\t90\tx\r\n5\t1\t1\t1\t1\t2\t5\t2\t3\t4\t90\ty",
       std::vector<Line>{{"x y", 1, 2, 7, 4}}},
  };
  for (const auto& c : cases) EXPECT_EQ(browser::tsv_lines(c.tsv), c.out) << c.name;
}

TEST(BrowserText, NodeLabel) {
  browser::Node n;
  n.text = "  claim\u00a0NOW ";
  EXPECT_TRUE(n.label("Claim Now"));
  // With the text empty, the match can come only from the content description.
  n.text = "";
  n.content_desc = "Claim Now";
  EXPECT_TRUE(n.label("claim now"));
  // A label has to match as a whole; a leading part is not enough.
  EXPECT_FALSE(n.label("Claim"));
}

// Nodes come out in document order, a parent before its children. Unreadable bounds leave the node
// in the list without a box.
TEST(BrowserXml, Nodes) {
  // The sample starts with a byte order mark, mixes both kinds of quotes and uses named,
  // hexadecimal and decimal references, all of which the parser has to accept.
  const std::string xml =
      "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>"
      "<hierarchy rotation=\"0\"><node text=\"a &amp; b &#x41;&#66;\" content-desc=\"d\" class=\"android.widget.EditText\" "
      "enabled=\"true\" clickable=\"true\" bounds=\"[0,0][10,10]\">"
      "<node class=\"android.webkit.WebView\" bounds=\"[0,10][100,200]\" enabled=\"false\">"
      "<node text='x' class=\"android.view.View\" bounds=\"bad\" clickable=\"TRUE\"/></node>"
      "<node class=\"x.webview\"/></node></hierarchy>";
  auto nodes = browser::parse_nodes(xml);
  ASSERT_TRUE(nodes) << nodes.error();
  // The hierarchy element is not a node itself. The assertion also guards the indexing below.
  ASSERT_EQ(nodes->size(), 4u);
  const auto& n = *nodes;
  EXPECT_EQ(n[0].text, "a & b AB");
  EXPECT_EQ(n[0].content_desc, "d");
  EXPECT_EQ(n[0].bounds, (Bounds{0, 0, 10, 10}));
  EXPECT_TRUE(n[0].enabled);
  EXPECT_TRUE(n[0].clickable);
  EXPECT_FALSE(n[0].web);
  EXPECT_TRUE(n[1].web);
  EXPECT_FALSE(n[1].enabled);
  EXPECT_FALSE(n[1].clickable);  // missing: not clickable
  EXPECT_TRUE(n[2].web);          // inside the WebView
  EXPECT_TRUE(n[2].enabled);      // missing: enabled
  EXPECT_FALSE(n[2].clickable);   // only the exact "true"
  EXPECT_EQ(n[2].bounds, std::nullopt);
  EXPECT_FALSE(n[3].web);  // the suffix test is case-sensitive, and a sibling inherits nothing
}

// The hierarchy element counts towards the depth, so 127 nested nodes mean 128 open elements.
std::string nested(int depth) {
  std::string s = "<hierarchy>";
  for (int i = 0; i < depth; ++i) s += "<node>";
  for (int i = 0; i < depth; ++i) s += "</node>";
  return s + "</hierarchy>";
}

// Siblings keep the depth at two, so the depth limit cannot be what refuses a large count.
std::string flat(int nodes) {
  std::string s = "<hierarchy>";
  for (int i = 0; i < nodes; ++i) s += "<node/>";
  return s + "</hierarchy>";
}

// Two limits apply to well-formed input, 128 open elements and 20,000 nodes, both inclusive.
// Anything malformed is refused as a whole, with no partial list. &nbsp; fails because XML itself
// does not define it.
TEST(BrowserXml, Refused) {
  struct Case {
    std::string name;
    std::string xml;
    bool ok;
  };
  const std::vector<Case> cases{
      {"127 nodes under the root: 128 open", nested(127), true},
      {"128 nodes under the root: 129 open", nested(128), false},
      {"20,000 nodes", flat(20000), true},
      {"20,001 nodes", flat(20001), false},
      {"unknown entity", "<hierarchy><node text=\"&nbsp;\"/></hierarchy>", false},
      {"broken reference", "<hierarchy><node text=\"a &amp b\"/></hierarchy>", false},
      {"bad character reference", "<hierarchy><node text=\"&#xZZ;\"/></hierarchy>", false},
      {"unclosed", "<hierarchy><node>", false},
      {"mismatched", "<hierarchy><node></hierarchy>", false},
      {"malformed attribute", "<hierarchy><node text=x/></hierarchy>", false},
      {"not XML", "uiautomator: error", false},
  };
  for (const auto& c : cases) EXPECT_EQ(browser::parse_nodes(c.xml).has_value(), c.ok) << c.name;
}

TEST(BrowserUrl, Origin) {
  testing_support::Environment env;
  // The capitals and the port are deliberate: hosts are compared without regard to case, and a
  // configured port plays no part in the match.
  env.set("MAVRIKON_WEB_STORE_HOST", "Store.Example");
  env.set("MAVRIKON_REWARD_HOST", "gift.example:8443");
  struct Case {
    std::string text;
    std::optional<std::string> host;
  };
  // The scheme may be left out, but if present it must be https. The path must be /thetower in
  // lower case, with an optional final slash; a query or fragment is ignored. A port or user name
  // in the text is refused even when the host is right, and so is a subdomain.
  const std::vector<Case> cases{
      {"store.example/thetower", "store.example"},
      {"  https://STORE.example/thetower/ ", "store.example"},
      {"https://store.example/thetower/?x=1#top", "store.example"},
      {"gift.example/thetower/", "gift.example"},
      {"store.example/thetower/more", std::nullopt},
      {"store.example/TheTower", std::nullopt},
      {"store.example", std::nullopt},
      {"http://store.example/thetower", std::nullopt},
      {"ftp://store.example/thetower", std::nullopt},
      {"store.example:443/thetower", std::nullopt},
      {"gift.example:8443/thetower", std::nullopt},
      {"user@store.example/thetower", std::nullopt},
      {"user:pw@store.example/thetower", std::nullopt},
      {"other.example/thetower", std::nullopt},
      {"sub.store.example/thetower", std::nullopt},
      {"Claim Free Gift", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(browser::url_origin(c.text), c.host) << c.text;
}

// A host is looked up in the environment first, then in the configuration, then in the built-in
// default. A value that is not a valid host, with an optional port from 1 to 65535, is passed over
// for the next source.
TEST(BrowserUrl, Hosts) {
  struct Case {
    std::string value;
    std::string store;  // what is used
  };
  const std::vector<Case> cases{
      {"shop.example", "shop.example"},
      {"127.0.0.1:8443", "127.0.0.1:8443"},
      {"10.1.2.3", "10.1.2.3"},
      {"shop.example:0", "store.mavrikon.example"},
      {"shop.example:65536", "store.mavrikon.example"},
      {"300.1.1.1", "store.mavrikon.example"},
      {"shop example", "store.mavrikon.example"},
      {"https://shop.example", "store.mavrikon.example"},
      {"shop.example/path", "store.mavrikon.example"},
      {"-shop.example", "store.mavrikon.example"},
      {"", "store.mavrikon.example"},
  };
  testing_support::Environment clear;
  // A variable set on the machine running the tests would win over the configured values below.
  clear.clear("MAVRIKON_WEB_STORE_HOST");
  clear.clear("MAVRIKON_REWARD_HOST");
  for (const auto& c : cases) {
    // The quotes make YAML read each value as a string, whatever punctuation it holds.
    browser::configure(YAML::Load("web_store: {store_host: '" + c.value + "'}"));
    EXPECT_EQ(browser::hosts().store, c.store) << "config " << c.value;
    EXPECT_EQ(browser::hosts().reward, "rewards.mavrikon.example");
  }
  browser::configure(YAML::Load("web_store: {store_host: shop.example, reward_host: gifts.example}"));
  {
    testing_support::Environment env;
    env.set("MAVRIKON_WEB_STORE_HOST", "env.example");
    EXPECT_EQ(browser::hosts().store, "env.example");
    EXPECT_EQ(browser::hosts().reward, "gifts.example");
  }
  {
    testing_support::Environment env;
    env.set("MAVRIKON_WEB_STORE_HOST", "not a host");
    // The bad variable gives way to the configured host, not straight to the default.
    EXPECT_EQ(browser::hosts().store, "shop.example");
  }
  // An empty configuration drops the hosts set before it.
  browser::configure(YAML::Node());
  EXPECT_EQ(browser::hosts().store, "store.mavrikon.example");

  // Only a value that is there and wrong is worth a warning.
  for (const char* yaml : {"", "log_level: info\n", "web_store: {reward_host: gifts.example}\n", "web_store:\n  store_host:\n"}) {
    // A fresh capture for each text, so a failure names the configuration that caused the warning.
    testing_support::LogCapture logs;
    browser::configure(YAML::Load(yaml));
    EXPECT_FALSE(logs.contains("is not a host name")) << yaml;
  }
  testing_support::LogCapture logs;
  // A list is present but is not a string, so it is reported and the default is used.
  browser::configure(YAML::Load("web_store: {store_host: [a, b]}"));
  EXPECT_TRUE(logs.contains("web_store.store_host is not a host name; using store.mavrikon.example"));
}

}  // namespace
