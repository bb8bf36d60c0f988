// Storage explorer on the simulated appliance: discovery with the real
// pipelines, snapshot round trip, read-back rules, lookups and comparison.
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <pbba/discovery/StorageExplorer.h>

#include "sim/Appliance.h"
#include "tests/discovery/discovery_test_util.h"

namespace pbba::test {
namespace {

using pbba::sim::Appliance;
using pbba::sim::ApplianceDescription;

// Everything real except the hardware: commands run (the appliance's
// scripts first on PATH), the block-device probe reads the simulated sysfs.
class ExplorerTest : public DiscoveryTest {
 protected:
  ExplorerTest() : real(DefaultCommandRunner()), installedReal(&real), defaultProbe(nullptr) {}

  // Resets the discovery tables before the new appliance goes in, so that nothing an earlier
  // discovery left there carries over to this machine. The caller keeps the returned pointer for
  // as long as it runs discovery, and lets an older appliance go before it installs the next one.
  std::unique_ptr<Appliance> Install(const ApplianceDescription& description) {
    pbba::detail::ResetDiscoveryTablesForTesting();
    auto appliance = std::make_unique<Appliance>(description);
    appliance->install();
    return appliance;
  }
  static ApplianceDescription Testbed() {
    return ApplianceDescription::FromJson(ReadFile(DataFile("testbed-appliance.json")));
  }
  std::string Text(const TempDir& where, const std::string& name) {
    return ReadFile(where.Join(name));
  }

  // The order of these members matters: installedReal is given the address of real, so real has to
  // be built before it and destroyed after it.
  RecordingCommandRunner real;
  ScopedCommandRunner installedReal;
  ScopedBlockDevProbe defaultProbe;
};

// Checks the simulator itself: discovery parses this text, so the comparison is exact, down to the
// newlines. A command with nothing to say, such as a query for an unknown map, must print nothing
// at all.
TEST_F(ExplorerTest, SimulatedCommandsPrintWhatTheRealOnesPrinted) {
  auto appliance = Install(Testbed());
  struct Case {
    const char* command;
    std::string expected;
  } cases[] = {
      {"multipath -l mpatha", ReadFile(DataFile("multipath-l-mpatha.txt"))},
      {"dmsetup table", ReadFile(DataFile("dmsetup-table.txt"))},
      {"dmsetup table | grep multipath | awk '{print $1}' | cut -d ':' -f 1", "mpatha\nmpathb\n"},
      {"dmidecode -t 1 | grep  -e 'Serial Number' | awk '{print $3}'", "ABC123\n"},
      {"multipathd", ""},
      {"multipath -l nosuchmap", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    ZnProcess::system(c.command, &out, nullptr, 0, false);
    EXPECT_EQ(c.expected, out) << c.command;
  }
}

// Follows one discovery from the lookups through the commands it ran to the tree it dumps, so a
// failure in the later parts can be traced back to the earlier ones.
TEST_F(ExplorerTest, DiscoversTheTestbed) {
  auto appliance = Install(Testbed());
  StorageExplorer explorer(dir.path(), 0755);
  EXPECT_EQ("ABC123", explorer.getBiosSerialNumber());
  for (const char* disk :
       {"/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/sdd", "/dev/sde", "/dev/sdg"}) {
    EXPECT_TRUE(explorer.IsDiskPathPresent(disk)) << disk;
  }
  EXPECT_FALSE(explorer.IsDiskPathPresent("/dev/sdf"));  // SEAGATE behind a SAS host
  EXPECT_TRUE(explorer.IsVolumePresent("mpatha"));
  EXPECT_TRUE(explorer.IsVolumePresent("mpathb"));
  EXPECT_TRUE(explorer.IsSSDDisk("/dev/sdb"));
  EXPECT_FALSE(explorer.IsSSDDisk("/dev/sda"));
  // IsPartOfVolume returns just a yes or no; which volume matched is told in the log alone, hence
  // the log check after each call.
  EXPECT_TRUE(explorer.IsPartOfVolume("/dev/sdg"));
  EXPECT_TRUE(log.Contains("Disk [/dev/sdg] is present in volume [mpathb]"));
  EXPECT_FALSE(explorer.IsPartOfVolume("/dev/sdb"));
  EXPECT_TRUE(log.Contains("Disk [/dev/sdb] is not part of any volume"));
  EXPECT_TRUE(
      log.Contains("Will use command [dmidecode -t 1 | grep  -e 'Serial Number' | awk "
                   "'{print $3}'] for extracting BIOS serial number"));

  // The whole vector is compared, so order and number count: serial number first, then multipathd,
  // then the list of maps, then one multipath query for each map that list named. An added or
  // repeated command fails here.
  std::vector<std::string> pipes;
  for (const CommandCall& call : real.Calls()) pipes.push_back(call.commandLine);
  EXPECT_EQ((std::vector<std::string>{
                "dmidecode -t 1 | grep  -e 'Serial Number' | awk '{print $3}'", "multipathd",
                "dmsetup table | grep multipath | awk '{print $1}' | cut -d ':' -f 1",
                "multipath -l mpatha", "multipath -l mpathb"}),
            pipes);
  // Two commands per disk of the machine, then again per volume member.
  EXPECT_EQ(2u * (7 + 4), appliance->scsi().commandsSent());

  // ReadTree maps each path under the directory to its content, and shows a symbolic link as "->
  // target". A volume's members are links to the disks' directories beside it, as in /mpatha/sda
  // giving ../sda.
  ASSERT_EQ(0, explorer.DumpParams());
  std::map<std::string, std::string> tree = ReadTree(dir.path());
  EXPECT_EQ("ABC123", tree["/bios_serial_num"]);
  EXPECT_EQ("-> ../sda", tree["/mpatha/sda"]);
  EXPECT_EQ("-> ../sdc", tree["/mpatha/sdc"]);
  EXPECT_EQ("dm-1", tree["/mpathb/dev_mapper_name"]);
  EXPECT_EQ("2.0G", tree["/mpathb/size"]);
  EXPECT_EQ("0200000a5356313233343536373801030008500a09800aabbc016194000400000001",
            tree["/sda/uid"]);
  EXPECT_EQ("Internal", tree["/sda/scsi_transport_type"]);
  EXPECT_EQ("SAS", tree["/sde/scsi_transport_type"]);
  EXPECT_EQ("1", tree["/sdb/is_ssd_drive"]);
  EXPECT_EQ("none", tree["/sdb/disk_scheduler"]);
  EXPECT_EQ("1", tree["/sda/trim_supported"]);
  EXPECT_EQ("4194304", tree["/sda/num_blocks"]);
  EXPECT_EQ("5", tree["/sda/scsi_version"]);
  // Asked with count() because operator[] would insert an empty entry for the path, which would
  // then turn up in the rendered listing below.
  EXPECT_EQ(0u, tree.count("/sdf"));
  // The whole tree against the golden listing (PBBA_UPDATE_GOLDEN=1 rewrites it).
  std::string rendered;
  // The map is sorted by path, so the listing comes out in the same order on every run.
  for (const auto& entry : tree) rendered += entry.first + "\t" + entry.second + "\n";
  // Any value of the variable turns this on, even an empty one. The golden file is then written
  // before it is read, so the comparison below holds by construction.
  if (getenv("PBBA_UPDATE_GOLDEN") != nullptr) {
    WriteFile(DataFile("testbed-snapshot.txt"), rendered);
  }
  EXPECT_EQ(ReadFile(DataFile("testbed-snapshot.txt")), rendered);
}

// The real-kernel stage ran the library in a Linux guest and kept what it
// wrote; the same disks simulated from the bytes they sent give the same
// snapshot and, after a LUN swap, the same delta files.
TEST_F(ExplorerTest, SimulatedGuestWritesWhatTheRealGuestWrote) {
  // A function rather than one shared object, so that the second boot starts from an unchanged
  // description.
  auto guest = [] {
    return ApplianceDescription::FromJson(ReadFile(DataFile("vm-guest-appliance.json")));
  };
  {
    // The inner scope ends the first boot's appliance before the second is installed. The snapshot
    // in dir outlives it and serves as the last known state further down.
    auto appliance = Install(guest());
    struct Captured {
      const char* command;
      const char* file;
    } outputs[] = {{"multipath -l mpatha", "multipath-l-mpatha.stdout"},
                   {"dmsetup table", "dmsetup-table.txt"}};
    // The command output is compared before the library runs, so a difference in its input is told
    // apart from a difference in what it makes of that input.
    for (const Captured& c : outputs) {
      std::string out;
      ZnProcess::system(c.command, &out, nullptr, 0, false);
      EXPECT_EQ(ReadFile(DataFile(std::string("vm-captured/") + c.file)), out) << c.command;
    }
    StorageExplorer explorer(dir.path(), 0755);
    ASSERT_EQ(0, explorer.DumpParams());
    EXPECT_EQ(ReadTree(DataFile("vm-captured/snapshot")), ReadTree(dir.path()));
  }

  // Second boot: sdd's LUN is gone, the HITACHI disk moved up to sdd and a
  // new NETAPP LUN is sde.
  ApplianceDescription swapped = guest();
  // Index 3 is sdd. Once it is erased the following disk slides into index 3, which is why the
  // next line renames disks[3] and has to come after the erase.
  swapped.disks.erase(swapped.disks.begin() + 3);
  swapped.disks[3].path = "/dev/sdd";
  // The new LUN starts as a copy of the first disk and so shares its vendor, model and size. Path,
  // address, serial and identifiers are then replaced, since disks are told apart by UID.
  pbba::sim::SimDisk lun = swapped.disks[0];
  lun.path = "/dev/sde";
  lun.address = "2:0:2:0";
  lun.serial = "SV0C000003";
  // The copied identification data belongs to the first disk. It is dropped so that the new LUN is
  // described by the designators set below.
  lun.vpd83.clear();
  pbba::sim::SimDesignator vendor;
  vendor.codeSet = 2;
  vendor.type = 0;
  vendor.value.assign(lun.serial.begin(), lun.serial.end());
  pbba::sim::SimDesignator naa;
  naa.value = Hex("500a098000000c03");
  lun.designators = {vendor, naa};
  swapped.disks.push_back(lun);
  auto appliance = Install(swapped);
  TempDir live("pbba-live");
  TempDir delta("pbba-delta");
  StorageExplorer current(live.path(), 0755);
  // The constructor discovers the machine as it is now, so at this point known equals current.
  // ExtractParams then replaces its disks and volumes with those of the first boot, read from dir.
  StorageExplorer known(dir.path(), 0755);
  ASSERT_EQ(0, known.ExtractParams());
  EXPECT_EQ(0, current.Compare(known, delta.path(), 0755));
  EXPECT_EQ(ReadTree(DataFile("vm-captured/delta-lun-swap")), ReadTree(delta.path()));
}

TEST_F(ExplorerTest, SnapshotRoundTripGivesIdenticalTrees) {
  auto appliance = Install(ApplianceDescription::Generate(24, 6));
  StorageExplorer live(dir.path(), 0755);
  ASSERT_EQ(0, live.DumpParams());
  std::map<std::string, std::string> first = ReadTree(dir.path());
  // One serial number file, 17 entries for each of the 24 disks and 10 for each of the 6 volumes:
  // 1 + 408 + 60 = 469. A new key in a disk or volume record changes these factors.
  EXPECT_EQ(1 + 24 * 17 + 6 * 10u, first.size());

  StorageExplorer read(dir.path(), 0755);
  ASSERT_EQ(0, read.ExtractParams());
  TempDir again("pbba-again");
  // Turns the next dump to another directory. Without it the records would be written back over
  // the snapshot they came from and there would be nothing to compare.
  EXPECT_EQ(0, read.SetNewCfgDir(again.path(), 0755));
  ASSERT_EQ(0, read.DumpParams());
  EXPECT_EQ(first, ReadTree(again.path()));
}

// Discovery goes step by step and a failing step ends it, keeping what came before. Without
// dmidecode there are neither disks nor volumes; without multipathd or dmsetup the serial number
// and the disks stay and just the volumes are missing.
TEST_F(ExplorerTest, FailedStepsKeepWhatWasFound) {
  struct Case {
    const char* command;
    const char* serial;
    bool disks;
    bool volumes;
  } cases[] = {
      {"dmidecode", "", false, false},
      {"multipathd", "ABC123", true, false},
      {"dmsetup", "ABC123", true, false},
  };
  auto appliance = Install(Testbed());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The log and the rules are cleared for each case, so that neither a message nor a failure
    // from the case before can decide this one.
    log.Clear();
    real.ClearRules();
    // The exit status in this answer is 0; it is the cannotStart flag that makes the step fail.
    real.On(c.command, {0, "", "", /*cannotStart=*/true});
    StorageExplorer explorer(dir.path(), 0755);
    EXPECT_EQ(c.serial, explorer.getBiosSerialNumber());
    EXPECT_EQ(c.disks, explorer.IsDiskPathPresent("/dev/sda"));
    EXPECT_EQ(c.volumes, explorer.IsVolumePresent("mpatha"));
    // The bracket is left open on purpose: the logged command line goes on after the program's
    // name, as in "dmidecode -t 1 | grep".
    EXPECT_TRUE(log.Contains(std::string("Failed to run the command [") + c.command,
                             "StorageExplorer::StorageExplorer"));
  }
  // With the rules gone the commands answer again, so the missing volumes below come from the
  // empty disk scan and not from a failing command.
  real.ClearRules();
  appliance->scsi().Clear();
  pbba::detail::ResetDiscoveryTablesForTesting();
  StorageExplorer noDisks(dir.path(), 0755);
  EXPECT_EQ("ABC123", noDisks.getBiosSerialNumber());
  EXPECT_FALSE(noDisks.IsVolumePresent("mpatha"));
  EXPECT_TRUE(log.Contains("Failed to enumerate disks on the system"));
}

TEST_F(ExplorerTest, SerialNumberIsTheLastLineAndNeedsRhel67) {
  ApplianceDescription description = Testbed();
  auto appliance = Install(description);
  real.On("dmidecode", {0, "FIRST\nSECOND\n", ""});
  StorageExplorer twoLines(dir.path(), 0755);
  EXPECT_EQ("SECOND", twoLines.getBiosSerialNumber());

  description.release = "SUSE Linux Enterprise Server 12 SP1";
  // Destroys the old appliance before the new one is installed. A plain assignment would build and
  // install the new one first and run the old one's destructor after it.
  appliance.reset();
  appliance = Install(description);
  // The dmidecode rule stays in place, so a serial number would still show up if that command were
  // run. Clearing the calls makes index 0 below the first call of the second discovery.
  real.ClearCalls();
  StorageExplorer other(dir.path(), 0755);
  EXPECT_EQ("", other.getBiosSerialNumber());
  EXPECT_TRUE(log.Contains("Will use command [] for extracting BIOS serial number"));
  EXPECT_EQ("", real.Calls().at(0).commandLine);
  // Off Red Hat 6.7 the header is not parsed: no device-mapper name or model.
  ASSERT_EQ(0, other.DumpParams());
  EXPECT_EQ("", Text(dir, "mpatha/dev_mapper_name"));
  EXPECT_EQ("2.0G", Text(dir, "mpatha/size"));
}

// A record that cannot be written fails the dump (a snapshot missing a disk
// must not pass for a whole one), and the records after it are still written.
TEST_F(ExplorerTest, DumpReportsTheFirstRecordThatCannotBeWritten) {
  auto appliance = Install(Testbed());
  struct Case {
    const char* blocked;  // made a regular file where the record's directory goes
    const char* written;  // a value of a later record, written all the same
  } cases[] = {
      {"sda", "sdb/uid"},
      {"sdg", "mpathb/size"},
      {"mpatha", "mpathb/size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked);
    // A fresh directory for each case, so the values checked below can only come from this case's
    // dump.
    TempDir snapshot("pbba-snap");
    // A directory cannot be made where a regular file has the same name, so exactly this record
    // fails, whoever runs the test.
    WriteFile(snapshot.Join(c.blocked), "in the way");
    StorageExplorer explorer(snapshot.path(), 0755);
    // Expected value first: this asks for a negative result. The two checks after it show that the
    // dump carried on past the failure.
    EXPECT_GT(0, explorer.DumpParams());
    EXPECT_NE("", Text(snapshot, c.written));
    EXPECT_EQ("ABC123", Text(snapshot, "bios_serial_num"));
  }
}

TEST_F(ExplorerTest, ReadBackSelectsDisksAndVolumesByName) {
  auto appliance = Install(Testbed());
  StorageExplorer live(dir.path(), 0755);
  TempDir snapshot("pbba-snap");
  {
    // A separate explorer writes the snapshot, so live still has its own directory and its full
    // discovery until it is pointed at the thinned snapshot below.
    StorageExplorer writer(snapshot.path(), 0755);
    ASSERT_EQ(0, writer.DumpParams());
  }
  // Leaves sda, sdb and mpatha. What live reports after the read must match that, which shows that
  // ExtractParams replaces the discovered lists instead of adding to them.
  for (const char* stale : {"sdc", "sdd", "sde", "sdg", "mpathb"}) {
    RemoveTree(snapshot.Join(stale));
  }
  WriteFile(snapshot.Join(".hidden"), "x");
  ASSERT_EQ(0, live.SetNewCfgDir(snapshot.path(), 0755));
  ASSERT_EQ(0, live.ExtractParams());
  EXPECT_TRUE(live.IsDiskPathPresent("/dev/sda"));
  EXPECT_TRUE(live.IsDiskPathPresent("/dev/sdb"));
  EXPECT_FALSE(live.IsDiskPathPresent("/dev/sdc"));
  EXPECT_TRUE(live.IsVolumePresent("mpatha"));
  EXPECT_FALSE(live.IsVolumePresent("mpathb"));
  EXPECT_FALSE(live.IsVolumePresent(".hidden"));
  // The member whose directory has gone is not dropped from the volume; it is kept with an empty
  // device path, and this lookup finds it.
  EXPECT_TRUE(live.IsPartOfVolume(""));  // mpatha's sdc link now dangles

  // Reading a snapshot depends on the serial number file. Without it ExtractParams fails and
  // leaves both lists empty, although sda and mpatha are still on disk, so a caller that ignores
  // the result compares against nothing.
  RemoveTree(snapshot.Join("bios_serial_num"));
  EXPECT_GT(0, live.ExtractParams());
  EXPECT_FALSE(live.IsDiskPathPresent("/dev/sda"));
  EXPECT_FALSE(live.IsVolumePresent("mpatha"));
  EXPECT_EQ("ABC123", live.getBiosSerialNumber());  // unchanged by the failed read
}

// DumpParams writes over what is there and does not clear the directory first, so the entry of a
// disk the machine no longer has survives.
TEST_F(ExplorerTest, DumpKeepsDirectoriesOfDisksThatWent) {
  auto appliance = Install(Testbed());
  WriteFile(dir.Join("sdz/device_path"), "/dev/sdz");
  StorageExplorer live(dir.path(), 0755);
  ASSERT_EQ(0, live.DumpParams());
  EXPECT_EQ("/dev/sdz", Text(dir, "sdz/device_path"));
}

TEST_F(ExplorerTest, Lookups) {
  ApplianceDescription description = Testbed();
  description.disks[0].ssd = true;                        // sda, member of mpatha
  description.volumes.push_back(description.volumes[0]);  // a second volume over sda
  description.volumes.back().name = "mpathc";
  auto appliance = Install(description);
  StorageExplorer explorer(dir.path(), 0755);
  // A volume is found by its bare name or by its /dev/mapper path, and an unknown volume counts as
  // not SSD. A disk, in contrast, needs its full path: sda is an SSD here, yet the bare name below
  // gives false.
  EXPECT_TRUE(explorer.IsSSDVolume("/dev/mapper/mpatha"));
  EXPECT_TRUE(explorer.IsSSDVolume("mpatha"));
  EXPECT_FALSE(explorer.IsSSDVolume("mpathb"));
  EXPECT_FALSE(explorer.IsSSDVolume("mpathz"));

  EXPECT_FALSE(explorer.IsSSDDisk("sda"));
  EXPECT_TRUE(log.Contains("Disk [sda] is not found in list of disk devices",
                           "StorageExplorer::IsSSDDisk"));
  // sda is now a member of both mpatha and mpathc; the log names the first of them.
  EXPECT_TRUE(explorer.IsPartOfVolume("/dev/sda"));
  EXPECT_TRUE(log.Contains("Disk [/dev/sda] is present in volume [mpatha]"));

  // An arbitrary start value, to show that a failed lookup leaves the caller's variable alone.
  uint32_t id = 12345;
  EXPECT_EQ(-2, explorer.GetVolumeUID("mpathz", &id));
  EXPECT_EQ(12345u, id);
  EXPECT_EQ(0, explorer.GetVolumeUID("mpathc", &id));
  Path* found = nullptr;
  // ASSERT rather than EXPECT, because found is dereferenced on the next line and is still null if
  // the volume is missing.
  ASSERT_TRUE(explorer.IsVolumePresent("mpathc", &found));
  EXPECT_EQ(found->GetPathID(), id);
  // This lookup goes by UID, not by path; the string is the one the testbed's sda/uid file holds.
  EXPECT_TRUE(explorer.IsDiskPresent(
      "0200000a5356313233343536373801030008500a09800aabbc016194000400000001"));
  // Every disk is followed by a space, the last one too, and the comparison table below expects
  // that same trailing space in the delta files.
  EXPECT_EQ("mpatha:/dev/sdb /dev/sdc ",
            explorer.CreateMissingDiskStr("mpatha", {"/dev/sdb", "/dev/sdc"}));
  EXPECT_EQ("mpatha:", explorer.CreateMissingDiskStr("mpatha", {}));
}

// ---------------------------------------------------------------- members

// Traits by kernel name, counting the probes; onProbe runs once each answer
// is taken and may change the machine for the probes after it.
class CountingProbe : public BlockDevProbe {
 public:
  BlockDevTraits ProbeTraits(const std::string& deviceName) override {
    // Works for a bare name as well: rfind then returns npos, and adding 1 wraps it to 0, so the
    // whole string is kept.
    const std::string name = deviceName.substr(deviceName.rfind('/') + 1);
    const int count = ++probes[name];
    // Copied before onProbe runs, because the hook may overwrite traits[name]; the current caller
    // must still get the old answer.
    const BlockDevTraits answer = traits[name];
    if (onProbe) onProbe(name, count);
    return answer;
  }
  BlockDevContent ProbeContent(const std::string&) override { return {}; }

  std::map<std::string, int> probes;
  std::map<std::string, BlockDevTraits> traits;
  std::function<void(const std::string&, int)> onProbe;
};

// A volume's member is a disk the same discovery probed a moment before:
// it still sends both SCSI commands, and takes the earlier probe's traits
// only when those commands name the same device again.
TEST_F(DiscoveryTest, MembersProbedAgainOnlyWhenTheDeviceChanged) {
  // The changes touch the identity, the size and the identification page one at a time. Each is
  // enough to make the member be probed a second time.
  struct Case {
    const char* what;
    // Run on sdb's first probe: what became of /dev/sdb before its member.
    std::function<void(ScriptedScsiDevice&)> change;
    int sdbProbes;
    bool volumeSsd;
  } cases[] = {
      {"the same device", nullptr, 1, true},
      {"another device under the name",
       [](ScriptedScsiDevice& d) { d.vpd83 = Hex("00830002eeff"); }, 2, false},
      {"the same device grown",
       [](ScriptedScsiDevice& d) { d.readCapacity16 = Capacity16(8388607, 512); }, 2, false},
      {"no identification page",
       [](ScriptedScsiDevice& d) {
         // With no identification page nothing shows that this is still the same device, so the
         // earlier traits are not reused.
         d.faults[0x12] = {ScriptedScsiDevice::Fault::kStatus, 2, ""};
       },
       2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pbba::detail::ResetDiscoveryTablesForTesting();
    scsi.Clear();
    runner.ClearRules();
    SetUpTwoPathHost("SV2");
    runner.On("dmidecode", {0, "ABC123\n", ""});
    runner.On("dmsetup", {0, "mpatha\n", ""});
    runner.On("multipath -l mpatha", {0, ReadFile(DataFile("multipath-l-rhel67.txt")), ""});
    // Declared inside the loop so that the counts start from zero for each case, and before
    // installed, which holds its address.
    CountingProbe counting;
    ScopedBlockDevProbe installed(&counting);
    // sdc is given no traits, so the volume's SSD answer rests on its sdb member alone.
    counting.traits["sdb"] = SsdTraits("none", 1, 6);
    counting.onProbe = [&](const std::string& name, int count) {
      // The machine changes once, right after sdb's first probe. The member's own probe, if there
      // is one, arrives with count 2 and sees the changed device.
      if (name != "sdb" || count != 1 || !c.change) return;
      c.change(*scsi.FindDevice("/dev/sdb"));
      counting.traits["sdb"] = BlockDevTraits{};  // the new device's: no SSD
    };
    // Leaves out whatever the setup sent. Two disks and two members at two commands each then make
    // the 8 expected below.
    scsi.resetCounters();

    StorageExplorer explorer(dir.path(), 0755);
    EXPECT_EQ(8u, scsi.commandsSent()) << "two commands per disk and again per member";
    EXPECT_EQ(c.sdbProbes, counting.probes["sdb"]);
    EXPECT_EQ(1, counting.probes["sdc"]);
    EXPECT_TRUE(explorer.IsSSDDisk("/dev/sdb")) << "the disk keeps its own probe";
    EXPECT_EQ(c.volumeSsd, explorer.IsSSDVolume("mpatha"));
  }
}

// ---------------------------------------------------------------- comparison

struct Delta {
  std::string mismatch;  // "-" when the file is absent
  // The table below fills these fields by position: mismatch, the three missing lists, then the
  // three new ones. A field added or moved has to be followed there and in both operators.
  std::string missingVolumes, missingInVolume, missingDisks;
  std::string newVolumes, newInVolume, newDisks;
};

// Lets the test framework print a failed comparison by the names of the delta files instead of as
// raw bytes.
std::ostream& operator<<(std::ostream& out, const Delta& d) {
  return out << "mismatch [" << d.mismatch << "] missing_volumes [" << d.missingVolumes
             << "] missing_disks_in_volume [" << d.missingInVolume << "] missing_disks ["
             << d.missingDisks << "] new_volumes [" << d.newVolumes << "] new_disks_in_volume ["
             << d.newInVolume << "] new_disks [" << d.newDisks << "]";
}

bool operator==(const Delta& a, const Delta& b) {
  return a.mismatch == b.mismatch && a.missingVolumes == b.missingVolumes &&
         a.missingInVolume == b.missingInVolume && a.missingDisks == b.missingDisks &&
         a.newVolumes == b.newVolumes && a.newInVolume == b.newInVolume && a.newDisks == b.newDisks;
}

// "Missing" is what the last known snapshot has and the live machine lacks; "new" is the reverse.
// Disks are matched by UID, so a moved disk gives no delta, while a replaced one is listed as both
// missing and new under the same path. A serial mismatch is written live first: live ABC against
// known XYZ gives "ABC:XYZ".
TEST_F(ExplorerTest, ComparisonTable) {
  using Change = std::function<void(ApplianceDescription&)>;
  auto nothing = [](ApplianceDescription&) {};
  struct Case {
    const char* name;
    Change before;  // applied to the last known appliance
    Change after;   // applied to the live appliance
    bool dropSerialFile;
    Delta expected;
  } cases[] = {
      {"identical", nothing, nothing, false, {"-", "", "", "", "", "", ""}},
      {"serial numbers differ",
       [](ApplianceDescription& d) { d.biosSerial = "XYZ"; },
       [](ApplianceDescription& d) { d.biosSerial = "ABC"; },
       false,
       {"ABC:XYZ", "", "", "", "", "", ""}},
      {"disk moved to another path, same UID",
       nothing,
       [](ApplianceDescription& d) { d.disks[4].path = "/dev/sdq"; },
       false,
       {"-", "", "", "", "", "", ""}},
      {"disk replaced in the same slot",
       nothing,
       [](ApplianceDescription& d) { d.disks[4].designators[1].value[7] ^= 0xff; },
       false,
       {"-", "", "", "/dev/sde\n", "", "", "/dev/sde\n"}},
      {"volume renamed",
       nothing,
       [](ApplianceDescription& d) { d.volumes[0].name = "mpathz"; },
       false,
       {"-", "mpatha\n", "", "", "/dev/mapper/mpathz\n", "", ""}},
      {"member added to a volume",
       nothing,
       [](ApplianceDescription& d) { d.volumes[0].paths.push_back("/dev/sde"); },
       false,
       {"-", "", "", "", "", "mpatha:/dev/sde \n", ""}},
      {"members left a volume",
       nothing,
       [](ApplianceDescription& d) { d.volumes[1].paths = {"/dev/sdd"}; },
       false,
       {"-", "", "mpathb:/dev/sdc /dev/sdg \n", "", "", "", ""}},
      // UID " " live and "" read back from the snapshot.
      {"identification failed",
       [](ApplianceDescription& d) { d.disks[5].inquiryFault.present = true; },
       [](ApplianceDescription& d) { d.disks[5].inquiryFault.present = true; },
       false,
       {"-", "", "", "/dev/sdf\n", "", "", "/dev/sdf\n"}},
      {"last known snapshot without serial file",
       nothing,
       nothing,
       true,
       {"-", "", "", "", "/dev/mapper/mpatha\n/dev/mapper/mpathb\n", "",
        "/dev/sda\n/dev/sdb\n/dev/sdc\n/dev/sdd\n/dev/sde\n/dev/sdf\n/dev/sdg\n/dev/sdh\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Six disks in two volumes of two paths, two internal disks (sde, sdf);
    // a seventh path sdg waits for the second volume.
    auto base = [] {
      // Both sides are built from a fresh base, so the expected delta comes from the case's own
      // two changes.
      ApplianceDescription d = ApplianceDescription::Generate(8, 2);
      d.volumes[1].paths.push_back("/dev/sdg");
      // The copy takes over every field of sdc, including its identifiers, so path and address
      // have to be set after it.
      d.disks[6] = d.disks[2];  // sdg: another path of mpathb's LUN
      d.disks[6].path = "/dev/sdg";
      d.disks[6].address = "3:0:9:0";
      return d;
    };
    TempDir last("pbba-last");
    TempDir delta("pbba-delta");
    {
      ApplianceDescription before = base();
      c.before(before);
      auto appliance = Install(before);
      StorageExplorer known(last.path(), 0755);
      ASSERT_EQ(0, known.DumpParams());
    }
    if (c.dropSerialFile) RemoveTree(last.Join("bios_serial_num"));
    ApplianceDescription after = base();
    c.after(after);
    auto appliance = Install(after);
    StorageExplorer live(dir.path(), 0755);
    StorageExplorer known(last.path(), 0755);
    // The result is ignored because one case removes the serial number file. known then has empty
    // lists, so the whole machine is listed as new, but it keeps the serial number its constructor
    // read from the live machine, so no mismatch is written.
    known.ExtractParams();
    WriteFile(delta.Join(sNEW_DISKS), "stale\n");  // lists are rewritten
    EXPECT_EQ(0, live.Compare(known, delta.path(), 0755));

    Delta got;
    got.mismatch = Text(delta, sMISMATCHED_BIOS_SERIAL_NUM);
    struct stat st;
    // An absent file and an empty one both read as empty text, so stat tells them apart; the
    // mismatch file is expected just when the serial numbers differ.
    if (::stat(delta.Join(sMISMATCHED_BIOS_SERIAL_NUM).c_str(), &st) != 0) got.mismatch = "-";
    got.missingVolumes = Text(delta, sMISSING_VOLUMES);
    got.missingInVolume = Text(delta, sMISSING_DISKS_IN_VOLUME);
    got.missingDisks = Text(delta, sMISSING_DISKS);
    got.newVolumes = Text(delta, sNEW_VOLUMES);
    got.newInVolume = Text(delta, sNEW_DISKS_IN_VOLUME);
    got.newDisks = Text(delta, sNEW_DISKS);
    EXPECT_EQ(c.expected, got);
    EXPECT_NE(0, ::stat(delta.Join(sCHANGED_DISKS).c_str(), &st));
    EXPECT_NE(0, ::stat(delta.Join(sCHANGED_VOLUMES).c_str(), &st));
  }
}

TEST_F(ExplorerTest, CompareMakesTheDeltaDirectory) {
  auto appliance = Install(Testbed());
  StorageExplorer live(dir.path(), 0755);
  StorageExplorer known(dir.path(), 0755);
  TempDir parent("pbba-parent");
  // Both explorers hold the same discovery, so the list is empty but its file is written all the
  // same. One missing directory level is made; the call below, with several levels missing, fails.
  EXPECT_EQ(0, live.Compare(known, parent.Join("delta"), 0755));
  EXPECT_EQ("", ReadFile(parent.Join("delta/new_disks")));
  // Lists that cannot be written are logged and reported.
  EXPECT_EQ(-1, live.Compare(known, parent.Join("no/such/delta"), 0755));
}

// Readers get a volume's disks back as one entry, however the list's words
// were split; the other lists have one entry per word.
TEST(DeltaListEntriesTest, VolumeListsJoinAVolumesWords) {
  // In a volume list a word with a volume name and colon starts an entry, and the words after it
  // are joined on with a space; words before the first such name form an entry of their own. In
  // the plain disk list a colon has no such meaning.
  const struct {
    const std::string* list;
    std::list<std::string> words;
    std::vector<std::string> entries;
  } cases[] = {
      {&sNEW_DISKS_IN_VOLUME,
       {"mpatha:/dev/sdb", "/dev/sdc", "mpathb:/dev/sdd"},
       {"mpatha:/dev/sdb /dev/sdc", "mpathb:/dev/sdd"}},
      {&sMISSING_DISKS_IN_VOLUME, {"/dev/sdx", "/dev/sdy"}, {"/dev/sdx /dev/sdy"}},
      {&sNEW_DISKS,
       {"/dev/sdb", "mpatha:/dev/sdc", "/dev/sdd"},
       {"/dev/sdb", "mpatha:/dev/sdc", "/dev/sdd"}},
      {&sNEW_VOLUMES, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeltaListEntries(*c.list, c.words), c.entries) << *c.list;
  }
}

}  // namespace
}  // namespace pbba::test
