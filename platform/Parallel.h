// Runs one task per item on a bounded number of threads.
#ifndef PBBA_PLATFORM_PARALLEL_H_
#define PBBA_PLATFORM_PARALLEL_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace pbba::detail {

// Calls task(i) once for every i in [0, count), on at most `jobs` threads
// at a time (the calling thread is one of them), and returns when every
// call has returned. Items are taken in ascending order; a task must not
// throw (catch inside). jobs < 1 counts as 1.
template <typename Task>
void ForEachInParallel(size_t count, int jobs, Task task) {
  const size_t threads = std::min(count, static_cast<size_t>(std::max(jobs, 1)));
  if (threads <= 1) {
    for (size_t i = 0; i < count; ++i) task(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < count; i = next++) task(i);
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  try {
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // No more threads to be had: the ones started and this one share the
    // rest.
  }
  work();
  for (std::thread& t : pool) t.join();
}

// The processors a cgroup v2 "cpu.max" text ("QUOTA PERIOD", QUOTA "max"
// for none) or a v1 quota and period allow, rounded up; 0 when there is no
// limit or the text is not one.
int CpuMaxProcessors(const std::string& cpuMax);
int CfsQuotaProcessors(const std::string& quota, const std::string& period);

}  // namespace pbba::detail

#endif  // PBBA_PLATFORM_PARALLEL_H_
