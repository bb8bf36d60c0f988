// pbba::Activate on the simulated appliance, with fake mount tables, device
// nodes and content probe, so that no device is staged: what it expects
// before discovery, what changed since the last known configuration, and
// the layout's fstab lines that no device took. (Activation on real loop
// devices is in tests/e2e/provisioning_test.cc.)
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pbba/discovery/StorageExplorer.h>
#include <pbba/linux/Activation.h>
#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/platform/MediaConfig.h>

#include "sim/Appliance.h"
#include "support/PlatformFakes.h"
#include "support/TestUtil.h"

namespace pbba {
namespace {

using test::MakeMntInfo;
using ::testing::ElementsAre;

TEST(ActivationSettingsTest, WaitSecondsFromTheRegistry) {
  test::MemoryRegistry registry;
  test::ScopedRegistry installed(&registry);
  struct Case {
    const char* value;  // nullptr: absent
    int seconds;
  } cases[] = {
      {nullptr, 60}, {"", 60},   {"0", 0},    {"15", 15},  {"3600", 3600},
      {"3601", 60},  {"-1", 60}, {"10s", 60}, {"abc", 60}, {"99999999999", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(absent)" : c.value);
    if (c.value == nullptr) {
      registry.Erase("Ferrand", "sLumoraActivationWaitSeconds");
    } else {
      registry.Set("Ferrand", "sLumoraActivationWaitSeconds", c.value);
    }
    EXPECT_EQ(ConfiguredActivationWaitSeconds(), c.seconds);
  }
}

constexpr char kInstance[] = "ActivationInstance";
constexpr char kNode[] = "node-a";

// Four disks, sda and sdb the paths of mpatha (discovery's disk tables are
// the process's, so every appliance here has the same four disks). Every device probes blank,
// so none is staged and nothing is mounted or written.
class ActivateTest : public ::testing::Test {
 protected:
  ActivateTest()
      : logInstalled(&log),
        registryInstalled(&registry),
        mountsInstalled(&mounts),
        nodesInstalled(&nodes),
        probeInstalled(&probe),
        dirs("pbba-activate") {}

  void SetUp() override {
    mounts.SetTable(sRunTimeMountPath, {});
    mounts.SetTable(sFstabPath, {});
    previousLocation = SetMediaConfigLocation(kInstance, dirs.Join("media.db"));
    MediaConfigAdmin admin(kInstance);
    ASSERT_TRUE(admin.CreateDatabase()) << admin.LastError();
    ASSERT_TRUE(admin.SetServerName("vantor01")) << admin.LastError();
    ASSERT_TRUE(admin.AddFerrandNode(kNode, nullptr)) << admin.LastError();
  }

  void TearDown() override { SetMediaConfigLocation(kInstance, previousLocation); }

  // Writes the last known configuration as discovery of `description`
  // finds it.
  void WriteLastKnown(sim::ApplianceDescription description) {
    sim::Appliance earlier(std::move(description));
    earlier.install();
    StorageExplorer explorer(dirs.Join("lastknown"), 0755);
    ASSERT_EQ(explorer.DumpParams(), 0);
  }

  ActivationReport Run(const sim::ApplianceDescription& now) {
    sim::Appliance appliance(now);
    appliance.install();
    ActivationOptions options;
    options.currentDir = dirs.Join("current");
    options.lastKnownDir = dirs.Join("lastknown");
    options.deltaDir = dirs.Join("delta");
    options.errorDir = dirs.Join("error");
    options.instance = kInstance;
    options.nodeName = kNode;
    options.waitSeconds = 0;
    options.jobs = 2;
    return Activate(options);
  }

  test::RecordingLogSink log;
  test::ScopedLogSink logInstalled;
  test::MemoryRegistry registry;
  test::ScopedRegistry registryInstalled;
  test::MemoryMountTableReader mounts;
  test::ScopedMountTableReader mountsInstalled;
  test::FakeDeviceNodes nodes;
  test::ScopedDeviceNodes nodesInstalled;
  test::FakeBlockDevProbe probe;
  test::ScopedBlockDevProbe probeInstalled;
  test::TempDir dirs;
  std::string previousLocation;
};

// After a motherboard swap with one map gone: the map the last known
// configuration held is waited for, the serial numbers differ, and the
// fstab lines of the layout that nothing took are missing. Lines deeper
// than a mount path and staging lines are not the layout's.
TEST_F(ActivateTest, ReportsLateMapsTheSerialChangeAndLayoutLinesNothingTook) {
  sim::ApplianceDescription before = sim::ApplianceDescription::Generate(4, 2);
  before.biosSerial = "OLD-BOARD";
  WriteLastKnown(before);
  nodes.AddNode("/dev/sdc", 8, 32);
  nodes.AddNode("/dev/mapper/mpatha", 253, 0);
  mounts.SetTable(sFstabPath, {MakeMntInfo("/dev/sdc", "/DiskStorage/sdc", "ext4"),
                               MakeMntInfo("/dev/sdq", "/DDBStorage/sdq", "ext4"),
                               MakeMntInfo("/dev/sdr", "/DiskStorage/sdr/deeper", "ext4"),
                               MakeMntInfo("/dev/sds", "/DiskStorage/sds_Staging", "ext4"),
                               MakeMntInfo("UUID=0a1b", "/DiskStorage/byuuid", "ext4"),
                               MakeMntInfo("/dev/sda2", "/", "ext4")});
  mounts.SetTable(sRunTimeMountPath, {MakeMntInfo("/dev/sda2", "/", "ext4")});

  sim::ApplianceDescription now = sim::ApplianceDescription::Generate(4, 1);
  const ActivationReport report = Run(now);

  // Expected: the layout's devices named by path and both maps of the last
  // known configuration; of them sdc and mpatha are there.
  EXPECT_THAT(report.lateDevices, ElementsAre("/dev/mapper/mpathb", "/dev/sdq"));
  EXPECT_EQ(report.biosSerialMismatch, now.biosSerial + ":OLD-BOARD");
  EXPECT_THAT(report.delta.at(sMISSING_VOLUMES), ElementsAre("mpathb"));

  struct Want {
    std::string device, mountPath;
    BlkDevType role;
    std::string reason;
  } wants[] = {
      {"/dev/sdc", "/DiskStorage/sdc", BLKDEV_TYPE_DATAPATH,
       "the device is there but holds no stamp of this appliance"},
      {"/dev/sdq", "/DDBStorage/sdq", BLKDEV_TYPE_DDB, "no such device"},
      {"UUID=0a1b", "/DiskStorage/byuuid", BLKDEV_TYPE_DATAPATH, "no such device"},
  };
  ASSERT_EQ(report.devices.size(), std::size(wants));
  for (size_t i = 0; i < std::size(wants); ++i) {
    const ActivatedDevice& d = report.devices[i];
    SCOPED_TRACE(wants[i].mountPath);
    EXPECT_EQ(d.device, wants[i].device);
    EXPECT_EQ(d.outcome, ActivationOutcome::kMissing);
    EXPECT_EQ(d.mountPath, wants[i].mountPath);
    EXPECT_EQ(d.role, wants[i].role);
    EXPECT_EQ(d.reason, wants[i].reason);
  }
  EXPECT_TRUE(report.NeedsAttention());
  // Every discovered disk that is no map path, and the map, was looked at.
  EXPECT_THAT(probe.ContentProbes(),
              ::testing::UnorderedElementsAre("/dev/sdc", "/dev/sdd", "/dev/mapper/mpatha"));
}

TEST_F(ActivateTest, AFirstBootHasNoLastKnownConfigurationToDifferFrom) {
  const ActivationReport report = Run(sim::ApplianceDescription::Generate(4, 1));
  EXPECT_EQ(report.biosSerialMismatch, "");
  EXPECT_TRUE(report.lateDevices.empty());
  EXPECT_TRUE(report.devices.empty());
  EXPECT_FALSE(report.NeedsAttention());
  EXPECT_THAT(report.delta.at(sNEW_DISKS),
              ElementsAre("/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/sdd"));
}

}  // namespace
}  // namespace pbba
