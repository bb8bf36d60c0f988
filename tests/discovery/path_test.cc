// Multipath volume record: "multipath -l" parsing, attempts, snapshot links.
#include <gtest/gtest.h>

#include <pbba/discovery/Path.h>
#include <pbba/foundation/MurmurHash3.h>

#include "tests/discovery/discovery_test_util.h"

namespace pbba::test {
namespace {

using pbba::detail::MultipathLine;
using pbba::detail::ParseMultipathLine;

// Checks how "multipath -l" text becomes a volume record and how that record is written to and
// read from a snapshot directory. The first test feeds single lines to the parser. The others
// build Path objects against a scripted command runner and a two-disk host, then inspect the
// commands run, the log, the member disks and the dumped tree. Rules and the release text must be
// in place before a Path is constructed, because discovery happens in its constructor.
TEST(MultipathLineParser, HeaderSizeAndPathLines) {
  // The platform matters for the header line only: this one expects a "(wwid)" word after the map
  // name, SLES12SP1 does not, and an unknown platform takes nothing from the header.
  const uint32_t rhel = PLATFORM_RHEL67;
  struct Case {
    // Zero-based position in the output: 0 is the header, 1 the size line, and group or path lines
    // follow. The same text would be read differently at another position.
    int line;
    const char* text;
    uint32_t platform;
    MultipathLine::Kind kind;
    // Left empty for kinds that carry no values. For a path, reading starts at the first digit:
    // "|- #:#:#:# sdb 8:16 failed" therefore yields "8:16" and "failed". Separators in a row count
    // as one, so ",,NETAPP,,INF,X" yields NETAPP and INF.
    std::vector<std::string> fields;  // dm/vendor/product, size, or address/kernel name
  } cases[] = {
      {0,
       "mpatha (3600a0980...) dm-3 NETAPP,INF-01-00\n",
       rhel,
       MultipathLine::kHeader,
       {"dm-3", "NETAPP", "INF-01-00"}},
      {0,
       "mpatha (3500a09800aabbc01) dm-0 NETAPP,INF-01-00 extra\n",
       rhel,
       MultipathLine::kHeader,
       {"dm-0", "NETAPP", "INF-01-00"}},
      {0,
       "mpatha (x) dm-0 ,,NETAPP,,INF,X\n",
       rhel,
       MultipathLine::kHeader,
       {"dm-0", "NETAPP", "INF"}},
      {0, "mpatha (x) dm-0 NETAPP\n", rhel, MultipathLine::kHeader, {"dm-0", "NETAPP", ""}},
      {0, "mpatha (x) dm-0 ,,,\n", rhel, MultipathLine::kHeader, {"dm-0", "", ""}},
      // A WWID-named map has no "(wwid)" word: three words, nothing taken.
      {0, "3500a09800aabbc01 dm-0 NETAPP,INF-01-00\n", rhel, MultipathLine::kNothing, {}},
      {0, "mpathb (x) dm-1 NETAPP,INF-01-00\n", rhel, MultipathLine::kHeaderMismatch, {}},
      {0, "mpatha (x) dm-3 NETAPP,INF-01-00\n", PLATFORM_UNKNOWN, MultipathLine::kNothing, {}},
      {0,
       "mpatha dm-3 NETAPP,INF-01-00\n",
       PLATFORM_SLES12SP1,
       MultipathLine::kHeader,
       {"dm-3", "NETAPP", "INF-01-00"}},
      {0, "mpatha dm-3\n", PLATFORM_SLES12SP1, MultipathLine::kParseError, {}},
      {1,
       "size=20G features='1 queue_if_no_path' hwhandler='0' wp=rw\n",
       rhel,
       MultipathLine::kSize,
       {"20G"}},
      {1,
       "size=2.0G features='3 queue_if_no_path pg_init_retries 50' hwhandler='0' wp=rw\n",
       PLATFORM_UNKNOWN,
       MultipathLine::kSize,
       {"2.0G"}},
      {1, "==size=1T=x\n", rhel, MultipathLine::kSize, {"1T"}},
      {1, "size\n", rhel, MultipathLine::kSize, {""}},
      {1, "len=20G features='0'\n", rhel, MultipathLine::kParseError, {}},
      {1, "   \n", rhel, MultipathLine::kParseError, {}},
      {2, "`-+- policy='round-robin 0' prio=0 status=active\n", rhel, MultipathLine::kNothing, {}},
      {2,
       "|-+- policy='service-time 0' prio=1 status=enabled\n",
       rhel,
       MultipathLine::kNothing,
       {}},
      {3,
       "  |- 1:0:0:1 sdb 8:16 active undef running\n",
       rhel,
       MultipathLine::kPath,
       {"1:0:0:1", "sdb"}},
      {4,
       "  `- 2:0:0:1 sdc 8:32 active undef running\n",
       PLATFORM_UNKNOWN,
       MultipathLine::kPath,
       {"2:0:0:1", "sdc"}},
      {3,
       "| `- 3:0:0:0 sde 8:64 active undef running\n",
       rhel,
       MultipathLine::kPath,
       {"3:0:0:0", "sde"}},
      {3,
       "  |- #:#:#:# sdb 8:16 failed faulty offline\n",
       rhel,
       MultipathLine::kPath,
       {"8:16", "failed"}},
      {3, "  |- 1:0:0:1 sdb\n", rhel, MultipathLine::kParseError, {}},
      {3, "no digits here\n", rhel, MultipathLine::kParseError, {}},
      {3, "\n", rhel, MultipathLine::kParseError, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("line ") + std::to_string(c.line) + " [" + c.text + "]");
    // The map name is fixed, so a header row that starts with mpathb has to come back as
    // kHeaderMismatch.
    MultipathLine parsed = ParseMultipathLine(c.line, c.text, c.platform, "mpatha");
    // Stops the whole test at the first wrong kind, since the fields below are chosen by kind.
    ASSERT_EQ(c.kind, parsed.kind);
    // Stays empty for kNothing, kHeaderMismatch and kParseError, which matches the empty lists in
    // those rows.
    std::vector<std::string> fields;
    if (parsed.kind == MultipathLine::kHeader) {
      fields = {parsed.dmName, parsed.vendorId, parsed.productId};
    } else if (parsed.kind == MultipathLine::kSize) {
      fields = {parsed.size};
    } else if (parsed.kind == MultipathLine::kPath) {
      fields = {parsed.address, parsed.kernelName};
    }
    EXPECT_EQ(c.fields, fields);
  }
}

class PathTest : public DiscoveryTest {
 protected:
  void SetUp() override { SetUpTwoPathHost("SV1"); }
  // Sample output for mpatha: dm-3, 20G, members sdb and sdc.
  std::string Output() { return ReadFile(DataFile("multipath-l-rhel67.txt")); }
  std::map<std::string, std::string> Dump(Path& path) {
    // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
    // a map.
    EXPECT_EQ(0, path.DumpParams());
    return ReadTree(dir.path());
  }
};

TEST_F(PathTest, ParsesTheVolumeOnRhel67) {
  runner.On("multipath -l mpatha", {0, Output(), ""});
  Path path(dir.path(), 0755, "mpatha", true);
  // Exactly one command: output that is not empty is accepted at the first attempt.
  EXPECT_EQ((std::vector<std::string>{"multipath -l mpatha"}), runner.CommandLines());
  EXPECT_TRUE(path.IsSupportedVolume());
  EXPECT_TRUE(path.IsDiskPathPresent("/dev/sdb"));
  // Members can be found by device path, as above, or by the disk's UID, as here.
  EXPECT_TRUE(path.IsDiskPresent("aabb"));
  uint32_t id = 0;
  // The id is the 32-bit hash of the name's six characters with seed 0; the terminating null is
  // not hashed. A change of seed or length would change the ids in snapshots.
  MurmurHash3_x86_32("mpatha", 6, 0, &id);
  EXPECT_EQ(id, path.GetPathID());
  EXPECT_TRUE(log.Contains("Determined that platform as RHEL6.7", "Path::ExtractPlatform"));
  EXPECT_TRUE(log.Contains(
      "Will execute command [multipath -l mpatha] to extract information about the multipath "
      "device [mpatha]"));

  std::map<std::string, std::string> tree = Dump(path);
  // The whole tree is compared, so a new key in the dump must be added here. The links are
  // relative: "../sdb" inside mpatha points to the sdb directory beside it. The volume does not
  // write the disks' own directories, so these links dangle here.
  std::map<std::string, std::string> expected = {
      {"/mpatha", "<dir>"},
      {"/mpatha/path_name", "mpatha"},
      {"/mpatha/path_id", std::to_string(id)},
      {"/mpatha/dev_mapper_name", "dm-3"},
      {"/mpatha/vendor_id", "NETAPP"},
      {"/mpatha/product_id", "INF-01-00"},
      {"/mpatha/size", "20G"},
      {"/mpatha/is_configured", "0"},
      {"/mpatha/sdb", "-> ../sdb"},
      {"/mpatha/sdc", "-> ../sdc"},
  };
  EXPECT_EQ(expected, tree);
}

TEST_F(PathTest, OtherPlatformsKeepSizeAndMembersOnly) {
  // Has to come before the Path is built, since the constructor determines the platform. With this
  // release the header is passed over, while size and path lines are still read.
  SetRelease("Debian GNU/Linux 12\n");
  runner.On("multipath -l mpatha", {0, Output(), ""});
  Path path(dir.path(), 0755, "mpatha", true);
  std::map<std::string, std::string> tree = Dump(path);
  EXPECT_EQ("", tree["/mpatha/dev_mapper_name"]);
  EXPECT_EQ("", tree["/mpatha/vendor_id"]);
  EXPECT_EQ("20G", tree["/mpatha/size"]);
  EXPECT_EQ("-> ../sdb", tree["/mpatha/sdb"]);
  EXPECT_EQ("-> ../sdc", tree["/mpatha/sdc"]);
  EXPECT_FALSE(log.Contains("Determined that platform as RHEL6.7"));
}

TEST_F(PathTest, RetriesEmptyOutputFiveTimes) {
  // No rule is set for the command, so each attempt gets empty output and the constructor gives up
  // after the fifth.
  Path path(dir.path(), 0755, "mpatha", true);
  EXPECT_EQ(5u, runner.CommandLines().size());
  EXPECT_FALSE(path.IsSupportedVolume());
  uint32_t id = 0;
  MurmurHash3_x86_32("mpatha", 6, 0, &id);
  EXPECT_EQ(id, path.GetPathID());  // computed even without output

  runner.ClearCalls();
  // Rules are used up in order: two empty replies, then the sample, which makes three calls. The
  // sample names mpatha, so asking for mpathb also produces the mismatch message.
  runner.On("multipath -l mpathb", {0, "", ""}, /*once=*/true);
  runner.On("multipath -l mpathb", {0, "", ""}, /*once=*/true);
  runner.On("multipath -l mpathb", {0, Output(), ""});
  Path second(dir.path(), 0755, "mpathb", true);
  EXPECT_EQ(3u, runner.CommandLines().size());
  EXPECT_TRUE(
      log.Contains("Expected Device Path [mpathb] Discovered Device Path [mpatha "
                   "(3600a0980383030523424457a4a695266) dm-3 NETAPP,INF-01-00]"));
  EXPECT_TRUE(second.IsDiskPathPresent("/dev/sdc"));  // later lines are still parsed
}

// Names made of plain characters stay bare, others are put in single quotes. A quote inside the
// name closes the string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
TEST_F(PathTest, VolumeNameStaysOneArgument) {
  struct Case {
    const char* name;
    const char* command;
  } cases[] = {
      {"mpatha", "multipath -l mpatha"},
      {"3600a0980383030523424457a4a695266", "multipath -l 3600a0980383030523424457a4a695266"},
      {"vg-data_1.x", "multipath -l vg-data_1.x"},
      {"a;touch${IFS}x", "multipath -l 'a;touch${IFS}x'"},
      {"it's", "multipath -l 'it'\\''s'"},
  };
  for (const Case& c : cases) {
    runner.ClearCalls();
    Path path(dir.path(), 0755, c.name, true);
    ASSERT_FALSE(runner.CommandLines().empty()) << c.name;
    // Looks at the first call only; without a rule the output is empty and the same command is
    // repeated.
    EXPECT_EQ(c.command, runner.CommandLines()[0]) << c.name;
  }
}

// A map named like an option ("-F" would make multipath flush every unused
// map) is never handed to multipath; ordinary names keep their command text.
TEST_F(PathTest, MapNamesThatLookLikeOptionsAreNeverRun) {
  for (const char* name : {"-F", "--flush", "-"}) {
    SCOPED_TRACE(name);
    runner.ClearCalls();
    Path path(dir.path(), 0755, name, true);
    EXPECT_TRUE(runner.CommandLines().empty());
    EXPECT_FALSE(path.IsSupportedVolume());
    // The refusal comes before the id is computed, unlike empty output, which still leaves the
    // name's hash.
    EXPECT_EQ(0u, path.GetPathID());
    EXPECT_TRUE(log.Contains(std::string("Refusing to run multipath for the map [") + name +
                             "]: a name starting with '-' would be taken as an option"));
  }
  runner.ClearCalls();
  // Only a leading dash is refused; one inside the name is an ordinary character and needs no
  // quotes.
  Path ordinary(dir.path(), 0755, "a-F", true);
  ASSERT_FALSE(runner.CommandLines().empty());
  EXPECT_EQ("multipath -l a-F", runner.CommandLines()[0]);
}

TEST_F(PathTest, FailuresBeforeTheCommandLeaveNoPathId) {
  runner.On("multipath -l mpatha", {0, "", "", /*cannotStart=*/true});
  Path cannotRun(dir.path(), 0755, "mpatha", true);
  // Zero tells a command that never started from one that ran and printed nothing, where the id is
  // set.
  EXPECT_EQ(0u, cannotRun.GetPathID());
  EXPECT_TRUE(log.Contains("Failed to run the command [multipath -l mpatha]"));

  scsi.Clear();
  // The Path above has already enumerated the disks, so the tables must be emptied before the
  // cleared device list is noticed.
  pbba::detail::ResetDiscoveryTablesForTesting();
  Path noDisks(dir.path(), 0755, "mpathb", true);
  EXPECT_EQ(0u, noDisks.GetPathID());
  EXPECT_TRUE(log.Contains("Failed to enumerate disks on the system", "Path::Path"));
}

TEST_F(PathTest, BadLinesAreLoggedAndSkipped) {
  // In order: a three-word header that is passed over silently, an unknown size key, a group line,
  // a disk this host lacks, a path line that ends too early, and sdc twice. Only the second,
  // fourth and fifth log an error.
  runner.On("multipath -l mpatha", {0,
                                    "mpatha (x) dm-3\n"
                                    "len=20G features='0'\n"
                                    "`-+- policy='round-robin 0' prio=0 status=active\n"
                                    "  |- 1:0:0:9 sdz 65:144 active undef running\n"
                                    "  |- 1:0:0:1 sdb\n"
                                    "  `- 2:0:0:1 sdc 8:32 active undef running\n"
                                    "  `- 2:0:0:1 sdc 8:32 active undef running\n",
                                    ""});
  Path path(dir.path(), 0755, "mpatha", true);
  std::vector<std::string> errors;
  for (const LogLine& line : log.Lines()) {
    // Keeps only the constructor's errors, so the store's own lines do not disturb the exact
    // comparison below.
    if (line.level == kLogErrorLevel && line.function == "Path::Path")
      errors.push_back(line.message);
  }
  EXPECT_EQ((std::vector<std::string>{"Failed to parse the line [len=20G features='0']",
                                      "Failed to find the disk [/dev/sdz] in map.",
                                      "Failed to parse the line [  |- 1:0:0:1 sdb]"}),
            errors);
  // The dump still returns 0 although the second link for sdc fails; a failed link is logged and
  // does not fail the dump.
  std::map<std::string, std::string> tree = Dump(path);
  EXPECT_EQ("", tree["/mpatha/size"]);
  EXPECT_EQ("", tree["/mpatha/dev_mapper_name"]);  // three-word header: nothing taken
  EXPECT_EQ("-> ../sdc", tree["/mpatha/sdc"]);
  // sdc is listed twice, so it is a member twice: the second link fails.
  EXPECT_TRUE(log.Contains("Failed to create symbolic link [" + dir.path() + "/mpatha/sdc]"));
}

TEST_F(PathTest, DumpingTwiceKeepsLinksAndSucceeds) {
  runner.On("multipath -l mpatha", {0, Output(), ""});
  Path path(dir.path(), 0755, "mpatha", true);
  ASSERT_EQ(0, path.DumpParams());
  // Drops the first dump's lines, so the count at the end covers the second dump alone.
  log.Clear();
  // Shows that plain values are rewritten by a second dump, whereas links already there are left
  // alone and logged.
  WriteFile(dir.Join("mpatha/size"), "stale");
  EXPECT_EQ(0, path.DumpParams());
  EXPECT_EQ("20G", ReadFile(dir.Join("mpatha/size")));
  EXPECT_EQ(2u, log.Messages("Path::DumpParams").size());  // one per member link
}

TEST_F(PathTest, SnapshotReadBackFollowsTheLinks) {
  runner.On("multipath -l mpatha", {0, Output(), ""});
  Path path(dir.path(), 0755, "mpatha", true);
  ASSERT_EQ(0, path.DumpParams());
  // Only sdb's own directory exists: sdc's link dangles.
  Disk sdb(dir.path(), 0755, "/dev/sdb", "7:0:0:1", "NETAPP", "INF-01-00", "SV1", "UUID", false,
           SCSI_TRANSPORT_SAS);
  ASSERT_EQ(0, sdb.DumpParams());
  // An entry starting with a dot must not be taken for a member when the directory is read back.
  WriteFile(dir.Join("mpatha/.hidden"), "x");

  // Same name and directory but no discovery: all values come from the files, and members come
  // from the links.
  Path read(dir.path(), 0755, "mpatha", false);
  EXPECT_EQ(0, read.ExtractParams());
  EXPECT_EQ("mpatha", read.GetPathName());
  EXPECT_EQ(path.GetPathID(), read.GetPathID());
  EXPECT_TRUE(read.IsDiskPresent("aabb"));
  EXPECT_TRUE(read.IsDiskPathPresent("/dev/sdb"));
  EXPECT_TRUE(read.IsDiskPathPresent(""));  // sdc kept with empty values
  std::list<std::string> delta;
  // Collects the argument's disks that this record lacks. The read-back sdc has neither name nor
  // UID, so the discovered sdc finds no match, while sdb does.
  read.GetDeltaDisks(path, delta);
  EXPECT_EQ((std::list<std::string>{"/dev/sdc"}), delta);

  RemoveTree(dir.Join("mpatha/size"));
  Path broken(dir.path(), 0755, "mpatha", false);
  // EXPECT_GT(0, x) demands a negative result; the failed read of size ends the extraction before
  // the links are followed.
  EXPECT_GT(0, broken.ExtractParams());
  EXPECT_TRUE(log.Contains("Failed to read information from file [mpatha/size]"));
  EXPECT_FALSE(broken.IsDiskPathPresent("/dev/sdb"));  // no members read
  Path missing(dir.path(), 0755, "mpathz", false);
  EXPECT_GT(0, missing.ExtractParams());
}

}  // namespace
}  // namespace pbba::test
