#pragma once
// The game's plain JSON tool export, written for community tools when the save itself is
// encrypted: checked, mapped onto the save's root field names, and summarised.
// (`export` is a C++ keyword, hence the namespace's trailing underscore.)
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace game_profile::export_ {

using Json = util::json::Json;
using Ordered = util::json::Ordered;

inline constexpr std::size_t MAX_BYTES = 16u << 20;
inline constexpr std::size_t MAX_NESTING = 128;

// The 72 members of the save's root object that the profile reads, in selection order.
const std::vector<std::string>& root_field_names();

// What travels with a profile built from, or carrying, a tool export.
struct ToolExport {
  std::string sha256;
  std::uint64_t bytes = 0;
  std::optional<std::int64_t> export_version;
  std::optional<std::string> exported_at;
  std::string acquired_at;

  Json to_json() const;        // keys sorted, for the window and the profile
  Ordered to_ordered() const;  // declared order, for the device manifest
  // "sha256", "bytes" and "acquired_at" are required; the other two may be absent or null.
  static std::expected<ToolExport, std::string> from_json(const Json& value);
  static std::expected<ToolExport, std::string> from_json(const Ordered& value);
  bool operator==(const ToolExport&) const = default;
};

// The export's top-level object (keys ordered byte-wise, a repeated key keeps its last value).
std::expected<Json, std::string> root(std::string_view bytes);

struct Fields {
  Json root;               // root field name to value, shaped like a decoded save's
  std::size_t keys = 0;    // top-level keys of the export, dropped ones included
};
std::expected<Fields, std::string> fields(std::string_view bytes);

std::expected<ToolExport, std::string> inspect(std::string_view bytes, std::string_view acquired_at);

// inspect and fields together on one parse of the bytes, with inspect's errors first.
struct Read {
  ToolExport meta;
  Fields fields;
};
std::expected<Read, std::string> read(std::string_view bytes, std::string_view acquired_at);

}  // namespace game_profile::export_
