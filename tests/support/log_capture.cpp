#include "log_capture.hpp"

namespace testing_support {

struct LogCapture::Sink : logging::Sink {
  mutable std::mutex mutex;
  std::vector<CapturedRecord> records;
  void write(const logging::Record& r) override {
    std::lock_guard<std::mutex> l(mutex);
    records.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
};

LogCapture::LogCapture(logging::Level level) : sink_(std::make_shared<Sink>()), previous_(logging::level()) {
  logging::set_sink(sink_);
  logging::set_level(level);
}

LogCapture::~LogCapture() {
  logging::set_sink(nullptr);
  logging::set_level(previous_);
}

std::vector<CapturedRecord> LogCapture::records() const {
  std::lock_guard<std::mutex> l(sink_->mutex);
  return sink_->records;
}

bool LogCapture::contains(const std::string& text) const {
  for (const auto& r : records())
    if (r.message.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace testing_support
