// pbba::Activate on the simulated appliance. First with fake mount tables,
// device nodes and content probe, so that no device is staged: what it
// expects before discovery, what changed since the last known
// configuration, and the layout's fstab lines that no device took. Then on
// simulated disks that it stages and mounts (ActivateOnDisks, sandbox
// only): the first boot after the set-up, one staging per device, DDB
// devices first, renamed and refused stamps, foreign disks. (Activation on
// real loop devices is in tests/e2e/provisioning_test.cc.)
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pbba/discovery/StorageExplorer.h>
#include <pbba/linux/Activation.h>
#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/platform/DeviceNodes.h>
#include <pbba/platform/MediaConfig.h>
#include <pbba/platform/SystemPaths.h>
#include <pbba/platform/ZnMntParser.h>
#include <pbba/platform/ZnProcess.h>

#include "discovery/DiscoveryDetail.h"
#include "sim/Appliance.h"
#include "support/ApplianceIdentity.h"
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
      {nullptr, 5}, {"", 5},   {"0", 0},   {"60", 60}, {"3600", 3600},
      {"3601", 5},  {"-1", 5}, {"10s", 5}, {"abc", 5}, {"99999999999", 5},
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

namespace pbba::test {
namespace {

namespace fs = std::filesystem;

const char kInstance[] = "activate";
const char kNode[] = "node1";

// The disks' file systems and the mount table. mkfs empties a disk's
// directory and gives it the type; mount binds the directory of a disk
// that holds the type asked for at the mount path; umount undoes that.
// Every other command goes to the default runner (the appliance's scripts).
class SimulatedDisks : public CommandRunner, public MountTableReader {
 public:
  SimulatedDisks(const std::string& dir, FakeBlockDevProbe* probe) : dir_(dir), probe_(probe) {}
  ~SimulatedDisks() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
      ::umount2(it->GetMountPoint().c_str(), MNT_DETACH);
    }
  }

  // A disk without a file system.
  void AddDisk(const std::string& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    fs::create_directories(Store(device));
    types_[device] = "";
  }
  std::string Store(const std::string& device) const {
    return dir_ + "/" + fs::path(device).filename().string();
  }

  // Every mount, umount and mkfs command line, in order.
  std::vector<std::string> Commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  void ClearCommands() {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.clear();
    maxStaged_ = 0;
  }
  // The most staging mounts alive at once since the last ClearCommands.
  size_t MaxStaged() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return maxStaged_;
  }
  // Where device is mounted in the simulated table ("" when not).
  std::string MountOf(const std::string& device) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const ZnMntInfo& m : mounts_) {
      if (m.GetBackingDevice() == device) return m.GetMountPoint();
    }
    return "";
  }
  // The file systems of a and b trade places (the kernel named the disks
  // the other way round); both must be unmounted.
  void Swap(const std::string& a, const std::string& b) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string parked = dir_ + "/.swap";
    fs::rename(Store(a), parked);
    fs::rename(Store(b), Store(a));
    fs::rename(parked, Store(b));
    std::swap(types_[a], types_[b]);
    for (const std::string* d : {&a, &b}) {
      probe_->SetContent(
          *d, MakeContent(true, types_[*d], "", types_[*d].empty() ? "" : "filesystem", ""));
    }
  }
  // Unmounts everything: the machine went down.
  void Reboot() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
      ::umount2(it->GetMountPoint().c_str(), MNT_DETACH);
    }
    mounts_.clear();
  }

  int Run(const std::vector<std::string>& argv, const std::string& stdinText, std::string* out,
          std::string* err) override {
    const std::string program = argv.empty() ? "" : argv[0];
    if (program != "mount" && program != "umount" && program != "mkfs") {
      return DefaultCommandRunner()->Run(argv, stdinText, out, err);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(ShellQuote(argv));
    std::string type;
    std::vector<std::string> operands;
    for (size_t i = 1; i < argv.size(); ++i) {
      if (argv[i] == "-t" && i + 1 < argv.size()) {
        type = argv[++i];
      } else if (argv[i] == "-o" && i + 1 < argv.size()) {
        ++i;
      } else {
        operands.push_back(argv[i]);
      }
    }
    if (program == "mkfs" && operands.size() == 1 && types_.count(operands[0]) != 0) {
      std::error_code ec;
      fs::remove_all(Store(operands[0]), ec);
      fs::create_directories(Store(operands[0]));
      types_[operands[0]] = type;
      probe_->SetContent(operands[0], MakeContent(true, type, "", "filesystem", ""));
      return 0;
    }
    if (program == "mount" && operands.size() == 2) {
      const auto disk = types_.find(operands[0]);
      if (disk == types_.end() || disk->second.empty() || disk->second != type) {
        if (err != nullptr) *err = "mount: wrong fs type or no such device";
        return 32;
      }
      if (::mount(Store(operands[0]).c_str(), operands[1].c_str(), nullptr, MS_BIND, nullptr) !=
          0) {
        if (err != nullptr) *err = std::string("mount: ") + std::strerror(errno);
        return 32;
      }
      mounts_.push_back(MakeMntInfo(operands[0], operands[1], type));
      const size_t staged = std::count_if(mounts_.begin(), mounts_.end(), [](const ZnMntInfo& m) {
        return m.GetMountPoint().find("_Staging") != std::string::npos;
      });
      maxStaged_ = std::max(maxStaged_, staged);
      return 0;
    }
    if (program == "umount" && operands.size() == 1) {
      for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
        if (it->GetMountPoint() != operands[0]) continue;
        ::umount2(operands[0].c_str(), 0);
        mounts_.erase(std::next(it).base());
        return 0;
      }
      if (err != nullptr) *err = "umount: " + operands[0] + ": not mounted";
      return 32;
    }
    return 1;
  }
  int RunShell(const std::string& commandLine, std::string* out, std::string* err) override {
    return DefaultCommandRunner()->RunShell(commandLine, out, err);
  }
  std::unique_ptr<CommandPipe> OpenPipe(const std::string& commandLine) override {
    return DefaultCommandRunner()->OpenPipe(commandLine);
  }

  int Parse(const std::string& path, std::list<ZnMntInfo>* entries) override {
    if (path != sRunTimeMountPath) return DefaultMountTableReader()->Parse(path, entries);
    std::lock_guard<std::mutex> lock(mutex_);
    *entries = mounts_;
    return 0;
  }

 private:
  std::string dir_;
  FakeBlockDevProbe* probe_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> types_;  // device -> its file-system type
  std::list<ZnMntInfo> mounts_;
  std::vector<std::string> commands_;
  size_t maxStaged_ = 0;
};

// Activation that stages and mounts: an appliance of internal disks
// /dev/simdda, /dev/simddb, ..., whose file systems are directories of the
// test that a simulated mount command binds at the mount path (the mount
// table the library reads is the simulation's), a media configuration with
// this node, and a manager's directories. /etc/fstab, /DiskStorage and
// /DDBStorage are the real paths, so these cases run only in the sandbox
// (tests/e2e/sandbox-run), which gives the binary its own of each.
class ActivateOnDisks : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* sandbox = std::getenv("PBBA_SANDBOX");
    if (sandbox == nullptr || std::string(sandbox) != "1") {
      GTEST_SKIP() << "writes /etc/fstab and the layout directories: run it in "
                      "tests/e2e/sandbox-run";
    }
    // Discovery's disk tables are the process's: this appliance's disks only.
    detail::ResetDiscoveryTablesForTesting();
    sim::ApplianceDescription description;
    description.biosSerial = "SIM-ACTIVATE";
    for (int i = 0; i < 4; ++i) {
      sim::SimDisk disk;
      disk.path = Disk(i);
      disk.address = "0:0:" + std::to_string(i + 1) + ":0";
      disk.serial = "SIMACT" + std::to_string(i);
      description.disks.push_back(disk);
      nodes_.AddNode(Disk(i), 240, static_cast<uint32_t>(i));
      disks_.AddDisk(Disk(i));
    }
    appliance_ = std::make_unique<sim::Appliance>(description);
    appliance_->install();
    ASSERT_EQ("", CreateMediaConfig(kInstance, dir_ / "media.db", "vantor.test", kNode));
    ASSERT_TRUE(WriteFile("/etc/fstab", ""));
  }
  void TearDown() override {
    if (appliance_ != nullptr) appliance_->uninstall();
    SetMediaConfigLocation(kInstance, "");
    detail::ResetDiscoveryTablesForTesting();
  }

  static std::string Disk(int i) { return "/dev/simdd" + std::string(1, char('a' + i)); }

  std::unique_ptr<LumoraLinuxStorageManager> Manager() {
    auto mgr = std::make_unique<LumoraLinuxStorageManager>(dir_ / "current", dir_ / "lastknown",
                                                           dir_ / "delta", dir_ / "errors",
                                                           STORAGE_TYPE_LUMORA_LINUX);
    mgr->Initialize(kInstance, kNode, dir_ / "errors");
    return mgr;
  }

  ActivationOptions Options(int jobs) {
    ActivationOptions o;
    o.currentDir = dir_ / "current";
    o.lastKnownDir = dir_ / "lastknown";
    o.deltaDir = dir_ / "delta";
    o.errorDir = dir_ / "errors";
    o.instance = kInstance;
    o.nodeName = kNode;
    o.waitSeconds = 0;
    o.jobs = jobs;
    return o;
  }

  // A reboot onto a reinstalled root: nothing mounted, an empty fstab.
  void Reboot() {
    disks_.Reboot();
    ASSERT_TRUE(WriteFile("/etc/fstab", ""));
    disks_.ClearCommands();
  }

  std::string StampField(const std::string& device, const char* field) {
    std::string text = ReadFile(disks_.Store(device) + "/.ZnrkLumora/" + field);
    text.erase(text.find_last_not_of(" \n") + 1);
    return text;
  }

  static std::map<std::string, const ActivatedDevice*> ByDevice(const ActivationReport& r) {
    std::map<std::string, const ActivatedDevice*> out;
    for (const ActivatedDevice& d : r.devices) out[d.device] = &d;
    return out;
  }

  RecordingLogSink log_;
  ScopedLogSink logInstalled_{&log_};
  TempDir dir_{"pbba-activate"};
  FakeBlockDevProbe probe_;
  ScopedBlockDevProbe probeInstalled_{&probe_};
  FakeDeviceNodes nodes_;
  ScopedDeviceNodes nodesInstalled_{&nodes_};
  SimulatedDisks disks_{dir_.Join("disks"), &probe_};
  ScopedCommandRunner runnerInstalled_{&disks_};
  ScopedSeam<MountTableReader, &SetMountTableReader> mountsInstalled_{&disks_};
  std::unique_ptr<sim::Appliance> appliance_;
};

// The first boot after the set-up: the DDB device was stamped before the
// disk library existed, and the run that created the library completed its
// stamp, so every device comes back as it was left, the DDB device first.
TEST_F(ActivateOnDisks, FirstBootAfterSetUpRemountsEveryDevice) {
  {
    auto mgr = Manager();
    ASSERT_EQ(0, mgr->ProcessDDBBlkDev(Disk(0)));
    ASSERT_EQ(0, mgr->ProcessDataPathBlkDev(Disk(1)));
    ASSERT_EQ(0, mgr->ProcessDataPathBlkDev(Disk(2)));
  }
  EXPECT_NE(StampField(Disk(0), "LibraryId"), "0") << "completed when the library was created";
  Reboot();

  for (int jobs : {1, 3}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    const ActivationReport report = Activate(Options(jobs));
    ASSERT_EQ(report.devices.size(), 3u);
    EXPECT_EQ(report.devices[0].device, Disk(0)) << "DDB devices first";
    for (const ActivatedDevice& d : report.devices) {
      SCOPED_TRACE(d.device);
      EXPECT_EQ(ActivationOutcomeName(d.outcome), std::string("remounted")) << d.reason;
      EXPECT_EQ(disks_.MountOf(d.device), d.mountPath);
    }
    EXPECT_FALSE(report.NeedsAttention());
    Reboot();
  }
}

// Each stamped device is staged once, read once and then mounted at its
// path: two mounts per device, no format, and the DDB device is mounted at
// its path before any DataPath device is.
TEST_F(ActivateOnDisks, StagesEachDeviceOnceAndMountsTheDDBDeviceFirst) {
  {
    auto mgr = Manager();
    ASSERT_EQ(0, mgr->ProcessDDBBlkDev(Disk(0)));
    for (int i = 1; i < 4; ++i) ASSERT_EQ(0, mgr->ProcessDataPathBlkDev(Disk(i)));
  }
  Reboot();
  const ActivationReport report = Activate(Options(4));
  ASSERT_EQ(report.devices.size(), 4u);
  std::vector<std::string> commands = disks_.Commands();
  size_t firstDataPath = commands.size(), ddb = commands.size();
  for (size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(commands[i].rfind("mkfs", 0), std::string::npos) << commands[i];
    if (commands[i].find(" /DiskStorage/simdd") != std::string::npos &&
        commands[i].find("_Staging") == std::string::npos && commands[i].rfind("mount", 0) == 0) {
      firstDataPath = std::min(firstDataPath, i);
    }
    if (commands[i].find(" /DDBStorage/simdda") != std::string::npos) ddb = i;
  }
  EXPECT_LT(ddb, firstDataPath);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(Disk(i));
    const std::string staging = "/DiskStorage/simdd" + std::string(1, char('a' + i)) + "_Staging";
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                            [&](const std::string& c) {
                              return c.rfind("mount ", 0) == 0 &&
                                     c.find(" " + staging) != std::string::npos;
                            }),
              1);
  }
}

// A run works on `jobs` devices at once: no more staging mounts are alive
// at once than that, each device's content is probed once, and every
// device still comes back, the DDB device first in the report.
TEST_F(ActivateOnDisks, StagesNoMoreDevicesAtOnceThanJobsAndProbesEachOnce) {
  {
    auto mgr = Manager();
    ASSERT_EQ(0, mgr->ProcessDDBBlkDev(Disk(0)));
    for (int i = 1; i < 4; ++i) ASSERT_EQ(0, mgr->ProcessDataPathBlkDev(Disk(i)));
  }
  Reboot();
  for (int jobs : {1, 2, 3}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    const size_t probesBefore = probe_.ContentProbes().size();
    const ActivationReport report = Activate(Options(jobs));
    ASSERT_EQ(report.devices.size(), 4u);
    EXPECT_EQ(report.devices[0].device, Disk(0));
    for (const ActivatedDevice& d : report.devices) {
      EXPECT_EQ(ActivationOutcomeName(d.outcome), std::string("remounted")) << d.device;
    }
    EXPECT_LE(disks_.MaxStaged(), static_cast<size_t>(jobs));
    if (jobs == 1) {
      // One worker: each device is mounted at its path before the next one
      // is staged.
      const std::vector<std::string> commands = disks_.Commands();
      ASSERT_EQ(commands.size(), 12u);
      for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(Disk(i));
        const std::string name = "simdd" + std::string(1, char('a' + i));
        const std::string path = (i == 0 ? "/DDBStorage/" : "/DiskStorage/") + name;
        EXPECT_EQ(commands[3 * i].rfind("mount ", 0), 0u) << commands[3 * i];
        EXPECT_NE(commands[3 * i].find(" /DiskStorage/" + name + "_Staging"), std::string::npos);
        EXPECT_EQ(commands[3 * i + 1], "umount /DiskStorage/" + name + "_Staging");
        EXPECT_EQ(commands[3 * i + 2].rfind("mount ", 0), 0u) << commands[3 * i + 2];
        EXPECT_EQ(commands[3 * i + 2].substr(commands[3 * i + 2].size() - path.size()), path);
      }
    }
    const std::vector<std::string> all = probe_.ContentProbes();
    std::vector<std::string> probed(all.begin() + static_cast<long>(probesBefore), all.end());
    std::sort(probed.begin(), probed.end());
    EXPECT_THAT(probed, ::testing::ElementsAre(Disk(0), Disk(1), Disk(2), Disk(3)));
    Reboot();
  }
}

// A stamp valid in everything but its Name (the kernel numbered the disks
// differently when it was provisioned) keeps the device at the mount path
// its stamp and registration name, its fstab line naming the device as it
// is now; nothing is registered or stamped again. A stamp that names a
// mount path of another role is refused and mounted at no layout path.
TEST_F(ActivateOnDisks, ARenamedDeviceStaysAtItsStampedPath) {
  {
    auto mgr = Manager();
    ASSERT_EQ(0, mgr->ProcessDDBBlkDev(Disk(0)));
    ASSERT_EQ(0, mgr->ProcessDataPathBlkDev(Disk(1)));
    ASSERT_EQ(0, mgr->ProcessDataPathBlkDev(Disk(2)));
  }
  Reboot();
  disks_.Swap(Disk(1), Disk(2));
  disks_.Swap(Disk(0), Disk(3));
  ASSERT_TRUE(WriteFile(disks_.Store(Disk(3)) + "/.ZnrkLumora/MountPath", "/DiskStorage/simdda"));
  const std::string idOfC = StampField(Disk(1), "DeviceId");

  const ActivationReport report = Activate(Options(2));
  // Three staged devices, none of which can go on before every stamp is
  // known: each waits unmounted.
  EXPECT_LE(disks_.MaxStaged(), 2u);
  auto by = ByDevice(report);
  ASSERT_EQ(report.devices.size(), 3u);
  EXPECT_EQ(by.count(Disk(0)), 0u) << "a blank disk is not reported";
  const std::string fstab = ReadFile("/etc/fstab");
  for (const auto& [device, stamped] :
       {std::make_pair(Disk(1), Disk(2)), std::make_pair(Disk(2), Disk(1))}) {
    SCOPED_TRACE(device);
    ASSERT_EQ(by.count(device), 1u);
    const ActivatedDevice& d = *by[device];
    const std::string path = "/DiskStorage/" + fs::path(stamped).filename().string();
    EXPECT_EQ(ActivationOutcomeName(d.outcome), std::string("renamed")) << d.reason;
    EXPECT_EQ(d.stampName, stamped);
    EXPECT_EQ(d.mountPath, path);
    EXPECT_EQ(disks_.MountOf(device), path);
    EXPECT_EQ(StampField(device, "Name"), stamped) << "the stamp is left as it was";
    EXPECT_NE(fstab.find(device + "      " + path + " "), std::string::npos) << fstab;
  }
  EXPECT_EQ(StampField(Disk(1), "DeviceId"), idOfC);

  ASSERT_EQ(by.count(Disk(3)), 1u);
  const ActivatedDevice& refused = *by[Disk(3)];
  EXPECT_EQ(ActivationOutcomeName(refused.outcome), std::string("refused"));
  EXPECT_NE(refused.reason.find("/DiskStorage/simdda"), std::string::npos) << refused.reason;
  EXPECT_EQ(disks_.MountOf(Disk(3)).find("/DDBStorage/"), std::string::npos);
  EXPECT_NE(disks_.MountOf(Disk(3)), "/DiskStorage/simdda");
  EXPECT_TRUE(report.NeedsAttention());
}

// A disk without our file system, or with it and no stamp, is left as it
// was found and not reported; a layout line of /etc/fstab that no device
// takes is reported missing.
TEST_F(ActivateOnDisks, LeavesForeignDisksAloneAndReportsMissingLines) {
  {
    auto mgr = Manager();
    ASSERT_EQ(0, mgr->ProcessDDBBlkDev(Disk(0)));
  }
  Reboot();
  std::string out, err;
  ASSERT_EQ(0, disks_.Run({"mkfs", "-t", "ext4", Disk(3)}, "", &out, &err));
  ASSERT_TRUE(WriteFile(disks_.Store(Disk(3)) + "/theirs.txt", "not ours"));
  ASSERT_TRUE(WriteFile("/etc/fstab", "/dev/simddx /DiskStorage/simddx ext4 defaults 0 0\n"));

  const ActivationReport report = Activate(Options(1));
  ASSERT_EQ(report.devices.size(), 2u);
  EXPECT_EQ(report.devices[0].device, Disk(0));
  EXPECT_EQ(report.devices[1].device, "/dev/simddx");
  EXPECT_EQ(report.devices[1].outcome, ActivationOutcome::kMissing);
  EXPECT_EQ(report.devices[1].reason, "no such device");
  EXPECT_EQ(disks_.MountOf(Disk(3)), "") << "unmounted from its staging path again";
  EXPECT_EQ(ReadFile(disks_.Store(Disk(3)) + "/theirs.txt"), "not ours");
}

}  // namespace
}  // namespace pbba::test
