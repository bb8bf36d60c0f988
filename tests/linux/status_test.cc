// pbba::Status over fake mount tables and a media database of its own:
// what disagrees between fstab, the mount table and the registrations, and
// that only this node's disk library is looked at when several nodes share
// one database.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include <pbba/platform/SystemPaths.h>

#include "linux/WaitingDevices.h"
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
    options.waitingPath = media.Join("waiting.json");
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

// The devices an activation left for a person are shown while they are
// so: the same device still there (its number), no path of a map, not
// mounted at a layout path. Each needs attention.
TEST_F(StatusTest, ShowsTheDevicesActivationsLeftForAPersonWhileTheyAreSo) {
  ASSERT_TRUE(CreateDatabase({"node-a"}));
  using test::FakeDeviceNodes;
  nodes.AddNode("/dev/sdh", 8, 112);  // still waiting
  nodes.AddNode("/dev/sdh-by-id", 8, 112);
  nodes.AddNode("/dev/sdl", 8, 176);  // another disk at its node: its persistent name is not there
  nodes.AddNode("/dev/sdm", 8, 192);  // the same: its persistent name names another disk
  nodes.AddNode("/dev/sdm-by-id", 8, 208);
  nodes.AddNode("/dev/sdi", 8, 128);  // another disk at its node now
  nodes.AddNode("/dev/sdj", 8, 144);  // provisioned since, mounted at its path
  nodes.AddNode("/dev/sdk", 8, 160);  // now a path of a map
  nodes.SetHolders(8, 160, {"dm-0"});
  for (const auto& [name, minor] :
       {std::pair<const char*, uint32_t>{"/dev/sdj-by-id", 144}, {"/dev/sdk-by-id", 160}}) {
    nodes.AddNode(name, 8, minor);
  }
  auto entry = [](const std::string& device, uint64_t number, const std::string& why) {
    detail::WaitingEntry e;
    e.device = {device, {device, device + "-by-id"}, "refused", why, "2027-01-03T08:00:00Z"};
    e.number = number;
    return e;
  };
  ASSERT_EQ(detail::WriteWaitingDevices(
                media.Join("waiting.json"),
                {entry("/dev/sdh", FakeDeviceNodes::Number(8, 112), "holds ext4 but no stamp"),
                 entry("/dev/sdi", FakeDeviceNodes::Number(8, 129), "foreign"),
                 entry("/dev/sdj", FakeDeviceNodes::Number(8, 144), "foreign"),
                 entry("/dev/sdk", FakeDeviceNodes::Number(8, 160), "foreign"),
                 entry("/dev/gone", FakeDeviceNodes::Number(8, 176), "foreign"),
                 entry("/dev/sdl", FakeDeviceNodes::Number(8, 176), "foreign"),
                 entry("/dev/sdm", FakeDeviceNodes::Number(8, 192), "foreign")}),
            0);
  mounts.SetTable(sRunTimeMountPath, {MakeMntInfo("/dev/sdj", "/DiskStorage/sdj", "ext4")});
  mounts.SetTable(sFstabPath, {MakeMntInfo("/dev/sdj", "/DiskStorage/sdj", "ext4")});

  const StatusReport r = StatusOf("node-a");
  ASSERT_EQ(r.waiting.size(), 1u);
  EXPECT_EQ(r.waiting[0].device, "/dev/sdh");
  EXPECT_THAT(r.waiting[0].names, ElementsAre("/dev/sdh", "/dev/sdh-by-id"));
  EXPECT_EQ(r.waiting[0].outcome, "refused");
  EXPECT_EQ(r.waiting[0].why, "holds ext4 but no stamp");
  EXPECT_EQ(r.waiting[0].since, "2027-01-03T08:00:00Z");
  EXPECT_FALSE(r.Agree());
  const StatusSummary sum = r.Summary();
  EXPECT_EQ(sum.needAttention, r.disagreements + 1);
  EXPECT_THAT(sum.text, ::testing::EndsWith(", and 1 device waiting for a person"));

  // Nothing left: nothing shown, and an empty appliance agrees again.
  ASSERT_EQ(detail::WriteWaitingDevices(media.Join("waiting.json"), {}), 0);
  mounts.SetTable(sRunTimeMountPath, {});
  mounts.SetTable(sFstabPath, {});
  EXPECT_THAT(StatusOf("node-a").waiting, IsEmpty());
  EXPECT_TRUE(StatusOf("node-a").Agree());
}

// A mounted multipath map against the count of paths recorded beside its
// stamp when it was provisioned; sysfs is faked under a system root.
TEST_F(StatusTest, AMountedMapIsHealthyOrDegradedAgainstItsPathsAtProvisioning) {
  ASSERT_TRUE(CreateDatabase({"node-a"}));
  test::TempDir root("pbba-status-map");
  ASSERT_EQ(::mkdir(root.Join("sys").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.Join("sys/dev").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.Join("sys/dev/block").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("../../devices/virtual/block/dm-3", root.Join("sys/dev/block/253:3").c_str()),
            0);
  for (const char* disk : {"sdc", "sdd", "sde"}) {
    ASSERT_TRUE(test::WriteFile(root.Join(std::string("sys/block/") + disk + "/device/state"),
                                "running\n"));
  }
  nodes.AddNode("/dev/mapper/mpatha", 253, 3);
  const std::string previousRoot = SetSystemRoot(root.path());

  struct Case {
    const char* recorded;  // nullptr: no count was recorded
    std::vector<std::string> paths;
    MapHealth health;
    bool degradedProblem;
  } cases[] = {
      {"2", {"sdc"}, MapHealth::kDegraded, true},
      {"2", {"sdc", "sdd"}, MapHealth::kHealthy, false},
      {"2", {"sdc", "sdd", "sde"}, MapHealth::kHealthy, false},
      {nullptr, {"sdc", "sdd"}, MapHealth::kUnknown, false},
      {"junk", {"sdc", "sdd"}, MapHealth::kUnknown, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.recorded ? c.recorded : "no record") + " recorded, " +
                 std::to_string(c.paths.size()) + " now");
    test::TempDir mountPath("pbba-status-map-mount");
    ASSERT_EQ(::mkdir(mountPath.Join(".ZnrkLumora").c_str(), 0755), 0);
    if (c.recorded) {
      ASSERT_EQ(::mkdir(mountPath.Join(".pbba").c_str(), 0755), 0);
      ASSERT_TRUE(test::WriteFile(mountPath.Join(".pbba/MapPaths"), c.recorded));
    }
    for (const char* disk : {"sdc", "sdd", "sde"}) {
      nodes.RemoveNode(root.Join(std::string("sys/block/dm-3/slaves/") + disk));
    }
    uint32_t minor = 32;
    for (const std::string& disk : c.paths) {
      nodes.AddNode(root.Join("sys/block/dm-3/slaves/" + disk), 8, minor += 16);
    }
    mounts.SetTable(sRunTimeMountPath,
                    {MakeMntInfo("/dev/mapper/mpatha", mountPath.path(), "ext4")});
    const std::map<std::string, DeviceStatus> devices = ByPath(StatusOf("node-a"));
    ASSERT_EQ(devices.count(mountPath.path()), 1u);
    const DeviceStatus& d = devices.at(mountPath.path());
    EXPECT_EQ(d.paths.size(), c.paths.size());
    EXPECT_EQ(d.health, c.health) << MapHealthName(d.health);
    EXPECT_EQ(d.provisionedPaths, c.health == MapHealth::kUnknown ? -1 : 2);
    const bool degraded = std::find(d.problems.begin(), d.problems.end(),
                                    "degraded: 1 of 2 paths") != d.problems.end();
    EXPECT_EQ(degraded, c.degradedProblem) << ::testing::PrintToString(d.problems);
  }
  SetSystemRoot(previousRoot);

  // Any other device is no map, and has no health.
  nodes.AddNode("/dev/sdf", 8, 80);
  test::TempDir plain("pbba-status-plain");
  ASSERT_EQ(::mkdir(plain.Join(".ZnrkLumora").c_str(), 0755), 0);
  mounts.SetTable(sRunTimeMountPath, {MakeMntInfo("/dev/sdf", plain.path(), "ext4")});
  const std::map<std::string, DeviceStatus> devices = ByPath(StatusOf("node-a"));
  ASSERT_EQ(devices.count(plain.path()), 1u);
  EXPECT_EQ(devices.at(plain.path()).health, MapHealth::kNotAMap);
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
