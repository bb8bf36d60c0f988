// The shared test doubles: they stand in for the platform in every other
// area's tests, so they must behave like what they replace.
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/PlatformFakes.h"

namespace {

using pbba::test::CommandKind;
using pbba::test::CommandResult;
using pbba::test::RecordingCommandRunner;

TEST(RecordingCommandRunnerTest, RecordsEveryKindOfCall) {
  RecordingCommandRunner runner;
  std::string out, err;
  // The option "a b" is a single argument with a space in it. The recorded line must quote it, or
  // it would read as two arguments.
  runner.Run({"mount", "-t", "ext4", "-o", "a b", "/dev/sdc", "/x"}, "", &out, &err);
  runner.RunShell("umount /x", &out, &err);
  runner.OpenPipe("multipathd");
  auto calls = runner.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, CommandKind::kRun);
  EXPECT_EQ(calls[0].commandLine, "mount -t ext4 -o 'a b' /dev/sdc /x");
  EXPECT_EQ(calls[1].kind, CommandKind::kShell);
  EXPECT_EQ(calls[2].kind, CommandKind::kPipe);
  // All three kinds of call share one list in call order, so a test can check the sequence across
  // them.
  EXPECT_EQ(runner.CommandLines(), (std::vector<std::string>{"mount -t ext4 -o 'a b' /dev/sdc /x",
                                                             "umount /x", "multipathd"}));
  runner.ClearCalls();
  EXPECT_TRUE(runner.Calls().empty());
}

TEST(RecordingCommandRunnerTest, FirstMatchingRuleAnswersAndOnceRulesAreUsedUp) {
  RecordingCommandRunner runner;
  // A result is given as exit status, standard output, standard error. This rule comes first and
  // is used up by one call, so the second mount falls through to the rule below.
  runner.On("mount ", {32, "", "mount: busy\n"}, /*once=*/true);
  runner.On("mount ", {0, "ok\n", ""});
  // A predicate can look at more than the command line: this one matches on the text sent to
  // standard input, whatever the program is.
  runner.OnCall([](const pbba::test::CommandCall& call) { return call.stdinText == "y\n"; },
                {1, "", "mkfs failed\n"});
  runner.SetDefaultResult({7, "default\n", ""});

  // The last step also pins down how text rules match: "umount /x" contains "mount ", but does not
  // start with it, and must get the default result 7 and not the mount answer.
  struct Step {
    std::vector<std::string> argv;
    std::string stdinText;
    int status;
    std::string out, err;
  } steps[] = {
      {{"mount", "/dev/sdc", "/x"}, "", 32, "", "mount: busy\n"},
      {{"mount", "/dev/sdc", "/x"}, "", 0, "ok\n", ""},
      {{"mkfs", "-t", "ext4", "/dev/sdc"}, "y\n", 1, "", "mkfs failed\n"},
      {{"umount", "/x"}, "", 7, "default\n", ""},
  };
  for (const Step& step : steps) {
    // Filled beforehand so that an empty expected output proves the runner overwrote the string,
    // not merely left it alone.
    std::string out = "stale", err = "stale";
    EXPECT_EQ(runner.Run(step.argv, step.stdinText, &out, &err), step.status)
        << pbba::ShellQuote(step.argv);
    EXPECT_EQ(out, step.out) << pbba::ShellQuote(step.argv);
    EXPECT_EQ(err, step.err) << pbba::ShellQuote(step.argv);
  }
}

TEST(RecordingCommandRunnerTest, UnscriptedCallsGoToTheForwardTarget) {
  // With a forward target, a call that no rule matches really runs on this machine, so the
  // commands below are harmless ones.
  RecordingCommandRunner runner(pbba::DefaultCommandRunner());
  runner.On("false-but-scripted", {0, "scripted\n", ""});
  std::string out, err;
  // The result is the plain exit code 3, not a wait status that would still need decoding.
  EXPECT_EQ(runner.RunShell("echo real; exit 3", &out, &err), 3);
  EXPECT_EQ(out, "real\n");
  EXPECT_EQ(runner.RunShell("false-but-scripted", &out, &err), 0);
  EXPECT_EQ(out, "scripted\n");
  EXPECT_EQ(runner.Run({"printf", "%s", "x y"}, "", &out, &err), 0);
  EXPECT_EQ(out, "x y");
  // Forwarded calls are recorded too: two went to the real runner and one was answered by the
  // rule.
  EXPECT_EQ(runner.Calls().size(), 3u);
}

// The scripted pipe and a real popen pipe must hand out the same pieces:
// discovery parses whatever fgets gives it.
TEST(RecordingCommandRunnerTest, ScriptedPipeReadsLikeARealOne) {
  // The text covers the awkward cases for line reading: an empty line, a line longer than the
  // small buffers, and an end without a newline.
  const std::string text = "alpha\n\nbravo charlie delta\necho";
  RecordingCommandRunner scripted;
  scripted.On("printf", {3, text, ""});
  // The '%s' format prints the text untouched, and the exit code matches the 3 given to the
  // scripted rule.
  std::string command = "printf '%s' " + pbba::ShellQuoteWord(text) + "; exit 3";
  // As with fgets, one byte of the size goes to the terminating zero. Size 2 hands out single
  // characters, size 5 splits "alpha\n" into "alph" and "a\n", and 4096 returns whole lines with
  // their newlines.
  for (int size : {2, 5, 4096}) {
    auto real = pbba::DefaultCommandRunner()->OpenPipe(command);
    auto fake = scripted.OpenPipe(command);
    ASSERT_NE(real, nullptr);
    ASSERT_NE(fake, nullptr);
    std::vector<std::string> realPieces, fakePieces;
    std::vector<char> buf(static_cast<size_t>(size));
    while (real->ReadLine(buf.data(), size) != nullptr) realPieces.push_back(buf.data());
    while (fake->ReadLine(buf.data(), size) != nullptr) fakePieces.push_back(buf.data());
    EXPECT_EQ(fakePieces, realPieces) << "buffer " << size;
    // Close gives a wait status as pclose does, so the exit code has to be taken out with
    // WEXITSTATUS.
    int realStatus = real->Close(), fakeStatus = fake->Close();
    EXPECT_EQ(WEXITSTATUS(fakeStatus), WEXITSTATUS(realStatus));
    EXPECT_EQ(WEXITSTATUS(fakeStatus), 3);
    // Once closed, the fake must report an error on a second Close and the end of input on a read.
    EXPECT_EQ(fake->Close(), -1);
    EXPECT_EQ(fake->ReadLine(buf.data(), size), nullptr);
  }
  // The fourth field makes the start itself fail: the caller gets a null pipe, as opposed to a
  // pipe that opens and yields nothing.
  scripted.On("unstartable", {0, "", "", true});
  EXPECT_EQ(scripted.OpenPipe("unstartable"), nullptr);
}

TEST(RegistryFakesTest, FaultingRegistryHidesKeysOrEverything) {
  pbba::test::MemoryRegistry memory;
  memory.Set("Ferrand", "a", "1");
  memory.Set("Ferrand", "b", "2");
  pbba::test::FaultingRegistry faulting(&memory);
  faulting.HideKey("Ferrand", "b");
  std::string value;
  EXPECT_TRUE(faulting.GetString("Ferrand", "a", &value));
  EXPECT_EQ(value, "1");
  EXPECT_FALSE(faulting.GetString("Ferrand", "b", &value));
  faulting.SetFailing(true);
  EXPECT_FALSE(faulting.GetString("Ferrand", "a", &value));
  // Erased in the underlying registry while the wrapper is failing. The miss after failing is
  // switched off shows that reads go through to the live registry and not to values kept from
  // earlier.
  memory.Erase("Ferrand", "a");
  faulting.SetFailing(false);
  EXPECT_FALSE(faulting.GetString("Ferrand", "a", &value));
}

TEST(MountTableFakesTest, FaultingReaderMakesChosenTablesUnreadable) {
  pbba::test::MemoryMountTableReader memory;
  memory.SetTable("/etc/mtab", {pbba::test::MakeMntInfo("/dev/sdc", "/x", "ext4")});
  memory.SetTable("/etc/fstab", {});
  pbba::test::FaultingMountTableReader faulting(&memory);
  faulting.SetUnreadable("/etc/mtab");
  std::list<ZnMntInfo> entries;
  EXPECT_EQ(faulting.Parse("/etc/mtab", &entries), -1);
  // An empty table is a successful parse with no entries, unlike the -1 for an unreadable one.
  EXPECT_EQ(faulting.Parse("/etc/fstab", &entries), 0);
  faulting.SetUnreadable("/etc/mtab", false);
  EXPECT_EQ(faulting.Parse("/etc/mtab", &entries), 0);
  EXPECT_EQ(entries.size(), 1u);
  // Only two reads arrive although Parse ran three times: the failed one was stopped in the
  // wrapper and never reached the reader behind it.
  EXPECT_EQ(memory.Reads(), (std::vector<std::string>{"/etc/fstab", "/etc/mtab"}));
}

TEST(BlockDevFakesTest, ScriptedContentAndForwarding) {
  pbba::test::FakeBlockDevProbe inner;
  pbba::BlockDevContent ext4;
  ext4.readable = true;
  ext4.type = "ext4";
  inner.SetContent("/dev/sdc", ext4);
  // The outer probe answers what it has been given itself and passes other devices on to the inner
  // one.
  pbba::test::FakeBlockDevProbe outer(&inner);
  pbba::BlockDevContent unreadable;
  unreadable.error = "cannot read: Input/output error";
  outer.SetContent("/dev/sdd", unreadable);

  EXPECT_FALSE(outer.ProbeContent("/dev/sdd").readable);
  EXPECT_EQ(outer.ProbeContent("/dev/sdc").type, "ext4");
  // Neither probe knows this device, and the fake then reports a readable blank one; a test that
  // wants a failure has to script it, as for /dev/sdd.
  pbba::BlockDevContent blank = outer.ProbeContent("/dev/sde");
  EXPECT_TRUE(blank.readable);
  EXPECT_EQ(blank.type, "");
  // The outer probe lists each request in order, including those it forwarded.
  EXPECT_EQ(outer.ContentProbes(), (std::vector<std::string>{"/dev/sdd", "/dev/sdc", "/dev/sde"}));
}

TEST(ScopedSeamTest, RestoresWhatWasInstalledBefore) {
  pbba::CommandRunner* original = pbba::GetCommandRunner();
  // The test relies on starting with the default runner in place, so a runner left installed by an
  // earlier test would show up here.
  EXPECT_EQ(original, pbba::DefaultCommandRunner());
  RecordingCommandRunner outer, inner;
  {
    // Each scope remembers the runner it replaced and puts that one back, not the default, which
    // is why scopes have to end in reverse order, as nested blocks do.
    pbba::test::ScopedCommandRunner a(&outer);
    EXPECT_EQ(a.previous(), original);
    EXPECT_EQ(pbba::GetCommandRunner(), &outer);
    {
      pbba::test::ScopedCommandRunner b(&inner);
      EXPECT_EQ(b.previous(), &outer);
      EXPECT_EQ(pbba::GetCommandRunner(), &inner);
    }
    EXPECT_EQ(pbba::GetCommandRunner(), &outer);
  }
  EXPECT_EQ(pbba::GetCommandRunner(), original);
  // Setting null selects the default runner again, and the call returns the runner that was
  // installed until then.
  EXPECT_EQ(pbba::SetCommandRunner(nullptr), original);
  EXPECT_EQ(pbba::GetCommandRunner(), original);
}

}  // namespace
