#include "config.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace config {
namespace {

constexpr std::string_view TARGET = "app_lib";

// Plain scalars take their type from YAML's core schema, as the document's writer meant:
// `log_level: 5` is a number, `log_level: "5"` is text.
enum class Type { Null, Bool, Int, Float, Text, Other };

const std::string STR_TAG = "tag:yaml.org,2002:str";
const std::string INT_TAG = "tag:yaml.org,2002:int";
const std::string FLOAT_TAG = "tag:yaml.org,2002:float";

bool all_of(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

bool plain_int(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    return all_of(s.substr(2), s[1] == 'o' ? "01234567" : "0123456789abcdefABCDEF");
  }
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return all_of(s, "0123456789");
}

bool plain_float(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  std::size_t i = 0, digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

Type type_of(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return Type::Null;
  if (!n.IsScalar()) return Type::Other;
  const std::string& tag = n.Tag();
  const std::string& v = n.Scalar();
  if (tag == "!" || tag == STR_TAG) return Type::Text;  // quoted, or explicitly text
  if (tag == INT_TAG) return Type::Int;
  if (tag == FLOAT_TAG) return Type::Float;
  if (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL") return Type::Null;
  if (v == "true" || v == "True" || v == "TRUE" || v == "false" || v == "False" || v == "FALSE") return Type::Bool;
  if (plain_int(v)) return Type::Int;
  if (plain_float(v) || v == ".nan" || v == ".NaN" || v == ".NAN") return Type::Float;
  return Type::Text;
}

std::optional<std::string> text(const YAML::Node& n) {
  if (type_of(n) != Type::Text) return std::nullopt;
  return n.Scalar();
}

// An integer scalar as a signed 64-bit value (none when out of range).
std::optional<long long> integer(const YAML::Node& n) {
  if (type_of(n) != Type::Int) return std::nullopt;
  std::string_view s = n.Scalar();
  bool negative = false;
  int base = 10;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    base = s[1] == 'o' ? 8 : 16;
    s.remove_prefix(2);
  }
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto max = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  if (magnitude > max + (negative ? 1 : 0)) return std::nullopt;
  if (negative) return magnitude == max + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
  return static_cast<long long>(magnitude);
}

std::optional<double> number(const YAML::Node& n) {
  Type t = type_of(n);
  if (t == Type::Int) {
    if (auto i = integer(n)) return static_cast<double>(*i);
    try {
      return n.as<double>();
    } catch (const YAML::Exception&) {
      return std::nullopt;
    }
  }
  if (t != Type::Float) return std::nullopt;
  std::string v = n.Scalar();
  std::string_view body = v;
  bool negative = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (body == ".nan" || body == ".NaN" || body == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  double d = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return negative ? -d : d;
}

}  // namespace

namespace {

YAML::Node parse(const std::string& text, const std::filesystem::path& origin, std::optional<std::string>& problem) {
  try {
    return YAML::Load(text);
  } catch (const YAML::ParserException& e) {
    problem = fmt::format("is not valid YAML (line {}, column {}): {}", e.mark.line + 1, e.mark.column + 1, e.msg);
  } catch (const YAML::Exception& e) {
    problem = fmt::format("could not be parsed: {}", e.msg);
  }
  logging::warn(TARGET, "Config file {} {} — using defaults", origin.string(), *problem);
  return YAML::Node();
}

}  // namespace

YAML::Node parse_config(const std::string& text, const std::filesystem::path& origin) {
  std::optional<std::string> problem;
  return parse(text, origin, problem);
}

Loaded read_config(const std::filesystem::path& path) {
  Loaded out;
  struct stat st{};
  // A relative path would name the working directory's file, which is never a resource.
  if (!path.is_absolute() || ::stat(path.c_str(), &st) != 0) {
    logging::warn(TARGET, "Config file not found: {} — using defaults", path.string());
    return out;
  }
  std::string content;
  auto read = util::fs::read_file_limited(path, CONFIG_LIMIT);
  if (!read) {
    out.problem = fmt::format("could not be read: {}", read.error());
    logging::warn(TARGET, "Config file could not be read: {} — using defaults", read.error());
  } else if (!util::is_valid_utf8(*read)) {
    out.problem = "is not valid UTF-8 text";
    logging::warn(TARGET, "Config file {} is not valid UTF-8 — using defaults", path.string());
  } else {
    content = std::move(*read);
  }
  if (content.empty()) return out;
  out.document = parse(content, path, out.problem);
  return out;
}

YAML::Node load_config(const std::filesystem::path& path) { return read_config(path).document; }

YAML::Node key(const YAML::Node& doc, const std::string& name) {
  if (!doc.IsMap()) return YAML::Node();
  const YAML::Node& d = doc;
  YAML::Node v = d[name];
  if (!v.IsDefined()) return YAML::Node();
  return v;
}

logging::Level log_level(const YAML::Node& doc) {
  auto t = text(key(doc, "log_level"));
  if (!t) return logging::Level::Info;
  std::string word = util::to_upper_ascii(util::trim(*t));
  if (word == "OFF") return logging::Level::Off;
  if (word == "ERROR") return logging::Level::Error;
  if (word == "WARN" || word == "WARNING") return logging::Level::Warn;
  if (word == "DEBUG") return logging::Level::Debug;
  if (word == "TRACE") return logging::Level::Trace;
  return logging::Level::Info;
}

std::string log_level_text(const YAML::Node& doc) { return text(key(doc, "log_level")).value_or("INFO"); }

std::optional<std::string> text_value(const YAML::Node& node) { return text(node); }

std::optional<bool> boolean_value(const YAML::Node& node) {
  if (type_of(node) != Type::Bool) return std::nullopt;
  const std::string& v = node.Scalar();
  return v == "true" || v == "True" || v == "TRUE";
}

std::optional<long long> integer_value(const YAML::Node& node) { return integer(node); }

std::optional<double> number_value(const YAML::Node& node) { return number(node); }

util::json::Json to_json(const YAML::Node& node) {
  using util::json::Json;
  if (!node.IsDefined()) return nullptr;
  if (node.IsMap()) {
    Json out = Json::object();
    for (const auto& kv : node) {
      if (!kv.first.IsScalar()) continue;
      out[kv.first.Scalar()] = to_json(kv.second);
    }
    return out;
  }
  if (node.IsSequence()) {
    Json out = Json::array();
    for (const auto& item : node) out.push_back(to_json(item));
    return out;
  }
  switch (type_of(node)) {
    case Type::Bool:
      return *boolean_value(node);
    case Type::Int:
      if (auto i = integer(node)) return *i;
      [[fallthrough]];
    case Type::Float:
      if (auto d = number(node)) return *d;
      return nullptr;
    case Type::Text:
      return node.Scalar();
    default:
      return nullptr;
  }
}

std::string adb_device(const YAML::Node& doc) { return text(key(doc, "adb_device")).value_or(""); }

double poll_interval(const YAML::Node& doc) { return number(key(doc, "poll_interval")).value_or(1.0); }

long long click_jitter_px(const YAML::Node& doc) {
  auto i = integer(key(doc, "click_jitter_px"));
  if (!i || *i < 0) return 10;
  return *i;
}

std::expected<void, std::string> init_logging(const YAML::Node& doc, const std::filesystem::path& log_dir) {
  if (auto r = util::fs::create_private_dir(log_dir); !r) return std::unexpected(r.error());
  auto sink = logging::open_file_sink(log_dir);
  if (!sink) return std::unexpected(sink.error());
  logging::set_level(log_level(doc));
  logging::set_sink(std::move(*sink));
  return {};
}

}  // namespace config
