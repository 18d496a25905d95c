#pragma once
// Shared pieces of the OCR tests: environment overrides, rendered text fixtures, textured
// templates, and a child process driven over raw pipes.
#include <sys/types.h>

#include <opencv2/core.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "scoped_env.hpp"

namespace ocr_test {

// Sets (or unsets) an environment variable for the object's life.
using EnvVar = testing_support::ScopedEnv;

// The folder of text images rendered once per test program by render_text.py.
const std::filesystem::path& text_fixtures();
std::string read_file(const std::filesystem::path& path);

// A deterministic template with texture (blurred noise with a bright frame).
cv::Mat textured_template(int width, int height, unsigned seed);
// A dark, gently textured frame of the given size.
cv::Mat background(int width, int height, unsigned seed);

// A child with its standard streams piped.
class Child {
 public:
  Child(const std::string& exe, const std::vector<std::string>& args,
        const std::vector<std::string>& extra_env = {});
  ~Child();
  bool write(const std::string& bytes);
  void close_stdin();
  void close_stdout();
  // Exactly n bytes within the time limit, or what arrived before the end or the limit.
  std::string read(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
  std::string read_stderr();
  // The exit code, or -1 when it was killed by a signal or did not end within the limit.
  int wait(std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
};

std::string request(char kind, std::uint8_t mode, const std::string& payload);

// For cases that check who answers and what it reads, not how fast: a loaded machine may take
// longer than the product's allowances to load the helper child or to read.
struct PatientOcr {
  PatientOcr();
  ~PatientOcr();
  PatientOcr(const PatientOcr&) = delete;
  PatientOcr& operator=(const PatientOcr&) = delete;
};

}  // namespace ocr_test
