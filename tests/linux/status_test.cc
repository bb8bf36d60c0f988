// pbba::Status over fake mount tables and a media database of its own:
// what disagrees between fstab, the mount table and the registrations, and
// that only this node's disk library is looked at when several nodes share
// one database.
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pbba/linux/Status.h>
#include <pbba/media/LumoraLinuxMMInterface.h>
#include <pbba/platform/MediaConfig.h>

#include "support/ManagerEnv.h"
#include "support/PlatformFakes.h"
#include "support/TestUtil.h"

namespace pbba {
namespace {

using test::MakeMntInfo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kInstance[] = "StatusInstance";

class StatusTest : public ::testing::Test {
 protected:
  StatusTest()
      : registryInstalled(&registry),
        mountsInstalled(&mounts),
        nodesInstalled(&nodes),
        media("pbba-status-media") {}

  void SetUp() override {
    mounts.SetTable(sRunTimeMountPath, {});
    mounts.SetTable(sFstabPath, {});
    ::sPBBADiskLibPrefix.clear();
    previousLocation = SetMediaConfigLocation(kInstance, media.Join("media.db"));
  }

  void TearDown() override {
    SetMediaConfigLocation(kInstance, previousLocation);
    ::sPBBADiskLibPrefix.clear();
  }

  // A database with the server and the nodes; false (the failure recorded)
  // when it cannot be made.
  bool CreateDatabase(const std::vector<std::string>& nodeNames) {
    MediaConfigAdmin admin(kInstance);
    if (!admin.CreateDatabase() || !admin.SetServerName("vantor01")) {
      ADD_FAILURE() << admin.LastError();
      return false;
    }
    for (const std::string& n : nodeNames) {
      if (!admin.AddFerrandNode(n, nullptr)) {
        ADD_FAILURE() << admin.LastError();
        return false;
      }
    }
    return true;
  }

  // What provisioning registers for a node: its library with the DDB
  // location, and its DataPath mount paths.
  void Register(const std::string& node, const std::string& ddb,
                const std::vector<std::string>& mountPaths) {
    LumoraLinuxMMInterface mm(kInstance, node, media.Join("errors-" + node), 0755);
    ASSERT_EQ(mm.CreatePBBADiskLibrary(ddb), 0);
    for (const std::string& p : mountPaths) ASSERT_EQ(mm.AddMountPathToPBBADiskLibrary(p), 0);
  }

  StatusReport StatusOf(const std::string& node) {
    StatusOptions options;
    options.instance = kInstance;
    options.nodeName = node;
    return Status(*env, options);
  }

  static std::map<std::string, DeviceStatus> ByPath(const StatusReport& r) {
    std::map<std::string, DeviceStatus> out;
    for (const DeviceStatus& d : r.devices) out[d.mountPath] = d;
    return out;
  }

  test::ManagerEnv env;
  test::MemoryRegistry registry;
  test::ScopedRegistry registryInstalled;
  test::MemoryMountTableReader mounts;
  test::ScopedMountTableReader mountsInstalled;
  test::FakeDeviceNodes nodes;
  test::ScopedDeviceNodes nodesInstalled;
  test::TempDir media;
  std::string previousLocation;
};

// Two appliances share one media database; each provisioned a DDB and
// DataPath devices. Node A's status names A's paths only: B's mount paths
// and B's DDB location are no business of A's and raise no disagreement.
TEST_F(StatusTest, LooksAtThisNodesLibraryOnlyWhenNodesShareADatabase) {
  ASSERT_TRUE(CreateDatabase({"node-a", "node-b"}));
  Register("node-a", "/DDBStorage/sdb", {"/DiskStorage/sdc"});
  Register("node-b", "/DDBStorage/sdx", {"/DiskStorage/sdy", "/DiskStorage/sdz"});
  // A's fstab lines; nothing is mounted (the appliance has just booted).
  mounts.SetTable(sFstabPath, {MakeMntInfo("/dev/sdb", "/DDBStorage/sdb", "ext4"),
                               MakeMntInfo("/dev/sdc", "/DiskStorage/sdc", "ext4")});

  const StatusReport a = StatusOf("node-a");
  EXPECT_TRUE(a.registrationsRead);
  EXPECT_EQ(a.mediaLocation, media.Join("media.db"));
  std::map<std::string, DeviceStatus> devices = ByPath(a);
  std::vector<std::string> paths;
  for (const auto& [path, d] : devices) paths.push_back(path);
  EXPECT_THAT(paths, ElementsAre("/DDBStorage/sdb", "/DiskStorage/sdc"));
  for (const auto& [path, d] : devices) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(d.registered.has_value());
    EXPECT_TRUE(*d.registered);
    EXPECT_THAT(d.problems, ElementsAre("missing: in /etc/fstab but not mounted"));
  }
  EXPECT_EQ(devices["/DDBStorage/sdb"].role, BLKDEV_TYPE_DDB);
  EXPECT_EQ(devices["/DiskStorage/sdc"].role, BLKDEV_TYPE_DATAPATH);
  EXPECT_EQ(a.disagreements, 2);

  // The same machine asked as node B sees B's registrations, not A's.
  const StatusReport b = StatusOf("node-b");
  devices = ByPath(b);
  EXPECT_FALSE(*devices["/DDBStorage/sdb"].registered);
  EXPECT_FALSE(*devices["/DiskStorage/sdc"].registered);
  EXPECT_THAT(devices["/DiskStorage/sdc"].problems,
              ElementsAre("missing: in /etc/fstab but not mounted",
                          "not registered in the media configuration"));
  ASSERT_EQ(devices.count("/DiskStorage/sdy"), 1u);
  EXPECT_THAT(devices["/DiskStorage/sdy"].problems,
              ElementsAre("registered but not in /etc/fstab"));
  EXPECT_EQ(devices.count("/DDBStorage/sdx"), 0u);  // a DDB location is no mount path
  EXPECT_EQ(b.disagreements, 4);
}

TEST_F(StatusTest, NamesWhatDisagreesBetweenFstabAndTheMountTable) {
  ASSERT_TRUE(CreateDatabase({"node-a"}));
  Register("node-a", "/DDBStorage/sdb", {"/DiskStorage/sdc", "/DiskStorage/sdd"});
  nodes.AddNode("/dev/sdc", 8, 32);
  nodes.AddNode("/dev/disk/by-id/wwn-c", 8, 32);
  nodes.AddNode("/dev/sdd", 8, 48);
  nodes.AddNode("/dev/sde", 8, 64);
  nodes.AddNode("/dev/sdg", 8, 96);
  mounts.SetTable(sFstabPath,
                  {MakeMntInfo("/dev/disk/by-id/wwn-c", "/DiskStorage/sdc", "ext4", "noatime"),
                   MakeMntInfo("/dev/sdd", "/DiskStorage/sdd", "ext4"),
                   MakeMntInfo("/dev/sdg", "/DiskStorage/sdg", "ext4"),
                   MakeMntInfo("/dev/sdb", "/DiskStorage/sdb_Staging", "ext4"),
                   MakeMntInfo("/dev/sda1", "/", "ext4")});
  ZnMntInfo pseudo = MakeMntInfo("tmpfs", "/DiskStorage/tmp", "tmpfs");
  pseudo.SetPseudoFs(true);
  mounts.SetTable(sRunTimeMountPath,
                  {MakeMntInfo("/dev/sdc", "/DiskStorage/sdc", "ext4"),
                   MakeMntInfo("/dev/sde", "/DiskStorage/sdd", "ext4"),
                   MakeMntInfo("/dev/sdf", "/DiskStorage/sdf", "ext4"),
                   MakeMntInfo("/dev/sdg", "/DiskStorage/sdg", "ext4"),
                   MakeMntInfo("/dev/sdb", "/DiskStorage/sdb_Staging", "ext4"), pseudo});
  std::map<std::string, DeviceStatus> devices = ByPath(StatusOf("node-a"));

  struct Want {
    const char* path;
    std::vector<std::string> problems;
  } wants[] = {
      // Another name of the mounted device: they agree.
      {"/DiskStorage/sdc", {"no stamp"}},
      {"/DiskStorage/sdd", {"/etc/fstab names /dev/sdd but /dev/sde is mounted", "no stamp"}},
      {"/DiskStorage/sdf",
       {"mounted but not in /etc/fstab", "no stamp", "not registered in the media configuration"}},
      // Mounted and in fstab, but neither registered nor stamped: a
      // provision that stopped before its registration.
      {"/DiskStorage/sdg",
       {"no stamp", "mounted, registration pending: pbba provision of /dev/sdg completes it"}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.path);
    ASSERT_EQ(devices.count(w.path), 1u);
    EXPECT_EQ(devices[w.path].problems, w.problems);
    EXPECT_TRUE(devices[w.path].mounted);
  }
  EXPECT_EQ(devices["/DiskStorage/sdc"].fstabOptions, "noatime");
  EXPECT_EQ(devices["/DiskStorage/sdc"].device, "/dev/sdc");
  // The DDB location is registered, but nothing of it is here.
  EXPECT_EQ(devices.count("/DDBStorage/sdb"), 0u);
  // Staging mounts, system mounts and pseudo file systems are none of it.
  EXPECT_EQ(devices.size(), 4u);
}

TEST_F(StatusTest, AMediaConfigurationThatCannotBeReadLeavesRegistrationsUnknown) {
  // No database file: it is not created by asking.
  mounts.SetTable(sFstabPath, {MakeMntInfo("/dev/sdb", "/DDBStorage/sdb", "ext4"),
                               MakeMntInfo("/dev/sdc", "/DiskStorage/sdc", "ext4")});
  const StatusReport r = StatusOf("node-a");
  EXPECT_FALSE(r.registrationsRead);
  EXPECT_EQ(r.mediaLocation, media.Join("media.db"));
  std::map<std::string, DeviceStatus> devices = ByPath(r);
  EXPECT_FALSE(devices["/DDBStorage/sdb"].registered.has_value());
  EXPECT_THAT(devices["/DDBStorage/sdb"].problems,
              ElementsAre("missing: in /etc/fstab but not mounted"));
  EXPECT_THAT(devices["/DiskStorage/sdc"].problems,
              ElementsAre("missing: in /etc/fstab but not mounted",
                          "registration unknown: the media configuration cannot be read"));
  EXPECT_FALSE(test::Exists(media.Join("media.db")));
  // What was not read is said, with why.
  EXPECT_THAT(r.notRead, ElementsAre("the registrations in the media configuration " +
                                     media.Join("media.db") + ": it does not exist"));
  EXPECT_EQ(r.Summary().text, "2 of 2 devices need attention (not everything could be read)");
}

// The first line of pbba status: a monitoring check reads the sum before
// the devices.
TEST(StatusSummary, SaysHowManyDevicesNeedAttention) {
  struct Case {
    int devices, withProblems;
    bool somethingNotRead;
    const char* text;
  } cases[] = {
      {0, 0, false, "no provisioned device"},
      {1, 0, false, "1 device, in place"},
      {6, 0, false, "6 devices, all in place"},
      {6, 2, false, "2 of 6 devices need attention"},
      {6, 1, false, "1 of 6 devices needs attention"},
      {1, 1, false, "1 of 1 device needs attention"},
      {3, 0, true, "3 devices, all in place (not everything could be read)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StatusReport r;
    r.devices.resize(c.devices);
    for (int i = 0; i < c.withProblems; ++i) r.devices[i].problems.push_back("missing");
    r.disagreements = c.withProblems;
    if (c.somethingNotRead) r.notRead.push_back("the stamps of 1 mounted device");
    const StatusSummary sum = r.Summary();
    EXPECT_EQ(sum.text, c.text);
    EXPECT_EQ(sum.devices, c.devices);
    EXPECT_EQ(sum.needAttention, c.withProblems);
  }
}

TEST_F(StatusTest, AMountTableThatCannotBeReadEndsTheCall) {
  struct Case {
    const std::string* unreadable;
    const char* message;
  } cases[] = {{&sFstabPath, "cannot read /etc/fstab"},
               {&sRunTimeMountPath, "cannot read /etc/mtab"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.unreadable);
    mounts.SetTable(sRunTimeMountPath, {});
    mounts.SetTable(sFstabPath, {});
    mounts.RemoveTable(*c.unreadable);
    try {
      StatusOf("node-a");
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST_F(StatusTest, NothingProvisionedIsAnEmptyReportThatAgrees) {
  ASSERT_TRUE(CreateDatabase({"node-a"}));
  const StatusReport r = StatusOf("node-a");
  EXPECT_THAT(r.devices, IsEmpty());
  EXPECT_TRUE(r.Agree());
  EXPECT_TRUE(r.registrationsRead);
  EXPECT_THAT(r.notRead, IsEmpty());
}

}  // namespace
}  // namespace pbba
