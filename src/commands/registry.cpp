/*
 * Holds the table of commands the shell can run, and the path a call takes through it. Each row
 * states its thread, the services it needs, its arguments and a body. invoke decides how
 * exceptions are reported and calls run, which looks up the services, decodes the JSON payload
 * into Args and then calls the body. Services come before arguments, so a missing service is
 * reported even when the payload is wrong too. Bodies must read Args by the keys and kinds their
 * row declares, because a disagreement throws a logic error. The rows are built once and shared by
 * all calls.
 */
#include "commands/registry.hpp"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

#include "commands.hpp"
#include "db.hpp"
#include "engine/engine.hpp"
#include "game_controls.hpp"
#include "game_profile/game_profile.hpp"
#include "health/upload.hpp"
#include "scrcpy.hpp"
#include "support_reports/support_reports.hpp"
#include "updates.hpp"

namespace commands {

namespace {

// ---- decoding -----------------------------------------------------------------------------

// What the reader found, as the mismatch detail names it.
std::string found(const Json& v) {
  // Scalars are shown with their value, containers only by type: true gives "boolean `true`",
  // while an array of any length gives "sequence".
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", util::json::dump(v));
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", util::json::dump(v));
    case Json::value_t::string:
      return fmt::format("string {}", util::json::dump(v));
    case Json::value_t::array:
      return "sequence";
    // Objects land here, as would the library's binary and discarded types.
    default:
      return "map";
  }
}

// Words the wanted type for error texts. An optional kind shares the wording of its required
// counterpart, because the null it accepts is filtered out before a mismatch can be built.
std::string expected_of(Kind kind, const RecordShape* record) {
  switch (kind) {
    case Kind::I32:
    case Kind::OptI32:
      return "i32";
    case Kind::OptU16:
      return "u16";
    case Kind::U32:
      return "u32";
    case Kind::U64:
      return "u64";
    case Kind::OptI64:
      return "i64";
    case Kind::Text:
    case Kind::OptText:
      return "a string";
    case Kind::Bool:
    case Kind::OptBool:
      return "a boolean";
    case Kind::Object:
    case Kind::OptObject:
      return "a map";
    case Kind::Any:
      return "any value";
    case Kind::Record:
      return fmt::format("struct {}", record ? record->name : "record");
    case Kind::RecordList:
      return "a sequence";
    case Kind::Channel:
      return "a channel";
  }
  // Fallback for a kind without a case above; a new kind needs its own case to get a useful
  // message.
  return "a value";
}

// The number 7 sent for a Text argument reads "invalid type: integer `7`, expected a string".
std::string mismatch(const Json& v, Kind kind, const RecordShape* record) {
  return fmt::format("invalid type: {}, expected {}", found(v), expected_of(kind, record));
}

// Kinds that may be left out or sent as null. Both decode and decode_field ask here, so a new
// optional kind has to be added to this list, or leaving it out becomes an error.
bool optional_kind(Kind kind) {
  switch (kind) {
    case Kind::OptI32:
    case Kind::OptU16:
    case Kind::OptI64:
    case Kind::OptText:
    case Kind::OptBool:
    case Kind::OptObject:
      return true;
    default:
      return false;
  }
}

// Bounds of one integer kind. hi is unsigned so that it can hold the u64 maximum, and lo is signed
// so that it can hold the i64 minimum. is_signed decides whether the decoded Value holds an
// int64_t or a uint64_t, and the Args getters depend on that choice.
struct Range {
  bool is_signed;
  std::int64_t lo;
  std::uint64_t hi;
};

// nullopt means the kind is not an integer, which is how decode_present separates integers from
// everything else.
std::optional<Range> integer_range(Kind kind) {
  switch (kind) {
    case Kind::I32:
    case Kind::OptI32:
      return Range{true, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
    case Kind::OptU16:
      return Range{false, 0, std::numeric_limits<std::uint16_t>::max()};
    case Kind::U32:
      return Range{false, 0, std::numeric_limits<std::uint32_t>::max()};
    case Kind::U64:
      return Range{false, 0, std::numeric_limits<std::uint64_t>::max()};
    case Kind::OptI64:
      return Range{true, std::numeric_limits<std::int64_t>::min(),
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())};
    default:
      return std::nullopt;
  }
}

// Integers only by how they were written: 12.0 and "12" are not integers.
std::expected<Value, std::string> decode_integer(const Json& v, Kind kind, Range range) {
  // True for both the signed and unsigned integer types of the library. 12.0 is stored as a float,
  // so it fails here as a wrong type and not as a value out of range.
  if (!v.is_number_integer()) return std::unexpected(mismatch(v, kind, nullptr));
  auto out_of_range = [&] {
    return fmt::format("invalid value: integer `{}`, expected {}", util::json::dump(v), expected_of(kind, nullptr));
  };
  // The library parses non-negative integers as unsigned. Reading them as uint64_t keeps values
  // above the int64_t maximum from turning negative before the check. For I32, 2147483648 exceeds
  // hi, 2147483647, and is refused.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > range.hi) return std::unexpected(out_of_range());
    // The cast cannot overflow: hi of a signed kind is at most the int64_t maximum, and n has just
    // been checked against it.
    if (range.is_signed) return Value(static_cast<std::int64_t>(n));
    return Value(n);
  }
  auto n = v.get<std::int64_t>();
  // JSON built in code can hold a non-negative number as signed, so hi is checked here too. The n
  // >= 0 test must come before the cast: for I32, -5 is allowed, but as uint64_t it would be huge
  // and be refused.
  if (n < range.lo || (n >= 0 && static_cast<std::uint64_t>(n) > range.hi)) return std::unexpected(out_of_range());
  if (range.is_signed) return Value(n);
  // Unsigned kinds have lo 0, so n cannot be negative here.
  return Value(static_cast<std::uint64_t>(n));
}

// Declared ahead because the decoders form a cycle: decode_present calls decode_record, which
// calls decode_field, which calls decode_present again.
std::expected<Json, std::string> decode_record(const Json& v, const RecordShape* shape);

// A present, non-null value (null only for Any) of one kind.
std::expected<Value, std::string> decode_present(const Json& v, Kind kind, const RecordShape* record,
                                                 host::AppHandle* app) {
  // Integer kinds leave here and need no case below. In the switch, a break means the JSON type is
  // wrong and leads to the shared mismatch at the end.
  if (auto range = integer_range(kind)) return decode_integer(v, kind, *range);
  switch (kind) {
    case Kind::Text:
    case Kind::OptText:
      if (!v.is_string()) break;
      return Value(v.get<std::string>());
    case Kind::Bool:
    case Kind::OptBool:
      if (!v.is_boolean()) break;
      return Value(v.get<bool>());
    case Kind::Object:
    case Kind::OptObject:
      if (!v.is_object()) break;
      return Value(v);
    case Kind::Any:
      // Taken as it is. A null becomes a stored JSON null, which Args::json can return, unlike the
      // empty Value of a left-out optional.
      return Value(v);
    case Kind::Record: {
      auto r = decode_record(v, record);
      if (!r) return std::unexpected(r.error());
      return Value(std::move(*r));
    }
    case Kind::RecordList: {
      // One bad element fails the whole list, with no index in the message. An empty array is
      // valid and gives an empty list.
      if (!v.is_array()) break;
      Json list = Json::array();
      for (const auto& element : v) {
        auto r = decode_record(element, record);
        if (!r) return std::unexpected(r.error());
        list.push_back(std::move(*r));
      }
      return Value(std::move(list));
    }
    case Kind::Channel: {
      if (v.is_null()) break;
      // Without a handle there is nobody to take the channel from. Record fields arrive here this
      // way, since decode_field passes no handle.
      if (!app) return std::unexpected(std::string("no channel can be taken here"));
      auto c = app->take_channel(v);
      if (!c) return std::unexpected(c.error());
      return Value(std::move(*c));
    }
    default:
      break;
  }
  return std::unexpected(mismatch(v, kind, record));
}

// A field's value as JSON; nullopt for a left-out optional field.
std::expected<std::optional<Json>, std::string> decode_field(const Json* v, const RecordShape::Field& field) {
  // For an optional field, absent and null mean the same. For a required one they differ: absent
  // reports the missing field, while null goes on to decode_present, where Text, for one, answers
  // "invalid type: null, expected a string".
  if (!v || v->is_null()) {
    if (optional_kind(field.kind)) return std::optional<Json>();
    if (!v) return std::unexpected(fmt::format("missing field `{}`", field.name));
  }
  // Fields never carry channels.
  auto value = decode_present(*v, field.kind, nullptr, nullptr);
  // Fields are also decoded without a shape, so records have to stay flat: a field of kind Record
  // would fail with "record without a shape".
  if (!value) return std::unexpected(value.error());
  // Decoding served only as the type check. The original JSON is kept, because a record is handed
  // to its command as JSON.
  return std::optional<Json>(*v);
}

// Reads a record written either as an object, by field name, or as an array, by position, and
// always returns an object. With the ShareImage shape, ["a.png", "AAAA"] becomes {"name": "a.png",
// "data": "AAAA"}. Keys the shape doesn't know are dropped without an error.
std::expected<Json, std::string> decode_record(const Json& v, const RecordShape* shape) {
  if (!shape) return std::unexpected(std::string("record without a shape"));
  Json out = Json::object();
  // Checks one field and stores it under its name. A left-out or null optional adds no key, so
  // whoever reads the record must expect it to be absent.
  auto keep = [&](const RecordShape::Field& field, const Json* value) -> std::expected<void, std::string> {
    auto f = decode_field(value, field);
    if (!f) return std::unexpected(f.error());
    if (*f) out[std::string(field.name)] = std::move(**f);
    return {};
  };
  if (v.is_object()) {
    for (const auto& field : shape->fields) {
      auto it = v.find(field.name);
      if (auto k = keep(field, it == v.end() ? nullptr : &*it); !k) return std::unexpected(k.error());
    }
    return out;
  }
  if (v.is_array()) {
    // The positional form needs a slot for each field, optional ones included: ReportInput takes
    // eight elements, with null standing for an optional that is left out.
    if (v.size() != shape->fields.size())
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(),
                                         shape->name, shape->fields.size()));
    for (std::size_t i = 0; i < shape->fields.size(); ++i)
      if (auto k = keep(shape->fields[i], &v[i]); !k) return std::unexpected(k.error());
    return out;
  }
  return std::unexpected(mismatch(v, Kind::Record, shape));
}

// ---- services ------------------------------------------------------------------------------

std::expected<Services, std::string> lookup(const Descriptor& d, const StateSource& source,
                                            const host::AppHandlePtr& app) {
  // Only the services the row declares are filled in. A body that uses another one would find its
  // pointer unset, so the row's list and its body must change together.
  Services s;
  // The source is asked again on each call, and the shared_ptr keeps the state alive while its
  // members are copied. With no state, rows that need nothing from it still run.
  std::shared_ptr<const app::SharedState> state = source ? source() : nullptr;
  if (state) s.config_problem = state->config_problem;
  for (Service service : d.services) {
    bool found = false;
    // The app handle comes with the call and not from the state, so a row that needs App alone,
    // such as export_activity_log, works without any state.
    if (service == Service::App) {
      s.app = app;
      found = static_cast<bool>(s.app);
    } else if (state) {
      switch (service) {
        case Service::Db:
          s.db = state->db;
          found = static_cast<bool>(s.db);
          break;
        case Service::Engine:
          s.engine = state->engine;
          found = static_cast<bool>(s.engine);
          break;
        case Service::Profiles:
          s.profiles = state->profiles;
          found = static_cast<bool>(s.profiles);
          break;
        case Service::Stream:
          s.stream = state->stream;
          found = static_cast<bool>(s.stream);
          break;
        case Service::Updates:
          s.updates = state->updates;
          found = static_cast<bool>(s.updates);
          break;
        case Service::Reports:
          s.reports = state->reports;
          found = static_cast<bool>(s.reports);
          break;
        case Service::App:
          break;
      }
    }
    // The first missing service ends the lookup, so the message names one service even if several
    // are absent.
    if (!found)
      return std::unexpected(fmt::format("The service `{}` is not available to command `{}`",
                                         service_key(service), d.name));
  }
  return s;
}

// Rethrows the stored exception to recover its type, since an exception_ptr can't be inspected
// directly. The pointer must not be null; the callers pass current_exception() from inside a catch
// block.
std::string describe_failure(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

// ---- the rows ---------------------------------------------------------------------------------

using Runs = host::Runs;
using enum Service;
using enum FailureStyle;
using enum WorkerFailure;

// The rows marked Message end here, turning an expected's error into a failed answer. The rows
// marked Answer call host::answer themselves.
host::Answer result(std::expected<Json, std::string> r) {
  if (!r) return host::fail(std::move(r.error()));
  return host::answer(*r);
}

// Each row lists, in the order of Descriptor's fields: name, thread, services, arguments, failure
// style, handling of escaped exceptions, the text for Own, and the body. MainThread bodies answer
// on the event loop, so slow work belongs in Pool. Names and argument keys are what callers send,
// so renaming one breaks them.
std::vector<Descriptor> rows() {
  std::vector<Descriptor> t;

  // Application.
  t.push_back({"get_app_info", Runs::MainThread, {}, {}, Answer, Prefixed, {},
               [](const Services& s, const Args&) { return host::answer(get_app_info(s.config_problem)); }});

  // Claims, statistics and health.
  t.push_back({"get_claims", Runs::Pool, {Db}, {{"limit", Kind::OptI64}, {"offset", Kind::OptI64}}, Message,
               Prefixed, {}, [](const Services& s, const Args& a) {
                 return result(get_claims(*s.db, claims_page(a.opt_i64("limit"), a.opt_i64("offset"))));
               }});
  t.push_back({"get_stats", Runs::Pool, {Db}, {}, Message, Prefixed, {},
               [](const Services& s, const Args&) { return result(get_stats(*s.db)); }});
  t.push_back({"cleanup_moving_gems", Runs::Pool, {Db}, {}, Message, Prefixed, {},
               [](const Services& s, const Args&) { return result(cleanup_moving_gems(*s.db)); }});
  t.push_back({"health_preview", Runs::Pool, {Db, Reports}, {}, Answer, Prefixed, {}, [](const Services& s, const Args&) {
                 return host::answer(health_preview(*s.db, s.reports->upload()));
               }});

  // Engine and automations.
  t.push_back({"engine_start", Runs::Pool, {Engine, Db}, {}, Answer, Prefixed, {},
               [](const Services& s, const Args&) { return host::answer(engine_start_blocking(*s.engine, *s.db)); }});
  t.push_back({"engine_stop", Runs::Pool, {Engine, Db}, {}, Answer, Prefixed, {},
               [](const Services& s, const Args&) { return host::answer(engine_stop_blocking(*s.engine, *s.db)); }});
  t.push_back({"get_engine_status", Runs::Pool, {Engine}, {}, Answer, Plain, {},
               [](const Services& s, const Args&) { return host::answer(get_engine_status_blocking(*s.engine)); }});
  t.push_back({"list_automations", Runs::Pool, {Engine}, {}, Answer, Plain, {},
               [](const Services& s, const Args&) { return host::answer(list_automations_blocking(*s.engine)); }});
  // Either part may be left out or null, and then reaches the engine as nullopt.
  t.push_back({"patch_automation", Runs::Pool, {Engine},
               {{"name", Kind::Text}, {"enabled", Kind::OptBool}, {"settings", Kind::OptObject}}, Answer, Plain, {},
               [](const Services& s, const Args& a) {
                 return host::answer(
                     patch_automation_blocking(*s.engine, a.text("name"), a.opt_bool("enabled"), a.opt_json("settings")));
               }});

  // Global settings.
  t.push_back({"get_settings", Runs::Pool, {Db}, {}, Message, Prefixed, {},
               [](const Services& s, const Args&) { return result(s.db->get_all_settings()); }});
  t.push_back({"patch_settings", Runs::Pool, {Db, Profiles}, {{"settings", Kind::Object}}, Message, Plain, {},
               [](const Services& s, const Args& a) {
                 const Json& patch = a.json("settings");
                 auto settings = apply_global_settings_with_connection(*s.db, patch);
                 // Checks that the key is present, not that its value changed, so saving the same
                 // device again notifies the profiles too. A failed save notifies nobody.
                 if (settings && patch.contains("adb_device")) s.profiles->selection_changed();
                 return result(std::move(settings));
               }});

  // Device controls and pairing.
  t.push_back({"list_device_controls", Runs::MainThread, {Db}, {}, Answer, Prefixed, {},
               [](const Services& s, const Args&) { return host::answer(list_device_controls(*s.db)); }});
  t.push_back({"execute_device_control", Runs::Pool, {Db}, {{"action", Kind::Text}}, Answer, Prefixed, {},
               [](const Services& s, const Args& a) {
                 return host::answer(execute_device_control_blocking(*s.db, a.text("action")));
               }});
  t.push_back({"pair_wireless_device", Runs::Pool, {Db, Profiles},
               {{"pairingAddress", Kind::Text}, {"deviceAddress", Kind::Text}, {"pairingCode", Kind::Text}}, Message,
               Plain, {}, [](const Services& s, const Args& a) {
                 auto paired = pair_and_configure(*s.db, a.text("pairingAddress"), a.text("deviceAddress"),
                                                  a.text("pairingCode"));
                 // A call can succeed without pairing, so the flag itself is compared with true. A
                 // missing flag defaults to null and counts as not paired. This has to read the
                 // result before the move below.
                 if (paired && paired->value("paired", Json(nullptr)) == Json(true)) s.profiles->selection_changed();
                 return result(std::move(paired));
               }});

  // Screen and live stream.
  t.push_back({"get_screen_info", Runs::Pool, {Db}, {}, Answer, Prefixed, {},
               [](const Services& s, const Args&) { return host::answer(get_screen_info(*s.db)); }});
  t.push_back({"get_screen_frame", Runs::Pool, {Db}, {}, Answer, Prefixed, {},
               [](const Services& s, const Args&) { return host::answer(get_screen_frame(*s.db)); }});
  // App is needed twice: decoding takes the channel from it, and the body passes it on. Declaring
  // it makes lookup fail before decoding if there is no handle.
  t.push_back({"start_screen_stream", Runs::Pool, {App, Db, Stream}, {{"onEvent", Kind::Channel}}, Answer, Plain, {},
               [](const Services& s, const Args& a) {
                 return host::answer(start_screen_stream(*s.app, *s.db, *s.stream, a.channel("onEvent")));
               }});
  t.push_back({"stop_screen_stream", Runs::Pool, {Stream}, {}, Answer, Plain, {},
               [](const Services& s, const Args&) { return host::answer(stop_screen_stream(*s.stream)); }});
  t.push_back({"get_screen_stream_status", Runs::MainThread, {Stream}, {}, Answer, Prefixed, {},
               [](const Services& s, const Args&) { return host::answer(get_screen_stream_status(*s.stream)); }});
  t.push_back({"acknowledge_screen_video", Runs::MainThread, {Stream},
               {{"streamId", Kind::U32}, {"sequence", Kind::U64}}, Answer, Prefixed, {},
               [](const Services& s, const Args& a) {
                 // The call returns nothing to pass on, so the answer is a JSON null.
                 acknowledge_screen_video(*s.stream, a.u32("streamId"), a.u64("sequence"));
                 return host::answer(Json(nullptr));
               }});
  // One row covers several event shapes, so only eventType is required here; the other keys arrive
  // as nullopt when left out or null.
  t.push_back({"screen_control_event", Runs::Pool, {Db, Stream},
               {{"eventType", Kind::Text},
                {"action", Kind::OptText},
                {"x", Kind::OptI32},
                {"y", Kind::OptI32},
                {"width", Kind::OptU16},
                {"height", Kind::OptU16},
                {"keycode", Kind::OptText}},
               Answer, Prefixed, {}, [](const Services& s, const Args& a) {
                 // Filled by position, so the order must match the members of ControlEvent.
                 ControlEvent e{a.text("eventType"), a.opt_text("action"), a.opt_i32("x"),     a.opt_i32("y"),
                                a.opt_u16("width"),  a.opt_u16("height"),  a.opt_text("keycode")};
                 return host::answer(screen_control_event_blocking(*s.db, *s.stream, e));
               }});
  // Raw device input.
  auto input = [](std::string_view name, std::vector<Arg> args, InputRequest (*request)(const Args&)) {
    // Fills in what the input rows have in common. request is a plain function pointer, so the
    // lambdas passed in can't capture anything. name is kept as a view and must outlive the table,
    // as string literals do. The call is written commands::input because the local variable hides
    // the function.
    return Descriptor{name, Runs::Pool, {Db}, std::move(args), Answer, Prefixed, {},
                      [request](const Services& s, const Args& a) { return host::answer(commands::input(*s.db, request(a))); }};
  };
  // Argument definitions shared by several rows. A left-out durationMs stays nullopt in the
  // request, and commands::input then puts in the default.
  const Arg x{"x", Kind::I32}, y{"y", Kind::I32}, duration{"durationMs", Kind::OptI32};
  t.push_back(input("input_tap", {x, y}, [](const Args& a) -> InputRequest { return Tap{a.i32("x"), a.i32("y")}; }));
  t.push_back(input("input_swipe", {{"x1", Kind::I32}, {"y1", Kind::I32}, {"x2", Kind::I32}, {"y2", Kind::I32}, duration},
                    [](const Args& a) -> InputRequest {
                      return Swipe{a.i32("x1"), a.i32("y1"), a.i32("x2"), a.i32("y2"), a.opt_i32("durationMs")};
                    }));
  t.push_back(input("input_key", {{"keycode", Kind::Text}},
                    [](const Args& a) -> InputRequest { return Key{a.text("keycode")}; }));
  t.push_back(input("input_long_press", {x, y, duration}, [](const Args& a) -> InputRequest {
    return LongPress{a.i32("x"), a.i32("y"), a.opt_i32("durationMs")};
  }));
  t.push_back(input("input_down", {x, y}, [](const Args& a) -> InputRequest { return TouchDown{a.i32("x"), a.i32("y")}; }));
  t.push_back(input("input_up", {x, y}, [](const Args& a) -> InputRequest { return TouchUp{a.i32("x"), a.i32("y")}; }));

  // Game controls.
  t.push_back({"list_game_controls", Runs::MainThread, {}, {}, Answer, Prefixed, {},
               [](const Services&, const Args&) { return host::answer(game_controls::list()); }});
  t.push_back({"execute_game_control", Runs::Pool, {Db}, {{"action", Kind::Text}}, Answer, Plain, {},
               [](const Services& s, const Args& a) {
                 // Device and dry-run flag are looked up on each call, not held in the row.
                 return host::answer(game_controls::execute(a.text("action"), get_device(*s.db), dry_run(*s.db)));
               }});

  // Backup and import.
  t.push_back({"export_database", Runs::Pool, {Db}, {}, Message, Prefixed, {},
               [](const Services& s, const Args&) { return result(s.db->export_database()); }});
  // The key must be present, but its value may be any JSON, null included; import_database gets it
  // as sent and reports its own errors.
  t.push_back({"import_database", Runs::Pool, {Db, Profiles, Engine}, {{"payload", Kind::Any}}, Message, Prefixed, {},
               [](const Services& s, const Args& a) {
                 auto imported = s.db->import_database(a.json("payload"));
                 // The stored data has been replaced under services that may hold older values, so
                 // both are told. After a failed import neither is.
                 if (imported) {
                   s.profiles->selection_changed();
                   records_imported(*s.engine);
                 }
                 return result(std::move(imported));
               }});
  t.push_back({"export_database_to_file", Runs::Pool, {App, Db}, {}, Message, Prefixed, {},
               [](const Services& s, const Args&) { return result(export_database_to_file(*s.app, *s.db)); }});
  t.push_back({"import_database_from_file", Runs::Pool, {App, Db, Profiles, Engine}, {}, Message, Prefixed, {},
               [](const Services& s, const Args&) {
                 // Here the profile service is handed to the import, while import_database above
                 // calls selection_changed in its row. An answer without ok counts as nothing
                 // imported.
                 auto imported = import_database_from_file(*s.app, *s.db, *s.profiles);
                 // A cancelled dialog imported nothing: the automations keep what they hold.
                 if (imported && imported->value("ok", false)) records_imported(*s.engine);
                 return result(std::move(imported));
               }});

  // File exports.
  t.push_back({"export_activity_log", Runs::Pool, {App}, {{"text", Kind::Text}}, Message, Plain, {},
               [](const Services& s, const Args& a) { return result(export_activity_log(*s.app, a.text("text"))); }});
  // Static because the argument keeps only a pointer to the shape, and decoding follows that
  // pointer long after rows() has returned.
  static const RecordShape SHARE_IMAGE{"ShareImage", {{"name", Kind::Text}, {"data", Kind::Text}}};
  t.push_back({"export_share_images", Runs::Pool, {App}, {{"images", Kind::RecordList, &SHARE_IMAGE}}, Message,
               Prefixed, {}, [](const Services& s, const Args& a) {
                 return result(export_share_images(*s.app, a.json("images")));
               }});
  t.push_back({"export_game_save_to_file", Runs::Pool, {App, Db}, {}, Message, Plain, {},
               [](const Services& s, const Args&) { return result(export_game_save_to_file(*s.app, *s.db)); }});

  // Profile and links.
  t.push_back({"get_game_profile", Runs::MainThread, {Profiles}, {}, Answer, Prefixed, {},
               [](const Services& s, const Args&) { return host::answer(s.profiles->snapshot().to_json()); }});
  t.push_back({"refresh_game_profile", Runs::MainThread, {Profiles}, {}, Answer, Prefixed, {},
               [](const Services& s, const Args&) { return host::answer(s.profiles->request_refresh().to_json()); }});
  // Reading, checking and quoting a 16 MiB export holds a thread for well over 50 ms: too long
  // for the window's event loop.
  t.push_back({"get_game_tool_export", Runs::Pool, {Profiles}, {}, Message, Prefixed, {},
               [](const Services& s, const Args&) { return result(get_game_tool_export(*s.profiles)); }});
  t.push_back({"open_external_url", Runs::Pool, {}, {{"url", Kind::Text}}, Answer, Prefixed, {},
               [](const Services&, const Args& a) { return host::answer(open_external_url(a.text("url"))); }});

  // Updates.
  t.push_back({"get_update_status", Runs::Pool, {Updates}, {}, Answer, Prefixed, {},
               [](const Services& s, const Args&) { return host::answer(s.updates->status().to_json()); }});
  t.push_back({"check_for_updates", Runs::Pool, {App, Updates}, {}, Answer, Prefixed, {},
               [](const Services& s, const Args&) {
                 // The same status is emitted through the app and returned, so listeners and the
                 // caller see the same result.
                 auto status = s.updates->check();
                 updates::emit_update_status(*s.app, status);
                 return host::answer(status.to_json());
               }});
  t.push_back({"dismiss_update", Runs::Pool, {App, Updates}, {}, Answer, Prefixed, {},
               [](const Services& s, const Args&) {
                 // Emitted and returned as in check_for_updates, so other listeners learn of the
                 // dismissal as well.
                 auto status = s.updates->dismiss();
                 updates::emit_update_status(*s.app, status);
                 return host::answer(status.to_json());
               }});
  t.push_back({"open_update_download", Runs::Pool, {Updates}, {}, Answer, Prefixed, {},
               [](const Services& s, const Args&) {
                 auto opened = s.updates->open_download();
                 // A failure to open is still a completed command: the caller gets ok false with
                 // the error's JSON, not a failed answer.
                 if (opened) return host::answer(opened->to_json());
                 util::json::Ordered failed;
                 failed["error"] = opened.error().to_json();
                 failed["ok"] = false;
                 return host::answer(failed);
               }});

  // Support reports.
  static const RecordShape report_input{"ReportInput",
                                        {{"description", Kind::Text},
                                         {"contact_email", Kind::OptText},
                                         {"contact", Kind::Bool},
                                         {"screenshot", Kind::Bool},
                                         {"health", Kind::OptBool},
                                         {"diagnostics_summary", Kind::Text},
                                         {"activity_log", Kind::Text},
                                         {"locale", Kind::Text}}};
  // With Own, an exception from anywhere in the call is answered with this sentence alone. Errors
  // that are returned, such as a bad argument, keep their own text.
  t.push_back({"prepare_support_report", Runs::Pool, {App, Db, Engine, Reports},
               {{"input", Kind::Record, &report_input}}, Answer, Own, "Could not prepare the report",
               [](const Services& s, const Args& a) {
                 // The record has already been checked against report_input, so a failure here
                 // means the shape and input_from_json disagree about the fields; change them
                 // together. contact_email and health may be absent.
                 auto input = support_reports::input_from_json(a.json("input"));
                 // invoke catches this and answers with the row's own text, so the message here
                 // doesn't reach the caller.
                 if (!input) throw std::runtime_error("the report input did not decode");
                 auto answer = support_reports::prepare(s.app, *s.db, s.engine.get(), *s.reports, *input);
                 // A ready draft says whether sending can reach a server; saving it always works.
                 if (auto ok = answer.find("ok"); ok != answer.end() && *ok == true)
                   put_sending_readiness(answer, s.reports->upload());
                 return host::answer(answer);
               }});
  t.push_back({"save_support_report", Runs::Pool, {App, Reports}, {{"draftId", Kind::Text}}, Answer, Own,
               "Could not save the report", [](const Services& s, const Args& a) {
                 return host::answer(support_reports::save(s.app, *s.reports, a.text("draftId")));
               }});
  t.push_back({"send_support_report", Runs::Pool, {Reports}, {{"draftId", Kind::Text}}, Answer, Own,
               "Could not send the report; retry uses the same report ID", [](const Services& s, const Args& a) {
                 return host::answer(support_reports::send(*s.reports, a.text("draftId")));
               }});
  return t;
}

}  // namespace

// A text "5" sent as limit gives: invalid args `limit` for command `get_claims`: invalid type:
// string "5", expected i64.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

// Decodes one declared argument. A left-out or null optional becomes an empty Value; a required
// key that is absent is an error naming the command and key. Keys the row doesn't declare are
// never looked at, so extra ones do no harm.
std::expected<Value, std::string> decode(const Json& payload, std::string_view command, const Arg& arg,
                                         host::AppHandle* app) {
  const Json* v = nullptr;
  // A payload that isn't an object counts as having no keys, so commands without required
  // arguments accept it.
  if (payload.is_object()) {
    auto it = payload.find(arg.key);
    if (it != payload.end()) v = &*it;
  }
  if (!v) {
    if (optional_kind(arg.kind)) return Value();
    return std::unexpected(fmt::format("command {} missing required key {}", command, arg.key));
  }
  if (v->is_null() && optional_kind(arg.kind)) return Value();
  // Any is the one kind for which null is a value. For the rest, null is refused here, before a
  // record or channel is attempted.
  if (v->is_null() && arg.kind != Kind::Any) return std::unexpected(mismatch(*v, arg.kind, arg.record));
  return decode_present(*v, arg.kind, arg.record, app);
}

// ---- Args -------------------------------------------------------------------------------------

const Value& Args::find(std::string_view key) const {
  // Finds a value by walking the few stored pairs. run adds each declared argument, even an empty
  // one, so a miss means the row and its body disagree about a key. The reference stays valid as
  // long as the Args does.
  for (const auto& [k, v] : values_)
    if (k == key) return v;
  throw std::logic_error(fmt::format("argument {} was not declared", key));
}

namespace {
// Reads a Value as T and keeps three cases apart: null for a left-out argument, a pointer into the
// Value when it holds T, and a logic error when the declared kind stores another type.
template <class T>
const T* as(const Value& v, std::string_view key) {
  if (std::holds_alternative<std::monostate>(v)) return nullptr;
  if (auto p = std::get_if<T>(&v)) return p;
  throw std::logic_error(fmt::format("argument {} read as another kind", key));
}
// For arguments that must have a value. Reading a left-out optional through it throws instead of
// making up a default.
template <class T>
const T& required(const Value& v, std::string_view key) {
  if (auto p = as<T>(v, key)) return *p;
  throw std::logic_error(fmt::format("argument {} has no value", key));
}
}  // namespace

// decode_integer has already held an I32 to its range, so the cast loses nothing. I32 and OptI64
// are both stored as int64_t and can't be told apart here, so the getter must match the declared
// width.
std::int32_t Args::i32(std::string_view key) const {
  return static_cast<std::int32_t>(required<std::int64_t>(find(key), key));
}
std::optional<std::int32_t> Args::opt_i32(std::string_view key) const {
  auto p = as<std::int64_t>(find(key), key);
  return p ? std::optional<std::int32_t>(static_cast<std::int32_t>(*p)) : std::nullopt;
}
// Unsigned kinds are stored as uint64_t. For OptU16, 65535 passes decoding and 65536 is refused
// there, so this cast keeps the value.
std::optional<std::uint16_t> Args::opt_u16(std::string_view key) const {
  auto p = as<std::uint64_t>(find(key), key);
  return p ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*p)) : std::nullopt;
}
std::uint32_t Args::u32(std::string_view key) const {
  return static_cast<std::uint32_t>(required<std::uint64_t>(find(key), key));
}
std::uint64_t Args::u64(std::string_view key) const { return required<std::uint64_t>(find(key), key); }
std::optional<std::int64_t> Args::opt_i64(std::string_view key) const {
  auto p = as<std::int64_t>(find(key), key);
  return p ? std::optional<std::int64_t>(*p) : std::nullopt;
}
// Refers into the Args, so a body that keeps the text past the call must copy it.
const std::string& Args::text(std::string_view key) const { return required<std::string>(find(key), key); }
std::optional<std::string> Args::opt_text(std::string_view key) const {
  auto p = as<std::string>(find(key), key);
  return p ? std::optional<std::string>(*p) : std::nullopt;
}
std::optional<bool> Args::opt_bool(std::string_view key) const {
  auto p = as<bool>(find(key), key);
  return p ? std::optional<bool>(*p) : std::nullopt;
}
// Serves Object, Any, Record and RecordList alike, since all four are stored as JSON.
const Json& Args::json(std::string_view key) const { return required<Json>(find(key), key); }
std::optional<Json> Args::opt_json(std::string_view key) const {
  auto p = as<Json>(find(key), key);
  return p ? std::optional<Json>(*p) : std::nullopt;
}
// Returns a copy of the pointer; the one in Args stays in place until the call ends.
host::ChannelPtr Args::channel(std::string_view key) const { return required<host::ChannelPtr>(find(key), key); }

// ---- services, calls and the table -------------------------------------------------------------

std::string_view service_key(Service service) {
  // These keys show up in the error lookup gives for a missing service.
  switch (service) {
    case Service::Db:
      return "db";
    case Service::Engine:
      return "engine";
    case Service::Profiles:
      return "profiles";
    case Service::Stream:
      return "stream";
    case Service::Updates:
      return "updates";
    case Service::Reports:
      return "reports";
    case Service::App:
      return "app";
  }
  return "unknown";
}

// Built on first use, once even if threads race for it, and never freed. table() hands out
// pointers to the rows, so the vector must not change or go away afterwards.
const std::vector<Descriptor>& descriptors() {
  static const auto* all = new std::vector<Descriptor>(rows());
  return *all;
}

// Runs body on the calling thread, despite its name starting no work elsewhere, and turns any
// exception into a failed answer worded by background_failure.
host::Answer blocking(const std::function<host::Answer()>& body) {
  try {
    return body();
  } catch (...) {
    return host::fail(host::background_failure(describe_failure(std::current_exception())));
  }
}

namespace {
// Stops at the first failing step, so the body runs only with all services found and all arguments
// decoded. The local services hold their pointers until the body returns.
host::Answer run(const Descriptor& d, const StateSource& state, const host::AppHandlePtr& app, const Json& payload) {
  auto services = lookup(d, state, app);
  if (!services) return host::fail(services.error());
  Args args;
  for (const auto& arg : d.args) {
    auto value = decode(payload, d.name, arg, app.get());
    if (!value) return host::fail(invalid_args(arg.key, d.name, value.error()));
    // Empty values of left-out optionals are added as well; otherwise the opt getters would throw
    // for an undeclared argument instead of returning nullopt.
    args.add(arg.key, std::move(*value));
  }
  return d.body(*services, args);
}
}  // namespace

// Decides what happens to an exception that escapes run; failures that run returns pass through
// unchanged. It doesn't switch threads itself: table() gives d.runs to the shell along with the
// handler.
host::Answer invoke(const Descriptor& d, const StateSource& state, const host::AppHandlePtr& app,
                    const Json& payload) {
  // Inline commands answer on the event loop; the shell reports what escapes them.
  if (d.runs == host::Runs::MainThread) return run(d, state, app, payload);
  // Prefixed rows get the background_failure wording around the exception's text.
  if (d.worker == WorkerFailure::Prefixed) return blocking([&] { return run(d, state, app, payload); });
  try {
    return run(d, state, app, payload);
  } catch (...) {
    // Own drops the exception's text in favour of the row's sentence: send_support_report, for
    // example, tells the user that a retry uses the same report ID.
    if (d.worker == WorkerFailure::Own) return host::fail(std::string(d.own_failure));
    // What remains is Plain, which shows the exception's text without any wording around it.
    return host::fail(describe_failure(std::current_exception()));
  }
}

// Gives the shell one handler per row, keyed by command name. Each handler holds its own copy of
// the state source and asks it at call time, so the table can be built before the state exists.
host::CommandTable table(StateSource state) {
  host::CommandTable t;
  for (const auto& d : descriptors()) {
    const Descriptor* row = &d;
    // Assigning by name means that a second row with the same name would silently replace the
    // first, so names must be unique.
    t[std::string(d.name)] = {d.runs, [row, state](const host::AppHandlePtr& app, const Json& payload) {
                                return invoke(*row, state, app, payload);
                              }};
  }
  return t;
}

}  // namespace commands
