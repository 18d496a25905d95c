#pragma once
// Campaigns larger than one run of the test command affords (every kill point, the whole
// equivalence corpus) run in full under ctest; given a seed in their variable they run a sample,
// sized to the processors this process may use, that the seed chooses and a rerun with the same
// seed and processors repeats.
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace testing_support {

// The processors this process may run on (taskset and cgroup masks included).
inline int usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// Whether the case `name` runs: always while `seed_variable` is unset; with a seed, one case in
// `one_in` on 16 processors or more, and on fewer processors a share smaller by as much.
inline bool in_sample(const char* seed_variable, const std::string& name, unsigned long one_in) {
  const char* env = std::getenv(seed_variable);
  if (!env) return true;
  const unsigned long seed = std::strtoul(env, nullptr, 10);
  const unsigned long processors = static_cast<unsigned long>(std::min(usable_processors(), 16));
  const unsigned long modulus = one_in * ((16 + processors - 1) / processors);
  std::printf("%s=%lu on %lu processors: one case in %lu (unset runs every case)\n", seed_variable, seed, processors,
              modulus);
  return std::hash<std::string>{}(std::to_string(seed) + name) % modulus == 0;
}

}  // namespace testing_support
