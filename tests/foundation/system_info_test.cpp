// System facts: the readers on fixed inputs, and the object on this machine.
#include <gtest/gtest.h>

#include "system_info.hpp"

using nlohmann::json;

TEST(SystemInfo, CpuinfoReaders) {
  std::string text =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t:   Some CPU @ 2.60GHz  \ncpu MHz\t\t: 2599.998\n"
      "physical id\t: 0\ncore id\t\t: 0\nflags\t\t: fpu sse4_1 sse4_2 avx avx2 avx512_vnni\n\n"
      "processor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: Some CPU\ncpu MHz\t\t: 1200.0\n"
      "physical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 1\n";
  auto cpus = system_info::parse_cpuinfo(text);
  ASSERT_EQ(cpus.size(), 3u);
  EXPECT_EQ(cpus[0].frequency_mhz, 2599u);
  EXPECT_EQ(system_info::physical_cores(text), 2u);
  auto cpu = system_info::cpu_object(cpus, system_info::physical_cores(text),
                                     system_info::features_from_flags("fpu sse4_1 sse4_2 avx avx2 avx512_vnni"));
  EXPECT_EQ(cpu["brand"], "Some CPU @ 2.60GHz");
  EXPECT_EQ(cpu["vendor"], "GenuineIntel");
  EXPECT_EQ(cpu["logical_cores"], 3);
  EXPECT_EQ(cpu["features"], json({"sse4.1", "sse4.2", "avx", "avx2", "avx512vnni"}));
}

TEST(SystemInfo, NoProcessorsAndNoExtensions) {
  auto cpu = system_info::cpu_object({}, std::nullopt, system_info::features_from_flags("fpu vme"));
  EXPECT_TRUE(cpu["brand"].is_null());
  EXPECT_TRUE(cpu["vendor"].is_null());
  EXPECT_TRUE(cpu["frequency_mhz"].is_null());
  EXPECT_TRUE(cpu["physical_cores"].is_null());
  EXPECT_EQ(cpu["logical_cores"], 0);
  EXPECT_EQ(cpu["features"], json::array());
  EXPECT_FALSE(system_info::physical_cores("processor : 0\n"));
  // Every extension, in the fixed order whatever the flag order.
  EXPECT_EQ(system_info::features_from_flags("avx_vnni avx512_vnni avx512bw avx512f f16c fma avx2 avx sse4_2 sse4_1"),
            (std::vector<std::string>{"sse4.1", "sse4.2", "avx", "avx2", "fma", "f16c", "avx512f", "avx512bw",
                                      "avx512vnni", "avxvnni"}));
}

TEST(SystemInfo, OsReleaseAndMeminfo) {
  EXPECT_EQ(system_info::os_name("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                                 "VERSION_ID=\"12\"\n"),
            "Linux (Debian GNU/Linux 12)");
  EXPECT_EQ(system_info::os_name("NAME=Arch Linux\n"), "Linux (Arch Linux)");
  EXPECT_FALSE(system_info::os_name(""));
  auto m = system_info::parse_meminfo("MemTotal:       2048 kB\nMemAvailable:   1024 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
  EXPECT_EQ(m.total, 2048u * 1024);
  EXPECT_EQ(m.available, 1024u * 1024);
  EXPECT_EQ(m.swap_total, 0u);
}

TEST(SystemInfo, CollectOnThisMachine) {
  json s = system_info::collect();
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "commit_mib", "cpu", "kernel", "memory_mib", "os", "process"}));
  EXPECT_TRUE(s["arch"].is_string());
  EXPECT_GT(s["memory_mib"]["total"].get<std::uint64_t>(), 0u);
  EXPECT_LE(s["memory_mib"]["available"].get<std::uint64_t>(), s["memory_mib"]["total"].get<std::uint64_t>());
  EXPECT_LE(s["commit_mib"]["swap_used"].get<std::uint64_t>(), s["commit_mib"]["swap_total"].get<std::uint64_t>());
  EXPECT_GT(s["cpu"]["logical_cores"].get<int>(), 0);
  ASSERT_TRUE(s["process"].is_object());
  EXPECT_GT(s["process"]["virtual_mib"].get<std::uint64_t>(), 0u);
  EXPECT_GT(s["process"]["resident_mib"].get<std::uint64_t>(), 0u);
  // The dump is sorted, inner objects too.
  EXPECT_LT(s.dump().find("\"resident_mib\""), s.dump().find("\"uptime_s\""));

  auto own = system_info::own_process();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->first / 1048576, s["process"]["virtual_mib"].get<std::uint64_t>());
  EXPECT_LT(own->second, 3600u);
}
