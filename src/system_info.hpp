#pragma once
// Facts about the computer and this process, read from /proc, /sys, uname and os-release.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace system_info {

// The "system" object (sorted keys): arch, commit_mib, cpu, kernel, memory_mib, os, process.
// Never fails; unreadable facts are null.
nlohmann::json collect();

// This process's virtual memory size in bytes and its run time in whole seconds.
std::optional<std::pair<std::uint64_t, std::uint64_t>> own_process();

// ---- the readers underneath, for tests with fixed inputs --------------------------------

struct Cpu {
  std::string brand;
  std::string vendor;
  std::uint64_t frequency_mhz = 0;
};

// Logical processors from /proc/cpuinfo text, in order.
std::vector<Cpu> parse_cpuinfo(const std::string& text);
// Physical cores (distinct physical id + core id pairs), or none when not listed.
std::optional<std::uint64_t> physical_cores(const std::string& cpuinfo);
// The ten extensions present in a "flags" line, in their fixed order.
std::vector<std::string> features_from_flags(const std::string& flags);
// The "cpu" object for a processor list.
nlohmann::json cpu_object(const std::vector<Cpu>& cpus, std::optional<std::uint64_t> physical,
                          const std::vector<std::string>& features);
// The long operating-system name from os-release text: "Linux (Debian GNU/Linux 12)" from
// NAME and VERSION_ID, "Linux (NAME)" without a version; none without either.
std::optional<std::string> os_name(const std::string& os_release);
// {"total","available","swap_total","swap_free"} in bytes from /proc/meminfo text.
struct Memory {
  std::uint64_t total = 0, available = 0, swap_total = 0, swap_free = 0;
};
Memory parse_meminfo(const std::string& text);

}  // namespace system_info
