#pragma once
// Installs a sink that keeps every record in memory while the object lives.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging.hpp"

namespace testing_support {

struct CapturedRecord {
  logging::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  explicit LogCapture(logging::Level level = logging::Level::Trace);
  ~LogCapture();
  std::vector<CapturedRecord> records() const;
  // True when some record's message contains the text.
  bool contains(const std::string& text) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  logging::Level previous_;
};

}  // namespace testing_support
