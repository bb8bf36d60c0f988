// SCSI device library: sense decoding, the sysfs device list on a fixture
// tree, the SG_IO path where this kernel allows, and the scripted backend.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>

#include <gtest/gtest.h>

#include <pbba/platform/UXScsi.h>
#include <pbba/platform/ZnException.h>

#include "platform/UXScsiDetail.h"
#include "sim/ScriptedScsi.h"
#include "support/PlatformFakes.h"
#include "support/TestUtil.h"

namespace pbba::test {
namespace {

using pbba::detail::DescribeScsiSense;

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  // Taking ints lets the callers mix numbers and characters in one list without a cast for each
  // byte. A value above 255 would keep only its low 8 bits.
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Sense data comes in two layouts. In the descriptor one, marked 0x72, the key and both codes are
// bytes 1 to 3, so 02 04 01 reads as Not Ready, asc 0x04, ascq 0x01. Bytes in neither layout are
// shown in hex, and an empty buffer gives empty brackets, so the caller always has a text to log.
TEST(ScsiSense, DecodedInWords) {
  struct Case {
    const char* name;
    std::vector<uint8_t> sense;
    const char* expected;
  } cases[] = {
      {"fixed, illegal request", pbba::detail::MakeFixedSense(0x05, 0x24, 0x00),
       "sense key: Illegal Request, Additional sense: Invalid field in cdb (asc 0x24, ascq 0x00)"},
      {"fixed, hardware error (megasas TEST UNIT READY)",
       pbba::detail::MakeFixedSense(0x04, 0x44, 0x00),
       "sense key: Hardware Error, Additional sense: Internal target failure (asc 0x44, ascq "
       "0x00)"},
      {"descriptor, not ready", Bytes({0x72, 0x02, 0x04, 0x01, 0, 0, 0, 0}),
       "sense key: Not Ready, Additional sense: Logical unit is in process of becoming ready (asc "
       "0x04, ascq "
       "0x01)"},
      {"not sense data", Bytes({0x01, 0x02, 0x03}), "sense data not decodable [01 02 03]"},
      {"empty", {}, "sense data not decodable []"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, DescribeScsiSense(c.sense.data(), static_cast<int>(c.sense.size())))
        << c.name;
  }
}

TEST(ScsiHelpers, AddressesFieldsAndCdbSizes) {
  uint64_t n[4];
  // An address is exactly four decimal numbers with colons between them. Too few or too many
  // parts, an empty part, a letter or a trailing blank make it fail.
  EXPECT_TRUE(pbba::detail::ParseScsiAddress("10:0:3:7", n));
  EXPECT_EQ(10u, n[0]);
  EXPECT_EQ(7u, n[3]);
  for (const char* bad : {"", "1:2:3", "1:2:3:4:5", "a:0:0:0", "1::0:0", "1:0:0:0 "}) {
    EXPECT_FALSE(pbba::detail::ParseScsiAddress(bad, n)) << bad;
  }
  // The order is by number, part by part. As text, "10" would sort before "2", and the device list
  // would come out in the wrong order.
  EXPECT_TRUE(pbba::detail::ScsiAddressLess("2:0:0:0", "10:0:0:0"));
  EXPECT_TRUE(pbba::detail::ScsiAddressLess("2:0:0:1", "2:0:0:10"));
  // Blanks are taken off both ends, and line feeds and NUL bytes off the tail. The second string
  // needs its length of 8, or the literal would end before the NULs that are to be trimmed.
  EXPECT_EQ("NETAPP", pbba::detail::TrimField("NETAPP  \n"));
  EXPECT_EQ("WD-1", pbba::detail::TrimField(std::string("  WD-1\0\0", 8)));
  // The serial number starts after a 4-byte header whose last two bytes give its length, 0x000a =
  // 10 here. In the next check the header claims 0x40 = 64 bytes but only two follow, and the
  // result is limited to what is there.
  EXPECT_EQ("SV12345678",
            pbba::detail::SerialFromVpd80(
                Bytes({0x00, 0x80, 0x00, 0x0a, 'S', 'V', '1', '2', '3', '4', '5', '6', '7', '8'})));
  EXPECT_EQ("AB", pbba::detail::SerialFromVpd80(Bytes({0x00, 0x80, 0x00, 0x40, 'A', 'B'})));
  // The top three bits of the opcode give the length of the command: 0x12 is in group 0 with 6
  // bytes, 0x28 in group 1 and 0x5a in group 2 with 10, 0x9e in group 4 with 16, and 0xa0 in group
  // 5 with 12. Groups 3 and 6 have no fixed length, so 0x7f and 0xc0 give 0.
  struct Cdb {
    uint8_t opcode;
    int size;
  } sizes[] = {{0x12, 6},  {0x00, 6},  {0x28, 10}, {0x5a, 10}, {0xa0, 12},
               {0x9e, 16}, {0x88, 16}, {0x7f, 0},  {0xc0, 0}};
  for (const Cdb& c : sizes) {
    EXPECT_EQ(c.size, pbba::detail::CdbSizeForOpcode(c.opcode)) << int(c.opcode);
  }
}

// The Linux backend on a fixture sysfs tree. Kernel names are ones no real
// machine has, so a fallback to SG_IO can only fail to open.
class LinuxScsiTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so root must stay above systemRoot: its path
  // is used to build the other. They are destroyed in reverse, which ends the redirection before
  // the directory object goes.
  LinuxScsiTest() : systemRoot(root.path()) {}
  // Builds one device the way the kernel shows it: a directory named by the address, with one
  // small file per attribute. Leave kernel empty for a device without a block node, and pg80 empty
  // for one whose serial number the kernel has not stored.
  void AddDevice(const std::string& address, const std::string& type, const std::string& kernel,
                 const std::string& vendor, const std::string& model, const std::string& pg80) {
    std::string dir = root.Join("sys/bus/scsi/devices/" + address);
    WriteFile(dir + "/type", type + "\n");
    WriteFile(dir + "/vendor", vendor + "\n");
    WriteFile(dir + "/model", model + "\n");
    WriteFile(dir + "/rev", "0820\n");
    WriteFile(dir + "/state", "running\n");
    if (!pg80.empty()) WriteFile(dir + "/vpd_pg80", pg80);
    // The backend learns the disk's name from the directory below block, so the file inside it is
    // there mainly to bring that directory into being.
    if (!kernel.empty()) WriteFile(dir + "/block/" + kernel + "/dev", "8:0\n");
  }
  TempDir root{"pbba-sysfs"};
  ScopedSystemRoot systemRoot;
};

TEST_F(LinuxScsiTest, ListsDisksFromSysfs) {
  // 16 bytes: the 4-byte header and 0x0c = 12 bytes of text, two leading blanks included. The
  // explicit length is needed because the first byte is already a NUL.
  const std::string pg80 = std::string("\x00\x80\x00\x0c  SV12345678", 16);
  AddDevice("10:0:0:0", "0", "sdtestb", "NETAPP  ", "INF-01-00       ", pg80);
  AddDevice("2:0:0:0", "0", "sdtesta", "SEAGATE ", "ST2000NM0045    ", "");
  // Type 1 is a tape drive, so a list of disks must leave it out. The device after it is a disk by
  // type but has no block node, hence no path to open, and is left out as well.
  AddDevice("2:0:1:0", "1", "sttest0", "IBM     ", "ULTRIUM-HH8     ", "");
  AddDevice("2:0:2:0", "0", "", "QEMU    ", "NOBLOCK         ", "");
  AddDevice("2:0:3:0", "0", "", "OLDSYSFS", "LAYOUT          ", "");
  // The older sysfs layout has no block directory but a link whose own name is "block:" and the
  // kernel name. The name alone is enough: the link's target does not exist in this tree.
  ASSERT_EQ(0, symlink("../../block/sdtestc",
                       root.Join("sys/bus/scsi/devices/2:0:3:0/block:sdtestc").c_str()));
  // Hosts sit in the same directory as devices. A name that is not a four-part address must be
  // skipped.
  WriteFile(root.Join("sys/bus/scsi/devices/host2/uevent"), "");

  std::list<UXScsi::Device> devices = DefaultScsiBackend()->ListDevices(
      UXScsi::Device::DISK, /*trimIdentifiers=*/true, /*readSerialNumbers=*/true, false);
  // Left are 2:0:0:0, 2:0:3:0 and 10:0:0:0, in that order. The middle one, from the older layout,
  // is checked and removed first, so that front and back are all that remain.
  ASSERT_EQ(3u, devices.size());
  EXPECT_EQ("/dev/sdtestc", std::next(devices.begin())->getTarget().getNativePath());
  devices.erase(std::next(devices.begin()));
  const UXScsi::Device& first = devices.front();  // 2:... before 10:...
  EXPECT_EQ("2:0:0:0", first.getTarget().getName());
  EXPECT_EQ("/dev/sdtesta", first.getTarget().getNativePath());
  EXPECT_EQ("SEAGATE", first.getVendorId());
  EXPECT_EQ("", first.getSerialNumber());  // no vpd_pg80 and the INQUIRY cannot open
  const UXScsi::Device& second = devices.back();
  EXPECT_EQ("10:0:0:0", second.getTarget().getName());
  EXPECT_EQ("/dev/sdtestb", second.getTarget().getNativePath());
  EXPECT_EQ("NETAPP", second.getVendorId());
  EXPECT_EQ("INF-01-00", second.getProductId());
  EXPECT_EQ("0820", second.getRevision());
  EXPECT_EQ("SV12345678", second.getSerialNumber());

  // Without trimming, the vendor keeps the blanks that pad it to eight characters. Without the
  // request for serial numbers the field stays empty, even though this device has one stored.
  devices = DefaultScsiBackend()->ListDevices(UXScsi::Device::DISK, false, false, false);
  ASSERT_EQ(3u, devices.size());
  EXPECT_EQ("NETAPP  ", devices.back().getVendorId());
  EXPECT_EQ("", devices.back().getSerialNumber());

  WriteFile(root.Join("sys/bus/scsi/devices/2:0:0:0/state"), "offline\n");
  // The last argument decides whether a device that is not running is dropped: with it two of the
  // three remain, without it all three are listed.
  EXPECT_EQ(2u, DefaultScsiBackend()->ListDevices(UXScsi::Device::DISK, true, false, true).size());
  EXPECT_EQ(3u, DefaultScsiBackend()->ListDevices(UXScsi::Device::DISK, true, false, false).size());

  // A machine without any SCSI support has no such directory. That means an empty list, not an
  // exception.
  RemoveTree(root.Join("sys/bus"));
  EXPECT_TRUE(DefaultScsiBackend()->ListDevices(UXScsi::Device::DISK, true, true, false).empty());
}

// Attributes that are not regular files, or hold more than any attribute
// can, are not read: the field stays empty.
TEST_F(LinuxScsiTest, AttributesAreRegularFilesOfBoundedSize) {
  AddDevice("2:0:0:0", "0", "sdtesta", "SEAGATE ", "ST2000NM0045    ", "");
  const std::string dir = root.Join("sys/bus/scsi/devices/2:0:0:0");
  // 65,540 bytes, one more than the largest possible VPD page, which is a 4-byte header plus a
  // 16-bit length of at most 65,535. A value over the limit is dropped whole, not cut.
  WriteFile(dir + "/model", std::string(4 + 65535 + 1, 'M'));
  ASSERT_EQ(unlink((dir + "/rev").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The backend must find out that this is not a regular file without getting stuck on it.
  ASSERT_EQ(mkfifo((dir + "/rev").c_str(), 0644), 0);
  std::list<UXScsi::Device> devices =
      DefaultScsiBackend()->ListDevices(UXScsi::Device::DISK, true, false, false);
  ASSERT_EQ(1u, devices.size());
  // A bad attribute costs its own field only. The device stays in the list and its other
  // attributes are read.
  EXPECT_EQ("SEAGATE", devices.front().getVendorId());
  EXPECT_EQ("", devices.front().getProductId());
  EXPECT_EQ("", devices.front().getRevision());
}

TEST_F(LinuxScsiTest, VpdInquiryIsAnsweredFromTheKernelCopy) {
  const std::vector<uint8_t> page =
      Bytes({0x00, 0x83, 0x00, 0x08, 0x01, 0x03, 0x00, 0x04, 0xde, 0xad, 0xbe, 0xef});
  WriteFile(root.Join("sys/block/sdtesta/device/vpd_pg83"), std::string(page.begin(), page.end()));
  UXScsiTarget target("/dev/sdtesta", false);
  // INQUIRY with the flag for vital product data set, page 0x83, and an allocation length of 0x80
  // = 128 bytes. The command is passed as 16 bytes, although INQUIRY itself needs only six.
  unsigned char inquiry[16] = {0x12, 0x01, 0x83, 0x00, 0x80};
  unsigned char buffer[128] = {0};
  // The disk does not exist under /dev, so a result of 0 can come only from the copy in the
  // fixture tree.
  EXPECT_EQ(0, UXScsi::send(target, inquiry, 16, buffer, 128, false, true, nullptr, 0, -1));
  EXPECT_EQ(page, std::vector<uint8_t>(buffer, buffer + page.size()));
  EXPECT_EQ(0, buffer[page.size()]);

  // The allocation length bounds the copy.
  unsigned char shortInquiry[6] = {0x12, 0x01, 0x83, 0x00, 0x06, 0x00};
  unsigned char small[128];
  // The filler 0x55 shows which bytes were written; zeros could not be told from untouched memory.
  // With an allocation length of 6, bytes 0 to 5 are copied from the 12-byte page and byte 6 keeps
  // the filler.
  memset(small, 0x55, sizeof(small));
  EXPECT_EQ(0, UXScsi::send(target, shortInquiry, 6, small, 128, false, true, nullptr, 0, -1));
  EXPECT_EQ(0x03, small[5]);
  EXPECT_EQ(0x55, small[6]);  // not written

  // Without the cache flag, or without a cached page, the device is asked.
  EXPECT_THROW(UXScsi::send(target, inquiry, 16, buffer, 128, false, false, nullptr, 0, -1),
               ZnScsiException);
  // Page 0x80 has no file in this test, so the permitted lookup finds nothing and falls through to
  // the device. The message then names the path and the system's reason.
  unsigned char page80[16] = {0x12, 0x01, 0x80, 0x00, 0x80};
  try {
    UXScsi::send(target, page80, 16, buffer, 128, false, true, nullptr, 0, -1);
    ADD_FAILURE() << "no exception";
  } catch (const ZnScsiException& e) {
    EXPECT_EQ("Failed to open SCSI device [/dev/sdtesta]: No such file or directory",
              e.getMessage());
    EXPECT_EQ("UXScsi::send", e.getFunction());
  }
}

TEST(LinuxScsiPassThrough, NonScsiFileFailsCleanly) {
  TempDir dir("pbba-sgio");
  std::string file = dir.Join("not-a-disk");
  ASSERT_TRUE(WriteFile(file, std::string(4096, '\0')));
  UXScsiTarget target(file.c_str(), false);
  unsigned char capacity[16] = {0x9e, 0x10};
  // Bytes 10 to 13 of READ CAPACITY(16) hold the allocation length, high byte first, so 0x80 in
  // the last of them asks for 128 bytes.
  capacity[13] = 0x80;
  unsigned char buffer[128] = {0};
  try {
    UXScsi::send(target, capacity, 16, buffer, 128, false, true, nullptr, 0, 2);
    ADD_FAILURE() << "SG_IO on a regular file succeeded";
  } catch (const ZnScsiException& e) {
    // Unlike a missing device, this file can be opened and the command itself fails. Only the
    // first part of the message is compared, because the reason after it depends on the kernel.
    EXPECT_NE(std::string::npos,
              e.getMessage().find("SCSI command 0x9e (READ CAPACITY(16)) to [" + file + "]"))
        << e.getMessage();
  }
  // A failed command must leave the caller's buffer as it was. An empty command, tried next, has
  // no opcode to send and is refused with the same exception type.
  EXPECT_EQ(std::vector<uint8_t>(128, 0), std::vector<uint8_t>(buffer, buffer + 128));
  EXPECT_THROW(UXScsi::send(target, nullptr, 0, buffer, 128, false, true, nullptr, 0, 2),
               ZnScsiException);
}

TEST(ScsiTimeout, SettingIsBounded) {
  // The setter returns the value that was in force before. The timeout is shared by the whole
  // process, so it is put back below, or later tests would run with 3.
  int previous = SetScsiTimeout(3);
  EXPECT_EQ(3, GetScsiTimeout());
  // 0 is outside the range and changes nothing. The return value is still the current setting,
  // which is why this gives 3.
  EXPECT_EQ(3, SetScsiTimeout(0));  // ignored
  EXPECT_EQ(3, GetScsiTimeout());
  SetScsiTimeout(previous);
  EXPECT_GE(GetScsiTimeout(), 1);
  EXPECT_LE(GetScsiTimeout(), 600);
}

class ScriptedScsiTest : public ::testing::Test {
 protected:
  // Relies on scsi being declared before installed: the backend must exist before it is installed
  // and must outlive the installation.
  ScriptedScsiTest() : installed(&scsi) {
    ScriptedScsiDevice device;
    device.address = "3:0:0:0";
    device.path = "/dev/sde";
    device.vendor = "NETAPP  ";
    device.product = "INF-01-00       ";
    device.revision = "0820";
    device.serial = "SV87654321";
    device.vpd83 = Bytes({0x00, 0x83, 0x00, 0x04, 0x01, 0x03, 0x00, 0x00});
    // The first 8 bytes are the address of the last block, 0x3fffff = 4,194,303, and the next 4
    // the block size, 0x200 = 512. That makes 4,194,304 blocks, or 2 GiB.
    device.readCapacity16 = Bytes({0, 0, 0, 0, 0, 0x3f, 0xff, 0xff, 0, 0, 2, 0});
    scsi.AddDevice(device);
  }
  // Sends through the public entry point, so the tests also cover the step from UXScsi::send to
  // the installed backend. It allows the kernel's copy, like the calls of discovery code, and can
  // throw ZnScsiException.
  int Send(const std::vector<uint8_t>& cdb, unsigned char* buffer, int length,
           const std::string& path = "/dev/sde") {
    UXScsiTarget target(path.c_str(), false);
    return UXScsi::send(target, cdb.data(), static_cast<int>(cdb.size()), buffer, length, false,
                        true, nullptr, 0, -1);
  }
  ScriptedScsiBackend scsi;
  ScopedSeam<ScsiBackend, &SetScsiBackend> installed;
};

TEST_F(ScriptedScsiTest, AnswersTheCommandsOfDiscovery) {
  std::list<UXScsi::Device> devices =
      UXScsi::getDeviceList(UXScsi::Device::DISK, true, true, false);
  ASSERT_EQ(1u, devices.size());
  EXPECT_EQ("NETAPP", devices.front().getVendorId());
  EXPECT_EQ("INF-01-00", devices.front().getProductId());
  EXPECT_EQ("3:0:0:0", devices.front().getTarget().getName());
  EXPECT_TRUE(UXScsi::getDeviceList(UXScsi::Device::TAPE, true, true, false).empty());

  unsigned char buffer[128] = {0};
  EXPECT_EQ(0, Send(Bytes({0x12, 1, 0x83, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), buffer, 128));
  EXPECT_EQ(0x83, buffer[1]);
  EXPECT_EQ(0x01, buffer[4]);
  unsigned char serial[64] = {0};
  EXPECT_EQ(0, Send(Bytes({0x12, 1, 0x80, 0, 64, 0}), serial, 64));
  // Byte 3 holds the length of the serial number and the text starts at byte 4, so exactly its 10
  // characters are compared and none of the unused buffer.
  EXPECT_EQ("SV87654321", std::string(reinterpret_cast<char*>(serial) + 4, serial[3]));
  unsigned char standard[36] = {0};
  EXPECT_EQ(0, Send(Bytes({0x12, 0, 0, 0, 36, 0}), standard, 36));
  // In a standard INQUIRY answer the vendor takes 8 bytes from offset 8, the product 16 and the
  // revision 4, together 28. The padding blanks are part of the raw answer; only the device list
  // trims them.
  EXPECT_EQ("NETAPP  INF-01-00       0820", std::string(reinterpret_cast<char*>(standard) + 8, 28));
  unsigned char capacity[128] = {0};
  EXPECT_EQ(0,
            Send(Bytes({0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0}), capacity, 128));
  EXPECT_EQ(0x3f, capacity[5]);
  EXPECT_EQ(0x02, capacity[10]);
  // Four commands were sent and two lists were asked for. The two counters are separate, so
  // listing devices does not add to the commands.
  EXPECT_EQ(4u, scsi.commandsSent());
  EXPECT_EQ(2u, scsi.listCalls());
}

TEST_F(ScriptedScsiTest, FaultsAndUnknownCommands) {
  unsigned char buffer[128] = {0};
  const std::vector<uint8_t> inquiry = Bytes({0x12, 1, 0x83, 0, 0x80, 0});
  ScriptedScsiDevice::Fault status;
  status.kind = ScriptedScsiDevice::Fault::kStatus;
  status.status = 0x18;  // RESERVATION CONFLICT
  // Faults are keyed by opcode, so this one hits every INQUIRY to the device whatever the page. A
  // fault of the status kind comes back as the return value of send and does not throw, so callers
  // have to check both ways of failing.
  scsi.FindDevice("/dev/sde")->faults[0x12] = status;
  EXPECT_EQ(0x18, Send(inquiry, buffer, 128));

  // A fault left at its defaults makes the command throw instead of returning a status.
  scsi.FindDevice("/dev/sde")->faults[0x12] = ScriptedScsiDevice::Fault();
  EXPECT_THROW(Send(inquiry, buffer, 128), ZnScsiException);
  // The faults must be gone before the table below, or its INQUIRY for an unsupported page would
  // meet the fault and not the answer under test.
  scsi.FindDevice("/dev/sde")->faults.clear();

  struct Case {
    const char* name;
    std::vector<uint8_t> cdb;
    std::string path;
    const char* message;
  } cases[] = {
      {"unknown device", inquiry, "/dev/sdq",
       "Failed to open SCSI device [/dev/sdq]: No such file or directory"},
      {"unsupported page", Bytes({0x12, 1, 0xb1, 0, 0x80, 0}), "/dev/sde",
       "SCSI command 0x12 (INQUIRY VPD 0xb1) to [/dev/sde] failed: sense key: Illegal Request, "
       "Additional sense: Invalid field in cdb (asc 0x24, ascq 0x00)"},
      {"unsupported command", Bytes({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}), "/dev/sde",
       "SCSI command 0x28 to [/dev/sde] failed: sense key: Illegal Request, Additional sense: "
       "Invalid command "
       "operation code (asc 0x20, ascq 0x00)"},
  };
  for (const Case& c : cases) {
    try {
      Send(c.cdb, buffer, 128, c.path);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const ZnScsiException& e) {
      EXPECT_EQ(c.message, e.getMessage()) << c.name;
    }
  }
}

}  // namespace
}  // namespace pbba::test
