// Host and disk enumeration, transport texts, snapshot directory filters.
#include <dirent.h>
#include <string.h>

#include <gtest/gtest.h>

#include <pbba/discovery/ScsiEnumeration.h>

#include "tests/discovery/discovery_test_util.h"

namespace pbba::test {
namespace {

TEST(TransportTypeText, RoundTripsAndDefaults) {
  struct Case {
    uint32_t value;
    const char* text;
  } cases[] = {{0, "UNKNOWN"}, {1, "Internal"}, {2, "SAS"},     {3, "FC"},
               {4, "ISCSI"},   {5, "UNKNOWN"},  {6, "UNKNOWN"}, {0xffffffffu, "UNKNOWN"}};
  // Zero and the values from 5 upward share the text "UNKNOWN", including numbers that no
  // enumerator has. Encoding loses information here, so a value outside the known range cannot be
  // recovered from a snapshot.
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, GetTransportTypeStr(static_cast<ScsiTransportType>(c.value)))
        << "value " << c.value;
  }
  struct Decode {
    const char* text;
    ScsiTransportType type;
  } decodes[] = {{"Internal", SCSI_TRANSPORT_INTERNAL},
                 {"SAS", SCSI_TRANSPORT_SAS},
                 {"FC", SCSI_TRANSPORT_FC},
                 {"ISCSI", SCSI_TRANSPORT_ISCSI},
                 {"UNKNOWN", SCSI_TRANSPORT_UNKNOWN},
                 {"fc", SCSI_TRANSPORT_UNDEFINED},
                 {"", SCSI_TRANSPORT_UNDEFINED},
                 {"SAS ", SCSI_TRANSPORT_UNDEFINED}};
  // Matching is exact, so a lower-case name or a trailing blank is not recognised. Such text
  // decodes to SCSI_TRANSPORT_UNDEFINED, whereas the literal word "UNKNOWN" has a value of its
  // own, SCSI_TRANSPORT_UNKNOWN.
  for (const Decode& d : decodes) {
    EXPECT_EQ(d.type, DecodeTransportType(d.text)) << "text [" << d.text << "]";
  }
}

// At most one line feed goes, and only from the very end: "abc\n\n" keeps its first one and
// "abc\r\n" keeps the carriage return. Empty text is accepted and stays empty.
TEST(RemoveNewLine, RemovesOneFinalLineFeedOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"abc\n", "abc"},     {"abc", "abc"},       {"", ""},
               {"abc\r\n", "abc\r"}, {"abc\n\n", "abc\n"}, {"\n", ""}};
  for (const Case& c : cases) {
    // The function edits its argument in place, so each row works on its own copy.
    std::string text = c.in;
    RemoveNewLine(text);
    EXPECT_EQ(c.out, text) << "input [" << c.in << "]";
  }
}

// The two filters exclude each other. A name starting with "sd" is a disk, even "sd" alone. Names
// starting with a dot and the serial number file are neither, and the remaining names count as
// volumes, so a stray file in a snapshot directory would be taken for one.
TEST(DirectoryFilters, SelectDiskAndVolumeNames) {
  struct Case {
    const char* name;
    bool disk;
    bool volume;
  } cases[] = {{"sd", true, false},
               {"sdb", true, false},
               {"sdaa", true, false},
               {".sdb", false, false},
               {"s", false, true},
               {"mpatha", false, true},
               {"3600a098038303052", false, true},
               {"bios_serial_num", false, false},
               {".", false, false},
               {"..", false, false},
               {".hidden", false, false}};
  for (const Case& c : cases) {
    struct dirent entry;
    // Clearing the entry and copying one byte less than the array holds guarantees a terminating
    // zero, which strncpy alone does not promise.
    memset(&entry, 0, sizeof(entry));
    strncpy(entry.d_name, c.name, sizeof(entry.d_name) - 1);
    // The filters return an int in the style of scandir(), where nonzero means keep, hence the
    // comparison with 0.
    EXPECT_EQ(c.disk, DiskDeviceSelect(&entry) != 0) << c.name;
    EXPECT_EQ(c.volume, PathDeviceSelect(&entry) != 0) << c.name;
  }
}

// The first run of digits is read as a whole, so "10:0:3:7" gives 10 and not 1, and leading
// letters are skipped as in "x12:1". Host 0 is valid, so callers must test for -1 to detect a name
// without a number.
TEST(ExtractHostId, TakesTheFirstNumber) {
  struct Case {
    const char* name;
    int32_t host;
  } cases[] = {{"2:0:0:1", 2}, {"10:0:3:7", 10}, {"host3", 3},    {"host10", 10},
               {"x12:1", 12},  {"0:0:0:0", 0},   {"nodigit", -1}, {"", -1}};
  for (const Case& c : cases) EXPECT_EQ(c.host, ExtractHostId(c.name)) << c.name;
}

class EnumerationTest : public DiscoveryTest {};

TEST_F(EnumerationTest, ReleaseLineDecidesThePlatform) {
  // Only the first line of the issue file counts, and the release text may stand anywhere in it.
  // An empty first line, or another system's name there, gives PLATFORM_UNKNOWN even when the Red
  // Hat text follows on the second line.
  struct Case {
    const char* issue;
    uint32_t platform;
  } cases[] = {
      {"Red Hat Enterprise Linux Server release 6.7 (Santiago)\nKernel \\r on an \\m\n",
       PLATFORM_RHEL67},
      {"Welcome: Red Hat Enterprise Linux Server release 6.7 (Santiago) here\n", PLATFORM_RHEL67},
      {"Red Hat Enterprise Linux Server release 6.7", PLATFORM_RHEL67},
      {"\nRed Hat Enterprise Linux Server release 6.7\n", PLATFORM_UNKNOWN},
      {"Debian GNU/Linux 12 \\n \\l\nRed Hat Enterprise Linux Server release 6.7\n",
       PLATFORM_UNKNOWN},
      {"Red Hat Enterprise Linux Server release 6.8 (Santiago)\n", PLATFORM_UNKNOWN},
      {"SUSE Linux Enterprise Server 12 SP1\n", PLATFORM_UNKNOWN},
      {"", PLATFORM_UNKNOWN},
  };
  for (const Case& c : cases) {
    SetRelease(c.issue);
    EXPECT_EQ(c.platform, GetCurrentPlatform()) << "issue [" << c.issue << "]";
  }
  // A first line longer than any read buffer is examined whole, and still
  // only up to its end.
  const std::string release = "Red Hat Enterprise Linux Server release 6.7";
  const std::string padding(5000, 'x');
  // The release text starts at offset 5000 but is still on the first line, so it must be found. A
  // reader that stopped at a fixed buffer size would miss it.
  SetRelease(padding + release + "\n");
  EXPECT_EQ(static_cast<uint32_t>(PLATFORM_RHEL67), GetCurrentPlatform());
  // Here a line feed separates the padding from the release text. Code that took the rest of a
  // long line and the next line for one text would wrongly report Red Hat.
  SetRelease(padding + "\n" + release + "\n");
  EXPECT_EQ(static_cast<uint32_t>(PLATFORM_UNKNOWN), GetCurrentPlatform());
  // A missing issue file is no error of its own: it gives the same answer as an unrecognised one.
  RemoveTree(root.Join("etc/issue"));
  EXPECT_EQ(static_cast<uint32_t>(PLATFORM_UNKNOWN), GetCurrentPlatform());
}

TEST_F(EnumerationTest, HostInBothDirectoriesIsSas) {
  for (const char* dir :
       {"sys/class/fc_host/host5", "sys/class/fc_host/host3", "sys/class/sas_host/host3",
        "sys/class/sas_host/host4", "sys/class/sas_host/host10"}) {
    // Writing a file inside creates the host's directory, and it is the directory name that
    // supplies the host number.
    WriteFile(root.Join(std::string(dir) + "/port_name"), "0x1\n");
  }
  EXPECT_EQ(0, EnumerateScsiTransportTypes());
  // Host 3 is listed in both places and SAS wins, so the SAS result has to override the FC one.
  // Host 10 must appear under 10, which shows that the number is not cut to one digit.
  std::map<int32_t, ScsiTransportType> expected = {{3, SCSI_TRANSPORT_SAS},
                                                   {4, SCSI_TRANSPORT_SAS},
                                                   {5, SCSI_TRANSPORT_FC},
                                                   {10, SCSI_TRANSPORT_SAS}};
  EXPECT_EQ(expected, ScsiTransportMap);
}

TEST_F(EnumerationTest, MissingHostDirectoriesLeaveDisksInternal) {
  // Each scan on its own reports a missing directory as -1, but the combined call treats that as
  // normal and returns 0. A machine without such adapters must still get its disks enumerated.
  EXPECT_EQ(-1, EnumerateFCHosts());
  EXPECT_EQ(-1, EnumerateSASHosts());
  EXPECT_EQ(0, EnumerateScsiTransportTypes());
  EXPECT_TRUE(ScsiTransportMap.empty());

  scsi.AddDevice(Device("/dev/sda", "0:0:0:0", "ATA", "DISK", "S1", {}));
  // The text is preset to show that success does not touch it; callers should go by the return
  // value.
  std::string error = "untouched";
  ASSERT_EQ(0, EnumerateDisks(error));
  EXPECT_EQ("untouched", error);
  // This has to come before the indexing below, because operator[] on a map would insert a default
  // entry for a missing path.
  ASSERT_EQ(1u, DiskInfoMap.count("/dev/sda"));
  EXPECT_EQ(SCSI_TRANSPORT_INTERNAL, DiskInfoMap["/dev/sda"].m_eTransportType);
}

TEST_F(EnumerationTest, FillsTheMapOnceInDevicePathOrder) {
  // Creates host3 as a SAS host, so the disk at 3:0:0:0 becomes SAS through the first number of
  // its address. It must exist before EnumerateDisks() is called.
  WriteFile(root.Join("sys/class/sas_host/host3/x"), "");
  scsi.AddDevice(Device("/dev/sdb", "3:0:0:0", "NETAPP  ", "INF-01-00       ", "SV1 ", {}));
  scsi.AddDevice(Device("/dev/sdaa", "0:0:2:0", "SEAGATE", "ST2000", "Z2", {}));
  scsi.AddDevice(Device("/dev/sda", "0:0:1:0", "SEAGATE", "ST2000", "Z1", {}));
  std::string error;
  ASSERT_EQ(0, EnumerateDisks(error));
  EXPECT_TRUE(g_bDisksEnumerated);

  std::vector<std::string> order;
  for (const auto& entry : DiskInfoMap) order.push_back(entry.first);
  // The disks were added as sdb, sdaa, sda, yet they come out in text order of their paths. In
  // that order "/dev/sdaa" sorts before "/dev/sdb".
  EXPECT_EQ((std::vector<std::string>{"/dev/sda", "/dev/sdaa", "/dev/sdb"}), order);
  const DiskBasicInfo& netapp = DiskInfoMap["/dev/sdb"];
  EXPECT_EQ("3:0:0:0", netapp.m_sDeviceLocation);
  EXPECT_EQ("NETAPP", netapp.m_sVendorId);  // padding removed by the device list
  EXPECT_EQ("INF-01-00", netapp.m_sProductId);
  EXPECT_EQ("SV1", netapp.m_sSerialNum);
  // Enumeration stores only the placeholder. The real UID needs the inquiry that the Disk
  // constructor sends.
  EXPECT_EQ("UUID", netapp.m_sUID);
  EXPECT_EQ(SCSI_TRANSPORT_SAS, netapp.m_eTransportType);

  // A second call asks the device list nothing and sees no new disk.
  scsi.AddDevice(Device("/dev/sdc", "0:0:3:0", "SEAGATE", "ST2000", "Z3", {}));
  // The number of list calls is saved so the next check can show that the second enumeration was
  // answered from the filled map. Disks that arrive later stay unseen until the tables are reset.
  uint64_t lists = scsi.listCalls();
  EXPECT_EQ(0, EnumerateDisks(error));
  EXPECT_EQ(lists, scsi.listCalls());
  EXPECT_EQ(0u, DiskInfoMap.count("/dev/sdc"));
}

TEST_F(EnumerationTest, EmptyDeviceListFailsUntilDisksAppear) {
  std::string error;
  // An empty list counts as a failure and leaves g_bDisksEnumerated false. That is what lets the
  // later call try again and succeed without a reset of the tables.
  EXPECT_EQ(-1, EnumerateDisks(error));
  EXPECT_EQ("Failed to extract the device list", error);
  EXPECT_FALSE(g_bDisksEnumerated);
  EXPECT_TRUE(DiskInfoMap.empty());

  scsi.AddDevice(Device("/dev/sda", "0:0:0:0", "ATA", "DISK", "S1", {}));
  EXPECT_EQ(0, EnumerateDisks(error));
  EXPECT_TRUE(g_bDisksEnumerated);
  EXPECT_EQ(1u, DiskInfoMap.size());
}

}  // namespace
}  // namespace pbba::test
