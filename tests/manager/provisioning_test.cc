// The provisioning and recognition flows of StorageManager on an in-memory
// platform: which steps run for which device, the error record they leave,
// and the refusals that keep data (the probe before formatting an unstaged
// device, no format through MountPBBABlkDev, no media interface).
// The media interface is the real one on a SQLite file.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pbba/manager/StorageManager.h>
#include <pbba/media/MMInterface.h>
#include <pbba/platform/EvDebug.h>
#include <pbba/platform/MediaConfig.h>
#include <pbba/platform/UXScsi.h>
#include <pbba/platform/ZNBlockDevParam.h>
#include <pbba/platform/ZNPlatformInfo.h>
#include <pbba/platform/ZnException.h>

#include "linux/BlockDeviceLock.h"
#include "sim/ScriptedScsi.h"
#include "support/ApplianceIdentity.h"
#include "support/LogOrder.h"
#include "support/PlatformFakes.h"
#include "support/TestUtil.h"

namespace {

using pbba::test::ExpectedLogLine;
using pbba::test::LoggedInOrder;
using ::testing::HasSubstr;
using ::testing::Not;

// These four values come back in the stamps and log lines the tests expect: the serial number and
// server name are stamp fields, and the node name ends the disk library's name.
const char kSerial[] = "SERIAL-UNIT-1";
const char kNode[] = "node-unit";
const char kServer[] = "vantor-unit";
const char kInstance[] = "pbba-unit";

// For "/dev/sdb" the last slash is at 4, so the result starts at 5: "sdb". Without a slash rfind
// gives npos, npos + 1 wraps to 0 and the whole string is returned.
std::string Basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// What the fake platform knows about one block device.
struct FakeDevice {
  std::string fs;           // file system on the device, "" when blank
  // Lets a device hold the configured file system and still fail to mount, which a blank device or
  // one of another type does through the type comparison alone.
  bool mountFails = false;  // mount fails even with the right type (dirty, bad option)
  // FormatBlkDev resets the whole struct, so a flag that is still true after a flow proves that
  // the device was not formatted.
  bool hasData = false;     // user data that only a format removes
  bool stamped = false;
  std::map<std::string, std::string> stamp;  // field -> value
  // Version and type are kept apart from the string map because the tests read and compare them as
  // typed values.
  uint32_t stampVersion = 1;
  BlkDevType stampType = BLKDEV_TYPE_INVALID;
};

// The platform half of the manager, in memory: devices, a mount table, the
// system mount configuration and stamps, with a switch per operation that
// makes it return non-zero.
class FakeManager : public StorageManager {
 public:
  FakeManager(const std::string& dir, StorageManagerType type)
      : StorageManager(dir + "/current", dir + "/lastknown", dir + "/delta", dir + "/error", type) {
  }

  // Looked up with operator[], so a path a test never set up comes into being as a blank,
  // unstamped device on first use.
  std::map<std::string, FakeDevice> devices;
  // Each entry is device, then mount path and file system type. A test may push one directly to
  // stand for a mount made by somebody else.
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> mounts;
  std::map<std::string, std::string> fstab;  // device -> mount path
  // Names match the methods, with one addition: "MountBlkDevResult" makes MountBlkDev return -1,
  // while "MountBlkDev" makes it throw.
  std::set<std::string> failing;             // operation names that return -1
  // Each operation is recorded before its failure switch is looked at, so the list holds attempts,
  // including the one that failed.
  std::vector<std::string> calls;
  // Runs inside FormatBlkDev, before the device changes, so a test can look at the world at the
  // moment of formatting. onDump does the same for the stamp.
  std::function<void(const std::string&)> onFormat;
  std::function<void(BlkDevInfo&)> onDump;

  const std::string& ddbMountPath() const { return m_sDDBMountPath; }
  MMInterface* mm() { return m_pMMInterface.get(); }

  // The first entry of the device decides; a second mount of the same device further down the list
  // would not be seen.
  bool MountedAt(const std::string& dev, const std::string& path) {
    for (const auto& m : mounts)
      if (m.first == dev) return m.second.first == path;
    return false;
  }
  // Searching backwards from position 0 can match at the start only, so this counts calls that
  // begin with the prefix. "mkfs " counts formats of all devices, "stamp /dev/sdc" the stamps of
  // one; a longer device name with the same beginning would count too.
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  int CreateMountPath(std::string mountPath) override {
    calls.push_back("mkdir " + mountPath);
    return failing.count("CreateMountPath") ? -1 : 0;
  }
  // Looks for the path and not the device. A path with nothing mounted gives -1, as a failing
  // umount does, so tests that unmount must have mounted there first.
  int UnMountPath(std::string mountPath) override {
    calls.push_back("umount " + mountPath);
    if (failing.count("UnMountPath")) return -1;
    for (auto it = mounts.begin(); it != mounts.end(); ++it) {
      if (it->second.first == mountPath) {
        mounts.erase(it);
        return 0;
      }
    }
    return -1;
  }
  int MountBlkDev(std::string blkDev, std::string mountPath, std::string fileSystem,
                  std::list<std::string>&) override {
    calls.push_back("mount " + blkDev + " " + mountPath);
    // This switch leaves no entry in the error record and throws nothing, so whatever the flow
    // reports afterwards is the flow's own doing.
    if (failing.count("MountBlkDevResult")) return -1;  // fails without throwing
    FakeDevice& d = devices[blkDev];
    // A blank device has fs "" and is asked to mount as "ext4". The mismatch throws, and that is
    // how staging a new device fails without any switch set.
    if (failing.count("MountBlkDev") || d.fs != fileSystem || d.mountFails) {
      // Pushed before the throw because the exception's text is taken from the record. The entry
      // stays in m_Error after the flow has caught the exception.
      m_Error.PushError(PBBA_MOUNT_BLKDEV_FAILED, "mount " + blkDev);
      throw ZnException("LumoraLinuxStorageManager::MountBlkDev", m_Error.ToString(), __FILE__,
                        __LINE__, -1);
    }
    mounts.push_back({blkDev, {mountPath, fileSystem}});
    return 0;
  }
  std::string GetFileSystem() override { return "ext4"; }
  std::string CreateFsArgs(std::list<std::string>&) override { return "defaults"; }
  std::string GetDDBMountPathName(std::string blkDev) override {
    // DDB and DataPath devices live under different roots, so /dev/sdb becomes /DDBStorage/sdb in
    // one role and /DiskStorage/sdb in the other. Expected paths throughout the tests follow from
    // this.
    return "/DDBStorage/" + Basename(blkDev);
  }
  void GetDDBFileSystemArgs(std::list<std::string>& fsArgs) override { fsArgs = {"defaults"}; }
  int GetRecoverFileSystemArgs(std::string, std::list<std::string>& fsArgs) override {
    fsArgs = {"defaults"};
    return 0;
  }
  std::string GetDataPathMountPathName(std::string blkDev) override {
    return "/DiskStorage/" + Basename(blkDev);
  }
  void GetDataPathFileSystemArgs(std::list<std::string>& fsArgs) override { fsArgs = {"defaults"}; }
  int FormatBlkDev(std::string blkDev, std::string fileSystem) override {
    calls.push_back("mkfs " + blkDev);
    // The hook comes before the failure switch, so it also sees a format that is about to fail.
    if (onFormat) onFormat(blkDev);
    if (failing.count("FormatBlkDev")) return -1;
    FakeDevice& d = devices[blkDev];
    // Starting from a default device drops the stamp, the user data and the mount failure
    // together. What remains is an empty file system of the requested type, which then mounts.
    d = FakeDevice();
    d.fs = fileSystem;
    return 0;
  }
  int UpdateSystemConfigFiles(std::string blkDev, std::string mountPath, std::string,
                              std::list<std::string>&) override {
    calls.push_back("fstab " + blkDev + " " + mountPath);
    if (failing.count("UpdateSystemConfigFiles")) return -1;
    fstab[blkDev] = mountPath;
    return 0;
  }
  int DumpBlkDevInfo(BlkDevInfo& info) override {
    calls.push_back("stamp " + info.getBlkDevName() + " " + info.getMountPath());
    if (onDump) onDump(info);
    if (failing.count("DumpBlkDevInfo")) return -1;
    // The device is taken from the name inside the record, not from an argument, so a record with
    // a wrong name would stamp another device.
    FakeDevice& d = devices[info.getBlkDevName()];
    d.stamped = true;
    d.stampVersion = info.getVersion();
    d.stampType = info.getBlkDevType();
    // Keys must match the ones ReadBlkDevInfo asks for. Numbers are stored as decimal text, which
    // lets a test spoil any field with a plain string assignment. LibraryType is stored for tests
    // to look at but is not read back.
    d.stamp = {{"MagicString", info.getMagicStr()},
               {"Name", info.getBlkDevName()},
               {"MountPath", info.getMountPath()},
               {"SerialNumber", info.getBiosSerialNum()},
               {"DiskLibrary", info.getDiskLibrary()},
               {"LibraryId", std::to_string(info.getLibraryId())},
               {"LibraryType", std::to_string(info.getLibraryType())},
               {"DeviceId", std::to_string(info.getDeviceId())},
               {"Vantor", info.getVantorName()},
               {"FRHostId", std::to_string(info.getFRHostId())}};
    return 0;
  }
  std::string GetStagingMountPathName(std::string blkDev) override {
    // Differs from the final DataPath path by its suffix, so a staged device has to be unmounted
    // and mounted again before use.
    return "/DiskStorage/" + Basename(blkDev) + "_Staging";
  }
  // The real flock: the lock tests look at it from outside. Content comes
  // from the installed probe.
  std::unique_ptr<pbba::BlockDeviceLock> LockBlkDev(std::string blkDev) override {
    // Recorded so that a test can count how often a flow asks for the lock; the lock object itself
    // leaves no trace in calls.
    calls.push_back("lock " + blkDev);
    return std::make_unique<pbba::detail::FlockBlockDeviceLock>(blkDev);
  }
  pbba::BlockDevContent ProbeBlkDevContent(std::string blkDev) override {
    // Goes through the installed probe, so a test controls the answer with probe_.SetContent,
    // independently of what the FakeDevice says.
    return pbba::GetBlockDevProbe()->ProbeContent(blkDev);
  }
  // Every path is a block device unless named in notBlock.
  std::map<std::string, std::string> notBlock;
  std::string NotABlockDevice(std::string blkDev) override {
    auto it = notBlock.find(blkDev);
    // An empty answer means the path is a block device; otherwise the text is the reason the flows
    // put after the path.
    return it == notBlock.end() ? "" : it->second;
  }
  // The two output strings are written only when a mount is found, so a caller must look at the
  // result before using them.
  bool IsBlkDevMounted(std::string blkDev, std::string& mountPath,
                       std::string& fileSystem) override {
    for (const auto& m : mounts) {
      if (m.first == blkDev) {
        mountPath = m.second.first;
        fileSystem = m.second.second;
        return true;
      }
    }
    return false;
  }
  int ReadBlkDevInfo(std::string blkDev, std::string, BlkDevInfo& info) override {
    calls.push_back("read " + blkDev);
    // Reading can end in three ways: -1 for a stamp that cannot be read, 0 with an empty magic
    // string for a device without one, and 0 with all fields for a stamped device.
    if (failing.count("ReadBlkDevInfo")) return -1;
    const FakeDevice& d = devices[blkDev];
    if (!d.stamped) {
      info.setMagicStr("");
      return 0;
    }
    // at() throws std::out_of_range for a missing key. Tests that spoil a stamp therefore
    // overwrite a value and do not erase it.
    auto v = [&](const char* k) { return d.stamp.at(k); };
    info.setMagicStr(v("MagicString"));
    info.setVersion(d.stampVersion);
    info.setBlkDevName(v("Name"));
    info.setBlkDevType(d.stampType);
    info.setMountPath(v("MountPath"));
    info.setBiosSerialNum(v("SerialNumber"));
    info.setDiskLibrary(v("DiskLibrary"));
    info.setLibraryId(std::stoull(v("LibraryId")));
    info.setDeviceId(std::stoull(v("DeviceId")));
    info.setVantorName(v("Vantor"));
    info.setFRHostId(std::stoull(v("FRHostId")));
    return 0;
  }
  bool ContainsSystemMountPath(std::string&) override { return false; }

  // The accessors for single fields fail on every call. The flows under test get by with
  // DumpBlkDevInfo and ReadBlkDevInfo, and one that came to rely on a single field would get an
  // error here.
  int SaveBlkDevMagicStr(std::string, std::string, std::string) override { return -1; }
  int SaveBlkDevVersion(std::string, std::string, uint32_t) override { return -1; }
  int SaveBlkDevName(std::string, std::string, std::string) override { return -1; }
  int SaveBlkDevType(std::string, std::string, BlkDevType) override { return -1; }
  int SaveBlkDevMountPath(std::string, std::string, std::string) override { return -1; }
  int SaveBlkDevBiosSerialNumber(std::string, std::string, std::string) override { return -1; }
  int SaveBlkDevDiskLibraryName(std::string, std::string, std::string) override { return -1; }
  int SaveBlkDevDiskLibraryType(std::string, std::string, uint64_t) override { return -1; }
  int SaveBlkDevDiskLibraryId(std::string, std::string, uint64_t) override { return -1; }
  int SaveBlkDevDeviceId(std::string, std::string, uint64_t) override { return -1; }
  int SaveBlkDevDeviceControllerId(std::string, std::string, uint64_t) override { return -1; }
  int SaveBlkDevZellandId(std::string, std::string, uint64_t) override { return -1; }
  int SaveBlkDevVantorName(std::string, std::string, std::string) override { return -1; }
  int SaveBlkDevFerrandHostId(std::string, std::string, uint64_t) override { return -1; }
  int ReadBlkDevMagicStr(std::string, std::string, std::string&) override { return -1; }
  int ReadBlkDevVersion(std::string, std::string, uint32_t&) override { return -1; }
  int ReadBlkDevName(std::string, std::string, std::string&) override { return -1; }
  int ReadBlkDevType(std::string, std::string, BlkDevType&) override { return -1; }
  int ReadBlkDevMountPath(std::string, std::string, std::string&) override { return -1; }
  int ReadBlkDevBiosSerialNumber(std::string, std::string, std::string&) override { return -1; }
  int ReadBlkDevDiskLibraryName(std::string, std::string, std::string&) override { return -1; }
  int ReadBlkDevDiskLibraryType(std::string, std::string, uint64_t&) override { return -1; }
  int ReadBlkDevDiskLibraryId(std::string, std::string, uint64_t&) override { return -1; }
  int ReadBlkDevDeviceId(std::string, std::string, uint64_t&) override { return -1; }
  int ReadBlkDevDeviceControllerId(std::string, std::string, uint64_t&) override { return -1; }
  int ReadBlkDevZellandId(std::string, std::string, uint64_t&) override { return -1; }
  int ReadBlkDevVantorName(std::string, std::string, std::string&) override { return -1; }
  int ReadBlkDevFerrandHostId(std::string, std::string, uint64_t&) override { return -1; }
};

// Holds everything that outlives one manager: the media configuration on disk, the log, the fake
// probe and the SCSI backend. Dropping manager_ and calling Manager() again therefore acts like a
// restart of the program over the same configuration.
class ProvisioningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // CreateMediaConfig returns an error text, empty on success. The configuration starts without
    // a disk library, which the first DataPath device then creates.
    ASSERT_EQ("", pbba::test::CreateMediaConfig(kInstance, dir_.Join("media.db"), kServer, kNode));
  }
  void TearDown() override {
    // The manager goes first, while the backend and the media configuration it was set up with are
    // still in place.
    manager_.reset();
    // scsi_ is a member and is destroyed with the fixture, so the global pointer must be set back
    // before that or it would dangle.
    pbba::SetScsiBackend(previousScsi_);
    pbba::SetMediaConfigLocation(kInstance, "");
  }

  // Creates the manager on first use and returns the same one afterwards. The type counts only on
  // the creating call; a test that wants another type, or a fresh manager, has to ask while
  // manager_ is empty.
  FakeManager& Manager(StorageManagerType type = STORAGE_TYPE_LUMORA_LINUX) {
    if (!manager_) {
      manager_ = std::make_unique<FakeManager>(dir_.path(), type);
      manager_->Initialize(kInstance, kNode, dir_.Join("mmerr"));
    }
    return *manager_;
  }

  // The error record's text after the flow threw.
  template <typename F>
  std::string Throws(F f) {
    try {
      f();
    } catch (const ZnException& e) {
      return e.getMessage();
    }
    // A recorded failure does not end the test. The empty string returned next makes the caller's
    // checks for a substring fail as well, so the test goes on without passing.
    ADD_FAILURE() << "no ZnException";
    return "";
  }

  // Member order matters from here on. The directory comes first because later members build paths
  // in it, and each fake stands before the guard that installs it, so guards are undone before
  // their fakes go away.
  pbba::test::TempDir dir_{"pbba-prov-unit"};
  pbba::test::ScopedRegistryPath registry_{dir_.Join("registry.ini")};
  pbba::test::RecordingLogSink sink_;
  pbba::test::ScopedLogSink sinkInstalled_{&sink_};
  pbba::test::FakeBlockDevProbe probe_;
  pbba::test::ScopedBlockDevProbe probeInstalled_{&probe_};
  pbba::test::RecordingCommandRunner runner_;
  pbba::test::ScopedCommandRunner runnerInstalled_{&runner_};
  // Takes the runner to make the machine report kSerial, so stamps written here and the validation
  // that reads them agree on the serial number.
  pbba::test::ApplianceIdentity identity_{&runner_, kSerial};
  pbba::ScriptedScsiBackend scsi_;  // an appliance without SCSI disks
  // The initializer installs the scripted backend as the fixture is built and keeps the one it
  // replaced, for TearDown to put back.
  pbba::ScsiBackend* previousScsi_ = pbba::SetScsiBackend(&scsi_);
  std::unique_ptr<FakeManager> manager_;
};

// The whole life of an appliance's devices: new DDB and DataPath devices,
// then a second manager over the same media configuration that recognises
// them and changes nothing.
TEST_F(ProvisioningTest, NewDevicesAreProvisionedAndRecognisedLater) {
  FakeManager& m = Manager();
  m.devices["/dev/sdb"] = FakeDevice();
  m.devices["/dev/sdc"] = FakeDevice();
  // The DDB device goes first: its mount path becomes the deduplication location of the disk
  // library that the DataPath device creates.
  EXPECT_EQ(0, m.ProcessDDBBlkDev("/dev/sdb"));
  EXPECT_EQ(0, m.ProcessDataPathBlkDev("/dev/sdc"));

  EXPECT_EQ("/DDBStorage/sdb", m.ddbMountPath());
  EXPECT_TRUE(m.MountedAt("/dev/sdb", "/DDBStorage/sdb"));
  EXPECT_TRUE(m.MountedAt("/dev/sdc", "/DiskStorage/sdc"));
  EXPECT_EQ("/DiskStorage/sdc", m.fstab["/dev/sdc"]);
  // One format for each of the two blank devices. The DataPath device passes through the mount
  // step twice, and the second pass must not format again.
  EXPECT_EQ(2, m.Count("mkfs "));
  const FakeDevice& sdc = m.devices["/dev/sdc"];
  ASSERT_TRUE(sdc.stamped);
  EXPECT_EQ(kSerial, sdc.stamp.at("SerialNumber"));
  EXPECT_EQ(kServer, sdc.stamp.at("Vantor"));
  EXPECT_NE("0", sdc.stamp.at("DeviceId")) << "DataPath stamp written after registration";
  EXPECT_NE("0", sdc.stamp.at("LibraryId"));
  // The DDB device is no mount path of the library, so it has no device id of its own and keeps 0.
  EXPECT_EQ("0", m.devices["/dev/sdb"].stamp.at("DeviceId"));
  // The staging failure of the blank devices stays in the record.
  EXPECT_THAT(m.GetLastError(), HasSubstr("<m_sReason>mount /dev/sdc</m_sReason>"));

  std::vector<pbba::MediaLibraryRecord> libraries;
  pbba::MediaConfigAdmin admin(kInstance);
  ASSERT_TRUE(admin.ListLibraries(&libraries));
  ASSERT_EQ(1u, libraries.size());
  EXPECT_EQ("/DDBStorage/sdb", libraries[0].dedupLocation);

  // Reboot: nothing mounted; a new manager, same media configuration.
  std::map<std::string, FakeDevice> devices = m.devices;
  manager_.reset();
  FakeManager& again = Manager();
  again.devices = devices;
  // The DDB device is recognised as formatted even though its stamp fails validation: staging
  // works, so a format is not considered.
  EXPECT_EQ(0, again.ProcessDDBBlkDev("/dev/sdb"));
  EXPECT_EQ(0, again.ProcessDataPathBlkDev("/dev/sdc"));
  EXPECT_EQ(0, again.Count("mkfs ")) << "recognised devices are never formatted";
  EXPECT_EQ(0, again.Count("stamp /dev/sdc")) << "a valid stamp is not rewritten";
  // The DDB stamp was written before the library existed, with library id 0:
  // it fails the library id check once and is written again with the id.
  EXPECT_TRUE(sink_.Contains("BlkDev[/dev/sdb] expected library id"));
  EXPECT_EQ(1, again.Count("stamp /dev/sdb"));
  // Both stamps now name the same library, so the next validation of the DDB device has nothing
  // left to object to.
  EXPECT_EQ(devices["/dev/sdc"].stamp.at("LibraryId"),
            again.devices["/dev/sdb"].stamp.at("LibraryId"));
  EXPECT_TRUE(again.MountedAt("/dev/sdc", "/DiskStorage/sdc"));
  EXPECT_TRUE(again.MountedAt("/dev/sdb", "/DDBStorage/sdb"));
  EXPECT_TRUE(sink_.Contains("BlkDev[/dev/sdc] is a valid PBBA Block Device"));
  std::vector<pbba::MediaMountPathRecord> paths;
  ASSERT_TRUE(admin.ListMountPaths(&paths));
  EXPECT_EQ(1u, paths.size()) << "a recognised mount path is not registered again";
}

// What the probe finds on a device that did not stage decides whether it may
// be formatted.
TEST_F(ProvisioningTest, ProbeBeforeFormattingAnUnstagedDevice) {
  // The device is made to fail staging in every case, so the decision rests on the probe's answer.
  // Three findings refuse: the configured file system, an unreadable device and contradicting
  // signatures. Anything else may be formatted.
  struct Case {
    const char* name;
    bool readable;
    const char* type;
    bool partitionTable;
    bool ambivalent;
    // The text after the device name is part of the expected reason, so a refusal for the wrong
    // cause fails the case.
    const char* refusal;              // nullptr: formatted
    const char* mountedAs = nullptr;  // mounted elsewhere with this type
  };
  const Case cases[] = {
      {"blank", true, "", false, false, nullptr},
      {"other file system", true, "xfs", false, false, nullptr},
      {"partition table", true, "", true, false, nullptr},
      {"RAID member", true, "linux_raid_member", false, false, nullptr},
      {"configured file system", true, "ext4", false, false,
       "/dev/sdd holds an ext4 file system that did not mount"},
      {"unreadable", false, "", false, false, "/dev/sdd cannot be read"},
      {"contradicting signatures", true, "", false, true,
       "/dev/sdd holds signatures that contradict one another"},
      {"configured file system mounted as another type", true, "ext4", false, false,
       "/dev/sdd holds an ext4 file system mounted with another file-system type", "ext3"},
      {"other file system mounted as such", true, "xfs", false, false, nullptr, "xfs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    FakeManager& m = Manager();
    m.devices["/dev/sdd"].fs = c.type;
    // Needed for the ext4 cases, which would mount and count as staged otherwise; the other types
    // fail on the comparison anyway.
    m.devices["/dev/sdd"].mountFails = true;
    m.devices["/dev/sdd"].hasData = true;
    // Mounted as ext3 while ext4 is configured, the device cannot be staged where it is. The probe
    // still finds ext4, so the data wins over the format.
    if (c.mountedAs != nullptr) m.mounts.push_back({"/dev/sdd", {"/mnt/sdd", c.mountedAs}});
    pbba::BlockDevContent content;
    content.readable = c.readable;
    content.type = c.type;
    content.hasPartitionTable = c.partitionTable;
    content.ambivalent = c.ambivalent;
    probe_.SetContent("/dev/sdd", content);
    if (c.refusal == nullptr) {
      // All three start as false, so the check for true also proves that the call filled them in.
      bool format = false, add = false, dump = false;
      // Only the decision is asked for here. These managers have no DDB device, so processing the
      // whole device would end at the creation of the library.
      EXPECT_EQ(0,
                m.CalculateBlkDevConfigParams("/dev/sdd", BLKDEV_TYPE_DATAPATH, format, add, dump));
      EXPECT_TRUE(format && add && dump);
      continue;
    }
    const std::string text = Throws([&] { m.ProcessDataPathBlkDev("/dev/sdd"); });
    // The refusal carries the code of a failed format, the step that was kept from running.
    EXPECT_THAT(text, HasSubstr("<m_iError>0xb</m_iError>"));
    EXPECT_THAT(text, HasSubstr(std::string("<m_sReason>") + c.refusal + "</m_sReason>"));
    EXPECT_EQ(0, m.Count("mkfs "));
    // No mkfs call, data still present and no fstab entry: the refusal came before any step that
    // changes the device or the system's configuration.
    EXPECT_TRUE(m.devices["/dev/sdd"].hasData);
    EXPECT_TRUE(m.fstab.empty());
  }
}

// Two questions decide the three flags. Staging decides the format; the stamp decides registration
// and stamping, which go together: both are dropped for a valid stamp and both are done for
// anything else.
TEST_F(ProvisioningTest, ConfigParamsFollowStagingAndStamp) {
  struct Case {
    const char* name;
    std::function<void(FakeManager&)> arrange;
    bool format, addToLibrary, dumpBlkDevInfo;
  };
  // Uses the real flow to write the stamp, so it agrees with the media configuration. The DDB
  // device is needed for the library, and the unmount at the end makes the call under test stage
  // the device afresh.
  auto stampedByUs = [](FakeManager& m) {
    m.devices["/dev/sde"] = FakeDevice();
    m.ProcessDDBBlkDev("/dev/sdb");
    m.ProcessDataPathBlkDev("/dev/sde");
    m.UnMountPath("/DiskStorage/sde");
  };
  const Case cases[] = {
      {"blank", [](FakeManager& m) { m.devices["/dev/sde"] = FakeDevice(); }, true, true, true},
      {"file system without stamp", [](FakeManager& m) { m.devices["/dev/sde"].fs = "ext4"; },
       false, true, true},
      {"stamp that cannot be read",
       [&](FakeManager& m) {
         stampedByUs(m);
         // Set after provisioning, so it hits the read made by the call under test.
         m.failing.insert("ReadBlkDevInfo");
       },
       false, true, true},
      {"mounted elsewhere with another type",
       [](FakeManager& m) {
         m.devices["/dev/sde"].fs = "xfs";
         // Already mounted with a type other than ext4, the device cannot be staged and is planned
         // as a new one.
         m.mounts.push_back({"/dev/sde", {"/mnt/x", "xfs"}});
       },
       true, true, true},
      {"valid stamp", stampedByUs, false, false, false},
      {"stamp of another appliance",
       [&](FakeManager& m) {
         stampedByUs(m);
         // One changed field is enough. The device still stages, so it keeps its file system and
         // is registered and stamped anew.
         m.devices["/dev/sde"].stamp["SerialNumber"] = "OTHER";
       },
       false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    FakeManager& m = Manager();
    m.devices["/dev/sdb"] = FakeDevice();
    c.arrange(m);
    // The flags start as the opposite of what is wanted. For a valid stamp they begin as true and
    // must come back false, so a flag the call leaves alone fails the case.
    bool format = !c.format, add = !c.addToLibrary, dump = !c.dumpBlkDevInfo;
    EXPECT_EQ(0,
              m.CalculateBlkDevConfigParams("/dev/sde", BLKDEV_TYPE_DATAPATH, format, add, dump));
    EXPECT_EQ(c.format, format);
    EXPECT_EQ(c.addToLibrary, add);
    EXPECT_EQ(c.dumpBlkDevInfo, dump);
  }
}

// Each check of the stamp validation fails on its own field, in order.
TEST_F(ProvisioningTest, ValidationReportsTheFirstFailingCheck) {
  // Each case changes one field of a good record, so the fields checked earlier still match and
  // the log line must come from the check of that field.
  struct Case {
    const char* field;
    std::function<void(BlkDevInfo&)> spoil;
    const char* line;
  };
  // Device id and mount path expect the same line, since the two are looked up as a combination.
  // Lines that would contain an id or host id from the configuration are cut off before it.
  const Case cases[] = {
      {"name", [](BlkDevInfo& i) { i.setBlkDevName("/dev/sdz"); },
       "Expected block device name [/dev/sdf] detected block device name [/dev/sdz]"},
      {"magic", [](BlkDevInfo& i) { i.setMagicStr("ZNRK"); },
       "BlkDev[/dev/sdf] expected magic string [ZNRKPBBABLKDEV] detected magic string [ZNRK]"},
      {"version", [](BlkDevInfo& i) { i.setVersion(2); },
       "BlkDev[/dev/sdf] expected version [0x1] detected version [0x2]"},
      {"type", [](BlkDevInfo& i) { i.setBlkDevType(BLKDEV_TYPE_INVALID); },
       "BlkDev[/dev/sdf] detected invalid BlkDev type [0xff]"},
      {"serial", [](BlkDevInfo& i) { i.setBiosSerialNum("OTHER"); },
       "BlkDev[/dev/sdf] expected BIOS serial number [SERIAL-UNIT-1] detected bios serial number "
       "[OTHER]"},
      {"library", [](BlkDevInfo& i) { i.setDiskLibrary("Nowhere"); },
       "BlkDev[/dev/sdf] failed to detect disk library [Nowhere]"},
      {"library id", [](BlkDevInfo& i) { i.setLibraryId(i.getLibraryId() + 1); },
       "BlkDev[/dev/sdf] expected library id"},
      {"device id", [](BlkDevInfo& i) { i.setDeviceId(i.getDeviceId() + 7); },
       "BlkDev[/dev/sdf] failed to detect combination of"},
      {"mount path", [](BlkDevInfo& i) { i.setMountPath("/DiskStorage/other"); },
       "BlkDev[/dev/sdf] failed to detect combination of"},
      {"vantor", [](BlkDevInfo& i) { i.setVantorName("elsewhere"); },
       "BlkDev[/dev/sdf] expected vantor name [vantor-unit] detected vantor name [elsewhere]"},
      {"host id", [](BlkDevInfo& i) { i.setFRHostId(i.getFRHostId() + 1); },
       "BlkDev[/dev/sdf] expected ferrand host id"},
  };
  // One manager serves all cases: the spoiling is done on a local record, and the stamp on the
  // device stays as the flow wrote it.
  FakeManager& m = Manager();
  m.devices["/dev/sdb"] = FakeDevice();
  m.devices["/dev/sdf"] = FakeDevice();
  m.ProcessDDBBlkDev("/dev/sdb");
  m.ProcessDataPathBlkDev("/dev/sdf");
  {
    // The unchanged record has to pass first. Otherwise a case below could fail for a reason that
    // has nothing to do with the field it spoils.
    BlkDevInfo info;
    m.ReadBlkDevInfo("/dev/sdf", "/DiskStorage/sdf", info);
    EXPECT_TRUE(m.IsValidPBBABlkDev("/dev/sdf", info));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    BlkDevInfo info;
    m.ReadBlkDevInfo("/dev/sdf", "/DiskStorage/sdf", info);
    c.spoil(info);
    // Without this, the success line of the unspoiled record would still be in the sink and the
    // last check of the loop would fail.
    sink_.Clear();
    EXPECT_FALSE(m.IsValidPBBABlkDev("/dev/sdf", info));
    EXPECT_TRUE(sink_.Contains(c.line)) << "expected log line: " << c.line;
    EXPECT_FALSE(sink_.Contains("is a valid PBBA Block Device"));
  }
}

// A failing step pushes its own code, ends the flow, and leaves what the
// earlier steps did.
TEST_F(ProvisioningTest, FailingStepEndsTheFlowWithItsCode) {
  // The table follows the order of the steps. Up to the mount the device ends unmounted; when the
  // system configuration or the stamp fails it is already mounted and stays so.
  struct Case {
    const char* op;
    const char* code;
    const char* reason;
    bool mounted;  // device mounted at its path afterwards
    const char* line;
    // Unmounting is attempted on a mounted device, so the first case needs one at another path for
    // its failure switch to be reached.
    bool mountedElsewhere = false;  // at /mnt/old before the call
  };
  const Case cases[] = {
      {"UnMountPath", "0x20", "/dev/sdg", false, "Failed to unmount block device [/dev/sdg]", true},
      {"CreateMountPath", "0x9", "/DiskStorage/sdg", false,
       "Failed to create Mountpath [/DiskStorage/sdg]"},
      {"FormatBlkDev", "0xb", "/dev/sdg", false,
       "Block device [/dev/sdg] file System [ext4] format failed"},
      {"MountBlkDevResult", "0xe", "/dev/sdg", false,
       "Block device [/dev/sdg] file System [ext4] mount Path [/DiskStorage/sdg] mount failed"},
      {"UpdateSystemConfigFiles", "0xc", "/dev/sdg", true,
       "Block device [/dev/sdg] File System [ext4] Mount Path [/DiskStorage/sdg] System Config "
       "files updation failed"},
      {"DumpBlkDevInfo", "0x1a", "/dev/sdg", true,
       "Failed to dump configuration information about block device [/dev/sdg]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    manager_.reset();
    FakeManager& m = Manager();
    m.devices["/dev/sdb"] = FakeDevice();
    m.devices["/dev/sdg"] = FakeDevice();
    // Done before any switch is set, so the DDB device is complete and can serve as the earlier
    // device that must stay untouched.
    m.ProcessDDBBlkDev("/dev/sdb");
    if (c.mountedElsewhere) m.mounts.push_back({"/dev/sdg", {"/mnt/old", "ext4"}});
    m.calls.clear();
    sink_.Clear();
    std::list<std::string> args{"defaults"};
    // From here on exactly one operation fails, the one the case names; the steps before it run
    // normally.
    m.failing.insert(c.op);
    const std::string text = Throws([&] {
      // Format, system configuration and stamp are all asked for, so each of the steps in the
      // table is on the path.
      m.CreateMountPathAndMountBlkDev("/dev/sdg", "/DiskStorage/sdg", "ext4", args, true, true,
                                      BLKDEV_TYPE_DATAPATH, true);
    });
    // Code and description must be adjacent, which ties the code to one entry and not just to any
    // place in the record.
    EXPECT_THAT(text, HasSubstr(std::string("<m_iError>") + c.code + "</m_iError><m_sDesc>"));
    EXPECT_THAT(text, HasSubstr(std::string("<m_sReason>") + c.reason + "</m_sReason>"));
    EXPECT_EQ(c.mounted, m.MountedAt("/dev/sdg", "/DiskStorage/sdg"));
    EXPECT_TRUE(m.MountedAt("/dev/sdb", "/DDBStorage/sdb")) << "earlier device untouched";
    EXPECT_TRUE(
        LoggedInOrder(sink_.Lines(), {{"StorageManager::CreateMountPathAndMountBlkDev", c.line}}));
    // The pushed entry is the last one: nothing ran after the failing step.
    EXPECT_THAT(text, ::testing::EndsWith(std::string("<m_sReason>") + c.reason +
                                          "</m_sReason></ErrorDesc>"));
  }
}

// The level-0 lines of each flow, with the names they are logged under (two
// of them bare), in the order the steps run.
TEST_F(ProvisioningTest, FlowsLogTheirStepsInOrder) {
  // The expected name is the one the line is logged under. kDdb and kLibrary have no class prefix,
  // and the comparison would fail if one were added on either side.
  const char kDdb[] = "ProcessDDBBlkDev";
  const char kDataPath[] = "StorageManager::ProcessDataPathBlkDev";
  const char kCalc[] = "StorageManager::CalculateBlkDevConfigParams";
  const char kStage[] = "StorageManager::StageBlkDev";
  const char kMount[] = "StorageManager::CreateMountPathAndMountBlkDev";
  const char kUnmount[] = "StorageManager::CheckAndUnMountBlkDev";
  const char kDdbMount[] = "StorageManager::CreateMountPathAndMountDDBBlkDev";
  const char kDpMount[] = "StorageManager::CreateMountPathAndMountDataPathBlkDev";
  const char kNewDdb[] = "StorageManager::ProcessNewDDBBlkDev";
  const char kNewDp[] = "StorageManager::ProcessNewDataPathBlkDev";
  const char kLibrary[] = "CreateDiskLibraryAndAddMountPath";
  const char kExtract[] = "StorageManager::ExtractBlkDevInfo";
  const char kValid[] = "StorageManager::IsValidPBBABlkDev";
  const std::string library = std::string("LumoraDiskLibrary_") + kNode;
  // Gives the manager a DDB mount path, without which a first DataPath device fails at the
  // library.
  auto ddbFirst = [](FakeManager& m) {
    m.devices["/dev/sdb"] = FakeDevice();
    m.devices["/dev/sdc"] = FakeDevice();
    m.ProcessDDBBlkDev("/dev/sdb");
  };
  struct Case {
    const char* name;
    std::function<void(FakeManager&)> arrange;
    std::function<void(FakeManager&)> run;
    std::vector<ExpectedLogLine> lines;
  };
  // A new DataPath device shows the mount step twice. The first pass has Format [1] and
  // DumpBlkDevInfo [0], then the library and mount path are registered, then the second pass has
  // Format [0] and DumpBlkDevInfo [1] and finds the device already mounted. The stamp has to wait
  // because it holds the ids that registration hands out. A new DDB device needs one pass.
  const Case cases[] = {
      {"new DDB device",
       [](FakeManager& m) { m.devices["/dev/sdb"] = FakeDevice(); },
       [](FakeManager& m) { m.ProcessDDBBlkDev("/dev/sdb"); },
       {{kDdb,
         "####################Will start processsing DDB block device "
         "[/dev/sdb]####################."},
        {kMount, "Successfully unmounted block device [/dev/sdb]"},
        {kMount, "Successfully created Mountpath [/DiskStorage/sdb_Staging]"},
        {kStage,
         "Failed to mount BlkDev [/dev/sdb] @ [/DiskStorage/sdb_Staging] with file system "
         "[ext4]"},
        {kCalc, "Failed to stage block device [/dev/sdb]. Will be processed as new Block device."},
        {kNewDdb, "DDB Mountpath [/DDBStorage/sdb]"},
        {kDdbMount, "BlkDev [/dev/sdb] File System [ext4] Format [1] UpdateSystemConfig [1]"},
        {kMount, "Successfully unmounted block device [/dev/sdb]"},
        {kMount, "Successfully created Mountpath [/DDBStorage/sdb]"},
        {kMount, "Block device [/dev/sdb] file System [ext4] format successful"},
        {kMount,
         "Block device [/dev/sdb] file System [ext4] mount path [/DDBStorage/sdb] mount "
         "successful"},
        {kMount,
         "Block Device [/dev/sdb] File System [ext4] Mount Path [/DDBStorage/sdb] System "
         "Config files updation successful"},
        {kExtract, "Magic String [ZNRKPBBABLKDEV]"},
        {kExtract, "BlkDev Type [1]"},
        {kExtract, "Mount Path [/DDBStorage/sdb]"},
        {kExtract, std::string("BIOS Serial Number [") + kSerial + "]"},
        {kExtract, "Disk Library [" + library + "]"},
        {kExtract, "Device ID [0]"},
        {kExtract, "Zelland ID [0x2]"},
        {kExtract, std::string("Vantor Name [") + kServer + "]"},
        {kMount, "Succesfully dumped configuration about block device [/dev/sdb]"},
        {kDdb, "Succesfully processed DDB block device [/dev/sdb]."}}},
      {"new DataPath device",
       ddbFirst,
       [](FakeManager& m) { m.ProcessDataPathBlkDev("/dev/sdc"); },
       {{kDataPath,
         "####################Will start processsing DataPath block device "
         "[/dev/sdc]####################."},
        {kCalc, "Failed to stage block device [/dev/sdc]. Will be processed as new Block device."},
        {kNewDp, "BlkDev [/dev/sdc] mountpath [/DiskStorage/sdc]"},
        {kDpMount, "BlkDev             [/dev/sdc]"},
        {kDpMount, "File System        [ext4]"},
        {kDpMount, "Format             [1]"},
        {kDpMount, "UpdateSystemConfig [1]"},
        {kDpMount, "DumpBlkDevInfo     [0]"},
        {kMount, "Block device [/dev/sdc] file System [ext4] format successful"},
        {kMount,
         "Block Device [/dev/sdc] File System [ext4] Mount Path [/DiskStorage/sdc] System "
         "Config files updation successful"},
        {kLibrary, "DDB Mountpath [/DDBStorage/sdb] Disk library creation successful"},
        {kLibrary, "Succesfully added Mountpath [/DiskStorage/sdc] to Disk library"},
        {kDpMount, "Format             [0]"},
        {kDpMount, "UpdateSystemConfig [0]"},
        {kDpMount, "DumpBlkDevInfo     [1]"},
        {kMount,
         "Block device [/dev/sdc] already mounted @ [/DiskStorage/sdc] through file "
         "system [ext4]"},
        {kMount, "Block device [/dev/sdc] already mounted properly"},
        {kExtract, "BlkDev Type [2]"},
        {kMount, "Succesfully dumped configuration about block device [/dev/sdc]"},
        {kDataPath, "Succesfully processed DataPath block device [/dev/sdc]."}}},
      {"stamped DataPath device",
       [&](FakeManager& m) {
         ddbFirst(m);
         m.ProcessDataPathBlkDev("/dev/sdc");
         // Unmounted, the device is staged at its _Staging path. The expected lines then show it
         // being taken from there and mounted at its final path.
         m.UnMountPath("/DiskStorage/sdc");
       },
       [](FakeManager& m) { m.ProcessDataPathBlkDev("/dev/sdc"); },
       {{kMount,
         "Block device [/dev/sdc] file System [ext4] mount path [/DiskStorage/sdc_Staging] "
         "mount successful"},
        {kStage, "Mounted BlkDev [/dev/sdc] @ [/DiskStorage/sdc_Staging] with file system [ext4]"},
        {kCalc, "Succesfully staged block device [/dev/sdc] @ [/DiskStorage/sdc_Staging]."},
        {kCalc, "Succesfully read information about block device [/dev/sdc]."},
        {kValid, "BlkDev[/dev/sdc] is a valid PBBA Block Device"},
        {kCalc, "Block device [/dev/sdc] validation successful."},
        {kDpMount, "Format             [0]"},
        {kDpMount, "DumpBlkDevInfo     [0]"},
        {kMount,
         "Block device [/dev/sdc] already mounted @ [/DiskStorage/sdc_Staging] through "
         "file system [ext4]"},
        {kUnmount, "BlkDev[/dev/sdc] currently mounted at [/DiskStorage/sdc_Staging]"},
        {kMount, "Successfully unmounted block device [/dev/sdc]"},
        {kMount,
         "Block device [/dev/sdc] file System [ext4] mount path [/DiskStorage/sdc] mount "
         "successful"},
        {kDataPath, "Succesfully processed DataPath block device [/dev/sdc]."}}},
      {"stamp of another appliance",
       [&](FakeManager& m) {
         ddbFirst(m);
         // Left mounted this time, so staging accepts the existing mount at /DiskStorage/sdc and
         // nothing has to be moved afterwards.
         m.ProcessDataPathBlkDev("/dev/sdc");
         m.devices["/dev/sdc"].stamp["SerialNumber"] = "OTHER";
       },
       [](FakeManager& m) { m.ProcessDataPathBlkDev("/dev/sdc"); },
       {{kStage,
         "BlkDev [/dev/sdc] currently mounted @ [/DiskStorage/sdc] with file system "
         "[ext4]"},
        {kCalc, "Succesfully staged block device [/dev/sdc] @ [/DiskStorage/sdc]."},
        {kCalc, "Block device [/dev/sdc] validation failed."},
        {kMount, "Block device [/dev/sdc] already mounted properly"},
        {kLibrary, "Succesfully added Mountpath [/DiskStorage/sdc] to Disk library"},
        {kMount, "Succesfully dumped configuration about block device [/dev/sdc]"}}},
      {"stamp that cannot be read",
       [&](FakeManager& m) {
         ddbFirst(m);
         m.ProcessDataPathBlkDev("/dev/sdc");
         // The earlier run wrote a good stamp; with reading switched off it is treated like none
         // and written again, without a format.
         m.failing.insert("ReadBlkDevInfo");
       },
       [](FakeManager& m) { m.ProcessDataPathBlkDev("/dev/sdc"); },
       {{kCalc, "Failed to read information about block device [/dev/sdc]."},
        {kMount, "Succesfully dumped configuration about block device [/dev/sdc]"}}},
      {"staging with an invalid role",
       [](FakeManager& m) { m.devices["/dev/sdc"] = FakeDevice(); },
       [](FakeManager& m) {
         // A marker value: the call must reject the role before it writes the staging path, so the
         // marker has to survive.
         std::string staging = "unchanged";
         EXPECT_EQ(-22, m.StageBlkDev("/dev/sdc", staging, BLKDEV_TYPE_INVALID));
         EXPECT_EQ("unchanged", staging);
       },
       {{kStage, "BlkDev [/dev/sdc] invalid block device type"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    FakeManager& m = Manager();
    c.arrange(m);
    // Drops the lines of the preparation, which for several cases runs the very same flow and
    // would satisfy the expectations by itself.
    sink_.Clear();
    c.run(m);
    EXPECT_TRUE(LoggedInOrder(sink_.Lines(), c.lines));
  }
}

// A DDB stamp carries the disk library's real id and type whenever the
// library exists, even when this manager has not looked it up yet: a stamp
// with id 0 would fail the library id check on every later boot.
TEST_F(ProvisioningTest, DdbStampCarriesTheLibraryIdOnceTheLibraryExists) {
  // Lives outside the block below because the manager that owns the originals is replaced in every
  // case.
  std::map<std::string, FakeDevice> devices;
  {
    FakeManager& m = Manager();
    m.devices["/dev/sdb"] = FakeDevice();
    m.devices["/dev/sdc"] = FakeDevice();
    m.ProcessDDBBlkDev("/dev/sdb");
    // The DDB device is stamped before the first DataPath device creates the library, so at this
    // point there is no id to write.
    EXPECT_EQ("0", m.devices["/dev/sdb"].stamp.at("LibraryId")) << "no library yet";
    m.ProcessDataPathBlkDev("/dev/sdc");
    devices = m.devices;
  }
  // Read from the DataPath stamp, which is written after registration and so holds the id the
  // configuration really uses.
  const std::string libraryId = devices["/dev/sdc"].stamp.at("LibraryId");
  ASSERT_NE("0", libraryId);

  struct Case {
    const char* what;
    std::function<void(std::map<std::string, FakeDevice>&)> arrange;
    const char* dev;
    const char* line;  // why the device is stamped
  };
  const Case cases[] = {
      {"a new DDB device after the library was created",
       [](std::map<std::string, FakeDevice>& d) { d["/dev/sdd"] = FakeDevice(); }, "/dev/sdd",
       "DDB Mountpath [/DDBStorage/sdd]"},
      {"a DDB device stamped again after its name check failed",
       [](std::map<std::string, FakeDevice>& d) {
         // The name is the first field validation checks, so it stops there and does not get as
         // far as looking up the library. The id must then be found when the stamp is written.
         d["/dev/sdb"].stamp["Name"] = "/dev/sdz";
         d["/dev/sdb"].stamp["LibraryId"] = "0";
       },
       "/dev/sdb", "Expected block device name [/dev/sdb] detected block device name [/dev/sdz]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case works on its own copy, so the spoiled stamp of one does not reach the next.
    std::map<std::string, FakeDevice> before = devices;
    c.arrange(before);
    // A new manager starts without any knowledge of the library, which exists in the media
    // configuration alone.
    manager_.reset();
    FakeManager& m = Manager();
    m.devices = before;
    sink_.Clear();
    EXPECT_EQ(0, m.ProcessDDBBlkDev(c.dev));
    EXPECT_TRUE(sink_.Contains(c.line));
    // Exactly one stamp: the id has to be right the first time, not corrected by a second write.
    // Fatal because the fields below come from that stamp.
    ASSERT_EQ(1, m.Count(std::string("stamp ") + c.dev));
    EXPECT_EQ(libraryId, m.devices[c.dev].stamp.at("LibraryId"));
    EXPECT_EQ("3", m.devices[c.dev].stamp.at("LibraryType"));

    // The next boot recognises the device without writing its stamp again.
    std::map<std::string, FakeDevice> after = m.devices;
    // A third manager plays the next boot. It gets the devices but no mounts, so the device is
    // staged and validated from its stamp again.
    manager_.reset();
    FakeManager& next = Manager();
    next.devices = after;
    sink_.Clear();
    EXPECT_EQ(0, next.ProcessDDBBlkDev(c.dev));
    // With id 0 in the stamp the library id check would fail here and cause another write.
    EXPECT_EQ(0, next.Count(std::string("stamp ") + c.dev));
    EXPECT_TRUE(sink_.Contains(std::string("BlkDev[") + c.dev + "] is a valid PBBA Block Device"));
  }
}

TEST_F(ProvisioningTest, DataPathWithoutLibraryOrDdbFailsAfterMounting) {
  FakeManager& m = Manager();
  m.devices["/dev/sdh"] = FakeDevice();
  // Formatting, mounting and the fstab entry come before registration, and a failure there does
  // not undo them. The stamp comes after it, so the device is left without one and will not pass
  // as a recognised device.
  const std::string text = Throws([&] { m.ProcessDataPathBlkDev("/dev/sdh"); });
  EXPECT_THAT(text, HasSubstr("<m_iError>0x23</m_iError>"));
  EXPECT_TRUE(sink_.Contains("BlkDev [/dev/sdh] DDB Mountpath is not set"));
  EXPECT_TRUE(m.MountedAt("/dev/sdh", "/DiskStorage/sdh"));
  EXPECT_EQ("/DiskStorage/sdh", m.fstab["/dev/sdh"]);
  EXPECT_FALSE(m.devices["/dev/sdh"].stamped);
}

TEST_F(ProvisioningTest, DdbMountFailureStillSetsTheDedupLocation) {
  FakeManager& m = Manager();
  m.devices["/dev/sdb"] = FakeDevice();
  m.devices["/dev/sdi"] = FakeDevice();
  // Makes both the staging mount and the real mount throw, while the format between them works.
  m.failing.insert("MountBlkDev");
  // Used for its catch: the test goes on after the failure and does not look at the text.
  Throws([&] { m.ProcessDDBBlkDev("/dev/sdb"); });
  // The path is set before the mount is tried, so it is known even though the device is not
  // mounted there.
  EXPECT_EQ("/DDBStorage/sdb", m.ddbMountPath());
  m.failing.clear();
  // Creating the library needs a deduplication location that is set; this passes with the DDB
  // device not mounted.
  EXPECT_EQ(0, m.ProcessDataPathBlkDev("/dev/sdi"));
  std::vector<pbba::MediaLibraryRecord> libraries;
  ASSERT_TRUE(pbba::MediaConfigAdmin(kInstance).ListLibraries(&libraries));
  ASSERT_EQ(1u, libraries.size());
  EXPECT_EQ("/DDBStorage/sdb", libraries[0].dedupLocation);
}

TEST_F(ProvisioningTest, MountingAStampedRecordNeverFormats) {
  FakeManager& m = Manager();
  m.devices["/dev/sdj"].fs = "ext4";
  m.devices["/dev/sdj"].hasData = true;
  m.devices["/dev/sdk"].fs = "ext4";
  // Mounted at a path that is not its own, so the call has to move it to /DiskStorage/sdk.
  m.mounts.push_back({"/dev/sdk", {"/mnt/elsewhere", "ext4"}});
  BlkDevInfo ddb;
  ddb.setBlkDevName("/dev/sdj");
  ddb.setBlkDevType(BLKDEV_TYPE_DDB);
  // A path that must be ignored: the mount point is worked out from the device name, giving
  // /DDBStorage/sdj.
  ddb.setMountPath("/somewhere/else");
  EXPECT_EQ(0, m.MountPBBABlkDev(ddb, false));
  EXPECT_TRUE(m.MountedAt("/dev/sdj", "/DDBStorage/sdj")) << "path from the name, not the record";
  EXPECT_EQ("/DDBStorage/sdj", m.ddbMountPath());
  BlkDevInfo dataPath;
  dataPath.setBlkDevName("/dev/sdk");
  dataPath.setBlkDevType(BLKDEV_TYPE_DATAPATH);
  EXPECT_EQ(0, m.MountPBBABlkDev(dataPath, false));
  EXPECT_TRUE(m.MountedAt("/dev/sdk", "/DiskStorage/sdk"));
  // Neither device has a stamp in the fake, and still nothing is formatted or stamped: this route
  // goes by the record it is handed and does not run recognition.
  EXPECT_EQ(0, m.Count("mkfs "));
  EXPECT_EQ(0, m.Count("stamp "));
  EXPECT_EQ("/DiskStorage/sdk", m.fstab["/dev/sdk"]);
  EXPECT_EQ("/DDBStorage/sdj", m.ddbMountPath()) << "a DataPath record leaves the DDB path";
  std::vector<pbba::MediaLibraryRecord> libraries;
  ASSERT_TRUE(pbba::MediaConfigAdmin(kInstance).ListLibraries(&libraries));
  EXPECT_TRUE(libraries.empty()) << "mounting a record registers nothing";
  EXPECT_TRUE(LoggedInOrder(sink_.Lines(), {{"StorageManager::MountPBBADDBBlkDev",
                                             "BlkDev [/dev/sdj] DDB Mountpath [/DDBStorage/sdj]"},
                                            {"StorageManager::MountPBBADataPathBlkDev",
                                             "BlkDev [/dev/sdk] mountpath [/DiskStorage/sdk]"}}));

  // Its type is left as constructed. The record is turned away with a negative result and no
  // exception, before any platform operation.
  BlkDevInfo invalid;
  invalid.setBlkDevName("/dev/sdj");
  m.calls.clear();
  EXPECT_EQ(-22, m.MountPBBABlkDev(invalid, true));
  EXPECT_TRUE(m.calls.empty());
}

TEST_F(ProvisioningTest, NoMediaInterfaceIsRefusedBeforeAnythingIsDone) {
  // With this type the manager has no media interface, and the flows need one to register devices
  // or fill in a stamp.
  FakeManager& m = Manager(static_cast<StorageManagerType>(2));
  m.devices["/dev/sdl"] = FakeDevice();
  // The check has to stand at the start of each of the three entry points; if it came later, a
  // device might be formatted or mounted before the missing interface was noticed.
  for (const auto& run : std::vector<std::function<void()>>{
           [&] { m.ProcessDDBBlkDev("/dev/sdl"); },
           [&] { m.ProcessDataPathBlkDev("/dev/sdl"); },
           [&] { m.CreateDiskLibraryAndAddMountPath("/dev/sdl", "/DiskStorage/sdl"); },
       }) {
    const std::string text = Throws(run);
    EXPECT_THAT(text, HasSubstr("<m_iError>0x12</m_iError><m_sDesc>Invalid Pointer</m_sDesc>"
                                "<m_sReason>m_pMMInterface</m_sReason>"));
  }
  // Checked once after all three runs, so it covers them together: no mount path, no format, not
  // even a lock.
  EXPECT_TRUE(m.calls.empty());
  BlkDevInfo info;
  const std::string text = Throws([&] { m.ExtractBlkDevInfo("/dev/sdl", BLKDEV_TYPE_DDB, info); });
  EXPECT_THAT(text, HasSubstr("<m_sReason>m_pMMInterface</m_sReason>"));
}

// The device node is locked against udev while its file system and stamp are
// written. A plain file stands in for the node: flock works on it the same.
TEST_F(ProvisioningTest, DeviceIsLockedWhileFormattingAndStamping) {
  // The path lies in the test's directory, since a lock needs a file that can be opened; a name
  // like /dev/sdb would depend on the machine running the test.
  const std::string node = dir_.Join("disk0");
  std::ofstream(node) << "";
  auto lockedByOther = [&](const std::string& path) {
    // A flock belongs to the open file, not to the process. A separate open therefore conflicts
    // with the manager's lock although both happen in the same program.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // With LOCK_NB a held lock gives EWOULDBLOCK at once. If the lock is granted instead, the
    // close that follows gives it back.
    const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
  };
  FakeManager& m = Manager();
  m.devices["/dev/sdb"] = FakeDevice();
  m.devices[node] = FakeDevice();
  m.ProcessDDBBlkDev("/dev/sdb");
  std::vector<bool> heldAtFormat, heldAtDump;
  // The hooks run in the middle of the operation, which is the only moment the lock can be seen
  // from outside; by the time the flow returns it has been released.
  m.onFormat = [&](const std::string& dev) { heldAtFormat.push_back(lockedByOther(dev)); };
  m.onDump = [&](BlkDevInfo& info) { heldAtDump.push_back(lockedByOther(info.getBlkDevName())); };
  EXPECT_EQ(0, m.ProcessDataPathBlkDev(node));
  // A vector with a single true says two things: the device was formatted exactly once, and it was
  // locked at that time.
  EXPECT_EQ(std::vector<bool>{true}, heldAtFormat);
  EXPECT_EQ(std::vector<bool>{true}, heldAtDump);
  EXPECT_FALSE(lockedByOther(node)) << "released afterwards";

  // Another program holding the lock keeps the device from being formatted.
  const int holder = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
  // This descriptor stays open across the call below, so the manager cannot get the lock however
  // long it waits.
  ASSERT_EQ(0, ::flock(holder, LOCK_EX));
  // Shortens the wait so that giving up takes 50 ms, and keeps the former value, which the last
  // part of the test needs again.
  const int previousWait = pbba::detail::SetLockWaitMilliseconds(50);
  std::list<std::string> args{"defaults"};
  // The first run left the device mounted at its own path. It is taken off so that the call starts
  // from an unmounted device.
  m.UnMountPath(m.GetDataPathMountPathName(node));
  // Two so far, one for each device provisioned above. The refused call must leave it at two and
  // the last call brings it to three.
  const int formats = m.Count("mkfs ");
  const std::string text = Throws([&] {
    m.CreateMountPathAndMountBlkDev(node, m.GetDataPathMountPathName(node), "ext4", args, true,
                                    false, BLKDEV_TYPE_DATAPATH, false);
  });
  // Put back before the checks. The shared lock below lasts about 100 ms, which a limit of 50 ms
  // would not outlast.
  pbba::detail::SetLockWaitMilliseconds(previousWait);
  ::close(holder);
  EXPECT_THAT(text, HasSubstr(node + " is locked by another program"));
  EXPECT_EQ(formats, m.Count("mkfs "));

  // A short shared lock, as udev holds while it probes, is waited for.
  const int prober = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
  // A shared lock is enough to block the exclusive one the manager takes, as the udev case
  // requires.
  ASSERT_EQ(0, ::flock(prober, LOCK_SH));
  // The descriptor is captured by value and closed by the thread, which releases the lock while
  // the main thread is waiting in the call below.
  std::thread release([prober] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(prober);
  });
  EXPECT_EQ(0, m.CreateMountPathAndMountBlkDev(node, m.GetDataPathMountPathName(node), "ext4", args,
                                               true, false, BLKDEV_TYPE_DATAPATH, false));
  // Must come before the thread object goes out of scope: destroying a thread that can still be
  // joined ends the program.
  release.join();
  EXPECT_EQ(formats + 1, m.Count("mkfs "));
}

// The lock comes from the platform table, once per call: taken for a format
// or a stamp and kept from one to the other, never taken for a plain mount.
TEST_F(ProvisioningTest, OneLockFromTheTableSpansFormatAndStamp) {
  // The expected count is 1 when format or dump is set and 0 when neither is. The row with both
  // shows that the second step reuses the lock of the first.
  const struct {
    bool format, dump;
    int locks;
  } cases[] = {{false, false, 0}, {true, false, 1}, {false, true, 1}, {true, true, 1}};
  FakeManager& m = Manager();
  m.devices["/dev/sdb"] = FakeDevice();
  m.ProcessDDBBlkDev("/dev/sdb");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << " dump " << c.dump);
    // A new name for each row, /dev/sdq0 to /dev/sdq3, so that no device is already mounted or
    // formatted by an earlier row.
    const std::string dev = "/dev/sdq" + std::to_string(n++);
    // Has its file system from the start, so the rows without a format can mount it.
    m.devices[dev].fs = "ext4";
    std::list<std::string> args{"defaults"};
    // The calls add up over the rows and include the DDB device, so the difference is what counts.
    const int before = m.Count("lock ");
    EXPECT_EQ(0, m.CreateMountPathAndMountBlkDev(dev, m.GetDataPathMountPathName(dev), "ext4", args,
                                                 c.format, false, BLKDEV_TYPE_DATAPATH, c.dump));
    EXPECT_EQ(c.locks, m.Count("lock ") - before);
  }
}

// The events of a plan and its execution, one line each:
// "<started|finished|failed> <step>".
class RecordingObserver : public pbba::ProvisioningObserver {
 public:
  void OnEvent(const pbba::ProvisioningEvent& e) override {
    static const char* const kKinds[] = {"started", "finished", "failed"};
    // The kind's numeric value is the index, so the names must stay in the order of the
    // enumeration. A value beyond the three would read past the array.
    lines.push_back(std::string(kKinds[static_cast<int>(e.kind)]) + " " + pbba::StepName(e.step));
    // Pushed together with the line, which keeps the two vectors parallel: the position of a line
    // found in one is the position of its event in the other.
    events.push_back(e);
  }
  std::vector<std::string> lines;
  std::vector<pbba::ProvisioningEvent> events;
};

// A DDB device provisioned, then a DataPath device stamped and unmounted
// again, as after a reboot.
void StampedByUs(FakeManager& m) {
  m.devices["/dev/sdb"] = FakeDevice();
  m.devices["/dev/sde"] = FakeDevice();
  m.ProcessDDBBlkDev("/dev/sdb");
  m.ProcessDataPathBlkDev("/dev/sde");
  // Brings the device back to unmounted, so a plan made next stages it at
  // /DiskStorage/sde_Staging.
  m.UnMountPath("/DiskStorage/sde");
}

// The plan is compared with the table, and then CalculateBlkDevConfigParams is asked about the
// same device, so the two ways to a decision cannot drift apart unnoticed.
TEST_F(ProvisioningTest, PlanGivesEachDecisionWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(FakeManager&)> arrange;
    // An unstaged device has stamp kNotRead: the stamp lies on the file system and cannot be
    // reached without a mount.
    bool staged;
    pbba::StampState stamp;
    bool format, addToLibrary, dumpBlkDevInfo;
    const char* refusal;      // "" when none
    const char* stampReason;  // part of it
  };
  using S = pbba::StampState;
  const Case cases[] = {
      {"blank", [](FakeManager& m) { m.devices["/dev/sde"] = FakeDevice(); }, false, S::kNotRead,
       true, true, true, "", ""},
      {"our file system that does not mount",
       [&](FakeManager& m) {
         // The type is ext4 for the fake mount and again for the probe below; the two are separate
         // sources, and this case needs both to agree.
         m.devices["/dev/sde"].fs = "ext4";
         m.devices["/dev/sde"].mountFails = true;
         pbba::BlockDevContent content;
         content.readable = true;
         content.type = "ext4";
         probe_.SetContent("/dev/sde", content);
       },
       false, S::kNotRead, true, true, true, "holds an ext4 file system that did not mount", ""},
      {"file system without stamp", [](FakeManager& m) { m.devices["/dev/sde"].fs = "ext4"; }, true,
       S::kInvalid, false, true, true, "", "its stamp names no device"},
      {"stamp that cannot be read",
       [](FakeManager& m) {
         StampedByUs(m);
         m.failing.insert("ReadBlkDevInfo");
       },
       true, S::kUnreadable, false, true, true, "", "could not be read"},
      {"stamp of another appliance",
       [](FakeManager& m) {
         StampedByUs(m);
         m.devices["/dev/sde"].stamp["SerialNumber"] = "OTHER";
       },
       true, S::kInvalid, false, true, true, "",
       "its stamp is of another machine: BIOS serial number OTHER, this machine's is "
       "SERIAL-UNIT-1"},
      {"stamp of a machine that reports no BIOS serial number",
       [](FakeManager& m) {
         StampedByUs(m);
         // An empty serial number is shown as "none" in the reason and counts as a mismatch, not
         // as a stamp that fits any machine.
         m.devices["/dev/sde"].stamp["SerialNumber"] = "";
       },
       true, S::kInvalid, false, true, true, "",
       "its stamp is of another machine: BIOS serial number none, this machine's is "
       "SERIAL-UNIT-1"},
      {"stamp of another device",
       [](FakeManager& m) {
         StampedByUs(m);
         m.devices["/dev/sde"].stamp["Name"] = "/dev/sdz";
       },
       true, S::kInvalid, false, true, true, "", "its stamp names device /dev/sdz, not /dev/sde"},
      {"valid stamp", StampedByUs, true, S::kValid, false, false, false, "", "valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    FakeManager& m = Manager();
    // The probe belongs to the fixture and keeps its answers between cases. Without this reset the
    // ext4 content of the second case would stay; arrange runs afterwards so that it can still
    // replace the blank one.
    pbba::BlockDevContent blank;
    blank.readable = true;
    probe_.SetContent("/dev/sde", blank);
    c.arrange(m);
    const pbba::ProvisioningPlan plan = m.PlanProvisioning("/dev/sde", BLKDEV_TYPE_DATAPATH);
    EXPECT_EQ(plan.device, "/dev/sde");
    EXPECT_EQ(plan.role, BLKDEV_TYPE_DATAPATH);
    EXPECT_EQ(plan.fileSystem, "ext4");
    EXPECT_EQ(plan.staged, c.staged);
    EXPECT_EQ(plan.stagingMountPath, c.staged ? "/DiskStorage/sde_Staging" : "");
    // Probing and staging exclude each other: a device that mounted with the configured type has
    // answered the question the probe is there for.
    EXPECT_EQ(plan.probed, !c.staged) << "only a device that did not stage is probed";
    EXPECT_EQ(plan.stamp, c.stamp);
    EXPECT_THAT(plan.stampReason, HasSubstr(c.stampReason));
    // Compared in full, so a case without a refusal must have an empty one. The refusal does not
    // name the device; the exception puts the name in front.
    EXPECT_EQ(plan.refusal, c.refusal);
    EXPECT_EQ(plan.format, c.format);
    EXPECT_EQ(plan.addToLibrary, c.addToLibrary);
    EXPECT_EQ(plan.dumpBlkDevInfo, c.dumpBlkDevInfo);
    for (const std::string* reason : {&plan.stageReason, &plan.formatReason,
                                      &plan.addToLibraryReason, &plan.dumpBlkDevInfoReason}) {
      EXPECT_FALSE(reason->empty());
    }
    // Says something for the refused case alone, since an empty text is contained in any reason.
    EXPECT_THAT(plan.formatReason, HasSubstr(c.refusal));
    EXPECT_EQ(plan.ddbMountPath, m.ddbMountPath());
    // CalculateBlkDevConfigParams decides the same.
    bool format = !c.format, add = !c.addToLibrary, dump = !c.dumpBlkDevInfo;
    // The plan left a staged device mounted at its staging path, so this second decision starts
    // from an existing mount and must still come out the same.
    if (*c.refusal != '\0') {
      EXPECT_THAT(Throws([&] {
                    m.CalculateBlkDevConfigParams("/dev/sde", BLKDEV_TYPE_DATAPATH, format, add,
                                                  dump);
                  }),
                  HasSubstr(std::string("<m_sReason>/dev/sde ") + c.refusal + "</m_sReason>"));
    } else {
      m.CalculateBlkDevConfigParams("/dev/sde", BLKDEV_TYPE_DATAPATH, format, add, dump);
    }
    // Checked for the refused case too. The flags started as the opposite, so they were filled in
    // before the exception was thrown: a refused device has format true, and a caller must look at
    // the refusal first.
    EXPECT_EQ(format, c.format);
    EXPECT_EQ(add, c.addToLibrary);
    EXPECT_EQ(dump, c.dumpBlkDevInfo);
  }
}

// Planning and executing a DataPath device sends the events of its steps in
// the order they run, for each outcome of recognition.
TEST_F(ProvisioningTest, ObserverSeesTheStepsOfEachRecognitionOutcomeInOrder) {
  // A staged device is still mounted at its staging path when the plan is executed, so each
  // recognised outcome begins by unmounting it and mounting it at its final path. No format
  // appears among these steps.
  const std::vector<std::string> kRemount = {
      "started unmount", "finished unmount", "started mount-path", "finished mount-path",
      "started mount",   "finished mount",   "started fstab",      "finished fstab",
  };
  // Takes its first list by value and appends to that copy, so kStaged and kRemount can be used
  // again for the next case.
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Ends with the start of reading the stamp and leaves out how it ended, because that is where
  // the cases part.
  const std::vector<std::string> kStaged = {"started stage", "finished stage",
                                            "started read-stamp"};
  struct Case {
    const char* name;
    std::function<void(FakeManager&)> arrange;
    std::vector<std::string> plan;
    std::vector<std::string> execution;
  };
  // The first case creates the disk library; the later ones find it.
  const Case cases[] = {
      {"not staged: a new device",
       [](FakeManager& m) {
         m.devices["/dev/sdb"] = FakeDevice();
         m.devices["/dev/sde"] = FakeDevice();
         // Gives the plan a DDB mount path for the library. The device fails to stage and is
         // mounted nowhere, so its execution has no unmount step.
         m.ProcessDDBBlkDev("/dev/sdb");
       },
       {"started stage", "failed stage", "started probe", "finished probe"},
       {"started mount-path", "finished mount-path", "started format", "finished format",
        "started mount", "finished mount", "started fstab", "finished fstab",
        "started create-library", "finished create-library", "started add-mount-path",
        "finished add-mount-path", "started stamp", "finished stamp"}},
      {"staged, no readable stamp",
       [](FakeManager& m) {
         StampedByUs(m);
         // An unreadable stamp ends recognition at the read: the validation step does not start,
         // but the device is registered and stamped as with an invalid one.
         m.failing.insert("ReadBlkDevInfo");
       },
       join(kStaged, {"failed read-stamp"}),
       join(kRemount, {"started add-mount-path", "finished add-mount-path", "started stamp",
                       "finished stamp"})},
      {"staged, stamp of another appliance",
       [](FakeManager& m) {
         StampedByUs(m);
         m.devices["/dev/sde"].stamp["SerialNumber"] = "OTHER";
       },
       join(kStaged, {"finished read-stamp", "started validate-stamp", "failed validate-stamp"}),
       join(kRemount, {"started add-mount-path", "finished add-mount-path", "started stamp",
                       "finished stamp"})},
      {"staged, valid stamp", StampedByUs,
       join(kStaged, {"finished read-stamp", "started validate-stamp", "finished validate-stamp"}),
       kRemount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    FakeManager& m = Manager();
    c.arrange(m);
    // Separate observers for planning and executing show which steps belong to which: the plan
    // stages, probes and reads, and the changes to the device come with the execution.
    RecordingObserver planned;
    const pbba::ProvisioningPlan plan =
        m.PlanProvisioning("/dev/sde", BLKDEV_TYPE_DATAPATH, &planned);
    EXPECT_EQ(planned.lines, c.plan);
    RecordingObserver executed;
    EXPECT_EQ(0, m.ExecutePlan(plan, &executed));
    EXPECT_EQ(executed.lines, c.execution);
    for (const auto& e : executed.events) EXPECT_EQ(e.device, "/dev/sde");
    EXPECT_TRUE(m.MountedAt("/dev/sde", "/DiskStorage/sde"));
  }
}

// Every step that starts ends once, with the fields its words are made of;
// a failing step ends with its outcome whether its operation returned an
// error or threw, and nothing starts after it.
TEST_F(ProvisioningTest, EveryStartedStepEndsOnceWithItsFields) {
  using Kind = pbba::ProvisioningEvent::Kind;
  using Outcome = pbba::StepOutcome;
  // The last line of the events is where the flow stopped. It is the stamp when nothing fails, and
  // the failing step otherwise.
  struct Case {
    const char* op;  // "" : nothing fails
    const char* last;
    Outcome outcome;
  };
  // The two mount cases differ in how the operation fails, by a return value or by an exception,
  // and must look the same to an observer.
  const Case cases[] = {
      {"", "finished stamp", Outcome::kDone},
      {"CreateMountPath", "failed mount-path", Outcome::kFailed},
      {"FormatBlkDev", "failed format", Outcome::kFailed},
      {"MountBlkDevResult", "failed mount", Outcome::kFailed},
      {"MountBlkDev", "failed mount", Outcome::kFailed},  // throws
      {"UpdateSystemConfigFiles", "failed fstab", Outcome::kFailed},
      {"DumpBlkDevInfo", "failed stamp", Outcome::kFailed},
  };
  // What the endings of a new DataPath device carry (the first case, on a
  // media configuration without a disk library).
  const std::string path = "/DiskStorage/sde";
  // Run for the first case only: creating the library happens once per media configuration, and
  // later cases would not have that event to find.
  auto checkFields = [&](const RecordingObserver& events) {
    struct Ending {
      const char* line;
      std::string path, fileSystem;
    };
    // An ending carries the fields that describe its step and leaves the others empty. A format
    // has a type and no path, making a mount path has a path and no type, and a mount has both.
    const Ending endings[] = {
        {"failed stage", "/DiskStorage/sde_Staging", "ext4"},
        {"finished mount-path", path, ""},
        {"finished format", "", "ext4"},
        {"finished mount", path, "ext4"},
        {"finished fstab", path, "ext4"},
        {"finished create-library", "/DDBStorage/sdb", ""},
        {"finished add-mount-path", path, ""},
        {"finished stamp", path, ""},
    };
    for (const Ending& want : endings) {
      SCOPED_TRACE(want.line);
      auto at = std::find(events.lines.begin(), events.lines.end(), want.line);
      ASSERT_NE(at, events.lines.end());
      // Line and event share their index, so the distance from the beginning of lines finds the
      // matching event.
      const pbba::ProvisioningEvent& e = events.events[at - events.lines.begin()];
      EXPECT_EQ(e.path, want.path);
      EXPECT_EQ(e.fileSystem, want.fileSystem);
    }
    auto probe = std::find(events.lines.begin(), events.lines.end(), "finished probe");
    ASSERT_NE(probe, events.lines.end());
    EXPECT_TRUE(events.events[probe - events.lines.begin()].content.readable)
        << "the probe's ending says what the device holds";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.op ? c.op : "no failure");
    manager_.reset();
    FakeManager& m = Manager();
    m.devices["/dev/sdb"] = FakeDevice();
    m.devices["/dev/sde"] = FakeDevice();
    m.ProcessDDBBlkDev("/dev/sdb");
    RecordingObserver events;
    // The same observer is passed to the plan and to its execution, so the pairing check at the
    // end runs over both as one sequence.
    const pbba::ProvisioningPlan plan =
        m.PlanProvisioning("/dev/sde", BLKDEV_TYPE_DATAPATH, &events);
    // Set after planning, so the plan's own staging mount is not affected. The empty name of the
    // first case matches no operation and changes nothing.
    m.failing.insert(c.op);
    if (*c.op) {
      Throws([&] { m.ExecutePlan(plan, &events); });
    } else {
      EXPECT_EQ(0, m.ExecutePlan(plan, &events));
      checkFields(events);
    }
    ASSERT_FALSE(events.lines.empty());
    // As the last event is an ending, no step is left open, and since it belongs to the failing
    // step nothing was started after it.
    EXPECT_EQ(events.lines.back(), c.last);
    EXPECT_EQ(events.events.back().outcome, c.outcome);
    // Starts and endings pair up, one step at a time.
    for (size_t i = 0; i < events.events.size(); ++i) {
      const pbba::ProvisioningEvent& e = events.events[i];
      // Steps do not nest, so starts fall on even positions and endings on odd ones: 0 is "started
      // stage", 1 "failed stage", 2 "started probe", 3 "finished probe".
      EXPECT_EQ(e.kind == Kind::kStarted, i % 2 == 0) << events.lines[i];
      if (e.kind == Kind::kStarted) continue;
      EXPECT_EQ(e.step, events.events[i - 1].step) << events.lines[i];
      EXPECT_GE(e.elapsed.count(), 0) << events.lines[i];
    }
  }
}

// Where the disk library of a first DataPath device gets its deduplication
// location is the plan's input, not the manager's memory.
TEST_F(ProvisioningTest, DdbMountPathIsAnInputOfThePlan) {
  {
    FakeManager& m = Manager();
    m.devices["/dev/sdg"] = FakeDevice();
    pbba::ProvisioningPlan plan = m.PlanProvisioning("/dev/sdg", BLKDEV_TYPE_DATAPATH);
    // The plan copies the manager's path at the time of planning, and this manager has none.
    EXPECT_EQ(plan.ddbMountPath, "") << "this manager has provisioned no DDB device";
    RecordingObserver events;
    const std::string text = Throws([&] { m.ExecutePlan(plan, &events); });
    EXPECT_THAT(text, HasSubstr("<m_iError>0x23</m_iError>"));
    ASSERT_FALSE(events.lines.empty());
    // The missing path comes to light when the library is created, after the steps that prepare
    // the device, and it is reported as that step's failure.
    EXPECT_EQ(events.lines.back(), "failed create-library");
  }
  manager_.reset();
  FakeManager& m = Manager();
  // The new manager has its own devices, so this one is blank again although the first part
  // formatted its namesake.
  m.devices["/dev/sdg"] = FakeDevice();
  pbba::ProvisioningPlan plan = m.PlanProvisioning("/dev/sdg", BLKDEV_TYPE_DATAPATH);
  // The manager itself still has no DDB path. Setting it in the plan alone is enough, which lets
  // planning and provisioning of the DDB device happen in different processes.
  plan.ddbMountPath = "/DDBStorage/sdb";  // mounted by an earlier process
  EXPECT_EQ(0, m.ExecutePlan(plan));
  std::vector<pbba::MediaLibraryRecord> libraries;
  pbba::MediaConfigAdmin admin(kInstance);
  ASSERT_TRUE(admin.ListLibraries(&libraries));
  ASSERT_EQ(1u, libraries.size());
  // The location in the library is the one from the plan, and the library is the first: the failed
  // attempt above left none behind.
  EXPECT_EQ("/DDBStorage/sdb", libraries[0].dedupLocation);
}

// A refused plan is refused again when executed, before the device is touched,
// with the code and reason recognition always gave.
TEST_F(ProvisioningTest, ExecutingARefusedPlanTouchesNothing) {
  FakeManager& m = Manager();
  m.devices["/dev/sdh"].fs = "ext4";
  m.devices["/dev/sdh"].mountFails = true;
  m.devices["/dev/sdh"].hasData = true;
  pbba::BlockDevContent content;
  content.readable = true;
  content.type = "ext4";
  probe_.SetContent("/dev/sdh", content);
  // The plan is returned with its refusal filled in and nothing is thrown; the exception comes
  // with the execution.
  const pbba::ProvisioningPlan plan = m.PlanProvisioning("/dev/sdh", BLKDEV_TYPE_DDB);
  ASSERT_FALSE(plan.refusal.empty());
  // Planning has tried to stage the device and so has already recorded calls. The count taken here
  // separates those from what the execution does.
  const size_t callsBefore = m.calls.size();
  RecordingObserver events;
  try {
    m.ExecutePlan(plan, &events);
    ADD_FAILURE() << "no throw";
  } catch (const ZnException& e) {
    // The exception names the recognition function, not ExecutePlan, so a caller that reads the
    // function name sees the same refusal from either route.
    EXPECT_EQ(e.getFunction(), "StorageManager::CalculateBlkDevConfigParams");
    const auto& entries = pbba::ErrorEntriesOf(e);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().m_iError, PBBA_FORMAT_BLKDEV_FAILED);
    // Device, a space, then the refusal: "/dev/sdh holds an ext4 file system that did not mount".
    EXPECT_EQ(entries.back().m_sReason, "/dev/sdh " + plan.refusal);
  }
  EXPECT_EQ(m.calls.size(), callsBefore);
  // The one ending without a start: the format is reported as failed but was not begun, so an
  // observer must not count on a start before each failure.
  EXPECT_EQ(events.lines, (std::vector<std::string>{"failed format"}));
  EXPECT_TRUE(m.devices["/dev/sdh"].hasData);
}

}  // namespace

namespace {

// A path that is not a block device (a typo'd image or database file) is
// refused by every flow before any step, with the code of the step it would
// have reached first and a reason naming the path.
TEST_F(ProvisioningTest, PathThatIsNotABlockDeviceIsRefusedBeforeAnyStep) {
  FakeManager& m = Manager();
  const std::string file = "/var/lib/backup/catalog.db";
  // The fake would treat this path as an ordinary blank device, one that may be formatted. What
  // stops the flows is the entry in notBlock.
  m.devices[file] = FakeDevice();
  m.notBlock[file] = "is not a block device (a regular file)";
  const std::string reason = file + " is not a block device (a regular file)";
  BlkDevInfo info;
  info.setBlkDevName(file);
  info.setBlkDevType(BLKDEV_TYPE_DATAPATH);
  struct Case {
    const char* flow;
    // Depends on what the flow would have done: one that may format gives the format code, one
    // that would only mount gives the mount code.
    int code;
    std::function<void()> run;
  } cases[] = {
      {"ProcessDDBBlkDev", PBBA_FORMAT_BLKDEV_FAILED, [&] { m.ProcessDDBBlkDev(file); }},
      {"ProcessDataPathBlkDev", PBBA_FORMAT_BLKDEV_FAILED, [&] { m.ProcessDataPathBlkDev(file); }},
      {"CalculateBlkDevConfigParams", PBBA_FORMAT_BLKDEV_FAILED,
       [&] {
         // Their values are not looked at afterwards, since the call is expected to throw.
         bool format = false, add = false, dump = false;
         m.CalculateBlkDevConfigParams(file, BLKDEV_TYPE_DDB, format, add, dump);
       }},
      {"ProcessNewDDBBlkDev, format", PBBA_FORMAT_BLKDEV_FAILED,
       [&] { m.ProcessNewDDBBlkDev(file, true, true); }},
      {"ProcessNewDataPathBlkDev, no format", PBBA_MOUNT_BLKDEV_FAILED,
       [&] { m.ProcessNewDataPathBlkDev(file, false, true, true); }},
      {"MountPBBABlkDev", PBBA_MOUNT_BLKDEV_FAILED, [&] { m.MountPBBABlkDev(info, true); }},
  };
  // One manager is enough for all flows. None of them may leave a trace, so the check for no calls
  // after each one also holds for those before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flow);
    try {
      c.run();
      ADD_FAILURE() << "no throw";
    } catch (const ZnException& e) {
      const auto& entries = pbba::ErrorEntriesOf(e);
      ASSERT_FALSE(entries.empty());
      EXPECT_EQ(entries.back().m_iError, c.code);
      EXPECT_EQ(entries.back().m_sReason, reason);
    }
    // The message is evaluated only when the check fails, so front() is not reached on an empty
    // list; on failure it names the first operation that ran.
    EXPECT_TRUE(m.calls.empty()) << m.calls.front();
  }
  // The plan says why, and stages nothing.
  const pbba::ProvisioningPlan plan = m.PlanProvisioning(file, BLKDEV_TYPE_DDB);
  // The path is missing here and present in the exception's reason, as with the other refusals:
  // the plan has its own field for the device.
  EXPECT_EQ(plan.refusal, "is not a block device (a regular file)");
  EXPECT_FALSE(plan.staged);
  EXPECT_FALSE(plan.probed);
  // Unlike a plan refused after the probe, which still has format set, this one was stopped before
  // any decision and its flag stays false.
  EXPECT_FALSE(plan.format);
  EXPECT_TRUE(m.calls.empty());
  // The probe keeps its own list of devices asked about, apart from calls, so this shows that the
  // file's content was not looked at either.
  EXPECT_TRUE(probe_.ContentProbes().empty());
}

}  // namespace
