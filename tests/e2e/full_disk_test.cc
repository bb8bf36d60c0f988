// Writes on a file system with no room left, inside the sandbox: a tiny
// tmpfs filled to the last block. Every write must say that it failed and
// leave what was there before whole.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pbba/foundation/CfgFileInterface.h>
#include <pbba/platform/ZnException.h>

#include "e2e/harness.h"
#include "linux/StampFile.h"
#include "support/ManagerEnv.h"
#include "support/TestUtil.h"

namespace {

using pbba::e2e::RunHost;
using pbba::test::Exists;
using pbba::test::ReadFile;
using ::testing::HasSubstr;

// Every entry of dir, dot-files included.
std::vector<std::string> EntriesOf(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const struct dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

class FullDiskE2E : public pbba::e2e::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped()) return;
    mnt_ = NewTempDir("full");
    ASSERT_EQ(0, RunHost({"mount", "-t", "tmpfs", "-o", "size=256k,mode=0755", "tmpfs", mnt_}));
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) RunHost({"umount", mnt_});
    SandboxTest::TearDown();
  }

  // Takes every free block of the file system.
  void Fill() {
    int fd = open((mnt_ + "/.filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(ENOSPC, errno);
    close(fd);
  }

  std::string mnt_;
  bool mounted_ = false;
};

TEST_F(FullDiskE2E, ValueWritesFailAndKeepTheOldValue) {
  const std::string dir = mnt_ + "/values";
  CfgFileInterface store(dir, 0755);
  ASSERT_EQ(0, store.WriteToFile("serial", std::string("ABC123")));
  ASSERT_EQ(0, store.WriteToFile("blocks", uint64_t{4194304}));
  ASSERT_EQ(0, store.WriteToFile("size", uint32_t{512}));
  ASSERT_EQ(0, store.WriteToFile("disks", std::list<std::string>{"/dev/sdb", "/dev/sdc"}));
  Fill();

  struct Case {
    const char* name;
    std::function<int()> write;
    bool existed;
    std::string before;
  } cases[] = {
      {"serial", [&] { return store.WriteToFile("serial", std::string("XYZ789")); }, true,
       "ABC123"},
      {"blocks", [&] { return store.WriteToFile("blocks", uint64_t{8388608}); }, true, "4194304"},
      {"size", [&] { return store.WriteToFile("size", uint32_t{4096}); }, true, "512"},
      {"disks", [&] { return store.WriteToFile("disks", std::list<std::string>{"/dev/sdd"}); },
       true, "/dev/sdb\n/dev/sdc\n"},
      {"new", [&] { return store.WriteToFile("new", std::string("value")); }, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(-1, c.write());
    EXPECT_EQ(c.existed, Exists(dir + "/" + c.name));
    if (c.existed) {
      EXPECT_EQ(c.before, ReadFile(dir + "/" + c.name));
    }
  }
  // Nothing of the failed attempts is left behind.
  EXPECT_EQ(4u, EntriesOf(dir).size());
}

TEST_F(FullDiskE2E, StampFieldWritesFailAndKeepTheOldField) {
  pbba::detail::StampDir stamp;
  ASSERT_TRUE(stamp.Open(mnt_, ".ZnrkLumora", true));
  ASSERT_EQ(0, stamp.Write("Name", "/dev/sdc"));
  ASSERT_EQ(0, stamp.Write("DeviceId", "12"));
  Fill();
  EXPECT_EQ(-1, stamp.Write("Name", "/dev/disk/by-id/wwn-0x5000c500a1b2c3d4"));
  EXPECT_EQ(-1, stamp.Write("DeviceId", "4294967296"));
  EXPECT_EQ("/dev/sdc", ReadFile(mnt_ + "/.ZnrkLumora/Name"));
  EXPECT_EQ("12", ReadFile(mnt_ + "/.ZnrkLumora/DeviceId"));
  EXPECT_EQ(2u, EntriesOf(mnt_ + "/.ZnrkLumora").size());
}

TEST_F(FullDiskE2E, StartUpFailsWhenTheSnapshotOrTheDeltaCannotBeWritten) {
  for (const std::string full : {"current", "delta"}) {
    SCOPED_TRACE(full);
    pbba::test::ManagerEnv env;
    std::string dirs[4] = {env.CurrentDir(), env.LastKnownDir(), env.DeltaDir(), env.ErrorDir()};
    const std::string onFull = mnt_ + "/" + full;
    ASSERT_EQ(0, RunHost({"rm", "-rf", onFull}));
    ASSERT_EQ(0, RunHost({"rm", "-f", mnt_ + "/.filler"}));
    if (full == "current") dirs[0] = onFull;
    if (full == "delta") dirs[2] = onFull;
    // A list of an earlier run stands in the delta directory, and the last
    // known machine had another serial number, so the comparison has a
    // mismatch to write.
    CfgFileInterface earlier(dirs[2], 0755);
    ASSERT_EQ(0, earlier.WriteToFile("new_disks", std::list<std::string>{"/dev/sdq"}));
    CfgFileInterface lastKnown(dirs[1], 0755);
    ASSERT_EQ(0, lastKnown.WriteToFile("bios_serial_num", std::string("OTHER")));
    env.Rebuild(dirs[0], dirs[1], dirs[2], dirs[3], static_cast<StorageManagerType>(2));
    Fill();

    std::string record;
    try {
      env->Initialize("inst", "node", env.ErrorDir());
      ADD_FAILURE() << "no ZnException";
    } catch (const ZnException& e) {
      record = e.getMessage();
    }
    EXPECT_THAT(record, HasSubstr("<m_iError>0x7</m_iError>"));
    EXPECT_THAT(record, HasSubstr("<m_sReason>" + onFull + "</m_sReason>"));
    // Nothing compared after a failed dump; after a failed comparison no
    // list of the earlier run is taken for this one's.
    EXPECT_EQ(full == "current", ReadFile(dirs[2] + "/new_disks") == "/dev/sdq\n");
  }
}

}  // namespace
