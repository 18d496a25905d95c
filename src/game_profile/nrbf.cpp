/*
 * Turns a gzip-compressed .NET binary serialization stream into JSON for chosen members of its
 * root object. decode() inflates the bytes, then Reader::run reads records until the end record,
 * filling a table of objects keyed by ID. Nodes in that table may hold bare references, which are
 * checked only after the last record because they can point forward. Decoded keeps the reader
 * alive so that select() can expand root members later, following references through the table.
 * The cursor and the record, collection and expansion counters live in the Reader, so each limit
 * bounds the running total and not a single call.
 */
#include "game_profile/nrbf.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "util/gzip.hpp"
#include "util/text.hpp"

namespace game_profile::nrbf {

namespace {

constexpr std::string_view ROOT_CLASS = "SaveLoad+PlayerData";
// Matched as a prefix, since the serialized name goes on with the element type in brackets.
constexpr std::string_view LIST_CLASS = "System.Collections.Generic.List`1";

// The result converts to any std::expected with a string error, whatever its value type.
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// An upper bound of a leaf's JSON text length, for the expansion output budget.
std::size_t text_size(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return v.get_ref<const std::string&>().size() + 2;
    // Leaf objects are the one-key wrappers made by primitive(). The longest, a $timespan_ticks
    // with a 20-character number, takes 40 characters.
    case Json::value_t::object: return 48;
    case Json::value_t::null:
    case Json::value_t::boolean: return 5;
    // Fits a 20-digit integer and the longest shortest-form double, such as
    // -1.7976931348623157e+308 at 24 characters.
    default: return 24;
  }
}

}  // namespace

// ---- reading ---------------------------------------------------------------------------

std::expected<const std::uint8_t*, std::string> Reader::read(std::size_t n) {
  // The cursor never passes the end of the data, so this subtraction cannot wrap, while cursor_ +
  // n could for a huge n. The returned pointer refers into data_ and is not a copy.
  if (data_.size() - cursor_ < n) return std::unexpected(fmt::format("Truncated save record at byte {}", cursor_));
  const std::uint8_t* p = data_.data() + cursor_;
  cursor_ += n;
  return p;
}

std::expected<std::uint8_t, std::string> Reader::byte() {
  auto p = read(1);
  if (!p) return std::unexpected(std::move(p.error()));
  return **p;
}

std::expected<std::int32_t, std::string> Reader::int32() {
  auto p = read(4);
  if (!p) return std::unexpected(std::move(p.error()));
  std::uint32_t v;
  // Copying avoids a misaligned load, as records start at arbitrary offsets. The bytes are taken
  // in host order, so the little-endian stream needs a little-endian host.
  std::memcpy(&v, *p, 4);
  return static_cast<std::int32_t>(v);
}

std::expected<std::string, std::string> Reader::string() {
  // The length prefix holds seven bits per byte, lowest group first, with the high bit meaning
  // that more follow. Bytes AC 02 give 0x2C + (2 << 7) = 44 + 256 = 300.
  std::uint64_t length = 0;
  for (int i = 0; i < 5; ++i) {
    auto b = byte();
    if (!b) return std::unexpected(std::move(b.error()));
    // The fifth byte supplies bits 28 and up. A limit of 7 keeps the length within 31 bits and
    // also rules out another continuation bit, so the loop cannot end in mid-prefix.
    if (i == 4 && *b > 7) return fail("Invalid string length");
    length |= static_cast<std::uint64_t>(*b & 0x7f) << (7 * i);
    if (!(*b & 0x80)) break;
  }
  if (length > MAX_STRING) return fail("Save string too large");
  auto p = read(static_cast<std::size_t>(length));
  if (!p) return std::unexpected(std::move(p.error()));
  std::string_view text(reinterpret_cast<const char*>(*p), static_cast<std::size_t>(length));
  if (!util::is_valid_utf8(text)) return fail("Invalid UTF-8 in save");
  return std::string(text);
}

std::expected<void, std::string> Reader::budget(std::uint64_t n) {
  // Compared by subtraction so that a large n cannot overflow the sum; budget_ never exceeds
  // MAX_BUDGET.
  if (n > MAX_BUDGET - budget_) return fail("Save collection budget exceeded");
  budget_ += static_cast<std::size_t>(n);
  return {};
}

std::expected<std::uint32_t, std::string> Reader::count() {
  auto v = int32();
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v < 0) return fail("Negative collection size");
  // Charged as soon as the size is read, before the caller allocates for it. Many moderate
  // collections therefore exhaust the budget just as one huge one does.
  if (auto b = budget(static_cast<std::uint64_t>(*v)); !b) return std::unexpected(std::move(b.error()));
  return static_cast<std::uint32_t>(*v);
}

// Reads the type details that follow a member kind. Only the primitive code is kept; class names
// and library IDs are read to move the cursor past them, and skipping one would misalign
// everything after it.
std::expected<void, std::string> Reader::additional(Member& m) {
  switch (m.kind) {
    case 0:
    case 7: {
      auto t = byte();
      if (!t) return std::unexpected(std::move(t.error()));
      m.primitive = *t;
      return {};
    }
    case 1:
    case 2:
    case 5:
    case 6:
      return {};
    case 3: {
      auto s = string();
      if (!s) return std::unexpected(std::move(s.error()));
      return {};
    }
    case 4: {
      auto s = string();
      if (!s) return std::unexpected(std::move(s.error()));
      auto lib = int32();
      if (!lib) return std::unexpected(std::move(lib.error()));
      return {};
    }
    default:
      return std::unexpected(fmt::format("Unsupported save member kind {}", m.kind));
  }
}

std::expected<Json, std::string> Reader::primitive(int type) {
  auto fixed = [&](std::size_t n) { return read(n); };
  auto as_double = [](double d) -> Json {
    // JSON has no NaN or infinity, so these become tagged objects that readers of the result must
    // expect in place of a number.
    if (std::isnan(d)) return Json{{"$float", "NaN"}};
    if (std::isinf(d)) return Json{{"$float", d > 0 ? "inf" : "-inf"}};
    return Json(d);
  };
  switch (type) {
    case 1: {
      auto b = byte();
      if (!b) return std::unexpected(std::move(b.error()));
      if (*b > 1) return fail("Invalid Boolean");
      return Json(*b == 1);
    }
    case 2: {
      auto b = byte();
      if (!b) return std::unexpected(std::move(b.error()));
      return Json(static_cast<std::uint64_t>(*b));
    }
    case 3: {
      auto b = byte();
      if (!b) return std::unexpected(std::move(b.error()));
      // The lead byte decides how many bytes to read: E2 means three, so two more follow.
      // Continuation bytes, C0, C1 and anything above F4 cannot start a character and give 0.
      std::size_t n = *b < 0x80 ? 1 : (*b >= 0xC2 && *b <= 0xDF) ? 2 : (*b >= 0xE0 && *b <= 0xEF) ? 3
                                  : (*b >= 0xF0 && *b <= 0xF4) ? 4 : 0;
      if (n == 0) return fail("Invalid character");
      std::string ch(1, static_cast<char>(*b));
      if (n > 1) {
        auto rest = fixed(n - 1);
        if (!rest) return std::unexpected(std::move(rest.error()));
        ch.append(reinterpret_cast<const char*>(*rest), n - 1);
      }
      // A valid sequence of exactly this length with this lead byte is one character.
      if (!util::is_valid_utf8(ch)) return fail("Invalid character");
      return Json(std::move(ch));
    }
    // Type 5 is a decimal, which the format stores as text. It stays a string so that no digits
    // are lost.
    case 5:
    case 18: {
      auto s = string();
      if (!s) return std::unexpected(std::move(s.error()));
      return Json(std::move(*s));
    }
    case 6: {
      auto p = fixed(8);
      if (!p) return std::unexpected(std::move(p.error()));
      double d;
      std::memcpy(&d, *p, 8);
      return as_double(d);
    }
    case 7: {
      auto p = fixed(2);
      if (!p) return std::unexpected(std::move(p.error()));
      std::int16_t v;
      std::memcpy(&v, *p, 2);
      return Json(static_cast<std::int64_t>(v));
    }
    case 8: {
      auto v = int32();
      if (!v) return std::unexpected(std::move(v.error()));
      return Json(static_cast<std::int64_t>(*v));
    }
    case 9:
    case 12: {
      auto p = fixed(8);
      if (!p) return std::unexpected(std::move(p.error()));
      std::int64_t v;
      std::memcpy(&v, *p, 8);
      // The tag tells a duration from a plain 64-bit integer, which shares the same eight-byte
      // layout.
      if (type == 12) return Json{{"$timespan_ticks", v}};
      return Json(v);
    }
    case 10: {
      auto b = byte();
      if (!b) return std::unexpected(std::move(b.error()));
      // The inner cast restores the sign, so byte FF becomes -1 and not 255.
      return Json(static_cast<std::int64_t>(static_cast<std::int8_t>(*b)));
    }
    case 11: {
      auto p = fixed(4);
      if (!p) return std::unexpected(std::move(p.error()));
      float f;
      std::memcpy(&f, *p, 4);
      // Widening is exact but shows the float's real value: a stored 0.1 comes out as about
      // 0.10000000149.
      return as_double(static_cast<double>(f));
    }
    case 13:
    case 16: {
      auto p = fixed(8);
      if (!p) return std::unexpected(std::move(p.error()));
      std::uint64_t v;
      std::memcpy(&v, *p, 8);
      // All 64 bits are kept unsigned, because the top two carry the date's kind and the rest its
      // ticks.
      if (type == 13) return Json{{"$datetime_raw", v}};
      return Json(v);
    }
    case 14: {
      auto p = fixed(2);
      if (!p) return std::unexpected(std::move(p.error()));
      std::uint16_t v;
      std::memcpy(&v, *p, 2);
      return Json(static_cast<std::uint64_t>(v));
    }
    case 15: {
      auto p = fixed(4);
      if (!p) return std::unexpected(std::move(p.error()));
      std::uint32_t v;
      std::memcpy(&v, *p, 4);
      return Json(static_cast<std::uint64_t>(v));
    }
    default:
      return std::unexpected(fmt::format("Unsupported save primitive {}", type));
  }
}

std::expected<Node, std::string> Reader::put(std::int32_t id, Node node) {
  // ID 0 is refused, and so is a repeat, which would otherwise change what earlier references
  // mean. The caller gets a second handle to the same shared payload, so a nested object sits both
  // in its parent and in the table.
  if (id == 0 || objects_.size() >= MAX_OBJECTS || objects_.contains(id))
    return fail("Duplicate, invalid or excessive save object ID");
  objects_.emplace(id, node);
  return node;
}

std::expected<Node, std::string> Reader::members(std::int32_t id, const Schema& schema, int depth) {
  auto node = std::make_shared<ClassNode>();
  node->name = schema.name;
  for (const auto& m : schema.members) {
    // Primitive members are stored as bare values with no record byte in front. Calling record()
    // here would take the value's first byte for a record type.
    if (m.kind == 0) {
      if (m.primitive < 0) return fail("Missing primitive type");
      auto v = primitive(m.primitive);
      if (!v) return std::unexpected(std::move(v.error()));
      node->members.insert_or_assign(m.name, Node(std::move(*v)));
      continue;
    }
    // A library record may come before the member's value. It fills no member, so reading goes on
    // until a value arrives.
    for (;;) {
      auto r = record(depth + 1);
      if (!r) return std::unexpected(std::move(r.error()));
      if (std::holds_alternative<Library>(*r)) continue;
      // A member takes exactly one value, so a run of nulls is an error here even when its count
      // is 1.
      if (!std::holds_alternative<Node>(*r)) return fail("Unexpected end/null run in class member");
      node->members.insert_or_assign(m.name, std::move(std::get<Node>(*r)));
      break;
    }
  }
  // Registered only after its members are read. A member pointing back to this object is thus
  // still an unresolved reference at this point.
  return put(id, std::shared_ptr<const ClassNode>(std::move(node)));
}

std::expected<Node, std::string> Reader::array(std::int32_t id, std::uint64_t total, int primitive_type,
                                               std::vector<std::uint32_t> shape, std::vector<std::int32_t> lower,
                                               int depth) {
  auto node = std::make_shared<ArrayNode>();
  node->shape = std::move(shape);
  node->lower_bounds = std::move(lower);
  // The callers have already charged total to the budget, which bounds this allocation.
  node->elements.reserve(static_cast<std::size_t>(total));
  if (primitive_type >= 0) {
    for (std::uint64_t i = 0; i < total; ++i) {
      auto v = primitive(primitive_type);
      if (!v) return std::unexpected(std::move(v.error()));
      node->elements.emplace_back(std::move(*v));
    }
  } else {
    // Counts elements and not records, since one null run can fill several slots and a library
    // record fills none.
    while (node->elements.size() < total) {
      auto r = record(depth + 1);
      if (!r) return std::unexpected(std::move(r.error()));
      if (auto* n = std::get_if<Node>(&*r)) {
        node->elements.push_back(std::move(*n));
      } else if (auto* nulls = std::get_if<NullRun>(&*r)) {
        // With total 5 and two elements read, a run of 3 completes the array and a run of 4 fails.
        if (nulls->count > total - node->elements.size()) return fail("Invalid save array end/null run");
        node->elements.resize(node->elements.size() + nulls->count, Node(Json(nullptr)));
      } else if (std::holds_alternative<End>(*r)) {
        return fail("Invalid save array end/null run");
      }
    }
  }
  return put(id, std::shared_ptr<const ArrayNode>(std::move(node)));
}

std::expected<Reader::Record, std::string> Reader::record(int depth) {
  // record() recurses through members() and array(). The depth limit protects the call stack, and
  // the count limits total work across all branches.
  ++records_;
  if (depth > MAX_DEPTH || records_ > MAX_RECORDS) return fail("Save record depth/count exceeded");
  auto type = byte();
  if (!type) return std::unexpected(std::move(type.error()));
// Expands to two statements and declares a variable in the current scope, so it needs a braced
// block and cannot be the body of an unbraced if or for.
#define TRY(var, expr)                                      \
  auto var = (expr);                                        \
  if (!var) return std::unexpected(std::move(var.error()))
  switch (*type) {
    // Reuses the layout of an earlier class record, named by that record's object ID, so only the
    // member values follow.
    case 1: {
      TRY(id, int32());
      TRY(meta, int32());
      auto it = classes_.find(*meta);
      if (it == classes_.end()) return fail("Unknown class metadata");
      auto schema = it->second;  // kept alive even if a later record replaces the entry
      TRY(node, members(*id, *schema, depth));
      return Record(std::move(*node));
    }
    case 4:
    case 5: {
      TRY(id, int32());
      TRY(name, string());
      TRY(n, count());
      auto schema = std::make_shared<Schema>();
      schema->name = std::move(*name);
      schema->members.resize(*n);
      std::unordered_set<std::string_view> seen;
      for (auto& m : schema->members) {
        TRY(member_name, string());
        m.name = std::move(*member_name);
      }
      // A separate pass after all names are stored, because seen holds views into those strings.
      // Duplicates must fail, as members() would let the later value overwrite the earlier.
      for (const auto& m : schema->members)
        if (!seen.insert(m.name).second) return fail("Duplicate member name");
      // Kinds come as one block for all members, followed by the extra details as another. Merging
      // the two loops would read the wrong bytes.
      for (auto& m : schema->members) {
        TRY(kind, byte());
        m.kind = *kind;
      }
      for (auto& m : schema->members) {
        TRY(extra, additional(m));
      }
      if (*type == 5) {
        TRY(library, int32());
        if (!libraries_.contains(*library)) return fail("Unknown class library");
      }
      // Registered before the members are read, because a nested object of the same class may
      // already refer to this layout through a type 1 record.
      classes_[*id] = schema;
      TRY(node, members(*id, *schema, depth));
      return Record(std::move(*node));
    }
    case 6: {
      TRY(id, int32());
      TRY(value, string());
      TRY(node, put(*id, std::make_shared<const std::string>(std::move(*value))));
      return Record(std::move(*node));
    }
    case 7: {
      TRY(id, int32());
      TRY(layout, byte());
      TRY(rank, int32());
      // Layouts 3 to 5 are the forms of 0 to 2 that also store a lower bound for each dimension.
      if (*layout >= 6 || *rank < 1 || *rank > 8) return fail("Unsupported save array layout");
      std::vector<std::uint32_t> shape;
      std::uint64_t total = 1;
      for (int i = 0; i < *rank; ++i) {
        TRY(length, count());
        shape.push_back(*length);
        total *= *length;  // at most 250,000 × 2^31: no overflow
        if (total > MAX_ARRAY_ELEMENTS) return fail("Array too large");
      }
      std::vector<std::int32_t> lower(static_cast<std::size_t>(*rank), 0);
      if (*layout >= 3) {
        for (auto& b : lower) {
          TRY(bound, int32());
          b = *bound;
        }
      }
      Member element;
      TRY(kind, byte());
      element.kind = *kind;
      TRY(extra, additional(element));
      // count() charged only the dimension lengths. A 100 by 200 array has paid 300 so far, and
      // its 20,000 elements are charged here.
      TRY(charged, budget(total));
      TRY(node, array(*id, total, element.kind == 0 ? element.primitive : -1, std::move(shape), std::move(lower),
                      depth));
      return Record(std::move(*node));
    }
    case 8: {
      TRY(ptype, byte());
      TRY(value, primitive(*ptype));
      return Record(Node(std::move(*value)));
    }
    // Left unresolved, since the target may come later in the stream; run() checks it at the end.
    case 9: {
      TRY(ref, int32());
      return Record(Node(Ref{*ref}));
    }
    case 10:
      return Record(Node(Json(nullptr)));
    case 11:
      return Record(End{});
    case 12: {
      TRY(library, int32());
      TRY(name, string());
      // The name has no further use, but the ID must be remembered because type 5 classes are
      // checked against it.
      if (!libraries_.insert(*library).second) return fail("Duplicate library ID");
      return Record(Library{});
    }
    case 13: {
      TRY(n, byte());
      if (*n < 1) return fail("Invalid null run");
      return Record(NullRun{*n});
    }
    case 14: {
      TRY(n, int32());
      if (*n < 1) return fail("Invalid null run");
      return Record(NullRun{static_cast<std::uint32_t>(*n)});
    }
    case 15: {
      TRY(id, int32());
      TRY(length, count());
      TRY(ptype, byte());
      TRY(node, array(*id, *length, *ptype, {*length}, {0}, depth));
      return Record(std::move(*node));
    }
    // Object and string arrays give no primitive type, so -1 makes array() read each element as a
    // full record.
    case 16:
    case 17: {
      TRY(id, int32());
      TRY(length, count());
      TRY(node, array(*id, *length, -1, {*length}, {0}, depth));
      return Record(std::move(*node));
    }
    default:
      return std::unexpected(fmt::format("Unsupported save record {}", *type));
  }
#undef TRY
}

std::expected<void, std::string> Reader::validate(const Node& node) const {
  // Every array and class is itself in the table, so checking each table entry's own
  // references covers the graph without walking shared subtrees again.
  auto check = [&](const Node& n) -> bool {
    if (const auto* r = std::get_if<Ref>(&n)) return objects_.contains(r->id);
    return true;
  };
  if (const auto* a = std::get_if<std::shared_ptr<const ArrayNode>>(&node)) {
    for (const auto& e : (*a)->elements)
      if (!check(e)) return fail("Unresolved save reference");
  } else if (const auto* c = std::get_if<std::shared_ptr<const ClassNode>>(&node)) {
    for (const auto& [k, v] : (*c)->members)
      if (!check(v)) return fail("Unresolved save reference");
  } else if (!check(node)) {
    return fail("Unresolved save reference");
  }
  return {};
}

std::expected<void, std::string> Reader::run(std::int32_t& root_id) {
  auto type = byte();
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type != 0) return fail("Expected NRBF stream header");
  auto root = int32();
  if (!root) return std::unexpected(std::move(root.error()));
  // The header ends with a header ID, which is ignored, then major version 1 and minor version 0.
  for (int i = 0; i < 3; ++i) {
    auto v = int32();
    if (!v) return std::unexpected(std::move(v.error()));
    if (i == 1 && *v != 1) return fail("Unsupported NRBF version");
    if (i == 2 && *v != 0) return fail("Unsupported NRBF version");
  }
  // Top-level results can be dropped, because put() has already stored each class, array and
  // string in the table.
  for (;;) {
    auto r = record(0);
    if (!r) return std::unexpected(std::move(r.error()));
    if (std::holds_alternative<End>(*r)) break;
  }
  if (cursor_ != data_.size()) return fail("Trailing NRBF records");
  for (const auto& [id, node] : objects_)
    if (auto v = validate(node); !v) return v;
  auto it = objects_.find(*root);
  // A missing root ID and a root that is not a class both leave cls null and give the same error.
  const auto* cls = it == objects_.end() ? nullptr : std::get_if<std::shared_ptr<const ClassNode>>(&it->second);
  if (!cls || (*cls)->name != ROOT_CLASS) return fail("Save root is not SaveLoad+PlayerData");
  root_id = *root;
  return {};
}

// ---- expansion -------------------------------------------------------------------------

std::expected<void, std::string> Reader::charge_text(std::size_t n) {
  if (n > MAX_EXPANDED_TEXT - expanded_text_) return fail("Save graph expansion limit exceeded");
  expanded_text_ += n;
  return {};
}

std::expected<Json, std::string> Reader::expand(const Node& node, std::unordered_set<std::int32_t>& path,
                                                int depth) {
  // Counts visits and not objects, since a shared object is expanded afresh at each reference.
  // Thirty arrays that each refer twice to the next would otherwise produce about a billion
  // visits.
  if (++expansions_ > MAX_EXPANSIONS || depth > MAX_DEPTH) return fail("Save graph expansion limit exceeded");
  switch (node.index()) {
    case 0: {
      const auto& v = std::get<Json>(node);
      if (auto c = charge_text(text_size(v)); !c) return std::unexpected(std::move(c.error()));
      return v;
    }
    case 1: {
      const auto& s = *std::get<std::shared_ptr<const std::string>>(node);
      // Charged before the copy is made, so repeated references to one big string stop early.
      if (auto c = charge_text(s.size() + 2); !c) return std::unexpected(std::move(c.error()));
      return Json(s);
    }
    case 2: {
      std::int32_t id = std::get<Ref>(node).id;
      // path holds only the references open on the current branch. An object first met inline is
      // not in it, so a self-reference expands that object once more before the marker appears.
      if (path.contains(id)) {
        if (auto c = charge_text(24); !c) return std::unexpected(std::move(c.error()));
        return Json{{"$cycle", id}};
      }
      auto it = objects_.find(id);
      if (it == objects_.end()) return fail("Missing reference");
      path.insert(id);
      auto v = expand(it->second, path, depth + 1);
      // Removed on success and failure alike, so a sibling that refers to the same object gets its
      // full content and not a cycle marker.
      path.erase(id);
      return v;
    }
    case 3: {
      const auto& a = *std::get<std::shared_ptr<const ArrayNode>>(node);
      // Allows 12 characters per bound, enough for -2147483648 and a comma, and one separator per
      // element. The elements' own text is charged as each is expanded.
      if (auto c = charge_text(48 + 12 * (a.shape.size() + a.lower_bounds.size()) + a.elements.size()); !c)
        return std::unexpected(std::move(c.error()));
      Json values = Json::array();
      values.get_ref<Json::array_t&>().reserve(a.elements.size());
      for (const auto& e : a.elements) {
        auto v = expand(e, path, depth + 1);
        if (!v) return v;
        values.push_back(std::move(*v));
      }
      Json lower = Json::array(), shape = Json::array();
      for (auto b : a.lower_bounds) lower.push_back(static_cast<std::int64_t>(b));
      for (auto s : a.shape) shape.push_back(static_cast<std::uint64_t>(s));
      Json out = Json::object();
      out["lower_bounds"] = std::move(lower);
      out["shape"] = std::move(shape);
      out["values"] = std::move(values);
      return out;
    }
    default: {
      const auto& c = *std::get<std::shared_ptr<const ClassNode>>(node);
      std::size_t overhead = c.name.size() + 32;
      // Four extra characters per member cover the key's quotes, the colon and a comma.
      for (const auto& [k, v] : c.members) overhead += k.size() + 4;
      if (auto ch = charge_text(overhead); !ch) return std::unexpected(std::move(ch.error()));
      Json fields = Json::object();
      for (const auto& [k, v] : c.members) {
        auto e = expand(v, path, depth + 1);
        if (!e) return e;
        fields[k] = std::move(*e);
      }
      // A .NET list is flattened to a plain array of its used items, hiding the backing array and
      // its spare capacity. With _size 3 and a capacity of 4, three values come out.
      if (c.name.starts_with(LIST_CLASS)) {
        auto size = fields.find("_size");
        if (size == fields.end() || !size->is_number_integer() ||
            (size->is_number_unsigned() ? false : size->get<std::int64_t>() < 0))
          return fail("Invalid List size");
        auto items = fields.find("_items");
        // The backing array is already expanded, so it must be an object with a values array. A
        // null or a cycle marker in its place fails here.
        if (items == fields.end() || !items->is_object() || !items->contains("values") ||
            !(*items)["values"].is_array())
          return fail("Invalid List backing array");
        auto& values = (*items)["values"];
        std::uint64_t n = size->is_number_unsigned() ? size->get<std::uint64_t>()
                                                     : static_cast<std::uint64_t>(size->get<std::int64_t>());
        if (n > values.size()) return fail("List size exceeds capacity");
        Json out = Json::array();
        // Moving is fine because fields is discarded on return; the check above keeps n within the
        // array.
        for (std::uint64_t i = 0; i < n; ++i) out.push_back(std::move(values[i]));
        return out;
      }
      Json out = Json::object();
      out["fields"] = std::move(fields);
      out["type"] = c.name;
      return out;
    }
  }
}

std::expected<Json, std::string> Decoded::select(const std::vector<std::string>& names) {
  Json out = Json::object();
  for (const auto& name : names) {
    auto it = root_.find(name);
    // A name the root lacks is left out of the result and is not an error, so callers must allow
    // for absent keys.
    if (it == root_.end()) continue;
    // Starting with the root's ID turns a reference back to the root into a cycle marker, instead
    // of expanding the whole save inside one member.
    std::unordered_set<std::int32_t> path{root_id_};
    auto v = reader_->expand(it->second, path, 0);
    if (!v) return v;
    out[name] = std::move(*v);
  }
  return out;
}

std::expected<Decoded, std::string> decode(std::string_view bytes) {
  if (bytes.size() > MAX_COMPRESSED) return fail("Compressed save exceeds 16 MiB");
  if (bytes.size() < 2 || static_cast<std::uint8_t>(bytes[0]) != 0x1f || static_cast<std::uint8_t>(bytes[1]) != 0x8b)
    return fail("Expected gzip-compressed playerInfo.dat");
  // The size limit goes into the inflater, so a small input that unpacks to a huge one is refused
  // there.
  auto inflated = util::gzip::inflate(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), MAX_DECODED);
  if (!inflated) {
    if (inflated.error() == util::gzip::TOO_LARGE) return fail("Decoded save exceeds 16 MiB");
    if (inflated.error() == util::gzip::TRAILING) return fail("Trailing compressed save data");
    return fail("Save gzip stream is incomplete or corrupt");
  }
  auto reader = std::make_unique<Reader>(std::move(*inflated));
  std::int32_t root_id = 0;
  if (auto r = reader->run(root_id); !r) return std::unexpected(std::move(r.error()));
  Decoded d;
  // Neither at() nor get() can throw here, as run() succeeds only when this ID holds a class node.
  const auto& root = std::get<std::shared_ptr<const ClassNode>>(reader->objects().at(root_id));
  // Copies the member map, but strings, arrays and classes in it stay shared with the reader's
  // table.
  d.root_ = root->members;
  d.decoded_bytes_ = reader->size();
  d.root_id_ = root_id;
  // Moved last, because the root's members and the decoded size are read through reader, which is
  // null afterwards. select() needs the table it owns to follow references.
  d.reader_ = std::move(reader);
  return d;
}

}  // namespace game_profile::nrbf
