// The default number of workers: the processors this process may really
// use, not the ones the machine has.
#include <sched.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <pbba/platform/Processors.h>
#include <pbba/platform/SystemPaths.h>

#include "platform/Parallel.h"
#include "support/TestUtil.h"

namespace {

using pbba::test::WriteFile;

// Checks how a worker count follows from two limits: a cgroup CPU quota and the calling thread's
// affinity mask. The quota parsers get text directly and answer 0 where it sets no usable limit; a
// usable quota is divided by its period and rounded up, so 250000 over 100000 gives 3.
// UsableProcessors then runs against real masks and against a fake file tree, whose root is
// process-wide and is put back afterwards.
TEST(ProcessorsTest, QuotaTextsGiveTheProcessorsTheyAllow) {
  struct Case {
    const char* text;
    int processors;
  } cases[] = {
      {"max 100000", 0},   {"500000 100000", 5},   {"250000 100000", 3},
      {"50000 100000", 1}, {"100000 100000\n", 1}, {"", 0},
      {"max", 0},          {"-1 100000", 0},       {"5x 100000", 0},
      {"500000 0", 0},     {"500000 100000 7", 0}, {"999999999999999999999 1", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pbba::detail::CpuMaxProcessors(c.text), c.processors) << "cpu.max: " << c.text;
  }
  EXPECT_EQ(pbba::detail::CfsQuotaProcessors("-1", "100000"), 0);
  EXPECT_EQ(pbba::detail::CfsQuotaProcessors("150000", "100000"), 2);
}

// The rest read the thread's own affinity mask: each runs in a thread of
// its own so the test process keeps its mask.
template <typename Body>
void InThread(Body body) {
  std::thread t(body);
  t.join();
}

TEST(ProcessorsTest, TheAffinityMaskLimits) {
  InThread([] {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    const int allowed = CPU_COUNT(&all);
    EXPECT_EQ(pbba::UsableProcessors(), allowed);
    cpu_set_t one;
    CPU_ZERO(&one);
    // Keeps the lowest processor already allowed, since asking for one outside the present mask
    // could fail.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    EXPECT_EQ(pbba::UsableProcessors(), 1);
  });
}

// The process sits in /a/b, so the quotas of that group and of its parent both apply and the
// smaller count wins. A group path with no files under the root leaves the mask in charge.
TEST(ProcessorsTest, TheTightestCgroupQuotaOnThePathLimits) {
  struct Case {
    const char* name;
    const char* cgroup;
    const char* leafMax;
    const char* parentMax;
    int want;  // 0: the affinity mask alone
  } cases[] = {
      {"v2 leaf quota", "0::/a/b\n", "200000 100000", "max 100000", 2},
      {"v2 parent tighter", "0::/a/b\n", "max 100000", "100000 100000", 1},
      {"v2 no quota anywhere", "0::/a/b\n", "max 100000", "max 100000", 0},
      {"v2 unreadable", "0::/elsewhere\n", "200000 100000", "200000 100000", 0},
      {"no cgroup file", "", "200000 100000", "200000 100000", 0},
  };
  for (const Case& c : cases) {
    pbba::test::TempDir root;
    if (*c.cgroup) {
      ASSERT_TRUE(WriteFile(root.Join("proc/self/cgroup"), c.cgroup));
    }
    ASSERT_TRUE(WriteFile(root.Join("sys/fs/cgroup/a/cpu.max"), c.parentMax));
    ASSERT_TRUE(WriteFile(root.Join("sys/fs/cgroup/a/b/cpu.max"), c.leafMax));
    const std::string old = pbba::SetSystemRoot(root.path());
    InThread([&] {
      cpu_set_t all;
      ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
      const int allowed = CPU_COUNT(&all);
      // A quota cannot lift the count above the mask: the row wanting 2 expects 1 where the thread
      // may use one processor.
      const int want = c.want == 0 || c.want > allowed ? allowed : c.want;
      EXPECT_EQ(pbba::UsableProcessors(), want) << c.name;
    });
    pbba::SetSystemRoot(old);
  }
}

// The memory line has to be passed over for the one listing cpu, whose controller list also names
// the directory. Quota and period come from two files here, and 100000 over 100000 gives 1.
TEST(ProcessorsTest, AVersionOneCpuControllerLimits) {
  pbba::test::TempDir root;
  ASSERT_TRUE(WriteFile(root.Join("proc/self/cgroup"), "4:memory:/x\n3:cpu,cpuacct:/x\n"));
  ASSERT_TRUE(WriteFile(root.Join("sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us"), "100000\n"));
  ASSERT_TRUE(WriteFile(root.Join("sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_period_us"), "100000\n"));
  const std::string old = pbba::SetSystemRoot(root.path());
  InThread([] { EXPECT_EQ(pbba::UsableProcessors(), 1); });
  pbba::SetSystemRoot(old);
}

}  // namespace
