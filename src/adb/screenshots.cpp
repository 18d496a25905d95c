#include "adb.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <zlib.h>

#include "adb/internal.hpp"
#include "util/text.hpp"

namespace adb {

// ---- PNG screenshots ------------------------------------------------------------------------

std::optional<std::string> png_payload(std::string_view bytes) {
  static const char sig[] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
  std::size_t at = find_within(bytes, std::string_view(sig, 8), SEARCH_WINDOW);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view png = bytes.substr(at);
  if (png.size() < 16) return std::nullopt;
  std::size_t pos = 8;
  bool first = true, idat = false;
  while (true) {
    if (pos + 8 > png.size()) return std::nullopt;
    std::uint32_t len = be32(png.data() + pos);
    std::string_view type = png.substr(pos + 4, 4);
    std::uint64_t data_end = static_cast<std::uint64_t>(pos) + 8 + len;
    if (data_end + 4 > png.size()) return std::nullopt;
    for (char c : type)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(png.data() + pos + 4), static_cast<uInt>(len + 4));
    if (crc != be32(png.data() + data_end)) return std::nullopt;
    if (first) {
      if (type != "IHDR" || len != 13) return std::nullopt;
      std::uint32_t w = be32(png.data() + 16), h = be32(png.data() + 20);
      if (w == 0 || h == 0 || w >= 0x80000000u || h >= 0x80000000u) return std::nullopt;
      first = false;
    } else if (type == "IHDR") {
      return std::nullopt;
    }
    if (type == "IDAT" && len > 0) idat = true;
    if (type == "IEND") {
      if (len != 0 || !idat) return std::nullopt;
      return std::string(png.substr(0, static_cast<std::size_t>(data_end + 4)));
    }
    pos = static_cast<std::size_t>(data_end + 4);
  }
}

namespace {

std::string printable_prefix(std::string_view out) {
  std::string p;
  for (unsigned char c : out.substr(0, 80)) p += (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
  std::string q = "\"";
  for (char c : p) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

}  // namespace

std::expected<std::string, std::string> capture_screen_result(std::string_view serial) {
  auto valid = validate_serial(serial);
  if (!valid) return std::unexpected(valid.error());
  struct Attempt {
    const char* label;
    std::vector<std::string> args;
  };
  const Attempt attempts[] = {{"exec-out", {"exec-out", "screencap", "-p"}}, {"shell-v2", {"shell", "-T", "screencap", "-p"}}};
  std::vector<std::string> errors;
  for (const auto& a : attempts) {
    RawRun run = run_adb_raw(*valid, a.args, 7);
    if (!run.started) {
      errors.push_back(fmt::format("{}: {}", a.label, run.error));
      continue;
    }
    std::optional<std::string> png;
    if (run.exited_ok) png = png_payload(run.out);
    if (!png && run.exited_ok && run.out.size() >= 10) {
      static const char damaged[] = {'\x89', 'P', 'N', 'G', '\r', '\r', '\n', '\x1a', '\r', '\n'};
      if (find_within(run.out, std::string_view(damaged, 10), SEARCH_WINDOW) != std::string_view::npos) {
        std::string repaired;
        repaired.reserve(run.out.size());
        for (std::size_t i = 0; i < run.out.size(); ++i) {
          if (run.out[i] == '\r' && i + 1 < run.out.size() && run.out[i + 1] == '\n') continue;
          repaired += run.out[i];
        }
        png = png_payload(repaired);
      }
    }
    if (png) {
      record_capture(*valid,
                     Json{{"ok", true}, {"method", a.label}, {"bytes", png->size()}, {"width", be32(png->data() + 16)},
                          {"height", be32(png->data() + 20)}},
                     std::nullopt);
      return std::move(*png);
    }
    errors.push_back(fmt::format("{}: success={}, {} bytes, prefix={}, stderr={}", a.label, run.exited_ok, run.out.size(),
                                 printable_prefix(run.out), util::trim(util::first_chars(util::lossy_utf8(run.err), 240))));
  }
  std::string error = fmt::format("Screen capture returned no complete PNG ({})", fmt::join(errors, "; "));
  record_capture(*valid, Json{{"ok", false}, {"error", error}}, error);
  return std::unexpected(error);
}

std::optional<std::string> capture_screen(std::string_view serial) {
  auto r = capture_screen_result(serial);
  if (!r) return std::nullopt;
  return std::move(*r);
}

Json screen_info(std::string_view serial) {
  AdbOutput out = run_adb(serial, {"shell", "wm", "size"}, 5);
  if (out.success) {
    std::string_view t = out.stdout_text;
    std::size_t colon = t.rfind(':');
    std::string_view last = util::trim(colon == std::string_view::npos ? t : t.substr(colon + 1));
    std::size_t x = last.find('x');
    if (x != std::string_view::npos && last.find('x', x + 1) == std::string_view::npos) {
      auto w = parse_i32(last.substr(0, x)), h = parse_i32(last.substr(x + 1));
      if (w && h) return Json{{"ok", true}, {"width", *w}, {"height", *h}};
    }
  }
  return Json{{"ok", false}, {"error", "Screen info unavailable"}};
}

std::optional<double> parse_density(std::string_view text, std::string_view label) {
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = util::trim(raw);
    if (line.size() < 17 || !starts_with(line, label)) continue;
    auto v = parse_double(util::trim(line.substr(label.size())));
    if (v && *v >= 60 && *v <= 1000) return v;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<double> display_density(std::string_view serial) {
  AdbOutput out = run_adb(serial, {"shell", "wm", "density"}, 5);
  if (!out.success) return std::nullopt;
  auto d = parse_density(out.stdout_text, "Override density:");
  if (!d) d = parse_density(out.stdout_text, "Physical density:");
  if (!d) return std::nullopt;
  return *d / 160.0;
}

}  // namespace adb
