// Every message of the discovery records with its function name and level:
// failures go to Error, progress to level 0. Readers of the shared log sort
// by both, so a line at the wrong level or under the wrong name is a fault
// even when its text is right.
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include <pbba/discovery/StorageExplorer.h>

#include "tests/discovery/discovery_test_util.h"

namespace pbba::test {
namespace {

// Drives disk, volume and explorer records through success and failure against a scripted machine,
// then looks for the log lines each action must leave. A table pairs an action with its expected
// lines, and one loop runs the table. All cases share the fixture's configuration directory, SCSI
// devices, command rules, discovery tables and log, so the loop rebuilds or clears these before
// each action. A case passes when each expected line appears somewhere in the log; order, repeats
// and further lines are not checked.
struct Expected {
  const char* function;
  int level;
  std::string message;
};

// The record's own lines; the store's many detail lines are left out.
std::string Render(const std::vector<LogLine>& lines) {
  std::ostringstream out;
  for (const LogLine& line : lines) {
    // rfind with start position 0 can match only at the beginning, so this is a prefix test:
    // "CfgFileInterface::X" is skipped, "Disk::Disk" is kept.
    if (line.function.rfind("CfgFileInterface::", 0) == 0) continue;
    out << "  " << line.function << " [" << line.level << "] " << line.message << "\n";
  }
  return out.str();
}

// One disk, sdb, and one map, mpatha. The table's expected texts quote these names, so a change
// here has to be carried into the cases.
class DiscoveryMessagesTest : public DiscoveryTest {
 protected:
  // Runs more than once per test: the framework calls it first, then the loop calls it again for
  // each case. Everything added here must therefore be cleared by the loop beforehand.
  void SetUp() override {
    SetRelease("Red Hat Enterprise Linux Server release 6.7 (Santiago)\n");
    scsi.AddDevice(
        Device("/dev/sdb", "7:0:0:1", "NETAPP", "INF-01-00", "SV1", Hex("00830002aabb")));
    runner.On("dmidecode", {0, "ABC123\n", ""});
    runner.On("dmsetup", {0, "mpatha\n", ""});
    runner.On("multipath -l mpatha", {0, ReadFile(DataFile("multipath-l-rhel67.txt")), ""});
  }

  // The ASSERT leaves only this helper, not the calling case, so a missing device is reported and
  // the case still goes on.
  void Fault(int opcode) {
    ScriptedScsiDevice* device = scsi.FindDevice("/dev/sdb");
    ASSERT_NE(nullptr, device);
    device->faults[opcode] = ScriptedScsiDevice::Fault{};
  }

  // Builds a new record on each call, so the constructor's commands and log lines happen again
  // each time.
  Disk Discovered() {
    return Disk(dir.path(), 0755, "/dev/sdb", "7:0:0:1", "NETAPP", "INF-01-00", "SV1", "UUID",
                false, SCSI_TRANSPORT_SAS);
  }

  // A regular file where a record wants its directory.
  void Block(const std::string& name) { WriteFile(dir.Join(name), "x"); }
};

TEST_F(DiscoveryMessagesTest, FunctionLevelAndText) {
  // Stays valid through the whole table because the loop deletes and recreates the directory under
  // the same path.
  const std::string cfg = dir.path();
  const char* kSerialCommand = "dmidecode -t 1 | grep  -e 'Serial Number' | awk '{print $3}'";
  struct Case {
    const char* what;
    // The actions capture locals by reference, which works because the table and the loop that
    // runs it live in the same function.
    std::function<void()> run;
    // Built with the table, before the first action runs, so it can hold only text known by then,
    // such as cfg.
    std::vector<Expected> expected;
  } cases[] = {
      {"disk whose capacity command throws",
       [&] {
         Fault(0x9e);
         Discovered();
       },
       {{"Disk::Disk", kLogErrorLevel,
         "Failed to extract capacity information for the disk device [/dev/sdb]"}}},
      {"disk whose identification command throws",
       [&] {
         Fault(0x12);
         Discovered();
       },
       {{"Disk::Disk", kLogErrorLevel, "Failed to extract UID for disk device [/dev/sdb]"}}},
      {"disk dumped and read back",
       [&] {
         Discovered().DumpParams();
         // This record is given only the short name; the "/dev/sdb" in its message comes from the
         // snapshot, so the dump must come first.
         Disk read(cfg, 0755, "sdb");
         read.ExtractParams();
       },
       {{"Disk::DumpParams", 0, "Dumped all the information about Disk device: [/dev/sdb]"},
        {"Disk::ExtractParams", 0, "Extracted all the information about Disk device: [/dev/sdb]"}}},
      {"disk that cannot be dumped or read",
       [&] {
         // The file occupies the name of the record's directory, so creating the directory fails
         // with 17, EEXIST on Linux.
         Block("sdb");
         Discovered().DumpParams();
         // Uses sdc because nothing was dumped under that name, which makes the read fail on an
         // absent file.
         Disk read(cfg, 0755, "sdc");
         read.ExtractParams();
       },
       {{"Disk::DumpParams", kLogErrorLevel, "Failed to create directory [sdb] error [17]"},
        {"Disk::ExtractParams", kLogErrorLevel,
         "Failed to read information from file [sdc/device_path]"}}},
      {"volume discovered",
       [&] { Path(cfg, 0755, "mpatha", true); },
       {{"Path::ExtractPlatform", 0, "Determined that platform as RHEL6.7"},
        {"Path::Path", 0, "Will extract path information for [mpatha]"},
        {"Path::Path", 0,
         "Will execute command [multipath -l mpatha] to extract information about the "
         "multipath device [mpatha]"},
        // The sample output also lists sdc, which this machine does not have.
        {"Path::Path", kLogErrorLevel, "Failed to find the disk [/dev/sdc] in map."}}},
      {"volume output that does not parse",
       [&] {
         // The reply names mpatha although mpathb was asked for. The mismatch is logged and
         // parsing goes on, so the two malformed lines after it add their own errors.
         runner.On("multipath -l mpathb", {0,
                                           "mpatha (x) dm-3 NETAPP,INF-01-00\n"
                                           "len=20G\n"
                                           "  |- sdb\n",
                                           ""});
         Path(cfg, 0755, "mpathb", true);
       },
       {{"Path::Path", kLogErrorLevel,
         "Expected Device Path [mpathb] Discovered Device Path [mpatha (x) dm-3 "
         "NETAPP,INF-01-00]"},
        {"Path::Path", kLogErrorLevel, "Failed to parse the line [len=20G]"},
        {"Path::Path", kLogErrorLevel, "Failed to parse the line [  |- sdb]"}}},
      {"volume whose command cannot start",
       [&] {
         runner.On("multipath -l mpathc", {0, "", "", /*cannotStart=*/true});
         Path(cfg, 0755, "mpathc", true);
       },
       {{"Path::Path", kLogErrorLevel, "Failed to run the command [multipath -l mpathc]"}}},
      {"volume without disks",
       [&] {
         // Works without another table reset because the loop has just emptied the tables and no
         // record has enumerated disks yet.
         scsi.Clear();
         Path(cfg, 0755, "mpatha", true);
       },
       {{"Path::Path", kLogErrorLevel, "Failed to enumerate disks on the system"}}},
      {"volume that cannot be dumped or read",
       [&] {
         Path volume(cfg, 0755, "mpatha", true);
         Block("mpatha");
         volume.DumpParams();
         // With false as last argument the record runs no discovery and waits for ExtractParams.
         Path read(cfg, 0755, "mpathz", false);
         read.ExtractParams();
       },
       {{"Path::DumpParams", kLogErrorLevel, "Failed to create directory [mpatha] error [17]"},
        {"Path::ExtractParams", kLogErrorLevel,
         "Failed to read information from file [mpathz/path_name]"}}},
      {"volume dumped twice",
       [&] {
         Path volume(cfg, 0755, "mpatha", true);
         volume.DumpParams();
         volume.DumpParams();
       },
       {{"Path::DumpParams", kLogErrorLevel,
         "Failed to create symbolic link [" + cfg + "/mpatha/sdb]"}}},
      {"explorer discovered and asked",
       [&] {
         StorageExplorer explorer(cfg, 0755);
         // Disks are looked up by full device path, so the short name is not found although
         // /dev/sdb exists.
         explorer.IsSSDDisk("sdb");
         explorer.IsPartOfVolume("/dev/sdb");
         explorer.IsPartOfVolume("/dev/sdq");
       },
       {{"StorageExplorer::StorageExplorer", 0, "Determined that platform as RHEL6.7"},
        {"StorageExplorer::StorageExplorer", 0,
         std::string("Will use command [") + kSerialCommand +
             "] for extracting BIOS serial number"},
        {"StorageExplorer::IsSSDDisk", 0, "Disk [sdb] is not found in list of disk devices"},
        {"StorageExplorer::IsPartOfVolume", 0, "Disk [/dev/sdb] is present in volume [mpatha]"},
        {"StorageExplorer::IsPartOfVolume", 0, "Disk [/dev/sdq] is not part of any volume"}}},
      {"explorer whose commands cannot start",
       [&] {
         // The rule is used up by the first explorer, so the next one does not meet this failure.
         runner.On("multipathd", {0, "", "", /*cannotStart=*/true}, /*once=*/true);
         StorageExplorer noVolumes(cfg, 0755);
         // The first explorer has already filled the tables; without this reset, clearing the
         // devices would go unnoticed.
         pbba::detail::ResetDiscoveryTablesForTesting();
         scsi.Clear();
         StorageExplorer noDisks(cfg, 0755);
         runner.ClearRules();  // the fixture's dmidecode rule would answer first
         runner.On("dmidecode", {0, "", "", /*cannotStart=*/true});
         StorageExplorer nothing(cfg, 0755);
       },
       {{"StorageExplorer::StorageExplorer", kLogErrorLevel,
         "Failed to run the command [multipathd]"},
        {"StorageExplorer::StorageExplorer", kLogErrorLevel,
         "Failed to enumerate disks on the system"},
        {"StorageExplorer::StorageExplorer", kLogErrorLevel,
         std::string("Failed to run the command [") + kSerialCommand + "]"}}},
      {"explorer snapshot that cannot be written or read",
       [&] {
         StorageExplorer explorer(cfg, 0755);
         // A directory under the snapshot file's name makes the write fail.
         ASSERT_EQ(0, ::mkdir(dir.Join("bios_serial_num").c_str(), 0755));
         explorer.DumpParams();
         TempDir empty{"pbba-empty"};
         StorageExplorer other(empty.path(), 0755);
         other.ExtractParams();
       },
       {{"StorageExplorer::DumpParams", kLogErrorLevel,
         "Failed to write information to file [bios_serial_num]"},
        {"StorageExplorer::ExtractParams", kLogErrorLevel,
         "Failed to read information from file [bios_serial_num]"}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(dir.path());
    ASSERT_EQ(0, ::mkdir(dir.path().c_str(), 0755));
    scsi.Clear();
    // Earlier rules win, so leftovers from the previous case would answer ahead of those SetUp
    // adds.
    runner.ClearRules();
    SetUp();
    pbba::detail::ResetDiscoveryTablesForTesting();
    // Comes last so that lines logged during preparation cannot satisfy an expectation.
    log.Clear();
    c.run();
    const std::vector<LogLine> lines = log.Lines();
    for (const Expected& e : c.expected) {
      bool found = false;
      for (const LogLine& line : lines) {
        found = found ||
                (line.function == e.function && line.level == e.level && line.message == e.message);
      }
      // EXPECT rather than ASSERT, so one run reports every missing line of a case.
      EXPECT_TRUE(found) << "missing: " << e.function << " [" << e.level << "] " << e.message
                         << "\nlogged:\n"
                         << Render(lines);
    }
  }
}

}  // namespace
}  // namespace pbba::test
