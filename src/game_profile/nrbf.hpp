#pragma once
// The game's save: one gzip member holding a .NET binary-formatter object graph. Decoding
// checks the whole graph within fixed limits; selection turns root members into JSON.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "util/json.hpp"

namespace game_profile::nrbf {

using Json = util::json::Json;

inline constexpr std::size_t MAX_COMPRESSED = 16u << 20;
inline constexpr std::size_t MAX_DECODED = 16u << 20;
inline constexpr std::size_t MAX_RECORDS = 250000;
inline constexpr int MAX_DEPTH = 100;
inline constexpr std::size_t MAX_BUDGET = 250000;
inline constexpr std::size_t MAX_ARRAY_ELEMENTS = 250000;
inline constexpr std::size_t MAX_OBJECTS = 250000;
inline constexpr std::size_t MAX_STRING = 16u << 20;
inline constexpr std::size_t MAX_EXPANSIONS = 1000000;
// JSON text that all selections of one save may produce together; a string shared by many
// references counts once per reference.
inline constexpr std::size_t MAX_EXPANDED_TEXT = 64u << 20;

struct ArrayNode;
struct ClassNode;

// A reference to another object by id.
struct Ref {
  std::int32_t id;
};

// One decoded value. Strings, arrays and classes are shared between the object table and the
// parent that holds them inline, so a big string is stored once.
using Node = std::variant<Json, std::shared_ptr<const std::string>, Ref, std::shared_ptr<const ArrayNode>,
                          std::shared_ptr<const ClassNode>>;

struct ArrayNode {
  std::vector<Node> elements;
  std::vector<std::uint32_t> shape;
  std::vector<std::int32_t> lower_bounds;
};

struct ClassNode {
  std::string name;
  std::map<std::string, Node> members;
};

struct Member {
  std::string name;
  std::uint8_t kind = 0;
  int primitive = -1;  // for kinds 0 and 7
};

struct Schema {
  std::string name;
  std::vector<Member> members;
};

// The decoder's state; kept inside a Decoded so that selection can follow references.
class Reader {
 public:
  explicit Reader(std::vector<std::uint8_t> data) : data_(std::move(data)) {}

  std::expected<void, std::string> run(std::int32_t& root_id);
  std::expected<Json, std::string> expand(const Node& node, std::unordered_set<std::int32_t>& path, int depth);

  const std::unordered_map<std::int32_t, Node>& objects() const { return objects_; }
  std::size_t size() const { return data_.size(); }

 private:
  struct NullRun {
    std::uint32_t count;
  };
  struct End {};
  struct Library {};
  using Record = std::variant<Node, NullRun, End, Library>;

  std::expected<std::uint8_t, std::string> byte();
  std::expected<std::int32_t, std::string> int32();
  std::expected<const std::uint8_t*, std::string> read(std::size_t n);
  std::expected<std::string, std::string> string();
  std::expected<std::uint32_t, std::string> count();
  std::expected<void, std::string> budget(std::uint64_t n);
  std::expected<void, std::string> additional(Member& m);
  std::expected<Record, std::string> record(int depth);
  std::expected<Node, std::string> members(std::int32_t id, const Schema& schema, int depth);
  std::expected<Node, std::string> array(std::int32_t id, std::uint64_t total, int primitive,
                                         std::vector<std::uint32_t> shape, std::vector<std::int32_t> lower,
                                         int depth);
  std::expected<Json, std::string> primitive(int type);
  std::expected<Node, std::string> put(std::int32_t id, Node node);
  std::expected<void, std::string> validate(const Node& node) const;
  std::expected<void, std::string> charge_text(std::size_t n);

  std::vector<std::uint8_t> data_;
  std::unordered_map<std::int32_t, Node> objects_;
  std::unordered_map<std::int32_t, std::shared_ptr<const Schema>> classes_;
  std::unordered_set<std::int32_t> libraries_;
  std::size_t cursor_ = 0;
  std::size_t budget_ = 0;
  std::size_t records_ = 0;
  std::size_t expansions_ = 0;
  std::size_t expanded_text_ = 0;

  friend class Decoded;
};

class Decoded {
 public:
  // A JSON object (keys sorted) of each listed name the root has, expanded; names the root
  // lacks are left out.
  std::expected<Json, std::string> select(const std::vector<std::string>& names);

  std::size_t decoded_bytes() const { return decoded_bytes_; }
  std::size_t root_members() const { return root_.size(); }
  std::size_t object_count() const { return reader_->objects().size(); }
  std::int32_t root_id() const { return root_id_; }

 private:
  friend std::expected<Decoded, std::string> decode(std::string_view bytes);
  std::unique_ptr<Reader> reader_;
  std::map<std::string, Node> root_;
  std::size_t decoded_bytes_ = 0;
  std::int32_t root_id_ = 0;
};

std::expected<Decoded, std::string> decode(std::string_view bytes);

}  // namespace game_profile::nrbf
