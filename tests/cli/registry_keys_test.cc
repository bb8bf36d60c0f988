// The one table of registry keys against everything that reads or lists
// them: the library's readers ask for no key the table lacks and fall back
// to the table's defaults; the help footer, the manual page and the README
// name every key with its default.
#include <cstring>
#include <list>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <pbba/linux/Activation.h>
#include <pbba/linux/DeviceNaming.h>
#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/media/LumoraLinuxMMInterface.h>
#include <pbba/platform/RegistryKeys.h>
#include <pbba/platform/ZnProcess.h>

#include "cli/CommandLine.h"
#include "support/ManagerEnv.h"
#include "support/PlatformFakes.h"
#include "support/TestUtil.h"

namespace pbba::test {
namespace {

std::string Id(const RegistryKey& key) { return std::string(key.section) + "/" + key.name; }

std::string Default(const char* section, const char* name) {
  const RegistryKey* key = FindRegistryKey(section, name);
  return key != nullptr ? key->defaultValue : "(not in the table)";
}

TEST(RegistryKeys, TheLibraryReadsOnlyKeysOfTheTableAndFallsBackToTheirDefaults) {
  ManagerEnv env;
  MemoryRegistry registry;
  ScopedRegistry installed(&registry);

  std::list<std::string> args;
  EXPECT_EQ(env->GetFileSystem(), Default("Ferrand", "sLumoraFileSystem"));
  EXPECT_EQ(ConfiguredFileSystem(), Default("Ferrand", "sLumoraFileSystem"));
  EXPECT_EQ(env->GetRecoverFileSystem(), Default("Ferrand", "sLumoraRecoverFileSystem"));
  env->GetDDBFileSystemArgs(args);
  EXPECT_EQ(args.front(), Default("Ferrand", "sLumoraDDBFileSystemArguments"));
  env->GetDataPathFileSystemArgs(args);
  EXPECT_EQ(args.front(), Default("Ferrand", "sLumoraDataPathFileSystemArguments"));
  env->GetRecoverFileSystemArgs("", args);
  EXPECT_EQ(args.front(), Default("Ferrand", "sLumoraRecoverFileSystemArguments"));
  EXPECT_EQ(ConfiguredDeviceNaming(), DeviceNaming::kStable);
  EXPECT_EQ(Default("Ferrand", "sLumoraDeviceNaming"), "stable");
  EXPECT_EQ(std::to_string(ConfiguredActivationWaitSeconds()),
            Default("Ferrand", "sLumoraActivationWaitSeconds"));
  const std::pair<pbba::CommandKind, const char*> kinds[] = {{pbba::CommandKind::kMkfs, "mkfs"},
                                                             {pbba::CommandKind::kMount, "mount"},
                                                             {pbba::CommandKind::kUmount, "umount"},
                                                             {pbba::CommandKind::kOther, "other"}};
  for (const auto& [kind, key] : kinds) {
    EXPECT_EQ(std::to_string(CommandTimeoutSeconds(kind)), Default("Timeouts", key)) << key;
  }
  // The exported defaults say the same.
  EXPECT_EQ(sDefaultFileSystem, Default("Ferrand", "sLumoraFileSystem"));
  EXPECT_EQ(sDefaultDDBFileSystemArgs, Default("Ferrand", "sLumoraDDBFileSystemArguments"));
  EXPECT_EQ(sDefaultFileSystemArgs, Default("Ferrand", "sLumoraDataPathFileSystemArguments"));
  EXPECT_EQ(sDefaultRecoverFileSystem, Default("Ferrand", "sLumoraRecoverFileSystem"));
  EXPECT_EQ(sDefaultRecoverFileSystemArgs, Default("Ferrand", "sLumoraRecoverFileSystemArguments"));
  EXPECT_EQ(sLumoraDiskLibraryPrefix, Default("Ferrand", "sLumoraDiskLibraryPrefix"));

  std::set<std::string> table;
  for (const RegistryKey& key : RegistryKeys()) {
    EXPECT_TRUE(table.insert(Id(key)).second) << "twice: " << Id(key);
  }
  std::set<std::string> asked;
  for (const std::string& lookup : registry.Lookups()) {
    asked.insert(lookup);
    EXPECT_EQ(table.count(lookup), 1u) << lookup << " is read but not in the table";
  }
  // Read once per process, before this test can watch: the log sink (at
  // the first log line) and the disk library prefix (at the first library
  // name).
  for (const char* once : {"Log/sink", "Ferrand/sLumoraDiskLibraryPrefix"}) asked.insert(once);
  for (const std::string& key : table) {
    EXPECT_EQ(asked.count(key), 1u) << key << " is in the table but nothing reads it";
  }
}

TEST(RegistryKeys, ASettingWinsOverItsDefaultUnlessEmpty) {
  MemoryRegistry registry;
  ScopedRegistry installed(&registry);
  EXPECT_EQ(RegistrySetting("Ferrand", "sLumoraFileSystem"), "ext4");
  registry.Set("Ferrand", "sLumoraFileSystem", "");
  EXPECT_EQ(RegistrySetting("Ferrand", "sLumoraFileSystem"), "ext4");
  registry.Set("Ferrand", "sLumoraFileSystem", "xfs");
  EXPECT_EQ(RegistrySetting("Ferrand", "sLumoraFileSystem"), "xfs");
  EXPECT_EQ(RegistrySetting("Ferrand", "sNoSuchKey"), "");
}

TEST(RegistryKeys, TheHelpFooterListsEveryKeyWithItsMeaningAndDefault) {
  const std::string footer = cli::HelpFooter();
  std::string section;
  for (const RegistryKey& key : RegistryKeys()) {
    SCOPED_TRACE(Id(key));
    // Each key on a line of its own, below its section's heading.
    const size_t heading = footer.find(std::string("[") + key.section + "]");
    ASSERT_NE(heading, std::string::npos);
    const size_t at = footer.find(std::string(" ") + key.name + " ", heading);
    ASSERT_NE(at, std::string::npos) << footer;
    const std::string line = footer.substr(at, footer.find('\n', at) - at);
    EXPECT_NE(line.find(key.meaning), std::string::npos) << line;
    EXPECT_NE(line.find(std::string("(") + key.defaultValue + ")"), std::string::npos) << line;
  }
}

TEST(RegistryKeys, TheManualPageAndTheReadmeListEveryKeyWithItsDefault) {
  const std::string page = ReadFile(std::string(PBBA_SOURCE_DIR) + "/doc/pbba.8.md");
  const size_t begin = page.find("*/etc/pbba/registry.ini*\n:");
  ASSERT_NE(begin, std::string::npos) << "no entry of the registry file under FILES";
  const std::string entry = page.substr(begin, page.find("\n\n", begin) - begin);
  const std::string readme = ReadFile(std::string(PBBA_SOURCE_DIR) + "/README.md");
  for (const RegistryKey& key : RegistryKeys()) {
    SCOPED_TRACE(Id(key));
    // Man page: the section, then the key in bold with its default in
    // italics before the next bold word.
    const size_t section = entry.find(std::string("**[") + key.section + "]**");
    ASSERT_NE(section, std::string::npos) << entry;
    const size_t at = entry.find(std::string("**") + key.name + "**", section);
    ASSERT_NE(at, std::string::npos) << entry;
    const size_t after = at + std::strlen(key.name) + 4;
    const std::string described = entry.substr(after, entry.find("**", after) - after);
    EXPECT_NE(described.find(std::string("*") + key.defaultValue + "*"), std::string::npos)
        << described;
    // README: a table row of the key holding its default.
    const size_t row = readme.find(std::string("\n| `") + key.name + "` |");
    ASSERT_NE(row, std::string::npos);
    const std::string line = readme.substr(row + 1, readme.find('\n', row + 1) - row - 1);
    EXPECT_NE(line.find(std::string("`") + key.defaultValue + "`"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace pbba::test
