#include "adb.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "adb/internal.hpp"
#include "util/text.hpp"

namespace adb {

// ---- pairing ------------------------------------------------------------------------------

std::optional<std::string> validate_pairing(std::string_view pairing_address, std::string_view device_address,
                                            std::string_view code) {
  if (!is_tcp_adb_serial(pairing_address) || !is_tcp_adb_serial(device_address))
    return std::string("Enter both the pairing IP:port and the device IP:port. Android displays these separately.");
  std::string_view c = util::trim(code);
  if (c.size() != 6 || !std::all_of(c.begin(), c.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return std::string("The wireless debugging pairing code must contain six digits");
  return std::nullopt;
}

namespace {
std::string mask(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), "[redacted]");
    pos += 10;
  }
  return text;
}
}  // namespace

Json pair_wireless_adb(std::string_view pairing_address, std::string_view code) {
  std::string c(util::trim(code));
  auto address = validate_serial(pairing_address);
  if (!address) return Json{{"ok", false}, {"paired", false}, {"error", address.error()}};
  // The code goes on standard input only, never on the command line.
  RawRun run = run_adb_raw("", {"pair", *address}, 20, c + "\n");
  if (!run.started) return Json{{"ok", false}, {"paired", false}, {"error", mask(run.error, c)}};
  std::string masked = mask(util::lossy_utf8(run.out) + " " + util::lossy_utf8(run.err), c);
  bool paired = run.exited_ok && contains(lower(masked), "successfully paired");
  return Json{{"ok", paired},
              {"paired", paired},
              {"output", std::string(util::trim(masked))},
              {"error", paired ? Json(nullptr)
                               : Json("Pairing failed. Verify the pairing address and generate a new six-digit code on "
                                      "Android.")}};
}

}  // namespace adb
