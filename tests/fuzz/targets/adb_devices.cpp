// The device list and the serial rules: every listed device resolves or explains itself, and
// every text the window may show dumps as JSON.
#include "adb.hpp"
#include "fuzz.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  auto devices = adb::parse_devices(input);
  for (const auto& d : devices) {
    FUZZ_CHECK(!d.serial.empty());
    (void)util::json::dump(d.to_json());
    (void)adb::transport_kind(d.serial);
    (void)adb::is_tcp_adb_serial(d.serial);
    (void)util::json::dump(util::json::Json(adb::device_problem(d.serial, devices)));
    if (auto s = adb::validate_serial(d.serial)) FUZZ_CHECK(!s->empty());
  }
  // The first line stands for what a user typed into the device field.
  std::string_view typed = input.substr(0, input.find('\n'));
  if (auto r = adb::resolve_device(typed, devices)) FUZZ_CHECK(!r->empty());
  (void)adb::is_tcp_adb_serial(typed);
  (void)adb::validate_serial(typed);
  return 0;
}
