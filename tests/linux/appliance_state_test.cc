// ApplianceState on the simulated appliance: the layout's one definition,
// discovery's records as values, the devices a run of new devices may take,
// mounts by device number, and the member paths of a map from sysfs.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pbba/linux/ApplianceState.h>
#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/platform/SystemPaths.h>

#include "sim/Appliance.h"
#include "support/PlatformFakes.h"
#include "support/TestUtil.h"

namespace pbba {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The three readers of the layout used to disagree on deeper paths,
// staging paths under /DDBStorage/ and the base directories themselves.
TEST(LayoutPath, IsADirectChildOfABaseDirectoryAndNoStagingPath) {
  struct Case {
    const char* path;
    BlkDevType role;  // BLKDEV_TYPE_INVALID: not a layout path
  } cases[] = {
      {"/DiskStorage/sdc", BLKDEV_TYPE_DATAPATH},
      {"/DDBStorage/sdb", BLKDEV_TYPE_DDB},
      {"/DiskStorage/mpatha", BLKDEV_TYPE_DATAPATH},
      {"/DiskStorage/sdc_Staging", BLKDEV_TYPE_INVALID},
      // Staging paths live under /DiskStorage/ only: this names a device.
      {"/DDBStorage/sdb_Staging", BLKDEV_TYPE_DDB},
      {"/DiskStorage/sdc/sub", BLKDEV_TYPE_INVALID},
      {"/DDBStorage/sdb/", BLKDEV_TYPE_INVALID},
      {"/DiskStorage/", BLKDEV_TYPE_INVALID},
      {"/DiskStorage", BLKDEV_TYPE_INVALID},
      {"/DDBStorage/", BLKDEV_TYPE_INVALID},
      {"/DiskStoragex/sdc", BLKDEV_TYPE_INVALID},
      {"/mnt/DiskStorage/sdc", BLKDEV_TYPE_INVALID},
      {"/DiskStorage/..", BLKDEV_TYPE_INVALID},
      {"/DDBStorage/.", BLKDEV_TYPE_INVALID},
      {"", BLKDEV_TYPE_INVALID},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLayoutPath(c.path), c.role != BLKDEV_TYPE_INVALID) << c.path;
    EXPECT_EQ(LayoutRole(c.path), c.role) << c.path;
  }
  const std::string withNul("/DiskStorage/sdc\0/x", 20);
  EXPECT_FALSE(IsLayoutPath(withNul));

  // What the manager may make below the base directories besides.
  EXPECT_TRUE(IsStagingPath("/DiskStorage/sdc_Staging"));
  EXPECT_TRUE(IsStagingPath("/DiskStorage/_Staging"));  // the staging path of an empty name
  EXPECT_FALSE(IsStagingPath("/DiskStorage/sdc"));
  EXPECT_FALSE(IsStagingPath("/DDBStorage/sdc_Staging"));
  EXPECT_FALSE(IsStagingPath("/DiskStorage/a/sdc_Staging"));
}

// pbba status shows each member path of a multipath map with the state sysfs
// gives it, as the kernel lays it out: slaves/ holds links to the member
// disks, each disk's device/state its SCSI state.
TEST(MapMembersOf, AreTheSlavesWithTheirStates) {
  test::TempDir root("pbba-status-sysfs");
  ASSERT_TRUE(test::WriteFile(root.Join("sys/block/sdb/device/state"), "running\n"));
  ASSERT_TRUE(test::WriteFile(root.Join("sys/block/sdc/device/state"), "offline\n"));
  ASSERT_EQ(::mkdir(root.Join("sys/block/sdd").c_str(), 0755), 0);  // no state to read
  ASSERT_EQ(::mkdir(root.Join("sys/block/dm-3").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.Join("sys/block/dm-3/slaves").c_str(), 0755), 0);
  for (const std::string disk : {"sdc", "sdb", "sdd"}) {
    ASSERT_EQ(
        ::symlink(("../../" + disk).c_str(), root.Join("sys/block/dm-3/slaves/" + disk).c_str()),
        0);
  }
  const std::string previous = SetSystemRoot(root.path());
  const std::vector<MapMember> members = MapMembersOf("dm-3");
  const std::vector<MapMember> none = MapMembersOf("dm-9");
  SetSystemRoot(previous);

  ASSERT_EQ(members.size(), 3u);
  const std::pair<const char*, const char*> want[] = {
      {"sdb", "running"}, {"sdc", "offline"}, {"sdd", "unknown"}};
  for (size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(members[i].name, want[i].first) << i;
    EXPECT_EQ(members[i].state, want[i].second) << members[i].name;
  }
  EXPECT_TRUE(none.empty());
}

// A simulated appliance of four disks, two of them the paths of mpatha
// (sda, sdb), discovered by a manager of its own; the mount tables and the
// device nodes are fakes.
class ApplianceStateTest : public ::testing::Test {
 protected:
  ApplianceStateTest()
      : logInstalled(&log),
        mountsInstalled(&mounts),
        nodesInstalled(&nodes),
        appliance(sim::Appliance::generate(4, 1)),
        dirs("pbba-appliance-state") {}

  void SetUp() override {
    mounts.SetTable(sRunTimeMountPath, {});
    mounts.SetTable(sFstabPath, {});
    const char* names[] = {"sda", "sdb", "sdc", "sdd"};
    for (uint32_t i = 0; i < 4; ++i) nodes.AddNode(std::string("/dev/") + names[i], 8, 16 * i);
    nodes.AddNode("/dev/mapper/mpatha", 253, 0);
    appliance->install();
    manager = std::make_unique<LumoraLinuxStorageManager>(
        dirs.Join("current"), dirs.Join("lastknown"), dirs.Join("delta"), dirs.Join("error"),
        static_cast<StorageManagerType>(0));
    manager->Initialize("", "node-a", dirs.Join("error"));
  }

  void TearDown() override {
    manager.reset();
    appliance->uninstall();
  }

  ApplianceState Read() {
    ApplianceStateOptions options;
    options.manager = manager.get();
    return ApplianceState::Read(options);
  }

  test::RecordingLogSink log;
  test::ScopedLogSink logInstalled;
  test::MemoryMountTableReader mounts;
  test::ScopedMountTableReader mountsInstalled;
  test::FakeDeviceNodes nodes;
  test::ScopedDeviceNodes nodesInstalled;
  std::unique_ptr<sim::Appliance> appliance;
  test::TempDir dirs;
  std::unique_ptr<LumoraLinuxStorageManager> manager;
};

TEST_F(ApplianceStateTest, HoldsDiscoveryAsTheSnapshotRecordsIt) {
  const ApplianceState state = Read();
  std::vector<std::string> devices;
  for (const DiscoveredDisk& d : state.disks()) devices.push_back(d.devicePath);
  EXPECT_THAT(devices, ElementsAre("/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/sdd"));
  const DiscoveredDisk& path = state.disks()[0];
  EXPECT_EQ(path.vendor, "NETAPP");
  EXPECT_EQ(path.product, "INF-01-00");
  EXPECT_EQ(path.transport, SCSI_TRANSPORT_SAS);
  EXPECT_EQ(path.SizeBytes(), 4194304ull * 512);
  EXPECT_FALSE(path.uid.empty());

  ASSERT_EQ(state.volumes().size(), 1u);
  const DiscoveredVolume& v = state.volumes()[0];
  EXPECT_EQ(v.name, "mpatha");
  EXPECT_EQ(v.device, "/dev/mapper/mpatha");
  EXPECT_THAT(v.members, ElementsAre("/dev/sda", "/dev/sdb"));
  EXPECT_THAT(state.MapMembers("/dev/mapper/mpatha"), ElementsAre("/dev/sda", "/dev/sdb"));
  EXPECT_THAT(state.MapMembers("mpatha"), ElementsAre("/dev/sda", "/dev/sdb"));
  EXPECT_THAT(state.MapMembers("/dev/sdc"), IsEmpty());
  EXPECT_TRUE(state.IsMapMember("/dev/sda"));
  EXPECT_FALSE(state.IsMapMember("/dev/sdc"));

  // A snapshot read back holds the same records.
  ApplianceStateOptions snapshot;
  snapshot.snapshotDir = dirs.Join("current");
  const ApplianceState again = ApplianceState::Read(snapshot);
  ASSERT_EQ(again.disks().size(), state.disks().size());
  for (size_t i = 0; i < again.disks().size(); ++i) {
    EXPECT_EQ(again.disks()[i].devicePath, state.disks()[i].devicePath);
    EXPECT_EQ(again.disks()[i].uid, state.disks()[i].uid) << again.disks()[i].devicePath;
    EXPECT_EQ(again.disks()[i].vendor, state.disks()[i].vendor);
  }
  ASSERT_EQ(again.volumes().size(), 1u);
  EXPECT_EQ(again.volumes()[0].members, v.members);
}

// The first discovery finds everything new: the map's paths are left to
// the map, and a disk whose partition is mounted is left alone; a name that
// only starts like a mounted partition's disk is not.
TEST_F(ApplianceStateTest, ProvisionableNewDevicesLeaveOutMapPathsAndMountedDisks) {
  nodes.AddNode("/dev/sdc1", 8, 33);
  nodes.SetPartitionOf(8, 33, 8, 32);
  nodes.AddNode("/dev/sdd1", 8, 49);  // a partition of sdd, not mounted
  nodes.SetPartitionOf(8, 49, 8, 48);
  mounts.SetTable(sRunTimeMountPath, {test::MakeMntInfo("/dev/sdc1", "/srv/data", "xfs"),
                                      test::MakeMntInfo("proc", "/proc", "proc")});
  const ApplianceState state = Read();
  std::vector<SkippedDevice> skipped;
  EXPECT_THAT(state.ProvisionableNewDevices(&skipped),
              ElementsAre("/dev/sdd", "/dev/mapper/mpatha"));
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_EQ(skipped[0].device, "/dev/sda");
  EXPECT_EQ(skipped[0].reason, "a member of a multipath volume");
  EXPECT_EQ(skipped[1].device, "/dev/sdb");
  EXPECT_EQ(skipped[2].device, "/dev/sdc");
  EXPECT_EQ(skipped[2].reason, "holds a mounted file system");
  EXPECT_THAT(state.ProvisionableNewDevices(nullptr),
              ElementsAre("/dev/sdd", "/dev/mapper/mpatha"));
}

TEST_F(ApplianceStateTest, HoldsMountComparesDeviceNumbers) {
  nodes.AddNode("/dev/disk/by-id/wwn-sdc", 8, 32);  // another name of sdc
  nodes.AddNode("/dev/sda1", 8, 1);
  nodes.SetPartitionOf(8, 1, 8, 0);
  mounts.SetTable(sRunTimeMountPath, {test::MakeMntInfo("/dev/disk/by-id/wwn-sdc", "/a", "ext4"),
                                      test::MakeMntInfo("/dev/sda1", "/b", "ext4"),
                                      test::MakeMntInfo("tmpfs", "/run", "tmpfs")});
  const ApplianceState state = Read();
  struct Case {
    const char* device;
    bool holds;
  } cases[] = {
      {"/dev/sdc", true},           // by another of its names
      {"/dev/sda", true},           // by its partition
      {"/dev/sda1", true},          // the partition itself
      {"/dev/sdb", false},          //
      {"/dev/sdd", false},          //
      {"/dev/nonexistent", false},  // names no block device
      {"tmpfs", false},             // a source that is no device
  };
  for (const Case& c : cases) EXPECT_EQ(state.HoldsMount(c.device), c.holds) << c.device;
}

// The layout's fstab lines and the DDB mount are the layout's direct
// children, whatever else the tables hold.
TEST_F(ApplianceStateTest, LayoutLinesAndTheDDBMountFollowTheOneDefinition) {
  mounts.SetTable(sFstabPath, {test::MakeMntInfo("/dev/sda2", "/", "ext4"),
                               test::MakeMntInfo("/dev/sdc", "/DiskStorage/sdc", "ext4"),
                               test::MakeMntInfo("/dev/sdd", "/DiskStorage/sdd/deeper", "ext4"),
                               test::MakeMntInfo("/dev/sdd", "/DiskStorage/sdd_Staging", "ext4"),
                               test::MakeMntInfo("/dev/sdb", "/DDBStorage/sdb", "ext4")});
  mounts.SetTable(sRunTimeMountPath,
                  {test::MakeMntInfo("/dev/sdd", "/DiskStorage/sdd_Staging", "ext4"),
                   test::MakeMntInfo("/dev/sdx", "/DDBStorage/sdx/inner", "ext4"),
                   test::MakeMntInfo("/dev/sdb", "/DDBStorage/sdb", "ext4"),
                   test::MakeMntInfo("/dev/sdy", "/DDBStorage/sdy", "ext4")});
  const ApplianceState state = Read();
  ASSERT_TRUE(state.fstabRead());
  ASSERT_TRUE(state.mountTableRead());
  std::vector<std::string> lines;
  for (const ZnMntInfo& e : state.layoutFstab()) lines.push_back(e.GetMountPoint());
  EXPECT_THAT(lines, ElementsAre("/DiskStorage/sdc", "/DDBStorage/sdb"));
  EXPECT_EQ(state.DDBMountPath(), "/DDBStorage/sdb");
  EXPECT_EQ(state.mounts().size(), 4u);
  // Stamps are read only when asked for, and only from what holds one.
  EXPECT_TRUE(state.stamps().empty());
}

TEST_F(ApplianceStateTest, ATableThatCannotBeReadIsSaidSoAndEmpty) {
  mounts.RemoveTable(sFstabPath);
  const ApplianceState state = Read();
  EXPECT_FALSE(state.fstabRead());
  EXPECT_TRUE(state.layoutFstab().empty());
  EXPECT_TRUE(state.mountTableRead());
  EXPECT_EQ(state.DDBMountPath(), "");
}

// What discover shows for each device: mounted at a layout path (or named
// by its fstab line while unmounted) is provisioned with that path's role; a
// mount elsewhere, even of a partition, or any content is foreign; a map's
// path is its member; a staging mount is a plan's, not a use.
TEST_F(ApplianceStateTest, UseOfEachDeviceFromMountsFstabAndContent) {
  nodes.AddNode("/dev/sdd1", 8, 49);
  nodes.SetPartitionOf(8, 49, 8, 48);
  nodes.AddNode("/dev/disk/by-id/wwn-0x5000c", 8, 32);
  mounts.SetTable(
      sRunTimeMountPath,
      {test::MakeMntInfo("/dev/disk/by-id/wwn-0x5000c", "/DiskStorage/wwn-0x5000c", "ext4"),
       test::MakeMntInfo("/dev/sdd1", "/home", "xfs"),
       test::MakeMntInfo("/dev/mapper/mpatha", "/DiskStorage/mpatha_Staging", "ext4")});
  mounts.SetTable(sFstabPath,
                  {test::MakeMntInfo("/dev/mapper/mpatha", "/DDBStorage/mpatha", "ext4")});
  test::FakeBlockDevProbe probe;
  test::ScopedBlockDevProbe probeInstalled(&probe);
  const ApplianceState state = Read();
  struct Case {
    const char* device;
    DeviceUseState state;
    BlkDevType role;
    const char* mountPath;
    bool mounted;
  } cases[] = {
      {"/dev/sda", DeviceUseState::kMember, BLKDEV_TYPE_INVALID, "", false},
      {"/dev/sdc", DeviceUseState::kProvisioned, BLKDEV_TYPE_DATAPATH, "/DiskStorage/wwn-0x5000c",
       true},
      {"/dev/sdd", DeviceUseState::kForeign, BLKDEV_TYPE_INVALID, "/home", true},
      {"/dev/mapper/mpatha", DeviceUseState::kProvisioned, BLKDEV_TYPE_DDB, "/DDBStorage/mpatha",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    const DeviceUse use = state.UseOf(c.device);
    EXPECT_EQ(DeviceUseStateName(use.state), std::string(DeviceUseStateName(c.state))) << use.why;
    EXPECT_EQ(use.role, c.role);
    EXPECT_EQ(use.mountPath, c.mountPath);
    EXPECT_EQ(use.mounted, c.mounted);
  }
  EXPECT_EQ(state.UseOf("/dev/sda").why, "a path of /dev/mapper/mpatha");

  // Unmounted and outside the layout: what the probe finds decides.
  mounts.SetTable(sRunTimeMountPath, {});
  mounts.SetTable(sFstabPath, {});
  BlockDevContent blank;
  blank.readable = true;
  BlockDevContent table = blank;
  table.hasPartitionTable = true;
  table.partitionTableType = "gpt";
  BlockDevContent unreadable;
  unreadable.error = "cannot open: Permission denied";
  probe.SetContent("/dev/sdc", blank);
  probe.SetContent("/dev/sdd", table);
  probe.SetContent("/dev/mapper/mpatha", unreadable);
  const ApplianceState later = Read();
  EXPECT_EQ(later.UseOf("/dev/sdc").state, DeviceUseState::kBlank);
  EXPECT_EQ(later.UseOf("/dev/sdd").state, DeviceUseState::kForeign);
  EXPECT_THAT(later.UseOf("/dev/sdd").why, ::testing::HasSubstr("gpt partition table"));
  EXPECT_EQ(later.UseOf("/dev/mapper/mpatha").state, DeviceUseState::kUnknown);
}

// The prompt's identity: a disk by discovery's record (also asked by
// another name of it), a map by its size and its paths' model, and a
// device discovery does not know by its probe; the stable name or why
// there is none.
TEST_F(ApplianceStateTest, IdentityOfADeviceNamesSizeModelSerialAndStableName) {
  nodes.AddNode("/dev/disk/by-id/wwn-0x5000c", 8, 32);
  nodes.AddNode("/dev/vdb", 252, 16);
  test::FakeBlockDevProbe probe;
  test::ScopedBlockDevProbe probeInstalled(&probe);
  BlockDevContent vdb;
  vdb.readable = true;
  vdb.sizeBytes = 3ull << 30;
  probe.SetContent("/dev/vdb", vdb);
  const ApplianceState state = Read();

  const DeviceIdentity byKernel = state.IdentityOf("/dev/sdc");
  const DeviceIdentity byLink = state.IdentityOf("/dev/disk/by-id/wwn-0x5000c");
  EXPECT_EQ(byKernel.discoveredAs, "/dev/sdc");
  EXPECT_EQ(byLink.discoveredAs, "/dev/sdc");
  EXPECT_EQ(byKernel.stableName, "/dev/disk/by-id/wwn-0x5000c");
  EXPECT_TRUE(byKernel.stable);
  const DiscoveredDisk& sdc = state.disks()[2];
  EXPECT_EQ(byKernel.serial, sdc.serial);
  EXPECT_EQ(byKernel.Describe(), HumanSize(sdc.SizeBytes()) + ", " + sdc.vendor + " " +
                                     sdc.product + ", serial " + sdc.serial +
                                     ", stable name /dev/disk/by-id/wwn-0x5000c");
  // Asked by its stable name, that name is not repeated; the kernel name is.
  EXPECT_EQ(byLink.Describe(), HumanSize(sdc.SizeBytes()) + ", " + sdc.vendor + " " + sdc.product +
                                   ", serial " + sdc.serial + ", discovered as /dev/sdc");

  const DeviceIdentity map = state.IdentityOf("/dev/mapper/mpatha");
  EXPECT_TRUE(map.volume);
  EXPECT_EQ(map.model, "INF-01-00");
  EXPECT_THAT(map.Describe(), ::testing::HasSubstr("multipath map of NETAPP INF-01-00"));

  const DeviceIdentity other = state.IdentityOf("/dev/vdb");
  EXPECT_EQ(other.discoveredAs, "");
  EXPECT_EQ(other.Describe(), "3.0 GiB, no stable name (no persistent link under /dev/disk/by-id)");
  EXPECT_EQ(state.IdentityOf("/dev/nothing").Describe(),
            "size unknown, no stable name (not a block device)");
}

// Block devices discovery leaves out are named with why; virtual ones
// (loop, RAM) are not named at all.
TEST_F(ApplianceStateTest, UnlistedBlockDevicesSayWhy) {
  const std::string sys = SystemPath("/sys/block/");
  ASSERT_TRUE(test::WriteFile(sys + "sdz/device/vendor", "ACME    \n"));
  ASSERT_TRUE(test::WriteFile(sys + "sdz/device/model", "JBOD 12 \n"));
  ASSERT_TRUE(test::WriteFile(sys + "dm-7/dm/name", "vg0-root\n"));
  uint32_t minor = 0;
  for (const char* name : {"sda", "sdb", "sdc", "sdd", "sdz", "vda", "nvme0n1", "loop0", "ram0",
                           "md127", "sr0", "dm-7"}) {
    nodes.AddNode(sys + name, 1, minor++);
  }
  const ApplianceState state = Read();
  std::vector<std::pair<std::string, std::string>> got;
  for (const UnlistedDevice& u : state.UnlistedBlockDevices()) got.push_back({u.device, u.reason});
  const std::vector<std::pair<std::string, std::string>> want = {
      {"/dev/dm-7", "a device-mapper device (vg0-root) that is no multipath map"},
      {"/dev/md127", "not SCSI (Linux software RAID)"},
      {"/dev/nvme0n1", "not SCSI (NVMe)"},
      {"/dev/sdz",
       "not the supported model (ACME JBOD 12): discovery keeps internal disks and "
       "external NETAPP INF-01-00 only"},
      {"/dev/sr0", "an optical drive, not a disk"},
      {"/dev/vda", "not SCSI (virtio-blk)"},
  };
  EXPECT_EQ(got, want);
}

// provision --all-new after an accepted discovery (a delta with nothing
// new): the blank disks and maps are taken, a foreign one is skipped with
// why, map paths and provisioned devices are left out; with nothing blank
// the counts say what there is.
TEST_F(ApplianceStateTest, AllNewTakesTheBlankDevicesWhenNothingIsNew) {
  test::FakeBlockDevProbe probe;
  test::ScopedBlockDevProbe probeInstalled(&probe);
  BlockDevContent blank;
  blank.readable = true;
  BlockDevContent gpt = blank;
  gpt.hasPartitionTable = true;
  gpt.partitionTableType = "gpt";
  probe.SetContent("/dev/sdc", blank);
  probe.SetContent("/dev/sdd", gpt);
  mounts.SetTable(sRunTimeMountPath,
                  {test::MakeMntInfo("/dev/mapper/mpatha", "/DDBStorage/mpatha", "ext4")});
  ApplianceStateOptions accepted;
  accepted.snapshotDir = dirs.Join("current");
  accepted.deltaDir = dirs.Join("empty-delta");
  ASSERT_EQ(::mkdir(accepted.deltaDir.c_str(), 0755), 0);

  std::vector<SkippedDevice> skipped;
  std::string found;
  EXPECT_THAT(ApplianceState::Read(accepted).AllNewDevices(&skipped, &found),
              ElementsAre("/dev/sdc"));
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].device, "/dev/sdd");
  EXPECT_THAT(skipped[0].reason, ::testing::HasSubstr("gpt partition table"));
  EXPECT_EQ(found, "of the 5 it found, 1 foreign, 2 member, 1 provisioned, 1 blank");

  probe.SetContent("/dev/sdc", gpt);
  skipped.clear();
  EXPECT_THAT(ApplianceState::Read(accepted).AllNewDevices(&skipped, &found), IsEmpty());
  EXPECT_EQ(found, "of the 5 it found, 2 foreign, 2 member, 1 provisioned, none blank");

  // The first discovery's delta: its new devices come first, as before.
  skipped.clear();
  probe.SetContent("/dev/sdc", blank);
  mounts.SetTable(sRunTimeMountPath, {});
  probe.SetContent("/dev/mapper/mpatha", blank);
  EXPECT_THAT(Read().AllNewDevices(&skipped, &found),
              ElementsAre("/dev/sdc", "/dev/sdd", "/dev/mapper/mpatha"));
}

}  // namespace
}  // namespace pbba
