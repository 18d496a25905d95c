// The process entry: the first argument chooses the mode. Nothing (logging, configuration,
// resources) is set up before the mode is chosen.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "http.hpp"
#include "ocr_helper.hpp"
#include "process.hpp"
#include "shell/shell.hpp"
#include "system_info.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "vision.hpp"

namespace {

int ocr_helper_main(const std::vector<std::string>& args) { return ocr_helper::helper_main(args); }

// Prints {"app", "system", "vision"} and answers 0 only while the detector model is active.
int self_check() {
  auto service = vision::enabled::Vision::start();
  const bool active = service && (*service)->active();
  // A free map throughout: "app", "system", "vision", and the vision record's keys sorted
  // like every other inner object.
  util::json::Json report = util::json::Json::object();
  report["app"] = std::string(http::APP_VERSION);
  report["system"] = system_info::collect();
  report["vision"] = util::json::Json(vision::status());
  std::string text;
  try {
    text = util::json::dump_pretty(report);
  } catch (...) {
    text.clear();
  }
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return active ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  process::ignore_sigpipe();
  if (argc < 2) app::run(*shell::create());
  std::string_view first(argv[1]);
  if (first == "--ocr-helper") {
    std::vector<std::string> args;
    for (int i = 2; i < argc; ++i) {
      std::string_view arg(argv[i]);
      if (!util::is_valid_utf8(arg)) return 2;
      args.emplace_back(arg);
    }
    return ocr_helper_main(args);
  }
  if (first == "--self-check") return self_check();
  app::run(*shell::create());
}
