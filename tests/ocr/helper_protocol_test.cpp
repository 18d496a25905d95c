// The helper child's side of the protocol, run as `mavrikon --ocr-helper` with the real
// Tesseract and Leptonica libraries.
#include <gtest/gtest.h>

#include "ocr_helper.hpp"
#include "ocr_support.hpp"
#include "test_paths.h"

namespace {

using ocr_test::Child;
using ocr_test::request;

// Runs the program itself as the helper child and talks to it over pipes, playing the parent. A
// normal exchange waits for the hello, writes requests, reads one frame for each and then closes
// the child's input, which is its signal to finish. Exit codes carry the rest of the contract: 2
// for wrong arguments or a request that breaks the rules, 1 when a library or the language data
// cannot be loaded, 0 when the input ends or an answer cannot be delivered.
const std::string DATA = "/usr/share/tesseract-ocr/5/tessdata";
const std::string TESS(ocr_helper::DEFAULT_TESSERACT_LIB);
const std::string LEPT(ocr_helper::DEFAULT_LEPTONICA_LIB);

// The defaults are the three arguments the child requires: data folder, Tesseract library,
// Leptonica library. The switch is put in front here, so callers list only what follows it.
Child helper(std::vector<std::string> args = {DATA, TESS, LEPT}) {
  args.insert(args.begin(), "--ocr-helper");
  // As the program starts it: one OpenMP thread, or Tesseract's threads spin against each
  // other on a busy machine.
  return Child(MAVRIKON_EXE, args, {"OMP_THREAD_LIMIT=1"});
}

// A status of -1 means that no valid frame arrived. A real status is one unsigned byte, so the two
// cannot be confused.
struct Answer {
  int status = -1;
  std::string payload;
};

// The header has 7 bytes: the two letters MV, the status and the payload length, lowest byte
// first. A length of 06 00 00 00 thus means six bytes to follow.
Answer read_answer(Child& child) {
  std::string header = child.read(7);
  if (header.size() != 7 || header.substr(0, 2) != "MV") return {};
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(header[3 + i]);
  return Answer{static_cast<unsigned char>(header[2]), child.read(n)};
}

TEST(HelperProtocol, WrongArgumentCountsExitTwoSilently) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {DATA, TESS}, {DATA, TESS, LEPT, "x"}}) {
    Child child = helper(args);
    // With its input closed, a child that went on to serve would end by itself with 0, so a wrong
    // result shows up as a wrong code and not as a hang.
    child.close_stdin();
    EXPECT_EQ(child.read(1, std::chrono::milliseconds(5000)), "");
    EXPECT_EQ(child.read_stderr(), "");
    EXPECT_EQ(child.wait(), 2) << args.size() << " arguments";
  }
}

TEST(HelperProtocol, LoadFailuresExitOneWithTheLoaderText) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{{DATA, "libtesseract-missing.so.9", LEPT}, "libtesseract-missing.so.9"},
                                         {{DATA, TESS, "liblept-missing.so.9"}, "liblept-missing.so.9"},
                                         {{"/nonexistent/tessdata", TESS, LEPT}, "Tesseract could not load eng"}}) {
    Child child = helper(c.args);
    child.close_stdin();
    EXPECT_EQ(child.read(8, std::chrono::milliseconds(10000)), "") << "no hello line";
    std::string err = child.read_stderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("\n"));
    EXPECT_EQ(child.wait(), 1);
  }
}

// Leptonica goes by two bare names; the child handed the one this system lacks loads the
// other (this machine has Debian's, so the upstream name is the missing one here).
TEST(HelperProtocol, TheOtherLeptonicaNameIsTriedWhenOneIsMissing) {
  for (auto bare : ocr_helper::LEPTONICA_NAMES) {
    const std::string name(bare);
    Child child = helper({DATA, TESS, name});
    EXPECT_EQ(child.read(8, std::chrono::milliseconds(10000)), ocr_helper::HELLO) << name << ": " << child.read_stderr();
    child.close_stdin();
    EXPECT_EQ(child.wait(), 0) << name;
  }
}

TEST(HelperProtocol, ServesTsvAndTextInOrderAndSurvivesBadImages) {
  const auto& dir = ocr_test::text_fixtures();
  Child child = helper();
  ASSERT_EQ(child.read(8), ocr_helper::HELLO);

  std::string png = ocr_test::read_file(dir / "light_1234.png");
  ASSERT_TRUE(child.write(request('t', 7, png)));
  Answer tsv = read_answer(child);
  EXPECT_EQ(tsv.status, 0);
  ASSERT_TRUE(tsv.payload.starts_with(ocr_helper::TSV_HEADER));
  EXPECT_EQ(ocr_helper::TSV_HEADER.size(), 83u);
  EXPECT_NE(tsv.payload.find("\t1,234"), std::string::npos) << tsv.payload;

  // Two requests written back to back are answered in order.
  ASSERT_TRUE(child.write(request('x', 7, "not an image") + request('x', 7, ocr_test::read_file(dir / "dark_12_5k.png"))));
  Answer bad = read_answer(child);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.payload, "Image could not be decoded");
  Answer text = read_answer(child);
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.payload.find("level\t"), std::string::npos) << "plain text has no header";
  EXPECT_NE(text.payload.find("12.5K"), std::string::npos) << text.payload;

  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
}

TEST(HelperProtocol, RequestRulesAndExitCodes) {
  struct Case {
    std::string name;
    std::string bytes;
    int code;
  };
  std::string oversize = request('t', 7, "");
  // Bytes 0 and 1 are kind and mode, and the length starts at byte 2, lowest byte first: 01 00 00
  // 04 is 0x04000001, or 67108865. No payload follows, so the refusal rests on the header alone.
  oversize[2] = 0x01, oversize[3] = 0x00, oversize[4] = 0x00, oversize[5] = 0x04;  // 64 MiB + 1
  for (const auto& c : std::vector<Case>{
           {"unknown kind", request('q', 7, "abc"), 2},
           {"payload over 64 MiB", oversize, 2},
           {"end inside the header", std::string("t\x07\x10", 3), 0},
           {"end inside the payload", request('t', 7, "0123456789").substr(0, 10), 0},
           {"end of input", "", 0},
       }) {
    Child child = helper();
    ASSERT_EQ(child.read(8), ocr_helper::HELLO) << c.name;
    // The result is not checked, because a child that refuses the header may exit before it has
    // taken all the bytes.
    child.write(c.bytes);
    child.close_stdin();
    EXPECT_EQ(child.read(1, std::chrono::milliseconds(2000)), "") << c.name;
    // Input that breaks a rule gives 2. Input that merely stops gives 0 wherever it stops, be it
    // after 3 of the 6 header bytes or after 4 of 10 payload bytes.
    EXPECT_EQ(child.wait(), c.code) << c.name;
  }
}

TEST(HelperProtocol, PayloadOfExactlyTheLimitIsServed) {
  Child child = helper();
  ASSERT_EQ(child.read(8), ocr_helper::HELLO);
  // The limit itself is still allowed. These bytes are no image, so the decoding error, in place
  // of exit code 2, shows that the payload was accepted.
  std::string big(ocr_helper::FRAME_LIMIT, 'z');
  ASSERT_TRUE(child.write(request('t', 7, big)));
  Answer a = read_answer(child);
  EXPECT_EQ(a.status, 1);
  EXPECT_EQ(a.payload, "Image could not be decoded");
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
}

TEST(HelperProtocol, AnswerThatCannotBeWrittenEndsWithZero) {
  Child child = helper();
  ASSERT_EQ(child.read(8), ocr_helper::HELLO);
  // Closed before the request is sent, so the child finds nobody to read its answer. It has to
  // treat that as an ordinary end.
  child.close_stdout();
  child.write(request('x', 7, ocr_test::read_file(ocr_test::text_fixtures() / "small_12h.png")));
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
