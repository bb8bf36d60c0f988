// The fstab line layout and the atomic replacement of the file.
#include <dirent.h>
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
using pbba::detail::ReplaceFileAtomically;

struct HookGuard {
  explicit HookGuard(pbba::detail::FileReplaceFaultHook hook) {
    pbba::detail::SetFileReplaceFaultHook(std::move(hook));
  }
  ~HookGuard() { pbba::detail::SetFileReplaceFaultHook(nullptr); }
};

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

TEST(FstabLineTest, LayoutAndDumpPass) {
  EXPECT_EQ(FstabLine("/dev/sdc", "/DiskStorage/sdc", "ext4", "defaults", false),
            "/dev/sdc      /DiskStorage/sdc      ext4      defaults      0   0\n");
  EXPECT_EQ(FstabLine("/dev/sda1", "/", "xfs", "noatime,nobarrier", true),
            "/dev/sda1      /      xfs      noatime,nobarrier      1   1\n");
  // An entry without options keeps its column.
  EXPECT_EQ(FstabLine("/dev/sdc", "/d", "ext4", "", false),
            "/dev/sdc      /d      ext4      defaults      0   0\n");
}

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
  content += FstabLine("#dev", "/x\ty", "ext4", "", false);
  ASSERT_TRUE(WriteFile(path, content));
  std::list<ZnMntInfo> entries;
  ZnMntParser(path).ParseMountPointInfo(entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.front().GetMountPoint(), "/DiskStorage/a b");
  EXPECT_EQ(entries.back().GetBackingDevice(), "#dev");
  EXPECT_EQ(entries.back().GetMountPoint(), "/x\ty");
}

class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.Join("fstab");
    ASSERT_TRUE(WriteFile(path, "old content\n"));
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
  }
  TempDir dir;
  std::string path;
};

TEST_F(ReplaceFileTest, ReplacesKeepingModeAndOwner) {
  struct stat before, after;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_EQ(ReplaceFileAtomically(path, "new content\n"), 0);
  EXPECT_EQ(ReadFile(path), "new content\n");
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced by rename, not rewritten";
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, 1234u);
  EXPECT_EQ(after.st_gid, 5678u);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"fstab"}) << "temporary file left";
}

TEST_F(ReplaceFileTest, FollowsASymlinkToItsTarget) {
  ASSERT_EQ(mkdir(dir.Join("real").c_str(), 0755), 0);
  ASSERT_EQ(rename(path.c_str(), dir.Join("real/fstab").c_str()), 0);
  ASSERT_EQ(symlink("real/fstab", path.c_str()), 0);
  ASSERT_EQ(ReplaceFileAtomically(path, "through the link\n"), 0);
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself stays";
  EXPECT_EQ(ReadFile(dir.Join("real/fstab")), "through the link\n");
  ASSERT_EQ(stat(dir.Join("real/fstab").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ReplaceFileTest, CreatesAMissingFile) {
  const std::string fresh = dir.Join("fresh");
  ASSERT_EQ(ReplaceFileAtomically(fresh, "x\n"), 0);
  EXPECT_EQ(ReadFile(fresh), "x\n");
}

TEST_F(ReplaceFileTest, AFailureBeforeTheRenameLeavesTheOldFile) {
  for (const char* step :
       {"resolve", "create", "write", "fsync", "chmod", "chown", "close", "rename"}) {
    SCOPED_TRACE(step);
    struct stat before, after;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    std::string failing = step;
    HookGuard hook([failing](const std::string& s) { return s == failing ? EIO : 0; });
    EXPECT_EQ(ReplaceFileAtomically(path, "new content\n"), EIO);
    EXPECT_EQ(ReadFile(path), "old content\n");
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"fstab"}) << "temporary file left";
  }
}

TEST_F(ReplaceFileTest, BusyRenameRewritesInPlace) {
  struct stat before, after;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  HookGuard hook([](const std::string& s) { return s == "rename" ? EBUSY : 0; });
  ASSERT_EQ(ReplaceFileAtomically(path, "rewritten\n"), 0);
  EXPECT_EQ(ReadFile(path), "rewritten\n");
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"fstab"});
}

TEST_F(ReplaceFileTest, FailingInPlaceRewriteIsReported) {
  HookGuard hook([](const std::string& s) {
    if (s == "rename") return EBUSY;
    return s == "rewrite" ? EROFS : 0;
  });
  EXPECT_EQ(ReplaceFileAtomically(path, "rewritten\n"), EROFS);
  EXPECT_EQ(ReadFile(path), "old content\n");
}

// A caller that syncs the directory itself (after releasing the file's lock)
// is given the final target's directory, and nothing when no rename was
// made: a failure, or a target rewritten in place.
TEST_F(ReplaceFileTest, TheDirectoryLeftToSyncIsTheTargetsAfterARename) {
  ASSERT_EQ(mkdir(dir.Join("real").c_str(), 0755), 0);
  ASSERT_EQ(rename(path.c_str(), dir.Join("real/fstab").c_str()), 0);
  ASSERT_EQ(symlink("real/fstab", path.c_str()), 0);
  std::string syncLater = "stale";
  ASSERT_EQ(ReplaceFileAtomically(path, "through the link\n", &syncLater), 0);
  EXPECT_EQ(syncLater, dir.Join("real"));
  EXPECT_EQ(ReadFile(dir.Join("real/fstab")), "through the link\n");
  pbba::detail::SyncDirectory(syncLater);
  pbba::detail::SyncDirectory("");  // nothing to sync
  {
    HookGuard hook([](const std::string& s) { return s == "write" ? EIO : 0; });
    EXPECT_EQ(ReplaceFileAtomically(path, "x\n", &syncLater), EIO);
    EXPECT_EQ(syncLater, "");
  }
  HookGuard hook([](const std::string& s) { return s == "rename" ? EBUSY : 0; });
  syncLater = "stale";
  ASSERT_EQ(ReplaceFileAtomically(path, "in place\n", &syncLater), 0);
  EXPECT_EQ(syncLater, "");
}

// Released, the lock is free for the next writer; held, it is not.
TEST(SystemFileLockTest, ReleaseFreesTheLock) {
  TempDir dir;
  pbba::detail::SystemFileLock lock;
  ASSERT_EQ(lock.Acquire(dir.Join("fstab")), 0);
  const std::string lockPath = lock.lockPath();
  auto freeNow = [&] {
    const int fd = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
  };
  // Other updates on this machine take the same lock file for moments.
  auto freeSoon = [&] {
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
  ASSERT_EQ(lock.Acquire(dir.Join("fstab")), 0);
  EXPECT_FALSE(freeNow());
}

}  // namespace
}  // namespace pbba::test
