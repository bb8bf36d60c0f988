// The name a device is provisioned under, and mount-table entries matched to
// a device under another of its names, over an in-memory /dev tree.
#include <string>

#include <gtest/gtest.h>

#include <pbba/linux/DeviceNaming.h>
#include <pbba/linux/LumoraLinuxStorageManager.h>

#include "support/ManagerEnv.h"

namespace {

using pbba::test::MakeMntInfo;

// Two plain disks, a multipath map over two paths, a disk with only an ATA
// link and one with no link at all.
void AddAppliance(pbba::test::FakeDeviceNodes& nodes) {
  nodes.AddNode("/dev/sdb", 8, 16);
  nodes.AddNode("/dev/sdc", 8, 32);
  nodes.AddNode("/dev/sdd", 8, 48);
  nodes.AddNode("/dev/sde", 8, 64);
  nodes.AddNode("/dev/sdf", 8, 80);
  nodes.AddNode("/dev/sdg", 8, 96);
  nodes.AddNode("/dev/dm-0", 253, 0);
  nodes.AddNode("/dev/mapper/mpatha", 253, 0);
  nodes.AddNode("/dev/mapper/control", 10, 236);
  nodes.SetHolders(8, 16, {"dm-0"});
  nodes.SetHolders(8, 48, {"dm-0"});
  // sdc: every kind of link; the wwn- one wins.
  nodes.AddNode("/dev/disk/by-id/ata-ST1000_ZN1000A1", 8, 32);
  nodes.AddNode("/dev/disk/by-id/scsi-SSEAGATE_ST1000_ZN1000A1", 8, 32);
  nodes.AddNode("/dev/disk/by-id/scsi-35000c50000000a01", 8, 32);
  nodes.AddNode("/dev/disk/by-id/wwn-0x5000c50000000a01", 8, 32);
  // sde: two scsi- links; the NAA one (scsi-3) wins over the vendor one.
  nodes.AddNode("/dev/disk/by-id/scsi-SNETAPP_INF-01-00_SV0B", 8, 64);
  nodes.AddNode("/dev/disk/by-id/scsi-3500a098000000b02", 8, 64);
  // sdf: an ATA link only.
  nodes.AddNode("/dev/disk/by-id/ata-WDC_WD10EZEX-00B_WD-1", 8, 80);
  // The map's own links are never chosen for anything.
  nodes.AddNode("/dev/disk/by-id/dm-name-mpatha", 253, 0);
  nodes.AddNode("/dev/disk/by-id/dm-uuid-mpath-3500a098000000a01", 253, 0);
}

class DeviceNamingTest : public ::testing::Test {
 protected:
  DeviceNamingTest() { AddAppliance(nodes); }
  pbba::test::FakeDeviceNodes nodes;
  pbba::test::ScopedDeviceNodes installed{&nodes};
};

TEST_F(DeviceNamingTest, StableNamesFollowTheRule) {
  struct Case {
    const char* device;
    const char* name;
    bool stable;
    const char* note;
  } cases[] = {
      {"/dev/sdc", "/dev/disk/by-id/wwn-0x5000c50000000a01", true, ""},
      {"/dev/disk/by-id/ata-ST1000_ZN1000A1", "/dev/disk/by-id/wwn-0x5000c50000000a01", true, ""},
      {"/dev/sde", "/dev/disk/by-id/scsi-3500a098000000b02", true, ""},
      {"/dev/sdf", "/dev/disk/by-id/ata-WDC_WD10EZEX-00B_WD-1", true, ""},
      {"/dev/mapper/mpatha", "/dev/mapper/mpatha", true, ""},
      {"/dev/dm-0", "/dev/mapper/mpatha", true, ""},
      {"/dev/disk/by-id/dm-name-mpatha", "/dev/mapper/mpatha", true, ""},
      {"/dev/sdg", "/dev/sdg", false, "no persistent link under /dev/disk/by-id"},
      {"/dev/sdz", "/dev/sdz", false, "not a block device"},
      {"sdc", "sdc", false, "not a block device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    pbba::DeviceNameChoice choice = pbba::ChooseDeviceName(c.device, pbba::DeviceNaming::kStable);
    EXPECT_EQ(choice.name, c.name);
    EXPECT_EQ(choice.stable, c.stable);
    EXPECT_EQ(choice.note, c.note);
    // Under the kernel naming every name is kept as given.
    choice = pbba::ChooseDeviceName(c.device, pbba::DeviceNaming::kKernel);
    EXPECT_EQ(choice.name, c.device);
    EXPECT_FALSE(choice.stable);
  }
  // The mount path rule then gives a path that does not follow the kernel's
  // numbering.
  pbba::test::ManagerEnv env;
  EXPECT_EQ(env->GetDataPathMountPathName(
                pbba::ChooseDeviceName("/dev/sdc", pbba::DeviceNaming::kStable).name),
            "/DiskStorage/wwn-0x5000c50000000a01");
}

TEST_F(DeviceNamingTest, TheRegistryChoosesTheNaming) {
  pbba::test::MemoryRegistry registry;
  pbba::test::ScopedRegistry registryInstalled(&registry);
  struct Case {
    const char* value;  // nullptr: absent
    const char* name;
  } cases[] = {
      {nullptr, "/dev/disk/by-id/wwn-0x5000c50000000a01"},
      {"", "/dev/disk/by-id/wwn-0x5000c50000000a01"},
      {"stable", "/dev/disk/by-id/wwn-0x5000c50000000a01"},
      {"kernel", "/dev/sdc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(absent)" : c.value);
    if (c.value == nullptr) {
      registry.Erase("Ferrand", "sLumoraDeviceNaming");
    } else {
      registry.Set("Ferrand", "sLumoraDeviceNaming", c.value);
    }
    EXPECT_EQ(pbba::ProvisioningDeviceName("/dev/sdc"), c.name);
  }
}

TEST_F(DeviceNamingTest, MapperNameOfAnyNameOfAMap) {
  EXPECT_EQ(pbba::MapperName("/dev/dm-0"), "/dev/mapper/mpatha");
  EXPECT_EQ(pbba::MapperName("/dev/mapper/mpatha"), "/dev/mapper/mpatha");
  EXPECT_EQ(pbba::MapperName("/dev/sdb"), "");
  EXPECT_EQ(pbba::MapperName("/dev/nothing"), "");
}

TEST_F(DeviceNamingTest, IsBlkDevMountedMatchesTheSameDeviceUnderAnotherName) {
  pbba::test::ManagerEnv env;
  pbba::test::MemoryMountTableReader tables;
  pbba::test::ScopedMountTableReader tablesInstalled(&tables);
  tables.SetTable("/etc/mtab", {MakeMntInfo("tmpfs", "/run", "tmpfs"),
                                MakeMntInfo("/dev/sdc", "/DiskStorage/sdc", "ext4"),
                                MakeMntInfo("/dev/dm-0", "/DDBStorage/mpatha", "ext4"),
                                MakeMntInfo("/dev/sde", "/DiskStorage/sde_Staging", "xfs"),
                                MakeMntInfo("/dev/disk/by-id/scsi-3500a098000000b02",
                                            "/DiskStorage/scsi-3500a098000000b02", "ext4")});
  struct Case {
    const char* asked;
    bool mounted;
    const char* mountPath;
    const char* fileSystem;
  } cases[] = {
      {"/dev/sdc", true, "/DiskStorage/sdc", "ext4"},
      {"/dev/disk/by-id/wwn-0x5000c50000000a01", true, "/DiskStorage/sdc", "ext4"},
      {"/dev/mapper/mpatha", true, "/DDBStorage/mpatha", "ext4"},
      // The entry of the very name is reported even when an earlier entry
      // is the same device under another name.
      {"/dev/disk/by-id/scsi-3500a098000000b02", true, "/DiskStorage/scsi-3500a098000000b02",
       "ext4"},
      {"/dev/sde", true, "/DiskStorage/sde_Staging", "xfs"},
      // A member path of the map is another device; so is an unknown name.
      {"/dev/sdb", false, "", ""},
      {"/dev/sdz", false, "", ""},
      {"tmpfs", true, "/run", "tmpfs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    std::string mountPath = "unchanged", fileSystem = "unchanged";
    EXPECT_EQ(env->IsBlkDevMounted(c.asked, mountPath, fileSystem), c.mounted);
    EXPECT_EQ(mountPath, c.mounted ? c.mountPath : "unchanged");
    EXPECT_EQ(fileSystem, c.mounted ? c.fileSystem : "unchanged");
  }
}

}  // namespace
