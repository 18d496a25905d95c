// The upload's reading of a server answer: the Retry-After rule stays within its clamp, and any
// status, header and body give one of the outcomes.
#include "fuzz.hpp"
#include "health/upload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  // First line: the Retry-After value; second: the status; the rest: the body.
  std::string_view header = input.substr(0, input.find('\n'));
  std::string_view rest = header.size() < input.size() ? input.substr(header.size() + 1) : std::string_view();
  std::string_view status_line = rest.substr(0, rest.find('\n'));
  std::string_view body = status_line.size() < rest.size() ? rest.substr(status_line.size() + 1) : std::string_view();

  std::uint64_t delay = health::upload::retry_delay(std::string(header));
  FUZZ_CHECK(delay == 3600 || (delay >= 60 && delay <= 86400));
  FUZZ_CHECK(health::upload::retry_delay(std::nullopt) == 3600);

  long status = 0;
  for (char c : status_line.substr(0, 4))
    if (c >= '0' && c <= '9') status = status * 10 + (c - '0');
  health::upload::Answer answer{status, std::string(header), std::string(body)};
  std::vector<health::Date> batch;
  if (auto d = health::parse_date("2026-12-15")) batch.push_back(*d);
  (void)health::upload::read_answer(answer, batch);
  (void)health::upload::read_answer(std::nullopt, batch);
  return 0;
}
