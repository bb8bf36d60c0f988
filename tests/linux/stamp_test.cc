// The block device stamp on a plain directory standing in for a mount path.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/platform/ZnException.h>

#include "support/ManagerEnv.h"
#include "support/PlatformFakes.h"
#include "support/TestUtil.h"

namespace {

using pbba::test::ReadFile;
using pbba::test::WriteFile;

// Exercises the device stamp, a directory of one-value files under a mount path, by dumping
// records through the storage manager and reading them back. The fixture supplies a temporary
// mount path and derives the stamp directory's name without creating it, so a test can first put a
// directory, a plain file or a symlink there. A test then dumps a filled record and compares raw
// file bytes, or reads the stamp into a fresh record. Single-field calls return 0 on success, and
// a failed whole dump throws, but a whole read returns 0 even when fields are missing. Later tests
// plant links, FIFOs and oversized files and check that nothing outside the stamp changes.
class StampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mountPath = mount.path();
    stampDir = mount.Join(".ZnrkLumora");
  }
  // A record as the provisioning flow fills it.
  void Fill(BlkDevInfo& info) {
    // The magic string, version and zelland id are not set here, yet the dump test expects files
    // for them: a record carries those three without the caller's help.
    info.setBlkDevName("/dev/sdc");
    info.setBlkDevType(BLKDEV_TYPE_DATAPATH);
    info.setMountPath(mountPath);
    info.setBiosSerialNum("SER123");
    info.setDiskLibrary("LumoraDiskLibrary_node1");
    info.setLibraryId(5);
    info.setLibraryType(3);
    // This is the largest signed 64-bit value, so its text is the same whether the number is
    // handled as signed or unsigned. Values above it have a test of their own further down.
    info.setDeviceId(9223372036854775807ull);
    info.setDeviceControllerId(9);
    info.setVantorName("vantor.example");
    info.setFRHostId(42);
  }
  // The tests count on an absent file reading as an empty string, so an expected "" stands for a
  // field that was not written.
  std::string File(const std::string& key) { return ReadFile(stampDir + "/" + key); }

  pbba::test::ManagerEnv env;
  pbba::test::TempDir mount{"pbba-stamp"};
  std::string mountPath, stampDir;
};

// The comparison is on raw bytes: a value has no trailing newline, numbers are plain decimal, and
// the device type is stored as its number, 2, not as a name.
TEST_F(StampTest, DumpWritesFourteenExactFiles) {
  BlkDevInfo info;
  Fill(info);
  ASSERT_EQ(env->DumpBlkDevInfo(info), 0);
  const std::map<std::string, std::string> expected = {
      {"MagicString", "ZNRKPBBABLKDEV"},
      {"Version", "1"},
      {"Name", "/dev/sdc"},
      {"Type", "2"},
      {"MountPath", mountPath},
      {"SerialNumber", "SER123"},
      {"DiskLibrary", "LumoraDiskLibrary_node1"},
      {"LibraryType", "3"},
      {"LibraryId", "5"},
      {"DeviceId", "9223372036854775807"},
      {"DeviceControllerId", "9"},
      {"ZellandId", "2"},
      {"Vantor", "vantor.example"},
      {"FRHostId", "42"},
  };
  for (const auto& [key, bytes] : expected) EXPECT_EQ(File(key), bytes) << key;
  struct stat st;
  ASSERT_EQ(stat(stampDir.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permission bits to compare.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(env.log.Contains(
      "Succesfully dumped information about block device [/dev/sdc] @ [" + mountPath + "]",
      "LumoraLinuxStorageManager::DumpBlkDevInfo"));
  // The stamp directory line is detail: level 2, once per field written.
  int directoryLines = 0;
  // The line is expected again for fields written after the directory already exists, so the count
  // follows the number of fields. A field added to the stamp changes both the table above and the
  // 14 below.
  for (const pbba::LogLine& line : env.log.Lines()) {
    if (line.message != "Successfully created directory [.ZnrkLumora]") continue;
    EXPECT_EQ(line.function, "LumoraLinuxStorageManager::DumpBlkDevConfigParam");
    EXPECT_EQ(line.level, 2);
    ++directoryLines;
  }
  EXPECT_EQ(directoryLines, 14);
}

// A multipath map's first stamp records how many paths it has, beside the
// stamp fields; a later stamp (stamped again while a path is gone) keeps
// that count, and any other device gets none. sysfs is faked under a
// system root.
TEST_F(StampTest, AMapsFirstStampRecordsItsPathsAndALaterOneKeepsThem) {
  // The fake is declared before the scope object that points to it, so it is destroyed after that
  // object has let go of it.
  pbba::test::FakeDeviceNodes nodes;
  pbba::test::ScopedDeviceNodes nodesInstalled(&nodes);
  pbba::test::TempDir root("pbba-stamp-sysfs");
  // Writing this placeholder creates the parent directories, which must exist before the symlink
  // below can be made in them.
  ASSERT_TRUE(WriteFile(root.Join("sys/dev/block/.keep"), ""));
  // The link target does not exist under the fake root. What matters is the link's text, whose
  // last part ties device number 253:3 to the name dm-3, under which the slaves are listed.
  ASSERT_EQ(::symlink("../../devices/virtual/block/dm-3", root.Join("sys/dev/block/253:3").c_str()),
            0);
  pbba::test::ScopedSystemRoot rootInstalled(root.path());
  nodes.AddNode("/dev/sdc", 8, 32);
  nodes.AddNode("/dev/mapper/mpatha", 253, 3);
  // The map's paths are the entries under its slaves directory. With sdc and sdd there the first
  // stamp records 2; once sdd is removed a fresh count would give 1, which must not replace the 2.
  nodes.AddNode(root.Join("sys/block/dm-3/slaves/sdc"), 8, 32);
  nodes.AddNode(root.Join("sys/block/dm-3/slaves/sdd"), 8, 48);

  BlkDevInfo info;
  Fill(info);
  ASSERT_EQ(env->DumpBlkDevInfo(info), 0);
  EXPECT_FALSE(pbba::test::Exists(mount.Join(".pbba"))) << "a disk is no map";

  info.setBlkDevName("/dev/mapper/mpatha");
  ASSERT_EQ(env->DumpBlkDevInfo(info), 0);
  EXPECT_EQ(ReadFile(mount.Join(".pbba/MapPaths")), "2");
  EXPECT_FALSE(pbba::test::Exists(stampDir + "/MapPaths")) << "the stamp is its fields alone";
  nodes.RemoveNode(root.Join("sys/block/dm-3/slaves/sdd"));
  ASSERT_EQ(env->DumpBlkDevInfo(info), 0);
  EXPECT_EQ(ReadFile(mount.Join(".pbba/MapPaths")), "2") << "a degraded count became the baseline";
  EXPECT_EQ(File("Name"), "/dev/mapper/mpatha");
}

// The old name is longer than the new one on purpose: overwriting it in place without cutting the
// file would leave "/dev/sdc-and-longer-name". The dump replaces the files of its own fields and
// leaves other entries in the directory alone.
TEST_F(StampTest, DumpReplacesAnExistingStamp) {
  ASSERT_TRUE(WriteFile(stampDir + "/Name", "/dev/old-and-longer-name"));
  ASSERT_TRUE(WriteFile(stampDir + "/Other", "kept"));
  BlkDevInfo info;
  Fill(info);
  ASSERT_EQ(env->DumpBlkDevInfo(info), 0);
  EXPECT_EQ(File("Name"), "/dev/sdc");
  EXPECT_EQ(File("Other"), "kept");
}

TEST_F(StampTest, DumpStopsAtTheFirstFieldThatCannotBeWritten) {
  // LibraryId comes before LibraryType in the dump order.
  ASSERT_EQ(mkdir(stampDir.c_str(), 0755), 0);
  // A directory under the field's name makes that one write fail while the fields around it stay
  // writable, which shows exactly where the dump stops.
  ASSERT_EQ(mkdir((stampDir + "/LibraryId").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(stampDir + "/LibraryType", "old"));
  BlkDevInfo info;
  Fill(info);
  // The exception is caught by hand because its function and message are checked, and the message
  // must equal the manager's last error.
  try {
    env->DumpBlkDevInfo(info);
    FAIL() << "no exception";
  } catch (const ZnException& e) {
    EXPECT_EQ(e.getFunction(), "LumoraLinuxStorageManager::DumpBlkDevInfo");
    EXPECT_EQ(e.getMessage(), env->GetLastError());
    EXPECT_NE(e.getMessage().find("<m_iError>0x29</m_iError><m_sDesc>Failed to save block "
                                  "device info</m_sDesc><m_sReason>/dev/sdc</m_sReason>"),
              std::string::npos)
        << e.getMessage();
  }
  // A failed dump is not rolled back: the field before the failure has its new value, the next one
  // keeps its old content, and a later one was not created. The stamp can therefore be a mix of
  // two records.
  EXPECT_EQ(File("DiskLibrary"), "LumoraDiskLibrary_node1");
  EXPECT_EQ(File("LibraryType"), "old");
  EXPECT_EQ(File("DeviceId"), "");
  EXPECT_TRUE(env.log.Contains("Failed to write to file [.ZnrkLumora/LibraryId]",
                               "LumoraLinuxStorageManager::DumpBlkDevConfigParam"));
  EXPECT_TRUE(env.log.Contains("Failed to save disk library id for [/dev/sdc]",
                               "LumoraLinuxStorageManager::DumpBlkDevInfo"));
}

TEST_F(StampTest, DumpFailsWhenTheStampDirectoryCannotBeMade) {
  ASSERT_TRUE(WriteFile(stampDir, "a file where the directory belongs"));
  BlkDevInfo info;
  Fill(info);
  EXPECT_THROW(env->DumpBlkDevInfo(info), ZnException);
  EXPECT_TRUE(env.log.Contains("BlkDev [/dev/sdc] Failed to create directory [.ZnrkLumora]"));
  // The directory is made as part of writing a field, so the failure shows up at the first one,
  // the magic string.
  EXPECT_TRUE(env.log.Contains("Failed to save magic string for [/dev/sdc]"));
  EXPECT_NE(env->GetLastError().find("<m_sReason>/dev/sdc</m_sReason>"), std::string::npos);
}

TEST_F(StampTest, ReadBackFillsEveryField) {
  BlkDevInfo written;
  Fill(written);
  written.setBiosSerialNum("SER 123");  // a value with a blank comes back cut
  ASSERT_EQ(env->DumpBlkDevInfo(written), 0);

  BlkDevInfo info;
  EXPECT_EQ(env->ReadBlkDevInfo("/dev/sdc", mountPath, info), 0);
  EXPECT_EQ(info.getMagicStr(), "ZNRKPBBABLKDEV");
  EXPECT_EQ(info.getVersion(), 1u);
  EXPECT_EQ(info.getBlkDevName(), "/dev/sdc");
  EXPECT_EQ(info.getBlkDevType(), BLKDEV_TYPE_DATAPATH);
  EXPECT_EQ(info.getMountPath(), mountPath);
  // Reading a text value ends at the first blank, so "SER 123" comes back as "SER". The same rule
  // applies to a value that starts with a blank: it reads as empty.
  EXPECT_EQ(info.getBiosSerialNum(), "SER");
  EXPECT_EQ(info.getDiskLibrary(), "LumoraDiskLibrary_node1");
  EXPECT_EQ(info.getLibraryId(), 5u);
  EXPECT_EQ(info.getLibraryType(), 3u);
  EXPECT_EQ(info.getDeviceId(), 9223372036854775807ull);
  EXPECT_EQ(info.getDeviceControllerId(), 9u);
  EXPECT_EQ(info.getZellandId(), 2u);
  EXPECT_EQ(info.getVantorName(), "vantor.example");
  EXPECT_EQ(info.getFRHostId(), 42u);
}

TEST_F(StampTest, MissingStampLogsEveryFieldAndLeavesNothingValid) {
  BlkDevInfo info;
  // The call returns 0 although there is no stamp at all, so the return value does not tell a
  // caller whether a stamp exists. The emptied magic string and the invalid type do.
  EXPECT_EQ(env->ReadBlkDevInfo("/dev/sdc", mountPath, info), 0);
  const char* fields[] = {"magic string",
                          "version",
                          "block device name",
                          "block device type",
                          "mount path name",
                          "bios serial number",
                          "disk library name",
                          "disk library type",
                          "disk library id",
                          "disk device id",
                          "disk devicecontroller id",
                          "zelland id",
                          "vantor name",
                          "ferrand host id"};
  for (const char* field : fields) {
    EXPECT_TRUE(env.log.Contains("MountPath [" + mountPath +
                                 "] BlkDev [/dev/sdc] failed to extract " + field))
        << field;
  }
  // The record's defaults do not survive an unreadable stamp.
  EXPECT_EQ(info.getMagicStr(), "");
  EXPECT_EQ(info.getVersion(), 0u);
  EXPECT_EQ(info.getBlkDevType(), BLKDEV_TYPE_INVALID);
  EXPECT_EQ(info.getZellandId(), 0u);
}

TEST_F(StampTest, MissingTypeFileAndNumberForms) {
  BlkDevInfo written;
  Fill(written);
  ASSERT_EQ(env->DumpBlkDevInfo(written), 0);
  ASSERT_EQ(unlink((stampDir + "/Type").c_str()), 0);

  // The start value differs both from the type that was stamped and from the invalid type, so any
  // write to it would be noticed.
  BlkDevType type = BLKDEV_TYPE_DDB;
  EXPECT_NE(env->ReadBlkDevType(mountPath, "/dev/sdc", type), 0);
  EXPECT_EQ(type, BLKDEV_TYPE_DDB) << "value untouched on failure";
  BlkDevInfo info;
  env->ReadBlkDevInfo("/dev/sdc", mountPath, info);
  // Logged twice: by the file read and by the record read.
  EXPECT_TRUE(env.log.Contains("Failed to read from file [.ZnrkLumora/Type]",
                               "LumoraLinuxStorageManager::ExtractBlkDevConfigParam"));
  EXPECT_TRUE(env.log.Contains(
      "MountPath [" + mountPath + "] BlkDev [/dev/sdc] failed to extract block device type",
      "LumoraLinuxStorageManager::ReadBlkDevInfo"));
  // The whole-record read turns the missing type into the invalid one, where the single-field read
  // above left its argument alone. It also goes on past the missing field, so the disk library is
  // still filled.
  EXPECT_EQ(info.getBlkDevType(), BLKDEV_TYPE_INVALID);
  EXPECT_EQ(info.getDiskLibrary(), "LumoraDiskLibrary_node1");

  // Text that is not a number counts as 0 and is no error. Digits are taken up to the first other
  // character, so "12abc" gives 12; " 7" ends at its leading blank and gives 0; a trailing newline
  // does no harm.
  struct Case {
    const char* content;
    uint32_t version;
  } cases[] = {{"01", 1}, {"letters", 0}, {"12abc", 12}, {" 7", 0}, {"", 0}, {"3\n", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_TRUE(WriteFile(stampDir + "/Version", c.content));
    // 99 is not among the expected results, so a call that returned 0 without setting the value
    // would fail the check.
    uint32_t version = 99;
    EXPECT_EQ(env->ReadBlkDevVersion(mountPath, "/dev/sdc", version), 0);
    EXPECT_EQ(version, c.version);
  }
}

TEST_F(StampTest, SymlinkedStampDirectoryIsNeverFollowed) {
  pbba::test::TempDir elsewhere("pbba-elsewhere");
  // A correct magic string waits behind the link, so a read that followed it would succeed instead
  // of failing for lack of a file.
  ASSERT_TRUE(WriteFile(elsewhere.Join("MagicString"), "ZNRKPBBABLKDEV"));
  ASSERT_EQ(symlink(elsewhere.path().c_str(), stampDir.c_str()), 0);

  std::string magic = "untouched";
  EXPECT_NE(env->ReadBlkDevMagicStr(mountPath, "/dev/sdc", magic), 0);
  EXPECT_EQ(magic, "untouched");

  BlkDevInfo info;
  Fill(info);
  EXPECT_THROW(env->DumpBlkDevInfo(info), ZnException);
  EXPECT_EQ(ReadFile(elsewhere.Join("MagicString")), "ZNRKPBBABLKDEV");
  EXPECT_EQ(ReadFile(elsewhere.Join("Version")), "") << "written through the link";
  EXPECT_NE(env->GetLastError().find("<m_iError>0x29</m_iError>"), std::string::npos);
}

// Swaps the stamp directory for a symlink to `elsewhere` right after the
// version field, as a foreign program racing the dump or the read would.
class SwappingManager : public LumoraLinuxStorageManager {
 public:
  // The manager is built on the fixture environment's directories; the two added paths are the
  // name to swap and the directory the link will lead to.
  SwappingManager(pbba::test::ManagerEnv& env, std::string stampDir, std::string elsewhere)
      : LumoraLinuxStorageManager(env.CurrentDir(), env.LastKnownDir(), env.DeltaDir(),
                                  env.ErrorDir(), static_cast<StorageManagerType>(2)),
        m_sStampDir(std::move(stampDir)),
        m_sElsewhere(std::move(elsewhere)) {}
  int SaveBlkDevVersion(std::string mountPath, std::string blkDev, uint32_t value) override {
    // The base call runs first, so the version itself goes through the real directory and the swap
    // takes effect from the next field on. This relies on the whole-stamp dump calling this
    // virtual method.
    const int rc = LumoraLinuxStorageManager::SaveBlkDevVersion(mountPath, blkDev, value);
    Swap();
    return rc;
  }
  int ReadBlkDevVersion(std::string mountPath, std::string blkDev, uint32_t& value) override {
    const int rc = LumoraLinuxStorageManager::ReadBlkDevVersion(mountPath, blkDev, value);
    Swap();
    return rc;
  }

 private:
  // The ASSERT macros need a function returning void. A failure here is recorded and leaves this
  // function, but the overriding caller still carries on and returns its result.
  void Swap() {
    // The rename has to come first, since a symlink cannot be created while the name is taken. It
    // also keeps the real directory reachable as ".moved" for the checks.
    ASSERT_EQ(rename(m_sStampDir.c_str(), (m_sStampDir + ".moved").c_str()), 0);
    ASSERT_EQ(symlink(m_sElsewhere.c_str(), m_sStampDir.c_str()), 0);
  }
  std::string m_sStampDir, m_sElsewhere;
};

TEST_F(StampTest, AStampDirectorySwappedForALinkMidwayIsNeverFollowed) {
  pbba::test::TempDir elsewhere("pbba-elsewhere");
  // This name differs from the stamped one, so it reveals both a write through the link, which
  // would change it, and a read through the link, which would return it.
  ASSERT_TRUE(WriteFile(elsewhere.Join("Name"), "/dev/foreign"));
  SwappingManager manager(env, stampDir, elsewhere.path());

  // The fields after the swap land in the directory the dump opened, never
  // through the link.
  BlkDevInfo info;
  Fill(info);
  EXPECT_EQ(manager.DumpBlkDevInfo(info), 0);
  EXPECT_EQ(ReadFile(elsewhere.Join("Name")), "/dev/foreign");
  EXPECT_EQ(ReadFile(elsewhere.Join("FRHostId")), "") << "written through the link";
  EXPECT_EQ(ReadFile(stampDir + ".moved/MagicString"), "ZNRKPBBABLKDEV");
  EXPECT_EQ(ReadFile(stampDir + ".moved/FRHostId"), "42");

  // Read back the same way: every field from the directory the read opened.
  ASSERT_EQ(unlink(stampDir.c_str()), 0);
  ASSERT_EQ(rename((stampDir + ".moved").c_str(), stampDir.c_str()), 0);
  BlkDevInfo back;
  EXPECT_EQ(manager.ReadBlkDevInfo("/dev/sdc", mountPath, back), 0);
  EXPECT_EQ(back.getBlkDevName(), "/dev/sdc");
  EXPECT_EQ(back.getFRHostId(), 42u);
  EXPECT_EQ(back.getVantorName(), "vantor.example");

  // A field of its own, outside a whole-stamp operation, finds the link and
  // refuses it.
  std::string name = "untouched";
  // The read above swapped the directory a second time, so the stamp path is a link again when
  // this call looks it up afresh.
  EXPECT_NE(manager.ReadBlkDevName(mountPath, "/dev/sdc", name), 0);
  EXPECT_EQ(name, "untouched");
}

TEST_F(StampTest, SymlinkedOrSpecialStampFilesAreNeverFollowed) {
  pbba::test::TempDir elsewhere("pbba-elsewhere");
  const std::string target = elsewhere.Join("target");
  ASSERT_TRUE(WriteFile(target, "secret"));
  ASSERT_EQ(mkdir(stampDir.c_str(), 0755), 0);
  // Three kinds of entry are planted: a link to an existing file, a link to a missing one, and a
  // FIFO. The first could leak or overwrite a file elsewhere, the second could create one, and the
  // third could block the reader.
  ASSERT_EQ(symlink(target.c_str(), (stampDir + "/MagicString").c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.Join("dangling").c_str(), (stampDir + "/Version").c_str()), 0);
  ASSERT_EQ(mkfifo((stampDir + "/Name").c_str(), 0644), 0);

  std::string value = "untouched";
  EXPECT_NE(env->ReadBlkDevMagicStr(mountPath, "/dev/sdc", value), 0);
  EXPECT_NE(env->ReadBlkDevName(mountPath, "/dev/sdc", value), 0) << "a FIFO is not a stamp file";
  EXPECT_EQ(value, "untouched");

  EXPECT_NE(env->SaveBlkDevMagicStr(mountPath, "/dev/sdc", "ZNRKPBBABLKDEV"), 0);
  EXPECT_NE(env->SaveBlkDevVersion(mountPath, "/dev/sdc", 1), 0);
  EXPECT_EQ(ReadFile(target), "secret");
  struct stat st;
  // Opening a dangling link for creation would make its target, so the target's continued absence
  // shows that the save did not go through the link.
  EXPECT_NE(lstat(elsewhere.Join("dangling").c_str(), &st), 0) << "created through the link";
}

// A hard link shares its content with the other name, so writing in place would change "other" as
// well. The save must give the stamp name a new file and leave the old content to the remaining
// name.
TEST_F(StampTest, AHardLinkedStampFileIsReplacedNotWrittenThrough) {
  ASSERT_EQ(mkdir(stampDir.c_str(), 0755), 0);
  const std::string other = mount.Join("other");
  ASSERT_TRUE(WriteFile(other, "keep me"));
  ASSERT_EQ(link(other.c_str(), (stampDir + "/Vantor").c_str()), 0);
  EXPECT_EQ(env->SaveBlkDevVantorName(mountPath, "/dev/sdc", "new"), 0);
  EXPECT_EQ(File("Vantor"), "new");
  EXPECT_EQ(ReadFile(other), "keep me");
}

TEST(StampConversionTest, ExtractMapEntryAndNumberTexts) {
  std::map<std::string, std::string> entries = {{"LibraryId", "7"}};
  uint64_t number = 99;
  EXPECT_EQ(LumoraLinuxStorageManager::ExtractMapEntry("t", entries, "LibraryId", number), 0);
  EXPECT_EQ(number, 7u);
  // An absent key returns -22 and also resets the output: the 7 from the call before becomes 0,
  // and further down "7" becomes "". The single-field reads differ, as they leave the argument
  // untouched on failure.
  EXPECT_EQ(LumoraLinuxStorageManager::ExtractMapEntry("t", entries, "DeviceId", number), -22);
  EXPECT_EQ(number, 0u);
  std::string text = "stale";
  EXPECT_EQ(LumoraLinuxStorageManager::ExtractMapEntry("t", entries, "LibraryId", text), 0);
  EXPECT_EQ(text, "7");
  EXPECT_EQ(LumoraLinuxStorageManager::ExtractMapEntry("t", entries, "DeviceId", text), -22);
  EXPECT_EQ(text, "");

  EXPECT_EQ(LumoraLinuxStorageManager::UIntToString(4294967295u), "4294967295");
  EXPECT_EQ(LumoraLinuxStorageManager::ULongToString(0), "0");
  EXPECT_EQ(LumoraLinuxStorageManager::StringToUInt("01"), 1u);
}

// 64-bit stamp numbers are read over the whole unsigned range, with atol's
// reading of the text otherwise; the written form stays "%lu".
TEST_F(StampTest, SixtyFourBitNumbersReadOverTheWholeUnsignedRange) {
  const uint64_t kMax = ~0ull;
  struct Case {
    const char* text;
    uint64_t value;
  } cases[] = {
      {"0", 0},
      {"9223372036854775807", 9223372036854775807ull},
      {"9223372036854775808", 9223372036854775808ull},
      {"18446744071562067968", 18446744071562067968ull},  // INT32_MIN sign-widened
      {"18446744073709551615", kMax},
      {"18446744073709551616", kMax},  // beyond the range: the largest value
      {"-1", kMax},                    // as atol's result taken unsigned
      {"+12", 12},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LumoraLinuxStorageManager::StringToULong(c.text), c.value);
    std::map<std::string, std::string> entries = {{"LibraryId", c.text}};
    // 7 is not an expected value in the table, so a result left over from here would be noticed.
    uint64_t fromMap = 7;
    EXPECT_EQ(LumoraLinuxStorageManager::ExtractMapEntry("t", entries, "LibraryId", fromMap), 0);
    EXPECT_EQ(fromMap, c.value);
  }
  // A library id the media configuration reports as negative, stamped and
  // read back.
  BlkDevInfo written;
  Fill(written);
  // Widening goes through the signed 64-bit type so that the sign is extended: -5 becomes 2^64 -
  // 5, or 18446744073709551611. Going through an unsigned 32-bit type would give 4294967291
  // instead.
  const uint64_t widened = static_cast<uint64_t>(static_cast<int64_t>(int32_t{-5}));
  written.setLibraryId(widened);
  written.setDeviceId(kMax);
  ASSERT_EQ(env->DumpBlkDevInfo(written), 0);
  EXPECT_EQ(File("LibraryId"), "18446744073709551611");
  BlkDevInfo info;
  env->ReadBlkDevInfo("/dev/sdc", mountPath, info);
  EXPECT_EQ(info.getLibraryId(), widened);
  EXPECT_EQ(info.getDeviceId(), kMax);
}

// A foreign disk's stamp costs no more memory than a stamp of ours can
// hold, and no entry is opened before it is known to be a regular file.
TEST_F(StampTest, ForeignStampFilesAreBoundedAndTypedBeforeOpening) {
  ASSERT_EQ(mkdir(stampDir.c_str(), 0755), 0);
  // The limit applies to the value, not to the file: 4096 characters are accepted and 4097
  // refused, but "ab " followed by 100000 more characters reads as "ab" because the value ends at
  // the blank. The zero bytes of the sparse file contain no blank, so that read must give up at
  // the limit.
  struct Case {
    const char* what;
    std::string content;
    off_t sparseSize;  // > 0: a sparse file of that size instead
    bool readable;
    size_t length;  // of the value read
  } cases[] = {
      {"the longest value", std::string(4096, 'a'), 0, true, 4096},
      {"one byte more", std::string(4097, 'a'), 0, false, 0},
      {"a short value before a long tail", "ab " + std::string(100000, 'c'), 0, true, 2},
      {"a sparse terabyte of zero bytes", "", off_t{1} << 40, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = stampDir + "/Name";
    // The result is ignored because there is nothing to remove in the first round.
    unlink(file.c_str());
    ASSERT_TRUE(WriteFile(file, c.content));
    if (c.sparseSize > 0) {
      // Extending a file by truncate leaves a hole, so the terabyte takes up next to no disk
      // space.
      ASSERT_EQ(truncate(file.c_str(), c.sparseSize), 0);
    }
    std::string value = "untouched";
    EXPECT_EQ(env->ReadBlkDevName(mountPath, "/dev/sdc", value) == 0, c.readable);
    // On a refused read the size must still be that of "untouched", which is 9.
    EXPECT_EQ(value.size(), c.readable ? c.length : std::string("untouched").size());
  }

  // A FIFO whose writer waits for a reader: opening the entry would let the
  // writer go on.
  const std::string fifo = stampDir + "/Vantor";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  // The child leaves by _exit so that it does not run the parent's test code, cleanup or exit
  // handlers.
  if (writer == 0) {
    const int fd = open(fifo.c_str(), O_WRONLY);  // blocks until a reader opens
    _exit(fd >= 0 ? 0 : 1);
  }
  // The pause gives the child time to reach its blocking open before the read is tried; the second
  // pause gives it time to exit if the read did release it.
  usleep(100 * 1000);
  std::string value = "untouched";
  EXPECT_NE(env->ReadBlkDevVantorName(mountPath, "/dev/sdc", value), 0);
  EXPECT_EQ(value, "untouched");
  usleep(100 * 1000);
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is still running, which here means still
  // blocked in its open. Had the read opened the FIFO, the child would have exited and its pid
  // would come back.
  EXPECT_EQ(waitpid(writer, &status, WNOHANG), 0) << "the FIFO was opened";
  // A non-blocking open for reading succeeds without a writer and releases the child. The
  // descriptor stays open until the child has been reaped; without this step the waitpid below
  // would hang.
  const int release = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  if (release >= 0) close(release);
}

}  // namespace
