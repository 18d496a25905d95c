#pragma once
// Daily health counters: one bounded record per UTC day, updated in memory by every
// subsystem at frame rate, stored once per five minutes, at the day change and at
// shut-down, and turned into the anonymous daily summary that the upload sends.
//
// Every operation here returns nothing towards its caller and never throws; problems are
// logged at most as a warning beginning "[health] ".
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace adb {
struct DeviceFacts;
}
namespace db {
class Database;
}

namespace health {

struct StoredDay;  // a row of the day store (db.hpp)
using Json = nlohmann::json;
using Date = std::chrono::sys_days;

// ---- the day record -------------------------------------------------------------------

inline constexpr std::size_t HISTOGRAM_BUCKETS = 64;
inline constexpr std::size_t MAP_CAP = 48;
inline constexpr std::size_t START_SAMPLES_CAP = 48;

// Bucket i counts samples x (ms) with round(ln(1 + x) / ln(1.25)) == i, the last bucket
// taking everything above. A stored day may carry another length; it is reset to 64 zeros
// at its next sample.
using Histogram = std::vector<std::uint32_t>;
Histogram empty_histogram();
void add_sample(Histogram& histogram, double ms);

// Text key to count, keys in byte order, at most MAP_CAP keys.
using CounterMap = std::map<std::string, std::uint32_t, std::less<>>;
void bump(CounterMap& map, std::string_view key);

struct Device {
  std::optional<std::string> kind;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> screen;
  std::optional<std::uint32_t> dpi;
  std::optional<double> ui_scale;
  std::uint32_t adb_drops = 0;
  Histogram capture_ms = empty_histogram();
};

struct VisionCounts {
  std::optional<std::string> model_version;
  CounterMap starts;
  CounterMap fail_stages;
  Histogram detect_ms = empty_histogram();
  std::uint32_t standbys = 0;
};

struct Ocr {
  std::uint64_t reads = 0;
  std::uint64_t cli_fallbacks = 0;
  std::uint64_t timeouts = 0;
};

struct Memory {
  std::vector<std::uint64_t> private_start;
  std::uint64_t private_peak = 0;
  std::uint64_t longest_uptime_s = 0;
};

struct Counts {
  std::uint32_t app_starts = 0;
  std::uint32_t unclean_exits = 0;
  std::uint32_t engine_runs = 0;
  double engine_secs = 0.0;
  CounterMap ends;
  std::uint32_t panics_caught = 0;
  Device device;
  std::optional<std::string> game;
  VisionCounts vision;
  std::map<std::string, CounterMap, std::less<>> automations;
  double unrecognized_secs = 0.0;
  std::uint32_t watchdog_game_restarts = 0;
  Ocr ocr;
  Memory memory;
};

// Compact JSON, keys in declaration order. Non-finite floats are written as null.
std::string to_json_text(const Counts& counts);
// Every key optional, unknown keys ignored; nullopt when the text cannot be read.
std::optional<Counts> from_json_text(std::string_view text);

// Counts one outcome under an automation (48 ids, 48 outcomes each).
void count_automation(Counts& counts, std::string_view automation, std::string_view outcome);

// The summary sanitiser: keys of [0-9a-z_]{1,48}, at most 64 per object, texts without NUL
// cut to 64 characters, containers deeper than the sixth level become null.
void conform(Json& value, int depth);

struct Today {
  Date date;
  Counts counts;
  bool dirty = false;
};

// ---- recording ------------------------------------------------------------------------

// Set as the first step of shut-down; decides only the end reason of engine runs.
extern std::atomic<bool> CLOSING;

// Applies one change to today's counters under the day lock: a few field updates, no
// database access except the first load and the day change. The change must not throw.
template <class F>
void record(F&& change);

void engine_run_started();
void fault_caught();
void adb_dropped();
void capture_timed(double ms);
// The caller rounds the scale to two decimals.
void ui_scale_measured(double scale);
void device_facts_read(const adb::DeviceFacts& facts);
// outcome: "active", "standby" or "legacy"; failed_stage ("locate", "verify", "load",
// "check", "budget") counts only with "legacy"; model_version is kept to 32 characters.
void vision_started(std::string_view outcome, std::optional<std::string_view> failed_stage,
                    std::optional<std::string_view> model_version);
void detection_timed(double ms);
void vision_stood_by();
enum class OcrOutcome { Answered, TimedOut, NotServed };
void ocr_finished(OcrOutcome outcome);
// At most 5 s per call, by the caller's rule.
void unrecognized_elapsed(double secs);
void watchdog_restarted();
void automation_event(std::string_view automation, std::string_view outcome);
// Classifies one automation event object returned by a hook.
void automation_value(const Json& event);
// failed: the run ended with an error; by_fault: it ended by a caught fault (failed too).
void engine_run_ended(std::chrono::nanoseconds duration, bool failed, bool by_fault);

// Stores today's counters when they changed; never rolls the day over.
void flush();
// Whether daily summaries may be sent: false only for the stored JSON value false.
bool sending_enabled(db::Database& db);

Today load_or_new(Date date);
Counts carry_over(const Counts& finished);

// ---- start, sampler, device probe -------------------------------------------------------

// Binds the database (once per process), counts the start and an unclean end of the
// previous run, prunes days older than eight days and starts the sampler "health".
void start(std::shared_ptr<db::Database> db);
void sample_memory(bool start_sample);
// Reads the device facts on the thread "health-device". At most one probe runs; a request
// made meanwhile waits as the one pending probe, replaced by any later request.
void probe_device(std::string serial, std::string package);
// The database bound by start, or nullptr.
std::shared_ptr<db::Database> database();

// ---- stored days, summaries, preview ----------------------------------------------------

struct SummarisedDay {
  Json summary;
  Date day;
  bool sent = false;
};

// Rows (newest first) to summaries, skipping rows whose day or state cannot be read.
std::vector<SummarisedDay> summarise(db::Database& db, const std::vector<StoredDay>& rows);
// Every stored day as summaries, newest first, after a flush; empty when unreadable.
std::vector<SummarisedDay> stored_days(db::Database& db);
// Finished, unsent days, oldest first.
std::vector<SummarisedDay> unsent_days(db::Database& db);
void mark_sent(db::Database& db, const std::vector<Date>& days);

Json outcomes(const CounterMap& events);
Json summary(db::Database& db, Date day, const Counts& counts);
// {"days": [{"day", "sent", "summary"}...], "enabled": bool}
Json preview(db::Database& db);

std::string format_date(Date day);
std::optional<Date> parse_date(std::string_view text);

// ---- details --------------------------------------------------------------------------

namespace detail {
using Apply = void (*)(Counts&, void*);
void record_with(Apply apply, void* context);
}  // namespace detail

template <class F>
void record(F&& change) {
  detail::record_with([](Counts& c, void* ctx) { (*static_cast<std::remove_reference_t<F>*>(ctx))(c); },
                      const_cast<void*>(static_cast<const void*>(&change)));
}

namespace testing {
using Clock = std::chrono::system_clock::time_point (*)();
// Replaces the wall clock of the day keeping (nullptr: the system clock).
void set_clock(Clock clock);
// Replaces the sampler's sleeps (nullptr: real sleeps).
using Sleep = void (*)(std::chrono::seconds);
void set_sleep(Sleep sleep);
// Forgets the held day, the bound database and the probe state, as a fresh process would.
void reset();
// Binds the database as start does, without counting a start or starting the sampler.
void bind(std::shared_ptr<db::Database> db);
// Leaves the day lock poisoned, as a holder failing inside it would.
void poison_day_lock();
// The day held in memory, copied; nullopt when none is held or the lock is poisoned.
std::optional<Today> held_day();
// Replaces the device-facts reader of the probe thread.
using FactsReader = void (*)(const std::string& serial, const std::string& package, adb::DeviceFacts& out);
void set_facts_reader(FactsReader reader);
}  // namespace testing

}  // namespace health
