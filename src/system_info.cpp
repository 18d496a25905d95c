/*
 * Turns kernel text files and the uname result into one JSON object describing processor, memory,
 * operating system and this process. The parsers take text and return plain values, while
 * collect() does most of the reading, hands each text to its parser and lays out the result. A
 * source that cannot be read arrives as an empty string, so a parser meets it as empty input and
 * answers with zeros, none or an empty list. The processor's feature list is computed on first use
 * and then shared by later calls.
 */
#include "system_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace system_info {
namespace {

// Kernel texts always use a dot, whatever locale the window toolkit chose.
double decimal(std::string_view text) {
  double v = 0;
  // Parsing stops at the first character that does not fit, so "2400.5 x" gives 2400.5. Failure,
  // infinity and NaN all become 0, because casting the latter two to an integer, as callers do
  // with the result, would be undefined.
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  return r.ec == std::errc() && std::isfinite(v) ? v : 0;
}


using Json = nlohmann::json;
constexpr std::size_t PROC_LIMIT = 4 << 20;
constexpr std::uint64_t MIB = 1'048'576;

// A failed read and an empty file look the same to callers; collect() relies on this to try a
// second path.
std::string read_proc(const char* path) {
  auto r = util::fs::read_file_limited(path, PROC_LIMIT);
  return r ? *r : std::string();
}

// "key<TAB>: value" lines of /proc/cpuinfo and friends.
std::pair<std::string, std::string> split_field(std::string_view line) {
  // The split is at the first colon, so "a : b:c" gives "a" and "b:c". A line without a colon
  // becomes a key with an empty value.
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return {std::string(util::trim(line)), ""};
  return {std::string(util::trim(line.substr(0, colon))), std::string(util::trim(line.substr(colon + 1)))};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(std::move(line));
  return out;
}

// Leading digits are enough and the rest is ignored, so "16384 kB" gives 16384. A sign, no digits
// or a number beyond 64 bits gives none.
std::optional<std::uint64_t> to_u64(std::string_view s) {
  s = util::trim(s);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return v;
}

std::string first_flags(const std::string& cpuinfo) {
  for (const auto& line : lines_of(cpuinfo)) {
    auto [k, v] = split_field(line);
    if (k == "flags") return v;
  }
  return {};
}

// Read once: the processor's extensions do not change while the process runs.
const std::vector<std::string>& own_features() {
  // The vector is never freed, so the reference stays valid even while other statics are destroyed
  // at exit.
  static const auto* features = new std::vector<std::string>(features_from_flags(first_flags(read_proc("/proc/cpuinfo"))));
  return *features;
}

// The units differ: clock ticks since boot, bytes, and memory pages. Callers convert them.
struct Stat {
  std::uint64_t start_ticks = 0, vsize = 0, rss_pages = 0;
};

// /proc/self/stat: the command name may hold blanks and parentheses, so fields are counted
// from the last ')'.
std::optional<Stat> own_stat() {
  std::string text = read_proc("/proc/self/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto fields = util::split_whitespace(std::string_view(text).substr(close + 1));
  // fields[0] is field 3 (state); starttime is 22, vsize 23, rss 24.
  if (fields.size() < 22) return std::nullopt;
  // Field n sits at index n - 3, which puts fields 22, 23 and 24 at 19, 20 and 21.
  auto start = to_u64(fields[19]), vsize = to_u64(fields[20]), rss = to_u64(fields[21]);
  if (!start || !vsize || !rss) return std::nullopt;
  return Stat{*start, *vsize, *rss};
}

std::optional<std::uint64_t> own_uptime(const Stat& st) {
  std::string up = read_proc("/proc/uptime");
  auto words = util::split_whitespace(up);
  if (words.empty()) return std::nullopt;
  double since_boot = decimal(words[0]);
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  // With 100 ticks a second, a start at 500000 ticks is 5000 s after boot; at 5012.7 s since boot
  // the process has run 12 whole seconds.
  double started = static_cast<double>(st.start_ticks) / static_cast<double>(ticks);
  // A start at or after the reading gives 0, since a negative difference must not be cast to an
  // unsigned type.
  return since_boot > started ? static_cast<std::uint64_t>(since_boot - started) : 0;
}

}  // namespace

// Each "processor" line opens an entry and the lines after it fill that entry. The clock rate
// loses its fraction: 2399.998 becomes 2399.
std::vector<Cpu> parse_cpuinfo(const std::string& text) {
  std::vector<Cpu> cpus;
  for (const auto& line : lines_of(text)) {
    auto [k, v] = split_field(line);
    if (k == "processor") {
      cpus.emplace_back();
      continue;
    }
    // Lines ahead of the first "processor" have no entry to go to, and back() on an empty vector
    // is undefined.
    if (cpus.empty()) continue;
    if (k == "model name") cpus.back().brand = v;
    else if (k == "vendor_id") cpus.back().vendor = v;
    else if (k == "cpu MHz") cpus.back().frequency_mhz = static_cast<std::uint64_t>(decimal(v));
  }
  return cpus;
}

// Hyperthreads repeat a pair, and the set counts it once: (0,0), (0,1), (0,0), (0,1) is four
// logical processors but two cores.
std::optional<std::uint64_t> physical_cores(const std::string& cpuinfo) {
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical, core;
  bool any = false;
  // An entry without a core id adds nothing. One without a physical id still counts, under an
  // empty package name.
  auto close_entry = [&] {
    if (!core.empty()) {
      cores.emplace(physical, core);
      any = true;
    }
    physical.clear();
    core.clear();
  };
  for (const auto& line : lines_of(cpuinfo)) {
    auto [k, v] = split_field(line);
    if (k == "processor") close_entry();
    else if (k == "physical id") physical = v;
    else if (k == "core id") core = v;
  }
  // No further "processor" line follows the last entry, so it has to be closed here or its core
  // would be lost.
  close_entry();
  if (!any) return std::nullopt;
  return cores.size();
}

std::vector<std::string> features_from_flags(const std::string& flags) {
  // Left is the name reported, right the kernel's spelling. Lookups match whole words, so "avx2"
  // alone does not imply "avx".
  static const std::pair<const char*, const char*> order[] = {
      {"sse4.1", "sse4_1"}, {"sse4.2", "sse4_2"},     {"avx", "avx"},
      {"avx2", "avx2"},     {"fma", "fma"},           {"f16c", "f16c"},
      {"avx512f", "avx512f"}, {"avx512bw", "avx512bw"}, {"avx512vnni", "avx512_vnni"},
      {"avxvnni", "avx_vnni"}};
  auto words = util::split_whitespace(flags);
  std::set<std::string> present(words.begin(), words.end());
  std::vector<std::string> out;
  for (auto [name, flag] : order) {
    if (present.count(flag)) out.emplace_back(name);
  }
  return out;
}

Json cpu_object(const std::vector<Cpu>& cpus, std::optional<std::uint64_t> physical,
                const std::vector<std::string>& features) {
  Json cpu = Json::object();
  // The first processor speaks for the whole machine. An empty list gives null here but 0 for
  // logical_cores.
  cpu["brand"] = cpus.empty() ? Json() : Json(std::string(util::trim(cpus[0].brand)));
  cpu["vendor"] = cpus.empty() ? Json() : Json(cpus[0].vendor);
  cpu["frequency_mhz"] = cpus.empty() ? Json() : Json(cpus[0].frequency_mhz);
  cpu["logical_cores"] = cpus.size();
  cpu["physical_cores"] = physical ? Json(*physical) : Json();
  cpu["features"] = features;
  return cpu;
}

std::optional<std::string> os_name(const std::string& os_release) {
  std::string name, version;
  for (const auto& line : lines_of(os_release)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k(util::trim(std::string_view(line).substr(0, eq)));
    std::string v(util::trim(std::string_view(line).substr(eq + 1)));
    // One matching pair of quotes is removed. The length test keeps a lone quote from serving as
    // its own closing mark.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    if (k == "NAME") name = v;
    else if (k == "VERSION_ID") version = v;
  }
  if (name.empty() && version.empty()) return std::nullopt;
  if (version.empty()) return "Linux (" + name + ")";
  return "Linux (" + (name.empty() ? std::string("unknown") : name) + " " + version + ")";
}

Memory parse_meminfo(const std::string& text) {
  Memory m;
  for (const auto& line : lines_of(text)) {
    auto [k, v] = split_field(line);
    auto kb = to_u64(v);
    if (!kb) continue;
    // The kernel's kB means 1024 bytes. Keys that are absent leave their field at 0.
    std::uint64_t bytes = *kb * 1024;
    if (k == "MemTotal") m.total = bytes;
    else if (k == "MemAvailable") m.available = bytes;
    else if (k == "SwapTotal") m.swap_total = bytes;
    else if (k == "SwapFree") m.swap_free = bytes;
  }
  return m;
}

Json collect() {
  Json sys = Json::object();
  struct utsname u{};
  bool have_uname = ::uname(&u) == 0;
  std::string release = read_proc("/etc/os-release");
  if (release.empty()) release = read_proc("/usr/lib/os-release");
  auto os = os_name(release);
  sys["os"] = os ? Json(*os) : (have_uname ? Json("Linux") : Json());
  sys["kernel"] = have_uname ? Json(u.release) : Json();
  sys["arch"] = have_uname ? Json(u.machine) : Json("unknown");

  std::string cpuinfo = read_proc("/proc/cpuinfo");
  sys["cpu"] = cpu_object(parse_cpuinfo(cpuinfo), physical_cores(cpuinfo), own_features());

  Memory m = parse_meminfo(read_proc("/proc/meminfo"));
  sys["memory_mib"] = Json{{"available", m.available / MIB}, {"total", m.total / MIB}};
  // Free swap above the total would wrap around in unsigned subtraction, so that case counts as
  // none used.
  std::uint64_t swap_used = m.swap_total > m.swap_free ? m.swap_total - m.swap_free : 0;
  sys["commit_mib"] = Json{{"swap_total", m.swap_total / MIB}, {"swap_used", swap_used / MIB}};

  auto st = own_stat();
  if (st) {
    long page = ::sysconf(_SC_PAGESIZE);
    // Pages become bytes before the division: 2560 pages of 4096 bytes are 10 MiB. 4096 stands in
    // when the page size cannot be read.
    std::uint64_t rss = st->rss_pages * static_cast<std::uint64_t>(page > 0 ? page : 4096);
    sys["process"] = Json{{"resident_mib", rss / MIB},
                          {"uptime_s", own_uptime(*st).value_or(0)},
                          {"virtual_mib", st->vsize / MIB}};
  } else {
    sys["process"] = nullptr;
  }
  return sys;
}

// None means the stat text was unusable; an uptime that cannot be worked out is reported as 0
// instead.
std::optional<std::pair<std::uint64_t, std::uint64_t>> own_process() {
  auto st = own_stat();
  if (!st) return std::nullopt;
  return std::pair{st->vsize, own_uptime(*st).value_or(0)};
}

}  // namespace system_info
