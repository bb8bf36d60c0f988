// The process runner against real programs: output capture on both streams,
// standard input, exit statuses, and the shell quoting of command lines.
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <pbba/platform/ZnProcess.h>

#include "platform/ChildStart.h"
#include "support/PlatformFakes.h"
#include "support/TestUtil.h"

namespace {

using pbba::ShellQuote;

// A hung exchange would stop the whole binary; the alarm turns a deadlock
// into a failure that names itself.
class ProcessTest : public ::testing::Test {
 protected:
  // The alarm is armed afresh for each test, so the 120 seconds bound one test and not the whole
  // run. SIGALRM has no handler here, and its default action ends the process.
  void SetUp() override { alarm(120); }
  // Cancels the pending alarm. Without this it would go on ticking into tests that do not use this
  // fixture and could kill one of them.
  void TearDown() override { alarm(0); }
};

TEST_F(ProcessTest, DrainsLargeOutputOnBothStreamsAtOnce) {
  // Each stream gets more than a pipe buffer, written in alternation, so a
  // runner that reads one stream to its end before the other blocks forever.
  const std::string script =
      "i=0; while [ $i -lt 200 ]; do "
      "head -c 16384 /dev/zero | tr '\\0' o; head -c 16384 /dev/zero | tr '\\0' e >&2; "
      "i=$((i+1)); done";
  // Both strings start with old text, so the exact comparisons below also prove that the runner
  // replaces their content instead of appending to it.
  std::string out = "stale", err = "stale";
  int status = ZnProcess::run({"/bin/sh", "-c", script}, &out, &err);
  EXPECT_EQ(status, 0);
  // 200 rounds of 16384 bytes make 3,276,800 bytes per stream. Since each stream carries one
  // letter only, a byte that strays into the other string, or a lost chunk, breaks the comparison.
  EXPECT_EQ(out, std::string(200 * 16384, 'o'));
  EXPECT_EQ(err, std::string(200 * 16384, 'e'));
}

// A runaway output is drained to its end, so the program finishes, but
// only its first 64 MiB are kept.
TEST_F(ProcessTest, OutputBeyondTheBoundIsDrainedNotKept) {
  std::string out, err;
  // The shell runs echo only after head has ended, and head ends normally only if somebody keeps
  // reading its output. A runner that stopped reading at the bound would leave head blocked on a
  // full pipe, and the call would never return.
  EXPECT_EQ(
      ZnProcess::run({"/bin/sh", "-c", "head -c 70000000 /dev/zero; echo done >&2"}, &out, &err),
      0);
  // 64 MiB is 67,108,864 bytes, so 2,891,136 of the 70,000,000 bytes written are read and dropped.
  // The size must be exactly the bound, which rules out keeping a whole last chunk that crosses
  // it.
  EXPECT_EQ(out.size(), size_t{64} << 20);
  EXPECT_EQ(err, "done\n");
}

TEST_F(ProcessTest, FeedsLargeStandardInputWhileReadingOutput) {
  // cat echoes as it reads: feeding everything before reading would block
  // once both pipes are full.
  std::string input;
  // Numbered lines make every part of the input different, so a chunk that is lost, doubled or out
  // of order shows up. The loop stops at the first size of 4 MiB or more, far above what a pipe
  // holds.
  for (int i = 0; input.size() < 4 * 1024 * 1024; ++i) input += "line " + std::to_string(i) + "\n";
  std::string out, err;
  EXPECT_EQ(ZnProcess::run({"cat"}, &out, &err, input), 0);
  EXPECT_EQ(out.size(), input.size());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, some 4
  // MiB each. The size check before it gives the useful number.
  EXPECT_TRUE(out == input);
  EXPECT_EQ(err, "");

  // wc prints its count only at end of input, so this returns only if the runner closes its end of
  // the child's standard input after the last byte. The count of 2 is the letter and the line
  // feed.
  EXPECT_EQ(ZnProcess::run({"wc", "-c"}, &out, &err, "y\n"), 0);
  EXPECT_EQ(out, "2\n");
}

TEST_F(ProcessTest, ProgramThatIgnoresItsInputDoesNotHurtTheCaller) {
  // The child exits without reading; the write side sees a closed pipe and
  // must neither kill this process with SIGPIPE nor hang.
  std::string out, err;
  // 8 MiB cannot fit into the pipe, so the runner is still writing when the child goes away and
  // must meet the closed pipe. The failed write must not change the result: the status stays the
  // child's own, 0 here and 4 in the next call.
  EXPECT_EQ(ZnProcess::run({"true"}, &out, &err, std::string(8 * 1024 * 1024, 'x')), 0);
  EXPECT_EQ(ZnProcess::run({"/bin/sh", "-c", "exit 4"}, &out, &err, std::string(1 << 20, 'x')), 4);
}

// A normal exit gives its own code, and a death by signal gives 128 plus the signal number, as a
// shell reports it: SIGTERM is 15 and gives 143, SIGKILL is 9 and gives 137. The 127 comes from
// the shell, which starts but cannot find the named program.
TEST_F(ProcessTest, ExitStatuses) {
  struct Case {
    std::string script;
    int status;
  } cases[] = {
      {"exit 0", 0},          {"exit 3", 3},          {"exit 255", 255},
      {"kill -TERM $$", 143}, {"kill -KILL $$", 137}, {"no-such-program-pbba-x", 127},
  };
  for (const Case& c : cases) {
    std::string out, err;
    EXPECT_EQ(ZnProcess::system(c.script, &out, &err, 0, false), c.status) << c.script;
    // The same script with the shell named as the program. Here $$ is the shell that the runner
    // itself started, so the kill cases test how a signal death of the direct child is turned into
    // a number.
    EXPECT_EQ(ZnProcess::run({"/bin/sh", "-c", c.script}, &out, &err), c.status) << c.script;
  }
}

TEST_F(ProcessTest, ProgramThatCannotStartGives127AndAReason) {
  struct Case {
    std::vector<std::string> argv;
  } cases[] = {{{"no-such-program-pbba-x"}}, {{"/nonexistent/dir/prog", "arg"}}, {{"/etc"}}, {{}}};
  for (const Case& c : cases) {
    // The output starts filled and the error text starts empty, on purpose. A failed start must
    // still clear the first, and any text found in the second must come from the runner.
    std::string out = "stale", err;
    EXPECT_EQ(ZnProcess::run(c.argv, &out, &err), 127) << ShellQuote(c.argv);
    EXPECT_EQ(out, "") << ShellQuote(c.argv);
    EXPECT_NE(err, "") << ShellQuote(c.argv);
  }
}

// Runs each case with PATH set to its value and puts the old one back.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    const char* old = getenv("PATH");
    m_bHad = old != nullptr;
    if (m_bHad) m_sOld = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (m_bHad) {
      setenv("PATH", m_sOld.c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  bool m_bHad = false;
  std::string m_sOld;
};

// A script that says where it was started from.
bool WriteProgram(const std::string& path) {
  return pbba::test::WriteFile(path, "#!/bin/sh\necho \"$0\"\n") && chmod(path.c_str(), 0755) == 0;
}

TEST_F(ProcessTest, ProgramsAreFoundOnPathWhereverTheyAreNow) {
  pbba::test::TempDir first("pbba-path-a"), second("pbba-path-b");
  const std::string name = "pbba-path-probe";
  ScopedPath path(first.path() + ":" + second.path() + ":/usr/bin:/bin");
  auto says = [&](const std::vector<std::string>& argv) {
    std::string out, err;
    const int status = ZnProcess::run(argv, &out, &err);
    return std::to_string(status) + " " + out;
  };

  auto at = [](const std::string& path) { return "0 " + path + "\n"; };
  ASSERT_TRUE(WriteProgram(second.Join(name)));
  EXPECT_EQ(says({name}), at(second.Join(name)));
  EXPECT_EQ(says({name}), at(second.Join(name)));
  // Moved after it was first found: found where it is now.
  ASSERT_EQ(rename(second.Join(name).c_str(), first.Join(name).c_str()), 0);
  EXPECT_EQ(says({name}), at(first.Join(name)));
  // Gone altogether: the same failure as a program never found.
  ASSERT_EQ(unlink(first.Join(name).c_str()), 0);
  EXPECT_EQ(says({name}).substr(0, 4), "127 ");
  // Back again, and found again.
  ASSERT_TRUE(WriteProgram(second.Join(name)));
  EXPECT_EQ(says({name}), at(second.Join(name)));
  // A directory of that name ahead of it on PATH is passed over, as the
  // shell would.
  ASSERT_EQ(mkdir(first.Join(name).c_str(), 0755), 0);
  EXPECT_EQ(says({name}), at(second.Join(name)));
  // PATH itself changed: looked up on the new one.
  pbba::test::TempDir third("pbba-path-c");
  ASSERT_TRUE(WriteProgram(third.Join(name)));
  {
    ScopedPath other(third.path() + ":" + second.path());
    EXPECT_EQ(says({name}), at(third.Join(name)));
  }
  // A relative PATH element is searched as the C library does.
  ScopedPath relative(std::string("pbba-relative-dir:") + second.path());
  EXPECT_EQ(says({name}), at(second.Join(name)));
}

TEST_F(ProcessTest, ManyThreadsFindTheSameProgramsAtOnce) {
  pbba::test::TempDir dir("pbba-path-threads");
  ScopedPath path(dir.path() + ":/usr/bin:/bin");
  const std::vector<std::string> names = {"pbba-thread-a", "pbba-thread-b"};
  for (const std::string& name : names) ASSERT_TRUE(WriteProgram(dir.Join(name)));
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int run = 0; run < 4; ++run) {
        const std::string& name = names[(t + run) % names.size()];
        std::string out, err;
        if (ZnProcess::run({name}, &out, &err) == 0 && out == dir.Join(name) + "\n") ++found;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(found.load(), 32);
}

TEST_F(ProcessTest, WorksForACallerWithClosedStandardStreams) {
  // Daemons often run with 0, 1 and 2 closed; the pipes then get those
  // numbers. The check runs in a child so this process keeps its streams.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With 0, 1 and 2 free, the next descriptors opened take those numbers, because the system
    // hands out the lowest free one. The runner's pipe ends can then collide with the numbers the
    // child needs for its standard streams.
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    std::string out, err;
    // One script uses all three streams: cat copies the input to standard output, and echo writes
    // to standard error. A mix-up of any two descriptors changes at least one of the strings.
    int status = ZnProcess::run({"/bin/sh", "-c", "cat; echo e >&2"}, &out, &err, "fed\n");
    // The child has no standard streams left to report on, so its verdict travels in the exit
    // code. _exit skips the exit handlers and stdio buffers copied from the test process, which
    // would otherwise run or be flushed twice.
    _exit(status == 0 && out == "fed\n" && err == "e\n" ? 0 : 1);
  }
  int status = 0;
  // An alarm is not inherited across fork, so a child that hangs is caught by the parent's alarm
  // while it waits here.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ProcessTest, SystemGoesThroughTheShellAndRunDoesNot) {
  std::string out, err;
  EXPECT_EQ(ZnProcess::system("echo $((1+2)); echo warn >&2", &out, &err, 0, false), 0);
  EXPECT_EQ(out, "3\n");
  EXPECT_EQ(err, "warn\n");

  // Every word reaches echo as it stands: no arithmetic, no command separator, no command
  // substitution. echo joins its arguments with single spaces, which gives the line expected
  // below.
  EXPECT_EQ(ZnProcess::run({"echo", "$((1+2))", ";", "`id`"}, &out, &err), 0);
  EXPECT_EQ(out, "$((1+2)) ; `id`\n");
}

TEST_F(ProcessTest, OutputsAreReplacedAndMayBeDiscarded) {
  std::string out = "old output", err = "old error";
  EXPECT_EQ(ZnProcess::system("true", &out, &err, 0, false), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  // A null pointer for either stream means that the caller does not want the text. The exit status
  // must still come through, here 2.
  EXPECT_EQ(ZnProcess::system("echo out; echo err >&2; exit 2", nullptr, nullptr, 0, false), 2);
}

TEST_F(ProcessTest, PipeReadsLinesLikeFgets) {
  auto pipe = pbba::GetCommandRunner()->OpenPipe("printf 'first\\nsecond line\\nlast'; exit 5");
  ASSERT_NE(pipe, nullptr);
  // Eight bytes leave room for seven characters and the terminating NUL, as with fgets. The 12
  // characters of "second line" and its line feed therefore come in two pieces, "second " with
  // seven and "line" plus the line feed with five. "last" ends at end of file, without a line
  // feed.
  char buf[8];
  std::vector<std::string> pieces;
  while (pipe->ReadLine(buf, sizeof buf) != nullptr) pieces.push_back(buf);
  EXPECT_EQ(pieces, (std::vector<std::string>{"first\n", "second ", "line\n", "last"}));
  // Close gives the raw wait status, which has to be taken apart with WIFEXITED and WEXITSTATUS.
  // That differs from run and system, which return the plain code. A second Close has no process
  // left to wait for and gives -1.
  int status = pipe->Close();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
  EXPECT_EQ(pipe->Close(), -1);
}

// A password for the media configuration's server in the process's
// environment reaches no child: every way of starting one leaves out the
// libpq variables and keeps the rest.
TEST_F(ProcessTest, ChildrenGetNoLibPqVariables) {
  const struct {
    const char* name;
    const char* value;
  } vars[] = {{"PGPASSWORD", "TopSecret7x"},
              {"PGPASSFILE", "/root/.pgpass"},
              {"PGSERVICE", "media"},
              {"PBBA_PROCESS_TEST_KEPT", "kept"}};
  for (const auto& v : vars) ASSERT_EQ(setenv(v.name, v.value, 1), 0);
  std::string viaRun, viaShell, viaPipe, err;
  EXPECT_EQ(ZnProcess::run({"env"}, &viaRun, &err), 0) << err;
  EXPECT_EQ(ZnProcess::system("env", &viaShell, &err, 0, false), 0) << err;
  auto pipe = pbba::GetCommandRunner()->OpenPipe("env");
  ASSERT_NE(pipe, nullptr);
  char buf[4096];
  while (pipe->ReadLine(buf, sizeof buf) != nullptr) viaPipe += buf;
  EXPECT_EQ(pipe->Close(), 0);
  for (const auto& v : vars) unsetenv(v.name);
  for (const std::string* env : {&viaRun, &viaShell, &viaPipe}) {
    EXPECT_NE(("\n" + *env).find("\nPBBA_PROCESS_TEST_KEPT=kept\n"), std::string::npos) << *env;
    EXPECT_EQ(env->find("TopSecret7x"), std::string::npos) << *env;
    EXPECT_EQ(("\n" + *env).find("\nPG"), std::string::npos) << *env;
  }
}

// A word stays bare only if the shell would read it unchanged. A word with an equals sign is
// quoted because at the start of a line it would be an assignment, and an empty word becomes a
// pair of quotes, or it would vanish. A single quote cannot stand inside single quotes, so it's is
// closed, given an escaped quote, and opened again.
TEST(ShellQuoteTest, RendersPlainWordsBareAndQuotesTheRest) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  } cases[] = {
      {{"mkfs", "-t", "ext4", "/dev/sdc"}, "mkfs -t ext4 /dev/sdc"},
      {{"mount", "-o", "noatime,nobarrier", "user@host:/x%y+z"},
       "mount -o noatime,nobarrier user@host:/x%y+z"},
      {{"umount", "/DiskStorage/my disk"}, "umount '/DiskStorage/my disk'"},
      {{"echo", ""}, "echo ''"},
      {{"it's"}, "'it'\\''s'"},
      {{"a=b", "c"}, "'a=b' c"},
      {{"$HOME", "~", "*"}, "'$HOME' '~' '*'"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShellQuote(c.argv), c.line) << c.line;
  }
}

TEST_F(ProcessTest, HostileWordsRoundTripThroughTheShell) {
  const std::vector<std::string> words = {
      "",
      " ",
      "plain",
      "two words",
      "it's",
      "'",
      "''",
      "\"",
      "\\",
      "\\'",
      "$(touch /tmp/x)",
      "`id`",
      "a;b",
      "a|b",
      "a&b",
      "a>b",
      "<b",
      "*",
      "?",
      "[a]",
      "~",
      "~root",
      "{a,b}",
      "!",
      "#comment",
      "x=y",
      "-n",
      "--",
      "new\nline",
      "tab\there",
      "\x01\x7f",
      "\xc3\xa9t\xc3\xa9",
  };
  // printf reuses its format until the arguments run out, so every word comes back in brackets on
  // a line of its own. The brackets make empty and blank words visible. Words such as -n follow
  // the format and so are data, not options.
  std::vector<std::string> argv = {"printf", "[%s]\\n"};
  argv.insert(argv.end(), words.begin(), words.end());
  std::string expected;
  for (const std::string& word : words) expected += "[" + word + "]\n";

  std::string out, err;
  EXPECT_EQ(ZnProcess::system(ShellQuote(argv), &out, &err, 0, false), 0) << err;
  EXPECT_EQ(out, expected);

  // The same words as the command's own name and in an assignment position.
  for (const std::string& word : words) {
    // The argument after the script of sh -c becomes $0 inside it, so the word passes through two
    // shells: the one that parses the quoted line and the one that prints it. printf adds no line
    // feed, hence the output equals the word exactly.
    EXPECT_EQ(ZnProcess::system(ShellQuote({"/bin/sh", "-c", "printf %s \"$0\"", word}), &out, &err,
                                0, false),
              0)
        << ShellQuote({word});
    EXPECT_EQ(out, word) << ShellQuote({word});
  }
}

TEST_F(ProcessTest, FacadeGoesThroughTheInstalledRunner) {
  pbba::test::RecordingCommandRunner runner;
  // Declared after the runner, so it goes out of scope first and the installed pointer does not
  // outlive the object it points to.
  pbba::test::ScopedCommandRunner installed(&runner);
  runner.On("mkfs ", {0, "made\n", ""});
  std::string out, err;
  EXPECT_EQ(ZnProcess::run({"mkfs", "-t", "ext4", "/dev/sdc"}, &out, &err, "y\n"), 0);
  EXPECT_EQ(out, "made\n");
  // No answer was set for this command, and the recording runner then reports success. No program
  // is started for either call, so the device and mount point named here need not exist.
  EXPECT_EQ(ZnProcess::system("umount /x", &out, &err, 0, false), 0);
  auto calls = runner.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The two entry points stay distinguishable behind the facade: run hands over its separate words
  // and the input text, while system hands over one unsplit command line of the shell kind.
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"mkfs", "-t", "ext4", "/dev/sdc"}));
  EXPECT_EQ(calls[0].stdinText, "y\n");
  EXPECT_EQ(calls[1].kind, pbba::test::CommandKind::kShell);
  EXPECT_EQ(calls[1].commandLine, "umount /x");
}

}  // namespace

namespace {

using pbba::CommandKind;

// A program at dir/name that runs script.
std::string FakeProgram(const pbba::test::TempDir& dir, const std::string& name,
                        const std::string& script) {
  // The name matters to the callers: the time limit is chosen by the last path component, so a
  // script called mount gets the limit for mounts.
  const std::string path = dir.Join(name);
  EXPECT_TRUE(pbba::test::WriteFile(path, "#!/bin/sh\n" + script + "\n"));
  EXPECT_EQ(0, chmod(path.c_str(), 0755));
  return path;
}

int64_t ElapsedMs(const struct timespec& since) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond part may be negative, and the seconds make up for it. From 1.9 s to 2.1 s the
  // sum is 1000 - 800 = 200 ms. The monotonic clock keeps changes of the wall clock out of the
  // result.
  return (int64_t{now.tv_sec} - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// Only the file name of argv[0] counts, without its directory. mkfs also matches with a dot and a
// suffix, as in mkfs.xfs, while mkfsx and mountpoint merely start alike and stay kOther. A mount
// inside a shell script is kOther too, since the program started is the shell.
TEST(CommandTimeoutTest, KindComesFromTheProgramsFileName) {
  struct Case {
    std::vector<std::string> argv;
    CommandKind kind;
  } cases[] = {
      {{"mkfs", "-t", "ext4", "/dev/sdc"}, CommandKind::kMkfs},
      {{"/sbin/mkfs.xfs", "/dev/sdc"}, CommandKind::kMkfs},
      {{"mount", "-t", "ext4"}, CommandKind::kMount},
      {{"/usr/bin/mount"}, CommandKind::kMount},
      {{"umount", "/DiskStorage/sdc"}, CommandKind::kUmount},
      {{"mountpoint", "/x"}, CommandKind::kOther},
      {{"mkfsx"}, CommandKind::kOther},
      {{"/bin/sh", "-c", "mount /x"}, CommandKind::kOther},
      {{}, CommandKind::kOther},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pbba::KindOfCommand(c.argv), c.kind) << ShellQuote(c.argv);
  }
}

TEST(CommandTimeoutTest, SecondsComeFromTheRegistryElseTheDefaults) {
  pbba::test::MemoryRegistry registry;
  pbba::test::ScopedRegistry installed(&registry);
  EXPECT_EQ(pbba::CommandTimeoutSeconds(CommandKind::kMkfs), 3600u);
  EXPECT_EQ(pbba::CommandTimeoutSeconds(CommandKind::kMount), 600u);
  EXPECT_EQ(pbba::CommandTimeoutSeconds(CommandKind::kUmount), 600u);
  EXPECT_EQ(pbba::CommandTimeoutSeconds(CommandKind::kOther), 600u);
  struct Case {
    const char* value;
    unsigned seconds;
  } cases[] = {
      {"30", 30}, {"0", 0}, {"", 600}, {"-5", 600}, {"10s", 600}, {" 7", 600}, {"9999999999", 600},
  };
  for (const Case& c : cases) {
    // Only a plain decimal number that fits is taken, and 0 counts as a number. Empty, signed,
    // suffixed and blank-led text, and 9999999999, which exceeds 32 bits, all fall back to 600.
    // The umount check shows that one key does not affect another kind.
    registry.Set("Timeouts", "mount", c.value);
    EXPECT_EQ(pbba::CommandTimeoutSeconds({"mount", "/x"}), c.seconds) << "[" << c.value << "]";
    EXPECT_EQ(pbba::CommandTimeoutSeconds(CommandKind::kUmount), 600u) << "[" << c.value << "]";
  }
}

// A program that does not finish in time is killed and reported as such;
// one that finishes in time is not touched, and 0 lifts the limit.
TEST_F(ProcessTest, ProgramPastItsTimeOutIsKilled) {
  pbba::test::TempDir dir;
  pbba::test::MemoryRegistry registry;
  pbba::test::ScopedRegistry installed(&registry);
  registry.Set("Timeouts", "mount", "1");
  registry.Set("Timeouts", "mkfs", "1");
  registry.Set("Timeouts", "umount", "0");
  registry.Set("Timeouts", "other", "1");
  // exec puts sleep in the place of the shell, so the process that the runner started is the one
  // that hangs. The line echoed first checks that output from before the kill is kept.
  const std::string hangingMount = FakeProgram(dir, "mount", "echo started; exec sleep 30");
  // Reading a line first proves that the input was delivered before the program began to hang.
  const std::string hangingMkfs = FakeProgram(dir, "mkfs.ext4", "read answer; exec sleep 30");
  // The limit is 1 s for mount and for other programs alike, so this script has a limit but ends
  // well within it.
  const std::string quickMount = FakeProgram(dir, "sub-mount", "exit 3");
  ASSERT_EQ(0, mkdir(dir.Join("bin").c_str(), 0755));
  // It lives in a directory of its own so that its file name is exactly umount, the kind whose
  // limit is 0. Its 2 s run would exceed the 1 s given to the other kinds, and it must still end
  // normally.
  const std::string slowUmount = FakeProgram(dir, "bin/umount", "sleep 2; echo done");
  struct Case {
    std::vector<std::string> argv;
    std::string input;
    int status;
    std::string out;
    std::string errEnd;
    // The lower bound of 900 ms leaves some slack below the 1 s limit, and 8000 ms is far below
    // the 30 s sleeps. The background case has 2900 ms, just under its 3 s sleep, to prove that
    // the runner did not simply wait for that program to release the output.
    int64_t atLeastMs;
    int64_t atMostMs;
  } cases[] = {
      {{hangingMount, "-t", "ext4"},
       "",
       pbba::kCommandTimedOut,
       "started\n",
       hangingMount + ": timed out after 1 s and was killed\n",
       900,
       8000},
      {{hangingMkfs, "/dev/sdc"},
       "y\n",
       pbba::kCommandTimedOut,
       "",
       hangingMkfs + ": timed out after 1 s and was killed\n",
       900,
       8000},
      {{"sleep", "30"},
       "",
       pbba::kCommandTimedOut,
       "",
       "sleep: timed out after 1 s and was killed\n",
       900,
       8000},
      // Exited, but a program it left behind holds its output open.
      {{"/bin/sh", "-c", "sleep 3 & exit 0"},
       "",
       pbba::kCommandTimedOut,
       "",
       "/bin/sh: timed out after 1 s and was killed\n",
       900,
       2900},
      {{quickMount}, "", 3, "", "", 0, 900},
      {{slowUmount}, "", 0, "done\n", "", 1900, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ShellQuote(c.argv));
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::string out, err;
    EXPECT_EQ(ZnProcess::run(c.argv, &out, &err, c.input), c.status);
    const int64_t took = ElapsedMs(start);
    EXPECT_GE(took, c.atLeastMs);
    EXPECT_LE(took, c.atMostMs);
    EXPECT_EQ(out, c.out);
    // Compares only the tail, as a program may have written errors of its own before the runner's
    // line. The min keeps the start position from wrapping below zero when the text is shorter
    // than expected. An empty errEnd puts no condition on the text.
    EXPECT_EQ(err.substr(err.size() - std::min(err.size(), c.errEnd.size())), c.errEnd);
  }
}

}  // namespace

// An unmount waits for the children whose start was under way when it
// asked (they hold copies of every descriptor until they execute their
// program), and only for those: a start begun later does not hold it up.
TEST(ChildStartTest, AwaitingWaitsForTheStartsUnderWayOnly) {
  std::promise<void> held, release;
  std::thread starter([&] {
    const pbba::detail::ChildStart starting;
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  std::atomic<bool> awaited{false};
  std::thread waiter([&] {
    pbba::detail::AwaitChildrenBeingStarted();
    awaited = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(awaited) << "returned while a start was under way";
  {
    const pbba::detail::ChildStart later;
    release.set_value();
    starter.join();
    // The waiter returns although `later` is still under way.
    for (int i = 0; i < 2000 && !awaited; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(awaited);
  }
  waiter.join();
  pbba::detail::AwaitChildrenBeingStarted();  // nothing under way: at once
}
