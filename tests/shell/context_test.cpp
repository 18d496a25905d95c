// The application context: page serving with its fallbacks and policy, the asset table and
// the permission check, over the build's real embedded assets.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "application_context.hpp"
#include "util/crypto.hpp"
#include "test_paths.h"
#include "shell_test_paths.h"

namespace ac = application_context;

namespace {

// Builds the context on the first call and hands the same const object to each test that asks for
// it. Tests that need damaged or made-up assets build a context of their own instead of changing
// this one.
const ac::AppContext& context() {
  static const ac::AppContext c = ac::build_app_context(ac::embedded_assets());
  return c;
}

// Binary mode keeps line endings as they are on disk, which the byte-for-byte comparisons need. A
// file that cannot be opened gives an empty string, so a wrong path shows up as a failed
// comparison and not as an error here.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A served file as the build made it: the page script and the style sheet are joined from
// their folders, everything else is the front-end file itself.
std::string frontend_file(const std::string& name) {
  if (name == "app.js" || name == "styles.css") return read_file(std::string(MAVRIKON_ASSETS_SITE) + "/" + name);
  return read_file(std::string(MAVRIKON_TESTS_DIR) + "/../frontend/" + name);
}

// The parts of a joined file, in name order, each ending in a line break.
std::string joined_parts(const std::string& folder, const std::string& ext) {
  std::vector<std::filesystem::path> parts;
  for (const auto& e : std::filesystem::directory_iterator(std::string(MAVRIKON_TESTS_DIR) + "/../frontend/" + folder))
    if (e.path().extension() == ext) parts.push_back(e.path());
  // A directory iterator promises no order, so the paths are sorted before joining; without this
  // the expected text would depend on the file system.
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) {
    std::string text = read_file(p.string());
    // The line break is added only where it is lacking, so a part ending in one gains no blank
    // line. An empty part still adds a single line break.
    if (!text.ends_with('\n')) text += '\n';
    out += text;
  }
  return out;
}

// One request and what must come back: the address asked for, the key of the asset that answers,
// and the content type sent with it.
struct Case {
  const char* url;
  const char* key;
  const char* type;
};

TEST(PageRequests, PathsFallBackAndKeepTheRequestedType) {
  // The key is found after the query and fragment are dropped, a trailing slash is ignored and
  // percent escapes are decoded, so %61pp.js becomes app.js. An unknown path or a foreign host
  // gets the start page with status 200. The type follows the asset that answers: missing.png
  // comes back as text/html.
  const Case cases[] = {
      {"app://localhost", "/index.html", "text/html"},
      {"app://localhost/", "/index.html", "text/html"},
      {"app://localhost/index.html", "/index.html", "text/html"},
      {"app://localhost/transport.js", "/transport.js", "text/javascript"},
      {"app://localhost/app.js?v=2#top", "/app.js", "text/javascript"},
      {"app://localhost/app.js/", "/app.js", "text/javascript"},
      {"app://localhost/%61pp.js", "/app.js", "text/javascript"},
      {"app://localhost/styles.css", "/styles.css", "text/css"},
      {"app://localhost/settings", "/index.html", "text/html"},
      {"app://localhost/missing.png", "/index.html", "text/html"},
      {"https://elsewhere.example/app.js", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto r = ac::serve_page_request(context(), c.url);
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_EQ(r.served_key, c.key) << c.url;
    EXPECT_EQ(r.content_type, c.type) << c.url;
    // A policy comes with HTML answers only; scripts and style sheets must carry none.
    EXPECT_EQ(r.security_policy.has_value(), std::string(c.key).ends_with(".html")) << c.url;
  }
}

TEST(PageRequests, ServesTheFilesByteForByte) {
  for (const char* name : {"index.html", "transport.js", "app.js", "styles.css"}) {
    auto r = ac::serve_page_request(context(), std::string("app://localhost/") + name);
    EXPECT_EQ(r.body, frontend_file(name)) << name;
  }
}

TEST(PageRequests, PageScriptAndStyleSheetAreTheirFoldersJoinedInNameOrder) {
  // The comparison covers the order of the parts and the line breaks between them, so a build step
  // that joins them differently fails here.
  EXPECT_EQ(*context().assets.get("/app.js"), joined_parts("app", ".js"));
  EXPECT_EQ(*context().assets.get("/styles.css"), joined_parts("styles", ".css"));
  // The parts themselves are not served.
  for (auto key : context().assets.keys()) {
    EXPECT_FALSE(key.starts_with("/app/")) << key;
    EXPECT_FALSE(key.starts_with("/styles/")) << key;
  }
}

TEST(PageRequests, PolicyAddsOnlyTheScriptDigests) {
  auto r = ac::serve_page_request(context(), "app://localhost/");
  ASSERT_TRUE(r.security_policy);
  const std::string& p = *r.security_policy;
  // The prefix runs up to the start of a digest, so at least one digest must follow 'self'
  // directly in script-src. The check after it pins the remaining directives as one unbroken run,
  // so a digest placed in any of those would fail.
  EXPECT_TRUE(p.starts_with("default-src 'self'; script-src 'self' 'sha256-")) << p;
  EXPECT_NE(p.find("; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self'; "
                   "connect-src 'self' ipc: app://localhost; object-src 'none'; base-uri 'self'; form-action 'none'"),
            std::string::npos)
      << p;
  auto keys = context().assets.keys();
  // The expected number of digests is counted from the asset table, so adding a script needs no
  // change here.
  auto js = std::count_if(keys.begin(), keys.end(), [](std::string_view k) { return k.ends_with(".js"); });
  std::size_t digests = 0;
  for (std::size_t at = p.find("'sha256-"); at != std::string::npos; at = p.find("'sha256-", at + 1)) {
    // The opening quote and "sha256-" take 8 characters and the base64 form of a 32-byte digest
    // takes 44, so the closing quote stands at offset 52.
    EXPECT_EQ(p.substr(at + 52, 1), "'");  // 53 characters each
    ++digests;
  }
  EXPECT_EQ(digests, static_cast<std::size_t>(js));
}

TEST(PageRequests, DigestsAreTheScriptsSha256) {
  auto hashes = context().assets.csp_hashes("/index.html");
  for (const char* name : {"transport.js", "app.js"}) {
    std::string hex = util::sha256_hex(frontend_file(name));
    std::string raw;
    // The hash function gives hexadecimal text while the policy needs base64 of the raw bytes.
    // Each pair of digits becomes one byte, "ff" giving 255, so 64 digits shrink to 32 bytes
    // before encoding.
    for (std::size_t i = 0; i < hex.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    std::string expected = "'sha256-" + util::base64_encode(raw) + "'";
    // The digest is searched for anywhere in the list, as the order of the scripts is not part of
    // the rule.
    EXPECT_NE(std::find(hashes.begin(), hashes.end(), expected), hashes.end()) << name;
  }
  for (const auto& h : hashes) EXPECT_EQ(h.size(), 53u) << h;
}

TEST(AssetTable, DamagedStreamsCountAsAbsent) {
  std::string text(100000, 'x');
  std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(text.size()));
  // The encoder reads n as the room in the buffer and writes back the number of bytes it used. The
  // buffer is then cut to that length, or the unused tail would count as part of the stream.
  std::size_t n = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &n, packed.data()));
  packed.resize(n);
  auto whole = ac::brotli_decompress(packed);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, text);
  // Half a stream has a valid beginning but never reaches its end, and must give nothing instead
  // of the text decoded so far.
  EXPECT_FALSE(ac::brotli_decompress(std::span(packed).first(n / 2)));

  std::vector<std::uint8_t> garbage = {1, 2, 3, 4, 5, 6, 7, 8};
  // A stream that gives more or less than its recorded length counts as damaged.
  EXPECT_FALSE(ac::brotli_decompress(packed, text.size() - 1));
  EXPECT_TRUE(ac::brotli_decompress(packed, text.size()));
  // All three entries share one sound stream and differ only in the recorded length: 99999, 100001
  // and the true 100000. Only the last may appear in the table.
  const ac::EmbeddedAsset lengths[] = {{"/long.txt", packed.data(), packed.data() + packed.size(), text.size() - 1},
                                       {"/short.txt", packed.data(), packed.data() + packed.size(), text.size() + 1},
                                       {"/whole.txt", packed.data(), packed.data() + packed.size(), text.size()}};
  ac::AppContext sized = ac::build_app_context({lengths, {}});
  EXPECT_FALSE(sized.assets.get("/long.txt"));
  EXPECT_FALSE(sized.assets.get("/short.txt"));
  EXPECT_EQ(sized.assets.get("/whole.txt"), text);

  // The script is unreadable but the start page is sound, so a request for the script falls back
  // to the page and takes its key and type. The dropped script must not leave a digest in the
  // policy either.
  const ac::EmbeddedAsset assets[] = {{"/a.js", garbage.data(), garbage.data() + garbage.size(), 8},
                                      {"/index.html", packed.data(), packed.data() + packed.size(), text.size()}};
  ac::AppContext c = ac::build_app_context({assets, {}});
  EXPECT_FALSE(c.assets.get("/a.js"));
  auto r = ac::serve_page_request(c, "app://localhost/a.js");
  EXPECT_EQ(r.served_key, "/index.html");
  EXPECT_EQ(r.content_type, "text/html");
  EXPECT_EQ(*r.security_policy, c.security_policy);  // no digests when no script asset exists

  // With the start page itself unreadable there is nothing left to fall back to. The answer is
  // then a plain-text 500 that names the requested path without its leading slash.
  const ac::EmbeddedAsset broken_start[] = {{"/index.html", garbage.data(), garbage.data() + garbage.size(), 8}};
  ac::AppContext none = ac::build_app_context({broken_start, {}});
  auto failed = ac::serve_page_request(none, "app://localhost/settings");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "asset not found: settings");
  EXPECT_EQ(failed.content_type, "text/plain");
}

TEST(Permissions, TableHoldsTheProgramCommandsAndShellOperations) {
  const auto& c = context();
  // The total of 140 is the sum of 48 and 92, so no name may be in both lists. A command added or
  // removed changes these counts and those in the permission manifest tests.
  EXPECT_EQ(c.program_commands.size(), 48u);
  EXPECT_EQ(c.shell_operations.size(), 92u);
  EXPECT_EQ(c.permitted.size(), 140u);
  EXPECT_EQ(c.program_commands.front(), "get_app_info");
  EXPECT_EQ(c.program_commands.back(), "patch_automation");
  EXPECT_EQ(c.identity.version.major, 1);
  EXPECT_EQ(c.identity.version.minor, 31);
  EXPECT_EQ(c.identity.version.patch, 0);
  EXPECT_EQ(c.identity.version.build, "0");
  EXPECT_EQ(c.window.width, 1200);
  EXPECT_EQ(c.window.min_height, 600);
  EXPECT_FALSE(c.window.developer_tools);
}

TEST(Permissions, CallsAreCheckedByNameWindowAndOrigin) {
  const auto& c = context();
  // Each refused call differs from a permitted one in a single respect, such as one misspelt name,
  // another window or another origin, so a failure points to the check that let it through.
  struct Call {
    const char* name;
    const char* window;
    const char* origin;
    bool permitted;
  } calls[] = {
      {"engine_start", "main", "app://localhost", true},
      {"engine_strat", "main", "app://localhost", false},
      {"event:listen", "main", "app://localhost", true},
      {"window:inner_size", "main", "app://localhost", true},
      {"window:close", "main", "app://localhost", false},
      {"webview:create", "main", "app://localhost", false},
      {"engine_start", "other", "app://localhost", false},
      {"engine_start", "main", "https://remote.example", false},
      {"engine_start", "main", "", false},
  };
  // The same label is passed for both the third and the fourth argument, so these cases do not
  // cover a window and a webview with different labels.
  for (const auto& k : calls)
    EXPECT_EQ(ac::is_command_permitted(c, k.name, k.window, k.window, k.origin), k.permitted) << k.name << " " << k.origin;
  EXPECT_EQ(ac::refusal("engine_strat"), "Command engine_strat not allowed by ACL");
}

TEST(Permissions, GlobPatterns) {
  EXPECT_TRUE(ac::glob_match("main", "main"));
  EXPECT_TRUE(ac::glob_match("ma*", "main"));
  EXPECT_TRUE(ac::glob_match("*", ""));
  // A question mark stands for exactly one character. Against "min" it takes the i, leaving "in"
  // to match a lone n, which is why that case below is refused.
  EXPECT_TRUE(ac::glob_match("m?in", "main"));
  EXPECT_FALSE(ac::glob_match("main", "mainx"));
  EXPECT_FALSE(ac::glob_match("m?in", "min"));
  // The text may itself contain a star. The star in the pattern must still act as a wildcard:
  // taken as a plain character it would use up the text's star and then fail on b against a.
  EXPECT_TRUE(ac::glob_match("*a", "*ba"));
  // The first "-" in the text is not the right one, so the matcher must go back and let the star
  // take more, here "*-x", before "-main" fits.
  EXPECT_TRUE(ac::glob_match("*-main", "*-x-main"));
  EXPECT_FALSE(ac::glob_match("*a", "*b"));
}

}  // namespace

TEST(PageRequests, OwnPagesAreTheOriginAndBelowOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"app://localhost", true},          {"app://localhost/", true},
      {"app://localhost/index.html", true}, {"app://localhost?x=1", true},
      {"app://localhost.evil/", false},   {"app://localhostx/index.html", false},
      {"file:///home/user/a.html", false}, {"https://elsewhere.example/", false},
      {"about:blank", false},             {"", false},
  };
  for (const auto& [uri, own] : cases) EXPECT_EQ(ac::is_own_page(uri), own) << uri;
}
