#include "resources.hpp"

namespace resources {
void init(const host::AppHandle&) {}
std::optional<stdfs::path> model_dir() { return std::nullopt; }
std::optional<stdfs::path> template_dir() { return std::nullopt; }
stdfs::path config_path() { return "config.yaml"; }
stdfs::path app_data_dir(const host::AppHandle&) { return "data"; }
std::optional<stdfs::path> ocr_dir() { return std::nullopt; }
stdfs::path resolve_path(const stdfs::path& p) { return p; }
process::Command tesseract_command() { return process::Command{"tesseract", {}, {{"OMP_THREAD_LIMIT", "1"}}, {}, {}}; }
stdfs::path conventional_path(stdfs::path p) { return p; }
std::vector<stdfs::path> dev_roots() { return {}; }
std::optional<stdfs::path> dev_existing(const stdfs::path&, Kind) { return std::nullopt; }
std::optional<stdfs::path> env_existing(std::string_view, Kind) { return std::nullopt; }
bool exists_as(const stdfs::path&, Kind) { return false; }
namespace testing {
void reset() {}
void set_executable(stdfs::path) {}
}  // namespace testing
}  // namespace resources
