// The operator's day on loop devices, inside the sandbox: the simulated
// appliance's disks are the loop devices themselves, so discovery, the
// confirmation and activation see the disks a real appliance would (vendor,
// model, serial from SCSI) while the device nodes, mounts and file systems
// are real.
#include <fstream>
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
using pbba::e2e::Basename;
using pbba::e2e::MountOf;
using pbba::test::PbbaResult;
using ::testing::HasSubstr;
using ::testing::Not;

class CliOperator : public pbba::e2e::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped()) return;
    if (!pbba::test::PbbaBuilt()) GTEST_SKIP() << "pbba is not built";
    dir_ = NewTempDir("operator");
    for (int i = 0; i < 3; ++i) loops_.push_back(NewLoopDevice());
    for (const std::string& l : loops_) ASSERT_FALSE(l.empty());
    Appliance("HEAD-A");
    ASSERT_EQ(Pbba({"media", "init"}).status, 0);
    ASSERT_EQ(Pbba({"media", "server", "vantor"}).status, 0);
    ASSERT_EQ(Pbba({"media", "add-node", "node1"}).status, 0);
  }

  // Discovery finds the loop devices as internal disks with serials
  // SER-0, SER-1, ...; release "" keeps the simulation's default (a
  // platform that reads the BIOS serial).
  void Appliance(const std::string& serial, const std::string& release = "") {
    json disks = json::array();
    for (size_t i = 0; i < loops_.size(); ++i) {
      disks.push_back({{"path", loops_[i]},
                       {"address", "0:0:" + std::to_string(i) + ":0"},
                       {"vendor", "ACME"},
                       {"product", "DISK-9"},
                       {"serial", "SER-" + std::to_string(i)}});
    }
    json a = {{"bios_serial", serial}, {"disks", disks}};
    if (!release.empty()) a["release"] = release;
    ASSERT_TRUE(pbba::test::WriteFile(dir_ + "/appliance.json", a.dump()));
  }

  std::vector<std::string> Globals() const {
    return {"--current",    dir_ + "/state/current",
            "--last-known", dir_ + "/state/last_known",
            "--delta",      dir_ + "/state/delta",
            "--error-dir",  dir_ + "/state/errors",
            "--media-db",   dir_ + "/media.db",
            "--simulate",   dir_ + "/appliance.json",
            "--node",       "node1"};
  }

  PbbaResult Pbba(const std::vector<std::string>& args) {
    last_ = Globals();
    last_.insert(last_.end(), args.begin(), args.end());
    return pbba::test::RunPbba(last_);
  }

  json PbbaJson(std::vector<std::string> args, int status) {
    args.insert(args.begin(), "--json");
    const PbbaResult r = Pbba(args);
    return pbba::test::JsonOf(r, status, Why(r));
  }

  std::string Why(const PbbaResult& r) const { return pbba::test::Describe(last_, r); }

  // A user's ext4 "userdata" on the device, mounted at a directory of its
  // own; returns the directory.
  std::string UserMount(const std::string& dev) {
    EXPECT_EQ(pbba::e2e::RunHost({"mkfs.ext4", "-q", "-F", "-L", "userdata", dev}), 0);
    const std::string user = NewTempDir("user");
    EXPECT_EQ(pbba::e2e::RunHost({"mount", "-t", "ext4", dev, user}), 0);
    return user;
  }

  std::string dir_;
  std::vector<std::string> loops_;
  std::vector<std::string> last_;
};

// Every confirmation and refusal of a format names the disk by what
// discovery knows of it, in text and in JSON; plan shows the same line.
TEST_F(CliOperator, TheConfirmationIdentifiesTheDisk) {
  const std::string dev = loops_[1];
  const std::string identity = dev + " (2.0 GiB, ACME DISK-9, serial SER-1, no stable name";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;  // standard error, or the JSON document's message
    bool json;
  };
  const std::vector<Case> cases = {
      {"a format without --yes", {"provision", dev, "--role", "ddb"}, 1, "pass --yes", false},
      {"the same in JSON", {"--json", "provision", dev, "--role", "ddb"}, 1, "pass --yes", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PbbaResult r = Pbba(c.args);
    EXPECT_EQ(r.status, c.status) << Why(r);
    std::string said = r.err;
    if (c.json) {
      const json j = json::parse(r.out);
      said = j.value("message", "");
      EXPECT_EQ(j["plan"]["identity"]["serial"], "SER-1") << r.out;
      EXPECT_EQ(j["plan"]["identity"]["model"], "DISK-9") << r.out;
      EXPECT_EQ(j["plan"]["identity"]["discovered_as"], dev) << r.out;
      EXPECT_EQ(j["plan"]["identity"]["size_bytes"], 2147483648ull) << r.out;
      EXPECT_EQ(j["plan"]["identity"]["stable_name"], "") << r.out;
    }
    EXPECT_THAT(said, HasSubstr(identity)) << Why(r);
    EXPECT_THAT(said, HasSubstr(c.says)) << Why(r);
  }
  PbbaResult r = Pbba({"plan", dev, "--role", "ddb"});
  EXPECT_EQ(r.status, 0) << Why(r);
  EXPECT_THAT(r.out, HasSubstr("Disk: 2.0 GiB, ACME DISK-9, serial SER-1")) << Why(r);

  // On a terminal the question itself names the disk.
  std::vector<std::string> args = Globals();
  args.insert(args.end(), {"provision", dev, "--role", "ddb"});
  r = pbba::test::RunPbbaOnTerminal(args, "Type yes:", "no");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr(identity)) << r.out;
  EXPECT_THAT(r.out, HasSubstr("holds nothing recognisable (blank)")) << r.out;
}

// Unmounting a user's file system to provision it needs --take-over (or a
// yes on a terminal): --yes and --wipe consent to formats only, for one
// device and for many.
TEST_F(CliOperator, TakingOverAUsersMountAsksForItself) {
  const std::string dev = loops_[2];
  const std::string user = UserMount(dev);
  const std::string proper = "/DDBStorage/" + Basename(dev);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;   // in standard error or the JSON message; "" for nothing
    std::string mount;  // where the device is mounted afterwards
  };
  const std::vector<Case> cases = {
      {"--yes alone", {"provision", dev, "--role", "ddb", "--yes"}, 1, "pass --take-over", user},
      {"--wipe alone", {"provision", dev, "--role", "ddb", "--wipe"}, 1, "pass --take-over", user},
      {"--json --yes",
       {"--json", "provision", dev, "--role", "ddb", "--yes"},
       1,
       "--yes does not cover that",
       user},
      {"many devices, --yes",
       {"provision", dev, "--role", "datapath", "--jobs", "1", "--yes"},
       1,
       "pass --take-over",
       user},
      {"--take-over", {"provision", dev, "--role", "ddb", "--take-over"}, 0, "", proper},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PbbaResult r = Pbba(c.args);
    EXPECT_EQ(r.status, c.status) << Why(r);
    std::string said = r.err + r.out;
    if (c.args.front() == "--json") said = json::parse(r.out).value("message", "");
    if (*c.says) {
      EXPECT_THAT(said, HasSubstr(c.says)) << Why(r);
    }
    EXPECT_EQ(MountOf(dev), c.mount) << Why(r);
  }
  EXPECT_EQ(pbba::e2e::RunHost({"umount", proper}), 0);
}

// discover says what each disk is to the appliance (provisioned with its
// role and mount path, blank, foreign) and why the BIOS serial is empty on
// a platform that defines no way to read it.
TEST_F(CliOperator, DiscoverShowsRoleMountPathAndState) {
  ASSERT_EQ(Pbba({"provision", loops_[0], "--role", "ddb", "--yes"}).status, 0);
  const std::string user = UserMount(loops_[2]);
  const std::string ddbPath = "/DDBStorage/" + Basename(loops_[0]);

  json j = PbbaJson({"discover"}, 0);
  ASSERT_EQ(j["disks"].size(), 3u) << j.dump(1);
  struct Want {
    const char* state;
    json role, mountPath;
  };
  const Want want[] = {{"provisioned", "ddb", ddbPath}, {"blank", "", ""}, {"foreign", "", user}};
  // The disks come in their snapshot's name order, not the loops'.
  auto disk = [&j](const std::string& device) {
    for (const json& d : j["disks"]) {
      if (d["device"] == device) return d;
    }
    return json::object();
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(loops_[i]);
    const json d = disk(loops_[i]);
    EXPECT_EQ(d["state"], want[i].state) << d.dump();
    EXPECT_EQ(d["role"], want[i].role) << d.dump();
    EXPECT_EQ(d["mount_path"], want[i].mountPath) << d.dump();
  }
  EXPECT_EQ(j["bios_serial"], "HEAD-A");
  EXPECT_EQ(j["bios_serial_note"], "");

  PbbaResult r = Pbba({"discover"});
  EXPECT_EQ(r.status, 0) << Why(r);
  EXPECT_THAT(r.out, HasSubstr("STATE")) << Why(r);
  for (const std::string& line :
       {"provisioned  ddb   " + ddbPath, std::string("blank        -     -"),
        "foreign      -     " + user}) {
    EXPECT_THAT(r.out, HasSubstr(line)) << Why(r);
  }

  // A provisioned device that is not mounted is still the appliance's.
  ASSERT_EQ(pbba::e2e::RunHost({"umount", ddbPath}), 0);
  j = PbbaJson({"discover"}, 0);
  EXPECT_EQ(disk(loops_[0])["state"], "provisioned") << j.dump(1);
  EXPECT_EQ(disk(loops_[0])["mounted"], false) << j.dump(1);
  EXPECT_EQ(disk(loops_[0])["mount_path"], ddbPath) << j.dump(1);

  Appliance("", "Debian GNU/Linux 12 \\n \\l");
  j = PbbaJson({"discover"}, 0);
  EXPECT_EQ(j["bios_serial"], "");
  EXPECT_THAT(j["bios_serial_note"].get<std::string>(),
              HasSubstr("read only on the platforms that define it"));
  r = Pbba({"discover"});
  EXPECT_THAT(r.out, HasSubstr("BIOS serial number: (none): it is read only")) << Why(r);
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("dmidecode is not installed"))) << Why(r);
  EXPECT_EQ(pbba::e2e::RunHost({"umount", user}), 0);
}

// A replaced head (another BIOS serial): activation stamps every device for
// the new machine, exits 0, and the report says what happened.
TEST_F(CliOperator, ActivationAfterAHeadChangeSaysWhatItDid) {
  ASSERT_EQ(Pbba({"discover", "--accept"}).status, 0);
  ASSERT_EQ(Pbba({"provision", loops_[0], "--role", "ddb", "--yes"}).status, 0);
  ASSERT_EQ(Pbba({"provision", loops_[1], "--role", "datapath", "--yes"}).status, 0);
  const std::vector<std::string> devices = {"activate", "--wait", "0", loops_[0], loops_[1]};

  // The same head: nothing to say about the serial.
  std::vector<std::string> args = devices;
  json j = PbbaJson(args, 0);
  EXPECT_EQ(j["bios_serial_change"]["changed"], false) << j.dump(1);

  Appliance("HEAD-B");
  j = PbbaJson(args, 0);
  EXPECT_EQ(j["needs_attention"], false) << j.dump(1);
  EXPECT_EQ(j["bios_serial_change"], json({{"changed", true},
                                           {"from", "HEAD-A"},
                                           {"to", "HEAD-B"},
                                           {"stamped_for_this_machine", 2}}))
      << j.dump(1);
  for (const auto& d : j["devices"]) EXPECT_EQ(d["outcome"], "stamped again") << d.dump();

  // Once stamped for HEAD-B, the next boot (last known still HEAD-A: no
  // discover --accept in between) stamps nothing more.
  PbbaResult r = Pbba(args);
  EXPECT_EQ(r.status, 0) << Why(r);
  EXPECT_THAT(r.out, HasSubstr("The BIOS serial number changed from HEAD-A to HEAD-B")) << Why(r);
  EXPECT_THAT(r.out, HasSubstr("0 devices were stamped for this machine")) << Why(r);
  EXPECT_THAT(r.out, HasSubstr("Every stamped device is in place.")) << Why(r);
}

// --all-new after discover --accept (nothing new any more): the refusal
// says what --all-new looks for and what the discovery found, and
// following its advice (discover again) does not lead back to the same
// advice. Which devices it then takes is the appliance state's test: a
// snapshot read back names a disk by its sd name, which loop devices lack.
TEST_F(CliOperator, AllNewAfterAnAcceptedDiscoverySaysWhatItLooksFor) {
  const std::string user = UserMount(loops_[2]);
  ASSERT_EQ(Pbba({"discover", "--accept"}).status, 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The delta of a discovery after an accepted one lists nothing new.
    for (const char* list : {"new_disks", "new_volumes"}) {
      ASSERT_TRUE(pbba::test::WriteFile(dir_ + "/state/delta/" + list, ""));
    }
    PbbaResult r = Pbba({"provision", "--all-new", "--role", "datapath", "--yes"});
    EXPECT_EQ(r.status, 1) << Why(r);
    EXPECT_THAT(r.err, HasSubstr("no device to provision (--all-new takes the new disks and "
                                 "volumes of the last pbba discover and every disk and volume "
                                 "it found blank; of the 3 it found, "))
        << Why(r);
    EXPECT_THAT(r.err, Not(HasSubstr("run pbba discover first"))) << Why(r);
    ASSERT_EQ(Pbba({"discover"}).status, 0);
  }
  EXPECT_EQ(MountOf(loops_[2]), user) << "a foreign device was touched";
  EXPECT_EQ(pbba::e2e::RunHost({"umount", user}), 0);
}

// The command line's own mistakes and the bare command: the nearest
// option, the commands, /dev/ for a bare device name, the help's
// placeholders, and -q silencing discover's warnings.
TEST_F(CliOperator, CommandLineMistakesAreNamedWithTheFix) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool globals;  // prefix the fixture's global options
    int status;
    const char* says;        // in standard error, or the JSON message with --json
    const char* mustNotSay;  // in standard output and error; "" for nothing
  };
  const std::string bare = Basename(loops_[1]);
  const std::vector<Case> cases = {
      {"a global option",
       {"--jason", "discover"},
       false,
       2,
       "unknown option \"--jason\"; did you mean \"--json\"?",
       ""},
      {"a command's option", {"discover", "--acept"}, false, 2, "did you mean \"--accept\"?", ""},
      {"an option after the device",
       {"provision", "/dev/x", "--role", "ddb", "--yse"},
       false,
       2,
       "did you mean \"--yes\"?",
       ""},
      {"short flags together are known", {"-vv", "--jason"}, false, 2, "\"--jason\"", "-vv"},
      {"the same in JSON",
       {"--json", "--jason", "status"},
       false,
       2,
       "did you mean \"--json\"?",
       ""},
      {"no command", {}, false, 2, "commands:\n  discover ", "A subcommand is required"},
      {"no command, JSON", {"--json"}, false, 2, "no command given (commands: discover, plan", ""},
      {"a bare device name", {"plan", bare, "--role", "ddb"}, true, 1, "did you mean /dev/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.globals ? Globals() : std::vector<std::string>();
    args.insert(args.end(), c.args.begin(), c.args.end());
    last_ = args;
    PbbaResult r = pbba::test::RunPbba(args);
    EXPECT_EQ(r.status, c.status) << Why(r);
    std::string said = r.err;
    if (!c.args.empty() && c.args.front() == "--json") {
      json j;
      ASSERT_NO_THROW(j = json::parse(r.out)) << Why(r);
      EXPECT_EQ(j["usage_error"], true) << Why(r);
      said = j.value("message", "");
    }
    EXPECT_THAT(said, HasSubstr(c.says)) << Why(r);
    if (*c.mustNotSay) {
      EXPECT_THAT(r.out + r.err, Not(HasSubstr(c.mustNotSay))) << Why(r);
    }
  }

  PbbaResult r = pbba::test::RunPbba({"--help"});
  EXPECT_THAT(r.out, HasSubstr("--registry FILE ")) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("FILE:FILE"))) << r.out;
  r = pbba::test::RunPbba({"provision", "--help"});
  EXPECT_THAT(r.out, HasSubstr("--take-over")) << r.out;
  EXPECT_THAT(r.out, HasSubstr("a device mounted elsewhere needs --take-over")) << r.out;
}

}  // namespace
