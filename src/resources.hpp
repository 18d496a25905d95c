#pragma once
// Where the program's resources are: the resource folder the desktop shell knows, the
// environment overrides, and — only in a build run from its own build tree — the source
// tree recorded at build time. The working directory is never searched.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host.hpp"
#include "process.hpp"

namespace resources {

namespace stdfs = std::filesystem;

// The folder of the source tree that holds the program's resources in a development build
// (config.yaml, templates, ocr, model-runtime, platform-tools, scrcpy).
inline constexpr std::string_view SHELL_PROJECT_DIR = "resources";

enum class Kind { Dir, File };

// Fills the four write-once locations (OCR folder, model folder, configuration file,
// template folder) and logs what it found. Run once at start-up before anything reads them.
void init(const host::AppHandle& app);

// The locations init found (unset when it found none, or before init).
std::optional<stdfs::path> model_dir();
std::optional<stdfs::path> template_dir();

// The configuration file: init's choice, else "config.yaml" in the development roots, else
// the relative path "config.yaml" (which the configuration loader never reads).
stdfs::path config_path();

// QUARNIX_DATA_DIR verbatim, else the shell's per-application data folder, else "data" in
// the development roots, else the relative path "data". QUARNIX_DATA_DIR set to the empty
// text is refused with the reason.
std::expected<stdfs::path, std::string> app_data_dir(const host::AppHandle& app);

// The OCR runtime folder: init's choice, else "ocr" in the development roots.
std::optional<stdfs::path> ocr_dir();

// Resolves a resource-relative path: absolute paths unchanged; "config.yaml" to
// config_path(); "templates/..." into the template folder when known; else the first
// development root holding it as a file; else the empty path, which names no file (nothing
// is read from the working directory).
stdfs::path resolve_path(const stdfs::path& path);

// For a line saying a resource is missing: the full path it would have (a template inside the
// known template folder), else the relative path and the places it was looked for; never empty.
std::string where_looked(const stdfs::path& path);

// The tesseract command ready for the caller's arguments: QUARNIX_TESSERACT verbatim (also
// when empty), else
// "tesseract" in the OCR folder when present, else "tesseract" from PATH; OMP_THREAD_LIMIT=1;
// "--tessdata-dir" when the OCR folder carries tessdata/eng.traineddata.
process::Command tesseract_command();

// Linux paths pass unchanged (the form exists for paths written on other systems).
stdfs::path conventional_path(stdfs::path path);

// ---- the lookups underneath (exposed for tests and the device link) --------------------

// The development roots, in order, computed afresh: empty unless this executable lies in
// the build tree or the source tree it was built from.
std::vector<stdfs::path> dev_roots();
// The first development root R with R/relative existing as the kind.
std::optional<stdfs::path> dev_existing(const stdfs::path& relative, Kind kind);
// The variable's value when it names an existing path of the kind; a set variable that
// does not logs "{} is set but does not resolve to an existing path: {}".
std::optional<stdfs::path> env_existing(std::string_view variable, Kind kind);
bool exists_as(const stdfs::path& path, Kind kind);

namespace testing {
// Forgets init's locations so a test can run init again (the old values are leaked, as
// readers may still hold them).
void reset();
// Treats `exe` as this executable's path for dev_roots (empty: the real one).
void set_executable(stdfs::path exe);
// Treats these as the recorded source and build trees (empty: the recorded ones).
void set_trees(stdfs::path source, stdfs::path build);
}  // namespace testing

}  // namespace resources
