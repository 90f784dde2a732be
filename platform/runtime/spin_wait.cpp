/*
 * Counts the CPUs in the calling thread's affinity mask; a failed query means no spin.
 */
#include "platform/runtime/spin_wait.h"

#include <sched.h>

namespace spin_wait {

bool worthwhile() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  return CPU_COUNT(&allowed) > 1;
}

}  // namespace spin_wait
