// What a new user meets first on the pbba command, inside the sandbox: a
// mistake is named with its cause and the status says which kind it was
// (2 the command line, 1 the operation), --json prints one document whatever
// went wrong, and nothing is staged or created for a device that is not
// there.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/pbba_run.h"
#include "e2e/harness.h"
#include "support/TestUtil.h"

namespace {

using nlohmann::json;
using pbba::test::PbbaResult;
using ::testing::HasSubstr;
using ::testing::Not;

// The uid Linux systems conventionally give to nobody, used here to run pbba without root.
constexpr int kNobody = 65534;

// kNone leaves the media database uninitialised, for the cases about what is said before pbba
// media init.
enum class Media { kNone, kReady };

// Rows are filled by position, so one that needs a late field must spell out those before it: a
// row ending in "", true, false sets json and simulate, and keeps media at kReady.
struct Case {
  const char* name;
  std::vector<std::string> args;
  int status;
  // An empty string is found in any output, so such a row checks the status without asking for a
  // message.
  const char* says;        // in standard error, or in the JSON document's message
  const char* mustNotSay;  // "" for nothing
  bool json = false;       // the output must be exactly one JSON document
  bool simulate = true;    // --simulate the one-disk appliance
  Media media = Media::kReady;
  int asUser = -1;
};

// Each case runs against its own directory made by Fresh(). Run() keeps the last command line in
// args_, and Why() puts it beside the result in failure messages.
class CliFirstHour : public pbba::e2e::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A skip raised in the base SetUp() returns only from that function, so it has to be tested
    // for here before going on.
    if (IsSkipped()) return;
    if (!pbba::test::PbbaBuilt()) GTEST_SKIP() << "pbba is not built";
  }

  // A fresh set of directories, an appliance description and (kReady) a
  // media configuration holding node1; returns the global options.
  std::vector<std::string> Fresh(bool simulate, Media media, bool addNode = true) {
    const std::string dir = NewTempDir("first");
    // The extra braces around the disk make "disks" an array of one object; without them it would
    // be the object itself.
    json appliance = {{"bios_serial", "FIRST-HOUR"},
                      {"disks", {{{"path", "/dev/sda"}, {"address", "0:0:0:0"}}}}};
    // The descriptions are written whether or not simulate is set, since rows that pass their own
    // --simulate reach two of them through @DIR@.
    EXPECT_TRUE(pbba::test::WriteFile(dir + "/appliance.json", appliance.dump()));
    // Mistakes a hand-written description holds: a number for a path, a
    // misspelt key.
    EXPECT_TRUE(pbba::test::WriteFile(dir + "/wrong-type.json",
                                      R"({"disks": [{"path": "/dev/sdb"}, {"path": 3}]})"));
    EXPECT_TRUE(pbba::test::WriteFile(dir + "/misspelt.json",
                                      R"({"volumes": [{"name": "mpatha", "pahts": []}]})"));
    // Run(const Case&) reads dir_ to expand @DIR@, so it must hold the directory of the latest
    // call.
    dir_ = dir;
    // The state paths all lie under dir, so cases share no configuration. --node names node1 even
    // when the steps below do not register it.
    std::vector<std::string> globals = {"--current",         dir + "/current", "--last-known",
                                        dir + "/last_known", "--delta",        dir + "/delta",
                                        "--error-dir",       dir + "/errors",  "--media-db",
                                        dir + "/media.db",   "--node",         "node1"};
    if (simulate) globals.insert(globals.end(), {"--simulate", dir + "/appliance.json"});
    if (media == Media::kReady) {
      // The order matters: media commands are refused until media init has run, as the table below
      // checks.
      std::vector<std::vector<std::string>> steps = {{"media", "init"}, {"media", "server", "v"}};
      if (addNode) steps.push_back({"media", "add-node", "node1"});
      // Each step is taken by value because the global options are inserted in front of its
      // subcommand.
      for (std::vector<std::string> step : steps) {
        step.insert(step.begin(), globals.begin(), globals.end());
        EXPECT_EQ(pbba::test::RunPbba(step).status, 0);
      }
    }
    return globals;
  }

  // Overwrites args_, so Why() describes a result correctly only until the next Run().
  PbbaResult Run(const std::vector<std::string>& globals, const std::vector<std::string>& args,
                 int asUser = -1) {
    args_ = globals;
    args_.insert(args_.end(), args.begin(), args.end());
    return pbba::test::RunPbba(args_, {}, "", asUser);
  }

  // "@DIR@" in an argument stands for the case's own directory.
  PbbaResult Run(const Case& c) {
    // Fresh() has to come first, because it sets the dir_ used in the replacement below.
    const std::vector<std::string> globals = Fresh(c.simulate, c.media);
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      // Only a leading @DIR@ is replaced, and substr(5) drops its five characters:
      // "@DIR@/misspelt.json" becomes dir_ + "/misspelt.json".
      if (a.rfind("@DIR@", 0) == 0) a = dir_ + a.substr(5);
    }
    return Run(globals, args, c.asUser);
  }

  std::string Why(const PbbaResult& r) const { return pbba::test::Describe(args_, r); }

  // Gives one mount point per line, as a device may be mounted in several places, and an empty
  // string when findmnt finds none. Callers therefore look for a path within the result.
  static std::string Mounts(const std::string& device) {
    std::string out;
    pbba::e2e::RunHost({"findmnt", "-n", "-o", "TARGET", "--source", device}, &out);
    return out;
  }

  // Runs every case and checks its status, what it says and that nothing
  // was staged for the missing device.
  void Check(const std::vector<Case>& cases) {
    // Failures here are not fatal, so one run reports on all the rows.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      PbbaResult r = Run(c);
      const std::string why = Why(r);
      EXPECT_EQ(r.status, c.status) << why;
      std::string said = r.err;
      if (c.json) {
        json j;
        try {
          // The parser rejects text after the first value, so a stray note or a second document on
          // standard output fails the row.
          j = json::parse(r.out);
        } catch (const std::exception& e) {
          ADD_FAILURE() << "not one JSON document: " << e.what() << "\n" << why;
          continue;
        }
        // A document without "ok" reads as true, so a failing command that omits the field is
        // caught.
        EXPECT_EQ(j.value("ok", true), c.status == 0) << why;
        // With --json the message is looked for in the document in place of standard error; a
        // missing one becomes "" and fails any row that expects text.
        said = j.value("message", "");
      }
      EXPECT_THAT(said, HasSubstr(c.says)) << why;
      // The empty string must be skipped, since every output contains it and Not(HasSubstr(""))
      // would always fail. Both streams are searched, so the text cannot slip out on the other
      // one.
      if (*c.mustNotSay) {
        EXPECT_THAT(r.out + r.err, Not(HasSubstr(c.mustNotSay))) << why;
      }
      // Nothing is staged or created for a device that is not there.
      EXPECT_FALSE(pbba::test::Exists("/DiskStorage/pbba-none_Staging")) << why;
    }
  }

  std::vector<std::string> args_;
  std::string dir_;
};

TEST_F(CliFirstHour, EveryMistakeIsNamedWithItsCauseAndItsStatus) {
  // Rows that pass their own --simulate turn simulate off, so that the option is given once. In
  // the --instance row "plan" is the option's value, and the command to be run is media show.
  const std::vector<Case> cases = {
      {"unknown command, nearest named",
       {"provisoin", "/dev/sdb"},
       2,
       "unknown command \"provisoin\"; did you mean \"provision\"?",
       "A subcommand is required"},
      {"unknown media command",
       {"media", "shwo"},
       2,
       "pbba media: unknown command \"shwo\"; did you mean \"show\"?",
       ""},
      {"an unknown word far from every command",
       {"frobnicate"},
       2,
       "unknown command \"frobnicate\" (commands: discover, plan,",
       "did you mean"},
      {"a value is not a command",
       {"--instance", "plan", "media", "show"},
       0,
       "",
       "unknown command"},
      {"usage error as JSON", {"--json", "plan", "/dev/sdb"}, 2, "--role is required", "", true},
      {"unknown command as JSON", {"--json", "discver"}, 2, "did you mean \"discover\"?", "", true},
      {"registry file that does not exist",
       {"--registry", "/nonexistent/r.ini", "media", "show"},
       2,
       "/nonexistent/r.ini",
       ""},
      {"unreadable appliance description as JSON",
       {"--json", "--simulate", "/nonexistent/a.json", "discover"},
       1,
       "cannot read",
       "",
       true,
       false},
      {"plan of a missing device",
       {"plan", "/dev/pbba-none", "--role", "ddb"},
       1,
       "no such device: /dev/pbba-none",
       "error record"},
      {"provision of a missing device",
       {"provision", "/dev/pbba-none", "--role", "datapath", "--yes"},
       1,
       "no such device: /dev/pbba-none",
       ""},
      {"mount-stamped of a missing device",
       {"--json", "mount-stamped", "/dev/pbba-none"},
       1,
       "no such device: /dev/pbba-none",
       "",
       true},
      {"a file is not a block device",
       {"plan", "/etc/hostname", "--role", "ddb"},
       1,
       "/etc/hostname is not a block device",
       ""},
      {"media show before media init",
       {"media", "show"},
       1,
       "pbba media init",
       "",
       false,
       true,
       Media::kNone},
      {"media add-node before media init",
       {"--json", "media", "add-node", "n2"},
       1,
       "pbba media init",
       "",
       true,
       true,
       Media::kNone},
      {"a first discover is no error", {"discover"}, 0, "", "note: error"},
      {"the shipped example appliance",
       {"--simulate", PBBA_SOURCE_DIR "/examples/appliance.json", "--json", "discover"},
       0,
       "",
       "",
       true,
       false},
      {"a malformed appliance description names the field",
       {"--simulate", "@DIR@/wrong-type.json", "--json", "discover"},
       1,
       "disks[1].path: must be a string",
       "",
       true,
       false},
      {"an unknown key in an appliance description",
       {"--simulate", "@DIR@/misspelt.json", "discover"},
       1,
       "volumes[0].pahts: unknown key",
       "",
       false,
       false},
  };
  Check(cases);
}

TEST_F(CliFirstHour, AUserWhoIsNotRootIsToldThatRootIsNeeded) {
  // Status 127 is the shell convention for a command that could not be run. That says nothing
  // about the root check, so the test is skipped.
  if (pbba::test::RunPbba({"--help"}, {}, "", kNobody).status == 127) {
    GTEST_SKIP() << "user " << kNobody << " cannot run " << pbba::test::PbbaBinary()
                 << " (a directory on its path is closed to other users)";
  }
  // The plan row keeps --simulate, so root is demanded even over a simulated appliance, while the
  // discover row looks at the real machine. Media::kNone leaves both without a media database, and
  // the refusal must still be about root.
  Check({
      {"plan needs root",
       {"plan", "/dev/pbba-none", "--role", "ddb"},
       1,
       "plan needs root",
       "",
       false,
       true,
       Media::kNone,
       kNobody},
      {"a real discover needs root",
       {"--json", "discover"},
       1,
       "discover needs root",
       "",
       true,
       false,
       Media::kNone,
       kNobody},
  });
}

// A read command opens the media configuration read-only: a user without
// the rights to write a database in write-ahead mode (its index file cannot
// be made beside it) still reads it, and one who may not even read it is
// told that root is needed, not that the command tried to write.
TEST_F(CliFirstHour, AReadCommandOfAnotherUserReadsOrSaysRootIsNeeded) {
  if (pbba::test::RunPbba({"--help"}, {}, "", kNobody).status == 127) {
    GTEST_SKIP() << "user " << kNobody << " cannot run " << pbba::test::PbbaBinary();
  }
  const std::vector<std::string> globals = Fresh(false, Media::kReady);
  // The directories as an appliance has them: open to every user to look at.
  struct stat work;
  ASSERT_EQ(stat(WorkDir().c_str(), &work), 0);
  ASSERT_EQ(chmod(WorkDir().c_str(), 0711), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  PbbaResult r = Run(globals, {"media", "show"}, kNobody);
  EXPECT_EQ(r.status, 0) << Why(r);
  EXPECT_THAT(r.out, HasSubstr("node1")) << Why(r);
  // Closed to other users.
  ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
  r = Run(globals, {"media", "show"}, kNobody);
  chmod(dir_.c_str(), 0755);
  chmod(WorkDir().c_str(), work.st_mode & 07777);
  EXPECT_EQ(r.status, 1) << Why(r);
  EXPECT_THAT(r.err, HasSubstr("root is needed")) << Why(r);
  EXPECT_THAT(r.err, Not(HasSubstr("attempt to write"))) << Why(r);
  r = Run(globals, {"media", "show"});
  EXPECT_EQ(r.status, 0) << Why(r);
  EXPECT_THAT(r.out, HasSubstr("node1")) << Why(r);
}

// The command with its default directories writes /var/lib/pbba (and logs
// to /var/log/pbba unless told otherwise): inside the sandbox that is the
// sandbox's /var, never the machine's, which the first process of the
// machine still sees.
TEST_F(CliFirstHour, DefaultDirectoriesAreTheSandboxsOwn) {
  const std::string machines = "/proc/1/root/var/lib/pbba";
  const bool machineHadThem = pbba::test::Exists(machines);
  Fresh(true, Media::kNone);
  PbbaResult r = Run({"--simulate", dir_ + "/appliance.json"}, {"discover"});
  EXPECT_EQ(r.status, 0) << Why(r);
  EXPECT_TRUE(pbba::test::Exists("/var/lib/pbba/config/current/bios_serial_num")) << Why(r);
  if (!machineHadThem) {
    EXPECT_FALSE(pbba::test::Exists(machines)) << "the run wrote the machine's /var/lib/pbba";
  }
}

TEST_F(CliFirstHour, HelpOfACommandIsItsOwn) {
  PbbaResult r = pbba::test::RunPbba({"plan", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("--role"));
  EXPECT_THAT(r.out, HasSubstr("Example:\n  pbba plan /dev/sdc --role datapath"));
  // The last check of this test finds the same text in the general help, so its absence here
  // cannot come from a mere change of wording.
  EXPECT_THAT(r.out, Not(HasSubstr("Registry (INI file")));
  r = pbba::test::RunPbba({"media", "--help"});
  EXPECT_THAT(r.out, HasSubstr("SQLite"));
  EXPECT_THAT(r.out, HasSubstr("PostgreSQL"));
  r = pbba::test::RunPbba({"--help"});
  EXPECT_THAT(r.out, HasSubstr("Registry (INI file"));
}

// The device cases that changed a device before failing, or took it over
// without asking: each now stops first and says what to do.
TEST_F(CliFirstHour, DeviceCasesStopBeforeChangingTheDevice) {
  {
    SCOPED_TRACE("a node that is not registered");
    const std::string dev = NewLoopDevice();
    const std::vector<std::string> g = Fresh(true, Media::kReady, /*addNode=*/false);
    for (const char* role : {"ddb", "datapath"}) {
      PbbaResult r = Run(g, {"provision", dev, "--role", role, "--yes"});
      EXPECT_EQ(r.status, 1) << Why(r);
      EXPECT_THAT(r.err, HasSubstr("run pbba media add-node node1 first")) << Why(r);
    }
    std::string type;
    pbba::e2e::RunHost({"blkid", "-p", "-o", "value", "-s", "TYPE", dev}, &type);
    EXPECT_EQ(type, "") << "formatted before the registration failed";
    EXPECT_EQ(Mounts(dev), "");
  }
  {
    SCOPED_TRACE("a device the user mounted elsewhere");
    const std::string dev = NewLoopDevice();
    ASSERT_TRUE(MakeExt4(dev));
    const std::string user = NewTempDir("user-mount");
    ASSERT_EQ(pbba::e2e::RunHost({"mount", "-t", "ext4", dev, user}), 0);
    const std::vector<std::string> g = Fresh(true, Media::kReady);
    PbbaResult r = Run(g, {"--json", "plan", dev, "--role", "ddb"});
    ASSERT_EQ(r.status, 0) << Why(r);
    EXPECT_EQ(json::parse(r.out)["mounted_elsewhere"], user) << Why(r);
    r = Run(g, {"plan", dev, "--role", "ddb"});
    EXPECT_THAT(r.out, HasSubstr("In use: mounted at " + user)) << Why(r);
    r = Run(g, {"provision", dev, "--role", "ddb"});
    EXPECT_EQ(r.status, 1) << Why(r);
    EXPECT_THAT(r.err, HasSubstr("is mounted at " + user)) << Why(r);
    EXPECT_THAT(r.err, HasSubstr("pass --take-over to take it over")) << Why(r);
    EXPECT_THAT(Mounts(dev), HasSubstr(user)) << "unmounted without asking";
    // --yes consents to a format, not to unmounting the user's file system.
    r = Run(g, {"provision", dev, "--role", "ddb", "--yes"});
    EXPECT_EQ(r.status, 1) << Why(r);
    EXPECT_THAT(r.err, HasSubstr("--yes does not cover that")) << Why(r);
    EXPECT_THAT(Mounts(dev), HasSubstr(user)) << "unmounted on --yes alone";
    r = Run(g, {"provision", dev, "--role", "ddb", "--take-over"});
    EXPECT_EQ(r.status, 0) << Why(r);
    EXPECT_THAT(Mounts(dev), Not(HasSubstr(user)));
  }
  {
    SCOPED_TRACE("a failing step leads with its cause");
    const std::string dev = NewLoopDevice();
    ASSERT_TRUE(MakeExt4(dev));
    WriteRegistry({{"sLumoraDDBFileSystemArguments", "no_such_option_pbba"}});
    const std::vector<std::string> g = Fresh(true, Media::kReady);
    PbbaResult r = Run(g, {"provision", dev, "--role", "ddb", "--yes"});
    EXPECT_EQ(r.status, 1) << Why(r);
    EXPECT_EQ(r.err.rfind("pbba: Failed to format the block device: ", 0), 0u) << Why(r);
    EXPECT_THAT(r.err, HasSubstr("error record (")) << Why(r);
    WriteRegistry({});
  }
}

}  // namespace
