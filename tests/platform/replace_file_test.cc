// Replacing a file whole: what every caller gets (the old content whole on
// any failure, no temporary left, mode and owner kept), and the choices
// its callers make (links followed, replaced or refused, syncing, the
// in-place rewrite of a file that cannot be renamed over).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Posix.h"
#include "platform/ReplaceFile.h"
#include "support/TestUtil.h"

namespace pbba::test {
namespace {

using pbba::detail::FileReplacement;
using pbba::detail::LinkAtTarget;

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

// As /etc/fstab is replaced: links followed, synced, rewritten in place
// where it cannot be renamed over.
int ReplaceFileAtomically(const std::string& path, const std::string& content,
                          std::string* syncLater = nullptr) {
  FileReplacement how;
  how.link = LinkAtTarget::kFollow;
  how.sync = true;
  how.syncLater = syncLater;
  how.rewriteInPlace = true;
  return pbba::detail::ReplaceFile(path, content, how);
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

// What stands at the target decides, for each way of treating a link:
// only a regular file (or a link to one, where links are not refused) is
// replaced; nothing else is touched, and no temporary stays.
TEST(ReplaceFileEntryTest, OnlyARegularFileIsReplaced) {
  struct Case {
    const char* what;
    std::function<int(const TempDir&)> make;  // makes "target"
    LinkAtTarget link;
    int rc;
  } cases[] = {
      {"nothing there", [](const TempDir&) { return 0; }, LinkAtTarget::kRefuse, 0},
      {"a regular file",
       [](const TempDir& d) { return WriteFile(d.Join("target"), "old") ? 0 : -1; },
       LinkAtTarget::kRefuse, 0},
      {"a directory", [](const TempDir& d) { return mkdir(d.Join("target").c_str(), 0755); },
       LinkAtTarget::kReplace, EISDIR},
      {"a FIFO", [](const TempDir& d) { return mkfifo(d.Join("target").c_str(), 0600); },
       LinkAtTarget::kReplace, EEXIST},
      {"a link to a file, refused",
       [](const TempDir& d) {
         return WriteFile(d.Join("real"), "old") ? symlink("real", d.Join("target").c_str()) : -1;
       },
       LinkAtTarget::kRefuse, ELOOP},
      {"a link to a file, replaced",
       [](const TempDir& d) {
         return WriteFile(d.Join("real"), "old") ? symlink("real", d.Join("target").c_str()) : -1;
       },
       LinkAtTarget::kReplace, 0},
      {"a dangling link",
       [](const TempDir& d) { return symlink("gone", d.Join("target").c_str()); },
       LinkAtTarget::kReplace, ELOOP},
      {"a link to a directory",
       [](const TempDir& d) {
         return mkdir(d.Join("real").c_str(), 0755) == 0 ? symlink("real", d.Join("target").c_str())
                                                         : -1;
       },
       LinkAtTarget::kReplace, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(c.make(dir), 0);
    const std::vector<std::string> before = Entries(dir.path());
    FileReplacement how;
    how.link = c.link;
    EXPECT_EQ(pbba::detail::ReplaceFile(dir.Join("target"), "new", how), c.rc);
    struct stat st;
    if (c.rc == 0) {
      ASSERT_EQ(lstat(dir.Join("target").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << "the file, not a link, stands there";
      EXPECT_EQ(ReadFile(dir.Join("target")), "new");
      if (ReadFile(dir.Join("real")) != "") {
        EXPECT_EQ(ReadFile(dir.Join("real")), "old") << "a link is not written through";
      }
    } else {
      EXPECT_EQ(Entries(dir.path()), before) << "nothing changed, no temporary";
    }
  }
}

// The directory form, as a stamp's fields are written: relative to an open
// directory, a new file with the mode asked for, an old one's mode kept.
TEST(ReplaceFileEntryTest, RelativeToAnOpenDirectory) {
  TempDir dir;
  pbba::detail::UniqueFd fd = pbba::detail::OpenFd(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(fd.valid());
  FileReplacement how;
  how.newFileMode = 0600;
  ASSERT_EQ(pbba::detail::ReplaceFileAt(fd.get(), "Name", "/dev/sdc", how), 0);
  struct stat st;
  ASSERT_EQ(stat(dir.Join("Name").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(chmod(dir.Join("Name").c_str(), 0640), 0);
  ASSERT_EQ(pbba::detail::ReplaceFileAt(fd.get(), "Name", "/dev/sdd", how), 0);
  ASSERT_EQ(stat(dir.Join("Name").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(dir.Join("Name")), "/dev/sdd");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"Name"});
}

// A killed replacement's temporary is removed by the next writer; nothing
// else beside the file is.
TEST(ReplaceFileEntryTest, StaleTemporariesAreRemovedAndNothingElse) {
  TempDir dir;
  const std::string keep[] = {"fstab", ".fstab.pbba.ab", ".fstab.pbba-lock", ".other.pbba.abcdef"};
  for (const std::string& name : keep) ASSERT_TRUE(WriteFile(dir.Join(name), "x"));
  ASSERT_TRUE(WriteFile(dir.Join(".fstab.pbba.Ab3xYz"), "half"));
  ASSERT_EQ(mkdir(dir.Join(".fstab.pbba.dir123").c_str(), 0755), 0);
  EXPECT_EQ(pbba::detail::RemoveStaleTemporaries(dir.Join("fstab")), 1);
  std::vector<std::string> left = Entries(dir.path());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected(std::begin(keep), std::end(keep));
  expected.push_back(".fstab.pbba.dir123");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

}  // namespace
}  // namespace pbba::test
