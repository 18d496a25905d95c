#pragma once
// The optional configuration file "config.yaml": read once at start-up into one document
// that the logger, the seeded settings, the update manager and the engine read from.
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <filesystem>
#include <string>

#include "logging.hpp"
#include "util/json.hpp"

namespace config {

inline constexpr std::size_t CONFIG_LIMIT = 1 << 20;  // 1 MiB

// The document, or null when the file is missing, unreadable, too large or not valid YAML.
// A missing file logs "Config file not found: {} — using defaults"; a syntax error logs one
// warning with its line and column; a relative path is never read (it would be the working
// directory's file).
YAML::Node load_config(const std::filesystem::path& path);
// The same for text already read (tests, and the loader itself).
YAML::Node parse_config(const std::string& text, const std::filesystem::path& origin);

// The document with the reason a file that is there was not used (not valid YAML, not UTF-8,
// unreadable or too large): start-up keeps it so the window can say why the file's values
// are missing. A missing file is no problem: built-in values are the designed default.
struct Loaded {
  YAML::Node document;
  std::optional<std::string> problem;
};
Loaded read_config(const std::filesystem::path& path);

// The key's value on a mapping, else null (a tagged value counts as the value).
YAML::Node key(const YAML::Node& doc, const std::string& name);

// The typed readers every reader of the file uses, so a value means the same wherever it is
// read. Plain scalars take their type from YAML's core schema: booleans are only
// true/True/TRUE and false/False/FALSE (`yes`, `on`, `no`, `off` are text), numbers are
// decimal, 0o octal or 0x hexadecimal integers and decimal floats with .inf and .nan;
// quoted or !!str-tagged scalars are text.
// A text scalar as written (numbers, booleans and null are not text), else none.
std::optional<std::string> text_value(const YAML::Node& node);
// A boolean scalar, else none.
std::optional<bool> boolean_value(const YAML::Node& node);
// An integer scalar within signed 64 bits, else none.
std::optional<long long> integer_value(const YAML::Node& node);
// An integer or float scalar as a float, else none.
std::optional<double> number_value(const YAML::Node& node);

// A section as the automations' settings take it: scalars by the same reading as above
// (null, booleans, integers within signed 64 bits, other numbers as floats with .inf and
// .nan kept, text), mappings as objects keyed by their keys' text, sequences as arrays;
// anything else is null.
util::json::Json to_json(const YAML::Node& node);

// The level of `log_level`: OFF, ERROR, WARN/WARNING, DEBUG, TRACE in any letter case with
// blanks around; anything else, or no text, is info.
logging::Level log_level(const YAML::Node& doc);

// The four start-up values that seed settings when absent.
// `log_level` as written (blanks and case kept), else "INFO".
std::string log_level_text(const YAML::Node& doc);
// `adb_device` text, else "" (the caller prefers ADB_DEVICE from the environment).
std::string adb_device(const YAML::Node& doc);
// `poll_interval` integer or floating point, else 1.0.
double poll_interval(const YAML::Node& doc);
// `click_jitter_px` integer >= 0, else 10.
long long click_jitter_px(const YAML::Node& doc);

// Installs the file logger in `log_dir` at the document's level; the error is the reason
// the log file could not be set up.
std::expected<void, std::string> init_logging(const YAML::Node& doc, const std::filesystem::path& log_dir);

}  // namespace config
