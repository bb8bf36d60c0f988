// The order in which many devices of a run are worked on: DDB devices
// first. A DataPath device's disk library is created, when missing, with the
// mount path of a DDB device, so every DDB device of a run is done before
// the first DataPath device starts; within each role the devices run on a
// bounded number of threads at once.
#ifndef PBBA_LINUX_DDBFIRST_H_
#define PBBA_LINUX_DDBFIRST_H_

#include <cstddef>
#include <vector>

#include <pbba/manager/BlkDevInfo.h>

#include "platform/Parallel.h"

namespace pbba::detail {

// Calls task(i) for every i with roles[i] DDB, on at most `jobs` threads,
// then between() on the calling thread, then task(i) for every other i
// (DataPath or no valid role) the same way. Returns the indices in that
// order, each role's in ascending order: the order of a report. A task must
// not throw.
template <typename Task, typename Between>
std::vector<size_t> ForEachDDBFirst(const std::vector<BlkDevType>& roles, int jobs, Task task,
                                    Between between) {
  std::vector<size_t> ddb, others;
  for (size_t i = 0; i < roles.size(); ++i) {
    (roles[i] == BLKDEV_TYPE_DDB ? ddb : others).push_back(i);
  }
  ForEachInParallel(ddb.size(), jobs, [&](size_t k) { task(ddb[k]); });
  between();
  ForEachInParallel(others.size(), jobs, [&](size_t k) { task(others[k]); });
  ddb.insert(ddb.end(), others.begin(), others.end());
  return ddb;
}

template <typename Task>
std::vector<size_t> ForEachDDBFirst(const std::vector<BlkDevType>& roles, int jobs, Task task) {
  return ForEachDDBFirst(roles, jobs, task, [] {});
}

}  // namespace pbba::detail

#endif  // PBBA_LINUX_DDBFIRST_H_
