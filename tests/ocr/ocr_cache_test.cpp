// The OCR entry: the per-thread result cache and the command-line fallback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "util/png.hpp"
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <fstream>
#include <thread>

#include "health/health.hpp"
#include "ocr_helper.hpp"
#include "ocr_support.hpp"
#include "resources.hpp"
#include "temp_dir.hpp"
#include "workshop.hpp"
#include "test_paths.h"
#include "ocr_test_paths.h"

namespace {

using ocr_test::EnvVar;
using workshop::OcrCache;

// Runs the body on a new thread: a fresh cache and a fresh helper.
template <class F>
void on_fresh_thread(F body) {
  std::thread(body).join();
}

TEST(OcrCache, HitRefreshesAndMissesDiffer) {
  OcrCache cache;
  cache.insert("7", "png-a", "text-a");
  EXPECT_EQ(cache.get("7", "png-a"), "text-a");
  EXPECT_EQ(cache.get("11", "png-a"), std::nullopt) << "the mode is part of the key";
  EXPECT_EQ(cache.get("7", "png-b"), std::nullopt);
  EXPECT_EQ(cache.bytes(), 1u + 5 + 6);
}

TEST(OcrCache, EvictsTheLeastRecentlyUsed) {
  OcrCache cache;
  for (int i = 0; i < 32; ++i) cache.insert("7", "png" + std::to_string(i), "t");
  ASSERT_EQ(cache.size(), 32u);
  ASSERT_TRUE(cache.get("7", "png0"));  // the oldest insertion is now the newest use
  cache.insert("7", "png32", "t");
  EXPECT_EQ(cache.size(), 32u);
  EXPECT_TRUE(cache.get("7", "png0"));
  EXPECT_FALSE(cache.get("7", "png1"));
  EXPECT_TRUE(cache.get("7", "png32"));
}

TEST(OcrCache, ByteLimit) {
  OcrCache cache;
  const std::string half(OcrCache::MAX_BYTES / 2, 'p');
  cache.insert("7", half, "a");
  cache.insert("8", half, "b");  // one byte too many for both: the first goes
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.get("8", half), "b");
  EXPECT_LE(cache.bytes(), OcrCache::MAX_BYTES);

  // Exactly the limit fits; one byte more is not stored at all and evicts nothing.
  OcrCache exact;
  exact.insert("7", std::string(OcrCache::MAX_BYTES - 2, 'p'), "t");
  EXPECT_EQ(exact.bytes(), OcrCache::MAX_BYTES);
  OcrCache over;
  over.insert("7", "small", "t");
  over.insert("7", std::string(OcrCache::MAX_BYTES - 1, 'p'), "t");
  EXPECT_EQ(over.size(), 1u);
  EXPECT_EQ(over.get("7", "small"), "t");
}

cv::Mat sample_image(int seed) {
  cv::Mat m(20, 40, CV_8UC1, cv::Scalar(seed));
  cv::putText(m, "12", cv::Point(2, 16), cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(255 - seed));
  return m;
}

struct FakeHelper {
  testing_support::TempDir dir;
  EnvVar log{"FAKE_OCR_LOG", (dir / "fake.log").string()};
  EnvVar mode;
  EnvVar exe{"MAVRIKON_OCR_HELPER", OCR_FAKE_HELPER};
  EnvVar no_cli{"QUARNIX_TESSERACT", std::nullopt};
  explicit FakeHelper(const std::string& m) : mode("FAKE_OCR_MODE", m) {}
  std::size_t requests() const {
    std::ifstream in(dir / "fake.log");
    std::size_t n = 0;
    for (std::string l; std::getline(in, l);) n += l.starts_with("request");
    return n;
  }
};

TEST(OcrEntry, RepeatedRequestIsAnsweredFromTheCache) {
  FakeHelper fake("echo");
  health::testing::reset();
  on_fresh_thread([] {
    auto first = workshop::tesseract(sample_image(10), "7");
    ASSERT_TRUE(first) << first.error();
    EXPECT_NE(first->find("fake"), std::string::npos);
    auto again = workshop::tesseract(sample_image(10), "7");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_TRUE(workshop::tesseract(sample_image(10), "11"));
    EXPECT_EQ(workshop::ocr_cache().size(), 2u);
  });
  EXPECT_EQ(fake.requests(), 2u) << "the repeated request made no helper traffic";
  auto day = health::testing::held_day();
  ASSERT_TRUE(day);
  EXPECT_EQ(day->counts.ocr.reads, 2u) << "a hit records nothing";
}

TEST(OcrEntry, HelperTimeOutFailsWithoutTheCommandLine) {
  FakeHelper fake("silent");
  on_fresh_thread([] {
    auto begin = std::chrono::steady_clock::now();
    auto out = workshop::tesseract(sample_image(20), "7");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Command timed out after 2.0s");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(3500));
    EXPECT_EQ(workshop::ocr_cache().size(), 0u) << "failures are not cached";
  });
}

TEST(OcrEntry, PngEncoderErrorIsReported) {
  on_fresh_thread([] {
    auto out = workshop::tesseract(cv::Mat(), "7");
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().ends_with(" (code: -215)")) << out.error();
  });
}

// A stand-in tesseract program: records its arguments, environment and input, then answers
// as the test says.
struct FakeCli {
  testing_support::TempDir dir;
  std::filesystem::path script = dir / "tesseract";
  EnvVar var{"QUARNIX_TESSERACT", script.string()};
  FakeCli(const std::string& body) {
    std::ofstream(script) << "#!/bin/sh\n"
                          << "for a in \"$@\"; do echo \"$a\"; done > '" << (dir / "args").string() << "'\n"
                          << "echo \"$OMP_THREAD_LIMIT\" > '" << (dir / "omp").string() << "'\n"
                          << "cat > '" << (dir / "stdin").string() << "'\n"
                          << body << "\n";
    ::chmod(script.c_str(), 0755);
  }
  std::vector<std::string> args() const {
    std::ifstream in(dir / "args");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

TEST(OcrEntry, CommandLineArgumentOrderAndInput) {
  FakeCli cli("printf 'level\\tpage_num\\n5\\tword\\n'");
  EnvVar helper("MAVRIKON_OCR_HELPER", OCR_FAKE_HELPER);  // disabled anyway by QUARNIX_TESSERACT
  cv::Mat image = sample_image(30);
  on_fresh_thread([&] {
    auto out = workshop::tesseract(image, "7");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "level\tpage_num\n5\tword\n");
    EXPECT_TRUE(workshop::tesseract(image, "7")) << "second call from the cache";
  });
  const std::vector<std::string> tail = {"stdin", "stdout", "-l", "eng", "--psm", "7", "-c", "tessedit_create_tsv=1"};
  auto args = cli.args();
  ASSERT_GE(args.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(args.end() - tail.size(), args.end()), tail);
  auto command = resources::tesseract_command();
  EXPECT_EQ(args.size(), tail.size() + command.args.size()) << "only the tessdata option comes first";
  EXPECT_EQ(ocr_test::read_file(cli.dir / "omp"), "1\n");
  std::vector<unsigned char> png;
  png = util::png::encode(image);
  EXPECT_EQ(ocr_test::read_file(cli.dir / "stdin"), std::string(png.begin(), png.end()));
}

TEST(OcrEntry, CommandLineFailures) {
  struct Case {
    std::string body;
    std::optional<std::string> result;  // none: expect the error below
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"exit 1", std::nullopt, ""},
           {"echo '  no such psm  ' >&2; exit 3", std::nullopt, "no such psm"},
           {"printf 'ok\\377\\n'", "ok\xEF\xBF\xBD\n", ""},
       }) {
    FakeCli cli(c.body);
    on_fresh_thread([&] {
      auto out = workshop::tesseract(sample_image(40), "6");
      if (c.result) {
        ASSERT_TRUE(out) << c.body;
        EXPECT_EQ(*out, *c.result);
      } else {
        ASSERT_FALSE(out) << c.body;
        EXPECT_EQ(out.error(), c.error);
      }
    });
  }
  {
    FakeCli missing("");
    std::filesystem::remove(missing.script);
    on_fresh_thread([] {
      auto out = workshop::tesseract(sample_image(41), "6");
      ASSERT_FALSE(out);
      EXPECT_FALSE(out.error().empty());
    });
  }
}

TEST(OcrEntry, CommandLineTimeOut) {
  FakeCli cli("sleep 10");
  on_fresh_thread([] {
    auto out = workshop::tesseract(sample_image(50), "6");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Command timed out after 2.0s");
  });
}

// The real thing both ways: the helper child of this program and the tesseract program.
TEST(OcrEntry, HelperAndCommandLineReadTheSameWords) {
  ocr_test::PatientOcr patient;
  cv::Mat image = util::png::read_file((ocr_test::text_fixtures() / "light_1234.png").string(), util::png::Mode::grey);
  ASSERT_FALSE(image.empty());
  std::string by_helper, by_cli;
  {
    EnvVar exe("MAVRIKON_OCR_HELPER", MAVRIKON_EXE);
    EnvVar no_cli("QUARNIX_TESSERACT", std::nullopt);
    on_fresh_thread([&] {
      auto out = workshop::tesseract(image, "7");
      ASSERT_TRUE(out) << out.error();
      by_helper = *out;
      EXPECT_TRUE(ocr_helper::testing::this_thread().running()) << "answered by the helper";
    });
  }
  {
    EnvVar cli("QUARNIX_TESSERACT", "tesseract");
    on_fresh_thread([&] {
      auto out = workshop::tesseract(image, "7");
      ASSERT_TRUE(out) << out.error();
      by_cli = *out;
    });
  }
  EXPECT_TRUE(by_helper.starts_with(ocr_helper::TSV_HEADER)) << by_helper;
  EXPECT_TRUE(by_cli.starts_with(ocr_helper::TSV_HEADER)) << by_cli;
  EXPECT_NE(by_helper.find("\t1,234"), std::string::npos) << by_helper;
  EXPECT_NE(by_cli.find("\t1,234"), std::string::npos) << by_cli;
}

TEST(OcrEntry, EachThreadHasItsOwnHelper) {
  ocr_test::PatientOcr patient;
  EnvVar exe("MAVRIKON_OCR_HELPER", MAVRIKON_EXE);
  EnvVar no_cli("QUARNIX_TESSERACT", std::nullopt);
  struct Case {
    std::string file, text;
  };
  const std::vector<Case> cases = {{"light_1234", "1,234"}, {"light_3_40m", "3.40M"}, {"small_12h", "12h"}};
  std::vector<std::thread> threads;
  std::vector<pid_t> pids(cases.size(), -1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    threads.emplace_back([&, i] {
      cv::Mat image = util::png::read_file((ocr_test::text_fixtures() / (cases[i].file + ".png")).string(), util::png::Mode::grey);
      for (int round = 0; round < 3; ++round) {
        cv::Mat variant = image.clone();
        variant.at<std::uint8_t>(0, 0) = static_cast<std::uint8_t>(round);  // a cache miss each round
        auto out = workshop::tesseract(variant, "7");
        ASSERT_TRUE(out) << out.error();
        EXPECT_NE(out->find("\t" + cases[i].text), std::string::npos) << *out;
      }
      pids[i] = ocr_helper::testing::this_thread().child_pid().value_or(-1);
    });
  }
  for (auto& t : threads) t.join();
  std::sort(pids.begin(), pids.end());
  EXPECT_GT(pids.front(), 0);
  EXPECT_EQ(std::adjacent_find(pids.begin(), pids.end()), pids.end()) << "one child per thread";
}

}  // namespace
