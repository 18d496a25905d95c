// The pieces both kinds of report are built from.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "adb.hpp"
#include "config.hpp"
#include "db.hpp"
#include "health/health.hpp"
#include "http.hpp"
#include "resources.hpp"
#include "support_reports/support_reports.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace support_reports {
namespace {

constexpr std::size_t ATTACHMENT_JSON_LIMIT = 65'536;
constexpr std::size_t OS_RELEASE_LIMIT = 64 * 1024;
constexpr std::string_view TRUNCATED = "\n[truncated]";

// The longest beginning of at most `n` bytes that ends on a character boundary.
std::size_t boundary_at_or_before(std::string_view text, std::size_t n) {
  if (n >= text.size()) return text.size();
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

const std::set<std::string, std::less<>>& allowed_settings() {
  static const auto* keys = new std::set<std::string, std::less<>>{
      "app_package",         "click_jitter_px",   "detector_auto_report", "detector_backend",
      "dry_run",             "game_graphics_backend", "health_daily_enabled", "log_level",
      "poll_interval",       "stream_bit_rate_mbps",  "stream_max_fps",       "stream_max_size"};
  return *keys;
}

}  // namespace

std::string truncate_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t keep = boundary_at_or_before(text, limit >= 32 ? limit - 32 : 0);
  std::string out(text.substr(0, keep));
  out += TRUNCATED;
  return out;
}

std::optional<std::string> log_tail(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto size = static_cast<std::uint64_t>(st.st_size);
  bool larger = size > LOG_TAIL_WINDOW;
  off_t start = larger ? static_cast<off_t>(size - LOG_TAIL_WINDOW) : 0;
  if (::lseek(fd, start, SEEK_SET) != start) return std::nullopt;
  std::string bytes(LOG_TAIL_WINDOW, '\0');
  std::size_t got = 0;
  while (got < LOG_TAIL_WINDOW) {
    ssize_t n = ::read(fd, bytes.data() + got, LOG_TAIL_WINDOW - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  std::string text = util::lossy_utf8(bytes);
  if (larger) {
    std::size_t lf = text.find('\n');
    if (lf == std::string::npos) return std::string();
    text.erase(0, lf + 1);
  }
  return text;
}

std::string os_version_from(std::optional<std::string_view> os_release) {
  if (!os_release) return "Linux";
  for (std::string_view line : detail::lines(*os_release)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string_view v = line.substr(12);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return util::lossy_utf8(v);
  }
  return "Linux";
}

std::string os_version() {
  auto text = util::fs::read_file_limited("/etc/os-release", OS_RELEASE_LIMIT);
  if (!text) return "Linux";
  return os_version_from(*text);
}

std::string uuid() { return util::random_id(); }

std::optional<Attachment> health_attachment(db::Database& db) {
  health::flush();
  auto rows = db.health_days();
  if (!rows) return std::nullopt;
  auto days = health::summarise(db, *rows);
  if (days.size() > 7) days.resize(7);
  while (!days.empty()) {
    Json summaries = Json::array();
    for (const auto& d : days) summaries.push_back(d.summary);
    std::string text = util::json::dump(Json{{"summaries", std::move(summaries)}});
    if (text.size() <= ATTACHMENT_JSON_LIMIT) return Attachment{"health", "application/json", std::move(text)};
    days.pop_back();
  }
  return std::nullopt;
}

std::optional<Attachment> settings_attachment(db::Database& db, const Json& automations, const Redactor& redactor,
                                              bool include_device) {
  Json out = Json::object();
  if (auto all = db.get_all_settings(); all && all->is_object()) {
    for (auto it = all->begin(); it != all->end(); ++it) {
      bool allowed = allowed_settings().count(it.key()) || (include_device && it.key() == "adb_device");
      if (allowed) out[it.key()] = it.value();
    }
  }
  out["automations"] = automations;
  out["config"] = config::to_json(config::load_config(resources::config_path()));
  redactor.value(out);
  std::string text = util::json::dump(out);
  if (text.size() > ATTACHMENT_JSON_LIMIT) return std::nullopt;
  return Attachment{"settings", "application/json", std::move(text)};
}

namespace {
struct Clocks {
  std::mutex mutex;
  testing::Clock clock;
};
Clocks& clocks() {
  static auto* c = new Clocks();
  return *c;
}
testing::Clock current_clock() {
  std::lock_guard<std::mutex> l(clocks().mutex);
  return clocks().clock;
}
}  // namespace

namespace testing {
void set_clock(Clock clock) {
  std::lock_guard<std::mutex> l(clocks().mutex);
  clocks().clock = std::move(clock);
}
}  // namespace testing

namespace detail {

char32_t next_char(std::string_view t, std::size_t& at) {
  auto b = static_cast<unsigned char>(t[at]);
  int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  ++at;
  for (int i = 0; i < extra && at < t.size(); ++i, ++at) c = (c << 6) | (static_cast<unsigned char>(t[at]) & 0x3F);
  return c;
}

std::vector<std::string_view> lines(std::string_view rest) {
  std::vector<std::string_view> out;
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
  }
  return out;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::size_t char_count(std::string_view t) {
  std::size_t n = 0;
  for (char c : t)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string clean(std::string_view raw, std::size_t n) {
  std::string text = util::lossy_utf8(raw);
  std::string out;
  std::size_t at = 0, kept = 0;
  while (at < text.size() && kept < n) {
    std::size_t from = at;
    char32_t c = next_char(text, at);
    if (is_control(c)) continue;
    out.append(text, from, at - from);
    ++kept;
  }
  return out;
}

Ordered app_object(std::string_view locale) {
  Ordered app;
  app["locale"] = clean(locale, 16);
  app["name"] = "Mavrikon";
  app["os_version"] = clean(os_version(), 128);
  app["platform"] = "linux";
  std::string raw(http::APP_VERSION);
  app["raw_version"] = raw;
  for (char& c : raw)
    if (c == '+') c = '.';
  app["version"] = raw;
  return app;
}

Ordered automations_object(const Json& list) {
  std::map<std::string, bool> flags;
  if (list.is_array())
    for (const auto& a : list) {
      auto name = util::json::get_string(a, "name");
      if (!name) continue;
      flags[*name] = util::json::get_bool(a, "enabled").value_or(false);
    }
  Ordered out = Ordered::object();
  for (const auto& [name, on] : flags) out[name] = on;
  return out;
}

std::string transport(const std::optional<std::string>& serial) {
  if (!serial) return "unknown";
  // A wireless debugging service name has no colon but is reached over the network all the same.
  return serial->find(':') != std::string::npos || adb::is_mdns_adb_serial(*serial) ? "network" : "usb";
}

std::string created_at() {
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(unix_now()));
  return util::time::format_rfc3339(std::chrono::time_point_cast<util::time::TimePoint::duration>(now), 0);
}

Device device(db::Database& db) {
  std::string configured;
  if (auto v = db.get_setting("adb_device"); v && *v && (*v)->is_string()) configured = (*v)->get<std::string>();
  Device d;
  auto serial = adb::selected_device_serial(configured);
  if (!serial) return d;
  d.serial = *serial;
  auto [model, android] = adb::support_metadata(*serial);
  d.model = std::move(model);
  d.android = std::move(android);
  return d;
}

MonoTime mono_now() {
  auto c = current_clock();
  return c.mono ? c.mono() : std::chrono::steady_clock::now();
}

std::int64_t unix_now() {
  auto c = current_clock();
  if (c.unix_seconds) return c.unix_seconds();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void pause(std::chrono::seconds s) {
  auto c = current_clock();
  if (c.sleep)
    c.sleep(s);
  else
    std::this_thread::sleep_for(s);
}

}  // namespace detail

}  // namespace support_reports
