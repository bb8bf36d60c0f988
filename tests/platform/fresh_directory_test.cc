// A fresh directory swapped into the place of another: nothing of the old
// content survives, nothing of the new is lost, and leftovers never stay.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <pbba/platform/FreshDirectory.h>

#include "support/TestUtil.h"

namespace {

using pbba::test::Exists;
using pbba::test::ReadFile;
using pbba::test::WriteFile;

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FreshDirectoryTest, CommitReplacesTheOldContentWhole) {
  pbba::test::TempDir root;
  const std::string target = root.Join("current");
  // What an earlier boot left: a disk that is gone, and a volume.
  ASSERT_TRUE(WriteFile(target + "/sdz/DevicePath", "/dev/sdz"));
  ASSERT_TRUE(WriteFile(target + "/bios_serial_num", "OLD"));
  std::filesystem::create_directory_symlink("../sdz", target + "/link");

  pbba::FreshDirectory fresh(target + "/", 0755);  // a trailing "/" is the same target
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_NE(fresh.path(), target);
  EXPECT_EQ(fresh.target(), target);
  EXPECT_EQ(Entries(fresh.path()), std::vector<std::string>{});
  struct stat st;
  ASSERT_EQ(stat(fresh.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0755u & ~0022u);
  // The target is untouched until the commit.
  ASSERT_TRUE(WriteFile(fresh.path() + "/bios_serial_num", "NEW"));
  ASSERT_TRUE(WriteFile(fresh.path() + "/sdb/DevicePath", "/dev/sdb"));
  EXPECT_EQ(ReadFile(target + "/bios_serial_num"), "OLD");

  EXPECT_EQ(fresh.Commit(), 0) << fresh.error();
  EXPECT_EQ(Entries(target), (std::vector<std::string>{"bios_serial_num", "sdb"}));
  EXPECT_EQ(ReadFile(target + "/bios_serial_num"), "NEW");
  // Neither the new directory's name nor the old content stays beside it.
  EXPECT_EQ(Entries(root.path()), std::vector<std::string>{"current"});
  EXPECT_EQ(fresh.Commit(), 0);
}

TEST(FreshDirectoryTest, CommitWithoutATargetRenamesIntoPlace) {
  pbba::test::TempDir root;
  const std::string target = root.Join("current");
  {
    pbba::FreshDirectory fresh(target, 0755);
    ASSERT_TRUE(fresh.ok());
    ASSERT_TRUE(WriteFile(fresh.path() + "/bios_serial_num", "NEW"));
    EXPECT_EQ(fresh.Commit(), 0);
  }
  EXPECT_EQ(ReadFile(target + "/bios_serial_num"), "NEW");
  EXPECT_EQ(Entries(root.path()), std::vector<std::string>{"current"});
}

// A manager over path() keeps configuration stores bound to that name; a
// store made after the commit (a record copied) makes its directory again.
// What the name holds then is nobody's: it goes with the FreshDirectory.
TEST(FreshDirectoryTest, ANameMadeAgainAfterTheCommitDoesNotOutliveIt) {
  pbba::test::TempDir root;
  const std::string target = root.Join("current");
  ASSERT_TRUE(WriteFile(target + "/bios_serial_num", "OLD"));
  for (bool withContent : {false, true}) {
    SCOPED_TRACE(withContent ? "with a value in it" : "empty");
    {
      pbba::FreshDirectory fresh(target, 0755);
      ASSERT_TRUE(WriteFile(fresh.path() + "/bios_serial_num", "NEW"));
      ASSERT_EQ(fresh.Commit(), 0) << fresh.error();
      ASSERT_TRUE(std::filesystem::create_directory(fresh.path()));
      if (withContent) {
        ASSERT_TRUE(WriteFile(fresh.path() + "/late", "value"));
      }
    }
    EXPECT_EQ(Entries(root.path()), std::vector<std::string>{"current"});
    EXPECT_EQ(ReadFile(target + "/bios_serial_num"), "NEW");
  }
}

TEST(FreshDirectoryTest, WithoutACommitNothingChanges) {
  pbba::test::TempDir root;
  const std::string target = root.Join("current");
  ASSERT_TRUE(WriteFile(target + "/bios_serial_num", "OLD"));
  {
    pbba::FreshDirectory fresh(target, 0755);
    ASSERT_TRUE(WriteFile(fresh.path() + "/half", "written"));
  }
  EXPECT_EQ(Entries(root.path()), std::vector<std::string>{"current"});
  EXPECT_EQ(ReadFile(target + "/bios_serial_num"), "OLD");
}

TEST(FreshDirectoryTest, AMissingParentFallsBackToTheTarget) {
  pbba::test::TempDir root;
  const std::string target = root.Join("no/such/current");
  pbba::FreshDirectory fresh(target, 0755);
  EXPECT_FALSE(fresh.ok());
  EXPECT_NE(fresh.error().find(target), std::string::npos) << fresh.error();
  EXPECT_EQ(fresh.path(), target);
  EXPECT_EQ(fresh.Commit(), 0);
  EXPECT_FALSE(Exists(target));
}

// The fresh directory gets its mode less the umask, and finding out the
// umask never changes it, not even for a moment: a file another thread
// creates meanwhile keeps the umask's protection.
TEST(FreshDirectoryTest, TheUmaskStaysInForceForOtherThreads) {
  pbba::test::TempDir root;
  const mode_t previous = umask(027);
  std::atomic<bool> done{false};
  std::vector<mode_t> unprotected;
  std::thread creator([&] {
    const std::string file = root.Join("created");
    while (!done.load()) {
      const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      struct stat st;
      if (fstat(fd, &st) == 0 && (st.st_mode & 0027) != 0) unprotected.push_back(st.st_mode);
      close(fd);
      unlink(file.c_str());
    }
  });
  mode_t wrongMode = 0;
  for (int i = 0; i < 2000 && wrongMode == 0; ++i) {
    pbba::FreshDirectory fresh(root.Join("current"), 0777);
    struct stat st;
    if (!fresh.ok() || stat(fresh.path().c_str(), &st) != 0) {
      wrongMode = 01;
    } else if ((st.st_mode & 07777) != 0750) {
      wrongMode = st.st_mode & 07777;
    }
  }
  done = true;
  creator.join();
  umask(previous);
  EXPECT_EQ(wrongMode, 0u) << std::oct << wrongMode;
  EXPECT_TRUE(unprotected.empty()) << unprotected.size() << " files created without the umask";
}

}  // namespace
