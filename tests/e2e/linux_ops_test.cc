// The Linux storage operations on real loop devices, mounts and /etc/fstab,
// inside the sandbox.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/platform/ZnException.h>
#include <pbba/platform/ZnMntParser.h>
#include <pbba/platform/ZnProcess.h>

#include "e2e/harness.h"
#include "linux/FstabFile.h"
#include "platform/ReplaceFile.h"
#include "support/ChildProcesses.h"
#include "support/ManagerEnv.h"
#include "support/TestUtil.h"

namespace pbba::test {
namespace {

using pbba::e2e::MountPointsOf;
using pbba::e2e::RunHost;

// The text a rewritten fstab starts with. The tests compare whole files, so a changed blank or
// line here makes many of them fail. It is an array and not a pointer, so that sizeof kHeader - 1
// gives the length of the text without its final NUL; the bind mount test relies on that.
const char kHeader[] =
    "#\n#/etc/fstab\n#Created by Zanrock PBBA\n#\n"
    "#Accessible filesystems, by reference, are maintained under '/dev/disk'\n"
    "#See man pages fstab(5), findfs(8), mount(8) and/or blkid(8) for more info\n#\n";

// Spells an fstab entry the way the manager writes it: six blanks between fields and three between
// dump and pass. Line("/dev/sdd", "/b", "ext4", "defaults") gives "/dev/sdd      /b      ext4
// defaults      0   0" and a newline. Nothing is escaped here, so a mount point with a blank has
// to be passed with \040 already in it.
std::string Line(const std::string& dev, const std::string& mp, const std::string& type,
                 const std::string& opts, const char* dumpPass = "0   0") {
  return dev + "      " + mp + "      " + type + "      " + opts + "      " + dumpPass + "\n";
}

// Tells a replaced file from an untouched one. A new file renamed over the old one brings another
// inode number even when the text is the same, so an equal number before and after an update shows
// that no replacement took place. stat follows symbolic links, and a file that cannot be examined
// gives 0.
ino_t Inode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs a storage manager against the sandbox's real devices and tables. The commands go through
// env->runner, which records them and hands them to the machine's default runner unless a test
// scripts an answer with On; env->log keeps the messages. Tests therefore check three things side
// by side: the state of the system, the argument lists that led to it and the log.
class LinuxOpsE2E : public pbba::e2e::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A skip in the base class returns from the base SetUp alone, so control comes back here.
    // Without this check a manager over the real command runner would be built outside the
    // sandbox.
    if (IsSkipped()) return;
    env = std::make_unique<pbba::test::ManagerEnv>(pbba::DefaultCommandRunner());
  }
  void TearDown() override {
    // The hook is set through a free function and outlives the test body: the write failure test
    // ends with its last hook still installed. It is taken out here, whatever way the test ended,
    // so that no later file replacement fails on purpose.
    pbba::detail::SetFileReplaceFaultHook(nullptr);
    // The manager goes before the base class unmounts and detaches the loop devices. Left to the
    // destructor, it would still be alive while the devices it worked on disappear.
    env.reset();
    SandboxTest::TearDown();
  }
  // The argument lists of the recorded kRun calls, in the order they were made. Calls of other
  // kinds are dropped, so an expected list names just the programs run as a step. Recording starts
  // with the fixture; a test that wants a part of it calls ClearCalls first.
  std::vector<std::vector<std::string>> RunArgv() {
    std::vector<std::vector<std::string>> argvs;
    for (const auto& call : env->runner.Calls()) {
      if (call.kind == CommandKind::kRun) argvs.push_back(call.argv);
    }
    return argvs;
  }
  // The first * goes through the unique_ptr to the ManagerEnv, the second is the operator of
  // ManagerEnv that yields the manager. It must not be called after TearDown has reset env.
  LumoraLinuxStorageManager& m() { return **env; }

  std::unique_ptr<pbba::test::ManagerEnv> env;
};

// Takes a blank device through the manager's whole cycle and checks each stage in the kernel's
// mount table as well as in the manager's own answer. The exact commands and log lines are
// compared at the end, when the cycle is complete.
TEST_F(LinuxOpsE2E, FormatMountAndUnmountALoopDevice) {
  const std::string dev = NewLoopDevice();
  ASSERT_FALSE(dev.empty());
  const std::string mountPath = m().GetDataPathMountPathName(dev);
  // substr(5) drops "/dev/", so "/dev/loop3" is expected at "/DiskStorage/loop3".
  ASSERT_EQ(mountPath, "/DiskStorage/" + dev.substr(5));
  std::list<std::string> args = {"noatime", "nodiratime"};
  env->runner.ClearCalls();

  ASSERT_EQ(m().CreateMountPath(mountPath), 0);
  ASSERT_EQ(m().FormatBlkDev(dev, "ext4"), 0);
  ASSERT_EQ(m().MountBlkDev(dev, mountPath, "ext4", args), 0);
  // The "-" marks show whether the call writes its output arguments. For a mounted device both are
  // replaced; further down, when nothing is mounted, mountedAt has to keep its mark.
  std::string mountedAt = "-", mountedFs = "-";
  EXPECT_TRUE(m().IsBlkDevMounted(dev, mountedAt, mountedFs));
  EXPECT_EQ(mountedAt, mountPath);
  EXPECT_EQ(mountedFs, "ext4");
  EXPECT_EQ(MountPointsOf(dev), std::vector<std::string>{mountPath});
  ASSERT_EQ(m().UnMountPath(mountPath), 0);
  mountedAt = mountedFs = "-";
  EXPECT_FALSE(m().IsBlkDevMounted(dev, mountedAt, mountedFs));
  EXPECT_EQ(mountedAt, "-");

  // CreateMountPath was called after ClearCalls and yet has no entry here: it makes its
  // directories without running a program. The two mount options arrive as one argument, joined
  // with a comma.
  const std::vector<std::vector<std::string>> expected = {
      {"mkfs", "-t", "ext4", dev},
      {"mount", "-t", "ext4", "-o", "noatime,nodiratime", dev, mountPath},
      {"umount", mountPath},
  };
  EXPECT_EQ(RunArgv(), expected);
  // mkfs may ask for confirmation before it writes to a device, and nobody is there to answer, so
  // the "y" is supplied on standard input. Index 0 is the mkfs call because the record was cleared
  // just before the steps.
  EXPECT_EQ(env->runner.Calls().at(0).stdinText, "y\n");
  EXPECT_TRUE(env->log.Contains("Format command [mkfs -t ext4 " + dev + "]"));
  EXPECT_TRUE(env->log.Contains("Mount command [mount -t ext4 -o noatime,nodiratime " + dev + " " +
                                mountPath + "]"));
  EXPECT_TRUE(env->log.Contains("UnMount command [umount " + mountPath + "]"));
  EXPECT_TRUE(env->log.Contains("File system mount arguments [noatime,nodiratime]"));
}

// Checks the failure text twice: first with the real mount, whose wording differs between systems,
// so that only the frame around it can be tested, then with a scripted answer whose full text is
// known.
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
    // The message starts with the same XML record that GetLastError returns. This is an ASSERT
    // because the checks below measure what follows the record by subtracting its length.
    ASSERT_EQ(e.getMessage().compare(0, xml.size(), xml), 0) << e.getMessage();
    EXPECT_EQ(e.getMessage().substr(e.getMessage().size() - 2), "  ");
    // With both outputs empty the message would be the record and three pairs of blanks, which is
    // xml.size() + 6. Anything longer shows that text from mount was carried along.
    EXPECT_GT(e.getMessage().size(), xml.size() + 6) << "mount said nothing on stderr";
  }
  EXPECT_TRUE(env->log.Contains("Mount command [" + line + "] failed"));

  // The exact text: record + "  " + stdout + "  " + stderr + "  ".
  env->runner.On("mount ", {32, "out text", "err text"});
  try {
    m().MountBlkDev(dev, "/DiskStorage/blank", "ext4", args);
    FAIL();
  } catch (const ZnException& e) {
    // The scripted exit status 32 makes the step fail without a real mount. The empty stretches of
    // the first half are now filled, which fixes the order of the two outputs and the blanks
    // between them.
    EXPECT_EQ(e.getMessage(), m().GetLastError() + "  out text  err text  ");
  }
}

// A command that never returns (a dead path with queueing) is killed at the
// time-out of its kind, and the step fails with its own code and a reason
// that says so.
TEST_F(LinuxOpsE2E, HungCommandFailsTheStepWithATimeOutReason) {
  const std::string fakes = NewTempDir("fakes");
  for (const char* name : {"mkfs", "mount", "umount"}) {
    // exec puts sleep in the place of the shell, so the process that gets killed is the sleeping
    // one itself and no child of a shell stays behind for the rest of the minute.
    ASSERT_TRUE(WriteFile(fakes + "/" + name, "#!/bin/sh\nexec sleep 60\n"));
    ASSERT_EQ(0, chmod((fakes + "/" + name).c_str(), 0755));
  }
  pbba::test::ScopedEnv path("PATH", fakes + ":" + getenv("PATH"));
  // This replaces the registry file with limits in seconds, one for each kind of command. umount
  // gets 2 where the others get 1, so the number in the expected reason shows that the limit was
  // looked up by kind and is not one shared value.
  ASSERT_TRUE(WriteFile(getenv("PBBA_REGISTRY"), "[Timeouts]\nmkfs = 1\nmount = 1\numount = 2\n"));
  ASSERT_EQ(m().CreateMountPath("/DiskStorage/hung"), 0);
  std::list<std::string> args = {"defaults"};
  // A step that hangs, with the error code and the full reason it has to fail with. The device
  // does not need to exist, since the fake programs look at none of their arguments.
  struct Case {
    const char* code;
    std::string reason;
    std::function<void()> step;
  } cases[] = {
      {"0xd", "mkfs -t ext4 /dev/loop-none (timed out after 1 s and was killed)",
       [&] { m().FormatBlkDev("/dev/loop-none", "ext4"); }},
      {"0xe",
       "mount -t ext4 -o defaults /dev/loop-none /DiskStorage/hung (timed out after 1 s and was "
       "killed)",
       [&] { m().MountBlkDev("/dev/loop-none", "/DiskStorage/hung", "ext4", args); }},
      {"0x20", "umount /DiskStorage/hung (timed out after 2 s and was killed)",
       [&] { m().UnMountPath("/DiskStorage/hung"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const time_t start = time(nullptr);
    try {
      c.step();
      ADD_FAILURE() << "no ZnException";
    } catch (const ZnException& e) {
      EXPECT_NE(e.getMessage().find(std::string("<m_iError>") + c.code + "</m_iError>"),
                std::string::npos)
          << e.getMessage();
      EXPECT_NE(e.getMessage().find("<m_sReason>" + c.reason + "</m_sReason>"), std::string::npos)
          << e.getMessage();
      // The reason holds "(timed out after", with a bracket. The colon form looked for here can
      // therefore not be matched by the reason and must come from the text that follows the
      // record.
      EXPECT_NE(e.getMessage().find(": timed out after"), std::string::npos) << e.getMessage();
    }
    // The bound lies between the longest limit, 2 seconds, and the 60 seconds the fakes sleep. It
    // leaves room for a slow machine and still catches a command that was waited for instead of
    // killed.
    EXPECT_LE(time(nullptr) - start, 10);
  }
}

// What the Linux manager says of paths that are not block devices; a block
// device, also through a symbolic link, is one.
TEST_F(LinuxOpsE2E, NotABlockDeviceDescribesThePath) {
  const std::string dev = NewLoopDevice();
  ASSERT_FALSE(dev.empty());
  const std::string dir = NewTempDir("kinds");
  ASSERT_TRUE(WriteFile(dir + "/file", "x"));
  ASSERT_EQ(0, symlink(dev.c_str(), (dir + "/to-dev").c_str()));
  // The target is a name that is not created, so the link itself exists while following it fails.
  // That has to be reported differently from a path where nothing exists at all.
  ASSERT_EQ(0, symlink((dir + "/none").c_str(), (dir + "/dangling").c_str()));
  ASSERT_EQ(0, mkfifo((dir + "/fifo").c_str(), 0600));
  // A path and the description expected for it, where an empty description means that it is a
  // block device. The path below a regular file fails in a different way from a plain missing
  // name, yet both count as missing, and so does the empty path.
  struct Case {
    std::string path;
    std::string why;
  } cases[] = {
      {dev, ""},
      {dir + "/to-dev", ""},
      {dir + "/file", "is not a block device (a regular file)"},
      {dir, "is not a block device (a directory)"},
      {"/dev/null", "is not a block device (a character device)"},
      {dir + "/fifo", "is not a block device (a FIFO)"},
      {dir + "/dangling", "is a dangling symbolic link"},
      {dir + "/missing", "is missing"},
      {dir + "/file/below", "is missing"},
      {"", "is missing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m().NotABlockDevice(c.path), c.why) << c.path;
  }
}

// Nothing is mounted on the new directory, so the real umount fails. The step throws and sets the
// last error, but unlike a failed mount it writes no "failed" message to the log; the loop at the
// end keeps that difference in place.
TEST_F(LinuxOpsE2E, UnmountFailureLogsNoFailureLine) {
  ASSERT_EQ(m().CreateMountPath("/DiskStorage/nothing"), 0);
  EXPECT_THROW(m().UnMountPath("/DiskStorage/nothing"), ZnException);
  // The match stops after the mount path and before the closing tag, so it leaves open whether
  // more text follows the command in the reason.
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
  // A file that comes into being only if one of the touch commands inside the values is executed.
  // Its absence at the end is the proof that no shell interpreted them.
  const std::string canary = NewTempDir("canary") + "/ran";
  // The recorder writes its own base name and its arguments, each ended by a NUL. A NUL cannot
  // occur inside an argument, so blanks, quotes and newlines come through unambiguously. cat reads
  // standard input to its end, so that the "y" sent to mkfs has a reader.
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
  // The old PATH stays behind the fake directory because the recorder itself needs mktemp and cat
  // from it.
  pbba::test::ScopedEnv path("PATH", bin + ":" + getenv("PATH"));
  pbba::test::ScopedEnv recordDir("PBBA_RECORD_DIR", calls);
  MemoryMountTableReader tables;
  ScopedMountTableReader tablesInstalled(&tables);

  // Returns the calls recorded since it was last asked and deletes their files, so each check sees
  // just its own step. readdir gives no useful order; the tests therefore make one call between
  // two readings.
  auto recorded = [&]() {
    std::vector<std::vector<std::string>> argvs;
    DIR* d = opendir(calls.c_str());
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      // "call.XXXXXX" and its "call.XXXXXX.in"; mktemp's letters may well
      // begin with "in", so only the suffix tells the two apart.
      std::string name = e->d_name;
      const bool input = name.size() > 3 && name.compare(name.size() - 3, 3, ".in") == 0;
      if (name.rfind("call.", 0) == 0 && !input) names.push_back(name);
    }
    closedir(d);
    for (const std::string& name : names) {
      std::string bytes = ReadFile(calls + "/" + name);
      std::vector<std::string> argv;
      std::string::size_type start = 0, nul;
      // Each NUL closes one argument, and an empty argument is kept as an empty string: the bytes
      // "a", NUL, NUL give "a" and "". The search starts again one byte after the NUL just found.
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

  // One value for each way a shell could be misled: a blank, a command separator, quotes, both
  // forms of command substitution, a newline, and an operator with a comment sign that would
  // swallow what follows.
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

    // The recording mount mounts nothing; the table the mount is confirmed
    // from shows what a real one would have left.
    tables.SetTable("/etc/mtab", {MakeMntInfo(value, "/DiskStorage/" + value, value)});
    std::list<std::string> args = {value};
    // The same value stands in for the device, the mount path, the file system type and the
    // option, so one call covers every argument of mount that the caller chooses.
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
  // The option setting is split at its blanks and the pieces are joined again with commas for
  // mount. "noatime;touch $(touch X)" becomes the three pieces "noatime;touch", "$(touch" and
  // "X)", and reaches mount as the single argument "noatime;touch,$(touch,X)".
  std::list<std::string> args;
  m().GetDataPathFileSystemArgs(args);
  tables.SetTable("/etc/mtab", {MakeMntInfo("/dev/loop-none", "/DiskStorage/x", "ext4")});
  ASSERT_EQ(m().MountBlkDev("/dev/loop-none", "/DiskStorage/x", m().GetFileSystem(), args), 0);
  EXPECT_EQ(recorded(),
            (std::vector<std::vector<std::string>>{{"mount", "-t", "ext4;touch " + canary, "-o",
                                                    "noatime;touch,$(touch," + canary + ")",
                                                    "/dev/loop-none", "/DiskStorage/x"}}));
  EXPECT_FALSE(Exists(canary)) << "a hostile value was run";
}

// Both base directories are removed first, so the result shows that one request below /DDBStorage
// makes /DiskStorage as well.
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
  // Asking again for directories that exist succeeds and logs the same three lines as if they were
  // new. Callers may therefore repeat the call without checking first, and the log does not tell a
  // new directory from an old one.
  ASSERT_EQ(m().CreateMountPath("/DDBStorage/sdc"), 0);
  EXPECT_EQ(env->log.Messages("LumoraLinuxStorageManager::CreateMountPath"),
            (std::vector<std::string>{"Succesfully created directory [/DiskStorage/]",
                                      "Succesfully created directory [/DDBStorage/]",
                                      "Succesfully created directory [/DDBStorage/sdc]"}));
}

// The requested path lies below /DiskStorage, but the obstacle is at /DDBStorage. Both bases are
// made before the path itself, so the call stops at the second base: /DiskStorage exists
// afterwards and /DiskStorage/sdc does not.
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
  // The paths that break the rule of one real name directly below a base: no name, a dot name, a
  // second level, a way out through "..", another root, a name that merely begins like a base, a
  // relative path, an empty one and the base itself without its slash.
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
    // The base directories are made first, whatever the path.
    ASSERT_EQ(0, rmdir("/DiskStorage"));
    ASSERT_EQ(0, rmdir("/DDBStorage"));
    env->log.Clear();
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
    struct stat st;
    EXPECT_TRUE(stat("/DiskStorage", &st) == 0 && S_ISDIR(st.st_mode));
    EXPECT_TRUE(stat("/DDBStorage", &st) == 0 && S_ISDIR(st.st_mode));
    EXPECT_EQ(
        env->log.Messages("LumoraLinuxStorageManager::CreateMountPath"),
        (std::vector<std::string>{"Succesfully created directory [" + sMountPathBaseDir + "]",
                                  "Succesfully created directory [" + sDDBMountPathBaseDir + "]",
                                  "Failed to created directory [" + path + "]"}));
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

// Starts each test from a known /etc/fstab. The tests ask for an update, then compare the text of
// the file and its inode: the text shows what was written, the inode whether the file was replaced
// at all.
class FstabE2E : public LinuxOpsE2E {
 protected:
  void SetUp() override {
    LinuxOpsE2E::SetUp();
    if (IsSkipped()) return;
    // The seed uses single blanks and its own dump and pass numbers, unlike the manager's layout.
    // A rewrite therefore shows in the text even where no entry was changed.
    original =
        "# the administrator's note\n"
        "/dev/sda1 / ext4 defaults 0 2\n"
        "/dev/sda2 none swap sw 0 0\n"
        "/dev/sdc /DiskStorage/sdc ext4 noatime,nobarrier 0 0\n"
        "/dev/sda3 /home xfs rw 0 0\n";
    ASSERT_TRUE(WriteFstab(original));
  }
  // Passes the request on with the options last, so that tests can leave out the type. A failed
  // update arrives as a ZnException and not as a return value.
  int Update(const std::string& dev, const std::string& mp, std::list<std::string> args,
             const std::string& type = "ext4") {
    return m().UpdateSystemConfigFiles(dev, mp, type, args);
  }
  // The seeded table as an update writes it back, sdc's line with
  // sdcOptions, followed by extra.
  static std::string Rewritten(const std::string& sdcOptions, const std::string& extra = "") {
    // A rewrite sets dump and pass anew for the entries that were not asked about too: "/" goes
    // from "0 2" and /home from "0 0" to "1   1", while swap and the data disk get "0   0". The
    // administrator's comment follows the header.
    return std::string(kHeader) + "# the administrator's note\n" +
           Line("/dev/sda1", "/", "ext4", "defaults", "1   1") +
           Line("/dev/sda2", "none", "swap", "sw") +
           Line("/dev/sdc", "/DiskStorage/sdc", "ext4", sdcOptions) +
           Line("/dev/sda3", "/home", "xfs", "rw", "1   1") + extra;
  }
  std::string original;
};

// The entry is compared by its fields, not by its text: the seeded line has single blanks and
// still counts as equal to the request. Such an update must not rewrite the file, and so the old
// layout stays as well.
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
  EXPECT_EQ(ReadFstab(), Rewritten("defaults"));
  EXPECT_TRUE(env->log.Contains("/etc/fstab entry [" +
                                Line("/dev/sdc", "/DiskStorage/sdc", "ext4", "defaults") + "]"));
  const std::vector<std::string> messages =
      env->log.Messages("LumoraLinuxStorageManager::UpdateSystemConfigFiles");
  const std::vector<std::string> request = {"BlkDev        [/dev/sdc]",
                                            "Mount path    [/DiskStorage/sdc]",
                                            "File System   [ext4]", "Mount options [defaults]"};
  // The next line reads the first four messages through iterators, which is valid only when there
  // are at least four.
  ASSERT_GE(messages.size(), request.size());
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 4), request);
}

TEST_F(FstabE2E, NewDeviceIsAppended) {
  EXPECT_EQ(Update("/dev/sdd", "/DDBStorage/sdd", {"noatime"}), 0);
  const std::string expected =
      Rewritten("noatime,nobarrier", Line("/dev/sdd", "/DDBStorage/sdd", "ext4", "noatime"));
  EXPECT_EQ(ReadFstab(), expected);
  // The rewritten file is its own fixed point.
  const ino_t inode = Inode("/etc/fstab");
  EXPECT_EQ(Update("/dev/sdd", "/DDBStorage/sdd", {"noatime"}), 0);
  EXPECT_EQ(Inode("/etc/fstab"), inode);
}

// When a device has several entries, all of them take the requested values and keep their places.
// Equal lines are not merged, so /dev/sdc appears twice afterwards, with the entry of /dev/sdd
// still between them.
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
  // An empty option list is written as "defaults", since the options field of an fstab line cannot
  // be left blank. That is why the later request with "defaults" spelled out finds an identical
  // entry.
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
    // The hook outlives this round of the loop, so it has to own the name it compares with:
    // failing is captured by value. A return of 0 lets a step go ahead, another value is taken as
    // the errno it fails with.
    std::string failing = step;
    pbba::detail::SetFileReplaceFaultHook(
        [failing](const std::string& s) { return s == failing ? ENOSPC : 0; });
    try {
      Update("/dev/sdd", "/DDBStorage/sdd", {"defaults"});
      FAIL() << "no exception";
    } catch (const ZnException& e) {
      EXPECT_EQ(e.getFunction(), "LumoraLinuxStorageManager::UpdateSystemConfigFiles");
      // Whichever step fails, the caller sees the same code 0xf and the path with the system's
      // text for the error. The failing step itself is not named there.
      EXPECT_NE(e.getMessage().find("<m_iError>0xf</m_iError><m_sDesc>Failed to open "
                                    "file</m_sDesc><m_sReason>/etc/fstab: No space left on "
                                    "device</m_sReason>"),
                std::string::npos)
          << e.getMessage();
    }
    EXPECT_EQ(ReadFstab(), original);
    EXPECT_EQ(Inode("/etc/fstab"), inode);
    // A failed replacement has to remove its temporary file as well as spare the old one, so no
    // name in /etc may contain the mark of such files.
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
  // A blank inside a field would end it, so it is written as the octal escape \040 and turned back
  // when the file is read.
  EXPECT_NE(ReadFstab().find("/dev/sdd      /DiskStorage/with\\040blank      ext4      noatime"),
            std::string::npos)
      << ReadFstab();
  std::list<ZnMntInfo> entries;
  ZnMntParser("/etc/fstab").ParseMountPointInfo(entries);
  // Four seeded entries and the new one. It is an ASSERT because back() needs a list that is not
  // empty.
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
  // mount gets the mount point alone and has to look up the device, type and options in
  // /etc/fstab. It succeeds only if the escaped blank in the file is read back as the directory
  // made above.
  ASSERT_EQ(RunHost({"mount", mountPath}, &out, &err), 0) << err;
  EXPECT_EQ(MountPointsOf(dev), std::vector<std::string>{mountPath});
  ASSERT_EQ(RunHost({"findmnt", "--verify", "--tab-file", "/etc/fstab", mountPath}, &out, &err), 0)
      << out << err;
}

TEST_F(FstabE2E, SymlinkedFstabKeepsItsLinkModeAndOwner) {
  const std::string dir = NewTempDir("real");
  ASSERT_TRUE(WriteFile(dir + "/fstab", original));
  // Mode 0600 and owner 12:34 differ from what a file newly made by this process would be expected
  // to have, so finding them afterwards shows that they were carried over to the replacement.
  ASSERT_EQ(chmod((dir + "/fstab").c_str(), 0600), 0);
  ASSERT_EQ(chown((dir + "/fstab").c_str(), 12, 34), 0);
  ASSERT_EQ(unlink("/etc/fstab"), 0);
  ASSERT_EQ(symlink((dir + "/fstab").c_str(), "/etc/fstab"), 0);
  ASSERT_EQ(Update("/dev/sdd", "/DDBStorage/sdd", {"defaults"}), 0);
  struct stat st;
  // lstat looks at the link itself, which must still be a link; the stat below looks at the file
  // it leads to, whose mode and owner must have survived.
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
  // The file is read here by its other name. Had the update put a new file in place of the mounted
  // one, this name would still show the old text.
  EXPECT_EQ(ReadFile(dir + "/fstab"), content) << "written through the bind mount";
  EXPECT_TRUE(pbba::e2e::IsMountPoint("/etc/fstab"));
}

// The reason of a failed update, or "" when it succeeded.
std::string UpdateFailure(const std::function<int()>& update) {
  try {
    update();
    return "";
  } catch (const ZnException& e) {
    const std::string text = e.getMessage();
    const std::string open = "<m_sReason>", close = "</m_sReason>";
    std::string::size_type at = text.rfind(open);
    if (at == std::string::npos) return text;
    at += open.size();
    return text.substr(at, text.find(close, at) - at);
  }
}

// The names in a directory, "." and ".." included, in no particular order. A directory that cannot
// be opened gives an empty list.
std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// Runs `undo` at the end of the scope, after a failed assertion too.
struct Undo {
  // Must hold a callable, since the destructor calls it without a test. Several of these in one
  // scope run in the reverse order of their declaration, which the nested mounts below depend on.
  std::function<void()> undo;
  ~Undo() { undo(); }
};

// Set-up processes running at once each add their own devices; every
// update holds the fstab lock from its read to its rename, so none is lost.
TEST_F(FstabE2E, ConcurrentUpdatesLoseNoEntry) {
  // Twelve processes with six devices each add 72 entries to the four seeded ones, so 76 are
  // expected. An update that read the table before another one's rename and wrote after it would
  // drop that entry.
  const size_t kProcesses = 12, kDevicesEach = 6;
  ASSERT_NO_FATAL_FAILURE(pbba::test::RunChildrenTogether(
      kProcesses,
      [&](size_t child) {
        for (size_t i = 0; i < kDevicesEach; ++i) {
          // The name carries the child and the index, such as "c3d5", so no two updates ask for
          // the same device and a lost entry can be traced to its writer. The callback runs in a
          // child process and reports through its return value: 1 for a bad status, 2 for an
          // exception.
          const std::string name = "c" + std::to_string(child) + "d" + std::to_string(i);
          try {
            if (Update("/dev/" + name, "/DiskStorage/" + name, {"noatime"}) != 0) return 1;
          } catch (const ZnException&) {
            return 2;
          }
        }
        return 0;
      },
      "fstab update"));
  std::list<ZnMntInfo> entries;
  ASSERT_EQ(ZnMntParser("/etc/fstab").ParseMountPointInfo(entries), 0);
  std::map<std::string, int> count;
  // Counting by device catches both kinds of damage: 0 for an entry that was lost and 2 for one
  // that was written twice.
  for (const ZnMntInfo& entry : entries) ++count[entry.GetBackingDevice()];
  EXPECT_EQ(entries.size(), 4 + kProcesses * kDevicesEach) << ReadFstab();
  for (size_t child = 0; child < kProcesses; ++child) {
    for (size_t i = 0; i < kDevicesEach; ++i) {
      const std::string dev = "/dev/c" + std::to_string(child) + "d" + std::to_string(i);
      EXPECT_EQ(count[dev], 1) << dev;
    }
  }
  for (const char* dev : {"/dev/sda1", "/dev/sda2", "/dev/sdc", "/dev/sda3"}) {
    EXPECT_EQ(count[dev], 1) << dev;
  }
  for (const std::string& name : NamesIn("/etc")) {
    EXPECT_EQ(name.find(".fstab.pbba."), std::string::npos) << name;
  }
}

// An administrator's comments and blank lines are data: every update keeps
// them where they stand among the entries, a new entry goes after the last
// one (before the comments that end the file), and the header is written
// once however many updates there are.
TEST_F(FstabE2E, CommentsAndBlankLinesStayWhereTheyStand) {
  // A table before and after two updates, first for /dev/sdc, then for /dev/sdn. Where /dev/sdc
  // already has an entry it is changed in place and /dev/sdn goes after the last entry. A
  // commented-out /dev/sdc line does not count as an entry, so in the installer's table both are
  // added, after /dev/sr0 and before the closing note.
  struct Case {
    const char* what;
    std::string before;
    std::string after;  // after the header
  } cases[] = {
      {"comments before, between and after the entries, and a trailing one",
       "# before\n"
       "/dev/sda1 / ext4 defaults 0 1\n"
       "\n"
       "# between\n"
       "/dev/sdc /DiskStorage/sdc ext4 noatime 0 0\n"
       "# after\n"
       "\n"
       "# trailing",
       "# before\n" + Line("/dev/sda1", "/", "ext4", "defaults", "1   1") +
           "\n"
           "# between\n" +
           Line("/dev/sdc", "/DiskStorage/sdc", "ext4", "defaults") +
           Line("/dev/sdn", "/DiskStorage/sdn", "ext4", "defaults") +
           "# after\n"
           "\n"
           "# trailing\n"},
      // As util-linux writes an fstab: a block of notes, a blank line, then
      // each entry under its own comment; blanks before a "#", tabs,
      // commented-out entries and CR LF line ends.
      {"an installer's fstab",
       "# /etc/fstab: static file system information.\n"
       "#\n"
       "# Use 'blkid' to print the universally unique identifier for a\n"
       "# device; this may be used with UUID= as a more robust way to name devices.\n"
       "#\n"
       "# <file system> <mount point>   <type>  <options>       <dump>  <pass>\n"
       "\n"
       "# / was on /dev/sda1 during installation\n"
       "UUID=0c2f7e6a-1c1d-4b51-a3c4-6cbb7e8f0001 /               ext4    "
       "errors=remount-ro 0       1\n"
       "# swap was on /dev/sda5 during installation\n"
       "UUID=6b1c2d3e-0000-4000-8000-000000000005 none            swap    sw              0       "
       "0\n"
       "  # /dev/sdc /DiskStorage/sdc ext4 defaults 0 0\n"
       "\t\n"
       "/dev/sr0        /media/cdrom0   udf,iso9660 user,noauto     0       0\r\n"
       "#/dev/sdx /old ext4 defaults 0 0\r\n",
       "# /etc/fstab: static file system information.\n"
       "#\n"
       "# Use 'blkid' to print the universally unique identifier for a\n"
       "# device; this may be used with UUID= as a more robust way to name devices.\n"
       "#\n"
       "# <file system> <mount point>   <type>  <options>       <dump>  <pass>\n"
       "\n"
       "# / was on /dev/sda1 during installation\n" +
           Line("UUID=0c2f7e6a-1c1d-4b51-a3c4-6cbb7e8f0001", "/", "ext4", "errors=remount-ro",
                "1   1") +
           "# swap was on /dev/sda5 during installation\n" +
           Line("UUID=6b1c2d3e-0000-4000-8000-000000000005", "none", "swap", "sw") +
           "  # /dev/sdc /DiskStorage/sdc ext4 defaults 0 0\n"
           "\t\n" +
           Line("/dev/sr0", "/media/cdrom0", "udf,iso9660", "user,noauto") +
           Line("/dev/sdc", "/DiskStorage/sdc", "ext4", "defaults") +
           Line("/dev/sdn", "/DiskStorage/sdn", "ext4", "defaults") +
           "#/dev/sdx /old ext4 defaults 0 0\r\n"},
      // A table with nothing but notes gets its first entry after them.
      {"comments only", "# nothing here yet\n\n",
       "# nothing here yet\n\n" + Line("/dev/sdc", "/DiskStorage/sdc", "ext4", "defaults") +
           Line("/dev/sdn", "/DiskStorage/sdn", "ext4", "defaults")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteFstab(c.before));
    EXPECT_EQ(Update("/dev/sdc", "/DiskStorage/sdc", {"defaults"}), 0);
    EXPECT_EQ(Update("/dev/sdn", "/DiskStorage/sdn", {"defaults"}), 0);
    // Two updates have written the file by now, and the header still stands there once: the second
    // one has to recognise the header of the first instead of keeping it as a comment.
    EXPECT_EQ(ReadFstab(), std::string(kHeader) + c.after);
    // The rewritten file is its own fixed point, and a further change keeps
    // everything else as it is.
    const ino_t inode = Inode("/etc/fstab");
    EXPECT_EQ(Update("/dev/sdn", "/DiskStorage/sdn", {"defaults"}), 0);
    EXPECT_EQ(Inode("/etc/fstab"), inode);
    EXPECT_EQ(Update("/dev/sdn", "/DiskStorage/sdn", {"noatime"}), 0);
    std::string changed = std::string(kHeader) + c.after;
    const std::string line = Line("/dev/sdn", "/DiskStorage/sdn", "ext4", "defaults");
    // Builds the expected text from the previous one by exchanging a single line. Comments, blank
    // lines and the other entries are thereby required to be the same byte for byte.
    changed.replace(changed.find(line), line.size(),
                    Line("/dev/sdn", "/DiskStorage/sdn", "ext4", "noatime"));
    EXPECT_EQ(ReadFstab(), changed);
  }
}

// What an update does with an fstab it did not write: it never replaces a
// file it could not read, keeps the lines libmount cannot read (and the
// comments) where they were, and writes every field so that it reads back
// the same.
TEST_F(FstabE2E, DamagedFstabIsNeverLost) {
  struct Case {
    const char* what;
    std::function<void()> arrange;  // after /etc/fstab was removed
    const char* reason;             // "" when the update succeeds
    const char* expected;           // the file afterwards (after the header when it succeeds)
  };
  // 5 << 20 is 5,242,880 bytes. The content is one long comment line, so it is the size and not a
  // malformed entry that has to stop the update.
  const std::string big(5 << 20, '#');
  const Case cases[] = {
      {"a directory", [] { ASSERT_EQ(mkdir("/etc/fstab", 0755), 0); }, "/etc/fstab: Is a directory",
       nullptr},
      {"a FIFO", [] { ASSERT_EQ(mkfifo("/etc/fstab", 0644), 0); }, "/etc/fstab: Invalid argument",
       nullptr},
      {"a file too large to be an fstab", [&] { ASSERT_TRUE(WriteFile("/etc/fstab", big)); },
       "/etc/fstab: File too large", nullptr},
      {"lines libmount cannot read",
       [this] {
         // The unreadable lines stand before, between and after good entries, so their order is
         // tested along with their text. The good entries are laid out anew while the others stay
         // as they are, and the last line, which has no newline, gets one.
         ASSERT_TRUE(WriteFstab(
             "1 2 3:4 / / rw - ext4 /dev/x rw\n"  // a mountinfo line: no fstab format guess
             "/dev/sda1 / ext4 defaults 0 2\n"
             "   garbage\n"
             "# a comment\n"
             "/dev/half /way\n"
             "/dev/sdz /DiskStorage/sdz ext4 rw 0 0"));  // no final newline
       },
       "",
       "1 2 3:4 / / rw - ext4 /dev/x rw\n"
       "/dev/sda1      /      ext4      defaults      1   1\n"
       "   garbage\n"
       "# a comment\n"
       "/dev/half /way\n"
       "/dev/sdz      /DiskStorage/sdz      ext4      rw      0   0\n"},
      {"empty fields",
       [this] {
         // \000 in the file is the octal escape of a NUL and reads back as an empty field. An
         // empty device or type has to be written as \000 again, since a field left out would
         // shift those after it; empty options become "defaults".
         ASSERT_TRUE(
             WriteFstab("\\000 /nodev ext4 rw 0 0\n/dev/notype /t \\000 rw 0 0\n/dev/noopt /o ext4 "
                        "\\000 0 0\n"));
       },
       "",
       "\\000      /nodev      ext4      rw      0   0\n"
       "/dev/notype      /t      \\000      rw      0   0\n"
       "/dev/noopt      /o      ext4      defaults      0   0\n"},
      {"no file", [] {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before may have left a directory or a FIFO under this name, which an unlink or a
    // plain write could not deal with in the same way.
    RunHost({"rm", "-rf", "/etc/fstab"});
    c.arrange();
    struct stat before = {};
    lstat("/etc/fstab", &before);
    const std::string reason =
        UpdateFailure([&] { return Update("/dev/sdn", "/DiskStorage/sdn", {"noatime"}); });
    EXPECT_EQ(reason, c.reason);
    if (*c.reason != '\0') {
      struct stat after;
      ASSERT_EQ(lstat("/etc/fstab", &after), 0);
      // When the file cannot be read, the update must not go on with an empty table. The same
      // inode and the same file type show that the object found there is still in place.
      EXPECT_EQ(after.st_ino, before.st_ino) << "replaced";
      EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
      // Only a regular file is read back: opening a FIFO for reading would wait for a writer that
      // does not come.
      if (S_ISREG(after.st_mode)) {
        EXPECT_EQ(ReadFile("/etc/fstab").size(), big.size());
      }
      EXPECT_TRUE(env->log.Contains("Failed to read [/etc/fstab]"));
      continue;
    }
    EXPECT_EQ(ReadFstab(), std::string(kHeader) + c.expected +
                               Line("/dev/sdn", "/DiskStorage/sdn", "ext4", "noatime"));
    // The rewritten file reads back the same: a second update finds its
    // entry and writes nothing.
    const ino_t inode = Inode("/etc/fstab");
    EXPECT_EQ(Update("/dev/sdn", "/DiskStorage/sdn", {"noatime"}), 0);
    EXPECT_EQ(Inode("/etc/fstab"), inode);
    std::list<ZnMntInfo> entries;
    ZnMntParser("/etc/fstab").ParseMountPointInfo(entries);
    // The two empty fields have to come back empty, and not as the characters of the escape. The
    // entries are found by mount point because one of them has no device name to look for.
    for (const ZnMntInfo& entry : entries) {
      if (entry.GetMountPoint() == "/nodev") {
        EXPECT_EQ(entry.GetBackingDevice(), "");
      }
      if (entry.GetMountPoint() == "/t") {
        EXPECT_EQ(entry.GetFileSystemType(), "");
      }
    }
  }
}

// Where the directory cannot take a temporary file, the reason says why; a
// read-only /etc over a writable fstab bind-mounted onto it is rewritten in
// place.
TEST_F(FstabE2E, FullOrReadOnlyEtc) {
  // A full file system: /etc/fstab links to a file on a tiny tmpfs that is
  // filled up.
  {
    const std::string dir = NewTempDir("full");
    ASSERT_EQ(RunHost({"mount", "-t", "tmpfs", "-o", "size=64k", "pbba-full", dir}), 0);
    // Declared right after the mount, so that a failed assertion further down still unmounts the
    // directory. The path is captured by value, and the lazy unmount works even if something there
    // is in use.
    Undo unmount{[dir] { RunHost({"umount", "-l", dir}); }};
    ASSERT_TRUE(WriteFile(dir + "/fstab", original));
    // Fills what is left of the 64 KiB. dd is meant to run out of space and fail, so its status is
    // not checked; the fstab was written before, while there was room.
    RunHost({"dd", "if=/dev/zero", "of=" + dir + "/filler", "bs=4k"});
    ASSERT_EQ(unlink("/etc/fstab"), 0);
    // Through the link the update works beside the real file, on the full tmpfs, and not in /etc,
    // where there would be space.
    ASSERT_EQ(symlink((dir + "/fstab").c_str(), "/etc/fstab"), 0);
    EXPECT_EQ(UpdateFailure([&] { return Update("/dev/sdd", "/DDBStorage/sdd", {"defaults"}); }),
              "/etc/fstab: No space left on device");
    EXPECT_EQ(ReadFile(dir + "/fstab"), original);
    for (const std::string& name : NamesIn(dir)) {
      EXPECT_EQ(name.find(".pbba."), std::string::npos) << name;
    }
    // The link has to give way to a plain file before the block ends, because the unmount at its
    // end would leave the link pointing at nothing for the rest of the test.
    ASSERT_EQ(unlink("/etc/fstab"), 0);
    ASSERT_TRUE(WriteFstab(original));
  }
  // A read-only /etc (a read-only bind of it over itself) with a writable
  // file bind-mounted over /etc/fstab, then with a read-only one.
  const std::string dir = NewTempDir("ro");
  ASSERT_TRUE(WriteFile(dir + "/fstab", original));
  // Binding /etc over itself makes it a mount of its own. The remount below can then make this one
  // mount read-only without touching the file system underneath.
  ASSERT_EQ(RunHost({"mount", "--bind", "/etc", "/etc"}), 0);
  Undo unbindEtc{[] { RunHost({"umount", "/etc"}); }};
  ASSERT_EQ(RunHost({"mount", "-o", "remount,bind,ro", "/etc"}), 0);
  // The bound file is a separate mount with its own flags, so it stays writable inside the
  // read-only /etc. A temporary file cannot be created beside it, which leaves writing in place.
  ASSERT_EQ(RunHost({"mount", "--bind", dir + "/fstab", "/etc/fstab"}), 0);
  // Declared after unbindEtc and therefore run before it: the mount on /etc/fstab lies inside the
  // one on /etc and has to go first.
  Undo unbindFstab{[] { RunHost({"umount", "/etc/fstab"}); }};
  // Makes sure the set-up has taken effect. On a writable /etc the update could succeed by another
  // route and the test would prove nothing.
  ASSERT_NE(RunHost({"touch", "/etc/pbba-probe"}), 0) << "/etc is still writable";

  EXPECT_EQ(UpdateFailure([&] { return Update("/dev/sdd", "/DDBStorage/sdd", {"defaults"}); }), "");
  const std::string expected =
      Rewritten("noatime,nobarrier", Line("/dev/sdd", "/DDBStorage/sdd", "ext4", "defaults"));
  EXPECT_EQ(ReadFile(dir + "/fstab"), expected);
  // A shorter file written in place leaves nothing of the longer one.
  EXPECT_EQ(UpdateFailure([&] { return Update("/dev/sdd", "/d", {"defaults"}); }), "");
  // "/DDBStorage/sdd" has 15 characters and "/d" has 2, so the file must shrink by 13 bytes.
  // Writing in place without cutting the file would leave the end of the longer text behind.
  EXPECT_EQ(ReadFile(dir + "/fstab").size(),
            expected.size() - std::string("/DDBStorage/sdd").size() + std::string("/d").size());

  // With the file itself read-only too, writing in place is no way out any more, and the update
  // has to report the error and leave the content alone.
  ASSERT_EQ(RunHost({"mount", "-o", "remount,bind,ro", "/etc/fstab"}), 0);
  const std::string now = ReadFile(dir + "/fstab");
  EXPECT_EQ(UpdateFailure([&] { return Update("/dev/sde", "/DDBStorage/sde", {"defaults"}); }),
            "/etc/fstab: Read-only file system");
  EXPECT_EQ(ReadFile(dir + "/fstab"), now);
}

// A process killed between creating its temporary file and renaming it
// leaves the file behind; the next update removes it, and nothing else.
TEST_F(FstabE2E, StaleTemporariesOfAKilledUpdateAreRemoved) {
  ASSERT_NO_FATAL_FAILURE(pbba::test::RunChildrenTogether(
      1,
      [&](size_t) {
        // The hook is installed in the child process, so the parent's own update further down runs
        // without it. _exit ends the child without destructors or other clean-up, which is what
        // leaves the temporary file behind.
        pbba::detail::SetFileReplaceFaultHook([](const std::string& step) {
          if (step == "rename") _exit(0);  // killed before the rename
          return 0;
        });
        // Not expected to return, since the hook ends the process with status 0. Reaching the line
        // below gives 3, which tells that the rename step was not announced to the hook.
        Update("/dev/sdk", "/DiskStorage/sdk", {"defaults"});
        return 3;
      },
      "killed update"));
  std::vector<std::string> stale;
  for (const std::string& name : NamesIn("/etc")) {
    if (name.rfind(".fstab.pbba.", 0) == 0) stale.push_back(name);
  }
  // The test needs the leftover to exist before it can show its removal, and stale[0] is read
  // below. The table itself must still be the old one, as the rename did not happen.
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(ReadFstab(), original);
  // Look-alikes that are not ours, or not files.
  const char* const kept[] = {".fstab.pbba.toolong7", ".fstab.pbba.short", ".fstab.other1",
                              ".fstab.pbba-lock", "fstab.pbba.abcdef"};
  for (const char* name : kept) ASSERT_TRUE(WriteFile(std::string("/etc/") + name, "x"));
  // This directory and the link below have the prefix and a six-character ending, unlike the names
  // above that are too long or too short. What must save them is that they are not regular files.
  ASSERT_EQ(mkdir("/etc/.fstab.pbba.Dir123", 0755), 0);
  ASSERT_EQ(symlink("/etc/hostname", "/etc/.fstab.pbba.Lnk123"), 0);

  ASSERT_EQ(Update("/dev/sdd", "/DDBStorage/sdd", {"defaults"}), 0);
  for (const std::string& name : NamesIn("/etc")) EXPECT_NE(name, stale[0]);
  for (const char* name : kept) EXPECT_TRUE(Exists(std::string("/etc/") + name)) << name;
  EXPECT_TRUE(Exists("/etc/.fstab.pbba.Dir123"));
  struct stat st;
  // lstat asks for the link itself, so the result does not depend on whether /etc/hostname exists.
  EXPECT_EQ(lstat("/etc/.fstab.pbba.Lnk123", &st), 0);
  // The fixture puts back /etc/fstab and /etc/mtab but knows nothing of these names, so the test
  // removes them itself.
  for (const char* name : kept) unlink((std::string("/etc/") + name).c_str());
  rmdir("/etc/.fstab.pbba.Dir123");
  unlink("/etc/.fstab.pbba.Lnk123");
  EXPECT_TRUE(env->log.Contains("Removed [1] stale temporary files beside [/etc/fstab]"));
}

TEST_F(LinuxOpsE2E, ContainsSystemMountPathOnTheNamespaceMountTable) {
  const std::string dev = NewLoopDevice();
  ASSERT_FALSE(dev.empty());
  ASSERT_TRUE(MakeExt4(dev));
  // Loop devices other than loop0 are cut before their number.
  std::string disk = dev;
  // Finds the first digit from 1 to 9: "/dev/loop3" and "/dev/loop12" both become "/dev/loop".
  // "/dev/loop0" has no such digit and stays whole.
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

// The options of the mount at mountPoint, from /proc/self/mountinfo (the
// per-mount field and the super block's), empty when nothing is mounted.
std::set<std::string> MountOptionsAt(const std::string& mountPoint) {
  // Reads the first six columns of each line, skips the optional ones and merges both option
  // lists. From "36 25 7:3 / /mnt rw,nodev shared:1 - ext4 /dev/loop3 rw" the result for /mnt is
  // "rw" and "nodev". The mount point is compared as the table spells it, where a blank is \040,
  // so a path with blanks would not be found.
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::set<std::string> options;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point, perMount;
    fields >> id >> parent >> numbers >> root >> point >> perMount;
    if (point != mountPoint) continue;
    // A mount point can be listed more than once when mounts are stacked. Starting afresh on each
    // match leaves the options of the last one listed.
    options.clear();
    std::string word;
    // The number of optional fields varies from line to line and can be zero. The "-" is the one
    // fixed mark after which the type, the source and the super block's options follow.
    while (fields >> word && word != "-") {
    }
    std::string type, source, perSuper;
    fields >> type >> source >> perSuper;
    for (const std::string& list : {perMount, perSuper}) {
      std::istringstream items(list);
      while (std::getline(items, word, ',')) options.insert(word);
    }
  }
  return options;
}

// A device that may come from anywhere is staged with its device nodes,
// set-user-id programs and executables inert; once recognised, it is
// mounted at its own path with the role's options alone.
TEST_F(LinuxOpsE2E, StagingKeepsAForeignDisksContentInert) {
  const std::string dev = NewLoopDevice();
  ASSERT_FALSE(dev.empty());
  ASSERT_TRUE(MakeExt4(dev));
  const std::string foreign = NewTempDir("foreign");
  // The disk is filled through an ordinary mount without restrictions, as another machine could
  // have done. It gets a device node, a script and a set-user-id program before the manager sees
  // it.
  ASSERT_EQ(RunHost({"mount", dev, foreign}), 0);
  ASSERT_EQ(RunHost({"mknod", foreign + "/null", "c", "1", "3"}), 0);
  ASSERT_TRUE(WriteFile(foreign + "/run", "#!/bin/sh\nexit 0\n"));
  ASSERT_EQ(chmod((foreign + "/run").c_str(), 0755), 0);
  ASSERT_EQ(RunHost({"cp", "/bin/true", foreign + "/suid"}), 0);
  ASSERT_EQ(chmod((foreign + "/suid").c_str(), 04755), 0);
  ASSERT_EQ(RunHost({"umount", foreign}), 0);

  // A role with the call that mounts the device for it and the path it ends up at. Both roles go
  // through the same stages on the same device, so one round must leave it unmounted for the next.
  struct Case {
    const char* role;
    BlkDevType type;
    std::function<void()> mountFinal;
    std::string finalPath;
  } cases[] = {
      {"DataPath", BLKDEV_TYPE_DATAPATH,
       [&] {
         m().CreateMountPathAndMountDataPathBlkDev(dev, m().GetDataPathMountPathName(dev), false,
                                                   false, false);
       },
       m().GetDataPathMountPathName(dev)},
      {"DDB", BLKDEV_TYPE_DDB,
       [&] {
         m().CreateMountPathAndMountDDBBlkDev(dev, m().GetDDBMountPathName(dev), false, false,
                                              false);
       },
       m().GetDDBMountPathName(dev)},
  };
  const char* const kInert[] = {"nodev", "nosuid", "noexec"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    std::string staging;
    ASSERT_EQ(m().StageBlkDev(dev, staging, c.type), 0);
    ASSERT_EQ(staging, m().GetStagingMountPathName(dev));
    const std::set<std::string> staged = MountOptionsAt(staging);
    for (const char* option : kInert) EXPECT_EQ(staged.count(option), 1u) << option;
    // Checks the effect and not just the option word: the node is a working character device
    // elsewhere, so opening it has to fail here because of nodev. The descriptor is closed in case
    // the open succeeds after all.
    const int node = open((staging + "/null").c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_LT(node, 0) << "the device node opened";
    if (node >= 0) close(node);
    EXPECT_NE(RunHost({staging + "/run"}), 0) << "a program on the staged disk ran";

    c.mountFinal();
    // The final mount has to replace the staging mount and not come on top of it; otherwise the
    // disk would stay reachable at two paths.
    EXPECT_TRUE(MountOptionsAt(staging).empty()) << "still staged";
    const std::set<std::string> mounted = MountOptionsAt(c.finalPath);
    ASSERT_FALSE(mounted.empty());
    for (const char* option : kInert) EXPECT_EQ(mounted.count(option), 0u) << option;
    // The same script that was refused on the staged disk runs now, which shows that noexec is
    // gone in effect as well.
    EXPECT_EQ(RunHost({c.finalPath + "/run"}), 0);
    ASSERT_EQ(m().UnMountPath(c.finalPath), 0);
  }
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
    // Lives in its own block so that the record read back later is a different object, and values
    // left in this one cannot pass for values from the disk.
    BlkDevInfo info;
    info.setBlkDevName(dev);
    info.setBlkDevType(BLKDEV_TYPE_DDB);
    info.setMountPath(mountPath);
    info.setBiosSerialNum("SER123");
    info.setFRHostId(7);
    ASSERT_EQ(m().DumpBlkDevInfo(info), 0);
  }
  ASSERT_EQ(m().UnMountPath(mountPath), 0);
  // With the device unmounted, the bare directory below it becomes visible. A stamp found there
  // would have been written to the root file system instead of the device.
  EXPECT_FALSE(Exists(mountPath + "/.ZnrkLumora")) << "the stamp was not on the device";
  const std::string staging = m().GetStagingMountPathName(dev);
  ASSERT_EQ(m().CreateMountPath(staging), 0);
  // The device comes back at a different path on purpose. The mount path in the record must still
  // be the one that was stored, not the place it is read from now.
  ASSERT_EQ(m().MountBlkDev(dev, staging, "ext4", args), 0);
  BlkDevInfo info;
  ASSERT_EQ(m().ReadBlkDevInfo(dev, staging, info), 0);
  // The test set no magic string itself, so this value has to come from the manager or the record
  // type.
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
  // The numbers decide what counts as the same device: /dev/sdc and the by-id name share 8, 32,
  // while /dev/sdd has 8, 48. /dev/sdb gets no node, so its line can be matched by its mount path
  // alone.
  nodes.AddNode("/dev/sdc", 8, 32);
  nodes.AddNode("/dev/sdd", 8, 48);
  nodes.AddNode("/dev/disk/by-id/wwn-0x5000c5", 8, 32);
  const std::string wwn = "/dev/disk/by-id/wwn-0x5000c5";
  ASSERT_TRUE(
      WriteFstab("/dev/sda1 / ext4 defaults 0 1\n"
                 "/dev/sdc /DiskStorage/sdc ext4 defaults 0 0\n"
                 "/dev/sdd /b ext4 defaults 0 0\n"
                 "/dev/sdb /DiskStorage/wwn-0x5000c5 ext4 defaults 0 0\n"));
  // Of the four lines three remain. The /dev/sdc line takes the new name, path and options where
  // it stands, the /dev/sdb line goes because it claims the requested mount path, and the lines of
  // "/" and /dev/sdd keep their values.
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

namespace {

// The registry file we ship: its mount options are accepted by mount, reach
// the fstab lines, and keep a boot that honours fstab going when a data disk
// is missing; without nofail the same fstab fails.
TEST_F(FstabE2E, ShippedOptionsMountAndAMissingDiskDoesNotFailMountAll) {
  // Points the registry at the file in the source tree for the length of the test, so a change to
  // the shipped options has to be matched by the list expected below.
  pbba::test::ScopedRegistryPath shipped(std::string(PBBA_SOURCE_DIR) + "/etc/registry.ini");
  std::list<std::string> dataArgs, ddbArgs;
  m().GetDataPathFileSystemArgs(dataArgs);
  m().GetDDBFileSystemArgs(ddbArgs);
  const std::list<std::string> expected = {"defaults", "nofail", "x-systemd.device-timeout=30s"};
  EXPECT_EQ(dataArgs, expected);
  EXPECT_EQ(ddbArgs, expected);
  EXPECT_EQ(m().GetFileSystem(), "ext4");

  const std::string dev = NewLoopDevice();
  ASSERT_FALSE(dev.empty());
  ASSERT_TRUE(MakeExt4(dev));
  const std::string mountPath = m().GetDataPathMountPathName(dev);
  ASSERT_EQ(m().CreateMountPath(mountPath), 0);
  // Shows first that the real mount accepts the whole option list, the x-systemd entry included,
  // before the same options are tried by way of fstab.
  ASSERT_EQ(m().MountBlkDev(dev, mountPath, "ext4", dataArgs), 0);
  EXPECT_EQ(MountPointsOf(dev), std::vector<std::string>{mountPath});
  ASSERT_EQ(m().UnMountPath(mountPath), 0);

  // Only our lines: mount -a must never see the machine's own entries.
  ASSERT_TRUE(WriteFstab(""));
  const std::string gone = "/dev/disk/by-id/wwn-0x5000c500deadbeef";
  ASSERT_EQ(m().CreateMountPath(m().GetDataPathMountPathName(gone)), 0);
  // One entry for a device that exists and one for a device that does not. The mount -a below has
  // to mount the first and still return 0 despite the second.
  ASSERT_EQ(Update(dev, mountPath, dataArgs), 0);
  ASSERT_EQ(Update(gone, m().GetDataPathMountPathName(gone), dataArgs), 0);
  std::string out, err;
  EXPECT_EQ(RunHost({"mount", "-a"}, &out, &err), 0) << err;
  EXPECT_EQ(MountPointsOf(dev), std::vector<std::string>{mountPath});
  ASSERT_EQ(m().UnMountPath(mountPath), 0);

  // Changes the options of the missing disk's entry and nothing else. If mount -a now fails, it
  // was nofail that let the run above succeed.
  ASSERT_EQ(Update(gone, m().GetDataPathMountPathName(gone), {"defaults"}), 0);
  EXPECT_NE(RunHost({"mount", "-a"}, &out, &err), 0) << "mount -a passed over a missing disk "
                                                        "without nofail";
}

}  // namespace
}  // namespace pbba::test
