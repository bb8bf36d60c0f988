// Mount path names, registry settings, option texts, directory creation and
// the mounted-state and system-mount checks over in-memory mount tables.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/platform/ZnException.h>

#include "linux/OperationMemo.h"
#include "support/ManagerEnv.h"

namespace {

using pbba::test::MakeMntInfo;

// The text after the last slash is appended to a fixed base, so a bare "sdc" and "/dev/sdc" give
// the same paths. A device ending in a slash has nothing after it: the result is the base itself,
// or "_Staging" under it.
TEST(LumoraLinuxLayoutTest, MountPathNamesComeFromTheDeviceName) {
  struct Case {
    const char* blkDev;
    const char* dataPath;
    const char* ddb;
    const char* staging;
  } cases[] = {
      {"/dev/sdc", "/DiskStorage/sdc", "/DDBStorage/sdc", "/DiskStorage/sdc_Staging"},
      {"/dev/mapper/mpathb", "/DiskStorage/mpathb", "/DDBStorage/mpathb",
       "/DiskStorage/mpathb_Staging"},
      {"sdc", "/DiskStorage/sdc", "/DDBStorage/sdc", "/DiskStorage/sdc_Staging"},
      {"/dev/", "/DiskStorage/", "/DDBStorage/", "/DiskStorage/_Staging"},
  };
  pbba::test::ManagerEnv env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blkDev);
    EXPECT_EQ(env->GetDataPathMountPathName(c.blkDev), c.dataPath);
    EXPECT_EQ(env->GetDDBMountPathName(c.blkDev), c.ddb);
    EXPECT_EQ(env->GetStagingMountPathName(c.blkDev), c.staging);
  }
}

// A device or mount path that a program would read as an option never
// reaches it: the command is refused, with the step's code and the operand
// as its reason. The type and option text are values of -t and -o.
TEST(LumoraLinuxLayoutTest, OperandsThatLookLikeOptionsAreRefused) {
  struct Case {
    const char* what;
    // Each case makes its own call through this function, so one loop can check the refusal of
    // format, mount and unmount alike.
    std::function<void(LumoraLinuxStorageManager&)> run;
    const char* code;
    const char* reason;
    const char* line;
  };
  const Case cases[] = {
      {"mkfs of -F", [](LumoraLinuxStorageManager& m) { m.FormatBlkDev("-F", "ext4"); }, "0xd",
       "-F", "Refusing format command [mkfs -t ext4 -F]: [-F] would be taken as an option"},
      {"mount of --all",
       [](LumoraLinuxStorageManager& m) {
         std::list<std::string> args = {"defaults"};
         m.MountBlkDev("--all", "/DiskStorage/x", "ext4", args);
       },
       "0xe", "--all",
       "Refusing mount command [mount -t ext4 -o defaults --all /DiskStorage/x]: [--all] would be "
       "taken as an option"},
      {"mount at -a",
       [](LumoraLinuxStorageManager& m) {
         std::list<std::string> args = {"defaults"};
         m.MountBlkDev("/dev/sdc", "-a", "ext4", args);
       },
       "0xe", "-a", "[-a] would be taken as an option"},
      {"umount of -a", [](LumoraLinuxStorageManager& m) { m.UnMountPath("-a"); }, "0x20", "-a",
       "Refusing unmount command [umount -a]: [-a] would be taken as an option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pbba::test::ManagerEnv env;
    // Forget whatever setting up the environment ran, so that the check for no calls below covers
    // this case alone.
    env.runner.ClearCalls();
    try {
      c.run(*env);
      ADD_FAILURE() << "not refused";
    } catch (const ZnException& e) {
      // The code is matched together with its tags, so that "0xe" cannot be found by chance
      // elsewhere in the message.
      EXPECT_NE(e.getMessage().find(std::string("<m_iError>") + c.code + "</m_iError>"),
                std::string::npos)
          << e.getMessage();
      EXPECT_NE(e.getMessage().find(std::string("<m_sReason>") + c.reason + "</m_sReason>"),
                std::string::npos)
          << e.getMessage();
    }
    // The exception alone does not prove the refusal came first; an empty call list shows that it
    // was thrown before the runner was reached.
    EXPECT_TRUE(env.runner.Calls().empty()) << "the program ran";
    EXPECT_TRUE(env.log.Contains(c.line)) << c.line;
  }
}

// Words are split at whitespace and joined again with commas. A comma already inside a word is no
// separator for the split, so "noatime,nobarrier" stays one word yet gives the same option text as
// the two words. Repeated words are kept.
TEST(LumoraLinuxLayoutTest, SplitStringAndCreateFsArgs) {
  struct Case {
    const char* text;
    std::list<std::string> words;
    const char* options;
  } cases[] = {
      {"defaults", {"defaults"}, "defaults"},
      {" noatime   nobarrier ", {"noatime", "nobarrier"}, "noatime,nobarrier"},
      {"noatime,nobarrier", {"noatime,nobarrier"}, "noatime,nobarrier"},
      {"a\tb\nc\vd\fe\rf", {"a", "b", "c", "d", "e", "f"}, "a,b,c,d,e,f"},
      {"   ", {}, ""},
      {"", {}, ""},
      {"x x", {"x", "x"}, "x,x"},
  };
  pbba::test::ManagerEnv env;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("text [") + c.text + "]");
    // The old word must be gone afterwards: SplitString replaces the list rather than adding to
    // it, even when the text holds no words.
    std::list<std::string> words = {"stale"};
    LumoraLinuxStorageManager::SplitString(c.text, words);
    EXPECT_EQ(words, c.words);
    EXPECT_EQ(env->CreateFsArgs(words), c.options);
  }
}

TEST(LumoraLinuxLayoutTest, RegistrySettingsFallBackToDefaults) {
  pbba::test::ManagerEnv env;
  pbba::test::MemoryRegistry registry;
  pbba::test::ScopedRegistry installed(&registry);

  // The same list is passed to every getter below without being cleared, so each one must replace
  // what the one before it left there.
  std::list<std::string> args;
  // The registry is still empty here, which makes these the built-in defaults: ext4 and the single
  // option "defaults".
  EXPECT_EQ(env->GetFileSystem(), "ext4");
  EXPECT_EQ(env->GetRecoverFileSystem(), "ext4");
  env->GetDDBFileSystemArgs(args);
  EXPECT_EQ(args, std::list<std::string>{"defaults"});
  env->GetDataPathFileSystemArgs(args);
  EXPECT_EQ(args, std::list<std::string>{"defaults"});
  EXPECT_EQ(env->GetRecoverFileSystemArgs("/dev/sdc", args), 0);
  EXPECT_EQ(args, std::list<std::string>{"defaults"});

  // Present but empty counts as absent.
  registry.Set("Ferrand", "sLumoraFileSystem", "");
  registry.Set("Ferrand", "sLumoraDDBFileSystemArguments", "");
  EXPECT_EQ(env->GetFileSystem(), "ext4");
  env->GetDDBFileSystemArgs(args);
  EXPECT_EQ(args, std::list<std::string>{"defaults"});

  // Every setting gets a value different from its default and from the others, so a getter reading
  // the wrong key would show up.
  registry.Set("Ferrand", "sLumoraFileSystem", "xfs");
  registry.Set("Ferrand", "sLumoraRecoverFileSystem", "ext3");
  registry.Set("Ferrand", "sLumoraDDBFileSystemArguments", " noatime   nobarrier ");
  registry.Set("Ferrand", "sLumoraDataPathFileSystemArguments", "   ");
  registry.Set("Ferrand", "sLumoraRecoverFileSystemArguments", "ro");
  EXPECT_EQ(env->GetFileSystem(), "xfs");
  EXPECT_EQ(env->GetRecoverFileSystem(), "ext3");
  env->GetDDBFileSystemArgs(args);
  EXPECT_EQ(args, (std::list<std::string>{"noatime", "nobarrier"}));
  // Blanks only are a value: it gives no options at all.
  env->GetDataPathFileSystemArgs(args);
  // The list still held noatime and nobarrier from the call before, so being empty also proves it
  // was cleared.
  EXPECT_TRUE(args.empty());
  EXPECT_EQ(env->GetRecoverFileSystemArgs("", args), 0);
  EXPECT_EQ(args, std::list<std::string>{"ro"});

  // The value is logged as it stands in the registry, with its blanks, before it is split into
  // words.
  EXPECT_TRUE(env.log.Contains("File system arguments [ noatime   nobarrier ]",
                               "LumoraLinuxStorageManager::GetDDBFileSystemArgs"));
  EXPECT_TRUE(env.log.Contains("Recover File system type [ext3]"));
}

// An existing directory counts as success, while an existing plain file gives -20 and a missing
// parent gives -1. A caller can therefore tell a path that is taken by something else from one
// whose parent has to be made first.
TEST(LumoraLinuxLayoutTest, CreateDirectoryResults) {
  pbba::test::TempDir dir;
  ASSERT_TRUE(pbba::test::WriteFile(dir.Join("file"), "x"));
  EXPECT_EQ(LumoraLinuxStorageManager::CreateDirectory(dir.Join("file"), 0755), -20);
  EXPECT_EQ(LumoraLinuxStorageManager::CreateDirectory(dir.path(), 0755), 0);
  EXPECT_EQ(LumoraLinuxStorageManager::CreateDirectory(dir.Join("new"), 0755), 0);
  struct stat st;
  ASSERT_EQ(stat(dir.Join("new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Parents are not created.
  EXPECT_EQ(LumoraLinuxStorageManager::CreateDirectory(dir.Join("a/b"), 0755), -1);
}

// Managers working on several devices at once all make the base directories
// on a fresh root: whichever thread loses the race to mkdir still succeeds.
TEST(LumoraLinuxLayoutTest, CreateDirectorySucceedsForEveryThreadMakingTheSameDirectory) {
  pbba::test::TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    // A new name for each round, since a directory left by an earlier round would end the race
    // before it began.
    const std::string path = dir.Join("base" + std::to_string(round));
    std::atomic<int> waiting{kThreads};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // The counter is a starting gate: each thread takes one off and spins until it reaches
        // zero, so all eight enter CreateDirectory at nearly the same moment. Without it the first
        // thread would often finish before the last was started.
        waiting.fetch_sub(1);
        while (waiting.load() > 0) {
        }
        if (LumoraLinuxStorageManager::CreateDirectory(path, 0755) != 0) failures.fetch_add(1);
      });
    }
    // The threads hold references to this round's locals, so they must all have ended before the
    // count is read and the round's scope closes.
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(failures.load(), 0) << "round " << round << ": " << path;
  }
}

// The new text goes to the back of the list, and what was there before is kept.
TEST(LumoraLinuxLayoutTest, AppendAttributeUsesThreeBlanks) {
  std::list<std::string> entries = {"first"};
  LumoraLinuxStorageManager::AppendAttribute(entries, "Name", "value");
  EXPECT_EQ(entries, (std::list<std::string>{"first", "Name   value"}));
}

class MountTableTest : public ::testing::Test {
 protected:
  pbba::test::ManagerEnv env;
  pbba::test::MemoryMountTableReader tables;
  // Declared after the table reader because it takes its address; members are destroyed in reverse
  // order, so it is gone before the reader is.
  pbba::test::ScopedMountTableReader installed{&tables};
};

// The device has two entries, and the first in table order supplies both outputs: the later xfs
// staging mount must not leak into either. Names that merely share a beginning, such as /dev/sdc1
// or /dev/sd, do not match.
TEST_F(MountTableTest, IsBlkDevMountedReportsTheFirstExactEntry) {
  tables.SetTable("/etc/mtab", {MakeMntInfo("/dev/sda1", "/", "ext4"),
                                MakeMntInfo("/dev/sdc", "/DiskStorage/sdc", "ext4"),
                                MakeMntInfo("/dev/sdc", "/DiskStorage/sdc_Staging", "xfs"),
                                MakeMntInfo("/dev/mapper/mpatha", "/DDBStorage/mpatha", "ext4")});
  std::string mountPath = "unchanged", fileSystem = "unchanged";
  EXPECT_TRUE(env->IsBlkDevMounted("/dev/sdc", mountPath, fileSystem));
  EXPECT_EQ(mountPath, "/DiskStorage/sdc");
  EXPECT_EQ(fileSystem, "ext4");
  EXPECT_TRUE(env.log.Contains(
      "Blkdev [/dev/sdc] currently mounted at [/DiskStorage/sdc] file system [ext4]"));

  for (const char* other : {"/dev/sdd", "sdc", "/dev/dm-0", "/dev/sdc1", "/dev/sd"}) {
    SCOPED_TRACE(other);
    // Both outputs are reset for each name, because a lookup that finds nothing must leave the
    // caller's strings as they were.
    mountPath = fileSystem = "unchanged";
    EXPECT_FALSE(env->IsBlkDevMounted(other, mountPath, fileSystem));
    EXPECT_EQ(mountPath, "unchanged");
    EXPECT_EQ(fileSystem, "unchanged");
  }
}

// No table has been set for /etc/mtab. Both questions then answer false instead of throwing, so
// false covers a table that could not be read as well as a device that is not in it.
TEST_F(MountTableTest, UnreadableMountTableMeansNotMounted) {
  std::string mountPath, fileSystem;
  EXPECT_FALSE(env->IsBlkDevMounted("/dev/sdc", mountPath, fileSystem));
  std::string disk = "/dev/sda";
  EXPECT_FALSE(env->ContainsSystemMountPath(disk));
}

// The mounted device is cut at its first digit from 1 to 9 and then compared with the disk name as
// given. /dev/sda10 is cut at the 1 and becomes /dev/sda; /dev/nvme0n1p1 passes its 0, is cut at
// the next 1 and becomes /dev/nvme0n. The mount point must also be one of the system paths, letter
// for letter, so "/home/" and "/boot/efi" do not count.
TEST_F(MountTableTest, ContainsSystemMountPathCutsAtThePartitionDigit) {
  struct Case {
    const char* device;
    const char* mountPoint;
    const char* disk;
    bool expected;
  } cases[] = {
      {"/dev/sda1", "/", "/dev/sda", true},
      {"/dev/sda2", "/boot", "/dev/sda", true},
      {"/dev/sda3", "/opt", "/dev/sda", true},
      {"/dev/sda5", "/root", "/dev/sda", true},
      {"/dev/sda9", "/home", "/dev/sda", true},
      {"/dev/sda1", "/home/", "/dev/sda", false},
      {"/dev/sda1", "/boot/efi", "/dev/sda", false},
      {"/dev/sda", "/DiskStorage/sda", "/dev/sda", false},
      {"/dev/sdb1", "/", "/dev/sda", false},
      // A disk name holding a digit 1-9 never matches: the device is cut there.
      {"/dev/nvme0n1p1", "/", "/dev/nvme0n", true},
      {"/dev/nvme0n1p1", "/", "/dev/nvme0n1", false},
      // Zeros are not partition digits: such a device is compared whole.
      {"/dev/loop0", "/", "/dev/loop0", true},
      {"/dev/loop0", "/", "/dev/loop", false},
      {"/dev/sda10", "/", "/dev/sda", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " at " + c.mountPoint + " for " + c.disk);
    tables.SetTable("/etc/mtab", {MakeMntInfo(c.device, c.mountPoint, "ext4")});
    std::string disk = c.disk;
    EXPECT_EQ(env->ContainsSystemMountPath(disk), c.expected);
  }
}

// A data mount on the disk is logged but does not end the search: the system mount may come later
// in the table, as it does here.
TEST_F(MountTableTest, ContainsSystemMountPathLooksPastDataMounts) {
  tables.SetTable("/etc/mtab", {MakeMntInfo("/dev/sda", "/DiskStorage/sda", "ext4"),
                                MakeMntInfo("/dev/sda1", "/", "ext4")});
  std::string disk = "/dev/sda";
  EXPECT_TRUE(env->ContainsSystemMountPath(disk));
  EXPECT_TRUE(
      env.log.Contains("Disk [/dev/sda] contains non-system mount path [/DiskStorage/sda]"));
  EXPECT_TRUE(env.log.Contains("Disk [/dev/sda] contains system mount path [/]"));

  tables.SetTable("/etc/mtab", {MakeMntInfo("/dev/sda", "/DiskStorage/sda", "ext4")});
  // The log still holds the messages of the first call; clearing it ties the next message to the
  // second call.
  env.log.Clear();
  EXPECT_FALSE(env->ContainsSystemMountPath(disk));
  EXPECT_TRUE(env.log.Contains("Disk [/dev/sda] does not contain any system mount"));
}

// mount and umount acting on the in-memory /etc/mtab, as the kernel would.
class MountingRunner : public pbba::CommandRunner {
 public:
  // The runner keeps its own list of mounts and a reference to the table reader, so the reader
  // must outlive it. The starting list is published at once, which lets a manager built later see
  // it before any command has run.
  MountingRunner(pbba::test::MemoryMountTableReader& tables, std::list<ZnMntInfo> mounts)
      : m_tables(tables), m_mounts(std::move(mounts)) {
    m_tables.SetTable("/etc/mtab", m_mounts);
  }
  // A mount at this path fails, after the kernel mounted it anyway (as a
  // mount that times out may have).
  std::string failMountAt;

  // A mount is recognised by its seven words, "mount -t TYPE -o OPTIONS DEVICE PATH", which puts
  // the type at index 2, the options at 4, the device at 5 and the path at 6. An unmount has two
  // words, with the path at 1. Any other command succeeds and changes no mount.
  int Run(const std::vector<std::string>& argv, const std::string&, std::string*,
          std::string*) override {
    // Tested ahead of the ordinary mount, whose condition would match the same command and report
    // success. The entry is published before the 1 is returned, so the table and the exit status
    // disagree.
    if (argv.size() == 7 && argv[0] == "mount" && argv[6] == failMountAt) {
      m_mounts.push_back(MakeMntInfo(argv[5], argv[6], argv[2], argv[4]));
      m_tables.SetTable("/etc/mtab", m_mounts);
      return 1;
    }
    if (argv.size() == 7 && argv[0] == "mount") {
      m_mounts.push_back(MakeMntInfo(argv[5], argv[6], argv[2], argv[4]));
    } else if (argv.size() == 2 && argv[0] == "umount") {
      // Every entry at the path goes, whatever its device. An unmount of a path that is not
      // mounted still returns 0.
      m_mounts.remove_if([&](const ZnMntInfo& e) { return e.GetMountPoint() == argv[1]; });
    }
    m_tables.SetTable("/etc/mtab", m_mounts);
    return 0;
  }
  // Shell commands succeed without writing any output, and there is no pipe to read from, so a
  // test using this runner cannot rely on the output of either.
  int RunShell(const std::string&, std::string*, std::string*) override { return 0; }
  std::unique_ptr<pbba::CommandPipe> OpenPipe(const std::string&) override { return nullptr; }

 private:
  pbba::test::MemoryMountTableReader& m_tables;
  std::list<ZnMntInfo> m_mounts;
};

// The Linux manager with the layout directories and /etc/fstab left alone.
class NoLayoutManager : public LumoraLinuxStorageManager {
 public:
  explicit NoLayoutManager(pbba::test::ManagerEnv& env)
      : LumoraLinuxStorageManager(env.CurrentDir(), env.LastKnownDir(), env.DeltaDir(),
                                  env.ErrorDir(), static_cast<StorageManagerType>(2)) {}
  // Reporting success without making anything lets the tests use paths such as /DiskStorage/sdc
  // that need not exist on the machine.
  int CreateMountPath(std::string) override { return 0; }
  // Answering 0 lets the mount sequence carry on as if the entry had been written, while the
  // machine's own files stay untouched.
  int UpdateSystemConfigFiles(std::string, std::string, std::string,
                              std::list<std::string>&) override {
    return 0;
  }
};

// Reads of other paths are left out of the count. Tests take the value beforehand and compare
// differences wherever setting up may already have read the table.
size_t MtabReads(const pbba::test::MemoryMountTableReader& tables) {
  size_t reads = 0;
  for (const std::string& path : tables.Reads()) reads += path == "/etc/mtab";
  return reads;
}

TEST(OperationMemoTest, AMountOfTheOperationIsSeenByItsNextQuestion) {
  pbba::test::MemoryMountTableReader tables;
  pbba::test::ScopedMountTableReader tablesInstalled(&tables);
  // The runner is handed to the environment below, so the manager's commands change the same table
  // that its questions read.
  MountingRunner kernel(tables, {MakeMntInfo("/dev/sda1", "/", "ext4")});
  pbba::test::ManagerEnv env(&kernel);
  pbba::test::FakeDeviceNodes nodes;
  nodes.AddNode("/dev/sdc", 8, 32);
  nodes.AddNode("/dev/sda1", 8, 1);
  pbba::test::ScopedDeviceNodes nodesInstalled(&nodes);
  NoLayoutManager manager(env);

  // One operation: it mounts /dev/sdc, then its stamp pass must find the
  // device mounted properly rather than mount it a second time. The stamp
  // itself then fails for want of a media interface.
  const size_t before = MtabReads(tables);
  env.runner.ClearCalls();
  EXPECT_THROW(manager.ProcessNewDataPathBlkDev("/dev/sdc", false, false, true), ZnException);
  std::vector<std::string> mounts;
  for (const std::string& line : env.runner.CommandLines()) {
    // rfind with position 0 finds the text only at the very start, so this is a prefix test. The
    // blank after the word keeps out programs whose names merely begin with it, and commands such
    // as mkfs are left aside.
    if (line.rfind("mount ", 0) == 0 || line.rfind("umount ", 0) == 0) mounts.push_back(line);
  }
  EXPECT_EQ(mounts,
            (std::vector<std::string>{"mount -t ext4 -o defaults /dev/sdc /DiskStorage/sdc"}));
  EXPECT_TRUE(env.log.Contains("Block device [/dev/sdc] already mounted properly"));
  EXPECT_GT(MtabReads(tables), before);

  // Moving it: the unmount of the old place is seen by the final mount's
  // own checks.
  env.runner.ClearCalls();
  std::list<std::string> args = {"defaults"};
  // The device is still at /DiskStorage/sdc from the first operation. It has to be unmounted there
  // before it is mounted at the staging path, which the order of the command lines below confirms.
  manager.CreateMountPathAndMountBlkDev("/dev/sdc", "/DiskStorage/sdc_Staging", "ext4", args, false,
                                        false, BLKDEV_TYPE_DATAPATH, false);
  EXPECT_EQ(
      env.runner.CommandLines(),
      (std::vector<std::string>{"umount /DiskStorage/sdc",
                                "mount -t ext4 -o defaults /dev/sdc /DiskStorage/sdc_Staging"}));
  std::string at, type;
  EXPECT_TRUE(manager.IsBlkDevMounted("/dev/sdc", at, type));
  EXPECT_EQ(at, "/DiskStorage/sdc_Staging");
}

// A run over many devices reads the table once for all its operations and
// keeps it current with its own mounts and unmounts; one that failed leaves
// the table unknown, so it is read again.
TEST(OperationMemoTest, ARunReadsTheTableOnceAndEntersItsOwnChanges) {
  pbba::test::MemoryMountTableReader tables;
  pbba::test::ScopedMountTableReader tablesInstalled(&tables);
  MountingRunner kernel(tables, {MakeMntInfo("/dev/sda1", "/", "ext4"),
                                 MakeMntInfo("/dev/sdd", "/DiskStorage/sdd", "ext4")});
  pbba::test::ManagerEnv env(&kernel);
  pbba::test::FakeDeviceNodes nodes;
  nodes.AddNode("/dev/sda1", 8, 1);
  nodes.AddNode("/dev/sdc", 8, 32);
  nodes.AddNode("/dev/sdd", 8, 48);
  nodes.AddNode("/dev/disk/by-id/wwn-sdc", 8, 32);
  pbba::test::ScopedDeviceNodes nodesInstalled(&nodes);
  NoLayoutManager manager(env);
  // The run is not passed to the manager: while this object lives, the manager's questions are
  // answered from the table it keeps. It therefore has to exist before the first call that is
  // counted.
  pbba::detail::RunMounts run;
  std::list<std::string> args = {"defaults"};
  std::string at, type;

  const size_t before = MtabReads(tables);
  manager.CreateMountPathAndMountBlkDev("/dev/sdc", "/DiskStorage/sdc_Staging", "ext4", args, false,
                                        false, BLKDEV_TYPE_DATAPATH, false);
  // Moved: the old place unmounted, the new one mounted, by the run.
  manager.CreateMountPathAndMountBlkDev("/dev/sdc", "/DiskStorage/sdc", "ext4", args, false, false,
                                        BLKDEV_TYPE_DATAPATH, false);
  // Asked by a link that no mount used. It has the same device number as /dev/sdc, 8:32, so the
  // entry made by the run must be matched by device and not by text alone.
  EXPECT_TRUE(manager.IsBlkDevMounted("/dev/disk/by-id/wwn-sdc", at, type));
  EXPECT_EQ(at, "/DiskStorage/sdc");
  EXPECT_EQ(manager.CheckAndUnMountBlkDev("/dev/sdd"), 0);
  // The unmount must have been entered in the kept table; otherwise the sdd entry from the first
  // read would still be found.
  EXPECT_FALSE(manager.IsBlkDevMounted("/dev/sdd", at, type));
  EXPECT_TRUE(manager.IsBlkDevMounted("/dev/sda1", at, type));
  // Once for all the questions, and once by each mount to check itself.
  EXPECT_EQ(MtabReads(tables) - before, 3u);

  // /dev/sdd was unmounted above, so a kept table would call it not mounted. The failing command
  // mounts it all the same, which makes a fresh read the only way to a right answer.
  kernel.failMountAt = "/DiskStorage/sdd";
  args = {"defaults"};
  EXPECT_THROW(manager.CreateMountPathAndMountBlkDev("/dev/sdd", "/DiskStorage/sdd", "ext4", args,
                                                     false, false, BLKDEV_TYPE_DATAPATH, false),
               ZnException);
  EXPECT_TRUE(manager.IsBlkDevMounted("/dev/sdd", at, type));
  EXPECT_EQ(at, "/DiskStorage/sdd");
  // The count goes from 3 to 4: the failed mount adds no read of its own, and the question after
  // it adds one.
  EXPECT_EQ(MtabReads(tables) - before, 4u);
}

// Another worker may read the table while a mount runs: that table may
// show the mount already, so it is not entered a second time (an unmount
// would then leave the copy behind).
TEST(OperationMemoTest, AMountSeenByAReadWhileItRanIsNotEnteredTwice) {
  pbba::test::MemoryMountTableReader tables;
  pbba::test::ScopedMountTableReader tablesInstalled(&tables);
  tables.SetTable("/etc/mtab", {MakeMntInfo("/dev/sda1", "/", "ext4")});
  pbba::detail::RunMounts run;
  // The first use of the table reads and keeps it, so the run holds the state from before the
  // mount.
  ASSERT_EQ(run.Table()->entries().size(), 1u);
  // Counts entries instead of looking for one, because a duplicate is exactly what has to be
  // noticed.
  auto at = [&](const std::string& path) {
    size_t n = 0;
    for (const ZnMntInfo& e : run.Table()->entries()) n += e.GetMountPoint() == path;
    return n;
  };
  {
    // Opened before the table changes, as it would be around a real command, so that it spans the
    // read made meanwhile.
    pbba::detail::RunMountChange change;
    tables.SetTable("/etc/mtab", {MakeMntInfo("/dev/sda1", "/", "ext4"),
                                  MakeMntInfo("/dev/sdc", "/DiskStorage/sdc", "ext4")});
    // With the kept table dropped, the next use reads the new one, which already lists the mount.
    // The check below makes that read happen while the change is still open.
    run.Forget();  // another worker's mount failed meanwhile
    ASSERT_EQ(at("/DiskStorage/sdc"), 1u);
    change.Mounted("/dev/sdc", "/DiskStorage/sdc", "ext4", "defaults");
  }
  EXPECT_EQ(at("/DiskStorage/sdc"), 1u);
  {
    pbba::detail::RunMountChange change;
    tables.SetTable("/etc/mtab", {MakeMntInfo("/dev/sda1", "/", "ext4")});
    // Nothing was forgotten this time, so the kept table still lists the mount and this call has
    // to see to it that the entry disappears.
    change.Unmounted("/DiskStorage/sdc");
  }
  EXPECT_EQ(at("/DiskStorage/sdc"), 0u);
}

TEST(OperationMemoTest, AnOperationReadsEachSettingOnce) {
  pbba::test::MemoryMountTableReader tables;
  pbba::test::ScopedMountTableReader tablesInstalled(&tables);
  MountingRunner kernel(tables, {});
  pbba::test::ManagerEnv env(&kernel);
  pbba::test::MemoryRegistry registry;
  pbba::test::ScopedRegistry registryInstalled(&registry);
  registry.Set("Ferrand", "sLumoraDataPathFileSystemArguments", "noatime");
  pbba::test::FakeDeviceNodes nodes;
  nodes.AddNode("/dev/sdc", 8, 32);
  pbba::test::ScopedDeviceNodes nodesInstalled(&nodes);
  NoLayoutManager manager(env);
  // Lookups are recorded as the group, a slash and the key, so both parts must agree for one to be
  // counted.
  auto lookups = [&](const std::string& key) {
    size_t count = 0;
    for (const std::string& lookup : registry.Lookups()) count += lookup == "Ferrand/" + key;
    return count;
  };

  // Two passes, each asking for the type and the options, with a mount
  // between them: one read of each.
  EXPECT_THROW(manager.ProcessNewDataPathBlkDev("/dev/sdc", false, false, true), ZnException);
  // This key has not been set yet, so the one lookup found nothing. That the setting is absent is
  // remembered for the operation just as a value would be.
  EXPECT_EQ(lookups("sLumoraFileSystem"), 1u);
  EXPECT_EQ(lookups("sLumoraDataPathFileSystemArguments"), 1u);
  const std::vector<std::string> messages = env.log.Messages();
  // The message appears twice while the key was looked up once: the options were asked for twice,
  // and the second answer did not come from the registry.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "File system arguments [noatime]"), 2);

  // The next operation, and a call on its own, read the registry again.
  registry.Set("Ferrand", "sLumoraFileSystem", "xfs");
  EXPECT_EQ(manager.GetFileSystem(), "xfs");
  EXPECT_EQ(manager.GetFileSystem(), "xfs");
  // One lookup by the operation and one by each of the two direct calls make three; nothing is
  // remembered between calls made on their own.
  EXPECT_EQ(lookups("sLumoraFileSystem"), 3u);
  std::list<std::string> args;
  manager.CreateMountPathAndMountBlkDev("/dev/sdc", "/DiskStorage/sdc_Staging", "xfs", args, false,
                                        false, BLKDEV_TYPE_DATAPATH, false);
  // The list was never filled, so the option text is empty. It still takes its place after -o as
  // an empty word; without it the device would be read as the options.
  EXPECT_EQ(env.runner.CommandLines().back(),
            "mount -t xfs -o '' /dev/sdc /DiskStorage/sdc_Staging");
}

// With no run and no operation around them, questions must see changes made by others, so no table
// may be kept from one call to the next.
TEST(OperationMemoTest, CallsOfTheirOwnReadTheTableEachTime) {
  pbba::test::ManagerEnv env;
  pbba::test::MemoryMountTableReader tables;
  pbba::test::ScopedMountTableReader installed(&tables);
  tables.SetTable("/etc/mtab", {MakeMntInfo("/dev/sda1", "/", "ext4")});
  std::string at, type;
  EXPECT_FALSE(env->IsBlkDevMounted("/dev/sdc", at, type));
  // Mounted by another program between two calls of the caller's.
  tables.SetTable("/etc/mtab",
                  {MakeMntInfo("/dev/sda1", "/", "ext4"), MakeMntInfo("/dev/sdc", "/mnt", "xfs")});
  EXPECT_TRUE(env->IsBlkDevMounted("/dev/sdc", at, type));
  EXPECT_EQ(at, "/mnt");
  std::string disk = "/dev/sdc";
  tables.SetTable("/etc/mtab", {MakeMntInfo("/dev/sdc1", "/", "ext4")});
  EXPECT_TRUE(env->ContainsSystemMountPath(disk));
  // Two questions about the device and one about the system mount, each with a read of its own,
  // make three.
  EXPECT_EQ(MtabReads(tables), 3u);
}

// A mount is what the mount table shows after the command, not its exit
// status: mount(8) exits 0 having mounted nothing for a vanished source under
// "nofail", which the library's own mounts therefore never pass.
TEST(MountConfirmationTest, AMountCountsOnlyWhenTheTableShowsTheDeviceThere) {
  struct Case {
    const char* what;
    // Put in place while the command runs, so it stands for whatever the command really did,
    // whatever its exit status says.
    std::list<ZnMntInfo> after;  // the table once the command has exited 0
    bool mounted;
    // The device whose file system the kernel says is mounted at the path
    // (a mount root), or 0:0 when it says none.
    uint32_t rootMajor = 0, rootMinor = 0;
  };
  const std::string at = "/DiskStorage/wwn-1";
  // The request always names the wwn-1 link. /dev/sdc has the same number, 8:32, and counts as the
  // same device; /dev/sdd is 8:48 and does not. Where two entries share the path, the later one
  // lies on top and decides, so sdd over sdc is a failure.
  const Case cases[] = {
      {"the device under the name given", {MakeMntInfo("/dev/disk/by-id/wwn-1", at, "ext4")}, true},
      {"the device under its kernel name", {MakeMntInfo("/dev/sdc", at, "ext4")}, true},
      {"nothing mounted", {MakeMntInfo("/dev/sda1", "/", "ext4")}, false},
      {"another device there", {MakeMntInfo("/dev/sdd", at, "ext4")}, false},
      {"the device elsewhere", {MakeMntInfo("/dev/sdc", "/DiskStorage/other", "ext4")}, false},
      {"another device mounted over it",
       {MakeMntInfo("/dev/sdc", at, "ext4"), MakeMntInfo("/dev/sdd", at, "ext4")},
       false},
      // The kernel's word on the path is enough when it names the device;
      // otherwise the table decides.
      {"a mount root of the device, the table not read",
       {MakeMntInfo("/dev/sda1", "/", "ext4")},
       true,
       8,
       32},
      {"a mount root of another device",
       {MakeMntInfo("/dev/sdc", at, "ext4"), MakeMntInfo("/dev/sdd", at, "ext4")},
       false,
       8,
       48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pbba::test::MemoryMountTableReader tables;
    pbba::test::ScopedMountTableReader tablesInstalled(&tables);
    pbba::test::FakeDeviceNodes nodes;
    nodes.AddNode("/dev/sdc", 8, 32);
    nodes.AddNode("/dev/disk/by-id/wwn-1", 8, 32);
    nodes.AddNode("/dev/sdd", 8, 48);
    nodes.AddNode("/dev/sda1", 8, 1);
    pbba::test::ScopedDeviceNodes nodesInstalled(&nodes);
    pbba::test::ManagerEnv env;
    // Used for its side effect: it swaps in the case's table at the moment mount is run. It
    // returns false for every call, so it claims none of them.
    env.runner.OnCall(
        [&](const pbba::test::CommandCall& call) {
          if (call.argv.empty() || call.argv[0] != "mount") return false;
          tables.SetTable("/etc/mtab", c.after);
          // Major 0 marks a case in which the kernel names no device. The mount root is then left
          // unset and the table has to decide.
          if (c.rootMajor != 0) nodes.SetMountRoot(at, c.rootMajor, c.rootMinor);
          return false;
        },
        {});
    env.runner.ClearCalls();
    // "nofail" sits between two other options, so taking it out must leave both neighbours in
    // order and joined by a single comma.
    std::list<std::string> args = {"defaults", "nofail", "x-systemd.device-timeout=30s"};
    if (c.mounted) {
      EXPECT_EQ(env->MountBlkDev("/dev/disk/by-id/wwn-1", at, "ext4", args), 0);
    } else {
      try {
        env->MountBlkDev("/dev/disk/by-id/wwn-1", at, "ext4", args);
        ADD_FAILURE() << "a mount that mounted nothing passed";
      } catch (const ZnException& e) {
        // The command itself exited 0, yet the error carries the mount step's code, the same one a
        // refused mount gives. The second text shows that the check of the path raised it.
        EXPECT_NE(e.getMessage().find("<m_iError>0xe</m_iError>"), std::string::npos)
            << e.getMessage();
        EXPECT_NE(e.getMessage().find("is not a mount of /dev/disk/by-id/wwn-1"), std::string::npos)
            << e.getMessage();
      }
    }
    // "nofail" stays the boot's: the program never sees it.
    EXPECT_EQ(env.runner.CommandLines(),
              (std::vector<std::string>{"mount -t ext4 -o 'defaults,x-systemd.device-timeout=30s' "
                                        "/dev/disk/by-id/wwn-1 /DiskStorage/wwn-1"}));
    // The option is dropped from what the program is given, not from the caller's list, which must
    // still hold all three for later use.
    EXPECT_EQ(args.size(), 3u) << "the caller's options were changed";
  }
}

// The path is compared whole and is not tidied first: a trailing or doubled slash, a missing
// leading slash or a directory below a system path all give false. A caller has to pass the path
// in the form listed here.
TEST(LumoraLinuxLayoutTest, IsSystemMountPathIsExact) {
  pbba::test::ManagerEnv env;
  for (const char* path : {"/", "/boot", "/opt", "/root", "/home"}) {
    EXPECT_TRUE(env->IsSystemMountPath(path)) << path;
  }
  for (const char* path : {"", "//", "/boot/", "/home/user", "/usr", "/var", "boot"}) {
    EXPECT_FALSE(env->IsSystemMountPath(path)) << path;
  }
}

}  // namespace
