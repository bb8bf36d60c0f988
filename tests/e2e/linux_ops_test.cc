// The Linux storage operations on real loop devices, mounts and /etc/fstab,
// inside the sandbox.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/platform/ZnException.h>
#include <pbba/platform/ZnMntParser.h>
#include <pbba/platform/ZnProcess.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "linux/FstabFile.h"
#include "support/ManagerEnv.h"
#include "support/TestUtil.h"

namespace {

using pbba::e2e::MountPointsOf;
using pbba::e2e::RunHost;
using pbba::test::CommandKind;
using pbba::test::Exists;
using pbba::test::ReadFile;
using pbba::test::WriteFile;

const char kHeader[] =
    "#\n#/etc/fstab\n#Created by Zanrock PBBA\n#\n"
    "#Accessible filesystems, by reference, are maintained under '/dev/disk'\n"
    "#See man pages fstab(5), findfs(8), mount(8) and/or blkid(8) for more info\n#\n";

std::string Line(const std::string& dev, const std::string& mp, const std::string& type,
                 const std::string& opts, const char* dumpPass = "0   0") {
  return dev + "      " + mp + "      " + type + "      " + opts + "      " + dumpPass + "\n";
}

ino_t Inode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class LinuxOpsE2E : public pbba::e2e::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped()) return;
    env = std::make_unique<pbba::test::ManagerEnv>(pbba::DefaultCommandRunner());
  }
  void TearDown() override {
    pbba::detail::SetFileReplaceFaultHook(nullptr);
    env.reset();
    SandboxTest::TearDown();
  }
  std::vector<std::vector<std::string>> RunArgv() {
    std::vector<std::vector<std::string>> argvs;
    for (const auto& call : env->runner.Calls()) {
      if (call.kind == CommandKind::kRun) argvs.push_back(call.argv);
    }
    return argvs;
  }
  LumoraLinuxStorageManager& m() { return **env; }

  std::unique_ptr<pbba::test::ManagerEnv> env;
};

TEST_F(LinuxOpsE2E, FormatMountAndUnmountALoopDevice) {
  const std::string dev = NewLoopDevice();
  ASSERT_FALSE(dev.empty());
  const std::string mountPath = m().GetDataPathMountPathName(dev);
  ASSERT_EQ(mountPath, "/DiskStorage/" + dev.substr(5));
  std::list<std::string> args = {"noatime", "nodiratime"};
  env->runner.ClearCalls();

  ASSERT_EQ(m().CreateMountPath(mountPath), 0);
  ASSERT_EQ(m().FormatBlkDev(dev, "ext4"), 0);
  ASSERT_EQ(m().MountBlkDev(dev, mountPath, "ext4", args), 0);
  std::string mountedAt = "-", mountedFs = "-";
  EXPECT_TRUE(m().IsBlkDevMounted(dev, mountedAt, mountedFs));
  EXPECT_EQ(mountedAt, mountPath);
  EXPECT_EQ(mountedFs, "ext4");
  EXPECT_EQ(MountPointsOf(dev), std::vector<std::string>{mountPath});
  ASSERT_EQ(m().UnMountPath(mountPath), 0);
  mountedAt = mountedFs = "-";
  EXPECT_FALSE(m().IsBlkDevMounted(dev, mountedAt, mountedFs));
  EXPECT_EQ(mountedAt, "-");

  const std::vector<std::vector<std::string>> expected = {
      {"mkfs", "-t", "ext4", dev},
      {"mount", "-t", "ext4", "-o", "noatime,nodiratime", dev, mountPath},
      {"umount", mountPath},
  };
  EXPECT_EQ(RunArgv(), expected);
  EXPECT_EQ(env->runner.Calls().at(0).stdinText, "y\n");
  EXPECT_TRUE(env->log.Contains("Format command [mkfs -t ext4 " + dev + "]"));
  EXPECT_TRUE(env->log.Contains("Mount command [mount -t ext4 -o noatime,nodiratime " + dev + " " +
                                mountPath + "]"));
  EXPECT_TRUE(env->log.Contains("UnMount command [umount " + mountPath + "]"));
  EXPECT_TRUE(env->log.Contains("File system mount arguments [noatime,nodiratime]"));
}

TEST_F(LinuxOpsE2E, MountFailureCarriesTheRecordAndTheOutput) {
  const std::string dev = NewLoopDevice();  // blank: mount must fail
  ASSERT_FALSE(dev.empty());
  ASSERT_EQ(m().CreateMountPath("/DiskStorage/blank"), 0);
  std::list<std::string> args = {"defaults"};
  const std::string line = "mount -t ext4 -o defaults " + dev + " /DiskStorage/blank";
  try {
    m().MountBlkDev(dev, "/DiskStorage/blank", "ext4", args);
    FAIL() << "mounted a blank device";
  } catch (const ZnException& e) {
    EXPECT_EQ(e.getFunction(), "LumoraLinuxStorageManager::MountBlkDev");
    const std::string xml = m().GetLastError();
    EXPECT_NE(xml.find("<m_iError>0xe</m_iError><m_sDesc>Failed to mount block device</m_sDesc>"
                       "<m_sReason>" +
                       line + "</m_sReason>"),
              std::string::npos)
        << xml;
    ASSERT_EQ(e.getMessage().compare(0, xml.size(), xml), 0) << e.getMessage();
    EXPECT_EQ(e.getMessage().substr(e.getMessage().size() - 2), "  ");
    EXPECT_GT(e.getMessage().size(), xml.size() + 6) << "mount said nothing on stderr";
  }
  EXPECT_TRUE(env->log.Contains("Mount command [" + line + "] failed"));

  // The exact text: record + "  " + stdout + "  " + stderr + "  ".
  env->runner.On("mount ", {32, "out text", "err text"});
  try {
    m().MountBlkDev(dev, "/DiskStorage/blank", "ext4", args);
    FAIL();
  } catch (const ZnException& e) {
    EXPECT_EQ(e.getMessage(), m().GetLastError() + "  out text  err text  ");
  }
}

TEST_F(LinuxOpsE2E, UnmountFailureLogsNoFailureLine) {
  ASSERT_EQ(m().CreateMountPath("/DiskStorage/nothing"), 0);
  EXPECT_THROW(m().UnMountPath("/DiskStorage/nothing"), ZnException);
  EXPECT_NE(m().GetLastError().find("<m_iError>0x20</m_iError><m_sDesc>Failed to unmount block "
                                    "device</m_sDesc><m_sReason>umount /DiskStorage/nothing"),
            std::string::npos)
      << m().GetLastError();
  EXPECT_TRUE(env->log.Contains("UnMount command [umount /DiskStorage/nothing]"));
  for (const std::string& message : env->log.Messages("LumoraLinuxStorageManager::UnMountPath")) {
    EXPECT_EQ(message.find("failed"), std::string::npos) << message;
  }
}

// Each hostile value reaches a recording mkfs/mount first on PATH as exactly
// one argument, and nothing the value spells out is run.
TEST_F(LinuxOpsE2E, HostileValuesReachTheProgramAsOneArgument) {
  const std::string bin = NewTempDir("bin");
  const std::string calls = NewTempDir("calls");
  const std::string canary = NewTempDir("canary") + "/ran";
  const std::string recorder =
      "#!/bin/sh\n"
      "f=$(mktemp \"$PBBA_RECORD_DIR/call.XXXXXX\")\n"
      "printf '%s\\0' \"${0##*/}\" \"$@\" > \"$f\"\n"
      "cat > \"$f.in\"\n"
      "exit 0\n";
  for (const char* program : {"mkfs", "mount", "umount"}) {
    ASSERT_TRUE(WriteFile(bin + "/" + program, recorder));
    ASSERT_EQ(chmod((bin + "/" + program).c_str(), 0755), 0);
  }
  pbba::test::ScopedEnv path("PATH", bin + ":" + getenv("PATH"));
  pbba::test::ScopedEnv recordDir("PBBA_RECORD_DIR", calls);

  auto recorded = [&]() {
    std::vector<std::vector<std::string>> argvs;
    DIR* d = opendir(calls.c_str());
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind("call.", 0) == 0 && name.find(".in") == std::string::npos) {
        names.push_back(name);
      }
    }
    closedir(d);
    for (const std::string& name : names) {
      std::string bytes = ReadFile(calls + "/" + name);
      std::vector<std::string> argv;
      std::string::size_type start = 0, nul;
      while ((nul = bytes.find('\0', start)) != std::string::npos) {
        argv.push_back(bytes.substr(start, nul - start));
        start = nul + 1;
      }
      argvs.push_back(argv);
      unlink((calls + "/" + name).c_str());
      unlink((calls + "/" + name + ".in").c_str());
    }
    return argvs;
  };

  const std::string hostile[] = {
      "/dev/x y",
      "/dev/x;touch " + canary,
      "/dev/x'y\"z",
      "/dev/$(touch " + canary + ")",
      "/dev/`touch " + canary + "`",
      "/dev/x\ntouch " + canary,
      "/dev/x && touch " + canary + " #",
  };
  for (const std::string& value : hostile) {
    SCOPED_TRACE(value);
    ASSERT_EQ(m().FormatBlkDev(value, "ext4"), 0);
    EXPECT_EQ(recorded(), (std::vector<std::vector<std::string>>{{"mkfs", "-t", "ext4", value}}));

    std::list<std::string> args = {value};
    ASSERT_EQ(m().MountBlkDev(value, "/DiskStorage/" + value, value, args), 0);
    EXPECT_EQ(recorded(),
              (std::vector<std::vector<std::string>>{
                  {"mount", "-t", value, "-o", value, value, "/DiskStorage/" + value}}));

    ASSERT_EQ(m().UnMountPath(value), 0);
    EXPECT_EQ(recorded(), (std::vector<std::vector<std::string>>{{"umount", value}}));
    // The log shows an unambiguous, shell-quoted command line.
    EXPECT_TRUE(env->log.Contains("Format command [" +
                                  pbba::ShellQuote({"mkfs", "-t", "ext4", value}) + "]"));
  }

  // Registry values reach mount the same way.
  WriteRegistry({{"sLumoraFileSystem", "ext4;touch " + canary},
                 {"sLumoraDataPathFileSystemArguments", "noatime;touch $(touch " + canary + ")"}});
  std::list<std::string> args;
  m().GetDataPathFileSystemArgs(args);
  ASSERT_EQ(m().MountBlkDev("/dev/loop-none", "/DiskStorage/x", m().GetFileSystem(), args), 0);
  EXPECT_EQ(recorded(),
            (std::vector<std::vector<std::string>>{{"mount", "-t", "ext4;touch " + canary, "-o",
                                                    "noatime;touch,$(touch," + canary + ")",
                                                    "/dev/loop-none", "/DiskStorage/x"}}));
  EXPECT_FALSE(Exists(canary)) << "a hostile value was run";
}

TEST_F(LinuxOpsE2E, CreateMountPathMakesTheLayout) {
  ASSERT_EQ(rmdir("/DiskStorage"), 0);
  ASSERT_EQ(rmdir("/DDBStorage"), 0);
  ASSERT_EQ(m().CreateMountPath("/DDBStorage/sdc"), 0);
  for (const char* dir : {"/DiskStorage", "/DDBStorage", "/DDBStorage/sdc"}) {
    struct stat st;
    ASSERT_EQ(stat(dir, &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << dir;
  }
  env->log.Clear();
  ASSERT_EQ(m().CreateMountPath("/DDBStorage/sdc"), 0);
  EXPECT_EQ(env->log.Messages("LumoraLinuxStorageManager::CreateMountPath"),
            (std::vector<std::string>{"Succesfully created directory [/DiskStorage/]",
                                      "Succesfully created directory [/DDBStorage/]",
                                      "Succesfully created directory [/DDBStorage/sdc]"}));
}

TEST_F(LinuxOpsE2E, CreateMountPathFailsOnAFileWhereABaseDirectoryBelongs) {
  ASSERT_EQ(rmdir("/DDBStorage"), 0);
  ASSERT_TRUE(WriteFile("/DDBStorage", "not a directory"));
  try {
    m().CreateMountPath("/DiskStorage/sdc");
    FAIL();
  } catch (const ZnException& e) {
    EXPECT_EQ(e.getFunction(), "LumoraLinuxStorageManager::CreateMountPath");
    EXPECT_NE(e.getMessage().find("<m_iError>0xa</m_iError><m_sDesc>Failed to create the "
                                  "directory</m_sDesc><m_sReason>/DDBStorage/</m_sReason>"),
              std::string::npos)
        << e.getMessage();
  }
  EXPECT_TRUE(Exists("/DiskStorage"));
  EXPECT_FALSE(Exists("/DiskStorage/sdc"));
  EXPECT_TRUE(env->log.Contains("Failed to created directory [/DDBStorage/]"));
}

TEST_F(LinuxOpsE2E, CreateMountPathRefusesAnythingButADirectChildOfABaseDirectory) {
  const std::string refused[] = {"/DiskStorage/",
                                 "/DDBStorage/",
                                 "/DiskStorage/.",
                                 "/DDBStorage/..",
                                 "/DiskStorage/a/b",
                                 "/DiskStorage/../x",
                                 "/",
                                 "/tmp/pbba-x",
                                 "/DiskStoragex/a",
                                 "DiskStorage/a",
                                 "",
                                 "/DiskStorage"};
  for (const std::string& path : refused) {
    SCOPED_TRACE("[" + path + "]");
    try {
      m().CreateMountPath(path);
      FAIL() << "accepted";
    } catch (const ZnException& e) {
      EXPECT_NE(e.getMessage().find("<m_iError>0xa</m_iError><m_sDesc>Failed to create the "
                                    "directory</m_sDesc><m_sReason>" +
                                    path + "</m_sReason>"),
                std::string::npos)
          << e.getMessage();
    }
  }
  EXPECT_FALSE(Exists("/DiskStorage/a"));
  EXPECT_FALSE(Exists("/tmp/pbba-x"));
  EXPECT_FALSE(Exists("/x"));
  // Device names that would give such paths.
  for (const char* blkDev : {"/dev/", "/dev/.", "/dev/.."}) {
    SCOPED_TRACE(blkDev);
    EXPECT_THROW(m().CreateMountPath(m().GetDataPathMountPathName(blkDev)), ZnException);
    EXPECT_THROW(m().CreateMountPath(m().GetDDBMountPathName(blkDev)), ZnException);
  }
}

class FstabE2E : public LinuxOpsE2E {
 protected:
  void SetUp() override {
    LinuxOpsE2E::SetUp();
    if (IsSkipped()) return;
    original =
        "# a comment that is not kept\n"
        "/dev/sda1 / ext4 defaults 0 2\n"
        "/dev/sda2 none swap sw 0 0\n"
        "/dev/sdc /DiskStorage/sdc ext4 noatime,nobarrier 0 0\n"
        "/dev/sda3 /home xfs rw 0 0\n";
    ASSERT_TRUE(WriteFstab(original));
  }
  int Update(const std::string& dev, const std::string& mp, std::list<std::string> args,
             const std::string& type = "ext4") {
    return m().UpdateSystemConfigFiles(dev, mp, type, args);
  }
  std::string original;
};

TEST_F(FstabE2E, IdenticalEntryLeavesTheFileUntouched) {
  const ino_t inode = Inode("/etc/fstab");
  EXPECT_EQ(Update("/dev/sdc", "/DiskStorage/sdc", {"noatime", "nobarrier"}), 0);
  EXPECT_EQ(ReadFstab(), original);
  EXPECT_EQ(Inode("/etc/fstab"), inode);
  EXPECT_TRUE(
      env->log.Contains("BlkDev [/dev/sdc] MountPath [/DiskStorage/sdc] already exists "
                        "in /etc/fstab file. Will skip updation."));
}

TEST_F(FstabE2E, ChangedEntryIsUpdatedInPlaceAndDumpPassRecomputed) {
  EXPECT_EQ(Update("/dev/sdc", "/DiskStorage/sdc", {"defaults"}), 0);
  EXPECT_EQ(ReadFstab(), std::string(kHeader) +
                             Line("/dev/sda1", "/", "ext4", "defaults", "1   1") +
                             Line("/dev/sda2", "none", "swap", "sw") +
                             Line("/dev/sdc", "/DiskStorage/sdc", "ext4", "defaults") +
                             Line("/dev/sda3", "/home", "xfs", "rw", "1   1"));
  EXPECT_TRUE(env->log.Contains("/etc/fstab entry [" +
                                Line("/dev/sdc", "/DiskStorage/sdc", "ext4", "defaults") + "]"));
  const std::vector<std::string> messages =
      env->log.Messages("LumoraLinuxStorageManager::UpdateSystemConfigFiles");
  const std::vector<std::string> request = {"BlkDev        [/dev/sdc]",
                                            "Mount path    [/DiskStorage/sdc]",
                                            "File System   [ext4]", "Mount options [defaults]"};
  ASSERT_GE(messages.size(), request.size());
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 4), request);
}

TEST_F(FstabE2E, NewDeviceIsAppended) {
  EXPECT_EQ(Update("/dev/sdd", "/DDBStorage/sdd", {"noatime"}), 0);
  const std::string expected = std::string(kHeader) +
                               Line("/dev/sda1", "/", "ext4", "defaults", "1   1") +
                               Line("/dev/sda2", "none", "swap", "sw") +
                               Line("/dev/sdc", "/DiskStorage/sdc", "ext4", "noatime,nobarrier") +
                               Line("/dev/sda3", "/home", "xfs", "rw", "1   1") +
                               Line("/dev/sdd", "/DDBStorage/sdd", "ext4", "noatime");
  EXPECT_EQ(ReadFstab(), expected);
  // The rewritten file is its own fixed point.
  const ino_t inode = Inode("/etc/fstab");
  EXPECT_EQ(Update("/dev/sdd", "/DDBStorage/sdd", {"noatime"}), 0);
  EXPECT_EQ(Inode("/etc/fstab"), inode);
}

TEST_F(FstabE2E, EveryEntryOfTheDeviceIsOverwritten) {
  ASSERT_TRUE(
      WriteFstab("/dev/sdc /a ext4 defaults 0 0\n/dev/sdd /b ext4 defaults 0 0\n"
                 "/dev/sdc /c xfs defaults 0 0\n"));
  EXPECT_EQ(Update("/dev/sdc", "/DiskStorage/sdc", {"defaults"}), 0);
  EXPECT_EQ(ReadFstab(), std::string(kHeader) +
                             Line("/dev/sdc", "/DiskStorage/sdc", "ext4", "defaults") +
                             Line("/dev/sdd", "/b", "ext4", "defaults") +
                             Line("/dev/sdc", "/DiskStorage/sdc", "ext4", "defaults"));

  // An identical entry after one that was already overwritten: nothing is
  // written, the earlier entry keeps its old values.
  const std::string identicalLast =
      "/dev/sdc /a ext4 defaults 0 0\n/dev/sdc /DiskStorage/sdc ext4 defaults 0 0\n";
  ASSERT_TRUE(WriteFstab(identicalLast));
  const ino_t inode = Inode("/etc/fstab");
  EXPECT_EQ(Update("/dev/sdc", "/DiskStorage/sdc", {"defaults"}), 0);
  EXPECT_EQ(ReadFstab(), identicalLast);
  EXPECT_EQ(Inode("/etc/fstab"), inode);
}

TEST_F(FstabE2E, MissingFstabGetsTheHeaderAndTheEntry) {
  ASSERT_EQ(unlink("/etc/fstab"), 0);
  EXPECT_EQ(Update("/dev/sdc", "/DiskStorage/sdc", {}), 0);
  EXPECT_EQ(ReadFstab(),
            std::string(kHeader) + Line("/dev/sdc", "/DiskStorage/sdc", "ext4", "defaults"));
  // No options and "defaults" are the same entry.
  const ino_t inode = Inode("/etc/fstab");
  EXPECT_EQ(Update("/dev/sdc", "/DiskStorage/sdc", {}), 0);
  EXPECT_EQ(Update("/dev/sdc", "/DiskStorage/sdc", {"defaults"}), 0);
  EXPECT_EQ(Inode("/etc/fstab"), inode);
}

TEST_F(FstabE2E, AWriteFailureAtAnyPointLeavesTheOldFile) {
  for (const char* step :
       {"resolve", "create", "write", "fsync", "chmod", "chown", "close", "rename"}) {
    SCOPED_TRACE(step);
    const ino_t inode = Inode("/etc/fstab");
    std::string failing = step;
    pbba::detail::SetFileReplaceFaultHook(
        [failing](const std::string& s) { return s == failing ? ENOSPC : 0; });
    try {
      Update("/dev/sdd", "/DDBStorage/sdd", {"defaults"});
      FAIL() << "no exception";
    } catch (const ZnException& e) {
      EXPECT_EQ(e.getFunction(), "LumoraLinuxStorageManager::UpdateSystemConfigFiles");
      EXPECT_NE(e.getMessage().find("<m_iError>0xf</m_iError><m_sDesc>Failed to open "
                                    "file</m_sDesc><m_sReason>/etc/fstab</m_sReason>"),
                std::string::npos);
    }
    EXPECT_EQ(ReadFstab(), original);
    EXPECT_EQ(Inode("/etc/fstab"), inode);
    DIR* d = opendir("/etc");
    while (dirent* e = readdir(d)) {
      EXPECT_EQ(std::string(e->d_name).find(".pbba."), std::string::npos) << e->d_name;
    }
    closedir(d);
  }
  EXPECT_TRUE(env->log.Contains("Failed to add entry to [/etc/fstab]"));
}

TEST_F(FstabE2E, AMountPathWithABlankRoundTripsThroughLibmount) {
  ASSERT_EQ(Update("/dev/sdd", "/DiskStorage/with blank", {"noatime"}), 0);
  EXPECT_NE(ReadFstab().find("/dev/sdd      /DiskStorage/with\\040blank      ext4      noatime"),
            std::string::npos)
      << ReadFstab();
  std::list<ZnMntInfo> entries;
  ZnMntParser("/etc/fstab").ParseMountPointInfo(entries);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries.back().GetMountPoint(), "/DiskStorage/with blank");
  const ino_t inode = Inode("/etc/fstab");
  EXPECT_EQ(Update("/dev/sdd", "/DiskStorage/with blank", {"noatime"}), 0);
  EXPECT_EQ(Inode("/etc/fstab"), inode) << "the escaped entry was not recognised";
}

// What boot does with the file: mount(8) finds the device by its mount point
// in the rewritten fstab, blank included.
TEST_F(FstabE2E, MountFindsTheRewrittenEntry) {
  const std::string dev = NewLoopDevice();
  ASSERT_FALSE(dev.empty());
  ASSERT_TRUE(MakeExt4(dev));
  const std::string mountPath = "/DiskStorage/boot time";
  ASSERT_EQ(mkdir(mountPath.c_str(), 0755), 0);
  ASSERT_EQ(Update(dev, mountPath, {"noatime", "nodev"}), 0);
  std::string out, err;
  ASSERT_EQ(RunHost({"mount", mountPath}, &out, &err), 0) << err;
  EXPECT_EQ(MountPointsOf(dev), std::vector<std::string>{mountPath});
  ASSERT_EQ(RunHost({"findmnt", "--verify", "--tab-file", "/etc/fstab", mountPath}, &out, &err), 0)
      << out << err;
}

TEST_F(FstabE2E, SymlinkedFstabKeepsItsLinkModeAndOwner) {
  const std::string dir = NewTempDir("real");
  ASSERT_TRUE(WriteFile(dir + "/fstab", original));
  ASSERT_EQ(chmod((dir + "/fstab").c_str(), 0600), 0);
  ASSERT_EQ(chown((dir + "/fstab").c_str(), 12, 34), 0);
  ASSERT_EQ(unlink("/etc/fstab"), 0);
  ASSERT_EQ(symlink((dir + "/fstab").c_str(), "/etc/fstab"), 0);
  ASSERT_EQ(Update("/dev/sdd", "/DDBStorage/sdd", {"defaults"}), 0);
  struct stat st;
  ASSERT_EQ(lstat("/etc/fstab", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat((dir + "/fstab").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 12u);
  EXPECT_EQ(st.st_gid, 34u);
  EXPECT_NE(ReadFile(dir + "/fstab").find("/dev/sdd      /DDBStorage/sdd"), std::string::npos);
}

// Where /etc/fstab is a mount point (a file bind-mounted over it, as in some
// containers) rename is refused with EBUSY; the file is rewritten in place.
TEST_F(FstabE2E, BindMountedFstabIsRewrittenInPlace) {
  const std::string dir = NewTempDir("bind");
  ASSERT_TRUE(WriteFile(dir + "/fstab", original));
  ASSERT_EQ(RunHost({"mount", "--bind", dir + "/fstab", "/etc/fstab"}), 0);
  ASSERT_EQ(Update("/dev/sdd", "/DDBStorage/sdd", {"defaults"}), 0);
  const std::string content = ReadFstab();
  EXPECT_EQ(content.compare(0, sizeof kHeader - 1, kHeader), 0);
  EXPECT_NE(content.find(Line("/dev/sdd", "/DDBStorage/sdd", "ext4", "defaults")),
            std::string::npos);
  EXPECT_EQ(ReadFile(dir + "/fstab"), content) << "written through the bind mount";
  EXPECT_TRUE(pbba::e2e::IsMountPoint("/etc/fstab"));
}

TEST_F(LinuxOpsE2E, ContainsSystemMountPathOnTheNamespaceMountTable) {
  const std::string dev = NewLoopDevice();
  ASSERT_FALSE(dev.empty());
  ASSERT_TRUE(MakeExt4(dev));
  // Loop devices other than loop0 are cut before their number.
  std::string disk = dev;
  std::string::size_type digit = disk.find_first_of("123456789");
  if (digit != std::string::npos) disk.erase(digit);

  ASSERT_EQ(RunHost({"mkdir", "-p", "/DiskStorage/data"}), 0);
  ASSERT_EQ(RunHost({"mount", dev, "/DiskStorage/data"}), 0);
  EXPECT_FALSE(m().ContainsSystemMountPath(disk));
  EXPECT_TRUE(
      env->log.Contains("Disk [" + disk + "] contains non-system mount path [/DiskStorage/data]"));

  // /home only inside this private namespace.
  ASSERT_EQ(RunHost({"mount", dev, "/home"}), 0);
  EXPECT_TRUE(m().ContainsSystemMountPath(disk));
  EXPECT_TRUE(env->log.Contains("Disk [" + disk + "] contains system mount path [/home]"));
  RunHost({"umount", "/home"});
}

TEST_F(LinuxOpsE2E, StampOnAMountedFileSystemSurvivesARemount) {
  const std::string dev = NewLoopDevice();
  ASSERT_FALSE(dev.empty());
  const std::string mountPath = m().GetDDBMountPathName(dev);
  std::list<std::string> args = {"defaults"};
  ASSERT_EQ(m().CreateMountPath(mountPath), 0);
  ASSERT_EQ(m().FormatBlkDev(dev, "ext4"), 0);
  ASSERT_EQ(m().MountBlkDev(dev, mountPath, "ext4", args), 0);
  {
    BlkDevInfo info;
    info.setBlkDevName(dev);
    info.setBlkDevType(BLKDEV_TYPE_DDB);
    info.setMountPath(mountPath);
    info.setBiosSerialNum("SER123");
    info.setFRHostId(7);
    ASSERT_EQ(m().DumpBlkDevInfo(info), 0);
  }
  ASSERT_EQ(m().UnMountPath(mountPath), 0);
  EXPECT_FALSE(Exists(mountPath + "/.ZnrkLumora")) << "the stamp was not on the device";
  const std::string staging = m().GetStagingMountPathName(dev);
  ASSERT_EQ(m().CreateMountPath(staging), 0);
  ASSERT_EQ(m().MountBlkDev(dev, staging, "ext4", args), 0);
  BlkDevInfo info;
  ASSERT_EQ(m().ReadBlkDevInfo(dev, staging, info), 0);
  EXPECT_EQ(info.getMagicStr(), "ZNRKPBBABLKDEV");
  EXPECT_EQ(info.getBlkDevName(), dev);
  EXPECT_EQ(info.getBlkDevType(), BLKDEV_TYPE_DDB);
  EXPECT_EQ(info.getMountPath(), mountPath);
  EXPECT_EQ(info.getBiosSerialNum(), "SER123");
  EXPECT_EQ(info.getFRHostId(), 7u);
  EXPECT_EQ(ReadFile(staging + "/.ZnrkLumora/MagicString"), "ZNRKPBBABLKDEV");
}

}  // namespace

namespace {

// A line of the same device under another name (the kernel name it was
// provisioned under) moves to the name asked for, and a line that mounts
// another device at the mount path goes: at boot it would mount that device
// there.
TEST_F(FstabE2E, LinesOfTheSameDeviceOrMountPathMoveToTheNewName) {
  pbba::test::FakeDeviceNodes nodes;
  pbba::test::ScopedDeviceNodes installed(&nodes);
  nodes.AddNode("/dev/sdc", 8, 32);
  nodes.AddNode("/dev/sdd", 8, 48);
  nodes.AddNode("/dev/disk/by-id/wwn-0x5000c5", 8, 32);
  const std::string wwn = "/dev/disk/by-id/wwn-0x5000c5";
  ASSERT_TRUE(
      WriteFstab("/dev/sda1 / ext4 defaults 0 1\n"
                 "/dev/sdc /DiskStorage/sdc ext4 defaults 0 0\n"
                 "/dev/sdd /b ext4 defaults 0 0\n"
                 "/dev/sdb /DiskStorage/wwn-0x5000c5 ext4 defaults 0 0\n"));
  EXPECT_EQ(Update(wwn, "/DiskStorage/wwn-0x5000c5", {"defaults", "nofail"}), 0);
  const std::string expected = std::string(kHeader) +
                               Line("/dev/sda1", "/", "ext4", "defaults", "1   1") +
                               Line(wwn, "/DiskStorage/wwn-0x5000c5", "ext4", "defaults,nofail") +
                               Line("/dev/sdd", "/b", "ext4", "defaults");
  EXPECT_EQ(ReadFstab(), expected);
  // Once the line names the device as asked, it is identical.
  const ino_t inode = Inode("/etc/fstab");
  EXPECT_EQ(Update(wwn, "/DiskStorage/wwn-0x5000c5", {"defaults", "nofail"}), 0);
  EXPECT_EQ(Inode("/etc/fstab"), inode);
}

}  // namespace
