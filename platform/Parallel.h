// Runs one task per item on a bounded number of threads.
#ifndef PBBA_PLATFORM_PARALLEL_H_
#define PBBA_PLATFORM_PARALLEL_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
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

// The number of processors online, at least 1: the default number of
// devices worked on at once.
inline int ProcessorCount() {
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace pbba::detail

#endif  // PBBA_PLATFORM_PARALLEL_H_
