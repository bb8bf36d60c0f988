// The registry file reader behind ZNPlatformInfo, and where it looks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pbba/platform/ZNPlatformInfo.h>

#include "support/PlatformFakes.h"
#include "support/TestUtil.h"

namespace pbba::test {
namespace {

// Exercises lookups of a section and key in an ini-style file, from parsing and error logging to
// the choice of path and the noticing of later changes. A typical test writes a file in a
// temporary directory, points the reader at it with a scoped path and asks through ZNPlatformInfo,
// which answers 1 and fills the out-parameter or answers 0. Path, log sink, environment and
// installed registry are shared state, so scoped guards hold them for a test or a block. The last
// part runs one set of checks over both the file-backed and the in-memory registry.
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

// The rows pin the rules the sample text exercises: blanks around key and value are trimmed, an
// empty value still counts as found, the first of two equal keys wins (ext4, not btrfs), and names
// are case-sensitive. The indented line gives no key of its own, nor does its text join the value
// above, which stays Lab Library. A key listed under Other is not found through Ferrand.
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

// A file with no usable setting answers like a missing one: 0, with the caller's string left as it
// was. In the row with two section lines the broken one ends Ferrand, so the key below it does not
// count for the section before.
TEST(RegistryTest, UnusableFileHoldsNoValue) {
  TempDir dir;
  const std::string good = "[Ferrand]\nsLumoraFileSystem = xfs\n";
  // The binary row gives its length, 10, because a plain literal would be cut short at the first
  // NUL byte. The literal is split after its first byte since the E of ELF is a hex digit and
  // would otherwise be read as part of the escape.
  struct Case {
    const char* name;
    bool exists;
    std::string content;
  } cases[] = {
      {"missing file", false, ""},
      {"empty file", true, ""},
      {"unterminated section", true, "[Ferrand\nsLumoraFileSystem = xfs\n"},
      {"key after an unterminated section", true, "[Ferrand]\n[Other\nsLumoraFileSystem = xfs\n"},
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

// A bad line costs that line only: every readable setting still counts, so a
// stray or overlong line never turns a configured value into the default.
TEST(RegistryTest, EveryReadableSettingCountsWhateverElseTheFileHolds) {
  TempDir dir;
  const std::string longValue(100000, 'v');
  // The NUL row passes its length too: 10 for the section line, 13 for the line with the NUL and
  // 24 for the setting make 47. After a section line with no closing bracket, keys are skipped and
  // logged one by one until a good section line, so the row that reopens Ferrand passes over btrfs
  // and finds xfs.
  struct Case {
    const char* name;
    std::string content;
    std::string key;                  // looked up in Ferrand
    std::string value;                // what it gives
    std::vector<std::string> logged;  // error lines, in order
  } cases[] = {
      {"stray line before",
       "[Ferrand]\ngarbage line\nsLumoraFileSystem = xfs\n",
       "sLumoraFileSystem",
       "xfs",
       {"Registry file [@] line 2 could not be read (it is neither a section, a 'key = value' "
        "pair nor a comment); it is skipped"}},
      {"stray lines around",
       "junk\n[Ferrand]\nsLumoraFileSystem = xfs\n= no key\n[Unclosed\nsLate = 1\n",
       "sLumoraFileSystem",
       "xfs",
       {"Registry file [@] line 1 could not be read (it is neither a section, a 'key = value' "
        "pair nor a comment); it is skipped",
        "Registry file [@] line 4 could not be read (it has no key before its '=' or ':'); it "
        "is skipped",
        "Registry file [@] line 5 could not be read (its section name has no closing ']'); it "
        "is skipped",
        "Registry file [@] line 6 could not be read (the section line above it could not be "
        "read); it is skipped"}},
      {"overlong line of another key",
       "[Ferrand]\nsLong = " + std::string(300, 'a') + "\nsLumoraFileSystem = xfs\n",
       "sLumoraFileSystem",
       "xfs",
       {}},
      {"long value",
       "[Ferrand]\nsLumoraDiskLibraryPrefix = " + longValue + "\n",
       "sLumoraDiskLibraryPrefix",
       longValue,
       {}},
      {"NUL byte in another line",
       std::string("[Ferrand]\nsOther = a\0b\nsLumoraFileSystem = xfs\n", 47),
       "sLumoraFileSystem",
       "xfs",
       {"Registry file [@] line 2 could not be read (it holds a NUL byte); it is skipped"}},
      {"sections reopened after a bad one",
       "[Ferrand]\n[Broken\nsLumoraFileSystem = btrfs\n[Ferrand]\nsLumoraFileSystem = xfs\n",
       "sLumoraFileSystem",
       "xfs",
       {"Registry file [@] line 2 could not be read (its section name has no closing ']'); it "
        "is skipped",
        "Registry file [@] line 3 could not be read (the section line above it could not be "
        "read); it is skipped"}},
      {"CRLF line ends, byte-order mark, comment after the value",
       "\xEF\xBB\xBF[Ferrand]\r\nsLumoraFileSystem = xfs ; chosen at install\r\n",
       "sLumoraFileSystem",
       "xfs",
       {}},
      {"colon separator, semicolon inside a value",
       "[Ferrand]\nsLumoraFileSystem: xfs\nsArgs = a;b\n",
       "sArgs",
       "a;b",
       {}},
      {"no line feed at the end",
       "[Ferrand]\nsLumoraFileSystem = xfs",
       "sLumoraFileSystem",
       "xfs",
       {}},
  };
  for (const Case& c : cases) {
    std::string file = dir.Join(std::string(c.name) + ".ini");
    ASSERT_TRUE(WriteFile(file, c.content)) << c.name;
    ScopedRegistryPath path(file);
    RecordingLogSink sink;
    ScopedLogSink installed(&sink);
    std::string value = "untouched";
    EXPECT_EQ(ZNPlatformInfo().getString("Ferrand", c.key, &value), 1) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
    std::vector<std::string> expected;
    for (std::string line : c.logged) {
      // The path is known only at run time, so the expected text carries an @ that is swapped for
      // it here. A logged entry without an @ would make find give npos and replace throw.
      line.replace(line.find('@'), 1, file);
      expected.push_back(line);
    }
    EXPECT_EQ(sink.Messages("ZNPlatformInfo::getString"), expected) << c.name;
    for (const pbba::LogLine& line : sink.Lines()) {
      EXPECT_EQ(line.level, pbba::kLogErrorLevel) << c.name;
      EXPECT_EQ(line.logName, "ZNPBBA") << c.name;
    }
    // A second lookup in the same file logs nothing new.
    sink.Clear();
    // This is a new ZNPlatformInfo object, so what was already logged has to be remembered outside
    // it.
    EXPECT_EQ(ZNPlatformInfo().getString("Ferrand", c.key, &value), 1) << c.name;
    EXPECT_TRUE(sink.Lines().empty()) << c.name;
  }
}

// The directory path plays the file that exists but cannot be read. Two lookups of different keys
// give one message, so a repeat is judged by the file and not by the key, while a missing file is
// a normal state and stays silent.
TEST(RegistryTest, UnreadableFileIsLoggedOnceAndMissingFileIsNot) {
  TempDir dir;
  RecordingLogSink sink;
  ScopedLogSink installed(&sink);
  std::string value;
  {
    ScopedRegistryPath missing(dir.Join("missing.ini"));
    EXPECT_EQ(ZNPlatformInfo().getString("Ferrand", "sLumoraFileSystem", &value), 0);
  }
  EXPECT_TRUE(sink.Lines().empty());
  ScopedRegistryPath directory(dir.path());
  EXPECT_EQ(ZNPlatformInfo().getString("Ferrand", "sLumoraFileSystem", &value), 0);
  EXPECT_EQ(ZNPlatformInfo().getString("Ferrand", "sLumoraFileSystemArguments", &value), 0);
  EXPECT_EQ(sink.Messages("ZNPlatformInfo::getString"),
            std::vector<std::string>{"Registry file [" + dir.path() +
                                     "] could not be read: Is a directory"});
}

// The two files hold different values, so the answer tells which source was read. The steps climb
// from the weakest source to the strongest, then leave the inner block to see the environment take
// over again.
TEST(RegistryTest, FileComesFromTheSetPathThenTheEnvironmentThenTheDefault) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("env.ini"), "[Ferrand]\nsLumoraFileSystem = from-env\n"));
  ASSERT_TRUE(WriteFile(dir.Join("set.ini"), "[Ferrand]\nsLumoraFileSystem = from-set\n"));
  // An empty set path counts as none, which lets the environment and the default be reached.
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

// A file read long after it was written is kept; an edit in place that
// keeps its size must still be seen.
TEST(RegistryTest, AnEditOfAKeptFileIsSeen) {
  TempDir dir;
  const std::string file = dir.Join("registry.ini");
  ScopedRegistryPath path(file);
  ASSERT_TRUE(WriteFile(file, "[Ferrand]\nsLumoraFileSystem = xfs\n"));
  // Sets access and modification times back an hour, so the file looks long settled without the
  // test waiting. The same array serves the replacement file below, giving it the modification
  // time the first version had.
  const timespec anHourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), anHourAgo, 0), 0);
  std::string value;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ZNPlatformInfo().getString("Ferrand", "sLumoraFileSystem", &value), 1);
    EXPECT_EQ(value, "xfs");
  }
  ASSERT_TRUE(WriteFile(file, "[Ferrand]\nsLumoraFileSystem = ext3\n"));
  ASSERT_EQ(ZNPlatformInfo().getString("Ferrand", "sLumoraFileSystem", &value), 1);
  EXPECT_EQ(value, "ext3");
  // Replaced by another file with the old times: another inode.
  const std::string other = dir.Join("other.ini");
  ASSERT_TRUE(WriteFile(other, "[Ferrand]\nsLumoraFileSystem = zfs\n"));
  ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), anHourAgo, 0), 0);
  // The rename puts another inode under the same name and brings its old times along, so comparing
  // modification times with the first version could not tell the two apart.
  ASSERT_EQ(rename(other.c_str(), file.c_str()), 0);
  ASSERT_EQ(ZNPlatformInfo().getString("Ferrand", "sLumoraFileSystem", &value), 1);
  EXPECT_EQ(value, "zfs");
  // Once the file is gone, content kept from earlier lookups must not answer for it.
  ASSERT_EQ(unlink(file.c_str()), 0);
  EXPECT_EQ(ZNPlatformInfo().getString("Ferrand", "sLumoraFileSystem", &value), 0);
}

// The recorded lookups show that one getString call makes one request, with section and key passed
// on unchanged. An empty stored value is still a find.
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
  // Becomes part of the generated test name, so GoogleTest needs it unique within the suite and
  // free of blanks and punctuation.
  const char* name;
  // Makes a registry holding Ferrand/present = "value" and Ferrand/empty = "".
  std::function<pbba::Registry*(TempDir&, pbba::test::MemoryRegistry&)> make;
};

class RegistryContract : public ::testing::TestWithParam<RegistryWorld> {};

// The directory and the memory registry belong to the test body and are lent to make, which fills
// one of them. The pointer it gives back is not owned: it is either that local registry or the
// default one, so it must not be deleted or kept past the body.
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
                        // An EXPECT is used because a failing ASSERT returns without a value,
                        // which a lambda that returns a pointer cannot do.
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
}  // namespace pbba::test
