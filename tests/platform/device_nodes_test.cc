// Device numbers a run reads once.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <pbba/platform/DeviceNodes.h>

#include "platform/RememberedDeviceNodes.h"
#include "support/PlatformFakes.h"

namespace pbba::test {
namespace {

// Counts the number look-ups that reach it.
class CountingNodes : public FakeDeviceNodes {
 public:
  bool BlockDeviceNumber(const std::string& path, uint64_t* number) override {
    ++lookups;
    return FakeDeviceNodes::BlockDeviceNumber(path, number);
  }
  std::atomic<int> lookups{0};
};

TEST(RememberedDeviceNodesTest, EachBlockDeviceLookedUpOnceMissesAgain) {
  CountingNodes nodes;
  nodes.AddNode("/dev/sdc", 8, 32);
  DeviceNodes* before = SetDeviceNodes(&nodes);
  {
    detail::RememberedDeviceNodes run;
    EXPECT_EQ(GetDeviceNodes(), &run);
    uint64_t number = 0;
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(GetDeviceNodes()->BlockDeviceNumber("/dev/sdc", &number));
      EXPECT_EQ(number, FakeDeviceNodes::Number(8, 32));
    }
    EXPECT_EQ(nodes.lookups, 1);
    // A name that is not there yet is asked about again, and found once
    // it appears.
    EXPECT_FALSE(GetDeviceNodes()->BlockDeviceNumber("/dev/disk/by-uuid/u1", &number));
    nodes.AddNode("/dev/disk/by-uuid/u1", 8, 32);
    EXPECT_TRUE(GetDeviceNodes()->BlockDeviceNumber("/dev/disk/by-uuid/u1", &number));
    EXPECT_EQ(nodes.lookups, 3);
    EXPECT_TRUE(SameBlockDevice("/dev/sdc", "/dev/disk/by-uuid/u1"));
    EXPECT_EQ(nodes.lookups, 3);
    {
      // A run inside a run keeps the outer one's numbers.
      detail::RememberedDeviceNodes inner;
      EXPECT_EQ(GetDeviceNodes(), &run);
    }
    EXPECT_EQ(GetDeviceNodes(), &run);
  }
  EXPECT_EQ(GetDeviceNodes(), &nodes);
  SetDeviceNodes(before == DefaultDeviceNodes() ? nullptr : before);
}

TEST(RememberedDeviceNodesTest, WorkersShareTheNumbers) {
  CountingNodes nodes;
  for (int i = 0; i < 16; ++i) nodes.AddNode("/dev/sd" + std::string(1, 'a' + i), 8, 16 * i);
  DeviceNodes* before = SetDeviceNodes(&nodes);
  {
    detail::RememberedDeviceNodes run;
    std::vector<std::thread> workers;
    std::atomic<int> wrong{0};
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&] {
        for (int round = 0; round < 50; ++round) {
          for (int i = 0; i < 16; ++i) {
            uint64_t number = 0;
            if (!GetDeviceNodes()->BlockDeviceNumber("/dev/sd" + std::string(1, 'a' + i),
                                                     &number) ||
                number != FakeDeviceNodes::Number(8, 16 * i)) {
              ++wrong;
            }
          }
        }
      });
    }
    for (std::thread& t : workers) t.join();
    EXPECT_EQ(wrong, 0);
    // Two workers may both miss a name at first; never more than that each.
    EXPECT_LE(nodes.lookups, 16 * 4);
  }
  SetDeviceNodes(before == DefaultDeviceNodes() ? nullptr : before);
}

}  // namespace
}  // namespace pbba::test
