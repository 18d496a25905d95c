#include <cmath>
#include <set>
#include <string>

#include <fmt/format.h>

#include "commands.hpp"
#include "util/text.hpp"
#include "workshop.hpp"

namespace commands {

namespace {

constexpr std::size_t TEXT_LIST_MAX_BYTES = 4096;
constexpr std::size_t TEXT_LIST_ITEM_MAX_BYTES = 120;
constexpr std::size_t PRIORITIES_MAX_ENTRIES = 48;

const Json* descriptor_for(const Json& schema, const std::string& key) {
  if (!schema.is_array()) return nullptr;
  for (const auto& d : schema)
    if (d.is_object()) {
      auto it = d.find("key");
      if (it != d.end() && it->is_string() && it->get_ref<const std::string&>() == key) return &d;
    }
  return nullptr;
}

std::string type_of(const Json& descriptor) {
  auto it = descriptor.find("type");
  return it != descriptor.end() && it->is_string() ? it->get<std::string>() : "text";
}

// The options array when it holds at least one entry.
const Json* options_of(const Json& descriptor) {
  auto it = descriptor.find("options");
  if (it == descriptor.end() || !it->is_array() || it->empty()) return nullptr;
  return &*it;
}

const Json& option_value(const Json& option) {
  static const Json NONE = nullptr;
  if (!option.is_object()) return NONE;
  auto it = option.find("value");
  return it == option.end() ? NONE : *it;
}

bool valid_number(const Json& d, const Json& v) {
  if (!v.is_number()) return false;
  double x = v.get<double>();
  if (!std::isfinite(x)) return false;
  if (auto min = d.find("min"); min != d.end() && min->is_number() && x < min->get<double>()) return false;
  if (auto max = d.find("max"); max != d.end() && max->is_number() && x > max->get<double>()) return false;
  // Only a step written as the integer 1 asks for whole numbers; 2.0 still is one.
  if (auto step = d.find("step"); step != d.end() && step->is_number_integer() && *step == 1 && x != std::floor(x))
    return false;
  return true;
}

bool valid_select(const Json& d, const Json& v) {
  const Json* options = options_of(d);
  if (!options) return false;
  // The integer 2 and the number 2.0 are different values; signed and unsigned integers are not.
  for (const auto& o : *options)
    if (option_value(o) == v && option_value(o).is_number_float() == v.is_number_float()) return true;
  return false;
}

bool valid_text_list(const std::string& text) {
  if (text.size() > TEXT_LIST_MAX_BYTES) return false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(",\n", start);
    if (end == std::string::npos) end = text.size();
    std::string_view piece(text.data() + start, end - start);
    std::string_view trimmed = util::trim_unicode(piece);
    if (!trimmed.empty()) {
      if (trimmed.size() > TEXT_LIST_ITEM_MAX_BYTES) return false;
      std::string without_tabs;
      for (char c : piece)
        if (c != '\t') without_tabs.push_back(c);
      if (has_control_character(without_tabs)) return false;
    }
    start = end + 1;
  }
  return true;
}

bool valid_priorities(const Json& d, const Json& v) {
  if (!v.is_object() || v.size() > PRIORITIES_MAX_ENTRIES) return false;
  const Json* options = options_of(d);
  if (!options) return false;
  std::set<std::string> known;
  for (const auto& o : *options)
    if (option_value(o).is_string()) known.insert(workshop::normalize_name(option_value(o).get<std::string>()));
  std::set<std::string> seen;
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string name = workshop::normalize_name(it.key());
    if (!seen.insert(name).second || !known.count(name)) return false;
    // Whole JSON integers only: 5.0 is refused like 5.5.
    const Json& w = it.value();
    if (!w.is_number_integer()) return false;
    bool in_range = w.is_number_unsigned() ? w.get<std::uint64_t>() - 1 < 10
                                           : w.get<std::int64_t>() >= 1 && w.get<std::int64_t>() <= 10;
    if (!in_range) return false;
  }
  return true;
}

bool valid_value(const Json& d, const Json& v) {
  std::string type = type_of(d);
  if (type == "bool") return v.is_boolean();
  if (type == "number") return valid_number(d, v);
  if (type == "select") return valid_select(d, v);
  if (type == "text_list") return v.is_string() && valid_text_list(v.get_ref<const std::string&>());
  if (type == "upgrade_priorities") return valid_priorities(d, v);
  return v.is_string();
}

// The patch's number first, else the descriptor's current value when that is a number.
std::optional<double> numeric_value(const Json& patch, const Json& schema, const std::string& key) {
  if (auto it = patch.find(key); it != patch.end() && it->is_number()) return it->get<double>();
  if (const Json* d = descriptor_for(schema, key))
    if (auto v = d->find("value"); v != d->end() && v->is_number()) return v->get<double>();
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> validate_automation_settings(const Json& patch, const Json& schema) {
  if (!patch.is_object()) return std::unexpected(std::string("Invalid settings"));
  // Keys in byte order, so the message names the same key on every call.
  std::set<std::string> keys;
  for (auto it = patch.begin(); it != patch.end(); ++it) keys.insert(it.key());
  for (const auto& key : keys) {
    const Json* d = descriptor_for(schema, key);
    if (!d) return std::unexpected(fmt::format("Unknown setting: {}", key));
    if (!valid_value(*d, patch.at(key))) return std::unexpected(fmt::format("Invalid value for {}", key));
  }
  auto low = numeric_value(patch, schema, "claim_delay_min");
  auto high = numeric_value(patch, schema, "claim_delay_max");
  if (low && high && *low > *high) return std::unexpected(std::string("Claim Delay Min must not exceed Claim Delay Max"));
  return {};
}

}  // namespace commands
