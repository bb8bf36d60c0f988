// Disk record: the two SCSI responses, failure values, snapshot files.
#include <gtest/gtest.h>

#include <pbba/discovery/Disk.h>
#include <pbba/foundation/MurmurHash3.h>

#include "tests/discovery/discovery_test_util.h"

namespace pbba::test {
namespace {

// Computes the device_id that the tests expect for a UID: 32-bit MurmurHash3 over the text's
// bytes, with seed 0 and no terminating zero. The snapshot files hold it in decimal, so callers
// wrap it in std::to_string.
uint32_t Hash(const std::string& text) {
  uint32_t id = 0;
  MurmurHash3_x86_32(text.data(), static_cast<int>(text.size()), 0, &id);
  return id;
}

// The response carries the address of the last block, so the count is that value plus one. In the
// captured bytes 0x3fffff + 1 = 4194304 blocks, times 0x200 = 512 bytes, gives 2 GiB. Address
// 0xffffffff gives 0x100000000, which only fits because the sum is made in 64 bits. By the same
// rule an all-zero answer decodes to one block of size 0.
TEST(ReadCapacity16, DecodesBlocksAndBlockSize) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    uint64_t blocks;
    uint32_t blockSize;
  } cases[] = {
      {"999 and 512", Capacity16(999, 512), 1000, 512},
      {"captured 2 GiB",
       Hex("00 00 00 00 00 3f ff ff 00 00 02 00 00 00 80 00 00 00 00 00 00 00 00 00 00 00 00 00 "
           "00 00 00 00"),
       4194304, 512},
      {"4Kn 16 TiB", Capacity16(0xffffffffull, 4096), 0x100000000ull, 4096},
      {"all zero (good status, no data)", std::vector<uint8_t>(32, 0), 1, 0},
  };
  for (const Case& c : cases) {
    // Both outputs start at 7, a value that no row expects, so a decoder that reports success
    // without storing its results fails the comparison.
    uint64_t blocks = 7;
    uint32_t blockSize = 7;
    ASSERT_TRUE(
        pbba::detail::DecodeReadCapacity16(c.data.data(), c.data.size(), &blocks, &blockSize))
        << c.name;
    EXPECT_EQ(c.blocks, blocks) << c.name;
    EXPECT_EQ(c.blockSize, blockSize) << c.name;
  }
  uint64_t blocks = 7;
  uint32_t blockSize = 7;
  // A response too short to hold both fields must be refused, and the block count must still be 7
  // afterwards. The vector made by Hex lives until the end of the full expression, so its data
  // pointer stays valid during the call.
  EXPECT_FALSE(pbba::detail::DecodeReadCapacity16(Hex("00 00").data(), 2, &blocks, &blockSize));
  EXPECT_EQ(7u, blocks);
}

TEST(DeviceIdentification, UidIsTheHexOfTheDesignatorList) {
  // Byte 3 is 0x0c, so the twelve bytes after the four-byte header become 24 hex digits, in lower
  // case and without separators.
  std::vector<uint8_t> twelve = Hex("00 83 00 0c 0a ff 01 02 03 04 05 06 07 08 09 10");
  // The page claims 200 bytes, but only 128 - 4 = 124 follow the header. The result is therefore
  // 124 bytes of 0x11, written as 248 digits of '1'.
  std::vector<uint8_t> long128(128, 0x11);
  long128[3] = 200;  // beyond what fits in 128 bytes
  // With both length bytes the page would claim 260 bytes and run to the end of the buffer. Byte 3
  // alone says 4, so just four bytes of 0x22 come out.
  std::vector<uint8_t> byte2(128, 0x22);
  byte2[2] = 0x01;  // page length 0x104: only byte 3 counts
  byte2[3] = 0x04;
  struct Case {
    const char* name;
    std::vector<uint8_t> page;
    std::string uid;
  } cases[] = {
      {"length 0", Hex("00 83 00 00 aa bb"), ""},
      {"length 12", twelve, "0aff01020304050607080910"},
      {"length above 124 stops after byte 127", long128, std::string(248, '1')},
      {"byte 2 ignored", byte2, "22222222"},
      {"captured sda", CapturedVpd83()["sda"],
       "0200000a5356313233343536373801030008500a09800aabbc0161940004"
       "00000001"},
      {"captured sdd (one designator)", CapturedVpd83()["sdd"], "020000074c534930303031"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.uid, pbba::detail::DeviceIdentificationToUid(c.page.data(), c.page.size()))
        << c.name;
  }
  // The LIO page (148 bytes of designators) is cut after byte 127.
  std::vector<uint8_t> lio = CapturedVpd83()["lio"];
  // 152 is the four-byte header plus 148 bytes of designators. The check also guards the next
  // line, which would copy past the end if the data file were shorter than 128 bytes.
  ASSERT_EQ(152u, lio.size());
  std::vector<uint8_t> buffer(lio.begin(), lio.begin() + 128);
  std::string uid = pbba::detail::DeviceIdentificationToUid(buffer.data(), buffer.size());
  EXPECT_EQ(248u, uid.size());
  // Thirty-two digits are the first sixteen payload bytes. Comparing them shows that the cut
  // removes the tail and leaves the start of the list in place.
  EXPECT_EQ("01030010600a09880aabbccddee00110", uid.substr(0, 32));
}

class DiskTest : public DiscoveryTest {
 protected:
  // The constructor itself sends the commands and logs their failures, so the scripted device has
  // to be added to scsi before this is called. "UUID" is a placeholder: it gives way to the
  // decoded UID, but remains when the inquiry ends with a bad status.
  Disk Discover(const std::string& path = "/dev/sdb") {
    return Disk(dir.path(), 0755, path, "1:0:0:1", "NETAPP", "INF-01-00", "SV1", "UUID", false,
                SCSI_TRANSPORT_SAS);
  }
  // The sdb directory is fixed here, so a test that discovers another path must read its files
  // through dir.Join.
  std::string File(const std::string& key) { return ReadFile(dir.Join("sdb/" + key)); }
};

TEST_F(DiskTest, DiscoveryFillsEverySnapshotKey) {
  scsi.AddDevice(
      Device("/dev/sdb", "1:0:0:1", "NETAPP", "INF-01-00", "SV1", CapturedVpd83()["sda"]));
  probe.SetTraits("sdb", SsdTraits("mq-deadline", 1, 5));

  Disk disk = Discover();
  ASSERT_EQ(0, disk.DumpParams());
  const std::string uid = "0200000a5356313233343536373801030008500a09800aabbc016194000400000001";
  std::map<std::string, std::string> expected = {
      {"/sdb", "<dir>"},
      {"/sdb/device_path", "/dev/sdb"},
      {"/sdb/device_location", "1:0:0:1"},
      {"/sdb/vendor_id", "NETAPP"},
      {"/sdb/product_id", "INF-01-00"},
      {"/sdb/serial_num", "SV1"},
      {"/sdb/uid", uid},
      {"/sdb/device_id", std::to_string(Hash(uid))},
      {"/sdb/num_blocks", "4194304"},
      {"/sdb/block_size", "512"},
      {"/sdb/is_configured", "0"},
      {"/sdb/trim_supported", "1"},
      {"/sdb/disk_scheduler", "mq-deadline"},
      {"/sdb/disk_speed", "1"},
      {"/sdb/is_ssd_drive", "1"},
      {"/sdb/scsi_version", "5"},
      {"/sdb/scsi_transport_type", "SAS"},
  };
  // Comparing whole maps catches an extra or missing key as well as a wrong value. A new snapshot
  // key must be added here, and also to the 17 entries per disk that the explorer's round-trip
  // test counts.
  EXPECT_EQ(expected, ReadTree(dir.path()));
  EXPECT_TRUE(
      log.Contains("Dumped all the information about Disk device: [/dev/sdb]", "Disk::DumpParams"));
  // The record's directory is the last part of the device path, while the disk's name remains the
  // full path.
  EXPECT_EQ("sdb", disk.GetDumpDir());
  EXPECT_EQ("/dev/sdb", disk.GetDiskName());
  EXPECT_TRUE(disk.IsSSDDisk());
}

TEST_F(DiskTest, FailedCommandsLeaveTheDocumentedValues) {
  using Fault = ScriptedScsiDevice::Fault;
  // How a command fails decides what is left behind. An inquiry that throws turns the UID into one
  // blank and logs an error, but one that ends with a status keeps the placeholder and logs
  // nothing. For the capacity command both kinds give zero blocks of size zero, and only the throw
  // is logged.
  struct Case {
    const char* name;
    int opcode;  // 0: no fault
    Fault::Kind kind;
    std::string uid;
    std::string blocks;
    std::string blockSize;
    const char* logged;  // constructor error, or nullptr
  } cases[] = {
      {"inquiry throws", 0x12, Fault::kThrow, " ", "4194304", "512",
       "Failed to extract UID for disk device [/dev/sdb]"},
      {"inquiry status", 0x12, Fault::kStatus, "UUID", "4194304", "512", nullptr},
      {"capacity throws", 0x9e, Fault::kThrow, "0a", "0", "0",
       "Failed to extract capacity information for the disk device [/dev/sdb]"},
      {"capacity status", 0x9e, Fault::kStatus, "0a", "0", "0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log outlives the loop round, so an error from the previous case would otherwise be
    // counted for this one.
    log.Clear();
    // The page holds one payload byte, 0x0a, so the UID is "0a" in the rows where the inquiry
    // succeeds and only the capacity command fails.
    ScriptedScsiDevice device =
        Device("/dev/sdb", "1:0:0:1", "NETAPP", "INF-01-00", "SV1", Hex("00 83 00 01 0a"));
    Fault fault;
    fault.kind = c.kind;
    fault.status = 2;
    device.faults[c.opcode] = fault;
    scsi.AddDevice(device);
    Disk disk = Discover();
    ASSERT_EQ(0, disk.DumpParams());
    EXPECT_EQ(c.uid, File("uid"));
    // The device id is derived from whatever UID was left, even the blank or the placeholder. A
    // failed identification therefore still yields a normal-looking number.
    EXPECT_EQ(std::to_string(Hash(c.uid)), File("device_id"));
    EXPECT_EQ(c.blocks, File("num_blocks"));
    EXPECT_EQ(c.blockSize, File("block_size"));
    std::vector<std::string> errors;
    for (const LogLine& line : log.Lines()) {
      // Only the constructor's own errors are gathered, so messages from other functions or of
      // other levels cannot upset the exact comparison below.
      if (line.level == kLogErrorLevel && line.function == "Disk::Disk") {
        errors.push_back(line.message);
      }
    }
    // The whole list is compared, so a second error fails the case just as a missing one does. A
    // null text stands for an empty list.
    EXPECT_EQ(c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{}, errors);
  }
}

// The inquiry of both disks ends with a bad status, so both keep the placeholder UID and hash to
// the same device_id. Code that looks disks up by UID or id cannot tell such disks apart.
TEST_F(DiskTest, TwoUnidentifiedDisksShareUidAndDeviceId) {
  for (const char* path : {"/dev/sdb", "/dev/sdc"}) {
    ScriptedScsiDevice device = Device(path, "0:0:0:0", "ATA", "X", "S", {});
    ScriptedScsiDevice::Fault fault;
    fault.kind = ScriptedScsiDevice::Fault::kStatus;
    device.faults[0x12] = fault;
    scsi.AddDevice(device);
  }
  Disk b = Discover("/dev/sdb");
  Disk c = Discover("/dev/sdc");
  ASSERT_EQ(0, b.DumpParams());
  ASSERT_EQ(0, c.DumpParams());
  EXPECT_EQ("UUID", b.GetUID());
  EXPECT_EQ(b.GetUID(), c.GetUID());
  EXPECT_EQ(ReadFile(dir.Join("sdb/device_id")), ReadFile(dir.Join("sdc/device_id")));
}

TEST_F(DiskTest, SnapshotReadBackQuirks) {
  scsi.AddDevice(Device("/dev/sdb", "1:0:0:1", "NETAPP", "INF-01-00", "SV1", {}));
  ScriptedScsiDevice::Fault fault;
  // The fault must be in place before Discover(), since the constructor sends the inquiry. A
  // default Fault acts like the throwing kind, which is where the blank UID comes from.
  scsi.FindDevice("/dev/sdb")->faults[0x12] = fault;  // UID " "
  Disk live = Discover();
  ASSERT_EQ(0, live.DumpParams());
  // Confirms that the blank really reached the file, so the empty UID further down is caused by
  // reading and not by writing.
  ASSERT_EQ(" ", File("uid"));
  // Hand-edited values: an unknown flag value and a lower-case transport.
  WriteFile(dir.Join("sdb/is_ssd_drive"), "2");
  WriteFile(dir.Join("sdb/scsi_transport_type"), "fc");
  WriteFile(dir.Join("sdb/device_path"), "/dev/sdq");

  // This constructor takes a directory name instead of a device path, and ExtractParams() then
  // fills the fields from the files in that directory.
  Disk read(dir.path(), 0755, "sdb");
  ASSERT_EQ(0, read.ExtractParams());
  EXPECT_EQ("", read.GetUID());  // a one-blank UID reads back empty
  EXPECT_FALSE(read.IsSSDDisk());
  // The stored device_path decides the disk's name, even though it no longer matches the directory
  // sdb.
  EXPECT_EQ("/dev/sdq", read.GetDiskName());
  EXPECT_TRUE(log.Contains("Extracted all the information about Disk device: [/dev/sdq]"));
  // The record is still written to sdb although the disk is now called /dev/sdq. Unrecognised
  // input is normalised on the way out: transport "fc" becomes "UNKNOWN" and the flag "2" becomes
  // "0".
  ASSERT_EQ(0, read.DumpParams());
  EXPECT_EQ("UNKNOWN", File("scsi_transport_type"));
  EXPECT_EQ("0", File("is_ssd_drive"));
}

TEST_F(DiskTest, StopsAtTheFirstFailedKey) {
  scsi.AddDevice(Device("/dev/sdb", "1:0:0:1", "NETAPP", "INF-01-00", "SV1", Hex("00830001ab")));
  Disk disk = Discover();
  // With a directory standing where serial_num should be, opening that file for writing fails.
  // This puts the failure in the middle of the key order, so the keys before and after it can be
  // checked separately.
  ASSERT_EQ(0, ::mkdir(dir.Join("sdb").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir(dir.Join("sdb/serial_num").c_str(), 0755));  // cannot be opened
  // EXPECT_GT with 0 first means that the result must be negative; the exact value is left open.
  EXPECT_GT(0, disk.DumpParams());
  EXPECT_TRUE(log.Contains("Failed to write information to file [sdb/serial_num]"));
  // Keys written before the failure stay on disk, as nothing is rolled back. A failed dump
  // therefore leaves a partial directory.
  EXPECT_EQ("INF-01-00", File("product_id"));
  struct stat st;
  // stat() must fail here, because uid and scsi_transport_type come after serial_num in the
  // writing order and were not reached.
  EXPECT_NE(0, ::stat(dir.Join("sdb/uid").c_str(), &st));
  EXPECT_NE(0, ::stat(dir.Join("sdb/scsi_transport_type").c_str(), &st));

  // Reading stops there too; fields after it keep their old values.
  RemoveTree(dir.Join("sdb/serial_num"));
  // product_id is missing now, so it is the first key that cannot be read. device_path comes
  // earlier and is taken over, whereas the UID comes later and keeps its initial empty value.
  RemoveTree(dir.Join("sdb/product_id"));
  Disk read(dir.path(), 0755, "sdb");
  EXPECT_GT(0, read.ExtractParams());
  EXPECT_TRUE(log.Contains("Failed to read information from file [sdb/product_id]"));
  EXPECT_EQ("/dev/sdb", read.GetDiskName());
  EXPECT_EQ("", read.GetUID());
}

TEST_F(DiskTest, SupportedModels) {
  // Vendor and product are matched exactly, including case and padding, so "NETAPP  " is refused
  // unless the blanks were trimmed beforehand. Transport matters too: the same SEAGATE model is
  // supported as an internal disk and refused behind SAS.
  struct Case {
    const char* vendor;
    const char* product;
    ScsiTransportType transport;
    bool supported;
  } cases[] = {
      {"NETAPP", "INF-01-00", SCSI_TRANSPORT_SAS, true},
      {"NETAPP", "INF-01-00", SCSI_TRANSPORT_FC, true},
      {"NETAPP  ", "INF-01-00", SCSI_TRANSPORT_FC, false},
      {"netapp", "INF-01-00", SCSI_TRANSPORT_FC, false},
      {"NETAPP", "LUN C-Mode", SCSI_TRANSPORT_FC, false},
      {"SEAGATE", "ST2000NM0045", SCSI_TRANSPORT_SAS, false},
      {"SEAGATE", "ST2000NM0045", SCSI_TRANSPORT_INTERNAL, true},
      {"", "", SCSI_TRANSPORT_UNDEFINED, false},
  };
  // The scripted device reports X, Y and Z, which appear in no row. The verdict must therefore
  // come from the constructor's arguments and not from what the device says.
  scsi.AddDevice(Device("/dev/sdb", "0:0:0:0", "X", "Y", "Z", {}));
  for (const Case& c : cases) {
    Disk disk(dir.path(), 0755, "/dev/sdb", "0:0:0:0", c.vendor, c.product, "S", "UUID", false,
              c.transport);
    EXPECT_EQ(c.supported, disk.IsSupportedDisk())
        << "[" << c.vendor << "] [" << c.product << "] " << GetTransportTypeStr(c.transport);
  }
}

}  // namespace
}  // namespace pbba::test
