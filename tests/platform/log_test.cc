// The debug log: what a handle hands to the sink, and what the default file
// sink writes.
#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <pbba/platform/EvDebug.h>
#include <pbba/platform/ZnProcess.h>

#include "support/PlatformFakes.h"
#include "support/TestUtil.h"

namespace pbba::test {
namespace {

// A handle set up the way every logging object of the library does it.
struct Handle {
  // The constructor body runs after both members exist, so the address of instance given to
  // initialize belongs to a live object. That address ties the handle to its place in memory: a
  // Handle must not be moved or copied elsewhere while it is in use.
  explicit Handle(const std::string& name) : log(nullptr) {
    log.initialize(&instance, EvDebug::getLogId(name), 0, false, "");
    log.setLogFileSize(10);
    log.setMaxVersion(10);
  }
  EvDebug log;
  EvDebugFileInstance instance;
};

// Returns the names in dir, subdirectories included, sorted because readdir gives no fixed order
// and the tests compare against literal lists. A directory that cannot be opened gives an empty
// list, the same as an empty one.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A newline that ends the text adds no empty last entry, so the size of the result is the number
// of lines logged: "a\nb\n" gives 2, an empty text gives 0.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The process id is part of the name and is taken at the time of the call, so this names the file
// of whichever process calls it.
std::string LogFile(const std::string& dir, const std::string& name) {
  return dir + "/" + name + "." + std::to_string(getpid()) + ".log";
}

// Checks the "2026-12-18 10:24:15.123456 [pid] " head of a file line and
// returns what follows it.
bool SplitHead(const std::string& line, std::string* rest) {
  // In the shape a 'd' stands for one digit and every other character for itself. Only the form is
  // checked, not the ranges: an hour of 99 would pass.
  const std::string shape = "dddd-dd-dd dd:dd:dd.dddddd ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    // isdigit is undefined for negative values, which a plain char can have for bytes above 127,
    // hence the cast.
    bool ok =
        shape[i] == 'd' ? isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    if (!ok) return false;
  }
  std::string pid = "[" + std::to_string(getpid()) + "] ";
  // The length check above keeps the start position within the line; compare throws when it lies
  // past the end. *rest is written only after the whole head has matched, so on false the caller's
  // string is unchanged.
  if (line.compare(shape.size(), pid.size(), pid) != 0) return false;
  *rest = line.substr(shape.size() + pid.size());
  return true;
}

// Tests log like the library does, and many of them (registry files under
// /tmp/pbba-test.*) through the default file sink: without a directory of
// their own they wrote the machine's /var/log/pbba.
TEST(LogFileTest, TheTestsLogIntoADirectoryOfTheirOwn) {
  const char* dir = std::getenv("PBBA_LOG_DIR");
  ASSERT_NE(dir, nullptr) << "PBBA_LOG_DIR is not set: this run writes /var/log/pbba of the "
                             "machine (ctest sets it for every test)";
  // rfind with position 0 can match only at the start, so it returns 0 exactly when dir begins
  // with "/var/". A "/var/" deeper in the path does not fail the test.
  EXPECT_NE(std::string(dir).rfind("/var/", 0), 0u) << dir;
}

TEST(LogHandleTest, IdsAreStablePerName) {
  uint32_t id = EvDebug::getLogId("ZNPBBA");
  EXPECT_NE(id, 0u);
  EXPECT_EQ(EvDebug::getLogId("ZNPBBA"), id);
  EXPECT_NE(EvDebug::getLogId("OTHER-LOG"), id);
}

TEST(LogHandleTest, HandsFormattedLinesToTheSink) {
  RecordingLogSink sink;
  // Declared after the sink it points to, so it is destroyed first and the sink outlives its
  // installation.
  ScopedLogSink installed(&sink);
  Handle handle("ZNPBBA");
  unsigned long flags = 0x1f;
  handle.log.DebugLvl("StorageManager::Initialize", 0, "Flags %#lx for [%s] %d", flags, "sdc", -3);
  handle.log.DebugLvl("CfgFileInterface::WriteToFile", 2, "plain");
  handle.log.Error("Disk::Disk", "Failed to extract UID for disk device [%s]", "/dev/sdb");
  // Two handles without a usable name: this one is never initialized, the next is given an id that
  // getLogId did not hand out here. Both lines must still arrive, under the log name "pbba".
  EvDebug unbound;
  unbound.DebugLvl("Free", 1, "unbound");
  EvDebug unknown;
  unknown.initialize(nullptr, 999999, 0, false, "");
  unknown.DebugLvl("Free", 1, "unknown id");

  // Five lines: two DebugLvl and one Error through handle, then one each from unbound and unknown.
  // The sink gets the text already formatted, with the level and the limits of 10 set by Handle
  // beside it.
  auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].logName, "ZNPBBA");
  EXPECT_EQ(lines[0].function, "StorageManager::Initialize");
  EXPECT_EQ(lines[0].level, 0);
  EXPECT_EQ(lines[0].message, "Flags 0x1f for [sdc] -3");
  EXPECT_EQ(lines[0].maxFileMiB, 10u);
  EXPECT_EQ(lines[0].maxFiles, 10u);
  EXPECT_EQ(lines[1].level, 2);
  EXPECT_EQ(lines[2].level, pbba::kLogErrorLevel);
  EXPECT_EQ(lines[2].message, "Failed to extract UID for disk device [/dev/sdb]");
  EXPECT_EQ(lines[3].logName, "pbba");
  EXPECT_EQ(lines[4].logName, "pbba");
}

TEST(LogHandleTest, LongMessagesAreWrittenWhole) {
  RecordingLogSink sink;
  ScopedLogSink installed(&sink);
  Handle handle("ZNPBBA");
  for (size_t size : {1023u, 1024u, 1025u, 300000u}) {
    std::string text(size, 'x');
    text.back() = 'E';
    // Drops the line of the previous size, so each pass expects exactly one.
    sink.Clear();
    handle.log.DebugLvl("F", 0, "<%s>", text.c_str());
    ASSERT_EQ(sink.Lines().size(), 1u);
    EXPECT_EQ(sink.Lines()[0].message, "<" + text + ">") << size;
  }
}

TEST(LogHandleTest, ABrokenSinkNeverReachesTheCaller) {
  pbba::test::ThrowingLogSink sink;
  ScopedLogSink installed(&sink);
  Handle handle("ZNPBBA");
  EXPECT_NO_THROW(handle.log.DebugLvl("F", 0, "%s", "x"));
  EXPECT_NO_THROW(handle.log.Error("F", "%d", 1));
}

TEST(LogHandleTest, RotationSettingsTravelWithTheLine) {
  RecordingLogSink sink;
  ScopedLogSink installed(&sink);
  // This handle is never initialized, so the settings must work without a log name. The size goes
  // 3, then 0, which is ignored, and the line carries 3 together with the 4 set between them.
  EvDebug log;
  log.setLogFileSize(3);
  log.setMaxVersion(4);
  log.setLogFileSize(0);  // 0 keeps the setting
  log.DebugLvl("F", 0, "x");
  ASSERT_EQ(sink.Lines().size(), 1u);
  EXPECT_EQ(sink.Lines()[0].maxFileMiB, 3u);
  EXPECT_EQ(sink.Lines()[0].maxFiles, 4u);
}

// ---------------------------------------------------------------- the file sink

TEST(LogFileTest, LineLayout) {
  // Neither logs nor logs/nested exists when the first line is written, so the sink has to make
  // both levels. The braces in the third message check that text already formatted is not taken as
  // a format again.
  TempDir dir;
  ScopedEnv env("PBBA_LOG_DIR", dir.Join("logs/nested"));
  Handle handle("LAYOUT");
  handle.log.DebugLvl("StorageManager::Initialize", 0, "Will use the prefix [%s]", "Lab");
  handle.log.Error("Disk::DumpParams", "Failed %d", 7);
  handle.log.DebugLvl("Path::Path", 2, "%s", "{} braces stay {0}");

  auto lines = Lines(ReadFile(LogFile(dir.Join("logs/nested"), "LAYOUT")));
  ASSERT_EQ(lines.size(), 3u);
  const std::string expected[] = {
      "[L0] StorageManager::Initialize: Will use the prefix [Lab]",
      "[ERR] Disk::DumpParams: Failed 7",
      "[L2] Path::Path: {} braces stay {0}",
  };
  // The time differs on each run, so SplitHead checks the head by its form and only the remainder
  // is compared with fixed text.
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string rest;
    EXPECT_TRUE(SplitHead(lines[i], &rest)) << lines[i];
    EXPECT_EQ(rest, expected[i]);
  }
}

TEST(LogFileTest, ManyHandlesShareOneFileAndLongLinesStayWhole) {
  TempDir dir;
  ScopedEnv env("PBBA_LOG_DIR", dir.path());
  // Held by pointer because each EvDebug was given the address of its neighbour instance; a vector
  // of plain Handles would move them as it grows.
  std::vector<std::unique_ptr<Handle>> handles;
  for (int i = 0; i < 300; ++i) handles.push_back(std::make_unique<Handle>("SHARED"));
  std::string big(200000, 'b');
  // One long line of 200000 bytes sits among 299 short ones. All are written from one thread, so
  // handle 7 must be found at index 7, and the total stays far below the 10 MiB limit, so no
  // rotated file appears in the listing.
  for (size_t i = 0; i < handles.size(); ++i) {
    handles[i]->log.DebugLvl("F", 0, "handle %zu %s", i, i == 7 ? big.c_str() : "");
  }
  EXPECT_EQ(Files(dir.path()),
            (std::vector<std::string>{"SHARED." + std::to_string(getpid()) + ".log"}));
  auto lines = Lines(ReadFile(LogFile(dir.path(), "SHARED")));
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_NE(lines[7].find("handle 7 " + big), std::string::npos);
}

TEST(LogFileTest, ConcurrentWritersKeepLinesIntact) {
  TempDir dir;
  ScopedEnv env("PBBA_LOG_DIR", dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread makes its own Handle, but the shared name leads them all to one file. The 4000
    // short lines stay well below the rotation size, so that file must hold every one.
    threads.emplace_back([t] {
      Handle handle("THREADS");
      for (int i = 0; i < 500; ++i)
        handle.log.DebugLvl("Worker::Run", 0, "thread %d line %d", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  auto lines = Lines(ReadFile(LogFile(dir.path(), "THREADS")));
  ASSERT_EQ(lines.size(), 8u * 500u);
  std::vector<int> next(8, 0);
  for (const std::string& line : lines) {
    std::string rest;
    ASSERT_TRUE(SplitHead(line, &rest)) << line;
    int thread = -1, number = -1;
    // The %c after the second number catches text run together from two lines: an intact line ends
    // there and sscanf returns 2, while any further character makes it 3.
    char tail = 0;
    ASSERT_EQ(
        sscanf(rest.c_str(), "[L0] Worker::Run: thread %d line %d%c", &thread, &number, &tail), 2)
        << line;
    // Guards the index into next below. Each entry holds the number expected from that thread, so
    // a lost, repeated or swapped line shows up as a mismatch.
    ASSERT_TRUE(thread >= 0 && thread < 8) << line;
    // Lines of one thread stay in the order it wrote them.
    EXPECT_EQ(number, next[static_cast<size_t>(thread)]++) << line;
  }
}

// One handle logged through from several threads at once, as the managers
// of one run ask the discovery they share.
TEST(LogFileTest, ThreadsSharingOneHandleKeepLinesIntact) {
  TempDir dir;
  ScopedEnv env("PBBA_LOG_DIR", dir.path());
  // Declared before the threads that capture it by reference and joined before it goes out of
  // scope. Unlike the test above, this one checks the total and the shape of the lines, not their
  // order.
  Handle shared("SHAREDHANDLE");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &shared] {
      for (int i = 0; i < 200; ++i)
        shared.log.DebugLvl("Explorer::Ask", 0, "thread %d line %d", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  auto lines = Lines(ReadFile(LogFile(dir.path(), "SHAREDHANDLE")));
  ASSERT_EQ(lines.size(), 4u * 200u);
  for (const std::string& line : lines) {
    std::string rest;
    ASSERT_TRUE(SplitHead(line, &rest)) << line;
    int thread = -1, number = -1;
    ASSERT_EQ(sscanf(rest.c_str(), "[L0] Explorer::Ask: thread %d line %d", &thread, &number), 2)
        << line;
  }
}

TEST(LogFileTest, EachProcessWritesItsOwnFile) {
  TempDir dir;
  ScopedEnv env("PBBA_LOG_DIR", dir.path());
  Handle handle("FORKED");
  handle.log.DebugLvl("F", 0, "parent before");
  // The parent has logged already, so the child starts with a copy of a handle in use. Its line
  // must still go to a file under its own process id, leaving the parent's file with just the
  // lines before and after.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    handle.log.DebugLvl("F", 0, "child");
    // _exit skips destructors and exit handlers, so the child neither cleans up the directory the
    // parent still reads nor carries on with the remaining tests.
    _exit(0);
  }
  int status = 0;
  // Waiting here makes sure the child has finished writing before its file is read.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  handle.log.DebugLvl("F", 0, "parent after");
  EXPECT_EQ(Lines(ReadFile(LogFile(dir.path(), "FORKED"))).size(), 2u);
  std::string childFile = dir.path() + "/FORKED." + std::to_string(child) + ".log";
  auto childLines = Lines(ReadFile(childFile));
  ASSERT_EQ(childLines.size(), 1u);
  EXPECT_NE(childLines[0].find("child"), std::string::npos);
}

// A command the library starts, from any thread, never holds a log file
// open: neither the first file nor the one rotation opens after it.
TEST(LogFileTest, CommandsNeverInheritTheLogFiles) {
  TempDir dir;
  ScopedEnv env("PBBA_LOG_DIR", dir.path());
  EvDebug log;
  log.initialize(nullptr, EvDebug::getLogId("INHERIT"), 0, false, "");
  log.setLogFileSize(1);
  log.setMaxVersion(2);
  log.DebugLvl("F", 0, "first");
  // /proc/self is the ls process itself, so the listing shows the descriptors ls was started with
  // and the paths they lead to. An inherited log file would appear as a path inside dir.
  auto childHolds = [&dir] {
    std::string out, err;
    EXPECT_EQ(DefaultCommandRunner()->Run({"ls", "-l", "/proc/self/fd"}, "", &out, &err), 0) << err;
    return out.find(dir.path()) != std::string::npos;
  };
  EXPECT_FALSE(childHolds());
  const std::string chunk(1000, 'r');
  // 1100 lines of over 1000 bytes come to more than 1 MiB (1048576 bytes) but less than 2 MiB, so
  // the file rotates exactly once and two files exist.
  for (int i = 0; i < 1100; ++i) log.DebugLvl("F", 0, "%s", chunk.c_str());
  ASSERT_EQ(Files(dir.path()).size(), 2u);
  EXPECT_FALSE(childHolds());
}

TEST(LogFileTest, RotatesAtTheSetSizeAndKeepsTheSetNumberOfFiles) {
  TempDir dir;
  ScopedEnv env("PBBA_LOG_DIR", dir.path());
  EvDebug log;
  log.initialize(nullptr, EvDebug::getLogId("ROTATE"), 0, false, "");
  log.setLogFileSize(1);
  log.setMaxVersion(3);
  std::string chunk(1000, 'r');
  // Over 5 MB in files of at most 1 MiB would fill more than the three allowed, so older ones must
  // have been dropped. What stays is the current file and the rotated .1 and .2, which sort before
  // it because digits come before 'l'.
  for (int i = 0; i < 5000; ++i) log.DebugLvl("F", 0, "%s", chunk.c_str());
  std::string pid = std::to_string(getpid());
  EXPECT_EQ(Files(dir.path()),
            (std::vector<std::string>{"ROTATE." + pid + ".1.log", "ROTATE." + pid + ".2.log",
                                      "ROTATE." + pid + ".log"}));
  for (const std::string& name : Files(dir.path())) {
    EXPECT_LE(ReadFile(dir.path() + "/" + name).size(), 1u << 20) << name;
  }
}

// Process ids that no running process has, from the top of the id range.
std::vector<pid_t> EndedPids(size_t count) {
  std::vector<pid_t> pids;
  for (pid_t pid = 4194000; pids.size() < count && pid > 1000; --pid) {
    // Signal 0 sends nothing and only asks whether the process exists. ESRCH is the one answer
    // that means it does not; EPERM would mean a process of another user. The search stops at id
    // 1000, so the list can be shorter than count and the caller has to check.
    if (kill(pid, 0) != 0 && errno == ESRCH) pids.push_back(pid);
  }
  return pids;
}

// However many processes have logged, the directory keeps the sets of the
// newest ended ones within a count and a byte budget, and never touches a
// running process's set or a file that is not a log set.
TEST(LogFileTest, SetsOfEndedProcessesArePrunedToTheNewest) {
  const uint64_t MiB = uint64_t{1} << 20;
  struct Case {
    const char* name;
    std::vector<uint64_t> sizes;  // one ended set each, newest first
    // In the last case the two newest sets take 200 MiB and stay. The third, reaching 300 MiB,
    // goes, and the fourth goes with it despite its 100 bytes: after the first set that does not
    // fit, nothing older is kept.
    size_t kept;                  // how many of the newest stay
  } cases[] = {
      {"few small sets", std::vector<uint64_t>(5, 100), 5},
      {"more sets than are kept", std::vector<uint64_t>(26, 100), 20},
      {"a large set ends the budget", {100 * MiB, 100 * MiB, 100 * MiB, 100}, 2},
  };
  // 26 is the size of the largest case, so every set gets a process id of its own.
  const std::vector<pid_t> pids = EndedPids(26);
  ASSERT_EQ(pids.size(), 26u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const time_t now = time(nullptr);
    // truncate gives an empty file its size without writing data, so the 100 MiB sets take almost
    // no disk space. The times are set last because truncate changes the modification time. A
    // failed ASSERT leaves only this lambda; the failure is recorded and the test runs on.
    auto make = [&](const std::string& file, uint64_t size, time_t age) {
      const std::string path = dir.Join(file);
      ASSERT_TRUE(pbba::test::WriteFile(path, ""));
      ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(size)));
      struct timespec times[2] = {{now - age, 0}, {now - age, 0}};
      ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    };
    // Each set is two files that share its size, 50 and 50 bytes for a set of 100. Set 0 is 100
    // and 105 seconds old, set 1 is 110 and 115, so the sets never overlap in age and the index is
    // also the order from newest to oldest.
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      const std::string set = "ZNPBBA." + std::to_string(pids[i]);
      make(set + ".log", c.sizes[i] / 2, static_cast<time_t>(100 + 10 * i));
      make(set + ".1.log", c.sizes[i] - c.sizes[i] / 2, static_cast<time_t>(105 + 10 * i));
    }
    // The oldest of all, but its process (init) runs.
    make("ZNPBBA.1.log", 100, 100000);
    // Names that lack a log name or a numeric process id. They are older than every ended set, so
    // pruning by age alone would remove them first.
    for (const char* other : {"notes.txt", "ZNPBBA.log", "ZNPBBA.x1.log", "1.log"}) {
      make(other, 10, 100000);
    }

    ScopedEnv env("PBBA_LOG_DIR", dir.path());
    Handle handle("ZNPBBA");
    // The only line logged in each case; the directory must be pruned by the time this call
    // returns.
    handle.log.DebugLvl("F", 0, "opens the file");

    std::vector<std::string> expected = {
        "1.log",         "ZNPBBA.1.log", "ZNPBBA.log",
        "ZNPBBA.x1.log", "notes.txt",    "ZNPBBA." + std::to_string(getpid()) + ".log"};
    for (size_t i = 0; i < c.kept; ++i) {
      expected.push_back("ZNPBBA." + std::to_string(pids[i]) + ".log");
      expected.push_back("ZNPBBA." + std::to_string(pids[i]) + ".1.log");
    }
    // Sorted as text, like the result of Files, since the entries were added by set and not by
    // name.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Files(dir.path()), expected);
  }
}

// The sink is chosen by the environment, then the registry; anything
// unknown means the files.
TEST(LogSinkChoiceTest, EnvironmentThenRegistryThenFiles) {
  pbba::test::MemoryRegistry registry;
  pbba::test::ScopedRegistry installed(&registry);
  struct Case {
    const char* env;       // nullptr: unset
    const char* registry;  // nullptr: no key
    const char* chosen;
  } cases[] = {
      {nullptr, nullptr, "file"},     {nullptr, "journal", "journal"}, {nullptr, "both", "both"},
      {"journal", "file", "journal"}, {"file", "journal", "file"},     {"", "journal", "journal"},
      {"syslog", "journal", "file"},  {nullptr, "JOURNAL", "file"},
  };
  // An empty variable counts as unset, so "" leaves the choice to the registry. An unknown one
  // does not: "syslog" gives the files even though the registry says "journal". Case matters too,
  // so "JOURNAL" is unknown.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " / " +
                 (c.registry ? c.registry : "(none)"));
    ScopedEnv env("PBBA_LOG_SINK", c.env ? c.env : "", c.env == nullptr);
    if (c.registry != nullptr) {
      registry.Set("Log", "sink", c.registry);
    } else {
      // All cases share one registry, so a case without a key must remove what another may have
      // left.
      registry.Erase("Log", "sink");
    }
    EXPECT_EQ(pbba::ChosenLogSinkName(), c.chosen);
  }
  // The journal sink takes lines whether or not a journal listens.
  pbba::LogLine line;
  line.function = "F";
  line.message = "to the journal";
  EXPECT_NO_THROW(pbba::LogSinkNamed("journal")->Write(line));
  EXPECT_NE(pbba::LogSinkNamed("journal"), pbba::LogSinkNamed("file"));
  // The sinks are compared by identity: an unknown name yields the very object that "file" does.
  EXPECT_EQ(pbba::LogSinkNamed("unknown"), pbba::LogSinkNamed("file"));
}

TEST(LogFileTest, UnwritableDirectoryDropsLines) {
  TempDir dir;
  ASSERT_TRUE(pbba::test::WriteFile(dir.Join("plain-file"), "x"));
  // Below a regular file no directory can be made, not even by root.
  ScopedEnv env("PBBA_LOG_DIR", dir.Join("plain-file/logs"));
  Handle handle("UNWRITABLE");
  // Two calls, so that both the first failure to open the file and a later line after it are
  // covered.
  EXPECT_NO_THROW(handle.log.DebugLvl("F", 0, "dropped %d", 1));
  EXPECT_NO_THROW(handle.log.Error("F", "dropped %d", 2));
  EXPECT_EQ(Files(dir.path()), (std::vector<std::string>{"plain-file"}));
}

}  // namespace
}  // namespace pbba::test
