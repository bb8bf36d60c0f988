// The registry file reader behind ZNPlatformInfo, and where it looks.
#include <gtest/gtest.h>
#include <pbba/platform/ZNPlatformInfo.h>

#include <functional>
#include <string>

#include "support/PlatformFakes.h"
#include "support/TestUtil.h"

namespace {

using pbba::test::ScopedEnv;
using pbba::test::ScopedRegistryPath;
using pbba::test::TempDir;
using pbba::test::WriteFile;

const char kRegistry[] =
    "; appliance settings\n"
    "# written by the installer\n"
    "[Ferrand]\n"
    "sLumoraFileSystem = xfs\n"
    "sLumoraDataPathFileSystemArguments=noatime,nobarrier\n"
    "sLumoraDDBFileSystemArguments =\n"
    "sLumoraDiskLibraryPrefix \t =   Lab Library  \n"
    "  sIndented = continues the line above\n"
    "sLumoraRecoverFileSystem = ext4\n"
    "sLumoraRecoverFileSystem = btrfs\n"
    "\n"
    "[Other]\n"
    "sLumoraRecoverFileSystemArguments = elsewhere\n";

TEST(RegistryTest, LooksUpKeysOfASection) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("registry.ini"), kRegistry));
  ScopedRegistryPath path(dir.Join("registry.ini"));

  struct Case {
    const char* section;
    const char* key;
    int result;
    std::string value;  // what the out-parameter holds afterwards
  } cases[] = {
      {"Ferrand", "sLumoraFileSystem", 1, "xfs"},
      {"Ferrand", "sLumoraDataPathFileSystemArguments", 1, "noatime,nobarrier"},
      {"Ferrand", "sLumoraDDBFileSystemArguments", 1, ""},
      {"Ferrand", "sLumoraDiskLibraryPrefix", 1, "Lab Library"},
      {"Ferrand", "sLumoraRecoverFileSystem", 1, "ext4"},
      {"Ferrand", "sIndented", 0, "untouched"},
      {"Ferrand", "sLumoraRecoverFileSystemArguments", 0, "untouched"},
      {"Ferrand", "slumorafilesystem", 0, "untouched"},
      {"ferrand", "sLumoraFileSystem", 0, "untouched"},
      {"Missing", "sLumoraFileSystem", 0, "untouched"},
      {"Other", "sLumoraRecoverFileSystemArguments", 1, "elsewhere"},
  };
  for (const Case& c : cases) {
    ZNPlatformInfo info;
    std::string value = "untouched";
    EXPECT_EQ(info.getString(c.section, c.key, &value), c.result) << c.section << "/" << c.key;
    EXPECT_EQ(value, c.value) << c.section << "/" << c.key;
  }
}

TEST(RegistryTest, UnusableFileHoldsNoValue) {
  TempDir dir;
  const std::string good = "[Ferrand]\nsLumoraFileSystem = xfs\n";
  struct Case {
    const char* name;
    bool exists;
    std::string content;
  } cases[] = {
      {"missing file", false, ""},
      {"empty file", true, ""},
      {"line without a value", true, good + "garbage line\n"},
      {"unterminated section", true, "[Ferrand\nsLumoraFileSystem = xfs\n"},
      {"overlong line", true, good + "sLong = " + std::string(300, 'a') + "\n"},
      {"binary", true,
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0",
                   10)},
  };
  for (const Case& c : cases) {
    std::string file = dir.Join(std::string(c.name) + ".ini");
    if (c.exists) {
      ASSERT_TRUE(WriteFile(file, c.content));
    }
    ScopedRegistryPath path(file);
    ZNPlatformInfo info;
    std::string value = "untouched";
    EXPECT_EQ(info.getString("Ferrand", "sLumoraFileSystem", &value), 0) << c.name;
    EXPECT_EQ(value, "untouched") << c.name;
  }
  ScopedRegistryPath directory(dir.path());
  std::string value;
  EXPECT_EQ(ZNPlatformInfo().getString("Ferrand", "sLumoraFileSystem", &value), 0);
}

TEST(RegistryTest, FileComesFromTheSetPathThenTheEnvironmentThenTheDefault) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("env.ini"), "[Ferrand]\nsLumoraFileSystem = from-env\n"));
  ASSERT_TRUE(WriteFile(dir.Join("set.ini"), "[Ferrand]\nsLumoraFileSystem = from-set\n"));
  ScopedRegistryPath cleared("");
  std::string value;
  {
    ScopedEnv unset("PBBA_REGISTRY", "", true);
    EXPECT_EQ(pbba::RegistryPath(), "/etc/pbba/registry.ini");
  }
  ScopedEnv env("PBBA_REGISTRY", dir.Join("env.ini"));
  EXPECT_EQ(ZNPlatformInfo().getString("Ferrand", "sLumoraFileSystem", &value), 1);
  EXPECT_EQ(value, "from-env");
  {
    ScopedRegistryPath set(dir.Join("set.ini"));
    EXPECT_EQ(ZNPlatformInfo().getString("Ferrand", "sLumoraFileSystem", &value), 1);
    EXPECT_EQ(value, "from-set");
  }
  EXPECT_EQ(pbba::RegistryPath(), dir.Join("env.ini"));
}

TEST(RegistryTest, FileIsReadAfreshOnEveryLookup) {
  TempDir dir;
  ScopedRegistryPath path(dir.Join("registry.ini"));
  std::string value;
  ASSERT_TRUE(WriteFile(dir.Join("registry.ini"), "[Ferrand]\nsLumoraFileSystem = xfs\n"));
  EXPECT_EQ(ZNPlatformInfo().getString("Ferrand", "sLumoraFileSystem", &value), 1);
  ASSERT_TRUE(WriteFile(dir.Join("registry.ini"), "[Ferrand]\nsLumoraFileSystem = ext3\n"));
  EXPECT_EQ(ZNPlatformInfo().getString("Ferrand", "sLumoraFileSystem", &value), 1);
  EXPECT_EQ(value, "ext3");
}

TEST(RegistryTest, FacadeAsksTheInstalledRegistry) {
  pbba::test::MemoryRegistry memory;
  memory.Set("Ferrand", "sLumoraFileSystem", "");
  pbba::test::ScopedRegistry installed(&memory);
  std::string value = "untouched";
  EXPECT_EQ(ZNPlatformInfo().getString("Ferrand", "sLumoraFileSystem", &value), 1);
  EXPECT_EQ(value, "");
  value = "untouched";
  EXPECT_EQ(ZNPlatformInfo().getString("Ferrand", "sLumoraFileSystemArguments", &value), 0);
  EXPECT_EQ(value, "untouched");
  EXPECT_EQ(memory.Lookups(), (std::vector<std::string>{"Ferrand/sLumoraFileSystem",
                                                        "Ferrand/sLumoraFileSystemArguments"}));
}

// The same promises from the file registry and the in-memory one that other
// areas' tests use in its place.
struct RegistryWorld {
  const char* name;
  // Makes a registry holding Ferrand/present = "value" and Ferrand/empty = "".
  std::function<pbba::Registry*(TempDir&, pbba::test::MemoryRegistry&)> make;
};

class RegistryContract : public ::testing::TestWithParam<RegistryWorld> {};

TEST_P(RegistryContract, PresentEmptyAndMissingKeys) {
  TempDir dir;
  pbba::test::MemoryRegistry memory;
  ScopedRegistryPath path(dir.Join("registry.ini"));
  pbba::Registry* registry = GetParam().make(dir, memory);
  struct Case {
    const char* section;
    const char* key;
    bool found;
    std::string value;
  } cases[] = {
      {"Ferrand", "present", true, "value"},
      {"Ferrand", "empty", true, ""},
      {"Ferrand", "missing", false, "untouched"},
      {"Elsewhere", "present", false, "untouched"},
  };
  for (const Case& c : cases) {
    std::string value = "untouched";
    EXPECT_EQ(registry->GetString(c.section, c.key, &value), c.found) << c.section << "/" << c.key;
    EXPECT_EQ(value, c.value) << c.section << "/" << c.key;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Registries, RegistryContract,
    ::testing::Values(
        RegistryWorld{"ini",
                      [](TempDir& dir, pbba::test::MemoryRegistry&) -> pbba::Registry* {
                        EXPECT_TRUE(WriteFile(dir.Join("registry.ini"),
                                              "[Ferrand]\npresent = value\nempty =\n"));
                        return pbba::DefaultRegistry();
                      }},
        RegistryWorld{"memory",
                      [](TempDir&, pbba::test::MemoryRegistry& memory) -> pbba::Registry* {
                        memory.Set("Ferrand", "present", "value");
                        memory.Set("Ferrand", "empty", "");
                        return &memory;
                      }}),
    [](const ::testing::TestParamInfo<RegistryWorld>& info) { return info.param.name; });

}  // namespace
