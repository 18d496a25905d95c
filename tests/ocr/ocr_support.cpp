#include "ocr_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ocr_helper.hpp"
#include "test_paths.h"

extern char** environ;

namespace ocr_test {

const std::filesystem::path& text_fixtures() {
  static std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("mavrikon-ocr-fixtures-" + std::to_string(::getpid()));
    std::string cmd = std::string(MAVRIKON_PYTHON) + " " + MAVRIKON_TESTS_DIR + "/ocr/render_text.py " + d.string();
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("render_text.py failed");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      ("mavrikon-ocr-fixtures-" + std::to_string(::getpid())),
                                  ec);
    });
    return d;
  }();
  return dir;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

cv::Mat textured_template(int width, int height, unsigned seed) {
  cv::RNG rng(seed);
  cv::Mat noise(height, width, CV_8UC1);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::Mat smooth;
  cv::GaussianBlur(noise, smooth, cv::Size(0, 0), std::max(1.0, width / 20.0));
  cv::normalize(smooth, smooth, 60, 255, cv::NORM_MINMAX);
  cv::rectangle(smooth, cv::Rect(0, 0, width, height), cv::Scalar(250), std::max(1, width / 15));
  return smooth;
}

cv::Mat background(int width, int height, unsigned seed) {
  cv::RNG rng(seed);
  cv::Mat noise(height, width, CV_8UC1);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 40);
  return noise;
}

Child::Child(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = exe;
  std::vector<std::string> copies = args;
  argv.push_back(program.data());
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) throw std::runtime_error("spawn failed");
}

Child::~Child() {
  close_stdin();
  close_stdout();
  if (err_ >= 0) ::close(err_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool Child::write(const std::string& bytes) {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}
void Child::close_stdout() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

std::string Child::read(std::size_t n, std::chrono::milliseconds limit) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (got.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t r = ::read(out_, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

std::string Child::read_stderr() {
  std::string got;
  char buf[4096];
  ssize_t r;
  while ((r = ::read(err_, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(r));
  return got;
}

int Child::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string request(char kind, std::uint8_t mode, const std::string& payload) {
  std::string out;
  out.push_back(kind);
  out.push_back(static_cast<char>(mode));
  auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return out + payload;
}

PatientOcr::PatientOcr() {
  ocr_helper::testing::set_start_wait(std::chrono::seconds(120));
  ocr_helper::testing::set_call_limit(std::chrono::seconds(60));
}

PatientOcr::~PatientOcr() {
  ocr_helper::testing::set_start_wait(std::nullopt);
  ocr_helper::testing::set_call_limit(std::nullopt);
}

}  // namespace ocr_test
