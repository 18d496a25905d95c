#include "util/json.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace util::json {
namespace {

// Builds the document itself so that depth and duplicate keys are checked before anything
// is stored, and parsing stops at the first fault.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit StrictBuilder(const ParseOptions& o) : options_(o) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override {
    bool strict = options_.reject_duplicates;
    if (options_.rejects_duplicates_in) {
      // Both arms must be views: with a string on one side the view would bind to a temporary copy.
      std::string_view under =
          !stack_.empty() && stack_.back().value.is_object() ? std::string_view(stack_.back().key) : std::string_view();
      strict = options_.rejects_duplicates_in(stack_.size(), under);
    }
    return open(Json::object(), strict);
  }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (f.strict && f.value.contains(k)) return fail(fmt::format("duplicate key \"{}\"", k));
    f.key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array(), false); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error_.empty()) {
      std::string what = ex.what();
      // nlohmann's messages start with "[json.exception.parse_error.101] "
      auto p = what.find("] ");
      error_ = fmt::format("invalid JSON at byte {}: {}", position, p == std::string::npos ? what : what.substr(p + 2));
    }
    return false;
  }

  const std::string& error() const { return error_; }
  Json take() { return std::move(root_); }

 private:
  struct Frame {
    Json value;
    std::string key;
    bool strict;  // repeated keys refused
  };

  bool put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_object()) {
      f.value[f.key] = std::move(v);
    } else {
      f.value.push_back(std::move(v));
    }
    return true;
  }
  bool open(Json v, bool strict) {
    if (stack_.size() >= options_.max_depth) return fail(fmt::format("nested deeper than {} levels", options_.max_depth));
    stack_.push_back(Frame{std::move(v), {}, strict});
    return true;
  }
  bool close() {
    Json v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }
  bool fail(std::string why) {
    error_ = "invalid JSON: " + why;
    return false;
  }

  ParseOptions options_;
  std::vector<Frame> stack_;
  Json root_;
  std::string error_;
};

}  // namespace

std::expected<Json, std::string> parse(std::string_view text, const ParseOptions& options) {
  StrictBuilder builder(options);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("invalid JSON: ") + e.what());
  }
  if (!ok) return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take();
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const Ordered& value) { return value.dump(-1, ' ', false, Ordered::error_handler_t::replace); }
std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::optional<std::string> get_string(const Json& o, std::string_view key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
std::optional<bool> get_bool(const Json& o, std::string_view key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}
std::optional<std::int64_t> get_int(const Json& o, std::string_view key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}
std::optional<double> get_number(const Json& o, std::string_view key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace util::json
