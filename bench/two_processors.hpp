#pragma once
// Benchmarks measure on the first two processors this process may use, as CI may have only two.
#include <sched.h>

inline void pin_to_two_processors() {
  cpu_set_t allowed, two;
  CPU_ZERO(&two);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  sched_setaffinity(0, sizeof two, &two);
}
