#include "adb.hpp"

#include <fmt/format.h>
#include <arpa/inet.h>

#include <algorithm>

#include "adb/internal.hpp"
#include "logging.hpp"
#include "util/text.hpp"

namespace adb {

// ---- devices ------------------------------------------------------------------------------

Json AdbDevice::to_json() const {
  return Json{{"serial", serial}, {"state", state}, {"transport", transport}, {"model", model ? Json(*model) : Json(nullptr)}};
}

namespace {

bool valid_ipv6(std::string_view s) {
  std::string t(s);
  unsigned char buf[16];
  return ::inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

}  // namespace

bool is_tcp_adb_serial(std::string_view text) {
  std::string_view t = util::trim(text);
  for (char c : t)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return false;
  std::size_t colon = t.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = t.substr(0, colon), port = t.substr(colon + 1);
  if (host.empty() || port.empty()) return false;
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  if (value < 1) return false;
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    return valid_ipv6(host.substr(1, host.size() - 2));
  }
  return host.back() != ']' && host.find(':') == std::string_view::npos;
}

bool is_mdns_adb_serial(std::string_view text) {
  std::string_view t = util::trim(text);
  for (std::string_view service : {std::string_view("._adb-tls-connect._tcp"), std::string_view("._adb._tcp")})
    if (t.size() > service.size() && t.ends_with(service)) return true;
  return false;
}

bool is_network_serial(std::string_view text) { return is_tcp_adb_serial(text) || is_mdns_adb_serial(text); }

std::string transport_kind(std::string_view serial) {
  std::string_view t = util::trim(serial);
  if (t.empty()) return "auto";
  if (is_tcp_adb_serial(t)) return "tcp";
  if (t.starts_with("emulator-")) return "emulator";
  if (is_mdns_adb_serial(t)) return "mdns";
  return "usb";
}

namespace {

// adb's connection-state words, as `adb devices` prints them after a serial ("no permissions"
// is two words and is told apart on its own).
constexpr std::string_view STATE_WORDS[] = {"device",   "offline",  "unauthorized", "authorizing", "connecting",
                                            "bootloader", "recovery", "rescue",      "sideload",    "host",
                                            "detached", "unknown"};

bool is_state_word(std::string_view word) {
  return std::find(std::begin(STATE_WORDS), std::end(STATE_WORDS), word) != std::end(STATE_WORDS);
}

// A trailing field of the long listing: "usb:1-1", "product:x", "model:y", "transport_id:3".
bool is_field_word(std::string_view word) {
  std::size_t colon = word.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (char c : word.substr(0, colon))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The line's words with where each begins, so a serial of several words keeps its own blanks.
std::vector<std::pair<std::size_t, std::string_view>> listing_words(std::string_view line) {
  std::vector<std::pair<std::size_t, std::string_view>> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    std::size_t b = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > b) words.emplace_back(b, line.substr(b, i - b));
  }
  return words;
}

}  // namespace


std::vector<AdbDevice> parse_devices(std::string_view output) {
  std::vector<AdbDevice> devices;
  for (std::string_view raw : split_lines(output)) {
    std::string_view line = util::trim(raw);
    if (line.empty() || line.starts_with("List of") || line.starts_with("*")) continue;
    auto words = listing_words(line);
    // The state follows the serial, which may hold blanks: "no permissions" wherever it stands
    // (adb adds free text after it), else the last state word before the trailing fields. A
    // line without one (a server or daemon note) is no device, unless it is one word and a word
    // of a state that a newer adb may print ("R58 newstate usb:1-1"), kept as adb wrote it.
    std::size_t state_at = 0, extra_from = 0;
    std::string state;
    for (std::size_t i = 1; i + 1 < words.size(); ++i) {
      std::string_view next = words[i + 1].second;
      while (!next.empty() && next.back() == ';') next.remove_suffix(1);
      if (words[i].second == "no" && next == "permissions") {
        state_at = i;
        state = "no permissions";
        extra_from = i + 2;
        break;
      }
    }
    if (state.empty()) {
      std::size_t end = words.size();
      while (end > 1 && is_field_word(words[end - 1].second)) --end;
      const bool plain_pair = end == 2 && !words[0].second.ends_with(':');
      if (end < 2 || !(is_state_word(words[end - 1].second) || plain_pair)) continue;
      state_at = end - 1;
      state = words[state_at].second;
      extra_from = end;
    }
    AdbDevice d;
    const auto& last = words[state_at - 1];
    d.serial = line.substr(0, last.first + last.second.size());
    d.state = std::move(state);
    d.transport = transport_kind(d.serial);
    bool usb_word = false;
    for (std::size_t i = extra_from; i < words.size(); ++i) {
      std::string_view w = words[i].second;
      if (w.size() > 3 && w.starts_with("usb:")) usb_word = true;
      if (!d.model && w.starts_with("model:")) d.model = std::string(w.substr(6));
    }
    if (usb_word) d.transport = "usb";
    devices.push_back(std::move(d));
  }
  return devices;
}

std::expected<std::vector<AdbDevice>, std::string> scan_devices_with() {
  AdbOutput out = run_adb("", {"devices", "-l"}, 5);
  if (!out.success) {
    std::string detail = out.stderr_text.empty() ? out.stdout_text : out.stderr_text;
    std::string error = fmt::format("Could not list ADB devices: {}", detail);
    logging::warn(TARGET, "ADB discovery failed: {}", error);
    return std::unexpected(error);
  }
  auto devices = parse_devices(out.stdout_text);
  if (logging::enabled(logging::Level::Info)) {
    std::string entries;
    for (const auto& d : devices) {
      if (!entries.empty()) entries += ", ";
      entries += fmt::format("{} ({}, {})", d.serial, d.transport, d.state);
    }
    logging::info(TARGET, "ADB discovery: {} transport(s): {}", devices.size(), entries);
  }
  return devices;
}

std::string device_problem(std::string_view serial, const std::vector<AdbDevice>& devices) {
  const AdbDevice* found = nullptr;
  for (const auto& d : devices)
    if (d.serial == serial) {
      found = &d;
      break;
    }
  bool tcp = is_network_serial(serial);
  if (found && found->state == "offline") {
    if (tcp)
      return fmt::format("Network device {} is offline. Check wireless debugging and its address, then reconnect ADB.", serial);
    return fmt::format("Device {} is offline. Reconnect its data cable or restart the device, then check ADB again.", serial);
  }
  if (found && found->state == "unauthorized")
    return fmt::format("Device {} is unauthorized. Unlock the phone and accept the USB debugging authorization prompt.", serial);
  if (found && found->state == "no permissions")
    return fmt::format("No USB permissions for {}. Check your Linux Android udev rules and reconnect the data cable.", serial);
  if (serial.starts_with("emulator-"))
    return fmt::format("Emulator {} is unavailable. Start the emulator with ADB enabled, then check again.", serial);
  if (tcp)
    return fmt::format("Network device {} is unavailable. Check its address, network connection, and ADB debugging settings.",
                       serial);
  return fmt::format(
      "USB device {} is not connected or not authorized. Check the data cable, enable USB debugging, and accept the "
      "authorization prompt on the phone.",
      serial);
}

std::expected<std::string, std::string> resolve_device(std::string_view configured, const std::vector<AdbDevice>& devices) {
  if (!configured.empty()) return std::string(configured);
  if (devices.empty())
    return std::unexpected(std::string(
        "No ADB devices found. Connect a USB device with debugging enabled, or enter an IP:port under \u201cDevice "
        "address or USB serial\u201d in Settings."));
  if (devices.size() == 1) {
    if (devices[0].state == "device") return devices[0].serial;
    return std::unexpected(device_problem(devices[0].serial, devices));
  }
  return std::unexpected(std::string(
      "Multiple ADB devices found. Enter the USB serial or IP:port of the device you want to use under "
      "\u201cDevice address or USB serial\u201d in Settings."));
}

bool listed_ready(std::string_view serial, const std::vector<AdbDevice>& devices) {
  for (const auto& d : devices)
    if (d.serial == serial) return d.state == "device";
  return false;
}

std::expected<std::string, std::string> selected_device_serial(std::string_view configured) {
  auto devices = scan_devices_with();
  if (!devices) return std::unexpected(devices.error());
  auto serial = resolve_device(util::trim(configured), *devices);
  if (!serial) return serial;
  if (listed_ready(*serial, *devices)) return serial;
  return std::unexpected(device_problem(*serial, *devices));
}

Json connection_with(std::string_view configured, bool reconnect) {
  auto valid = validate_serial(configured);
  if (!valid) return Json{{"ok", false}, {"connected", false}, {"error", valid.error()}};
  auto devices = scan_devices_with();
  if (!devices) return Json{{"ok", false}, {"connected", false}, {"error", devices.error()}};
  auto resolved = resolve_device(*valid, *devices);
  if (!resolved) return Json{{"ok", false}, {"connected", false}, {"error", resolved.error()}};
  const std::string serial = *resolved;
  bool ready = listed_ready(serial, *devices);
  std::string transport = transport_kind(serial);
  bool tcp = is_network_serial(serial);
  if (!tcp || (ready && !reconnect)) {
    return Json{{"ok", ready},
                {"connected", ready},
                {"already_connected", ready},
                {"transport", transport},
                {"device", serial},
                {"message", ready ? Json(fmt::format("Connected to {} ({})", serial, transport)) : Json(nullptr)},
                {"error", ready ? Json(nullptr) : Json(device_problem(serial, *devices))}};
  }
  if (reconnect) run_adb("", {"disconnect", serial}, 5);
  AdbOutput connect = run_adb("", {"connect", serial}, 10);
  auto again = scan_devices_with();
  if (!again)
    return Json{{"ok", false}, {"connected", false}, {"transport", transport}, {"device", serial}, {"error", again.error()}};
  if (listed_ready(serial, *again)) {
    return Json{{"ok", true},
                {"connected", true},
                {"transport", transport},
                {"device", serial},
                {"message", fmt::format("{} to {}", reconnect ? "Reconnected" : "Connected", serial)},
                {"output", connect.stdout_text}};
  }
  std::string output;
  for (const std::string* part : {&connect.stdout_text, &connect.stderr_text}) {
    if (part->empty()) continue;
    if (!output.empty()) output += '\n';
    output += *part;
  }
  return Json{{"ok", false},
              {"connected", false},
              {"transport", transport},
              {"device", serial},
              {"error", device_problem(serial, *again)},
              {"output", output}};
}

}  // namespace adb
