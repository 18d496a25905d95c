#pragma once
// The daily summary upload: the thread "health-upload" sends finished, unsent days to the
// maker's API server in small batches and picks its next wait from the server's answer.
// Nothing is sent without a base URL and a credential; the credential is never logged,
// stored elsewhere or shown, and it only travels over https (plain http only to loopback).
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "health/health.hpp"

namespace YAML {
class Node;
}

namespace health::upload {

inline constexpr std::uint64_t FIRST_WAIT_SECS = 120;
inline constexpr std::uint64_t NORMAL_DELAY_SECS = 21600;
inline constexpr std::size_t MAX_SUMMARY_BYTES = 16384;
inline constexpr std::size_t MAX_BATCH_DAYS = 8;
inline constexpr std::size_t BATCH_BUDGET_BYTES = 64512;
inline constexpr int MAX_BATCHES = 3;
inline constexpr std::size_t MAX_ANSWER_BYTES = 65536;
inline constexpr const char* PATH = "/v1/health/daily";

// Where the server address and the credential come from. Each is read afresh at every
// cycle: MAVRIKON_API_URL, else config.yaml "api" -> "base_url"; MAVRIKON_API_TOKEN, else
// the private file "api-token" (mode 0600) in the data folder.
struct Config {
  std::optional<std::string> yaml_base_url;
  std::filesystem::path data_dir;
  // An extra certificate authority to trust beside the system's (test servers only).
  std::optional<std::filesystem::path> extra_ca_file;
  // Replaces the 30 s limit per request (tests of slow servers only).
  std::optional<std::chrono::milliseconds> request_time_limit;

  static Config from_yaml(const YAML::Node& document, std::filesystem::path data_dir);
};

struct Endpoint {
  std::string url;    // base URL without trailing "/" plus PATH
  std::string token;  // the bearer credential; never logged
};

// The address and credential to use, or nullopt when either is missing or unusable (a
// warning says why when a source exists but is refused; never the credential itself).
// `path` is the API path the base URL is joined with.
std::optional<Endpoint> endpoint(const Config& config, std::string_view path = PATH);
// Whether the sender can use the configuration as it stands (an https address, or plain http
// to this computer, and a credential a header can carry), and the reason for the window when
// it cannot. Reads the sources `endpoint` reads; logs nothing, never holds the credential.
struct Readiness {
  bool ready = false;
  std::string reason;  // empty when ready
};
Readiness readiness(const Config& config);
// The credential alone: MAVRIKON_API_TOKEN, else the private "api-token" file; nullopt when
// neither gives one a header can carry.
std::optional<std::string> credential(const Config& config);

// What the upload thread remembers between cycles.
struct State {
  std::optional<std::string> refused_digest;  // SHA-256 of the credential a 401 refused
  unsigned failures = 0;                      // consecutive transient failures
};

struct Sent {
  std::vector<Date> accepted;
  std::vector<std::pair<Date, std::string>> rejected;  // (day, field name)
};
struct CredentialRefused {};
struct RateLimited {
  std::uint64_t delay_secs;
};
struct Refused {
  std::string category;
};
struct Failed {
  std::string category;
};
using Outcome = std::variant<Sent, CredentialRefused, RateLimited, Refused, Failed>;

// One server answer as the client read it; nullopt stands for "no answer" (no connection,
// TLS or time-limit failure, a dropped or over-long body).
struct Answer {
  long status = 0;
  std::optional<std::string> retry_after;
  std::string body;          // at most MAX_ANSWER_BYTES
};

// The "retry-after" rule: whole seconds clamped to 60..86,400, else 3,600.
std::uint64_t retry_delay(const std::optional<std::string>& header);
Outcome read_answer(const std::optional<Answer>& answer, const std::vector<Date>& batch);

struct BatchDay {
  Date day;
  std::string json;  // the compact summary
};
struct Batch {
  std::vector<BatchDay> days;
  std::vector<Date> too_large;
};
// Takes days off the front of `pending` (oldest first) into one batch.
Batch build_batch(std::vector<SummarisedDay>& pending);

// One attempt; the delay in seconds before the next one.
std::uint64_t cycle(db::Database& db, const Config& config, State& state);

// Starts "health-upload": a 120 s wait, then cycles for ever. Never joined.
void start(std::shared_ptr<db::Database> db, Config config);

namespace testing {
// Replaces the waits of the upload thread (nullptr: real sleeps).
void set_sleep(health::testing::Sleep sleep);
}  // namespace testing

}  // namespace health::upload
