// How many processors this process may use: the default number of devices
// worked on at once.
#ifndef PBBA_PLATFORM_PROCESSORS_H_
#define PBBA_PLATFORM_PROCESSORS_H_

#include <pbba/export.h>

namespace pbba {

// At least 1: the smallest of the processors in the calling thread's
// affinity mask (taskset, cpusets) and the CPU quota of its cgroup and
// every ancestor (cgroup v2 "cpu.max", v1 "cpu.cfs_quota_us" over
// "cpu.cfs_period_us"), a fractional quota rounded up. What cannot be read
// does not limit; with nothing readable it is the processors online. The
// cgroup files are read through SystemPath, so a simulation root can lay
// out its own.
PBBA_EXPORT int UsableProcessors();

}  // namespace pbba

#endif  // PBBA_PLATFORM_PROCESSORS_H_
