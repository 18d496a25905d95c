#pragma once
// The registry of window commands: one descriptor per command (name, where it runs, the
// shared services and arguments it declares, its failure style and body), the argument
// decoder with its messages, and the table the shell dispatches from.
//
// A pool command's service look-up, argument decoding and body all run on the one pool
// worker that the shell hands the call to; whatever escapes the body is turned into the
// command's worker-failure text there.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/shared_state.hpp"
#include "host.hpp"
#include "util/json.hpp"

namespace commands {

using Json = util::json::Json;

// ---- arguments --------------------------------------------------------------------------

enum class Kind {
  I32,         // signed 32-bit integer
  OptI32,      // optional signed 32-bit integer
  OptU16,      // optional unsigned 16-bit integer
  U32,         // unsigned 32-bit integer
  U64,         // unsigned 64-bit integer
  OptI64,      // optional signed 64-bit integer
  Text,        // a JSON string
  OptText,     // optional JSON string
  Bool,        // true or false
  OptBool,     // optional true or false
  Object,      // a JSON object, unchanged
  OptObject,   // optional JSON object
  Any,         // any JSON value, null included; the key must be present
  Record,      // a record by field name, or an array of its field values in order
  RecordList,  // an array of records
  Channel,     // the page's channel for this call
};

// A record argument's shape. Fields are decoded with the same kinds; an optional kind may
// be left out.
struct RecordShape {
  struct Field {
    std::string_view name;
    Kind kind;
  };
  std::string_view name;  // "ShareImage": the detail of a mismatch names "struct ShareImage"
  std::vector<Field> fields;
};

struct Arg {
  std::string_view key;  // as the page sends it ("streamId")
  Kind kind;
  const RecordShape* record = nullptr;  // Record and RecordList only
};

// A decoded value: none for an absent optional; integers widened; records, objects and
// any-values as JSON (a record as an object of its fields by name).
using Value = std::variant<std::monostate, std::int64_t, std::uint64_t, bool, std::string, Json, host::ChannelPtr>;

// The detail of a failed argument, without the frame around it.
std::expected<Value, std::string> decode(const Json& payload, std::string_view command, const Arg& arg,
                                         host::AppHandle* app);
// "invalid args `{key}` for command `{name}`: {detail}".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);

// The decoded arguments of one call, read by key. Asking for a key or type the command did
// not declare is a fault of the command (it throws std::logic_error).
class Args {
 public:
  void add(std::string_view key, Value value) { values_.emplace_back(key, std::move(value)); }

  std::int32_t i32(std::string_view key) const;
  std::optional<std::int32_t> opt_i32(std::string_view key) const;
  std::optional<std::uint16_t> opt_u16(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::optional<std::int64_t> opt_i64(std::string_view key) const;
  const std::string& text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  // Object, Any, Record, RecordList.
  const Json& json(std::string_view key) const;
  std::optional<Json> opt_json(std::string_view key) const;
  host::ChannelPtr channel(std::string_view key) const;

 private:
  const Value& find(std::string_view key) const;
  std::vector<std::pair<std::string_view, Value>> values_;
};

// ---- services -----------------------------------------------------------------------------

enum class Service { Db, Engine, Profiles, Stream, Updates, Reports, App };
std::string_view service_key(Service service);

// The services of one call; only those the command declared are set.
struct Services {
  host::AppHandlePtr app;
  std::shared_ptr<db::Database> db;
  std::shared_ptr<util::Poisonable<engine::AutomationEngine>> engine;
  std::shared_ptr<game_profile::ProfileService> profiles;
  std::shared_ptr<scrcpy::ScrcpyStreamState> stream;
  std::shared_ptr<updates::UpdateManager> updates;
  std::shared_ptr<support_reports::ReportState> reports;
  // Not a service a command waits for: null before the setup and when config.yaml was used.
  util::json::Json config_problem;
};

// Where the registry finds the shared services at call time (app::shared_state).
using StateSource = std::function<std::shared_ptr<const app::SharedState>()>;

// ---- descriptors --------------------------------------------------------------------------

// Message: a failed body fails the call with its text. Answer: the body reports problems
// inside its answer and never fails the call.
enum class FailureStyle { Answer, Message };
// How a pool command fails when its body ends without a result (an exception escaped):
// "Background task failed: {what}", the bare {what}, or the command's own text.
enum class WorkerFailure { Prefixed, Plain, Own };

using Body = std::function<host::Answer(const Services& services, const Args& args)>;

struct Descriptor {
  std::string_view name;
  host::Runs runs = host::Runs::Pool;
  std::vector<Service> services;
  std::vector<Arg> args;
  FailureStyle style = FailureStyle::Answer;
  WorkerFailure worker = WorkerFailure::Prefixed;
  std::string_view own_failure;  // WorkerFailure::Own only
  Body body;
};

// Every registered command, one row each, in no particular order. Never destroyed.
const std::vector<Descriptor>& descriptors();

// Runs a body on the calling pool worker; what escapes it becomes
// "Background task failed: {what}".
host::Answer blocking(const std::function<host::Answer()>& body);

// One call: services, arguments in declared order, body; the first failure ends it.
host::Answer invoke(const Descriptor& command, const StateSource& state, const host::AppHandlePtr& app,
                    const Json& payload);

// The shell's table of every registered command.
host::CommandTable table(StateSource state);

}  // namespace commands
