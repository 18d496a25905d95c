#include "ocr_helper.hpp"

namespace ocr_helper {

int helper_main(const std::vector<std::string>& args) { return args.size() == 3 ? 1 : 2; }

}  // namespace ocr_helper
