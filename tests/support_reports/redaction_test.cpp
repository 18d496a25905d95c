// Redaction of texts and JSON values with the real expressions and the environment the
// masking reads on every call.
#include "fixture.hpp"

namespace support_reports_test {
namespace {

class Redaction : public Base {};

TEST_F(Redaction, TextCases) {
  const std::string hex64(64, 'a');
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"bearer line, next line kept", "x Authorization: Bearer abc.def ghi\r\nnext", "x [redacted]\r\nnext"},
      {"bearer header as JSON", R"({"authorization": "Bearer tok"}, "b": 1)" "\nok", "{\"[redacted]\nok"},
      {"bearer in any case", "AUTHORIZATION:bearer z", "[redacted]"},
      {"a digest", "sha " + hex64 + " end", "sha [redacted] end"},
      {"an upper-case digest", "sha " + std::string(64, 'F') + ".", "sha [redacted]."},
      {"63 digits stay", std::string(63, 'b'), std::string(63, 'b')},
      {"65 digits stay", std::string(65, 'b'), std::string(65, 'b')},
      {"a pair with =", "api_token=abc123;rest", "[redacted];rest"},
      {"a pair with : and quotes", R"(x "client_secret": "s3cr3t", y)", R"(x "[redacted]", y)"},
      {"a password to the next space", "password = hunter2 and", "[redacted] and"},
      {"the word goes on after token", "token_id=5 tokens=7 my_token=8", "token_id=5 tokens=7 [redacted]"},
      {"a pair stops at a brace", "{Token:v1}", "{[redacted]}"},
      {"nothing to mask", "plain text, nothing here", "plain text, nothing here"},
      {"NUL removed", std::string("a\0b", 3), "ab"},
      {"a home path by the expression", "/home/somebody/x.txt and /Users/me/y", "<appdata>/x.txt and <appdata>/y"},
      {"a Windows profile by the expression", R"(C:\Users\alice\AppData)", R"(<appdata>\AppData)"},
      {"the credential as a literal", std::string("k=") + TOKEN + "!", "k=[redacted]!"},
      {"the credential inside a word", std::string("x") + TOKEN + "y", "x[redacted]y"},
  };
  sr::Redactor r({TOKEN, ""});
  for (const auto& c : cases) EXPECT_EQ(r.text(c.in), c.out) << c.what;
}

TEST_F(Redaction, FoldersAndLoginNameFromTheEnvironment) {
  env.set("HOME", "/srv/people/kim");
  env.set("USERPROFILE", R"(D:\Profiles\kim)");
  env.set("USER", "kim");
  sr::Redactor r;
  EXPECT_EQ(r.text("/srv/people/kim/.config/a"), "<appdata>/.config/a");
  EXPECT_EQ(r.text(R"(D:\Profiles\kim\x and D:/Profiles/kim/y)"), R"(<appdata>\x and <appdata>/y)");
  // Only whole words: "kimberly" and "akim" stay.
  EXPECT_EQ(r.text("kim saw kimberly, akim and KIM; kim."), "[user] saw kimberly, akim and KIM; [user].");
  // Read on every call.
  env.set("USER", "lee");
  EXPECT_EQ(r.text("kim and lee"), "kim and [user]");
  // A special character is matched literally.
  env.set("USER", "a.b");
  EXPECT_EQ(r.text("a.b axb"), "[user] axb");

  // Short values are not replaced literally; a /home/ path still is, by the expression.
  env.set("HOME", "/ab");
  env.set("USER", "ab");
  EXPECT_EQ(r.text("/ab/x ab cab"), "/ab/x ab cab");
  EXPECT_EQ(r.text("/home/ab/x"), "<appdata>/x");
  env.set("USERNAME", "zed");
  EXPECT_EQ(r.text("ab zed"), "ab [user]");
}

// A word of 7 MiB made of "token" runs the secret expression into the engine's match limit.
// What the engine matched before it is redacted as usual; everything after that last match is
// masked, since the engine could not vouch for any of it.
TEST_F(Redaction, AnEngineLimitMasksTheRestOfTheText) {
  env.set("USER", "kim");
  auto word = [](std::size_t bytes) {
    std::string w;
    while (w.size() < bytes) w += "token";
    return w;
  };
  auto shown = [](const std::string& t) { return t.size() > 120 ? t.substr(0, 60) + "..." + t.substr(t.size() - 60) : t; };
  const std::string in = "kim api_token=abc plain " + word(7 << 20) + " password=hunter2 kim /home/bob/x";
  const std::string out = sr::Redactor().text(in);
  EXPECT_TRUE(out == "[user] [redacted][redacted]") << shown(out);
  // A word well below the limit is searched in full and kept.
  const std::string shorter = word(1 << 20);
  const std::string kept = sr::Redactor().text("a " + shorter + " password=hunter2");
  EXPECT_TRUE(kept == "a " + shorter + " [redacted]") << shown(kept);
}

TEST_F(Redaction, JsonValues) {
  Json v = Json::parse(R"({
    "accessToken": 5, "client_secret": {"a": 1}, "Password": ["x"], "Authorization": null,
    "tokens_total": 3, "nested": {"list": ["api_token=abc", 7, true, null], "name": "ok"},
    "count": 2.5
  })");
  sr::Redactor().value(v);
  EXPECT_EQ(v, Json::parse(R"({
    "accessToken": "[redacted]", "client_secret": "[redacted]", "Password": "[redacted]",
    "Authorization": "[redacted]", "tokens_total": "[redacted]",
    "nested": {"list": ["[redacted]", 7, true, null], "name": "ok"}, "count": 2.5
  })"));

  // Records keep their order; keys are never changed.
  Ordered o;
  o["zeta"] = "/home/bob/f";
  o["alpha"] = {{"secretKey", "v"}};
  sr::Redactor().value(o);
  EXPECT_EQ(o.dump(), R"({"zeta":"<appdata>/f","alpha":{"secretKey":"[redacted]"}})");
}

}  // namespace
}  // namespace support_reports_test
