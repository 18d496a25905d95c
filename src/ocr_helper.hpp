#pragma once
// The OCR helper child: this same executable started with "--ocr-helper".
#include <string>
#include <vector>

namespace ocr_helper {

// Serves OCR requests on standard input and output; answers the process exit code.
int helper_main(const std::vector<std::string>& args);

}  // namespace ocr_helper
