// What the runs over many devices (pbba::Activate, pbba::ProvisionMany)
// share: the order in which the devices are worked on, DDB devices first,
// and the one line a device's failure is reported with.
//
// DDB devices first: A DataPath device's disk library is created, when
// missing, with the mount path of a DDB device, so every DDB device of a
// run (of pbba::ProvisionMany; of pbba::Activate, the devices that waited
// for every stamp of the run) is done before the first DataPath device
// starts; within each role the devices run on a bounded number of threads
// at once.
#ifndef PBBA_LINUX_MANYDEVICES_H_
#define PBBA_LINUX_MANYDEVICES_H_

#include <cstddef>
#include <exception>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include <pbba/foundation/PBBAError.h>
#include <pbba/manager/BlkDevInfo.h>
#include <pbba/platform/ZnException.h>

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

// The last entry of the error record e carries, as "description (code):
// reason"; without entries, e's function and message.
inline std::string LastEntryText(const ZnException& e) {
  const std::list<ErrorDesc>& entries = ErrorEntriesOf(e);
  if (entries.empty()) return e.getFunction() + ": " + e.getMessage();
  const ErrorDesc& last = entries.back();
  return last.m_sDesc + " (" + std::to_string(static_cast<int>(last.m_iError)) +
         "): " + last.m_sReason;
}

// Runs step; nullopt when it returns, else why it threw: a ZnException's
// LastEntryText, any other exception's what().
template <typename Step>
std::optional<std::string> FailureOf(Step step) {
  try {
    step();
    return std::nullopt;
  } catch (const ZnException& e) {
    return LastEntryText(e);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace pbba::detail

#endif  // PBBA_LINUX_MANYDEVICES_H_
