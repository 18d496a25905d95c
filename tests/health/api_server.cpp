/*
 * Runs the Python server as a child process that the tests reach in two ways: pipes on its
 * standard input and output, and a plain HTTP control port. The constructor forks, then blocks
 * until the child prints a line with both port numbers, so the URL and the control calls have
 * ports once it returns. The child's input stays open until the destructor closes it.
 */
#include "api_server.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include "test_paths.h"

namespace health_tests {
namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::string control(int port, const std::string& path, const std::string* body) {
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  std::string out;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  if (body) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
  CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) throw std::runtime_error(std::string("control request failed: ") + curl_easy_strerror(rc));
  return out;
}

}  // namespace

ApiServer::ApiServer(bool plain) : plain_(plain) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::string script = std::string(MAVRIKON_TESTS_DIR) + "/health/api_server.py";
  std::string folder = folder_.path().string();
  pid_ = fork();
  if (pid_ == 0) {
    // The copies made by dup2 lack the close-on-exec flag, so these two ends stay open across
    // execv.
    dup2(in[0], 0);
    dup2(out[1], 1);
    const char* argv[] = {MAVRIKON_PYTHON, script.c_str(), folder.c_str(), plain ? "--plain" : nullptr, nullptr};
    execv(MAVRIKON_PYTHON, const_cast<char* const*>(argv));
    _exit(127);
  }
  close(in[0]);
  // With this copy closed, a child that dies before printing gives end of file, which stops the
  // read loop below.
  close(out[1]);
  stdin_fd_ = in[1];
  std::string line;
  char ch;
  while (line.size() < 200 && read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  close(out[0]);
  if (std::sscanf(line.c_str(), "PORTS %d %d", &api_port_, &control_port_) != 2)
    throw std::runtime_error("api_server.py did not start: " + line);
}

ApiServer::~ApiServer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);  // the server ends when its input closes
  if (pid_ > 0) {
    int status = 0;
    // 200 polls of 10 ms leave about 2 seconds for a normal exit before the kill.
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
}

void ApiServer::queue(const nlohmann::json& answers) {
  std::string body = answers.dump();
  control(control_port_, "/answers", &body);
}

nlohmann::json ApiServer::requests() { return nlohmann::json::parse(control(control_port_, "/requests", nullptr)); }

}  // namespace health_tests
