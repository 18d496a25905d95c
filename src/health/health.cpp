#include "health/health.hpp"

namespace health {

std::atomic<bool> CLOSING{false};

Histogram empty_histogram() { return Histogram(HISTOGRAM_BUCKETS, 0); }
void add_sample(Histogram&, double) {}
void bump(CounterMap&, std::string_view) {}
std::string to_json_text(const Counts&) { return "{}"; }
std::optional<Counts> from_json_text(std::string_view) { return Counts{}; }
void count_automation(Counts&, std::string_view, std::string_view) {}
void conform(Json&, int) {}

void engine_run_started() {}
void fault_caught() {}
void adb_dropped() {}
void capture_timed(double) {}
void ui_scale_measured(double) {}
void device_facts_read(const adb::DeviceFacts&) {}
void vision_started(std::string_view, std::optional<std::string_view>, std::optional<std::string_view>) {}
void detection_timed(double) {}
void vision_stood_by() {}
void ocr_finished(OcrOutcome) {}
void unrecognized_elapsed(double) {}
void watchdog_restarted() {}
void automation_event(std::string_view, std::string_view) {}
void automation_value(const Json&) {}
void engine_run_ended(std::chrono::nanoseconds, bool, bool) {}
void flush() {}
bool sending_enabled(db::Database&) { return true; }
Today load_or_new(Date date) { return Today{date, {}, false}; }
Counts carry_over(const Counts&) { return {}; }
void start(std::shared_ptr<db::Database>) {}
void sample_memory(bool) {}
void probe_device(std::string, std::string) {}
std::shared_ptr<db::Database> database() { return nullptr; }
std::vector<SummarisedDay> summarise(db::Database&, const std::vector<StoredDay>&) { return {}; }
std::vector<SummarisedDay> stored_days(db::Database&) { return {}; }
std::vector<SummarisedDay> unsent_days(db::Database&) { return {}; }
void mark_sent(db::Database&, const std::vector<Date>&) {}
Json outcomes(const CounterMap&) { return Json::object(); }
Json summary(db::Database&, Date, const Counts&) { return Json::object(); }
Json preview(db::Database&) { return Json::object(); }
std::string format_date(Date) { return {}; }
std::optional<Date> parse_date(std::string_view) { return std::nullopt; }

namespace detail {
void record_with(Apply, void*) {}
}  // namespace detail

namespace testing {
void set_clock(Clock) {}
void set_sleep(Sleep) {}
void reset() {}
void bind(std::shared_ptr<db::Database>) {}
void poison_day_lock() {}
std::optional<Today> held_day() { return std::nullopt; }
void set_facts_reader(FactsReader) {}
}  // namespace testing

}  // namespace health
