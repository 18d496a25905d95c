/*
 * Counts how the application, its device link, vision, OCR and automations fare on each UTC day,
 * stores the counts as JSON text and turns stored days into summaries. Recording calls go through
 * record_with and with_day to enter, which loads the current day or rolls over to a new one while
 * the day lock is held; they change memory and mark the day dirty. Writing is left to save,
 * reached from the sampling thread's flush, from a change of day and from the listings. A database
 * has to be bound, normally by start, before anything is loaded or stored. Summaries combine a
 * day's counts with machine facts and settings, and conform then limits their keys, strings and
 * depth.
 */
#include "health/health.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "adb.hpp"
#include "db.hpp"
#include "http.hpp"
#include "logging.hpp"
#include "system_info.hpp"
#include "util/sync.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace health {

// Read when an engine run ends without an error: true gives the reason "app_closed", false gives
// "user".
std::atomic<bool> CLOSING{false};

namespace {

constexpr std::string_view TARGET = "app_lib::health";
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

using Ordered = nlohmann::ordered_json;

// Saturates instead of wrapping. The limit is compared with U32_MAX - by because v + by could
// itself wrap: for v = 4294967290 and by = 10 the limit is 4294967285, so the result is
// 4294967295.
std::uint32_t add_u32(std::uint32_t v, std::uint32_t by = 1) { return v > U32_MAX - by ? U32_MAX : v + by; }
std::uint64_t add_u64(std::uint64_t v) { return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1; }

// ---- process-wide state, never destroyed so never-joined threads can run to the end ----

using DayLock = util::Poisonable<std::optional<Today>>;

// Made on first use, so updates from other modules' static initialisers find it too.
std::atomic<DayLock*>& today_slot() {
  // The lock lives on the heap and only its address is swapped by testing::reset, so a thread that
  // fetched the earlier address can go on using it.
  static std::atomic<DayLock*> slot{new DayLock()};
  return slot;
}
// Points to a heap-held shared_ptr that is not deleted once published, which is why bound_db can
// hand out a raw pointer without taking a share of its own.
std::atomic<std::shared_ptr<db::Database>*> g_db{nullptr};
std::atomic<testing::Clock> g_clock{nullptr};
std::atomic<testing::Sleep> g_sleep{nullptr};

void default_facts(const std::string& serial, const std::string& package, adb::DeviceFacts& out) {
  out = adb::device_facts(serial, package);
}
std::atomic<testing::FactsReader> g_facts{&default_facts};

// Lets at most one probe thread work at a time. Both running and pending are guarded by the mutex,
// and pending has room for a single request, so a newer one replaces an older one still waiting.
struct ProbeState {
  std::mutex mutex;
  bool running = false;
  std::optional<std::pair<std::string, std::string>> pending;
};
ProbeState& probes() {
  static ProbeState* p = new ProbeState();
  return *p;
}

DayLock& today_lock() { return *today_slot().load(std::memory_order_acquire); }
db::Database* bound_db() {
  auto* p = g_db.load(std::memory_order_acquire);
  return p ? p->get() : nullptr;
}

util::time::TimePoint now() {
  auto c = g_clock.load(std::memory_order_relaxed);
  return c ? c() : std::chrono::system_clock::now();
}
// Days are cut at midnight UTC, not local midnight, and this is the date that enter compares with
// the held day.
Date current_date() { return std::chrono::floor<std::chrono::days>(now()); }

void pause(std::chrono::seconds d) {
  auto s = g_sleep.load(std::memory_order_relaxed);
  if (s) {
    s(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// ---- reading the stored record ---------------------------------------------------------

// A repeated key is refused inside a record (the top object and its four nested records);
// the counter maps keep the later of repeated keys.
bool is_record(std::size_t depth, std::string_view key) {
  return depth == 0 || (depth == 1 && (key == "device" || key == "vision" || key == "ocr" || key == "memory"));
}

// Thrown by the readers below on a wrong type or range and caught in from_json_text, so a single
// bad value makes the whole record unreadable instead of being skipped.
struct Unreadable {};

// Accepts only integers that fit T; a number with a fraction part, even 3.0, is refused. For a
// 32-bit T, 4294967296 throws.
template <class T>
T read_unsigned(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) throw Unreadable{};
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // The sign has to be tested before the cast: with a 64-bit T, -1 would become
    // 18446744073709551615, which equals the maximum and would pass the second test.
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) throw Unreadable{};
    return static_cast<T>(n);
  }
  throw Unreadable{};
}
// Whole numbers are accepted too. A JSON null is refused here, and gets through only for values
// read with nullable_field.
double read_float(const Json& v) {
  if (!v.is_number()) throw Unreadable{};
  return v.get<double>();
}
std::string read_text(const Json& v) {
  if (!v.is_string()) throw Unreadable{};
  return v.get<std::string>();
}
// A missing key gives a null pointer, while a key holding JSON null gives a pointer to that null;
// field and nullable_field depend on the difference.
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
const Json& object_of(const Json& v) {
  if (!v.is_object()) throw Unreadable{};
  return v;
}
// A missing key leaves out at its default, so a record stored without that key still loads. A key
// that is present must satisfy read, which throws otherwise.
template <class T, class F>
void field(const Json& obj, std::string_view key, T& out, F read) {
  if (const Json* v = member(obj, key)) out = read(*v);
}
// An optional value: null reads as absent.
template <class T, class F>
void nullable_field(const Json& obj, std::string_view key, std::optional<T>& out, F read) {
  if (const Json* v = member(obj, key)) out = v->is_null() ? std::nullopt : std::optional<T>(read(*v));
}
// The length is not checked here; add_sample starts a histogram afresh when its length is not
// HISTOGRAM_BUCKETS.
Histogram read_histogram(const Json& v) {
  if (!v.is_array()) throw Unreadable{};
  Histogram h;
  h.reserve(v.size());
  for (const Json& e : v) h.push_back(read_unsigned<std::uint32_t>(e));
  return h;
}
CounterMap read_map(const Json& v) {
  CounterMap m;
  for (auto& [k, c] : object_of(v).items()) m[k] = read_unsigned<std::uint32_t>(c);
  return m;
}

// Starts from default counts and overwrites what the document holds, ignoring keys it does not ask
// for. The key names must stay the same as those written by to_json_text, or a stored value
// silently falls back to its default.
Counts counts_from(const Json& doc) {
  const Json& top = object_of(doc);
  Counts c;
  auto u32 = [](const Json& v) { return read_unsigned<std::uint32_t>(v); };
  auto u64 = [](const Json& v) { return read_unsigned<std::uint64_t>(v); };
  field(top, "app_starts", c.app_starts, u32);
  field(top, "unclean_exits", c.unclean_exits, u32);
  field(top, "engine_runs", c.engine_runs, u32);
  field(top, "engine_secs", c.engine_secs, read_float);
  field(top, "ends", c.ends, read_map);
  field(top, "panics_caught", c.panics_caught, u32);
  if (const Json* d = member(top, "device")) {
    const Json& dev = object_of(*d);
    nullable_field(dev, "kind", c.device.kind, read_text);
    // The screen is stored as a pair in one array, so any length other than two makes the record
    // unreadable.
    nullable_field(dev, "screen", c.device.screen, [&](const Json& v) {
      if (!v.is_array() || v.size() != 2) throw Unreadable{};
      return std::pair{u32(v[0]), u32(v[1])};
    });
    nullable_field(dev, "dpi", c.device.dpi, u32);
    nullable_field(dev, "ui_scale", c.device.ui_scale, read_float);
    field(dev, "adb_drops", c.device.adb_drops, u32);
    field(dev, "capture_ms", c.device.capture_ms, read_histogram);
  }
  nullable_field(top, "game", c.game, read_text);
  if (const Json* v = member(top, "vision")) {
    const Json& vis = object_of(*v);
    nullable_field(vis, "model_version", c.vision.model_version, read_text);
    field(vis, "starts", c.vision.starts, read_map);
    field(vis, "fail_stages", c.vision.fail_stages, read_map);
    field(vis, "detect_ms", c.vision.detect_ms, read_histogram);
    field(vis, "standbys", c.vision.standbys, u32);
  }
  if (const Json* a = member(top, "automations")) {
    // Two levels: automation id, then event name to count. Each inner value must be an object of
    // unsigned counts.
    for (auto& [id, events] : object_of(*a).items()) c.automations[id] = read_map(events);
  }
  field(top, "unrecognized_secs", c.unrecognized_secs, read_float);
  field(top, "watchdog_game_restarts", c.watchdog_game_restarts, u32);
  if (const Json* o = member(top, "ocr")) {
    const Json& ocr = object_of(*o);
    field(ocr, "reads", c.ocr.reads, u64);
    field(ocr, "cli_fallbacks", c.ocr.cli_fallbacks, u64);
    field(ocr, "timeouts", c.ocr.timeouts, u64);
  }
  if (const Json* m = member(top, "memory")) {
    const Json& mem = object_of(*m);
    field(mem, "private_start", c.memory.private_start, [&](const Json& v) {
      if (!v.is_array()) throw Unreadable{};
      std::vector<std::uint64_t> out;
      for (const Json& e : v) out.push_back(u64(e));
      return out;
    });
    field(mem, "private_peak", c.memory.private_peak, u64);
    field(mem, "longest_uptime_s", c.memory.longest_uptime_s, u64);
  }
  return c;
}

// ---- writing ---------------------------------------------------------------------------

Ordered float_value(double v) { return std::isfinite(v) ? Ordered(v) : Ordered(nullptr); }
template <class T>
Ordered opt(const std::optional<T>& v) {
  return v ? Ordered(*v) : Ordered(nullptr);
}
Ordered map_value(const CounterMap& m) {
  Ordered o = Ordered::object();
  for (const auto& [k, c] : m) o[k] = c;
  return o;
}

// ---- keeping the day -------------------------------------------------------------------

// The day's store; called with the day lock held.
void save(Today& day) {
  db::Database* db = bound_db();
  // Without a database the counts stay in memory and remain dirty, so a save after one is bound
  // can still write them.
  if (!day.dirty || !db) return;
  std::string text;
  try {
    text = to_json_text(day.counts);
  } catch (const std::exception& e) {
    logging::warn(TARGET, "[health] Could not encode today's counts: {}", e.what());
    return;
  }
  auto stored = db->save_health_day(format_date(day.date), text);
  if (stored) {
    // Cleared only after a successful store. When encoding or storing fails the day stays dirty,
    // and the next save of it tries again.
    day.dirty = false;
  } else {
    logging::warn(TARGET, "[health] Could not save today's counts: {}", stored.error());
  }
}

// The readable stored counters of a date; nullopt without a database, a row or a readable
// text.
std::optional<Counts> stored_counts(Date date) {
  db::Database* db = bound_db();
  if (!db) return std::nullopt;
  auto row = db->health_day(format_date(date));
  if (!row || !*row) return std::nullopt;
  return from_json_text((*row)->state_json);
}

// Makes the held day the current one; false when the lock is poisoned.
bool enter(DayLock::Guard& guard) {
  // A failure in the middle of an update may leave counts half changed, so a poisoned day takes no
  // more updates here, and flush does not store it either.
  if (guard.poisoned()) return false;
  Date date = current_date();
  auto& held = *guard;
  if (!held) {
    held = load_or_new(date);
  } else if (held->date != date) {
    // Has to come before the date and counts are replaced, because save files the counts under
    // held->date.
    save(*held);
    // A date that already has a stored day (the clock was set back, or moved forth again)
    // continues it; starting afresh would overwrite its counts at the next store.
    Counts next = stored_counts(date).value_or(carry_over(held->counts));
    // The next day's counts are complete before the held day is touched, so a failure while
    // reading them does not leave the old date with new counts.
    held->counts = std::move(next);
    held->date = date;
    // Gives the new day a row at the next store even if the caller that entered it counts nothing.
    held->dirty = true;
  }
  return true;
}

// Runs `fn(today)` on the entered day; a failure inside poisons the lock and stays here.
template <class F>
void with_day(F&& fn) {
  // The guard is declared inside the try block, so unwinding destroys it before the catch swallows
  // the failure. Callers get no sign that an update was dropped, which keeps counting from
  // disturbing the work being counted.
  try {
    auto guard = today_lock().lock();
    if (!enter(guard)) return;
    fn(**guard);
  } catch (...) {
  }
}

Json counter_json(const CounterMap& m) {
  Json o = Json::object();
  for (const auto& [k, n] : m) o[k] = n;
  return o;
}

// Walks the buckets until the running count reaches the rank, then converts the bucket index back
// to a value. With 2 samples in bucket 0, 5 in bucket 3 and 3 in bucket 10, p = 0.5 needs rank 5,
// reached in bucket 3: 1.25^3 - 1 rounds to 1. For p = 0.95 the rank is 10, reached in bucket 10,
// which gives 8. An empty histogram gives nullopt.
std::optional<std::uint64_t> percentile(const Histogram& h, double p) {
  std::uint64_t total = 0;
  for (auto c : h) total += c;
  if (total == 0) return std::nullopt;
  double target = std::max(1.0, std::ceil(static_cast<double>(total) * p));
  std::uint64_t run = 0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    run += h[i];
    if (static_cast<double>(run) >= target) {
      double v = std::round(std::pow(1.25, static_cast<double>(i)) - 1.0);
      // A stored histogram can be of any length, so the power may exceed 64 bits; converting such
      // a double to an integer would be undefined, hence the limit before the cast.
      return v >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(v);
    }
  }
  return std::nullopt;
}
template <class T>
Json opt_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
// Dividing by 360 gives tenths of an hour, which are rounded and scaled back: 5400 seconds are 15
// tenths, so 1.5.
double tenths_of_hour(double secs) { return std::round(secs / 360.0) / 10.0; }

// A missing or non-string setting leads to a new random id, which is written back so that later
// summaries carry the same one.
std::string install_id(db::Database& db) {
  auto stored = db.get_setting("health_install_id");
  if (stored && *stored && (*stored)->is_string()) return (*stored)->get<std::string>();
  std::string id = util::random_id();
  (void)db.set_setting("health_install_id", Json(id));
  return id;
}

}  // namespace

// ---- the record ------------------------------------------------------------------------

Histogram empty_histogram() { return Histogram(HISTOGRAM_BUCKETS, 0); }

// Buckets grow by a factor of 1.25, so a small array covers a wide range at a roughly constant
// relative error. For 100 ms, ln(101) / ln(1.25) is about 20.7, so bucket 21 is counted, which
// percentile reads back as 107. Negative and non-finite times are ignored.
void add_sample(Histogram& histogram, double ms) {
  if (!std::isfinite(ms) || ms < 0) return;
  // A histogram of another length, whether empty or read from a stored day, is dropped and
  // restarted at zero, so the index below stays in range.
  if (histogram.size() != HISTOGRAM_BUCKETS) histogram.assign(HISTOGRAM_BUCKETS, 0);
  double r = std::round(std::log1p(ms) / std::log(1.25));
  // The last bucket takes everything at or above its own value, so very long times are counted but
  // lose their size.
  std::size_t i = r >= static_cast<double>(HISTOGRAM_BUCKETS - 1) ? HISTOGRAM_BUCKETS - 1 : static_cast<std::size_t>(r);
  histogram[i] = add_u32(histogram[i]);
}

// Once the map holds MAP_CAP keys, new keys are dropped while known ones go on counting. This
// bounds the stored text however many different names arrive.
void bump(CounterMap& map, std::string_view key) {
  auto it = map.find(key);
  if (it != map.end()) {
    it->second = add_u32(it->second);
  } else if (map.size() < MAP_CAP) {
    map.emplace(std::string(key), 1);
  }
}

// The cap applies twice: to the number of automations here, and to the outcomes of each one in
// bump.
void count_automation(Counts& counts, std::string_view automation, std::string_view outcome) {
  auto it = counts.automations.find(automation);
  if (it == counts.automations.end()) {
    if (counts.automations.size() >= MAP_CAP) return;
    it = counts.automations.emplace(std::string(automation), CounterMap{}).first;
  }
  bump(it->second, outcome);
}

// Keys appear in the order they are inserted here. Any key renamed or added must be matched in
// counts_from, otherwise its value is lost when the day is loaded again.
std::string to_json_text(const Counts& c) {
  auto hist = [](const Histogram& h) {
    Ordered a = Ordered::array();
    for (auto v : h) a.push_back(v);
    return a;
  };
  Ordered device = Ordered::object();
  device["kind"] = opt(c.device.kind);
  device["screen"] =
      c.device.screen ? Ordered::array({c.device.screen->first, c.device.screen->second}) : Ordered(nullptr);
  device["dpi"] = opt(c.device.dpi);
  device["ui_scale"] = c.device.ui_scale ? float_value(*c.device.ui_scale) : Ordered(nullptr);
  device["adb_drops"] = c.device.adb_drops;
  device["capture_ms"] = hist(c.device.capture_ms);

  Ordered vision = Ordered::object();
  vision["model_version"] = opt(c.vision.model_version);
  vision["starts"] = map_value(c.vision.starts);
  vision["fail_stages"] = map_value(c.vision.fail_stages);
  vision["detect_ms"] = hist(c.vision.detect_ms);
  vision["standbys"] = c.vision.standbys;

  Ordered automations = Ordered::object();
  for (const auto& [id, events] : c.automations) automations[id] = map_value(events);

  Ordered ocr = Ordered::object();
  ocr["reads"] = c.ocr.reads;
  ocr["cli_fallbacks"] = c.ocr.cli_fallbacks;
  ocr["timeouts"] = c.ocr.timeouts;

  Ordered memory = Ordered::object();
  memory["private_start"] = Ordered(c.memory.private_start);
  memory["private_peak"] = c.memory.private_peak;
  memory["longest_uptime_s"] = c.memory.longest_uptime_s;

  Ordered o = Ordered::object();
  o["app_starts"] = c.app_starts;
  o["unclean_exits"] = c.unclean_exits;
  o["engine_runs"] = c.engine_runs;
  o["engine_secs"] = float_value(c.engine_secs);
  o["ends"] = map_value(c.ends);
  o["panics_caught"] = c.panics_caught;
  o["device"] = std::move(device);
  o["game"] = opt(c.game);
  o["vision"] = std::move(vision);
  o["automations"] = std::move(automations);
  o["unrecognized_secs"] = float_value(c.unrecognized_secs);
  o["watchdog_game_restarts"] = c.watchdog_game_restarts;
  o["ocr"] = std::move(ocr);
  o["memory"] = std::move(memory);
  // The replace handler substitutes invalid UTF-8 bytes; the default one would throw, and one bad
  // name would then keep the day from being stored.
  return o.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

// Gives nullopt for text that cannot be parsed, nests too deeply, repeats a key inside a record or
// holds a value of the wrong type. Unreadable does not derive from std::exception, so it needs its
// own catch.
std::optional<Counts> from_json_text(std::string_view text) {
  util::json::ParseOptions options;
  options.max_depth = 32;
  options.rejects_duplicates_in = &is_record;
  try {
    auto doc = util::json::parse(text, options);
    if (!doc) return std::nullopt;
    return counts_from(*doc);
  } catch (const Unreadable&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Trims a value in place, recursively. Containers deeper than 6 become null, objects keep at most
// 64 entries, and keys must have 1 to 48 characters from a-z, 0-9 and underscore: "tap_action"
// stays, while "Tap-Action" is dropped with its value. Numbers and booleans pass unchanged.
void conform(Json& value, int depth) {
  if (depth > 6 && (value.is_array() || value.is_object())) {
    value = nullptr;
  } else if (value.is_array()) {
    for (Json& e : value) conform(e, depth + 1);
  } else if (value.is_object()) {
    Json kept = Json::object();
    std::size_t n = 0;
    for (auto& [k, v] : value.items()) {
      bool good = !k.empty() && k.size() <= 48 && std::all_of(k.begin(), k.end(), [](char ch) {
        return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || ch == '_';
      });
      if (!good || n >= 64) continue;
      // Only kept entries are counted, so refused keys do not use up the 64 places.
      ++n;
      kept[k] = std::move(v);
      conform(kept[k], depth + 1);
    }
    value = std::move(kept);
  } else if (value.is_string()) {
    std::string s = value.get<std::string>();
    // NUL characters go before the cut, so they do not take up any of the 64 characters.
    std::erase(s, '\0');
    value = util::first_chars(s, 64);
  }
}

// ---- recording ------------------------------------------------------------------------

namespace detail {
// Calls apply before returning and with the day lock held, so context may point to the caller's
// local variables. When the day cannot be entered, apply is not called at all.
void record_with(Apply apply, void* context) {
  with_day([&](Today& day) {
    apply(day.counts, context);
    day.dirty = true;
  });
}
}  // namespace detail

void engine_run_started() {
  record([](Counts& c) { c.engine_runs = add_u32(c.engine_runs); });
}
void fault_caught() {
  record([](Counts& c) { c.panics_caught = add_u32(c.panics_caught); });
}
void adb_dropped() {
  record([](Counts& c) { c.device.adb_drops = add_u32(c.device.adb_drops); });
}
void capture_timed(double ms) {
  record([ms](Counts& c) { add_sample(c.device.capture_ms, ms); });
}
void ui_scale_measured(double scale) {
  record([scale](Counts& c) { c.device.ui_scale = scale; });
}
// A reading without a screen, dpi or game version leaves the earlier value standing, whereas kind
// is replaced by each reading.
void device_facts_read(const adb::DeviceFacts& facts) {
  record([&facts](Counts& c) {
    c.device.kind = facts.kind;
    if (facts.screen) c.device.screen = facts.screen;
    if (facts.dpi) c.device.dpi = facts.dpi;
    if (facts.game_version) c.game = facts.game_version;
  });
}
void vision_started(std::string_view outcome, std::optional<std::string_view> failed_stage,
                    std::optional<std::string_view> model_version) {
  record([&](Counts& c) {
    bump(c.vision.starts, outcome);
    // The stage is counted only when the outcome is "legacy"; with any other outcome a given stage
    // is ignored.
    if (outcome == "legacy" && failed_stage) bump(c.vision.fail_stages, *failed_stage);
    if (model_version) c.vision.model_version = util::first_chars(*model_version, 32);
  });
}
void detection_timed(double ms) {
  record([ms](Counts& c) { add_sample(c.vision.detect_ms, ms); });
}
void vision_stood_by() {
  record([](Counts& c) { c.vision.standbys = add_u32(c.vision.standbys); });
}
// Every finished call adds to reads, so timeouts and cli_fallbacks are parts of reads and must not
// be added to it.
void ocr_finished(OcrOutcome outcome) {
  record([outcome](Counts& c) {
    c.ocr.reads = add_u64(c.ocr.reads);
    if (outcome == OcrOutcome::TimedOut) c.ocr.timeouts = add_u64(c.ocr.timeouts);
    if (outcome == OcrOutcome::NotServed) c.ocr.cli_fallbacks = add_u64(c.ocr.cli_fallbacks);
  });
}
void unrecognized_elapsed(double secs) {
  // A non-finite total would be stored as null and make the whole day unreadable.
  record([secs](Counts& c) {
    if (std::isfinite(secs) && secs > 0) c.unrecognized_secs += secs;
  });
}
void watchdog_restarted() {
  record([](Counts& c) { c.watchdog_game_restarts = add_u32(c.watchdog_game_restarts); });
}
void automation_event(std::string_view automation, std::string_view outcome) {
  record([&](Counts& c) { count_automation(c, automation, outcome); });
}

// Turns one automation event into counters, and one event may count more than once: {"event":
// "tap_action", "automation": "a", "ok": false} adds one to both "tap_action" and "action_failed"
// of "a". Events without a string name and a string automation are ignored.
void automation_value(const Json& event) {
  if (!event.is_object()) return;
  auto name = event.find("event");
  auto automation = event.find("automation");
  if (name == event.end() || automation == event.end() || !name->is_string() || !automation->is_string()) return;
  const std::string& kind = name->get_ref<const std::string&>();
  const std::string& id = automation->get_ref<const std::string&>();
  automation_event(id, kind);
  // A missing or non-boolean field matches neither true nor false. So an action without "ok" is
  // not counted as failed, and a recovery without "dry_run" is taken as a real one.
  auto is = [&](std::string_view key, bool value) {
    auto it = event.find(key);
    return it != event.end() && it->is_boolean() && it->get<bool>() == value;
  };
  if (kind.ends_with("_action") && is("ok", false)) automation_event(id, "action_failed");
  if (kind == "app_recovery") {
    auto action = event.find("action");
    bool restart = action != event.end() && action->is_string() &&
                   (*action == "force_stop_launch" || *action == "launch_app");
    if (restart && is("ok", true) && !is("dry_run", true)) watchdog_restarted();
  }
}

void engine_run_ended(std::chrono::nanoseconds duration, bool failed, bool by_fault) {
  // An error takes precedence over closing: a run that fails while CLOSING is set is still filed
  // under "error".
  std::string_view reason = failed ? "error" : CLOSING.load() ? "app_closed" : "user";
  double secs = std::chrono::duration<double>(duration).count();
  record([&](Counts& c) {
    if (std::isfinite(secs) && secs > 0) c.engine_secs += secs;
    bump(c.ends, reason);
    if (by_fault) c.panics_caught = add_u32(c.panics_caught);
  });
}

// Stores the held day under its own date without entering the current one, so a flush just after
// midnight still writes the old day. With nothing held it does nothing.
void flush() {
  try {
    auto guard = today_lock().lock();
    if (guard.poisoned() || !*guard) return;
    save(**guard);
  } catch (...) {
  }
}

// Only a stored boolean false turns sending off; a missing, unreadable or non-boolean setting
// leaves it on.
bool sending_enabled(db::Database& db) {
  auto v = db.get_setting("health_daily_enabled");
  return !(v && *v && (*v)->is_boolean() && !(*v)->get<bool>());
}

Today load_or_new(Date date) { return Today{date, stored_counts(date).value_or(Counts{}), false}; }

// Takes over only what describes the device, game and model, so a new day knows them before the
// next reading. All counters and histograms start again from their defaults.
Counts carry_over(const Counts& finished) {
  Counts next;
  next.device.kind = finished.device.kind;
  next.device.screen = finished.device.screen;
  next.device.dpi = finished.device.dpi;
  next.device.ui_scale = finished.device.ui_scale;
  next.game = finished.game;
  next.vision.model_version = finished.vision.model_version;
  return next;
}

// ---- start, sampler, probe --------------------------------------------------------------

std::shared_ptr<db::Database> database() {
  auto* p = g_db.load(std::memory_order_acquire);
  return p ? *p : nullptr;
}

void start(std::shared_ptr<db::Database> handle) {
  if (!handle) return;
  auto* holder = new std::shared_ptr<db::Database>(std::move(handle));
  std::shared_ptr<db::Database>* expected = nullptr;
  // Only the first call takes effect. A later one deletes its own holder and returns, so the start
  // is not counted twice and no second sampling thread appears.
  if (!g_db.compare_exchange_strong(expected, holder, std::memory_order_acq_rel)) {
    delete holder;
    return;
  }
  db::Database& db = **holder;
  // Must be read before the flag is set to true below. A true left by an earlier run is what
  // counts as an unclean exit.
  auto running = db.get_setting("health_running");
  bool unclean = running && *running && (*running)->is_boolean() && (*running)->get<bool>();
  (void)db.set_setting("health_running", Json(true));
  (void)db.prune_health_days(format_date(current_date() - std::chrono::days(8)));
  // Runs after the database is bound, so a day first entered here continues today's stored counts:
  // with app_starts stored as 2, this start makes it 3.
  with_day([&](Today& day) {
    day.counts.app_starts = add_u32(day.counts.app_starts);
    if (unclean) day.counts.unclean_exits = add_u32(day.counts.unclean_exits);
    day.dirty = true;
  });
  std::string error;
  auto sampler = util::spawn_thread(
      "health",
      [] {
        bool first = true;
        for (;;) {
          // The first sample waits a minute, later ones five minutes each, and each is followed by
          // a flush. An abrupt end therefore costs about the last five minutes of counts at most,
          // as long as storing works.
          pause(first ? std::chrono::seconds(60) : std::chrono::seconds(300));
          sample_memory(first);
          first = false;
          flush();
        }
      },
      0, &error);
  if (sampler) {
    sampler->detach();
  } else {
    logging::warn(TARGET, "[health] Could not start the sampling thread: {}", error);
  }
}

void sample_memory(bool start_sample) {
  auto figures = system_info::own_process();
  if (!figures) return;
  // The shift divides by 1,048,576, turning bytes into MiB: 157286400 becomes 150.
  std::uint64_t mib = figures->first >> 20;
  std::uint64_t uptime = figures->second;
  with_day([&](Today& day) {
    Memory& m = day.counts.memory;
    // Adds one figure per program start, from the sampler's first round. Once START_SAMPLES_CAP is
    // reached the earlier figures stay and further starts add none.
    if (start_sample && m.private_start.size() < START_SAMPLES_CAP) m.private_start.push_back(mib);
    m.private_peak = std::max(m.private_peak, mib);
    m.longest_uptime_s = std::max(m.longest_uptime_s, uptime);
    day.dirty = true;
  });
}

// Returns at once and reads the facts on a detached thread. If A is being read when B and then C
// are requested, C overwrites B in pending, and the thread reads C after A.
void probe_device(std::string serial, std::string package) {
  ProbeState& state = probes();
  {
    std::lock_guard<std::mutex> l(state.mutex);
    if (state.running) {
      state.pending.emplace(std::move(serial), std::move(package));
      return;
    }
    state.running = true;
  }
  std::string error;
  auto thread = util::spawn_thread(
      "health-device",
      [first = std::pair{std::move(serial), std::move(package)}]() mutable {
        ProbeState& st = probes();
        std::optional<std::pair<std::string, std::string>> job = std::move(first);
        while (job) {
          try {
            // Made anew for each job, so nothing read from one device can carry over to the next.
            adb::DeviceFacts facts;
            g_facts.load()(job->first, job->second, facts);
            device_facts_read(facts);
          } catch (...) {
          }
          std::lock_guard<std::mutex> l(st.mutex);
          // Taking the next job and clearing running happen under one lock, the same that
          // probe_device holds while checking running. Otherwise a request could be left in
          // pending just as the thread ends, with nobody to take it.
          job = std::exchange(st.pending, std::nullopt);
          if (!job) st.running = false;
        }
      },
      0, &error);
  if (thread) {
    thread->detach();
  } else {
    // No thread will clear the flag in this case, so it is undone here; otherwise later requests
    // would only be queued and not read.
    std::lock_guard<std::mutex> l(state.mutex);
    state.running = false;
    state.pending.reset();
    logging::warn(TARGET, "[health] Could not read device facts: {}", error);
  }
}

// ---- stored days ----------------------------------------------------------------------

std::string format_date(Date day) { return util::time::utc_date(day); }

std::optional<Date> parse_date(std::string_view text) {
  auto t = util::time::parse_date(text);
  if (!t) return std::nullopt;
  return std::chrono::floor<std::chrono::days>(*t);
}

// Rows whose date or counts cannot be read are left out, so the result may be shorter than rows.
std::vector<SummarisedDay> summarise(db::Database& db, const std::vector<StoredDay>& rows) {
  std::vector<SummarisedDay> out;
  for (const StoredDay& row : rows) {
    auto day = parse_date(row.day);
    if (!day) continue;
    auto counts = from_json_text(row.state_json);
    if (!counts) continue;
    out.push_back(SummarisedDay{summary(db, *day, *counts), *day, row.sent});
  }
  return out;
}

std::vector<SummarisedDay> stored_days(db::Database& db) {
  // Writes the held day first, so the listing includes its latest counts.
  flush();
  auto rows = db.health_days();
  if (!rows) return {};
  return summarise(db, *rows);
}

std::vector<SummarisedDay> unsent_days(db::Database& db) {
  // Entering the day stores a finished day before the listing, and marking it dirty has
  // the flush below write today's latest counters.
  with_day([](Today& day) { day.dirty = true; });
  Date today = current_date();
  std::vector<SummarisedDay> days = stored_days(db);
  // Today is left out because it is still being counted; a day dated in the future is held back as
  // well.
  std::erase_if(days, [&](const SummarisedDay& d) { return d.sent || d.day >= today; });
  std::reverse(days.begin(), days.end());
  return days;
}

void mark_sent(db::Database& db, const std::vector<Date>& days) {
  for (Date d : days) (void)db.mark_health_day_sent(format_date(d));
}

// ---- summary --------------------------------------------------------------------------

Json outcomes(const CounterMap& events) {
  // Sorts event names into totals by their endings, and one name may feed several totals. From
  // tap_action 5, action_failed 2, claim 1 and x_timeout 1 come actions 5, actions_failed 2,
  // failed 3 (2 + 1) and ok 1.
  std::uint32_t actions = 0, failed = 0, ok = 0, recovered = 0, actions_failed = 0;
  for (const auto& [name, n] : events) {
    if (name.ends_with("_action")) actions = add_u32(actions, n);
    if (name.ends_with("_failed") || name.ends_with("_timeout")) failed = add_u32(failed, n);
    if (name == "claim" || name.ends_with("_confirmed") || name == "nuke_fleet_fired") ok = add_u32(ok, n);
    if (name.ends_with("_recovery")) recovered = add_u32(recovered, n);
    if (name == "action_failed") actions_failed = n;
  }
  return Json{{"actions", actions}, {"actions_failed", actions_failed}, {"events", counter_json(events)},
              {"failed", failed},   {"ok", ok},                         {"recovered", recovered}};
}

// Machine facts, program version and settings are read at the time of the call, so for a past day
// they describe the present state; only the counts and the earned figures belong to the day
// itself.
Json summary(db::Database& db, Date day, const Counts& c) {
  Json facts = system_info::collect();
  // Follows the keys down from the top object and gives null as soon as a step is missing or is
  // not an object, so a missing fact does not end the summary.
  auto fact = [&](std::initializer_list<std::string_view> path) -> Json {
    const Json* v = &facts;
    for (auto k : path) {
      if (!v->is_object()) return nullptr;
      auto it = v->find(k);
      if (it == v->end()) return nullptr;
      v = &*it;
    }
    return *v;
  };

  Json automations = Json::object();
  for (const auto& [id, events] : c.automations) automations[id] = outcomes(events);

  Json os_fact = fact({"os"}), kernel_fact = fact({"kernel"});
  std::string os = os_fact.is_string() ? os_fact.get<std::string>() : "?";
  std::string kernel = kernel_fact.is_string() ? kernel_fact.get<std::string>() : "";
  std::string joined = os + " " + kernel;
  // Trimming also removes the space left at the end when there is no kernel text.
  std::string os_text = util::first_chars(util::trim_unicode(joined), 64);

  Json device = {
      {"adb_drops", c.device.adb_drops},
      {"capture_ms_p50", opt_json(percentile(c.device.capture_ms, 0.5))},
      {"capture_ms_p95", opt_json(percentile(c.device.capture_ms, 0.95))},
      {"dpi", opt_json(c.device.dpi)},
      {"kind", opt_json(c.device.kind)},
      {"screen", c.device.screen ? Json::array({c.device.screen->first, c.device.screen->second}) : Json(nullptr)},
      {"ui_scale", c.device.ui_scale && std::isfinite(*c.device.ui_scale) ? Json(*c.device.ui_scale) : Json(nullptr)},
  };
  Json sessions = {{"app_starts", c.app_starts},
                   {"ends", counter_json(c.ends)},
                   {"engine_hours", tenths_of_hour(c.engine_secs)},
                   {"engine_runs", c.engine_runs},
                   {"unclean_exits", c.unclean_exits}};
  std::optional<std::uint64_t> median;
  if (!c.memory.private_start.empty()) {
    auto sorted = c.memory.private_start;
    std::sort(sorted.begin(), sorted.end());
    // For an even number of samples this is the upper of the two middle ones: 100, 120, 130, 150
    // gives index 2, so 130.
    median = sorted[sorted.size() / 2];
  }
  Json memory = {{"longest_uptime_h", tenths_of_hour(static_cast<double>(c.memory.longest_uptime_s))},
                 {"private_peak", c.memory.private_peak},
                 {"private_start_p50", opt_json(median)}};
  Json vision = {{"detect_ms_p50", opt_json(percentile(c.vision.detect_ms, 0.5))},
                 {"detect_ms_p95", opt_json(percentile(c.vision.detect_ms, 0.95))},
                 {"fail_stages", counter_json(c.vision.fail_stages)},
                 {"model_version", opt_json(c.vision.model_version)},
                 {"standbys", c.vision.standbys},
                 {"starts", counter_json(c.vision.starts)}};

  auto dry = db.get_setting("dry_run");
  auto backend = db.get_setting("detector_backend");
  Json enabled = Json::array();
  if (auto names = db.enabled_automation_names()) {
    for (std::size_t i = 0; i < names->size() && i < 48; ++i) enabled.push_back((*names)[i]);
  }
  Json features = {
      {"dry_run", dry && *dry && (*dry)->is_boolean() ? (*dry)->get<bool>() : false},
      {"enabled_automations", std::move(enabled)},
      {"legacy_chosen", backend && *backend && (*backend)->is_string() && (*backend)->get<std::string>() == "legacy"},
  };
  std::string day_text = format_date(day);
  auto earned = db.earned_on(day_text);

  Json s = Json::object();
  s["schema"] = 1;
  s["install_id"] = install_id(db);
  s["day"] = day_text;
  s["app"] = std::string(http::APP_VERSION);
  s["game"] = opt_json(c.game);
  s["os"] = os_text;
  s["cpu"] = {{"features", fact({"cpu", "features"})},
              {"logical_cores", fact({"cpu", "logical_cores"})},
              {"vendor", fact({"cpu", "vendor"})}};
  s["ram_mib"] = fact({"memory_mib", "total"});
  s["device"] = std::move(device);
  s["sessions"] = std::move(sessions);
  s["memory_mib"] = std::move(memory);
  s["vision"] = std::move(vision);
  s["automations"] = std::move(automations);
  s["unrecognized_screen_s"] = std::round(c.unrecognized_secs);
  s["watchdog_game_restarts"] = c.watchdog_game_restarts;
  s["ocr"] = {{"cli_fallbacks", c.ocr.cli_fallbacks}, {"reads", c.ocr.reads}, {"timeouts", c.ocr.timeouts}};
  s["panics_caught"] = c.panics_caught;
  s["features"] = std::move(features);
  s["earned"] = earned ? *earned : Json(nullptr);
  // Runs last so that the limits cover every part, names from settings and counters included. An
  // automation whose id breaks the key rule disappears from the summary here.
  conform(s, 1);
  return s;
}

// Shows all readable stored days, today and those already sent included, unlike unsent_days.
Json preview(db::Database& db) {
  Json days = Json::array();
  for (auto& d : stored_days(db)) {
    days.push_back({{"day", format_date(d.day)}, {"sent", d.sent}, {"summary", std::move(d.summary)}});
  }
  return {{"days", std::move(days)}, {"enabled", sending_enabled(db)}};
}

// ---- tests ------------------------------------------------------------------------------

namespace testing {
void set_clock(Clock clock) { g_clock.store(clock); }
void set_sleep(Sleep sleep) { g_sleep.store(sleep); }
void reset() {
  today_slot().store(new DayLock());  // a straggler may still hold the old one: leak it
  g_db.store(nullptr);
  CLOSING.store(false);
  std::lock_guard<std::mutex> l(probes().mutex);
  // Only the waiting request is dropped. The running flag is left alone because a probe thread may
  // still be at work, and it clears the flag itself.
  probes().pending.reset();
}
// Binds a database without what start does besides: no start is counted, no old days are pruned
// and no sampling thread is made.
void bind(std::shared_ptr<db::Database> db) { g_db.store(new std::shared_ptr<db::Database>(std::move(db))); }
void poison_day_lock() { today_lock().lock().poison(); }
// Returns a copy of the day as it is held, without entering the current one, so looking does not
// cause a change of day.
std::optional<Today> held_day() {
  auto guard = today_lock().lock();
  if (guard.poisoned()) return std::nullopt;
  return *guard;
}
void set_facts_reader(FactsReader reader) { g_facts.store(reader ? reader : &default_facts); }
}  // namespace testing

}  // namespace health
