/*
 * Works out how many processors this process may use, as the smaller of two limits: the processors
 * in its affinity mask and the tightest CPU quota of its cgroups. UsableProcessors asks for both
 * and falls back to the hardware count when the mask cannot be read. The quota side reads one-line
 * files and turns their text into a rounded-up count, where 0 stands for no limit and for
 * unreadable or malformed text alike. No state is kept, so each call reads the system again.
 */
#include "platform/Parallel.h"

#include <sched.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <pbba/platform/Processors.h>
#include <pbba/platform/SystemPaths.h>

namespace pbba::detail {

namespace {

// A whole non-negative decimal number, or -1.
long long Decimal(const std::string& text) {
  // Eighteen digits keep the value below 10^18, so neither this loop nor the rounding sum in
  // QuotaProcessors can overflow a long long.
  if (text.empty() || text.size() > 18) return -1;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

int QuotaProcessors(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  // Rounds up: a quota of 150000 in a period of 100000 gives 249999 / 100000 = 2.
  const long long n = (quota + period - 1) / period;
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

std::string FirstLine(const std::string& path) {
  std::ifstream in(SystemPath(path));
  std::string line;
  std::getline(in, line);
  return line;
}

int AffinityProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return CPU_COUNT(&set);
}

// The tightest quota of the cgroup named in /proc/self/cgroup and of its
// ancestors, 0 when none limits.
int CgroupProcessors() {
  std::ifstream in(SystemPath("/proc/self/cgroup"));
  std::string line;
  int best = 0;
  // 0 means no limit, so it must not win as the smallest value.
  auto consider = [&best](int n) {
    if (n > 0 && (best == 0 || n < best)) best = n;
  };
  while (std::getline(in, line)) {
    // "ID:CONTROLLERS:PATH"; v2 has ID 0 and no controllers.
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos) continue;
    bool v1 = false;
    std::string base;
    if (controllers.empty()) {
      base = "/sys/fs/cgroup";
    } else {
      std::stringstream names(controllers);
      std::string name;
      while (std::getline(names, name, ',')) v1 = v1 || name == "cpu";
      if (!v1) continue;
      base = "/sys/fs/cgroup/" + controllers;
    }
    // A parent's quota binds its children too, so the walk goes up to the root: /a/b, then /a,
    // then /.
    for (;;) {
      const std::string dir = base + (path == "/" ? "" : path);
      consider(v1 ? CfsQuotaProcessors(FirstLine(dir + "/cpu.cfs_quota_us"),
                                       FirstLine(dir + "/cpu.cfs_period_us"))
                  : CpuMaxProcessors(FirstLine(dir + "/cpu.max")));
      if (path == "/") break;
      const size_t slash = path.rfind('/');
      path = slash == 0 ? "/" : path.substr(0, slash);
    }
  }
  return best;
}

}  // namespace

int CpuMaxProcessors(const std::string& cpuMax) {
  std::stringstream in(cpuMax);
  std::string quota, period, rest;
  // For "max 100000" Decimal gives -1 as the quota, which QuotaProcessors turns into 0; a third
  // word voids the text.
  if (!(in >> quota >> period) || (in >> rest)) return 0;
  return QuotaProcessors(Decimal(quota), Decimal(period));
}

int CfsQuotaProcessors(const std::string& quota, const std::string& period) {
  // v1 writes -1 for no quota.
  return QuotaProcessors(Decimal(quota), Decimal(period));
}

}  // namespace pbba::detail

namespace pbba {

int UsableProcessors() {
  using namespace detail;
  int n = AffinityProcessors();
  if (n <= 0) {
    const unsigned online = std::thread::hardware_concurrency();
    n = online > 0 ? static_cast<int>(online) : 1;
  }
  const int quota = CgroupProcessors();
  if (quota > 0 && quota < n) n = quota;
  return n > 0 ? n : 1;
}

}  // namespace pbba
