#pragma once
// Starts tests/health/api_server.py (a throw-away HTTPS server on 127.0.0.1 with its own
// certificate), queues its answers and reads back the requests it received.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "temp_dir.hpp"

namespace health_tests {

class ApiServer {
 public:
  // `plain`: the API port serves plain HTTP (loopback rules of the clients).
  explicit ApiServer(bool plain = false);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  std::string base_url() const {
    return (plain_ ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(api_port_);
  }
  std::filesystem::path ca_file() const { return folder_ / "cert.pem"; }
  // Answers for the next requests, in order; see api_server.py.
  void queue(const nlohmann::json& answers);
  // Every request received so far.
  nlohmann::json requests();

 private:
  testing_support::TempDir folder_;
  bool plain_ = false;
  int pid_ = -1;
  int stdin_fd_ = -1;
  int api_port_ = 0;
  int control_port_ = 0;
};

}  // namespace health_tests
