// Provisioning and recognition end to end on loop devices, inside the
// sandbox (private mount namespace, tmpfs layout directories, overlay /etc):
// a type-1 LumoraLinuxStorageManager after Initialize, a real SQLite media
// configuration holding this appliance's Ferrand node and server name, the
// real mkfs, mount and umount, and faults injected through the seams.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <pbba/linux/Activation.h>
#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/manager/BlkDevInfo.h>
#include <pbba/platform/EvDebug.h>
#include <pbba/platform/MediaConfig.h>
#include <pbba/platform/UXScsi.h>
#include <pbba/platform/ZnException.h>
#include <pbba/platform/ZnProcess.h>

#include "e2e/harness.h"
#include "sim/ScriptedScsi.h"
#include "support/ApplianceIdentity.h"
#include "support/PlatformFakes.h"
#include "support/TestUtil.h"

namespace {

using pbba::test::Exists;
using ::testing::HasSubstr;
using ::testing::Not;

const char kSerial[] = "E2E-SERIAL-0001";
const char kNode[] = "e2e-node";
const char kServer[] = "e2e-vantor";
const char kInstance[] = "e2e";
const char kLibrary[] = "LumoraDiskLibrary_e2e-node";
const char* const kStampFiles[] = {
    "MagicString",        "Version",     "Name",        "Type",      "MountPath",
    "SerialNumber",       "DiskLibrary", "LibraryType", "LibraryId", "DeviceId",
    "DeviceControllerId", "ZellandId",   "Vantor",      "FRHostId"};

// Runs a program of the test itself (not through the library's runner).
int Sh(const std::vector<std::string>& argv, std::string* out = nullptr) {
  std::string err;
  const int rc = pbba::e2e::RunHost(argv, out, &err);
  if (rc != 0) ADD_FAILURE() << pbba::ShellQuote(argv) << " -> " << rc << ": " << err;
  return rc;
}

std::string ReadAll(const std::string& path) { return pbba::test::ReadFile(path); }

// Where the namespace's mount table shows dev mounted ("" when not), and the type.
std::pair<std::string, std::string> MountOf(const std::string& dev) {
  std::ifstream in("/proc/self/mounts");
  std::string source, target, type, rest;
  while (in >> source >> target >> type && std::getline(in, rest)) {
    if (source == dev) return {target, type};
  }
  return {"", ""};
}

// Bytes and modification times of every stamp file under a mount path.
std::map<std::string, std::string> StampSnapshot(const std::string& mountPath) {
  std::map<std::string, std::string> snap;
  for (const char* key : kStampFiles) {
    const std::string path = mountPath + "/.ZnrkLumora/" + key;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    snap[key] = ReadAll(path) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                std::to_string(st.st_mtim.tv_nsec);
  }
  return snap;
}

class ProvisioningE2E : public pbba::e2e::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped()) return;
    work_ = NewTempDir("prov");
    ASSERT_EQ(0, Sh({"mkdir", "-p", work_ + "/mnt", work_ + "/cfg"}));
    UseMediaDatabase(work_ + "/media.db");
    runner_ = std::make_unique<pbba::test::RecordingCommandRunner>(pbba::DefaultCommandRunner());
    runnerInstalled_ = std::make_unique<pbba::test::ScopedCommandRunner>(runner_.get());
    identity_ = std::make_unique<pbba::test::ApplianceIdentity>(runner_.get(), kSerial);
    previousScsi_ = pbba::SetScsiBackend(&scsi_);
    sink_ = std::make_unique<pbba::test::RecordingLogSink>(pbba::DefaultLogSink());
    sinkInstalled_ = std::make_unique<pbba::test::ScopedLogSink>(sink_.get());
    active_ = true;
  }

  void TearDown() override {
    if (active_) {
      manager_.reset();
      sinkInstalled_.reset();
      pbba::SetScsiBackend(previousScsi_);
      identity_.reset();
      runnerInstalled_.reset();
      pbba::SetMediaConfigLocation(kInstance, "");
    }
    SandboxTest::TearDown();
  }

  void UseMediaDatabase(const std::string& path) {
    ASSERT_EQ("", pbba::test::CreateMediaConfig(kInstance, path, kServer, kNode));
    database_ = path;
  }

  // A blank loop device of the test's own; the name only labels it.
  std::string NewDevice(const std::string& /*name*/) { return NewLoopDevice(64); }

  // A device that holds a file system with one file written on it.
  std::string NewDeviceWithData(const std::string& name, const std::string& file,
                                const std::string& content, const std::string& type = "ext4") {
    const std::string dev = NewDevice(name);
    if (type == "ext4") {
      EXPECT_TRUE(MakeExt4(dev));
    } else {
      Sh({"mkfs", "-t", type, "-q", "-F", dev});
    }
    const std::string mnt = work_ + "/mnt/" + name;
    Sh({"mkdir", "-p", mnt});
    Sh({"mount", "-t", type, dev, mnt});
    pbba::test::WriteFile(mnt + "/" + file, content);
    Sh({"umount", mnt});
    return dev;
  }

  // A new manager over the test's directories and the media database.
  LumoraLinuxStorageManager& NewManager() {
    manager_.reset();
    manager_ = std::make_unique<LumoraLinuxStorageManager>(
        work_ + "/cfg/current", work_ + "/cfg/lastknown", work_ + "/cfg/delta",
        work_ + "/cfg/error", STORAGE_TYPE_LUMORA_LINUX);
    EXPECT_EQ(0u, manager_->Initialize(kInstance, kNode, work_ + "/cfg/mmerror"));
    return *manager_;
  }

  // The error record's text of a flow that must throw.
  std::string Throws(const std::function<void()>& f) {
    try {
      f();
    } catch (const ZnException& e) {
      return e.getMessage();
    }
    ADD_FAILURE() << "no ZnException";
    return "";
  }

  // mkfs runs of the library on dev.
  int Formats(const std::string& dev) {
    int n = 0;
    for (const auto& c : runner_->Calls())
      n += c.kind == pbba::test::CommandKind::kRun && !c.argv.empty() && c.argv[0] == "mkfs" &&
           c.argv.back() == dev;
    return n;
  }
  int Runs(const std::string& program) {
    int n = 0;
    for (const auto& c : runner_->Calls())
      n += c.kind == pbba::test::CommandKind::kRun && !c.argv.empty() && c.argv[0] == program;
    return n;
  }
  // Makes the library's next run of `program` whose last argument is lastArg fail.
  void FailNext(const std::string& program, const std::string& lastArg) {
    runner_->OnCall(
        [=](const pbba::test::CommandCall& c) {
          return c.kind == pbba::test::CommandKind::kRun && !c.argv.empty() &&
                 c.argv[0] == program && c.argv.back() == lastArg;
        },
        {32, "", "injected failure"}, true);
  }

  std::string FstabLine(const std::string& dev) {
    std::istringstream in(ReadAll("/etc/fstab"));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(dev + " ", 0) == 0) return line;
    return "";
  }

  std::vector<pbba::MediaMountPathRecord> MountPaths() {
    std::vector<pbba::MediaMountPathRecord> paths;
    EXPECT_TRUE(pbba::MediaConfigAdmin(kInstance).ListMountPaths(&paths));
    return paths;
  }
  std::vector<pbba::MediaLibraryRecord> Libraries() {
    std::vector<pbba::MediaLibraryRecord> libraries;
    EXPECT_TRUE(pbba::MediaConfigAdmin(kInstance).ListLibraries(&libraries));
    return libraries;
  }
  // Activation over the test's directories and media configuration, no
  // waiting, `jobs` devices at once.
  pbba::ActivationOptions Activation(int jobs) {
    pbba::ActivationOptions options;
    options.currentDir = work_ + "/cfg/current";
    options.lastKnownDir = work_ + "/cfg/lastknown";
    options.deltaDir = work_ + "/cfg/delta";
    options.errorDir = work_ + "/cfg/error";
    options.instance = kInstance;
    options.nodeName = kNode;
    options.waitSeconds = 0;
    options.jobs = jobs;
    return options;
  }

  // fstab lines that mount something at mountPath.
  int CountFstabLines(const std::string& mountPath) {
    std::istringstream in(ReadAll("/etc/fstab"));
    std::string line, device, at;
    int n = 0;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      n += fields >> device >> at && device[0] != '#' && at == mountPath;
    }
    return n;
  }
  int CountMountPath(const std::string& name) {
    int n = 0;
    for (const auto& p : MountPaths()) n += p.name == name;
    return n;
  }

  void Sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(database_.c_str(), &db));
    char* error = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error))
        << (error != nullptr ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  static std::string DataPath(const std::string& dev) {
    return "/DiskStorage/" + dev.substr(dev.rfind('/') + 1);
  }
  static std::string Ddb(const std::string& dev) {
    return "/DDBStorage/" + dev.substr(dev.rfind('/') + 1);
  }

  bool active_ = false;
  std::string work_;
  std::string database_;
  pbba::ScriptedScsiBackend scsi_;  // an appliance without SCSI disks
  pbba::ScsiBackend* previousScsi_ = nullptr;
  std::unique_ptr<pbba::test::RecordingCommandRunner> runner_;
  std::unique_ptr<pbba::test::ScopedCommandRunner> runnerInstalled_;
  std::unique_ptr<pbba::test::ApplianceIdentity> identity_;
  std::unique_ptr<pbba::test::RecordingLogSink> sink_;
  std::unique_ptr<pbba::test::ScopedLogSink> sinkInstalled_;
  std::unique_ptr<LumoraLinuxStorageManager> manager_;
};

// New devices of both roles, then a reboot (everything unmounted, a new
// manager over the same databases): the second run recognises every device,
// formats nothing, registers nothing again, rewrites no stamp, loses no byte.
TEST_F(ProvisioningE2E, NewDevicesAndTheRunAfterAReboot) {
  const std::string ddb = NewDevice("ddb");
  const std::string dp1 = NewDevice("dp1");
  const std::string dp2 = NewDevice("dp2");
  const std::string dp3 = NewDeviceWithData("dp3", "before.txt", "written before provisioning");
  ASSERT_FALSE(ddb.empty() || dp1.empty() || dp2.empty() || dp3.empty());

  LumoraLinuxStorageManager& m = NewManager();
  EXPECT_EQ(0, m.ProcessDDBBlkDev(ddb));
  EXPECT_EQ(0, m.ProcessDataPathBlkDev(dp1));
  EXPECT_EQ(0, m.ProcessDataPathBlkDev(dp2));
  EXPECT_EQ(0, m.ProcessDataPathBlkDev(dp3));

  // Blank devices: formatted, mounted at their proper paths, in fstab.
  EXPECT_EQ(1, Formats(ddb));
  EXPECT_EQ(1, Formats(dp1));
  EXPECT_EQ(1, Formats(dp2));
  EXPECT_EQ(0, Formats(dp3)) << "a file system without a stamp is kept";
  EXPECT_EQ(std::make_pair(Ddb(ddb), std::string("ext4")), MountOf(ddb));
  for (const std::string& dev : {dp1, dp2, dp3}) {
    SCOPED_TRACE(dev);
    EXPECT_EQ(std::make_pair(DataPath(dev), std::string("ext4")), MountOf(dev));
    EXPECT_EQ(dev + "      " + DataPath(dev) + "      ext4      defaults      0   0",
              FstabLine(dev));
    EXPECT_EQ(1, CountMountPath(DataPath(dev)));
  }
  EXPECT_EQ(ddb + "      " + Ddb(ddb) + "      ext4      defaults      0   0", FstabLine(ddb));
  EXPECT_EQ("written before provisioning", ReadAll(DataPath(dp3) + "/before.txt"));

  // The library was created by the first DataPath device with the DDB mount
  // path as its dedup location.
  const auto libraries = Libraries();
  ASSERT_EQ(1u, libraries.size());
  EXPECT_EQ(Ddb(ddb), libraries[0].dedupLocation);
  EXPECT_EQ(kLibrary, libraries[0].alias);

  // Stamps carry this appliance's identity and the library's ids.
  for (const auto& p : MountPaths()) {
    SCOPED_TRACE(p.name);
    const std::string stamp = p.name + "/.ZnrkLumora/";
    EXPECT_EQ("ZNRKPBBABLKDEV", ReadAll(stamp + "MagicString"));
    EXPECT_EQ("2", ReadAll(stamp + "Type"));
    EXPECT_EQ(kSerial, ReadAll(stamp + "SerialNumber"));
    EXPECT_EQ(kLibrary, ReadAll(stamp + "DiskLibrary"));
    EXPECT_EQ(std::to_string(libraries[0].id), ReadAll(stamp + "LibraryId"));
    EXPECT_EQ(std::to_string(p.foreignAgentId), ReadAll(stamp + "DeviceId"));
    std::vector<pbba::MediaDiskVolumeRecord> volumes;
    ASSERT_TRUE(pbba::MediaConfigAdmin(kInstance).ListDiskVolumes(&volumes));
    std::string controller = "none";
    for (const auto& v : volumes) {
      if (v.volumePath == p.name && v.deviceId == p.foreignAgentId)
        controller = std::to_string(v.id);
    }
    EXPECT_EQ(controller, ReadAll(stamp + "DeviceControllerId"));
    EXPECT_EQ(kServer, ReadAll(stamp + "Vantor"));
  }
  EXPECT_EQ("1", ReadAll(Ddb(ddb) + "/.ZnrkLumora/Type"));
  EXPECT_EQ("0", ReadAll(Ddb(ddb) + "/.ZnrkLumora/DeviceId"));
  // The DDB device was stamped before the library existed; the first
  // DataPath device created the library and completed that stamp.
  EXPECT_EQ(std::to_string(libraries[0].id), ReadAll(Ddb(ddb) + "/.ZnrkLumora/LibraryId"));
  // The staging failure of a blank device stays in the record; staging
  // adds the options that keep a foreign disk's content inert.
  EXPECT_THAT(m.GetLastError(),
              HasSubstr("<m_iError>0xe</m_iError><m_sDesc>Failed to mount block device</m_sDesc>"
                        "<m_sReason>mount -t ext4 -o defaults,nodev,nosuid,noexec " +
                        dp1 + " " + DataPath(dp1) + "_Staging</m_sReason>"));

  // Data written by the appliance's users.
  std::map<std::string, std::string> data;
  for (const std::string& dev : {ddb, dp1, dp2, dp3}) {
    const std::string path = (dev == ddb ? Ddb(dev) : DataPath(dev)) + "/user.dat";
    data[path] = "payload of " + dev;
    ASSERT_TRUE(pbba::test::WriteFile(path, data[path]));
  }
  std::map<std::string, std::map<std::string, std::string>> stamps;
  for (const std::string& dev : {ddb, dp1, dp2, dp3}) {
    const std::string path = dev == ddb ? Ddb(dev) : DataPath(dev);
    stamps[path] = StampSnapshot(path);
    EXPECT_EQ(14u, stamps[path].size());
  }
  const size_t registered = MountPaths().size();

  // Reboot.
  for (const std::string& dev : {ddb, dp1, dp2, dp3}) Sh({"umount", MountOf(dev).first});
  runner_->ClearCalls();
  LumoraLinuxStorageManager& again = NewManager();
  EXPECT_EQ(0, again.ProcessDDBBlkDev(ddb));
  for (const std::string& dev : {dp1, dp2, dp3}) EXPECT_EQ(0, again.ProcessDataPathBlkDev(dev));

  EXPECT_EQ(0, Runs("mkfs")) << "the second run formats nothing";
  EXPECT_EQ(registered, MountPaths().size()) << "and registers nothing again";
  for (const auto& [path, content] : data) EXPECT_EQ(content, ReadAll(path)) << path;
  // Every stamp validates as it is, the DDB device's too: nothing is
  // stamped again.
  for (const auto& [path, snapshot] : stamps) EXPECT_EQ(snapshot, StampSnapshot(path)) << path;
  EXPECT_FALSE(sink_->Contains("BlkDev[" + ddb + "] expected library id"));
  EXPECT_EQ(Ddb(ddb), MountOf(ddb).first);
  EXPECT_EQ("written before provisioning", ReadAll(DataPath(dp3) + "/before.txt"));
  for (const std::string& dev : {dp1, dp2, dp3}) {
    EXPECT_EQ(std::make_pair(DataPath(dev), std::string("ext4")), MountOf(dev));
    EXPECT_EQ(dev + "      " + DataPath(dev) + "      ext4      defaults      0   0",
              FstabLine(dev));
  }
  EXPECT_TRUE(sink_->Contains("BlkDev[" + dp2 + "] is a valid PBBA Block Device"));
  EXPECT_TRUE(sink_->Contains("Succesfully staged block device [" + dp1 + "] @ [" + DataPath(dp1) +
                              "_Staging]."));

  // Already mounted at its proper path: staged where it is, only fstab is
  // looked at, and it is left as it is.
  struct stat before;
  ASSERT_EQ(0, ::stat("/etc/fstab", &before));
  runner_->ClearCalls();
  EXPECT_EQ(0, again.ProcessDataPathBlkDev(dp1));
  EXPECT_EQ(0, Runs("mount") + Runs("umount") + Runs("mkfs"));
  struct stat after;
  ASSERT_EQ(0, ::stat("/etc/fstab", &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_TRUE(sink_->Contains("Block device [" + dp1 + "] already mounted properly"));
  EXPECT_TRUE(sink_->Contains("already exists in /etc/fstab file. Will skip updation."));
}

// Stamps that do not match this appliance: the device keeps its file system
// and data and is stamped (and registered) again.
TEST_F(ProvisioningE2E, ForeignStampsAreReplaced) {
  const std::string ddb = NewDevice("ddb");
  const std::string other = NewDevice("other");
  const std::string orphan = NewDevice("orphan");
  LumoraLinuxStorageManager& m = NewManager();
  ASSERT_EQ(0, m.ProcessDDBBlkDev(ddb));
  ASSERT_EQ(0, m.ProcessDataPathBlkDev(other));
  ASSERT_EQ(0, m.ProcessDataPathBlkDev(orphan));
  ASSERT_TRUE(pbba::test::WriteFile(DataPath(other) + "/keep.dat", "other's data"));
  ASSERT_TRUE(pbba::test::WriteFile(DataPath(orphan) + "/keep.dat", "orphan's data"));
  // A stamp written by another appliance, and one naming a library that is gone.
  ASSERT_TRUE(pbba::test::WriteFile(DataPath(other) + "/.ZnrkLumora/SerialNumber", "OTHER-BIOS"));
  ASSERT_TRUE(pbba::test::WriteFile(DataPath(orphan) + "/.ZnrkLumora/DiskLibrary", "Gone_lib"));
  Sh({"umount", DataPath(other)});
  Sh({"umount", DataPath(orphan)});
  runner_->ClearCalls();

  LumoraLinuxStorageManager& again = NewManager();
  EXPECT_EQ(0, again.ProcessDataPathBlkDev(other));
  EXPECT_EQ(0, again.ProcessDataPathBlkDev(orphan));
  EXPECT_TRUE(sink_->Contains("BlkDev[" + other + "] expected BIOS serial number [" + kSerial +
                              "] detected bios serial number [OTHER-BIOS]"));
  EXPECT_TRUE(sink_->Contains("BlkDev[" + orphan + "] failed to detect disk library [Gone_lib]"));
  EXPECT_EQ(0, Runs("mkfs"));
  EXPECT_EQ("other's data", ReadAll(DataPath(other) + "/keep.dat"));
  EXPECT_EQ("orphan's data", ReadAll(DataPath(orphan) + "/keep.dat"));
  EXPECT_EQ(kSerial, ReadAll(DataPath(other) + "/.ZnrkLumora/SerialNumber"));
  EXPECT_EQ(kLibrary, ReadAll(DataPath(orphan) + "/.ZnrkLumora/DiskLibrary"));
  // Registered again: the old entry is replaced, the stamp names the new device.
  for (const std::string& dev : {other, orphan}) {
    ASSERT_EQ(1, CountMountPath(DataPath(dev)));
    for (const auto& p : MountPaths()) {
      if (p.name == DataPath(dev)) {
        EXPECT_EQ(std::to_string(p.foreignAgentId),
                  ReadAll(DataPath(dev) + "/.ZnrkLumora/DeviceId"));
      }
    }
  }
}

TEST_F(ProvisioningE2E, DevicesMountedElsewhere) {
  const std::string ddb = NewDevice("ddb");
  const std::string moved = NewDevice("moved");
  const std::string ext2 = NewDeviceWithData("ext2", "old.txt", "ext2 data", "ext2");
  LumoraLinuxStorageManager& m = NewManager();
  ASSERT_EQ(0, m.ProcessDDBBlkDev(ddb));
  ASSERT_EQ(0, m.ProcessDataPathBlkDev(moved));
  ASSERT_TRUE(pbba::test::WriteFile(DataPath(moved) + "/keep.dat", "moved data"));
  Sh({"umount", DataPath(moved)});
  Sh({"mkdir", "-p", work_ + "/mnt/foreign", work_ + "/mnt/ext2"});
  Sh({"mount", "-t", "ext4", moved, work_ + "/mnt/foreign"});
  Sh({"mount", "-t", "ext2", ext2, work_ + "/mnt/ext2"});
  runner_->ClearCalls();

  // Mounted at a foreign path with the configured type: staged there, valid,
  // moved to its proper path.
  EXPECT_EQ(0, m.ProcessDataPathBlkDev(moved));
  EXPECT_EQ(DataPath(moved), MountOf(moved).first);
  EXPECT_EQ("moved data", ReadAll(DataPath(moved) + "/keep.dat"));
  EXPECT_EQ(0, Formats(moved));
  EXPECT_TRUE(sink_->Contains("Succesfully staged block device [" + moved + "] @ [" + work_ +
                              "/mnt/foreign]."));

  // Mounted with another file-system type: not staged, so treated as new:
  // unmounted and formatted with the configured type.
  EXPECT_EQ(0, m.ProcessDataPathBlkDev(ext2));
  EXPECT_EQ(std::make_pair(DataPath(ext2), std::string("ext4")), MountOf(ext2));
  EXPECT_EQ(1, Formats(ext2));
  EXPECT_FALSE(Exists(DataPath(ext2) + "/old.txt"));
}

// A device of ours that fails to stage is not formatted: the registry's mount
// options hold an option the kernel rejects, or the file system carries an
// incompatible feature this kernel does not know.
TEST_F(ProvisioningE2E, UnstagedDeviceWithOurFileSystemIsRefused) {
  struct Case {
    const char* why;
    std::function<void(const std::string& dev)> spoil;
  };
  const Case cases[] = {
      {"rejected mount option",
       [](const std::string&) {
         WriteRegistry({{"sLumoraDataPathFileSystemArguments", "pbba_no_such_option"}});
       }},
      {"unknown incompatible feature",
       [](const std::string& dev) {
         Sh({"debugfs", "-w", "-R", "feature FEATURE_I31", dev});
       }},
  };
  const std::string ddb = NewDevice("ddb");
  LumoraLinuxStorageManager& m = NewManager();
  ASSERT_EQ(0, m.ProcessDDBBlkDev(ddb));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string dev = NewDeviceWithData("ours", "precious.dat", "do not erase");
    c.spoil(dev);
    const std::string bytes = ReadAll(dev);
    const std::string text = Throws([&] { m.ProcessDataPathBlkDev(dev); });
    WriteRegistry({});
    EXPECT_THAT(text, HasSubstr("<m_iError>0xb</m_iError><m_sDesc>Failed to format the block "
                                "device</m_sDesc><m_sReason>" +
                                dev + " holds an ext4 file system that did not mount</m_sReason>"));
    EXPECT_EQ(0, Formats(dev));
    EXPECT_EQ("", MountOf(dev).first);
    EXPECT_EQ("", FstabLine(dev));
    EXPECT_TRUE(bytes == ReadAll(dev)) << "device bytes changed";
  }
}

// The node of the device is locked (flock) while mkfs writes it.
TEST_F(ProvisioningE2E, DeviceIsLockedWhileMkfsRuns) {
  const std::string ddb = NewDevice("ddb");
  std::vector<bool> lockedDuringMkfs;
  runner_->OnCall(
      [&](const pbba::test::CommandCall& c) {
        if (c.kind == pbba::test::CommandKind::kRun && !c.argv.empty() && c.argv[0] == "mkfs") {
          const int fd = ::open(c.argv.back().c_str(), O_RDONLY | O_CLOEXEC);
          lockedDuringMkfs.push_back(::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK);
          ::close(fd);
        }
        return false;  // let the command run
      },
      {});
  LumoraLinuxStorageManager& m = NewManager();
  ASSERT_EQ(0, m.ProcessDDBBlkDev(ddb));
  EXPECT_EQ(std::vector<bool>{true}, lockedDuringMkfs);
  const int fd = ::open(ddb.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(0, ::flock(fd, LOCK_EX | LOCK_NB)) << "released afterwards";
  ::close(fd);
}

TEST_F(ProvisioningE2E, FreshManagerWithoutLibraryOrDdb) {
  const std::string dev = NewDevice("lonely");
  LumoraLinuxStorageManager& m = NewManager();
  const std::string text = Throws([&] { m.ProcessDataPathBlkDev(dev); });
  EXPECT_THAT(text, HasSubstr("<m_iError>0x23</m_iError>"));
  EXPECT_EQ(DataPath(dev), MountOf(dev).first);
  EXPECT_NE("", FstabLine(dev));
  EXPECT_FALSE(Exists(DataPath(dev) + "/.ZnrkLumora"));
  EXPECT_TRUE(Libraries().empty());

  // A DDB device whose mount fails still gives the library its dedup location.
  const std::string ddb = NewDevice("ddb");
  const std::string dp = NewDevice("dp");
  FailNext("mount", Ddb(ddb));
  const std::string ddbText = Throws([&] { m.ProcessDDBBlkDev(ddb); });
  EXPECT_THAT(ddbText, HasSubstr("<m_sReason>mount -t ext4 -o defaults " + ddb + " " + Ddb(ddb)));
  // The library's creation fails to commit: the device stays formatted and
  // mounted; the next attempt finds its (unstamped) file system and keeps it.
  Sql("CREATE TRIGGER pbba_fail BEFORE INSERT ON maglib BEGIN SELECT RAISE(ABORT, 'injected'); "
      "END");
  EXPECT_THAT(Throws([&] { m.ProcessDataPathBlkDev(dp); }), HasSubstr("<m_iError>0x4</m_iError>"));
  Sql("DROP TRIGGER pbba_fail");
  EXPECT_EQ(DataPath(dp), MountOf(dp).first);
  EXPECT_EQ(1, Formats(dp));
  EXPECT_EQ(0, m.ProcessDataPathBlkDev(dp));
  EXPECT_EQ(1, Formats(dp));
  ASSERT_EQ(1u, Libraries().size());
  EXPECT_EQ(Ddb(ddb), Libraries()[0].dedupLocation);
  EXPECT_EQ(1, CountMountPath(DataPath(dp)));
}

TEST_F(ProvisioningE2E, MountingARecordWithAnInvalidRoleDoesNothing) {
  const std::string dev = NewDeviceWithData("norole", "a.txt", "a");
  LumoraLinuxStorageManager& m = NewManager();
  runner_->ClearCalls();
  BlkDevInfo info;
  info.setBlkDevName(dev);
  EXPECT_EQ(-22, m.MountPBBABlkDev(info, true));
  EXPECT_EQ("", MountOf(dev).first);
  EXPECT_EQ(0, Runs("mount"));
  EXPECT_EQ("", FstabLine(dev));
}

// A failure at each step ends the flow with that step's code in the XML text;
// what was done before it stays done, and the devices that were not being
// formatted keep their data.
TEST_F(ProvisioningE2E, FailureAtEachStep) {
  struct Case {
    const char* step;
    bool blank;  // the device under test is blank (else ext4 with data)
    std::function<void(const std::string& dev)> inject;
    std::function<void()> undo;
    const char* code;
    bool reasonIsMountAtProperPath;  // the code's reason names the mount at the proper path
    bool mountedAfter;               // the device ends mounted at its proper path
    bool inFstabAfter;
  };
  const Case cases[] = {
      {"mkfs", true, [this](const std::string& dev) { FailNext("mkfs", dev); }, nullptr,
       "<m_iError>0xd</m_iError>", false, false, false},
      {"mount", true, [this](const std::string& dev) { FailNext("mount", DataPath(dev)); }, nullptr,
       "<m_iError>0xe</m_iError>", true, false, false},
      {"fstab", false,
       [](const std::string&) {
         ASSERT_EQ(0, ::mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr));
       },
       []() { ::mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND, nullptr); },
       "<m_iError>0xf</m_iError>", false, true, false},
      {"library commit", false,
       [this](const std::string&) {
         Sql("CREATE TRIGGER pbba_fail BEFORE INSERT ON disk_volume "
             "BEGIN SELECT RAISE(ABORT, 'injected'); END");
       },
       [this]() { Sql("DROP TRIGGER pbba_fail"); }, "<m_iError>0x16</m_iError>", false, true, true},
      {"stamp write", false,
       [this](const std::string& dev) {
         // A file where the stamp directory must go: written through the
         // staging mount, which the flow then moves.
         const std::string mnt = work_ + "/mnt/blocker";
         Sh({"mkdir", "-p", mnt});
         Sh({"mount", dev, mnt});
         pbba::test::WriteFile(mnt + "/.ZnrkLumora", "not a directory");
         Sh({"umount", mnt});
       },
       nullptr, "<m_iError>0x29</m_iError>", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string tag = std::string(c.step).substr(0, 4);
    UseMediaDatabase(work_ + "/media-" + tag + ".db");
    const std::string ddb = NewDevice("ddb-" + tag);
    const std::string bystander = NewDevice("by-" + tag);
    const std::string dev =
        c.blank ? NewDevice("dev-" + tag) : NewDeviceWithData("dev-" + tag, "mine.dat", "my data");
    LumoraLinuxStorageManager& m = NewManager();
    ASSERT_EQ(0, m.ProcessDDBBlkDev(ddb));
    ASSERT_EQ(0, m.ProcessDataPathBlkDev(bystander));
    ASSERT_TRUE(pbba::test::WriteFile(DataPath(bystander) + "/keep.dat", "bystander"));
    const std::string fstabBefore = ReadAll("/etc/fstab");
    c.inject(dev);
    const std::string text = Throws([&] { m.ProcessDataPathBlkDev(dev); });
    if (c.undo) c.undo();
    std::string expected = c.code;
    if (c.reasonIsMountAtProperPath) {
      expected +=
          "<m_sDesc>Failed to mount block device</m_sDesc><m_sReason>mount -t ext4 -o "
          "defaults " +
          dev + " " + DataPath(dev) + "</m_sReason>";
    }
    EXPECT_THAT(text, HasSubstr(expected));
    EXPECT_EQ(c.mountedAfter, MountOf(dev).first == DataPath(dev));
    EXPECT_EQ(c.inFstabAfter, !FstabLine(dev).empty());
    if (!c.inFstabAfter) {
      EXPECT_EQ(fstabBefore, ReadAll("/etc/fstab"));
    }
    if (!c.blank) {
      EXPECT_EQ(0, Formats(dev));
      if (c.mountedAfter) {
        EXPECT_EQ("my data", ReadAll(DataPath(dev) + "/mine.dat"));
      }
    }
    EXPECT_EQ("bystander", ReadAll(DataPath(bystander) + "/keep.dat"));
    EXPECT_EQ(Ddb(ddb), MountOf(ddb).first);
    EXPECT_NE("", FstabLine(bystander));
  }
}

// The shipped mount options carry "nofail", under which mount(8) exits 0 for
// a source that does not exist. A device whose name (a by-id link) vanishes
// between the plan and the mount must fail at the mount, with the mount's
// code, and leave no fstab line, no registration and no mount behind.
TEST_F(ProvisioningE2E, ADeviceNameThatVanishesBeforeTheMountLeavesNothing) {
  const std::string shipped = "defaults nofail x-systemd.device-timeout=30s";
  WriteRegistry({{"sLumoraDDBFileSystemArguments", shipped},
                 {"sLumoraDataPathFileSystemArguments", shipped}});
  const std::string ddb = NewDevice("ddb");
  LumoraLinuxStorageManager& m = NewManager();
  ASSERT_EQ(0, m.ProcessDDBBlkDev(ddb));
  const std::string dev = NewDevice("dev");
  ASSERT_EQ(0, Sh({"mkdir", "-p", work_ + "/by-id"}));
  const std::string link = work_ + "/by-id/wwn-0x5000c500000e2e01";
  ASSERT_EQ(0, ::symlink(dev.c_str(), link.c_str())) << link;
  const std::string mountPath = DataPath(link);

  const pbba::ProvisioningPlan plan = m.PlanProvisioning(link, BLKDEV_TYPE_DATAPATH);
  ASSERT_TRUE(plan.refusal.empty()) << plan.refusal;
  ASSERT_TRUE(plan.format);
  const std::string fstabBefore = ReadAll("/etc/fstab");
  // The link goes as udev would take it away: after every check of the
  // flow, just before its mount runs.
  runner_->OnCall(
      [&](const pbba::test::CommandCall& c) {
        if (c.kind == pbba::test::CommandKind::kRun && !c.argv.empty() && c.argv[0] == "mount" &&
            c.argv.back() == mountPath) {
          ::unlink(link.c_str());
        }
        return false;
      },
      {});
  const std::string text = Throws([&] { m.ExecutePlan(plan); });
  WriteRegistry({});

  EXPECT_THAT(text, HasSubstr("<m_iError>0xe</m_iError><m_sDesc>Failed to mount block "
                              "device</m_sDesc><m_sReason>mount -t ext4 -o "
                              "'defaults,x-systemd.device-timeout=30s' " +
                              link + " " + mountPath));
  EXPECT_FALSE(pbba::e2e::IsMountPoint(mountPath));
  EXPECT_EQ("", MountOf(dev).first);
  EXPECT_EQ(fstabBefore, ReadAll("/etc/fstab"));
  EXPECT_EQ(0, CountFstabLines(mountPath));
  EXPECT_EQ(0, CountMountPath(mountPath));
  EXPECT_FALSE(Exists(mountPath + "/.ZnrkLumora"));
}

}  // namespace

namespace {

// A boot after the root was reinstalled (empty fstab, no snapshots) with
// the same media configuration: activation brings back every stamped device
// at its path without formatting or registering anything, keeps a device
// whose stamp names another device (renamed) at its registered path, leaves
// a file system without a stamp alone (and, as it was named, says why), and
// reports an fstab line of the
// layout that no device takes as missing. With several devices at once the
// report keeps the same order, whichever device finishes first.
class ActivationE2E : public ProvisioningE2E, public ::testing::WithParamInterface<int> {};

TEST_P(ActivationE2E, BringsBackEveryStampedDevice) {
  const int jobs = GetParam();
  const std::string ddb = NewDevice("ddb");
  const std::string dp1 = NewDevice("dp1");
  const std::string dp2 = NewDevice("dp2");
  const std::string other = NewDeviceWithData("other", "theirs.txt", "not ours");
  ASSERT_FALSE(ddb.empty() || dp1.empty() || dp2.empty() || other.empty());
  {
    LumoraLinuxStorageManager& m = NewManager();
    ASSERT_EQ(0, m.ProcessDDBBlkDev(ddb));
    ASSERT_EQ(0, m.ProcessDataPathBlkDev(dp1));
    ASSERT_EQ(0, m.ProcessDataPathBlkDev(dp2));
    // Recognised again, the DDB device is found in place.
    ASSERT_EQ(0, m.ProcessDDBBlkDev(ddb));
    manager_.reset();
  }
  pbba::test::WriteFile(DataPath(dp1) + "/backup.dat", "data of dp1");
  // dp2 was provisioned under a name the kernel gives another disk now.
  pbba::test::WriteFile(DataPath(dp2) + "/.ZnrkLumora/Name", "/dev/pbba-renumbered");
  for (const std::string& path : {DataPath(dp1), DataPath(dp2), Ddb(ddb)}) {
    ASSERT_EQ(0, Sh({"umount", path}));
  }
  ASSERT_EQ(0, Sh({"rm", "-rf", work_ + "/cfg"}));
  ASSERT_EQ(0, Sh({"mkdir", "-p", work_ + "/cfg"}));
  ASSERT_TRUE(
      WriteFstab("/dev/disk/by-id/wwn-0x5000c500gone /DiskStorage/wwn-0x5000c500gone "
                 "ext4 defaults,nofail 0 0\n"));
  runner_->ClearCalls();

  pbba::ActivationOptions options = Activation(jobs);
  options.devices = {dp2, other, dp1, ddb};
  std::vector<std::string> seen;
  options.onDevice = [&](const pbba::ActivatedDevice& d) { seen.push_back(d.device); };
  const pbba::ActivationReport report = pbba::Activate(options);

  struct Expected {
    std::string device;
    pbba::ActivationOutcome outcome;
    std::string mountPath;
  } expected[] = {
      {other, pbba::ActivationOutcome::kRefused, ""},
      {ddb, pbba::ActivationOutcome::kRemounted, Ddb(ddb)},
      {dp2, pbba::ActivationOutcome::kRenamed, DataPath(dp2)},
      {dp1, pbba::ActivationOutcome::kRemounted, DataPath(dp1)},
      {"/dev/disk/by-id/wwn-0x5000c500gone", pbba::ActivationOutcome::kMissing,
       "/DiskStorage/wwn-0x5000c500gone"},
  };
  ASSERT_EQ(report.devices.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].device);
    const pbba::ActivatedDevice& d = report.devices[i];
    EXPECT_EQ(d.device, expected[i].device);
    EXPECT_EQ(pbba::ActivationOutcomeName(d.outcome),
              std::string(pbba::ActivationOutcomeName(expected[i].outcome)))
        << d.reason;
    EXPECT_EQ(d.mountPath, expected[i].mountPath);
    if (options.jobs == 1) {
      EXPECT_EQ(seen.at(i), d.device);
    }
    if (d.outcome != pbba::ActivationOutcome::kMissing &&
        d.outcome != pbba::ActivationOutcome::kRefused) {
      EXPECT_EQ(MountOf(d.device), std::make_pair(d.mountPath, std::string("ext4")));
      EXPECT_EQ(d.device + "      " + d.mountPath + "      ext4      defaults      0   0",
                FstabLine(d.device));
    }
  }
  std::vector<std::string> reported;
  for (const pbba::ActivatedDevice& d : report.devices) reported.push_back(d.device);
  std::sort(seen.begin(), seen.end());
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(seen, reported) << "each device is announced once";
  EXPECT_EQ(report.devices[2].stampName, "/dev/pbba-renumbered");
  EXPECT_THAT(report.devices[0].reason, HasSubstr("no stamp of this appliance"));
  EXPECT_TRUE(report.NeedsAttention());
  EXPECT_EQ(0, Runs("mkfs"));
  EXPECT_EQ("data of dp1", ReadAll(DataPath(dp1) + "/backup.dat"));
  for (const std::string& dev : {dp1, dp2}) EXPECT_EQ(1, CountMountPath(DataPath(dev))) << dev;
  // The renamed device's stamp is left as it was.
  EXPECT_EQ("/dev/pbba-renumbered", ReadAll(DataPath(dp2) + "/.ZnrkLumora/Name"));
  // The file system that carries no stamp is neither mounted nor in fstab.
  EXPECT_EQ(MountOf(other).first, "");
  EXPECT_EQ(FstabLine(other), "");
  EXPECT_TRUE(Exists(work_ + "/cfg/current/bios_serial_num"));
}

// Activation onto a media configuration that lost its disk library (the
// stamps name a library that is gone), several devices at once: the first
// DataPath device creates the library, the others join it, each device is
// registered once and its stamp names its registration; a device whose
// final mount fails is refused and leaves the others complete.
TEST_F(ProvisioningE2E, ActivationOfManyRegistersEachOnceIntoOneNewLibrary) {
  const std::string ddb = NewDevice("ddb");
  std::vector<std::string> data;
  for (int i = 0; i < 5; ++i) data.push_back(NewDevice("dp" + std::to_string(i)));
  {
    LumoraLinuxStorageManager& m = NewManager();
    ASSERT_EQ(0, m.ProcessDDBBlkDev(ddb));
    for (const std::string& dev : data) ASSERT_EQ(0, m.ProcessDataPathBlkDev(dev));
    manager_.reset();
  }
  for (const std::string& dev : data) ASSERT_EQ(0, Sh({"umount", DataPath(dev)}));
  ASSERT_EQ(0, Sh({"umount", Ddb(ddb)}));
  UseMediaDatabase(work_ + "/media-again.db");
  const std::string failing = data[2];
  runner_->ClearCalls();
  FailNext("mount", DataPath(failing));

  pbba::ActivationOptions options = Activation(4);
  options.devices = data;
  options.devices.push_back(ddb);
  const pbba::ActivationReport report = pbba::Activate(options);

  // Every device, and the fstab line of the refused one as missing.
  std::string listing;
  for (const pbba::ActivatedDevice& d : report.devices) {
    listing += d.device + " " + pbba::ActivationOutcomeName(d.outcome) + " " + d.mountPath + ": " +
               d.reason + "\n";
  }
  ASSERT_EQ(report.devices.size(), data.size() + 2) << listing;
  EXPECT_EQ(report.devices[0].device, ddb) << "DDB devices first";
  EXPECT_EQ(report.devices.back().outcome, pbba::ActivationOutcome::kMissing);
  EXPECT_EQ(report.devices.back().mountPath, DataPath(failing));
  std::map<std::string, int64_t> registered;  // mount path -> disk device id
  for (const auto& p : MountPaths()) {
    EXPECT_TRUE(registered.emplace(p.name, p.foreignAgentId).second) << "twice: " << p.name;
  }
  EXPECT_EQ(Libraries().size(), 1u);
  for (const pbba::ActivatedDevice& d : report.devices) {
    SCOPED_TRACE(d.device);
    if (d.outcome == pbba::ActivationOutcome::kMissing) continue;
    if (d.device == ddb) {
      EXPECT_EQ(d.outcome, pbba::ActivationOutcome::kStampedAgain) << d.reason;
      continue;
    }
    if (d.device == failing) {
      EXPECT_EQ(d.outcome, pbba::ActivationOutcome::kRefused);
      EXPECT_EQ(registered.count(DataPath(d.device)), 0u);
      continue;
    }
    EXPECT_EQ(d.outcome, pbba::ActivationOutcome::kStampedAgain) << d.reason;
    EXPECT_EQ(MountOf(d.device).first, DataPath(d.device));
    ASSERT_EQ(registered.count(DataPath(d.device)), 1u);
    std::string stamped = ReadAll(DataPath(d.device) + "/.ZnrkLumora/DeviceId");
    stamped.erase(stamped.find_last_not_of(" \n") + 1);
    EXPECT_EQ(stamped, std::to_string(registered[DataPath(d.device)]));
    EXPECT_EQ(1, CountFstabLines(DataPath(d.device)));
  }
  EXPECT_EQ(0, Runs("mkfs"));
}

INSTANTIATE_TEST_SUITE_P(Jobs, ActivationE2E, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "jobs" + std::to_string(info.param);
                         });

}  // namespace
