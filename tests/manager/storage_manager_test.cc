// Start-up of the storage manager, the delta lists, and the block device
// record.
#include <unistd.h>

#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/manager/BlkDevInfo.h>
#include <pbba/platform/MediaConfig.h>
#include <pbba/platform/ZnException.h>

#include "support/ManagerEnv.h"
#include "support/TestUtil.h"

namespace {

using pbba::test::Exists;
using pbba::test::ReadFile;
using pbba::test::WriteFile;

// Renders one error entry the way GetLastError() embeds it, so that a test can compare the whole
// text. The caller adds the enclosing ErrorDesc element and the blank after its opening tag; a
// manager without entries returns just that blank between the tags.
std::string Entry(int code, const std::string& desc, const std::string& reason) {
  char hex[16];
  // The # flag puts 0x before a nonzero code, so 8 gives 0x8. The longest result, 0xffffffff,
  // needs 11 bytes with its terminator and fits the buffer.
  snprintf(hex, sizeof hex, "%#x", code);
  return std::string("<m_iError>") + hex + "</m_iError><m_sDesc>" + desc + "</m_sDesc><m_sReason>" +
         reason + "</m_sReason>";
}

TEST(StorageManagerTest, ConstructionLogsTheDirectoriesAndType) {
  pbba::test::ManagerEnv env;
  const char kFn[] = "StorageManager::StorageManager";
  EXPECT_TRUE(
      env.log.Contains("Current storage configuration dir     [" + env.CurrentDir() + "]", kFn));
  EXPECT_TRUE(
      env.log.Contains("Error info dir                        [" + env.ErrorDir() + "]", kFn));
  EXPECT_TRUE(env.log.Contains("Storage manager type                  [0x2]", kFn));
  // All five, in order, with the blanks that align them.
  const std::vector<std::string> expected = {
      "Current storage configuration dir     [" + env.CurrentDir() + "]",
      "Last known storage configuration dir  [" + env.LastKnownDir() + "]",
      "Delta storage configuration dir       [" + env.DeltaDir() + "]",
      "Error info dir                        [" + env.ErrorDir() + "]",
      "Storage manager type                  [0x2]"};
  // Comparing the whole vector also fails on an extra, missing or reordered line, which the single
  // Contains checks above would let through.
  EXPECT_EQ(env.log.Messages(kFn), expected);
  EXPECT_EQ(env->getZellandId(), 2u);
  EXPECT_EQ(env->GetLastError(), "<ErrorDesc> </ErrorDesc>");
  EXPECT_TRUE(Exists(env.ErrorDir()));
}

// A last known directory that cannot be parsed is not fatal: Initialize records the entry, still
// returns 0 and goes on to write the delta lists. Only the failed dump, tested further down, ends
// in an exception.
TEST(StorageManagerTest, InitializeWithoutLastKnownConfigurationStillCompares) {
  pbba::test::ManagerEnv env;
  EXPECT_EQ(env->Initialize("inst", "node", env.dirs.Join("mm")), 0u);
  EXPECT_EQ(ReadFile(env.CurrentDir() + "/bios_serial_num"), "SER123");
  // Parse failure of the empty last known directory: code 8, no exception.
  EXPECT_EQ(env->GetLastError(),
            "<ErrorDesc> " +
                Entry(8, "Failed to parse the current storage configuration", env.LastKnownDir()) +
                "</ErrorDesc>");
  EXPECT_TRUE(env.log.Contains("Failed to parse last known storage configuration"));
  EXPECT_TRUE(Exists(env.DeltaDir() + "/new_disks"));
  // Type 2 opens no media management interface.
  EXPECT_FALSE(env.log.Contains("Instantiating Lumora Linux MMInterface"));
  EXPECT_FALSE(Exists(env.dirs.Join("mm")));
}

TEST(StorageManagerTest, InitializeAgainstAKnownConfiguration) {
  pbba::test::ManagerEnv env;
  // This one file is enough for the last known directory to parse. It holds the serial number that
  // the dump writes for the current configuration, and it is what keeps the code 8 entry of the
  // previous test away.
  ASSERT_TRUE(WriteFile(env.LastKnownDir() + "/bios_serial_num", "SER123"));
  EXPECT_EQ(env->Initialize("", "node", env.dirs.Join("mm")), 0u);
  EXPECT_EQ(env->GetLastError(), "<ErrorDesc> </ErrorDesc>");
  EXPECT_TRUE(env.log.Contains("Successfully dumped current storage configuration"));
  EXPECT_TRUE(env.log.Contains("Successfully parsed last known storage configuration"));
}

TEST(StorageManagerTest, InitializeThrowsWhenTheCurrentConfigurationCannotBeWritten) {
  pbba::test::ManagerEnv env;
  ASSERT_TRUE(WriteFile(env.dirs.Join("file"), "x"));
  // Nothing can be created below a regular file, not even by root, so the dump fails whatever user
  // runs the test. Removing permissions would not stop root.
  const std::string current = env.dirs.Join("file/current");  // parent is a regular file
  const std::string delta = env.dirs.Join("delta2");
  // The manager is rebuilt as type 1 so that the missing interface line at the end means
  // something: type 2 would not log it in any case. The delta path is new as well, so its absence
  // afterwards shows that the comparison never started.
  env.Rebuild(current, env.LastKnownDir(), delta, env.ErrorDir(),
              static_cast<StorageManagerType>(1));
  try {
    env->Initialize("inst", "node", env.dirs.Join("mm"));
    // FAIL() records the failure and returns from the test; it throws nothing by default, so the
    // handler below does not swallow it.
    FAIL() << "no exception";
  } catch (const ZnException& e) {
    EXPECT_EQ(e.getFunction(), "StorageManager::Initialize");
    EXPECT_EQ(e.getCode(), -1);
    // The exception carries the same kind of text as GetLastError(), here with the single entry
    // for code 7 and the directory that could not be written as its reason.
    EXPECT_EQ(e.getMessage(),
              "<ErrorDesc> " +
                  Entry(7, "Failed to dump the current storage configuration", current) +
                  "</ErrorDesc>");
  }
  // Code 8 is the entry for a failed parse of the last known directory, which is empty here too.
  // Its absence shows that Initialize stopped before that step.
  EXPECT_EQ(env->GetLastError().find("0x8"), std::string::npos) << "nothing after the dump ran";
  EXPECT_FALSE(Exists(delta)) << "the delta directory was touched";
  EXPECT_FALSE(env.log.Contains("Instantiating Lumora Linux MMInterface"));
}

TEST(StorageManagerTest, TypeOneOpensTheInterfaceWithTheStringsUnchanged) {
  pbba::test::ManagerEnv env(nullptr, "SER123", STORAGE_TYPE_LUMORA_LINUX);
  // The call returns the override that was in force before, and the last line of the test puts it
  // back. Without that, the location would go on pointing into this test's temporary directory.
  const std::string previous =
      pbba::SetMediaConfigLocation("inst", env.dirs.Join("media/media.db"));
  const std::string errorPath = env.dirs.Join("mm-errors");
  EXPECT_EQ(env->Initialize("inst", "node1", errorPath), 0u);
  EXPECT_TRUE(
      env.log.Contains("Instantiating Lumora Linux MMInterface", "StorageManager::Initialize"));
  EXPECT_TRUE(env.log.Contains("Instance  [inst]"));
  EXPECT_TRUE(env.log.Contains("Node name [node1]"));
  EXPECT_TRUE(env.log.Contains("ErrorPath [" + errorPath + "]"));
  EXPECT_TRUE(Exists(errorPath)) << "the interface's error record lives there";
  // A second start-up replaces the interface.
  EXPECT_EQ(env->Initialize("inst", "node2", errorPath), 0u);
  EXPECT_TRUE(env.log.Contains("Node name [node2]"));
  pbba::SetMediaConfigLocation("inst", previous);
}

TEST(StorageManagerTest, NewDrivesReplaceTheListFromTheDeltaDirectory) {
  pbba::test::ManagerEnv env;
  // The stale element shows that the list is replaced and not appended to, even when there is no
  // file to read.
  std::list<std::string> list = {"stale"};
  EXPECT_EQ(env->GetNewDisks(list), 0);
  EXPECT_TRUE(list.empty()) << "missing file gives an empty list";

  // Each file holds one name per line, and the newline at the end adds no empty element: the two
  // lines here give exactly two names.
  ASSERT_TRUE(WriteFile(env.DeltaDir() + "/new_disks", "/dev/sdb\n/dev/sdc\n"));
  ASSERT_TRUE(WriteFile(env.DeltaDir() + "/new_volumes", "mpatha\n"));
  ASSERT_TRUE(WriteFile(env.DeltaDir() + "/missing_disks", "/dev/sdz\n"));
  EXPECT_EQ(env->GetNewDisks(list), 0);
  EXPECT_EQ(list, (std::list<std::string>{"/dev/sdb", "/dev/sdc"}));
  EXPECT_EQ(env->GetNewVolumes(list), 0);
  EXPECT_EQ(list, std::list<std::string>{"mpatha"});
  // GetNewDrives takes the file's name within the delta directory, while the two calls above read
  // new_disks and new_volumes. A name without a file returns 0 and an empty list, so callers
  // cannot tell it from an empty file.
  EXPECT_EQ(env->GetNewDrives(list, "missing_disks"), 0);
  EXPECT_EQ(list, std::list<std::string>{"/dev/sdz"});
  EXPECT_EQ(env->GetNewDrives(list, "no_such_list"), 0);
  EXPECT_TRUE(list.empty());
}

TEST(StorageManagerTest, DiskQuestionsGoToTheLiveConfiguration) {
  pbba::test::ManagerEnv env;  // an appliance without disks
  std::string disk = "/dev/sdb";
  EXPECT_FALSE(env->IsSSDDisk(disk));
  EXPECT_FALSE(env->IsPartOfVolume(disk));
  EXPECT_TRUE(env.log.Contains("Disk [/dev/sdb] is not found in list of disk devices"));
  EXPECT_TRUE(env.log.Contains("Disk [/dev/sdb] is not part of any volume"));
}

// A manager made to share another's discovery runs no discovery command,
// leaves the snapshot and the delta as the first one wrote them, and asks
// the first one's live configuration.
TEST(StorageManagerTest, AManagerSharingADiscoveryDiscoversNothing) {
  pbba::test::ManagerEnv env;
  ASSERT_EQ(env->Initialize("inst", "node", env.dirs.Join("mm")), 0u);
  // The shared manager would log under the same function name, so the count is taken now and
  // compared after its Initialize.
  const size_t initLines = env.log.Messages("StorageManager::Initialize").size();
  // Both files came from the first Initialize. With them gone, a second dump or comparison would
  // show by bringing them back.
  ASSERT_EQ(unlink((env.CurrentDir() + "/bios_serial_num").c_str()), 0);
  ASSERT_EQ(unlink((env.DeltaDir() + "/new_disks").c_str()), 0);
  env.runner.ClearCalls();

  const std::string errors = env.dirs.Join("error2");
  // Declared after env, so it is destroyed before the manager whose discovery it shares.
  LumoraLinuxStorageManager shared(*env, errors);
  EXPECT_EQ(shared.Initialize("inst", "node", env.dirs.Join("mm")), 0u);
  EXPECT_EQ(env.runner.CommandLines(), std::vector<std::string>{});
  EXPECT_EQ(env.log.Messages("StorageManager::Initialize").size(), initLines)
      << "no dump, no parse, no comparison";
  EXPECT_FALSE(Exists(env.CurrentDir() + "/bios_serial_num"));
  EXPECT_FALSE(Exists(env.DeltaDir() + "/new_disks"));
  EXPECT_TRUE(Exists(errors)) << "its own error record";
  EXPECT_TRUE(env.log.Contains("Error info dir                        [" + errors + "]",
                               "StorageManager::StorageManager"));
  std::string disk = "/dev/sdb";
  EXPECT_FALSE(shared.IsPartOfVolume(disk));
  // The first manager does hold an entry at this point: its last known directory was empty, so its
  // Initialize recorded code 8.
  EXPECT_EQ(shared.GetLastError(), "<ErrorDesc> </ErrorDesc>")
      << "the first manager's entries stay its own";
}

TEST(BlkDevInfoTest, FreshRecordAndItsLogLines) {
  pbba::test::RecordingLogSink log;
  pbba::test::ScopedLogSink installed(&log);
  BlkDevInfo info;
  EXPECT_EQ(info.getMagicStr(), "ZNRKPBBABLKDEV");
  EXPECT_EQ(info.getVersion(), 1u);
  EXPECT_EQ(info.getBlkDevType(), BLKDEV_TYPE_INVALID);
  EXPECT_EQ(info.getZellandId(), 2u);
  // One sum checks five numbers against zero. The concatenation below does the same for five
  // strings, as it is empty only when each of them is.
  EXPECT_EQ(info.getLibraryId() + info.getLibraryType() + info.getDeviceId() +
                info.getDeviceControllerId() + info.getFRHostId(),
            0u);
  EXPECT_EQ(info.getBlkDevName() + info.getMountPath() + info.getBiosSerialNum() +
                info.getDiskLibrary() + info.getVantorName(),
            "");
  // A nonzero id makes the number base visible: 31 appears as 0x1f. Fields left at 0 print as 0 in
  // hex and in decimal alike, so their lines do not settle the base.
  info.setLibraryId(0x1f);
  // The argument is the function name the lines are logged under, and Messages finds them by it.
  info.LogInfo("Caller::Name");
  const std::vector<std::string> expected = {"Magic String [ZNRKPBBABLKDEV]",
                                             "Version [1]",
                                             "BlkDev []",
                                             "BlkDev Type [255]",
                                             "Mount Path []",
                                             "BIOS Serial Number []",
                                             "Disk Library []",
                                             "Library ID [0x1f]",
                                             "Library Type [0]",
                                             "Device Controller ID [0]",
                                             "Device ID [0]",
                                             "Zelland ID [0x2]",
                                             "Vantor Name []",
                                             "Ferrand Host Id [0]"};
  EXPECT_EQ(log.Messages("Caller::Name"), expected);
}

}  // namespace
