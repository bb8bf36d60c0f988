// The pbba command on real loop devices, inside the sandbox: plan is a dry
// run that leaves nothing behind, provision refuses to format without --yes
// and shows what the device holds, every step is reported, a second run
// after a "reboot" formats nothing, mount-stamped mounts by the stamp, and a
// library refusal reaches the user as the error record with status 1.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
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

// Writes the superblock of an md RAID member (metadata 1.2: 4 KiB into the
// device, with its checksum), as mdadm --create would leave it.
bool WriteMdMember(const std::string& dev) {
  unsigned char sb[256] = {0};
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) sb[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  auto put64 = [&](size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) sb[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put32(0, 0xa92b4efc);                                                         // magic
  put32(4, 1);                                                                  // major version
  for (int i = 0; i < 16; ++i) sb[16 + i] = static_cast<unsigned char>(i + 1);  // set uuid
  std::memcpy(sb + 32, "other:md0", 9);                                         // set name
  put32(72, 1);                                                                 // raid1
  put64(80, 2048);                                                              // size
  put32(92, 2);                                                                 // raid disks
  put64(128, 2048);                                                             // data offset
  put64(136, 2048);                                                             // data size
  put64(144, 8);  // super offset, in sectors
  for (int i = 0; i < 16; ++i) sb[168 + i] = static_cast<unsigned char>(i + 17);  // device uuid
  uint64_t sum = 0;
  for (size_t at = 0; at < sizeof sb; at += 4) {
    sum += sb[at] | sb[at + 1] << 8 | sb[at + 2] << 16 | static_cast<uint32_t>(sb[at + 3]) << 24;
  }
  put32(216, static_cast<uint32_t>((sum & 0xffffffff) + (sum >> 32)));  // checksum
  std::fstream out(dev, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(4096);
  out.write(reinterpret_cast<const char*>(sb), sizeof sb);
  out.flush();
  return static_cast<bool>(out);
}

class CliE2E : public pbba::e2e::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped()) return;
    if (!pbba::test::PbbaBuilt()) GTEST_SKIP() << "pbba is not built";
    dir_ = NewTempDir("cli");
    Appliance("E2E-CLI-SERIAL");
    ASSERT_EQ(Pbba({"media", "init"}).status, 0);
    ASSERT_EQ(Pbba({"media", "server", "e2e-vantor"}).status, 0);
    ASSERT_EQ(Pbba({"media", "add-node", "e2e-node"}).status, 0);
  }

  // Discovery sees a one-disk appliance with this BIOS serial number; the
  // loop devices are provisioned by path, as the set-up tool names them.
  void Appliance(const std::string& serial) {
    json a = {{"bios_serial", serial},
              {"disks", {{{"path", "/dev/sda"}, {"address", "0:0:0:0"}, {"serial", "S0"}}}}};
    ASSERT_TRUE(pbba::test::WriteFile(dir_ + "/appliance.json", a.dump()));
  }

  std::vector<std::string> Globals() const {
    return {"--current",    dir_ + "/state/current",
            "--last-known", dir_ + "/state/last_known",
            "--delta",      dir_ + "/state/delta",
            "--error-dir",  dir_ + "/state/errors",
            "--media-db",   dir_ + "/media.db",
            "--simulate",   dir_ + "/appliance.json",
            "--node",       node_};
  }

  PbbaResult Pbba(std::vector<std::string> args, const std::string& stdinText = "") {
    std::vector<std::string> all = Globals();
    all.insert(all.end(), args.begin(), args.end());
    last_ = all;
    return pbba::test::RunPbba(all, {}, stdinText);
  }

  json PbbaJson(std::vector<std::string> args, int status) {
    args.insert(args.begin(), "--json");
    const PbbaResult r = Pbba(args);
    return pbba::test::JsonOf(r, status, Why(r));
  }

  std::string Why(const PbbaResult& r) const { return pbba::test::Describe(last_, r); }

  static std::vector<std::string> Steps(const json& j) {
    std::vector<std::string> steps;
    for (const auto& s : j["steps"]) steps.push_back(s["step"]);
    return steps;
  }

  std::string BlkidType(const std::string& dev) { return Blkid(dev, "TYPE"); }
  std::string Blkid(const std::string& dev, const std::string& tag) {
    std::string out;
    pbba::e2e::RunHost({"blkid", "-p", "-o", "value", "-s", tag, dev}, &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // What a finished command must not leave: swap directories beside the
  // configuration directories, staging directories in /DiskStorage.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    for (const std::string& dir : {dir_ + "/state", std::string("/DiskStorage")}) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.find(".new.") != std::string::npos || name.find(".old.") != std::string::npos ||
            (name.size() > 8 && name.compare(name.size() - 8, 8, "_Staging") == 0)) {
          found.push_back(e.path().string());
        }
      }
    }
    return found;
  }

  std::string dir_;
  // The node every command runs as.
  std::string node_ = "e2e-node";
  std::vector<std::string> last_;
};

TEST_F(CliE2E, ProvisionWithoutYesRefusesToFormatAndShowsWhatTheDeviceHolds) {
  const std::string blank = NewLoopDevice();
  const std::string swap = NewLoopDevice();
  ASSERT_EQ(pbba::e2e::RunHost({"mkswap", "-L", "oldswap", swap}), 0);
  // Another file system type in use elsewhere counts as new: it would be
  // unmounted and formatted.
  const std::string ext2 = NewLoopDevice();
  const std::string elsewhere = NewTempDir("mnt");
  ASSERT_EQ(pbba::e2e::RunHost({"mkfs.ext2", "-q", "-L", "old", ext2}), 0);
  ASSERT_EQ(pbba::e2e::RunHost({"mount", "-t", "ext2", ext2, elsewhere}), 0);
  const std::string fstab = ReadFstab();
  // A blank device needs --yes; one that holds data needs --wipe.
  struct Case {
    std::string dev;
    std::string holds;  // what the refusal says the device holds
    std::string type;   // blkid TYPE before and after
    std::string mountedAt;
    std::string pass;  // the option the refusal names
  } cases[] = {{blank, "holds nothing recognisable (blank)", "", "", "pass --yes"},
               {swap, "holds swap signature labelled \"oldswap\"", "swap", "", "pass --wipe"},
               {ext2, "ext2 file system labelled \"old\"", "ext2", elsewhere, "pass --wipe"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dev);
    PbbaResult r = Pbba({"provision", c.dev, "--role", "ddb"});
    EXPECT_EQ(r.status, 1) << Why(r);
    EXPECT_THAT(r.err, HasSubstr(c.pass)) << Why(r);
    EXPECT_THAT(r.err, HasSubstr(c.holds)) << Why(r);
    if (!c.mountedAt.empty()) {
      EXPECT_THAT(r.err, HasSubstr("mounted at " + c.mountedAt)) << Why(r);
    }
    EXPECT_THAT(r.out, Not(HasSubstr("[format]"))) << Why(r);
    EXPECT_EQ(BlkidType(c.dev), c.type);
    EXPECT_EQ(MountOf(c.dev), c.mountedAt);

    json j = PbbaJson({"provision", c.dev, "--role", "datapath"}, 1);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["plan"]["format"], true);
    EXPECT_EQ(j["plan"]["holds"]["type"], c.type);
    EXPECT_EQ(j["plan"]["mounted_at"], c.mountedAt);
    EXPECT_EQ(BlkidType(c.dev), c.type);
  }
  EXPECT_EQ(ReadFstab(), fstab);
}

TEST_F(CliE2E, ProvisionOnATerminalFormatsOnlyAfterYes) {
  const std::string dev = NewLoopDevice();
  struct Case {
    std::string answer;
    int status;
    std::string type;  // blkid TYPE afterwards
  } cases[] = {{"no", 1, ""}, {"", 1, ""}, {"yes", 0, "ext4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("answer '" + c.answer + "'");
    std::vector<std::string> args = Globals();
    args.insert(args.end(), {"provision", dev, "--role", "ddb"});
    PbbaResult r = pbba::test::RunPbbaOnTerminal(args, "Type yes:", c.answer);
    EXPECT_EQ(r.status, c.status) << r.out;
    // The question names the disk before what it holds.
    EXPECT_THAT(r.out, HasSubstr(dev + " (32.0 MiB, ")) << r.out;
    EXPECT_THAT(r.out, HasSubstr(") holds nothing recognisable (blank)")) << r.out;
    EXPECT_EQ(BlkidType(dev), c.type) << r.out;
  }
}

TEST_F(CliE2E, ProvisionReportsEveryStepAndTheRunAfterARebootFormatsNothing) {
  const std::string ddb = NewLoopDevice();
  const std::string data = NewLoopDevice();
  const std::string ddbPath = "/DDBStorage/" + Basename(ddb);
  const std::string dataPath = "/DiskStorage/" + Basename(data);

  json j = PbbaJson({"provision", ddb, "--role", "ddb", "--yes"}, 0);
  EXPECT_EQ(Steps(j),
            (std::vector<std::string>{"staging", "staging", "format", "mount", "fstab", "stamp"}))
      << j.dump(1);
  EXPECT_EQ(j["mount_path"], ddbPath);
  // A separate process: the disk library is created with the DDB mounted
  // by the previous one as its deduplication location.
  j = PbbaJson({"provision", data, "--role", "datapath", "--yes"}, 0);
  EXPECT_EQ(Steps(j), (std::vector<std::string>{"staging", "staging", "format", "mount", "fstab",
                                                "register", "register", "stamp"}))
      << j.dump(1);
  EXPECT_EQ(j["plan"]["ddb_mount_path"], ddbPath);
  EXPECT_EQ(j["formatted"], true);
  EXPECT_EQ(j["registered"], true);
  EXPECT_EQ(j["stamped"], true);
  EXPECT_EQ(MountOf(data), dataPath);
  EXPECT_THAT(ReadFstab(), HasSubstr(data + "      " + dataPath + "      ext4"));

  json media = PbbaJson({"media", "show"}, 0);
  ASSERT_EQ(media["libraries"].size(), 1u) << media.dump(1);
  EXPECT_EQ(media["libraries"][0]["dedup_location"], ddbPath);
  ASSERT_EQ(media["mount_paths"].size(), 1u) << media.dump(1);
  EXPECT_EQ(media["mount_paths"][0]["name"], dataPath);

  json stamp = PbbaJson({"stamp", "show", dataPath}, 0);
  EXPECT_EQ(stamp["stamp"]["Name"], data);
  EXPECT_EQ(stamp["stamp"]["SerialNumber"], "E2E-CLI-SERIAL");
  EXPECT_EQ(stamp["stamp"]["DeviceId"],
            std::to_string(media["mount_paths"][0]["device_id"].get<int64_t>()));

  ASSERT_TRUE(pbba::test::WriteFile(dataPath + "/kept", "backup data"));
  ASSERT_EQ(pbba::e2e::RunHost({"umount", ddbPath}), 0);
  ASSERT_EQ(pbba::e2e::RunHost({"umount", dataPath}), 0);

  // No --yes, no terminal: anything that wanted a format would be refused.
  // The result says what this run did, and that the rest was so already.
  struct Again {
    std::string dev, role, row;
  } again[] = {
      {ddb, "ddb", ddb + "  ddb   " + ddbPath + "  no (data kept)  -           already"},
      {data, "datapath",
       data + "  datapath  " + dataPath + "  no (data kept)  already     already"},
  };
  for (const Again& a : again) {
    PbbaResult r = Pbba({"provision", a.dev, "--role", a.role});
    EXPECT_EQ(r.status, 0) << Why(r);
    EXPECT_THAT(r.out, Not(HasSubstr("[format]"))) << Why(r);
    EXPECT_THAT(r.out, HasSubstr(a.row)) << Why(r);
  }
  EXPECT_EQ(MountOf(data), dataPath);
  EXPECT_EQ(pbba::test::ReadFile(dataPath + "/kept"), "backup data");
}

// What a provisioning prints with each amount of progress: each step as it
// starts and as it ends with its time by default, the checks too with -v,
// the library's raw log lines only with -vv, nothing but the result with -q.
TEST_F(CliE2E, ProvisionShowsAsMuchProgressAsAsked) {
  const struct {
    std::vector<std::string> flags;
    bool steps;   // the followed steps' start and end lines
    bool checks;  // the checks' lines
    bool log;     // raw log lines on standard error
  } cases[] = {{{}, true, false, false},
               {{"-q"}, false, false, false},
               {{"-v"}, true, true, false},
               {{"-vv"}, true, true, true}};
  for (const auto& c : cases) {
    const std::string dev = NewLoopDevice();
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"provision", dev, "--role", "ddb", "--yes"});
    PbbaResult r = Pbba(args);
    SCOPED_TRACE(Why(r));
    ASSERT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("/DDBStorage/" + Basename(dev))) << "the result is printed";
    for (const char* line :
         {"  [format]    formatting with ext4 ...\n", "  [format]    new ext4 file system (",
          "  [stamp]     writing the stamp"}) {
      EXPECT_EQ(r.out.find(line) != std::string::npos, c.steps) << line;
    }
    EXPECT_EQ(r.out.find("Provisioning " + dev) != std::string::npos, c.steps);
    for (const char* line : {"  [probe]     holds nothing recognisable (blank)",
                             "  [mount-path] making /DDBStorage/"}) {
      EXPECT_EQ(r.out.find(line) != std::string::npos, c.checks) << line;
    }
    EXPECT_EQ(
        r.err.find("log: StorageManager::CreateMountPathAndMountBlkDev: ") != std::string::npos,
        c.log);
    if (!c.log) {
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST_F(CliE2E, PlanIsADryRunThatLeavesNothingAndSaysWhy) {
  const std::string dev = NewLoopDevice();
  ASSERT_TRUE(MakeExt4(dev));
  const std::string fstab = ReadFstab();
  const std::string staging = "/DiskStorage/" + Basename(dev) + "_Staging";

  json j = PbbaJson({"plan", dev, "--role", "datapath"}, 0);
  EXPECT_EQ(j["staged"], true);
  EXPECT_EQ(j["staging_mount_path"], staging);
  EXPECT_EQ(j["format"], false);
  EXPECT_EQ(j["register"], true);
  EXPECT_EQ(j["write_stamp"], true);
  EXPECT_EQ(j["stamp"], "none");
  EXPECT_EQ(j["holds"]["type"], "ext4");
  EXPECT_EQ(j["disk_library"]["name"], "LumoraDiskLibrary_e2e-node");
  EXPECT_EQ(j["disk_library"]["exists"], "no");
  EXPECT_EQ(j["ddb_mount_path"], "");
  // It staged the device to read its stamp, and undid that before exiting.
  EXPECT_EQ(MountOf(dev), "") << "plan left its staging mount";
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  EXPECT_EQ(ReadFstab(), fstab);
  struct stat st;
  EXPECT_NE(stat((dir_ + "/state").c_str(), &st), 0) << "plan wrote the configuration";
  PbbaResult r = Pbba({"status"});
  EXPECT_EQ(r.status, 0) << Why(r);
  EXPECT_THAT(r.out, Not(HasSubstr("_Staging")));

  // A DDB device is never registered, whatever the flags of recognition.
  const std::string ddb = NewLoopDevice();
  j = PbbaJson({"plan", ddb, "--role", "ddb"}, 0);
  EXPECT_EQ(j["format"], true);
  EXPECT_EQ(j["register"], false);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});

  // Stamped here (after a DDB device, which the disk library needs), then
  // looked at by an appliance with another serial number.
  r = Pbba({"provision", ddb, "--role", "ddb", "--yes"});
  ASSERT_EQ(r.status, 0) << Why(r);
  r = Pbba({"provision", dev, "--role", "datapath"});
  ASSERT_EQ(r.status, 0) << Why(r);
  Appliance("OTHER-SERIAL");
  j = PbbaJson({"plan", dev, "--role", "datapath"}, 0);
  EXPECT_EQ(j["stamp"], "invalid");
  EXPECT_EQ(j["format"], false);
  EXPECT_EQ(j["write_stamp"], true);
  EXPECT_THAT(j["why"].dump(), HasSubstr("its stamp is of another machine: BIOS serial number "
                                         "E2E-CLI-SERIAL, this machine's is OTHER-SERIAL"));
  // Staging found it mounted at its proper path: there it stays.
  EXPECT_EQ(MountOf(dev), "/DiskStorage/" + Basename(dev));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// What pbba plan prints reads as a plan on the devices an operator meets:
// a blank disk's staging is its first step, not a failure; no raw log line
// reaches the details; a device set up already says which steps it has.
TEST_F(CliE2E, PlanReadsAsAPlan) {
  const std::string ddb = NewLoopDevice();
  const std::string blank = NewLoopDevice();
  const std::string plain = NewLoopDevice();
  const std::string done = NewLoopDevice();
  ASSERT_TRUE(MakeExt4(plain));
  ASSERT_EQ(Pbba({"provision", ddb, "--role", "ddb", "--yes"}).status, 0);
  ASSERT_EQ(Pbba({"provision", done, "--role", "datapath", "--yes"}).status, 0);
  struct Case {
    const char* name;
    std::string device;
    std::vector<std::string> says, mustNotSay;
  } cases[] = {
      {"a blank disk",
       blank,
       {"staging   new device", "it is blank: there is no file system to stage yet",
        "a new device is formatted first"},
       {"failed", "["}},
      {"an ext4 without a stamp",
       plain,
       {"staging   done", "format    no, data kept", "it carries no stamp"},
       {"failed", "Expected block device name", "already"}},
      {"set up already",
       done,
       {"register  no, already done", "stamp     no, already done"},
       {"failed", "REGISTERED", "  no  "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PbbaResult r = Pbba({"plan", c.device, "--role", "datapath"});
    EXPECT_EQ(r.status, 0) << Why(r);
    for (const std::string& s : c.says) EXPECT_THAT(r.out, HasSubstr(s)) << Why(r);
    for (const std::string& s : c.mustNotSay) {
      // Progress lines name the staging path in brackets; the plan is
      // what is looked at.
      const std::string plan = r.out.substr(r.out.find("Device "));
      EXPECT_THAT(plan, Not(HasSubstr(s))) << Why(r);
    }
  }
}

TEST_F(CliE2E, MountStampedMountsTheDeviceAtItsRolesPath) {
  const std::string dev = NewLoopDevice();
  ASSERT_EQ(Pbba({"provision", dev, "--role", "ddb", "--yes"}).status, 0);
  // A DDB stamp validates once the disk library it names exists: the first
  // DataPath device creates it, and provisioning the DDB device again
  // stamps it with the library's id.
  ASSERT_EQ(Pbba({"provision", NewLoopDevice(), "--role", "datapath", "--yes"}).status, 0);
  ASSERT_EQ(Pbba({"provision", dev, "--role", "ddb", "--yes"}).status, 0);
  const std::string ddbPath = "/DDBStorage/" + Basename(dev);
  ASSERT_EQ(pbba::e2e::RunHost({"umount", ddbPath}), 0);

  json j = PbbaJson({"mount-stamped", dev}, 0);
  EXPECT_EQ(j["role"], "ddb");
  EXPECT_EQ(j["mount_path"], ddbPath);
  EXPECT_EQ(MountOf(dev), ddbPath);

  const std::string blank = NewLoopDevice();
  PbbaResult r = Pbba({"mount-stamped", blank});
  EXPECT_EQ(r.status, 1) << Why(r);
  EXPECT_THAT(r.err, HasSubstr("could not be staged")) << Why(r);
  EXPECT_EQ(BlkidType(blank), "");

  // A stamp naming another device: that device must not be moved.
  ASSERT_TRUE(pbba::test::WriteFile(ddbPath + "/.ZnrkLumora/Name", blank));
  ASSERT_EQ(pbba::e2e::RunHost({"umount", ddbPath}), 0);
  r = Pbba({"mount-stamped", dev});
  EXPECT_EQ(r.status, 1) << Why(r);
  EXPECT_THAT(r.err, HasSubstr("names " + blank)) << Why(r);
  EXPECT_EQ(MountOf(dev), "");
  EXPECT_EQ(MountOf(blank), "");
}

// mount-stamped mounts only a device whose stamp validates against this
// appliance; any check that fails is named, and nothing is done: the
// device is not left mounted, /etc/fstab and the registrations stay as
// they were.
TEST_F(CliE2E, MountStampedRefusesAStampThatDoesNotValidate) {
  const std::string ddb = NewLoopDevice();
  const std::string dev = NewLoopDevice();
  ASSERT_EQ(Pbba({"provision", ddb, "--role", "ddb", "--yes"}).status, 0);
  ASSERT_EQ(Pbba({"provision", dev, "--role", "datapath", "--yes"}).status, 0);
  const std::string path = "/DiskStorage/" + Basename(dev);
  const std::string stamp = path + "/.ZnrkLumora/";
  ASSERT_EQ(pbba::e2e::RunHost({"umount", path}), 0);
  const std::string fstab = ReadFstab();
  const std::string media = Pbba({"media", "show"}).out;

  struct Case {
    std::string file, value;  // a stamp file and what is written to it
    std::string says;         // in the refusal
  } cases[] = {
      {"SerialNumber", "OTHER-SERIAL",
       "its stamp is of another machine: BIOS serial number OTHER-SERIAL, this machine's is "
       "E2E-CLI-SERIAL"},
      {"DiskLibrary", "other-library",
       "the disk library its stamp names (other-library) does not exist"},
      {"LibraryId", "4242", "its stamp names disk library id 0x1092"},
      {"DeviceId", "4242", "is not registered as device 0x1092 of the disk library"},
      {"Vantor", "other-vantor",
       "its stamp names media server other-vantor; this appliance's is e2e-vantor"},
      {"FRHostId", "4242", "its stamp names Ferrand host id 0x1092"},
      {"MagicString", "NOTOURS", "its stamp is not one this system writes (magic string NOTOURS)"},
      {"Version", "7", "its stamp has version 0x7"},
      {"Type", "9", "no stamp with a valid role"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(pbba::e2e::RunHost({"mount", dev, path}), 0);
    const std::string original = pbba::test::ReadFile(stamp + c.file);
    ASSERT_TRUE(pbba::test::WriteFile(stamp + c.file, c.value));
    ASSERT_EQ(pbba::e2e::RunHost({"umount", path}), 0);

    PbbaResult r = Pbba({"mount-stamped", dev});
    EXPECT_EQ(r.status, 1) << Why(r);
    EXPECT_THAT(r.err, HasSubstr(c.says)) << Why(r);
    EXPECT_THAT(r.err, HasSubstr("is left unmounted")) << Why(r);
    EXPECT_EQ(MountOf(dev), "");
    EXPECT_EQ(ReadFstab(), fstab);
    EXPECT_EQ(Pbba({"media", "show"}).out, media);

    ASSERT_EQ(pbba::e2e::RunHost({"mount", dev, path}), 0);
    ASSERT_TRUE(pbba::test::WriteFile(stamp + c.file, original));
    ASSERT_EQ(pbba::e2e::RunHost({"umount", path}), 0);
  }
  // The same stamp on another appliance (a disk moved from elsewhere).
  Appliance("E2E-OTHER-SERIAL");
  PbbaResult r = Pbba({"mount-stamped", dev});
  EXPECT_EQ(r.status, 1) << Why(r);
  EXPECT_THAT(r.err,
              HasSubstr("BIOS serial number E2E-CLI-SERIAL, this machine's is E2E-OTHER-SERIAL"))
      << Why(r);
  EXPECT_EQ(MountOf(dev), "");

  // Back on its own appliance, with the stamp as written, it mounts.
  Appliance("E2E-CLI-SERIAL");
  json j = PbbaJson({"mount-stamped", dev}, 0);
  EXPECT_EQ(j["valid"], true);
  EXPECT_EQ(MountOf(dev), path);
  EXPECT_EQ(ReadFstab(), fstab);
}

TEST_F(CliE2E, RefusalOfTheLibraryIsPrintedAsTheErrorRecord) {
  // Our own file system that does not mount (the kernel rejects the
  // options): the plan says the library will refuse to format it, and it does.
  const std::string dev = NewLoopDevice();
  ASSERT_TRUE(MakeExt4(dev));
  ASSERT_EQ(pbba::e2e::RunHost({"debugfs", "-w", "-R", "mkdir keep", dev}), 0);
  WriteRegistry({{"sLumoraDDBFileSystemArguments", "no_such_option_pbba"}});

  json plan = PbbaJson({"plan", dev, "--role", "ddb"}, 0);
  EXPECT_EQ(plan["format"], true);
  EXPECT_EQ(plan["format_refused"], true);
  EXPECT_THAT(plan["refusal"].get<std::string>(), HasSubstr("ext4 file system that did not mount"));

  PbbaResult r = Pbba({"provision", dev, "--role", "ddb", "--yes"});
  EXPECT_EQ(r.status, 1) << Why(r);
  EXPECT_THAT(r.err, HasSubstr("error 0xb (11): Failed to format the block device")) << Why(r);
  EXPECT_THAT(r.err, HasSubstr("reason: ")) << Why(r);
  // The scratch configuration a provisioning runs over adds nothing of its own.
  EXPECT_THAT(r.err, HasSubstr("error record (2 entries")) << Why(r);
  std::string listing;
  pbba::e2e::RunHost({"debugfs", "-R", "ls -l /", dev}, &listing);
  EXPECT_THAT(listing, HasSubstr("keep")) << "the file system was replaced";
}

// Many devices at once, each by a manager of its own: every device that can
// be provisioned ends with one fstab line, one registration and a stamp that
// names that registration, whatever the others do at the same time; a device
// that fails (read-only, so mkfs fails) is reported as failed and leaves the
// others complete.
TEST_F(CliE2E, ManyDevicesInParallelEachEndCompleteAndAFailureStaysWithItsDevice) {
  const std::string ddb = NewLoopDevice();
  std::vector<std::string> data;
  for (int i = 0; i < 6; ++i) data.push_back(NewLoopDevice());
  const std::string readOnly = NewLoopDevice();
  ASSERT_EQ(pbba::e2e::RunHost({"blockdev", "--setro", readOnly}), 0);
  // The flag stays with the loop device after it is detached: the next test
  // to get it must find it writable.
  struct Writable {
    std::string device;
    ~Writable() { pbba::e2e::RunHost({"blockdev", "--setrw", device}); }
  } writable{readOnly};

  std::vector<std::string> args = {"provision", "--ddb",  ddb, "--role",
                                   "datapath",  "--jobs", "4", "--yes"};
  args.insert(args.begin() + 1, data.begin(), data.begin() + 3);
  args.push_back(readOnly);
  args.insert(args.end(), data.begin() + 3, data.end());
  json j = PbbaJson(args, 4);
  ASSERT_EQ(j["devices"].size(), 8u) << j.dump(1);
  EXPECT_EQ(j["devices"][0]["device"], ddb);
  EXPECT_EQ(j["devices"][0]["role"], "ddb");
  EXPECT_EQ(j["failed"], json::array({readOnly})) << j.dump(1);
  // Two devices that both find no disk library would each create one.
  int created = 0;
  for (const auto& d : j["devices"]) {
    for (const auto& st : d["report"].value("steps", json::array())) {
      if (st["detail"].get<std::string>().rfind("disk library created", 0) == 0) ++created;
    }
  }
  EXPECT_EQ(created, 1) << j.dump(1);
  for (const auto& d : j["devices"]) {
    SCOPED_TRACE(d.dump(1));
    EXPECT_EQ(d["ok"], d["device"] != readOnly);
    // What the run did, not what was planned: the failed device was
    // planned a format it never got.
    if (d["device"] == readOnly) {
      EXPECT_EQ(d["exit_status"], 1);
      EXPECT_EQ(d["report"]["ok"], false);
      EXPECT_EQ(d["report"]["plan"]["format"], true);
      EXPECT_EQ(d["report"]["formatted"], false);
      EXPECT_EQ(d["report"]["registered"], false);
      EXPECT_EQ(d["report"]["stamped"], false);
      EXPECT_FALSE(d["report"]["message"].get<std::string>().empty());
    } else {
      EXPECT_EQ(d["report"]["ok"], true);
      EXPECT_EQ(d["report"]["formatted"], true);
      EXPECT_EQ(d["report"]["stamped"], true);
      EXPECT_EQ(d["report"]["registered"], d["role"] == "datapath");
      EXPECT_EQ(d["report"]["message"], "");
    }
  }

  const std::string fstab = ReadFstab();
  auto fstabLines = [&](const std::string& path) {
    int n = 0;
    for (size_t at = fstab.find(" " + path + " "); at != std::string::npos;
         at = fstab.find(" " + path + " ", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(fstabLines("/DDBStorage/" + Basename(ddb)), 1) << fstab;
  // A whole first field: /dev/loop1 is a prefix of /dev/loop10, which a busy
  // machine's loop numbering hands out alongside it.
  EXPECT_EQ(fstab.find("\n" + readOnly + " "), std::string::npos) << fstab;
  EXPECT_EQ(MountOf(readOnly), "");

  json media = PbbaJson({"media", "show"}, 0);
  ASSERT_EQ(media["libraries"].size(), 1u) << media.dump(1);
  EXPECT_EQ(media["libraries"][0]["dedup_location"], "/DDBStorage/" + Basename(ddb));
  std::map<std::string, int64_t> registered;  // mount path -> device id
  for (const auto& mp : media["mount_paths"]) {
    EXPECT_TRUE(registered.emplace(mp["name"], mp["device_id"].get<int64_t>()).second)
        << "registered twice: " << mp.dump();
  }
  EXPECT_EQ(registered.size(), data.size()) << media.dump(1);
  for (const std::string& dev : data) {
    SCOPED_TRACE(dev);
    const std::string path = "/DiskStorage/" + Basename(dev);
    EXPECT_EQ(MountOf(dev), path);
    EXPECT_EQ(fstabLines(path), 1) << fstab;
    ASSERT_EQ(registered.count(path), 1u);
    json stamp = PbbaJson({"stamp", "show", path}, 0);
    EXPECT_EQ(stamp["stamp"]["Name"], dev);
    EXPECT_EQ(stamp["stamp"]["DeviceId"], std::to_string(registered[path]));
  }
}

// The media connections the runs logging to `dir` set up: each media
// interface logs its node name once, when it connects.
int MediaConnectionsLogged(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      n += line.find("MMInterface::MMInterface") != std::string::npos &&
           line.find("Node name [") != std::string::npos;
    }
  }
  return n;
}

// A run works through its devices with one manager, and one media
// connection, per worker: with --jobs 1 one for the DDB devices and one for
// the DataPath devices, and the one the discovery's manager made, however
// many devices there are.
TEST_F(CliE2E, ManyDevicesShareTheirWorkersMediaConnections) {
  std::vector<std::string> args = {"provision", "--ddb", NewLoopDevice(), "--role", "datapath",
                                   "--jobs",    "1",     "--yes"};
  for (int i = 0; i < 4; ++i) args.push_back(NewLoopDevice());
  // A log directory of this run alone.
  const std::string logs = NewTempDir("logs");
  pbba::test::ScopedEnv logDir("PBBA_LOG_DIR", logs);
  json j = PbbaJson(args, 0);
  ASSERT_EQ(j["devices"].size(), 5u) << j.dump(1);
  for (const auto& d : j["devices"]) EXPECT_EQ(d["report"]["ok"], true) << d.dump(1);
  EXPECT_EQ(MediaConnectionsLogged(logs), 3);
}

// --all-new takes the delta's new disks, less a disk that holds a mounted
// file system, which is reported as skipped and left where it is mounted.
TEST_F(CliE2E, AllNewProvisionsTheDeltasNewDisksButNotAMountedOne) {
  const std::string ddb = NewLoopDevice();
  std::vector<std::string> loops;
  for (int i = 0; i < 3; ++i) loops.push_back(NewLoopDevice());
  const std::string mounted = loops[2];
  ASSERT_TRUE(MakeExt4(mounted));
  const std::string userMount = NewTempDir("user");
  ASSERT_EQ(pbba::e2e::RunHost({"mount", mounted, userMount}), 0);
  ASSERT_EQ(pbba::e2e::RunHost({"mkdir", "-p", dir_ + "/state/delta"}), 0);
  ASSERT_TRUE(pbba::test::WriteFile(dir_ + "/state/delta/new_disks",
                                    loops[0] + "\n" + loops[1] + "\n" + mounted + "\n"));

  json j = PbbaJson({"provision", "--all-new", "--role", "datapath", "--ddb", ddb, "--yes"}, 0);
  std::vector<std::string> devices;
  for (const auto& d : j["devices"]) devices.push_back(d["device"]);
  EXPECT_EQ(devices, (std::vector<std::string>{ddb, loops[0], loops[1]})) << j.dump(1);
  ASSERT_EQ(j["skipped"].size(), 1u) << j.dump(1);
  EXPECT_THAT(j["skipped"][0].get<std::string>(), HasSubstr(mounted));
  EXPECT_EQ(MountOf(loops[0]), "/DiskStorage/" + Basename(loops[0]));
  EXPECT_EQ(MountOf(loops[1]), "/DiskStorage/" + Basename(loops[1]));
  EXPECT_EQ(pbba::e2e::MountPointsOf(mounted), std::vector<std::string>{userMount});
  ASSERT_EQ(pbba::e2e::RunHost({"umount", userMount}), 0);
}

}  // namespace

// pbba status joins what the mount table, /etc/fstab and the media
// configuration say about each provisioned device, and exits 3 as soon as
// one of them disagrees (a monitoring agent acts on that).
TEST_F(CliE2E, StatusJoinsMountsFstabAndRegistrationAndFlagsWhatDisagrees) {
  const std::string ddb = NewLoopDevice();
  const std::string data = NewLoopDevice();
  const std::string ddbPath = "/DDBStorage/" + Basename(ddb);
  const std::string dataPath = "/DiskStorage/" + Basename(data);
  PbbaJson({"provision", ddb, "--role", "ddb", "--yes"}, 0);
  PbbaJson({"provision", data, "--role", "datapath", "--yes"}, 0);

  auto byPath = [](const json& j) {
    std::map<std::string, json> m;
    for (const auto& d : j["devices"]) m[d["mount_path"]] = d;
    return m;
  };
  json j = PbbaJson({"status"}, 0);
  EXPECT_EQ(j["ok"], true) << j.dump(1);
  auto devices = byPath(j);
  ASSERT_EQ(devices.size(), 2u) << j.dump(1);
  struct Want {
    std::string path, dev, role;
  } wants[] = {{ddbPath, ddb, "ddb"}, {dataPath, data, "datapath"}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.path);
    const json& d = devices[w.path];
    EXPECT_EQ(d["role"], w.role);
    EXPECT_EQ(d["mounted"], true);
    EXPECT_EQ(d["device"], w.dev);
    EXPECT_EQ(d["fs_type"], "ext4");
    EXPECT_GT(d["size_bytes"].get<uint64_t>(), 0u);
    EXPECT_EQ(d["in_fstab"], true);
    EXPECT_EQ(d["fstab"]["device"], w.dev);
    EXPECT_EQ(d["registered"], "yes");
    EXPECT_EQ(d["stamp"]["name"], w.dev);
    EXPECT_EQ(d["stamp"]["mount_path"], w.path);
    EXPECT_EQ(d["stamp"]["serial_number"], "E2E-CLI-SERIAL");
    EXPECT_TRUE(d["problems"].empty()) << d.dump(1);
  }

  // The DataPath disk goes away: fstab and the registration still name it.
  ASSERT_EQ(pbba::e2e::RunHost({"umount", dataPath}), 0);
  j = PbbaJson({"status"}, 3);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["need_attention"], 1);
  devices = byPath(j);
  EXPECT_EQ(devices[dataPath]["mounted"], false);
  EXPECT_THAT(devices[dataPath]["problems"].dump(), HasSubstr("missing")) << j.dump(1);
  EXPECT_TRUE(devices[ddbPath]["problems"].empty()) << j.dump(1);
  PbbaResult r = Pbba({"status"});
  EXPECT_EQ(r.status, 3) << Why(r);
  EXPECT_THAT(r.out, HasSubstr("(missing)")) << Why(r);
  EXPECT_THAT(r.out, HasSubstr(dataPath + ": missing: in /etc/fstab but not mounted")) << Why(r);
}

// Appliances of a fleet share one media configuration. Each one's status
// looks at its own disk library: a mount path another node registered is
// no disagreement here, and asked as that node it is one.
TEST_F(CliE2E, StatusOfOneNodeOfAFleetLooksAtItsOwnLibraryOnly) {
  const std::string ddb = NewLoopDevice();
  const std::string data = NewLoopDevice();
  const std::string other = NewLoopDevice();
  const std::string otherPath = "/DiskStorage/" + Basename(other);
  PbbaJson({"provision", ddb, "--role", "ddb", "--yes"}, 0);
  PbbaJson({"provision", data, "--role", "datapath", "--yes"}, 0);
  ASSERT_EQ(Pbba({"media", "add-node", "other-node"}).status, 0);
  node_ = "other-node";
  PbbaJson({"provision", other, "--role", "datapath", "--yes"}, 0);
  node_ = "e2e-node";
  // The other node's disk is the other appliance's: not mounted or in
  // fstab here, only registered in the shared database.
  ASSERT_EQ(pbba::e2e::RunHost({"umount", otherPath}), 0);
  std::istringstream lines(ReadFstab());
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(otherPath) == std::string::npos) kept += line + "\n";
  }
  ASSERT_TRUE(pbba::test::WriteFile("/etc/fstab", kept));

  json j = PbbaJson({"status"}, 0);
  EXPECT_EQ(j["ok"], true) << j.dump(1);
  std::vector<std::string> paths;
  for (const auto& d : j["devices"]) paths.push_back(d["mount_path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"/DDBStorage/" + Basename(ddb),
                                             "/DiskStorage/" + Basename(data)}))
      << j.dump(1);

  node_ = "other-node";
  PbbaResult r = Pbba({"status"});
  EXPECT_EQ(r.status, 3) << Why(r);
  EXPECT_THAT(r.out, HasSubstr(otherPath + ": registered but not in /etc/fstab")) << Why(r);
  EXPECT_THAT(r.out, HasSubstr("/DiskStorage/" + Basename(data) +
                               ": not registered in the media configuration"))
      << Why(r);
}

namespace {

// A path that is not a block device is refused by plan and provision
// before any step: nothing is mounted, formatted or written.
TEST_F(CliE2E, PathThatIsNotABlockDeviceIsRefusedBeforeAnyStep) {
  const std::string file = dir_ + "/catalog.db";
  ASSERT_TRUE(pbba::test::WriteFile(file, std::string(1 << 20, 'd')));
  const std::string folder = NewTempDir("folder");
  const std::string dangling = dir_ + "/dangling";
  ASSERT_EQ(0, symlink((dir_ + "/none").c_str(), dangling.c_str()));
  for (const std::string& path :
       {file, folder, std::string("/dev/null"), dir_ + "/missing.img", dangling}) {
    SCOPED_TRACE(path);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"plan", path, "--role", "datapath"},
          std::vector<std::string>{"provision", path, "--role", "ddb", "--yes"}}) {
      PbbaResult r = Pbba(args);
      EXPECT_EQ(r.status, 1) << Why(r);
      EXPECT_THAT(r.err, HasSubstr(path)) << Why(r);
    }
    EXPECT_EQ(MountOf(path), "");
  }
  EXPECT_EQ(pbba::test::ReadFile(file), std::string(1 << 20, 'd'));
  EXPECT_THAT(ReadFstab(), Not(HasSubstr("catalog.db")));
}

// A media database on a read-only file system is named as such (a
// database in write-ahead mode cannot even be opened there).
TEST_F(CliE2E, ReadOnlyMediaDatabaseSaysSo) {
  const std::string db = dir_ + "/media.db";
  ASSERT_EQ(pbba::e2e::RunHost({"mount", "--bind", dir_, dir_}), 0);
  ASSERT_EQ(pbba::e2e::RunHost({"mount", "-o", "remount,ro,bind", dir_}), 0);
  PbbaResult r = Pbba({"media", "add-node", "another-node"});
  EXPECT_EQ(r.status, 1) << Why(r);
  EXPECT_THAT(r.err, HasSubstr("SQLite database " + db + ": read-only")) << Why(r);
  EXPECT_EQ(pbba::e2e::RunHost({"umount", dir_}), 0);
}

// --yes formats only a blank device; a file system that mounts as the
// configured type (ours, or an ext2/ext3 one the ext4 driver mounts) is kept
// as it is; a device holding anyone else's file system, partition table or
// volume-manager signature is refused (naming --wipe and what it holds) and
// left as it was, and only --wipe formats it.
TEST_F(CliE2E, YesFormatsOnlyBlankDevicesAndForeignContentNeedsWipe) {
  const std::vector<std::string> lvm = {"pvcreate", "-ff", "-y", "--config",
                                        "devices{use_devicesfile=0 obtain_device_list_from_udev=0} "
                                        "activation{udev_sync=0 udev_rules=0}"};
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> make;      // "DEV" stands for the device
    enum { kFormatted, kKept, kNeedsWipe } outcome;  // of provision --yes
    std::string holds;                               // in the refusal
  } cases[] = {
      {"blank", {}, Case::kFormatted, ""},
      {"ours", {{"OURS"}}, Case::kKept, ""},
      {"xfs",
       {{"mkfs.xfs", "-q", "-L", "forx", "DEV"}},
       Case::kNeedsWipe,
       "xfs file system labelled \"forx\""},
      {"gpt with data on a partition",
       {{"sfdisk", "-q", "--no-reread", "DEV", "<label: gpt\n,64M,L\n"},
        {"mkfs.ext2", "-q", "-E", "offset=1048576", "DEV", "60M"}},
       Case::kNeedsWipe,
       "gpt"},
      {"lvm physical volume", {{"LVM"}}, Case::kNeedsWipe, "LVM2_member"},
      {"md raid member", {{"MD"}}, Case::kNeedsWipe, "linux_raid_member"},
      {"ext2", {{"mkfs.ext2", "-q", "-L", "fore2", "DEV"}}, Case::kKept, ""},
      {"ext3", {{"mkfs.ext3", "-q", "-L", "fore3", "DEV"}}, Case::kKept, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dev = NewLoopDevice(320);
    ASSERT_FALSE(dev.empty());
    for (std::vector<std::string> argv : c.make) {
      std::string input;
      if (!argv.empty() && argv.back()[0] == '<') {
        input = argv.back().substr(1);
        argv.pop_back();
      }
      if (argv[0] == "OURS") {
        ASSERT_EQ(Pbba({"provision", dev, "--role", "ddb", "--yes"}).status, 0);
        ASSERT_EQ(pbba::e2e::RunHost({"umount", "/DDBStorage/" + Basename(dev)}), 0);
        continue;
      }
      if (argv[0] == "MD") {
        ASSERT_TRUE(WriteMdMember(dev));
        continue;
      }
      if (argv[0] == "LVM") argv = lvm;
      for (auto& a : argv) {
        if (a == "DEV") a = dev;
      }
      if (argv[0] == "pvcreate") argv.push_back(dev);
      std::string out, err;
      ASSERT_EQ(pbba::e2e::RunHost(argv, &out, &err, input), 0) << argv[0] << ": " << err;
    }
    std::string before;
    pbba::e2e::RunHost({"blkid", "-p", dev}, &before);
    const std::string uuid = Blkid(dev, "UUID"), type = BlkidType(dev);
    const std::string fstab = ReadFstab();

    PbbaResult r = Pbba({"provision", dev, "--role", "ddb", "--yes"});
    std::string after;
    pbba::e2e::RunHost({"blkid", "-p", dev}, &after);
    if (c.outcome != Case::kNeedsWipe) {
      EXPECT_EQ(r.status, 0) << Why(r);
      EXPECT_EQ(MountOf(dev), "/DDBStorage/" + Basename(dev));
      if (c.outcome == Case::kKept) {
        EXPECT_EQ(Blkid(dev, "UUID"), uuid) << "a file system that mounts was formatted";
        EXPECT_EQ(BlkidType(dev), type);
      } else {
        EXPECT_EQ(BlkidType(dev), "ext4");
      }
      continue;
    }
    EXPECT_EQ(r.status, 1) << Why(r);
    EXPECT_THAT(r.err, HasSubstr("pass --wipe")) << Why(r);
    EXPECT_THAT(r.err, HasSubstr(c.holds)) << Why(r);
    EXPECT_THAT(r.out, Not(HasSubstr("[format]"))) << Why(r);
    EXPECT_EQ(after, before) << "the device was changed without --wipe";
    EXPECT_EQ(ReadFstab(), fstab);
    EXPECT_EQ(MountOf(dev), "");

    json plan = PbbaJson({"plan", dev, "--role", "ddb"}, 0);
    EXPECT_EQ(plan["needs_wipe"], true);

    r = Pbba({"provision", dev, "--role", "ddb", "--wipe"});
    EXPECT_EQ(r.status, 0) << Why(r);
    EXPECT_EQ(BlkidType(dev), "ext4");
    EXPECT_EQ(MountOf(dev), "/DDBStorage/" + Basename(dev));
  }
}

}  // namespace

namespace {

// pbba activate after a reinstalled root: both devices come back at their
// paths with their fstab lines, DDB first; an fstab line of the layout that
// no device takes makes the status 3 and is shown as missing.
TEST_F(CliE2E, ActivateBringsBackStampedDevicesAndReportsWhatIsMissing) {
  const std::string ddb = NewLoopDevice();
  const std::string data = NewLoopDevice();
  ASSERT_FALSE(ddb.empty() || data.empty());
  ASSERT_EQ(Pbba({"provision", ddb, "--role", "ddb", "--yes"}).status, 0);
  ASSERT_EQ(Pbba({"provision", data, "--role", "datapath", "--yes"}).status, 0);
  const std::string ddbPath = "/DDBStorage/" + Basename(ddb);
  const std::string dataPath = "/DiskStorage/" + Basename(data);
  ASSERT_EQ(pbba::e2e::RunHost({"umount", ddbPath}), 0);
  ASSERT_EQ(pbba::e2e::RunHost({"umount", dataPath}), 0);
  ASSERT_TRUE(WriteFstab(""));

  json j = PbbaJson({"activate", "--wait", "0", data, ddb}, 0);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["needs_attention"], false);
  ASSERT_EQ(j["devices"].size(), 2u) << j.dump(1);
  EXPECT_EQ(j["devices"][0]["device"], ddb);
  EXPECT_EQ(j["devices"][0]["role"], "ddb");
  EXPECT_EQ(j["devices"][1]["device"], data);
  for (const auto& d : j["devices"]) {
    SCOPED_TRACE(d.dump());
    EXPECT_THAT(std::vector<std::string>({"remounted", "stamped again"}),
                ::testing::Contains(d["outcome"].get<std::string>()));
  }
  EXPECT_EQ(MountOf(ddb), ddbPath);
  EXPECT_EQ(MountOf(data), dataPath);
  EXPECT_THAT(ReadFstab(), HasSubstr(ddb + "      " + ddbPath + "      ext4"));
  EXPECT_THAT(ReadFstab(), HasSubstr(data + "      " + dataPath + "      ext4"));
  EXPECT_TRUE(j["delta"].contains("missing_disks")) << j.dump(1);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});

  // A second run changes nothing; a layout line nothing takes needs a person.
  ASSERT_TRUE(WriteFstab(ReadFstab() + "/dev/disk/by-id/wwn-0x5000c500gone /DiskStorage/gone ext4 "
                                       "defaults,nofail 0 0\n"));
  j = PbbaJson({"activate", "--wait", "0", data, ddb}, 3);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["needs_attention"], true);
  ASSERT_EQ(j["devices"].size(), 3u) << j.dump(1);
  EXPECT_EQ(j["devices"][0]["outcome"], "remounted");
  EXPECT_EQ(j["devices"][1]["outcome"], "remounted");
  EXPECT_EQ(j["devices"][2]["outcome"], "missing");
  EXPECT_EQ(j["devices"][2]["mount_path"], "/DiskStorage/gone");
  PbbaResult r = Pbba({"activate", "--wait", "0", data, ddb});
  EXPECT_EQ(r.status, 3) << Why(r);
  EXPECT_THAT(r.out, HasSubstr("/DiskStorage/gone"));
  EXPECT_THAT(r.out, HasSubstr("missing"));
  EXPECT_THAT(r.out, HasSubstr("Something needs a person"));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

}  // namespace

namespace {

// One device event: a device whose stamp validates comes back at its path,
// and the same event again is a no-op; everything else is left exactly as it
// was found (no mount, not even the staging one; fstab and registrations
// unchanged) and reported with why, exit status 3.
TEST_F(CliE2E, ActivateDeviceBringsBackOnlyAValidStampAndLeavesTheRestAsFound) {
  const std::string ddb = NewLoopDevice();
  const std::string data = NewLoopDevice();
  const std::string blank = NewLoopDevice();
  const std::string plain = NewLoopDevice();
  const std::string copy = NewLoopDevice();
  ASSERT_FALSE(ddb.empty() || data.empty() || blank.empty() || plain.empty() || copy.empty());
  ASSERT_TRUE(MakeExt4(plain));
  ASSERT_EQ(Pbba({"provision", ddb, "--role", "ddb", "--yes"}).status, 0);
  ASSERT_EQ(Pbba({"provision", data, "--role", "datapath", "--yes"}).status, 0);
  const std::string dataPath = "/DiskStorage/" + Basename(data);
  ASSERT_EQ(pbba::e2e::RunHost({"umount", dataPath}), 0);
  // A copy of the DataPath disk: the same stamp on a second device.
  ASSERT_EQ(pbba::e2e::RunHost({"dd", "if=" + data, "of=" + copy, "bs=1M", "status=none"}), 0);
  const std::string fstab = ReadFstab();
  const std::string media = Pbba({"media", "show"}).out;

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    json j = PbbaJson({"activate", "--device", data}, 0);
    ASSERT_EQ(j["devices"].size(), 1u) << j.dump(1);
    EXPECT_EQ(j["devices"][0]["outcome"], "remounted");
    EXPECT_EQ(j["devices"][0]["mount_path"], dataPath);
    EXPECT_EQ(pbba::e2e::MountPointsOf(data), std::vector<std::string>{dataPath});
    EXPECT_EQ(ReadFstab(), fstab);
  }

  const std::string file = dir_ + "/not-a-device";
  ASSERT_TRUE(pbba::test::WriteFile(file, "x"));
  struct Case {
    std::string dev;
    std::string says;  // in the device's reason
  } cases[] = {
      {"/dev/pbba-no-such-disk", "no such device"},
      {file, "not a block device"},
      {blank, "holds no ext4 file system"},
      {plain, "holds ext4 but no stamp of this appliance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dev);
    json j = PbbaJson({"activate", "--device", c.dev}, 3);
    EXPECT_EQ(j["needs_attention"], true);
    ASSERT_EQ(j["devices"].size(), 1u) << j.dump(1);
    EXPECT_EQ(j["devices"][0]["device"], c.dev);
    EXPECT_EQ(j["devices"][0]["outcome"], "refused");
    EXPECT_THAT(j["devices"][0]["reason"].get<std::string>(), HasSubstr(c.says));
    EXPECT_EQ(pbba::e2e::MountPointsOf(c.dev), std::vector<std::string>{});
    EXPECT_EQ(ReadFstab(), fstab);
  }
  EXPECT_EQ(pbba::e2e::MountPointsOf(data), std::vector<std::string>{dataPath});

  // A copy of the mounted disk is not stacked on its path.
  json copied = PbbaJson({"activate", "--device", copy}, 3);
  bool reported = false;
  for (const auto& d : copied["devices"]) {
    if (d["device"] != copy) continue;
    reported = true;
    EXPECT_EQ(d["outcome"], "copy") << d.dump();
    EXPECT_EQ(d["copy_of"], data) << d.dump();
  }
  EXPECT_TRUE(reported) << copied.dump(1);
  EXPECT_EQ(pbba::e2e::MountPointsOf(copy), std::vector<std::string>{});
  EXPECT_EQ(pbba::e2e::MountPointsOf(data), std::vector<std::string>{dataPath});
  EXPECT_EQ(ReadFstab(), fstab);

  // Mounted outside the layout by someone else: not an event's to touch.
  const std::string elsewhere = dir_ + "/elsewhere";
  ASSERT_EQ(pbba::e2e::RunHost({"mkdir", "-p", elsewhere}), 0);
  ASSERT_EQ(pbba::e2e::RunHost({"mount", plain, elsewhere}), 0);
  json busy = PbbaJson({"activate", "--device", plain}, 3);
  EXPECT_THAT(busy["devices"][0]["reason"].get<std::string>(),
              HasSubstr("mounted at " + elsewhere + " already"));
  EXPECT_EQ(pbba::e2e::MountPointsOf(plain), std::vector<std::string>{elsewhere});
  ASSERT_EQ(pbba::e2e::RunHost({"umount", elsewhere}), 0);

  // The stamp of another appliance: an event never stamps again; a person
  // takes the disk over with a plain activate.
  ASSERT_EQ(pbba::e2e::RunHost({"umount", dataPath}), 0);
  Appliance("E2E-OTHER-SERIAL");
  json j = PbbaJson({"activate", "--device", data}, 3);
  ASSERT_EQ(j["devices"].size(), 1u) << j.dump(1);
  EXPECT_EQ(j["devices"][0]["outcome"], "refused");
  EXPECT_THAT(j["devices"][0]["reason"].get<std::string>(),
              HasSubstr("does not validate for this appliance"));
  EXPECT_EQ(pbba::e2e::MountPointsOf(data), std::vector<std::string>{});
  EXPECT_EQ(ReadFstab(), fstab);
  EXPECT_EQ(Pbba({"media", "show"}).out, media);
  Appliance("E2E-CLI-SERIAL");
  EXPECT_EQ(PbbaJson({"activate", "--device", data}, 0)["devices"][0]["outcome"], "remounted");

  // A named device of a plain activate that is not there is said so too.
  PbbaResult r = Pbba({"activate", "--wait", "0", "/dev/pbba-no-such-disk"});
  EXPECT_EQ(r.status, 3) << Why(r);
  EXPECT_THAT(r.out, HasSubstr("no such device"));
  EXPECT_THAT(r.out, Not(HasSubstr("Every stamped device is in place")));
}

// What activations leave for a person is in pbba status until it is
// settled: a copy the boot sweep unmounted, an unstamped disk an event
// refused, each with why; a device that is gone, or that a person
// provisioned since, drops out.
TEST_F(CliE2E, StatusListsWhatActivationsLeftForAPersonUntilItIsSettled) {
  const std::string ddb = NewLoopDevice();
  const std::string data = NewLoopDevice();
  const std::string plain = NewLoopDevice();
  const std::string copy = NewLoopDevice();
  ASSERT_FALSE(ddb.empty() || data.empty() || plain.empty() || copy.empty());
  ASSERT_TRUE(MakeExt4(plain));
  ASSERT_EQ(Pbba({"provision", ddb, "--role", "ddb", "--yes"}).status, 0);
  ASSERT_EQ(Pbba({"provision", data, "--role", "datapath", "--yes"}).status, 0);
  const std::string dataPath = "/DiskStorage/" + Basename(data);
  ASSERT_EQ(pbba::e2e::RunHost({"umount", dataPath}), 0);
  ASSERT_EQ(pbba::e2e::RunHost({"dd", "if=" + data, "of=" + copy, "bs=1M", "status=none"}), 0);
  EXPECT_EQ(PbbaJson({"status"}, 3)["waiting"], json::array()) << "only the unmounted disk";

  auto waiting = [](const json& status) {
    std::map<std::string, json> m;
    for (const auto& w : status["waiting"]) m[w["device"]] = w;
    return m;
  };
  // The boot sweep: the original comes back, its copy is left unmounted.
  PbbaJson({"activate", "--wait", "0", ddb, data, copy}, 3);
  json j = PbbaJson({"status"}, 3);
  std::map<std::string, json> w = waiting(j);
  ASSERT_EQ(w.size(), 1u) << j.dump(1);
  ASSERT_EQ(w.count(copy), 1u) << j.dump(1);
  EXPECT_EQ(w[copy]["outcome"], "copy");
  EXPECT_THAT(w[copy]["why"].get<std::string>(), HasSubstr("a copy of " + data));
  EXPECT_EQ(w[copy]["names"][0], copy);
  EXPECT_EQ(j["need_attention"], 1) << j.dump(1);
  EXPECT_THAT(j["summary"].get<std::string>(), HasSubstr("1 device waiting for a person"));

  // An event refuses the unstamped disk; the same event again keeps when
  // it was first left.
  PbbaJson({"activate", "--device", plain}, 3);
  j = PbbaJson({"status"}, 3);
  w = waiting(j);
  ASSERT_EQ(w.size(), 2u) << j.dump(1);
  EXPECT_EQ(w[plain]["outcome"], "refused");
  EXPECT_THAT(w[plain]["why"].get<std::string>(),
              HasSubstr("holds ext4 but no stamp of this appliance"));
  const std::string since = w[plain]["since"];
  EXPECT_FALSE(since.empty());
  PbbaJson({"activate", "--device", plain}, 3);
  EXPECT_EQ(waiting(PbbaJson({"status"}, 3))[plain]["since"], since);
  // --problems shows them too, and the text says why.
  EXPECT_EQ(PbbaJson({"status", "--problems"}, 3)["waiting"].size(), 2u);
  PbbaResult r = Pbba({"status"});
  EXPECT_EQ(r.status, 3) << Why(r);
  EXPECT_THAT(r.out, HasSubstr("Waiting for a person"));
  EXPECT_THAT(r.out, HasSubstr(plain + ": refused since " + since +
                               ": holds ext4 but no stamp of this appliance"));

  // The copy is removed: it drops out.
  ASSERT_EQ(pbba::e2e::RunHost({"losetup", "-d", copy}), 0);
  w = waiting(PbbaJson({"status"}, 3));
  EXPECT_EQ(w.count(copy), 0u);
  EXPECT_EQ(w.count(plain), 1u);

  // A person provisions the unstamped disk: nothing waits any more.
  ASSERT_EQ(Pbba({"provision", plain, "--role", "datapath", "--wipe", "--yes"}).status, 0);
  j = PbbaJson({"status"}, 0);
  EXPECT_EQ(j["waiting"], json::array()) << j.dump(1);
  EXPECT_EQ(j["need_attention"], 0) << j.dump(1);
}

// Activations queue on one machine-wide lock: an event waits while another
// activation holds it, and two events for one device at once stage and
// mount it once.
TEST_F(CliE2E, ActivateDeviceWaitsForTheLockAndTwoEventsMountOnce) {
  const std::string ddb = NewLoopDevice();
  const std::string data = NewLoopDevice();
  ASSERT_FALSE(ddb.empty() || data.empty());
  ASSERT_EQ(Pbba({"provision", ddb, "--role", "ddb", "--yes"}).status, 0);
  ASSERT_EQ(Pbba({"provision", data, "--role", "datapath", "--yes"}).status, 0);
  const std::string dataPath = "/DiskStorage/" + Basename(data);
  ASSERT_EQ(pbba::e2e::RunHost({"umount", dataPath}), 0);
  std::vector<std::string> args = Globals();
  for (const char* a : {"--json", "activate", "--device"}) args.push_back(a);
  args.push_back(data);

  {
    const int fd = open("/run/pbba-activate.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    auto held = std::async(std::launch::async, [&] { return pbba::test::RunPbba(args); });
    EXPECT_EQ(held.wait_for(std::chrono::seconds(2)), std::future_status::timeout)
        << "it did not wait for the lock";
    EXPECT_EQ(pbba::e2e::MountPointsOf(data), std::vector<std::string>{});
    close(fd);
    const PbbaResult r = held.get();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(pbba::e2e::MountPointsOf(data), std::vector<std::string>{dataPath});
  }

  ASSERT_EQ(pbba::e2e::RunHost({"umount", dataPath}), 0);
  const std::string fstab = ReadFstab();
  auto first = std::async(std::launch::async, [&] { return pbba::test::RunPbba(args); });
  auto second = std::async(std::launch::async, [&] { return pbba::test::RunPbba(args); });
  for (PbbaResult r : {first.get(), second.get()}) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(json::parse(r.out)["devices"][0]["outcome"], "remounted") << r.out;
  }
  EXPECT_EQ(pbba::e2e::MountPointsOf(data), std::vector<std::string>{dataPath});
  EXPECT_EQ(ReadFstab(), fstab);
}

}  // namespace
