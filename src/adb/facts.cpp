#include "adb.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "adb/internal.hpp"
#include "util/text.hpp"

namespace adb {

// ---- status and facts -----------------------------------------------------------------------

Json device_status(std::string_view configured) {
  std::string trimmed(util::trim(configured));
  Json answer;
  auto devices = scan_devices_with();
  if (!devices) {
    answer = Json{{"ok", false},
                  {"connected", false},
                  {"configured_device", trimmed},
                  {"connected_devices", Json::array()},
                  {"devices", Json::array()},
                  {"error", devices.error()}};
  } else {
    auto resolved = resolve_device(trimmed, *devices);
    std::string selected = resolved ? *resolved : trimmed;
    const AdbDevice* found = nullptr;
    for (const auto& d : *devices)
      if (d.serial == selected) {
        found = &d;
        break;
      }
    std::string state = found ? found->state : "missing";
    bool connected = resolved && found && found->state == "device";
    std::string message;
    if (connected) {
      message = fmt::format("Connected to {} ({})", selected, transport_kind(selected));
    } else if (!resolved) {
      message = resolved.error();
    } else {
      message = device_problem(selected, *devices);
    }
    Json all = Json::array(), ready = Json::array();
    for (const auto& d : *devices) {
      all.push_back(d.to_json());
      if (d.state == "device") ready.push_back(d.serial);
    }
    answer = Json{{"ok", true},
                  {"connected", connected},
                  {"configured_device", trimmed},
                  {"connected_devices", ready},
                  {"devices", all},
                  {"selected_device", resolved ? Json(selected) : Json(nullptr)},
                  {"transport", resolved ? transport_kind(selected) : std::string("auto")},
                  {"device_state", state},
                  {"message", message}};
  }
  answer["screen"] = screen_info(configured);
  if (auto last = last_capture_status(); last && last->first == trimmed) answer["capture"] = last->second;
  return answer;
}

std::string device_kind(std::string_view p, std::string_view serial) {
  struct Rule {
    std::vector<std::string_view> words;
    const char* kind;
  };
  static const Rule rules[] = {
      {{"mumu", "netease"}, "mumu"},          {{"bluestacks", "[ro.bst."}, "bluestacks"},
      {{"ldplayer", "ldmnq"}, "ldplayer"},    {{"microvirt", "memu"}, "memu"},
      {{"bignox", "[ro.nox."}, "nox"},        {{"redroid"}, "redroid"},
      {{"[ro.kernel.qemu]: [1]", "[ro.boot.qemu]: [1]"}, "android_emulator"},
  };
  for (const auto& r : rules)
    for (auto w : r.words)
      if (contains(p, w)) return r.kind;
  std::string_view s = util::trim(serial);
  if (s.empty() || starts_with(s, "emulator-")) return "other";
  std::string t = transport_kind(s);
  if (t == "usb") return "usb_phone";
  if (t == "tcp") return "network_device";
  return "other";
}

std::optional<std::string> game_version_from_dump(std::string_view dump) {
  for (std::string_view raw : split_lines(dump)) {
    std::string_view line = util::trim(raw);
    if (!starts_with(line, "versionName=")) continue;
    std::string_view v = util::trim(line.substr(12));
    if (v.empty() || v.size() > 32) continue;
    if (util::is_word_of(v, ".+-")) return std::string(v);
  }
  return std::nullopt;
}

DeviceFacts device_facts(std::string_view serial, std::string_view game_package) {
  DeviceFacts facts;
  AdbOutput props = run_adb(serial, {"shell", "getprop"}, 5);
  std::string lowered = props.success ? lower(props.stdout_text) : std::string();
  Json screen = screen_info(serial);
  if (screen.value("ok", false)) {
    auto side = [&](const char* key) -> std::uint32_t {
      const Json& v = screen[key];
      return v.is_number_integer() && v.get<std::int64_t>() >= 0 ? static_cast<std::uint32_t>(v.get<std::int64_t>()) : 0;
    };
    facts.screen = std::make_pair(side("width"), side("height"));
  }
  if (is_safe_package(game_package)) {
    AdbOutput dump = run_adb(serial, {"shell", "dumpsys", "package", std::string(game_package)}, 5);
    if (dump.success) facts.game_version = game_version_from_dump(dump.stdout_text);
  }
  facts.kind = device_kind(lowered, serial);
  if (auto scale = display_density(serial)) {
    double dpi = std::round(*scale * 160.0);
    facts.dpi = static_cast<std::uint32_t>(std::clamp(dpi, 0.0, 4294967295.0));
  }
  return facts;
}

std::optional<std::string> support_property(std::string_view serial, std::string_view name) {
  if (!util::is_word_of(name, "._")) return std::nullopt;
  AdbOutput out = run_adb(serial, {"shell", "getprop", std::string(name)}, 2);
  if (!out.success || out.stdout_text.empty()) return std::nullopt;
  return util::first_chars(out.stdout_text, 128);
}

std::pair<std::optional<std::string>, std::optional<std::string>> support_metadata(std::string_view serial) {
  return {support_property(serial, "ro.product.model"), support_property(serial, "ro.build.version.release")};
}

std::optional<double> device_uptime(std::string_view serial) {
  AdbOutput out = run_adb(serial, {"shell", "cat", "/proc/uptime"}, 5);
  if (!out.success) return std::nullopt;
  auto words = util::split_whitespace(out.stdout_text);
  if (words.empty()) return std::nullopt;
  auto v = parse_double(words[0]);
  if (!v || !std::isfinite(*v) || *v < 0) return std::nullopt;
  return v;
}

}  // namespace adb
