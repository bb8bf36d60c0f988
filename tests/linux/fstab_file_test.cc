// The fstab line layout and the lock of its writers.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pbba/platform/ZnMntParser.h>

#include "linux/FstabFile.h"
#include "support/TestUtil.h"

namespace pbba::test {
namespace {

using pbba::detail::EscapeFstabField;
using pbba::detail::FstabLine;
// Each of the first four fields is followed by six blanks, and three part the dump and pass
// numbers. The last argument sets both numbers at once: true gives "1   1", false gives "0   0".
TEST(FstabLineTest, LayoutAndDumpPass) {
  EXPECT_EQ(FstabLine("/dev/sdc", "/DiskStorage/sdc", "ext4", "defaults", false),
            "/dev/sdc      /DiskStorage/sdc      ext4      defaults      0   0\n");
  EXPECT_EQ(FstabLine("/dev/sda1", "/", "xfs", "noatime,nobarrier", true),
            "/dev/sda1      /      xfs      noatime,nobarrier      1   1\n");
  // An entry without options keeps its column.
  EXPECT_EQ(FstabLine("/dev/sdc", "/d", "ext4", "", false),
            "/dev/sdc      /d      ext4      defaults      0   0\n");
}

// Blank, tab, newline and backslash each turn into a backslash and three octal digits, so a blank
// becomes \040. A hash is escaped at the start of a field but not within one, and shell characters
// stay as they are.
TEST(FstabLineTest, EscapesWhatWouldSplitOrHideAField) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/DiskStorage/a b", "/DiskStorage/a\\040b"},
      {"tab\there", "tab\\011here"},
      {"new\nline", "new\\012line"},
      {"back\\slash", "back\\134slash"},
      {"#hash", "\\043hash"},
      {"mid#hash", "mid#hash"},
      {"UUID=1234-abcd", "UUID=1234-abcd"},
      {"semi;colon'quote\"$(x)`y`", "semi;colon'quote\"$(x)`y`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeFstabField(c.in), c.out);
  }
}

TEST(FstabLineTest, EscapedFieldsParseBackThroughLibmount) {
  TempDir dir;
  const std::string path = dir.Join("fstab");
  std::string content = pbba::detail::kFstabHeader;
  content += FstabLine("/dev/sdc", "/DiskStorage/a b", "ext4", "noatime", false);
  // Left bare, a device name starting with a hash would turn the line into a comment, and only one
  // entry would be parsed.
  content += FstabLine("#dev", "/x\ty", "ext4", "", false);
  ASSERT_TRUE(WriteFile(path, content));
  std::list<ZnMntInfo> entries;
  ZnMntParser(path).ParseMountPointInfo(entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.front().GetMountPoint(), "/DiskStorage/a b");
  EXPECT_EQ(entries.back().GetBackingDevice(), "#dev");
  EXPECT_EQ(entries.back().GetMountPoint(), "/x\ty");
}

// Released, the lock is free for the next writer; held, it is not.
TEST(SystemFileLockTest, ReleaseFreesTheLock) {
  TempDir dir;
  pbba::detail::SystemFileLock lock;
  ASSERT_EQ(lock.Acquire(dir.Join("fstab")), 0);
  const std::string lockPath = lock.lockPath();
  auto freeNow = [&] {
    // flock belongs to the open file description, so a fresh open conflicts with the held lock
    // even within this process. Closing the descriptor drops whatever lock the probe gained.
    const int fd = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
  };
  // Other updates on this machine take the same lock file for moments.
  auto freeSoon = [&] {
    // 200 attempts with 10 ms between them wait about two seconds before giving up.
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (freeNow()) return true;
      usleep(10000);
    }
    return false;
  };
  EXPECT_FALSE(freeNow());
  lock.Release();
  EXPECT_TRUE(freeSoon());
  lock.Release();  // nothing held: nothing to do
  // The same object can be locked again after a release, even a repeated one.
  ASSERT_EQ(lock.Acquire(dir.Join("fstab")), 0);
  EXPECT_FALSE(freeNow());
}

}  // namespace
}  // namespace pbba::test
